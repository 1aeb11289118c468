// A short lock of the platform's own bookkeeping: a spin word, for sections of a few instructions that
// never call out. Unlike a mutex it never sleeps, and costs no system call when it is taken.
#pragma once

#include <atomic>

namespace plat
{

class SpinWord
{
  public:
    void lock()
    {
        while (busy_.exchange(true, std::memory_order_acquire))
            while (busy_.load(std::memory_order_relaxed))
            {
#if defined(__x86_64__) || defined(__i386__)
                __builtin_ia32_pause();
#endif
            }
    }
    void unlock()
    {
        busy_.store(false, std::memory_order_release);
    }

  private:
    std::atomic<bool> busy_{false};
};

} // namespace plat
