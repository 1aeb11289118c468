// The progress page's workers (the system check, the benchmark and its wait) as the flow meets
// them: in a program of their own, labelled utils, so that they run under ThreadSanitizer in CI too.
#include "wizard_flow.h"

namespace
{

// The automatic mode is walked forward twice, so the progress page has to work again after Back,
// with a second benchmark of its own.
TEST_F(WizardFlow, RecommendedModeRunsThroughToTheSummaryAndBackLeadsToTheModePage)
{
    standin().benchmarkStarts = true;
    ULONG exit = run(0xF8, [&](Driver &d) {
        ASSERT_EQ(shown(d), 408u);
        EXPECT_EQ(buttons(d), "-N-") << "the first page has no Back";
        ASSERT_TRUE(d.press(sheet(d), L"next"));
        // progress, the cache device and the targets pass by themselves
        ASSERT_TRUE(d.waitFor([&] { return shown(d) == 405u; }, std::chrono::seconds(5)))
            << shown(d) << " " << buttons(d) << " " << plat::wideToUtf8(text(d, 40903)) << " pos "
            << d.read(d.control(sheet(d), 40902)).position;
        ASSERT_TRUE(d.press(sheet(d), L"back"));
        EXPECT_EQ(shown(d), 408u);
        ASSERT_TRUE(d.press(sheet(d), L"next"));
        ASSERT_TRUE(d.waitFor([&] { return shown(d) == 405u; }, std::chrono::seconds(5)))
            << "forward again reaches the summary, not a bounce between the hidden pages";
        // The agreement box has to be ticked first, as the summary keeps Finish disabled until
        // then.
        d.click(d.control(sheet(d), 6001));
        d.press(sheet(d), L"finish");
    });
    EXPECT_EQ(exit, static_cast<ULONG>(QCFGWIZ_EXIT_FINISH));
    EXPECT_EQ(wizard->m_ulSetupMode, static_cast<ULONG>(SETUPMODE_AUTO));
    ASSERT_NE(wizard->m_pCacheDevice, nullptr);
    EXPECT_EQ(wizard->m_pCacheDevice->m_ulDiskNumber, 1u);
    // The size is the fixture's recommendCacheMB, taken over because the user never saw the cache
    // page in this mode.
    EXPECT_EQ(wizard->m_ulCacheSizeMB, 8192u);
    EXPECT_EQ(standin().terminates, 2) << "each benchmark run was terminated";
}

TEST_F(WizardFlow, StepByStepBackFromTheSummaryLandsOnTheCacheDevicePage)
{
    // benchmarkStarts keeps its default of false here, so the flow reaches the cache page without
    // a measurement.
    ULONG exit = run(0xF8, [&](Driver &d) {
        ASSERT_TRUE(d.click(d.control(sheet(d), 40803)));
        ASSERT_TRUE(d.press(sheet(d), L"next"));
        ASSERT_TRUE(d.waitFor([&] { return shown(d) == 410u; }, std::chrono::seconds(5)));
        EXPECT_EQ(buttons(d), "BN-") << "a device is chosen, no automatic advance in this mode";
        EXPECT_EQ(text(d, 41002), L"Used area(1 - 64GB)(&S)") << "100 GB of cache area offers 64 GB";
        // The recommended 8192 MB, shown in GB.
        EXPECT_EQ(text(d, 41003), L"8");
        // 65 is one above the upper limit of 64, so Next must refuse it and keep the page open for
        // the correction to 4.
        ASSERT_TRUE(d.setText(d.control(sheet(d), 41003), L"65"));
        ASSERT_TRUE(d.press(sheet(d), L"next"));
        EXPECT_EQ(boxText(d), L"Please select the cache size from 1 to 64. (583)");
        answer(d, IDOK);
        ASSERT_TRUE(d.setText(d.control(sheet(d), 41003), L"4"));
        ASSERT_TRUE(d.press(sheet(d), L"next"));
        ASSERT_TRUE(d.waitFor([&] { return shown(d) == 405u; }, std::chrono::seconds(5)));
        ASSERT_TRUE(d.press(sheet(d), L"back"));
        ASSERT_TRUE(d.waitFor([&] { return shown(d) == 410u; }, std::chrono::seconds(5)))
            << "the hidden targets page passed Back on";
        ASSERT_TRUE(d.press(sheet(d), L"cancel"));
        EXPECT_EQ(shown(d), 406u);
        // With this box off, Finish on the cancel page ends in CANCEL; left ticked, as in the
        // benchmark test below, it ends in SUSPEND.
        d.click(d.control(sheet(d), 40602)); // the resume box off
        d.press(sheet(d), L"finish");
    });
    EXPECT_EQ(exit, static_cast<ULONG>(QCFGWIZ_EXIT_CANCEL));
    // The 4 GB typed before going on to the summary are kept in MB, even though the user went back
    // and then cancelled.
    EXPECT_EQ(wizard->m_ulCacheSizeMB, 4u * 1024);
}

TEST_F(WizardFlow, AFailedSystemCheckShowsTheErrorPageAndTheCloseBoxStillAsks)
{
    // CSystemCheck::resultTextId maps result 6 to text 553, the number at the end of the message
    // expected below.
    standin().checkResult = 6;
    ULONG exit = run(0x98, [&](Driver &d) {
        ASSERT_TRUE(d.press(sheet(d), L"next"));
        ASSERT_TRUE(d.waitFor([&] { return shown(d) == 407u; }, std::chrono::seconds(5)));
        EXPECT_EQ(text(d, 40701),
                  L"Setup is aborted because the boot drive has GUID partition table (GPT). ( 553 )");
        EXPECT_EQ(buttons(d), "--F");
        // The error page has already set the exit type to ERROR, so the final CANCEL shows that
        // answering Yes overwrites it.
        EXPECT_EQ(wizard->m_ulExitType, static_cast<ULONG>(QCFGWIZ_EXIT_ERROR));
        ASSERT_TRUE(d.close(sheet(d)));
        // The box is answered twice: No has to leave the error page as it was, and only Yes closes
        // the wizard.
        EXPECT_EQ(boxText(d), L"Are you sure you want to cancel ZANDOVA Orvalis installation ?");
        answer(d, IDNO);
        EXPECT_EQ(shown(d), 407u);
        ASSERT_TRUE(d.close(sheet(d)));
        answer(d, IDYES);
    });
    EXPECT_EQ(exit, static_cast<ULONG>(QCFGWIZ_EXIT_CANCEL)) << "Yes cancels, also after the error page";
    EXPECT_EQ(standin().terminates, 0) << "no benchmark after a failed check";
}

TEST_F(WizardFlow, CancelDuringTheBenchmarkLeavesTheWaitAndShowsTheCancelPage)
{
    standin().benchmarkStarts = true;
    standin().benchmarkEnds = false; // the measurement runs until cancelled
    ULONG exit = run(0x98, [&](Driver &d) {
        ASSERT_TRUE(d.press(sheet(d), L"next"));
        // No wait is needed to see the progress page, because without the end message it cannot
        // pass by itself.
        ASSERT_EQ(shown(d), 409u);
        EXPECT_EQ(buttons(d), "B--");
        ASSERT_TRUE(d.press(sheet(d), L"cancel"));
        // The page changes only after the worker has left its wait, so the cancel page is waited
        // for and not expected at once.
        ASSERT_TRUE(d.waitFor([&] { return shown(d) == 406u; }, std::chrono::seconds(5)));
        d.press(sheet(d), L"finish");
    });
    EXPECT_EQ(exit, static_cast<ULONG>(QCFGWIZ_EXIT_SUSPEND));
    EXPECT_EQ(standin().terminates, 1) << "the benchmark is terminated also when cancelled";
}

TEST_F(WizardFlow, BackDuringTheBenchmarkReturnsOnceTheWorkerEnded)
{
    // This is the same endless measurement as in the cancel test, but left through Back: the mode
    // page may appear only after the worker has ended, and the benchmark is still terminated
    // exactly once.
    standin().benchmarkStarts = true;
    standin().benchmarkEnds = false;
    run(0x98, [&](Driver &d) {
        ASSERT_TRUE(d.press(sheet(d), L"next"));
        ASSERT_TRUE(d.press(sheet(d), L"back"));
        ASSERT_TRUE(d.waitFor([&] { return shown(d) == 408u; }, std::chrono::seconds(5)));
        // These two presses only close the wizard; run() reports a failure if it is still open
        // after the script.
        d.press(sheet(d), L"cancel");
        d.press(sheet(d), L"finish");
    });
    EXPECT_EQ(standin().terminates, 1);
}

// Where the keyboard focus lands on each page the user sees, the whole wizard walked step by step.
TEST_F(WizardFlow, EachPageFocusesItsDefaultControl)
{
    std::filesystem::create_directories(dir.path() / "drives" / "C" / "eula" / "en-US");
    // The licence page never enables Next without a text, so the walk would stop at page 402. The
    // temporary stream closes at the end of the statement, which puts the file on disk before the
    // wizard starts.
    std::ofstream(dir.path() / "drives" / "C" / "eula" / "en-US" / "License.rtf") << "{\\rtf1 Terms}";
    struct Step
    {
        UINT page;
        int focus; // a control of the sheet (its buttons) or of the page
        std::function<void(Driver &)> act;
    };
    const auto next = [](Driver &d) { ASSERT_TRUE(d.press(sheet(d), L"next")); };
    // The steps follow the order in which the pages appear. 0x3024 is Next and 0x3025 is Finish.
    // The hidden pages have no entry, since the wait in the loop covers the time they take to
    // pass. Page 408 chooses the step-by-step mode, as page 410 would pass by itself in the
    // automatic one.
    const std::vector<Step> steps = {
        {401, 0x3024, next},
        {402, 40202,
         [](Driver &d) { // the selected radio: decline, until accepted
             ASSERT_TRUE(d.click(d.control(sheet(d), 40201)));
             ASSERT_TRUE(d.press(sheet(d), L"next"));
         }},
        {403, 0x3024, next},
        {614, 0x3024,
         [](Driver &d) {
             ASSERT_TRUE(d.select(d.control(sheet(d), 6045), 0));
             ASSERT_TRUE(d.press(sheet(d), L"next"));
         }},
        {408, 0x3024,
         [](Driver &d) {
             ASSERT_TRUE(d.click(d.control(sheet(d), 40803)));
             ASSERT_TRUE(d.press(sheet(d), L"next"));
         }},
        {410, 0x3024, next},
        {405, 0x3025, [](Driver &d) { ASSERT_TRUE(d.press(sheet(d), L"cancel")); }},
    };
    run(0x2FF, [&](Driver &d) {
        for (const Step &step : steps)
        {
            ASSERT_TRUE(d.waitFor([&] { return shown(d) == step.page; }, std::chrono::seconds(5)))
                << step.page << " expected, " << shown(d) << " shown";
            d.settle();
            HWND focus = nullptr;
            // GetFocus answers for the calling thread only, so asking from the driver thread would
            // not give the wizard's focus.
            d.onUiThread([&] { focus = GetFocus(); });
            EXPECT_EQ(focus, d.control(sheet(d), step.focus)) << "page " << step.page;
            step.act(d);
        }
        // The last step pressed Cancel on the summary, which leads to the cancel page, and Finish
        // there ends the run.
        ASSERT_EQ(shown(d), 406u);
        d.press(sheet(d), L"finish");
    });
}

} // namespace
