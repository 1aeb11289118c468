#include "pcsim/cli.h"

#include <charconv>

namespace pcsim
{
namespace
{

void printUsage(std::ostream &s)
{
    s << "usage: pcsim [--machine DIR] <command> [args]\n"
         "\n"
         "The simulated PC lives in the folder DIR (default: $PELMORA_MACHINE).\n"
         "\n"
         "commands:\n";
    for (const Command &c : commands())
    {
        s << "  " << c.name << (c.synopsis.empty() ? "" : " ") << c.synopsis << "\n      " << c.summary
          << "\n";
    }
    s << "\nRun 'pcsim <command> --help' for one command.\n";
}

void printCommandUsage(std::ostream &s, const Command &c)
{
    s << "usage: pcsim [--machine DIR] " << c.name << (c.synopsis.empty() ? "" : " ") << c.synopsis << "\n  "
      << c.summary << "\n";
}

int globalUsageError(std::ostream &err, std::string_view message)
{
    err << "pcsim: " << message << "\nRun 'pcsim --help' for usage.\n";
    return kExitUsage;
}

bool isHelp(std::string_view arg)
{
    return arg == "--help" || arg == "-h";
}

} // namespace

const std::vector<Command> &commands()
{
    static const std::vector<Command> table = {
        {"create",
         "[--memory-mb N] [--windows MAJOR.MINOR.BUILD] [--safe-mode off|minimal|network] [--clock "
         "real|virtual] [--disk PRESET:SIZE[,mbr|gpt][,data=SIZE][,timing=rotating][,sector=512|4096]]... "
         "[--cluster-size BYTES] [--ui-language LOCALE] [--architecture x64|x86] [--available-memory-mb N] "
         "[--wmi-delay-seconds N]",
         "Create the machine folder (defaults: 8192 MB, Windows 10.0.19045, no safe mode, real clock, no "
         "disk). "
         "Each --disk adds a disk: PRESET is hdd, ssd or usb, SIZE a number with K, M, G or T (hdd:64G). "
         "The first disk is the system disk, whose C: has clusters of --cluster-size bytes (default 4096); "
         "a further one may ask for a partition table and a data partition from 1 MiB "
         "(hdd:16G,gpt,data=12G). sector=4096 gives a disk 4096-byte logical sectors (default 512). "
         "timing=rotating makes an hdd take the time of a rotating disk on the machine's clock: a seek of up "
         "to 15 ms by distance, half a rotation at its rpm and 150 MB/s. "
         "--ui-language sets the user's UI language (default en-US), installed beside English. "
         "--architecture sets the processor (default x64); --available-memory-mb the memory free for "
         "programs (default half the installed); --wmi-delay-seconds how long after the automatic services "
         "have started WMI keeps failing queries (default 0).",
         createCommand},
        {"status", "", "Show what the machine holds: memory, Windows version, modes, disks, registry size.",
         statusCommand},
        {"registry", "get KEY [VALUE] | set KEY VALUE TYPE DATA... | delete KEY [VALUE] | list KEY",
         "Read and change the machine's registry (HKLM). TYPE: dword, qword, sz, expand_sz, multi_sz (items "
         "separated by ';' or given as several arguments), binary (hex bytes). An empty VALUE is the default "
         "value.",
         registryCommand},
        {"boot", "[--detach]",
         "Boot the machine: its disks, drivers and the socket user-mode programs reach devices through. In "
         "the "
         "foreground until Ctrl-C or 'pcsim shutdown'; with --detach in the background.",
         bootCommand},
        {"shutdown", "", "Shut the running machine down cleanly.", shutdownCommand},
        {"restart", "", "Shut the machine down if it runs, then boot it in the background.", restartCommand},
        {"io", "DISK read|write|verify|random OFFSET LENGTH [--pattern BYTE] [--count N]",
         "Move a range of \\\\.\\PhysicalDriveDISK through the whole storage stack of the running machine "
         "and "
         "print the time it took. write fills the range with BYTE (default 0xA5); verify reads it and "
         "compares it "
         "with the disk's image; random reads N (default 1000) 4 KiB blocks at random in the range and "
         "prints the reads per second. OFFSET and LENGTH take K, M, G.",
         ioCommand},
        {"devices", "",
         "Show the device tree of the running machine: controllers, hubs and disks under their parents, with "
         "instance IDs, driver keys, hub ports and interface paths.",
         devicesCommand},
        {"volume", "C: [FILE]",
         "Show the clusters of a drive's volume: how many, how many free, the largest free run; with FILE "
         "(C:\\...) its size and extents, as clusters and as sectors (LBAs) of the disk.",
         volumeCommand},
        {"layout", "DISK",
         "Show a disk's partition table as its image holds it: the partitions (primary, extended, logical "
         "or GPT) numbered as DiskPart numbers them, with start, sectors and type, and the free extents.",
         layoutCommand},
        {"volumes", "",
         "Show the disks of the running machine as its disk service sees them: partition style, size, "
         "partitions, free space and volumes with their access paths and the bytes they can give up.",
         volumesCommand},
        {"services", "", "List the services of the running machine: name, state, start type, process.",
         servicesCommand},
        {"eventlog", "[--source NAME]", "Print the machine's event log: time, type, source, number and text.",
         eventlogCommand},
        {"run", "[--as admin|user] [--ui-script FILE [--shots DIR]] PROGRAM [ARGS...]",
         "Run a program of the machine's drives (C:\\... or a name in the system folder) as an administrator "
         "(root) or a standard user, and print its whole exit code. --ui-script drives the program's windows "
         "with a line script (a failed line ends it with exit code 3); --shots DIR keeps a PNG of each "
         "window the script passes in DIR (01-401.png, ...), beside its shot lines' PNGs. Without a script, "
         "a "
         "window that waits for a user ends the program at once with exit code 3 and says so.",
         runCommand},
        {"logon", "[list] | add USER | remove USER",
         "Log a user on to the running machine in a session of their own, log one off, or list who is "
         "logged on. The console's Administrator is always there; a restart logs everyone else off. A "
         "logon starts each enabled task with a logon trigger for that user, after its delay, as that user "
         "(a standard user), and waits for the delays.",
         logonCommand},
        {"tasks", "", "Show the machine's scheduled tasks with every setting they were registered with.",
         tasksCommand},
        {"media", "insert DIR",
         "Put the folder DIR as installation media in drive D: (a drive on no disk, writable), in place of "
         "what was there.",
         mediaCommand},
        {"sleep", "[--seconds N]", "Put the running machine in S3 for N seconds (default 5), then wake it.",
         sleepCommand},
        {"hibernate", "[--seconds N]",
         "Put the running machine in S4 for N seconds (default 5), then wake it.", hibernateCommand},
        {"disk", "remove N | insert N",
         "Pull disk N out of the running machine, as a cable pulled under I/O (surprise removal: its "
         "requests fail and its stack goes), or plug it in again (a new arrival, started as at boot).",
         diskCommand},
        {"snapshot", "save NAME | diff NAME",
         "Keep what the machine holds under NAME (its registry, the files and folders of C:, the first "
         "sector of each disk, its scheduled tasks and the length of its event log), or list what changed "
         "since, one line per difference.",
         snapshotCommand},
        {"wait",
         "[--timeout S] service NAME STATE | value KEY NAME [DATA] | no-value KEY NAME | event SOURCE ID",
         "Wait until a service of the running machine is in STATE (stopped, running, ...), a registry value "
         "is there (and reads DATA, as 'registry get' prints it) or is gone, or the event log holds a record "
         "of SOURCE with number ID; exit 1 when S seconds (default 60) pass first, saying what was there, or "
         "at "
         "once for a service the machine does not have.",
         waitCommand},
    };
    return table;
}

int run(const std::vector<std::string> &args, std::ostream &out, std::ostream &err,
        const char *machineFromEnvironment)
{
    std::string machine = machineFromEnvironment ? machineFromEnvironment : "";
    size_t i = 0;
    for (; i < args.size() && args[i].size() > 1 && args[i][0] == '-'; ++i)
    {
        const std::string &arg = args[i];
        if (isHelp(arg))
        {
            printUsage(out);
            return kExitOk;
        }
        if (arg == "--machine")
        {
            if (i + 1 >= args.size())
                return globalUsageError(err, "--machine needs a folder");
            machine = args[++i];
        }
        else if (arg.rfind("--machine=", 0) == 0)
            machine = arg.substr(10);
        else
            return globalUsageError(err, "unknown option '" + arg + "'");
    }
    if (i >= args.size())
    {
        printUsage(err);
        return kExitUsage;
    }
    const Command *command = nullptr;
    for (const Command &c : commands())
        if (c.name == args[i])
            command = &c;
    if (!command)
        return globalUsageError(err, "unknown command '" + args[i] + "'");
    std::vector<std::string> rest(args.begin() + static_cast<std::ptrdiff_t>(i) + 1, args.end());
    for (const std::string &arg : rest)
    {
        if (arg == "--")
            break;
        if (isHelp(arg))
        {
            printCommandUsage(out, *command);
            return kExitOk;
        }
    }
    if (machine.empty())
        return globalUsageError(err, "no machine folder: give --machine DIR or set PELMORA_MACHINE");
    std::error_code ec;
    std::filesystem::path path = std::filesystem::absolute(machine, ec);
    if (ec)
        return globalUsageError(err, "bad machine folder '" + machine + "'");
    Context context{path.lexically_normal(), std::move(rest), out, err};
    return command->run(context);
}

int usageError(Context &context, std::string_view message)
{
    return globalUsageError(context.err, message);
}

int failure(Context &context, std::string_view message)
{
    context.err << "pcsim: " << message << "\n";
    return kExitFailure;
}

const std::string *ParsedArgs::option(std::string_view name) const
{
    const std::string *found = nullptr;
    for (const auto &[key, value] : options)
        if (key == name)
            found = &value; // the last one given wins
    return found;
}

bool parseArgs(const std::vector<std::string> &args, const std::vector<OptionSpec> &specs, ParsedArgs *parsed,
               std::string *error)
{
    ParsedArgs out;
    bool optionsDone = false;
    for (size_t i = 0; i < args.size(); ++i)
    {
        const std::string &arg = args[i];
        if (optionsDone || arg.size() < 3 || arg.rfind("--", 0) != 0)
        {
            out.positional.push_back(arg);
            continue;
        }
        if (arg == "--")
        {
            optionsDone = true;
            continue;
        }
        std::string name = arg.substr(2);
        std::string value;
        bool inlineValue = false;
        if (size_t eq = name.find('='); eq != std::string::npos)
        {
            value = name.substr(eq + 1);
            name.resize(eq);
            inlineValue = true;
        }
        const OptionSpec *spec = nullptr;
        for (const OptionSpec &s : specs)
            if (s.name == name)
                spec = &s;
        if (!spec)
        {
            *error = "unknown option '--" + name + "'";
            return false;
        }
        if (spec->takesValue && !inlineValue)
        {
            if (i + 1 >= args.size())
            {
                *error = "--" + name + " needs a value";
                return false;
            }
            value = args[++i];
        }
        else if (!spec->takesValue && inlineValue)
        {
            *error = "--" + name + " takes no value";
            return false;
        }
        out.options.emplace_back(std::move(name), std::move(value));
    }
    *parsed = std::move(out);
    return true;
}

bool parseNumber(std::string_view text, unsigned long long max, unsigned long long *value)
{
    int base = 10;
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X'))
    {
        base = 16;
        text.remove_prefix(2);
    }
    if (text.empty() || text[0] == '+' || text[0] == '-')
        return false;
    unsigned long long v = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v, base);
    if (ec != std::errc() || end != text.data() + text.size() || v > max)
        return false;
    *value = v;
    return true;
}

} // namespace pcsim
