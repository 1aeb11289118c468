/*
 * Holds what this setup would install, read from a components file embedded as a resource, and
 * compares with and cleans up what is on the machine. The constructor unpacks the resource to a
 * temporary file, reads it through the profile functions and then derives the packed versions from
 * the texts. Other methods write those version texts to the product key or read the installed ones
 * back. unlinkComponents removes the start menu folder with a recursive delete that leaves locked
 * items to the next restart.
 */
#include "quor_components.h"

#include "debug_log.h"
#include "plat/ui/resources.h"
#include "quor_version.h"
#include "reg_text.h"
#include "shlobj.h"
#include "shlwapi.h"

#include <cwchar>

namespace
{

// A missing key gives an empty text, and a value longer than 259 characters is cut.
CString profileText(LPCWSTR section, LPCWSTR key, LPCWSTR file)
{
    WCHAR value[260] = {};
    GetPrivateProfileStringW(section, key, L"", value, 260, file);
    return CString(value);
}

// Removes every quote at both ends but none inside: ""a"b" becomes a"b, and a field of quotes
// alone becomes empty.
void stripQuotes(CString &field)
{
    std::wstring text(static_cast<LPCWSTR>(field));
    size_t begin = 0, end = text.size();
    while (begin < end && text[begin] == L'"')
        ++begin;
    while (end > begin && text[end - 1] == L'"')
        --end;
    field = text.substr(begin, end - begin).c_str();
}

// Unreadable values give 0xFFFF rather than 0, so a caller can tell them from a field that is
// really zero.
DWORD installedField(LPCWSTR name, DWORD (*field)(LPCWSTR))
{
    WCHAR text[kRegTextChars];
    if (!readRegText(QUOR_PRODUCT_KEY, name, text))
    {
        WriteDebugLog(L"CQuorComponents : %s is not readable.", name);
        return 0xFFFF;
    }
    return field(text);
}

BOOL writeVersionText(LPCWSTR name, const CString &text)
{
    return writeRegText(QUOR_PRODUCT_KEY, name, text) == ERROR_SUCCESS;
}

} // namespace

// Leaves nPos on the comma, not behind it. For "a,b" from 0 the token is "a" and nPos is 1; a
// caller that does not step over the comma gets empty tokens from then on. A position outside the
// text is moved to its end, which gives an empty token.
CString getNextToken(const CString &strText, int &nPos)
{
    int length = strText.GetLength();
    if (nPos < 0 || nPos > length)
        nPos = length;
    int comma = strText.Find(L',', nPos);
    int end = comma < 0 ? length : comma;
    CString token = strText.Mid(nPos, end - nPos);
    nPos = end;
    return token;
}

// Fields go by position, and missing ones at the end become empty: "Tool","C:\T.exe",/x sets
// shortcut, source and arguments and clears the other two. The split does not look at quotes, so a
// comma inside a quoted field still ends it.
BOOL CQuorLinkFile::setComponents(const CString &strRow)
{
    int pos = 0;
    CString *fields[] = {&m_strShortCut, &m_strSource, &m_strArguments, &m_strWorkDir, &m_strDescription};
    for (CString *field : fields)
    {
        *field = getNextToken(strRow, pos);
        if (pos < strRow.GetLength())
            ++pos; // the comma
        stripQuotes(*field);
    }
    // Shortcut and source are both required; clearing the pair keeps a half-filled link from
    // looking usable.
    if (m_strShortCut.IsEmpty() || m_strSource.IsEmpty())
    {
        m_strShortCut.Empty();
        m_strSource.Empty();
        m_bValid = FALSE;
        return FALSE;
    }
    m_bValid = TRUE;
    return TRUE;
}

CQuorComponents::CQuorComponents()
{
    WriteDebugLog(L"CQuorComponents::CQuorComponents() IN");
    WCHAR folder[MAX_PATH] = {};
    WCHAR file[MAX_PATH] = {};
    // GetTempFileNameW with 0 creates the file as well as naming it, so it must be deleted below
    // even when the extraction fails.
    if (GetTempPathW(MAX_PATH, folder) && GetTempFileNameW(folder, L"qvx", 0, file))
    {
        if (extractComponentsFile(file))
            readComponentsFile(file);
        DeleteFileW(file);
    }
    else
        WriteDebugLog(L"CQuorComponents::CQuorComponents() : no temporary file. err = %d", GetLastError());
    // These depend on the texts just read and must follow readComponentsFile; without a file they
    // are computed from empty texts.
    m_dwSetupVersion = parseVersion(m_strFullVersion);
    m_dwSetupBuild = getVersionField4(m_strFullVersion);
    m_dwSetupDrvVersion = getVersionField3(m_strDrvVersion);
    WriteDebugLog(L"CQuorComponents::CQuorComponents() OUT : %s (0x%X, build %d), driver %s (%d)",
                  static_cast<LPCWSTR>(m_strFullVersion), m_dwSetupVersion, m_dwSetupBuild,
                  static_cast<LPCWSTR>(m_strDrvVersion), m_dwSetupDrvVersion);
}

CQuorComponents::~CQuorComponents() = default;

// Returns TRUE only when the whole resource has reached the file. The resource memory belongs to
// the module and is not freed here.
BOOL CQuorComponents::extractComponentsFile(LPCWSTR pszFile)
{
    HRSRC found = FindResourceW(nullptr, MAKEINTRESOURCEW(IDR_COMPONENTS), L"COMPONENTS");
    HGLOBAL loaded = found ? LoadResource(nullptr, found) : nullptr;
    const void *bytes = loaded ? LockResource(loaded) : nullptr;
    DWORD size = found ? SizeofResource(nullptr, found) : 0;
    if (!bytes || size == 0)
    {
        WriteDebugLog(L"CQuorComponents::extractComponentsFile() : no resource. err = %d", GetLastError());
        return FALSE;
    }
    HANDLE file =
        CreateFileW(pszFile, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE)
    {
        WriteDebugLog(L"CQuorComponents::extractComponentsFile() : CreateFile(%s) = %d", pszFile,
                      GetLastError());
        return FALSE;
    }
    DWORD written = 0;
    // WriteFile can succeed with fewer bytes than asked, so the count is compared too.
    BOOL ok = WriteFile(file, bytes, size, &written, nullptr) && written == size;
    CloseHandle(file);
    if (!ok)
    {
        // Half a components file would read as other versions than the setup's.
        WriteDebugLog(L"CQuorComponents::extractComponentsFile() : %u of %u bytes written. err = %d", written,
                      size, GetLastError());
        DeleteFileW(pszFile);
    }
    return ok;
}

// The three texts are replaced, but the file and link lists are appended to, so a second call on
// one object adds to the rows of the first.
void CQuorComponents::readComponentsFile(LPCWSTR pszFile)
{
    m_strFullVersion = profileText(L"VERSION", L"FULLVERSION_L1ONLY", pszFile);
    m_strDrvVersion = profileText(L"VERSION", L"DRV_VERSION", pszFile);
    m_strUninstall = profileText(L"x64", L"UNINSTALL", pszFile);
    UINT files = GetPrivateProfileIntW(L"x64", L"FILES", 0, pszFile);
    // The count comes from the file, so the fixed bound keeps a huge number from running the loop
    // for billions of lookups. Rows are named from 0, and gaps are skipped.
    for (UINT i = 0; i < files && i < 4096; ++i)
    {
        WCHAR key[32];
        FormatBounded(key, 32, L"%u", i);
        CString row = profileText(L"x64", key, pszFile);
        if (!row.IsEmpty())
            m_arrFiles.push_back(row);
    }
    UINT links = GetPrivateProfileIntW(L"x64", L"LINKS", 0, pszFile);
    for (UINT i = 0; i < links && i < 4096; ++i)
    {
        WCHAR key[32];
        FormatBounded(key, 32, L"LINK%u", i);
        CString row = profileText(L"x64", key, pszFile);
        if (row.IsEmpty())
            continue;
        CQuorLinkFile link;
        // The result is not needed here: a refused row is still stored, with m_bValid FALSE, so
        // users of m_arrLinks must check that flag.
        link.setComponents(row);
        m_arrLinks.push_back(link);
    }
}

BOOL CQuorComponents::setFullVersion()
{
    return writeVersionText(L"FullVersion", m_strFullVersion);
}

BOOL CQuorComponents::setDrvVersion()
{
    return writeVersionText(L"DriverVersion", m_strDrvVersion);
}

DWORD CQuorComponents::getInstalledQuorBuildVersion()
{
    return installedField(L"FullVersion", getVersionField4);
}

DWORD CQuorComponents::getInstalledDrvVersion()
{
    return installedField(L"DriverVersion", getVersionField3);
}

// Reads the setup key, whereas getInstalledProductVersion reads the product key; both give 0 when
// the value is missing.
DWORD getSetupProductVersion()
{
    WCHAR text[kRegTextChars];
    return readRegText(QUOR_SETUP_KEY, L"ProductVersion", text) ? parseVersion(text) : 0;
}

void getInstallPath(CString &strPath)
{
    WCHAR text[kRegTextChars];
    readRegText(QUOR_SETUP_KEY, L"InstallPath", text);
    strPath = text;
}

// Returns TRUE on every path; what could not be removed shows only in the log.
BOOL CQuorComponents::unlinkComponents()
{
    WriteDebugLog(L"CQuorComponents::unlinkComponents() IN");
    WCHAR programs[MAX_PATH] = {};
    if (!SHGetSpecialFolderPathW(nullptr, programs, CSIDL_COMMON_PROGRAMS, FALSE))
    {
        WriteDebugLog(L"CQuorComponents::unlinkComponents() OUT : no start menu.");
        return TRUE;
    }
    CString name;
    name.LoadString(IDS_PRODUCT_FOLDER);
    CString parent = CString(programs) + L"\\ZANDOVA\\Utilities";
    CString product = parent + L"\\" + name;
    deleteDirectory(product);
    // The shared parent goes only when nothing else is in it, which can be true only after the
    // product's own folder has gone.
    if (PathIsDirectoryEmptyW(parent) && !RemoveDirectoryW(parent))
    {
        WriteDebugLog(L"CQuorComponents::unlinkComponents() : RemoveDirectory(%s) = %d",
                      static_cast<LPCWSTR>(parent), GetLastError());
        // A null target asks for deletion at the next restart.
        MoveFileExW(parent, nullptr, MOVEFILE_DELAY_UNTIL_REBOOT);
    }
    WriteDebugLog(L"CQuorComponents::unlinkComponents() OUT");
    return TRUE;
}

void CQuorComponents::deleteDirectory(LPCWSTR pszFolder)
{
    // The literal form: no MAX_PATH limit on what the tree holds.
    CString folder = pszFolder;
    while (folder.GetLength() > 3 && folder[folder.GetLength() - 1] == L'\\')
        folder = folder.Left(folder.GetLength() - 1);
    if (folder.GetLength() >= 3 && folder[1] == L':' && folder[2] == L'\\')
        folder = CString(L"\\\\?\\") + folder;
    DWORD attributes = GetFileAttributesW(folder);
    if (attributes == INVALID_FILE_ATTRIBUTES || !(attributes & FILE_ATTRIBUTE_DIRECTORY))
    {
        WriteDebugLog(L"Directory is not found (%s) \n", static_cast<LPCWSTR>(folder));
        return;
    }
    removeTree(folder, attributes);
}

// Deletes depth first, since RemoveDirectoryW takes only empty folders. The attributes come from
// the caller, which already has them from its own lookup or search.
void CQuorComponents::removeTree(const CString &folder, DWORD attributes)
{
    // A junction or link goes itself; what it points at belongs to someone else.
    if (!(attributes & FILE_ATTRIBUTE_REPARSE_POINT))
    {
        WIN32_FIND_DATAW found;
        HANDLE find = FindFirstFileW(folder + L"\\*", &found);
        if (find != INVALID_HANDLE_VALUE)
        {
            do
            {
                // Following these two entries would recurse into the same folder without end or
                // climb into its parent.
                if (!std::wcscmp(found.cFileName, L".") || !std::wcscmp(found.cFileName, L".."))
                    continue;
                CString path = folder + L"\\" + found.cFileName;
                if (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)
                    removeTree(path, found.dwFileAttributes);
                else if (!DeleteFileW(path) && GetLastError() == ERROR_ACCESS_DENIED)
                {
                    WriteDebugLog(L"CQuorComponents::deleteDirectory() : %s goes at the next restart.",
                                  static_cast<LPCWSTR>(path));
                    MoveFileExW(path, nullptr, MOVEFILE_DELAY_UNTIL_REBOOT);
                }
            } while (FindNextFileW(find, &found));
            // An open search handle would keep the folder in use and block its removal.
            FindClose(find);
        }
        if (!PathIsDirectoryEmptyW(folder))
        {
            // Items left behind were queued earlier in the walk, and the restart works through the
            // queue in order, so the folder can be empty when its turn comes.
            MoveFileExW(folder, nullptr, MOVEFILE_DELAY_UNTIL_REBOOT);
            return;
        }
    }
    if (!RemoveDirectoryW(folder))
        WriteDebugLog(L"CQuorComponents::deleteDirectory() : RemoveDirectory(%s) = %d",
                      static_cast<LPCWSTR>(folder), GetLastError());
}
