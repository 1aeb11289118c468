// A custom-action library in place of the disk manager's installer entry points and of
// PelmoraMsiHelper.dll's actions: each function records its call and CustomActionData in the
// machine folder's actions.log, leaves a mark in the registry that its rollback partner takes away,
// and returns what actions.fail names for it ("fnInstallQuorService 1603"), else 0.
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
}
