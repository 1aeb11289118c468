// A stand-in driver for the driver's own tests: a framework driver object with the QB_DRV_CTX
// context and nothing else, loaded through the platform's driver host on the virtual clock.
//
// Its unload callback stops whatever threads a test started in the context and frees the tracked
// allocations: it runs before the framework deletes the driver's child objects, which those threads
// and sweeps still use. Every test ends by unloading the driver with a clean leak report.
#pragma once

#include "driver_core.h"
#include "driver_entry.h"

#include "plat/clock.h"
#include "plat/faults.h"
#include "plat/wdf/driver_host.h"
#include "plat/wdf/objects.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <utility>

namespace drvtest
{

inline NTSTATUS testDeviceAdd(WDFDRIVER, PWDFDEVICE_INIT)
{
    return STATUS_SUCCESS;
}

inline VOID testDriverUnload(WDFDRIVER driver)
{
    PQB_DRV_CTX ctx = getDriverContext(driver);
    for (PQB_WORKER worker : {&ctx->deviceStateWorker, &ctx->vrpKickWorker, &ctx->completionWorker,
                              &ctx->replayWorker, &ctx->persistWorker, &ctx->delayedStartWorker})
        stopWorker(worker);
    stopWorker(&ctx->timer.worker);
    freeAllTracked();
}

inline NTSTATUS TestDriverEntry(PDRIVER_OBJECT driverObject, PUNICODE_STRING registryPath)
{
    connectLayers();
    WDF_OBJECT_ATTRIBUTES attributes;
    WDF_OBJECT_ATTRIBUTES_INIT_CONTEXT_TYPE(&attributes, QB_DRV_CTX);
    WDF_DRIVER_CONFIG config;
    WDF_DRIVER_CONFIG_INIT(&config, testDeviceAdd);
    config.EvtDriverUnload = testDriverUnload;
    WDFDRIVER driver;
    NTSTATUS status = WdfDriverCreate(driverObject, registryPath, &attributes, &config, &driver);
    if (!NT_SUCCESS(status))
        return status;
    getDriverContext(driver)->driver = driver;
    getDriverContext(driver)->lastFreedSlot = -1;
    return STATUS_SUCCESS;
}

// Runs a function on a system thread of its own (a participant of the clock); join() waits for it.
class SystemThread
{
  public:
    explicit SystemThread(std::function<void()> body) : body_(std::move(body))
    {
        HANDLE handle;
        EXPECT_EQ(PsCreateSystemThread(&handle, THREAD_ALL_ACCESS, nullptr, nullptr, nullptr, run, this),
                  STATUS_SUCCESS);
        EXPECT_EQ(ObReferenceObjectByHandle(handle, THREAD_ALL_ACCESS, *PsThreadType, KernelMode, &thread_,
                                            nullptr),
                  STATUS_SUCCESS);
        ZwClose(handle);
    }
    ~SystemThread()
    {
        join();
    }
    SystemThread(const SystemThread &) = delete;
    SystemThread &operator=(const SystemThread &) = delete;

    bool finished()
    {
        LARGE_INTEGER zero{};
        return !thread_ ||
               KeWaitForSingleObject(thread_, Executive, KernelMode, FALSE, &zero) == STATUS_WAIT_0;
    }
    void join()
    {
        if (!thread_)
            return;
        KeWaitForSingleObject(thread_, Executive, KernelMode, FALSE, nullptr);
        ObDereferenceObject(thread_);
        thread_ = nullptr;
    }

  private:
    static VOID run(PVOID self)
    {
        static_cast<SystemThread *>(self)->body_();
    }
    std::function<void()> body_;
    PVOID thread_ = nullptr;
};

// The driver loaded on the virtual clock; unloading it at the end must leave nothing behind.
struct DriverTest : ::testing::Test
{
    plat::ScopedVirtualClock virtualClock;
    plat::ScopedFaults faults;
    plat::Clock &clock = plat::Clock::get();
    plat::wdf::DriverHost host{L"Pelmora", TestDriverEntry};
    PQB_DRV_CTX ctx = nullptr;

    void SetUp() override
    {
        ASSERT_EQ(host.load(), STATUS_SUCCESS) << host.leakReport().text();
        ctx = getDriverContext(host.driver());
        ASSERT_NE(ctx, nullptr);
    }
    void TearDown() override
    {
        plat::Faults::clear();
        if (host.loaded())
        {
            const plat::nt::LeakReport &report = host.unload();
            EXPECT_TRUE(report.clean()) << report.text();
        }
    }

    // A framework object to stand for a queued item.
    WDFMEMORY makeItem()
    {
        WDF_OBJECT_ATTRIBUTES attributes;
        WDF_OBJECT_ATTRIBUTES_INIT(&attributes);
        attributes.ParentObject = host.driver();
        WDFMEMORY memory = nullptr;
        EXPECT_EQ(WdfMemoryCreate(&attributes, NonPagedPool, 0, 16, &memory, nullptr), STATUS_SUCCESS);
        return memory;
    }

    bool deleted(WDFOBJECT object)
    {
        return plat::wdf::describeObject(object).find(", deleted;") != std::string::npos;
    }
};

} // namespace drvtest
