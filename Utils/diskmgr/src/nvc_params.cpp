/*
 * Reads and writes the NVC settings in the registry. A query starts from built-in defaults and
 * lets each readable value replace its own default. A change is range-checked first, then written
 * field by field as the request's mask selects, and the caller's structure is read again
 * afterwards. Flags of a single disk come from a subkey of their own.
 */
#include "nvc_params.h"

#include "disk_calls.h"

#include <string>

namespace
{

// A value counts when it can be read as 4 bytes; its type is not looked at.
void readField(HKEY key, LPCWSTR name, ULONG *field)
{
    // When the value is missing or has another length, *field keeps what it had, which is how the
    // defaults in queryNvcParameters survive.
    DWORD type = 0, data = 0, size = sizeof(data);
    if (RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<LPBYTE>(&data), &size) ==
            ERROR_SUCCESS &&
        size == sizeof(data))
        *field = data;
}

// Ties a mask bit to its registry value and structure member, so that setNvcParameters can handle
// all writable fields in one loop.
struct Writable
{
    ULONG bit;
    LPCWSTR name;
    ULONG QUOR_NVC_PARAMETERS::*field;
};

// In the order they are written.
const Writable kWritable[] = {
    {QUOR_NVC_MASK_NVC_WAY, L"BitsNvcWay", &QUOR_NVC_PARAMETERS::BitsNvcWay},
    {QUOR_NVC_MASK_L1_WAY, L"BitsL1Way", &QUOR_NVC_PARAMETERS::BitsL1Way},
    {QUOR_NVC_MASK_BLK_SIZE, L"BitsBlkSize", &QUOR_NVC_PARAMETERS::BitsBlkSize},
    {QUOR_NVC_MASK_FLAGS, L"Flags", &QUOR_NVC_PARAMETERS::Flags},
    {QUOR_NVC_MASK_HDD, L"BitsHdd", &QUOR_NVC_PARAMETERS::BitsHdd},
};

} // namespace

// Checks only the fields whose bit is in the mask: a BitsBlkSize of 11 passes when its bit is
// clear and fails when it is set. Flags has no range to check.
BOOL QuorNvcParametersUsable(const QUOR_NVC_PARAMETERS *parameters, ULONG mask)
{
    if ((mask & QUOR_NVC_MASK_BLK_SIZE) && (parameters->BitsBlkSize < 12 || parameters->BitsBlkSize > 20))
        return FALSE;
    if ((mask & QUOR_NVC_MASK_NVC_WAY) && parameters->BitsNvcWay > 8)
        return FALSE;
    if ((mask & QUOR_NVC_MASK_L1_WAY) && parameters->BitsL1Way > 8)
        return FALSE;
    if ((mask & QUOR_NVC_MASK_HDD) && parameters->BitsHdd > 4)
        return FALSE;
    return TRUE;
}

BOOL queryNvcParameters(QUOR_NVC_PARAMETERS *p)
{
    *p = {};
    // Members that get no default here, such as FlushInterval and MaxNvcCmds, stay 0 from the
    // clearing above.
    p->ulMask = QUOR_NVC_MASK_ALL;
    p->BitsNvcWay = 3;
    p->BitsBlkSize = 15;
    p->Flags = 0x89;
    p->BitsHdd = 1;
    p->BitsL1Way = 4;
    p->Limit = 1;
    p->FlushWorker = 3;
    p->FlushIntervalWorker = 3;
    HKEY key = nullptr;
    // A key that cannot be opened is not an error: the defaults are the answer.
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, QUOR_NVC_KEY, 0, KEY_READ | KEY_WOW64_64KEY, &key) != ERROR_SUCCESS)
        return TRUE;
    readField(key, L"BitsNvcWay", &p->BitsNvcWay);
    readField(key, L"BitsL1Way", &p->BitsL1Way);
    readField(key, L"BitsBlkSize", &p->BitsBlkSize);
    readField(key, L"Flags", &p->Flags);
    readField(key, L"BitsHdd", &p->BitsHdd);
    readField(key, L"Limit", &p->Limit);
    readField(key, L"BitsPageSize", &p->BitsPageSize);
    // Only the low byte counts, so a stored 0x10C is reported as 0x0C.
    p->BitsPageSize &= 0xFF;
    readField(key, L"FlushWorker", &p->FlushWorker);
    readField(key, L"FlushIntervalWorker", &p->FlushIntervalWorker);
    readField(key, L"FlushInterval", &p->FlushInterval);
    readField(key, L"BitsSeqRead", &p->BitsSeqRead);
    readField(key, L"MaxNvcCmds", &p->MaxNvcCmds);
    RegCloseKey(key);
    return TRUE;
}

BOOL setNvcParameters(QUOR_NVC_PARAMETERS *current, const QUOR_NVC_PARAMETERS *requested)
{
    // Checked before the key is opened, so one bad field keeps the whole request from being
    // written.
    if (!QuorNvcParametersUsable(requested, requested->ulMask))
    {
        DM_LOG(L"setNvcParameters() Invalid parameters. mask=0x%x", requested->ulMask);
        return FALSE;
    }
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, QUOR_NVC_KEY, 0, KEY_ALL_ACCESS | KEY_WOW64_64KEY, &key) !=
        ERROR_SUCCESS)
        return FALSE;
    // The fields are written independently. After a mixed outcome the result is FALSE, yet
    // *current is refreshed, because some of the values did change. An empty mask writes nothing
    // and returns TRUE.
    bool anyWritten = false, anyFailed = false;
    for (const Writable &w : kWritable)
    {
        if (!(requested->ulMask & w.bit))
            continue;
        DWORD value = requested->*w.field;
        if (RegSetValueExW(key, w.name, 0, REG_DWORD, reinterpret_cast<const BYTE *>(&value),
                           sizeof(value)) == ERROR_SUCCESS)
            anyWritten = true;
        else
            anyFailed = true;
    }
    RegCloseKey(key);
    if (anyWritten)
        queryNvcParameters(current);
    return anyFailed ? FALSE : TRUE;
}

BOOL queryRegionFlags(ULONG diskNumber, ULONG *flags)
{
    // Disk 2 is looked up in the subkey Disk2. *flags is set only on success, so FALSE leaves the
    // caller's value as it was.
    std::wstring name = std::wstring(QUOR_NVC_TARGET_KEY) + L"\\Disk" + std::to_wstring(diskNumber);
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, name.c_str(), 0, KEY_READ | KEY_WOW64_64KEY, &key) != ERROR_SUCCESS)
        return FALSE;
    DWORD type = 0, data = 0, size = sizeof(data);
    bool read = RegQueryValueExW(key, L"Region0Flags", nullptr, &type, reinterpret_cast<LPBYTE>(&data),
                                 &size) == ERROR_SUCCESS &&
                size == sizeof(data);
    RegCloseKey(key);
    if (!read)
        return FALSE;
    *flags = data;
    return TRUE;
}
