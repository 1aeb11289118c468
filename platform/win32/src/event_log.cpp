// Event sources and ReportEventW: one JSON line per record, appended whole under an exclusive lock.
#include "plat/win32/event_log.h"
#include "plat/win32/objects.h"
#include "win_paths.h"
#include "windows.h"

#include "ntrtl.h"
#include "plat/clock.h"
#include "plat/faults.h"
#include "plat/wstr.h"

#include <nlohmann/json.hpp>

#include <cerrno>
#include <string>
#include <system_error>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace plat::win32
{
namespace
{

// Lets a program register an event source and append records to the log file of its machine.
// Registering checks the names and wraps the machine folder and source name in a handle; reporting
// looks that object up again, builds a JSON record and appends it as one line. Processes share
// nothing but the file, so an exclusive file lock orders their writes. Failures reach the caller
// as a null handle or FALSE, with the reason in the last error.
class EventSource : public Object
{
  public:
    EventSource(fs::path machine, std::wstring name) : machine(std::move(machine)), name(std::move(name))
    {
    }
    // Fixed when the source is registered, so later reports through the handle go to the same
    // machine's log.
    const fs::path machine;
    const std::wstring name;
};

// Two lowercase digits per byte, high half first: 0x0A 0xFF gives "0aff". With size 0 the pointer
// is not read, so it may be null.
std::string hex(const uint8_t *bytes, size_t size)
{
    static const char digits[] = "0123456789abcdef";
    std::string text;
    for (size_t i = 0; i < size; ++i)
    {
        text.push_back(digits[bytes[i] >> 4]);
        text.push_back(digits[bytes[i] & 0xF]);
    }
    return text;
}

// Appends one line; a Win32 error, or ERROR_SUCCESS.
DWORD append(const fs::path &machine, const std::string &line)
{
    fs::path file = eventlog::logPath(machine);
    std::error_code ec;
    // The folder's mode is set by chmod because the umask would narrow one given at creation. The
    // sticky bit lets all users create files there but keeps them from deleting those of others.
    if (!fs::exists(file.parent_path(), ec))
    {
        fs::create_directories(file.parent_path(), ec);
        // Every process of the machine reports events, whoever runs it.
        ::chmod(file.parent_path().c_str(), 01777);
    }
    // The umask also narrows the 0666 given here, hence the fchmod that follows. It works for the
    // file's owner; for other users it fails, and its result is ignored.
    int fd = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0)
        return errno == EACCES ? ERROR_ACCESS_DENIED : ERROR_PATH_NOT_FOUND;
    ::fchmod(fd, 0666);
    DWORD error = ERROR_SUCCESS;
    {
        Clock::ExternalWait outside; // another process holds the lock only for its own append
        // A signal can interrupt the wait, in which case the lock is not held yet and has to be
        // requested again.
        while (::flock(fd, LOCK_EX) != 0 && errno == EINTR)
        {
        }
    }
    // O_APPEND puts the line at the current end of the file, wherever earlier writers left it.
    ssize_t written = ::write(fd, line.data(), line.size());
    if (written != static_cast<ssize_t>(line.size()))
    {
        // A short append (a full disk) is taken back, so no reader sees half a record.
        struct stat st;
        // Must happen while the lock is held, since the bytes at the end are then this call's own.
        // If 50 of 200 bytes reached a file of 1000, its size is 1050 and it is cut back to 1000.
        if (written > 0 && ::fstat(fd, &st) == 0)
            (void)!::ftruncate(fd, st.st_size - written);
        error = ERROR_DISK_FULL;
    }
    ::flock(fd, LOCK_UN);
    ::close(fd);
    return error;
}

} // namespace
} // namespace plat::win32

HANDLE WINAPI RegisterEventSourceW(LPCWSTR lpUNCServerName, LPCWSTR lpSourceName)
{
    // There are no remote logs here: a null or empty server name means this machine, and any other
    // name is refused.
    if (lpUNCServerName && *lpUNCServerName)
    {
        SetLastError(RPC_S_SERVER_UNAVAILABLE);
        return nullptr;
    }
    if (!lpSourceName || !*lpSourceName)
    {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    auto machine = plat::win32::machineFolder();
    if (!machine)
    {
        SetLastError(ERROR_FILE_NOT_FOUND);
        return nullptr;
    }
    // An injected failure arrives as an NTSTATUS and is translated for the last error. It is asked
    // for before the handle exists, so nothing needs closing.
    if (NTSTATUS status = plat::Faults::hit("RegisterEventSourceW", plat::wideToUtf8(lpSourceName));
        !NT_SUCCESS(status))
    {
        SetLastError(RtlNtStatusToDosError(status));
        return nullptr;
    }
    HANDLE handle =
        plat::win32::insertHandle(std::make_shared<plat::win32::EventSource>(*machine, lpSourceName));
    if (!handle)
        SetLastError(ERROR_NO_SYSTEM_RESOURCES);
    return handle;
}

BOOL WINAPI DeregisterEventSource(HANDLE hEventLog)
{
    // Looking the handle up as an event source first keeps this call from closing a handle of
    // another kind.
    if (!plat::win32::referenceHandleAs<plat::win32::EventSource>(hEventLog))
    {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    plat::win32::closeHandle(hEventLog);
    return TRUE;
}

BOOL WINAPI ReportEventW(HANDLE hEventLog, WORD wType, WORD wCategory, DWORD dwEventID, PSID lpUserSid,
                         WORD wNumStrings, DWORD dwDataSize, LPCWSTR *lpStrings, LPVOID lpRawData)
{
    auto source = plat::win32::referenceHandleAs<plat::win32::EventSource>(hEventLog);
    if (!source)
    {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    // Other types are rejected before anything is written, so the log holds just these six values.
    switch (wType)
    {
    case EVENTLOG_SUCCESS:
    case EVENTLOG_ERROR_TYPE:
    case EVENTLOG_WARNING_TYPE:
    case EVENTLOG_INFORMATION_TYPE:
    case EVENTLOG_AUDIT_SUCCESS:
    case EVENTLOG_AUDIT_FAILURE:
        break;
    default:
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    // A null pointer is accepted as long as its count is zero.
    if ((wNumStrings && !lpStrings) || (dwDataSize && !lpRawData))
    {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    if (NTSTATUS status = plat::Faults::hit("ReportEventW", plat::wideToUtf8(source->name));
        !NT_SUCCESS(status))
    {
        SetLastError(RtlNtStatusToDosError(status));
        return FALSE;
    }
    nlohmann::json record;
    record["time"] = plat::Clock::get().systemTime();
    record["type"] = wType;
    record["category"] = wCategory;
    record["id"] = dwEventID;
    record["source"] = plat::wideToUtf8(source->name);
    record["pid"] = ::getpid();
    nlohmann::json strings = nlohmann::json::array();
    // A null string is stored as an empty one instead of being dropped, so the strings after it
    // keep their positions for "%1"-style placeholders.
    for (WORD i = 0; i < wNumStrings; ++i)
        strings.push_back(plat::wideToUtf8(lpStrings[i] ? lpStrings[i] : L""));
    record["strings"] = std::move(strings);
    record["data"] = plat::win32::hex(static_cast<const uint8_t *>(lpRawData), dwDataSize);
    // An indent of -1 keeps the JSON on one line and line breaks inside strings are escaped, so
    // the added newline is the one that ends the record. The replace handler substitutes invalid
    // UTF-8 where the default would throw.
    DWORD error = plat::win32::append(
        source->machine, record.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n");
    if (error != ERROR_SUCCESS)
    {
        SetLastError(error);
        return FALSE;
    }
    return TRUE;
}
