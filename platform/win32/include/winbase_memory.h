// The local heap: blocks that system calls hand out and callers free with LocalFree.
#pragma once

#include "ntdef.h"

typedef HANDLE HLOCAL;

#define LMEM_FIXED 0x0000
#define LMEM_ZEROINIT 0x0040
#define LPTR (LMEM_FIXED | LMEM_ZEROINIT)

// LMEM_FIXED blocks only (other flags: ERROR_INVALID_PARAMETER); NULL with
// ERROR_NOT_ENOUGH_MEMORY.
HLOCAL WINAPI LocalAlloc(UINT uFlags, SIZE_T uBytes);
// NULL on success; hMem itself, with ERROR_INVALID_HANDLE, for a block this heap did not hand out.
HLOCAL WINAPI LocalFree(HLOCAL hMem);
