#include "dispatch_pool.h"

#include <exception>

namespace plat::bridge
{

DispatchPool::~DispatchPool()
{
    stop();
}

void DispatchPool::submit(Key key, std::function<void()> task)
{
    bool spawn = false;
    {
        std::lock_guard<std::mutex> guard(Clock::get().lock());
        Lane &lane = lanes_[key];
        lane.tasks.push_back(std::move(task));
        if (!lane.running && lane.tasks.size() == 1)
            ready_.push_back(key);
        spawn = ready_.size() > idle_ + starting_;
        if (spawn)
            ++starting_;
        else
            wake_.notifyAllLocked();
    }
    if (spawn)
    {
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
            wake_.notifyAllLocked();
        }
    }
}

void DispatchPool::work()
{
    std::unique_lock<std::mutex> held(Clock::get().lock());
    --starting_;
    for (;;)
    {
        ++idle_;
        wake_.wait(held, [&] { return !ready_.empty() || stopping_; });
        --idle_;
        if (ready_.empty())
            return;
        Key key = ready_.front();
        ready_.pop_front();
        Lane &lane = lanes_[key]; // map nodes stay put while others come and go
        std::function<void()> task = std::move(lane.tasks.front());
        lane.tasks.pop_front();
        lane.running = true;
        held.unlock();
        task();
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
        wake_.notifyAllLocked();
    }
    std::vector<std::thread> workers;
    {
        std::lock_guard<std::mutex> guard(workersLock_);
        workers.swap(workers_);
    }
    for (std::thread &worker : workers)
        worker.join();
}

} // namespace plat::bridge
