// The calls that keep C:'s cluster model in step, in one process without a running machine:
// writes that grow files, a full volume, truncation and deletion, free space, retrieval pointers
// and the unbuffered handle's alignment.
#include "machine_fixture.h"

#include "winioctl.h"

#include "plat/volume/volume_model.h"

#include <cstring>

namespace
{

// Puts a small C: volume into the fixture's directory, so that a test can fill it up and predict
// the cluster numbers. The helpers make the Win32 calls on one side and read the stored cluster
// model on the other.
class VolumeCalls : public MachineTest
{
  protected:
    // 64 clusters of 4096 bytes.
    VolumeCalls()
    {
        plat::volume::Geometry g;
        g.firstSector = 2048;
        // 64 clusters of 8 sectors; at 512 bytes a sector that makes the 4096-byte clusters.
        g.sectors = 64 * 8;
        std::string error;
        EXPECT_TRUE(plat::volume::createState(dir.path(), 'C', g, &error)) << error;
    }
    // Opens the stored state anew on each call, so it sees what the file calls have recorded. The
    // list is returned by value because the record belongs to the session, which ends here. An
    // empty list can mean a file without clusters or no record at all.
    std::vector<plat::volume::Extent> extentsOf(const std::string &name)
    {
        DWORD error;
        auto session = plat::volume::Session::open(dir.path(), 'C', &error);
        EXPECT_TRUE(session);
        const plat::volume::FileRecord *record = session ? session->file(name) : nullptr;
        return record ? record->extents : std::vector<plat::volume::Extent>{};
    }
    // Share mode 0 makes the handle exclusive, so a file has to be closed before it is opened
    // again. The default disposition empties an existing file, which the growth test uses to
    // truncate one.
    static HANDLE create(LPCWSTR path, DWORD disposition = CREATE_ALWAYS, DWORD flags = 0)
    {
        return CreateFileW(path, GENERIC_READ | GENERIC_WRITE, 0, nullptr, disposition, flags, nullptr);
    }
    // The error is fetched straight after WriteFile, before another call can change it, and is set
    // to ERROR_SUCCESS when the write worked.
    static BOOL write(HANDLE h, size_t bytes, DWORD *error = nullptr)
    {
        std::string data(bytes, 'w');
        DWORD put = 0;
        BOOL ok = WriteFile(h, data.data(), static_cast<DWORD>(bytes), &put, nullptr);
        if (error)
            *error = ok ? ERROR_SUCCESS : GetLastError();
        return ok;
    }
    static DWORD freeClusters()
    {
        DWORD spc = 0, bps = 0, free = 0, total = 0;
        EXPECT_TRUE(GetDiskFreeSpaceW(L"C:\\", &spc, &bps, &free, &total));
        EXPECT_EQ(total, 64u);
        return free;
    }
};

using Extents = std::vector<plat::volume::Extent>;

TEST_F(VolumeCalls, WritesGrowFilesUntilTheVolumeIsFull)
{
    HANDLE a = create(L"C:\\a.bin");
    ASSERT_NE(a, INVALID_HANDLE_VALUE);
    // 5000 bytes need two clusters, 0 and 1. Extents read as first cluster and count, so b's
    // single cluster comes next at 2.
    ASSERT_TRUE(write(a, 5000));
    EXPECT_EQ(extentsOf("a.bin"), (Extents{{0, 2}}));
    HANDLE b = create(L"C:\\Sub.bin");
    ASSERT_TRUE(write(b, 4096));
    ASSERT_TRUE(write(a, 8192)); // 13192 bytes: 4 clusters, the new ones behind b
    EXPECT_EQ(extentsOf("a.bin"), (Extents{{0, 2}, {3, 2}}));
    EXPECT_EQ(extentsOf("Sub.bin"), (Extents{{2, 1}}));
    // a holds four clusters and b one: 64 - 5 = 59.
    EXPECT_EQ(freeClusters(), 59u);

    // A write that does not fit writes nothing.
    DWORD error;
    // b's only cluster is full, so this needs 60 new ones where 59 are free. The size and the free
    // count below show that no part of it was written.
    EXPECT_FALSE(write(b, 60 * 4096, &error));
    EXPECT_EQ(error, DWORD(ERROR_DISK_FULL));
    LARGE_INTEGER size;
    ASSERT_TRUE(GetFileSizeEx(b, &size));
    EXPECT_EQ(size.QuadPart, 4096);
    EXPECT_EQ(freeClusters(), 59u);

    // Cut shorter, truncated by a new open, deleted: the clusters come back.
    LARGE_INTEGER at;
    // 100 bytes still need one cluster, so a keeps cluster 0 and gives back 1, 3 and 4.
    at.QuadPart = 100;
    ASSERT_TRUE(SetFilePointerEx(a, at, nullptr, FILE_BEGIN));
    ASSERT_TRUE(SetEndOfFile(a));
    EXPECT_EQ(extentsOf("a.bin"), (Extents{{0, 1}}));
    CloseHandle(a);
    CloseHandle(b);
    HANDLE again = create(L"C:\\a.bin");
    CloseHandle(again);
    EXPECT_TRUE(extentsOf("a.bin").empty());
    // Deletes Sub.bin under another spelling. a.bin still exists but holds no clusters after the
    // truncating open, so all 64 are free.
    ASSERT_TRUE(DeleteFileW(L"C:\\sub.bin"));
    EXPECT_EQ(freeClusters(), 64u);
}

TEST_F(VolumeCalls, RetrievalPointersAndUnbufferedAlignment)
{
    HANDLE f = create(L"C:\\dump.dat", CREATE_ALWAYS, FILE_FLAG_NO_BUFFERING);
    ASSERT_NE(f, INVALID_HANDLE_VALUE);
    STARTING_VCN_INPUT_BUFFER in{};
    RETRIEVAL_POINTERS_BUFFER out{};
    DWORD bytes = 0;
    // An empty file has no extents, which the call reports as end of file, not as success with a
    // count of 0.
    EXPECT_FALSE(DeviceIoControl(f, FSCTL_GET_RETRIEVAL_POINTERS, &in, sizeof(in), &out, sizeof(out), &bytes,
                                 nullptr));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_HANDLE_EOF));

    // Aligned to a sector, so that the address 8 bytes further on is certain to be misaligned.
    alignas(512) static char sector[1024];
    std::memset(sector, 's', sizeof(sector));
    DWORD put = 0;
    // Each case breaks one rule: 100 bytes are no whole number of sectors, and the second buffer
    // has a valid length but starts 8 bytes past a sector boundary.
    struct Case
    {
        const char *buffer;
        DWORD length;
    } misaligned[] = {{sector, 100}, {sector + 8, 512}};
    for (const Case &c : misaligned)
    {
        EXPECT_FALSE(WriteFile(f, c.buffer, c.length, &put, nullptr));
        EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_PARAMETER));
    }
    ASSERT_TRUE(WriteFile(f, sector, sizeof(sector), &put, nullptr)) << GetLastError();
    // Reads follow the same rules.
    LARGE_INTEGER zero{};
    // The write left the position at 1024, the end of the file; the reads need to start from the
    // beginning.
    ASSERT_TRUE(SetFilePointerEx(f, zero, nullptr, FILE_BEGIN));
    DWORD got = 0;
    EXPECT_FALSE(ReadFile(f, sector, 10, &got, nullptr));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_PARAMETER));
    EXPECT_TRUE(ReadFile(f, sector, 512, &got, nullptr));

    ASSERT_TRUE(
        DeviceIoControl(f, FSCTL_GET_RETRIEVAL_POINTERS, &in, sizeof(in), &out, sizeof(out), &bytes, nullptr))
        << GetLastError();
    // The output structure has room for one extent, and 1024 bytes fill only part of one cluster,
    // so the answer fits exactly.
    EXPECT_EQ(bytes, sizeof(out));
    EXPECT_EQ(out.ExtentCount, 1u);
    EXPECT_EQ(out.StartingVcn.QuadPart, 0);
    // NextVcn is the first cluster number after the extent: it starts at 0 and is one cluster
    // long, so 1.
    EXPECT_EQ(out.Extents[0].NextVcn.QuadPart, 1);
    EXPECT_EQ(out.Extents[0].Lcn.QuadPart, 0);
    // A volume's requests on a file's handle are no file's requests.
    EXPECT_FALSE(
        DeviceIoControl(f, FSCTL_GET_VOLUME_BITMAP, &in, sizeof(in), &out, sizeof(out), &bytes, nullptr));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_PARAMETER));
    CloseHandle(f);
}

} // namespace
