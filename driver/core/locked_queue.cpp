/*
 * Stores framework objects in a collection and falls back to a small ring when the collection
 * refuses an add. Push and pop do their work between lockQueue and unlockQueue, so the collection,
 * the ring, nextSlot and count change together. initLockedQueue takes no lock, so it has to finish
 * before the queue is shared.
 */
#include "locked_queue.h"

namespace
{

KIRQL lockQueue(PQB_LOCKED_QUEUE queue)
{
    KIRQL old;
    // The IRQL goes up before the spin: a holder at a lower level could be preempted by code on
    // its own processor that then spins for the lock and never lets the holder go on.
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    while (InterlockedExchange(reinterpret_cast<LONG volatile *>(&queue->lockWord), 1) != 0)
    {
    }
    return old;
}

VOID unlockQueue(PQB_LOCKED_QUEUE queue, KIRQL old)
{
    // The lock is freed before the IRQL drops; the other order would let the holder be preempted
    // with the lock still held.
    InterlockedExchange(reinterpret_cast<LONG volatile *>(&queue->lockWord), 0);
    KeLowerIrql(old);
}

} // namespace

NTSTATUS initLockedQueue(WDFOBJECT parent, PQB_LOCKED_QUEUE queue)
{
    queue->nextSlot = 0;
    queue->count = 0;
    queue->lockWord = 0;
    for (WDFOBJECT &slot : queue->ring)
        slot = nullptr;
    WDF_OBJECT_ATTRIBUTES attributes;
    WDF_OBJECT_ATTRIBUTES_INIT(&attributes);
    // The parent owns the collection, so deleting the parent deletes it too.
    attributes.ParentObject = parent;
    return WdfCollectionCreate(&attributes, &queue->collection);
}

NTSTATUS pushLockedQueue(PQB_LOCKED_QUEUE queue, WDFOBJECT item)
{
    KIRQL old = lockQueue(queue);
    NTSTATUS status = WdfCollectionAdd(queue->collection, item);
    if (NT_SUCCESS(status))
    {
        __atomic_add_fetch(&queue->count, 1, __ATOMIC_RELEASE);
    }
    else
    {
        // The collection could not allocate: keep the item in the ring if a slot is free.
        for (ULONG i = 0; i < QB_LOCKED_QUEUE_RING_SLOTS; ++i)
        {
            ULONG slot = (queue->nextSlot + i) % QB_LOCKED_QUEUE_RING_SLOTS;
            if (!queue->ring[slot])
            {
                queue->ring[slot] = item;
                queue->nextSlot = (slot + 1) % QB_LOCKED_QUEUE_RING_SLOTS;
                __atomic_add_fetch(&queue->count, 1, __ATOMIC_RELEASE);
                status = STATUS_SUCCESS;
                break;
            }
        }
    }
    unlockQueue(queue, old);
    return status;
}

WDFOBJECT popLockedQueue(PQB_LOCKED_QUEUE queue)
{
    KIRQL old = lockQueue(queue);
    WDFOBJECT item = WdfCollectionGetFirstItem(queue->collection);
    if (item)
    {
        __atomic_sub_fetch(&queue->count, 1, __ATOMIC_RELEASE);
        WdfCollectionRemoveItem(queue->collection, 0);
    }
    else if (queue->count)
    {
        // The ring fills from nextSlot on, so the oldest item is the first occupied slot from there.
        for (ULONG i = 0; i < QB_LOCKED_QUEUE_RING_SLOTS; ++i)
        {
            // After three pushes into slots 0 to 2, nextSlot is 3: the scan passes the empty slots
            // 3 to 7 and wraps to 0, the oldest.
            ULONG slot = (queue->nextSlot + i) % QB_LOCKED_QUEUE_RING_SLOTS;
            if (queue->ring[slot])
            {
                item = queue->ring[slot];
                queue->ring[slot] = nullptr;
                __atomic_sub_fetch(&queue->count, 1, __ATOMIC_RELEASE);
                break;
            }
        }
    }
    unlockQueue(queue, old);
    return item;
}
