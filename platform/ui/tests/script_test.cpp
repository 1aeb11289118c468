// Line scripts: parsing, a run that answers a box, and runs that end on a failed expectation, a
// surprise window and a wait no line answers, each naming its line.
#include "commctrl.h"
#include "winuser_window.h"

#include "plat/clock.h"
#include "plat/ui/resources.h"
#include "plat/testing/temp_dir.h"
#include "plat/ui/script.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <thread>

namespace
{

// Opens a modal dialog on the test thread while a second thread plays a text script against it,
// then checks the dialog's result and the script's verdict. The run helper parses the lines,
// starts the driver and blocks in the dialog; the driver closes whatever the script left open so
// that the modal call can return. The dialog procedure reads its delays from globals, so a test
// creates g_never and sets the delays before calling run.
HMODULE self()
{
    return plat::ui::res::moduleOf(reinterpret_cast<const void *>(&self));
}

// Manual-reset event behind the dialog's waits, which end by timeout or when run's cleanup sets
// it. Once set it stays set, so later waits on it return at once.
HANDLE g_never;
DWORD g_busyMs = INFINITE; // how long button 1003 keeps the UI thread from its messages
DWORD g_initMs = 0;        // how long the dialog's initialisation keeps it hidden

INT_PTR CALLBACK confirmDialog(HWND dlg, UINT msg, WPARAM wParam, LPARAM)
{
    if (msg == WM_INITDIALOG)
    {
        // Added before the wait below, so a script can select row 0 while the dialog is still
        // hidden.
        SendDlgItemMessageW(dlg, 1005, LB_ADDSTRING, 0, reinterpret_cast<LPARAM>(L"Disk 0"));
        if (g_initMs)
            WaitForSingleObject(g_never, g_initMs);
        return TRUE;
    }
    if (msg == WM_COMMAND && LOWORD(wParam) == IDOK)
    {
        // The box runs its own message loop inside this handler, which resumes once the driver
        // answers. Yes ends the dialog with 11; otherwise it stays open.
        if (MessageBoxW(dlg, L"Really?", L"Confirm", MB_YESNO | MB_ICONQUESTION) == IDYES)
            EndDialog(dlg, 11);
        else
            SetDlgItemTextW(dlg, 1001, L"not yet");
        return TRUE;
    }
    if (msg == WM_COMMAND && LOWORD(wParam) == 1003)
    {
        // Handles no messages while it waits. With INFINITE, it takes the SetEvent in run's
        // cleanup to free the UI thread.
        WaitForSingleObject(g_never, g_busyMs);
        return TRUE;
    }
    if (msg == WM_COMMAND && LOWORD(wParam) == IDCANCEL)
    {
        EndDialog(dlg, IDCANCEL);
        return TRUE;
    }
    return FALSE;
}

struct Outcome
{
    // 11 after Yes, IDCANCEL after Escape, -5 when run's cleanup had to end the dialog.
    INT_PTR result = 0;
    plat::ui::ScriptResult script;
};

struct RunOptions
{
    bool realClock = false;
    std::filesystem::path shots = std::filesystem::temp_directory_path();
    bool shotEach = false;
};

Outcome run(const std::string &text, const RunOptions &options = {})
{
    std::vector<plat::ui::ScriptLine> lines;
    std::string error;
    // Not an ASSERT: gtest's fatal checks need a function that returns void.
    EXPECT_TRUE(plat::ui::parseScript(text, &lines, &error)) << error;
    std::optional<plat::ScopedVirtualClock> clock;
    if (!options.realClock)
        clock.emplace();
    const DWORD ui = GetCurrentThreadId();
    Outcome r;
    std::thread driver;
    {
        // Created before the driver starts and destroyed before the join, so this thread is no
        // participant while it blocks there.
        plat::Clock::Participant participant;
        // The lambda refers to run's locals, which stay alive because run joins the thread before
        // returning.
        driver = std::thread([&] {
            plat::ui::Driver d(ui);
            r.script = plat::ui::runScript(d, lines, options.shots, options.shotEach);
            // Whatever the script left, the dialog goes, as the ended program's would.
            if (HWND box = d.findBox())
                d.click(d.control(box, IDNO));
            // Any box had to be answered first, because the dialog procedure is still inside
            // MessageBoxW until then.
            if (HWND dlg = d.findDialog(300))
            {
                // Frees a UI thread stuck in button 1003's wait, so that it can get back to its
                // messages and run the EndDialog below.
                SetEvent(g_never);
                d.settle();
                d.onUiThread([dlg] { EndDialog(dlg, -5); });
            }
        });
        r.result = DialogBoxParamW(self(), MAKEINTRESOURCEW(300), nullptr, confirmDialog, 0);
    }
    driver.join();
    return r;
}

TEST(UiScript, ParseErrorsNameTheLine)
{
    struct Case
    {
        const char *text;
        const char *error;
    } cases[] = {
        {"window 300\nfly 3\n", "line 2: unknown step 'fly'"},
        {"click\n", "line 1: 'click' takes 1 arguments"},
        {"# fine\n\ntype 5 \"open\n", "line 3: the quoted text is not closed"},
    };
    for (const Case &c : cases)
    {
        std::vector<plat::ui::ScriptLine> lines;
        std::string error;
        EXPECT_FALSE(plat::ui::parseScript(c.text, &lines, &error));
        EXPECT_EQ(error, c.error);
    }
    std::vector<plat::ui::ScriptLine> lines;
    std::string error;
    // The step name is not among the arguments, escaped quotes stay inside the second one, and the
    // trailing comment is dropped.
    ASSERT_TRUE(plat::ui::parseScript("expect-rows 5 \"a \\\"b\\\"\" c  # rows\n", &lines, &error));
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].args, (std::vector<std::wstring>{L"5", L"a \"b\"", L"c"}));
}

TEST(UiScript, NamedEventsLetAScriptHandOverToAnotherThreadAndWaitForIt)
{
    // The other thread waits for the script's signal and answers with its own.
    HANDLE go = CreateEventW(nullptr, TRUE, FALSE, L"ScriptTestGo");
    HANDLE back = CreateEventW(nullptr, TRUE, FALSE, L"ScriptTestBack");
    std::thread other([go, back] {
        WaitForSingleObject(go, INFINITE);
        SetEvent(back);
    });
    g_never = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    RunOptions real;
    // The answering thread is no participant of the clock, so this run uses real time. The 60s is
    // a limit: the wait ends once ScriptTestBack is set.
    real.realClock = true;
    Outcome r = run("window 300\n"
                    "signal ScriptTestGo\n"
                    "wait-signal ScriptTestBack 60s\n"
                    "window 300\n",
                    real);
    other.join();
    EXPECT_TRUE(r.script.ok) << "line " << r.script.line << ": " << r.script.message;
    // No one sets it: the limit on the virtual clock ends the wait, naming the line.
    r = run("window 300\nwait-signal ScriptTestNever 750ms\n");
    EXPECT_FALSE(r.script.ok);
    EXPECT_EQ(r.script.line, 2);
    EXPECT_EQ(r.script.message, "the event 'ScriptTestNever' was not set within the limit");
    CloseHandle(g_never);
    CloseHandle(back);
    CloseHandle(go);
}

TEST(UiScript, AScriptAnswersABoxAndEndsTheDialog)
{
    g_never = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    // The first round answers No, so the dialog stays and control 1001 changes; the second answers
    // Yes, which ends it with 11.
    Outcome r = run("window \"Test dialog\"\n"
                    "expect-rows 1005 \"Disk 0\"\n"
                    "expect-disabled 1007\n"
                    "click 1\n"
                    "box \"Really?\"\n"
                    "answer no\n"
                    "window 300\n"
                    "expect-text 1001 \"not yet\"\n"
                    "shot test_dialog\n"
                    "click 1\n"
                    "box\n" // any box
                    "answer yes\n"
                    "end\n");
    CloseHandle(g_never);
    EXPECT_TRUE(r.script.ok) << "line " << r.script.line << ": " << r.script.message;
    EXPECT_EQ(r.result, 11);
    auto shot = std::filesystem::temp_directory_path() / "test_dialog.png";
    EXPECT_TRUE(std::filesystem::exists(shot));
    // A file left in the shared temp directory would satisfy the exists check next time even if no
    // shot were taken.
    std::filesystem::remove(shot);
}

TEST(UiScript, FailuresNameTheirLine)
{
    struct Case
    {
        std::string text;
        int line;
        std::string message;
    } cases[] = {
        {"window 300\nexpect-text 1001 \"Ready\"\n", 2, "the text is \"Status\""},
        {"window 300\nclick 1007\n", 2, "click refused: the window is disabled"},
        {"window 300\nclick 1\nexpect-text 1001 \"x\"\n", 2, "an unexpected window appeared: \"Confirm\""},
        {"window 300\nclick 1003\nexpect-text 1001 \"x\"\n", 2,
         "the program waits for something no line answers"},
        {"window 301\n", 1, "no window 301 is shown"},
        {"window 300\nshot ../outside\n", 2,
         "'../outside' is no shot name (no folder, no separator, no \"..\")"},
        {"window 300\nshot sub\\x\n", 2, "'sub\\x' is no shot name (no folder, no separator, no \"..\")"},
        {"window 300\nshot ..\n", 2, "'..' is no shot name (no folder, no separator, no \"..\")"},
        {"window 300\nshot C:x\n", 2, "'C:x' is no shot name (no folder, no separator, no \"..\")"},
    };
    for (const Case &c : cases)
    {
        // A fresh event for each case, because cleanup may have set the last one; button 1003
        // would then return at once instead of blocking.
        g_never = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        Outcome r = run(c.text);
        CloseHandle(g_never);
        EXPECT_FALSE(r.script.ok) << c.text;
        EXPECT_EQ(r.script.line, c.line) << c.text;
        EXPECT_EQ(r.script.message, c.message) << c.text;
    }
}

TEST(UiScript, OnTheRealClockABusyUiThreadIsWaitedForByTheNextLine)
{
    struct Case
    {
        DWORD busyMs, initMs;
        const char *text;
        INT_PTR result;
    } cases[] = {
        // The action keeps the UI thread away from its messages for a while, as a program that runs
        // another process does; the next line that needs it waits for it.
        {300, 0, "window 300\nclick 1003\nclick 1\nbox \"Really?\"\nanswer yes\nend\n", 11},
        // The dialog is chosen while still hidden in its initialisation: its showing after the next
        // action is the window the script chose, not a new one.
        {INFINITE, 300, "window 300\nselect 1005 0\nexpect-text 1001 \"Status\"\nescape\nend\n", IDCANCEL},
    };
    for (const Case &c : cases)
    {
        g_never = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        // Set before run, since the dialog procedure reads them. In the first case button 1003
        // blocks for 300 ms, then click 1 gets through and Yes gives 11.
        g_busyMs = c.busyMs;
        g_initMs = c.initMs;
        Outcome r = run(c.text, {.realClock = true});
        // Back to the defaults; FailuresNameTheirLine needs INFINITE for its stuck button.
        g_busyMs = INFINITE;
        g_initMs = 0;
        CloseHandle(g_never);
        EXPECT_TRUE(r.script.ok) << c.text << "line " << r.script.line << ": " << r.script.message;
        EXPECT_EQ(r.result, c.result) << c.text;
    }
}

TEST(UiScript, EachWindowPassedIsKeptInOrderWhenAsked)
{
    plat::testing::TempDir dir;
    g_never = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    Outcome r = run("window 300\n"
                    "click 1\n"
                    "box \"Really?\"\n"
                    "answer no\n"
                    "window \"Test dialog\"\n"
                    "click 1\n"
                    "box \"Really?\"\n"
                    "answer yes\n"
                    "end\n",
                    {.shots = dir.path() / "shots", .shotEach = true});
    CloseHandle(g_never);
    EXPECT_TRUE(r.script.ok) << "line " << r.script.line << ": " << r.script.message;
    std::vector<std::string> kept;
    for (const auto &entry : std::filesystem::directory_iterator(dir.path() / "shots"))
        kept.push_back(entry.path().filename().string());
    // The iterator promises no order; the two-digit prefix makes name order the order of capture.
    std::sort(kept.begin(), kept.end());
    // One picture for each window or box line, named by the window's argument (its space turned
    // into an underscore) or as box. Clicks, answers and end add none.
    EXPECT_EQ(kept,
              (std::vector<std::string>{"01-300.png", "02-box.png", "03-Test_dialog.png", "04-box.png"}));
}

} // namespace
