// The model of a drive's clusters: allocation as files grow and shrink, the full volume, moves,
// reconciling with the drive folder, the state across sessions, and sessions of several processes.
#include "plat/volume/volume_model.h"

#include "winerror.h"

#include "plat/testing/temp_dir.h"

#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <thread>

#include <sys/wait.h>
#include <unistd.h>

namespace
{

using plat::volume::Extent;
using plat::volume::Geometry;
using plat::volume::MovedRun;
using plat::volume::Session;
using Extents = std::vector<Extent>;

// Each test gets its own machine folder with a state for drive C only. The 64 clusters fill
// exactly one word of the bitmap.
class VolumeModel : public ::testing::Test
{
  protected:
    // 64 clusters of 4096 bytes from sector 2048.
    VolumeModel()
    {
        std::filesystem::create_directories(dir.path() / "drives" / "C");
        geometry.firstSector = 2048;
        geometry.sectors = 64 * 8;
        std::string error;
        EXPECT_TRUE(plat::volume::createState(dir.path(), 'C', geometry, &error)) << error;
    }
    // The session returned holds the drive's lock for as long as it lives. A second open of C in
    // the same test would wait forever, so tests end one session, by scope or reset, before they
    // start the next.
    std::unique_ptr<Session> open()
    {
        DWORD error = 0;
        auto session = Session::open(dir.path(), 'C', &error);
        EXPECT_TRUE(session) << error;
        return session;
    }
    // A file the model does not know and a file without clusters both give an empty list; tests
    // that must tell them apart ask file() directly.
    static Extents extentsOf(const Session &s, const std::string &name)
    {
        const plat::volume::FileRecord *record = s.file(name);
        return record ? record->extents : Extents{};
    }
    // Puts a real file in the drive folder without telling the model, which learns of it only when
    // a session reconciles.
    void writeFile(const std::string &name, size_t size)
    {
        auto path = dir.path() / "drives" / "C" / name;
        std::filesystem::create_directories(path.parent_path());
        std::ofstream(path, std::ios::binary) << std::string(size, 'x');
    }

    plat::testing::TempDir dir;
    Geometry geometry;
};

TEST_F(VolumeModel, FilesGetFirstFitRunsAndGiveThemBack)
{
    auto s = open();
    EXPECT_EQ(s->geometry().clusters(), 64u);
    EXPECT_EQ(s->resize("a", 3 * 4096), DWORD(ERROR_SUCCESS));
    EXPECT_EQ(s->resize("b", 1), DWORD(ERROR_SUCCESS)); // one byte takes a whole cluster
    EXPECT_EQ(s->resize("empty", 0), DWORD(ERROR_SUCCESS));
    EXPECT_EQ(extentsOf(*s, "a"), (Extents{{0, 3}}));
    EXPECT_EQ(extentsOf(*s, "b"), (Extents{{3, 1}}));
    EXPECT_TRUE(extentsOf(*s, "empty").empty());

    // A grow continues where it can, then takes the first run that fits.
    EXPECT_EQ(s->resize("b", 3 * 4096), DWORD(ERROR_SUCCESS));
    EXPECT_EQ(extentsOf(*s, "b"), (Extents{{3, 3}}));
    // Cluster 3, right behind "a", belongs to "b", which holds 3 to 5. The two new clusters
    // therefore start a second extent at 6.
    EXPECT_EQ(s->resize("a", 5 * 4096), DWORD(ERROR_SUCCESS));
    EXPECT_EQ(extentsOf(*s, "a"), (Extents{{0, 3}, {6, 2}}));

    // Cut shorter: the tail goes back; deleted: all of it.
    EXPECT_EQ(s->resize("a", 4096 + 1), DWORD(ERROR_SUCCESS));
    EXPECT_EQ(extentsOf(*s, "a"), (Extents{{0, 2}}));
    s->remove("b");
    // Only the two clusters of "a" are left in use, and the free ones form a single run from 2 to
    // 63.
    EXPECT_EQ(s->freeClusters(), 62u);
    EXPECT_EQ(s->largestFreeRun(), 62u);
    // A run too short is passed over for one that fits.
    EXPECT_EQ(s->resize("c", 4096), DWORD(ERROR_SUCCESS));
    EXPECT_EQ(s->resize("d", 10 * 4096), DWORD(ERROR_SUCCESS));
    EXPECT_EQ(extentsOf(*s, "c"), (Extents{{2, 1}}));
    EXPECT_EQ(extentsOf(*s, "d"), (Extents{{3, 10}}));
}

TEST_F(VolumeModel, AFullVolumeRefusesAndChangesNothing)
{
    auto s = open();
    ASSERT_EQ(s->resize("big", 60 * 4096), DWORD(ERROR_SUCCESS));
    ASSERT_EQ(s->resize("small", 4096), DWORD(ERROR_SUCCESS));
    // 61 of the 64 clusters are in use. Both requests need four more with three free, one as a
    // grow and one as a new file, since resize handles these on separate paths.
    EXPECT_EQ(s->resize("small", 5 * 4096), DWORD(ERROR_DISK_FULL));
    EXPECT_EQ(s->resize("new", 4 * 4096), DWORD(ERROR_DISK_FULL));
    EXPECT_EQ(extentsOf(*s, "small"), (Extents{{60, 1}}));
    EXPECT_EQ(s->file("small")->size, 4096u);
    EXPECT_EQ(s->file("new"), nullptr);
    EXPECT_EQ(s->freeClusters(), 3u);
    // What is left, scattered, still serves a grow that needs all of it.
    s->remove("big");
    ASSERT_EQ(s->resize("x", 4096), DWORD(ERROR_SUCCESS));      // 0
    ASSERT_EQ(s->resize("y", 30 * 4096), DWORD(ERROR_SUCCESS)); // 1..30
    s->remove("x");
    // Free are 0, 31 to 59 and 61 to 63, with "small" still at 60: 1 + 29 + 3 is exactly the 33
    // asked for, and no single run would do.
    ASSERT_EQ(s->resize("z", 33 * 4096), DWORD(ERROR_SUCCESS)); // the free runs from the lowest
    EXPECT_EQ(extentsOf(*s, "z"), (Extents{{0, 1}, {31, 29}, {61, 3}}));
    EXPECT_EQ(s->freeClusters(), 0u);
}

TEST_F(VolumeModel, TheSplitSeamFragmentsTheNextAllocationOnly)
{
    {
        auto s = open();
        s->splitNextAllocation(3);
        DWORD error;
        // The pending split alone counts as a change, so it is written although no file was
        // touched.
        ASSERT_TRUE(s->commit(&error));
    }
    auto s = open(); // the seam is part of the state: another process's next allocation
    ASSERT_EQ(s->resize("dump", 9 * 4096), DWORD(ERROR_SUCCESS));
    // Nine clusters in three pieces of 3. Clusters 3 and 7 stay free between them, which is what
    // keeps the pieces from joining.
    EXPECT_EQ(extentsOf(*s, "dump"), (Extents{{0, 3}, {4, 3}, {8, 3}}));
    ASSERT_EQ(s->resize("next", 2 * 4096), DWORD(ERROR_SUCCESS));
    // The split is used up. The gaps at 3 and 7 are one cluster each, too short for two, so the
    // first fit is at 11.
    EXPECT_EQ(extentsOf(*s, "next"), (Extents{{11, 2}}));
}

TEST_F(VolumeModel, MovesTakeFreeTargetsOnly)
{
    auto s = open();
    s->splitNextAllocation(2);
    ASSERT_EQ(s->resize("f", 4 * 4096), DWORD(ERROR_SUCCESS));
    // The gap left at cluster 2 is the first free cluster, so "g" lands there and serves as the
    // foreign target in the cases below.
    ASSERT_EQ(extentsOf(*s, "f"), (Extents{{0, 2}, {3, 2}}));
    ASSERT_EQ(s->resize("g", 4096), DWORD(ERROR_SUCCESS)); // 2
    struct Case
    {
        uint64_t vcn, lcn, clusters;
        DWORD error;
    } refused[] = {
        {0, 4, 4, ERROR_ACCESS_DENIED},      // over its own clusters
        {0, 2, 1, ERROR_ACCESS_DENIED},      // onto another file's
        {0, 62, 4, ERROR_INVALID_PARAMETER}, // past the end of the volume
        {2, 10, 3, ERROR_INVALID_PARAMETER}, // past the end of the file
        {0, 10, 0, ERROR_INVALID_PARAMETER},
    };
    // Each refusal must leave the list of moved runs empty and the extents as they were, so all
    // cases can share one session.
    for (const Case &c : refused)
    {
        std::vector<MovedRun> moved;
        EXPECT_EQ(s->move("f", c.vcn, c.lcn, c.clusters, &moved), c.error) << c.lcn;
        EXPECT_TRUE(moved.empty());
        EXPECT_EQ(extentsOf(*s, "f"), (Extents{{0, 2}, {3, 2}}));
    }
    EXPECT_EQ(s->move("missing", 0, 10, 1, nullptr), DWORD(ERROR_INVALID_PARAMETER));

    std::vector<MovedRun> moved;
    ASSERT_EQ(s->move("f", 0, 20, 4, &moved), DWORD(ERROR_SUCCESS));
    EXPECT_EQ(extentsOf(*s, "f"), (Extents{{20, 4}}));
    // One target run, but two sources: {0,2} goes to 20 and {3,2} to 22, each reported on its own.
    ASSERT_EQ(moved.size(), 2u);
    EXPECT_EQ(moved[0].from, 0u);
    EXPECT_EQ(moved[0].to, 20u);
    EXPECT_EQ(moved[1].from, 3u);
    EXPECT_EQ(moved[1].to, 22u);
    EXPECT_FALSE(s->used(0));
    EXPECT_TRUE(s->used(23));
    // A part of a file: the pieces around it stay, touching neighbours join.
    ASSERT_EQ(s->move("f", 1, 24, 1, nullptr), DWORD(ERROR_SUCCESS));
    // VCN 1 was cluster 21. The list follows the file's order and not the disk's, so {24,1} stands
    // before {22,2}, and the two do not join although clusters 23 and 24 are neighbours.
    EXPECT_EQ(extentsOf(*s, "f"), (Extents{{20, 1}, {24, 1}, {22, 2}}));
}

TEST_F(VolumeModel, ReconcileFollowsTheDriveFolder)
{
    writeFile("Windows/System32/kernel.dll", 10000);
    writeFile("readme.txt", 0);
    {
        auto s = open();
        // A file known only to the model, which reconcile has to drop. "readme.txt" below exists
        // in both, with two clusters here and no bytes in the folder, so it has to shrink to none.
        ASSERT_EQ(s->resize("gone.txt", 4096), DWORD(ERROR_SUCCESS));
        ASSERT_EQ(s->resize("readme.txt", 8192), DWORD(ERROR_SUCCESS));
        s->reconcile();
        EXPECT_EQ(s->file("gone.txt"), nullptr);
        ASSERT_NE(s->file("Windows/System32/kernel.dll"), nullptr);
        // 10000 bytes are two full clusters and a part of a third.
        EXPECT_EQ(s->file("Windows/System32/kernel.dll")->clusters(), 3u);
        EXPECT_EQ(s->file("readme.txt")->clusters(), 0u);
        DWORD error;
        ASSERT_TRUE(s->commit(&error));
    }
    // Too big for the volume: it keeps what it had.
    writeFile("huge.bin", 100 * 4096);
    // A hundred clusters cannot fit in 64, so "huge.bin" gets none and the three in use are those
    // of kernel.dll. The session above has ended by now; usedClusters opens its own and would
    // otherwise wait for it.
    EXPECT_EQ(plat::volume::usedClusters(dir.path(), 'C'), 3u);
    auto s = open();
    EXPECT_EQ(s->file("huge.bin")->clusters(), 0u);
    // Drive D has no state file, so this returns before any lock is taken and does not collide
    // with the open session on C.
    EXPECT_EQ(plat::volume::usedClusters(dir.path(), 'D'), std::nullopt);
}

TEST_F(VolumeModel, TheStateOutlivesSessionsAndIsChecked)
{
    {
        auto s = open();
        s->splitNextAllocation(2);
        ASSERT_EQ(s->resize("a", 5 * 4096), DWORD(ERROR_SUCCESS));
        // Not committed: lost.
    }
    {
        auto s = open();
        EXPECT_EQ(s->file("a"), nullptr);
        ASSERT_EQ(s->resize("a", 5 * 4096), DWORD(ERROR_SUCCESS));
        DWORD error;
        ASSERT_TRUE(s->commit(&error));
    }
    std::string kept;
    {
        std::ifstream in(plat::volume::statePath(dir.path(), 'C'));
        kept.assign(std::istreambuf_iterator<char>(in), {});
    }
    auto s = open();
    // One extent shows that the split requested in the first session was lost along with the file.
    // Had it survived, five clusters would have come out as {0,2},{3,3}.
    EXPECT_EQ(extentsOf(*s, "a"), (Extents{{0, 5}}));
    // Releases the lock, since the checks below open the same drive again.
    s.reset();

    // Overwrites the state in place and expects open to refuse it with the error for a corrupt
    // file, not the one for a drive without a model.
    auto corrupt = [&](const std::string &text) {
        std::ofstream(plat::volume::statePath(dir.path(), 'C'), std::ios::trunc) << text;
        DWORD error = 0;
        EXPECT_EQ(Session::open(dir.path(), 'C', &error), nullptr) << text;
        EXPECT_EQ(error, DWORD(ERROR_FILE_CORRUPT)) << text;
    };
    std::string overlapping = kept;
    // Puts a new "files" object in front and renames the real one to "old", a key load does not
    // look at. The text stays valid JSON with a valid geometry, so only the extents can cause the
    // refusal: cluster 5 lies in both.
    overlapping.replace(overlapping.find("\"files\""), 7,
                        "\"files\": {\"b\": {\"size\": 1, \"extents\": [[4, 2], [5, 1]]}}, \"old\"");
    corrupt(overlapping);
    corrupt("{");
    std::string outside = kept;
    // The volume's clusters are 0 to 63, so 64 is the first one outside.
    outside.replace(outside.find("\"files\""), 7,
                    "\"files\": {\"b\": {\"size\": 1, \"extents\": [[64, 1]]}}, \"old\"");
    corrupt(outside);
    // Only the state file goes; the lock file remains, which shows that the state alone decides
    // whether a drive has a model.
    std::filesystem::remove(plat::volume::statePath(dir.path(), 'C'));
    DWORD error = 0;
    EXPECT_EQ(Session::open(dir.path(), 'C', &error), nullptr);
    EXPECT_EQ(error, DWORD(ERROR_NOT_READY));
}

TEST_F(VolumeModel, SessionsOfSeveralProcessesAndThreadsNeverShareACluster)
{
    // Opens a new session for every file, so the lock changes hands between the writers throughout
    // the run. Two threads of one process exclude each other too, because each open has a flock of
    // its own.
    auto grow = [&](char who) {
        for (int i = 0; i < 10; ++i)
        {
            DWORD error = 0;
            auto s = Session::open(dir.path(), 'C', &error);
            ASSERT_TRUE(s) << error;
            ASSERT_EQ(s->resize(std::string(1, who) + std::to_string(i), 2 * 4096), DWORD(ERROR_SUCCESS));
            ASSERT_TRUE(s->commit(&error));
        }
    };
    // Another process and two threads of this one, at once.
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0)
    {
        for (int i = 0; i < 10; ++i)
        {
            // The child reports through its exit status, since a failed expectation in it would
            // not reach the parent. It leaves by _exit, so the copied fixture is not destroyed and
            // the machine folder stays in place for the parent.
            DWORD error = 0;
            auto s = Session::open(dir.path(), 'C', &error);
            if (!s || s->resize("c" + std::to_string(i), 2 * 4096) != ERROR_SUCCESS || !s->commit(&error))
                ::_exit(1);
        }
        ::_exit(0);
    }
    std::thread a(grow, 'a'), b(grow, 'b');
    a.join();
    b.join();
    int status = 0;
    // The child has to be finished before the final count, or some of its files could still be
    // missing.
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    auto s = open();
    // Three writers of ten files each. A session that worked from a stale state would have written
    // over another's files, and the count would fall short.
    EXPECT_EQ(s->files().size(), 30u);
    std::set<uint64_t> seen;
    for (const auto &[name, record] : s->files())
        for (const Extent &e : record.extents)
            for (uint64_t c = e.lcn; c < e.lcn + e.clusters; ++c)
                EXPECT_TRUE(seen.insert(c).second) << name << " " << c;
    // 60 of the 64 clusters, so the volume never fills and no writer can fail for want of space.
    EXPECT_EQ(seen.size(), 60u);
}

// The accepted sizes include both ends of the range. Among the refused ones, 256 is too small,
// 3000 is no power of two and 131072 is too large; the last check has a valid size that is smaller
// than one sector.
TEST(VolumeGeometry, ClusterSizes)
{
    for (uint32_t ok : {512u, 4096u, 65536u})
        EXPECT_TRUE(plat::volume::validClusterSize(ok, 512)) << ok;
    for (uint32_t bad : {0u, 256u, 3000u, 131072u})
        EXPECT_FALSE(plat::volume::validClusterSize(bad, 512)) << bad;
    EXPECT_FALSE(plat::volume::validClusterSize(2048, 4096));
}

} // namespace

namespace
{

// A volume grows freely and shrinks only as far as its last cluster in use, and keeps its new size.
TEST_F(VolumeModel, AResizeNeverCutsAClusterInUse)
{
    {
        auto s = open();
        EXPECT_EQ(s->usedEnd(), 0u);
        ASSERT_EQ(s->resize("f", 4096), DWORD(ERROR_SUCCESS));
        // Moves the only cluster far from the start, so that the end of use, 41, differs from the
        // number of clusters in use, 1.
        ASSERT_EQ(s->move("f", 0, 40, 1, nullptr), DWORD(ERROR_SUCCESS));
        EXPECT_EQ(s->usedEnd(), 41u);
        // 40 clusters would be 0 to 39 and cut off the one in use; 41 is the tightest size that
        // still holds it.
        EXPECT_EQ(s->resizeVolume(40 * 8), DWORD(ERROR_INVALID_PARAMETER));
        EXPECT_EQ(s->geometry().clusters(), 64u);
        ASSERT_EQ(s->resizeVolume(41 * 8), DWORD(ERROR_SUCCESS));
        EXPECT_EQ(s->freeClusters(), 40u);
        // Growing from 41 to 200 clusters takes the bitmap from one word to four, and the added
        // clusters must come up free.
        ASSERT_EQ(s->resizeVolume(200 * 8), DWORD(ERROR_SUCCESS));
        EXPECT_EQ(s->freeClusters(), 199u);
        // Cluster 40 divides the free space into 0 to 39 and 41 to 199, which is 40 and 159
        // clusters.
        EXPECT_EQ(s->largestFreeRun(), 159u);
        DWORD error = 0;
        ASSERT_TRUE(s->commit(&error));
    }
    auto again = open();
    EXPECT_EQ(again->geometry().clusters(), 200u);
    // The bitmap is not stored, so this shows it rebuilt from the file's extent at the new size.
    EXPECT_TRUE(again->used(40));
}

} // namespace
