// Initialization files by Windows' rules.
#include "machine_fixture.h"

#include <gtest/gtest.h>

namespace
{

class ProfileTest : public MachineTest
{
  protected:
    std::wstring read(LPCWSTR section, LPCWSTR key, LPCWSTR fallback, LPCWSTR file, DWORD size = 260,
                      DWORD *count = nullptr)
    {
        std::wstring buffer(size, L'#');
        DWORD n = GetPrivateProfileStringW(section, key, fallback, buffer.data(), size, file);
        if (count)
            *count = n;
        return buffer.substr(0, n);
    }
};

const char kAnsi[] = "; a comment\r\n"
                     "[Pelmora HybridHDD List]\r\n"
                     "  NUM_OF_HYBRID-HDD = 2  \r\n"
                     "HYBRID-HDD_0=\"ST*LX003\"\r\n"
                     "hybrid-hdd_1 = 'Mod\xe9l \"X\"'\n"
                     "Hex=0x1F\n"
                     "Huge=4294967295\n"
                     "[Other]\n"
                     "HYBRID-HDD_0=elsewhere\n";

TEST_F(ProfileTest, NamesWithoutCaseBlanksAndOnePairOfQuotesStripped)
{
    writeFile(driveC() / "Setup" / "list.ini", kAnsi);
    const wchar_t *file = L"C:\\SETUP\\List.ini";
    EXPECT_EQ(GetPrivateProfileIntW(L"pelmora hybridhdd list", L"num_of_hybrid-hdd", 0, file), 2u);
    EXPECT_EQ(read(L"Pelmora HybridHDD List", L"HYBRID-HDD_0", L"", file), L"ST*LX003");
    // ANSI text is Windows-1252; the inner quotes stay.
    EXPECT_EQ(read(L"Pelmora HybridHDD List", L"HYBRID-HDD_1", L"", file), L"Mod\u00e9l \"X\"");
    EXPECT_EQ(GetPrivateProfileIntW(L"Pelmora HybridHDD List", L"Hex", 0, file), 31u);
    EXPECT_EQ(GetPrivateProfileIntW(L"Pelmora HybridHDD List", L"Huge", 0, file), 4294967295u);
}

TEST_F(ProfileTest, DefaultsForWhatIsMissing)
{
    writeFile(driveC() / "list.ini", kAnsi);
    EXPECT_EQ(GetPrivateProfileIntW(L"Pelmora HybridHDD List", L"Absent", 7, L"C:\\list.ini"), 7u);
    EXPECT_EQ(GetPrivateProfileIntW(L"No Section", L"NUM_OF_HYBRID-HDD", 0, L"C:\\list.ini"), 0u);
    EXPECT_EQ(GetPrivateProfileIntW(L"Pelmora HybridHDD List", L"NUM_OF_HYBRID-HDD", 5, L"C:\\none.ini"), 5u);
    EXPECT_EQ(read(L"Pelmora HybridHDD List", L"Absent", L"fallback  ", L"C:\\list.ini"), L"fallback");
    EXPECT_EQ(read(L"Pelmora HybridHDD List", L"Absent", nullptr, L"C:\\list.ini"), L"");
}

TEST_F(ProfileTest, ValuesAreCutToTheBufferAndTerminated)
{
    writeFile(driveC() / "list.ini", kAnsi);
    std::wstring buffer(5, L'#');
    DWORD n = GetPrivateProfileStringW(L"Pelmora HybridHDD List", L"HYBRID-HDD_0", L"", buffer.data(), 5,
                                       L"C:\\list.ini");
    EXPECT_EQ(n, 4u);
    EXPECT_EQ(buffer, std::wstring(L"ST*L\0", 5));
}

TEST_F(ProfileTest, NullKeyListsTheKeysAndACutListEndsWithTwoTerminators)
{
    writeFile(driveC() / "list.ini", kAnsi);
    DWORD n = 0;
    std::wstring keys = read(L"Pelmora HybridHDD List", nullptr, L"", L"C:\\list.ini", 260, &n);
    EXPECT_EQ(keys, std::wstring(L"NUM_OF_HYBRID-HDD\0HYBRID-HDD_0\0hybrid-hdd_1\0Hex\0Huge\0", 53));
    std::wstring cut(8, L'#');
    n = GetPrivateProfileStringW(L"Pelmora HybridHDD List", nullptr, L"", cut.data(), 8, L"C:\\list.ini");
    EXPECT_EQ(n, 6u);
    EXPECT_EQ(cut, std::wstring(L"NUM_OF\0\0", 8));
}

TEST_F(ProfileTest, Utf16WithItsMarkAndABareNameFromTheWindowsFolder)
{
    std::wstring text = L"[S]\r\nKey=\u65e5\u672c\r\n";
    std::string bytes = "\xFF\xFE";
    for (wchar_t c : text)
    {
        bytes.push_back(static_cast<char>(c & 0xFF));
        bytes.push_back(static_cast<char>((c >> 8) & 0xFF));
    }
    writeFile(driveC() / "Windows" / "wide.ini", bytes);
    EXPECT_EQ(read(L"s", L"KEY", L"", L"wide.ini"), L"\u65e5\u672c");
    // A relative path with a folder is the current directory's, not C:\Windows.
    EXPECT_EQ(read(L"s", L"KEY", L"none", L"Windows\\wide.ini"), L"\u65e5\u672c");
    EXPECT_EQ(read(L"s", L"KEY", L"none", L".\\wide.ini"), L"none");
}

} // namespace
