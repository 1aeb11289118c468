// The disk class driver object, its FDOs, and their PnP, power and shutdown handling.
#include "class_internal.h"

#include "ntddstor.h"
#include "plat/fatal.h"
#include "plat/nt/io.h"
#include "plat/storage/driver_object.h"
#include "plat/storage/port_driver.h"
#include "stack_internal.h"
#include "wdmsec.h"

#include <cstdio>
#include <cstring>

namespace plat::storage
{
namespace
{
constexpr ULONG kStartTag = 'tSsC';

NTSTATUS completeWith(PIRP irp, NTSTATUS status, ULONG_PTR information = 0)
{
    irp->IoStatus.Status = status;
    irp->IoStatus.Information = information;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return status;
}

UNICODE_STRING counted(std::wstring &text)
{
    UNICODE_STRING s;
    s.Buffer = text.data();
    s.Length = static_cast<USHORT>(text.size() * sizeof(WCHAR));
    s.MaximumLength = s.Length;
    return s;
}

NTSTATUS dispatchCreateClose(PDEVICE_OBJECT device, PIRP irp)
{
    ClassFdo *fdo = classFdoOf(device);
    const bool create = IoGetCurrentIrpStackLocation(irp)->MajorFunction == IRP_MJ_CREATE;
    return completeWith(irp, create && fdo->removed() ? STATUS_NO_SUCH_DEVICE : STATUS_SUCCESS);
}

NTSTATUS dispatchReadWrite(PDEVICE_OBJECT device, PIRP irp)
{
    return classFdoOf(device)->dispatchReadWrite(irp);
}

NTSTATUS dispatchFlush(PDEVICE_OBJECT device, PIRP irp)
{
    return classFdoOf(device)->dispatchFlush(irp);
}

NTSTATUS dispatchShutdown(PDEVICE_OBJECT device, PIRP irp)
{
    return classFdoOf(device)->dispatchShutdown(irp);
}

NTSTATUS dispatchDeviceControl(PDEVICE_OBJECT device, PIRP irp)
{
    return classFdoOf(device)->dispatchDeviceControl(irp);
}

NTSTATUS dispatchPnp(PDEVICE_OBJECT device, PIRP irp)
{
    return classFdoOf(device)->dispatchPnp(irp);
}

NTSTATUS dispatchPower(PDEVICE_OBJECT device, PIRP irp)
{
    return classFdoOf(device)->dispatchPower(irp);
}

NTSTATUS dispatchForward(PDEVICE_OBJECT device, PIRP irp)
{
    return classFdoOf(device)->dispatchForward(irp);
}

NTSTATUS addDevice(PDRIVER_OBJECT driver, PDEVICE_OBJECT pdo)
{
    auto &self = *static_cast<DiskClassDriver *>(detail::driverContext(driver));
    const ULONG number = self.nextDiskNumber();
    wchar_t text[64];
    std::swprintf(text, 64, L"\\Device\\Harddisk%lu\\DR%lu", static_cast<unsigned long>(number),
                  static_cast<unsigned long>(number));
    std::wstring name = text;
    UNICODE_STRING deviceName = counted(name);
    PDEVICE_OBJECT device = nullptr;
    NTSTATUS status = IoCreateDeviceSecure(driver, sizeof(FdoExtension), &deviceName, FILE_DEVICE_DISK,
                                           FILE_DEVICE_SECURE_OPEN, FALSE, &SDDL_DEVOBJ_SYS_ALL_ADM_ALL,
                                           &detail::kDiskClassGuid, &device);
    if (!NT_SUCCESS(status))
        return status;
    auto fdo = new ClassFdo(self, device, pdo, number);
    auto extension = static_cast<FdoExtension *>(device->DeviceExtension);
    extension->magic = kFdoMagic;
    extension->fdo = fdo;
    fdo->lower = IoAttachDeviceToDeviceStack(device, pdo);
    if (!fdo->lower)
    {
        extension->magic = 0;
        delete fdo;
        IoDeleteDevice(device);
        return STATUS_NO_SUCH_DEVICE;
    }
    // The device below may be deleted before this one detaches from it (its driver sees the
    // removal first); the reference keeps it until then.
    ObReferenceObject(fdo->lower);
    fdo->releaseIrp = IoAllocateIrp(device->StackSize, FALSE);
    if (!fdo->releaseIrp)
    {
        IoDetachDevice(fdo->lower);
        ObDereferenceObject(fdo->lower);
        extension->magic = 0;
        delete fdo;
        IoDeleteDevice(device);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    device->Flags |= DO_DIRECT_IO | DO_POWER_PAGABLE;
    device->Flags &= ~DO_DEVICE_INITIALIZING;
    self.added(fdo);
    return STATUS_SUCCESS;
}

NTSTATUS driverEntry(PDRIVER_OBJECT driver, PUNICODE_STRING)
{
    driver->DriverExtension->AddDevice = addDevice;
    driver->MajorFunction[IRP_MJ_CREATE] = dispatchCreateClose;
    driver->MajorFunction[IRP_MJ_CLOSE] = dispatchCreateClose;
    driver->MajorFunction[IRP_MJ_CLEANUP] = dispatchCreateClose;
    driver->MajorFunction[IRP_MJ_READ] = dispatchReadWrite;
    driver->MajorFunction[IRP_MJ_WRITE] = dispatchReadWrite;
    driver->MajorFunction[IRP_MJ_FLUSH_BUFFERS] = dispatchFlush;
    driver->MajorFunction[IRP_MJ_SHUTDOWN] = dispatchShutdown;
    driver->MajorFunction[IRP_MJ_DEVICE_CONTROL] = dispatchDeviceControl;
    driver->MajorFunction[IRP_MJ_SCSI] = dispatchForward;
    driver->MajorFunction[IRP_MJ_SYSTEM_CONTROL] = dispatchForward;
    driver->MajorFunction[IRP_MJ_PNP] = dispatchPnp;
    driver->MajorFunction[IRP_MJ_POWER] = dispatchPower;
    return STATUS_SUCCESS;
}

struct PowerWait
{
    KEVENT done;
    NTSTATUS status;
};

void powerRequestDone(PDEVICE_OBJECT, UCHAR, POWER_STATE, PVOID context, PIO_STATUS_BLOCK ioStatus)
{
    auto wait = static_cast<PowerWait *>(context);
    wait->status = ioStatus->Status;
    KeSetEvent(&wait->done, IO_NO_INCREMENT, FALSE);
}

} // namespace

ClassFdo *classFdoOf(PDEVICE_OBJECT device)
{
    auto extension = static_cast<FdoExtension *>(device->DeviceExtension);
    PLAT_CHECK(extension && extension->magic == kFdoMagic, "%ls is not a device of the disk class driver",
               plat::nt::deviceName(device).c_str());
    return extension->fdo;
}

ClassFdo::ClassFdo(DiskClassDriver &driver, PDEVICE_OBJECT self, PDEVICE_OBJECT pdo, ULONG number)
    : driver(driver), self(self), pdo(pdo), number(number)
{
    KeInitializeSpinLock(&ioLock_);
    KeInitializeSpinLock(&releaseLock_);
    KeInitializeEvent(&ioIdle_, NotificationEvent, FALSE);
}

ClassFdo::~ClassFdo()
{
    destroyKeptPackets();
    if (releaseIrp)
        IoFreeIrp(releaseIrp);
}

NTSTATUS ClassFdo::dispatchForward(PIRP irp)
{
    IoSkipCurrentIrpStackLocation(irp);
    return IoCallDriver(lower, irp);
}

NTSTATUS ClassFdo::dispatchShutdown(PIRP irp)
{
    NTSTATUS status = STATUS_SUCCESS;
    if (started_ && removeLock_.acquire())
    {
        if (!removed())
        {
            status = sendSync(SRB_FUNCTION_SHUTDOWN, nullptr, 0, nullptr, 0, 0);
            NTSTATUS flushed = sendSync(SRB_FUNCTION_FLUSH, nullptr, 0, nullptr, 0, 0);
            if (NT_SUCCESS(status))
                status = flushed;
        }
        removeLock_.release();
    }
    return completeWith(irp, status);
}

// What the disk is: the adapter's limits, INQUIRY and the capacity. The buffers are non-paged,
// as the port reads and writes them at DISPATCH_LEVEL.
NTSTATUS ClassFdo::startDevice()
{
    STORAGE_PROPERTY_QUERY query{};
    query.PropertyId = StorageAdapterProperty;
    query.QueryType = PropertyStandardQuery;
    STORAGE_ADAPTER_DESCRIPTOR adapter{};
    KEVENT done;
    KeInitializeEvent(&done, NotificationEvent, FALSE);
    IO_STATUS_BLOCK iosb{};
    PIRP irp = IoBuildDeviceIoControlRequest(IOCTL_STORAGE_QUERY_PROPERTY, lower, &query, sizeof(query),
                                             &adapter, sizeof(adapter), FALSE, &done, &iosb);
    if (!irp)
        return STATUS_INSUFFICIENT_RESOURCES;
    if (IoCallDriver(lower, irp) == STATUS_PENDING)
        detail::waitForEvent(&done);
    if (NT_SUCCESS(iosb.Status) && iosb.Information >= offsetof(STORAGE_ADAPTER_DESCRIPTOR, AlignmentMask))
    {
        ULONG byPages =
            adapter.MaximumPhysicalPages > 1 ? (adapter.MaximumPhysicalPages - 1) * PAGE_SIZE : PAGE_SIZE;
        maxTransfer = std::min(adapter.MaximumTransferLength, byPages);
    }
    keepPackets();

    auto buffer = static_cast<PUCHAR>(ExAllocatePoolWithTag(NonPagedPoolNx, 64, kStartTag));
    if (!buffer)
        return STATUS_INSUFFICIENT_RESOURCES;
    NTSTATUS status;
    do
    {
        std::memset(buffer, 0, 64);
        const UCHAR inquiry[6] = {SCSIOP_INQUIRY, 0, 0, 0, INQUIRYDATABUFFERSIZE, 0};
        status = sendSync(SRB_FUNCTION_EXECUTE_SCSI, inquiry, sizeof(inquiry), buffer, INQUIRYDATABUFFERSIZE,
                          SRB_FLAGS_DATA_IN);
        if (!NT_SUCCESS(status))
            break;
        removableMedia = buffer[1] & 0x80;

        std::memset(buffer, 0, 64);
        const UCHAR capacity10[10] = {SCSIOP_READ_CAPACITY};
        status =
            sendSync(SRB_FUNCTION_EXECUTE_SCSI, capacity10, sizeof(capacity10), buffer, 8, SRB_FLAGS_DATA_IN);
        if (!NT_SUCCESS(status))
            break;
        ULONGLONG lastLba = detail::be32(buffer);
        ULONG blockSize = detail::be32(buffer + 4);
        if (lastLba == 0xFFFFFFFF)
        {
            std::memset(buffer, 0, 64);
            UCHAR capacity16[16] = {SCSIOP_READ_CAPACITY16, SERVICE_ACTION_READ_CAPACITY16};
            detail::putBe(capacity16 + 10, 32, 4);
            status = sendSync(SRB_FUNCTION_EXECUTE_SCSI, capacity16, sizeof(capacity16), buffer, 32,
                              SRB_FLAGS_DATA_IN);
            if (!NT_SUCCESS(status))
                break;
            lastLba = detail::be64(buffer);
            blockSize = detail::be32(buffer + 8);
        }
        if (blockSize < 512 || (blockSize & (blockSize - 1)))
        {
            status = STATUS_UNRECOGNIZED_MEDIA;
            break;
        }
        sectorSize = blockSize;
        sectors = lastLba + 1;
        use16ByteCdbs = sectors > 0xFFFFFFFFull;
        self->SectorSize = sectorSize;
    } while (false);
    ExFreePoolWithTag(buffer, kStartTag);
    if (!NT_SUCCESS(status))
        return status;

    if (!linksCreated_)
    {
        wchar_t text[64];
        std::swprintf(text, 64, L"\\??\\PhysicalDrive%lu", static_cast<unsigned long>(number));
        linkName_ = text;
        std::swprintf(text, 64, L"\\Device\\Harddisk%lu\\Partition0", static_cast<unsigned long>(number));
        partitionLink_ = text;
        std::wstring target = plat::nt::deviceName(self);
        UNICODE_STRING targetName = counted(target);
        UNICODE_STRING link = counted(linkName_);
        status = IoCreateSymbolicLink(&link, &targetName);
        if (!NT_SUCCESS(status))
            return status;
        UNICODE_STRING partition = counted(partitionLink_);
        status = IoCreateSymbolicLink(&partition, &targetName);
        if (!NT_SUCCESS(status))
        {
            IoDeleteSymbolicLink(&link);
            return status;
        }
        linksCreated_ = true;
    }
    if (!shutdownRegistered_)
    {
        IoRegisterShutdownNotification(self);
        shutdownRegistered_ = true;
    }
    return STATUS_SUCCESS;
}

void ClassFdo::deleteLinks()
{
    if (!linksCreated_)
        return;
    UNICODE_STRING link = counted(linkName_);
    IoDeleteSymbolicLink(&link);
    UNICODE_STRING partition = counted(partitionLink_);
    IoDeleteSymbolicLink(&partition);
    linksCreated_ = false;
}

void ClassFdo::resumeHeld()
{
    std::deque<PIRP> resumed;
    KIRQL irql;
    KeAcquireSpinLock(&ioLock_, &irql);
    holding_ = false;
    resumed.swap(held_);
    KeReleaseSpinLock(&ioLock_, irql);
    for (PIRP irp : resumed)
        startIo(irp, true);
}

void ClassFdo::failHeld()
{
    std::deque<PIRP> failed;
    KIRQL irql;
    KeAcquireSpinLock(&ioLock_, &irql);
    holding_ = false;
    failed.swap(held_);
    KeReleaseSpinLock(&ioLock_, irql);
    for (PIRP irp : failed)
        completeWith(irp, STATUS_NO_SUCH_DEVICE);
}

void ClassFdo::waitIoIdle()
{
    for (;;)
    {
        KeClearEvent(&ioIdle_);
        if (ioActive_.load() == 0)
            return;
        detail::waitForEvent(&ioIdle_);
    }
}

NTSTATUS ClassFdo::dispatchPnp(PIRP irp)
{
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    switch (stack->MinorFunction)
    {
    case IRP_MN_START_DEVICE: {
        NTSTATUS status = detail::forwardAndWait(lower, irp);
        if (NT_SUCCESS(status))
            status = startDevice();
        if (NT_SUCCESS(status))
        {
            KIRQL irql;
            KeAcquireSpinLock(&ioLock_, &irql);
            started_ = true;
            KeReleaseSpinLock(&ioLock_, irql);
            everStarted_ = true;
            resumeHeld();
        }
        return completeWith(irp, status);
    }
    case IRP_MN_QUERY_STOP_DEVICE: {
        KIRQL irql;
        KeAcquireSpinLock(&ioLock_, &irql);
        holding_ = true;
        KeReleaseSpinLock(&ioLock_, irql);
        waitIoIdle();
        return dispatchForward(irp);
    }
    case IRP_MN_CANCEL_STOP_DEVICE: {
        NTSTATUS status = detail::forwardAndWait(lower, irp);
        resumeHeld();
        return completeWith(irp, status);
    }
    case IRP_MN_STOP_DEVICE: {
        KIRQL irql;
        KeAcquireSpinLock(&ioLock_, &irql);
        started_ = false;
        KeReleaseSpinLock(&ioLock_, irql);
        return dispatchForward(irp);
    }
    case IRP_MN_CANCEL_REMOVE_DEVICE: {
        NTSTATUS status = detail::forwardAndWait(lower, irp);
        return completeWith(irp, status);
    }
    case IRP_MN_SURPRISE_REMOVAL:
        removed_ = true;
        failHeld();
        deleteLinks();
        return dispatchForward(irp);
    case IRP_MN_REMOVE_DEVICE: {
        removed_ = true;
        failHeld();
        deleteLinks();
        if (shutdownRegistered_)
            IoUnregisterShutdownNotification(self);
        removeLock_.releaseAndWait();
        IoSkipCurrentIrpStackLocation(irp);
        NTSTATUS status = IoCallDriver(lower, irp);
        driver.removed(this);
        IoDetachDevice(lower);
        ObDereferenceObject(lower);
        static_cast<FdoExtension *>(self->DeviceExtension)->magic = 0;
        PDEVICE_OBJECT device = self;
        delete this;
        IoDeleteDevice(device);
        return status;
    }
    default:
        return dispatchForward(irp);
    }
}

NTSTATUS ClassFdo::requestDevicePower(DEVICE_POWER_STATE state)
{
    PowerWait wait;
    KeInitializeEvent(&wait.done, NotificationEvent, FALSE);
    wait.status = STATUS_SUCCESS;
    POWER_STATE target;
    target.DeviceState = state;
    NTSTATUS status = PoRequestPowerIrp(pdo, IRP_MN_SET_POWER, target, powerRequestDone, &wait, nullptr);
    if (status != STATUS_PENDING)
        return status;
    detail::waitForEvent(&wait.done);
    return wait.status;
}

// The FDO's part of a device power change: the queue is locked while the disk changes state, and
// the disk's cache is flushed before it powers down.
NTSTATUS ClassFdo::setDevicePower(PIRP irp, DEVICE_POWER_STATE state)
{
    const ULONG bypass = SRB_FLAGS_BYPASS_LOCKED_QUEUE | SRB_FLAGS_NO_QUEUE_FREEZE;
    sendSync(SRB_FUNCTION_LOCK_QUEUE, nullptr, 0, nullptr, 0, bypass, nullptr, 0);
    if (state != PowerDeviceD0)
    {
        const UCHAR flush[10] = {SCSIOP_SYNCHRONIZE_CACHE};
        sendSync(SRB_FUNCTION_EXECUTE_SCSI, flush, sizeof(flush), nullptr, 0, bypass);
    }
    NTSTATUS status = detail::forwardAndWait(lower, irp);
    if (NT_SUCCESS(status))
    {
        power_ = state;
        POWER_STATE recorded;
        recorded.DeviceState = state;
        PoSetPowerState(self, DevicePowerState, recorded);
    }
    sendSync(SRB_FUNCTION_UNLOCK_QUEUE, nullptr, 0, nullptr, 0, bypass, nullptr, 0);
    return status;
}

NTSTATUS ClassFdo::dispatchPower(PIRP irp)
{
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    const bool active = everStarted_ && !removed();
    if (stack->MinorFunction == IRP_MN_SET_POWER && active)
    {
        if (stack->Parameters.Power.Type == DevicePowerState)
        {
            const DEVICE_POWER_STATE state = stack->Parameters.Power.State.DeviceState;
            if (state != power_)
            {
                NTSTATUS status = setDevicePower(irp, state);
                PoStartNextPowerIrp(irp);
                return completeWith(irp, status);
            }
        }
        else if (stack->Parameters.Power.State.SystemState == PowerSystemWorking)
        {
            NTSTATUS status = detail::forwardAndWait(lower, irp);
            if (NT_SUCCESS(status) && power_ != PowerDeviceD0)
                requestDevicePower(PowerDeviceD0);
            PoStartNextPowerIrp(irp);
            return completeWith(irp, status);
        }
        else
        {
            // As a power policy owner does: the system IRP goes down first, and the device IRP is
            // asked for once it has come back, so the drivers below learn the system state first.
            NTSTATUS status = detail::forwardAndWait(lower, irp);
            if (NT_SUCCESS(status) && power_ != PowerDeviceD3)
                requestDevicePower(PowerDeviceD3);
            PoStartNextPowerIrp(irp);
            return completeWith(irp, status);
        }
    }
    PoStartNextPowerIrp(irp);
    IoSkipCurrentIrpStackLocation(irp);
    return PoCallDriver(lower, irp);
}

// ---- the driver ----

DiskClassDriver::DiskClassDriver()
{
    retry_ = new RetryQueue();
    startRetryQueue(*retry_);
    NTSTATUS status =
        createDriverObject(L"\\Driver\\Disk", driverEntry,
                           L"\\Registry\\Machine\\SYSTEM\\CurrentControlSet\\Services\\disk", &driver_);
    PLAT_CHECK(NT_SUCCESS(status), "the disk class driver did not initialise: 0x%08x",
               static_cast<unsigned>(status));
    detail::setDriverContext(driver_, this);
}

DiskClassDriver::~DiskClassDriver()
{
    {
        std::lock_guard<std::mutex> guard(mutex_);
        PLAT_CHECK(fdos_.empty(), "the disk class driver is unloaded with %zu disks left", fdos_.size());
    }
    stopRetryQueue(*retry_);
    delete retry_;
    deleteDriverObject(driver_);
}

std::optional<ULONG> DiskClassDriver::diskNumber(PDEVICE_OBJECT fdo) const
{
    std::lock_guard<std::mutex> guard(mutex_);
    auto it = fdos_.find(fdo);
    if (it == fdos_.end())
        return std::nullopt;
    return it->second->number;
}

PDEVICE_OBJECT DiskClassDriver::fdoFor(PDEVICE_OBJECT pdo) const
{
    std::lock_guard<std::mutex> guard(mutex_);
    for (auto &[device, fdo] : fdos_)
        if (fdo->pdo == pdo)
            return device;
    return nullptr;
}

ULONG DiskClassDriver::nextDiskNumber()
{
    std::lock_guard<std::mutex> guard(mutex_);
    return nextNumber_++;
}

void DiskClassDriver::added(ClassFdo *fdo)
{
    std::lock_guard<std::mutex> guard(mutex_);
    fdos_[fdo->self] = fdo;
}

void DiskClassDriver::removed(ClassFdo *fdo)
{
    std::lock_guard<std::mutex> guard(mutex_);
    fdos_.erase(fdo->self);
}

} // namespace plat::storage
