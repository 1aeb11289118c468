// Control: the service key and its values, disk identification and the configured-device table,
// cache control (the engine's start, stop and gate), the L1 size, the control device, the decoding
// of its requests and its event queue. It sits on device I/O and the core; what it needs of the host
// side it reaches through QB_CONTROL_CALLS.
#pragma once

#include "../cache_control.h"
#include "../control_device.h"
#include "../control_operations.h"
#include "../control_protocol.h"
#include "../event_queue.h"
#include "../identification.h"
#include "../memory_size.h"
#include "../service_key.h"
