// The RAM cache size page and the progress page that inspects the machine.
#include "quor_setup_wizard.h"

#include "debug_log.h"
#include "process.h"
#include "winbase_sync.h"
#include "winbase_thread.h"

#include <cerrno>
#include <cwchar>

// ---- RAM cache size

CWizL1Setting::CWizL1Setting() : CWizPage(IDD_L1SETTING, 146, 150)
{
}

CWizL1Setting::~CWizL1Setting() = default;

void CWizL1Setting::DoDataExchange(CDataExchange *pDX)
{
    CWizPage::DoDataExchange(pDX);
    DDX_Control(pDX, IDC_L1_SIZES, m_ctrlSizes);
}

// The largest size OnWizardNext() accepts. A 64-bit Windows with 8192 MB gets 1024; with 4095 MB,
// or on 32-bit Windows with any amount, it is 512.
ULONG CWizL1Setting::upperLimitMB() const
{
    return m_b64BitWindows && m_ulPhysicalMB > 4095 ? 1024 : 512;
}

BOOL CWizL1Setting::OnInitDialog()
{
    WriteDebugLog(L"CWizL1Setting::OnInitDialog() IN");
    CWizPage::OnInitDialog();
    ::CheckDlgButton(m_hWnd, IDC_L1_READ, BST_CHECKED);
    static const wchar_t *const kBase64[] = {L"16", L"32", L"64", L"128", L"192", L"256"};
    static const wchar_t *const kMore64[] = {L"384", L"512", L"768", L"1024"};
    static const wchar_t *const kBase32[] = {L"16", L"32"};
    static const wchar_t *const kMore32[] = {L"64", L"128", L"192", L"256", L"384", L"512", L"768", L"1024"};
    // Bit 0 of the debug value adds the longer lists. They run up to 1024 on any machine, while
    // OnWizardNext() still applies upperLimitMB() to the choice.
    const bool debug = (m_pSheet->m_ulDebug & 1) != 0;
    // Stops at the first string the box does not take and reports it, so that the debug sizes are
    // not added behind an incomplete list.
    auto addAll = [&](const wchar_t *const *sizes, size_t count) {
        for (size_t i = 0; i < count; ++i)
            if (m_ctrlSizes.AddString(sizes[i]) < 0)
                return false;
        return true;
    };
    if (m_b64BitWindows)
    {
        if (addAll(kBase64, 6) && debug)
            addAll(kMore64, 4);
        SetDlgItemText(IDC_L1_RECOMMENDED, loadText(605));
    }
    else
    {
        if (addAll(kBase32, 2) && debug)
            addAll(kMore32, 8);
        SetDlgItemText(IDC_L1_RECOMMENDED, loadText(604));
    }
    CString current;
    // The sheet holds kilobytes and the list megabytes as text: 65536 KB becomes "64" and selects
    // that entry. A size that is not in the list, such as 100000 KB giving "97", selects nothing
    // here.
    current.Format(L"%d", static_cast<int>(m_pSheet->m_ulCurrentL1SizeKB / 1024));
    const int count = static_cast<int>(m_ctrlSizes.SendMessage(CB_GETCOUNT));
    for (int i = 0; i < count; ++i)
    {
        WCHAR text[64] = {}; // the page's own sizes: a few digits each
        // A failed read returns a negative value; the text is compared only after a successful
        // one.
        if (m_ctrlSizes.SendMessage(CB_GETLBTEXT, static_cast<WPARAM>(i), reinterpret_cast<LPARAM>(text)) >=
                0 &&
            current == text)
            m_ctrlSizes.SetCurSel(i);
    }
    SetDlgItemText(IDC_L1_MESSAGE, L"");
    CString physical;
    physical.Format(L" %d %s", static_cast<int>(m_ulPhysicalMB), loadText(602).GetString());
    SetDlgItemText(IDC_L1_PHYSICAL, physical);
    SetDlgItemText(IDC_L1_FREE, L"");
    return TRUE;
}

BOOL CWizL1Setting::OnSetActive()
{
    WriteDebugLog(L"CWizL1Setting::OnSetActive() IN");
    m_pSheet->m_bWizThrough = FALSE;
    SetDlgItemText(IDC_L1_MESSAGE, L"");
    m_bBackAllowed = isNotFirst();
    m_pSheet->SetWizardButtons((m_bBackAllowed ? PSWIZB_BACK : 0) | PSWIZB_NEXT);
    return CWizPage::OnSetActive();
}

// Takes the text of the box, typed or chosen, as decimal megabytes. An accepted size is stored in
// kilobytes in both sheet fields and 0 lets the wizard go on. Otherwise the page shows the message
// with the upper limit and stays, with -1.
LRESULT CWizL1Setting::OnWizardNext()
{
    SetDlgItemText(IDC_L1_MESSAGE, L"");
    CString text;
    m_ctrlSizes.GetWindowText(text);
    const ULONG upper = upperLimitMB();
    if (!text.IsEmpty())
    {
        errno = 0;
        ULONG value = static_cast<ULONG>(std::wcstoul(text, nullptr, 10));
        // This only writes the log. An overflowing number comes back from wcstoul as the largest
        // unsigned long, and the comparison with the limit below refuses it.
        if (errno == ERANGE)
            WriteDebugLog(L"CWizL1Setting::OnWizardNext() : %s is out of range", text.GetString());
        if (value <= upper)
        {
            // The limit has been checked by now, so the product is at most 1024 * 1024 and cannot
            // overflow.
            m_pSheet->m_ulL1SizeKB = value * 1024;
            m_pSheet->m_ulNewL1SizeKB = value * 1024;
            WriteDebugLog(L"CWizL1Setting::OnWizardNext() OUT : %u KB", m_pSheet->m_ulNewL1SizeKB);
            return 0;
        }
    }
    CString message;
    message.Format(loadText(606), 16, static_cast<int>(upper));
    SetDlgItemText(IDC_L1_MESSAGE, message);
    // Accepted sizes are multiples of 1024, so this value cannot be mistaken for one. m_ulL1SizeKB
    // keeps what it had.
    m_pSheet->m_ulNewL1SizeKB = 0xFFFF;
    WriteDebugLog(L"CWizL1Setting::OnWizardNext() OUT : refused \"%s\"", text.GetString());
    return -1;
}

void CWizL1Setting::setDefaultFocus()
{
    focusSheetButton(IDC_SHEET_NEXT);
}

void CWizL1Setting::OnWindowPosChanging(WINDOWPOS *pos)
{
    WriteDebugLog(L"CWizL1Setting::OnWindowPosChanging() : flags = 0x%X", pos ? pos->flags : 0u);
    CWizPage::OnWindowPosChanging(pos);
}

BEGIN_MESSAGE_MAP(CWizL1Setting, CWizPage)
ON_WM_WINDOWPOSCHANGING()
END_MESSAGE_MAP()

// ---- progress

CWizProgress::CWizProgress() : CWizPage(IDD_PROGRESSPAGE, 574, 575)
{
    // Both events are manual-reset and start unset. The cancel event has to stay set after it is
    // seen, because cancelled() polls it at several places and the benchmark wait looks at it as
    // well; an auto-reset event would be used up by the first look.
    m_hCancelEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    m_hBenchDoneEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (!m_hCancelEvent || !m_hBenchDoneEvent)
        WriteDebugLog(L"CWizProgress::CWizProgress() : CreateEvent failed (%u)", GetLastError());
}

CWizProgress::~CWizProgress()
{
    // The worker uses this page and both events, so its thread must have ended before the handles
    // are closed.
    if (m_hWorkerThread)
    {
        if (m_hCancelEvent)
            SetEvent(m_hCancelEvent);
        WaitForSingleObject(m_hWorkerThread, INFINITE);
        CloseHandle(m_hWorkerThread);
    }
    if (m_hCancelEvent)
        CloseHandle(m_hCancelEvent);
    if (m_hBenchDoneEvent)
        CloseHandle(m_hBenchDoneEvent);
}

void CWizProgress::DoDataExchange(CDataExchange *pDX)
{
    CWizPage::DoDataExchange(pDX);
    DDX_Control(pDX, IDC_PROGRESS_CTRL, m_ctrlProgress);
}

BOOL CWizProgress::OnInitDialog()
{
    CWizPage::OnInitDialog();
    // The worker fills 0 to 300 while it loads and queries the devices; the benchmark moves the
    // bar from 300 to 1000.
    m_ctrlProgress.SetRange32(0, 1000);
    return TRUE;
}

// Starts the inspection each time the page is shown. While the worker runs only Back is enabled,
// and a non-null m_hWorkerThread tells OnQueryCancel() and OnWizardBack() that they must stop it
// first.
BOOL CWizProgress::OnSetActive()
{
    WriteDebugLog(L"CWizProgress::OnSetActive() IN");
    m_bCancel = m_bBack = FALSE;
    m_pSheet->SetWizardButtons(PSWIZB_BACK);
    BOOL result = CWizPage::OnSetActive();
    if (result)
    {
        m_pSheet->reloadQuorCDM();
        m_bCancel = m_bBack = FALSE;
        // The event keeps its state from an earlier run that was cancelled. It has to be cleared
        // before the thread starts, or the new worker would stop at its first check.
        if (m_hCancelEvent)
            ResetEvent(m_hCancelEvent);
        m_hWorkerThread =
            reinterpret_cast<HANDLE>(_beginthreadex(nullptr, 0, threadWorker, this, 0, nullptr));
        // Without a worker no WMAPP_ENDWORKER arrives, so the page stays as it is. Back and Cancel
        // then act at once, because the handle is null.
        if (!m_hWorkerThread)
            WriteDebugLog(L"CWizProgress::OnSetActive() : the worker did not start (%u)", GetLastError());
    }
    WriteDebugLog(L"CWizProgress::OnSetActive() OUT");
    return result;
}

// Called from the worker as well as from the window's thread. From the worker the send returns
// only when the window's thread has handled it.
void CWizProgress::setPos(int position)
{
    ::SendMessageW(m_ctrlProgress.m_hWnd, PBM_SETPOS, static_cast<WPARAM>(position), 0);
}

BOOL CWizProgress::cancelled() const
{
    // A timeout of 0 makes this a mere look at the event. If the event could not be created, the
    // answer is "not cancelled".
    return m_hCancelEvent && WaitForSingleObject(m_hCancelEvent, 0) == WAIT_OBJECT_0;
}

unsigned __stdcall CWizProgress::threadWorker(void *context)
{
    auto *page = static_cast<CWizProgress *>(context);
    ULONG code = page->runWorker();
    // The result has to be posted, not sent: OnEndWorker() waits for this thread to end, and a
    // send would leave each waiting for the other.
    if (!::PostMessageW(page->m_hWnd, WMAPP_ENDWORKER, code, 0))
        WriteDebugLog(L"CWizProgress::threadWorker() : PostMessage failed (%u)", GetLastError());
    return 0;
}

// Runs on the worker thread: loads the devices, checks the system, queries each device, then waits
// for the benchmark. The returned WORKER_END_ code travels to OnEndWorker() in the posted message.
ULONG CWizProgress::runWorker()
{
    WriteDebugLog(L"CWizProgress::threadWorker() IN");
    CQuorSetupWizard &s = *m_pSheet;
    setPos(0);
    ::SetDlgItemTextW(m_hWnd, IDC_PROGRESS_TEXT, loadText(539));
    setPos(0);
    s.loadDevice();
    setPos(5);
    setPos(5);
    if (CSetupDevice *system = s.getSystemDevice())
        s.m_pSystemDevice = system;
    if (CSetupDevice *boot = s.getBootDevice())
        s.m_pBootDevice = boot;
    // The result stays in the sheet, so returning to this page does not repeat a check that has
    // already run.
    if (s.m_iCheckResult == SYSCHK_NOT_RUN)
        s.m_iCheckResult = s.check();
    if (s.m_iCheckResult != SYSCHK_OK)
    {
        WriteDebugLog(L"CWizProgress::threadWorker() OUT : system check %d", s.m_iCheckResult);
        return WORKER_END_SYSTEMCHECK_FAILED;
    }
    if (cancelled())
        return WORKER_END_CANCELLED;
    setPos(10);
    setPos(10);
    const int count = s.getDeviceCount();
    for (int i = 0; i < count; ++i)
    {
        CSetupDevice *device = s.getDevice(i);
        // The cancel event is looked at after each query, so a cancel waits for one query at most.
        device->getNvcStatus();
        if (cancelled())
            return WORKER_END_CANCELLED;
        device->getTargetStatus();
        if (cancelled())
            return WORKER_END_CANCELLED;
        // Whole-number steps: with 4 devices each is 290 / 4 = 72, and the last one sets 226
        // before the bar jumps to 300. With no devices the loop body, and so the division, is not
        // reached.
        setPos((290 / count) * i + 10);
    }
    setPos(300);
    // Must precede the start of the benchmark, whose messages compare against it. Clearing the
    // done event also belongs before the start: an old signal would end the wait at once, and a
    // later reset could wipe out a new one.
    m_ulLastDisk = 0xFFFFFFFF;
    if (m_hBenchDoneEvent)
        ResetEvent(m_hBenchDoneEvent);
    ULONG code = WORKER_END_DONE;
    // Only a benchmark that started reports its end; without one there is nothing to wait for.
    if (s.executeBenchMark(m_hWnd, WMAPP_PROGRESSMEASURE, FALSE))
    {
        HANDLE events[2] = {m_hCancelEvent, m_hBenchDoneEvent};
        // If both events are set, the lower index is returned, so a cancel wins over a finished
        // benchmark. A failed wait is logged and treated like a finished one.
        DWORD waited = WaitForMultipleObjects(2, events, FALSE, INFINITE);
        if (waited == WAIT_OBJECT_0)
            code = WORKER_END_CANCELLED;
        else if (waited != WAIT_OBJECT_0 + 1)
            WriteDebugLog(L"CWizProgress::threadWorker() : wait failed (%u)", GetLastError());
    }
    else
        WriteDebugLog(L"CWizProgress::threadWorker() : no benchmark started");
    s.terminateBenchMark();
    if (code == WORKER_END_CANCELLED)
        return code;
    setPos(1000);
    Sleep(750);
    // Asked again because the user may have cancelled while the full bar was on show.
    code = cancelled() ? WORKER_END_CANCELLED : WORKER_END_DONE;
    WriteDebugLog(L"CWizProgress::threadWorker() OUT : %u", code);
    return code;
}

// Handles the benchmark's messages on the window's thread. A wParam of 1 reports the end and
// releases the worker from its wait; other values make the page fetch the current progress.
LRESULT CWizProgress::OnProgressMeasure(WPARAM wParam, LPARAM)
{
    if (wParam == 1)
    {
        if (m_hBenchDoneEvent)
            SetEvent(m_hBenchDoneEvent);
        return 1;
    }
    ULONG done = 0, all = 0, disk = 0xFFFFFFFF;
    m_pSheet->getBenchMarkProgress(&done, &all, &disk);
    // The text is loaded only when the disk changes. Both values start at 0xFFFFFFFF, so nothing
    // is replaced until a disk number is reported.
    if (disk != m_ulLastDisk)
    {
        if (CSetupDevice *device = m_pSheet->findDeviceByDiskNo(disk))
        {
            CString text;
            text.Format(loadText(541), device->getLabel().GetString());
            SetDlgItemText(IDC_PROGRESS_TEXT, text);
        }
        m_ulLastDisk = disk;
    }
    // Scales the benchmark to the upper 700 steps: 3 of 7 gives 100 * 3 + 300 = 600. A total of 0
    // is skipped, as it would divide by zero.
    if (all)
        setPos(static_cast<int>((700 / all) * done + 300));
    return 1;
}

LRESULT CWizProgress::OnEndWorker(WPARAM wParam, LPARAM)
{
    WriteDebugLog(L"CWizProgress::OnEndWorker() IN : %u", static_cast<unsigned>(wParam));
    if (m_hWorkerThread)
    {
        // The post is the worker's last real step, so this wait is short. The handle must be null
        // before PSBTN_BACK is pressed below, because OnWizardBack() refuses while it is set.
        WaitForSingleObject(m_hWorkerThread, INFINITE);
        CloseHandle(m_hWorkerThread);
        m_hWorkerThread = nullptr;
    }
    CQuorSetupWizard &s = *m_pSheet;
    if (wParam == WORKER_END_CANCELLED)
    {
        // The flags tell which request stopped the worker; if both were made, Cancel takes
        // precedence.
        if (m_bCancel)
            s.gotoCancelPage();
        else if (m_bBack)
            s.PressButton(PSBTN_BACK);
        return 0;
    }
    if (s.m_iCheckResult == SYSCHK_NOT_RUN)
        s.m_iCheckResult = s.check();
    if (s.m_iCheckResult != SYSCHK_OK)
    {
        s.gotoErrorPage();
        return 0;
    }
    s.setRecommendSetting(0x13);
    // Next has been disabled since the page was shown. It is enabled and then pressed, so the
    // wizard goes on without a click.
    s.SetWizardButtons(PSWIZB_BACK | PSWIZB_NEXT);
    s.PressButton(PSBTN_NEXT);
    return 0;
}

// With a worker running, this only signals it and holds the wizard open with FALSE. The cancel
// page follows from OnEndWorker() once the thread has ended.
BOOL CWizProgress::OnQueryCancel()
{
    if (!m_hWorkerThread)
        return showCancelPage();
    if (m_hCancelEvent)
        SetEvent(m_hCancelEvent);
    m_bCancel = TRUE;
    return FALSE;
}

LRESULT CWizProgress::OnWizardBack()
{
    if (!m_hWorkerThread)
        return 0;
    if (m_hCancelEvent)
        SetEvent(m_hCancelEvent);
    m_bBack = TRUE;
    // With all buttons off, Back cannot be clicked again while the worker winds down.
    // OnEndWorker() presses it later, and then the null handle lets the step through.
    m_pSheet->SetWizardButtons(0);
    return -1;
}

BEGIN_MESSAGE_MAP(CWizProgress, CWizPage)
ON_MESSAGE(WMAPP_ENDWORKER, OnEndWorker)
ON_MESSAGE(WMAPP_PROGRESSMEASURE, OnProgressMeasure)
END_MESSAGE_MAP()
