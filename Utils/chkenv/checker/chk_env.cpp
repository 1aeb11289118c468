/*
 * Decides whether a machine meets the Windows version, memory and disk requirements and answers
 * with an exit code, 0 for suitable and 1 otherwise. ChkEnvMain runs the checks in that order and
 * stops at the first failure. Before the disk check it reads the /INI option and hands the file to
 * CRestrictedDiskInfo as a class-wide setting. The disk check builds a CGenDiskInfo, whose
 * constructor creates the boot disk's record, and turns to the connected disks only when the boot
 * disk has passed.
 */
#include "chk_env.h"

#include "chk_log.h"

#include <algorithm>
#include <new>

CChkEnvApp theApp;
// TRUE only when /INI was followed by another argument; g_strIniFile is meaningful only then.
// ChkEnvMain resets both on each run that reaches the option scan.
BOOL g_bIniFile = FALSE;
std::wstring g_strIniFile;

namespace
{

// The whole argument must match, in either case: "/ini" is accepted, "/INI:x" is not. Null is
// treated as empty text and does not match.
bool IsIniOption(LPCWSTR argument)
{
    std::wstring_view text = argument ? argument : L"";
    constexpr std::wstring_view option = L"/INI";
    if (text.size() != option.size())
        return false;
    for (size_t i = 0; i < text.size(); ++i)
    {
        // Folds only a to z, so the result does not depend on the locale.
        WCHAR c = text[i] >= L'a' && text[i] <= L'z' ? static_cast<WCHAR>(text[i] - L'a' + L'A') : text[i];
        if (c != option[i])
            return false;
    }
    return true;
}

} // namespace

// ---- CChkEnvApp ----

BOOL CChkEnvApp::initialize(int argc, WCHAR *argv[])
{
    WCHAR module[MAX_PATH] = {};
    DWORD length = GetModuleFileNameW(nullptr, module, MAX_PATH);
    // A path that does not fit is cut and reported with the buffer's size, so a length of MAX_PATH
    // is a failure too.
    if (length == 0 || length >= MAX_PATH)
        return FALSE;
    // Both assignments allocate; running out of memory becomes a plain FALSE. A negative argc is
    // taken as 0.
    try
    {
        m_strModuleFileName.assign(module, length);
        m_arguments.assign(argv, argv + std::max(argc, 0));
    }
    catch (const std::bad_alloc &)
    {
        return FALSE;
    }
    return TRUE;
}

// ---- CGenDiskInfo ----

CGenDiskInfo::CGenDiskInfo() : m_pBootDisk(nullptr)
{
    // The result is not lost: a failure leaves m_pBootDisk null, which QuorIsSystemDiskOK tests.
    createBootDiskInfo();
}

CGenDiskInfo::~CGenDiskInfo()
{
    delete m_pBootDisk;
    m_pBootDisk = nullptr;
    ConnectedDisks.clear();
}

BOOL CGenDiskInfo::createBootDiskInfo()
{
    CHK_TRACE(L"CGenDiskInfo::createBootDiskInfo() : IN");
    WCHAR letter = 0;
    if (CDiskDeviceInfo().getBootDriveLetter(&letter) != ERROR_SUCCESS)
    {
        CHK_TRACE(L"CGenDiskInfo::createBootDiskInfo() : OUT(FALSE)");
        return FALSE;
    }
    // The old record goes only once a drive letter is known. If the allocation then fails, the
    // pointer is null and not left dangling.
    delete m_pBootDisk;
    m_pBootDisk = new (std::nothrow) CRestrictedDiskInfo(letter);
    CHK_TRACE(L"CGenDiskInfo::createBootDiskInfo() : OUT(%d)", m_pBootDisk != nullptr);
    return m_pBootDisk != nullptr;
}

// Appends to the list without clearing it. The loop ends at the first result of next() other than
// success, whether that is the end of the list or an error.
DWORD CGenDiskInfo::getConnectedDisks(std::vector<std::wstring> &disks)
{
    CHK_TRACE(L"CGenDiskInfo::getConnectedDisks() : IN");
    CEumDeviceInterface interfaces;
    while (interfaces.next() == ERROR_SUCCESS)
    {
        LPCWSTR path = interfaces.getDevicePath();
        if (!path)
            continue;
        CDeviceInfo device;
        // The outcome of opening is not looked at: the path is listed either way.
        device.open(path, 0);
        device.close();
        try
        {
            disks.emplace_back(path);
        }
        catch (const std::bad_alloc &)
        {
            // Only this path is skipped; the enumeration goes on.
            CHK_TRACE(L"CGenDiskInfo::getConnectedDisks() : Add(%s) failed.", path);
        }
    }
    CHK_TRACE(L"CGenDiskInfo::getConnectedDisks() : OUT");
    return 0;
}

BOOL CGenDiskInfo::checkConnectDevice()
{
    CHK_TRACE(L"CGenDiskInfo::checkConnectDevice() : IN");
    BOOL result = TRUE;
    // The loop below empties this list from the front. A refusal breaks off at once and leaves the
    // remaining paths in it.
    getConnectedDisks(ConnectedDisks);
    while (!ConnectedDisks.empty())
    {
        CHK_TRACE(L"CGenDiskInfo::checkConnectDevice() : ConnectedDisks.GetSize() = 0x%x.",
                  static_cast<unsigned>(ConnectedDisks.size()));
        // A copy is needed because the erase below destroys the element while the path is still in
        // use.
        std::wstring path = ConnectedDisks.front();
        BOOL accepted = addArrivalDisk(path.c_str());
        CHK_TRACE(L"CGenDiskInfo::checkConnectDevice() : addArrivalDisk() = [%d]", accepted);
        ConnectedDisks.erase(std::find(ConnectedDisks.begin(), ConnectedDisks.end(), path));
        if (!accepted)
        {
            CHK_TRACE(L"CGenDiskInfo::checkConnectDevice() :  <<< SSD,RAID,not512b,Hybrid >>> ");
            result = FALSE;
            break;
        }
    }
    CHK_TRACE(L"CGenDiskInfo::checkConnectDevice() : OUT(%d)", result);
    return result;
}

// Asks only two things of a connected disk, isPlainDisk and isSolidState, while QuorIsSystemDiskOK
// also asks about hybrid and sector size for the boot disk.
BOOL CGenDiskInfo::addArrivalDisk(LPCWSTR pszDevicePath)
{
    CHK_TRACE(L"CGenDiskInfo::addArrivalDisk() : pDisk : %s", pszDevicePath);
    BOOL accepted = TRUE;
    // A disk whose record cannot be had, or that cannot be classified, is accepted.
    if (CRestrictedDiskInfo *disk = new (std::nothrow) CRestrictedDiskInfo(pszDevicePath))
    {
        if (!disk->isPlainDisk())
        {
            CHK_TRACE(L"CGenDiskInfo::addArrivalDisk() : OUT [ConnectDisk-RAID]");
            accepted = FALSE;
        }
        else if (disk->isSolidState())
        {
            CHK_TRACE(L"CGenDiskInfo::addArrivalDisk() : OUT [ConnectDisk-Ssd]");
            accepted = FALSE;
        }
        delete disk;
    }
    CHK_TRACE(L"CGenDiskInfo::addArrivalDisk() : OUT [Boot-Hdd]");
    return accepted;
}

// ---- the checks ----

DWORD QuorIsWindowsVersionOK()
{
    CHK_TRACE(L"QuorIsWindowsVersionOK() : IN");
    OSVERSIONINFOEXW version = {};
    version.dwOSVersionInfoSize = sizeof(version);
    // Version 6.2 is Windows 8. Major is compared first and minor only when major is equal, so 6.1
    // fails with whatever service pack, 6.3 passes, and 10.0 passes although its minor number is
    // below 2.
    version.dwMajorVersion = 6;
    version.dwMinorVersion = 2;
    version.wServicePackMajor = 0;
    version.wServicePackMinor = 0;
    ULONGLONG conditions = 0;
    VER_SET_CONDITION(conditions, VER_MAJORVERSION, VER_GREATER_EQUAL);
    VER_SET_CONDITION(conditions, VER_MINORVERSION, VER_GREATER_EQUAL);
    VER_SET_CONDITION(conditions, VER_SERVICEPACKMAJOR, VER_GREATER_EQUAL);
    VER_SET_CONDITION(conditions, VER_SERVICEPACKMINOR, VER_GREATER_EQUAL);
    BOOL recent = VerifyVersionInfoW(
        &version, VER_MAJORVERSION | VER_MINORVERSION | VER_SERVICEPACKMAJOR | VER_SERVICEPACKMINOR,
        conditions);
    CHK_TRACE(L"QuorIsWindowsVersionOK() : OUT(%d)", recent);
    // A failed call to VerifyVersionInfoW is reported as an old version as well.
    return recent ? ERROR_SUCCESS : ERROR_OLD_WIN_VERSION;
}

DWORD QuorIsCapacityOfMainMemoryEnough()
{
    CHK_TRACE(L"QuorIsCapacityOfMainMemoryEnough() : IN");
    typedef BOOL(WINAPI * GetMemoryFunction)(PULONGLONG);
    HMODULE kernel = LoadLibraryW(L"Kernel32.dll");
    if (!kernel)
    {
        DWORD error = GetLastError();
        CHK_TRACE(L"QuorIsCapacityOfMainMemoryEnough() : GetPhysicallyInstalledSystemMemory() Error: %d.",
                  error);
        return error;
    }
    // Looking the function up at run time turns its absence into an error code instead of a
    // program that cannot start.
    auto getMemory = reinterpret_cast<GetMemoryFunction>(
        reinterpret_cast<void *>(GetProcAddress(kernel, "GetPhysicallyInstalledSystemMemory")));
    ULONGLONG kilobytes = 0;
    DWORD result = ERROR_SUCCESS;
    if (!getMemory || !getMemory(&kilobytes))
    {
        // Read before the trace and FreeLibrary, either of which could change the last error.
        result = GetLastError();
        CHK_TRACE(L"QuorIsCapacityOfMainMemoryEnough() : GetPhysicallyInstalledSystemMemory() Error: %d.",
                  result);
    }
    else
    {
        // KB to whole MB, rounded down: 2097152 KB gives 2048 and passes, 2096128 KB gives 2047
        // and fails.
        ULONGLONG megabytes = kilobytes >> 10;
        CHK_TRACE(L"QuorIsCapacityOfMainMemoryEnough() : PhysicalMemory:%lld",
                  static_cast<long long>(megabytes));
        if (megabytes >= 2048)
        {
            CHK_TRACE(L"QuorIsCapacityOfMainMemoryEnough() : PhysicalMemory-OK");
        }
        else
        {
            CHK_TRACE(L"QuorIsCapacityOfMainMemoryEnough() : PhysicalMemory-NG");
            result = ERROR_NOT_ENOUGH_MEMORY;
        }
    }
    FreeLibrary(kernel);
    return result;
}

DWORD QuorIsSystemDiskOK()
{
    CHK_TRACE(L"QuorIsSystemDiskOK() : IN");
    WCHAR drive[MAX_PATH] = {};
    // Only the presence of the variable counts here; its text is not used afterwards. The boot
    // drive letter comes from CDiskDeviceInfo.
    DWORD length = DeviceCalls().GetEnvironmentVariableW(L"SystemDrive", drive, MAX_PATH);
    if (length == 0 || length >= MAX_PATH)
    {
        // A length at or above MAX_PATH means that the value did not fit. For length 0 the last
        // error is used, and if that says success, as an empty variable may, a real error replaces
        // it so that the check cannot pass by accident.
        DWORD error = length ? static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER) : GetLastError();
        if (error == ERROR_SUCCESS)
            error = ERROR_ENVVAR_NOT_FOUND;
        CHK_TRACE(L"QuorIsSystemDiskOK() : GetEnvironmentVariable() = %d.", error);
        CHK_TRACE(L"QuorIsSystemDiskOK() : OUT ");
        return error;
    }

    DWORD result = ERROR_SUCCESS;
    CGenDiskInfo diskCheck;
    // The record belongs to diskCheck and lives as long as it. The tests below go from solid state
    // to hybrid, plain disk and sector size; each failure returns the same code, and only the
    // trace tells which one it was.
    const CRestrictedDiskInfo *boot = diskCheck.getBootDiskInfo();
    if (!boot)
        result = ERROR_INVALID_DRIVE;
    else if (boot->isSolidState())
    {
        CHK_TRACE(L"QuorIsSystemDiskOK() : CGenDiskInfo...CrestritedSystemInfo()...CrestritedDiskInfo(SSD)  "
                  L"Error.");
        result = ERROR_INVALID_DRIVE;
    }
    else if (boot->isHybrid())
    {
        CHK_TRACE(L"QuorIsSystemDiskOK() : "
                  L"CGenDiskInfo...CrestritedSystemInfo()...CrestritedDiskInfo(HybridHDD)  Error.");
        result = ERROR_INVALID_DRIVE;
    }
    else if (!boot->isPlainDisk())
    {
        CHK_TRACE(L"QuorIsSystemDiskOK() : CGenDiskInfo...CrestritedSystemInfo()...CrestritedDiskInfo(RAID)  "
                  L"Error.");
        result = ERROR_INVALID_DRIVE;
    }
    else if (!boot->isSector512())
    {
        CHK_TRACE(L"QuorIsSystemDiskOK() : "
                  L"CGenDiskInfo...CrestritedSystemInfo()...CrestritedDiskInfo(SectorSize)  Error.");
        result = ERROR_INVALID_DRIVE;
    }
    else if (!diskCheck.checkConnectDevice())
    {
        CHK_TRACE(L"QuorIsSystemDiskOK() : DiskCheck.checkConnectDevice() Error.");
        result = ERROR_INVALID_DRIVE;
    }
    CHK_TRACE(L"QuorIsSystemDiskOK() : OUT ");
    return result;
}

int ChkEnvMain(CChkEnvApp &app, int argc, WCHAR *argv[])
{
    CHK_TRACE(L"wmain() : IN ");
    // Nothing has been checked when the program cannot start: that is no answer of "suitable".
    if (!app.initialize(argc, argv))
    {
        CHK_TRACE(L"wmain() : OUT (Error, Initialize) ");
        return 1;
    }
    if (QuorIsWindowsVersionOK() != ERROR_SUCCESS)
    {
        CHK_TRACE(L"wmain() : OUT (Error, Win7 or Win8 ) ");
        return 1;
    }
    if (QuorIsCapacityOfMainMemoryEnough() != ERROR_SUCCESS)
    {
        CHK_TRACE(L"wmain() : OUT (Error, Memory Size) ");
        return 1;
    }

    // Cleared so that a second call in the same process does not inherit the file of the first.
    g_bIniFile = FALSE;
    g_strIniFile.clear();
    if (argc <= 1)
        CHK_TRACE(L"wmain() : non, [QuorChkEnv Ini File Option]");
    // Starts at 1 because argv[0] is the program. Only the first /INI counts: "/INI a.ini /INI
    // b.ini" uses a.ini, and a final /INI without a name is ignored.
    for (int i = 1; i < argc; ++i)
    {
        if (!IsIniOption(argv[i]))
            continue;
        if (i + 1 < argc && argv[i + 1])
        {
            g_bIniFile = TRUE;
            g_strIniFile = argv[i + 1];
            CHK_TRACE(L"wmain() : [QuorChkEnv Ini File Option]");
            CHK_TRACE(L"wmain() : File = %s ", g_strIniFile.c_str());
        }
        break;
    }
    // Must be set before QuorIsSystemDiskOK, which creates its first CRestrictedDiskInfo right
    // away.
    CRestrictedDiskInfo::setHybridListFile(g_bIniFile ? g_strIniFile.c_str() : nullptr);

    DWORD disks = QuorIsSystemDiskOK();
    // Withdrawn whatever the result, so the setting does not outlive this run. g_strIniFile stays
    // unchanged between the two calls, which keeps the pointer handed over valid.
    CRestrictedDiskInfo::setHybridListFile(nullptr);
    if (disks == ERROR_SUCCESS)
    {
        CHK_TRACE(L"wmain() : OUT ...Success.");
        return 0;
    }
    CHK_TRACE(L"wmain() : OUT (Error, Connected Disk) ");
    return 1;
}
