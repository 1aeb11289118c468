// The time of day, from the platform's clock (plat::Clock::systemTime), so a test that sets or
// advances the virtual clock sets the time programs read.
//
// The machine's time zone is UTC: local time equals system time, and GetTimeZoneInformation
// reports a bias of 0 with no daylight saving (TIME_ZONE_ID_UNKNOWN).
#pragma once

#include "minwinbase.h"
#include "ntdef.h"

typedef struct _SYSTEMTIME
{
    WORD wYear;
    WORD wMonth;
    WORD wDayOfWeek; // 0 = Sunday
    WORD wDay;
    WORD wHour;
    WORD wMinute;
    WORD wSecond;
    WORD wMilliseconds;
} SYSTEMTIME, *PSYSTEMTIME, *LPSYSTEMTIME;

typedef struct _TIME_ZONE_INFORMATION
{
    LONG Bias; // minutes: UTC = local time + Bias
    WCHAR StandardName[32];
    SYSTEMTIME StandardDate;
    LONG StandardBias;
    WCHAR DaylightName[32];
    SYSTEMTIME DaylightDate;
    LONG DaylightBias;
} TIME_ZONE_INFORMATION, *PTIME_ZONE_INFORMATION, *LPTIME_ZONE_INFORMATION;

#define TIME_ZONE_ID_INVALID ((DWORD)0xFFFFFFFF)
#define TIME_ZONE_ID_UNKNOWN 0
#define TIME_ZONE_ID_STANDARD 1
#define TIME_ZONE_ID_DAYLIGHT 2

void WINAPI GetSystemTime(LPSYSTEMTIME lpSystemTime);
// FALSE with ERROR_INVALID_PARAMETER for a field out of range (a month of 13, February 30, a year
// before 1601 or after 30827); the day of the week is not read.
BOOL WINAPI SystemTimeToFileTime(const SYSTEMTIME *lpSystemTime, LPFILETIME lpFileTime);
void WINAPI GetLocalTime(LPSYSTEMTIME lpSystemTime);
DWORD WINAPI GetTimeZoneInformation(LPTIME_ZONE_INFORMATION lpTimeZoneInformation);

// Milliseconds since the machine booted (the kernel host's boot, on the platform's clock); the
// 32-bit count wraps after 49.7 days. A process outside a running machine counts from its own start.
DWORD WINAPI GetTickCount();
ULONGLONG WINAPI GetTickCount64();
