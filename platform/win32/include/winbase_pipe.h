// Named pipes of the machine: "\\.\pipe\NAME", served by a process of the machine and opened by
// others with CreateFileW.
//
// A pipe lives while its server holds an instance; the machine's pipes are apart from every other
// machine's. The server's descriptor (from its security attributes; without one, SYSTEM, the
// administrators and the creator have full access and everyone else may read) is checked against
// each client's token and the access it asks for: ERROR_ACCESS_DENIED. A client finds
// ERROR_FILE_NOT_FOUND when no server has the name and ERROR_PIPE_BUSY while every instance is
// connected or not yet listening again; WaitNamedPipeW waits for a free one.
//
// Message mode: each WriteFile is one message; a ReadFile returns one message, or as much as fits
// with ERROR_MORE_DATA and the rest for the following reads. Byte mode reads what has arrived. A
// read or write on a pipe whose other end closed, or that the server disconnected, is
// ERROR_BROKEN_PIPE for reads and ERROR_NO_DATA for writes (a server instance without a client:
// ERROR_PIPE_LISTENING while it listens, else ERROR_PIPE_NOT_CONNECTED). Handles
// opened with FILE_FLAG_OVERLAPPED pend their ConnectNamedPipe, ReadFile and WriteFile with
// ERROR_IO_PENDING and complete through the OVERLAPPED and its event (GetOverlappedResult,
// CancelIo, CancelIoEx as for devices). Writes never wait for the reader beyond the buffer the
// system keeps.
//
// A client's security quality of service (SECURITY_SQOS_PRESENT with a SECURITY_ level in
// CreateFileW's flags; impersonation when absent) bounds what the server may do with its identity:
// ImpersonateNamedPipeClient gives the thread the client's token at that level, and at
// identification level the server can read it (OpenThreadToken, GetTokenInformation) but cannot
// act with it: opens made while impersonating fail with ERROR_BAD_IMPERSONATION_LEVEL.
#pragma once

#include "minwinbase.h"
#include "ntdef.h"
#include "winerror.h"

#define PIPE_ACCESS_INBOUND 0x00000001
#define PIPE_ACCESS_OUTBOUND 0x00000002
#define PIPE_ACCESS_DUPLEX 0x00000003
#define FILE_FLAG_FIRST_PIPE_INSTANCE 0x00080000

#define PIPE_TYPE_BYTE 0x00000000
#define PIPE_TYPE_MESSAGE 0x00000004
#define PIPE_READMODE_BYTE 0x00000000
#define PIPE_READMODE_MESSAGE 0x00000002
#define PIPE_WAIT 0x00000000
#define PIPE_NOWAIT 0x00000001
#define PIPE_ACCEPT_REMOTE_CLIENTS 0x00000000
#define PIPE_REJECT_REMOTE_CLIENTS 0x00000008
#define PIPE_UNLIMITED_INSTANCES 255

#define NMPWAIT_USE_DEFAULT_WAIT 0x00000000
#define NMPWAIT_NOWAIT 0x00000001
#define NMPWAIT_WAIT_FOREVER 0xffffffff

// CreateFileW's flags: the client's security quality of service.
#define SECURITY_ANONYMOUS (0 << 16)
#define SECURITY_IDENTIFICATION (1 << 16)
#define SECURITY_IMPERSONATION (2 << 16)
#define SECURITY_DELEGATION (3 << 16)
#define SECURITY_CONTEXT_TRACKING 0x00040000
#define SECURITY_EFFECTIVE_ONLY 0x00080000
#define SECURITY_SQOS_PRESENT 0x00100000
#define SECURITY_VALID_SQOS_FLAGS 0x001F0000

// INVALID_HANDLE_VALUE on failure. nMaxInstances 1 to 255 (PIPE_UNLIMITED_INSTANCES); one instance
// more than the first creator allowed is ERROR_PIPE_BUSY, a type or read mode other than the
// existing instances' ERROR_ACCESS_DENIED. nDefaultTimeOut (ms, 0 meaning 50) is what
// WaitNamedPipeW with NMPWAIT_USE_DEFAULT_WAIT waits.
HANDLE WINAPI CreateNamedPipeW(LPCWSTR lpName, DWORD dwOpenMode, DWORD dwPipeMode, DWORD nMaxInstances,
                               DWORD nOutBufferSize, DWORD nInBufferSize, DWORD nDefaultTimeOut,
                               LPSECURITY_ATTRIBUTES lpSecurityAttributes);
// Waits for a client (an overlapped handle with an OVERLAPPED: ERROR_IO_PENDING, then the event).
// ERROR_PIPE_CONNECTED when a client connected before the call (a success: the event is not set).
BOOL WINAPI ConnectNamedPipe(HANDLE hNamedPipe, LPOVERLAPPED lpOverlapped);
// Ends the instance's connection: unread data is lost, the client's next call is ERROR_BROKEN_PIPE,
// and the instance may connect again.
BOOL WINAPI DisconnectNamedPipe(HANDLE hNamedPipe);
// TRUE once an instance is free to connect (the caller's CreateFileW may still lose the race);
// ERROR_SEM_TIMEOUT when none came free in time, ERROR_FILE_NOT_FOUND when there is no such pipe.
// It looks again every 10 ms of the clock.
BOOL WINAPI WaitNamedPipeW(LPCWSTR lpNamedPipeName, DWORD nTimeOut);
// Read mode only (PIPE_READMODE_MESSAGE needs a message pipe: ERROR_INVALID_PARAMETER; PIPE_NOWAIT
// is not offered: ERROR_NOT_SUPPORTED); the collection count and time-out, which only remote byte
// pipes use, are ignored. A client's handle starts in byte read mode, as on Windows.
BOOL WINAPI SetNamedPipeHandleState(HANDLE hNamedPipe, LPDWORD lpMode, LPDWORD lpMaxCollectionCount,
                                    LPDWORD lpCollectDataTimeout);
BOOL WINAPI GetNamedPipeClientProcessId(HANDLE Pipe, PULONG ClientProcessId);
BOOL WINAPI GetNamedPipeServerProcessId(HANDLE Pipe, PULONG ServerProcessId);
// The calling thread takes the connected client's token at the client's level, once something was
// read from the client (else ERROR_CANNOT_IMPERSONATE, as at anonymous level).
BOOL WINAPI ImpersonateNamedPipeClient(HANDLE hNamedPipe);
