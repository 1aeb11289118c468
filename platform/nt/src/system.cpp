// The machine-level settings of the kernel (version, safe mode, time zone), kernel time and
// calendar conversions, the kernel stack, processors, and the leak check.
#include "ntddk.h"
#include "plat/clock.h"
#include "plat/fatal.h"
#include "plat/nt/kernel.h"
#include "plat/nt/object.h"

#include <pthread.h>
#include <sched.h>

#include <chrono>
#include <cstdio>
#include <mutex>
#include <thread>

namespace
{
std::mutex g_settingsLock;
plat::nt::SystemSettings g_settings;
ULONG g_safeBootMode = 0;

[[gnu::tls_model("initial-exec")]] thread_local int t_criticalRegions = 0;
[[gnu::tls_model("initial-exec")]] thread_local bool t_stackOverridden = false;
[[gnu::tls_model("initial-exec")]] thread_local size_t t_stackOverride = 0;

constexpr LONGLONG kTicksPerDay = 864000000000LL;
// Days from 1601-01-01 to 1970-01-01.
constexpr LONGLONG kDays1601To1970 = 134774;

// Civil date from days since 1970-01-01 (proleptic Gregorian).
void civilFromDays(LONGLONG z, LONGLONG &y, unsigned &m, unsigned &d)
{
    z += 719468;
    const LONGLONG era = (z >= 0 ? z : z - 146096) / 146097;
    const unsigned doe = static_cast<unsigned>(z - era * 146097);
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    y = static_cast<LONGLONG>(yoe) + era * 400;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    d = doy - (153 * mp + 2) / 5 + 1;
    m = mp < 10 ? mp + 3 : mp - 9;
    y += (m <= 2);
}

LONGLONG daysFromCivil(LONGLONG y, unsigned m, unsigned d)
{
    y -= m <= 2;
    const LONGLONG era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<LONGLONG>(doe) - 719468;
}

bool isLeap(LONGLONG y)
{
    return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
}
} // namespace

PULONG InitSafeBootMode = &g_safeBootMode;

namespace plat::nt
{

void configure(const SystemSettings &settings)
{
    std::lock_guard<std::mutex> guard(g_settingsLock);
    g_settings = settings;
    g_safeBootMode = settings.safeBootMode;
}

SystemSettings settings()
{
    std::lock_guard<std::mutex> guard(g_settingsLock);
    return g_settings;
}

void setRemainingStackOverride(std::optional<size_t> bytes)
{
    t_stackOverridden = bytes.has_value();
    t_stackOverride = bytes.value_or(0);
}

KernelMark kernelMark()
{
    return {poolSequence(), threadSequence(), openHandleCount()};
}

std::string LeakReport::text() const
{
    std::string result;
    for (const auto &line : lines)
        result += line + "\n";
    return result;
}

LeakReport checkKernelLeaks(const KernelMark &since)
{
    LeakReport report;
    char line[256];
    for (const PoolBlock &block : poolBlocksSince(since.pool))
    {
        std::snprintf(line, sizeof(line), "pool block of %zu bytes with tag '%s' (after mark %llu) was not freed",
                      block.size, tagName(block.tag).c_str(), static_cast<unsigned long long>(block.sequence));
        report.lines.push_back(line);
    }
    for (const ThreadInfo &thread : liveSystemThreadsSince(since.threads))
    {
        std::snprintf(line, sizeof(line), "system thread %llu (start routine %p) is still running",
                      static_cast<unsigned long long>(thread.sequence), thread.startRoutine);
        report.lines.push_back(line);
    }
    size_t handles = openHandleCount();
    if (handles > since.handles)
    {
        std::snprintf(line, sizeof(line), "%zu kernel handles were not closed", handles - since.handles);
        report.lines.push_back(line);
    }
    return report;
}

} // namespace plat::nt

void KeEnterCriticalRegion()
{
    ++t_criticalRegions;
}

void KeLeaveCriticalRegion()
{
    if (--t_criticalRegions < 0)
        plat::violation("KeLeaveCriticalRegion without a matching KeEnterCriticalRegion");
}

// ---- version and processors ----

NTSTATUS RtlGetVersion(PRTL_OSVERSIONINFOW info)
{
    if (!info || info->dwOSVersionInfoSize < sizeof(RTL_OSVERSIONINFOW))
        return STATUS_INVALID_PARAMETER;
    plat::nt::SystemSettings s = plat::nt::settings();
    info->dwMajorVersion = s.majorVersion;
    info->dwMinorVersion = s.minorVersion;
    info->dwBuildNumber = s.buildNumber;
    info->dwPlatformId = VER_PLATFORM_WIN32_NT;
    info->szCSDVersion[0] = L'\0';
    return STATUS_SUCCESS;
}

BOOLEAN RtlIsNtDdiVersionAvailable(ULONG version)
{
    plat::nt::SystemSettings s = plat::nt::settings();
    ULONG running = (s.majorVersion << 24) | ((s.minorVersion & 0xFF) << 16);
    return running >= (version & 0xFFFF0000u);
}

BOOLEAN WdmlibRtlIsNtDdiVersionAvailable(ULONG version)
{
    return RtlIsNtDdiVersionAvailable(version);
}

ULONG KeGetCurrentProcessorNumber()
{
    int cpu = sched_getcpu();
    return cpu < 0 ? 0 : static_cast<ULONG>(cpu);
}

ULONG KeQueryActiveProcessorCount(PKAFFINITY activeProcessors)
{
    ULONG count = std::max(1u, std::thread::hardware_concurrency());
    if (activeProcessors)
        *activeProcessors = count >= sizeof(KAFFINITY) * 8 ? ~KAFFINITY(0) : (KAFFINITY(1) << count) - 1;
    return count;
}

// ---- the kernel stack ----

void IoGetStackLimits(PULONG_PTR lowLimit, PULONG_PTR highLimit)
{
    auto here = reinterpret_cast<ULONG_PTR>(__builtin_frame_address(0));
    // A thread's stack does not move; asking glibc each time costs a read of /proc/self/maps on the
    // main thread, and the I/O paths ask on every request.
    [[gnu::tls_model("initial-exec")]] thread_local ULONG_PTR t_low = 0, t_high = 0;
    if (!t_high)
    {
        pthread_attr_t attr;
        void *base = nullptr;
        size_t size = 0;
        if (pthread_getattr_np(pthread_self(), &attr) == 0)
        {
            pthread_attr_getstack(&attr, &base, &size);
            pthread_attr_destroy(&attr);
        }
        t_low = reinterpret_cast<ULONG_PTR>(base);
        t_high = t_low + size;
    }
    ULONG_PTR low = t_low;
    ULONG_PTR high = t_high;
    if (t_stackOverridden)
        low = here > t_stackOverride ? here - t_stackOverride : 0;
    *lowLimit = low;
    *highLimit = high;
}

ULONG_PTR IoGetRemainingStackSize()
{
    if (t_stackOverridden)
        return t_stackOverride;
    ULONG_PTR low, high;
    IoGetStackLimits(&low, &high);
    return reinterpret_cast<ULONG_PTR>(__builtin_frame_address(0)) - low;
}

// ---- time ----

void KeQuerySystemTime(PLARGE_INTEGER currentTime)
{
    currentTime->QuadPart = plat::Clock::get().systemTime();
}

void KeQuerySystemTimePrecise(PLARGE_INTEGER currentTime)
{
    KeQuerySystemTime(currentTime);
}

ULONG KeQueryTimeIncrement()
{
    return 156250; // 15.625 ms, the usual clock interrupt interval
}

void KeQueryTickCount(PLARGE_INTEGER tickCount)
{
    tickCount->QuadPart = plat::Clock::get().now() / KeQueryTimeIncrement();
}

ULONGLONG KeQueryInterruptTime()
{
    return static_cast<ULONGLONG>(plat::Clock::get().now());
}

LARGE_INTEGER KeQueryPerformanceCounter(PLARGE_INTEGER performanceFrequency)
{
    if (performanceFrequency)
        performanceFrequency->QuadPart = plat::kTicksPerSecond;
    LARGE_INTEGER value;
    value.QuadPart = plat::Clock::get().now();
    return value;
}

void KeStallExecutionProcessor(ULONG microseconds)
{
    // A busy wait; on the virtual clock no time passes for the stalling thread.
    if (plat::Clock::get().mode() == plat::Clock::Mode::Virtual)
        return;
    auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(microseconds);
    while (std::chrono::steady_clock::now() < until)
    {
    }
}

void ExSystemTimeToLocalTime(PLARGE_INTEGER systemTime, PLARGE_INTEGER localTime)
{
    LONGLONG bias = static_cast<LONGLONG>(plat::nt::settings().timeZoneBiasMinutes) * 60 * plat::kTicksPerSecond;
    localTime->QuadPart = systemTime->QuadPart - bias;
}

void ExLocalTimeToSystemTime(PLARGE_INTEGER localTime, PLARGE_INTEGER systemTime)
{
    LONGLONG bias = static_cast<LONGLONG>(plat::nt::settings().timeZoneBiasMinutes) * 60 * plat::kTicksPerSecond;
    systemTime->QuadPart = localTime->QuadPart + bias;
}

void RtlTimeToTimeFields(PLARGE_INTEGER time, PTIME_FIELDS fields)
{
    LONGLONG ticks = time->QuadPart;
    LONGLONG days = ticks / kTicksPerDay;
    LONGLONG rest = ticks % kTicksPerDay;
    LONGLONG year;
    unsigned month, day;
    civilFromDays(days - kDays1601To1970, year, month, day);
    fields->Year = static_cast<CSHORT>(year);
    fields->Month = static_cast<CSHORT>(month);
    fields->Day = static_cast<CSHORT>(day);
    fields->Hour = static_cast<CSHORT>(rest / (3600 * plat::kTicksPerSecond));
    fields->Minute = static_cast<CSHORT>(rest / (60 * plat::kTicksPerSecond) % 60);
    fields->Second = static_cast<CSHORT>(rest / plat::kTicksPerSecond % 60);
    fields->Milliseconds = static_cast<CSHORT>(rest / plat::kTicksPerMillisecond % 1000);
    fields->Weekday = static_cast<CSHORT>((days + 1) % 7); // 1601-01-01 was a Monday
}

BOOLEAN RtlTimeFieldsToTime(PTIME_FIELDS f, PLARGE_INTEGER time)
{
    static const unsigned kDaysInMonth[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    if (f->Year < 1601 || f->Month < 1 || f->Month > 12 || f->Day < 1 || f->Hour < 0 || f->Hour > 23 ||
        f->Minute < 0 || f->Minute > 59 || f->Second < 0 || f->Second > 59 || f->Milliseconds < 0 ||
        f->Milliseconds > 999)
        return FALSE;
    unsigned maxDay = kDaysInMonth[f->Month - 1] + (f->Month == 2 && isLeap(f->Year) ? 1 : 0);
    if (static_cast<unsigned>(f->Day) > maxDay)
        return FALSE;
    LONGLONG days = daysFromCivil(f->Year, f->Month, f->Day) + kDays1601To1970;
    time->QuadPart = days * kTicksPerDay + f->Hour * 3600 * plat::kTicksPerSecond +
                     f->Minute * 60 * plat::kTicksPerSecond + f->Second * plat::kTicksPerSecond +
                     f->Milliseconds * plat::kTicksPerMillisecond;
    return TRUE;
}

namespace
{
// Strings the Rtl conversions allocate come from paged pool, as on Windows, so they are tracked
// and a leaked one shows in the leak report.
struct RoutePoolStrings
{
    RoutePoolStrings()
    {
        plat::setStringAllocator([](size_t bytes) { return ExAllocatePoolWithTag(PagedPool, bytes, 'grtS'); },
                                 [](void *block) { ExFreePoolWithTag(block, 'grtS'); });
    }
} g_routePoolStrings;
} // namespace
