/*
 * Finds the driver library, loads it and binds its exports to the function pointers of the
 * interface object. The folder comes from the registry, or from the running program's own folder
 * if that read fails. Binding is all or nothing: m_hModule is set only when every listed export
 * was found, and the destructor relies on it to decide whether there is anything to release.
 */
#include "quor_drv_if.h"

#include "disk_calls.h"

#include <cstring>
#include <string>

namespace
{

constexpr WCHAR kProductKey[] = L"SOFTWARE\\ZANDOVA\\Orvalis";
constexpr WCHAR kLibraryName[] = L"PelmoraDRV.DLL";
constexpr DWORD kInstallPathChars = 260;

} // namespace

// InstallPath as a terminated text of at most 260 characters; any other type counts as missing.
LSTATUS QuorReadInstallPath(std::wstring &folder, bool *opened)
{
    // Lets a caller tell a key that could not be opened from a value that could not be read.
    if (opened)
        *opened = false;
    HKEY key = nullptr;
    // The 64-bit view is asked for explicitly, so a 32-bit process reads the same key.
    LSTATUS status = RegOpenKeyExW(HKEY_LOCAL_MACHINE, kProductKey, 0, KEY_READ | KEY_WOW64_64KEY, &key);
    if (status != ERROR_SUCCESS)
        return status;
    if (opened)
        *opened = true;
    // Registry text need not be terminated, hence one character more than the query may fill.
    WCHAR value[kInstallPathChars + 1] = {};
    DWORD type = 0, size = kInstallPathChars * sizeof(WCHAR);
    status = RegQueryValueExW(key, L"InstallPath", nullptr, &type, reinterpret_cast<LPBYTE>(value), &size);
    RegCloseKey(key);
    if (status != ERROR_SUCCESS)
        return status;
    if (type != REG_SZ)
        return ERROR_FILE_NOT_FOUND;
    // The size is in bytes: 10 bytes put the terminator at index 5, and a full 520 bytes at index
    // 260, the spare character. A longer value has already failed in the query.
    value[size / sizeof(WCHAR) < kInstallPathChars ? size / sizeof(WCHAR) : kInstallPathChars] = 0;
    folder = value;
    return ERROR_SUCCESS;
}

BOOL QuorDriverLibraryPath(std::wstring &path)
{
    std::wstring folder;
    if (QuorReadInstallPath(folder) == ERROR_SUCCESS)
    {
        path = folder + kLibraryName;
        return TRUE;
    }
    WCHAR program[MAX_PATH + 1] = {};
    DWORD length = GetModuleFileNameW(nullptr, program, MAX_PATH);
    // A length of MAX_PATH means the name was cut off, so it is refused like a failure.
    if (length == 0 || length >= MAX_PATH)
        return FALSE;
    std::wstring module(program, length);
    size_t slash = module.find_last_of(L"\\/");
    // The slash is kept so the library name can follow directly; a name without one leaves the
    // bare library name.
    path = (slash == std::wstring::npos ? std::wstring() : module.substr(0, slash + 1)) + kLibraryName;
    return TRUE;
}

CQuorDrvIf::~CQuorDrvIf()
{
    if (!m_hModule)
        return;
    // The library keeps its driver object (and the control device open) until told to let go.
    typedef INT (*PFN_UNINITIALIZE)(void);
    FARPROC proc = GetProcAddress(m_hModule, "QDRV_uninitialize");
    // This export is looked up only here and may be absent; the library is then just unloaded. The
    // call has to come before FreeLibrary, while its code is still mapped.
    if (proc)
    {
        PFN_UNINITIALIZE uninitialize;
        std::memcpy(&uninitialize, &proc, sizeof(proc));
        uninitialize();
    }
    FreeLibrary(m_hModule);
}

// Can be called repeatedly: once loaded, it returns TRUE at once and keeps the existing bindings.
BOOL CQuorDrvIf::initialize()
{
    if (m_hModule)
        return TRUE;
    std::wstring path;
    if (!QuorDriverLibraryPath(path))
        return FALSE;
    HMODULE module = LoadLibraryW(path.c_str());
    if (!module)
    {
        DM_LOG(L"CQuorDrvIf::initialize Failed to load %s. err=%d", path.c_str(), GetLastError());
        return FALSE;
    }
    struct Binding
    {
        const char *name;
        void *slot;
    };
    // Each name must stand beside the member of matching signature, because the untyped slot hides
    // a mix-up from the compiler.
    const Binding bindings[] = {
        {"QDRV_get_driver_info", &QDRV_get_driver_info},
        {"QDRV_get_devices_info", &QDRV_get_devices_info},
        {"QDRV_start", &QDRV_start},
        {"QDRV_stop", &QDRV_stop},
        {"QDRV_add_device_to_map", &QDRV_add_device_to_map},
        {"QDRV_remove_device_from_map", &QDRV_remove_device_from_map},
        {"QDRV_get_conf_and_stats", &QDRV_get_conf_and_stats},
        {"QDRV_read_nvcmap", &QDRV_read_nvcmap},
        {"QDRV_set_qbr_parameter", &QDRV_set_qbr_parameter},
        {"QDRV_notify_fixed_area", &QDRV_notify_fixed_area},
    };
    for (const Binding &binding : bindings)
    {
        FARPROC proc = GetProcAddress(module, binding.name);
        if (!proc)
        {
            DM_LOG(L"CQuorDrvIf::initialize Failed to get proc address of %S.", binding.name);
            FARPROC none = nullptr;
            // Clears all slots, since those bound earlier point into the library about to be
            // unloaded. If the third name is missing, the first two would otherwise dangle.
            for (const Binding &bound : bindings)
                std::memcpy(bound.slot, &none, sizeof(none));
            FreeLibrary(module);
            return FALSE;
        }
        std::memcpy(binding.slot, &proc, sizeof(proc));
    }
    m_hModule = module;
    return TRUE;
}
