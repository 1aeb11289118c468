// Drive kinds and free space, the processor and the memory, from the machine's folder and its
// machine.json.
#include "machine_config.h"
#include "volume_files.h"
#include "win_paths.h"
#include "windows.h"

#include "plat/wstr.h"

#include <algorithm>
#include <cstring>
#include <cwctype>
#include <system_error>

namespace fs = std::filesystem;

namespace
{

// Lets a caller set the error and leave in one return statement.
BOOL fail(DWORD error)
{
    SetLastError(error);
    return FALSE;
}

// machine.json's entry for a drive, or a discarded value.
nlohmann::json driveEntry(wchar_t letter)
{
    // The entry is looked up under the upper-case letter. A discarded value is not an object, so
    // callers need only test is_object before they read from the result.
    nlohmann::json config = plat::win32::machineConfig();
    const std::string key(1, static_cast<char>(plat::upcase(letter)));
    if (config.is_object() && config.contains("drives") && config["drives"].is_object() &&
        config["drives"].contains(key) && config["drives"][key].is_object())
        return config["drives"][key];
    return nlohmann::json(nlohmann::json::value_t::discarded);
}

// A drive exists when its folder does, whether or not machine.json mentions it. With the error
// code argument, a failed lookup gives false and throws nothing.
bool driveExists(wchar_t letter)
{
    auto machine = plat::win32::machineFolder();
    std::error_code ec;
    return machine && fs::is_directory(
                          *machine / "drives" / std::string(1, static_cast<char>(plat::upcase(letter))), ec);
}

// Whether a volume of the machine's disks is mounted at the letter.
bool mountedVolume(wchar_t letter)
{
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"SYSTEM\\MountedDevices", 0, KEY_QUERY_VALUE, &key) !=
        ERROR_SUCCESS)
        return false;
    const std::wstring name = std::wstring(L"\\DosDevices\\") + letter + L":";
    // With no type, data or size pointers the query copies nothing and tells only whether the
    // value exists.
    const bool found =
        RegQueryValueExW(key, name.c_str(), nullptr, nullptr, nullptr, nullptr) == ERROR_SUCCESS;
    RegCloseKey(key);
    return found;
}

} // namespace

UINT WINAPI GetDriveTypeW(LPCWSTR lpRootPathName)
{
    // A null root means the current directory's drive, whose first three characters have the form
    // "C:\".
    std::wstring root = lpRootPathName ? lpRootPathName : plat::win32::currentDirectory().substr(0, 3);
    // Accepts "C:", "C:\" and "C:/". The size is tested first, so the characters indexed
    // afterwards are there.
    if (!(root.size() == 2 || (root.size() == 3 && (root[2] == L'\\' || root[2] == L'/'))) ||
        root[1] != L':' || !std::iswalpha(root[0]) || !driveExists(root[0]))
        return DRIVE_NO_ROOT_DIR;
    nlohmann::json entry = driveEntry(root[0]);
    // Without a configured type, D counts as a CD-ROM drive unless a volume is mounted there, and
    // the other letters are fixed disks.
    if (!entry.is_object() || !entry.contains("type") || !entry["type"].is_string())
        return plat::upcase(root[0]) == L'D' && !mountedVolume(L'D') ? DRIVE_CDROM : DRIVE_FIXED;
    const std::string type = entry["type"].get<std::string>();
    if (type == "removable")
        return DRIVE_REMOVABLE;
    if (type == "cdrom")
        return DRIVE_CDROM;
    if (type == "remote")
        return DRIVE_REMOTE;
    if (type == "ramdisk")
        return DRIVE_RAMDISK;
    // A type string that matches none of the names gives DRIVE_UNKNOWN, unlike a missing type,
    // which took the default above.
    return type == "fixed" ? DRIVE_FIXED : DRIVE_UNKNOWN;
}

BOOL WINAPI GetDiskFreeSpaceExW(LPCWSTR lpDirectoryName, PULARGE_INTEGER lpFreeBytesAvailableToCaller,
                                PULARGE_INTEGER lpTotalNumberOfBytes,
                                PULARGE_INTEGER lpTotalNumberOfFreeBytes)
{
    DWORD error;
    std::wstring path = lpDirectoryName ? lpDirectoryName : plat::win32::currentDirectory();
    auto full = plat::win32::fullPathName(path, error);
    if (!full)
        return fail(error);
    auto folder = plat::win32::resolvePath(*full, error);
    std::error_code ec;
    if (!folder)
        return fail(error);
    // Something that exists but is not a folder gets ERROR_DIRECTORY; for a missing path the error
    // depends on which part is missing.
    if (!fs::is_directory(*folder, ec))
        return fail(fs::exists(*folder, ec) ? ERROR_DIRECTORY : plat::win32::missingFileError(*folder));
    nlohmann::json entry = driveEntry((*full)[0]);
    // A non-zero free_error makes the call fail with that code before the volume is asked. Zero
    // counts as no entry.
    if (entry.is_object() && entry.contains("free_error") && entry["free_error"].is_number_unsigned() &&
        entry["free_error"].get<uint64_t>() != 0)
        return fail(static_cast<DWORD>(entry["free_error"].get<uint64_t>()));
    plat::win32::volumes::Space space;
    if (DWORD spaceError = plat::win32::volumes::driveSpace((*full)[0], &space))
        return fail(spaceError);
    // One factor is widened first so that the product is formed in 64 bits: 8 sectors of 512 bytes
    // give 4096.
    const uint64_t cluster = uint64_t(space.sectorsPerCluster) * space.bytesPerSector;
    const uint64_t total = space.clusters * cluster;
    uint64_t free = space.freeClusters * cluster;
    // A configured figure replaces the measured one but is capped: with a total of 100 and 40
    // measured free, 500 becomes 100.
    if (entry.is_object() && entry.contains("free_bytes") && entry["free_bytes"].is_number_unsigned())
        free = std::min<uint64_t>(entry["free_bytes"].get<uint64_t>(), std::max(total, free));
    if (lpFreeBytesAvailableToCaller)
        lpFreeBytesAvailableToCaller->QuadPart = free;
    // The total is never reported below the free space, which the cap above relies on.
    if (lpTotalNumberOfBytes)
        lpTotalNumberOfBytes->QuadPart = std::max(total, free);
    if (lpTotalNumberOfFreeBytes)
        lpTotalNumberOfFreeBytes->QuadPart = free;
    SetLastError(ERROR_SUCCESS);
    return TRUE;
}

void WINAPI GetNativeSystemInfo(LPSYSTEM_INFO lpSystemInfo)
{
    if (!lpSystemInfo)
        return;
    // Fields not set below read as zero.
    std::memset(lpSystemInfo, 0, sizeof(*lpSystemInfo));
    const bool x86 = plat::win32::machineIsX86();
    lpSystemInfo->wProcessorArchitecture = x86 ? PROCESSOR_ARCHITECTURE_INTEL : PROCESSOR_ARCHITECTURE_AMD64;
    lpSystemInfo->dwPageSize = 4096;
    lpSystemInfo->lpMinimumApplicationAddress = reinterpret_cast<LPVOID>(0x10000);
    lpSystemInfo->lpMaximumApplicationAddress =
        reinterpret_cast<LPVOID>(x86 ? uintptr_t(0x7FFEFFFF) : uintptr_t(0x7FFFFFFEFFFFull));
    lpSystemInfo->dwNumberOfProcessors = 4;
    // One bit for each processor, so 0xF goes with the count of 4 and the two must change
    // together.
    lpSystemInfo->dwActiveProcessorMask = 0xF;
    lpSystemInfo->dwProcessorType = x86 ? 586 : 8664; // PROCESSOR_INTEL_PENTIUM, PROCESSOR_AMD_X8664
    lpSystemInfo->dwAllocationGranularity = 0x10000;
    lpSystemInfo->wProcessorLevel = 6;
}

void WINAPI GetSystemInfo(LPSYSTEM_INFO lpSystemInfo)
{
    // Both calls give the same answer, so a caller sees no separate emulated processor.
    GetNativeSystemInfo(lpSystemInfo);
}

BOOL WINAPI GlobalMemoryStatusEx(LPMEMORYSTATUSEX lpBuffer)
{
    // The caller must fill in dwLength beforehand; a wrong size is refused before anything is
    // written.
    if (!lpBuffer || lpBuffer->dwLength != sizeof(MEMORYSTATUSEX))
        return fail(ERROR_INVALID_PARAMETER);
    nlohmann::json config = plat::win32::machineConfig();
    if (!config.is_object() || !config.contains("memory_mb") || !config["memory_mb"].is_number_unsigned())
        return fail(ERROR_FILE_NOT_FOUND);
    // The shift turns megabytes into bytes. Half of the total counts as available unless
    // machine.json says otherwise, and never more than the total, which keeps the subtraction for
    // the load from wrapping.
    const uint64_t total = config["memory_mb"].get<uint64_t>() << 20;
    uint64_t available = total / 2;
    if (config.contains("available_memory_mb") && config["available_memory_mb"].is_number_unsigned())
        available = std::min<uint64_t>(config["available_memory_mb"].get<uint64_t>() << 20, total);
    const bool x86 = plat::win32::machineIsX86();
    lpBuffer->ullTotalPhys = total;
    lpBuffer->ullAvailPhys = available;
    // For 8192 MB with half available this gives 50. A total of zero would divide by zero, so it
    // reports 0.
    lpBuffer->dwMemoryLoad = total ? static_cast<DWORD>((total - available) * 100 / total) : 0;
    // The page file adds a quarter of the physical memory to both figures: 8192 MB with 4096
    // available become 10240 and 6144.
    lpBuffer->ullTotalPageFile = total + (total / 4);
    lpBuffer->ullAvailPageFile = available + (total / 4);
    lpBuffer->ullTotalVirtual = x86 ? 0x7FFE0000ull : 0x7FFFFFFE0000ull;
    lpBuffer->ullAvailVirtual = lpBuffer->ullTotalVirtual - 0x10000000ull;
    lpBuffer->ullAvailExtendedVirtual = 0;
    SetLastError(ERROR_SUCCESS);
    return TRUE;
}
