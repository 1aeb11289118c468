// Cache control: engine creation from the Parameters values with the RAM cap, starts that fail
// leaving nothing behind, the eligibility rule, the parameter requests and Tentative values of a
// user interface, and machines that cache their configured disk from boot.
#include "machine_fixture.h"
#include "service_key_fixture.h"

#include "cache_control.h"
#include "engine.h"
#include "identification.h"
#include "memory_size.h"
#include "service_key.h"

#include <cctype>
#include <chrono>

namespace
{

using namespace std::chrono_literals;

// All ones, the same 32 bits as the -1 with which the service key routines mark an absent value or
// ask for a deletion. It stands both for "no value given" in requests and for "nothing there" in
// results.
constexpr ULONG kNone = 0xFFFFFFFF;

// Runs the cache control routines directly on a driver context, without booting a machine. SetUp
// adds what the base fixture's context still needs for an engine: tracked allocations, the global
// lock and the two memory sizes.
struct CacheControlTest : drvtest::ServiceKeyTest
{
    void SetUp() override
    {
        // The base class goes first, because host and ctx are used right after it.
        ServiceKeyTest::SetUp();
        ASSERT_TRUE(initTrackedAllocations());
        WDF_OBJECT_ATTRIBUTES attributes;
        WDF_OBJECT_ATTRIBUTES_INIT(&attributes);
        // With the driver object as its parent the lock is deleted together with the driver, so
        // TearDown has no deletion of its own.
        attributes.ParentObject = host.driver();
        ASSERT_EQ(WdfWaitLockCreate(&attributes, &ctx->globalLock), STATUS_SUCCESS);
        ctx->nominalMemory = 64ULL << 20; // a cap of 16 MiB of L1
        ctx->physicalMemory = 64ULL << 20;
    }
    void TearDown() override
    {
        // Some tests end with the cache on, for example the one that reads the parameters. It is
        // stopped while the context still exists, before the base class takes it down.
        if (cachingRuns(ctx))
            stopCache(ctx, TRUE);
        ServiceKeyTest::TearDown();
    }
    void load(ULONG value, ULONG delay, ULONG l1Kb)
    {
        // The values have to be in the registry before loadParameters reads them. A test may call
        // load again to start over, since the three values are overwritten, while others such as
        // Value3 keep what an earlier step stored.
        setDword(L"Parameters", L"Value", value);
        setDword(L"Parameters", L"Delay", delay);
        setDword(L"Parameters", L"L1_capable_in_kb", l1Kb);
        ASSERT_EQ(loadParameters(ctx), STATUS_SUCCESS);
    }
    // Nothing of an engine is left: no entry, no configuration, no memory.
    void expectNoEngine()
    {
        // Uses EXPECT throughout, so one run reports every leftover. Value4 goes back to all ones
        // and not to 0, because 0 would be a given value, whereas all ones means none was given.
        EXPECT_FALSE(cachingRuns(ctx));
        EXPECT_EQ(ctx->engine.engine, nullptr);
        EXPECT_EQ(ctx->engine.submit, nullptr);
        EXPECT_EQ(ctx->engineConfig.l1SizeKb, 0u);
        EXPECT_EQ(ctx->engineConfig.uniqueId, 0u);
        EXPECT_EQ(ctx->engineConfig.Value4, kNone);
        EXPECT_EQ(WdfCollectionGetCount(ctx->trackedAllocations), 0u);
    }
};

TEST_F(CacheControlTest, TheEngineGetsTheL1SizeCutToTheRamCapAndTheRunningSizeIsStored)
{
    load(0, 0, 32768);
    // createEngine is called without startCache, so the test undoes it by hand with destroyEngine
    // and freeAllTracked before it creates the second engine.
    ASSERT_EQ(createEngine(ctx, 0, kNone), STATUS_SUCCESS);
    EXPECT_EQ(ctx->engineShared.currentL1Kb, 16384u);
    // The cut size replaces the 32768 that load stored. That is why the second half loads 32768
    // again: otherwise it would start from 16384 and could not show that the cap is gone.
    EXPECT_EQ(dword(L"Parameters", L"L1_capable_in_kb"), 16384u);
    EXPECT_EQ(ctx->engineConfig.Value4, 4u) << "a missing Value4 is the engine's default";
    EXPECT_EQ(destroyEngine(&ctx->engine), STATUS_SUCCESS);
    freeAllTracked();

    load(0x2000, 0, 32768);
    ASSERT_EQ(createEngine(ctx, 0x55, 3), STATUS_SUCCESS);
    EXPECT_EQ(ctx->engineShared.currentL1Kb, 32768u) << "no cap with Value bit 0x2000";
    EXPECT_EQ(dword(L"Parameters", L"L1_capable_in_kb"), 32768u);
    EXPECT_EQ(dword(L"Parameters", L"Value3"), 0x55u);
    EXPECT_EQ(dword(L"Parameters", L"Value4"), 3u);
    EXPECT_EQ(destroyEngine(&ctx->engine), STATUS_SUCCESS);
    freeAllTracked();
}

TEST_F(CacheControlTest, AStartThatFailsLeavesCachingOffAndNothingAllocated)
{
    struct Case
    {
        const char *what;
        ULONG l1Kb;
        const char *faultPoint;
    } cases[] = {
        {"no L1 size", 0, nullptr},
        {"too small for one line", 1, nullptr},
        {"no memory for the engine", 16384, "WdfMemoryCreate"},
    };
    for (const Case &c : cases)
    {
        SCOPED_TRACE(c.what);
        load(0x1, 0, c.l1Kb);
        setDword(L"Parameters", L"Value3", 7);
        // Automatic start on and Delay 0: the parameters already say running before an engine
        // exists. The failing start must therefore clean up from a state in which caching was
        // meant to be on.
        ASSERT_EQ(ctx->parameters.running, 1u);
        // Armed only after load, so that the first WdfMemoryCreate counted is one made by
        // startCache.
        if (c.faultPoint)
            plat::Faults::arm(c.faultPoint, 1, STATUS_INSUFFICIENT_RESOURCES);
        startCache(ctx);
        plat::Faults::clear();
        expectNoEngine();
        // The stored size is compared with the case's own number, so 0, 1 and 16384 must each
        // survive the failure. The next boot can then try with the same setting.
        EXPECT_EQ(dword(L"Parameters", L"L1_capable_in_kb"), c.l1Kb) << "a failed start rewrites no size";
        EXPECT_EQ(ctx->parameters.Value & 1, 1u) << "the automatic start stays on";
    }
}

TEST_F(CacheControlTest, AStartByRequestWhoseValueWriteFailsLeavesTheAutomaticStartOff)
{
    load(0, 0, 16384);
    // Value3 and Value4 are written first; the third match is Value itself.
    plat::Faults::arm("ZwSetValueKey", 3, STATUS_INSUFFICIENT_RESOURCES, "Parameters\\Value");
    // By the time the write of Value fails, an engine has been asked for and Value3 is stored. The
    // request has to undo the engine and leave bit 0 clear in memory as well as in the registry.
    EXPECT_FALSE(NT_SUCCESS(startCacheRequest(ctx, 0x1234, kNone)));
    plat::Faults::clear();
    expectNoEngine();
    EXPECT_EQ(ctx->parameters.Value & 1, 0u);
    EXPECT_EQ(dword(L"Parameters", L"Value"), 0u);

    ASSERT_EQ(startCacheRequest(ctx, 0x1234, kNone), STATUS_SUCCESS);
    EXPECT_TRUE(cachingRuns(ctx));
    EXPECT_EQ(engineMode(ctx), ULONG(QB_MODE_BY_REQUEST));
    // The fallback is chosen to fail the check: a missing Value counts as 0 here, where the bit
    // must be set, and as 1 after the stop, where it must be clear.
    EXPECT_EQ(dword(L"Parameters", L"Value").value_or(0) & 1, 1u);
    EXPECT_EQ(dword(L"Parameters", L"Value3"), 0x1234u);
    EXPECT_TRUE(workerRunning(&ctx->delayedStartWorker)) << "so that later delays can be timed";
    // A second start is refused while the first one runs, and its Value3 of 0 must not replace the
    // stored 0x1234, as the last check of this test shows.
    EXPECT_EQ(startCacheRequest(ctx, 0, kNone), STATUS_INVALID_DEVICE_STATE);

    EXPECT_EQ(stopRequest(ctx, TRUE), ULONG(QB_IOCTL_STATUS_SUCCESS));
    expectNoEngine();
    EXPECT_EQ(dword(L"Parameters", L"Value").value_or(1) & 1, 0u);
    EXPECT_EQ(dword(L"Parameters", L"Value3"), 0x1234u) << "the last start's";
}

TEST_F(CacheControlTest, APermanentStopWhoseRegistryWritesFailAnswersFailed)
{
    load(0, 0, 16384);
    ASSERT_EQ(startCacheRequest(ctx, 0, kNone), STATUS_SUCCESS);
    // The filter text also matches names that merely begin with Value, so whichever of these
    // values is written first gets the failure.
    plat::Faults::arm("ZwSetValueKey", 1, STATUS_INSUFFICIENT_RESOURCES, "Parameters\\Value");
    // The failure concerns only the registry: caching itself has ended, as expectNoEngine
    // confirms. The second stop then finds nothing running and answers with an invalid state
    // instead of failing again.
    EXPECT_EQ(stopRequest(ctx, TRUE), ULONG(QB_IOCTL_STATUS_FAILED));
    expectNoEngine();
    EXPECT_EQ(stopRequest(ctx, FALSE), ULONG(QB_IOCTL_STATUS_INVALID_STATE));
}

TEST_F(CacheControlTest, EligibilityFollowsTheBusTheKindAndValue2)
{
    // Neighbouring rows differ in one input to isolate a rule. Bus 7 with kind 'U' fails with
    // Value2 3 and passes with 0x1003, so bit 0x1000 decides. Bus 11 with kind 'S' needs identify
    // method 0xE00000 and also bit 0x2: 3 passes, 1 does not. For bus 1 with kind 'I' the same bit
    // works the other way: 0x10 passes, 0x12 does not. Bus 0 fails even with 0xFFFF.
    struct Case
    {
        UCHAR bus;
        CHAR kind;
        ULONG identifyMethod;
        ULONG value2;
        ULONG eligible;
    } cases[] = {
        {7, 'U', 0, 3, 0},    {7, 'U', 0, 0x1003, 1},    {7, 'e', 0, 0x1003, 0},    {11, 'A', 0, 1, 1},
        {11, 'S', 0, 3, 0},   {11, 'S', 0xE00000, 3, 1}, {11, 'S', 0xE00000, 1, 0}, {1, 'S', 0, 2, 1},
        {1, 's', 0, 2, 1},    {1, 'e', 0, 2, 0},         {1, 'P', 0, 0x8, 1},       {1, 'I', 0, 0x10, 1},
        {1, 'I', 0, 0x12, 0}, {12, 'D', 0, 4, 1},        {13, 'D', 0, 3, 0},        {0, 'S', 0, 0xFFFF, 0},
    };
    for (const Case &c : cases)
    {
        // The identity is registered for slot 1 and the device below carries the same slot, so the
        // two agree. The kind is then set from the table.
        PQB_DISK_IDENTITY identity = drvtest::setIdentity(ctx, 1, "Sx", c.bus);
        identity->kind = static_cast<UCHAR>(c.kind);
        QB_DEV_CTX device{};
        device.slot = 1;
        device.identity = identity;
        device.identifyMethod = c.identifyMethod;
        ctx->parameters.Value2 = c.value2;
        EXPECT_EQ(isDiskEligible(ctx, &device), c.eligible)
            << "bus " << int(c.bus) << " kind " << c.kind << " Value2 " << std::hex << c.value2;
    }
    // A device without a slot or an identity. Value2 is still 0xFFFF from the last row, so the
    // refusal does not come from missing permission bits.
    QB_DEV_CTX none{};
    none.slot = -1;
    EXPECT_EQ(isDiskEligible(ctx, &none), 0u);
}

TEST_F(CacheControlTest, ParameterRequestsReadSizesDelaysAndTentativeValues)
{
    load(0x1, 0, 16384);
    startCache(ctx);
    ASSERT_TRUE(cachingRuns(ctx));
    // Set in memory only, so the 45 expected for type 5 shows that the answer comes from the
    // loaded parameters and not from the registry.
    ctx->parameters.Delay_at_s4 = 45;
    // 4 TiB is 2^42 bytes, or 2^32 KB, one more than a ULONG can hold; type 7 answers 0 for it.
    // Type 8 still sees the nominal 64 MiB, which is 65536 KB.
    ctx->physicalMemory = 4ULL << 40;
    // Types 0x101 to 0x105 read a Tentative value and 0x201 to 0x205 write one, with the low digit
    // as its number. 0x106 is past the last one and is refused.
    struct Case
    {
        ULONG type;
        ULONG value;
        ULONG status;
    } cases[] = {
        {1, 16384, QB_IOCTL_STATUS_SUCCESS},
        {2, 0, QB_IOCTL_STATUS_SUCCESS},
        {3, 0, QB_IOCTL_STATUS_SUCCESS},
        {4, 0, QB_IOCTL_STATUS_SUCCESS},
        {5, 45, QB_IOCTL_STATUS_SUCCESS},
        {6, 0, QB_IOCTL_STATUS_SUCCESS},
        {7, 0, QB_IOCTL_STATUS_SUCCESS}, // 4 TiB does not fit
        {8, 65536, QB_IOCTL_STATUS_SUCCESS},
        {0x103, kNone, QB_IOCTL_STATUS_TENTATIVE_NOT_FOUND},
        {9, 0x77, QB_IOCTL_STATUS_INVALID_PARAMETER},
        {0x106, 0x77, QB_IOCTL_STATUS_INVALID_PARAMETER},
    };
    for (const Case &c : cases)
    {
        // A marker that shows whether the call wrote to the value: the refused types 9 and 0x106
        // must leave 0x77 in place, while an absent Tentative value overwrites it with all ones.
        ULONG value = 0x77;
        EXPECT_EQ(parameterCommunication(ctx, c.type, &value), c.status) << "type " << std::hex << c.type;
        EXPECT_EQ(value, c.value) << "type " << std::hex << c.type;
    }
    // Deleting a value that does not exist succeeds and must not create it.
    ULONG none = kNone;
    EXPECT_EQ(parameterCommunication(ctx, 0x203, &none), ULONG(QB_IOCTL_STATUS_SUCCESS));
    EXPECT_EQ(dword(L"Tentative", L"T03"), std::nullopt);
    ULONG value = 30;
    EXPECT_EQ(parameterCommunication(ctx, 0x202, &value), ULONG(QB_IOCTL_STATUS_SUCCESS));
    EXPECT_EQ(parameterCommunication(ctx, 0x102, &value), ULONG(QB_IOCTL_STATUS_SUCCESS));
    EXPECT_EQ(value, 30u);
    plat::Faults::arm("ZwSetValueKey", 1, STATUS_INSUFFICIENT_RESOURCES, "T05");
    value = 1;
    EXPECT_EQ(parameterCommunication(ctx, 0x205, &value), ULONG(QB_IOCTL_STATUS_FAILED));
}

TEST_F(CacheControlTest, FinishingTheInterfaceAppliesDelaysAndEmptiesTentative)
{
    load(0x1, 20, 16384);
    // All ones in T02 asks for Delay to be deleted. The stored 20 disappears, and the delay in use
    // becomes the default 75, which type 4 reports further down. T03 holds a real number, so its
    // 45 is written to Delay_at_s4.
    setDword(L"Tentative", L"T02", kNone);
    setDword(L"Tentative", L"T03", 45);
    setDword(L"Tentative", L"T04", 9);
    EXPECT_EQ(applyTentativeValues(ctx), ULONG(QB_IOCTL_STATUS_SUCCESS));
    EXPECT_EQ(dword(L"Parameters", L"Delay"), std::nullopt);
    EXPECT_EQ(dword(L"Parameters", L"Delay_at_s4"), 45u);
    ULONG value = 0;
    EXPECT_EQ(parameterCommunication(ctx, 4, &value), ULONG(QB_IOCTL_STATUS_SUCCESS));
    EXPECT_EQ(value, 75u);
    EXPECT_EQ(ctx->parameters.Delay_at_s4, 45u);
    for (const wchar_t *name : {L"T02", L"T03", L"T04"})
        EXPECT_EQ(dword(L"Tentative", name), std::nullopt);
    EXPECT_TRUE(workerRunning(&ctx->delayedStartWorker));
}

TEST_F(CacheControlTest, AFailedCancelOfTheDelayedStartKeepsTheDelay)
{
    load(0x1, 75, 16384);
    ASSERT_EQ(ctx->parameters.startDelay, 75u);
    plat::Faults::arm({"ZwSetValueKey", 1, STATUS_INSUFFICIENT_RESOURCES, "L1_capable_in_kb", true});
    // With a start still pending, size 0 means to cancel it. The 0 has to be stored first; when
    // that write fails, the pending start must remain complete, with both its delay and its size.
    EXPECT_EQ(applyL1Size(ctx, 0), ULONG(QB_IOCTL_STATUS_REFUSED));
    EXPECT_EQ(ctx->parameters.startDelay, 75u);
    EXPECT_EQ(ctx->parameters.loadedL1Kb, 16384u);
    plat::Faults::clear();
    EXPECT_EQ(applyL1Size(ctx, 8192), ULONG(QB_IOCTL_STATUS_SUCCESS)) << "a new size for the delayed start";
    EXPECT_EQ(ctx->parameters.loadedL1Kb, 8192u);
    // The same call with the registry working: the delay drops to 0, so no start is pending, and
    // the stored 0 keeps the cache off.
    EXPECT_EQ(applyL1Size(ctx, 0), ULONG(QB_IOCTL_STATUS_SUCCESS));
    EXPECT_EQ(ctx->parameters.startDelay, 0u);
    EXPECT_EQ(dword(L"Parameters", L"L1_capable_in_kb"), 0u);

    // A delay alone is not a pending start. Without bit 0 of Value there is nothing whose size
    // could be changed.
    load(0, 75, 16384);
    EXPECT_EQ(applyL1Size(ctx, 8192), ULONG(QB_IOCTL_STATUS_INVALID_STATE)) << "automatic start off";
}

TEST_F(CacheControlTest, TurningTheCacheOnAndOffByTheL1Size)
{
    load(0x1, 0, 0);
    ASSERT_EQ(ctx->parameters.running, 1u);
    // A start with size 0 fails, which gives the state of a cache that is enabled but off. The
    // next call turns it on from there.
    startCache(ctx);
    expectNoEngine();
    EXPECT_EQ(applyL1Size(ctx, 65536), ULONG(QB_IOCTL_STATUS_SUCCESS));
    EXPECT_TRUE(cachingRuns(ctx));
    EXPECT_EQ(ctx->engineShared.currentL1Kb, 16384u) << "cut to the RAM cap";
    EXPECT_EQ(dword(L"Parameters", L"L1_capable_in_kb"), 16384u);

    // Turning off stores the 0 as well, in the registry and in loadedL1Kb, so the earlier 16384 is
    // not kept as the size.
    EXPECT_EQ(applyL1Size(ctx, 0), ULONG(QB_IOCTL_STATUS_SUCCESS));
    expectNoEngine();
    EXPECT_EQ(dword(L"Parameters", L"L1_capable_in_kb"), 0u);
    EXPECT_EQ(ctx->parameters.loadedL1Kb, 0u);

    // Without memory for an engine the cache cannot be turned on.
    plat::Faults::arm("WdfMemoryCreate", 1, STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(applyL1Size(ctx, 8192), ULONG(QB_IOCTL_STATUS_REFUSED));
    plat::Faults::clear();
    expectNoEngine();
}

// ---- A machine whose service key configures its data disk ----

using drvtest::MachineSettings;
using drvtest::PelmoraMachine;

std::string padded(const std::string &text, size_t width)
{
    // Cuts long text and fills short text with blanks, so the result has exactly the given width:
    // "abc" with width 8 becomes "abc" and five blanks.
    std::string out = text.substr(0, width);
    out.resize(width, ' ');
    return out;
}

// The identifier the driver builds for a SATA disk with a unit serial number.
std::string identifierOf(const plat::storage::DiskIdentity &identity)
{
    // The serial number starts at offset 25 (1 + 8 + 16) and is used as it is, neither cut nor
    // padded.
    return "S" + padded(identity.vendor, 8) + padded(identity.product, 16) + identity.serial;
}

std::wstring wide(const std::string &text)
{
    // Widens character by character, which is exact for ASCII text only.
    return std::wstring(text.begin(), text.end());
}

MachineSettings cachingSettings()
{
    MachineSettings settings;
    settings.disks = {{"hdd", 64ULL << 20}, {"hdd", 32ULL << 20}};
    // Automatic start without a delay, so caching begins during boot. Tests that need other values
    // change the settings before they construct the machine.
    settings.parameters = {{L"Value", 1}, {L"Delay", 0}, {L"L1_capable_in_kb", 16384}};
    return settings;
}

// Reads the first blocks of a disk twice from the top of its stack; the disk's own read count.
uint64_t readTwice(PelmoraMachine &pc, size_t index)
{
    // Boot itself may read the disk, so the count starts from zero here. A result of 2 means that
    // both passes reached the disk, and 1 that the second was answered above it.
    pc.disk(index).resetCounters();
    for (int pass = 0; pass < 2; ++pass)
    {
        auto srb = drvtest::Srb::read10(0, 64);
        srb->send(pc.top(index));
        EXPECT_EQ(srb->wait(), STATUS_SUCCESS);
    }
    return pc.disk(index).counters().readCommands;
}

TEST(CachingMachine, AConfiguredDiskIsCachedFromBootAndAfterARestartAndNoOtherDiskIs)
{
    MachineSettings settings = cachingSettings();
    PelmoraMachine pc(settings);
    ASSERT_TRUE(pc.boot());
    // Nothing is configured yet: every disk is identified and passed through.
    ASSERT_NE(pc.filter(0)->identity, nullptr);
    std::string identifier = identifierOf(pc.disk(0).identity());
    EXPECT_EQ(
        std::string(pc.filter(0)->identity->identifier.Buffer, pc.filter(0)->identity->identifier.Length),
        identifier);
    EXPECT_EQ(pc.driver()->cachedSlotMask, 0u);
    // The identifier becomes known only after a boot, so the test boots once to learn it, shuts
    // down, and edits the registry while no driver has it open.
    ASSERT_TRUE(pc.shutdown().clean());

    // The identifier is stored in another letter case: it still matches.
    std::string lower = identifier;
    for (char &c : lower)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    drvtest::configureDisk(pc.folder(), 0, wide(lower));
    // The second round does not configure the disk again: it depends on what the first run left in
    // the registry at shutdown.
    for (int boot = 0; boot < 2; ++boot)
    {
        SCOPED_TRACE(boot ? "after a restart" : "first boot");
        ASSERT_TRUE(pc.boot());
        PQB_DRV_CTX ctx = pc.driver();
        ASSERT_TRUE(cachingRuns(ctx));
        LONG cached = pc.filter(0)->slot, other = pc.filter(1)->slot;
        EXPECT_TRUE(slotAttached(ctx, cached));
        EXPECT_FALSE(slotAttached(ctx, other));
        EXPECT_NE(pc.filter(0)->identity->identityFlags & QB_IDENTITY_IN_CACHE_MAP, 0u);
        EXPECT_EQ(readTwice(pc, 0), 1u) << "the second pass comes from the cache";
        EXPECT_EQ(readTwice(pc, 1), 2u) << "a disk not configured is never cached";
        const plat::nt::LeakReport &report = pc.shutdown();
        EXPECT_TRUE(report.clean()) << report.text();
    }
}

TEST(CachingMachine, TheDelayedStartAttachesTheConfiguredDiskWhenItsDelayHasPassed)
{
    // Declared before the machine, so it is in force when the machine sets its timers and is
    // destroyed after it.
    plat::ScopedVirtualClock virtualClock;
    plat::Clock &clock = plat::Clock::get();
    MachineSettings settings = cachingSettings();
    settings.parameters[L"Delay"] = 75;
    PelmoraMachine pc(settings);
    ASSERT_TRUE(pc.boot());
    std::string identifier = identifierOf(pc.disk(0).identity());
    ASSERT_TRUE(pc.shutdown().clean());
    drvtest::configureDisk(pc.folder(), 3, wide(identifier));

    ASSERT_TRUE(pc.boot());
    // Work begun at boot has to settle first, or the check that nothing is cached could pass
    // merely because it came too early.
    clock.waitUntilIdle();
    PQB_DRV_CTX ctx = pc.driver();
    EXPECT_FALSE(cachingRuns(ctx));
    // Until the delay has passed, both disks wait in the mask, one bit per slot: slots 0 and 1
    // would give 0x3. The start empties the whole mask, although it attaches only the configured
    // disk.
    EXPECT_EQ(ctx->savedSlotMask, (1u << pc.filter(0)->slot) | (1u << pc.filter(1)->slot));
    clock.advance(75s);
    clock.waitUntilIdle();
    ASSERT_TRUE(cachingRuns(ctx));
    EXPECT_TRUE(slotAttached(ctx, pc.filter(0)->slot));
    EXPECT_FALSE(slotAttached(ctx, pc.filter(1)->slot));
    EXPECT_EQ(ctx->savedSlotMask, 0u);
    EXPECT_EQ(readTwice(pc, 0), 1u);
    const plat::nt::LeakReport &report = pc.shutdown();
    EXPECT_TRUE(report.clean()) << report.text();
}

TEST(CachingMachine, AConfiguredUsbDiskIsCachedOnlyWhenValue2AllowsUsbDisks)
{
    MachineSettings settings = cachingSettings();
    settings.disks = {{"usb", 32ULL << 20}};
    PelmoraMachine pc(settings);
    ASSERT_TRUE(pc.boot());
    PQB_DISK_IDENTITY identity = pc.filter(0)->identity;
    ASSERT_NE(identity, nullptr);
    EXPECT_EQ(identity->kind, ULONG('U'));
    // Taken from the driver, since identifierOf builds the form for SATA disks. The text is copied
    // because the identity belongs to the running driver and is not to be used after shutdown.
    std::string identifier(identity->identifier.Buffer, identity->identifier.Length);
    ASSERT_TRUE(pc.shutdown().clean());
    drvtest::configureDisk(pc.folder(), 0, wide(identifier));
    // 3 is the default of Value2; 0x1003 adds only bit 0x1000, so the different outcome of the two
    // boots comes from that bit.
    for (ULONG value2 : {3u, 0x1003u})
    {
        SCOPED_TRACE(value2);
        {
            // The inner block ends the Hive object, and with it the edit, before the machine boots
            // and the driver opens its key.
            plat::hive::Hive hive(pc.folder());
            drvtest::setValue(hive, std::wstring(drvtest::kServiceKey) + L"\\Parameters", L"Value2",
                              REG_DWORD, &value2, sizeof(value2));
        }
        ASSERT_TRUE(pc.boot());
        EXPECT_EQ(slotAttached(pc.driver(), pc.filter(0)->slot), value2 == 0x1003u);
        EXPECT_EQ(readTwice(pc, 0), value2 == 0x1003u ? 1u : 2u);
        const plat::nt::LeakReport &report = pc.shutdown();
        EXPECT_TRUE(report.clean()) << report.text();
    }
}

TEST(CachingMachine, ANewL1SizeResizesTheRunningEngineInWholeChunksAndIsStored)
{
    MachineSettings settings = cachingSettings();
    settings.parameters[L"L1_capable_in_kb"] = 65536;
    PelmoraMachine pc(settings);
    ASSERT_TRUE(pc.boot());
    PQB_DRV_CTX ctx = pc.driver();
    ASSERT_TRUE(cachingRuns(ctx));
    ASSERT_EQ(ctx->engineShared.currentL1Kb, 65536u);
    WDFWAITLOCK control = ctx->controlDevice->waitLock;
    // The lock is held for the resize only and is released before shutdown.
    WdfWaitLockAcquire(control, nullptr);
    ULONG status = applyL1Size(ctx, 32768);
    WdfWaitLockRelease(control);
    EXPECT_EQ(status, ULONG(QB_IOCTL_STATUS_SUCCESS));
    EXPECT_EQ(ctx->engineShared.currentL1Kb, 32768u);
    EXPECT_EQ(drvtest::readServiceValue(pc.folder(), L"Parameters", L"L1_capable_in_kb"), 32768u);
    const plat::nt::LeakReport &report = pc.shutdown();
    EXPECT_TRUE(report.clean()) << report.text();
}

} // namespace
// Readers on several threads while a user interface turns the cache off and on again: every read
// returns what the disk holds, and nothing is left at shutdown.
TEST(CachingMachine, TurningTheCacheOffAndOnUnderReadsLosesAndCorruptsNothing)
{
    MachineSettings settings = cachingSettings();
    PelmoraMachine pc(settings);
    ASSERT_TRUE(pc.boot());
    std::string identifier = identifierOf(pc.disk(0).identity());
    ASSERT_TRUE(pc.shutdown().clean());
    drvtest::configureDisk(pc.folder(), 0, wide(identifier));
    ASSERT_TRUE(pc.boot());
    PQB_DRV_CTX ctx = pc.driver();
    ASSERT_TRUE(slotAttached(ctx, pc.filter(0)->slot));

    constexpr ULONG kBlocks = 4096;
    std::vector<UCHAR> pattern(kBlocks * 512);
    // Bytes wrap at 256. Block n starts with 31 * n modulo 256 (31, 62, 93 for blocks 1 to 3), so
    // data from a wrong block is noticed unless the two are a multiple of 256 blocks apart.
    for (size_t i = 0; i < pattern.size(); ++i)
        pattern[i] = static_cast<UCHAR>((i / 512) * 31 + i * 7);
    // Written straight into the disk's store, below the driver, which does not see the change. It
    // must happen before the readers start, or the cache could hold the older bytes.
    ASSERT_EQ(pc.disk(0).store().write(0, pattern.data(), pattern.size()), STATUS_SUCCESS);

    std::atomic<int> bad{0};
    std::atomic<bool> done{false};
    std::vector<std::unique_ptr<drvtest::SystemThread>> readers;
    // The thread number is captured by value because the loop goes on changing t; the rest is
    // shared by reference and has to outlive the threads.
    for (unsigned t = 0; t < 3; ++t)
        readers.push_back(std::make_unique<drvtest::SystemThread>([&, t] {
            unsigned seed = t * 7919 + 1;
            while (!done)
            {
                seed = seed * 1103515245 + 12345;
                // The start is at most 4079 and the count at most 16, so the last block touched is
                // 4094, inside the 4096 blocks of the pattern.
                ULONG lba = (seed >> 8) % (kBlocks - 16);
                USHORT count = static_cast<USHORT>(1 + (seed >> 3) % 16);
                auto srb = drvtest::Srb::read10(lba, count);
                srb->send(pc.top(0));
                // The data is compared only when the read succeeded. Failures are counted rather
                // than asserted, so a reader goes on and the main thread judges the total.
                if (srb->wait() != STATUS_SUCCESS ||
                    std::memcmp(srb->data().data(), pattern.data() + lba * 512ULL, count * 512ULL) != 0)
                    ++bad;
            }
        }));
    WDFWAITLOCK control = ctx->controlDevice->waitLock;
    for (int round = 0; round < 4; ++round)
    {
        WdfWaitLockAcquire(control, nullptr);
        EXPECT_EQ(applyL1Size(ctx, 0), ULONG(QB_IOCTL_STATUS_SUCCESS));
        EXPECT_FALSE(cachingRuns(ctx));
        // Turning the cache on must bring the configured disk back by itself: the slot is expected
        // to be attached as soon as the call returns, with no new boot.
        EXPECT_EQ(applyL1Size(ctx, 16384), ULONG(QB_IOCTL_STATUS_SUCCESS));
        EXPECT_TRUE(slotAttached(ctx, pc.filter(0)->slot));
        WdfWaitLockRelease(control);
    }
    // The readers loop until they see this flag, so it is set before their thread objects are
    // destroyed. Only then is the total read and the machine shut down.
    done = true;
    readers.clear();
    EXPECT_EQ(bad.load(), 0);
    const plat::nt::LeakReport &report = pc.shutdown();
    EXPECT_TRUE(report.clean()) << report.text();
}
