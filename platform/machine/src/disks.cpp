/*
 * Turns disk requests such as "hdd:64G,gpt,data=10G" into the files of a machine's disks folder,
 * and reads those files back. parseDiskRequest fills a DiskRequest; addDisks makes an image and an
 * identity file from it, writes the first structures through writeLayout and appends an entry to
 * the config's disk list, whose length serves as the next disk's index. loadDisks goes the other
 * way and checks each entry and its files before handing out a MachineDisk. addDisks does not
 * remove what it made before a failure, so its caller has to discard the folder.
 */
#include "plat/machine/disks.h"

#include "plat/machine/usb_topology.h"

#include "plat/storage/partition_table.h"
#include "plat/volume/volume_model.h"
#include "plat/storage/sector_store.h"

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace plat::machine
{
namespace
{
// Returns false so that callers can write "return fail(...)". A null error drops the message.
bool fail(std::string *error, std::string message)
{
    if (error)
        *error = std::move(message);
    return false;
}

bool writeText(const fs::path &path, const std::string &text, std::string *error)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    // The stream buffers, so a full host disk may show up only when the data is flushed. Closing
    // before the test lets that failure be seen.
    out.close();
    if (!out)
        return fail(error, "cannot write " + path.string());
    return true;
}

std::string hexStatus(NTSTATUS status)
{
    // The text takes 10 characters and a terminator. The cast prints a negative status as its bit
    // pattern, for example 0xC0000022.
    char text[16];
    std::snprintf(text, sizeof(text), "0x%08X", static_cast<unsigned>(status));
    return text;
}

// A disk's files are named inside disks/: a path out of it would let a machine folder point a disk
// at any file of the host.
bool plainName(const std::string &name)
{
    // The backslash is refused as well, though Linux allows it in a name. A NUL would end the name
    // early once it is passed on as a C string, so the name checked and the name opened would
    // differ.
    return !name.empty() && name != "." && name != ".." && name.find_first_of("/\\") == std::string::npos &&
           name.find('\0') == std::string::npos;
}
} // namespace

namespace
{
// Reads a whole number followed by exactly one unit letter: "64G" gives 64 and a shift of 30, so
// 68719476736 bytes. *bytes is set only on success.
bool parseSize(std::string_view size, uint64_t *bytes, std::string *error)
{
    uint64_t number = 0;
    auto [end, ec] = std::from_chars(size.data(), size.data() + size.size(), number);
    // from_chars stops at the first character that is no digit, and all the rest must be the unit.
    // "64" and "64GB" both leave a unit that matches nothing, so shift is -1.
    std::string_view unit(end, size.data() + size.size() - end);
    int shift = unit == "K" ? 10 : unit == "M" ? 20 : unit == "G" ? 30 : unit == "T" ? 40 : -1;
    if (ec != std::errc() || end == size.data() || shift < 0 || number == 0)
        return fail(error, "the disk size is a number with K, M, G or T, not '" + std::string(size) + "'");
    // 256 TiB is far beyond what a test needs and keeps every byte count inside 64 bits.
    if (number > (uint64_t{1} << (48 - shift)))
        return fail(error, "the disk size " + std::string(size) + " is larger than 256T");
    *bytes = number << shift;
    return true;
}
// The partition table and volume headers a new disk starts with; *error says why not.
bool writeLayout(plat::storage::SectorStore &store, const plat::storage::DiskIdentity &identity,
                 const DiskRequest &request, unsigned index, std::string *error)
{
    using namespace plat::storage;
    // Some failures below return false without a reason. The empty string tells addDisks to leave
    // the reason out, so error must not be null here.
    error->clear();
    const uint32_t ss = identity.sectorSize;
    const uint64_t sectors = identity.capacitySectors;
    // Partitions start 1 MiB into the disk: sector 2048 with 512-byte sectors, sector 256 with
    // 4096-byte ones.
    const uint64_t first = (1u << 20) / ss;
    // Pads a structure with zeros to one full sector, so that one shorter than a 4096-byte sector
    // is still written as a whole sector. The input must not be longer than a sector.
    auto sector = [&](const std::vector<uint8_t> &bytes) {
        std::vector<uint8_t> whole(ss, 0);
        std::copy(bytes.begin(), bytes.end(), whole.begin());
        return whole;
    };
    auto header = [&](uint64_t lba, uint64_t count, bool system) {
        // The system volume's used size is rounded down to whole MiB by dividing and multiplying
        // again: of 1002 MiB a quarter is 250.5, which becomes 250 MiB.
        const uint64_t size = count * ss;
        // The system volume holds Windows: a quarter of it is taken.
        VolumeHeader h{ss, count, system ? size / 4 / (1u << 20) * (1u << 20) : freshVolumeUsedBytes(size)};
        auto bytes = sector(buildVolumeHeader(h));
        return NT_SUCCESS(store.write(lba * ss, bytes.data(), bytes.size()));
    };
    // Disk 0 gets its layout from systemDiskLayout alone; the request's style and data size are
    // read only for later disks.
    if (index == 0)
    {
        // The system disk: one active NTFS partition, which the machine mounts as C:.
        MbrLayout layout = systemDiskLayout(sectors, ss, 0x50454C00u);
        auto mbr = buildMbr(layout);
        // The vector that sector() returns is a temporary, but it lives to the end of the whole
        // condition, so its data is still valid during the write.
        if (mbr.empty() || !NT_SUCCESS(store.write(0, sector(mbr).data(), ss)))
            return false;
        // A disk too small for a partition counts as done once its table is written.
        return layout.partitions.empty() || header(first, layout.partitions[0].sectorCount, true);
    }
    // Without a style the disk stays blank, with no table at all. parseDiskRequest sets a style
    // whenever a data size is given, so no data partition is lost here.
    if (request.style.empty())
        return true;
    uint64_t count = request.dataBytes / ss;
    // Sizes are given in steps of 1 KiB, which suits 512-byte sectors but not always 4096-byte
    // ones: 6K leaves a remainder of 2048.
    if (request.dataBytes && request.dataBytes % ss)
        return fail(error, "the data partition is not a whole number of sectors");
    // GPT keeps a second header and entry array at the end of the disk. If the entries take 32
    // sectors, a disk of 131072 sectors has room for 131072 - 2 - 32 - 2048 + 1 = 128991, the last
    // at 131038. An MBR holds 32-bit sector numbers, hence the cap.
    const uint64_t room = request.style == "gpt" ? sectors - 2 - gptEntrySectors(ss) - first + 1
                                                 : std::min<uint64_t>(sectors, UINT32_MAX) - first;
    // The first test also refuses a disk of 1 MiB or less that asks only for a table.
    if (sectors <= first || count > room)
        return fail(error, "the data partition does not fit on the disk");
    if (request.style == "gpt")
    {
        GptLayout layout;
        // Identifiers from the disk's index: machines are reproducible.
        layout.diskId = {
            0x50454C00u + index, 0x4750, 0x5444, {0x9A, 0x10, 0, 0, 0, 0, 0, static_cast<uint8_t>(index)}};
        if (count)
        {
            GptPartition p;
            p.id = {0x50454C10u + index, 0x4750, 0x5450, {0x9A, 0x11, 0, 0, 0, 0, 0, 1}};
            p.firstLba = first;
            // The last sector is inclusive: a partition of one sector has equal first and last
            // numbers.
            p.lastLba = first + count - 1;
            p.name = u"Basic data partition";
            layout.partitions.push_back(p);
        }
        auto writes = buildGpt(layout, sectors, ss);
        if (writes.empty())
            return false;
        for (const SectorWrite &w : writes)
            if (!NT_SUCCESS(store.write(w.lba * ss, w.data.data(), w.data.size())))
                return false;
    }
    else
    {
        MbrLayout layout;
        layout.signature = 0x50454C00u + index;
        // The casts lose nothing, because the room check kept first + count within 32 bits.
        if (count)
            layout.partitions.push_back(
                {kPartitionNtfs, false, static_cast<uint32_t>(first), static_cast<uint32_t>(count), 1});
        auto mbr = buildMbr(layout);
        if (mbr.empty() || !NT_SUCCESS(store.write(0, sector(mbr).data(), ss)))
            return false;
    }
    return count == 0 || header(first, count, false);
}

} // namespace

// Reads the options after the first comma, then the preset and size before it. "usb:8G,data=1G"
// gives a data size of 1073741824, the style mbr set by default, and a disk of 8589934592 bytes.
// *request is assigned only at the end, so a refused text leaves it as it was.
bool parseDiskRequest(std::string_view text, DiskRequest *request, std::string *error)
{
    DiskRequest parsed;
    size_t comma = text.find(',');
    // Without a comma the loop does not run. A trailing comma, as in "hdd:64G,", leaves one empty
    // option, which is refused like an unknown one.
    for (std::string_view rest = comma == std::string_view::npos ? std::string_view()
                                                                 : text.substr(comma + 1);
         comma != std::string_view::npos;)
    {
        size_t next = rest.find(',');
        std::string_view option = rest.substr(0, next);
        if (option == "mbr" || option == "gpt")
        {
            if (!parsed.style.empty())
                return fail(error, "a disk has one partition table, not '" + std::string(text) + "'");
            parsed.style = option;
        }
        else if (option.substr(0, 5) == "data=")
        {
            if (!parseSize(option.substr(5), &parsed.dataBytes, error))
                return false;
        }
        else if (option.substr(0, 7) == "timing=")
        {
            if (option.substr(7) != "rotating")
                return fail(error,
                            "the disk timing is 'rotating', not '" + std::string(option.substr(7)) + "'");
            parsed.timing = option.substr(7);
        }
        else if (option.substr(0, 7) == "sector=")
        {
            if (option.substr(7) != "512" && option.substr(7) != "4096")
                return fail(error, "a disk's sectors are 512 or 4096 bytes, not '" +
                                       std::string(option.substr(7)) + "'");
            parsed.sectorSize = option.substr(7) == "512" ? 512 : 4096;
        }
        else
            return fail(error,
                        "a disk option is mbr, gpt, data=SIZE, timing=rotating or sector=512|4096, not '" +
                            std::string(option) + "'");
        if (next == std::string_view::npos)
            break;
        rest = rest.substr(next + 1);
    }
    // Decided after the loop so that the order of options does not matter: "data=1G,gpt" stays
    // gpt.
    if (parsed.dataBytes && parsed.style.empty())
        parsed.style = "mbr";
    text = text.substr(0, comma);
    size_t colon = text.find(':');
    if (colon == std::string_view::npos)
        return fail(error, "a disk is PRESET:SIZE (for example hdd:64G), not '" + std::string(text) + "'");
    std::string preset(text.substr(0, colon));
    if (preset != "hdd" && preset != "ssd" && preset != "usb")
        return fail(error, "the disk preset is hdd, ssd or usb, not '" + preset + "'");
    if (!parseSize(text.substr(colon + 1), &parsed.sizeBytes, error))
        return false;
    // The preset is read after the options, so this check cannot be made where timing= is parsed.
    if (!parsed.timing.empty() && preset != "hdd")
        return fail(error, "only an hdd disk rotates: timing=rotating does not suit '" + preset + "'");
    parsed.preset = preset;
    *request = parsed;
    return true;
}

bool addDisks(const fs::path &disksFolder, const std::vector<DiskRequest> &requests, MachineConfig *config,
              std::string *error)
{
    // Checked for the whole batch before the first file is made.
    if (config->disks.size() + requests.size() > kMaxDisks)
        return fail(error, "a machine has at most " + std::to_string(kMaxDisks) +
                               " disks (PhysicalDrive0 to PhysicalDrive" + std::to_string(kMaxDisks - 1) +
                               ")");
    for (const DiskRequest &request : requests)
    {
        unsigned index = static_cast<unsigned>(config->disks.size());
        auto identity = plat::storage::DiskIdentity::preset(request.preset, request.sizeBytes, index);
        // With another sector size the count has to be worked out again, or the capacity would
        // change: 64 GiB is 134217728 sectors of 512 bytes but 16777216 of 4096.
        if (identity && request.sectorSize != identity->sectorSize)
        {
            identity->sectorSize = request.sectorSize;
            identity->capacitySectors = request.sizeBytes / request.sectorSize;
        }
        if (!identity)
            return fail(error, "cannot make a " + request.preset + " disk of " +
                                   std::to_string(request.sizeBytes) + " bytes");
        std::string stem = "disk" + std::to_string(index);
        std::unique_ptr<plat::storage::SectorStore> store;
        NTSTATUS status =
            plat::storage::openImageStore(disksFolder / (stem + ".img"), identity->capacityBytes(), store);
        if (!NT_SUCCESS(status))
            return fail(error, "cannot create the image of " + stem + ": " +
                                   (status == STATUS_DISK_FULL
                                        ? "the host's file system cannot hold a disk of " +
                                              std::to_string(identity->capacityBytes()) + " bytes"
                                    : status == STATUS_ACCESS_DENIED ? std::string("permission denied")
                                                                     : "status " + hexStatus(status)));
        std::string why;
        if (!writeLayout(*store, *identity, request, index, &why))
            return fail(error,
                        "cannot write the partition table of " + stem + (why.empty() ? "" : ": " + why));
        if (index == 0)
        {
            // C:'s clusters, all free: the files come with the first reconcile. A disk too small
            // for a partition has no C: volume.
            auto layout =
                plat::storage::systemDiskLayout(identity->capacitySectors, identity->sectorSize, 0x50454C00u);
            // The layout is computed from the same values writeLayout used, so the volume's
            // geometry matches the partition already in the image.
            if (!layout.partitions.empty())
            {
                // Must come before the division below: a 2048-byte cluster on 4096-byte sectors
                // would give 0 sectors per cluster.
                if (!plat::volume::validClusterSize(config->clusterSize, identity->sectorSize))
                    return fail(error,
                                "a cluster size of " + std::to_string(config->clusterSize) +
                                    " bytes does not suit C: (a power of two from 512 to 65536 bytes, " +
                                    "whole sectors of " + std::to_string(identity->sectorSize) + " bytes)");
                plat::volume::Geometry geometry;
                geometry.bytesPerSector = identity->sectorSize;
                geometry.sectorsPerCluster = config->clusterSize / identity->sectorSize;
                geometry.firstSector = layout.partitions.front().firstSector;
                geometry.sectors = layout.partitions.front().sectorCount;
                // The machine folder is taken as the parent of disksFolder, so that path must not
                // end in a slash; parent_path() would then give the disks folder itself.
                if (!plat::volume::createState(disksFolder.parent_path(), 'C', geometry, error))
                    return false;
            }
        }
        if (!writeText(disksFolder / (stem + ".json"), identity->toJson().dump(2) + "\n", error))
            return false;
        nlohmann::json entry{{"image", stem + ".img"}, {"identity", stem + ".json"}};
        if (!request.timing.empty())
            entry["timing"] = request.timing;
        // The placement is worked out while config does not yet list this disk. Only then is the
        // port known, so the identity file is written a second time with it.
        if (identity->busType == plat::storage::BusType::Usb)
        {
            entry["usb"] = defaultUsbPlacement(*config, index);
            identity->usbHubPort = static_cast<uint8_t>(entry["usb"]["port"].get<unsigned>());
            if (!writeText(disksFolder / (stem + ".json"), identity->toJson().dump(2) + "\n", error))
                return false;
        }
        // Added last, when the files it names exist. It also moves the index on for the next
        // request.
        config->disks.push_back(entry);
    }
    return true;
}

bool loadDisks(const fs::path &machine, const MachineConfig &config, std::vector<MachineDisk> *disks,
               std::string *error)
{
    // The list is emptied first and filled as entries pass, so after a failure it may hold the
    // disks before the bad one.
    disks->clear();
    if (config.disks.size() > kMaxDisks)
        return fail(error, "machine.json lists more than " + std::to_string(kMaxDisks) + " disks");
    for (const nlohmann::json &entry : config.disks)
    {
        // The order matters: operator[] on a const JSON object needs the key to exist, so
        // contains() has to come first.
        if (!entry.is_object() || !entry.contains("image") || !entry["image"].is_string() ||
            !entry.contains("identity") || !entry["identity"].is_string())
            return fail(error, "a disk of machine.json needs an \"image\" and an \"identity\" file name");
        for (const char *field : {"image", "identity"})
            if (!plainName(entry[field].get<std::string>()))
                return fail(error, "machine.json: the disk " + std::string(field) + " \"" +
                                       entry[field].get<std::string>() +
                                       "\" is not a file name inside disks/");
        fs::path image = disksDir(machine) / entry["image"].get<std::string>();
        fs::path identityFile = disksDir(machine) / entry["identity"].get<std::string>();
        // A link is a path out of disks/ as much as a name with separators is.
        for (const fs::path &file : {disksDir(machine), image, identityFile})
        {
            std::error_code linkError;
            // symlink_status looks at the link itself and does not follow it. A file that does not
            // exist is no link and passes here; the checks below report it.
            if (fs::is_symlink(fs::symlink_status(file, linkError)))
                return fail(error, file.string() + " is a symbolic link: a machine's disks are files inside disks/");
        }
        std::ifstream in(identityFile);
        if (!in)
            return fail(error, "cannot read the disk identity " + identityFile.string());
        std::stringstream text;
        text << in.rdbuf();
        std::string why;
        auto identity = plat::storage::DiskIdentity::fromJsonText(text.str(), &why);
        if (!identity)
            return fail(error, identityFile.string() + ": " + why);
        std::error_code ec;
        if (!fs::is_regular_file(image, ec))
            return fail(error, "the disk image " + image.string() + " is missing");
        std::string timing;
        if (entry.contains("timing"))
        {
            if (!entry["timing"].is_string() || entry["timing"].get<std::string>() != "rotating")
                return fail(error, "machine.json: a disk's \"timing\" is \"rotating\" or absent");
            // ATA uses 0 for a rate that is not reported and 1 for a medium that does not rotate,
            // so only larger values are speeds.
            if (identity->rotationRate <= 1)
                return fail(error, "machine.json: " + entry["identity"].get<std::string>() +
                                       " does not rotate, so it has no rotating timing");
            timing = "rotating";
        }
        disks->push_back({image, *identity, timing});
    }
    return true;
}

plat::storage::LatencyModel rotatingTiming(const plat::storage::DiskIdentity &identity)
{
    // The fallback of 7200 keeps 0 and 1 from being used as speeds. loadDisks has already refused
    // rotating timing for identities with those values.
    return plat::storage::LatencyModel::rotating(
        15 * plat::kTicksPerMillisecond, identity.rotationRate > 1 ? identity.rotationRate : 7200, 150);
}

// Finds the most telling reason why an image could not be used. The checks run from the file's
// kind to its size and permissions, the first that applies is returned, and the bare status is
// left for when none does.
std::string imageProblem(const fs::path &image, uint64_t size, NTSTATUS status)
{
    struct stat st;
    // lstat has to come first, because the stat below follows a link and would describe its
    // target.
    if (::lstat(image.c_str(), &st) == 0 && S_ISLNK(st.st_mode))
        return "it is a symbolic link";
    if (::stat(image.c_str(), &st) != 0)
        return errno == ENOENT ? "it is missing" : std::string(std::strerror(errno));
    if (!S_ISREG(st.st_mode))
        return "it is not a file";
    if (static_cast<uint64_t>(st.st_size) != size)
        return "it holds " + std::to_string(st.st_size) + " bytes, but the disk's identity says " +
               std::to_string(size);
    // The host is asked directly as well, so a permission problem is named even when status says
    // something else.
    if (status == STATUS_ACCESS_DENIED || ::access(image.c_str(), R_OK | W_OK) != 0)
        return "permission denied (the host needs to read and write it)";
    return "status " + hexStatus(status);
}

} // namespace plat::machine
