// The process heap. Blocks are tracked, so a foreign or twice-freed block is refused rather than
// corrupting the C heap.
#include "winbase_heap.h"
#include "winbase_io.h"

#include "plat/immortal.h"

#include <cstdlib>
#include <mutex>
#include <set>

namespace
{

// Allocation and release over the C heap, with one handle: the address of the shared ProcessHeap.
// HeapAlloc records each block it hands out, and HeapFree releases only what is still on record,
// both under the same lock.
struct ProcessHeap
{
    std::mutex lock;
    std::set<void *> blocks;
};
ProcessHeap &processHeap()
{
    return plat::immortal<ProcessHeap>();
}

HANDLE heapHandle()
{
    return reinterpret_cast<HANDLE>(&processHeap());
}

} // namespace

HANDLE WINAPI GetProcessHeap()
{
    return heapHandle();
}

LPVOID WINAPI HeapAlloc(HANDLE hHeap, DWORD dwFlags, SIZE_T dwBytes)
{
    if (hHeap != heapHandle())
    {
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    // A request for zero bytes gets one, so a null block can only mean that memory ran out.
    void *block = (dwFlags & HEAP_ZERO_MEMORY) ? std::calloc(dwBytes ? dwBytes : 1, 1)
                                               : std::malloc(dwBytes ? dwBytes : 1);
    if (!block)
    {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    ProcessHeap &heap = processHeap();
    std::lock_guard<std::mutex> guard(heap.lock);
    heap.blocks.insert(block);
    return block;
}

BOOL WINAPI HeapFree(HANDLE hHeap, DWORD dwFlags, LPVOID lpMem)
{
    if (hHeap != heapHandle())
    {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    if (!lpMem)
        return TRUE;
    ProcessHeap &heap = processHeap();
    {
        std::lock_guard<std::mutex> guard(heap.lock);
        // The record goes before the memory does: freed first, the address could be allocated and
        // recorded again by another thread.
        if (!heap.blocks.erase(lpMem))
        {
            SetLastError(ERROR_INVALID_PARAMETER);
            return FALSE;
        }
    }
    std::free(lpMem);
    return TRUE;
}
