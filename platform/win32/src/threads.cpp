// Threads and the machine's installed memory.
#include "plat/win32/objects.h"
#include "machine_config.h"
#include "win_paths.h"
#include "winbase_io.h"
#include "winbase_thread.h"

#include "plat/clock.h"
#include "plat/faults.h"

#include <nlohmann/json.hpp>

#include <fstream>
#include <future>
#include <system_error>
#include <thread>

#include <pthread.h>
#include <unistd.h>

namespace plat::win32
{
namespace
{

// Signalled for good once the procedure has returned.
class Thread : public Object
{
  public:
    // The code and the flag change under one hold of the clock's lock, so exitCode cannot see the
    // thread as done with an old code. Waiters are told before the lock is released.
    void finished(DWORD code)
    {
        std::lock_guard<std::mutex> guard(Clock::get().lock());
        exitCode_ = code;
        done_ = true;
        signalChangedLocked();
    }
    DWORD exitCode()
    {
        std::lock_guard<std::mutex> guard(Clock::get().lock());
        return done_ ? exitCode_ : STILL_ACTIVE;
    }
    bool waitable() const override
    {
        return true;
    }
    // Takes no lock itself. The clock's lock guards done_, so the caller must already hold it.
    bool signalledLocked() const override
    {
        return done_;
    }

  private:
    bool done_ = false;
    DWORD exitCode_ = STILL_ACTIVE;
};

// The code ExitThread ends the calling thread with.
thread_local DWORD t_exitCode = 0;

} // namespace
} // namespace plat::win32

HANDLE WINAPI CreateThread(LPSECURITY_ATTRIBUTES lpThreadAttributes, SIZE_T dwStackSize,
                           LPTHREAD_START_ROUTINE lpStartAddress, LPVOID lpParameter, DWORD dwCreationFlags,
                           LPDWORD lpThreadId)
{
    using plat::win32::Thread;
    if (!lpStartAddress)
    {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    // The procedure starts at once, so a request for a suspended thread is refused.
    if (dwCreationFlags & CREATE_SUSPENDED)
    {
        SetLastError(ERROR_NOT_SUPPORTED);
        return nullptr;
    }
    // Any injected failure is reported as lack of memory. The test comes before the object and the
    // handle exist, so there is nothing to undo.
    if (NTSTATUS status = plat::Faults::hit("CreateThread"); !NT_SUCCESS(status))
    {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    auto thread = std::make_shared<Thread>();
    // The handle is made before the thread starts, so running out of handles never leaves a
    // running thread to stop.
    HANDLE handle = plat::win32::insertHandle(thread);
    if (!handle)
    {
        SetLastError(ERROR_NO_SYSTEM_RESOURCES);
        return nullptr;
    }
    std::promise<DWORD> started;
    std::future<DWORD> id = started.get_future();
    try
    {
        // The thread holds its object, so a handle closed under it changes nothing.
        std::thread([thread, lpStartAddress, lpParameter, &started] {
            // Counted before its creator returns, so no idle state is seen without it.
            plat::Clock::Participant participant;
            // Sent only after the participant exists, because this is what lets the creator go on.
            started.set_value(static_cast<DWORD>(::gettid()));
            try
            {
                thread->finished(lpStartAddress(lpParameter));
            }
            catch (...)
            {
                // ExitThread's unwinding (nothing else leaves a thread procedure): the thread ends
                // here, with the code it gave.
                thread->finished(plat::win32::t_exitCode);
                // pthread_exit unwinds the stack as an exception that glibc requires to be passed
                // on; swallowing it here would abort the process.
                throw;
            }
        }).detach();
    }
    catch (const std::system_error &)
    {
        // std::thread throws when the system cannot start a thread. The handle already made is
        // closed, so the caller gets null and nothing stays in the table.
        plat::win32::closeHandle(handle);
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    // Blocks until the new thread has sent its id, so the id is known when the caller gets the
    // handle.
    DWORD threadId = id.get();
    if (lpThreadId)
        *lpThreadId = threadId;
    SetLastError(ERROR_SUCCESS);
    return handle;
}

void WINAPI ExitThread(DWORD dwExitCode)
{
    // Must be stored before pthread_exit, since the handler in CreateThread reads it during the
    // unwinding. Being thread-local, it cannot mix with the code of another thread that is ending.
    plat::win32::t_exitCode = dwExitCode;
    ::pthread_exit(nullptr);
}

DWORD WINAPI GetCurrentThreadId()
{
    return static_cast<DWORD>(::gettid());
}

BOOL WINAPI GetExitCodeThread(HANDLE hThread, LPDWORD lpExitCode)
{
    auto thread = plat::win32::referenceHandleAs<plat::win32::Thread>(hThread);
    if (!thread || !lpExitCode)
    {
        // A bad handle takes precedence when both arguments are wrong. A thread that is still
        // running is no error: the call succeeds with STILL_ACTIVE.
        SetLastError(thread ? ERROR_INVALID_PARAMETER : ERROR_INVALID_HANDLE);
        return FALSE;
    }
    *lpExitCode = thread->exitCode();
    return TRUE;
}

BOOL WINAPI GetPhysicallyInstalledSystemMemory(PULONGLONG TotalMemoryInKilobytes)
{
    if (!TotalMemoryInKilobytes)
    {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    // The size comes from memory_mb and is given in kilobytes, so 8192 becomes 8388608. Without
    // that entry the call fails and the caller's variable is left alone.
    nlohmann::json config = plat::win32::machineConfig();
    if (!config.is_object() || !config.contains("memory_mb") || !config["memory_mb"].is_number_unsigned())
    {
        SetLastError(ERROR_FILE_NOT_FOUND);
        return FALSE;
    }
    *TotalMemoryInKilobytes = config["memory_mb"].get<ULONGLONG>() * 1024;
    return TRUE;
}
