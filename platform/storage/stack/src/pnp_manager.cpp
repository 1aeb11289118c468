// The PnP and power manager: device nodes, their IRPs, and its worker thread.
#include "plat/storage/pnp_manager.h"

#include "plat/clock.h"
#include "plat/fatal.h"
#include "plat/nt/io.h"
#include "plat/wstr.h"
#include "pnp_internal.h"
#include "stack_internal.h"

#include <algorithm>
#include <cstring>

namespace plat::storage
{
namespace
{

constexpr ULONG kServiceKernelDriver = 1;
constexpr ULONG kServiceFileSystemDriver = 2;
constexpr ULONG kServiceDisabled = 4;
constexpr NTSTATUS kStatusPlugPlayNoDevice = static_cast<NTSTATUS>(0xC000025EL);

void originDone(PIRP, PVOID context)
{
    KeSetEvent(static_cast<PKEVENT>(context), IO_NO_INCREMENT, FALSE);
}

// Sends an IRP the way the PnP and power managers do: to the top of the stack, with the status
// preset to STATUS_NOT_SUPPORTED, and waits for it.
template <class Setup>
NTSTATUS sendIrp(PDEVICE_OBJECT pdo, UCHAR major, UCHAR minor, Setup setup, ULONG_PTR *information = nullptr)
{
    PDEVICE_OBJECT top = IoGetAttachedDeviceReference(pdo);
    PIRP irp = IoAllocateIrp(top->StackSize, FALSE);
    if (!irp)
    {
        ObDereferenceObject(top);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    irp->IoStatus.Status = STATUS_NOT_SUPPORTED;
    irp->IoStatus.Information = 0;
    irp->RequestorMode = KernelMode;
    PIO_STACK_LOCATION stack = IoGetNextIrpStackLocation(irp);
    stack->MajorFunction = major;
    stack->MinorFunction = minor;
    setup(stack);
    KEVENT done;
    KeInitializeEvent(&done, NotificationEvent, FALSE);
    plat::nt::setIrpOriginCompletion(irp, originDone, &done);
    if (major == IRP_MJ_POWER)
        PoCallDriver(top, irp);
    else
        IoCallDriver(top, irp);
    KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
    NTSTATUS status = irp->IoStatus.Status;
    if (information)
        *information = irp->IoStatus.Information;
    IoFreeIrp(irp);
    ObDereferenceObject(top);
    return status;
}

NTSTATUS sendPnp(PDEVICE_OBJECT pdo, UCHAR minor)
{
    return sendIrp(pdo, IRP_MJ_PNP, minor, [](PIO_STACK_LOCATION) {});
}

NTSTATUS queryId(PDEVICE_OBJECT pdo, BUS_QUERY_ID_TYPE type, std::vector<std::wstring> &ids)
{
    ULONG_PTR information = 0;
    NTSTATUS status = sendIrp(
        pdo, IRP_MJ_PNP, IRP_MN_QUERY_ID,
        [type](PIO_STACK_LOCATION s) { s->Parameters.QueryId.IdType = type; }, &information);
    auto text = reinterpret_cast<PWCHAR>(information);
    const bool multi = type == BusQueryHardwareIDs || type == BusQueryCompatibleIDs;
    if (NT_SUCCESS(status) && text)
        ids = multi ? detail::parseMultiString(text) : std::vector<std::wstring>{text};
    if (text)
        ExFreePool(text);
    return status;
}

NTSTATUS queryCapabilities(PDEVICE_OBJECT pdo, DEVICE_CAPABILITIES &caps)
{
    std::memset(&caps, 0, sizeof(caps));
    caps.Size = sizeof(caps);
    caps.Version = 1;
    caps.Address = 0xFFFFFFFF;
    caps.UINumber = 0xFFFFFFFF;
    return sendIrp(pdo, IRP_MJ_PNP, IRP_MN_QUERY_CAPABILITIES,
                   [&caps](PIO_STACK_LOCATION s) { s->Parameters.DeviceCapabilities.Capabilities = &caps; });
}

NTSTATUS sendSystemPower(PDEVICE_OBJECT pdo, UCHAR minor, SYSTEM_POWER_STATE state)
{
    POWER_ACTION action = PowerActionNone;
    if (state == PowerSystemSleeping3)
        action = PowerActionSleep;
    else if (state == PowerSystemHibernate)
        action = PowerActionHibernate;
    else if (state == PowerSystemShutdown)
        action = PowerActionShutdown;
    return sendIrp(pdo, IRP_MJ_POWER, minor, [state, action](PIO_STACK_LOCATION s) {
        s->Parameters.Power.SystemContext = 0;
        s->Parameters.Power.Type = SystemPowerState;
        s->Parameters.Power.State.SystemState = state;
        s->Parameters.Power.ShutdownType = action;
    });
}

} // namespace

struct PnpManager::Node
{
    ScsiDisk *disk = nullptr;
    PDEVICE_OBJECT pdo = nullptr;
    NodeState state = NodeState::Failed;
    ULONG problem = problem::None;
    NTSTATUS problemStatus = STATUS_SUCCESS;
    bool stackBuilt = false; // AddDevice ran for the node's drivers and REMOVE has not yet been sent
    std::vector<PDEVICE_OBJECT> stack; // as last seen by the worker, the PDO first
    PDEVICE_OBJECT fdo = nullptr;
    std::optional<ULONG> diskNumber;
    std::wstring deviceId, instanceId;
    std::vector<std::wstring> hardwareIds, compatibleIds;
    DEVICE_CAPABILITIES capabilities{};
};

struct PnpManager::Operation
{
    std::function<NTSTATUS()> run;
    NTSTATUS result = STATUS_SUCCESS;
    KEVENT done;
};

PnpManager::PnpManager(DriverLoader *loader) : loader_(loader)
{
    detail::installPropertyProvider();
    port_ = std::make_unique<PortDriver>();
    class_ = std::make_unique<DiskClassDriver>();
    KeInitializeEvent(&work_, SynchronizationEvent, FALSE);
    thread_ = Clock::get().spawn([this] { run(); });
    threadId_ = thread_.get_id();
}

PnpManager::~PnpManager()
{
    bool done;
    {
        std::lock_guard<std::mutex> guard(mutex_);
        done = shutDown_;
    }
    if (!done)
    {
        if (systemPowerState() != PowerSystemWorking)
            setSystemPowerState(PowerSystemWorking);
        shutdown();
    }
    {
        std::lock_guard<std::mutex> guard(queueMutex_);
        stopping_ = true;
    }
    KeSetEvent(&work_, IO_NO_INCREMENT, FALSE);
    thread_.join();
}

void PnpManager::run()
{
    for (;;)
    {
        KeWaitForSingleObject(&work_, Executive, KernelMode, FALSE, nullptr);
        for (;;)
        {
            Operation *operation = nullptr;
            {
                std::lock_guard<std::mutex> guard(queueMutex_);
                if (!queue_.empty())
                {
                    operation = queue_.front();
                    queue_.pop_front();
                }
                else if (stopping_)
                {
                    return;
                }
            }
            if (!operation)
                break;
            operation->result = operation->run();
            KeSetEvent(&operation->done, IO_NO_INCREMENT, FALSE);
        }
    }
}

NTSTATUS PnpManager::call(std::function<NTSTATUS()> run)
{
    PLAT_CHECK(std::this_thread::get_id() != threadId_,
               "a PnP manager operation was called from inside one of its own IRPs");
    Operation operation;
    operation.run = std::move(run);
    KeInitializeEvent(&operation.done, NotificationEvent, FALSE);
    {
        std::lock_guard<std::mutex> guard(queueMutex_);
        queue_.push_back(&operation);
    }
    KeSetEvent(&work_, IO_NO_INCREMENT, FALSE);
    detail::waitForEvent(&operation.done);
    return operation.result;
}

NTSTATUS PnpManager::addDisk(ScsiDisk &disk)
{
    return call([this, &disk] { return doAddDisk(disk); });
}

NTSTATUS PnpManager::setSystemPowerState(SYSTEM_POWER_STATE state)
{
    return call([this, state] { return doSetPower(state); });
}

SYSTEM_POWER_STATE PnpManager::systemPowerState() const
{
    std::lock_guard<std::mutex> guard(mutex_);
    return power_;
}

NTSTATUS PnpManager::shutdown()
{
    return call([this] { return doShutdown(); });
}

NTSTATUS PnpManager::surpriseRemove(ScsiDisk &disk)
{
    return call([this, &disk] { return doSurpriseRemove(disk); });
}

NTSTATUS PnpManager::completeRemoval(ScsiDisk &disk)
{
    return call([this, &disk] {
        Node *node = find(disk);
        if (!node)
            return STATUS_NO_SUCH_DEVICE;
        if (node->state != NodeState::SurpriseRemoved)
            return STATUS_INVALID_DEVICE_STATE;
        return doRemove(disk, false);
    });
}

NTSTATUS PnpManager::removeDisk(ScsiDisk &disk)
{
    return call([this, &disk] { return doRemove(disk, true); });
}

NTSTATUS PnpManager::stopDisk(ScsiDisk &disk)
{
    return call([this, &disk] { return doStop(disk); });
}

NTSTATUS PnpManager::startDisk(ScsiDisk &disk)
{
    return call([this, &disk] { return doStart(disk); });
}

PnpManager::Node *PnpManager::find(const ScsiDisk &disk) const
{
    std::lock_guard<std::mutex> guard(mutex_);
    for (const auto &node : nodes_)
        if (node->disk == &disk)
            return node.get();
    return nullptr;
}

DiskNode PnpManager::snapshot(const Node &node) const
{
    DiskNode d;
    d.disk = node.disk;
    d.pdo = node.pdo;
    d.stack = node.stack;
    d.fdo = node.fdo;
    d.diskNumber = node.diskNumber;
    d.state = node.state;
    d.problem = node.problem;
    d.problemStatus = node.problemStatus;
    d.deviceId = node.deviceId;
    d.instanceId = node.instanceId;
    d.hardwareIds = node.hardwareIds;
    d.compatibleIds = node.compatibleIds;
    d.capabilities = node.capabilities;
    return d;
}

std::optional<DiskNode> PnpManager::node(const ScsiDisk &disk) const
{
    std::lock_guard<std::mutex> guard(mutex_);
    for (const auto &node : nodes_)
        if (node->disk == &disk)
            return snapshot(*node);
    return std::nullopt;
}

std::vector<DiskNode> PnpManager::nodes() const
{
    std::lock_guard<std::mutex> guard(mutex_);
    std::vector<DiskNode> result;
    for (const auto &node : nodes_)
        result.push_back(snapshot(*node));
    return result;
}

std::string PnpManager::shutdownStep() const
{
    std::lock_guard<std::mutex> guard(mutex_);
    return shutdownStep_;
}

PDRIVER_OBJECT PnpManager::loadedDriver(const std::wstring &service) const
{
    std::lock_guard<std::mutex> guard(mutex_);
    for (const Loaded &loaded : loaded_)
        if (plat::equalsNoCase(loaded.service, service))
            return loaded.driver;
    return nullptr;
}

// The driver of a filter service, loaded on first use. Windows does not start a device whose
// filter it cannot have, so every failure here names the node's problem.
NTSTATUS PnpManager::driverFor(const std::wstring &service, PDRIVER_OBJECT *driver, ULONG *problemCode)
{
    if (PDRIVER_OBJECT known = loadedDriver(service))
    {
        *driver = known;
        return STATUS_SUCCESS;
    }
    std::optional<detail::ServiceConfig> config = detail::readService(service);
    if (!config || !config->type ||
        (*config->type != kServiceKernelDriver && *config->type != kServiceFileSystemDriver))
    {
        *problemCode = problem::Registry;
        return STATUS_OBJECT_NAME_NOT_FOUND;
    }
    if (config->start && *config->start == kServiceDisabled)
    {
        *problemCode = problem::DisabledService;
        return kStatusPlugPlayNoDevice;
    }
    PDRIVER_OBJECT loaded = nullptr;
    NTSTATUS status = loader_
                          ? loader_->load(service, config->imagePath, detail::kServicesKey + service, &loaded)
                          : STATUS_NOT_SUPPORTED;
    if (!NT_SUCCESS(status) || !loaded)
    {
        *problemCode = problem::DriverFailedLoad;
        return NT_SUCCESS(status) ? STATUS_UNSUCCESSFUL : status;
    }
    {
        std::lock_guard<std::mutex> guard(mutex_);
        loaded_.push_back({service, loaded});
    }
    *driver = loaded;
    return STATUS_SUCCESS;
}

// Records the node's stack as it is now; only the worker changes stacks, so it reads them safely.
void PnpManager::refresh(Node &node)
{
    std::vector<PDEVICE_OBJECT> stack;
    for (PDEVICE_OBJECT device = node.pdo; device; device = device->AttachedDevice)
        stack.push_back(device);
    PDEVICE_OBJECT fdo = class_->fdoFor(node.pdo);
    std::optional<ULONG> number = fdo ? class_->diskNumber(fdo) : std::nullopt;
    std::lock_guard<std::mutex> guard(mutex_);
    node.stack = std::move(stack);
    node.fdo = fdo;
    node.diskNumber = number;
}

NTSTATUS PnpManager::doAddDisk(ScsiDisk &disk)
{
    if (shutDown_)
        return STATUS_INVALID_DEVICE_STATE;
    if (find(disk))
        return STATUS_OBJECT_NAME_COLLISION;
    PDEVICE_OBJECT pdo = nullptr;
    NTSTATUS status = port_->createPdo(disk, &pdo);
    if (!NT_SUCCESS(status))
        return status;
    auto owned = std::make_unique<Node>();
    Node &node = *owned;
    node.disk = &disk;
    node.pdo = pdo;

    // Enumeration: what the bus says the device is.
    std::vector<std::wstring> single;
    if (NT_SUCCESS(queryId(pdo, BusQueryDeviceID, single)) && !single.empty())
        node.deviceId = single[0];
    queryId(pdo, BusQueryHardwareIDs, node.hardwareIds);
    queryId(pdo, BusQueryCompatibleIDs, node.compatibleIds);
    single.clear();
    if (NT_SUCCESS(queryId(pdo, BusQueryInstanceID, single)) && !single.empty())
        node.instanceId = single[0];
    queryCapabilities(pdo, node.capabilities);
    ULONG index;
    {
        std::lock_guard<std::mutex> guard(mutex_);
        index = nextInstance_++;
        nodes_.push_back(std::move(owned));
    }
    refresh(node);
    detail::registerPdo(pdo, {port_->describe(pdo), node.hardwareIds, node.compatibleIds, index});

    // The drivers of the stack: every one must be had before any AddDevice runs.
    detail::ClassFilters filters = detail::readClassFilters();
    std::vector<PDRIVER_OBJECT> lower, upper;
    for (auto [names, drivers] : {std::pair{&filters.lower, &lower}, std::pair{&filters.upper, &upper}})
        for (const std::wstring &name : *names)
        {
            PDRIVER_OBJECT driver = nullptr;
            ULONG code = problem::None;
            status = driverFor(name, &driver, &code);
            if (!NT_SUCCESS(status))
            {
                std::lock_guard<std::mutex> guard(mutex_);
                node.problem = code;
                node.problemStatus = status;
                return status;
            }
            drivers->push_back(driver);
        }
    std::vector<PDRIVER_OBJECT> order = lower;
    order.push_back(class_->driverObject());
    order.insert(order.end(), upper.begin(), upper.end());
    for (PDRIVER_OBJECT driver : order)
    {
        PDRIVER_ADD_DEVICE add = driver->DriverExtension ? driver->DriverExtension->AddDevice : nullptr;
        if (!add)
            continue;
        status = add(driver, pdo);
        if (!NT_SUCCESS(status))
        {
            if (node.stackBuilt)
                sendPnp(pdo, IRP_MN_REMOVE_DEVICE);
            node.stackBuilt = false;
            refresh(node);
            std::lock_guard<std::mutex> guard(mutex_);
            node.problem = problem::FailedAdd;
            node.problemStatus = status;
            return status;
        }
        node.stackBuilt = true;
    }
    return startNode(node);
}

NTSTATUS PnpManager::startNode(Node &node)
{
    refresh(node);
    NTSTATUS status = sendPnp(node.pdo, IRP_MN_START_DEVICE);
    if (!NT_SUCCESS(status))
    {
        sendPnp(node.pdo, IRP_MN_REMOVE_DEVICE);
        refresh(node);
        std::lock_guard<std::mutex> guard(mutex_);
        node.stackBuilt = false;
        node.state = NodeState::Failed;
        node.problem = problem::FailedStart;
        node.problemStatus = status;
        return status;
    }
    DEVICE_CAPABILITIES caps;
    queryCapabilities(node.pdo, caps);
    std::lock_guard<std::mutex> guard(mutex_);
    node.capabilities = caps;
    node.state = NodeState::Started;
    node.problem = problem::None;
    node.problemStatus = STATUS_SUCCESS;
    return STATUS_SUCCESS;
}

NTSTATUS PnpManager::doSetPower(SYSTEM_POWER_STATE state)
{
    if (state != PowerSystemWorking && state != PowerSystemSleeping3 && state != PowerSystemHibernate)
        return STATUS_INVALID_PARAMETER;
    if (shutDown_)
        return STATUS_INVALID_DEVICE_STATE;
    const SYSTEM_POWER_STATE current = systemPowerState();
    if ((state == PowerSystemWorking) == (current == PowerSystemWorking))
        return STATUS_INVALID_DEVICE_STATE;
    std::vector<Node *> started;
    {
        std::lock_guard<std::mutex> guard(mutex_);
        for (const auto &node : nodes_)
            if (node->state == NodeState::Started)
                started.push_back(node.get());
    }
    if (state != PowerSystemWorking)
    {
        std::reverse(started.begin(), started.end());
        for (Node *node : started)
        {
            NTSTATUS status = sendSystemPower(node->pdo, IRP_MN_QUERY_POWER, state);
            if (!NT_SUCCESS(status))
                return status;
        }
    }
    for (Node *node : started)
        sendSystemPower(node->pdo, IRP_MN_SET_POWER, state);
    std::lock_guard<std::mutex> guard(mutex_);
    power_ = state;
    return STATUS_SUCCESS;
}

NTSTATUS PnpManager::doSurpriseRemove(ScsiDisk &disk)
{
    Node *node = find(disk);
    if (!node)
        return STATUS_NO_SUCH_DEVICE;
    disk.surpriseRemove();
    if (node->state == NodeState::SurpriseRemoved)
        return STATUS_SUCCESS;
    sendPnp(node->pdo, IRP_MN_SURPRISE_REMOVAL); // without a stack, to the PDO alone
    std::lock_guard<std::mutex> guard(mutex_);
    node->state = NodeState::SurpriseRemoved;
    return STATUS_SUCCESS;
}

NTSTATUS PnpManager::doRemove(ScsiDisk &disk, bool orderly)
{
    Node *node = find(disk);
    if (!node)
        return STATUS_NO_SUCH_DEVICE;
    if (orderly && node->stackBuilt && node->state != NodeState::SurpriseRemoved)
    {
        NTSTATUS status = sendPnp(node->pdo, IRP_MN_QUERY_REMOVE_DEVICE);
        if (!NT_SUCCESS(status))
        {
            sendPnp(node->pdo, IRP_MN_CANCEL_REMOVE_DEVICE);
            return status;
        }
    }
    deleteNode(*node);
    return STATUS_SUCCESS;
}

// Removes what is left of a node's stack and deletes its PDO.
void PnpManager::deleteNode(Node &node)
{
    if (node.stackBuilt || node.state == NodeState::SurpriseRemoved)
        sendPnp(node.pdo, IRP_MN_REMOVE_DEVICE);
    detail::unregisterPdo(node.pdo);
    port_->deletePdo(node.pdo);
    std::lock_guard<std::mutex> guard(mutex_);
    nodes_.erase(std::find_if(nodes_.begin(), nodes_.end(), [&](const auto &n) { return n.get() == &node; }));
}

NTSTATUS PnpManager::doStop(ScsiDisk &disk)
{
    Node *node = find(disk);
    if (!node)
        return STATUS_NO_SUCH_DEVICE;
    if (node->state != NodeState::Started)
        return STATUS_INVALID_DEVICE_STATE;
    NTSTATUS status = sendPnp(node->pdo, IRP_MN_QUERY_STOP_DEVICE);
    if (!NT_SUCCESS(status))
    {
        sendPnp(node->pdo, IRP_MN_CANCEL_STOP_DEVICE);
        return status;
    }
    sendPnp(node->pdo, IRP_MN_STOP_DEVICE);
    std::lock_guard<std::mutex> guard(mutex_);
    node->state = NodeState::Stopped;
    return STATUS_SUCCESS;
}

NTSTATUS PnpManager::doStart(ScsiDisk &disk)
{
    Node *node = find(disk);
    if (!node)
        return STATUS_NO_SUCH_DEVICE;
    if (node->state != NodeState::Stopped)
        return STATUS_INVALID_DEVICE_STATE;
    return startNode(*node);
}

NTSTATUS PnpManager::doShutdown()
{
    if (shutDown_)
        return STATUS_INVALID_DEVICE_STATE;
    if (systemPowerState() != PowerSystemWorking)
        return STATUS_INVALID_DEVICE_STATE;
    auto step = [this](std::string text, const Node *node = nullptr) {
        if (node)
            text += " of disk " + (node->diskNumber ? std::to_string(*node->diskNumber) : std::string("?")) +
                    " (" + plat::wideToUtf8(node->instanceId) + ")";
        std::lock_guard<std::mutex> guard(mutex_);
        shutdownStep_ = std::move(text);
    };
    step("the shutdown notifications");
    plat::nt::sendShutdownNotifications();
    std::vector<Node *> all;
    {
        std::lock_guard<std::mutex> guard(mutex_);
        for (auto it = nodes_.rbegin(); it != nodes_.rend(); ++it)
            all.push_back(it->get());
    }
    for (Node *node : all)
        if (node->state == NodeState::Started)
        {
            step("the system power IRP for S5", node);
            sendSystemPower(node->pdo, IRP_MN_SET_POWER, PowerSystemShutdown);
        }
    for (Node *node : all)
    {
        step("the removal", node);
        if (node->state == NodeState::Started || node->state == NodeState::Stopped)
            sendPnp(node->pdo, IRP_MN_QUERY_REMOVE_DEVICE); // a veto does not hold off a shutdown
        deleteNode(*node);
    }
    std::vector<Loaded> loaded;
    {
        std::lock_guard<std::mutex> guard(mutex_);
        power_ = PowerSystemShutdown;
        shutDown_ = true;
        loaded.swap(loaded_);
    }
    for (auto it = loaded.rbegin(); it != loaded.rend(); ++it)
    {
        step("the unload of driver " + plat::wideToUtf8(it->service));
        if (it->driver->DriverUnload)
            it->driver->DriverUnload(it->driver);
        PLAT_CHECK(!it->driver->DeviceObject, "driver %ls still has devices after its unload",
                   it->service.c_str());
        if (loader_)
            loader_->unload(it->driver);
    }
    class_.reset();
    port_.reset();
    return STATUS_SUCCESS;
}

} // namespace plat::storage
