/*
 * Runs two progress dialogs: one that stays hidden while a worker thread loads the disks, checks
 * them and optionally benchmarks them, and one that follows a volume shrink by timer. The first
 * starts its worker from OnInitDialog, and the worker's closing message carries the code the
 * dialog ends with. Two events link the threads: one asks for cancellation, the other tells that
 * the benchmark has finished. The shrink dialog polls the disk manager once a second through an
 * operation pointer it holds until the operation ends.
 */
#include "progress_dlg.h"

#include "debug_log.h"
#include "model_env.h"

// ---- CProgressDlg ----

BEGIN_MESSAGE_MAP(CProgressDlg, CDialog)
ON_MESSAGE(WMAPP_ENDWORKER, OnEndWorker)
ON_MESSAGE(WMAPP_PROGRESSMEASURE, OnProgressMeasure)
ON_WM_WINDOWPOSCHANGING()
END_MESSAGE_MAP()

CProgressDlg::CProgressDlg(CWnd *parent)
    : CDialog(IDD_PROGRESS, parent), m_hWorkerThread(nullptr), m_hCancelEvent(nullptr),
      m_hBenchDoneEvent(nullptr), m_pSetting(nullptr), m_ulCurrentDisk(0xFFFFFFFF), m_ulFlags(0)
{
    // Both events are manual-reset and start unsignalled: cancelled() polls the cancel event again
    // and again, and a signal must outlast each look at it.
    m_hCancelEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    m_hBenchDoneEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (!m_hCancelEvent || !m_hBenchDoneEvent)
        WriteDebugLog(L"CProgressDlg::CProgressDlg() : CreateEvent() = %d.", GetLastError());
}

CProgressDlg::~CProgressDlg()
{
    // The dialog never ends before its worker; a worker still here is joined, never left running.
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

void CProgressDlg::DoDataExchange(CDataExchange *pDX)
{
    CDialog::DoDataExchange(pDX);
    DDX_Control(pDX, IDC_PROGRESS_BAR, m_ctrlProgress);
}

BOOL CProgressDlg::OnInitDialog()
{
    WriteDebugLog(L"CProgressDlg::OnInitDialog() : IN");
    CDialog::OnInitDialog();
    ShowWindow(SW_HIDE);
    SetWindowText(m_strCaption);
    m_ctrlProgress.SetRange32(0, 1000);
    // Last, because the worker updates controls that CDialog::OnInitDialog has just bound through
    // DoDataExchange.
    startWorker();
    WriteDebugLog(L"CProgressDlg::OnInitDialog() : OUT");
    return TRUE;
}

void CProgressDlg::OnWindowPosChanging(WINDOWPOS *pos)
{
    // Never shown: the show flag goes, the rest of the change passes on.
    if (pos->flags & SWP_SHOWWINDOW)
    {
        pos->flags &= ~SWP_SHOWWINDOW;
        CDialog::OnWindowPosChanging(pos);
    }
}

BOOL CProgressDlg::startWorker()
{
    WriteDebugLog(L"CProgressDlg::startWorker() : IN");
    if (m_pSetting)
        m_pSetting->reloadQuorCDM();
    if (m_hCancelEvent)
        ResetEvent(m_hCancelEvent);
    unsigned id = 0;
    uintptr_t thread = (m_pSetting && m_hCancelEvent && m_hBenchDoneEvent)
                           ? _beginthreadex(nullptr, 0, &CProgressDlg::threadWorker, this, 0, &id)
                           : 0;
    if (!thread)
    {
        // Without a worker nothing would end the hidden loop: it ends at once as cancelled.
        WriteDebugLog(L"CProgressDlg::startWorker() : _beginthreadex() = %d.", 0);
        PostMessage(WMAPP_ENDWORKER, WORKER_END_CANCELLED, 0);
        return FALSE;
    }
    m_hWorkerThread = reinterpret_cast<HANDLE>(thread);
    WriteDebugLog(L"CProgressDlg::startWorker() : OUT");
    return TRUE;
}

// While a worker is held this only asks it to stop; the dialog stays until the worker's closing
// message reaches OnEndWorker. Without a worker the dialog ends here.
void CProgressDlg::OnCancel()
{
    if (m_hWorkerThread)
    {
        WriteDebugLog(L"CProgressDlg::OnCancel() : cancel requested");
        SetEvent(m_hCancelEvent);
        return;
    }
    CDialog::OnCancel();
}

LRESULT CProgressDlg::OnEndWorker(WPARAM wParam, LPARAM)
{
    WriteDebugLog(L"CProgressDlg::OnEndWorker() : %d", static_cast<int>(wParam));
    if (m_hWorkerThread)
    {
        // The wait is short: the worker posts its message as its last act and sends nothing to
        // this thread afterwards. Clearing the handle below keeps the destructor from joining and
        // closing it again.
        WaitForSingleObject(m_hWorkerThread, INFINITE);
        CloseHandle(m_hWorkerThread);
        m_hWorkerThread = nullptr;
    }
    EndDialog(static_cast<int>(wParam));
    return 0;
}

// wParam 0 reports progress and 1 the end of the benchmark, which releases the worker from its
// wait in runWorker.
LRESULT CProgressDlg::OnProgressMeasure(WPARAM wParam, LPARAM)
{
    if (wParam == 0)
    {
        ULONG done = 0, all = 0, disk = 0xFFFFFFFF;
        m_pSetting->getBenchMarkProgress(&done, &all, &disk);
        if (disk != m_ulCurrentDisk)
        {
            if (CSetupDevice *device = m_pSetting->findDeviceByDiskNo(disk))
            {
                CString text;
                text.Format(ModelString(IDS_MEASURING), static_cast<LPCWSTR>(device->getLabel()));
                setStatus(text);
            }
            m_ulCurrentDisk = disk;
        }
        // The benchmark owns the range 300 to 1000. With 7 steps in all and 3 done, (700 / 7) * 3
        // + 300 gives 600; the check keeps a total of 0 out of the division.
        if (all != 0)
            setPos(static_cast<int>((700 / all) * done + 300));
    }
    else if (wParam == 1)
        SetEvent(m_hBenchDoneEvent);
    return 1;
}

// Called from the worker thread as well. SendMessageW returns only when the dialog's thread has
// handled the message, so that thread must keep dispatching messages while the worker runs.
void CProgressDlg::setPos(int position)
{
    ::SendMessageW(m_ctrlProgress.m_hWnd, PBM_SETPOS, static_cast<WPARAM>(position), 0);
}

void CProgressDlg::setStatus(LPCWSTR text)
{
    ::SetDlgItemTextW(m_hWnd, IDC_PROGRESS_STATUS, text);
}

// A zero timeout makes this a poll, and the manual-reset event stays signalled, so later calls
// give the same answer until startWorker resets it.
BOOL CProgressDlg::cancelled() const
{
    return WaitForSingleObject(m_hCancelEvent, 0) == WAIT_OBJECT_0;
}

unsigned __stdcall CProgressDlg::threadWorker(void *context)
{
    auto *self = static_cast<CProgressDlg *>(context);
    ULONG code = self->runWorker();
    // Posted, not sent: OnEndWorker waits for this thread to finish, and a sent message would make
    // each wait for the other.
    if (!::PostMessageW(self->m_hWnd, WMAPP_ENDWORKER, code, 0))
        WriteDebugLog(L"CProgressDlg::threadWorker() : PostMessage() = %d.", GetLastError());
    return 0;
}

// Works through the stages in order on a scale of 0 to 1000: loading up to 5, device checks from
// 10 to 300, benchmark up to 1000. Cancellation is looked at between steps, and the return value
// becomes the dialog's result.
ULONG CProgressDlg::runWorker()
{
    WriteDebugLog(L"CProgressDlg::threadWorker() : IN(0x%08x)", m_ulFlags);
    CSetupDeviceSetting &setting = *m_pSetting;
    setPos(0);
    setStatus(ModelString(IDS_INVESTIGATING));
    setting.loadDevice();
    setPos(5);
    if (setting.m_ulSetupMode != SETUPMODE_L1ONLY)
    {
        WriteDebugLog(L"CProgressDlg::threadWorker() : [not SETUPMODE_L1ONLY]");
        if (CSetupDevice *system = setting.getSystemDevice())
            setting.m_pSystemDevice = system;
        if (CSetupDevice *boot = setting.getBootDevice())
            setting.m_pBootDevice = boot;
        if (m_ulFlags & POF_SYSTEMCHECK)
        {
            if (setting.m_iCheckResult == SYSCHK_NOT_RUN)
            {
                // Abort ends a check that hangs; what an aborted check found is no verdict.
                setting.m_hAbortEvent = m_hCancelEvent;
                int result = setting.check();
                setting.m_hAbortEvent = nullptr;
                if (cancelled())
                    return WORKER_END_CANCELLED;
                setting.m_iCheckResult = result;
            }
            if (setting.m_iCheckResult != SYSCHK_OK)
                return WORKER_END_SYSTEMCHECK_FAILED;
            if (cancelled())
                return WORKER_END_CANCELLED;
        }
        setPos(10);
        const int count = setting.getDeviceCount();
        for (int i = 0; i < count; ++i)
        {
            CSetupDevice *device = setting.getDevice(i);
            device->getNvcStatus();
            if (cancelled())
                return WORKER_END_CANCELLED;
            device->getTargetStatus();
            if (cancelled())
                return WORKER_END_CANCELLED;
            // With 3 devices the step is 290 / 3 = 96, so the bar goes to 10, 106 and 202 before
            // the fixed 300. The loop does not run for 0 devices, so count is not 0 in this
            // division.
            setPos((290 / count) * i + 10);
        }
    }
    setPos(300);
    if (m_ulFlags & (POF_BENCHMARK | POF_ALLBENCHMARK))
    {
        WriteDebugLog(L"CProgressDlg::threadWorker() : [ POF_BENCHMARK or POF_ALLBENCHMARK]:0x%08x ",
                      m_ulFlags);
        m_ulCurrentDisk = 0xFFFFFFFF;
        // Reset before the start: left signalled, it would end the wait below at once, and a reset
        // after the start could wipe out a quick finish.
        ResetEvent(m_hBenchDoneEvent);
        // Only a benchmark that started ends with its report; otherwise there is nothing to wait for.
        if (setting.executeBenchMark(m_hWnd, WMAPP_PROGRESSMEASURE, (m_ulFlags & POF_ALLBENCHMARK) != 0))
        {
            // Cancel comes first because the wait reports the lowest signalled index, so a cancel
            // beats a finish that arrives with it.
            HANDLE events[2] = {m_hCancelEvent, m_hBenchDoneEvent};
            DWORD wait = WaitForMultipleObjects(2, events, FALSE, INFINITE);
            if (wait == WAIT_FAILED)
                WriteDebugLog(L"CProgressDlg::threadWorker() : WaitForMultipleObjects() = %d.",
                              GetLastError());
            setting.terminateBenchMark();
            if (wait == WAIT_OBJECT_0)
                return WORKER_END_CANCELLED;
        }
        else
            setting.terminateBenchMark();
    }
    setPos(1000);
    Sleep(750);
    WriteDebugLog(L"CProgressDlg::threadWorker() : OUT");
    return cancelled() ? WORKER_END_CANCELLED : WORKER_END_DONE;
}

// ---- CShrinkProgressDlg ----

BEGIN_MESSAGE_MAP(CShrinkProgressDlg, CDialog)
ON_WM_TIMER()
END_MESSAGE_MAP()

CShrinkProgressDlg::CShrinkProgressDlg(CWnd *parent)
    : CDialog(IDD_SHRINK_PROGRESS, parent), m_pAsync(nullptr), m_nTimer(0), m_ulResult(0)
{
}

CShrinkProgressDlg::~CShrinkProgressDlg()
{
    // An operation never polled to its end is still ours to release.
    if (m_pAsync)
        m_pAsync->Release();
}

void CShrinkProgressDlg::OnCancel()
{
    if (m_pAsync)
    {
        WriteDebugLog(L"CShrinkProgressDlg::OnCancel() : refused while shrinking");
        return;
    }
    CDialog::OnCancel();
}

void CShrinkProgressDlg::DoDataExchange(CDataExchange *pDX)
{
    CDialog::DoDataExchange(pDX);
    DDX_Control(pDX, IDC_SHRINK_PROGRESS_BAR, m_ctrlProgress);
}

BOOL CShrinkProgressDlg::OnInitDialog()
{
    WriteDebugLog(L"CShrinkProgressDlg::OnInitDialog() : IN");
    CDialog::OnInitDialog();
    m_ctrlProgress.SetRange32(0, 100);
    UpdateData(FALSE);
    if (!m_pAsync)
    {
        // Nothing to follow: the dialog ends at once.
        WriteDebugLog(L"CShrinkProgressDlg::OnInitDialog() : no shrink operation");
        EndDialog(0);
        return TRUE;
    }
    if (!m_nTimer)
        m_nTimer = SetTimer(SHRINK_TIMER_ID, 1000, nullptr);
    WriteDebugLog(L"CShrinkProgressDlg::OnInitDialog() : OUT");
    return TRUE;
}

// A tick for a live operation ends in one of three ways: still running keeps polling, 0 with 100
// percent ends the dialog with 1, and anything else ends it with 0. A result of 0 at 60 percent is
// thus a failure.
void CShrinkProgressDlg::OnTimer(UINT_PTR id)
{
    if (id != SHRINK_TIMER_ID || !m_pAsync)
        return;
    ULONG percent = 0;
    ULONGLONG bytes = 0;
    CQuorCDM *cdm = m_mgr.getQuorCDM();
    ULONG result = cdm ? cdm->get_shrink_progress(m_pAsync, &percent, &bytes) : QUOR_CDM_UNRESOLVED;
    if (result == CDM_E_SHRINK_RUNNING || result == 0)
    {
        m_ctrlProgress.SetPos(static_cast<int>(percent));
        m_ctrlProgress.UpdateWindow();
        WriteDebugLog(L"CShrinkProgressDlg::OnTimer() : Shrinking: %d%%", percent);
        if (result == 0 && percent >= 100)
        {
            Sleep(750);
            m_ulResult = 1;
            KillTimer(SHRINK_TIMER_ID);
            m_nTimer = 0;
            // Cleared without Release, since the finished operation is no longer the dialog's to
            // release; left set, the destructor would release it.
            m_pAsync = nullptr;
            WriteDebugLog(L"CShrinkProgressDlg::OnTimer() : Shrinking Completed: size=0x%X%X",
                          static_cast<ULONG>(bytes >> 32), static_cast<ULONG>(bytes));
            EndDialog(1);
            return;
        }
        if (result == CDM_E_SHRINK_RUNNING)
            return; // polled on, also at 100 %
    }
    // Finished short of 100 %, or failed: the disk manager has released the operation.
    m_pAsync = nullptr;
    KillTimer(SHRINK_TIMER_ID);
    m_nTimer = 0;
    EndDialog(0);
}
