// Tokens: who a process of the machine is, and who a thread acts as.
//
// A process's token comes from its machine's kernel host, which knows it by the socket's peer
// credentials: SYSTEM for the processes it started as services, an elevated administrator for
// root, a standard user for every other Linux user. Nothing the process says about itself (its
// environment, its arguments) changes it. Without a host to ask, root is an administrator and
// everyone else a standard user (tests may set it, plat/win32/identity.h).
//
// A thread acts as its process unless it impersonates a pipe client (ImpersonateNamedPipeClient)
// until RevertToSelf. Token handles are closed with CloseHandle.
#pragma once

#include "accessmask.h"
#include "minwinbase.h"
#include "ntdef.h"
#include "winerror.h"

#define TOKEN_ASSIGN_PRIMARY 0x0001
#define TOKEN_DUPLICATE 0x0002
#define TOKEN_IMPERSONATE 0x0004
#define TOKEN_QUERY 0x0008
#define TOKEN_QUERY_SOURCE 0x0010
#define TOKEN_ADJUST_PRIVILEGES 0x0020
#define TOKEN_ADJUST_GROUPS 0x0040
#define TOKEN_ADJUST_DEFAULT 0x0080
#define TOKEN_ADJUST_SESSIONID 0x0100
#define TOKEN_ALL_ACCESS (STANDARD_RIGHTS_REQUIRED | 0x01FF)

typedef enum _SECURITY_IMPERSONATION_LEVEL
{
    SecurityAnonymous,
    SecurityIdentification,
    SecurityImpersonation,
    SecurityDelegation
} SECURITY_IMPERSONATION_LEVEL, *PSECURITY_IMPERSONATION_LEVEL;

typedef enum _TOKEN_TYPE
{
    TokenPrimary = 1,
    TokenImpersonation
} TOKEN_TYPE, *PTOKEN_TYPE;

// The classes offered by GetTokenInformation (others: ERROR_INVALID_PARAMETER).
typedef enum _TOKEN_INFORMATION_CLASS
{
    TokenUser = 1,
    TokenGroups = 2,
    TokenType = 8,
    TokenImpersonationLevel = 9,
    TokenElevation = 20,
} TOKEN_INFORMATION_CLASS, *PTOKEN_INFORMATION_CLASS;

typedef struct _TOKEN_ELEVATION
{
    DWORD TokenIsElevated;
} TOKEN_ELEVATION, *PTOKEN_ELEVATION;

typedef PVOID PSID;

typedef struct _SID_AND_ATTRIBUTES
{
    PSID Sid;
    DWORD Attributes;
} SID_AND_ATTRIBUTES, *PSID_AND_ATTRIBUTES;

// TokenUser: the record, then the SID it points at, in the caller's buffer.
typedef struct _TOKEN_USER
{
    SID_AND_ATTRIBUTES User;
} TOKEN_USER, *PTOKEN_USER;

// A privilege's number on this machine.
typedef struct _LUID
{
    DWORD LowPart;
    LONG HighPart;
} LUID, *PLUID;

typedef struct _LUID_AND_ATTRIBUTES
{
    LUID Luid;
    DWORD Attributes;
} LUID_AND_ATTRIBUTES, *PLUID_AND_ATTRIBUTES;

#ifndef ANYSIZE_ARRAY
#define ANYSIZE_ARRAY 1
#endif

typedef struct _TOKEN_PRIVILEGES
{
    DWORD PrivilegeCount;
    LUID_AND_ATTRIBUTES Privileges[ANYSIZE_ARRAY];
} TOKEN_PRIVILEGES, *PTOKEN_PRIVILEGES;

#define SE_PRIVILEGE_ENABLED_BY_DEFAULT 0x00000001L
#define SE_PRIVILEGE_ENABLED 0x00000002L
#define SE_PRIVILEGE_REMOVED 0x00000004L

#define SE_SECURITY_NAME L"SeSecurityPrivilege"
#define SE_BACKUP_NAME L"SeBackupPrivilege"
#define SE_RESTORE_NAME L"SeRestorePrivilege"
#define SE_SHUTDOWN_NAME L"SeShutdownPrivilege"
#define SE_CHANGE_NOTIFY_NAME L"SeChangeNotifyPrivilege"
#define SE_MANAGE_VOLUME_NAME L"SeManageVolumePrivilege"

// The calling thread's pseudo handle.
HANDLE WINAPI GetCurrentThread();
// ProcessHandle: the current process's pseudo handle (INVALID_HANDLE_VALUE) only.
BOOL WINAPI OpenProcessToken(HANDLE ProcessHandle, DWORD DesiredAccess, PHANDLE TokenHandle);
// ERROR_NO_TOKEN when the thread does not impersonate. OpenAsSelf is accepted and changes nothing.
BOOL WINAPI OpenThreadToken(HANDLE ThreadHandle, DWORD DesiredAccess, BOOL OpenAsSelf, PHANDLE TokenHandle);
// ERROR_INSUFFICIENT_BUFFER with the size in *ReturnLength when the buffer is too small. TokenGroups
// gives a TOKEN_GROUPS (winbase_sid.h): BUILTIN\Administrators is among them for SYSTEM and elevated
// administrators (root), not for standard users.
BOOL WINAPI GetTokenInformation(HANDLE TokenHandle, TOKEN_INFORMATION_CLASS TokenInformationClass,
                                LPVOID TokenInformation, DWORD TokenInformationLength, PDWORD ReturnLength);
// Privileges: each kind of token holds its own set (SYSTEM and elevated administrators the volume,
// backup, restore, security and shutdown privileges; standard users shutdown and change-notify
// only, as on a workstation), enabled or not per process. machine.json's "shutdown":
// "privilege-withheld" takes the shutdown privilege from everyone but SYSTEM. lpSystemName must be NULL (this
// machine); an unknown name is ERROR_NO_SUCH_PRIVILEGE.
BOOL WINAPI LookupPrivilegeValueW(LPCWSTR lpSystemName, LPCWSTR lpName, PLUID lpLuid);
// Needs a token opened with TOKEN_ADJUST_PRIVILEGES (else ERROR_ACCESS_DENIED). Enables or disables
// those of NewState the token holds; TRUE even when some are not held, with ERROR_NOT_ALL_ASSIGNED as
// the last error (ERROR_SUCCESS when all were). PreviousState, when given, receives the changed
// privileges' former state (ERROR_INSUFFICIENT_BUFFER with the size needed when it does not fit).
BOOL WINAPI AdjustTokenPrivileges(HANDLE TokenHandle, BOOL DisableAllPrivileges, PTOKEN_PRIVILEGES NewState,
                                  DWORD BufferLength, PTOKEN_PRIVILEGES PreviousState, PDWORD ReturnLength);
// Ends the calling thread's impersonation.
BOOL WINAPI RevertToSelf();
