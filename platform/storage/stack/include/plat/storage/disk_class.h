// The disk class driver ("\Driver\Disk"): the function driver of every disk. Its AddDevice attaches
// an FDO, "\Device\Harddisk<N>\DR<N>" (N counts the disks this driver has added, from 0), on top of
// the stack built so far (the PDO and the lower filters). Everything it sends goes to the device
// below it, so lower filters see every SRB and IRP it makes.
//
// Start: the start IRP goes down first; then the adapter's limits (IOCTL_STORAGE_QUERY_PROPERTY,
// StorageAdapterProperty), INQUIRY and READ CAPACITY (10), or (16) when (10) reports 0xFFFFFFFF, as
// SRBs. The first start creates "\??\PhysicalDrive<N>" and "\Device\Harddisk<N>\Partition0" and
// registers the FDO for shutdown. The FDO is secured as Windows secures physical drives: SYSTEM
// and Administrators all access, nobody else beyond opening it without access.
//
// Reads and writes (DO_DIRECT_IO): offset and length must be multiples of the sector size and the
// range must lie on the disk, else STATUS_INVALID_PARAMETER with nothing transferred; a length of
// 0 succeeds at once. A transfer is split at the adapter's maximum transfer length into READ/WRITE
// (10) SRBs, or (16) on a disk of more than 2^32 blocks, each with a partial MDL of the caller's
// MDL and its own IRP, all sent at once in ascending order. The IRP completes when every piece has:
// with the bytes requested, or with the status of the lowest failing piece and no bytes.
// Each FDO keeps kPacketsKept packets (an SRB with its IRP and an MDL for the adapter's maximum
// transfer) from its first start until its removal, and reuses them for the pieces of reads and
// writes and for flushes; a piece that finds none free gets a packet, IRP and MDL of its own, and
// one that cannot have them fails its transfer with STATUS_INSUFFICIENT_RESOURCES.
// IRP_MJ_FLUSH_BUFFERS is SYNCHRONIZE CACHE (10); IRP_MJ_SHUTDOWN is SRB_FUNCTION_SHUTDOWN and then
// SRB_FUNCTION_FLUSH. Between a successful query-stop and the next start (or cancel-stop) reads,
// writes and flushes wait; query-stop waits until those in flight have finished. After surprise
// removal or removal every request fails with STATUS_NO_SUCH_DEVICE.
//
// Errors and retries: an SRB that comes back with SRB_STATUS_QUEUE_FROZEN makes the driver release
// the queue (SRB_FUNCTION_RELEASE_QUEUE) before anything else. The status follows the class
// driver's interpretation of the sense data (or of the SRB status without it):
//   NOT READY: becoming ready (04/01) retried after kNotReadyRetryDelay, STATUS_DEVICE_NOT_READY;
//     no medium (3A) STATUS_NO_MEDIA_IN_DEVICE, manual intervention (04/03) STATUS_DEVICE_NOT_READY,
//     neither retried; other causes retried at once.
//   MEDIUM ERROR: STATUS_DEVICE_DATA_ERROR, not retried.
//   ILLEGAL REQUEST: LBA out of range (21) STATUS_NONEXISTENT_SECTOR, invalid LUN (25)
//     STATUS_NO_SUCH_DEVICE, else STATUS_INVALID_DEVICE_REQUEST; not retried.
//   UNIT ATTENTION: retried at once (STATUS_IO_DEVICE_ERROR when retries run out), except a medium
//     change (28) on removable media: STATUS_VERIFY_REQUIRED.
//   DATA PROTECT: STATUS_MEDIA_WRITE_PROTECTED; BLANK CHECK: STATUS_NO_DATA_DETECTED; not retried.
//   RECOVERED ERROR: success. HARDWARE ERROR, ABORTED COMMAND and the rest: STATUS_IO_DEVICE_ERROR,
//     retried at once.
//   Without sense: BUSY (SRB or SCSI status) STATUS_DEVICE_BUSY, retried after kBusyRetryDelay;
//   SELECTION_TIMEOUT STATUS_DEVICE_NOT_CONNECTED; NO_DEVICE, INVALID_LUN/TARGET_ID/PATH_ID and
//   NOT_POWERED STATUS_NO_SUCH_DEVICE; DATA_OVERRUN STATUS_DATA_OVERRUN; INVALID_REQUEST and
//   BAD_FUNCTION STATUS_INVALID_DEVICE_REQUEST; ABORTED STATUS_REQUEST_ABORTED; none of these
//   retried; TIMEOUT and COMMAND_TIMEOUT STATUS_IO_TIMEOUT, any other STATUS_IO_DEVICE_ERROR,
//   retried at once.
// An SRB is sent at most 1 + kMaxRetries times. Delayed retries wait on the clock in the driver's
// retry thread.
//
// Device I/O control: IOCTL_DISK_GET_DRIVE_GEOMETRY(_EX) (255 heads, 63 sectors a track; the _EX
// form returns the geometry and disk size, without partition or detection data),
// IOCTL_DISK_GET_LENGTH_INFO, IOCTL_STORAGE_GET_DEVICE_NUMBER (STATUS_BUFFER_TOO_SMALL for a short
// output) and IOCTL_DISK_GET_DRIVE_LAYOUT_EX, read from sector 0 through the stack: no boot
// signature is PARTITION_STYLE_RAW; a protective MBR with a valid GPT header is PARTITION_STYLE_GPT
// with the used GPT entries (checksums not verified); else the four primary MBR entries (logical
// drives inside an extended partition are not walked). A short output is STATUS_BUFFER_TOO_SMALL.
// Every other code (IOCTL_STORAGE_QUERY_PROPERTY, IOCTL_SCSI_GET_ADDRESS, the pass-through codes)
// goes down the stack unchanged.
//
// Power: the driver owns its devices' power policy. A system set-power IRP goes down first, and
// once it has come back the driver requests the matching device state down its own stack
// (PoRequestPowerIrp): D3 for a sleeping state, D0 for S0, before it completes the S-IRP. At the FDO, going to D3 locks the queue
// (SRB_FUNCTION_LOCK_QUEUE), sends SYNCHRONIZE CACHE, passes the D-IRP down and unlocks the queue;
// going to D0 locks the queue, passes the D-IRP down and unlocks it. The SRBs of these sequences
// carry SRB_FLAGS_BYPASS_LOCKED_QUEUE. Power and PnP IRPs are handled at PASSIVE_LEVEL.
#pragma once

#include "ntddk.h"
#include "ntdddisk.h"
#include "plat/storage/partition_table.h"
#include "plat/clock.h"

#include <map>
#include <mutex>
#include <optional>
#include <vector>

namespace plat::storage
{

constexpr int kMaxRetries = 4;
constexpr ULONG kPacketsKept = 32;
constexpr Ticks kNotReadyRetryDelay = kTicksPerSecond;
constexpr Ticks kBusyRetryDelay = 100 * kTicksPerMillisecond;

class ClassFdo;
struct RetryQueue;

class DiskClassDriver
{
  public:
    DiskClassDriver();
    // Every FDO must have been removed.
    ~DiskClassDriver();
    DiskClassDriver(const DiskClassDriver &) = delete;
    DiskClassDriver &operator=(const DiskClassDriver &) = delete;

    PDRIVER_OBJECT driverObject() const
    {
        return driver_;
    }

    // The N of "PhysicalDrive<N>" for an FDO of this driver.
    std::optional<ULONG> diskNumber(PDEVICE_OBJECT fdo) const;
    // The FDO this driver attached above a PDO, or null.
    PDEVICE_OBJECT fdoFor(PDEVICE_OBJECT pdo) const;

    // SMART_RCV_DRIVE_DATA: what the last request of a disk said in its registers, for tests; and the
    // knob that cuts its reply to `bytes` (0: the whole record).
    struct SmartRecord
    {
        ULONG requests = 0;
        UCHAR command = 0;
        UCHAR driveHead = 0;
        UCHAR driveNumber = 0;
    };
    std::optional<SmartRecord> smartRecord(ULONG diskNumber) const;
    void setSmartReplyBytes(ULONG diskNumber, ULONG bytes);
    ULONG smartReplyBytes(ULONG diskNumber) const;
    void recordSmart(ULONG diskNumber, const SmartRecord &record);

    // For the driver's devices.
    ULONG nextDiskNumber();
    void added(ClassFdo *fdo);
    void removed(ClassFdo *fdo);
    RetryQueue &retryQueue()
    {
        return *retry_;
    }

  private:
    PDRIVER_OBJECT driver_ = nullptr;
    RetryQueue *retry_ = nullptr;
    mutable std::mutex mutex_;
    ULONG nextNumber_ = 0;
    std::map<PDEVICE_OBJECT, ClassFdo *> fdos_;
    std::map<ULONG, SmartRecord> smart_;
    std::map<ULONG, ULONG> smartReplyBytes_;
};

// What IOCTL_DISK_GET_DRIVE_LAYOUT_EX answers for a disk's sectors: its header, and the entries
// that follow it. STATUS_DISK_CORRUPT_ERROR for a table the platform does not use, the reader's
// failure when sector 0 cannot be read.
struct DriveLayout
{
    DRIVE_LAYOUT_INFORMATION_EX header{};
    std::vector<PARTITION_INFORMATION_EX> entries;
};
NTSTATUS readDriveLayout(const SectorReader &read, ULONGLONG sectors, ULONG sectorSize, DriveLayout &layout);

} // namespace plat::storage
