// The wizard's page base.
#include "wiz_page.h"

#include "quor_setup_wizard.h"

#include "debug_log.h"
#include "winuser.h"

// Gives the wizard pages their common behaviour: header texts, string loading, message boxes, the
// cancel question and a delayed focus. Activation posts WMAPP_SETDEFAULTFOCUS, and its handler
// calls setDefaultFocus, which derived pages override. The header pointers in m_psp refer to the
// member strings, which therefore must stay unchanged while the page is in use.
CWizPage::CWizPage(UINT nIDTemplate, UINT nIDHeaderTitle, UINT nIDHeaderSubTitle)
    : CPropertyPage(nIDTemplate, 0, 0, 0, sizeof(PROPSHEETPAGEW))
{
    m_psp.dwFlags &= ~static_cast<DWORD>(PSP_HASHELP);
    m_psp.dwFlags |= PSP_USEHEADERTITLE | PSP_USEHEADERSUBTITLE;
    m_strHeaderTitle = loadText(nIDHeaderTitle);
    m_strHeaderSubTitle = loadText(nIDHeaderSubTitle);
    m_psp.pszHeaderTitle = m_strHeaderTitle.GetString();
    m_psp.pszHeaderSubTitle = m_strHeaderSubTitle.GetString();
}

CWizPage::~CWizPage() = default;

CString CWizPage::loadText(UINT id)
{
    CString text;
    // An id of zero and a text that can't be loaded both give an empty string, so callers need no
    // check.
    if (id && !text.LoadString(id))
        text.Empty();
    return text;
}

// Appends the id to the text, so 593 ends in " (593)".
CString CWizPage::numbered(UINT id)
{
    CString text = loadText(id);
    text.AppendFormat(L" (%d)", static_cast<int>(id));
    return text;
}

BOOL CWizPage::OnSetActive()
{
    BOOL result = CPropertyPage::OnSetActive();
    // Posted: the sheet sets its own focus once the activation returns; ours comes after it.
    PostMessage(WMAPP_SETDEFAULTFOCUS, 0, 0);
    return result;
}

LRESULT CWizPage::OnSetDefaultFocus(WPARAM, LPARAM)
{
    setDefaultFocus();
    return 0;
}

void CWizPage::setDefaultFocus()
{
}

void CWizPage::focusSheetButton(int id)
{
    if (m_pSheet && m_pSheet->m_hWnd)
        ::SetFocus(::GetDlgItem(m_pSheet->m_hWnd, id));
}

BOOL CWizPage::isNotFirst() const
{
    // The first page has index 0; without a sheet the answer is FALSE.
    return m_pSheet && m_pSheet->GetActiveIndex() > 0;
}

int CWizPage::messageBox(LPCWSTR text, UINT type)
{
    CString caption = m_pSheet ? m_pSheet->m_strCaption549 : loadText(IDS_SHEET_CAPTION);
    return MessageBoxW(m_hWnd, text, caption, type);
}

// TRUE lets the sheet close, FALSE keeps it open. The exit type is written only after a yes.
BOOL CWizPage::OnQueryCancel()
{
    WriteDebugLog(L"CWizPage::OnQueryCancel() IN");
    CString text = loadText(IDS_CANCEL_QUESTION);
    CString caption = loadText(IDS_CANCEL_CAPTION);
    if (MessageBoxW(m_hWnd, text, caption, MB_YESNO | MB_ICONQUESTION) != IDYES)
    {
        WriteDebugLog(L"CWizPage::OnQueryCancel() OUT : stay");
        return FALSE;
    }
    if (m_pSheet)
        m_pSheet->m_ulExitType = QCFGWIZ_EXIT_CANCEL;
    WriteDebugLog(L"CWizPage::OnQueryCancel() OUT : cancel");
    return TRUE;
}

BOOL CWizPage::showCancelPage()
{
    if (m_pSheet)
        m_pSheet->gotoCancelPage();
    // Refuses the close, so the sheet stays open to show the cancel page.
    return FALSE;
}

BEGIN_MESSAGE_MAP(CWizPage, CPropertyPage)
ON_MESSAGE(WMAPP_SETDEFAULTFOCUS, OnSetDefaultFocus)
END_MESSAGE_MAP()
