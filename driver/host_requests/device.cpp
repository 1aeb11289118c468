/*
 * Carries a disk's filter device through its plug-and-play and power life: it is created with its
 * queues and a slot, attached to the cache when it powers up, detached when the system sleeps or
 * the disk vanishes, and stripped of slot and identity when its hardware is released. Power is
 * tracked in shared fields of the device context, written both by the framework's D0 callbacks and
 * by a hook that sees power IRPs before the framework does; isDeviceReady weighs these fields for
 * callers about to send I/O. Slots, identities and attachment change under the driver's global
 * wait lock. After a power-up, held requests go out through resumeDeviceIo, called directly or by
 * the device-state worker that deferDeviceState kicks.
 */
#include "device.h"

#include "driver_control.h"
#include "disk_io.h"
#include "host_request.h"
#include "interception.h"
#include "driver_core.h"

#include <cstring>
#include <initializer_list>

namespace
{

// The port drivers below which a disk is not foreign.
const PCWSTR kNativePorts[] = {L"\\Driver\\atapi", L"\\Driver\\usbstor", L"\\Driver\\sdbus"};

// Puts the framework's target on the scale of the device power states taken from power IRPs, so
// the two can be compared. All forms of D3 become one value, and an unlisted target reads as D0,
// which the exit callback takes as no change when the device is at D0.
LONG mappedExitState(WDF_POWER_DEVICE_STATE target)
{
    switch (target)
    {
    case WdfPowerDeviceD1:
        return 2;
    case WdfPowerDeviceD2:
        return 3;
    case WdfPowerDeviceD3:
    case WdfPowerDeviceD3Final:
    case WdfPowerDevicePrepareForHibernation:
        return QB_D3;
    default:
        return QB_D0;
    }
}

// Only records that the device is in D0, for both the framework's view and the power IRPs' view;
// nothing is sent to the disk.
VOID setPowered(PQB_DEV_CTX device)
{
    writeShared(&device->frameworkPowerState, QB_D0);
    writeShared(&device->devicePowerState, QB_D0);
}

// Reports D0 to the power manager and records it, without sending a power IRP. The framework's own
// state is left as it is.
VOID powerUp(PQB_DEV_CTX device)
{
    POWER_STATE state;
    state.DeviceState = PowerDeviceD0;
    PoSetPowerState(WdfDeviceWdmGetDeviceObject(device->device), DevicePowerState, state);
    writeShared(&device->devicePowerState, QB_D0);
}

// Under the driver's wait lock: identify and attach, twice at most, as the first power-up does.
ULONG identifyAndAttach(PQB_DRV_CTX ctx, PQB_DEV_CTX device, ULONG attempts)
{
    ULONG attached = 0;
    for (ULONG i = 0; i < attempts && !attached; ++i)
        attached = attachConfiguredDisk(ctx, device);
    return attached;
}

// Either handler may be null. The held queues pass null for both along with manual dispatch, so
// their requests stay put until the driver retrieves them.
NTSTATUS createQueue(PQB_DEV_CTX device, WDF_IO_QUEUE_DISPATCH_TYPE type,
                     PFN_WDF_IO_QUEUE_IO_DEVICE_CONTROL control,
                     PFN_WDF_IO_QUEUE_IO_INTERNAL_DEVICE_CONTROL internal, WDFQUEUE *queue)
{
    WDF_IO_QUEUE_CONFIG config;
    WDF_IO_QUEUE_CONFIG_INIT(&config, type);
    config.EvtIoDeviceControl = control;
    config.EvtIoInternalDeviceControl = internal;
    // A request cancelled while queued still has its caller's buffer locked.
    config.EvtIoCanceledOnQueue = onFilterRequestCanceledOnQueue;
    return WdfIoQueueCreate(device->device, &config, WDF_NO_OBJECT_ATTRIBUTES, queue);
}

// A queue that was purged or drained no longer accepts requests, while one that was merely stopped
// still does; only the former counts as needing a restart.
BOOLEAN queueAccepts(WDFQUEUE queue)
{
    return (WdfIoQueueGetState(queue, nullptr, nullptr) & WdfIoQueueAcceptRequests) != 0;
}

VOID systemSetPower(PQB_DRV_CTX ctx, PQB_DEV_CTX device, LONG state)
{
    // Going to sleep, the new state is recorded before the disk's power mode changes; on waking it
    // is recorded afterwards. The system therefore reads as sleeping during the whole of either
    // change.
    if (state > QB_S0)
        writeShared(&device->systemPowerState, state);
    if (readShared(&device->slot) >= 0)
        changeDiskPowerMode(ctx, device, state, 0);
    if (state <= QB_S0)
        writeShared(&device->systemPowerState, state);
    if (state != QB_S0)
        return;
    PQB_PARAMETERS p = &ctx->parameters;
    PQB_WORKER worker = &ctx->delayedStartWorker;
    // Re-arms the delayed start after a sleep. The exchange consumes the resume delay, so a second
    // disk's IRP finds startDelay already set and leaves it alone. A delay of 30 gives a period of
    // 30000; the multiplication is done in 64 bits so that a large delay cannot wrap.
    if (workerRunning(worker) && (readShared(&p->Value) & QB_VALUE_AUTO_START) && !readShared(&p->startDelay))
    {
        ULONG delay = exchangeShared(&p->resumeDelay, 0);
        writeShared(&p->startDelay, delay);
        if (workerPeriod(worker) != ULONGLONG(delay) * 1000)
            setWorkerPeriod(worker, ULONGLONG(delay) * 1000);
    }
    // With either record still below full power the held requests stay where they are, and the
    // device's own power-up path releases them.
    if (readShared(&device->devicePowerState) == QB_D0 && readShared(&device->frameworkPowerState) == QB_D0)
        resumeDeviceIo(device);
}

// Lives on the waiting thread's stack, so that thread may not leave before the completion has
// signalled the event.
struct FlushWait
{
    KEVENT done;
};

VOID flushDone(PQB_HOST_REQUEST, PVOID context, NTSTATUS)
{
    KeSetEvent(&static_cast<FlushWait *>(context)->done, IO_NO_INCREMENT, FALSE);
}

// Prepares for a sleep the system asks about: flushes the cache for a disk that is already powered
// down, changes the disk's power mode, then saves the start delay for the resume and, if there is
// one, stops caching.
VOID systemQueryPower(PQB_DRV_CTX ctx, PQB_DEV_CTX device, LONG state)
{
    if ((readShared(&device->devicePowerState) > QB_D0 || readShared(&device->frameworkPowerState) > QB_D0) &&
        slotAttached(ctx, device->slot))
    {
        FlushWait wait;
        KeInitializeEvent(&wait.done, NotificationEvent, FALSE);
        QB_HOST_REQUEST flush;
        initDriverRequest(&flush, QB_OP_FLUSH, device->slot, flushDone, &wait);
        // The wait has no timeout and relies on the engine completing every flush it accepts. If
        // the engine does not take the request nothing would signal the event, so the disk is only
        // marked as powered.
        if (submitToEngine(ctx, &flush))
            KeWaitForSingleObject(&wait.done, Executive, KernelMode, FALSE, nullptr);
        else
            powerUp(device);
    }
    changeDiskPowerMode(ctx, device, state, 1);

    PQB_PARAMETERS p = &ctx->parameters;
    PQB_WORKER worker = &ctx->delayedStartWorker;
    if (!workerRunning(worker))
        return;
    // With the period at 0, the resume path sees a difference from its non-zero delay and sets the
    // period anew.
    if (workerPeriod(worker))
        setWorkerPeriod(worker, 0);
    // A hibernation with its own configured delay uses that one and drops any pending start delay.
    // startDelay has to be 0 here, because the resume path takes over the saved delay only then.
    if (state == PowerSystemHibernate && p->Delay_at_s4)
    {
        writeShared(&p->resumeDelay, p->Delay_at_s4);
        writeShared(&p->startDelay, 0);
    }
    else if (!readShared(&p->resumeDelay))
    {
        // A pending start delay survives the sleep (and a hibernation that does not stop caching).
        writeShared(&p->resumeDelay, exchangeShared(&p->startDelay, 0));
    }
    // Caching is stopped for the sleep only when a delay is saved, as that delay is what brings it
    // back after the resume. The L1 size in use is noted before the stop is requested.
    if (readShared(&p->resumeDelay) && cachingRuns(ctx))
    {
        p->loadedL1Kb = ctx->engineShared.currentL1Kb;
        stopRequest(ctx, FALSE);
    }
}

} // namespace

// Compares the name of the driver that owns the physical device with the list, ignoring case. A
// device without a driver object counts as foreign. The answer decides in isDeviceReady whether
// the disk may be used while the system is not in S0.
BOOLEAN isForeignPort(PDEVICE_OBJECT physicalDevice)
{
    if (!physicalDevice || !physicalDevice->DriverObject)
        return TRUE;
    for (PCWSTR native : kNativePorts)
    {
        UNICODE_STRING name;
        RtlInitUnicodeString(&name, native);
        if (RtlEqualUnicodeString(&name, &physicalDevice->DriverObject->DriverName, TRUE))
            return FALSE;
    }
    return TRUE;
}

NTSTATUS EvtDriverDeviceAdd(WDFDRIVER driver, PWDFDEVICE_INIT init)
{
    // Returning success without creating a device keeps the filter out of this disk's stack; an
    // error here could keep the disk itself from starting.
    if (*InitSafeBootMode)
        return STATUS_SUCCESS;
    PQB_DRV_CTX ctx = getDriverContext(driver);
    PDEVICE_OBJECT physical = WdfFdoInitWdmGetPhysicalDevice(init);
    if (!physical)
        return STATUS_SUCCESS;
    // Marks the device as a filter, so request types without a queue here are forwarded to the
    // next driver instead of being failed.
    WdfFdoInitSetFilter(init);

    WDF_PNPPOWER_EVENT_CALLBACKS pnp;
    WDF_PNPPOWER_EVENT_CALLBACKS_INIT(&pnp);
    pnp.EvtDeviceD0Entry = EvtDeviceD0Entry;
    pnp.EvtDeviceD0Exit = EvtDeviceD0Exit;
    pnp.EvtDevicePrepareHardware = EvtDevicePrepareHardware;
    pnp.EvtDeviceReleaseHardware = EvtDeviceReleaseHardware;
    pnp.EvtDeviceSurpriseRemoval = EvtDeviceSurpriseRemoval;
    pnp.EvtDeviceQueryRemove = EvtDeviceQueryRemove;
    pnp.EvtDeviceQueryStop = EvtDeviceQueryStop;
    pnp.EvtDeviceUsageNotification = EvtDeviceUsageNotification;
    WdfDeviceInitSetPnpPowerEventCallbacks(init, &pnp);
    // The null list of minor codes with count 0 sends every power IRP through the hook, whatever
    // its minor function.
    NTSTATUS status =
        WdfDeviceInitAssignWdmIrpPreprocessCallback(init, EvtPowerIrpPreprocess, IRP_MJ_POWER, nullptr, 0);
    if (!NT_SUCCESS(status))
        return status;
    WDF_OBJECT_ATTRIBUTES requestAttributes;
    WDF_OBJECT_ATTRIBUTES_INIT_CONTEXT_TYPE(&requestAttributes, QB_REQUEST_CTX);
    requestAttributes.EvtCleanupCallback = EvtFilterRequestCleanup;
    WdfDeviceInitSetRequestAttributes(init, &requestAttributes);
    // Direct pass-through buffers are locked while the caller's address space is at hand.
    WdfDeviceInitSetIoInCallerContextCallback(init, EvtIoInCallerContext);

    WDF_OBJECT_ATTRIBUTES attributes;
    WDF_OBJECT_ATTRIBUTES_INIT_CONTEXT_TYPE(&attributes, QB_DEV_CTX);
    attributes.EvtCleanupCallback = EvtFilterDeviceCleanup;
    WDFDEVICE handle;
    status = WdfDeviceCreate(&init, &attributes, &handle);
    if (!NT_SUCCESS(status))
        return status;
    PQB_DEV_CTX device = getDeviceContext(handle);
    std::memset(device, 0, sizeof(*device));
    // Slot 0 is a valid slot, so a zeroed context would claim it; -1 means none. The cleanup
    // callback depends on this when a later step fails.
    writeShared(&device->slot, -1);
    device->device = handle;
    device->physicalDevice = physical;
    device->driverContext = ctx;
    device->ioTarget = WdfDeviceGetIoTarget(handle);
    device->foreignPort = isForeignPort(physical) ? 1 : 0;
    device->identifyMethod = readShared(&ctx->parameters.Value) & QB_VALUE_IDENTIFY_METHOD;

    status = createQueue(device, WdfIoQueueDispatchParallel, EvtFilterIoDeviceControl, nullptr,
                         &device->deviceControlQueue);
    if (NT_SUCCESS(status))
        status = WdfDeviceConfigureRequestDispatching(handle, device->deviceControlQueue,
                                                      WdfRequestTypeDeviceControl);
    if (NT_SUCCESS(status))
        status = createQueue(device, WdfIoQueueDispatchParallel, nullptr, EvtIoInternalDeviceControl,
                             &device->internalControlQueue);
    if (NT_SUCCESS(status))
        status = WdfDeviceConfigureRequestDispatching(handle, device->internalControlQueue,
                                                      WdfRequestTypeDeviceControlInternal);
    // These queues are not tied to a request type: requests reach them only when the driver
    // forwards them. The loop stops at the first failure, and the framework then deletes the
    // device.
    for (ULONG i = 0; i < QB_HELD_QUEUE_COUNT && NT_SUCCESS(status); ++i)
    {
        status = createQueue(device, WdfIoQueueDispatchManual, nullptr, nullptr, &device->held[i].queue);
        device->held[i].lock.flag = 0;
    }
    if (!NT_SUCCESS(status))
        return status;
    writeShared(&device->dispatchStopped, 0);
    writeShared(&device->stopCount, 0);
    status = initLockedQueue(handle, &device->vrpQueue);
    if (!NT_SUCCESS(status))
        return status;

    // The slot is taken after the last step that can fail, so a failed add never occupies one.
    WdfWaitLockAcquire(ctx->globalLock, nullptr);
    assignDiskSlot(ctx, device);
    WdfWaitLockRelease(ctx->globalLock);

    // Must differ from QB_S0: D0 entry takes that value to mean that the disk powered down alone
    // under a running system, which only an earlier D0 exit can establish.
    writeShared(&device->previousSystemState, 6);
    writeShared(&device->systemPowerState, QB_S0);
    writeShared(&device->devicePowerState, QB_D0);
    writeShared(&device->frameworkPowerState, QB_D0);
    writeShared(&device->exitTargetState, QB_D0);
    return STATUS_SUCCESS;
}

VOID EvtFilterDeviceCleanup(WDFOBJECT object)
{
    // A device that goes without a hardware release (it never started) gives its slot back here.
    PQB_DEV_CTX device = getDeviceContext(object);
    PQB_DRV_CTX ctx = device ? device->driverContext : nullptr;
    if (!ctx || !ctx->globalLock)
        return;
    WdfWaitLockAcquire(ctx->globalLock, nullptr);
    // Also reached after a hardware release has given the slot back, and after a failed add with
    // slot -1, so it has to accept a device that holds no slot.
    releaseDiskSlot(ctx, device);
    WdfWaitLockRelease(ctx->globalLock);
}

NTSTATUS EvtDeviceQueryStop(WDFDEVICE handle)
{
    PQB_DEV_CTX device = getDeviceContext(handle);
    // Any special-file bit vetoes the stop, since paging, hibernation, dump or boot files on the
    // disk need it running. The surprise-removal bit is masked out, as it says nothing about such
    // files.
    return (readShared(&device->pnpFlags) & ~QB_PNP_SURPRISE_REMOVED) ? STATUS_DEVICE_POWER_FAILURE
                                                                      : STATUS_SUCCESS;
}

NTSTATUS EvtDeviceQueryRemove(WDFDEVICE handle)
{
    return EvtDeviceQueryStop(handle);
}

VOID EvtDeviceUsageNotification(WDFDEVICE handle, WDF_SPECIAL_FILE_TYPE type, BOOLEAN inPath)
{
    if (type < WdfSpecialFilePaging || type > WdfSpecialFileBoot)
        return;
    PQB_DEV_CTX device = getDeviceContext(handle);
    // Each file type has one bit, not a count: paging is bit 0, dump is bit 2. The latest
    // notification for a type decides. QB_PNP_SURPRISE_REMOVED shares this word and has to stay
    // clear of these bits.
    ULONG bit = 1u << (type - 1);
    if (inPath)
        orShared(&device->pnpFlags, bit);
    else
        andShared(&device->pnpFlags, ~bit);
}

VOID EvtDeviceSurpriseRemoval(WDFDEVICE handle)
{
    orShared(&getDeviceContext(handle)->pnpFlags, QB_PNP_SURPRISE_REMOVED);
}

NTSTATUS EvtDevicePrepareHardware(WDFDEVICE handle, WDFCMRESLIST, WDFCMRESLIST)
{
    PQB_DEV_CTX device = getDeviceContext(handle);
    PQB_DRV_CTX ctx = device->driverContext;
    // A start after a PnP stop: the slot and the queues the release took away come back.
    if (readShared(&device->slot) < 0)
    {
        WdfWaitLockAcquire(ctx->globalLock, nullptr);
        assignDiskSlot(ctx, device);
        WdfWaitLockRelease(ctx->globalLock);
    }
    BOOLEAN restarted = FALSE;
    // On a first start all queues accept and nothing happens. The held queues are listed one by
    // one, so the list has to follow QB_HELD_QUEUE_COUNT.
    for (WDFQUEUE queue : {device->deviceControlQueue, device->internalControlQueue, device->held[0].queue,
                           device->held[1].queue, device->held[2].queue, device->held[3].queue})
        if (!queueAccepts(queue))
        {
            WdfIoQueueStart(queue);
            restarted = TRUE;
        }
    // The stop bookkeeping is reset only when a queue had really been shut; otherwise the counts
    // may belong to a stop still in progress.
    if (restarted)
    {
        writeShared(&device->dispatchStopped, 0);
        writeShared(&device->stopCount, 0);
        writeShared(&device->stopRequested, 0);
        device->pendingContinuation = nullptr;
    }
    return STATUS_SUCCESS;
}

// Chooses how much work a power-up needs by what came before it: a first start identifies and
// attaches, a disk that slept alone just resumes, and a wake with the whole system attaches again,
// through the worker where the system is Vista or later and in place otherwise.
NTSTATUS EvtDeviceD0Entry(WDFDEVICE handle, WDF_POWER_DEVICE_STATE previous)
{
    PQB_DEV_CTX device = getDeviceContext(handle);
    PQB_DRV_CTX ctx = device->driverContext;
    if (previous == WdfPowerDeviceInvalid || previous == WdfPowerDeviceMaximum)
        return STATUS_DEVICE_POWER_FAILURE;
    if (previous == WdfPowerDeviceD0)
        return STATUS_SUCCESS;
    // A first start comes from D3Final. Attaching is tried a second time if the first attempt
    // yields nothing, and a disk that stays unattached still starts successfully. The event is
    // signalled only after the lock is released.
    if (previous == WdfPowerDeviceD3Final)
    {
        setPowered(device);
        WdfWaitLockAcquire(ctx->globalLock, nullptr);
        ULONG attached = identifyAndAttach(ctx, device, 2);
        if (attached)
            writeShared(&device->detachedMask, 0);
        WdfWaitLockRelease(ctx->globalLock);
        if (attached)
            signalEvent(QB_EVENT_DEVICE_CHANGED, 0);
        return STATUS_SUCCESS;
    }
    // The exit recorded a running system, so unless the disk was surprise-removed it was never
    // detached and needs no new identification.
    if (readShared(&device->previousSystemState) == QB_S0)
    {
        // The disk powered down while the system kept running.
        setPowered(device);
        resumeDeviceIo(device);
        return STATUS_SUCCESS;
    }
    if (ctx->isVistaOrLater)
    {
        // The framework power state is deliberately not set to D0 on this path: its old value is
        // what makes the worker attach the disk again.
        deferDeviceState(ctx, device);
        return STATUS_SUCCESS;
    }
    setPowered(device);
    WdfWaitLockAcquire(ctx->globalLock, nullptr);
    ULONG attached = attachConfiguredDisk(ctx, device);
    // Attached or not, the disk's I/O goes on; unattached it goes uncached.
    writeShared(&device->detachedMask, 0);
    WdfWaitLockRelease(ctx->globalLock);
    // The disk is attached and marked powered by now, with no detached bits, so the worker skips
    // the attach and only releases the send lock and resumes I/O.
    if (attached)
        deferDeviceState(ctx, device);
    else
        resumeDeviceIo(device);
    return STATUS_SUCCESS;
}

// Hands the disk to the worker with its send lock closed. This function does not reopen the lock;
// deviceStateWork does, for every device it finds. A device without a slot has no bit in the mask,
// so it is only marked as powered.
VOID deferDeviceState(PQB_DRV_CTX ctx, PQB_DEV_CTX device)
{
    LONG slot = readShared(&device->slot);
    if (slot < 0)
    {
        setPowered(device);
        return;
    }
    // Queued requests wait until the device-state worker has looked at the disk again.
    writeShared(&device->sendLock.flag, 1);
    // The bit is set before the kick, so a worker that starts at once already finds it.
    orShared(&ctx->deviceStateMask, 1u << slot);
    kickWorker(&ctx->deviceStateWorker);
}

ULONG deviceStateWork(PVOID context)
{
    auto ctx = static_cast<PQB_DRV_CTX>(context);
    if (!ctx->driver)
        return 0;
    ULONG retry = 0;
    // Takes all pending bits in one exchange and repeats until none are left, so a disk deferred
    // during a pass is served by the next one. A mask of 0x5 means slots 0 and 2.
    for (ULONG mask; (mask = exchangeShared(&ctx->deviceStateMask, 0)) != 0;)
    {
        for (LONG slot = 0; slot < QB_MAX_SLOTS; ++slot)
        {
            if (!(mask & (1u << slot)))
                continue;
            // The lock keeps the device in its slot while the worker uses it.
            WdfWaitLockAcquire(ctx->globalLock, nullptr);
            PQB_DEV_CTX device = slotDevice(ctx, slot);
            if (!device)
            {
                // Bits of empty slots are collected and put back only after the loop; returned
                // here, they would keep it from ever ending.
                retry |= 1u << slot;
                WdfWaitLockRelease(ctx->globalLock);
                continue;
            }
            // Attaches again unless the disk was surprise-removed or is already in D0 with no
            // detached bits. Either way the send lock is released and I/O resumed below.
            if (!(readShared(&device->pnpFlags) & QB_PNP_SURPRISE_REMOVED) &&
                !(readShared(&device->frameworkPowerState) == QB_D0 && !readShared(&device->detachedMask)))
            {
                writeShared(&device->frameworkPowerState, QB_D0);
                attachConfiguredDisk(ctx, device);
            }
            // Re-identified or not, the disk's I/O goes on: uncached when it is not attached, and
            // a surprise-removed disk fails its held requests below rather than keeping them.
            writeShared(&device->detachedMask, 0);
            // Released first because resumeDeviceIo takes the same lock itself and would otherwise
            // wait for this thread.
            releaseSendLock(device);
            resumeDeviceIo(device);
            WdfWaitLockRelease(ctx->globalLock);
        }
    }
    if (retry)
        orShared(&ctx->deviceStateMask, retry);
    return 0;
}

NTSTATUS EvtDeviceD0Exit(WDFDEVICE handle, WDF_POWER_DEVICE_STATE target)
{
    PQB_DEV_CTX device = getDeviceContext(handle);
    PQB_DRV_CTX ctx = device->driverContext;
    LONG mapped = mappedExitState(target);
    // A repeated exit to the state already recorded changes nothing, so the disk is not drained or
    // detached twice.
    if (mapped == readShared(&device->frameworkPowerState))
        return STATUS_SUCCESS;
    InterlockedIncrement(&device->d0ExitCount);
    ULONG surprise = readShared(&device->pnpFlags) & QB_PNP_SURPRISE_REMOVED;
    // Only a system sleep or a surprise removal detaches the disk. When a disk powers down alone
    // under a running system, it stays attached and just its power state is recorded.
    if (readShared(&device->systemPowerState) > QB_S0 || surprise)
    {
        // The disk class driver has locked the port's queue for this power-down and unlocks it only
        // once this IRP is back, while the drain below (or one that holds the lock taken here) waits
        // for every engine request: what the engine has queued for this disk goes now, past the lock,
        // though dispatch is stopped.
        writeShared(&device->powerDownDrain, 1);
        // Requests already queued need a kick to notice the drain flag just set.
        if (readShared(&device->vrpQueue.count))
            vrpKick();
        WdfWaitLockAcquire(ctx->globalLock, nullptr);
        if (device->slot >= 0 && cachingRuns(ctx))
            detachDiskForRemoval(ctx, device, surprise, static_cast<ULONG>(target));
        // The configured entry is absent while the disk is gone; it stays configured.
        if ((target == WdfPowerDeviceD3Final || surprise) && device->identity &&
            device->identity->configuredEntry)
            device->identity->configuredEntry->slot = -1;
        WdfWaitLockRelease(ctx->globalLock);
        writeShared(&device->powerDownDrain, 0);
    }
    // Recorded after the drain, so the disk still counts as powered by the framework while its
    // last requests go out. The system state saved with it tells the next D0 entry whether the
    // disk slept alone.
    writeShared(&device->frameworkPowerState, mapped);
    writeShared(&device->exitTargetState, mapped);
    writeShared(&device->previousSystemState, readShared(&device->systemPowerState));
    return STATUS_SUCCESS;
}

NTSTATUS EvtDeviceReleaseHardware(WDFDEVICE handle, WDFCMRESLIST)
{
    PQB_DEV_CTX device = getDeviceContext(handle);
    PQB_DRV_CTX ctx = device->driverContext;
    // With caching running, dispatch is stopped before the disk's I/O, and the flag tells the
    // latter whether the disk is already gone. Otherwise only the held queues need emptying.
    if (cachingRuns(ctx))
    {
        stopDispatch(device);
        stopDiskIo(device, (readShared(&device->pnpFlags) & QB_PNP_SURPRISE_REMOVED) != 0);
    }
    else
    {
        // Nothing may stay held once the hardware is gone.
        for (QB_HELD_QUEUE &held : device->held)
            purgeHeldQueue(&held);
    }
    WdfWaitLockAcquire(ctx->globalLock, nullptr);
    // The identity is released while the device still has its slot, and both go under one hold of
    // the lock, so the device-state worker never meets a device halfway through.
    if (device->identity)
        releaseIdentity(device, device->identity);
    releaseDiskSlot(ctx, device);
    WdfWaitLockRelease(ctx->globalLock);
    signalEvent(QB_EVENT_DEVICE_CHANGED, 0);
    return STATUS_SUCCESS;
}

// Only observes power IRPs; each one goes on to the framework whatever is done here. System
// queries matter just for the sleep states and a device with a slot, while every system set-power
// IRP is handled.
NTSTATUS EvtPowerIrpPreprocess(WDFDEVICE handle, PIRP irp)
{
    PQB_DEV_CTX device = getDeviceContext(handle);
    PQB_DRV_CTX ctx = device->driverContext;
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    if (stack->Parameters.Power.Type == SystemPowerState)
    {
        LONG state = stack->Parameters.Power.State.SystemState;
        if (stack->MinorFunction == IRP_MN_SET_POWER)
            systemSetPower(ctx, device, state);
        else if (stack->MinorFunction == IRP_MN_QUERY_POWER && state >= PowerSystemSleeping1 &&
                 state <= PowerSystemHibernate && readShared(&device->slot) >= 0)
            systemQueryPower(ctx, device, state);
    }
    else if (stack->Parameters.Power.Type == DevicePowerState && stack->MinorFunction == IRP_MN_SET_POWER)
    {
        LONG state = stack->Parameters.Power.State.DeviceState;
        // The requested state is recorded as the IRP travels down, before the lower drivers have
        // acted on it. A return to D0 kicks the queued requests of a disk with a slot.
        writeShared(&device->devicePowerState, state);
        if (state == QB_D0 && readShared(&device->slot) >= 0)
            vrpKick();
    }
    // The framework requires the stack location to be advanced before a preprocessed IRP is handed
    // back to it.
    IoSkipCurrentIrpStackLocation(irp);
    return WdfDeviceWdmDispatchPreprocessedIrp(handle, irp);
}

// Decides whether I/O may go to the disk now, and may mark the disk as powered on the way. Outside
// S0 it must be attached and in D0, and either sit on a foreign port or have identifyMethod set.
BOOLEAN isDeviceReady(PQB_DEV_CTX device, BOOLEAN flag)
{
    LONG system = readShared(&device->systemPowerState);
    LONG devicePower = readShared(&device->devicePowerState);
    LONG framework = readShared(&device->frameworkPowerState);
    ULONG detached = readShared(&device->detachedMask);
    if (system != QB_S0)
        return !detached && devicePower == QB_D0 && (device->foreignPort || device->identifyMethod);
    // The power IRP has already lowered the device while the framework has not yet run its exit:
    // the disk is going down, so nothing new is sent.
    if (devicePower > QB_D0 && framework == QB_D0)
        return FALSE;
    // With the flag set, the answer depends only on the detached bits, and the disk is never
    // marked as powered. With it clear, a device above D2 is ready; one in D2 or D3 falls through,
    // is marked D0 and counts as ready. Device and framework both in D3 thus give TRUE either way,
    // if nothing is detached, but only the clear flag calls powerUp.
    if (flag || (devicePower <= QB_D0 && framework < QB_D2) || devicePower < QB_D2)
        return !(flag && detached);
    powerUp(device);
    return TRUE;
}

// Sends what is queued, then replays what was held for power, both under the send lock. A caller
// must not hold that lock; the device-state worker does call this with the global lock held.
VOID resumeDeviceIo(PQB_DEV_CTX device)
{
    takeSendLock(device);
    sendQueued(device);
    replayPowerHold(device);
    releaseSendLock(device);
    // What was queued while the word was held goes now.
    if (readShared(&device->vrpQueue.count))
        vrpKick();
}
