// The first pages of the wizard: welcome, install folder and setting mode.
#include "quor_setup_wizard.h"

#include "debug_log.h"
#include "page_controls.h"
#include "shellapi.h"
#include "shlwapi.h"
#include "winbase_profile.h"
#include "winbase_system.h"
#include "winuser.h"

namespace
{

// The maker's information page, when the parameter file names none.
const wchar_t kDefaultInformation[] = L"https://www.zandova.co.jp/orvalis/information.html";
const wchar_t kInformationSuffix[] = L"?id=301";
// Compared with the free space in whole megabytes in checkFolder(), and shown in the text of
// refusal 580.
constexpr ULONG kRequiredMB = 512;
// The longest path the product puts below its folder: the folder must leave room for it.
const wchar_t kLongestInstalledFile[] = L"Driver\\WdfCoInstaller01009.dll";

// A folder name Windows would not make as written: a device name, or one its path rules change
// (a trailing dot or blank is dropped), or a stream separator.
bool isBadComponent(const CString &component)
{
    // A doubled or trailing backslash yields an empty component, which is let through. Past this
    // test the index of the last character is valid.
    if (component.IsEmpty())
        return false;
    const wchar_t last = component[component.GetLength() - 1];
    if (last == L'.' || last == L' ' || component.Find(L':') >= 0)
        return true;
    // Device names count with an extension too, so only the part before the first dot is compared:
    // "nul.txt" becomes "NUL" and is refused. The trim also catches "con .x".
    CString base = component;
    if (int dot = base.Find(L'.'); dot >= 0)
        base = base.Left(dot);
    base.TrimRight();
    base.MakeUpper();
    for (LPCWSTR device : {L"CON", L"PRN", L"AUX", L"NUL"})
        if (base == device)
            return true;
    // Matches COM1 to COM9 and LPT1 to LPT9. "COM10" has five characters and passes.
    return base.GetLength() == 4 && (base.Left(3) == L"COM" || base.Left(3) == L"LPT") && base[3] >= L'1' &&
           base[3] <= L'9';
}

// Whether the caller may make a folder in `existing`: a probe folder made and removed again.
bool mayCreateIn(const CString &existing)
{
    CString probe = existing;
    if (probe.IsEmpty() || probe[probe.GetLength() - 1] != L'\\')
        probe += L"\\";
    // The process id keeps two running copies from using the same probe name.
    probe.AppendFormat(L"~qcfg%lu.tmp", GetCurrentProcessId());
    if (CreateDirectoryW(probe, nullptr))
    {
        RemoveDirectoryW(probe);
        return true;
    }
    // Only a denied access counts as a no. Another failure, such as a probe name that already
    // exists, lets the folder pass.
    return GetLastError() != ERROR_ACCESS_DENIED;
}

} // namespace

// ---- welcome

CWizWelcome::CWizWelcome() : CWizPage(IDD_WELCOME, 501, 502)
{
}

CWizWelcome::~CWizWelcome() = default;

BOOL CWizWelcome::OnSetActive()
{
    WriteDebugLog(L"CWizWelcome::OnSetActive() IN");
    SetDlgItemText(IDC_WELCOME_TEXT, loadText(149));
    m_pSheet->SetWizardButtons(PSWIZB_NEXT);
    return CWizPage::OnSetActive();
}

void CWizWelcome::setDefaultFocus()
{
    focusSheetButton(IDC_SHEET_NEXT);
}

// Takes the address from Qbm.ini in the host folder, or the default when the key is missing, and
// appends the suffix. The result is empty when both do not fit in MAX_PATH with the terminator:
// the suffix has 7 characters, so an address of 252 passes and one of 253 does not. A value cut
// off by the 260-character buffer has 259 and is therefore refused as well.
CString CWizWelcome::informationAddress()
{
    CString file = hostFolder() + L"Qbm.ini";
    WCHAR address[MAX_PATH] = {};
    GetPrivateProfileStringW(L"WEB", L"INFORMATION", kDefaultInformation, address, MAX_PATH, file);
    const size_t length = wcslen(address), suffix = wcslen(kInformationSuffix);
    if (length + suffix >= MAX_PATH)
        return CString();
    return CString(address) + kInformationSuffix;
}

void CWizWelcome::OnClickInformationLink(NMHDR *, LRESULT *pResult)
{
    WriteDebugLog(L"CWizWelcome::OnClickInformationLink() IN");
    *pResult = 0;
    CString address = informationAddress();
    if (address.IsEmpty())
    {
        WriteDebugLog(L"CWizWelcome::OnClickInformationLink() : the address leaves no room for %s",
                      kInformationSuffix);
        return;
    }
    SHELLEXECUTEINFOW info{};
    info.cbSize = sizeof(info);
    // Makes the shell take the verb from the class in lpClass instead of looking for a file type
    // in the address.
    info.fMask = SEE_MASK_CLASSNAME;
    info.hwnd = nullptr;
    info.lpVerb = L"opennew";
    info.lpFile = address;
    info.lpClass = L"htmlfile";
    info.nShow = SW_SHOWNORMAL;
    BOOL opened = ShellExecuteExW(&info);
    WriteDebugLog(L"CWizWelcome::OnClickInformationLink() OUT : %s (%d)", address.GetString(), opened);
}

BEGIN_MESSAGE_MAP(CWizWelcome, CWizPage)
ON_NOTIFY(NM_CLICK, IDC_WELCOME_LINK, OnClickInformationLink)
END_MESSAGE_MAP()

// ---- install folder

CWizInstallDir::CWizInstallDir() : CWizPage(IDD_INSTDIR, 505, 506), m_strInstDir(defaultFolder())
{
}

CWizInstallDir::~CWizInstallDir() = default;

CString CWizInstallDir::defaultFolder()
{
    return CQuorSetupWizard::defaultInstallDir();
}

// Ties m_strInstDir to the edit field. Typed text reaches the member only through
// UpdateData(TRUE), as in OnWizardNext().
void CWizInstallDir::DoDataExchange(CDataExchange *pDX)
{
    CWizPage::DoDataExchange(pDX);
    DDX_Text(pDX, IDC_INSTDIR_EDIT, m_strInstDir);
}

BOOL CWizInstallDir::OnInitDialog()
{
    CWizPage::OnInitDialog();
    return TRUE;
}

BOOL CWizInstallDir::OnSetActive()
{
    WriteDebugLog(L"CWizInstallDir::OnSetActive() IN");
    m_pSheet->SetWizardButtons(PSWIZB_BACK | PSWIZB_NEXT);
    return CWizPage::OnSetActive();
}

void CWizInstallDir::setDefaultFocus()
{
    focusSheetButton(IDC_SHEET_NEXT);
}

// Returns 0 for a usable folder, otherwise the text number of the refusal. The tests build on each
// other: the later ones need the root and the non-empty folder that the earlier ones establish.
// *freeMB is written only once the free space is known, so a refusal for the path itself leaves it
// unchanged.
UINT CWizInstallDir::checkFolder(const CString &folder, ULONG *freeMB)
{
    if (PathIsUNCW(folder))
        return IDS_INPUT_WRONG;
    // The root is cut from a copy of MAX_PATH characters: a longer folder cannot be one.
    if (folder.GetLength() >= MAX_PATH)
        return IDS_INPUT_WRONG;
    WCHAR root[MAX_PATH] = {};
    wcscpy(root, folder);
    // Cuts the copy down to its root in place: "C:\Data\Orvalis" becomes "C:\". An empty folder
    // has no root and ends here, which keeps the last-character index further down valid.
    if (!PathStripToRootW(root))
        return IDS_INPUT_WRONG;
    // Removable, optical and mapped network drives are refused along with roots that do not exist.
    if (GetDriveTypeW(root) != DRIVE_FIXED)
        return IDS_INPUT_WRONG;
    for (int i = 0; i < folder.GetLength(); ++i)
    {
        UINT type = PathGetCharTypeW(folder[i]);
        if (type == GCT_INVALID || (type & GCT_WILD))
            return IDS_INPUT_WRONG;
    }
    // Windows' own path rules, so the folder made is the folder named, with room for the files.
    const int rootLength = static_cast<int>(wcslen(root));
    // Starts behind the root so that the drive's own colon is not taken for a stream separator.
    // For "C:\Data\Orvalis" the root length is 3, the first component is characters 3 to 6
    // ("Data") and the next one starts at 8.
    for (int start = rootLength; start < folder.GetLength();)
    {
        int end = folder.Find(L'\\', start);
        if (end < 0)
            end = folder.GetLength();
        if (isBadComponent(folder.Mid(start, end - start)))
            return IDS_INPUT_WRONG;
        start = end + 1;
    }
    // The longest installed file has 30 characters and one place is kept for the terminator, so
    // the folder may have at most 229 characters including its closing backslash.
    const int withSlash = folder.GetLength() + (folder[folder.GetLength() - 1] == L'\\' ? 0 : 1);
    if (withSlash + static_cast<int>(wcslen(kLongestInstalledFile)) >= MAX_PATH)
        return IDS_INPUT_WRONG;
    // A folder that does not exist yet: its nearest existing parent tells the free space, and must be
    // a folder the installation may create in (not a file, nor a folder closed to everyone).
    CString existing = folder;
    // Trailing backslashes go first, or the climb below would spend a step on each of them. The
    // root keeps its own.
    while (existing.GetLength() > rootLength && existing[existing.GetLength() - 1] == L'\\')
        existing = existing.Left(existing.GetLength() - 1);
    DWORD attributes;
    // Climbs one level at a time: with "C:\a\b" missing it tries "C:\a", then the root "C:\". The
    // length test ends the loop at the root even if that cannot be read either; in that case the
    // free space query below decides.
    while ((attributes = GetFileAttributesW(existing)) == INVALID_FILE_ATTRIBUTES &&
           existing.GetLength() > rootLength)
    {
        const int slash = existing.ReverseFind(L'\\');
        existing = slash < rootLength ? CString(root) : existing.Left(slash);
    }
    if (attributes != INVALID_FILE_ATTRIBUTES &&
        (!(attributes & FILE_ATTRIBUTE_DIRECTORY) || !mayCreateIn(existing)))
        return IDS_INPUT_WRONG;
    CString probe = folder;
    ULARGE_INTEGER available{};
    // The query fails for a folder that does not exist, so each pass shortens the path and tries
    // again. "C:\new\sub\" first loses its backslash, then becomes "C:\new", then "C:". When that
    // fails too, no backslash is left and 594 is returned.
    while (!GetDiskFreeSpaceExW(probe, &available, nullptr, nullptr))
    {
        if (!probe.IsEmpty() && probe[probe.GetLength() - 1] == L'\\')
        {
            while (!probe.IsEmpty() && probe[probe.GetLength() - 1] == L'\\')
                probe = probe.Left(probe.GetLength() - 1);
            continue;
        }
        int slash = probe.ReverseFind(L'\\');
        if (slash < 0)
            return 594;
        probe = probe.Left(slash);
    }
    // Clears the low 20 bits, which rounds down to whole megabytes, so the test and the number
    // shown agree: 511.9 MB counts as 511 and is refused, 512.3 MB counts as 512 and passes.
    const ULONGLONG wholeMB = available.QuadPart & ~0xFFFFFull;
    if (freeMB)
        *freeMB = static_cast<ULONG>(wholeMB >> 20);
    if (wholeMB < (static_cast<ULONGLONG>(kRequiredMB) << 20))
        return 580;
    return 0;
}

// Returning -1 keeps the wizard on this page, 0 lets it go on. The sheet receives the folder only
// after checkFolder() has accepted it.
LRESULT CWizInstallDir::OnWizardNext()
{
    WriteDebugLog(L"CWizInstallDir::OnWizardNext() IN");
    m_pSheet->m_bWizThrough = FALSE;
    UpdateData(TRUE);
    ULONG freeMB = 0;
    UINT refusal = checkFolder(m_strInstDir, &freeMB);
    if (refusal)
    {
        CString text;
        // Only this text takes numbers: free megabytes, required megabytes and its own number.
        // freeMB is filled in here, because checkFolder() sets it before returning 580.
        if (refusal == 580)
            text.Format(loadText(580), freeMB, kRequiredMB, 580);
        else
            text = numbered(refusal);
        WriteDebugLog(L"CWizInstallDir::OnWizardNext() OUT : refused (%u) %s", refusal,
                      m_strInstDir.GetString());
        messageBox(text, MB_OK | MB_ICONEXCLAMATION);
        return -1;
    }
    m_pSheet->setInstallDir(m_strInstDir);
    WriteDebugLog(L"CWizInstallDir::OnWizardNext() OUT : %s", m_pSheet->getInstallDir().GetString());
    return 0;
}

void CWizInstallDir::OnBnClickedReference()
{
    CString chosen;
    if (!browseForFolder(m_pSheet->m_hWnd, loadText(507), m_strInstDir, &chosen))
        return;
    // The chosen folder goes to the member and the field together, since OnWizardNext() reads the
    // field back. It is not checked until then.
    m_strInstDir = chosen;
    if (m_strInstDir.IsEmpty() || m_strInstDir[m_strInstDir.GetLength() - 1] != L'\\')
        m_strInstDir += L"\\";
    SetDlgItemText(IDC_INSTDIR_EDIT, m_strInstDir);
}

BOOL CWizInstallDirQdd::OnQueryCancel()
{
    return showCancelPage();
}

BEGIN_MESSAGE_MAP(CWizInstallDir, CWizPage)
ON_BN_CLICKED(IDC_INSTDIR_REFERENCE, OnBnClickedReference)
END_MESSAGE_MAP()

// ---- setting mode

CWizSelMode::CWizSelMode() : CWizPage(IDD_SELMODE, 561, 562)
{
}

CWizSelMode::~CWizSelMode() = default;

BOOL CWizSelMode::OnInitDialog()
{
    CWizPage::OnInitDialog();
    ::CheckDlgButton(m_hWnd, IDC_MODE_RECOMMENDED, BST_CHECKED);
    ::CheckDlgButton(m_hWnd, IDC_MODE_STEP, BST_UNCHECKED);
    return TRUE;
}

BOOL CWizSelMode::OnSetActive()
{
    WriteDebugLog(L"CWizSelMode::OnSetActive() IN");
    // Back is offered only when another page comes before this one.
    m_pSheet->SetWizardButtons((isNotFirst() ? PSWIZB_BACK : 0) | PSWIZB_NEXT);
    return CWizPage::OnSetActive();
}

LRESULT CWizSelMode::OnWizardNext()
{
    // Only the step button is read; whatever else is checked gives SETUPMODE_AUTO.
    m_pSheet->m_ulSetupMode =
        ::IsDlgButtonChecked(m_hWnd, IDC_MODE_STEP) == BST_CHECKED ? SETUPMODE_STEP : SETUPMODE_AUTO;
    // Going forward from here reaches the summary again, not the page before it.
    m_pSheet->m_bWizThrough = FALSE;
    WriteDebugLog(L"CWizSelMode::OnWizardNext() : setup mode %u", m_pSheet->m_ulSetupMode);
    return 0;
}

BOOL CWizSelMode::OnQueryCancel()
{
    return showCancelPage();
}

void CWizSelMode::setDefaultFocus()
{
    focusSheetButton(IDC_SHEET_NEXT);
}
