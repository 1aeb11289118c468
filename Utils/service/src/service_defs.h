// Names, registry places and event identifiers of the cache service.
#pragma once

#include "windows.h"

#define QUOR_SERVICE_NAME L"PelmoraSvc"
#define QUOR_SERVICE_DISPLAY_NAME L"ZANDOVA Orvalis Service"
#define QUOR_STARTED_EVENT_NAME L"{FBA953C0-ED5A-48bd-9803-4053F7CDC294}"

#define QUOR_SERVICE_KEY L"Software\\ZANDOVA\\Orvalis\\Service"
#define QUOR_SETUP_KEY L"Software\\ZANDOVA\\Orvalis\\Setup"
#define QUOR_NVC_TARGET_KEY L"Software\\ZANDOVA\\Orvalis\\NVC\\Target"
#define QUOR_DRIVER_PARAMETERS_KEY L"System\\CurrentControlSet\\Services\\Pelmora\\Parameters"
#define QUOR_EVENT_SOURCE_KEY L"SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\PelmoraSvc"

// The service's longest wait for the status record's mutex: readers keep it for a copy only, and
// anyone who may wait on it may also keep it.
#define QUOR_INFO_VIEW_MUTEX_WAIT_MS 1000

// The self-stop's longest wait for the service's RUNNING report: the manager refuses a stop to a
// starting service, and a refused stop would leave it running for good.
#define QUOR_RUNNING_REPORT_WAIT_MS 30000

// Bit 14 of the driver's flags_override: the RAM-only configuration, which runs without the NVC.
#define QUOR_FLAGS_OVERRIDE_RAM_ONLY 0x4000

// Event identifiers as written, severity bits included; the low 16 bits number the message texts.
#define MSG_THREAD_FAILED 0xC000006CUL           // 108
#define MSG_SERVICE_STARTED 0x400003E8UL         // 1000
#define MSG_SERVICE_STOPPED 0x400003E9UL         // 1001
#define MSG_HANDLER_FAILED 0x800003EAUL          // 1002
#define MSG_UNKNOWN_CONTROL 0x800003EBUL         // 1003
#define MSG_SHUTDOWN_HANDLER_FAILED 0xC000044CUL // 1100
#define MSG_EVENT_FAILED 0xC000044DUL            // 1101
#define MSG_PIPE_FAILED 0xC000044FUL             // 1103
#define MSG_CACHE_ENABLED 0x400007D0UL           // 2000
#define MSG_CACHE_DISABLED 0x400007D1UL          // 2001
#define MSG_CACHE_NOT_WORKING 0x400007D4UL       // 2004
#define MSG_CACHE_IS_ENABLED 0x400007D5UL        // 2005
#define MSG_CACHE_IS_DISABLED 0x400007D6UL       // 2006
#define MSG_CACHE_DATA_DELETED 0x80000898UL      // 2200
#define MSG_TARGET_REFUSED 0xC00008FCUL          // 2300

// One event of the source "PelmoraSvc", with no insert or one; a source that cannot be registered
// skips it silently.
void WriteServiceEvent(WORD type, DWORD identifier, LPCWSTR insert = nullptr);

// Registers the source's message file (this program) when the source has none yet.
void RegisterServiceEventSource();

// A REG_DWORD of HKLM (64-bit view): FALSE when the key or value is missing or of another type or size.
BOOL ReadMachineDword(LPCWSTR key, LPCWSTR name, DWORD *value);
