// Asks the machine to restart as a program does: the shutdown privilege enabled, then
// InitiateSystemShutdownW. Exits with 0, or the error of the step that failed.
#include "windows.h"

int main()
{
    HANDLE token;
    if (!OpenProcessToken(INVALID_HANDLE_VALUE, TOKEN_ADJUST_PRIVILEGES | TOKEN_QUERY, &token))
        return static_cast<int>(GetLastError());
    TOKEN_PRIVILEGES enable{1, {{{0, 0}, SE_PRIVILEGE_ENABLED}}};
    if (!LookupPrivilegeValueW(nullptr, SE_SHUTDOWN_NAME, &enable.Privileges[0].Luid) ||
        !AdjustTokenPrivileges(token, FALSE, &enable, 0, nullptr, nullptr))
        return static_cast<int>(GetLastError());
    CloseHandle(token);
    if (!InitiateSystemShutdownW(nullptr, nullptr, 0, FALSE, TRUE))
        return static_cast<int>(GetLastError());
    return 0;
}
