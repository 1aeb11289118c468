// Property sheets and their pages as framework objects over prsht.h. A page's window is made when the
// sheet first shows it (OnInitDialog once), OnSetActive runs at every activation; the wizard's
// buttons call OnWizardBack, OnWizardNext (0 the neighbour, -1 stay, a template id that page) and
// OnWizardFinish; Cancel and the close box ask OnQueryCancel. Pages may be added and activated while
// the sheet runs. Templates, captions and header strings come from the module of the most derived
// class (or AfxSetResourceHandle's), looked up when the sheet runs.
#pragma once

#include "afxwin.h"
#include "prsht.h"

class CPropertySheet;

class CPropertyPage : public CDialog
{
  public:
    explicit CPropertyPage(UINT nIDTemplate, UINT nIDCaption = 0, DWORD dwSize = sizeof(PROPSHEETPAGEW));
    CPropertyPage(UINT nIDTemplate, UINT nIDCaption, UINT nIDHeaderTitle, UINT nIDHeaderSubTitle = 0,
                  DWORD dwSize = sizeof(PROPSHEETPAGEW));
    ~CPropertyPage() override;

    virtual BOOL OnSetActive();
    virtual BOOL OnKillActive();
    virtual BOOL OnApply();
    virtual void OnReset();
    virtual BOOL OnQueryCancel();
    virtual LRESULT OnWizardBack();
    virtual LRESULT OnWizardNext();
    virtual BOOL OnWizardFinish();
    void OnOK() override;
    void OnCancel() override;
    INT_PTR DoModal() override;

    BOOL OnWndMsg(UINT message, WPARAM wParam, LPARAM lParam, LRESULT *pResult) override;
    void CancelToClose();
    void SetModified(BOOL changed = TRUE);

    // The record the sheet copies; its header strings point at the two members below.
    PROPSHEETPAGEW m_psp{};
    CString m_strCaption;
    CString m_strHeaderTitle;
    CString m_strHeaderSubTitle;
    UINT m_nIDCaption = 0;
    UINT m_nIDHeaderTitle = 0;
    UINT m_nIDHeaderSubTitle = 0;
    BOOL m_bFirstSetActive = TRUE;

    // The record as the sheet gets it: module and strings of the fully built page.
    void PreparePage();

    static const AFX_MSGMAP *GetThisMessageMap();

  protected:
    const AFX_MSGMAP *GetMessageMap() const override;
};

INT_PTR CALLBACK AfxPropPageDlgProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam);

class CPropertySheet : public CWnd
{
  public:
    explicit CPropertySheet(UINT nIDCaption = 0, CWnd *pParentWnd = nullptr, UINT iSelectPage = 0);
    explicit CPropertySheet(LPCWSTR pszCaption, CWnd *pParentWnd = nullptr, UINT iSelectPage = 0);
    CPropertySheet(UINT nIDCaption, CWnd *pParentWnd, UINT iSelectPage, HBITMAP hbmWatermark,
                   HPALETTE hpalWatermark = nullptr, HBITMAP hbmHeader = nullptr);
    ~CPropertySheet() override;

    void AddPage(CPropertyPage *pPage);
    void RemovePage(CPropertyPage *pPage);
    void RemovePage(int nPage);
    BOOL SetActivePage(int nPage);
    BOOL SetActivePage(CPropertyPage *pPage);
    int GetActiveIndex() const;
    CPropertyPage *GetActivePage() const;
    int GetPageCount() const;
    CPropertyPage *GetPage(int nPage) const;
    int GetPageIndex(CPropertyPage *pPage) const;
    void SetWizardMode();
    // Posted, as the sheet's own callers do: the buttons change once the current handler returns.
    void SetWizardButtons(DWORD dwFlags);
    void SetFinishText(LPCWSTR lpszText);
    BOOL PressButton(int nButton);
    void SetTitle(LPCWSTR lpszText, UINT nStyle = 0);
    void EndDialog(int nEndID);

    // IDOK or ID_WIZFINISH after OK or Finish, IDCANCEL after Cancel, -1 when the sheet cannot run.
    virtual INT_PTR DoModal();
    // Runs once the sheet's window exists, before its first page is shown.
    virtual BOOL OnInitDialog();

    PROPSHEETHEADERW m_psh{};
    CString m_strCaption;
    UINT m_nIDCaption = 0;
    CWnd *m_pParentWnd = nullptr;
    std::vector<CPropertyPage *> m_pages;

    static const AFX_MSGMAP *GetThisMessageMap();

  protected:
    const AFX_MSGMAP *GetMessageMap() const override;
    HINSTANCE ResourceModule() const;

  private:
    static int CALLBACK SheetCallback(HWND hwnd, UINT msg, LPARAM lParam);
    std::vector<PROPSHEETPAGEW> m_records;
};
