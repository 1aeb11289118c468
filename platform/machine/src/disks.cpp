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
    out.close();
    if (!out)
        return fail(error, "cannot write " + path.string());
    return true;
}

std::string hexStatus(NTSTATUS status)
{
    char text[16];
    std::snprintf(text, sizeof(text), "0x%08X", static_cast<unsigned>(status));
    return text;
}

// A disk's files are named inside disks/: a path out of it would let a machine folder point a disk
// at any file of the host.
bool plainName(const std::string &name)
{
    return !name.empty() && name != "." && name != ".." && name.find_first_of("/\\") == std::string::npos &&
           name.find('\0') == std::string::npos;
}
} // namespace

bool parseDiskRequest(std::string_view text, DiskRequest *request, std::string *error)
{
    size_t colon = text.find(':');
    if (colon == std::string_view::npos)
        return fail(error, "a disk is PRESET:SIZE (for example hdd:64G), not '" + std::string(text) + "'");
    std::string preset(text.substr(0, colon));
    if (preset != "hdd" && preset != "ssd" && preset != "usb")
        return fail(error, "the disk preset is hdd, ssd or usb, not '" + preset + "'");
    std::string_view size = text.substr(colon + 1);
    uint64_t number = 0;
    auto [end, ec] = std::from_chars(size.data(), size.data() + size.size(), number);
    std::string_view unit(end, size.data() + size.size() - end);
    int shift = unit == "K" ? 10 : unit == "M" ? 20 : unit == "G" ? 30 : unit == "T" ? 40 : -1;
    if (ec != std::errc() || end == size.data() || shift < 0 || number == 0)
        return fail(error, "the disk size is a number with K, M, G or T, not '" + std::string(size) + "'");
    // 256 TiB is far beyond what a test needs and keeps every byte count inside 64 bits.
    if (number > (uint64_t{1} << (48 - shift)))
        return fail(error, "the disk size " + std::string(size) + " is larger than 256T");
    request->preset = preset;
    request->sizeBytes = number << shift;
    return true;
}

bool addDisks(const fs::path &disksFolder, const std::vector<DiskRequest> &requests, MachineConfig *config,
              std::string *error)
{
    if (config->disks.size() + requests.size() > kMaxDisks)
        return fail(error, "a machine has at most " + std::to_string(kMaxDisks) +
                               " disks (PhysicalDrive0 to PhysicalDrive" + std::to_string(kMaxDisks - 1) +
                               ")");
    for (const DiskRequest &request : requests)
    {
        unsigned index = static_cast<unsigned>(config->disks.size());
        auto identity = plat::storage::DiskIdentity::preset(request.preset, request.sizeBytes, index);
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
        if (index == 0)
        {
            // The system disk: one active NTFS partition, which the machine mounts as C:.
            auto layout =
                plat::storage::systemDiskLayout(identity->capacitySectors, identity->sectorSize, 0x50454C00u);
            auto mbr = plat::storage::buildMbr(layout);
            std::vector<uint8_t> first(identity->sectorSize, 0);
            std::copy(mbr.begin(), mbr.end(), first.begin());
            if (mbr.empty() || !NT_SUCCESS(store->write(0, first.data(), first.size())))
                return fail(error, "cannot write the partition table of " + stem);
            // C:'s clusters, all free: the files come with the first reconcile. A disk too small
            // for a partition has no C: volume.
            if (!layout.partitions.empty())
            {
                if (!plat::volume::validClusterSize(config->clusterSize, identity->sectorSize))
                    return fail(error, "a cluster size of " + std::to_string(config->clusterSize) +
                                           " bytes does not suit C: (a power of two from 512 to 65536 bytes, " +
                                           "whole sectors of " + std::to_string(identity->sectorSize) + " bytes)");
                plat::volume::Geometry geometry;
                geometry.bytesPerSector = identity->sectorSize;
                geometry.sectorsPerCluster = config->clusterSize / identity->sectorSize;
                geometry.firstSector = layout.partitions.front().firstSector;
                geometry.sectors = layout.partitions.front().sectorCount;
                if (!plat::volume::createState(disksFolder.parent_path(), 'C', geometry, error))
                    return false;
            }
        }
        if (!writeText(disksFolder / (stem + ".json"), identity->toJson().dump(2) + "\n", error))
            return false;
        nlohmann::json entry{{"image", stem + ".img"}, {"identity", stem + ".json"}};
        if (identity->busType == plat::storage::BusType::Usb)
        {
            entry["usb"] = defaultUsbPlacement(*config, index);
            identity->usbHubPort = static_cast<uint8_t>(entry["usb"]["port"].get<unsigned>());
            if (!writeText(disksFolder / (stem + ".json"), identity->toJson().dump(2) + "\n", error))
                return false;
        }
        config->disks.push_back(entry);
    }
    return true;
}

bool loadDisks(const fs::path &machine, const MachineConfig &config, std::vector<MachineDisk> *disks,
               std::string *error)
{
    disks->clear();
    if (config.disks.size() > kMaxDisks)
        return fail(error, "machine.json lists more than " + std::to_string(kMaxDisks) + " disks");
    for (const nlohmann::json &entry : config.disks)
    {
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
        disks->push_back({image, *identity});
    }
    return true;
}

std::string imageProblem(const fs::path &image, uint64_t size, NTSTATUS status)
{
    struct stat st;
    if (::stat(image.c_str(), &st) != 0)
        return errno == ENOENT ? "it is missing" : std::string(std::strerror(errno));
    if (!S_ISREG(st.st_mode))
        return "it is not a file";
    if (static_cast<uint64_t>(st.st_size) != size)
        return "it holds " + std::to_string(st.st_size) + " bytes, but the disk's identity says " +
               std::to_string(size);
    if (status == STATUS_ACCESS_DENIED || ::access(image.c_str(), R_OK | W_OK) != 0)
        return "permission denied (the host needs to read and write it)";
    return "status " + hexStatus(status);
}

} // namespace plat::machine
