// A machine for the tests of the control libraries: it serves its socket, so probe processes
// beside the test process reach the driver booted in it, and PELMORA_MACHINE names it from the
// moment it exists until the test ends. A machine still running at the end is shut down and must
// leave nothing behind.
#pragma once

#include "machine_fixture.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

class LibraryMachineTest : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        settings.serveSocket = true;
    }
    void TearDown() override
    {
        if (pc && pc->machine().running())
        {
            const plat::nt::LeakReport &report = pc->shutdown();
            EXPECT_TRUE(report.clean()) << report.text();
        }
        ::unsetenv("PELMORA_MACHINE");
    }

    // The machine exists (and the probes can be pointed at it) before it boots.
    void create()
    {
        pc = std::make_unique<drvtest::PelmoraMachine>(settings);
        ::setenv("PELMORA_MACHINE", pc->folder().c_str(), 1);
    }
    // Boots the machine, made from the settings first unless it exists.
    void boot()
    {
        if (!pc)
            create();
        ASSERT_TRUE(pc->boot());
    }

    // Turns LogMode on in the machine created and copies program into C:\Tools as name: the path
    // to run it by, so its log is written beside it.
    std::filesystem::path loggingProgram(const std::filesystem::path &program, const std::string &name)
    {
        {
            plat::hive::Hive hive(pc->folder());
            ULONG on = 1;
            drvtest::setValue(hive, L"SOFTWARE\\ZANDOVA\\Orvalis", L"LogMode", REG_DWORD, &on, sizeof(on));
        }
        std::filesystem::path tools = pc->folder() / "drives" / "C" / "Tools";
        std::filesystem::create_directories(tools);
        std::filesystem::copy_file(program, tools / name);
        return tools / name;
    }

    drvtest::MachineSettings settings;
    std::unique_ptr<drvtest::PelmoraMachine> pc;
};
