// The disks as the service sees them: read afresh over the storage stack and the device tree.
#pragma once

#include "vds.h"

#include "plat/storage/partition_table.h"

#include <optional>
#include <string>
#include <vector>

namespace plat::vds
{

struct PartitionView
{
    uint64_t offset = 0; // bytes
    uint64_t size = 0;
    uint32_t number = 0;       // 1.. by ascending start
    uint32_t deviceNumber = 0; // the number the disk's volumes answer
    bool gpt = false;
    uint8_t mbrType = 0;
    bool active = false;
    bool recognised = false;
    bool container = false; // the extended partition
    uint64_t ebrOffset = 0; // a logical drive's record, where its extent begins
    plat::storage::GptPartition gptEntry;
    std::optional<plat::storage::VolumeHeader> header;
    wchar_t letter = 0;
    std::vector<std::wstring> folderMounts;
};

struct DiskView
{
    ULONG number = 0;
    std::wstring devicePath; // the interface path
    std::wstring instanceId;
    ULONG deviceType = 7; // FILE_DEVICE_DISK
    uint64_t size = 0;
    uint32_t sectorSize = 512;
    uint32_t sectorsPerTrack = 0;
    uint32_t tracksPerCylinder = 0;
    uint32_t mediaType = 12;
    uint32_t busType = 0;
    std::wstring address;
    std::wstring friendlyName;
    std::wstring name; // "\\?\PhysicalDrive%d"
    VDS_PARTITION_STYLE style = VDS_PST_UNKNOWN;
    uint32_t signature = 0;
    GUID diskGuid{};
    uint64_t usableStart = 0, usableEnd = 0; // bytes
    std::vector<PartitionView> partitions;   // by ascending start
    bool offline = false;
    bool tableUnusable = false; // then no partitions and no free space are shown
};

// A volume the service shows: a partition's simple volume, or a test's spanned one.
struct VolumeView
{
    VDS_VOLUME_TYPE type = VDS_VT_SIMPLE;
    struct Piece
    {
        ULONG disk;
        uint64_t offset, size;
    };
    std::vector<Piece> pieces;
    ULONG packDisk = 0; // the disk whose pack holds it
    uint64_t size = 0;
    ULONG flags = 0;
    uint64_t usedBytes = 0;
    std::vector<std::wstring> accessPaths;
    GUID id{};
};

struct Snapshot
{
    std::vector<DiskView> disks;
    std::vector<VolumeView> volumes;
    bool cdRom = false;
};

// S_OK, or the failure of the device tree or of a disk that could not be read.
HRESULT scanDisks(Snapshot &snapshot);

// Object identifiers, stable for a disk and partition across scans.
GUID diskId(ULONG disk);
GUID packId(ULONG disk);
GUID volumeId(ULONG disk, uint64_t offset);
GUID plexId(const GUID &volume);

// Rewrites the partition entry and the volume header of the partition at `offset` so that it is
// `reclaim` bytes shorter. A Win32 error, or 0.
DWORD shrinkPartition(ULONG disk, uint64_t offset, uint64_t reclaim);

} // namespace plat::vds
