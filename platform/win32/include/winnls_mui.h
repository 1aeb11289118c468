// Locales and user-interface languages. The user's UI language and the installed UI languages are
// settings of the machine (machine.json "ui_language" and "ui_languages"; `pcsim create
// --ui-language`); English (United States) where there is no machine. The process's preferred UI
// languages are the resource loader's first choice (platform/ui).
#pragma once

#include "ntdef.h"

typedef WORD LANGID;
typedef const WCHAR *PCZZWSTR;
typedef WCHAR *PZZWSTR;

#define LOCALE_NAME_MAX_LENGTH 85
#define MUI_LANGUAGE_ID 0x4
#define MUI_LANGUAGE_NAME 0x8

typedef BOOL(CALLBACK *UILANGUAGE_ENUMPROCW)(LPWSTR lpUILanguageString, LONG_PTR lParam);

LANGID WINAPI GetUserDefaultUILanguage(void);
LANGID WINAPI GetSystemDefaultUILanguage(void);
LANGID WINAPI GetUserDefaultLangID(void);
LCID WINAPI GetUserDefaultLCID(void);
int WINAPI GetUserDefaultLocaleName(LPWSTR lpLocaleName, int cchLocaleName);
// 0 with ERROR_INVALID_PARAMETER for a locale it does not know, ERROR_INSUFFICIENT_BUFFER when the
// name does not fit.
int WINAPI LCIDToLocaleName(LCID Locale, LPWSTR lpName, int cchName, DWORD dwFlags);
LCID WINAPI LocaleNameToLCID(LPCWSTR lpName, DWORD dwFlags);
// The installed UI languages: ids as four hexadecimal digits (MUI_LANGUAGE_ID, the default) or
// names (MUI_LANGUAGE_NAME). The callback returns FALSE to stop.
BOOL WINAPI EnumUILanguagesW(UILANGUAGE_ENUMPROCW lpUILanguageEnumProc, DWORD dwFlags, LONG_PTR lParam);
// A double-null-terminated list of names or ids; an empty list (null) clears the preference.
BOOL WINAPI SetProcessPreferredUILanguages(DWORD dwFlags, PCZZWSTR pwszLanguagesBuffer,
                                           PULONG pulNumLanguages);
BOOL WINAPI GetProcessPreferredUILanguages(DWORD dwFlags, PULONG pulNumLanguages, PZZWSTR pwszLanguagesBuffer,
                                           PULONG pcchLanguagesBuffer);

namespace plat::win32
{
// Tests without a machine: the user's UI language (0 goes back to the machine's setting).
void setUserUiLanguageForTest(LANGID language);
} // namespace plat::win32
