// Drive C: of a booted machine as a volume: its names and extent, free space, the file-system
// requests on a dump-sized file, unbuffered writes that reach the disk's sectors, moves that carry
// them along, and a restart that changes nothing.
#include "plat/machine/host.h"

#include "plat/faults.h"
#include "plat/hive.h"
#include "plat/machine/folder.h"
#include "plat/nt/io.h"
#include "plat/security.h"
#include "plat/testing/temp_dir.h"
#include "plat/volume/volume_model.h"
#include "windows.h"
#include "winioctl.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

namespace
{

constexpr uint64_t kDiskBytes = 64ULL << 20;
constexpr uint64_t kClusters = (kDiskBytes - (1 << 20)) / 4096; // C: from 1 MiB to the end
constexpr uint64_t kDumpClusters = 2048;                        // 8 MiB

class VolumeFiles : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        machine = dir.path() / "pc";
        std::string error;
        ASSERT_TRUE(plat::machine::createMachine(machine, {}, &error, {{"hdd", kDiskBytes}})) << error;
        setenv("PELMORA_MACHINE", machine.c_str(), 1);
        plat::hive::setCurrent(machine);
        pc = std::make_unique<plat::machine::Machine>(machine);
        ASSERT_TRUE(pc->boot(&error)) << error;
    }
    void TearDown() override
    {
        pc.reset();
        plat::hive::clearCurrent();
        unsetenv("PELMORA_MACHINE");
    }

    static std::wstring volumeName()
    {
        wchar_t name[64];
        EXPECT_TRUE(GetVolumeNameForVolumeMountPointW(L"C:\\", name, 64)) << GetLastError();
        return name;
    }
    static HANDLE openVolume(const std::wstring &name = L"\\\\.\\C:")
    {
        return CreateFileW(name.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                           nullptr, OPEN_EXISTING, 0, nullptr);
    }
    // A file of `clusters` clusters made as the dump files are: created, its end set, closed.
    static void makeFile(LPCWSTR path, uint64_t clusters)
    {
        HANDLE f = CreateFileW(path, GENERIC_ALL, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
        ASSERT_NE(f, INVALID_HANDLE_VALUE) << GetLastError();
        LARGE_INTEGER end;
        end.QuadPart = static_cast<LONGLONG>(clusters * 4096);
        ASSERT_TRUE(SetFilePointerEx(f, end, nullptr, FILE_BEGIN));
        ASSERT_TRUE(SetEndOfFile(f)) << GetLastError();
        CloseHandle(f);
    }
    struct Pointers
    {
        DWORD error = ERROR_SUCCESS;
        std::vector<std::pair<int64_t, int64_t>> extents; // next VCN, LCN
    };
    static Pointers retrievalPointers(HANDLE file, DWORD outputLength = 4096)
    {
        std::vector<char> buffer(outputLength);
        STARTING_VCN_INPUT_BUFFER in{};
        DWORD bytes = 0;
        Pointers p;
        if (!DeviceIoControl(file, FSCTL_GET_RETRIEVAL_POINTERS, &in, sizeof(in), buffer.data(), outputLength,
                             &bytes, nullptr))
            p.error = GetLastError();
        if (p.error == ERROR_SUCCESS || p.error == ERROR_MORE_DATA)
        {
            RETRIEVAL_POINTERS_BUFFER head;
            std::memcpy(&head, buffer.data(), sizeof(head));
            for (DWORD i = 0; i < head.ExtentCount; ++i)
            {
                std::remove_reference_t<decltype(head.Extents[0])> e;
                std::memcpy(&e, buffer.data() + offsetof(RETRIEVAL_POINTERS_BUFFER, Extents) + i * sizeof(e),
                            sizeof(e));
                p.extents.push_back({e.NextVcn.QuadPart, e.Lcn.QuadPart});
            }
        }
        return p;
    }
    static Pointers pointersOf(LPCWSTR path)
    {
        HANDLE f = CreateFileW(path, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
        EXPECT_NE(f, INVALID_HANDLE_VALUE);
        Pointers p = retrievalPointers(f);
        CloseHandle(f);
        return p;
    }
    static std::vector<char> readSectors(uint64_t lba, DWORD bytes)
    {
        HANDLE disk = CreateFileW(L"\\\\.\\PhysicalDrive0", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                  nullptr, OPEN_EXISTING, 0, nullptr);
        EXPECT_NE(disk, INVALID_HANDLE_VALUE);
        std::vector<char> data(bytes);
        LARGE_INTEGER at;
        at.QuadPart = static_cast<LONGLONG>(lba * 512);
        DWORD got = 0;
        EXPECT_TRUE(SetFilePointerEx(disk, at, nullptr, FILE_BEGIN));
        EXPECT_TRUE(ReadFile(disk, data.data(), bytes, &got, nullptr)) << GetLastError();
        CloseHandle(disk);
        return data;
    }
    static bool bitSet(const std::vector<BYTE> &bitmap, uint64_t lcn)
    {
        return (bitmap[offsetof(VOLUME_BITMAP_BUFFER, Buffer) + lcn / 8] >> (lcn % 8)) & 1;
    }
    static std::vector<BYTE> bitmap(HANDLE volume)
    {
        std::vector<BYTE> out(offsetof(VOLUME_BITMAP_BUFFER, Buffer) + (kClusters + 7) / 8);
        STARTING_LCN_INPUT_BUFFER in{};
        DWORD bytes = 0;
        EXPECT_TRUE(DeviceIoControl(volume, FSCTL_GET_VOLUME_BITMAP, &in, sizeof(in), out.data(),
                                    static_cast<DWORD>(out.size()), &bytes, nullptr))
            << GetLastError();
        return out;
    }

    plat::testing::TempDir dir;
    std::filesystem::path machine;
    std::unique_ptr<plat::machine::Machine> pc;
};

TEST_F(VolumeFiles, TheVolumeHasAGuidAnExtentAndFreeSpace)
{
    std::wstring name = volumeName();
    ASSERT_EQ(name.rfind(L"\\\\?\\Volume{", 0), 0u);
    ASSERT_EQ(name.size(), 49u);
    ASSERT_EQ(name.back(), L'\\');
    wchar_t small[48];
    struct Case
    {
        const wchar_t *mount;
        DWORD length;
        DWORD error;
    } refused[] = {
        {L"C:", 64, ERROR_INVALID_NAME},
        {L"Q:\\", 64, ERROR_FILE_NOT_FOUND},
        {L"C:\\", 48, ERROR_FILENAME_EXCED_RANGE},
    };
    for (const Case &c : refused)
    {
        EXPECT_FALSE(GetVolumeNameForVolumeMountPointW(c.mount, small, c.length));
        EXPECT_EQ(GetLastError(), c.error);
    }

    for (const std::wstring &path : {name.substr(0, name.size() - 1), std::wstring(L"\\\\.\\C:")})
    {
        HANDLE volume = openVolume(path);
        ASSERT_NE(volume, INVALID_HANDLE_VALUE) << GetLastError();
        VOLUME_DISK_EXTENTS extents{};
        DWORD bytes = 0;
        ASSERT_TRUE(DeviceIoControl(volume, IOCTL_VOLUME_GET_VOLUME_DISK_EXTENTS, nullptr, 0, &extents,
                                    sizeof(extents), &bytes, nullptr))
            << GetLastError();
        EXPECT_EQ(extents.NumberOfDiskExtents, 1u);
        EXPECT_EQ(extents.Extents[0].DiskNumber, 0u);
        EXPECT_EQ(extents.Extents[0].StartingOffset.QuadPart, 1 << 20);
        EXPECT_EQ(extents.Extents[0].ExtentLength.QuadPart, static_cast<LONGLONG>(kDiskBytes - (1 << 20)));
        CloseHandle(volume);
    }

    // Data access is for SYSTEM and administrators; anyone may open it for nothing.
    PDEVICE_OBJECT device = plat::nt::lookupDevice(L"\\??\\C:");
    ASSERT_NE(device, nullptr);
    using plat::security::Token;
    struct Who
    {
        Token token;
        bool reads;
    } whos[] = {{Token::system(), true},
                {Token::elevatedAdministrator(plat::security::machineUserSid(0)), true},
                {Token::standardUser(plat::security::machineUserSid(1000)), false}};
    for (const Who &w : whos)
        EXPECT_EQ(NT_SUCCESS(plat::security::accessCheck(plat::nt::deviceSecurity(device), w.token,
                                                         GENERIC_READ, plat::security::kFileGenericMapping)
                                 .status),
                  w.reads);

    DWORD spc, bps, freeClusters, total;
    ASSERT_TRUE(GetDiskFreeSpaceW(L"C:\\", &spc, &bps, &freeClusters, &total));
    EXPECT_EQ(spc, 8u);
    EXPECT_EQ(bps, 512u);
    EXPECT_EQ(total, kClusters);
    // What the boot put into the drive (sc.exe) has its clusters already.
    uint64_t used = plat::volume::usedClusters(machine, 'C').value_or(0);
    EXPECT_GT(used, 0u);
    EXPECT_EQ(freeClusters, kClusters - used);
    EXPECT_FALSE(GetDiskFreeSpaceW(L"C:", &spc, &bps, &freeClusters, &total));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_NAME));

    // Files that reach the drive behind the calls' back are counted at the next answer.
    std::ofstream(machine / "drives" / "C" / "planted.bin", std::ios::binary) << std::string(3 * 4096, 'p');
    ASSERT_TRUE(GetDiskFreeSpaceW(nullptr, &spc, &bps, &freeClusters, &total));
    EXPECT_EQ(freeClusters, kClusters - used - 3);
}

TEST_F(VolumeFiles, ADumpFileLiesOnTheDiskWhereItsPointersSay)
{
    const wchar_t *path = L"C:\\Windows\\System32\\PelmoraDump0.Dat";
    makeFile(path, kDumpClusters);
    Pointers p = pointersOf(path);
    ASSERT_EQ(p.error, DWORD(ERROR_SUCCESS));
    ASSERT_EQ(p.extents.size(), 1u);
    EXPECT_EQ(p.extents[0].first, static_cast<int64_t>(kDumpClusters));
    const uint64_t lcn = static_cast<uint64_t>(p.extents[0].second);

    HANDLE volume = openVolume();
    ASSERT_NE(volume, INVALID_HANDLE_VALUE) << GetLastError();
    std::vector<BYTE> bits = bitmap(volume);
    EXPECT_TRUE(bitSet(bits, lcn));
    EXPECT_TRUE(bitSet(bits, lcn + kDumpClusters - 1));
    EXPECT_FALSE(bitSet(bits, kClusters - 1));
    VOLUME_BITMAP_BUFFER head;
    std::memcpy(&head, bits.data(), offsetof(VOLUME_BITMAP_BUFFER, Buffer));
    EXPECT_EQ(head.BitmapSize.QuadPart, static_cast<LONGLONG>(kClusters));

    // The start is rounded down to 8; a short buffer gets what fits.
    BYTE shortOut[offsetof(VOLUME_BITMAP_BUFFER, Buffer) + 2];
    STARTING_LCN_INPUT_BUFFER from{};
    from.StartingLcn.QuadPart = 13;
    DWORD bytes = 0;
    EXPECT_FALSE(DeviceIoControl(volume, FSCTL_GET_VOLUME_BITMAP, &from, sizeof(from), shortOut,
                                 sizeof(shortOut), &bytes, nullptr));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_MORE_DATA));
    EXPECT_EQ(bytes, sizeof(shortOut));
    std::memcpy(&head, shortOut, offsetof(VOLUME_BITMAP_BUFFER, Buffer));
    EXPECT_EQ(head.StartingLcn.QuadPart, 8);
    EXPECT_EQ(head.BitmapSize.QuadPart, static_cast<LONGLONG>(kClusters - 8));
    from.StartingLcn.QuadPart = static_cast<LONGLONG>(kClusters);
    EXPECT_FALSE(DeviceIoControl(volume, FSCTL_GET_VOLUME_BITMAP, &from, sizeof(from), shortOut,
                                 sizeof(shortOut), &bytes, nullptr));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_PARAMETER));

    // Unbuffered: whole sectors from aligned memory only; what is written lands on the disk too.
    HANDLE dump = CreateFileW(path, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                              FILE_FLAG_NO_BUFFERING, nullptr);
    ASSERT_NE(dump, INVALID_HANDLE_VALUE) << GetLastError();
    alignas(4096) static char image[8192];
    std::memset(image, 'Q', sizeof(image));
    std::memcpy(image, "$QBR", 4);
    DWORD put = 0;
    EXPECT_FALSE(WriteFile(dump, image, 100, &put, nullptr));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_PARAMETER));
    EXPECT_FALSE(WriteFile(dump, image + 1, 512, &put, nullptr));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_PARAMETER));
    ASSERT_TRUE(WriteFile(dump, image, sizeof(image), &put, nullptr)) << GetLastError();
    const uint64_t lba = 2048 + lcn * 8;
    EXPECT_EQ(readSectors(lba, sizeof(image)), std::vector<char>(image, image + sizeof(image)));

    // Moved to the end of the volume: the sectors come along; a used target changes nothing.
    const uint64_t target = kClusters - kDumpClusters;
    MOVE_FILE_DATA move{dump, {}, {}, static_cast<DWORD>(kDumpClusters)};
    move.StartingLcn.QuadPart = static_cast<LONGLONG>(lcn + 1);
    EXPECT_FALSE(DeviceIoControl(volume, FSCTL_MOVE_FILE, &move, sizeof(move), nullptr, 0, &bytes, nullptr));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_ACCESS_DENIED));
    {
        plat::ScopedFaults faults;
        plat::Faults::arm("FSCTL_MOVE_FILE", 1, STATUS_UNSUCCESSFUL);
        move.StartingLcn.QuadPart = static_cast<LONGLONG>(target);
        EXPECT_FALSE(
            DeviceIoControl(volume, FSCTL_MOVE_FILE, &move, sizeof(move), nullptr, 0, &bytes, nullptr));
        EXPECT_EQ(GetLastError(), DWORD(ERROR_GEN_FAILURE));
    }
    EXPECT_EQ(retrievalPointers(dump).extents, p.extents);
    move.StartingLcn.QuadPart = static_cast<LONGLONG>(target);
    ASSERT_TRUE(DeviceIoControl(volume, FSCTL_MOVE_FILE, &move, sizeof(move), nullptr, 0, &bytes, nullptr))
        << GetLastError();
    Pointers moved = retrievalPointers(dump);
    ASSERT_EQ(moved.extents.size(), 1u);
    EXPECT_EQ(moved.extents[0].second, static_cast<LONGLONG>(target));
    EXPECT_EQ(readSectors(2048 + target * 8, sizeof(image)), std::vector<char>(image, image + sizeof(image)));
    bits = bitmap(volume);
    EXPECT_FALSE(bitSet(bits, lcn));
    EXPECT_TRUE(bitSet(bits, kClusters - 1));
    // A move names a file handle of this process.
    move.FileHandle = volume;
    EXPECT_FALSE(DeviceIoControl(volume, FSCTL_MOVE_FILE, &move, sizeof(move), nullptr, 0, &bytes, nullptr));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_HANDLE));
    CloseHandle(dump);
    CloseHandle(volume);

    // Deleted: its clusters are free again.
    ASSERT_TRUE(DeleteFileW(path));
    DWORD spc, bps, freeClusters, total;
    ASSERT_TRUE(GetDiskFreeSpaceW(L"C:\\", &spc, &bps, &freeClusters, &total));
    EXPECT_EQ(freeClusters, kClusters - plat::volume::usedClusters(machine, 'C').value_or(0));
    volume = openVolume();
    EXPECT_FALSE(bitSet(bitmap(volume), kClusters - 1));
    CloseHandle(volume);
}

TEST_F(VolumeFiles, EmptyFullAndFragmentedFiles)
{
    makeFile(L"C:\\empty.bin", 0);
    EXPECT_EQ(pointersOf(L"C:\\empty.bin").error, DWORD(ERROR_HANDLE_EOF));

    // More than the volume holds: refused, the file as it was.
    HANDLE f = CreateFileW(L"C:\\huge.bin", GENERIC_ALL, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    ASSERT_NE(f, INVALID_HANDLE_VALUE);
    LARGE_INTEGER end;
    end.QuadPart = static_cast<LONGLONG>(kDiskBytes);
    ASSERT_TRUE(SetFilePointerEx(f, end, nullptr, FILE_BEGIN));
    EXPECT_FALSE(SetEndOfFile(f));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_DISK_FULL));
    LARGE_INTEGER size;
    ASSERT_TRUE(GetFileSizeEx(f, &size));
    EXPECT_EQ(size.QuadPart, 0);
    CloseHandle(f);

    // The seam splits the next allocation; the pointers come in pieces then.
    {
        DWORD error;
        auto session = plat::volume::Session::open(machine, 'C', &error);
        ASSERT_TRUE(session);
        session->splitNextAllocation(2);
        ASSERT_TRUE(session->commit(&error));
    }
    makeFile(L"C:\\split.bin", 16);
    HANDLE split =
        CreateFileW(L"C:\\split.bin", GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    Pointers whole = retrievalPointers(split);
    ASSERT_EQ(whole.extents.size(), 2u);
    EXPECT_EQ(whole.extents[0].first, 8);
    EXPECT_EQ(whole.extents[1].first, 16);
    EXPECT_NE(whole.extents[1].second, whole.extents[0].second + 8);
    Pointers first = retrievalPointers(split, sizeof(RETRIEVAL_POINTERS_BUFFER));
    EXPECT_EQ(first.error, DWORD(ERROR_MORE_DATA));
    EXPECT_EQ(first.extents.size(), 1u);
    CloseHandle(split);
}

TEST_F(VolumeFiles, ARestartChangesNothing)
{
    makeFile(L"C:\\Windows\\System32\\PelmoraDump0.Dat", kDumpClusters);
    std::wstring name = volumeName();
    Pointers before = pointersOf(L"C:\\Windows\\System32\\PelmoraDump0.Dat");
    pc.reset();
    auto read = [&] {
        std::ifstream in(plat::volume::statePath(machine, 'C'));
        return std::string(std::istreambuf_iterator<char>(in), {});
    };
    std::string state = read();
    pc = std::make_unique<plat::machine::Machine>(machine);
    std::string error;
    ASSERT_TRUE(pc->boot(&error)) << error;
    EXPECT_EQ(read(), state);
    EXPECT_EQ(volumeName(), name);
    EXPECT_EQ(pointersOf(L"C:\\Windows\\System32\\PelmoraDump0.Dat").extents, before.extents);
}

} // namespace
