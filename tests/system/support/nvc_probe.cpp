// A program on the simulated PC built on the disk manager's partition, NVC, dump file and boot
// record classes. Each argument is a command, run in order:
//   dump              deletes and creates the dump files
//   create:DISK:MB    creates and formats an NVC partition of MB megabytes on DISK
//   install:IMAGE     puts the boot record of IMAGE into LBA 0 of disk 0 for the partition just made
//   delete:DISK       deletes the NVC partitions of DISK (their boot sectors checked)
//   uninstall         puts disk 0's boot code back
// It prints one line per command, "<command> ok" or "<command> failed", and exits 1 after a failure.
#include "disk_device.h"
#include "my_mbr.h"
#include "partition_mgr.h"
#include "quor_dump.h"
#include "quor_vds.h"

#include "ntdddisk.h"
#include "windows.h"

#include <cwchar>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

namespace
{

std::unique_ptr<CDiskDevice> disk(int number, bool boot)
{
    auto d = std::make_unique<CDiskDevice>();
    d->m_lDiskNumber = number;
    d->m_ulBytesPerSector = 512;
    d->m_ulSectorsPerTrack = 63;
    d->m_ulBoot = d->m_ulSystem = boot ? 1 : 0;
    d->m_strModel = L"ATA TestDisk";
    // Its size, as the disk service would give it.
    wchar_t path[64];
    std::swprintf(path, 64, L"\\\\.\\PhysicalDrive%d", number);
    HANDLE h = CreateFileW(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0,
                           nullptr);
    GET_LENGTH_INFORMATION length{};
    DWORD bytes = 0;
    if (h != INVALID_HANDLE_VALUE &&
        DeviceIoControl(h, IOCTL_DISK_GET_LENGTH_INFO, nullptr, 0, &length, sizeof(length), &bytes, nullptr))
        d->m_ullSectors = ULONGLONG(length.Length.QuadPart) / 512;
    if (h != INVALID_HANDLE_VALUE)
        CloseHandle(h);
    return d;
}

} // namespace

int main(int argc, char **argv)
{
    auto system = disk(0, true);
    std::vector<std::unique_ptr<CDiskDevice>> disks;
    std::unique_ptr<CPartitionMgr> mgr;
    CPartitionProp *created = nullptr;
    int result = 0;
    for (int i = 1; i < argc && result == 0; ++i)
    {
        std::string command = argv[i];
        bool ok = false;
        if (command == "dump")
        {
            CQuorDump dump;
            dump.deleteSysFiles();
            ok = dump.createSysFiles() == 0;
        }
        else if (command.rfind("create:", 0) == 0)
        {
            int number = 0;
            unsigned mb = 0;
            std::sscanf(command.c_str(), "create:%d:%u", &number, &mb);
            disks.push_back(disk(number, false));
            mgr = std::make_unique<CPartitionMgr>(disks.back().get());
            ULONGLONG start = 0, sectors = 0;
            ok = mgr->findMaxFreeSpace(&start, &sectors) && sectors &&
                 mgr->createPartition(start, ULONGLONG(mb) << 11, 0x28, nullptr, 0, &created) && created;
            if (ok)
                std::printf("partition %llu %llu 0x%08lx\n",
                            static_cast<unsigned long long>(created->getStartSector()),
                            static_cast<unsigned long long>(created->getSizeInSectors()),
                            static_cast<unsigned long>(created->getUniqueId()));
        }
        else if (command.rfind("install:", 0) == 0)
        {
            std::string image = command.substr(8);
            ok = created &&
                 CMyMbr::install(system.get(), std::wstring(image.begin(), image.end()).c_str(), created);
        }
        else if (command.rfind("delete:", 0) == 0)
        {
            disks.push_back(disk(std::atoi(command.c_str() + 7), false));
            CPartitionMgr remover(disks.back().get());
            ok = remover.deleteNvcPartition(TRUE, FALSE);
        }
        else if (command == "uninstall")
            ok = CMyMbr::uninstall(system.get());
        std::printf("%s %s\n", command.c_str(), ok ? "ok" : "failed");
        if (!ok)
            result = 1;
    }
    mgr.reset();
    DestroyQuorVds();
    return result;
}
