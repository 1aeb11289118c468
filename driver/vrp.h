// The execution state of a VRP: what the device I/O layer keeps while one VRP runs. A host record
// holds one per VRP; a synchronous VRP keeps its state on the caller's stack.
//
// The state's lock word serialises every step of its VRP (the first run, the SRB completion, the
// retry work items); the event is signalled when a synchronous VRP finishes.
#pragma once

#include "engine.h"
#include "kernel_utils.h"

typedef struct _QB_VRP_STATE
{
    PVOID hostRecord;   // the QB_HOST_RECORD; null for a synchronous VRP
    ULONG index;        // of the VRP in its host record
    WDFREQUEST request; // the SRB request, while one exists
    WDFWORKITEM workItem;
    PMDL partialMdl; // maps the part of the host buffer the SRB moves
    UCHAR srbStatus;
    LONG requestStatus;
    ULONG result; // SRB status << 8 | SCSI status
    ULONG overrunRetried;
    SCSI_REQUEST_BLOCK srb;
    UCHAR sense[18];
    KEVENT event;
    QB_SPIN_FLAG lock;
    PQB_VRP vrp;
} QB_VRP_STATE, *PQB_VRP_STATE;

// Runs one step of the VRP of `state` with `startStatus` as its status; the VRP's status after it.
ULONG executeVrp(PQB_VRP_STATE state, ULONG startStatus);
// Runs a VRP and waits for it; its final status. At or below DISPATCH_LEVEL.
ULONG syncVrp(PQB_VRP vrp);
