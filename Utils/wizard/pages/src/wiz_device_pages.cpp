// The licence page, the cache-device page and the (never shown) targets page.
#include "wiz_device_pages.h"

#include "mui_resource.h"
#include "page_controls.h"
#include "progress_dlg.h"
#include "quor_setup_wizard.h"

#include "debug_log.h"
#include "process.h"

#include <algorithm>

namespace
{

// Runs the licence page, the cache-device page and a hidden target page that moves the wizard on
// by itself. The device pages adjust buttons and limits when WMAPP_CHANGEDEVICESTATE arrives, and
// write the choice to the shared CQuorSetupWizard in their Next handlers, where 0 lets the sheet
// advance and -1 holds it. The target page starts a worker on activation that posts a message
// back, and the handler of that message presses Next or Back depending on m_bWizThrough.
CString userLanguageName()
{
    CString name;
    // The application object is used if it is a CMuiResource. With another application class, or
    // no application at all, the cast gives null and a local object does the work.
    if (auto *mui = dynamic_cast<CMuiResource *>(AfxGetApp()))
        mui->getLangName(name);
    else
    {
        CMuiResource own;
        own.getLangName(name);
    }
    return name;
}

// Modal, so the callers go on only after the dialog has closed. The result is just logged: they
// continue in the same way whatever it was.
void runProgressDialog(CWnd *owner, CSetupDeviceSetting *setting, ULONG flags, const CString &text)
{
    CProgressDlg dialog(owner);
    dialog.setSetting(setting);
    dialog.setFlags(flags);
    dialog.setCaption(text);
    INT_PTR result = dialog.DoModal();
    WriteDebugLog(L"runProgressDialog() : flags 0x%X, result %d", flags, static_cast<int>(result));
}

} // namespace

// ---- licence

CWizEula::CWizEula() : CWizPage(IDD_EULA, 503, 504)
{
}

CWizEula::~CWizEula() = default;

void CWizEula::initRichEdit()
{
    initRichEditLibrary();
}

void CWizEula::DoDataExchange(CDataExchange *pDX)
{
    CWizPage::DoDataExchange(pDX);
    // The member is the index within the radio group: 0 is accept, 1 is decline.
    DDX_Radio(pDX, IDC_EULA_ACCEPT, m_iAgree);
}

BOOL CWizEula::loadEula()
{
    const CString base = hostFolder() + L"..\\eula\\";
    CString path = base + userLanguageName() + L"\\License.rtf";
    HANDLE file = CreateFileW(path, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    if (file == INVALID_HANDLE_VALUE)
    {
        // A language without its own licence file gets the English one; path is replaced too, so
        // the log names the file really used.
        path = base + L"en-US\\License.rtf";
        file = CreateFileW(path, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    }
    if (file == INVALID_HANDLE_VALUE)
    {
        WriteDebugLog(L"CWizEula::loadEula() : no licence text (%u)", GetLastError());
        return FALSE;
    }
    BOOL streamed = streamRtfFile(::GetDlgItem(m_hWnd, IDC_EULA_TEXT), file);
    CloseHandle(file);
    WriteDebugLog(L"CWizEula::loadEula() : %s (%d)", path.GetString(), streamed);
    return TRUE;
}

BOOL CWizEula::OnInitDialog()
{
    CWizPage::OnInitDialog();
    m_bLoaded = loadEula();
    // Starts on decline, so that going on takes a deliberate click. The base class has already
    // exchanged data, hence the second exchange below to bring this value to the buttons.
    m_iAgree = 1;
    UpdateData(FALSE);
    return TRUE;
}

void CWizEula::setButtons(BOOL next)
{
    // Each call replaces the whole set of buttons, so Back has to be repeated here or it would be
    // switched off.
    m_pSheet->SetWizardButtons((m_bBackAllowed ? PSWIZB_BACK : 0) | (next ? PSWIZB_NEXT : 0));
}

BOOL CWizEula::OnSetActive()
{
    // Must be known before setButtons uses it.
    m_bBackAllowed = isNotFirst();
    // MFC reads the radio buttons back into m_iAgree when the page is left, so returning to an
    // accepted licence finds Next enabled.
    setButtons(m_iAgree == 0 && m_bLoaded);
    return CWizPage::OnSetActive();
}

void CWizEula::OnBnClickedAccept()
{
    // Accepting has no effect on Next while no licence text is loaded.
    if (m_bLoaded)
        setButtons(TRUE);
}

void CWizEula::OnBnClickedDecline()
{
    setButtons(FALSE);
}

LRESULT CWizEula::OnWizardNext()
{
    return 0;
}

void CWizEula::setDefaultFocus()
{
    ::SetFocus(::GetDlgItem(m_hWnd, m_iAgree == 0 ? IDC_EULA_ACCEPT : IDC_EULA_DECLINE));
}

BEGIN_MESSAGE_MAP(CWizEula, CWizPage)
ON_BN_CLICKED(IDC_EULA_ACCEPT, OnBnClickedAccept)
ON_BN_CLICKED(IDC_EULA_DECLINE, OnBnClickedDecline)
END_MESSAGE_MAP()

// ---- cache device

CWizSelNvc::CWizSelNvc() : CWizPage(IDD_SELNVC, 576, 577)
{
}

CWizSelNvc::~CWizSelNvc() = default;

void CWizSelNvc::DoDataExchange(CDataExchange *pDX)
{
    CWizPage::DoDataExchange(pDX);
    DDX_Control(pDX, IDC_DEVICE_LIST, m_list);
}

BOOL CWizSelNvc::OnInitDialog()
{
    // The list gets its sheet and flags before the base class attaches it to its window through
    // DoDataExchange.
    m_list.initialize(m_pSheet, LDF_NVC_SELECT);
    CWizPage::OnInitDialog();
    return TRUE;
}

BOOL CWizSelNvc::OnSetActive()
{
    WriteDebugLog(L"CWizSelNvc::OnSetActive() IN");
    BOOL result = CWizPage::OnSetActive();
    if (result)
    {
        // Set before the list is filled and a row selected, because the next device report clears
        // it.
        m_bFirstReport = TRUE;
        m_list.update();
        m_list.selectRow(0);
    }
    return result;
}

// lParam carries the chosen device, or null when there is none; in that case the size fields, the
// recommend button and Next are switched off.
LRESULT CWizSelNvc::OnChangeDeviceState(WPARAM, LPARAM lParam)
{
    auto *device = reinterpret_cast<CSetupDevice *>(lParam);
    CQuorSetupWizard &s = *m_pSheet;
    ::EnableWindow(::GetDlgItem(m_hWnd, IDC_NVC_SIZE_EDIT), device != nullptr);
    ::EnableWindow(::GetDlgItem(m_hWnd, IDC_NVC_SIZE_SPIN), device != nullptr);
    if (device)
    {
        // Capped at 65536 MB, and the spin counts whole GB rounded down. A device with 10000 MB
        // gives a range of 1 to 9, one with 100000 MB a range of 1 to 64.
        const ULONG max = std::min<ULONG>(device->m_ulMaxCacheSizeMB, 65536);
        sizeSpinSetRange(m_hWnd, 1, static_cast<int>(max / 1024));
        CString label;
        label.Format(loadText(582), 1u, max / 1024);
        SetDlgItemText(IDC_NVC_SIZE_LABEL, label);
        // A stored size above the device's limit is lowered to it: 20480 MB on a device with 10000
        // MB shows 9.
        sizeSpinSetPos(m_hWnd, static_cast<int>(std::min(max, s.m_ulCacheSizeMB) / 1024));
        s.SetWizardButtons(PSWIZB_BACK | PSWIZB_NEXT);
        ::EnableWindow(::GetDlgItem(m_hWnd, IDC_RECOMMEND), TRUE);
        // In automatic mode the page passes itself on, at most once per activation. Later reports
        // come with the flag cleared, so a user who picks another row stays here.
        if (m_bFirstReport && s.m_ulSetupMode == SETUPMODE_AUTO)
            s.PressButton(PSBTN_NEXT);
    }
    else
    {
        s.SetWizardButtons(PSWIZB_BACK);
        ::EnableWindow(::GetDlgItem(m_hWnd, IDC_RECOMMEND), FALSE);
    }
    m_bFirstReport = FALSE;
    return 1;
}

LRESULT CWizSelNvc::OnWizardNext()
{
    int position = 0, low = 0, high = 0;
    if (!sizeSpinGetPos(m_hWnd, &position, &low, &high))
    {
        CString text;
        // The last argument is the number of the message itself, shown along with the allowed
        // range.
        text.Format(loadText(583), low, high, 583);
        messageBox(text, MB_OK | MB_ICONEXCLAMATION);
        return -1;
    }
    CSetupDevice *device = m_list.getNvcDevice();
    if (!device)
        return -1;
    // The sheet's settings change only after both checks have passed. The spin's GB become MB
    // again: 8 is stored as 8192.
    m_pSheet->m_pCacheDevice = device;
    m_pSheet->m_ulCacheSizeMB = static_cast<ULONG>(position) * 1024;
    WriteDebugLog(L"CWizSelNvc::OnWizardNext() : %s, %u MB", device->getLabel().GetString(),
                  m_pSheet->m_ulCacheSizeMB);
    return 0;
}

LRESULT CWizSelNvc::OnWizardBack()
{
    // Returning a dialog id makes the sheet jump to that page instead of the previous one.
    return IDD_SELMODE;
}

BOOL CWizSelNvc::OnQueryCancel()
{
    return showCancelPage();
}

void CWizSelNvc::setDefaultFocus()
{
    focusSheetButton(IDC_SHEET_NEXT);
}

void CWizSelNvc::runProgress(ULONG flags, UINT textId)
{
    runProgressDialog(this, m_pSheet, flags, loadText(textId));
}

void CWizSelNvc::OnBnClickedButtonRecommend()
{
    // Only the measuring is optional. With either answer the recommendation is set anew and the
    // list redrawn after it.
    if (askMeasureAgain(m_hWnd, m_pSheet->m_strCaption549, loadText(586), loadText(587), loadText(588)) == 1)
        runProgress(POF_ALLBENCHMARK, 585);
    m_pSheet->setRecommendSetting(0x13);
    m_list.update();
}

void CWizSelNvc::OnBnClickedButtonUpdatedevice()
{
    // Unlike the recommend button this asks nothing and passes no flags to the progress dialog.
    runProgress(0, 584);
    m_pSheet->setRecommendSetting(0x13);
    m_list.update();
}

BEGIN_MESSAGE_MAP(CWizSelNvc, CWizPage)
ON_MESSAGE(WMAPP_CHANGEDEVICESTATE, OnChangeDeviceState)
ON_BN_CLICKED(IDC_RECOMMEND, OnBnClickedButtonRecommend)
ON_BN_CLICKED(IDC_UPDATE_DEVICES, OnBnClickedButtonUpdatedevice)
END_MESSAGE_MAP()

// ---- targets

CWizSelTarget::CWizSelTarget() : CWizPage(IDD_SELTARGET, 578, 579)
{
}

CWizSelTarget::~CWizSelTarget()
{
    // The worker uses this object, so it must have ended before the object goes. The handle is
    // still set here only if OnEndWorker did not get to close it.
    if (m_hWorkerThread)
    {
        WaitForSingleObject(m_hWorkerThread, INFINITE);
        CloseHandle(m_hWorkerThread);
    }
}

void CWizSelTarget::DoDataExchange(CDataExchange *pDX)
{
    CWizPage::DoDataExchange(pDX);
    DDX_Control(pDX, IDC_DEVICE_LIST, m_list);
    DDX_Control(pDX, IDC_AUTO_TARGET, m_ctrlAutoTarget);
}

BOOL CWizSelTarget::OnInitDialog()
{
    const bool l1Only = m_pSheet->m_ulSetupMode == SETUPMODE_L1ONLY;
    m_list.initialize(m_pSheet, l1Only ? (LDF_SCORE_COLUMN | LDF_L1ONLY) : LDF_SCORE_COLUMN);
    CWizPage::OnInitDialog();
    // Comes after the base call, because UpdateDevice uses the list and the check box that the
    // data exchange attaches there.
    if (l1Only)
        UpdateDevice();
    return TRUE;
}

// The order matters: the progress dialog first, then the recommendation, and last the list and the
// check box that show the outcome.
void CWizSelTarget::UpdateDevice()
{
    WriteDebugLog(L"CWizSelTarget::UpdateDevice() IN");
    runProgressDialog(this, m_pSheet, 0, loadText(584));
    m_pSheet->setRecommendSetting(0x110);
    m_list.update();
    m_ctrlAutoTarget.SetCheck(m_pSheet->m_ulAutoTarget ? BST_CHECKED : BST_UNCHECKED);
}

BOOL CWizSelTarget::OnSetActive()
{
    WriteDebugLog(L"CWizSelTarget::OnSetActive() IN");
    BOOL result = CWizPage::OnSetActive();
    m_ctrlAutoTarget.SetCheck(BST_UNCHECKED);
    ShowWindow(SW_HIDE);
    UpdateWindow();
    if (result)
    {
        m_list.update();
        m_list.selectRow(0);
        m_ctrlAutoTarget.SetCheck(m_pSheet->m_ulAutoTarget ? BST_CHECKED : BST_UNCHECKED);
        // The advance comes from outside the activation, once the sheet has finished it.
        m_hWorkerThread =
            reinterpret_cast<HANDLE>(_beginthreadex(nullptr, 0, threadWorker, this, 0, nullptr));
        if (!m_hWorkerThread)
            WriteDebugLog(L"CWizSelTarget::OnSetActive() : the worker did not start (%u)", GetLastError());
    }
    return result;
}

unsigned __stdcall CWizSelTarget::threadWorker(void *context)
{
    // Posting hands the work back to the thread that owns the window, so OnEndWorker runs there
    // and the worker touches no controls.
    auto *page = static_cast<CWizSelTarget *>(context);
    ::PostMessageW(page->m_hWnd, WMAPP_ENDSELTARGETWORKER, 0, 0);
    return 0;
}

LRESULT CWizSelTarget::OnEndWorker(WPARAM, LPARAM)
{
    if (m_hWorkerThread)
    {
        // The wait is short, as the worker has nothing left to do after posting. Clearing the
        // handle keeps the destructor from closing it again.
        WaitForSingleObject(m_hWorkerThread, INFINITE);
        CloseHandle(m_hWorkerThread);
        m_hWorkerThread = nullptr;
    }
    CQuorSetupWizard &s = *m_pSheet;
    // CWizFinish sets this flag when it is shown. On the way in it is FALSE and Next runs
    // OnWizardNext; after the summary it is TRUE and Back runs OnWizardBack.
    if (s.m_bWizThrough)
    {
        // Back from the summary: pass Back on, once; forward again leads to the summary.
        s.m_bWizThrough = FALSE;
        s.SetWizardButtons(PSWIZB_BACK | PSWIZB_NEXT);
        s.PressButton(PSBTN_BACK);
    }
    else
        s.PressButton(PSBTN_NEXT);
    return 0;
}

LRESULT CWizSelTarget::OnChangeDeviceState(WPARAM wParam, LPARAM)
{
    CQuorSetupWizard &s = *m_pSheet;
    // Having the boot disk as cache device enables Next even when wParam is zero; OnWizardNext
    // still does its own count.
    const bool bootCache = s.m_pCacheDevice && s.m_pCacheDevice->isBootDisk();
    s.SetWizardButtons(wParam > 0 || bootCache ? (PSWIZB_BACK | PSWIZB_NEXT) : PSWIZB_BACK);
    return 1;
}

LRESULT CWizSelTarget::OnWizardNext()
{
    const int checked = m_list.getTargetDeviceCount();
    if (checked == 0)
    {
        // Refused, but not silently: the page is hidden, and the user must know to go Back.
        messageBox(numbered(IDS_NO_TARGET), MB_OK | MB_ICONEXCLAMATION);
        return -1;
    }
    // One to eight checked targets pass; a ninth is refused and the page stays.
    if (checked > 8)
    {
        messageBox(numbered(593), MB_OK);
        return -1;
    }
    CQuorSetupWizard &s = *m_pSheet;
    // Cleared first, since the user can come through here again and the rows would pile up.
    s.m_arrTargetDevices.clear();
    s.m_arrTargetFlags.clear();
    for (int row = 0; row < m_list.GetItemCount(); ++row)
    {
        ULONG flag = 0;
        // Every row is stored, checked or not, and both arrays grow together, so index i means the
        // same row in each. With flags 1, 0, 1 the summary lists the first and third of three
        // entries.
        CSetupDevice *device = m_list.getTargetDevice(row, &flag);
        s.m_arrTargetDevices.push_back(device);
        s.m_arrTargetFlags.push_back(flag);
    }
    s.setAutoTarget(m_ctrlAutoTarget.GetCheck() == BST_CHECKED ? 1 : 0);
    WriteDebugLog(L"CWizSelTarget::OnWizardNext() : %d of %d rows checked", checked, m_list.GetItemCount());
    return 0;
}

LRESULT CWizSelTarget::OnWizardBack()
{
    // Automatic mode returns to the mode page directly; 0 means the page before this one.
    return m_pSheet->m_ulSetupMode == SETUPMODE_AUTO ? IDD_SELMODE : 0;
}

BOOL CWizSelTarget::OnQueryCancel()
{
    // A RAM cache setup asks the plain yes-or-no question, while the other modes lead to the
    // cancel page.
    if (m_pSheet->m_ulSetupMode == SETUPMODE_L1ONLY)
        return CWizPage::OnQueryCancel();
    return showCancelPage();
}

void CWizSelTarget::setDefaultFocus()
{
    focusSheetButton(IDC_SHEET_NEXT);
}

void CWizSelTarget::OnWindowPosChanging(WINDOWPOS *pos)
{
    // The sheet never shows this page.
    if (pos)
        pos->flags &= ~static_cast<UINT>(SWP_SHOWWINDOW);
    CWizPage::OnWindowPosChanging(pos);
}

BEGIN_MESSAGE_MAP(CWizSelTarget, CWizPage)
ON_MESSAGE(WMAPP_CHANGEDEVICESTATE, OnChangeDeviceState)
ON_MESSAGE(WMAPP_ENDSELTARGETWORKER, OnEndWorker)
ON_WM_WINDOWPOSCHANGING()
END_MESSAGE_MAP()
