/*
 * Brings up a Windows-like machine kept in a folder, lets its disks be pulled and put back while
 * it runs, and takes it down again. Boot locks the folder, opens the disk images, starts a driver
 * stack on each disk through the PnP manager, builds the device tree and, if asked to, serves a
 * socket for other processes. The loader turns a service's image path into a running driver and
 * owns the loaded modules. Shutdown goes through these layers from the outside in, and ends with a
 * leak check against marks taken at boot. The running flag decides whether shutdown does anything,
 * so boot sets it even on late failures.
 */
#include "plat/machine/host.h"

#include "plat/bridge/protocol.h"
#include "plat/bridge/server.h"
#include "plat/clock.h"
#include "plat/drive_path.h"
#include "plat/hive.h"
#include "plat/machine/device_tree.h"
#include "plat/machine/disks.h"
#include "plat/machine/folder.h"
#include "plat/storage/sector_store.h"
#include "plat/wdf/driver_host.h"
#include "plat/wdf/objects.h"
#include "plat/wstr.h"
#include "winerror.h"

#include <dlfcn.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <sys/stat.h>
#include <mutex>
#include <thread>

namespace fs = std::filesystem;

namespace plat::machine
{

// Gives an empty path when the result is not a regular file on the machine. The first prefix is 12
// characters long, so \SystemRoot\System32\drivers\a.sys loses those and becomes
// C:\Windows\System32\drivers\a.sys. A path with none of the prefixes goes to resolveDrivePath
// unchanged.
fs::path resolveImagePath(const fs::path &machine, const std::wstring &imagePath)
{
    std::wstring path = imagePath;
    auto startsWith = [&](std::wstring_view prefix) {
        return path.size() >= prefix.size() &&
               plat::equalsNoCase(std::wstring_view(path).substr(0, prefix.size()), prefix);
    };
    // The forms a service key's ImagePath takes: relative to the system root, or a full path.
    if (startsWith(L"\\SystemRoot\\"))
        path = L"C:\\Windows\\" + path.substr(12);
    else if (startsWith(L"System32\\") || startsWith(L"SysWOW64\\"))
        path = L"C:\\Windows\\" + path;
    auto resolved = plat::resolveDrivePath(machine, path);
    // With an error code, a failed lookup counts as "not a file" instead of throwing.
    std::error_code ec;
    if (!resolved || !fs::is_regular_file(*resolved, ec))
        return {};
    return *resolved;
}

// Loads driver files with dlopen and runs them through the framework's loader; a driver registered
// by the program is taken as it is.
class Machine::Loader : public plat::storage::DriverLoader
{
  public:
    // The map is kept by reference, so it must outlive the loader, and a driver registered after
    // boot is still found by a later load.
    Loader(const fs::path &machine, const std::map<std::wstring, PDRIVER_INITIALIZE> &registered)
        : machine_(machine), registered_(registered)
    {
    }

    // unload() leaves modules mapped; they are closed here. A driver file loaded twice has two
    // entries, and dlopen counts references, so each dlclose matches one dlopen.
    ~Loader() override
    {
        for (auto &driver : drivers_)
            if (driver.module)
                dlclose(driver.module);
    }

    // A driver joins drivers_ once its load has succeeded. Until then loaded() does not list it
    // and unload() does not find it.
    NTSTATUS load(const std::wstring &serviceName, const std::wstring &imagePath,
                  const std::wstring &registryPath, PDRIVER_OBJECT *driverObject) override
    {
        Loaded driver;
        driver.service = serviceName;
        PDRIVER_INITIALIZE entry = nullptr;
        // The map's keys are case-sensitive but the match is not, so two keys that differ in case
        // can both match; the last in map order wins.
        for (const auto &[name, registeredEntry] : registered_)
            if (plat::equalsNoCase(name, serviceName))
                entry = registeredEntry;
        if (!entry)
        {
            driver.file = resolveImagePath(machine_, imagePath);
            if (driver.file.empty())
            {
                std::fprintf(stderr, "kernel: the image of driver %s (%s) is not on the machine\n",
                             plat::wideToUtf8(serviceName).c_str(), plat::wideToUtf8(imagePath).c_str());
                return STATUS_OBJECT_NAME_NOT_FOUND;
            }
            // RTLD_NOW makes a missing symbol fail here rather than at the first call in a running
            // driver. RTLD_LOCAL keeps one driver's symbols out of the lookups of libraries loaded
            // later.
            driver.module = dlopen(driver.file.c_str(), RTLD_NOW | RTLD_LOCAL);
            if (!driver.module)
            {
                std::fprintf(stderr, "kernel: cannot load %s: %s\n", driver.file.c_str(), dlerror());
                return STATUS_INVALID_IMAGE_FORMAT;
            }
            entry = reinterpret_cast<PDRIVER_INITIALIZE>(dlsym(driver.module, "DriverEntry"));
            if (!entry)
            {
                std::fprintf(stderr, "kernel: %s exports no DriverEntry\n", driver.file.c_str());
                dlclose(driver.module);
                return STATUS_PROCEDURE_NOT_FOUND;
            }
        }
        driver.host = std::make_unique<plat::wdf::DriverHost>(serviceName, entry);
        NTSTATUS status = driver.host->load();
        if (!NT_SUCCESS(status))
        {
            // The host goes before the module, because the entry it was given points into the
            // module's code.
            driver.host.reset();
            if (driver.module)
                dlclose(driver.module);
            return status;
        }
        *driverObject = driver.host->driverObject();
        // The lock covers the list alone, not the driver's own load above.
        std::lock_guard<std::mutex> guard(lock_);
        drivers_.push_back(std::move(driver));
        return status;
    }

    // The entry stays in the list with a null host, so loaded() goes on naming the driver. The
    // lock is held through the host's unload, so nothing that runs in it may call back into this
    // loader.
    void unload(PDRIVER_OBJECT driverObject) override
    {
        std::lock_guard<std::mutex> guard(lock_);
        for (auto &driver : drivers_)
            if (driver.host && driver.host->driverObject() == driverObject)
            {
                // Its own report is not used: with several drivers loaded it cannot tell whose pool a
                // block is. The machine checks everything at once after the last driver went.
                driver.host->unload(false); // the PnP manager ran the unload routine
                driver.host.reset();
            }
    }

    std::vector<std::pair<std::wstring, fs::path>> loaded() const
    {
        std::lock_guard<std::mutex> guard(lock_);
        std::vector<std::pair<std::wstring, fs::path>> result;
        for (const auto &driver : drivers_)
            result.emplace_back(driver.service, driver.file);
        return result;
    }

  private:
    struct Loaded
    {
        std::wstring service;
        // Empty for a driver registered by the program, as is the module handle.
        fs::path file;
        void *module = nullptr;
        std::unique_ptr<plat::wdf::DriverHost> host;
    };

    fs::path machine_;
    const std::map<std::wstring, PDRIVER_INITIALIZE> &registered_;
    mutable std::mutex lock_;
    std::vector<Loaded> drivers_;
};

namespace
{

// A shutdown that does not end says, every minute, what it waits for: its step, and every queue
// and I/O target of the framework with the requests each holds. In real time: the clock of a
// stuck machine may not move.
class ShutdownWatch
{
  public:
    ShutdownWatch() : started_(std::chrono::steady_clock::now()), thread_([this] { run(); })
    {
    }
    ~ShutdownWatch()
    {
        {
            // Set under the lock, so that the thread cannot check the flag, miss the change and
            // then sleep through the notification.
            std::lock_guard<std::mutex> guard(lock_);
            done_ = true;
        }
        changed_.notify_all();
        thread_.join();
    }
    // The manager passed here must live until the next call, which replaces the pointer. The lock
    // makes that call wait for a report being written, so after it returns the old manager can be
    // destroyed.
    void step(std::string text, const plat::storage::PnpManager *pnp = nullptr)
    {
        std::lock_guard<std::mutex> guard(lock_);
        step_ = std::move(text);
        pnp_ = pnp;
    }

  private:
    static constexpr std::chrono::seconds kEvery{60};

    void run()
    {
        std::unique_lock<std::mutex> held(lock_);
        // wait_until returns false at the deadline, which writes a report, and true once done_ is
        // set, which ends the loop. Deadlines are counted from the start, not from the last
        // report, so reports say 60, 120, 180 s however long the writing takes.
        for (auto next = started_ + kEvery; !changed_.wait_until(held, next, [&] { return done_; });
             next += kEvery)
        {
            const auto waited = std::chrono::duration_cast<std::chrono::seconds>(next - started_).count();
            std::string report =
                "kernel: the shutdown has waited " + std::to_string(waited) + " s in " + step_;
            if (pnp_)
                if (std::string inner = pnp_->shutdownStep(); !inner.empty())
                    report += ": " + inner;
            report += "\n";
            for (const std::string &line : plat::wdf::describeIo())
                report += "  " + line + "\n";
            std::fputs(report.c_str(), stderr);
            std::fflush(stderr);
        }
    }

    std::mutex lock_;
    std::condition_variable changed_;
    bool done_ = false;
    std::string step_ = "its start";
    const plat::storage::PnpManager *pnp_ = nullptr;
    const std::chrono::steady_clock::time_point started_;
    // Declared last because members are built in this order: the thread starts using the lock, the
    // flag and the start time at once.
    std::thread thread_;
};

} // namespace

Machine::Machine(fs::path folder) : folder_(std::move(folder))
{
}

Machine::~Machine()
{
    if (running_)
        shutdown();
}

// A second registration under the same spelling replaces the first.
void Machine::registerDriver(const std::wstring &serviceName, PDRIVER_INITIALIZE driverEntry)
{
    registered_[serviceName] = driverEntry;
}

std::vector<std::pair<std::wstring, fs::path>> Machine::loadedDrivers() const
{
    return loader_ ? loader_->loaded() : std::vector<std::pair<std::wstring, fs::path>>{};
}

// Up to the opening of the disks, a failure undoes its own steps, as shutdown() returns at once
// while running_ is false. Later failures set running_ first, so that shutdown() does the whole
// teardown.
bool Machine::boot(std::string *error)
{
    if (running_)
    {
        *error = "the machine is already running";
        return false;
    }
    MachineConfig config;
    std::vector<MachineDisk> disks;
    if (!loadConfig(folder_, &config, error) || !loadDisks(folder_, config, &disks, error))
        return false;
    // Before run/ is touched: a second host must not empty the first one's run/.
    if (!hostLock_.acquire(folder_, error))
        return false;
    if (!prepareBoot(folder_, error))
    {
        hostLock_.release();
        return false;
    }

    {
        // The tick count of every process on the machine counts from here.
        std::ofstream(runDir(folder_) / "boot-time") << plat::Clock::get().systemTime() << "\n";
    }
    // Where every user's programs keep their file-sharing locks and pipes: made now, so that a
    // standard user's program that comes first finds them (run/ itself is the host's).
    for (const char *shared : {"locks", "pipes"})
    {
        // The umask can cut the mode given to mkdir, so chmod sets it again. In 01777 everyone may
        // create files, but the sticky bit stops users from deleting each other's. A folder that
        // already exists just gets the mode.
        const fs::path folder = runDir(folder_) / shared;
        ::mkdir(folder.c_str(), 0777);
        ::chmod(folder.c_str(), 01777);
    }
    // Both marks are taken before any driver or disk of this run exists; shutdown() reports what
    // was created after them and is still alive.
    mark_ = plat::nt::kernelMark();
    objectMark_ = plat::wdf::objectSequence();
    report_ = {};
    plat::hive::setCurrent(folder_);
    plat::nt::SystemSettings settings;
    settings.majorVersion = config.windows.major;
    settings.minorVersion = config.windows.minor;
    settings.buildNumber = config.windows.build;
    settings.safeBootMode = static_cast<ULONG>(config.safeMode);
    plat::nt::configure(settings);

    for (const MachineDisk &disk : disks)
    {
        std::unique_ptr<plat::storage::SectorStore> store;
        NTSTATUS status = plat::storage::openImageStore(disk.image, disk.identity.capacityBytes(), store);
        if (!NT_SUCCESS(status))
        {
            *error = "cannot open the disk image " + disk.image.string() + ": " +
                     imageProblem(disk.image, disk.identity.capacityBytes(), status);
            // Closes the images opened before the one that failed.
            disks_.clear();
            plat::hive::clearCurrent();
            hostLock_.release();
            return false;
        }
        disks_.push_back(std::make_unique<plat::storage::ScsiDisk>(disk.identity, std::move(store)));
        if (disk.timing == "rotating")
            disks_.back()->setLatency(rotatingTiming(disk.identity));
    }
    // Same order as disks_, so one index serves both; insertDisk() reopens the image from here.
    diskFiles_ = disks;

    // The manager gets a plain pointer to the loader, so the loader is made first and destroyed
    // last.
    loader_ = std::make_unique<Loader>(folder_, registered_);
    pnp_ = std::make_unique<plat::storage::PnpManager>(loader_.get());
    for (size_t i = 0; i < disks_.size(); ++i)
    {
        // A disk whose stack cannot start stays on the bus without a driver, as on Windows; the
        // machine boots regardless.
        NTSTATUS status = pnp_->addDisk(*disks_[i]);
        if (!NT_SUCCESS(status))
            std::fprintf(stderr, "kernel: disk %zu did not start (status 0x%08X)\n", i,
                         static_cast<unsigned>(status));
    }

    if (!buildDevices(config, error))
    {
        // Without this shutdown() would return at once and leave the disks and drivers up and the
        // folder locked.
        running_ = true;
        shutdown();
        return false;
    }

    if (serveSocket_)
    {
        services_ = makeServiceManager();
        server_ = std::make_unique<plat::bridge::Server>(
            plat::bridge::ServerOptions{runDir(folder_) / "kernel.sock", {}, {}, services_->extension()});
        // Answers the device tree query and refuses other types with an empty reply. It reads
        // devices_, so the server must stop before the tree is destroyed.
        server_->setQueryHandler([this](uint16_t type, std::string_view, NTSTATUS *status) {
            *status = STATUS_NOT_SUPPORTED;
            if (type != static_cast<uint16_t>(plat::bridge::wire::Type::DeviceTree))
                return std::string();
            *status = STATUS_SUCCESS;
            return devices_->toJson();
        });
        NTSTATUS status = server_->start();
        if (!NT_SUCCESS(status))
        {
            *error = status == STATUS_OBJECT_NAME_COLLISION
                         ? "the machine is already running in another process"
                         : "cannot serve the machine's socket";
            // Dropped first, so that shutdown() does not try to stop a server that never started.
            server_.reset();
            running_ = true;
            shutdown();
            return false;
        }
    }
    running_ = true;
    startServices();
    return true;
}

bool Machine::buildDevices(const MachineConfig &config, std::string *error)
{
    // Holds indexes into disks_, not pointers: if the second and third of three disks are on USB,
    // it is {1, 2}.
    std::vector<size_t> usbDisks;
    std::vector<plat::storage::ScsiDisk *> disks;
    for (size_t i = 0; i < disks_.size(); ++i)
    {
        disks.push_back(disks_[i].get());
        if (disks_[i]->identity().busType == plat::storage::BusType::Usb)
            usbDisks.push_back(i);
    }
    UsbTopology topology;
    if (!loadUsbTopology(config, usbDisks, &topology, error))
        return false;
    devices_ = std::make_unique<DeviceTree>();
    if (!devices_->build(topology, disks, *pnp_, error))
        return false;
    // A node has two numbers: diskNumber is the one the class driver knows, disk is the index into
    // disks_. Nodes with a negative diskNumber are skipped.
    for (const TreeNode &node : devices_->nodes())
        if (node.diskNumber >= 0)
            pnp_->classDriver().setSmartReplyBytes(
                static_cast<ULONG>(node.diskNumber),
                disks_[static_cast<size_t>(node.disk)]->identity().smartReplyBytes);
    return true;
}

// The pulled disk keeps its slot in disks_, so indexes do not shift and insertDisk() can find it.
// The result is a Win32 error code, not an NTSTATUS.
ULONG Machine::removeDisk(unsigned index)
{
    std::lock_guard<std::mutex> guard(hotPlugMutex_);
    if (!running_ || !pnp_)
        return ERROR_NOT_READY;
    if (index >= disks_.size())
        return ERROR_INVALID_PARAMETER;
    plat::storage::ScsiDisk &disk = *disks_[index];
    auto node = pnp_->node(disk);
    if (!node || node->state == plat::storage::NodeState::SurpriseRemoved)
        return ERROR_DEVICE_NOT_CONNECTED;
    // Gone from the bus before anyone is told, as a pulled cable is.
    disk.surpriseRemove();
    return NT_SUCCESS(pnp_->surpriseRemove(disk)) ? ERROR_SUCCESS : ERROR_GEN_FAILURE;
}

// Puts a new disk object, opened on the same image, into the slot of a pulled one. A disk that has
// a node and was not pulled is refused.
ULONG Machine::insertDisk(unsigned index)
{
    std::lock_guard<std::mutex> guard(hotPlugMutex_);
    if (!running_ || !pnp_)
        return ERROR_NOT_READY;
    if (index >= disks_.size() || index >= diskFiles_.size())
        return ERROR_INVALID_PARAMETER;
    plat::storage::ScsiDisk &old = *disks_[index];
    auto node = pnp_->node(old);
    if (node && node->state != plat::storage::NodeState::SurpriseRemoved)
        return ERROR_ALREADY_EXISTS;
    // The old stack goes first: what it still had in flight has failed by now.
    if (node && !NT_SUCCESS(pnp_->completeRemoval(old)))
        return ERROR_GEN_FAILURE;
    // The image is opened before the slot changes, so a failed open leaves disks_ as it was.
    const MachineDisk &file = diskFiles_[index];
    std::unique_ptr<plat::storage::SectorStore> store;
    if (!NT_SUCCESS(plat::storage::openImageStore(file.image, file.identity.capacityBytes(), store)))
        return ERROR_DEVICE_NOT_CONNECTED;
    auto fresh = std::make_unique<plat::storage::ScsiDisk>(file.identity, std::move(store));
    if (file.timing == "rotating")
        fresh->setLatency(rotatingTiming(file.identity));
    // The old object is kept until shutdown() rather than destroyed, so pointers to it stay valid.
    // Pulling and reinserting one disk twice leaves two objects here. The new disk holds the slot
    // even if addDisk() fails.
    pulledDisks_.push_back(std::move(disks_[index]));
    disks_[index] = std::move(fresh);
    NTSTATUS status = pnp_->addDisk(*disks_[index]);
    return NT_SUCCESS(status) ? ERROR_SUCCESS : ERROR_GEN_FAILURE;
}

// A repeated call does no work and returns the last report. The reference is to a member that the
// next boot clears.
const plat::nt::LeakReport &Machine::shutdown()
{
    if (!running_)
        return report_;
    running_ = false;
    ShutdownWatch watch;
    watch.step("the services' shutdown");
    stopServices();
    watch.step("the end of the programs' connections to the machine");
    // Connections end first, since requests from them use the device tree and the services
    // destroyed next.
    if (server_)
        server_->shutdown();
    server_.reset();
    devices_.reset();
    services_.reset();
    watch.step("the devices' shutdown", pnp_.get());
    if (pnp_)
        pnp_->shutdown();
    // This step also clears the watch's pointer to the manager, so it must come before the reset
    // below.
    watch.step("the unload of the drivers");
    pnp_.reset();
    loader_.reset();
    watch.step("the disks' shutdown");
    for (auto &disk : disks_)
        disk->shutdown();
    disks_.clear();
    for (auto &disk : pulledDisks_)
        disk->shutdown();
    pulledDisks_.clear();

    // Checked after drivers, manager and disks are gone, so that what they free on the way out is
    // not counted.
    report_ = plat::nt::checkKernelLeaks(mark_);
    for (std::string &line : plat::wdf::liveObjectsSince(objectMark_))
        report_.lines.push_back("framework object still alive: " + line);
    plat::hive::clearCurrent();
    // Released last: until here another host could not boot from this folder while its images were
    // still open.
    hostLock_.release();
    return report_;
}

} // namespace plat::machine
