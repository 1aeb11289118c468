// The wizard library as the setup program uses it: qcfghost binds Qcfgwiz.dll by ordinal on a
// booted machine, runs the silent RAM-cache setup or the interactive wizard (driven by a line
// script), and prints what the readers give back.
#include "plat/hive.h"
#include "plat/machine/folder.h"
#include "plat/machine/host.h"
#include "plat/testing/child_process.h"
#include "plat/testing/temp_dir.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace
{

namespace fs = std::filesystem;

class WizardOnMachine : public ::testing::Test
{
  protected:
    WizardOnMachine()
    {
        std::string error;
        EXPECT_TRUE(plat::machine::createMachine(folder(), config, &error, {{"hdd", 1ULL << 30}})) << error;
        fs::create_directories(wizardFolder());
        for (const char *file : {QCFGHOST, QCFGWIZ_LIBRARY, CDM_DOUBLE_LIBRARY})
            fs::copy_file(file, wizardFolder() / fs::path(file).filename());
        std::ofstream(wizardFolder() / "PelmoraCDM.json")
            << R"({"disks": [{"number": 0, "type": 1024, "size_mb": 1024, "model": "HDD", "quor_id": "SBOOT0"}]})";
        ::setenv("PELMORA_MACHINE", folder().c_str(), 1);
        machine_ = std::make_unique<plat::machine::Machine>(folder());
        machine_->setServeSocket(true);
        EXPECT_TRUE(machine_->boot(&error)) << error;
    }
    ~WizardOnMachine() override
    {
        if (machine_ && machine_->running())
        {
            const plat::nt::LeakReport &report = machine_->shutdown();
            EXPECT_TRUE(report.clean()) << report.text();
        }
        ::unsetenv("PELMORA_MACHINE");
    }

    // qcfghost's output lines and its exit code.
    std::vector<std::string> host(const std::vector<std::string> &arguments, const std::string &script = {},
                                  int *exitCode = nullptr)
    {
        std::vector<std::string> environment;
        if (!script.empty())
        {
            std::ofstream(dir_.path() / "script.txt") << script;
            environment = {"PELMORA_UI_SCRIPT=" + (dir_.path() / "script.txt").string(),
                           "PELMORA_UI_SHOTS=" + (dir_.path() / "shots").string()};
        }
        plat::ChildProcess child(wizardFolder() / "qcfghost", arguments, wizardFolder(), environment);
        std::vector<std::string> lines;
        std::string line;
        // qcfghost writes no empty line: one is the end of its output.
        while (child.readLine(line, 60000) && !line.empty())
            lines.push_back(line);
        int code = child.finish();
        if (exitCode)
            *exitCode = code;
        return lines;
    }

    fs::path folder() const
    {
        return dir_.path() / "pc";
    }
    fs::path wizardFolder() const
    {
        return plat::machine::driveDir(folder(), 'C') / "Wiz";
    }

    plat::machine::MachineConfig config;

  private:
    plat::testing::TempDir dir_;
    std::unique_ptr<plat::machine::Machine> machine_;
};

TEST_F(WizardOnMachine, TheSilentRamCacheSetupChoosesTheBootDiskWithoutAWindow)
{
    int code = -1;
    std::vector<std::string> lines = host({"0xC00C5"}, "end\n", &code);
    EXPECT_EQ(code, 0);
    const std::vector<std::string> want = {
        "start 1",
        "instdir 33 \"C:\\Program Files\\ZANDOVA\\Orvalis\\\"",
        "targets 1 checked 1",
    };
    ASSERT_GE(lines.size(), want.size());
    EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.begin() + 3), want);
    ASSERT_GE(lines.size(), 4u);
    EXPECT_NE(lines[3].find("target 0 disk 0 flag 1"), std::string::npos) << lines[3];
    EXPECT_NE(lines[3].find("quorid \"SBOOT0\""), std::string::npos) << lines[3];
    EXPECT_EQ(lines.back(), "l1 16384 dialog 0");
}

TEST_F(WizardOnMachine, TheInteractiveSetupWizardFinishesWithTheBootDiskChecked)
{
    const std::string script = "window 401\n"
                               "press next\n"
                               "window 403\n"
                               "expect-text 40302 \"C:\\\\Program Files\\\\ZANDOVA\\\\Orvalis\\\\\"\n"
                               "press next\n"
                               "wait-window 405 30s\n"
                               "expect-disabled 12325\n"
                               "click 6001\n"
                               "shot summary\n"
                               "press finish\n"
                               "end\n";
    int code = -1;
    std::vector<std::string> lines = host({"0x400C5", "262144"}, script, &code);
    ASSERT_EQ(code, 0) << (lines.empty() ? "" : lines.back());
    ASSERT_GE(lines.size(), 4u);
    EXPECT_EQ(lines[0], "start 1");
    EXPECT_EQ(lines[2], "targets 1 checked 1");
    EXPECT_NE(lines[3].find("quorid \"SBOOT0\""), std::string::npos) << lines[3];
}

TEST_F(WizardOnMachine, WithoutTheDiskManagerNothingRuns)
{
    fs::remove(wizardFolder() / "PelmoraCDM.dll");
    std::vector<std::string> lines = host({"0xC00C5"});
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines[0], "start 0");
    EXPECT_EQ(lines[1], "instdir 0 \"\"") << "the silent path did not run";
}

TEST_F(WizardOnMachine, TheOrdinalsAreBoundAsTheSetupBindsThem)
{
    // A target dialog cannot start here: QCFG_start answers 0 and every reader its none value.
    std::vector<std::string> lines = host({"0x40"});
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[0], "start 0");
    EXPECT_EQ(lines[2], "targets 0 checked 0");
    EXPECT_EQ(lines[3], "autotarget 1");
    EXPECT_EQ(lines[4], "nvc disk -1 id \"\" quorid \"\" handle none size 0 shrink 0 offset 0");
}

} // namespace
