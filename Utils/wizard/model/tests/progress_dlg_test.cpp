// The progress dialogs on a booted machine and the virtual clock: the hidden dialog's bar positions,
// status texts and end codes for each job, cancelling, a worker that cannot start; the shrink
// dialog's polls.
#include "model_machine.h"
#include "plat/clock.h"
#include "plat/faults.h"
#include "plat/wstr.h"
#include "progress_dlg.h"

#include <algorithm>
#include <chrono>
#include <thread>

namespace
{

using modeltest::ModelMachine;

// Records what the bar is told (and apart, what the worker thread told it) and the status text at
// the end; can cancel at a chosen position.
class CRecordingProgressDlg : public CProgressDlg
{
  public:
    // Static because a window procedure has no object to reach; the lists outlive the dialog and
    // are emptied when the next one opens, so only one may run at a time.
    static inline std::vector<int> s_positions;
    static inline std::vector<int> s_workerPositions;
    static inline WNDPROC s_barProc = nullptr;
    static inline CRecordingProgressDlg *s_self = nullptr;
    // -1 matches none of the positions the bar is given, so by default nothing is cancelled.
    int m_cancelAt = -1;
    CString m_statusAtEnd;
    bool m_everVisible = false;

  protected:
    // Stands in for the bar's own window procedure: it notes each PBM_SETPOS, then passes every
    // message on to s_barProc, so the control goes on working.
    static LRESULT CALLBACK barProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam)
    {
        if (msg == PBM_SETPOS)
        {
            s_positions.push_back(static_cast<int>(wParam));
            // Sent from another thread: the worker; the benchmark's reports are set on the dialog's own.
            if (InSendMessage())
                s_workerPositions.push_back(static_cast<int>(wParam));
            // A position sent by the worker is handled while the worker waits in its send, so the
            // cancellation is in place before the worker takes its next step.
            if (s_self->m_cancelAt == static_cast<int>(wParam))
                s_self->OnCancel();
        }
        return CallWindowProcW(s_barProc, hwnd, msg, wParam, lParam);
    }
    BOOL OnInitDialog() override
    {
        // Emptied before the base class runs, so that nothing from the previous dialog is mixed
        // into this run.
        s_positions.clear();
        s_workerPositions.clear();
        s_self = this;
        BOOL result = CProgressDlg::OnInitDialog();
        // Must follow the base call, which gives m_ctrlProgress its window. A position set
        // directly inside that call is therefore not recorded.
        s_barProc = reinterpret_cast<WNDPROC>(
            SetWindowLongPtrW(m_ctrlProgress.m_hWnd, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(&barProc)));
        return result;
    }
    LRESULT OnEndWorkerRecorded(WPARAM wParam, LPARAM lParam)
    {
        // Visibility and text are sampled here, while the window still exists and before the base
        // handler deals with the end of the worker. Visibility is thus checked at this one moment,
        // not throughout the run.
        m_everVisible = IsWindowVisible();
        WCHAR text[256] = {};
        ::GetDlgItemTextW(m_hWnd, IDC_PROGRESS_STATUS, text, 256);
        m_statusAtEnd = text;
        return CProgressDlg::OnEndWorker(wParam, lParam);
    }
    DECLARE_MESSAGE_MAP()
};

// MFC searches the derived map first, so this entry replaces the base handler; OnEndWorkerRecorded
// has to call it itself or the dialog would miss the worker's end.
BEGIN_MESSAGE_MAP(CRecordingProgressDlg, CProgressDlg)
ON_MESSAGE(WMAPP_ENDWORKER, OnEndWorkerRecorded)
END_MESSAGE_MAP()

// The shrink dialog with Escape pressed before each poll.
class CEscapingShrinkDlg : public CShrinkProgressDlg
{
  public:
    int m_escapes = 0;

  protected:
    // Cancels first and polls second, so the operation is still running, as far as the dialog
    // knows, whenever the cancel arrives.
    void OnTimer(UINT_PTR id)
    {
        ++m_escapes;
        OnCancel();
        CShrinkProgressDlg::OnTimer(id);
    }
    DECLARE_MESSAGE_MAP()
};

// Without its own entry here WM_TIMER would go to the base class's handler and no escape would be
// counted.
BEGIN_MESSAGE_MAP(CEscapingShrinkDlg, CShrinkProgressDlg)
ON_WM_TIMER()
END_MESSAGE_MAP()

// Runs a modal dialog while another thread moves the virtual clock on.
template <class Dialog> INT_PTR runModal(Dialog &dlg, std::chrono::seconds budget = std::chrono::seconds(30))
{
    std::thread time;
    INT_PTR result = 0;
    {
        // Registered before the time thread starts and released before the join, so that this
        // thread no longer counts as a participant of the clock while it is blocked waiting for
        // the other.
        plat::Clock::Participant ui;
        time = std::thread([budget] { plat::Clock::get().advance(budget); });
        result = dlg.DoModal();
    }
    // The dialog may close long before the budget is used up; the join waits until the clock has
    // been moved on by all of it.
    time.join();
    return result;
}

// The sizes follow the fixture's machine: 64 MB, and 2 GB of which 512 MB is a data volume. That
// leaves 2048 - 512 = 1536 MB, of which 1500 is given as free.
const char *kTwoDisks = R"({"disks": [{"number": 0, "type": 1024, "size_mb": 64},
                                       {"number": 1, "type": 1040, "size_mb": 2048, "free_mb": 1500}]})";

// gtest builds a new fixture for each test, so each one starts on a freshly booted machine. A
// test's own clock and dialogs are gone before pc is shut down.
class ProgressDlgTest : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        // A fatal failure in SetUp keeps the test's body from running, so no dialog is opened on a
        // machine that did not boot.
        ASSERT_TRUE(pc.boot());
        pc.configureCdm(kTwoDisks);
        pc.writeQbmIni("[Parameter]\nValid=1\n");
    }
    ModelMachine pc{{"hdd:64M", "ssd:2G,data=512M"}};
};

TEST_F(ProgressDlgTest, JobsAndTheirPositions)
{
    plat::ScopedVirtualClock clock;
    struct Case
    {
        const char *name;
        ULONG mode, flags;
        int checkResult;
        // A run that ends early shows as a shorter list: the failed check stops at 5 and never
        // reaches the 1000 that the completed jobs end with.
        std::vector<int> positions;
        // What DoModal returns: 0 for a finished job, 50 for the failed check.
        INT_PTR end;
        // Whether the disks were evaluated. The failed check and the RAM cache job still list both
        // disks, but leave their statuses at 0.
        bool statuses;
    } cases[] = {
        {"reload and evaluate", SETUPMODE_AUTO, 0, SYSCHK_NOT_RUN, {0, 5, 10, 10, 155, 300, 1000}, 0, true},
        {"a failed check", SETUPMODE_STEP, POF_SYSTEMCHECK, SYSCHK_HIBUN, {0, 5}, 50, false},
        {"RAM cache only", SETUPMODE_L1ONLY, POF_SYSTEMCHECK, SYSCHK_NOT_RUN, {0, 5, 300, 1000}, 0, false},
    };
    for (const Case &c : cases)
    {
        SCOPED_TRACE(c.name);
        CSetupDeviceSetting setting;
        setting.m_ulSetupMode = c.mode;
        setting.m_iCheckResult = c.checkResult;
        CRecordingProgressDlg dlg;
        dlg.setSetting(&setting);
        dlg.setFlags(c.flags);
        dlg.setCaption(L"Progress");
        EXPECT_EQ(runModal(dlg), c.end);
        EXPECT_EQ(CRecordingProgressDlg::s_positions, c.positions);
        EXPECT_FALSE(dlg.m_everVisible);
        EXPECT_EQ(dlg.m_hWorkerThread, nullptr);
        // Fatal, because the next lines dereference getDevice(1).
        ASSERT_EQ(setting.getDeviceCount(), 2);
        EXPECT_EQ(setting.getDevice(1)->m_ulNvcStatus != 0, c.statuses);
        EXPECT_EQ(setting.getDevice(1)->m_ulTargetStatus != 0, c.statuses);
        EXPECT_EQ(setting.m_pSystemDevice != nullptr, c.mode != SETUPMODE_L1ONLY);
        EXPECT_EQ(setting.m_iCheckResult, c.checkResult);
    }
}

TEST_F(ProgressDlgTest, ASevenStepBenchmarkMovesTheBarAndNamesTheDisk)
{
    plat::ScopedVirtualClock clock;
    pc.writeQbmIni("[Parameter]\nValid=1\n[Run]\nSteps=7\n");
    CSetupDeviceSetting setting;
    CRecordingProgressDlg dlg;
    dlg.setSetting(&setting);
    dlg.setFlags(POF_ALLBENCHMARK);
    EXPECT_EQ(runModal(dlg), 0);
    // The benchmark fills the stretch from 300 to 1000, so step k of 7 stands at 300 + 700 * k /
    // 7: 400 after the first, 1000 after the seventh. The second 1000 is the job's own end.
    std::vector<int> expected = {0, 5, 10, 10, 155, 300, 400, 500, 600, 700, 800, 900, 1000, 1000};
    EXPECT_EQ(CRecordingProgressDlg::s_positions, expected);
    EXPECT_EQ(dlg.m_statusAtEnd.Find(L"Measuring [Disk01]"), 0)
        << plat::wideToUtf8(dlg.m_statusAtEnd.GetString());
}

TEST_F(ProgressDlgTest, ABenchmarkThatDoesNotStartIsNotWaitedFor)
{
    plat::ScopedVirtualClock clock;
    // The two places a start can fail: running the benchmark and adding a disk to it. Neither
    // counts as an error of the job, which still ends with 0 at position 1000.
    for (const char *ini : {"[Run]\nFailExecute=1\n", "[Run]\nFailAddDisk=1\n"})
    {
        SCOPED_TRACE(ini);
        pc.writeQbmIni(ini);
        CSetupDeviceSetting setting;
        CRecordingProgressDlg dlg;
        dlg.setSetting(&setting);
        dlg.setFlags(POF_BENCHMARK);
        EXPECT_EQ(runModal(dlg), 0);
        EXPECT_EQ(CRecordingProgressDlg::s_positions.back(), 1000);
    }
}

TEST_F(ProgressDlgTest, CancellingEndsTheWorkerAtItsNextCheck)
{
    plat::ScopedVirtualClock clock;
    pc.writeQbmIni("[Parameter]\nValid=1\n[Run]\nSteps=7\n");
    // 10 comes before the benchmark, 400 is the first of its seven steps (300 + 100).
    for (int at : {10, 400})
    {
        SCOPED_TRACE(at);
        CSetupDeviceSetting setting;
        CRecordingProgressDlg dlg;
        dlg.setSetting(&setting);
        dlg.setFlags(POF_ALLBENCHMARK);
        dlg.m_cancelAt = at;
        // 1223 is Win32's ERROR_CANCELLED.
        EXPECT_EQ(runModal(dlg), 1223);
        // The worker stops where it was cancelled: before the benchmark at once, in it when the
        // wait ends. Steps the benchmark reported before it was stopped may still move the bar,
        // but the worker's own end never comes.
        const std::vector<int> &positions = CRecordingProgressDlg::s_positions;
        const std::vector<int> &worker = CRecordingProgressDlg::s_workerPositions;
        EXPECT_NE(std::find(positions.begin(), positions.end(), at), positions.end());
        // Fatal, because back() on an empty vector is undefined.
        ASSERT_FALSE(worker.empty());
        if (at == 10)
        {
            // An uncancelled run goes on from 10 to 155, so a last position of 10 shows that the
            // evaluation's next report never came.
            EXPECT_EQ(positions.back(), 10);
            EXPECT_EQ(worker.back(), 10);
        }
        else
            EXPECT_EQ(worker.back(), 300);
        EXPECT_EQ(dlg.m_hWorkerThread, nullptr);
    }
}

TEST_F(ProgressDlgTest, AWorkerThatCannotStartEndsTheDialogAsCancelled)
{
    plat::ScopedVirtualClock clock;
    plat::ScopedFaults faults;
    plat::Faults::arm("CreateThread", 1, STATUS_INSUFFICIENT_RESOURCES);
    CSetupDeviceSetting setting;
    CRecordingProgressDlg dlg;
    dlg.setSetting(&setting);
    EXPECT_EQ(runModal(dlg), 1223);
    // Shows that the dialog ended because of the armed fault and not for some other reason.
    EXPECT_EQ(plat::Faults::fired(), 1u);
}

TEST_F(ProgressDlgTest, ShrinkPolls)
{
    plat::ScopedVirtualClock clock;
    struct Case
    {
        const char *name;
        // Pairs of result code and percentage, one per poll. 2147483668 (0x80000014) means still
        // running and is polled again even at 100; 0 ends the operation, which counts as done only
        // at 100. The other code ends it as failed.
        const char *polls;
        bool start;
        INT_PTR end;
        int seconds; // whole seconds of virtual time at least
        int calls;
    } cases[] = {
        {"done at the third poll", "[[2147483668, 30], [2147483668, 60], [0, 100]]", true, 1, 3, 3},
        {"running at 100 % is polled on", "[[2147483668, 100], [0, 100]]", true, 1, 2, 2},
        {"failing at the first poll", "[[2147483667, 0]]", true, 0, 1, 1},
        {"finished short of 100 %", "[[0, 40]]", true, 0, 1, 1},
        {"no operation", "[]", false, 0, 0, 0},
    };
    for (const Case &c : cases)
    {
        SCOPED_TRACE(c.name);
        // The expected call counts are per case (3, then 2, then 1), so they rely on each
        // configuration starting the double's counters afresh.
        pc.configureCdm(std::string(R"({"disks": [{"number": 0, "type": 1024, "size_mb": 64},
            {"number": 1, "type": 1040, "size_mb": 2048, "free_mb": 10}], "shrink": )") +
                        c.polls + "}");
        CShrinkProgressDlg dlg;
        dlg.m_mgr.reloadQuorCDM();
        dlg.m_mgr.loadDevice();
        // Without a start m_pAsync stays unset, and the dialog must end with 0 without polling
        // once.
        if (c.start)
        {
            // Needs the device list loaded just above. The operation lands in the dialog's own
            // m_pAsync, which is what it polls once it is open.
            ASSERT_EQ(dlg.m_mgr.startShrinkVolume(dlg.m_mgr.getDevice(1)->m_szDevicePath, 1 << 20, 1 << 30,
                                                  &dlg.m_pAsync),
                      0u);
        }
        const plat::Ticks start = plat::Clock::get().now();
        EXPECT_EQ(runModal(dlg), c.end);
        EXPECT_EQ(dlg.m_ulResult, static_cast<ULONG>(c.end));
        EXPECT_GE(plat::Clock::get().now() - start, c.seconds * plat::kTicksPerSecond);
        EXPECT_EQ(pc.cdmCalls("CDM_get_shrink_progress"), c.calls);
    }
}

TEST_F(ProgressDlgTest, EscapeIsRefusedWhileTheShrinkRuns)
{
    plat::ScopedVirtualClock clock;
    pc.configureCdm(R"({"disks": [{"number": 0, "type": 1024, "size_mb": 64},
        {"number": 1, "type": 1040, "size_mb": 2048, "free_mb": 10}],
        "shrink": [[2147483668, 30], [2147483668, 60], [0, 100]]})");
    CEscapingShrinkDlg dlg;
    dlg.m_mgr.reloadQuorCDM();
    dlg.m_mgr.loadDevice();
    ASSERT_EQ(
        dlg.m_mgr.startShrinkVolume(dlg.m_mgr.getDevice(1)->m_szDevicePath, 1 << 20, 1 << 30, &dlg.m_pAsync),
        0u);
    EXPECT_EQ(runModal(dlg), 1);
    EXPECT_EQ(dlg.m_ulResult, 1u);
    // One escape per timer tick and one poll per tick: three refused cancels did not cost a poll
    // or change the result.
    EXPECT_EQ(dlg.m_escapes, 3);
    // By the time the dialog has closed it no longer holds the operation.
    EXPECT_EQ(dlg.m_pAsync, nullptr);
    EXPECT_EQ(pc.cdmCalls("CDM_get_shrink_progress"), 3);
}

} // namespace
