/*
 * Keeps a fixed amount of disk space reserved in system-folder files whose place on the raw disk
 * is known, and writes dump data into it. Setup measures the system volume and cuts the space into
 * per-file sizes; creation searches the cluster bitmap for free runs, makes a file and moves it
 * once if it came out in pieces. Opening checks that each file is one extent of the planned size
 * and rebuilds the set a single time if not. The list of opened areas, sorted by disk address, is
 * what writing, reporting and closing work on, so opening has to come first.
 */
#include "quor_dump.h"

#include "disk_calls.h"
#include "quor_drv_if.h"
#include "winioctl.h"

#include <malloc.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

namespace
{

constexpr DWORD kBitmapBuffer = 4096;
// VOLUME_BITMAP_BUFFER starts with two 64-bit numbers, so the bits begin at byte 16 and one answer
// describes (4096 - 16) * 8 = 32640 clusters.
constexpr DWORD kBitmapHeader = 16;
constexpr DWORD kRetrievalBuffer = 64 * 1024;

// Volume handles come through the library's drive calls (a test may answer for the volume); files
// are the platform's.
struct Handle
{
    HANDLE h = INVALID_HANDLE_VALUE;
    bool volume = false;
    Handle() = default;
    explicit Handle(HANDLE handle, bool isVolume = false) : h(handle), volume(isVolume)
    {
    }
    ~Handle()
    {
        close();
    }
    void close()
    {
        if (h != INVALID_HANDLE_VALUE && h != nullptr)
            volume ? DiskCalls().CloseHandle(h) : CloseHandle(h);
        h = INVALID_HANDLE_VALUE;
    }
    bool valid() const
    {
        return h != INVALID_HANDLE_VALUE && h != nullptr;
    }
};

std::wstring systemFolder()
{
    WCHAR folder[MAX_PATH + 1] = {};
    UINT length = GetSystemDirectoryW(folder, MAX_PATH);
    return length == 0 || length > MAX_PATH ? std::wstring() : std::wstring(folder, length);
}

// "\\?\Volume{GUID}" of a mount name such as "C:\", without its trailing backslash.
std::wstring volumeName(const std::wstring &mount, DWORD *error)
{
    WCHAR name[MAX_PATH + 1] = {};
    if (!GetVolumeNameForVolumeMountPointW(mount.c_str(), name, MAX_PATH))
    {
        *error = GetLastError();
        return L"";
    }
    std::wstring text = name;
    // With the backslash CreateFileW would open the volume's root directory, not the volume, and
    // the volume control codes need the latter.
    if (!text.empty() && text.back() == L'\\')
        text.pop_back();
    return text;
}

// The bitmap of the volume read in chunks as the search passes through it.
class BitmapReader
{
  public:
    // The handle is borrowed, so it has to stay open as long as the reader is used. start() must
    // succeed before the search begins, because it is what sets the cluster total.
    explicit BitmapReader(HANDLE volume) : volume_(volume)
    {
    }
    // False when a chunk cannot be read. *bit is the cluster's bit (set = in use).
    bool bit(ULONGLONG lcn, bool *inUse)
    {
        if (!loaded_ || lcn < first_ || lcn >= first_ + count_)
            if (!load(lcn))
                return false;
        // Counted from the chunk's own start. With first_ = 8192, cluster 8205 has index 13: byte
        // 1 after the header, bit 5, the lowest bit standing for the lowest cluster.
        const ULONGLONG index = lcn - first_;
        *inUse = (buffer_[kBitmapHeader + index / 8] >> (index % 8)) & 1;
        return true;
    }
    // The byte holding `lcn`'s bit, and how many of its bits lie on the volume.
    bool byte(ULONGLONG lcn, BYTE *value)
    {
        // The byte is handed out unmasked, even where its upper bits lie past the last cluster, so
        // both callers compare their clusters with clusters() themselves.
        if (!loaded_ || lcn < first_ || lcn >= first_ + count_)
            if (!load(lcn))
                return false;
        *value = buffer_[kBitmapHeader + (lcn - first_) / 8];
        return true;
    }
    ULONGLONG clusters() const
    {
        return total_;
    }
    bool start()
    {
        return load(0);
    }

  private:
    bool load(ULONGLONG lcn)
    {
        STARTING_LCN_INPUT_BUFFER in{};
        in.StartingLcn.QuadPart = LONGLONG(lcn & ~ULONGLONG(7));
        std::memset(buffer_, 0, sizeof(buffer_));
        DWORD bytes = 0;
        // ERROR_MORE_DATA is the normal result on a volume larger than one chunk: the buffer is
        // then full and usable, and the rest is fetched by later calls.
        if (!DiskCalls().DeviceIoControl(volume_, FSCTL_GET_VOLUME_BITMAP, &in, sizeof(in), buffer_,
                                         sizeof(buffer_), &bytes, nullptr) &&
            GetLastError() != ERROR_MORE_DATA)
            return false;
        auto answer = reinterpret_cast<const VOLUME_BITMAP_BUFFER *>(buffer_);
        first_ = ULONGLONG(answer->StartingLcn.QuadPart);
        const ULONGLONG size = ULONGLONG(answer->BitmapSize.QuadPart);
        // BitmapSize counts from the chunk's start to the end of the volume, so just the first
        // answer, taken at cluster 0, gives the total. On 100000 clusters a chunk at 32640 reports
        // 67360.
        if (first_ == 0 && !loaded_)
            total_ = size;
        count_ = std::min<ULONGLONG>(size, ULONGLONG(kBitmapBuffer - kBitmapHeader) * 8);
        loaded_ = true;
        return lcn >= first_ && lcn < first_ + count_;
    }

    HANDLE volume_;
    BYTE buffer_[kBitmapBuffer];
    ULONGLONG first_ = 0, count_ = 0, total_ = 0;
    bool loaded_ = false;
};

// The next free-run start at or after `a`: a byte whose top bit is set is passed over, a byte of 0
// starts at once, otherwise the clear bits that run down from the top bit. -1 past the end.
bool freeRunStart(BitmapReader &bitmap, ULONGLONG a, LONGLONG *start)
{
    // Holds the search to a in the first byte; for later bytes the loop sets it to 0. Thus the
    // result never lies before a, and the caller's scan moves forward.
    ULONG low = ULONG(a % 8);
    for (ULONGLONG at = a; at < bitmap.clusters(); low = 0)
    {
        BYTE b = 0;
        if (!bitmap.byte(at, &b))
            return false;
        const ULONGLONG base = at - at % 8;
        if (!(b & 0x80))
        {
            if (b == 0)
            {
                *start = LONGLONG(at);
                return true;
            }
            // Walks down from bit 7 while the next lower bit is clear. A byte of 0x0F at cluster 8
            // gives bit 4, cluster 12; starting from cluster 14 it stops at bit 6 and gives 14. A
            // gap that closes inside the byte, such as the middle of 0xC3, is not reported; it has
            // seven clusters at most.
            int bit = 7;
            while (bit > int(low) && !(b & (1 << (bit - 1))))
                --bit;
            const ULONGLONG found = base + ULONGLONG(bit);
            // The last byte may cover numbers past the end: with 100 clusters it spans 96 to 103,
            // and a run found at 100 is none.
            if (found < bitmap.clusters())
            {
                *start = LONGLONG(found);
                return true;
            }
        }
        at = base + 8;
    }
    *start = -1;
    return true;
}

// The first used cluster at or after `s`; the cluster count past the end.
bool freeRunEnd(BitmapReader &bitmap, ULONGLONG s, ULONGLONG *end)
{
    for (ULONGLONG at = s; at < bitmap.clusters(); ++at)
    {
        BYTE whole = 0;
        // Skips a free byte in one step: 7 here and 1 from the loop. From cluster 12, clusters 12
        // to 15 are tested singly, then a zero byte takes the search from 16 to 24. If byte()
        // fails, the single-bit test below tries again and decides.
        if (at % 8 == 0 && at + 8 <= bitmap.clusters() && bitmap.byte(at, &whole) && whole == 0)
        {
            at += 7;
            continue;
        }
        bool inUse = false;
        if (!bitmap.bit(at, &inUse))
            return false;
        if (inUse)
        {
            *end = at;
            return true;
        }
    }
    *end = bitmap.clusters();
    return true;
}

// The privilege a volume's handle for its bitmap and moves needs, enabled in the process token.
bool enableManageVolume()
{
    HANDLE token = nullptr;
    // The current process's pseudo handle is the value -1.
    if (!OpenProcessToken(INVALID_HANDLE_VALUE, TOKEN_ADJUST_PRIVILEGES | TOKEN_QUERY, &token))
    {
        DM_LOG(L"Failed to open the process token. err=%d\n", GetLastError());
        return false;
    }
    TOKEN_PRIVILEGES privileges{};
    privileges.PrivilegeCount = 1;
    privileges.Privileges[0].Attributes = SE_PRIVILEGE_ENABLED;
    bool ok = LookupPrivilegeValueW(nullptr, SE_MANAGE_VOLUME_NAME, &privileges.Privileges[0].Luid) != FALSE;
    // AdjustTokenPrivileges returns success even if the token lacks the privilege and shows that
    // just by ERROR_NOT_ALL_ASSIGNED, so the last error is read as well.
    if (!ok)
        DM_LOG(L"Failed to lookup the Privilege Value. err=%d\n", GetLastError());
    else if (!AdjustTokenPrivileges(token, FALSE, &privileges, sizeof(privileges), nullptr, nullptr) ||
             GetLastError() == ERROR_NOT_ALL_ASSIGNED)
    {
        DM_LOG(L"Failed to adjust the token privilege level. err=%d\n", GetLastError());
        ok = false;
    }
    CloseHandle(token);
    return ok;
}

} // namespace

// The result of init is not kept. openDump and createSysFile test the sector and cluster sizes for
// zero instead and refuse to work without them.
CQuorDump::CQuorDump()
{
    init();
}

CQuorDump::~CQuorDump()
{
    closeDump();
}

// The index is a file's identity: creating, opening and deleting rebuild the path from it, so a
// changed name here would leave existing files behind. Empty when the system folder is unknown.
std::wstring CQuorDump::dumpFileName(int index)
{
    std::wstring folder = systemFolder();
    if (folder.empty())
        return L"";
    if (folder.back() != L'\\')
        folder += L'\\';
    return folder + L"PelmoraDump" + std::to_wstring(index) + L".Dat";
}

ULONG CQuorDump::init()
{
    std::wstring install;
    if (QuorReadInstallPath(install))
    {
        // Appended without a separator, so the stored install path has to end in a backslash. With
        // an empty image path createSysFile writes a marker instead.
        install += L"QBRIMG.bin";
        m_strImagePath = install;
    }
    const std::wstring first = dumpFileName(0);
    if (first.size() < 3)
    {
        DM_LOG(L"CQuorDump::init() No system folder");
        return QUOR_DUMP_E_VOLUME_INFO;
    }
    m_strVolumeRoot = first.substr(0, 3);
    QUOR_DUMP_VOLUME volume{};
    ULONG result = getVolumeInfo(m_strVolumeRoot, &volume);
    if (result != QUOR_DUMP_OK)
        return result;
    m_ulSectorsPerCluster = volume.sectorsPerCluster;
    m_ulBytesPerSector = volume.bytesPerSector;
    m_ullVolumeStart = volume.startSector;
    // 8 MiB in sectors, cut into pieces no file exceeds.
    ULONG left = (QUOR_DUMP_BYTES + m_ulBytesPerSector - 1) / m_ulBytesPerSector;
    const ULONG piece = m_ulSectorsPerCluster * QUOR_DUMP_CLUSTERS_PER_FILE;
    m_sizes.clear();
    // With 512-byte sectors 8 MiB is 16384 sectors; if a piece were 10000, the files would get
    // 10000 and 6384. When the file limit is reached first, the plan falls short, and
    // createSysFiles finds clusters left over and fails.
    while (left > 0 && m_sizes.size() < QUOR_DUMP_FILE_MAX)
    {
        m_sizes.push_back(std::min(left, piece));
        left -= m_sizes.back();
    }
    m_iFileCount = int(m_sizes.size());
    DM_LOG(L"CQuorDump::init() VolumeName=%s sectors per cluster = %d", m_strVolumeRoot.c_str(),
           m_ulSectorsPerCluster);
    return QUOR_DUMP_OK;
}

ULONG CQuorDump::getVolumeInfo(const std::wstring &root, QUOR_DUMP_VOLUME *volume)
{
    DWORD spc = 0, bps = 0, freeClusters = 0, totalClusters = 0;
    if (!GetDiskFreeSpaceW(root.c_str(), &spc, &bps, &freeClusters, &totalClusters) || spc == 0 || bps == 0)
    {
        DM_LOG(L"Failed to call GetDiskFreeSpace.err = %d", GetLastError());
        return QUOR_DUMP_E_VOLUME_INFO;
    }
    DWORD error = 0;
    std::wstring name = volumeName(root, &error);
    if (name.empty())
    {
        DM_LOG(L"Could not get a volume name of %s:.err=%d", root.c_str(), error);
        return QUOR_DUMP_E_VOLUME_INFO;
    }
    Handle handle(CreateFileW(name.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                              OPEN_EXISTING, 0, nullptr));
    if (!handle.valid())
    {
        DM_LOG(L"Failed to open volume %s err=%d", name.c_str(), GetLastError());
        return QUOR_DUMP_E_VOLUME_INFO;
    }
    // VOLUME_DISK_EXTENTS declares room for one extent, but a volume spread over several disks
    // reports more and would fail the call; the raw bytes give it space.
    union {
        VOLUME_DISK_EXTENTS extents;
        BYTE raw[4096];
    } answer{};
    DWORD bytes = 0;
    if (!DeviceIoControl(handle.h, IOCTL_VOLUME_GET_VOLUME_DISK_EXTENTS, nullptr, 0, &answer, sizeof(answer),
                         &bytes, nullptr) ||
        answer.extents.NumberOfDiskExtents == 0)
    {
        DM_LOG(L"Failed to get disk extents. err = %d", GetLastError());
        return QUOR_DUMP_E_VOLUME_INFO;
    }
    const DISK_EXTENT &e = answer.extents.Extents[0];
    volume->sectorsPerCluster = spc;
    volume->bytesPerSector = bps;
    volume->diskNumber = e.DiskNumber;
    volume->startSector = ULONGLONG(e.StartingOffset.QuadPart) / bps;
    volume->sectors = ULONGLONG(e.ExtentLength.QuadPart) / bps;
    DM_LOG(L"CQuorDump::getVolumeInfo() Volume starting offset = %I64d length = %I64d", volume->startSector,
           volume->sectors);
    return QUOR_DUMP_OK;
}

// The caller owns the handle and has to close it through DiskCalls, which a Handle built with true
// does. Sharing for reading and writing is needed because the running system has files open on the
// volume.
HANDLE CQuorDump::openVolume(const std::wstring &mountName)
{
    DWORD error = 0;
    std::wstring name = volumeName(mountName, &error);
    if (name.empty())
    {
        DM_LOG(L"CQuorDump::openVolume() Invalid mount name length");
        return INVALID_HANDLE_VALUE;
    }
    HANDLE volume =
        DiskCalls().CreateFileW(name.c_str(), GENERIC_READ | GENERIC_WRITE,
                                FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
    if (volume == INVALID_HANDLE_VALUE)
        DM_LOG(L"CQuorDump::openVolume() Failed to open the volume %s. err=%d", name.c_str(), GetLastError());
    return volume;
}

// Walks the bitmap from cluster 0, alternating between the start and the end of free runs, and
// keeps those of at least minimumClusters. runs is empty on failure, and createSysFile treats a
// nonzero result as failure.
ULONG CQuorDump::searchFreeClusters(const std::wstring &root, ULONG minimumClusters,
                                    std::vector<QUOR_FREE_RUN> &runs)
{
    DM_LOG(L"CQuorDump::searchFreeClusters() IN");
    runs.clear();
    Handle volume(openVolume(root), true);
    if (!volume.valid())
    {
        DWORD error = GetLastError() ? GetLastError() : ERROR_INVALID_NAME;
        DM_LOG(L"CQuorDump::searchFreeClusters() Failed to open volume %s err=%d\n", root.c_str(), error);
        return error;
    }
    std::unique_ptr<BitmapReader> bitmap(new (std::nothrow) BitmapReader(volume.h));
    if (!bitmap || !bitmap->start())
        return QUOR_DUMP_E_BITMAP;
    std::vector<QUOR_FREE_RUN> found;
    for (ULONGLONG at = 0;;)
    {
        LONGLONG start = -1;
        if (!freeRunStart(*bitmap, at, &start))
            return QUOR_DUMP_E_BITMAP;
        if (start < 0)
            break;
        ULONGLONG end = 0;
        if (!freeRunEnd(*bitmap, ULONGLONG(start), &end))
            return QUOR_DUMP_E_BITMAP;
        if (end - ULONGLONG(start) >= minimumClusters)
            found.push_back({ULONGLONG(start), end - ULONGLONG(start)});
        // end is a used cluster or the cluster count. From a used one freeRunStart can return just
        // later clusters, and from the count it returns -1, so the loop ends.
        at = end;
    }
    // The longest first (of equal ones the one found first), at most four.
    std::stable_sort(found.begin(), found.end(),
                     [](const QUOR_FREE_RUN &a, const QUOR_FREE_RUN &b) { return a.clusters > b.clusters; });
    if (found.size() > QUOR_DUMP_FILE_MAX)
        found.resize(QUOR_DUMP_FILE_MAX);
    runs = found;
    return QUOR_DUMP_OK;
}

// Moves the whole file from its first cluster to a free run, which must be at least clusters long.
// No handle without read sharing may be open on the file, or the open here fails. The results 3, 4
// and 5 tell the failed step and are not Windows errors.
ULONG CQuorDump::moveFile(const std::wstring &path, ULONGLONG targetLcn, ULONGLONG clusters)
{
    DM_LOG(L"CQuorDump::moveFile() IN");
    Handle file(CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr));
    if (!file.valid())
    {
        DM_LOG(L"Failed to open file %s", path.c_str());
        return 3;
    }
    Handle volume(openVolume(path.substr(0, 3)), true);
    if (!volume.valid())
    {
        DM_LOG(L"CQuorDump::moveFile() Failed to open the volume");
        return 5;
    }
    DM_LOG(L"CQuorDump::moveFile() moveFile to %I64d", targetLcn);
    MOVE_FILE_DATA move{};
    move.FileHandle = file.h;
    move.StartingVcn.QuadPart = 0;
    move.StartingLcn.QuadPart = LONGLONG(targetLcn);
    move.ClusterCount = DWORD(clusters);
    DWORD bytes = 0;
    if (!DiskCalls().DeviceIoControl(volume.h, FSCTL_MOVE_FILE, &move, sizeof(move), nullptr, 0, &bytes,
                                     nullptr))
    {
        DM_LOG(L"CQuorDump::moveFile() Failed to move the file. err=%d", GetLastError());
        return 4;
    }
    DM_LOG(L"CQuorDump::moveFile() Moved. LBA=%I64d", targetLcn);
    return 0;
}

// Lists a file's pieces in file order, merging neighbours. It returns 0 even on failure; callers
// have to look at extents, which is then empty.
ULONG CQuorDump::analyzeFile(HANDLE file, std::vector<QUOR_FILE_EXTENT> &extents, ULONGLONG *totalClusters)
{
    extents.clear();
    *totalClusters = 0;
    std::unique_ptr<BYTE[]> buffer(new (std::nothrow) BYTE[kRetrievalBuffer]());
    if (!buffer)
        return 0;
    STARTING_VCN_INPUT_BUFFER in{};
    DWORD bytes = 0;
    // ERROR_MORE_DATA means a file with more extents than the buffer holds. The part received is
    // still read, and fits keeps the loop inside the buffer.
    if (!DeviceIoControl(file, FSCTL_GET_RETRIEVAL_POINTERS, &in, sizeof(in), buffer.get(), kRetrievalBuffer,
                         &bytes, nullptr) &&
        GetLastError() != ERROR_MORE_DATA)
    {
        DM_LOG(L"CQuorDump::analyzeFile() Failed to call FSCTL_GET_RETRIEVAL_POINTERS. err=%d",
               GetLastError());
        return 0;
    }
    auto answer = reinterpret_cast<const RETRIEVAL_POINTERS_BUFFER *>(buffer.get());
    const DWORD fits =
        DWORD((kRetrievalBuffer - offsetof(RETRIEVAL_POINTERS_BUFFER, Extents)) / sizeof(answer->Extents[0]));
    ULONGLONG previous = ULONGLONG(answer->StartingVcn.QuadPart);
    for (DWORD i = 0; i < std::min(answer->ExtentCount, fits); ++i)
    {
        // An entry gives where the next one starts, so a length is a difference. From VCN 0,
        // entries (100, LCN 5000) and (150, LCN 5100) are 100 and 50 clusters, and as 5000 + 100 =
        // 5100 they merge into one extent of 150.
        const ULONGLONG next = ULONGLONG(answer->Extents[i].NextVcn.QuadPart);
        if (next == 0 || next <= previous)
            break;
        const ULONGLONG lcn = ULONGLONG(answer->Extents[i].Lcn.QuadPart), clusters = next - previous;
        previous = next;
        if (!extents.empty() && extents.back().lcn + extents.back().clusters == lcn)
            extents.back().clusters += clusters;
        else
            extents.push_back({lcn, clusters});
        *totalClusters += clusters;
    }
    return 0;
}

ULONG CQuorDump::requiredClusters() const
{
    if (!m_ulBytesPerSector || !m_ulSectorsPerCluster)
        return 0;
    // Both divisions round up. With 512-byte sectors and 8 per cluster, 8 MiB gives 16384 sectors
    // and 2048 clusters.
    const ULONG sectors = (QUOR_DUMP_BYTES + m_ulBytesPerSector - 1) / m_ulBytesPerSector;
    return (sectors + m_ulSectorsPerCluster - 1) / m_ulSectorsPerCluster;
}

// Makes one file that lies in a single extent: look for space, create at full size, fill, measure,
// and if fragmented move once and measure again. *assigned stays 0 unless the result is
// QUOR_DUMP_OK.
ULONG CQuorDump::createSysFile(const std::wstring &path, ULONG clusters, ULONG *assigned)
{
    DM_LOG(L"CQuorDump::createSysFile() IN name = %s", path.c_str());
    *assigned = 0;
    if (!m_ulBytesPerSector || !m_ulSectorsPerCluster)
        return QUOR_DUMP_NO_AREA;
    std::vector<QUOR_FREE_RUN> runs;
    if (ULONG result = searchFreeClusters(m_strVolumeRoot, clusters, runs))
        return result;
    ULONGLONG found = 0;
    for (const QUOR_FREE_RUN &r : runs)
        found += r.clusters;
    if (found < clusters)
    {
        DM_LOG(L"CQuorDump::createSysFile() No free area found. max=%I64d",
               runs.empty() ? 0 : runs[0].clusters);
        return QUOR_DUMP_NO_AREA;
    }
    {
        // Opened without sharing, so the block closes it before the loop below opens the path
        // again. CREATE_ALWAYS with normal attributes is refused for a file that is hidden or
        // system, as a finished dump file is, so old ones have to be deleted first.
        Handle file(CreateFileW(path.c_str(), GENERIC_ALL, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL,
                                nullptr));
        if (!file.valid())
        {
            DWORD error = GetLastError();
            DM_LOG(L"CQuorDump::createSysFile() Failed to create a file. err=%d", error);
            return error;
        }
        LARGE_INTEGER end;
        end.QuadPart = LONGLONG(ULONGLONG(m_ulBytesPerSector) * m_ulSectorsPerCluster * clusters);
        if (!SetFilePointerEx(file.h, end, nullptr, FILE_BEGIN))
        {
            DWORD error = GetLastError();
            DM_LOG(L"CQuorDump::createSysFile() Failed to move the file pointer. err=%d", error);
            // The exclusive handle would block the deletion, and the error was saved because these
            // calls can change it.
            file.close();
            DeleteFileW(path.c_str());
            return error;
        }
        if (!SetEndOfFile(file.h))
        {
            DWORD error = GetLastError();
            DM_LOG(L"CQuorDump::createSysFile() Failed to set the file pointer");
            file.close();
            DeleteFileW(path.c_str());
            return error;
        }
        // Setting the size left the pointer at the end; without this the content would be appended
        // behind the reserved size.
        LARGE_INTEGER zero{};
        SetFilePointerEx(file.h, zero, nullptr, FILE_BEGIN);
        bool copied = false;
        DWORD error = 0;
        if (!m_strImagePath.empty())
        {
            Handle image(
                CreateFileW(m_strImagePath.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr));
            if (image.valid())
            {
                BYTE piece[4096];
                // A read shorter than 4096 bytes ends the copy: an image of 10000 bytes takes
                // reads of 4096, 4096 and 1808; one of 8192 takes a third read of 0.
                for (DWORD got = sizeof(piece); got == sizeof(piece);)
                {
                    got = 0;
                    if (!ReadFile(image.h, piece, sizeof(piece), &got, nullptr))
                        break;
                    DWORD written = 0;
                    if (got)
                        WriteFile(file.h, piece, got, &written, nullptr);
                }
                copied = true;
            }
            else
                error = GetLastError();
        }
        if (!copied)
        {
            const char marker[] = "$QUORDMP";
            DWORD written = 0;
            WriteFile(file.h, marker, 8, &written, nullptr);
        }
        if (!copied && !m_strImagePath.empty())
            DM_LOG(L"CQuorDump::createSysFile() No init file(err:%d). File %s created", error, path.c_str());
        else
            DM_LOG(L"CQuorDump::createSysFile() File %s created", path.c_str());
    }
    // Runs twice at most. The first pass may move the file, the second judges where the move put
    // it.
    for (bool moved = false;;)
    {
        std::vector<QUOR_FILE_EXTENT> extents;
        ULONGLONG total = 0;
        {
            Handle file;
            for (int attempt = 0;; ++attempt)
            {
                file.h = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0,
                                     nullptr);
                if (file.valid() || GetLastError() == ERROR_FILE_NOT_FOUND || attempt == 5)
                    break;
                Sleep(1000);
            }
            if (!file.valid())
            {
                DWORD error = GetLastError();
                DM_LOG(L"CQuorDump::analyzeFile() Open file retry over.");
                DeleteFileW(path.c_str());
                return error ? error : QUOR_DUMP_NO_AREA;
            }
            analyzeFile(file.h, extents, &total);
        } // the file's own handle is closed before it is moved or deleted
        if (extents.size() == 1)
        {
            DM_LOG(
                L"CQuorDump::createSysFile() The dump file allocation succeeded. LCN start=%I64d size=%I64d",
                extents[0].lcn, extents[0].clusters);
            DM_LOG(L"CQuorDump::createSysFile() LBA start=%I64d size=%I64d",
                   m_ulSectorsPerCluster * extents[0].lcn + m_ullVolumeStart,
                   m_ulSectorsPerCluster * extents[0].clusters);
            // These attributes have to be undone later: openDumpFiles drops the read-only one
            // before opening, and deleteSysFiles replaces them before deleting.
            SetFileAttributesW(path.c_str(),
                               FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_READONLY);
            *assigned = ULONG(total);
            return QUOR_DUMP_OK;
        }
        if (extents.empty())
        {
            DM_LOG(L"CQuorDump::createSysFile() No lcn info.");
            DeleteFileW(path.c_str());
            return QUOR_DUMP_NO_AREA;
        }
        DM_LOG(L"CQuorDump::createSysFile() Created file is fragmented. size = %d", ULONG(extents.size()));
        for (size_t i = 0; i < extents.size(); ++i)
            DM_LOG(L"CQuorDump::createSysFile() LCN%d start=%I64d size=%I64d", ULONG(i), extents[i].lcn,
                   extents[i].clusters);
        if (moved)
        {
            DM_LOG(L"CQuorDump::createSysFile() Failed to move the file.");
            DeleteFileW(path.c_str());
            return QUOR_DUMP_NO_AREA;
        }
        moved = true;
        // Searched afresh, because the new file now occupies clusters that were free in the first
        // search. The length is what the file really takes, not what was asked for.
        if (ULONG result = searchFreeClusters(m_strVolumeRoot, ULONG(total), runs))
        {
            DM_LOG(L"CQuorDump::createSysFile() No free space found for a dump");
            DeleteFileW(path.c_str());
            return result;
        }
        if (runs.empty() || runs[0].clusters < total)
        {
            DM_LOG(L"CQuorDump::createSysFile() No free space found for a dump. max=%I64d",
                   runs.empty() ? 0 : runs[0].clusters);
            DeleteFileW(path.c_str());
            return ERROR_DISK_FULL;
        }
        if (ULONG result = moveFile(path, runs[0].firstLcn, total))
        {
            DM_LOG(L"CQuorDump::createSysFile() Failed to move the file. err=%d", result);
            DeleteFileW(path.c_str());
            return result;
        }
    }
}

// Builds the whole set or fails and deletes what was made. What is left to reserve goes down by
// the clusters each file really got, and the file count from init limits the number of files.
ULONG CQuorDump::createSysFiles()
{
    DM_LOG(L"CQuorDump::createSysFiles() IN");
    ULONG left = requiredClusters();
    DM_LOG(L"CQuorDump::createSysFile() SectorsPerCluster = %d Required Cluster = %d", m_ulSectorsPerCluster,
           left);
    ULONG result = QUOR_DUMP_OK;
    for (int i = 0; i < m_iFileCount && left > 0; ++i)
    {
        ULONG assigned = 0;
        result =
            createSysFile(dumpFileName(i), std::min<ULONG>(left, QUOR_DUMP_CLUSTERS_PER_FILE), &assigned);
        if (result != QUOR_DUMP_OK)
            break;
        // A file may come out larger than the rest; min keeps the unsigned count from wrapping.
        left -= std::min(left, assigned);
        DM_LOG(L"CQuorDump::createSysFiles() dump file created. assigned size = %d clusters.", assigned);
        DM_LOG(L"CQuorDump::createSysFiles() dump file created. unassigned size = %d clusters.", left);
    }
    // Unknown geometry makes the requirement 0, so the loop does not run and left is 0; the second
    // test keeps that from passing as success.
    if (left > 0 || requiredClusters() == 0)
    {
        DM_LOG(L"CQuorDump::allocateDumpFile() IN");
        deleteSysFiles();
        return result != QUOR_DUMP_OK ? result : QUOR_DUMP_NO_AREA;
    }
    return QUOR_DUMP_OK;
}

ULONG CQuorDump::deleteSysFiles()
{
    bool anyLeft = false;
    // Goes through the full range of indexes and not just m_iFileCount, so files from a plan with
    // more pieces go too. A missing file is no error.
    for (int i = 0; i < QUOR_DUMP_FILE_MAX; ++i)
    {
        const std::wstring path = dumpFileName(i);
        WIN32_FIND_DATAW data;
        HANDLE find = path.empty() ? INVALID_HANDLE_VALUE : FindFirstFileW(path.c_str(), &data);
        if (find == INVALID_HANDLE_VALUE)
        {
            DM_LOG(L"CQuorDump::deleteSysFiles() Could not find  the file[%s] attr. err=%d.", path.c_str(),
                   GetLastError());
            continue;
        }
        FindClose(find);
        // DeleteFileW refuses a read-only file, and createSysFile made it one.
        if (!SetFileAttributesW(path.c_str(), FILE_ATTRIBUTE_ARCHIVE))
            DM_LOG(L"CQuorDump::deleteSysFiles() Failed to change file[%s] attr. err=%d.", path.c_str(),
                   GetLastError());
        bool deleted = false;
        for (int attempt = 0; attempt < 3 && !deleted; ++attempt)
        {
            deleted = DeleteFileW(path.c_str()) != FALSE;
            if (!deleted)
            {
                DM_LOG(L"CQuorDump::deleteSysFiles() Failed to delete file[%s] attr. err=%d.", path.c_str(),
                       GetLastError());
                Sleep(1000);
            }
        }
        if (deleted)
            DM_LOG(L"CQuorDump::deleteSysFiles() File[%s] has been deleted.", path.c_str());
        // Any file that stays is reported, not only the last one looked at.
        anyLeft = anyLeft || !deleted;
    }
    return anyLeft ? QUOR_DUMP_E_DELETE : QUOR_DUMP_OK;
}

// Takes the planned files exclusively and records where each lies. A file that is missing or stays
// locked ends the loop without an error result; openDump notices by comparing the number of areas
// with m_iFileCount.
ULONG CQuorDump::openDumpFiles(ULONG access)
{
    DM_LOG(L"CQuorDump::openDumpFiles() IN");
    if (m_hVolume == INVALID_HANDLE_VALUE)
    {
        if (!enableManageVolume())
            return QUOR_DUMP_E_VOLUME_OPEN;
        // The system volume: the one the dump files live on.
        const std::wstring name =
            L"\\\\.\\" + (m_strVolumeRoot.size() >= 2 ? m_strVolumeRoot.substr(0, 2) : L"C:");
        m_hVolume = CreateFileW(name.c_str(), GENERIC_READ | GENERIC_WRITE,
                                FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
        if (m_hVolume == INVALID_HANDLE_VALUE)
        {
            DM_LOG(L"Failed to open the volume. err=%d\n", GetLastError());
            return QUOR_DUMP_E_VOLUME_OPEN;
        }
    }
    else
        DM_LOG(L"CQuorDump::openDumpFiles() system volume opened");
    // Earlier handles go first, since they were opened without sharing and would make the new
    // opens fail.
    for (QUOR_DUMP_FILE_AREA &a : m_areas)
        if (a.file != INVALID_HANDLE_VALUE)
            CloseHandle(a.file);
    m_areas.clear();
    for (int i = 0; i < m_iFileCount; ++i)
    {
        const std::wstring path = dumpFileName(i);
        DM_LOG(L"CQuorDump::openDumpFiles() dump file = %s", path.c_str());
        DWORD attributes = GetFileAttributesW(path.c_str());
        if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_READONLY))
        {
            DM_LOG(L"CQuorDump::adjustFileAttrib() Drop readonly flag");
            SetFileAttributesW(path.c_str(), attributes & ~DWORD(FILE_ATTRIBUTE_READONLY));
        }
        HANDLE file = INVALID_HANDLE_VALUE;
        bool gaveUp = false;
        for (int attempt = 0;; ++attempt)
        {
            file =
                CreateFileW(path.c_str(), access, 0, nullptr, OPEN_EXISTING, FILE_FLAG_NO_BUFFERING, nullptr);
            if (file != INVALID_HANDLE_VALUE)
                break;
            if (GetLastError() == ERROR_FILE_NOT_FOUND)
            {
                DM_LOG(L"CQuorDump::openDumpFiles() Dump file not found");
                gaveUp = true;
                break;
            }
            if (attempt == 4)
            {
                DM_LOG(L"CQuorDump::openDumpFiles() Open dump file retry over");
                gaveUp = true;
                break;
            }
            Sleep(1000);
        }
        if (gaveUp)
            break;
        DM_LOG(L"CQuorDump::openDumpFiles() the dump file[%s] opened", path.c_str());
        std::vector<QUOR_FILE_EXTENT> extents;
        ULONGLONG total = 0;
        analyzeFile(file, extents, &total);
        // Starts as fragmented with no address and is corrected when the file proves to be one
        // extent, so a failed analysis also counts as fragmented. The area owns the handle from
        // here on.
        QUOR_DUMP_FILE_AREA area{ULONG(i), 0, 0, file, 1};
        if (extents.size() == 1)
        {
            // Cluster to disk address: cluster 1000 with 8 sectors per cluster on a volume
            // starting at sector 2048 is sector 10048.
            area.firstLba = ULONGLONG(m_ulSectorsPerCluster) * extents[0].lcn + m_ullVolumeStart;
            area.sectors = ULONG(ULONGLONG(m_ulSectorsPerCluster) * extents[0].clusters);
            area.fragmented = 0;
        }
        m_areas.push_back(area);
    }
    // After this the position in m_areas need not equal the file index, which is why areas carry
    // fileIndex. ioDump writes to the first, that is the lowest address.
    std::stable_sort(
        m_areas.begin(), m_areas.end(),
        [](const QUOR_DUMP_FILE_AREA &a, const QUOR_DUMP_FILE_AREA &b) { return a.firstLba < b.firstLba; });
    return QUOR_DUMP_OK;
}

// Accepts the set just if the planned number of files is there, each unfragmented and large
// enough. Otherwise it is deleted, created and opened once more; a second failure is final.
ULONG CQuorDump::openDump(ULONG access, ULONG)
{
    if (!m_ulBytesPerSector || !m_ulSectorsPerCluster)
    {
        DM_LOG(L"CQuorDump::openDump() No volume information");
        return QUOR_DUMP_E_VOLUME_OPEN;
    }
    for (int attempt = 0;; ++attempt)
    {
        DM_LOG(L"CQuorDump::openDump() IN");
        ULONG result = openDumpFiles(access);
        if (result == QUOR_DUMP_OK && m_iFileCount > 0 && m_areas.size() == size_t(m_iFileCount))
        {
            bool good = true;
            for (const QUOR_DUMP_FILE_AREA &a : m_areas)
            {
                const ULONG required = m_sizes[a.fileIndex];
                if (a.fragmented)
                {
                    DM_LOG(L"CQuorDump::openDump() dump%d file is fragmented", a.fileIndex);
                    good = false;
                }
                else if (a.sectors < required)
                {
                    DM_LOG(L"CQuorDump::openDump() Invalid dump%d file size.req=%d act=%d", a.fileIndex,
                           required, a.sectors);
                    good = false;
                }
                else
                    DM_LOG(L"CQuorDump::openDump() Dump%d start LBA=%d", a.fileIndex, ULONG(a.firstLba));
            }
            if (good)
            {
                DM_LOG(L"CQuorDump::openDump() dump files OK");
                return QUOR_DUMP_OK;
            }
        }
        // Has to precede deleteSysFiles: files held open without sharing cannot be deleted.
        closeDump();
        if (attempt == 1)
        {
            DM_LOG(L"CQuorDump::openDump() Re-created retry over");
            return result != QUOR_DUMP_OK ? result : QUOR_DUMP_E_VOLUME_OPEN;
        }
        DM_LOG(L"CQuorDump::allocateDumpFile() IN");
        deleteSysFiles();
        if (ULONG created = createSysFiles())
        {
            DM_LOG(L"CQuorDump::openDump() Failed to re-create dump files");
            return created;
        }
    }
}

// Writes from the start of the first area, so each call overwrites the one before. It needs a
// successful openDump whose access allowed writing.
ULONG CQuorDump::ioDump(ULONG, ULONG, ULONG sectors, const void *data)
{
    if (m_areas.empty())
    {
        DM_LOG(L"CQuorDump::ioDump() No dump files");
        return QUOR_DUMP_E_IO;
    }
    const QUOR_DUMP_FILE_AREA &first = m_areas.front();
    if (first.file == INVALID_HANDLE_VALUE)
    {
        DM_LOG(L"CQuorDump::ioDump() Dump file is not opened");
        return QUOR_DUMP_E_IO;
    }
    LARGE_INTEGER zero{};
    if (!SetFilePointerEx(first.file, zero, nullptr, FILE_BEGIN))
    {
        DM_LOG(L"CQuorDump::ioDump() Failed to set file pointer. err=%d. ", GetLastError());
        return QUOR_DUMP_E_IO;
    }
    const size_t bytes = size_t(sectors) * 512;
    if (bytes == 0 || sectors > first.sectors)
    {
        DM_LOG(L"CQuorDump::ioDump() Failed to write dump data. err=%d. ", ERROR_INVALID_PARAMETER);
        return QUOR_DUMP_E_IO;
    }
    // The file is unbuffered: the buffer is page-aligned.
    const size_t rounded = (bytes + 4095) / 4096 * 4096;
    // Just the allocation is rounded up, 4608 bytes to 8192; the write below still has the exact
    // size. Memory from _aligned_malloc must go back through _aligned_free, hence the deleter.
    std::unique_ptr<BYTE, decltype(&_aligned_free)> buffer(
        static_cast<BYTE *>(_aligned_malloc(rounded, 4096)), &_aligned_free);
    if (!buffer)
        return QUOR_DUMP_E_IO;
    std::memcpy(buffer.get(), data, bytes);
    DWORD written = 0;
    if (!WriteFile(first.file, buffer.get(), DWORD(bytes), &written, nullptr) || written != bytes)
    {
        DM_LOG(L"CQuorDump::ioDump() Failed to write dump data. err=%d. ", GetLastError());
        return QUOR_DUMP_E_IO;
    }
    DM_LOG(L"CQuorDump::ioDump() success.  ");
    return QUOR_DUMP_OK;
}

ULONG CQuorDump::closeDump()
{
    DM_LOG(L"CQuorDump::closeDump() IN");
    if (m_hVolume != INVALID_HANDLE_VALUE)
        CloseHandle(m_hVolume);
    m_hVolume = INVALID_HANDLE_VALUE;
    for (QUOR_DUMP_FILE_AREA &a : m_areas)
        if (a.file != INVALID_HANDLE_VALUE)
            CloseHandle(a.file);
    m_areas.clear();
    return QUOR_DUMP_OK;
}

// Reports areas in rising disk address, so a small capacity gets the lowest ones. The count is 0
// while no files are open.
ULONG CQuorDump::getDumpAreaInfo(QUOR_DUMP_AREA *areas, ULONG capacity)
{
    ULONG n = 0;
    for (const QUOR_DUMP_FILE_AREA &a : m_areas)
        if (n < capacity && n < QUOR_DUMP_FILE_MAX)
            areas[n++] = {a.firstLba, a.sectors};
    return n;
}

ULONG CQuorDump::writeDump(ULONG sectors, const void *data)
{
    return ioDump(0, 0, sectors, data);
}
