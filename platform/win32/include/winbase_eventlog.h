// The event log: a program registers an event source and reports events to the machine's
// Application log, kept in the machine folder (eventlog/Application.evt) and shared by every process.
//
// An event's text is not stored: a reader resolves the identifier, as the event viewer does, in the
// string table of the source's message file (the EventMessageFile value of
// SYSTEM\CurrentControlSet\Services\EventLog\Application\<source>; see plat/win32/event_log.h).
#pragma once

#include "ntdef.h"
#include "winerror.h"

#ifndef PSID_DEFINED
#define PSID_DEFINED
typedef PVOID PSID;
#endif

#define EVENTLOG_SUCCESS 0x0000
#define EVENTLOG_ERROR_TYPE 0x0001
#define EVENTLOG_WARNING_TYPE 0x0002
#define EVENTLOG_INFORMATION_TYPE 0x0004
#define EVENTLOG_AUDIT_SUCCESS 0x0008
#define EVENTLOG_AUDIT_FAILURE 0x0010

// lpUNCServerName must be NULL (this machine: else RPC_S_SERVER_UNAVAILABLE). Any source name is
// accepted, registered or not, as on Windows. No machine: ERROR_FILE_NOT_FOUND.
HANDLE WINAPI RegisterEventSourceW(LPCWSTR lpUNCServerName, LPCWSTR lpSourceName);
BOOL WINAPI DeregisterEventSource(HANDLE hEventLog);
// Appends one record: type, category, the whole identifier (severity and customer bits included),
// the insertion strings and the raw data. The user SID is not kept. An unknown type is
// ERROR_INVALID_PARAMETER.
BOOL WINAPI ReportEventW(HANDLE hEventLog, WORD wType, WORD wCategory, DWORD dwEventID, PSID lpUserSid,
                         WORD wNumStrings, DWORD dwDataSize, LPCWSTR *lpStrings, LPVOID lpRawData);
