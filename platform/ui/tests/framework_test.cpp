// The framework: message maps, dialog data exchange, a hidden modal dialog that a worker drives
// (the shape of the product's progress dialog), timers, and the application object.
#include "afxwin.h"

#include "plat/clock.h"

#include <gtest/gtest.h>

#include <thread>

namespace
{

// OnInitDialog starts a worker that moves the bar and posts a note after each step. OnProgress
// records the bar's position for each note, and the worker's last message makes OnEndWorker
// collect the results and end the dialog.
class CHiddenWorkDlg : public CDialog
{
  public:
    CHiddenWorkDlg() : CDialog(300)
    {
    }
    CProgressCtrl m_progress;
    CString m_status;
    int m_checked = 1;
    std::thread m_worker;
    std::vector<int> m_positions;
    bool m_everVisible = false;

  protected:
    // The same calls run in both directions, as pDX says: from the members to the controls at the
    // start, and back on UpdateData(TRUE). The first pass also attaches m_progress to control
    // 1004.
    void DoDataExchange(CDataExchange *pDX) override
    {
        CDialog::DoDataExchange(pDX);
        DDX_Control(pDX, 1004, m_progress);
        DDX_Text(pDX, 1001, m_status);
        DDX_Check(pDX, 1003, m_checked);
    }
    BOOL OnInitDialog() override
    {
        // Has to come first: it runs the data exchange, and until then m_progress has no window
        // for the range call or the handle copy below.
        CDialog::OnInitDialog();
        ShowWindow(SW_HIDE);
        // Under the default upper limit of 100 the steps 200 and 300 would be cut to 100.
        m_progress.SetRange32(0, 1000);
        HWND self = m_hWnd;
        HWND bar = m_progress.m_hWnd;
        // Started last, when the bar is ready. The worker gets copies of the raw handles and does
        // not touch the CWnd objects, which belong to the UI thread.
        m_worker = plat::Clock::get().spawn([self, bar] {
            for (int step = 1; step <= 3; ++step)
            {
                ::SendMessageW(bar, PBM_SETPOS, static_cast<WPARAM>(step * 100), 0);
                ::PostMessageW(self, WM_APP + 0xC, 0, 0);
            }
            ::SetDlgItemTextW(self, 1001, L"done");
            ::PostMessageW(self, WM_APP + 0xB, 0, 0);
        });
        return TRUE;
    }
    LRESULT OnProgress(WPARAM, LPARAM)
    {
        m_positions.push_back(m_progress.GetPos());
        return 1;
    }
    // The join is short, since posting this message is the worker's last act. UpdateData must come
    // before EndDialog, while the controls still exist. The worker posts code 0, so the dialog
    // returns 0 + 40 = 40.
    LRESULT OnEndWorker(WPARAM code, LPARAM)
    {
        m_worker.join();
        m_everVisible = m_everVisible || IsWindowVisible();
        UpdateData(TRUE);
        EndDialog(static_cast<int>(code) + 40);
        return 0;
    }
    void OnWindowPosChanging(WINDOWPOS *pos)
    {
        // Never shown: the show flag goes, the rest passes on.
        if (pos->flags & SWP_SHOWWINDOW)
        {
            pos->flags &= ~SWP_SHOWWINDOW;
            CDialog::OnWindowPosChanging(pos);
        }
    }
    DECLARE_MESSAGE_MAP()
};

BEGIN_MESSAGE_MAP(CHiddenWorkDlg, CDialog)
ON_MESSAGE(WM_APP + 0xB, OnEndWorker)
ON_MESSAGE(WM_APP + 0xC, OnProgress)
ON_WM_WINDOWPOSCHANGING()
END_MESSAGE_MAP()

TEST(UiFramework, AHiddenModalDialogRunsItsWorkerToTheEnd)
{
    plat::ScopedVirtualClock clock;
    plat::Clock::Participant ui;
    CHiddenWorkDlg dlg;
    EXPECT_EQ(dlg.DoModal(), 40);
    EXPECT_FALSE(dlg.m_everVisible);
    EXPECT_EQ(dlg.m_status, L"done");
    EXPECT_EQ(dlg.m_checked, 1); // written to the box at start, read back at the end
    // Only the count and the last value are checked. A sent message can overtake a posted one, so
    // the first note may be handled when the bar already stands at 200, but by the third it is at
    // 300.
    ASSERT_EQ(dlg.m_positions.size(), 3u);
    EXPECT_EQ(dlg.m_positions.back(), 300);
    // DoModal destroys the window before it returns, which clears the handle.
    EXPECT_EQ(dlg.m_hWnd, nullptr);
}

class CPollDlg : public CDialog
{
  public:
    CPollDlg() : CDialog(301)
    {
    }
    int m_polls = 0;

  protected:
    BOOL OnInitDialog() override
    {
        CDialog::OnInitDialog();
        // One tick per 1000 ms, so the third poll comes after three seconds of virtual time.
        SetTimer(200, 1000, nullptr);
        return TRUE;
    }
    void OnTimer(UINT_PTR id)
    {
        if (id != 200)
            return;
        // Counts first and then compares, so the third tick ends the dialog with 1. The timer is
        // stopped before that so no fourth tick is counted.
        if (++m_polls == 3)
        {
            KillTimer(200);
            EndDialog(1);
        }
    }
    // A result of its own, so a cancelled dialog cannot be taken for one that the timer ended.
    void OnCancel() override
    {
        EndDialog(77);
    }
    DECLARE_MESSAGE_MAP()
};

BEGIN_MESSAGE_MAP(CPollDlg, CDialog)
ON_WM_TIMER()
END_MESSAGE_MAP()

TEST(UiFramework, ATimerPolledDialogEndsOnTheVirtualClock)
{
    plat::ScopedVirtualClock clock;
    const plat::Ticks start = plat::Clock::get().now();
    CPollDlg dlg;
    INT_PTR result = 0;
    std::thread time;
    {
        // The UI thread counts for idle only while the dialog runs, so the advance ends with it.
        plat::Clock::Participant ui;
        // Time is advanced from a second thread because DoModal keeps this one busy. Five seconds
        // cover the three that the polls need.
        time = std::thread([] { plat::Clock::get().advance(std::chrono::seconds(5)); });
        result = dlg.DoModal();
    }
    time.join();
    EXPECT_EQ(result, 1);
    EXPECT_EQ(dlg.m_polls, 3);
    EXPECT_GE(plat::Clock::get().now() - start, 3 * plat::kTicksPerSecond);
}

class CDataDlg : public CDialog
{
  public:
    CDataDlg() : CDialog(300)
    {
    }
    int m_number = 42;
    bool m_okRefused = false;

  protected:
    // The range check follows the exchange of the same control, because a failed check sends the
    // user back to the control exchanged last. A failure makes UpdateData return FALSE, and OnOK
    // then leaves the dialog open.
    void DoDataExchange(CDataExchange *pDX) override
    {
        DDX_Text(pDX, 1002, m_number);
        DDV_MinMaxInt(pDX, m_number, 0, 100);
    }
    BOOL OnInitDialog() override
    {
        CDialog::OnInitDialog();
        ::SendDlgItemMessageW(m_hWnd, 1002, WM_SETTEXT, 0, reinterpret_cast<LPARAM>(L"500"));
        // Both messages are posted, so they run in this order after initialisation. OK meets 500,
        // which is over the limit of 100, and is refused. Had it been accepted, the dialog would
        // close before OnAfterOk could set m_okRefused.
        PostMessage(WM_COMMAND, IDOK, 0);
        PostMessage(WM_APP, 0, 0);
        return TRUE;
    }
    LRESULT OnAfterOk(WPARAM, LPARAM)
    {
        // The first OK was refused by the validation: the dialog is still there.
        m_okRefused = true;
        // 7 lies within 0 to 100, so this OK passes validation and DoModal returns IDOK.
        SetDlgItemText(1002, L"7");
        OnOK();
        return 0;
    }
    DECLARE_MESSAGE_MAP()
};

BEGIN_MESSAGE_MAP(CDataDlg, CDialog)
ON_MESSAGE(WM_APP, OnAfterOk)
END_MESSAGE_MAP()

TEST(UiFramework, FailedValidationKeepsTheDialogOpen)
{
    CDataDlg dlg;
    EXPECT_EQ(dlg.DoModal(), IDOK);
    EXPECT_TRUE(dlg.m_okRefused);
    EXPECT_EQ(dlg.m_number, 7);
}

TEST(UiFramework, StringsLoadFromTheCallersModule)
{
    CString text;
    EXPECT_TRUE(text.LoadString(539));
    EXPECT_EQ(text, L"Setup is investigating storage devices. Please wait ...");
    CString measuring;
    measuring.LoadString(101);
    CString formatted;
    // The loaded string is itself the format, with a place for the device name.
    formatted.Format(measuring, L"Disk 1");
    EXPECT_EQ(formatted, L"Measuring Disk 1 now.");
    EXPECT_FALSE(text.LoadString(9999));
}

} // namespace
