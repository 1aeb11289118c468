// The disk IOCTLs the class driver answers itself: geometry, length, device number and the drive
// layout read from the disk's first sectors.
#include "class_internal.h"

#include "ntdddisk.h"
#include "ntddstor.h"
#include "plat/fatal.h"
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
constexpr ULONG kMaxGptEntryBytes = 128 * 1024;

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

struct Layout
{
    DRIVE_LAYOUT_INFORMATION_EX header{};
    std::vector<PARTITION_INFORMATION_EX> entries;
};

bool readGpt(ClassFdo &fdo, Layout &layout)
{
    const ULONG ss = fdo.sectorSize;
    SectorBuffer header(ss);
    if (!header.get() || !NT_SUCCESS(fdo.readSectors(1, 1, header.get())))
        return false;
    const PUCHAR h = header.get();
    if (std::memcmp(h, "EFI PART", 8) != 0)
        return false;
    const ULONGLONG firstUsable = detail::le64(h + 40);
    const ULONGLONG lastUsable = detail::le64(h + 48);
    const ULONGLONG entriesLba = detail::le64(h + 72);
    const ULONG count = detail::le32(h + 80);
    const ULONG entrySize = detail::le32(h + 84);
    if (entrySize < 128 || entrySize > 1024 || count == 0 || count > kMaxGptEntryBytes / entrySize ||
        lastUsable < firstUsable || entriesLba >= fdo.sectors)
        return false;
    const ULONG bytes = count * entrySize;
    const ULONG sectorCount = (bytes + ss - 1) / ss;
    if (sectorCount * ss > fdo.maxTransfer || entriesLba + sectorCount > fdo.sectors)
        return false;
    SectorBuffer entries(sectorCount * ss);
    if (!entries.get() || !NT_SUCCESS(fdo.readSectors(entriesLba, sectorCount, entries.get())))
        return false;

    layout.header.PartitionStyle = PARTITION_STYLE_GPT;
    std::memcpy(&layout.header.Gpt.DiskId, h + 56, sizeof(GUID));
    layout.header.Gpt.StartingUsableOffset.QuadPart = static_cast<LONGLONG>(firstUsable * ss);
    layout.header.Gpt.UsableLength.QuadPart = static_cast<LONGLONG>((lastUsable - firstUsable + 1) * ss);
    layout.header.Gpt.MaxPartitionCount = count;
    static const UCHAR kUnused[16] = {};
    ULONG number = 0;
    for (ULONG i = 0; i < count; ++i)
    {
        const PUCHAR e = entries.get() + i * entrySize;
        if (std::memcmp(e, kUnused, 16) == 0)
            continue;
        PARTITION_INFORMATION_EX p{};
        p.PartitionStyle = PARTITION_STYLE_GPT;
        const ULONGLONG first = detail::le64(e + 32);
        const ULONGLONG last = detail::le64(e + 40);
        p.StartingOffset.QuadPart = static_cast<LONGLONG>(first * ss);
        p.PartitionLength.QuadPart = last >= first ? static_cast<LONGLONG>((last - first + 1) * ss) : 0;
        p.PartitionNumber = ++number;
        std::memcpy(&p.Gpt.PartitionType, e, sizeof(GUID));
        std::memcpy(&p.Gpt.PartitionId, e + 16, sizeof(GUID));
        p.Gpt.Attributes = detail::le64(e + 48);
        for (int c = 0; c < 36; ++c)
            p.Gpt.Name[c] = static_cast<WCHAR>(e[56 + 2 * c] | e[57 + 2 * c] << 8);
        layout.entries.push_back(p);
    }
    return true;
}

NTSTATUS readLayout(ClassFdo &fdo, Layout &layout)
{
    const ULONG ss = fdo.sectorSize;
    SectorBuffer sector(ss);
    if (!sector.get())
        return STATUS_INSUFFICIENT_RESOURCES;
    NTSTATUS status = fdo.readSectors(0, 1, sector.get());
    if (!NT_SUCCESS(status))
        return status;
    const PUCHAR mbr = sector.get();
    if (mbr[510] != 0x55 || mbr[511] != 0xAA)
    {
        layout.header.PartitionStyle = PARTITION_STYLE_RAW;
        return STATUS_SUCCESS;
    }
    bool protective = false;
    for (int i = 0; i < 4; ++i)
        protective = protective || mbr[446 + 16 * i + 4] == 0xEE;
    if (protective && readGpt(fdo, layout))
    {
        layout.header.PartitionCount = static_cast<ULONG>(layout.entries.size());
        return STATUS_SUCCESS;
    }
    layout.header.PartitionStyle = PARTITION_STYLE_MBR;
    layout.header.Mbr.Signature = detail::le32(mbr + 440);
    ULONG sum = 0;
    for (ULONG i = 0; i < 512; i += 4)
        sum += detail::le32(mbr + i);
    layout.header.Mbr.CheckSum = 0u - sum;
    ULONG number = 0;
    for (int i = 0; i < 4; ++i)
    {
        const PUCHAR e = mbr + 446 + 16 * i;
        PARTITION_INFORMATION_EX p{};
        p.PartitionStyle = PARTITION_STYLE_MBR;
        const UCHAR type = e[4];
        if (type != PARTITION_ENTRY_UNUSED)
        {
            const ULONG start = detail::le32(e + 8);
            const ULONG length = detail::le32(e + 12);
            p.StartingOffset.QuadPart = static_cast<LONGLONG>(start) * ss;
            p.PartitionLength.QuadPart = static_cast<LONGLONG>(length) * ss;
            p.Mbr.PartitionType = type;
            p.Mbr.BootIndicator = e[0] == 0x80;
            p.Mbr.HiddenSectors = start;
            p.Mbr.RecognizedPartition = type != PARTITION_EXTENDED && type != 0x0F;
            if (p.Mbr.RecognizedPartition)
                p.PartitionNumber = ++number;
        }
        layout.entries.push_back(p);
    }
    layout.header.PartitionCount = 4;
    return STATUS_SUCCESS;
}

} // namespace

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
