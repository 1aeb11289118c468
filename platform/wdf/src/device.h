// Framework devices, internal to the framework: the WDFDEVICE_INIT record, the device with its WDM
// device object, queues, default target and file objects, and the framework's WDM entry points
// (AddDevice and the dispatch routine of every major function).
//
// Locks: the device's I/O spin lock guards its queues' lists and counts, the dispatch table and the
// file objects; the PnP lock (a synchronization event, so its waits run on the clock) serialises the
// PnP and power callbacks. A device counts the IRPs inside its dispatch routine and its live
// received requests; removal and a control device's deletion wait for that count to drop to zero.
#pragma once

#include "object.h"
#include "plat/security.h"

#include <atomic>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace plat::wdf
{
class Device;
}

struct WDFDEVICE_INIT
{
    plat::wdf::Driver *driver = nullptr;
    bool control = false;
    bool consumed = false;
    PDEVICE_OBJECT pdo = nullptr;
    bool filter = false;
    WDF_PNPPOWER_EVENT_CALLBACKS pnp{};
    bool fileConfigured = false;
    WDF_FILEOBJECT_CONFIG fileConfig{};
    WDF_OBJECT_ATTRIBUTES fileAttributes{};
    bool fileAttributesGiven = false;
    WDF_OBJECT_ATTRIBUTES requestAttributes{};
    bool requestAttributesGiven = false;
    PFN_WDF_IO_IN_CALLER_CONTEXT inCallerContext = nullptr;
    struct Preprocess
    {
        PFN_WDFDEVICE_WDM_IRP_PREPROCESS routine = nullptr;
        std::vector<UCHAR> minors; // empty: all
    };
    Preprocess preprocess[IRP_MJ_MAXIMUM_FUNCTION + 1];
    std::wstring name;
    DEVICE_TYPE deviceType = FILE_DEVICE_UNKNOWN;
    bool deviceTypeGiven = false;
    ULONG characteristics = 0;
    bool exclusive = false;
    WDF_DEVICE_IO_TYPE ioType = WdfDeviceIoBuffered;
    std::optional<GUID> deviceClass;
    std::wstring sddl;
    PFN_WDF_DEVICE_SHUTDOWN_NOTIFICATION shutdown = nullptr;
    UCHAR shutdownFlags = 0;
    plat::wdf::Device *created = nullptr; // by WdfDeviceCreate, for AddDevice
};

namespace plat::wdf
{

class Queue;
class IoTarget;
class Request;
class FileObject;

class Device : public Object
{
  public:
    static constexpr Kind kKind = Kind::Device;

    enum class Pnp : uint8_t
    {
        Added,
        Started,
        StopPending,
        Stopped,
        RemovePending,
        SurpriseRemoved,
        Removed,
    };

    explicit Device(const WDFDEVICE_INIT &init);

    // Builds the WDM device object (and, for a PnP device, attaches it and makes its default
    // target). Called once by WdfDeviceCreate after the object is attached under the driver.
    NTSTATUS build();

    static Device *fromWdm(PDEVICE_OBJECT deviceObject);

    bool control() const
    {
        return init_.control;
    }
    bool filter() const
    {
        return init_.filter;
    }
    const WDFDEVICE_INIT &init() const
    {
        return init_;
    }
    PDEVICE_OBJECT wdm() const
    {
        return wdm_;
    }
    PDEVICE_OBJECT lower() const
    {
        return lower_;
    }
    PDEVICE_OBJECT pdo() const
    {
        return init_.pdo;
    }
    IoTarget *defaultTarget() const
    {
        return defaultTarget_;
    }
    Queue *defaultQueue();
    bool inD0() const
    {
        return powerState_.load() == WdfPowerDeviceD0;
    }

    // The device's spin lock: its queues, dispatch table and file objects (a queue has its own).
    KIRQL lock();
    void unlock(KIRQL irql);
    PKSPIN_LOCK ioLock()
    {
        return &ioLock_;
    }

    // ---- queues ----
    NTSTATUS addQueue(Queue *queue, bool isDefault);
    void removeQueue(Queue *queue);
    NTSTATUS configureDispatching(Queue *queue, WDF_REQUEST_TYPE type);
    Queue *queueFor(WDF_REQUEST_TYPE type);
    std::vector<Queue *> queues();

    // ---- I/O accounting ----
    void enter()
    {
        ++outstanding_;
    }
    void leave()
    {
        if (--outstanding_ == 0 && closing_.load())
            KeSetEvent(&drained_, IO_NO_INCREMENT, FALSE);
    }
    void countReceived()
    {
        ++counts_.received;
    }
    void countCompleted()
    {
        ++counts_.completed;
    }
    void countForgotten()
    {
        ++counts_.forgotten;
    }
    struct Counts
    {
        std::atomic<uint64_t> received{0};
        std::atomic<uint64_t> completed{0};
        std::atomic<uint64_t> forgotten{0};
        std::atomic<uint64_t> passedDown{0};
    };
    const Counts &counts() const
    {
        return counts_;
    }

    // ---- requests ----
    // A received request for the IRP, or null (the IRP is then completed with the failure).
    Request *receive(PIRP irp);
    NTSTATUS enqueue(Request *request);
    // Passes the IRP down unchanged.
    NTSTATUS passDown(PIRP irp);

    // ---- dispatch ----
    static NTSTATUS dispatch(PDEVICE_OBJECT deviceObject, PIRP irp);
    static NTSTATUS addDevice(PDRIVER_OBJECT driverObject, PDEVICE_OBJECT physicalDeviceObject);
    // The framework's handling of an IRP, after the preprocess callback.
    NTSTATUS handleIrp(PIRP irp);

    // ---- file objects ----
    FileObject *fileObjectFor(PFILE_OBJECT fileObject);
    // A create failed: its file object goes.
    void dropFile(PFILE_OBJECT fileObject);

    // Deleting after a failed EvtDriverDeviceAdd.
    void abandonAdd()
    {
        pnpState_ = Pnp::Removed;
    }

    void finishInitializing();
    NTSTATUS createSymbolicLink(PCUNICODE_STRING name);

  protected:
    void beginDispose(const char *call) override;
    void dispose() override;

  private:
    NTSTATUS handleIo(PIRP irp);
    NTSTATUS handleFile(PIRP irp);
    NTSTATUS handleShutdown(PIRP irp);
    NTSTATUS handlePnp(PIRP irp);
    NTSTATUS handlePower(PIRP irp);
    NTSTATUS complete(PIRP irp, NTSTATUS status, ULONG_PTR information = 0);
    NTSTATUS forwardAndWait(PIRP irp, bool power);

    // Under the PnP lock.
    void lockPnp();
    void unlockPnp();
    NTSTATUS startLocal();
    void powerDown(WDF_POWER_DEVICE_STATE target, ULONG action);
    void powerUp(WDF_POWER_DEVICE_STATE previous);
    void releaseHardware();
    void stopAllQueuesForRemoval();
    void waitForRequests();
    WDF_POWER_DEVICE_STATE exitTarget(PIO_STACK_LOCATION stack) const;

    WDFDEVICE_INIT init_;
    PDEVICE_OBJECT wdm_ = nullptr;
    PDEVICE_OBJECT lower_ = nullptr;
    bool attached_ = false;
    IoTarget *defaultTarget_ = nullptr;
    std::wstring symbolicLink_;
    bool shutdownRegistered_ = false;

    KSPIN_LOCK ioLock_;
    std::vector<Queue *> queues_;
    // Changed under the I/O lock, read without it by every request.
    std::atomic<Queue *> defaultQueue_{nullptr};
    std::atomic<Queue *> dispatch_[4] = {}; // read, write, device control, internal device control
    std::map<PFILE_OBJECT, FileObject *> files_;

    KEVENT pnpLock_;
    Pnp pnpState_ = Pnp::Added;
    std::atomic<WDF_POWER_DEVICE_STATE> powerState_{WdfPowerDeviceD3Final};
    bool hardwarePrepared_ = false;
    SYSTEM_POWER_STATE systemTarget_ = PowerSystemWorking;
    LONG usage_[WdfSpecialFileMax] = {};

    std::atomic<LONG> outstanding_{0};
    std::atomic<bool> leftForRemove_{false}; // the remove IRP gave up its own count early
    std::atomic<bool> closing_{false};
    KEVENT drained_; // notification: closing and nothing outstanding
    Counts counts_;
};

class FileObject : public Object
{
  public:
    static constexpr Kind kKind = Kind::FileObject;

    FileObject(Device *device, PFILE_OBJECT fileObject)
        : Object(Kind::FileObject, false), device_(device), wdm_(fileObject)
    {
    }
    Device *device() const
    {
        return device_;
    }
    PFILE_OBJECT wdm() const
    {
        return wdm_;
    }

  private:
    Device *device_;
    PFILE_OBJECT wdm_;
};

} // namespace plat::wdf
