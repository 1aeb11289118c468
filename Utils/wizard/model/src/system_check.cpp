/*
 * Decides whether this machine can take the product, returning one SYSCHK_ code that resultTextId
 * maps to a message. CSystemCheck::check runs its tests in a fixed order and keeps the first
 * failure: parameter file, BitLocker through WMI, two registry keys, an external checker process,
 * the system disk's geometry and boot sector, then a trial dump file allocation. Later tests rely
 * on earlier ones, for instance on the system device not being null. The boot sector write comes
 * near the end, so a machine rejected earlier is not written to.
 */
#include "system_check.h"

#include "debug_log.h"
#include "model_env.h"
#include "objbase.h"
#include "quor_cdm.h"
#include "setup_device.h"
#include "wbemidl.h"
#include "winreg.h"
#include "wizard_defs.h"

#include <cstring>

namespace
{

// The count covers retries after the first try: six attempts with five pauses of 500 ms, so about
// 2.5 seconds of waiting before giving up.
constexpr DWORD kMbrRetries = 5;
constexpr DWORD kMbrRetryMs = 500;

// Opens the device at offset 0, retrying what may pass; INVALID_HANDLE_VALUE after the last try.
HANDLE openDevice(LPCWSTR devicePath, DWORD access, LPCWSTR caller)
{
    for (DWORD left = kMbrRetries;; --left)
    {
        HANDLE device = CreateFileW(devicePath, access, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
        if (device != INVALID_HANDLE_VALUE)
            return device;
        // The error is fetched before logging, since later calls may replace the thread's last
        // error. A missing device ends the loop at once because waiting would not bring it back.
        DWORD error = GetLastError();
        if (error == ERROR_FILE_NOT_FOUND || left == 0)
        {
            WriteDebugLog(L"CSystemCheck::%s() : CreateFile() err=%d", caller, error);
            return INVALID_HANDLE_VALUE;
        }
        WriteDebugLog(L"CSystemCheck::%s() : CreateFile() err=%d, retry(%d)", caller, error, left);
        Sleep(kMbrRetryMs);
    }
}

} // namespace

// ---- CBitLockerCheck ----

CBitLockerCheck::CBitLockerCheck() : m_pLocator(nullptr), m_pServices(nullptr)
{
}

CBitLockerCheck::~CBitLockerCheck()
{
    wmi_release();
}

// Clearing the pointers lets this run repeatedly: at the start of wmi_run, after a failure, and
// again from the destructor.
void CBitLockerCheck::wmi_release()
{
    if (m_pServices)
        m_pServices->Release();
    if (m_pLocator)
        m_pLocator->Release();
    m_pServices = nullptr;
    m_pLocator = nullptr;
}

// Connects to the BitLocker WMI namespace. COM must already be initialized on the calling thread.
// On success both interfaces are held until wmi_release; on failure neither is kept, which is how
// wmi_checkVolumeBitlocker recognises that there is no connection.
BOOL CBitLockerCheck::wmi_run()
{
    WriteDebugLog(L"CBitLockerCheck::wmi_run() : IN");
    wmi_release();
    HRESULT hr = CoInitializeSecurity(nullptr, -1, nullptr, nullptr, RPC_C_AUTHN_LEVEL_DEFAULT,
                                      RPC_C_IMP_LEVEL_IMPERSONATE, nullptr, EOAC_NONE, nullptr);
    // Security can be set once per process. RPC_E_TOO_LATE means it has been set already, and the
    // connection can go on with those settings.
    if (FAILED(hr) && hr != RPC_E_TOO_LATE)
    {
        WriteDebugLog(L"CBitLockerCheck::wmi_run() : CoInitializeSecurity() = 0x%X",
                      static_cast<unsigned>(hr));
        return FALSE;
    }
    hr = CoCreateInstance(CLSID_WbemLocator, nullptr, CLSCTX_INPROC_SERVER, IID_IWbemLocator,
                          reinterpret_cast<void **>(&m_pLocator));
    if (SUCCEEDED(hr))
    {
        BSTR ns = SysAllocString(L"ROOT\\CIMV2\\Security\\MicrosoftVolumeEncryption");
        hr = ns ? m_pLocator->ConnectServer(ns, nullptr, nullptr, nullptr, 0, nullptr, nullptr, &m_pServices)
                : E_OUTOFMEMORY;
        SysFreeString(ns);
    }
    // The proxy needs impersonation-level security so that the WMI service can act with the
    // caller's rights in the queries and method calls that follow.
    if (SUCCEEDED(hr))
        hr = CoSetProxyBlanket(m_pServices, RPC_C_AUTHN_WINNT, RPC_C_AUTHZ_NONE, nullptr,
                               RPC_C_AUTHN_LEVEL_CALL, RPC_C_IMP_LEVEL_IMPERSONATE, nullptr, EOAC_NONE);
    if (FAILED(hr))
    {
        WriteDebugLog(L"CBitLockerCheck::wmi_run() : WMI failed hr=0x%X", static_cast<unsigned>(hr));
        wmi_release();
        return FALSE;
    }
    WriteDebugLog(L"CBitLockerCheck::wmi_run() : OUT");
    return TRUE;
}

CStringW CBitLockerCheck::volumeObjectPath(LPCWSTR deviceId)
{
    // The id without its "\\?\", every backslash (and quote) escaped for the object path.
    CStringW rest(deviceId && std::wcslen(deviceId) > 4 ? deviceId + 4 : L"");
    CStringW escaped;
    for (int i = 0; i < rest.GetLength(); ++i)
    {
        if (rest[i] == L'\\' || rest[i] == L'\'')
            escaped += L'\\';
        escaped += rest[i];
    }
    return L"Win32_EncryptableVolume.DeviceID='\\\\\\\\?\\\\" + escaped + L"'";
}

// Returns TRUE at the first volume that is not fully decrypted. FALSE covers both "none found" and
// "could not ask", so the log is what tells them apart.
BOOL CBitLockerCheck::wmi_checkVolumeBitlocker()
{
    WriteDebugLog(L"CBitLockerCheck::wmi_checkVolumeBitlocker() : IN");
    if (!m_pServices)
        return FALSE;
    IEnumWbemClassObject *volumes = nullptr;
    BSTR language = SysAllocString(L"WQL");
    BSTR query = SysAllocString(L"SELECT * FROM Win32_EncryptableVolume");
    // With the return-immediately flag the query runs on in the background, so some errors surface
    // only in Next. Forward-only enumeration cannot be rewound, which suits the single pass below.
    HRESULT hr =
        language && query
            ? m_pServices->ExecQuery(language, query, WBEM_FLAG_FORWARD_ONLY | WBEM_FLAG_RETURN_IMMEDIATELY,
                                     nullptr, &volumes)
            : E_OUTOFMEMORY;
    SysFreeString(language);
    SysFreeString(query);
    if (FAILED(hr))
    {
        WriteDebugLog(
            L"CBitLockerCheck::wmi_checkVolumeBitlocker() : Query for processes failed. Error code = 0x%X",
            static_cast<unsigned>(hr));
        return FALSE;
    }
    BOOL encrypted = FALSE;
    BSTR method = SysAllocString(L"GetConversionStatus");
    while (!encrypted && method)
    {
        IWbemClassObject *volume = nullptr;
        ULONG returned = 0;
        hr = volumes->Next(WBEM_INFINITE, 1, &volume, &returned);
        // The end of the list is a success code with returned at 0, so FAILED alone would not stop
        // the loop.
        if (FAILED(hr) || returned == 0 || !volume)
            break;
        VARIANT id;
        VariantInit(&id);
        hr = volume->Get(L"DeviceID", 0, &id, nullptr, nullptr);
        // The property value in id is the caller's own copy, so the volume object can be released
        // before id is examined.
        volume->Release();
        if (FAILED(hr) || id.vt != VT_BSTR)
        {
            WriteDebugLog(L"CBitLockerCheck::wmi_checkVolumeBitlocker() : Get(DeviceID) = 0x%X",
                          static_cast<unsigned>(hr));
            VariantClear(&id);
            continue;
        }
        // The path has to be built before VariantClear frees the string it is made from.
        CStringW path = volumeObjectPath(id.bstrVal);
        VariantClear(&id);
        BSTR objectPath = SysAllocString(path);
        IWbemClassObject *out = nullptr;
        hr = objectPath ? m_pServices->ExecMethod(objectPath, method, 0, nullptr, nullptr, &out, nullptr)
                        : E_OUTOFMEMORY;
        SysFreeString(objectPath);
        if (FAILED(hr) || !out)
        {
            // One volume that cannot answer does not hide the others.
            WriteDebugLog(L"CBitLockerCheck::wmi_checkVolumeBitlocker() : ExecMethod(%s) = 0x%X",
                          static_cast<LPCWSTR>(path), static_cast<unsigned>(hr));
            continue;
        }
        VARIANT status;
        VariantInit(&status);
        // WMI hands over the unsigned 32-bit status as VT_I4. Zero means fully decrypted; any
        // other value, including a conversion under way or paused, counts as encrypted.
        hr = out->Get(L"ConversionStatus", 0, &status, nullptr, nullptr);
        out->Release();
        if (hr == FVE_E_LOCKED_VOLUME)
            encrypted = TRUE;
        else if (SUCCEEDED(hr) && status.vt == VT_I4 && status.lVal != 0)
            encrypted = TRUE;
        WriteDebugLog(L"CBitLockerCheck::wmi_checkVolumeBitlocker() : %s hr=0x%X ConversionStatus=%d",
                      static_cast<LPCWSTR>(path), static_cast<unsigned>(hr),
                      status.vt == VT_I4 ? status.lVal : -1);
        VariantClear(&status);
    }
    SysFreeString(method);
    volumes->Release();
    WriteDebugLog(L"CBitLockerCheck::wmi_checkVolumeBitlocker() : OUT(%d)", encrypted);
    return encrypted;
}

// ---- CheckPreQbr ----

// The checker only reads the memory map: a run this long has hung.
constexpr DWORD kCheckerWaitMs = 120 * 1000;
// TerminateProcess returns before the process is really gone, so its end is awaited, but not for
// longer than this.
constexpr DWORD kCheckerKillWaitMs = 10 * 1000;

// Runs the checker hidden and returns its exit code, where 0 is the passing value for check.
// 0x80000003 stands for a checker that could not be started, was stopped, or gave no exit code.
// abortEvent may be null and stays the caller's to close.
ULONG CheckPreQbr(HANDLE abortEvent)
{
    WriteDebugLog(L"CQuorSetupApp::CheckPreQbr() IN");
    WCHAR self[MAX_PATH] = {};
    DWORD length = GetModuleFileNameW(nullptr, self, MAX_PATH);
    // GetModuleFileNameW returns the buffer size when the path did not fit, so a length of
    // MAX_PATH is treated as no path rather than used truncated.
    CString folder(self, length < MAX_PATH ? static_cast<int>(length) : 0);
    int slash = folder.ReverseFind(L'\\');
    // The slash is kept for joining: in C:\App\wizard.exe it sits at index 6, and Left(7) gives
    // C:\App\.
    folder = slash < 0 ? CString() : folder.Left(slash + 1);
    CString program = folder + L"PelmoraChkQbr.exe";
    CString command;
    // The quotes keep a folder name containing spaces from being split into separate arguments.
    command.Format(L"\"%s\" CHECKSIZE", static_cast<LPCWSTR>(program));

    STARTUPINFOW startup{};
    startup.cb = sizeof(startup);
    startup.dwFlags = STARTF_USESHOWWINDOW;
    startup.wShowWindow = SW_HIDE;
    PROCESS_INFORMATION process{};
    CString commandLine = command; // CreateProcessW may write into it
    if (!CreateProcessW(nullptr, commandLine.GetBuffer(), nullptr, nullptr, FALSE,
                        CREATE_NO_WINDOW | CREATE_NEW_PROCESS_GROUP | NORMAL_PRIORITY_CLASS, nullptr,
                        folder.IsEmpty() ? nullptr : static_cast<LPCWSTR>(folder), &startup, &process))
    {
        WriteDebugLog(L"CQuorSetupApp::CheckPreQbr() Failed to run [%s]. err=%d",
                      static_cast<LPCWSTR>(command), GetLastError());
        return 0x80000003;
    }
    // The process comes first because the wait reports the lowest signalled index: if the checker
    // ends just as an abort is requested, its exit code still counts.
    HANDLE events[2] = {process.hProcess, abortEvent};
    DWORD wait = WaitForMultipleObjects(abortEvent ? 2 : 1, events, FALSE, kCheckerWaitMs);
    DWORD code = 0x80000003;
    // Abort, timeout and a failed wait all land here. The code keeps its initial failure value, so
    // check reports each of them as SYSCHK_BOOT_MEMORY.
    if (wait != WAIT_OBJECT_0)
    {
        WriteDebugLog(L"CQuorSetupApp::CheckPreQbr() The checker did not end (0x%x): stopped", wait);
        TerminateProcess(process.hProcess, 0x80000003);
        WaitForSingleObject(process.hProcess, kCheckerKillWaitMs);
    }
    else if (!GetExitCodeProcess(process.hProcess, &code))
        code = 0x80000003;
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
    WriteDebugLog(L"CQuorSetupApp::CheckPreQbr() OUT(%d)", code);
    return code;
}

// ---- CSystemCheck ----

CSystemCheck::CSystemCheck()
    : m_iCheckResult(SYSCHK_NOT_RUN), m_pSystemDevice(nullptr), m_pBootDevice(nullptr)
{
}

CSystemCheck::~CSystemCheck() = default;

namespace
{

// One read or write of `length` bytes at offset 0; done only when all of them moved.
BOOL transferSector(LPCWSTR devicePath, BYTE *buffer, DWORD length, bool write)
{
    LPCWSTR caller = write ? L"writeMbr" : L"readMbr";
    // Writing asks for read access as well. Sharing allows other readers only, so an open can fail
    // while another program holds the disk for writing; the retries give it time to let go.
    HANDLE device = openDevice(devicePath, write ? GENERIC_READ | GENERIC_WRITE : GENERIC_READ, caller);
    if (device == INVALID_HANDLE_VALUE)
        return FALSE;
    DWORD moved = 0;
    // Raw disk access works in whole sectors, so length has to be a multiple of the sector size. A
    // short transfer is treated as a failure even when the call itself succeeded.
    BOOL done = (write ? WriteFile(device, buffer, length, &moved, nullptr)
                       : ReadFile(device, buffer, length, &moved, nullptr)) &&
                moved == length;
    if (!done)
        WriteDebugLog(L"CSystemCheck::%s() : err=%d, %u of %u bytes", caller, GetLastError(), moved, length);
    CloseHandle(device);
    return done;
}

} // namespace

BOOL CSystemCheck::readMbr(LPCWSTR devicePath, BYTE *buffer, DWORD length)
{
    return transferSector(devicePath, buffer, length, false);
}

BOOL CSystemCheck::writeMbr(LPCWSTR devicePath, const BYTE *buffer, DWORD length)
{
    // The cast only satisfies the shared signature; with write set, the buffer is read and not
    // changed.
    return transferSector(devicePath, const_cast<BYTE *>(buffer), length, true);
}

// Judges bytes already in memory and does no disk access, so it can be called on any buffer. The
// signature and partition table are tested before the marker, so a damaged sector is reported as
// unknown even if the marker is present.
int CSystemCheck::checkMbrSector(const BYTE *sector, DWORD length)
{
    if (!sector || length < 512)
        return SYSCHK_UNKNOWN_BOOT_DRIVE;
    if (sector[510] != 0x55 || sector[511] != 0xAA)
    {
        WriteDebugLog(L"CSystemCheck::checkMbr() : MBR signature is invalid");
        return SYSCHK_UNKNOWN_BOOT_DRIVE;
    }
    bool active = false;
    // The four 16-byte partition entries start at 446, 462, 478 and 494. Byte 4 of an entry is its
    // type, where zero means unused, so an active flag in an unused entry does not count.
    for (DWORD entry = 446; entry <= 494 && !active; entry += 16)
        active = sector[entry + 4] != 0 && (sector[entry] & 0x80) != 0;
    if (!active)
    {
        WriteDebugLog(L"CSystemCheck::checkMbr() : No active partition found on the disk");
        return SYSCHK_UNKNOWN_BOOT_DRIVE;
    }
    // A match is not SYSCHK_OK, which also keeps checkMbr from writing this sector back.
    if (std::memcmp(sector + 4, "$VXM", 4) == 0)
        return SYSCHK_VAULTIX;
    return SYSCHK_OK;
}

// Needs a non-null m_pSystemDevice, which check makes sure of before calling. The buffer is one
// full sector because the disk cannot be read in smaller pieces.
int CSystemCheck::checkMbr()
{
    const DWORD sectorSize = m_pSystemDevice->m_ulBytesPerSector;
    // A sector below 512 bytes cannot hold the partition table the tests read.
    if (sectorSize < 512)
        return SYSCHK_UNKNOWN_BOOT_DRIVE;
    auto *sector = static_cast<BYTE *>(HeapAlloc(GetProcessHeap(), HEAP_ZERO_MEMORY, sectorSize));
    if (!sector)
        return SYSCHK_UNKNOWN_BOOT_DRIVE;
    int result = SYSCHK_OK;
    if (!readMbr(m_pSystemDevice->m_szDevicePath, sector, sectorSize))
        result = SYSCHK_UNKNOWN_BOOT_DRIVE;
    else
        result = checkMbrSector(sector, sectorSize);
    // Written back unchanged, only once it was read and found sound: proves the sector can be written.
    if (result == SYSCHK_OK && !writeMbr(m_pSystemDevice->m_szDevicePath, sector, sectorSize))
        result = SYSCHK_CANNOT_MONITOR;
    HeapFree(GetProcessHeap(), 0, sector);
    return result;
}

// Tries out whether the dump file can be allocated and frees it straight away, so only the answer
// remains. The trial is skipped when both disk type bits are set; an unknown boot device still
// gets it.
int CSystemCheck::checkDumpFile()
{
    if (m_pBootDevice && (m_pBootDevice->m_diskInfo.ulDiskType & 0x400) &&
        (m_pBootDevice->m_diskInfo.ulDiskType & 0x10))
    {
        WriteDebugLog(L"CSystemCheck::check() : boot disk is an ATA SSD, no dump file test");
        return SYSCHK_OK;
    }
    CQuorCDM cdm;
    ULONG allocated = cdm.AllocateDumpFile();
    cdm.FreeDumpFile();
    return allocated != 0 ? SYSCHK_DUMP_FILE : SYSCHK_OK;
}

// Each test runs only while the result is still SYSCHK_OK, so moving one changes which problem is
// reported when several exist. The code is returned and not stored in m_iCheckResult.
int CSystemCheck::check()
{
    WriteDebugLog(L"CSystemCheck::check() : IN");
    int result = SYSCHK_OK;
    // Created on first use and kept, so a repeated check uses the same object.
    if (!m_pCheckQbm)
        m_pCheckQbm = std::make_unique<CQbm>();
    // Tests only whether the key can be opened; a failure for whatever reason counts as not
    // present.
    auto openable = [](LPCWSTR key) {
        HKEY handle = nullptr;
        if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, key, 0, KEY_QUERY_VALUE, &handle) != ERROR_SUCCESS)
            return false;
        RegCloseKey(handle);
        return true;
    };
    if (!m_pCheckQbm->wQBM_isValidParameterFile())
        result = SYSCHK_PARAMETER_FILE;
    else
    {
        // The block scope releases the WMI interfaces before the next tests. If WMI cannot be
        // reached, this test does not reject the machine.
        CBitLockerCheck bitlocker;
        if (bitlocker.wmi_run() && bitlocker.wmi_checkVolumeBitlocker())
            result = SYSCHK_BITLOCKER;
    }
    if (result == SYSCHK_OK && openable(L"SYSTEM\\CurrentControlSet\\services\\SDDVano"))
        result = SYSCHK_SECUREDOC;
    if (result == SYSCHK_OK && openable(L"SYSTEM\\CurrentControlSet\\services\\Pointsec"))
        result = SYSCHK_HIBUN;
    if (result == SYSCHK_OK && CheckPreQbr(m_hAbortEvent) != 0)
        result = SYSCHK_BOOT_MEMORY;
    if (result == SYSCHK_OK && !m_pSystemDevice)
        result = SYSCHK_CANNOT_MONITOR;
    // These comparisons split the sector sizes: 4096 is rejected here, 0 a little further down,
    // and a nonzero size below 512 inside checkMbr. Only 512 itself gets as far as reading the
    // sector.
    if (result == SYSCHK_OK && m_pSystemDevice->m_ulBytesPerSector > 512)
        result = SYSCHK_AFT;
    if (result == SYSCHK_OK && m_pSystemDevice->m_ulPartitionStyle == 2)
        result = SYSCHK_GPT;
    if (result == SYSCHK_OK && m_pSystemDevice->m_ulBytesPerSector == 0)
        result = SYSCHK_UNKNOWN_BOOT_DRIVE;
    if (result == SYSCHK_OK)
        result = checkMbr();
    if (result == SYSCHK_OK)
        result = checkDumpFile();
    WriteDebugLog(L"CSystemCheck::check() : OUT(%d)", result);
    return result;
}

// Returns 0 when there is no text to show, which covers SYSCHK_OK, SYSCHK_NOT_RUN and unknown
// values. A new failure code needs its own case here, or it would look like one without a message.
UINT CSystemCheck::resultTextId(int result)
{
    switch (result)
    {
    case SYSCHK_VAULTIX:
        return IDS_VAULTIX;
    case SYSCHK_BITLOCKER:
        return IDS_BITLOCKER;
    case SYSCHK_SECUREDOC:
        return IDS_SECURE_DOC;
    case SYSCHK_HIBUN:
        return IDS_HIBUN;
    case SYSCHK_AFT:
        return IDS_AFT;
    case SYSCHK_GPT:
        return IDS_GPT;
    case SYSCHK_BOOT_MEMORY:
        return IDS_BOOT_MEMORY;
    case SYSCHK_UNKNOWN_BOOT_DRIVE:
        return IDS_UNKNOWN_BOOT_DRIVE;
    case SYSCHK_CANNOT_MONITOR:
        return IDS_CANNOT_MONITOR;
    case SYSCHK_DUMP_FILE:
        return IDS_DUMP_SPACE;
    case SYSCHK_PARAMETER_FILE:
        return IDS_SETUP_FILE_DAMAGED;
    default:
        return 0;
    }
}
