#include "driver.h"

#include "device.h"

#include "plat/fatal.h"
#include "plat/immortal.h"

#include <algorithm>
#include <vector>

namespace plat::wdf
{
namespace
{
struct Loaded
{
    std::mutex lock;
    std::vector<Driver *> drivers;
};
Loaded &loaded()
{
    return immortal<Loaded>();
}

} // namespace

__thread Driver *t_currentDriver __attribute__((tls_model("initial-exec"))) = nullptr;

Driver::Driver(PDRIVER_OBJECT wdm, PCUNICODE_STRING registryPath, const WDF_DRIVER_CONFIG &config)
    : Object(Kind::Driver, false), wdm_(wdm), config_(config)
{
    if (registryPath && registryPath->Buffer)
        registryPath_.assign(registryPath->Buffer, registryPath->Length / sizeof(WCHAR));
}

Driver::~Driver()
{
    workQueue_.stop();
}

ULONG Driver::poolTag() const
{
    return config_.DriverPoolTag ? config_.DriverPoolTag : WDF_FRAMEWORK_POOL_TAG;
}

void Driver::publish()
{
    {
        std::lock_guard<std::mutex> guard(loaded().lock);
        loaded().drivers.push_back(this);
    }
    t_currentDriver = this;
}

void Driver::deleteByFramework()
{
    deleteTree("the framework's deletion of the driver object");
}

void Driver::unloadByFramework()
{
    if (unloading_)
        return;
    unloading_ = true;
    ScopedCurrentDriver current(this);
    if (config_.EvtDriverUnload)
        config_.EvtDriverUnload(handleAs<WDFDRIVER>());
    deleteByFramework();
}

namespace
{
// The WDM unload routine of every framework driver: the system unloads a driver through it.
void frameworkDriverUnload(PDRIVER_OBJECT wdm)
{
    if (Driver *driver = Driver::forWdm(wdm))
        driver->unloadByFramework();
}
} // namespace

void Driver::dispose()
{
    // Every work item under the driver was flushed by its own deletion.
    workQueue_.stop();
    std::lock_guard<std::mutex> guard(loaded().lock);
    auto &drivers = loaded().drivers;
    drivers.erase(std::remove(drivers.begin(), drivers.end(), this), drivers.end());
}

Driver *Driver::forWdm(PDRIVER_OBJECT wdm)
{
    std::lock_guard<std::mutex> guard(loaded().lock);
    for (Driver *driver : loaded().drivers)
        if (driver->wdm_ == wdm)
            return driver;
    return nullptr;
}

Driver *findCurrentDriver(const char *call)
{
    std::lock_guard<std::mutex> guard(loaded().lock);
    if (loaded().drivers.size() == 1)
        return loaded().drivers.front();
    if (loaded().drivers.empty())
        violation("%s: no framework driver is loaded", call);
    violation("%s: %zu framework drivers are loaded and the calling thread runs for none of them", call,
              loaded().drivers.size());
}

void setCurrentDriver(Driver *driver)
{
    t_currentDriver = driver;
}

ScopedCurrentDriver::ScopedCurrentDriver(Driver *driver) : previous_(t_currentDriver)
{
    t_currentDriver = driver;
}

ScopedCurrentDriver::~ScopedCurrentDriver()
{
    t_currentDriver = previous_;
}

} // namespace plat::wdf

using namespace plat::wdf;

NTSTATUS WdfDriverCreate(PDRIVER_OBJECT DriverObject, PCUNICODE_STRING RegistryPath,
                         PWDF_OBJECT_ATTRIBUTES DriverAttributes, PWDF_DRIVER_CONFIG DriverConfig,
                         WDFDRIVER *DriverHandle)
{
    checkPassive("WdfDriverCreate");
    if (!DriverObject || !RegistryPath || !DriverConfig)
        plat::violation("WdfDriverCreate needs the driver object, the registry path and a driver config");
    if (DriverHandle)
        *DriverHandle = nullptr;
    if (DriverConfig->Size != sizeof(WDF_DRIVER_CONFIG))
        return STATUS_INFO_LENGTH_MISMATCH;
    if (!(DriverConfig->DriverInitFlags & WdfDriverInitNonPnpDriver) && !DriverConfig->EvtDriverDeviceAdd)
        return STATUS_INVALID_PARAMETER;
    if (Driver::forWdm(DriverObject))
        plat::violation("WdfDriverCreate: driver object %p already has a framework driver",
                        static_cast<void *>(DriverObject));
    Driver *driver = nullptr;
    NTSTATUS status = createObject<Driver>(
        "WdfDriverCreate", DriverAttributes, ParentRule::None, &driver, [&](Driver **made, Object *) {
            auto candidate = new Driver(DriverObject, RegistryPath, *DriverConfig);
            NTSTATUS started = candidate->workQueue().start(candidate, Driver::kWorkerThreads);
            if (!NT_SUCCESS(started))
            {
                candidate->discard();
                return started;
            }
            *made = candidate;
            return STATUS_SUCCESS;
        });
    if (!NT_SUCCESS(status))
        return status;
    // The framework is the WDM driver: its AddDevice builds the device init for EvtDriverDeviceAdd,
    // its dispatch routine answers every major function.
    if (!(DriverConfig->DriverInitFlags & WdfDriverInitNonPnpDriver) && DriverObject->DriverExtension)
        DriverObject->DriverExtension->AddDevice = Device::addDevice;
    if (!(DriverConfig->DriverInitFlags & WdfDriverInitNoDispatchOverride))
    {
        for (PDRIVER_DISPATCH &dispatch : DriverObject->MajorFunction)
            dispatch = Device::dispatch;
        DriverObject->DriverUnload = frameworkDriverUnload;
    }
    driver->publish();
    if (DriverHandle)
        *DriverHandle = driver->handleAs<WDFDRIVER>();
    return STATUS_SUCCESS;
}

WDFDRIVER WdfGetDriver()
{
    return currentDriver("WdfGetDriver")->handleAs<WDFDRIVER>();
}

PDRIVER_OBJECT WdfDriverWdmGetDriverObject(WDFDRIVER DriverHandle)
{
    checkIrql("WdfDriverWdmGetDriverObject", DISPATCH_LEVEL);
    return lookup<Driver>(DriverHandle, "WdfDriverWdmGetDriverObject")->wdm();
}

PWSTR WdfDriverGetRegistryPath(WDFDRIVER DriverHandle)
{
    checkPassive("WdfDriverGetRegistryPath");
    return lookup<Driver>(DriverHandle, "WdfDriverGetRegistryPath")->registryPath();
}
