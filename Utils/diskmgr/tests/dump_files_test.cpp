// The contiguous dump files on a booted machine's C:, and the free-run search over bitmaps that a
// stand-in volume answers.
#include "disk_device.h"
#include "disk_machine.h"
#include "disk_stand_in.h"
#include "quor_dump.h"
#include "sector_disks.h"

#include "plat/faults.h"
#include "plat/security.h"
#include "plat/volume/volume_model.h"
#include "plat/win32/identity.h"
#include "winioctl.h"

#include <gtest/gtest.h>

#include <cstring>

namespace
{

// Boots a small machine with a C: volume and drives CQuorDump through creating, opening, writing
// and deleting its dump file, then checks the outcome from outside: through the Win32 file calls,
// the volume model's extents and raw disk sectors. Fragmentation and failed moves are provoked by
// preparing the next allocation or arming a fault just before createSysFiles. The free-run test
// swaps the process's disk calls for a volume with a scripted bitmap, and the last test runs
// without a volume. Since CQuorDump reads the volume's geometry when constructed, the machine must
// be booted first.
class DumpFilesTest : public ::testing::Test
{
  protected:
    void boot(uint32_t clusterSize = 4096)
    {
        plat::machine::MachineConfig config;
        config.clusterSize = clusterSize;
        pc = std::make_unique<dmtest::DiskMachine>(std::vector<dmtest::MachineDiskSpec>{{"hdd", 64ULL << 20}},
                                                   config);
        // The token is process-wide and is set before the boot, so what follows runs as an
        // elevated administrator.
        plat::win32::setProcessTokenForTest(
            plat::security::Token::elevatedAdministrator(plat::security::machineUserSid(0)));
        ASSERT_TRUE(pc->boot());
    }
    // Takes the machine down first and then drops the test token, so the next test does not
    // inherit it.
    ~DumpFilesTest() override
    {
        pc.reset();
        plat::win32::setProcessTokenForTest(std::nullopt);
    }
    // The dump file's extents as the volume model holds them.
    std::vector<plat::volume::Extent> extents(int index)
    {
        DWORD error = 0;
        auto session = plat::volume::Session::open(pc->folder(), 'C', &error);
        EXPECT_TRUE(session);
        if (!session)
            return {};
        const auto *file = session->file("Windows/System32/PelmoraDump" + std::to_string(index) + ".Dat");
        // A missing file gives an empty list, which the failed-move test relies on.
        return file ? file->extents : std::vector<plat::volume::Extent>{};
    }
    // Makes the next allocation come out in two pieces, the "size = 2" of the log. The request is
    // committed and the session closed on return, before createSysFiles allocates.
    void splitNext()
    {
        DWORD error = 0;
        auto session = plat::volume::Session::open(pc->folder(), 'C', &error);
        ASSERT_TRUE(session);
        session->splitNextAllocation(2);
        ASSERT_TRUE(session->commit(&error));
    }

    std::unique_ptr<dmtest::DiskMachine> pc;
};

TEST_F(DumpFilesTest, OneContiguousFileWhoseSectorsTakeTheWrites)
{
    boot();
    dmtest::LogCapture log;
    CQuorDump dump;
    EXPECT_EQ(dump.m_ulSectorsPerCluster, 8u);
    EXPECT_EQ(dump.m_ulBytesPerSector, 512u);
    // One file of 16384 sectors of 512 bytes is 8 MB; at 8 sectors per cluster it needs 16384 / 8
    // = 2048 clusters.
    EXPECT_EQ(dump.m_sizes, std::vector<ULONG>{16384});
    EXPECT_EQ(dump.requiredClusters(), 2048u);
    EXPECT_TRUE(dump.m_strImagePath.empty());
    EXPECT_EQ(CQuorDump::dumpFileName(0), L"C:\\Windows\\System32\\PelmoraDump0.Dat");

    // Deleting when nothing exists is a success; the four missing names only leave log lines.
    EXPECT_EQ(dump.deleteSysFiles(), 0u);
    EXPECT_EQ(log.count(L"CQuorDump::deleteSysFiles() Could not find  the file["), 4u);
    ASSERT_EQ(dump.createSysFiles(), 0u) << log.all();
    const std::wstring name = CQuorDump::dumpFileName(0);
    EXPECT_EQ(GetFileAttributesW(name.c_str()),
              DWORD(FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_READONLY));
    HANDLE file =
        CreateFileW(name.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    char head[8] = {};
    DWORD got = 0;
    ReadFile(file, head, 8, &got, nullptr);
    // Without an installed image the file starts with this signature; with one, the image takes
    // its place.
    EXPECT_EQ(std::string(head, 8), "$QUORDMP");
    LARGE_INTEGER size{};
    GetFileSizeEx(file, &size);
    EXPECT_EQ(size.QuadPart, 8 << 20);
    CloseHandle(file);
    auto placed = extents(0);
    ASSERT_EQ(placed.size(), 1u);

    ASSERT_EQ(dump.openDump(GENERIC_READ | GENERIC_WRITE, 0), 0u) << log.all();
    QUOR_DUMP_AREA areas[4] = {};
    ASSERT_EQ(dump.getDumpAreaInfo(areas, 4), 1u);
    EXPECT_EQ(areas[0].sectorCount, 16384u);
    // An extent counts clusters from the start of the volume, an area counts sectors from the
    // start of the disk: hence 8 sectors per cluster plus the volume's first sector.
    EXPECT_EQ(areas[0].firstLba, dump.m_ullVolumeStart + 8 * placed[0].lcn);
    // Held without sharing while open.
    EXPECT_EQ(CreateFileW(name.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr),
              INVALID_HANDLE_VALUE);
    std::vector<BYTE> data(4 * 512);
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = BYTE(i * 13 + 5);
    ASSERT_EQ(dump.writeDump(4, data.data()), 0u);
    dump.closeDump();
    std::vector<BYTE> raw(data.size());
    // With FALSE this call fills raw from the disk. Reading by sector address, past the file
    // system, proves that writeDump hit the file's own clusters.
    ASSERT_TRUE(CDiskDevice::write(FALSE, 0, areas[0].firstLba * 512, ULONG(raw.size()), raw.data()));
    EXPECT_EQ(raw, data);
    EXPECT_EQ(dump.ioDump(0, 0, 4, data.data()), 0x80000003u); // closed: no areas

    // A file someone holds stays, and says so.
    HANDLE held = CreateFileW(name.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(held, INVALID_HANDLE_VALUE);
    EXPECT_EQ(dump.deleteSysFiles(), 0x8000001Eu);
    CloseHandle(held);
    EXPECT_EQ(dump.deleteSysFiles(), 0u);
    EXPECT_EQ(GetFileAttributesW(name.c_str()), INVALID_FILE_ATTRIBUTES);
}

TEST_F(DumpFilesTest, SmallClustersStillOneFileAndAScatteredFileIsMoved)
{
    boot(512);
    dmtest::LogCapture log;
    CQuorDump dump;
    EXPECT_EQ(dump.m_ulSectorsPerCluster, 1u);
    // With one sector per cluster the same 8 MB takes 16384 clusters.
    EXPECT_EQ(dump.requiredClusters(), 16384u);
    EXPECT_EQ(dump.m_iFileCount, 1);
    splitNext();
    ASSERT_EQ(dump.createSysFiles(), 0u) << log.all();
    EXPECT_TRUE(log.has(L"CQuorDump::createSysFile() Created file is fragmented. size = 2"));
    EXPECT_TRUE(log.has(L"CQuorDump::moveFile() Moved."));
    EXPECT_EQ(extents(0).size(), 1u);

    // A move that fails leaves no file, and no dump file at all.
    EXPECT_EQ(dump.deleteSysFiles(), 0u);
    // The earlier split was used up by the first creation, so it is requested again.
    splitNext();
    plat::Faults::arm("FSCTL_MOVE_FILE", 1, STATUS_UNSUCCESSFUL);
    EXPECT_EQ(dump.createSysFiles(), 4u);
    // The fault is disarmed before the checks, so that it cannot reach later operations.
    plat::Faults::clear();
    EXPECT_TRUE(extents(0).empty());
    EXPECT_EQ(GetFileAttributesW(CQuorDump::dumpFileName(0).c_str()), INVALID_FILE_ATTRIBUTES);
}

TEST_F(DumpFilesTest, TheImageHeadsTheFileWhenInstalled)
{
    boot();
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\ZANDOVA\\Orvalis", 0, nullptr, 0,
                              KEY_ALL_ACCESS | KEY_WOW64_64KEY, nullptr, &key, nullptr),
              ERROR_SUCCESS);
    // InstallPath is written before CQuorDump is constructed, because the image path is already
    // expected right after construction.
    const wchar_t folder[] = L"C:\\Program Files\\Pelmora\\";
    RegSetValueExW(key, L"InstallPath", 0, REG_SZ, reinterpret_cast<const BYTE *>(folder), sizeof(folder));
    RegCloseKey(key);
    CreateDirectoryW(L"C:\\Program Files", nullptr);
    CreateDirectoryW(L"C:\\Program Files\\Pelmora", nullptr);
    // 5000 bytes end inside a sector (9 * 512 = 4608, 392 left over), so the tail of the image is
    // checked too. The period of 251 keeps the pattern from repeating at sector boundaries.
    std::vector<BYTE> image(5000);
    for (size_t i = 0; i < image.size(); ++i)
        image[i] = BYTE(i % 251);
    HANDLE f = CreateFileW(L"C:\\Program Files\\Pelmora\\QBRIMG.bin", GENERIC_WRITE, 0, nullptr,
                           CREATE_ALWAYS, 0, nullptr);
    DWORD n = 0;
    WriteFile(f, image.data(), DWORD(image.size()), &n, nullptr);
    // The image was opened without sharing and must be closed before createSysFiles can read it.
    CloseHandle(f);
    CQuorDump dump;
    EXPECT_EQ(dump.m_strImagePath, std::wstring(folder) + L"QBRIMG.bin");
    ASSERT_EQ(dump.createSysFiles(), 0u);
    f = CreateFileW(CQuorDump::dumpFileName(0).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                    0, nullptr);
    std::vector<BYTE> head(image.size());
    ReadFile(f, head.data(), DWORD(head.size()), &n, nullptr);
    CloseHandle(f);
    EXPECT_EQ(head, image);
}

// A volume whose bitmap the test gives; the rest is the platform's.
class BitmapVolume : public CDiskCalls
{
  public:
    // Replaces the process's disk calls for the object's lifetime; the destructor puts the
    // previous ones back.
    BitmapVolume(std::vector<BYTE> bits, ULONGLONG clusters) : bits_(std::move(bits)), clusters_(clusters)
    {
        previous_ = SetDiskCalls(this);
    }
    ~BitmapVolume() override
    {
        SetDiskCalls(previous_);
    }
    // The start cluster of each bitmap request, in order, after rounding.
    std::vector<ULONGLONG> asked;

    HANDLE CreateFileW(LPCWSTR name, DWORD access, DWORD share, LPSECURITY_ATTRIBUTES sa, DWORD disposition,
                       DWORD flags, HANDLE t) override
    {
        if (std::wstring(name).rfind(L"\\\\?\\Volume", 0) == 0)
            return kVolume;
        return CDiskCalls::CreateFileW(name, access, share, sa, disposition, flags, t);
    }
    BOOL CloseHandle(HANDLE h) override
    {
        return h == kVolume ? TRUE : CDiskCalls::CloseHandle(h);
    }
    BOOL DeviceIoControl(HANDLE h, DWORD code, LPVOID in, DWORD inSize, LPVOID out, DWORD outSize,
                         LPDWORD bytes, LPOVERLAPPED o) override
    {
        if (h != kVolume || code != FSCTL_GET_VOLUME_BITMAP)
            return CDiskCalls::DeviceIoControl(h, code, in, inSize, out, outSize, bytes, o);
        // Rounded down to a multiple of 8, so that the answer begins on a whole byte of the
        // bitmap.
        ULONGLONG start =
            ULONGLONG(static_cast<STARTING_LCN_INPUT_BUFFER *>(in)->StartingLcn.QuadPart) & ~7ULL;
        asked.push_back(start);
        auto answer = static_cast<VOLUME_BITMAP_BUFFER *>(out);
        answer->StartingLcn.QuadPart = LONGLONG(start);
        // Counts the clusters from start to the end of the volume, not those that fit into this
        // answer.
        answer->BitmapSize.QuadPart = LONGLONG(clusters_ - start);
        // The header of two 64-bit fields takes 16 bytes. For 33600 clusters the bitmap is 4200
        // bytes: with room for 4080 the first answer is partial, and the next, from cluster 32640,
        // brings the last 120.
        const size_t want = size_t((clusters_ - start + 7) / 8), room = outSize - 16;
        const size_t n = std::min(want, room);
        std::memcpy(answer->Buffer, bits_.data() + start / 8, n);
        *bytes = DWORD(16 + n);
        if (n < want)
        {
            // A partial answer is reported as a failure with ERROR_MORE_DATA, yet its data and
            // byte count are valid; the caller must use them and ask again.
            SetLastError(ERROR_MORE_DATA);
            return FALSE;
        }
        return TRUE;
    }

  private:
    static inline const HANDLE kVolume = reinterpret_cast<HANDLE>(0x7E57);
    std::vector<BYTE> bits_;
    ULONGLONG clusters_;
    CDiskCalls *previous_ = nullptr;
};

TEST_F(DumpFilesTest, FreeRunsOfTheBitmap)
{
    boot();
    using Runs = std::vector<std::pair<ULONGLONG, ULONGLONG>>;
    struct Case
    {
        const char *name;
        std::vector<BYTE> bits;
        ULONGLONG clusters;
        Runs runs;
    };
    // Used everywhere but a run across the edge of the first 4080 bytes of bitmap.
    std::vector<BYTE> edge(4200, 0xFF);
    edge[4079] = 0x0F; // clusters 32636 to 32639 free
    edge[4080] = 0xF0; // 32640 to 32643 free
    // A clear bit is a free cluster, lowest bit first: 0x7F leaves only bit 7 free. In the
    // 14-cluster case bits 14 and 15 lie beyond the volume, so the run is 2 long, not 4. The last
    // case has five free runs and drops the shortest, cluster 0.
    const Case cases[] = {
        {"0x7F starts a run at its bit 7", {0x7F, 0xFF}, 16, {{7, 1}}},
        {"0x80 is passed over", {0x80, 0xFF}, 16, {}},
        {"of equal runs the lower first",
         {0xFF, 0x00, 0xFF, 0x00, 0xFF, 0x03},
         48,
         {{8, 8}, {24, 8}, {42, 6}}},
        {"a run to the end of the volume", {0xFF, 0x0F}, 14, {{12, 2}}},
        {"across the chunk edge", edge, 4200 * 8, {{32636, 8}}},
        {"at most four, the longest first",
         {0xFE, 0xFF, 0x00, 0xFF, 0x0F, 0xFF, 0x03, 0xFF, 0x00, 0x00},
         80,
         {{64, 16}, {16, 8}, {50, 6}, {36, 4}}},
    };
    for (const Case &c : cases)
    {
        SCOPED_TRACE(c.name);
        CQuorDump dump;
        BitmapVolume volume(c.bits, c.clusters);
        std::vector<QUOR_FREE_RUN> runs;
        ASSERT_EQ(dump.searchFreeClusters(L"C:\\", 1, runs), 0u);
        Runs got;
        for (const QUOR_FREE_RUN &r : runs)
            got.emplace_back(r.firstLcn, r.clusters);
        EXPECT_EQ(got, c.runs);
        if (c.clusters > 4080 * 8)
        {
            // The second request starts exactly where the first 4080 bytes ended (4080 * 8 =
            // 32640), and the run of 4 + 4 clusters must still come out as one.
            EXPECT_EQ(volume.asked, (std::vector<ULONGLONG>{0, 32640}));
        }
    }
}

} // namespace

namespace
{

TEST(DumpFilesWithoutVolume, EveryOperationFailsWithItsCode)
{
    dmtest::SectorDisks folder; // a machine folder whose C: has no volume
    dmtest::LogCapture log;
    // Construction itself does not report the missing volume; init is called again to see its
    // code.
    CQuorDump dump;
    EXPECT_EQ(dump.init(), 0x80000017u);
    EXPECT_TRUE(log.has(L"Could not get a volume name of"));
    EXPECT_EQ(dump.createSysFiles(), 2u);
    EXPECT_EQ(dump.openDump(GENERIC_READ | GENERIC_WRITE, 0), 0x80000016u);
    BYTE sector[512] = {};
    // The same code as after closeDump: without areas there is nowhere to write.
    EXPECT_EQ(dump.writeDump(1, sector), 0x80000003u);
}

} // namespace
