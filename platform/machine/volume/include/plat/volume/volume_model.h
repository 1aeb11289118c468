// The file system of a drive as the disk sees it: which clusters of the volume each file of
// drives/<letter>/ occupies. The bytes stay in the drive folder; the model gives them a place on the
// volume, so that cluster bitmaps, retrieval pointers, moves and free space have answers, and so
// that a file's clusters name sectors of the disk.
//
// The state is volumes/<letter>.json in the machine folder (it outlives boots, unlike run/): the
// volume's geometry and each file's size and extents. The cluster bitmap is the union of the
// extents, rebuilt at every read, so the two cannot disagree. Every change happens in a Session:
// the state is read under an exclusive flock of volumes/<letter>.lock and written back whole (a new
// file renamed over the old) before the lock goes, so processes changing files at once each see
// the other's allocations and a crash leaves the last state written.
//
// Files get first-fit runs as they grow (continuing their last extent where the clusters behind it
// are free) and give clusters back when cut shorter or deleted. Files that reached the drive some
// other way are allocated when a session reconciles (the boot does, and every answer about the
// bitmap or free space). A grow that does not fit fails with ERROR_DISK_FULL and changes nothing.
// Folders take no clusters.
//
// Seams for tests: splitNextAllocation(k) makes the next allocation of new clusters k separate
// extents; the move fault is the callers' (the Faults point "FSCTL_MOVE_FILE").
#pragma once

#include "ntdef.h"

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace plat::volume
{

struct Extent
{
    uint64_t lcn = 0;
    uint64_t clusters = 0;
    bool operator==(const Extent &) const = default;
};

struct Geometry
{
    uint32_t disk = 0; // the machine's disk number
    uint32_t bytesPerSector = 512;
    uint32_t sectorsPerCluster = 8;
    uint64_t firstSector = 0; // of the partition on its disk
    uint64_t sectors = 0;     // of the partition

    uint64_t clusterBytes() const
    {
        return uint64_t(bytesPerSector) * sectorsPerCluster;
    }
    uint64_t clusters() const
    {
        return sectorsPerCluster ? sectors / sectorsPerCluster : 0;
    }
    // The first sector of a cluster on the disk.
    uint64_t sectorOf(uint64_t lcn) const
    {
        return firstSector + lcn * sectorsPerCluster;
    }
};

struct FileRecord
{
    uint64_t size = 0;
    std::vector<Extent> extents; // in VCN order
    uint64_t clusters() const;
};

// A cluster range a move took away from a file and where its contents went.
struct MovedRun
{
    uint64_t from = 0; // old LCN
    uint64_t to = 0;   // new LCN
    uint64_t clusters = 0;
};

std::filesystem::path statePath(const std::filesystem::path &machine, char letter);

// Cluster sizes a volume may have: 512 bytes to 64 KiB, a power of two of whole sectors.
bool validClusterSize(uint32_t clusterBytes, uint32_t bytesPerSector);

// Writes the state of a new, empty volume (machine creation). False with a message.
bool createState(const std::filesystem::path &machine, char letter, const Geometry &geometry,
                 std::string *error);

class Session
{
  public:
    // Locks and reads the state. Null with ERROR_NOT_READY when the drive has no model (no state
    // file), with another Win32 error when it cannot be read.
    static std::unique_ptr<Session> open(const std::filesystem::path &machine, char letter, DWORD *error);
    ~Session(); // drops the lock; changes not committed are lost
    Session(const Session &) = delete;
    Session &operator=(const Session &) = delete;

    const Geometry &geometry() const
    {
        return geometry_;
    }
    const std::map<std::string, FileRecord> &files() const
    {
        return files_;
    }
    // Files are named by their path inside the drive folder, '/' between components, in the case
    // the folder has on disk.
    const FileRecord *file(const std::string &name) const;

    // Gives the file as many clusters as `size` needs (ERROR_DISK_FULL: none), or frees those it no
    // longer needs.
    DWORD resize(const std::string &name, uint64_t size);
    void remove(const std::string &name);
    // Moves the file's clusters [vcn, vcn + clusters) to [lcn, lcn + clusters): ERROR_INVALID_PARAMETER
    // for a range outside the file or the volume, ERROR_ACCESS_DENIED when a target cluster is in use;
    // nothing changes then. `moved` lists where each piece went.
    DWORD move(const std::string &name, uint64_t vcn, uint64_t lcn, uint64_t clusters,
               std::vector<MovedRun> *moved);
    // Allocates what the drive folder holds and the model does not know, frees what it no longer
    // holds, and follows sizes changed behind the model's back. Files that do not fit stay short.
    void reconcile();
    void splitNextAllocation(uint32_t pieces);

    bool used(uint64_t lcn) const;
    uint64_t freeClusters() const;
    uint64_t largestFreeRun() const;
    // One past the last cluster in use (0 for an empty volume): how far a shrink may cut.
    uint64_t usedEnd() const;
    // The volume grown or shrunk to `sectors` sectors of its partition: ERROR_INVALID_PARAMETER,
    // and nothing changed, when a cluster in use would fall outside it.
    DWORD resizeVolume(uint64_t sectors);

    // Writes the state back when it changed. False with a Win32 error.
    bool commit(DWORD *error);

  private:
    Session() = default;
    bool load(DWORD *error);
    void mark(const Extent &extent, bool inUse);
    uint64_t nextFree(uint64_t from) const;
    uint64_t nextUsed(uint64_t from) const;
    DWORD allocate(FileRecord &record, uint64_t clusters);
    void truncate(FileRecord &record, uint64_t clusters);

    std::filesystem::path machine_;
    char letter_ = 'C';
    int lockFd_ = -1;
    Geometry geometry_;
    std::map<std::string, FileRecord> files_;
    std::vector<uint64_t> bitmap_;
    uint64_t used_ = 0;
    uint32_t splitNext_ = 0;
    bool changed_ = false;
};

// The clusters in use on the volume after a reconcile: the volume's "used" figure. nullopt when
// the drive has no model.
std::optional<uint64_t> usedClusters(const std::filesystem::path &machine, char letter);

} // namespace plat::volume
