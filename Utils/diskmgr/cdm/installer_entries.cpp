// PelmoraCDM.dll: the installer's custom actions (the fn functions).
#include "pelmora_cdm.h"

#include "disk_calls.h"
#include "my_mbr.h"
#include "quor_cache.h"
#include "quor_dump.h"
#include "quor_setup.h"

#include <memory>
#include <new>
#include <vector>

namespace
{

// Carries out the steps Windows Installer calls as custom actions: adding and removing the driver
// and the service, restoring the boot code, and making or freeing the dump files. Each action logs
// its name, and those with work to do run it inside guarded so that no exception reaches the
// installer. The removal actions switch the cache off before they take away what it depends on.
// Making and freeing dump files can also be called with a zero installer handle, and then an
// active cache makes them leave everything as it is. Their outcome is kept in the Dump value under
// the service key.
constexpr WCHAR kServiceKey[] = L"Software\\Zandova\\Orvalis\\Service";
constexpr WCHAR kRunOnceKey[] = L"Software\\Microsoft\\Windows\\CurrentVersion\\RunOnce";
constexpr DWORD kPropertyChars = 260;
// Returned when the dump object cannot be allocated, and also when making the dump files throws.
constexpr UINT kNoDumpObject = 2;

// Each action picks its own failure value, because a nonzero result from a custom action can make
// Windows Installer stop and roll back.
template <class F> UINT guarded(F body, UINT failure)
{
    try
    {
        return body();
    }
    catch (...)
    {
        return failure;
    }
}

// Puts back the boot code of the cache object's system disk; what it answers is not used.
void restoreBootCode(CQuorCache *cache)
{
    CDiskDevice *systemDisk = cache ? cache->getSystemDisk() : nullptr;
    if (systemDisk)
        CMyMbr::uninstall(systemDisk);
    else
        DM_LOG(L"CDM_install_mymbr() No system disk found");
}

// The direct-mode object, or the service-mode one when that cannot be had.
CQuorCache *directFirst(bool *made)
{
    CQuorCache *cache = QuorCacheInstance(QUOR_CACHE_MODE_DIRECT, made);
    return cache ? cache : QuorCacheInstance(QUOR_CACHE_MODE_SERVICE, made);
}

// A system check (no installer handle) must not touch a cache that runs or is about to: stopping
// it would empty the driver's table, and new dump files could lie where the boot record's fixed
// area points.
bool cacheIsActive(MSIHANDLE install, CQuorCache *cache, LPCWSTR who)
{
    ULONG status = 0;
    // The order matters: the status is compared only after driverCoreStatus has succeeded in
    // filling it. A real installer handle, no object, an unreadable status or one below
    // QB_CORE_STATUS_STARTED all count as not active.
    if (install != 0 || !cache || !cache->driverCoreStatus(&status) || status < QB_CORE_STATUS_STARTED)
        return false;
    DM_LOG(L"%s The cache is active (core status 0x%x): nothing changed", who, status);
    return true;
}

UINT makeDumpFiles()
{
    std::unique_ptr<CQuorDump> dump(new (std::nothrow) CQuorDump);
    if (!dump)
        return kNoDumpObject;
    DM_LOG(L"CQuorDump::allocateDumpFile() IN");
    // Old files are removed first, so the new set is not created beside or over leftovers.
    dump->deleteSysFiles();
    return dump->createSysFiles();
}

} // namespace

CDM_API UINT fnInstallQuorDriver(MSIHANDLE)
{
    DM_LOG(L"fnInstallQuorDriver called");
    return guarded([] { return UINT(CQuorSetup::installDriver()); }, QUOR_SETUP_PACKAGE_FAILED);
}

// The cache is switched off and the boot code restored while the driver is still installed; the
// driver goes last. What guarded returns is dropped and the action answers 0, so a failure here
// does not block an uninstall.
CDM_API UINT fnUninstallQuorDriver(MSIHANDLE)
{
    DM_LOG(L"fnUninstallQuorDriver called");
    guarded(
        [] {
            CQuorCache *cache = QuorCacheInstance(QUOR_CACHE_MODE_SERVICE);
            if (cache)
                cache->disable(0);
            restoreBootCode(cache);
            CQuorSetup::uninstallDriver();
            return 0u;
        },
        0);
    return 0;
}

// Only a failed service installation is reported as an error. By the time the property is read the
// service is in place, so a missing, unreadable or empty property still answers 0.
CDM_API UINT fnInstallQuorService(MSIHANDLE hInstall)
{
    DM_LOG(L"fnInstallQuorService called");
    return guarded(
        [&]() -> UINT {
            ULONG result = CQuorSetup::installService();
            if (result != 0)
            {
                DM_LOG(L"Install service error");
                return result;
            }
            // One element more than the size given to the call, all zero, so the text is
            // terminated in any case.
            std::vector<WCHAR> value(kPropertyChars + 1, 0);
            DWORD chars = kPropertyChars;
            UINT read = MsiGetPropertyW(hInstall, L"CustomActionData", value.data(), &chars);
            if (read == ERROR_MORE_DATA)
            {
                // Read again with room for all of it and its terminator.
                value.assign(size_t(chars) + 2, 0);
                // After ERROR_MORE_DATA the count holds the length without the terminator, while
                // the next call expects the size with it. For 300 characters the buffer gets 302
                // elements and the call is told 301.
                chars += 1;
                read = MsiGetPropertyW(hInstall, L"CustomActionData", value.data(), &chars);
            }
            if (read != ERROR_SUCCESS || !value[0])
                return 0;
            std::wstring text(value.data());
            DM_LOG(L"MSI propery [%s]", text.c_str());
            size_t semicolon = text.find(L';');
            if (semicolon == std::wstring::npos)
                DM_LOG(L"No more delmiter in the property string");
            else if (semicolon == 0)
                DM_LOG(L"No setp file found in MSI propery");
            return 0;
        },
        QUOR_SETUP_E_FAILED);
}

CDM_API UINT fnUninstallQuorService(MSIHANDLE)
{
    DM_LOG(L"fnUninstallQuorService called");
    guarded(
        [] {
            CQuorSetup::uninstallService();
            HKEY key = nullptr;
            // KEY_WOW64_64KEY selects the 64-bit registry view, so a 32-bit build reaches the same
            // RunOnce key as a 64-bit one.
            if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kRunOnceKey, 0, KEY_ALL_ACCESS | KEY_WOW64_64KEY, &key) !=
                ERROR_SUCCESS)
                DM_LOG(L"Failed to open RunOnce key");
            else
            {
                // Removes the pending command so Windows does not run it at a later logon. The
                // result is ignored, since the value may well not be there.
                RegDeleteValueW(key, L"Setup");
                RegCloseKey(key);
            }
            return 0u;
        },
        0);
    return 0;
}

// Prefers the direct-mode object and falls back to the service-mode one. As in the driver's
// removal, the cache is disabled before the boot code is put back.
CDM_API UINT fnUninstallQbr(MSIHANDLE)
{
    DM_LOG(L"fnUninstallQbr called");
    guarded(
        [] {
            bool made = false;
            CQuorCache *cache = directFirst(&made);
            if (cache)
                cache->disable(0);
            restoreBootCode(cache);
            return 0u;
        },
        0);
    return 0;
}

CDM_API UINT fnStopQuorService(MSIHANDLE)
{
    DM_LOG(L"fnStopQuorService called");
    return guarded([] { return UINT(CQuorSetup::StopService()); }, 0);
}

// Makes the dump files unless the boot disk's driver record marks it as NVC capable, and records
// the choice as Dump: 0 for such a disk, 1 otherwise. With an active cache or no boot disk it
// answers 0 and writes nothing. Registry failures are only logged; the result is that of making
// the files.
CDM_API UINT fnAllocateDumpFile(MSIHANDLE hInstall)
{
    DM_LOG(L"fnAllocateDumpFile called");
    // Declared outside the guarded body so that the clean-up at the end still knows about a new
    // object after an exception.
    bool made = false;
    UINT result = guarded(
        [&]() -> UINT {
            CQuorCache *cache = directFirst(&made);
            if (cacheIsActive(hInstall, cache, L"fnAllocateDumpFile()"))
                return 0;
            CDiskDevice *bootDisk = nullptr;
            if (cache)
            {
                // The disks have to be loaded before the boot disk can be asked for.
                cache->ensureLoaded();
                bootDisk = cache->GetBootDisk();
            }
            if (!bootDisk)
                return 0;
            UINT created = 0;
            DWORD dump = 1;
            // A disk without a driver record is treated like one that is not capable, so it gets
            // dump files.
            if (bootDisk->m_pDriverRecord &&
                (bootDisk->m_pDriverRecord->info.devFlags & QB_DEVFLAG_NVC_CAPABLE))
            {
                dump = 0;
                DM_LOG(L"No need to create boot disk is SSD");
            }
            else
                created = makeDumpFiles();
            HKEY key = nullptr;
            LSTATUS status = RegCreateKeyExW(HKEY_LOCAL_MACHINE, kServiceKey, 0, nullptr, 0,
                                             KEY_SET_VALUE | KEY_WOW64_64KEY, nullptr, &key, nullptr);
            if (status != ERROR_SUCCESS)
                DM_LOG(L"Failed to create the service reg key. err=%d", status);
            else
            {
                status = RegSetValueExW(key, L"Dump", 0, REG_DWORD, reinterpret_cast<const BYTE *>(&dump),
                                        sizeof(dump));
                if (status == ERROR_SUCCESS)
                    DM_LOG(L"Set dump registry");
                else
                    DM_LOG(L"Failed to set dump info. err=%d", status);
                RegCloseKey(key);
            }
            return created;
        },
        kNoDumpObject);
    // Only an object this call made goes: a caller's disk handles stay valid.
    if (made)
        DestroyQuorCache();
    return result;
}

CDM_API UINT fnCreateSysFile(MSIHANDLE)
{
    DM_LOG(L"fnCreateSysFile called");
    return guarded([] { return makeDumpFiles(); }, kNoDumpObject);
}

// Undoes the dump file set-up in order: cache off, files deleted, Dump value removed. It answers 0
// whatever happens, and a value or key that is already gone is only logged.
CDM_API UINT fnFreeDumpFile(MSIHANDLE hInstall)
{
    DM_LOG(L"fnFreeDumpFile called");
    guarded(
        [&] {
            CQuorCache *cache = QuorCacheInstance(QUOR_CACHE_MODE_SERVICE);
            // The returns say 0u because the lambda has no declared return type: each must deduce
            // the same type as kNoDumpObject, which is a UINT.
            if (cacheIsActive(hInstall, cache, L"fnFreeDumpFile()"))
                return 0u;
            if (cache)
                cache->disable(0);
            std::unique_ptr<CQuorDump> dump(new (std::nothrow) CQuorDump);
            if (!dump)
                return kNoDumpObject;
            DM_LOG(L"CQuorDump::allocateDumpFile() IN");
            dump->deleteSysFiles();
            dump.reset();
            HKEY key = nullptr;
            LSTATUS status =
                RegOpenKeyExW(HKEY_LOCAL_MACHINE, kServiceKey, 0, KEY_ALL_ACCESS | KEY_WOW64_64KEY, &key);
            if (status != ERROR_SUCCESS)
            {
                DM_LOG(L"Failed to open the service reg key. err=%d", status);
                return 0u;
            }
            status = RegDeleteValueW(key, L"Dump");
            if (status == ERROR_SUCCESS)
                DM_LOG(L"delete dump registry");
            else
                DM_LOG(L"Failed to delete dump reg. err=%d", status);
            RegCloseKey(key);
            return 0u;
        },
        0);
    return 0;
}

CDM_API UINT fnEnableQdd(MSIHANDLE)
{
    DM_LOG(L"fnEnableQdd called");
    return 0;
}
