// services, eventlog, run, sleep, hibernate, disk and wait: the machine's services, its event log,
// programs run on it, its power states, disks pulled out and plugged in, and waits for what they show.
//
// `run` starts a program of the machine's drives as a Linux process with PELMORA_MACHINE set: as
// root for an administrator, as the dedicated user "pelmora-user" (made on first use) for a user,
// and as the caller when neither is asked. It prints the program's whole 32-bit exit code.
#include "pcsim/cli.h"

#include "plat/clock.h"
#include "plat/command_line.h"
#include "plat/hive.h"
#include "plat/hive_text.h"
#include "plat/machine/registry_paths.h"
#include "plat/win32/event_log.h"
#include "plat/win32/process_launch.h"
#include "plat/win32/service_admin.h"
#include "plat/wstr.h"
#include "windows.h"

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <filesystem>
#include <ctime>
#include <iomanip>
#include <sstream>

#include <pwd.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

namespace pcsim
{
namespace
{

// standardUserAccount looks this name up and also puts it unquoted into a shell command, so it has
// to stay one plain word that useradd accepts.
constexpr const char *kUserAccount = "pelmora-user";

// The calls below find the machine through the environment, as the machine's programs do.
void useMachine(const Context &context)
{
    ::setenv("PELMORA_MACHINE", context.machine.c_str(), 1);
}

// Turns a Win32 error into words for the two cases a user can act on, a machine that is not
// started and a missing right. Other codes keep their decimal number, so code 2 reads "error 2".
std::string errorText(DWORD error)
{
    switch (error)
    {
    case RPC_S_SERVER_UNAVAILABLE:
        return "the machine is not running";
    case ERROR_ACCESS_DENIED:
        return "access denied (an administrator may do this)";
    default:
        return "error " + std::to_string(error);
    }
}

// The index is the SERVICE_* state constant itself: SERVICE_STOPPED is 1, SERVICE_RUNNING is 4 and
// SERVICE_PAUSED is 7. Slot 0 is no state and reads "?", as does anything from 8 up.
// serviceCondition searches the same names to turn a typed state back into its number, so a
// changed spelling also changes what `wait service` accepts.
const char *stateName(DWORD state)
{
    static const char *names[] = {"?",       "stopped",          "start-pending", "stop-pending",
                                  "running", "continue-pending", "pause-pending", "paused"};
    return state < 8 ? names[state] : "?";
}

// Indexed by the SERVICE_*_START constants, from 0 (boot) to 4 (disabled), so the order of the
// names is fixed.
const char *startName(DWORD start)
{
    static const char *names[] = {"boot", "system", "auto", "demand", "disabled"};
    return start < 5 ? names[start] : "?";
}

// Formats a count of 100 ns steps since 1601 as UTC. The epoch difference is taken off first and
// the rest divided by 10000000, which drops the fraction of a second. For example,
// 116444736010000000 leaves 10000000 steps, or 1 second, and gives "1970-01-01 00:00:01".
std::string timeText(int64_t systemTime)
{
    constexpr int64_t kUnixEpoch = 116444736000000000LL; // 1970 in 100 ns since 1601
    std::time_t seconds = static_cast<std::time_t>((systemTime - kUnixEpoch) / 10000000);
    std::tm utc{};
    gmtime_r(&seconds, &utc);
    char text[32];
    std::strftime(text, sizeof(text), "%Y-%m-%d %H:%M:%S", &utc);
    return text;
}

} // namespace

// The dedicated unprivileged account; made when missing (root only).
bool standardUserAccount(uid_t *uid, gid_t *gid, std::string *error)
{
    // getpwnam answers from storage that a later call may overwrite, so the two ids are copied out
    // below and the entry itself is not kept. uid and gid are written on success alone, and error
    // on failure alone.
    passwd *entry = ::getpwnam(kUserAccount);
    if (!entry)
    {
        if (::geteuid() != 0)
        {
            *error = "the account " + std::string(kUserAccount) + " is missing and only root can make it";
            return false;
        }
        std::string command = "useradd --system --no-create-home --shell /usr/sbin/nologin " +
                              std::string(kUserAccount) + " >/dev/null 2>&1";
        // The account is looked up again after useradd because the first lookup left entry null.
        // Both a failed command and an account that still cannot be found end here, so entry is
        // not null when its ids are read.
        if (std::system(command.c_str()) != 0 || !(entry = ::getpwnam(kUserAccount)))
        {
            *error = "cannot make the account " + std::string(kUserAccount);
            return false;
        }
    }
    *uid = entry->pw_uid;
    *gid = entry->pw_gid;
    return true;
}

namespace
{

// Shared body of sleep and hibernate, which differ in the state number (3 or 4) and in the name
// used in messages. All arguments are checked before sleepMachine is called, so a mistyped command
// does not touch the machine's power state.
int powerCommand(Context &context, int state, const char *name)
{
    ParsedArgs args;
    std::string error;
    if (!parseArgs(context.args, {{"seconds", true}}, &args, &error))
        return usageError(context, std::string(name) + ": " + error);
    if (!args.positional.empty())
        return usageError(context,
                          std::string(name) + ": unexpected argument '" + args.positional.front() + "'");
    // Five seconds stand when --seconds is not given. A given number may go up to 86400, a full
    // day, which also fits the cast to unsigned below.
    unsigned long long seconds = 5;
    if (const std::string *text = args.option("seconds"); text && !parseNumber(*text, 86400, &seconds))
        return usageError(context, std::string(name) + ": --seconds takes a number of seconds up to 86400");
    useMachine(context);
    DWORD result = plat::win32::sleepMachine(state, static_cast<unsigned>(seconds));
    if (result != ERROR_SUCCESS)
        return failure(context, std::string("cannot ") + name + ": " + errorText(result));
    context.out << "Machine " << context.machine.string() << " was in S" << state << " for " << seconds
                << " s and is back.\n";
    return kExitOk;
}

} // namespace

int servicesCommand(Context &context)
{
    if (!context.args.empty())
        return usageError(context, "services: unexpected argument '" + context.args.front() + "'");
    // listServices takes no machine argument, so the environment has to name the machine before
    // the call.
    useMachine(context);
    std::vector<plat::win32::ServiceListing> services;
    if (DWORD error = plat::win32::listServices(&services); error != ERROR_SUCCESS)
        return failure(context, "cannot list the services: " + errorText(error));
    // setw holds for the next output alone and is repeated for each column, while left stays in
    // force. A name of 24 characters or more is not cut; it pushes the columns after it to the
    // right.
    context.out << std::left << std::setw(24) << "NAME" << std::setw(16) << "STATE" << std::setw(10)
                << "START"
                << "PID\n";
    for (const auto &service : services)
        context.out << std::left << std::setw(24) << plat::wideToUtf8(service.name) << std::setw(16)
                    << stateName(service.status.dwCurrentState) << std::setw(10) << startName(service.start)
                    << service.status.dwProcessId << "\n";
    return kExitOk;
}

// Reads the records through the machine's folder, which is passed to readRecords and recordText
// directly, so useMachine is not needed here. The records are printed in the order readRecords
// returns them.
int eventlogCommand(Context &context)
{
    ParsedArgs args;
    std::string error;
    if (!parseArgs(context.args, {{"source", true}}, &args, &error))
        return usageError(context, "eventlog: " + error);
    if (!args.positional.empty())
        return usageError(context, "eventlog: unexpected argument '" + args.positional.front() + "'");
    std::vector<plat::win32::eventlog::Record> records;
    if (!plat::win32::eventlog::readRecords(context.machine, &records, &error))
        return failure(context, error);
    // A null source means that no filter was asked for and all records are printed. Otherwise a
    // record is shown when its whole source name matches, without regard to case.
    const std::string *source = args.option("source");
    for (const auto &record : records)
    {
        if (source && !plat::equalsNoCase(record.source, plat::utf8ToWide(*source)))
            continue;
        // The low 16 bits of an event identifier are the number people know, and the high bits
        // carry severity and facility. An identifier of 0x40001B7C is printed as 7036.
        // eventCondition masks in the same way, so a number read here can be given to `wait
        // event`.
        context.out << timeText(record.time) << "  " << std::left << std::setw(12)
                    << plat::win32::eventlog::typeName(record.type) << plat::wideToUtf8(record.source) << "  "
                    << (record.eventId & 0xFFFF) << "  "
                    << plat::wideToUtf8(plat::win32::eventlog::recordText(context.machine, record)) << "\n";
    }
    return kExitOk;
}

int runCommand(Context &context)
{
    // Options only before the program: everything after it is the program's.
    std::vector<std::string> own, rest;
    // Splits the arguments at the first one that is not an option of run. With `--as user -- prog
    // --as x`, own becomes "--as user", the "--" is dropped, and rest becomes "prog --as x". A new
    // option of run has to be added to both tests in this loop and to the parseArgs list below, or
    // it is taken for the program's name.
    size_t i = 0;
    for (; i < context.args.size(); ++i)
    {
        const std::string &arg = context.args[i];
        const bool takesValue = arg == "--as" || arg == "--ui-script" || arg == "--shots";
        if (takesValue && i + 1 < context.args.size())
        {
            own.push_back(arg);
            // The step past the value keeps it from being looked at as an argument of its own,
            // where a plain word such as "user" would end the loop and pass for the program.
            own.push_back(context.args[++i]);
        }
        else if (arg.rfind("--as=", 0) == 0 || arg.rfind("--ui-script=", 0) == 0 ||
                 arg.rfind("--shots=", 0) == 0)
            own.push_back(arg);
        else if (arg == "--")
        {
            ++i;
            break;
        }
        else
            break;
    }
    // i stands on the first argument after run's options, or at the end when there is none. In
    // that case rest is empty, which is reported further down.
    rest.assign(context.args.begin() + static_cast<std::ptrdiff_t>(i), context.args.end());
    ParsedArgs args;
    std::string error;
    if (!parseArgs(own, {{"as", true}, {"ui-script", true}, {"shots", true}}, &args, &error))
        return usageError(context, "run: " + error);
    // A line script drives the program's windows from inside it (plat/ui/script.h); the program
    // finds it, and the folder for its shots, in its environment.
    if (const std::string *script = args.option("ui-script"))
    {
        // With an error_code the test does not throw, so a path that is missing or cannot be
        // reached counts as no file and gives a usage error. The paths are made absolute because a
        // relative one would depend on the folder in which the program reads it.
        std::error_code ec;
        if (!std::filesystem::is_regular_file(*script, ec))
            return usageError(context, "run: --ui-script names no file: " + *script);
        ::setenv("PELMORA_UI_SCRIPT", std::filesystem::absolute(*script).c_str(), 1);
        // Shots go to the current folder unless --shots names another. PELMORA_UI_SHOT_EACH is set
        // just when the user named a folder, so the default folder alone does not turn it on.
        std::string shots = args.option("shots") ? *args.option("shots") : std::string(".");
        ::setenv("PELMORA_UI_SHOTS", std::filesystem::absolute(shots).c_str(), 1);
        if (args.option("shots"))
            ::setenv("PELMORA_UI_SHOT_EACH", "1", 1);
    }
    else if (args.option("shots"))
        return usageError(context, "run: --shots goes with --ui-script");
    else
        ::setenv("PELMORA_UI_UNDRIVEN", "pcsim run", 1); // a window that waits for a user says so
    if (rest.empty())
        return usageError(context, "run: which program?");
    // Without --as the options keep their defaults. uid and gid are filled in for "admin", and for
    // "user" when pcsim runs as root.
    plat::win32::LaunchOptions options;
    if (const std::string *as = args.option("as"))
    {
        if (*as == "admin")
        {
            if (::geteuid() != 0)
                return failure(context, "run: an administrator's program runs as root: run pcsim as root");
            options.uid = 0;
            options.gid = 0;
        }
        else if (*as == "user")
        {
            uid_t uid;
            gid_t gid;
            // Only root can switch to another account. A caller who is not root is already an
            // ordinary user, so "user" then leaves the ids unset and no account is looked up or
            // made.
            if (::geteuid() == 0)
            {
                if (!standardUserAccount(&uid, &gid, &error))
                    return failure(context, "run: " + error);
                options.uid = uid;
                options.gid = gid;
            }
        }
        else
            return usageError(context, "run: --as takes admin or user");
    }
    useMachine(context);
    // The program gets one Windows-style command line and not a list, so each argument is quoted
    // before they are joined with spaces. Without the quoting, an argument that holds a space
    // would arrive as two.
    std::wstring commandLine;
    for (const std::string &arg : rest)
        commandLine += (commandLine.empty() ? L"" : L" ") + plat::quoteArgument(plat::utf8ToWide(arg));
    DWORD pid = 0, launchError = 0;
    // The program may write to the same terminal, so text still in pcsim's buffer goes out first
    // and keeps its place before the program's output.
    context.out.flush();
    HANDLE process = plat::win32::launchProcess(nullptr, commandLine, nullptr, options, &pid, &launchError);
    if (!process)
        return failure(context,
                       "run: cannot start " + rest.front() + ": error " + std::to_string(launchError));
    // Ctrl-C reaches the program (it shares the terminal); pcsim waits for what it makes of it.
    ::signal(SIGINT, SIG_IGN);
    // SIGINT is ignored from just before this wait and not from before the launch, because an
    // ignored signal stays ignored across exec and the program would then be deaf to Ctrl-C. The
    // default is put back once the program has ended.
    WaitForSingleObject(process, INFINITE);
    ::signal(SIGINT, SIG_DFL);
    DWORD code = 0;
    GetExitCodeProcess(process, &code);
    CloseHandle(process);
    // The code is shown in decimal and in hex, as large Windows codes are known by their hex form:
    // 3221225477 is 0xC0000005. A Linux exit status holds just 8 bits, so pcsim itself returns
    // kExitOk for zero and kExitFailure for anything else, and the whole code has to be read from
    // this line.
    char text[64];
    std::snprintf(text, sizeof(text), "exit code %lu (0x%08lX)", static_cast<unsigned long>(code),
                  static_cast<unsigned long>(code));
    context.out << rest.front() << ": " << text << "\n";
    return code == 0 ? kExitOk : kExitFailure;
}

int sleepCommand(Context &context)
{
    return powerCommand(context, 3, "sleep");
}

int hibernateCommand(Context &context)
{
    return powerCommand(context, 4, "hibernate");
}

// Takes its two words straight from the arguments, as it has no options. The word and the number
// are both checked before the machine is asked, and the limit of 255 makes the cast to unsigned
// lossless.
int diskCommand(Context &context)
{
    const std::vector<std::string> &args = context.args;
    unsigned long long index = 0;
    if (args.size() != 2 || (args[0] != "remove" && args[0] != "insert"))
        return usageError(context, "disk: remove N or insert N");
    if (!parseNumber(args[1], 255, &index))
        return usageError(context, "disk: N is the disk's number, 0 to 255");
    const bool insert = args[0] == "insert";
    useMachine(context);
    DWORD result = plat::win32::plugMachineDisk(insert, static_cast<unsigned>(index));
    // Some codes depend on the direction. ERROR_DEVICE_NOT_CONNECTED means an image that cannot be
    // opened on insert, but a disk that is already out on remove.
    switch (result)
    {
    case ERROR_SUCCESS:
        context.out << "Disk " << index << (insert ? " is plugged in again.\n" : " is pulled out.\n");
        return kExitOk;
    case ERROR_INVALID_PARAMETER:
        return failure(context, "the machine has no disk " + std::to_string(index));
    case ERROR_DEVICE_NOT_CONNECTED:
        return failure(context, "disk " + std::to_string(index) +
                                    (insert ? "'s image cannot be opened" : " is already out"));
    case ERROR_ALREADY_EXISTS:
        return failure(context, "disk " + std::to_string(index) + " is already in");
    default:
        return failure(context, std::string("cannot ") + args[0] + " disk " + std::to_string(index) + ": " +
                                    errorText(result));
    }
}

namespace
{

// One look at what a wait is for: true when it holds; `seen` says what was there instead.
using Condition = std::function<bool(std::string *seen)>;

// Keeps a text for the caller and answers `result`.
bool noted(std::string *into, std::string text, bool result = false)
{
    *into = std::move(text);
    return result;
}

// Checks the words of `wait service` and builds the test that waitCommand repeats. The lambda
// holds copies of the name and the wanted state, because it runs after this function has returned.
bool serviceCondition(Context &context, const std::vector<std::string> &what, Condition *condition,
                      std::string *error)
{
    if (what.size() != 3)
        return noted(error, "wait service NAME STATE");
    DWORD wanted = 0;
    // The search starts at 1, so wanted stays 0 for an unknown word and a typed "?" does not match
    // slot 0. For example, "running" matches at 4.
    for (DWORD state = 1; state < 8; ++state)
        if (what[2] == stateName(state))
            wanted = state;
    // The comma operator stores the message first and then returns false.
    if (!wanted)
        return *error = "a service state is stopped, start-pending, stop-pending, running, "
                        "continue-pending, pause-pending or paused",
               false;
    useMachine(context);
    std::wstring name = plat::utf8ToWide(what[1]);
    *condition = [name, wanted](std::string *seen) {
        std::vector<plat::win32::ServiceListing> services;
        // A failed listing counts as "not yet" and does not end the wait, so a wait may begin
        // while the machine is still down. The reason stays in seen and is shown if the time runs
        // out.
        if (DWORD failed = plat::win32::listServices(&services); failed != ERROR_SUCCESS)
            return noted(seen, errorText(failed));
        for (const auto &service : services)
            if (plat::equalsNoCase(service.name, name))
                return noted(seen, stateName(service.status.dwCurrentState),
                             service.status.dwCurrentState == wanted);
        // waitCommand compares seen with this exact text to give up early, so the two strings have
        // to change together.
        return noted(seen, "no such service");
    };
    return true;
}

// value KEY NAME [DATA] (present, or printed as DATA by `registry get`), no-value KEY NAME (gone).
bool valueCondition(Context &context, const std::vector<std::string> &what, Condition *condition,
                    std::string *error)
{
    const bool absent = what[0] == "no-value";
    // The conditional splits the test in two: no-value needs exactly three words, while value
    // takes three or four.
    if (absent ? what.size() != 3 : what.size() != 3 && what.size() != 4)
        return noted(error, absent ? "wait no-value KEY NAME" : "wait value KEY NAME [DATA]");
    std::wstring key;
    if (!plat::machine::parseKeyPath(what[1], &key, error))
        return false;
    std::wstring name = plat::utf8ToWide(what[2]);
    // An optional keeps "no DATA given" apart from DATA given as empty text. The first accepts any
    // data, the second just a value that prints as nothing.
    std::optional<std::string> data;
    if (what.size() == 4)
        data = what[3];
    // std::function needs a target it can copy, so the hive is held by a shared pointer, and the
    // copies of the condition use the one hive made here.
    auto hive = std::make_shared<plat::hive::Hive>(context.machine);
    *condition = [hive, key, name, data, absent](std::string *seen) {
        std::wstring path;
        plat::hive::Value value;
        // queryValue needs the path that openKey fills in, so the order matters and a failed open
        // skips the query. A missing key therefore counts as a missing value, which satisfies
        // no-value too.
        bool present =
            NT_SUCCESS(hive->openKey(L"", key, &path)) && NT_SUCCESS(hive->queryValue(path, name, &value));
        *seen = present ? plat::hive::formatValueData(value.type, value.data) : "no such value";
        // DATA is compared as text with the printed form, so it has to match that form exactly,
        // upper and lower case included.
        return absent ? !present : present && (!data || *seen == *data);
    };
    return true;
}

// event SOURCE ID: a record of that source with that number (the low 16 bits of its identifier).
bool eventCondition(Context &context, const std::vector<std::string> &what, Condition *condition,
                    std::string *error)
{
    unsigned long long id = 0;
    // The limit of 0xFFFF fits the masked identifier below. A larger number could not match any
    // record and is refused as a usage error.
    if (what.size() != 3 || !parseNumber(what[2], 0xFFFF, &id))
        return noted(error, "wait event SOURCE ID");
    std::wstring source = plat::utf8ToWide(what[1]);
    std::filesystem::path machine = context.machine;
    *condition = [machine, source, id](std::string *seen) {
        // The log is read anew on each look, and a record that was there before the wait began
        // counts as well. If it cannot be read, the reason goes into seen and the wait goes on.
        std::vector<plat::win32::eventlog::Record> records;
        std::string why;
        if (!plat::win32::eventlog::readRecords(machine, &records, &why))
            return noted(seen, why);
        size_t fromSource = 0;
        for (const auto &record : records)
            if (plat::equalsNoCase(record.source, source))
            {
                ++fromSource;
                if ((record.eventId & 0xFFFF) == id)
                    return true;
            }
        // Reached when no record of the source had the number, so fromSource counts the ones that
        // did not match. Zero tells the user that the source has not logged anything, perhaps
        // because its name is mistyped.
        return noted(seen, std::to_string(fromSource) + " other records of the source");
    };
    return true;
}

} // namespace

// Builds one condition from the words and then looks again and again until it holds or the time is
// up. Mistakes in the words are found before the first look and are usage errors, while running
// out of time is a failure.
int waitCommand(Context &context)
{
    ParsedArgs args;
    std::string error;
    if (!parseArgs(context.args, {{"timeout", true}}, &args, &error))
        return usageError(context, "wait: " + error);
    unsigned long long seconds = 60;
    if (const std::string *text = args.option("timeout"); text && !parseNumber(*text, 86400, &seconds))
        return usageError(context, "wait: --timeout takes a number of seconds up to 86400");
    const std::vector<std::string> &what = args.positional;
    if (what.empty())
        return usageError(context, "wait: for what? service, value, no-value or event");
    Condition condition;
    // The first word picks the builder, which leaves condition set when it returns true. An
    // unknown word ends in noted, whose default answer is false, so the loop below is not entered
    // with an empty condition.
    bool ok = what[0] == "service" ? serviceCondition(context, what, &condition, &error)
              : what[0] == "value" || what[0] == "no-value"
                  ? valueCondition(context, what, &condition, &error)
              : what[0] == "event"
                  ? eventCondition(context, what, &condition, &error)
                  : noted(&error, "wait for service, value, no-value or event, not '" + what[0] + "'");
    if (!ok)
        return usageError(context, "wait: " + error);
    plat::Clock &clock = plat::Clock::get();
    const plat::Ticks deadline = clock.now() + static_cast<plat::Ticks>(seconds) * plat::kTicksPerSecond;
    std::string seen;
    while (!condition(&seen))
    {
        // No state of a service that is not there will ever come.
        if (what[0] == "service" && seen == "no such service")
            return failure(context, "wait: the machine has no service " + what[1]);
        // The time is checked after a look that failed, so the condition is tested at least once,
        // and a state that comes during the last pause is still seen. The message carries what
        // that last look found.
        if (clock.now() >= deadline)
            return failure(context, "waited " + std::to_string(seconds) + " s in vain: " + seen);
        // Ten looks a second at most, so the default wait of 60 s makes about 600 at the most.
        clock.sleep(100 * plat::kTicksPerMillisecond);
    }
    return kExitOk;
}

} // namespace pcsim
