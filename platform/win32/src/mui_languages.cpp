// Locales and UI languages from the machine's settings; the process's preferred UI languages.
#include "windows.h"
#include "winnls_mui.h"

#include "machine_config.h"

#include <algorithm>
#include <atomic>
#include <cwctype>
#include <mutex>
#include <string>
#include <vector>

namespace
{

struct Locale
{
    LCID lcid;
    const wchar_t *name;
};

// The locales known here, searched from the front in both directions. A language outside this
// table counts as unknown, whether it comes from the settings or from a caller.
constexpr Locale kLocales[] = {
    {0x0409, L"en-US"}, {0x0809, L"en-GB"}, {0x0411, L"ja-JP"}, {0x0407, L"de-DE"}, {0x040C, L"fr-FR"},
    {0x0410, L"it-IT"}, {0x0C0A, L"es-ES"}, {0x0416, L"pt-BR"}, {0x0419, L"ru-RU"}, {0x0412, L"ko-KR"},
    {0x0804, L"zh-CN"}, {0x0404, L"zh-TW"}, {0x0413, L"nl-NL"}, {0x0415, L"pl-PL"}, {0x041D, L"sv-SE"},
};

bool sameName(const std::wstring &a, const std::wstring &b)
{
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](wchar_t x, wchar_t y) {
               return std::towlower(x) == std::towlower(y);
           });
}

// Returns 0 for an unknown name, which works as a marker because no entry in the table has that
// ID.
LCID lcidOf(const std::wstring &name)
{
    for (const Locale &l : kLocales)
        if (sameName(name, l.name))
            return l.lcid;
    return 0;
}

const wchar_t *nameOf(LCID lcid)
{
    for (const Locale &l : kLocales)
        if (l.lcid == lcid)
            return l.name;
    return nullptr;
}

// The defaults stand when the machine has no usable settings: English alone.
struct Settings
{
    LANGID user = 0x0409;
    std::vector<LANGID> installed{0x0409};
};

// The machine's settings (read at each use: a test may point the process at another machine).
Settings machineSettings()
{
    return [] {
        Settings s;
        nlohmann::json config = plat::win32::machineConfig();
        if (!config.is_object())
            return s;
        // Anything but a string, and any name not in the table, gives 0, and the callers below
        // leave it out.
        auto language = [](const nlohmann::json &j) -> LANGID {
            if (!j.is_string())
                return 0;
            std::string text = j.get<std::string>();
            // Widening one char at a time is enough here, since the names in the table are plain
            // ASCII.
            return static_cast<LANGID>(lcidOf(std::wstring(text.begin(), text.end())));
        };
        if (config.contains("ui_language"))
            if (LANGID l = language(config["ui_language"]))
                s.user = l;
        // Cleared only now, so that the early return above keeps the default. With ui_language
        // ja-JP and ui_languages de-DE twice, the list becomes de-DE, ja-JP, en-US; duplicates are
        // dropped and the order is kept.
        s.installed.clear();
        if (config.contains("ui_languages") && config["ui_languages"].is_array())
            for (const auto &j : config["ui_languages"])
                if (LANGID l = language(j);
                    l && std::find(s.installed.begin(), s.installed.end(), l) == s.installed.end())
                    s.installed.push_back(l);
        // The user's language is always installed, and so is English.
        for (LANGID l : {s.user, static_cast<LANGID>(0x0409)})
            if (std::find(s.installed.begin(), s.installed.end(), l) == s.installed.end())
                s.installed.push_back(l);
        return s;
    }();
}

std::atomic<LANGID> g_testUser{0};

struct Preferred
{
    std::mutex lock;
    std::vector<LANGID> languages;
};

Preferred &preferred()
{
    static Preferred *p = new Preferred();
    return *p;
}

} // namespace

void plat::win32::setUserUiLanguageForTest(LANGID language)
{
    // Zero takes the override away, and the machine's settings apply again.
    g_testUser = language;
}

LANGID WINAPI GetUserDefaultUILanguage(void)
{
    LANGID test = g_testUser;
    return test ? test : machineSettings().user;
}

LANGID WINAPI GetSystemDefaultUILanguage(void)
{
    // The first installed language counts as the system's. The list has at least English in it, so
    // front() has an element. The test override does not reach this call.
    return machineSettings().installed.front();
}

LANGID WINAPI GetUserDefaultLangID(void)
{
    return GetUserDefaultUILanguage();
}

LCID WINAPI GetUserDefaultLCID(void)
{
    return GetUserDefaultUILanguage();
}

int WINAPI LCIDToLocaleName(LCID Locale, LPWSTR lpName, int cchName, DWORD)
{
    // 0x0400 and 0x0800 both resolve to the user's default locale; other IDs are looked up as
    // given.
    const wchar_t *name = nameOf(Locale == 0x0400 || Locale == 0x0800 ? GetUserDefaultLCID() : Locale);
    if (!name || cchName < 0 || (cchName > 0 && !lpName))
    {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    // Lengths include the terminator, so "en-US" needs 6. A size of 0 only asks for that number,
    // and lpName may then be null.
    const int needed = static_cast<int>(std::wcslen(name)) + 1;
    if (cchName == 0)
        return needed;
    if (cchName < needed)
    {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return 0;
    }
    std::wmemcpy(lpName, name, static_cast<size_t>(needed));
    return needed;
}

LCID WINAPI LocaleNameToLCID(LPCWSTR lpName, DWORD)
{
    if (!lpName)
        return GetUserDefaultLCID();
    LCID lcid = lcidOf(lpName);
    if (!lcid)
        SetLastError(ERROR_INVALID_PARAMETER);
    return lcid;
}

int WINAPI GetUserDefaultLocaleName(LPWSTR lpLocaleName, int cchLocaleName)
{
    return LCIDToLocaleName(GetUserDefaultLCID(), lpLocaleName, cchLocaleName, 0);
}

BOOL WINAPI EnumUILanguagesW(UILANGUAGE_ENUMPROCW lpUILanguageEnumProc, DWORD dwFlags, LONG_PTR lParam)
{
    // IDs and names exclude each other. With neither flag, the callback gets IDs.
    if (!lpUILanguageEnumProc || (dwFlags & ~static_cast<DWORD>(MUI_LANGUAGE_ID | MUI_LANGUAGE_NAME)) ||
        (dwFlags & MUI_LANGUAGE_ID && dwFlags & MUI_LANGUAGE_NAME))
    {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    std::vector<LANGID> installed = machineSettings().installed;
    // The test language need not be installed on the machine; it goes in front so that the
    // enumeration agrees with GetUserDefaultUILanguage.
    if (LANGID test = g_testUser;
        test && std::find(installed.begin(), installed.end(), test) == installed.end())
        installed.insert(installed.begin(), test);
    for (LANGID l : installed)
    {
        wchar_t text[LOCALE_NAME_MAX_LENGTH];
        if (dwFlags & MUI_LANGUAGE_NAME)
            LCIDToLocaleName(l, text, LOCALE_NAME_MAX_LENGTH, 0);
        else
            swprintf(text, LOCALE_NAME_MAX_LENGTH, L"%04x", static_cast<unsigned>(l));
        // A callback that returns FALSE stops the enumeration, which still counts as a success.
        if (!lpUILanguageEnumProc(text, lParam))
            break;
    }
    return TRUE;
}

BOOL WINAPI SetProcessPreferredUILanguages(DWORD dwFlags, PCZZWSTR pwszLanguagesBuffer,
                                           PULONG pulNumLanguages)
{
    if ((dwFlags & MUI_LANGUAGE_ID && dwFlags & MUI_LANGUAGE_NAME) ||
        (dwFlags & ~static_cast<DWORD>(MUI_LANGUAGE_ID | MUI_LANGUAGE_NAME)))
    {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    std::vector<LANGID> languages;
    // The list is a run of terminated strings closed by an empty one, so each step skips a string
    // and its terminator. Names ja-JP and en-US give 0x0411 and 0x0409. A null or empty buffer
    // gives no languages and clears the preference.
    for (const wchar_t *p = pwszLanguagesBuffer; p && *p; p += std::wcslen(p) + 1)
    {
        LANGID l = 0;
        if (dwFlags & MUI_LANGUAGE_ID)
            l = static_cast<LANGID>(std::wcstoul(p, nullptr, 16));
        else
            l = static_cast<LANGID>(lcidOf(p));
        // An ID is checked against the table too, because GetProcessPreferredUILanguages appends
        // nameOf's result without a null check. One bad entry fails the whole call and leaves the
        // earlier preference in place.
        if (!l || !nameOf(l))
        {
            SetLastError(ERROR_INVALID_PARAMETER);
            return FALSE;
        }
        if (languages.size() == 5)
        {
            // Windows keeps at most five.
            SetLastError(ERROR_INVALID_PARAMETER);
            return FALSE;
        }
        languages.push_back(l);
    }
    // Stored only after the entire list has passed, so a reader sees either the old list or the
    // new one.
    Preferred &p = preferred();
    std::lock_guard<std::mutex> guard(p.lock);
    p.languages = languages;
    if (pulNumLanguages)
        *pulNumLanguages = static_cast<ULONG>(languages.size());
    return TRUE;
}

BOOL WINAPI GetProcessPreferredUILanguages(DWORD dwFlags, PULONG pulNumLanguages, PZZWSTR pwszLanguagesBuffer,
                                           PULONG pcchLanguagesBuffer)
{
    if (!pulNumLanguages || !pcchLanguagesBuffer)
    {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    std::vector<LANGID> languages;
    {
        // Copied under the lock, so the text is built without holding it.
        Preferred &p = preferred();
        std::lock_guard<std::mutex> guard(p.lock);
        languages = p.languages;
    }
    std::wstring list;
    for (LANGID l : languages)
    {
        if (dwFlags & MUI_LANGUAGE_ID)
        {
            wchar_t text[8];
            swprintf(text, 8, L"%04X", static_cast<unsigned>(l));
            list += text;
        }
        else
            list += nameOf(l);
        list += L'\0';
    }
    // The extra terminator closes the list: ja-JP and en-US take 6 + 6 + 1 = 13 characters.
    list += L'\0';
    *pulNumLanguages = static_cast<ULONG>(languages.size());
    if (languages.empty())
    {
        // Nothing set: the size of an empty list.
        list = std::wstring(2, L'\0');
    }
    const ULONG needed = static_cast<ULONG>(list.size());
    // Without a buffer this is a size query. The needed size is also reported when the buffer is
    // too small, so a caller can allocate and try again.
    if (!pwszLanguagesBuffer)
    {
        *pcchLanguagesBuffer = needed;
        return TRUE;
    }
    if (*pcchLanguagesBuffer < needed)
    {
        *pcchLanguagesBuffer = needed;
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return FALSE;
    }
    std::wmemcpy(pwszLanguagesBuffer, list.data(), list.size());
    *pcchLanguagesBuffer = needed;
    return TRUE;
}
