// Counts heap allocations, mutex acquisitions and spin lock acquisitions (the kernel's, the
// framework's among them) of the whole process while counting is on. Linked into a benchmark program only:
// its definitions of malloc, pthread_mutex_lock and the kernel's spin lock entries take the place of the
// libraries' for every library of the process, and pass each call on to the library's own.
#include "call_counters.h"

#include <dlfcn.h>
#include <pthread.h>

#include <atomic>
#include <cstddef>

extern "C"
{
    void *__libc_malloc(size_t size);
    void *__libc_calloc(size_t count, size_t size);
    void *__libc_realloc(void *memory, size_t size);
    void *__libc_memalign(size_t alignment, size_t size);
    void __libc_free(void *memory);
    // The C library's own entries, exported under an older version only.
    int realMutexLock(pthread_mutex_t *mutex);
    int realMutexTrylock(pthread_mutex_t *mutex);
    __asm__(".symver realMutexLock,__pthread_mutex_lock@GLIBC_2.2.5");
    __asm__(".symver realMutexTrylock,__pthread_mutex_trylock@GLIBC_2.2.5");
}

namespace
{
std::atomic<bool> g_counting{false};
std::atomic<uint64_t> g_allocations{0};
std::atomic<uint64_t> g_locks{0};
std::atomic<uint64_t> g_spinLocks{0};
std::atomic<uint64_t> g_frameworkSpinLocks{0};
std::atomic<uint64_t> g_engineFlags{0};

inline void countInto(std::atomic<uint64_t> &counter)
{
    if (g_counting.load(std::memory_order_relaxed))
        counter.fetch_add(1, std::memory_order_relaxed);
}

inline void countAllocation()
{
    if (g_counting.load(std::memory_order_relaxed))
        g_allocations.fetch_add(1, std::memory_order_relaxed);
}
inline void countLock()
{
    if (g_counting.load(std::memory_order_relaxed))
        g_locks.fetch_add(1, std::memory_order_relaxed);
}
inline void countSpinLock()
{
    if (g_counting.load(std::memory_order_relaxed))
        g_spinLocks.fetch_add(1, std::memory_order_relaxed);
}
// The platform library's own entry under the (C++) name this program takes its place under.
template <class Function> Function nextEntry(const char *name)
{
    return reinterpret_cast<Function>(dlsym(RTLD_NEXT, name));
}
} // namespace

namespace pelbench
{
void startCounting()
{
    g_allocations.store(0);
    g_locks.store(0);
    g_spinLocks.store(0);
    g_frameworkSpinLocks.store(0);
    g_engineFlags.store(0);
    g_counting.store(true);
}
CallCounts stopCounting()
{
    g_counting.store(false);
    return {g_allocations.load(), g_locks.load(), g_spinLocks.load(), g_frameworkSpinLocks.load(),
            g_engineFlags.load()};
}
void countEngineFlag()
{
    countInto(g_engineFlags);
}
} // namespace pelbench

extern "C"
{
    void *malloc(size_t size)
    {
        countAllocation();
        return __libc_malloc(size);
    }
    void *calloc(size_t count, size_t size)
    {
        countAllocation();
        return __libc_calloc(count, size);
    }
    void *realloc(void *memory, size_t size)
    {
        countAllocation();
        return __libc_realloc(memory, size);
    }
    void *aligned_alloc(size_t alignment, size_t size)
    {
        countAllocation();
        return __libc_memalign(alignment, size);
    }
    void *memalign(size_t alignment, size_t size)
    {
        countAllocation();
        return __libc_memalign(alignment, size);
    }
    int posix_memalign(void **memory, size_t alignment, size_t size)
    {
        countAllocation();
        void *block = __libc_memalign(alignment, size);
        if (!block)
            return 12; // ENOMEM
        *memory = block;
        return 0;
    }
    void free(void *memory)
    {
        __libc_free(memory);
    }
    int pthread_mutex_lock(pthread_mutex_t *mutex)
    {
        countLock();
        return realMutexLock(mutex);
    }
    int pthread_mutex_trylock(pthread_mutex_t *mutex)
    {
        countLock();
        return realMutexTrylock(mutex);
    }
}

// The kernel's spin lock entries (KSPIN_LOCK is a ULONG_PTR, KIRQL a UCHAR); the queued and cancel
// spin locks come through these as well.
unsigned char KfAcquireSpinLock(unsigned long *lock)
{
    using Entry = unsigned char (*)(unsigned long *);
    static const Entry next = nextEntry<Entry>("_Z17KfAcquireSpinLockPm");
    countSpinLock();
    return next(lock);
}
void KeAcquireSpinLockAtDpcLevel(unsigned long *lock)
{
    using Entry = void (*)(unsigned long *);
    static const Entry next = nextEntry<Entry>("_Z27KeAcquireSpinLockAtDpcLevelPm");
    countSpinLock();
    next(lock);
}
// The framework's spin lock (a WDFSPINLOCK is a pointer to an opaque struct).
struct WDFSPINLOCK__;
void WdfSpinLockAcquire(WDFSPINLOCK__ *lock)
{
    using Entry = void (*)(WDFSPINLOCK__ *);
    static const Entry next = nextEntry<Entry>("_Z18WdfSpinLockAcquireP13WDFSPINLOCK__");
    countInto(g_frameworkSpinLocks);
    next(lock);
}
