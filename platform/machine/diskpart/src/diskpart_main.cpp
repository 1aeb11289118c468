// DiskPart.exe, the system's partitioning program, as far as scripts use it:
//   DiskPart.exe /s SCRIPT
// with the lines select disk N, select partition N, create partition primary [size=MB] [id=HH],
// delete partition [override], extend, clean. It stops at the first command that fails. Exit code
// 0; 2 for bad arguments, 3 for a script it cannot open, 4 for a command that failed, 5 for a line
// it does not know.
#include "windows.h"
#include "winioctl.h"

#include "plat/diskpart/disk_table.h"
#include "plat/wstr.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace
{

constexpr int kBadArguments = 2, kNoScript = 3, kFailed = 4, kSyntax = 5;

struct Handle
{
    HANDLE h = INVALID_HANDLE_VALUE;
    ~Handle()
    {
        if (h != INVALID_HANDLE_VALUE && h != nullptr)
            CloseHandle(h);
    }
};

std::optional<std::string> readScript(const std::wstring &path)
{
    Handle file{CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr)};
    if (file.h == INVALID_HANDLE_VALUE)
        return std::nullopt;
    std::string text;
    char buffer[4096];
    for (DWORD got = 0; ReadFile(file.h, buffer, sizeof(buffer), &got, nullptr) && got;)
    {
        text.append(buffer, got);
        if (text.size() > (1u << 20))
            return std::nullopt;
    }
    return text;
}

// The disk and partition that hold C:, when the volume answers.
struct SystemVolume
{
    DWORD disk = 0;
    uint64_t offset = 0;
    bool known = false;
};

SystemVolume systemVolume()
{
    SystemVolume v;
    Handle volume{CreateFileW(L"\\\\.\\C:", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                              OPEN_EXISTING, 0, nullptr)};
    if (volume.h == INVALID_HANDLE_VALUE)
        return v;
    union {
        VOLUME_DISK_EXTENTS extents;
        BYTE raw[256];
    } answer{};
    DWORD bytes = 0;
    if (DeviceIoControl(volume.h, IOCTL_VOLUME_GET_VOLUME_DISK_EXTENTS, nullptr, 0, &answer, sizeof(answer),
                        &bytes, nullptr) &&
        answer.extents.NumberOfDiskExtents > 0)
    {
        v.disk = answer.extents.Extents[0].DiskNumber;
        v.offset = static_cast<uint64_t>(answer.extents.Extents[0].StartingOffset.QuadPart);
        v.known = true;
    }
    return v;
}

class Disk
{
  public:
    bool open(long long number, std::string *error)
    {
        wchar_t name[64];
        std::swprintf(name, 64, L"\\\\.\\PhysicalDrive%lld", number);
        handle_.h = CreateFileW(name, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                nullptr, OPEN_EXISTING, 0, nullptr);
        if (handle_.h == INVALID_HANDLE_VALUE)
        {
            DWORD e = GetLastError();
            *error = e == ERROR_ACCESS_DENIED ? "Access is denied." : "The disk you specified is not valid.";
            return false;
        }
        union {
            DISK_GEOMETRY_EX geometry;
            UCHAR raw[256];
        } g{};
        DWORD bytes = 0;
        if (!DeviceIoControl(handle_.h, IOCTL_DISK_GET_DRIVE_GEOMETRY_EX, nullptr, 0, &g, sizeof(g), &bytes,
                             nullptr) ||
            g.geometry.Geometry.BytesPerSector < 512)
        {
            *error = "The disk's geometry cannot be read.";
            return false;
        }
        sectorSize_ = g.geometry.Geometry.BytesPerSector;
        sectors_ = static_cast<uint64_t>(g.geometry.DiskSize.QuadPart) / sectorSize_;
        // One run per disk at a time: a second waits for the first.
        wchar_t lock[64];
        std::swprintf(lock, 64, L"Global\\DiskPart.Disk%lld", number);
        lock_.h = CreateMutexW(nullptr, FALSE, lock);
        if (lock_.h)
        {
            DWORD waited = WaitForSingleObject(lock_.h, INFINITE);
            owned_ = waited == WAIT_OBJECT_0 || waited == WAIT_ABANDONED;
        }
        number_ = static_cast<DWORD>(number);
        return true;
    }
    ~Disk()
    {
        if (owned_)
            ReleaseMutex(lock_.h);
    }
    bool io(bool write, uint64_t lba, uint8_t *buffer, size_t bytes)
    {
        LARGE_INTEGER at;
        at.QuadPart = static_cast<LONGLONG>(lba * sectorSize_);
        DWORD done = 0;
        if (!SetFilePointerEx(handle_.h, at, nullptr, FILE_BEGIN))
            return false;
        BOOL ok = write ? WriteFile(handle_.h, buffer, static_cast<DWORD>(bytes), &done, nullptr)
                        : ReadFile(handle_.h, buffer, static_cast<DWORD>(bytes), &done, nullptr);
        return ok && done == bytes;
    }
    bool load(plat::diskpart::DiskTable &table, std::string *error)
    {
        return table.load(
            [this](uint64_t lba, uint32_t count, uint8_t *out) {
                return lba + count <= sectors_ && io(false, lba, out, size_t{count} * sectorSize_);
            },
            sectors_, sectorSize_, error);
    }
    bool write(const std::vector<plat::storage::SectorWrite> &writes)
    {
        bool done = !writes.empty();
        for (const plat::storage::SectorWrite &w : writes)
            if (done && !io(true, w.lba, const_cast<uint8_t *>(w.data.data()), w.data.size()))
                done = false;
        // Even a table half written is a change the disk service must see.
        if (const char *machine = std::getenv("PELMORA_MACHINE"))
            plat::storage::bumpLayoutGeneration(std::filesystem::path(machine) / "run");
        return done;
    }
    uint32_t sectorSize() const
    {
        return sectorSize_;
    }
    DWORD number() const
    {
        return number_;
    }

  private:
    Handle handle_, lock_;
    bool owned_ = false;
    uint32_t sectorSize_ = 512;
    uint64_t sectors_ = 0;
    DWORD number_ = 0;
};

int fail(const std::string &why, int code = kFailed)
{
    std::printf("\nDiskPart has encountered an error: %s\n", why.c_str());
    return code;
}

int run(const std::string &script)
{
    const SystemVolume system = systemVolume();
    std::unique_ptr<Disk> disk;
    size_t partition = 0; // 1.. once selected
    uint64_t partitionStart = 0;
    size_t lineStart = 0;
    while (lineStart < script.size())
    {
        size_t end = script.find('\n', lineStart);
        if (end == std::string::npos)
            end = script.size();
        std::string line = script.substr(lineStart, end - lineStart);
        lineStart = end + 1;
        std::string error;
        auto command = plat::diskpart::parseLine(line, &error);
        if (!command)
        {
            if (!error.empty())
                return fail(error, kSyntax);
            continue;
        }
        using plat::diskpart::Command;
        if (command->kind == Command::SelectDisk)
        {
            partition = 0;
            disk.reset();
            if (command->number < 0)
                return fail("The disk you specified is not valid.");
            auto next = std::make_unique<Disk>();
            if (!next->open(command->number, &error))
                return fail(error);
            disk = std::move(next);
            std::printf("\nDisk %lld is now the selected disk.\n", command->number);
            continue;
        }
        if (!disk)
            return fail("There is no disk selected.");
        plat::diskpart::DiskTable table;
        if (!disk->load(table, &error))
            return fail(error);
        const bool systemDisk = system.known ? system.disk == disk->number() : disk->number() == 0;
        switch (command->kind)
        {
        case Command::SelectPartition:
            if (command->number < 1 || static_cast<size_t>(command->number) > table.entries().size())
                return fail("The partition you specified is not valid.");
            partition = static_cast<size_t>(command->number);
            partitionStart = table.entries()[partition - 1].first;
            std::printf("\nPartition %zu is now the selected partition.\n", partition);
            break;
        case Command::CreatePrimary: {
            error =
                table.create(command->sizeMb, command->id, GetTickCount() ^ 0x5045 ^ (disk->number() << 16));
            if (!error.empty())
                return fail(error);
            if (!disk->write(table.writes()))
                return fail("The partition table cannot be written.");
            std::printf("\nDiskPart succeeded in creating the specified partition.\n");
            partition = 0;
            break;
        }
        case Command::Delete: {
            if (!partition || partition > table.entries().size() ||
                table.entries()[partition - 1].first != partitionStart)
                return fail("There is no partition selected.");
            const plat::diskpart::Entry &e = table.entries()[partition - 1];
            if (systemDisk && (system.known ? e.first * disk->sectorSize() == system.offset : e.active))
                return fail("Cannot delete a protected partition: it holds the system volume.");
            error = table.remove(partition);
            if (!error.empty())
                return fail(error);
            if (!disk->write(table.writes()))
                return fail("The partition table cannot be written.");
            std::printf("\nDiskPart successfully deleted the selected partition.\n");
            partition = 0;
            break;
        }
        case Command::Extend: {
            if (!partition || partition > table.entries().size() ||
                table.entries()[partition - 1].first != partitionStart)
                return fail("There is no partition selected.");
            uint64_t count = 0;
            error = table.extend(partition, &count);
            if (!error.empty())
                return fail(error);
            if (!disk->write(table.writes()))
                return fail("The partition table cannot be written.");
            // A volume on the partition grows with it.
            std::vector<uint8_t> header(disk->sectorSize());
            if (disk->io(false, partitionStart, header.data(), header.size()))
                if (auto h = plat::storage::parseVolumeHeader(header.data(), header.size()))
                {
                    h->totalSectors = count;
                    auto bytes = plat::storage::buildVolumeHeader(*h);
                    std::copy(bytes.begin(), bytes.end(), header.begin());
                    disk->io(true, partitionStart, header.data(), header.size());
                }
            std::printf("\nDiskPart successfully extended the volume.\n");
            break;
        }
        case Command::Clean:
            if (systemDisk)
                return fail("Cannot clean the disk that holds the system volume.");
            if (!disk->write(table.cleanWrites()))
                return fail("The disk cannot be written.");
            std::printf("\nDiskPart succeeded in cleaning the disk.\n");
            partition = 0;
            break;
        case Command::SelectDisk:
            break;
        }
    }
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    std::printf("\nMicrosoft DiskPart version 6.3 (platform stand-in)\n");
    if (argc != 3 || (std::string(argv[1]) != "/s" && std::string(argv[1]) != "/S"))
        return fail("Usage: DiskPart.exe /s SCRIPT", kBadArguments);
    auto script = readScript(plat::utf8ToWide(argv[2]));
    if (!script)
        return fail("The script file cannot be opened.", kNoScript);
    return run(*script);
}
