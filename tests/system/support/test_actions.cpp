// A custom-action library in place of the disk manager's installer entry points and of
// PelmoraMsiHelper.dll's actions: each function records its call and CustomActionData in the
// machine folder's actions.log, leaves a mark in the registry that its rollback partner takes away,
// and returns what actions.fail names for it ("fnInstallQuorService 1603"), else 0. The disk
// manager's CDM_ calls, which a real wizard beside it makes, go to the product's library when the
// test laid it beside the program as "PelmoraCDM.product.dll"; without it there are no disks.
#include "msiquery.h"
#include "windows.h"

#include "plat/wstr.h"

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

namespace
{

std::string machine()
{
    const char *folder = std::getenv("PELMORA_MACHINE");
    return folder ? folder : ".";
}

UINT called(const char *name, MSIHANDLE handle)
{
    wchar_t data[1024] = {};
    DWORD size = 1024;
    MsiGetPropertyW(handle, L"CustomActionData", data, &size);
    wchar_t folder[260] = {};
    DWORD folderSize = 260;
    MsiGetPropertyW(handle, L"TARGETDIR", folder, &folderSize); // deferred: empty
    std::ofstream(machine() + "/actions.log", std::ios::app)
        << name << "|" << plat::wideToUtf8(data) << "|" << plat::wideToUtf8(folder) << "\n";
    std::ifstream fail(machine() + "/actions.fail");
    std::string line;
    while (std::getline(fail, line))
    {
        std::istringstream words(line);
        std::string function;
        UINT code = 0;
        if (words >> function >> code && function == name)
            return code;
    }
    return 0;
}

void mark(const wchar_t *key, bool on)
{
    if (!on)
    {
        RegDeleteKeyExW(HKEY_LOCAL_MACHINE, key, KEY_WOW64_64KEY, 0);
        return;
    }
    HKEY h;
    if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, key, 0, nullptr, 0, KEY_ALL_ACCESS | KEY_WOW64_64KEY, nullptr, &h,
                        nullptr) != ERROR_SUCCESS)
        return;
    DWORD one = 1;
    RegSetValueExW(h, L"Installed", 0, REG_DWORD, reinterpret_cast<const BYTE *>(&one), sizeof(one));
    RegCloseKey(h);
}

// Loaded on the first call, and unloaded with this library as the wizard's own unload would.
HMODULE productLibrary()
{
    static struct Loaded
    {
        HMODULE module;
        ~Loaded()
        {
            if (module)
                FreeLibrary(module);
        }
    } loaded{[] {
        WCHAR path[MAX_PATH] = {};
        GetModuleFileNameW(nullptr, path, MAX_PATH);
        std::wstring folder = path;
        folder = folder.substr(0, folder.rfind(L'\\') + 1);
        return LoadLibraryW((folder + L"PelmoraCDM.product.dll").c_str());
    }()};
    return loaded.module;
}

template <typename F> F product(const char *name)
{
    HMODULE module = productLibrary();
    return module ? reinterpret_cast<F>(GetProcAddress(module, name)) : nullptr;
}

const ULONG kNoDiskManager = 0x80000001u; // what the wizard reads as a missing library

const wchar_t kDriverMark[] = L"SOFTWARE\\ActionTest\\Driver";
const wchar_t kServiceMark[] = L"SOFTWARE\\ActionTest\\Service";
const wchar_t kTaskMark[] = L"SOFTWARE\\ActionTest\\Task";

} // namespace

// An action that only records its call, and one that also sets or takes away a mark.
#define RECORDING_ACTION(name)                                                                               \
    __attribute__((visibility("default"))) UINT WINAPI name(MSIHANDLE h)                                     \
    {                                                                                                        \
        return called(#name, h);                                                                             \
    }
#define MARKING_ACTION(name, key, on)                                                                        \
    __attribute__((visibility("default"))) UINT WINAPI name(MSIHANDLE h)                                     \
    {                                                                                                        \
        mark(key, on);                                                                                       \
        return called(#name, h);                                                                             \
    }

extern "C"
{

    MARKING_ACTION(fnInstallQuorDriver, kDriverMark, true)
    MARKING_ACTION(fnUninstallQuorDriver, kDriverMark, false)
    MARKING_ACTION(fnInstallQuorService, kServiceMark, true)
    MARKING_ACTION(fnUninstallQuorService, kServiceMark, false)
    RECORDING_ACTION(fnStopQuorService)
    RECORDING_ACTION(fnFreeDumpFile)

    MARKING_ACTION(fnQuorCreateTask, kTaskMark, true)
    MARKING_ACTION(fnQuorDeleteTask, kTaskMark, false)
    RECORDING_ACTION(fnSetRebootQuorFlag)
    RECORDING_ACTION(fnStopQuorComponents)
    RECORDING_ACTION(fnUninstallQuorPartition)
    RECORDING_ACTION(fnUninstallQuorComponents)
    RECORDING_ACTION(fnUninstallDelRegistory)

    // The disk manager's calls the wizard makes, passed on with their arguments as they came.
#define FORWARDED_CALL(name, params, args)                                                                   \
    __attribute__((visibility("default"))) ULONG name params                                                 \
    {                                                                                                        \
        auto call = product<ULONG(*) params>(#name);                                                         \
        return call ? call args : kNoDiskManager;                                                            \
    }
    FORWARDED_CALL(CDM_set_mode, (ULONG unused), (unused))
    FORWARDED_CALL(CDM_get_disk_devices, (void **disks, ULONG *count, ULONG kind), (disks, count, kind))
    FORWARDED_CALL(CDM_query_disk_info, (void *disk, void *info), (disk, info))
    FORWARDED_CALL(CDM_get_disk_volumes, (void *disk, void *volumes, ULONG *count, ULONG withSizes),
                   (disk, volumes, count, withSizes))
    FORWARDED_CALL(CDM_query_freesize, (void *disk, ULONG *sizeMb), (disk, sizeMb))
    FORWARDED_CALL(CDM_start_shrink_volume, (void *disk, ULONGLONG offset, ULONGLONG bytes, void **async),
                   (disk, offset, bytes, async))
    FORWARDED_CALL(CDM_get_shrink_progress, (void *async, ULONG *percent, ULONGLONG *reclaimed),
                   (async, percent, reclaimed))
    FORWARDED_CALL(CDM_disable, (ULONG extend), (extend))
}
