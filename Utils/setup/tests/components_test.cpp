// The components file: the shipped one from the resource, texts of other shapes, and the version
// values an install leaves.
#include "setup_fixture.h"

#include "quor_components.h"
#include "quor_version.h"

#include "plat/faults.h"

#include <fstream>

namespace
{

using Components = SetupMachine;

TEST_F(Components, TheShippedFileFromTheResource)
{
    // Construction alone extracts and reads the resource; no read call is needed.
    CQuorComponents components;
    EXPECT_EQ(std::wstring(components.m_strFullVersion), L"V2.0.0001-0059");
    EXPECT_EQ(std::wstring(components.m_strDrvVersion), L"V2.00.0181.2");
    // The number is packed from the text: V2.0.0001 gives 0x200001, the suffix 0059 gives build
    // 59, and 0181 in the driver's text gives 181.
    EXPECT_EQ(components.m_dwSetupVersion, 0x200001u);
    EXPECT_EQ(components.m_dwSetupBuild, 59u);
    EXPECT_EQ(components.m_dwSetupDrvVersion, 181u);
    EXPECT_EQ(std::wstring(components.m_strUninstall), L"x64\\PelmoraSetup.exe /uninstall");
    // ASSERT rather than EXPECT, because the lines below index up to element 17 and a shorter list
    // would be read past its end.
    ASSERT_EQ(components.m_arrFiles.size(), 18u);
    EXPECT_EQ(std::wstring(components.m_arrFiles[2]), L"x64\\Pelmora.msi");
    EXPECT_EQ(std::wstring(components.m_arrFiles[17]), L"x64\\QCDrv.sys");
    ASSERT_EQ(components.m_arrLinks.size(), 3u); // "3 ; Number of Links"
    const CQuorLinkFile &remove = components.m_arrLinks[1];
    EXPECT_TRUE(remove.m_bValid);
    EXPECT_EQ(std::wstring(remove.m_strShortCut), L"3001");
    EXPECT_EQ(std::wstring(remove.m_strSource), L"x64\\PelmoraSetup.exe");
    EXPECT_EQ(std::wstring(remove.m_strArguments), L"/uninstall");
    EXPECT_EQ(std::wstring(remove.m_strWorkDir), L"");
    EXPECT_EQ(std::wstring(remove.m_strDescription), L"4001");
    // The temporary copy is gone.
    for (const auto &entry : std::filesystem::recursive_directory_iterator(c()))
        EXPECT_EQ(entry.path().filename().string().rfind("qvx", 0), std::string::npos) << entry.path();
}

TEST_F(Components, TextsOfOtherShapes)
{
    // In the first case two files are announced but entry 1 is empty, so one counts, and tripled
    // quotes come down to x.exe. In the second, FILES is absent and gives 0, while three announced
    // links with LINK1 missing give two invalid entries. In the third, everything stands under x86
    // and nothing is taken.
    struct Case
    {
        const char *name;
        std::string text;
        size_t files;
        std::vector<std::pair<bool, std::wstring>> links; // valid, source
    } cases[] = {
        {"quoted and commented",
         "[VERSION]\r\nFULLVERSION_L1ONLY=V2.1.0007-0100\r\n[x64]\r\nFILES=2 ; two\r\n0=a.exe\r\n1=\r\n"
         "LINKS=2\r\nLINK0=\"3000\",\"\"\"x.exe\"\"\",\"a, b\",,4000\r\nLINK1=3001,\"y.exe\"\r\n",
         1,
         {{true, L"x.exe"}, {true, L"y.exe"}}},
        {"row without source",
         "[x64]\r\nLINKS=3\r\nLINK0=3000,,,,4000\r\nLINK2=,x.exe\r\n",
         0,
         {{false, L""}, {false, L""}}},
        {"no x64 section", "[x86]\r\nFILES=1\r\n0=a.exe\r\nLINKS=1\r\nLINK0=3000,x.exe\r\n", 0, {}},
    };
    for (const Case &c : cases)
    {
        SCOPED_TRACE(c.name);
        // The temporary stream closes at the end of this statement, so the file is complete before
        // it is read. Truncation removes the previous case's text.
        std::ofstream(this->c() / "components.ini", std::ios::binary | std::ios::trunc) << c.text;
        CQuorComponents components;
        // The constructor has already filled both lists from the resource; they are emptied so
        // that the counts below come from this case's text alone.
        components.m_arrFiles.clear();
        components.m_arrLinks.clear();
        components.readComponentsFile(L"C:\\components.ini");
        EXPECT_EQ(components.m_arrFiles.size(), c.files);
        ASSERT_EQ(components.m_arrLinks.size(), c.links.size());
        for (size_t i = 0; i < c.links.size(); ++i)
        {
            EXPECT_EQ(components.m_arrLinks[i].m_bValid, c.links[i].first) << i;
            EXPECT_EQ(std::wstring(components.m_arrLinks[i].m_strSource), c.links[i].second) << i;
        }
    }
    // The fields of the quoted row, commas inside quotes included, as the row splits them.
    CQuorLinkFile link;
    // Quotes are stripped but do not protect a comma: "a, b" becomes two fields, and its second
    // half lands in the work folder with its leading space kept.
    EXPECT_TRUE(link.setComponents(L"\"3000\",\"x.exe\",\"a, b\",,4000"));
    EXPECT_EQ(std::wstring(link.m_strArguments), L"a");
    EXPECT_EQ(std::wstring(link.m_strWorkDir), L" b");
    int pos = 0;
    EXPECT_EQ(std::wstring(getNextToken(L"one,two", pos)), L"one");
    // The position stops on the comma at index 3, not behind it.
    EXPECT_EQ(pos, 3);
}

TEST_F(Components, AMissingFileLeavesEveryTextEmpty)
{
    CQuorComponents components;
    // The driver version is deliberately not emptied here. It still holds the shipped text, so
    // finding it empty below shows that reading a missing file overwrites it.
    components.m_strFullVersion.Empty();
    components.m_arrLinks.clear();
    components.readComponentsFile(L"C:\\missing.ini");
    EXPECT_EQ(std::wstring(components.m_strFullVersion), L"");
    EXPECT_EQ(std::wstring(components.m_strDrvVersion), L"");
    EXPECT_TRUE(components.m_arrLinks.empty());
}

TEST_F(Components, AShortWriteFailsTheExtractionAndLeavesNoFile)
{
    plat::ScopedFaults faults;
    // Armed before the object exists, because the constructor writes the temporary copy, whose
    // name begins with qvx.
    plat::Faults::arm("WriteFile.short", 1, STATUS_DISK_FULL, "qvx");
    CQuorComponents components;
    EXPECT_EQ(plat::Faults::fired(), 1u);
    EXPECT_EQ(std::wstring(components.m_strFullVersion), L"") << "half a file is no file";
    EXPECT_EQ(components.m_dwSetupVersion, 0u);
    // The same failure under a name the caller chose: the call returns FALSE and takes its partial
    // file away. The later success with another name shows that the object stays usable.
    plat::Faults::arm("WriteFile.short", 1, STATUS_DISK_FULL, "half.ini");
    EXPECT_FALSE(components.extractComponentsFile(L"C:\\half.ini"));
    EXPECT_FALSE(std::filesystem::exists(c() / "half.ini"));
    EXPECT_TRUE(components.extractComponentsFile(L"C:\\whole.ini"));
}

// The removal takes links and junctions away as they are, never what lies behind them, and reaches
// paths longer than MAX_PATH.
TEST_F(Components, TheFolderRemovalStopsAtReparsePointsAndReachesLongPaths)
{
    namespace fs = std::filesystem;
    // Stands outside the tree to be removed; letter.txt would be lost if the removal followed a
    // link.
    const fs::path kept = c() / "Users" / "Public" / "Documents";
    fs::create_directories(kept);
    std::ofstream(kept / "letter.txt") << "mine";
    const fs::path tree = c() / "Menu" / "Orvalis";
    fs::path deep = tree;
    // Six names of 50 characters make 300 before separators, beyond the 260 of MAX_PATH.
    for (int i = 0; i < 6; ++i)
        deep /= std::string(50, static_cast<char>('a' + i));
    fs::create_directories(deep);
    std::ofstream(deep / "shortcut.lnk") << "x";
    fs::create_directory_symlink(kept, tree / "Junction");
    ASSERT_TRUE(CreateSymbolicLinkW(L"C:\\Menu\\Orvalis\\Link", L"C:\\Users\\Public\\Documents",
                                    SYMBOLIC_LINK_FLAG_DIRECTORY));
    ASSERT_TRUE(
        CreateSymbolicLinkW(L"C:\\Menu\\Orvalis\\File.lnk", L"C:\\Users\\Public\\Documents\\letter.txt", 0));
    CQuorComponents components;
    // Given with a trailing backslash here and without one further down, so both forms are
    // covered.
    components.deleteDirectory(L"C:\\Menu\\Orvalis\\");
    // symlink_status looks at the entry itself. A plain exists() would follow a link and report a
    // dangling one as gone.
    EXPECT_FALSE(fs::exists(fs::symlink_status(tree))) << "the whole tree, over 300 characters deep";
    EXPECT_EQ(std::vector<fs::path>(fs::directory_iterator(kept), {}),
              std::vector<fs::path>{kept / "letter.txt"});

    // A folder that is itself a junction: the junction goes, its target stays.
    fs::create_directory_symlink(kept, c() / "Menu" / "Alias");
    components.deleteDirectory(L"C:\\Menu\\Alias");
    EXPECT_FALSE(fs::exists(fs::symlink_status(c() / "Menu" / "Alias")));
    EXPECT_TRUE(fs::exists(kept / "letter.txt"));
}

TEST_F(Components, VersionValuesReadBackAsWritten)
{
    CQuorComponents components;
    // Must run before the setters below: 0xFFFF is the answer while no version value has been
    // written.
    EXPECT_EQ(components.getInstalledQuorBuildVersion(), 0xFFFFu);
    EXPECT_EQ(components.getInstalledDrvVersion(), 0xFFFFu);
    EXPECT_TRUE(components.setFullVersion());
    EXPECT_TRUE(components.setDrvVersion());
    EXPECT_EQ(value(L"Software\\ZANDOVA\\Orvalis", L"FullVersion"), wideBytes(L"V2.0.0001-0059"));
    EXPECT_EQ(value(L"Software\\ZANDOVA\\Orvalis", L"DriverVersion"), wideBytes(L"V2.00.0181.2"));
    EXPECT_EQ(components.getInstalledQuorBuildVersion(), 59u);
    EXPECT_EQ(components.getInstalledDrvVersion(), 181u);
    EXPECT_EQ(getSetupProductVersion(), 0u);
    // Starts non-empty to show that getInstallPath() clears the string when no path is found,
    // rather than leaving it as it was.
    CString path = L"x";
    getInstallPath(path);
    EXPECT_TRUE(path.IsEmpty());
}

} // namespace
