// The cache object's world in the test's process: a scripted driver control library in the install
// folder, disks described by the test, the service's status record and request pipe served by it.
#pragma once

#include "driver_params.h"
#include "fake_driver.h"
#include "quor_cache.h"
#include "service_stand_in.h"
#include "tree_stand_in.h"

#include "plat/hive.h"
#include "plat/testing/temp_dir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <optional>
#include <thread>

namespace dmtest
{

namespace fs = std::filesystem;

// The constructor builds a temporary machine folder with the driver library and registry values in
// place; the test then describes its disks and runs the cache object against them. useDisks comes
// before driverKnows, which copies the names the first one leaves in ids. serve starts a thread
// that appends to payloads without a lock, so a test calls served before it reads them.
class CacheFixture : public ::testing::Test
{
  public:
    CacheFixture()
    {
        fs::create_directories(dir_.path() / "drives" / "C" / "Pelmora");
        fs::create_directories(dir_.path() / "registry");
        ::setenv("PELMORA_MACHINE", dir_.path().c_str(), 1);
        plat::hive::setCurrent(dir_.path());
        setText(L"SOFTWARE\\ZANDOVA\\Orvalis", L"InstallPath", L"C:\\Pelmora\\");
        setDword(QUOR_DRIVER_PARAMETERS_KEY, L"Value", 0);
        // The drives/C folder plays the part of C:, so the copy has to be there before
        // LoadLibraryW asks for C:\Pelmora\PelmoraDRV.DLL.
        fs::copy_file(FAKE_DRV_LIBRARY, dir_.path() / "drives" / "C" / "Pelmora" / "PelmoraDRV.DLL");
        module_ = LoadLibraryW(L"C:\\Pelmora\\PelmoraDRV.DLL");
        EXPECT_NE(module_, nullptr);
        auto script = reinterpret_cast<PFN_FAKE_DRV_SCRIPT>(GetProcAddress(module_, "FakeDrv_script"));
        // The pointer comes from the loaded library, so it is good for use only until the
        // destructor's FreeLibrary.
        driver = script();
    }
    ~CacheFixture() override
    {
        // The reader uses pipe and payloads, and destroying a std::thread that is still joinable
        // ends the process, so the join comes before any member goes.
        served();
        DestroyQuorCache(); // the exports' object
        FreeLibrary(module_);
        plat::hive::clearCurrent();
        ::unsetenv("PELMORA_MACHINE");
    }

    // Disks 0 to n-1, each with its own serial, and their cache names.
    void useDisks(int count, std::vector<ULONG> vdsFlags = {})
    {
        calls.disks.clear();
        // One round with an empty list, which the loop fills through rounds[0].
        vds.rounds = {{}};
        for (int i = 0; i < count; ++i)
        {
            DiskPair p = diskPair(i);
            p.vds.busType = QUOR_BUS_SATA;
            // Sizes differ by disk: 64 MiB for disk 0, 65 MiB for disk 1 and so on.
            p.vds.size = ULONGLONG(64 + i) << 20;
            if (size_t(i) < vdsFlags.size())
                p.vds.flags = vdsFlags[i];
            calls.disks.push_back(p.dm);
            vds.rounds[0].push_back(p.vds);
            ScsiAnswers answers;
            answers.pages = {0x80};
            // A test that wants another name for disk 0 sets serial0 before calling useDisks; the
            // others get SN1, SN2 and so on.
            answers.page[0x80] = serialPage(i == 0 ? serial0 : "SN" + std::to_string(i));
            calls.drive(i).inquiry = answers;
        }
        // A short-lived manager works out the names from the same scripted disks, so the tests
        // need not repeat how a name is composed. The strings are copied because the manager goes
        // when this function returns.
        CDiskMgr names;
        ids.clear();
        for (CDiskDevice *disk : names.m_disks)
            ids.push_back(disk->m_strQuorId);
        ASSERT_EQ(ids.size(), size_t(count));
    }
    // The driver knows disk i in slot i with these flags.
    void driverKnows(std::vector<ULONG> devFlags)
    {
        driver->deviceCount = ULONG(devFlags.size());
        for (size_t i = 0; i < devFlags.size(); ++i)
        {
            QB_DEVICE_INFO &record = driver->devices[i];
            // Clears whatever an earlier call left in the slot.
            record = {};
            record.osiNumber = LONG(i);
            record.devFlags = QB_DEVFLAG_PRESENT | devFlags[i];
            std::string id(ids[i].begin(), ids[i].end());
            // The copy stops at 128 bytes while identifierLength keeps the full length. ids needs
            // an entry for each flag given.
            std::memcpy(record.identifier, id.data(), std::min<size_t>(id.size(), 128));
            record.identifierLength = ULONG(id.size());
        }
    }
    // Returns copies in call order. Setting driver->calls to 0 makes the earlier calls drop out of
    // later results.
    std::vector<FAKE_DRV_CALL> callsOf(int function) const
    {
        std::vector<FAKE_DRV_CALL> found;
        for (ULONG i = 0; i < driver->calls; ++i)
            if (driver->log[i].function == function)
                found.push_back(driver->log[i]);
        return found;
    }
    static void setDword(const std::wstring &key, LPCWSTR name, DWORD value)
    {
        HKEY handle = nullptr;
        ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, key.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                                  &handle, nullptr),
                  ERROR_SUCCESS);
        RegSetValueExW(handle, name, 0, REG_DWORD, reinterpret_cast<const BYTE *>(&value), sizeof(value));
        RegCloseKey(handle);
    }
    static void setText(const std::wstring &key, LPCWSTR name, const std::wstring &value)
    {
        HKEY handle = nullptr;
        ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, key.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                                  &handle, nullptr),
                  ERROR_SUCCESS);
        RegSetValueExW(handle, name, 0, REG_SZ, reinterpret_cast<const BYTE *>(value.c_str()),
                       DWORD((value.size() + 1) * sizeof(WCHAR)));
        RegCloseKey(handle);
    }
    // A missing key and a missing value both give nullopt, so a test can tell "not written" from a
    // stored 0.
    static std::optional<DWORD> dword(const std::wstring &key, LPCWSTR name)
    {
        HKEY handle = nullptr;
        if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, key.c_str(), 0, KEY_READ, &handle) != ERROR_SUCCESS)
            return std::nullopt;
        DWORD value = 0, size = sizeof(value), type = 0;
        LSTATUS status =
            RegQueryValueExW(handle, name, nullptr, &type, reinterpret_cast<BYTE *>(&value), &size);
        RegCloseKey(handle);
        return status == ERROR_SUCCESS ? std::optional<DWORD>(value) : std::nullopt;
    }
    // Serves the request pipe for `messages` messages on a thread; their payloads.
    void serve(int messages)
    {
        // Created on the test's thread, so the server object exists before the code under test
        // sends anything.
        pipe = std::make_unique<PipeServer>();
        // The previous reader must have been joined, since assigning to a joinable std::thread
        // ends the process.
        reader = std::thread([this, messages] {
            for (int i = 0; i < messages; ++i)
            {
                std::vector<BYTE> message = pipe->receive();
                // The text starts after the first 16 bytes. A message of 16 bytes or fewer still
                // adds an empty payload, so the count matches the messages received.
                payloads.emplace_back(
                    message.size() > 16 ? reinterpret_cast<const char *>(message.data() + 16) : "");
            }
        });
    }
    // Blocks until the reader has received its full number of messages. The joinable check lets
    // the destructor call it again after a test already has.
    void served()
    {
        if (reader.joinable())
            reader.join();
    }

    plat::testing::TempDir dir_;
    HMODULE module_ = nullptr;
    FAKE_DRV_SCRIPT *driver = nullptr;
    TreeStandIn calls;
    ScriptedVds vds;
    LogCapture log;
    ServiceRecord record;
    std::string serial0 = "SN0";
    std::vector<std::wstring> ids;
    std::unique_ptr<PipeServer> pipe;
    std::thread reader;
    std::vector<std::string> payloads;
};

} // namespace dmtest
