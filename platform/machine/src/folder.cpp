/*
 * Creates machine folders, reads and writes their machine.json, and readies a machine for each
 * boot. createMachine builds the whole tree in a temporary folder beside the target and renames
 * it, so the final name appears only when everything is in place. loadConfig passes the parsed
 * file through configFromJson and validateConfig, and both prepareBoot and readStatus begin with
 * it. prepareBoot then empties what must not outlive a boot before it writes the new hardware
 * keys. Failures return false with a message in *error.
 */
#include "plat/machine/folder.h"
#include "plat/machine/pending_renames.h"

#include "plat/machine/disks.h"

#include "nt/cm_resources.h"
#include "plat/faults.h"
#include "plat/hive_text.h"
#include "plat/volume/volume_model.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace plat::machine
{
namespace
{

const wchar_t kDiskClassKey[] =
    L"SYSTEM\\CurrentControlSet\\Control\\Class\\{4d36e967-e325-11ce-bfc1-08002be10318}";
const wchar_t kCurrentVersionKey[] = L"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion";
const wchar_t kPhysicalMemoryKey[] = L"HARDWARE\\RESOURCEMAP\\System Resources\\Physical Memory";
const wchar_t kSystemDescriptionKey[] = L"HARDWARE\\DESCRIPTION\\System";

// Persistent keys every Windows installation has and the product's programs open.
const wchar_t *const kSeedKeys[] = {
    L"SYSTEM\\CurrentControlSet\\Services",
    kDiskClassKey,
    kCurrentVersionKey,
    L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Run",
    L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\RunOnce",
    L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall",
    L"SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application",
    L"SYSTEM\\CurrentControlSet\\Control\\DriverPackages",
    L"SYSTEM\\CurrentControlSet\\Control\\Session Manager",
};

std::string statusText(NTSTATUS status)
{
    char buf[16];
    std::snprintf(buf, sizeof(buf), "0x%08X", static_cast<unsigned>(status));
    return buf;
}

bool fail(std::string *error, std::string message)
{
    if (error)
        *error = std::move(message);
    return false;
}

// A failure injected at one step of machine creation, so tests can prove nothing is left behind.
bool injected(std::string_view step, std::string *error)
{
    // True means the step is to fail, the opposite sense of fail() and the build steps. Callers
    // therefore write "injected(...) || !step(...)", which skips the real work when a fault is
    // set.
    NTSTATUS status = Faults::hit("MachineCreate", step);
    if (NT_SUCCESS(status))
        return false;
    fail(error, "cannot create the machine: " + std::string(step) + " failed (" + statusText(status) + ")");
    return true;
}

// Uses a raw descriptor instead of a stream because the data has to be synced to the disk before
// the file counts as written.
bool writeFile(const fs::path &path, const std::string &text, std::string *error)
{
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0)
        return fail(error, "cannot write " + path.string() + ": " + std::strerror(errno));
    const char *p = text.data();
    size_t left = text.size();
    while (left)
    {
        // One write may take only part of the text, so the loop moves on by what was accepted. A
        // signal that interrupts the call before any byte is written just leads to another try.
        ssize_t n = ::write(fd, p, left);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
        {
            // Kept aside because close may overwrite errno before the message is built.
            int err = errno;
            ::close(fd);
            return fail(error, "cannot write " + path.string() + ": " + std::strerror(err));
        }
        p += n;
        left -= static_cast<size_t>(n);
    }
    // The contents must be on the disk before createMachine renames the folder. Otherwise a power
    // loss could leave a machine under its final name with an empty machine.json.
    bool ok = ::fsync(fd) == 0;
    ::close(fd);
    return ok || fail(error, "cannot write " + path.string() + ": " + std::strerror(errno));
}

NTSTATUS setString(plat::hive::Hive &hive, std::wstring_view key, std::wstring_view name,
                   std::wstring_view text)
{
    std::vector<UCHAR> data = plat::hive::stringData(text);
    return hive.setValue(key, name, REG_SZ, data.data(), data.size());
}

NTSTATUS setDword(plat::hive::Hive &hive, std::wstring_view key, std::wstring_view name, ULONG value)
{
    return hive.setValue(key, name, REG_DWORD, &value, sizeof(value));
}

bool seedRegistry(const fs::path &machine, const MachineConfig &config, std::string *error)
{
    plat::hive::Hive hive(machine);
    // One status runs through all the steps, and each step runs only while it is a success. The
    // first failure therefore stops the rest and is the one reported.
    NTSTATUS status = STATUS_SUCCESS;
    for (const wchar_t *key : kSeedKeys)
        if (NT_SUCCESS(status))
            status = hive.createKey(L"", key, {false, true}, nullptr, nullptr);
    // An empty value name sets the key's default value.
    if (NT_SUCCESS(status))
        status = setString(hive, kDiskClassKey, L"", L"Disk drives");
    if (NT_SUCCESS(status))
        status = setString(hive, kDiskClassKey, L"Class", L"DiskDrive");
    // Version 6.1.7601, for example, gives CurrentVersion "6.1", CurrentBuildNumber "7601" and the
    // product name "Windows 7 Professional", without the two Current...VersionNumber values.
    const WindowsVersion &v = config.windows;
    // Windows 10 keeps "6.3" in CurrentVersion for older readers and adds the numbers.
    std::wstring current =
        v.major >= 10 ? L"6.3" : std::to_wstring(v.major) + L"." + std::to_wstring(v.minor);
    if (NT_SUCCESS(status) && v.major >= 10)
        status = setDword(hive, kCurrentVersionKey, L"CurrentMajorVersionNumber", v.major);
    if (NT_SUCCESS(status) && v.major >= 10)
        status = setDword(hive, kCurrentVersionKey, L"CurrentMinorVersionNumber", v.minor);
    if (NT_SUCCESS(status))
        status = setString(hive, kCurrentVersionKey, L"CurrentVersion", current);
    if (NT_SUCCESS(status))
        status = setString(hive, kCurrentVersionKey, L"CurrentBuildNumber", std::to_wstring(v.build));
    if (NT_SUCCESS(status))
        status = setString(hive, kCurrentVersionKey, L"ProductName", productName(v));
    if (!NT_SUCCESS(status))
        return fail(error, "cannot create the machine's registry (" + statusText(status) + ")");
    return true;
}

bool readUnsigned(const nlohmann::json &j, const char *field, ULONGLONG max, ULONGLONG *out,
                  std::string *error)
{
    // The JSON library marks non-negative numbers it parses as unsigned, but a number set from a
    // signed C++ integer keeps the signed type, so that is accepted too when not negative.
    // Fractions such as 1.0 are refused.
    if (!j.is_number_unsigned() && !(j.is_number_integer() && j.get<long long>() >= 0))
        return fail(error, std::string("machine.json: ") + field + " must be a non-negative integer");
    ULONGLONG v = j.get<ULONGLONG>();
    // The limit is applied to the 64-bit value, so callers can narrow the result without losing
    // bits if max fits their type.
    if (v > max)
        return fail(error, std::string("machine.json: ") + field + " is too large");
    *out = v;
    return true;
}

} // namespace

fs::path configPath(const fs::path &machine)
{
    return machine / "machine.json";
}

fs::path disksDir(const fs::path &machine)
{
    return machine / "disks";
}

fs::path registryDir(const fs::path &machine)
{
    return machine / "registry";
}

fs::path driveDir(const fs::path &machine, char letter)
{
    return machine / "drives" / std::string(1, letter);
}

fs::path runDir(const fs::path &machine)
{
    return machine / "run";
}

std::string_view safeModeName(SafeMode mode)
{
    switch (mode)
    {
    case SafeMode::Minimal:
        return "minimal";
    case SafeMode::Network:
        return "network";
    // Covers SafeMode::Off as well as a value outside the enum.
    default:
        return "off";
    }
}

// Compares the text with safeModeName for each mode, so reading and printing share one set of
// words. A new mode has to be added to this list too. *mode is untouched when nothing matches.
bool parseSafeMode(std::string_view text, SafeMode *mode)
{
    for (SafeMode m : {SafeMode::Off, SafeMode::Minimal, SafeMode::Network})
        if (text == safeModeName(m))
        {
            *mode = m;
            return true;
        }
    return false;
}

std::string_view clockModeName(ClockMode mode)
{
    return mode == ClockMode::Virtual ? "virtual" : "real";
}

// Works like parseSafeMode, with clockModeName as the one source of the words.
bool parseClockMode(std::string_view text, ClockMode *mode)
{
    for (ClockMode m : {ClockMode::Real, ClockMode::Virtual})
        if (text == clockModeName(m))
        {
            *mode = m;
            return true;
        }
    return false;
}

std::string versionText(const WindowsVersion &version)
{
    return std::to_string(version.major) + "." + std::to_string(version.minor) + "." +
           std::to_string(version.build);
}

// Takes exactly three numbers joined by dots: "10.0.19045" gives 10, 0 and 19045. *version is
// written only when the whole text fits.
bool parseVersion(std::string_view text, WindowsVersion *version)
{
    ULONG parts[3];
    const char *p = text.data();
    const char *end = text.data() + text.size();
    for (int i = 0; i < 3; ++i)
    {
        if (i > 0)
        {
            if (p == end || *p != '.')
                return false;
            ++p;
        }
        // Each part must start with a digit, which refuses empty parts as in "10..1" or "10.0.".
        if (p == end || *p < '0' || *p > '9')
            return false;
        auto [next, ec] = std::from_chars(p, end, parts[i]);
        // A number too large for ULONG ends here.
        if (ec != std::errc())
            return false;
        p = next;
    }
    // Text after the third number is refused, so "10.0.19045.1" is not cut down to a valid
    // version.
    if (p != end)
        return false;
    *version = WindowsVersion{parts[0], parts[1], parts[2]};
    return true;
}

std::wstring productName(const WindowsVersion &version)
{
    if (version.major >= 10)
        return L"Windows 10 Pro"; // Windows 11 reports this too
    if (version.major == 6)
    {
        switch (version.minor)
        {
        case 0:
            return L"Windows Vista (TM) Business";
        case 1:
            return L"Windows 7 Professional";
        case 2:
            return L"Windows 8 Pro";
        case 3:
            return L"Windows 8.1 Pro";
        }
    }
    // Reached by major versions below 6 and by 6.x releases the switch does not list.
    return L"Windows";
}

// Accepts only two small letters, a dash and two capitals. "en-US" passes; "EN-us" and "zh-Hans"
// do not. The ranges are plain ASCII, so the host's own locale has no influence.
bool isLocaleName(std::string_view text)
{
    auto letters = [&](size_t from, size_t count, bool upper) {
        for (size_t i = from; i < from + count; ++i)
            if (!(upper ? (text[i] >= 'A' && text[i] <= 'Z') : (text[i] >= 'a' && text[i] <= 'z')))
                return false;
        return true;
    };
    // The length is tested first because the other tests index up to text[4].
    return text.size() == 5 && text[2] == '-' && letters(0, 2, false) && letters(3, 2, true);
}

// The rules shared by createMachine and configFromJson, so a machine that could be created can
// also be loaded. It checks only that disks is a list; loadDisks examines the entries.
bool validateConfig(const MachineConfig &config, std::string *error)
{
    if (!isLocaleName(config.uiLanguage))
        return fail(error,
                    "the UI language must be a locale name like en-US, not '" + config.uiLanguage + "'");
    for (const std::string &l : config.uiLanguages)
        if (!isLocaleName(l))
            return fail(error, "the installed UI languages must be locale names like en-US, not '" + l + "'");
    if (config.memoryMb == 0 || config.memoryMb > kMaxMemoryMb)
        return fail(error, "installed memory must be between 1 and " + std::to_string(kMaxMemoryMb) + " MB");
    if (!config.disks.is_array())
        return fail(error, "disks must be a list");
    if (config.architecture != "x64" && config.architecture != "x86")
        return fail(error, "the architecture must be x64 or x86, not '" + config.architecture + "'");
    // An available size of 0 passes and stands for "not set": configToJson then leaves the key
    // out.
    if (config.availableMemoryMb > config.memoryMb)
        return fail(error, "available memory cannot exceed the installed " + std::to_string(config.memoryMb) +
                               " MB");
    return true;
}

nlohmann::json configToJson(const MachineConfig &config)
{
    // safe_mode is stored as the enum's number but clock as its name, and configFromJson reads
    // them the same way. Renumbering SafeMode would change the meaning of saved machines.
    nlohmann::json json{
        {"memory_mb", config.memoryMb},
        {"windows",
         {{"major", config.windows.major},
          {"minor", config.windows.minor},
          {"build", config.windows.build},
          {"sp_major", config.windows.spMajor},
          {"sp_minor", config.windows.spMinor}}},
        {"safe_mode", static_cast<ULONG>(config.safeMode)},
        {"clock", std::string(clockModeName(config.clock))},
        {"disks", config.disks},
        {"ui_language", config.uiLanguage},
        {"ui_languages", config.uiLanguages},
    };
    // The keys from here on are written only when they hold something other than the usual value.
    // configFromJson leaves an absent key at MachineConfig's default, so those defaults have to
    // agree with the conditions here, or a saved machine reads back differently.
    if (!config.usb.is_null())
        json["usb"] = config.usb;
    if (config.architecture != "x64")
        json["architecture"] = config.architecture;
    if (config.availableMemoryMb)
        json["available_memory_mb"] = config.availableMemoryMb;
    if (config.wmiDelaySeconds)
        json["wmi_delay_seconds"] = config.wmiDelaySeconds;
    return json;
}

bool configFromJson(const nlohmann::json &json, MachineConfig *config, std::string *error)
{
    if (!json.is_object())
        return fail(error, "machine.json: not a JSON object");
    // Everything is read into a local copy that starts with the defaults. Absent keys keep them,
    // unknown keys are ignored, and *config changes only after the final validation.
    MachineConfig c;
    ULONGLONG v;
    if (json.contains("memory_mb"))
    {
        if (!readUnsigned(json["memory_mb"], "memory_mb", kMaxMemoryMb, &v, error))
            return false;
        c.memoryMb = v;
    }
    if (json.contains("windows"))
    {
        const nlohmann::json &w = json["windows"];
        if (!w.is_object())
            return fail(error, "machine.json: windows must be an object with major, minor and build");
        // The two arrays run in parallel: names[i] is read into fields[i], so a new field needs
        // its entry at the same place in both. The first three may use the full ULONG range, while
        // the service pack numbers stop at MAXUSHORT.
        ULONG *fields[] = {&c.windows.major, &c.windows.minor, &c.windows.build, &c.windows.spMajor,
                           &c.windows.spMinor};
        const char *names[] = {"major", "minor", "build", "sp_major", "sp_minor"};
        for (int i = 0; i < 5; ++i)
        {
            if (!w.contains(names[i]))
                continue;
            if (!readUnsigned(w[names[i]], (std::string("windows.") + names[i]).c_str(),
                              i < 3 ? MAXULONG : MAXUSHORT, &v, error))
                return false;
            *fields[i] = static_cast<ULONG>(v);
        }
    }
    if (json.contains("safe_mode"))
    {
        // The limit is checked before the cast, so a stray number cannot become a SafeMode.
        if (!readUnsigned(json["safe_mode"], "safe_mode", 2, &v, error))
            return false;
        c.safeMode = static_cast<SafeMode>(v);
    }
    if (json.contains("clock"))
    {
        const nlohmann::json &clock = json["clock"];
        // is_string comes first because get<std::string>() throws on another type.
        if (!clock.is_string() || !parseClockMode(clock.get<std::string>(), &c.clock))
            return fail(error, "machine.json: clock must be \"real\" or \"virtual\"");
    }
    if (json.contains("disks"))
        c.disks = json["disks"];
    if (json.contains("usb"))
        c.usb = json["usb"];
    if (json.contains("ui_language"))
    {
        if (!json["ui_language"].is_string())
            return fail(error, "machine.json: ui_language must be a locale name");
        c.uiLanguage = json["ui_language"].get<std::string>();
    }
    if (json.contains("ui_languages"))
    {
        const nlohmann::json &list = json["ui_languages"];
        // Each element is tested because the conversion to strings below would throw on a number
        // or an object. An empty list is accepted.
        if (!list.is_array() ||
            !std::all_of(list.begin(), list.end(), [](const nlohmann::json &j) { return j.is_string(); }))
            return fail(error, "machine.json: ui_languages must be a list of locale names");
        c.uiLanguages = list.get<std::vector<std::string>>();
    }
    if (json.contains("architecture"))
    {
        if (!json["architecture"].is_string())
            return fail(error, "machine.json: architecture must be \"x64\" or \"x86\"");
        c.architecture = json["architecture"].get<std::string>();
    }
    if (json.contains("available_memory_mb"))
    {
        if (!readUnsigned(json["available_memory_mb"], "available_memory_mb", kMaxMemoryMb, &v, error))
            return false;
        c.availableMemoryMb = v;
    }
    if (json.contains("wmi_delay_seconds"))
    {
        if (!readUnsigned(json["wmi_delay_seconds"], "wmi_delay_seconds", kMaxWmiDelaySeconds, &v, error))
            return false;
        c.wmiDelaySeconds = v;
    }
    // validateConfig also serves settings that come from no file, so the file name is put in front
    // here. The old message is read through *error, so error must not be null.
    if (!validateConfig(c, error))
        return fail(error, "machine.json: " + *error);
    *config = std::move(c);
    return true;
}

bool createMachine(const fs::path &machine, const MachineConfig &requested, std::string *error,
                   const std::vector<DiskRequest> &disks)
{
    MachineConfig config = requested;
    if (!validateConfig(config, error))
        return false;
    std::error_code ec;
    // The path is made absolute so that it has a parent to build in. A name such as "machines/a/"
    // keeps its slash here and has an empty filename, which the next lines cut off.
    fs::path target = fs::absolute(machine, ec).lexically_normal();
    if (target.filename().empty())
        target = target.parent_path();
    fs::path parent = target.parent_path();
    if (!fs::is_directory(parent, ec))
        return fail(error, "cannot create the machine: the folder " + parent.string() + " does not exist");
    // An existing but empty folder is acceptable, since rename can replace an empty directory with
    // another one.
    if (fs::exists(target, ec))
    {
        if (!fs::is_directory(target, ec))
            return fail(error, target.string() + " exists and is not a folder");
        if (!fs::is_empty(target, ec))
            return fail(error, target.string() + " already exists and is not empty");
    }

    // The temporary folder lies in the same parent because rename cannot cross file systems. For a
    // machine "m1" it starts with ".m1.new-", and mkdtemp replaces the six X characters in pattern
    // itself, which is why the name is read back from there.
    std::string pattern = (parent / ("." + target.filename().string() + ".new-XXXXXX")).string();
    if (!::mkdtemp(pattern.data()))
        return fail(error, "cannot create the machine in " + parent.string() + ": " + std::strerror(errno));
    fs::path temp = pattern;
    ::chmod(temp.c_str(), 0755); // every user of the machine reads it; mkdtemp made it private

    // The build is one lambda so that a failure at any step comes back to a single place, where
    // the temporary folder is removed.
    auto built = [&]() {
        if (injected("folders", error))
            return false;
        for (const fs::path &dir :
             {disksDir(temp), registryDir(temp), driveDir(temp, 'C') / "Windows" / "System32",
              driveDir(temp, 'C') / "Program Files",
              driveDir(temp, 'C') / "ProgramData" / "Microsoft" / "Windows" / "Start Menu" / "Programs",
              runDir(temp)})
        {
            // These folders keep the mode the host gives them. The second loop finds Windows and
            // System32 already there and does not widen their mode.
            fs::create_directories(dir, ec);
            if (ec)
                return fail(error, "cannot create " + dir.string() + ": " + ec.message());
        }
        // The folders every Windows has and its programs write into: made as the system's own
        // folder calls make them, so the machine's descriptors decide who writes there.
        for (fs::path dir :
             {fs::path("Windows") / "System32" / "drivers", fs::path("Windows") / "System32" / "DRVSTORE",
              fs::path("Windows") / "Temp", fs::path("Windows") / "Installer",
              fs::path("Users") / "Administrator" / "AppData" / "Local" / "Temp"})
        {
            fs::path made = driveDir(temp, 'C');
            // The path grows one part at a time so that each new folder gets its own chmod. For
            // Windows/System32/drivers only the last part is new; for the Administrator's Temp all
            // five parts are. chmod is needed because the umask cuts the mode a folder is created
            // with.
            for (const fs::path &part : dir)
            {
                made /= part;
                if (fs::is_directory(made, ec))
                    continue;
                if (!fs::create_directory(made, ec) || ec)
                    return fail(error, "cannot create " + made.string() + ": " + ec.message());
                ::chmod(made.c_str(), 0777);
            }
        }
        // The disks come before machine.json because addDisks appends their entries to config.
        // Written earlier, the file would not list them.
        if (injected("disks", error) || !addDisks(disksDir(temp), disks, &config, error))
            return false;
        if (injected("machine.json", error) ||
            !writeFile(configPath(temp), configToJson(config).dump(2) + "\n", error))
            return false;
        if (injected("registry", error) || !seedRegistry(temp, config, error))
            return false;
        if (injected("rename", error))
            return false;
        // The test for an empty target above may be out of date by now. rename itself refuses to
        // replace a folder with files in it, so of two creators working at once the later one
        // fails instead of overwriting the first.
        if (::rename(temp.c_str(), target.c_str()) != 0)
        {
            if (errno == ENOTEMPTY || errno == EEXIST)
                return fail(error, target.string() + " already exists and is not empty");
            return fail(error, "cannot create " + target.string() + ": " + std::strerror(errno));
        }
        return true;
    };
    if (!built())
    {
        // After a failed rename the temporary folder still exists under its own name, so this
        // covers that case too. The result of the removal is ignored, and *error keeps the first
        // cause.
        fs::remove_all(temp, ec);
        return false;
    }
    // Syncing the parent folder makes the rename itself last through a power loss. The machine is
    // already complete here, so a failure to open or sync the parent does not turn success into an
    // error.
    int dirFd = ::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dirFd >= 0)
    {
        ::fsync(dirFd);
        ::close(dirFd);
    }
    return true;
}

bool loadConfig(const fs::path &machine, MachineConfig *config, std::string *error)
{
    std::ifstream in(configPath(machine));
    // The two messages tell a wrong path from a folder that exists but has no machine.json to
    // open.
    if (!in)
    {
        std::error_code ec;
        if (!fs::is_directory(machine, ec))
            return fail(error, "no machine at " + machine.string());
        return fail(error, machine.string() + " is not a machine (it has no machine.json)");
    }
    std::stringstream text;
    text << in.rdbuf();
    // The last argument turns exceptions off, so broken text gives a discarded value that is
    // tested next.
    nlohmann::json json = nlohmann::json::parse(text.str(), nullptr, false);
    if (json.is_discarded())
        return fail(error, configPath(machine).string() + " is not valid JSON");
    return configFromJson(json, config, error);
}

// Run before the machine's programs start. The order is part of the job: load the configuration,
// clear the old state, make the shared folders, apply the pending renames, then rebuild HARDWARE.
bool prepareBoot(const fs::path &machine, std::string *error)
{
    MachineConfig config;
    // Loading comes first so that a folder with a bad machine.json is refused before its registry
    // or run folder is touched.
    if (!loadConfig(machine, &config, error))
        return false;
    plat::hive::Hive hive(machine);
    // Must come before the HARDWARE keys are created below, since they are volatile and would be
    // wiped with the rest.
    NTSTATUS status = hive.clearVolatile();
    if (!NT_SUCCESS(status))
        return fail(error, "cannot clear the volatile registry (" + statusText(status) + ")");
    std::error_code ec;
    fs::path run = runDir(machine);
    fs::create_directories(run, ec);
    for (const fs::directory_entry &entry : fs::directory_iterator(run, ec))
    {
        fs::remove_all(entry.path(), ec);
        if (ec)
            return fail(error, "cannot empty " + run.string() + ": " + ec.message());
    }
    // If the folder cannot be opened the loop has no entries and its own check never runs, so the
    // error is caught here.
    if (ec)
        return fail(error, "cannot empty " + run.string() + ": " + ec.message());
    // The namespaces every program of the machine makes its pipes and object locks in, whoever
    // runs it: a standard user's first pipe of a boot must not depend on an administrator's.
    for (const char *shared : {"pipes", "locks"})
    {
        fs::path folder = run / shared;
        // chmod follows because the umask cuts mkdir's mode. 01777 is the mode of /tmp: everyone
        // may create entries, but the sticky bit stops users from removing those of others. The
        // run folder was just emptied, so a folder that already exists counts as an error.
        if (::mkdir(folder.c_str(), 0777) != 0 || ::chmod(folder.c_str(), 01777) != 0)
            return fail(error, "cannot make " + folder.string() + ": " + std::strerror(errno));
    }

    // What MoveFileExW left for this boot, before anything can hold the files.
    runPendingRenames(machine, hive);

    // Files put into C: while the machine was off get their clusters now.
    plat::volume::usedClusters(machine, 'C');

    // HARDWARE is rebuilt by every boot from what the firmware reports, so it is volatile throughout.
    status = hive.createKey(L"", kSystemDescriptionKey, {true, true}, nullptr, nullptr);
    if (NT_SUCCESS(status))
        status = hive.createKey(L"", kPhysicalMemoryKey, {true, true}, nullptr, nullptr);
    if (NT_SUCCESS(status))
    {
        // The list is built from the installed memory; the separate available_memory_mb setting
        // plays no part.
        std::vector<UCHAR> list = plat::nt::buildPhysicalMemoryResourceList(config.memoryBytes());
        status =
            hive.setValue(kPhysicalMemoryKey, L".Translated", REG_RESOURCE_LIST, list.data(), list.size());
    }
    if (!NT_SUCCESS(status))
    {
        // When the hive can name damage of its own, that is added to the status, which alone says
        // little.
        std::string why = hive.corruption();
        return fail(error, "cannot write the hardware keys (" + statusText(status) + ")" +
                               (why.empty() ? "" : ": " + why));
    }
    return true;
}

bool readStatus(const fs::path &machine, MachineStatus *status, std::string *error)
{
    MachineStatus s;
    if (!loadConfig(machine, &s.config, error))
        return false;
    plat::hive::Hive hive(machine);
    // A registry that cannot be read does not make the call fail. The status and a text go into
    // the result, so the caller can still show the configuration; false is returned only when
    // loadConfig fails.
    s.registryStatus = hive.totals(&s.registry);
    if (!NT_SUCCESS(s.registryStatus))
    {
        s.registryProblem = hive.corruption();
        // The hive's own description of damage is preferred, and the status code fills in when
        // there is none, so registryProblem is not empty after a failure.
        if (s.registryProblem.empty())
            s.registryProblem = "cannot read the registry (" + statusText(s.registryStatus) + ")";
    }
    *status = std::move(s);
    return true;
}

} // namespace plat::machine
