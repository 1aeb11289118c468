// The wizard's sheet, its page set-up and the registry readers a user interface starts from.
#include "quor_setup_wizard.h"

#include "wiz_device_pages.h"

#include "debug_log.h"
#include "plat/ui/resources.h"
#include "shellapi.h"
#include "winuser_icons.h"
#include "shlobj.h"
#include "winbase_system.h"
#include "winreg.h"

namespace
{

// Builds the wizard sheet and reads the machine facts it starts from. The initialize method turns
// flag bits into pages, each created once, kept in a member pointer and added through addWizPage;
// the cancel and error pages are created when first asked for. The registry readers share the
// 64-bit view of HKLM and answer with a default or zero on failure. The sheet owns its pages and
// its icon, and its destructor frees them after the window is gone.
const wchar_t kOptionKey[] = L"Software\\ZANDOVA\\Orvalis\\Option";

// A DWORD value of a key under HKLM (64-bit view), or FALSE.
BOOL readDword(LPCWSTR keyPath, LPCWSTR name, ULONG *value)
{
    // KEY_WOW64_64KEY makes a 32-bit host read the same key as a 64-bit one, without redirection.
    HKEY key = nullptr;
    // Read access only: a standard user may read these keys, and nothing here writes them.
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, keyPath, 0, KEY_QUERY_VALUE | KEY_WOW64_64KEY, &key) !=
        ERROR_SUCCESS)
        return FALSE;
    DWORD type = 0, data = 0, size = sizeof(data);
    LONG status = RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<LPBYTE>(&data), &size);
    RegCloseKey(key);
    // Type and size are both tested, so a string or a value of another length is not taken for a
    // number. *value is written only on success.
    if (status != ERROR_SUCCESS || type != REG_DWORD || size != sizeof(data))
        return FALSE;
    *value = data;
    return TRUE;
}

// Takes the pointer by reference so the member itself becomes null. A page that was never created
// is null already, and deleting null does nothing.
template <class T> void deletePage(T *&page)
{
    delete page;
    page = nullptr;
}

} // namespace

ULONG ReadL1SizeKBOption()
{
    ULONG value = 0;
    // Without a stored value the size is 0x4000, that is 16384 KB or 16 MB. A stored value is
    // returned as it is, zero included.
    if (!readDword(kOptionKey, L"L1SizeKB", &value))
        return 0x4000;
    return value;
}

ULONG getQuorOptionDbgKey()
{
    ULONG value = 0;
    return readDword(kOptionKey, L"Debug", &value) ? value : 0;
}

// Returns 1 when the value could be read. The pointer may be null if only that answer matters, and
// *value stays untouched on failure.
ULONG getL1RegDrv(ULONG *value)
{
    ULONG read = 0;
    if (!readDword(L"System\\CurrentControlSet\\Services\\Pelmora\\Parameters", L"L1_capable_in_kb", &read))
        return 0;
    if (value)
        *value = read;
    return 1;
}

// The existence of the key is the whole answer; none of its values is read.
ULONG checkVolatileL1SettingReg()
{
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"Software\\ZANDOVA\\Orvalis\\ChgSettingL1", 0,
                      KEY_READ | KEY_WOW64_64KEY, &key) != ERROR_SUCCESS)
        return 0;
    RegCloseKey(key);
    return 1;
}

CQuorSetupWizard::CQuorSetupWizard() : CPropertySheet(static_cast<UINT>(IDS_SHEET_CAPTION))
{
    m_strCaption549.LoadString(IDS_SHEET_CAPTION);
    m_strCaption = m_strCaption549;
    WCHAR host[MAX_PATH] = {};
    if (GetModuleFileNameW(nullptr, host, MAX_PATH))
        m_hIcon = ExtractIconW(AfxGetInstanceHandle(), host, 0);
    m_psh.dwFlags &= ~static_cast<DWORD>(PSH_HASHELP);
    // The Wizard97 style needs the header and watermark flags for the two bitmaps named below,
    // whose ids are looked up in m_psh.hInstance.
    m_psh.dwFlags |= PSH_WIZARD97 | PSH_HEADER | PSH_WATERMARK;
    m_psh.pszbmWatermark = MAKEINTRESOURCEW(211);
    m_psh.pszbmHeader = MAKEINTRESOURCEW(617);
    // The address of a function in this library stands for its module, so the bitmaps don't depend
    // on the host program's resources.
    m_psh.hInstance = plat::ui::res::moduleOf(reinterpret_cast<const void *>(&ReadL1SizeKBOption));
}

CQuorSetupWizard::~CQuorSetupWizard()
{
    // The window goes first, while the page objects its child windows belong to still exist.
    if (m_hWnd && IsWindow(m_hWnd))
        ::DestroyWindow(m_hWnd);
    // ExtractIcon's icon is ours; the window that showed it is gone.
    if (m_hIcon)
        DestroyIcon(m_hIcon);
    // CPropertySheet keeps only pointers to added pages and does not delete them, so it is done
    // here.
    deletePage(m_pWelcome);
    deletePage(m_pEula);
    deletePage(m_pL1Setting);
    deletePage(m_pInstallDir);
    deletePage(m_pInstallDirQdd);
    deletePage(m_pSelMode);
    deletePage(m_pProgress);
    deletePage(m_pSelNvc);
    deletePage(m_pSelTarget);
    deletePage(m_pFinish);
    deletePage(m_pError);
    deletePage(m_pCancel);
}

// Gives for example C:\Program Files\ZANDOVA\Orvalis\, or an empty string when the shell can't
// name the folder.
CString CQuorSetupWizard::defaultInstallDir()
{
    CString folder;
    PIDLIST_ABSOLUTE list = nullptr;
    if (SUCCEEDED(SHGetSpecialFolderLocation(nullptr, CSIDL_PROGRAM_FILES, &list)) && list)
    {
        WCHAR path[MAX_PATH] = {};
        if (SHGetPathFromIDListW(list, path))
            folder = CString(path) + L"\\ZANDOVA\\Orvalis\\";
        CoTaskMemFree(list);
    }
    return folder;
}

// When the memory query fails, the two sizes keep the values the caller gave them, while *is64Bit
// is already set. Shifting by 20 turns bytes into MB: 8589934592 becomes 8192.
void CQuorSetupWizard::readMachine(BOOL *is64Bit, ULONG *physicalMB, ULONG *availableMB)
{
    SYSTEM_INFO info{};
    // The native call reports the real processor even to a 32-bit process on 64-bit Windows.
    GetNativeSystemInfo(&info);
    *is64Bit = info.wProcessorArchitecture == PROCESSOR_ARCHITECTURE_AMD64;
    MEMORYSTATUSEX memory{};
    // GlobalMemoryStatusEx fails unless the structure's size is filled in first.
    memory.dwLength = sizeof(memory);
    if (!GlobalMemoryStatusEx(&memory))
    {
        WriteDebugLog(L"CQuorSetupWizard::readMachine() : GlobalMemoryStatusEx failed (%u)", GetLastError());
        return;
    }
    *physicalMB = static_cast<ULONG>(memory.ullTotalPhys >> 20);
    *availableMB = static_cast<ULONG>(memory.ullAvailPhys >> 20);
}

void CQuorSetupWizard::addWizPage(CWizPage *page)
{
    // Linked before it is added, because the page's handlers reach the shared settings through its
    // sheet.
    page->setSheet(this);
    AddPage(page);
}

// The order of the tests below is the order of the pages in the wizard, so moving one moves its
// page.
void CQuorSetupWizard::initialize(ULONG flags)
{
    WriteDebugLog(L"CQuorSetupWizard::initialize() IN : flags = 0x%X", flags);
    if ((flags & QCFGWIZ_FLAGS_L1ONLY) && (flags & QCFGWIZ_FLAGS_SILENT_INSTALL))
        WriteDebugLog(L"CQuorSetupWizard::initialize() : silent RAM cache setup, no page");
    else
    {
        // A second initialisation adds only what the first did not.
        if ((flags & QCFGWIZ_FLAGS_WELCOME) && !m_pWelcome)
            addWizPage(m_pWelcome = new CWizWelcome);
        if ((flags & QCFGWIZ_FLAGS_EULA) && !m_pEula)
        {
            // The rich edit window class must be registered before the dialog that uses it is
            // created.
            CWizEula::initRichEdit();
            addWizPage(m_pEula = new CWizEula);
        }
        // The two folder pages exclude each other: once either exists, neither is added again.
        if ((flags & QCFGWIZ_FLAGS_INSTDIR) && !m_pInstallDir && !m_pInstallDirQdd)
        {
            if (flags & QCFGWIZ_FLAGS_INSTDIR_QDD)
                addWizPage(m_pInstallDirQdd = new CWizInstallDirQdd);
            else
                addWizPage(m_pInstallDir = new CWizInstallDir);
        }
        if ((flags & QCFGWIZ_FLAGS_L1SETTING) && !m_pL1Setting)
        {
            m_pL1Setting = new CWizL1Setting;
            // The machine's figures are stored in the page before it is added, so they are there
            // when its dialog opens.
            readMachine(&m_pL1Setting->m_b64BitWindows, &m_pL1Setting->m_ulPhysicalMB,
                        &m_pL1Setting->m_ulFreeMB);
            addWizPage(m_pL1Setting);
        }
        if ((flags & QCFGWIZ_FLAGS_SELMODE) && !m_pSelMode)
            addWizPage(m_pSelMode = new CWizSelMode);
        if ((flags & QCFGWIZ_FLAGS_PROGRESS) && !m_pProgress)
            addWizPage(m_pProgress = new CWizProgress);
        if ((flags & QCFGWIZ_FLAGS_SELNVC) && !m_pSelNvc)
            addWizPage(m_pSelNvc = new CWizSelNvc);
        if ((flags & QCFGWIZ_FLAGS_SELTARGET) && !m_pSelTarget)
            addWizPage(m_pSelTarget = new CWizSelTarget);
        if ((flags & QCFGWIZ_FLAGS_FINISH) && !m_pFinish)
            addWizPage(m_pFinish = new CWizFinish);
        if (flags & QCFGWIZ_FLAGS_USE_QUORSVC)
            setUseQuorSvc(1);
    }
    // Stands outside the branch above, so a silent setup without pages gets its mode and size too.
    if (flags & QCFGWIZ_FLAGS_L1ONLY)
    {
        m_ulSetupMode = SETUPMODE_L1ONLY;
        m_ulL1SizeKB = ReadL1SizeKBOption();
    }
    WriteDebugLog(L"CQuorSetupWizard::initialize() OUT : %d pages", GetPageCount());
}

BOOL CQuorSetupWizard::OnInitDialog()
{
    BOOL result = CPropertySheet::OnInitDialog();
    SetWindowText(m_strCaption549);
    SendMessage(WM_SETICON, ICON_BIG, reinterpret_cast<LPARAM>(m_hIcon));
    SendMessage(WM_SETICON, ICON_SMALL, reinterpret_cast<LPARAM>(m_hIcon));
    return result;
}

void CQuorSetupWizard::gotoCancelPage()
{
    WriteDebugLog(L"CQuorSetupWizard::gotoCancelPage() IN");
    // The page is added to the running sheet once and reused after that.
    if (!m_pCancel)
    {
        m_pCancel = new CWizCancel;
        addWizPage(m_pCancel);
    }
    SetActivePage(m_pCancel);
}

void CQuorSetupWizard::gotoErrorPage()
{
    WriteDebugLog(L"CQuorSetupWizard::gotoErrorPage() IN");
    if (!m_pError)
    {
        m_pError = new CWizError;
        addWizPage(m_pError);
    }
    SetActivePage(m_pError);
}
