// Driver packages (the Driver Install Frameworks calls): a package is an INF of the subset that
// plat/win32/inf_file.h reads, with the files its [SourceDisksFiles] names beside it.
//
// DriverPackageInstallW copies the package into C:\Windows\System32\DRVSTORE\<INF name>_<hash of
// its files>\ and applies it: the CopyFiles files to their folders, the AddService keys, the AddReg
// values (a list appended to holds each entry once). A failure undoes what the call did. The reboot
// flag is set while the machine runs, since its kernel host loads drivers only at boot.
// DriverPackageUninstallW of the copy that is installed takes back the AddReg list entries and the
// service keys, and with DRIVER_PACKAGE_DELETE_FILES the copied files; any other copy only leaves
// the store. DriverPackageGetPathW answers the store copy's INF. Administrators and SYSTEM only
// (ERROR_ACCESS_DENIED). The log callback hears each step: 0 success, 1 information, 2 warning, 3
// error with its code.
#pragma once

#include "ntdef.h"

#define DRIVER_PACKAGE_REPAIR 0x00000001
#define DRIVER_PACKAGE_SILENT 0x00000002
#define DRIVER_PACKAGE_FORCE 0x00000004
#define DRIVER_PACKAGE_ONLY_IF_DEVICE_PRESENT 0x00000008
#define DRIVER_PACKAGE_LEGACY_MODE 0x00000010
#define DRIVER_PACKAGE_DELETE_FILES 0x00000020

#define ERROR_GENERAL_SYNTAX 0xE0000003u
#define ERROR_NO_SUCH_DEVINST 0xE000020Bu
#define ERROR_DRIVER_PACKAGE_NOT_IN_STORE 0xE0000302u

typedef enum _DIFXAPI_LOG
{
    DIFXAPI_SUCCESS = 0,
    DIFXAPI_INFO = 1,
    DIFXAPI_WARNING = 2,
    DIFXAPI_ERROR = 3
} DIFXAPI_LOG;

typedef void (*DIFXAPILOGCALLBACK_W)(DIFXAPI_LOG EventType, DWORD Error, PCWSTR EventDescription,
                                     PVOID CallbackContext);

typedef struct _INSTALLERINFO_W
{
    PWSTR pApplicationId;
    PWSTR pDisplayName;
    PWSTR pProductName;
    PWSTR pMfgName;
} INSTALLERINFO_W, *PINSTALLERINFO_W;
typedef const INSTALLERINFO_W *PCINSTALLERINFO_W;

DWORD DriverPackageInstallW(PCWSTR DriverPackageInfPath, DWORD Flags, PCINSTALLERINFO_W pInstallerInfo,
                            BOOL *pNeedReboot);
DWORD DriverPackageUninstallW(PCWSTR DriverPackageInfPath, DWORD Flags, PCINSTALLERINFO_W pInstallerInfo,
                              BOOL *pNeedReboot);
// *pNumOfChars: the buffer's size in characters with the terminator on entry, the length needed
// with it on return; a buffer that is too small gets ERROR_INSUFFICIENT_BUFFER.
DWORD DriverPackageGetPathW(PCWSTR DriverPackageInfPath, PWSTR pDestInfPath, DWORD *pNumOfChars);
VOID SetDifxLogCallbackW(DIFXAPILOGCALLBACK_W LogCallback, PVOID CallbackContext);
