// The wizard library as the setup program uses it: qcfghost binds Qcfgwiz.dll by ordinal on a
// booted machine, runs the silent RAM-cache setup or the interactive wizard (driven by a line
// script), and prints what the readers give back.
#include "support/hosted_machine.h"

#include "plat/hive.h"

#include "plat/win32/ordinal_table.h"
#include "objbase.h"
#include "windows.h"

#include <gtest/gtest.h>

#include <dlfcn.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace
{

namespace fs = std::filesystem;

// One hard disk, number 0 with the id SBOOT0, is all this machine has, so a target the readers
// name can only be that disk.
class WizardOnMachine : public systest::WizardHostMachine
{
  protected:
    WizardOnMachine()
        : WizardHostMachine(
              R"({"disks": [{"number": 0, "type": 1024, "size_mb": 1024, "model": "HDD", "quor_id": "SBOOT0"}]})")
    {
    }
};

TEST_F(WizardOnMachine, TheSilentRamCacheSetupChoosesTheBootDiskWithoutAWindow)
{
    int code = -1;
    std::vector<std::string> lines = qcfghost({"0xC00C5"}, "end\n", &code);
    EXPECT_EQ(code, 0);
    const std::vector<std::string> want = {
        "start 1",
        "instdir 33 \"C:\\Program Files\\ZANDOVA\\Orvalis\\\"",
        "targets 1 checked 1",
    };
    // The size is asserted before the iterators are taken, as begin() + 3 on a shorter list would
    // be undefined. The second assertion below does the same for lines[3].
    ASSERT_GE(lines.size(), want.size());
    EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.begin() + 3), want);
    ASSERT_GE(lines.size(), 4u);
    EXPECT_NE(lines[3].find("target 0 disk 0 flag 1"), std::string::npos) << lines[3];
    EXPECT_NE(lines[3].find("quorid \"SBOOT0\""), std::string::npos) << lines[3];
    // No L1SizeKB value is written in this test, and the size comes out as 16384 KB, 16 MiB. The
    // option key test further down gets another number from the same flags.
    EXPECT_EQ(lines.back(), "l1 16384 dialog 0");
}

TEST_F(WizardOnMachine, TheInteractiveSetupWizardFinishesWithTheBootDiskChecked)
{
    // Each page is confirmed by its window number before a button is pressed, so a walk that goes
    // astray stops at the page where it did. The four backslashes in the C++ literal leave two in
    // the script's text.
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
    std::vector<std::string> lines = qcfghost({"0x400C5", "262144"}, script, &code);
    // The last printed line goes into the message; back() on an empty list would be undefined,
    // hence the test for empty.
    ASSERT_EQ(code, 0) << (lines.empty() ? "" : lines.back());
    ASSERT_GE(lines.size(), 4u);
    EXPECT_EQ(lines[0], "start 1");
    EXPECT_EQ(lines[2], "targets 1 checked 1");
    EXPECT_NE(lines[3].find("quorid \"SBOOT0\""), std::string::npos) << lines[3];
}

TEST_F(WizardOnMachine, TheSilentPathTakesTheRamCacheSizeFromTheOptionKey)
{
    // The value has to be in the registry before qcfghost starts. 262144 KB is 256 MiB, far from
    // the 16384 that the silent setup gives without it, so the last line shows which source was
    // used.
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, L"Software\\ZANDOVA\\Orvalis\\Option", 0, nullptr, 0,
                              KEY_ALL_ACCESS, nullptr, &key, nullptr),
              ERROR_SUCCESS);
    const DWORD size = 262144;
    ASSERT_EQ(
        RegSetValueExW(key, L"L1SizeKB", 0, REG_DWORD, reinterpret_cast<const BYTE *>(&size), sizeof(size)),
        ERROR_SUCCESS);
    RegCloseKey(key);
    std::vector<std::string> lines = qcfghost({"0xC00C5"});
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines[0], "start 1");
    EXPECT_EQ(lines.back(), "l1 262144 dialog 0");
}

TEST_F(WizardOnMachine, TheSilentPathWithoutAProgramFilesFolderFails)
{
    // The folder is taken away before the run. The result is then 2 where the other silent runs
    // give 1, and the directory reader gives length 0 with an empty string.
    fs::remove_all(c() / "Program Files");
    std::vector<std::string> lines = qcfghost({"0xC00C5"});
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[0], "start 2");
    EXPECT_EQ(lines[1], "instdir 0 \"\"") << "no folder chosen";
}

TEST_F(WizardOnMachine, WithoutTheDiskManagerNothingRuns)
{
    // Without this library start gives 0, which differs from the 2 of a silent setup that ran and
    // found no folder.
    fs::remove(wizardFolder() / "PelmoraCDM.dll");
    std::vector<std::string> lines = qcfghost({"0xC00C5"});
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines[0], "start 0");
    EXPECT_EQ(lines[1], "instdir 0 \"\"") << "the silent path did not run";
}

TEST_F(WizardOnMachine, TheOrdinalsAreBoundAsTheSetupBindsThem)
{
    // The L1 dialog cancelled at once (no driver answers it): 0 and every reader its none value.
    std::vector<std::string> lines = qcfghost({"0x200"}, "window 613\nescape\nend\n");
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[0], "start 0");
    EXPECT_EQ(lines[2], "targets 0 checked 0");
    EXPECT_EQ(lines[3], "autotarget 1");
    // With nothing chosen the disk number is -1 rather than 0, since 0 is a real disk.
    EXPECT_EQ(lines[4], "nvc disk -1 id \"\" quorid \"\" handle none size 0 shrink 0 offset 0");
    // An installer-time function by its name: no folder registers nothing.
    EXPECT_EQ(qcfghost({"--fn", "fnQuorCreateSchTask"}),
              std::vector<std::string>{"fnQuorCreateSchTask 0x80070057"});
}

TEST_F(WizardOnMachine, TheReadersCopyWhatFitsWithItsTerminator)
{
    // The library in this process, loaded from the machine's folder as the host loads it.
    ASSERT_TRUE(SUCCEEDED(CoInitializeEx(nullptr, COINIT_MULTITHREADED)));
    // COM is initialised on this thread before the library is loaded, and the steps at the end
    // undo both in reverse order.
    HMODULE library = LoadLibraryW(L"C:\\Wiz\\Qcfgwiz.dll");
    ASSERT_NE(library, nullptr) << GetLastError();
    // GetProcAddress takes an ordinal in place of a name when the pointer's value fits in the low
    // 16 bits. The numbers used here, 18, 1, 7, 19 and 2, are those of QCFG_init, QCFG_start,
    // QCFG_getInstDir, QCFG_getTargetDisk and QCFG_end in the table test below.
    auto init = reinterpret_cast<void (*)(ULONG)>(GetProcAddress(library, reinterpret_cast<LPCSTR>(18)));
    auto start = reinterpret_cast<ULONG (*)(ULONG, const void *)>(
        GetProcAddress(library, reinterpret_cast<LPCSTR>(1)));
    auto instDir =
        reinterpret_cast<int (*)(wchar_t *, int)>(GetProcAddress(library, reinterpret_cast<LPCSTR>(7)));
    auto targetDisk =
        reinterpret_cast<ULONG (*)(ULONG, ULONG *)>(GetProcAddress(library, reinterpret_cast<LPCSTR>(19)));
    auto end = reinterpret_cast<ULONG (*)()>(GetProcAddress(library, reinterpret_cast<LPCSTR>(2)));
    ASSERT_TRUE(init && start && instDir && targetDisk && end);
    wchar_t buffer[64];
    // The buffer is refilled with '#' before the calls whose writes matter, so that an untouched
    // character can be told from a written one.
    wmemset(buffer, L'#', 64);
    EXPECT_EQ(instDir(buffer, 64), 0);
    EXPECT_EQ(buffer[0], L'\0') << "nothing to give still terminates the buffer";
    init(0xC00C5);
    init(0xC00C5); // a second initialisation changes nothing
    ASSERT_EQ(start(0, nullptr), 1u);
    const std::wstring folder = L"C:\\Program Files\\ZANDOVA\\Orvalis\\";
    // The result counts characters without the terminator: 33 for this folder, the number that
    // qcfghost prints after instdir.
    EXPECT_EQ(instDir(buffer, 64), static_cast<int>(folder.size()));
    EXPECT_EQ(std::wstring(buffer), folder);
    wmemset(buffer, L'#', 64);
    // Capacity 10 leaves room for nine characters, C:\Progra, and the terminator. The return value
    // is the count copied, not the length needed.
    EXPECT_EQ(instDir(buffer, 10), 9) << "a string that does not fit: capacity - 1 and a terminator";
    EXPECT_EQ(std::wstring(buffer), folder.substr(0, 9));
    wmemset(buffer, L'#', 64);
    EXPECT_EQ(instDir(buffer, 0), 0);
    EXPECT_EQ(buffer[0], L'#') << "capacity 0 writes nothing";
    EXPECT_EQ(instDir(nullptr, 64), 0);
    // 7 is a value no reader here is expected to give, so it shows whether the two failing calls
    // wrote to the flag. The call for entry 0 then returns disk number 0 and sets the flag to 1.
    ULONG flag = 7;
    EXPECT_EQ(targetDisk(0xFFFFFFFF, &flag), 0xFFFFFFFFu);
    EXPECT_EQ(targetDisk(1, &flag), 0xFFFFFFFFu) << "past the one entry";
    EXPECT_EQ(flag, 7u) << "no entry leaves the flag";
    EXPECT_EQ(targetDisk(0, &flag), 0u);
    EXPECT_EQ(flag, 1u);
    // end must be called while the library is still loaded, because the function pointers lead
    // nowhere after FreeLibrary.
    end();
    FreeLibrary(library);
    CoUninitialize();
}

TEST(QcfgwizOrdinals, TheTableHoldsTheOrdinalsTheHostsBind)
{
    void *library = dlopen(QCFGWIZ_LIBRARY, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(library, nullptr) << dlerror();
    auto *table = static_cast<const PEL_ORDINAL_EXPORT *>(dlsym(library, PEL_ORDINAL_TABLE_SYMBOL));
    ASSERT_NE(table, nullptr);
    // The comparison is of whole sequences, so the table must hold these entries in this order and
    // no others. Ordinals 5, 6, 8, 16, 17 and 29 to 33 have no entry; adding an export means
    // adding its row here as well.
    const std::vector<std::pair<WORD, std::string>> want = {
        {1, "QCFG_start"},
        {2, "QCFG_end"},
        {3, "QCFG_getNvcDisk"},
        {4, "QCFG_getNvcDiskId"},
        {7, "QCFG_getInstDir"},
        {9, "QCFG_getTargetDiskId"},
        {10, "QCFG_getNvcDiskHandle"},
        {11, "QCFG_getTargetDiskHandle"},
        {12, "QCFG_getNvcSizeMB"},
        {13, "QCFG_getL1SizeKB"},
        {14, "QCFG_getL1SizeKB_Dlg"},
        {15, "QCFG_presetForNvc"},
        {18, "QCFG_init"},
        {19, "QCFG_getTargetDisk"},
        {20, "QCFG_getTargetDiskCount"},
        {21, "QCFG_getAutoTarget"},
        {22, "QCFG_getNvcShrinkInfo"},
        {23, "fnUninstallQuorPartition"},
        {24, "fnUninstallQuorComponents"},
        {25, "fnStopQuorComponents"},
        {26, "fnRebootQuorSystem"},
        {27, "QCFG_getNvcDiskQuorId"},
        {28, "QCFG_getTargetDiskQuorId"},
        {34, "fnQuorCreateSchTask"},
        {35, "fnQuorDeleteSchTask"},
    };
    std::vector<std::pair<WORD, std::string>> have;
    // An entry with ordinal 0 ends the table. Names are copied into strings, so the list does not
    // depend on the library's memory.
    for (const PEL_ORDINAL_EXPORT *e = table; e->Ordinal; ++e)
    {
        have.push_back({e->Ordinal, e->Name});
        // The address in the table must be the one the symbol's own name leads to, so binding by
        // ordinal and by name reach the same function.
        EXPECT_EQ(reinterpret_cast<void *>(e->Address), dlsym(library, e->Name)) << e->Name;
    }
    EXPECT_EQ(have, want);
    dlclose(library);
}

} // namespace
