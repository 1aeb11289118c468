// The driver's side of the engine's environment: the entries through which the engine starts VRPs
// (the device I/O layer), makes, completes and frees host records (the host record layer) and
// notifies the driver. One table for the running driver; its context is the driver context.
#pragma once

#include "driver_core.h"
#include "engine.h"

PCQB_ENGINE_ENV driverEngineEnv(PQB_DRV_CTX ctx);
