// Disks held in the test's memory, reached through the library's own drive calls: sparse sectors per
// "\\.\PhysicalDriveN", the writes counted so that the k-th can fail, and a machine folder with a
// registry for the parameters the NVC layout reads and writes.
#pragma once

#include "disk_calls.h"
#include "disk_device.h"

#include "plat/hive.h"
#include "plat/testing/temp_dir.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace dmtest
{

// While an object lives, it takes the place of the library's drive calls. An open yields a handle
// with its own byte position, SetFilePointerEx sets that position, and ReadFile and WriteFile
// transfer whole sectors there and move it on. Tests prepare and inspect the same sectors through
// put() and sector(), which touch neither the counters nor a position.
class SectorDisks : public CDiskCalls
{
  public:
    SectorDisks()
    {
        std::filesystem::create_directories(dir_.path() / "drives" / "C");
        std::filesystem::create_directories(dir_.path() / "registry");
        ::setenv("PELMORA_MACHINE", dir_.path().c_str(), 1);
        plat::hive::setCurrent(dir_.path());
        // The calls installed before are kept for the destructor to put back, so nested objects
        // must go in reverse order of their making.
        previous_ = SetDiskCalls(this);
    }
    ~SectorDisks() override
    {
        SetDiskCalls(previous_);
        plat::hive::clearCurrent();
        ::unsetenv("PELMORA_MACHINE");
    }

    struct Disk
    {
        ULONG sectorSize = 512;
        ULONGLONG sectors = 0;
        // A sector missing here reads as zeros. As store() drops sectors that become zero, disks
        // with equal contents have equal maps.
        std::map<ULONGLONG, std::vector<BYTE>> data; // nonzero sectors only
    };
    std::map<int, Disk> disks;
    ULONG writes = 0;    // WriteFile calls so far
    // Failed calls count too, and only the matching one fails: with writes at 4, setting 6 lets
    // the next write through, fails the one after, and a retry succeeds.
    ULONG failWrite = 0; // the 1-based WriteFile that fails; 0 for none
    ULONG failRead = 0;  // likewise for ReadFile
    ULONG reads = 0;

    // Adding a number again changes its size but keeps its sectors. The reference stays valid
    // while other disks are added, since map nodes do not move.
    Disk &add(int number, ULONGLONG sectors, ULONG sectorSize = 512)
    {
        Disk &d = disks[number];
        d.sectors = sectors;
        d.sectorSize = sectorSize;
        return d;
    }
    std::vector<BYTE> sector(int number, ULONGLONG lba) const
    {
        const Disk &d = disks.at(number);
        auto found = d.data.find(lba);
        return found == d.data.end() ? std::vector<BYTE>(d.sectorSize, 0) : found->second;
    }
    // The length must be a whole number of sectors, because store() copies a full sector from each
    // step. The end of the disk is not checked.
    void put(int number, ULONGLONG lba, const std::vector<BYTE> &bytes)
    {
        Disk &d = disks.at(number);
        for (size_t at = 0; at < bytes.size(); at += d.sectorSize)
            store(d, lba + at / d.sectorSize, &bytes[at]);
    }

    HANDLE CreateFileW(LPCWSTR name, DWORD, DWORD, LPSECURITY_ATTRIBUTES, DWORD, DWORD, HANDLE) override
    {
        std::wstring path = name;
        const std::wstring prefix = L"\\\\.\\PhysicalDrive";
        if (path.rfind(prefix, 0) == 0)
        {
            int number = std::stoi(path.substr(prefix.size()));
            if (disks.count(number))
            {
                // Handle values only count up, so a closed one is not handed out again, and two
                // opens of one disk keep separate positions.
                handles_[++lastHandle_] = {number, 0};
                return reinterpret_cast<HANDLE>(lastHandle_);
            }
        }
        SetLastError(ERROR_FILE_NOT_FOUND);
        return INVALID_HANDLE_VALUE;
    }
    BOOL CloseHandle(HANDLE h) override
    {
        return handles_.erase(reinterpret_cast<uintptr_t>(h)) ? TRUE : FALSE;
    }
    BOOL SetFilePointerEx(HANDLE h, LARGE_INTEGER to, PLARGE_INTEGER, DWORD) override
    {
        // An unknown or closed handle makes at() throw instead of returning an error code.
        auto &open = handles_.at(reinterpret_cast<uintptr_t>(h));
        const Disk &d = disks.at(open.disk);
        // The position counts from the start of the disk whatever move method is passed. Offset
        // 1000 is refused on 512-byte sectors, while one past the end is accepted and fails at the
        // transfer.
        if (to.QuadPart < 0 || ULONGLONG(to.QuadPart) % d.sectorSize)
        {
            SetLastError(ERROR_INVALID_PARAMETER);
            return FALSE;
        }
        open.position = ULONGLONG(to.QuadPart);
        return TRUE;
    }
    BOOL ReadFile(HANDLE h, LPVOID buffer, DWORD length, LPDWORD done, LPOVERLAPPED) override
    {
        auto &open = handles_.at(reinterpret_cast<uintptr_t>(h));
        const Disk &d = disks.at(open.disk);
        // The counter goes up before the bounds are checked, so calls that do not fit count as
        // well. A failure leaves the buffer, the position and *done unchanged.
        if (++reads == failRead || !fits(d, open.position, length))
        {
            SetLastError(ERROR_CRC);
            return FALSE;
        }
        for (DWORD at = 0; at < length; at += d.sectorSize)
        {
            auto bytes = sector(open.disk, (open.position + at) / d.sectorSize);
            std::memcpy(static_cast<BYTE *>(buffer) + at, bytes.data(), d.sectorSize);
        }
        open.position += length;
        *done = length;
        return TRUE;
    }
    BOOL WriteFile(HANDLE h, LPCVOID buffer, DWORD length, LPDWORD done, LPOVERLAPPED) override
    {
        auto &open = handles_.at(reinterpret_cast<uintptr_t>(h));
        Disk &d = disks.at(open.disk);
        if (++writes == failWrite || !fits(d, open.position, length))
        {
            SetLastError(ERROR_WRITE_FAULT);
            return FALSE;
        }
        // Nothing is stored until the whole request has passed the checks, so a failed write never
        // leaves part of its sectors behind.
        for (DWORD at = 0; at < length; at += d.sectorSize)
            store(d, (open.position + at) / d.sectorSize, static_cast<const BYTE *>(buffer) + at);
        open.position += length;
        *done = length;
        return TRUE;
    }
    // Returning at once lets retry loops run without real delays.
    void Sleep(DWORD) override
    {
    }

  private:
    static bool fits(const Disk &d, ULONGLONG position, DWORD length)
    {
        // Positions are sector-aligned, so the division is exact. On 100 sectors of 512 bytes,
        // 1024 bytes at sector 98 fit (98 + 2), but 1536 do not.
        return length % d.sectorSize == 0 && position / d.sectorSize + length / d.sectorSize <= d.sectors;
    }
    static void store(Disk &d, ULONGLONG lba, const BYTE *bytes)
    {
        std::vector<BYTE> s(bytes, bytes + d.sectorSize);
        if (std::all_of(s.begin(), s.end(), [](BYTE b) { return b == 0; }))
            d.data.erase(lba);
        else
            d.data[lba] = std::move(s);
    }
    struct Open
    {
        int disk;
        ULONGLONG position;
    };
    plat::testing::TempDir dir_;
    CDiskCalls *previous_ = nullptr;
    std::map<uintptr_t, Open> handles_;
    uintptr_t lastHandle_ = 0x1000;
};

// A disk object for a disk of the stand-in.
inline void describe(CDiskDevice &disk, int number, ULONG sectorSize, ULONGLONG sectors)
{
    // Nothing is looked up in SectorDisks, so pass the sector size and count that were given to
    // add().
    disk.m_lDiskNumber = number;
    disk.m_ulBytesPerSector = sectorSize;
    disk.m_ullSectors = sectors;
    disk.m_ulSectorsPerTrack = 63;
}

} // namespace dmtest
