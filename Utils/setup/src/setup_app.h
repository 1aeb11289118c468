// PelmoraSetup's application object: the whole setup run in InitInstance (command line, single
// instance, machine checks, install or update decision), the wizard run and the hand-over of the
// configuration, and the result code of every run.
#pragma once

#include "afxwin.h"
#include "mui_resource.h"
#include "msi_ctrl.h"
#include "qdd_ctrl.h"
#include "quor_components.h"

#include <string>
#include <vector>

#define QSM_INSTALL_QUOR 0
#define QSM_UPDATE_QUOR 4
#define QSM_NEWER_INSTALLED 5
#define QSM_UNSUPPORTED_INSTALLED 6

#define QUORSETUP_RESULT_SUCCESS 0
#define QUORSETUP_RESULT_MUTEX 10000
#define QUORSETUP_RESULT_COM 10001
#define QUORSETUP_RESULT_OS_VERSION 10003
#define QUORSETUP_RESULT_MEMORY 10004
#define QUORSETUP_RESULT_SECTOR_SIZE 10005
#define QUORSETUP_RESULT_PARAMETER 10006
#define QUORSETUP_RESULT_OPTION_KEY 10007
#define QUORSETUP_RESULT_ENABLE_PARAM 10008
#define QUORSETUP_RESULT_MSIEXEC 10009
#define QUORSETUP_RESULT_DRIVER_PARAM 10010
#define QUORSETUP_RESULT_WIZARD_CANCEL 10011
#define QUORSETUP_RESULT_WIZARD_ERROR 10012
#define QUORSETUP_RESULT_NOT_ADMIN 10013
#define QUORSETUP_RESULT_VERSION 10014
// Refusals that would otherwise leave the code of success.
#define QUORSETUP_RESULT_DEVICE 10015
#define QUORSETUP_RESULT_REBOOT_PENDING 10016

#define QUOR_SETUP_MUTEX L"Global\\{964D45F5-5706-4f12-BCAC-7DF96F571B07}"
#define QUOR_DRIVER_PARAMETERS_KEY L"System\\CurrentControlSet\\Services\\Pelmora\\Parameters"

// What the command line asks.
struct SetupArguments
{
    BOOL silent = FALSE;
    BOOL ssdAllowed = FALSE;
    BOOL l1Only = FALSE;
    BOOL optionOK = TRUE;
    DWORD debugFlag = 0;
};
// The arguments after the program's name.
SetupArguments parseSetupArguments(const std::vector<std::wstring> &arguments);

// The default RAM cache size in MB for the installed memory in MB.
DWORD defaultCacheSizeMB(DWORD dwPhysicalMemSizeMB);

// The arguments the program was started with (set by its entry before the framework runs).
extern std::vector<std::wstring> g_setupArguments;

class CQuorSetupApp : public CWinAppEx, public CMuiResource, public CQuorComponents
{
  public:
    CQuorSetupApp();
    ~CQuorSetupApp() override;

    BOOL InitInstance() override;
    int ExitInstance() override;

    HANDLE createQuorSetupMutex();
    BOOL IsAdministrators();
    BOOL isPhysicalMemoryCheck();
    BOOL checkConnectDevice();
    BOOL addArrivalDisk(LPCWSTR pszDevicePath);
    BOOL checkBytePerSector();
    BOOL isLogonOtherUser();
    BOOL setSilentRegistory(BOOL bMode, DWORD dwCode);

    int startWizard();
    int doQuorUpdate();
    BOOL setL1ModeRegistory(BOOL bL1Only, DWORD dwL1SizeKB, BOOL bMake);
    BOOL updateL1ModeRegistory(BOOL bL1Only, DWORD dwL1SizeKB);
    BOOL addQuordrvRegistory();
    BOOL getQuordrvRegistory();

    // A box of string nId with " (nId)" after it, none when silent.
    int showBox(UINT nId, UINT nStyle = MB_OK, UINT nCaptionId = 2001, BOOL bWithNumber = TRUE);
    // The box of an install that failed after the wizard, with its result code (none when silent).
    void showFailedBox(DWORD dwResultCode);

    int m_nUpdateState = QSM_INSTALL_QUOR;
    BOOL m_bBootDeviceHdd = TRUE;
    BOOL m_bSsdAllowed = FALSE;
    BOOL m_bSilent = FALSE;
    HANDLE m_hSetupMutex = nullptr;
    int m_nExitCode = -1;
    CMsiCtrl m_msiCtrl;
    CQddCtrl m_qddCtrl;
    BOOL m_bL1Only = FALSE;
    DWORD m_dwL1SizeKB = 0;
    DWORD m_dwDebugFlag = 0;
    BOOL m_bOptionOK = TRUE;
    DWORD m_bBytePerSectorOK = 0;
    DWORD m_dwPhysicalMemSizeMB = 0;
    DWORD m_dwDefaultCacheSizeMB = 0;

  private:
    BOOL m_bComInitialised = FALSE;
    DWORD m_dwInstalledVersion = 0;
};
