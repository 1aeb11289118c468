// The UI language choice: the user's language made the process's only preferred one, the probe
// resource that string blocks never match, missing system functions, and the path helper.
#include "mui_resource.h"

#include "plat/ui/resources.h"
#include "plat/win32/task_memory.h"

#include <gtest/gtest.h>

namespace
{

HMODULE self()
{
    return plat::ui::res::moduleOf(reinterpret_cast<const void *>(&self));
}

std::wstring preferred()
{
    ULONG count = 0, size = 0;
    GetProcessPreferredUILanguages(MUI_LANGUAGE_NAME, &count, nullptr, &size);
    std::wstring list(size, L'\0');
    GetProcessPreferredUILanguages(MUI_LANGUAGE_NAME, &count, list.data(), &size);
    return list;
}

struct UserLanguage
{
    explicit UserLanguage(LANGID l)
    {
        plat::win32::setUserUiLanguageForTest(l);
    }
    ~UserLanguage()
    {
        plat::win32::setUserUiLanguageForTest(0);
        ULONG count = 0;
        SetProcessPreferredUILanguages(MUI_LANGUAGE_NAME, nullptr, &count);
    }
};

TEST(MuiResource, TheUsersLanguageBecomesTheOnlyPreferredOne)
{
    struct Case
    {
        LANGID user;
        const wchar_t *name;
        LCID lcid;
    } cases[] = {{0x0409, L"en-US", 0x0409}, {0x0411, L"ja-JP", 0x0411}};
    for (const Case &c : cases)
    {
        UserLanguage language(c.user);
        ULONG count = 0;
        ASSERT_TRUE(SetProcessPreferredUILanguages(MUI_LANGUAGE_NAME, L"de-DE\0fr-FR\0", &count));
        CMuiResource mui;
        // String 501 sits in block 32: a probe of the resource named 501 finds no languages.
        EXPECT_TRUE(mui.initLang(self(), RT_STRING, MAKEINTRESOURCEW(501)));
        EXPECT_TRUE(mui.m_bUseDefault);
        EXPECT_TRUE(mui.m_arrAppLang.empty());
        EXPECT_EQ(mui.getCurrentUILangName(), c.name);
        EXPECT_EQ(mui.m_lcidCurrent, c.lcid);
        EXPECT_EQ(preferred(), std::wstring(c.name) + std::wstring(2, L'\0'));
        CString name;
        mui.getLangName(name);
        EXPECT_EQ(name, c.name);
    }
}

TEST(MuiResource, AProbeWithLanguagesIsSearchedForTheUsersName)
{
    UserLanguage language(0x0411);
    CMuiResource mui;
    EXPECT_TRUE(mui.initLang(self(), RT_STRING, MAKEINTRESOURCEW(32))); // the block that holds 501
    EXPECT_FALSE(mui.m_bUseDefault);
    ASSERT_EQ(mui.m_arrAppLang.size(), 1u);
    EXPECT_EQ(mui.m_arrAppLang[0], L"en-US");
    // The module has no Japanese: the user's own language stays the choice, the loader falls back.
    EXPECT_EQ(mui.getCurrentUILangName(), L"ja-JP");
}

TEST(MuiResource, MissingSystemFunctionsLeaveTheNamesEmpty)
{
    UserLanguage language(0x0409);
    plat::win32::hideKernel32Export("LCIDToLocaleName");
    {
        CMuiResource mui;
        EXPECT_EQ(mui.m_pfnLCIDToLocaleName, nullptr);
        EXPECT_NE(mui.m_pfnLocaleNameToLCID, nullptr);
        EXPECT_TRUE(mui.initLang(self(), RT_STRING, MAKEINTRESOURCEW(501)));
        EXPECT_TRUE(mui.getCurrentUILangName().IsEmpty());
        EXPECT_EQ(preferred(), std::wstring(2, L'\0')); // no preference set
        CString name;
        mui.getLangName(name);
        EXPECT_EQ(name, L"ja-JP");
    }
    plat::win32::hideKernel32Export("");
}

TEST(MuiResource, ModulePathKeepsTheFolderWithItsBackslash)
{
    CMuiResource mui;
    struct Case
    {
        const wchar_t *path;
        const wchar_t *out;
    } cases[] = {
        {L"C:\\Program Files\\ZANDOVA\\Qcfgwiz.dll", L"C:\\Program Files\\ZANDOVA\\"},
        {L"C:\\setup.exe", L"C:\\"},
        {L"Qcfgwiz.dll", L"unchanged"},
    };
    for (const Case &c : cases)
    {
        CString out(L"unchanged");
        mui.getModulePath(out, c.path);
        EXPECT_EQ(out, c.out);
    }
}

} // namespace
