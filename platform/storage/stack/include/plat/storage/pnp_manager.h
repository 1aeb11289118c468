// The PnP and power manager of the storage stack: it builds one device node per disk and drives
// the nodes through start, stop, removal and the system's power transitions, sending the IRPs in
// the order Windows sends them and waiting for each to complete.
//
// Building a node: the port driver enumerates the disk as a PDO; the manager asks it for its ids
// (IRP_MN_QUERY_ID) and capabilities, then reads the disk class key
// (\Registry\Machine\SYSTEM\CurrentControlSet\Control\Class\{4d36e967-...}) for "LowerFilters"
// and "UpperFilters" (REG_MULTI_SZ) and each filter's service key (Services\<name>: "ImagePath",
// "Start", "Type"). Each driver is loaded once, through the DriverLoader. As on Windows a filter
// that cannot be had fails the device rather than being skipped: no AddDevice runs and the node
// keeps its PDO with a problem code (19 when the service key is missing or not a driver's, 32
// when the service is disabled, 39 when loading fails). Otherwise the lower filters' AddDevice
// run in the listed order, then the disk class driver's, then the upper filters'; an AddDevice
// that fails is problem 31. IRP_MN_START_DEVICE goes to the top of the stack (a failure is
// problem 10), and then IRP_MN_QUERY_CAPABILITIES. A node that fails after AddDevice ran gets
// IRP_MN_REMOVE_DEVICE, so its drivers delete their devices. Either way the PDO stays until the
// disk is removed or the system shuts down.
//
// Power: a sleep (S3) or hibernation (S4) sends IRP_MN_QUERY_POWER and then IRP_MN_SET_POWER for the
// system state to the top of every started stack, the last built first (a failed query vetoes
// the transition); S0 sends IRP_MN_SET_POWER to every stack in the order they were built. The disk
// class driver turns these into device power IRPs. Shutdown sends the shutdown notifications
// (IRP_MJ_SHUTDOWN to every registered device), then S5 set-power, then removes every device
// (query-remove and remove, top-down; every driver deletes and detaches its own device; the PDO
// goes last), and finally unloads the drivers: DriverUnload where a loaded driver set it, then
// DriverLoader::unload; the class and port drivers last.
//
// Device properties: while a node exists, IoGetDeviceProperty on its PDO answers from what the
// manager learnt: the hardware and compatible ids, enumerator name ("SCSI" or "USBSTOR"),
// physical device object name, bus type GUID (USB disks only; STATUS_OBJECT_NAME_NOT_FOUND
// otherwise), location, driver key, friendly name, address, removal policy, class, class GUID,
// description and manufacturer.
//
// Threads: the manager is thread-safe. Its IRPs run at PASSIVE_LEVEL on a participant thread of the
// clock, one operation at a time; each call waits for its operation. A test thread waiting on the
// virtual clock moves time to the next deadline whenever the system is idle, so an operation
// that needs time (a retry delay, a disk's latency) finishes; one that cannot finish at all is a
// violation rather than a hang. Operations may not be called from a driver's dispatch routine.
#pragma once

#include "ntddk.h"
#include "plat/storage/disk_class.h"
#include "plat/storage/port_driver.h"
#include "plat/storage/scsi_disk.h"

#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace plat::storage
{

// Loads the driver of a service: makes its driver object (createDriverObject) and runs its
// DriverEntry with the registry path. The kernel host loads driver files; tests register drivers
// that live in the test.
class DriverLoader
{
  public:
    virtual ~DriverLoader() = default;
    virtual NTSTATUS load(const std::wstring &serviceName, const std::wstring &imagePath,
                          const std::wstring &registryPath, PDRIVER_OBJECT *driver) = 0;
    // After the driver's DriverUnload (if any) ran and its devices are gone: frees the object.
    virtual void unload(PDRIVER_OBJECT driver) = 0;
};

// Device Manager problem codes of a node.
namespace problem
{
constexpr ULONG None = 0;
constexpr ULONG FailedStart = 10;
constexpr ULONG Registry = 19;
constexpr ULONG FailedAdd = 31;
constexpr ULONG DisabledService = 32;
constexpr ULONG DriverFailedLoad = 39;
} // namespace problem

enum class NodeState
{
    Started,
    Stopped,
    SurpriseRemoved,
    Failed,
};

// A snapshot of a node. The device pointers are valid while the node exists.
struct DiskNode
{
    ScsiDisk *disk = nullptr;
    PDEVICE_OBJECT pdo = nullptr;
    std::vector<PDEVICE_OBJECT> stack; // the PDO first, the top last
    PDEVICE_OBJECT fdo = nullptr;      // the disk class driver's device
    std::optional<ULONG> diskNumber;   // PhysicalDrive<N>
    NodeState state = NodeState::Failed;
    ULONG problem = problem::None;
    NTSTATUS problemStatus = STATUS_SUCCESS;
    std::wstring deviceId;
    std::wstring instanceId;
    std::vector<std::wstring> hardwareIds;
    std::vector<std::wstring> compatibleIds;
    DEVICE_CAPABILITIES capabilities{};
};

class PnpManager
{
  public:
    // Without a loader no filter can be loaded.
    explicit PnpManager(DriverLoader *loader = nullptr);
    // Shuts down first if that has not happened.
    ~PnpManager();
    PnpManager(const PnpManager &) = delete;
    PnpManager &operator=(const PnpManager &) = delete;

    // Builds and starts the node of a disk (at boot or hot plug). The disk must outlive its node.
    // The status of the start, or of what kept the node from being built.
    NTSTATUS addDisk(ScsiDisk &disk);

    // S0 <-> S3 and S0 <-> S4. Others are STATUS_INVALID_PARAMETER, a transition from a state the
    // system is not in STATUS_INVALID_DEVICE_STATE; a veto returns the vetoing status.
    NTSTATUS setSystemPowerState(SYSTEM_POWER_STATE state);
    SYSTEM_POWER_STATE systemPowerState() const;

    // S5: see above. The system must be in S0. Later calls return STATUS_INVALID_DEVICE_STATE.
    NTSTATUS shutdown();

    // The disk leaves the bus (ScsiDisk::surpriseRemove) and its stack gets IRP_MN_SURPRISE_REMOVAL.
    NTSTATUS surpriseRemove(ScsiDisk &disk);
    // Once the last handle to a surprise-removed disk is closed: IRP_MN_REMOVE_DEVICE, and the node
    // goes.
    NTSTATUS completeRemoval(ScsiDisk &disk);
    // An orderly removal: query-remove (a veto cancels it and is returned), remove, and the node goes.
    NTSTATUS removeDisk(ScsiDisk &disk);
    // Rebalance: query-stop (a veto cancels it and is returned) and stop; startDisk starts it again.
    NTSTATUS stopDisk(ScsiDisk &disk);
    NTSTATUS startDisk(ScsiDisk &disk);

    std::optional<DiskNode> node(const ScsiDisk &disk) const;
    std::vector<DiskNode> nodes() const;
    // What the shutdown is doing now ("" before it starts), for a host whose shutdown does not end.
    std::string shutdownStep() const;
    // The driver object loaded for a service (case-insensitive), or null.
    PDRIVER_OBJECT loadedDriver(const std::wstring &service) const;

    // The built-in drivers, until shutdown.
    PortDriver &portDriver()
    {
        return *port_;
    }
    DiskClassDriver &classDriver()
    {
        return *class_;
    }

  private:
    struct Node;
    struct Loaded
    {
        std::wstring service;
        PDRIVER_OBJECT driver;
    };
    struct Operation;

    NTSTATUS call(std::function<NTSTATUS()> operation);
    void run();

    NTSTATUS doAddDisk(ScsiDisk &disk);
    NTSTATUS doSetPower(SYSTEM_POWER_STATE state);
    NTSTATUS doShutdown();
    NTSTATUS doSurpriseRemove(ScsiDisk &disk);
    NTSTATUS doRemove(ScsiDisk &disk, bool orderly);
    NTSTATUS doStop(ScsiDisk &disk);
    NTSTATUS doStart(ScsiDisk &disk);

    Node *find(const ScsiDisk &disk) const;
    NTSTATUS driverFor(const std::wstring &service, PDRIVER_OBJECT *driver, ULONG *problemCode);
    NTSTATUS startNode(Node &node);
    void deleteNode(Node &node);
    void refresh(Node &node);
    DiskNode snapshot(const Node &node) const;

    DriverLoader *loader_;
    std::unique_ptr<PortDriver> port_;
    std::unique_ptr<DiskClassDriver> class_;

    mutable std::mutex mutex_; // guards what the snapshots read: the nodes and the power state
    std::vector<std::unique_ptr<Node>> nodes_;
    std::vector<Loaded> loaded_;
    SYSTEM_POWER_STATE power_ = PowerSystemWorking;
    bool shutDown_ = false;
    std::string shutdownStep_;
    ULONG nextInstance_ = 0;

    std::mutex queueMutex_;
    std::deque<Operation *> queue_;
    bool stopping_ = false;
    KEVENT work_;
    std::thread thread_;
    std::thread::id threadId_;
};

} // namespace plat::storage
