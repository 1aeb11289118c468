// Counts heap allocations, mutex acquisitions and spin lock acquisitions (the kernel's, the
// framework's among them) of the whole process while counting is on. Linked into a benchmark program only:
// its definitions of malloc and pthread_mutex_lock take the place of the C library's for every library
// of the process, and pass each call on to the library's own. Spin locks are counted by the kernel
// substitute itself, which reports every acquisition, also those its libraries make of their own locks.
#include "call_counters.h"

#include "plat/nt/spin_lock_counts.h"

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
void countSpinLock(plat::nt::SpinLockKind kind)
{
    countInto(kind == plat::nt::SpinLockKind::Framework ? g_frameworkSpinLocks : g_spinLocks);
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
    plat::nt::countSpinLocks(countSpinLock);
}
CallCounts stopCounting()
{
    g_counting.store(false);
    plat::nt::countSpinLocks(nullptr);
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
