// The run-time library's aligned heap blocks, beside the C library's own malloc.h.
#pragma once

#include_next <malloc.h>

#include <cstddef>

// A block of size bytes whose address is a multiple of alignment (a power of two); NULL with errno
// EINVAL for an alignment that is not one, ENOMEM when there is no memory. Freed only by
// _aligned_free.
void *_aligned_malloc(size_t size, size_t alignment);
// NULL is ignored.
void _aligned_free(void *memblock);
