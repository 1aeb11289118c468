// Identify buffers: 1220 zeroed bytes for the results of identifying one disk.
//
// Each buffer is the tail of a framework memory object of 1228 bytes whose first 8 bytes hold the
// object's own handle, so a buffer is freed from its pointer alone. The pool's collection (in the
// driver context, guarded by its spin lock) holds every buffer handed out.
#pragma once

#include "wdf.h"

#define QB_IDENTIFY_BUFFER_SIZE 1220

BOOLEAN initIdentifyPool();
PVOID allocIdentifyBuffer();
// Ignores null, a missing pool, and a pointer whose stored handle is not one of the pool's buffers.
VOID freeIdentifyBuffer(PVOID buffer);
