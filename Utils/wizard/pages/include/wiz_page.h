// The base of every page of the configuration wizard: header title and subtitle from the module's
// strings, the focus set once the sheet has finished activating the page, and the two ways a page
// answers Cancel (ask the user, or show the cancel page instead).
#pragma once

#include "afxdlgs.h"
#include "wizard_defs.h"

class CQuorSetupWizard;

// The sheet's own buttons, as the pages focus them.
#define IDC_SHEET_BACK 0x3023
#define IDC_SHEET_NEXT 0x3024
#define IDC_SHEET_FINISH 0x3025

class CWizPage : public CPropertyPage
{
  public:
    CWizPage(UINT nIDTemplate, UINT nIDHeaderTitle, UINT nIDHeaderSubTitle);
    ~CWizPage() override;

    BOOL OnSetActive() override;
    // The base rule: the confirmation box; Yes cancels with QCFGWIZ_EXIT_CANCEL.
    BOOL OnQueryCancel() override;
    virtual void setDefaultFocus();

    LRESULT OnSetDefaultFocus(WPARAM wParam, LPARAM lParam);

    // The sheet this page belongs to (set when the sheet adds the page).
    CQuorSetupWizard *getSheet() const
    {
        return m_pSheet;
    }
    void setSheet(CQuorSetupWizard *sheet)
    {
        m_pSheet = sheet;
    }

  protected:
    // Appends and shows the cancel page; the answer to Cancel is then FALSE.
    BOOL showCancelPage();
    // The sheet's active page index is above 0.
    BOOL isNotFirst() const;
    void focusSheetButton(int id);
    // A message box owned by the page with the sheet's caption.
    int messageBox(LPCWSTR text, UINT type);
    // String `id`, or empty.
    static CString loadText(UINT id);
    // String `id` followed by " (id)".
    static CString numbered(UINT id);

    CQuorSetupWizard *m_pSheet = nullptr;

    DECLARE_MESSAGE_MAP()
};
