// The full configuration wizard on a booted machine, as processes: qcfghost binds Qcfgwiz.dll with
// the benchmark double Qbm.dll and the boot-memory checker beside it, a disk the debug flag marks
// as solid-state, and a line script walks the pages as a user would, to Finish, to the cancel page
// or to the error page; the readers then print what the setup program would read back.
#include "support/hosted_machine.h"

#include "windows.h"
#include "winreg.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

namespace
{

namespace fs = std::filesystem;

// Disk 1 reports itself as a hard disk: only QuorSetupDebugFlag makes it the SSD to cache on.
constexpr char kDisks[] =
    R"({"disks": [{"number": 0, "type": 1024, "size_mb": 1024, "model": "HDD", "quor_id": "SBOOT0"},
                  {"number": 1, "type": 1024, "size_mb": 16384, "free_mb": 8192, "model": "SSD",
                   "quor_id": "SSSD1", "volumes": [{"offset": 1048576, "size_mb": 8192, "shrinkable": 1,
                                                    "reclaim_mb": 4096}]}]})";

class FullWizardOnMachine : public systest::WizardHostMachine
{
  protected:
    FullWizardOnMachine() : WizardHostMachine(kDisks, {{"hdd", 16ULL << 30}})
    {
        for (const char *file : {"Qbm.dll", "PelmoraChkQbr.exe"})
            fs::copy_file(fs::path(PEL_STANDINS_DIR) / file, wizardFolder() / file);
        // Scores once measured: the SSD the fastest, the boot disk well accelerated by it. The run
        // holds on its first step until the script lets it go, so the progress page is seen.
        std::ofstream(wizardFolder() / "Qbm.ini")
            << "[Parameter]\nValid=1\n"
               "[Run]\nHold=QbmHold\n"
               "[Disk0]\nBase=100\nWriteThrough=400\nWriteInvalidate=400\n"
               "[Disk1]\nBase=1000\n";
        setDebugFlag(1u << 1);
    }

    static void setDebugFlag(DWORD flag)
    {
        HKEY key = nullptr;
        ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\ZANDOVA\\Orvalis", 0, nullptr, 0,
                                  KEY_SET_VALUE | KEY_WOW64_64KEY, nullptr, &key, nullptr),
                  ERROR_SUCCESS);
        EXPECT_EQ(RegSetValueExW(key, L"QuorSetupDebugFlag", 0, REG_DWORD,
                                 reinterpret_cast<const BYTE *>(&flag), sizeof(flag)),
                  ERROR_SUCCESS);
        RegCloseKey(key);
    }

    // The signature another boot manager leaves in the system disk's first sector.
    static void markSectorZero(const char mark[4])
    {
        HANDLE disk = CreateFileW(L"\\\\.\\PhysicalDrive0", GENERIC_READ | GENERIC_WRITE,
                                  FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
        ASSERT_NE(disk, INVALID_HANDLE_VALUE) << GetLastError();
        BYTE sector[512];
        DWORD moved = 0;
        ASSERT_TRUE(ReadFile(disk, sector, sizeof(sector), &moved, nullptr) && moved == sizeof(sector));
        std::memcpy(sector + 4, mark, 4);
        LARGE_INTEGER start{};
        SetFilePointerEx(disk, start, nullptr, FILE_BEGIN);
        ASSERT_TRUE(WriteFile(disk, sector, sizeof(sector), &moved, nullptr) && moved == sizeof(sector));
        CloseHandle(disk);
    }
};

struct Walk
{
    const char *name;
    bool marked;        // "$VXM" in sector 0 of the system disk
    std::string script; // from the mode page on
    int exitType;
    std::vector<std::string> readBack; // lines qcfghost prints, from the targets' count on
};

// What the readers give after Finish: the boot disk the one target, the SSD the cache device with
// `cacheMB`; device paths left out.
std::vector<std::string> readBack(int cacheMB)
{
    return {"targets 2 checked 1",
            "target 0 disk 0 flag 1 id * quorid \"SBOOT0\" handle yes",
            "target 1 disk 1 flag 0 id * quorid \"SSSD1\" handle yes",
            "autotarget 0",
            "nvc disk 1 id * quorid \"SSSD1\" handle yes size " + std::to_string(cacheMB) +
                " shrink 0 offset 0",
            "l1 0 dialog 0"};
}

// Welcome and folder pages first, each walk the same: the default folder taken.
const std::string kToModePage = "window 401\n"
                                "press next\n"
                                "window 403\n"
                                "press next\n"
                                "window 408\n";
// The progress page, kept by the held benchmark until the script lets it go.
const std::string kThroughProgress = "wait-window 409 60s\n"
                                     "wait-signal QbmHold.held\n"
                                     "expect-disabled 12324\n"
                                     "expect-text 40903 \"Measuring [Disk00]Kestrel HD7200 (C:) now.\"\n"
                                     "signal QbmHold\n";

TEST_F(FullWizardOnMachine, EachWalkEndsWithItsExitTypeAndReadsBackWhatItChose)
{
    const Walk walks[] = {
        {"recommended setup: the pages after the progress page pass by themselves", false,
         "press next\n" + kThroughProgress +
             "wait-window 405 60s\n"
             "click 6001\n"
             "press finish\n"
             "end\n",
         1, readBack(8192)},
        {"step by step: the cache device and its size chosen by hand", false,
         "click 40803\n"
         "press next\n" +
             kThroughProgress +
             "wait-window 410 60s\n"
             "click-row 41001 1\n"
             "set-text 41003 \"4\"\n"
             "press next\n"
             "wait-window 405 60s\n"
             "click 6001\n"
             "press finish\n"
             "end\n",
         1, readBack(4096)},
        {"cancel on the summary, resuming later",
         false,
         "press next\n" + kThroughProgress +
             "wait-window 405 60s\n"
             "press cancel\n"
             "wait-window 406 10s\n"
             "press finish\n"
             "end\n",
         3,
         {}},
        {"another boot manager's mark on the system disk",
         true,
         "press next\n"
         "wait-window 407 60s\n"
         "expect-text 40701 \"Setup is aborted because Vaultix is installed. ( 550 )\"\n"
         "press finish\n"
         "end\n",
         2,
         {}},
    };
    for (const Walk &walk : walks)
    {
        SCOPED_TRACE(walk.name);
        if (walk.marked)
            markSectorZero("$VXM");
        int code = -1;
        std::vector<std::string> lines = qcfghost({"0xFD", "262144"}, kToModePage + walk.script, &code);
        ASSERT_EQ(code, 0) << (lines.empty() ? "no output" : lines.back());
        ASSERT_GE(lines.size(), 3u);
        EXPECT_EQ(lines[0], "start " + std::to_string(walk.exitType));
        EXPECT_EQ(lines[1], "instdir 33 \"C:\\Program Files\\ZANDOVA\\Orvalis\\\"");
        if (walk.readBack.empty())
            continue;
        std::vector<std::string> read;
        for (size_t i = 2; i < lines.size(); ++i)
            read.push_back(std::regex_replace(lines[i], std::regex(R"( id "[^"]*")"), " id *"));
        EXPECT_EQ(read, walk.readBack);
    }
}

} // namespace

// The target dialog where the disk manager binds only the cache device: the system disk is no
// target it can offer.
class TargetDialogOnMachine : public systest::WizardHostMachine
{
  protected:
    TargetDialogOnMachine()
        : WizardHostMachine(
              R"({"disks": [{"number": 1, "type": 2147484688, "size_mb": 2048, "model": "SSD", "quor_id": "SSSD1"}]})",
              {{"ssd", 2ULL << 30}})
    {
    }
};

TEST_F(TargetDialogOnMachine, OkWithTheSystemDiskRefusedStaysWithoutAWord)
{
    const std::string script = "window 413\n"
                               "click-row 41001 0\n" // refused: nothing changes
                               "window 413\n"
                               "expect-row-state 41001 0 2 0\n"
                               "expect-row-state 41001 1 2 0\n"
                               "expect-disabled 1\n"
                               "click 6008\n" // the automatic-target text: OK becomes pressable
                               "window 413\n"
                               "expect-enabled 1\n"
                               "click 1\n" // no target: the dialog stays, no box
                               "window 413\n"
                               "expect-row-state 41001 0 2 0\n"
                               "click 2\n"
                               "end\n";
    int code = -1;
    std::vector<std::string> lines = qcfghost({"0x40"}, script, &code);
    ASSERT_EQ(code, 0) << (lines.empty() ? "no output" : lines.back());
    ASSERT_GE(lines.size(), 4u);
    EXPECT_EQ(lines[0], "start 0");
    EXPECT_EQ(lines[2], "targets 1 checked 0");
    EXPECT_NE(lines[3].find("target 0 disk 0 flag 0"), std::string::npos) << lines[3];
    EXPECT_NE(lines[3].find("handle none"), std::string::npos) << lines[3];
}
