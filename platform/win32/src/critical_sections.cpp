// Critical sections: a thread-owned recursive lock whose waits are clock waits, so a test on the
// virtual clock sees a thread that waits for one as blocked.
#include "device_link.h"

#include "winbase_sync.h"

#include "plat/fatal.h"

#include <unistd.h>

namespace plat::win32
{
namespace
{

// The real state of a section, kept on the heap behind its DebugInfo field. The clock's one lock
// guards it for all sections, and that lock is held only while the state changes, not while the
// section is owned.
struct CriticalSection
{
    // Clock lock.
    long owner = 0; // Linux thread id; 0: free
    LONG recursion = 0;
    ClockCondition free;
};

CriticalSection &stateOf(LPCRITICAL_SECTION section)
{
    // DebugInfo is null in a zeroed section and after DeleteCriticalSection, so use before set-up
    // or after deletion stops here.
    if (!section || !section->DebugInfo)
        plat::violation("critical section used without InitializeCriticalSection");
    return *static_cast<CriticalSection *>(section->DebugInfo);
}

// Mirrors the state in the Windows fields, for a debugger's eye.
void publishLocked(LPCRITICAL_SECTION section, const CriticalSection &state)
{
    section->RecursionCount = state.recursion;
    section->OwningThread = reinterpret_cast<HANDLE>(static_cast<ULONG_PTR>(state.owner));
    // Tells only free (-1) from held (0); waiting threads are not counted.
    section->LockCount = state.owner ? 0 : -1;
}

} // namespace
} // namespace plat::win32

using namespace plat::win32;

void WINAPI InitializeCriticalSection(LPCRITICAL_SECTION lpCriticalSection)
{
    InitializeCriticalSectionAndSpinCount(lpCriticalSection, 0);
}

BOOL WINAPI InitializeCriticalSectionAndSpinCount(LPCRITICAL_SECTION lpCriticalSection, DWORD dwSpinCount)
{
    *lpCriticalSection = CRITICAL_SECTION{};
    lpCriticalSection->DebugInfo = new CriticalSection;
    lpCriticalSection->LockCount = -1;
    // Recorded only: EnterCriticalSection waits at once, whatever the count.
    lpCriticalSection->SpinCount = dwSpinCount;
    return TRUE;
}

void WINAPI EnterCriticalSection(LPCRITICAL_SECTION lpCriticalSection)
{
    CriticalSection &state = stateOf(lpCriticalSection);
    const long self = ::gettid();
    std::unique_lock<std::mutex> held(plat::Clock::get().lock());
    // The owner must skip the wait, because owner == 0 could not come true while it waits for
    // itself. Its second entry just raises recursion to 2, and two leaves are then needed to free
    // the section.
    if (state.owner != self)
        state.free.wait(held, [&] { return state.owner == 0; });
    state.owner = self;
    ++state.recursion;
    publishLocked(lpCriticalSection, state);
}

BOOL WINAPI TryEnterCriticalSection(LPCRITICAL_SECTION lpCriticalSection)
{
    CriticalSection &state = stateOf(lpCriticalSection);
    const long self = ::gettid();
    std::lock_guard<std::mutex> guard(plat::Clock::get().lock());
    // Fails only when another thread holds the section; the owner enters again as it does in
    // EnterCriticalSection.
    if (state.owner != 0 && state.owner != self)
        return FALSE;
    state.owner = self;
    ++state.recursion;
    publishLocked(lpCriticalSection, state);
    return TRUE;
}

void WINAPI LeaveCriticalSection(LPCRITICAL_SECTION lpCriticalSection)
{
    CriticalSection &state = stateOf(lpCriticalSection);
    std::lock_guard<std::mutex> guard(plat::Clock::get().lock());
    if (state.owner != ::gettid())
        plat::violation("LeaveCriticalSection by a thread that does not own it");
    if (--state.recursion == 0)
    {
        state.owner = 0;
        // Every waiter is woken and checks owner again under the lock; the first to take it wins
        // and the rest go on waiting.
        state.free.notifyAllLocked();
    }
    publishLocked(lpCriticalSection, state);
}

void WINAPI DeleteCriticalSection(LPCRITICAL_SECTION lpCriticalSection)
{
    CriticalSection &state = stateOf(lpCriticalSection);
    {
        // The inner scope gives the clock's lock back before the state is destroyed. A section
        // that is free or owned by the caller may be deleted.
        std::lock_guard<std::mutex> guard(plat::Clock::get().lock());
        if (state.owner != 0 && state.owner != ::gettid())
            plat::violation("DeleteCriticalSection of a critical section another thread owns");
    }
    delete &state;
    lpCriticalSection->DebugInfo = nullptr;
}
