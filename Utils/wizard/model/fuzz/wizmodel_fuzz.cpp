// Fuzzes what a disk answers to the wizard model's checks: the drive layout of the NVC check (its
// bytes and the byte count the disk claims, through a stand-in for the device calls; or, for an
// input starting with 0xD5, the layout the platform's class driver answers for a disk of MBR,
// extended records, GPT headers and entry arrays, to buffers of the size the model offers) and
// sector 0 of the system check's boot-sector tests (any length up to a sector).
//
// Promises checked: no access outside a buffer (AddressSanitizer), no leak, a status code of the
// NVC check's own set, and a boot-sector result of 0, 1 or 8.
#include "device_calls.h"
#include "plat/storage/disk_class.h"
#include "plat/testing/crafted_disks.h"
#include "setup_device.h"
#include "system_check.h"

#include <fuzzer/FuzzedDataProvider.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace
{

[[noreturn]] void fail(const char *what)
{
    std::fprintf(stderr, "wizmodel_fuzz: %s\n", what);
    std::abort();
}

class LayoutDevice : public CDeviceCalls
{
  public:
    LayoutDevice(FuzzedDataProvider &input) : in_(input)
    {
        previous_ = SetDeviceCalls(this);
    }
    ~LayoutDevice() override
    {
        SetDeviceCalls(previous_);
        if (open_ != 0)
            fail("a device handle was left open");
    }
    HANDLE CreateFileW(LPCWSTR, DWORD, DWORD, LPSECURITY_ATTRIBUTES, DWORD, DWORD, HANDLE) override
    {
        if (in_.ConsumeBool())
        {
            ::SetLastError(ERROR_ACCESS_DENIED);
            return INVALID_HANDLE_VALUE;
        }
        ++open_;
        return reinterpret_cast<HANDLE>(static_cast<uintptr_t>(0x4000));
    }
    BOOL CloseHandle(HANDLE) override
    {
        --open_;
        return TRUE;
    }
    BOOL DeviceIoControl(HANDLE, DWORD code, LPVOID, DWORD, LPVOID out, DWORD outSize, LPDWORD returned,
                         LPOVERLAPPED) override
    {
        if (code != IOCTL_DISK_GET_DRIVE_LAYOUT_EX || in_.ConsumeBool())
        {
            ::SetLastError(in_.ConsumeBool() ? ERROR_INSUFFICIENT_BUFFER : ERROR_INVALID_FUNCTION);
            return FALSE;
        }
        std::vector<uint8_t> bytes =
            in_.ConsumeBytes<uint8_t>(in_.ConsumeIntegralInRange<size_t>(0, outSize));
        if (!bytes.empty())
            std::memcpy(out, bytes.data(), bytes.size());
        // The count a disk claims need not be what it wrote, nor fit the buffer.
        *returned = in_.ConsumeBool() ? static_cast<DWORD>(bytes.size()) : in_.ConsumeIntegral<DWORD>();
        return TRUE;
    }

  private:
    FuzzedDataProvider &in_;
    CDeviceCalls *previous_ = nullptr;
    int open_ = 0;
};

// A disk whose layout is what the platform's class driver answers for its sectors.
class SectorDevice : public CDeviceCalls
{
  public:
    explicit SectorDevice(const plat::testing::FuzzDisk &disk) : disk_(disk)
    {
        previous_ = SetDeviceCalls(this);
    }
    ~SectorDevice() override
    {
        SetDeviceCalls(previous_);
    }
    HANDLE CreateFileW(LPCWSTR, DWORD, DWORD, LPSECURITY_ATTRIBUTES, DWORD, DWORD, HANDLE) override
    {
        return reinterpret_cast<HANDLE>(static_cast<uintptr_t>(0x4000));
    }
    BOOL CloseHandle(HANDLE) override
    {
        return TRUE;
    }
    BOOL DeviceIoControl(HANDLE, DWORD code, LPVOID, DWORD, LPVOID out, DWORD outSize, LPDWORD returned,
                         LPOVERLAPPED) override
    {
        *returned = 0;
        plat::storage::DriveLayout layout;
        NTSTATUS status =
            code != IOCTL_DISK_GET_DRIVE_LAYOUT_EX
                ? STATUS_INVALID_DEVICE_REQUEST
                : plat::storage::readDriveLayout([this](uint64_t lba, uint32_t count,
                                                        uint8_t *to) { return disk_.read(lba, count, to); },
                                                 disk_.sectorCount(), disk_.sectorSize(), layout);
        const size_t header = offsetof(DRIVE_LAYOUT_INFORMATION_EX, PartitionEntry);
        const size_t needed = header + layout.entries.size() * sizeof(PARTITION_INFORMATION_EX);
        if (NT_SUCCESS(status) && outSize < needed)
            status = STATUS_BUFFER_TOO_SMALL;
        if (!NT_SUCCESS(status))
        {
            ::SetLastError(status == STATUS_BUFFER_TOO_SMALL     ? ERROR_INSUFFICIENT_BUFFER
                           : status == STATUS_DISK_CORRUPT_ERROR ? ERROR_DISK_CORRUPT
                                                                 : ERROR_INVALID_FUNCTION);
            return FALSE;
        }
        std::memcpy(out, &layout.header, header);
        if (!layout.entries.empty())
            std::memcpy(static_cast<uint8_t *>(out) + header, layout.entries.data(),
                        layout.entries.size() * sizeof(PARTITION_INFORMATION_EX));
        *returned = static_cast<DWORD>(needed);
        return TRUE;
    }

  private:
    const plat::testing::FuzzDisk &disk_;
    CDeviceCalls *previous_ = nullptr;
};

void checkStatus(ULONG status)
{
    switch (status)
    {
    case 10:
    case 15:
    case 0x40000014:
    case 0x40000015:
    case 0x40000016:
        break;
    default:
        fail("an NVC status the layout cannot give");
    }
}

CSetupDevice &ataSolidState(CSetupDevice &disk, ULONG sizeMb)
{
    std::wcscpy(disk.m_szDevicePath, L"\\\\?\\fuzz#disk");
    disk.m_hQuorDevice = reinterpret_cast<CDM_DISK_HANDLE>(1);
    disk.m_diskInfo.ulDiskType = 0x410; // an ATA solid-state disk: the layout decides
    disk.m_diskInfo.ulDiskSizeMB = sizeMb;
    disk.m_pQbm = nullptr;
    return disk;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size > 0 && data[0] == 0xD5)
    {
        const plat::testing::FuzzDisk sectors(data + 1, size - 1);
        if (!sectors.valid())
            return 0;
        SectorDevice device(sectors);
        CSetupDevice disk;
        ULONG status =
            ataSolidState(disk, static_cast<ULONG>((sectors.sectorCount() * sectors.sectorSize()) >> 20))
                .checkNvcStatus();
        // With no disk manager bound the check ends at the layout: a layout it accepts would go on.
        checkStatus(status);
        return 0;
    }
    FuzzedDataProvider in(data, size);
    if (in.ConsumeBool())
    {
        LayoutDevice device(in);
        CSetupDevice disk;
        checkStatus(ataSolidState(disk, 4096).checkNvcStatus());
        return 0;
    }
    std::vector<uint8_t> sector = in.ConsumeBytes<uint8_t>(512);
    int result = CSystemCheck::checkMbrSector(sector.data(), static_cast<DWORD>(sector.size()));
    if (result != 0 && result != 1 && result != 8)
        fail("a boot-sector result outside 0, 1 and 8");
    return 0;
}
