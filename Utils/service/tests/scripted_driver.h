// A stand-in for Pelmoradrv.dll where the real driver cannot help (core status 3 or 5, failing
// adds or flushes): the same ordinal table, answering from a script the test sets, and counting
// the calls. The registration it hands out records the callback, so a test can raise the driver's
// status-changed event itself.
#pragma once

#include "pelmoradrv.h"

#include <array>
#include <cstring>
#include <deque>
#include <mutex>
#include <vector>

namespace svctest
{

struct DriverScript
{
    bool infoOk = true;
    ULONG coreStatus = 5;
    ULONG features = QB_FEATURE_BASE | QB_FEATURE_ALWAYS | QB_FEATURE_SECTION1;
    bool infoExOk = true;
    ULONG s3s4Wait = 0; // offset 40 of the 68-byte information
    bool devicesOk = true;
    std::vector<QB_DEVICE_INFO> devices;
    std::deque<bool> addResults; // one per call, then true; a taken device joins the cache map
    ULONG addRefusal = 0x88;     // the driver's status of a refused add, as the library passes it on
    std::deque<bool> flushResults;
    bool statsOk = true;
    std::array<UCHAR, 616> stats{};
    bool mapOk = true;
    std::array<UCHAR, 512> map{};
    bool registerOk = true;
};

struct DriverCalls
{
    int info = 0, devices = 0, add = 0, stats = 0, map = 0, bootComplete = 0, registered = 0,
        unregistered = 0, flush = 0, infoEx = 0;
    std::vector<std::pair<ULONG, std::array<QB_REGION, 4>>> adds;
};

class ScriptedDriver
{
  public:
    ScriptedDriver();
    ~ScriptedDriver();

    // The ordinal table, as Pelmoradrv.dll exports it.
    static const PEL_ORDINAL_EXPORT *table();

    template <class F> void script(F change)
    {
        std::lock_guard<std::mutex> guard(lock_);
        change(script_);
    }
    // Back to the default script, no calls counted.
    void reset()
    {
        std::lock_guard<std::mutex> guard(lock_);
        script_ = {};
        calls_ = {};
    }
    DriverCalls calls()
    {
        std::lock_guard<std::mutex> guard(lock_);
        return calls_;
    }
    // Calls the registered callback as the library's event thread does for one driver event.
    bool raiseStatusChanged();

    // Each function of the table.
    static INT getDriverInfo(PVOID info32);
    static INT getDevicesInfo(PQB_DEVICE_INFO devices, PULONG count);
    static INT addDevice(ULONG osiNumber, const QB_REGION *regions);
    static INT getConfAndStats(PQB_CONF_AND_STATS record);
    static INT readNvcMap(PVOID map512);
    static INT bootComplete();
    static PQDRV_EVENT_REGISTRATION registerCallback(QDRV_EVENT_CALLBACK callback, ULONG timeout, PVOID user,
                                                     ULONG type);
    static INT unregisterCallback(PQDRV_EVENT_REGISTRATION registration);
    static INT flush();
    static INT getDriverInfoEx(PVOID info68);

  private:
    static ScriptedDriver *current();

    std::mutex lock_;
    DriverScript script_;
    DriverCalls calls_;
    QDRV_EVENT_REGISTRATION registration_{};
    bool registered_ = false;
};

// A device record as the driver reports a present disk.
QB_DEVICE_INFO deviceRecord(LONG osiNumber, const char *identifier, ULONGLONG lastLba, ULONG flags = 0);

} // namespace svctest
