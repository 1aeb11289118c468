// Device I/O: how a VRP runs (a memory copy, or one SRB request built for the disk of its slot),
// the per-disk queues of SRB requests and the kick that sends them, the release of a frozen port
// queue, the synchronous VRP and the VRP trace. It sits on the core; what it needs of the host side
// and of cache control it reaches through QB_DEVICE_IO_CALLS.
#pragma once

#include "../device_io.h"
#include "../vrp.h"
