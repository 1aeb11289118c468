// The pages of the configuration wizard, in the order the sheet holds them, and the cancel and error
// pages that it appends when they are needed.
#pragma once

#include "process.h"
#include "wiz_page.h"

#include <vector>

#ifndef NM_CLICK
#define NM_CLICK (0U - 2U)
#endif

// Radio buttons, edits and statics of the pages.
#define IDC_WELCOME_TEXT 40101
#define IDC_WELCOME_LINK 40102
#define IDC_EULA_ACCEPT 40201
#define IDC_EULA_DECLINE 40202
#define IDC_EULA_TEXT 40203
#define IDC_INSTDIR_EDIT 40302
#define IDC_INSTDIR_REFERENCE 40303
#define IDC_SUMMARY_TEXT 40501
#define IDC_SUMMARY_LIST 40502
#define IDC_SUMMARY_AGREE 6001
#define IDC_SUMMARY_DESCRIPTION 6003
#define IDC_SUMMARY_NOTICE 6005
#define IDC_CANCEL_RESUME 40602
#define IDC_ERROR_TEXT 40701
#define IDC_MODE_RECOMMENDED 40802
#define IDC_MODE_STEP 40803
#define IDC_PROGRESS_TEXT 40903
#define IDC_PROGRESS_CTRL 40902
#define IDC_DEVICE_LIST 41001
#define IDC_NVC_SIZE_LABEL 41002
#define IDC_NVC_SIZE_EDIT 41003
#define IDC_NVC_SIZE_SPIN 41004
#define IDC_UPDATE_DEVICES 41010
#define IDC_RECOMMEND 41012
#define IDC_AUTO_TARGET 41103
#define IDC_L1_READ 6038
#define IDC_L1_PHYSICAL 6040
#define IDC_L1_FREE 6041
#define IDC_L1_MESSAGE 6042
#define IDC_L1_RECOMMENDED 6044
#define IDC_L1_SIZES 6045

#define IDD_WELCOME 401
#define IDD_EULA 402
#define IDD_INSTDIR 403
#define IDD_FINISH 405
#define IDD_CANCEL 406
#define IDD_ERROR 407
#define IDD_SELMODE 408
#define IDD_PROGRESSPAGE 409
#define IDD_SELNVC 410
#define IDD_SELTARGET 411
#define IDD_L1SETTING 614

// Strings of the pages.
#define IDS_SHEET_CAPTION 549
#define IDS_CANCEL_CAPTION 526
#define IDS_CANCEL_QUESTION 527
#define IDS_INPUT_WRONG 703
#define IDS_NO_TARGET 595

class CWizWelcome : public CWizPage
{
  public:
    CWizWelcome();
    ~CWizWelcome() override;
    BOOL OnSetActive() override;
    void setDefaultFocus() override;
    void OnClickInformationLink(NMHDR *pNMHDR, LRESULT *pResult);
    // The address opened: the parameter file's or the built-in one, with "?id=301"; empty when the
    // suffix does not fit the 260-character buffer.
    static CString informationAddress();

    DECLARE_MESSAGE_MAP()
};

class CWizInstallDir : public CWizPage
{
  public:
    CWizInstallDir();
    ~CWizInstallDir() override;
    BOOL OnInitDialog() override;
    BOOL OnSetActive() override;
    LRESULT OnWizardNext() override;
    void setDefaultFocus() override;
    void OnBnClickedReference();

    // The refusal of a folder: 0 accepted, else the message shown (703, 594 or 580), with the free MB.
    static UINT checkFolder(const CString &folder, ULONG *freeMB);
    // The Program Files folder followed by "\ZANDOVA\Orvalis\"; empty when it cannot be found.
    static CString defaultFolder();

    CString m_strInstDir;

  protected:
    void DoDataExchange(CDataExchange *pDX) override;

    DECLARE_MESSAGE_MAP()
};

class CWizInstallDirQdd : public CWizInstallDir
{
  public:
    BOOL OnQueryCancel() override;
};

class CWizSelMode : public CWizPage
{
  public:
    CWizSelMode();
    ~CWizSelMode() override;
    BOOL OnInitDialog() override;
    BOOL OnSetActive() override;
    BOOL OnQueryCancel() override;
    LRESULT OnWizardNext() override;
    void setDefaultFocus() override;
};

class CWizL1Setting : public CWizPage
{
  public:
    CWizL1Setting();
    ~CWizL1Setting() override;
    BOOL OnInitDialog() override;
    BOOL OnSetActive() override;
    LRESULT OnWizardNext() override;
    void setDefaultFocus() override;
    void OnWindowPosChanging(WINDOWPOS *pos);

    // The largest size in MB the page accepts on this machine.
    ULONG upperLimitMB() const;

    CComboBox m_ctrlSizes;
    BOOL m_bBackAllowed = FALSE;
    BOOL m_b64BitWindows = FALSE;
    ULONG m_ulPhysicalMB = 0;
    ULONG m_ulFreeMB = 0;

  protected:
    void DoDataExchange(CDataExchange *pDX) override;

    DECLARE_MESSAGE_MAP()
};

class CWizProgress : public CWizPage
{
  public:
    CWizProgress();
    ~CWizProgress() override;
    BOOL OnInitDialog() override;
    BOOL OnSetActive() override;
    BOOL OnQueryCancel() override;
    LRESULT OnWizardBack() override;

    LRESULT OnEndWorker(WPARAM wParam, LPARAM lParam);
    LRESULT OnProgressMeasure(WPARAM wParam, LPARAM lParam);
    static unsigned __stdcall threadWorker(void *context);

    HANDLE m_hWorkerThread = nullptr;
    HANDLE m_hCancelEvent = nullptr;
    HANDLE m_hBenchDoneEvent = nullptr;
    CProgressCtrl m_ctrlProgress;
    BOOL m_bCancel = FALSE;
    BOOL m_bBack = FALSE;
    ULONG m_ulLastDisk = 0xFFFFFFFF;

  protected:
    void DoDataExchange(CDataExchange *pDX) override;
    ULONG runWorker();
    void setPos(int position);
    BOOL cancelled() const;

    DECLARE_MESSAGE_MAP()
};

class CWizCancel : public CWizPage
{
  public:
    CWizCancel();
    ~CWizCancel() override;
    BOOL OnSetActive() override;
    BOOL OnWizardFinish() override;

    CButton m_ctrlResume;

  protected:
    void DoDataExchange(CDataExchange *pDX) override;
};

class CWizError : public CWizPage
{
  public:
    CWizError();
    ~CWizError() override;
    BOOL OnSetActive() override;

    CString m_strMessage;

  protected:
    void DoDataExchange(CDataExchange *pDX) override;
};

// One row of the summary page: the item and its setting.
struct SUMMARY_ROW
{
    CString item;
    CString value;
};

class CWizFinish : public CWizPage
{
  public:
    CWizFinish();
    ~CWizFinish() override;
    BOOL OnInitDialog() override;
    BOOL OnSetActive() override;
    BOOL OnQueryCancel() override;
    LRESULT OnWizardBack() override;
    BOOL OnWizardFinish() override;
    void setDefaultFocus() override;
    void OnBnClickedAgree();
    void initSummaryList();

    // The rows the page shows for the sheet's current choice.
    std::vector<SUMMARY_ROW> summaryRows() const;

    CString m_strNoticeTitle;
    CString m_strNoticeDescription;
    int m_bAgree = FALSE;

  protected:
    void DoDataExchange(CDataExchange *pDX) override;
    void setButtons();

    DECLARE_MESSAGE_MAP()
};
