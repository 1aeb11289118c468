// Driver packages: the store copy, applying a package and taking it back.
#include "difxapi.h"
#include "windows.h"

#include "device_link.h"
#include "plat/security.h"
#include "plat/win32/identity.h"
#include "plat/win32/inf_file.h"
#include "plat/wstr.h"
#include "win_paths.h"

#include <algorithm>
#include <cstdio>
#include <cwctype>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <sstream>
#include <vector>

namespace fs = std::filesystem;

namespace
{

// Installs, looks up and uninstalls driver packages through files in a store folder and registry
// keys under HKEY_LOCAL_MACHINE. Each entry point first loads the package: it parses the INF,
// reads the files it names and hashes them into a store folder name. Installing copies those files
// to the store, then applies the INF from them, recording an undo step ahead of a change so that a
// failed step can be rolled back. A registry marker per INF name says which store copy was applied
// last, and uninstalling consults it before touching services or values. The log callback is the
// one piece of state shared between calls.
constexpr wchar_t kStore[] = L"C:\\Windows\\System32\\DRVSTORE\\";
// The store copy a package was last applied from, per INF name.
constexpr wchar_t kInstalledKey[] = L"SYSTEM\\CurrentControlSet\\Control\\DriverPackages";
// Ends in a backslash because service names are appended to it directly; kInstalledKey has none,
// so its users add their own separator.
constexpr wchar_t kServicesKey[] = L"SYSTEM\\CurrentControlSet\\Services\\";

// Guards the callback and its context as a pair, so that a callback is not called with the context
// of another.
std::mutex g_logLock;
DIFXAPILOGCALLBACK_W g_log = nullptr;
PVOID g_logContext = nullptr;

// The pair is copied under the lock and called after its release, so a callback may itself call
// SetDifxLogCallbackW without deadlocking on the non-recursive mutex. It follows that a callback
// just replaced can still be running or about to run with its old context.
void say(DIFXAPI_LOG type, DWORD error, const std::wstring &text)
{
    DIFXAPILOGCALLBACK_W log;
    PVOID context;
    {
        std::lock_guard<std::mutex> guard(g_logLock);
        log = g_log;
        context = g_logContext;
    }
    if (log)
        log(type, error, text.c_str(), context);
}

// Hands the error back so that a caller can log and return in one statement. Errors from
// loadPackage and storeCopyOf went through here already, which is why their callers return them as
// they are.
DWORD failWith(DWORD error, const std::wstring &text)
{
    say(DIFXAPI_ERROR, error, text);
    return error;
}

std::wstring lower(std::wstring text)
{
    for (wchar_t &c : text)
        c = wchar_t(std::towlower(c));
    return text;
}

// BA and SY are the SDDL abbreviations for the built-in Administrators group and Local System;
// membership of either is enough.
bool mayInstall()
{
    plat::security::Token token = plat::win32::processToken();
    return token.isMember(plat::security::Sid::literal(L"BA")) ||
           token.isMember(plat::security::Sid::literal(L"SY"));
}

// Being unable to get the link counts as a machine that is not running, and the reason is dropped.
// The answer decides whether a reboot is asked for.
bool machineRuns()
{
    DWORD error = 0;
    return plat::win32::Link::get(error) != nullptr;
}

// A file that cannot be opened gives nullopt, while an empty one gives an empty string. copyInto
// relies on the difference: undoing removes a file that was absent but restores one that was
// empty.
std::optional<std::string> readFile(const fs::path &file)
{
    std::ifstream in(file, std::ios::binary);
    if (!in)
        return std::nullopt;
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Filled by loadPackage. Mind the separators: folder ends in a backslash, storeFolder does not.
// storeCopyOf may replace the computed storeFolder with the folder the INF lies in.
struct Package
{
    std::wstring infPath; // as given, full
    std::wstring folder;  // "C:\...\" of the INF
    std::wstring infName; // "Pelmora.inf"
    fs::path infFile;
    plat::win32::InfPackage inf;
    std::vector<std::wstring> files; // the INF and its source files, by name
    std::wstring storeFolder;        // "C:\Windows\System32\DRVSTORE\Pelmora_<hash>"
};

// Cuts at the last dot, so "Pelmora.inf" gives "Pelmora" and "a.b.inf" gives "a.b"; a name without
// a dot is returned whole.
std::wstring stem(const std::wstring &name)
{
    size_t dot = name.rfind(L'.');
    return dot == std::wstring::npos ? name : name.substr(0, dot);
}

// Reads and checks a package; ERROR_SUCCESS or the error, logged.
DWORD loadPackage(PCWSTR infPath, Package &package)
{
    if (!infPath || !*infPath)
        return failWith(ERROR_INVALID_PARAMETER, L"no INF path");
    DWORD error = 0;
    // Two forms of one path are needed: the full Windows spelling, from which names and folders
    // are cut, and the resolved path, which the file functions open.
    auto full = plat::win32::fullPathName(infPath, error);
    auto file = plat::win32::resolvePath(infPath, error);
    if (!full || !file)
        return failWith(ERROR_FILE_NOT_FOUND, std::wstring(L"INF not found: ") + infPath);
    package.infPath = *full;
    // The backslash stays with the folder: "C:\drv\Pelmora.inf" splits into "C:\drv\" and
    // "Pelmora.inf", so file names can be appended without a separator.
    size_t slash = full->rfind(L'\\');
    package.folder = full->substr(0, slash + 1);
    package.infName = full->substr(slash + 1);
    package.infFile = *file;
    auto text = readFile(*file);
    if (!text)
        return failWith(ERROR_FILE_NOT_FOUND, L"INF not found: " + package.infPath);
    std::wstring why;
    auto inf = plat::win32::parseInfPackage(*text, &why);
    if (!inf)
        return failWith(ERROR_GENERAL_SYNTAX, package.infPath + L": " + why);
    package.inf = std::move(*inf);
    package.files.push_back(package.infName);
    // The INF stays first and the source files keep the INF's order. The hash below depends on
    // that order, so changing it would give existing packages new store folders.
    for (const std::wstring &name : package.inf.sourceFiles)
        package.files.push_back(name);
    // FNV-1a over each file's name and bytes: the same package lands in the same copy.
    uint64_t hash = 0xcbf29ce484222325ull;
    // Captures the hash by reference, so the state runs on from one name or file to the next
    // instead of starting again.
    auto mix = [&](const std::string &bytes) {
        for (unsigned char c : bytes)
        {
            hash ^= c;
            hash *= 0x100000001b3ull;
        }
    };
    // Every listed file has to be readable here, before anything on the machine changes. The names
    // are lowercased for the hash, so listing "A.SYS" or "a.sys" makes no difference to the
    // digits.
    for (const std::wstring &name : package.files)
    {
        auto source = plat::win32::resolvePath(package.folder + name, error);
        auto bytes = source ? readFile(*source) : std::nullopt;
        if (!bytes)
            return failWith(ERROR_FILE_NOT_FOUND, L"package file not found: " + package.folder + name);
        mix(plat::wideToUtf8(lower(name)));
        mix(*bytes);
    }
    // Sixteen hex digits and the terminator. Zero padding keeps the suffix at one length, so a
    // hash of 0x1f ends in "000000000000001f".
    wchar_t digits[17];
    std::swprintf(digits, 17, L"%016llx", static_cast<unsigned long long>(hash));
    package.storeFolder = std::wstring(kStore) + stem(package.infName) + L"_" + digits;
    return ERROR_SUCCESS;
}

// For callers that need just the resolved path or its absence; the error code is dropped.
std::optional<fs::path> local(const std::wstring &path)
{
    DWORD error = 0;
    return plat::win32::resolvePath(path, error);
}

// What a call changed, undone in reverse order when a later step fails.
class Undo
{
  public:
    // Callers add a step before making the change it reverts, so a change that fails halfway is
    // covered too. A step must therefore cope with its change not having happened.
    void add(std::function<void()> step)
    {
        steps_.push_back(std::move(step));
    }
    // Reverse order matters when two steps touch one value: the second remembered what the first
    // wrote, so it has to be undone first for the original to come back last. Clearing the list
    // keeps a second run from repeating the steps.
    void run()
    {
        for (auto it = steps_.rbegin(); it != steps_.rend(); ++it)
            (*it)();
        steps_.clear();
    }
    // Called once everything has succeeded. The destructor runs no steps, so a function that fails
    // after changing something has to call run itself.
    void forget()
    {
        steps_.clear();
    }

  private:
    std::vector<std::function<void()>> steps_;
};

// The raw bytes with their type, string terminators included, so that an old value can be written
// back exactly as it was.
struct RegValue
{
    DWORD type = 0;
    std::vector<BYTE> data;
};

// Gives nullopt for a missing key, a missing value and a failed read alike; keyExists is there for
// callers that must tell the first two apart.
std::optional<RegValue> readValue(const std::wstring &key, const std::wstring &name)
{
    HKEY handle = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, key.c_str(), 0, KEY_READ, &handle) != ERROR_SUCCESS)
        return std::nullopt;
    RegValue value;
    DWORD size = 0;
    // Without a buffer this call reports just the type and the size in bytes, which the second
    // call then needs. Should the value grow in between, the second call fails and the result is
    // nullopt.
    LSTATUS status = RegQueryValueExW(handle, name.c_str(), nullptr, &value.type, nullptr, &size);
    if (status == ERROR_SUCCESS)
    {
        value.data.resize(size);
        status = RegQueryValueExW(handle, name.c_str(), nullptr, &value.type, value.data.data(), &size);
        value.data.resize(size);
    }
    RegCloseKey(handle);
    if (status != ERROR_SUCCESS)
        return std::nullopt;
    return value;
}

bool keyExists(const std::wstring &key)
{
    HKEY handle = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, key.c_str(), 0, KEY_READ, &handle) != ERROR_SUCCESS)
        return false;
    RegCloseKey(handle);
    return true;
}

// Creates the key and any missing parents on the way, so callers need not prepare it. The size is
// in bytes and, for strings, has to include the terminator.
DWORD writeValue(const std::wstring &key, const std::wstring &name, DWORD type, const void *data, size_t size)
{
    HKEY handle = nullptr;
    LSTATUS status = RegCreateKeyExW(HKEY_LOCAL_MACHINE, key.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                                     &handle, nullptr);
    if (status != ERROR_SUCCESS)
        return DWORD(status);
    status = RegSetValueExW(handle, name.c_str(), 0, type, static_cast<const BYTE *>(data), DWORD(size));
    RegCloseKey(handle);
    return DWORD(status);
}

// Opens the key instead of creating it, so removing a value that is not there leaves no empty key
// behind.
void deleteValue(const std::wstring &key, const std::wstring &name)
{
    HKEY handle = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, key.c_str(), 0, KEY_ALL_ACCESS, &handle) != ERROR_SUCCESS)
        return;
    RegDeleteValueW(handle, name.c_str());
    RegCloseKey(handle);
}

// RegDeleteKeyW refuses a key that still has subkeys, so the function calls itself for the
// children and removes the key last. A key that does not exist is simply skipped.
void deleteTree(const std::wstring &key)
{
    HKEY handle = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, key.c_str(), 0, KEY_ALL_ACCESS, &handle) != ERROR_SUCCESS)
        return;
    // Index 0 is asked for on each pass because deleting a subkey moves the following ones down; a
    // rising index would skip some.
    for (;;)
    {
        // A key name has at most 255 characters, plus the terminator. The length is set anew on
        // each pass because the call overwrites it with the length of the name found.
        wchar_t name[256];
        DWORD length = 256;
        if (RegEnumKeyExW(handle, 0, name, &length, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS)
            break;
        deleteTree(key + L"\\" + name);
    }
    RegCloseKey(handle);
    RegDeleteKeyW(HKEY_LOCAL_MACHINE, key.c_str());
}

// Splits the block at its terminators and stops at the first empty string: "a\0b\0\0" gives a and
// b. The bounds checks let it read a value whose final terminators are missing, and a value of
// another type gives an empty list.
std::vector<std::wstring> multiString(const RegValue &value)
{
    std::vector<std::wstring> items;
    if (value.type != REG_MULTI_SZ)
        return items;
    const wchar_t *text = reinterpret_cast<const wchar_t *>(value.data.data());
    size_t chars = value.data.size() / sizeof(wchar_t);
    for (size_t at = 0; at < chars && text[at];)
    {
        size_t end = at;
        while (end < chars && text[end])
            ++end;
        items.emplace_back(text + at, end - at);
        at = end + 1;
    }
    return items;
}

DWORD writeMultiString(const std::wstring &key, const std::wstring &name,
                       const std::vector<std::wstring> &items)
{
    std::wstring joined;
    // The terminator is added as a character, since an empty literal would add nothing. The items
    // a and b become "a\0b\0\0", five characters; an empty list becomes a single terminator.
    for (const std::wstring &item : items)
        joined += item + L'\0';
    joined += L'\0';
    return writeValue(key, name, REG_MULTI_SZ, joined.data(), joined.size() * sizeof(wchar_t));
}

// Sets a value as the entry says, with its undo.
DWORD applyEntry(const plat::win32::InfRegEntry &entry, const std::wstring &key, Undo &undo)
{
    // Both are read before any write, because writeValue creates the key and would make it look as
    // if it had existed.
    auto old = readValue(key, entry.value);
    bool existed = keyExists(key);
    // Three starting points need three reversals: a key that was absent is removed whole, an old
    // value is rewritten with its type and bytes, and a value new to an existing key is deleted.
    // The lambda holds copies, as it runs after this function has returned.
    undo.add([key, name = entry.value, old, existed] {
        if (!existed)
            deleteTree(key);
        else if (old)
            writeValue(key, name, old->type, old->data.data(), old->data.size());
        else
            deleteValue(key, name);
    });
    // Keeps the bits that name the value's type, the high word and bit 0, and drops those that say
    // how to write it: 0x00010008 becomes 0x00010000.
    ULONG type = entry.flags & 0xFFFF0001;
    if (type == INF_FLG_ADDREG_TYPE_MULTI_SZ)
    {
        std::vector<std::wstring> items;
        if (entry.flags & INF_FLG_ADDREG_APPEND)
            items = old ? multiString(*old) : items;
        // When appending, an item already present in any letter case is skipped, so with
        // "Kbdclass" in the list "kbdclass" adds nothing. The check runs on the growing list and
        // so also catches repeats within the entry. Without the append flag the entry's items are
        // written as given.
        for (const std::wstring &item : entry.data)
            if (!(entry.flags & INF_FLG_ADDREG_APPEND) ||
                std::none_of(items.begin(), items.end(),
                             [&](const std::wstring &have) { return lower(have) == lower(item); }))
                items.push_back(item);
        return writeMultiString(key, entry.value, items);
    }
    // The value that is already there wins and the entry still counts as applied. The undo step
    // then rewrites the same bytes.
    if ((entry.flags & INF_FLG_ADDREG_NOCLOBBER) && old)
        return ERROR_SUCCESS;
    if (type == INF_FLG_ADDREG_TYPE_DWORD)
    {
        // Base 0 lets the prefix choose the base: "16" and "0x10" both give 16, while "010" is
        // octal and gives 8.
        DWORD number = DWORD(std::stoul(entry.data.at(0), nullptr, 0));
        return writeValue(key, entry.value, REG_DWORD, &number, sizeof(number));
    }
    // An entry without data writes an empty string, terminator included.
    std::wstring text = entry.data.empty() ? std::wstring() : entry.data[0];
    return writeValue(key, entry.value, type == INF_FLG_ADDREG_TYPE_EXPAND_SZ ? REG_EXPAND_SZ : REG_SZ,
                      text.c_str(), (text.size() + 1) * sizeof(wchar_t));
}

// HKR stands for the service's own key: with the subkey "Parameters" it gives the service key plus
// "\Parameters", and without a subkey the service key itself. For other roots the subkey is the
// whole path, which the registry helpers open under HKEY_LOCAL_MACHINE.
std::wstring entryKey(const plat::win32::InfRegEntry &entry, const std::wstring &serviceKey)
{
    std::wstring base = entry.root == L"HKR" ? serviceKey : std::wstring();
    if (entry.subkey.empty())
        return base;
    return base.empty() ? entry.subkey : base + L"\\" + entry.subkey;
}

// A file is replaced, never written over: the machine may run what it holds (the kernel host maps the
// driver it loaded), and that keeps its bytes until the next boot loads the new ones.
bool replaceFile(const fs::path &file, const std::function<void(const fs::path &, std::error_code &)> &write)
{
    // The temporary file lies beside the target, as in "x.sys.difx~", so the rename stays within
    // one file system and swaps the file in a single step.
    fs::path temporary = file;
    temporary += ".difx~";
    std::error_code ec;
    write(temporary, ec);
    if (!ec)
        fs::rename(temporary, file, ec);
    // On failure the half-written temporary goes and the target still has its former content, as
    // the rename is the one step that touches it.
    if (ec)
    {
        std::error_code ignored;
        fs::remove(temporary, ignored);
    }
    return !ec;
}

DWORD copyInto(const std::wstring &from, const std::wstring &to, Undo &undo)
{
    auto source = local(from);
    auto target = local(to);
    if (!source || !target)
        return ERROR_PATH_NOT_FOUND;
    std::error_code ec;
    fs::create_directories(target->parent_path(), ec);
    // The old content is kept in memory until the undo list is run or dropped. It has to be read
    // before the replacement, after which these bytes can no longer be reached by name.
    auto old = readFile(*target);
    undo.add([file = *target, old] {
        std::error_code ignored;
        if (!old)
            fs::remove(file, ignored);
        else
            replaceFile(file, [&](const fs::path &temporary, std::error_code &error) {
                // Flushing before the check brings out write errors that buffering would hide;
                // replaceFile then leaves the current file in place.
                std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
                out << *old;
                if (!out.flush())
                    error = std::make_error_code(std::errc::io_error);
            });
    });
    // Whatever goes wrong while copying or renaming is reported as ERROR_ACCESS_DENIED;
    // ERROR_PATH_NOT_FOUND is kept for paths that do not resolve.
    return replaceFile(*target,
                       [&](const fs::path &temporary, std::error_code &error) {
                           fs::copy_file(*source, temporary, fs::copy_options::overwrite_existing, error);
                       })
               ? ERROR_SUCCESS
               : ERROR_ACCESS_DENIED;
}

// Returns the INF path recorded by apply, or an empty string, which matches no store path. The
// size check comes first because the terminator is subtracted below: an empty value would
// otherwise wrap to a huge length.
std::wstring installedCopy(const std::wstring &infName)
{
    auto value = readValue(std::wstring(kInstalledKey) + L"\\" + stem(infName), L"Store");
    if (!value || value->type != REG_SZ || value->data.size() < sizeof(wchar_t))
        return {};
    return std::wstring(reinterpret_cast<const wchar_t *>(value->data.data()),
                        value->data.size() / sizeof(wchar_t) - 1);
}

// Works through files, services and registry entries, and writes the marker last, so the marker
// appears once all the rest is in place. It stops at the first error without reverting anything:
// the caller owns the undo list and has to run it.
DWORD apply(const Package &package, const std::wstring &storeInf, Undo &undo)
{
    for (const plat::win32::InfFileCopy &copy : package.inf.copies)
    {
        std::wstring to = copy.destination + L"\\" + copy.file;
        if (DWORD error = copyInto(package.folder + copy.file, to, undo))
            return failWith(error, L"cannot copy " + copy.file + L" to " + copy.destination);
        say(DIFXAPI_INFO, 0, L"copied " + copy.file + L" to " + copy.destination);
    }
    for (const plat::win32::InfService &service : package.inf.services)
    {
        std::wstring key = std::wstring(kServicesKey) + service.name;
        bool existed = keyExists(key);
        // Removing a service key created here also takes its subkeys, whatever entries were
        // written below it.
        undo.add([key, existed] {
            if (!existed)
                deleteTree(key);
        });
        DWORD error = writeValue(key, L"Type", REG_DWORD, &service.type, sizeof(DWORD));
        // From here on the first error sticks and skips the remaining writes, so it is the one
        // reported.
        if (!error)
            error = writeValue(key, L"Start", REG_DWORD, &service.start, sizeof(DWORD));
        if (!error)
            error = writeValue(key, L"ErrorControl", REG_DWORD, &service.errorControl, sizeof(DWORD));
        if (!error)
            error = writeValue(key, L"ImagePath", REG_EXPAND_SZ, service.imagePath.c_str(),
                               (service.imagePath.size() + 1) * sizeof(wchar_t));
        // Display name and group are optional in the INF; an empty one leaves the value unwritten
        // instead of storing an empty string.
        if (!error && !service.displayName.empty())
            error = writeValue(key, L"DisplayName", REG_SZ, service.displayName.c_str(),
                               (service.displayName.size() + 1) * sizeof(wchar_t));
        if (!error && !service.group.empty())
            error = writeValue(key, L"Group", REG_SZ, service.group.c_str(),
                               (service.group.size() + 1) * sizeof(wchar_t));
        for (const plat::win32::InfRegEntry &entry : service.addReg)
            if (!error)
                error = applyEntry(entry, entryKey(entry, key), undo);
        if (error)
            return failWith(error, L"cannot write the service " + service.name);
        say(DIFXAPI_INFO, 0, L"service " + service.name + L" added");
    }
    for (const plat::win32::InfRegEntry &entry : package.inf.addReg)
        if (DWORD error = applyEntry(entry, entryKey(entry, L""), undo))
            return failWith(error, L"cannot write " + entry.subkey + L"\\" + entry.value);
    // The marker is keyed by the INF's name without its extension, so applying another build of
    // the same INF overwrites it and the newest store copy counts as the installed one.
    std::wstring marker = std::wstring(kInstalledKey) + L"\\" + stem(package.infName);
    auto old = readValue(marker, L"Store");
    undo.add([marker, old] {
        if (old)
            writeValue(marker, L"Store", old->type, old->data.data(), old->data.size());
        else
            deleteTree(marker);
    });
    return writeValue(marker, L"Store", REG_SZ, storeInf.c_str(), (storeInf.size() + 1) * sizeof(wchar_t));
}

// The store copy an INF stands for: the folder it lies in when that is a store copy, else the copy
// its files would make.
DWORD storeCopyOf(PCWSTR infPath, Package &package, std::wstring &storeInf)
{
    if (DWORD error = loadPackage(infPath, package))
        return error;
    // The INF's folder is taken as the store copy if it starts with the store path, in any letter
    // case, and has no further backslash after it, so a deeper folder does not count. This takes
    // precedence over the hash: an INF addressed inside the store stands for its own folder.
    std::wstring folder = package.folder.substr(0, package.folder.size() - 1);
    if (lower(folder).rfind(lower(kStore), 0) == 0 &&
        folder.find(L'\\', wcslen(kStore)) == std::wstring::npos)
        package.storeFolder = folder;
    storeInf = package.storeFolder + L"\\" + package.infName;
    auto copy = local(storeInf);
    std::error_code ec;
    if (!copy || !fs::is_regular_file(*copy, ec))
        return failWith(ERROR_DRIVER_PACKAGE_NOT_IN_STORE, L"not in the driver store: " + package.infPath);
    return ERROR_SUCCESS;
}

} // namespace

// Both fields change under one lock. A null callback turns logging off, since say checks for it.
VOID SetDifxLogCallbackW(DIFXAPILOGCALLBACK_W LogCallback, PVOID CallbackContext)
{
    std::lock_guard<std::mutex> guard(g_logLock);
    g_log = LogCallback;
    g_logContext = CallbackContext;
}

DWORD DriverPackageInstallW(PCWSTR DriverPackageInfPath, DWORD Flags, PCINSTALLERINFO_W, BOOL *pNeedReboot)
{
    // Cleared ahead of the checks, so a failing call also leaves a defined answer.
    if (pNeedReboot)
        *pNeedReboot = FALSE;
    const DWORD known = DRIVER_PACKAGE_REPAIR | DRIVER_PACKAGE_SILENT | DRIVER_PACKAGE_FORCE |
                        DRIVER_PACKAGE_LEGACY_MODE | DRIVER_PACKAGE_ONLY_IF_DEVICE_PRESENT;
    if (Flags & ~known)
        return failWith(ERROR_INVALID_FLAGS, L"flags outside the install's");
    if (!mayInstall())
        return failWith(ERROR_ACCESS_DENIED, L"only administrators install driver packages");
    Package package;
    // Flags, rights and package contents are all checked before the first change, so errors up to
    // here need no undo.
    if (DWORD error = loadPackage(DriverPackageInfPath, package))
        return error;
    // A package without hardware identifiers installs only in legacy mode.
    if (!(Flags & DRIVER_PACKAGE_LEGACY_MODE) || (Flags & DRIVER_PACKAGE_ONLY_IF_DEVICE_PRESENT))
        return failWith(ERROR_NO_SUCH_DEVINST, L"no device matches " + package.infName);
    say(DIFXAPI_INFO, 0, L"installing " + package.infPath);

    Undo undo;
    auto store = local(package.storeFolder);
    if (!store)
        return failWith(ERROR_PATH_NOT_FOUND, L"no driver store");
    std::error_code ec;
    // A new store folder gets its removal step first, which makes it run last, after the steps for
    // the files inside. A folder that was already there is kept, and the steps from copyInto
    // restore its files.
    bool fresh = !fs::exists(*store, ec);
    if (fresh)
        undo.add([folder = *store] {
            std::error_code ignored;
            fs::remove_all(folder, ignored);
        });
    DWORD error = ERROR_SUCCESS;
    // This can copy a file onto itself when the INF given already lies in its store copy; that
    // works because copyInto goes through a temporary file.
    for (const std::wstring &name : package.files)
        if (!error)
            error = copyInto(package.folder + name, package.storeFolder + L"\\" + name, undo);
    if (error)
    {
        undo.run();
        return failWith(error, L"cannot copy the package into the driver store");
    }
    say(DIFXAPI_INFO, 0, L"package copied to " + package.storeFolder);
    error = apply(package, package.storeFolder + L"\\" + package.infName, undo);
    if (error)
    {
        undo.run();
        return failWith(error, L"installation of " + package.infName + L" undone");
    }
    undo.forget();
    // Drivers already loaded stay in use until the next boot, so a reboot is requested only if the
    // machine is running.
    if (pNeedReboot)
        *pNeedReboot = machineRuns() ? TRUE : FALSE;
    say(DIFXAPI_SUCCESS, 0, L"installed " + package.infName);
    return ERROR_SUCCESS;
}

DWORD DriverPackageUninstallW(PCWSTR DriverPackageInfPath, DWORD Flags, PCINSTALLERINFO_W, BOOL *pNeedReboot)
{
    if (pNeedReboot)
        *pNeedReboot = FALSE;
    const DWORD known = DRIVER_PACKAGE_SILENT | DRIVER_PACKAGE_FORCE | DRIVER_PACKAGE_DELETE_FILES;
    if (Flags & ~known)
        return failWith(ERROR_INVALID_FLAGS, L"flags outside the uninstall's");
    if (!mayInstall())
        return failWith(ERROR_ACCESS_DENIED, L"only administrators uninstall driver packages");
    // Two packages are loaded: the one the caller names, which serves to find the store copy, and
    // the one in the store, whose INF drives the removal even if the caller's file differs.
    Package given;
    std::wstring storeInf;
    if (DWORD error = storeCopyOf(DriverPackageInfPath, given, storeInf))
        return error;
    // What was applied is read from the store's own copy.
    Package stored;
    if (DWORD error = loadPackage(storeInf.c_str(), stored))
        return error;
    // True when the marker names this very copy. If another copy of the same INF was applied
    // since, services, values and files belong to that one and are left alone; just this store
    // folder is removed.
    bool installed = lower(installedCopy(stored.infName)) == lower(storeInf);
    if (installed)
    {
        for (const plat::win32::InfRegEntry &entry : stored.inf.addReg)
        {
            std::wstring key = entryKey(entry, L"");
            auto old = readValue(key, entry.value);
            if (!old || !(entry.flags & INF_FLG_ADDREG_APPEND))
                continue;
            std::vector<std::wstring> items = multiString(*old);
            // Takes the package's items out in any letter case and keeps the others in order: from
            // A, B, C with "b" in the entry, A and C remain.
            std::erase_if(items, [&](const std::wstring &item) {
                return std::any_of(entry.data.begin(), entry.data.end(),
                                   [&](const std::wstring &ours) { return lower(ours) == lower(item); });
            });
            // A list the package started goes with its last item, as it came.
            if (items.empty())
                deleteValue(key, entry.value);
            else
                writeMultiString(key, entry.value, items);
        }
        for (const plat::win32::InfService &service : stored.inf.services)
            deleteTree(std::wstring(kServicesKey) + service.name);
        // Copied driver files stay on disk unless the caller asks for their deletion.
        if (Flags & DRIVER_PACKAGE_DELETE_FILES)
            for (const plat::win32::InfFileCopy &copy : stored.inf.copies)
                if (auto file = local(copy.destination + L"\\" + copy.file))
                {
                    std::error_code ec;
                    fs::remove(*file, ec);
                }
        deleteTree(std::wstring(kInstalledKey) + L"\\" + stem(stored.infName));
        say(DIFXAPI_INFO, 0, L"removed what " + stored.infName + L" installed");
    }
    if (auto folder = local(stored.storeFolder.empty() ? given.storeFolder : stored.folder))
    {
        std::error_code ec;
        fs::remove_all(*folder, ec);
    }
    // The && binds tighter than the conditional, so both must hold: something applied was removed,
    // and the machine is running.
    if (pNeedReboot)
        *pNeedReboot = installed && machineRuns() ? TRUE : FALSE;
    say(DIFXAPI_SUCCESS, 0, L"uninstalled " + storeInf);
    return ERROR_SUCCESS;
}

DWORD DriverPackageGetPathW(PCWSTR DriverPackageInfPath, PWSTR pDestInfPath, DWORD *pNumOfChars)
{
    // Checked first, as the count is read and written further down. When the lookup below fails,
    // the caller's count is left as it was.
    if (!pNumOfChars)
        return ERROR_INVALID_PARAMETER;
    Package package;
    std::wstring storeInf;
    if (DWORD error = storeCopyOf(DriverPackageInfPath, package, storeInf))
        return error;
    // Counts characters including the terminator, so a path of 60 needs 61. The caller's room is
    // saved before the needed size overwrites it; a call with a null buffer therefore reports the
    // size and returns ERROR_INSUFFICIENT_BUFFER.
    DWORD needed = DWORD(storeInf.size() + 1);
    DWORD room = *pNumOfChars;
    *pNumOfChars = needed;
    if (!pDestInfPath || room < needed)
        return ERROR_INSUFFICIENT_BUFFER;
    std::copy(storeInf.begin(), storeInf.end(), pDestInfPath);
    pDestInfPath[storeInf.size()] = 0;
    return ERROR_SUCCESS;
}
