// The process's user-mode objects and the handles that name them, for every kind of object that
// Win32 calls hand out as a HANDLE (events, device and disk files, mutexes, file mappings; pipes,
// threads and processes plug in the same way).
//
// A handle is a multiple of four that indexes the process's table; its two low bits are ignored, as
// Windows ignores them. NULL never names an object. INVALID_HANDLE_VALUE is the current process's
// pseudo handle: waitable but never signalled while the process runs, and closing it does nothing.
// An open handle holds a reference to its object, and a call holds its own for as long as it runs,
// so a handle closed under a running call or a pending wait leaves both intact.
//
// Waitable objects keep their signal state and their waiters under the clock's dispatcher lock, so
// every wait is a clock wait: a participant thread waiting counts as blocked, and a time-out expires
// on the virtual clock exactly when the test advances past it.
#pragma once

#include "ntdef.h"

#include <atomic>
#include <list>
#include <memory>
#include <optional>
#include <span>

namespace plat::win32
{

struct WaitBlock;

class Object
{
  public:
    virtual ~Object() = default;

    // Called once, outside every lock, when the object's last handle closes (references held by
    // running calls may outlive it).
    virtual void handleClosed()
    {
    }

    // Waitable kinds override these; both run with the clock's lock held.
    virtual bool waitable() const
    {
        return false;
    }
    virtual bool signalledLocked() const
    {
        return false;
    }
    // A wait that this object satisfied takes it: an auto-reset event resets, a mutex gets an owner.
    // True when what was taken was abandoned (WAIT_ABANDONED).
    virtual bool acquireLocked()
    {
        return false;
    }

    // An object whose state other processes share (a named mutex) can be taken by one of them
    // between a look and a take, so it answers true here and is taken in one step: nullopt when it
    // is not signalled, else taken (true when abandoned). A wait for all that cannot complete gives
    // back what it took, newest first, before the clock's lock is dropped. Every other object keeps
    // the look-then-take pair above, which the clock's lock makes atomic.
    virtual bool sharedAcrossProcesses() const
    {
        return false;
    }
    virtual std::optional<bool> tryAcquireLocked()
    {
        if (!signalledLocked())
            return std::nullopt;
        return acquireLocked();
    }
    virtual void undoAcquireLocked()
    {
    }

    // With the clock's lock held, inside signalledLocked/acquireLocked/tryAcquireLocked: the thread
    // (Linux thread id) whose wait is being satisfied, which may be another than the caller when a
    // signal hands the object over. Outside a wait, the calling thread.
    static long waitingThreadLocked();

  protected:
    // With the clock's lock held, after the object became signalled: satisfies its waiters, oldest
    // first, for as long as it stays signalled.
    void signalChangedLocked();
    // With the clock's lock held.
    bool hasWaitersLocked() const
    {
        return !waiters_.empty();
    }
    // Without the clock's lock, for an object that becomes signalled without taking it: a wait counts
    // itself before it first looks at the object, so a signaller that stores its state and then
    // finds no wait counted leaves none behind.
    bool mayHaveWaiters() const
    {
        return waits_.load(std::memory_order_seq_cst) != 0;
    }

  private:
    friend struct WaitBlock;
    friend DWORD waitForObjects(std::span<Object *const> objects, bool waitAll, ULONG milliseconds);
    std::list<WaitBlock *> waiters_;
    std::atomic<int> waits_{0}; // the waits on it, counted while they hold the clock's lock or block
};

// A new handle for the object; NULL when the table is full.
HANDLE insertHandle(std::shared_ptr<Object> object);
// The object a handle names, or null for a handle that names nothing.
std::shared_ptr<Object> referenceHandle(HANDLE handle);
template <class T> std::shared_ptr<T> referenceHandleAs(HANDLE handle)
{
    return std::dynamic_pointer_cast<T>(referenceHandle(handle));
}
// False for a handle that names nothing.
bool closeHandle(HANDLE handle);
// Open handles, the pseudo handle aside: what a test checks for leaks.
size_t openHandleCount();

// Waits until one (or all) of the waitable objects is signalled and takes it (them). Returns
// WAIT_OBJECT_0 + index (the lowest signalled for a wait on any), WAIT_ABANDONED_0 + index, or
// WAIT_TIMEOUT; INFINITE never times out.
DWORD waitForObjects(std::span<Object *const> objects, bool waitAll, ULONG milliseconds);

// An event; the kernel host's completions set the events of overlapped requests through set().
// A named event (events.cpp) keeps its state where every process of the machine sees it.
class Event : public Object
{
  public:
    Event(bool manualReset, bool initialState) : manual_(manualReset), signalled_(initialState)
    {
    }
    void set();
    void reset();
    // With the clock's lock held.
    virtual void setLocked();
    virtual void resetLocked()
    {
        signalled_ = false;
    }

    bool waitable() const override
    {
        return true;
    }
    bool signalledLocked() const override
    {
        return signalled_;
    }
    bool acquireLocked() override
    {
        if (!manual_)
            signalled_ = false;
        return false;
    }

  private:
    const bool manual_;
    bool signalled_;
};

} // namespace plat::win32
