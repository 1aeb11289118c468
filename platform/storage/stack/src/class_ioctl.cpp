// The disk IOCTLs the class driver answers itself: geometry, length, device number and the drive
// layout read from the disk's first sectors.
#include "class_internal.h"

#include "ntdddisk.h"
#include "ntddstor.h"
#include "plat/fatal.h"
#include "plat/storage/partition_table.h"
#include "stack_internal.h"

#include <algorithm>
#include <cstring>
#include <vector>

namespace plat::storage
{
namespace
{
constexpr ULONG kLayoutTag = 'yLsC';
constexpr ULONG kSectorsPerTrack = 63;
constexpr ULONG kTracksPerCylinder = 255;

NTSTATUS completeWith(PIRP irp, NTSTATUS status, ULONG_PTR information = 0)
{
    irp->IoStatus.Status = status;
    irp->IoStatus.Information = information;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return status;
}

// A non-paged buffer for sectors read during an IOCTL.
class SectorBuffer
{
  public:
    explicit SectorBuffer(ULONG bytes)
        : data_(static_cast<PUCHAR>(ExAllocatePoolWithTag(NonPagedPoolNx, bytes, kLayoutTag)))
    {
    }
    ~SectorBuffer()
    {
        if (data_)
            ExFreePoolWithTag(data_, kLayoutTag);
    }
    SectorBuffer(const SectorBuffer &) = delete;
    SectorBuffer &operator=(const SectorBuffer &) = delete;
    PUCHAR get() const
    {
        return data_;
    }

  private:
    PUCHAR data_;
};

using Layout = DriveLayout;

PARTITION_INFORMATION_EX mbrEntry(uint8_t type, bool active, uint64_t first, uint64_t count, uint64_t hidden,
                                  ULONG ss)
{
    PARTITION_INFORMATION_EX p{};
    p.PartitionStyle = PARTITION_STYLE_MBR;
    if (type == PARTITION_ENTRY_UNUSED)
        return p;
    p.StartingOffset.QuadPart = static_cast<LONGLONG>(first * ss);
    p.PartitionLength.QuadPart = static_cast<LONGLONG>(count * ss);
    p.Mbr.PartitionType = type;
    p.Mbr.BootIndicator = active;
    p.Mbr.HiddenSectors = static_cast<ULONG>(hidden);
    p.Mbr.RecognizedPartition = recognisedPartition(type);
    return p;
}

// Reads go through pool buffers of at most one transfer each, as the disk takes them.
NTSTATUS readLayout(ClassFdo &fdo, Layout &layout)
{
    const ULONG ss = fdo.sectorSize;
    NTSTATUS failed = STATUS_SUCCESS;
    auto read = [&](uint64_t lba, uint32_t count, uint8_t *out) {
        const ULONG perRead = std::max<ULONG>(1, fdo.maxTransfer / ss);
        SectorBuffer buffer(std::min(count, perRead) * ss);
        if (!buffer.get())
        {
            failed = STATUS_INSUFFICIENT_RESOURCES;
            return false;
        }
        for (uint32_t done = 0; done < count;)
        {
            const ULONG now = std::min(count - done, perRead);
            if (NTSTATUS status = fdo.readSectors(lba + done, now, buffer.get()); !NT_SUCCESS(status))
            {
                failed = status;
                return false;
            }
            std::memcpy(out + static_cast<size_t>(done) * ss, buffer.get(), static_cast<size_t>(now) * ss);
            done += now;
        }
        return true;
    };
    NTSTATUS status = readDriveLayout(read, fdo.sectors, ss, layout);
    return !NT_SUCCESS(status) && !NT_SUCCESS(failed) ? failed : status;
}

} // namespace

// The table as the shared judgement reads it; a table it finds unusable is reported as corrupt, so
// that no caller sizes anything by it.
NTSTATUS readDriveLayout(const SectorReader &disk, ULONGLONG sectors, ULONG ss, DriveLayout &layout)
{
    layout = {};
    std::vector<UCHAR> sector0;
    auto read = [&](uint64_t lba, uint32_t count, uint8_t *out) {
        if (!disk(lba, count, out))
            return false;
        if (lba == 0 && sector0.empty())
            sector0.assign(out, out + ss);
        return true;
    };
    auto table = readPartitionTable(read, sectors, ss);
    if (!table)
        return STATUS_DEVICE_DATA_ERROR;
    if (table->style == TableStyle::Raw)
    {
        layout.header.PartitionStyle = PARTITION_STYLE_RAW;
        return STATUS_SUCCESS;
    }
    if (!table->usable)
        return STATUS_DISK_CORRUPT_ERROR;
    if (table->style == TableStyle::Gpt)
    {
        const GptLayout &gpt = table->gpt;
        layout.header.PartitionStyle = PARTITION_STYLE_GPT;
        layout.header.Gpt.DiskId = gpt.diskId;
        layout.header.Gpt.StartingUsableOffset.QuadPart = static_cast<LONGLONG>(gpt.firstUsableLba * ss);
        layout.header.Gpt.UsableLength.QuadPart =
            static_cast<LONGLONG>((gpt.lastUsableLba - gpt.firstUsableLba + 1) * ss);
        layout.header.Gpt.MaxPartitionCount = gpt.entryCount;
        for (const GptPartition &e : gpt.partitions)
        {
            PARTITION_INFORMATION_EX p{};
            p.PartitionStyle = PARTITION_STYLE_GPT;
            p.StartingOffset.QuadPart = static_cast<LONGLONG>(e.firstLba * ss);
            p.PartitionLength.QuadPart = static_cast<LONGLONG>((e.lastLba - e.firstLba + 1) * ss);
            p.PartitionNumber = e.number;
            p.Gpt.PartitionType = e.type;
            p.Gpt.PartitionId = e.id;
            p.Gpt.Attributes = e.attributes;
            for (size_t c = 0; c < e.name.size() && c < 36; ++c)
                p.Gpt.Name[c] = static_cast<WCHAR>(e.name[c]);
            layout.entries.push_back(p);
        }
        layout.header.PartitionCount = static_cast<ULONG>(layout.entries.size());
        return STATUS_SUCCESS;
    }
    layout.header.PartitionStyle = PARTITION_STYLE_MBR;
    layout.header.Mbr.Signature = table->mbr.signature;
    ULONG sum = 0;
    for (ULONG i = 0; i < 512; i += 4)
        sum += detail::le32(sector0.data() + i);
    layout.header.Mbr.CheckSum = 0u - sum;
    // Four entries for the boot record's slots as they stand, then four for each extended boot
    // record: its logical drive, the link to the next record, two unused.
    ULONG number = 0;
    for (int i = 0; i < 4; ++i)
    {
        const PUCHAR e = sector0.data() + 446 + 16 * i;
        const ULONG start = detail::le32(e + 8);
        PARTITION_INFORMATION_EX p = mbrEntry(e[4], e[0] == 0x80, start, detail::le32(e + 12), start, ss);
        if (p.Mbr.RecognizedPartition && p.PartitionLength.QuadPart)
            p.PartitionNumber = ++number;
        layout.entries.push_back(p);
    }
    const std::vector<LogicalDrive> &drives = table->logical;
    for (size_t i = 0; i < drives.size(); ++i)
    {
        const LogicalDrive &d = drives[i];
        PARTITION_INFORMATION_EX p =
            mbrEntry(d.type, false, d.firstSector, d.sectorCount, d.firstSector - d.ebrLba, ss);
        if (p.Mbr.RecognizedPartition)
            p.PartitionNumber = ++number;
        layout.entries.push_back(p);
        PARTITION_INFORMATION_EX link{};
        link.PartitionStyle = PARTITION_STYLE_MBR;
        if (i + 1 < drives.size())
        {
            const LogicalDrive &n = drives[i + 1];
            link = mbrEntry(PARTITION_EXTENDED, false, n.ebrLba, n.firstSector + n.sectorCount - n.ebrLba,
                            n.ebrLba - drives[0].ebrLba, ss);
        }
        layout.entries.push_back(link);
        layout.entries.push_back(mbrEntry(PARTITION_ENTRY_UNUSED, false, 0, 0, 0, ss));
        layout.entries.push_back(mbrEntry(PARTITION_ENTRY_UNUSED, false, 0, 0, 0, ss));
    }
    layout.header.PartitionCount = static_cast<ULONG>(layout.entries.size());
    return STATUS_SUCCESS;
}

NTSTATUS ClassFdo::dispatchDeviceControl(PIRP irp)
{
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    const ULONG code = stack->Parameters.DeviceIoControl.IoControlCode;
    const ULONG outputLength = stack->Parameters.DeviceIoControl.OutputBufferLength;
    auto output = static_cast<PUCHAR>(irp->AssociatedIrp.SystemBuffer);
    if (code == SMART_RCV_DRIVE_DATA)
        return dispatchSmart(irp);
    switch (code)
    {
    case IOCTL_DISK_GET_DRIVE_GEOMETRY:
    case IOCTL_DISK_GET_DRIVE_GEOMETRY_EX:
    case IOCTL_DISK_GET_LENGTH_INFO:
    case IOCTL_STORAGE_GET_DEVICE_NUMBER:
    case IOCTL_DISK_GET_DRIVE_LAYOUT_EX:
        break;
    default:
        return dispatchForward(irp);
    }
    if (removed())
        return completeWith(irp, STATUS_NO_SUCH_DEVICE);
    if (!removeLock_.acquire())
        return completeWith(irp, STATUS_NO_SUCH_DEVICE);
    NTSTATUS status = STATUS_SUCCESS;
    ULONG_PTR information = 0;
    DISK_GEOMETRY geometry{};
    geometry.BytesPerSector = sectorSize;
    geometry.SectorsPerTrack = kSectorsPerTrack;
    geometry.TracksPerCylinder = kTracksPerCylinder;
    geometry.Cylinders.QuadPart = static_cast<LONGLONG>(sectors / (kSectorsPerTrack * kTracksPerCylinder));
    geometry.MediaType = removableMedia ? RemovableMedia : FixedMedia;
    switch (code)
    {
    case IOCTL_DISK_GET_DRIVE_GEOMETRY:
        if (outputLength < sizeof(DISK_GEOMETRY))
        {
            status = STATUS_BUFFER_TOO_SMALL;
            break;
        }
        std::memcpy(output, &geometry, sizeof(geometry));
        information = sizeof(geometry);
        break;
    case IOCTL_DISK_GET_DRIVE_GEOMETRY_EX: {
        if (outputLength < FIELD_OFFSET(DISK_GEOMETRY_EX, Data))
        {
            status = STATUS_BUFFER_TOO_SMALL;
            break;
        }
        // The geometry, the size, then the partition and detection records in the Data part:
        // as much of it as the buffer holds.
        struct
        {
            DISK_GEOMETRY geometry;
            LARGE_INTEGER size;
            DISK_PARTITION_INFO partition;
            DISK_DETECTION_INFO detection;
        } whole{};
        whole.geometry = geometry;
        whole.size.QuadPart = static_cast<LONGLONG>(sectors * sectorSize);
        whole.partition.SizeOfPartitionInfo = sizeof(DISK_PARTITION_INFO);
        whole.partition.PartitionStyle = PARTITION_STYLE_RAW;
        whole.detection.SizeOfDetectInfo = sizeof(DISK_DETECTION_INFO);
        whole.detection.DetectionType = DetectNone;
        Layout layout;
        if (outputLength > FIELD_OFFSET(DISK_GEOMETRY_EX, Data) && NT_SUCCESS(readLayout(*this, layout)))
        {
            whole.partition.PartitionStyle = layout.header.PartitionStyle;
            if (layout.header.PartitionStyle == PARTITION_STYLE_MBR)
                whole.partition.Mbr.Signature = layout.header.Mbr.Signature;
            else if (layout.header.PartitionStyle == PARTITION_STYLE_GPT)
                whole.partition.Gpt.DiskId = layout.header.Gpt.DiskId;
        }
        information = std::min<ULONG>(outputLength, sizeof(whole));
        std::memcpy(output, &whole, information);
        break;
    }
    case IOCTL_DISK_GET_LENGTH_INFO: {
        if (outputLength < sizeof(GET_LENGTH_INFORMATION))
        {
            status = STATUS_BUFFER_TOO_SMALL;
            break;
        }
        GET_LENGTH_INFORMATION length{};
        length.Length.QuadPart = static_cast<LONGLONG>(sectors * sectorSize);
        std::memcpy(output, &length, sizeof(length));
        information = sizeof(length);
        break;
    }
    case IOCTL_STORAGE_GET_DEVICE_NUMBER: {
        if (outputLength < sizeof(STORAGE_DEVICE_NUMBER))
        {
            status = STATUS_BUFFER_TOO_SMALL;
            break;
        }
        STORAGE_DEVICE_NUMBER n{FILE_DEVICE_DISK, number, 0};
        std::memcpy(output, &n, sizeof(n));
        information = sizeof(n);
        break;
    }
    case IOCTL_DISK_GET_DRIVE_LAYOUT_EX: {
        const ULONG headerSize = FIELD_OFFSET(DRIVE_LAYOUT_INFORMATION_EX, PartitionEntry);
        if (outputLength < headerSize)
        {
            status = STATUS_BUFFER_TOO_SMALL;
            break;
        }
        Layout layout;
        status = readLayout(*this, layout);
        if (!NT_SUCCESS(status))
            break;
        const ULONG needed =
            headerSize + static_cast<ULONG>(layout.entries.size() * sizeof(PARTITION_INFORMATION_EX));
        if (outputLength < needed)
        {
            status = STATUS_BUFFER_TOO_SMALL;
            break;
        }
        std::memcpy(output, &layout.header, headerSize);
        if (!layout.entries.empty())
            std::memcpy(output + headerSize, layout.entries.data(),
                        layout.entries.size() * sizeof(PARTITION_INFORMATION_EX));
        information = needed;
        break;
    }
    }
    removeLock_.release();
    return completeWith(irp, status, information);
}

} // namespace plat::storage
