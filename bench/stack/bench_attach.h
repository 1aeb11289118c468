// How the stack benchmark makes a disk cached. Until cache control creates the engine and attaches
// the configured disks by itself at boot, the benchmark does it the way a test does: an engine on the
// driver context with the running driver's environment, the slot's identity filled in by hand (the
// whole disk one area of 512-byte blocks), the disk attached and the running flag set. Everything
// that knows how lives here, so the configured-disk path can replace it in one place.
//
// Caching stops again with the driver's own stop, which detaches the disk and frees the engine.
#pragma once

#include "cache_control.h"
#include "driver.h"
#include "engine.h"
#include "engine_env.h"

#include <cstring>

namespace pelbench
{

// The engine on the driver context, not yet serving anything (the running flag stays as it is).
inline NTSTATUS createBenchEngine(PQB_DRV_CTX ctx, ULONG l1Kb)
{
    PQB_ENGINE_CONFIG config = &ctx->engineConfig;
    config->l1SizeKb = l1Kb;
    config->flags_override = 0;
    config->flags_override_bit = 0;
    config->Value4 = 0xFFFFFFFF;
    config->shared = &ctx->engineShared;
    setEngineModeValue(ctx, QB_MODE_WORKING);
    return createEngine(&ctx->engine, config, driverEngineEnv(ctx));
}

// Frees an engine that never served (used when the cached path is not there).
inline void destroyBenchEngine(PQB_DRV_CTX ctx)
{
    if (ctx->engine.engine)
        destroyEngine(&ctx->engine);
}

// Attaches the filter device's disk, all `sectors` of it cacheable, and starts caching. False when
// the engine refused the disk.
inline bool attachDiskForBenchmark(PQB_DRV_CTX ctx, PQB_DEV_CTX device, ULONGLONG sectors)
{
    LONG slot = device->slot;
    if (slot < 0 || slot >= QB_MAX_SLOTS || !ctx->engine.engine || !ctx->engine.attachDisk)
        return false;
    PQB_DISK_IDENTITY identity = &ctx->identities[slot];
    identity->kind = 'S';
    identity->lastLba = sectors - 1;
    identity->blockSize = 512;
    identity->identityFlags = 0;
    for (QB_DISK_REGION &region : identity->regions)
        region = {0, 0, 0xFFFFFFFF};
    identity->regions[0] = {0, sectors, 0};
    static const char name[] = "SBENCH";
    std::memcpy(identity->identifierText, name, sizeof(name));
    identity->identifier.Buffer = identity->identifierText;
    identity->identifier.Length = sizeof(name) - 1;
    identity->identifier.MaximumLength = sizeof(identity->identifierText);
    device->identity = identity;
    auto attach = reinterpret_cast<PQB_ENGINE_ATTACH>(ctx->engine.attachDisk);
    if (!attach(ctx->engine.engine, static_cast<ULONG>(slot), attachRecordOf(identity)))
        return false;
    noteEngineSlots(ctx, device);
    writeShared(&ctx->parameters.running, 1);
    return slotAttached(ctx, slot);
}

// The driver's own stop: detaches every attached disk and frees the engine. PASSIVE_LEVEL.
inline void stopBenchCaching(PQB_DRV_CTX ctx)
{
    if (cachingRuns(ctx))
        stopCache(ctx, TRUE);
    else
        destroyBenchEngine(ctx);
}

} // namespace pelbench
