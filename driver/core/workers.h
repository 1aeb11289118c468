// Worker threads: the driver runs its deferred work on its own system threads.
//
// A worker record is embedded by its owner. While its thread runs, `thread` holds a reference to the
// thread object; it is null otherwise, and then the record's events may not be initialised, so a
// kick or a period change goes through kickWorker / setWorkerPeriod, which skip a worker without a
// thread. The events are notification events cleared by the worker itself: any number of kicks
// before it wakes make one run of the work routine, and a kick during a run makes exactly one more.
// A stopped worker can be started again.
#pragma once

#include "wdf.h"

typedef struct _QB_WORKER QB_WORKER, *PQB_WORKER;

// Runs on the worker's thread; its result is the thread's exit status.
typedef NTSTATUS (*PQB_WORKER_BODY)(PQB_WORKER worker, PVOID context);
// Called by the standard loop.
typedef ULONG (*PQB_WORK_ROUTINE)(PVOID context);

struct _QB_WORKER
{
    KEVENT stopEvent;
    KEVENT doneEvent;
    KEVENT kickEvent;
    KEVENT rearmEvent;
    PKTHREAD thread; // referenced thread object; null while no thread runs
    PQB_WORKER_BODY body;
    PQB_WORK_ROUTINE work;
    PVOID context;
    ULONGLONG period; // milliseconds; 0 = no periodic run
    LONG exitStatus;  // -1 until the body returns
};

// 1 started, 0 when a thread already runs or none could be created.
ULONG startWorker(PQB_WORKER worker, PQB_WORKER_BODY body, PQB_WORK_ROUTINE work, ULONGLONG periodMs,
                  PVOID context);
// 1 stopped, 0 when no thread ran (or when called on the worker's own thread, which would never
// return). Waits for the thread to end: PASSIVE_LEVEL.
ULONG stopWorker(PQB_WORKER worker);
// The standard body: waits for stop, kick and re-arm, and runs the work routine on a kick or when
// the period elapses.
NTSTATUS runWorkerLoop(PQB_WORKER worker, PVOID context);

// True while the worker has a thread.
BOOLEAN workerRunning(PQB_WORKER worker);
// Sets the kick event when the worker has a thread.
VOID kickWorker(PQB_WORKER worker);
// The period in force, in milliseconds.
ULONGLONG workerPeriod(PQB_WORKER worker);
// Writes the period and sets the re-arm event when the worker has a thread; the loop's next wait
// uses the new period (0: no time-out) without running the work routine.
VOID setWorkerPeriod(PQB_WORKER worker, ULONGLONG periodMs);
