// The service control manager's calls, sent to the manager in the machine's kernel host, and a
// service program's dispatcher, which runs the manager's controls on its own thread.
#include "device_link.h"
#include "plat/win32/service_admin.h"
#include "service_link.h"
#include "windows.h"

#include "plat/bridge/scm_wire.h"
#include "plat/service_launch.h"
#include "plat/wstr.h"

#include <cwchar>
#include <deque>
#include <map>
#include <thread>

namespace scm = plat::bridge::scm;

namespace plat::win32
{
namespace
{

// One operation and its answer; false with the error in *error.
bool call(scm::Operation operation, const scm::Writer &args, std::vector<char> *results, DWORD *error)
{
    // Sends one request and blocks until the manager answers. Every path sets *error: to the
    // manager's own code when a reply came, else to RPC_S_SERVER_UNAVAILABLE.
    DWORD linkError;
    auto link = Link::get(linkError);
    if (!link)
    {
        *error = RPC_S_SERVER_UNAVAILABLE; // no manager to ask: no running machine
        return false;
    }
    auto pending = std::make_shared<Pending>();
    pending->id = link->newRequest();
    wire::ScmRequest header{static_cast<uint32_t>(operation), 0};
    // The parts only point at header and args, so both must stay alive while the request is sent.
    std::span<const char> parts[] = {{reinterpret_cast<const char *>(&header), sizeof(header)},
                                     {args.bytes.data(), args.bytes.size()}};
    link->start(pending, wire::Type::ScmRequest, 0, parts);
    // A reply shorter than its fixed header counts as no answer, which keeps the memcpy below
    // inside the buffer.
    if (!NT_SUCCESS(Link::waitCompleted(*pending)) || pending->reply.size() < sizeof(wire::ScmReply))
    {
        *error = RPC_S_SERVER_UNAVAILABLE;
        return false;
    }
    wire::ScmReply reply;
    std::memcpy(&reply, pending->reply.data(), sizeof(reply));
    // Filled even when the reply carries an error: ControlService reads the service's status out
    // of a refusal. If the link fails, *results is left as it was.
    if (results)
        results->assign(pending->reply.begin() + sizeof(reply), pending->reply.end());
    *error = reply.error;
    return reply.error == ERROR_SUCCESS;
}

// As call(), with the Win32 convention: FALSE and the last error on failure.
BOOL callOrFail(scm::Operation operation, const scm::Writer &args, std::vector<char> *results = nullptr)
{
    DWORD error;
    if (call(operation, args, results, &error))
    {
        // Success clears the last error too, so ControlService can save and restore it without
        // looking at the outcome first.
        SetLastError(ERROR_SUCCESS);
        return TRUE;
    }
    SetLastError(error);
    return FALSE;
}

// A service handle is the manager's id held in the pointer's value. Nothing is allocated for it
// here, and a null handle becomes id 0.
uint64_t idOf(SC_HANDLE handle)
{
    return static_cast<uint64_t>(reinterpret_cast<uintptr_t>(handle));
}

// Reads the id that the open and create operations answer with; an answer too short to hold it
// gives a null handle.
SC_HANDLE handleOf(std::vector<char> &results)
{
    scm::Reader in(results);
    uint64_t id = in.u64();
    return in.ok ? reinterpret_cast<SC_HANDLE>(static_cast<uintptr_t>(id)) : nullptr;
}

// Reads nine 32-bit words in the order of the structure's fields, the same order in which
// SetServiceStatus writes them. A short answer shows only in in.ok, so a caller that must know
// checks it afterwards.
SERVICE_STATUS_PROCESS statusOf(scm::Reader &in)
{
    SERVICE_STATUS_PROCESS s{};
    for (DWORD *word :
         {&s.dwServiceType, &s.dwCurrentState, &s.dwControlsAccepted, &s.dwWin32ExitCode,
          &s.dwServiceSpecificExitCode, &s.dwCheckPoint, &s.dwWaitHint, &s.dwProcessId, &s.dwServiceFlags})
        *word = in.u32();
    return s;
}

// A list of names, each NUL-terminated, ended by an empty one, as one text with its NULs.
std::wstring joinedList(LPCWSTR list)
{
    // For example "A\0B\0\0" gives the four characters A, NUL, B, NUL. A null list and an empty
    // one both give an empty text.
    std::wstring out;
    if (!list)
        return out;
    // Each step skips a name and its NUL and the loop stops at the empty name, so a list without
    // the second closing NUL would be read past its end.
    for (const wchar_t *p = list; *p; p += std::wcslen(p) + 1)
    {
        out += p;
        out.push_back(L'\0');
    }
    return out;
}

// ---- the dispatcher ----

struct Control
{
    // The manager's request id, sent back with the handler's result so that the answer finds its
    // question.
    uint64_t request;
    DWORD control;
    DWORD eventType;
};

// One attached service of this process, shared by the dispatcher loop, the thread of the service's
// main and the link's receiver. The name and attachment are set before it enters the map and stay
// fixed; the fields after them change under the clock lock.
struct Dispatcher
{
    std::wstring name;
    uint64_t attachment = 0;
    // Clock lock.
    LPHANDLER_FUNCTION_EX handler = nullptr;
    void *context = nullptr;
    std::deque<Control> queue;
    // Set once the service's main has returned. The loop still works off the queue before it ends.
    bool mainDone = false;
    ClockCondition wake;
};

// Clock lock.
std::map<uint64_t, std::shared_ptr<Dispatcher>> &dispatchers()
{
    // Allocated once and not deleted, so no destructor takes the map away at exit from threads
    // that still use it.
    static auto *map = new std::map<uint64_t, std::shared_ptr<Dispatcher>>;
    return *map;
}

// Posts the result without waiting for anything back; with no link the answer is dropped. Both
// callers have released the clock lock by then.
void answerControl(uint64_t request, uint64_t attachment, DWORD result)
{
    DWORD error;
    auto link = Link::get(error);
    if (!link)
        return;
    wire::ServiceControlReply reply{attachment, result, 0};
    link->post(wire::Type::ServiceControlReply, request,
               {reinterpret_cast<const char *>(&reply), sizeof(reply)});
}

} // namespace

// Only queues the control and wakes the dispatcher. The handler runs on the dispatcher's thread,
// so a slow one does not hold up the link's receiver.
void deliverServiceControl(uint64_t request, std::span<const char> body)
{
    wire::ServiceControl control;
    if (body.size() < sizeof(control))
        return;
    std::memcpy(&control, body.data(), sizeof(control));
    {
        // The inner scope releases the lock before the refusal below is posted.
        std::lock_guard<std::mutex> guard(Clock::get().lock());
        auto it = dispatchers().find(control.service);
        if (it != dispatchers().end())
        {
            it->second->queue.push_back({request, control.control, control.eventType});
            it->second->wake.notifyAllLocked();
            return;
        }
    }
    // No dispatcher has this attachment, for instance because its loop has ended and erased it.
    // The refusal keeps the manager from waiting on a queue nobody reads.
    answerControl(request, control.service, ERROR_SERVICE_NOT_ACTIVE);
}

void registerChildWithHost(pid_t child)
{
    // Only a SYSTEM process has anything to pass on; the manager refuses everyone else's.
    DWORD linkError;
    if (!Link::get(linkError))
        return;
    scm::Writer args;
    args.u32(static_cast<uint32_t>(child));
    DWORD error;
    // The error is dropped, since a refusal is the normal answer for a process that is not SYSTEM.
    call(scm::Operation::RegisterChild, args, nullptr, &error);
}

// Empties the list first, so after a failure the caller holds no stale entries. The error is
// returned and the last error is not touched.
DWORD listServices(std::vector<ServiceListing> *services)
{
    services->clear();
    std::vector<char> results;
    DWORD error;
    if (!call(scm::Operation::Enumerate, scm::Writer(), &results, &error))
        return error;
    scm::Reader in(results);
    // The answer has no count: entries follow one another until the bytes run out. An entry cut
    // short turns in.ok false, is not added and ends the loop, while those before it are kept.
    while (in.ok && in.remaining())
    {
        ServiceListing entry;
        entry.name = in.text();
        entry.displayName = in.text();
        entry.type = in.u32();
        entry.start = in.u32();
        entry.status = statusOf(in);
        if (in.ok)
            services->push_back(std::move(entry));
    }
    return ERROR_SUCCESS;
}

// Passes the state on as it is and returns the manager's error or RPC_S_SERVER_UNAVAILABLE. Like
// the two functions below, it leaves the last error alone.
DWORD sleepMachine(int state, unsigned seconds)
{
    scm::Writer args;
    args.u32(static_cast<uint32_t>(state));
    args.u32(seconds);
    DWORD error;
    call(scm::Operation::Power, args, nullptr, &error);
    return error;
}

DWORD requestMachineShutdown(bool reboot)
{
    scm::Writer args;
    args.u32(reboot ? 1 : 0);
    DWORD error;
    call(scm::Operation::Shutdown, args, nullptr, &error);
    return error;
}

// Inserting and removing share one operation, told apart by the first word; the index follows it.
DWORD plugMachineDisk(bool insert, unsigned index)
{
    scm::Writer args;
    args.u32(insert ? 1 : 0);
    args.u32(index);
    DWORD error;
    call(scm::Operation::Disk, args, nullptr, &error);
    return error;
}

} // namespace plat::win32

using namespace plat::win32;
using plat::Clock;

// Only the local machine has a manager here: a null or empty machine name passes, and any other is
// refused without a request.
SC_HANDLE WINAPI OpenSCManagerW(LPCWSTR lpMachineName, LPCWSTR lpDatabaseName, DWORD dwDesiredAccess)
{
    if (lpMachineName && *lpMachineName)
    {
        SetLastError(RPC_S_SERVER_UNAVAILABLE);
        return nullptr;
    }
    // Null stands for the active database. An empty name is not null, so it fails the comparison
    // and is refused.
    if (lpDatabaseName && std::wcscmp(lpDatabaseName, SERVICES_ACTIVE_DATABASEW) != 0)
    {
        SetLastError(ERROR_INVALID_NAME);
        return nullptr;
    }
    scm::Writer args;
    args.u32(dwDesiredAccess);
    std::vector<char> results;
    return callOrFail(scm::Operation::OpenManager, args, &results) ? handleOf(results) : nullptr;
}

// The handle is checked before the name, so a call with both missing reports the handle.
SC_HANDLE WINAPI OpenServiceW(SC_HANDLE hSCManager, LPCWSTR lpServiceName, DWORD dwDesiredAccess)
{
    if (!hSCManager)
    {
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    if (!lpServiceName)
    {
        SetLastError(ERROR_INVALID_NAME);
        return nullptr;
    }
    scm::Writer args;
    args.u64(idOf(hSCManager));
    args.text(lpServiceName);
    args.u32(dwDesiredAccess);
    std::vector<char> results;
    return callOrFail(scm::Operation::OpenService, args, &results) ? handleOf(results) : nullptr;
}

// The arguments have no tags on the wire, so their order here must match the order in which the
// manager reads them. Optional texts may be null; the service name and binary path may not.
SC_HANDLE WINAPI CreateServiceW(SC_HANDLE hSCManager, LPCWSTR lpServiceName, LPCWSTR lpDisplayName,
                                DWORD dwDesiredAccess, DWORD dwServiceType, DWORD dwStartType,
                                DWORD dwErrorControl, LPCWSTR lpBinaryPathName, LPCWSTR lpLoadOrderGroup,
                                LPDWORD lpdwTagId, LPCWSTR lpDependencies, LPCWSTR lpServiceStartName,
                                LPCWSTR lpPassword)
{
    if (!hSCManager)
    {
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    if (!lpServiceName || !lpBinaryPathName)
    {
        // When both are missing, the name's error wins.
        SetLastError(lpServiceName ? ERROR_INVALID_PARAMETER : ERROR_INVALID_NAME);
        return nullptr;
    }
    scm::Writer args;
    args.u64(idOf(hSCManager));
    args.text(lpServiceName);
    args.optionalText(lpDisplayName);
    args.u32(dwDesiredAccess);
    args.u32(dwServiceType);
    args.u32(dwStartType);
    args.u32(dwErrorControl);
    args.text(lpBinaryPathName);
    args.optionalText(lpLoadOrderGroup);
    // Sent as a plain text, so no list and an empty list look the same to the manager.
    args.text(joinedList(lpDependencies));
    args.optionalText(lpServiceStartName);
    std::vector<char> results;
    if (!callOrFail(scm::Operation::CreateService, args, &results))
        return nullptr;
    // No load order tag is handed out; a caller who asks for one gets 0.
    if (lpdwTagId)
        *lpdwTagId = 0;
    return handleOf(results);
}

// A null handle is not caught here but goes out as id 0, and the manager decides. The start,
// control, query and change calls do the same.
BOOL WINAPI DeleteService(SC_HANDLE hService)
{
    scm::Writer args;
    args.u64(idOf(hService));
    return callOrFail(scm::Operation::DeleteService, args);
}

// Serves manager and service handles alike, since both are ids of the manager.
BOOL WINAPI CloseServiceHandle(SC_HANDLE hSCObject)
{
    if (!hSCObject)
    {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    scm::Writer args;
    args.u64(idOf(hSCObject));
    return callOrFail(scm::Operation::CloseHandle, args);
}

BOOL WINAPI StartServiceW(SC_HANDLE hService, DWORD dwNumServiceArgs, LPCWSTR *lpServiceArgVectors)
{
    if (dwNumServiceArgs && !lpServiceArgVectors)
    {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    scm::Writer args;
    args.u64(idOf(hService));
    args.u32(dwNumServiceArgs);
    // A null argument is sent as an empty one, so the number of texts still matches the count sent
    // before them.
    for (DWORD i = 0; i < dwNumServiceArgs; ++i)
        args.text(lpServiceArgVectors[i] ? lpServiceArgVectors[i] : L"");
    return callOrFail(scm::Operation::StartService, args);
}

BOOL WINAPI ControlService(SC_HANDLE hService, DWORD dwControl, LPSERVICE_STATUS lpServiceStatus)
{
    if (!lpServiceStatus)
    {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    scm::Writer args;
    args.u64(idOf(hService));
    args.u32(dwControl);
    std::vector<char> results;
    BOOL done = callOrFail(scm::Operation::Control, args, &results);
    // Kept before the answer is parsed and set again at the end, so that the caller sees the
    // manager's error.
    DWORD error = GetLastError();
    // The status comes back with the refusals that concern the service's state, as on Windows.
    scm::Reader in(results);
    SERVICE_STATUS_PROCESS status = statusOf(in);
    // An answer without a full status leaves the caller's structure untouched. SERVICE_STATUS is
    // the first seven of the nine fields, so 28 of the 36 bytes are copied.
    if (in.ok)
        std::memcpy(lpServiceStatus, &status, sizeof(SERVICE_STATUS));
    SetLastError(error);
    return done;
}

BOOL WINAPI QueryServiceStatusEx(SC_HANDLE hService, SC_STATUS_TYPE InfoLevel, LPBYTE lpBuffer,
                                 DWORD cbBufSize, LPDWORD pcbBytesNeeded)
{
    if (InfoLevel != SC_STATUS_PROCESS_INFO)
    {
        SetLastError(ERROR_INVALID_LEVEL);
        return FALSE;
    }
    if (!pcbBytesNeeded)
    {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    // A null or short buffer is answered here with the size needed, nine DWORDs or 36 bytes,
    // without asking the manager.
    if (!lpBuffer || cbBufSize < sizeof(SERVICE_STATUS_PROCESS))
    {
        *pcbBytesNeeded = sizeof(SERVICE_STATUS_PROCESS);
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return FALSE;
    }
    scm::Writer args;
    args.u64(idOf(hService));
    std::vector<char> results;
    if (!callOrFail(scm::Operation::QueryStatus, args, &results))
        return FALSE;
    scm::Reader in(results);
    SERVICE_STATUS_PROCESS status = statusOf(in);
    std::memcpy(lpBuffer, &status, sizeof(status));
    *pcbBytesNeeded = sizeof(status);
    return TRUE;
}

// Asks for the longer process status and copies its first seven fields, which are laid out as
// SERVICE_STATUS. The last error is the one the inner call left.
BOOL WINAPI QueryServiceStatus(SC_HANDLE hService, LPSERVICE_STATUS lpServiceStatus)
{
    if (!lpServiceStatus)
    {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    SERVICE_STATUS_PROCESS status;
    DWORD needed;
    if (!QueryServiceStatusEx(hService, SC_STATUS_PROCESS_INFO, reinterpret_cast<LPBYTE>(&status),
                              sizeof(status), &needed))
        return FALSE;
    std::memcpy(lpServiceStatus, &status, sizeof(SERVICE_STATUS));
    return TRUE;
}

// The three numbers go out as given, SERVICE_NO_CHANGE included, so it is the manager that decides
// what stays as it was.
BOOL WINAPI ChangeServiceConfigW(SC_HANDLE hService, DWORD dwServiceType, DWORD dwStartType,
                                 DWORD dwErrorControl, LPCWSTR lpBinaryPathName, LPCWSTR lpLoadOrderGroup,
                                 LPDWORD lpdwTagId, LPCWSTR lpDependencies, LPCWSTR lpServiceStartName,
                                 LPCWSTR lpPassword, LPCWSTR lpDisplayName)
{
    scm::Writer args;
    args.u64(idOf(hService));
    args.u32(dwServiceType);
    args.u32(dwStartType);
    args.u32(dwErrorControl);
    args.optionalText(lpBinaryPathName);
    args.optionalText(lpLoadOrderGroup);
    std::wstring dependencies = joinedList(lpDependencies);
    args.optionalText(lpDependencies ? dependencies.c_str() : nullptr);
    args.optionalText(lpServiceStartName);
    args.optionalText(lpDisplayName);
    if (!callOrFail(scm::Operation::ChangeConfig, args))
        return FALSE;
    if (lpdwTagId)
        *lpdwTagId = 0;
    return TRUE;
}

// Attaches to the manager, runs the service's main on a thread of its own and handles controls on
// the calling thread. Returns only when main has returned and the queued controls are answered.
BOOL WINAPI StartServiceCtrlDispatcherW(const SERVICE_TABLE_ENTRYW *lpServiceStartTable)
{
    if (!lpServiceStartTable)
    {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    // There is no launch when the program was not started as a service, such as from a shell.
    auto launch = plat::currentServiceLaunch();
    if (!launch)
    {
        SetLastError(ERROR_FAILED_SERVICE_CONTROLLER_CONNECT);
        return FALSE;
    }
    // The entry of the started service; an own-process program's only entry whatever its name.
    const SERVICE_TABLE_ENTRYW *entry = nullptr;
    size_t count = 0;
    // The table ends at the entry without a function. Names are compared without case, and if
    // several match, the last one is taken.
    for (const SERVICE_TABLE_ENTRYW *e = lpServiceStartTable; e->lpServiceProc; ++e, ++count)
        if (e->lpServiceName && plat::equalsNoCase(e->lpServiceName, launch->name))
            entry = e;
    // With a table of one entry named "x" and a launch of "Foo", nothing matches but count is 1,
    // so that entry runs. With two entries the call would fail.
    if (!entry && count == 1)
        entry = lpServiceStartTable;
    if (!entry)
    {
        SetLastError(ERROR_FAILED_SERVICE_CONTROLLER_CONNECT);
        return FALSE;
    }
    scm::Writer args;
    args.text(launch->name);
    args.u64(launch->cookie);
    std::vector<char> results;
    DWORD error;
    // Whatever the manager's error was, the program sees the one for a failed connection.
    if (!call(scm::Operation::Attach, args, &results, &error))
    {
        SetLastError(ERROR_FAILED_SERVICE_CONTROLLER_CONNECT);
        return FALSE;
    }
    scm::Reader in(results);
    auto dispatcher = std::make_shared<Dispatcher>();
    dispatcher->name = launch->name;
    // This id is the key in the map, the service named in each control and the value of the status
    // handle.
    dispatcher->attachment = in.u64();
    uint32_t argc = in.u32();
    std::vector<std::wstring> argv;
    for (uint32_t i = 0; i < argc && in.ok; ++i)
        argv.push_back(in.text());
    {
        // Must come before the thread starts: the service's main registers its handler and reports
        // its status through this map, and both calls would fail without the entry.
        std::lock_guard<std::mutex> guard(Clock::get().lock());
        dispatchers()[dispatcher->attachment] = dispatcher;
    }
    LPSERVICE_MAIN_FUNCTIONW main = entry->lpServiceProc;
    // The lambda owns copies of the dispatcher, function and arguments. It is mutable because main
    // gets writable pointers into its argv.
    std::thread serviceMain = Clock::get().spawn([dispatcher, main, argv]() mutable {
        std::vector<LPWSTR> pointers;
        for (std::wstring &arg : argv)
            pointers.push_back(arg.data());
        // The closing null is not part of the count passed to main.
        pointers.push_back(nullptr);
        main(static_cast<DWORD>(argv.size()), pointers.data());
        // Taken only after main returns, as the calls main makes need this lock themselves.
        std::lock_guard<std::mutex> guard(Clock::get().lock());
        dispatcher->mainDone = true;
        dispatcher->wake.notifyAllLocked();
    });
    for (;;)
    {
        Control control;
        LPHANDLER_FUNCTION_EX handler;
        void *context;
        {
            std::unique_lock<std::mutex> held(Clock::get().lock());
            dispatcher->wake.wait(held, [&] { return !dispatcher->queue.empty() || dispatcher->mainDone; });
            // An empty queue after the wait means main is done. The entry is erased under the same
            // lock, so a later control is refused rather than queued with no reader.
            if (dispatcher->queue.empty())
            {
                dispatchers().erase(dispatcher->attachment);
                break;
            }
            control = dispatcher->queue.front();
            dispatcher->queue.pop_front();
            // Copied so that the handler runs without the lock. A handler that calls
            // SetServiceStatus takes the lock again, and would deadlock if it were still held
            // here.
            handler = dispatcher->handler;
            context = dispatcher->context;
        }
        // Until main registers a handler, controls are answered as not implemented. The event data
        // is always null.
        DWORD result = handler ? handler(control.control, control.eventType, nullptr, context)
                               : static_cast<DWORD>(ERROR_CALL_NOT_IMPLEMENTED);
        answerControl(control.request, dispatcher->attachment, result);
    }
    // Main has returned by now, so the wait is short. Destroying a thread that was not joined
    // would end the process.
    serviceMain.join();
    SetLastError(ERROR_SUCCESS);
    return TRUE;
}

// Finds the dispatcher by the name the service was launched under, which may differ from the name
// in the program's table. A second call replaces the handler and context, and the handle returned
// is the attachment id.
SERVICE_STATUS_HANDLE WINAPI RegisterServiceCtrlHandlerExW(LPCWSTR lpServiceName,
                                                           LPHANDLER_FUNCTION_EX lpHandlerProc,
                                                           LPVOID lpContext)
{
    if (!lpServiceName || !lpHandlerProc)
    {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    std::lock_guard<std::mutex> guard(Clock::get().lock());
    for (auto &[attachment, dispatcher] : dispatchers())
        if (plat::equalsNoCase(dispatcher->name, lpServiceName))
        {
            dispatcher->handler = lpHandlerProc;
            dispatcher->context = lpContext;
            return reinterpret_cast<SERVICE_STATUS_HANDLE>(static_cast<uintptr_t>(attachment));
        }
    // Also the result before StartServiceCtrlDispatcherW has attached and after its loop has
    // ended.
    SetLastError(ERROR_SERVICE_DOES_NOT_EXIST);
    return nullptr;
}

BOOL WINAPI SetServiceStatus(SERVICE_STATUS_HANDLE hServiceStatus, LPSERVICE_STATUS lpServiceStatus)
{
    if (!lpServiceStatus)
    {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    uint64_t attachment = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(hServiceStatus));
    {
        // Held for the lookup only. The request below waits for the manager, and
        // deliverServiceControl needs this lock in the meantime.
        std::lock_guard<std::mutex> guard(Clock::get().lock());
        if (!dispatchers().count(attachment))
        {
            SetLastError(ERROR_INVALID_HANDLE);
            return FALSE;
        }
    }
    scm::Writer args;
    args.u64(attachment);
    const SERVICE_STATUS &s = *lpServiceStatus;
    // The two zeros stand in for the process id and the flags, which SERVICE_STATUS lacks, and
    // make up the nine words that statusOf reads.
    for (DWORD word : {s.dwServiceType, s.dwCurrentState, s.dwControlsAccepted, s.dwWin32ExitCode,
                       s.dwServiceSpecificExitCode, s.dwCheckPoint, s.dwWaitHint, DWORD{0}, DWORD{0}})
        args.u32(word);
    return callOrFail(scm::Operation::SetStatus, args);
}
