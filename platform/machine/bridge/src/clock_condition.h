// A condition over state that the clock's dispatcher lock guards. A thread waiting on it is blocked
// in the clock's eyes (a participant counts as idle), and a waker marks it runnable before it drops
// the lock, so the system never looks idle while a wake-up is in flight.
//
// State a waiter's predicate reads under a lock of its own (taken inside the clock's) may be changed
// without the clock's lock: the changer lets its lock go and then calls notifyAll(), which takes the
// clock's lock only when a waiter is counted. A waiter counts itself before its first look, so
// either the changer sees it counted or its look (after the change, through that lock) sees the change.
#pragma once

#include "plat/clock.h"

#include <atomic>
#include <list>
#include <mutex>

namespace plat::bridge
{

class ClockCondition
{
  public:
    // `held` holds Clock::get().lock().
    template <class Predicate> void wait(std::unique_lock<std::mutex> &held, Predicate ready)
    {
        Counted counted(waiting_);
        while (!ready())
        {
            Clock::Waiter waiter;
            auto position = waiters_.insert(waiters_.end(), &waiter);
            Clock::get().block(held, waiter, std::nullopt);
            waiters_.erase(position);
        }
    }

    // As wait(), until the deadline (the clock's now() scale) passes; returns whether `ready` holds.
    template <class Predicate>
    bool waitUntil(std::unique_lock<std::mutex> &held, Predicate ready, std::optional<Ticks> deadline)
    {
        Counted counted(waiting_);
        while (!ready())
        {
            Clock::Waiter waiter;
            auto position = waiters_.insert(waiters_.end(), &waiter);
            bool woken = Clock::get().block(held, waiter, deadline);
            waiters_.erase(position);
            if (!woken)
                return ready();
        }
        return true;
    }

    // With the clock's lock held.
    void notifyAllLocked()
    {
        for (Clock::Waiter *waiter : waiters_)
            Clock::get().wake(*waiter, 0);
    }

    // A waiter may be counted: with the lock that guards the state held, a change made in the same
    // hold needs no wake-up while this is false (see above).
    bool mayHaveWaiters() const
    {
        return waiting_.load() != 0;
    }

    // Without the clock's lock, after the change (see above). The caller must know the state's owner
    // outlives the call.
    void notifyAll()
    {
        if (!mayHaveWaiters())
            return;
        std::lock_guard<std::mutex> guard(Clock::get().lock());
        notifyAllLocked();
    }

  private:
    struct Counted
    {
        explicit Counted(std::atomic<int> &count) : count_(count)
        {
            count_.fetch_add(1);
        }
        ~Counted()
        {
            count_.fetch_sub(1);
        }
        Counted(const Counted &) = delete;
        Counted &operator=(const Counted &) = delete;
        std::atomic<int> &count_;
    };

    std::list<Clock::Waiter *> waiters_;
    std::atomic<int> waiting_{0}; // threads inside wait() or waitUntil()
};

} // namespace plat::bridge
