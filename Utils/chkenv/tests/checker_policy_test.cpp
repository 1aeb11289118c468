// The checker's disk policy in the test's process, against stand-in disks: the boot disk's tests in
// their order, the connected disks, and the start that fails before anything is checked.
#include "chk_env.h"
#include "device_stand_in.h"

#include <gtest/gtest.h>

namespace
{

using standin::DeviceStandIn;
using standin::Disk;
using standin::LogCapture;

// The common start of the boot disk's error lines; each case appends its reason and the closing
// part. The spelling has to stay equal to the logged text.
const std::wstring kBootLine =
    L"QuorIsSystemDiskOK() : CGenDiskInfo...CrestritedSystemInfo()...CrestritedDiskInfo(";

// A machine whose boot disk (C:) is disk 0; more disks follow it in the interface list.
class Policy : public ::testing::Test
{
  protected:
    // The disk is only described here and not yet added, so a test can still change it or fill
    // others before it calls build().
    Policy()
    {
        boot.number = 0;
        boot.model = "ZANDOVA HD2000";
    }
    // The boot disk goes in first, which makes it interfaces[0]; the disks in others follow from
    // index 1.
    void build()
    {
        devices.addDisk(boot);
        for (const Disk &disk : others)
            devices.addDisk(disk);
        devices.addVolume(L'C', 0);
    }
    Disk hdd(ULONG number)
    {
        Disk disk;
        disk.number = number;
        return disk;
    }
    // Seek penalty and rotation rate are set together, so both ways of detecting a solid-state
    // disk agree.
    Disk ssd(ULONG number, STORAGE_BUS_TYPE bus = BusTypeSata)
    {
        Disk disk = hdd(number);
        disk.bus = bus;
        disk.seekPenalty = 0;
        disk.rotationRate = 1;
        return disk;
    }

    DeviceStandIn devices;
    LogCapture log;
    Disk boot;
    std::vector<Disk> others;
};

TEST_F(Policy, PlainHardDisksPass)
{
    // Two more disks and the boot disk make the 0x3 expected in the log.
    others = {hdd(1), hdd(2)};
    build();
    EXPECT_EQ(QuorIsSystemDiskOK(), 0u);
    // The boot disk is met again among the connected disks, now without the boot-disk tests.
    EXPECT_TRUE(log.has(L"CGenDiskInfo::checkConnectDevice() : ConnectedDisks.GetSize() = 0x3."));
    EXPECT_TRUE(log.has(L"CGenDiskInfo::addArrivalDisk() : pDisk : " + devices.interfaces[0].first));
    // The seek-penalty answer makes chkIdentifyDevice() unnecessary, and disks opened by path skip
    // the hybrid test, so one identify request remains.
    EXPECT_EQ(devices.requestsFor(SMART_RCV_DRIVE_DATA), 1u); // the boot disk's hybrid test only
    EXPECT_TRUE(log.has(L"CGenDiskInfo::checkConnectDevice() : OUT(1)"));
}

// Cases with two findings fix which is reported: solid state before hybrid, and hybrid before both
// RAID and sector size. "raid and 4k" yields RAID because the sector test is limited to ATA and
// SATA.
TEST_F(Policy, TheBootDiskTestsInTheirOrder)
{
    struct Case
    {
        const char *name;
        std::function<void(Disk &)> make;
        const wchar_t *line;
    };
    // "identify refused" carries an ordinary model name, yet expects the hybrid line, since a disk
    // that opens but refuses to identify itself counts as hybrid.
    const Case cases[] = {
        {"ssd", [](Disk &d) { d.seekPenalty = 0; }, L"SSD"},
        {"ssd and hybrid", [](Disk &d) { d.seekPenalty = 0, d.model = "ST1000LX003"; }, L"SSD"},
        {"hybrid", [](Disk &d) { d.model = "ZANDOVA VR12ABH"; }, L"HybridHDD"},
        {"identify refused", [](Disk &d) { d.rotationRate = -1; }, L"HybridHDD"},
        {"raid and hybrid", [](Disk &d) { d.bus = BusTypeRAID, d.rotationRate = -1; }, L"HybridHDD"},
        {"hybrid and 4k", [](Disk &d) { d.model = "ST1000LX003", d.logicalSector = 4096; }, L"HybridHDD"},
        {"raid", [](Disk &d) { d.bus = BusTypeRAID; }, L"RAID"},
        {"raid and 4k", [](Disk &d) { d.bus = BusTypeRAID, d.logicalSector = 4096; }, L"RAID"},
        {"4k", [](Disk &d) { d.logicalSector = 4096; }, L"SectorSize"},
    };
    for (const Case &c : cases)
    {
        SCOPED_TRACE(c.name);
        // Each case has its own machine and log, so a line written by one case cannot satisfy the
        // next.
        DeviceStandIn disks;
        LogCapture lines;
        Disk disk = boot;
        c.make(disk);
        disks.addDisk(disk);
        disks.addVolume(L'C', 0);
        EXPECT_EQ(QuorIsSystemDiskOK(), DWORD(ERROR_INVALID_DRIVE));
        EXPECT_TRUE(lines.has(kBootLine + c.line + L")  Error.")) << lines.all();
        // A refused boot disk must end the check before the connected disks are looked at.
        EXPECT_FALSE(lines.has(L"CGenDiskInfo::checkConnectDevice() : IN"));
        EXPECT_TRUE(lines.has(L"QuorIsSystemDiskOK() : OUT "));
    }
}

// Connected disks are refused for SATA solid state and for RAID. An NVMe disk passes because the
// solid-state mark is limited to ATA and SATA, and 4096-byte sectors pass because that test is for
// the boot disk.
TEST_F(Policy, ConnectedDisks)
{
    struct Case
    {
        const char *name;
        std::vector<Disk> others;
        DWORD result;
        const wchar_t *line;
    };
    const Case cases[] = {
        {"second sata ssd",
         {hdd(1), ssd(2)},
         ERROR_INVALID_DRIVE,
         L"CGenDiskInfo::addArrivalDisk() : OUT [ConnectDisk-Ssd]"},
        {"raid",
         {ssd(1, BusTypeRAID)},
         ERROR_INVALID_DRIVE,
         L"CGenDiskInfo::addArrivalDisk() : OUT [ConnectDisk-RAID]"},
        {"nvme ssd", {ssd(1, BusTypeNvme)}, 0, L"CGenDiskInfo::checkConnectDevice() : OUT(1)"},
        {"4k connected",
         {[] {
             Disk d;
             d.number = 1;
             d.logicalSector = 4096;
             return d;
         }()},
         0,
         L"CGenDiskInfo::checkConnectDevice() : OUT(1)"},
    };
    for (const Case &c : cases)
    {
        SCOPED_TRACE(c.name);
        DeviceStandIn disks;
        LogCapture lines;
        disks.addDisk(boot);
        for (const Disk &disk : c.others)
            disks.addDisk(disk);
        disks.addVolume(L'C', 0);
        EXPECT_EQ(QuorIsSystemDiskOK(), c.result);
        EXPECT_TRUE(lines.has(c.line)) << lines.all();
        // A refusal must also appear in the log of the walk and of its caller, not just in the
        // return value.
        if (c.result)
        {
            EXPECT_TRUE(lines.has(L"CGenDiskInfo::checkConnectDevice() :  <<< SSD,RAID,not512b,Hybrid >>> "));
            EXPECT_TRUE(lines.has(L"QuorIsSystemDiskOK() : DiskCheck.checkConnectDevice() Error."));
        }
    }
}

// Both extra disks would be refused. The second, interfaces[2], must not even be logged as visited
// once the first has failed.
TEST_F(Policy, TheWalkStopsAtTheFirstRefusedDisk)
{
    others = {ssd(1), ssd(2)};
    build();
    EXPECT_EQ(QuorIsSystemDiskOK(), DWORD(ERROR_INVALID_DRIVE));
    EXPECT_FALSE(log.has(L"CGenDiskInfo::addArrivalDisk() : pDisk : " + devices.interfaces[2].first));
}

TEST_F(Policy, WithoutASystemDriveNothingIsChecked)
{
    build();
    // Without the variable the system drive is unknown. The check must return error 203 and open
    // no device.
    devices.environment.clear();
    EXPECT_EQ(QuorIsSystemDiskOK(), DWORD(ERROR_ENVVAR_NOT_FOUND));
    EXPECT_TRUE(log.has(L"QuorIsSystemDiskOK() : GetEnvironmentVariable() = 203."));
    EXPECT_TRUE(devices.opened.empty());
}

// The volume cannot be opened, so open() returns before setDiskInfo() and the flags keep their
// starting values, which raise no objection.
TEST_F(Policy, AnUnclassifiableBootDiskIsAccepted)
{
    build();
    devices.device(L"\\\\.\\C:").openError = ERROR_ACCESS_DENIED;
    EXPECT_EQ(QuorIsSystemDiskOK(), 0u);
}

// The same disk would be refused as a SATA solid-state disk if it answered. Access denied leaves
// it unjudged, and it is accepted.
TEST_F(Policy, ADiskThatCannotBeAskedIsAcceptedAmongTheConnected)
{
    others = {ssd(1)};
    build();
    devices.device(devices.interfaces[1].first).openError = ERROR_ACCESS_DENIED;
    EXPECT_EQ(QuorIsSystemDiskOK(), 0u);
}

// Replaces the start-up step with one that fails, so ChkEnvMain() can be tested on that path
// alone.
class FailingApp : public CChkEnvApp
{
  public:
    BOOL initialize(int, WCHAR *[]) override
    {
        return FALSE;
    }
};

TEST_F(Policy, AFailedStartIsNoSuccess)
{
    build();
    FailingApp app;
    WCHAR program[] = L"PelmoraChkEnv.exe";
    WCHAR *argv[] = {program, nullptr};
    // The exit code must be 1, the log must not claim success, and no device may have been opened.
    EXPECT_EQ(ChkEnvMain(app, 1, argv), 1);
    EXPECT_TRUE(log.has(L"wmain() : OUT (Error, Initialize) "));
    EXPECT_FALSE(log.has(L"Success"));
    EXPECT_TRUE(devices.opened.empty());
}

// Calls the real initialize() instead of an override and expects it to report failure by returning
// FALSE.
TEST(CheckerApp, ItsOwnStartNeedsItsModuleInAMachine)
{
    // This test program lies outside every machine's drives: the program cannot tell its module.
    CChkEnvApp app;
    WCHAR program[] = L"PelmoraChkEnv.exe";
    WCHAR *argv[] = {program, nullptr};
    EXPECT_FALSE(app.initialize(1, argv));
}

} // namespace
