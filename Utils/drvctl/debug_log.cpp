#include "debug_log.h"

#include "strsafe.h"

#include <atomic>
#include <cstdarg>
#include <mutex>

namespace
{

constexpr size_t kLineChars = 512;
constexpr size_t kMaxCapacity = 0x80000000;
const WCHAR kProductKey[] = L"SOFTWARE\\ZANDOVA\\Orvalis";

// This module's log. The locks are constant-initialised, so they work before any constructor runs.
std::mutex g_initLock;
std::atomic<bool> g_initialised{false};
DWORD g_logMode = 0;
// Built once, kept for the module's life in the module's own data: nothing on the heap that an
// unloaded module would leave behind. The module's path is at most MAX_PATH, ".LOG" is added.
WCHAR g_logPath[MAX_PATH + 8] = {};
std::mutex g_writeLock;

// What a text-mode stream writes for the line: ANSI code page, line feeds as CR LF.
std::string textModeBytes(LPCWSTR line)
{
    int size = WideCharToMultiByte(CP_ACP, 0, line, -1, nullptr, 0, nullptr, nullptr);
    if (size <= 1)
        return {};
    std::string ansi(static_cast<size_t>(size), '\0');
    WideCharToMultiByte(CP_ACP, 0, line, -1, ansi.data(), size, nullptr, nullptr);
    ansi.pop_back(); // the terminator
    std::string bytes;
    bytes.reserve(ansi.size() + 8);
    for (char c : ansi)
    {
        if (c == '\n')
            bytes += '\r';
        bytes += c;
    }
    return bytes;
}

void appendToLog(const std::wstring &path, const std::string &bytes)
{
    HANDLE file = CreateFileW(path.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                              OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return;
    DWORD written = 0;
    WriteFile(file, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr);
    CloseHandle(file);
}

} // namespace

HRESULT FormatBounded(LPWSTR destination, size_t capacity, LPCWSTR format, ...)
{
    if (!destination || !format || capacity == 0 || capacity >= kMaxCapacity)
        return E_INVALIDARG;
    va_list args;
    va_start(args, format);
    HRESULT result = StringCchVPrintfW(destination, capacity, format, args);
    va_end(args);
    return result;
}

DWORD ReadLogMode()
{
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kProductKey, 0, KEY_QUERY_VALUE | KEY_WOW64_64KEY, &key) !=
        ERROR_SUCCESS)
        return 0;
    DWORD mode = 0, size = sizeof(mode), type = 0;
    LSTATUS status =
        RegQueryValueExW(key, L"LogMode", nullptr, &type, reinterpret_cast<LPBYTE>(&mode), &size);
    RegCloseKey(key);
    return status == ERROR_SUCCESS ? mode : 0;
}

BOOL BuildLogPath(std::wstring &path)
{
    WCHAR module[MAX_PATH];
    if (!GetModuleFileNameW(nullptr, module, MAX_PATH))
        return FALSE;
    // Split as the runtime's path splitter does: drive, folder up to the last separator, base
    // name up to the last dot after it; the extension is dropped.
    std::wstring_view full(module);
    size_t driveEnd = full.size() >= 2 && full[1] == L':' ? 2 : 0;
    size_t folderEnd = full.find_last_of(L"\\/");
    folderEnd = folderEnd == std::wstring_view::npos || folderEnd < driveEnd ? driveEnd : folderEnd + 1;
    size_t dot = full.rfind(L'.');
    size_t baseEnd = dot == std::wstring_view::npos || dot < folderEnd ? full.size() : dot;
    path.assign(full.substr(0, baseEnd));
    path += L".LOG";
    return TRUE;
}

BOOL InitDebugLog()
{
    std::lock_guard<std::mutex> guard(g_initLock);
    if (g_initialised.load(std::memory_order_acquire))
        return TRUE;
    g_logMode = ReadLogMode();
    if (g_logMode == 0)
        return FALSE;
    std::wstring path;
    if (!BuildLogPath(path) || path.size() >= MAX_PATH + 8)
        return FALSE;
    path.copy(g_logPath, path.size());
    g_logPath[path.size()] = L'\0';
    g_initialised.store(true, std::memory_order_release);
    return TRUE;
}

void WriteDebugLog(LPCWSTR format, ...)
{
    if (!g_initialised.load(std::memory_order_acquire) && !InitDebugLog())
        return;
    if (g_logMode == 0 || !format)
        return;

    WCHAR message[kLineChars];
    va_list args;
    va_start(args, format);
    StringCchVPrintfW(message, kLineChars, format, args); // a longer message is cut at 511
    va_end(args);

    SYSTEMTIME now;
    GetLocalTime(&now);
    WCHAR line[kLineChars];
    FormatBounded(line, kLineChars, L"%04d/%02d/%02d %02d:%02d:%02d %s\n", now.wYear, now.wMonth, now.wDay,
                  now.wHour, now.wMinute, now.wSecond, message);
    std::string bytes = textModeBytes(line);

    std::lock_guard<std::mutex> guard(g_writeLock);
    appendToLog(g_logPath, bytes);
}
