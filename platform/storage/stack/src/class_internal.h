// The disk class driver's devices and the packets (one SRB with its own IRP) they send down.
#pragma once

#include "ntddk.h"
#include "plat/clock.h"
#include "plat/storage/disk_class.h"
#include "scsi.h"
#include "srb.h"

#include <atomic>
#include <cstdint>
#include <deque>
#include <string>

namespace plat::storage
{

// Counts the requests a device has accepted; removal waits until they are all gone.
class RemoveLock
{
  public:
    RemoveLock();
    // False once removal has begun; the caller then fails its request.
    bool acquire();
    void release();
    // Stops new acquisitions, drops the device's own count and waits for the rest.
    void releaseAndWait();

  private:
    std::atomic<LONG> count_{1};
    std::atomic<bool> removing_{false};
    KEVENT zero_;
};

struct Packet;
using PacketDone = void (*)(Packet *packet);

constexpr ULONG kNoSlot = MAXULONG;

// One SRB the class driver sends, with what it needs to send it again on a retry.
struct Packet
{
    LIST_ENTRY link; // the retry queue
    Ticks due;
    ClassFdo *fdo;
    PIRP irp;
    PMDL mdl;        // describes the data buffer; null without data
    PMDL partialMdl; // a kept packet's own, built anew from the caller's MDL for each transfer
    ULONG slot;      // in the device's kept packets, or kNoSlot
    SCSI_REQUEST_BLOCK srb;
    UCHAR sense[SENSE_BUFFER_SIZE];
    UCHAR function;
    UCHAR cdbLength;
    UCHAR cdb[16];
    ULONG flags;
    PVOID data;
    ULONG length;
    int retriesLeft;
    NTSTATUS status;
    ULONG transferred;
    PacketDone done;
    PVOID context;
    ULONG index;
};

// What an SRB's outcome means: the status and whether, and after how long, to send it again.
struct Verdict
{
    NTSTATUS status;
    bool retry;
    Ticks delay;
};
Verdict interpretSrb(const SCSI_REQUEST_BLOCK &srb, bool removableMedia);

// The packets a device keeps, each with its IRP and MDL, from its first start until its removal.
// The free ones form a stack of slots under one word that only compare-exchange changes: the top
// slot and a count every change raises, so a taker that read a top which others have since taken
// and put back fails its exchange instead of taking a slot twice. No lock: the requests of every
// processor meet only on that word.
class PacketCache
{
  public:
    // Slot numbers are below kPacketsKept; the slots are filled once, before any request.
    void fill(ULONG slot, Packet *packet)
    {
        packets_[slot] = packet;
    }
    void put(Packet *packet);
    Packet *take();

  private:
    static constexpr uint64_t kSlotMask = 0xFFFF; // slot + 1; 0 for none
    static_assert(kPacketsKept < kSlotMask);
    std::atomic<uint64_t> top_{0};
    std::atomic<uint16_t> below_[kPacketsKept] = {};
    Packet *packets_[kPacketsKept] = {};
};

struct RetryQueue
{
    KSPIN_LOCK lock = 0;
    LIST_ENTRY due;
    KEVENT wake;
    bool stop = false;
    PVOID thread = nullptr;
};
void startRetryQueue(RetryQueue &queue);
void stopRetryQueue(RetryQueue &queue);
void scheduleRetry(RetryQueue &queue, Packet *packet, Ticks delay);

struct FdoExtension
{
    ULONG magic;
    ClassFdo *fdo;
};
constexpr ULONG kFdoMagic = 'oDsC';
ClassFdo *classFdoOf(PDEVICE_OBJECT device);

NTSTATUS packetCompletion(PDEVICE_OBJECT device, PIRP irp, PVOID context);
NTSTATUS releaseCompletion(PDEVICE_OBJECT device, PIRP irp, PVOID context);
void ioFinished(ClassFdo *fdo);

class ClassFdo
{
  public:
    ClassFdo(DiskClassDriver &driver, PDEVICE_OBJECT self, PDEVICE_OBJECT pdo, ULONG number);
    ~ClassFdo();

    DiskClassDriver &driver;
    const PDEVICE_OBJECT self;
    const PDEVICE_OBJECT pdo;
    PDEVICE_OBJECT lower = nullptr;
    const ULONG number;
    PIRP releaseIrp = nullptr;

    // What the start learnt about the disk.
    ULONG sectorSize = 512;
    ULONGLONG sectors = 0;
    bool removableMedia = false;
    bool use16ByteCdbs = false;
    ULONG maxTransfer = 64 * 1024;

    NTSTATUS dispatchReadWrite(PIRP irp);
    NTSTATUS dispatchFlush(PIRP irp);
    NTSTATUS dispatchShutdown(PIRP irp);
    NTSTATUS dispatchDeviceControl(PIRP irp);
    NTSTATUS dispatchSmart(PIRP irp);
    NTSTATUS dispatchPnp(PIRP irp);
    NTSTATUS dispatchPower(PIRP irp);
    NTSTATUS dispatchForward(PIRP irp);
    bool removed() const
    {
        return removed_.load();
    }

    // Packets. `mayBeKept`: for a read, write or flush, which removal waits for; it then takes a kept
    // packet while one is free, when it has the caller's MDL or no data.
    Packet *allocatePacket(UCHAR function, const UCHAR *cdb, UCHAR cdbLength, PVOID data, ULONG length,
                           ULONG flags, PMDL sourceMdl, bool mayBeKept = false);
    void freePacket(Packet *packet);
    void send(Packet *packet);
    // Sends an SRB down and waits for its outcome (PASSIVE_LEVEL). `data` must be non-paged.
    NTSTATUS sendSync(UCHAR function, const UCHAR *cdb, UCHAR cdbLength, PVOID data, ULONG length,
                      ULONG flags, ULONG *transferred = nullptr, int retries = kMaxRetries);
    void releaseQueue();
    NTSTATUS readSectors(ULONGLONG lba, ULONG count, PVOID buffer);

  private:
    friend NTSTATUS packetCompletion(PDEVICE_OBJECT, PIRP, PVOID);
    friend NTSTATUS releaseCompletion(PDEVICE_OBJECT, PIRP, PVOID);
    friend void ioFinished(ClassFdo *fdo);

    NTSTATUS startDevice();
    // A packet of its own IRP and, for `mdlBytes`, an MDL large enough for that many bytes at `va`.
    Packet *makePacket(PVOID va, ULONG mdlBytes);
    void destroyPacket(Packet *packet);
    void keepPackets();
    // At removal, when every request has finished: the kept packets are all back.
    void destroyKeptPackets();
    NTSTATUS startIo(PIRP irp, bool resumed);
    NTSTATUS startTransfer(PIRP irp);
    NTSTATUS startFlush(PIRP irp);
    void resumeHeld();
    void failHeld();
    void waitIoIdle();
    void deleteLinks();
    NTSTATUS requestDevicePower(DEVICE_POWER_STATE state);
    NTSTATUS setDevicePower(PIRP irp, DEVICE_POWER_STATE state);
    void sendRelease();

    RemoveLock removeLock_;
    std::atomic<bool> removed_{false};
    std::atomic<bool> started_{false};
    bool everStarted_ = false;
    bool linksCreated_ = false;
    bool shutdownRegistered_ = false;
    DEVICE_POWER_STATE power_ = PowerDeviceD0;

    // The I/O in flight is counted before the hold and start states are read, and they are written
    // before the count is: a request admitted without the lock is either seen by a query-stop's wait
    // or sees its hold. The lock guards the held IRPs and orders the changes of those states.
    KSPIN_LOCK ioLock_ = 0;
    std::atomic<bool> holding_{false};
    std::deque<PIRP> held_;
    std::atomic<LONG> ioActive_{0};
    KEVENT ioIdle_;

    KSPIN_LOCK releaseLock_ = 0;
    bool releaseBusy_ = false;
    bool releaseAgain_ = false;
    SCSI_REQUEST_BLOCK releaseSrb_{};

    PacketCache packets_;
    ULONG packetsKept_ = 0;
    ULONG keptMdlBytes_ = 0; // what a kept packet's MDL can describe

    std::wstring linkName_;
    std::wstring partitionLink_;
};

} // namespace plat::storage
