// Worker threads that call drivers on behalf of client threads. Tasks with the same key (one client
// thread of one connection) run one after another in the order submitted, as that thread's calls
// would on Windows; tasks with different keys run at the same time. A task that blocks inside a
// driver holds up its own key only: when every worker is busy, a new worker starts. Each ready lane
// wakes exactly one worker.
#pragma once

#include "clock_condition.h"

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace plat::bridge
{

class DispatchPool
{
  public:
    using Key = std::pair<const void *, uint64_t>;

    DispatchPool() = default;
    ~DispatchPool();
    DispatchPool(const DispatchPool &) = delete;
    DispatchPool &operator=(const DispatchPool &) = delete;

    void submit(Key key, std::function<void()> task);
    // Once nothing submits any more: runs what is queued, then ends the workers.
    void stop();

  private:
    struct Lane
    {
        std::deque<std::function<void()>> tasks;
        bool running = false;
    };

    void work();

    // Guarded by the clock's lock. A lane that becomes ready wakes one sleeping worker, or starts
    // one when none sleeps and the workers already woken or starting are taken.
    std::map<Key, Lane> lanes_;
    std::deque<Key> ready_;                // lanes with tasks and no worker
    std::deque<Clock::Waiter *> sleepers_; // idle workers, not yet woken
    size_t woken_ = 0;                     // woken, not yet back for a lane
    size_t starting_ = 0;
    bool stopping_ = false;

    std::mutex workersLock_;
    std::vector<std::thread> workers_;
};

} // namespace plat::bridge
