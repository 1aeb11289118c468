// The users logged on to the machine, as `pcsim logon` keeps them: run/sessions.json, so a restart
// logs everyone off. Sessions 0 (services) and 1 (console) are always there and not stored.
#pragma once

#include "ntdef.h"

#include <filesystem>
#include <string>
#include <vector>

namespace plat::win32
{

constexpr DWORD kServicesSession = 0;
constexpr DWORD kConsoleSession = 1;
// The user at the console.
inline constexpr wchar_t kConsoleUser[] = L"Administrator";
// The environment variable that puts a process (and its children) in a session.
inline constexpr char kSessionVariable[] = "PELMORA_SESSION";

struct LoggedOnUser
{
    DWORD session = 0;
    std::wstring user;
};

// The users logged on besides the console, in rising session order.
std::vector<LoggedOnUser> loggedOnUsers(const std::filesystem::path &machine);
// Logs `user` on in a new session: ERROR_INVALID_NAME for a name Windows would refuse,
// ERROR_ALREADY_EXISTS when the user is logged on already (the console's Administrator too).
DWORD logOnUser(const std::filesystem::path &machine, const std::wstring &user, DWORD *session);
// ERROR_NOT_FOUND when the user is not logged on (the console cannot log off).
DWORD logOffUser(const std::filesystem::path &machine, const std::wstring &user);

} // namespace plat::win32
