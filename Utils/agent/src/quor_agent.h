// CQuorAgent: the part of the driver access object that the agent needs, built 32-bit.
//
// It opens the control device "\\.\Pelmora", reads the driver information once, and sends
// requests on that handle. It keeps no event registrations; the overlapped handle is opened only
// on demand.
#pragma once

#include "public.h"
#include "quor_device.h"
#include "windows.h"

class CQuorAgent
{
  public:
    CQuorAgent();
    virtual ~CQuorAgent();
    CQuorAgent(const CQuorAgent &) = delete;
    CQuorAgent &operator=(const CQuorAgent &) = delete;

    virtual BOOL initialize();
    virtual BOOL getDriverInfo(PVOID info32);
    virtual BOOL callDriver(HANDLE device, ULONG code, PVOID input, ULONG inputLength, PVOID output,
                            ULONG outputLength, LPOVERLAPPED overlapped);
    virtual BOOL callDriverSync(ULONG code, PVOID input, ULONG inputLength, PVOID output, ULONG outputLength);
    virtual BOOL callDriverOverlapped(ULONG code, PVOID input, ULONG inputLength, PVOID output,
                                      ULONG outputLength);
    virtual BOOL openDevice();
    virtual BOOL closeDevice();
    virtual HANDLE openDevice2();
    virtual BOOL closeDevice2();

  private:
    HANDLE m_hDevice;
    PUCHAR m_driverInfo; // QB_DRIVER_INFO_BASE_LENGTH bytes
    HANDLE m_hOverlapped;
};
