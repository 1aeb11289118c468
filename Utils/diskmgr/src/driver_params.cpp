/*
 * Keeps a few DWORD settings under the driver's parameter key in HKEY_LOCAL_MACHINE up to date.
 * The two update functions first read what is stored through a read-only handle and open the key
 * again for writing only when something differs. The flag function reads, masks and writes under a
 * single handle. Nothing is remembered between calls, so the registry is the only state.
 */
#include "driver_params.h"

#include "disk_calls.h"

namespace
{

// KEY_WOW64_64KEY gives a 32-bit process the same key that a 64-bit one sees. The key is opened
// but not created, so a missing key is an error, and *status carries the code for the caller's
// log.
bool openParameters(REGSAM access, HKEY *key, LSTATUS *status)
{
    *status = RegOpenKeyExW(HKEY_LOCAL_MACHINE, QUOR_DRIVER_PARAMETERS_KEY, 0, access | KEY_WOW64_64KEY, key);
    return *status == ERROR_SUCCESS;
}

// Leaves *value alone on failure, so callers preload the default they want. Data that is not
// exactly 4 bytes long is refused; the type is fetched but not compared.
bool readDword(HKEY key, LPCWSTR name, DWORD *value)
{
    DWORD type = 0, data = 0, size = sizeof(data);
    if (RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<LPBYTE>(&data), &size) !=
            ERROR_SUCCESS ||
        size != sizeof(data))
        return false;
    *value = data;
    return true;
}

bool writeDword(HKEY key, LPCWSTR name, DWORD value)
{
    return RegSetValueExW(key, name, 0, REG_DWORD, reinterpret_cast<const BYTE *>(&value), sizeof(value)) ==
           ERROR_SUCCESS;
}

} // namespace

BOOL UpdateL1Size(ULONG sizeKb)
{
    HKEY key = nullptr;
    LSTATUS status;
    if (!openParameters(KEY_READ, &key, &status))
    {
        DM_LOG(L"UpdateL1Size() Failed to open driver's parameter key,err=%d", status);
        return FALSE;
    }
    // A missing value counts as the default, so a request for the default then writes nothing.
    DWORD current = QUOR_L1_SIZE_DEFAULT_KB;
    readDword(key, L"L1_capable_in_kb", &current);
    RegCloseKey(key);
    if (current == sizeKb)
    {
        DM_LOG(L"UpdateL1Size() Don't need to update L1 size.size=%dKB", sizeKb);
        return TRUE;
    }
    if (!openParameters(KEY_ALL_ACCESS, &key, &status))
        return FALSE;
    BOOL written = writeDword(key, L"L1_capable_in_kb", sizeKb);
    if (written)
        DM_LOG(L"UpdateL1Size() L1 size was updated to %dKB", sizeKb);
    RegCloseKey(key);
    return written;
}

BOOL ClearL1OnlyFlag()
{
    HKEY key = nullptr;
    LSTATUS status;
    if (!openParameters(KEY_ALL_ACCESS, &key, &status))
    {
        DM_LOG(L"UpdateL1Size() Failed to open driver's parameter key,err=%d", status);
        return FALSE;
    }
    DWORD flags = 0;
    // A missing value counts as 0. Only the bits of QUOR_L1_ONLY_FLAG are cleared below; the
    // others go back as they were read.
    readDword(key, L"flags_override", &flags);
    BOOL written = writeDword(key, L"flags_override", flags & ~DWORD(QUOR_L1_ONLY_FLAG));
    RegCloseKey(key);
    return written;
}

BOOL UpdateFlushInterval(ULONG flushWorker, ULONG intervalWorker, ULONG flushInterval)
{
    HKEY key = nullptr;
    LSTATUS status;
    if (!openParameters(KEY_READ, &key, &status))
    {
        DM_LOG(L"UpdateFlushInterval() Failed to open driver's parameter key,err=%d", status);
        return FALSE;
    }
    DWORD current[3] = {0, 0, 0};
    readDword(key, L"nvc_flush_worker", &current[0]);
    readDword(key, L"nvc_interval_worker", &current[1]);
    readDword(key, L"nvc_flush_interval", &current[2]);
    RegCloseKey(key);
    if (current[0] == flushWorker && current[1] == intervalWorker && current[2] == flushInterval)
    {
        DM_LOG(L"UpdateFlushInterval() You don't need to update flush interval");
        return TRUE;
    }
    if (!openParameters(KEY_ALL_ACCESS, &key, &status))
        return FALSE;
    BOOL any = FALSE;
    // Each value is compared on its own: with 3, 3, 0 stored and 3, 5, 0 requested, only
    // nvc_interval_worker is written.
    if (current[0] != flushWorker && writeDword(key, L"nvc_flush_worker", flushWorker))
    {
        DM_LOG(L"UpdateFlushInterval() UpdateFlushWorker was updated to %d sec", flushWorker);
        any = TRUE;
    }
    if (current[1] != intervalWorker && writeDword(key, L"nvc_interval_worker", intervalWorker))
    {
        DM_LOG(L"UpdateFlushInterval() UpdateFlushIntervalWorker was updated to %d", intervalWorker);
        any = TRUE;
    }
    if (current[2] != flushInterval && writeDword(key, L"nvc_flush_interval", flushInterval))
    {
        DM_LOG(L"UpdateFlushInterval() UpdateFlushInterval was updated to %d", flushInterval);
        any = TRUE;
    }
    RegCloseKey(key);
    return any;
}
