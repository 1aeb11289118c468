#include "standin_record.h"

#include "wtsapi32.h"

#include "plat/command_line.h"
#include "plat/wstr.h"

#include <nlohmann/json.hpp>

#include <cstdlib>
#include <fstream>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace standin
{

Run record(int argc, wchar_t **argv)
{
    Run run;
    wchar_t buffer[MAX_PATH];
    DWORD length = GetModuleFileNameW(nullptr, buffer, MAX_PATH);
    run.path.assign(buffer, length);
    run.program = run.path.substr(run.path.find_last_of(L'\\') + 1);
    // Starts at 1: the program's own name stays out, and a run without arguments has an empty
    // commandLine.
    for (int i = 1; i < argc; ++i)
        run.commandLine += (i > 1 ? L" " : L"") + plat::quoteArgument(argv[i]);
    length = GetCurrentDirectoryW(MAX_PATH, buffer);
    run.directory.assign(buffer, length < MAX_PATH ? length : 0);
    run.pid = GetCurrentProcessId();
    ProcessIdToSessionId(run.pid, &run.session);
    LPWSTR user = nullptr;
    DWORD bytes = 0;
    if (WTSQuerySessionInformationW(WTS_CURRENT_SERVER_HANDLE, run.session, WTSUserName, &user, &bytes))
    {
        run.user = user;
        WTSFreeMemory(user);
    }
    const char *machine = std::getenv("PELMORA_MACHINE");
    // Nothing is logged without a machine folder, but the caller still gets a filled Run, which
    // setting needs.
    if (!machine)
        return run;
    nlohmann::json line{{"program", plat::wideToUtf8(run.program)},
                        {"path", plat::wideToUtf8(run.path)},
                        {"command_line", plat::wideToUtf8(run.commandLine)},
                        {"directory", plat::wideToUtf8(run.directory)},
                        {"pid", run.pid},
                        {"session", run.session},
                        {"user", plat::wideToUtf8(run.user)}};
    std::string text = line.dump() + "\n";
    // One write of one line: runs at once never mix. Whoever makes the file lets every user of
    // the machine add to it, so runs as a standard user are recorded too.
    const std::string file = (std::filesystem::path(machine) / "standins.log").string();
    // O_EXCL lets one run alone create the log. Its fchmod undoes the umask, which could turn 0666
    // into 0644 and shut other users out; later runs fail here and open the existing file.
    int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_APPEND | O_CLOEXEC, 0666);
    if (fd >= 0)
        ::fchmod(fd, 0666);
    else
        fd = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    if (fd >= 0)
    {
        (void)!::write(fd, text.data(), text.size());
        ::close(fd);
    }
    return run;
}

int setting(const Run &run, const wchar_t *key, int fallback)
{
    std::wstring ini = run.path.substr(0, run.path.find_last_of(L'\\') + 1) + L"Standins.ini";
    std::wstring section = run.program.substr(0, run.program.rfind(L'.'));
    return static_cast<int>(GetPrivateProfileIntW(section.c_str(), key, fallback, ini.c_str()));
}

std::vector<Run> runs(const std::filesystem::path &machine)
{
    std::vector<Run> list;
    std::ifstream in(machine / "standins.log");
    for (std::string text; std::getline(in, text);)
    {
        // With exceptions off, a line that is not JSON gives a discarded value, which is no object
        // and is skipped.
        nlohmann::json j = nlohmann::json::parse(text, nullptr, false);
        if (!j.is_object())
            continue;
        auto wide = [&](const char *name) { return plat::utf8ToWide(j.value(name, "")); };
        list.push_back({wide("program"), wide("path"), wide("command_line"), wide("directory"),
                        j.value("pid", 0u), j.value("session", 0u), wide("user")});
    }
    return list;
}

} // namespace standin
