/*
 * Tracks cluster allocation for one drive in memory, between reading a JSON state file and writing
 * it back. Opening a session takes the lock first and then loads, which rebuilds the bitmap and
 * the used count from the extents; from then on records, bitmap and count have to change together.
 * Growth runs from resize into allocate, which finds runs by alternating nextFree and nextUsed,
 * and reconcile is built from remove and resize. Changes only set a flag: nothing reaches the disk
 * until commit, and a session dropped before that leaves the file as it was.
 */
#include "plat/volume/volume_model.h"

#include "winerror.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <limits>
#include <sstream>
#include <system_error>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace plat::volume
{
namespace
{

// Stands for "no cluster found". Zero cannot serve, because cluster 0 is an ordinary result.
constexpr uint64_t kNone = std::numeric_limits<uint64_t>::max();

// The lock has a file of its own because commit renames a new file over the state. A flock belongs
// to the opened file and not to its name, so a lock on the state itself would stay with the
// replaced file and not hold back the next opener.
fs::path lockPath(const fs::path &machine, char letter)
{
    return machine / "volumes" / (std::string(1, letter) + ".lock");
}

// Writes `text` as the whole file at `path`: a new file renamed into place.
bool writeWhole(const fs::path &path, const std::string &text)
{
    fs::path temp = path;
    // The temporary file sits beside the target, since a rename replaces a file in one step only
    // within one file system. Its name is fixed, so two writers of one path would share it; the
    // session lock keeps commits apart.
    temp += ".new";
    int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0)
        return false;
    ::fchmod(fd, 0666); // every user of the machine changes files
    size_t done = 0;
    bool ok = true;
    while (ok && done < text.size())
    {
        // A write may take only part of the buffer, so the loop goes on from `done`. An
        // interrupted call is repeated, and a result of 0 counts as failure, so the loop cannot
        // spin without progress.
        ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        ok = n > 0;
        if (ok)
            done += static_cast<size_t>(n);
    }
    // The bytes must be on disk before the rename. Otherwise a crash could leave the final name on
    // a file whose contents never arrived.
    ok = ok && ::fsync(fd) == 0;
    // The close comes first in the expression so that the descriptor is released even when an
    // earlier step failed.
    ok = ::close(fd) == 0 && ok;
    ok = ok && ::rename(temp.c_str(), path.c_str()) == 0;
    if (!ok)
        ::unlink(temp.c_str());
    return ok;
}

// These keys are the ones Session::load looks up, and both createState and commit write them
// through here. A key renamed on one side only makes every state file unreadable.
nlohmann::json geometryJson(const Geometry &g)
{
    return {{"disk", g.disk},
            {"bytes_per_sector", g.bytesPerSector},
            {"sectors_per_cluster", g.sectorsPerCluster},
            {"first_sector", g.firstSector},
            {"sectors", g.sectors}};
}

} // namespace

uint64_t FileRecord::clusters() const
{
    uint64_t total = 0;
    for (const Extent &e : extents)
        total += e.clusters;
    return total;
}

fs::path statePath(const fs::path &machine, char letter)
{
    return machine / "volumes" / (std::string(1, letter) + ".json");
}

// A power of two shares no bit with the number below it: 4096 & 4095 is 0, while 3000 & 2999 is
// not. The test for a zero sector size has to come first, since the last term divides by it. A
// cluster smaller than a sector fails that term: 2048 % 4096 leaves 2048.
bool validClusterSize(uint32_t clusterBytes, uint32_t bytesPerSector)
{
    return bytesPerSector && clusterBytes >= 512 && clusterBytes <= 65536 &&
           (clusterBytes & (clusterBytes - 1)) == 0 && clusterBytes % bytesPerSector == 0;
}

bool createState(const fs::path &machine, char letter, const Geometry &geometry, std::string *error)
{
    std::error_code ec;
    fs::create_directories(machine / "volumes", ec);
    ::chmod((machine / "volumes").c_str(), 0777);
    // The empty "files" object is required: load refuses a state without one.
    nlohmann::json state = {{"version", 1}, {"files", nlohmann::json::object()}};
    state.update(geometryJson(geometry));
    if (ec || !writeWhole(statePath(machine, letter), state.dump(1)))
    {
        *error = "cannot write " + statePath(machine, letter).string();
        return false;
    }
    return true;
}

std::unique_ptr<Session> Session::open(const fs::path &machine, char letter, DWORD *error)
{
    // Checked before the lock file is opened, because that open creates the file. Asking about a
    // drive without a model thus leaves nothing behind.
    struct stat st;
    if (::stat(statePath(machine, letter).c_str(), &st) != 0)
    {
        *error = ERROR_NOT_READY;
        return nullptr;
    }
    std::unique_ptr<Session> session(new Session);
    session->machine_ = machine;
    session->letter_ = letter;
    // The descriptor goes straight into the session, so on each later failure the destructor
    // closes it. O_CLOEXEC keeps a program started meanwhile from inheriting the descriptor and
    // holding the lock on.
    session->lockFd_ = ::open(lockPath(machine, letter).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    if (session->lockFd_ < 0)
    {
        *error = ERROR_ACCESS_DENIED;
        return nullptr;
    }
    ::fchmod(session->lockFd_, 0666);
    // Waits until the current holder is done; a signal only restarts the wait. The flock belongs
    // to this one open, so a second session on the same drive waits even in the same process, and
    // a thread that opens one while holding another blocks itself.
    while (::flock(session->lockFd_, LOCK_EX) != 0)
        if (errno != EINTR)
        {
            *error = ERROR_ACCESS_DENIED;
            return nullptr;
        }
    // The state is read only now, under the lock, so it includes what the previous holder
    // committed.
    if (!session->load(error))
        return nullptr;
    return session;
}

Session::~Session()
{
    if (lockFd_ >= 0)
        ::close(lockFd_); // and with it the flock
}

bool Session::load(DWORD *error)
{
    std::ifstream in(statePath(machine_, letter_), std::ios::binary);
    // Parsing without exceptions yields a discarded value for broken or empty text. That is not an
    // object, so it is refused just below.
    nlohmann::json state = nlohmann::json::parse(in, nullptr, false);
    *error = ERROR_FILE_CORRUPT;
    if (!state.is_object())
        return false;
    // Reads one unsigned number into a field of any width and leaves the field alone when the key
    // is missing or of another type. The geometry keys must succeed; "split_next" is optional and
    // then keeps its default of 0.
    auto number = [&](const char *key, auto &out) {
        auto it = state.find(key);
        if (it == state.end() || !it->is_number_unsigned())
            return false;
        out = it->template get<std::remove_reference_t<decltype(out)>>();
        return true;
    };
    if (!number("disk", geometry_.disk) || !number("bytes_per_sector", geometry_.bytesPerSector) ||
        !number("sectors_per_cluster", geometry_.sectorsPerCluster) ||
        !number("first_sector", geometry_.firstSector) || !number("sectors", geometry_.sectors) ||
        !validClusterSize(geometry_.bytesPerSector * geometry_.sectorsPerCluster, geometry_.bytesPerSector))
        return false;
    number("split_next", splitNext_);
    const uint64_t clusters = geometry_.clusters();
    // One bit per cluster, rounded up to whole words: 64 clusters take one word, 200 take four. It
    // has to be sized before the extents are read, because nextUsed and mark index into it.
    bitmap_.assign((clusters + 63) / 64, 0);
    auto files = state.find("files");
    if (files == state.end() || !files->is_object())
        return false;
    for (auto &[name, entry] : files->items())
    {
        FileRecord record;
        if (!entry.is_object() || !entry.contains("size") || !entry["size"].is_number_unsigned() ||
            !entry.contains("extents") || !entry["extents"].is_array())
            return false;
        record.size = entry["size"].get<uint64_t>();
        for (const auto &pair : entry["extents"])
        {
            if (!pair.is_array() || pair.size() != 2 || !pair[0].is_number_unsigned() ||
                !pair[1].is_number_unsigned())
                return false;
            // The range test subtracts instead of adding, so a huge cluster count cannot wrap
            // around and pass. Each accepted extent is marked at once, so the next one is checked
            // against all before it, those of the same file included.
            Extent e{pair[0].get<uint64_t>(), pair[1].get<uint64_t>()};
            // Extents inside the volume that no other file claims, or the state is not ours.
            if (!e.clusters || e.lcn >= clusters || e.clusters > clusters - e.lcn ||
                nextUsed(e.lcn) < e.lcn + e.clusters)
                return false;
            mark(e, true);
            record.extents.push_back(e);
        }
        files_[name] = std::move(record);
    }
    *error = ERROR_SUCCESS;
    return true;
}

bool Session::commit(DWORD *error)
{
    // An unchanged session writes nothing and succeeds, leaving `error` as the caller had it.
    if (!changed_)
        return true;
    nlohmann::json files = nlohmann::json::object();
    for (const auto &[name, record] : files_)
    {
        nlohmann::json extents = nlohmann::json::array();
        for (const Extent &e : record.extents)
            extents.push_back({e.lcn, e.clusters});
        files[name] = {{"size", record.size}, {"extents", extents}};
    }
    nlohmann::json state = {{"version", 1}, {"files", files}};
    state.update(geometryJson(geometry_));
    // Stored only while a split is pending, so the request reaches whichever session allocates
    // next, in this process or another.
    if (splitNext_)
        state["split_next"] = splitNext_;
    if (!writeWhole(statePath(machine_, letter_), state.dump(1)))
    {
        *error = ERROR_WRITE_FAULT;
        return false;
    }
    changed_ = false;
    return true;
}

// Sets or clears the bits and adjusts the count by the full length, without looking at the bits'
// earlier state. Callers must therefore pass only clusters that are all free (to mark) or all in
// use (to clear), or used_ drifts from the bitmap.
void Session::mark(const Extent &extent, bool inUse)
{
    for (uint64_t c = extent.lcn; c < extent.lcn + extent.clusters; ++c)
    {
        uint64_t bit = uint64_t(1) << (c % 64);
        if (inUse)
            bitmap_[c / 64] |= bit;
        else
            bitmap_[c / 64] &= ~bit;
    }
    if (inUse)
        used_ += extent.clusters;
    else
        used_ -= extent.clusters;
}

// A cluster outside the volume counts as not in use; the range test also guards the bitmap index.
bool Session::used(uint64_t lcn) const
{
    return lcn < geometry_.clusters() && (bitmap_[lcn / 64] >> (lcn % 64)) & 1;
}

// The first free (or used) cluster at or after `from`; the cluster count when there is none.
uint64_t Session::nextFree(uint64_t from) const
{
    const uint64_t end = geometry_.clusters();
    while (from < end)
    {
        // Inverted, so that a set bit means free, and shifted, so that bit 0 is `from`. The shift
        // fills with zeros, so a match never comes from beyond this word. Bits past the volume's
        // end look free here, which is why the result is capped at `end`.
        uint64_t word = ~bitmap_[from / 64] >> (from % 64);
        if (word)
            return std::min(end, from + static_cast<uint64_t>(__builtin_ctzll(word)));
        from = (from / 64 + 1) * 64;
    }
    return end;
}

uint64_t Session::nextUsed(uint64_t from) const
{
    const uint64_t end = geometry_.clusters();
    while (from < end)
    {
        uint64_t word = bitmap_[from / 64] >> (from % 64);
        if (word)
            return std::min(end, from + static_cast<uint64_t>(__builtin_ctzll(word)));
        // Continues at the start of the next word: from 70 the search goes on at 128.
        from = (from / 64 + 1) * 64;
    }
    return end;
}

// Searches from the top word down. With cluster 40 as the last in use, word 0 has 23 leading
// zeros, and 0 + 64 - 23 gives 41.
uint64_t Session::usedEnd() const
{
    for (size_t word = bitmap_.size(); word-- > 0;)
        if (bitmap_[word])
            return word * 64 + 64 - static_cast<uint64_t>(__builtin_clzll(bitmap_[word]));
    return 0;
}

DWORD Session::resizeVolume(uint64_t sectors)
{
    Geometry next = geometry_;
    next.sectors = sectors;
    // Only whole clusters count, so sectors left over at the end do not help. With cluster 40 in
    // use, 41 clusters pass and 40 are refused before anything is assigned.
    if (next.clusters() < usedEnd())
        return ERROR_INVALID_PARAMETER;
    geometry_ = next;
    bitmap_.resize((geometry_.clusters() + 63) / 64, 0);
    // Bits past the new end of the last word stay clear: no extent reaches them.
    changed_ = true;
    return ERROR_SUCCESS;
}

uint64_t Session::freeClusters() const
{
    return geometry_.clusters() - used_;
}

uint64_t Session::largestFreeRun() const
{
    uint64_t best = 0;
    // Hops from the start of each free run to its end and on to the next. Both searches return the
    // cluster count when they find nothing, which closes the last run and ends the loop.
    for (uint64_t s = nextFree(0); s < geometry_.clusters();)
    {
        uint64_t e = nextUsed(s);
        best = std::max(best, e - s);
        s = nextFree(e);
    }
    return best;
}

const FileRecord *Session::file(const std::string &name) const
{
    auto it = files_.find(name);
    return it == files_.end() ? nullptr : &it->second;
}

// Adds exactly `clusters` clusters to the end of the record, trying in turn a pending split, the
// space behind the last extent, one run for the rest, and finally scattered runs. The test against
// the free count comes before any marking, so a refusal changes nothing, and past it the last step
// always finds enough.
DWORD Session::allocate(FileRecord &record, uint64_t clusters)
{
    if (clusters > freeClusters())
        return ERROR_DISK_FULL;
    const uint64_t end = geometry_.clusters();
    // Marks a run and appends it, or lengthens the last extent when the run starts right behind
    // it, so that neighbours on disk stay one extent.
    auto take = [&](uint64_t lcn, uint64_t count) {
        Extent e{lcn, count};
        mark(e, true);
        if (!record.extents.empty() && record.extents.back().lcn + record.extents.back().clusters == lcn)
            record.extents.back().clusters += count;
        else
            record.extents.push_back(e);
    };
    // The first run of at least `count` clusters at or after `from`, or kNone.
    auto firstFit = [&](uint64_t from, uint64_t count) {
        for (uint64_t s = nextFree(from); s < end;)
        {
            uint64_t e = nextUsed(s);
            if (e - s >= count)
                return s;
            s = nextFree(e);
        }
        return kNone;
    };
    uint64_t left = clusters;
    // A request smaller than the number of pieces cannot be split and leaves the split pending for
    // a later one.
    if (splitNext_ > 1 && clusters >= splitNext_)
    {
        // Pieces a free cluster apart, so that none continues the one before.
        const uint64_t pieces = splitNext_;
        std::vector<Extent> planned;
        uint64_t from = 0;
        for (uint64_t i = 0; i < pieces; ++i)
        {
            // Dividing what is left by the pieces still to come spreads the remainder: 5 clusters
            // in 2 pieces give 5 / 2 = 2 and then 3 / 1 = 3.
            uint64_t count = left / (pieces - i);
            uint64_t at = firstFit(from, count);
            if (at == kNone)
                break;
            planned.push_back({at, count});
            left -= count;
            from = at + count + 1;
            mark(planned.back(), true); // held while the next piece is looked for
        }
        // The marks were only a reservation. They are taken back here so that both outcomes start
        // from the true bitmap: a complete plan is marked again for good, an incomplete one is
        // dropped and the split stays pending.
        for (const Extent &e : planned)
            mark(e, false);
        if (left == 0)
        {
            splitNext_ = 0;
            for (const Extent &e : planned)
            {
                mark(e, true);
                record.extents.push_back(e);
            }
            return ERROR_SUCCESS;
        }
        left = clusters; // no room for the split: allocate as usual
    }
    if (!record.extents.empty())
    {
        const Extent &last = record.extents.back();
        uint64_t behind = last.lcn + last.clusters;
        // nextUsed returns `behind` itself when that cluster is taken, and also when the file ends
        // at the end of the volume, so the room is then 0.
        uint64_t room = nextUsed(behind) - behind;
        if (room)
        {
            uint64_t count = std::min(room, left);
            take(behind, count);
            left -= count;
        }
    }
    if (!left)
        return ERROR_SUCCESS;
    uint64_t at = firstFit(0, left);
    if (at != kNone)
    {
        take(at, left);
        return ERROR_SUCCESS;
    }
    // No run is long enough: the free runs from the lowest on.
    for (uint64_t s = nextFree(0); left && s < end;)
    {
        // Takes each free run whole until the last, which may be used in part. With runs of 1, 29
        // and 3 clusters, a request for 33 takes all three.
        uint64_t e = nextUsed(s);
        uint64_t count = std::min(e - s, left);
        take(s, count);
        left -= count;
        s = nextFree(s + count);
    }
    return ERROR_SUCCESS;
}

// Gives clusters back from the end of the file, which works because extents are in VCN order.
// Cutting {0,3},{6,2} to 2 clusters first drops {6,2} whole, then shortens {0,3} to {0,2}.
void Session::truncate(FileRecord &record, uint64_t clusters)
{
    uint64_t have = record.clusters();
    while (have > clusters)
    {
        Extent &last = record.extents.back();
        uint64_t cut = std::min(last.clusters, have - clusters);
        mark({last.lcn + last.clusters - cut, cut}, false);
        last.clusters -= cut;
        have -= cut;
        if (!last.clusters)
            record.extents.pop_back();
    }
}

DWORD Session::resize(const std::string &name, uint64_t size)
{
    const uint64_t bytes = geometry_.clusterBytes();
    // Rounds up without adding to `size`, which could overflow near the top of the range. At 4096
    // bytes a cluster, 10000 bytes give 2 with a remainder, so 3; a size of 0 needs none.
    const uint64_t want = size / bytes + (size % bytes ? 1 : 0);
    auto it = files_.find(name);
    if (it == files_.end())
    {
        FileRecord record;
        if (DWORD error = allocate(record, want))
            return error;
        record.size = size;
        files_[name] = std::move(record);
        changed_ = true;
        return ERROR_SUCCESS;
    }
    FileRecord &record = it->second;
    const uint64_t have = record.clusters();
    if (want > have)
    {
        // Kept apart until it fits, so that a refused grow leaves the file as it was.
        FileRecord grown = record;
        uint32_t split = splitNext_;
        if (DWORD error = allocate(grown, want - have))
        {
            splitNext_ = split;
            return error;
        }
        record = std::move(grown);
    }
    else if (want < have)
        truncate(record, want);
    // A call that alters neither size nor clusters leaves the flag alone, so reconciling an
    // unchanged folder does not make commit rewrite the state.
    if (record.size != size || want != have)
        changed_ = true;
    record.size = size;
    return ERROR_SUCCESS;
}

// An unknown name is ignored and does not count as a change.
void Session::remove(const std::string &name)
{
    auto it = files_.find(name);
    if (it == files_.end())
        return;
    for (const Extent &e : it->second.extents)
        mark(e, false);
    files_.erase(it);
    changed_ = true;
}

DWORD Session::move(const std::string &name, uint64_t vcn, uint64_t lcn, uint64_t clusters,
                    std::vector<MovedRun> *moved)
{
    auto it = files_.find(name);
    if (it == files_.end() || !clusters)
        return ERROR_INVALID_PARAMETER;
    FileRecord &record = it->second;
    const uint64_t total = record.clusters();
    // As in load, the limits are compared by subtraction, so large arguments cannot wrap around
    // and slip through.
    if (vcn >= total || clusters > total - vcn || lcn >= geometry_.clusters() ||
        clusters > geometry_.clusters() - lcn)
        return ERROR_INVALID_PARAMETER;
    // The file's own clusters are still marked here, so a target that overlaps the range being
    // moved is refused as well.
    if (nextUsed(lcn) < lcn + clusters)
        return ERROR_ACCESS_DENIED;
    // Split the file's extents into what stays before, the moved range, and what stays after.
    std::vector<Extent> out;
    uint64_t at = 0; // VCN of the current extent
    bool placed = false;
    for (const Extent &e : record.extents)
    {
        uint64_t begin = at, finish = at + e.clusters;
        at = finish;
        // The part of this extent inside the moved range, in VCNs; it is empty when the two do not
        // meet. For the file {20,4} and VCN 1 alone, the cut is 1 to 2: {20,1} stays before it,
        // cluster 21 goes, and {22,2} stays behind.
        uint64_t cutFrom = std::max(begin, vcn), cutTo = std::min(finish, vcn + clusters);
        if (cutFrom >= cutTo)
        {
            out.push_back(e);
            continue;
        }
        if (begin < cutFrom)
            out.push_back({e.lcn, cutFrom - begin});
        Extent gone{e.lcn + (cutFrom - begin), cutTo - cutFrom};
        // One entry for each old extent touched, since the sources may be scattered while the
        // target is a single run. The offset into the target is the piece's distance from `vcn`.
        if (moved)
            moved->push_back({gone.lcn, lcn + (cutFrom - vcn), gone.clusters});
        mark(gone, false);
        // The target goes in once, where the first moved piece stood, even when the range spans
        // several extents. That keeps the list in VCN order.
        if (!placed)
        {
            out.push_back({lcn, clusters});
            placed = true;
        }
        if (cutTo < finish)
            out.push_back({e.lcn + (cutTo - begin), finish - cutTo});
    }
    // Marked after the old clusters were cleared; the two ranges cannot overlap, because the
    // target was found free beforehand.
    mark({lcn, clusters}, true);
    // Neighbours that now touch become one extent.
    record.extents.clear();
    for (const Extent &e : out)
        if (!record.extents.empty() && record.extents.back().lcn + record.extents.back().clusters == e.lcn)
            record.extents.back().clusters += e.clusters;
        else
            record.extents.push_back(e);
    changed_ = true;
    return ERROR_SUCCESS;
}

void Session::reconcile()
{
    const fs::path drive = machine_ / "drives" / std::string(1, letter_);
    std::map<std::string, uint64_t> present;
    std::error_code ec;
    for (fs::recursive_directory_iterator it(drive, fs::directory_options::skip_permission_denied, ec), end;
         !ec && it != end; it.increment(ec))
    {
        if (!it->is_regular_file(ec) || it->is_symlink(ec))
            continue;
        uint64_t size = it->file_size(ec);
        if (ec)
        {
            ec.clear();
            continue;
        }
        // The same form as the keys of files_: relative to the drive folder with '/' between
        // components. Any other form would make a known file look deleted and new at once.
        present[it->path().lexically_relative(drive).generic_string()] = size;
    }
    // Names are collected first because remove erases from the map being walked. Removal comes
    // before the resizes so that the freed clusters can serve files that grew.
    std::vector<std::string> gone;
    for (const auto &[name, record] : files_)
        if (!present.count(name))
            gone.push_back(name);
    for (const std::string &name : gone)
        remove(name);
    for (const auto &[name, size] : present)
    {
        if (resize(name, size) == ERROR_SUCCESS)
            continue;
        // What does not fit keeps the clusters it has, or gets none.
        const FileRecord *record = file(name);
        uint64_t have = record ? record->clusters() * geometry_.clusterBytes() : 0;
        // Asks for no more than the clusters already held, so it cannot run out of space. A file
        // new to the model gets a record of size 0, and the next reconcile tries the full size
        // again.
        resize(name, std::min<uint64_t>(have, size));
    }
}

void Session::splitNextAllocation(uint32_t pieces)
{
    // A count of 0 or 1 cancels a pending split.
    splitNext_ = pieces > 1 ? pieces : 0;
    changed_ = true;
}

std::optional<uint64_t> usedClusters(const fs::path &machine, char letter)
{
    DWORD error;
    auto session = Session::open(machine, letter, &error);
    if (!session)
        return std::nullopt;
    // The folder is compared first, so the figure covers files that no session has resized, and
    // the lock is held until the count is taken.
    session->reconcile();
    session->commit(&error);
    return session->geometry().clusters() - session->freeClusters();
}

} // namespace plat::volume
