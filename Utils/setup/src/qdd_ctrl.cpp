/*
 * Finds the device detector through its uninstall entry and starts it elevated to remove its
 * start-up entry. openQddKey opens the entry and getQddFolder takes over the handle, so callers
 * must not close or reuse it afterwards.
 */
#include "qdd_ctrl.h"

#include "debug_log.h"
#include "reg_text.h"
#include "shellapi.h"
#include "shlwapi.h"

namespace
{

HKEY openQddKey()
{
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, QDD_UNINSTALL_KEY, 0, KEY_QUERY_VALUE | KEY_WOW64_64KEY, &key) !=
        ERROR_SUCCESS)
        return nullptr;
    return key;
}

} // namespace

// The handle is closed before the result is tested, so both outcomes release it. strFolder is
// changed only on success.
BOOL getQddFolder(CString &strFolder, HKEY hKey)
{
    WCHAR path[kRegTextChars];
    BOOL ok = readRegText(hKey, L"UninstallString", path);
    RegCloseKey(hKey);
    if (!ok)
    {
        WriteDebugLog(L"getQddFolder() : error. UninstallString is not readable.");
        return FALSE;
    }
    // Cuts the last path part: C:\Tools\Qdd.exe leaves C:\Tools.
    PathRemoveFileSpecW(path);
    strFolder = path;
    return TRUE;
}

BOOL isQddInstalled()
{
    HKEY key = openQddKey();
    if (!key)
        return FALSE;
    CString folder;
    return getQddFolder(folder, key);
}

BOOL CQddCtrl::delStartup()
{
    HKEY key = openQddKey();
    if (!key)
        return FALSE;
    CString folder;
    if (!getQddFolder(folder, key))
        return FALSE;
    WCHAR program[MAX_PATH] = {};
    FormatBounded(program, MAX_PATH, L"%s\\%s", static_cast<LPCWSTR>(folder), L"Qdd.exe");
    HINSTANCE result = ShellExecuteW(nullptr, L"runas", program, L"/del", folder, SW_SHOWNORMAL);
    // ShellExecute reports success as a value above 32; smaller ones are error codes, not handles.
    if (reinterpret_cast<INT_PTR>(result) > 32)
        return TRUE;
    WriteDebugLog(L"CQddCtrl::delStartup() : error. ShellExecute() = 0x%X",
                  static_cast<unsigned>(reinterpret_cast<INT_PTR>(result)));
    return FALSE;
}
