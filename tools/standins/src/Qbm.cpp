// Test double of the benchmark library Qbm.dll: its answers come from Qbm.ini beside it.
//
//   [Parameter] Valid=1                 QBM_isValidParameterFile (0 when the file is missing)
//   [Threshold] Rank4= Rank3= Rank2= WriteInvalidateFactor=   (decimal texts)
//   [DiskN] Saved=1 Base= WriteThrough= WriteInvalidate=       scores; "-1" is the invalid score
//   [Exclusion] Cache=VID:PID,... Target=VID:PID,...            hexadecimal USB ids
//   [Run] Steps=7 FailCreate=0 FailAddDisk=N FailExecute=0 Hold=NAME
//
// QBM_execute runs the steps on a thread of its own: for each step it sets the progress and posts
// the message with wParam 0, then waits until QBM_getProgress has read that step (as a measurement
// takes its time), and at the end posts wParam 1. QBM_terminate stops and joins the thread. With
// Hold, the run stays on its first step, once that was read, until the named event is set (a script's
// `signal NAME`), and sets NAME.held while it waits (a script's `wait-signal NAME.held`), so what
// shows meanwhile can be looked at. A disk measured to the end has its saved score from then on,
// as the real library keeps its measurements.
#include "qbm.h"

#include "plat/ui/resources.h"
#include "windows.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <cwctype>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#define QBM_EXPORT extern "C" __attribute__((visibility("default")))

namespace
{

constexpr ULONGLONG kHandle = 0x51424D31; // "QBM1"

// Beside the library, found once: the library does not move while it is loaded.
const std::wstring &iniPath()
{
    static const std::wstring path = [] {
        WCHAR file[MAX_PATH] = {};
        HMODULE self = plat::ui::res::moduleOf(reinterpret_cast<const void *>(&iniPath));
        DWORD length = GetModuleFileNameW(self, file, MAX_PATH);
        std::wstring name(file, length < MAX_PATH ? length : 0);
        return name.substr(0, name.find_last_of(L'\\') + 1) + L"Qbm.ini";
    }();
    return path;
}

std::wstring text(const wchar_t *section, const wchar_t *key, const wchar_t *fallback = L"")
{
    WCHAR value[256] = {};
    GetPrivateProfileStringW(section, key, fallback, value, 256, iniPath().c_str());
    return value;
}

int number(const wchar_t *section, const wchar_t *key, int fallback)
{
    return static_cast<int>(GetPrivateProfileIntW(section, key, fallback, iniPath().c_str()));
}

ULONGLONG score(ULONG disk, const wchar_t *key)
{
    std::wstring section = L"Disk" + std::to_wstring(disk);
    std::wstring value = text(section.c_str(), key, L"0");
    if (value == L"-1")
        return QBM_SCORE_INVALID;
    return std::wcstoull(value.c_str(), nullptr, 10);
}

double decimal(const wchar_t *key, const wchar_t *fallback)
{
    return std::wcstod(text(L"Threshold", key, fallback).c_str(), nullptr);
}

bool listed(const wchar_t *key, USHORT vendor, USHORT product)
{
    WCHAR id[16];
    std::swprintf(id, 16, L"%04X:%04X", vendor, product);
    std::wstring list = text(L"Exclusion", key);
    for (auto &c : list)
        c = static_cast<wchar_t>(std::towupper(c));
    return list.find(id) != std::wstring::npos;
}

// A record carries its disk's number.
ULONG diskOf(const QBM_SCORE_RECORD *record)
{
    ULONG disk = 0xFFFFFFFF;
    if (record)
        std::memcpy(&disk, record->data, sizeof(disk));
    return disk;
}

struct Run
{
    std::mutex lock;
    std::vector<ULONG> disks;
    std::set<ULONG> measured;
    ULONG done = 0, all = 0, current = 0xFFFFFFFF;
    HANDLE thread = nullptr;
    HANDLE stop = nullptr; // manual reset
    HANDLE read = nullptr; // auto reset: the step was read
    HWND window = nullptr;
    UINT message = 0;
};
Run &run()
{
    static Run r; // QBM_terminate joins the run's thread before the library goes
    return r;
}

// False when the run was stopped while it was held.
bool hold(HANDLE stop)
{
    const std::wstring name = text(L"Run", L"Hold");
    if (name.empty())
        return true;
    HANDLE release = CreateEventW(nullptr, TRUE, FALSE, name.c_str());
    if (!release)
        return true;
    HANDLE held = CreateEventW(nullptr, TRUE, FALSE, (name + L".held").c_str());
    if (held)
        SetEvent(held);
    HANDLE events[2] = {stop, release};
    DWORD waited = WaitForMultipleObjects(2, events, FALSE, INFINITE);
    if (held)
        CloseHandle(held);
    CloseHandle(release);
    return waited == WAIT_OBJECT_0 + 1;
}

DWORD WINAPI measure(LPVOID)
{
    Run &r = run();
    ULONG all;
    std::vector<ULONG> disks;
    HANDLE events[2];
    HWND window;
    UINT message;
    {
        std::lock_guard<std::mutex> guard(r.lock);
        all = r.all;
        disks = r.disks;
        events[0] = r.stop;
        events[1] = r.read;
        window = r.window;
        message = r.message;
    }
    for (ULONG step = 1; step <= all; ++step)
    {
        {
            std::lock_guard<std::mutex> guard(r.lock);
            r.done = step;
            r.current = disks.empty() ? 0xFFFFFFFF : disks[(step - 1) * disks.size() / all];
        }
        PostMessageW(window, message, 0, 0);
        if (WaitForMultipleObjects(2, events, FALSE, INFINITE) != WAIT_OBJECT_0 + 1)
            return 0;
        if (step == 1 && !hold(events[0]))
            return 0;
    }
    {
        std::lock_guard<std::mutex> guard(r.lock);
        r.measured.insert(disks.begin(), disks.end());
    }
    PostMessageW(window, message, 1, 0);
    return 0;
}

} // namespace

QBM_EXPORT ULONG QBM_create(ULONGLONG *handle)
{
    if (!handle)
        return QBM_UNRESOLVED;
    if (number(L"Run", L"FailCreate", 0))
        return 5;
    *handle = kHandle;
    return 0;
}

QBM_EXPORT ULONG QBM_destroy(ULONGLONG)
{
    return 0;
}

QBM_EXPORT ULONG QBM_addDisk(ULONGLONG handle, ULONG diskNumber)
{
    if (handle != kHandle)
        return 6;
    if (number(L"Run", L"FailAddDisk", -1) == static_cast<int>(diskNumber))
        return 7;
    std::lock_guard<std::mutex> guard(run().lock);
    run().disks.push_back(diskNumber);
    return 0;
}

QBM_EXPORT ULONG QBM_removeDiskAll(ULONGLONG handle)
{
    if (handle != kHandle)
        return 6;
    std::lock_guard<std::mutex> guard(run().lock);
    run().disks.clear();
    return 0;
}

QBM_EXPORT ULONG QBM_terminate(ULONGLONG handle);

QBM_EXPORT ULONG QBM_execute(ULONGLONG handle, HWND window, UINT message)
{
    if (handle != kHandle)
        return 6;
    if (number(L"Run", L"FailExecute", 0))
        return 8;
    QBM_terminate(handle);
    Run &r = run();
    std::lock_guard<std::mutex> guard(r.lock);
    if (r.disks.empty())
        return 9;
    r.window = window;
    r.message = message;
    r.done = 0;
    r.all = static_cast<ULONG>(number(L"Run", L"Steps", static_cast<int>(r.disks.size())));
    r.current = 0xFFFFFFFF;
    r.stop = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    r.read = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    r.thread = CreateThread(nullptr, 0, measure, nullptr, 0, nullptr);
    return r.thread ? 0 : 10;
}

QBM_EXPORT ULONG QBM_terminate(ULONGLONG handle)
{
    if (handle != kHandle)
        return 6;
    Run &r = run();
    HANDLE thread;
    {
        std::lock_guard<std::mutex> guard(r.lock);
        thread = r.thread;
        r.thread = nullptr;
        if (r.stop)
            SetEvent(r.stop);
    }
    // Joined outside the lock: the run's thread takes it for each step.
    if (thread)
    {
        WaitForSingleObject(thread, INFINITE);
        CloseHandle(thread);
    }
    std::lock_guard<std::mutex> guard(r.lock);
    for (HANDLE *event : {&r.stop, &r.read})
        if (*event)
        {
            CloseHandle(*event);
            *event = nullptr;
        }
    return 0;
}

QBM_EXPORT ULONG QBM_getProgress(ULONGLONG handle, ULONG *done, ULONG *all, ULONG *diskNumber)
{
    if (handle != kHandle || !done || !all || !diskNumber)
        return 6;
    Run &r = run();
    std::lock_guard<std::mutex> guard(r.lock);
    *done = r.done;
    *all = r.all;
    *diskNumber = r.current;
    if (r.read)
        SetEvent(r.read);
    return 0;
}

QBM_EXPORT ULONG QBM_getDiskInformation(ULONG, void *)
{
    return 0;
}

QBM_EXPORT ULONG QBM_getSavedScore(ULONG diskNumber, QBM_SCORE_RECORD *record)
{
    std::wstring section = L"Disk" + std::to_wstring(diskNumber);
    ULONG saved = static_cast<ULONG>(number(section.c_str(), L"Saved", 0));
    if (!saved)
    {
        std::lock_guard<std::mutex> guard(run().lock);
        saved = run().measured.count(diskNumber) ? 1 : 0;
    }
    if (saved && record)
    {
        std::memset(record, 0, sizeof(*record));
        std::memcpy(record->data, &diskNumber, sizeof(diskNumber));
    }
    return saved;
}

QBM_EXPORT ULONGLONG QBM_getBaseScore(const QBM_SCORE_RECORD *record)
{
    return score(diskOf(record), L"Base");
}

QBM_EXPORT ULONGLONG QBM_getWriteThroughScore(const QBM_SCORE_RECORD *, const QBM_SCORE_RECORD *target)
{
    return score(diskOf(target), L"WriteThrough");
}

QBM_EXPORT ULONGLONG QBM_getWriteInvalidateScore(const QBM_SCORE_RECORD *, const QBM_SCORE_RECORD *target)
{
    return score(diskOf(target), L"WriteInvalidate");
}

QBM_EXPORT void QBM_getThreshold(double *four)
{
    four[0] = decimal(L"Rank4", L"2.0");
    four[1] = decimal(L"Rank3", L"1.5");
    four[2] = decimal(L"Rank2", L"1.0");
    four[3] = decimal(L"WriteInvalidateFactor", L"1.0");
}

QBM_EXPORT ULONG QBM_isExclusionUsbDisk(ULONG cacheCandidate, USHORT vendorId, USHORT productId)
{
    return listed(cacheCandidate ? L"Cache" : L"Target", vendorId, productId) ? 1 : 0;
}

QBM_EXPORT ULONG QBM_isValidParameterFile()
{
    return static_cast<ULONG>(number(L"Parameter", L"Valid", 0));
}
