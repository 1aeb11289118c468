// cachedemo: a user-mode program of the simulated PC that shows the cache at work through the
// driver control library. It lists the disks the driver holds, puts one under the cache for its whole
// capacity, and prints what the cache did since the previous look.
//
// Exit codes as pcsim's: 0 done, 1 the operation failed, 2 the command line was wrong.
#include "ntdddisk.h"
#include "ntddstor.h"
#include "pelmoradrv.h"
#include "windows.h"

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <string>
#include <string_view>
#include <vector>

namespace
{

constexpr int kExitOk = 0;
constexpr int kExitFailure = 1;
constexpr int kExitUsage = 2;

constexpr const char *kUsage =
    "usage: cachedemo [--machine DIR] <command>\n"
    "\n"
    "A program of the simulated PC in DIR (default: $PELMORA_MACHINE); the machine must be running.\n"
    "\n"
    "commands:\n"
    "  devices\n"
    "      The disks the driver holds: slot, whether cached, capacity, identifier.\n"
    "  add DISK\n"
    "      Cache the whole of \\\\.\\PhysicalDriveDISK; the driver keeps it configured across restarts.\n"
    "  stats\n"
    "      What the cache did since the previous stats (the snapshot block): host reads, the bytes the\n"
    "      disk did not have to read, the bytes read from the disk (line fills and uncached reads) and\n"
    "      the hit ratio (host reads served wholly from the cache).\n";

// Returns the exit code as well as printing, so a caller can leave with "return usageError(...)".
// Errors go to stderr, which keeps stdout to the answer of a command that worked.
int usageError(const std::string &message)
{
    std::cerr << "cachedemo: " << message << "\nRun 'cachedemo --help' for usage.\n";
    return kExitUsage;
}

int failure(const std::string &message)
{
    std::cerr << "cachedemo: " << message << "\n";
    return kExitFailure;
}

// Shared by every command for the case that the driver does not even list its devices.
int driverMissing()
{
    return failure("the Pelmora driver does not answer: is the machine running ('pcsim boot --detach') "
                   "with the driver installed?");
}

// Releases the library's connection to the driver however a command ends.
struct LibrarySession
{
    ~LibrarySession()
    {
        QDRV_uninitialize();
    }
};

struct Devices
{
    std::vector<QB_DEVICE_INFO> records;
    bool ok = false;
};

Devices readDevices()
{
    // The count goes in as the room in the vector and comes back as the number of records filled.
    // The vector is then cut to that number, or to nothing on failure, so a loop over the records
    // never meets an unfilled one.
    Devices devices;
    // The library copies every record the driver gives, so the room is the driver's maximum.
    devices.records.resize(QB_MAX_DEVICE_RECORDS);
    ULONG count = QB_MAX_DEVICE_RECORDS;
    devices.ok = QDRV_get_devices_info(devices.records.data(), &count) != 0;
    devices.records.resize(devices.ok ? count : 0);
    return devices;
}

std::string identifierOf(const QB_DEVICE_INFO &device)
{
    // The length in the record is capped at the size of the identifier array, and strnlen stops
    // earlier at a zero byte, so the text need not be terminated. Padding spaces at the end are
    // dropped; those inside stay.
    size_t length = std::min<size_t>(device.identifierLength, QB_DEVICE_IDENTIFIER_SIZE);
    std::string text(device.identifier, strnlen(device.identifier, length));
    while (!text.empty() && text.back() == ' ')
        text.pop_back();
    return text;
}

ULONGLONG capacityOf(const QB_DEVICE_INFO &device)
{
    // The last LBA is an address, not a count, hence the + 1: with 512-byte blocks a last LBA of
    // 65535 gives 65536 * 512 = 33554432 bytes, which is 32 MiB.
    return (device.lastLba + 1) * device.blockSize;
}

bool cached(const QB_DEVICE_INFO &device)
{
    return (device.devFlags & QB_DEVFLAG_IN_CACHE_MAP) != 0;
}

int devicesCommand()
{
    // Declared before the first call to the library, so its destructor closes the connection on
    // each of the returns below.
    LibrarySession session;
    Devices devices = readDevices();
    if (!devices.ok)
        return driverMissing();
    std::printf("%-8s %-7s %12s  %s\n", "slot", "cached", "capacity", "identifier");
    for (const QB_DEVICE_INFO &device : devices.records)
    {
        std::string identifier = identifierOf(device);
        // An absent device still has a record, and can still be marked as cached, but it has no
        // slot number to print. Its capacity is shown as "-" instead of being computed.
        if (device.osiNumber == QB_DEVICE_ABSENT)
        {
            std::printf("%-8s %-7s %12s  %s\n", "absent", cached(device) ? "yes" : "no", "-",
                        identifier.c_str());
            continue;
        }
        // The shift divides by 1048576 and drops the remainder, so a disk slightly under 64 MiB
        // shows as 63 MiB.
        std::string capacity = std::to_string(capacityOf(device) >> 20) + " MiB";
        std::printf("%-8d %-7s %12s  %s\n", static_cast<int>(device.osiNumber), cached(device) ? "yes" : "no",
                    capacity.c_str(), identifier.c_str());
    }
    return kExitOk;
}

// What the disk says of itself: its serial number (empty when it reports none) and its length.
struct DiskFacts
{
    std::string serial;
    ULONGLONG length = 0;
};

// Fills the facts with two requests on the open handle. False means that one of the requests
// failed, and GetLastError then still holds its error; the length may already be set by then. A
// disk without a serial number is no failure: the serial just stays empty.
bool queryDisk(HANDLE disk, DiskFacts *facts)
{
    GET_LENGTH_INFORMATION lengthInfo{};
    DWORD bytes = 0;
    if (!DeviceIoControl(disk, IOCTL_DISK_GET_LENGTH_INFO, nullptr, 0, &lengthInfo, sizeof(lengthInfo),
                         &bytes, nullptr))
        return false;
    facts->length = static_cast<ULONGLONG>(lengthInfo.Length.QuadPart);

    STORAGE_PROPERTY_QUERY query{};
    query.PropertyId = StorageDeviceProperty;
    query.QueryType = PropertyStandardQuery;
    std::vector<char> buffer(1024);
    if (!DeviceIoControl(disk, IOCTL_STORAGE_QUERY_PROPERTY, &query, sizeof(query), buffer.data(),
                         static_cast<DWORD>(buffer.size()), &bytes, nullptr))
        return false;
    // The serial number lies at an offset counted from the start of the buffer, and offset 0 means
    // that the disk reports none. Both the offset and the length of the text are held within the
    // bytes actually returned, so leftover buffer space is never read as a serial number.
    auto descriptor = reinterpret_cast<const STORAGE_DEVICE_DESCRIPTOR *>(buffer.data());
    if (bytes >= sizeof(STORAGE_DEVICE_DESCRIPTOR) && descriptor->SerialNumberOffset != 0 &&
        descriptor->SerialNumberOffset < bytes)
    {
        const char *text = buffer.data() + descriptor->SerialNumberOffset;
        facts->serial.assign(text, strnlen(text, bytes - descriptor->SerialNumberOffset));
    }
    // Serial numbers may be padded on either side. The padding has to go because findSlot looks
    // for this text inside the driver's identifier, where the same spaces need not occur.
    while (!facts->serial.empty() && facts->serial.back() == ' ')
        facts->serial.pop_back();
    while (!facts->serial.empty() && facts->serial.front() == ' ')
        facts->serial.erase(0, 1);
    return true;
}

// The present device whose identifier carries the disk's serial number, else the one of the disk's
// capacity; null unless exactly one fits.
const QB_DEVICE_INFO *findSlot(const Devices &devices, const DiskFacts &facts)
{
    // Both lists are gathered in one pass, and the serial number has precedence. With two disks of
    // equal size, one serial match still decides; without a serial number both land in byCapacity
    // and the answer is null. The pointer returned points into devices.records, so the devices
    // must outlive it and stay unresized.
    std::vector<const QB_DEVICE_INFO *> bySerial, byCapacity;
    for (const QB_DEVICE_INFO &device : devices.records)
    {
        if (device.osiNumber == QB_DEVICE_ABSENT)
            continue;
        // An empty serial number is kept out because find would report it in every identifier. The
        // search accepts the serial number anywhere in the text, since the identifier can carry
        // more than that.
        if (!facts.serial.empty() && identifierOf(device).find(facts.serial) != std::string::npos)
            bySerial.push_back(&device);
        if (capacityOf(device) == facts.length)
            byCapacity.push_back(&device);
    }
    if (bySerial.size() == 1)
        return bySerial.front();
    return byCapacity.size() == 1 ? byCapacity.front() : nullptr;
}

bool parseDiskNumber(std::string_view text, unsigned *number)
{
    // from_chars takes no leading space or sign for an unsigned number, and the end check refuses
    // trailing text: "7x" stops at the x and fails. "256" parses but is refused by the range.
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), *number);
    return !text.empty() && ec == std::errc() && end == text.data() + text.size() && *number <= 255;
}

int addCommand(unsigned diskNumber)
{
    std::string name = "PhysicalDrive" + std::to_string(diskNumber);
    std::wstring path = L"\\\\.\\PhysicalDrive" + std::to_wstring(diskNumber);
    // Read access with full sharing is asked for, as the handle serves only the two queries and
    // others may have the disk open at the same time.
    HANDLE disk = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                              OPEN_EXISTING, 0, nullptr);
    if (disk == INVALID_HANDLE_VALUE)
    {
        DWORD code = GetLastError();
        if (code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND)
            return failure("the machine has no " + name + " (is it running? 'pcsim boot --detach')");
        return failure("opening " + name + " failed with Windows error " + std::to_string(code));
    }
    DiskFacts facts;
    bool known = queryDisk(disk, &facts);
    // Taken before CloseHandle, which may replace the thread's last error. The value matters only
    // when the query failed.
    DWORD code = GetLastError();
    CloseHandle(disk);
    if (!known)
        return failure("asking " + name + " for its identity failed with Windows error " +
                       std::to_string(code));

    // The disk's own handle is closed by now; from here on the disk is reached through the
    // driver's slot number, found by matching the facts just read.
    LibrarySession session;
    Devices devices = readDevices();
    if (!devices.ok)
        return driverMissing();
    const QB_DEVICE_INFO *device = findSlot(devices, facts);
    if (!device)
        return failure("the driver holds no single disk with the serial number '" + facts.serial +
                       "' or the capacity of " + name + " (" + std::to_string(facts.length) + " bytes)");
    LONG slot = device->osiNumber;
    // Adding a disk twice counts as success, so the command can be repeated without changing the
    // map.
    if (cached(*device))
    {
        std::printf("%s (slot %d) is cached already\n", name.c_str(), static_cast<int>(slot));
        return kExitOk;
    }

    // The call takes an array of regions, so the entries not in use are marked QB_REGION_NONE.
    // Only the first is filled: it starts at LBA 0 and its lastLba + 1 takes in the last block
    // too, 65536 for a disk that ends at LBA 65535.
    QB_REGION regions[4];
    for (QB_REGION &region : regions)
        region = {0, 0, 0, QB_REGION_NONE};
    regions[0] = {0, device->lastLba + 1, 0, 0};
    if (!QDRV_add_device_to_map(static_cast<ULONG>(slot), regions))
        return failure("the driver did not take slot " + std::to_string(slot) + " (" + name +
                       ") into its cache: caching must be running");
    std::printf("%s (slot %d, %s) is cached: LBA 0 to %llu\n", name.c_str(), static_cast<int>(slot),
                identifierOf(*device).c_str(), static_cast<unsigned long long>(device->lastLba));
    return kExitOk;
}

std::string percent(ULONGLONG part, ULONGLONG whole)
{
    // Without host reads there is no ratio, so "-" is printed instead of dividing by zero.
    if (whole == 0)
        return "-";
    char text[16];
    std::snprintf(text, sizeof(text), "%.1f %%",
                  100.0 * static_cast<double>(part) / static_cast<double>(whole));
    return text;
}

int statsCommand()
{
    LibrarySession session;
    QB_CONF_AND_STATS record{};
    // When the statistics fail, a second question tells two causes apart: if the driver does not
    // list its devices either, it is missing; if it does, only the caching is not running.
    if (!QDRV_get_conf_and_stats(&record))
    {
        QB_DEVICE_INFO probe[QB_MAX_DEVICE_RECORDS];
        ULONG count = QB_MAX_DEVICE_RECORDS;
        if (!QDRV_get_devices_info(probe, &count))
            return driverMissing();
        return failure("the driver answers but its cache gives no statistics: caching does not run");
    }
    // The snapshot holds what happened between the previous read of the statistics and this one.
    const QB_STAT_BLOCK &s = record.snapshot;
    // Widened before the shift, so the arithmetic is done in 64 bits: a line of 64 KB gives 65536
    // bytes, and the product with the fills below is 64-bit as well.
    ULONGLONG lineBytes = ULONGLONG(record.lineKb) << 10;
    ULONGLONG hostBytes = s.readSectors * 512;
    ULONGLONG fillBytes = ULONGLONG(s.fills) * lineBytes;
    ULONGLONG diskBytes = fillBytes + s.uncachedReadBytes;
    // A fill reads a whole line even when the host wanted part of it, so the disk can read more
    // than the host did. One 32768-byte read that fills a 65536-byte line would wrap below zero
    // here; it is shown as 0 spared.
    ULONGLONG spared = hostBytes > diskBytes ? hostBytes - diskBytes : 0;
    std::printf("cache:             %u lines of %u KB; counts since the previous stats (snapshot)\n",
                static_cast<unsigned>(record.lines), static_cast<unsigned>(record.lineKb));
    std::printf("host reads:        %lu requests, %llu bytes\n", static_cast<unsigned long>(s.readRequests),
                static_cast<unsigned long long>(hostBytes));
    std::printf("from cache:        %lu requests, %llu bytes the disk did not read\n",
                static_cast<unsigned long>(s.readsFromCache), static_cast<unsigned long long>(spared));
    std::printf("read from disk:    %llu bytes (%lu line fills, %llu bytes uncached)\n",
                static_cast<unsigned long long>(diskBytes), static_cast<unsigned long>(s.fills),
                static_cast<unsigned long long>(s.uncachedReadBytes));
    // The ratio counts requests, not bytes, so a small read weighs as much as a large one.
    std::printf("hit ratio:         %s\n", percent(s.readsFromCache, s.readRequests).c_str());
    return kExitOk;
}

int run(std::vector<std::string> args)
{
    // The environment gives the default and --machine overrides it; given twice, the last one
    // holds.
    const char *fromEnvironment = std::getenv("PELMORA_MACHINE");
    std::string machine = fromEnvironment ? fromEnvironment : "";
    size_t i = 0;
    // Options are accepted only before the command. The loop stops at the first argument that does
    // not begin with '-' (a lone "-" also stops it) and leaves i at the command.
    for (; i < args.size() && args[i].size() > 1 && args[i][0] == '-'; ++i)
    {
        if (args[i] == "--help" || args[i] == "-h")
        {
            std::cout << kUsage;
            return kExitOk;
        }
        if (args[i] == "--machine" && i + 1 < args.size())
            machine = args[++i];
        else if (args[i] == "--machine")
            return usageError("--machine needs a folder");
        else
            return usageError("unknown option '" + args[i] + "'");
    }
    if (i >= args.size())
    {
        std::cerr << kUsage;
        return kExitUsage;
    }
    std::string command = args[i];
    std::vector<std::string> rest(args.begin() + static_cast<std::ptrdiff_t>(i) + 1, args.end());
    unsigned diskNumber = 0;
    // Arguments are checked before the machine folder, so a wrong command line gives exit code 2
    // whether or not a machine exists.
    if (command == "devices" || command == "stats")
    {
        if (!rest.empty())
            return usageError(command + " takes no arguments");
    }
    else if (command == "add")
    {
        if (rest.size() != 1)
            return usageError("add needs DISK, the number of a PhysicalDrive");
        if (!parseDiskNumber(rest[0], &diskNumber))
            return usageError("add: DISK is the number of a disk (0-255), not '" + rest[0] + "'");
    }
    else
    {
        return usageError("unknown command '" + command + "'");
    }
    if (machine.empty())
        return usageError("no machine folder: give --machine DIR or set PELMORA_MACHINE");
    std::error_code ec;
    std::filesystem::path folder = std::filesystem::absolute(machine, ec);
    if (ec || !std::filesystem::is_directory(folder, ec))
        return failure("no machine in '" + machine + "'");
    // The commands take no folder as a parameter: the choice is handed on through the environment
    // of this process, so it must be set before any of them runs. The absolute path keeps it valid
    // whatever the working directory is.
    setenv("PELMORA_MACHINE", folder.c_str(), 1);

    if (command == "devices")
        return devicesCommand();
    if (command == "add")
        return addCommand(diskNumber);
    // Only "stats" is left, as any other name was refused above.
    return statsCommand();
}

} // namespace

int main(int argc, char **argv)
{
    return run(std::vector<std::string>(argv + 1, argv + argc));
}
