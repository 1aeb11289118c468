/*
 * Lets the user pick target devices for a cache device and stores the choice in m_setting, which
 * the list, the progress dialog and the handlers share. OnInitDialog loads devices and registry
 * options, splits them into cache and targets, then builds the skin. The two action buttons run a
 * progress dialog and recompute a recommendation; around a run that may replace the device
 * objects, the cache choice is carried over by path and size. Only OnOK copies the checked rows
 * back into m_setting.
 */
#include "sel_target_dlg.h"

#include "debug_log.h"
#include "dialog_helpers.h"
#include "dialogs_resource.h"
#include "gdiplus.h"
#include "progress_dlg.h"

#include "winreg.h"

namespace
{

const wchar_t kOptionKey[] = L"Software\\ZANDOVA\\Orvalis\\Option";
const wchar_t kDeviceKey[] = L"Software\\ZANDOVA\\Orvalis\\Device";

constexpr ULONG kCacheDeviceType = 0x80000000u;
constexpr ULONG kMappedTargetType = 0x20000000u;

// What a save keeps for the whole process.
CString g_strSavedNvcPath;
// Holds one save at a time: a restore clears it together with the path.
ULONG g_ulSavedNvcSizeMB = 0;

} // namespace

// Paints the label that stands beside the check box. The background is the DC's current background
// color, which OnCtlColor sets for IDC_SEL_AUTO_TEXT. At most 255 characters are drawn, and the
// focus rectangle spans just the measured text, not the whole control.
void CBtnChkBoxTxt::DrawItem(LPDRAWITEMSTRUCT lpDrawItemStruct)
{
    HDC dc = lpDrawItemStruct->hDC;
    RECT item = lpDrawItemStruct->rcItem;
    HBRUSH background = CreateSolidBrush(GetBkColor(dc));
    FillRect(dc, &item, background);
    DeleteObject(background);
    WCHAR text[256] = {};
    ::GetWindowTextW(m_hWnd, text, 256);
    DrawTextW(dc, text, -1, &item, DT_VCENTER | DT_SINGLELINE);
    if (lpDrawItemStruct->itemState & ODS_FOCUS)
    {
        SIZE extent{};
        GetTextExtentPoint32W(dc, text, static_cast<int>(wcslen(text)), &extent);
        RECT focus{item.left, item.top, item.left + extent.cx, item.bottom};
        DrawFocusRect(dc, &focus);
    }
}

CSelTargetDlg::CSelTargetDlg(CWnd *pParent)
    : CDialog(IDD_SEL_TARGET, pParent), m_bL1Only(FALSE), m_hIcon(nullptr), m_ulOK(0), m_gdiplusToken(0)
{
    // The first three brushes are lent to m_panel and the one at index 3 colors the update button
    // in OnCtlColor.
    for (CBrush &brush : m_brDark)
        brush.CreateSolidBrush(RGB(40, 40, 40));
    m_brGrey.CreateSolidBrush(RGB(126, 128, 130));
    // The skin's gradients need GDI+ for as long as the dialog lives.
    Gdiplus::GdiplusStartupInput input;
    if (Gdiplus::GdiplusStartup(&m_gdiplusToken, &input, nullptr) != Ok)
    {
        WriteDebugLog(L"CSelTargetDlg::CSelTargetDlg() : GdiplusStartup failed");
        // Zero tells the destructor that there is no GDI+ session to shut down.
        m_gdiplusToken = 0;
    }
}

CSelTargetDlg::~CSelTargetDlg()
{
    if (m_gdiplusToken)
        Gdiplus::GdiplusShutdown(m_gdiplusToken);
}

BEGIN_MESSAGE_MAP(CSelTargetDlg, CDialog)
ON_MESSAGE(WMAPP_CHANGEDEVICESTATE, OnChangeDeviceState)
ON_BN_CLICKED(IDC_SEL_UPDATE, OnBnClickedButtonUpdatedevice)
ON_BN_CLICKED(IDC_SEL_RECOMMEND, OnBnClickedButtonRecommend)
ON_BN_CLICKED(IDC_SEL_AUTO_TEXT, OnBnClickedBtnCheckboxText)
ON_WM_PAINT()
ON_WM_NCCALCSIZE()
ON_WM_NCPAINT()
ON_WM_CTLCOLOR()
END_MESSAGE_MAP()

void CSelTargetDlg::DoDataExchange(CDataExchange *pDX)
{
    CDialog::DoDataExchange(pDX);
    DDX_Control(pDX, IDC_SEL_LIST, m_listDevice);
    DDX_Control(pDX, IDC_SEL_AUTO_TARGET, m_chkAutoTarget);
    DDX_Control(pDX, IDC_SEL_AUTO_TEXT, m_btnChkBoxTxt);
    DDX_Control(pDX, IDC_SEL_RECOMMEND, m_btnRecommend);
}

// Tests only bit 0 of Mode: 3 gives TRUE, 2 gives FALSE. A key or value that cannot be read, or
// one of another type, gives FALSE.
BOOL CSelTargetDlg::readL1Only()
{
    HKEY key = nullptr;
    LSTATUS status =
        RegOpenKeyExW(HKEY_LOCAL_MACHINE, kOptionKey, 0, KEY_QUERY_VALUE | KEY_WOW64_64KEY, &key);
    if (status != ERROR_SUCCESS)
    {
        WriteDebugLog(L"CSelTargetDlg::OnInitDialog() : RegOpenKeyEx()(check L1 Only) = %d.", status);
        return FALSE;
    }
    DWORD type = 0, mode = 0, size = sizeof(mode);
    status = RegQueryValueExW(key, L"Mode", nullptr, &type, reinterpret_cast<LPBYTE>(&mode), &size);
    RegCloseKey(key);
    if (status != ERROR_SUCCESS || type != REG_DWORD)
    {
        WriteDebugLog(L"CSelTargetDlg::OnInitDialog() : RegQueryValueEx()(check L1 Only) = %d.", status);
        return FALSE;
    }
    return (mode & 1) != 0;
}

// Defaults to 1 when the setting cannot be read, so only a stored DWORD of 0 turns the option off.
// Other values are reduced to 1.
ULONG CSelTargetDlg::readAutoTarget()
{
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kDeviceKey, 0, KEY_QUERY_VALUE | KEY_WOW64_64KEY, &key) !=
        ERROR_SUCCESS)
        return 1;
    DWORD type = 0, value = 0, size = sizeof(value);
    const LSTATUS status =
        RegQueryValueExW(key, L"AutoTarget", nullptr, &type, reinterpret_cast<LPBYTE>(&value), &size);
    RegCloseKey(key);
    if (status != ERROR_SUCCESS || type != REG_DWORD)
        return 1;
    return value ? 1 : 0;
}

// Rebuilds the selection from the loaded devices, so loadDevice() has to run first. The target and
// flag vectors stay parallel, index by index. For example, a bound device with the cache bit, a
// bound one with the mapped bit and an unbound one give the first as cache device, the other two
// as targets, and flags 1 and 0. If several bound devices carry the cache bit, the last one is
// kept.
void CSelTargetDlg::takeOverConfiguration()
{
    m_setting.m_pCacheDevice = nullptr;
    m_setting.m_arrTargetDevices.clear();
    m_setting.m_arrTargetFlags.clear();
    const int count = m_setting.getDeviceCount();
    for (int i = 0; i < count; ++i)
    {
        CSetupDevice *device = m_setting.getDevice(i);
        const bool bound = device->m_hQuorDevice != nullptr;
        if (bound && (device->m_diskInfo.ulDiskType & kCacheDeviceType))
        {
            m_setting.m_pCacheDevice = device;
            continue;
        }
        m_setting.m_arrTargetDevices.push_back(device);
        m_setting.m_arrTargetFlags.push_back(
            bound && (device->m_diskInfo.ulDiskType & kMappedTargetType) ? 1 : 0);
    }
}

BOOL CSelTargetDlg::OnInitDialog()
{
    WriteDebugLog(L"CSelTargetDlg::OnInitDialog() IN");
    m_bL1Only = readL1Only();
    m_setting.setUseQuorSvc(1);
    m_setting.setAutoTarget(readAutoTarget());
    m_setting.reloadQuorCDM();
    m_setting.loadDevice();
    takeOverConfiguration();
    // The list has no window at this point; the base OnInitDialog below attaches it through
    // DoDataExchange. Its rows are brought up to date later, by refresh().
    m_listDevice.initialize(&m_setting, LDF_SCORE_COLUMN | (m_bL1Only ? LDF_L1ONLY : 0));

    CDialog::OnInitDialog();
    HINSTANCE instance = TemplateModule();
    m_hIcon = LoadIconW(instance, MAKEINTRESOURCEW(IDI_APPLICATION_ICON));
    SetIcon(m_hIcon, TRUE);
    m_brButton.CreateSolidBrush(RGB(126, 128, 130));
    m_brWhite.CreateSolidBrush(RGB(255, 255, 255));

    if (m_bL1Only)
    {
        m_btnRecommend.EnableWindow(FALSE);
        m_btnRecommend.ShowWindow(SW_HIDE);
    }

    // Enlarges the window by the header height. The resize triggers OnNcCalcSize, which takes the
    // same height off the top of the client area, so the controls keep their room.
    m_header.init(instance, m_hWnd, loadText(IDS_SEL_TITLE), loadText(IDS_SEL_SUBTITLE));

    HDC dc = ::GetDC(m_hWnd);
    const int dpi = GetDeviceCaps(dc, LOGPIXELSX);
    ::ReleaseDC(m_hWnd, dc);
    int separator = 0;
    if (HWND update = ::GetDlgItem(m_hWnd, IDC_SEL_UPDATE))
    {
        RECT rect{};
        ::GetWindowRect(update, &rect);
        POINT top{rect.left, rect.top};
        ::ScreenToClient(m_hWnd, &top);
        // Puts the separator 7 pixels above the update button at 96 dpi. At 144 dpi MulDiv rounds
        // 10.5 up to 11, so a button top of 300 gives 289. Without the button it stays 0.
        separator = top.y - MulDiv(7, dpi, 96);
    }
    m_panel.init(instance, m_hWnd, dpi, separator);
    // The panel only borrows these handles; the CBrush members of the dialog keep ownership.
    for (int i = 0; i < 3; ++i)
        m_panel.m_hBrush[i] = m_brDark[i];

    m_buttonBar.init(instance, m_hWnd);
    // A 0 entry stands for the flexible gap: buttons before it sit at the left edge, those after
    // it at the right.
    static const int kL1OnlyButtons[] = {0, IDOK, IDCANCEL};
    static const int kButtons[] = {IDC_SEL_RECOMMEND, 0, IDOK, IDCANCEL};
    if (m_bL1Only)
        m_buttonBar.attachButtons(kL1OnlyButtons, 3);
    else
        m_buttonBar.attachButtons(kButtons, 4);
    m_buttonBar.arrange();

    refresh();
    WriteDebugLog(L"CSelTargetDlg::OnInitDialog() OUT");
    return TRUE;
}

void CSelTargetDlg::refresh()
{
    m_listDevice.update();
    m_chkAutoTarget.SetCheck(m_setting.m_ulAutoTarget ? BST_CHECKED : BST_UNCHECKED);
}

// Enables OK while wParam is nonzero. When the cache device is the boot device, OK stays enabled
// even with no target, matching the rule in OnOK.
LRESULT CSelTargetDlg::OnChangeDeviceState(WPARAM wParam, LPARAM)
{
    BOOL enable = wParam > 0;
    if (!enable && m_setting.m_pCacheDevice == m_setting.getBootDevice())
    {
        WriteDebugLog(L"CSelTargetDlg::OnChangeDeviceState() SSD Boot and Nothing is selected as a target");
        enable = TRUE;
    }
    ::EnableWindow(::GetDlgItem(m_hWnd, IDOK), enable);
    return 1;
}

// Checks the selection before touching m_setting, so a refused OK leaves the dialog open with the
// old configuration intact. No checked target is accepted only when the cache device is the boot
// device.
void CSelTargetDlg::OnOK()
{
    const int checked = m_listDevice.getTargetDeviceCount();
    if (checked >= 1)
        WriteDebugLog(L"CSelTargetDlg::OnOK() the number of target devices is OK for HDD model");
    else if (m_setting.m_pCacheDevice == m_setting.getBootDevice())
        WriteDebugLog(L"CSelTargetDlg::OnOK() the number of target devices is OK for SSD model");
    else
        return;
    if (checked > RECOMMEND_MAX_TARGETS)
    {
        CString caption, text;
        GetWindowText(caption);
        text.Format(L"%s (%d)", static_cast<LPCWSTR>(loadText(IDS_SEL_TOO_MANY)), IDS_SEL_TOO_MANY);
        MessageBoxW(m_hWnd, text, caption, MB_OK);
        return;
    }
    // Both vectors are refilled in step so that a flag keeps the same index as its device. Rows
    // for which getTargetDevice returns null are left out.
    m_setting.m_arrTargetDevices.clear();
    m_setting.m_arrTargetFlags.clear();
    const int rows = m_listDevice.GetItemCount();
    for (int row = 0; row < rows; ++row)
    {
        ULONG flag = 0;
        if (CSetupDevice *device = m_listDevice.getTargetDevice(row, &flag))
        {
            m_setting.m_arrTargetDevices.push_back(device);
            m_setting.m_arrTargetFlags.push_back(flag);
        }
    }
    m_setting.setAutoTarget(m_chkAutoTarget.GetCheck() == BST_CHECKED ? 1 : 0);
    m_ulOK = 1;
    EndDialog(IDOK);
}

void CSelTargetDlg::OnCancel()
{
    m_ulOK = 0;
    EndDialog(IDCANCEL);
}

// The label and the check box are separate controls, so a click on the label has to toggle the box
// by hand. It also enables OK, whatever the current target selection is.
void CSelTargetDlg::OnBnClickedBtnCheckboxText()
{
    m_chkAutoTarget.SetCheck(m_chkAutoTarget.GetCheck() == BST_CHECKED ? BST_UNCHECKED : BST_CHECKED);
    ::EnableWindow(::GetDlgItem(m_hWnd, IDOK), TRUE);
}

// Blocks until the progress dialog closes. Its result is not passed on; callers read the outcome
// from m_setting, which the progress dialog works on directly.
void CSelTargetDlg::runProgress(ULONG flags, UINT caption)
{
    CProgressDlg progress(this);
    progress.setSetting(&m_setting);
    progress.setFlags(flags);
    progress.setCaption(loadText(caption));
    progress.DoModal();
}

void CSelTargetDlg::OnBnClickedButtonRecommend()
{
    WriteDebugLog(L"CSelTargetDlg::OnBnClickedButtonRecommend() IN");
    // The order matters: save the cache choice, run, restore it against the current device list,
    // and only then compute the recommendation and show it.
    SaveAndRestoreNvcSetting(TRUE);
    runProgress(POF_BENCHMARK, IDS_SEL_MEASURING);
    SaveAndRestoreNvcSetting(FALSE);
    m_setting.setRecommendSetting(RECOMMEND_TARGETS);
    refresh();
    WriteDebugLog(L"CSelTargetDlg::OnBnClickedButtonRecommend() OUT");
}

void CSelTargetDlg::OnBnClickedButtonUpdatedevice()
{
    WriteDebugLog(L"CSelTargetDlg::OnBnClickedButtonUpdatedevice() IN");
    // In L1-only mode no cache choice is carried across the run, and the recommendation gets an
    // extra flag instead.
    if (!m_bL1Only)
        SaveAndRestoreNvcSetting(TRUE);
    runProgress(0, IDS_SEL_UPDATING);
    if (!m_bL1Only)
        SaveAndRestoreNvcSetting(FALSE);
    m_setting.setRecommendSetting(m_bL1Only ? RECOMMEND_TARGETS | RECOMMEND_SSD_BOOT_TARGET
                                            : RECOMMEND_TARGETS);
    refresh();
    WriteDebugLog(L"CSelTargetDlg::OnBnClickedButtonUpdatedevice() OUT");
}

// Saves the cache device as a path, since a pointer may no longer be valid after the devices are
// reloaded. A restore looks the path up without regard to case and also requires the saved size to
// fit: 4096 MB saved against a maximum of 2048 MB gives FALSE and no cache device. A restore uses
// up the save, so a second one in a row finds nothing and clears the cache device again.
BOOL CSelTargetDlg::SaveAndRestoreNvcSetting(BOOL save)
{
    if (save)
    {
        g_ulSavedNvcSizeMB = m_setting.m_ulCacheSizeMB;
        g_strSavedNvcPath =
            m_setting.m_pCacheDevice ? CString(m_setting.m_pCacheDevice->getDevicePath()) : CString();
        WriteDebugLog(L"CSelTargetDlg::SaveAndRestoreNvcSetting() : save %s, %d MB",
                      static_cast<LPCWSTR>(g_strSavedNvcPath), g_ulSavedNvcSizeMB);
        return TRUE;
    }
    CSetupDevice *found = nullptr;
    if (!g_strSavedNvcPath.IsEmpty())
    {
        const int count = m_setting.getDeviceCount();
        for (int i = 0; i < count; ++i)
            if (g_strSavedNvcPath.CompareNoCase(m_setting.getDevice(i)->getDevicePath()) == 0)
                found = m_setting.getDevice(i);
    }
    BOOL restored = FALSE;
    if (found && found->m_ulMaxCacheSizeMB >= g_ulSavedNvcSizeMB)
    {
        m_setting.m_pCacheDevice = found;
        m_setting.m_ulCacheSizeMB = g_ulSavedNvcSizeMB;
        restored = TRUE;
    }
    else
        m_setting.m_pCacheDevice = nullptr; // never a device from before the reload
    WriteDebugLog(L"CSelTargetDlg::SaveAndRestoreNvcSetting() : restore %s = %d",
                  static_cast<LPCWSTR>(g_strSavedNvcPath), restored);
    g_strSavedNvcPath.Empty();
    g_ulSavedNvcSizeMB = 0;
    return restored;
}

void CSelTargetDlg::OnPaint()
{
    CPaintDC dc(this);
    // The panel comes first because its lowest band reaches the bottom of the client area; the
    // button bar then draws over it.
    m_panel.paint(m_hWnd, dc);
    m_buttonBar.paint(dc);
}

void CSelTargetDlg::OnNcCalcSize(BOOL bCalcValidRects, NCCALCSIZE_PARAMS *lpncsp)
{
    // The base call first works out the normal client area, and the header strip is then cut from
    // its top. rgrc[0] is valid for either value of bCalcValidRects, because with FALSE the
    // pointer refers to a single RECT at the same place. Before m_header.init() the height is 0,
    // so nothing is cut.
    CDialog::OnNcCalcSize(bCalcValidRects, lpncsp);
    const int height = m_header.getHeight();
    m_header.m_nHeight = height;
    lpncsp->rgrc[0].top += height;
}

void CSelTargetDlg::OnNcPaint()
{
    m_header.paint();
    // Passes the message on so that Windows still draws the caption and borders.
    Default();
}

// Specific controls are matched by id first, then the rest by type. The returned brushes belong to
// the dialog or are stock objects, so the receiver must not delete them.
HBRUSH CSelTargetDlg::OnCtlColor(CDC *pDC, CWnd *pWnd, UINT nCtlColor)
{
    HBRUSH brush = CDialog::OnCtlColor(pDC, pWnd, nCtlColor);
    switch (pWnd ? pWnd->GetDlgCtrlID() : 0)
    {
    case IDC_SEL_UPDATE:
        return m_brDark[3];
    case IDC_SEL_RECOMMEND:
    case IDC_SEL_AUTO_TARGET:
        pDC->SetBkMode(TRANSPARENT);
        return m_brGrey;
    case IDC_SEL_AUTO_TEXT:
        pDC->SetTextColor(RGB(255, 255, 255));
        pDC->SetBkColor(RGB(40, 40, 40));
        pDC->SetBkMode(TRANSPARENT);
        return m_brGrey;
    default:
        break;
    }
    if (nCtlColor == CTLCOLOR_STATIC)
    {
        pDC->SetTextColor(RGB(255, 255, 255));
        pDC->SetBkMode(TRANSPARENT);
        // A hollow brush leaves the gradient painted by m_panel visible behind static text.
        return static_cast<HBRUSH>(GetStockObject(HOLLOW_BRUSH));
    }
    if (nCtlColor == CTLCOLOR_BTN)
        return m_brButton;
    return brush;
}
