// The pages that end the wizard: summary, cancel and error.
#include "quor_setup_wizard.h"

#include "debug_log.h"
#include "page_controls.h"

// ---- summary

CWizFinish::CWizFinish() : CWizPage(IDD_FINISH, 508, 509)
{
}

CWizFinish::~CWizFinish() = default;

void CWizFinish::DoDataExchange(CDataExchange *pDX)
{
    CWizPage::DoDataExchange(pDX);
    DDX_Text(pDX, IDC_SUMMARY_NOTICE, m_strNoticeTitle);
    DDX_Text(pDX, IDC_SUMMARY_DESCRIPTION, m_strNoticeDescription);
    DDX_Check(pDX, IDC_SUMMARY_AGREE, m_bAgree);
}

BOOL CWizFinish::OnInitDialog()
{
    WriteDebugLog(L"CWizFinish::OnInitDialog() IN");
    CWizPage::OnInitDialog();
    // Filled after the base call, whose data exchange has already run, so the UpdateData below is
    // what brings the texts to the controls.
    m_strNoticeTitle = loadText(521);
    m_strNoticeDescription = loadText(m_pSheet->m_ulSetupMode == SETUPMODE_L1ONLY ? 608 : 522);
    SetDlgItemText(IDC_SUMMARY_TEXT, loadText(151));
    initSummaryList();
    UpdateData(FALSE);
    return TRUE;
}

void CWizFinish::initSummaryList()
{
    if (HWND list = ::GetDlgItem(m_hWnd, IDC_SUMMARY_LIST))
        summaryListInit(list, loadText(510), loadText(511));
}

// Reads the sheet's settings afresh on each call. A RAM cache setup has no row for the cache disk,
// so it yields four rows less that one.
std::vector<SUMMARY_ROW> CWizFinish::summaryRows() const
{
    const CQuorSetupWizard &s = *m_pSheet;
    const bool l1Only = s.m_ulSetupMode == SETUPMODE_L1ONLY;
    std::vector<SUMMARY_ROW> rows;
    CString value;
    if (!l1Only)
    {
        // Without a cache device the row remains, with an empty value.
        if (s.m_pCacheDevice)
            value.Format(loadText(528), s.m_pCacheDevice->m_ulDiskNumber);
        rows.push_back({loadText(512), value});
    }
    value.Empty();
    // A RAM cache from 1024 KB up is divided by 1024 and gets the unit from text 602; below that
    // it stays in KB, so 16384 shows 16 and 512 shows 512KB. A disk cache of 8192 MB shows 8GB.
    if (l1Only && s.m_ulL1SizeKB >= 1024)
        value.Format((CString(L"%d") + loadText(602)).GetString(), static_cast<int>(s.m_ulL1SizeKB / 1024));
    else if (l1Only)
        value.Format(L"%dKB", static_cast<int>(s.m_ulL1SizeKB));
    else
        value.Format(L"%dGB", static_cast<int>(s.m_ulCacheSizeMB / 1024));
    rows.push_back({loadText(513), value});
    CString disks, letters;
    // Bounded by both arrays, because flag i belongs to device i.
    for (size_t i = 0; i < s.m_arrTargetDevices.size() && i < s.m_arrTargetFlags.size(); ++i)
    {
        CSetupDevice *device = s.m_arrTargetDevices[i];
        // The arrays hold unchecked rows as well; only those with flag 1 and a device are listed.
        if (s.m_arrTargetFlags[i] != 1 || !device)
            continue;
        CString disk;
        disk.Format(loadText(528), device->m_ulDiskNumber);
        // The comma goes before each disk but the first, so none is left at the end. Drive letters
        // are joined as they come.
        if (!disks.IsEmpty())
            disks += L",";
        disks += disk;
        letters += device->getDriveLetterText();
    }
    rows.push_back({loadText(514), disks});
    rows.push_back({loadText(515), letters});
    return rows;
}

void CWizFinish::setButtons()
{
    // The disabled form keeps a greyed Finish button in view until the box is checked.
    m_pSheet->SetWizardButtons(PSWIZB_BACK | (m_bAgree ? PSWIZB_FINISH : PSWIZB_DISABLEDFINISH));
}

BOOL CWizFinish::OnSetActive()
{
    WriteDebugLog(L"CWizFinish::OnSetActive() IN");
    setButtons();
    // Tells the hidden target page, should it become active again, that the user is going back, so
    // it passes Back on instead of returning here.
    m_pSheet->m_bWizThrough = TRUE;
    std::vector<SUMMARY_ROW> rows = summaryRows();
    for (const SUMMARY_ROW &r : rows)
        WriteDebugLog(L"CWizFinish::OnSetActive() : %s = %s", r.item.GetString(), r.value.GetString());
    // Refilled on each activation, as the choices may have changed since the last visit.
    if (HWND list = ::GetDlgItem(m_hWnd, IDC_SUMMARY_LIST))
        summaryListFill(list, rows);
    return CWizPage::OnSetActive();
}

void CWizFinish::OnBnClickedAgree()
{
    // Brings the check box into m_bAgree first; setButtons looks at the member, not at the
    // control.
    UpdateData(TRUE);
    setButtons();
}

BOOL CWizFinish::OnWizardFinish()
{
    WriteDebugLog(L"CWizFinish::OnWizardFinish() IN");
    m_pSheet->m_ulExitType = QCFGWIZ_EXIT_FINISH;
    return CWizPage::OnWizardFinish();
}

LRESULT CWizFinish::OnWizardBack()
{
    // Automatic mode goes straight to the mode page. Otherwise 0 leads to the previous page.
    return m_pSheet->m_ulSetupMode == SETUPMODE_AUTO ? IDD_SELMODE : 0;
}

BOOL CWizFinish::OnQueryCancel()
{
    if (m_pSheet->m_ulSetupMode == SETUPMODE_L1ONLY)
        return CWizPage::OnQueryCancel();
    return showCancelPage();
}

void CWizFinish::setDefaultFocus()
{
    focusSheetButton(IDC_SHEET_FINISH);
}

BEGIN_MESSAGE_MAP(CWizFinish, CWizPage)
ON_BN_CLICKED(IDC_SUMMARY_AGREE, OnBnClickedAgree)
END_MESSAGE_MAP()

// ---- cancel

CWizCancel::CWizCancel() : CWizPage(IDD_CANCEL, 518, 519)
{
}

CWizCancel::~CWizCancel() = default;

void CWizCancel::DoDataExchange(CDataExchange *pDX)
{
    CWizPage::DoDataExchange(pDX);
    DDX_Control(pDX, IDC_CANCEL_RESUME, m_ctrlResume);
}

BOOL CWizCancel::OnSetActive()
{
    WriteDebugLog(L"CWizCancel::OnSetActive() IN");
    // Finish is the only way on from here, as Cancel is disabled below.
    m_pSheet->SetWizardButtons(PSWIZB_FINISH);
    // Resuming later is preset again on each visit, whatever was chosen before.
    m_ctrlResume.SetCheck(BST_CHECKED);
    ::EnableWindow(::GetDlgItem(m_pSheet->m_hWnd, IDCANCEL), FALSE);
    return CWizPage::OnSetActive();
}

BOOL CWizCancel::OnWizardFinish()
{
    // With the box cleared, the exit type keeps the value it had.
    if (m_ctrlResume.GetCheck() == BST_CHECKED)
        m_pSheet->m_ulExitType = QCFGWIZ_EXIT_SUSPEND;
    WriteDebugLog(L"CWizCancel::OnWizardFinish() : exit type %u", m_pSheet->m_ulExitType);
    return CWizPage::OnWizardFinish();
}

// ---- error

CWizError::CWizError() : CWizPage(IDD_ERROR, 516, 517)
{
}

CWizError::~CWizError() = default;

void CWizError::DoDataExchange(CDataExchange *pDX)
{
    CWizPage::DoDataExchange(pDX);
    DDX_Text(pDX, IDC_ERROR_TEXT, m_strMessage);
}

BOOL CWizError::OnSetActive()
{
    WriteDebugLog(L"CWizError::OnSetActive() IN");
    CQuorSetupWizard &s = *m_pSheet;
    s.SetWizardButtons(PSWIZB_FINISH);
    ::EnableWindow(::GetDlgItem(s.m_hWnd, IDCANCEL), FALSE);
    // The check runs at most once as long as it yields a result; the result is kept in the sheet,
    // so showing the page again does not repeat it.
    if (s.m_iCheckResult == SYSCHK_NOT_RUN)
        s.m_iCheckResult = s.check();
    m_strMessage.Empty();
    // Only results 1 to 11 have a text. Any other value gives id 0 and leaves the message empty.
    if (UINT id = s.m_iCheckResult >= 1 && s.m_iCheckResult <= 11
                      ? CSystemCheck::resultTextId(s.m_iCheckResult)
                      : 0)
    {
        m_strMessage = loadText(id);
        // The text's id follows it in brackets, so the message can be identified in any language.
        m_strMessage.AppendFormat(L" ( %d )", static_cast<int>(id));
    }
    // Shows the message just built; without this the control would keep its former text.
    UpdateData(FALSE);
    s.m_ulExitType = QCFGWIZ_EXIT_ERROR;
    WriteDebugLog(L"CWizError::OnSetActive() : check %d, %s", s.m_iCheckResult, m_strMessage.GetString());
    return CWizPage::OnSetActive();
}
