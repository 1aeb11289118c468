/*
 * Runs a virtual Run on a thread of its own and lets another thread end it. Initialize creates the
 * stop event and then the thread, whose entry ThreadProc reaches Run through the start record;
 * Terminate signals, joins and closes. Stopping is cooperative, so an override of Run has to watch
 * the stop event or flag, or Terminate waits for ever. Terminate must come before destruction, as
 * the destructor neither joins nor closes handles.
 */
#include "quor_thread.h"

#include "debug_log.h"

#include <cerrno>
#include <process.h>

DWORD CQuorThread::WaitThread(DWORD milliseconds)
{
    return WaitForSingleObject(m_thread, milliseconds);
}

CQuorThread::~CQuorThread() = default;

void CQuorThread::Terminate()
{
    // StopThread takes m_stopEventLock itself and std::mutex is not recursive, so the lock is
    // taken here only afterwards.
    StopThread();
    if (m_thread)
    {
        WriteDebugLog(L"CMirelThread.Terminate():stop wait... (handle=0x%08X)", (ULONG)(ULONG_PTR)m_thread);
        if (WaitForSingleObject(m_thread, INFINITE) == WAIT_FAILED)
            WriteDebugLog(L"CMirelThread.Terminate(): failed to wait thread.");
        WriteDebugLog(L"CMirelThread.Terminate(): succeeded to wait thread. (handle=0x%08X)",
                      (ULONG)(ULONG_PTR)m_thread);
        CloseHandle(m_thread);
        m_thread = nullptr;
    }
    // The event goes after the join, because Run may wait on it until it returns.
    std::lock_guard<std::mutex> hold(m_stopEventLock);
    if (m_stopEvent)
    {
        CloseHandle(m_stopEvent);
        m_stopEvent = nullptr;
    }
}

DWORD CQuorThread::Initialize(LPVOID argument)
{
    std::unique_lock<std::mutex> hold(m_stopEventLock);
    if (!m_stopEvent)
    {
        // Auto-reset: the wait that sees the signal also clears it, so Run must leave on that
        // wait.
        m_stopEvent = CreateEventW(nullptr, FALSE, FALSE, nullptr);
        if (!m_stopEvent)
        {
            DWORD error = GetLastError();
            WriteDebugLog(L"CMirelThread.Initialize():CreateEvent failed. (code=0x%08X)", error);
            return error;
        }
    }
    hold.unlock();
    if (m_thread)
    {
        DWORD state = WaitForSingleObject(m_thread, 0);
        if (state == WAIT_FAILED)
        {
            DWORD error = GetLastError();
            WriteDebugLog(L"CQuorThread.Restart(): failed to restart to wait thread. (code=0x%08X)", error);
            return error;
        }
        // A thread still running is kept, and the new argument is ignored.
        if (state == WAIT_TIMEOUT)
            return 0;
        CloseHandle(m_thread);
        m_thread = nullptr;
    }
    // A member, not a local: the new thread may read the record after this method has returned.
    m_start.object = this;
    m_start.argument = argument;
    unsigned id = 0;
    uintptr_t thread = _beginthreadex(nullptr, 0, ThreadProc, &m_start, 0, &id);
    if (!thread)
    {
        // _beginthreadex reports failure through errno, so this code is not a Win32 error.
        DWORD error = static_cast<DWORD>(errno);
        WriteDebugLog(L"CMirelThread.Initialize():_beginthreadex failed. (code=0x%08X)", error);
        return error;
    }
    m_thread = reinterpret_cast<HANDLE>(thread);
    WriteDebugLog(L"CMirelThread.Initialize():_beginthreadex succeeded. (id=0x%08X)", id);
    return 0;
}

void CQuorThread::StopThread()
{
    WriteDebugLog(L"CQuorThread::StopThread() IN");
    std::lock_guard<std::mutex> hold(m_stopEventLock);
    if (!m_stopEvent)
        WriteDebugLog(L"CQuorThread::StopThread() No Stop Event Object");
    else if (SetEvent(m_stopEvent))
        WriteDebugLog(L"CMirelThread.StopThread():Set thread stop event");
    else
        WriteDebugLog(L"CMirelThread.StopThread():StopEvent failed. (code=0x%08X)", GetLastError());
    m_stopRequested = 1;
}

DWORD CQuorThread::Run(LPVOID argument)
{
    return 0;
}

unsigned __stdcall CQuorThread::ThreadProc(void *start)
{
    auto *record = static_cast<StartRecord *>(start);
    record->object->Run(record->argument);
    return 0;
}
