// The setup program's link to the installer package beside it: whether its product is installed,
// the enable parameters for the rest of the system, and the msiexec.exe run.
#pragma once

#include "atlstr.h"
#include "windows.h"

#include <vector>

#define QUOR_MSI_PRODUCT_CODE L"{DB4D9937-0B14-4ef1-BF9A-BB7E3B9DCB04}"
#define QUOR_MSI_UNINSTALL_KEY                                                                               \
    L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\" QUOR_MSI_PRODUCT_CODE

BOOL isMsiProductInstalled();
// The product key's ProductVersion packed; 0 when missing.
DWORD getInstalledProductVersion();

// The msiexec.exe command line for the package (null folder: the bare install line).
CString buildMsiexecCommand(LPCWSTR pszPackage, LPCWSTR pszTargetFolder, BOOL bUpdate, BOOL bSilent);
// Whether an exit code of msiexec.exe counts as an installed package (a restart still to come
// included).
BOOL isMsiexecSuccess(DWORD dwExitCode);

class CMsiCtrl
{
  public:
    CMsiCtrl();

    BOOL createEnableParamReg(const std::vector<CString> &targets, DWORD dwL1SizeKB);
    BOOL launchDo(LPCWSTR pszTargetFolder, BOOL bUpdate);

    BOOL m_bSilent = FALSE;
};
