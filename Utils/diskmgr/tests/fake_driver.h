// A driver control library for the cache object's tests, loaded as PelmoraDRV.DLL: the ten QDRV_
// functions answer from a script and record their calls. The test reaches the script through the
// library's FakeDrv_script, on the same loaded module.
#pragma once

#include "public.h"

#define FAKE_DRV_FUNCTIONS 10
#define FAKE_DRV_MAX_CALLS 64

enum FAKE_DRV_FUNCTION
{
    FAKE_GET_DRIVER_INFO,
    FAKE_GET_DEVICES_INFO,
    FAKE_START,
    FAKE_STOP,
    FAKE_ADD_DEVICE,
    FAKE_REMOVE_DEVICE,
    FAKE_GET_CONF_AND_STATS,
    FAKE_READ_NVCMAP,
    FAKE_SET_QBR_PARAMETER,
    FAKE_NOTIFY_FIXED_AREA,
};

typedef struct _FAKE_DRV_CALL
{
    int function;
    ULONG args[4];
    int hasRegions;
    QB_REGION regions[4];
    ULONG identifierLength;
    CHAR identifier[QB_DEVICE_IDENTIFIER_SIZE];
} FAKE_DRV_CALL;

typedef struct _FAKE_DRV_SCRIPT
{
    ULONG coreStatus;
    INT results[FAKE_DRV_FUNCTIONS]; // what each function answers; 1 succeeds
    // Answered by QDRV_start with 1 and taken as the core status afterwards (0: left alone).
    ULONG statusAfterStart;
    ULONG statusAfterStop;
    ULONG deviceCount; // may claim more than the buffer holds
    QB_DEVICE_INFO devices[QB_MAX_DEVICE_RECORDS];
    UCHAR nvcMap[512];
    ULONG calls;
    FAKE_DRV_CALL log[FAKE_DRV_MAX_CALLS];
} FAKE_DRV_SCRIPT;

typedef FAKE_DRV_SCRIPT *(*PFN_FAKE_DRV_SCRIPT)(void);
