// The service control manager: its database in the registry, the running services, the bridge
// operations of its clients, and service processes.
//
// Every piece of running state is guarded by the clock's lock, so each wait (for a dispatcher, for
// a handler, for a state) is a clock wait. Registry and process work happen outside it. Each client
// request runs on a thread of its own, as it may wait; the frames a service's dispatcher answers
// controls with are taken on the bridge's reader.
#include "plat/machine/services.h"

#include "plat/bridge/protocol.h"
#include "plat/bridge/scm_wire.h"
#include "plat/bridge/server.h"
#include "plat/command_line.h"
#include "plat/drive_path.h"
#include "plat/faults.h"
#include "plat/hive.h"
#include "plat/machine/folder.h"
#include "plat/program_emulator.h"
#include "plat/machine_programs.h"
#include "plat/security.h"
#include "plat/service_launch.h"
#include "plat/wstr.h"
#include "regtypes.h"
#include "winerror.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <list>
#include <map>
#include <mutex>
#include <random>
#include <sstream>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

// POSIX leaves this declaration to the program; launchProcess() copies the host's environment from
// it.
extern char **environ;

namespace fs = std::filesystem;
namespace scm = plat::bridge::scm;
namespace wire = plat::bridge::wire;

namespace plat::machine
{
namespace
{

// The states the manager itself acts on. A service may also report 5 to 7, which SetStatus accepts
// and stateName() names.
constexpr ULONG kStopped = 1, kStartPending = 2, kStopPending = 3, kRunning = 4;
constexpr ULONG kControlStop = 1, kControlPause = 2, kControlContinue = 3, kControlInterrogate = 4,
                kControlShutdown = 5, kControlParamChange = 6, kControlPowerEvent = 13;
// Bits of a status's controlsAccepted. accepts() maps each control code to its bit, so a new code
// needs a case there too.
constexpr ULONG kAcceptStop = 1, kAcceptPauseContinue = 2, kAcceptShutdown = 4, kAcceptParamChange = 8,
                kAcceptPowerEvent = 0x40;
// A mask of two type bits, tested for either: 0x10 & 0x30 is not zero, so that is a service with a
// program, while 0x1 & 0x30 is zero and is treated as a driver.
constexpr ULONG kWin32 = 0x30, kShareProcess = 0x20;
constexpr ULONG kStartAuto = 2, kStartDisabled = 4;

// Rights of the manager and of a service.
constexpr ACCESS_MASK kManagerConnect = 0x1, kManagerCreate = 0x2, kManagerEnumerate = 0x4;
constexpr ACCESS_MASK kManagerAll = 0xF003F;
constexpr ACCESS_MASK kQueryConfig = 0x1, kChangeConfig = 0x2, kQueryStatus = 0x4, kEnumerateDependents = 0x8,
                      kStart = 0x10, kStop = 0x20, kPauseContinue = 0x40, kInterrogate = 0x80,
                      kUserDefined = 0x100;
// The standard rights 0xF0000 together with the nine service rights above, 0x1 to 0x100, which add
// up to 0x1FF.
constexpr ACCESS_MASK kServiceAll = 0xF01FF;
// The members stand in the order read, write, execute, all; accessCheck() uses them to turn
// generic rights into the manager's own.
constexpr GENERIC_MAPPING kManagerMapping = {READ_CONTROL | kManagerEnumerate | 0x10,
                                             READ_CONTROL | kManagerCreate | 0x20,
                                             READ_CONTROL | kManagerConnect | 0x8, kManagerAll};
constexpr GENERIC_MAPPING kServiceMapping = {
    READ_CONTROL | kQueryConfig | kQueryStatus | kInterrogate | kEnumerateDependents,
    READ_CONTROL | kChangeConfig, READ_CONTROL | kStart | kStop | kPauseContinue | kUserDefined, kServiceAll};
// The descriptors Windows gives the manager and a new service.
constexpr const wchar_t *kManagerSddl =
    L"D:(A;;CC;;;AU)(A;;CCLCRPRC;;;IU)(A;;CCLCRPRC;;;SU)(A;;CCLCRPWPRC;;;SY)(A;;KA;;;BA)";
constexpr const wchar_t *kServiceSddl = L"D:(A;;CCLCSWRPWPDTLOCRRC;;;SY)(A;;CCDCLCSWRPWPDTLOCRSDRCWDWO;;;BA)"
                                        L"(A;;CCLCSWLOCRRC;;;IU)(A;;CCLCSWLOCRRC;;;SU)";

// Bounds two waits: start() waiting for a program to attach, and startAutomatic() waiting for a
// service to leave the starting state.
constexpr Ticks kDispatcherWait = 30 * kTicksPerSecond;
// Bounds the wait for the answer to one control, and the extra time killAll() gives services that
// run inside the host.
constexpr Ticks kHandlerWait = 30 * kTicksPerSecond;
// One span shared by the services told of a shutdown, not a span for each.
constexpr Ticks kShutdownWait = 20 * kTicksPerSecond;
constexpr const wchar_t *kServicesKey = L"SYSTEM\\CurrentControlSet\\Services";

// States count from 1, so state 4 reads kNames[3], "running". With 0 or 8 the range check gives
// the fallback text instead of reading outside the array.
const char *stateName(ULONG state)
{
    static const char *const kNames[] = {"stopped",    "starting", "stopping", "running",
                                         "continuing", "pausing",  "paused"};
    return state >= 1 && state <= 7 ? kNames[state - 1] : "in an unknown state";
}

// The machine's time, for the host's log.
double secondsNow()
{
    // Reading the time takes the clock's lock, which is not recursive, so code that holds it must
    // fetch this value beforehand.
    return static_cast<double>(Clock::get().now()) / kTicksPerSecond;
}

// The folded name is the key of the runtimes, the entries and a handle's service. A lookup with an
// unfolded name would miss them.
std::wstring upper(std::wstring_view text)
{
    std::wstring out(text);
    for (wchar_t &c : out)
        c = plat::upcase(c);
    return out;
}

// Joins text only and does not look whether the key exists. Callers pass the spelling readConfig()
// returned.
std::wstring keyOf(const std::wstring &name)
{
    return std::wstring(kServicesKey) + L"\\" + name;
}

// A condition over state the clock's lock guards.
class Condition
{
  public:
    // Tests the predicate with the lock held, before the first wait and again after each wake, so
    // a change made before the call is not missed and a wake meant for another waiter does no
    // harm. Without a deadline it waits until the predicate holds.
    template <class Predicate>
    bool waitUntil(std::unique_lock<std::mutex> &held, Predicate ready, std::optional<Ticks> deadline)
    {
        while (!ready())
        {
            Clock::Waiter waiter;
            // The waiter lives on this stack frame, so it must leave the list before the loop
            // turns or the function returns; otherwise notifyAllLocked() would touch a dead
            // object.
            auto position = waiters_.insert(waiters_.end(), &waiter);
            bool woken = Clock::get().block(held, waiter, deadline);
            waiters_.erase(position);
            // The time ran out, but the state may have changed just before the lock was regained,
            // so the predicate has the last word.
            if (!woken)
                return ready();
        }
        return true;
    }
    // The caller holds the clock's lock. Whoever changes something a predicate reads must call
    // this in the same locked section, or its waiter sleeps on until its deadline. The list is
    // left as it is, since each waiter takes itself out.
    void notifyAllLocked()
    {
        for (Clock::Waiter *waiter : waiters_)
            Clock::get().wake(*waiter, 0);
    }

  private:
    // A list, because its iterators stay valid while other threads add and remove their own
    // waiters.
    std::list<Clock::Waiter *> waiters_;
};

// A copy of a service's registry values at one moment. Later changes to the key do not show in it,
// so operations read it afresh instead of keeping it.
struct Config
{
    std::wstring name; // as the key spells it
    ULONG type = 0x10;
    ULONG start = 3;
    std::wstring imagePath;
    std::wstring displayName;
    std::vector<std::wstring> dependencies;
    bool deleteFlag = false;
};

// A value that is missing, of another type or not four bytes long counts as absent, so the
// callers' value_or() defaults cover damaged values too. The bytes are copied out because the
// buffer need not be aligned for a ULONG.
std::optional<ULONG> dwordValue(plat::hive::Hive &hive, const std::wstring &key, const wchar_t *name)
{
    plat::hive::Value value;
    if (!NT_SUCCESS(hive.queryValue(key, name, &value)) || value.type != REG_DWORD || value.data.size() != 4)
        return std::nullopt;
    ULONG out;
    std::memcpy(&out, value.data.data(), 4);
    return out;
}

// Splits at the NULs and stops at the first empty string. For "A", NUL, "B", NUL, NUL it takes A
// at 0 and B at 2, then finds a NUL right at 4 and ends. Text without a final NUL is taken up to
// the end of the data.
std::vector<std::wstring> stringsOf(const plat::hive::Value &value)
{
    std::wstring all(value.data.size() / sizeof(wchar_t), L'\0');
    std::memcpy(all.data(), value.data.data(), all.size() * sizeof(wchar_t));
    std::vector<std::wstring> out;
    for (size_t start = 0; start < all.size();)
    {
        size_t end = all.find(L'\0', start);
        if (end == std::wstring::npos)
            end = all.size();
        if (end == start)
            break;
        out.push_back(all.substr(start, end - start));
        start = end + 1;
    }
    return out;
}

// An existing but empty value gives an empty string, not nullopt. So in readConfig() an empty
// DisplayName stays empty, while a missing one is replaced by the service's name.
std::optional<std::wstring> stringValue(plat::hive::Hive &hive, const std::wstring &key, const wchar_t *name)
{
    plat::hive::Value value;
    if (!NT_SUCCESS(hive.queryValue(key, name, &value)) ||
        (value.type != REG_SZ && value.type != REG_EXPAND_SZ))
        return std::nullopt;
    auto strings = stringsOf(value);
    return strings.empty() ? std::wstring() : strings.front();
}

void setDword(plat::hive::Hive &hive, const std::wstring &key, const wchar_t *name, ULONG value)
{
    hive.setValue(key, name, REG_DWORD, &value, sizeof(value));
}

void setString(plat::hive::Hive &hive, const std::wstring &key, const wchar_t *name,
               const std::wstring &value, ULONG type = REG_SZ)
{
    // The size counts the terminating NUL, which c_str() provides, as registry strings are stored
    // with it.
    hive.setValue(key, name, type, value.c_str(), (value.size() + 1) * sizeof(wchar_t));
}

// A list of names, each NUL-terminated, ended by an empty one.
void setMultiString(plat::hive::Hive &hive, const std::wstring &key, const wchar_t *name,
                    const std::wstring &joined)
{
    // Trailing NULs are cut and exactly two added, so the caller may pass the list with or without
    // its terminators. An empty list becomes two NULs, which stringsOf() reads back as no names.
    std::wstring data = joined;
    while (!data.empty() && data.back() == L'\0')
        data.pop_back();
    data.append(2, L'\0');
    hive.setValue(key, name, REG_MULTI_SZ, data.data(), data.size() * sizeof(wchar_t));
}

// Asks for index 0 each time because deleting a child moves the next one there. Children go before
// their parent. Stopping at the first failure is what ends the loop: a child that stays would be
// found at index 0 again and again.
bool deleteTree(plat::hive::Hive &hive, const std::wstring &key)
{
    std::wstring child;
    while (NT_SUCCESS(hive.enumerateKey(key, 0, &child)))
        if (!deleteTree(hive, key + L"\\" + child))
            return false;
    return NT_SUCCESS(hive.deleteKey(key));
}

// Searches an upcased copy and replaces in the original; folding goes character by character, so
// positions agree in both. "%SystemRoot%\system32\a.exe" becomes "C:\Windows\system32\a.exe". The
// inserted text holds neither variable, so searching on from the same position ends.
std::wstring expandSystemRoot(std::wstring path)
{
    for (std::wstring name : {L"%SYSTEMROOT%", L"%WINDIR%"})
        for (size_t at = 0; (at = upper(path).find(name, at)) != std::wstring::npos;)
            path.replace(at, name.size(), L"C:\\Windows");
    return path;
}

// The program an ImagePath names: quoted, or unquoted and tried at each blank, ".exe" added to a
// name without extension, as CreateProcess reads a command line.
std::optional<fs::path> programOf(const fs::path &machine, const std::wstring &imagePath)
{
    std::wstring line = expandSystemRoot(imagePath);
    auto found = [&](std::wstring name) -> std::optional<fs::path> {
        size_t slash = name.find_last_of(L'\\');
        size_t dot = name.rfind(L'.');
        // A dot before the last backslash belongs to a folder: in "C:\a.b\tool" the dot is at 4
        // and the backslash at 6, so the name has no extension and ".exe" is added.
        if (dot == std::wstring::npos || (slash != std::wstring::npos && dot < slash))
            name += L".exe";
        auto file = plat::resolveDrivePath(machine, name);
        std::error_code ec;
        if (file && fs::is_regular_file(*file, ec))
            return file;
        return std::nullopt;
    };
    size_t start = line.find_first_not_of(L" \t");
    if (start == std::wstring::npos)
        return std::nullopt;
    // A quoted path is a single candidate with no further tries. If the closing quote is missing,
    // the rest of the line is the path.
    if (line[start] == L'"')
    {
        size_t end = line.find(L'"', start + 1);
        return found(line.substr(start + 1, end == std::wstring::npos ? end : end - start - 1));
    }
    // The shortest candidate that exists wins. "C:\My Dir\a.exe -k" is tried as "C:\My.exe", then
    // as "C:\My Dir\a.exe". The loop runs up to and including size(), so the whole line is the
    // last candidate.
    for (size_t end = start; end <= line.size(); ++end)
        if (end == line.size() || line[end] == L' ' || line[end] == L'\t')
            if (auto file = found(line.substr(start, end - start)))
                return file;
    return std::nullopt;
}

// The generator is shared by the threads that start services, hence its own lock. Zero is left out
// because it is what a runtime holds before its first launch.
uint64_t newCookie()
{
    static std::mutex lock;
    static std::mt19937_64 generator{std::random_device{}()};
    std::lock_guard<std::mutex> guard(lock);
    uint64_t value;
    do
        value = generator();
    while (value == 0);
    return value;
}

} // namespace

// The state behind the manager, shared with the bridge's extension and with request threads. Those
// threads hold a shared pointer, but the ones that run or await a service capture a plain this, so
// joinThreads() must have returned before the state may go.
struct ServiceManager::State : std::enable_shared_from_this<ServiceManager::State>
{
    // What the manager knows of one service beyond its registry key. It stays in the map after the
    // service stops, keeping the exit code and history, and goes away when a service marked for
    // deletion is collected.
    struct Runtime
    {
        std::wstring name;
        ServiceStatus status;
        // Each status as the service reported it, before the manager fills in process id and
        // flags. Changes the manager makes itself, such as START_PENDING at a start, are not
        // recorded here.
        std::vector<ServiceStatus> history;
        // Set for RPCSS, which has no program here: start() turns it straight to running.
        bool builtin = false;
        bool inProcess = false;
        // Separate from the reported state: a service may say STOPPED while its program still
        // runs. A new start needs both, state stopped and not alive.
        bool alive = false; // its process (or in-process thread) runs
        pid_t pid = 0;
        // New for each start and handed to the launched program, which must present it to attach.
        uint64_t cookie = 0;
        // Not zero from the dispatcher's attaching until the program ends. start() waits for it,
        // and it names the service in control frames and status reports.
        uint64_t attachment = 0;
        std::shared_ptr<plat::bridge::Peer> peer;
        // The arguments given to the start, kept until Attach hands them to the service. They are
        // separate from the program's own command line.
        std::vector<std::wstring> args;
    };
    struct Handle
    {
        bool manager = false;
        // Empty for a manager handle, which is how closing one is told from closing a service's
        // handle.
        std::wstring service; // the runtime's key (upcased name)
        ACCESS_MASK granted = 0;
        // Used for comparison, not to reach the peer. disconnected() removes a peer's handles, so
        // a later peer at the same address does not inherit them.
        const plat::bridge::Peer *owner = nullptr;
    };
    // One control on its way to a service. The sender creates and erases the entry; in between, a
    // reply, the end of the connection or the end of the program fills in the result and sets
    // done.
    struct PendingControl
    {
        uint64_t attachment = 0;
        const plat::bridge::Peer *peer = nullptr; // kept alive by the control's sender
        bool done = false;
        ULONG result = 0;
    };

    fs::path machine;
    Hooks hooks;
    plat::hive::Hive hive;
    // One descriptor serves for all services: OpenService and create() both check against it, and
    // none is read from a service's key.
    plat::security::SecurityDescriptor managerDescriptor, serviceDescriptor;
    // Filled by registerEntry() and read by start(), both without a lock, so the entries have to
    // be in place before the first service is started.
    std::map<std::wstring, ServiceEntry> entries; // upcased name

    // Clock lock.
    plat::bridge::Server *server = nullptr;
    std::map<std::wstring, Runtime> runtimes; // upcased name
    std::map<uint64_t, Handle> handles;
    std::map<uint64_t, PendingControl> controls;
    // One counter for handles, control requests and attachments. It is raised before use, so 0 is
    // not given out and can mean "no attachment".
    uint64_t nextId = 0;
    // Set once by shutdown() and not cleared again; from then on start() refuses.
    bool stopping = false;
    // One condition for the whole state: a change to any service or control wakes every waiter,
    // and each tests its own predicate again.
    Condition changed;

    std::mutex threadsLock;
    std::vector<std::thread> threads;

    // The folder has been moved into machine, so the hive is opened from the member. That relies
    // on machine being declared before hive, as members are initialized in the order of
    // declaration.
    State(fs::path folder, Hooks h) : machine(std::move(folder)), hooks(std::move(h)), hive(machine)
    {
        plat::security::parseSddl(kManagerSddl, managerDescriptor);
        plat::security::parseSddl(kServiceSddl, serviceDescriptor);
    }

    // Threads are kept, not detached, so that the destructor can wait for them. A finished one
    // stays in the list until joinThreads().
    template <class Fn> void spawn(Fn fn)
    {
        std::lock_guard<std::mutex> guard(threadsLock);
        threads.push_back(Clock::get().spawn(std::move(fn)));
    }

    // Takes the list out under the lock but joins without it, since a thread being joined may call
    // spawn() and would block on that lock. Such new threads are found by the next round; the loop
    // ends when a round finds none.
    void joinThreads()
    {
        for (;;)
        {
            std::vector<std::thread> done;
            {
                std::lock_guard<std::mutex> guard(threadsLock);
                done.swap(threads);
            }
            if (done.empty())
                return;
            for (std::thread &thread : done)
                thread.join();
        }
    }

    // ---- the database ----

    std::optional<Config> readConfig(const std::wstring &name)
    {
        std::wstring key;
        // A backslash would let a name such as "a\b" reach a subkey inside another service's key.
        if (name.empty() || name.find(L'\\') != std::wstring::npos ||
            !NT_SUCCESS(hive.openKey(kServicesKey, name, &key)))
            return std::nullopt;
        Config config;
        // The name is taken from the key that was opened, so a request in any case yields the
        // spelling stored in the registry.
        config.name = key.substr(key.rfind(L'\\') + 1);
        // A missing Type reads as 0, not as the struct's 0x10. Such a key, which a creation cut
        // short before its first value leaves behind, has no Win32 bit: allServices() passes over
        // it and start() handles it as a driver.
        config.type = dwordValue(hive, key, L"Type").value_or(0);
        config.start = dwordValue(hive, key, L"Start").value_or(3);
        config.imagePath = stringValue(hive, key, L"ImagePath").value_or(L"");
        config.displayName = stringValue(hive, key, L"DisplayName").value_or(config.name);
        config.deleteFlag = dwordValue(hive, key, L"DeleteFlag").value_or(0) != 0;
        plat::hive::Value value;
        if (NT_SUCCESS(hive.queryValue(key, L"DependOnService", &value)) && value.type == REG_MULTI_SZ)
            config.dependencies = stringsOf(value);
        return config;
    }

    std::vector<Config> allServices()
    {
        std::vector<Config> out;
        std::wstring name;
        // Keys that are drivers or have no usable type are passed over, so what is built on this,
        // such as list() and startAutomatic(), deals with Win32 services alone.
        for (ULONG i = 0; NT_SUCCESS(hive.enumerateKey(kServicesKey, i, &name)); ++i)
            if (auto config = readConfig(name); config && (config->type & kWin32))
                out.push_back(std::move(*config));
        return out;
    }

    // With the clock lock: the runtime of a service, made on first use.
    Runtime &runtimeLocked(const Config &config)
    {
        Runtime &runtime = runtimes[upper(config.name)];
        runtime.name = config.name;
        // The type follows the registry only while the service is down. One that runs keeps the
        // type it was started with, even if changeConfig() has written another.
        if (!runtime.alive && runtime.status.currentState == kStopped)
            runtime.status.serviceType = config.type & (kWin32 | 0x100) ? config.type : 0x10;
        if (upper(config.name) == L"RPCSS")
            runtime.builtin = true;
        return runtime;
    }

    // Drops a service marked for deletion once it is stopped and no handle names it.
    void collectDeleted(const std::wstring &name)
    {
        // Called after each event that can remove the last obstacle: the deletion itself, a closed
        // handle, a lost connection, a report of STOPPED and the program's end. Whichever comes
        // last does the work; the earlier calls return without effect. It takes the clock's lock,
        // so callers must not hold it.
        std::wstring id = upper(name);
        {
            std::lock_guard<std::mutex> guard(Clock::get().lock());
            auto it = runtimes.find(id);
            if (it != runtimes.end() && (it->second.status.currentState != kStopped || it->second.alive))
                return;
            for (const auto &[handleId, handle] : handles)
                if (!handle.manager && handle.service == id)
                    return;
        }
        auto config = readConfig(name);
        if (!config || !config->deleteFlag)
            return;
        deleteTree(hive, keyOf(config->name));
        std::lock_guard<std::mutex> guard(Clock::get().lock());
        // The runtime goes with the key, so a service made later under the same name begins with
        // an empty history.
        runtimes.erase(id);
        changed.notifyAllLocked();
    }

    // ---- starting ----

    ULONG start(const std::wstring &name, const std::vector<std::wstring> &args, int depth = 0)
    {
        // Claims the runtime as START_PENDING, starts the dependencies, launches the program and
        // waits until it attaches. Success therefore means that the dispatcher is connected, not
        // that the service has reported RUNNING. The caller may be held up for the length of the
        // wait and must not hold the clock's lock.
        auto config = readConfig(name);
        if (!config)
            return ERROR_SERVICE_DOES_NOT_EXIST;
        if (config->deleteFlag)
            return ERROR_SERVICE_MARKED_FOR_DELETE;
        // Drivers are not loaded from here. The answer tells only whether the machine has already
        // loaded this one.
        if (!(config->type & kWin32))
            return hooks.driverLoaded && hooks.driverLoaded(config->name) ? ERROR_SERVICE_ALREADY_RUNNING
                                                                          : ERROR_NOT_SUPPORTED;
        if (config->start == kStartDisabled)
            return ERROR_SERVICE_DISABLED;
        std::wstring id = upper(config->name);
        uint64_t cookie = newCookie();
        bool builtin = false;
        {
            std::lock_guard<std::mutex> guard(Clock::get().lock());
            if (stopping)
                return ERROR_SHUTDOWN_IN_PROGRESS;
            Runtime &runtime = runtimeLocked(*config);
            // The test and the claim below share one locked section: of two starts at the same
            // time, the second sees START_PENDING and is told that the service is already running.
            if (runtime.status.currentState != kStopped || runtime.alive)
                return ERROR_SERVICE_ALREADY_RUNNING;
            // Clears what the last run left, such as its exit code and accepted controls. The
            // history is kept.
            runtime.status = ServiceStatus{};
            runtime.status.serviceType = config->type;
            runtime.status.currentState = kStartPending;
            runtime.cookie = cookie;
            runtime.attachment = 0;
            runtime.peer.reset();
            runtime.args = args;
            builtin = runtime.builtin;
            changed.notifyAllLocked();
        }
        // Puts the claimed runtime back to STOPPED with the error as its exit code; otherwise it
        // would stay START_PENDING and refuse later starts. It takes the lock itself, so it is
        // called without it.
        auto fail = [&](ULONG error) {
            std::lock_guard<std::mutex> guard(Clock::get().lock());
            Runtime &runtime = runtimes[id];
            runtime.status.currentState = kStopped;
            runtime.status.win32ExitCode = error;
            changed.notifyAllLocked();
            return error;
        };
        for (const std::wstring &dependency : config->dependencies)
        {
            auto status = this->status(dependency);
            if (status && status->currentState == kRunning)
                continue;
            // Two services that depend on each other do not recurse for long: the first is already
            // START_PENDING, so the inner start answers "already running", which counts as
            // success. The limit bounds long chains: a service at depth 8 fails if it still has a
            // dependency to start.
            ULONG error = depth < 8 ? start(dependency, {}, depth + 1) : ERROR_SERVICE_DEPENDENCY_FAIL;
            if (error != ERROR_SUCCESS && error != ERROR_SERVICE_ALREADY_RUNNING)
                return fail(ERROR_SERVICE_DEPENDENCY_FAIL);
        }
        // Nothing to launch or to wait for. The dependencies have still been dealt with first, as
        // for any other service.
        if (builtin)
        {
            std::lock_guard<std::mutex> guard(Clock::get().lock());
            Runtime &runtime = runtimes[id];
            runtime.status.serviceType = kShareProcess;
            runtime.status.currentState = kRunning;
            changed.notifyAllLocked();
            return ERROR_SUCCESS;
        }
        // This is the program's command line. The arguments of the start do not go in here; the
        // service gets them when it attaches.
        std::vector<std::wstring> argv = plat::splitCommandLine(expandSystemRoot(config->imagePath));
        if (argv.empty())
            argv.push_back(config->name);
        // A registered entry goes before the ImagePath, so the file that path names need not exist
        // on the machine.
        if (auto entry = entries.find(id); entry != entries.end())
            launchInProcess(id, entry->second, argv, cookie);
        else
        {
            auto program = programOf(machine, config->imagePath);
            if (!program)
            {
                std::fprintf(stderr, "services: the program of %s (%s) is not on the machine\n",
                             plat::wideToUtf8(config->name).c_str(),
                             plat::wideToUtf8(config->imagePath).c_str());
                return fail(ERROR_FILE_NOT_FOUND);
            }
            if (ULONG error = launchProcess(id, *config, *program, argv, cookie); error != ERROR_SUCCESS)
                return fail(error);
        }
        // The start is done once the program's dispatcher has taken it.
        Ticks deadline = Clock::get().now() + kDispatcherWait; // now() takes the clock's lock
        std::unique_lock<std::mutex> held(Clock::get().lock());
        Runtime &runtime = runtimes[id];
        // Three things end the wait early: the program attached, it ended, or the manager began to
        // stop. ready alone does not say which, so the cases are told apart below.
        bool ready = changed.waitUntil(
            held, [&] { return runtime.attachment != 0 || !runtime.alive || stopping; }, deadline);
        if (runtime.attachment != 0)
            return ERROR_SUCCESS;
        // The program ended without attaching. ended() has normally stopped the runtime by now;
        // this makes sure the caller and the stored status agree on the error.
        if (ready && !runtime.alive)
        {
            runtime.status.currentState = kStopped;
            runtime.status.win32ExitCode = ERROR_PROCESS_ABORTED;
            changed.notifyAllLocked();
            return ERROR_PROCESS_ABORTED;
        }
        pid_t pid = runtime.pid;
        held.unlock();
        if (pid > 0)
            ::kill(pid, SIGKILL);
        return ERROR_SERVICE_REQUEST_TIMEOUT;
    }

    void launchInProcess(const std::wstring &id, ServiceEntry entry, std::vector<std::wstring> argv,
                         uint64_t cookie)
    {
        {
            std::lock_guard<std::mutex> guard(Clock::get().lock());
            Runtime &runtime = runtimes[id];
            runtime.inProcess = true;
            runtime.alive = true;
            // The host's own process id, because Attach compares this field with the id of the
            // connecting peer, and an in-process service connects from the host.
            runtime.pid = ::getpid();
        }
        std::weak_ptr<State> self = weak_from_this();
        plat::ServiceLaunch launch{runtimes[id].name, cookie};
        spawn([this, id, entry, argv = std::move(argv), launch] {
            std::vector<wchar_t *> pointers;
            // The entry gets writable argument pointers, so the strings are copied to this
            // thread's stack, where they live until the entry returns.
            std::vector<std::wstring> copies = argv;
            for (std::wstring &arg : copies)
                pointers.push_back(arg.data());
            // The list ends with a null pointer, as argv does; it is not part of the count passed
            // to the entry.
            pointers.push_back(nullptr);
            // Set for this thread just while the entry runs. It points into the lambda's own data,
            // so it must be cleared before the thread finishes.
            plat::setThreadServiceLaunch(&launch);
            entry(static_cast<int>(copies.size()), pointers.data());
            plat::setThreadServiceLaunch(nullptr);
            // The entry's return is handled like the end of a process.
            ended(id, 0);
        });
    }

    ULONG launchProcess(const std::wstring &id, const Config &config, const fs::path &program,
                        const std::vector<std::wstring> &argv, uint64_t cookie)
    {
        // Everything the child needs is put together before the fork, because allocating memory in
        // the child of a process with many threads could block for good on a lock another thread
        // held.
        std::vector<std::string> args;
        for (const std::wstring &arg : argv)
            args.push_back(plat::wideToUtf8(arg));
        char cookieText[32];
        std::snprintf(cookieText, sizeof(cookieText), "%llx", static_cast<unsigned long long>(cookie));
        std::vector<std::string> env = {"PELMORA_MACHINE=" + machine.string(),
                                        "PELMORA_SERVICE_NAME=" + plat::wideToUtf8(config.name),
                                        std::string("PELMORA_SERVICE_COOKIE=") + cookieText};
        // The host's environment is passed on without the names set above, so a host that carries
        // such variables itself does not give the service a second, conflicting value.
        for (char **e = environ; *e; ++e)
        {
            std::string_view entry(*e);
            if (!entry.starts_with("PELMORA_MACHINE=") && !entry.starts_with("PELMORA_SERVICE_") &&
                !entry.starts_with("PELMORA_EXIT_FD="))
                env.emplace_back(entry);
        }
        std::string file = plat::emulatedExec(program.string(), args);
        // The pointers are taken after the last change to args and env, since growing either
        // vector could move the strings they point into.
        std::vector<char *> argvp, envp;
        for (std::string &a : args)
            argvp.push_back(a.data());
        argvp.push_back(nullptr);
        for (std::string &e : env)
            envp.push_back(e.data());
        envp.push_back(nullptr);
        fs::path system32 = driveDir(machine, 'C') / "Windows" / "System32";
        std::error_code ec;
        fs::create_directories(system32, ec);
        std::string folder = system32.string();
        std::string logFile = (runDir(machine) / "services.log").string();
        // Holds the child back until its process id is recorded and registered. Without it the
        // program could connect and ask to attach while runtime.pid is still unset, and would be
        // refused. Close-on-exec keeps the pipe out of the service and of other programs started
        // meanwhile.
        int hold[2];
        if (::pipe2(hold, O_CLOEXEC) != 0)
            return ERROR_NO_SYSTEM_RESOURCES;
        pid_t pid = ::fork();
        if (pid < 0)
        {
            ::close(hold[0]);
            ::close(hold[1]);
            return ERROR_NOT_ENOUGH_MEMORY;
        }
        if (pid == 0)
        {
            // Only async-signal-safe calls here: the host has many threads.
            char go;
            ::close(hold[1]);
            // Goes on at the byte the parent writes, or at end of file if the parent's end is
            // closed without one. End of file can only be seen because the child has closed its
            // own copy of the writing end.
            while (::read(hold[0], &go, 1) < 0 && errno == EINTR)
            {
            }
            // No console: nothing to read, and what it writes goes to the machine's service log.
            int null = ::open("/dev/null", O_RDONLY);
            if (null >= 0)
                ::dup2(null, STDIN_FILENO);
            int log = ::open(logFile.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
            if (log >= 0)
            {
                ::dup2(log, STDOUT_FILENO);
                ::dup2(log, STDERR_FILENO);
            }
            // The signal mask survives both fork and exec, so what the forking thread had blocked
            // would stay blocked in the service.
            sigset_t none;
            sigemptyset(&none);
            ::sigprocmask(SIG_SETMASK, &none, nullptr);
            // The service starts in the system folder. If that folder cannot be entered or the
            // program cannot be run, the child ends with 127 and the thread waiting for it reports
            // the end.
            if (::chdir(folder.c_str()) == 0)
                ::execve(file.c_str(), argvp.data(), envp.data());
            ::_exit(127);
        }
        ::close(hold[0]);
        // The pointer is read under the lock and used after it, because the bridge takes the
        // clock's lock itself.
        plat::bridge::Server *bridge;
        {
            std::lock_guard<std::mutex> guard(Clock::get().lock());
            Runtime &runtime = runtimes[id];
            runtime.inProcess = false;
            runtime.alive = true;
            runtime.pid = pid;
            runtime.status.processId = static_cast<ULONG>(pid);
            bridge = server;
        }
        // This and the runtime's fields above have to be done before the byte is written, for
        // after it the child may connect at once.
        if (bridge)
            bridge->registerServiceProcess(pid);
        (void)!::write(hold[1], "g", 1);
        ::close(hold[1]);
        // One thread for each process, which collects its exit status and reports the end.
        // killAll() relies on these threads to clear alive.
        spawn([this, id, pid] {
            int status = 0;
            {
                // Covers just the blocking call; the locked work below happens after the external
                // wait has ended.
                Clock::ExternalWait outside;
                while (::waitpid(pid, &status, 0) < 0 && errno == EINTR)
                {
                }
            }
            plat::bridge::Server *bridge;
            {
                std::lock_guard<std::mutex> guard(Clock::get().lock());
                bridge = server;
            }
            if (bridge)
                bridge->unregisterServiceProcess(pid);
            ended(id, WIFEXITED(status) ? WEXITSTATUS(status) : 1);
        });
        return ERROR_SUCCESS;
    }

    // The service's program has ended.
    void ended(const std::wstring &id, int)
    {
        std::wstring name;
        {
            std::lock_guard<std::mutex> guard(Clock::get().lock());
            // The runtime may have been collected in the meantime, so it is looked up without
            // creating a new one.
            auto it = runtimes.find(id);
            if (it == runtimes.end())
                return;
            Runtime &runtime = it->second;
            runtime.alive = false;
            runtime.pid = 0;
            // A reply the program sent before it ended may still be unread on its connection: a
            // control sent there fails when the connection's end has been read, not before.
            for (auto &[request, control] : controls)
                if (!control.done && control.attachment == runtime.attachment && !runtime.peer)
                {
                    control.done = true;
                    control.result = ERROR_SERVICE_NOT_ACTIVE;
                }
            // Pending controls hold a peer pointer of their own, so disconnected() can still find
            // and fail them after this reset.
            runtime.peer.reset();
            runtime.attachment = 0;
            // The last report decides, not the exit code: a service that said STOPPED keeps the
            // result it gave, and one that vanished in any other state counts as aborted.
            if (runtime.status.currentState != kStopped)
            {
                runtime.status.currentState = kStopped;
                runtime.status.controlsAccepted = 0;
                runtime.status.win32ExitCode = ERROR_PROCESS_ABORTED;
            }
            runtime.status.processId = 0;
            name = runtime.name;
            changed.notifyAllLocked();
        }
        // Outside the locked section, since collectDeleted() takes the clock's lock and works in
        // the registry.
        collectDeleted(name);
    }

    // ---- controls ----

    static bool accepts(ULONG accepted, ULONG control)
    {
        // With controlsAccepted 5, that is stop and shutdown, codes 1 and 5 pass and code 2 is
        // refused. Interrogation needs no bit.
        switch (control)
        {
        case kControlStop:
            return accepted & kAcceptStop;
        case kControlPause:
        case kControlContinue:
            return accepted & kAcceptPauseContinue;
        case kControlShutdown:
            return accepted & kAcceptShutdown;
        case kControlParamChange:
            return accepted & kAcceptParamChange;
        case kControlPowerEvent:
            return accepted & kAcceptPowerEvent;
        case kControlInterrogate:
            return true;
        default:
            // The service's own codes have no bit to announce them, so they are passed on whatever
            // controlsAccepted says.
            return control >= 128 && control <= 255;
        }
    }

    // Sends one control and waits on the calling thread for the handler's answer. The reply
    // arrives on the bridge's reader, which completes the pending entry and wakes this thread, so
    // the call must not be made on that reader, nor with the clock's lock held.
    ULONG control(const std::wstring &name, ULONG code, ULONG eventType, ServiceStatus *out)
    {
        std::wstring id = upper(name);
        std::shared_ptr<plat::bridge::Peer> peer;
        uint64_t attachment, request;
        {
            std::lock_guard<std::mutex> guard(Clock::get().lock());
            auto it = runtimes.find(id);
            if (it == runtimes.end() || it->second.status.currentState == kStopped)
            {
                if (out && it != runtimes.end())
                    *out = it->second.status;
                return ERROR_SERVICE_NOT_ACTIVE;
            }
            Runtime &runtime = it->second;
            // Filled before the checks below, so a refused control still tells the caller the
            // service's present status.
            if (out)
                *out = runtime.status;
            ULONG state = runtime.status.currentState;
            if (code != kControlInterrogate && (state == kStartPending || state == kStopPending))
            {
                // Said in the host's log: a stop refused here can leave a service running for good.
                std::fprintf(stderr, "services: control %lu to %s refused: it is %s\n",
                             static_cast<unsigned long>(code), plat::wideToUtf8(runtime.name).c_str(),
                             state == kStartPending ? "starting" : "stopping");
                return ERROR_SERVICE_CANNOT_ACCEPT_CTRL;
            }
            if (!accepts(runtime.status.controlsAccepted, code))
                return ERROR_INVALID_SERVICE_CONTROL;
            if (runtime.builtin)
                return ERROR_SUCCESS; // RPCSS only answers interrogation
            if (!runtime.peer)
                return ERROR_SERVICE_NOT_ACTIVE;
            peer = runtime.peer;
            attachment = runtime.attachment;
            request = ++nextId;
            // Recorded before the frame is sent. A quick reply would otherwise find no entry and
            // be dropped as late.
            controls[request] = PendingControl{attachment, peer.get()};
        }
        if (code != kControlInterrogate)
            std::fprintf(stderr, "services: %.3f s: control %lu to %s\n", secondsNow(),
                         static_cast<unsigned long>(code), plat::wideToUtf8(name).c_str());
        wire::ServiceControl frame{attachment, code, eventType, 0, 0};
        bool sent = peer->send(static_cast<uint16_t>(wire::Type::ServiceControl), request,
                               {reinterpret_cast<const char *>(&frame), sizeof(frame)});
        // Taken before the lock, because now() takes that lock itself.
        Ticks deadline = Clock::get().now() + kHandlerWait;
        std::unique_lock<std::mutex> held(Clock::get().lock());
        // The reference holds through the wait: a map does not move its elements when others come
        // and go, and this entry is erased only by this call.
        PendingControl &pending = controls[request];
        // If the frame could not be sent, there is nothing to wait for and the control fails at
        // once.
        bool answered = sent && changed.waitUntil(
                                    held, [&] { return pending.done; }, deadline);
        ULONG result = !sent      ? ERROR_SERVICE_NOT_ACTIVE
                       : answered ? pending.result
                                  : ERROR_SERVICE_REQUEST_TIMEOUT;
        if (result == ERROR_SERVICE_REQUEST_TIMEOUT)
            std::fprintf(stderr, "services: %s did not answer control %lu within %lld s\n",
                         plat::wideToUtf8(name).c_str(), static_cast<unsigned long>(code),
                         static_cast<long long>(kHandlerWait / kTicksPerSecond));
        // After this a late reply finds no entry, and controlReply() lets it pass without effect.
        controls.erase(request);
        // Read again because the handler usually reports a new state before it answers.
        if (out)
            if (auto it = runtimes.find(id); it != runtimes.end())
                *out = it->second.status;
        return result;
    }

    std::optional<ServiceStatus> status(const std::wstring &name)
    {
        auto config = readConfig(name);
        if (!config)
            return std::nullopt;
        if (!(config->type & kWin32))
        {
            // A driver runs when the machine loaded it.
            ServiceStatus status;
            status.serviceType = config->type;
            if (hooks.driverLoaded && hooks.driverLoaded(config->name))
                status.currentState = kRunning;
            return status;
        }
        std::lock_guard<std::mutex> guard(Clock::get().lock());
        // Asking creates the runtime if there is none, so a service that has not been started yet
        // has a status too. The caller gets a copy.
        return runtimeLocked(*config).status;
    }

    // ---- the clients' operations ----

    bool isAdministrator(const plat::security::Token &token)
    {
        // Membership of the Administrators group or of SYSTEM. It guards the operations that
        // concern the whole machine and have no handle whose rights could be checked.
        return token.isMember(plat::security::Sid::literal(L"BA")) ||
               token.isMember(plat::security::Sid::literal(L"SY"));
    }

    // Returns 0 on success, which the callers use by testing the error in an if. Any failure of
    // the check is reported as access denied, and granted is then left alone.
    ULONG checkAccess(const plat::security::SecurityDescriptor &descriptor, const GENERIC_MAPPING &mapping,
                      const plat::security::Token &token, ACCESS_MASK desired, ACCESS_MASK *granted)
    {
        auto result = plat::security::accessCheck(descriptor, token, desired, mapping);
        if (!NT_SUCCESS(result.status))
            return ERROR_ACCESS_DENIED;
        *granted = result.granted;
        return ERROR_SUCCESS;
    }

    uint64_t addHandle(Handle handle)
    {
        std::lock_guard<std::mutex> guard(Clock::get().lock());
        // Numbers are not used twice, so a closed handle's number does not come to name something
        // else.
        uint64_t id = ++nextId;
        handles[id] = std::move(handle);
        return id;
    }

    // The handle if the peer owns it, is of the kind asked for and holds the right.
    ULONG useHandle(const plat::bridge::Peer &peer, uint64_t id, bool manager, ACCESS_MASK right, Handle *out)
    {
        std::lock_guard<std::mutex> guard(Clock::get().lock());
        auto it = handles.find(id);
        // A handle of another connection is answered like one that does not exist, and so is a
        // manager handle where a service's is wanted.
        if (it == handles.end() || it->second.owner != &peer || it->second.manager != manager)
            return ERROR_INVALID_HANDLE;
        // Every bit asked for must have been granted when the handle was opened; one missing bit
        // is enough to refuse.
        if ((it->second.granted & right) != right)
            return ERROR_ACCESS_DENIED;
        *out = it->second;
        return ERROR_SUCCESS;
    }

    static void putStatus(scm::Writer &out, const ServiceStatus &s)
    {
        // Nine words in this fixed order. getStatus() reads the same list, so both have to be
        // changed together.
        for (ULONG word : {s.serviceType, s.currentState, s.controlsAccepted, s.win32ExitCode,
                           s.serviceSpecificExitCode, s.checkPoint, s.waitHint, s.processId, s.serviceFlags})
            out.u32(word);
    }

    static ServiceStatus getStatus(scm::Reader &in)
    {
        // Does not check for a short body itself; the caller looks at in.ok before it uses the
        // result.
        ServiceStatus s;
        for (ULONG *word :
             {&s.serviceType, &s.currentState, &s.controlsAccepted, &s.win32ExitCode,
              &s.serviceSpecificExitCode, &s.checkPoint, &s.waitHint, &s.processId, &s.serviceFlags})
            *word = in.u32();
        return s;
    }

    // Carries out one request on that request's own thread, so an operation may wait. Fields are
    // read in the order of the wire, then checked, then the handle and its rights, and only then
    // is anything changed. What is written to out reaches the client on success, and for Control
    // also on failure.
    ULONG serve(const std::shared_ptr<plat::bridge::Peer> &peer, scm::Operation operation, scm::Reader &in,
                scm::Writer &out)
    {
        const plat::security::Token &token = peer->token();
        switch (operation)
        {
        case scm::Operation::OpenManager: {
            // The right to connect is asked for in any case, since OpenService requires it of the
            // manager handle.
            ACCESS_MASK desired = in.u32() | kManagerConnect, granted = 0;
            if (!in.ok)
                return ERROR_INVALID_PARAMETER;
            if (ULONG error = checkAccess(managerDescriptor, kManagerMapping, token, desired, &granted))
                return error;
            out.u64(addHandle({true, L"", granted, peer.get()}));
            return ERROR_SUCCESS;
        }
        case scm::Operation::OpenService: {
            uint64_t manager = in.u64();
            std::wstring name = in.text();
            ACCESS_MASK desired = in.u32(), granted = 0;
            Handle handle;
            if (!in.ok)
                return ERROR_INVALID_PARAMETER;
            if (ULONG error = useHandle(*peer, manager, true, kManagerConnect, &handle))
                return error;
            auto config = readConfig(name);
            if (!config)
                return ERROR_SERVICE_DOES_NOT_EXIST;
            if (config->deleteFlag)
                return ERROR_SERVICE_MARKED_FOR_DELETE;
            if (ULONG error = checkAccess(serviceDescriptor, kServiceMapping, token, desired, &granted))
                return error;
            // The rights are settled here. Later operations look at what the handle was granted
            // and do not check the token against the descriptor again.
            out.u64(addHandle({false, upper(config->name), granted, peer.get()}));
            return ERROR_SUCCESS;
        }
        case scm::Operation::CreateService:
            return create(peer, in, out);
        case scm::Operation::DeleteService: {
            Handle handle;
            if (ULONG error = useHandle(*peer, in.u64(), false, DELETE, &handle))
                return error;
            auto config = readConfig(handle.service);
            if (!config)
                return ERROR_SERVICE_DOES_NOT_EXIST;
            if (config->deleteFlag)
                return ERROR_SERVICE_MARKED_FOR_DELETE;
            // The mark comes first and already makes opening, starting and changing the service
            // fail. While the caller's own handle is open, collectDeleted() leaves the key in
            // place; closing that handle tries again.
            setDword(hive, keyOf(config->name), L"DeleteFlag", 1);
            collectDeleted(config->name);
            return ERROR_SUCCESS;
        }
        case scm::Operation::CloseHandle: {
            uint64_t id = in.u64();
            std::wstring service;
            {
                std::lock_guard<std::mutex> guard(Clock::get().lock());
                auto it = handles.find(id);
                if (it == handles.end() || it->second.owner != peer.get())
                    return ERROR_INVALID_HANDLE;
                // Copied before the entry is erased, as it is needed after the lock is released.
                service = it->second.service;
                handles.erase(it);
            }
            if (!service.empty())
                collectDeleted(service);
            return ERROR_SUCCESS;
        }
        case scm::Operation::StartService: {
            Handle handle;
            uint64_t id = in.u64();
            uint32_t count = in.u32();
            std::vector<std::wstring> args;
            // A count larger than what the body holds ends the loop at the first read that fails.
            for (uint32_t i = 0; i < count && in.ok; ++i)
                args.push_back(in.text());
            if (!in.ok)
                return ERROR_INVALID_PARAMETER;
            if (ULONG error = useHandle(*peer, id, false, kStart, &handle))
                return error;
            return start(handle.service, args);
        }
        case scm::Operation::Control: {
            Handle handle;
            uint64_t id = in.u64();
            ULONG code = in.u32();
            // The right the handle must hold depends on the code: 200 needs the user-defined
            // right, 1 the right to stop. A code that fits no case gets 0, which the next check
            // refuses.
            ACCESS_MASK right = code == kControlStop                                ? kStop
                                : code == kControlPause || code == kControlContinue ? kPauseContinue
                                : code == kControlInterrogate                       ? kInterrogate
                                : code == kControlParamChange                       ? kPauseContinue
                                : code >= 128 && code <= 255                        ? kUserDefined
                                                                                    : 0;
            if (!in.ok || right == 0)
                return ERROR_INVALID_PARAMETER; // the codes only the system sends
            if (ULONG error = useHandle(*peer, id, false, right, &handle))
                return error;
            ServiceStatus status;
            ULONG error = control(handle.service, code, 0, &status);
            // Written even when the control failed; request() sends the output along for this
            // operation, so the client sees the state that led to the refusal.
            putStatus(out, status);
            return error;
        }
        case scm::Operation::QueryStatus: {
            Handle handle;
            if (ULONG error = useHandle(*peer, in.u64(), false, kQueryStatus, &handle))
                return error;
            auto status = this->status(handle.service);
            if (!status)
                return ERROR_SERVICE_DOES_NOT_EXIST;
            putStatus(out, *status);
            return ERROR_SUCCESS;
        }
        case scm::Operation::ChangeConfig:
            return changeConfig(peer, in);
        case scm::Operation::Enumerate: {
            // The entries follow each other with no count in front.
            for (const ServiceSummary &summary : list())
            {
                out.text(summary.name);
                out.text(summary.displayName);
                out.u32(summary.type);
                out.u32(summary.start);
                putStatus(out, summary.status);
            }
            return ERROR_SUCCESS;
        }
        case scm::Operation::Attach: {
            std::wstring name = in.text();
            uint64_t cookie = in.u64();
            if (!in.ok)
                return ERROR_INVALID_PARAMETER;
            std::lock_guard<std::mutex> guard(Clock::get().lock());
            auto it = runtimes.find(upper(name));
            if (it == runtimes.end())
                return ERROR_FAILED_SERVICE_CONTROLLER_CONNECT;
            Runtime &runtime = it->second;
            // The manager's own launch only: the cookie it handed out, from the process it started.
            if (!runtime.alive || runtime.attachment != 0 || runtime.cookie != cookie ||
                runtime.pid != peer->identity().pid || runtime.status.currentState != kStartPending)
                return ERROR_FAILED_SERVICE_CONTROLLER_CONNECT;
            // As the attachment had to be 0 above, a cookie serves for one attach per launch.
            // Setting it is what start() waits for.
            runtime.attachment = ++nextId;
            runtime.peer = peer;
            out.u64(runtime.attachment);
            // One more than the arguments, because the service's name goes first: with the
            // arguments a and b the count is 3, followed by name, a, b.
            out.u32(static_cast<uint32_t>(runtime.args.size() + 1));
            out.text(runtime.name);
            for (const std::wstring &arg : runtime.args)
                out.text(arg);
            changed.notifyAllLocked();
            return ERROR_SUCCESS;
        }
        case scm::Operation::SetStatus: {
            uint64_t attachment = in.u64();
            ServiceStatus status = getStatus(in);
            // Checked before anything is stored, so the history and the runtimes hold states 1 to
            // 7 only.
            if (!in.ok || status.currentState < 1 || status.currentState > 7)
                return ERROR_INVALID_DATA;
            std::wstring name;
            const double now = secondsNow(); // the clock's time takes the clock's lock
            {
                std::lock_guard<std::mutex> guard(Clock::get().lock());
                Runtime *runtime = nullptr;
                // The number must come over the connection that attached; from another connection
                // it matches nothing.
                for (auto &[id, candidate] : runtimes)
                    if (candidate.attachment == attachment && candidate.peer == peer)
                        runtime = &candidate;
                if (!runtime)
                    return ERROR_INVALID_HANDLE;
                runtime->history.push_back(status);
                // Process id and flags are the manager's to fill in, whatever the service sent. A
                // stopped service shows process id 0, even while its program is still finishing.
                status.processId = status.currentState == kStopped ? 0 : static_cast<ULONG>(runtime->pid);
                status.serviceFlags = 0;
                // Each change of state in the host's log, in time, with the controls sent: the order
                // a service that never stopped went through.
                if (status.currentState != runtime->status.currentState)
                    std::fprintf(stderr, "services: %.3f s: %s is %s\n", now,
                                 plat::wideToUtf8(runtime->name).c_str(), stateName(status.currentState));
                runtime->status = status;
                name = runtime->name;
                changed.notifyAllLocked();
            }
            // The program is often still running at this point, and then nothing is dropped;
            // ended() tries again when it is gone.
            if (status.currentState == kStopped)
                collectDeleted(name);
            return ERROR_SUCCESS;
        }
        case scm::Operation::RegisterChild: {
            auto child = static_cast<pid_t>(in.u32());
            if (!in.ok || child <= 0)
                return ERROR_INVALID_PARAMETER;
            // Only a SYSTEM process passes its identity on, and only to its own children.
            if (!token.isMember(plat::security::Sid::literal(L"SY")) ||
                plat::parentProcess(child) != peer->identity().pid)
                return ERROR_ACCESS_DENIED;
            watchChild(child);
            return ERROR_SUCCESS;
        }
        case scm::Operation::Power: {
            int state = static_cast<int>(in.u32());
            unsigned seconds = in.u32();
            if (!in.ok || (state != 3 && state != 4))
                return ERROR_INVALID_PARAMETER;
            if (!isAdministrator(token))
                return ERROR_ACCESS_DENIED;
            // The hook returns after the machine has slept and woken, so the client's reply comes
            // after that. The hook sends power events and waits for their answers, which works
            // because this is not the bridge's reader.
            return hooks.power ? hooks.power(state, seconds) : ERROR_NOT_SUPPORTED;
        }
        case scm::Operation::Shutdown: {
            uint32_t reboot = in.u32();
            if (!in.ok || reboot > 1)
                return ERROR_INVALID_PARAMETER;
            // The privilege is the caller's to hold and enable; anonymous peers have none.
            if (!token.isMember(plat::security::Sid::literal(L"AU")))
                return ERROR_ACCESS_DENIED;
            return hooks.shutdown ? hooks.shutdown(reboot != 0) : ERROR_NOT_SUPPORTED;
        }
        case scm::Operation::Disk: {
            uint32_t insert = in.u32();
            uint32_t index = in.u32();
            if (!in.ok || insert > 1)
                return ERROR_INVALID_PARAMETER;
            if (!isAdministrator(token))
                return ERROR_ACCESS_DENIED;
            return hooks.disk ? hooks.disk(insert != 0, index) : ERROR_NOT_SUPPORTED;
        }
        }
        // The operation is a number from the client turned into the enumeration, so it can hold a
        // value that no case covers.
        return ERROR_INVALID_FUNCTION;
    }

    ULONG create(const std::shared_ptr<plat::bridge::Peer> &peer, scm::Reader &in, scm::Writer &out)
    {
        // The whole request is read before anything is judged, and the checks come before the
        // first write: a request refused for its name, type, duplicates or rights leaves no key
        // behind.
        uint64_t manager = in.u64();
        std::wstring name = in.text();
        auto display = in.optionalText();
        ACCESS_MASK desired = in.u32();
        ULONG type = in.u32(), start = in.u32(), errorControl = in.u32();
        std::wstring path = in.text();
        auto group = in.optionalText();
        std::wstring dependencies = in.text();
        auto account = in.optionalText();
        if (!in.ok)
            return ERROR_INVALID_PARAMETER;
        Handle handle;
        if (ULONG error = useHandle(*peer, manager, true, kManagerCreate, &handle))
            return error;
        if (name.empty() || name.size() > 256 || name.find_first_of(L"\\/") != std::wstring::npos)
            return ERROR_INVALID_NAME;
        // The type needs a Win32 bit or one of the two lowest bits: 0x10 and 0x1 pass, 0x4 does
        // not.
        if (!(type & kWin32) && !(type & 0x3))
            return ERROR_INVALID_PARAMETER;
        if (start > kStartDisabled || errorControl > 3 || path.empty())
            return ERROR_INVALID_PARAMETER;
        // Looks at the key itself, so an existing driver of that name is found as well.
        if (auto existing = readConfig(name))
            return existing->deleteFlag ? ERROR_SERVICE_MARKED_FOR_DELETE : ERROR_SERVICE_EXISTS;
        std::wstring shown = display && !display->empty() ? *display : name;
        // The shown name is compared, ignoring case, with both names of each Win32 service, so a
        // display name "Alpha" is refused if a service has the key "alpha".
        for (const Config &other : allServices())
            if (upper(other.displayName) == upper(shown) || upper(other.name) == upper(shown))
                return ERROR_DUPLICATE_SERVICE_NAME;
        ACCESS_MASK granted = 0;
        if (ULONG error = checkAccess(serviceDescriptor, kServiceMapping, peer->token(), desired, &granted))
            return error;
        std::wstring key;
        ULONG disposition = 0;
        if (!NT_SUCCESS(hive.createKey(kServicesKey, name, {false, true}, &key, &disposition)))
            return ERROR_REGISTRY_IO_FAILED;
        // Value by value, as the service database is written: a cut between them leaves a part.
        auto written = [&](const wchar_t *value) {
            return NT_SUCCESS(
                plat::Faults::hit("CreateServiceValue", plat::wideToUtf8(name + L"\\" + value)));
        };
        if (!written(L"Type"))
            return ERROR_REGISTRY_IO_FAILED;
        setDword(hive, key, L"Type", type);
        // If this step fails, the key is left with Type alone, and readConfig() then supplies 3 as
        // the start type.
        if (!written(L"Start"))
            return ERROR_REGISTRY_IO_FAILED;
        setDword(hive, key, L"Start", start);
        if (!written(L"ErrorControl"))
            return ERROR_REGISTRY_IO_FAILED;
        setDword(hive, key, L"ErrorControl", errorControl);
        if (!written(L"ImagePath"))
            return ERROR_REGISTRY_IO_FAILED;
        // Stored as an expandable string, so variables such as %SystemRoot% stay in the registry
        // and are replaced when the service is started.
        setString(hive, key, L"ImagePath", path, REG_EXPAND_SZ);
        setString(hive, key, L"DisplayName", shown);
        // Drivers get no account. A service for which none is named runs under LocalSystem as far
        // as its key says.
        if (type & kWin32)
            setString(hive, key, L"ObjectName", account && !account->empty() ? *account : L"LocalSystem");
        if (group && !group->empty())
            setString(hive, key, L"Group", *group);
        if (!dependencies.empty())
            setMultiString(hive, key, L"DependOnService", dependencies);
        // The creator gets an open handle at once, with the rights checked above, as if it had
        // opened the service.
        out.u64(addHandle({false, upper(name), granted, peer.get()}));
        return ERROR_SUCCESS;
    }

    ULONG changeConfig(const std::shared_ptr<plat::bridge::Peer> &peer, scm::Reader &in)
    {
        // Marks a number to be left alone. For texts, absence does that, so a text that is present
        // but empty is written: an empty dependency list removes the dependencies.
        constexpr ULONG kNoChange = 0xFFFFFFFF;
        uint64_t id = in.u64();
        ULONG type = in.u32(), start = in.u32(), errorControl = in.u32();
        auto path = in.optionalText();
        auto group = in.optionalText();
        auto dependencies = in.optionalText();
        auto account = in.optionalText();
        auto display = in.optionalText();
        if (!in.ok)
            return ERROR_INVALID_PARAMETER;
        Handle handle;
        if (ULONG error = useHandle(*peer, id, false, kChangeConfig, &handle))
            return error;
        auto config = readConfig(handle.service);
        if (!config)
            return ERROR_SERVICE_DOES_NOT_EXIST;
        if (config->deleteFlag)
            return ERROR_SERVICE_MARKED_FOR_DELETE;
        // Both numbers are checked before the first write, so a bad one leaves the whole
        // configuration as it was.
        if ((start != kNoChange && start > kStartDisabled) || (errorControl != kNoChange && errorControl > 3))
            return ERROR_INVALID_PARAMETER;
        std::wstring key = keyOf(config->name);
        // A running service is not touched by these writes. start() reads the key anew, so they
        // take effect at the next start.
        if (type != kNoChange)
            setDword(hive, key, L"Type", type);
        if (start != kNoChange)
            setDword(hive, key, L"Start", start);
        if (errorControl != kNoChange)
            setDword(hive, key, L"ErrorControl", errorControl);
        if (path)
            setString(hive, key, L"ImagePath", *path, REG_EXPAND_SZ);
        if (group)
            setString(hive, key, L"Group", *group);
        if (dependencies)
            setMultiString(hive, key, L"DependOnService", *dependencies);
        if (account)
            setString(hive, key, L"ObjectName", *account);
        if (display)
            setString(hive, key, L"DisplayName", *display);
        return ERROR_SUCCESS;
    }

    // A service's child counts as SYSTEM until it ends.
    void watchChild(pid_t child)
    {
        plat::bridge::Server *bridge;
        {
            std::lock_guard<std::mutex> guard(Clock::get().lock());
            bridge = server;
        }
        // The child belongs to the service, not to the host, so waitpid() cannot be used on it. A
        // pidfd becomes readable when its process ends, whoever the parent is.
        int fd = static_cast<int>(::syscall(SYS_pidfd_open, child, 0));
        if (!bridge || fd < 0)
        {
            if (fd >= 0)
                ::close(fd);
            return;
        }
        bridge->registerServiceProcess(child);
        // The thread owns the descriptor from here and closes it.
        spawn([this, fd, child] {
            pollfd wait{fd, POLLIN, 0};
            {
                Clock::ExternalWait outside;
                while (::poll(&wait, 1, -1) < 0 && errno == EINTR)
                {
                }
            }
            ::close(fd);
            plat::bridge::Server *bridge;
            {
                std::lock_guard<std::mutex> guard(Clock::get().lock());
                bridge = server;
            }
            // Outside the clock's lock, which the bridge takes itself. The bridge outlives this
            // thread: the shutdown joins it first.
            if (bridge)
                bridge->unregisterServiceProcess(child);
        });
    }

    void request(const std::shared_ptr<plat::bridge::Peer> &peer, uint64_t requestId, std::vector<char> body)
    {
        // Set to zero so that the test of the operation further down has a defined value even when
        // the body was too short to hold a header.
        wire::ScmRequest header{};
        scm::Writer out;
        ULONG error = ERROR_INVALID_PARAMETER;
        if (body.size() >= sizeof(header))
        {
            std::memcpy(&header, body.data(), sizeof(header));
            scm::Reader in(std::span<const char>(body).subspan(sizeof(header)));
            error = serve(peer, static_cast<scm::Operation>(header.operation), in, out);
        }
        wire::ScmReply reply{error, 0};
        std::string frame(reinterpret_cast<const char *>(&reply), sizeof(reply));
        // On failure the output may be half written, so it is left out; Control is the exception
        // because its status is meant to be seen with the error.
        if (error == ERROR_SUCCESS ||
            static_cast<scm::Operation>(header.operation) == scm::Operation::Control)
            frame += out.bytes;
        peer->send(static_cast<uint16_t>(wire::Type::ScmReply), requestId, frame);
    }

    bool controlReply(const plat::bridge::Peer &peer, uint64_t requestId, std::span<const char> body)
    {
        wire::ServiceControlReply reply;
        // False marks a malformed frame, unlike a late reply, which is accepted and ignored.
        if (body.size() < sizeof(reply))
            return false;
        std::memcpy(&reply, body.data(), sizeof(reply));
        std::lock_guard<std::mutex> guard(Clock::get().lock());
        auto it = controls.find(requestId);
        // Request, attachment and connection must all agree, so one service cannot answer for
        // another. The first result stands: an entry already done is not overwritten.
        if (it == controls.end() || it->second.attachment != reply.service || it->second.peer != &peer ||
            it->second.done)
            return true; // late: its sender gave up
        it->second.done = true;
        it->second.result = reply.result;
        changed.notifyAllLocked();
        return true;
    }

    void disconnected(const plat::bridge::Peer &peer)
    {
        std::vector<std::wstring> services;
        {
            std::lock_guard<std::mutex> guard(Clock::get().lock());
            for (auto it = handles.begin(); it != handles.end();)
            {
                if (it->second.owner == &peer)
                {
                    // Names are gathered here and collected after the lock is released. The same
                    // service may appear more than once; a repeated collection finds nothing left
                    // to do.
                    if (!it->second.service.empty())
                        services.push_back(it->second.service);
                    it = handles.erase(it);
                }
                else
                    ++it;
            }
            // Only the connection is dropped. The program may still be running, so alive and the
            // attachment stay until ended() clears them.
            for (auto &[id, runtime] : runtimes)
                if (runtime.peer.get() == &peer)
                    runtime.peer.reset();
            // Matched by the control's own peer, as the runtime may have let go of its peer
            // already. The waiting senders are released at once instead of running into their
            // timeout.
            for (auto &[request, control] : controls)
                if (!control.done && control.peer == &peer)
                {
                    control.done = true;
                    control.result = ERROR_SERVICE_NOT_ACTIVE;
                }
            changed.notifyAllLocked();
        }
        for (const std::wstring &service : services)
            collectDeleted(service);
    }

    // ---- the machine's side ----

    std::vector<ServiceSummary> list()
    {
        std::vector<ServiceSummary> out;
        for (const Config &config : allServices())
        {
            ServiceSummary summary{config.name, config.displayName, config.type, config.start, {}};
            // Locked anew for each service, so the list is not a picture of a single moment: a
            // service may change state while later ones are being added.
            std::lock_guard<std::mutex> guard(Clock::get().lock());
            summary.status = runtimeLocked(config).status;
            out.push_back(std::move(summary));
        }
        return out;
    }

    void broadcastPower(ULONG eventType)
    {
        std::vector<std::wstring> names;
        {
            std::lock_guard<std::mutex> guard(Clock::get().lock());
            // Collected first because control() takes the lock that is held here. Services that
            // are paused or still starting are left out.
            for (const auto &[id, runtime] : runtimes)
                if (runtime.peer && (runtime.status.controlsAccepted & kAcceptPowerEvent) &&
                    runtime.status.currentState == kRunning)
                    names.push_back(id);
        }
        // One after another, each answer awaited before the next service is told. Two services
        // that do not answer hold the caller up for 60 s.
        for (const std::wstring &name : names)
            control(name, kControlPowerEvent, eventType, nullptr);
    }

    void shutdown()
    {
        std::vector<std::wstring> told;
        {
            std::lock_guard<std::mutex> guard(Clock::get().lock());
            if (stopping)
                return;
            // Services that do not accept the shutdown control are not told or waited for;
            // killAll() deals with them.
            for (const auto &[id, runtime] : runtimes)
                if (runtime.peer && !runtime.builtin && runtime.status.currentState != kStopped &&
                    (runtime.status.controlsAccepted & kAcceptShutdown))
                    told.push_back(id);
        }
        // Together, as Windows tells them all at once; their 20 s run from here.
        Ticks deadline = Clock::get().now() + kShutdownWait;
        // A thread each, so one slow handler does not delay telling the others. These threads may
        // outlast this call and are joined by the destructor.
        for (const std::wstring &name : told)
            spawn([this, name] { control(name, kControlShutdown, 0, nullptr); });
        {
            std::unique_lock<std::mutex> held(Clock::get().lock());
            changed.waitUntil(
                held,
                [&] {
                    // A service counts as finished when it has reported STOPPED or its program is
                    // gone; the answer to the control alone is not enough.
                    for (const std::wstring &name : told)
                        if (auto it = runtimes.find(name); it != runtimes.end() && it->second.alive &&
                                                           it->second.status.currentState != kStopped)
                            return false;
                    return true;
                },
                deadline);
            for (const std::wstring &name : told)
                if (auto it = runtimes.find(name);
                    it != runtimes.end() && it->second.alive && it->second.status.currentState != kStopped)
                    std::fprintf(
                        stderr, "services: the shutdown waited %lld s in vain for %s (%s, pid %d): %s\n",
                        static_cast<long long>(kShutdownWait / kTicksPerSecond),
                        plat::wideToUtf8(it->second.name).c_str(), stateName(it->second.status.currentState),
                        it->second.pid, threadsOf(it->second.pid).c_str());
            // Set after the wait and before the kill. A start still waiting for its dispatcher is
            // woken by this and gives up.
            stopping = true;
            changed.notifyAllLocked();
        }
        killAll();
    }

    // What each thread of a process waits in, as the kernel names it: "tid state wait-channel".
    static std::string threadsOf(pid_t pid)
    {
        if (pid <= 0)
            return "no process";
        std::string text;
        std::error_code ec;
        const fs::path tasks = "/proc/" + std::to_string(pid) + "/task";
        for (const fs::directory_entry &task : fs::directory_iterator(tasks, ec))
        {
            std::ifstream statFile(task.path() / "stat"), wchanFile(task.path() / "wchan");
            std::string stat((std::istreambuf_iterator<char>(statFile)), std::istreambuf_iterator<char>());
            std::string wchan((std::istreambuf_iterator<char>(wchanFile)), std::istreambuf_iterator<char>());
            // The program's name stands in parentheses and may itself hold blanks or a ")", so the
            // last one is searched for. In "12 (a b) S 1" it is at 7 and the state letter two
            // further, at 9.
            const size_t close = stat.rfind(')');
            text +=
                (text.empty() ? "threads " : ", ") + task.path().filename().string() + " " +
                (close != std::string::npos && close + 2 < stat.size() ? stat.substr(close + 2, 1) : "?") +
                " " + (wchan.empty() || wchan == "0" ? "-" : wchan);
        }
        return text.empty() ? "no threads readable" : text;
    }

    void killAll()
    {
        Ticks deadline = Clock::get().now() + kHandlerWait;
        std::unique_lock<std::mutex> held(Clock::get().lock());
        // In-process services are left out because their process id is the host's own.
        for (const auto &[id, runtime] : runtimes)
            if (runtime.alive && !runtime.inProcess && runtime.pid > 0)
                ::kill(runtime.pid, SIGKILL);
        // An in-process service cannot be killed: it gets the time a handler gets, then is left.
        changed.waitUntil(
            held,
            [&] {
                for (const auto &[id, runtime] : runtimes)
                    if (runtime.alive && !runtime.inProcess)
                        return false;
                return true;
            },
            std::nullopt);
        // The time has been running since before the kill, so waiting for the processes uses part
        // of it.
        bool inProcessLeft = !changed.waitUntil(
            held,
            [&] {
                for (const auto &[id, runtime] : runtimes)
                    if (runtime.alive)
                        return false;
                return true;
            },
            deadline);
        for (auto &[id, runtime] : runtimes)
            if (runtime.alive)
                std::fprintf(stderr, "services: %s did not stop\n", plat::wideToUtf8(runtime.name).c_str());
        if (inProcessLeft)
            std::fflush(stderr);
    }
};

namespace
{

// Receives the bridge's frames for the manager. It holds the state weakly, so the bridge does not
// keep it alive; once the state is gone, frames are answered as not handled.
class ScmExtension : public plat::bridge::Extension
{
  public:
    explicit ScmExtension(std::weak_ptr<ServiceManager::State> state) : state_(std::move(state))
    {
    }
    bool frame(const std::shared_ptr<plat::bridge::Peer> &peer, uint16_t type, uint64_t request,
               std::span<const char> body) override
    {
        auto state = state_.lock();
        if (!state)
            return false;
        switch (static_cast<wire::Type>(type))
        {
        case wire::Type::ScmRequest:
            // The body is a view into memory this call does not own, so the thread gets a copy. It
            // also gets shared pointers to state and peer, which keep both alive until the reply
            // is sent.
            state->spawn(
                [state, peer, request, copy = std::vector<char>(body.begin(), body.end())]() mutable {
                    state->request(peer, request, std::move(copy));
                });
            return true;
        case wire::Type::ServiceControlReply:
            // Handled right here on the reader, as it only records the result and does not wait.
            // Request threads are waiting for exactly this.
            return state->controlReply(*peer, request, body);
        default:
            return false;
        }
    }
    void disconnected(const std::shared_ptr<plat::bridge::Peer> &peer) override
    {
        if (auto state = state_.lock())
            state->disconnected(*peer);
    }

  private:
    std::weak_ptr<ServiceManager::State> state_;
};

} // namespace

ServiceManager::ServiceManager(fs::path machine, Hooks hooks)
    : state_(std::make_shared<State>(std::move(machine), std::move(hooks)))
{
}

ServiceManager::~ServiceManager()
{
    // The order matters: shutdown ends the service programs and wakes the waiting starts, and only
    // then can the threads that wait on them be joined.
    shutdown();
    state_->joinThreads();
}

std::shared_ptr<plat::bridge::Extension> ServiceManager::extension()
{
    // Each call makes a new object over the same state.
    return std::make_shared<ScmExtension>(state_);
}

// The server is not owned. It may be null, in which case processes are launched without being
// registered with a bridge.
void ServiceManager::setServer(plat::bridge::Server *server)
{
    std::lock_guard<std::mutex> guard(Clock::get().lock());
    state_->server = server;
}

void ServiceManager::registerEntry(const std::wstring &name, ServiceEntry entry)
{
    // A second entry under the same name, ignoring case, replaces the first.
    state_->entries[upper(name)] = entry;
}

void ServiceManager::startAutomatic()
{
    State &s = *state_;
    // RPCSS is part of the system: it is always there, and always started.
    if (!s.readConfig(L"RPCSS"))
    {
        std::wstring key;
        ULONG disposition;
        // If the key cannot be made, the start below finds no service, and the automatic services
        // are tried all the same.
        if (NT_SUCCESS(s.hive.createKey(kServicesKey, L"RpcSs", {false, true}, &key, &disposition)))
        {
            setDword(s.hive, key, L"Type", kShareProcess);
            setDword(s.hive, key, L"Start", kStartAuto);
            setDword(s.hive, key, L"ErrorControl", 1);
            setString(s.hive, key, L"ImagePath", L"%SystemRoot%\\system32\\svchost.exe -k rpcss",
                      REG_EXPAND_SZ);
            setString(s.hive, key, L"DisplayName", L"Remote Procedure Call (RPC)");
            setString(s.hive, key, L"ObjectName", L"NT AUTHORITY\\NetworkService");
        }
    }
    // Started before the loop so that services depending on it find it running. The ImagePath
    // written above is not launched.
    s.start(L"RPCSS", {});
    for (const Config &config : s.allServices())
    {
        if (config.start != kStartAuto || config.deleteFlag)
            continue;
        // A service may already be up as a dependency of an earlier one in this loop.
        auto status = s.status(config.name);
        if (status && status->currentState != kStopped)
            continue;
        // A failure is logged and the next service gets its turn. Services are started one after
        // another, so the call can take long.
        ULONG error = s.start(config.name, {});
        if (error != ERROR_SUCCESS && error != ERROR_SERVICE_ALREADY_RUNNING)
            std::fprintf(stderr, "services: %s did not start (error %lu)\n",
                         plat::wideToUtf8(config.name).c_str(), static_cast<unsigned long>(error));
        // Windows has started once its automatic services have: each gets its time to leave START_PENDING.
        Ticks deadline = Clock::get().now() + kDispatcherWait;
        std::wstring id = upper(config.name);
        std::unique_lock<std::mutex> held(Clock::get().lock());
        // The result is not looked at: a service still starting after its time is left to go on,
        // and the next one follows.
        s.changed.waitUntil(
            held,
            [&] {
                // Looked up again at each test, because the service may be deleted and its runtime
                // erased during the wait.
                auto it = s.runtimes.find(id);
                return s.stopping || it == s.runtimes.end() ||
                       it->second.status.currentState != kStartPending;
            },
            deadline);
    }
}

ULONG ServiceManager::start(const std::wstring &name, const std::vector<std::wstring> &args)
{
    return state_->start(name, args);
}

ULONG ServiceManager::control(const std::wstring &name, ULONG code, ULONG eventType, ServiceStatus *status)
{
    return state_->control(name, code, eventType, status);
}

void ServiceManager::broadcastPower(ULONG eventType)
{
    state_->broadcastPower(eventType);
}

void ServiceManager::shutdown()
{
    state_->shutdown();
}

std::vector<ServiceSummary> ServiceManager::list()
{
    return state_->list();
}

std::optional<ServiceStatus> ServiceManager::status(const std::wstring &name)
{
    return state_->status(name);
}

// A service without a runtime gives an empty list, the same as one that has not reported yet.
std::vector<ServiceStatus> ServiceManager::history(const std::wstring &name)
{
    std::lock_guard<std::mutex> guard(Clock::get().lock());
    auto it = state_->runtimes.find(upper(name));
    return it == state_->runtimes.end() ? std::vector<ServiceStatus>{} : it->second.history;
}

// An unknown service is not an error: the wait goes on in case it appears. Only the present state
// is tested, so one that is passed through quickly can be missed; history() still shows it if the
// service reported it.
bool ServiceManager::waitForState(const std::wstring &name, ULONG state, std::optional<Ticks> deadline)
{
    std::wstring id = upper(name);
    std::unique_lock<std::mutex> held(Clock::get().lock());
    return state_->changed.waitUntil(
        held,
        [&] {
            auto it = state_->runtimes.find(id);
            return it != state_->runtimes.end() && it->second.status.currentState == state;
        },
        deadline);
}

} // namespace plat::machine
