// A simulated PC for the model's tests, booted in the test's process, with the disk-manager double
// and the benchmark double in C:\Wiz, where the bindings look for them.
#pragma once

#include "model_env.h"
#include "objbase.h"
#include "plat/com/objects.h"
#include "plat/machine/disks.h"
#include "plat/machine/folder.h"
#include "plat/machine/host.h"
#include "plat/security.h"
#include "plat/testing/temp_dir.h"
#include "plat/vds/test_seams.h"
#include "plat/win32/identity.h"
#include "windows.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

namespace modeltest
{

namespace fs = std::filesystem;

// Stands up a simulated PC in a temporary folder, boots it on request and takes it down again with
// leak checks. The constructor creates the disks, copies in the doubles and points the process at
// the folder; boot() then starts the machine and COM. Image bytes are to be written between the
// two, while configureCdm() must come before cdmCalls(), because it loads the library both use.
// The environment variable, process token and library folder are process-wide, so two instances
// must not overlap. A machine that is never booted still serves tests that need only the folder
// and the doubles.
class ModelMachine
{
  public:
    // Disks as pcsim create takes them ("hdd:64M", "ssd:2G,data=512M", "usb:2G").
    explicit ModelMachine(const std::vector<std::string> &disks, bool withDoubles = true)
    {
        std::vector<plat::machine::DiskRequest> requests(disks.size());
        std::string error;
        for (size_t i = 0; i < disks.size(); ++i)
            EXPECT_TRUE(plat::machine::parseDiskRequest(disks[i], &requests[i], &error)) << error;
        // A constructor cannot use gtest's ASSERT macros, so a failure is kept in created_ and
        // boot() returns false on it.
        created_ = plat::machine::createMachine(folder(), {}, &error, requests);
        EXPECT_TRUE(created_) << error;
        ::setenv("PELMORA_MACHINE", folder().c_str(), 1);
        plat::win32::setProcessTokenForTest(
            plat::security::Token::elevatedAdministrator(plat::security::machineUserSid(0)));
        fs::create_directories(wizFolder());
        if (withDoubles)
        {
            // copy_file throws if the target exists, so a test that brings its own libraries
            // passes withDoubles as false.
            fs::copy_file(CDM_DOUBLE_LIBRARY, wizFolder() / "PelmoraCDM.dll");
            fs::copy_file(QBM_DOUBLE_LIBRARY, wizFolder() / "Qbm.dll");
        }
        SetModelLibraryFolder(L"C:\\Wiz");
        SetQuorSetupDebugFlag(0);
        plat::com::resetSecurityForTest();
    }
    ~ModelMachine()
    {
        // The library and COM are let go before the shutdown, whose leak report has to come out
        // clean.
        if (cdm_)
            FreeLibrary(cdm_);
        if (com_)
            CoUninitialize();
        if (machine_)
        {
            const plat::nt::LeakReport &report = machine_->shutdown();
            EXPECT_TRUE(report.clean()) << report.text();
        }
        SetModelLibraryFolder(nullptr);
        plat::win32::setProcessTokenForTest(std::nullopt);
        ::unsetenv("PELMORA_MACHINE");
        EXPECT_EQ(plat::com::leakReport(), "");
    }

    // Writes bytes into a disk's image before the boot (a partition table of the test's own).
    void writeImage(int disk, uint64_t offset, const std::vector<unsigned char> &bytes)
    {
        // Opening with both in and out keeps the image's other bytes; out alone would truncate it.
        std::fstream io(fs::path(folder()) / "disks" / ("disk" + std::to_string(disk) + ".img"),
                        std::ios::in | std::ios::out | std::ios::binary);
        io.seekp(std::streamoff(offset));
        io.write(reinterpret_cast<const char *>(bytes.data()), std::streamsize(bytes.size()));
    }
    std::vector<unsigned char> readImage(int disk, uint64_t offset, size_t length)
    {
        // The buffer starts zeroed, so a read past the image's end leaves zeros in the rest.
        std::vector<unsigned char> bytes(length);
        std::ifstream in(fs::path(folder()) / "disks" / ("disk" + std::to_string(disk) + ".img"),
                         std::ios::binary);
        in.seekg(std::streamoff(offset));
        in.read(reinterpret_cast<char *>(bytes.data()), std::streamsize(length));
        return bytes;
    }

    bool boot()
    {
        if (!created_)
            return false;
        machine_ = std::make_unique<plat::machine::Machine>(folder());
        std::string error;
        bool booted = machine_->boot(&error);
        EXPECT_TRUE(booted) << error;
        com_ = booted && CoInitializeEx(nullptr, COINIT_MULTITHREADED) == S_OK;
        return booted;
    }

    // The double's configuration, in force until the next call.
    void configureCdm(const std::string &json)
    {
        // Loaded once and held until the destructor, so cdmCalls() asks the same module that was
        // configured here.
        if (!cdm_)
            cdm_ = LoadLibraryW(L"C:\\Wiz\\PelmoraCDM.dll");
        ASSERT_TRUE(cdm_);
        auto configure =
            reinterpret_cast<void (*)(const char *)>(GetProcAddress(cdm_, "CdmDouble_configure"));
        ASSERT_TRUE(configure);
        configure(json.c_str());
    }
    int cdmCalls(const char *name)
    {
        auto calls = reinterpret_cast<int (*)(const char *)>(GetProcAddress(cdm_, "CdmDouble_calls"));
        // -1 marks a missing export, which a count of 0 could not.
        return calls ? calls(name) : -1;
    }
    void writeQbmIni(const std::string &text)
    {
        std::ofstream(wizFolder() / "Qbm.ini", std::ios::trunc) << text;
    }

    fs::path folder() const
    {
        return dir_.path() / "pc";
    }
    fs::path wizFolder() const
    {
        return folder() / "drives" / "C" / "Wiz";
    }

  private:
    // Members are destroyed in reverse order, so machine_ goes before the folder it runs from.
    plat::testing::TempDir dir_;
    bool created_ = false;
    bool com_ = false;
    HMODULE cdm_ = nullptr;
    std::unique_ptr<plat::machine::Machine> machine_;
};

} // namespace modeltest
