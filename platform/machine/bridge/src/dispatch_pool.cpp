/*
 * Runs queued tasks on worker threads, one at a time per key. submit() appends to the key's lane
 * and makes an idle lane ready; work() takes one task from the front lane, then puts that lane
 * behind the others if it has more. Both share the queues and counters under the clock's lock,
 * which is released while a task runs.
 */
#include "dispatch_pool.h"

#include <algorithm>
#include <exception>

namespace plat::bridge
{

DispatchPool::~DispatchPool()
{
    stop();
}

void DispatchPool::submit(Key key, std::function<void()> task)
{
    {
        std::lock_guard<std::mutex> guard(Clock::get().lock());
        Lane &lane = lanes_[key];
        lane.tasks.push_back(std::move(task));
        if (lane.running || lane.tasks.size() != 1)
            return; // its lane's worker takes it after the tasks before it
        ready_.push_back(key);
        // Enough workers are on their way. If a finishing worker takes lane A before the one woken
        // for it, a later lane B finds 1 <= 1 and wakes nobody.
        if (ready_.size() <= woken_ + starting_)
            return;
        if (!sleepers_.empty())
        {
            Clock::Waiter *sleeper = sleepers_.front();
            sleepers_.pop_front();
            ++woken_;
            Clock::get().wake(*sleeper, 0);
            return;
        }
        ++starting_;
    }
    try
    {
        std::lock_guard<std::mutex> guard(workersLock_);
        workers_.push_back(Clock::get().spawn([this] { work(); }));
    }
    catch (const std::exception &)
    {
        // No thread to be had: the task waits for a worker that is there to finish.
        std::lock_guard<std::mutex> guard(Clock::get().lock());
        --starting_;
    }
}

void DispatchPool::work()
{
    std::unique_lock<std::mutex> held(Clock::get().lock());
    --starting_;
    for (;;)
    {
        while (ready_.empty() && !stopping_)
        {
            Clock::Waiter waiter;
            sleepers_.push_back(&waiter);
            Clock::get().block(held, waiter, std::nullopt);
            // Woken by submit (which took it off the list), or by stop.
            auto it = std::find(sleepers_.begin(), sleepers_.end(), &waiter);
            if (it != sleepers_.end())
                sleepers_.erase(it);
            else if (!stopping_)
                --woken_;
        }
        if (ready_.empty())
            return;
        Key key = ready_.front();
        ready_.pop_front();
        Lane &lane = lanes_[key]; // map nodes stay put while others come and go
        std::function<void()> task = std::move(lane.tasks.front());
        lane.tasks.pop_front();
        // Until this is cleared, submit() only appends, so no second worker takes the lane even
        // when its queue is empty.
        lane.running = true;
        held.unlock();
        task();
        // Destroys the task's captures while the lock is still released.
        task = nullptr;
        held.lock();
        lane.running = false;
        if (lane.tasks.empty())
            lanes_.erase(key);
        else
            ready_.push_back(key);
    }
}

void DispatchPool::stop()
{
    {
        std::lock_guard<std::mutex> guard(Clock::get().lock());
        stopping_ = true;
        for (Clock::Waiter *sleeper : sleepers_)
            Clock::get().wake(*sleeper, 0);
        sleepers_.clear();
    }
    std::vector<std::thread> workers;
    {
        std::lock_guard<std::mutex> guard(workersLock_);
        // Leaves the member empty, so the destructor's call after an explicit stop() joins nothing
        // twice.
        workers.swap(workers_);
    }
    // The clock's lock must be free here: workers need it to drain the ready lanes and return.
    for (std::thread &worker : workers)
        worker.join();
}

} // namespace plat::bridge
