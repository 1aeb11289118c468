/*
 * Plays the driver's side of the bridge tests: load() builds a few devices sharing one dispatch
 * routine, with a counting filter above the first. Requests arrive in dispatch(), which answers
 * them at once, holds them at a gate or queues them. Queued requests leave by cancellation, by
 * cleanup of their file object or by completePending() from a test thread. What the driver saw
 * gathers in one record, which observed() copies out; a mutex guards it together with the queue
 * and the counts. Call markKernel() before load() and kernelLeaks() after unload(); the other
 * functions need the driver loaded.
 */
#include "support/test_driver.h"

#include "ntddk.h"
#include "ntddscsi.h"
#include "plat/nt/io.h"
#include "plat/nt/kernel.h"
#include "plat/nt/object.h"
#include "plat/security.h"

#include <condition_variable>
#include <cstring>
#include <list>
#include <map>
#include <mutex>
#include <string>

namespace bridge_test
{
namespace
{

// A queued IRP. Whoever takes the entry out must complete the IRP, exactly once. For a cancelable
// one, swapping out the cancel routine decides first who that is: a non-null old routine means the
// swapper owns the IRP.
struct Pended
{
    PIRP irp;
    uint32_t tag;
    // Lets cleanup find the requests that belong to the file object being closed.
    PFILE_OBJECT file;
    bool cancelable;
};

// State of one loaded driver, made by load() and deleted by unload(), so counts and records start
// afresh each time.
struct Driver
{
    DRIVER_OBJECT driver{};
    DRIVER_OBJECT filterDriver{};
    std::vector<std::pair<PDEVICE_OBJECT, std::wstring>> devices; // and their links
    PDEVICE_OBJECT filter = nullptr;
    PDEVICE_OBJECT filterLower = nullptr;

    // Guards queue, outstanding, seen and blocked. It is not recursive, and complete() takes it
    // for reads, writes and device controls, so release it before calling complete() on one of
    // those.
    std::mutex lock;
    // Signalled when the queue changes or a thread reaches the gate; waiters check their own
    // condition again after waking.
    std::condition_variable changed;
    std::list<Pended> queue;
    // Reads, writes and device controls not yet completed, per open file object. The entry lives
    // from create to close.
    std::map<PFILE_OBJECT, int> outstanding;
    Observed seen;
    KEVENT gate;
    size_t blocked = 0;
};
// Null except between load() and unload().
Driver *g = nullptr;

// Ends an IRP and hands back its status, so a dispatch routine can return the call directly.
// Create, cleanup and close are left out of the outstanding count because dispatch() never adds
// them.
NTSTATUS complete(PIRP irp, NTSTATUS status, ULONG_PTR information)
{
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    UCHAR major = stack->MajorFunction;
    if (major != IRP_MJ_CREATE && major != IRP_MJ_CLEANUP && major != IRP_MJ_CLOSE)
    {
        // The count drops before the IRP is completed: completion may let the close arrive at once
        // on another thread, and that close must find zero. The stack location is also read
        // beforehand, as the IRP may be gone afterwards.
        std::lock_guard<std::mutex> guard(g->lock);
        --g->outstanding[stack->FileObject];
    }
    irp->IoStatus.Status = status;
    irp->IoStatus.Information = information;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return status;
}

// Runs when a queued cancelable IRP is cancelled while its routine is still set. It then owns the
// IRP, so the other paths leave the entry for it to remove.
void cancelRoutine(PDEVICE_OBJECT device, PIRP irp)
{
    // A cancel routine is entered with the system cancel spin lock held and must release it, at
    // the IRQL saved in the IRP.
    IoReleaseCancelSpinLock(irp->CancelIrql);
    {
        std::lock_guard<std::mutex> guard(g->lock);
        g->queue.remove_if([&](const Pended &p) { return p.irp == irp; });
        ++g->seen.cancelRoutines;
        g->changed.notify_all();
    }
    complete(irp, STATUS_CANCELLED, 0);
}

// Queues the IRP and returns STATUS_PENDING. The lock is held from the push until the cancel race
// is settled, so a cancel routine starting meanwhile waits for it and then finds the entry.
NTSTATUS pend(PIRP irp, uint32_t tag, bool cancelable)
{
    std::unique_lock<std::mutex> held(g->lock);
    g->queue.push_back({irp, tag, IoGetCurrentIrpStackLocation(irp)->FileObject, cancelable});
    IoMarkIrpPending(irp);
    if (cancelable)
    {
        IoSetCancelRoutine(irp, cancelRoutine);
        // Cancelled before the routine was set (the flag is set by a cancel on another thread): ours to
        // complete, unless the routine is on its way.
        if (__atomic_load_n(&irp->Cancel, __ATOMIC_SEQ_CST) && IoSetCancelRoutine(irp, nullptr))
        {
            // The last entry is still this IRP, because the lock has been held since the push.
            g->queue.pop_back();
            held.unlock();
            complete(irp, STATUS_CANCELLED, 0);
            // Still STATUS_PENDING although the IRP is already complete: it was marked pending,
            // and the return value must agree with that mark.
            return STATUS_PENDING;
        }
    }
    g->changed.notify_all();
    return STATUS_PENDING;
}

// Probes a raw user address and returns it typed, or null when the probe raises. The write flag
// means that the driver will write there, so a read request's buffer is probed with true.
template <class T> T *userBuffer(PIRP irp, PVOID address, size_t length, bool write)
{
    __try
    {
        if (write)
            ProbeForWrite(address, length, 1);
        else
            ProbeForRead(address, length, 1);
    }
    __except (EXCEPTION_EXECUTE_HANDLER)
    {
        return nullptr;
    }
    return static_cast<T *>(address);
}

// Handles the SCSI and ATA direct requests. The system buffer holds only the record, in the
// caller's 32-bit or 64-bit layout; the data stays at the user address inside it, and the branches
// below reduce the four layouts to length, data and dataIn.
NTSTATUS passThrough(PIRP irp, ULONG code, ULONG in, ULONG out)
{
    bool is32 = IoIs32bitProcess(irp);
    auto record = static_cast<char *>(irp->AssociatedIrp.SystemBuffer);
    bool scsi = code == IOCTL_SCSI_PASS_THROUGH_DIRECT;
    size_t size = scsi ? (is32 ? sizeof(SCSI_PASS_THROUGH_DIRECT32) : sizeof(SCSI_PASS_THROUGH_DIRECT))
                       : (is32 ? sizeof(ATA_PASS_THROUGH_DIRECT32) : sizeof(ATA_PASS_THROUGH_DIRECT));
    // The record is both read and written back, so both lengths must cover it.
    if (in < size || out < size)
        return complete(irp, STATUS_INVALID_PARAMETER, 0);
    ULONG *length;
    uint8_t *data;
    bool dataIn;
    if (scsi && is32)
    {
        auto r = reinterpret_cast<SCSI_PASS_THROUGH_DIRECT32 *>(record);
        length = &r->DataTransferLength;
        // This layout stores the address as an integer, which is widened before it becomes a
        // pointer.
        data = reinterpret_cast<uint8_t *>(static_cast<uintptr_t>(r->DataBuffer));
        dataIn = r->DataIn == SCSI_IOCTL_DATA_IN;
        r->ScsiStatus = 0;
    }
    else if (scsi)
    {
        auto r = reinterpret_cast<SCSI_PASS_THROUGH_DIRECT *>(record);
        length = &r->DataTransferLength;
        data = static_cast<uint8_t *>(r->DataBuffer);
        dataIn = r->DataIn == SCSI_IOCTL_DATA_IN;
        r->ScsiStatus = 0;
    }
    else if (is32)
    {
        auto r = reinterpret_cast<ATA_PASS_THROUGH_DIRECT32 *>(record);
        length = &r->DataTransferLength;
        data = reinterpret_cast<uint8_t *>(static_cast<uintptr_t>(r->DataBuffer));
        dataIn = r->AtaFlags & ATA_FLAGS_DATA_IN;
    }
    else
    {
        auto r = reinterpret_cast<ATA_PASS_THROUGH_DIRECT *>(record);
        length = &r->DataTransferLength;
        data = static_cast<uint8_t *>(r->DataBuffer);
        dataIn = r->AtaFlags & ATA_FLAGS_DATA_IN;
    }
    // Data in means that the driver fills the user's buffer, hence the probe for write.
    uint8_t *buffer = userBuffer<uint8_t>(irp, data, *length, dataIn);
    {
        std::lock_guard<std::mutex> guard(g->lock);
        // Recorded before the null check below, so a test can see the pointer even when the
        // request is refused.
        g->seen.passThroughPointer = reinterpret_cast<uintptr_t>(data);
        g->seen.passThroughPointerIsUserRegion = buffer != nullptr;
        if (buffer && !dataIn)
            g->seen.passThroughOut.assign(buffer, buffer + *length);
    }
    if (!buffer)
        return complete(irp, STATUS_INVALID_USER_BUFFER, 0);
    if (dataIn)
    {
        // Makes a short transfer visible: a length of 512 gives 496 and 17 gives 1, while 16 or
        // less is filled whole. The result goes back through the record's length field.
        ULONG transferred = *length > 16 ? *length - 16 : *length;
        for (ULONG i = 0; i < transferred; ++i)
            buffer[i] = passThroughPattern(i);
        *length = transferred;
    }
    // Information counts the record alone, which is what the buffered output returns; the data is
    // already in the user's buffer.
    return complete(irp, STATUS_SUCCESS, size);
}

// Holds the calling thread inside its dispatch routine until openGate(). The lock must not be held
// here, or openers and observers of other requests would stall behind it.
void waitAtGate()
{
    {
        std::lock_guard<std::mutex> guard(g->lock);
        // Counted before the wait, so waitForBlocked() may return just before the thread really
        // sleeps; the event stays set once opened, so no wakeup is lost.
        ++g->blocked;
        g->changed.notify_all();
    }
    KeWaitForSingleObject(&g->gate, Executive, KernelMode, FALSE, nullptr);
    std::lock_guard<std::mutex> guard(g->lock);
    --g->blocked;
}

NTSTATUS deviceControl(PDEVICE_OBJECT device, PIRP irp)
{
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    ULONG code = stack->Parameters.DeviceIoControl.IoControlCode;
    ULONG in = stack->Parameters.DeviceIoControl.InputBufferLength;
    ULONG out = stack->Parameters.DeviceIoControl.OutputBufferLength;
    auto system = static_cast<uint8_t *>(irp->AssociatedIrp.SystemBuffer);
    FillRequest fill{};
    switch (code)
    {
    case kFillBuffered:
    case kFillOutDirect:
    case kFillNeither: {
        uint8_t *target = nullptr;
        if (code == kFillNeither)
        {
            auto input =
                userBuffer<FillRequest>(irp, stack->Parameters.DeviceIoControl.Type3InputBuffer, in, false);
            if (!input || in < sizeof(fill))
                return complete(irp, STATUS_INVALID_PARAMETER, 0);
            // Copied to a local before any output is written, as the caller may pass overlapping
            // buffers.
            fill = *input;
            // This second probe only records whether the input could be written; it does not
            // affect the request.
            bool writable =
                userBuffer<uint8_t>(irp, stack->Parameters.DeviceIoControl.Type3InputBuffer, in, true);
            {
                std::lock_guard<std::mutex> guard(g->lock);
                g->seen.neitherInputWritable = writable;
            }
            // With no output length there is nothing to probe, and a null target is not an error.
            target = out ? userBuffer<uint8_t>(irp, irp->UserBuffer, out, true) : nullptr;
            if (out && !target)
                return complete(irp, STATUS_ACCESS_VIOLATION, 0);
        }
        else
        {
            if (in < sizeof(fill))
                return complete(irp, STATUS_INVALID_PARAMETER, 0);
            // Must come before the fill: for buffered requests input and output share the system
            // buffer, and the loop below overwrites the request.
            std::memcpy(&fill, system, sizeof(fill));
            target = code == kFillBuffered ? system
                     : out ? static_cast<uint8_t *>(MmGetSystemAddressForMdlSafe(irp->MdlAddress, 0))
                           : nullptr;
        }
        // Values wrap at a byte: seed 250 with 8 bytes of output gives 250 to 255, then 0 and 1.
        for (ULONG i = 0; i < out; ++i)
            target[i] = static_cast<uint8_t>(fill.seed + i);
        // Status and Information go back exactly as requested, even if Information differs from
        // the output length.
        return complete(irp, fill.status, fill.information);
    }
    case kSumInDirect: {
        uint64_t sum = 0;
        // A zero-length buffer comes without an MDL, which counts as an empty sum.
        ULONG count = irp->MdlAddress ? MmGetMdlByteCount(irp->MdlAddress) : 0;
        if (count)
        {
            auto bytes = static_cast<const uint8_t *>(MmGetSystemAddressForMdlSafe(irp->MdlAddress, 0));
            for (ULONG i = 0; i < count; ++i)
                sum += bytes[i];
        }
        {
            std::lock_guard<std::mutex> guard(g->lock);
            g->seen.inDirectSum = sum;
            g->seen.inDirectLockedForWrite =
                irp->MdlAddress && (irp->MdlAddress->MdlFlags & MDL_WRITE_OPERATION);
        }
        return complete(irp, STATUS_SUCCESS, count);
    }
    case kNeedsRead:
    case kNeedsWrite:
        return complete(irp, STATUS_SUCCESS, 0);
    case kPend:
    case kPendUncancelable: {
        if (in < sizeof(PendRequest))
            return complete(irp, STATUS_INVALID_PARAMETER, 0);
        PendRequest request;
        std::memcpy(&request, system, sizeof(request));
        return pend(irp, request.tag, code == kPend);
    }
    case kWhoAmI: {
        if (out < sizeof(WhoAmI))
            return complete(irp, STATUS_BUFFER_TOO_SMALL, 0);
        // Relies on running in the requester's own thread, where the current process is the one
        // that sent the request.
        PEPROCESS process = IoGetCurrentProcess();
        auto token = static_cast<const plat::security::Token *>(plat::nt::processToken(process));
        WhoAmI who{plat::nt::processId(process), static_cast<uint8_t>(IoIs32bitProcess(irp)),
                   static_cast<uint8_t>(irp->RequestorMode == UserMode),
                   static_cast<uint8_t>(token->user() == plat::security::Sid::literal(L"SY")),
                   static_cast<uint8_t>(token->isElevated())};
        std::memcpy(system, &who, sizeof(who));
        return complete(irp, STATUS_SUCCESS, sizeof(who));
    }
    case IOCTL_SCSI_PASS_THROUGH_DIRECT:
    case IOCTL_ATA_PASS_THROUGH_DIRECT:
        return passThrough(irp, code, in, out);
    case kBlock:
        waitAtGate();
        return complete(irp, STATUS_SUCCESS, 0);
    default:
        return complete(irp, STATUS_INVALID_DEVICE_REQUEST, 0);
    }
}

// The buffer a read or write uses, as the device's buffering gives it.
uint8_t *transferBuffer(PDEVICE_OBJECT device, PIRP irp, ULONG length, bool write)
{
    // Null here is no failure; dispatch() treats null as an error only when the length is not
    // zero.
    if (!length)
        return nullptr;
    if (device->Flags & DO_BUFFERED_IO)
        return static_cast<uint8_t *>(irp->AssociatedIrp.SystemBuffer);
    if (device->Flags & DO_DIRECT_IO)
        return static_cast<uint8_t *>(MmGetSystemAddressForMdlSafe(irp->MdlAddress, 0));
    return userBuffer<uint8_t>(irp, irp->UserBuffer, length, write);
}

NTSTATUS dispatch(PDEVICE_OBJECT device, PIRP irp)
{
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    PFILE_OBJECT file = stack->FileObject;
    switch (stack->MajorFunction)
    {
    case IRP_MJ_CREATE: {
        std::lock_guard<std::mutex> guard(g->lock);
        ++g->seen.creates;
        g->seen.lastCreateAccess = stack->Parameters.Create.SecurityContext->DesiredAccess;
        g->seen.lastCreateShare = stack->Parameters.Create.ShareAccess;
        g->seen.lastCreateSynchronous = stack->Parameters.Create.Options & 0x20;
        g->outstanding[file] = 0;
        break;
    }
    // Ends what the closing file object left queued. IRPs are gathered under the lock and
    // completed after it, since complete() takes the lock itself.
    case IRP_MJ_CLEANUP: {
        // What this file object left queued is ours to end now, unless its cancel routine has it.
        std::vector<PIRP> ending;
        {
            std::lock_guard<std::mutex> guard(g->lock);
            ++g->seen.cleanups;
            for (auto it = g->queue.begin(); it != g->queue.end();)
            {
                if (it->file != file || (it->cancelable && !IoSetCancelRoutine(it->irp, nullptr)))
                {
                    ++it;
                    continue;
                }
                ending.push_back(it->irp);
                it = g->queue.erase(it);
            }
        }
        for (PIRP pended : ending)
            complete(pended, STATUS_CANCELLED, 0);
        break;
    }
    case IRP_MJ_CLOSE: {
        std::lock_guard<std::mutex> guard(g->lock);
        ++g->seen.closes;
        // Each request is counted off before it completes, so a count left here means that the
        // close overtook one.
        if (g->outstanding[file] != 0)
            ++g->seen.closesWithIrpsOut;
        g->outstanding.erase(file);
        break;
    }
    case IRP_MJ_READ:
    case IRP_MJ_WRITE:
    case IRP_MJ_DEVICE_CONTROL: {
        {
            std::lock_guard<std::mutex> guard(g->lock);
            // Counted before any path below can complete the request.
            ++g->outstanding[file];
        }
        if (stack->MajorFunction == IRP_MJ_DEVICE_CONTROL)
            return deviceControl(device, irp);
        bool write = stack->MajorFunction == IRP_MJ_WRITE;
        // Read and write parameters have the same layout, so the Read member serves both.
        ULONG length = stack->Parameters.Read.Length;
        int64_t offset = stack->Parameters.Read.ByteOffset.QuadPart;
        uint8_t *buffer = transferBuffer(device, irp, length, !write);
        if (!write && offset == kBlockingOffset)
            waitAtGate();
        if (length && !buffer)
            return complete(irp, STATUS_ACCESS_VIOLATION, 0);
        std::lock_guard<std::mutex> guard(g->lock);
        g->seen.lastOffset = offset;
        g->seen.lastLength = length;
        if (write)
            g->seen.lastWrite.assign(buffer, buffer + length);
        else
            for (ULONG i = 0; i < length; ++i)
                buffer[i] = readPattern(static_cast<uint64_t>(offset) + i);
        irp->IoStatus.Status = STATUS_SUCCESS;
        irp->IoStatus.Information = length;
        // Does the work of complete() by hand, because the lock is already held here.
        --g->outstanding[file];
        IoCompleteRequest(irp, IO_NO_INCREMENT);
        return STATUS_SUCCESS;
    }
    default:
        return complete(irp, STATUS_INVALID_DEVICE_REQUEST, 0);
    }
    return complete(irp, STATUS_SUCCESS, 0);
}

NTSTATUS filterDispatch(PDEVICE_OBJECT device, PIRP irp)
{
    {
        std::lock_guard<std::mutex> guard(g->lock);
        ++g->seen.filterIrps;
    }
    // The filter needs no completion routine, so the lower driver reuses its stack location.
    IoSkipCurrentIrpStackLocation(irp);
    return IoCallDriver(g->filterLower, irp);
}

// Creates a named device with its link and records both for unload(). Returns null if either step
// fails.
PDEVICE_OBJECT createDevice(const std::wstring &name, ULONG flags, bool exclusive, const wchar_t *sddl)
{
    std::wstring deviceName = L"\\Device\\" + name, linkName = L"\\DosDevices\\" + name;
    UNICODE_STRING device, link, descriptor;
    RtlInitUnicodeString(&device, deviceName.c_str());
    RtlInitUnicodeString(&link, linkName.c_str());
    RtlInitUnicodeString(&descriptor, sddl);
    PDEVICE_OBJECT object = nullptr;
    if (!NT_SUCCESS(IoCreateDeviceSecure(&g->driver, 0, &device, FILE_DEVICE_UNKNOWN, 0, exclusive,
                                         &descriptor, nullptr, &object)) ||
        !NT_SUCCESS(IoCreateSymbolicLink(&link, &device)))
        return nullptr;
    object->Flags |= flags;
    // Opens are refused while this flag is set, and a device made outside DriverEntry has to clear
    // it itself.
    object->Flags &= ~DO_DEVICE_INITIALIZING;
    g->devices.push_back({object, linkName});
    return object;
}

// Kept outside Driver, because the comparison is made after unload() has deleted that.
plat::nt::KernelMark g_mark;
size_t g_fileObjects = 0;

size_t liveFileObjects()
{
    for (const plat::nt::LiveObjects &live : plat::nt::liveObjects())
        if (live.type == "File")
            return live.count;
    return 0;
}

} // namespace

void markKernel()
{
    g_mark = plat::nt::kernelMark();
    g_fileObjects = liveFileObjects();
}

std::string kernelLeaks()
{
    std::string text = plat::nt::checkKernelLeaks(g_mark).text();
    // File objects are compared separately, and a drop counts as a difference too.
    if (size_t files = liveFileObjects(); files != g_fileObjects)
        text += std::to_string(files) + " file objects live where there were " +
                std::to_string(g_fileObjects) + "\n";
    return text;
}

void load()
{
    g = new Driver();
    // A notification event stays signalled, so one openGate() releases all waiters.
    KeInitializeEvent(&g->gate, NotificationEvent, FALSE);
    for (PDRIVER_DISPATCH &f : g->driver.MajorFunction)
        f = dispatch;
    for (PDRIVER_DISPATCH &f : g->filterDriver.MajorFunction)
        f = filterDispatch;
    const wchar_t *usersRead = L"D:P(A;;GA;;;SY)(A;;GA;;;BA)(A;;GR;;;BU)";
    const wchar_t *usersReadWrite = L"D:P(A;;GA;;;SY)(A;;GA;;;BA)(A;;GRGW;;;BU)";
    PDEVICE_OBJECT test = createDevice(L"BridgeTest", DO_DIRECT_IO, false, usersRead);
    createDevice(L"BridgeBuffered", DO_BUFFERED_IO, false, usersReadWrite);
    createDevice(L"BridgeNeither", 0, false, usersReadWrite);
    createDevice(L"BridgeExclusive", DO_BUFFERED_IO, true, usersReadWrite);
    createDevice(L"BridgeSystem", DO_BUFFERED_IO, false, L"D:P(A;;GA;;;SY)");
    IoCreateDevice(&g->filterDriver, 0, nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE, &g->filter);
    // The filter goes on top of BridgeTest, so that device must exist first.
    g->filterLower = IoAttachDeviceToDeviceStack(g->filter, test);
    // The I/O manager chooses the buffering from the top device of the stack, so the filter has to
    // carry the same flags as the device below.
    g->filter->Flags |= g->filterLower->Flags & (DO_DIRECT_IO | DO_BUFFERED_IO);
    g->filter->Flags &= ~DO_DEVICE_INITIALIZING;
}

// Undoes load() from the top: the filter is detached and deleted before the device under it, and
// each link goes before its device.
void unload()
{
    IoDetachDevice(g->filterLower);
    IoDeleteDevice(g->filter);
    for (auto &[device, link] : g->devices)
    {
        UNICODE_STRING name;
        RtlInitUnicodeString(&name, link.c_str());
        IoDeleteSymbolicLink(&name);
        IoDeleteDevice(device);
    }
    delete g;
    g = nullptr;
}

Observed observed()
{
    std::lock_guard<std::mutex> guard(g->lock);
    return g->seen;
}

size_t pendingCount()
{
    std::lock_guard<std::mutex> guard(g->lock);
    return g->queue.size();
}

// Has no timeout: it waits as long as fewer than count requests are queued. A request seen here
// already has its cancel routine set, since pend() holds the lock until then.
void waitForPending(size_t count)
{
    std::unique_lock<std::mutex> held(g->lock);
    g->changed.wait(held, [&] { return g->queue.size() >= count; });
}

// If several entries share the tag, the oldest is taken. The information value is both the fill
// length and the count reported, so it must fit the request's output buffer.
bool completePending(uint32_t tag, int32_t status, uint32_t information)
{
    PIRP irp = nullptr;
    {
        std::lock_guard<std::mutex> guard(g->lock);
        for (auto it = g->queue.begin(); it != g->queue.end(); ++it)
        {
            if (it->tag != tag)
                continue;
            if (it->cancelable && !IoSetCancelRoutine(it->irp, nullptr))
                return false; // the cancel routine is on its way and completes it
            irp = it->irp;
            g->queue.erase(it);
            break;
        }
        g->changed.notify_all();
    }
    if (!irp)
        return false;
    // No lock is needed, as the entry has left the queue and this thread alone owns the IRP. Tag
    // 0x1234 fills with 0x34.
    if (information)
        std::memset(irp->AssociatedIrp.SystemBuffer, static_cast<int>(tag & 0xFF), information);
    complete(irp, status, information);
    return true;
}

// Counts threads waiting now, not those that have already passed the gate.
void waitForBlocked(size_t count)
{
    std::unique_lock<std::mutex> held(g->lock);
    g->changed.wait(held, [&] { return g->blocked >= count; });
}

// Nothing closes the gate again, so later blocking requests pass straight through until the next
// load().
void openGate()
{
    KeSetEvent(&g->gate, IO_NO_INCREMENT, FALSE);
}

} // namespace bridge_test
