// For the storage stack's tests: disks, a machine registry with the disk class key, a recording
// lower filter and the loader that provides it, and IRPs sent the way a caller sends them.
#pragma once

#include "ntddk.h"
#include "plat/clock.h"
#include "plat/hive.h"
#include "plat/nt/io.h"
#include "plat/nt/kernel.h"
#include "plat/nt/object.h"
#include "plat/storage/driver_object.h"
#include "plat/storage/pnp_manager.h"
#include "plat/testing/temp_dir.h"
#include "scsi.h"
#include "srb.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace stacktest
{

using namespace plat::storage;

inline std::unique_ptr<ScsiDisk> makeDisk(const char *kind = "hdd", uint64_t bytes = 64ull << 20,
                                          unsigned index = 0, uint32_t sectorSize = 512)
{
    DiskIdentity id = *DiskIdentity::preset(kind, bytes, index);
    id.sectorSize = sectorSize;
    id.capacitySectors = bytes / sectorSize;
    return std::make_unique<ScsiDisk>(id, createRamStore(id.capacityBytes()));
}

inline std::vector<uint8_t> pattern(size_t length, uint8_t seed)
{
    std::vector<uint8_t> bytes(length);
    for (size_t i = 0; i < length; ++i)
        bytes[i] = static_cast<uint8_t>(seed + i * 13 + (i >> 9));
    return bytes;
}

// Waits for an event; on the virtual clock a test thread moves time on while the system is idle.
inline void waitFor(PKEVENT event)
{
    plat::Clock &clock = plat::Clock::get();
    if (clock.mode() == plat::Clock::Mode::Virtual && !plat::Clock::isParticipant())
    {
        for (;;)
        {
            clock.waitUntilIdle();
            if (KeReadStateEvent(event))
                return;
            if (!clock.advanceToNextDeadline())
            {
                ADD_FAILURE() << "the request can never complete";
                return;
            }
        }
    }
    KeWaitForSingleObject(event, Executive, KernelMode, FALSE, nullptr);
}

// ---- the machine's registry ----

class Registry
{
  public:
    Registry()
    {
        std::filesystem::create_directories(dir_.path() / "registry");
        plat::hive::setCurrent(dir_.path());
        for (const wchar_t *path :
             {L"SYSTEM", L"SYSTEM\\CurrentControlSet", L"SYSTEM\\CurrentControlSet\\Control",
              L"SYSTEM\\CurrentControlSet\\Control\\Class", kClassKey,
              L"SYSTEM\\CurrentControlSet\\Services"})
            close(create(path));
    }
    ~Registry()
    {
        plat::hive::clearCurrent();
    }

    static constexpr const wchar_t *kClassKey =
        L"SYSTEM\\CurrentControlSet\\Control\\Class\\{4d36e967-e325-11ce-bfc1-08002be10318}";

    void setFilters(const wchar_t *value, const std::vector<std::wstring> &names)
    {
        std::wstring data;
        for (const std::wstring &n : names)
            data += n + L'\0';
        data += L'\0';
        HANDLE key = create(kClassKey);
        setValue(key, value, REG_MULTI_SZ, data.data(), static_cast<ULONG>(data.size() * sizeof(WCHAR)));
        close(key);
    }
    void addService(const std::wstring &name, ULONG type = 1, ULONG start = 0)
    {
        HANDLE key = create(L"SYSTEM\\CurrentControlSet\\Services\\" + name);
        setValue(key, L"Type", REG_DWORD, &type, sizeof(type));
        setValue(key, L"Start", REG_DWORD, &start, sizeof(start));
        std::wstring image = L"\\SystemRoot\\System32\\drivers\\" + name + L".sys";
        setValue(key, L"ImagePath", REG_EXPAND_SZ, image.data(),
                 static_cast<ULONG>((image.size() + 1) * sizeof(WCHAR)));
        close(key);
    }

  private:
    static HANDLE create(const std::wstring &relative)
    {
        std::wstring path = L"\\Registry\\Machine\\" + relative;
        UNICODE_STRING name{static_cast<USHORT>(path.size() * sizeof(WCHAR)),
                            static_cast<USHORT>(path.size() * sizeof(WCHAR)), path.data()};
        OBJECT_ATTRIBUTES oa;
        InitializeObjectAttributes(&oa, &name, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, nullptr, nullptr);
        HANDLE key = nullptr;
        EXPECT_EQ(ZwCreateKey(&key, KEY_ALL_ACCESS, &oa, 0, nullptr, 0, nullptr), STATUS_SUCCESS)
            << "creating key";
        return key;
    }
    static void setValue(HANDLE key, const std::wstring &value, ULONG type, const void *data, ULONG size)
    {
        std::wstring copy = value;
        UNICODE_STRING name{static_cast<USHORT>(copy.size() * sizeof(WCHAR)),
                            static_cast<USHORT>(copy.size() * sizeof(WCHAR)), copy.data()};
        EXPECT_EQ(ZwSetValueKey(key, &name, 0, type, const_cast<void *>(data), size), STATUS_SUCCESS);
    }
    static void close(HANDLE key)
    {
        if (key)
            ZwClose(key);
    }

    plat::testing::TempDir dir_;
};

// ---- the recording lower filter ----

// One IRP as the filter saw it on its way down.
struct Seen
{
    std::wstring service; // which filter saw it
    PDEVICE_OBJECT device = nullptr;
    UCHAR major = 0;
    UCHAR minor = 0;
    UCHAR srbFunction = 0;
    UCHAR opcode = 0;
    ULONG srbFlags = 0;
    ULONG dataLength = 0;
    ULONGLONG lba = 0;
    ULONG blocks = 0;
    POWER_STATE_TYPE powerType = SystemPowerState;
    ULONG powerState = 0;
    POWER_ACTION shutdownType = PowerActionNone;
    ULONG ioctl = 0;
    KIRQL irql = 0;
};

class Recorder
{
  public:
    static Recorder &get()
    {
        static Recorder recorder;
        return recorder;
    }
    void clear()
    {
        std::lock_guard<std::mutex> guard(mutex_);
        seen_.clear();
        unloads_ = 0;
        failAddDevice_.clear();
        enumerators_.clear();
    }
    void add(Seen seen)
    {
        std::lock_guard<std::mutex> guard(mutex_);
        seen_.push_back(std::move(seen));
    }
    std::vector<Seen> seen(const std::wstring &service = L"") const
    {
        std::lock_guard<std::mutex> guard(mutex_);
        std::vector<Seen> result;
        for (const Seen &s : seen_)
            if (service.empty() || s.service == service)
                result.push_back(s);
        return result;
    }
    std::vector<Seen> srbs(const std::wstring &service, UCHAR opcode) const
    {
        std::vector<Seen> result;
        for (const Seen &s : seen(service))
            if (s.major == IRP_MJ_SCSI && s.srbFunction == SRB_FUNCTION_EXECUTE_SCSI && s.opcode == opcode)
                result.push_back(s);
        return result;
    }
    void reset()
    {
        std::lock_guard<std::mutex> guard(mutex_);
        seen_.clear();
    }

    int unloads_ = 0;
    std::vector<std::wstring> failAddDevice_;
    std::vector<std::wstring> enumerators_; // what IoGetDeviceProperty said in AddDevice

  private:
    mutable std::mutex mutex_;
    std::vector<Seen> seen_;
};

struct FilterExtension
{
    PDEVICE_OBJECT lower;
    const std::wstring *service;
};

inline std::wstring serviceOf(PDRIVER_OBJECT driver)
{
    const UNICODE_STRING &s = driver->DriverExtension->ServiceKeyName;
    return std::wstring(s.Buffer, s.Length / sizeof(WCHAR));
}

inline NTSTATUS filterDispatch(PDEVICE_OBJECT device, PIRP irp)
{
    auto ext = static_cast<FilterExtension *>(device->DeviceExtension);
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    Seen seen;
    seen.service = serviceOf(device->DriverObject);
    seen.device = device;
    seen.major = stack->MajorFunction;
    seen.minor = stack->MinorFunction;
    seen.irql = KeGetCurrentIrql();
    if (stack->MajorFunction == IRP_MJ_SCSI)
    {
        PSCSI_REQUEST_BLOCK srb = stack->Parameters.Scsi.Srb;
        seen.srbFunction = srb->Function;
        seen.opcode = srb->Cdb[0];
        seen.srbFlags = srb->SrbFlags;
        seen.dataLength = srb->DataTransferLength;
        const UCHAR *cdb = srb->Cdb;
        auto be = [](const UCHAR *p, int n) {
            ULONGLONG v = 0;
            for (int i = 0; i < n; ++i)
                v = v << 8 | p[i];
            return v;
        };
        if (cdb[0] == SCSIOP_READ || cdb[0] == SCSIOP_WRITE)
        {
            seen.lba = be(cdb + 2, 4);
            seen.blocks = static_cast<ULONG>(be(cdb + 7, 2));
        }
        else if (cdb[0] == SCSIOP_READ16 || cdb[0] == SCSIOP_WRITE16)
        {
            seen.lba = be(cdb + 2, 8);
            seen.blocks = static_cast<ULONG>(be(cdb + 10, 4));
        }
    }
    else if (stack->MajorFunction == IRP_MJ_POWER)
    {
        seen.powerType = stack->Parameters.Power.Type;
        seen.powerState = stack->Parameters.Power.Type == SystemPowerState
                              ? static_cast<ULONG>(stack->Parameters.Power.State.SystemState)
                              : static_cast<ULONG>(stack->Parameters.Power.State.DeviceState);
        seen.shutdownType = stack->Parameters.Power.ShutdownType;
    }
    else if (stack->MajorFunction == IRP_MJ_DEVICE_CONTROL)
    {
        seen.ioctl = stack->Parameters.DeviceIoControl.IoControlCode;
    }
    Recorder::get().add(seen);

    PDEVICE_OBJECT lower = ext->lower;
    if (stack->MajorFunction == IRP_MJ_POWER)
    {
        PoStartNextPowerIrp(irp);
        IoSkipCurrentIrpStackLocation(irp);
        return PoCallDriver(lower, irp);
    }
    if (stack->MajorFunction == IRP_MJ_PNP && stack->MinorFunction == IRP_MN_REMOVE_DEVICE)
    {
        IoSkipCurrentIrpStackLocation(irp);
        NTSTATUS status = IoCallDriver(lower, irp);
        IoDetachDevice(lower);
        ObDereferenceObject(lower);
        IoDeleteDevice(device);
        return status;
    }
    IoSkipCurrentIrpStackLocation(irp);
    return IoCallDriver(lower, irp);
}

inline NTSTATUS filterAddDevice(PDRIVER_OBJECT driver, PDEVICE_OBJECT pdo)
{
    const std::wstring service = serviceOf(driver);
    for (const std::wstring &failing : Recorder::get().failAddDevice_)
        if (failing == service)
            return STATUS_INSUFFICIENT_RESOURCES;
    WCHAR enumerator[32] = {};
    ULONG length = 0;
    if (NT_SUCCESS(
            IoGetDeviceProperty(pdo, DevicePropertyEnumeratorName, sizeof(enumerator), enumerator, &length)))
        Recorder::get().enumerators_.push_back(enumerator);
    PDEVICE_OBJECT device = nullptr;
    NTSTATUS status =
        IoCreateDevice(driver, sizeof(FilterExtension), nullptr, FILE_DEVICE_DISK, 0, FALSE, &device);
    if (!NT_SUCCESS(status))
        return status;
    auto ext = static_cast<FilterExtension *>(device->DeviceExtension);
    ext->lower = IoAttachDeviceToDeviceStack(device, pdo);
    ObReferenceObject(ext->lower); // the platform frees a deleted device at once, even with one attached
    device->Flags |= ext->lower->Flags & (DO_DIRECT_IO | DO_BUFFERED_IO | DO_POWER_PAGABLE);
    device->Flags &= ~DO_DEVICE_INITIALIZING;
    return STATUS_SUCCESS;
}

inline void filterUnload(PDRIVER_OBJECT)
{
    ++Recorder::get().unloads_;
}

inline NTSTATUS filterEntry(PDRIVER_OBJECT driver, PUNICODE_STRING)
{
    for (PDRIVER_DISPATCH &dispatch : driver->MajorFunction)
        dispatch = filterDispatch;
    driver->DriverExtension->AddDevice = filterAddDevice;
    driver->DriverUnload = filterUnload;
    return STATUS_SUCCESS;
}

inline NTSTATUS failingEntry(PDRIVER_OBJECT, PUNICODE_STRING)
{
    return STATUS_INSUFFICIENT_RESOURCES;
}

class TestLoader : public DriverLoader
{
  public:
    void provide(const std::wstring &service, PDRIVER_INITIALIZE entry)
    {
        entries_[service] = entry;
    }
    NTSTATUS load(const std::wstring &service, const std::wstring &imagePath,
                  const std::wstring &registryPath, PDRIVER_OBJECT *driver) override
    {
        ++loads[service];
        auto it = entries_.find(service);
        if (it == entries_.end())
            return STATUS_OBJECT_NAME_NOT_FOUND;
        lastImagePath = imagePath;
        return createDriverObject(L"\\Driver\\" + service, it->second, registryPath, driver);
    }
    void unload(PDRIVER_OBJECT driver) override
    {
        ++unloads;
        deleteDriverObject(driver);
    }

    std::map<std::wstring, int> loads;
    int unloads = 0;
    std::wstring lastImagePath;

  private:
    std::map<std::wstring, PDRIVER_INITIALIZE> entries_;
};

// ---- requests ----

// One IRP on its way through a stack, sent as a caller sends it; completes into this object.
class Request
{
  public:
    Request(const Request &) = delete;
    Request &operator=(const Request &) = delete;
    ~Request()
    {
        wait();
    }

    static std::unique_ptr<Request> readWrite(PDEVICE_OBJECT top, UCHAR major, void *buffer, ULONG length,
                                              LONGLONG offset)
    {
        auto r = std::unique_ptr<Request>(new Request(top));
        PIO_STACK_LOCATION stack = IoGetNextIrpStackLocation(r->irp_);
        stack->MajorFunction = major;
        stack->Parameters.Read.Length = length;
        stack->Parameters.Read.ByteOffset.QuadPart = offset;
        if (length)
        {
            r->mdl_ = IoAllocateMdl(buffer, length, FALSE, FALSE, r->irp_);
            MmBuildMdlForNonPagedPool(r->mdl_);
        }
        r->send();
        return r;
    }

    static std::unique_ptr<Request> simple(PDEVICE_OBJECT top, UCHAR major)
    {
        auto r = std::unique_ptr<Request>(new Request(top));
        IoGetNextIrpStackLocation(r->irp_)->MajorFunction = major;
        r->send();
        return r;
    }

    // A METHOD_BUFFERED control request; the output is copied back when it completes.
    static std::unique_ptr<Request> control(PDEVICE_OBJECT top, ULONG code, const void *input,
                                            ULONG inputLength, void *output, ULONG outputLength,
                                            PEPROCESS process = nullptr, KPROCESSOR_MODE mode = KernelMode)
    {
        auto r = std::unique_ptr<Request>(new Request(top));
        PIO_STACK_LOCATION stack = IoGetNextIrpStackLocation(r->irp_);
        stack->MajorFunction = IRP_MJ_DEVICE_CONTROL;
        stack->Parameters.DeviceIoControl.IoControlCode = code;
        stack->Parameters.DeviceIoControl.InputBufferLength = inputLength;
        stack->Parameters.DeviceIoControl.OutputBufferLength = outputLength;
        ULONG size = std::max(inputLength, outputLength);
        if (size)
        {
            r->system_ = ExAllocatePoolWithTag(NonPagedPoolNx, size, 'tseT');
            std::memset(r->system_, 0, size);
            if (input && inputLength)
                std::memcpy(r->system_, input, inputLength);
            r->irp_->AssociatedIrp.SystemBuffer = r->system_;
        }
        r->output_ = output;
        r->outputLength_ = outputLength;
        r->irp_->RequestorMode = mode;
        r->irp_->PlatformProcess = process;
        if (process)
        {
            plat::nt::ProcessContext context(process);
            r->send();
        }
        else
        {
            r->send();
        }
        return r;
    }

    bool completed()
    {
        return KeReadStateEvent(&done_) != 0;
    }
    IO_STATUS_BLOCK wait()
    {
        if (irp_)
        {
            waitFor(&done_);
            if (system_)
            {
                if (output_ && NT_SUCCESS(status_.Status))
                    std::memcpy(output_, system_, std::min<ULONG_PTR>(status_.Information, outputLength_));
                ExFreePoolWithTag(system_, 'tseT');
                system_ = nullptr;
            }
            if (mdl_)
                IoFreeMdl(mdl_);
            mdl_ = nullptr;
            IoFreeIrp(irp_);
            irp_ = nullptr;
        }
        return status_;
    }
    NTSTATUS status()
    {
        return wait().Status;
    }
    KIRQL completionIrql() const
    {
        return irql_;
    }
    NTSTATUS dispatchStatus() const
    {
        return dispatchStatus_;
    }

  private:
    explicit Request(PDEVICE_OBJECT top) : top_(top)
    {
        irp_ = IoAllocateIrp(top->StackSize, FALSE);
        KeInitializeEvent(&done_, NotificationEvent, FALSE);
        plat::nt::setIrpOriginCompletion(irp_, completion, this);
    }
    void send()
    {
        dispatchStatus_ = IoCallDriver(top_, irp_);
    }
    static void completion(PIRP irp, PVOID context)
    {
        auto r = static_cast<Request *>(context);
        r->status_ = irp->IoStatus;
        r->irql_ = KeGetCurrentIrql();
        irp->MdlAddress = nullptr; // the request's own MDL, freed with it
        KeSetEvent(&r->done_, IO_NO_INCREMENT, FALSE);
    }

    PDEVICE_OBJECT top_;
    PIRP irp_ = nullptr;
    PMDL mdl_ = nullptr;
    void *system_ = nullptr;
    void *output_ = nullptr;
    ULONG outputLength_ = 0;
    KEVENT done_;
    IO_STATUS_BLOCK status_{};
    KIRQL irql_ = 0;
    NTSTATUS dispatchStatus_ = STATUS_SUCCESS;
};

inline IO_STATUS_BLOCK readWrite(PDEVICE_OBJECT top, UCHAR major, void *buffer, ULONG length, LONGLONG offset)
{
    return Request::readWrite(top, major, buffer, length, offset)->wait();
}

inline IO_STATUS_BLOCK control(PDEVICE_OBJECT top, ULONG code, const void *input, ULONG inputLength,
                               void *output, ULONG outputLength, PEPROCESS process = nullptr,
                               KPROCESSOR_MODE mode = KernelMode)
{
    return Request::control(top, code, input, inputLength, output, outputLength, process, mode)->wait();
}

inline size_t liveDevices()
{
    for (const plat::nt::LiveObjects &objects : plat::nt::liveObjects())
        if (objects.type == "Device")
            return objects.count;
    return 0;
}

// A virtual clock, a registry whose disk class lists the recording filter below the class driver,
// and a manager; the leak check runs when the test ends.
class StackTest : public ::testing::Test
{
  protected:
    StackTest()
    {
        Recorder::get().clear();
        loader.provide(L"recfilt", filterEntry);
        loader.provide(L"recfilt2", filterEntry);
        loader.provide(L"upfilt", filterEntry);
        loader.provide(L"badentry", failingEntry);
        registry.addService(L"recfilt");
        registry.setFilters(L"LowerFilters", {L"recfilt"});
    }

    void TearDown() override
    {
        if (manager)
        {
            if (manager->systemPowerState() == PowerSystemWorking)
            {
                EXPECT_EQ(manager->shutdown(), STATUS_SUCCESS);
            }
            manager.reset();
        }
        disks.clear();
        plat::Clock::get().waitUntilIdle();
        plat::nt::LeakReport leaks = plat::nt::checkKernelLeaks(mark);
        EXPECT_TRUE(leaks.clean()) << leaks.text();
        EXPECT_EQ(liveDevices(), devicesBefore);
    }

    ScsiDisk &addDisk(const char *kind = "hdd", uint64_t bytes = 64ull << 20, uint32_t sectorSize = 512)
    {
        disks.push_back(makeDisk(kind, bytes, static_cast<unsigned>(disks.size()), sectorSize));
        return *disks.back();
    }
    void boot()
    {
        manager = std::make_unique<PnpManager>(&loader);
        for (auto &disk : disks)
            ASSERT_EQ(manager->addDisk(*disk), STATUS_SUCCESS);
        Recorder::get().reset();
    }
    PDEVICE_OBJECT top(const ScsiDisk &disk)
    {
        std::optional<DiskNode> node = manager->node(disk);
        return node ? node->stack.back() : nullptr;
    }
    PDEVICE_OBJECT physicalDrive(ULONG n)
    {
        return plat::nt::lookupDevice(L"\\??\\PhysicalDrive" + std::to_wstring(n));
    }

    plat::ScopedVirtualClock clock;
    plat::nt::KernelMark mark = plat::nt::kernelMark();
    size_t devicesBefore = liveDevices();
    Registry registry;
    TestLoader loader;
    std::vector<std::unique_ptr<ScsiDisk>> disks;
    std::unique_ptr<PnpManager> manager;
};

} // namespace stacktest
