// io: reads, writes and verifies a range of a disk of the running machine, as a user-mode program
// does: through \\.\PhysicalDriveN, the kernel host, the disk class driver, whatever filters the
// disk has, the port driver and the disk. Prints the bytes moved and the time it took.
#include "pcsim/cli.h"

#include "ntdddisk.h"
#include "ntddstor.h"
#include "plat/machine/disks.h"
#include "plat/machine/folder.h"
#include "windows.h"

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iomanip>
#include <vector>

namespace fs = std::filesystem;

namespace pcsim
{
namespace
{

constexpr DWORD kChunk = 1 << 20;

// A byte count with an optional K, M, G or T (of 1024).
bool parseSize(const std::string &text, unsigned long long *value)
{
    std::string digits = text;
    int shift = 0;
    if (!digits.empty())
    {
        char unit = digits.back();
        shift = unit == 'K' ? 10 : unit == 'M' ? 20 : unit == 'G' ? 30 : unit == 'T' ? 40 : 0;
        if (shift)
            digits.pop_back();
    }
    unsigned long long number;
    if (!parseNumber(digits, ~0ULL >> shift, &number))
        return false;
    *value = number << shift;
    return true;
}

std::string win32Error(const char *what)
{
    return std::string(what) + " failed with Windows error " + windowsError(GetLastError());
}

// The serial number the disk reports, to find its image for a verify.
bool querySerial(HANDLE disk, std::string *serial)
{
    STORAGE_PROPERTY_QUERY query{};
    query.PropertyId = StorageDeviceProperty;
    query.QueryType = PropertyStandardQuery;
    std::vector<char> buffer(1024);
    DWORD bytes = 0;
    if (!DeviceIoControl(disk, IOCTL_STORAGE_QUERY_PROPERTY, &query, sizeof(query), buffer.data(),
                         static_cast<DWORD>(buffer.size()), &bytes, nullptr))
        return false;
    auto descriptor = reinterpret_cast<const STORAGE_DEVICE_DESCRIPTOR *>(buffer.data());
    if (bytes < sizeof(STORAGE_DEVICE_DESCRIPTOR) || descriptor->SerialNumberOffset == 0 ||
        descriptor->SerialNumberOffset >= bytes)
        return false;
    const char *text = buffer.data() + descriptor->SerialNumberOffset;
    *serial = std::string(text, strnlen(text, bytes - descriptor->SerialNumberOffset));
    while (!serial->empty() && serial->back() == ' ')
        serial->pop_back();
    return true;
}

void printRate(std::ostream &out, const char *verb, unsigned long long bytes,
               std::chrono::nanoseconds elapsed)
{
    double seconds = std::chrono::duration<double>(elapsed).count();
    out << verb << " " << bytes << " bytes in " << std::fixed << std::setprecision(3) << seconds * 1000
        << " ms";
    if (seconds > 0)
        out << " (" << std::setprecision(1) << bytes / seconds / (1 << 20) << " MiB/s)";
    out << "\n";
}

} // namespace

int ioCommand(Context &context)
{
    ParsedArgs args;
    std::string error;
    if (!parseArgs(context.args, {{"pattern", true}, {"count", true}}, &args, &error))
        return usageError(context, "io: " + error);
    if (args.positional.size() != 4)
        return usageError(context, "io needs DISK read|write|verify|random OFFSET LENGTH");
    unsigned long long diskNumber, offset, length, pattern = 0xA5;
    if (!parseNumber(args.positional[0], 255, &diskNumber))
        return usageError(context, "io: DISK is the number of a disk, not '" + args.positional[0] + "'");
    const std::string &operation = args.positional[1];
    if (operation != "read" && operation != "write" && operation != "verify" && operation != "random")
        return usageError(context,
                          "io: the operation is read, write, verify or random, not '" + operation + "'");
    unsigned long long count = 1000;
    if (const std::string *value = args.option("count"))
        if (!parseNumber(*value, 1000000, &count) || count == 0)
            return usageError(context,
                              "io: --count is a number of reads from 1 to 1000000, not '" + *value + "'");
    if (!parseSize(args.positional[2], &offset) || !parseSize(args.positional[3], &length) || length == 0)
        return usageError(context, "io: OFFSET and LENGTH are byte counts (K, M, G allowed), LENGTH above 0");
    if (const std::string *value = args.option("pattern"))
        if (!parseNumber(*value, 255, &pattern))
            return usageError(context, "io: --pattern is a byte value, not '" + *value + "'");

    setenv("PELMORA_MACHINE", context.machine.c_str(), 1);
    std::wstring name = L"\\\\.\\PhysicalDrive" + std::to_wstring(diskNumber);
    DWORD access = operation == "write" ? GENERIC_READ | GENERIC_WRITE : GENERIC_READ;
    HANDLE disk = CreateFileW(name.c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                              OPEN_EXISTING, 0, nullptr);
    if (disk == INVALID_HANDLE_VALUE)
    {
        DWORD code = GetLastError();
        if (code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND)
            return failure(context, "the machine has no PhysicalDrive" + std::to_string(diskNumber) +
                                        " (is it running? 'pcsim boot --detach')");
        return failure(context, win32Error("opening the disk"));
    }

    // The whole range is checked before the first byte moves: a write past the end is not half done.
    GET_LENGTH_INFORMATION lengthInfo{};
    DWORD returned = 0;
    if (!DeviceIoControl(disk, IOCTL_DISK_GET_LENGTH_INFO, nullptr, 0, &lengthInfo, sizeof(lengthInfo),
                         &returned, nullptr))
    {
        std::string why = win32Error("asking the disk's length");
        CloseHandle(disk);
        return failure(context, why);
    }
    auto diskBytes = static_cast<unsigned long long>(lengthInfo.Length.QuadPart);
    if (offset > diskBytes || length > diskBytes - offset)
    {
        CloseHandle(disk);
        return failure(context, "the range of " + std::to_string(length) + " bytes at byte " +
                                    std::to_string(offset) + " goes past the end of PhysicalDrive" +
                                    std::to_string(diskNumber) + " (" + std::to_string(diskBytes) +
                                    " bytes)");
    }

    std::vector<char> buffer(kChunk, static_cast<char>(pattern));
    LARGE_INTEGER position;
    position.QuadPart = static_cast<LONGLONG>(offset);
    if (!SetFilePointerEx(disk, position, nullptr, FILE_BEGIN))
    {
        CloseHandle(disk);
        return failure(context, win32Error("seeking"));
    }

    std::ifstream image;
    if (operation == "verify")
    {
        std::string serial;
        plat::machine::MachineConfig config;
        std::vector<plat::machine::MachineDisk> disks;
        if (!querySerial(disk, &serial) || !plat::machine::loadConfig(context.machine, &config, &error) ||
            !plat::machine::loadDisks(context.machine, config, &disks, &error))
        {
            CloseHandle(disk);
            return failure(context,
                           "cannot find the image of the disk: " + (error.empty() ? "no serial" : error));
        }
        for (const auto &d : disks)
            if (d.identity.serial == serial)
                image.open(d.image, std::ios::binary);
        if (!image)
        {
            CloseHandle(disk);
            return failure(context, "no image of the machine belongs to the disk with serial " + serial);
        }
        image.seekg(static_cast<std::streamoff>(offset));
    }

    if (operation == "random")
    {
        // 4 KiB reads at 4 KiB-aligned offsets of the range, from a fixed seed: two runs read the same.
        constexpr DWORD kRead = 4096;
        unsigned long long slots = length / kRead;
        if (slots == 0)
        {
            CloseHandle(disk);
            return failure(context, "the range holds no 4 KiB read");
        }
        uint64_t state = 0x9E3779B97F4A7C15ull;
        auto start = std::chrono::steady_clock::now();
        for (unsigned long long i = 0; i < count; ++i)
        {
            state ^= state >> 12;
            state ^= state << 25;
            state ^= state >> 27;
            position.QuadPart =
                static_cast<LONGLONG>(offset + (state * 0x2545F4914F6CDD1Dull % slots) * kRead);
            DWORD moved = 0;
            if (!SetFilePointerEx(disk, position, nullptr, FILE_BEGIN) ||
                !ReadFile(disk, buffer.data(), kRead, &moved, nullptr) || moved != kRead)
            {
                std::string why = win32Error("reading");
                CloseHandle(disk);
                return failure(context, why + " at byte " + std::to_string(position.QuadPart));
            }
        }
        double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        CloseHandle(disk);
        context.out << "read " << count << " random 4 KiB blocks in " << std::fixed << std::setprecision(3)
                    << seconds * 1000 << " ms";
        if (seconds > 0)
            context.out << " (" << std::setprecision(0) << count / seconds << " reads/s)";
        context.out << "\n";
        return kExitOk;
    }

    auto start = std::chrono::steady_clock::now();
    unsigned long long done = 0;
    std::vector<char> expected(operation == "verify" ? kChunk : 0);
    while (done < length)
    {
        DWORD chunk = static_cast<DWORD>(std::min<unsigned long long>(kChunk, length - done));
        DWORD moved = 0;
        BOOL ok = operation == "write" ? WriteFile(disk, buffer.data(), chunk, &moved, nullptr)
                                       : ReadFile(disk, buffer.data(), chunk, &moved, nullptr);
        if (!ok || moved != chunk)
        {
            std::string why =
                ok ? "a short transfer" : win32Error(operation == "write" ? "writing" : "reading");
            CloseHandle(disk);
            return failure(context, why + " at byte " + std::to_string(offset + done));
        }
        if (operation == "verify")
        {
            image.read(expected.data(), chunk);
            if (!image || std::memcmp(expected.data(), buffer.data(), chunk) != 0)
            {
                CloseHandle(disk);
                return failure(context, "the disk and its image differ in the megabyte at byte " +
                                            std::to_string(offset + done));
            }
        }
        done += chunk;
    }
    auto elapsed = std::chrono::steady_clock::now() - start;
    CloseHandle(disk);
    printRate(context.out,
              operation == "write"  ? "wrote"
              : operation == "read" ? "read"
                                    : "verified",
              done, elapsed);
    return kExitOk;
}

} // namespace pcsim
