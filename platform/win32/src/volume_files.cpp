/*
 * Keeps a model of which clusters each file occupies in step with the files under the machine's
 * drives folder, and answers the cluster, free space and volume name calls. A host path becomes a
 * drive letter and a name, a session is opened on that drive's model, and changes made in the
 * session are finished with a commit. Raw disk access copies file bytes to the sectors their
 * clusters stand for. A file's io lock is taken before a session is opened, and that order must be
 * kept to avoid deadlock. Without a running machine, growing and resizing files succeed with no
 * model. Drive letters and volume names are paired through registry values that hold equal data.
 */
#include "volume_files.h"

#include "device_link.h"
#include "win_paths.h"

#include "windows.h"
#include "winioctl.h"

#include "ntrtl.h"
#include "plat/faults.h"
#include "plat/hive.h"
#include "plat/wstr.h"

#include <algorithm>
#include <cstring>
#include <cwchar>
#include <limits>
#include <vector>

#include <sys/stat.h>
#include <sys/statvfs.h>

namespace fs = std::filesystem;

namespace plat::win32::volumes
{
namespace
{

constexpr wchar_t kMountedDevices[] = L"SYSTEM\\MountedDevices";
constexpr std::wstring_view kDosDevices = L"\\DosDevices\\";
constexpr std::wstring_view kVolumePrefix = L"\\??\\Volume{";

BOOL fail(DWORD error)
{
    SetLastError(error);
    return FALSE;
}

// Asks the open descriptor, so the answer holds even if the file was renamed. A failed query gives
// 0, the same as an empty file.
uint64_t fileSize(const DiskFile &file)
{
    struct stat64 st;
    return ::fstat64(file.fd(), &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
}

// The values of SYSTEM\MountedDevices.
std::vector<plat::hive::Value> mountedDevices()
{
    // A missing hive or key gives an empty list, which callers treat as no mounted volumes. The
    // values are copied out one index at a time until the first failing status.
    std::vector<plat::hive::Value> values;
    auto hive = plat::hive::current();
    std::wstring key;
    if (!hive || !NT_SUCCESS(hive->openKey(L"", kMountedDevices, &key)))
        return values;
    plat::hive::Value value;
    for (ULONG i = 0; NT_SUCCESS(hive->enumerateValue(key, i, &value)); ++i)
        values.push_back(value);
    return values;
}

// The result points into the caller's list, so the list must outlive it and must not change
// meanwhile.
const plat::hive::Value *findValue(const std::vector<plat::hive::Value> &values, std::wstring_view name)
{
    for (const plat::hive::Value &v : values)
        if (plat::equalsNoCase(v.name, name))
            return &v;
    return nullptr;
}

// The disk below a drive, for raw sector I/O; invalid when this caller cannot have it (no running
// machine, not allowed).
class Disk
{
  public:
    // The constructor reports no error. A failed open leaves the invalid handle, so callers must
    // check valid() before reading or writing.
    explicit Disk(uint32_t number)
    {
        std::wstring name = L"\\\\.\\PhysicalDrive" + std::to_wstring(number);
        handle_ = CreateFileW(name.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                              nullptr, OPEN_EXISTING, 0, nullptr);
    }
    ~Disk()
    {
        if (handle_ != INVALID_HANDLE_VALUE)
            CloseHandle(handle_);
    }
    // A copy would close the same handle a second time.
    Disk(const Disk &) = delete;
    Disk &operator=(const Disk &) = delete;

    bool valid() const
    {
        return handle_ != INVALID_HANDLE_VALUE;
    }
    DWORD write(uint64_t byteOffset, const void *data, DWORD length)
    {
        // The cast is sound because transfer only reads from the buffer when it is writing to the
        // disk.
        return transfer(byteOffset, const_cast<void *>(data), length, true);
    }
    DWORD read(uint64_t byteOffset, void *data, DWORD length)
    {
        return transfer(byteOffset, data, length, false);
    }

  private:
    // Returns an error code and ERROR_SUCCESS when all went well. It first moves the handle's file
    // pointer, so two threads must not use one Disk at the same time.
    DWORD transfer(uint64_t byteOffset, void *data, DWORD length, bool writing)
    {
        LARGE_INTEGER at;
        at.QuadPart = static_cast<LONGLONG>(byteOffset);
        DWORD done = 0;
        if (!SetFilePointerEx(handle_, at, nullptr, FILE_BEGIN))
            return GetLastError();
        BOOL ok = writing ? WriteFile(handle_, data, length, &done, nullptr)
                          : ReadFile(handle_, data, length, &done, nullptr);
        if (!ok)
            return GetLastError();
        // A transfer that succeeds but stops short still counts as an error, since callers rely on
        // the whole piece.
        return done == length ? ERROR_SUCCESS : ERROR_WRITE_FAULT;
    }
    HANDLE handle_ = INVALID_HANDLE_VALUE;
};

// Gives the model the file's present size; for answers about one file.
DWORD syncSize(plat::volume::Session &session, const std::string &name, const DiskFile &file)
{
    // Changes the session only; the caller must still commit.
    return session.resize(name, fileSize(file));
}

BOOL volumeBitmap(char letter, LPVOID input, DWORD inputLength, LPVOID output, DWORD outputLength,
                  LPDWORD bytes)
{
    if (!input || inputLength < sizeof(STARTING_LCN_INPUT_BUFFER))
        return fail(ERROR_INVALID_PARAMETER);
    // Room for the header alone is enough. The call then returns no bits but still tells the
    // caller the size of the bitmap.
    if (!output || outputLength < offsetof(VOLUME_BITMAP_BUFFER, Buffer))
        return fail(ERROR_INSUFFICIENT_BUFFER);
    STARTING_LCN_INPUT_BUFFER in;
    std::memcpy(&in, input, sizeof(in));
    DWORD error;
    auto session = openSession(letter, error);
    // Having no running machine is reported as a control code the device does not support; other
    // errors pass through unchanged.
    if (!session)
        return fail(error == ERROR_NOT_READY ? ERROR_INVALID_FUNCTION : error);
    session->reconcile();
    if (!session->commit(&error))
        return fail(error);
    const uint64_t clusters = session->geometry().clusters();
    if (in.StartingLcn.QuadPart < 0 || static_cast<uint64_t>(in.StartingLcn.QuadPart) >= clusters)
        return fail(ERROR_INVALID_PARAMETER);
    // The start is rounded down to a multiple of 8 so that it falls on the first bit of a byte. On
    // a volume of 100 clusters, a start of 13 becomes 8, which leaves 92 clusters and needs 12
    // bytes. With room for only 4 bytes, 4 are filled and the call ends with ERROR_MORE_DATA.
    const uint64_t start = static_cast<uint64_t>(in.StartingLcn.QuadPart) & ~uint64_t(7);
    const uint64_t count = clusters - start;
    const uint64_t needed = (count + 7) / 8;
    const uint64_t room = outputLength - offsetof(VOLUME_BITMAP_BUFFER, Buffer);
    const uint64_t given = std::min(needed, room);
    auto out = static_cast<BYTE *>(output);
    VOLUME_BITMAP_BUFFER head{};
    head.StartingLcn.QuadPart = static_cast<LONGLONG>(start);
    // The size covers everything from the start to the end of the volume, not just the part that
    // fitted, so the caller can work out how much is left.
    head.BitmapSize.QuadPart = static_cast<LONGLONG>(count);
    std::memcpy(out, &head, offsetof(VOLUME_BITMAP_BUFFER, Buffer));
    BYTE *bits = out + offsetof(VOLUME_BITMAP_BUFFER, Buffer);
    for (uint64_t i = 0; i < given; ++i)
    {
        BYTE b = 0;
        // The lowest bit stands for the lowest cluster: with a start of 8, cluster 8 is bit 0 of
        // the first byte.
        for (int bit = 0; bit < 8; ++bit)
            if (session->used(start + i * 8 + bit))
                b |= BYTE(1u << bit);
        bits[i] = b;
    }
    // Set before the check for more data, because a partial answer also has bytes to count.
    if (bytes)
        *bytes = static_cast<DWORD>(offsetof(VOLUME_BITMAP_BUFFER, Buffer) + given);
    if (given < needed)
        return fail(ERROR_MORE_DATA);
    return TRUE;
}

BOOL retrievalPointers(DiskFile &file, LPVOID input, DWORD inputLength, LPVOID output, DWORD outputLength,
                       LPDWORD bytes)
{
    if (!input || inputLength < sizeof(STARTING_VCN_INPUT_BUFFER))
        return fail(ERROR_INVALID_PARAMETER);
    // Demands room for one extent, so even a partial answer moves the caller forward.
    if (!output || outputLength < sizeof(RETRIEVAL_POINTERS_BUFFER))
        return fail(ERROR_INSUFFICIENT_BUFFER);
    STARTING_VCN_INPUT_BUFFER in;
    std::memcpy(&in, input, sizeof(in));
    auto where = modelName(file.path());
    if (!where)
        return fail(ERROR_INVALID_FUNCTION);
    std::lock_guard<std::mutex> guard(file.io); // before the model's lock, as the writes take them
    DWORD error;
    auto session = openSession(where->letter, error);
    if (!session)
        return fail(error == ERROR_NOT_READY ? ERROR_INVALID_FUNCTION : error);
    // The model first learns the file's present size, so the extents below cover what has been
    // written.
    if ((error = syncSize(*session, where->name, file)) != ERROR_SUCCESS || !session->commit(&error))
        return fail(error);
    const plat::volume::FileRecord *record = session->file(where->name);
    // A file without a record has no clusters, so any start is past its end. The return below
    // therefore also guarantees that the loop has a record to read.
    const uint64_t total = record ? record->clusters() : 0;
    if (in.StartingVcn.QuadPart < 0 || static_cast<uint64_t>(in.StartingVcn.QuadPart) >= total)
        return fail(ERROR_HANDLE_EOF);
    const uint64_t vcn = static_cast<uint64_t>(in.StartingVcn.QuadPart);
    using Entry = decltype(RETRIEVAL_POINTERS_BUFFER::Extents[0]);
    const size_t room = (outputLength - offsetof(RETRIEVAL_POINTERS_BUFFER, Extents)) / sizeof(Entry);
    std::vector<std::remove_reference_t<Entry>> entries;
    uint64_t at = 0;
    bool more = false;
    // Take extents of 10 clusters at 100 and 5 at 300. A start of 4 gives the entries (next 10, at
    // 104) and (next 15, at 300). A start of 10 skips the first extent, because it ends where the
    // caller begins.
    for (const plat::volume::Extent &e : record->extents)
    {
        uint64_t begin = at;
        at += e.clusters;
        if (at <= vcn)
            continue;
        // Tested only when a further extent is waiting, so a buffer that is filled exactly is not
        // reported as incomplete.
        if (entries.size() == room)
        {
            more = true;
            break;
        }
        std::remove_reference_t<Entry> entry{};
        entry.NextVcn.QuadPart = static_cast<LONGLONG>(at);
        entry.Lcn.QuadPart = static_cast<LONGLONG>(e.lcn + (vcn > begin ? vcn - begin : 0));
        entries.push_back(entry);
    }
    auto out = static_cast<BYTE *>(output);
    RETRIEVAL_POINTERS_BUFFER head{};
    head.ExtentCount = static_cast<DWORD>(entries.size());
    // This is the start the caller asked for, not the beginning of its extent. The first length is
    // the difference between the two: with a start of 4 and a next of 10, it is 6 clusters.
    head.StartingVcn.QuadPart = static_cast<LONGLONG>(vcn);
    std::memcpy(out, &head, offsetof(RETRIEVAL_POINTERS_BUFFER, Extents));
    std::memcpy(out + offsetof(RETRIEVAL_POINTERS_BUFFER, Extents), entries.data(),
                entries.size() * sizeof(Entry));
    if (bytes)
        *bytes =
            static_cast<DWORD>(offsetof(RETRIEVAL_POINTERS_BUFFER, Extents) + entries.size() * sizeof(Entry));
    if (more)
        return fail(ERROR_MORE_DATA);
    return TRUE;
}

BOOL moveFile(char letter, LPVOID input, DWORD inputLength, LPDWORD bytes)
{
    if (bytes)
        *bytes = 0;
    if (!input || inputLength < sizeof(MOVE_FILE_DATA))
        return fail(ERROR_INVALID_PARAMETER);
    MOVE_FILE_DATA in;
    std::memcpy(&in, input, sizeof(in));
    // The file to move is named by a handle inside the input, while the call itself was made on
    // the volume.
    auto file = referenceHandleAs<DiskFile>(in.FileHandle);
    if (!file)
        return fail(ERROR_INVALID_HANDLE);
    auto where = modelName(file->path());
    // The file must lie on the volume the call was made on. modelName gives an upper-case letter,
    // so the volume's letter must be upper case too.
    if (!where || where->letter != letter)
        return fail(ERROR_INVALID_PARAMETER);
    if (in.StartingVcn.QuadPart < 0 || in.StartingLcn.QuadPart < 0)
        return fail(ERROR_INVALID_PARAMETER);
    // The fault test can single out one file by its name. It comes before the locks and the
    // session, so an injected failure changes nothing.
    if (NTSTATUS injected = plat::Faults::hit("FSCTL_MOVE_FILE", where->name); !NT_SUCCESS(injected))
        return fail(RtlNtStatusToDosError(injected));
    // The handle's own writes wait for the move; its lock comes before the model's, as theirs does.
    std::lock_guard<std::mutex> guard(file->io);
    DWORD error;
    auto session = openSession(letter, error);
    if (!session)
        return fail(error == ERROR_NOT_READY ? ERROR_INVALID_FUNCTION : error);
    if ((error = syncSize(*session, where->name, *file)) != ERROR_SUCCESS)
        return fail(error);
    // Receives the runs that changed place, each with its old cluster, new cluster and length,
    // which the copy below follows.
    std::vector<plat::volume::MovedRun> moved;
    error = session->move(where->name, static_cast<uint64_t>(in.StartingVcn.QuadPart),
                          static_cast<uint64_t>(in.StartingLcn.QuadPart), in.ClusterCount, &moved);
    if (error != ERROR_SUCCESS)
        return fail(error);
    // The sectors follow their clusters before the model says they moved.
    const plat::volume::Geometry &g = session->geometry();
    Disk disk(g.disk);
    // When the disk cannot be opened the copy is skipped and the move is still committed, so only
    // the model changes.
    if (disk.valid())
    {
        constexpr uint64_t kChunk = 1 << 20;
        std::vector<char> buffer(kChunk);
        for (const plat::volume::MovedRun &run : moved)
        {
            const uint64_t length = run.clusters * g.clusterBytes();
            // Copies in pieces of at most 1 MiB, which bounds the buffer and keeps each length
            // within a DWORD. A run of 300 clusters of 4096 bytes is 1228800 bytes and goes as
            // 1048576 and then 180224.
            for (uint64_t done = 0; done < length; done += kChunk)
            {
                DWORD piece = static_cast<DWORD>(std::min(kChunk, length - done));
                if ((error =
                         disk.read(g.sectorOf(run.from) * g.bytesPerSector + done, buffer.data(), piece)) ||
                    (error = disk.write(g.sectorOf(run.to) * g.bytesPerSector + done, buffer.data(), piece)))
                    return fail(error);
            }
        }
    }
    if (!session->commit(&error))
        return fail(error);
    file->allocated = 0; // the next write asks the model again
    return TRUE;
}

} // namespace

// Turns drives/c/dir/a.txt under the machine's folder into the letter C and the name dir/a.txt.
// The work is done on the text of the path alone, so the file need not exist. A path outside the
// folder starts with ".." and is refused by the one-letter test, and a drive's own folder is
// refused because no name is left.
std::optional<ModelName> modelName(const fs::path &file)
{
    auto machine = machineFolder();
    if (!machine)
        return std::nullopt;
    fs::path relative = file.lexically_normal().lexically_relative((*machine / "drives").lexically_normal());
    auto it = relative.begin();
    // The relative path is empty when none can be formed, and reading its first part would then be
    // invalid.
    if (it == relative.end())
        return std::nullopt;
    std::string letter = it->string();
    if (letter.size() != 1 || !std::isalpha(static_cast<unsigned char>(letter[0])))
        return std::nullopt;
    fs::path rest;
    for (++it; it != relative.end(); ++it)
        rest /= *it;
    if (rest.empty())
        return std::nullopt;
    return ModelName{static_cast<char>(std::toupper(static_cast<unsigned char>(letter[0]))),
                     rest.generic_string()};
}

// The error has a meaning only when the result is null. Callers single out ERROR_NOT_READY, which
// is set here when there is no machine, so that code must stay distinct from real failures.
std::unique_ptr<plat::volume::Session> openSession(char letter, DWORD &error)
{
    auto machine = machineFolder();
    if (!machine)
    {
        error = ERROR_NOT_READY;
        return nullptr;
    }
    return plat::volume::Session::open(*machine, letter, &error);
}

// Makes sure the model has clusters for the file up to the byte offset end. The covered size is
// kept in allocated, so a write that stays within it returns at once without opening a session.
DWORD reserve(DiskFile &file, uint64_t end)
{
    if (end <= file.allocated)
        return ERROR_SUCCESS;
    auto where = modelName(file.path());
    if (!where)
    {
        // The largest value lets later calls pass the first test, so a file the model does not
        // cover is not looked up again for each write.
        file.allocated = std::numeric_limits<uint64_t>::max();
        return ERROR_SUCCESS;
    }
    DWORD error;
    auto session = openSession(where->letter, error);
    if (!session)
    {
        if (error != ERROR_NOT_READY)
            return error;
        file.allocated = std::numeric_limits<uint64_t>::max();
        return ERROR_SUCCESS;
    }
    // Growing only: another handle may have made the file longer than this one knows.
    const plat::volume::FileRecord *record = session->file(where->name);
    // If another handle has taken the file to 10000 bytes, a write ending at 4096 asks for 10000,
    // where asking for 4096 would cut off the other's clusters.
    uint64_t size = std::max({end, fileSize(file), record ? record->size : 0});
    if ((error = session->resize(where->name, size)) != ERROR_SUCCESS || !session->commit(&error))
        return error;
    // Counts whole clusters, not the file's size. With two clusters of 4096 bytes, writes ending
    // at or before 8192 need no further session.
    file.allocated = session->file(where->name)->clusters() * session->geometry().clusterBytes();
    return ERROR_SUCCESS;
}

// Sets the model to exactly this size, so unlike reserve it can also shrink the file. Files
// outside the model and a machine that is not running count as success and leave allocated as it
// was.
DWORD resize(DiskFile &file, uint64_t size)
{
    auto where = modelName(file.path());
    if (!where)
        return ERROR_SUCCESS;
    DWORD error;
    auto session = openSession(where->letter, error);
    if (!session)
        return error == ERROR_NOT_READY ? ERROR_SUCCESS : error;
    if ((error = session->resize(where->name, size)) != ERROR_SUCCESS || !session->commit(&error))
        return error;
    file.allocated = session->file(where->name)->clusters() * session->geometry().clusterBytes();
    return ERROR_SUCCESS;
}

// Works from a path because no file object is passed in. It returns nothing, so a failure to open
// or commit is dropped and the caller carries on.
void truncated(const fs::path &file)
{
    auto where = modelName(file);
    DWORD error;
    if (auto session = where ? openSession(where->letter, error) : nullptr)
        if (session->resize(where->name, 0) == ERROR_SUCCESS)
            session->commit(&error);
}

// The name is worked out from the path's text, so this also works once the file itself is gone.
// Failures are dropped here as well.
void deleted(const fs::path &file)
{
    auto where = modelName(file);
    DWORD error;
    if (auto session = where ? openSession(where->letter, error) : nullptr)
    {
        session->remove(where->name);
        session->commit(&error);
    }
}

// Falls back to 512 whenever no session can be opened, whatever the reason, so callers always get
// a usable size.
DWORD sectorSize(const DiskFile &file)
{
    auto where = modelName(file.path());
    DWORD error;
    if (auto session = where ? openSession(where->letter, error) : nullptr)
        return session->geometry().bytesPerSector;
    return 512;
}

// Copies bytes of the file to the sectors of its clusters. With no model, no record or no length
// there is nothing to copy, and that counts as success. The range should have been given clusters
// before, because bytes beyond the last extent match none and are not copied.
DWORD writeThrough(const DiskFile &file, int64_t offset, const void *data, DWORD length)
{
    auto where = modelName(file.path());
    DWORD error;
    auto session = where ? openSession(where->letter, error) : nullptr;
    if (!session || !length)
        return ERROR_SUCCESS;
    const plat::volume::FileRecord *record = session->file(where->name);
    if (!record)
        return ERROR_SUCCESS;
    const plat::volume::Geometry &g = session->geometry();
    Disk disk(g.disk);
    if (!disk.valid())
        return ERROR_SUCCESS; // the bytes are in the file; the disk is not this caller's to write
    const uint64_t cluster = g.clusterBytes();
    uint64_t from = static_cast<uint64_t>(offset), to = from + length;
    uint64_t vcn = 0;
    // Each extent takes the part of the range that overlaps it. With clusters of 4096, an offset
    // of 6000 and a length of 4000, a first extent of two clusters covers bytes 0 to 8192 and
    // takes 2192 bytes. The next extent takes the remaining 1808, read from position 2192 of the
    // data.
    for (const plat::volume::Extent &e : record->extents)
    {
        uint64_t begin = vcn * cluster, end = (vcn + e.clusters) * cluster;
        vcn += e.clusters;
        uint64_t a = std::max(begin, from), b = std::min(end, to);
        if (a >= b)
            continue;
        // The first term is where the extent starts on the disk in bytes; the second is how far
        // into the extent the overlap begins.
        uint64_t onDisk = g.sectorOf(e.lcn) * g.bytesPerSector + (a - begin);
        if ((error =
                 disk.write(onDisk, static_cast<const char *>(data) + (a - from), static_cast<DWORD>(b - a))))
            return error;
    }
    return ERROR_SUCCESS;
}

// Accepts "C:" or a name starting with "Volume{", and returns the upper-case letter, or 0 when the
// name fits neither form or no letter belongs to the volume.
char volumeOfDeviceName(std::wstring_view name)
{
    if (name.size() == 2 && name[1] == L':' && std::iswalpha(name[0]))
        return static_cast<char>(plat::upcase(name[0]));
    constexpr std::wstring_view kVolume = L"Volume{";
    if (name.size() < kVolume.size() || !plat::equalsNoCase(name.substr(0, kVolume.size()), kVolume))
        return 0;
    auto values = mountedDevices();
    // The registry stores volume names with a prefix the caller's name lacks, so it is added
    // before the search.
    const plat::hive::Value *volume = findValue(values, L"\\??\\" + std::wstring(name));
    if (!volume)
        return 0;
    // A letter belongs to the volume when both values hold the same data. The size test leaves
    // exactly two characters after the prefix, the letter and its colon, so the index below is in
    // range.
    for (const plat::hive::Value &v : values)
        if (v.name.size() == kDosDevices.size() + 2 &&
            plat::equalsNoCase(v.name.substr(0, kDosDevices.size()), kDosDevices) && v.data == volume->data)
            return static_cast<char>(plat::upcase(v.name[kDosDevices.size()]));
    return 0;
}

// An empty result means the request is not handled here and the caller must deal with it. A BOOL
// is a final answer, with the last error set when it is FALSE.
std::optional<BOOL> control(HANDLE handle, DWORD code, LPVOID input, DWORD inputLength, LPVOID output,
                            DWORD outputLength, LPDWORD bytes)
{
    if (code != FSCTL_GET_VOLUME_BITMAP && code != FSCTL_GET_RETRIEVAL_POINTERS && code != FSCTL_MOVE_FILE)
        return std::nullopt;
    if (bytes)
        *bytes = 0;
    if (auto file = referenceHandleAs<DiskFile>(handle))
    {
        // Of the three codes, a file handle accepts only the query for its own extents; the other
        // two need a volume handle.
        if (code != FSCTL_GET_RETRIEVAL_POINTERS)
            return fail(ERROR_INVALID_PARAMETER);
        return retrievalPointers(*file, input, inputLength, output, outputLength, bytes);
    }
    auto device = referenceHandleAs<DeviceFile>(handle);
    if (!device || !device->volume)
        return std::nullopt;
    if (code == FSCTL_GET_VOLUME_BITMAP)
        return volumeBitmap(device->volume, input, inputLength, output, outputLength, bytes);
    if (code == FSCTL_MOVE_FILE)
        return moveFile(device->volume, input, inputLength, bytes);
    return fail(ERROR_INVALID_PARAMETER);
}

// Uses the model when there is one and otherwise measures the host's file system. Space is filled
// in only on success.
DWORD driveSpace(wchar_t letter, Space *space)
{
    DWORD error;
    if (auto session = openSession(static_cast<char>(letter), error))
    {
        session->reconcile();
        if (!session->commit(&error))
            return error;
        space->sectorsPerCluster = session->geometry().sectorsPerCluster;
        space->bytesPerSector = session->geometry().bytesPerSector;
        space->freeClusters = session->freeClusters();
        space->clusters = session->geometry().clusters();
        return ERROR_SUCCESS;
    }
    // Only a missing machine leads on to the host's figures. Any other failure is returned, so a
    // broken model is not hidden behind them.
    if (error != ERROR_NOT_READY)
        return error;
    auto folder = resolvePath(std::wstring{letter, L':', L'\\'}, error);
    struct statvfs st;
    if (!folder || ::statvfs(folder->c_str(), &st) != 0)
        return ERROR_PATH_NOT_FOUND;
    // 8 sectors of 512 bytes make the 4096 that the host's byte counts are divided by below, so
    // these numbers must change together. Division rounds down, which drops a partial cluster at
    // the end.
    space->sectorsPerCluster = 8;
    space->bytesPerSector = 512;
    space->freeClusters = uint64_t(st.f_bavail) * st.f_frsize / 4096;
    space->clusters = uint64_t(st.f_blocks) * st.f_frsize / 4096;
    return ERROR_SUCCESS;
}

} // namespace plat::win32::volumes

using namespace plat::win32;

BOOL WINAPI GetDiskFreeSpaceW(LPCWSTR lpRootPathName, LPDWORD lpSectorsPerCluster, LPDWORD lpBytesPerSector,
                              LPDWORD lpNumberOfFreeClusters, LPDWORD lpTotalNumberOfClusters)
{
    wchar_t letter;
    if (!lpRootPathName)
        letter = currentDirectory()[0];
    else
    {
        std::wstring_view root(lpRootPathName);
        // Only the exact form "C:\" is accepted here; "C:" without the backslash is an invalid
        // name.
        if (root.size() != 3 || !std::iswalpha(root[0]) || root[1] != L':' || root[2] != L'\\')
            return volumes::fail(ERROR_INVALID_NAME);
        letter = plat::upcase(root[0]);
    }
    // Large counts stop at the highest DWORD. A plain cast would turn 4294967296 clusters into 0.
    auto cut = [](uint64_t n) { return static_cast<DWORD>(std::min<uint64_t>(n, 0xFFFFFFFFu)); };
    volumes::Space space;
    if (DWORD error = volumes::driveSpace(letter, &space))
        return volumes::fail(error);
    const DWORD spc = space.sectorsPerCluster, bps = space.bytesPerSector;
    const uint64_t freeClusters = space.freeClusters, total = space.clusters;
    if (lpSectorsPerCluster)
        *lpSectorsPerCluster = spc;
    if (lpBytesPerSector)
        *lpBytesPerSector = bps;
    if (lpNumberOfFreeClusters)
        *lpNumberOfFreeClusters = cut(freeClusters);
    if (lpTotalNumberOfClusters)
        *lpTotalNumberOfClusters = cut(total);
    return TRUE;
}

BOOL WINAPI GetVolumeNameForVolumeMountPointW(LPCWSTR lpszVolumeMountPoint, LPWSTR lpszVolumeName,
                                              DWORD cchBufferLength)
{
    if (!lpszVolumeMountPoint || !lpszVolumeName)
        return volumes::fail(ERROR_INVALID_PARAMETER);
    std::wstring_view mount(lpszVolumeMountPoint);
    if (mount.size() != 3 || !std::iswalpha(mount[0]) || mount[1] != L':' || mount[2] != L'\\')
        return volumes::fail(ERROR_INVALID_NAME);
    auto values = volumes::mountedDevices();
    // The lookup takes two steps: the letter's value gives the data, and the volume value with
    // equal data gives the name.
    std::wstring dos = std::wstring(volumes::kDosDevices) + plat::upcase(mount[0]) + L":";
    const plat::hive::Value *letter = volumes::findValue(values, dos);
    if (!letter)
        return volumes::fail(ERROR_FILE_NOT_FOUND);
    for (const plat::hive::Value &v : values)
        if (v.name.size() > volumes::kVolumePrefix.size() &&
            plat::equalsNoCase(v.name.substr(0, volumes::kVolumePrefix.size()), volumes::kVolumePrefix) &&
            v.data == letter->data)
        {
            // The first four characters, the stored prefix, are replaced by the one Windows
            // programs use, and a closing backslash is added.
            std::wstring name = L"\\\\?\\" + v.name.substr(4) + L"\\";
            // The buffer must also hold the terminator, so a size equal to the name's length is
            // too small. Nothing is written in that case.
            if (cchBufferLength <= name.size())
                return volumes::fail(ERROR_FILENAME_EXCED_RANGE);
            std::wmemcpy(lpszVolumeName, name.c_str(), name.size() + 1);
            return TRUE;
        }
    // The letter is known, but no volume name shares its data.
    return volumes::fail(ERROR_FILE_NOT_FOUND);
}
