/*
 * Supplies the model code with the folder its libraries load from, a debug flag and resource
 * strings. A folder given to SetModelLibraryFolder wins over that of the module holding this code.
 * The debug flag is read from the registry on first request and then kept until it is set again. A
 * mutex guards the folder, while the flag lives in two atomics.
 */
#include "model_env.h"

#include "debug_log.h"
#include "plat/ui/resources.h"
#include "winreg.h"

#include <atomic>
#include <mutex>

namespace
{

std::mutex g_lock;
CString g_folderOverride;
bool g_folderOverridden = false;

std::atomic<bool> g_debugFlagSet{false};
std::atomic<DWORD> g_debugFlag{0};

} // namespace

CString ModelLibraryFolder()
{
    {
        std::lock_guard<std::mutex> guard(g_lock);
        if (g_folderOverridden)
            return g_folderOverride;
    }
    WCHAR path[MAX_PATH] = {};
    HMODULE self = plat::ui::res::moduleOf(reinterpret_cast<const void *>(&ModelLibraryFolder));
    DWORD length = GetModuleFileNameW(self, path, MAX_PATH);
    if (length == 0 || length >= MAX_PATH)
        return CString();
    CString folder(path);
    int slash = folder.ReverseFind(L'\\');
    return slash < 0 ? CString() : folder.Left(slash + 1);
}

void SetModelLibraryFolder(LPCWSTR folder)
{
    std::lock_guard<std::mutex> guard(g_lock);
    // Null drops the override, while an empty string is an override that yields an empty folder.
    g_folderOverridden = folder != nullptr;
    g_folderOverride = folder ? folder : L"";
    if (!g_folderOverride.IsEmpty() && g_folderOverride[g_folderOverride.GetLength() - 1] != L'\\')
        g_folderOverride += L'\\';
}

DWORD ReadQuorSetupDebugFlag()
{
    HKEY key = nullptr;
    // The 64-bit view makes a 32-bit process read the same key as a 64-bit one.
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\ZANDOVA\\Orvalis", 0, KEY_QUERY_VALUE | KEY_WOW64_64KEY,
                      &key) != ERROR_SUCCESS)
        return 0;
    DWORD type = 0, value = 0, size = sizeof(value);
    LSTATUS status =
        RegQueryValueExW(key, L"QuorSetupDebugFlag", nullptr, &type, reinterpret_cast<LPBYTE>(&value), &size);
    RegCloseKey(key);
    return status == ERROR_SUCCESS && type == REG_DWORD && size == sizeof(value) ? value : 0;
}

DWORD GetQuorSetupDebugFlag()
{
    if (!g_debugFlagSet.load())
        SetQuorSetupDebugFlag(ReadQuorSetupDebugFlag());
    return g_debugFlag.load();
}

void SetQuorSetupDebugFlag(DWORD flag)
{
    // The value goes in before the set mark: a reader that sees the mark then also sees the value,
    // not the initial 0.
    g_debugFlag.store(flag);
    g_debugFlagSet.store(true);
}

CString ModelString(UINT id)
{
    CString text;
    text.LoadString(plat::ui::res::moduleOf(reinterpret_cast<const void *>(&ModelLibraryFolder)), id);
    return text;
}
