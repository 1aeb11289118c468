// The recommendation and the setting store, over device records made by hand and scores from the
// benchmark double's Qbm.ini; the bindings' substitutes when a library or its functions are missing.
#include "model_machine.h"
#include "setup_device_setting.h"

#include <sstream>

namespace
{

using modeltest::ModelMachine;

// Checks which cache device, cache size and targets a CSetupDeviceSetting recommends, and how the
// target store and the library bindings answer on their own. addDevices() puts hand-made records
// straight into m_arrDevice, while the scores go as ini text into the benchmark double's Qbm.ini.
// Only the disk number joins the two: record 4 is scored by section [Disk4], and a record without
// a section has no score. Both must be in place before setRecommendSetting() is called with a mask
// of what to work out; the tests then read the result from the setting's members. None of these
// machines is booted.
struct DiskRecord
{
    ULONG number;
    // The disk's status as cache device and as target, judged apart: a disk can qualify for one
    // role and be refused for the other. 0 does not qualify either.
    ULONG nvc, target;
    bool boot = false;
    ULONG maxCacheMb = 0;
};

void addDevices(CSetupDeviceSetting &setting, const std::vector<DiskRecord> &disks)
{
    for (const DiskRecord &d : disks)
    {
        CSetupDevice device;
        device.m_ulDiskNumber = d.number;
        // A made-up handle, one above the number so that disk 0 does not get a null one. For
        // number 0xFFFFFFFF the 32-bit sum wraps to 0, which leaves that record without a handle.
        device.m_hQuorDevice = reinterpret_cast<CDM_DISK_HANDLE>(static_cast<uintptr_t>(d.number + 1));
        device.m_ulNvcStatus = d.nvc;
        device.m_ulTargetStatus = d.target;
        device.m_bStatus = d.boot ? (SDF_BOOT_DISK | SDF_SYSTEM_DISK) : 0;
        device.m_ulMaxCacheSizeMB = d.maxCacheMb;
        std::swprintf(device.m_szFriendlyName, SETUP_DEVICE_NAME_CHARS, L"Disk %u", d.number);
        setting.m_arrDevice.push_back(std::move(device));
    }
}

// [DiskN] sections: base, write-through and write-invalidate scores.
std::string scores(const std::vector<std::tuple<ULONG, const char *, const char *, const char *>> &disks,
                   const char *factor = "1.0")
{
    // Scores are passed as text, so a test can write -1 or a number close to 2^64 exactly as it
    // should stand in the file. With these thresholds 200 against a base of 100 is 2.0 and gets
    // rank 4, while 160 is 1.6 and gets rank 3.
    std::ostringstream ini;
    ini << "[Parameter]\nValid=1\n[Threshold]\nRank4=2.0\nRank3=1.5\nRank2=1.0\nWriteInvalidateFactor="
        << factor << "\n";
    for (const auto &[number, base, wt, wi] : disks)
        ini << "[Disk" << number << "]\nSaved=1\nBase=" << base << "\nWriteThrough=" << wt
            << "\nWriteInvalidate=" << wi << "\n";
    return ini.str();
}

std::vector<ULONG> checkedNumbers(const CSetupDeviceSetting &setting)
{
    std::vector<ULONG> out;
    // The argument 1 counts all listed targets, 0 only the checked ones. The loop needs the full
    // count, since unchecked entries can stand between checked ones.
    for (int i = 0; i < setting.getTargetDeviceCount(1); ++i)
    {
        ULONG flag = 0;
        CSetupDevice *d = setting.getTargetDevice(i, &flag);
        if (flag)
            out.push_back(d->m_ulDiskNumber);
    }
    return out;
}

TEST(RecommendSetting, CacheDeviceAndSize)
{
    ModelMachine pc({});
    // Disks 2 and 3 tie on purpose. Disks 0 and 7 have no section, so they are without a score.
    pc.writeQbmIni(
        scores({{1, "500", "0", "0"}, {2, "700", "0", "0"}, {3, "700", "0", "0"}, {4, "900", "0", "0"}}));
    struct Case
    {
        const char *name;
        // In the first row the boot disk has no score at all and still beats disk 4 with 900. In
        // the last, the same disk 4 is not taken, because no record is a boot disk.
        std::vector<DiskRecord> disks;
        // 99 serves as the mark for none, because 0 is a real disk number.
        ULONG cache; // disk number, 99 none
        // The disk's own maximum, but no more than 8192: 20000 becomes 8192, while 3000 and 6000
        // stay as they are.
        ULONG size;
    } cases[] = {
        {"a qualifying boot disk wins",
         {{0, SDS_SELECTABLE, SDS_SELECTABLE, true, 6000}, {4, SDS_SELECTABLE, SDS_SELECTABLE, false, 900}},
         0,
         6000},
        {"the higher base score",
         {{0, SDS_HDD, SDS_SELECTABLE, true},
          {1, SDS_SELECTABLE, 0, false, 20000},
          {2, SDS_SELECTABLE, 0, false, 20000}},
         2,
         8192},
        {"equal scores keep the first",
         {{0, SDS_HDD, SDS_SELECTABLE, true},
          {2, SDS_SELECTABLE, 0, false, 3000},
          {3, SDS_SELECTABLE, 0, false, 5000}},
         2,
         3000},
        {"no score, no cache device",
         {{0, SDS_HDD, SDS_SELECTABLE, true}, {7, SDS_SELECTABLE, 0, false, 3000}},
         99,
         0},
        {"a refused disk never",
         {{0, SDS_HDD, SDS_SELECTABLE, true}, {4, SDS_TOO_SMALL, 0, false, 900}},
         99,
         0},
        {"no boot disk, no cache device", {{4, SDS_SELECTABLE, SDS_SELECTABLE, false, 900}}, 99, 0},
    };
    for (const Case &c : cases)
    {
        SCOPED_TRACE(c.name);
        CSetupDeviceSetting setting;
        addDevices(setting, c.disks);
        // 0x3 asks for the cache device and its size, not for the target list.
        setting.setRecommendSetting(0x3);
        if (c.cache == 99)
            EXPECT_EQ(setting.m_pCacheDevice, nullptr);
        else
        {
            ASSERT_NE(setting.m_pCacheDevice, nullptr);
            EXPECT_EQ(setting.m_pCacheDevice->m_ulDiskNumber, c.cache);
        }
        EXPECT_EQ(setting.m_ulCacheSizeMB, c.size);
    }
}

TEST(RecommendSetting, TargetsAreLimitedToEightByTheirMagnification)
{
    ModelMachine pc({});
    // Cache device 20; ten targets at rank 4 (at least twice the base); 2, 5 and 8 tie lowest, the
    // boot disk 0 is lower still.
    std::vector<std::tuple<ULONG, const char *, const char *, const char *>> ini = {{20, "900", "0", "0"}};
    // Its target status keeps disk 20 out of the target list, so exactly the ten disks below are
    // listed.
    std::vector<DiskRecord> disks = {{20, SDS_SELECTABLE, SDS_NOT_BASIC_MBR, false, 4000}};
    // Indexed by disk number. Against the base of 100 and a write-invalidate score of 100, disk 0
    // comes to 2.1 and disks 2, 5 and 8 to 2.5 each.
    static const char *wt[] = {"210", "400", "250", "410", "420", "250", "430", "440", "250", "450"};
    for (ULONG n = 0; n < 10; ++n)
    {
        ini.emplace_back(n, "100", wt[n], "100");
        disks.push_back({n, SDS_HDD, SDS_SELECTABLE, n == 0});
    }
    pc.writeQbmIni(scores(ini));
    CSetupDeviceSetting setting;
    addDevices(setting, disks);
    // 0x3 as before, plus 0x10 for the target list.
    setting.setRecommendSetting(0x13);
    ASSERT_NE(setting.m_pCacheDevice, nullptr);
    EXPECT_EQ(setting.m_pCacheDevice->m_ulDiskNumber, 20u);
    // The limit only takes away check marks: all ten stay listed and eight stay checked.
    EXPECT_EQ(setting.getTargetDeviceCount(1), 10);
    EXPECT_EQ(setting.getTargetDeviceCount(0), 8);
    // Two have to go. Disk 0 is lowest at 2.1 but is kept as the boot disk; of the three at 2.5
    // the earliest, 2, is kept, and 5 and 8 lose their marks.
    EXPECT_EQ(checkedNumbers(setting), (std::vector<ULONG>{0, 1, 2, 3, 4, 6, 7, 9}));
    // Index 10 is one past the last entry and gives null, not an error.
    EXPECT_EQ(setting.getTargetDevice(10, nullptr), nullptr);

    // Rebuilt against the same cache device: the same list.
    setting.setRecommendSetting(0x10);
    // The list is replaced, not added to, and 0x10 alone uses the cache device chosen by the
    // earlier call.
    EXPECT_EQ(checkedNumbers(setting), (std::vector<ULONG>{0, 1, 2, 3, 4, 6, 7, 9}));
    EXPECT_EQ(setting.m_ulAutoTarget, 0u);
    setting.setRecommendSetting(0x20);
    // Only bit 0x20 sets this member; the target list's bit left it at 0 above.
    EXPECT_EQ(setting.m_ulAutoTarget, 1u);
}

TEST(RecommendSetting, TheBootDiskAsTargetWithoutScores)
{
    ModelMachine pc({});
    // An empty file has neither scores nor thresholds, so no disk can earn its check mark by rank.
    pc.writeQbmIni("");
    struct Case
    {
        // Adding 0x100 lets a boot disk with SDS_NOT_BASIC_MBR into the list and checks it; one
        // with SDS_NOT_SUPPORTED stays out even so.
        ULONG bits;
        ULONG bootTarget;
        // Disk 1 is listed in every row but never checked, as it has no score and is not the boot
        // disk. Disk 2 is never listed, because its target status is not selectable.
        std::vector<ULONG> listed, checked;
    } cases[] = {
        {0x10, SDS_SELECTABLE, {0, 1}, {0}}, {0x110, SDS_SELECTABLE, {0, 1}, {0}},
        {0x10, SDS_NOT_BASIC_MBR, {1}, {}},  {0x110, SDS_NOT_BASIC_MBR, {0, 1}, {0}},
        {0x110, SDS_NOT_SUPPORTED, {1}, {}},
    };
    for (const Case &c : cases)
    {
        SCOPED_TRACE(testing::Message() << c.bits << " " << c.bootTarget);
        CSetupDeviceSetting setting;
        addDevices(setting,
                   {{0, SDS_HDD, c.bootTarget, true}, {1, SDS_HDD, SDS_SELECTABLE}, {2, SDS_HDD, SDS_HDD}});
        setting.setRecommendSetting(c.bits);
        std::vector<ULONG> listed;
        for (int i = 0; i < setting.getTargetDeviceCount(1); ++i)
            listed.push_back(setting.getTargetDevice(i, nullptr)->m_ulDiskNumber);
        EXPECT_EQ(listed, c.listed);
        EXPECT_EQ(checkedNumbers(setting), c.checked);
    }
}

TEST(RecommendSetting, EstimatesAndMagnification)
{
    ModelMachine pc({});
    // A score of -1 counts as invalid. The factor 1.6 is chosen so that disk 2's write-invalidate
    // score of 200 weighs 320 and beats its write-through score of 300.
    pc.writeQbmIni(scores({{1, "900", "0", "0"},
                           {2, "100", "300", "200"},
                           {3, "100", "-1", "160"},
                           {4, "-1", "300", "-1"},
                           {5, "0", "300", "100"}},
                          "1.6"));
    CSetupDeviceSetting setting;
    addDevices(setting, {{1, SDS_SELECTABLE, 0},
                         {2, 0, SDS_SELECTABLE},
                         {3, 0, SDS_SELECTABLE},
                         {4, 0, SDS_SELECTABLE},
                         {5, 0, SDS_SELECTABLE},
                         {6, 0, SDS_SELECTABLE}});
    CSetupDevice *cache = setting.getDevice(0);
    QUOR_ESTIMATE_SCORE e;
    // The return value tells the failures apart: 1 for a missing device, 2 for a disk without a
    // saved score, 0 when the estimate is filled in.
    EXPECT_EQ(setting.getEstimateScore(nullptr, setting.getDevice(1), &e), 1u);
    EXPECT_EQ(setting.getEstimateScore(cache, setting.getDevice(5), &e), 2u); // no saved score
    EXPECT_EQ(e.ullBaseScore, QBM_SCORE_INVALID);
    ASSERT_EQ(setting.getEstimateScore(cache, setting.getDevice(1), &e), 0u);
    EXPECT_EQ(e.ullBaseScore, 100u);
    EXPECT_EQ(e.ulWriteThrough, 0u); // 300 is not above 200 x 1.6
    EXPECT_EQ(e.ulWriteThroughRank, 4u);
    EXPECT_EQ(e.ulWriteInvalidateRank, 4u);
    ASSERT_EQ(setting.getEstimateScore(cache, setting.getDevice(2), &e), 0u);
    EXPECT_EQ(e.ulWriteThrough, 0u); // write-through invalid
    // 160 / 100 = 1.6, which reaches Rank3's 1.5 but not Rank4's 2.0.
    EXPECT_EQ(e.ulWriteInvalidateRank, 3u);
    ASSERT_EQ(setting.getEstimateScore(cache, setting.getDevice(3), &e), 0u);
    EXPECT_EQ(e.ulWriteThrough, 1u); // write-invalidate invalid
    // Disk 4's base is invalid, so there is nothing to divide by and the rank is 0, although its
    // write-through score of 300 is valid.
    EXPECT_EQ(e.ulWriteThroughRank, 0u);

    // The magnification follows the mode that won: write-invalidate, 200 / 100 = 2.0, and not
    // write-through's 3.0.
    EXPECT_DOUBLE_EQ(setting.getScoreMagnification(cache, setting.getDevice(1)), 2.0);
    EXPECT_DOUBLE_EQ(setting.getScoreMagnification(cache, setting.getDevice(3)), 0.0); // base invalid
    EXPECT_DOUBLE_EQ(setting.getScoreMagnification(cache, setting.getDevice(4)), 0.0); // base 0
    EXPECT_DOUBLE_EQ(setting.getScoreMagnification(cache, setting.getDevice(5)), 0.0); // no score
}

TEST(RecommendSetting, WriteInvalidateTimesAFactorPastSixtyFourBitsSaturates)
{
    ModelMachine pc({});
    // Four times the write-invalidate score, 2^64 - 616, does not fit 64 bits. Wrapped it would be
    // 2^64 - 2464, below the write-through score of 2^64 - 2, and write-through would wrongly win.
    pc.writeQbmIni(
        scores({{1, "1", "0", "0"}, {2, "1", "18446744073709551614", "18446744073709551000"}}, "4.0"));
    CSetupDeviceSetting setting;
    addDevices(setting, {{1, SDS_SELECTABLE, 0}, {2, 0, SDS_SELECTABLE}});
    QUOR_ESTIMATE_SCORE e;
    ASSERT_EQ(setting.getEstimateScore(setting.getDevice(0), setting.getDevice(1), &e), 0u);
    EXPECT_EQ(e.ulWriteThrough, 0u); // the product is the largest value, not a wrapped small one
}

TEST(Benchmark, SkipsDisksWithoutNumberInTheCacheOrWithASavedScore)
{
    ModelMachine pc({});
    pc.writeQbmIni("[Disk3]\nSaved=1\n[Disk4]\nSaved=2\n");
    CSetupDeviceSetting setting;
    // The unnumbered record comes first, so each of the others has an index equal to its disk
    // number, which the lines below rely on.
    addDevices(setting, {{0xFFFFFFFF, 0, 0}, {1, 0, 0}, {2, 0, 0}, {3, 0, 0}, {4, 0, 0}, {5, 0, 0}});
    setting.getDevice(1)->m_diskInfo.ulDiskType = 0x80000410; // the cache device
    setting.getDevice(2)->m_diskInfo.ulDiskType = 0x20000410; // already in the driver's map
    setting.getDevice(5)->m_diskInfo.ulDiskType = 0x80000410;
    setting.getDevice(5)->m_hQuorDevice = nullptr; // without a handle its kind is not known
    // With TRUE, disks 3, 4 and 5 are queued; FALSE also leaves out the one with a saved score, so
    // two remain. The other three records are skipped both times.
    for (auto [all, queued] : {std::pair{FALSE, 2u}, std::pair{TRUE, 3u}})
    {
        SCOPED_TRACE(all);
        // No window is given for the reports, so the test asks for the progress itself.
        ASSERT_TRUE(setting.executeBenchMark(nullptr, WMAPP_PROGRESSMEASURE, all));
        ULONG done = 0, steps = 0, disk = 0;
        EXPECT_EQ(setting.getBenchMarkProgress(&done, &steps, &disk), 0u);
        EXPECT_EQ(steps, queued); // one step per queued disk
        // Ends this pass's run before the next pass starts another.
        EXPECT_EQ(setting.terminateBenchMark(), 0u);
    }
    pc.writeQbmIni("[Run]\nFailAddDisk=4\n");
    // One disk that cannot be added fails the whole start, even though others could be queued.
    EXPECT_FALSE(setting.executeBenchMark(nullptr, WMAPP_PROGRESSMEASURE, TRUE));
}

TEST(SettingStore, TargetCountsAndInstallFolder)
{
    CSetupSetting store;
    CSetupDevice a, b, c;
    // The store keeps plain pointers, here to locals, and two parallel lists: the flag at an index
    // belongs to the device at the same index.
    store.m_arrTargetDevices = {&a, &b, &c};
    store.m_arrTargetFlags = {1, 0, 1};
    EXPECT_EQ(store.getTargetDeviceCount(0), 2);
    EXPECT_EQ(store.getTargetDeviceCount(1), 3);
    // Starts at 7 so that the 0 read back below must have been written by the call.
    ULONG flag = 7;
    EXPECT_EQ(store.getTargetDevice(1, &flag), &b);
    EXPECT_EQ(flag, 0u);
    EXPECT_EQ(store.getTargetDevice(3, &flag), nullptr);
    // A closing backslash is added only where there is none, so it is never doubled; an empty
    // folder becomes a single backslash.
    for (auto [in, out] : {std::pair{L"C:\\Program Files\\Orvalis", L"C:\\Program Files\\Orvalis\\"},
                           std::pair{L"C:\\X\\", L"C:\\X\\"}, std::pair{L"", L"\\"}})
    {
        store.setInstallDir(in);
        EXPECT_EQ(store.getInstallDir(), out);
    }
}

TEST(Bindings, MissingLibrariesAndFunctionsAnswerTheirSubstitutes)
{
    // Without the doubles the library folder starts out empty, as the first pass needs.
    ModelMachine pc({}, false);
    // The order matters: the pass without libraries has to come first, since the files copied for
    // the second one stay in the folder.
    for (bool empty : {false, true})
    {
        SCOPED_TRACE(empty ? "libraries without the functions" : "no libraries");
        if (empty)
        {
            std::filesystem::copy_file(EMPTY_LIBRARY, pc.wizFolder() / "PelmoraCDM.dll");
            std::filesystem::copy_file(EMPTY_LIBRARY, pc.wizFolder() / "Qbm.dll");
        }
        // Built anew in each pass, so that the binding looks for its library again after the files
        // have been copied.
        CQuorCDM cdm;
        // A library without the functions still counts as loaded, so isLoaded() does not show that
        // a function is there.
        EXPECT_EQ(cdm.isLoaded() != 0, empty);
        ULONG count = 32, value = 5;
        ULONGLONG bytes = 0;
        CDM_DISK_INFO info{};
        CDM_VOLUME_INFO volumes[1];
        IVdsAsync *async = nullptr;
        // The null handles do no harm, because no library function is reached. The braces make all
        // the calls first; the loop then compares their results.
        for (ULONG result :
             {cdm.set_mode(), cdm.get_disk_devices(nullptr, &count), cdm.query_disk_info(nullptr, &info),
              cdm.get_disk_volumes(nullptr, volumes, &count), cdm.query_freesize(nullptr, &value),
              cdm.start_shrink_volume(nullptr, 0, 0, &async),
              cdm.get_shrink_progress(nullptr, &value, &bytes), cdm.disable(0), cdm.AllocateDumpFile(),
              cdm.FreeDumpFile()})
            EXPECT_EQ(result, 0x80000001u);

        CQbm qbm;
        ULONGLONG handle = 0;
        QBM_SCORE_RECORD record{};
        // Filled with 9 so that a write by the substitute would show.
        QBM_THRESHOLD threshold{9, 9, 9, 9};
        for (ULONG result : {qbm.wQBM_create(&handle), qbm.wQBM_addDisk(0, 0), qbm.wQBM_removeDiskAll(0),
                             qbm.wQBM_execute(0, nullptr, 0), qbm.wQBM_terminate(0),
                             qbm.wQBM_getProgress(0, &value, &value, &value)})
            EXPECT_EQ(result, 0x80000001u);
        // The saved-score query, the score getters and the yes-or-no queries answer 0 instead of
        // the error code, so a missing library reads as no score and as no.
        EXPECT_EQ(qbm.wQBM_getSavedScore(0, &record), 0u);
        EXPECT_EQ(qbm.wQBM_getBaseScore(&record), 0u);
        EXPECT_EQ(qbm.wQBM_getWriteThroughScore(&record, &record), 0u);
        EXPECT_EQ(qbm.wQBM_getWriteInvalidateScore(&record, &record), 0u);
        EXPECT_EQ(qbm.wQBM_isExclusionUsbDisk(1, 1, 1), 0u);
        EXPECT_EQ(qbm.wQBM_isValidParameterFile(), 0u);
        qbm.wQBM_getThreshold(&threshold);
        EXPECT_EQ(threshold.dRank4, 9.0); // no call, the record as it was
    }
}

} // namespace
