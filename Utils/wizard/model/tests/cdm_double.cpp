// A test double of PelmoraCDM.dll with the exports the wizard model binds. Its disks and answers
// come from CdmDouble_configure (JSON), or at load from PelmoraCDM.json beside the library:
//   {"disks": [{"number": 1, "type": 1040, "size_mb": 4096, "free_mb": 500, "model": "SSD",
//               "volumes": [{"offset": 1048576, "size_mb": 3000, "shrinkable": 1, "reclaim_mb": 2048}]}],
//    "results": {"CDM_get_disk_devices": 2147483649},       fixed results by export name
//    "shrink": [[2147483668, 30], [0, 100]],                 get_shrink_progress answers in turn
//    "dump": 0}                                              fnAllocateDumpFile's result
// CdmDouble_calls(name) counts the calls of an export.
#include "pelmora_cdm.h"

#include "plat/ui/resources.h"

#include <nlohmann/json.hpp>

#include <map>
#include <mutex>
#include <string>
#include <vector>

#define DOUBLE_EXPORT extern "C" __attribute__((visibility("default")))

namespace
{

struct Disk
{
    // One configured disk. The strings are kept here because CDM_query_disk_info() hands out
    // pointers into them, which hold only until the next configure().
    ULONG number = 0, type = 0, sizeMb = 0, freeMb = 0;
    std::wstring model, quorId, path;
    std::vector<CDM_VOLUME_INFO> volumes;
};

struct State
{
    // Guards the fields below. The exports take it for their whole body, and it is not recursive,
    // so the helpers they call must not lock it again.
    std::mutex lock;
    std::vector<Disk> disks;
    std::map<std::string, ULONG> results;
    std::vector<std::pair<ULONG, ULONG>> shrink;
    // Index of the shrink answer that the next progress poll returns.
    size_t shrinkNext = 0;
    ULONG dump = 0;
    std::map<std::string, int> calls;
};
State &state()
{
    // Built on first use, so it is ready when g_load runs its constructor during library load.
    static State s; // goes with the library
    return s;
}

std::wstring widen(const std::string &text)
{
    // Each char becomes one wide character, which suits plain ASCII text only.
    return std::wstring(text.begin(), text.end());
}

// Replaces the whole state, call counters included; nothing is merged with the previous
// configuration. The caller holds the lock.
void configure(const nlohmann::json &j)
{
    State &s = state();
    s.disks.clear();
    s.results.clear();
    s.shrink.clear();
    s.shrinkNext = 0;
    s.dump = 0;
    s.calls.clear();
    // Text that could not be parsed arrives as a discarded value, which is not an object, so the
    // double is left empty.
    if (!j.is_object())
        return;
    const nlohmann::json disks = j.value("disks", nlohmann::json::array());
    for (const auto &d : disks)
    {
        Disk disk;
        disk.number = d.value("number", 0u);
        disk.type = d.value("type", 0u);
        disk.sizeMb = d.value("size_mb", 0u);
        disk.freeMb = d.value("free_mb", 0u);
        disk.model = widen(d.value("model", std::string("Disk")));
        // Without a "quor_id" the id comes from the disk number: disk 1 becomes "S1".
        disk.quorId = widen(d.value("quor_id", std::string("S") + std::to_string(disk.number)));
        disk.path = widen(d.value("path", std::string()));
        const nlohmann::json volumes = d.value("volumes", nlohmann::json::array());
        for (const auto &v : volumes)
        {
            CDM_VOLUME_INFO volume{};
            volume.ullOffset = v.value("offset", 0ull);
            // The 0ull default makes value() return 64 bits before the shift from MB to bytes. A
            // size of 4096 MB is 4294967296 bytes, which would not fit in 32 bits.
            volume.ullSize = v.value("size_mb", 0ull) << 20;
            volume.bShrinkable = v.value("shrinkable", 0u);
            volume.ullMaxReclaimableBytes = v.value("reclaim_mb", 0ull) << 20;
            disk.volumes.push_back(volume);
        }
        s.disks.push_back(disk);
    }
    // Held in a variable because items() refers to the object it is called on; a temporary could
    // be gone before the loop starts.
    const nlohmann::json results = j.value("results", nlohmann::json::object());
    for (const auto &[name, value] : results.items())
        s.results[name] = value.get<ULONG>();
    const nlohmann::json shrink = j.value("shrink", nlohmann::json::array());
    // Each answer is a pair of result code and percentage, kept in the order of the polls.
    for (const auto &poll : shrink)
        s.shrink.emplace_back(poll[0].get<ULONG>(), poll[1].get<ULONG>());
    s.dump = j.value("dump", 0u);
}

// Counts the call; true with the fixed result when the configuration names one.
bool fixed(const char *name, ULONG *result)
{
    State &s = state();
    // Calls are counted before the lookup, so those answered with a fixed result count too.
    // *result is left alone when there is none, which lets callers preset their default. The
    // caller holds the lock.
    ++s.calls[name];
    auto it = s.results.find(name);
    if (it == s.results.end())
        return false;
    *result = it->second;
    return true;
}

Disk *diskOf(CDM_DISK_HANDLE handle)
{
    // A handle is the disk's position plus one, not an address: handle 2 is disks[1], and null or
    // a number past the end gives nullptr. After a new configuration an old handle means whatever
    // disk now has that position.
    auto index = reinterpret_cast<uintptr_t>(handle);
    return index >= 1 && index <= state().disks.size() ? &state().disks[index - 1] : nullptr;
}

// The file beside the library, read through the machine's paths.
struct LoadConfiguration
{
    // Runs while the library loads, so a process that cannot call CdmDouble_configure() still gets
    // its disks.
    LoadConfiguration()
    {
        WCHAR path[MAX_PATH] = {};
        // The address of a function in this library identifies the library's own module rather
        // than the program's.
        HMODULE self = plat::ui::res::moduleOf(reinterpret_cast<const void *>(&state));
        DWORD length = GetModuleFileNameW(self, path, MAX_PATH);
        // A length of MAX_PATH means the path was cut off, so no file name can be built from it.
        if (!length || length >= MAX_PATH)
            return;
        std::wstring file(path, length);
        // Keeps the folder with its backslash. With no backslash, npos + 1 is 0 and the bare file
        // name remains.
        file = file.substr(0, file.find_last_of(L'\\') + 1) + L"PelmoraCDM.json";
        HANDLE h =
            CreateFileW(file.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
        // Having no file is a normal case: the state stays empty until CdmDouble_configure() is
        // called.
        if (h == INVALID_HANDLE_VALUE)
            return;
        std::string text;
        char buffer[4096];
        DWORD read = 0;
        while (ReadFile(h, buffer, sizeof(buffer), &read, nullptr) && read > 0)
            text.append(buffer, read);
        CloseHandle(h);
        std::lock_guard<std::mutex> guard(state().lock);
        configure(nlohmann::json::parse(text, nullptr, false));
    }
} g_load;

} // namespace

DOUBLE_EXPORT void CdmDouble_configure(const char *json)
{
    std::lock_guard<std::mutex> guard(state().lock);
    // A null pointer counts as an empty object and so resets the double. The false argument turns
    // parse errors into a discarded value instead of an exception.
    configure(nlohmann::json::parse(json ? json : "{}", nullptr, false));
}

DOUBLE_EXPORT int CdmDouble_calls(const char *name)
{
    std::lock_guard<std::mutex> guard(state().lock);
    auto it = state().calls.find(name);
    // A name that was not called since the last configuration gives 0.
    return it == state().calls.end() ? 0 : it->second;
}

CDM_API ULONG CDM_set_mode(ULONG)
{
    std::lock_guard<std::mutex> guard(state().lock);
    ULONG result = 0;
    // The return value can be ignored: result is still 0 when no fixed answer is configured.
    fixed("CDM_set_mode", &result);
    return result;
}

CDM_API ULONG CDM_get_disk_devices(CDM_DISK_HANDLE *disks, ULONG *count, ULONG)
{
    std::lock_guard<std::mutex> guard(state().lock);
    ULONG result = 0;
    if (fixed("CDM_get_disk_devices", &result))
        return result;
    if (!count)
        return CDM_E_BAD_ARGUMENT;
    const ULONG have = static_cast<ULONG>(state().disks.size());
    // Size query: a null array asks just for the number of disks. The usual sequence is this call,
    // then a second one with an array of that length.
    if (!disks)
    {
        *count = have;
        return 0;
    }
    if (*count < have)
    {
        *count = have;
        return CDM_E_ARRAY_TOO_SMALL;
    }
    // Handles start at 1 so that the first disk's handle is not null; two disks get 1 and 2.
    // diskOf() takes the one off again.
    for (ULONG i = 0; i < have; ++i)
        disks[i] = reinterpret_cast<CDM_DISK_HANDLE>(static_cast<uintptr_t>(i + 1));
    *count = have;
    return 0;
}

CDM_API ULONG CDM_query_disk_info(CDM_DISK_HANDLE handle, PCDM_DISK_INFO info)
{
    std::lock_guard<std::mutex> guard(state().lock);
    ULONG result = 0;
    if (fixed("CDM_query_disk_info", &result))
        return result;
    Disk *disk = diskOf(handle);
    if (!disk || !info)
        return CDM_E_BAD_ARGUMENT;
    info->ulDiskType = disk->type;
    info->ulDiskNo = disk->number;
    // These pointers lead into the configured disk and are not for the caller to free.
    info->strModel = disk->model.c_str();
    info->strSerial = L"";
    info->strId = disk->path.c_str();
    info->strQuorId = disk->quorId.c_str();
    info->ulDiskSizeMB = disk->sizeMb;
    return 0;
}

CDM_API ULONG CDM_query_freesize(CDM_DISK_HANDLE handle, ULONG *sizeMb)
{
    std::lock_guard<std::mutex> guard(state().lock);
    ULONG result = 0;
    if (fixed("CDM_query_freesize", &result))
        return result;
    Disk *disk = diskOf(handle);
    if (!disk || !sizeMb)
        return CDM_E_BAD_ARGUMENT;
    *sizeMb = disk->freeMb;
    return 0;
}

CDM_API ULONG CDM_get_disk_volumes(CDM_DISK_HANDLE handle, PCDM_VOLUME_INFO volumes, ULONG *count, ULONG)
{
    std::lock_guard<std::mutex> guard(state().lock);
    ULONG result = 0;
    if (fixed("CDM_get_disk_volumes", &result))
        return result;
    Disk *disk = diskOf(handle);
    if (!disk || !count)
        return CDM_E_BAD_ARGUMENT;
    // Copies as many volumes as fit and reports the number written. Room for two out of three
    // gives a count of 2 and still a result of 0.
    ULONG written = 0;
    for (const CDM_VOLUME_INFO &v : disk->volumes)
        if (written < *count && volumes)
            volumes[written++] = v;
    *count = written;
    return 0;
}

CDM_API ULONG CDM_start_shrink_volume(CDM_DISK_HANDLE handle, ULONGLONG, ULONGLONG, IVdsAsync **async)
{
    std::lock_guard<std::mutex> guard(state().lock);
    ULONG result = 0;
    if (fixed("CDM_start_shrink_volume", &result))
        return result;
    if (!diskOf(handle) || !async)
        return CDM_E_BAD_ARGUMENT;
    // Its address serves as a non-null token for the operation. There is no COM object behind it,
    // so no method may be called through it.
    static char operation;
    *async = reinterpret_cast<IVdsAsync *>(&operation);
    return 0;
}

CDM_API ULONG CDM_get_shrink_progress(IVdsAsync *async, ULONG *percent, ULONGLONG *reclaimed)
{
    std::lock_guard<std::mutex> guard(state().lock);
    State &s = state();
    ULONG result = 0;
    // A fixed result returns before the list is touched and uses up no answer.
    if (fixed("CDM_get_shrink_progress", &result))
        return result;
    if (!async || !percent || !reclaimed || s.shrinkNext >= s.shrink.size())
        return CDM_E_VDS_FAILED;
    // Each poll takes one answer, and polls after the last one fail above. The pair [2147483668,
    // 30] returns 0x80000014 with 30 percent and 30 << 20 = 31457280 bytes reclaimed.
    auto [code, done] = s.shrink[s.shrinkNext++];
    *percent = done;
    *reclaimed = static_cast<ULONGLONG>(done) << 20;
    return code;
}

CDM_API ULONG CDM_disable(ULONG)
{
    std::lock_guard<std::mutex> guard(state().lock);
    ULONG result = 0;
    fixed("CDM_disable", &result);
    return result;
}

CDM_API UINT fnAllocateDumpFile(MSIHANDLE)
{
    std::lock_guard<std::mutex> guard(state().lock);
    // "dump" is the default answer; an entry for this export under "results" replaces it.
    ULONG result = state().dump;
    fixed("fnAllocateDumpFile", &result);
    return result;
}

CDM_API UINT fnFreeDumpFile(MSIHANDLE)
{
    std::lock_guard<std::mutex> guard(state().lock);
    ULONG result = 0;
    fixed("fnFreeDumpFile", &result);
    return result;
}
