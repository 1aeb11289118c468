// The driver's parameters brought into line with the NVC layout, and the NVC parameters with their
// defaults, their writable five and the per-disk area flags.
#include "disk_stand_in.h"
#include "driver_params.h"
#include "nvc_params.h"

#include "plat/faults.h"
#include "plat/hive.h"
#include "plat/testing/temp_dir.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace
{

// Gives each test a machine folder with an empty registry of its own, so a value counts as missing
// until the test sets it.
class Parameters : public ::testing::Test
{
  protected:
    Parameters()
    {
        std::filesystem::create_directories(dir_.path() / "drives" / "C");
        std::filesystem::create_directories(dir_.path() / "registry");
        ::setenv("PELMORA_MACHINE", dir_.path().c_str(), 1);
        // The environment variable and the current hive must name the same folder, and its
        // subfolders are made before either is set.
        plat::hive::setCurrent(dir_.path());
    }
    ~Parameters() override
    {
        // The hive is let go while its folder still exists, since dir_ is destroyed after this
        // body.
        plat::hive::clearCurrent();
        ::unsetenv("PELMORA_MACHINE");
    }
    static void createKey(LPCWSTR path)
    {
        HKEY key = nullptr;
        ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, path, 0, nullptr, 0, KEY_ALL_ACCESS | KEY_WOW64_64KEY,
                                  nullptr, &key, nullptr),
                  ERROR_SUCCESS);
        RegCloseKey(key);
    }
    // Takes type and size from the caller so that tests can store values of an unexpected kind,
    // such as a REG_QWORD where a DWORD belongs.
    static void set(LPCWSTR path, LPCWSTR name, DWORD type, const void *data, DWORD size)
    {
        HKEY key = nullptr;
        ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, path, 0, nullptr, 0, KEY_ALL_ACCESS | KEY_WOW64_64KEY,
                                  nullptr, &key, nullptr),
                  ERROR_SUCCESS);
        ASSERT_EQ(RegSetValueExW(key, name, 0, type, static_cast<const BYTE *>(data), size), ERROR_SUCCESS);
        RegCloseKey(key);
    }
    static void setDword(LPCWSTR path, LPCWSTR name, DWORD value)
    {
        set(path, name, REG_DWORD, &value, sizeof(value));
    }
    // Returns nullopt for a missing key, a missing value or one longer than four bytes, which the
    // query reports as an error. The type is fetched but not compared.
    static std::optional<DWORD> dword(LPCWSTR path, LPCWSTR name)
    {
        HKEY key = nullptr;
        if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, path, 0, KEY_READ | KEY_WOW64_64KEY, &key) != ERROR_SUCCESS)
            return std::nullopt;
        DWORD value = 0, size = sizeof(value), type = 0;
        LSTATUS status = RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<LPBYTE>(&value), &size);
        RegCloseKey(key);
        if (status != ERROR_SUCCESS)
            return std::nullopt;
        return value;
    }
    static std::optional<DWORD> param(LPCWSTR name)
    {
        return dword(QUOR_DRIVER_PARAMETERS_KEY, name);
    }
    static std::optional<DWORD> nvc(LPCWSTR name)
    {
        return dword(QUOR_NVC_KEY, name);
    }
    // Runs `checks` as a standard user in a child process; its exit code is the number of the first
    // failed check, 0 when all held.
    int asStandardUser(const std::function<int()> &checks)
    {
        ::chmod(dir_.path().c_str(), 0755);
        // The other user needs to pass through the parent folder to reach the machine folder at
        // all.
        std::filesystem::permissions(dir_.path().parent_path(), std::filesystem::perms::others_exec,
                                     std::filesystem::perm_options::add);
        // Folders become 0755 and files 0644, so the child can read the registry but not write it.
        // Without read access the checks would fail for the wrong reason.
        for (const auto &entry : std::filesystem::recursive_directory_iterator(dir_.path()))
            ::chmod(entry.path().c_str(), entry.is_directory() ? 0755 : 0644);
        pid_t pid = ::fork();
        if (pid == 0)
        {
            // The group goes first, because after setuid the process no longer has the right to
            // change it. Exit code 100 marks a failed switch, apart from the numbers of the
            // checks.
            if (::setgid(65534) != 0 || ::setuid(65534) != 0)
                _exit(100);
            // _exit skips destructors and exit handlers; a normal return would let the child run
            // the rest of the tests and remove the folder the parent still uses.
            _exit(checks());
        }
        int status = 0;
        // -1 stands for a child that was killed by a signal or could not be waited for, so a crash
        // is not taken for success.
        if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status))
            return -1;
        return WEXITSTATUS(status);
    }

    plat::testing::TempDir dir_;
};

TEST_F(Parameters, TheL1SizeIsWrittenOnlyWhenItDiffersAndAMissingValueCountsAsNine)
{
    dmtest::LogCapture log;
    EXPECT_FALSE(UpdateL1Size(9)); // no key
    EXPECT_TRUE(log.has(L"UpdateL1Size() Failed to open driver's parameter key,err=2"));

    createKey(QUOR_DRIVER_PARAMETERS_KEY);
    // The missing value counts as 9, the size asked for, so the call succeeds without writing.
    EXPECT_TRUE(UpdateL1Size(9));
    EXPECT_EQ(param(L"L1_capable_in_kb"), std::nullopt); // nothing written
    EXPECT_TRUE(log.has(L"UpdateL1Size() Don't need to update L1 size.size=9KB"));
    EXPECT_TRUE(UpdateL1Size(262144));
    EXPECT_EQ(param(L"L1_capable_in_kb"), 262144u);
    EXPECT_TRUE(log.has(L"UpdateL1Size() L1 size was updated to 262144KB"));

    // Only bit 0x4000 is cleared: 0x4020 becomes 0x20 and a lone 0x20 stays. A missing value ends
    // up present as 0, not absent.
    const std::pair<std::optional<DWORD>, DWORD> flags[] = {{0x4020, 0x20}, {std::nullopt, 0}, {0x20, 0x20}};
    for (const auto &[before, after] : flags)
    {
        if (before)
            setDword(QUOR_DRIVER_PARAMETERS_KEY, L"flags_override", *before);
        else
        {
            // The round before left 0x20 in the value, so it is deleted to make the missing case
            // real.
            HKEY key = nullptr;
            ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, QUOR_DRIVER_PARAMETERS_KEY, 0,
                                    KEY_ALL_ACCESS | KEY_WOW64_64KEY, &key),
                      ERROR_SUCCESS);
            RegDeleteValueW(key, L"flags_override");
            RegCloseKey(key);
        }
        EXPECT_TRUE(ClearL1OnlyFlag());
        EXPECT_EQ(param(L"flags_override"), after);
    }
}

TEST_F(Parameters, FlushSettingsWriteWhatDiffersOneLineEach)
{
    dmtest::LogCapture log;
    EXPECT_FALSE(UpdateFlushInterval(3, 3, 0));
    EXPECT_TRUE(log.has(L"UpdateFlushInterval() Failed to open driver's parameter key,err=2"));
    createKey(QUOR_DRIVER_PARAMETERS_KEY);
    // Here missing values count as 0, unlike in queryNvcParameters, where the two worker counts
    // default to 3. Three zeros therefore differ from nothing and are not written.
    EXPECT_TRUE(UpdateFlushInterval(0, 0, 0)); // all missing: 0
    EXPECT_TRUE(log.has(L"UpdateFlushInterval() You don't need to update flush interval"));
    EXPECT_EQ(param(L"nvc_flush_worker"), std::nullopt);

    // The arguments are the flush worker, the interval worker and the flush interval, in that
    // order.
    EXPECT_TRUE(UpdateFlushInterval(3, 3, 10));
    EXPECT_EQ(param(L"nvc_flush_worker"), 3u);
    EXPECT_EQ(param(L"nvc_interval_worker"), 3u);
    EXPECT_EQ(param(L"nvc_flush_interval"), 10u);

    size_t lines = log.lines.size();
    EXPECT_TRUE(UpdateFlushInterval(3, 7, 10));
    EXPECT_EQ(param(L"nvc_interval_worker"), 7u);
    // Only the second setting changed, from 3 to 7, so just one line may be added; the two equal
    // ones stay silent.
    ASSERT_EQ(log.lines.size(), lines + 1);
    EXPECT_EQ(log.lines.back(), L"UpdateFlushInterval() UpdateFlushIntervalWorker was updated to 7");

    // Each write stands alone: one failing leaves the others written.
    plat::ScopedFaults faults;
    // Fails the first matching write, the one for nvc_flush_worker, which keeps its 3. The call
    // still returns TRUE because the other two went through.
    plat::Faults::arm("RegSetValueExW", 1, STATUS_ACCESS_DENIED, "nvc_flush_worker");
    EXPECT_TRUE(UpdateFlushInterval(4, 8, 11));
    EXPECT_EQ(param(L"nvc_flush_worker"), 3u);
    EXPECT_EQ(param(L"nvc_interval_worker"), 8u);
    EXPECT_EQ(param(L"nvc_flush_interval"), 11u);
    // This fault has to outlast one write: all three of the flush settings must fail for FALSE,
    // and the two calls after it must fail as well.
    plat::Faults::arm({"RegSetValueExW", 1, STATUS_ACCESS_DENIED, "Parameters", true});
    EXPECT_FALSE(UpdateFlushInterval(5, 9, 12)); // no write went through
    EXPECT_FALSE(UpdateL1Size(1024));
    EXPECT_FALSE(ClearL1OnlyFlag());
}

TEST_F(Parameters, AStandardUserChangesNothing)
{
    setDword(QUOR_DRIVER_PARAMETERS_KEY, L"flags_override", 0x4020);
    setDword(QUOR_DRIVER_PARAMETERS_KEY, L"L1_capable_in_kb", 4096);
    setDword(QUOR_NVC_KEY, L"BitsBlkSize", 15);
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to become a standard user";
    // The child reports through numbered return codes, because a gtest failure recorded in it
    // would be lost when it exits.
    int failed = asStandardUser([] {
        if (UpdateL1Size(4096) != TRUE) // unchanged: only read
            return 1;
        if (UpdateL1Size(8192) != FALSE)
            return 2;
        if (ClearL1OnlyFlag() != FALSE)
            return 3;
        if (UpdateFlushInterval(1, 2, 3) != FALSE)
            return 4;
        QUOR_NVC_PARAMETERS current, requested;
        queryNvcParameters(&current);
        requested = current;
        requested.ulMask = QUOR_NVC_MASK_BLK_SIZE;
        requested.BitsBlkSize = 16;
        // Besides the refusal, current must still show 15: a failed write may not leave the caller
        // with the value it asked for.
        if (setNvcParameters(&current, &requested) != FALSE || current.BitsBlkSize != 15)
            return 5;
        return 0;
    });
    EXPECT_EQ(failed, 0);
    // Read again in the parent, so that the registry itself, and not only the return codes, shows
    // that nothing changed.
    EXPECT_EQ(param(L"flags_override"), 0x4020u);
    EXPECT_EQ(param(L"L1_capable_in_kb"), 4096u);
    EXPECT_EQ(param(L"nvc_flush_worker"), std::nullopt);
    EXPECT_EQ(nvc(L"BitsBlkSize"), 15u);
}

// Puts the record into one vector so that a single comparison covers it. The expected list in the
// next test follows this order, so a new field has to go into both.
std::vector<ULONG> fields(const QUOR_NVC_PARAMETERS &p)
{
    return {p.ulMask,        p.BitsNvcWay,  p.BitsBlkSize,        p.Flags, p.BitsHdd,
            p.BitsL1Way,     p.MaxNvcCmds,  p.BitsSeqRead,        p.Limit, p.BitsPageSize,
            p.FlushInterval, p.FlushWorker, p.FlushIntervalWorker};
}

TEST_F(Parameters, NvcParametersReadTheirDefaultsAndFourByteValues)
{
    QUOR_NVC_PARAMETERS p;
    EXPECT_TRUE(queryNvcParameters(&p));
    // With no NVC key at all the query still succeeds and fills in defaults. The mask 0x1F names
    // the five writable fields.
    EXPECT_EQ(fields(p), (std::vector<ULONG>{0x1F, 3, 15, 0x89, 1, 4, 0, 0, 1, 0, 0, 3, 3}));

    // Only the low byte of BitsPageSize is kept, so 0x1FF reads as 0xFF.
    setDword(QUOR_NVC_KEY, L"BitsPageSize", 0x1FF);
    ULONGLONG wide = 16;
    set(QUOR_NVC_KEY, L"BitsBlkSize", REG_QWORD, &wide, sizeof(wide));
    DWORD asBinary = 7;
    set(QUOR_NVC_KEY, L"MaxNvcCmds", REG_BINARY, &asBinary, sizeof(asBinary)); // the type is not looked at
    setDword(QUOR_NVC_KEY, L"FlushInterval", 30);
    EXPECT_TRUE(queryNvcParameters(&p));
    EXPECT_EQ(p.BitsPageSize, 0xFFu);
    // The eight-byte value does not fit a DWORD, so the default 15 stands, not the stored 16.
    EXPECT_EQ(p.BitsBlkSize, 15u);
    EXPECT_EQ(p.MaxNvcCmds, 7u);
    EXPECT_EQ(p.FlushInterval, 30u);
}

TEST_F(Parameters, AChangeWritesTheMaskedFieldsInOrderAndReportsAFailedWrite)
{
    QUOR_NVC_PARAMETERS current, requested;
    queryNvcParameters(&current);
    requested = current;
    // 0x12 is 0x10 for BitsL1Way plus 0x02 for BitsBlkSize.
    requested.ulMask = 0x12;
    requested.BitsL1Way = 5;
    requested.BitsBlkSize = 16;
    requested.BitsNvcWay = 6;                             // not in the mask
    EXPECT_FALSE(setNvcParameters(&current, &requested)); // no NVC key: not created here
    EXPECT_EQ(nvc(L"BitsL1Way"), std::nullopt);

    createKey(QUOR_NVC_KEY);
    {
        // The first write is BitsL1Way's: it fails, BitsBlkSize is still written and the record read again.
        plat::ScopedFaults faults;
        plat::Faults::arm("RegSetValueExW", 1, STATUS_ACCESS_DENIED, "NVC");
        EXPECT_FALSE(setNvcParameters(&current, &requested));
        EXPECT_EQ(nvc(L"BitsL1Way"), std::nullopt);
        EXPECT_EQ(nvc(L"BitsBlkSize"), 16u);
        // Even after a failure current is read again from the registry, so it shows what was
        // stored: the new block size 16 next to the default L1 way 4.
        EXPECT_EQ(current.BitsBlkSize, 16u);
        EXPECT_EQ(current.BitsL1Way, 4u);
    }
    // The fault ended with its scope, so the same request now goes through as a whole.
    EXPECT_TRUE(setNvcParameters(&current, &requested));
    EXPECT_EQ(nvc(L"BitsL1Way"), 5u);
    EXPECT_EQ(nvc(L"BitsNvcWay"), std::nullopt);
    EXPECT_EQ(current.BitsL1Way, 5u);

    // Mask 0: nothing written, nothing read again, success.
    QUOR_NVC_PARAMETERS stale = current;
    // 99 is not in the registry, so it survives only if the record is not read again.
    stale.BitsHdd = 99;
    requested.ulMask = 0;
    EXPECT_TRUE(setNvcParameters(&stale, &requested));
    EXPECT_EQ(stale.BitsHdd, 99u);
}

TEST_F(Parameters, ValuesTheLayoutCannotUseAreRefusedBeforeAnyWrite)
{
    createKey(QUOR_NVC_KEY);
    struct Case
    {
        ULONG mask;
        // A pointer to member lets each row name the field it sets.
        ULONG QUOR_NVC_PARAMETERS::*field;
        ULONG value;
        BOOL usable;
    };
    // The rows sit on the edges of the ranges: block bits 12 to 20, NVC way bits up to 8, BitsHdd
    // up to 4. Flags takes any 32 bits.
    const Case cases[] = {
        {0x02, &QUOR_NVC_PARAMETERS::BitsBlkSize, 11, FALSE},
        {0x02, &QUOR_NVC_PARAMETERS::BitsBlkSize, 12, TRUE},
        {0x02, &QUOR_NVC_PARAMETERS::BitsBlkSize, 20, TRUE},
        {0x02, &QUOR_NVC_PARAMETERS::BitsBlkSize, 21, FALSE},
        {0x01, &QUOR_NVC_PARAMETERS::BitsNvcWay, 8, TRUE},
        {0x01, &QUOR_NVC_PARAMETERS::BitsNvcWay, 9, FALSE},
        {0x10, &QUOR_NVC_PARAMETERS::BitsL1Way, 0, TRUE},
        {0x10, &QUOR_NVC_PARAMETERS::BitsL1Way, 9, FALSE},
        {0x08, &QUOR_NVC_PARAMETERS::BitsHdd, 4, TRUE},
        {0x08, &QUOR_NVC_PARAMETERS::BitsHdd, 5, FALSE},
        {0x04, &QUOR_NVC_PARAMETERS::Flags, 0xFFFFFFFF, TRUE},
        {0x00, &QUOR_NVC_PARAMETERS::BitsBlkSize, 40, TRUE}, // not requested: not checked
    };
    for (const Case &c : cases)
    {
        QUOR_NVC_PARAMETERS current, requested;
        queryNvcParameters(&current);
        requested = current;
        // Flags is requested in every row as a witness, since its value is acceptable in itself.
        // If it turns up in the registry after a refusal, writing began before the checks were
        // done.
        requested.ulMask = c.mask | QUOR_NVC_MASK_FLAGS;
        requested.Flags = 0x1234;
        // Set after Flags, so the row that tests Flags replaces 0x1234 with its own value.
        requested.*c.field = c.value;
        EXPECT_EQ(QuorNvcParametersUsable(&requested, requested.ulMask), c.usable)
            << c.mask << " " << c.value;
        EXPECT_EQ(setNvcParameters(&current, &requested), c.usable) << c.mask << " " << c.value;
        // A refused request writes not even its usable fields.
        EXPECT_EQ(nvc(L"Flags").has_value(), c.usable == TRUE) << c.mask << " " << c.value;
        HKEY key = nullptr;
        ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, QUOR_NVC_KEY, 0, KEY_ALL_ACCESS | KEY_WOW64_64KEY, &key),
                  ERROR_SUCCESS);
        // Removes the witness, so that finding it in the next round can only mean that round wrote
        // it.
        RegDeleteValueW(key, L"Flags");
        RegCloseKey(key);
    }
}

TEST_F(Parameters, RegionFlagsOfADiskAreReadFromItsOwnSubkey)
{
    ULONG flags = 0xABCD;
    EXPECT_FALSE(queryRegionFlags(2, &flags));
    // A failed query leaves the caller's variable as it was.
    EXPECT_EQ(flags, 0xABCDu);
    setDword(QUOR_NVC_TARGET_KEY L"\\Disk2", L"Region0Flags", 0x11);
    setDword(QUOR_NVC_TARGET_KEY, L"DefaultAreaFlags", 0x22);
    // Disk 1 has no subkey, and DefaultAreaFlags in the parent key does not stand in for it.
    EXPECT_FALSE(queryRegionFlags(1, &flags));
    EXPECT_TRUE(queryRegionFlags(2, &flags));
    EXPECT_EQ(flags, 0x11u);
}

} // namespace
