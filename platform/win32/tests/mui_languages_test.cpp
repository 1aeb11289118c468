// Locales and UI languages: the machine's settings, names and ids, the process's preferred list.
#include "machine_fixture.h"

#include "winnls_mui.h"

#include "plat/win32/task_memory.h"

#include <vector>

namespace
{

class UiLanguages : public MachineTest
{
  protected:
    void setLanguages(const std::string &user, const std::string &installed)
    {
        writeFile(dir.path() / "machine.json",
                  "{\"ui_language\": \"" + user + "\", \"ui_languages\": [" + installed + "]}");
    }
    std::vector<std::wstring> enumerate(DWORD flags)
    {
        std::vector<std::wstring> seen;
        EXPECT_TRUE(EnumUILanguagesW(
            [](LPWSTR text, LONG_PTR list) -> BOOL {
                reinterpret_cast<std::vector<std::wstring> *>(list)->push_back(text);
                return TRUE;
            },
            flags, reinterpret_cast<LONG_PTR>(&seen)));
        return seen;
    }
};

TEST_F(UiLanguages, TheMachineNamesTheUsersLanguageAndTheInstalledOnes)
{
    EXPECT_EQ(GetUserDefaultUILanguage(), 0x0409); // no setting: English
    setLanguages("ja-JP", "\"ja-JP\"");
    EXPECT_EQ(GetUserDefaultUILanguage(), 0x0411);
    EXPECT_EQ(enumerate(0), (std::vector<std::wstring>{L"0411", L"0409"})); // English is always there
    EXPECT_EQ(enumerate(MUI_LANGUAGE_NAME), (std::vector<std::wstring>{L"ja-JP", L"en-US"}));
    wchar_t name[LOCALE_NAME_MAX_LENGTH];
    EXPECT_EQ(GetUserDefaultLocaleName(name, LOCALE_NAME_MAX_LENGTH), 6);
    EXPECT_STREQ(name, L"ja-JP");
}

TEST_F(UiLanguages, NamesAndIds)
{
    wchar_t name[LOCALE_NAME_MAX_LENGTH];
    EXPECT_EQ(LCIDToLocaleName(0x0409, name, LOCALE_NAME_MAX_LENGTH, 0), 6);
    EXPECT_STREQ(name, L"en-US");
    EXPECT_EQ(LCIDToLocaleName(0x0409, nullptr, 0, 0), 6);
    SetLastError(0);
    EXPECT_EQ(LCIDToLocaleName(0x0409, name, 3, 0), 0);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
    EXPECT_EQ(LCIDToLocaleName(0x7777, name, LOCALE_NAME_MAX_LENGTH, 0), 0);
    EXPECT_EQ(LocaleNameToLCID(L"JA-jp", 0), 0x0411u);
    EXPECT_EQ(LocaleNameToLCID(L"xx-XX", 0), 0u);
}

TEST_F(UiLanguages, PreferredLanguagesAreSetClearedAndReadBack)
{
    ULONG count = 0;
    ASSERT_TRUE(SetProcessPreferredUILanguages(MUI_LANGUAGE_NAME, L"ja-JP\0en-US\0", &count));
    EXPECT_EQ(count, 2u);
    ULONG size = 0;
    ASSERT_TRUE(GetProcessPreferredUILanguages(MUI_LANGUAGE_NAME, &count, nullptr, &size));
    std::wstring list(size, L'\0');
    ASSERT_TRUE(GetProcessPreferredUILanguages(MUI_LANGUAGE_NAME, &count, list.data(), &size));
    EXPECT_EQ(list, std::wstring(L"ja-JP\0en-US\0\0", 13)); // each name ends, then the list
    EXPECT_FALSE(SetProcessPreferredUILanguages(MUI_LANGUAGE_NAME, L"klingon\0", &count));
    ASSERT_TRUE(SetProcessPreferredUILanguages(MUI_LANGUAGE_NAME, nullptr, &count)); // cleared
    ASSERT_TRUE(GetProcessPreferredUILanguages(MUI_LANGUAGE_ID, &count, nullptr, &size));
    EXPECT_EQ(count, 0u);
}

TEST_F(UiLanguages, TheCallsAreKernel32ExportsATestCanHide)
{
    HMODULE kernel32 = LoadLibraryW(L"Kernel32.dll");
    for (const char *name : {"LCIDToLocaleName", "LocaleNameToLCID", "SetProcessPreferredUILanguages",
                             "EnumUILanguagesW", "GetUserDefaultUILanguage"})
        EXPECT_NE(GetProcAddress(kernel32, name), nullptr) << name;
    plat::win32::hideKernel32Export("LCIDToLocaleName");
    EXPECT_EQ(GetProcAddress(kernel32, "LCIDToLocaleName"), nullptr);
    plat::win32::hideKernel32Export("");
}

} // namespace
