// create and status: the machine folder as a whole.
#include "pcsim/cli.h"

#include "plat/machine/disks.h"
#include "plat/machine/folder.h"
#include "plat/volume/volume_model.h"
#include "plat/wstr.h"

namespace pcsim
{
namespace
{

void printMachine(std::ostream &out, const plat::machine::MachineConfig &config)
{
    out << "  memory:     " << config.memoryMb << " MB\n"
        << "  windows:    " << plat::machine::versionText(config.windows) << " ("
        << plat::wideToUtf8(plat::machine::productName(config.windows)) << ")\n"
        << "  safe mode:  " << plat::machine::safeModeName(config.safeMode) << "\n"
        << "  clock:      " << plat::machine::clockModeName(config.clock) << "\n"
        << "  UI language: " << config.uiLanguage << " (installed:";
    for (const std::string &l : config.uiLanguages)
        out << " " << l;
    out << ")\n"
        << "  disks:      " << config.disks.size() << "\n";
}

// False with *error when machine.json's disks cannot be read.
bool printDisks(std::ostream &out, const std::filesystem::path &machine,
                const plat::machine::MachineConfig &config, std::string *error = nullptr)
{
    std::vector<plat::machine::MachineDisk> disks;
    std::string why;
    if (!plat::machine::loadDisks(machine, config, &disks, &why))
    {
        out << "    (the disks cannot be read: " << why << ")\n";
        if (error)
            *error = why;
        return false;
    }
    for (size_t i = 0; i < disks.size(); ++i)
    {
        const auto &id = disks[i].identity;
        out << "    disk " << i << ": " << id.vendor << " " << id.product << ", "
            << (id.capacityBytes() >> 20) << " MB, " << id.sectorSize << "-byte sectors, "
            << (id.rotationRate == 1   ? std::string("solid state")
                : id.rotationRate == 0 ? std::string("no rotation rate reported")
                                       : std::to_string(id.rotationRate) + " rpm")
            << (id.removable ? ", removable" : "") << ", serial " << id.serial << "\n";
    }
    return true;
}

void printRegistry(std::ostream &out, const plat::hive::Totals &t)
{
    out << "  registry:   " << t.keys << " keys, " << t.values << " values (" << t.volatileKeys
        << " volatile keys)\n";
}

} // namespace

int createCommand(Context &context)
{
    ParsedArgs args;
    std::string error;
    if (!parseArgs(context.args,
                   {{"memory-mb", true},
                    {"windows", true},
                    {"safe-mode", true},
                    {"clock", true},
                    {"disk", true},
                    {"cluster-size", true},
                    {"ui-language", true},
                    {"architecture", true},
                    {"available-memory-mb", true},
                    {"wmi-delay-seconds", true}},
                   &args, &error))
        return usageError(context, "create: " + error);
    if (!args.positional.empty())
        return usageError(context, "create: unexpected argument '" + args.positional.front() + "'");

    plat::machine::MachineConfig config;
    if (const std::string *v = args.option("memory-mb"))
    {
        unsigned long long mb;
        if (!parseNumber(*v, plat::machine::kMaxMemoryMb, &mb) || mb == 0)
            return usageError(context, "create: --memory-mb needs a number of MB from 1 to " +
                                           std::to_string(plat::machine::kMaxMemoryMb) + ", not '" + *v +
                                           "'");
        config.memoryMb = mb;
    }
    if (const std::string *v = args.option("available-memory-mb"))
    {
        unsigned long long mb;
        if (!parseNumber(*v, config.memoryMb, &mb))
            return usageError(context,
                              "create: --available-memory-mb needs a number of MB up to the installed " +
                                  std::to_string(config.memoryMb) + ", not '" + *v + "'");
        config.availableMemoryMb = mb;
    }
    if (const std::string *v = args.option("wmi-delay-seconds"))
    {
        unsigned long long seconds;
        if (!parseNumber(*v, plat::machine::kMaxWmiDelaySeconds, &seconds))
            return usageError(context, "create: --wmi-delay-seconds needs a number of seconds up to " +
                                           std::to_string(plat::machine::kMaxWmiDelaySeconds) + ", not '" +
                                           *v + "'");
        config.wmiDelaySeconds = seconds;
    }
    if (const std::string *v = args.option("architecture"))
    {
        if (*v != "x64" && *v != "x86")
            return usageError(context, "create: --architecture is x64 or x86, not '" + *v + "'");
        config.architecture = *v;
    }
    if (const std::string *v = args.option("windows"))
        if (!plat::machine::parseVersion(*v, &config.windows))
            return usageError(context, "create: --windows needs MAJOR.MINOR.BUILD, not '" + *v + "'");
    if (const std::string *v = args.option("safe-mode"))
        if (!plat::machine::parseSafeMode(*v, &config.safeMode))
            return usageError(context, "create: --safe-mode is off, minimal or network, not '" + *v + "'");
    if (const std::string *v = args.option("clock"))
        if (!plat::machine::parseClockMode(*v, &config.clock))
            return usageError(context, "create: --clock is real or virtual, not '" + *v + "'");

    if (const std::string *v = args.option("cluster-size"))
    {
        unsigned long long bytes;
        if (!parseNumber(*v, 65536, &bytes) ||
            !plat::volume::validClusterSize(static_cast<uint32_t>(bytes), 512))
            return usageError(
                context, "create: --cluster-size needs a power of two from 512 to 65536, not '" + *v + "'");
        config.clusterSize = static_cast<uint32_t>(bytes);
    }

    if (const std::string *v = args.option("ui-language"))
    {
        if (!plat::machine::isLocaleName(*v))
            return usageError(context,
                              "create: --ui-language needs a locale name like ja-JP, not '" + *v + "'");
        // The user's language, installed beside English.
        config.uiLanguage = *v;
        config.uiLanguages = {*v};
        if (*v != "en-US")
            config.uiLanguages.push_back("en-US");
    }

    std::vector<plat::machine::DiskRequest> disks;
    for (const auto &[name, value] : args.options)
    {
        if (name != "disk")
            continue;
        plat::machine::DiskRequest disk;
        if (!plat::machine::parseDiskRequest(value, &disk, &error))
            return usageError(context, "create: --disk: " + error);
        disks.push_back(disk);
    }

    if (!plat::machine::createMachine(context.machine, config, &error, disks))
        return failure(context, error);
    plat::machine::MachineStatus status;
    if (!plat::machine::readStatus(context.machine, &status, &error))
        return failure(context, error);
    context.out << "Created machine " << context.machine.string() << "\n";
    printMachine(context.out, status.config);
    printDisks(context.out, context.machine, status.config);
    context.out << "  folders:    disks/ registry/ drives/C/ run/\n";
    printRegistry(context.out, status.registry);
    return kExitOk;
}

int statusCommand(Context &context)
{
    if (!context.args.empty())
        return usageError(context, "status: unexpected argument '" + context.args.front() + "'");
    plat::machine::MachineStatus status;
    std::string error;
    if (!plat::machine::readStatus(context.machine, &status, &error))
        return failure(context, error);
    context.out << "Machine " << context.machine.string() << "\n";
    printMachine(context.out, status.config);
    bool disksRead = printDisks(context.out, context.machine, status.config, &error);
    if (!NT_SUCCESS(status.registryStatus))
    {
        context.out << "  registry:   unreadable\n";
        return failure(context, "the registry cannot be read: " + status.registryProblem);
    }
    printRegistry(context.out, status.registry);
    if (!disksRead)
        return failure(context, "the disks cannot be read: " + error);
    return kExitOk;
}

} // namespace pcsim
