// A queue of framework objects usable at any IRQL up to DISPATCH_LEVEL, for VRPs and deferred
// completions.
//
// Items go into a framework collection; when the collection cannot grow (it allocates) a push falls
// back to an eight-slot ring, so up to eight pushes still succeed on the I/O path. Items leave in push
// order while the collection accepts them; ring items are served once the collection is empty, oldest
// first. `count` is the number of items in the collection and the ring together. The lock word is
// held with the IRQL raised and only around the collection and ring operations.
#pragma once

#include "wdf.h"

#define QB_LOCKED_QUEUE_RING_SLOTS 8

typedef struct _QB_LOCKED_QUEUE
{
    WDFCOLLECTION collection;
    WDFOBJECT ring[QB_LOCKED_QUEUE_RING_SLOTS]; // null = empty
    ULONG nextSlot;                             // the slot after the last one written
    ULONG count;
    ULONG volatile lockWord; // 0 free, 1 held
} QB_LOCKED_QUEUE, *PQB_LOCKED_QUEUE;

NTSTATUS initLockedQueue(WDFOBJECT parent, PQB_LOCKED_QUEUE queue);
// Fails with the collection's status when the ring is full too; the caller keeps the item.
NTSTATUS pushLockedQueue(PQB_LOCKED_QUEUE queue, WDFOBJECT item);
// The oldest item, or null.
WDFOBJECT popLockedQueue(PQB_LOCKED_QUEUE queue);
