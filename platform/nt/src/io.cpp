// The I/O manager: IRPs travel down device stacks through IoCallDriver and back up through
// IoCompleteRequest, which runs each layer's completion routine in turn, exactly as Windows does,
// and hands the IRP to its originator at the top. Every IRP is completed exactly once.
#include "ntddk.h"
#include "plat/faults.h"
#include "plat/fatal.h"
#include "plat/nt/irql.h"
#include "plat/immortal.h"
#include "plat/nt/io.h"
#include "plat/nt/object.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <list>
#include <vector>

namespace
{
constexpr ULONG kIrpTag = ' prI';
constexpr ULONG kMdlTag = ' ldM';
constexpr ULONG kBufferTag = 'fBoI';
constexpr CSHORT kIrpType = 6;

enum IrpState : ULONG
{
    IrpIdle = 0,      // allocated, not yet sent
    IrpInFlight = 1,  // sent down; completion may run
    IrpFinished = 2,  // completed past its top location
};

enum IrpPlatformFlags : ULONG
{
    IrpThreaded = 0x100,       // built by IoBuild*Request: the I/O manager finishes it
    IrpPriorityShift = 0,      // bits 0-3: priority hint + 1 (0 = not set)
    IrpPriorityMask = 0xF,
};

struct UserRegion
{
    char *base;
    size_t size;
    bool writable;
    int locks = 0;
};

struct DeviceNode
{
    std::wstring name;
    PDEVICE_OBJECT lower = nullptr;
    std::optional<plat::security::SecurityDescriptor> security;
    ULONG busyCount = 0; // the idle-detection pointer of the device
};

// Windows gives a device object without a descriptor of its own: SYSTEM and Administrators all
// access, everyone else read and execute.
const wchar_t kDefaultDeviceSddl[] = L"D:P(A;;GA;;;SY)(A;;GA;;;BA)(A;;GRGX;;;WD)(A;;GRGX;;;RC)";

std::wstring upcase(std::wstring_view s)
{
    std::wstring result(s);
    for (wchar_t &c : result)
        if (c >= L'a' && c <= L'z')
            c = static_cast<wchar_t>(c - L'a' + L'A');
    return result;
}

// \DosDevices\X, \GLOBAL??\X and \??\X name the same link.
std::wstring canonicalName(std::wstring_view name)
{
    std::wstring up = upcase(name);
    for (std::wstring_view prefix : {std::wstring_view(L"\\DOSDEVICES\\"), std::wstring_view(L"\\GLOBAL??\\")})
        if (up.rfind(prefix, 0) == 0)
            return L"\\??\\" + up.substr(prefix.size());
    return up;
}

struct Namespace
{
    std::mutex lock;
    std::map<std::wstring, PDEVICE_OBJECT> devices;
    std::map<std::wstring, std::wstring> links;
};
Namespace &ns()
{
    return plat::immortal<Namespace>();
}

std::mutex &stackLock()
{
    return plat::immortal<std::mutex>();
}

_OBJECT_TYPE g_deviceType{"Device", {FILE_GENERIC_READ, FILE_GENERIC_WRITE, FILE_GENERIC_EXECUTE, FILE_ALL_ACCESS}};

KSPIN_LOCK g_cancelLock = 0;

DeviceNode *nodeOf(PDEVICE_OBJECT device)
{
    return static_cast<DeviceNode *>(device->DeviceObjectExtension);
}

std::wstring toWide(PUNICODE_STRING s)
{
    return s && s->Buffer ? std::wstring(s->Buffer, s->Length / sizeof(WCHAR)) : std::wstring();
}

ULONG methodOf(ULONG code)
{
    return code & 3;
}
} // namespace

struct _EPROCESS
{
    ULONG id = 0;
    bool is32Bit = false;
    PVOID token = nullptr;
    std::mutex lock;
    std::list<UserRegion> regions; // stable addresses: MDLs point at their region
};

namespace
{
_EPROCESS g_systemProcess;
[[gnu::tls_model("initial-exec")]] thread_local PEPROCESS t_process = nullptr;

UserRegion *findRegion(PEPROCESS process, const void *address, size_t length)
{
    auto p = static_cast<const char *>(address);
    for (UserRegion &r : process->regions)
        if (p >= r.base && length <= r.size && p - r.base <= static_cast<ptrdiff_t>(r.size - length))
            return &r;
    return nullptr;
}
} // namespace

// ---- stack locations ----

void IoSkipCurrentIrpStackLocation(PIRP irp)
{
    ++irp->CurrentLocation;
    ++irp->Tail.Overlay.CurrentStackLocation;
}

void IoSetNextIrpStackLocation(PIRP irp)
{
    if (irp->CurrentLocation <= 1)
        plat::violation("IoSetNextIrpStackLocation: the IRP has no stack location left");
    --irp->CurrentLocation;
    --irp->Tail.Overlay.CurrentStackLocation;
}

void IoCopyCurrentIrpStackLocationToNext(PIRP irp)
{
    PIO_STACK_LOCATION current = IoGetCurrentIrpStackLocation(irp);
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
    std::memcpy(next, current, offsetof(IO_STACK_LOCATION, CompletionRoutine));
    next->Control = 0;
    next->CompletionRoutine = nullptr;
    next->Context = nullptr;
}

void IoSetCompletionRoutine(PIRP irp, PIO_COMPLETION_ROUTINE routine, PVOID context, BOOLEAN invokeOnSuccess,
                            BOOLEAN invokeOnError, BOOLEAN invokeOnCancel)
{
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
    next->CompletionRoutine = routine;
    next->Context = context;
    next->Control = 0;
    if (invokeOnSuccess)
        next->Control |= SL_INVOKE_ON_SUCCESS;
    if (invokeOnError)
        next->Control |= SL_INVOKE_ON_ERROR;
    if (invokeOnCancel)
        next->Control |= SL_INVOKE_ON_CANCEL;
}

NTSTATUS IoSetCompletionRoutineEx(PDEVICE_OBJECT deviceObject, PIRP irp, PIO_COMPLETION_ROUTINE routine,
                                  PVOID context, BOOLEAN invokeOnSuccess, BOOLEAN invokeOnError,
                                  BOOLEAN invokeOnCancel)
{
    IoSetCompletionRoutine(irp, routine, context, invokeOnSuccess, invokeOnError, invokeOnCancel);
    return STATUS_SUCCESS;
}

PDRIVER_CANCEL IoSetCancelRoutine(PIRP irp, PDRIVER_CANCEL cancelRoutine)
{
    return __atomic_exchange_n(&irp->CancelRoutine, cancelRoutine, __ATOMIC_SEQ_CST);
}

// ---- IRP allocation ----

USHORT IoSizeOfIrp(CCHAR stackSize)
{
    return static_cast<USHORT>(sizeof(IRP) + stackSize * sizeof(IO_STACK_LOCATION));
}

void IoInitializeIrp(PIRP irp, USHORT packetSize, CCHAR stackSize)
{
    std::memset(irp, 0, packetSize);
    irp->Type = kIrpType;
    irp->Size = packetSize;
    irp->StackCount = stackSize;
    irp->CurrentLocation = static_cast<CHAR>(stackSize + 1);
    InitializeListHead(&irp->ThreadListEntry);
    irp->Tail.Overlay.CurrentStackLocation = reinterpret_cast<PIO_STACK_LOCATION>(irp + 1) + stackSize;
}

PIRP IoAllocateIrp(CCHAR stackSize, BOOLEAN chargeQuota)
{
    if (stackSize < 1)
        plat::violation("IoAllocateIrp with a stack size of %d", stackSize);
    if (!NT_SUCCESS(plat::Faults::hit("IoAllocateIrp")))
        return nullptr;
    USHORT size = IoSizeOfIrp(stackSize);
    auto irp = static_cast<PIRP>(ExAllocatePoolWithTag(NonPagedPoolNx, size, kIrpTag));
    if (!irp)
        return nullptr;
    IoInitializeIrp(irp, size, stackSize);
    return irp;
}

void IoFreeIrp(PIRP irp)
{
    if (irp->Type != kIrpType)
        plat::violation("IoFreeIrp of %p, which is not an IRP", static_cast<void *>(irp));
    if (__atomic_load_n(&irp->CancelRoutine, __ATOMIC_SEQ_CST))
        plat::violation("IoFreeIrp of an IRP that still has a cancel routine");
    irp->Type = 0;
    ExFreePoolWithTag(irp, kIrpTag);
}

void IoReuseIrp(PIRP irp, NTSTATUS status)
{
    if (__atomic_load_n(&irp->CancelRoutine, __ATOMIC_SEQ_CST))
        plat::violation("IoReuseIrp of an IRP that still has a cancel routine");
    UCHAR allocationFlags = irp->AllocationFlags;
    IoInitializeIrp(irp, irp->Size, irp->StackCount);
    irp->AllocationFlags = allocationFlags;
    irp->IoStatus.Status = status;
}

namespace
{
PIRP buildThreadedIrp(PDEVICE_OBJECT device, PKEVENT event, PIO_STATUS_BLOCK iosb)
{
    PIRP irp = IoAllocateIrp(device->StackSize, FALSE);
    if (!irp)
        return nullptr;
    irp->UserEvent = event;
    irp->UserIosb = iosb;
    irp->RequestorMode = KernelMode;
    irp->PlatformFlags |= IrpThreaded;
    irp->Tail.Overlay.Thread = PsGetCurrentThread();
    return irp;
}

// The I/O manager's own end of a threaded IRP: copy buffered output back, release what it built,
// publish the status block and signal the caller's event.
void finishThreadedIrp(PIRP irp)
{
    if ((irp->Flags & IRP_BUFFERED_IO) && irp->AssociatedIrp.SystemBuffer)
    {
        if ((irp->Flags & IRP_INPUT_OPERATION) && irp->UserBuffer && NT_SUCCESS(irp->IoStatus.Status))
            std::memcpy(irp->UserBuffer, irp->AssociatedIrp.SystemBuffer, irp->IoStatus.Information);
        ExFreePoolWithTag(irp->AssociatedIrp.SystemBuffer, kBufferTag);
    }
    for (PMDL mdl = irp->MdlAddress, next; mdl; mdl = next)
    {
        next = mdl->Next;
        if (mdl->MdlFlags & MDL_PAGES_LOCKED)
            MmUnlockPages(mdl);
        IoFreeMdl(mdl);
    }
    irp->MdlAddress = nullptr;
    if (irp->UserIosb)
        *irp->UserIosb = irp->IoStatus;
    PKEVENT event = irp->UserEvent;
    IoFreeIrp(irp);
    if (event)
        KeSetEvent(event, IO_NO_INCREMENT, FALSE);
}
} // namespace

PIRP IoBuildDeviceIoControlRequest(ULONG ioControlCode, PDEVICE_OBJECT deviceObject, PVOID inputBuffer,
                                   ULONG inputBufferLength, PVOID outputBuffer, ULONG outputBufferLength,
                                   BOOLEAN internalDeviceIoControl, PKEVENT event, PIO_STATUS_BLOCK ioStatusBlock)
{
    PIRP irp = buildThreadedIrp(deviceObject, event, ioStatusBlock);
    if (!irp)
        return nullptr;
    PIO_STACK_LOCATION stack = IoGetNextIrpStackLocation(irp);
    stack->MajorFunction = internalDeviceIoControl ? IRP_MJ_INTERNAL_DEVICE_CONTROL : IRP_MJ_DEVICE_CONTROL;
    stack->Parameters.DeviceIoControl.IoControlCode = ioControlCode;
    stack->Parameters.DeviceIoControl.InputBufferLength = inputBufferLength;
    stack->Parameters.DeviceIoControl.OutputBufferLength = outputBufferLength;
    switch (methodOf(ioControlCode))
    {
    case 0: { // METHOD_BUFFERED
        ULONG length = std::max(inputBufferLength, outputBufferLength);
        if (length)
        {
            void *buffer = ExAllocatePoolWithTag(NonPagedPoolNx, length, kBufferTag);
            if (!buffer)
            {
                IoFreeIrp(irp);
                return nullptr;
            }
            if (inputBuffer && inputBufferLength)
                std::memcpy(buffer, inputBuffer, inputBufferLength);
            irp->AssociatedIrp.SystemBuffer = buffer;
            irp->Flags |= IRP_BUFFERED_IO | IRP_DEALLOCATE_BUFFER;
            if (outputBuffer)
                irp->Flags |= IRP_INPUT_OPERATION;
        }
        irp->UserBuffer = outputBuffer;
        break;
    }
    case 1:   // METHOD_IN_DIRECT
    case 2: { // METHOD_OUT_DIRECT
        if (inputBufferLength)
        {
            void *buffer = ExAllocatePoolWithTag(NonPagedPoolNx, inputBufferLength, kBufferTag);
            if (!buffer)
            {
                IoFreeIrp(irp);
                return nullptr;
            }
            std::memcpy(buffer, inputBuffer, inputBufferLength);
            irp->AssociatedIrp.SystemBuffer = buffer;
            irp->Flags |= IRP_BUFFERED_IO | IRP_DEALLOCATE_BUFFER;
        }
        if (outputBuffer && outputBufferLength)
        {
            PMDL mdl = IoAllocateMdl(outputBuffer, outputBufferLength, FALSE, FALSE, irp);
            if (!mdl)
            {
                if (irp->AssociatedIrp.SystemBuffer)
                    ExFreePoolWithTag(irp->AssociatedIrp.SystemBuffer, kBufferTag);
                IoFreeIrp(irp);
                return nullptr;
            }
            MmProbeAndLockPages(mdl, KernelMode, methodOf(ioControlCode) == 1 ? IoReadAccess : IoWriteAccess);
        }
        break;
    }
    default: // METHOD_NEITHER
        stack->Parameters.DeviceIoControl.Type3InputBuffer = inputBuffer;
        irp->UserBuffer = outputBuffer;
        break;
    }
    return irp;
}

PIRP IoBuildSynchronousFsdRequest(ULONG majorFunction, PDEVICE_OBJECT deviceObject, PVOID buffer, ULONG length,
                                  PLARGE_INTEGER startingOffset, PKEVENT event, PIO_STATUS_BLOCK ioStatusBlock)
{
    PIRP irp = buildThreadedIrp(deviceObject, event, ioStatusBlock);
    if (!irp)
        return nullptr;
    PIO_STACK_LOCATION stack = IoGetNextIrpStackLocation(irp);
    stack->MajorFunction = static_cast<UCHAR>(majorFunction);
    if (majorFunction == IRP_MJ_READ || majorFunction == IRP_MJ_WRITE)
    {
        stack->Parameters.Read.Length = length;
        stack->Parameters.Read.ByteOffset.QuadPart = startingOffset ? startingOffset->QuadPart : 0;
        if (deviceObject->Flags & DO_DIRECT_IO)
        {
            PMDL mdl = IoAllocateMdl(buffer, length, FALSE, FALSE, irp);
            if (!mdl)
            {
                IoFreeIrp(irp);
                return nullptr;
            }
            MmProbeAndLockPages(mdl, KernelMode, majorFunction == IRP_MJ_READ ? IoWriteAccess : IoReadAccess);
        }
        else
        {
            irp->UserBuffer = buffer;
        }
    }
    return irp;
}

// ---- dispatch and completion ----

NTSTATUS IofCallDriver(PDEVICE_OBJECT deviceObject, PIRP irp)
{
    if (plat::nt::detail::currentIrql() > DISPATCH_LEVEL)
        plat::violation("IoCallDriver at IRQL %u", plat::nt::detail::currentIrql());
    if (irp->Type != kIrpType)
        plat::violation("IoCallDriver with %p, which is not an IRP", static_cast<void *>(irp));
    if (irp->PlatformState == IrpFinished)
        plat::violation("IoCallDriver with an IRP that has already been completed");
    if (irp->CurrentLocation <= 1)
        plat::violation("IoCallDriver: the IRP has no stack location left for %ls",
                        plat::nt::deviceName(deviceObject).c_str());
    --irp->CurrentLocation;
    PIO_STACK_LOCATION stack = --irp->Tail.Overlay.CurrentStackLocation;
    stack->DeviceObject = deviceObject;
    irp->PlatformState = IrpInFlight;
    PDRIVER_DISPATCH dispatch = deviceObject->DriverObject->MajorFunction[stack->MajorFunction];
    if (!dispatch)
        plat::violation("driver %ls has no dispatch routine for major function %u",
                        toWide(&deviceObject->DriverObject->DriverName).c_str(), stack->MajorFunction);
    return dispatch(deviceObject, irp);
}

void IofCompleteRequest(PIRP irp, CCHAR priorityBoost)
{
    if (plat::nt::detail::currentIrql() > DISPATCH_LEVEL)
        plat::violation("IoCompleteRequest at IRQL %u", plat::nt::detail::currentIrql());
    if (irp->PlatformState == IrpFinished)
        plat::violation("IoCompleteRequest of an IRP that was already completed");
    if (irp->PlatformState != IrpInFlight)
        plat::violation("IoCompleteRequest of an IRP that was never sent");
    if (__atomic_load_n(&irp->CancelRoutine, __ATOMIC_SEQ_CST))
        plat::violation("IoCompleteRequest of an IRP that is still cancelable");
    if (irp->IoStatus.Status == STATUS_PENDING)
        plat::violation("IoCompleteRequest with STATUS_PENDING");

    while (irp->CurrentLocation <= irp->StackCount)
    {
        PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
        irp->PendingReturned = (stack->Control & SL_PENDING_RETURNED) != 0;
        PIO_COMPLETION_ROUTINE routine = stack->CompletionRoutine;
        PVOID context = stack->Context;
        UCHAR control = stack->Control;
        stack->CompletionRoutine = nullptr;
        stack->Context = nullptr;
        stack->Control = 0;
        IoSkipCurrentIrpStackLocation(irp);

        NTSTATUS status = irp->IoStatus.Status;
        bool invoke = routine && ((NT_SUCCESS(status) && (control & SL_INVOKE_ON_SUCCESS)) ||
                                  (!NT_SUCCESS(status) && (control & SL_INVOKE_ON_ERROR)) ||
                                  (__atomic_load_n(&irp->Cancel, __ATOMIC_SEQ_CST) && (control & SL_INVOKE_ON_CANCEL)));
        if (invoke)
        {
            PDEVICE_OBJECT caller =
                irp->CurrentLocation <= irp->StackCount ? IoGetCurrentIrpStackLocation(irp)->DeviceObject : nullptr;
            if (routine(caller, irp, context) == STATUS_MORE_PROCESSING_REQUIRED)
                return; // the layer that set the routine owns the IRP again
        }
        else if (irp->PendingReturned && irp->CurrentLocation <= irp->StackCount)
        {
            IoMarkIrpPending(irp);
        }
    }

    irp->PlatformState = IrpFinished;
    if (irp->PlatformCompletion)
    {
        irp->PlatformCompletion(irp, irp->PlatformContext);
        return;
    }
    if (irp->PlatformFlags & IrpThreaded)
    {
        finishThreadedIrp(irp);
        return;
    }
    plat::violation("an IRP allocated by a driver completed past its top location; its completion routine "
                    "must return STATUS_MORE_PROCESSING_REQUIRED");
}

BOOLEAN IoCancelIrp(PIRP irp)
{
    KIRQL irql;
    IoAcquireCancelSpinLock(&irql);
    // Set before the routine is taken: whoever sets a cancel routine and then reads the flag without
    // the lock either sees it or leaves its routine for this cancel to find.
    __atomic_store_n(&irp->Cancel, TRUE, __ATOMIC_SEQ_CST);
    PDRIVER_CANCEL routine = IoSetCancelRoutine(irp, nullptr);
    if (!routine)
    {
        IoReleaseCancelSpinLock(irql);
        return FALSE;
    }
    irp->CancelIrql = irql;
    PDEVICE_OBJECT device =
        irp->CurrentLocation <= irp->StackCount ? IoGetCurrentIrpStackLocation(irp)->DeviceObject : nullptr;
    routine(device, irp); // releases the cancel spin lock
    return TRUE;
}

void IoAcquireCancelSpinLock(PKIRQL irql)
{
    *irql = KfAcquireSpinLock(&g_cancelLock);
}

void IoReleaseCancelSpinLock(KIRQL irql)
{
    KfReleaseSpinLock(&g_cancelLock, irql);
}

namespace
{
struct PowerRequest
{
    PREQUEST_POWER_COMPLETE completion;
    PVOID context;
    UCHAR minor;
    POWER_STATE state;
    PDEVICE_OBJECT device;
};

void powerRequestDone(PIRP irp, PVOID context)
{
    auto request = static_cast<PowerRequest *>(context);
    IO_STATUS_BLOCK status = irp->IoStatus;
    IoFreeIrp(irp);
    if (request->completion)
        request->completion(request->device, request->minor, request->state, request->context, &status);
    delete request;
}
} // namespace

NTSTATUS PoRequestPowerIrp(PDEVICE_OBJECT deviceObject, UCHAR minorFunction, POWER_STATE powerState,
                           PREQUEST_POWER_COMPLETE completionFunction, PVOID context, PIRP *irp)
{
    if (minorFunction != IRP_MN_SET_POWER && minorFunction != IRP_MN_QUERY_POWER &&
        minorFunction != IRP_MN_WAIT_WAKE)
        return STATUS_INVALID_PARAMETER_2;
    PDEVICE_OBJECT top = IoGetAttachedDeviceReference(deviceObject);
    PIRP request = IoAllocateIrp(top->StackSize, FALSE);
    if (!request)
    {
        ObfDereferenceObject(top);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    request->IoStatus.Status = STATUS_NOT_SUPPORTED;
    PIO_STACK_LOCATION stack = IoGetNextIrpStackLocation(request);
    stack->MajorFunction = IRP_MJ_POWER;
    stack->MinorFunction = minorFunction;
    stack->Parameters.Power.Type = DevicePowerState;
    stack->Parameters.Power.State = powerState;
    plat::nt::setIrpOriginCompletion(request, powerRequestDone,
                                     new PowerRequest{completionFunction, context, minorFunction, powerState,
                                                      deviceObject});
    if (irp)
        *irp = request;
    PoCallDriver(top, request);
    ObfDereferenceObject(top);
    return STATUS_PENDING;
}

NTSTATUS PoCallDriver(PDEVICE_OBJECT deviceObject, PIRP irp)
{
    return IofCallDriver(deviceObject, irp);
}

void PoStartNextPowerIrp(PIRP irp)
{
}

PULONG PoRegisterDeviceForIdleDetection(PDEVICE_OBJECT deviceObject, ULONG conservationIdleTime,
                                        ULONG performanceIdleTime, DEVICE_POWER_STATE state)
{
    // Idle detection never powers a device down here; the counter only shows the device was busy.
    return &nodeOf(deviceObject)->busyCount;
}

void PoSetDeviceBusyEx(PULONG idlePointer)
{
    if (idlePointer)
        __atomic_add_fetch(idlePointer, 1, __ATOMIC_RELAXED);
}

POWER_STATE PoSetPowerState(PDEVICE_OBJECT deviceObject, POWER_STATE_TYPE type, POWER_STATE state)
{
    return state;
}

IO_PRIORITY_HINT IoGetIoPriorityHint(PIRP irp)
{
    ULONG stored = (irp->PlatformFlags >> IrpPriorityShift) & IrpPriorityMask;
    return stored == 0 ? IoPriorityNormal : static_cast<IO_PRIORITY_HINT>(stored - 1);
}

NTSTATUS IoSetIoPriorityHint(PIRP irp, IO_PRIORITY_HINT priorityHint)
{
    if (priorityHint < IoPriorityVeryLow || priorityHint >= MaxIoPriorityTypes)
        return STATUS_INVALID_PARAMETER;
    irp->PlatformFlags = (irp->PlatformFlags & ~IrpPriorityMask) | ((priorityHint + 1) << IrpPriorityShift);
    return STATUS_SUCCESS;
}

BOOLEAN IoIs32bitProcess(PIRP irp)
{
    PEPROCESS process = irp ? irp->PlatformProcess : t_process;
    return process && process->is32Bit;
}

PEPROCESS IoGetCurrentProcess()
{
    return t_process ? t_process : &g_systemProcess;
}

namespace
{
struct ShutdownList
{
    std::mutex lock;
    std::vector<std::pair<PDEVICE_OBJECT, bool>> devices; // device, last chance
    plat::nt::DevicePropertyProvider propertyProvider;
};
ShutdownList &shutdownList()
{
    return plat::immortal<ShutdownList>();
}
} // namespace

NTSTATUS IoRegisterShutdownNotification(PDEVICE_OBJECT deviceObject)
{
    std::lock_guard<std::mutex> guard(shutdownList().lock);
    shutdownList().devices.emplace_back(deviceObject, false);
    return STATUS_SUCCESS;
}

NTSTATUS IoRegisterLastChanceShutdownNotification(PDEVICE_OBJECT deviceObject)
{
    std::lock_guard<std::mutex> guard(shutdownList().lock);
    shutdownList().devices.emplace_back(deviceObject, true);
    return STATUS_SUCCESS;
}

void IoUnregisterShutdownNotification(PDEVICE_OBJECT deviceObject)
{
    std::lock_guard<std::mutex> guard(shutdownList().lock);
    auto &devices = shutdownList().devices;
    devices.erase(std::remove_if(devices.begin(), devices.end(), [&](auto &e) { return e.first == deviceObject; }),
                  devices.end());
}

NTSTATUS IoGetDeviceProperty(PDEVICE_OBJECT deviceObject, DEVICE_REGISTRY_PROPERTY deviceProperty,
                             ULONG bufferLength, PVOID propertyBuffer, PULONG resultLength)
{
    if (plat::nt::detail::currentIrql() != PASSIVE_LEVEL)
        plat::violation("IoGetDeviceProperty at IRQL %u", plat::nt::detail::currentIrql());
    plat::nt::DevicePropertyProvider provider;
    {
        std::lock_guard<std::mutex> guard(shutdownList().lock);
        provider = shutdownList().propertyProvider;
    }
    ULONG needed = 0;
    NTSTATUS status = provider ? provider(deviceObject, deviceProperty, bufferLength, propertyBuffer, &needed)
                               : STATUS_INVALID_DEVICE_REQUEST;
    if (resultLength)
        *resultLength = needed;
    return status;
}

BOOLEAN IoIsWdmVersionAvailable(UCHAR majorVersion, UCHAR minorVersion)
{
    return majorVersion < 6 || (majorVersion == 6 && minorVersion <= 0x30);
}

// ---- devices ----

NTSTATUS IoCreateDevice(PDRIVER_OBJECT driverObject, ULONG deviceExtensionSize, PUNICODE_STRING deviceName,
                        DEVICE_TYPE deviceType, ULONG deviceCharacteristics, BOOLEAN exclusive,
                        PDEVICE_OBJECT *deviceObject)
{
    if (plat::nt::detail::currentIrql() != PASSIVE_LEVEL)
        plat::violation("IoCreateDevice at IRQL %u", plat::nt::detail::currentIrql());
    std::wstring name = toWide(deviceName);
    NTSTATUS injected = plat::Faults::hit("IoCreateDevice", std::string(name.begin(), name.end()));
    if (!NT_SUCCESS(injected))
        return injected;
    size_t extension = (deviceExtensionSize + 15) & ~size_t(15);
    void *body = plat::nt::allocateObject(&g_deviceType, sizeof(DEVICE_OBJECT) + extension, [](void *p) {
        auto device = static_cast<PDEVICE_OBJECT>(p);
        delete nodeOf(device);
    });
    auto device = static_cast<PDEVICE_OBJECT>(body);
    std::memset(device, 0, sizeof(DEVICE_OBJECT) + extension);
    device->Type = 3;
    device->Size = static_cast<USHORT>(sizeof(DEVICE_OBJECT) + deviceExtensionSize);
    device->DriverObject = driverObject;
    device->DeviceType = deviceType;
    device->Characteristics = deviceCharacteristics;
    device->Flags = DO_DEVICE_INITIALIZING | (exclusive ? DO_EXCLUSIVE : 0) | (name.empty() ? 0 : DO_DEVICE_HAS_NAME);
    device->StackSize = 1;
    device->DeviceExtension = deviceExtensionSize ? static_cast<void *>(device + 1) : nullptr;
    auto node = new DeviceNode{name};
    device->DeviceObjectExtension = node;
    {
        std::lock_guard<std::mutex> guard(ns().lock);
        if (!name.empty())
        {
            std::wstring key = canonicalName(name);
            if (ns().devices.count(key))
            {
                device->DeviceObjectExtension = nullptr;
                delete node;
                node = nullptr;
            }
            else
            {
                ns().devices[key] = device;
            }
        }
        if (node)
        {
            device->NextDevice = driverObject->DeviceObject;
            driverObject->DeviceObject = device;
        }
    }
    if (!node)
    {
        ObfDereferenceObject(device);
        return STATUS_OBJECT_NAME_COLLISION;
    }
    *deviceObject = device;
    return STATUS_SUCCESS;
}

NTSTATUS IoCreateDeviceSecure(PDRIVER_OBJECT driverObject, ULONG deviceExtensionSize, PUNICODE_STRING deviceName,
                              DEVICE_TYPE deviceType, ULONG deviceCharacteristics, BOOLEAN exclusive,
                              PCUNICODE_STRING defaultSddlString, LPCGUID deviceClassGuid,
                              PDEVICE_OBJECT *deviceObject)
{
    plat::security::SecurityDescriptor descriptor;
    if (!defaultSddlString ||
        !NT_SUCCESS(plat::security::parseSddl(toWide(const_cast<PUNICODE_STRING>(defaultSddlString)), descriptor)))
        return STATUS_INVALID_PARAMETER;
    NTSTATUS status = IoCreateDevice(driverObject, deviceExtensionSize, deviceName, deviceType,
                                     deviceCharacteristics, exclusive, deviceObject);
    if (NT_SUCCESS(status))
        plat::nt::setDeviceSecurity(*deviceObject, descriptor);
    return status;
}

void IoDeleteDevice(PDEVICE_OBJECT deviceObject)
{
    DeviceNode *node = nodeOf(deviceObject);
    {
        std::lock_guard<std::mutex> guard(ns().lock);
        if (!node->name.empty())
            ns().devices.erase(canonicalName(node->name));
        for (PDEVICE_OBJECT *link = &deviceObject->DriverObject->DeviceObject; *link; link = &(*link)->NextDevice)
            if (*link == deviceObject)
            {
                *link = deviceObject->NextDevice;
                break;
            }
    }
    {
        std::lock_guard<std::mutex> guard(stackLock());
        if (node->lower)
            plat::violation("IoDeleteDevice of %ls while it is still attached to a lower device",
                            plat::nt::deviceName(deviceObject).c_str());
    }
    // A device something is still attached to stays in memory until that upper device detaches:
    // the attachment holds a reference, as on Windows.
    ObfDereferenceObject(deviceObject);
}

PDEVICE_OBJECT IoAttachDeviceToDeviceStack(PDEVICE_OBJECT sourceDevice, PDEVICE_OBJECT targetDevice)
{
    std::lock_guard<std::mutex> guard(stackLock());
    PDEVICE_OBJECT top = targetDevice;
    while (top->AttachedDevice)
        top = top->AttachedDevice;
    top->AttachedDevice = sourceDevice;
    ObfReferenceObject(top); // dropped by IoDetachDevice
    sourceDevice->StackSize = static_cast<CCHAR>(top->StackSize + 1);
    sourceDevice->AlignmentRequirement = std::max(sourceDevice->AlignmentRequirement, top->AlignmentRequirement);
    sourceDevice->SectorSize = top->SectorSize;
    nodeOf(sourceDevice)->lower = top;
    return top;
}

NTSTATUS IoAttachDeviceToDeviceStackSafe(PDEVICE_OBJECT sourceDevice, PDEVICE_OBJECT targetDevice,
                                         PDEVICE_OBJECT *attachedToDeviceObject)
{
    *attachedToDeviceObject = IoAttachDeviceToDeviceStack(sourceDevice, targetDevice);
    return STATUS_SUCCESS;
}

void IoDetachDevice(PDEVICE_OBJECT targetDevice)
{
    std::lock_guard<std::mutex> guard(stackLock());
    PDEVICE_OBJECT upper = targetDevice->AttachedDevice;
    if (!upper)
        plat::violation("IoDetachDevice of %ls, which has nothing attached", plat::nt::deviceName(targetDevice).c_str());
    nodeOf(upper)->lower = nullptr;
    targetDevice->AttachedDevice = nullptr;
    ObfDereferenceObject(targetDevice);
}

PDEVICE_OBJECT IoGetAttachedDeviceReference(PDEVICE_OBJECT deviceObject)
{
    std::lock_guard<std::mutex> guard(stackLock());
    PDEVICE_OBJECT top = deviceObject;
    while (top->AttachedDevice)
        top = top->AttachedDevice;
    ObfReferenceObject(top);
    return top;
}

PDEVICE_OBJECT IoGetLowerDeviceObject(PDEVICE_OBJECT deviceObject)
{
    std::lock_guard<std::mutex> guard(stackLock());
    PDEVICE_OBJECT lower = nodeOf(deviceObject)->lower;
    if (lower)
        ObfReferenceObject(lower);
    return lower;
}

NTSTATUS IoCreateSymbolicLink(PUNICODE_STRING symbolicLinkName, PUNICODE_STRING deviceName)
{
    std::lock_guard<std::mutex> guard(ns().lock);
    std::wstring link = canonicalName(toWide(symbolicLinkName));
    if (ns().links.count(link))
        return STATUS_OBJECT_NAME_COLLISION;
    ns().links[link] = canonicalName(toWide(deviceName));
    return STATUS_SUCCESS;
}

NTSTATUS IoDeleteSymbolicLink(PUNICODE_STRING symbolicLinkName)
{
    std::lock_guard<std::mutex> guard(ns().lock);
    return ns().links.erase(canonicalName(toWide(symbolicLinkName))) ? STATUS_SUCCESS : STATUS_OBJECT_NAME_NOT_FOUND;
}

// ---- MDLs and user buffers ----

PMDL IoAllocateMdl(PVOID virtualAddress, ULONG length, BOOLEAN secondaryBuffer, BOOLEAN chargeQuota, PIRP irp)
{
    if (length == 0 || length > 0xFFFFFFFFu - 2 * PAGE_SIZE)
        return nullptr;
    if (!NT_SUCCESS(plat::Faults::hit("IoAllocateMdl")))
        return nullptr;
    auto mdl = static_cast<PMDL>(ExAllocatePoolWithTag(NonPagedPoolNx, sizeof(MDL), kMdlTag));
    if (!mdl)
        return nullptr;
    std::memset(mdl, 0, sizeof(MDL));
    mdl->Size = sizeof(MDL);
    mdl->StartVa = PAGE_ALIGN(virtualAddress);
    mdl->ByteOffset = BYTE_OFFSET(virtualAddress);
    mdl->ByteCount = length;
    if (irp)
    {
        if (!secondaryBuffer)
        {
            irp->MdlAddress = mdl;
        }
        else
        {
            PMDL *tail = &irp->MdlAddress;
            while (*tail)
                tail = &(*tail)->Next;
            *tail = mdl;
        }
    }
    return mdl;
}

void IoFreeMdl(PMDL mdl)
{
    if ((mdl->MdlFlags & MDL_PAGES_LOCKED) && !(mdl->MdlFlags & MDL_PARTIAL))
        plat::violation("IoFreeMdl of an MDL whose pages are still locked");
    ExFreePoolWithTag(mdl, kMdlTag);
}

void IoBuildPartialMdl(PMDL sourceMdl, PMDL targetMdl, PVOID virtualAddress, ULONG length)
{
    auto sourceStart = static_cast<char *>(MmGetMdlVirtualAddress(sourceMdl));
    auto start = static_cast<char *>(virtualAddress);
    if (start < sourceStart || start > sourceStart + sourceMdl->ByteCount)
        plat::violation("IoBuildPartialMdl outside its source MDL");
    ULONG available = static_cast<ULONG>(sourceStart + sourceMdl->ByteCount - start);
    if (length == 0)
        length = available;
    if (length > available)
        plat::violation("IoBuildPartialMdl of %u bytes where the source has %u left", length, available);
    targetMdl->StartVa = PAGE_ALIGN(virtualAddress);
    targetMdl->ByteOffset = BYTE_OFFSET(virtualAddress);
    targetMdl->ByteCount = length;
    targetMdl->Process = sourceMdl->Process;
    targetMdl->MdlFlags = MDL_PARTIAL | (sourceMdl->MdlFlags & MDL_SOURCE_IS_NONPAGED_POOL);
    targetMdl->MappedSystemVa = (sourceMdl->MdlFlags & MDL_SOURCE_IS_NONPAGED_POOL) ? virtualAddress : nullptr;
    targetMdl->PlatformLock = nullptr;
}

void MmPrepareMdlForReuse(PMDL mdl)
{
    if (mdl->MdlFlags & MDL_PARTIAL_HAS_BEEN_MAPPED)
        MmUnmapLockedPages(mdl->MappedSystemVa, mdl);
}

void MmBuildMdlForNonPagedPool(PMDL mdl)
{
    mdl->MdlFlags |= MDL_SOURCE_IS_NONPAGED_POOL;
    mdl->MappedSystemVa = MmGetMdlVirtualAddress(mdl);
    mdl->Process = nullptr;
}

void MmProbeAndLockPages(PMDL mdl, KPROCESSOR_MODE accessMode, LOCK_OPERATION operation)
{
    if (mdl->MdlFlags & (MDL_PAGES_LOCKED | MDL_SOURCE_IS_NONPAGED_POOL | MDL_PARTIAL))
        plat::violation("MmProbeAndLockPages of an MDL that is already locked or describes non-paged pool");
    PEPROCESS process = IoGetCurrentProcess();
    UserRegion *region = nullptr;
    {
        std::lock_guard<std::mutex> guard(process->lock);
        region = findRegion(process, MmGetMdlVirtualAddress(mdl), mdl->ByteCount);
        if (region && operation != IoReadAccess && !region->writable)
            plat::nt::raiseStatus(STATUS_ACCESS_VIOLATION);
        if (region)
            ++region->locks;
    }
    if (!region && accessMode == UserMode)
        plat::nt::raiseStatus(STATUS_ACCESS_VIOLATION);
    mdl->Process = region ? process : nullptr;
    mdl->PlatformLock = region;
    mdl->MdlFlags |= MDL_PAGES_LOCKED | (operation != IoReadAccess ? MDL_WRITE_OPERATION : 0);
}

void MmUnlockPages(PMDL mdl)
{
    if (!(mdl->MdlFlags & MDL_PAGES_LOCKED))
        plat::violation("MmUnlockPages of an MDL whose pages are not locked");
    if (mdl->PlatformLock)
    {
        std::lock_guard<std::mutex> guard(mdl->Process->lock);
        --static_cast<UserRegion *>(mdl->PlatformLock)->locks;
    }
    mdl->PlatformLock = nullptr;
    mdl->MdlFlags &= ~(MDL_PAGES_LOCKED | MDL_MAPPED_TO_SYSTEM_VA | MDL_WRITE_OPERATION);
    mdl->MappedSystemVa = nullptr;
}

PVOID MmMapLockedPagesSpecifyCache(PMDL mdl, KPROCESSOR_MODE accessMode, MEMORY_CACHING_TYPE cacheType,
                                   PVOID requestedAddress, ULONG bugCheckOnFailure, ULONG priority)
{
    if (accessMode != KernelMode)
        plat::violation("MmMapLockedPagesSpecifyCache into user mode is not supported");
    if (!(mdl->MdlFlags & (MDL_PAGES_LOCKED | MDL_SOURCE_IS_NONPAGED_POOL | MDL_PARTIAL)))
        plat::violation("mapping an MDL whose pages are not locked");
    if (!NT_SUCCESS(plat::Faults::hit("MmMapLockedPagesSpecifyCache")))
        return nullptr;
    mdl->MappedSystemVa = MmGetMdlVirtualAddress(mdl);
    mdl->MdlFlags |= (mdl->MdlFlags & MDL_PARTIAL) ? MDL_PARTIAL_HAS_BEEN_MAPPED : MDL_MAPPED_TO_SYSTEM_VA;
    return mdl->MappedSystemVa;
}

void MmUnmapLockedPages(PVOID baseAddress, PMDL mdl)
{
    mdl->MdlFlags &= ~(MDL_MAPPED_TO_SYSTEM_VA | MDL_PARTIAL_HAS_BEEN_MAPPED);
}

PVOID MmGetSystemAddressForMdlSafe(PMDL mdl, ULONG priority)
{
    if (mdl->MdlFlags & (MDL_MAPPED_TO_SYSTEM_VA | MDL_PARTIAL_HAS_BEEN_MAPPED | MDL_SOURCE_IS_NONPAGED_POOL))
        return mdl->MappedSystemVa;
    return MmMapLockedPagesSpecifyCache(mdl, KernelMode, MmCached, nullptr, FALSE, priority);
}

namespace
{
void probe(const volatile void *address, SIZE_T length, ULONG alignment, bool write)
{
    if (length == 0)
        return;
    if (alignment == 0 || (alignment & (alignment - 1)))
        plat::violation("probing with an alignment of %u", alignment);
    if (reinterpret_cast<ULONG_PTR>(address) & (alignment - 1))
        plat::nt::raiseStatus(STATUS_DATATYPE_MISALIGNMENT);
    PEPROCESS process = IoGetCurrentProcess();
    std::lock_guard<std::mutex> guard(process->lock);
    UserRegion *region = findRegion(process, const_cast<const void *>(address), length);
    if (!region || (write && !region->writable))
        plat::nt::raiseStatus(STATUS_ACCESS_VIOLATION);
}
} // namespace

void ProbeForRead(const volatile void *address, SIZE_T length, ULONG alignment)
{
    probe(address, length, alignment, false);
}

void ProbeForWrite(volatile void *address, SIZE_T length, ULONG alignment)
{
    probe(address, length, alignment, true);
}

// ---- the platform side ----

namespace plat::nt
{

void raiseStatus(NTSTATUS status)
{
    throw RaisedStatus{status};
}

PDEVICE_OBJECT lookupDevice(std::wstring_view name)
{
    return lookupDevice(name, false);
}

PDEVICE_OBJECT lookupDevice(std::wstring_view name, bool reference)
{
    std::lock_guard<std::mutex> guard(ns().lock);
    std::wstring key = canonicalName(name);
    for (int hops = 0; hops < 8; ++hops)
    {
        auto link = ns().links.find(key);
        if (link == ns().links.end())
            break;
        key = link->second;
    }
    auto it = ns().devices.find(key);
    if (it == ns().devices.end())
        return nullptr;
    if (reference)
        ObfReferenceObject(it->second); // under the namespace lock, so IoDeleteDevice cannot race it
    return it->second;
}

std::wstring deviceName(PDEVICE_OBJECT device)
{
    if (!device || !device->DeviceObjectExtension)
        return L"(unnamed device)";
    const std::wstring &name = nodeOf(device)->name;
    return name.empty() ? L"(unnamed device)" : name;
}

void setDeviceSecurity(PDEVICE_OBJECT device, const plat::security::SecurityDescriptor &descriptor)
{
    std::lock_guard<std::mutex> guard(ns().lock);
    nodeOf(device)->security = descriptor;
}

plat::security::SecurityDescriptor deviceSecurity(PDEVICE_OBJECT device)
{
    {
        std::lock_guard<std::mutex> guard(ns().lock);
        if (nodeOf(device)->security)
            return *nodeOf(device)->security;
    }
    plat::security::SecurityDescriptor fallback;
    plat::security::parseSddl(kDefaultDeviceSddl, fallback);
    return fallback;
}

PEPROCESS createProcess(ULONG processId, bool is32Bit, PVOID token)
{
    auto process = new _EPROCESS();
    process->id = processId;
    process->is32Bit = is32Bit;
    process->token = token;
    return process;
}

void destroyProcess(PEPROCESS process)
{
    size_t locked = lockedRegionCount(process);
    if (locked)
        plat::violation("process %u ended with %zu user buffers still locked by a driver", process->id, locked);
    delete process;
}

ULONG processId(PEPROCESS process)
{
    return process->id;
}

PVOID processToken(PEPROCESS process)
{
    return process->token;
}

bool processIs32Bit(PEPROCESS process)
{
    return process->is32Bit;
}

void addUserRegion(PEPROCESS process, void *base, size_t size, bool writable)
{
    std::lock_guard<std::mutex> guard(process->lock);
    process->regions.push_back(UserRegion{static_cast<char *>(base), size, writable});
}

bool removeUserRegion(PEPROCESS process, void *base)
{
    std::lock_guard<std::mutex> guard(process->lock);
    auto it = std::find_if(process->regions.begin(), process->regions.end(),
                           [&](const UserRegion &r) { return r.base == base; });
    if (it == process->regions.end())
        return true;
    if (it->locks)
        return false;
    process->regions.erase(it);
    return true;
}

size_t lockedRegionCount(PEPROCESS process)
{
    std::lock_guard<std::mutex> guard(process->lock);
    return static_cast<size_t>(std::count_if(process->regions.begin(), process->regions.end(),
                                             [](const UserRegion &r) { return r.locks > 0; }));
}

ProcessContext::ProcessContext(PEPROCESS process) : previous_(t_process)
{
    t_process = process;
}

ProcessContext::~ProcessContext()
{
    t_process = previous_;
}

void setDevicePropertyProvider(DevicePropertyProvider provider)
{
    std::lock_guard<std::mutex> guard(shutdownList().lock);
    shutdownList().propertyProvider = std::move(provider);
}

void sendShutdownNotifications()
{
    std::vector<std::pair<PDEVICE_OBJECT, bool>> devices;
    {
        std::lock_guard<std::mutex> guard(shutdownList().lock);
        devices = shutdownList().devices;
    }
    std::stable_partition(devices.begin(), devices.end(), [](auto &e) { return !e.second; });
    for (auto &[device, lastChance] : devices)
    {
        KEVENT done;
        KeInitializeEvent(&done, NotificationEvent, FALSE);
        IO_STATUS_BLOCK iosb{};
        PIRP irp = IoBuildSynchronousFsdRequest(IRP_MJ_SHUTDOWN, device, nullptr, 0, nullptr, &done, &iosb);
        if (!irp)
            continue;
        if (IoCallDriver(device, irp) == STATUS_PENDING)
            KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
    }
}

void setIrpOriginCompletion(PIRP irp, void (*completion)(PIRP irp, PVOID context), PVOID context)
{
    irp->PlatformCompletion = completion;
    irp->PlatformContext = context;
}

bool irpCompleted(PIRP irp)
{
    return irp->PlatformState == IrpFinished;
}

} // namespace plat::nt
