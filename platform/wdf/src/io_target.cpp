// I/O targets: keeping, sending, stopping and cancelling, the formatting calls and the synchronous
// sends.
#include "io_target.h"

#include "device.h"
#include "driver.h"

#include "devioctl.h"
#include "plat/fatal.h"

#include <cstring>
#include <vector>

namespace plat::wdf
{
namespace
{
constexpr ULONG kBufferTag = 'bRxF'; // "FxRb", as the request's buffers
} // namespace

IoTarget::IoTarget(Device *device, PDEVICE_OBJECT target)
    : Object(Kind::IoTarget, false), device_(device), target_(target)
{
    KeInitializeSpinLock(&lock_);
    InitializeListHead(&kept_);
    InitializeListHead(&sent_);
    KeInitializeEvent(&sentIdle_, NotificationEvent, TRUE);
}

IoTarget *&IoTarget::completingOn()
{
    [[gnu::tls_model("initial-exec")]] thread_local IoTarget *target = nullptr;
    return target;
}

WDF_IO_TARGET_STATE IoTarget::state()
{
    KIRQL irql;
    KeAcquireSpinLock(&lock_, &irql);
    WDF_IO_TARGET_STATE state = state_;
    KeReleaseSpinLock(&lock_, irql);
    return state;
}

void IoTarget::keptCancel(PDEVICE_OBJECT, PIRP irp)
{
    Request *request = Request::fromIrp(irp);
    IoReleaseCancelSpinLock(irp->CancelIrql);
    ScopedCurrentDriver current(request->driver());
    IoTarget *target = request->target_.load();
    KIRQL irql;
    KeAcquireSpinLock(&target->lock_, &irql);
    // Nothing else takes a kept request whose cancel routine is gone.
    RemoveEntryList(&request->link.entry);
    InitializeListHead(&request->link.entry);
    KeReleaseSpinLock(&target->lock_, irql);
    request->finishUnsent(STATUS_CANCELLED);
}

BOOLEAN IoTarget::submit(Request *request, bool ignoreState)
{
    KIRQL irql;
    KeAcquireSpinLock(&lock_, &irql);
    if (state_ == WdfIoTargetDeleted || state_ == WdfIoTargetClosed)
    {
        KeReleaseSpinLock(&lock_, irql);
        request->irp()->IoStatus.Status = STATUS_INVALID_DEVICE_STATE;
        return FALSE;
    }
    reference(request, Holder::Framework);
    request->target_.store(this);
    if (state_ == WdfIoTargetStopped && !ignoreState)
    {
        request->countedByTarget_ = false; // counts once it is sent
        request->setWhere(Request::Where::Pended);
        InsertTailList(&kept_, &request->link.entry);
        bool cancelNow = false;
        if (request->origin() == Request::Origin::Received)
        {
            request->armFrameworkCancel(keptCancel);
            cancelNow = request->cancelFlagged() && request->disarmFrameworkCancel();
            if (cancelNow)
            {
                RemoveEntryList(&request->link.entry);
                InitializeListHead(&request->link.entry);
            }
        }
        KeReleaseSpinLock(&lock_, irql);
        if (cancelNow)
            request->finishUnsent(STATUS_CANCELLED);
        return TRUE;
    }
    request->setWhere(Request::Where::Sent);
    request->countedByTarget_ = !ignoreState;
    request->irpRefs_.store(1);
    InsertTailList(&sent_, &request->link.entry);
    if (!ignoreState && sentCounted_++ == 0)
        KeClearEvent(&sentIdle_);
    KeReleaseSpinLock(&lock_, irql);
    request->dispatchToTarget(this);
    return TRUE;
}

void IoTarget::unlinkSent(Request *request)
{
    KIRQL irql;
    KeAcquireSpinLock(&lock_, &irql);
    RemoveEntryList(&request->link.entry);
    InitializeListHead(&request->link.entry);
    KeReleaseSpinLock(&lock_, irql);
}

void IoTarget::sentDone(bool counted)
{
    if (!counted)
        return;
    KIRQL irql;
    KeAcquireSpinLock(&lock_, &irql);
    if (--sentCounted_ == 0)
        KeSetEvent(&sentIdle_, IO_NO_INCREMENT, FALSE);
    KeReleaseSpinLock(&lock_, irql);
}

BOOLEAN IoTarget::cancel(Request *request)
{
    KIRQL irql;
    KeAcquireSpinLock(&lock_, &irql);
    PLIST_ENTRY entry = &request->link.entry;
    const bool linked = entry->Flink != entry;
    if (!linked || request->target_.load() != this)
    {
        KeReleaseSpinLock(&lock_, irql);
        return FALSE;
    }
    if (request->where() == Request::Where::Pended)
    {
        if (request->origin() == Request::Origin::Received && !request->disarmFrameworkCancel())
        {
            KeReleaseSpinLock(&lock_, irql); // its cancel routine is taking it
            return TRUE;
        }
        RemoveEntryList(entry);
        InitializeListHead(entry);
        KeReleaseSpinLock(&lock_, irql);
        request->finishUnsent(STATUS_CANCELLED);
        return TRUE;
    }
    request->referenceSentIrp();
    KeReleaseSpinLock(&lock_, irql);
    BOOLEAN cancelled = IoCancelIrp(request->irp());
    request->releaseSentIrp();
    return cancelled;
}

std::string IoTarget::report()
{
    std::string text = name() + " of " + device_->name() + ": ";
    KIRQL irql;
    KeRaiseIrql(DISPATCH_LEVEL, &irql);
    if (!KeTryToAcquireSpinLockAtDpcLevel(&lock_))
    {
        KeLowerIrql(irql);
        return text + "busy (its lock is taken)";
    }
    text += std::string(state_ == WdfIoTargetStarted   ? "started"
                        : state_ == WdfIoTargetStopped ? "stopped"
                                                       : "closed or removed") +
            ", " + std::to_string(sentCounted_) + " sent and counted";
    for (PLIST_ENTRY entry = kept_.Flink; entry != &kept_; entry = entry->Flink)
        text += "\n    " + Request::of(entry)->report();
    for (PLIST_ENTRY entry = sent_.Flink; entry != &sent_; entry = entry->Flink)
        text += "\n    " + Request::of(entry)->report();
    KeReleaseSpinLockFromDpcLevel(&lock_);
    KeLowerIrql(irql);
    return text;
}

NTSTATUS IoTarget::start()
{
    std::vector<Request *> resend;
    KIRQL irql;
    KeAcquireSpinLock(&lock_, &irql);
    if (state_ == WdfIoTargetDeleted || state_ == WdfIoTargetClosed)
    {
        KeReleaseSpinLock(&lock_, irql);
        return STATUS_INVALID_DEVICE_STATE;
    }
    state_ = WdfIoTargetStarted;
    for (PLIST_ENTRY entry = kept_.Flink, next; entry != &kept_; entry = next)
    {
        next = entry->Flink;
        Request *request = Request::of(entry);
        // A kept request whose cancel routine is gone is the routine's to finish.
        if (request->origin() == Request::Origin::Received && !request->disarmFrameworkCancel())
            continue;
        RemoveEntryList(entry);
        request->setWhere(Request::Where::Sent);
        request->countedByTarget_ = true;
        request->irpRefs_.store(1);
        InsertTailList(&sent_, &request->link.entry);
        if (sentCounted_++ == 0)
            KeClearEvent(&sentIdle_);
        resend.push_back(request);
    }
    KeReleaseSpinLock(&lock_, irql);
    for (Request *request : resend)
        request->dispatchToTarget(this);
    return STATUS_SUCCESS;
}

void IoTarget::waitSent(const char *call)
{
    checkPassive(call);
    if (completingOn() == this)
        violation("%s: called from a completion routine of %s, it would wait for itself", call,
                  name().c_str());
    KeWaitForSingleObject(&sentIdle_, Executive, KernelMode, FALSE, nullptr);
}

void IoTarget::stop(WDF_IO_TARGET_SENT_IO_ACTION action)
{
    if (action < WdfIoTargetCancelSentIo || action > WdfIoTargetLeaveSentIoPending)
        violation("WdfIoTargetStop: %d is not a sent-I/O action", static_cast<int>(action));
    const bool wait = action != WdfIoTargetLeaveSentIoPending;
    if (wait)
    {
        checkPassive("WdfIoTargetStop");
        if (completingOn() == this)
            violation(
                "WdfIoTargetStop: called from a completion routine of %s with a wait, it would wait for "
                "itself",
                name().c_str());
    }
    std::vector<Request *> unsent;
    std::vector<Request *> sent;
    KIRQL irql;
    KeAcquireSpinLock(&lock_, &irql);
    if (state_ == WdfIoTargetStarted)
        state_ = WdfIoTargetStopped;
    if (action == WdfIoTargetCancelSentIo)
    {
        for (PLIST_ENTRY entry = kept_.Flink, next; entry != &kept_; entry = next)
        {
            next = entry->Flink;
            Request *request = Request::of(entry);
            if (request->origin() == Request::Origin::Received && !request->disarmFrameworkCancel())
                continue;
            RemoveEntryList(entry);
            InitializeListHead(entry);
            unsent.push_back(request);
        }
        for (PLIST_ENTRY entry = sent_.Flink; entry != &sent_; entry = entry->Flink)
        {
            Request *request = Request::of(entry);
            if (request->where() == Request::Where::Sent && request->countedByTarget_)
            {
                request->referenceSentIrp();
                sent.push_back(request);
            }
        }
    }
    KeReleaseSpinLock(&lock_, irql);
    for (Request *request : unsent)
        request->finishUnsent(STATUS_CANCELLED);
    for (Request *request : sent)
    {
        IoCancelIrp(request->irp());
        request->releaseSentIrp();
    }
    if (wait)
        KeWaitForSingleObject(&sentIdle_, Executive, KernelMode, FALSE, nullptr);
}

void IoTarget::remove()
{
    std::vector<Request *> unsent;
    KIRQL irql;
    KeAcquireSpinLock(&lock_, &irql);
    state_ = WdfIoTargetDeleted;
    for (PLIST_ENTRY entry = kept_.Flink, next; entry != &kept_; entry = next)
    {
        next = entry->Flink;
        Request *request = Request::of(entry);
        if (request->origin() == Request::Origin::Received && !request->disarmFrameworkCancel())
            continue;
        RemoveEntryList(entry);
        InitializeListHead(entry);
        unsent.push_back(request);
    }
    KeReleaseSpinLock(&lock_, irql);
    for (Request *request : unsent)
        request->finishUnsent(STATUS_CANCELLED);
    waitSent("removing an I/O target");
}

void IoTarget::beginDispose(const char *call)
{
    KIRQL irql;
    KeAcquireSpinLock(&lock_, &irql);
    state_ = WdfIoTargetDeleted;
    const bool busy = !IsListEmpty(&kept_) || !IsListEmpty(&sent_) || sentCounted_ != 0;
    KeReleaseSpinLock(&lock_, irql);
    if (busy)
        violation("%s: %s is deleted with requests still kept or sent", call, name().c_str());
}

// ---- formatting ----

namespace
{
// A buffer given to a format or synchronous send: part of a memory object, or a plain buffer.
struct BufferRef
{
    PVOID buffer = nullptr;
    size_t length = 0;
    PMDL mdl = nullptr;
    WDFMEMORY memory = nullptr;
    size_t offset = 0;
};

NTSTATUS refOfMemory(WDFMEMORY memory, PWDFMEMORY_OFFSET offsets, BufferRef *out)
{
    *out = BufferRef{};
    if (!memory)
        return STATUS_SUCCESS;
    size_t size = 0;
    auto base = static_cast<char *>(WdfMemoryGetBuffer(memory, &size));
    size_t offset = offsets ? offsets->BufferOffset : 0;
    if (offset > size)
        return STATUS_INVALID_PARAMETER;
    size_t length = offsets && offsets->BufferLength ? offsets->BufferLength : size - offset;
    if (length > size - offset)
        return STATUS_INVALID_PARAMETER;
    out->buffer = base + offset;
    out->length = length;
    out->memory = memory;
    out->offset = offset;
    return STATUS_SUCCESS;
}

NTSTATUS refOfDescriptor(PWDF_MEMORY_DESCRIPTOR descriptor, BufferRef *out)
{
    *out = BufferRef{};
    if (!descriptor)
        return STATUS_SUCCESS;
    switch (descriptor->Type)
    {
    case WdfMemoryDescriptorTypeBuffer:
        out->buffer = descriptor->u.BufferType.Buffer;
        out->length = descriptor->u.BufferType.Length;
        return STATUS_SUCCESS;
    case WdfMemoryDescriptorTypeMdl:
        out->mdl = descriptor->u.MdlType.Mdl;
        out->length = descriptor->u.MdlType.BufferLength;
        out->buffer = out->mdl ? MmGetSystemAddressForMdlSafe(out->mdl, NormalPagePriority) : nullptr;
        return STATUS_SUCCESS;
    case WdfMemoryDescriptorTypeHandle:
        return refOfMemory(descriptor->u.HandleType.Memory, descriptor->u.HandleType.Offsets, out);
    default:
        return STATUS_INVALID_PARAMETER;
    }
}

Request *formattable(WDFREQUEST handle, const char *call)
{
    return lookup<Request>(handle, call);
}

NTSTATUS formatIoctl(IoTarget *target, Request *request, bool internal, ULONG code, const BufferRef &in,
                     const BufferRef &out, const char *call)
{
    PIO_STACK_LOCATION next = nullptr;
    NTSTATUS status = request->prepareFormat(call, target->targetDevice()->StackSize, &next);
    if (!NT_SUCCESS(status))
        return status;
    PIRP irp = request->irp();
    Request::FormatResources &resources = request->formatResources();
    next->MajorFunction = internal ? IRP_MJ_INTERNAL_DEVICE_CONTROL : IRP_MJ_DEVICE_CONTROL;
    next->Parameters.DeviceIoControl.IoControlCode = code;
    next->Parameters.DeviceIoControl.InputBufferLength = static_cast<ULONG>(in.length);
    next->Parameters.DeviceIoControl.OutputBufferLength = static_cast<ULONG>(out.length);
    irp->AssociatedIrp.SystemBuffer = nullptr;
    irp->MdlAddress = nullptr;
    irp->UserBuffer = nullptr;
    irp->Flags = 0;
    const ULONG method = code & 3;
    if (method == METHOD_BUFFERED || method == METHOD_IN_DIRECT || method == METHOD_OUT_DIRECT)
    {
        size_t size =
            method == METHOD_BUFFERED ? (in.length > out.length ? in.length : out.length) : in.length;
        if (size)
        {
            resources.systemBuffer = ExAllocatePoolWithTag(NonPagedPoolNx, size, kBufferTag);
            if (!resources.systemBuffer)
                return STATUS_INSUFFICIENT_RESOURCES;
            std::memset(resources.systemBuffer, 0, size);
            if (in.length)
                std::memcpy(resources.systemBuffer, in.buffer, in.length);
            irp->AssociatedIrp.SystemBuffer = resources.systemBuffer;
            irp->Flags |= IRP_BUFFERED_IO;
        }
        if (method == METHOD_BUFFERED && out.length)
        {
            resources.copyBack = out.memory;
            resources.copyBackOffset = out.offset;
            resources.copyBackLength = out.length;
            resources.copyBackBuffer = out.memory ? nullptr : out.buffer;
            irp->Flags |= IRP_INPUT_OPERATION;
        }
        if (method != METHOD_BUFFERED && out.length)
        {
            if (out.mdl)
            {
                irp->MdlAddress = out.mdl;
            }
            else
            {
                resources.mdl =
                    IoAllocateMdl(out.buffer, static_cast<ULONG>(out.length), FALSE, FALSE, nullptr);
                if (!resources.mdl)
                    return STATUS_INSUFFICIENT_RESOURCES;
                MmBuildMdlForNonPagedPool(resources.mdl);
                irp->MdlAddress = resources.mdl;
            }
        }
    }
    else
    {
        next->Parameters.DeviceIoControl.Type3InputBuffer = in.buffer;
        irp->UserBuffer = out.buffer;
    }
    WDF_REQUEST_COMPLETION_PARAMS &params = request->completionParams();
    params.Type = internal ? WdfRequestTypeDeviceControlInternal : WdfRequestTypeDeviceControl;
    params.Parameters.Ioctl.IoControlCode = code;
    params.Parameters.Ioctl.Input.Buffer = in.memory;
    params.Parameters.Ioctl.Input.Offset = in.offset;
    params.Parameters.Ioctl.Output.Buffer = out.memory;
    params.Parameters.Ioctl.Output.Offset = out.offset;
    params.Parameters.Ioctl.Output.Length = out.length;
    request->setFormatted(true);
    return STATUS_SUCCESS;
}

NTSTATUS formatOthers(IoTarget *target, Request *request, ULONG code, const BufferRef args[3],
                      const char *call)
{
    PIO_STACK_LOCATION next = nullptr;
    NTSTATUS status = request->prepareFormat(call, target->targetDevice()->StackSize, &next);
    if (!NT_SUCCESS(status))
        return status;
    next->MajorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
    next->Parameters.Others.Argument1 = args[0].buffer;
    next->Parameters.Others.Argument2 = args[1].buffer;
    next->Parameters.Others.Argument4 = args[2].buffer;
    // The code is the third argument's place, as on Windows.
    next->Parameters.DeviceIoControl.IoControlCode = code;
    WDF_REQUEST_COMPLETION_PARAMS &params = request->completionParams();
    params.Type = WdfRequestTypeDeviceControlInternal;
    params.Parameters.Others.Argument1.Ptr = args[0].buffer;
    params.Parameters.Others.Argument2.Ptr = args[1].buffer;
    params.Parameters.Others.Argument3.Value = code;
    params.Parameters.Others.Argument4.Ptr = args[2].buffer;
    request->setFormatted(true);
    return STATUS_SUCCESS;
}

NTSTATUS formatTransfer(IoTarget *target, Request *request, bool read, const BufferRef &buffer,
                        PLONGLONG deviceOffset, const char *call)
{
    PIO_STACK_LOCATION next = nullptr;
    NTSTATUS status = request->prepareFormat(call, target->targetDevice()->StackSize, &next);
    if (!NT_SUCCESS(status))
        return status;
    PIRP irp = request->irp();
    next->MajorFunction = read ? IRP_MJ_READ : IRP_MJ_WRITE;
    next->Parameters.Read.Length = static_cast<ULONG>(buffer.length);
    next->Parameters.Read.ByteOffset.QuadPart = deviceOffset ? *deviceOffset : 0;
    irp->AssociatedIrp.SystemBuffer = nullptr;
    irp->MdlAddress = nullptr;
    irp->UserBuffer = nullptr;
    irp->Flags = 0;
    ULONG flags = target->targetDevice()->Flags;
    if (buffer.length)
    {
        if (flags & DO_DIRECT_IO)
        {
            Request::FormatResources &resources = request->formatResources();
            resources.mdl =
                IoAllocateMdl(buffer.buffer, static_cast<ULONG>(buffer.length), FALSE, FALSE, nullptr);
            if (!resources.mdl)
                return STATUS_INSUFFICIENT_RESOURCES;
            MmBuildMdlForNonPagedPool(resources.mdl);
            irp->MdlAddress = resources.mdl;
        }
        else if (flags & DO_BUFFERED_IO)
        {
            irp->AssociatedIrp.SystemBuffer = buffer.buffer;
        }
        else
        {
            irp->UserBuffer = buffer.buffer;
        }
    }
    WDF_REQUEST_COMPLETION_PARAMS &params = request->completionParams();
    params.Type = read ? WdfRequestTypeRead : WdfRequestTypeWrite;
    params.Parameters.Read.Buffer = buffer.memory;
    params.Parameters.Read.Length = buffer.length;
    params.Parameters.Read.Offset = buffer.offset;
    request->setFormatted(true);
    return STATUS_SUCCESS;
}

// A synchronous send of a driver-created (or framework-made) request: the format is done.
NTSTATUS sendSynchronously(IoTarget *target, Request *request, PWDF_REQUEST_SEND_OPTIONS options,
                           PULONG_PTR bytesReturned)
{
    WDF_REQUEST_SEND_OPTIONS sync;
    WDF_REQUEST_SEND_OPTIONS_INIT(&sync, WDF_REQUEST_SEND_OPTION_SYNCHRONOUS);
    if (options)
    {
        if (options->Size != sizeof(WDF_REQUEST_SEND_OPTIONS))
            return STATUS_INFO_LENGTH_MISMATCH;
        if (options->Flags & WDF_REQUEST_SEND_OPTION_SEND_AND_FORGET)
            return STATUS_INVALID_PARAMETER;
        sync.Flags |= options->Flags;
        sync.Timeout = options->Timeout;
    }
    request->setCompletionRoutine(nullptr, nullptr);
    if (!request->send(target, &sync))
    {
        if (bytesReturned)
            *bytesReturned = 0;
        return request->irp()->IoStatus.Status;
    }
    if (bytesReturned)
        *bytesReturned = request->completionParams().IoStatus.Information;
    return request->completionParams().IoStatus.Status;
}

// The request of a synchronous send: the driver's (reused) or one made for the call.
NTSTATUS requestForSend(IoTarget *target, WDFREQUEST handle, const char *call, Request **request, bool *made)
{
    *made = false;
    if (handle)
    {
        Request *given = lookup<Request>(handle, call);
        if (given->origin() != Request::Origin::Created)
            return STATUS_NOT_SUPPORTED;
        WDF_REQUEST_REUSE_PARAMS reuse;
        WDF_REQUEST_REUSE_PARAMS_INIT(&reuse, WDF_REQUEST_REUSE_NO_FLAGS, STATUS_NOT_SUPPORTED);
        NTSTATUS status = given->reuse(&reuse);
        if (!NT_SUCCESS(status))
            return status;
        *request = given;
        return STATUS_SUCCESS;
    }
    WDF_OBJECT_ATTRIBUTES attributes;
    WDF_OBJECT_ATTRIBUTES_INIT(&attributes);
    attributes.ParentObject = target->handle();
    Request *created = nullptr;
    NTSTATUS status = createObject<Request>(
        call, &attributes, ParentRule::Required, &created, [&](Request **out, Object *) {
            PIRP irp = IoAllocateIrp(target->targetDevice()->StackSize, FALSE);
            if (!irp)
                return STATUS_INSUFFICIENT_RESOURCES;
            irp->IoStatus.Status = STATUS_NOT_SUPPORTED;
            *out = new Request(irp, true);
            return STATUS_SUCCESS;
        });
    if (!NT_SUCCESS(status))
        return status;
    *request = created;
    *made = true;
    return STATUS_SUCCESS;
}
} // namespace

} // namespace plat::wdf

// ---- the driver's calls ----

using namespace plat::wdf;

namespace
{
IoTarget *targetOf(WDFIOTARGET handle, const char *call)
{
    return lookup<IoTarget>(handle, call);
}
} // namespace

NTSTATUS WdfIoTargetStart(WDFIOTARGET IoTarget)
{
    checkIrql("WdfIoTargetStart", DISPATCH_LEVEL);
    return targetOf(IoTarget, "WdfIoTargetStart")->start();
}

VOID WdfIoTargetStop(WDFIOTARGET IoTarget, WDF_IO_TARGET_SENT_IO_ACTION Action)
{
    checkIrql("WdfIoTargetStop", DISPATCH_LEVEL);
    targetOf(IoTarget, "WdfIoTargetStop")->stop(Action);
}

WDF_IO_TARGET_STATE WdfIoTargetGetState(WDFIOTARGET IoTarget)
{
    checkIrql("WdfIoTargetGetState", DISPATCH_LEVEL);
    return targetOf(IoTarget, "WdfIoTargetGetState")->state();
}

WDFDEVICE WdfIoTargetGetDevice(WDFIOTARGET IoTarget)
{
    checkIrql("WdfIoTargetGetDevice", DISPATCH_LEVEL);
    return targetOf(IoTarget, "WdfIoTargetGetDevice")->device()->handleAs<WDFDEVICE>();
}

PDEVICE_OBJECT WdfIoTargetWdmGetTargetDeviceObject(WDFIOTARGET IoTarget)
{
    checkIrql("WdfIoTargetWdmGetTargetDeviceObject", DISPATCH_LEVEL);
    return targetOf(IoTarget, "WdfIoTargetWdmGetTargetDeviceObject")->targetDevice();
}

NTSTATUS WdfIoTargetFormatRequestForInternalIoctlOthers(
    WDFIOTARGET IoTarget, WDFREQUEST Request, ULONG IoctlCode, WDFMEMORY OtherArg1,
    PWDFMEMORY_OFFSET OtherArg1Offset, WDFMEMORY OtherArg2, PWDFMEMORY_OFFSET OtherArg2Offset,
    WDFMEMORY OtherArg4, PWDFMEMORY_OFFSET OtherArg4Offset)
{
    const char *call = "WdfIoTargetFormatRequestForInternalIoctlOthers";
    checkIrql(call, DISPATCH_LEVEL);
    plat::wdf::IoTarget *target = targetOf(IoTarget, call);
    plat::wdf::Request *request = formattable(Request, call);
    BufferRef args[3];
    NTSTATUS status = refOfMemory(OtherArg1, OtherArg1Offset, &args[0]);
    if (NT_SUCCESS(status))
        status = refOfMemory(OtherArg2, OtherArg2Offset, &args[1]);
    if (NT_SUCCESS(status))
        status = refOfMemory(OtherArg4, OtherArg4Offset, &args[2]);
    if (!NT_SUCCESS(status))
        return status;
    return formatOthers(target, request, IoctlCode, args, call);
}

NTSTATUS WdfIoTargetFormatRequestForIoctl(WDFIOTARGET IoTarget, WDFREQUEST Request, ULONG IoctlCode,
                                          WDFMEMORY InputBuffer, PWDFMEMORY_OFFSET InputBufferOffset,
                                          WDFMEMORY OutputBuffer, PWDFMEMORY_OFFSET OutputBufferOffset)
{
    const char *call = "WdfIoTargetFormatRequestForIoctl";
    checkIrql(call, DISPATCH_LEVEL);
    plat::wdf::IoTarget *target = targetOf(IoTarget, call);
    plat::wdf::Request *request = formattable(Request, call);
    BufferRef in, out;
    NTSTATUS status = refOfMemory(InputBuffer, InputBufferOffset, &in);
    if (NT_SUCCESS(status))
        status = refOfMemory(OutputBuffer, OutputBufferOffset, &out);
    if (!NT_SUCCESS(status))
        return status;
    return formatIoctl(target, request, false, IoctlCode, in, out, call);
}

NTSTATUS WdfIoTargetFormatRequestForRead(WDFIOTARGET IoTarget, WDFREQUEST Request, WDFMEMORY OutputBuffer,
                                         PWDFMEMORY_OFFSET OutputBufferOffset, PLONGLONG DeviceOffset)
{
    const char *call = "WdfIoTargetFormatRequestForRead";
    checkIrql(call, DISPATCH_LEVEL);
    plat::wdf::IoTarget *target = targetOf(IoTarget, call);
    plat::wdf::Request *request = formattable(Request, call);
    BufferRef buffer;
    NTSTATUS status = refOfMemory(OutputBuffer, OutputBufferOffset, &buffer);
    if (!NT_SUCCESS(status))
        return status;
    return formatTransfer(target, request, true, buffer, DeviceOffset, call);
}

NTSTATUS WdfIoTargetFormatRequestForWrite(WDFIOTARGET IoTarget, WDFREQUEST Request, WDFMEMORY InputBuffer,
                                          PWDFMEMORY_OFFSET InputBufferOffset, PLONGLONG DeviceOffset)
{
    const char *call = "WdfIoTargetFormatRequestForWrite";
    checkIrql(call, DISPATCH_LEVEL);
    plat::wdf::IoTarget *target = targetOf(IoTarget, call);
    plat::wdf::Request *request = formattable(Request, call);
    BufferRef buffer;
    NTSTATUS status = refOfMemory(InputBuffer, InputBufferOffset, &buffer);
    if (!NT_SUCCESS(status))
        return status;
    return formatTransfer(target, request, false, buffer, DeviceOffset, call);
}

NTSTATUS WdfIoTargetSendIoctlSynchronously(WDFIOTARGET IoTarget, WDFREQUEST Request, ULONG IoctlCode,
                                           PWDF_MEMORY_DESCRIPTOR InputBuffer,
                                           PWDF_MEMORY_DESCRIPTOR OutputBuffer,
                                           PWDF_REQUEST_SEND_OPTIONS RequestOptions, PULONG_PTR BytesReturned)
{
    const char *call = "WdfIoTargetSendIoctlSynchronously";
    checkPassive(call);
    if (BytesReturned)
        *BytesReturned = 0;
    plat::wdf::IoTarget *target = targetOf(IoTarget, call);
    BufferRef in, out;
    NTSTATUS status = refOfDescriptor(InputBuffer, &in);
    if (NT_SUCCESS(status))
        status = refOfDescriptor(OutputBuffer, &out);
    if (!NT_SUCCESS(status))
        return status;
    plat::wdf::Request *request = nullptr;
    bool made = false;
    status = requestForSend(target, Request, call, &request, &made);
    if (!NT_SUCCESS(status))
        return status;
    status = formatIoctl(target, request, false, IoctlCode, in, out, call);
    if (NT_SUCCESS(status))
        status = sendSynchronously(target, request, RequestOptions, BytesReturned);
    if (made)
        request->deleteTree(call);
    return status;
}

NTSTATUS WdfIoTargetSendInternalIoctlOthersSynchronously(WDFIOTARGET IoTarget, WDFREQUEST Request,
                                                         ULONG IoctlCode, PWDF_MEMORY_DESCRIPTOR OtherArg1,
                                                         PWDF_MEMORY_DESCRIPTOR OtherArg2,
                                                         PWDF_MEMORY_DESCRIPTOR OtherArg4,
                                                         PWDF_REQUEST_SEND_OPTIONS RequestOptions,
                                                         PULONG_PTR BytesReturned)
{
    const char *call = "WdfIoTargetSendInternalIoctlOthersSynchronously";
    checkPassive(call);
    if (BytesReturned)
        *BytesReturned = 0;
    plat::wdf::IoTarget *target = targetOf(IoTarget, call);
    BufferRef args[3];
    NTSTATUS status = refOfDescriptor(OtherArg1, &args[0]);
    if (NT_SUCCESS(status))
        status = refOfDescriptor(OtherArg2, &args[1]);
    if (NT_SUCCESS(status))
        status = refOfDescriptor(OtherArg4, &args[2]);
    if (!NT_SUCCESS(status))
        return status;
    plat::wdf::Request *request = nullptr;
    bool made = false;
    status = requestForSend(target, Request, call, &request, &made);
    if (!NT_SUCCESS(status))
        return status;
    status = formatOthers(target, request, IoctlCode, args, call);
    if (NT_SUCCESS(status))
        status = sendSynchronously(target, request, RequestOptions, BytesReturned);
    if (made)
        request->deleteTree(call);
    return status;
}
