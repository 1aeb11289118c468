// The disk list: the device manager's disks joined with the virtual disk service's, the rounds
// until both agree, the USB port speeds, and the list's lookups and trims.
#include "disk_machine.h"
#include "disk_mgr.h"
#include "tree_stand_in.h"

#include <gtest/gtest.h>

#include <memory>

namespace
{

using dmtest::DiskRecord;
using dmtest::DmDisk;

using dmtest::diskPair;
using Pair = dmtest::DiskPair;
// Driver key prefix. A port whose key is this plus \0001 belongs to disk 1 in the USB tests, \0002
// to disk 2.
const std::wstring kUsbClass = dmtest::kUsbClass;

// Gives both views of one disk, the device manager's and the service's, made to match. Passing
// USBSTOR makes it a USB disk, which calls for the port walk.
Pair disk(int number, const std::wstring &enumerator = L"SCSI")
{
    return diskPair(number, enumerator);
}

// Each test scripts the two views first and then constructs CDiskMgr, because the constructor
// itself queries, waits and joins. Changes made to the script afterwards affect only later calls
// on the manager.
struct DiskList : ::testing::Test
{
    dmtest::TreeStandIn calls;
    dmtest::ScriptedVds vds;
    dmtest::LogCapture log;

    void use(const std::vector<Pair> &pairs)
    {
        calls.disks.clear();
        // Leaves a single round in the script. Tests that need the service's answer to change
        // replace vds.rounds after calling use.
        vds.rounds = {{}};
        for (const Pair &p : pairs)
        {
            calls.disks.push_back(p.dm);
            vds.rounds[0].push_back(p.vds);
        }
    }
    ~DiskList() override
    {
        // Runs after the test body, when its local managers are gone, so a device information set
        // left open on any path, a failing one included, shows up here.
        EXPECT_EQ(calls.setsMade, calls.setsDestroyed);
    }
};

TEST_F(DiskList, CountsEqualInTheFirstRoundNeedNoSleep)
{
    use({disk(0), disk(1)});
    CDiskMgr mgr;
    EXPECT_EQ(mgr.m_disks.size(), 2u);
    EXPECT_EQ(vds.queries, 1);
    EXPECT_EQ(vds.refreshes, 0);
    EXPECT_TRUE(calls.sleeps.empty());
    EXPECT_EQ(mgr.m_usbWalks, 0u); // no USB storage, no walk
    ASSERT_EQ(mgr.m_disks.size(), 2u);
    // Object names count up from 40 in hexadecimal, so disk 1 ends in 41 and a join with the wrong
    // entry would show.
    EXPECT_EQ(mgr.m_disks[1]->m_strPhysicalObject, L"\\Device\\00000041");
    EXPECT_EQ(mgr.m_disks[1]->m_strModelId, L"GenDisk1");
    EXPECT_EQ(mgr.m_disks[1]->m_lDiskNumber, 1);
    EXPECT_TRUE(log.has(L"CDiskMgr::CDiskMgr() Found 2 disks"));
}

TEST_F(DiskList, CountsThatAgreeInTheThirdRoundTakeTwoSleepsAndRefreshes)
{
    use({disk(0), disk(1)});
    std::vector<DiskRecord> both = vds.rounds[0];
    // The service lists 1, 1 and then 2 disks against the device manager's 2. Rounds one and two
    // each log a mismatch, sleep and refresh; round three agrees, which makes 3 queries but 2 of
    // everything else.
    vds.rounds = {{both[0]}, {both[0]}, both};
    CDiskMgr mgr;
    EXPECT_EQ(mgr.m_disks.size(), 2u);
    EXPECT_EQ(vds.queries, 3);
    EXPECT_EQ(vds.refreshes, 2);
    EXPECT_EQ(calls.sleeps, std::vector<DWORD>(2, 1000));
    EXPECT_EQ(log.count(L"CQuorCache::updateDiskList() Num of devices of VDS cache data(1) is not unmatch to "
                        L"device manager(2)"),
              2u);
}

TEST_F(DiskList, CountsThatNeverAgreeEndAfterFifteenRoundsWithTheServicesView)
{
    // A raw disk is known to the device manager only; a disk the device manager lacks is listed
    // without its names.
    Pair raw = disk(2);
    Pair unknown = disk(3);
    // The device manager ends up with disks 0, 2 and 5 and the service with 0 and 3. Three against
    // two stays unequal in every round.
    use({disk(0), raw});
    vds.rounds[0] = {disk(0).vds, unknown.vds};
    calls.disks.push_back(disk(5).dm);
    CDiskMgr mgr;
    EXPECT_EQ(vds.queries, 15);
    // One less than the queries: the wait and refresh lie between rounds, and the fifteenth gives
    // up without another.
    EXPECT_EQ(vds.refreshes, 14);
    EXPECT_EQ(calls.sleeps, std::vector<DWORD>(14, 1000));
    EXPECT_TRUE(log.has(L"CQuorCache::updateDiskList() unmatch to device manager. retry over"));
    // The result follows the service's list: disk 0 is joined, disk 3 has empty names, and disks 2
    // and 5 do not appear.
    ASSERT_EQ(mgr.m_disks.size(), 2u);
    EXPECT_EQ(mgr.m_disks[0]->m_strPhysicalObject, L"\\Device\\00000040");
    EXPECT_EQ(mgr.m_disks[1]->m_strPhysicalObject, L"");
    EXPECT_EQ(mgr.m_disks[1]->m_strModelId, L"");
    EXPECT_EQ(mgr.m_disks[1]->m_prop.hardwareIds.ulCount, 0u);
}

TEST_F(DiskList, DisksTheServiceReportsButDoesNotListAgreeInTheFirstRound)
{
    // The second disk is uninitialised or offline: the service knows it, no refresh lists it.
    use({disk(0)});
    calls.disks.push_back(disk(1).dm);
    // One listed plus one unlisted equals the device manager's two, so there is nothing to wait
    // for, although the list itself holds one disk.
    vds.unlisted = 1;
    CDiskMgr mgr;
    EXPECT_EQ(mgr.m_disks.size(), 1u);
    EXPECT_EQ(vds.queries, 1);
    EXPECT_TRUE(calls.sleeps.empty());
}

TEST(DiskListOnAMachine, AnUninitialisedDiskLeavesNoRoundToWaitFor)
{
    dmtest::DiskMachine pc({{}, {"hdd", 16ULL << 20}});
    ASSERT_TRUE(pc.boot());
    dmtest::LogCapture log;
    {
        // The inner block destroys the manager before ReleaseQuorVdsDisks is called below.
        CDiskMgr mgr;
        ASSERT_EQ(mgr.m_disks.size(), 1u) << log.all();
        EXPECT_EQ(mgr.m_disks[0]->m_lDiskNumber, 0);
    }
    // A line is logged for each round that disagrees, so zero lines means the first round already
    // matched.
    EXPECT_EQ(log.count(L"is not unmatch to device manager"), 0u) << log.all();
    ReleaseQuorVdsDisks();
}

TEST_F(DiskList, TheJoinNeedsTheInstanceIdentifierFollowedByAHash)
{
    // Each case edits one side of a matching pair. line is the log text a failed join must leave,
    // or null where the join succeeds.
    struct Case
    {
        const char *what;
        std::function<void(Pair &)> edit;
        bool joined;
        const wchar_t *line;
    };
    const Case cases[] = {
        {"the path as the service gives it", [](Pair &) {}, true, nullptr},
        {"letter case differs", [](Pair &p) { p.vds.devicePath = dmtest::upperText(p.vds.devicePath); }, true,
         nullptr},
        {"another character after the identifier",
         [](Pair &p) {
             // Four characters of path prefix come before the identifier, so an identifier of 20
             // characters puts the separator at index 24. Replacing it keeps the length and the
             // identifier intact, so just the separator check can fail.
             size_t at = 4 + p.dm.instanceId.size();
             p.vds.devicePath[at] = L'_';
         },
         false, L"CDiskMgr::setUsbExtraInfo() Invalid pos id"},
        {"a path no longer than the identifier",
         [](Pair &p) { p.vds.devicePath = p.vds.devicePath.substr(0, 4 + p.dm.instanceId.size()); }, false,
         L"CDiskMgr::setUsbExtraInfo() Too short"},
        {"another identifier", [](Pair &p) { p.dm.instanceId[5] = L'X'; }, false,
         L"CDiskMgr::setUsbExtraInfo() Unmatch. ["},
    };
    for (const Case &c : cases)
    {
        // A fresh capture for each case, so a line logged by an earlier case cannot satisfy this
        // one.
        dmtest::LogCapture caseLog;
        Pair p = disk(0);
        c.edit(p);
        use({p});
        CDiskMgr mgr;
        ASSERT_EQ(mgr.m_disks.size(), 1u) << c.what;
        // A failed join does not drop the disk; it stays listed with an empty object name.
        EXPECT_EQ(mgr.m_disks[0]->m_strPhysicalObject, c.joined ? L"\\Device\\00000040" : L"") << c.what;
        if (c.line)
        {
            EXPECT_TRUE(caseLog.has(c.line)) << c.what << caseLog.all();
        }
    }
}

TEST_F(DiskList, TheFirstMatchingEntryWinsAndCopiesOwnTheirLists)
{
    Pair first = disk(0);
    // Same disk number and so the same instance identifier as first; only the object name differs,
    // which tells which entry was used.
    Pair second = disk(0);
    second.dm.physicalObject = L"\\Device\\Later";
    use({first});
    calls.disks.push_back(second.dm);
    // Brings the service to two disks like the device manager, so the counts agree at once. Disk 1
    // has no device manager entry of its own.
    vds.rounds[0].push_back(disk(1).vds);
    CDiskMgr mgr;
    std::vector<QUOR_DISK_PROP> list;
    mgr.getCurrentDiskList(list);
    ASSERT_EQ(list.size(), 2u);
    EXPECT_STREQ(list[0].pwszPhysicalObjectName, L"\\Device\\00000040");
    // A copy owns its own strings and lists.
    QUOR_DISK_PROP copy = list[0];
    // Destroys the original. If the copy shared its pointers, the reads below would touch freed
    // memory.
    list.clear();
    EXPECT_STREQ(copy.pwszPhysicalObjectName, L"\\Device\\00000040");
    ASSERT_EQ(copy.hardwareIds.ulCount, 2u);
    EXPECT_STREQ(copy.hardwareIds.pItems[0], L"SCSI\\DiskV0");
    EXPECT_STREQ(copy.vdsDiskProp.pwszName, L"\\\\?\\PhysicalDrive0");
}

TEST_F(DiskList, OneUsbWalkGivesEveryUsbDiskItsPortSpeed)
{
    Pair a = disk(1, L"USBSTOR"), b = disk(2, L"USBSTOR");
    use({disk(0), a, b});
    // The third field names the controller's root hub, which is the key the walk looks up in
    // calls.hubs.
    calls.controllers = {{L"\\\\?\\pci#ven_8086#1", kUsbClass + L"\\9000", L"USB#ROOT_HUB30#1", true},
                         {L"\\\\?\\pci#ven_8086#2", kUsbClass + L"\\9001", L"USB#ROOT_HUB#2", false}};
    // Ports are numbered from 1 in list order: port 1 holds disk 1, port 2 is empty and port 3
    // leads to another hub. The log checks below rely on this order.
    calls.hubs[L"USB#ROOT_HUB30#1"] = {{{true, false, kUsbClass + L"\\0001", UsbSuperSpeed},
                                        {false, false, L"", UsbLowSpeed},
                                        {true, true, L"USB#HUB#3", UsbHighSpeed}}};
    // A hub behind the hub behind the root hub.
    calls.hubs[L"USB#HUB#3"] = {{{true, true, L"USB#HUB#4", UsbHighSpeed}}};
    // Disk 2 is reached through ROOT_HUB30#1, HUB#3 and HUB#4, so its speed shows that the walk
    // descends more than one level.
    calls.hubs[L"USB#HUB#4"] = {{{true, false, kUsbClass + L"\\0002", UsbHighSpeed}}};
    CDiskMgr mgr;
    // Two USB disks share one walk; the count in the "IN 2" line is the number of disks, not of
    // walks.
    EXPECT_EQ(mgr.m_usbWalks, 1u);
    ASSERT_EQ(mgr.m_disks.size(), 3u);
    EXPECT_EQ(mgr.m_disks[0]->m_prop.ulUsbSpeed, 0u);
    EXPECT_EQ(mgr.m_disks[1]->m_prop.ulUsbSpeed, ULONG(UsbSuperSpeed));
    EXPECT_EQ(mgr.m_disks[2]->m_prop.ulUsbSpeed, ULONG(UsbHighSpeed));
    EXPECT_TRUE(log.has(L"CDiskMgr::setUsbExtraInfo() IN 2"));
    EXPECT_TRUE(log.has(L"CDiskMgr::EnumerateHubPorts() Port2 not connected"));
    EXPECT_TRUE(log.has(L"CDiskMgr::EnumerateHubPorts() Port3 Hub connected"));
    EXPECT_EQ(mgr.m_disks[1]->getDiskType(), 0x100u);
}

TEST_F(DiskList, AHubRefusingTheNewerRequestGivesLowOrFullSpeed)
{
    Pair a = disk(1, L"USBSTOR"), b = disk(2, L"USBSTOR");
    use({a, b});
    calls.controllers = {{L"\\\\?\\pci#1", kUsbClass + L"\\9000", L"ROOT", true}};
    // The true after the port list makes this hub refuse the newer request. The older answer only
    // tells low speed from the rest, so the high-speed port comes back as 1, UsbFullSpeed, and the
    // low-speed one as 0.
    calls.hubs[L"ROOT"] = {{{true, false, kUsbClass + L"\\0001", UsbLowSpeed},
                            {true, false, kUsbClass + L"\\0002", UsbHighSpeed}},
                           true};
    CDiskMgr mgr;
    ASSERT_EQ(mgr.m_disks.size(), 2u);
    EXPECT_EQ(mgr.m_disks[0]->m_prop.ulUsbSpeed, 0u);
    EXPECT_EQ(mgr.m_disks[1]->m_prop.ulUsbSpeed, 1u);
    EXPECT_FALSE(log.has(L"IOCTL_USB_GET_NODE_CONNECTION_INFORMATION_EX success"));
}

TEST_F(DiskList, TheWalkStopsBelowTheDeepestTierAndKeepsNamesWithinWhatCameBack)
{
    Pair a = disk(1, L"USBSTOR");
    use({a});
    // A controller whose size answer claims more than its name request returns.
    calls.controllers = {{L"\\\\?\\pci#1", kUsbClass + L"\\9000", L"H1", true, 64}};
    // Hubs chained eight deep, the disk at the end.
    for (int tier = 1; tier <= 8; ++tier)
    {
        // H1 leads to H2 and so on up to H8, which leads to H9, where the disk sits.
        std::wstring next = L"H" + std::to_wstring(tier + 1);
        calls.hubs[L"H" + std::to_wstring(tier)] = {{{true, true, next, UsbHighSpeed}}};
    }
    calls.hubs[L"H9"] = {{{true, false, kUsbClass + L"\\0001", UsbHighSpeed}}};
    CDiskMgr mgr;
    ASSERT_EQ(mgr.m_disks.size(), 1u);
    EXPECT_EQ(mgr.m_disks[0]->m_prop.ulUsbSpeed, 0u); // never reached
    EXPECT_TRUE(log.has(L"CDiskMgr::EnumUsbHubs() Hub [H7] at tier 7: deeper than USB allows")) << log.all();
    // H8 is named only by H7's port, so its absence from the log shows that H7's ports were not
    // read.
    EXPECT_FALSE(log.has(L"[H8]"));
}

TEST_F(DiskList, AFailedDeviceWalkStillDestroysItsSet)
{
    use({disk(0)});
    // Set before the constructor, so construction runs with the failure too. The balance of sets
    // made and destroyed is checked in the fixture's destructor.
    calls.enumerationFails = true;
    CDiskMgr mgr;
    EXPECT_EQ(mgr.getDeviceInfo(), 1u);
    EXPECT_EQ(mgr.m_devices.size(), 1u); // what was read stays
}

TEST_F(DiskList, LookupsByIdentifierIgnoreCaseAndAddDoesNot)
{
    Pair p = disk(0);
    use({p});
    dmtest::ScsiAnswers answers;
    answers.pages = {0x80};
    answers.page[0x80] = dmtest::serialPage("Ser1");
    calls.drive(0).inquiry = answers;
    CDiskMgr mgr;
    ASSERT_EQ(mgr.m_disks.size(), 1u);
    // The serial follows 25 characters: SATA padded to 9 and TestDisk padded to 16.
    EXPECT_EQ(mgr.m_disks[0]->getQuorId(), L"SATA     TestDisk        Ser1");
    CHAR id[128] = {};
    std::strcpy(id, "SATA     TESTDISK        SER1");
    EXPECT_EQ(mgr.getDiskObject(id), mgr.m_disks[0]);
    QB_DEVICE_INFO info{};
    std::strcpy(info.identifier, id);
    // The upper-case name that getDiskObject has just found is refused here, and the list keeps
    // its one disk. With the exact spelling below, add returns an object and the list grows to
    // two.
    EXPECT_EQ(mgr.add(&info), nullptr);
    EXPECT_EQ(mgr.m_disks.size(), 1u);
    std::strcpy(info.identifier, "SATA     TestDisk        Ser1");
    CDiskDevice *added = mgr.add(&info);
    ASSERT_NE(added, nullptr);
    EXPECT_EQ(mgr.m_disks.size(), 2u);
    std::strcpy(id, "Snothing");
    EXPECT_EQ(mgr.getDiskObject(id), nullptr);
}

TEST_F(DiskList, TrimmedDisksStayReadableUntilTheListGoes)
{
    use({disk(0), disk(1), disk(2), disk(3)});
    auto mgr = std::make_unique<CDiskMgr>();
    ASSERT_EQ(mgr->m_disks.size(), 4u);
    // Copies the pointers before any trim, as a caller would hold them.
    std::vector<CDiskDevice *> handedOut = mgr->m_disks;
    // Zero-initialised, so configured has osiNumber 0 and counts as present, while absent gets -1
    // below. All four disks are marked active, which leaves the driver record and the disk number
    // to decide what is trimmed.
    QB_DEVICE_INFO configured{}, absent{};
    absent.osiNumber = -1;
    handedOut[0]->setQuorDevInfo(&configured); // kept
    handedOut[0]->m_bActive = 1;
    handedOut[1]->setQuorDevInfo(&absent); // configured but absent
    handedOut[1]->m_bActive = 1;
    handedOut[2]->m_bActive = 1; // no driver record
    handedOut[3]->setQuorDevInfo(&configured);
    handedOut[3]->m_bActive = 1;
    handedOut[3]->m_lDiskNumber = -1; // trim drops it, trim2 does not
    mgr->trim2();
    // trim2 drops disk 1 for its absent record and disk 2 for having none.
    EXPECT_EQ(mgr->m_disks, (std::vector<CDiskDevice *>{handedOut[0], handedOut[3]}));
    mgr->trim();
    EXPECT_EQ(mgr->m_disks, (std::vector<CDiskDevice *>{handedOut[0]}));
    // Every handle handed out still reads (the sanitizer would see a freed one).
    for (CDiskDevice *disk : handedOut)
        EXPECT_FALSE(disk->getDevicePath().empty());
    // Two disks parked by trim2 and one by trim; the manager still owns them.
    EXPECT_EQ(mgr->m_parked.size(), 3u);
    // Destroys the manager while the two records still exist; they were declared after mgr and
    // would otherwise go first. The pointers in handedOut must not be read from here on.
    mgr.reset();
}

} // namespace
