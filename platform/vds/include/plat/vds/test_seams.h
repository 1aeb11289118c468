// What the disk service shows beyond the machine's disks, for tests: volumes and devices that no
// disk format of the platform describes.
#pragma once

#include "ntdef.h"

#include <cstdint>
#include <string>

namespace plat::vds
{

// A spanned volume over two pieces of free space (disk number, byte offset, bytes), in the pack of
// the first disk.
void addSpannedVolumeForTest(ULONG diskA, uint64_t offsetA, uint64_t sizeA, ULONG diskB, uint64_t offsetB,
                             uint64_t sizeB);
// A CD-ROM drive, in a pack of its own.
void addCdRomForTest();
// A folder mount path ("C:\mnt\data\") of the volume at that byte offset of that disk.
void addFolderMountForTest(ULONG disk, uint64_t offset, const std::wstring &path);
// Removes what the calls above added.
void clearTestDevices();

// A shrink takes this long on the platform clock.
constexpr uint64_t kShrinkDurationMs = 4000;

} // namespace plat::vds
