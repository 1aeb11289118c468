// The process heap: blocks a program allocates for system calls' answers and frees itself.
#pragma once

#include "ntdef.h"

#define HEAP_NO_SERIALIZE 0x00000001
#define HEAP_GENERATE_EXCEPTIONS 0x00000004
#define HEAP_ZERO_MEMORY 0x00000008

// One heap per process; its handle is the only one HeapAlloc and HeapFree take.
HANDLE WINAPI GetProcessHeap();
// NULL with ERROR_NOT_ENOUGH_MEMORY (no exception, whatever the flags ask) or ERROR_INVALID_HANDLE.
LPVOID WINAPI HeapAlloc(HANDLE hHeap, DWORD dwFlags, SIZE_T dwBytes);
// A null block is freed successfully; one this heap did not hand out is ERROR_INVALID_PARAMETER.
BOOL WINAPI HeapFree(HANDLE hHeap, DWORD dwFlags, LPVOID lpMem);
