// The wizard's page flow tests' fixture: a machine folder, the stand-in model, and a wizard run on
// the test's thread while a driver thread plays the user.
#pragma once

#include "model_standin.h"
#include "quor_setup_wizard.h"
#include "wiz_device_pages.h"

#include "plat/clock.h"
#include "plat/hive.h"
#include "plat/testing/temp_dir.h"
#include "plat/ui/driver.h"
#include "plat/wstr.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

using plat::ui::Driver;

// One disk carries both roles, as on a machine that starts from the drive holding its system.
inline constexpr BYTE kSystemBoot = SDF_SYSTEM_DISK | SDF_BOOT_DISK;

class WizardFlow : public ::testing::Test
{
  protected:
    WizardFlow()
    {
        std::filesystem::create_directories(dir.path() / "drives" / "C" / "Program Files");
        std::filesystem::create_directories(dir.path() / "registry");
        ::setenv("PELMORA_MACHINE", dir.path().c_str(), 1);
        plat::hive::setCurrent(dir.path());
        SetCurrentDirectoryW(L"C:\\");
        config = {{"memory_mb", 8192}};
        saveConfig();
        // The model is static and outlives each test, so what an earlier test left in it has to go
        // before the disks are set.
        resetStandin();
        // Disk 0 is selectable as a target because of the top bit in its target status; disk 1
        // lacks it and offers 100 GB of cache area instead.
        standin().disks = {
            {0, L"Boot HDD", 1u << 2, kSystemBoot, 10, 0x80000001u, 0},
            {1, L"Fast SSD", 1u << 3, 0, 0x80000001u, 0x40000014u, 100 * 1024},
        };
        standin().recommendCache = 1;
        standin().recommendCacheMB = 8192;
        standin().recommendTargets = {0};
    }
    // The body runs before the members are destroyed, so the hive and the variable let go of the
    // folder while it still exists.
    ~WizardFlow() override
    {
        plat::hive::clearCurrent();
        ::unsetenv("PELMORA_MACHINE");
    }
    void saveConfig()
    {
        // A change to config reaches the machine only through this call. The temporary stream
        // closes at the end of the statement, so the file is complete on return.
        std::ofstream(dir.path() / "machine.json") << config.dump();
    }

    // Runs the wizard of `flags` on this thread while `script` acts from a driver thread.
    ULONG run(ULONG flags, const std::function<void(Driver &)> &script, ULONG currentL1KB = 0)
    {
        // The wizard stays alive after the run, so a test can read its settings once the dialog
        // has closed.
        wizard = std::make_unique<CQuorSetupWizard>();
        wizard->m_ulInitFlags = flags;
        wizard->initialize(flags);
        wizard->m_ulCurrentL1SizeKB = currentL1KB;
        wizard->m_ulDebug = debug;
        // Taken on this thread, since DoModal runs here and the driver has to address this
        // thread's windows.
        const DWORD ui = GetCurrentThreadId();
        std::thread driver;
        {
            plat::Clock::Participant participant;
            driver = std::thread([&] {
                Driver d(ui);
                d.settle();
                script(d);
                // A failed ASSERT_ in the script returns only from the script, so control still
                // gets here. Closing a wizard left open lets DoModal return; otherwise the test
                // would hang.
                if (d.settle() != Driver::State::Ended)
                {
                    ADD_FAILURE() << "the wizard is still open";
                    d.onUiThread([&] { ::EndDialog(wizard->m_hWnd, 0); });
                }
            });
            wizard->DoModal();
        }
        driver.join();
        return wizard->m_ulExitType;
    }

    static HWND sheet(Driver &d)
    {
        std::vector<HWND> windows = d.topWindows(true);
        return windows.empty() ? nullptr : windows.front();
    }
    // The template of the page the sheet shows (0 when it shows none).
    static UINT shown(Driver &d)
    {
        // Page 409 is the progress page; a page that passes or stays hidden is not found and gives
        // 0.
        for (UINT id : {401u, 402u, 403u, 405u, 406u, 407u, 408u, 409u, 410u, 411u, 614u})
            if (d.findDialog(id))
                return id;
        return 0;
    }
    static bool enabled(Driver &d, int id)
    {
        plat::ui::ControlInfo info = d.read(d.control(sheet(d), id));
        return info.enabled && info.visible;
    }
    // Back, Next, Finish as the user sees them: "BNF", "-" for each one not usable.
    static std::string buttons(Driver &d)
    {
        return std::string(enabled(d, 0x3023) ? "B" : "-") + (enabled(d, 0x3024) ? "N" : "-") +
               (enabled(d, 0x3025) ? "F" : "-");
    }
    static std::wstring text(Driver &d, int id)
    {
        return d.read(d.control(sheet(d), id)).text;
    }
    static std::wstring boxText(Driver &d)
    {
        HWND box = d.findBox();
        // Without a box the text is empty, so a comparison fails with a readable message.
        return box ? d.read(d.control(box, 0xFFFF)).text : L"";
    }
    static void answer(Driver &d, int id)
    {
        HWND box = d.findBox();
        ASSERT_NE(box, nullptr);
        ASSERT_TRUE(d.click(d.control(box, id)));
    }

    // Members are destroyed in reverse order: the wizard goes first, then the folder, and the
    // clock last.
    plat::ScopedVirtualClock clock;
    plat::testing::TempDir dir;
    nlohmann::json config;
    std::unique_ptr<CQuorSetupWizard> wizard;
    ULONG debug = 0;
};
