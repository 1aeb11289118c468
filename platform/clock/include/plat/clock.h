// The one clock of a process, and the primitive every blocking wait of the platform is made of.
//
// Time is counted in 100 ns ticks, as Windows counts it. now() is monotonic (the interrupt time);
// systemTime() is ticks since 1601-01-01 UTC. The clock is real (the host's clocks) or virtual: then
// time moves only when a test calls advance(), and every timed wait expires exactly when the
// virtual time passes its deadline, so no test ever sleeps.
//
// Every wait goes through block()/wake() under the clock's dispatcher lock. That lets the clock
// know, at every moment, which participant threads (the system threads, completion threads and
// workers of the system under test) are blocked. A waker marks the waiter runnable before it drops
// the lock, so "every participant is blocked" (idle) is never seen while a wake-up is in flight.
// A test thread (not a participant) calls waitUntilIdle() before it advances time or looks at state.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <atomic>
#include <optional>
#include <set>
#include <thread>

#include <poll.h>

namespace plat
{

using Ticks = int64_t;
constexpr Ticks kTicksPerMicrosecond = 10;
constexpr Ticks kTicksPerMillisecond = 10'000;
constexpr Ticks kTicksPerSecond = 10'000'000;

constexpr Ticks toTicks(std::chrono::nanoseconds d)
{
    return d.count() / 100;
}

class Clock
{
  public:
    enum class Mode
    {
        Real,
        Virtual
    };

    // A waiter belongs to one blocking call. Wakers fill in `value` (what satisfied the wait).
    struct Waiter
    {
        std::condition_variable cv;
        bool woken = false;
        bool timedOut = false;
        long value = 0;
        bool participant = false;
        bool counted = false; // counted as a blocked participant
        std::multimap<Ticks, Waiter *>::iterator timerPos;
        bool inTimerList = false;
    };

    static Clock &get();

    Mode mode() const;
    // Allowed while no thread waits with a deadline. Virtual time continues from the current value.
    void setMode(Mode mode);

    Ticks now() const;
    Ticks systemTime() const;
    // Virtual mode only: systemTime() reads `value` from now on.
    void setSystemTime(Ticks value);

    // Virtual mode only. Moves time forward and expires the timed waits whose deadline is reached.
    void advance(Ticks delta);
    template <class Rep, class Period> void advance(std::chrono::duration<Rep, Period> d)
    {
        advance(toTicks(std::chrono::duration_cast<std::chrono::nanoseconds>(d)));
    }
    // Virtual mode only: advances to the earliest pending deadline; false when there is none.
    bool advanceToNextDeadline();
    std::optional<Ticks> nextDeadline() const;

    // Blocks until every participant thread is blocked in a clock wait with no wake-up in flight.
    // A real-time limit guards against a system that never settles: the process aborts with the
    // number of running participants, as a hang would otherwise only show as a test time-out.
    void waitUntilIdle(std::chrono::milliseconds realLimit = std::chrono::milliseconds(60000));
    bool isIdle() const;
    int participants() const;

    // A participant is a thread whose progress the idle test must account for.
    class Participant
    {
      public:
        // `reserved`: the creator already counted this thread with reserveParticipant(), so the
        // thread counts as running from the moment it was created, not from when it first runs.
        explicit Participant(bool reserved = false);
        ~Participant();
        Participant(const Participant &) = delete;
        Participant &operator=(const Participant &) = delete;
    };
    static bool isParticipant();
    void reserveParticipant();
    // Starts a thread that is a participant from the moment this call returns.
    template <class Fn> std::thread spawn(Fn fn)
    {
        reserveParticipant();
        return std::thread([fn = std::move(fn)]() mutable {
            Participant participant(true);
            fn();
        });
    }

    // A participant blocked outside the clock (in a file lock, say) marks the span with this, so
    // it counts as blocked; what wakes it is outside input, which idle detection cannot foresee.
    class ExternalWait
    {
      public:
        ExternalWait();
        ~ExternalWait();
        ExternalWait(const ExternalWait &) = delete;
        ExternalWait &operator=(const ExternalWait &) = delete;

      private:
        bool counted_;
    };

    // poll(2) outside the clock, counted as blocked as an ExternalWait is, but for descriptors a
    // thread of this process may make ready too (a socket whose other end is here, a cancel
    // descriptor): that thread calls ringExternalPolls() once it has sent, closed or cancelled,
    // which counts every such poll as running again, as wake() does a clock waiter, and makes it
    // return. What was ready before the poll began is seen before it counts as blocked. Returns as
    // poll does; -1 with EINTR when rung.
    int pollOutside(::pollfd *fds, nfds_t count, int timeoutMs);
    // Takes no lock a caller may hold; cheap while nothing polls.
    void ringExternalPolls();
    // The dispatcher lock. Everything a waiter can be woken by is guarded by it.
    std::mutex &lock()
    {
        return mutex_;
    }

    // With the lock held: blocks until woken or until the absolute deadline (now() scale) passes.
    // Returns true when woken, false on time-out. The caller unpublishes its waiter afterwards.
    bool block(std::unique_lock<std::mutex> &held, Waiter &waiter, std::optional<Ticks> deadline);
    // With the lock held: marks the waiter woken with `value` and makes it runnable.
    void wake(Waiter &waiter, long value);

    // Sleeps for `duration` ticks (0 yields).
    void sleep(Ticks duration);

  private:
    Clock();
    void expireLocked(std::unique_lock<std::mutex> &held);
    void noteBlockedLocked(int delta);
    bool idleLocked() const;
    struct Poll;
    Ticks nowLocked() const;

    mutable std::mutex mutex_;
    std::condition_variable idleCv_;
    Mode mode_ = Mode::Real;
    Ticks virtualNow_ = 0;
    Ticks virtualSystemOffset_ = 0; // systemTime = virtualNow_ + offset in virtual mode
    std::chrono::steady_clock::time_point realStart_;
    std::multimap<Ticks, Waiter *> timers_; // virtual-mode deadlines
    int participants_ = 0;
    int realTimedWaiters_ = 0;
    int blocked_ = 0;
    // Polls outside the clock, under their own lock (never taken with mutex_ held by this class,
    // so a ring may come from under the dispatcher lock). Counted ones are in pollBlocked_.
    std::mutex pollLock_;
    std::set<Poll *> polls_;
    std::atomic<int> pollCount_{0}; // polls_.size(), read without a lock
    std::atomic<int> pollBlocked_{0};
};

// Sets the process clock to virtual mode for a test and back to real mode afterwards.
class ScopedVirtualClock
{
  public:
    ScopedVirtualClock()
    {
        Clock::get().setMode(Clock::Mode::Virtual);
    }
    ~ScopedVirtualClock()
    {
        Clock::get().setMode(Clock::Mode::Real);
    }
    ScopedVirtualClock(const ScopedVirtualClock &) = delete;
    ScopedVirtualClock &operator=(const ScopedVirtualClock &) = delete;
};

} // namespace plat
