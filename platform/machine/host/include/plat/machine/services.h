// The service control manager of a booted machine: its database is the registry's
// SYSTEM\CurrentControlSet\Services, its clients reach it over the machine's socket (the bridge's
// ScmRequest frames, from platform/win32's service calls), and it starts services as processes of
// the machine that run as SYSTEM.
//
// At boot it starts RPCSS (built in: a service that is running, nothing more) and every Win32
// service with Start 2, dependencies first. A service program is the program its ImagePath names in
// the machine's drives (quoted, or unquoted with each blank a possible end of the name), started in
// C:\Windows\System32 with PELMORA_MACHINE and its launch (plat/service_launch.h), its output going
// to run/services.log; tests may instead
// register an entry in the calling process, which runs on a thread of its own. The manager waits
// 30 s (on the clock) for a started program's dispatcher and for a control's handler.
//
// Who asks decides what is allowed, by the descriptors Windows gives the manager and services:
// users connect, enumerate, query, interrogate and send user-defined controls; administrators and
// SYSTEM do everything. At shutdown every running service that accepts it gets
// SERVICE_CONTROL_SHUTDOWN, and together they get 20 s to stop before their processes are killed.
// Around a sleep or hibernation the services that accept power events get PBT_APMSUSPEND before,
// and PBT_APMRESUMEAUTOMATIC then PBT_APMRESUMESUSPEND after.
#pragma once

#include "ntdef.h"
#include "plat/clock.h"

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace plat::bridge
{
class Server;
class Extension;
} // namespace plat::bridge

namespace plat::machine
{

// A service program living in the calling process: its wmain.
using ServiceEntry = int (*)(int argc, wchar_t **argv);

// A SERVICE_STATUS_PROCESS, field for field.
struct ServiceStatus
{
    ULONG serviceType = 0x10;
    ULONG currentState = 1;
    ULONG controlsAccepted = 0;
    ULONG win32ExitCode = 0;
    ULONG serviceSpecificExitCode = 0;
    ULONG checkPoint = 0;
    ULONG waitHint = 0;
    ULONG processId = 0;
    ULONG serviceFlags = 0;

    bool operator==(const ServiceStatus &) const = default;
};

struct ServiceSummary
{
    std::wstring name;
    std::wstring displayName;
    ULONG type = 0;
    ULONG start = 0;
    ServiceStatus status;
};

class ServiceManager
{
  public:
    struct Hooks
    {
        // Whether a kernel driver service is loaded (its status shows running).
        std::function<bool(const std::wstring &service)> driverLoaded;
        // Sleep (3) or hibernate (4) the machine for so many seconds; a Win32 error.
        std::function<ULONG(int state, unsigned seconds)> power;
        // Restart (true) or shut down the machine once the answer has gone; a Win32 error.
        std::function<ULONG(bool reboot)> shutdown;
        // Pull a disk out of the running machine (surprise removal) or plug it in again; a Win32 error.
        std::function<ULONG(bool insert, unsigned index)> disk;
    };

    ServiceManager(std::filesystem::path machine, Hooks hooks);
    // Ends what still runs, as shutdown() does.
    ~ServiceManager();
    ServiceManager(const ServiceManager &) = delete;
    ServiceManager &operator=(const ServiceManager &) = delete;

    // What the bridge server hands ScmRequest frames to; the server registers service processes.
    std::shared_ptr<plat::bridge::Extension> extension();
    void setServer(plat::bridge::Server *server);

    void registerEntry(const std::wstring &name, ServiceEntry entry);

    // RPCSS and the automatic services, each given up to 30 s to leave START_PENDING before the next;
    // what failed goes to standard error.
    void startAutomatic();
    // As StartServiceW, and ControlService for any code (a Win32 error), with every right.
    ULONG start(const std::wstring &name, const std::vector<std::wstring> &args = {});
    ULONG control(const std::wstring &name, ULONG control, ULONG eventType = 0,
                  ServiceStatus *status = nullptr);
    // SERVICE_CONTROL_POWEREVENT with that event to every running service that accepts it.
    void broadcastPower(ULONG eventType);
    void shutdown();

    std::vector<ServiceSummary> list();
    std::optional<ServiceStatus> status(const std::wstring &name);
    // Every status the service reported with SetServiceStatus since the boot, in order.
    std::vector<ServiceStatus> history(const std::wstring &name);
    // Blocks until the service's state is `state`; false when the deadline (Clock::now scale) passed.
    bool waitForState(const std::wstring &name, ULONG state,
                      std::optional<plat::Ticks> deadline = std::nullopt);

    struct State;

  private:
    std::shared_ptr<State> state_;
};

} // namespace plat::machine
