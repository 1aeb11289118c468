// logon: the users logged on to the running machine besides the console's Administrator, each in a
// session of their own until logged off or the machine restarts.
#include "pcsim/cli.h"

#include "plat/com/task_store.h"
#include "plat/machine/host_lock.h"
#include "plat/win32/process_launch.h"
#include "plat/win32/sessions.h"
#include "plat/wstr.h"
#include "windows.h"

#include <algorithm>
#include <chrono>
#include <iomanip>
#include <thread>

#include <unistd.h>

namespace pcsim
{
namespace
{

// The tasks a logon triggers, each after its delay, as the user in the user's session; the
// programs are not waited for.
int startLogonTasks(Context &context, const std::wstring &user, DWORD session)
{
    std::vector<plat::com::tasks::LogonStart> starts = plat::com::tasks::logonStarts(context.machine, user);
    std::stable_sort(starts.begin(), starts.end(),
                     [](const auto &a, const auto &b) { return a.delay < b.delay; });
    plat::win32::LaunchOptions options;
    if (::geteuid() == 0)
    {
        uid_t uid;
        gid_t gid;
        std::string error;
        if (!standardUserAccount(&uid, &gid, &error))
            return failure(context, "logon: " + error);
        options.uid = uid;
        options.gid = gid;
    }
    options.environment.push_back(std::string(plat::win32::kSessionVariable) + "=" + std::to_string(session));
    ::setenv("PELMORA_MACHINE", context.machine.c_str(), 1);
    const auto loggedOn = std::chrono::steady_clock::now();
    int result = kExitOk;
    for (const auto &start : starts)
    {
        std::this_thread::sleep_until(loggedOn + start.delay);
        std::wstring commandLine = plat::quoteArgument(start.path);
        if (!start.arguments.empty())
            commandLine += L" " + start.arguments;
        DWORD pid = 0, error = 0;
        HANDLE process = plat::win32::launchProcess(
            nullptr, commandLine, start.workingDirectory.empty() ? nullptr : start.workingDirectory.c_str(),
            options, &pid, &error);
        const std::string name = plat::wideToUtf8(start.task);
        if (!process)
        {
            context.err << "pcsim: logon: task " << name << " could not start "
                        << plat::wideToUtf8(start.path) << ": " << windowsError(error) << "\n";
            result = kExitFailure;
            continue;
        }
        CloseHandle(process);
        context.out << "Task " << name << " started " << plat::wideToUtf8(start.path) << " (process " << pid
                    << ") after " << start.delay.count() << " s.\n";
    }
    return result;
}

} // namespace

int logonCommand(Context &context)
{
    const std::vector<std::string> &args = context.args;
    const std::string verb = args.empty() ? "list" : args[0];
    if (!(verb == "list" && args.size() <= 1) && !((verb == "add" || verb == "remove") && args.size() == 2))
        return usageError(context, "logon: give list, add USER or remove USER");
    if (!plat::machine::queryHost(context.machine).running)
        return failure(context, "logon: the machine is not running");
    if (verb == "list")
    {
        context.out << std::left << std::setw(10) << "SESSION"
                    << "USER\n";
        context.out << std::setw(10) << plat::win32::kConsoleSession
                    << plat::wideToUtf8(plat::win32::kConsoleUser) << " (console)\n";
        for (const auto &user : plat::win32::loggedOnUsers(context.machine))
            context.out << std::setw(10) << user.session << plat::wideToUtf8(user.user) << "\n";
        return kExitOk;
    }
    const std::wstring user = plat::utf8ToWide(args[1]);
    if (verb == "remove")
    {
        DWORD error = plat::win32::logOffUser(context.machine, user);
        if (error == ERROR_NOT_FOUND)
            return failure(context, "logon: " + args[1] + " is not logged on");
        if (error != ERROR_SUCCESS)
            return failure(context, "logon: cannot log " + args[1] + " off: " + windowsError(error));
        context.out << args[1] << " logged off.\n";
        return kExitOk;
    }
    DWORD session = 0;
    DWORD error = plat::win32::logOnUser(context.machine, user, &session);
    if (error == ERROR_INVALID_NAME)
        return usageError(
            context, "logon: '" + args[1] +
                         "' is no user name (1 to 20 characters, none of \" / \\ [ ] : ; | = , + * ? < > @)");
    if (error == ERROR_ALREADY_EXISTS)
        return failure(context, "logon: " + args[1] + " is logged on already");
    if (error != ERROR_SUCCESS)
        return failure(context, "logon: cannot log " + args[1] + " on: " + windowsError(error));
    context.out << args[1] << " logged on in session " << session << ".\n";
    return startLogonTasks(context, user, session);
}

} // namespace pcsim
