#include "plat/clock.h"

#include "plat/fatal.h"

#include <thread>

#include <vector>

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

namespace plat
{
namespace
{
// 100 ns ticks from 1601-01-01 to 1970-01-01.
constexpr Ticks kUnixEpochInSystemTime = 116444736000000000LL;

thread_local bool t_participant = false;

Ticks realSystemTime()
{
    auto since1970 = std::chrono::system_clock::now().time_since_epoch();
    return toTicks(std::chrono::duration_cast<std::chrono::nanoseconds>(since1970)) + kUnixEpochInSystemTime;
}
} // namespace

Clock &Clock::get()
{
    static Clock *clock = new Clock(); // never destroyed: threads may still wait at exit
    return *clock;
}

Clock::Clock() : realStart_(std::chrono::steady_clock::now())
{
}

Clock::Mode Clock::mode() const
{
    std::lock_guard<std::mutex> guard(mutex_);
    return mode_;
}

void Clock::setMode(Mode mode)
{
    std::lock_guard<std::mutex> guard(mutex_);
    if (mode == mode_)
        return;
    if (!timers_.empty() || realTimedWaiters_ != 0)
        violation("the clock's mode changed while %zu threads wait with a deadline",
                  timers_.size() + static_cast<size_t>(realTimedWaiters_));
    if (mode == Mode::Virtual)
    {
        Ticks realNow = toTicks(std::chrono::steady_clock::now() - realStart_);
        virtualNow_ = realNow;
        virtualSystemOffset_ = realSystemTime() - realNow;
    }
    else
    {
        // Real time resumes where the host's clock is; the virtual span is forgotten.
    }
    mode_ = mode;
}

Ticks Clock::nowLocked() const
{
    if (mode_ == Mode::Virtual)
        return virtualNow_;
    return toTicks(std::chrono::steady_clock::now() - realStart_);
}

Ticks Clock::now() const
{
    std::lock_guard<std::mutex> guard(mutex_);
    return nowLocked();
}

Ticks Clock::systemTime() const
{
    std::lock_guard<std::mutex> guard(mutex_);
    if (mode_ == Mode::Virtual)
        return virtualNow_ + virtualSystemOffset_;
    return realSystemTime();
}

void Clock::setSystemTime(Ticks value)
{
    std::lock_guard<std::mutex> guard(mutex_);
    PLAT_CHECK(mode_ == Mode::Virtual, "the system time can only be set on the virtual clock");
    virtualSystemOffset_ = value - virtualNow_;
}

bool Clock::idleLocked() const
{
    return blocked_ + pollBlocked_.load() >= participants_;
}

void Clock::noteBlockedLocked(int delta)
{
    blocked_ += delta;
    if (idleLocked())
        idleCv_.notify_all();
}

bool Clock::block(std::unique_lock<std::mutex> &held, Waiter &waiter, std::optional<Ticks> deadline)
{
    waiter.woken = false;
    waiter.timedOut = false;
    waiter.participant = t_participant;
    waiter.inTimerList = false;
    if (deadline && *deadline <= nowLocked())
        return false;
    if (deadline && mode_ == Mode::Virtual)
    {
        waiter.timerPos = timers_.emplace(*deadline, &waiter);
        waiter.inTimerList = true;
    }
    const bool realTimed = deadline && mode_ == Mode::Real;
    if (realTimed)
        ++realTimedWaiters_;
    if (waiter.participant)
    {
        waiter.counted = true;
        noteBlockedLocked(+1);
    }
    while (!waiter.woken)
    {
        if (!realTimed)
        {
            waiter.cv.wait(held);
            continue;
        }
        auto realDeadline = realStart_ + std::chrono::nanoseconds(*deadline * 100);
        if (waiter.cv.wait_until(held, realDeadline) == std::cv_status::timeout && !waiter.woken)
        {
            waiter.woken = true;
            waiter.timedOut = true;
            if (waiter.counted)
            {
                waiter.counted = false;
                noteBlockedLocked(-1);
            }
        }
    }
    if (realTimed)
        --realTimedWaiters_;
    return !waiter.timedOut;
}

void Clock::wake(Waiter &waiter, long value)
{
    if (waiter.woken)
        return;
    waiter.woken = true;
    waiter.value = value;
    if (waiter.inTimerList)
    {
        timers_.erase(waiter.timerPos);
        waiter.inTimerList = false;
    }
    if (waiter.counted)
    {
        waiter.counted = false;
        noteBlockedLocked(-1);
    }
    waiter.cv.notify_one();
}

void Clock::expireLocked(std::unique_lock<std::mutex> &)
{
    while (!timers_.empty() && timers_.begin()->first <= virtualNow_)
    {
        Waiter *waiter = timers_.begin()->second;
        timers_.erase(timers_.begin());
        waiter->inTimerList = false;
        waiter->woken = true;
        waiter->timedOut = true;
        if (waiter->counted)
        {
            waiter->counted = false;
            noteBlockedLocked(-1);
        }
        waiter->cv.notify_one();
    }
}

void Clock::advance(Ticks delta)
{
    PLAT_CHECK(!t_participant, "a participant thread cannot advance the clock");
    PLAT_CHECK(delta >= 0, "the clock cannot go back");
    std::unique_lock<std::mutex> held(mutex_);
    PLAT_CHECK(mode_ == Mode::Virtual, "only the virtual clock can be advanced");
    const Ticks target = virtualNow_ + delta;
    // Step from deadline to deadline, letting the woken threads settle in between, so that a
    // periodic waiter sees every one of its periods (a 75 s advance is 75 one-second ticks).
    for (;;)
    {
        if (!idleCv_.wait_for(held, std::chrono::seconds(60), [&] { return idleLocked(); }))
            violation("advancing the clock: %d of %d participant threads never blocked",
                      participants_ - blocked_ - pollBlocked_.load(), participants_);
        if (timers_.empty() || timers_.begin()->first > target)
            break;
        if (timers_.begin()->first > virtualNow_)
            virtualNow_ = timers_.begin()->first;
        expireLocked(held);
    }
    virtualNow_ = target;
}

bool Clock::advanceToNextDeadline()
{
    std::optional<Ticks> next = nextDeadline();
    if (!next)
        return false;
    Ticks current = now();
    advance(*next > current ? *next - current : 0);
    return true;
}

std::optional<Ticks> Clock::nextDeadline() const
{
    std::lock_guard<std::mutex> guard(mutex_);
    if (timers_.empty())
        return std::nullopt;
    return timers_.begin()->first;
}

void Clock::waitUntilIdle(std::chrono::milliseconds realLimit)
{
    PLAT_CHECK(!t_participant, "a participant thread cannot wait for the system to be idle");
    std::unique_lock<std::mutex> held(mutex_);
    if (!idleCv_.wait_for(held, realLimit, [&] { return idleLocked(); }))
        violation("waiting for idle: %d of %d participant threads never blocked",
                  participants_ - blocked_ - pollBlocked_.load(), participants_);
}

bool Clock::isIdle() const
{
    std::lock_guard<std::mutex> guard(mutex_);
    return idleLocked();
}

int Clock::participants() const
{
    std::lock_guard<std::mutex> guard(mutex_);
    return participants_;
}

bool Clock::isParticipant()
{
    return t_participant;
}

void Clock::reserveParticipant()
{
    std::lock_guard<std::mutex> guard(mutex_);
    ++participants_;
}

Clock::Participant::Participant(bool reserved)
{
    Clock &clock = Clock::get();
    PLAT_CHECK(!t_participant, "a thread registered as a participant twice");
    std::lock_guard<std::mutex> guard(clock.mutex_);
    t_participant = true;
    if (!reserved)
        ++clock.participants_;
}

Clock::Participant::~Participant()
{
    Clock &clock = Clock::get();
    std::lock_guard<std::mutex> guard(clock.mutex_);
    t_participant = false;
    --clock.participants_;
    if (clock.idleLocked())
        clock.idleCv_.notify_all();
}

Clock::ExternalWait::ExternalWait() : counted_(t_participant)
{
    if (!counted_)
        return;
    Clock &clock = Clock::get();
    std::lock_guard<std::mutex> guard(clock.mutex_);
    clock.noteBlockedLocked(+1);
}

Clock::ExternalWait::~ExternalWait()
{
    if (!counted_)
        return;
    Clock &clock = Clock::get();
    std::lock_guard<std::mutex> guard(clock.mutex_);
    clock.noteBlockedLocked(-1);
}

namespace
{
// The calling thread's bell, made at its first poll outside the clock.
struct Bell
{
    int fd = -1;
    ~Bell()
    {
        if (fd >= 0)
            ::close(fd);
    }
};
thread_local Bell t_bell;
} // namespace

struct Clock::Poll
{
    int bell;
    bool counted; // pollLock_
};

int Clock::pollOutside(::pollfd *fds, nfds_t count, int timeoutMs)
{
    if (!t_participant)
        return ::poll(fds, count, timeoutMs);
    if (t_bell.fd < 0)
        t_bell.fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (t_bell.fd < 0)
    {
        ExternalWait outside;
        return ::poll(fds, count, timeoutMs);
    }
    Poll self{t_bell.fd, true};
    {
        // Under the lock, so a ring for what is not ready yet comes after the poll is registered.
        std::lock_guard<std::mutex> guard(pollLock_);
        int ready = ::poll(fds, count, 0);
        if (ready != 0 || timeoutMs == 0)
            return ready;
        polls_.insert(&self);
        pollCount_.store(static_cast<int>(polls_.size()));
        ++pollBlocked_;
    }
    {
        std::lock_guard<std::mutex> guard(mutex_); // a test thread between its look and its wait
    }
    idleCv_.notify_all();
    std::vector<::pollfd> all(fds, fds + count);
    all.push_back({t_bell.fd, POLLIN, 0});
    int result = ::poll(all.data(), all.size(), timeoutMs);
    bool rung;
    {
        std::lock_guard<std::mutex> guard(pollLock_);
        polls_.erase(&self);
        pollCount_.store(static_cast<int>(polls_.size()));
        if (self.counted)
            --pollBlocked_;
        rung = !self.counted;
        uint64_t rings;
        (void)!::read(t_bell.fd, &rings, sizeof(rings)); // a ring is for this poll only
    }
    for (nfds_t i = 0; i < count; ++i)
        fds[i].revents = all[i].revents;
    if (result > 0 && (all.back().revents & POLLIN))
        --result;
    if (result == 0 && rung)
    {
        errno = EINTR;
        return -1;
    }
    return result;
}

void Clock::ringExternalPolls()
{
    if (pollCount_.load() == 0)
        return;
    std::lock_guard<std::mutex> guard(pollLock_);
    for (Poll *poll : polls_)
    {
        if (poll->counted)
        {
            poll->counted = false;
            --pollBlocked_;
        }
        uint64_t one = 1;
        (void)!::write(poll->bell, &one, sizeof(one));
    }
}

void Clock::sleep(Ticks duration)
{
    if (duration <= 0)
    {
        std::this_thread::yield();
        return;
    }
    Waiter waiter;
    std::unique_lock<std::mutex> held(mutex_);
    block(held, waiter, nowLocked() + duration);
}

} // namespace plat
