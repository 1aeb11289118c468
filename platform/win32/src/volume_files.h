// The volume's side of the disk files: keeping the drive's model in step with the files, writes
// that also reach the disk, and the file-system requests this process answers itself.
#pragma once

#include "disk_files.h"

#include "plat/volume/volume_model.h"

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

namespace plat::win32::volumes
{

// The drive and the model's name of a file of the machine's drives.
struct ModelName
{
    char letter = 0;
    std::string name;
};
std::optional<ModelName> modelName(const std::filesystem::path &file);

// The drive's model, locked; null with ERROR_NOT_READY when the drive has none.
std::unique_ptr<plat::volume::Session> openSession(char letter, DWORD &error);

// With file.io held, before the handle writes up to `end`: the clusters for it (ERROR_DISK_FULL).
DWORD reserve(DiskFile &file, uint64_t end);
// With file.io held: the file is to be `size` bytes long (SetEndOfFile, before it cuts or grows).
DWORD resize(DiskFile &file, uint64_t size);
// After a truncating open or a delete.
struct Space
{
    DWORD sectorsPerCluster = 0;
    DWORD bytesPerSector = 0;
    uint64_t freeClusters = 0;
    uint64_t clusters = 0;
};
// A drive's clusters: its volume model's, or the Linux file system's as 4096-byte clusters.
DWORD driveSpace(wchar_t letter, Space *space);

void truncated(const std::filesystem::path &file);
void deleted(const std::filesystem::path &file);

// An unbuffered handle's sector size, for its alignment rules.
DWORD sectorSize(const DiskFile &file);
// With file.io held, after the bytes reached the file: the same bytes to the file's sectors of the
// disk.
DWORD writeThrough(const DiskFile &file, int64_t offset, const void *data, DWORD length);

// The drive letter of a volume's device name as CreateFileW gets it ("C:", "Volume{GUID}"), or 0.
char volumeOfDeviceName(std::wstring_view name);

// DeviceIoControl's answer for the requests this process answers; nullopt for every other.
std::optional<BOOL> control(HANDLE handle, DWORD code, LPVOID input, DWORD inputLength, LPVOID output,
                            DWORD outputLength, LPDWORD bytes);

} // namespace plat::win32::volumes
