// CQuorThread: a thread object with a stop event, whose virtual Run runs on a thread of its own.
// The derived classes set up their own state; the base owns the stop event and the thread handle.
#pragma once

#include "windows.h"

#include <process.h>

#include <atomic>
#include <mutex>

class CQuorThread
{
  public:
    CQuorThread() = default;
    CQuorThread(const CQuorThread &) = delete;
    CQuorThread &operator=(const CQuorThread &) = delete;

    // The wait result of the thread handle.
    virtual DWORD WaitThread(DWORD milliseconds);
    virtual ~CQuorThread();
    // Stops and joins the thread, then closes the thread handle and the stop event.
    virtual void Terminate();
    // Creates the stop event and starts the thread (nothing when it still runs): 0 or an error code.
    virtual DWORD Initialize(LPVOID argument);
    // Signals the stop event.
    virtual void StopThread();
    virtual DWORD Run(LPVOID argument);

    static unsigned __stdcall ThreadProc(void *start);

  protected:
    struct StartRecord
    {
        CQuorThread *object;
        LPVOID argument;
    };
    StartRecord m_start{};
    std::atomic<LONG> m_stopRequested{0};
    HANDLE m_stopEvent = nullptr;
    HANDLE m_thread = nullptr;

  private:
    // A stop asked from another thread (a control handler) meets Terminate closing the event here.
    std::mutex m_stopEventLock;
};
