// The calls that files, devices and pipes share (CreateFileW, ReadFile, WriteFile, the overlapped
// results and cancellation) hand pipe handles here. Each answers nullopt for a handle or name that
// is no pipe's.
#pragma once

#include "winbase_io.h"

#include <optional>
#include <string_view>

namespace plat::win32::pipes
{

// "pipe\NAME" as it follows "\\.\" in a CreateFileW path.
bool isPipePath(std::wstring_view afterDevicePrefix);
HANDLE openClient(std::wstring_view afterDevicePrefix, DWORD desiredAccess, DWORD flagsAndAttributes);

std::optional<BOOL> read(HANDLE handle, LPVOID buffer, DWORD length, LPDWORD done, LPOVERLAPPED overlapped);
std::optional<BOOL> write(HANDLE handle, LPCVOID buffer, DWORD length, LPDWORD done, LPOVERLAPPED overlapped);
// True for a pipe handle: GetOverlappedResult treats it as a device file.
bool isPipeHandle(HANDLE handle);
// CancelIo (the calling thread's requests) and CancelIoEx (one OVERLAPPED, or all with null).
std::optional<BOOL> cancel(HANDLE handle, LPOVERLAPPED overlapped, bool callingThreadOnly);

} // namespace plat::win32::pipes
