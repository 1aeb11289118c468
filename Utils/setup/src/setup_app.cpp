/*
 * Decides whether this machine and what is installed on it permit a setup, then runs a first
 * installation or an update and records the outcome. InitInstance takes the mutex, starts COM,
 * parses the arguments, works out m_nUpdateState from the version values, checks the machine and
 * hands over to startWizard or doQuorUpdate. Both finish with the same sequence: installer
 * package, driver parameters, driver version, full version. The cache size travels in
 * m_dwL1SizeKB, and the Option key keeps a copy for repairing a setup that was cut short.
 * ExitInstance gives back COM and the mutex.
 */
#include "setup_app.h"

#include "commctrl.h"
#include "debug_log.h"
#include "device_info.h"
#include "objbase.h"
#include "qcfgwiz_if.h"
#include "quor_version.h"
#include "reg_text.h"
#include "restricted_disk_info.h"
#include "sddl.h"
#include "setup_dialogs.h"
#include "shlwapi.h"
#include "wtsapi32.h"

#include <cwchar>
#include <memory>

// Must be filled before InitInstance runs, which logs and parses it. An empty list is a valid run
// without options.
std::vector<std::wstring> g_setupArguments;

namespace
{

// Holds Mode, L1SizeKB and, for a nonzero debug flag, Debug. startWizard creates it, and
// doQuorUpdate reads the size back when the driver's own value is missing.
const wchar_t kOptionKey[] = QUOR_PRODUCT_KEY L"\\Option";
constexpr DWORD kAbsentDriverVersion = 165; // what a missing DriverVersion stands for

// Folds a-z alone, so the result does not depend on the user's locale; "/S" matches "/s", and a
// longer argument such as "/sx" does not.
bool equalsAsciiNoCase(const std::wstring &a, const wchar_t *b)
{
    size_t n = std::wcslen(b);
    if (a.size() != n)
        return false;
    for (size_t i = 0; i < n; ++i)
    {
        wchar_t x = a[i], y = b[i];
        if (x >= L'a' && x <= L'z')
            x = static_cast<wchar_t>(x - 32);
        if (y >= L'a' && y <= L'z')
            y = static_cast<wchar_t>(y - 32);
        if (x != y)
            return false;
    }
    return true;
}

// The output may have been touched even when this returns FALSE, for example by a value of another
// type, so use it after TRUE only.
BOOL readRegDword(LPCWSTR keyName, LPCWSTR name, DWORD *value)
{
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, keyName, 0, KEY_QUERY_VALUE | KEY_WOW64_64KEY, &key) !=
        ERROR_SUCCESS)
        return FALSE;
    DWORD type = 0, size = sizeof(*value);
    LSTATUS status = RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<BYTE *>(value), &size);
    RegCloseKey(key);
    return status == ERROR_SUCCESS && type == REG_DWORD && size == sizeof(*value);
}

// The wait window while the installer package runs; gone with this object.
class WaitWindow
{
  public:
    // In silent mode no window is made and window_ stays null, which close() accepts; callers need
    // no silent check of their own.
    explicit WaitWindow(BOOL silent)
    {
        if (silent)
            return;
        window_ = new CQuorWaitWindow;
        window_->Create(IDD_WAIT_WINDOW, nullptr, nullptr);
        window_->ShowWindow(SW_SHOW);
        // Paints at once instead of waiting for a message loop, since the caller goes straight on
        // to the installation work.
        window_->UpdateWindow();
    }
    ~WaitWindow()
    {
        close();
    }
    // Clearing the pointer makes a second call harmless, so an early close followed by the
    // destructor destroys the window once.
    void close()
    {
        if (!window_)
            return;
        window_->DestroyWindow();
        delete window_;
        window_ = nullptr;
    }

  private:
    CQuorWaitWindow *window_ = nullptr;
};

} // namespace

// Collects the options without acting on them. A bad argument clears optionOK but does not stop
// the loop, so a "/s" after it still takes effect and the later refusal stays silent.
SetupArguments parseSetupArguments(const std::vector<std::wstring> &arguments)
{
    SetupArguments parsed;
    if (arguments.empty())
    {
        parsed.l1Only = TRUE;
        return parsed;
    }
    for (const std::wstring &argument : arguments)
    {
        if (equalsAsciiNoCase(argument, L"/s"))
            parsed.silent = parsed.l1Only = TRUE;
        else if (equalsAsciiNoCase(argument, L"/FREE"))
            parsed.ssdAllowed = parsed.l1Only = TRUE;
        else if (argument.find(L"/DEBUG=") != std::wstring::npos)
        {
            // "/DEBUG=" is seven characters long, so "/DEBUG=12" leaves "12" and the flag becomes
            // 12. An empty value gives 0, and a value of more than seven characters marks the
            // options as wrong. The number is read as decimal, and this option's name is matched
            // with its case.
            parsed.ssdAllowed = parsed.l1Only = TRUE;
            // The value is read from the eighth character of the whole argument.
            std::wstring value = argument.size() > 7 ? argument.substr(7) : std::wstring();
            if (value.size() > 7)
                parsed.optionOK = FALSE;
            parsed.debugFlag = static_cast<DWORD>(StrToIntW(value.c_str()));
        }
        else
        {
            WriteDebugLog(L"CQuorSetupApp::InitInstance() : unknown option = %s", argument.c_str());
            parsed.optionOK = FALSE;
        }
    }
    return parsed;
}

// Picks a cache size in MB that grows with memory in half steps between powers of two. Memory is
// first cut to whole GB, m, and n is the exponent of the largest power of two not above m. The
// base is 64 MB times that power, and half the base is added once m reaches one and a half times
// the power.
DWORD defaultCacheSizeMB(DWORD dwPhysicalMemSizeMB)
{
    DWORD m = dwPhysicalMemSizeMB >> 10;
    DWORD n = 0;
    // For m = 12 the loop stops at n = 3, since 2 << 3 is 16. The base is then 512, and as 12 is
    // not below 8 + 4 the result is 768 MB; 8 to 11 GB give 512.
    while (n < 31 && (2u << n) <= m)
        ++n;
    if (m < 2)
        n = 0;
    DWORD typeA = 1u << (n + 6);
    // The test for n == 0 must come first, because n - 1 would otherwise be an invalid shift
    // count. Below 2 GB the result is therefore 64 MB.
    if (n == 0 || m < (1u << n) + (1u << (n - 1)))
        return typeA;
    return typeA + (1u << (n + 5));
}

CQuorSetupApp::CQuorSetupApp() = default;

CQuorSetupApp::~CQuorSetupApp() = default;

// Loads and logs the text even in silent mode, where it returns IDOK without showing anything. A
// yes/no question must therefore test m_bSilent before calling, as IDOK is not IDYES.
int CQuorSetupApp::showBox(UINT nId, UINT nStyle, UINT nCaptionId, BOOL bWithNumber)
{
    CString text, caption;
    text.LoadString(nId);
    caption.LoadString(nCaptionId);
    if (bWithNumber)
    {
        WCHAR number[16];
        // Appends the string number, so text 2008 ends in " (2008)".
        FormatBounded(number, 16, L" (%d)", nId);
        text += number;
    }
    WriteDebugLog(L"CQuorSetupApp::showBox() : %s", static_cast<LPCWSTR>(text));
    if (m_bSilent)
        return IDOK;
    return MessageBoxW(nullptr, text, caption, nStyle);
}

// The result code is formatted into the loaded text, while the number appended after it is that of
// the string. Silent runs get the log line alone.
void CQuorSetupApp::showFailedBox(DWORD dwResultCode)
{
    CString format, caption;
    format.LoadString(IDS_INSTALL_FAILED);
    caption.LoadString(2001);
    WCHAR text[512] = {};
    FormatBounded(text, 512, static_cast<LPCWSTR>(format), dwResultCode);
    WCHAR number[16];
    FormatBounded(number, 16, L" (%d)", IDS_INSTALL_FAILED);
    CString shown = CString(text) + number;
    WriteDebugLog(L"CQuorSetupApp::showFailedBox() : %s", static_cast<LPCWSTR>(shown));
    if (!m_bSilent)
        MessageBoxW(nullptr, shown, caption, MB_OK | MB_ICONERROR);
}

// Stores the outcome under the product key for interactive and silent runs alike; bMode is logged
// and has no other effect. Each call overwrites the last code, so the final write is what remains.
BOOL CQuorSetupApp::setSilentRegistory(BOOL bMode, DWORD dwCode)
{
    WriteDebugLog(L"CQuorSetupApp::setSilentRegistory() : mode %d, ResultCode %d", bMode, dwCode);
    return writeRegDword(QUOR_PRODUCT_KEY, L"ResultCode", dwCode) == ERROR_SUCCESS;
}

// Returns an owned mutex handle that ExitInstance must release and close, or null when another
// setup holds it or it cannot be made. The caller treats both cases as a refusal.
HANDLE CQuorSetupApp::createQuorSetupMutex()
{
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    // Denies built-in guests and anonymous logons, lets authenticated users have execute access,
    // and gives administrators full access. The deny entries stand first because entries are
    // evaluated in order.
    if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(
            L"D:(D;OICI;GA;;;BG)(D;OICI;GA;;;AN)(A;OICI;GX;;;AU)(A;OICI;GA;;;BA)", SDDL_REVISION_1,
            &descriptor, nullptr))
    {
        WriteDebugLog(L"CQuorSetupApp::createQuorSetupMutex() : descriptor = %d", GetLastError());
        return nullptr;
    }
    SECURITY_ATTRIBUTES attributes{sizeof(attributes), descriptor, FALSE};
    HANDLE mutex = CreateMutexW(&attributes, TRUE, QUOR_SETUP_MUTEX);
    // The error is taken before LocalFree, which could change it; a valid handle alone does not
    // tell a new mutex from an existing one.
    DWORD error = GetLastError();
    LocalFree(descriptor);
    if (mutex && error == ERROR_ALREADY_EXISTS)
    {
        WriteDebugLog(L"CQuorSetupApp::createQuorSetupMutex() : another setup runs.");
        // For an existing mutex the request for initial ownership is ignored, so the handle is
        // closed without ReleaseMutex.
        CloseHandle(mutex);
        return nullptr;
    }
    if (!mutex)
        WriteDebugLog(L"CQuorSetupApp::createQuorSetupMutex() : CreateMutex = %d", error);
    return mutex;
}

// Looks for the built-in Administrators SID, S-1-5-32-544, among the groups of the process token.
// Comparing SIDs works on every Windows language, where the group's name differs. A failed call or
// allocation gives FALSE.
BOOL CQuorSetupApp::IsAdministrators()
{
    HANDLE token = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token))
        return FALSE;
    BOOL member = FALSE;
    DWORD size = 0;
    // The first call fails by design and reports the bytes needed; the second fills a buffer of
    // that size.
    GetTokenInformation(token, TokenGroups, nullptr, 0, &size);
    auto *groups = size ? static_cast<PTOKEN_GROUPS>(HeapAlloc(GetProcessHeap(), 0, size)) : nullptr;
    SID_IDENTIFIER_AUTHORITY nt = SECURITY_NT_AUTHORITY;
    PSID administrators = nullptr;
    if (groups && GetTokenInformation(token, TokenGroups, groups, size, &size) &&
        AllocateAndInitializeSid(&nt, 2, SECURITY_BUILTIN_DOMAIN_RID, DOMAIN_ALIAS_RID_ADMINS, 0, 0, 0, 0, 0,
                                 0, &administrators))
    {
        for (DWORD i = 0; i < groups->GroupCount && !member; ++i)
            member = EqualSid(groups->Groups[i].Sid, administrators);
        FreeSid(administrators);
    }
    if (groups)
        HeapFree(GetProcessHeap(), 0, groups);
    CloseHandle(token);
    WriteDebugLog(L"CQuorSetupApp::IsAdministrators() : %d", member);
    return member;
}

// Stores the memory size for defaultCacheSizeMB, so it must succeed before that is called. It asks
// for installed memory, not what Windows can use, so a 2 GB machine that reserves some for
// hardware still passes: 2097152 KB becomes 2048 MB.
BOOL CQuorSetupApp::isPhysicalMemoryCheck()
{
    ULONGLONG kilobytes = 0;
    if (!GetPhysicallyInstalledSystemMemory(&kilobytes))
    {
        WriteDebugLog(L"CQuorSetupApp::isPhysicalMemoryCheck() : GetPhysicallyInstalledSystemMemory = %d",
                      GetLastError());
        return FALSE;
    }
    m_dwPhysicalMemSizeMB = static_cast<DWORD>(kilobytes >> 10);
    WriteDebugLog(L"CQuorSetupApp::isPhysicalMemoryCheck() : %d MB", m_dwPhysicalMemSizeMB);
    return m_dwPhysicalMemSizeMB >= 2048;
}

// TRUE means a plain disk that is not solid state. It also gathers the sector result in
// m_bBytePerSectorOK, where one disk with 512-byte sectors is enough for the whole machine.
BOOL CQuorSetupApp::addArrivalDisk(LPCWSTR pszDevicePath)
{
    WriteDebugLog(L"CQuorSetupApp::addArrivalDisk() : %s", pszDevicePath);
    std::unique_ptr<CRestrictedDiskInfo> disk(new (std::nothrow) CRestrictedDiskInfo(pszDevicePath));
    // A failed allocation counts as an acceptable disk but adds nothing to the sector result.
    if (!disk)
        return TRUE;
    m_bBytePerSectorOK |= disk->isSector512() ? 1 : 0;
    BOOL plain = disk->isPlainDisk() && !disk->isSolidState();
    WriteDebugLog(L"CQuorSetupApp::addArrivalDisk() : plain %d, SSD %d, 512 %d", disk->isPlainDisk(),
                  disk->isSolidState(), disk->isSector512());
    return plain;
}

// Must run before checkBytePerSector, whose flag it fills through addArrivalDisk. Without the SSD
// option it stops at the first disk that fails, and later disks do not reach the sector flag. With
// the option all disks are looked at, and the return value is that of the last one.
BOOL CQuorSetupApp::checkConnectDevice()
{
    WriteDebugLog(L"CQuorSetupApp::checkConnectDevice() IN");
    // The paths are copied first, so the enumeration object is gone before a disk is examined.
    std::vector<std::wstring> paths;
    {
        CEumDeviceInterface interfaces;
        while (interfaces.next() == ERROR_SUCCESS)
            if (LPCWSTR path = interfaces.getDevicePath())
                paths.emplace_back(path);
    }
    // With no disks found the result stays TRUE, yet the sector flag is not set here.
    BOOL result = TRUE;
    while (!paths.empty())
    {
        std::wstring path = paths.front();
        paths.erase(paths.begin());
        result = addArrivalDisk(path.c_str());
        if (!result && !m_bSsdAllowed)
        {
            WriteDebugLog(L"CQuorSetupApp::checkConnectDevice() : <<< SSD >>>");
            break;
        }
    }
    WriteDebugLog(L"CQuorSetupApp::checkConnectDevice() OUT(%d)", result);
    return result;
}

BOOL CQuorSetupApp::checkBytePerSector()
{
    return m_bBytePerSectorOK != 0;
}

// Looks for a user name in any session other than the one this process runs in. Sessions without a
// user, such as the services session, return an empty name and are passed over. If the sessions
// cannot be listed the answer is FALSE, and setup goes on without asking.
BOOL CQuorSetupApp::isLogonOtherUser()
{
    DWORD own = 0;
    ProcessIdToSessionId(GetCurrentProcessId(), &own);
    PWTS_SESSION_INFOW sessions = nullptr;
    DWORD count = 0;
    if (!WTSEnumerateSessionsW(WTS_CURRENT_SERVER_HANDLE, 0, 1, &sessions, &count))
    {
        WriteDebugLog(L"CQuorSetupApp::isLogonOtherUser() : WTSEnumerateSessions = %d", GetLastError());
        return FALSE;
    }
    BOOL other = FALSE;
    for (DWORD i = 0; i < count && !other; ++i)
    {
        if (sessions[i].SessionId == own)
            continue;
        LPWSTR user = nullptr;
        DWORD bytes = 0;
        if (WTSQuerySessionInformationW(WTS_CURRENT_SERVER_HANDLE, sessions[i].SessionId, WTSUserName, &user,
                                        &bytes))
        {
            if (user && *user)
            {
                WriteDebugLog(L"CQuorSetupApp::isLogonOtherUser() : %s in session %d", user,
                              sessions[i].SessionId);
                other = TRUE;
            }
            // The name buffer belongs to the caller after a successful query, even when the name
            // is empty.
            WTSFreeMemory(user);
        }
    }
    WTSFreeMemory(sessions);
    return other;
}

// The checks run in a fixed order and the first failure decides the ResultCode, since the function
// returns there. MFC calls ExitInstance after either return value, so the early returns need no
// cleanup of their own.
BOOL CQuorSetupApp::InitInstance()
{
    std::wstring commandLine;
    for (const std::wstring &argument : g_setupArguments)
        commandLine += (commandLine.empty() ? L"" : L" ") + argument;
    WriteDebugLog(L"[ ENTER %s]: %s", static_cast<LPCWSTR>(m_strFullVersion), commandLine.c_str());
    INITCOMMONCONTROLSEX controls{sizeof(controls), ICC_WIN95_CLASSES};
    InitCommonControlsEx(&controls);
    CWinAppEx::InitInstance();
    initLang(AfxGetInstanceHandle(), MAKEINTRESOURCEW(6), MAKEINTRESOURCEW(1192));

    // Taken before the arguments are parsed, so silent mode is not yet known; this refusal and the
    // COM one write a result and a log line but show no box.
    m_hSetupMutex = createQuorSetupMutex();
    if (!m_hSetupMutex)
    {
        setSilentRegistory(TRUE, QUORSETUP_RESULT_MUTEX);
        return FALSE;
    }
    if (FAILED(CoInitializeEx(nullptr, COINIT_MULTITHREADED)))
    {
        WriteDebugLog(L"CQuorSetupApp::InitInstance() : CoInitializeEx failed.");
        setSilentRegistory(TRUE, QUORSETUP_RESULT_COM);
        return FALSE;
    }
    // Set after success only, so that ExitInstance balances CoInitializeEx exactly once.
    m_bComInitialised = TRUE;

    m_dwL1SizeKB = 0;
    m_dwDebugFlag = 0;
    SetupArguments arguments = parseSetupArguments(g_setupArguments);
    // Must be set before the first showBox call below, or a silent run would stop at a message.
    m_bSilent = arguments.silent;
    m_msiCtrl.m_bSilent = arguments.silent;
    m_bSsdAllowed = arguments.ssdAllowed;
    m_bL1Only = arguments.l1Only;
    m_bOptionOK = arguments.optionOK;
    m_dwDebugFlag = arguments.debugFlag;

    if (!IsAdministrators())
    {
        showBox(2011, MB_ICONWARNING, IDS_ERROR_CAPTION);
        setSilentRegistory(TRUE, QUORSETUP_RESULT_NOT_ADMIN);
        return FALSE;
    }

    // Both versions are 0 when their product is not found, which the comparisons below read as no
    // version.
    DWORD setupProductVersion = isQddInstalled() ? getSetupProductVersion() : 0;
    m_dwInstalledVersion = isMsiProductInstalled() ? getInstalledProductVersion() : 0;
    WriteDebugLog(L"CQuorSetupApp::InitInstance() : Setup version 0x%X, installed 0x%X, this 0x%X",
                  setupProductVersion, m_dwInstalledVersion, m_dwSetupVersion);
    // Any difference in major or minor ends the setup here. Past this point two nonzero versions
    // can differ in build alone, so compareQuorVersionNumber cannot return -2 below.
    if (compareQuorMajorVersionNumber(nullptr, m_dwSetupVersion, m_dwInstalledVersion) != 0)
    {
        showBox(2008);
        setSilentRegistory(TRUE, QUORSETUP_RESULT_VERSION);
        return FALSE;
    }
    // Without an installed package, a version left in the Setup subkey still blocks the
    // installation; with neither, this is a first install. The state is only chosen here and acted
    // on after all the checks.
    if (m_dwInstalledVersion == 0)
        m_nUpdateState = setupProductVersion ? QSM_NEWER_INSTALLED : QSM_INSTALL_QUOR;
    else
    {
        int order = compareQuorVersionNumber(m_dwSetupVersion, m_dwInstalledVersion);
        // A lower build in this setup is refused and a higher one updates. Equal builds are
        // decided by the recorded build and then the driver version.
        if (order < 0)
            m_nUpdateState = QSM_NEWER_INSTALLED;
        else if (order > 0)
            m_nUpdateState = QSM_UPDATE_QUOR;
        else if (DWORD build = getInstalledQuorBuildVersion(); build == 0xFFFF)
        {
            // The full version is a setup's last write: without it a setup was cut short, and
            // an update finishes what it left.
            WriteDebugLog(L"CQuorSetupApp::InitInstance() : an interrupted setup is repaired.");
            m_nUpdateState = QSM_UPDATE_QUOR;
        }
        else if (build <= 46)
            m_nUpdateState = QSM_UNSUPPORTED_INSTALLED;
        else
        {
            DWORD driver = getInstalledDrvVersion();
            // The 0xFFFF for a missing value would otherwise compare as newer than a normal driver
            // version. With 165 in its place, a setup whose driver is 165 or higher updates. Equal
            // driver versions also update, which reinstalls the same version.
            if (driver == 0xFFFF)
                driver = kAbsentDriverVersion;
            m_nUpdateState = driver > m_dwSetupDrvVersion ? QSM_NEWER_INSTALLED : QSM_UPDATE_QUOR;
        }
    }
    WriteDebugLog(L"CQuorSetupApp::InitInstance() : m_nUpdateState = %d", m_nUpdateState);

    // Runs ahead of the sector and device checks, which use the two results it leaves.
    m_bBootDeviceHdd = checkConnectDevice();

    OSVERSIONINFOEXW version{};
    version.dwOSVersionInfoSize = sizeof(version);
    // 6.2 is Windows 8. The fields are compared in order of weight, so 10.0 passes although its
    // minor number is below 2.
    version.dwMajorVersion = 6;
    version.dwMinorVersion = 2;
    ULONGLONG conditions = 0;
    VER_SET_CONDITION(conditions, VER_MAJORVERSION, VER_GREATER_EQUAL);
    VER_SET_CONDITION(conditions, VER_MINORVERSION, VER_GREATER_EQUAL);
    VER_SET_CONDITION(conditions, VER_SERVICEPACKMAJOR, VER_GREATER_EQUAL);
    VER_SET_CONDITION(conditions, VER_SERVICEPACKMINOR, VER_GREATER_EQUAL);
    if (!VerifyVersionInfoW(&version,
                            VER_MAJORVERSION | VER_MINORVERSION | VER_SERVICEPACKMAJOR | VER_SERVICEPACKMINOR,
                            conditions))
    {
        showBox(10000, MB_OK, 2001, FALSE);
        setSilentRegistory(TRUE, QUORSETUP_RESULT_OS_VERSION);
        return FALSE;
    }
    // Memory and sector size share box text 2010; the ResultCode tells them apart.
    if (!isPhysicalMemoryCheck())
    {
        showBox(2010);
        setSilentRegistory(TRUE, QUORSETUP_RESULT_MEMORY);
        return FALSE;
    }
    m_dwDefaultCacheSizeMB = defaultCacheSizeMB(m_dwPhysicalMemSizeMB);
    WriteDebugLog(L"CQuorSetupApp::InitInstance() : default cache %d MB", m_dwDefaultCacheSizeMB);
    if (!checkBytePerSector())
    {
        showBox(2010);
        setSilentRegistory(TRUE, QUORSETUP_RESULT_SECTOR_SIZE);
        return FALSE;
    }
    // A wrong option is reported after the machine checks, so on an unsuitable machine the result
    // names the machine's problem instead.
    if (!m_bOptionOK)
    {
        showBox(2007);
        setSilentRegistory(TRUE, QUORSETUP_RESULT_PARAMETER);
        return FALSE;
    }
    if (!m_bBootDeviceHdd && !m_bSsdAllowed)
    {
        WriteDebugLog(L"ERROR BootDevice:SSD(not, suppoted)");
        showBox(2008);
        setSilentRegistory(TRUE, QUORSETUP_RESULT_DEVICE);
        return FALSE;
    }
    // Tested before anything is installed or removed, so a refusal here leaves the existing
    // installation as it was.
    if (CRestartDlg::checkShouldReboot())
    {
        showBox(1139);
        setSilentRegistory(TRUE, QUORSETUP_RESULT_REBOOT_PENDING);
        return FALSE;
    }
    // MB to KB: 768 becomes 786432. This is the starting size, which the wizard or the stored
    // driver value may replace.
    m_dwL1SizeKB = m_dwDefaultCacheSizeMB << 10;
    // Silent runs skip the question, because showBox would answer IDOK and so cancel them. No is
    // the default button, and anything but Yes is recorded as a cancel.
    if (!m_bSilent && isLogonOtherUser() && showBox(2004, MB_YESNO | MB_DEFBUTTON2) != IDYES)
    {
        setSilentRegistory(TRUE, QUORSETUP_RESULT_WIZARD_CANCEL);
        return FALSE;
    }
    switch (m_nUpdateState)
    {
    case QSM_INSTALL_QUOR:
        m_nExitCode = startWizard();
        break;
    case QSM_UPDATE_QUOR:
        m_nExitCode = doQuorUpdate();
        break;
    case QSM_NEWER_INSTALLED:
        showBox(2003);
        setSilentRegistory(TRUE, QUORSETUP_RESULT_VERSION);
        // A positive code keeps the success write below from replacing the refusal, and
        // ExitInstance turns it into 0.
        m_nExitCode = 3;
        break;
    default:
        showBox(2008);
        setSilentRegistory(TRUE, QUORSETUP_RESULT_VERSION);
        m_nExitCode = 3;
        break;
    }
    if (m_nExitCode == 0)
        setSilentRegistory(TRUE, QUORSETUP_RESULT_SUCCESS);
    WriteDebugLog(L"CQuorSetupApp::InitInstance() OUT : %d", m_nExitCode);
    return TRUE;
}

// Runs on the thread that took the mutex, which ReleaseMutex requires. COM is closed first, so
// another setup cannot start until this one has finished with it.
int CQuorSetupApp::ExitInstance()
{
    if (m_bComInitialised)
        CoUninitialize();
    CWinAppEx::ExitInstance();
    if (m_hSetupMutex)
    {
        ReleaseMutex(m_hSetupMutex);
        CloseHandle(m_hSetupMutex);
        m_hSetupMutex = nullptr;
    }
    // Failures of -1 reach the process exit code; 2 for a cancelled wizard and 3 for a refused
    // version become 0 and can be told from success by ResultCode alone.
    int code = m_nExitCode < 0 ? m_nExitCode : 0;
    WriteDebugLog(L"[ EXIT = %d ]", code);
    return code;
}

// With bMake FALSE it deletes the whole Option key and ignores the other arguments. A key that
// does not exist also gives FALSE, which startWizard logs or ignores.
BOOL CQuorSetupApp::setL1ModeRegistory(BOOL bL1Only, DWORD dwL1SizeKB, BOOL bMake)
{
    if (!bMake)
    {
        // The view flag must match that of writeRegDword, or a 32-bit process would look for the
        // key in the other view.
        LSTATUS status = RegDeleteKeyExW(HKEY_LOCAL_MACHINE, kOptionKey, KEY_WOW64_64KEY, 0);
        WriteDebugLog(L"CQuorSetupApp::setL1ModeRegistory() : delete Option = %d", status);
        return status == ERROR_SUCCESS;
    }
    if (writeRegDword(kOptionKey, L"Mode", bL1Only ? 1 : 0) != ERROR_SUCCESS ||
        writeRegDword(kOptionKey, L"L1SizeKB", dwL1SizeKB) != ERROR_SUCCESS)
        return FALSE;
    // Debug is written for a nonzero flag only; an old value disappears because startWizard
    // deletes the key before making it again.
    if (m_dwDebugFlag && writeRegDword(kOptionKey, L"Debug", m_dwDebugFlag) != ERROR_SUCCESS)
        return FALSE;
    return TRUE;
}

// Rewrites the two values and leaves Debug alone, unlike deleting and making the key again.
BOOL CQuorSetupApp::updateL1ModeRegistory(BOOL bL1Only, DWORD dwL1SizeKB)
{
    return writeRegDword(kOptionKey, L"Mode", bL1Only ? 1 : 0) == ERROR_SUCCESS &&
           writeRegDword(kOptionKey, L"L1SizeKB", dwL1SizeKB) == ERROR_SUCCESS;
}

// Writes m_dwL1SizeKB as it stands, so the caller must settle the size first. It stops at the
// first failure and leaves the values already written.
BOOL CQuorSetupApp::addQuordrvRegistory()
{
    const struct
    {
        LPCWSTR name;
        DWORD value;
    } values[] = {{L"L1_capable_in_kb", m_dwL1SizeKB},
                  {L"flags_override", 0x4020},
                  {L"Delay", 0},
                  {L"Delay_at_S4", 45}};
    // `Value` is the driver's own: absent on a fresh service key (its default starts the cache), and
    // an update keeps the automatic start the user may have turned off.
    for (const auto &v : values)
        if (writeRegDword(QUOR_DRIVER_PARAMETERS_KEY, v.name, v.value) != ERROR_SUCCESS)
            return FALSE;
    return TRUE;
}

// Takes the cache size of the existing installation into m_dwL1SizeKB, so an update writes the
// same size back. On FALSE the member is unchanged and keeps the default from InitInstance.
BOOL CQuorSetupApp::getQuordrvRegistory()
{
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, QUOR_DRIVER_PARAMETERS_KEY, 0, KEY_QUERY_VALUE | KEY_WOW64_64KEY,
                      &key) != ERROR_SUCCESS)
        return FALSE;
    DWORD type = 0, value = 0, size = sizeof(value);
    LSTATUS status =
        RegQueryValueExW(key, L"L1_capable_in_kb", nullptr, &type, reinterpret_cast<BYTE *>(&value), &size);
    RegCloseKey(key);
    if (status != ERROR_SUCCESS || type != REG_DWORD || size != sizeof(value))
        return FALSE;
    m_dwL1SizeKB = value;
    return TRUE;
}

// Returns 0 when installed, 2 when the user cancelled or suspended the wizard, and -1 on failure.
// The first steps clear what an earlier installation left, and their results are logged without
// stopping the setup. ResultCode is written on each of these paths.
int CQuorSetupApp::startWizard()
{
    WriteDebugLog(L"CQuorSetupApp::startWizard() IN");
    WriteDebugLog(L"CQuorSetupApp::startWizard() : delStartup = %d", m_qddCtrl.delStartup());
    WriteDebugLog(L"CQuorSetupApp::startWizard() : unlinkComponents = %d", unlinkComponents());
    WriteDebugLog(L"CQuorSetupApp::startWizard() : delete Option = %d", setL1ModeRegistory(FALSE, 0, FALSE));
    // The key is made with the default size before the wizard opens; failing here ends the setup
    // before any question is asked.
    if (!setL1ModeRegistory(TRUE, m_dwL1SizeKB, TRUE))
    {
        setSilentRegistory(TRUE, QUORSETUP_RESULT_OPTION_KEY);
        return -1;
    }
    CString folder;
    std::vector<CString> paths, targets;
    DWORD exitType;
    // Declared outside the block so that the window outlives the wizard and covers the
    // installation that follows.
    std::unique_ptr<WaitWindow> wait;
    {
        auto wizard = std::make_unique<CQcfgWizIf>();
        DWORD flags = QCFGWIZ_FLAGS_L1ONLY | QCFGWIZ_FLAGS_WELCOME | QCFGWIZ_FLAGS_INSTDIR |
                      QCFGWIZ_FLAGS_SELTARGET | QCFGWIZ_FLAGS_FINISH |
                      (m_bSilent ? QCFGWIZ_FLAGS_SILENT_INSTALL : 0);
        wizard->init(flags);
        exitType = wizard->start(m_dwL1SizeKB);
        if (exitType == QCFGWIZ_EXIT_FINISH)
        {
            wait = std::make_unique<WaitWindow>(m_bSilent);
            // The folder and targets are copied into locals while the wizard exists, because it is
            // destroyed at the end of this block, before the installer is launched.
            folder = wizard->getInstDir();
            wizard->getTargetDiskIds(paths);
            wizard->getTargetDiskQuorIds(targets);
            // If the installation is cut short before the driver parameters are written,
            // doQuorUpdate takes the size from here.
            updateL1ModeRegistory(TRUE, m_dwL1SizeKB);
            wizard->writeTargetSetting();
        }
        else
            setL1ModeRegistory(FALSE, 0, FALSE);
        wizard->end();
    }
    // No user can cancel a silent wizard: nothing coming back means it could not run.
    if (m_bSilent && exitType == QCFGWIZ_EXIT_CANCEL)
        exitType = QCFGWIZ_EXIT_ERROR;
    if (exitType == QCFGWIZ_EXIT_CANCEL || exitType == QCFGWIZ_EXIT_SUSPEND)
    {
        setSilentRegistory(TRUE, QUORSETUP_RESULT_WIZARD_CANCEL);
        return 2;
    }
    if (exitType != QCFGWIZ_EXIT_FINISH)
    {
        setSilentRegistory(TRUE, QUORSETUP_RESULT_WIZARD_ERROR);
        return -1;
    }
    // The steps depend on this order: each runs only if the one before succeeded, and the code
    // kept is that of the first failure. Earlier steps are not undone here.
    DWORD failure = QUORSETUP_RESULT_SUCCESS;
    if (!m_msiCtrl.createEnableParamReg(targets, m_dwL1SizeKB))
        failure = QUORSETUP_RESULT_ENABLE_PARAM;
    else if (!m_msiCtrl.launchDo(folder, FALSE))
        failure = QUORSETUP_RESULT_MSIEXEC;
    else if (!addQuordrvRegistory())
        failure = QUORSETUP_RESULT_DRIVER_PARAM;
    if (failure != QUORSETUP_RESULT_SUCCESS)
    {
        setSilentRegistory(TRUE, failure);
        // The wait window is closed first so that it does not stay up beside the message.
        wait.reset();
        // The user finished the wizard: an install that then fails must not end without a word.
        showFailedBox(failure);
        return -1;
    }
    // The full version must come last. InitInstance takes its absence as a sign of an interrupted
    // setup and chooses an update to repair it.
    setDrvVersion();
    setFullVersion();
    wait.reset();
    // "Restart now" ends the process: the result is in before the prompt.
    setSilentRegistory(TRUE, QUORSETUP_RESULT_SUCCESS);
    if (!m_bSilent)
    {
        CRestartDlg prompt(IDS_INSTALL_COMPLETED);
        prompt.DoModal();
    }
    WriteDebugLog(L"CQuorSetupApp::startWizard() OUT");
    return 0;
}

// Updates in the folder recorded by the earlier setup and keeps its cache size. Returns 0 when
// done or declined and -1 when a step fails.
int CQuorSetupApp::doQuorUpdate()
{
    WriteDebugLog(L"CQuorSetupApp::doQuorUpdate() IN");
    CString folder;
    getInstallPath(folder);
    // An empty path stays empty, as a lone backslash would name the root of the current drive.
    if (!folder.IsEmpty())
        folder += L"\\";
    CString format, caption;
    format.LoadString(2009);
    caption.LoadString(2001);
    WCHAR question[512] = {};
    // The two formatted versions are temporaries that live until this call ends, so their pointers
    // must not be kept for later.
    FormatBounded(question, 512, static_cast<LPCWSTR>(format),
                  static_cast<LPCWSTR>(formatQuorVersion(m_dwInstalledVersion)),
                  static_cast<LPCWSTR>(formatQuorVersion(m_dwSetupVersion)));
    CString text = CString(question) + L" (2009)";
    WriteDebugLog(L"CQuorSetupApp::doQuorUpdate() : %s", static_cast<LPCWSTR>(text));
    // A declined update returns 0, so InitInstance records it as success. Silent runs go ahead
    // without asking.
    if (!m_bSilent && MessageBoxW(nullptr, text, caption, MB_ICONQUESTION | MB_YESNO) != IDYES)
        return 0;
    int result = -1;
    {
        // The block ends the wait window before the completion prompt appears.
        WaitWindow wait(m_bSilent);
        if (!getQuordrvRegistory())
        {
            // A setup cut short before it wrote them: they are written again with the size it chose.
            DWORD chosen = 0;
            // A stored 0 is treated like a missing value, and the default size computed from
            // memory stays in use.
            if (readRegDword(kOptionKey, L"L1SizeKB", &chosen) && chosen)
                m_dwL1SizeKB = chosen;
            WriteDebugLog(L"CQuorSetupApp::doQuorUpdate() : no L1_capable_in_kb, written again (%d KB).",
                          m_dwL1SizeKB);
        }
        // TRUE marks the update, where startWizard passes FALSE. The driver parameters follow the
        // package, and a failure of either leaves result at -1 and the version values unwritten.
        if (!m_msiCtrl.launchDo(folder, TRUE))
            setSilentRegistory(TRUE, QUORSETUP_RESULT_MSIEXEC);
        else if (!addQuordrvRegistory())
        {
            WriteDebugLog(L"CQuorSetupApp::doQuorUpdate() : addQuordrvRegistory failed.");
            setSilentRegistory(TRUE, QUORSETUP_RESULT_DRIVER_PARAM);
        }
        else
        {
            // Same order as in startWizard: a stop between these two writes leaves the full
            // version for the next run to finish.
            setDrvVersion();
            setFullVersion();
            result = 0;
        }
    }
    if (result == 0)
    {
        // Written ahead of the prompt, since choosing a restart there ends the process before
        // InitInstance can write it.
        setSilentRegistory(TRUE, QUORSETUP_RESULT_SUCCESS);
        if (!m_bSilent)
        {
            CRestartDlg prompt(IDS_INSTALL_COMPLETED);
            prompt.DoModal();
        }
    }
    WriteDebugLog(L"CQuorSetupApp::doQuorUpdate() OUT : %d", result);
    return result;
}
