// The time of day from the platform's clock; the machine's zone is UTC.
#include "winbase_time.h"
#include "winerror.h"

#include "winbase_io.h"

#include "plat/clock.h"

#include <chrono>
#include <cstring>
#include <cwchar>

namespace
{

// 100 ns ticks from 1601-01-01 to 1970-01-01.
constexpr plat::Ticks kUnixEpoch = 116444736000000000LL;

// The arithmetic is done on ticks since 1970, because the std::chrono calendar types count days
// from there, and each field is then cut out of what is left of the day.
void split(plat::Ticks ticks, SYSTEMTIME &out)
{
    using namespace std::chrono;
    plat::Ticks sinceUnix = ticks - kUnixEpoch;
    plat::Ticks perDay = plat::kTicksPerSecond * 86400;
    plat::Ticks days = sinceUnix / perDay;
    plat::Ticks rest = sinceUnix % perDay;
    // Division rounds toward zero, so a time before 1970 leaves a negative remainder; borrowing a
    // day puts it back in range. One second before 1970 gives days 0 and rest of -1 s, which
    // becomes day -1 and 86399 s: 1969-12-31 23:59:59.
    if (rest < 0)
    {
        rest += perDay;
        --days;
    }
    sys_days day{std::chrono::days(days)};
    year_month_day date{day};
    out.wYear = static_cast<WORD>(static_cast<int>(date.year()));
    out.wMonth = static_cast<WORD>(static_cast<unsigned>(date.month()));
    out.wDay = static_cast<WORD>(static_cast<unsigned>(date.day()));
    out.wDayOfWeek = static_cast<WORD>(weekday(day).c_encoding());
    plat::Ticks seconds = rest / plat::kTicksPerSecond;
    out.wHour = static_cast<WORD>(seconds / 3600);
    out.wMinute = static_cast<WORD>(seconds / 60 % 60);
    out.wSecond = static_cast<WORD>(seconds % 60);
    out.wMilliseconds = static_cast<WORD>(rest % plat::kTicksPerSecond / plat::kTicksPerMillisecond);
}

} // namespace

void WINAPI GetSystemTime(LPSYSTEMTIME lpSystemTime)
{
    if (lpSystemTime)
        split(plat::Clock::get().systemTime(), *lpSystemTime);
}

void WINAPI GetLocalTime(LPSYSTEMTIME lpSystemTime)
{
    GetSystemTime(lpSystemTime);
}

DWORD WINAPI GetTimeZoneInformation(LPTIME_ZONE_INFORMATION lpTimeZoneInformation)
{
    if (!lpTimeZoneInformation)
        return TIME_ZONE_ID_INVALID;
    // The zeroed structure means no bias and no daylight switch dates, which agrees with the
    // TIME_ZONE_ID_UNKNOWN returned below.
    std::memset(lpTimeZoneInformation, 0, sizeof(*lpTimeZoneInformation));
    std::wcscpy(lpTimeZoneInformation->StandardName, L"Coordinated Universal Time");
    std::wcscpy(lpTimeZoneInformation->DaylightName, L"Coordinated Universal Time");
    return TIME_ZONE_ID_UNKNOWN;
}

BOOL WINAPI SystemTimeToFileTime(const SYSTEMTIME *lpSystemTime, LPFILETIME lpFileTime)
{
    using namespace std::chrono;
    if (!lpSystemTime || !lpFileTime)
        return FALSE;
    const SYSTEMTIME &t = *lpSystemTime;
    year_month_day date{year(t.wYear), month(t.wMonth), day(t.wDay)};
    // date.ok() refuses days the month lacks, such as 30 February. The lower year bound keeps the
    // tick count from going negative. wDayOfWeek is not read, so a wrong weekday does no harm.
    if (t.wYear < 1601 || t.wYear > 30827 || !date.ok() || t.wHour > 23 || t.wMinute > 59 || t.wSecond > 59 ||
        t.wMilliseconds > 999)
    {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    plat::Ticks days = sys_days(date).time_since_epoch().count();
    // 1970-01-02 00:00:01 gives days = 1, so the result is kUnixEpoch plus 86401 seconds' worth of
    // ticks.
    plat::Ticks ticks = kUnixEpoch + days * 86400 * plat::kTicksPerSecond +
                        (t.wHour * 3600 + t.wMinute * 60 + t.wSecond) * plat::kTicksPerSecond +
                        t.wMilliseconds * plat::kTicksPerMillisecond;
    lpFileTime->dwLowDateTime = static_cast<DWORD>(ticks);
    lpFileTime->dwHighDateTime = static_cast<DWORD>(static_cast<uint64_t>(ticks) >> 32);
    return TRUE;
}
