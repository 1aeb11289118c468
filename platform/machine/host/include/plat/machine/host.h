// The kernel host: a simulated PC booted from its machine folder, inside the calling process.
//
// boot() prepares the registry (run/ emptied, hardware keys written), configures the kernel from
// machine.json (Windows version, safe mode, installed memory), opens each disk's image, builds the
// storage stack of every disk through the PnP manager (which loads the drivers the registry names
// as filters of the disk class, from the files their service keys' ImagePath names in drives/C/),
// and serves the machine's socket run/kernel.sock, so user-mode programs on the machine can open
// devices. shutdown() runs the system's shutdown (shutdown notifications, S5, removal of every
// device, unload of every driver), stops serving, closes the disks and checks that nothing the
// boot created is left: pool blocks, system threads, kernel handles, framework objects.
//
// Drivers are files (shared modules exporting DriverEntry, loaded with dlopen), or, for tests,
// entry points registered by service name before the boot.
#pragma once

#include "ntddk.h"
#include "plat/machine/disks.h"
#include "plat/machine/host_lock.h"
#include "plat/machine/services.h"
#include "plat/nt/kernel.h"
#include "plat/storage/pnp_manager.h"
#include "plat/storage/scsi_disk.h"

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace plat::bridge
{
class Server;
}

namespace plat::machine
{

class DeviceTree;

class Machine
{
  public:
    explicit Machine(std::filesystem::path folder);
    // Shuts the machine down if it still runs; the leak report is dropped.
    ~Machine();
    Machine(const Machine &) = delete;
    Machine &operator=(const Machine &) = delete;

    // A driver that lives in the calling program: used instead of loading the service's image file.
    void registerDriver(const std::wstring &serviceName, PDRIVER_INITIALIZE driverEntry);
    // A service program that lives in the calling program (see services.h); its service key must
    // be in the registry, as for a service on file.
    void registerService(const std::wstring &serviceName, ServiceEntry entry);
    // Who carries out a restart or shutdown a program of the machine asked for
    // (InitiateSystemShutdownW): called on a host thread, it must return at once and do the work
    // elsewhere. Without one the request is refused with ERROR_NOT_SUPPORTED.
    void setShutdownHandler(std::function<void(bool reboot)> handler)
    {
        shutdownHandler_ = std::move(handler);
    }
    // Whether boot() serves run/kernel.sock (tests that only talk to the kernel need not).
    void setServeSocket(bool serve)
    {
        serveSocket_ = serve;
    }

    // False with a message for the user when the machine cannot boot; nothing is left running then.
    bool boot(std::string *error);
    // The report of what the running system left behind (empty when clean).
    const plat::nt::LeakReport &shutdown();
    bool running() const
    {
        return running_;
    }

    const std::filesystem::path &folder() const
    {
        return folder_;
    }
    size_t diskCount() const
    {
        return disks_.size();
    }
    plat::storage::ScsiDisk &disk(size_t index)
    {
        return *disks_.at(index);
    }
    plat::storage::PnpManager &pnp()
    {
        return *pnp_;
    }
    plat::bridge::Server *server()
    {
        return server_.get();
    }
    // The device tree, hubs and volumes of the running machine (device_tree.h).
    const DeviceTree *devices() const
    {
        return devices_.get();
    }
    // The service control manager while the machine runs (null otherwise).
    ServiceManager *services()
    {
        return services_.get();
    }
    // S3 (PowerSystemSleeping3) or S4 (PowerSystemHibernate) for so long on the clock, then back to
    // S0, with the services' power events around it; a Win32 error.
    ULONG sleep(SYSTEM_POWER_STATE state, plat::Ticks duration);
    // A disk pulled out of the running machine: it stops answering and its stack gets the surprise
    // removal (the stack goes once the disk is plugged in again, or at shutdown). Plugged in again,
    // it is a new disk over the same image, found and started as at boot. Win32 errors:
    // ERROR_NOT_READY when the machine is not running, ERROR_INVALID_PARAMETER for no such disk,
    // ERROR_DEVICE_NOT_CONNECTED when it is already out, ERROR_ALREADY_EXISTS when it is already in.
    ULONG removeDisk(unsigned index);
    ULONG insertDisk(unsigned index);
    // Services loaded so far, with the file each came from (empty for a registered driver).
    std::vector<std::pair<std::wstring, std::filesystem::path>> loadedDrivers() const;
    const plat::nt::LeakReport &leakReport() const
    {
        return report_;
    }

  private:
    class Loader;
    // host_services.cpp
    std::unique_ptr<ServiceManager> makeServiceManager();
    void startServices();
    void stopServices();

    bool buildDevices(const struct MachineConfig &config, std::string *error);

    std::filesystem::path folder_;
    HostLock hostLock_; // held from before run/ is emptied until the shutdown is over
    bool serveSocket_ = true;
    std::function<void(bool reboot)> shutdownHandler_;
    bool running_ = false;
    std::map<std::wstring, PDRIVER_INITIALIZE> registered_;
    std::vector<std::unique_ptr<plat::storage::ScsiDisk>> disks_;
    std::vector<MachineDisk> diskFiles_; // what each of disks_ was made from
    // Disks pulled out and plugged in again: the old objects keep failing for whoever still holds
    // their stacks, until shutdown.
    std::vector<std::unique_ptr<plat::storage::ScsiDisk>> pulledDisks_;
    std::mutex hotPlugMutex_;
    std::unique_ptr<Loader> loader_;
    std::unique_ptr<plat::storage::PnpManager> pnp_;
    std::unique_ptr<DeviceTree> devices_;
    std::map<std::wstring, ServiceEntry> serviceEntries_;
    std::unique_ptr<ServiceManager> services_;
    std::unique_ptr<plat::bridge::Server> server_;
    plat::nt::KernelMark mark_;
    uint64_t objectMark_ = 0;
    plat::nt::LeakReport report_;
};

// The file a service's ImagePath names inside the machine's drives: "\SystemRoot\System32\drivers\X.sys",
// "System32\drivers\X.sys", "\??\C:\..." or "C:\..."; empty when it names nothing there.
std::filesystem::path resolveImagePath(const std::filesystem::path &machine, const std::wstring &imagePath);

} // namespace plat::machine
