// The process environment, the version test, run-time libraries, the task allocator and the ANSI
// code page, each by the rule Windows follows.
#include "machine_fixture.h"

#include "plat/win32/task_memory.h"

#include <gtest/gtest.h>

#include <string>

namespace
{

// Names match without regard to case, and a successful call returns the length without the
// terminator: "C:" gives 2. The buffer of 3 cannot hold the 10 characters of SystemRoot, so that
// call returns 11, the size to allocate for a second try.
TEST(Environment, SystemDriveIsCAndMissingNamesAreReported)
{
    wchar_t buffer[260];
    ASSERT_EQ(GetEnvironmentVariableW(L"systemdrive", buffer, 260), 2u);
    EXPECT_STREQ(buffer, L"C:");
    // Too small: the size with the terminator.
    EXPECT_EQ(GetEnvironmentVariableW(L"SystemRoot", buffer, 3), 11u);
    // Cleared first, so that the error checked below can only come from the failed lookup and not
    // from an earlier call.
    SetLastError(0);
    EXPECT_EQ(GetEnvironmentVariableW(L"PEL_NO_SUCH_VARIABLE", buffer, 260), 0u);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ENVVAR_NOT_FOUND));
}

// Three spellings of one name must reach the same variable: the second set replaces "one" instead
// of adding a second entry, and the lower-case lookup finds "two".
TEST(Environment, SetReplacesWithoutCaseAndNullDeletes)
{
    wchar_t buffer[64];
    ASSERT_TRUE(SetEnvironmentVariableW(L"PelTest", L"one"));
    ASSERT_TRUE(SetEnvironmentVariableW(L"PELTEST", L"two"));
    ASSERT_EQ(GetEnvironmentVariableW(L"peltest", buffer, 64), 3u);
    EXPECT_STREQ(buffer, L"two");
    ASSERT_TRUE(SetEnvironmentVariableW(L"PelTest", nullptr));
    EXPECT_EQ(GetEnvironmentVariableW(L"PelTest", buffer, 64), 0u);
    // Deleting is not idempotent: the variable went with the call above, so a second delete fails
    // and reports the missing name.
    EXPECT_FALSE(SetEnvironmentVariableW(L"PelTest", nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ENVVAR_NOT_FOUND));
    // An equals sign separates name from value in an environment entry, so a name that holds one
    // is refused before anything is stored.
    EXPECT_FALSE(SetEnvironmentVariableW(L"A=B", L"x"));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
}

// Gives each test a Windows version of its own by rewriting machine.json in the fixture's
// directory, then asks about it through the same call an installer makes.
class VersionTest : public MachineTest
{
  protected:
    // May be called repeatedly within one test. The version calls have to pick up the rewritten
    // file each time; a version kept from the first read would fail the loop over the cases.
    void setVersion(ULONG major, ULONG minor, ULONG spMajor, ULONG spMinor)
    {
        writeFile(dir.path() / "machine.json", nlohmannText(major, minor, spMajor, spMinor));
    }
    // The build is fixed at 9200 because no test here compares it. The memory size matters: the
    // kernel32 test expects 4096 MB back as kilobytes.
    static std::string nlohmannText(ULONG major, ULONG minor, ULONG spMajor, ULONG spMinor)
    {
        return "{\"memory_mb\": 4096, \"windows\": {\"major\": " + std::to_string(major) +
               ", \"minor\": " + std::to_string(minor) +
               ", \"build\": 9200, \"sp_major\": " + std::to_string(spMajor) +
               ", \"sp_minor\": " + std::to_string(spMinor) + "}}";
    }
    // "At least major.minor with SP spMajor.spMinor", as installers ask it.
    static BOOL atLeast(ULONG major, ULONG minor, WORD spMajor, WORD spMinor)
    {
        OSVERSIONINFOEXW want{};
        // VerifyVersionInfoW checks this size before it compares anything; with 0 it fails with
        // ERROR_INVALID_PARAMETER.
        want.dwOSVersionInfoSize = sizeof(want);
        want.dwMajorVersion = major;
        want.dwMinorVersion = minor;
        want.wServicePackMajor = spMajor;
        want.wServicePackMinor = spMinor;
        // Has to start at 0, since each macro below adds its condition to the bits already there.
        DWORDLONG mask = 0;
        VER_SET_CONDITION(mask, VER_MAJORVERSION, VER_GREATER_EQUAL);
        VER_SET_CONDITION(mask, VER_MINORVERSION, VER_GREATER_EQUAL);
        VER_SET_CONDITION(mask, VER_SERVICEPACKMAJOR, VER_GREATER_EQUAL);
        VER_SET_CONDITION(mask, VER_SERVICEPACKMINOR, VER_GREATER_EQUAL);
        // The types named here must be the ones given a condition above. A type without a
        // condition makes the call fail as a bad argument, not as an older version.
        return VerifyVersionInfoW(
            &want, VER_MAJORVERSION | VER_MINORVERSION | VER_SERVICEPACKMAJOR | VER_SERVICEPACKMINOR, mask);
    }
};

TEST_F(VersionTest, ComparesHierarchically)
{
    // Each row is a machine asked whether it is at least 6.2 with no service pack. For 5.9 the
    // lower major decides, however high the other three numbers are.
    struct Case
    {
        ULONG major, minor, spMajor, spMinor;
        bool meets62;
    } cases[] = {
        {10, 0, 0, 0, true}, // a higher major meets it although its minor is lower
        {6, 2, 0, 0, true},  {6, 3, 0, 0, true}, {6, 1, 1, 0, false}, // Windows 7 SP1 is older
        {5, 9, 9, 9, false},
    };
    for (const Case &c : cases)
    {
        setVersion(c.major, c.minor, c.spMajor, c.spMinor);
        // Reset for each row, so that ERROR_OLD_WIN_VERSION cannot be left over from the row
        // before.
        SetLastError(0);
        EXPECT_EQ(atLeast(6, 2, 0, 0), c.meets62 ? TRUE : FALSE) << c.major << "." << c.minor;
        if (!c.meets62)
        {
            EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_OLD_WIN_VERSION));
        }
    }
    // Service packs compare in order too. SP 1.0 meets SP 0.5 because major 1 beats 0 and the
    // minor no longer counts; against SP 1.1 the majors tie and minor 0 is below 1.
    setVersion(6, 2, 1, 0);
    EXPECT_TRUE(atLeast(6, 2, 0, 5));
    EXPECT_FALSE(atLeast(6, 2, 1, 1));
}

TEST_F(VersionTest, ConditionMaskPacksThreeBitsPerType)
{
    // The shift is three times the bit position of the type's flag: VER_MAJORVERSION is bit 1, so
    // VER_GREATER_EQUAL (3) lands at bit 3; VER_SERVICEPACKMAJOR is bit 5, so VER_EQUAL (1) lands
    // at bit 15.
    EXPECT_EQ(VerSetConditionMask(0, VER_MAJORVERSION, VER_GREATER_EQUAL), 3ULL << 3);
    EXPECT_EQ(VerSetConditionMask(0, VER_SERVICEPACKMAJOR, VER_EQUAL), 1ULL << 15);
    setVersion(10, 0, 0, 0);
    OSVERSIONINFOEXW want{};
    want.dwOSVersionInfoSize = sizeof(want);
    // A type without a condition, or no type at all, is a bad argument.
    EXPECT_FALSE(VerifyVersionInfoW(&want, VER_MAJORVERSION, 0));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_BAD_ARGUMENTS));
    // The condition is well formed this time, leaving the size as the fault. Version 10 does not
    // equal 0 either, but the error code shows that the size was refused before any comparison.
    want.dwOSVersionInfoSize = 0;
    EXPECT_FALSE(VerifyVersionInfoW(&want, VER_MAJORVERSION, VerSetConditionMask(0, VER_MAJORVERSION, 1)));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
}

using BOOL_PULONGLONG = BOOL(WINAPI *)(PULONGLONG);

TEST_F(VersionTest, Kernel32ResolvesToThePlatformAndAnExportCanBeHidden)
{
    setVersion(10, 0, 0, 0);
    HMODULE kernel = LoadLibraryW(L"KERNEL32.DLL");
    ASSERT_NE(kernel, nullptr);
    auto memory =
        reinterpret_cast<BOOL_PULONGLONG>(GetProcAddress(kernel, "GetPhysicallyInstalledSystemMemory"));
    ASSERT_NE(memory, nullptr);
    ULONGLONG kb = 0;
    ASSERT_TRUE(memory(&kb));
    // The configuration counts in megabytes and the call in kilobytes, hence the factor 1024.
    EXPECT_EQ(kb, 4096ULL * 1024);
    plat::win32::hideKernel32Export("GetPhysicallyInstalledSystemMemory");
    // Hiding acts on the lookup, not on the load: the module handle obtained earlier stops finding
    // the name as well.
    EXPECT_EQ(GetProcAddress(kernel, "GetPhysicallyInstalledSystemMemory"), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PROC_NOT_FOUND));
    plat::win32::hideKernel32Export("");
    EXPECT_TRUE(FreeLibrary(kernel));
}

TEST_F(VersionTest, LibrariesAreFilesOfTheDrivesFoundWithoutCase)
{
    EXPECT_EQ(LoadLibraryW(L"C:\\Tools\\Missing.dll"), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_MOD_NOT_FOUND));
    // This file exists, so the load gets past the search and fails on the content. The path below
    // differs in case from the one written here, and the error shows that the file was found all
    // the same.
    writeFile(driveC() / "Tools" / "NotALib.dll", "text, not a library");
    EXPECT_EQ(LoadLibraryW(L"c:\\tools\\notalib.DLL"), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_BAD_EXE_FORMAT));
    // The address of a local variable stands for a handle that no load returned; FreeLibrary has
    // to recognise that instead of using it.
    int notAModule = 0;
    EXPECT_FALSE(FreeLibrary(reinterpret_cast<HMODULE>(&notAModule)));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
}

TEST(TaskMemory, InjectedFailuresLeaveTheBlockAlone)
{
    // The balance is taken against this count, not against zero, so blocks held elsewhere in the
    // process do not disturb the test.
    const size_t before = plat::win32::liveTaskAllocations();
    void *block = CoTaskMemAlloc(16);
    ASSERT_NE(block, nullptr);
    // The first number is how many allocations still succeed, the second how many fail after them.
    // With (0, 1) the next call fails and the one after it works; with (1, 1) below, one succeeds
    // first.
    plat::win32::failTaskAllocations(0, 1);
    EXPECT_EQ(CoTaskMemRealloc(block, 64), nullptr); // the old block stays the caller's
    void *grown = CoTaskMemRealloc(block, 64);
    ASSERT_NE(grown, nullptr);
    plat::win32::failTaskAllocations(1, 1);
    void *second = CoTaskMemAlloc(8);
    EXPECT_NE(second, nullptr);
    EXPECT_EQ(CoTaskMemAlloc(8), nullptr);
    EXPECT_EQ(CoTaskMemRealloc(second, 0), nullptr); // size 0 frees
    CoTaskMemFree(grown);
    CoTaskMemFree(nullptr);
    // Both blocks are gone, "second" through the reallocation to size 0, and freeing null must not
    // have lowered the count.
    EXPECT_EQ(plat::win32::liveTaskAllocations(), before);
}

// The euro sign tells this code page from Latin-1: it becomes 0x80, which Latin-1 leaves to a
// control character. The length 2 is passed explicitly, so no terminator is converted or counted.
TEST(CodePage, ThreadAcpIsWindows1252)
{
    char out[4] = {};
    EXPECT_EQ(WideCharToMultiByte(CP_THREAD_ACP, 0, L"\u20ac\u00e9", 2, out, 4, nullptr, nullptr), 2);
    EXPECT_EQ(static_cast<unsigned char>(out[0]), 0x80);
    EXPECT_EQ(static_cast<unsigned char>(out[1]), 0xE9);
}

} // namespace
