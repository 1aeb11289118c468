// msiexec's line and package reader, without a machine.
#include "msi_line.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

namespace
{

using plat::msiexec::CommandLine;
using plat::msiexec::Mode;

TEST(MsiexecLine, QuotesGroupAndBackslashesStay)
{
    EXPECT_EQ(plat::msiexec::splitLine(
                  L"msiexec.exe /i \"D:\\x64\\Pelmora.msi\" TARGETDIR=\"C:\\Program Files\\X\\\" "
                  L"A=\"say \"\"hi\"\"\" B="),
              (std::vector<std::wstring>{L"msiexec.exe", L"/i", L"D:\\x64\\Pelmora.msi",
                                         L"TARGETDIR=C:\\Program Files\\X\\", L"A=say \"hi\"", L"B="}));
}

TEST(MsiexecLine, ReadsTheSetupsLines)
{
    CommandLine line;
    std::wstring error;
    ASSERT_TRUE(plat::msiexec::parseCommandLine(
        L"msiexec.exe /i \"D:\\x64\\Pelmora.msi\" /qn TARGETDIR=\"\" AUTOREBOOT=NO REINSTALL=ALL "
        L"REINSTALLMODE=vamus BE_SILENT=YES /L*V \"C:\\a.log\"",
        &line, &error))
        << error;
    EXPECT_EQ(line.mode, Mode::Install);
    EXPECT_EQ(line.package, L"D:\\x64\\Pelmora.msi");
    EXPECT_TRUE(line.quiet);
    EXPECT_EQ(line.logFile, L"C:\\a.log");
    // Properties keep the order of the line, and TARGETDIR="" stays in the list with an empty
    // value instead of being dropped.
    EXPECT_EQ(line.properties,
              (std::vector<std::pair<std::wstring, std::wstring>>{{L"TARGETDIR", L""},
                                                                  {L"AUTOREBOOT", L"NO"},
                                                                  {L"REINSTALL", L"ALL"},
                                                                  {L"REINSTALLMODE", L"vamus"},
                                                                  {L"BE_SILENT", L"YES"}}));
    // The same line and error objects go in again, so nothing of the install parse may show in the
    // second result. The product code follows /X without a space here.
    ASSERT_TRUE(plat::msiexec::parseCommandLine(L"MsiExec.exe /X{DB4D9937-0B14-4ef1-BF9A-BB7E3B9DCB04}",
                                                &line, &error));
    EXPECT_EQ(line.mode, Mode::Uninstall);
    EXPECT_EQ(line.productCode, L"{DB4D9937-0B14-4ef1-BF9A-BB7E3B9DCB04}");
}

TEST(MsiexecLine, RefusesWhatItCannotRun)
{
    // The lines cover no action at all, /i with nothing or a switch where the package belongs,
    // install and uninstall together, a product code that is no GUID, an unknown switch, a
    // property with no name or a name starting with a digit, and log letters that are not
    // accepted.
    for (const wchar_t *bad :
         {L"msiexec.exe", L"msiexec.exe /qn", L"msiexec.exe /i", L"msiexec.exe /i /qn",
          L"msiexec.exe /i a.msi /x {DB4D9937-0B14-4ef1-BF9A-BB7E3B9DCB04}", L"msiexec.exe /x {not-a-guid}",
          L"msiexec.exe /i a.msi /z", L"msiexec.exe /i a.msi =X", L"msiexec.exe /i a.msi 1A=2",
          L"msiexec.exe /i a.msi /l*q? x"})
    {
        CommandLine line;
        std::wstring error;
        EXPECT_FALSE(plat::msiexec::parseCommandLine(bad, &line, &error)) << bad;
        // A refusal must also give a reason. Both objects are new in each round, so a message from
        // an earlier line cannot satisfy this.
        EXPECT_FALSE(error.empty());
    }
}

TEST(MsiexecLine, ExpandsProperties)
{
    std::map<std::wstring, std::wstring> props{{L"TARGETDIR", L"C:\\P\\"}, {L"SourceDir", L"D:\\x64\\"}};
    EXPECT_EQ(plat::msiexec::expand(L"[TARGETDIR];[SourceDir]PelmoraSetup.exe", props),
              L"C:\\P\\;D:\\x64\\PelmoraSetup.exe");
    // An unknown name expands to nothing, so [UNKNOWN]x becomes x. A bracket that is never closed,
    // or that holds no proper name, is copied as it stands.
    EXPECT_EQ(plat::msiexec::expand(L"[UNKNOWN]x[ [not a name] [TARGETDIR", props),
              L"x[ [not a name] [TARGETDIR");
}

TEST(MsiexecPackage, TheShippedPackageReads)
{
    std::ifstream in(PELMORA_PACKAGE);
    std::stringstream text;
    // A package file that cannot be opened leaves the text empty, and parsePackage refuses empty
    // text, so the assertion below catches that too.
    text << in.rdbuf();
    plat::msiexec::Package package;
    std::string error;
    ASSERT_TRUE(plat::msiexec::parsePackage(text.str(), &package, &error)) << error;
    EXPECT_EQ(package.productCode, L"{DB4D9937-0B14-4ef1-BF9A-BB7E3B9DCB04}");
    EXPECT_EQ(package.productVersion, L"V2.0.0001");
    EXPECT_EQ(package.properties[L"TARGETDIR"], L"C:\\Program Files\\ZANDOVA\\Orvalis\\");
    // This must be an ASSERT: it ends the test on a short list, where an EXPECT would go on and
    // read install[4] past the end.
    ASSERT_GE(package.install.size(), 5u);
    EXPECT_EQ(package.install.back().action, "Restart");
    const plat::msiexec::Step &service = package.install[4];
    EXPECT_EQ(service.function, L"fnInstallQuorService");
    // The reader keeps the bracketed names as written; expanding them is a separate step.
    EXPECT_EQ(service.data, L"[TARGETDIR];[SourceDir]PelmoraSetup.exe");
    // Asserted before the next line dereferences it.
    ASSERT_TRUE(service.rollback);
    EXPECT_EQ(service.rollback->function, L"fnUninstallQuorService");
}

TEST(MsiexecPackage, RefusesBrokenDescriptions)
{
    // The two required fields in valid form, so the texts built on them are refused for the part
    // they add and not for a missing code or version.
    const std::string code =
        "\"ProductCode\": \"{DB4D9937-0B14-4ef1-BF9A-BB7E3B9DCB04}\", \"ProductVersion\": \"V1\"";
    const std::string bad[] = {
        "",
        "[]",
        "{\"ProductVersion\": \"V1\"}",
        "{\"ProductCode\": \"DB4D\", \"ProductVersion\": \"V1\"}",
        "{" + code + ", \"Files\": [{\"Source\": \"..\\\\x\", \"Target\": \"C:\\\\x\"}]}",
        "{" + code + ", \"Files\": [{\"Source\": \"C:\\\\x\", \"Target\": \"C:\\\\x\"}]}",
        "{" + code + ", \"Registry\": [{\"Key\": \"K\", \"Type\": \"binary\"}]}",
        "{" + code + ", \"Install\": [{\"Action\": \"Format\"}]}",
        "{" + code + ", \"Install\": [{\"Action\": \"RemoveFiles\"}]}",
        "{" + code + ", \"Uninstall\": [{\"Action\": \"Files\"}]}",
        "{" + code +
            ", \"Install\": [{\"Action\": \"Custom\", \"Library\": \"X.dll\", \"Function\": \"f\"}]}",
        "{" + code + ", \"Binaries\": [\"a\\\\X.dll\"]}",
        "{" + code +
            ", \"Uninstall\": [{\"Action\": \"RemoveFolders\", \"Name\": \"F\", \"Folders\": \"C:\\\\x\"}]}",
        "{" + code + ", \"Uninstall\": [{\"Action\": \"RemoveFolders\", \"Name\": \"F\", \"Folders\": [1]}]}",
        "{" + code + ", \"Uninstall\": [{\"Action\": \"RemoveKey\", \"Key\": \"K\", \"IfEmpty\": \"yes\"}]}",
    };
    for (const std::string &text : bad)
    {
        plat::msiexec::Package package;
        std::string error;
        EXPECT_FALSE(plat::msiexec::parsePackage(text, &package, &error)) << text;
        EXPECT_FALSE(error.empty());
    }
}

} // namespace
