// A simulated PC with the driver registered as the lower filter of the disk class, booted inside
// the test, and the means to reach into it: the driver's and each filter device's context, and SRBs
// and IRPs sent into a disk's stack the way the drivers around the filter send them.
//
// The driver comes from the test program itself (its DriverEntry) or, with fromFile, from the built
// Pelmora.sys on the machine's drive C:; the contexts of a driver loaded from the file are that
// module's own and are not reachable from here. Every test ends with a shutdown that must leave
// nothing behind.
#pragma once

#include "driver.h"
#include "driver_entry.h"

#include "plat/clock.h"
#include "plat/hive.h"
#include "plat/machine/folder.h"
#include "plat/machine/host.h"
#include "plat/nt/io.h"
#include "plat/nt/kernel.h"
#include "plat/testing/temp_dir.h"
#include "plat/wdf/io.h"
#include "ntddscsi.h"
#include "scsi.h"
#include "srb.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <cwchar>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace drvtest
{

constexpr const wchar_t *kClassKey =
    L"SYSTEM\\CurrentControlSet\\Control\\Class\\{4d36e967-e325-11ce-bfc1-08002be10318}";
constexpr const wchar_t *kServiceKey = L"SYSTEM\\CurrentControlSet\\Services\\Pelmora";

struct MachineSettings
{
    std::vector<plat::machine::DiskRequest> disks{{"hdd", 64ULL << 20}};
    ULONGLONG memoryMb = 4096;
    plat::machine::SafeMode safeMode = plat::machine::SafeMode::Off;
    // Values of the service key's Parameters; a missing key leaves the driver's defaults.
    std::map<std::wstring, ULONG> parameters{{L"Value", 0}};
    bool fromFile = false;
    bool serveSocket = false;
};

inline void setValue(plat::hive::Hive &hive, const std::wstring &key, const std::wstring &name, ULONG type,
                     const void *data, size_t size)
{
    std::wstring path;
    ASSERT_EQ(hive.createKey(L"", key, {false, true}, &path, nullptr), STATUS_SUCCESS);
    ASSERT_EQ(hive.setValue(path, name, type, data, size), STATUS_SUCCESS);
}

inline std::optional<ULONG> readServiceValue(const std::filesystem::path &machine, const std::wstring &subkey,
                                             const std::wstring &name)
{
    plat::hive::Hive hive(machine);
    std::wstring key;
    plat::hive::Value value;
    if (hive.openKey(L"", std::wstring(kServiceKey) + L"\\" + subkey, &key) != STATUS_SUCCESS ||
        hive.queryValue(key, name, &value) != STATUS_SUCCESS || value.data.size() != sizeof(ULONG))
        return std::nullopt;
    ULONG result;
    std::memcpy(&result, value.data.data(), sizeof(result));
    return result;
}

// Configures a disk by its identifier in entry `entry` of the service key's device table, with one
// area over the whole disk, in the cache map: it is cached from the next boot on.
inline void configureDisk(const std::filesystem::path &machine, size_t entry, const std::wstring &identifier)
{
    plat::hive::Hive hive(machine);
    std::wstring key = kServiceKey;
    wchar_t name[8];
    std::swprintf(name, 8, L"D%02zu", entry);
    key += L"\\Device\\" + std::wstring(name);
    setValue(hive, key, L"Identifier", REG_SZ, identifier.c_str(), (identifier.size() + 1) * sizeof(wchar_t));
    ULONG flags = 0x108000;
    setValue(hive, key, L"OFlags", REG_DWORD, &flags, sizeof(flags));
    // One area over the whole disk: its end is cut to the disk's capacity.
    const std::pair<const wchar_t *, ULONG> area[] = {
        {L"StartLBA_L", 0}, {L"EndLBA_L", 0xFFFFFFFF}, {L"EndLBA_H", 0}, {L"Flags", 0}};
    for (const auto &[name, value] : area)
        setValue(hive, key + L"\\A0", name, REG_DWORD, &value, sizeof(value));
}

class PelmoraMachine
{
  public:
    explicit PelmoraMachine(const MachineSettings &settings) : settings_(settings)
    {
        plat::machine::MachineConfig config;
        config.memoryMb = settings.memoryMb;
        config.safeMode = settings.safeMode;
        std::string error;
        created_ = plat::machine::createMachine(folder_, config, &error, settings.disks);
        EXPECT_TRUE(created_) << error;
        if (!created_)
            return;
        plat::hive::Hive hive(folder_);
        const wchar_t filters[] = L"Pelmora\0";
        setValue(hive, kClassKey, L"LowerFilters", REG_MULTI_SZ, filters, sizeof(filters));
        const wchar_t image[] = L"System32\\drivers\\Pelmora.sys";
        ULONG kernelDriver = 1, bootStart = 0;
        setValue(hive, kServiceKey, L"ImagePath", REG_EXPAND_SZ, image, sizeof(image));
        setValue(hive, kServiceKey, L"Type", REG_DWORD, &kernelDriver, sizeof(kernelDriver));
        setValue(hive, kServiceKey, L"Start", REG_DWORD, &bootStart, sizeof(bootStart));
        for (const auto &[name, value] : settings.parameters)
            setValue(hive, std::wstring(kServiceKey) + L"\\Parameters", name, REG_DWORD, &value,
                     sizeof(value));
        if (settings.fromFile)
        {
            std::filesystem::create_directories(folder_ / "drives/C/Windows/System32/drivers");
            std::filesystem::copy_file(PELMORA_SYS,
                                       folder_ / "drives/C/Windows/System32/drivers/Pelmora.sys");
        }
        machine_ = std::make_unique<plat::machine::Machine>(folder_);
        if (!settings.fromFile)
            machine_->registerDriver(L"Pelmora", DriverEntry);
        machine_->setServeSocket(settings.serveSocket);
    }
    ~PelmoraMachine()
    {
        if (machine_ && machine_->running())
            machine_->shutdown();
    }

    bool boot()
    {
        std::string error;
        bool booted = created_ && machine_->boot(&error);
        EXPECT_TRUE(booted) << error;
        return booted;
    }
    const plat::nt::LeakReport &shutdown()
    {
        return machine_->shutdown();
    }

    plat::machine::Machine &machine()
    {
        return *machine_;
    }
    plat::storage::PnpManager &pnp()
    {
        return machine_->pnp();
    }
    plat::storage::ScsiDisk &disk(size_t index)
    {
        return machine_->disk(index);
    }
    const std::filesystem::path &folder() const
    {
        return folder_;
    }

    std::vector<PDEVICE_OBJECT> stack(size_t index)
    {
        auto node = machine_->pnp().node(machine_->disk(index));
        return node ? node->stack : std::vector<PDEVICE_OBJECT>{};
    }
    // The filter device sits right above the disk's PDO.
    PDEVICE_OBJECT filterObject(size_t index)
    {
        std::vector<PDEVICE_OBJECT> devices = stack(index);
        return devices.size() == 3 ? devices[1] : nullptr;
    }
    PDEVICE_OBJECT top(size_t index)
    {
        std::vector<PDEVICE_OBJECT> devices = stack(index);
        return devices.empty() ? nullptr : devices.back();
    }
    WDFDEVICE filterDevice(size_t index)
    {
        PDEVICE_OBJECT object = filterObject(index);
        return object ? plat::wdf::frameworkDevice(object) : nullptr;
    }
    PQB_DEV_CTX filter(size_t index)
    {
        WDFDEVICE device = filterDevice(index);
        return device ? getDeviceContext(device) : nullptr;
    }
    // The driver loaded from the test program.
    PQB_DRV_CTX driver()
    {
        return getDriverContext(WdfGetDriver());
    }

  private:
    plat::testing::TempDir dir_;
    std::filesystem::path folder_ = dir_.path() / "pc";
    MachineSettings settings_;
    bool created_ = false;
    std::unique_ptr<plat::machine::Machine> machine_;
};

// Waits for an event from the test thread; on the virtual clock time moves on while the system is
// idle, so a request that waits for time finishes, and one that can never finish fails the test.
inline bool waitFor(PKEVENT event)
{
    plat::Clock &clock = plat::Clock::get();
    if (clock.mode() == plat::Clock::Mode::Virtual && !plat::Clock::isParticipant())
    {
        for (;;)
        {
            clock.waitUntilIdle();
            if (KeReadStateEvent(event))
                return true;
            if (!clock.advanceToNextDeadline())
                return false;
        }
    }
    KeWaitForSingleObject(event, Executive, KernelMode, FALSE, nullptr);
    return true;
}

// One SRB sent into a stack in its own IRP, as the disk class driver sends it; it completes into
// this object. The data buffer is non-paged memory described by an MDL.
class Srb
{
  public:
    static std::unique_ptr<Srb> function(UCHAR function, ULONG flags = 0)
    {
        auto srb = std::unique_ptr<Srb>(new Srb(0));
        srb->srb_.Function = function;
        srb->srb_.SrbFlags = flags;
        return srb;
    }
    static std::unique_ptr<Srb> command(std::vector<UCHAR> cdb, ULONG dataLength, ULONG flags)
    {
        auto srb = std::unique_ptr<Srb>(new Srb(dataLength));
        srb->srb_.Function = SRB_FUNCTION_EXECUTE_SCSI;
        srb->srb_.SrbFlags = flags | (dataLength ? SRB_FLAGS_DATA_IN : 0);
        srb->srb_.CdbLength = static_cast<UCHAR>(cdb.size());
        std::memcpy(srb->srb_.Cdb, cdb.data(), cdb.size());
        return srb;
    }
    static std::unique_ptr<Srb> read10(ULONG lba, USHORT blocks, ULONG flags = 0)
    {
        return command({SCSIOP_READ, 0, UCHAR(lba >> 24), UCHAR(lba >> 16), UCHAR(lba >> 8), UCHAR(lba), 0,
                        UCHAR(blocks >> 8), UCHAR(blocks), 0},
                       blocks * 512u, flags);
    }

    static std::unique_ptr<Srb> write10(ULONG lba, USHORT blocks, const UCHAR *data)
    {
        auto srb = command({SCSIOP_WRITE, 0, UCHAR(lba >> 24), UCHAR(lba >> 16), UCHAR(lba >> 8), UCHAR(lba),
                            0, UCHAR(blocks >> 8), UCHAR(blocks), 0},
                           blocks * 512u, 0);
        srb->srb_.SrbFlags = SRB_FLAGS_DATA_OUT;
        std::memcpy(srb->data_.data(), data, blocks * 512u);
        return srb;
    }

    ~Srb()
    {
        wait();
        if (mdl_)
            IoFreeMdl(mdl_);
        if (irp_)
            IoFreeIrp(irp_);
    }
    Srb(const Srb &) = delete;
    Srb &operator=(const Srb &) = delete;

    void send(PDEVICE_OBJECT device)
    {
        irp_ = IoAllocateIrp(device->StackSize, FALSE);
        ASSERT_NE(irp_, nullptr);
        srb_.OriginalRequest = irp_;
        if (!data_.empty())
        {
            mdl_ = IoAllocateMdl(data_.data(), static_cast<ULONG>(data_.size()), FALSE, FALSE, irp_);
            MmBuildMdlForNonPagedPool(mdl_);
        }
        PIO_STACK_LOCATION stack = IoGetNextIrpStackLocation(irp_);
        stack->MajorFunction = IRP_MJ_SCSI;
        stack->Parameters.Scsi.Srb = &srb_;
        plat::nt::setIrpOriginCompletion(irp_, completion, this);
        IoCallDriver(device, irp_);
    }
    bool completed()
    {
        return KeReadStateEvent(&done_) != 0;
    }
    NTSTATUS wait()
    {
        if (irp_ && !waited_)
        {
            EXPECT_TRUE(waitFor(&done_)) << "the SRB can never complete";
            waited_ = true;
        }
        return status_.Status;
    }
    const SCSI_REQUEST_BLOCK &srb() const
    {
        return srb_;
    }
    const std::vector<UCHAR> &data() const
    {
        return data_;
    }

  private:
    explicit Srb(ULONG dataLength) : data_(dataLength)
    {
        std::memset(&srb_, 0, sizeof(srb_));
        srb_.Length = sizeof(SCSI_REQUEST_BLOCK);
        srb_.DataTransferLength = dataLength;
        srb_.DataBuffer = dataLength ? data_.data() : nullptr;
        srb_.SenseInfoBuffer = sense_;
        srb_.SenseInfoBufferLength = sizeof(sense_);
        srb_.TimeOutValue = 30;
        KeInitializeEvent(&done_, NotificationEvent, FALSE);
    }
    static void completion(PIRP irp, PVOID context)
    {
        auto self = static_cast<Srb *>(context);
        self->status_ = irp->IoStatus;
        irp->MdlAddress = nullptr; // the MDL is this object's
        KeSetEvent(&self->done_, IO_NO_INCREMENT, FALSE);
    }

    SCSI_REQUEST_BLOCK srb_;
    UCHAR sense_[18] = {};
    std::vector<UCHAR> data_;
    PIRP irp_ = nullptr;
    PMDL mdl_ = nullptr;
    KEVENT done_;
    IO_STATUS_BLOCK status_{};
    bool waited_ = false;
};

// A PnP IRP sent to the top of a stack and waited for.
inline NTSTATUS sendPnp(PDEVICE_OBJECT top, UCHAR minor, void (*fill)(PIO_STACK_LOCATION) = nullptr)
{
    PIRP irp = IoAllocateIrp(top->StackSize, FALSE);
    struct Done
    {
        KEVENT event;
        NTSTATUS status = STATUS_PENDING;
    } done;
    KeInitializeEvent(&done.event, NotificationEvent, FALSE);
    irp->IoStatus.Status = STATUS_NOT_SUPPORTED;
    PIO_STACK_LOCATION stack = IoGetNextIrpStackLocation(irp);
    stack->MajorFunction = IRP_MJ_PNP;
    stack->MinorFunction = minor;
    if (fill)
        fill(stack);
    plat::nt::setIrpOriginCompletion(
        irp,
        [](PIRP completed, PVOID context) {
            auto d = static_cast<Done *>(context);
            d->status = completed->IoStatus.Status;
            KeSetEvent(&d->event, IO_NO_INCREMENT, FALSE);
        },
        &done);
    IoCallDriver(top, irp);
    EXPECT_TRUE(waitFor(&done.event));
    IoFreeIrp(irp);
    return done.status;
}

inline NTSTATUS notifyPagingFile(PDEVICE_OBJECT top, bool inPath)
{
    return sendPnp(top, IRP_MN_DEVICE_USAGE_NOTIFICATION,
                   inPath ? +[](PIO_STACK_LOCATION s) {
                       s->Parameters.UsageNotification.Type = DeviceUsageTypePaging;
                       s->Parameters.UsageNotification.InPath = TRUE;
                   }
                          : +[](PIO_STACK_LOCATION s) {
                                s->Parameters.UsageNotification.Type = DeviceUsageTypePaging;
                                s->Parameters.UsageNotification.InPath = FALSE;
                            });
}

} // namespace drvtest

namespace drvtest
{

// The input and output of an IOCTL_SCSI_PASS_THROUGH READ (10) of `blocks` sectors at `lba`: the
// structure, 32 bytes of sense, then the data.
inline std::vector<UCHAR> passThroughReadRecord(ULONG lba, USHORT blocks)
{
    const ULONG bytes = blocks * 512u;
    std::vector<UCHAR> record(sizeof(SCSI_PASS_THROUGH) + 32 + bytes);
    auto spt = reinterpret_cast<PSCSI_PASS_THROUGH>(record.data());
    spt->Length = sizeof(SCSI_PASS_THROUGH);
    spt->CdbLength = 10;
    spt->SenseInfoLength = 32;
    spt->SenseInfoOffset = sizeof(SCSI_PASS_THROUGH);
    spt->DataIn = SCSI_IOCTL_DATA_IN;
    spt->DataTransferLength = bytes;
    spt->DataBufferOffset = sizeof(SCSI_PASS_THROUGH) + 32;
    spt->TimeOutValue = 30;
    const UCHAR cdb[10] = {SCSIOP_READ, 0, UCHAR(lba >> 24),   UCHAR(lba >> 16), UCHAR(lba >> 8),
                           UCHAR(lba),  0, UCHAR(blocks >> 8), UCHAR(blocks),    0};
    std::memcpy(spt->Cdb, cdb, sizeof(cdb));
    return record;
}

// A METHOD_BUFFERED device control sent into a stack in its own IRP, optionally from a user
// process (whose context it is sent in); completes into this object.
class Control
{
  public:
    Control(ULONG code, const void *input, ULONG inputLength, ULONG outputLength, PEPROCESS process = nullptr)
        : code_(code), inputLength_(inputLength), outputLength_(outputLength), process_(process)
    {
        system_.assign(std::max(inputLength, outputLength), 0);
        if (inputLength)
            std::memcpy(system_.data(), input, inputLength);
        KeInitializeEvent(&done_, NotificationEvent, FALSE);
    }
    ~Control()
    {
        wait();
        if (irp_)
            IoFreeIrp(irp_);
    }
    Control(const Control &) = delete;
    Control &operator=(const Control &) = delete;

    void send(PDEVICE_OBJECT device)
    {
        irp_ = IoAllocateIrp(device->StackSize, FALSE);
        ASSERT_NE(irp_, nullptr);
        PIO_STACK_LOCATION stack = IoGetNextIrpStackLocation(irp_);
        stack->MajorFunction = IRP_MJ_DEVICE_CONTROL;
        stack->Parameters.DeviceIoControl.IoControlCode = code_;
        stack->Parameters.DeviceIoControl.InputBufferLength = inputLength_;
        stack->Parameters.DeviceIoControl.OutputBufferLength = outputLength_;
        irp_->AssociatedIrp.SystemBuffer = system_.empty() ? nullptr : system_.data();
        irp_->RequestorMode = process_ ? UserMode : KernelMode;
        irp_->PlatformProcess = process_;
        plat::nt::setIrpOriginCompletion(irp_, completion, this);
        if (process_)
        {
            plat::nt::ProcessContext context(process_);
            IoCallDriver(device, irp_);
        }
        else
        {
            IoCallDriver(device, irp_);
        }
    }
    BOOLEAN cancel()
    {
        return IoCancelIrp(irp_);
    }
    bool completed()
    {
        return KeReadStateEvent(&done_) != 0;
    }
    NTSTATUS wait()
    {
        if (irp_ && !waited_)
        {
            EXPECT_TRUE(waitFor(&done_)) << "the request can never complete";
            waited_ = true;
        }
        return status_.Status;
    }
    const UCHAR *output() const
    {
        return system_.data();
    }

  private:
    static void completion(PIRP irp, PVOID context)
    {
        auto self = static_cast<Control *>(context);
        self->status_ = irp->IoStatus;
        KeSetEvent(&self->done_, IO_NO_INCREMENT, FALSE);
    }

    ULONG code_;
    ULONG inputLength_;
    ULONG outputLength_;
    PEPROCESS process_;
    std::vector<UCHAR> system_;
    PIRP irp_ = nullptr;
    KEVENT done_;
    IO_STATUS_BLOCK status_{};
    bool waited_ = false;
};

} // namespace drvtest
