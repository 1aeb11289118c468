// What installer custom actions rely on: libraries found by any spelling of their path, bound by
// ordinal and gone at their last FreeLibrary; volatile keys whose missing parents are volatile too.
#include "machine_fixture.h"

#include "plat/win32/module_events.h"
#include "plat/wstr.h"

#include <string>
#include <vector>

namespace
{

// Puts the probe library on drive C under the path in kLibrary and directs its log into the
// machine's directory. The probe writes a line for each stage of its life, so a test can compare
// log() with the exact order of loads and unloads it expects.
class CustomActionCalls : public MachineTest
{
  protected:
    CustomActionCalls()
    {
        std::filesystem::create_directories(driveC() / "Program Files" / "ZANDOVA" / "Orvalis");
        std::filesystem::copy_file(MODULE_PROBE,
                                   driveC() / "Program Files" / "ZANDOVA" / "Orvalis" / "Qcfgwiz.dll");
        ::setenv("PROBE_LOG", (dir.path() / "probe.log").c_str(), 1);
    }
    ~CustomActionCalls() override
    {
        ::unsetenv("PROBE_LOG");
    }
    std::vector<std::string> log()
    {
        // A log that was not written yet gives an empty list rather than a failure.
        std::vector<std::string> lines;
        std::ifstream in(dir.path() / "probe.log");
        for (std::string line; std::getline(in, line);)
            lines.push_back(line);
        return lines;
    }
    static constexpr const wchar_t *kLibrary = L"C:\\Program Files\\ZANDOVA\\Orvalis\\Qcfgwiz.dll";
};

TEST_F(CustomActionCalls, ADoubledSeparatorAndAnotherCaseNameTheSameLibrary)
{
    // InstallPath ends with a backslash, and the caller adds one and its own spelling of the name.
    HMODULE first = LoadLibraryW(L"C:\\Program Files\\ZANDOVA\\Orvalis\\\\QcfgWiz.dll");
    ASSERT_NE(first, nullptr) << GetLastError();
    HMODULE second = LoadLibraryW(L"c:\\program files\\zandova\\ORVALIS\\qcfgwiz.DLL");
    // The same handle must come back, since the doubled backslash and the changed case still name
    // one file. A second copy would have its own handle and its own count.
    EXPECT_EQ(second, first);
    // Two loads count as two references, looked up here by a third spelling; each FreeLibrary
    // below gives one back.
    EXPECT_EQ(plat::win32::moduleReferences(kLibrary), 2u);
    EXPECT_TRUE(FreeLibrary(second));
    EXPECT_TRUE(FreeLibrary(first));
    EXPECT_EQ(plat::win32::moduleReferences(kLibrary), 0u);
}

TEST_F(CustomActionCalls, TheLastFreeLibraryUnloadsAndTheNextLoadStartsAfresh)
{
    HMODULE module = LoadLibraryW(kLibrary);
    ASSERT_NE(module, nullptr);
    EXPECT_EQ(plat::win32::moduleReferences(kLibrary), 1u);
    EXPECT_TRUE(FreeLibrary(module));
    EXPECT_EQ(plat::win32::moduleReferences(kLibrary), 0u);
    // The stale handle is passed on purpose: a library that is gone must be refused and not
    // counted below zero.
    EXPECT_FALSE(FreeLibrary(module)); // no longer loaded
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
    module = LoadLibraryW(kLibrary);
    ASSERT_NE(module, nullptr);
    EXPECT_TRUE(FreeLibrary(module));
    // Two complete rounds: the second "made probe" shows that the library really left and began
    // again, instead of being kept and attached once more.
    EXPECT_EQ(log(), (std::vector<std::string>{"made probe", "attach probe", "detach probe", "gone probe",
                                               "made probe", "attach probe", "detach probe", "gone probe"}));
}

TEST_F(CustomActionCalls, ALibraryThatRefusesItsAttachIsNotLoaded)
{
    ::setenv("PROBE_REFUSE", "1", 1);
    EXPECT_EQ(LoadLibraryW(kLibrary), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_DLL_INIT_FAILED));
    ::unsetenv("PROBE_REFUSE");
    EXPECT_EQ(plat::win32::moduleReferences(kLibrary), 0u);
    // There is no "detach probe": a library that refuses its attach was never attached, so it goes
    // straight to "gone".
    EXPECT_EQ(log(), (std::vector<std::string>{"made probe", "attach probe", "gone probe"}));
}

// The window layer sets the module events from inside a library; once it is unloaded, later loads
// and unloads of other libraries call nothing of it.
TEST_F(CustomActionCalls, ModuleEventsGoWithTheLibraryThatSetThem)
{
    std::filesystem::copy_file(MODULE_EVENTS_PROBE,
                               driveC() / "Program Files" / "ZANDOVA" / "Orvalis" / "Events.dll");
    HMODULE events = LoadLibraryW(L"C:\\Program Files\\ZANDOVA\\Orvalis\\Events.dll");
    ASSERT_NE(events, nullptr) << GetLastError();
    HMODULE module = LoadLibraryW(kLibrary);
    ASSERT_NE(module, nullptr);
    EXPECT_TRUE(FreeLibrary(module));
    // Freed while no other library of the test is loaded, so the load that follows is the first
    // event it could still receive.
    EXPECT_TRUE(FreeLibrary(events));
    module = LoadLibraryW(kLibrary);
    ASSERT_NE(module, nullptr);
    EXPECT_TRUE(FreeLibrary(module));
    // The first three lines come from Events.dll, which reports its own attach too. Event lines
    // then surround the probe's load and unload and its own unload. The last four lines, from
    // after it is gone, have none.
    EXPECT_EQ(log(), (std::vector<std::string>{"made probe", "event attached probe", "attach probe",
                                               "made probe", "event attached probe", "attach probe",
                                               "event detaching probe", "detach probe", "gone probe",
                                               "event detaching probe", "detach probe", "gone probe",
                                               "made probe", "attach probe", "detach probe", "gone probe"}));
}

TEST_F(CustomActionCalls, OrdinalsAreFoundThroughTheLibrarysTable)
{
    HMODULE module = LoadLibraryW(kLibrary);
    ASSERT_NE(module, nullptr);
    auto byOrdinal = [&](uintptr_t ordinal) {
        // An ordinal travels in the name parameter as a small number in place of a pointer, so it
        // must fit in 16 bits.
        return reinterpret_cast<int (*)()>(GetProcAddress(module, reinterpret_cast<LPCSTR>(ordinal)));
    };
    ASSERT_NE(byOrdinal(1), nullptr);
    ASSERT_NE(byOrdinal(7), nullptr);
    EXPECT_EQ(byOrdinal(1)(), 1);
    EXPECT_EQ(byOrdinal(7)(), 7);
    // Name and ordinal must lead to the same function, not to two separate entries.
    EXPECT_EQ(byOrdinal(7), reinterpret_cast<int (*)()>(GetProcAddress(module, "ProbeSeventh")));
    // Zero, a gap between the existing 1 and 7, and the largest possible ordinal must all fail as
    // not found, without reaching a neighbouring entry.
    for (uintptr_t missing : {0, 2, 0xFFFF})
    {
        EXPECT_EQ(byOrdinal(missing), nullptr) << missing;
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PROC_NOT_FOUND));
    }
    EXPECT_EQ(GetProcAddress(LoadLibraryW(L"kernel32.dll"), reinterpret_cast<LPCSTR>(1)), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PROC_NOT_FOUND));
    EXPECT_TRUE(FreeLibrary(module));
    // The same ordinal worked before the library was freed. The error now blames the handle, not
    // the procedure.
    EXPECT_EQ(GetProcAddress(module, reinterpret_cast<LPCSTR>(1)), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
}

TEST_F(CustomActionCalls, ALibraryLoadedAsADataFileStartsNothingAndOffersNoProcedures)
{
    HMODULE data = LoadLibraryExW(kLibrary, nullptr, LOAD_LIBRARY_AS_DATAFILE);
    ASSERT_NE(data, nullptr) << GetLastError();
    EXPECT_TRUE(reinterpret_cast<uintptr_t>(data) & 1); // marked as Windows marks data-file handles
    EXPECT_EQ(GetProcAddress(data, "ProbeSeventh"), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
    // A data-file load is not a module reference, so the count stays 0 while this handle is open.
    EXPECT_EQ(plat::win32::moduleReferences(kLibrary), 0u);
    wchar_t file[MAX_PATH]{};
    ASSERT_GT(GetModuleFileNameW(data, file, MAX_PATH), 0u);
    EXPECT_TRUE(plat::equalsNoCase(file, kLibrary)) << plat::wideToUtf8(file);
    // Loaded as a library too, it starts and binds; each handle goes back on its own.
    HMODULE code = LoadLibraryW(kLibrary);
    ASSERT_NE(code, nullptr);
    EXPECT_NE(GetProcAddress(code, "ProbeSeventh"), nullptr);
    // Giving back the data handle must not touch the loaded library: the second try fails, yet the
    // procedure lookup through code still works.
    EXPECT_TRUE(FreeLibrary(data));
    EXPECT_FALSE(FreeLibrary(data));
    EXPECT_NE(GetProcAddress(code, "ProbeSeventh"), nullptr);
    EXPECT_TRUE(FreeLibrary(code));
    // The second parameter is reserved and must be null, so a good path does not help here.
    EXPECT_EQ(LoadLibraryExW(kLibrary, reinterpret_cast<HANDLE>(1), LOAD_LIBRARY_AS_DATAFILE), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    EXPECT_EQ(LoadLibraryExW(L"C:\\missing.dll", nullptr, LOAD_LIBRARY_AS_DATAFILE), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_MOD_NOT_FOUND));
    // Only the load as a library attaches and detaches it.
    EXPECT_EQ(log(), (std::vector<std::string>{"made probe", "attach probe", "detach probe", "gone probe"}));
}

TEST_F(CustomActionCalls, AVolatileKeysMissingParentsAreVolatileAndGoWithTheRestart)
{
    HKEY key;
    DWORD disposition = 0;
    ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, L"Software\\ZANDOVA\\Orvalis\\ShouldReboot", 0, nullptr,
                              REG_OPTION_VOLATILE, KEY_ALL_ACCESS, nullptr, &key, &disposition),
              ERROR_SUCCESS);
    EXPECT_EQ(disposition, static_cast<DWORD>(REG_CREATED_NEW_KEY));
    RegCloseKey(key);
    // A separate view of the same registry directory, used because the Win32 calls above do not
    // tell whether a key is volatile.
    plat::hive::Hive hive(dir.path());
    for (const wchar_t *path :
         {L"SOFTWARE\\ZANDOVA", L"SOFTWARE\\ZANDOVA\\Orvalis", L"SOFTWARE\\ZANDOVA\\Orvalis\\ShouldReboot"})
    {
        plat::hive::KeyInfo info;
        ASSERT_EQ(hive.queryKey(path, &info), STATUS_SUCCESS) << plat::wideToUtf8(path);
        // The first two keys were never created by name; they came into being as missing parents
        // and took the volatile option from the key below them.
        EXPECT_TRUE(info.isVolatile) << plat::wideToUtf8(path);
    }
    // A second creation opens it; a persistent key cannot go below it.
    ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, L"Software\\Zandova\\Orvalis\\ShouldReboot", 0, nullptr,
                              REG_OPTION_VOLATILE, KEY_ALL_ACCESS, nullptr, &key, &disposition),
              ERROR_SUCCESS);
    // Opened despite the different case, so the disposition tells a second creation from the
    // first.
    EXPECT_EQ(disposition, static_cast<DWORD>(REG_OPENED_EXISTING_KEY));
    RegCloseKey(key);
    // Option 0 asks for a persistent key, which would lose its parent at the next boot; hence the
    // refusal.
    EXPECT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, L"Software\\ZANDOVA\\Orvalis\\Setup", 0, nullptr, 0,
                              KEY_ALL_ACCESS, nullptr, &key, nullptr),
              ERROR_CHILD_MUST_BE_VOLATILE);

    ASSERT_EQ(hive.clearVolatile(), STATUS_SUCCESS); // what the next boot does
    // The topmost parent is gone as well, so no empty persistent key is left behind.
    EXPECT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"Software\\ZANDOVA", 0, KEY_READ, &key),
              ERROR_FILE_NOT_FOUND);
}

} // namespace
