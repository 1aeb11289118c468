// The run-time library's aligned heap blocks.
#include "malloc.h"

#include <cerrno>
#include <cstdlib>

void *_aligned_malloc(size_t size, size_t alignment)
{
    if (alignment == 0 || (alignment & (alignment - 1)) != 0)
    {
        errno = EINVAL;
        return nullptr;
    }
    // The C library wants at least a pointer's alignment and a size it divides.
    if (alignment < sizeof(void *))
        alignment = sizeof(void *);
    void *block = nullptr;
    int error = ::posix_memalign(&block, alignment, size ? size : 1);
    if (error != 0)
    {
        errno = error;
        return nullptr;
    }
    return block;
}

void _aligned_free(void *memblock)
{
    std::free(memblock);
}
