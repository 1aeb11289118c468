/*
 * Puts a boot record into sector 0 of the system disk and takes it out again. Installing checks
 * the present sector and the image first, saves the original sector to a file, writes the image
 * into the NVC partition and, for an NVC disk without m_ulBoot, into the dump file as well, and
 * replaces sector 0 last. The marker inside the boot code tells both methods whether the record is
 * in place. Removal puts back only the boot code from the saved file, so the partition table on
 * the disk survives both ways.
 */
#include "my_mbr.h"

#include "disk_calls.h"
#include "disk_device.h"
#include "partition_prop.h"
#include "quor_drv_if.h"
#include "quor_dump.h"

#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace
{

constexpr ULONG kSector = 512;
// Bytes 0 to 439 of an MBR are code. The disk signature, the partition table at 446 and the 55 AA
// signature at 510 follow, and they belong to the disk, not to the record.
constexpr size_t kBootCode = 440;
constexpr size_t kPatchStart = 420; // the fields the installer fills begin here

// Stores the lowest byte first whatever the host order: 0x801 becomes 01 08 00 00.
void put32(BYTE *p, ULONG v)
{
    for (int i = 0; i < 4; ++i)
        p[i] = BYTE(v >> (8 * i));
}
ULONG get32(const BYTE *p)
{
    // The top byte is widened to ULONG before the shift, because shifting an int by 24 could reach
    // its sign bit.
    return p[0] | p[1] << 8 | p[2] << 16 | ULONG(p[3]) << 24;
}

// The marker must lie wholly within the first `end` bytes: with end 440 the last start tried is
// 436.
bool hasMarker(const BYTE *bytes, size_t end)
{
    for (size_t i = 0; i + 4 <= end; ++i)
        if (std::memcmp(bytes + i, QUOR_QBR_MARKER, 4) == 0)
            return true;
    return false;
}

// Transfers one sector of the disk's own size, so the buffer must hold m_ulBytesPerSector bytes,
// which can be more than 512.
BOOL sectorIo(BOOL write, const CDiskDevice *disk, ULONGLONG lba, BYTE *buffer)
{
    return CDiskDevice::write(write, ULONG(disk->m_lDiskNumber), lba * disk->m_ulBytesPerSector,
                              disk->m_ulBytesPerSector, buffer);
}

// A file's whole contents, at most `limit` bytes (more is an error: *tooLarge).
bool readFile(const std::wstring &path, std::vector<BYTE> &bytes, ULONGLONG limit, ULONGLONG *size,
              DWORD *error)
{
    HANDLE file =
        CreateFileW(path.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE)
    {
        *error = GetLastError();
        return false;
    }
    LARGE_INTEGER length{};
    bool ok = GetFileSizeEx(file, &length) != FALSE;
    *error = ok ? 0 : GetLastError();
    *size = ok ? ULONGLONG(length.QuadPart) : 0;
    // A file above the limit is not read, yet the function still returns true, with `bytes`
    // untouched. Callers therefore have to compare *size before they use the contents.
    if (ok && *size <= limit)
    {
        bytes.assign(size_t(*size), 0);
        DWORD got = 0;
        // An empty file counts as read without a ReadFile call; otherwise a short read is a
        // failure.
        ok = bytes.empty() ||
             (ReadFile(file, bytes.data(), DWORD(bytes.size()), &got, nullptr) && got == bytes.size());
        if (!ok)
            *error = GetLastError();
    }
    CloseHandle(file);
    return ok;
}

// Replaces an existing file. *created lets the caller tell a file that could not be opened from
// one that could not be filled.
bool writeFile(const std::wstring &path, const BYTE *bytes, DWORD length, bool *created)
{
    HANDLE file =
        CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    *created = file != INVALID_HANDLE_VALUE;
    if (!*created)
        return false;
    DWORD written = 0;
    bool ok = WriteFile(file, bytes, length, &written, nullptr) && written == length;
    CloseHandle(file);
    return ok;
}

// MBRORG.BIN in the install folder; FALSE, logged, without InstallPath.
BOOL backupPath(std::wstring &path)
{
    std::wstring folder;
    if (!QuorReadInstallPath(folder))
    {
        DM_LOG(L"CMyMbr::Installation path not found");
        return FALSE;
    }
    // The name is appended without a separator, so the folder has to end in a backslash.
    path = folder + L"MBRORG.BIN";
    return TRUE;
}

} // namespace

BOOL CMyMbr::install(CDiskDevice *systemDisk, LPCWSTR imagePath, CPartitionProp *nvc)
{
    DM_LOG(L"CMyMbr::install IN. QBR file=%s", imagePath ? imagePath : L"");
    CDiskDevice *nvcDisk = nvc ? nvc->getDisk() : nullptr;
    if (!systemDisk || !nvcDisk || !imagePath)
        return FALSE;
    // The record is one 512-byte sector, and so is each sector of the image on the NVC disk.
    if (systemDisk->m_ulBytesPerSector != kSector || nvcDisk->m_ulBytesPerSector != kSector)
    {
        DM_LOG(L"CMyMbr::install Invalid sector size %d %d", systemDisk->m_ulBytesPerSector,
               nvcDisk->m_ulBytesPerSector);
        return FALSE;
    }
    BYTE mbr[kSector] = {};
    if (!sectorIo(FALSE, systemDisk, 0, mbr))
    {
        DM_LOG(L"Failed to read MBR");
        return FALSE;
    }
    // Decides where the original boot code comes from further down: from this sector at a first
    // installation, from the backup file at a repeated one.
    const bool installed = hasMarker(mbr, kBootCode);
    if (installed)
        DM_LOG(L"QBR has been installed already");
    if (mbr[510] != 0x55 || mbr[511] != 0xAA)
    {
        DM_LOG(L"MBR signature is invalid");
        return FALSE;
    }
    bool active = false;
    // Table entries are 16 bytes long, with the status at offset 0 and the type at offset 4. For i
    // = 1 these are bytes 462 and 466. An entry of type 0 is empty and does not count, even with
    // its active bit set.
    for (int i = 0; i < 4; ++i)
        active = active || (mbr[446 + 16 * i + 4] != 0 && (mbr[446 + 16 * i] & 0x80));
    if (!active)
    {
        DM_LOG(L"No active partition found on the disk");
        return FALSE;
    }

    // The image is checked whole before anything is written anywhere.
    std::vector<BYTE> image;
    ULONGLONG size = 0;
    DWORD error = 0;
    if (!readFile(imagePath, image, QUOR_QBR_MAX_BYTES, &size, &error))
    {
        DM_LOG(size ? L"CMyMbr::Install() Failed to get file size. err=%d"
                    : L"CMyMbr::Install() Failed to open the qbr file. err=%d",
               error);
        return FALSE;
    }
    if (size > QUOR_QBR_MAX_BYTES)
    {
        DM_LOG(L"CMyMbr::Install() Invalid QBR file size. size=%I64d bytes", size);
        return FALSE;
    }
    // Rounded up for the log; a size that is not a whole number of sectors is refused below. 5000
    // bytes give 10 sectors here, but leave a remainder of 392.
    const ULONG sectors = ULONG((size + kSector - 1) / kSector);
    if (size == 0)
        return FALSE;
    DM_LOG(L"CMyMbr::Install() QBR file size = %d LBA=%d", ULONG(size), sectors);
    if (size % kSector || sectors < QUOR_QBR_MIN_SECTORS)
        return FALSE;

    // The partition's first sector is left out of the copy. With a start of 2048 and 16 sectors
    // the copy covers 2049 to 2064, so the partition needs at least 17 sectors. The limit of
    // 0xFFFFFFFF is there because the record holds this position in 4 bytes.
    const ULONGLONG copyLba = nvc->getStartSector() + 1;
    // The copy goes into the NVC partition and nowhere else: the partition and the disk must hold it.
    if (copyLba + sectors > nvc->getStartSector() + nvc->getSizeInSectors() ||
        copyLba + sectors > nvcDisk->m_ullSectors || copyLba + sectors > 0xFFFFFFFFull)
    {
        DM_LOG(L"CMyMbr::Install() The NVC partition cannot hold the qbr. start=0x%I64x sectors=%d",
               nvc->getStartSector(), sectors);
        return FALSE;
    }
    std::wstring backup;
    if (!backupPath(backup))
        return FALSE;
    // The disk's own first sector: the one on the disk, or while the record is in place the boot
    // code kept at the first installation with the disk's table as it is now.
    BYTE original[kSector];
    std::memcpy(original, mbr, kSector);
    if (installed)
    {
        // The sector just read already contains the record's code, so the original code can only
        // come from the file. It was written as one whole sector, and any other length is refused.
        std::vector<BYTE> kept;
        ULONGLONG keptSize = 0;
        if (!readFile(backup, kept, kSector, &keptSize, &error) || keptSize != kSector)
        {
            DM_LOG(L"Failed to read mbr backup file");
            return FALSE;
        }
        std::memcpy(original, kept.data(), kBootCode);
    }
    // The image's fourth sector, bytes 1536 to 2047, carries the original sector. The copy stays
    // in bounds only while QUOR_QBR_MIN_SECTORS is at least 4.
    std::memcpy(&image[3 * kSector], original, kSector);
    // The patch of bytes 420 to 439 must not cut into the marker.
    if (!hasMarker(image.data(), kPatchStart))
    {
        DM_LOG(L"CMyMbr::Install() No QBR marker in the image");
        return FALSE;
    }
    // Written at a first installation only: later on `mbr` holds the record, and saving it would
    // destroy the one copy of the original code.
    if (!installed)
    {
        DM_LOG(L"CMyMbr::Install Original MBR backup filename=%s", backup.c_str());
        bool created = false;
        if (!writeFile(backup, mbr, kSector, &created))
        {
            DM_LOG(created ? L"Failed to write mbr backup file" : L"Failed to create a mbr backup file");
            return FALSE;
        }
    }

    // The image goes out before sector 0 is touched, so a failure from here to the last step
    // leaves the old boot sector in place.
    if (!CDiskDevice::write(TRUE, ULONG(nvcDisk->m_lDiskNumber), copyLba * kSector, sectors * kSector,
                            image.data()))
    {
        DM_LOG(L"CMyMbr::Install() Failed to write QBR to NVC");
        return FALSE;
    }

    ULONGLONG fixedLba = 0;
    if (!nvcDisk->m_ulBoot)
    {
        std::unique_ptr<CQuorDump> dump(new CQuorDump);
        if (dump->openDump(GENERIC_READ | GENERIC_WRITE, 0) != QUOR_DUMP_OK)
        {
            DM_LOG(L"CMyMbr::Install() Failed to open dump file for writing QBR on NVC.");
            return FALSE;
        }
        QUOR_DUMP_AREA areas[QUOR_DUMP_FILE_MAX] = {};
        // Without a reported area fixedLba stays 0, and that is what the record then gets.
        if (dump->getDumpAreaInfo(areas, QUOR_DUMP_FILE_MAX) > 0)
            fixedLba = areas[0].firstLba;
        ULONG written = dump->writeDump(sectors, image.data());
        dump->closeDump();
        if (written != QUOR_DUMP_OK)
        {
            DM_LOG(L"CMyMbr::Install() Failed to write QBR on NVC.");
            return FALSE;
        }
        DM_LOG(L"CMyMbr::Install() Wrote ext QBR on NVC.");
        // The first sector is read back through the system disk. The outcome only chooses the log
        // line and does not end the installation.
        BYTE check[kSector] = {};
        if (!sectorIo(FALSE, systemDisk, fixedLba, check))
            DM_LOG(L"CMyMbr::Install() Failed read to verify QBR data.");
        else if (std::memcmp(check, image.data(), kSector) == 0)
            DM_LOG(L"CMyMbr::Install() QBR data verified.");
        else
            DM_LOG(L"CMyMbr::Install() QBR data was not written properly.");
    }

    // The record already points to this position and length, so sector 0 is left alone. The image
    // itself has been written anew by now.
    if (installed && get32(mbr + 424) == ULONG(copyLba) && (mbr[428] | mbr[429] << 8) == int(sectors))
    {
        DM_LOG(L"CMyMbr::Install() Don't need to update QBR");
        return TRUE;
    }
    BYTE record[kSector];
    std::memcpy(record, image.data(), kSector);
    put32(record + 420, ULONG(fixedLba));
    put32(record + 424, ULONG(copyLba));
    // The count is stored low byte first: 300 sectors (0x12C) give 0x2C and 0x01.
    record[428] = BYTE(sectors);
    record[429] = BYTE(sectors >> 8);
    if (nvcDisk->m_lDiskNumber == systemDisk->m_lDiskNumber)
        record[430] |= 0x80;
    record[434] = record[435] = 0xFF;
    put32(record + 436, nvc->getUniqueId());
    // Everything from byte 440 on comes from the disk, not from the image; otherwise the disk
    // would lose its signature and partition table. The fields filled above end at byte 439, so
    // nothing is overwritten.
    std::memcpy(record + kBootCode, mbr + kBootCode, kSector - kBootCode);
    DM_LOG(L"CMyMbr::Install() Fixed area LBA = %d.", ULONG(fixedLba));
    DM_LOG(L"CMyMbr::Install() Set unique id = 0x%x", nvc->getUniqueId());
    if (sectorIo(TRUE, systemDisk, 0, record))
    {
        DM_LOG(L"MBR has been replaced to my mbr");
        return TRUE;
    }
    DM_LOG(L"Failed to write MBR");
    // Tries to put back the sector as it was read at the start. The installation counts as failed
    // either way.
    DM_LOG(sectorIo(TRUE, systemDisk, 0, mbr) ? L"Restore original MBR" : L"Cannot recovery to original MBR");
    return FALSE;
}

BOOL CMyMbr::uninstall(CDiskDevice *systemDisk)
{
    DM_LOG(L"CMyMbr::uninstall IN.");
    if (!systemDisk || systemDisk->m_ulBytesPerSector < kSector)
        return FALSE;
    // Sized by the disk, since a whole sector is read and written back; only its first 440 bytes
    // change.
    std::vector<BYTE> sector(systemDisk->m_ulBytesPerSector, 0);
    if (!sectorIo(FALSE, systemDisk, 0, sector.data()))
    {
        DM_LOG(L"Failed to read MBR");
        return FALSE;
    }
    // Without the marker there is nothing to undo, so a second call succeeds without writing.
    if (!hasMarker(sector.data(), kBootCode))
    {
        DM_LOG(L"CMyMbr::QBR is not installed.");
        return TRUE;
    }
    std::wstring backup;
    if (!backupPath(backup))
        return FALSE;
    DM_LOG(L"CMyMbr::Uninstall Original MBR backup filename=%s", backup.c_str());
    std::vector<BYTE> kept;
    ULONGLONG size = 0;
    DWORD error = 0;
    if (!readFile(backup, kept, kSector, &size, &error))
    {
        DM_LOG(L"Failed to create a mbr backup file");
        return FALSE;
    }
    // This has to come before the copy: for a file above 512 bytes `kept` is empty, and one below
    // 440 bytes lacks part of the code.
    if (size > kSector || size < kBootCode)
    {
        DM_LOG(L"Failed to read mbr backup file");
        return FALSE;
    }
    // The table and signature on the disk now stay as they are.
    std::memcpy(sector.data(), kept.data(), kBootCode);
    if (!sectorIo(TRUE, systemDisk, 0, sector.data()))
    {
        DM_LOG(L"Cannot recovery to original MBR");
        return FALSE;
    }
    DM_LOG(L"Restored the original MBR code");
    return TRUE;
}
