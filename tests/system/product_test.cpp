// The product end to end on a fresh simulated PC: the silent installation from the media, the
// restart after which the service adds the setup's target and the driver caches it.
#include "product_machine.h"

namespace
{

using namespace systest::product;
using Product = systest::MediaMachine;

TEST_F(Product, SilentInstallThenTheServiceAddsTheTarget)
{
    create();
    boot();
    Result r = setup("/s");
    EXPECT_TRUE(r.has(kExitZero)) << r.output << setupLog();
    EXPECT_EQ(resultCode(), 0);
    restart();
    waitFor("service PelmoraSvc stopped");
    EXPECT_EQ(number(kProduct + L"\\Service", L"TargetAdded"), 1);
    EXPECT_EQ(text(kDriver + L"\\Device\\D00", L"Identifier"), text(kSetup, L"TARGET_0"));
}

} // namespace

namespace
{

// A number that cachedemo stats prints after `label` ("read from disk:    123 bytes").
unsigned long long statNumber(const std::string &stats, const std::string &label)
{
    size_t at = stats.find(label);
    if (at == std::string::npos)
        return ~0ULL;
    at = stats.find_first_of("0123456789", at + label.size());
    return at == std::string::npos ? ~0ULL : std::stoull(stats.substr(at));
}

// Reads the range twice through the whole storage stack and gives cachedemo's stats of each pass.
std::pair<std::string, std::string> readTwice(const systest::MediaMachine &pc, int disk,
                                              const std::string &range)
{
    pc.cachedemo("stats"); // the passes count from here
    std::string passes[2];
    for (std::string &pass : passes)
    {
        systest::CommandOutput read = pc.pcsim("io " + std::to_string(disk) + " read " + range);
        EXPECT_EQ(read.status, 0) << read.output;
        pass = pc.cachedemo("stats").output;
    }
    return {passes[0], passes[1]};
}

void expectServedFromTheCache(const std::pair<std::string, std::string> &passes)
{
    const unsigned long long firstFromDisk = statNumber(passes.first, "read from disk:");
    EXPECT_GE(firstFromDisk, 32ULL << 20) << passes.first; // the first pass fills the cache
    EXPECT_EQ(statNumber(passes.second, "read from disk:"), 0u) << passes.second;
    EXPECT_NE(passes.second.find("hit ratio:         100.0 %"), std::string::npos) << passes.second;
}

// The user clicks the data disk's row (its check box) and OK. The click brings up another window of
// the dialog's caption, so the script names the dialog again before it presses OK.
const char kToggleTheDataDisk[] = "window 413\nclick-row 41001 1\nwindow 413\nclick 1\nend\n";

TEST_F(Product, TheSilentFlowFromAFreshMachineToItsRemoval)
{
    // The data disk carries a partition table and a volume, as a disk in use does: the disk service
    // lists no uninitialised disk, and so neither does the target dialog.
    create({{"hdd", 2ULL << 30}, {"hdd", 2ULL << 30, "mbr", 1ULL << 30}});
    ASSERT_EQ(snapshot("save").status, 0);
    boot();
    Result r = setup("/s");
    ASSERT_TRUE(r.has(kExitZero)) << r.output << setupLog();
    restart();
    waitFor("service PelmoraSvc stopped");
    for (const char *id : {"1000", "2005", "1001"})
        waitFor(std::string("event PelmoraSvc ") + id, 10);
    EXPECT_EQ(number(kProduct + L"\\Service", L"TargetAdded"), 1);
    EXPECT_EQ(number(kService, L"Start"), SERVICE_DISABLED);
    EXPECT_EQ(number(kParameters, L"Delay"), -1);
    EXPECT_EQ(text(kDriver + L"\\Device\\D00", L"Identifier"), text(kSetup, L"TARGET_0"));
    Result devices = cachedemo("devices");
    EXPECT_EQ(devices.status, 0) << devices.output;
    const std::string systemDisk = plat::wideToUtf8(text(kSetup, L"TARGET_0"));
    EXPECT_TRUE(devices.has("0        yes")) << devices.output;
    EXPECT_TRUE(devices.has(systemDisk)) << devices.output;

    // A working set of the system disk, read twice: the second pass never reaches the disk.
    expectServedFromTheCache(readTwice(*this, 0, "512M 48M"));

    // The target dialog of a RAM-cache-only installation: no reset button, the cached system disk's
    // row checked from the driver's records and its mark fixed (the click on it first, as a user's
    // first step waits for the dialog to be ready); the data disk (row 1) checked and applied at once.
    EXPECT_EQ(number(kProduct + L"\\Option", L"Mode"), 1);
    r = targetDialog("window 413\n"
                     "click-row 41001 0\n"
                     "window 413\n"
                     "expect-hidden 41012\n"
                     "expect-row-state 41001 0 1 1\n"
                     "expect-row-state 41001 1 1 0\n"
                     "click-row 41001 1\n"
                     "window 413\n"
                     "click 1\n"
                     "end\n");
    ASSERT_EQ(r.status, 0) << r.output;
    EXPECT_TRUE(r.has("apply 2 result 0x00000000")) << r.output;
    EXPECT_NE(text(kDriver + L"\\Device\\D01", L"Identifier"), L"<none>");
    devices = cachedemo("devices");
    EXPECT_TRUE(devices.has("1        yes")) << devices.output;
    expectServedFromTheCache(readTwice(*this, 1, "256M 48M"));

    // Unchecked again: it leaves the map and the driver's table.
    r = targetDialog(kToggleTheDataDisk);
    ASSERT_EQ(r.status, 0) << r.output;
    EXPECT_TRUE(r.has("apply 1 result 0x00000000")) << r.output;
    EXPECT_FALSE(keyExists(kDriver + L"\\Device\\D01"));
    EXPECT_TRUE(cachedemo("devices").has("1        no")) << cachedemo("devices").output;

    // The removal, and after its restart the machine is as it came, but for the logs.
    r = uninstall();
    EXPECT_TRUE(r.has(kExitRestart)) << r.output;
    restart();
    Result diff = snapshot("diff");
    EXPECT_EQ(diff.status, 0) << diff.output;
    std::istringstream lines(diff.output);
    for (std::string line; std::getline(lines, line);)
    {
        const bool log =
            line.starts_with("eventlog ~") || line.find("differences since") != std::string::npos ||
            (line.starts_with("file + C:\\Windows\\Temp\\MSI") && line.find(".LOG = ") != std::string::npos);
        EXPECT_TRUE(log) << line;
    }
    EXPECT_EQ(diff.output.find("LBA 0"), std::string::npos) << diff.output;
}

} // namespace
