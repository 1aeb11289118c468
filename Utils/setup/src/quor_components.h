// The components file the setup program carries as its resource "COMPONENTS" 142: the product's
// version texts, and for this processor the uninstall command, the media's files and the
// start-menu shortcuts. Also the version values an install leaves, and the start-menu removal.
#pragma once

#include "atlstr.h"
#include "windows.h"

#include <vector>

#define QUOR_PRODUCT_KEY L"Software\\ZANDOVA\\Orvalis"
#define QUOR_SETUP_KEY L"Software\\ZANDOVA\\Orvalis\\Setup"
#define IDR_COMPONENTS 142
#define IDS_PRODUCT_FOLDER 5000

// One shortcut row: name string number, source file, arguments, working folder, description string
// number.
class CQuorLinkFile
{
  public:
    // FALSE (and ShortCut and Source emptied) when the name or the source is empty.
    BOOL setComponents(const CString &strRow);

    BOOL m_bValid = FALSE;
    CString m_strShortCut;
    CString m_strSource;
    CString m_strArguments;
    CString m_strWorkDir;
    CString m_strDescription;
};

// The text from nPos up to the next comma or the end; nPos moves to that comma (or the end).
CString getNextToken(const CString &strText, int &nPos);

class CQuorComponents
{
  public:
    CQuorComponents();
    ~CQuorComponents();
    CQuorComponents(const CQuorComponents &) = delete;
    CQuorComponents &operator=(const CQuorComponents &) = delete;

    BOOL extractComponentsFile(LPCWSTR pszFile);
    void readComponentsFile(LPCWSTR pszFile);

    BOOL setFullVersion();
    BOOL setDrvVersion();
    // 0xFFFF when the key or the value is missing.
    DWORD getInstalledQuorBuildVersion();
    DWORD getInstalledDrvVersion();
    // Always TRUE.
    BOOL unlinkComponents();
    void deleteDirectory(LPCWSTR pszFolder);
    // `folder` in the literal form, with the attributes it was found with.
    static void removeTree(const CString &folder, DWORD attributes);

    CString m_strFullVersion;
    CString m_strDrvVersion;
    std::vector<CString> m_arrFiles;
    DWORD m_dwSetupVersion = 0;
    DWORD m_dwSetupBuild = 0;
    DWORD m_dwSetupDrvVersion = 0;
    std::vector<CQuorLinkFile> m_arrLinks;
    CString m_strUninstall;
};

// The Setup subkey's ProductVersion packed; 0 when missing.
DWORD getSetupProductVersion();
// The Setup subkey's InstallPath, empty when missing.
void getInstallPath(CString &strPath);
