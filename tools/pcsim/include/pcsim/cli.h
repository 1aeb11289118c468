// The pcsim command line: `pcsim [--machine DIR] <command> [args]`.
//
// run() reads the global options, finds the command in the table and hands it a Context with the
// machine folder (from --machine, else PELMORA_MACHINE) and the remaining arguments. A command is
// one entry of commands() and one function; adding one touches nothing else. Exit codes: 0 done,
// 1 the operation failed, 2 the command line was wrong. Messages for the user go to `err`.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

namespace pcsim
{

constexpr int kExitOk = 0;
constexpr int kExitFailure = 1;
constexpr int kExitUsage = 2;

struct Context
{
    std::filesystem::path machine;
    std::vector<std::string> args; // after the command's name
    std::ostream &out;
    std::ostream &err;
};

struct Command
{
    std::string_view name;
    std::string_view synopsis; // the arguments, for the usage text
    std::string_view summary;
    int (*run)(Context &context);
};

const std::vector<Command> &commands();

int run(const std::vector<std::string> &args, std::ostream &out, std::ostream &err,
        const char *machineFromEnvironment);

// For commands: print "pcsim: message" and return the exit code to pass on.
int usageError(Context &context, std::string_view message);
int failure(Context &context, std::string_view message);

// Options of one command: "--name value" or "--name=value", anything else is positional; "--" ends
// the options. False with a message for an unknown option or a missing value.
struct OptionSpec
{
    std::string_view name; // without the dashes
    bool takesValue;
};
struct ParsedArgs
{
    std::vector<std::pair<std::string, std::string>> options;
    std::vector<std::string> positional;

    const std::string *option(std::string_view name) const;
};
bool parseArgs(const std::vector<std::string> &args, const std::vector<OptionSpec> &specs, ParsedArgs *parsed,
               std::string *error);

// Decimal, or hexadecimal after 0x; nothing else, nothing larger than max.
bool parseNumber(std::string_view text, unsigned long long max, unsigned long long *value);

// "5 (ERROR_ACCESS_DENIED)": a Windows error code with its name, where pcsim knows it.
std::string windowsError(unsigned long code);

// The Linux account a machine's standard user runs as ("pelmora-user", made on first use by root).
bool standardUserAccount(uid_t *uid, gid_t *gid, std::string *error);

// The commands, each in its own file.
int createCommand(Context &context);
int statusCommand(Context &context);
int registryCommand(Context &context);
int bootCommand(Context &context);
int shutdownCommand(Context &context);
int restartCommand(Context &context);
int ioCommand(Context &context);
int devicesCommand(Context &context);
int volumesCommand(Context &context);
int layoutCommand(Context &context);
int servicesCommand(Context &context);
int volumeCommand(Context &context);
int eventlogCommand(Context &context);
int runCommand(Context &context);
int logonCommand(Context &context);
int tasksCommand(Context &context);
int mediaCommand(Context &context);
int sleepCommand(Context &context);
int hibernateCommand(Context &context);
int diskCommand(Context &context);
int snapshotCommand(Context &context);
int waitCommand(Context &context);

} // namespace pcsim
