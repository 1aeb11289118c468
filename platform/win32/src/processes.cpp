// Processes: the program resolved in the machine's drives, the command line split for its argv,
// fork and exec, and a waitable object that learns the whole exit code.
//
// A Linux exit status keeps 8 bits of a Windows exit code, so every program of the platform hands
// its whole code to its creator through a pipe (PELMORA_EXIT_FD) as it exits; the child's side is
// in process_exit.cpp. The child waits, before it runs its program, until its creator has told the
// kernel host about it, so that a service's child is SYSTEM from its first call.
#include "plat/win32/objects.h"
#include "plat/win32/process_launch.h"
#include "service_link.h"
#include "win_paths.h"
#include "windows.h"

#include "ntrtl.h"
#include "plat/clock.h"
#include "plat/faults.h"
#include "plat/program_emulator.h"
#include "plat/wstr.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <system_error>
#include <unordered_map>

#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

// CreateProcessW checks its arguments and calls launchProcess, which finds the program, builds
// argv and the environment, forks, and holds the child on a pipe until the host knows it. A second
// pipe tells whether execve worked, and a third brings the exit code to a detached thread that
// reaps the child and finishes its Process. Handles and that thread share the Process, while the
// pid table refers to it weakly. Where the reap lock and the clock's lock are both needed, the
// reap lock is taken first.
extern char **environ;

namespace fs = std::filesystem;

namespace plat::win32
{
namespace
{

constexpr DWORD kControlCExit = 0xC000013A;
// The creator's command line as it gave it: argv loses the quoting that programs with their own
// parser (msiexec) read.
constexpr char kCommandLineVariable[] = "PELMORA_COMMAND_LINE";
// The code for a death by any signal that exitCodeOf does not list, such as SIGSEGV.
constexpr DWORD kAccessViolation = 0xC0000005;

// Two locks guard the state: the clock's lock covers what waiters and exitCode() read, and reap_
// keeps the pid from being freed while terminate() is about to kill it.
class Process : public Object
{
  public:
    explicit Process(pid_t pid) : pid_(pid)
    {
    }
    pid_t pid() const
    {
        return pid_;
    }
    void finished(DWORD code)
    {
        std::lock_guard<std::mutex> guard(Clock::get().lock());
        // A code given to terminate() wins over the one read from the child, since SIGKILL leaves
        // no way to hand over a whole code.
        exitCode_ = terminated_ ? terminateCode_ : code;
        done_ = true;
        signalChangedLocked();
    }
    std::mutex &reapLock()
    {
        return reap_;
    }
    // Call with reapLock() held, after waitpid and before finished(); in between, this flag alone
    // tells terminate() that the pid is gone.
    void reaped()
    {
        reaped_ = true;
    }

    // False when the process has already ended.
    bool terminate(DWORD code)
    {
        // Held across the kill as well as the check, so the reaping thread cannot free the pid
        // between them.
        std::lock_guard<std::mutex> reaping(reap_);
        {
            std::lock_guard<std::mutex> guard(Clock::get().lock());
            if (done_ || reaped_)
                return false;
            // The first caller's code is kept; a later call, made before the end is recorded,
            // sends the signal again but changes nothing else.
            if (!terminated_)
            {
                terminated_ = true;
                terminateCode_ = code;
            }
        }
        ::kill(pid_, SIGKILL);
        return true;
    }
    DWORD exitCode()
    {
        std::lock_guard<std::mutex> guard(Clock::get().lock());
        return done_ ? exitCode_ : STILL_ACTIVE;
    }
    bool waitable() const override
    {
        return true;
    }
    bool signalledLocked() const override
    {
        return done_;
    }

  private:
    const pid_t pid_;
    bool done_ = false;
    bool terminated_ = false;
    DWORD terminateCode_ = 0;
    std::mutex reap_;
    bool reaped_ = false; // under reap_
    DWORD exitCode_ = STILL_ACTIVE;
};

// The processes this one started, by pid, until they are reaped: after that the pid may be another's.
// Never destroyed: the reaper threads are detached and may outlive the program's static objects.
struct StartedProcesses
{
    std::mutex lock;
    // Weak, so the table keeps no process alive; until the child is reaped, its reaping thread
    // holds the strong reference.
    std::unordered_map<pid_t, std::weak_ptr<Process>> byPid;
};

StartedProcesses &started()
{
    static StartedProcesses *all = new StartedProcesses;
    return *all;
}

void noteStarted(const std::shared_ptr<Process> &process)
{
    std::lock_guard<std::mutex> guard(started().lock);
    started().byPid[process->pid()] = process;
}

void forgetStarted(pid_t pid)
{
    std::lock_guard<std::mutex> guard(started().lock);
    started().byPid.erase(pid);
}

// The process's main thread: signalled with the process.
class ProcessThread : public Object
{
  public:
    explicit ProcessThread(std::shared_ptr<Process> process) : process_(std::move(process))
    {
    }
    bool waitable() const override
    {
        return true;
    }
    bool signalledLocked() const override
    {
        // Asks the process each time and keeps no state of its own; the caller holds the clock's
        // lock, as for the process itself.
        return process_->signalledLocked();
    }

  private:
    std::shared_ptr<Process> process_;
};

bool isBlank(wchar_t c)
{
    return c == L' ' || c == L'\t';
}

bool hasExtension(const std::wstring &name)
{
    size_t slash = name.find_last_of(L"\\/");
    size_t dot = name.rfind(L'.');
    // A dot counts only after the last separator: in C:\a.b\tool the dot is at 4 and the separator
    // at 6, so the name has no extension and findProgram adds .exe.
    return dot != std::wstring::npos && (slash == std::wstring::npos || dot > slash);
}

// Folders and other non-regular files count as absent, and the reason for a failed lookup is
// dropped, so a search just moves on to its next candidate.
std::optional<fs::path> existingFile(const std::wstring &windowsPath)
{
    DWORD error;
    auto file = resolvePath(windowsPath, error);
    std::error_code ec;
    if (file && fs::is_regular_file(*file, ec))
        return file;
    return std::nullopt;
}

// One candidate name: with a folder, relative to the current directory; a bare name in the
// creator's folder, the current directory and the system folders, as CreateProcess searches.
std::optional<fs::path> findProgram(std::wstring name)
{
    if (!hasExtension(name))
        name += L".exe";
    if (name.find_first_of(L"\\/:") != std::wstring::npos)
        return existingFile(name);
    std::vector<std::wstring> folders;
    wchar_t self[MAX_PATH];
    DWORD length = GetModuleFileNameW(nullptr, self, MAX_PATH);
    // GetModuleFileNameW returns the buffer size when it cuts the path, so a length of MAX_PATH
    // means a truncated name, and the creator's folder is then left out.
    if (length && length < MAX_PATH)
    {
        std::wstring own(self, length);
        folders.push_back(own.substr(0, own.find_last_of(L'\\')));
    }
    folders.push_back(currentDirectory());
    folders.push_back(L"C:\\Windows\\System32");
    folders.push_back(L"C:\\Windows");
    for (const std::wstring &folder : folders)
        if (auto file = existingFile(folder + (folder.ends_with(L'\\') ? L"" : L"\\") + name))
            return file;
    return std::nullopt;
}

// The program a command line names; nullopt with the error Windows gives.
std::optional<fs::path> programOfCommandLine(const std::wstring &commandLine, DWORD *error)
{
    *error = ERROR_FILE_NOT_FOUND;
    size_t start = 0;
    while (start < commandLine.size() && isBlank(commandLine[start]))
        ++start;
    if (start < commandLine.size() && commandLine[start] == L'"')
    {
        size_t end = commandLine.find(L'"', start + 1);
        // Without a closing quote, the rest of the line is the name. A quoted name is the only
        // candidate, whatever blanks it holds.
        std::wstring name = commandLine.substr(start + 1, end == std::wstring::npos ? end : end - start - 1);
        if (name.empty())
            return std::nullopt;
        return findProgram(name);
    }
    // Unquoted: each blank may end the name, the shortest first.
    for (size_t end = start; end <= commandLine.size(); ++end)
    {
        // For C:\My Tools\run.exe /q the candidates are C:\My, tried as C:\My.exe, then C:\My
        // Tools\run.exe. The loop runs up to size() itself, so the whole line is the last
        // candidate.
        if (end < commandLine.size() && !isBlank(commandLine[end]))
            continue;
        if (end > start)
            if (auto file = findProgram(commandLine.substr(start, end - start)))
                return file;
    }
    return std::nullopt;
}

DWORD exitCodeOf(int status, int exitFd)
{
    uint32_t whole = 0;
    ssize_t got = ::read(exitFd, &whole, sizeof(whole));
    // The pipe's value is believed only if its low byte matches the status. After exit(259) the
    // status holds 3 and the pipe 259, and 259 & 0xFF is 3, so 259 is returned. With nothing in
    // the pipe, the 8-bit status stands.
    if (WIFEXITED(status))
        return got == sizeof(whole) && (whole & 0xFF) == static_cast<uint32_t>(WEXITSTATUS(status))
                   ? whole
                   : static_cast<DWORD>(WEXITSTATUS(status));
    if (WIFSIGNALED(status))
    {
        switch (WTERMSIG(status))
        {
        case SIGINT:
        case SIGTERM:
        case SIGHUP:
            return kControlCExit;
        case SIGKILL:
            return 1; // as TerminateProcess with 1
        case SIGABRT:
            return 3; // abort()
        default:
            return kAccessViolation;
        }
    }
    return 1;
}

} // namespace

// Returns a handle to the running child, or null with *error set. An application name is resolved
// as given, without a search or an added .exe; only a name taken from the command line goes
// through findProgram.
HANDLE launchProcess(LPCWSTR applicationName, std::wstring commandLine, LPCWSTR currentDirectory,
                     const LaunchOptions &options, DWORD *processId, DWORD *error)
{
    if (!machineFolder())
    {
        *error = ERROR_FILE_NOT_FOUND;
        return nullptr;
    }
    std::optional<fs::path> program;
    if (applicationName)
    {
        DWORD resolveError;
        auto file = resolvePath(applicationName, resolveError);
        std::error_code ec;
        if (!file || !fs::exists(*file, ec))
        {
            *error = file ? missingFileError(*file) : resolveError;
            return nullptr;
        }
        program = file;
        // Quoted, so that a path with blanks is still one argument when the line is split below.
        if (commandLine.empty())
            commandLine = quoteArgument(applicationName);
    }
    else
    {
        program = programOfCommandLine(commandLine, error);
        if (!program)
            return nullptr;
    }
    std::error_code ec;
    if (!fs::is_regular_file(*program, ec))
    {
        *error = ERROR_ACCESS_DENIED;
        return nullptr;
    }
    fs::path folder;
    if (currentDirectory)
    {
        DWORD resolveError;
        auto dir = resolvePath(currentDirectory, resolveError);
        if (!dir || !fs::is_directory(*dir, ec))
        {
            *error = ERROR_DIRECTORY;
            return nullptr;
        }
        folder = *dir;
    }
    else
    {
        DWORD resolveError;
        // The parameter of the same name hides the function, hence the full qualification. If the
        // folder cannot be used, dir stays empty and the child keeps the directory it inherits
        // from the fork.
        auto dir = resolvePath(plat::win32::currentDirectory(), resolveError);
        if (dir && fs::is_directory(*dir, ec))
            folder = *dir;
    }
    // Asked before any pipe or child exists, so a failing status leaves nothing to undo.
    if (NTSTATUS status = plat::Faults::hit("CreateProcessW", program->string()); !NT_SUCCESS(status))
    {
        *error = RtlNtStatusToDosError(status);
        return nullptr;
    }

    // Everything the child needs is built before the fork: after it, only async-signal-safe calls.
    std::vector<std::string> args;
    for (const std::wstring &arg : splitCommandLine(commandLine))
        args.push_back(plat::wideToUtf8(arg));
    if (args.empty())
        args.push_back(program->string());
    // exitPipe carries the exit code to this process, holdPipe the permission to go on to the
    // child, and errorPipe the errno of a failed start. All are close-on-exec, so a program
    // started meanwhile by another thread does not keep them open.
    int exitPipe[2], holdPipe[2], errorPipe[2];
    if (::pipe2(exitPipe, O_CLOEXEC) != 0)
    {
        *error = ERROR_NO_SYSTEM_RESOURCES;
        return nullptr;
    }
    if (::pipe2(holdPipe, O_CLOEXEC) != 0)
    {
        ::close(exitPipe[0]);
        ::close(exitPipe[1]);
        *error = ERROR_NO_SYSTEM_RESOURCES;
        return nullptr;
    }
    if (::pipe2(errorPipe, O_CLOEXEC) != 0)
    {
        for (int fd : {exitPipe[0], exitPipe[1], holdPipe[0], holdPipe[1]})
            ::close(fd);
        *error = ERROR_NO_SYSTEM_RESOURCES;
        return nullptr;
    }
    // The caller's entries go in ahead of the inherited ones, so a lookup that takes the first
    // match, as glibc's getenv does, finds the caller's value.
    std::vector<std::string> env = options.environment;
    env.push_back("PELMORA_EXIT_FD=" + std::to_string(exitPipe[1]));
    env.push_back(std::string(kCommandLineVariable) + "=" + plat::wideToUtf8(commandLine));
    const std::string faultsPrefix = std::string(plat::Faults::kInheritVariable) + "=";
    // The armings as they stand now, not as this process got them.
    if (std::string faults = plat::Faults::inheritedText(); !faults.empty())
        env.push_back(faultsPrefix + faults);
    for (char **e = environ; *e; ++e)
    {
        std::string_view entry(*e);
        // What only the manager hands a service is not inherited.
        if (entry.starts_with("PELMORA_EXIT_FD=") || entry.starts_with("PELMORA_SERVICE_") ||
            entry.starts_with(faultsPrefix) || entry.starts_with(kCommandLineVariable))
            continue;
        env.emplace_back(entry);
    }
    std::string file = plat::emulatedExec(program->string(), args);
    // The pointers lead into the strings of args and env, so neither vector may change between
    // here and the fork.
    std::vector<char *> argv, envp;
    for (std::string &a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    for (std::string &e : env)
        envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string dir = folder.string();

    pid_t pid = ::fork();
    if (pid < 0)
    {
        for (int fd : {exitPipe[0], exitPipe[1], holdPipe[0], holdPipe[1], errorPipe[0], errorPipe[1]})
            ::close(fd);
        *error = ERROR_NOT_ENOUGH_MEMORY;
        return nullptr;
    }
    if (pid == 0)
    {
        char go;
        ::close(holdPipe[1]);
        // The child has closed its own write end, so if the creator dies before writing, the read
        // meets the end of the pipe instead of waiting on itself.
        while (::read(holdPipe[0], &go, 1) < 0 && errno == EINTR)
        {
        }
        int fail = 0;
        // The flag is cleared only in the child: this one descriptor has to survive execve, and
        // its number is the one in PELMORA_EXIT_FD.
        if (::fcntl(exitPipe[1], F_SETFD, 0) != 0)
            fail = errno;
        if (!fail && !dir.empty() && ::chdir(dir.c_str()) != 0)
            fail = errno;
        // Groups go before the user: once setuid has given up root, setgroups and setgid would be
        // refused.
        if (!fail && options.gid && (::setgroups(0, nullptr) != 0 || ::setgid(*options.gid) != 0))
            fail = errno;
        if (!fail && options.uid && ::setuid(*options.uid) != 0)
            fail = errno;
        if (!fail)
        {
            ::execve(file.c_str(), argv.data(), envp.data());
            fail = errno;
        }
        (void)!::write(errorPipe[1], &fail, sizeof(fail));
        ::_exit(127);
    }
    ::close(holdPipe[0]);
    ::close(exitPipe[1]);
    ::close(errorPipe[1]);
    // Must come before the byte on holdPipe, which lets the child run its program.
    registerChildWithHost(pid);
    (void)!::write(holdPipe[1], "g", 1);
    ::close(holdPipe[1]);
    int childError = 0;
    ssize_t got;
    // A successful execve closes the child's write end and the read returns 0; a failed step sends
    // its errno as a whole int. The parent's own copy had to be closed first, or the read would
    // never end.
    while ((got = ::read(errorPipe[0], &childError, sizeof(childError))) < 0 && errno == EINTR)
    {
    }
    ::close(errorPipe[0]);
    // No reaping thread exists yet, so the failed child is reaped right here; the same holds when
    // no handle can be made.
    if (got == sizeof(childError))
    {
        ::waitpid(pid, nullptr, 0);
        ::close(exitPipe[0]);
        *error = childError == ENOEXEC                         ? ERROR_BAD_EXE_FORMAT
                 : childError == EACCES || childError == EPERM ? ERROR_ACCESS_DENIED
                                                               : ERROR_FILE_NOT_FOUND;
        return nullptr;
    }
    auto process = std::make_shared<Process>(pid);
    HANDLE handle = insertHandle(process);
    if (!handle)
    {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
        ::close(exitPipe[0]);
        *error = ERROR_NO_SYSTEM_RESOURCES;
        return nullptr;
    }
    // Entered before the reaping thread starts, so that thread's forgetStarted() cannot run ahead
    // of it and leave a stale pid behind.
    noteStarted(process);
    int exitFd = exitPipe[0];
    Clock::get()
        .spawn([process, exitFd] {
            int status = 0;
            pid_t done;
            {
                Clock::ExternalWait outside; // the child's end is outside input
                siginfo_t info{};
                // WNOWAIT leaves the ended child as a zombie, which keeps its pid taken until the
                // waitpid below. The long wait thus needs no reap lock and does not block
                // terminate().
                while (::waitid(P_PID, id_t(process->pid()), &info, WEXITED | WNOWAIT) < 0 && errno == EINTR)
                {
                }
            }
            {
                // Reaped only under the lock TerminateProcess kills under: its pid is never another's.
                std::lock_guard<std::mutex> reaping(process->reapLock());
                // Removed before waitpid frees the pid; afterwards a new child could have the same
                // number, and its entry would be the one erased.
                forgetStarted(process->pid());
                while ((done = ::waitpid(process->pid(), &status, 0)) < 0 && errno == EINTR)
                {
                }
                process->reaped();
            }
            ::fcntl(exitFd, F_SETFL, O_NONBLOCK);
            // Called after the reap lock is released. The pipe no longer blocks, because a child
            // that died without writing may have left descendants holding the write end, and the
            // read would wait for them.
            process->finished(done < 0 ? 1 : exitCodeOf(status, exitFd));
            ::close(exitFd);
        })
        .detach();
    if (processId)
        *processId = static_cast<DWORD>(pid);
    return handle;
}

// Gives 0 when the handle is not that of a Process.
pid_t processIdOf(HANDLE handle)
{
    auto process = referenceHandleAs<Process>(handle);
    return process ? process->pid() : 0;
}

// Each call makes a new handle to the same object, and works even after the creator has closed its
// own, because the reaping thread keeps the object alive. Null also covers a pid not started here.
HANDLE openStartedProcess(pid_t pid)
{
    std::shared_ptr<Process> process;
    {
        std::lock_guard<std::mutex> guard(started().lock);
        auto found = started().byPid.find(pid);
        if (found != started().byPid.end())
            process = found->second.lock();
    }
    return process ? insertHandle(process) : nullptr;
}

std::shared_ptr<Object> processThreadOf(HANDLE handle)
{
    auto process = referenceHandleAs<Process>(handle);
    return process ? std::make_shared<ProcessThread>(process) : nullptr;
}

} // namespace plat::win32

BOOL WINAPI CreateProcessW(LPCWSTR lpApplicationName, LPWSTR lpCommandLine,
                           LPSECURITY_ATTRIBUTES lpProcessAttributes,
                           LPSECURITY_ATTRIBUTES lpThreadAttributes, BOOL bInheritHandles,
                           DWORD dwCreationFlags, LPVOID lpEnvironment, LPCWSTR lpCurrentDirectory,
                           LPSTARTUPINFOW lpStartupInfo, LPPROCESS_INFORMATION lpProcessInformation)
{
    if (!lpProcessInformation || !lpStartupInfo ||
        (!lpApplicationName && (!lpCommandLine || !*lpCommandLine)))
    {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    // Refused outright: launchProcess lets the child run as soon as it is registered, with no way
    // to hold it longer.
    if (dwCreationFlags & (CREATE_SUSPENDED_PROCESS | DEBUG_PROCESS | DEBUG_ONLY_THIS_PROCESS))
    {
        SetLastError(ERROR_NOT_SUPPORTED);
        return FALSE;
    }
    plat::win32::LaunchOptions options;
    // In the block A=1, B=2 and an empty string, the first step is 3 + 1 characters and lands on
    // B=2; the next lands on the empty string and stops the loop.
    if (lpEnvironment)
    {
        // A block of NAME=value strings ended by an empty one, wide or ANSI as the flag says.
        if (dwCreationFlags & CREATE_UNICODE_ENVIRONMENT)
            for (auto p = static_cast<const wchar_t *>(lpEnvironment); *p; p += std::wcslen(p) + 1)
                options.environment.push_back(plat::wideToUtf8(p));
        else
            for (auto p = static_cast<const char *>(lpEnvironment); *p; p += std::strlen(p) + 1)
                options.environment.push_back(plat::wideToUtf8(plat::ansiToWide(p)));
    }
    DWORD pid = 0, error = ERROR_SUCCESS;
    HANDLE process = plat::win32::launchProcess(lpApplicationName, lpCommandLine ? lpCommandLine : L"",
                                                lpCurrentDirectory, options, &pid, &error);
    if (!process)
    {
        SetLastError(error);
        return FALSE;
    }
    HANDLE thread = plat::win32::insertHandle(plat::win32::processThreadOf(process));
    lpProcessInformation->hProcess = process;
    lpProcessInformation->hThread = thread;
    lpProcessInformation->dwProcessId = pid;
    // On Linux a process's main thread has the process's own id.
    lpProcessInformation->dwThreadId = pid;
    SetLastError(ERROR_SUCCESS);
    return TRUE;
}

BOOL WINAPI GetExitCodeProcess(HANDLE hProcess, LPDWORD lpExitCode)
{
    auto process = plat::win32::referenceHandleAs<plat::win32::Process>(hProcess);
    if (!process || !lpExitCode)
    {
        // A bad handle is reported ahead of a null result pointer.
        SetLastError(process ? ERROR_INVALID_PARAMETER : ERROR_INVALID_HANDLE);
        return FALSE;
    }
    *lpExitCode = process->exitCode();
    return TRUE;
}

// Returns once the signal is sent, not when the process has ended; until it is reaped, its exit
// code still reads STILL_ACTIVE.
BOOL WINAPI TerminateProcess(HANDLE hProcess, UINT uExitCode)
{
    auto process = plat::win32::referenceHandleAs<plat::win32::Process>(hProcess);
    if (!process)
    {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    if (!process->terminate(uExitCode))
    {
        SetLastError(ERROR_ACCESS_DENIED);
        return FALSE;
    }
    return TRUE;
}

LPWSTR WINAPI GetCommandLineW()
{
    // Built once, on the first call, and never freed, so the pointer stays valid for callers that
    // keep it, even during exit.
    static std::wstring *line = [] {
        std::vector<std::wstring> argv;
        std::ifstream in("/proc/self/cmdline", std::ios::binary);
        // Each argument in the file ends with a NUL, so empty arguments are kept as empty strings.
        for (std::string arg; std::getline(in, arg, '\0');)
            argv.push_back(plat::utf8ToWide(arg));
        // The creator's line counts only when it is the one these arguments came from.
        if (const char *given = std::getenv(plat::win32::kCommandLineVariable))
        {
            std::wstring text = plat::utf8ToWide(given);
            std::vector<std::wstring> split = plat::splitCommandLine(text);
            // The first element is skipped because argv[0] may differ from the name in the
            // creator's line. The rest must agree: a program started by other means can inherit
            // the variable from its parent along with different arguments, and its line is then
            // rebuilt from argv.
            if (split.size() == argv.size() && std::equal(split.begin() + (split.empty() ? 0 : 1),
                                                          split.end(), argv.begin() + (argv.empty() ? 0 : 1)))
                return new std::wstring(text);
        }
        std::wstring rebuilt;
        for (const std::wstring &arg : argv)
            rebuilt += (rebuilt.empty() ? L"" : L" ") + plat::quoteArgument(arg);
        return new std::wstring(rebuilt);
    }();
    return line->data();
}
