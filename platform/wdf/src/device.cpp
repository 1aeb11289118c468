// Framework devices: creation, the framework's dispatch routine and AddDevice, request routing,
// file objects, and the device-init, device, control-device and file-object calls. PnP and power
// handling live in pnp_power.cpp.
#include "device.h"

#include "driver.h"
#include "io_target.h"
#include "queue.h"
#include "request.h"

#include "plat/fatal.h"
#include "plat/nt/io.h"
#include "plat/wdf/io.h"

#include <algorithm>
#include <cstring>
#include <new>

namespace plat::wdf
{
namespace
{
constexpr uint64_t kExtensionMagic = 0x5044465843564544ULL; // "DEVCXFDP"
constexpr ULONG kInitTag = 'iDxF';                          // "FxDi"

struct Extension
{
    uint64_t magic;
    Device *device;
};

int dispatchIndex(WDF_REQUEST_TYPE type)
{
    switch (type)
    {
    case WdfRequestTypeRead:
        return 0;
    case WdfRequestTypeWrite:
        return 1;
    case WdfRequestTypeDeviceControl:
        return 2;
    case WdfRequestTypeDeviceControlInternal:
        return 3;
    default:
        return -1;
    }
}

UNICODE_STRING viewOf(const std::wstring &text)
{
    UNICODE_STRING s;
    s.Buffer = const_cast<PWSTR>(text.c_str());
    s.Length = static_cast<USHORT>(text.size() * sizeof(WCHAR));
    s.MaximumLength = static_cast<USHORT>(s.Length + sizeof(WCHAR));
    return s;
}

std::wstring textOf(PCUNICODE_STRING s)
{
    return s && s->Buffer ? std::wstring(s->Buffer, s->Length / sizeof(WCHAR)) : std::wstring();
}

// Keeps an object's memory across a call that may delete it.
class Keep
{
  public:
    explicit Keep(Object *object) : object_(object)
    {
        object_->reference(this, Holder::Framework);
    }
    ~Keep()
    {
        object_->release(this, Holder::Framework, "the framework's dispatch");
    }
    Keep(const Keep &) = delete;
    Keep &operator=(const Keep &) = delete;

  private:
    Object *object_;
};
} // namespace

Device::Device(const WDFDEVICE_INIT &init) : Object(Kind::Device, init.control), init_(init)
{
    KeInitializeSpinLock(&ioLock_);
    KeInitializeEvent(&pnpLock_, SynchronizationEvent, TRUE);
    KeInitializeEvent(&drained_, NotificationEvent, FALSE);
}

Device *Device::fromWdm(PDEVICE_OBJECT deviceObject)
{
    auto extension = static_cast<Extension *>(deviceObject ? deviceObject->DeviceExtension : nullptr);
    if (!extension || extension->magic != kExtensionMagic)
        return nullptr;
    return extension->device;
}

NTSTATUS Device::build()
{
    DEVICE_TYPE type = init_.deviceType;
    ULONG characteristics = init_.characteristics;
    PDEVICE_OBJECT top = nullptr;
    if (!init_.control)
    {
        top = IoGetAttachedDeviceReference(init_.pdo);
        if (init_.filter)
        {
            type = top->DeviceType;
            characteristics |= top->Characteristics;
        }
    }
    UNICODE_STRING name = viewOf(init_.name);
    NTSTATUS status = IoCreateDevice(driver()->wdm(), sizeof(Extension), init_.name.empty() ? nullptr : &name,
                                     type, characteristics, init_.exclusive, &wdm_);
    if (top)
        ObDereferenceObject(top);
    if (!NT_SUCCESS(status))
    {
        wdm_ = nullptr;
        return status;
    }
    auto extension = static_cast<Extension *>(wdm_->DeviceExtension);
    extension->magic = kExtensionMagic;
    extension->device = this;
    if (init_.ioType == WdfDeviceIoBuffered)
        wdm_->Flags |= DO_BUFFERED_IO;
    else if (init_.ioType == WdfDeviceIoDirect)
        wdm_->Flags |= DO_DIRECT_IO;

    if (init_.control)
    {
        plat::security::SecurityDescriptor descriptor;
        if (!NT_SUCCESS(plat::security::parseSddl(init_.sddl, descriptor)))
            return STATUS_INVALID_PARAMETER;
        plat::nt::setDeviceSecurity(wdm_, descriptor);
        if (init_.shutdown)
        {
            status = (init_.shutdownFlags & WdfDeviceLastChanceShutdown)
                         ? IoRegisterLastChanceShutdownNotification(wdm_)
                         : IoRegisterShutdownNotification(wdm_);
            if (!NT_SUCCESS(status))
                return status;
            shutdownRegistered_ = true;
        }
        return STATUS_SUCCESS;
    }

    lower_ = IoAttachDeviceToDeviceStack(wdm_, init_.pdo);
    attached_ = true;
    if (init_.filter)
    {
        const ULONG inherited = DO_BUFFERED_IO | DO_DIRECT_IO | DO_POWER_PAGABLE;
        wdm_->Flags = (wdm_->Flags & ~inherited) | (lower_->Flags & inherited);
    }
    else
    {
        wdm_->Flags |= DO_POWER_PAGABLE;
    }
    WDF_OBJECT_ATTRIBUTES attributes;
    WDF_OBJECT_ATTRIBUTES_INIT(&attributes);
    attributes.ParentObject = handle();
    IoTarget *target = nullptr;
    status = createObject<IoTarget>("WdfIoTargetCreate", &attributes, ParentRule::Required, &target,
                                    [&](IoTarget **made, Object *) {
                                        *made = new IoTarget(this, lower_);
                                        return STATUS_SUCCESS;
                                    });
    if (!NT_SUCCESS(status))
        return status;
    defaultTarget_ = target;
    return STATUS_SUCCESS;
}

KIRQL Device::lock()
{
    return acquireIoLock(&ioLock_);
}

void Device::unlock(KIRQL irql)
{
    KeReleaseSpinLock(&ioLock_, irql);
}

Queue *Device::defaultQueue()
{
    return defaultQueue_.load(std::memory_order_acquire);
}

std::vector<Queue *> Device::queues()
{
    KIRQL irql = lock();
    std::vector<Queue *> copy = queues_;
    for (Queue *queue : copy)
        queue->reference(this, Holder::Framework);
    unlock(irql);
    return copy;
}

NTSTATUS Device::addQueue(Queue *queue, bool isDefault)
{
    KIRQL irql = lock();
    if (isDefault && defaultQueue_.load())
    {
        unlock(irql);
        return STATUS_INVALID_DEVICE_REQUEST;
    }
    if (isDefault)
        defaultQueue_ = queue;
    KIRQL queueIrql = queue->lockIo();
    queue->setHeldLocked(queue->powerManaged() && !inD0());
    queue->unlockIo(queueIrql);
    queues_.push_back(queue);
    unlock(irql);
    return STATUS_SUCCESS;
}

void Device::removeQueue(Queue *queue)
{
    KIRQL irql = lock();
    queues_.erase(std::remove(queues_.begin(), queues_.end(), queue), queues_.end());
    if (defaultQueue_.load() == queue)
        defaultQueue_.store(nullptr);
    for (std::atomic<Queue *> &slot : dispatch_)
        if (slot.load() == queue)
            slot.store(nullptr);
    unlock(irql);
}

NTSTATUS Device::configureDispatching(Queue *queue, WDF_REQUEST_TYPE type)
{
    int index = dispatchIndex(type);
    if (index < 0 || queue->device() != this)
        return STATUS_INVALID_PARAMETER;
    KIRQL irql = lock();
    if (dispatch_[index].load())
    {
        unlock(irql);
        return STATUS_WDF_BUSY;
    }
    dispatch_[index].store(queue, std::memory_order_release);
    unlock(irql);
    queue->setDriverMayDelete(false);
    return STATUS_SUCCESS;
}

Queue *Device::queueFor(WDF_REQUEST_TYPE type)
{
    int index = dispatchIndex(type);
    Queue *queue = index >= 0 ? dispatch_[index].load(std::memory_order_acquire) : nullptr;
    if (!queue)
        if (Queue *fallback = defaultQueue_.load(std::memory_order_acquire);
            fallback && fallback->takesAsDefault(type))
            queue = fallback;
    return queue;
}

void Device::waitForRequests()
{
    checkPassive("waiting for a device's requests");
    closing_.store(true);
    if (outstanding_.load() == 0)
        KeSetEvent(&drained_, IO_NO_INCREMENT, FALSE);
    KeWaitForSingleObject(&drained_, Executive, KernelMode, FALSE, nullptr);
}

NTSTATUS Device::complete(PIRP irp, NTSTATUS status, ULONG_PTR information)
{
    irp->IoStatus.Status = status;
    irp->IoStatus.Information = information;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return status;
}

NTSTATUS Device::passDown(PIRP irp)
{
    if (!lower_)
        return complete(irp, STATUS_INVALID_DEVICE_REQUEST);
    ++counts_.passedDown;
    IoSkipCurrentIrpStackLocation(irp);
    return IoCallDriver(lower_, irp);
}

Request *Device::receive(PIRP irp)
{
    WDF_OBJECT_ATTRIBUTES attributes;
    Object::ContextRoom room{0};
    if (init_.requestAttributesGiven)
    {
        attributes = init_.requestAttributes;
        if (PCWDF_OBJECT_CONTEXT_TYPE_INFO type = attributes.ContextTypeInfo)
            room.bytes = attributes.ContextSizeOverride
                             ? attributes.ContextSizeOverride
                             : (type->UniqueType ? type->UniqueType : type)->ContextSize;
    }
    else
        WDF_OBJECT_ATTRIBUTES_INIT(&attributes);
    attributes.ParentObject = handle();
    Request *request = nullptr;
    NTSTATUS status = createObject<Request>("WdfRequestCreateFromIrp", &attributes, ParentRule::Required,
                                            &request, [&](Request **made, Object *) {
                                                *made = new (room) Request(this, irp);
                                                return STATUS_SUCCESS;
                                            });
    if (!NT_SUCCESS(status))
    {
        complete(irp, status);
        return nullptr;
    }
    enter();
    ++counts_.received;
    return request;
}

NTSTATUS Device::enqueue(Request *request)
{
    if (request->origin() != Request::Origin::Received || request->device() != this || request->queue() ||
        request->where() != Request::Where::Driver)
        return STATUS_INVALID_DEVICE_REQUEST;
    if (request->markedCancelable())
        return STATUS_INVALID_DEVICE_REQUEST;
    // From here on the request is the queue's; its caller's context is over.
    request->inCallerContext = false;
    Queue *queue = queueFor(request->type());
    if (!queue)
    {
        if (!filter() || !lower_)
            return STATUS_INVALID_DEVICE_REQUEST;
        request->forget(lower_, "WdfDeviceEnqueueRequest");
        return STATUS_SUCCESS;
    }
    return queue->insert(request, false) == Queue::Insert::Refused ? STATUS_WDF_BUSY : STATUS_SUCCESS;
}

NTSTATUS Device::dispatch(PDEVICE_OBJECT deviceObject, PIRP irp)
{
    auto extension = static_cast<Extension *>(deviceObject->DeviceExtension);
    if (!extension || extension->magic != kExtensionMagic)
        violation("the framework's dispatch routine got an IRP for %ls, which is not a framework device",
                  plat::nt::deviceName(deviceObject).c_str());
    Device *device = extension->device;
    if (!device)
    {
        // The framework device is gone; its device object lives on while someone references it.
        if (IoGetCurrentIrpStackLocation(irp)->MajorFunction == IRP_MJ_POWER)
            PoStartNextPowerIrp(irp);
        irp->IoStatus.Status = STATUS_NO_SUCH_DEVICE;
        irp->IoStatus.Information = 0;
        IoCompleteRequest(irp, IO_NO_INCREMENT);
        return STATUS_NO_SUCH_DEVICE;
    }
    Keep keep(device);
    ScopedCurrentDriver current(device->driver());
    device->enter();
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    const WDFDEVICE_INIT::Preprocess &preprocess = device->init_.preprocess[stack->MajorFunction];
    NTSTATUS status;
    if (preprocess.routine &&
        (preprocess.minors.empty() || std::find(preprocess.minors.begin(), preprocess.minors.end(),
                                                stack->MinorFunction) != preprocess.minors.end()))
        status = preprocess.routine(device->handleAs<WDFDEVICE>(), irp);
    else
        status = device->handleIrp(irp);
    if (!device->leftForRemove_.exchange(false))
        device->leave();
    return status;
}

NTSTATUS Device::handleIrp(PIRP irp)
{
    switch (IoGetCurrentIrpStackLocation(irp)->MajorFunction)
    {
    case IRP_MJ_PNP:
        return handlePnp(irp);
    case IRP_MJ_POWER:
        return handlePower(irp);
    case IRP_MJ_CREATE:
    case IRP_MJ_CLEANUP:
    case IRP_MJ_CLOSE:
        return handleFile(irp);
    case IRP_MJ_SHUTDOWN:
        if (init_.shutdown)
            return handleShutdown(irp);
        return handleIo(irp);
    default:
        return handleIo(irp);
    }
}

NTSTATUS Device::handleIo(PIRP irp)
{
    if (closing_.load())
        return complete(irp, STATUS_DELETE_PENDING);
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    const WDF_REQUEST_TYPE type = requestTypeOf(stack->MajorFunction);
    const bool queueable = type == WdfRequestTypeRead || type == WdfRequestTypeWrite ||
                           type == WdfRequestTypeDeviceControl || type == WdfRequestTypeDeviceControlInternal;
    if (init_.inCallerContext && queueable)
    {
        Request *request = receive(irp);
        if (!request)
            return STATUS_INSUFFICIENT_RESOURCES;
        IoMarkIrpPending(irp);
        Keep keep(request);
        request->inCallerContext = true;
        init_.inCallerContext(handleAs<WDFDEVICE>(), request->handleAs<WDFREQUEST>());
        request->inCallerContext = false;
        return STATUS_PENDING;
    }
    Queue *queue = queueFor(type);
    if (!queue)
    {
        if (filter())
            return passDown(irp);
        return complete(irp, STATUS_INVALID_DEVICE_REQUEST);
    }
    if ((type == WdfRequestTypeRead || type == WdfRequestTypeWrite) && stack->Parameters.Read.Length == 0 &&
        !queue->config().AllowZeroLengthRequests)
        return complete(irp, STATUS_SUCCESS);
    Request *request = receive(irp);
    if (!request)
        return STATUS_INSUFFICIENT_RESOURCES;
    IoMarkIrpPending(irp);
    if (queue->insert(request, false) == Queue::Insert::Refused)
        request->completeByFramework(STATUS_INVALID_DEVICE_STATE, 0, false);
    return STATUS_PENDING;
}

NTSTATUS Device::handleShutdown(PIRP irp)
{
    checkPassive("IRP_MJ_SHUTDOWN");
    init_.shutdown(handleAs<WDFDEVICE>());
    if (KeGetCurrentIrql() != PASSIVE_LEVEL)
        violation("EvtDeviceShutdownNotification of %s returned at IRQL %u", name().c_str(),
                  KeGetCurrentIrql());
    return complete(irp, STATUS_SUCCESS);
}

FileObject *Device::fileObjectFor(PFILE_OBJECT fileObject)
{
    KIRQL irql = lock();
    auto it = files_.find(fileObject);
    FileObject *file = it == files_.end() ? nullptr : it->second;
    unlock(irql);
    return file;
}

void Device::dropFile(PFILE_OBJECT fileObject)
{
    KIRQL irql = lock();
    auto it = files_.find(fileObject);
    FileObject *file = nullptr;
    if (it != files_.end())
    {
        file = it->second;
        files_.erase(it);
    }
    unlock(irql);
    if (file)
        file->deleteTree("closing a file object");
}

NTSTATUS Device::handleFile(PIRP irp)
{
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    const bool forwardCleanupClose = filter() && init_.fileConfig.AutoForwardCleanupClose != WdfFalse;
    if (!init_.fileConfigured)
        return filter() ? passDown(irp) : complete(irp, STATUS_SUCCESS);
    PFILE_OBJECT fileObject = stack->FileObject;
    if (!fileObject)
        return complete(irp, STATUS_INVALID_PARAMETER);
    switch (stack->MajorFunction)
    {
    case IRP_MJ_CREATE: {
        if (closing_.load())
            return complete(irp, STATUS_DELETE_PENDING);
        WDF_OBJECT_ATTRIBUTES attributes;
        if (init_.fileAttributesGiven)
            attributes = init_.fileAttributes;
        else
            WDF_OBJECT_ATTRIBUTES_INIT(&attributes);
        attributes.ParentObject = handle();
        FileObject *file = nullptr;
        NTSTATUS status = createObject<FileObject>("WdfFileObjectCreate", &attributes, ParentRule::Required,
                                                   &file, [&](FileObject **made, Object *) {
                                                       *made = new FileObject(this, fileObject);
                                                       return STATUS_SUCCESS;
                                                   });
        if (!NT_SUCCESS(status))
            return complete(irp, status);
        {
            KIRQL irql = lock();
            files_[fileObject] = file;
            unlock(irql);
        }
        if (!init_.fileConfig.EvtDeviceFileCreate)
            return filter() ? passDown(irp) : complete(irp, STATUS_SUCCESS);
        Request *request = receive(irp);
        if (!request)
        {
            dropFile(fileObject);
            return STATUS_INSUFFICIENT_RESOURCES;
        }
        IoMarkIrpPending(irp);
        init_.fileConfig.EvtDeviceFileCreate(handleAs<WDFDEVICE>(), request->handleAs<WDFREQUEST>(),
                                             file->handleAs<WDFFILEOBJECT>());
        return STATUS_PENDING;
    }
    case IRP_MJ_CLEANUP: {
        FileObject *file = fileObjectFor(fileObject);
        if (file && init_.fileConfig.EvtFileCleanup)
            init_.fileConfig.EvtFileCleanup(file->handleAs<WDFFILEOBJECT>());
        return forwardCleanupClose ? passDown(irp) : complete(irp, STATUS_SUCCESS);
    }
    default: { // IRP_MJ_CLOSE
        FileObject *file = fileObjectFor(fileObject);
        if (file && init_.fileConfig.EvtFileClose)
            init_.fileConfig.EvtFileClose(file->handleAs<WDFFILEOBJECT>());
        dropFile(fileObject);
        return forwardCleanupClose ? passDown(irp) : complete(irp, STATUS_SUCCESS);
    }
    }
}

NTSTATUS Device::addDevice(PDRIVER_OBJECT driverObject, PDEVICE_OBJECT physicalDeviceObject)
{
    checkPassive("AddDevice");
    Driver *driver = Driver::forWdm(driverObject);
    if (!driver)
        violation("the framework's AddDevice was called for a driver object without a framework driver");
    ScopedCurrentDriver current(driver);
    WDFDEVICE_INIT init;
    init.driver = driver;
    init.pdo = physicalDeviceObject;
    NTSTATUS status = driver->config().EvtDriverDeviceAdd(driver->handleAs<WDFDRIVER>(), &init);
    if (KeGetCurrentIrql() != PASSIVE_LEVEL)
        violation("EvtDriverDeviceAdd returned at IRQL %u", KeGetCurrentIrql());
    Device *device = init.created;
    if (!NT_SUCCESS(status))
    {
        // The framework undoes a device it made for an add that failed.
        if (device)
        {
            device->abandonAdd();
            device->deleteTree("a failed EvtDriverDeviceAdd");
        }
        return status;
    }
    if (device)
        device->wdm_->Flags &= ~DO_DEVICE_INITIALIZING;
    return status;
}

void Device::finishInitializing()
{
    wdm_->Flags &= ~DO_DEVICE_INITIALIZING;
}

NTSTATUS Device::createSymbolicLink(PCUNICODE_STRING name)
{
    if (init_.name.empty())
        return STATUS_INVALID_DEVICE_REQUEST;
    if (!symbolicLink_.empty())
        return STATUS_OBJECT_NAME_COLLISION;
    std::wstring link = textOf(name);
    if (link.empty())
        return STATUS_INVALID_PARAMETER;
    UNICODE_STRING linkName = viewOf(link);
    UNICODE_STRING deviceName = viewOf(init_.name);
    NTSTATUS status = IoCreateSymbolicLink(&linkName, &deviceName);
    if (NT_SUCCESS(status))
        symbolicLink_ = link;
    return status;
}

void Device::beginDispose(const char *call)
{
    if (!control())
    {
        if (pnpState_ != Pnp::Removed)
            violation(
                "%s: %s is deleted while it is still in the PnP tree (it never got IRP_MN_REMOVE_DEVICE)",
                call, name().c_str());
        return;
    }
    if (KeGetCurrentIrql() != PASSIVE_LEVEL)
        violation("%s: deleting the control device %s at IRQL %u; it needs PASSIVE_LEVEL", call,
                  name().c_str(), KeGetCurrentIrql());
    closing_.store(true);
    for (Queue *queue : queues())
    {
        queue->purge(nullptr, nullptr, false, true);
        queue->release(this, Holder::Framework, call);
    }
    waitForRequests();
}

void Device::dispose()
{
    if (shutdownRegistered_)
        IoUnregisterShutdownNotification(wdm_);
    if (!symbolicLink_.empty())
    {
        UNICODE_STRING link = viewOf(symbolicLink_);
        IoDeleteSymbolicLink(&link);
        symbolicLink_.clear();
    }
    {
        KIRQL irql = lock();
        files_.clear();
        unlock(irql);
    }
    if (attached_)
    {
        IoDetachDevice(lower_);
        attached_ = false;
    }
    if (wdm_)
    {
        static_cast<Extension *>(wdm_->DeviceExtension)->device = nullptr;
        IoDeleteDevice(wdm_);
        wdm_ = nullptr;
    }
}

DeviceIoCounts deviceIoCounts(WDFDEVICE handle)
{
    Device *device = lookup<Device>(handle, "deviceIoCounts", true);
    DeviceIoCounts counts;
    counts.received = device->counts().received.load();
    counts.completed = device->counts().completed.load();
    counts.forgotten = device->counts().forgotten.load();
    counts.passedDown = device->counts().passedDown.load();
    return counts;
}

WDFDEVICE frameworkDevice(PDEVICE_OBJECT deviceObject)
{
    Device *device = Device::fromWdm(deviceObject);
    return device ? device->handleAs<WDFDEVICE>() : nullptr;
}

} // namespace plat::wdf

// ---- the driver's calls ----

using namespace plat::wdf;

namespace
{
WDFDEVICE_INIT *initOf(PWDFDEVICE_INIT init, const char *call)
{
    if (!init)
        plat::violation("%s: the device init is NULL", call);
    if (init->consumed)
        plat::violation("%s: the device init was already used by WdfDeviceCreate", call);
    return init;
}

WDFDEVICE_INIT *pnpInitOf(PWDFDEVICE_INIT init, const char *call)
{
    initOf(init, call);
    if (init->control)
        plat::violation("%s applies to a PnP device, not to a control device's init", call);
    return init;
}

bool attributesWithoutParent(PWDF_OBJECT_ATTRIBUTES attributes, const char *call)
{
    if (!attributes)
        return false;
    if (attributes->Size != sizeof(WDF_OBJECT_ATTRIBUTES))
        plat::violation("%s: the object attributes have the wrong size", call);
    if (attributes->ParentObject)
        plat::violation("%s: these attributes may not name a parent", call);
    return true;
}

Device *deviceOf(WDFDEVICE handle, const char *call)
{
    return lookup<Device>(handle, call);
}
} // namespace

VOID WdfDeviceInitSetPnpPowerEventCallbacks(PWDFDEVICE_INIT DeviceInit,
                                            PWDF_PNPPOWER_EVENT_CALLBACKS PnpPowerEventCallbacks)
{
    checkPassive("WdfDeviceInitSetPnpPowerEventCallbacks");
    WDFDEVICE_INIT *init = pnpInitOf(DeviceInit, "WdfDeviceInitSetPnpPowerEventCallbacks");
    if (!PnpPowerEventCallbacks || PnpPowerEventCallbacks->Size != sizeof(WDF_PNPPOWER_EVENT_CALLBACKS))
        plat::violation("WdfDeviceInitSetPnpPowerEventCallbacks needs initialised callbacks");
    init->pnp = *PnpPowerEventCallbacks;
}

NTSTATUS WdfDeviceInitAssignWdmIrpPreprocessCallback(
    PWDFDEVICE_INIT DeviceInit, PFN_WDFDEVICE_WDM_IRP_PREPROCESS EvtDeviceWdmIrpPreprocess,
    UCHAR MajorFunction, PUCHAR MinorFunctions, ULONG NumMinorFunctions)
{
    checkPassive("WdfDeviceInitAssignWdmIrpPreprocessCallback");
    WDFDEVICE_INIT *init = initOf(DeviceInit, "WdfDeviceInitAssignWdmIrpPreprocessCallback");
    if (!EvtDeviceWdmIrpPreprocess || MajorFunction > IRP_MJ_MAXIMUM_FUNCTION)
        return STATUS_INVALID_PARAMETER;
    if ((NumMinorFunctions != 0) != (MinorFunctions != nullptr))
        return STATUS_INVALID_PARAMETER;
    WDFDEVICE_INIT::Preprocess &slot = init->preprocess[MajorFunction];
    if (slot.routine)
        return STATUS_INVALID_PARAMETER;
    slot.routine = EvtDeviceWdmIrpPreprocess;
    slot.minors.assign(MinorFunctions, MinorFunctions + NumMinorFunctions);
    return STATUS_SUCCESS;
}

VOID WdfDeviceInitSetIoInCallerContextCallback(PWDFDEVICE_INIT DeviceInit,
                                               PFN_WDF_IO_IN_CALLER_CONTEXT EvtIoInCallerContext)
{
    checkPassive("WdfDeviceInitSetIoInCallerContextCallback");
    initOf(DeviceInit, "WdfDeviceInitSetIoInCallerContextCallback")->inCallerContext = EvtIoInCallerContext;
}

VOID WdfDeviceInitSetRequestAttributes(PWDFDEVICE_INIT DeviceInit, PWDF_OBJECT_ATTRIBUTES RequestAttributes)
{
    checkPassive("WdfDeviceInitSetRequestAttributes");
    WDFDEVICE_INIT *init = initOf(DeviceInit, "WdfDeviceInitSetRequestAttributes");
    init->requestAttributesGiven =
        attributesWithoutParent(RequestAttributes, "WdfDeviceInitSetRequestAttributes");
    if (init->requestAttributesGiven)
        init->requestAttributes = *RequestAttributes;
}

VOID WdfDeviceInitSetFileObjectConfig(PWDFDEVICE_INIT DeviceInit, PWDF_FILEOBJECT_CONFIG FileObjectConfig,
                                      PWDF_OBJECT_ATTRIBUTES FileObjectAttributes)
{
    checkPassive("WdfDeviceInitSetFileObjectConfig");
    WDFDEVICE_INIT *init = initOf(DeviceInit, "WdfDeviceInitSetFileObjectConfig");
    if (!FileObjectConfig || FileObjectConfig->Size != sizeof(WDF_FILEOBJECT_CONFIG))
        plat::violation("WdfDeviceInitSetFileObjectConfig needs an initialised file object config");
    init->fileConfigured = true;
    init->fileConfig = *FileObjectConfig;
    init->fileAttributesGiven =
        attributesWithoutParent(FileObjectAttributes, "WdfDeviceInitSetFileObjectConfig");
    if (init->fileAttributesGiven)
        init->fileAttributes = *FileObjectAttributes;
}

VOID WdfDeviceInitSetIoType(PWDFDEVICE_INIT DeviceInit, WDF_DEVICE_IO_TYPE IoType)
{
    checkPassive("WdfDeviceInitSetIoType");
    WDFDEVICE_INIT *init = initOf(DeviceInit, "WdfDeviceInitSetIoType");
    if (IoType <= WdfDeviceIoUndefined || IoType >= WdfDeviceIoMaximum)
        plat::violation("WdfDeviceInitSetIoType: %d is not an I/O type", static_cast<int>(IoType));
    init->ioType = IoType == WdfDeviceIoBufferedOrDirect ? WdfDeviceIoDirect : IoType;
}

VOID WdfDeviceInitSetExclusive(PWDFDEVICE_INIT DeviceInit, BOOLEAN IsExclusive)
{
    checkPassive("WdfDeviceInitSetExclusive");
    initOf(DeviceInit, "WdfDeviceInitSetExclusive")->exclusive = IsExclusive != FALSE;
}

VOID WdfDeviceInitSetDeviceType(PWDFDEVICE_INIT DeviceInit, DEVICE_TYPE DeviceType)
{
    checkPassive("WdfDeviceInitSetDeviceType");
    WDFDEVICE_INIT *init = initOf(DeviceInit, "WdfDeviceInitSetDeviceType");
    init->deviceType = DeviceType;
    init->deviceTypeGiven = true;
}

VOID WdfDeviceInitSetCharacteristics(PWDFDEVICE_INIT DeviceInit, ULONG DeviceCharacteristics,
                                     BOOLEAN OrInValues)
{
    checkPassive("WdfDeviceInitSetCharacteristics");
    WDFDEVICE_INIT *init = initOf(DeviceInit, "WdfDeviceInitSetCharacteristics");
    init->characteristics =
        OrInValues ? init->characteristics | DeviceCharacteristics : DeviceCharacteristics;
}

VOID WdfDeviceInitSetDeviceClass(PWDFDEVICE_INIT DeviceInit, const GUID *DeviceClassGuid)
{
    checkPassive("WdfDeviceInitSetDeviceClass");
    WDFDEVICE_INIT *init = initOf(DeviceInit, "WdfDeviceInitSetDeviceClass");
    if (!DeviceClassGuid)
        plat::violation("WdfDeviceInitSetDeviceClass needs a class GUID");
    init->deviceClass = *DeviceClassGuid;
}

NTSTATUS WdfDeviceInitAssignName(PWDFDEVICE_INIT DeviceInit, PCUNICODE_STRING DeviceName)
{
    checkPassive("WdfDeviceInitAssignName");
    WDFDEVICE_INIT *init = initOf(DeviceInit, "WdfDeviceInitAssignName");
    std::wstring name = textOf(DeviceName);
    if (name.empty())
        return STATUS_INVALID_PARAMETER;
    init->name = name;
    return STATUS_SUCCESS;
}

VOID WdfDeviceInitFree(PWDFDEVICE_INIT DeviceInit)
{
    checkPassive("WdfDeviceInitFree");
    WDFDEVICE_INIT *init = initOf(DeviceInit, "WdfDeviceInitFree");
    if (!init->control)
        plat::violation("WdfDeviceInitFree: the framework frees a PnP device's init itself");
    init->~WDFDEVICE_INIT();
    ExFreePoolWithTag(init, kInitTag);
}

NTSTATUS WdfDeviceCreate(PWDFDEVICE_INIT *DeviceInit, PWDF_OBJECT_ATTRIBUTES DeviceAttributes,
                         WDFDEVICE *DeviceHandle)
{
    checkPassive("WdfDeviceCreate");
    if (!DeviceInit || !DeviceHandle)
        plat::violation("WdfDeviceCreate needs the device init and a place for the handle");
    WDFDEVICE_INIT *init = initOf(*DeviceInit, "WdfDeviceCreate");
    *DeviceHandle = nullptr;
    if (DeviceAttributes && DeviceAttributes->Size == sizeof(WDF_OBJECT_ATTRIBUTES) &&
        DeviceAttributes->ParentObject)
        return STATUS_WDF_PARENT_ASSIGNMENT_NOT_ALLOWED;
    if (!init->control && init->created)
        return STATUS_INVALID_DEVICE_STATE;
    Device *device = nullptr;
    NTSTATUS status = createObject<Device>("WdfDeviceCreate", DeviceAttributes, ParentRule::DefaultDriver,
                                           &device, [&](Device **made, Object *) {
                                               *made = new Device(*init);
                                               return STATUS_SUCCESS;
                                           });
    if (!NT_SUCCESS(status))
        return status;
    status = device->build();
    if (!NT_SUCCESS(status))
    {
        device->abandonAdd();
        device->deleteTree("WdfDeviceCreate");
        return status;
    }
    *DeviceHandle = device->handleAs<WDFDEVICE>();
    if (init->control)
    {
        init->~WDFDEVICE_INIT();
        ExFreePoolWithTag(init, kInitTag);
    }
    else
    {
        init->created = device;
        init->consumed = true;
    }
    *DeviceInit = nullptr;
    return STATUS_SUCCESS;
}

WDFDRIVER WdfDeviceGetDriver(WDFDEVICE Device)
{
    checkIrql("WdfDeviceGetDriver", DISPATCH_LEVEL);
    return deviceOf(Device, "WdfDeviceGetDriver")->driver()->handleAs<WDFDRIVER>();
}

PDEVICE_OBJECT WdfDeviceWdmGetDeviceObject(WDFDEVICE Device)
{
    checkIrql("WdfDeviceWdmGetDeviceObject", DISPATCH_LEVEL);
    return deviceOf(Device, "WdfDeviceWdmGetDeviceObject")->wdm();
}

PDEVICE_OBJECT WdfDeviceWdmGetAttachedDevice(WDFDEVICE Device)
{
    checkIrql("WdfDeviceWdmGetAttachedDevice", DISPATCH_LEVEL);
    return deviceOf(Device, "WdfDeviceWdmGetAttachedDevice")->lower();
}

PDEVICE_OBJECT WdfDeviceWdmGetPhysicalDevice(WDFDEVICE Device)
{
    checkIrql("WdfDeviceWdmGetPhysicalDevice", DISPATCH_LEVEL);
    return deviceOf(Device, "WdfDeviceWdmGetPhysicalDevice")->pdo();
}

WDFIOTARGET WdfDeviceGetIoTarget(WDFDEVICE Device)
{
    checkIrql("WdfDeviceGetIoTarget", DISPATCH_LEVEL);
    IoTarget *target = deviceOf(Device, "WdfDeviceGetIoTarget")->defaultTarget();
    return target ? target->handleAs<WDFIOTARGET>() : nullptr;
}

WDFQUEUE WdfDeviceGetDefaultQueue(WDFDEVICE Device)
{
    checkIrql("WdfDeviceGetDefaultQueue", DISPATCH_LEVEL);
    Queue *queue = deviceOf(Device, "WdfDeviceGetDefaultQueue")->defaultQueue();
    return queue ? queue->handleAs<WDFQUEUE>() : nullptr;
}

NTSTATUS WdfDeviceCreateSymbolicLink(WDFDEVICE Device, PCUNICODE_STRING SymbolicLinkName)
{
    checkPassive("WdfDeviceCreateSymbolicLink");
    return deviceOf(Device, "WdfDeviceCreateSymbolicLink")->createSymbolicLink(SymbolicLinkName);
}

NTSTATUS WdfDeviceConfigureRequestDispatching(WDFDEVICE Device, WDFQUEUE Queue, WDF_REQUEST_TYPE RequestType)
{
    checkPassive("WdfDeviceConfigureRequestDispatching");
    return deviceOf(Device, "WdfDeviceConfigureRequestDispatching")
        ->configureDispatching(lookup<plat::wdf::Queue>(Queue, "WdfDeviceConfigureRequestDispatching"),
                               RequestType);
}

NTSTATUS WdfDeviceEnqueueRequest(WDFDEVICE Device, WDFREQUEST Request)
{
    checkIrql("WdfDeviceEnqueueRequest", DISPATCH_LEVEL);
    return deviceOf(Device, "WdfDeviceEnqueueRequest")
        ->enqueue(lookup<plat::wdf::Request>(Request, "WdfDeviceEnqueueRequest"));
}

NTSTATUS WdfDeviceWdmDispatchPreprocessedIrp(WDFDEVICE Device, PIRP Irp)
{
    checkIrql("WdfDeviceWdmDispatchPreprocessedIrp", DISPATCH_LEVEL);
    plat::wdf::Device *device = deviceOf(Device, "WdfDeviceWdmDispatchPreprocessedIrp");
    if (Irp->CurrentLocation > Irp->StackCount + 1)
        plat::violation(
            "WdfDeviceWdmDispatchPreprocessedIrp: the IRP's current stack location was skipped past "
            "its top; call IoSkipCurrentIrpStackLocation only once");
    // The preprocess callback skipped the current location; the framework's handling wants it back.
    IoSetNextIrpStackLocation(Irp);
    return device->handleIrp(Irp);
}

PDEVICE_OBJECT WdfFdoInitWdmGetPhysicalDevice(PWDFDEVICE_INIT DeviceInit)
{
    checkIrql("WdfFdoInitWdmGetPhysicalDevice", DISPATCH_LEVEL);
    return pnpInitOf(DeviceInit, "WdfFdoInitWdmGetPhysicalDevice")->pdo;
}

VOID WdfFdoInitSetFilter(PWDFDEVICE_INIT DeviceInit)
{
    checkPassive("WdfFdoInitSetFilter");
    pnpInitOf(DeviceInit, "WdfFdoInitSetFilter")->filter = true;
}

PWDFDEVICE_INIT WdfControlDeviceInitAllocate(WDFDRIVER Driver, PCUNICODE_STRING SDDLString)
{
    checkPassive("WdfControlDeviceInitAllocate");
    plat::wdf::Driver *driver = lookup<plat::wdf::Driver>(Driver, "WdfControlDeviceInitAllocate");
    std::wstring sddl = textOf(SDDLString);
    if (sddl.empty())
        return nullptr;
    void *memory = ExAllocatePoolWithTag(NonPagedPoolNx, sizeof(WDFDEVICE_INIT), kInitTag);
    if (!memory)
        return nullptr;
    auto init = new (memory) WDFDEVICE_INIT();
    init->driver = driver;
    init->control = true;
    init->sddl = sddl;
    return init;
}

VOID WdfControlDeviceInitSetShutdownNotification(PWDFDEVICE_INIT DeviceInit,
                                                 PFN_WDF_DEVICE_SHUTDOWN_NOTIFICATION Notification,
                                                 UCHAR Flags)
{
    checkPassive("WdfControlDeviceInitSetShutdownNotification");
    WDFDEVICE_INIT *init = initOf(DeviceInit, "WdfControlDeviceInitSetShutdownNotification");
    if (!init->control)
        plat::violation("WdfControlDeviceInitSetShutdownNotification applies to a control device's init");
    init->shutdown = Notification;
    init->shutdownFlags = Flags;
}

VOID WdfControlFinishInitializing(WDFDEVICE Device)
{
    checkIrql("WdfControlFinishInitializing", DISPATCH_LEVEL);
    plat::wdf::Device *device = deviceOf(Device, "WdfControlFinishInitializing");
    if (!device->control())
        plat::violation("WdfControlFinishInitializing: %s is not a control device", device->name().c_str());
    device->finishInitializing();
}

WDFDEVICE WdfFileObjectGetDevice(WDFFILEOBJECT FileObject)
{
    checkIrql("WdfFileObjectGetDevice", DISPATCH_LEVEL);
    return lookup<plat::wdf::FileObject>(FileObject, "WdfFileObjectGetDevice")
        ->device()
        ->handleAs<WDFDEVICE>();
}

PFILE_OBJECT WdfFileObjectWdmGetFileObject(WDFFILEOBJECT FileObject)
{
    checkIrql("WdfFileObjectWdmGetFileObject", DISPATCH_LEVEL);
    return lookup<plat::wdf::FileObject>(FileObject, "WdfFileObjectWdmGetFileObject")->wdm();
}
