// The configuration wizard's sheet: a Wizard 97 property sheet that holds the pages the init flags
// ask for and the wizard's whole configuration state, and says how the wizard ended.
#pragma once

#include "qcfgwiz.h"
#include "setup_device_setting.h"
#include "wiz_pages.h"

class CWizEula;
class CWizSelNvc;
class CWizSelTarget;

class CQuorSetupWizard : public CPropertySheet, public CSetupDeviceSetting
{
  public:
    CQuorSetupWizard();
    ~CQuorSetupWizard() override;

    // Adds the pages of `flags` that the sheet does not hold yet, in the fixed order.
    void initialize(ULONG flags);
    BOOL OnInitDialog() override;

    // Append the page (made once) and show it.
    void gotoCancelPage();
    void gotoErrorPage();

    // The folder the silent path and the install-folder page start from.
    static CString defaultInstallDir();
    // Processor and memory as the RAM cache page and dialog show them.
    static void readMachine(BOOL *is64Bit, ULONG *physicalMB, ULONG *availableMB);

    ULONG m_ulExitType = QCFGWIZ_EXIT_CANCEL;
    CWizWelcome *m_pWelcome = nullptr;
    CWizEula *m_pEula = nullptr;
    CWizL1Setting *m_pL1Setting = nullptr;
    CWizInstallDir *m_pInstallDir = nullptr;
    CWizInstallDirQdd *m_pInstallDirQdd = nullptr;
    CWizSelMode *m_pSelMode = nullptr;
    CWizProgress *m_pProgress = nullptr;
    CWizSelNvc *m_pSelNvc = nullptr;
    CWizSelTarget *m_pSelTarget = nullptr;
    CWizFinish *m_pFinish = nullptr;
    CWizError *m_pError = nullptr;
    CWizCancel *m_pCancel = nullptr;
    QCFG_VERSION m_version{};
    ULONG m_bSilentMode = 0;
    ULONG m_ulCurrentL1SizeKB = 0;
    ULONG m_ulInitFlags = 0;
    ULONG m_ulNewL1SizeKB = 0;
    ULONG m_ulDebug = 0;
    ULONG m_bWizThrough = FALSE;

    CString m_strCaption549;
    HICON m_hIcon = nullptr;

  private:
    void addWizPage(CWizPage *page);
};

// The L1 size of a RAM-cache-only setup: Option\L1SizeKB, or 16384.
ULONG ReadL1SizeKBOption();
// Option\Debug, or 0.
ULONG getQuorOptionDbgKey();
// The driver's L1_capable_in_kb: 1 and the value, else 0 with *value untouched.
ULONG getL1RegDrv(ULONG *value);
// 1 when ChgSettingL1 exists.
ULONG checkVolatileL1SettingReg();
