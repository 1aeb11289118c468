/*
 * Creates the driver's control device and carries a device control from arrival to completion.
 * EvtIoDeviceControl prepares the request context, makes the request cancelable and calls perform
 * under the control wait lock. There the code is decoded, and the request is either answered in
 * its own buffer or left pending with the event queue or the engine. A dispatched request that is
 * not pending goes through claimControlCompletion, which settles with onControlRequestCancel,
 * under the request context's lock, which of the two completes it. The wait lock also guards the
 * list of open files, and perform takes the driver's globalLock only inside it.
 */
#include "control_device.h"

#include "cache_control.h"
#include "control_operations.h"
#include "control_protocol.h"
#include "event_queue.h"
#include "identification.h"
#include "memory_size.h"
#include "service_key.h"
#include "driver_core.h"

#include "ntddstor.h"

#include <cstring>

namespace
{

// SYSTEM all access; administrators read, write and execute; users and authenticated users read
// and write.
DECLARE_CONST_UNICODE_STRING(kSddl, L"D:P(A;;GA;;;SY)(A;;GRGWGX;;;BA)(A;;GRGW;;;BU)(A;;GRGW;;;AU)");
DECLARE_CONST_UNICODE_STRING(kDeviceName, L"\\Device\\Pelmora");
DECLARE_CONST_UNICODE_STRING(kLinkName, L"\\DosDevices\\Pelmora");
// {4D36E97D-E325-11CE-BFC1-08002BE10318}, the system device class.
const GUID kDeviceClass = {0x4D36E97D, 0xE325, 0x11CE, {0xBF, 0xC1, 0x08, 0x00, 0x2B, 0xE1, 0x03, 0x18}};

// The overload is chosen by the type of the handle to fill. Each one makes the device the parent,
// so deleting the device deletes the object too and no error path has to free it.
NTSTATUS createChild(WDFDEVICE device, WDFWAITLOCK *lock)
{
    WDF_OBJECT_ATTRIBUTES attributes;
    WDF_OBJECT_ATTRIBUTES_INIT(&attributes);
    attributes.ParentObject = device;
    return WdfWaitLockCreate(&attributes, lock);
}

NTSTATUS createChild(WDFDEVICE device, WDFSPINLOCK *lock)
{
    WDF_OBJECT_ATTRIBUTES attributes;
    WDF_OBJECT_ATTRIBUTES_INIT(&attributes);
    attributes.ParentObject = device;
    return WdfSpinLockCreate(&attributes, lock);
}

NTSTATUS createChild(WDFDEVICE device, WDFCOLLECTION *collection)
{
    WDF_OBJECT_ATTRIBUTES attributes;
    WDF_OBJECT_ATTRIBUTES_INIT(&attributes);
    attributes.ParentObject = device;
    return WdfCollectionCreate(&attributes, collection);
}

PQB_CTRL_DEV_CTX controlOf(WDFDEVICE device)
{
    return getControlContext(device);
}

} // namespace

// Builds the device in the order the framework demands: everything set on `init` comes before
// WdfDeviceCreate, and the children, the link and the queue come after it. Callers get the first
// failing status and no later step runs.
NTSTATUS createControlDevice(WDFDRIVER driver, PQB_DRV_CTX ctx)
{
    PWDFDEVICE_INIT init = WdfControlDeviceInitAllocate(driver, &kSddl);
    if (!init)
        return STATUS_INSUFFICIENT_RESOURCES;
    // Several handles may be open at once, which is why openFiles is a collection.
    WdfDeviceInitSetExclusive(init, FALSE);
    // This governs read and write requests only; a device control's transfer method is part of its
    // control code.
    WdfDeviceInitSetIoType(init, WdfDeviceIoBuffered);
    NTSTATUS status = WdfDeviceInitAssignName(init, &kDeviceName);
    if (!NT_SUCCESS(status))
    {
        // Until WdfDeviceCreate succeeds the init structure belongs to this function and has to be
        // freed on each failure.
        WdfDeviceInitFree(init);
        return status;
    }
    WdfDeviceInitSetDeviceClass(init, &kDeviceClass);
    WdfControlDeviceInitSetShutdownNotification(init, onControlShutdown, WdfDeviceShutdown);
    WDF_OBJECT_ATTRIBUTES requestAttributes;
    // The framework allocates a QB_REQUEST_CTX along with each request, so the dispatcher only has
    // to initialise it and needs no allocation of its own.
    WDF_OBJECT_ATTRIBUTES_INIT_CONTEXT_TYPE(&requestAttributes, QB_REQUEST_CTX);
    WdfDeviceInitSetRequestAttributes(init, &requestAttributes);
    WDF_FILEOBJECT_CONFIG files;
    WDF_FILEOBJECT_CONFIG_INIT(&files, onControlFileCreate, onControlFileClose, onControlFileCleanup);
    WdfDeviceInitSetFileObjectConfig(init, &files, WDF_NO_OBJECT_ATTRIBUTES);

    WDF_OBJECT_ATTRIBUTES attributes;
    WDF_OBJECT_ATTRIBUTES_INIT_CONTEXT_TYPE(&attributes, QB_CTRL_DEV_CTX);
    WDFDEVICE device;
    // On success the framework takes over the init structure and sets `init` to null; on failure
    // it is still ours to free.
    status = WdfDeviceCreate(&init, &attributes, &device);
    if (!NT_SUCCESS(status))
    {
        WdfDeviceInitFree(init);
        return status;
    }
    // From here on the device is the driver's child: a failed driver entry deletes it with the driver.
    PQB_CTRL_DEV_CTX control = controlOf(device);
    std::memset(control, 0, sizeof(*control));
    control->device = device;
    control->driverContext = ctx;
    ctx->controlDevice = control;
    // The chain stops at the first failure, and `status` then holds that call's result.
    if (!NT_SUCCESS(status = createChild(device, &control->waitLock)) ||
        !NT_SUCCESS(status = createChild(device, &control->lock)) ||
        !NT_SUCCESS(status = createChild(device, &control->pendingWaits)) ||
        !NT_SUCCESS(status = createChild(device, &control->openFiles)))
        return status;
    control->timedCallback = createTimedCallback(&ctx->timer, onWaitTick);
    if (!control->timedCallback)
        return STATUS_INSUFFICIENT_RESOURCES;
    // The tick finds its control device without a lookup.
    static_cast<PQB_TIMED_CALLBACK>(WdfMemoryGetBuffer(control->timedCallback, nullptr))->context =
        reinterpret_cast<ULONG64>(control);
    status = WdfDeviceCreateSymbolicLink(device, &kLinkName);
    if (!NT_SUCCESS(status))
        return status;
    WDF_IO_QUEUE_CONFIG config;
    // Parallel dispatch lets a new request arrive while earlier ones are pending. The wait lock
    // taken in EvtIoDeviceControl, not the queue, is what serialises the operations.
    WDF_IO_QUEUE_CONFIG_INIT_DEFAULT_QUEUE(&config, WdfIoQueueDispatchParallel);
    config.EvtIoDeviceControl = EvtIoDeviceControl;
    status = WdfIoQueueCreate(device, &config, WDF_NO_OBJECT_ATTRIBUTES, &control->queue);
    if (!NT_SUCCESS(status))
        return status;
    // The framework lets no I/O reach a control device before this call, so it comes last, when
    // the locks, the collections and the queue exist.
    WdfControlFinishInitializing(device);
    return STATUS_SUCCESS;
}

// Does nothing when no control device is recorded, so a second call is harmless. The waits are
// ended first, while the device, its locks and its timer record still exist.
VOID deleteControlDevice(PQB_DRV_CTX ctx)
{
    PQB_CTRL_DEV_CTX control = ctx->controlDevice;
    if (!control)
        return;
    cancelAllWaits();
    if (control->timedCallback)
        deleteTimedCallback(&ctx->timer, control->timedCallback);
    control->timedCallback = nullptr;
    // `control` is the device's own context memory and goes away with it. The handle is therefore
    // read out first, and the driver's pointer is cleared before the delete so that it never
    // points at freed memory.
    WDFDEVICE device = control->device;
    ctx->controlDevice = nullptr;
    WdfObjectDelete(device);
}

// Finisher's half of the completion protocol. If the request is still cancelable and the cancel
// routine has not run, it tries to unmark it. STATUS_CANCELLED from that call means the framework
// has already committed to the cancel routine, which then waits for this lock, finds
// QB_RQ_CANCELABLE cleared and completes with the status stored here. If the cancel routine ran
// earlier, while the flag was still set, it left the request alone and the result is TRUE.
BOOLEAN claimControlCompletion(WDFREQUEST request, NTSTATUS status, ULONG_PTR information)
{
    PQB_REQUEST_CTX rc = getRequestContext(request);
    // A context whose lock was never initialised was never made cancelable by the dispatcher, so
    // there is nobody to compete with.
    if (!rc || !rc->lockReady)
        return TRUE;
    BOOLEAN ours = TRUE;
    KIRQL irql = lockRequestContext(rc);
    // The outcome is stored before cancelability is given up, because the cancel routine may
    // complete the request from these two fields.
    rc->status = status;
    rc->information = information;
    orShared(&rc->flags, QB_RQ_COMPLETING);
    // The snapshot is taken before QB_RQ_CANCELABLE is cleared; the test below needs the old
    // value.
    ULONG flags = readShared(&rc->flags);
    andShared(&rc->flags, ~ULONG(QB_RQ_CANCELABLE));
    // A cancel routine that ran while the request was still cancelable left it to its finisher.
    if ((flags & QB_RQ_CANCELABLE) && !(flags & QB_RQ_CANCEL_RAN) &&
        WdfRequestUnmarkCancelable(request) == STATUS_CANCELLED)
        ours = FALSE;
    if (ours)
        orShared(&rc->flags, QB_RQ_DONE);
    unlockRequestContext(rc, irql);
    return ours;
}

// Checks run from cheap to costly, and each refusal is reported in the header's status word.
// perform keeps the NTSTATUS at success in those cases, so the buffer with that word still goes
// back to the client.
BOOLEAN submitEngineControl(PQB_CTRL_DEV_CTX control, WDFREQUEST request, ULONG code, PUCHAR buffer,
                            size_t length)
{
    PQB_DRV_CTX ctx = control->driverContext;
    auto header = reinterpret_cast<PQB_IOCTL_HEADER>(buffer);
    // Preset, so that an early return which sets no other status reports a refusal.
    header->status = QB_IOCTL_STATUS_REFUSED;
    // The L1 resize is the driver's own operation: a client could grow the cache past the RAM cap.
    if (code == QB_IOCTL_RESIZE_L1 && WdfRequestGetRequestorMode(request) != KernelMode)
        return TRUE;
    ULONG mode = engineMode(ctx);
    if (mode != QB_MODE_WORKING && mode != QB_MODE_BY_REQUEST)
    {
        header->status = QB_IOCTL_STATUS_INVALID_STATE;
        return TRUE;
    }
    // With no slot attached in the engine these three codes have nothing to act on and are
    // answered as done. This comes before the length check, so their length does not matter here.
    if (!readShared(&ctx->engineShared.attachedSlotMask) &&
        (code == QB_IOCTL_NOTIFY_FIXED_AREA || code == QB_IOCTL_FLUSH || code == QB_IOCTL_BOOT_COMPLETE))
    {
        header->status = QB_IOCTL_STATUS_SUCCESS;
        return TRUE;
    }
    size_t need = engineRequestLength(code);
    if (length < need)
    {
        header->status = QB_IOCTL_STATUS_INVALID_SIZE;
        return TRUE;
    }
    QB_HOST_REQUEST host;
    if (!controlCalls()->classifyControlRequest(ctx, request, &host))
        return TRUE;

    PQB_REQUEST_CTX rc = getRequestContext(request);
    KIRQL irql = lockRequestContext(rc);
    // The mark is set before the hand-over because onControlRequestCancel uses it to decide
    // whether the engine must be asked to end the request. Setting it afterwards would touch a
    // context that a quick completion may already have released.
    orShared(&rc->flags, QB_RQ_SUBMITTED);
    unlockRequestContext(rc, irql);
    // Taken: the engine's completion answers it, and the request may be gone already.
    if (submitToEngine(ctx, &host))
        return FALSE;
    irql = lockRequestContext(rc);
    // The engine did not take the request, so a cancel arriving from now on must not send it a
    // cancel operation.
    andShared(&rc->flags, ~ULONG(QB_RQ_SUBMITTED));
    unlockRequestContext(rc, irql);
    // Only bits 11 to 15 count. A host status of 0x0800 gives 0x0800 and success; 0x0000 and
    // 0xF800 both give a refusal.
    ULONG finished = host.status & 0xF800;
    header->status = finished && finished != 0xF800 ? QB_IOCTL_STATUS_SUCCESS : QB_IOCTL_STATUS_REFUSED;
    return TRUE;
}

// Fills the buffer behind the list header with packed records, one for each device in collection
// order. The status word is left to the caller.
ULONG dumpDevices(PQB_DRV_CTX ctx, PUCHAR buffer, ULONG capacity)
{
    WdfWaitLockAcquire(ctx->globalLock, nullptr);
    ULONG count = WdfCollectionGetCount(ctx->devices);
    ULONG written = 0;
    for (ULONG i = 0; i < count && written < capacity; ++i)
    {
        QB_DIAG_DEVICE record;
        std::memset(&record, 0, sizeof(record));
        auto handle = static_cast<WDFDEVICE>(WdfCollectionGetItem(ctx->devices, i));
        PQB_DEV_CTX device = handle ? getDeviceContext(handle) : nullptr;
        // A device without a context still gets a record, with slot -1 and the other fields zero.
        record.slot = device ? device->slot : -1;
        if (PQB_DISK_IDENTITY identity = device ? device->identity : nullptr)
        {
            record.identityWords[0] = identity->identityFlags;
            record.identityWords[1] = identity->kind;
            // The sector count, cut to its low 32 bits: a lastLba of 999 is reported as 1000.
            record.identityWords[2] = static_cast<ULONG>(identity->lastLba + 1);
            record.identityWords[3] = identity->blockSize;
            record.identityWords[4] =
                identity->deviceDescriptor[offsetof(STORAGE_DEVICE_DESCRIPTOR, BusType)];
            // Zero says that identifyWords below holds data; MAXULONG says that there was none and
            // the words stay zero.
            record.identityWords[5] = identity->identifyBuffer ? 0 : MAXULONG;
            if (identity->identifyBuffer)
                std::memcpy(record.identifyWords, identity->identifyBuffer, sizeof(record.identifyWords));
        }
        if (device)
        {
            record.deviceWords[0] = device->foreignPort;
            record.deviceWords[1] = device->identifyMethod;
            record.deviceWords[2] = readShared(&device->pnpFlags);
            record.deviceWords[3] = static_cast<ULONG>(readShared(&device->systemPowerState));
            record.deviceWords[4] = static_cast<ULONG>(readShared(&device->devicePowerState));
            record.moreDeviceWords[0] = readShared(&device->detachedMask);
            record.moreDeviceWords[1] = static_cast<ULONG>(readShared(&device->inFlight));
        }
        std::memcpy(buffer + sizeof(QB_DIAG_LIST) + SIZE_T(written) * sizeof(record), &record,
                    sizeof(record));
        ++written;
    }
    auto list = reinterpret_cast<PQB_DIAG_LIST>(buffer);
    // The count is that of the whole collection, not of the records written. With five devices and
    // a capacity of three it says 5 while the function returns 3, so a client can tell that the
    // list was cut.
    list->count = count;
    list->controlWord = 0;
    WdfWaitLockRelease(ctx->globalLock);
    return written;
}

namespace
{

// What perform hands back to the dispatcher. When `pending` is true another party owns the
// request, and the other two fields must not be used to complete it.
struct Outcome
{
    NTSTATUS status;
    ULONG_PTR information;
    bool pending;
};

// Takes a snapshot for the driver information answer. The caller holds globalLock, and the result
// is a plain copy that can be formatted after the lock is released.
VOID gatherDriverState(PQB_DRV_CTX ctx, PQB_DRIVER_STATE s)
{
    std::memset(s, 0, sizeof(*s));
    // Read once, so that coreStatus and currentL1Kb below are based on the same answer.
    const BOOLEAN runs = cachingRuns(ctx);
    s->Value = readShared(&ctx->parameters.Value);
    s->Value2 = readShared(&ctx->parameters.Value2);
    // A nonzero engine setting wins over the loaded parameter: 0 and 4096 give 4096, while 2048
    // and 4096 give 2048.
    ULONG configuredL1 = ctx->engineConfig.l1SizeKb ? ctx->engineConfig.l1SizeKb : ctx->parameters.loadedL1Kb;
    s->coreStatus = driverCoreStatus((s->Value & QB_VALUE_AUTO_START) != 0, runs, configuredL1);
    s->presentSlots = readShared(&ctx->presentSlotMask);
    // This mask comes from the driver's cachedSlotMask; the engine's own attached mask is reported
    // separately in engineSlots.
    s->attachedSlots = readShared(&ctx->cachedSlotMask);
    s->engineSlots = readShared(&ctx->engineShared.attachedSlotMask);
    s->engineReported = readShared(&ctx->engineShared.reported);
    s->requestCounters[0] = requestCount(ctx, &QB_REQUEST_COUNTS::requestsClassified);
    s->requestCounters[1] = requestCount(ctx, &QB_REQUEST_COUNTS::hostRequestsSubmitted);
    s->requestCounters[2] = requestCount(ctx, &QB_REQUEST_COUNTS::hostRequestsCompleted);
    s->requestCounters[3] = requestCount(ctx, &QB_REQUEST_COUNTS::hostRecordsAllocated);
    s->requestCounters[4] = requestCount(ctx, &QB_REQUEST_COUNTS::hostRecordsFreed);
    s->specialSlotWord = readShared(&ctx->engineShared.specialSlot);
    std::memcpy(s->enginePairs, ctx->engineShared.areaPairs, sizeof(s->enginePairs));
    s->Value4 = ctx->engineConfig.Value4;
    s->flags_override_bit = ctx->engineConfig.flags_override_bit;
    s->flags_override = ctx->engineConfig.flags_override;
    s->l1Kb = ctx->engineConfig.l1SizeKb;
    s->Value3 = ctx->engineConfig.uniqueId;
    s->cancelledControlRequests = readShared(&ctx->engineRequestsCancelled);
    s->cancelledHostRequests = readShared(&ctx->requestsCompletedCancelled);
    s->currentL1Kb = runs ? readShared(&ctx->engineShared.currentL1Kb) : 0;
    s->delayLeft = readShared(&ctx->parameters.startDelay);
}

// Answers with a protocol status, not an NTSTATUS. Any failure of startCacheRequest reaches the
// client as an invalid state.
ULONG startRequest(PQB_DRV_CTX ctx, const QB_START_REQUEST *request)
{
    if (cachingRuns(ctx))
        return QB_IOCTL_STATUS_INVALID_STATE;
    // Only a start in main memory: this driver has no cache device and no boot-disk mode.
    if (request->osiNumber != -1 || request->FixedNum != -1)
        return QB_IOCTL_STATUS_FAILED;
    WdfWaitLockAcquire(ctx->globalLock, nullptr);
    NTSTATUS status = startCacheRequest(ctx, request->uniqueId, request->BitsHdd);
    WdfWaitLockRelease(ctx->globalLock);
    return NT_SUCCESS(status) ? QB_IOCTL_STATUS_SUCCESS : QB_IOCTL_STATUS_INVALID_STATE;
}

ULONG parameterRequest(PQB_DRV_CTX ctx, PQB_PARAMETER_REQUEST request)
{
    WdfWaitLockAcquire(ctx->globalLock, nullptr);
    // The value is passed by address inside the request's system buffer, so whatever is stored
    // there is already in place for the reply.
    ULONG status = parameterCommunication(ctx, request->type, &request->value);
    WdfWaitLockRelease(ctx->globalLock);
    return status;
}

// Under the control device's wait lock.
Outcome perform(PQB_CTRL_DEV_CTX control, WDFREQUEST request, ULONG code, PUCHAR buffer, size_t inputLength,
                size_t outputLength)
{
    PQB_DRV_CTX ctx = control->driverContext;
    // The cases below cast the buffer without checking its length or testing it for null. A new
    // action therefore needs its checks in decodeControlRequest.
    QB_CONTROL_DECISION d = decodeControlRequest(code, buffer, inputLength, outputLength);
    // Success with the decoded length is the default. Operations that fail in the protocol's sense
    // keep it and put their verdict in header->status.
    Outcome out{STATUS_SUCCESS, d.information, false};
    auto header = reinterpret_cast<PQB_IOCTL_HEADER>(buffer);
    switch (d.action)
    {
    case QbActionFail:
        return {d.ntStatus, 0, false};
    case QbActionAnswer:
    case QbActionNop:
        return out;
    case QbActionWaitEvent:
    case QbActionCancelEvent:
        // eventRequest returns false when it keeps the request; otherwise it has supplied the
        // status and length to complete with.
        out.pending = !eventRequest(code, request, reinterpret_cast<PQB_EVENT_REQUEST>(buffer), &out.status,
                                    &out.information);
        return out;
    case QbActionDriverInfo: {
        QB_DRIVER_STATE state;
        // globalLock is taken while the control wait lock is held. Code that needs both has to
        // keep this order, or two threads could block each other.
        WdfWaitLockAcquire(ctx->globalLock, nullptr);
        gatherDriverState(ctx, &state);
        WdfWaitLockRelease(ctx->globalLock);
        fillDriverInfo(buffer, d.information, &state);
        return out;
    }
    case QbActionDevicesInfo: {
        WdfWaitLockAcquire(ctx->globalLock, nullptr);
        ULONG count = getDevicesInfo(ctx, buffer + sizeof(QB_DEVICES_INFO_HEADER), d.capacity);
        WdfWaitLockRelease(ctx->globalLock);
        reinterpret_cast<PQB_DEVICES_INFO_HEADER>(buffer)->count = count;
        // The reply length follows the records actually written and replaces the decoder's figure.
        out.information = static_cast<ULONG_PTR>(QB_DEVICES_INFO_LENGTH(count));
        return out;
    }
    case QbActionStart:
        header->status = startRequest(ctx, reinterpret_cast<PQB_START_REQUEST>(buffer));
        return out;
    case QbActionStop:
        header->status = stopRequest(ctx, TRUE);
        return out;
    case QbActionAddDevice:
        header->status = addDevice(ctx, reinterpret_cast<PQB_ADD_DEVICE_REQUEST>(buffer));
        return out;
    case QbActionRemoveDevice:
        header->status = removeDevice(ctx, reinterpret_cast<PQB_REMOVE_DEVICE_REQUEST>(buffer));
        return out;
    case QbActionReadTrace: {
        QB_BCD_TIME now;
        getBcdTime(&now);
        readTraceSnapshot(buffer, d.information, &ctx->vrpTrace, &now);
        return out;
    }
    case QbActionDumpDevices: {
        ULONG written = dumpDevices(ctx, buffer, d.capacity);
        header->status = QB_IOCTL_STATUS_SUCCESS;
        out.information = static_cast<ULONG_PTR>(QB_DIAG_LIST_LENGTH(written));
        return out;
    }
    case QbActionParameter:
        header->status = parameterRequest(ctx, reinterpret_cast<PQB_PARAMETER_REQUEST>(buffer));
        return out;
    case QbActionUiFinish:
        header->status = applyTentativeValues(ctx);
        return out;
    case QbActionEngine:
        // For engine codes d.information doubles as the request length that submitEngineControl
        // compares with what the engine needs.
        out.pending = !submitEngineControl(control, request, code, buffer, d.information);
        return out;
    }
    return {STATUS_INVALID_DEVICE_REQUEST, 0, false};
}

} // namespace

// Prepares the request context, publishes the request for cancellation, then performs the
// operation. The two early completions come before it is cancelable, so they need no claim.
VOID EvtIoDeviceControl(WDFQUEUE queue, WDFREQUEST request, size_t outputLength, size_t inputLength,
                        ULONG controlCode)
{
    WDFDEVICE device = WdfIoQueueGetDevice(queue);
    PQB_CTRL_DEV_CTX control = device ? controlOf(device) : nullptr;
    if (!control || !control->driverContext)
    {
        WdfRequestComplete(request, STATUS_INVALID_DEVICE_REQUEST);
        return;
    }
    PQB_REQUEST_CTX rc = getRequestContext(request);
    if (!rc)
    {
        WdfRequestComplete(request, STATUS_INSUFFICIENT_RESOURCES);
        return;
    }
    std::memset(rc, 0, sizeof(*rc));
    rc->request = request;
    rc->queue = queue;
    KeInitializeSpinLock(&rc->lock);
    // Set only once the lock is usable, since claimControlCompletion relies on this flag before it
    // takes the lock.
    rc->lockReady = TRUE;
    // Held across the marking, so that a cancel routine starting at once on another processor has
    // to wait until QB_RQ_CANCELABLE is recorded. controlCode is stored before the marking because
    // that routine reads it without the lock.
    KIRQL irql = lockRequestContext(rc);
    rc->controlCode = controlCode;
    NTSTATUS status = WdfRequestMarkCancelableEx(request, onControlRequestCancel);
    // A request that is already cancelled fails here, and the framework then does not call the
    // cancel routine, so it is completed on the spot.
    if (!NT_SUCCESS(status))
    {
        orShared(&rc->flags, QB_RQ_DONE);
        unlockRequestContext(rc, irql);
        WdfRequestComplete(request, status);
        return;
    }
    orShared(&rc->flags, QB_RQ_CANCELABLE);
    unlockRequestContext(rc, irql);

    // METHOD_BUFFERED: one system buffer of the larger length serves as input and output.
    PUCHAR buffer = nullptr;
    // With no input, or for the no-operation code, `buffer` stays null and the decoder sees it
    // that way.
    if (controlCode != QB_IOCTL_NOP && inputLength)
    {
        PVOID system = nullptr;
        if (NT_SUCCESS(WdfRequestRetrieveInputBuffer(request, 1, &system, nullptr)))
            buffer = static_cast<PUCHAR>(system);
    }
    WdfWaitLockAcquire(control->waitLock, nullptr);
    Outcome out = perform(control, request, controlCode, buffer, inputLength, outputLength);
    WdfWaitLockRelease(control->waitLock);
    // Neither the request nor its context may be touched from here on; the new owner may already
    // have completed it.
    if (out.pending)
        return;
    // A failed request returns no bytes, whatever length the decoder had planned.
    ULONG_PTR information = NT_SUCCESS(out.status) ? out.information : 0;
    if (claimControlCompletion(request, out.status, information))
        WdfRequestCompleteWithInformation(request, out.status, information);
}

// Cancel half of the protocol described at claimControlCompletion. It completes the request only
// if the finisher has already stored an outcome and stepped back; otherwise it leaves its marks
// and the finisher completes later.
VOID onControlRequestCancel(WDFREQUEST request)
{
    PQB_REQUEST_CTX rc = getRequestContext(request);
    ULONG code = rc->controlCode;
    // Event requests belong to the event queue, which has its own way of ending them.
    if (code == QB_IOCTL_WAIT_EVENT || code == QB_IOCTL_CANCEL_EVENT)
    {
        cancelWaitRequest(request);
        return;
    }
    PQB_DRV_CTX ctx = driverContext();
    BOOLEAN complete = FALSE;
    KIRQL irql = lockRequestContext(rc);
    // QB_RQ_CANCEL_RAN tells a later claimControlCompletion not to unmark the request and to
    // complete it itself.
    orShared(&rc->flags, QB_RQ_CANCEL_RAN | QB_RQ_CANCELLING);
    ULONG flags = readShared(&rc->flags);
    if (!(flags & QB_RQ_CANCELABLE))
    {
        // Its finisher stored the outcome and left the completion to this routine.
        complete = TRUE;
        orShared(&rc->flags, QB_RQ_DONE);
    }
    else if ((code >> 16) == QB_DEVICE_TYPE_ENGINE)
    {
        InterlockedIncrement(reinterpret_cast<LONG volatile *>(&ctx->engineRequestsCancelled));
        if (flags & QB_RQ_SUBMITTED)
        {
            // The engine holds it: ask the engine to end it; its completion then finds the mark.
            QB_HOST_REQUEST cancel;
            initDriverRequest(&cancel, QB_OP_CANCEL, 0, nullptr, rc);
            // The cancel operation names its target by the address of the original request's host
            // record, carried in the block address field.
            cancel.source.disk.blockAddress = reinterpret_cast<ULONGLONG>(rc->hostRecord);
            rc->cancelRecord = &cancel;
            submitToEngine(ctx, &cancel);
            rc->cancelRecord = nullptr;
        }
    }
    // Otherwise the dispatcher still works on it and completes it when it is done.
    andShared(&rc->flags, ~ULONG(QB_RQ_CANCELLING));
    // Copied out under the lock: once it is released and the finisher is the one to complete, the
    // context may disappear at any moment.
    NTSTATUS status = rc->status;
    ULONG_PTR information = static_cast<ULONG_PTR>(rc->information);
    unlockRequestContext(rc, irql);
    if (complete)
    {
        if (status == STATUS_CANCELLED)
            InterlockedIncrement(reinterpret_cast<LONG volatile *>(&ctx->requestsCompletedCancelled));
        WdfRequestCompleteWithInformation(request, status, information);
    }
    else if ((code >> 16) == QB_DEVICE_TYPE_ENGINE)
    {
        // Called after the unlock, because claimControlCompletion takes the same lock and a
        // completion running inside this call would wait for it forever.
        controlCalls()->completionKick();
    }
}

// Completing with the collection's status makes the open fail when the file object cannot be
// recorded.
VOID onControlFileCreate(WDFDEVICE device, WDFREQUEST request, WDFFILEOBJECT fileObject)
{
    PQB_CTRL_DEV_CTX control = controlOf(device);
    WdfWaitLockAcquire(control->waitLock, nullptr);
    NTSTATUS status = WdfCollectionAdd(control->openFiles, fileObject);
    WdfWaitLockRelease(control->waitLock);
    WdfRequestComplete(request, status);
}

VOID onControlFileClose(WDFFILEOBJECT fileObject)
{
    PQB_CTRL_DEV_CTX control = controlOf(WdfFileObjectGetDevice(fileObject));
    WdfWaitLockAcquire(control->waitLock, nullptr);
    // The loop needs no count, since WdfCollectionGetItem returns null past the end. It stops
    // right after the removal, which shifts the later indexes.
    for (ULONG i = 0;; ++i)
    {
        WDFOBJECT item = WdfCollectionGetItem(control->openFiles, i);
        if (!item)
            break;
        if (item == fileObject)
        {
            WdfCollectionRemoveItem(control->openFiles, i);
            break;
        }
    }
    WdfWaitLockRelease(control->waitLock);
}

// Waits have to end at cleanup, when the last handle is closed. The close callback comes only
// after the file's outstanding requests are finished, so a wait left pending would hold it back.
VOID onControlFileCleanup(WDFFILEOBJECT fileObject)
{
    completeFileWaits(fileObject);
}

// Ends the waits in any case, then, if caching runs, holds dispatch, drains the engine and stops
// each cached disk, all under globalLock.
VOID onControlShutdown(WDFDEVICE device)
{
    PQB_DRV_CTX ctx = controlOf(device)->driverContext;
    cancelAllWaits();
    if (!cachingRuns(ctx))
        return;
    WdfWaitLockAcquire(ctx->globalLock, nullptr);
    // Filled by quiesceDispatch and given back to restartDispatch, so both calls must get the same
    // array.
    ULONG states[QB_MAX_SLOTS] = {};
    controlCalls()->quiesceDispatch(ctx, states);
    drainEngine(ctx, 0);
    ULONG attached = readShared(&ctx->cachedSlotMask);
    for (LONG slot = 0; slot < QB_MAX_SLOTS; ++slot)
        if (attached & (1u << slot))
            if (PQB_DEV_CTX filter = slotDevice(ctx, slot))
                setEngineMode(ctx, filter, QB_MODE_STOP, 1);
    // Dispatch is resumed because disk requests can still arrive after the shutdown notification.
    controlCalls()->restartDispatch(ctx, states);
    WdfWaitLockRelease(ctx->globalLock);
}
