// The disk manager's classes in programs on a booted machine, with the driver and the service
// installed by hand as the demo does: the names the library gives the disks are the driver's
// identifiers, the disk list joins the device manager, the virtual disk service and the USB hubs,
// a volume shrinks asynchronously, the driver control library is bound from the program's folder
// and from the install folder, and the service's status record and request pipe answer, to whom
// they should.
#include "support/system_machine.h"

#include <algorithm>
#include <map>
#include <regex>

namespace
{

using systest::lines;
using systest::Result;
using systest::Running;
namespace fs = std::filesystem;

class DiskManagerSystemTest : public systest::ProductMachine
{
  protected:
    // Caching off: the service stays up and adds nothing.
    void install(const std::vector<plat::machine::DiskRequest> &disks)
    {
        create(disks);
        dword(std::wstring(systest::kDriverKey) + L"\\Parameters", L"Value", 0);
        std::wstring service = std::wstring(systest::kProductKey) + L"\\Service";
        dword(service, L"BootCompleteTrigger", 2);
        dword(service, L"BootCompleteDelayTime", 0);
    }
    void bootWithTheService()
    {
        Result boot = pcsim("boot --detach");
        ASSERT_EQ(boot.exitCode, 0) << boot.output;
        // The service logs from its start on; the probes do not (a library's log state outlives the
        // library's unloading, which the leak checker of the probes would report).
        dword(systest::kProductKey, L"LogMode", 0);
        ASSERT_TRUE(eventually([&] { return !events().empty(); }));
    }
    bool serviceLogged(const std::string &text)
    {
        return eventually([&] { return serviceLog().find(text) != std::string::npos; });
    }
};

std::string upper(std::string text)
{
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return char(std::toupper(c)); });
    return text;
}

TEST_F(DiskManagerSystemTest, NamesMatchTheDriversRecordsAndTheServiceHearsTheStart)
{
    install({{"hdd", 64ULL << 20}, {"hdd", 32ULL << 20}});
    // No InstallPath yet: the library is looked for beside the program.
    fs::copy_file(PELMORADRV_DLL, plat::machine::driveDir(machine, 'C') / "Tools" / "Pelmoradrv.dll");
    bootWithTheService();

    Result first = probe("bind name:0 name:1");
    ASSERT_EQ(first.exitCode, 0) << first.output;
    EXPECT_EQ(lines(first.output, "bind "), std::vector<std::string>{"1"}) << first.output;
    std::vector<std::string> records = lines(first.output, "record ");
    std::vector<std::string> names = lines(first.output, "name ");
    ASSERT_EQ(records.size(), 2u) << first.output;
    ASSERT_EQ(names.size(), 2u) << first.output;
    // The driver and the library name each SATA disk alike, letter case aside.
    for (size_t i = 0; i < 2; ++i)
    {
        std::string name = names[i].substr(names[i].find(' ') + 1);
        EXPECT_NE(name, "") << first.output;
        EXPECT_TRUE(std::any_of(records.begin(), records.end(),
                                [&](const std::string &record) { return upper(record) == upper(name); }))
            << name << "\n"
            << first.output;
    }

    // With InstallPath the library comes from the install folder, joined without a separator.
    fs::remove(plat::machine::driveDir(machine, 'C') / "Tools" / "Pelmoradrv.dll");
    text(systest::kProductKey, L"InstallPath", systest::kInstallFolder);
    Result second = probe("bind status send");
    ASSERT_EQ(second.exitCode, 0) << second.output;
    EXPECT_EQ(lines(second.output, "bind "), std::vector<std::string>{"1"}) << second.output;
    EXPECT_EQ(lines(second.output, "status "), std::vector<std::string>{"0x0 QUOR 2"}) << second.output;
    EXPECT_EQ(lines(second.output, "send "), std::vector<std::string>{"1"}) << second.output;
    EXPECT_TRUE(serviceLogged("CWorker.Run():Receive NVC START message"));

    // A standard user reads the record but may not write to the service.
    Result user = probe("status send", "user");
    EXPECT_EQ(lines(user.output, "status "), std::vector<std::string>{"0x0 QUOR 2"}) << user.output;
    EXPECT_EQ(lines(user.output, "send "), std::vector<std::string>{"0"}) << user.output;
}

// The service finds the setup's target among the driver's records letter for letter, so the names
// must be the same text exactly, for every kind of disk.
TEST_F(DiskManagerSystemTest, NamesAreTheDriversIdentifiersLetterForLetter)
{
    install({{"hdd", 64ULL << 20}, {"ssd", 32ULL << 20}, {"usb", 32ULL << 20}});
    fs::copy_file(PELMORADRV_DLL, plat::machine::driveDir(machine, 'C') / "Tools" / "Pelmoradrv.dll");
    bootWithTheService();
    Result r = probe("bind name:0 name:1 name:2");
    ASSERT_EQ(r.exitCode, 0) << r.output;
    std::vector<std::string> records = lines(r.output, "record ");
    std::vector<std::string> names = lines(r.output, "name ");
    ASSERT_EQ(records.size(), 3u) << r.output;
    ASSERT_EQ(names.size(), 3u) << r.output;
    for (const std::string &line : names)
    {
        std::string name = line.substr(line.find(' ') + 1);
        EXPECT_NE(std::find(records.begin(), records.end(), name), records.end()) << name << "\n" << r.output;
    }
}

TEST_F(DiskManagerSystemTest, ListsEveryDiskWithItsVolumesAndShrinksDAsynchronously)
{
    plat::machine::MachineConfig config;
    // The USB disk sits behind an external hub on the root hub's second port.
    install({{"hdd", 64ULL << 20},
             {"hdd", 64ULL << 20, "gpt", 48ULL << 20},
             {"usb", 32ULL << 20, "mbr", 16ULL << 20}});
    text(systest::kProductKey, L"InstallPath", systest::kInstallFolder);
    {
        std::string error;
        ASSERT_TRUE(plat::machine::loadConfig(machine, &config, &error)) << error;
        config.usb = {{"controllers", {{{"enumerator", "USB"}, {"ports", 4}}}},
                      {"hubs", {{{"parent", 0}, {"port", 2}, {"ports", 4}}}}};
        config.disks[2]["usb"] = {{"hub", 1}, {"port", 3}, {"speed", 2}};
        std::ofstream(plat::machine::configPath(machine)) << plat::machine::configToJson(config).dump(2);
    }
    bootWithTheService();

    Result listed = probe("list bind");
    ASSERT_EQ(listed.exitCode, 0) << listed.output;
    std::vector<std::string> disks = lines(listed.output, "disk ");
    ASSERT_EQ(disks.size(), 3u) << listed.output;
    std::regex diskLine("([0-9]+) bus=(\\S+) kind=(0x[0-9a-f]+) size=([0-9]+) usb=([0-9]+) name=(.+)");
    std::map<int, std::smatch> byNumber;
    for (const std::string &line : disks)
    {
        std::smatch match;
        ASSERT_TRUE(std::regex_match(line, match, diskLine)) << line;
        byNumber[std::stoi(match[1])] = match;
    }
    ASSERT_EQ(byNumber.size(), 3u) << listed.output;
    // The simulated SATA disks answer as ATA disks behind an IDE-style port.
    const std::vector<std::string> expected[] = {{"IDE", "0x400", std::to_string(64ULL << 20), "0"},
                                                 {"IDE", "0x400", std::to_string(64ULL << 20), "0"},
                                                 {"USB", "0x1100", std::to_string(32ULL << 20), "2"}};
    for (int disk = 0; disk < 3; ++disk)
        EXPECT_EQ((std::vector<std::string>{byNumber[disk][2], byNumber[disk][3], byNumber[disk][4],
                                            byNumber[disk][5]}),
                  expected[disk])
            << disk << "\n"
            << listed.output;
    // The driver finds each disk's record by the library's name: the SATA disks' by their INQUIRY
    // answers, the USB disk's too, as it answers them whole.
    std::vector<std::string> records = lines(listed.output, "record ");
    for (int disk = 0; disk < 3; ++disk)
        EXPECT_TRUE(
            std::any_of(records.begin(), records.end(),
                        [&](const std::string &record) { return upper(record) == upper(byNumber[disk][6]); }))
            << byNumber[disk][6] << "\n"
            << listed.output;

    std::vector<std::string> volumes = lines(listed.output, "volume ");
    std::regex volumeLine("([0-9]+) letters=(\\S*) offset=([0-9]+) size=([0-9]+) shrinkable=([0-9]+)");
    std::map<std::string, std::smatch> byLetter;
    for (const std::string &line : volumes)
    {
        std::smatch match;
        ASSERT_TRUE(std::regex_match(line, match, volumeLine)) << line;
        byLetter[match[2].str()] = match;
    }
    ASSERT_TRUE(byLetter.count("C") && byLetter.count("D")) << listed.output;
    EXPECT_EQ(byLetter["C"][1], "0");
    EXPECT_EQ(byLetter["D"][1], "1");
    EXPECT_EQ(byLetter["D"][4], std::to_string(48ULL << 20));
    ULONGLONG shrinkable = std::stoull(byLetter["D"][5]);
    ASSERT_GT(shrinkable, 0u) << listed.output;

    // Shrunk by a quarter of what it could give, watched until done; the volume is that much smaller.
    ULONGLONG reclaim = shrinkable / 4 / 4096 * 4096;
    Result shrunk = probe("shrink:1:" + std::to_string(reclaim));
    EXPECT_EQ(lines(shrunk.output, "shrink started "), std::vector<std::string>{"0x0"}) << shrunk.output;
    EXPECT_EQ(lines(shrunk.output, "shrink done "),
              std::vector<std::string>{"0x0 reclaimed=" + std::to_string(reclaim)})
        << shrunk.output;
    Result after = probe("list");
    std::string expectedD = "1 letters=D offset=" + std::string(byLetter["D"][3]) +
                            " size=" + std::to_string((48ULL << 20) - reclaim);
    std::vector<std::string> volumesAfter = lines(after.output, "volume ");
    EXPECT_TRUE(std::any_of(volumesAfter.begin(), volumesAfter.end(),
                            [&](const std::string &line) { return line.rfind(expectedD, 0) == 0; }))
        << expectedD << "\n"
        << after.output;
}

TEST_F(DiskManagerSystemTest, ARecordHeldByAnotherProcessKeepsTheReaderWaiting)
{
    install({{"hdd", 64ULL << 20}});
    bootWithTheService();
    ASSERT_TRUE(eventually([&] { return lines(probe("status").output, "status ").size() == 1; }));

    // The holder marks the record while it holds the mutex; a reader that did not wait would see it.
    Running holder(pcsimCommand(probeArgs("hold:ProbeRelease")));
    ASSERT_TRUE(holder.until("held"));
    Running reader(pcsimCommand(probeArgs("status")));
    HANDLE release = OpenEventW(EVENT_MODIFY_STATE, FALSE, L"ProbeRelease");
    ASSERT_NE(release, nullptr) << GetLastError();
    ASSERT_TRUE(SetEvent(release));
    CloseHandle(release);
    EXPECT_NE(holder.finish().output.find("released"), std::string::npos);
    Result read = reader.finish();
    EXPECT_EQ(lines(read.output, "status "), std::vector<std::string>{"0x0 QUOR 2"}) << read.output;
}

TEST_F(DiskManagerSystemTest, AStandardUsersPipeServerGetsTheMessageButCannotActAsTheSender)
{
    // A boot after the service disabled itself: anyone may serve a pipe under its name.
    install({{"hdd", 64ULL << 20}});
    dword(systest::kServiceKey, L"Start", SERVICE_DISABLED);
    Result boot = pcsim("boot --detach");
    ASSERT_EQ(boot.exitCode, 0) << boot.output;

    Running server(pcsimCommand(probeArgs("serve:request", "user")));
    ASSERT_TRUE(server.until("listening")) << server.finish().output;
    Result sent = probe("send");
    EXPECT_EQ(lines(sent.output, "send "), std::vector<std::string>{"1"}) << sent.output;
    Result served = server.finish();
    std::vector<std::string> message = lines(served.output, "served ");
    ASSERT_EQ(message.size(), 1u) << served.output;
    EXPECT_TRUE(
        std::regex_match(message[0], std::regex("QUOR QGUI 1NVCSTART level=1 acting=1346 client=S-1-5-.*")))
        << message[0];
}

} // namespace
