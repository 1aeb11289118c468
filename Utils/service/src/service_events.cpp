/*
 * Writes the service's entries to the event log, opening and closing the source for each one, and
 * registers that source in the registry so that the log's viewer can find the message texts.
 */
#include "service_defs.h"

#include "winbase_eventlog.h"

#include <string>

void WriteServiceEvent(WORD type, DWORD identifier, LPCWSTR insert)
{
    HANDLE source = RegisterEventSourceW(nullptr, QUOR_SERVICE_NAME);
    if (!source)
        return;
    LPCWSTR strings[1] = {insert};
    ReportEventW(source, type, 0, identifier, nullptr, insert ? 1 : 0, 0, insert ? strings : nullptr,
                 nullptr);
    DeregisterEventSource(source);
}

void RegisterServiceEventSource()
{
    HKEY key = nullptr;
    DWORD disposition = 0;
    if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, QUOR_EVENT_SOURCE_KEY, 0, nullptr, 0,
                        KEY_ALL_ACCESS | KEY_WOW64_64KEY, nullptr, &key, &disposition) != ERROR_SUCCESS)
        return;
    DWORD type = 0, size = 0;
    // A null data pointer only asks whether the value exists; an existing one stays as it is,
    // whatever it holds.
    if (RegQueryValueExW(key, L"EventMessageFile", nullptr, &type, nullptr, &size) != ERROR_SUCCESS)
    {
        WCHAR module[MAX_PATH] = {};
        DWORD length = GetModuleFileNameW(nullptr, module, MAX_PATH);
        if (length && length < MAX_PATH)
        {
            // The size is in bytes and includes the NUL: a path of 20 characters is stored as 42
            // bytes.
            RegSetValueExW(key, L"EventMessageFile", 0, REG_EXPAND_SZ, reinterpret_cast<const BYTE *>(module),
                           (length + 1) * sizeof(WCHAR));
            DWORD types = EVENTLOG_ERROR_TYPE | EVENTLOG_WARNING_TYPE | EVENTLOG_INFORMATION_TYPE;
            RegSetValueExW(key, L"TypesSupported", 0, REG_DWORD, reinterpret_cast<const BYTE *>(&types),
                           sizeof(types));
        }
    }
    RegCloseKey(key);
}
