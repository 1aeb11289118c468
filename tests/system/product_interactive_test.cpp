// The product as a user installs it by hand: the setup program with the real wizard, walked page by
// page by a line script, its wait window and its restart prompt, whose "Restart now" restarts the
// machine; and a system disk that carries the product's boot record, whose original boot code the
// removal puts back.
#include "product_machine.h"

#include <algorithm>
#include <map>

namespace
{

using namespace systest::product;
using Product = systest::MediaMachine;

const char kStoppedByRestart[] = "exit code 3221225786 (0xC000013A)";

TEST_F(Product, TheWizardWalkedByHandInstallsIntoTheTypedFolderAndRestartNowRestarts)
{
    create();
    boot();
    // No English licence text on the media: the licence page is not shown.
    const fs::path script = media().parent_path() / "install.script";
    std::ofstream(script) << "window 401\n"
                             "press next\n"
                             "wait-window 403 30s\n"
                             "set-text 40302 \"\"\n"
                             "type 40302 \"C:\\\\Orvalis\\\\\"\n"
                             "window 403\n"
                             "expect-text 40302 \"C:\\\\Orvalis\\\\\"\n"
                             "press next\n"
                             "wait-window 405 60s\n"
                             "expect-disabled 12325\n"
                             "click 6001\n"
                             "press finish\n"
                             "window 106\n"
                             "expect-text 1023 \"Installing now. Please wait ...\"\n"
                             "wait-window 141 180s\n"
                             "expect-text 1049 \"Installation was completed successfully.\\nThe cache is "
                             "enabled after restart.\"\n"
                             "expect-text 1050 \"Restart now\"\n"
                             "click 1050\n";
    const fs::path shots = media().parent_path() / "build" / "dev" / "shots";
    const std::string booted = bootTime();
    Result r = setup("", "--ui-script '" + script.string() + "' --shots '" + shots.string() + "'");
    // The restart ends the setup, unless it ended first.
    EXPECT_TRUE(r.has(kExitZero) || r.has(kStoppedByRestart)) << r.output << setupLog();
    waitForBootAfter(booted);
    EXPECT_FALSE(keyExists(kProduct + L"\\ShouldReboot")) << "a volatile key outlives no restart";

    EXPECT_EQ(resultCode(), 0);
    EXPECT_EQ(text(kProduct, L"InstallPath"), L"C:\\Orvalis\\");
    for (const char *file :
         {"PelmoraSvc.exe", "Pelmoradrv.dll", "PelmoraCDM.dll", "Qcfgwiz.dll", "Driver/Pelmora.sys"})
        EXPECT_TRUE(fs::exists(drive('C') / "Orvalis" / file)) << file;
    EXPECT_FALSE(fs::exists(drive('C') / "Program Files" / "ZANDOVA" / "Orvalis"));
    // The service has added the setup's target, disabled its own start and stopped itself.
    waitFor("service PelmoraSvc stopped");
    EXPECT_EQ(number(kProduct + L"\\Service", L"TargetAdded"), 1);
    EXPECT_EQ(number(kService, L"Start"), SERVICE_DISABLED);
    EXPECT_EQ(number(kParameters, L"Delay"), -1);
    EXPECT_NE(text(kSetup, L"TARGET_0"), L"<none>");
    EXPECT_EQ(text(kDriver + L"\\Device\\D00", L"Identifier"), text(kSetup, L"TARGET_0"));

    // A PNG of each window the script passed, in its order: pages, wait window, prompt.
    std::map<std::string, std::string> kept;
    for (const auto &entry : fs::directory_iterator(shots))
        kept[entry.path().filename().string()] = fileText(entry.path());
    std::vector<std::string> names;
    for (const auto &[name, png] : kept)
        names.push_back(name);
    EXPECT_EQ(names, (std::vector<std::string>{"01-401.png", "02-403.png", "03-403.png", "04-405.png",
                                               "05-106.png", "06-141.png"}));
    for (auto a = kept.begin(); a != kept.end(); ++a)
    {
        EXPECT_EQ(a->second.compare(0, 8, "\x89PNG\r\n\x1a\n"), 0) << a->first;
        for (auto b = std::next(a); b != kept.end(); ++b)
            EXPECT_NE(a->second, b->second) << a->first << " and " << b->first << " are the same picture";
    }
}

TEST_F(Product, RemovalPutsTheOriginalBootCodeBackAndKeepsItsCopy)
{
    create();
    const std::vector<unsigned char> original = firstSector(0);
    boot();
    Result r = setup("/s");
    ASSERT_TRUE(r.has(kExitZero)) << r.output << setupLog();
    restart();
    waitFor("service PelmoraSvc stopped");
    fs::create_directories(drive('C') / "Tools");
    fs::copy_file(CDMCTL, drive('C') / "Tools" / "cdmctl.exe");

    // Caching off and on again through the disk manager alone, its service gone after the boot:
    // the driver's own status confirms the start, and the setup's RAM-only Mode asks no override.
    ASSERT_EQ(number(kProduct + L"\\Option", L"Mode"), 1);
    r = run("C:\\Tools\\cdmctl.exe", "disable");
    EXPECT_TRUE(r.has("result 0x00000000")) << r.output;
    r = run("C:\\Tools\\cdmctl.exe", "enable --l1-kb 65536 0");
    EXPECT_TRUE(r.has("result 0x00000000")) << r.output;
    EXPECT_EQ(number(kParameters, L"flags_override"), 0x4020);
    EXPECT_EQ(number(kParameters, L"L1_capable_in_kb"), 65536);

    // An earlier NVC preparation: an NVC partition on the data disk, the dump files that hold the
    // boot record's fixed area, and the boot record in LBA 0 of the system disk.
    const fs::path folder = drive('C') / "Program Files" / "ZANDOVA" / "Orvalis";
    std::ofstream(drive('C') / "Tools" / "nvc.txt")
        << "select disk 1\r\ncreate partition primary size=64 id=28\r\n";
    r = run("C:\\Windows\\System32\\DiskPart.exe", "/s 'C:\\Tools\\nvc.txt'");
    ASSERT_TRUE(r.has(kExitZero)) << r.output;
    std::string image(8 * 512, '\0'); // the boot code lies outside the product: a pattern with its marker
    for (size_t i = 0; i < image.size(); ++i)
        image[i] = char(0x40 + i % 53);
    image.replace(16, 4, "$QBR");
    std::ofstream(folder / "QBRIMG.BIN", std::ios::binary) << image;
    r = run("C:\\Tools\\cdmctl.exe", "action fnCreateSysFile");
    ASSERT_TRUE(r.has("result 0x00000000")) << r.output;
    r = run("C:\\Tools\\cdmctl.exe", "qbr install2 'C:\\Program Files\\ZANDOVA\\Orvalis\\QBRIMG.BIN'");
    ASSERT_TRUE(r.has("result 0x00000000")) << r.output;
    const std::vector<unsigned char> record = firstSector(0);
    ASSERT_EQ(std::string(record.begin() + 16, record.begin() + 20), "$QBR");
    ASSERT_TRUE(std::equal(record.begin() + 440, record.end(), original.begin() + 440));

    r = run("C:\\Windows\\System32\\msiexec.exe",
            std::string("/x ") + kProductCode + " /qn REBOOT=ReallySuppress");
    EXPECT_TRUE(r.has(kExitRestart)) << r.output;
    shutdown();
    EXPECT_EQ(firstSector(0), original) << "LBA 0 holds the boot code it had before the boot record";
    const std::string copy = fileText(folder / "MBRORG.BIN");
    EXPECT_EQ(copy, std::string(original.begin(), original.end())) << "the only copy of the original stays";
    EXPECT_FALSE(fs::exists(folder / "PelmoraSvc.exe"));
    EXPECT_FALSE(fs::exists(drive('C') / "Windows" / "System32" / "PelmoraDump0.Dat"));
}

} // namespace
