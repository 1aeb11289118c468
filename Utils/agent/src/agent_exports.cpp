// The agent's exports, its ordinal table and its process detach.
#include "pelmora_agnt.h"
#include "quor_agent.h"

#include "debug_log.h"

#include <cstring>
#include <new>

namespace
{

// One object serves every export. It is non-null only after its initialize() succeeded, so
// parameter() and PelmoraAgnt_Notify use it unchecked, but only after QAGNT_initialize returned
// TRUE.
CQuorAgent *g_agent = nullptr;

const WCHAR kPlusses[] = L"++++++++++++++++++++++++++++++++++++++++++++++++++++++++++++++++";
const WCHAR kAsterisks[] = L"****************************************************************";
// The largest size whose KB value fits the 32-bit Tentative value.
constexpr ULONG kMaxCacheMb = 0xFFFFFFFFu / 1024;

// Only bit 7 of the driver's status marks a failure: 0x81 fails, 0x01 passes, and so does 0x102,
// whose higher bits are ignored.
bool statusOk(ULONG status)
{
    return (status & 0x80) == 0;
}

// One parameter request: false when it did not go through; the reply is in `request`.
bool parameter(QB_PARAMETER_REQUEST &request, ULONG type, ULONG value)
{
    // Callers reuse one request for several queries, so the previous reply must be cleared first.
    request = {};
    qdevInitHeader(request.header);
    request.type = type;
    request.value = value;
    // The same buffer carries the request out and the reply back. True means only that the call
    // went through; the driver's own verdict is in header.status, which the caller must still
    // test.
    if (!g_agent->callDriverSync(QB_IO_PARAMETER_COMMUNICATION, &request, sizeof(request), &request,
                                 sizeof(request)))
        return false;
    WriteDebugLog(L"callDriver return status 0x%x", request.header.status);
    return true;
}

// T01 = value; TRUE when stored.
bool storeTentative(ULONG value)
{
    QB_PARAMETER_REQUEST request;
    return parameter(request, QB_IO_PARAM_TYPE_SET_VALUE, value) && statusOk(request.header.status);
}

// Deleting null does nothing, so this serves a failed allocation and a detach without an agent
// alike. The reset to null lets a later export try again.
void destroyAgent()
{
    delete g_agent;
    g_agent = nullptr;
}

// Runs when the library is unloaded or its process exits, and closes the driver handles through
// the agent's destructor.
__attribute__((destructor)) void onProcessDetach()
{
    WriteDebugLog(L" ");
    WriteDebugLog(L"QAGNT_uninitialize() IN");
    destroyAgent();
    WriteDebugLog(L"QAGNT_uninitialize() OUT");
}

// Creates and opens the agent on first use and keeps it afterwards. A failed attempt leaves
// g_agent null, so the next export tries the driver afresh.
BOOL QAGNT_initialize()
{
    WriteDebugLog(L" ");
    WriteDebugLog(L"QAGNT_initialize() IN");
    if (!g_agent)
    {
        g_agent = new (std::nothrow) CQuorAgent;
        if (!g_agent || !g_agent->initialize())
        {
            destroyAgent();
            WriteDebugLog(L"QAGNT_initialize() OUT...Err");
            return FALSE;
        }
    }
    WriteDebugLog(L"QAGNT_initialize() OUT");
    return TRUE;
}

// The checks every export starts with: PEL_AGNT_SUCCESS when the record may be used.
ULONG checkRecord(const WCHAR *function, PPEL_CACHE_INFO info)
{
    WriteDebugLog(L" ");
    WriteDebugLog(L"%s() IN", function);
    // Null takes the same exit as a wrong version. The version is tested before the signature, so
    // a record wrong in both is logged as a version error.
    if (!info || info->ulVersion != PEL_CACHE_INFO_VERSION)
    {
        WriteDebugLog(L"Param(Ver) ERROR.(ulErrorSts = 0x%x)", PEL_AGNT_ERROR);
        return PEL_AGNT_ERROR;
    }
    if (std::memcmp(&info->ulSigId, PEL_CACHE_INFO_SIGNATURE, sizeof(info->ulSigId)) != 0)
    {
        WriteDebugLog(L"Param(SigID) ERROR.(ulErrorSts = 0x%x)", PEL_AGNT_ERROR);
        return PEL_AGNT_ERROR;
    }
    return PEL_AGNT_SUCCESS;
}

// The sizes offered for the installed memory: powers of two and their halves between, scaled to it.
void sizeList(ULONG memoryMb, ULONG list[PEL_CACHE_INFO_LIST_COUNT])
{
    ULONG gb = memoryMb / 1024;
    unsigned k = 0;
    // Leaves k as the whole part of log2(gb): 6 GB gives k = 2, and both 0 and 1 GB give 0. The
    // 64-bit shift keeps the comparison from overflowing.
    while (gb >= 2 && (2ull << k) <= gb)
        ++k;
    ULONGLONG c = 1ull << k;
    // True in the lower half of the range from c to 2c. For 4 GB, 8 < 12 selects the first list;
    // for 6 GB, 12 < 12 is false and selects the second. Below 1 GB, gb >= c fails, so the second
    // list is used as well.
    bool typeA = gb >= c && 2ull * gb < 3ull * c;
    // With k = 2 these are 128, 256, 512, 768 and 1024 MB, and the second list is 192, 384, 768,
    // 1152 and 1536 MB. The order matters: entry 1 is the recommended size.
    const ULONG a[] = {1u << (k + 5), 1u << (k + 6), 1u << (k + 7), 3u << (k + 6), 1u << (k + 8)};
    const ULONG b[] = {3u << (k + 4), 3u << (k + 5), 3u << (k + 6), 9u << (k + 5), 3u << (k + 7)};
    std::memcpy(list, typeA ? a : b, sizeof(a));
}

} // namespace

PEL_AGNT_API ULONG PEL_AGNT_CALL PelmoraAgnt_GetCacheInfo(PPEL_CACHE_INFO info)
{
    if (ULONG error = checkRecord(L"PelmoraAgnt_GetCacheInfo", info))
        return error;
    if (!QAGNT_initialize())
    {
        WriteDebugLog(L"PelmoraAgnt_GetCacheInfo() ...Driver Error.");
        // Only the status is written; the other fields keep what the caller had in them.
        info->ulCacheSts = PEL_CACHE_STS_STOP;
        return PEL_AGNT_SUCCESS;
    }
    ULONG result = PEL_AGNT_SUCCESS;
    bool failed = false;
    QB_PARAMETER_REQUEST request;

    // A size stored but never applied is dropped: the record shows what is in force.
    if (!parameter(request, QB_IO_PARAM_TYPE_GET_VALUE, 0))
        failed = true;
    else if (request.header.status != QB_IOCTL_STATUS_TENTATIVE_NOT_FOUND &&
             !storeTentative(QB_IO_PARAM_TYPE_INVALID_VALUE))
    {
        // Storing QB_IO_PARAM_TYPE_INVALID_VALUE is what deletes T01. If that fails, the read ends
        // here, before memory, sizes and list are filled.
        WriteDebugLog(L"PelmoraAgnt_GetCacheInfo() Tentative value not deleted.");
        info->ulEnable = 0;
        info->ulCacheSts = PEL_CACHE_STS_STOP;
        return PEL_AGNT_SUCCESS;
    }

    // If the memory call fails this stays 0, the offered sizes are those for less than 1 GB (96 MB
    // recommended), and the driver's answers still decide the status.
    ULONG memoryMb = 0;
    ULONGLONG memoryKb = 0;
    if (GetPhysicallyInstalledSystemMemory(&memoryKb))
        memoryMb = static_cast<ULONG>(memoryKb >> 10);
    else
    {
        WriteDebugLog(kPlusses);
        WriteDebugLog(L"GetPhysicallyInstalledSystemMemory() Error[GetLastError() = %d]", GetLastError());
        WriteDebugLog(kPlusses);
    }

    // The driver answers in KB: 65536 becomes 64 MB, and anything under 1024 KB becomes 0, which
    // counts as no cache.
    ULONG currentMb = 0, delayedMb = 0;
    if (!parameter(request, QB_IO_PARAM_TYPE_GET_CURRENT_L1, 0))
        failed = true;
    else if (!statusOk(request.header.status))
        return PEL_AGNT_ERROR;
    else
        currentMb = request.value / 1024;

    // A bad status here does not return at once, as it does for the running size: the error is
    // returned, but the record is also marked as stopped.
    if (!parameter(request, QB_IO_PARAM_TYPE_GET_DELAYED_L1, 0))
        failed = true;
    else if (!statusOk(request.header.status))
    {
        result = PEL_AGNT_ERROR;
        failed = true;
    }
    else
        delayedMb = request.value / 1024;

    // After the drop above, "not found" is the normal answer. Another bad status marks the record
    // as stopped while the result stays as it was.
    if (!parameter(request, QB_IO_PARAM_TYPE_GET_VALUE, 0) ||
        (!statusOk(request.header.status) && request.header.status != QB_IOCTL_STATUS_TENTATIVE_NOT_FOUND))
        failed = true;

    if (!failed)
    {
        ULONG list[PEL_CACHE_INFO_LIST_COUNT];
        sizeList(memoryMb, list);
        ULONG recommended = list[1];
        // The running size wins over a delayed one: 64 running and 128 delayed reports 64.
        if (currentMb || delayedMb)
        {
            info->ulEnable = 1;
            info->ulCacheCapaMB = currentMb ? currentMb : delayedMb;
            info->ulCacheSts = PEL_CACHE_STS_ENABLE;
        }
        else
        {
            // With the cache off, the size field holds a suggestion, so a reader must look at
            // ulEnable before taking it as the size in force.
            info->ulEnable = 0;
            info->ulCacheCapaMB = recommended;
            info->ulCacheSts = PEL_CACHE_STS_DISABLE;
        }
        info->ulRecommentedL1SizeMB = recommended;
        info->ulListNum = PEL_CACHE_INFO_LIST_COUNT;
        std::memcpy(info->ulCapaList, list, sizeof(list));
        // The array has one slot more than the list, and the copy above does not reach it.
        info->ulCapaList[PEL_CACHE_INFO_LIST_COUNT] = 0;
    }
    else
    {
        info->ulEnable = 0;
        info->ulCacheSts = PEL_CACHE_STS_STOP;
    }
    info->ulPhyMemSizeMB = memoryMb;
    WriteDebugLog(L"PelmoraAgnt_GetCacheInfo() OUT(ulErrorSts = 0x%x)", result);
    return result;
}

// Success means that the record was valid, not that the size was stored: an unreachable driver and
// a refused value are only logged.
PEL_AGNT_API ULONG PEL_AGNT_CALL PelmoraAgnt_SetCacheInfo(PPEL_CACHE_INFO info)
{
    if (ULONG error = checkRecord(L"PelmoraAgnt_SetCacheInfo", info))
        return error;
    if (info->ulEnable > 1)
    {
        WriteDebugLog(L"Param(Disable/Enable) ERROR.(ulErrorSts = 0x%x)", PEL_AGNT_ERROR);
        return PEL_AGNT_ERROR;
    }
    // 0 would turn the cache off and a larger size would not survive its conversion to KB.
    if (info->ulEnable == 1 && (info->ulCacheCapaMB == 0 || info->ulCacheCapaMB > kMaxCacheMb))
    {
        WriteDebugLog(L"Param(CacheCapa) ERROR.(ulErrorSts = 0x%x)", PEL_AGNT_ERROR);
        return PEL_AGNT_ERROR;
    }
    if (!QAGNT_initialize())
    {
        WriteDebugLog(L"PelmoraAgnt_SetCacheInfo() ...Driver Error.");
        return PEL_AGNT_SUCCESS;
    }
    WriteDebugLog(kAsterisks);
    WriteDebugLog(info->ulEnable ? L"<< Cache Enable !! >>" : L"<< Cache Disable !! >>");
    WriteDebugLog(kAsterisks);
    // The value is sent in KB: 256 MB becomes 262144. The check against kMaxCacheMb keeps the
    // product within 32 bits, as 4194303 * 1024 = 4294966272. When switching off, 0 is sent and
    // ulCacheCapaMB is ignored.
    if (!storeTentative(info->ulEnable ? info->ulCacheCapaMB * 1024 : 0))
        WriteDebugLog(L"PelmoraAgnt_SetCacheInfo() Tentative value not stored.");
    return PEL_AGNT_SUCCESS;
}

PEL_AGNT_API ULONG PEL_AGNT_CALL PelmoraAgnt_Notify(PPEL_CACHE_INFO info)
{
    if (ULONG error = checkRecord(L"PelmoraAgnt_Notify", info))
        return error;
    if (!QAGNT_initialize())
    {
        WriteDebugLog(L"PelmoraAgnt_Notify() ...Driver Error.");
        return PEL_AGNT_SUCCESS;
    }
    // The request is a bare header: the size was stored earlier by SetCacheInfo, and nothing from
    // the caller's record is sent.
    struct
    {
        QB_IOCTL_HEADER header;
    } request{};
    qdevInitHeader(request.header);
    if (g_agent->callDriverSync(QB_IOCTL_UI_FINISH_NOTIFY, &request, sizeof(request), &request,
                                sizeof(request)))
        WriteDebugLog(L"callDriver return status 0x%x", request.header.status);
    return PEL_AGNT_SUCCESS;
}

PEL_AGNT_API ULONG PEL_AGNT_CALL PelmoraAgnt_Initialize(PPEL_CACHE_INFO info)
{
    if (ULONG error = checkRecord(L"PelmoraAgnt_Initialize", info))
        return error;
    if (!QAGNT_initialize())
    {
        WriteDebugLog(L"PelmoraAgnt_Initialize() ...Driver Error.");
        return PEL_AGNT_SUCCESS;
    }
    // A local record keeps the caller's untouched. It needs signature and version because
    // GetCacheInfo runs the same checks on it.
    PEL_CACHE_INFO current{};
    std::memcpy(&current.ulSigId, PEL_CACHE_INFO_SIGNATURE, sizeof(current.ulSigId));
    current.ulVersion = PEL_CACHE_INFO_VERSION;
    if (PelmoraAgnt_GetCacheInfo(&current) != PEL_AGNT_SUCCESS)
    {
        WriteDebugLog(L"PelmoraAgnt_Initialize() ...PelmoraAgnt_GetCacheInfo() ERROR.");
        return PEL_AGNT_ERROR;
    }
    // A running or delayed cache is left alone, and a stopped status comes without a usable list.
    if (current.ulCacheSts != PEL_CACHE_STS_DISABLE)
        return PEL_AGNT_SUCCESS;
    // Entry 1 is the recommended size, so 4 GB of memory stores 256 MB. The read must come before
    // this store, since GetCacheInfo drops T01; for the same reason a GetCacheInfo before Notify
    // discards the size.
    current.ulEnable = 1;
    current.ulCacheCapaMB = current.ulCapaList[1];
    if (PelmoraAgnt_SetCacheInfo(&current) != PEL_AGNT_SUCCESS)
        WriteDebugLog(L"PelmoraAgnt_Initialize() ...PelmoraAgnt_SetCacheInfo() ERROR.");
    return PEL_AGNT_SUCCESS;
}

// Takes the name string from the function itself, so the two cannot differ.
#define PEL_AGNT_ORDINAL(n, name)                                                                            \
    {                                                                                                        \
        n, #name, reinterpret_cast<PEL_EXPORT_PROC>(&name)                                                   \
    }

// Clients bind by these numbers, so they must not be reassigned. The zero entry ends the table,
// which carries no count.
PEL_AGNT_API const PEL_ORDINAL_EXPORT PelOrdinalTable[] = {
    PEL_AGNT_ORDINAL(1, PelmoraAgnt_Initialize),
    PEL_AGNT_ORDINAL(2, PelmoraAgnt_GetCacheInfo),
    PEL_AGNT_ORDINAL(3, PelmoraAgnt_SetCacheInfo),
    PEL_AGNT_ORDINAL(4, PelmoraAgnt_Notify),
    {0, nullptr, nullptr},
};
