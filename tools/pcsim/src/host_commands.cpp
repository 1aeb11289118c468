// boot, shutdown and restart: the machine's kernel host as a process.
//
// `boot` runs the host in the foreground until SIGINT or SIGTERM (what `shutdown` sends), then shuts
// the machine down cleanly. `boot --detach` runs it in the background and returns once the machine
// is up, or with the reason it could not boot. A running host holds the machine's host.lock (which
// says whether it runs and names its pid) and keeps its pid in run/host.pid as well.
#include "pcsim/cli.h"

#include "plat/machine/folder.h"
#include "plat/machine/host.h"
#include "plat/machine/host_lock.h"
#include "plat/machine_programs.h"
#include "plat/wstr.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <iostream>
#include <limits>
#include <sstream>
#include <thread>

namespace fs = std::filesystem;

namespace pcsim
{
namespace
{

fs::path pidFile(const fs::path &machine)
{
    return plat::machine::runDir(machine) / "host.pid";
}

// The pid the host's pid file names, or 0.
pid_t pidFileNames(const fs::path &machine)
{
    std::ifstream in(pidFile(machine));
    long pid = 0;
    if (!(in >> pid) || pid <= 0 || pid > std::numeric_limits<pid_t>::max())
        return 0;
    return static_cast<pid_t>(pid);
}

// What a program's InitiateSystemShutdownW turns into for the host's main thread.
constexpr int kRebootSignal = SIGUSR1;
constexpr int kPowerOffSignal = SIGUSR2;

void writePidFile(const fs::path &machine)
{
    std::ofstream pid(pidFile(machine));
    pid << ::getpid() << "\n";
}

// The detached host speaks only to its log, which each boot's empty run/ takes anew.
void logToRun(const fs::path &machine)
{
    int log = ::open((plat::machine::runDir(machine) / "host.log").c_str(),
                     O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (log >= 0)
    {
        ::dup2(log, STDOUT_FILENO);
        ::dup2(log, STDERR_FILENO);
        ::close(log);
    }
}

// What the kernel host says while a detached machine boots (a disk it passes over, and why) is kept
// aside until the log exists, then put at its head; on a failed boot it goes where it would have.
class BootNotes
{
  public:
    explicit BootNotes(bool detached)
    {
        if (!detached)
            return;
        notes_ = ::memfd_create("pcsim-boot", MFD_CLOEXEC);
        saved_ = notes_ >= 0 ? ::fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 0) : -1; // not for the programs the boot starts
        if (saved_ >= 0)
            ::dup2(notes_, STDERR_FILENO);
    }
    ~BootNotes()
    {
        flush();
    }
    // Puts back the standard error the host had.
    void restore()
    {
        if (saved_ < 0)
            return;
        ::dup2(saved_, STDERR_FILENO);
        ::close(saved_);
        saved_ = -1;
    }
    // Writes the notes to the standard error there is now.
    void flush()
    {
        restore();
        char buffer[4096];
        for (off_t at = 0; notes_ >= 0;)
        {
            const ssize_t got = ::pread(notes_, buffer, sizeof(buffer), at);
            if (got <= 0 || ::write(STDERR_FILENO, buffer, static_cast<size_t>(got)) != got)
                break;
            at += got;
        }
        if (notes_ >= 0)
            ::close(notes_);
        notes_ = -1;
    }

  private:
    int notes_ = -1, saved_ = -1;
};

sigset_t stopSignals()
{
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGHUP);
    sigaddset(&set, kRebootSignal);
    sigaddset(&set, kPowerOffSignal);
    return set;
}

bool checkBootable(Context &context, std::string *error)
{
    plat::machine::MachineConfig config;
    if (!plat::machine::loadConfig(context.machine, &config, error))
        return false;
    if (config.clock == plat::machine::ClockMode::Virtual)
    {
        *error = "a machine on the virtual clock boots only inside a test: nothing here would move its time";
        return false;
    }
    plat::machine::HostState host = plat::machine::queryHost(context.machine);
    if (host.running)
    {
        *error = "the machine is already running" +
                 (host.pid ? " (pid " + std::to_string(host.pid) + ")" : std::string());
        return false;
    }
    return true;
}

void printBooted(std::ostream &out, plat::machine::Machine &pc)
{
    out << "Machine " << pc.folder().string() << " is up: " << pc.diskCount() << " disks";
    for (const auto &[service, file] : pc.loadedDrivers())
        out << "; driver " << plat::wideToUtf8(service)
            << (file.empty() ? "" : " from " + file.filename().string());
    out << "\n";
}

// Runs the host in this process until a stop signal; the signals are blocked before the boot, so
// every thread of the host inherits the mask and only the wait below takes them.
int runHost(Context &context, int readyFd)
{
    sigset_t signals = stopSignals();
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    // The host's own fault points (a power cut among them) name the machine they act on.
    ::setenv("PELMORA_MACHINE", context.machine.c_str(), 1);

    plat::machine::Machine pc(context.machine);
    const pid_t host = ::getpid();
    pc.setShutdownHandler([host](bool reboot) { ::kill(host, reboot ? kRebootSignal : kPowerOffSignal); });
    std::string error;
    BootNotes notes(readyFd >= 0);
    if (!pc.boot(&error))
    {
        notes.flush();
        if (readyFd >= 0)
        {
            std::string message = "error:" + error;
            (void)!::write(readyFd, message.data(), message.size());
            ::close(readyFd);
        }
        return failure(context, "cannot boot: " + error);
    }
    writePidFile(context.machine);
    const bool detached = readyFd >= 0;
    if (readyFd >= 0)
    {
        notes.restore();
        logToRun(context.machine);
        notes.flush();
        (void)!::write(readyFd, "ok", 2);
        ::close(readyFd);
    }
    else
    {
        printBooted(context.out, pc);
        context.out << "Stop it with Ctrl-C or 'pcsim shutdown'.\n";
        context.out.flush();
    }

    int signal = 0;
    sigwait(&signals, &signal);
    // A restart a program asked for: its programs end, the machine goes down and comes up again
    // in this host, as often as it is asked.
    while (signal == kRebootSignal || signal == kPowerOffSignal)
    {
        plat::endMachinePrograms(context.machine, host, std::chrono::seconds(10));
        if (signal == kPowerOffSignal)
            break;
        const plat::nt::LeakReport &left = pc.shutdown();
        if (!left.clean())
            std::cout << "The machine restarted, but its shutdown left behind:\n"
                      << left.text() << std::flush;
        BootNotes again(detached);
        if (!pc.boot(&error))
        {
            again.flush();
            return failure(context, "cannot boot again: " + error);
        }
        writePidFile(context.machine);
        if (detached)
        {
            again.restore();
            logToRun(context.machine);
            again.flush();
        }
        else
            printBooted(context.out, pc);
        sigwait(&signals, &signal);
    }
    // Any shutdown tells the programs first (CTRL_SHUTDOWN_EVENT), as the services are told by the
    // machine's own shutdown.
    if (signal != kPowerOffSignal)
        plat::endMachinePrograms(context.machine, host, std::chrono::seconds(10));
    const plat::nt::LeakReport &report = pc.shutdown();
    if (pidFileNames(context.machine) == ::getpid())
    {
        std::error_code ec;
        fs::remove(pidFile(context.machine), ec);
    }
    std::ostream &out = readyFd >= 0 ? std::cout : context.out;
    if (!report.clean())
    {
        out << "The machine shut down, but left behind:\n" << report.text();
        out.flush();
        return kExitFailure;
    }
    out << "Machine " << context.machine.string() << " shut down.\n";
    out.flush();
    return kExitOk;
}

int bootDetached(Context &context)
{
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0)
        return failure(context, std::string("cannot start the host: ") + std::strerror(errno));
    context.out.flush();
    std::cout.flush();
    pid_t child = ::fork();
    if (child < 0)
        return failure(context, std::string("cannot start the host: ") + std::strerror(errno));
    if (child == 0)
    {
        ::close(fds[0]);
        ::setsid();
        int null = ::open("/dev/null", O_RDWR);
        if (null >= 0)
            ::dup2(null, STDIN_FILENO);
        std::ostringstream quiet;
        Context hostContext{context.machine, {}, quiet, quiet};
        ::_exit(runHost(hostContext, fds[1]));
    }
    ::close(fds[1]);
    std::string answer;
    char buffer[512];
    ssize_t got;
    while ((got = ::read(fds[0], buffer, sizeof(buffer))) > 0)
        answer.append(buffer, static_cast<size_t>(got));
    ::close(fds[0]);
    if (answer == "ok")
    {
        context.out << "Machine " << context.machine.string() << " is up (host pid " << child << ", log in "
                    << (plat::machine::runDir(context.machine) / "host.log").string() << ").\n";
        return kExitOk;
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    if (answer.rfind("error:", 0) == 0)
        return failure(context, "cannot boot: " + answer.substr(6));
    return failure(context, "the host ended before the machine was up");
}

int stopHost(Context &context, bool quietWhenStopped)
{
    // The lock says whether the machine runs and who hosts it; the pid file only has to agree.
    plat::machine::HostState host = plat::machine::queryHost(context.machine);
    if (!host.running)
    {
        if (quietWhenStopped)
            return kExitOk;
        return failure(context, "the machine is not running");
    }
    if (!host.pid)
        return failure(context, "cannot stop the host: the process that holds " +
                                    plat::machine::hostLockPath(context.machine).string() +
                                    " cannot be named from here");
    pid_t named = pidFileNames(context.machine);
    if (named && named != host.pid)
        return failure(context, "cannot stop the host: " + pidFile(context.machine).string() +
                                    " names process " + std::to_string(named) +
                                    ", but the machine's host is process " + std::to_string(host.pid) +
                                    "; nothing was signalled");
    if (::kill(host.pid, SIGTERM) != 0)
        return failure(context, std::string("cannot stop the host: ") + std::strerror(errno));
    // The host lets go of its lock once the machine is down. A shutdown waits for the drivers, so
    // give it time, but not forever.
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (plat::machine::queryHost(context.machine).running)
    {
        if (std::chrono::steady_clock::now() > until)
            return failure(context, "the host did not shut down within two minutes");
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    context.out << "Machine " << context.machine.string() << " shut down.\n";
    return kExitOk;
}

} // namespace

int bootCommand(Context &context)
{
    ParsedArgs args;
    std::string error;
    if (!parseArgs(context.args, {{"detach", false}}, &args, &error))
        return usageError(context, "boot: " + error);
    if (!args.positional.empty())
        return usageError(context, "boot: unexpected argument '" + args.positional.front() + "'");
    if (!checkBootable(context, &error))
        return failure(context, "cannot boot: " + error);
    if (args.option("detach"))
        return bootDetached(context);
    return runHost(context, -1);
}

int shutdownCommand(Context &context)
{
    if (!context.args.empty())
        return usageError(context, "shutdown: unexpected argument '" + context.args.front() + "'");
    return stopHost(context, false);
}

int restartCommand(Context &context)
{
    if (!context.args.empty())
        return usageError(context, "restart: unexpected argument '" + context.args.front() + "'");
    int stopped = stopHost(context, true);
    if (stopped != kExitOk)
        return stopped;
    std::string error;
    if (!checkBootable(context, &error))
        return failure(context, "cannot boot: " + error);
    return bootDetached(context);
}

} // namespace pcsim
