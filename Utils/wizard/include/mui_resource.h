// The choice of the user-interface language of a program's dialogs and strings: the user's default
// UI language, made the process's preferred UI language so that the resource loader picks it.
// A base of the application objects of the wizard library and of the setup program; the setup
// program's build (PEL_MUI_SETUP_BUILD) probes its own string and has no getLangName.
#pragma once

#include "afxwin.h"

#include <vector>

typedef BOOL(WINAPI *PFN_SETPROCESSPREFERREDUILANGUAGES)(DWORD, PCZZWSTR, PULONG);
typedef LCID(WINAPI *PFN_LOCALENAMETOLCID)(LPCWSTR, DWORD);
typedef int(WINAPI *PFN_LCIDTOLOCALENAME)(LCID, LPWSTR, int, DWORD);

class CMuiResource
{
  public:
    CMuiResource();
    ~CMuiResource();
    CMuiResource(const CMuiResource &) = delete;
    CMuiResource &operator=(const CMuiResource &) = delete;

    // TRUE when the language was set up; FALSE when the installed UI languages cannot be enumerated.
    BOOL initLang(HMODULE hModule, LPCWSTR lpType, LPCWSTR lpName);
    BOOL getAppLangList(HMODULE hModule, LPCWSTR lpType, LPCWSTR lpName);
    CString getCurrentUILangName() const;
#ifndef PEL_MUI_SETUP_BUILD
    void getLangName(CString &strName) const;
#endif
    void getModulePath(CString &strOut, LPCWSTR lpszPath) const;

    static BOOL CALLBACK FindDefaultUserLang(LPWSTR lpUILanguageString, LONG_PTR lParam);
    static BOOL CALLBACK EnumResLangProc(HMODULE hModule, LPCWSTR lpType, LPCWSTR lpName, WORD wLanguage,
                                         LONG_PTR lParam);
    // 0 (stop) when the id is the user's UI language, 1 (go on) otherwise.
    int findDefaultUserLang(LANGID langId);
    BOOL addAppLang(WORD wLanguage);

    // Read by tests.
    BOOL m_bUseDefault;
    CString m_strDefaultLangName;
    std::vector<CString> m_arrAppLang;
    int m_nCurrentIndex;
    LCID m_lcidCurrent;
    LANGID m_wUserUILang;
    DWORD m_dwEnumCount;
    HMODULE m_hKernel32;
    PFN_SETPROCESSPREFERREDUILANGUAGES m_pfnSetProcessPreferredUILanguages;
    PFN_LOCALENAMETOLCID m_pfnLocaleNameToLCID;
    PFN_LCIDTOLOCALENAME m_pfnLCIDToLocaleName;
};
