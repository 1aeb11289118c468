// The engine's statistics as a reader sees them, for tests and benchmarks.
#pragma once

#include "engine_core.h"

// The STAT block with every count made so far: the engine counts per processor and adds the counts up
// when they are read.
inline QB_STAT_BLOCK foldedStatistics(PQB_ENGINE e)
{
    e->env.acquireSpinFlag(e->spinFlag);
    foldStatistics(e);
    QB_STAT_BLOCK block = e->core.stat;
    e->env.releaseSpinFlag(e->spinFlag);
    return block;
}
