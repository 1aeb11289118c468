// The one-second timer: one thread serves every timed callback of the driver.
//
// A timed-callback record is the buffer of a framework memory object. Arming puts it into the
// timer's collection with a countdown in seconds; every tick (one period after the last kick, since
// each kick restarts the wait) counts the armed records down and fires those that reach 0: the record
// leaves the collection and is disarmed under the timer's lock, then its callback runs at
// PASSIVE_LEVEL on the timer thread without the lock. So a record armed with n seconds fires on the
// n-th tick after its latest arming.
//
// Invariant, under the lock: a record is in the collection exactly when its `armed` is non-zero.
//
// A callback may arm, disarm or delete records of its own timer, its own record included. A record is
// never deleted while its callback runs: deleteTimedCallback from another thread waits for the
// callback to return (so the caller must not hold anything the callback takes), and from inside the
// callback the deletion is deferred until the callback has returned.
#pragma once

#include "workers.h"

#include "wdf.h"

typedef VOID (*PQB_TIMED_CALLBACK_ROUTINE)(WDFMEMORY record, ULONG64 context);

typedef struct _QB_TIMED_CALLBACK
{
    ULONG countdown; // ticks left
    ULONG armed;     // non-zero while armed
    PQB_TIMED_CALLBACK_ROUTINE callback;
    ULONG64 context;
} QB_TIMED_CALLBACK, *PQB_TIMED_CALLBACK;
static_assert(sizeof(QB_TIMED_CALLBACK) == 24);

#define QB_TIMER_PERIOD_MS 1000

typedef struct _QB_TIMER
{
    QB_WORKER worker;
    WDFSPINLOCK lock;
    WDFCOLLECTION records; // the armed records
    // What the tick is doing, under the lock.
    WDFMEMORY running;    // the record whose callback runs now, or null
    ULONG deleteWhenDone; // the running record was deleted by its own callback
    KEVENT callbackIdle;  // notification; clear while a callback runs
} QB_TIMER, *PQB_TIMER;

ULONG initTimer(PQB_TIMER timer);
// A disarmed record whose callback is `routine` (the control device's wait tick).
WDFMEMORY createTimedCallback(PQB_TIMER timer, PQB_TIMED_CALLBACK_ROUTINE routine);
// 0 for null arguments, a record without buffer, 0 seconds, or when the record cannot be queued.
ULONG armTimedCallback(PQB_TIMER timer, WDFMEMORY record, ULONG seconds);
// 1 disarmed, 0 when it was not armed or arguments are null.
ULONG disarmTimedCallback(PQB_TIMER timer, WDFMEMORY record);
// 1 deleted (or, from inside its own callback, deleted once the callback returns); 0 for null
// arguments, or above PASSIVE_LEVEL while its callback runs on the timer thread: that caller could
// not wait, and the record stays, disarmed.
ULONG deleteTimedCallback(PQB_TIMER timer, WDFMEMORY record);
