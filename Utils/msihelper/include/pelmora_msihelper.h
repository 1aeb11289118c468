// PelmoraMsiHelper.dll: the installer package's custom actions. Each takes the installer's session
// handle and returns a Windows error number the package evaluates (0 success). Most forward to the
// configuration wizard library "QcfgWiz.dll" of the installed program folder, loaded for the call
// and freed before it returns; the others set the restart-pending key and clean the product's
// registry data at removal.
//
// Exported by name, and by ordinal through the library's ordinal table: 2 fnUninstallQuorPartition,
// 3 fnUninstallQuorComponents, 4 fnStopQuorComponents, 6 fnSetRebootQuorFlag, 8 fnQuorCreateTask,
// 9 fnQuorDeleteTask, 10 fnUninstallDelRegistory.
#pragma once

#include "msiquery.h"
#include "windows.h"

#define MSIHELPER_API extern "C" __attribute__((visibility("default")))

#define MSIHELPER_PRODUCT_KEY L"Software\\ZANDOVA\\Orvalis"
#define MSIHELPER_WIZARD_LIBRARY L"QcfgWiz.dll"

MSIHELPER_API UINT WINAPI fnUninstallQuorPartition(MSIHANDLE hInstall);  // 2
MSIHELPER_API UINT WINAPI fnUninstallQuorComponents(MSIHANDLE hInstall); // 3
MSIHELPER_API UINT WINAPI fnStopQuorComponents(MSIHANDLE hInstall);      // 4
MSIHELPER_API UINT WINAPI fnSetRebootQuorFlag(MSIHANDLE hInstall);       // 6
MSIHELPER_API UINT WINAPI fnQuorCreateTask(MSIHANDLE hInstall);          // 8
MSIHELPER_API UINT WINAPI fnQuorDeleteTask(MSIHANDLE hInstall);          // 9
MSIHELPER_API UINT WINAPI fnUninstallDelRegistory(MSIHANDLE hInstall);   // 10

// The wizard library's installer-time exports, as the forwarding calls them.
typedef UINT(WINAPI *QCFG_INSTALLER_FN)(ULONG);
typedef HRESULT(WINAPI *QCFG_CREATE_TASK_FN)(LPCWSTR installFolder);
typedef HRESULT(WINAPI *QCFG_DELETE_TASK_FN)(ULONG);

// "CustomActionData" of the session, in a buffer the caller frees with free(); FALSE when the
// installer's property reader cannot be bound or fails.
BOOL GetProperty(MSIHANDLE hInstall, LPWSTR *value);

// The debug log the library writes to: the module's debug-log helper unless replaced.
typedef void (*MSIHELPER_LOG_WRITER)(LPCWSTR format, ...);
MSIHELPER_LOG_WRITER SetMsiHelperLogWriter(MSIHELPER_LOG_WRITER writer);
