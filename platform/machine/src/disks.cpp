#include "plat/machine/disks.h"

#include "plat/machine/usb_topology.h"

#include "plat/storage/partition_table.h"
#include "plat/storage/sector_store.h"

#include <charconv>
#include <fstream>
#include <sstream>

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
            return fail(error, "cannot create the image of " + stem);
        if (index == 0)
        {
            // The system disk: one active NTFS partition, which the machine mounts as C:.
            auto mbr = plat::storage::buildMbr(plat::storage::systemDiskLayout(
                identity->capacitySectors, identity->sectorSize, 0x50454C00u));
            std::vector<uint8_t> first(identity->sectorSize, 0);
            std::copy(mbr.begin(), mbr.end(), first.begin());
            if (mbr.empty() || !NT_SUCCESS(store->write(0, first.data(), first.size())))
                return fail(error, "cannot write the partition table of " + stem);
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
    for (const nlohmann::json &entry : config.disks)
    {
        if (!entry.is_object() || !entry.contains("image") || !entry["image"].is_string() ||
            !entry.contains("identity") || !entry["identity"].is_string())
            return fail(error, "a disk of machine.json needs an \"image\" and an \"identity\" file name");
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

} // namespace plat::machine
