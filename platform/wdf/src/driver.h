// The framework driver object and the framework's notion of "the calling driver".
#pragma once

#include "object.h"
#include "work_item.h"

#include <string>

namespace plat::wdf
{

class Driver : public Object
{
  public:
    static constexpr Kind kKind = Kind::Driver;
    static constexpr ULONG kWorkerThreads = 4;

    Driver(PDRIVER_OBJECT wdm, PCUNICODE_STRING registryPath, const WDF_DRIVER_CONFIG &config);
    ~Driver() override;

    PDRIVER_OBJECT wdm() const
    {
        return wdm_;
    }
    PWSTR registryPath()
    {
        return registryPath_.data();
    }
    const WDF_DRIVER_CONFIG &config() const
    {
        return config_;
    }
    ULONG poolTag() const;
    WorkQueue &workQueue()
    {
        return workQueue_;
    }

    // Makes the driver findable by WdfGetDriver and the calling thread's current driver.
    void publish();
    // Called by the framework only: DriverEntry failed, or the driver unloads.
    void deleteByFramework();
    // The unload: EvtDriverUnload, then the deletion of the driver object and everything under it.
    // Runs once, from the WDM unload routine the framework installs or from the loader.
    void unloadByFramework();

    static Driver *forWdm(PDRIVER_OBJECT wdm);

  protected:
    void dispose() override;

  private:
    PDRIVER_OBJECT wdm_;
    std::wstring registryPath_;
    WDF_DRIVER_CONFIG config_;
    WorkQueue workQueue_;
    bool unloading_ = false;
};

// The driver that the calling thread runs for (set by the loader during DriverEntry, and on the
// driver's worker threads), or the only loaded driver. Ambiguity or no driver is a violation.
// Inline: WdfGetDriver asks on every context look-up of a driver's.
extern __thread Driver *t_currentDriver __attribute__((tls_model("initial-exec")));
Driver *findCurrentDriver(const char *call);
inline Driver *currentDriver(const char *call)
{
    Driver *driver = t_currentDriver;
    return driver ? driver : findCurrentDriver(call);
}

// Sets the calling thread's driver for a scope.
class ScopedCurrentDriver
{
  public:
    explicit ScopedCurrentDriver(Driver *driver);
    ~ScopedCurrentDriver();
    ScopedCurrentDriver(const ScopedCurrentDriver &) = delete;
    ScopedCurrentDriver &operator=(const ScopedCurrentDriver &) = delete;

  private:
    Driver *previous_;
};

void setCurrentDriver(Driver *driver);

} // namespace plat::wdf
