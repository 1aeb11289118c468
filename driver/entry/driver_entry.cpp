#include "driver_entry.h"

#include "disk_io.h"
#include "driver_control.h"
#include "driver_core.h"
#include "host_requests.h"

#include <cstring>

namespace
{

const QB_DEVICE_IO_CALLS kDeviceIoCalls = {
    .completionKick = completionKick,
    .isDeviceReady = isDeviceReady,
    .runPendingBarrier = runPendingBarrier,
    .processEngineNotifications = processEngineNotifications,
    .cdbGroupLength = cdbGroupLength,
    .hostSrbOf = hostSrbOf,
    .hostSrbFlags = hostSrbFlags,
    .hostDataBuffer = hostDataBuffer,
};

const QB_CONTROL_CALLS kControlCalls = {
    .completionKick = completionKick,
    .engineEnv = driverEngineEnv,
    .classifyControlRequest = classifyControlRequest,
    .quiesceDispatch = quiesceDispatch,
    .restartDispatch = restartDispatch,
};

PQB_WORKER workerOf(PQB_DRV_CTX ctx, int index)
{
    switch (index)
    {
    case 0:
        return &ctx->deviceStateWorker;
    case 1:
        return &ctx->vrpKickWorker;
    case 2:
        return &ctx->completionWorker;
    case 3:
        return &ctx->replayWorker;
    case 4:
        return &ctx->persistWorker;
    default:
        return &ctx->delayedStartWorker;
    }
}

// The five long-lived workers, in the order they start.
const PQB_WORK_ROUTINE kWork[5] = {deviceStateWork, vrpKickWork, completionWork, replayWork,
                                   persistWorkerRoutine};

VOID stopWorkers(PQB_DRV_CTX ctx)
{
    for (int i = 0; i < 6; ++i)
        stopWorker(workerOf(ctx, i));
}

// A failure after the threads started: they use objects the framework is about to delete.
NTSTATUS failEntry(PQB_DRV_CTX ctx, NTSTATUS status)
{
    stopWorkers(ctx);
    stopWorker(&ctx->timer.worker);
    ctx->controlDevice = nullptr;
    ctx->driver = nullptr;
    return status;
}

VOID startDecision(PQB_DRV_CTX ctx)
{
    PQB_PARAMETERS p = &ctx->parameters;
    PQB_WORKER delayed = &ctx->delayedStartWorker;
    if (readShared(&p->running))
    {
        startCache(ctx);
        // The power path arms it after a hibernation.
        if (p->Delay_at_s4)
            startWorker(delayed, runWorkerLoop, delayedStartRoutine, 0, ctx);
        return;
    }
    ULONG delay = readShared(&p->startDelay);
    if (!delay)
        return;
    setEngineModeValue(ctx, QB_MODE_WORKING);
    if (!startWorker(delayed, runWorkerLoop, delayedStartRoutine, ULONGLONG(delay) * 1000, ctx))
    {
        writeShared(&p->startDelay, 0);
        writeShared(&p->running, p->Value & QB_VALUE_AUTO_START);
        if (readShared(&p->running))
            startCache(ctx);
    }
}

// Everything DriverEntry started, in the order that keeps each step's objects alive for the next.
VOID endDriver(PQB_DRV_CTX ctx)
{
    stopWorkers(ctx);
    deleteControlDevice(ctx);
    // The control device's time-out record was the timer's last; nothing is armed any more.
    stopWorker(&ctx->timer.worker);
    freeAllTracked();
    ctx->driver = nullptr;
}

// The WDM unload, for a framework that leaves DriverObject->DriverUnload empty: the I/O manager's
// unload must find the control device gone, as it does when the framework's own unload runs.
VOID wdmUnload(PDRIVER_OBJECT)
{
    PQB_DRV_CTX ctx = driverContext();
    if (ctx && ctx->driver)
        endDriver(ctx);
}

} // namespace

VOID connectLayers()
{
    setDeviceIoCalls(&kDeviceIoCalls);
    setControlCalls(&kControlCalls);
}

extern "C" NTSTATUS DriverEntry(PDRIVER_OBJECT driverObject, PUNICODE_STRING registryPath)
{
    connectLayers();
    WDF_OBJECT_ATTRIBUTES attributes;
    WDF_OBJECT_ATTRIBUTES_INIT_CONTEXT_TYPE(&attributes, QB_DRV_CTX);
    attributes.EvtCleanupCallback = EvtDriverCleanup;
    WDF_DRIVER_CONFIG config;
    WDF_DRIVER_CONFIG_INIT(&config, EvtDriverDeviceAdd);
    config.EvtDriverUnload = EvtDriverUnload;
    WDFDRIVER driver;
    NTSTATUS status = WdfDriverCreate(driverObject, registryPath, &attributes, &config, &driver);
    if (!NT_SUCCESS(status))
        return status;
    PQB_DRV_CTX ctx = getDriverContext(driver);
    std::memset(ctx, 0, sizeof(*ctx));
    if (PDRIVER_OBJECT wdm = WdfDriverWdmGetDriverObject(driver); wdm && !wdm->DriverUnload)
        wdm->DriverUnload = wdmUnload;

    WDF_OBJECT_ATTRIBUTES child;
    WDF_OBJECT_ATTRIBUTES_INIT(&child);
    child.ParentObject = driver;
    if (!NT_SUCCESS(status = WdfCollectionCreate(&child, &ctx->devices)) ||
        !NT_SUCCESS(status = WdfWaitLockCreate(&child, &ctx->globalLock)) ||
        !NT_SUCCESS(status = initLockedQueue(driver, &ctx->completionQueue)) ||
        !NT_SUCCESS(status = initHostRecordLists(driver)))
        return status;
    status = createControlDevice(driver, ctx);
    if (!NT_SUCCESS(status))
    {
        ctx->controlDevice = nullptr;
        return status;
    }
    ctx->driver = driver;
    ctx->lastFreedSlot = -1;
    status = loadDeviceTable(ctx);
    if (!NT_SUCCESS(status))
        return failEntry(ctx, status);
    ctx->isVistaOrLater = WdmlibRtlIsNtDdiVersionAvailable(NTDDI_VISTA) ? 1 : 0;
    ctx->isWin7OrLater = WdmlibRtlIsNtDdiVersionAvailable(NTDDI_WIN7) ? 1 : 0;
    if (!initIdentifyPool() || !initTimer(&ctx->timer))
        return failEntry(ctx, STATUS_INSUFFICIENT_RESOURCES);
    for (int i = 0; i < 5; ++i)
        if (!startWorker(workerOf(ctx, i), runWorkerLoop, kWork[i], 0, ctx))
            return failEntry(ctx, STATUS_INSUFFICIENT_RESOURCES);
    if (!initTrackedAllocations())
        return failEntry(ctx, STATUS_INSUFFICIENT_RESOURCES);
    ctx->physicalMemory = queryPhysicalMemorySize();
    ctx->nominalMemory = nominalMemorySize(ctx->physicalMemory);
    if (NT_SUCCESS(loadParameters(ctx)))
        startDecision(ctx);
    ctx->vrpTrace.lastSequence = -1;
    ctx->vrpTrace.entryCount = QB_TRACE_ENTRY_COUNT;
    ctx->vrpTrace.entrySize = QB_TRACE_ENTRY_SIZE;
    return STATUS_SUCCESS;
}

VOID EvtDriverUnload(WDFDRIVER driver)
{
    PQB_DRV_CTX ctx = getDriverContext(driver);
    if (ctx && ctx->driver == driver)
        endDriver(ctx);
}

VOID EvtDriverCleanup(WDFOBJECT object)
{
    PQB_DRV_CTX ctx = getDriverContext(object);
    if (!ctx || ctx->driver != object)
        return;
    // Only when the unload did not run: the children are gone, but the threads are not.
    stopWorkers(ctx);
    stopWorker(&ctx->timer.worker);
    ctx->controlDevice = nullptr;
    ctx->driver = nullptr;
}
