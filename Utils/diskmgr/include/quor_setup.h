// CQuorSetup: installs and removes the product's two system components for the installer package:
// the driver package of the cache filter driver (Pelmora.inf with the driver and the framework's
// co-installer, in the install folder's Driver\ folder) and the cache service PelmoraSvc. It keeps
// no state: every operation reads the install folder from the registry.
#pragma once

#include "windows.h"
#include "winsvc.h"

#include <string>

#define QUOR_SETUP_OK 0
#define QUOR_SETUP_PACKAGE_FAILED 1
#define QUOR_SETUP_E_FAILED 0x80000003u

#define QUOR_SERVICE_NAME L"PelmoraSvc"
#define QUOR_SERVICE_DISPLAY_NAME L"ZANDOVA Orvalis Service"
#define QUOR_WDF_SECTION L"Pelmora.nt.Wdf"

class CQuorSetup
{
  public:
    static ULONG installDriver();
    static ULONG uninstallDriver();
    static ULONG installService();
    static ULONG uninstallService();
    static ULONG InstallService(const std::wstring &installFolder);
    static ULONG UninstallService();
    static ULONG StopService();
};

// Removes the store copies of the package other than the one `currentInf` was installed as.
BOOL RemoveOldDriverPackages(const std::wstring &currentInf);
// The service's state through a manager handle, which it closes.
DWORD queryServiceStatus(BOOL *running, SC_HANDLE manager);
