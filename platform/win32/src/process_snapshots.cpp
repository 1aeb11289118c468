// Tool-help snapshots of the machine's programs, and processes opened to wait for their end.
#include "tlhelp32.h"

#include "plat/win32/objects.h"
#include "plat/win32/process_launch.h"
#include "win_paths.h"

#include "plat/clock.h"
#include "plat/machine_programs.h"
#include "plat/wstr.h"

#include <cerrno>
#include <cstring>
#include <cwchar>
#include <thread>

#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace
{

using plat::win32::Object;

// Lists programs and watches processes through handle objects. CreateToolhelp32Snapshot fills a
// Snapshot once, and Process32FirstW and Process32NextW walk that copy through give(), sharing its
// position. OpenProcess prefers the object of a process started here and otherwise makes a
// WatchedProcess, whose thread marks it ended under the clock's lock.
BOOL fail(DWORD error)
{
    SetLastError(error);
    return FALSE;
}

class Snapshot : public Object
{
  public:
    std::vector<PROCESSENTRY32W> entries;
    size_t next = 0;
};

PROCESSENTRY32W entryOf(DWORD pid, DWORD parent, const std::wstring &name)
{
    PROCESSENTRY32W e{};
    e.dwSize = sizeof(e);
    e.th32ProcessID = pid;
    e.th32ParentProcessID = parent;
    e.cntThreads = 1;
    e.pcPriClassBase = 8;
    // The entry starts zeroed and at most MAX_PATH - 1 characters are copied, so a longer name is
    // cut but stays terminated.
    std::wcsncpy(e.szExeFile, name.c_str(), MAX_PATH - 1);
    return e;
}

BOOL give(HANDLE hSnapshot, LPPROCESSENTRY32W lppe, bool first)
{
    auto snapshot = plat::win32::referenceHandleAs<Snapshot>(hSnapshot);
    if (!snapshot)
        return fail(ERROR_INVALID_HANDLE);
    // The caller must set dwSize before the call; the entry copied out carries the same size, so
    // the structure can go straight into the next call.
    if (!lppe || lppe->dwSize != sizeof(PROCESSENTRY32W))
        return fail(ERROR_BAD_LENGTH);
    if (first)
        snapshot->next = 0;
    if (snapshot->next >= snapshot->entries.size())
        return fail(ERROR_NO_MORE_FILES);
    *lppe = snapshot->entries[snapshot->next++];
    return TRUE;
}

// A process of someone else's: its end is learnt through a pidfd, by a thread that waits outside
// the clock and stops when the handle goes.
class WatchedProcess : public Object
{
  public:
    WatchedProcess(int pidfd, int stopfd) : pidfd_(pidfd), stopfd_(stopfd)
    {
        // Started in the body, when the members watch() reads are already initialised.
        watcher_ = plat::Clock::get().spawn([this] { watch(); });
    }
    ~WatchedProcess() override
    {
        // The order matters: the stop is written, the poll is woken and the thread joined before
        // the descriptors it polls are closed.
        uint64_t one = 1;
        (void)!::write(stopfd_, &one, sizeof(one));
        plat::Clock::get().ringExternalPolls();
        watcher_.join();
        ::close(pidfd_);
        ::close(stopfd_);
    }
    bool waitable() const override
    {
        return true;
    }
    bool signalledLocked() const override
    {
        return ended_;
    }

  private:
    void watch()
    {
        pollfd fds[2] = {{pidfd_, POLLIN, 0}, {stopfd_, POLLIN, 0}};
        for (;;)
        {
            int ready = plat::Clock::get().pollOutside(fds, 2, -1);
            if (ready < 0 && errno == EINTR)
                continue;
            // The stop is looked at before the pidfd, so a handle being closed never signals.
            if (ready < 0 || (fds[1].revents & POLLIN))
                return;
            if (fds[0].revents)
                break;
        }
        std::lock_guard<std::mutex> guard(plat::Clock::get().lock());
        ended_ = true;
        signalChangedLocked();
    }

    const int pidfd_, stopfd_;
    bool ended_ = false;
    std::thread watcher_;
};

} // namespace

HANDLE WINAPI CreateToolhelp32Snapshot(DWORD dwFlags, DWORD th32ProcessID)
{
    if (!(dwFlags & TH32CS_SNAPPROCESS))
    {
        SetLastError(ERROR_INVALID_PARAMETER);
        return INVALID_HANDLE_VALUE;
    }
    auto snapshot = std::make_shared<Snapshot>();
    // These two entries are there even when no machine folder is found.
    snapshot->entries.push_back(entryOf(0, 0, L"[System Process]"));
    snapshot->entries.push_back(entryOf(4, 0, L"System"));
    if (auto machine = plat::win32::machineFolder())
        for (const plat::MachineProgram &p : plat::machinePrograms(*machine))
            snapshot->entries.push_back(entryOf(static_cast<DWORD>(p.pid), static_cast<DWORD>(p.parent),
                                                plat::utf8ToWide(p.file.filename().string())));
    HANDLE handle = plat::win32::insertHandle(snapshot);
    if (!handle)
    {
        SetLastError(ERROR_NO_SYSTEM_RESOURCES);
        return INVALID_HANDLE_VALUE;
    }
    return handle;
}

BOOL WINAPI Process32FirstW(HANDLE hSnapshot, LPPROCESSENTRY32W lppe)
{
    return give(hSnapshot, lppe, true);
}

BOOL WINAPI Process32NextW(HANDLE hSnapshot, LPPROCESSENTRY32W lppe)
{
    return give(hSnapshot, lppe, false);
}

HANDLE WINAPI OpenProcess(DWORD dwDesiredAccess, BOOL bInheritHandle, DWORD dwProcessId)
{
    // Above 0x7FFFFFFF the cast to pid_t would give a negative number.
    if (dwProcessId == 0 || dwProcessId > 0x7FFFFFFF)
    {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    // Tried first because GetExitCodeProcess and TerminateProcess work on the Process object this
    // finds, not on a WatchedProcess.
    if (HANDLE own = plat::win32::openStartedProcess(static_cast<pid_t>(dwProcessId)))
        return own;
    int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, static_cast<pid_t>(dwProcessId), 0));
    if (pidfd < 0)
    {
        // No such process counts as a bad parameter, as Windows reports it; every other failure
        // becomes access denied.
        SetLastError(errno == ESRCH ? ERROR_INVALID_PARAMETER : ERROR_ACCESS_DENIED);
        return nullptr;
    }
    int stopfd = ::eventfd(0, EFD_CLOEXEC);
    if (stopfd < 0)
    {
        ::close(pidfd);
        SetLastError(ERROR_NO_SYSTEM_RESOURCES);
        return nullptr;
    }
    // The WatchedProcess owns both descriptors from here on, so the failure path below does not
    // close them.
    HANDLE handle = plat::win32::insertHandle(std::make_shared<WatchedProcess>(pidfd, stopfd));
    if (!handle)
        SetLastError(ERROR_NO_SYSTEM_RESOURCES);
    return handle;
}
