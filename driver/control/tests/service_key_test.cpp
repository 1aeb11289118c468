// The service key: Parameters with their defaults, the volatile Tentative values, and the
// configured-device table as it is loaded, rewritten and removed.
#include "service_key_fixture.h"

#include "identification.h"
#include "service_key.h"

namespace
{

using drvtest::ServiceKeyTest;

constexpr ULONG kNone = 0xFFFFFFFF;

TEST_F(ServiceKeyTest, AFreshKeyStartsAfterTheDefaultDelayWithNoL1SizeAndTheIdentifyMethodFixed)
{
    ASSERT_EQ(loadParameters(ctx), STATUS_SUCCESS);
    EXPECT_TRUE(keyExists(L"Parameters"));
    EXPECT_EQ(ctx->parameters.Value, (0x84001u & ~0x100000u) | 0xE00000u);
    EXPECT_EQ(ctx->parameters.Value2, 3u);
    EXPECT_EQ(ctx->parameters.Value5, 12u);
    EXPECT_EQ(ctx->parameters.Delay, 75u);
    EXPECT_EQ(ctx->parameters.startDelay, 75u);
    EXPECT_EQ(ctx->parameters.running, 0u);
    EXPECT_EQ(ctx->parameters.loadedL1Kb, 0u);

    setDword(L"Parameters", L"Value", 0x100001);
    setDword(L"Parameters", L"Delay", 0);
    ASSERT_EQ(loadParameters(ctx), STATUS_SUCCESS);
    EXPECT_EQ(ctx->parameters.Value, 0xE00001u);
    EXPECT_EQ(ctx->parameters.running, 1u) << "Delay 0 starts at once";
    EXPECT_EQ(ctx->parameters.startDelay, 0u);

    setDword(L"Parameters", L"Value", 0);
    ASSERT_EQ(loadParameters(ctx), STATUS_SUCCESS);
    EXPECT_EQ(ctx->parameters.running, 0u);
    EXPECT_EQ(ctx->parameters.startDelay, 0u);
}

TEST_F(ServiceKeyTest, AFailedWriteOfValueLeavesTheAutomaticStartBitAsStored)
{
    setDword(L"Parameters", L"Value", 0);
    ASSERT_EQ(loadParameters(ctx), STATUS_SUCCESS);
    ctx->parameters.running = 1;
    plat::Faults::arm("ZwSetValueKey", 1, STATUS_INSUFFICIENT_RESOURCES, "Parameters\\Value");
    EXPECT_FALSE(NT_SUCCESS(writeAutoStart(ctx)));
    EXPECT_EQ(ctx->parameters.Value & 1, 0u);
    EXPECT_EQ(dword(L"Parameters", L"Value"), 0u);
    EXPECT_EQ(writeAutoStart(ctx), STATUS_SUCCESS);
    EXPECT_EQ(ctx->parameters.Value & 1, 1u);
    EXPECT_EQ(dword(L"Parameters", L"Value"), 0xE00001u);
}

TEST_F(ServiceKeyTest, DelaysAreDeletedByMinusOneAndWrittenOnlyWhenTheyChange)
{
    setDword(L"Parameters", L"Delay", 30);
    ULONG same = 30, none = kNone;
    // The same value is not written, so a failing write cannot be hit.
    plat::Faults::arm({"ZwSetValueKey", 1, STATUS_INSUFFICIENT_RESOURCES, "Parameters", true});
    EXPECT_EQ(writeDelays(&same, nullptr), STATUS_SUCCESS);
    EXPECT_EQ(writeDelays(&none, &none), STATUS_SUCCESS) << "a missing Delay_at_s4 counts as deleted";
    EXPECT_EQ(dword(L"Parameters", L"Delay"), std::nullopt);
    ULONG other = 45;
    EXPECT_FALSE(NT_SUCCESS(writeDelays(nullptr, &other)));
    plat::Faults::clear();
    EXPECT_EQ(writeDelays(nullptr, &other), STATUS_SUCCESS);
    EXPECT_EQ(dword(L"Parameters", L"Delay_at_s4"), 45u);
}

TEST_F(ServiceKeyTest, TentativeValuesAreVolatileAndMinusOneDeletesWithoutWriting)
{
    ULONG value = 0;
    EXPECT_FALSE(NT_SUCCESS(readTentative(4, &value)));
    EXPECT_EQ(value, kNone);
    EXPECT_EQ(writeTentative(4, kNone), STATUS_SUCCESS);
    EXPECT_EQ(dword(L"Tentative", L"T04"), std::nullopt);

    EXPECT_EQ(writeTentative(1, 524288), STATUS_SUCCESS);
    EXPECT_EQ(readTentative(1, &value), STATUS_SUCCESS);
    EXPECT_EQ(value, 524288u);
    EXPECT_EQ(dword(L"Tentative", L"T01"), 524288u);
    plat::hive::KeyInfo info;
    ASSERT_EQ(plat::hive::current()->queryKey(pathOf(L"Tentative"), &info), STATUS_SUCCESS);
    ASSERT_EQ(plat::hive::current()->clearVolatile(), STATUS_SUCCESS);
    EXPECT_FALSE(keyExists(L"Tentative")) << "lost at the next restart";
}

TEST_F(ServiceKeyTest, TheTableLoadsIdentifiersHalvesAndRegionsUpToTheFirstMissingOne)
{
    setString(L"Device\\D00", L"Identifier", L"SATA     Disk One        SERIAL1");
    setDword(L"Device\\D00", L"OFlags", 0x208000);
    setDword(L"Device\\D00\\A0", L"StartLBA_L", 0);
    setDword(L"Device\\D00\\A0", L"StartLBA_H", 1);
    setDword(L"Device\\D00\\A0", L"EndLBA_L", 0x10);
    setDword(L"Device\\D00\\A0", L"EndLBA_H", 1);
    setDword(L"Device\\D00\\A0", L"Flags", 2);
    setDword(L"Device\\D00\\A2", L"EndLBA_L", 99);
    setDword(L"Device\\D03", L"OFlags", 1); // no identifier: not an entry
    setString(L"Device\\D05", L"Identifier", L"e5");
    ASSERT_EQ(loadDeviceTable(ctx), STATUS_SUCCESS);

    const QB_CONFIGURED_DEVICE &first = ctx->configuredDevices[0];
    EXPECT_EQ(first.index, 0);
    EXPECT_EQ(first.slot, -1);
    EXPECT_EQ(first.dirty, 0u);
    ASSERT_NE(first.identifierMemory, nullptr);
    EXPECT_EQ(std::string(first.identifier.Buffer, first.identifier.Length),
              "SATA     Disk One        SERIAL1");
    EXPECT_EQ(first.kindFlags, 0x208000u);
    EXPECT_EQ(first.regions[0].start, 0x100000000ull);
    EXPECT_EQ(first.regions[0].end, 0x100000010ull);
    EXPECT_EQ(first.regions[0].flags, 2u);
    for (int j = 1; j < 4; ++j)
    {
        EXPECT_EQ(first.regions[j].start, 0u);
        EXPECT_EQ(first.regions[j].end, 0u);
        EXPECT_EQ(first.regions[j].flags, kNone);
    }
    EXPECT_EQ(ctx->configuredDevices[3].index, -1);
    EXPECT_EQ(ctx->configuredDevices[5].index, 5);
    EXPECT_EQ(ctx->configuredDevices[5].kindFlags, 0u) << "a missing OFlags reads as 0";
    EXPECT_EQ(ctx->configuredDevices[15].index, -1);
}

TEST_F(ServiceKeyTest, RewritingAnEntryWritesBothHalvesAndDropsRegionKeysNoLongerUsed)
{
    setString(L"Device\\D02", L"Identifier", L"Sold");
    for (const wchar_t *area : {L"Device\\D02\\A0", L"Device\\D02\\A1", L"Device\\D02\\A2"})
    {
        setDword(area, L"StartLBA_L", 5);
        setDword(area, L"StartLBA_H", 7);
        setDword(area, L"EndLBA_L", 9);
        setDword(area, L"EndLBA_H", 7);
        setDword(area, L"Flags", 1);
    }
    ASSERT_EQ(loadDeviceTable(ctx), STATUS_SUCCESS);
    PQB_CONFIGURED_DEVICE entry = &ctx->configuredDevices[2];
    entry->regions[0] = {0x800, 0x1000, 3};
    entry->regions[1] = {0, 0, kNone};
    entry->regions[2] = {0, 0, kNone};
    entry->kindFlags = 0x200000;
    entry->dirty = 1;
    ASSERT_EQ(persistDeviceTable(ctx), STATUS_SUCCESS);
    EXPECT_EQ(entry->dirty, 0u);
    EXPECT_EQ(dword(L"Device\\D02\\A0", L"StartLBA_L"), 0x800u);
    EXPECT_EQ(dword(L"Device\\D02\\A0", L"StartLBA_H"), 0u);
    EXPECT_EQ(dword(L"Device\\D02\\A0", L"EndLBA_H"), 0u);
    EXPECT_FALSE(keyExists(L"Device\\D02\\A1"));
    EXPECT_FALSE(keyExists(L"Device\\D02\\A2"));

    ASSERT_EQ(loadDeviceTable(ctx), STATUS_SUCCESS);
    EXPECT_EQ(entry->regions[0].start, 0x800u);
    EXPECT_EQ(entry->regions[0].end, 0x1000u);
    EXPECT_EQ(entry->regions[1].flags, kNone);
    EXPECT_EQ(entry->kindFlags, 0x200000u);
}

TEST_F(ServiceKeyTest, AFailedWriteKeepsTheEntryDirtyForTheNextPersist)
{
    PQB_DISK_IDENTITY identity = drvtest::setIdentity(ctx, 4, "Sfresh");
    ASSERT_EQ(loadDeviceTable(ctx), STATUS_SUCCESS);
    QB_DEV_CTX device{};
    device.slot = 4;
    device.identity = identity;
    ASSERT_EQ(recordConfiguredDisk(ctx, &device), STATUS_SUCCESS);
    PQB_CONFIGURED_DEVICE entry = identity->configuredEntry;
    ASSERT_EQ(entry, &ctx->configuredDevices[0]);
    plat::Faults::arm("ZwSetValueKey", 1, STATUS_INSUFFICIENT_RESOURCES, "OFlags");
    EXPECT_FALSE(NT_SUCCESS(persistDeviceTable(ctx)));
    EXPECT_EQ(entry->dirty, 1u);
    EXPECT_EQ(persistDeviceTable(ctx), STATUS_SUCCESS);
    EXPECT_EQ(entry->dirty, 0u);
    EXPECT_EQ(string(L"Device\\D00", L"Identifier"), L"Sfresh");
    EXPECT_EQ(dword(L"Device\\D00", L"OFlags"), 0x200000u);
}

TEST_F(ServiceKeyTest, RemovingEntriesDeletesTheirKeysOrEmptiesThemWhenTheKeyIsGone)
{
    setString(L"Device\\D01", L"Identifier", L"Sone");
    setDword(L"Device\\D01\\A0", L"EndLBA_L", 8);
    setDword(L"Device\\D01\\A1", L"EndLBA_L", 8);
    setString(L"Device\\D07", L"Identifier", L"Sseven");
    ASSERT_EQ(loadDeviceTable(ctx), STATUS_SUCCESS);
    ASSERT_EQ(plat::hive::current()->deleteKey(pathOf(L"Device\\D07")), STATUS_SUCCESS);
    for (int n : {1, 7})
    {
        ctx->configuredDevices[n].identifier.Length = 0;
        ctx->configuredDevices[n].dirty = 1;
    }
    ASSERT_EQ(persistDeviceTable(ctx), STATUS_SUCCESS);
    EXPECT_FALSE(keyExists(L"Device\\D01"));
    for (int n : {1, 7})
    {
        EXPECT_EQ(ctx->configuredDevices[n].index, -1);
        EXPECT_EQ(ctx->configuredDevices[n].dirty, 0u);
        EXPECT_EQ(ctx->configuredDevices[n].identifierMemory, nullptr);
    }
}

TEST_F(ServiceKeyTest, EngineParametersWriteTheRunningSizeOnlyWhenItDiffers)
{
    ctx->engineConfig.l1SizeKb = 2097152;
    ctx->engineShared.currentL1Kb = 1048576;
    ctx->engineConfig.uniqueId = 0;
    ctx->engineConfig.Value4 = kNone;
    setDword(L"Parameters", L"Value3", 7);
    setDword(L"Parameters", L"Value4", 3);
    ASSERT_EQ(writeEngineParameters(ctx, FALSE), STATUS_SUCCESS);
    EXPECT_EQ(dword(L"Parameters", L"L1_capable_in_kb"), 1048576u);
    EXPECT_EQ(ctx->engineConfig.l1SizeKb, 1048576u);
    EXPECT_EQ(dword(L"Parameters", L"Value3"), std::nullopt);
    EXPECT_EQ(dword(L"Parameters", L"Value4"), std::nullopt);

    ctx->engineConfig.uniqueId = 9;
    ctx->engineShared.currentL1Kb = 4096;
    ASSERT_EQ(writeEngineParameters(ctx, TRUE), STATUS_SUCCESS);
    EXPECT_EQ(dword(L"Parameters", L"L1_capable_in_kb"), 4096u);
    EXPECT_EQ(dword(L"Parameters", L"Value3"), std::nullopt) << "the L1 size alone";
}

TEST_F(ServiceKeyTest, TheRegistryPathOrASubkeyNameOf128CharactersIsRefused)
{
    HANDLE key;
    EXPECT_EQ(openServiceSubkey(std::wstring(128, L'x').c_str(), TRUE, FALSE, &key),
              STATUS_INVALID_PARAMETER);
    ASSERT_EQ(openServiceSubkey(std::wstring(127, L'x').c_str(), TRUE, FALSE, &key), STATUS_SUCCESS);
    ZwClose(key);
}

} // namespace
