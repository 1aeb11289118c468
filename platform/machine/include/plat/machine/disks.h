// The disks of a machine folder. Each disk is an image file in disks/ (sparse: a new disk costs no
// space until it is written) and its identity beside it as JSON; machine.json lists them in the
// order the port driver enumerates them:
//
//   "disks": [ { "image": "disk0.img", "identity": "disk0.json" }, ... ]
//
// Disks are added when the machine is created; the identity file may be edited afterwards (another
// vendor, a USB serial) as long as it stays valid.
#pragma once

#include "plat/machine/folder.h"
#include "plat/storage/disk_identity.h"
#include "plat/storage/scsi_disk.h"

#include <filesystem>
#include <string>
#include <vector>

namespace plat::machine
{

// PhysicalDrive0 to PhysicalDrive255: as many as the tools that name a disk by its number reach.
constexpr size_t kMaxDisks = 256;

// "hdd:64G", "ssd:512M", "usb:8G" (sizes in K, M, G, T of 1024), optionally followed by ",mbr" or
// ",gpt" (the partition table) and ",data=SIZE" (a data partition, which implies an MBR unless GPT
// is asked for): "hdd:16G,gpt,data=12G". The system disk (the first) always has its own layout: one
// active partition over the disk. False with a message otherwise.
bool parseDiskRequest(std::string_view text, DiskRequest *request, std::string *error);

// Writes the image and identity files of each requested disk into `disksFolder` and their entries
// into config.disks. Used while a machine is built, so a failure leaves nothing the caller keeps.
// The first disk's layout also holds its volume header. A data disk gets the table and partition
// its request asks for.
bool addDisks(const std::filesystem::path &disksFolder, const std::vector<DiskRequest> &requests,
              MachineConfig *config, std::string *error);

struct MachineDisk
{
    std::filesystem::path image;
    plat::storage::DiskIdentity identity;
    std::string timing; // "" or "rotating" (machine.json's "timing")
};

// The rotating-disk timing of a disk with this identity: a full-stroke seek of 15 ms scaled by the
// distance, half a rotation at the identity's rpm, transfer at 150 MB/s.
plat::storage::LatencyModel rotatingTiming(const plat::storage::DiskIdentity &identity);

// The disks machine.json lists, with their identities read and checked. Their files are plain names
// inside disks/: an absolute path, a separator or ".." is refused.
bool loadDisks(const std::filesystem::path &machine, const MachineConfig &config,
               std::vector<MachineDisk> *disks, std::string *error);

// Why the image of a disk of `size` bytes could not be opened (`status` from openImageStore): missing,
// of another size than its identity, not readable and writable, ...; for "cannot open the disk image".
std::string imageProblem(const std::filesystem::path &image, uint64_t size, NTSTATUS status);

} // namespace plat::machine
