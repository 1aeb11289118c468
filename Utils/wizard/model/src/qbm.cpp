/*
 * Wraps the functions of Qbm.dll so that callers can make the same calls whether or not the
 * library is present. The constructor loads it from the folder ModelLibraryFolder gives and looks
 * up each function by name; the destructor frees it. A wrapper calls its function if it was found,
 * otherwise uses a fixed substitute, and logs the outcome either way. The handle obtained from
 * wQBM_create goes back into the disk-list, run and progress calls.
 */
#include "qbm.h"

#include "debug_log.h"
#include "model_env.h"

namespace
{

// Leaves the pointer null when the module or the name is missing, which is the state the wrappers
// test for. T is taken from the member, so the member's declared type must match the export's
// signature and calling convention.
template <typename T> void resolve(HMODULE module, const char *name, T &function)
{
    function = module ? reinterpret_cast<T>(GetProcAddress(module, name)) : nullptr;
}

ULONG logged(LPCWSTR wrapper, ULONG result)
{
    WriteDebugLog(L"CQbm::%s() : return 0x%X", wrapper, result);
    return result;
}

ULONGLONG loggedScore(LPCWSTR wrapper, ULONGLONG result)
{
    WriteDebugLog(L"CQbm::%s() : return 0x%I64X", wrapper, result);
    return result;
}

} // namespace

CQbm::CQbm() : m_hModule(nullptr)
{
    WriteDebugLog(L"CQbm::CQbm() : IN .... LoadLibrary(Qbm.dll)");
    // The folder ends in a backslash unless it is empty, so the file name is simply appended.
    CString path = ModelLibraryFolder() + L"Qbm.dll";
    m_hModule = LoadLibraryW(path);
    if (m_hModule)
        WriteDebugLog(L"CQbm::CQbm() : load Qbm(0x%X)",
                      static_cast<unsigned>(reinterpret_cast<uintptr_t>(m_hModule)));
    else
        WriteDebugLog(L"CQbm::CQbm() : cannot load Qbm(%d)", GetLastError());
    resolve(m_hModule, "QBM_create", m_pfnCreate);
    resolve(m_hModule, "QBM_destroy", m_pfnDestroy);
    resolve(m_hModule, "QBM_addDisk", m_pfnAddDisk);
    resolve(m_hModule, "QBM_removeDiskAll", m_pfnRemoveDiskAll);
    resolve(m_hModule, "QBM_execute", m_pfnExecute);
    resolve(m_hModule, "QBM_terminate", m_pfnTerminate);
    resolve(m_hModule, "QBM_getProgress", m_pfnGetProgress);
    resolve(m_hModule, "QBM_getDiskInformation", m_pfnGetDiskInformation);
    resolve(m_hModule, "QBM_getWriteThroughScore", m_pfnGetWriteThroughScore);
    resolve(m_hModule, "QBM_getWriteInvalidateScore", m_pfnGetWriteInvalidateScore);
    resolve(m_hModule, "QBM_getBaseScore", m_pfnGetBaseScore);
    resolve(m_hModule, "QBM_getSavedScore", m_pfnGetSavedScore);
    resolve(m_hModule, "QBM_getThreshold", m_pfnGetThreshold);
    resolve(m_hModule, "QBM_isExclusionUsbDisk", m_pfnIsExclusionUsbDisk);
    resolve(m_hModule, "QBM_isValidParameterFile", m_pfnIsValidParameterFile);
}

CQbm::~CQbm()
{
    if (!m_hModule)
        return;
    WriteDebugLog(L"CQbm::~CQbm() : free Qbm(0x%X)",
                  static_cast<unsigned>(reinterpret_cast<uintptr_t>(m_hModule)));
    // LoadLibraryW counts its loads, so each CQbm holds its own reference and destroying one
    // leaves the function pointers of the others valid.
    FreeLibrary(m_hModule);
}

ULONG CQbm::wQBM_create(ULONGLONG *handle)
{
    return logged(L"wQBM_create", m_pfnCreate ? m_pfnCreate(handle) : QBM_UNRESOLVED);
}

ULONG CQbm::wQBM_addDisk(ULONGLONG handle, ULONG diskNumber)
{
    return logged(L"wQBM_addDisk", m_pfnAddDisk ? m_pfnAddDisk(handle, diskNumber) : QBM_UNRESOLVED);
}

ULONG CQbm::wQBM_removeDiskAll(ULONGLONG handle)
{
    return logged(L"wQBM_removeDiskAll", m_pfnRemoveDiskAll ? m_pfnRemoveDiskAll(handle) : QBM_UNRESOLVED);
}

ULONG CQbm::wQBM_execute(ULONGLONG handle, HWND window, UINT message)
{
    return logged(L"wQBM_execute", m_pfnExecute ? m_pfnExecute(handle, window, message) : QBM_UNRESOLVED);
}

ULONG CQbm::wQBM_terminate(ULONGLONG handle)
{
    return logged(L"wQBM_terminate", m_pfnTerminate ? m_pfnTerminate(handle) : QBM_UNRESOLVED);
}

ULONG CQbm::wQBM_getProgress(ULONGLONG handle, ULONG *done, ULONG *all, ULONG *diskNumber)
{
    return logged(L"wQBM_getProgress",
                  m_pfnGetProgress ? m_pfnGetProgress(handle, done, all, diskNumber) : QBM_UNRESOLVED);
}

// Without the library this returns 0 rather than QBM_UNRESOLVED, because getEstimateScore reads
// any non-zero answer as a record found.
ULONG CQbm::wQBM_getSavedScore(ULONG diskNumber, QBM_SCORE_RECORD *record)
{
    return logged(L"wQBM_getSavedScore", m_pfnGetSavedScore ? m_pfnGetSavedScore(diskNumber, record) : 0);
}

ULONGLONG CQbm::wQBM_getBaseScore(const QBM_SCORE_RECORD *record)
{
    return loggedScore(L"wQBM_getBaseScore", m_pfnGetBaseScore ? m_pfnGetBaseScore(record) : 0);
}

ULONGLONG CQbm::wQBM_getWriteThroughScore(const QBM_SCORE_RECORD *cache, const QBM_SCORE_RECORD *target)
{
    return loggedScore(L"wQBM_getWriteThroughScore",
                       m_pfnGetWriteThroughScore ? m_pfnGetWriteThroughScore(cache, target) : 0);
}

ULONGLONG CQbm::wQBM_getWriteInvalidateScore(const QBM_SCORE_RECORD *cache, const QBM_SCORE_RECORD *target)
{
    return loggedScore(L"wQBM_getWriteInvalidateScore",
                       m_pfnGetWriteInvalidateScore ? m_pfnGetWriteInvalidateScore(cache, target) : 0);
}

// The function gets the address of dRank4, and nothing is taken back from the call; the logged
// value only tells whether the function was found. If it was not, the caller's structure keeps its
// values.
void CQbm::wQBM_getThreshold(QBM_THRESHOLD *threshold)
{
    if (m_pfnGetThreshold && threshold)
        m_pfnGetThreshold(&threshold->dRank4);
    WriteDebugLog(L"CQbm::wQBM_getThreshold() : return 0x%X", m_pfnGetThreshold ? 0u : QBM_UNRESOLVED);
}

// cacheCandidate is 1 when the disk is judged as a cache and 0 when it is judged as a target. With
// no function to ask, the answer 0 means that no disk is excluded.
ULONG CQbm::wQBM_isExclusionUsbDisk(ULONG cacheCandidate, USHORT vendorId, USHORT productId)
{
    return logged(L"wQBM_isExclusionUsbDisk",
                  m_pfnIsExclusionUsbDisk ? m_pfnIsExclusionUsbDisk(cacheCandidate, vendorId, productId) : 0);
}

ULONG CQbm::wQBM_isValidParameterFile()
{
    return logged(L"wQBM_isValidParameterFile", m_pfnIsValidParameterFile ? m_pfnIsValidParameterFile() : 0);
}
