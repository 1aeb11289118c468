// The machine's registered tasks, as the task scheduler classes keep them: tasks.json in the
// machine folder, a list of tasks each with every setting it was registered with, changed under a
// lock so processes registering at once lose nothing.
#pragma once

#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace plat::com::tasks
{

// The list (an array; empty when there is none or the file does not parse).
nlohmann::json load(const std::filesystem::path &machine);
// Runs `change` on the list under the lock and writes it back when it returns true.
bool update(const std::filesystem::path &machine, const std::function<bool(nlohmann::json &list)> &change);

// An ISO 8601 duration ("PT5S", "P1DT2H", "PT0S") in seconds; nullopt for anything else.
std::optional<std::chrono::seconds> parseDuration(const std::wstring &text);

// What a user's logon starts: each program action of each enabled task whose enabled logon
// trigger covers the user, with the trigger's delay.
struct LogonStart
{
    std::wstring task;
    std::chrono::seconds delay{0};
    std::wstring path, arguments, workingDirectory;
};
std::vector<LogonStart> logonStarts(const std::filesystem::path &machine, const std::wstring &user);

} // namespace plat::com::tasks
