// media: installation media in drive D:, a drive on no simulated disk, so programs run from it as
// from a DVD the user inserted (writable, as the setup's log beside it needs).
#include "pcsim/cli.h"

#include "plat/machine/folder.h"

#include <system_error>

namespace pcsim
{

int mediaCommand(Context &context)
{
    if (context.args.size() != 2 || context.args[0] != "insert")
        return usageError(context, "media: insert DIR");
    namespace fs = std::filesystem;
    std::error_code ec;
    fs::path source = fs::absolute(context.args[1], ec);
    if (ec || !fs::is_directory(source, ec))
        return usageError(context, "media: no folder " + context.args[1]);
    if (!fs::exists(plat::machine::configPath(context.machine), ec))
        return failure(context, "media: no machine in " + context.machine.string());
    fs::path drive = plat::machine::driveDir(context.machine, 'D');
    // The media in the drive are taken out first: what the last ones left does not stay.
    fs::remove_all(drive, ec);
    if (ec)
        return failure(context, "media: cannot take out the media in D: " + ec.message());
    fs::create_directories(drive, ec);
    if (!ec)
        fs::copy(source, drive, fs::copy_options::recursive, ec);
    if (ec)
        return failure(context, "media: cannot copy " + source.string() + ": " + ec.message());
    context.out << "Media " << source.string() << " are in drive D: of " << context.machine.string() << ".\n";
    return kExitOk;
}

} // namespace pcsim
