/*
 * Runs the modal dialog that picks the size of the RAM cache or turns it off. OnInitDialog fills
 * the controls from member values, so the caller must set the memory size, driver size, debug and
 * 64-bit members before showing it. The radio and combo handlers only change controls and unlock
 * OK; nothing is stored until OnBnClickedOk checks the choice. The outcome is left in
 * m_nResultCode (0 cancelled, 1 accepted, 2 refused) and m_ulL1SizeKB, where 0 means the cache is
 * off. Sizes are shown in MB and stored in KB.
 */
#include "l1_setting_dlg.h"

#include "debug_log.h"
#include "dialog_helpers.h"
#include "dialogs_resource.h"

#include <cerrno>
#include <cwchar>

namespace
{

// Smallest size OnBnClickedOk accepts; the refusal message quotes it as the lower limit.
constexpr DWORD kMinimumMB = 16;
// Everything that goes grey when the cache is disabled, labels included; the two radio buttons
// stay out so the user can switch back.
constexpr int kSizeControls[] = {IDC_L1_PHYS,       IDC_L1_CURRENT,       IDC_L1_CACHE_AFTER,
                                 IDC_L1_PHYS_LABEL, IDC_L1_CURRENT_LABEL, IDC_L1_CACHE_AFTER_LABEL,
                                 IDC_L1_SIZE_LABEL, IDC_L1_RECOMMENDED,   IDC_L1_SIZE,
                                 IDC_L1_MB};

// Gives plain digits without a unit, so the result can be compared with the combo entries as text.
CString sizeText(DWORD sizeMB)
{
    CString text;
    text.Format(L"%d", sizeMB);
    return text;
}

} // namespace

CL1SettingDlg::CL1SettingDlg(CWnd *pParent) : CDialog(IDD_L1_SETTING, pParent)
{
    // Created once here because OnPaint fills with it on each repaint.
    m_brWhite.CreateSolidBrush(RGB(255, 255, 255));
}

CL1SettingDlg::~CL1SettingDlg() = default;

BEGIN_MESSAGE_MAP(CL1SettingDlg, CDialog)
ON_WM_PAINT()
ON_WM_CTLCOLOR()
ON_BN_CLICKED(IDC_L1_OK, OnBnClickedOk)
ON_CBN_SELCHANGE(IDC_L1_SIZE, OnComboSelChange)
ON_BN_CLICKED(IDC_L1_ENABLE, OnBnClickRadioL1Enable)
ON_BN_CLICKED(IDC_L1_DISABLE, OnBnClickRadioL1Disable)
END_MESSAGE_MAP()

void CL1SettingDlg::DoDataExchange(CDataExchange *pDX)
{
    // The controls are bound to their members during CDialog::OnInitDialog, so no m_cmbSize, m_rdo
    // or m_btnOK call may come before that.
    CDialog::DoDataExchange(pDX);
    DDX_Control(pDX, IDC_L1_SIZE, m_cmbSize);
    DDX_Control(pDX, IDC_L1_ENABLE, m_rdoEnable);
    DDX_Control(pDX, IDC_L1_DISABLE, m_rdoDisable);
    DDX_Control(pDX, IDC_L1_OK, m_btnOK);
}

BOOL CL1SettingDlg::OnInitDialog()
{
    WriteDebugLog(L"CL1SettingDlg::OnInitDialog() IN");
    CDialog::OnInitDialog();
    RECT client{};
    ::GetClientRect(m_hWnd, &client);
    m_nClientWidth = client.right - client.left;
    m_nClientHeight = client.bottom - client.top;

    // The sizes offered; a list that cannot take one more stops there.
    static const wchar_t *const kSizes[] = {L"16",  L"32",  L"64",  L"128", L"192",
                                            L"256", L"384", L"512", L"768", L"1024"};
    // Without the debug bit a 64-bit system is offered the first six sizes, 16 to 256 MB, and a
    // 32-bit one the first two, 16 and 32 MB. Bit 0 of m_ulDebug opens the whole list up to 1024
    // MB.
    const size_t base = m_bWin64 ? 6 : 2;
    const size_t offered = (m_ulDebug & 1) ? 10 : base;
    for (size_t i = 0; i < offered; ++i)
        if (m_cmbSize.AddString(kSizes[i]) < 0)
            break;
    SetDlgItemText(IDC_L1_RECOMMENDED, loadText(m_bWin64 ? IDS_L1_RECOMMENDED_64 : IDS_L1_RECOMMENDED_32));

    // The driver value is in KB: 262144 / 1024 = 256 selects "256". A size of 0 matches no entry,
    // so this call then selects nothing.
    selectSize(m_ulDrvL1SizeKB / 1024);

    const CString mb = loadText(IDS_MB);
    CString text;
    SetDlgItemText(IDC_L1_MESSAGE, L"");
    text.Format(L" %d %s", m_ulPhysMemMB, static_cast<LPCWSTR>(mb));
    SetDlgItemText(IDC_L1_PHYS, text);
    text.Format(L" %d %s", m_ulCurrentL1SizeKB / 1024, static_cast<LPCWSTR>(mb));
    SetDlgItemText(IDC_L1_CURRENT, text);
    // A pending change means the driver setting differs in meaning from the running size, so it
    // gets its own line; otherwise both the label and the value are blanked.
    if (m_bChangePending)
    {
        text.Format(L" %d %s", m_ulDrvL1SizeKB / 1024, static_cast<LPCWSTR>(mb));
        SetDlgItemText(IDC_L1_CACHE_AFTER, text);
    }
    else
    {
        SetDlgItemText(IDC_L1_CACHE_AFTER_LABEL, L"");
        SetDlgItemText(IDC_L1_CACHE_AFTER, L"");
    }

    // A stored size of 0 is how "disabled" is represented, here and in the result of
    // OnBnClickedOk.
    const BOOL enabled = m_ulDrvL1SizeKB != 0;
    m_rdoEnable.SetCheck(enabled ? BST_CHECKED : BST_UNCHECKED);
    m_rdoDisable.SetCheck(enabled ? BST_UNCHECKED : BST_CHECKED);
    if (!enabled)
        enableSizeControls(FALSE);

    m_hIcon = ::LoadIconW(TemplateModule(), MAKEINTRESOURCEW(IDI_APPLICATION_ICON));
    SetIcon(m_hIcon, TRUE);

    // Traditional Chinese has its own face; the font mapper stands in for a face the machine lacks.
    const wchar_t *face = GetUserDefaultUILanguage() == 1028 ? L"Microsoft JhengHei" : L"メイリオ";
    // The DC is needed only for the vertical DPI; 96 is used when none can be had.
    HDC dc = ::GetDC(m_hWnd);
    const int logPixelsY = dc ? ::GetDeviceCaps(dc, LOGPIXELSY) : 96;
    if (dc)
        ::ReleaseDC(m_hWnd, dc);
    // A negative height asks for character height rather than cell height. At 96 DPI, 11 points
    // give 96 * 11 / 72 = 14 pixels after integer division, and the 9 points below give 12.
    m_fontTitle.CreateFont(-(logPixelsY * 11 / 72), 0, 0, 0, FW_BOLD, FALSE, FALSE, FALSE, DEFAULT_CHARSET,
                           OUT_DEFAULT_PRECIS, CLIP_DEFAULT_PRECIS, DEFAULT_QUALITY, DEFAULT_PITCH, face);
    m_fontDescription.CreateFont(-(logPixelsY * 9 / 72), 0, 0, 0, FW_NORMAL, FALSE, FALSE, FALSE,
                                 DEFAULT_CHARSET, OUT_DEFAULT_PRECIS, CLIP_DEFAULT_PRECIS, DEFAULT_QUALITY,
                                 DEFAULT_PITCH, face);
    ::SendDlgItemMessageW(m_hWnd, IDC_L1_TITLE, WM_SETFONT, reinterpret_cast<WPARAM>(HFONT(m_fontTitle)),
                          TRUE);
    ::SendDlgItemMessageW(m_hWnd, IDC_L1_DESCRIPTION, WM_SETFONT,
                          reinterpret_cast<WPARAM>(HFONT(m_fontDescription)), TRUE);
    SetDlgItemText(IDC_L1_TITLE, loadText(IDS_L1_TITLE));
    SetDlgItemText(IDC_L1_DESCRIPTION, loadText(IDS_L1_DESCRIPTION));
    // The layout is scaled from a client height of 365: header 64, bottom band 42. At 730 pixels
    // the header ends at 128 and the body at 730 - 84 = 646. Multiplying before dividing keeps the
    // integer result from collapsing to 0.
    m_rcHeader = {0, 0, m_nClientWidth, m_nClientHeight * 64 / 365};
    m_rcBody = {0, m_nClientHeight * 64 / 365, m_nClientWidth, m_nClientHeight - m_nClientHeight * 42 / 365};

    // OK stays grey until the user touches a radio button or the combo. The selectSize call above
    // does not unlock it, since CB_SETCURSEL sends no CBN_SELCHANGE.
    m_btnOK.EnableWindow(FALSE);
    WriteDebugLog(L"CL1SettingDlg::OnInitDialog() OUT");
    return TRUE;
}

void CL1SettingDlg::OnPaint()
{
    // White header and body; the band below the body keeps the dialog's colour.
    CPaintDC dc(this);
    dc.FillRect(&m_rcHeader, &m_brWhite);
    dc.FillRect(&m_rcBody, &m_brWhite);
}

HBRUSH CL1SettingDlg::OnCtlColor(CDC *pDC, CWnd *pWnd, UINT nCtlColor)
{
    HBRUSH brush = CDialog::OnCtlColor(pDC, pWnd, nCtlColor);
    const int id = pWnd ? pWnd->GetDlgCtrlID() : 0;
    // The dialog keeps its default brush, which is what leaves the band under the body uncoloured
    // by OnPaint.
    if (nCtlColor == CTLCOLOR_DLG)
    {
        pDC->SetTextColor(RGB(0, 0, 0));
        pDC->SetBkMode(TRANSPARENT);
        return brush;
    }
    if (id == IDC_L1_TITLE || id == IDC_L1_DESCRIPTION || id == IDC_L1_ENABLE || id == IDC_L1_DISABLE ||
        nCtlColor == CTLCOLOR_STATIC)
    {
        pDC->SetTextColor(RGB(0, 0, 0));
        pDC->SetBkMode(TRANSPARENT);
        // Static text and the radio buttons must match the white painted behind them. A stock
        // brush needs no deletion.
        return static_cast<HBRUSH>(::GetStockObject(WHITE_BRUSH));
    }
    return brush;
}

void CL1SettingDlg::enableSizeControls(BOOL enable)
{
    for (int id : kSizeControls)
        ::EnableWindow(::GetDlgItem(m_hWnd, id), enable);
}

// Looks for the entry whose text equals the number and selects it. If none matches, the current
// selection is left alone and the miss is only logged.
void CL1SettingDlg::selectSize(DWORD sizeMB)
{
    const CString wanted = sizeText(sizeMB);
    const int count = static_cast<int>(m_cmbSize.SendMessage(CB_GETCOUNT));
    for (int i = 0; i < count; ++i)
    {
        WCHAR entry[32] = {};
        if (m_cmbSize.SendMessage(CB_GETLBTEXT, static_cast<WPARAM>(i), reinterpret_cast<LPARAM>(entry)) >=
                0 &&
            wanted == entry)
        {
            m_cmbSize.SetCurSel(i);
            return;
        }
    }
    WriteDebugLog(L"CL1SettingDlg::selectSize() : %d MB is not listed", sizeMB);
}

void CL1SettingDlg::OnComboSelChange()
{
    m_btnOK.EnableWindow(TRUE);
}

void CL1SettingDlg::OnBnClickRadioL1Enable()
{
    // Both buttons are set explicitly, so exactly one is checked whatever grouping the resource
    // defines.
    m_rdoEnable.SetCheck(BST_CHECKED);
    m_rdoDisable.SetCheck(BST_UNCHECKED);
    // Goes back to the driver's size, or, when the cache was off, to a default of 256 MB on 64-bit
    // and 32 MB on 32-bit; both defaults are in the list offered there.
    selectSize(m_ulDrvL1SizeKB != 0 ? m_ulDrvL1SizeKB / 1024 : (m_bWin64 ? 256 : 32));
    enableSizeControls(TRUE);
    m_btnOK.EnableWindow(TRUE);
}

void CL1SettingDlg::OnBnClickRadioL1Disable()
{
    m_rdoEnable.SetCheck(BST_UNCHECKED);
    m_rdoDisable.SetCheck(BST_CHECKED);
    enableSizeControls(FALSE);
    m_btnOK.EnableWindow(TRUE);
}

// Upper limit for OnBnClickedOk. Only a 64-bit system with at least 4096 MB of memory may go to
// 1024 MB; 4095 MB still yields 512.
DWORD CL1SettingDlg::upperBoundMB() const
{
    if (!m_bWin64)
        return 512;
    return m_ulPhysMemMB > 4095 ? 1024 : 512;
}

void CL1SettingDlg::OnBnClickedOk()
{
    WriteDebugLog(L"CL1SettingDlg::OnBnClickedOk() IN");
    SetDlgItemText(IDC_L1_MESSAGE, L"");
    // Turning the cache off needs no size, so the combo is not read.
    if (m_rdoDisable.GetCheck() == BST_CHECKED)
    {
        m_ulL1SizeKB = 0;
        m_nResultCode = 1;
        WriteDebugLog(L"CL1SettingDlg::OnBnClickedOk() OUT : RAM cache off");
        EndDialog(IDOK);
        return;
    }
    // Zero-filled so that having no selection leaves an empty string, which falls through to the
    // refusal below.
    WCHAR entry[32] = {};
    const int selected = m_cmbSize.GetCurSel();
    if (selected >= 0)
        m_cmbSize.SendMessage(CB_GETLBTEXT, static_cast<WPARAM>(selected), reinterpret_cast<LPARAM>(entry));
    const DWORD bound = upperBoundMB();
    if (entry[0])
    {
        errno = 0;
        const unsigned long value = std::wcstoul(entry, nullptr, 10);
        if (errno == ERANGE)
            WriteDebugLog(L"CL1SettingDlg::OnBnClickedOk() : %s is out of range", entry);
        // The debug bit lifts the upper limit only; the 16 MB minimum still applies.
        const bool bounded = !(m_ulDebug & 1);
        if (value >= kMinimumMB && (!bounded || value <= bound))
        {
            // Back to KB: "256" becomes 262144.
            m_ulL1SizeKB = static_cast<DWORD>(value) * 1024;
            m_nResultCode = 1;
            WriteDebugLog(L"CL1SettingDlg::OnBnClickedOk() OUT : %d KB", m_ulL1SizeKB);
            EndDialog(IDOK);
            return;
        }
    }
    CString message;
    message.Format(loadText(IDS_L1_WRONG_SIZE), kMinimumMB, bound);
    SetDlgItemText(IDC_L1_MESSAGE, message);
    // Accepted sizes are multiples of 1024, so 0xFFFF cannot be mistaken for one. EndDialog is not
    // called here: the dialog stays open with the message and the user can choose again.
    m_ulL1SizeKB = 0xFFFF;
    m_nResultCode = 2;
    WriteDebugLog(L"CL1SettingDlg::OnBnClickedOk() OUT : refused [%s]", entry);
}

void CL1SettingDlg::OnCancel()
{
    // Resets a 2 left by an earlier refused OK, so the caller sees a plain cancel.
    m_nResultCode = 0;
    EndDialog(IDCANCEL);
}
