/*
 * Runs the installer package through msiexec.exe and exchanges state with the rest of the system
 * through the registry. createEnableParamReg stores the cache mode, size and targets under the
 * setup key, while launchDo builds the command line, waits for msiexec and turns its exit code
 * into a BOOL. After a successful run launchDo also asks the device detector to drop its start-up
 * entry. The free functions read what an installed product has left in the registry or work on
 * plain values, so they need no CMsiCtrl object.
 */
#include "msi_ctrl.h"

#include "debug_log.h"
#include "qdd_ctrl.h"
#include "quor_components.h"
#include "quor_version.h"
#include "reg_text.h"
#include "shlobj.h"

#include <cwchar>

// The answer rests only on a readable UninstallString under the package's uninstall key; neither
// the product's files nor its version are looked at.
BOOL isMsiProductInstalled()
{
    WCHAR text[kRegTextChars];
    BOOL installed = readRegText(QUOR_MSI_UNINSTALL_KEY, L"UninstallString", text);
    WriteDebugLog(L"isMsiProductInstalled() : %d", installed);
    return installed;
}

DWORD getInstalledProductVersion()
{
    WCHAR text[kRegTextChars];
    return readRegText(QUOR_PRODUCT_KEY, L"ProductVersion", text) ? parseVersion(text) : 0;
}

// With package C:\S\P.msi, folder D:\Q, no update and bSilent set, the result is: msiexec.exe /i
// "C:\S\P.msi" /qn TARGETDIR="D:\Q" AUTOREBOOT=NO BE_SILENT=YES. The texts are inserted as they
// are, so the caller must keep quotes out of them, as launchDo does for the folder.
CString buildMsiexecCommand(LPCWSTR pszPackage, LPCWSTR pszTargetFolder, BOOL bUpdate, BOOL bSilent)
{
    CString command = L"msiexec.exe";
    command += L" /i \"";
    command += pszPackage;
    command += L"\"";
    // The folder also decides on /qn: without one, msiexec runs with its own user interface and
    // picks the target itself.
    if (pszTargetFolder)
    {
        command += L" /qn TARGETDIR=\"";
        command += pszTargetFolder;
        command += L"\" AUTOREBOOT=NO";
    }
    if (bUpdate)
        command += L" REINSTALL=ALL REINSTALLMODE=vamus";
    if (bSilent)
        command += L" BE_SILENT=YES";
    return command;
}

BOOL isMsiexecSuccess(DWORD dwExitCode)
{
    return dwExitCode == ERROR_SUCCESS || dwExitCode == ERROR_SUCCESS_REBOOT_REQUIRED ||
           dwExitCode == 1641; // the installer has started the restart
}

// Makes sure the common application data folder exists for the product. Failure is only logged, so
// the object can be used either way.
CMsiCtrl::CMsiCtrl()
{
    WCHAR folder[MAX_PATH] = {};
    if (FAILED(SHGetFolderPathW(nullptr, CSIDL_COMMON_APPDATA, nullptr, 0, folder)))
        return;
    CString path = CString(folder) + L"\\Zandova\\Orvalis\\v2.0";
    DWORD attributes = GetFileAttributesW(path);
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY))
        return;
    // SHCreateDirectory also creates the missing parent folders, which CreateDirectory would not
    // do.
    int result = SHCreateDirectory(nullptr, path);
    if (result != ERROR_SUCCESS)
        WriteDebugLog(L"CMsiCtrl::CMsiCtrl() : SHCreateDirectory(%s) = %d", static_cast<LPCWSTR>(path),
                      result);
}

// Returns FALSE at the first value that cannot be written, and values written before it stay in
// the key. A caller must therefore not take the key's presence as a complete set of parameters.
BOOL CMsiCtrl::createEnableParamReg(const std::vector<CString> &targets, DWORD dwL1SizeKB)
{
    WriteDebugLog(L"CMsiCtrl::createEnableParamReg() IN : %d targets, L1 %d KB",
                  static_cast<int>(targets.size()), dwL1SizeKB);
    HKEY key = nullptr;
    LSTATUS status = RegCreateKeyExW(HKEY_LOCAL_MACHINE, QUOR_SETUP_KEY, 0, nullptr, REG_OPTION_NON_VOLATILE,
                                     KEY_ALL_ACCESS | KEY_WOW64_64KEY, nullptr, &key, nullptr);
    if (status != ERROR_SUCCESS)
    {
        WriteDebugLog(L"RegCreateKeyEx(%s) = %d.", QUOR_SETUP_KEY, status);
        return FALSE;
    }
    // REG_SZ data is counted in bytes including the terminator, so "L1" is stored as (2 + 1) *
    // sizeof(WCHAR) bytes.
    auto text = [&](LPCWSTR name, LPCWSTR value) {
        return RegSetValueExW(key, name, 0, REG_SZ, reinterpret_cast<const BYTE *>(value),
                              static_cast<DWORD>((std::wcslen(value) + 1) * sizeof(WCHAR)));
    };
    auto dword = [&](LPCWSTR name, DWORD value) {
        return RegSetValueExW(key, name, 0, REG_DWORD, reinterpret_cast<const BYTE *>(&value), sizeof(value));
    };
    struct Write
    {
        LPCWSTR name;
        // MODE is written while this array is being initialized. The other two start as
        // ERROR_SUCCESS, so a write that was skipped is not reported, and the loop below logs just
        // the one that failed.
        LSTATUS status;
    } writes[] = {
        {L"MODE", text(L"MODE", L"L1")}, {L"L1SIZE", ERROR_SUCCESS}, {L"TARGET_COUNT", ERROR_SUCCESS}};
    // In order, each only after the one before it went in.
    if (writes[0].status == ERROR_SUCCESS)
        writes[1].status = dword(L"L1SIZE", dwL1SizeKB);
    if (writes[0].status == ERROR_SUCCESS && writes[1].status == ERROR_SUCCESS)
        writes[2].status = dword(L"TARGET_COUNT", static_cast<DWORD>(targets.size()));
    for (const Write &w : writes)
        if (w.status != ERROR_SUCCESS)
        {
            WriteDebugLog(L"RegSetValueEx(%s) = %d.", w.name, w.status);
            RegCloseKey(key);
            return FALSE;
        }
    // The names count from zero: two targets give TARGET_0 and TARGET_1, with TARGET_COUNT 2.
    for (size_t i = 0; i < targets.size(); ++i)
    {
        WCHAR name[32] = {};
        FormatBounded(name, 32, L"TARGET_%d", static_cast<int>(i));
        if ((status = text(name, targets[i])) != ERROR_SUCCESS)
        {
            WriteDebugLog(L"RegSetValueEx(%s) = %d.", name, status);
            RegCloseKey(key);
            return FALSE;
        }
    }
    // The service adds the setup's target once and records it here: a new target must be added again.
    HKEY service = nullptr;
    // A Service key that does not open is no error, and the result of the delete is not checked
    // either: on a first install there is no record to remove.
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, QUOR_PRODUCT_KEY L"\\Service", 0, KEY_SET_VALUE | KEY_WOW64_64KEY,
                      &service) == ERROR_SUCCESS)
    {
        RegDeleteValueW(service, L"TargetAdded");
        RegCloseKey(service);
    }
    RegCloseKey(key);
    WriteDebugLog(L"CMsiCtrl::createEnableParamReg() OUT");
    return TRUE;
}

BOOL CMsiCtrl::launchDo(LPCWSTR pszTargetFolder, BOOL bUpdate)
{
    WriteDebugLog(L"CMsiCtrl::launchDo() IN : folder <%s>, update %d",
                  pszTargetFolder ? pszTargetFolder : L"(null)", bUpdate);
    // A quote would end the folder's quoting and put the rest on msiexec's line as properties.
    if (pszTargetFolder && std::wcschr(pszTargetFolder, L'"'))
    {
        WriteDebugLog(L"CMsiCtrl::launchDo() : the folder holds a quote: <%s>", pszTargetFolder);
        return FALSE;
    }
    WCHAR module[MAX_PATH] = {};
    GetModuleFileNameW(nullptr, module, MAX_PATH);
    // The cut keeps the backslash, so D:\Setup\PelmoraSetup.exe leads to D:\Setup\Pelmora.msi
    // whatever the current folder is.
    CString package = module;
    package = package.Left(package.ReverseFind(L'\\') + 1) + L"Pelmora.msi";
    CString command = buildMsiexecCommand(package, pszTargetFolder, bUpdate, m_bSilent);

    WCHAR system[MAX_PATH] = {};
    GetSystemDirectoryW(system, MAX_PATH);
    // The program is named by its full path in the system folder, so no search path decides which
    // msiexec.exe runs.
    CString program = CString(system) + L"\\msiexec.exe";
    STARTUPINFOW startup{};
    startup.cb = sizeof(startup);
    startup.dwFlags = STARTF_USESHOWWINDOW;
    startup.wShowWindow = SW_HIDE;
    PROCESS_INFORMATION process{};
    // CreateProcessW may write into its command line, so it gets a writable copy; the + 1 takes
    // the terminator along.
    std::vector<WCHAR> line(static_cast<LPCWSTR>(command),
                            static_cast<LPCWSTR>(command) + command.GetLength() + 1);
    if (!CreateProcessW(program, line.data(), nullptr, nullptr, FALSE, 0x8000220, nullptr, system, &startup,
                        &process))
    {
        WriteDebugLog(L"Failed to exec msiexec. cmd=<%s> err=%d", static_cast<LPCWSTR>(command),
                      GetLastError());
        return FALSE;
    }
    WriteDebugLog(L"CMsiCtrl::launchDo() : %s", static_cast<LPCWSTR>(command));
    // The exit code is final only once the process has ended; asked earlier, it would read as
    // still active.
    WaitForSingleObject(process.hProcess, INFINITE);
    DWORD exitCode = 0;
    GetExitCodeProcess(process.hProcess, &exitCode);
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
    if (isMsiexecSuccess(exitCode))
    {
        // The detector is a separate program, so its failure is logged and does not turn a
        // finished installation into a failed one.
        CQddCtrl qdd;
        if (!qdd.delStartup())
            WriteDebugLog(L"CMsiCtrl::launchDo() : CQddCtrl::delStartup() failed.");
        WriteDebugLog(L"install succeeded (%d)", exitCode);
        return TRUE;
    }
    WriteDebugLog(L"Failed to execute new process. <exeFile=%s, exitCode=%d>", static_cast<LPCWSTR>(program),
                  exitCode);
    // These cases only choose a log text; each of them ends in FALSE.
    switch (exitCode)
    {
    case 1602:
        WriteDebugLog(L"User canceled the setup.");
        break;
    case 1603:
        WriteDebugLog(L"Failed to install.");
        break;
    case 1618:
    case 1619:
        WriteDebugLog(L"Failed to open the package.");
        break;
    }
    return FALSE;
}
