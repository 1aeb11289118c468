// The host side: the filter devices above the disks, the interception of their requests and the
// held queues, classification, host records and the completion of host requests, and the engine's
// environment. It sits on control, device I/O and the core, and answers their upward calls.
#pragma once

#include "../classify.h"
#include "../device.h"
#include "../engine_env.h"
#include "../host_record.h"
#include "../host_request.h"
#include "../interception.h"
