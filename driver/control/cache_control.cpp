/*
 * Turns the caching engine on and off and moves single disks in and out of it, each disk known by
 * its slot number. The running flag and the engine's entry table together form the gate that
 * submitToEngine checks. Changes to a live engine mostly follow one order: quiesceDispatch,
 * drainEngine, the engine call, restartDispatch. What the engine reports in engineShared is copied
 * by noteEngineSlots into the driver's masks, and processEngineNotifications passes the resulting
 * work to the persist worker and to event listeners. setControlCalls has to run before the rest,
 * because the other methods use its table without a null check.
 */
#include "cache_control.h"

#include "disk_io.h"
#include "engine.h"
#include "event_queue.h"
#include "identification.h"
#include "service_key.h"
#include "driver_core.h"

#include "ntddstor.h"

#include <cstring>

namespace
{

// Set in parameters.Value, this bit makes ramCapKb report no cap.
constexpr ULONG kRamCapOffBit = 0x2000;
// Set in parameters.Value, this bit makes attachDisk quiesce and drain around the attach, and
// makes changeDiskPowerMode do so even when the mode stays the same.
constexpr ULONG kHoldAroundChangesBit = 0x100;
constexpr ULONG kIdleStepMs = 10;
// One allowance for all the bounded waits of stopCache together: 51 steps of 10 ms, about half a
// second.
constexpr ULONG kIdleSteps = 51;

// The entries are peeked at without the callers' count (a closed gate refuses early), so they are
// cleared word by word as they are read.
VOID clearEngineInterface(PQB_DRV_CTX ctx)
{
    // An entry added to the engine table must be listed here too, or it keeps pointing into a
    // destroyed engine.
    PVOID *entries[] = {&ctx->engine.engine,     &ctx->engine.submit,     &ctx->engine.completeVrp,
                        &ctx->engine.attachDisk, &ctx->engine.detachDisk, &ctx->engine.unused,
                        &ctx->engine.setMode};
    for (PVOID *entry : entries)
        __atomic_store_n(entry, nullptr, __ATOMIC_SEQ_CST);
}

// What a failed start or a stop leaves: no engine, nothing configured for one.
VOID clearEngineState(PQB_DRV_CTX ctx)
{
    std::memset(&ctx->engineShared, 0, sizeof(ctx->engineShared));
    clearEngineInterface(ctx);
    // The mode lives inside the block that is zeroed next, so it is carried across.
    // delayedStartRoutine reads it with no engine present: after a stop that stored mode 6 it
    // refuses to start until another mode is stored.
    ULONG mode = engineMode(ctx);
    std::memset(&ctx->engineConfig, 0, sizeof(ctx->engineConfig));
    setEngineModeValue(ctx, mode);
    ctx->engineConfig.uniqueId = 0;
    // The same "not set" value that createEngine uses when the registry has no Value4.
    ctx->engineConfig.Value4 = 0xFFFFFFFF;
    writeShared(&ctx->cachedSlotMask, 0);
}

ULONG busTypeOf(PQB_DISK_IDENTITY identity)
{
    // Offset 28 is two ULONGs, four one-byte fields and four ULONG offsets: 8 + 4 + 16.
    return identity->deviceDescriptor[28]; // BusType of STORAGE_DEVICE_DESCRIPTOR
}

constexpr ULONG kCancelEverySteps = 100;

// Line memory may be the target of a VRP until the VRP is back: the engine goes only when nothing
// of it is in flight. Whatever the disks still hold after the idle wait is cancelled.
BOOLEAN destroyIfIdle(PQB_DRV_CTX ctx)
{
    // The count is tested first, so destroyEngine is not even tried while a caller is between
    // raising engineCallers and lowering it in submitToEngine. A failing destroyEngine means "not
    // yet", and the caller tries again.
    return !requestCount(ctx, &QB_REQUEST_COUNTS::engineCallers) && NT_SUCCESS(destroyEngine(&ctx->engine));
}

VOID destroyWhenIdle(PQB_DRV_CTX ctx, ULONG attached)
{
    // There is no upper limit: giving up would leave the caller to free memory that a disk may
    // still write to.
    for (ULONG step = 0; !destroyIfIdle(ctx); ++step)
    {
        // True on the first pass and then every 100 steps of 10 ms, so requests sent down in the
        // meantime are cancelled about once a second.
        if (step % kCancelEverySteps == 0)
            for (LONG slot = 0; slot < QB_MAX_SLOTS; ++slot)
                if (PQB_DEV_CTX device = (attached & (1u << slot)) ? slotDevice(ctx, slot) : nullptr)
                    if (readShared(&device->inFlight))
                    {
                        // Stopping with this action cancels what was sent to the disk. The target
                        // is started again at once, because the disk must go on serving uncached
                        // requests.
                        WdfIoTargetStop(device->ioTarget, WdfIoTargetCancelSentIo);
                        WdfIoTargetStart(device->ioTarget);
                    }
        vrpKick();
        controlCalls()->completionKick();
        sleepMs(kIdleStepMs);
    }
}

// Lives on the stack of drainEngine, which must not leave its loop pass before flushDone has set
// the event.
struct FlushWait
{
    KEVENT done;
};

VOID flushDone(PQB_HOST_REQUEST, PVOID context, NTSTATUS)
{
    KeSetEvent(&static_cast<FlushWait *>(context)->done, IO_NO_INCREMENT, FALSE);
}

ULONG lowestSlot(ULONG mask)
{
    // Mask 0x14 gives 2. An empty mask gives QB_MAX_SLOTS, which is no valid slot; drainEngine
    // returns before calling this with mask 0.
    for (ULONG slot = 0; slot < QB_MAX_SLOTS; ++slot)
        if (mask & (1u << slot))
            return slot;
    return QB_MAX_SLOTS;
}

} // namespace

BOOLEAN cachingRuns(PQB_DRV_CTX ctx)
{
    return readShared(&ctx->parameters.running) != 0;
}

BOOLEAN slotAttached(PQB_DRV_CTX ctx, LONG slot)
{
    // The range is checked before the shift, so a disk without a slot (-1) gives FALSE instead of
    // an undefined shift.
    return slot >= 0 && slot < QB_MAX_SLOTS && (readShared(&ctx->cachedSlotMask) & (1u << slot));
}

ULONG engineMode(PQB_DRV_CTX ctx)
{
    return readShared(&ctx->engineConfig.engineMode);
}

VOID setEngineModeValue(PQB_DRV_CTX ctx, ULONG mode)
{
    writeShared(&ctx->engineConfig.engineMode, mode);
}

ULONGLONG ramCapKb(PQB_DRV_CTX ctx)
{
    // A memory size of 0 also means no cap, so a caller must treat 0 as "unlimited" and not as a
    // limit of zero.
    if (!ctx->nominalMemory || (readShared(&ctx->parameters.Value) & kRamCapOffBit))
        return 0;
    // Shifting a 64-bit value by 64 or more is undefined, hence the limit of 63. With
    // nominalMemory 16777216 and Value5 2 the cap is 4194304 KB.
    ULONG shift = ctx->parameters.Value5 < 64 ? ctx->parameters.Value5 : 63;
    return ctx->nominalMemory >> shift;
}

BOOLEAN engineGateOpen(PQB_DRV_CTX ctx)
{
    // The flag alone is not enough: delayedStartRoutine sets it before startCache has created the
    // engine, and until then the null entries keep the gate shut.
    return cachingRuns(ctx) && __atomic_load_n(&ctx->engine.submit, __ATOMIC_SEQ_CST) &&
           __atomic_load_n(&ctx->engine.completeVrp, __ATOMIC_SEQ_CST);
}

ULONG submitToEngine(PQB_DRV_CTX ctx, PQB_HOST_REQUEST request)
{
    // Counted before the gate is looked at, so the engine is never freed between the look and the
    // call (destroyWhenIdle waits for the count). Both counts are lowered where they were raised.
    PQB_REQUEST_COUNTS counts = requestCountsHere(ctx);
    raiseCount(counts, &QB_REQUEST_COUNTS::engineCallers);
    if (!engineGateOpen(ctx))
    {
        lowerCount(counts, &QB_REQUEST_COUNTS::engineCallers);
        return 0;
    }
    // Raised before the call, because the engine may complete the request before submit returns,
    // and the balance would then count a completion without its submission.
    raiseCount(counts, &QB_REQUEST_COUNTS::hostRequestsSubmitted);
    auto submit = reinterpret_cast<PQB_ENGINE_SUBMIT>(__atomic_load_n(&ctx->engine.submit, __ATOMIC_SEQ_CST));
    ULONG taken = submit(__atomic_load_n(&ctx->engine.engine, __ATOMIC_SEQ_CST), request);
    lowerCount(counts, &QB_REQUEST_COUNTS::engineCallers);
    if (taken)
        vrpKick();
    else // nothing will complete it: the drain's balance must not wait for it
        lowerCount(counts, &QB_REQUEST_COUNTS::hostRequestsSubmitted);
    // A cancel returns without kicking completions or handling notifications.
    if (request->operation != QB_OP_CANCEL)
    {
        controlCalls()->completionKick();
        processEngineNotifications(ctx);
    }
    return taken;
}

VOID processEngineNotifications(PQB_DRV_CTX ctx)
{
    // Read before they are taken: every submit comes here, and an exchange writes a word all share.
    ULONG persist = readShared(&ctx->persistSlotMask) ? exchangeShared(&ctx->persistSlotMask, 0) : 0;
    if (persist)
    {
        // Recording takes the driver's wait lock: the persist worker does it.
        orShared(&ctx->persistTable, persist | QB_PERSIST_TABLE);
        kickWorker(&ctx->persistWorker);
    }
    ULONG notifications =
        readShared(&ctx->pendingNotifications) ? exchangeShared(&ctx->pendingNotifications, 0) : 0;
    if (notifications & 0x1)
        signalEvent(QB_EVENT_STATUS_CHANGED, 0);
    if (notifications & 0x2)
    {
        orShared(&ctx->persistParameters, QB_PERSIST_ENGINE_PARAMETERS);
        kickWorker(&ctx->persistWorker);
    }
}

ULONG drainEngine(PQB_DRV_CTX ctx, ULONG budgetMs)
{
    // With no slot attached there is no disk to address a flush to, so the engine counts as
    // drained without a look at the balances.
    ULONG mask = readShared(&ctx->engineShared.attachedSlotMask);
    if (!mask)
        return 1;
    ULONG slot = lowestSlot(mask);
    auto unbalanced = [ctx] { return !hostRequestsBalanced(ctx) || !hostRecordsBalanced(ctx); };
    ULONG spent = 0;
    // Each pass sends one flush through the lowest attached slot until requests and records both
    // balance. The budget counts the sleeps only: with 30 ms there are three passes, and the
    // fourth check returns 0. Budget 0 goes on until balanced.
    while (unbalanced())
    {
        if (budgetMs && spent >= budgetMs)
            return 0;
        FlushWait wait;
        KeInitializeEvent(&wait.done, NotificationEvent, FALSE);
        QB_HOST_REQUEST flush;
        initDriverRequest(&flush, QB_OP_FLUSH, static_cast<LONG>(slot), flushDone, &wait);
        ULONG taken = submitToEngine(ctx, &flush);
        // Every pass sleeps and is counted, so a refused flush neither spins nor outlives its budget.
        sleepMs(kIdleStepMs);
        // No timeout is possible here: the request and its event are in this stack frame, and a
        // completion arriving after the pass had ended would write into dead stack. A refused
        // flush is never completed, so it is not waited for.
        if (taken)
            KeWaitForSingleObject(&wait.done, Executive, KernelMode, FALSE, nullptr);
        spent += kIdleStepMs;
    }
    return 1;
}

NTSTATUS createEngine(PQB_DRV_CTX ctx, ULONG uniqueId, ULONG bitsHdd)
{
    HANDLE key;
    NTSTATUS status = openServiceSubkey(L"Parameters", TRUE, FALSE, &key);
    if (!NT_SUCCESS(status))
        return status;
    PQB_ENGINE_CONFIG config = &ctx->engineConfig;
    // Missing values take the defaults given here. A missing L1 size becomes 0 and ends the start
    // below.
    config->l1SizeKb = readDwordValue(key, L"L1_capable_in_kb", 0);
    config->flags_override = readDwordValue(key, L"flags_override", 0);
    config->flags_override_bit = readDwordValue(key, L"flags_override_bit", 0);
    config->uniqueId = readDwordValue(key, L"Value3", 0);
    config->Value4 = readDwordValue(key, L"Value4", 0xFFFFFFFF);
    ZwClose(key);
    // Puts back the two values just read, so that a failed start leaves neither of them set.
    auto fail = [config] {
        config->uniqueId = 0;
        config->Value4 = 0xFFFFFFFF;
        return STATUS_UNSUCCESSFUL;
    };
    if (!config->l1SizeKb)
        return fail();
    ULONG configuredKb = config->l1SizeKb;
    ULONGLONG capKb = ramCapKb(ctx);
    // The cap applies only while the engine is created. With 8388608 KB configured and a cap of
    // 4194304, the engine is built with 4194304, then the configured 8388608 is put back for
    // noteEngineSlots to compare with the running size.
    if (capKb && config->l1SizeKb > capKb)
        config->l1SizeKb = static_cast<ULONG>(capKb);
    config->shared = &ctx->engineShared;
    if (uniqueId)
        config->uniqueId = uniqueId;
    if (bitsHdd != 0xFFFFFFFF)
        config->Value4 = bitsHdd;
    // Zeroed before creation, because the engine reports through this block: a currentL1Kb of 0
    // afterwards then really means that it got no line.
    std::memset(&ctx->engineShared, 0, sizeof(ctx->engineShared));
    status = createEngine(&ctx->engine, config, controlCalls()->engineEnv(ctx));
    if (!NT_SUCCESS(status) || !ctx->engine.submit || !ctx->engine.completeVrp)
    {
        destroyEngine(&ctx->engine);
        clearEngineInterface(ctx);
        return fail();
    }
    // An engine without a line caches nothing: the start fails and the configured size stays.
    if (!readShared(&ctx->engineShared.currentL1Kb))
    {
        destroyEngine(&ctx->engine);
        clearEngineInterface(ctx);
        config->l1SizeKb = configuredKb;
        return fail();
    }
    config->l1SizeKb = configuredKb;
    writeEngineParameters(ctx, FALSE);
    return STATUS_SUCCESS;
}

NTSTATUS startCacheRequest(PQB_DRV_CTX ctx, ULONG uniqueId, ULONG bitsHdd)
{
    if (cachingRuns(ctx))
        return STATUS_INVALID_DEVICE_STATE;
    setEngineModeValue(ctx, QB_MODE_BY_REQUEST);
    NTSTATUS status = createEngine(ctx, uniqueId, bitsHdd);
    if (!NT_SUCCESS(status))
    {
        clearEngineState(ctx);
        freeAllTracked();
        return status;
    }
    // Set only after the engine exists. From here on the gate is open, although no disk is
    // attached yet.
    writeShared(&ctx->parameters.running, 1);
    status = writeAutoStart(ctx);
    if (!NT_SUCCESS(status))
    {
        // No disk is attached yet, so nothing of the engine can be in flight.
        writeShared(&ctx->parameters.running, 0);
        destroyEngine(&ctx->engine);
        clearEngineState(ctx);
        writeEngineParameters(ctx, FALSE);
        freeAllTracked();
        return status;
    }
    signalEvent(QB_EVENT_STATUS_CHANGED, 0);
    if (!workerRunning(&ctx->delayedStartWorker))
        startWorker(&ctx->delayedStartWorker, runWorkerLoop, delayedStartRoutine, 0, ctx);
    return STATUS_SUCCESS;
}

ULONG isDiskEligible(PQB_DRV_CTX ctx, PQB_DEV_CTX device)
{
    // Decides in two stages. USB, SD and MMC disks are settled by their own bit of Value2; ATA and
    // SATA disks need bit 0x1 and, unless their kind is 'A', an identifyMethod before they join
    // the other buses in the general rule.
    PQB_DISK_IDENTITY identity = deviceIdentity(device);
    if (device->slot < 0 || !identity)
        return 0;
    ULONG bus = busTypeOf(identity);
    ULONG kind = identity->kind;
    ULONG value2 = ctx->parameters.Value2;
    if (bus == 0)
        return 0;
    switch (bus)
    {
    case BusTypeAta:
    case BusTypeSata:
        if (!(value2 & 0x1))
            return 0;
        if (kind == 'A')
            return 1;
        if (!device->identifyMethod)
            return 0;
        break; // the general rule
    case BusTypeUsb:
        return (value2 & 0x1000) && (kind == 'S' || kind == 'R' || kind == 'U');
    case BusTypeSd:
    case BusTypeMmc:
        return (value2 & 0x4) && kind == 'D';
    default:
        break;
    }
    // The first bit set decides alone. With Value2 0xA a disk of kind 'P' gets 0, because 0x2 is
    // tested before 0x8.
    if (value2 & 0x2)
        return kind == 'S' || kind == 's' || kind == 'R';
    if (value2 & 0x8)
        return kind == 'P';
    if (value2 & 0x10)
        return kind == 'I';
    return 0;
}

ULONG attachDisk(PQB_DRV_CTX ctx, PQB_DEV_CTX device)
{
    if (!cachingRuns(ctx) || !isDiskEligible(ctx, device))
        return 0;
    BOOLEAN hold = (readShared(&ctx->parameters.Value) & kHoldAroundChangesBit) != 0;
    ULONG states[QB_MAX_SLOTS] = {};
    if (hold)
    {
        controlCalls()->quiesceDispatch(ctx, states);
        drainEngine(ctx, 0);
    }
    ULONG attached = 0;
    if (readShared(&device->pnpFlags) & QB_PNP_LEAVING_MARKS)
    {
        // A leaving disk is reported as 1 without any call to the engine.
        attached = 1;
    }
    else
    {
        auto attach =
            reinterpret_cast<PQB_ENGINE_ATTACH>(__atomic_load_n(&ctx->engine.attachDisk, __ATOMIC_SEQ_CST));
        // The regions are fitted before attachRecordOf is given the same identity for the engine.
        fitRegionsToDisk(device->identity);
        if (attach &&
            attach(ctx->engine.engine, static_cast<ULONG>(device->slot), attachRecordOf(device->identity)))
        {
            attached = 1;
            noteEngineSlots(ctx, device);
        }
    }
    if (attached)
    {
        // Bit 0 of these steps is shared by two masks: slotStateMask[0] marks a slot put in a mode
        // other than working or by-request, slotStateMask[1] one that was also detached. A new
        // attach ends both states.
        andShared(&ctx->slotStateMask[0], ~(1u << device->slot));
        andShared(&ctx->slotStateMask[1], ~(1u << device->slot));
    }
    if (hold)
        controlCalls()->restartDispatch(ctx, states);
    return attached;
}

ULONG startCache(PQB_DRV_CTX ctx)
{
    // The result is 0 on every path. A caller learns of a failure from cachingRuns, since the
    // running flag is then back at 0.
    if (!cachingRuns(ctx))
        return 0;
    setEngineModeValue(ctx, QB_MODE_WORKING);
    if (!NT_SUCCESS(createEngine(ctx, 0, 0xFFFFFFFF)))
    {
        clearEngineState(ctx);
        writeShared(&ctx->parameters.running, 0);
        freeAllTracked();
    }
    return 0;
}

ULONG stopCache(PQB_DRV_CTX ctx, BOOLEAN temporary)
{
    // The exchange lets only one of two concurrent stops go on. It also shuts the gate, so
    // drainEngine's flushes are refused from here on and it merely waits for the counts to
    // balance.
    if (!exchangeShared(&ctx->parameters.running, 0))
        return 0;
    // Remembered now, because each detach below makes noteEngineSlots rewrite cachedSlotMask,
    // while the later waits still need the disks that were cached.
    ULONG attached = readShared(&ctx->cachedSlotMask);
    // The caller must not hold the global lock: a framework wait lock is not recursive.
    WdfWaitLockAcquire(ctx->globalLock, nullptr);
    ULONG states[QB_MAX_SLOTS] = {};
    controlCalls()->quiesceDispatch(ctx, states);
    drainEngine(ctx, 0);
    for (LONG slot = 0; slot < QB_MAX_SLOTS; ++slot)
        if (attached & (1u << slot))
            if (PQB_DEV_CTX device = slotDevice(ctx, slot))
                setEngineMode(ctx, device, QB_MODE_STOP, 1);
    drainEngine(ctx, 0);
    for (LONG slot = 0; slot < QB_MAX_SLOTS; ++slot)
        if (attached & (1u << slot))
            if (PQB_DEV_CTX device = slotDevice(ctx, slot))
            {
                drainEngine(ctx, 0);
                detachDisk(ctx, device, 0);
                if (device->identity)
                    for (QB_DISK_REGION &region : device->identity->regions)
                        region = {0, 0, 0xFFFFFFFF};
            }
    controlCalls()->restartDispatch(ctx, states);
    WdfWaitLockRelease(ctx->globalLock);
    ULONG result = 0;
    if (!temporary)
    {
        NTSTATUS parameters = writeEngineParameters(ctx, FALSE);
        NTSTATUS value = writeAutoStart(ctx);
        if (!NT_SUCCESS(parameters) || !NT_SUCCESS(value))
            result = QB_IOCTL_STATUS_FAILED;
    }
    // step runs on through both waits. If the replay takes 20 steps, 31 are left for all the
    // disks' queues. Work still open after that is left to destroyWhenIdle, which has no limit.
    ULONG step = 0;
    while (step < kIdleSteps && readShared(&ctx->replayMask))
    {
        sleepMs(kIdleStepMs);
        ++step;
    }
    for (LONG slot = 0; slot < QB_MAX_SLOTS && step < kIdleSteps; ++slot)
    {
        PQB_DEV_CTX device = (attached & (1u << slot)) ? slotDevice(ctx, slot) : nullptr;
        while (device && step < kIdleSteps &&
               (!hostRequestsBalanced(ctx) || readShared(&device->vrpQueue.count) ||
                readShared(&device->inFlight)))
        {
            sleepMs(kIdleStepMs);
            ++step;
            vrpKick();
        }
    }
    destroyWhenIdle(ctx, attached);
    clearEngineState(ctx);
    freeAllTracked();
    signalEvent(QB_EVENT_STATUS_CHANGED, 0);
    return result;
}

NTSTATUS detachDisk(PQB_DRV_CTX ctx, PQB_DEV_CTX device, ULONG argument)
{
    auto detach =
        reinterpret_cast<PQB_ENGINE_DETACH>(__atomic_load_n(&ctx->engine.detachDisk, __ATOMIC_SEQ_CST));
    // Does not quiesce or drain by itself; the paths here do that before they call it.
    if (!detach || !device->identity || device->slot < 0)
        return STATUS_UNSUCCESSFUL;
    if (!detach(ctx->engine.engine, static_cast<ULONG>(device->slot), &device->identity->identifier,
                argument))
        return STATUS_UNSUCCESSFUL;
    noteEngineSlots(ctx, device);
    return STATUS_SUCCESS;
}

ULONG detachDiskForRemoval(PQB_DRV_CTX ctx, PQB_DEV_CTX device, ULONG argument, ULONG mode)
{
    if (!cachingRuns(ctx) || device->slot < 0 || !device->identity)
        return 0;
    ULONG bit = 1u << device->slot;
    if (slotAttached(ctx, device->slot) && !readShared(&device->detachedMask))
    {
        ULONG states[QB_MAX_SLOTS] = {};
        controlCalls()->quiesceDispatch(ctx, states);
        drainEngine(ctx, 0);
        // Marked before the detach and taken back if the engine refuses. After a removal (mode 0)
        // the mark is cleared as well; after a power-down it stays, so a later call with
        // QB_MODE_STOP takes the branch below and only sets the leaving mode.
        orShared(&device->detachedMask, bit);
        if (!NT_SUCCESS(detachDisk(ctx, device, argument)))
        {
            andShared(&device->detachedMask, ~bit);
            controlCalls()->restartDispatch(ctx, states);
            return 0;
        }
        if (mode)
        {
            if (mode == QB_MODE_STOP)
                setEngineMode(ctx, device, QB_MODE_LEAVING, 1);
            orShared(&ctx->slotStateMask[0], bit);
            orShared(&ctx->slotStateMask[1], bit);
        }
        else
        {
            andShared(&device->detachedMask, ~bit);
        }
        controlCalls()->restartDispatch(ctx, states);
    }
    else if (readShared(&device->detachedMask) && mode == QB_MODE_STOP)
    {
        setEngineMode(ctx, device, QB_MODE_LEAVING, 1);
    }
    return 1;
}

ULONG setEngineMode(PQB_DRV_CTX ctx, PQB_DEV_CTX device, ULONG mode, ULONG noRestart)
{
    // Returns 0 on every path, so the result does not tell whether the engine accepted. The mode
    // is stored only if it did.
    auto entry =
        reinterpret_cast<PQB_ENGINE_SET_MODE>(__atomic_load_n(&ctx->engine.setMode, __ATOMIC_SEQ_CST));
    // The engine's entry knows no restart flag: restarting is this side's business.
    if (!entry || device->slot < 0 || !entry(ctx->engine.engine, static_cast<ULONG>(device->slot), mode))
        return 0;
    setEngineModeValue(ctx, mode);
    noteEngineSlots(ctx, device);
    ULONG bit = 1u << device->slot;
    if (mode == QB_MODE_WORKING || mode == QB_MODE_BY_REQUEST)
    {
        // Only the first mask is cleared: a slot that was detached stays marked in
        // slotStateMask[1] until attachDisk succeeds.
        andShared(&ctx->slotStateMask[0], ~bit);
        return 0;
    }
    orShared(&ctx->slotStateMask[0], bit);
    if (!noRestart)
    {
        orShared(&device->detachedMask, bit);
        if (NT_SUCCESS(detachDisk(ctx, device, 0)))
            orShared(&ctx->slotStateMask[1], bit);
        else
            andShared(&device->detachedMask, ~bit);
    }
    return 0;
}

NTSTATUS changeDiskPowerMode(PQB_DRV_CTX ctx, PQB_DEV_CTX device, LONG systemPowerState, ULONG noRestart)
{
    if (!cachingRuns(ctx))
    {
        // With no engine to tell, the working mode is still stored, so that delayedStartRoutine
        // passes its mode check after a wake-up.
        if (systemPowerState == PowerSystemWorking)
            setEngineModeValue(ctx, QB_MODE_WORKING);
        return STATUS_UNSUCCESSFUL;
    }
    if (device->slot < 0)
        return STATUS_UNSUCCESSFUL;
    ULONG bit = 1u << device->slot;
    // A disk detached on the way to sleep is no longer attached, but its bit in slotStateMask[0]
    // still lets the wake-up through.
    if (!slotAttached(ctx, device->slot) && !(readShared(&ctx->slotStateMask[0]) & bit))
        return STATUS_UNSUCCESSFUL;
    ULONG mode;
    switch (systemPowerState)
    {
    case PowerSystemWorking:
        mode = QB_MODE_WORKING;
        break;
    case PowerSystemSleeping1:
    case PowerSystemSleeping2:
    case PowerSystemSleeping3:
        mode = QB_MODE_SLEEP;
        break;
    case PowerSystemHibernate:
        mode = QB_MODE_HIBERNATE;
        break;
    case PowerSystemShutdown:
        mode = QB_MODE_SHUTDOWN;
        break;
    case PowerSystemMaximum:
        mode = QB_MODE_STOP;
        break;
    default:
        mode = QB_MODE_BY_REQUEST;
        break;
    }
    if (!(readShared(&ctx->parameters.Value) & kHoldAroundChangesBit) &&
        (mode == QB_MODE_WORKING || mode == QB_MODE_BY_REQUEST) && mode == engineMode(ctx))
    {
        // This shortcut takes no global lock and quiesces nothing.
        andShared(&ctx->slotStateMask[0], ~bit);
        return STATUS_SUCCESS;
    }
    WdfWaitLockAcquire(ctx->globalLock, nullptr);
    ULONG states[QB_MAX_SLOTS] = {};
    controlCalls()->quiesceDispatch(ctx, states);
    drainEngine(ctx, 0);
    setEngineMode(ctx, device, mode, noRestart);
    controlCalls()->restartDispatch(ctx, states);
    WdfWaitLockRelease(ctx->globalLock);
    vrpKick();
    return STATUS_SUCCESS;
}

// Compares the engine's slot mask with each disk's flag and records the slots that differ. A null
// device marks those slots for persisting; control paths that pass their disk skip that.
VOID noteEngineSlots(PQB_DRV_CTX ctx, PQB_DEV_CTX device)
{
    ULONG engineSlots = readShared(&ctx->engineShared.attachedSlotMask);
    ULONG changed = 0;
    for (LONG slot = 0; slot < QB_MAX_SLOTS; ++slot)
    {
        PQB_DEV_CTX present = slotDevice(ctx, slot);
        PQB_DISK_IDENTITY identity = present ? deviceIdentity(present) : nullptr;
        if (!identity)
            continue;
        // Engine notifications run this beside the control paths: the flag changes atomically.
        ULONG *flags = &identity->identityFlags;
        BOOLEAN cached = (engineSlots & (1u << slot)) != 0;
        ULONG before =
            cached ? orShared(flags, QB_IDENTITY_IN_CACHE_MAP) : andShared(flags, ~QB_IDENTITY_IN_CACHE_MAP);
        if (cached != ((before & QB_IDENTITY_IN_CACHE_MAP) != 0))
            changed |= 1u << slot;
    }
    writeShared(&ctx->cachedSlotMask, engineSlots);
    if (!device)
        orShared(&ctx->persistSlotMask, changed);
    ULONG runningKb = ctx->engineShared.currentL1Kb;
    ULONG configuredKb = ctx->engineConfig.l1SizeKb;
    ULONGLONG capKb = ramCapKb(ctx);
    // Asks for the parameters to be persisted when the running size differs from the configured
    // one or equals the cap. With a cap of 4194304, a configured and running 1048576 asks for
    // nothing, while a running 4194304 always does.
    if (!(runningKb == configuredKb && runningKb != capKb))
        orShared(&ctx->pendingNotifications, 0x2);
}

namespace
{

constexpr ULONG kPermanentStopClears = 0x438;

VOID stopPeriod(PQB_WORKER worker)
{
    if (workerPeriod(worker))
        setWorkerPeriod(worker, 0);
}

} // namespace

ULONG stopRequest(PQB_DRV_CTX ctx, BOOLEAN permanent)
{
    if (cachingRuns(ctx))
    {
        ULONG stopped = stopCache(ctx, !permanent);
        if (permanent)
        {
            // Taken only now, because stopCache has taken and released the same lock itself.
            WdfWaitLockAcquire(ctx->globalLock, nullptr);
            for (LONG slot = 0; slot < QB_MAX_SLOTS; ++slot)
                if (PQB_DEV_CTX device = deviceBySlot(ctx, slot))
                {
                    device->identity->identityFlags &= ~kPermanentStopClears;
                    unlinkConfiguredEntry(device);
                }
            for (QB_CONFIGURED_DEVICE &entry : ctx->configuredDevices)
                if (entry.index != -1 && entry.slot == -1)
                {
                    entry.dirty = 1;
                    // Length 0 empties the identifier and leaves its buffer alone. Both changes
                    // come before persistDeviceTable.
                    entry.identifier.Length = 0;
                }
            if (!NT_SUCCESS(persistDeviceTable(ctx)))
                stopped = QB_IOCTL_STATUS_FAILED;
            WdfWaitLockRelease(ctx->globalLock);
        }
        return stopped ? stopped : QB_IOCTL_STATUS_SUCCESS;
    }
    // Only a client's stop cancels a pending start; the power path's stop is for running caching.
    if (!permanent)
        return QB_IOCTL_STATUS_INVALID_STATE;
    // delayedStartRoutine takes the delay with the same exchange, so only one side gets the
    // non-zero value: either the start is cancelled here or it goes ahead there.
    if (!exchangeShared(&ctx->parameters.startDelay, 0))
        return QB_IOCTL_STATUS_INVALID_STATE;
    writeAutoStart(ctx);
    stopPeriod(&ctx->delayedStartWorker);
    return QB_IOCTL_STATUS_SUCCESS;
}

ULONG delayedStartRoutine(PVOID context)
{
    auto ctx = static_cast<PQB_DRV_CTX>(context);
    if (!ctx->driver || !ctx->controlDevice)
        return 0xFFFFFFFF;
    WDFWAITLOCK controlLock = ctx->controlDevice->waitLock;
    // The control device's lock is taken before the global lock; code that needs both must keep
    // this order to avoid a deadlock.
    WdfWaitLockAcquire(controlLock, nullptr);
    ULONG result = 0xFFFFFFFF;
    ULONG mode = engineMode(ctx);
    // Modes 2 to 8 skip the whole block, which leaves startDelay and savedSlotMask as they are.
    if (mode <= QB_MODE_WORKING || mode >= QB_MODE_BY_REQUEST)
    {
        BOOLEAN started = FALSE;
        if (readShared(&ctx->parameters.Value) & QB_VALUE_AUTO_START)
        {
            ULONG delay = exchangeShared(&ctx->parameters.startDelay, 0);
            if (!cachingRuns(ctx) && delay)
            {
                writeShared(&ctx->parameters.running, 1);
                startCache(ctx);
                result = 0;
                WdfWaitLockAcquire(ctx->globalLock, nullptr);
                // The saved slots are taken once. With mask 0x5, if slot 0 attaches and slot 2
                // does not, the result is 0x4.
                ULONG saved = exchangeShared(&ctx->savedSlotMask, 0);
                for (LONG slot = 0; slot < QB_MAX_SLOTS; ++slot)
                {
                    if (!(saved & (1u << slot)))
                        continue;
                    PQB_DEV_CTX device = slotDevice(ctx, slot);
                    if (!device || (readShared(&device->pnpFlags) & QB_PNP_LEAVING_MARKS) ||
                        !attachConfiguredDisk(ctx, device))
                        result |= 1u << slot;
                }
                WdfWaitLockRelease(ctx->globalLock);
                signalEvent(QB_EVENT_STATUS_CHANGED, 0);
                started = TRUE;
            }
        }
        else
        {
            writeShared(&ctx->parameters.startDelay, 0);
        }
        if (!started)
            writeShared(&ctx->savedSlotMask, 0);
    }
    stopPeriod(&ctx->delayedStartWorker);
    WdfWaitLockRelease(controlLock);
    return result;
}

namespace
{

// Only the pointer is kept, so the table must outlive all use of it. The release store and the
// acquire load make its contents visible to whoever reads the pointer.
const QB_CONTROL_CALLS *volatile gCalls;

} // namespace

VOID setControlCalls(const QB_CONTROL_CALLS *calls)
{
    __atomic_store_n(&gCalls, calls, __ATOMIC_RELEASE);
}

const QB_CONTROL_CALLS *controlCalls()
{
    return __atomic_load_n(&gCalls, __ATOMIC_ACQUIRE);
}
