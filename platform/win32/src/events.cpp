// Unnamed events.
#include "plat/win32/objects.h"
#include "winbase_io.h"

#include "plat/clock.h"

namespace plat::win32
{

void Event::set()
{
    std::lock_guard<std::mutex> guard(Clock::get().lock());
    setLocked();
}

void Event::setLocked()
{
    signalled_ = true;
    signalChangedLocked();
}

void Event::reset()
{
    std::lock_guard<std::mutex> guard(Clock::get().lock());
    signalled_ = false;
}

} // namespace plat::win32

HANDLE WINAPI CreateEventW(LPSECURITY_ATTRIBUTES lpEventAttributes, BOOL bManualReset, BOOL bInitialState,
                           LPCWSTR lpName)
{
    if (lpName && *lpName)
    {
        SetLastError(ERROR_NOT_SUPPORTED);
        return nullptr;
    }
    HANDLE handle = plat::win32::insertHandle(
        std::make_shared<plat::win32::Event>(bManualReset != FALSE, bInitialState != FALSE));
    SetLastError(handle ? ERROR_SUCCESS : ERROR_NO_SYSTEM_RESOURCES);
    return handle;
}

BOOL WINAPI SetEvent(HANDLE hEvent)
{
    auto event = plat::win32::referenceHandleAs<plat::win32::Event>(hEvent);
    if (!event)
    {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    event->set();
    return TRUE;
}

BOOL WINAPI ResetEvent(HANDLE hEvent)
{
    auto event = plat::win32::referenceHandleAs<plat::win32::Event>(hEvent);
    if (!event)
    {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    event->reset();
    return TRUE;
}

HANDLE WINAPI OpenEventW(DWORD dwDesiredAccess, BOOL bInheritHandle, LPCWSTR lpName)
{
    SetLastError(lpName && *lpName ? ERROR_FILE_NOT_FOUND : ERROR_INVALID_PARAMETER);
    return nullptr;
}
