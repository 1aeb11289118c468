// The hybrid-drive model patterns: the match rule, the built-in table, and the INI list read from
// files of a machine's drives.
#include "device_stand_in.h"
#include "restricted_disk_info.h"

#include "plat/testing/temp_dir.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

namespace
{

namespace fs = std::filesystem;
using standin::LogCapture;

// One expectation for isHybridModel: match is the answer wanted when pattern is tried against
// model.
struct PatternRow
{
    std::wstring model;
    std::wstring pattern;
    bool match;
};

// Two rules share this table. A pattern without a star is a prefix compared without regard to
// case. A star splits a pattern into pieces that are searched for in turn, each after the end of
// the one before: "ST*LX003" needs "ST" and later "LX003", so "LX003 ST" fails because nothing is
// left after its "ST".
TEST(HybridPattern, Rows)
{
    // The model text is 15 characters followed by 25 blanks. The pattern "ZANDOVA VR*H *" has the
    // piece "H " with a blank in it, so it can match here through the padding.
    const std::wstring padded = L"ZANDOVA VR07XZH                         "; // 40, blank-padded
    const PatternRow rows[] = {
        {L"ST1000LX003", L"ST*LX003", true},
        {L"XST1000LX003", L"ST*LX003", true}, // the first piece anywhere
        {L"ST1000LX00", L"ST*LX003", false},
        {L"LX003 ST", L"ST*LX003", false},    // pieces in order
        {L"st1000lx003", L"ST*LX003", false}, // star patterns keep letter case
        {padded, L"ZANDOVA VR*H *", true},
        {L"zandova vr07xzh                         ", L"ZANDOVA VR*H *", false},
        {L"ZANDOVA VR07XZH", L"ZANDOVA VR*H *", false}, // no blank after the H
        {L"anything", L"*", true},
        {L"", L"*", true},
        {L"abc", L"**", true},
        {L"abc", L"a*", true}, // a trailing star
        {L"xbc", L"a*", false},
        {L"abc", L"*c", true}, // an empty first piece
        {L"abd", L"*c", false},
        {L"aXbYc", L"a**c", true}, // an empty piece between stars
        {L"aXbYc", L"a*b*c", true},
        {L"aXcYb", L"a*b*c", false},
        {L"zandova HD", L"ZANDOVA", true},         // a prefix, letter case ignored
        {L"ZANDOVA HD", L"ZANDOVA HD1000", false}, // longer than the model
        {std::wstring(40, L'A'), std::wstring(41, L'A'), false},
        {std::wstring(40, L'A'), std::wstring(40, L'a'), true},
        {std::wstring(40, L'A') + L"B", L"*B", false}, // only 40 characters of a model count
        {std::wstring(40, L'A') + L"B", std::wstring(41, L'A'), false},
        {L"XZANDOVA", L"ZANDOVA", false}, // a prefix is no piece
    };
    // The failure text narrows each character by a plain conversion, which is enough because the
    // rows hold ASCII.
    for (const PatternRow &row : rows)
        EXPECT_EQ(CRestrictedDiskInfo::isHybridModel(row.model, row.pattern), row.match)
            << std::string(row.model.begin(), row.model.end()) << " ~ "
            << std::string(row.pattern.begin(), row.pattern.end());
}

// A null file name means no list. The model "ZANDOVA HD1000" has to stay unknown to the table,
// since the list tests below use it to show that an entry was not applied.
TEST(HybridPattern, BuiltInTableWithoutAList)
{
    EXPECT_TRUE(CRestrictedDiskInfo::findHybridModel(L"ST2000LX003-1SG1", nullptr));
    EXPECT_TRUE(CRestrictedDiskInfo::findHybridModel(L"ZANDOVA VR99QQH 1", nullptr));
    EXPECT_FALSE(CRestrictedDiskInfo::findHybridModel(L"ZANDOVA HD1000", nullptr));
    EXPECT_FALSE(CRestrictedDiskInfo::findHybridModel(L"", nullptr));
}

// A machine whose drive C: holds the list files.
class HybridList : public ::testing::Test
{
  protected:
    // The folder drives/C under the temporary directory plays the part of C:, and the variable
    // points at its root, so it has to be set before a test calls find().
    HybridList()
    {
        fs::create_directories(dir.path() / "drives" / "C" / "Windows");
        ::setenv("PELMORA_MACHINE", dir.path().c_str(), 1);
    }
    // The destructor body runs before dir is destroyed, so the variable is gone before the folder
    // it names.
    ~HybridList() override
    {
        ::unsetenv("PELMORA_MACHINE");
    }
    // Binary mode keeps the line ends and the UTF-16 bytes as given. A second write to the same
    // name replaces the old content, which the loop over huge counts relies on.
    void write(const std::string &relative, const std::string &bytes)
    {
        fs::path file = dir.path() / "drives" / "C" / relative;
        fs::create_directories(file.parent_path());
        std::ofstream(file, std::ios::binary) << bytes;
    }
    // Writes the byte order mark FF FE and then each character low byte first, so U+00C9 becomes
    // C9 00. One character gives exactly two bytes, so the text must stay within U+FFFF.
    static std::string utf16(const std::wstring &text)
    {
        std::string bytes = "\xFF\xFE";
        for (wchar_t c : text)
        {
            bytes += static_cast<char>(c & 0xFF);
            bytes += static_cast<char>((c >> 8) & 0xFF);
        }
        return bytes;
    }
    bool find(const std::wstring &model, LPCWSTR file)
    {
        return CRestrictedDiskInfo::findHybridModel(model, file) != FALSE;
    }

    plat::testing::TempDir dir;
    // Lines pile up over all find() calls of a test, so a check on a single call has to clear them
    // first.
    LogCapture log;
};

// The count of 3 covers the indexes 0 to 2. The entries also vary the form: a quoted value, an
// empty one that is logged and passed over, and a key in lower case with blanks around key and
// value.
TEST_F(HybridList, EntriesInOrderThenTheBuiltInTable)
{
    write("list.ini", "[Pelmora HybridHDD List]\r\n"
                      "NUM_OF_HYBRID-HDD=3\r\n"
                      "HYBRID-HDD_0=\"WD*SSHD\"\r\n"
                      "HYBRID-HDD_1=\r\n"
                      "  hybrid-hdd_2 = zandova mx \r\n"
                      "HYBRID-HDD_3=NEVER*READ\r\n");
    LPCWSTR file = L"C:\\list.ini";
    EXPECT_TRUE(find(L"WD10 SSHD", file));
    EXPECT_TRUE(find(L"ZANDOVA MX500", file)); // no star: a prefix without regard to case
    EXPECT_TRUE(log.has(L"CRestrictedDiskInfo::chkHybridHdd() : No Model Name : [HYBRID-HDD_1]."));
    EXPECT_FALSE(find(L"NEVER READ", file)); // beyond the count
    EXPECT_TRUE(find(L"ST500LX003", file));  // the built-in table after the list
    EXPECT_FALSE(find(L"ZANDOVA HD1000", file));
}

// The entry here would match "ZANDOVA HD1000" if the section name were ignored. A file that does
// not exist ends the same way, with the built-in table still consulted.
TEST_F(HybridList, AFileWithoutTheSectionUsesTheBuiltInTableOnly)
{
    write("other.ini", "[Something Else]\r\nNUM_OF_HYBRID-HDD=1\r\nHYBRID-HDD_0=ZANDOVA\r\n");
    EXPECT_FALSE(find(L"ZANDOVA HD1000", L"C:\\other.ini"));
    EXPECT_TRUE(log.has(L"CRestrictedDiskInfo::chkHybridHdd() : File Nothing [C:\\other.ini]."));
    EXPECT_TRUE(find(L"ST1LX003", L"C:\\other.ini"));
    EXPECT_TRUE(find(L"ST1LX003", L"C:\\missing.ini"));
}

// Entries 0 and 7 are present, so the walk has to cross the gap from 1 to 6 and end after 7,
// whatever the count claims. The three counts are the largest 32-bit value, a negative number and
// the first value beyond a signed 32-bit integer.
TEST_F(HybridList, AHugeCountStopsAfterTheLastEntryPresent)
{
    for (const char *count : {"4294967295", "-1", "2147483648"})
    {
        SCOPED_TRACE(count);
        write("huge.ini", std::string("[Pelmora HybridHDD List]\nNUM_OF_HYBRID-HDD=") + count +
                              "\nHYBRID-HDD_0=AAA*\nHYBRID-HDD_7=ZANDOVA QX\nHYBRID-HDD_007=OTHER\n");
        EXPECT_TRUE(find(L"ZANDOVA QX1", L"C:\\huge.ini"));
        // Drops the lines of the call above, so the checks below see just the next call. Its model
        // matches no entry, which makes that walk run its full length.
        log.lines.clear();
        EXPECT_FALSE(find(L"OTHER", L"C:\\huge.ini")); // "HYBRID-HDD_007" is no entry the walk names
        EXPECT_TRUE(log.has(L"No Model Name : [HYBRID-HDD_6]."));
        EXPECT_FALSE(log.has(L"No Model Name : [HYBRID-HDD_8]."));
    }
    // With no entry present, the count alone must not set off a walk of four billion indexes.
    write("empty.ini", "[Pelmora HybridHDD List]\nNUM_OF_HYBRID-HDD=4294967295\n");
    EXPECT_FALSE(find(L"ZANDOVA", L"C:\\empty.ini"));
}

TEST_F(HybridList, ABareNameIsReadFromTheWindowsFolder)
{
    write("Windows/hybrid.ini", "[Pelmora HybridHDD List]\nNUM_OF_HYBRID-HDD=1\nHYBRID-HDD_0=ZANDOVA Q\n");
    EXPECT_TRUE(find(L"ZANDOVA Q1", L"hybrid.ini"));
}

// File names and entries carry %s and %n to show that outside text reaches the log as an argument
// and not as part of a format string.
TEST_F(HybridList, AUtf16FileAndOutsideTextInTheLog)
{
    write("Lists/u16 %s%n.ini",
          utf16(L"[Pelmora HybridHDD List]\r\nNUM_OF_HYBRID-HDD=1\r\nHYBRID-HDD_0=M\u00c9DIA*%s\r\n"));
    EXPECT_TRUE(find(L"M\u00c9DIA 5%s", L"C:\\Lists\\u16 %s%n.ini"));
    EXPECT_FALSE(find(L"MEDIA 5%s", L"C:\\Lists\\u16 %s%n.ini"));
    write("Lists/none %s.ini", "[Nothing]\n");
    EXPECT_FALSE(find(L"X", L"C:\\Lists\\none %s.ini"));
    EXPECT_TRUE(log.has(L"File Nothing [C:\\Lists\\none %s.ini]."));
    // The captured formats are the strings before their arguments are filled in, so a path inside
    // one would mean it had been used as a format.
    for (const std::wstring &format : log.formats)
        EXPECT_EQ(format.find(L"Lists"), std::wstring::npos);
}

// The 300 padding keys come to more than 6000 characters, and the one real entry stands after
// them. A key list cut short would lose exactly that entry, and the match would fail.
TEST_F(HybridList, ManyKeysAreListedWhole)
{
    std::string text = "[Pelmora HybridHDD List]\nNUM_OF_HYBRID-HDD=5000\n";
    for (int i = 0; i < 300; ++i)
        text += "PADDING_KEY_NUMBER_" + std::to_string(i) + "=x\n";
    text += "HYBRID-HDD_150=ZANDOVA LAST\n";
    write("many.ini", text);
    EXPECT_TRUE(find(L"ZANDOVA LAST ONE", L"C:\\many.ini"));
}

} // namespace
