// The machine's services: the manager made with the bridge, sc.exe and msiexec.exe put in the system folder,
// the automatic services started after the drivers and stopped before them, and sleep with the services'
// power events.
#include "plat/machine/host.h"

#include "plat/bridge/server.h"
#include "plat/clock.h"
#include "plat/machine/folder.h"
#include "plat/volume/volume_model.h"
#include "plat/wstr.h"
#include "winerror.h"

#include <cstdio>
#include <fstream>
#include <system_error>
#include <utility>

namespace fs = std::filesystem;

namespace plat::machine
{
namespace
{

// Event types that sleep() hands to broadcastPower: the first before the devices go down, the
// other two once they are back.
constexpr ULONG kPowerSuspend = 0x4, kPowerResumeSuspend = 0x7, kPowerResumeAutomatic = 0x12;

// The system's own programs, from the build, as Windows has them in System32.
void installSystemPrograms(const fs::path &machine)
{
    const std::pair<const char *, const char *> programs[] = {
#ifdef PEL_SC_EXE
        {PEL_SC_EXE, "sc.exe"},
#endif
#ifdef PEL_DISKPART_EXE
        {PEL_DISKPART_EXE, "DiskPart.exe"},
#endif
#ifdef PEL_MSIEXEC_EXE
        {PEL_MSIEXEC_EXE, "msiexec.exe"},
#endif
    };
    fs::path system32 = driveDir(machine, 'C') / "Windows" / "System32";
    for (const auto &[built, name] : programs)
    {
        std::error_code ec;
        fs::create_directories(system32, ec);
        // A failure is logged and the loop goes on, so one missing program does not keep the
        // services from starting. A folder that could not be made shows up here too, as the copy's
        // error.
        fs::copy_file(built, system32 / name, fs::copy_options::overwrite_existing, ec);
        if (ec)
            std::fprintf(stderr, "kernel: cannot put %s in the system folder: %s\n", name,
                         ec.message().c_str());
    }
    plat::volume::usedClusters(machine, 'C'); // their clusters, before anyone asks
}

} // namespace

void Machine::registerService(const std::wstring &serviceName, ServiceEntry entry)
{
    serviceEntries_[serviceName] = entry;
}

std::unique_ptr<ServiceManager> Machine::makeServiceManager()
{
    ServiceManager::Hooks hooks;
    hooks.driverLoaded = [this](const std::wstring &service) {
        for (const auto &[name, file] : loadedDrivers())
            if (plat::equalsNoCase(name, service))
                return true;
        return false;
    };
    // The manager passes 3 or 4 here, so the other branch means 4, hibernation. The cast comes
    // first so that the product is formed in Ticks.
    hooks.power = [this](int state, unsigned seconds) {
        return sleep(state == 3 ? PowerSystemSleeping3 : PowerSystemHibernate,
                     static_cast<plat::Ticks>(seconds) * plat::kTicksPerSecond);
    };
    hooks.shutdown = [this](bool reboot) -> ULONG {
        if (!shutdownHandler_)
            return ERROR_NOT_SUPPORTED;
        shutdownHandler_(reboot);
        return ERROR_SUCCESS;
    };
    hooks.disk = [this](bool insert, unsigned index) {
        return insert ? insertDisk(index) : removeDisk(index);
    };
    auto services = std::make_unique<ServiceManager>(folder_, std::move(hooks));
    // Entries must be registered before this point: a later registerService() changes the map here
    // but not the manager already made.
    for (const auto &[name, entry] : serviceEntries_)
        services->registerEntry(name, entry);
    return services;
}

void Machine::startServices()
{
    if (!services_)
        return;
    installSystemPrograms(folder_);
    // The bridge has to be set before the first start, since a launched process is registered with
    // it before it may run.
    services_->setServer(server_.get());
    services_->startAutomatic();
    // What the WMI probe waits for: Windows has started.
    std::ofstream(runDir(folder_) / "services-started") << plat::Clock::get().systemTime() << "\n";
}

void Machine::stopServices()
{
    if (services_)
        services_->shutdown();
}

ULONG Machine::sleep(SYSTEM_POWER_STATE state, plat::Ticks duration)
{
    if (!running_ || !pnp_)
        return ERROR_NOT_READY;
    if (services_)
        services_->broadcastPower(kPowerSuspend);
    // The services were told first, so their handlers ran while the devices still had power.
    NTSTATUS status = pnp_->setSystemPowerState(state);
    if (NT_SUCCESS(status))
    {
        // Time passes only if the devices went to sleep. The status of waking then replaces the
        // one of going to sleep.
        plat::Clock::get().sleep(duration);
        status = pnp_->setSystemPowerState(PowerSystemWorking);
    }
    if (services_)
    {
        // Sent even when the sleep failed, because the services have already been told of a
        // suspend and would otherwise wait for its end.
        services_->broadcastPower(kPowerResumeAutomatic);
        services_->broadcastPower(kPowerResumeSuspend);
    }
    return NT_SUCCESS(status) ? ERROR_SUCCESS : ERROR_GEN_FAILURE;
}

} // namespace plat::machine
