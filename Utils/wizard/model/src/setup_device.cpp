/*
 * Builds the list of disks, judges which can serve as cache and which as target, and runs and
 * reads the benchmark that ranks a pair. loadDevice collects disks from the Virtual Disk Service,
 * sorts them by label and pairs them with disk-manager handles by disk number. Status checks are
 * made on first request and kept; the cache check also records the free space and the best volume
 * to shrink, which getShrinkInfo reads later. The manager owns the devices and the disk-manager
 * library, and devices only point to the latter, so the list is cleared before the library is
 * replaced.
 */
#include "setup_device.h"

#include "combaseapi.h"
#include "debug_log.h"
#include "device_calls.h"
#include "device_info.h"
#include "model_env.h"
#include "ntdddisk.h"

#include <climits>
#include <cstring>
#include <cwchar>
#include <utility>
#include <vector>

namespace
{

// The layout buffer: the header and five entries (768 bytes where characters take two bytes) at
// first, doubled up to the four slots and 128 logical drives' records.
constexpr DWORD kLayoutBytes = static_cast<DWORD>(offsetof(DRIVE_LAYOUT_INFORMATION_EX, PartitionEntry) +
                                                  5 * sizeof(PARTITION_INFORMATION_EX));
// Doubling from 768 reaches 49152, short of the 48 + 516 * 144 = 74352 bytes the full table takes,
// and then 98304. The factor 2 puts the limit at 148704, so that the 98304 step is still tried.
constexpr DWORD kLayoutMaximumBytes =
    static_cast<DWORD>(offsetof(DRIVE_LAYOUT_INFORMATION_EX, PartitionEntry) +
                       (4 + 4 * 128) * sizeof(PARTITION_INFORMATION_EX)) *
    2;
constexpr DWORD kLayoutMinimum = 48;
constexpr ULONG kBusMask = 0xF80;
constexpr ULONG kBusUsb = 0x100;
constexpr ULONG kBusAta = 0x400;
constexpr ULONG kBusByInquiry = 0x800; // the driver's code for every disk it identified by SCSI inquiry
constexpr ULONG kSolidState = 0x10;
constexpr ULONG kRemovableMedium = 0x1000;
constexpr ULONG kInCacheMap = 0x20000000;
constexpr ULONG kCacheDevice = 0x80000000;

// The driver identifies ATA and SATA disks by SCSI inquiry as it does SCSI, SAS, NVMe, RAID and
// virtual disks, so its 0x800 names them all alike: only the disk's own bus tells the ATA ones,
// which the rules take as 0x400.
ULONG busOf(ULONG type, LPCWSTR devicePath)
{
    const ULONG bus = type & kBusMask;
    if (bus != kBusByInquiry)
        return bus;
    // The disk is opened for the ambiguous code alone. If the query fails the bus stays 0x800,
    // which both status checks turn down as not supported.
    CDiskDeviceInfo disk(devicePath);
    PSTORAGE_DEVICE_DESCRIPTOR descriptor = nullptr;
    const bool ata = disk.getStorageDeviceDescriptor(&descriptor) == ERROR_SUCCESS && descriptor &&
                     (descriptor->BusType == BusTypeAta || descriptor->BusType == BusTypeSata);
    if (descriptor)
        DeviceCalls().CoTaskMemFree(descriptor);
    return ata ? kBusAta : bus;
}

// Every entry ends on the disk, whose size the disk manager gives in whole megabytes (rounded down).
bool layoutWithin(const DRIVE_LAYOUT_INFORMATION_EX *layout, DWORD bytes, ULONG diskSizeMb)
{
    const size_t header = offsetof(DRIVE_LAYOUT_INFORMATION_EX, PartitionEntry);
    const size_t present = bytes > header ? (bytes - header) / sizeof(PARTITION_INFORMATION_EX) : 0;
    const size_t count = layout->PartitionCount < present ? layout->PartitionCount : present;
    // A size reported as 1000 MB may be anything below 1001 MB, so the limit becomes 1001 * 2^20
    // bytes.
    const ULONGLONG limit = (ULONGLONG(diskSizeMb) + 1) << 20;
    for (size_t i = 0; i < count; ++i)
    {
        const PARTITION_INFORMATION_EX &e = layout->PartitionEntry[i];
        // The length is compared with what is left after the offset, because adding the two could
        // wrap. A negative value turns huge in the cast and fails as well.
        if (ULONGLONG(e.StartingOffset.QuadPart) > limit ||
            ULONGLONG(e.PartitionLength.QuadPart) > limit - ULONGLONG(e.StartingOffset.QuadPart))
            return false;
    }
    return true;
}

// capacity counts characters including the terminator and must be at least 1. A longer source is
// cut to capacity - 1 characters, and a null one gives an empty string.
void copyBounded(WCHAR *destination, size_t capacity, LPCWSTR source)
{
    size_t length = source ? std::wcslen(source) : 0;
    if (length >= capacity)
        length = capacity - 1;
    if (length)
        std::wmemcpy(destination, source, length);
    destination[length] = L'\0';
}

// N of "\\?\PhysicalDriveN" (the prefix compared ignoring case), else 0xFFFFFFFF.
ULONG diskNumberOf(LPCWSTR name)
{
    static const WCHAR prefix[] = L"\\\\?\\PhysicalDrive";
    const size_t prefixLength = std::wcslen(prefix);
    if (!name || std::wcslen(name) <= prefixLength)
        return 0xFFFFFFFF;
    for (size_t i = 0; i < prefixLength; ++i)
    {
        WCHAR a = name[i], b = prefix[i];
        if (a >= L'A' && a <= L'Z')
            a = static_cast<WCHAR>(a + 32);
        if (b >= L'A' && b <= L'Z')
            b = static_cast<WCHAR>(b + 32);
        if (a != b)
            return 0xFFFFFFFF;
    }
    ULONGLONG number = 0;
    for (LPCWSTR p = name + prefixLength; *p; ++p)
    {
        if (*p < L'0' || *p > L'9')
            return 0xFFFFFFFF;
        number = number * 10 + static_cast<ULONGLONG>(*p - L'0');
        // Tested at each digit, so the 64-bit sum cannot overflow; 0xFFFFFFFF itself is refused
        // because it stands for no number.
        if (number >= 0xFFFFFFFF)
            return 0xFFFFFFFF;
    }
    return static_cast<ULONG>(number);
}

void applyDebugFlag(CDM_DISK_INFO &info)
{
    // Bit n makes disk n count as solid state: a flag of 5 marks disks 0 and 2. The limit of 26
    // keeps the shift within 32 bits and leaves out the unknown number 0xFFFFFFFF.
    DWORD flag = GetQuorSetupDebugFlag();
    if (info.ulDiskNo < 26 && (flag & (1u << info.ulDiskNo)))
    {
        info.ulDiskType |= kSolidState;
        WriteDebugLog(L"[DEBUG]CQuorCDM::query_disk_info() : disk%u force SSD.", info.ulDiskNo);
    }
}

WCHAR foldCase(WCHAR c)
{
    return c >= L'A' && c <= L'Z' ? static_cast<WCHAR>(c + 32) : c;
}

// Compares character by character with only A to Z folded, so the order does not depend on the
// locale. If one label is the start of the other, the shorter comes first.
int compareLabels(const CString &a, const CString &b)
{
    int length = a.GetLength() < b.GetLength() ? a.GetLength() : b.GetLength();
    for (int i = 0; i < length; ++i)
    {
        WCHAR x = foldCase(a[i]), y = foldCase(b[i]);
        if (x != y)
            return x < y ? -1 : 1;
    }
    return a.GetLength() == b.GetLength() ? 0 : (a.GetLength() < b.GetLength() ? -1 : 1);
}

// The entry's style as the disk wrote it: any number, not only the enumeration's values.
ULONG styleOf(const PARTITION_INFORMATION_EX &entry)
{
    ULONG style = 0;
    static_assert(sizeof(entry.PartitionStyle) == sizeof(style));
    std::memcpy(&style, &entry.PartitionStyle, sizeof(style));
    return style;
}

void freeDiskProp(VDS_DISK_PROP &p)
{
    for (LPWSTR s : {p.pwszDiskAddress, p.pwszName, p.pwszFriendlyName, p.pwszAdaptorName, p.pwszDevicePath})
        CoTaskMemFree(s);
}

} // namespace

// ---- CUsbNodeConnectionInformationEx ----

CUsbNodeConnectionInformationEx::CUsbNodeConnectionInformationEx()
{
    std::memset(&m_info, 0, sizeof(m_info));
}

// Finds the hub and port the disk hangs on, then asks the hub about that port. m_info is to be
// read only after TRUE, as an answer of 34 bytes or fewer counts as a failure.
BOOL CUsbNodeConnectionInformationEx::GetUsbConnectionInformation(LPCWSTR devicePath)
{
    WriteDebugLog(L"CUsbNodeConnectionInformationEx::GetUsbConnectionInformation() : IN");
    CUsbDiskDeviceInfo disk(devicePath);
    CUsbHubDeviceInfo hub;
    ULONG port = 0;
    BOOL done = FALSE;
    if (disk.getUsbHub(hub, &port) == ERROR_SUCCESS)
    {
        std::memset(&m_info, 0, sizeof(m_info));
        m_info.ConnectionIndex = port;
        DWORD bytes = 0;
        if (DeviceCalls().DeviceIoControl(hub.getHandle(), IOCTL_USB_GET_NODE_CONNECTION_INFORMATION_EX,
                                          &m_info, sizeof(m_info), &m_info, sizeof(m_info), &bytes,
                                          nullptr) &&
            bytes > 34)
            done = TRUE;
        else
            WriteDebugLog(L"CUsbNodeConnectionInformationEx::GetUsbConnectionInformation() : "
                          L"IOCTL_USB_GET_NODE_CONNECTION_INFORMATION_EX = %d, %u bytes.",
                          GetLastError(), bytes);
    }
    WriteDebugLog(L"CUsbNodeConnectionInformationEx::GetUsbConnectionInformation() : OUT(%d)", done);
    return done;
}

// ---- CSetupDevice ----

CSetupDevice::CSetupDevice()
    : m_ulDiskNumber(0xFFFFFFFF), m_ulDriveLetters(0), m_ulBytesPerSector(0), m_ulPartitionStyle(0),
      m_bStatus(0), m_pQuorCDM(nullptr), m_hQuorDevice(nullptr), m_ulNvcStatus(SDS_NOT_COMPUTED),
      m_ulTargetStatus(SDS_NOT_COMPUTED), m_ulFreeSizeMB(0), m_iMaxNvcSizeVolIndex(-1), m_ulMaxCacheSizeMB(0),
      m_bUsbInfoTried(FALSE)
{
    m_szDevicePath[0] = L'\0';
    m_szFriendlyName[0] = L'\0';
    m_diskInfo.ulDiskType = 0;
    m_diskInfo.ulDiskNo = 0xFFFFFFFF;
    m_diskInfo.ulDiskSizeMB = 0;
    m_diskInfo.reserved44 = 0;
}

CSetupDevice::~CSetupDevice() = default;

CSetupDevice::CSetupDevice(CSetupDevice &&other) noexcept : CSetupDevice()
{
    moveFrom(other);
}

CSetupDevice &CSetupDevice::operator=(CSetupDevice &&other) noexcept
{
    if (this != &other)
        moveFrom(other);
    return *this;
}

// Takes over the owned objects and copies everything else, so the source keeps its plain values
// but loses its library wrapper, volumes and USB data. A member added to the class must be added
// here too, or its value is lost whenever the list is sorted or grows.
void CSetupDevice::moveFrom(CSetupDevice &other) noexcept
{
    std::wmemcpy(m_szDevicePath, other.m_szDevicePath, SETUP_DEVICE_PATH_CHARS);
    std::wmemcpy(m_szFriendlyName, other.m_szFriendlyName, SETUP_DEVICE_NAME_CHARS);
    m_ulDiskNumber = other.m_ulDiskNumber;
    m_ulDriveLetters = other.m_ulDriveLetters;
    m_ulBytesPerSector = other.m_ulBytesPerSector;
    m_ulPartitionStyle = other.m_ulPartitionStyle;
    m_bStatus = other.m_bStatus;
    m_pQuorCDM = other.m_pQuorCDM;
    m_hQuorDevice = other.m_hQuorDevice;
    m_pQbm = std::move(other.m_pQbm);
    m_diskInfo.ulDiskType = other.m_diskInfo.ulDiskType;
    m_diskInfo.ulDiskNo = other.m_diskInfo.ulDiskNo;
    m_diskInfo.strModel = other.m_diskInfo.strModel;
    m_diskInfo.strSerial = other.m_diskInfo.strSerial;
    m_diskInfo.strId = other.m_diskInfo.strId;
    m_diskInfo.strQuorId = other.m_diskInfo.strQuorId;
    m_diskInfo.ulDiskSizeMB = other.m_diskInfo.ulDiskSizeMB;
    m_diskInfo.reserved44 = other.m_diskInfo.reserved44;
    m_ulNvcStatus = other.m_ulNvcStatus;
    m_ulTargetStatus = other.m_ulTargetStatus;
    m_ulFreeSizeMB = other.m_ulFreeSizeMB;
    m_arrVolumes = std::move(other.m_arrVolumes);
    m_iMaxNvcSizeVolIndex = other.m_iMaxNvcSizeVolIndex;
    m_ulMaxCacheSizeMB = other.m_ulMaxCacheSizeMB;
    m_pUsbInfo = std::move(other.m_pUsbInfo);
    m_bUsbInfoTried = other.m_bUsbInfoTried;
}

CQbm *CSetupDevice::getQbm()
{
    if (!m_pQbm)
        m_pQbm = std::make_unique<CQbm>();
    return m_pQbm.get();
}

ULONG CSetupDevice::getSavedScore(QBM_SCORE_RECORD *record)
{
    std::memset(record, 0, sizeof(*record));
    return getQbm()->wQBM_getSavedScore(m_ulDiskNumber, record);
}

CUsbNodeConnectionInformationEx *CSetupDevice::getUsbConnectionInformation()
{
    if (!m_bUsbInfoTried)
    {
        // Marked before the attempt: a failed query is not repeated, and later calls return null
        // at once.
        m_bUsbInfoTried = TRUE;
        auto info = std::make_unique<CUsbNodeConnectionInformationEx>();
        if (info->GetUsbConnectionInformation(m_szDevicePath))
            m_pUsbInfo = std::move(info);
    }
    return m_pUsbInfo.get();
}

// Ties the disk to its disk-manager handle. The query must come before applyDebugFlag, which adds
// its bit to the disk type the query delivers.
void CSetupDevice::setHandle(CQuorCDM *binding, CDM_DISK_HANDLE disk)
{
    m_pQuorCDM = binding;
    m_hQuorDevice = disk;
    if (binding)
        binding->query_disk_info(disk, &m_diskInfo);
    applyDebugFlag(m_diskInfo);
    WriteDebugLog(
        L"CSetupDevice::setHandle() : hDevice = 0x%X, ulDiskType = 0x%X, ulDiskNo = %u, strModel = %s, "
        L"strSerial = %s, strId = %s, ulDiskSizeMB = %u, ",
        static_cast<unsigned>(reinterpret_cast<uintptr_t>(disk)), m_diskInfo.ulDiskType, m_diskInfo.ulDiskNo,
        static_cast<LPCWSTR>(m_diskInfo.strModel), static_cast<LPCWSTR>(m_diskInfo.strSerial),
        static_cast<LPCWSTR>(m_diskInfo.strId), m_diskInfo.ulDiskSizeMB);
}

// The first call does the check and later ones return the kept value. checkNvcStatus uses
// SDS_NOT_COMPUTED inside as its sign to go on but replaces it before returning, so the check is
// not repeated.
ULONG CSetupDevice::getNvcStatus()
{
    if (m_ulNvcStatus == SDS_NOT_COMPUTED)
        m_ulNvcStatus = checkNvcStatus();
    return m_ulNvcStatus;
}

ULONG CSetupDevice::getTargetStatus()
{
    if (m_ulTargetStatus == SDS_NOT_COMPUTED)
        m_ulTargetStatus = checkTargetStatus();
    return m_ulTargetStatus;
}

// Judges the disk as a cache in stages: bus and type, then partition layout, then room. As long as
// no stage objects, status is SDS_NOT_COMPUTED, and the later stages run only then. Reaching the
// last one also fills in the free space, volume list and best volume that getShrinkInfo needs.
ULONG CSetupDevice::checkNvcStatus()
{
    WriteDebugLog(L"CSetupDevice::checkNvcStatus() : IN");
    ULONG status = SDS_NOT_SUPPORTED;
    getQbm();
    const ULONG type = m_diskInfo.ulDiskType;
    const ULONG bus = busOf(type, m_szDevicePath);
    if (!m_hQuorDevice || m_diskInfo.ulDiskSizeMB <= 1023)
        status = SDS_NOT_SUPPORTED;
    else if (bus == kBusUsb)
    {
        CUsbNodeConnectionInformationEx *usb = getUsbConnectionInformation();
        if (!usb)
            status = SDS_NOT_SUPPORTED;
        else if (usb->m_info.Speed < 3)
            status = SDS_USB_SLOW;
        else if (getQbm()->wQBM_isExclusionUsbDisk(1, usb->m_info.DeviceDescriptor.idVendor,
                                                   usb->m_info.DeviceDescriptor.idProduct))
            status = SDS_USB_EXCLUDED;
        else
            status = SDS_NOT_COMPUTED; // go on
    }
    else if (bus == kBusAta)
        status = (type & kSolidState) ? SDS_NOT_COMPUTED : SDS_HDD;
    if (status == SDS_NOT_COMPUTED && (type & kRemovableMedium))
        status = SDS_REMOVABLE;
    if (status == SDS_NOT_COMPUTED)
    {
        // The whole layout is read into our buffer, grown while the disk answers that it holds
        // more entries (four for each logical drive); nothing past what the disk answered is used.
        std::vector<PARTITION_INFORMATION_EX> buffer;
        DWORD capacity = kLayoutBytes;
        DWORD bytes = 0;
        DWORD error = ERROR_INSUFFICIENT_BUFFER;
        CDiskDeviceInfo disk(m_szDevicePath);
        for (; error == ERROR_INSUFFICIENT_BUFFER && capacity <= kLayoutMaximumBytes; capacity *= 2)
        {
            // Rounded down and one added, so the buffer holds at least capacity bytes: 768 / 144 =
            // 5 gives 6 entries, 864 bytes. Using the entry type also gives the alignment the
            // layout needs.
            buffer.assign(capacity / sizeof(PARTITION_INFORMATION_EX) + 1, PARTITION_INFORMATION_EX{});
            error = disk.getDriveLayoutInformationEx(
                reinterpret_cast<PDRIVE_LAYOUT_INFORMATION_EX>(buffer.data()), capacity, &bytes);
        }
        const auto *layout = reinterpret_cast<const DRIVE_LAYOUT_INFORMATION_EX *>(buffer.data());
        // Also covers the loop running out at its limit with ERROR_INSUFFICIENT_BUFFER still set.
        if (error != ERROR_SUCCESS || bytes < kLayoutMinimum)
            status = SDS_NOT_SUPPORTED;
        else
            status = checkLayout(layout, bytes);
        if (status == SDS_NOT_COMPUTED && !layoutWithin(layout, bytes, m_diskInfo.ulDiskSizeMB))
            status = SDS_NOT_SUPPORTED;
    }
    if (status == SDS_NOT_COMPUTED)
    {
        m_ulFreeSizeMB = 0;
        if (m_pQuorCDM)
            m_pQuorCDM->query_freesize(m_hQuorDevice, &m_ulFreeSizeMB);
        // Free space is the starting bid, and a volume wins only if it can give strictly more.
        // With 500 MB free and volumes offering 800 and 3000 MB, the result is 3000 with index 1;
        // with 4000 MB free it is 4000 and the index stays -1, meaning that no shrink is needed.
        m_ulMaxCacheSizeMB = m_ulFreeSizeMB;
        m_arrVolumes.clear();
        m_iMaxNvcSizeVolIndex = -1;
        CDM_VOLUME_INFO volumes[SETUP_MAX_VOLUMES] = {};
        ULONG count = SETUP_MAX_VOLUMES;
        if (!m_pQuorCDM || m_pQuorCDM->get_disk_volumes(m_hQuorDevice, volumes, &count) != 0)
            count = 0;
        if (count > SETUP_MAX_VOLUMES)
            count = SETUP_MAX_VOLUMES;
        for (ULONG k = 0; k < count; ++k)
        {
            ULONG reclaimable = static_cast<ULONG>(volumes[k].ullMaxReclaimableBytes >> 20);
            if (volumes[k].bShrinkable && reclaimable > m_ulMaxCacheSizeMB)
            {
                m_ulMaxCacheSizeMB = reclaimable;
                m_iMaxNvcSizeVolIndex = static_cast<int>(k);
            }
            m_arrVolumes.push_back(volumes[k]);
        }
        // At least 1024 MB must come from the free space or from one volume; the two are not added
        // together here.
        status = m_ulMaxCacheSizeMB >= 1024 ? SDS_SELECTABLE : SDS_TOO_SMALL;
    }
    WriteDebugLog(L"CSetupDevice::checkNvcStatus() : OUT(0x%X)", status);
    return status;
}

// Looks for reasons against the layout and returns SDS_NOT_COMPUTED if there are none. The order
// decides the status when several apply: whole-disk volume, broken or overlapping extents,
// partition style, then the lack of a free slot.
ULONG CSetupDevice::checkLayout(const DRIVE_LAYOUT_INFORMATION_EX *layout, DWORD bytes)
{
    const size_t header = offsetof(DRIVE_LAYOUT_INFORMATION_EX, PartitionEntry);
    // Only the entries the answer holds whole count, whatever the header claims.
    size_t present = bytes > header ? (bytes - header) / sizeof(PARTITION_INFORMATION_EX) : 0;
    size_t count = layout->PartitionCount < present ? layout->PartitionCount : present;
    // A numbered first entry at offset 0 leaves no room for a partition table in front of it.
    if (count >= 1 && layout->PartitionEntry[0].PartitionNumber != 0 &&
        layout->PartitionEntry[0].StartingOffset.QuadPart == 0)
        return SDS_WHOLE_DISK_VOLUME;
    // Extents that wrap or lie over each other are no table to place an area by.
    for (size_t i = 0; i < count; ++i)
    {
        const PARTITION_INFORMATION_EX &a = layout->PartitionEntry[i];
        const LONGLONG aStart = a.StartingOffset.QuadPart, aLength = a.PartitionLength.QuadPart;
        // Checked before the sums below: the entries before this one have passed the same test
        // already, so no start plus length can overflow.
        if (aStart < 0 || aLength < 0 || aLength > LLONG_MAX - aStart)
            return SDS_NOT_SUPPORTED;
        if (a.PartitionNumber == 0 || aLength == 0)
            continue;
        for (size_t j = 0; j < i; ++j)
        {
            const PARTITION_INFORMATION_EX &b = layout->PartitionEntry[j];
            const LONGLONG bStart = b.StartingOffset.QuadPart, bLength = b.PartitionLength.QuadPart;
            // Ranges are half open, so neighbours are allowed: 100 to 150 and 150 to 160 do not
            // overlap, because 150 < 150 is false.
            if (b.PartitionNumber != 0 && bLength > 0 && aStart < bStart + bLength &&
                bStart < aStart + aLength)
                return SDS_NOT_SUPPORTED;
        }
    }
    if (layout->PartitionStyle == PARTITION_STYLE_GPT)
        return SDS_NOT_BASIC_MBR;
    // In an MBR layout the first four entries are the primary slots; those of logical drives
    // follow and do not count here. Three numbered entries leave one slot free and pass, four do
    // not.
    size_t first = count < 4 ? count : 4;
    size_t used = 0;
    for (size_t i = 0; i < first; ++i)
    {
        const PARTITION_INFORMATION_EX &entry = layout->PartitionEntry[i];
        if (entry.PartitionNumber == 0)
            continue;
        const ULONG style = styleOf(entry);
        if (style == PARTITION_STYLE_GPT || (style == PARTITION_STYLE_MBR && entry.Mbr.PartitionType == 0x42))
            return SDS_NOT_BASIC_MBR;
        ++used;
    }
    if (used >= 4)
        return SDS_NO_PRIMARY_ENTRY;
    return SDS_NOT_COMPUTED;
}

// Judges the disk as a target. Unlike the cache check it starts from SDS_SELECTABLE, and the tests
// can only take that away; partition layout and free space play no part. A sector size of 0, the
// constructor's value, passes as unknown.
ULONG CSetupDevice::checkTargetStatus()
{
    WriteDebugLog(L"CSetupDevice::checkTargetStatus() : IN");
    ULONG status = SDS_SELECTABLE;
    const ULONG type = m_diskInfo.ulDiskType;
    const ULONG bus = busOf(type, m_szDevicePath);
    if (!m_hQuorDevice)
    {
        WriteDebugLog(L"CSetupDevice::checkTargetStatus() :Not support (m_hQuorDevice == NULL).");
        status = SDS_NOT_SUPPORTED;
    }
    else if (m_ulBytesPerSector && m_ulBytesPerSector != 512)
    {
        // The driver caches 512-byte sectors only: it refuses such a disk as a target.
        WriteDebugLog(L"CSetupDevice::checkTargetStatus() :Not support (%d bytes per sector).",
                      m_ulBytesPerSector);
        status = SDS_NOT_SUPPORTED;
    }
    else if (bus == kBusUsb)
    {
        CUsbNodeConnectionInformationEx *usb = getUsbConnectionInformation();
        if (!usb)
            status = SDS_NOT_SUPPORTED;
        else if (getQbm()->wQBM_isExclusionUsbDisk(0, usb->m_info.DeviceDescriptor.idVendor,
                                                   usb->m_info.DeviceDescriptor.idProduct))
            status = SDS_HDD;
    }
    else if (bus == kBusAta)
    {
        if (type & kSolidState)
            status = SDS_NOT_BASIC_MBR;
    }
    else
        status = SDS_NOT_SUPPORTED;
    WriteDebugLog(L"CSetupDevice::checkTargetStatus() : OUT(0x%X)", status);
    return status;
}

// Tells whether a cache of sizeMb needs a volume shrunk first and, if so, which one, by its
// offset. It reads what checkNvcStatus recorded, so getNvcStatus must have run. With 500 MB free
// and a larger volume recorded, 400 returns FALSE and 2000 returns TRUE; on FALSE volumeOffset is
// not written.
BOOL CSetupDevice::getShrinkInfo(ULONG sizeMb, ULONGLONG *volumeOffset)
{
    if (m_iMaxNvcSizeVolIndex < 0)
    {
        WriteDebugLog(L"CSetupDevice::getShrinkInfo() : No need to shrink");
        return FALSE;
    }
    if (static_cast<size_t>(m_iMaxNvcSizeVolIndex) >= m_arrVolumes.size())
        return FALSE;
    if (m_ulFreeSizeMB >= sizeMb)
        return FALSE;
    *volumeOffset = m_arrVolumes[static_cast<size_t>(m_iMaxNvcSizeVolIndex)].ullOffset;
    return TRUE;
}

CString CSetupDevice::getDriveLetterText() const
{
    CString text;
    // Bit 0 is A: a mask of 0x14 has bits 2 and 4 set and gives "C:E:".
    for (int n = 0; n < 26; ++n)
        if (m_ulDriveLetters & (1u << n))
        {
            text += static_cast<wchar_t>(L'A' + n);
            text += L':';
        }
    return text;
}

CString CSetupDevice::getLabel() const
{
    // The string from the resources must take an unsigned number and a wide string, in that order,
    // as the fallback does. Under the fallback, disk 1 named "Data" with letter bit 2 set becomes
    // "[Disk01]Data (C:)".
    CString format = ModelString(IDS_DEVICE_LABEL);
    if (format.IsEmpty())
        format = L"[Disk%02u]%s";
    CString name(m_szFriendlyName);
    name.Trim();
    CString label;
    label.Format(format, m_ulDiskNumber, static_cast<LPCWSTR>(name));
    if (m_ulDriveLetters)
        label += L" (" + getDriveLetterText() + L")";
    return label;
}

// Some statuses share a text, and those not listed, such as SDS_REMOVABLE or SDS_USB_EXCLUDED,
// fall back to the not-supported one.
UINT CSetupDevice::statusTextId(ULONG status)
{
    switch (status)
    {
    case SDS_SELECTABLE:
        return IDS_NVC_SELECTABLE;
    case SDS_HDD:
        return IDS_NVC_HDD;
    case SDS_USB_SLOW:
        return IDS_NVC_USB_SLOW;
    case SDS_NOT_BASIC_MBR:
        return IDS_NVC_NOT_BASIC_MBR;
    case SDS_NO_PRIMARY_ENTRY:
    case SDS_TOO_SMALL:
        return IDS_NVC_NO_SPACE;
    default:
        return IDS_NVC_NOT_SUPPORTED;
    }
}

// ---- CSetupDeviceMgr ----

CSetupDeviceMgr::CSetupDeviceMgr() : m_ulUseQuorSvc(0), m_hQbm(0), m_threshold{}, m_pfnDevicesCleared(nullptr)
{
    WriteDebugLog(L"CSetupDeviceMgr::CSetupDeviceMgr() : IN");
    m_vds.LoadVds();
    m_pQbm = std::make_unique<CQbm>();
    ULONG result = m_pQbm->wQBM_create(&m_hQbm);
    if (result != 0)
        WriteDebugLog(L"CSetupDeviceMgr::CSetupDeviceMgr() : QBM_create() = %d.", result);
    WriteDebugLog(L"CSetupDeviceMgr::CSetupDeviceMgr() : OUT");
}

CSetupDeviceMgr::~CSetupDeviceMgr()
{
    // Devices go first, since they hold plain pointers to the disk-manager object destroyed next.
    m_arrDevice.clear();
    m_pQuorCDM.reset();
    m_pQbm.reset();
    m_hQbm = 0;
    m_vds.Release();
}

void CSetupDeviceMgr::setUseQuorSvc(ULONG use)
{
    WriteDebugLog(L"CSetupDeviceMgr::setUseQuorSvc() : %d -> %d", m_ulUseQuorSvc, use);
    m_ulUseQuorSvc = use;
}

// The callback runs before the list is emptied, while the devices still exist, so pointers into
// the list can be dropped in time. Pointers from getDevice and the find methods are invalid
// afterwards.
void CSetupDeviceMgr::clearDevices()
{
    if (m_pfnDevicesCleared)
        m_pfnDevicesCleared(this);
    m_arrDevice.clear();
}

void CSetupDeviceMgr::reloadQuorCDM()
{
    WriteDebugLog(L"CSetupDeviceMgr::reloadQuorCDM() : IN");
    clearDevices();
    // The old object is destroyed before the new one is made. Assignment alone would load the
    // library while the old reference is still held, and it would then not be unloaded in between.
    m_pQuorCDM.reset();
    m_pQuorCDM = std::make_unique<CQuorCDM>();
    if (!m_ulUseQuorSvc)
        m_pQuorCDM->set_mode();
    ULONG count = 0;
    m_pQuorCDM->get_disk_devices(nullptr, &count);
    WriteDebugLog(L"CSetupDeviceMgr::reloadQuorCDM() : OUT");
}

CQbm *CSetupDeviceMgr::getQbm()
{
    if (!m_pQbm)
        m_pQbm = std::make_unique<CQbm>();
    return m_pQbm.get();
}

// Turns one VDS disk into a CSetupDevice at the end of the list. Every path returns TRUE, also for
// a disk it skips, and once GetProperties has succeeded each path frees the strings in prop.
BOOL CSetupDeviceMgr::enumVdsDiskCallback(IVdsDisk *disk, void *context)
{
    auto *manager = static_cast<CSetupDeviceMgr *>(context);
    VDS_DISK_PROP prop{};
    HRESULT hr = disk->GetProperties(&prop);
    if (FAILED(hr))
    {
        WriteDebugLog(L"CSetupDeviceMgr::enumVdsDiskCallback() : GetProperties() hr=%x",
                      static_cast<unsigned>(hr));
        return TRUE;
    }
    if (prop.dwDeviceType != 7)
    {
        freeDiskProp(prop);
        return TRUE;
    }
    ULONG letters = manager->m_vds.getVdsDiskExtentLogicalDrives(disk, &hr);
    if (FAILED(hr))
    {
        WriteDebugLog(L"CSetupDeviceMgr::enumVdsDiskCallback() : QueryExtents() hr=%x",
                      static_cast<unsigned>(hr));
        freeDiskProp(prop);
        return TRUE;
    }
    // Skipped rather than cut: the path is later used to open the disk and to match it in
    // startShrinkVolume, and a shortened one would serve neither.
    if (prop.pwszDevicePath && std::wcslen(prop.pwszDevicePath) >= SETUP_DEVICE_PATH_CHARS)
    {
        WriteDebugLog(L"CSetupDeviceMgr::enumVdsDiskCallback() : device path too long, skipped: %s",
                      prop.pwszDevicePath);
        freeDiskProp(prop);
        return TRUE;
    }
    CSetupDevice device;
    device.m_ulDiskNumber = diskNumberOf(prop.pwszName);
    copyBounded(device.m_szDevicePath, SETUP_DEVICE_PATH_CHARS, prop.pwszDevicePath);
    copyBounded(device.m_szFriendlyName, SETUP_DEVICE_NAME_CHARS, prop.pwszFriendlyName);
    device.m_ulDriveLetters = letters;
    device.m_ulBytesPerSector = prop.ulBytesPerSector;
    device.m_ulPartitionStyle = prop.PartitionStyle == VDS_PST_MBR   ? 1
                                : prop.PartitionStyle == VDS_PST_GPT ? 2
                                                                     : 0;
    if (prop.ulFlags & (VDS_DF_SYSTEM_DISK | VDS_DF_BOOT_FROM_DISK))
        device.m_bStatus |= SDF_SYSTEM_DISK;
    if (prop.ulFlags & VDS_DF_BOOT_DISK)
        device.m_bStatus |= SDF_BOOT_DISK;
    manager->m_arrDevice.push_back(std::move(device));
    freeDiskProp(prop);
    return TRUE;
}

// A bubble sort by label in which std::swap moves the devices. Only a strictly greater label
// swaps, so equal labels keep their order and the loop comes to an end. An address in the list may
// mean another disk afterwards, so this must run before pointers are handed out.
void CSetupDeviceMgr::sortDevices(std::vector<CSetupDevice> &devices)
{
    bool swapped = true;
    while (swapped)
    {
        swapped = false;
        for (size_t i = 1; i < devices.size(); ++i)
            if (compareLabels(devices[i - 1].getLabel(), devices[i].getLabel()) > 0)
            {
                std::swap(devices[i - 1], devices[i]);
                swapped = true;
            }
    }
}

// Rebuilds the list in three steps: collect, sort, pair with handles. If the disk manager gives no
// handles the disks stay listed but unpaired, and both status checks then call them not supported.
void CSetupDeviceMgr::loadDevice()
{
    WriteDebugLog(L"CSetupDeviceMgr::loadDevice() : IN");
    clearDevices();
    HRESULT hr = m_vds.enumUnallocatedVdsDisk(enumVdsDiskCallback, this);
    if (hr == S_OK)
        hr = m_vds.enumAllocatedVdsDisk(enumVdsDiskCallback, this);
    if (FAILED(hr))
    {
        WriteDebugLog(L"CSetupDeviceMgr::loadDevice() : OUT(hr=%x)", static_cast<unsigned>(hr));
        return;
    }
    sortDevices(m_arrDevice);
    CDM_DISK_HANDLE handles[SETUP_MAX_DISKS] = {};
    ULONG count = SETUP_MAX_DISKS;
    if (!m_pQuorCDM || m_pQuorCDM->get_disk_devices(handles, &count) != 0)
    {
        WriteDebugLog(L"CSetupDeviceMgr::loadDevice() : OUT(no disk-manager disks)");
        return;
    }
    if (count > SETUP_MAX_DISKS)
        count = SETUP_MAX_DISKS;
    for (ULONG i = 0; i < count; ++i)
    {
        CDM_DISK_INFO scratch{};
        // Preset so that a query that fills in nothing is not taken for disk 0; the test below
        // then keeps it from matching a disk whose own number is unknown.
        scratch.ulDiskNo = 0xFFFFFFFF;
        m_pQuorCDM->query_disk_info(handles[i], &scratch);
        applyDebugFlag(scratch);
        if (CSetupDevice *device = findDeviceByDiskNo(scratch.ulDiskNo);
            device && scratch.ulDiskNo != 0xFFFFFFFF)
            device->setHandle(m_pQuorCDM.get(), handles[i]);
    }
    WriteDebugLog(L"CSetupDeviceMgr::loadDevice() : OUT");
}

// The pointer leads into the vector and holds until the list is sorted, extended or cleared; an
// index out of range gives null.
CSetupDevice *CSetupDeviceMgr::getDevice(int index)
{
    return index >= 0 && static_cast<size_t>(index) < m_arrDevice.size()
               ? &m_arrDevice[static_cast<size_t>(index)]
               : nullptr;
}

CSetupDevice *CSetupDeviceMgr::findDeviceByDiskNo(ULONG diskNumber)
{
    for (CSetupDevice &device : m_arrDevice)
        if (device.m_ulDiskNumber == diskNumber)
            return &device;
    return nullptr;
}

CSetupDevice *CSetupDeviceMgr::getSystemDevice()
{
    for (CSetupDevice &device : m_arrDevice)
        if (device.isSystemDisk())
            return &device;
    return nullptr;
}

CSetupDevice *CSetupDeviceMgr::getBootDevice()
{
    for (CSetupDevice &device : m_arrDevice)
        if (device.isBootDisk())
            return &device;
    return nullptr;
}

int CSetupDeviceMgr::indexOf(const CSetupDevice *device) const
{
    for (size_t i = 0; i < m_arrDevice.size(); ++i)
        if (&m_arrDevice[i] == device)
            return static_cast<int>(i);
    return -1;
}

// Queues the disks to be measured and starts the run, which reports to window by message. TRUE
// means it has started, and runWorker waits for the finish only then. One disk refused by the
// library stops the whole run before it starts.
BOOL CSetupDeviceMgr::executeBenchMark(HWND window, UINT message, BOOL all)
{
    WriteDebugLog(L"CSetupDeviceMgr::executeBenchMark() : IN");
    CQbm *qbm = getQbm();
    qbm->wQBM_removeDiskAll(m_hQbm);
    for (CSetupDevice &device : m_arrDevice)
    {
        if (device.m_ulDiskNumber == 0xFFFFFFFF)
            continue;
        if (device.m_hQuorDevice && (device.m_diskInfo.ulDiskType & kCacheDevice))
            continue;
        if (device.m_hQuorDevice && (device.m_diskInfo.ulDiskType & kInCacheMap))
            continue;
        if (!all)
        {
            QBM_SCORE_RECORD record;
            if (device.getSavedScore(&record) == 1)
                continue;
        }
        ULONG result = qbm->wQBM_addDisk(m_hQbm, device.m_ulDiskNumber);
        if (result != 0)
        {
            WriteDebugLog(L"CSetupDeviceMgr::executeBenchMark() : QBM_addDisk(%d) = %d.",
                          device.m_ulDiskNumber, result);
            WriteDebugLog(L"CSetupDeviceMgr::executeBenchMark() : OUT(not started)");
            return FALSE;
        }
    }
    ULONG result = qbm->wQBM_execute(m_hQbm, window, message);
    WriteDebugLog(L"CSetupDeviceMgr::executeBenchMark() : OUT(%d)", result);
    return result == 0;
}

ULONG CSetupDeviceMgr::terminateBenchMark()
{
    return getQbm()->wQBM_terminate(m_hQbm);
}

ULONG CSetupDeviceMgr::getBenchMarkProgress(ULONG *done, ULONG *all, ULONG *diskNumber)
{
    return getQbm()->wQBM_getProgress(m_hQbm, done, all, diskNumber);
}

// Compares the two cache modes for a pair of disks from their saved scores. It returns 1 if the
// cache has no record, 2 if the target has none, and 0 on success; in the failure cases estimate
// holds invalid scores and zero ranks. The thresholds are loaded first because getSpeedRank and
// the choice below read them.
ULONG CSetupDeviceMgr::getEstimateScore(CSetupDevice *cache, CSetupDevice *target,
                                        QUOR_ESTIMATE_SCORE *estimate)
{
    getQbm()->wQBM_getThreshold(&m_threshold);
    estimate->ullBaseScore = QBM_SCORE_INVALID;
    estimate->ulWriteThrough = 0;
    estimate->ullWriteInvalidateScore = QBM_SCORE_INVALID;
    estimate->ulWriteInvalidateRank = 0;
    estimate->ullWriteThroughScore = QBM_SCORE_INVALID;
    estimate->ulWriteThroughRank = 0;
    QBM_SCORE_RECORD cacheRecord, targetRecord;
    if (!cache || !cache->getSavedScore(&cacheRecord))
        return 1;
    if (!target || !target->getSavedScore(&targetRecord))
        return 2;
    CQbm *qbm = getQbm();
    ULONGLONG base = qbm->wQBM_getBaseScore(&targetRecord);
    ULONGLONG wt = qbm->wQBM_getWriteThroughScore(&cacheRecord, &targetRecord);
    ULONGLONG wi = qbm->wQBM_getWriteInvalidateScore(&cacheRecord, &targetRecord);
    ULONG chosen;
    // 1 selects write-through and 0 write-invalidate. An invalid write-through score gives 0 even
    // if the other is invalid too.
    if (wt == QBM_SCORE_INVALID)
        chosen = 0;
    else if (wi == QBM_SCORE_INVALID)
        chosen = 1;
    else
    {
        // The product of a score and the factor, past what 64 bits hold, saturates.
        double product = static_cast<double>(wi) * m_threshold.dWriteInvalidateFactor;
        // The negated test also sends a NaN product to 0. The constant rounds to 2^64 as a double,
        // so what passes on to the cast fits 64 bits.
        ULONGLONG scaled = !(product > 0.0)                    ? 0
                           : product >= 18446744073709551615.0 ? QBM_SCORE_INVALID
                                                               : static_cast<ULONGLONG>(product);
        // With a write-invalidate score of 1000 and a factor of 1.5, write-through wins at 1501
        // but not at 1500: a tie goes to write-invalidate.
        chosen = wt > scaled ? 1 : 0;
    }
    estimate->ullBaseScore = base;
    estimate->ulWriteThrough = chosen;
    estimate->ullWriteThroughScore = wt;
    estimate->ulWriteThroughRank = getSpeedRank(base, wt);
    estimate->ullWriteInvalidateScore = wi;
    estimate->ulWriteInvalidateRank = getSpeedRank(base, wi);
    return 0;
}

// Ranks the gain from 1 to 4 by the ratio of cache to base, testing the highest threshold first; 0
// means there is no base to compare with. With thresholds of 3, 2 and 1.5 for ranks 4, 3 and 2,
// scores of 2500 over 1000 give 2.5 and rank 3.
ULONG CSetupDeviceMgr::getSpeedRank(ULONGLONG base, ULONGLONG cache) const
{
    if (base == QBM_SCORE_INVALID)
        base = 0;
    if (cache == QBM_SCORE_INVALID)
        cache = 0;
    if (base == 0)
        return 0;
    double ratio = static_cast<double>(cache) / static_cast<double>(base);
    if (ratio >= m_threshold.dRank4)
        return 4;
    if (ratio >= m_threshold.dRank3)
        return 3;
    if (ratio >= m_threshold.dRank2)
        return 2;
    return 1;
}

// Returns the chosen mode's score as a multiple of the base: 3000 over 1000 gives 3.0. 0.0 also
// stands for no usable answer, be it a missing record, an invalid score or a base of 0.
double CSetupDeviceMgr::getScoreMagnification(CSetupDevice *cache, CSetupDevice *target)
{
    QUOR_ESTIMATE_SCORE estimate;
    if (getEstimateScore(cache, target, &estimate) != 0)
    {
        WriteDebugLog(L"CSetupDeviceMgr::getScoreMagnification() : no estimate");
        return 0.0;
    }
    ULONGLONG chosen =
        estimate.ulWriteThrough ? estimate.ullWriteThroughScore : estimate.ullWriteInvalidateScore;
    if (estimate.ullBaseScore == QBM_SCORE_INVALID || chosen == QBM_SCORE_INVALID ||
        estimate.ullBaseScore == 0)
    {
        WriteDebugLog(L"CSetupDeviceMgr::getScoreMagnification() : invalid score");
        return 0.0;
    }
    double power = static_cast<double>(chosen) / static_cast<double>(estimate.ullBaseScore);
    WriteDebugLog(L"CSetupDeviceMgr::getScoreMagnification() : Power = %lf", power);
    return power;
}

// Finds the disk by path, ignoring case. A match without a handle ends the search and returns the
// same code as no match, 0x80000002, with async left untouched.
ULONG CSetupDeviceMgr::startShrinkVolume(LPCWSTR devicePath, ULONGLONG volumeOffset, ULONGLONG bytes,
                                         IVdsAsync **async)
{
    for (CSetupDevice &device : m_arrDevice)
    {
        if (!devicePath || CString(device.m_szDevicePath).CompareNoCase(devicePath) != 0)
            continue;
        if (!device.m_hQuorDevice || !m_pQuorCDM)
            break;
        return m_pQuorCDM->start_shrink_volume(device.m_hQuorDevice, volumeOffset, bytes, async);
    }
    WriteDebugLog(L"CSetupDeviceMgr::startShrinkVolume() : %s not found.", devicePath ? devicePath : L"");
    return 0x80000002;
}
