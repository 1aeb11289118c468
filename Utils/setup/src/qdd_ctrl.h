// The device detector Qdd.exe, a sibling program: whether it is installed, and telling it to drop
// its start-up entry.
#pragma once

#include "atlstr.h"
#include "windows.h"

#define QDD_UNINSTALL_KEY                                                                                    \
    L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\ZANDOVA_Orvalis_Device_Detector_{16D9590C-"   \
    L"4131-498e-B63B-DEC6868F0DE4}"

BOOL isQddInstalled();
// The detector's folder from its UninstallString; closes the key.
BOOL getQddFolder(CString &strFolder, HKEY hKey);

class CQddCtrl
{
  public:
    // Runs "Qdd.exe /del" elevated, without waiting for it.
    BOOL delStartup();
};
