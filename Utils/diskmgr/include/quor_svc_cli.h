// CQuorSvcCli: the cache service's client. It reads the service's status record under the
// service's mutex and sends one-way messages to the service's request pipe. It keeps no state.
#pragma once

#include "quor_info_view.h"
#include "windows.h"

class CDiskDevice;

#define QUOR_CDM_OK 0
#define QUOR_CDM_SERVICE_UNAVAILABLE 0x80000001
#define QUOR_CDM_ENABLE_FAILED 0x8000000a

class CQuorSvcCli
{
  public:
    // 0 and the whole record, or 0x80000001 with a zeroed buffer.
    static ULONG loadDevicesInfo(PVOID buffer);
    static BOOL SendMessageToService(const void *payload, ULONG length);
    // *noService (when given) is set when no service serves the pipe at all: nobody can confirm.
    static ULONG enableCache(CDiskDevice *nvcDisk, CDiskDevice **targets, BOOL *noService = nullptr);
    static ULONG addDisks();
    static BOOL lockDump();
    static BOOL unlockDump();
};
