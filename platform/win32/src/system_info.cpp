// The system folder and the tick count.
#include "win_paths.h"
#include "windows.h"

#include "plat/clock.h"

#include <cstring>
#include <cwchar>
#include <fstream>
#include <string>

namespace
{

constexpr wchar_t kSystemDirectory[] = L"C:\\Windows\\System32";

// The system time of the machine's boot, from the file the kernel host writes at boot; the
// process's own start when there is no running machine.
plat::Ticks bootTime()
{
    if (auto machine = plat::win32::machineFolder())
    {
        std::ifstream in(*machine / "run" / "boot-time");
        long long ticks = 0;
        if (in >> ticks && ticks > 0)
            return ticks;
    }
    return plat::Clock::get().systemTime() - plat::Clock::get().now();
}

} // namespace

UINT WINAPI GetSystemDirectoryW(LPWSTR lpBuffer, UINT uSize)
{
    constexpr UINT length = sizeof(kSystemDirectory) / sizeof(wchar_t) - 1;
    if (!lpBuffer || uSize <= length)
        return length + 1;
    std::wmemcpy(lpBuffer, kSystemDirectory, length + 1);
    return length;
}

ULONGLONG WINAPI GetTickCount64()
{
    plat::Ticks since = plat::Clock::get().systemTime() - bootTime();
    return since > 0 ? static_cast<ULONGLONG>(since / plat::kTicksPerMillisecond) : 0;
}

DWORD WINAPI GetTickCount()
{
    return static_cast<DWORD>(GetTickCount64());
}

void WINAPI GetStartupInfoW(LPSTARTUPINFOW lpStartupInfo)
{
    if (!lpStartupInfo)
        return;
    std::memset(lpStartupInfo, 0, sizeof(*lpStartupInfo));
    lpStartupInfo->cb = sizeof(*lpStartupInfo);
}
