// Libraries loaded at run time.
//
// "Kernel32.dll" (any case, with or without ".dll", or a path ending in it) is the platform
// itself: GetProcAddress finds the Win32 calls the platform offers by name; "msi.dll" is the
// platform's installer library (msiquery.h), by name and ordinal. Any other name is a
// file of the machine's drives, resolved as CreateFileW resolves paths (a bare name is looked for
// beside the program, then in the current directory, then in C:\Windows\System32), opened with
// dlopen; loading the same file again returns the same module and counts a reference, and
// FreeLibrary unloads it when the last reference goes. A file that is missing is
// ERROR_MOD_NOT_FOUND, one that is not a library ERROR_BAD_EXE_FORMAT; a name GetProcAddress
// cannot find is ERROR_PROC_NOT_FOUND.
#pragma once

#include "ntdef.h"
#include "winbase_files.h"

// A procedure of no particular type: void(void), the type a cast to the procedure's own type
// accepts without a warning of the compiler.
typedef void(WINAPI *FARPROC)();

// A library's DllMain (exported by that name, BOOL (HINSTANCE, DWORD reason, LPVOID reserved)) runs
// with DLL_PROCESS_ATTACH at its first load (FALSE fails the load with ERROR_DLL_INIT_FAILED), with
// DLL_PROCESS_DETACH at its last FreeLibrary (reserved NULL) and at process exit (reserved
// non-NULL) while it is still loaded.
#define DLL_PROCESS_DETACH 0
#define DLL_PROCESS_ATTACH 1
#define DLL_THREAD_ATTACH 2
#define DLL_THREAD_DETACH 3
HMODULE WINAPI LoadLibraryW(LPCWSTR lpLibFileName);
// An ordinal (a value below 0x10000) is found through the library's ordinal table
// (plat/win32/ordinal_table.h), msi.dll's through its own; a library without one, or without that
// ordinal, and Kernel32 give ERROR_PROC_NOT_FOUND.
FARPROC WINAPI GetProcAddress(HMODULE hModule, LPCSTR lpProcName);
// ERROR_INVALID_HANDLE for a module that is not loaded.
BOOL WINAPI FreeLibrary(HMODULE hLibModule);
