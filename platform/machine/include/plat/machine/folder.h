// A simulated PC is a folder:
//
//   machine.json     installed memory, Windows version, safe mode, clock mode, disks
//   disks/           the disk images and their identities
//   registry/        the persistent hive (hive.txt) and its lock
//   drives/C/        the files of drive C: (Windows\System32, Program Files, ...)
//   run/             what lives only while the machine runs: sockets, the volatile hive
//
// createMachine() builds the whole folder beside its final place and renames it in, so a machine
// is either complete or absent; it never replaces a folder that holds anything. prepareBoot() is
// the registry's part of a boot: run/ emptied, volatile keys gone, the hardware keys written anew.
// Failures return false with a message for the user.
#pragma once

#include "ntdef.h"
#include "plat/hive.h"

#include <nlohmann/json.hpp>

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace plat::machine
{

enum class SafeMode : ULONG
{
    Off = 0,
    Minimal = 1,
    Network = 2,
};

enum class ClockMode
{
    Real,
    Virtual,
};

struct WindowsVersion
{
    ULONG major = 10;
    ULONG minor = 0;
    ULONG build = 19045;
    ULONG spMajor = 0; // the service pack, as VerifyVersionInfoW tests it
    ULONG spMinor = 0;
};

struct MachineConfig
{
    ULONGLONG memoryMb = 8192;
    WindowsVersion windows;
    SafeMode safeMode = SafeMode::Off;
    ClockMode clock = ClockMode::Real;
    nlohmann::json disks = nlohmann::json::array(); // each disk's entry, kept as written
    nlohmann::json usb;                             // the USB topology (usb_topology.h), as written
    // C:'s cluster size when the machine is created; afterwards the volume's state keeps it.
    uint32_t clusterSize = 4096;
    // The user's UI language and the installed UI languages, as locale names ("ja-JP"); English is
    // always installed.
    std::string uiLanguage = "en-US";
    std::vector<std::string> uiLanguages{"en-US"};

    // The processor: "x64" or "x86".
    std::string architecture = "x64";
    // Memory free for programs; half the installed memory when 0.
    ULONGLONG availableMemoryMb = 0;
    // Seconds after the automatic services have started until WMI answers queries.
    ULONGLONG wmiDelaySeconds = 0;

    ULONGLONG memoryBytes() const
    {
        return memoryMb << 20;
    }
};

// 1 MB up to 16 TB, as Windows can address.
constexpr ULONGLONG kMaxMemoryMb = 16ULL << 20;
// A day: longer than any boot a test or a user waits for.
constexpr ULONGLONG kMaxWmiDelaySeconds = 86400;

std::filesystem::path configPath(const std::filesystem::path &machine);
std::filesystem::path disksDir(const std::filesystem::path &machine);
std::filesystem::path registryDir(const std::filesystem::path &machine);
std::filesystem::path driveDir(const std::filesystem::path &machine, char letter);
std::filesystem::path runDir(const std::filesystem::path &machine);

std::string_view safeModeName(SafeMode mode); // "off", "minimal", "network"
bool parseSafeMode(std::string_view text, SafeMode *mode);
std::string_view clockModeName(ClockMode mode); // "real", "virtual"
bool parseClockMode(std::string_view text, ClockMode *mode);
// "10.0.19045"
std::string versionText(const WindowsVersion &version);
bool parseVersion(std::string_view text, WindowsVersion *version);
// The ProductName Windows of that version reports ("Windows 10 Pro" for every 10.0 build).
std::wstring productName(const WindowsVersion &version);

// A locale name of the form "ll-CC" ("en-US", "ja-JP").
bool isLocaleName(std::string_view text);

// What a config can hold; false with a message naming the field otherwise.
bool validateConfig(const MachineConfig &config, std::string *error);
nlohmann::json configToJson(const MachineConfig &config);
bool configFromJson(const nlohmann::json &json, MachineConfig *config, std::string *error);

struct DiskRequest
{
    std::string preset; // "hdd", "ssd" or "usb"
    uint64_t sizeBytes = 0;
    std::string style;         // "", "mbr" or "gpt": the partition table of a data disk (none when empty)
    uint64_t dataBytes = 0;    // a data partition of that size from 1 MiB, with a volume header
    std::string timing;        // "" (no delay) or "rotating": seek, rotation and transfer on the clock
    uint32_t sectorSize = 512; // bytes per logical sector: 512 or 4096
};

// Creates the machine with the requested disks (see disks.h), in that order.
bool createMachine(const std::filesystem::path &machine, const MachineConfig &config, std::string *error,
                   const std::vector<DiskRequest> &disks = {});
bool loadConfig(const std::filesystem::path &machine, MachineConfig *config, std::string *error);
bool prepareBoot(const std::filesystem::path &machine, std::string *error);

struct MachineStatus
{
    MachineConfig config;
    NTSTATUS registryStatus = STATUS_SUCCESS;
    std::string registryProblem; // set when the hive cannot be read
    plat::hive::Totals registry;
};
bool readStatus(const std::filesystem::path &machine, MachineStatus *status, std::string *error);

} // namespace plat::machine
