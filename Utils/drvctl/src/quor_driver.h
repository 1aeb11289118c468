// CQuorDriver: the user-mode side of the control-device protocol.
//
// It holds a synchronous handle of the control device for plain requests and, while event
// callbacks are registered, a second handle opened for overlapped I/O on which every
// registration's thread keeps its wait pending. Each request builds its fixed-size record and
// sends it as one buffer for input and output; it succeeds when the request went through and the
// status word's low byte has bit 7 clear.
//
// The object has no lock: one caller thread uses it, and the event threads touch only their own
// registration and the overlapped handle, which stays open while any registration is recorded.
// A registration is freed only after its thread has ended.
#pragma once

#include "pelmoradrv.h"

class CQuorDriver
{
  public:
    CQuorDriver();
    virtual ~CQuorDriver();
    CQuorDriver(const CQuorDriver &) = delete;
    CQuorDriver &operator=(const CQuorDriver &) = delete;

    virtual BOOL initialize();
    virtual BOOL getDriverInfo(PVOID info32);
    virtual BOOL getDriverInfoEx(PVOID info68);
    virtual BOOL getDriverInfoEx2(PVOID info236);
    virtual BOOL getDevicesInfo(PQB_DEVICE_INFO devices, PULONG count);
    virtual BOOL start(ULONG osiNumber, ULONG uniqueId, ULONG FixedNum, ULONG BitsHdd);
    virtual BOOL stop();
    virtual BOOL flush();
    virtual BOOL startWB2WT(ULONG slot);
    virtual BOOL forceVolatile(ULONG slot);
    virtual BOOL addDevice(ULONG osiNumber, const QB_REGION *regions);
    virtual BOOL removeDevice(ULONG osiNumber, const void *identifier, ULONG length);
    virtual BOOL getConfigAndStats(PQB_CONF_AND_STATS record);
    virtual BOOL readNvcMap(PVOID map512);
    virtual BOOL bootComplete();
    virtual PQDRV_EVENT_REGISTRATION registerCallback(QDRV_EVENT_CALLBACK callback, ULONG timeout, PVOID user,
                                                      ULONG type);
    virtual BOOL unregisterCallback(PQDRV_EVENT_REGISTRATION registration);
    virtual BOOL waitEvent(PQDRV_EVENT_REGISTRATION registration);
    virtual BOOL cancelEvent(PQDRV_EVENT_REGISTRATION registration);
    virtual BOOL unregisterAllCallback();
    virtual BOOL setQbrParameter(ULONGLONG value);
    virtual BOOL notifyFixedArea(const ULONGLONG *values);
    virtual BOOL callDriver(HANDLE device, ULONG code, PVOID input, ULONG inputLength, PVOID output,
                            ULONG outputLength, LPOVERLAPPED overlapped);
    virtual BOOL callDriverSync(ULONG code, PVOID input, ULONG inputLength, PVOID output, ULONG outputLength);
    virtual BOOL callDriverOverlapped(ULONG code, PVOID input, ULONG inputLength, PVOID output,
                                      ULONG outputLength);
    virtual BOOL openDevice();
    virtual BOOL closeDevice();
    virtual BOOL noOperation();
    virtual HANDLE openDevice2();
    virtual BOOL closeDevice2();

  private:
    static DWORD WINAPI waitEventThreadProc(LPVOID parameter);
    // A header-only or slot request: TRUE when it went through with a success status.
    BOOL sendHeaderOnly(ULONG code);
    BOOL sendSlot(ULONG code, ULONG slot);
    LONG indexOf(PQDRV_EVENT_REGISTRATION registration) const;
    BOOL append(PQDRV_EVENT_REGISTRATION registration);
    void removeAt(LONG index);
    // Waits for the thread of a registration that was refused its unregistering.
    void forceEnd(PQDRV_EVENT_REGISTRATION registration);
    void release(LONG index);

    HANDLE m_hDevice;
    PUCHAR m_driverInfo; // QB_DRIVER_INFO_BASE_LENGTH bytes
    HANDLE m_hOverlapped;
    PQDRV_EVENT_REGISTRATION *m_registrations;
    LONG m_count;
    LONG m_capacity;
};

// The status word of a reply says success.
inline bool qdrvStatusOk(ULONG status)
{
    return (status & 0x80) == 0;
}
