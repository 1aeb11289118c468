// Sessions: the logged-on users in the machine's run/ folder, and the session of a process, which
// it inherits from its creator through the environment (a logon task's launcher sets it).
#include "plat/win32/sessions.h"

#include "plat/win32/identity.h"
#include "win_paths.h"
#include "windows.h"
#include "wtsapi32.h"

#include "plat/machine_programs.h"
#include "plat/wstr.h"

#include <nlohmann/json.hpp>

#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <fstream>
#include <optional>
#include <sstream>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace plat::win32
{
namespace
{

fs::path storeOf(const fs::path &machine)
{
    return machine / "run" / "sessions.json";
}

// Never fails: a missing file, broken JSON or another shape gives an empty list, and a malformed
// entry is skipped on its own.
std::vector<LoggedOnUser> readStore(const fs::path &file)
{
    std::vector<LoggedOnUser> users;
    std::ifstream in(file);
    if (!in)
        return users;
    // The false turns exceptions off; a parse error gives a discarded value, which fails the
    // is_object test.
    nlohmann::json json = nlohmann::json::parse(in, nullptr, false);
    if (!json.is_object() || !json.contains("sessions") || !json["sessions"].is_array())
        return users;
    for (const nlohmann::json &entry : json["sessions"])
        if (entry.is_object() && entry.contains("id") && entry["id"].is_number_unsigned() &&
            entry.contains("user") && entry["user"].is_string())
            users.push_back({entry["id"].get<DWORD>(), plat::utf8ToWide(entry["user"].get<std::string>())});
    return users;
}

// Writes the whole list beside the store and renames it into place, so a reader without the lock
// sees either the old file or the new one.
bool writeStore(const fs::path &file, const std::vector<LoggedOnUser> &users)
{
    nlohmann::json list = nlohmann::json::array();
    for (const LoggedOnUser &u : users)
        list.push_back({{"id", u.session}, {"user", plat::wideToUtf8(u.user)}});
    fs::path temporary = file;
    temporary += ".new";
    {
        std::ofstream out(temporary, std::ios::trunc);
        out << nlohmann::json{{"sessions", list}}.dump(2) << "\n";
        // Checked before the rename, so that a full disk leaves the old store in place.
        if (!out.flush())
            return false;
    }
    std::error_code ec;
    fs::rename(temporary, file, ec);
    return !ec;
}

// Holds the store's lock for one change.
class StoreLock
{
  public:
    // Waits until no other process holds the lock. The lock has a file of its own because each
    // change replaces sessions.json, and a lock on that would stay with the old file. A folder
    // that cannot be made shows up as a failed open, and held() is then false.
    explicit StoreLock(const fs::path &machine)
    {
        std::error_code ec;
        fs::create_directories(machine / "run", ec);
        fd_ = ::open((machine / "run" / "sessions.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
        if (fd_ >= 0)
            ::flock(fd_, LOCK_EX);
    }
    ~StoreLock()
    {
        // Closing gives the lock up. O_CLOEXEC matters here: a program started meanwhile would
        // otherwise inherit the descriptor and keep the lock.
        if (fd_ >= 0)
            ::close(fd_);
    }
    bool held() const
    {
        return fd_ >= 0;
    }

  private:
    int fd_ = -1;
};

// The rules of a Windows account name.
bool validUserName(const std::wstring &user)
{
    // "J.R" passes; "J." fails for its last dot, and a name of only spaces and dots fails too.
    if (user.empty() || user.size() > 20 || user.back() == L'.' ||
        user.find_first_not_of(L" .") == std::wstring::npos)
        return false;
    // The control character test must come first: wcschr would also find a NUL, as the string's
    // terminator.
    for (wchar_t c : user)
        if (c < 0x20 || std::wcschr(L"\"/\\[]:;|=,+*?<>@", c))
            return false;
    return true;
}

// The user is empty for the services session, where nobody is logged on.
struct SessionEntry
{
    DWORD id;
    std::wstring station;
    WTS_CONNECTSTATE_CLASS state;
    std::wstring user;
};

// The services and console sessions always exist and come first; the stored users follow when
// there is a machine folder. A stored id of 5 gets the station "RDP-Tcp#5".
std::vector<SessionEntry> allSessions()
{
    std::vector<SessionEntry> sessions{{kServicesSession, L"Services", WTSDisconnected, L""},
                                       {kConsoleSession, L"Console", WTSActive, kConsoleUser}};
    if (auto machine = machineFolder())
        for (const LoggedOnUser &u : loggedOnUsers(*machine))
            sessions.push_back({u.session, L"RDP-Tcp#" + std::to_wstring(u.session), WTSActive, u.user});
    return sessions;
}

// The whole text must be a number up to 65535: "3" gives 3, while "", "3x" and "65536" give
// nothing. Overflow and "-1" come out of strtoul as huge values and fail the same limit.
std::optional<DWORD> sessionFromVariable(std::string_view value)
{
    char *end = nullptr;
    std::string text(value);
    unsigned long id = std::strtoul(text.c_str(), &end, 10);
    if (text.empty() || !end || *end || id > 0xFFFF)
        return std::nullopt;
    return static_cast<DWORD>(id);
}

BOOL fail(DWORD error)
{
    SetLastError(error);
    return FALSE;
}

} // namespace

// Reads without the lock, which the rename in writeStore allows.
std::vector<LoggedOnUser> loggedOnUsers(const fs::path &machine)
{
    return readStore(storeOf(machine));
}

DWORD logOnUser(const fs::path &machine, const std::wstring &user, DWORD *session)
{
    if (!validUserName(user))
        return ERROR_INVALID_NAME;
    // Held to the end of the function, so two logons at once cannot read the same list and take
    // the same id.
    StoreLock lock(machine);
    if (!lock.held())
        return ERROR_ACCESS_DENIED;
    std::vector<LoggedOnUser> users = readStore(storeOf(machine));
    if (plat::equalsNoCase(user, kConsoleUser))
        return ERROR_ALREADY_EXISTS;
    // One above the highest id in use: with 5 and 7 stored the next is 8. A gap is not filled, but
    // the highest id is given out again once its user has logged off.
    DWORD next = kConsoleSession + 1;
    for (const LoggedOnUser &u : users)
    {
        if (plat::equalsNoCase(u.user, user))
            return ERROR_ALREADY_EXISTS;
        next = std::max(next, u.session + 1);
    }
    users.push_back({next, user});
    if (!writeStore(storeOf(machine), users))
        return ERROR_WRITE_FAULT;
    if (session)
        *session = next;
    return ERROR_SUCCESS;
}

DWORD logOffUser(const fs::path &machine, const std::wstring &user)
{
    StoreLock lock(machine);
    if (!lock.held())
        return ERROR_ACCESS_DENIED;
    std::vector<LoggedOnUser> users = readStore(storeOf(machine));
    auto it = std::find_if(users.begin(), users.end(),
                           [&](const LoggedOnUser &u) { return plat::equalsNoCase(u.user, user); });
    // The console user is not kept in the store by logOnUser, so logging that name off normally
    // ends here.
    if (it == users.end())
        return ERROR_NOT_FOUND;
    users.erase(it);
    return writeStore(storeOf(machine), users) ? ERROR_SUCCESS : ERROR_WRITE_FAULT;
}

} // namespace plat::win32

using namespace plat::win32;

// A SYSTEM process is in the services session whatever its variable says. Any other has the
// session of its variable, or the console's when that is missing or malformed.
BOOL WINAPI ProcessIdToSessionId(DWORD dwProcessId, DWORD *pSessionId)
{
    if (!pSessionId)
        return fail(ERROR_INVALID_PARAMETER);
    std::optional<DWORD> fromVariable;
    bool system = false;
    if (dwProcessId == static_cast<DWORD>(::getpid()))
    {
        if (const char *value = std::getenv(kSessionVariable))
            fromVariable = sessionFromVariable(value);
        system = processToken().user() == plat::security::Sid::literal(L"SY");
    }
    else
    {
        const fs::path proc = fs::path("/proc") / std::to_string(dwProcessId);
        struct stat info;
        // The stat call shows that the process exists and gives the user id that peerToken needs
        // below.
        if (dwProcessId == 0 || ::stat(proc.c_str(), &info) != 0)
            return fail(ERROR_INVALID_PARAMETER);
        std::string environment = plat::readProcFile(proc / "environ");
        // Empty alone is no error, since a process may have no environment; only an unreadable
        // file is refused.
        if (environment.empty() && ::access((proc / "environ").c_str(), R_OK) != 0)
            return fail(ERROR_ACCESS_DENIED);
        std::string prefix = std::string(kSessionVariable) + "=";
        std::istringstream entries(environment);
        // Entries are separated by NULs. The prefix includes the equals sign, so a longer variable
        // name does not match.
        for (std::string entry; std::getline(entries, entry, '\0');)
            if (entry.starts_with(prefix))
                fromVariable = sessionFromVariable(std::string_view(entry).substr(prefix.size()));
        system = peerToken(static_cast<pid_t>(dwProcessId), info.st_uid).user() ==
                 plat::security::Sid::literal(L"SY");
    }
    *pSessionId = system ? kServicesSession : fromVariable.value_or(kConsoleSession);
    return TRUE;
}

BOOL WINAPI WTSEnumerateSessionsW(HANDLE hServer, DWORD Reserved, DWORD Version,
                                  PWTS_SESSION_INFOW *ppSessionInfo, DWORD *pCount)
{
    if (hServer != WTS_CURRENT_SERVER_HANDLE)
        return fail(ERROR_INVALID_HANDLE);
    if (Reserved != 0 || Version != 1 || !ppSessionInfo || !pCount)
        return fail(ERROR_INVALID_PARAMETER);
    std::vector<SessionEntry> sessions = allSessions();
    // One block: the records, then the station names they point at.
    size_t size = sessions.size() * sizeof(WTS_SESSION_INFOW);
    // Room for each name and its NUL: "Services" and "Console" take 9 + 8 = 17 characters after
    // the records.
    for (const SessionEntry &s : sessions)
        size += (s.station.size() + 1) * sizeof(wchar_t);
    auto *block = static_cast<BYTE *>(CoTaskMemAlloc(size));
    if (!block)
        return fail(ERROR_NOT_ENOUGH_MEMORY);
    auto *records = reinterpret_cast<WTS_SESSION_INFOW *>(block);
    // The names start right behind the last record. As everything is in one block, a single
    // WTSFreeMemory frees it all.
    auto *text = reinterpret_cast<wchar_t *>(block + sessions.size() * sizeof(WTS_SESSION_INFOW));
    for (size_t i = 0; i < sessions.size(); ++i)
    {
        std::wmemcpy(text, sessions[i].station.c_str(), sessions[i].station.size() + 1);
        records[i] = {sessions[i].id, text, sessions[i].state};
        text += sessions[i].station.size() + 1;
    }
    *ppSessionInfo = records;
    *pCount = static_cast<DWORD>(sessions.size());
    return TRUE;
}

BOOL WINAPI WTSQuerySessionInformationW(HANDLE hServer, DWORD SessionId, WTS_INFO_CLASS WTSInfoClass,
                                        LPWSTR *ppBuffer, DWORD *pBytesReturned)
{
    if (hServer != WTS_CURRENT_SERVER_HANDLE)
        return fail(ERROR_INVALID_HANDLE);
    if (!ppBuffer || !pBytesReturned)
        return fail(ERROR_INVALID_PARAMETER);
    // Replaces the placeholder with this process's own session; on failure the last error is
    // already set.
    if (SessionId == WTS_CURRENT_SESSION && !ProcessIdToSessionId(static_cast<DWORD>(::getpid()), &SessionId))
        return FALSE;
    std::vector<SessionEntry> sessions = allSessions();
    auto it = std::find_if(sessions.begin(), sessions.end(),
                           [&](const SessionEntry &s) { return s.id == SessionId; });
    if (it == sessions.end())
        return fail(ERROR_FILE_NOT_FOUND);
    // Copies the answer into a block the caller frees with WTSFreeMemory. The outputs are set only
    // once the allocation has succeeded.
    auto give = [&](const void *data, size_t size) -> BOOL {
        void *block = CoTaskMemAlloc(size);
        if (!block)
            return fail(ERROR_NOT_ENOUGH_MEMORY);
        std::memcpy(block, data, size);
        *ppBuffer = static_cast<LPWSTR>(block);
        *pBytesReturned = static_cast<DWORD>(size);
        return TRUE;
    };
    switch (WTSInfoClass)
    {
    case WTSSessionId:
        return give(&it->id, sizeof(DWORD));
    case WTSConnectState: {
        DWORD state = it->state;
        return give(&state, sizeof(state));
    }
    case WTSUserName:
        // The size is in bytes and counts the NUL, so a session without a user gives one NUL
        // character.
        return give(it->user.c_str(), (it->user.size() + 1) * sizeof(wchar_t));
    case WTSWinStationName:
        return give(it->station.c_str(), (it->station.size() + 1) * sizeof(wchar_t));
    default:
        return fail(ERROR_INVALID_PARAMETER);
    }
}

// Must stay paired with the CoTaskMemAlloc calls above. Null is allowed.
void WINAPI WTSFreeMemory(PVOID pMemory)
{
    CoTaskMemFree(pMemory);
}
