/*
 * Makes the user's default UI language the only preferred one of the process. The constructor
 * looks up three Kernel32 functions at run time. initLang uses those it found to name the user's
 * language, collects the languages that one resource of the module comes in, and passes the name
 * chosen by getCurrentUILangName to the system. Both enumerations run through static callbacks
 * that get the object back from their LONG_PTR argument.
 */
#include "mui_resource.h"

#include "debug_log.h"
#include "plat/ui/resources.h"

CMuiResource::CMuiResource()
    : m_bUseDefault(FALSE), m_nCurrentIndex(0), m_lcidCurrent(0), m_wUserUILang(0), m_dwEnumCount(0),
      m_hKernel32(nullptr), m_pfnSetProcessPreferredUILanguages(nullptr), m_pfnLocaleNameToLCID(nullptr),
      m_pfnLCIDToLocaleName(nullptr)
{
    WriteDebugLog(L"CMuiResource::CMuiResource() IN");
    // Looked up by name, a function the system lacks leaves a null pointer that each user tests.
    // The library reference is held until the destructor, as long as the pointers may be called.
    m_hKernel32 = LoadLibraryW(L"Kernel32.dll");
    if (m_hKernel32)
    {
        m_pfnSetProcessPreferredUILanguages = reinterpret_cast<PFN_SETPROCESSPREFERREDUILANGUAGES>(
            GetProcAddress(m_hKernel32, "SetProcessPreferredUILanguages"));
        m_pfnLocaleNameToLCID =
            reinterpret_cast<PFN_LOCALENAMETOLCID>(GetProcAddress(m_hKernel32, "LocaleNameToLCID"));
        m_pfnLCIDToLocaleName =
            reinterpret_cast<PFN_LCIDTOLOCALENAME>(GetProcAddress(m_hKernel32, "LCIDToLocaleName"));
    }
    WriteDebugLog(L"CMuiResource::CMuiResource() OUT");
}

CMuiResource::~CMuiResource()
{
    if (m_hKernel32)
        FreeLibrary(m_hKernel32);
}

BOOL CMuiResource::initLang(HMODULE hModule, LPCWSTR lpType, LPCWSTR lpName)
{
    WriteDebugLog(L"CMuiResource::initLang() IN");
    m_wUserUILang = GetUserDefaultUILanguage();
    // If the name cannot be had, m_strDefaultLangName stays empty and initLang later sets no
    // preference.
    if (m_pfnLCIDToLocaleName)
    {
        WCHAR name[260] = {};
        if (m_pfnLCIDToLocaleName(m_wUserUILang, name, 260, 0) > 0)
            m_strDefaultLangName = name;
    }
    if (!getAppLangList(hModule, lpType, lpName))
        m_bUseDefault = TRUE;

    m_wUserUILang = GetUserDefaultUILanguage();
    // findDefaultUserLang counts up from here, so a second initLang must start at zero again.
    m_dwEnumCount = 0;
    if (!EnumUILanguagesW(FindDefaultUserLang, MUI_LANGUAGE_ID, reinterpret_cast<LONG_PTR>(this)))
    {
        WriteDebugLog(L"CMuiResource::initLang() : Failed to call EnumUILanguages.err = %d", GetLastError());
        WriteDebugLog(L"CMuiResource::initLang() OUT");
        return FALSE;
    }

    CString name = getCurrentUILangName();
    if (m_pfnLocaleNameToLCID)
        m_lcidCurrent = m_pfnLocaleNameToLCID(name, 0);
    // Without a name (the name functions missing) there is nothing to prefer: the loader keeps its own order.
    if (m_pfnSetProcessPreferredUILanguages && !name.IsEmpty())
    {
        ULONG count = 0;
        // A null list clears the preferences set earlier in the process, so nothing but the new
        // name remains.
        m_pfnSetProcessPreferredUILanguages(MUI_LANGUAGE_NAME, nullptr, &count);
        // The function takes a list of strings that ends with an empty one, hence two terminators
        // after the name: en-US becomes five letters and two nulls.
        std::wstring list = name.str();
        list.push_back(L'\0');
        list.push_back(L'\0');
        if (m_pfnSetProcessPreferredUILanguages(MUI_LANGUAGE_NAME, list.c_str(), &count))
            WriteDebugLog(L"CMuiResource::initLang() : Set thread ui lang = %s", name.GetString());
        else
            WriteDebugLog(L"CMuiResource::initLang() : Failed to Set thread ui lang = %s err=%d",
                          name.GetString(), GetLastError());
    }
    WriteDebugLog(L"CMuiResource::initLang() OUT");
    return TRUE;
}

BOOL CMuiResource::getAppLangList(HMODULE hModule, LPCWSTR lpType, LPCWSTR lpName)
{
    WriteDebugLog(L"CMuiResource::getAppLangList() IN");
    BOOL ok =
        EnumResourceLanguagesW(hModule, lpType, lpName, EnumResLangProc, reinterpret_cast<LONG_PTR>(this));
    WriteDebugLog(L"CMuiResource::getAppLangList() OUT");
    return ok;
}

BOOL CALLBACK CMuiResource::EnumResLangProc(HMODULE, LPCWSTR, LPCWSTR, WORD wLanguage, LONG_PTR lParam)
{
    return reinterpret_cast<CMuiResource *>(lParam)->addAppLang(wLanguage);
}

BOOL CMuiResource::addAppLang(WORD wLanguage)
{
    // Without names the list would be useless, so the first language already ends the enumeration.
    if (!m_pfnLCIDToLocaleName)
        return FALSE;
    WCHAR name[32] = {};
    if (m_pfnLCIDToLocaleName(wLanguage, name, 32, 0) <= 0)
        return FALSE; // stops the enumeration
    m_arrAppLang.push_back(CString(name));
    return TRUE;
}

BOOL CALLBACK CMuiResource::FindDefaultUserLang(LPWSTR lpUILanguageString, LONG_PTR lParam)
{
    auto *self = reinterpret_cast<CMuiResource *>(lParam);
    // MUI_LANGUAGE_ID makes the system pass identifiers as hexadecimal text: "0411" becomes
    // 0x0411.
    LANGID id = static_cast<LANGID>(wcstoul(lpUILanguageString, nullptr, 16));
    return self->findDefaultUserLang(id);
}

// Returns 0 to stop at the user's language and 1 to go on. If it comes third, two calls have
// counted up and m_nCurrentIndex becomes 2; without a match the index keeps its value.
int CMuiResource::findDefaultUserLang(LANGID langId)
{
    if (langId == m_wUserUILang)
    {
        m_nCurrentIndex = static_cast<int>(m_dwEnumCount);
        return 0;
    }
    ++m_dwEnumCount;
    return 1;
}

CString CMuiResource::getCurrentUILangName() const
{
    if (m_bUseDefault)
        return m_strDefaultLangName;
    // The position among the installed UI languages says nothing about the module's own list: the
    // user's language is looked for there by name, and the default is kept when the module lacks it.
    for (const CString &name : m_arrAppLang)
        if (name.CompareNoCase(m_strDefaultLangName) == 0)
            return name;
    return m_strDefaultLangName;
}

#ifndef PEL_MUI_SETUP_BUILD
// Asks the system afresh, so it works without initLang. When the conversion fails, strName keeps
// what the caller put there.
void CMuiResource::getLangName(CString &strName) const
{
    if (!m_pfnLCIDToLocaleName)
    {
        strName = L"ja-JP";
        return;
    }
    WCHAR name[260] = {};
    if (m_pfnLCIDToLocaleName(GetUserDefaultUILanguage(), name, 260, 0) > 0)
        strName = name;
}
#endif

// Without a backslash strOut is left as it was. For C:\setup.exe the backslash is at 2, so the
// first three characters, C:\, are kept.
void CMuiResource::getModulePath(CString &strOut, LPCWSTR lpszPath) const
{
    CString path(lpszPath);
    int slash = path.ReverseFind(L'\\');
    if (slash < 0)
        return;
    strOut = path.Left(slash + 1);
}
