// pcsim volume: the clusters of a drive's volume and where a file lies on the disk.
#include "pcsim/cli.h"

#include "plat/drive_path.h"
#include "winerror.h"
#include "plat/volume/volume_model.h"
#include "plat/wstr.h"

#include <cctype>

namespace pcsim
{

int volumeCommand(Context &context)
{
    const std::vector<std::string> &args = context.args;
    // The drive and file are checked for form before the machine is touched, so a mistyped call
    // gets the usage exit code and changes nothing.
    if (args.empty() || args.size() > 2)
        return usageError(context, "volume: needs a drive (C:) and at most one file");
    const std::string &drive = args[0];
    // The cast to unsigned char matters: isalpha on a negative char is undefined, and the argument
    // may hold UTF-8 bytes.
    if (drive.size() != 2 || !std::isalpha(static_cast<unsigned char>(drive[0])) || drive[1] != ':')
        return usageError(context, "volume: '" + drive + "' is no drive (C:)");
    const char letter = static_cast<char>(std::toupper(static_cast<unsigned char>(drive[0])));

    DWORD error = 0;
    auto session = plat::volume::Session::open(context.machine, letter, &error);
    // A drive without a volume is told apart from one that exists but cannot be opened; just the
    // second carries the Windows error.
    if (!session)
        return failure(context, error == ERROR_NOT_READY
                                    ? std::string(1, letter) + ": has no volume on this machine"
                                    : "the volume of " + std::string(1, letter) +
                                          ": cannot be read: " + windowsError(error));
    // Even this listing writes: the session is reconciled and committed before a figure is
    // printed, so a failed write ends the command without output.
    session->reconcile();
    if (!session->commit(&error))
        return failure(context, "the volume's state cannot be written: " + windowsError(error));
    const plat::volume::Geometry &g = session->geometry();
    context.out << "Volume " << letter << ": on disk " << g.disk << " from sector " << g.firstSector << ", "
                << g.sectors << " sectors of " << g.bytesPerSector << " bytes\n"
                << "  cluster:          " << g.clusterBytes() << " bytes (" << g.sectorsPerCluster
                << " sectors)\n"
                << "  clusters:         " << g.clusters() << "\n"
                << "  free clusters:    " << session->freeClusters() << "\n"
                << "  largest free run: " << session->largestFreeRun() << " clusters\n";
    if (args.size() < 2)
        return kExitOk;

    std::wstring path = plat::utf8ToWide(args[1]);
    if (path.size() < 3 || plat::upcase(path[0]) != static_cast<wchar_t>(letter) || path[1] != L':' ||
        path[2] != L'\\')
        return usageError(context, "volume: '" + args[1] + "' is no path on " + std::string(1, letter) + ":");
    auto file = plat::resolveDrivePath(context.machine, path);
    // The volume's records are looked up by the path below this folder with forward slashes, so
    // C:\Windows\a.dat is asked for as Windows/a.dat.
    std::filesystem::path drives = context.machine / "drives" / std::string(1, letter);
    const plat::volume::FileRecord *record =
        file ? session->file(file->lexically_relative(drives).generic_string()) : nullptr;
    // Covers both a path that does not resolve and one that resolves but has no record in the
    // volume.
    if (!record)
        return failure(context, args[1] + " is no file of " + std::string(1, letter) + ":");
    context.out << args[1] << ": " << record->size << " bytes, " << record->clusters() << " clusters in "
                << record->extents.size() << (record->extents.size() == 1 ? " extent\n" : " extents\n");
    // Extents store where they lie on the disk but not their place in the file, so that is summed
    // up on the way. Extents of 4 and 6 clusters start at VCN 0 and VCN 4.
    uint64_t vcn = 0;
    for (const plat::volume::Extent &e : record->extents)
    {
        // LCNs count clusters within the volume, while sectorOf turns them into sectors of the
        // disk. With a volume that starts at sector 2048, LCN 0 is printed as LBA 2048.
        context.out << "  VCN " << vcn << ": LCN " << e.lcn << ", " << e.clusters << " clusters; LBA "
                    << g.sectorOf(e.lcn) << ", " << e.clusters * g.sectorsPerCluster << " sectors\n";
        vcn += e.clusters;
    }
    return kExitOk;
}

} // namespace pcsim
