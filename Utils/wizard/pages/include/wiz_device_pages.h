// The wizard's pages that show the licence text and the machine's disks.
#pragma once

#include "list_device.h"
#include "process.h"
#include "wiz_page.h"

class CWizEula : public CWizPage
{
  public:
    CWizEula();
    ~CWizEula() override;
    // The rich edit control's library, before a page window that holds one is made.
    static void initRichEdit();

    BOOL OnInitDialog() override;
    BOOL OnSetActive() override;
    LRESULT OnWizardNext() override;
    void setDefaultFocus() override;
    void OnBnClickedAccept();
    void OnBnClickedDecline();
    // Streams the licence text of the user's language (else en-US) into the control.
    BOOL loadEula();

    int m_iAgree = 1; // 0 accept, 1 decline
    BOOL m_bLoaded = FALSE;
    BOOL m_bBackAllowed = FALSE;

  protected:
    void DoDataExchange(CDataExchange *pDX) override;
    void setButtons(BOOL next);

    DECLARE_MESSAGE_MAP()
};

class CWizSelNvc : public CWizPage
{
  public:
    CWizSelNvc();
    ~CWizSelNvc() override;
    BOOL OnInitDialog() override;
    BOOL OnSetActive() override;
    BOOL OnQueryCancel() override;
    LRESULT OnWizardBack() override;
    LRESULT OnWizardNext() override;
    void setDefaultFocus() override;
    LRESULT OnChangeDeviceState(WPARAM wParam, LPARAM lParam);
    void OnBnClickedButtonRecommend();
    void OnBnClickedButtonUpdatedevice();

    CListDevice m_list;
    BOOL m_bFirstReport = FALSE;

  protected:
    void DoDataExchange(CDataExchange *pDX) override;
    void runProgress(ULONG flags, UINT textId);

    DECLARE_MESSAGE_MAP()
};

class CWizSelTarget : public CWizPage
{
  public:
    CWizSelTarget();
    ~CWizSelTarget() override;
    BOOL OnInitDialog() override;
    BOOL OnSetActive() override;
    BOOL OnQueryCancel() override;
    LRESULT OnWizardBack() override;
    LRESULT OnWizardNext() override;
    void setDefaultFocus() override;
    void UpdateDevice();
    LRESULT OnEndWorker(WPARAM wParam, LPARAM lParam);
    LRESULT OnChangeDeviceState(WPARAM wParam, LPARAM lParam);
    void OnWindowPosChanging(WINDOWPOS *pos);
    static unsigned __stdcall threadWorker(void *context);

    CListDevice m_list;
    CButton m_ctrlAutoTarget;
    HANDLE m_hWorkerThread = nullptr;

  protected:
    void DoDataExchange(CDataExchange *pDX) override;

    DECLARE_MESSAGE_MAP()
};
