/*
 * Runs the installer's steps, most by reading the install folder from the registry, loading the
 * wizard library from it, calling one export and unloading it again. What happened on the way is
 * kept apart from what the wizard answered, because each action turns a missing path, library or
 * export into its own number. The create-task action first needs a folder from the installer
 * session. The restart flag and the registry clean-up work on the registry directly and answer 0
 * whatever they meet. Every step logs through one replaceable writer held in an atomic global.
 */
#include "pelmora_msihelper.h"

#include "debug_log.h"

#include <atomic>
#include <cstdlib>
#include <string>

namespace
{

// Null stands for WriteDebugLog, so logging works before a writer is ever set.
std::atomic<MSIHELPER_LOG_WRITER> g_logWriter{nullptr};

// Loads the pointer once into a local, so the one tested is the one returned even if another
// thread swaps it in between.
MSIHELPER_LOG_WRITER logWriter()
{
    MSIHELPER_LOG_WRITER writer = g_logWriter.load();
    return writer ? writer : WriteDebugLog;
}

#define MH_LOG(...) logWriter()(__VA_ARGS__)

// A path of 260 characters: the 520-byte buffer of a Windows build.
constexpr DWORD kPathChars = 260;
constexpr UINT kPathNotFound = ERROR_PATH_NOT_FOUND;      // 3
// Answered by the stop, create-task and delete-task actions when InstallPath cannot be read; the
// two removal steps answer 0 there.
constexpr UINT kRegistryCorrupt = ERROR_REGISTRY_CORRUPT; // 1015
constexpr UINT kNoMatch = ERROR_NO_MATCH;                 // 1169
constexpr WORD kMsiGetPropertyOrdinal = MSI_ORDINAL_GET_PROPERTY_W;

typedef UINT(WINAPI *MSI_GET_PROPERTY_FN)(MSIHANDLE, LPCWSTR, LPWSTR, LPDWORD);

// How far a forwarded call got. The wizard's own result is not in here: the caller's lambda stores
// it, and it counts only after Called.
enum class Forward
{
    Called,
    NoInstallPath,
    NoLibrary,
    NoExport,
};

// The product key's InstallPath: a REG_SZ that fits 260 characters with its terminator; anything
// else counts as missing.
BOOL readInstallPath(std::wstring &folder)
{
    HKEY key = nullptr;
    // Asks for the 64-bit registry view, so a 32-bit process loading this library reads the same
    // key as a 64-bit one.
    LSTATUS status =
        RegOpenKeyExW(HKEY_LOCAL_MACHINE, MSIHELPER_PRODUCT_KEY, 0, KEY_QUERY_VALUE | KEY_WOW64_64KEY, &key);
    if (status != ERROR_SUCCESS)
    {
        MH_LOG(L"readInstallPath(): Failed to open [%s] key. err=%d", MSIHELPER_PRODUCT_KEY, status);
        return FALSE;
    }
    WCHAR buffer[kPathChars] = {};
    DWORD type = 0, size = sizeof(buffer);
    status = RegQueryValueExW(key, L"InstallPath", nullptr, &type, reinterpret_cast<LPBYTE>(buffer), &size);
    RegCloseKey(key);
    // A value larger than the buffer fails in the query itself. A REG_DWORD fits and succeeds, so
    // it takes the type check to refuse it.
    if (status != ERROR_SUCCESS || type != REG_SZ)
    {
        MH_LOG(L"readInstallPath(): Failed to read InstallPath. err=%d type=%d", status, type);
        return FALSE;
    }
    // Registry text may be stored without a terminator, so the scan is bounded by the size
    // returned and not by a null.
    DWORD characters = size / sizeof(WCHAR);
    DWORD length = 0;
    while (length < characters && buffer[length])
        ++length;
    // 260 characters stored without a terminator fill the buffer and are refused here; stored with
    // one they need 261 and have failed above. The longest path accepted is 259 characters.
    if (length == kPathChars)
    {
        MH_LOG(L"readInstallPath(): InstallPath is too long");
        return FALSE;
    }
    folder.assign(buffer, length);
    return TRUE;
}

// Loads the wizard library of the install folder, calls its export `name` through `call` and frees
// the library again: nothing of it outlives the call.
template <class Fn, class Call> Forward forwardToWizard(LPCSTR name, Call call)
{
    std::wstring folder;
    if (!readInstallPath(folder))
        return Forward::NoInstallPath;
    // A failure is only logged, since the load below uses the full path and does not depend on the
    // current directory.
    if (!SetCurrentDirectoryW(folder.c_str()))
        MH_LOG(L"forwardToWizard(): SetCurrentDirectory(%s) failed. err=%d", folder.c_str(), GetLastError());
    std::wstring path = folder + L"\\" + MSIHELPER_WIZARD_LIBRARY;
    HMODULE module = LoadLibraryW(path.c_str());
    if (!module)
    {
        MH_LOG(L"forwardToWizard(): Failed to load [%s]. err=%d", path.c_str(), GetLastError());
        return Forward::NoLibrary;
    }
    auto function = reinterpret_cast<Fn>(GetProcAddress(module, name));
    if (!function)
    {
        MH_LOG(L"forwardToWizard(): Failed to find [%S]. err=%d", name, GetLastError());
        // Balances the load on this way out too, so a library without the export does not stay in
        // the process.
        FreeLibrary(module);
        return Forward::NoExport;
    }
    // Must finish before FreeLibrary, as the pointer leads into the module. This is the only path
    // that runs `call`, so a result captured by the caller's lambda keeps its initial value on
    // every other one.
    call(function);
    FreeLibrary(module);
    return Forward::Called;
}

} // namespace

// Never returns null: the default writer is named explicitly, so the result can be logged through
// or passed back later to restore the earlier state. Passing null selects the default again.
MSIHELPER_LOG_WRITER SetMsiHelperLogWriter(MSIHELPER_LOG_WRITER writer)
{
    MSIHELPER_LOG_WRITER previous = g_logWriter.exchange(writer);
    return previous ? previous : WriteDebugLog;
}

// Asks twice, first for the length and then for the text, so the property may be longer than any
// fixed buffer. The output is cleared first, which lets a caller free it after a failure as well.
BOOL GetProperty(MSIHANDLE hInstall, LPWSTR *value)
{
    *value = nullptr;
    const WCHAR name[] = L"CustomActionData";
    HMODULE msi = LoadLibraryW(L"msi.dll");
    // GetProcAddress accepts an ordinal in place of a name when the pointer holds just the number
    // in its low word.
    auto getProperty =
        msi ? reinterpret_cast<MSI_GET_PROPERTY_FN>(GetProcAddress(
                  msi, reinterpret_cast<LPCSTR>(static_cast<ULONG_PTR>(kMsiGetPropertyOrdinal))))
            : nullptr;
    if (!getProperty)
    {
        MH_LOG(L"GetProperty(): Failed to bind MsiGetPropertyW. err=%d", GetLastError());
        if (msi)
            FreeLibrary(msi);
        return FALSE;
    }
    WCHAR empty[1] = L"";
    DWORD size = 0;
    // With no room even for a terminator, an existing property answers ERROR_MORE_DATA, an empty
    // one included, and puts its length without the terminator in size. Anything else is therefore
    // a failure.
    UINT result = getProperty(hInstall, name, empty, &size);
    if (result != ERROR_MORE_DATA)
    {
        MH_LOG(L"GetProperty(): MsiGetProperty(%s) = %d", name, result);
        FreeLibrary(msi);
        return FALSE;
    }
    // Room for the terminator: with the length alone the reader answers "more data" again.
    DWORD capacity = size + 1;
    // A property of 259 characters gives size 259 and capacity 260. calloc matches the free() the
    // caller is told to use.
    auto *buffer = static_cast<LPWSTR>(std::calloc(capacity, sizeof(WCHAR)));
    if (!buffer)
    {
        FreeLibrary(msi);
        return FALSE;
    }
    // capacity goes in as the room available and is overwritten by the reader; size keeps the
    // length for the log line.
    result = getProperty(hInstall, name, buffer, &capacity);
    FreeLibrary(msi);
    if (result != ERROR_SUCCESS)
    {
        MH_LOG(L"GetProperty(): MsiGetProperty(%s) = %d", name, result);
        std::free(buffer);
        return FALSE;
    }
    MH_LOG(L"GetProperty(): Property=\"%s\", Value=\"%s\", Size=%d", name, buffer, size);
    *value = buffer;
    return TRUE;
}

namespace
{

// The removal steps that answer the wizard's result, and 0 when it cannot be asked.
UINT forwardRemovalStep(LPCSTR name)
{
    MH_LOG(L"%S() IN", name);
    UINT result = 0;
    forwardToWizard<QCFG_INSTALLER_FN>(name, [&](QCFG_INSTALLER_FN function) { result = function(0); });
    MH_LOG(L"%S() OUT result=%d", name, result);
    return result;
}

} // namespace

MSIHELPER_API UINT WINAPI fnUninstallQuorPartition(MSIHANDLE hInstall)
{
    return forwardRemovalStep("fnUninstallQuorPartition");
}

MSIHELPER_API UINT WINAPI fnUninstallQuorComponents(MSIHANDLE hInstall)
{
    return forwardRemovalStep("fnUninstallQuorComponents");
}

MSIHELPER_API UINT WINAPI fnStopQuorComponents(MSIHANDLE hInstall)
{
    MH_LOG(L"fnStopQuorComponents() IN");
    // The lambda drops the wizard's answer, so a stop that fails inside the wizard still gives 0.
    Forward forwarded = forwardToWizard<QCFG_INSTALLER_FN>("fnStopQuorComponents",
                                                           [](QCFG_INSTALLER_FN function) { function(0); });
    UINT result = forwarded == Forward::NoInstallPath ? kRegistryCorrupt : 0;
    MH_LOG(L"fnStopQuorComponents() OUT result=%d", result);
    return result;
}

MSIHELPER_API UINT WINAPI fnSetRebootQuorFlag(MSIHANDLE hInstall)
{
    MH_LOG(L"fnSetRebootQuorFlag() IN");
    WCHAR path[kPathChars] = {};
    FormatBounded(path, kPathChars, L"%s\\%s", MSIHELPER_PRODUCT_KEY, L"ShouldReboot");
    HKEY key = nullptr;
    // The key's existence is the flag; no value is written. Volatile keys live in memory only, so
    // a restart clears it. An existing key is simply opened, which makes a second call harmless.
    if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, path, 0, nullptr, REG_OPTION_VOLATILE, KEY_ALL_ACCESS, nullptr,
                        &key, nullptr) == ERROR_SUCCESS)
        RegCloseKey(key);
    return 0;
}

MSIHELPER_API UINT WINAPI fnQuorCreateTask(MSIHANDLE hInstall)
{
    MH_LOG(L"fnQuorCreateTask() IN");
    LPWSTR folder = nullptr;
    // An empty folder would register the notifier at the root of a drive.
    if (!GetProperty(hInstall, &folder) || !folder[0])
    {
        MH_LOG(L"fnQuorCreateTask() No install folder is given");
        // After a failed read the pointer is null, which free() ignores; an empty property still
        // has a buffer to release.
        std::free(folder);
        return kPathNotFound;
    }
    HRESULT hr = S_OK;
    Forward forwarded = forwardToWizard<QCFG_CREATE_TASK_FN>(
        "fnQuorCreateSchTask", [&](QCFG_CREATE_TASK_FN function) { hr = function(folder); });
    // The wizard was handed this very buffer, so it is released only after the forwarded call is
    // over.
    std::free(folder);
    // A failing HRESULT passes through bit for bit, such as 0x80070005; a missing library or
    // export gives 1169.
    UINT result = forwarded == Forward::NoInstallPath ? kRegistryCorrupt
                  : forwarded == Forward::Called      ? static_cast<UINT>(hr)
                                                      : kNoMatch;
    MH_LOG(L"fnQuorCreateTask() OUT result=0x%x", result);
    return result;
}

MSIHELPER_API UINT WINAPI fnQuorDeleteTask(MSIHANDLE hInstall)
{
    MH_LOG(L"fnQuorDeleteTask() IN");
    HRESULT hr = S_OK;
    Forward forwarded = forwardToWizard<QCFG_DELETE_TASK_FN>(
        "fnQuorDeleteSchTask", [&](QCFG_DELETE_TASK_FN function) { hr = function(0); });
    // Unlike creation, a missing library or export counts as success here.
    UINT result = forwarded == Forward::NoInstallPath ? kRegistryCorrupt
                  : forwarded == Forward::Called      ? static_cast<UINT>(hr)
                                                      : 0;
    MH_LOG(L"fnQuorDeleteTask() OUT result=0x%x", result);
    return result;
}

MSIHELPER_API UINT WINAPI fnUninstallDelRegistory(MSIHANDLE hInstall)
{
    MH_LOG(L"fnUninstallDelRegistory() IN");
    HKEY product = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, MSIHELPER_PRODUCT_KEY, 0, KEY_ALL_ACCESS | KEY_WOW64_64KEY,
                      &product) == ERROR_SUCCESS)
    {
        // Only this value goes; InstallPath has to survive because the last step reads it.
        LSTATUS status = RegDeleteValueW(product, L"ResultCode");
        if (status != ERROR_SUCCESS)
            MH_LOG(L"fnUninstallDelRegistory(): Failed to delete [ResultCode]. err=%d", status);
        RegCloseKey(product);
    }
    else
        MH_LOG(L"fnUninstallDelRegistory(): Failed to open [Orvalis] key.");

    // Each later step is taken whatever the one before it met: a setup that stopped before writing
    // its targets still leaves Setup and Option to remove.
    const std::wstring devicePath = MSIHELPER_PRODUCT_KEY L"\\Device";
    HKEY device = nullptr;
    LSTATUS status =
        RegOpenKeyExW(HKEY_LOCAL_MACHINE, devicePath.c_str(), 0, KEY_ALL_ACCESS | KEY_WOW64_64KEY, &device);
    if (status != ERROR_SUCCESS)
        MH_LOG(L"fnUninstallDelRegistory(): Failed to open [%s]. err=%d", devicePath.c_str(), status);
    else
    {
        DWORD subKeys = 0;
        status = RegQueryInfoKeyW(device, nullptr, nullptr, nullptr, &subKeys, nullptr, nullptr, nullptr,
                                  nullptr, nullptr, nullptr, nullptr);
        if (status != ERROR_SUCCESS)
            MH_LOG(L"fnUninstallDelRegistory(): RegQueryInfoKey(%s) failed. err=%d", devicePath.c_str(),
                   status);
        else
            for (DWORD index = subKeys; index-- > 0;)
            {
                // The index runs downwards because each deletion moves later entries up: with two
                // entries, 1 goes and then 0, while counting up would miss the second.
                WCHAR name[512] = {};
                // Set again on each turn, since the enumeration overwrites it with the length of
                // the name found.
                DWORD length = 512;
                status = RegEnumKeyExW(device, index, name, &length, nullptr, nullptr, nullptr, nullptr);
                if (status != ERROR_SUCCESS)
                {
                    MH_LOG(L"fnUninstallDelRegistory(): RegEnumKeyEx(%d) failed. err=%d", index, status);
                    break;
                }
                std::wstring entry = devicePath + L"\\" + name;
                status = RegDeleteKeyExW(HKEY_LOCAL_MACHINE, entry.c_str(), KEY_WOW64_64KEY, 0);
                if (status != ERROR_SUCCESS)
                {
                    MH_LOG(L"fnUninstallDelRegistory(): Failed to delete [%s]. err=%d", entry.c_str(),
                           status);
                    // RegDeleteKeyExW refuses a key that has subkeys. Stopping here leaves Device
                    // populated, so its own deletion below fails and is logged too.
                    break;
                }
            }
        // Closed before the deletion, as a deleted key lingers until its last handle is closed.
        RegCloseKey(device);
        status = RegDeleteKeyW(HKEY_LOCAL_MACHINE, devicePath.c_str());
        if (status != ERROR_SUCCESS)
            MH_LOG(L"fnUninstallDelRegistory(): Failed to delete [%s]. err=%d", devicePath.c_str(), status);
    }
    for (LPCWSTR sub : {MSIHELPER_PRODUCT_KEY L"\\Setup", MSIHELPER_PRODUCT_KEY L"\\Option"})
    {
        status = RegDeleteKeyExW(HKEY_LOCAL_MACHINE, sub, KEY_WOW64_64KEY, 0);
        if (status != ERROR_SUCCESS)
            MH_LOG(L"fnUninstallDelRegistory(): Failed to delete [%s]. err=%d", sub, status);
    }

    std::wstring folder;
    if (readInstallPath(folder))
    {
        // A null target asks for deletion at the next boot. A directory goes then only if it is
        // empty, so files still in it keep it.
        if (!MoveFileExW(folder.c_str(), nullptr, MOVEFILE_DELAY_UNTIL_REBOOT))
            MH_LOG(L"fnUninstallDelRegistory(): MoveFileEx(%s) failed. err=%d", folder.c_str(),
                   GetLastError());
    }
    MH_LOG(L"fnUninstallDelRegistory() OUT");
    return 0;
}
