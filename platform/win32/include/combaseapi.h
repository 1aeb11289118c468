// The COM task allocator: memory that one component allocates and another frees.
//
// Failure injection for tests: plat/win32/task_memory.h.
#pragma once

#include "ntdef.h"

// NULL when the memory cannot be had (or an injected failure); a size of 0 gives a valid block.
LPVOID WINAPI CoTaskMemAlloc(SIZE_T cb);
// NULL pv allocates; a size of 0 frees pv and returns NULL. On failure pv is left as it was.
LPVOID WINAPI CoTaskMemRealloc(LPVOID pv, SIZE_T cb);
void WINAPI CoTaskMemFree(LPVOID pv);
