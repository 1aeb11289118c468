/*
 * Installs, replaces and removes a driver package and a Windows service, working from the install
 * folder kept in the registry. Driver work is bracketed by calls into the WDF co-installer found
 * in the driver folder: its pre call can veto a step, the difxapi library does it, and a post call
 * follows. Clean-up of older packages reaches that co-installer through a global that is set for
 * the length of one call. Service creation also repairs a half-made service, and stopping polls
 * until the state changes or time runs out. Reboots asked for by the driver library are just
 * logged.
 */
#include "quor_setup.h"

#include "difxapi.h"
#include "disk_calls.h"
#include "quor_drv_if.h"

#include <algorithm>
#include <cstring>
#include <cwctype>
#include <vector>

namespace
{

constexpr DWORD kStopPolls = 30;
constexpr DWORD kStopPollMs = 1000;

typedef ULONG (*PFN_WDF_ENTRY)(LPCWSTR infPath, LPCWSTR section);

// The co-installer of the driver folder with its four entry points, unloaded when it goes.
class CoInstaller
{
  public:
    // Takes the first file that matches the pattern and binds four entry points. It is all or
    // nothing: a missing one unloads the library, so a TRUE result means the pointers can be
    // called.
    BOOL load(const std::wstring &driverFolder)
    {
        DM_LOG(L"Wdf file name = %s", (driverFolder + L"WdfCoInstaller*.dll").c_str());
        WIN32_FIND_DATAW found{};
        HANDLE find = FindFirstFileW((driverFolder + L"WdfCoInstaller*.dll").c_str(), &found);
        if (find == INVALID_HANDLE_VALUE)
        {
            DM_LOG(L"Could not find a wdf co-installer");
            return FALSE;
        }
        FindClose(find);
        std::wstring path = driverFolder + found.cFileName;
        DM_LOG(L"Wdf dll = %s", path.c_str());
        m_module = LoadLibraryW(path.c_str());
        if (!m_module)
        {
            DM_LOG(L"Failed to load dll[%s] err=%d", path.c_str(), GetLastError());
            return FALSE;
        }
        DM_LOG(L"Wdf get proc address");
        struct Binding
        {
            const char *name;
            PFN_WDF_ENTRY *slot;
        } bindings[] = {{"WdfPreDeviceInstall", &preInstall},
                        {"WdfPostDeviceInstall", &postInstall},
                        {"WdfPreDeviceRemove", &preRemove},
                        {"WdfPostDeviceRemove", &postRemove}};
        for (Binding &binding : bindings)
        {
            FARPROC proc = GetProcAddress(m_module, binding.name);
            if (!proc)
            {
                DM_LOG(L"Failed to get entry point");
                unload();
                return FALSE;
            }
            // Copies the pointer's bits into a slot of another function type; this works because
            // both have the same size.
            std::memcpy(binding.slot, &proc, sizeof(proc));
        }
        return TRUE;
    }
    void unload()
    {
        if (m_module)
            FreeLibrary(m_module);
        m_module = nullptr;
        // The pointers lead into the unloaded library, so they are cleared with it; removeLoaded
        // then returns false and a second unload does nothing.
        preInstall = postInstall = preRemove = postRemove = nullptr;
    }
    ~CoInstaller()
    {
        unload();
    }
    bool removeLoaded() const
    {
        return m_module && preRemove && postRemove;
    }

    PFN_WDF_ENTRY preInstall = nullptr, postInstall = nullptr, preRemove = nullptr, postRemove = nullptr;

  private:
    HMODULE m_module = nullptr;
};

CoInstaller *g_coInstaller = nullptr; // the one RemoveOldDriverPackages uses while installDriver runs

void difxLog(DIFXAPI_LOG type, DWORD error, PCWSTR text, PVOID)
{
    switch (type)
    {
    case DIFXAPI_SUCCESS:
        DM_LOG(L"Success:%s", text);
        break;
    case DIFXAPI_INFO:
        DM_LOG(L"Info:%s", text);
        break;
    case DIFXAPI_WARNING:
        DM_LOG(L"Warn:%s", text);
        break;
    case DIFXAPI_ERROR:
        DM_LOG(L"Error:%s  err=0x%08x", text, error);
        break;
    default:
        DM_LOG(L"Unknown:%s", text);
        break;
    }
}

// opened tells a missing key from a missing value, for the log alone; both return FALSE. On TRUE
// the folder has to end in a backslash, since callers append names to it directly.
BOOL installFolder(std::wstring &folder)
{
    bool opened = false;
    LSTATUS status = QuorReadInstallPathStatus(folder, &opened);
    if (status == ERROR_SUCCESS)
        return TRUE;
    if (!opened)
        DM_LOG(L"CQuorSetup::GetInstallPath Failed to open quor registry.err=%d", status);
    else
        DM_LOG(L"CQuorSetup::GetInstallPath Failed to query reg value.err=%d", status);
    return FALSE;
}

// The INF path, bounded as a 260-character buffer bounds it.
std::wstring infPath(const std::wstring &driverFolder)
{
    std::wstring path = driverFolder + L"Pelmora.inf";
    // One place stays for the terminator: a path of 300 characters is cut to 259.
    if (path.size() > MAX_PATH - 1)
        path.resize(MAX_PATH - 1);
    return path;
}

DWORD installFlags()
{
    OSVERSIONINFOEXW version{};
    version.dwOSVersionInfoSize = sizeof(version);
    version.dwMajorVersion = 6;
    version.dwMinorVersion = 0;
    DWORDLONG mask = 0;
    // The major version decides first and the minor one counts when the majors are equal, so 5.1
    // fails against 6.0 and 10.0 passes.
    VER_SET_CONDITION(mask, VER_MAJORVERSION, VER_GREATER_EQUAL);
    VER_SET_CONDITION(mask, VER_MINORVERSION, VER_GREATER_EQUAL);
    if (VerifyVersionInfoW(&version, VER_MAJORVERSION | VER_MINORVERSION, mask))
        return DRIVER_PACKAGE_REPAIR | DRIVER_PACKAGE_SILENT | DRIVER_PACKAGE_FORCE |
               DRIVER_PACKAGE_LEGACY_MODE;
    DWORD error = GetLastError();
    // ERROR_OLD_WIN_VERSION is the plain answer no; another error means the check failed. Both
    // lead to the legacy flag alone, without repair, silent and force.
    if (error != ERROR_OLD_WIN_VERSION)
        DM_LOG(L"Failed to get OS version. err=%d", error);
    return DRIVER_PACKAGE_LEGACY_MODE;
}

// The service manager answers, and the service exists.
bool serviceExists(DWORD access)
{
    // Connecting is the least right that allows the lookup. Opening with access fails for a
    // missing right as well as a missing service, so false covers both.
    SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
    if (!manager)
        return false;
    SC_HANDLE service = OpenServiceW(manager, QUOR_SERVICE_NAME, access);
    if (service)
        CloseServiceHandle(service);
    CloseServiceHandle(manager);
    return service != nullptr;
}

bool sameIgnoringCase(const std::wstring &a, const std::wstring &b)
{
    // Sizes are compared first, as std::equal would read past the end of a shorter b.
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(),
                                              [](WCHAR x, WCHAR y) { return towupper(x) == towupper(y); });
}

// The service's key holds what the setup installs (its start type aside, which the service itself
// changes); an interrupted creation leaves a part of it.
bool serviceKeyComplete(const std::wstring &binary, bool *hasStart)
{
    HKEY key = nullptr;
    *hasStart = false;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"SYSTEM\\CurrentControlSet\\Services\\" QUOR_SERVICE_NAME, 0,
                      KEY_QUERY_VALUE | KEY_WOW64_64KEY, &key) != ERROR_SUCCESS)
        return false;
    // A value of another type or size counts as missing, so a damaged entry leads to a repair.
    auto number = [&](LPCWSTR name, DWORD *value) {
        DWORD type = 0, size = sizeof(*value);
        return RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<BYTE *>(value), &size) ==
                   ERROR_SUCCESS &&
               type == REG_DWORD && size == sizeof(*value);
    };
    auto text = [&](LPCWSTR name) {
        WCHAR buffer[1024] = {};
        // One character is held back so the zeroed buffer stays terminated, which registry strings
        // need not be.
        DWORD type = 0, size = sizeof(buffer) - sizeof(WCHAR);
        if (RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<BYTE *>(buffer), &size) !=
            ERROR_SUCCESS)
            return std::wstring(L"\x01"); // stands for missing
        // The stored terminators are part of this string: RPCSS as a list is 7 characters with its
        // two zeros. That is why the comparisons below go through c_str(), which cuts it at the
        // first zero, to 5.
        return std::wstring(buffer, size / sizeof(WCHAR));
    };
    // hasStart is reported even when the key is incomplete, so that a repair can keep a start type
    // that is already set.
    DWORD type = 0, start = 0, errorControl = 0;
    *hasStart = number(L"Start", &start) && start <= SERVICE_DISABLED;
    bool complete = number(L"Type", &type) && type == SERVICE_WIN32_OWN_PROCESS &&
                    number(L"ErrorControl", &errorControl) && errorControl == SERVICE_ERROR_NORMAL &&
                    *hasStart && sameIgnoringCase(text(L"ImagePath").c_str(), binary) &&
                    sameIgnoringCase(text(L"ObjectName").c_str(), L"LocalSystem") &&
                    text(L"DisplayName").c_str() == std::wstring(QUOR_SERVICE_DISPLAY_NAME) &&
                    sameIgnoringCase(text(L"DependOnService").c_str(), L"RPCSS");
    RegCloseKey(key);
    return complete;
}

} // namespace

// Order matters: the co-installer's pre call, the package, old packages, then the post call, whose
// result is returned. The local wdf unloads its library on each way out.
ULONG CQuorSetup::installDriver()
{
    DM_LOG(L"CQuorSetup::installDriver IN");
    std::wstring folder;
    if (!installFolder(folder))
    {
        DM_LOG(L"Could not get installation path from reg");
        return QUOR_SETUP_E_FAILED;
    }
    std::wstring driverFolder = folder + L"Driver\\";
    CoInstaller wdf;
    if (!wdf.load(driverFolder))
        return QUOR_SETUP_PACKAGE_FAILED;
    std::wstring inf = infPath(driverFolder);
    DM_LOG(L"Inf file = %s", inf.c_str());
    ULONG result = wdf.preInstall(inf.c_str(), QUOR_WDF_SECTION);
    if (result != 0)
    {
        DM_LOG(L"WdfPreDeviceInstall returned error = %d", result);
        return result;
    }
    // Set for the package calls and taken back on both ways out, as the library keeps the callback
    // until told otherwise.
    SetDifxLogCallbackW(difxLog, nullptr);
    DWORD flags = installFlags();
    DM_LOG(L"Enter DriverPackageInstall...");
    BOOL reboot = FALSE;
    DWORD error = DriverPackageInstallW(inf.c_str(), flags, nullptr, &reboot);
    if (error != ERROR_SUCCESS)
    {
        DM_LOG(L"DriverPackageInstall failed. err=%d.", error);
        SetDifxLogCallbackW(nullptr, nullptr);
        return QUOR_SETUP_PACKAGE_FAILED;
    }
    DM_LOG(L"DriverPackageInstall succeeded.");
    if (reboot)
        DM_LOG(L"Reboot required.");
    DM_LOG(L"RemoveOldDriverPackages() IN");
    // Points at a local object, so it has to be cleared before returning. The result of the
    // clean-up is ignored: old packages that stay do not fail the installation.
    g_coInstaller = &wdf;
    RemoveOldDriverPackages(inf);
    g_coInstaller = nullptr;
    SetDifxLogCallbackW(nullptr, nullptr);
    result = wdf.postInstall(inf.c_str(), QUOR_WDF_SECTION);
    if (result != 0)
        DM_LOG(L"Failed to call pfnWdfPostDeviceInstall. err = %d", result);
    return result;
}

BOOL RemoveOldDriverPackages(const std::wstring &currentInf)
{
    // Works just while installDriver has set the global; called at another time it returns FALSE
    // without touching a package.
    CoInstaller *wdf = g_coInstaller;
    if (!wdf || !wdf->removeLoaded())
    {
        DM_LOG(L"Wdf not loaded");
        return FALSE;
    }
    WCHAR current[MAX_PATH] = {};
    DWORD chars = MAX_PATH;
    // Asks where the current package lies in the store. Without that answer the copy in use could
    // not be told from old ones, so nothing is removed.
    DWORD error = DriverPackageGetPathW(currentInf.c_str(), current, &chars);
    if (error != ERROR_SUCCESS)
    {
        DM_LOG(L"Failed to get current package path. err=%d", error);
        return FALSE;
    }
    WCHAR system[MAX_PATH] = {};
    UINT length = GetSystemDirectoryW(system, MAX_PATH);
    if (length == 0 || length >= MAX_PATH)
        return FALSE;
    std::wstring store = std::wstring(system) + L"\\DRVSTORE\\";
    // Collected first and removed afterwards, so the folder does not change while it is being
    // listed.
    std::vector<std::wstring> copies;
    WIN32_FIND_DATAW found{};
    HANDLE find = FindFirstFileW((store + L"Pelmora_*").c_str(), &found);
    if (find != INVALID_HANDLE_VALUE)
    {
        do
        {
            // In a do-while loop continue goes to the condition, so the search still moves to the
            // next entry.
            if (!(found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY))
                continue;
            std::wstring path = store + found.cFileName;
            DM_LOG(L"DrvStore path = %s", path.c_str());
            copies.push_back(path + L"\\Pelmora.inf");
        } while (FindNextFileW(find, &found));
        FindClose(find);
    }
    DM_LOG(L"RemoveOldDriverPackages() Current Num of Packages = %d", int(copies.size()));
    for (const std::wstring &copy : copies)
    {
        if (sameIgnoringCase(copy, current))
        {
            DM_LOG(L"RemoveOldDriverPackages() Inf[%s] is using. keep this package..", copy.c_str());
            continue;
        }
        DM_LOG(L"RemoveOldDriverPackages() Try to delete the package[%s]..", copy.c_str());
        // A refusal skips this one copy. The post call below runs whether or not the uninstall
        // worked, so a pre call that passed is matched by one.
        ULONG gate = wdf->preRemove(copy.c_str(), QUOR_WDF_SECTION);
        if (gate != 0)
        {
            DM_LOG(L"WdfPreDeviceRemove returned error = %d", gate);
            continue;
        }
        DM_LOG(L"Enter DriverPackageUninstall...");
        BOOL reboot = FALSE;
        error = DriverPackageUninstallW(copy.c_str(), 0, nullptr, &reboot);
        if (error != ERROR_SUCCESS)
            DM_LOG(L"DriverPackageUninstall failed. err=%d.", error);
        else
        {
            DM_LOG(L"DriverPackageUninstall succeeded.");
            if (reboot)
                DM_LOG(L"Reboot required.");
        }
        wdf->postRemove(copy.c_str(), QUOR_WDF_SECTION);
    }
    return TRUE;
}

// Returns an error just when the install folder is unknown; other failures are logged and give 0,
// so the result does not tell whether the driver is gone.
ULONG CQuorSetup::uninstallDriver()
{
    DM_LOG(L"CQuorSetup::uninstallDriver IN");
    std::wstring folder;
    if (!installFolder(folder))
    {
        DM_LOG(L"CQuorSetup::uninstallDriver() Could not get installation path from reg");
        return QUOR_SETUP_E_FAILED;
    }
    std::wstring driverFolder = folder + L"Driver\\";
    CoInstaller wdf;
    if (!wdf.load(driverFolder))
        return 0;
    DM_LOG(L"Wdf loaded");
    std::wstring inf = infPath(driverFolder);
    DM_LOG(L"Inf file = %s", inf.c_str());
    ULONG result = wdf.preRemove(inf.c_str(), QUOR_WDF_SECTION);
    if (result != 0)
    {
        DM_LOG(L"WdfPreDeviceRemove returned error = %d", result);
        return 0;
    }
    SetDifxLogCallbackW(difxLog, nullptr);
    DM_LOG(L"Enter DriverPackageUninstall...");
    BOOL reboot = FALSE;
    // This flag also deletes the binaries the package installed, which the clean-up of old
    // packages leaves alone with its flags of 0.
    DWORD error = DriverPackageUninstallW(inf.c_str(), DRIVER_PACKAGE_DELETE_FILES, nullptr, &reboot);
    SetDifxLogCallbackW(nullptr, nullptr);
    if (error != ERROR_SUCCESS)
    {
        DM_LOG(L"DriverPackageUninstall failed. err=%d.", error);
        return 0;
    }
    DM_LOG(L"DriverPackageUninstall succeeded.");
    if (reboot)
        DM_LOG(L"Reboot required.");
    result = wdf.postRemove(inf.c_str(), QUOR_WDF_SECTION);
    if (result != 0)
        DM_LOG(L"Failed to call pfnWdfPostDeviceRemove. err = %d", result);
    return 0;
}

ULONG CQuorSetup::installService()
{
    std::wstring folder;
    if (!installFolder(folder))
    {
        DM_LOG(L"CQuorSetup::installService() Could not get installation path from reg");
        return QUOR_SETUP_E_FAILED;
    }
    return InstallService(folder);
}

ULONG CQuorSetup::uninstallService()
{
    // The folder is used as a check alone; without the registry entry the service is left in
    // place.
    std::wstring folder;
    if (!installFolder(folder))
    {
        DM_LOG(L"CQuorSetup::uninstallService() Could not get installation path from reg");
        return QUOR_SETUP_E_FAILED;
    }
    return UninstallService();
}

// Three cases: a service with a complete key is left as it is, one with an incomplete key is
// configured again, and a missing one is created. 0 is success; the service is not started here.
ULONG CQuorSetup::InstallService(const std::wstring &installFolder)
{
    DM_LOG(L"CQuorSetup::InstallService() IN");
    // Quoted, so that a blank in the folder never makes another program the service's.
    std::wstring binary = L"\"" + installFolder + L"PelmoraSvc.exe\"";
    // The list format ends with an empty string: this zero closes the name and the literal's own
    // zero closes the list.
    static const WCHAR dependencies[] = L"RPCSS\0";
    if (serviceExists(SERVICE_QUERY_CONFIG))
    {
        bool hasStart = false;
        if (serviceKeyComplete(binary, &hasStart))
        {
            DM_LOG(L"CQuorSetup::InstallService() Service has been installed already");
            return 0;
        }
        // Set to what is installed: a service left half made never starts.
        ULONG repaired = QUOR_SETUP_E_FAILED;
        if (SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS))
        {
            if (SC_HANDLE service = OpenServiceW(manager, QUOR_SERVICE_NAME, SERVICE_CHANGE_CONFIG))
            {
                // A valid start type stays; a missing or out-of-range one becomes automatic.
                // SERVICE_NO_CHANGE would leave a missing one missing.
                if (ChangeServiceConfigW(service, SERVICE_WIN32_OWN_PROCESS,
                                         hasStart ? SERVICE_NO_CHANGE : SERVICE_AUTO_START,
                                         SERVICE_ERROR_NORMAL, binary.c_str(), nullptr, nullptr, dependencies,
                                         L"LocalSystem", nullptr, QUOR_SERVICE_DISPLAY_NAME))
                    repaired = 0;
                CloseServiceHandle(service);
            }
            CloseServiceHandle(manager);
        }
        DM_LOG(repaired ? L"CQuorSetup::InstallService() Couldn't set the service's configuration"
                        : L"CQuorSetup::InstallService() The service's configuration has been set again");
        return repaired;
    }
    SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
    if (!manager)
    {
        DM_LOG(L"CQuorSetup::InstallService() Couldn't open service manager");
        return QUOR_SETUP_E_FAILED;
    }
    // A null account means LocalSystem, the name serviceKeyComplete expects to find later.
    SC_HANDLE service =
        CreateServiceW(manager, QUOR_SERVICE_NAME, QUOR_SERVICE_DISPLAY_NAME, SERVICE_ALL_ACCESS,
                       SERVICE_WIN32_OWN_PROCESS, SERVICE_AUTO_START, SERVICE_ERROR_NORMAL, binary.c_str(),
                       nullptr, nullptr, dependencies, nullptr, nullptr);
    ULONG result = 0;
    if (service)
    {
        DM_LOG(L"CQuorSetup::InstallService() The delayed(not[V2.0]) start is enabled.");
        DM_LOG(L"CQuorSetup::InstallService() The service has been installed successfully");
        CloseServiceHandle(service);
    }
    else
    {
        DM_LOG(L"CQuorSetup::InstallService() Couldn't create the service");
        result = QUOR_SETUP_E_FAILED;
    }
    CloseServiceHandle(manager);
    return result;
}

// A service that can't be found counts as done. The stop request's result is ignored, since the
// service may not be running, and DeleteService just marks it: it disappears once it has stopped
// and its handles are closed.
ULONG CQuorSetup::UninstallService()
{
    DM_LOG(L"CQuorSetup::UninstallService IN");
    if (!serviceExists(SERVICE_QUERY_STATUS))
        return 0;
    SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
    if (!manager)
    {
        DM_LOG(L"CQuorSetup::UninstallService() Couldn't open service manager");
        return QUOR_SETUP_E_FAILED;
    }
    SC_HANDLE service = OpenServiceW(manager, QUOR_SERVICE_NAME, DELETE | SERVICE_STOP);
    if (!service)
    {
        DM_LOG(L"CQuorSetup::UninstallService() Couldn't open service");
        CloseServiceHandle(manager);
        return QUOR_SETUP_E_FAILED;
    }
    SERVICE_STATUS status{};
    ControlService(service, SERVICE_CONTROL_STOP, &status);
    ULONG result = 0;
    if (DeleteService(service))
    {
        DM_LOG(L"CQuorSetup::UninstallService() Uninstall Service was succeeded.");
        // The service names itself an event source when it first runs; that entry goes with it.
        RegDeleteKeyExW(HKEY_LOCAL_MACHINE,
                        L"SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\" QUOR_SERVICE_NAME,
                        KEY_WOW64_64KEY, 0);
    }
    else
    {
        DM_LOG(L"CQuorSetup::UninstallService() Service could not be deleted");
        result = QUOR_SETUP_E_FAILED;
    }
    CloseServiceHandle(service);
    CloseServiceHandle(manager);
    return result;
}

// Asks the service to stop and waits. It returns 0 also when the request is refused or the service
// still runs after the last poll, so 0 is no proof of a stop.
ULONG CQuorSetup::StopService()
{
    DM_LOG(L"CQuorSetup::StopService IN");
    if (!serviceExists(SERVICE_QUERY_STATUS))
        return 0;
    SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
    if (!manager)
    {
        DM_LOG(L"QuorSetup::StopService() Couldn't open service manager");
        return QUOR_SETUP_E_FAILED;
    }
    SC_HANDLE service = OpenServiceW(manager, QUOR_SERVICE_NAME, SERVICE_STOP);
    if (!service)
    {
        DM_LOG(L"QuorSetup::StopService() Couldn't open service");
        CloseServiceHandle(manager);
        return QUOR_SETUP_E_FAILED;
    }
    SERVICE_STATUS status{};
    BOOL sent = ControlService(service, SERVICE_CONTROL_STOP, &status);
    CloseServiceHandle(service);
    CloseServiceHandle(manager);
    if (!sent)
        return 0;
    // Up to 30 polls with pauses of 1000 ms, about half a minute.
    for (DWORD poll = 0; poll < kStopPolls; ++poll)
    {
        // Opened anew in each round because queryServiceStatus closes the manager handle it is
        // given.
        SC_HANDLE polled = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ENUMERATE_SERVICE);
        if (!polled)
        {
            DM_LOG(L"queryServiceStatus() OpenSCManager failed (%d)", GetLastError());
            break;
        }
        BOOL running = FALSE;
        // running has a meaning just after ERROR_SUCCESS, so the result is tested first; a failed
        // query also ends the wait.
        if (queryServiceStatus(&running, polled) != ERROR_SUCCESS || !running)
            break;
        DiskCalls().Sleep(kStopPollMs);
    }
    return 0;
}

// Takes over the manager handle and closes it on both paths. *running is written just when the
// query succeeds.
DWORD queryServiceStatus(BOOL *running, SC_HANDLE manager)
{
    DWORD result = ERROR_SUCCESS;
    SC_HANDLE service = OpenServiceW(manager, QUOR_SERVICE_NAME, SERVICE_QUERY_STATUS);
    if (!service)
    {
        result = GetLastError();
        DM_LOG(L"queryServiceStatus() OpenService failed (%d)", result);
    }
    else
    {
        SERVICE_STATUS_PROCESS status{};
        DWORD needed = 0;
        if (!QueryServiceStatusEx(service, SC_STATUS_PROCESS_INFO, reinterpret_cast<LPBYTE>(&status),
                                  sizeof(status), &needed))
        {
            result = GetLastError();
            DM_LOG(L"queryServiceStatus() QueryServiceStatusEx failed (%d)", result);
        }
        else if (status.dwCurrentState == SERVICE_STOPPED)
        {
            *running = FALSE;
            DM_LOG(L"queryServiceStatus() The service stopped");
        }
        else
        {
            *running = TRUE;
            // States such as stop pending land here too, which keeps StopService waiting until the
            // stop is finished.
            DM_LOG(L"queryServiceStatus() The service is running. state=%d", status.dwCurrentState);
        }
        CloseServiceHandle(service);
    }
    CloseServiceHandle(manager);
    return result;
}
