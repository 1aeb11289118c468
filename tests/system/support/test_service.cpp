// A service program for the system tests: it registers its event source, writes who it runs as,
// answers the stop and shutdown controls and writes an event for every other control it gets.
#include "windows.h"

#include "plat/win32/identity.h"
#include "plat/win32/string_table.h"

#include <string>

// Windows' service dispatcher takes over the thread of main and runs serviceMain, which announces
// itself and then blocks on g_stop. A stop or shutdown reaches handler, which sets that event so
// that serviceMain can write its last event and report the stopped state. Both report through the
// shared g_status and g_handle.
PLAT_STRING_TABLE_ENTRY(1, u8"%1 started as %2");
PLAT_STRING_TABLE_ENTRY(2, u8"%1 received control %2");
PLAT_STRING_TABLE_ENTRY(3, u8"%1 is shutting down");
PLAT_STRING_TABLE_ENTRY(4, u8"%1 stopped");

namespace
{

std::wstring g_name;
SERVICE_STATUS_HANDLE g_handle;
SERVICE_STATUS g_status = {SERVICE_WIN32_OWN_PROCESS, SERVICE_STOPPED, 0, 0, 0, 0, 0};
HANDLE g_stop;

void event(DWORD id, const std::wstring &insert = L"")
{
    HANDLE source = RegisterEventSourceW(nullptr, L"TestSvc");
    LPCWSTR strings[] = {g_name.c_str(), insert.c_str()};
    // The high bits mark the event as informational and the low 16 select the text, so id 2 is
    // logged as 0x40000002. Both strings go along even where the text uses only %1.
    ReportEventW(source, EVENTLOG_INFORMATION_TYPE, 0, 0x40000000 | id, nullptr, 2, 0, strings, nullptr);
    DeregisterEventSource(source);
}

void registerSource()
{
    wchar_t self[MAX_PATH];
    DWORD length = GetModuleFileNameW(nullptr, self, MAX_PATH);
    HKEY key;
    if (RegCreateKeyExW(HKEY_LOCAL_MACHINE,
                        L"SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\TestSvc", 0, nullptr, 0,
                        KEY_ALL_ACCESS, nullptr, &key, nullptr) != ERROR_SUCCESS)
        return;
    // The program names itself as message file because the texts above are built into it. The
    // length leaves out the terminator, hence the + 1.
    RegSetValueExW(key, L"EventMessageFile", 0, REG_EXPAND_SZ, reinterpret_cast<const BYTE *>(self),
                   (length + 1) * sizeof(wchar_t));
    RegCloseKey(key);
}

void report(DWORD state)
{
    g_status.dwCurrentState = state;
    // While the start is pending no control is accepted, so no stop can arrive before the source
    // is registered.
    g_status.dwControlsAccepted =
        state == SERVICE_START_PENDING ? 0 : SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN;
    SetServiceStatus(g_handle, &g_status);
}

DWORD WINAPI handler(DWORD control, DWORD, LPVOID, LPVOID)
{
    if (control == SERVICE_CONTROL_STOP || control == SERVICE_CONTROL_SHUTDOWN)
    {
        if (control == SERVICE_CONTROL_SHUTDOWN)
            event(3);
        // Must come before SetEvent: once woken, serviceMain may report SERVICE_STOPPED, which a
        // late pending state would overwrite.
        report(SERVICE_STOP_PENDING);
        SetEvent(g_stop);
    }
    else if (control != SERVICE_CONTROL_INTERROGATE)
        event(2, std::to_wstring(control));
    return NO_ERROR;
}

void WINAPI serviceMain(DWORD argc, LPWSTR *argv)
{
    g_name = argc > 0 ? argv[0] : L"?";
    g_handle = RegisterServiceCtrlHandlerExW(g_name.c_str(), handler, nullptr);
    report(SERVICE_START_PENDING);
    registerSource();
    event(1, plat::win32::processToken().user().toString());
    report(SERVICE_RUNNING);
    WaitForSingleObject(g_stop, INFINITE);
    event(4);
    report(SERVICE_STOPPED);
}

} // namespace

int main()
{
    // Manual reset, so a stop that comes before serviceMain waits still ends the wait.
    g_stop = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    SERVICE_TABLE_ENTRYW table[] = {{const_cast<LPWSTR>(L"TestSvc"), serviceMain}, {nullptr, nullptr}};
    return StartServiceCtrlDispatcherW(table) ? 0 : static_cast<int>(GetLastError());
}
