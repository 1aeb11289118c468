// The driver's core, which the device I/O, control and host layers sit on: the contexts of the
// driver, its filter devices, requests and control device (driver.h); tracked allocations, the
// spin flag and the packed time; the workers, the one-second timer, the locked queue and the
// identify-buffer pool. It calls nothing above it.
#pragma once

#include "../driver.h"
#include "../identify_pool.h"
#include "../kernel_utils.h"
#include "../locked_queue.h"
#include "../timer.h"
#include "../workers.h"
