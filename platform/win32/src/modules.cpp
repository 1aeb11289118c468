// Run-time libraries and the COM task allocator.
#include "windows.h"

#include "msiquery.h"
#include "plat/win32/module_events.h"
#include "plat/win32/ordinal_table.h"
#include "plat/win32/task_memory.h"
#include "plat/wstr.h"
#include "win_paths.h"

#include <atomic>
#include <cstdlib>
#include <map>
#include <mutex>
#include <system_error>
#include <vector>

#include <dlfcn.h>

namespace fs = std::filesystem;

namespace
{

// The platform itself, as Kernel32 offers it to GetProcAddress.
struct Export
{
    const char *name;
    FARPROC address;
};
// Builds the name string and the address from the same identifier, so the two cannot drift apart.
#define PEL_EXPORT(f)                                                                                        \
    {                                                                                                        \
#f, reinterpret_cast < FARPROC>(&f)                                                                  \
    }
// GetProcAddress finds a Kernel32 function only if it is listed here; any other name gives
// ERROR_PROC_NOT_FOUND.
const Export kKernel32[] = {
    PEL_EXPORT(CloseHandle),
    PEL_EXPORT(CreateFileW),
    PEL_EXPORT(DeviceIoControl),
    PEL_EXPORT(EnumUILanguagesW),
    PEL_EXPORT(FreeLibrary),
    PEL_EXPORT(GetCurrentDirectoryW),
    PEL_EXPORT(GetEnvironmentVariableW),
    PEL_EXPORT(GetLastError),
    PEL_EXPORT(GetModuleFileNameW),
    PEL_EXPORT(GetPhysicallyInstalledSystemMemory),
    PEL_EXPORT(GetPrivateProfileIntW),
    PEL_EXPORT(GetPrivateProfileStringW),
    PEL_EXPORT(GetProcAddress),
    PEL_EXPORT(GetProcessPreferredUILanguages),
    PEL_EXPORT(GetSystemDefaultUILanguage),
    PEL_EXPORT(GetUserDefaultLCID),
    PEL_EXPORT(GetUserDefaultLangID),
    PEL_EXPORT(GetUserDefaultLocaleName),
    PEL_EXPORT(GetUserDefaultUILanguage),
    PEL_EXPORT(LCIDToLocaleName),
    PEL_EXPORT(LoadLibraryExW),
    PEL_EXPORT(LoadLibraryW),
    PEL_EXPORT(LocaleNameToLCID),
    PEL_EXPORT(SetEnvironmentVariableW),
    PEL_EXPORT(SetLastError),
    PEL_EXPORT(SetProcessPreferredUILanguages),
    PEL_EXPORT(VerSetConditionMask),
    PEL_EXPORT(VerifyVersionInfoW),
    PEL_EXPORT(WideCharToMultiByte),
};
// The installer's library, for custom actions.
const Export kMsi[] = {
    PEL_EXPORT(MsiCloseHandle),
    PEL_EXPORT(MsiGetPropertyW),
};
const struct
{
    WORD ordinal;
    FARPROC address;
} kMsiOrdinals[] = {{MSI_ORDINAL_GET_PROPERTY_W, reinterpret_cast<FARPROC>(&MsiGetPropertyW)}};
#undef PEL_EXPORT

// Only the address of this character matters: it gives the built-in module a unique non-null
// handle that no dlopen call stands behind. It must not be passed to dlsym or dlclose.
char g_kernel32Tag;
HMODULE kernel32Module()
{
    return reinterpret_cast<HMODULE>(&g_kernel32Tag);
}
char g_msiTag;
HMODULE msiModule()
{
    return reinterpret_cast<HMODULE>(&g_msiTag);
}

// One entry per dlopen handle. Code loads and data loads are counted apart, since only the former
// run DllMain, and the entry goes when both counts reach zero. Each counted load also holds one
// dlopen reference, which FreeLibrary gives back.
struct Loaded
{
    unsigned references = 0;
    unsigned dataReferences = 0; // loads as a data file
    fs::path file;
    // Set once the exit handler has picked the library, because that handler is registered once
    // per first load and so can run several times.
    bool exitDetached = false;
};

// Bit 0 marks a handle that came from a data load. It relies on dlopen handles being aligned, with
// that bit clear, and it must be stripped before the handle is used as a map key or passed to the
// dl functions.
constexpr uintptr_t kDataFileTag = 1;

struct Modules
{
    // Guards the fields below. It is not recursive, so it must be released before DllMain or an
    // event runs, as either may load or free libraries itself.
    std::mutex lock;
    std::map<HMODULE, Loaded> loaded; // dlopen handles
    std::string hidden;
    plat::win32::ModuleEvent attached = nullptr;
    plat::win32::ModuleEvent detaching = nullptr;
};
Modules &modules()
{
    static Modules *m = new Modules; // used until the process's last moment
    return *m;
}

bool isBuiltIn(std::wstring_view name, std::wstring_view library)
{
    size_t slash = name.find_last_of(L"\\/");
    if (slash != std::wstring_view::npos)
        name.remove_prefix(slash + 1);
    if (name.size() > 4 && plat::equalsNoCase(name.substr(name.size() - 4), L".dll"))
        name.remove_suffix(4);
    return plat::equalsNoCase(name, library);
}

// The file a library name stands for, or nullopt with the error.
std::optional<fs::path> findLibrary(const std::wstring &name, DWORD &error)
{
    using namespace plat::win32;
    std::vector<std::wstring> candidates;
    // A name with a separator or a colon is tried only as given. A bare name is looked for beside
    // the program, then in the current directory, then in System32, and the first regular file
    // found wins.
    if (name.find_first_of(L"\\/:") != std::wstring::npos)
        candidates.push_back(name);
    else
    {
        wchar_t self[MAX_PATH];
        DWORD length = GetModuleFileNameW(nullptr, self, MAX_PATH);
        std::wstring program(self, length);
        size_t slash = program.rfind(L'\\');
        if (length && slash != std::wstring::npos)
            candidates.push_back(program.substr(0, slash + 1) + name);
        std::wstring current = currentDirectory();
        candidates.push_back(current + (current.ends_with(L'\\') ? L"" : L"\\") + name);
        candidates.push_back(L"C:\\Windows\\System32\\" + name);
    }
    // The one error reported for a failed search; why a single candidate did not resolve is
    // dropped. On success the caller should not look at it.
    error = ERROR_MOD_NOT_FOUND;
    for (const std::wstring &candidate : candidates)
    {
        DWORD ignored;
        auto file = resolvePath(candidate, ignored);
        std::error_code ec;
        if (file && fs::is_regular_file(*file, ec))
            return file;
    }
    return std::nullopt;
}

// The library's file opened with dlopen, or null with the error set.
void *openLibrary(LPCWSTR name, std::optional<fs::path> *file)
{
    DWORD error;
    *file = findLibrary(name, error);
    if (!*file)
    {
        SetLastError(error);
        return nullptr;
    }
    // RTLD_NOW makes a missing symbol fail here, where it can be reported, and not at some later
    // call. RTLD_LOCAL keeps the library's symbols out of the global scope, which matters as many
    // libraries export the same name, DllMain.
    void *handle = ::dlopen((*file)->c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle)
        SetLastError(ERROR_BAD_EXE_FORMAT);
    return handle;
}

// Used by FreeLibrary when no listener is set, so that a non-null pointer there can also mean that
// the last code reference is gone.
void noEvent(HMODULE)
{
}

typedef BOOL(WINAPI *PDLL_MAIN)(HINSTANCE, DWORD, LPVOID);

// Runs a library's DllMain, when it has one; TRUE without.
BOOL runEntry(HMODULE module, DWORD reason, LPVOID reserved)
{
    void *entry = ::dlsym(module, "DllMain");
    if (!entry)
        return TRUE;
    return reinterpret_cast<PDLL_MAIN>(entry)(static_cast<HINSTANCE>(module), reason, reserved);
}

// At exit every library still loaded hears its detach, before the run-time destroys its globals:
// the handler is registered after each first load, so it runs ahead of what that load registered.
void detachAtExit()
{
    // The handles are collected and marked under the lock but notified after it is released, since
    // a DllMain may call back into this module table.
    std::vector<HMODULE> still;
    {
        Modules &m = modules();
        std::lock_guard<std::mutex> guard(m.lock);
        for (auto &[handle, entry] : m.loaded)
            if (entry.references && !entry.exitDetached)
            {
                entry.exitDetached = true;
                still.push_back(handle);
            }
    }
    // The non-null reserved argument is how DllMain tells process exit from FreeLibrary, which
    // passes null.
    for (HMODULE module : still)
        runEntry(module, DLL_PROCESS_DETACH, reinterpret_cast<LPVOID>(1));
}

} // namespace

HMODULE WINAPI LoadLibraryW(LPCWSTR lpLibFileName)
{
    if (!lpLibFileName || !*lpLibFileName)
    {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    // Built-in modules are not counted: they can be loaded any number of times, and FreeLibrary
    // accepts their handles without doing anything.
    if (isBuiltIn(lpLibFileName, L"kernel32"))
        return kernel32Module();
    if (isBuiltIn(lpLibFileName, L"msi"))
        return msiModule();
    std::optional<fs::path> file;
    void *handle = openLibrary(lpLibFileName, &file);
    if (!handle)
        return nullptr;
    Modules &m = modules();
    bool first = false;
    plat::win32::ModuleEvent attached = nullptr;
    {
        // dlopen returns the same handle for a library that is already open, so repeated loads
        // meet in one entry. Two loads in a row give references 1 and then 2, and only the first
        // runs the steps below.
        std::lock_guard<std::mutex> guard(m.lock);
        Loaded &entry = m.loaded[static_cast<HMODULE>(handle)];
        entry.file = *file;
        first = ++entry.references == 1;
        attached = m.attached;
    }
    if (first)
        std::atexit(detachAtExit);
    // The listener hears of the module before its DllMain runs, so whatever it sets up is there
    // for the library's own start. The pointer was copied under the lock; the call is made without
    // it.
    if (first && attached)
        attached(static_cast<HMODULE>(handle));
    if (first && !runEntry(static_cast<HMODULE>(handle), DLL_PROCESS_ATTACH, nullptr))
    {
        {
            std::lock_guard<std::mutex> guard(m.lock);
            m.loaded.erase(static_cast<HMODULE>(handle));
        }
        ::dlclose(handle);
        SetLastError(ERROR_DLL_INIT_FAILED);
        return nullptr;
    }
    return static_cast<HMODULE>(handle);
}

HMODULE WINAPI LoadLibraryExW(LPCWSTR lpLibFileName, HANDLE hFile, DWORD dwFlags)
{
    constexpr DWORD dataFile =
        LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE | LOAD_LIBRARY_AS_DATAFILE_EXCLUSIVE;
    // A file handle or a flag outside this list is refused, not ignored, so a caller learns that
    // its request has no effect here.
    if (hFile || (dwFlags & ~(dataFile | DONT_RESOLVE_DLL_REFERENCES | LOAD_WITH_ALTERED_SEARCH_PATH)))
    {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    // Without a data flag this is an ordinary load. The built-in modules have no file to open, so
    // they take that path even when asked for as data.
    if (!(dwFlags & dataFile) ||
        (lpLibFileName && (isBuiltIn(lpLibFileName, L"kernel32") || isBuiltIn(lpLibFileName, L"msi"))))
        return LoadLibraryW(lpLibFileName);
    if (!lpLibFileName || !*lpLibFileName)
    {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    // The library's resource table registers itself as it loads; nothing of it is started.
    std::optional<fs::path> file;
    void *handle = openLibrary(lpLibFileName, &file);
    if (!handle)
        return nullptr;
    // Only the data count rises, so a later LoadLibraryW of the same file still sees its first
    // code load and runs DllMain. The returned handle differs from the map key by the tag bit.
    Modules &m = modules();
    std::lock_guard<std::mutex> guard(m.lock);
    Loaded &entry = m.loaded[static_cast<HMODULE>(handle)];
    entry.file = *file;
    ++entry.dataReferences;
    return reinterpret_cast<HMODULE>(reinterpret_cast<uintptr_t>(handle) | kDataFileTag);
}

namespace plat::win32
{
std::optional<fs::path> moduleFile(HMODULE module);
}

std::optional<fs::path> plat::win32::moduleFile(HMODULE module)
{
    Modules &m = modules();
    std::lock_guard<std::mutex> guard(m.lock);
    // With the tag cleared, code and data handles find the same entry. The built-in modules are
    // not in the map and give nullopt.
    auto it = m.loaded.find(reinterpret_cast<HMODULE>(reinterpret_cast<uintptr_t>(module) & ~kDataFileTag));
    if (it == m.loaded.end())
        return std::nullopt;
    return it->second.file;
}

FARPROC WINAPI GetProcAddress(HMODULE hModule, LPCSTR lpProcName)
{
    if (hModule == msiModule())
    {
        auto ordinal = reinterpret_cast<uintptr_t>(lpProcName);
        // Win32 passes an ordinal in place of the name pointer, as a value below 0x10000. This has
        // to be tested before the argument is read as a string, since such a value points to
        // nothing.
        if (ordinal < 0x10000)
        {
            for (const auto &e : kMsiOrdinals)
                if (e.ordinal == ordinal)
                    return e.address;
        }
        else
            for (const Export &e : kMsi)
                if (std::string_view(e.name) == lpProcName)
                    return e.address;
        SetLastError(ERROR_PROC_NOT_FOUND);
        return nullptr;
    }
    Modules &m = modules();
    std::lock_guard<std::mutex> guard(m.lock);
    const uintptr_t ordinal = reinterpret_cast<uintptr_t>(lpProcName);
    if (ordinal < 0x10000)
    {
        // By ordinal: through the table the library exports beside its names.
        if (!m.loaded.count(hModule))
        {
            // Kernel32 is a valid module that offers no ordinals here, so its error differs from
            // that of an unknown handle.
            SetLastError(hModule == kernel32Module() ? ERROR_PROC_NOT_FOUND : ERROR_INVALID_HANDLE);
            return nullptr;
        }
        auto table = static_cast<const PEL_ORDINAL_EXPORT *>(::dlsym(hModule, PEL_ORDINAL_TABLE_SYMBOL));
        // Ordinal 0 is also what a null name looks like, so a null lpProcName ends as
        // ERROR_PROC_NOT_FOUND.
        const PEL_ORDINAL_EXPORT *entry =
            ordinal ? PelFindOrdinal(table, static_cast<WORD>(ordinal)) : nullptr;
        if (!entry || !entry->Address)
        {
            SetLastError(ERROR_PROC_NOT_FOUND);
            return nullptr;
        }
        return reinterpret_cast<FARPROC>(entry->Address);
    }
    if (hModule == kernel32Module())
    {
        if (m.hidden != lpProcName)
            for (const Export &e : kKernel32)
                if (std::string_view(e.name) == lpProcName)
                    return e.address;
        SetLastError(ERROR_PROC_NOT_FOUND);
        return nullptr;
    }
    // A library loaded only as data has an entry but no code references, so its names cannot be
    // looked up. count() comes first because operator[] alone would insert an entry for an unknown
    // handle.
    if (!m.loaded.count(hModule) || !m.loaded[hModule].references)
    {
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    void *address = ::dlsym(hModule, lpProcName);
    if (!address)
    {
        SetLastError(ERROR_PROC_NOT_FOUND);
        return nullptr;
    }
    return reinterpret_cast<FARPROC>(address);
}

// Counts code loads only. The path goes through the same search as a load, so a bare name works
// here too, and 0 stands for both not found and not loaded.
unsigned plat::win32::moduleReferences(LPCWSTR path)
{
    DWORD error;
    auto file = path ? findLibrary(path, error) : std::nullopt;
    if (!file)
        return 0;
    std::error_code ec;
    Modules &m = modules();
    std::lock_guard<std::mutex> guard(m.lock);
    // Files are compared by identity, not by spelling, so two paths to one file match. The error
    // code keeps a failed comparison from throwing.
    for (const auto &[handle, entry] : m.loaded)
        if (fs::equivalent(entry.file, *file, ec))
            return entry.references;
    return 0;
}

void plat::win32::setModuleEvents(ModuleEvent attached, ModuleEvent detaching)
{
    // Both pointers change under one lock, so no load or free sees half of the change. Null turns
    // an event off; libraries already loaded are not announced to a new listener.
    Modules &m = modules();
    std::lock_guard<std::mutex> guard(m.lock);
    m.attached = attached;
    m.detaching = detaching;
}

BOOL WINAPI FreeLibrary(HMODULE hLibModule)
{
    if (hLibModule == kernel32Module() || hLibModule == msiModule())
        return TRUE;
    Modules &m = modules();
    plat::win32::ModuleEvent detaching = nullptr;
    {
        std::lock_guard<std::mutex> guard(m.lock);
        // The tag says which count to lower and has to be read before the next line strips it.
        const bool dataFile = reinterpret_cast<uintptr_t>(hLibModule) & kDataFileTag;
        hLibModule = reinterpret_cast<HMODULE>(reinterpret_cast<uintptr_t>(hLibModule) & ~kDataFileTag);
        auto it = m.loaded.find(hLibModule);
        // Each kind of handle can give back only its own loads: for a library loaded once as data,
        // freeing the untagged handle fails with ERROR_INVALID_HANDLE.
        if (it == m.loaded.end() || (dataFile ? it->second.dataReferences : it->second.references) == 0)
        {
            SetLastError(ERROR_INVALID_HANDLE);
            return FALSE;
        }
        unsigned &count = dataFile ? it->second.dataReferences : it->second.references;
        // Only the last code reference triggers a detach; giving back a data load never does.
        if (--count == 0 && !dataFile)
            detaching = m.detaching ? m.detaching : noEvent;
        if (!it->second.references && !it->second.dataReferences)
            m.loaded.erase(it);
    }
    // This must come before dlclose, which may unmap the code that DllMain and the listener still
    // need. The entry may already be gone from the map, so only the handle is used.
    if (detaching)
    {
        detaching(hLibModule);
        runEntry(hLibModule, DLL_PROCESS_DETACH, nullptr);
    }
    ::dlclose(hLibModule);
    // The events are set by the window layer, a library itself: when the last library that
    // brought it in goes, it goes too, and its events must not be called after it.
    std::lock_guard<std::mutex> guard(m.lock);
    // dladdr returns zero when the address lies in no loaded object, which shows that the
    // listener's own library has just been unmapped.
    Dl_info where;
    if (m.detaching && !::dladdr(reinterpret_cast<void *>(m.detaching), &where))
        m.attached = m.detaching = nullptr;
    return TRUE;
}

namespace
{

std::atomic<uint32_t> g_failSkip{0};
std::atomic<uint32_t> g_failCount{0};
std::atomic<size_t> g_liveTask{0};

// Decides whether this allocation is one of those set to fail. After failTaskAllocations(2, 1) the
// first two calls lower skip to 1 and then 0 and succeed, the third lowers count to 0 and fails,
// and later ones succeed.
bool taskAllocationFails()
{
    if (!g_failCount.load())
        return false;
    uint32_t skip = g_failSkip.load();
    // A failed exchange reloads skip, so the loop ends when this thread has taken one step or none
    // are left. The variable keeps the value from before the step; non-zero therefore means that
    // this call was skipped.
    while (skip && !g_failSkip.compare_exchange_weak(skip, skip - 1))
    {
    }
    if (skip)
        return false;
    uint32_t count = g_failCount.load();
    while (count && !g_failCount.compare_exchange_weak(count, count - 1))
    {
    }
    return count != 0;
}

} // namespace

LPVOID WINAPI CoTaskMemAlloc(SIZE_T cb)
{
    if (taskAllocationFails())
        return nullptr;
    // malloc(0) may return null, which a caller would take for lack of memory, so an empty request
    // still gets a block of its own.
    void *p = std::malloc(cb ? cb : 1);
    if (p)
        ++g_liveTask;
    return p;
}

LPVOID WINAPI CoTaskMemRealloc(LPVOID pv, SIZE_T cb)
{
    if (!pv)
        return CoTaskMemAlloc(cb);
    if (!cb)
    {
        CoTaskMemFree(pv);
        return nullptr;
    }
    // On failure, forced or real, the old block stays valid and still belongs to the caller. The
    // live count does not change, because a resized block is still one block.
    if (taskAllocationFails())
        return nullptr;
    return std::realloc(pv, cb);
}

void WINAPI CoTaskMemFree(LPVOID pv)
{
    if (!pv)
        return;
    std::free(pv);
    --g_liveTask;
}

namespace plat::win32
{

void failTaskAllocations(uint32_t skip, uint32_t count)
{
    // Clearing the count first switches failures off while skip changes, so another thread cannot
    // pair the new skip with the old count.
    g_failCount = 0;
    g_failSkip = skip;
    g_failCount = count;
}

// Blocks handed out and not yet freed; a difference between two readings shows a leak in between.
size_t liveTaskAllocations()
{
    return g_liveTask.load();
}

void hideKernel32Export(const std::string &name)
{
    Modules &m = modules();
    std::lock_guard<std::mutex> guard(m.lock);
    // One name is hidden at a time: a new call replaces the last. Addresses already handed out
    // keep working.
    m.hidden = name;
}

} // namespace plat::win32
