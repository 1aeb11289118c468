/*
 * Reads a disk's partitions and free extents through the VDS wrapper, checks them for consistency,
 * and creates, deletes or extends partitions by running DiskPart scripts. The layout is cached in
 * m_partitions and m_freeExtents: Initialize() fills them once, and GetPartitionInfo() reads them
 * again whenever a script has to be followed by a fresh view. Each script lies in a new folder
 * with restricted access and is removed after the run. Partitions of this program are recognised
 * by their MBR type, optionally also by their first sector.
 */
#include "partition_mgr.h"

#include "disk_calls.h"
#include "disk_device.h"
#include "quor_vds.h"
#include "sddl.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

namespace
{

constexpr wchar_t kScriptName[] = L"quorscr.tmp";
// Only administrators and the system may put anything into the script's folder.
constexpr wchar_t kScriptFolderSddl[] = L"D:P(A;OICI;GA;;;SY)(A;OICI;GA;;;BA)";

// Characters outside ASCII become '?'. The script lines built in this class are plain ASCII, so
// nothing is lost for them.
std::string ansi(const std::wstring &text)
{
    std::string out;
    for (wchar_t c : text)
        out += c < 0x80 ? char(c) : '?';
    return out;
}

std::wstring format(LPCWSTR fmt, ULONG a, ULONG b = 0)
{
    // The longest line, the one with a size and an id, stays under 64 characters. A longer
    // template needs a larger buffer.
    wchar_t line[64];
    std::swprintf(line, 64, fmt, a, b);
    return line;
}

// A fresh folder of its own in the temporary folder, and the script's path in it; empty with the
// error in *error when none could be made. An existing name (planted or left over) is never used.
std::wstring makeScriptFolder(DWORD *error)
{
    wchar_t temp[MAX_PATH + 1] = {};
    DWORD length = GetTempPathW(MAX_PATH, temp);
    // GetTempPathW returns 0 on failure and the needed size when the buffer is too small, so a
    // length above MAX_PATH means there is no usable path either.
    if (length == 0 || length > MAX_PATH)
    {
        *error = GetLastError();
        return L"";
    }
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(kScriptFolderSddl, SDDL_REVISION_1, &descriptor,
                                                              nullptr))
    {
        *error = GetLastError();
        return L"";
    }
    // The descriptor is passed to the creation itself, so the folder has its restricted access
    // from the first moment. Its entries are inheritable, so the script file gets them too.
    SECURITY_ATTRIBUTES attributes{sizeof(attributes), descriptor, FALSE};
    std::wstring folder;
    // The attempt number is part of the name, so a name already taken leads to another one: with
    // 0x1A2B and attempt 3 it ends in 00001A2B03. An error other than an existing name would not
    // go away with a new name and ends the loop.
    for (ULONG attempt = 0; attempt < 16; ++attempt)
    {
        wchar_t name[64];
        std::swprintf(name, 64, L"PelmoraPart%08X%02X", GetCurrentProcessId() ^ GetTickCount(), attempt);
        std::wstring candidate = std::wstring(temp) + name;
        if (CreateDirectoryW(candidate.c_str(), &attributes))
        {
            folder = candidate;
            break;
        }
        *error = GetLastError();
        if (*error != ERROR_ALREADY_EXISTS)
            break;
    }
    // The conversion function allocated the descriptor, and the caller has to release it with
    // LocalFree. All outcomes of the loop pass through here.
    LocalFree(descriptor);
    return folder.empty() ? L"" : folder + L"\\" + kScriptName;
}

// Writes the lines as ANSI text with CR LF, into a file that must not exist yet.
BOOL writeScript(const std::wstring &path, const std::vector<std::wstring> &lines, DWORD *error)
{
    HANDLE file =
        CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE)
    {
        *error = GetLastError();
        return FALSE;
    }
    std::string text;
    for (const std::wstring &line : lines)
        text += ansi(line) + "\r\n";
    DWORD written = 0;
    BOOL ok = WriteFile(file, text.data(), DWORD(text.size()), &written, nullptr) && written == text.size();
    *error = ok ? 0 : GetLastError();
    CloseHandle(file);
    return ok;
}

// The file goes first, because RemoveDirectoryW only removes an empty folder. The folder is
// removed only if the file bears the script's own name, so another path would lose just the file.
void removeScript(const std::wstring &path)
{
    if (path.empty())
        return;
    DeleteFileW(path.c_str());
    size_t slash = path.find_last_of(L'\\');
    if (slash != std::wstring::npos && path.compare(slash + 1, std::wstring::npos, kScriptName) == 0)
        RemoveDirectoryW(path.substr(0, slash).c_str());
}

// Tells whether the partition's first sector is a FAT32 boot sector with every bit inverted. It
// flips the bytes back and looks for the file system name at offset 82; the 'F' (0x46) is on the
// disk as 0xB9. A sector that cannot be read counts as no match.
BOOL invertsToFat32(const CDiskDevice *disk, const CPartitionProp &p)
{
    const ULONG bps = disk->m_ulBytesPerSector;
    // The loop and the comparison below work on the first 512 bytes, so a smaller sector would be
    // overrun.
    if (bps < 512)
        return FALSE;
    std::vector<BYTE> sector(bps, 0);
    if (!CDiskDevice::write(FALSE, ULONG(disk->m_lDiskNumber), p.getStartSector() * bps, bps, sector.data()))
    {
        DM_LOG(L"CPartitionMgr::deleteNvcPartition() Failed to read PBR.");
        return FALSE;
    }
    for (size_t i = 0; i < 512; ++i)
        sector[i] = BYTE(~sector[i]);
    if (std::memcmp(&sector[82], "FAT32   ", 8) != 0)
    {
        DM_LOG(L"CPartitionMgr::deleteNvcPartition() Partition ID is good but PBR is incorrect.");
        return FALSE;
    }
    return TRUE;
}

} // namespace

CPartitionMgr::CPartitionMgr(CDiskDevice *disk) : m_pDisk(disk)
{
}

CPartitionMgr::~CPartitionMgr() = default;

BOOL CPartitionMgr::Initialize()
{
    // Later calls return the cached layout. The flag is set only after a successful read, so a
    // failed one is tried again at the next call.
    if (m_iLayoutRead)
        return TRUE;
    DM_LOG(L"CPartitionMgr::Initialize() IN");
    if (!m_pDisk)
        return FALSE;
    // Set before the layout is read, so clean() knows the disk even when its layout cannot be
    // used.
    m_ulDiskNumber = ULONG(m_pDisk->m_lDiskNumber);
    DM_LOG(L"CPartitionMgr::Initialize() Disk number = %d", m_ulDiskNumber);
    if (!GetPartitionInfo())
        return FALSE;
    m_iLayoutRead = 1;
    return TRUE;
}

// Fills both lists from the service's records, or returns FALSE with both empty. A record that
// CPartitionProp cannot take is skipped and does not make the layout fail.
BOOL CPartitionMgr::readLayout(CDiskDevice *disk, const std::vector<VDS_PARTITION_PROP> &records,
                               const std::vector<VDS_DISK_EXTENT> &extents,
                               std::vector<CPartitionProp> &partitions,
                               std::vector<VDS_DISK_EXTENT> &freeExtents)
{
    freeExtents.clear();
    partitions.clear();
    // What the service lists must lie on the disk: a table naming more than the disk holds, or
    // partitions over each other, is not one to size or place anything by.
    if (!disk || disk->m_ulBytesPerSector == 0 || disk->m_ullSectors > ~0ULL / disk->m_ulBytesPerSector)
        return FALSE;
    const ULONGLONG diskBytes = disk->m_ullSectors * disk->m_ulBytesPerSector;
    // Comparing with the remaining room avoids the sum of offset and size, which could overflow.
    // On a disk of 1000 bytes an extent at 900 with 200 bytes fails, because only 100 remain.
    auto onDisk = [diskBytes](ULONGLONG offset, ULONGLONG size) {
        return offset <= diskBytes && size <= diskBytes - offset;
    };
    for (const VDS_DISK_EXTENT &e : extents)
    {
        if (e.type != VDS_DET_FREE)
            continue;
        if (!onDisk(e.ullOffset, e.ullSize))
        {
            DM_LOG(L"CPartitionMgr::readLayout() A free extent lies beyond the disk. offset=%I64d",
                   e.ullOffset);
            freeExtents.clear();
            return FALSE;
        }
        freeExtents.push_back(e);
    }
    for (const VDS_PARTITION_PROP &record : records)
    {
        // A start below the first full sector would cover the partition table.
        if (record.ullOffset < disk->m_ulBytesPerSector || !onDisk(record.ullOffset, record.ullSize))
        {
            DM_LOG(L"CPartitionMgr::readLayout() A partition lies beyond the disk or over its table. "
                   L"offset=%I64d",
                   record.ullOffset);
            freeExtents.clear();
            partitions.clear();
            return FALSE;
        }
        CPartitionProp p;
        if (!p.Initialize(&record, disk))
        {
            DM_LOG(L"CPartitionMgr::readLayout() Failed to init partition");
            continue;
        }
        partitions.push_back(p);
    }
    // Only a logical drive inside its extended partition may share sectors with another.
    auto container = [](const CPartitionProp &p) { return p.getMbrType() == 0x05 || p.getMbrType() == 0x0F; };
    // Types 0x05 and 0x0F are extended partitions. The inner one must lie completely inside; a
    // partial overlap is refused even with an extended partition.
    auto holds = [&](const CPartitionProp &outer, const CPartitionProp &inner) {
        return container(outer) && outer.getStartSector() <= inner.getStartSector() &&
               inner.getStartSector() + inner.getSizeInSectors() <=
                   outer.getStartSector() + outer.getSizeInSectors();
    };
    for (size_t i = 0; i < partitions.size(); ++i)
        for (size_t j = i + 1; j < partitions.size(); ++j)
        {
            const CPartitionProp &a = partitions[i], &b = partitions[j];
            // The end is exclusive: a partition at 2048 with 1000 sectors does not meet one that
            // starts at 3048.
            const bool meet = a.getStartSector() < b.getStartSector() + b.getSizeInSectors() &&
                              b.getStartSector() < a.getStartSector() + a.getSizeInSectors();
            if (meet && !holds(a, b) && !holds(b, a))
            {
                DM_LOG(L"CPartitionMgr::readLayout() Partitions overlap. offset=0x%I64x", b.getStartSector());
                freeExtents.clear();
                partitions.clear();
                return FALSE;
            }
        }
    return TRUE;
}

// Reads the layout anew at each call and replaces the contents of m_partitions, so pointers and
// indexes into the list from before must not be used afterwards. If the query itself fails, the
// old lists stay; if the records are refused, both lists are empty.
BOOL CPartitionMgr::GetPartitionInfo()
{
    DM_LOG(L"CPartitionMgr::GetPartitionInfo() IN");
    if (!m_pDisk)
        return FALSE;
    CQuorVds *vds = QuorVdsInstance();
    DM_LOG(L"CPartitionMgr::GetPartitionInfo() disk number = %d", m_pDisk->m_lDiskNumber);
    std::vector<VDS_PARTITION_PROP> records;
    std::vector<VDS_DISK_EXTENT> extents;
    if (!vds || vds->queryPartitions(ULONG(m_pDisk->m_lDiskNumber), records, extents) != CQuorVds::kOk)
        return FALSE;
    if (!readLayout(m_pDisk, records, extents, m_partitions, m_freeExtents))
        return FALSE;
    DM_LOG(L"CPartitionMgr::GetPartitionInfo() num of part = %d, %d", ULONG(m_partitions.size()),
           ULONG(records.size()));
    return TRUE;
}

// The top-level partitions by ascending start: in use, with a start, and not inside another one
// (so logical drives are left out whatever order the service lists them in).
std::vector<size_t> CPartitionMgr::orderingList() const
{
    auto inUse = [](const CPartitionProp &p) { return p.getPartitionNumber() != 0 || p.getMbrType() != 0; };
    // Holds indexes into m_partitions, not copies, so it is valid only until the layout is read
    // again.
    std::vector<size_t> list;
    for (size_t i = 0; i < m_partitions.size(); ++i)
    {
        const CPartitionProp &p = m_partitions[i];
        if (!inUse(p) || p.getStartSector() == 0)
            continue;
        bool inside = false;
        for (size_t j = 0; j < m_partitions.size() && !inside; ++j)
        {
            const CPartitionProp &o = m_partitions[j];
            // The size is tested before 1 is subtracted, so an empty partition cannot wrap around
            // to a huge end.
            inside = j != i && inUse(o) && o.getSizeInSectors() && o.getStartSector() <= p.getStartSector() &&
                     p.getStartSector() <= o.getStartSector() + o.getSizeInSectors() - 1;
        }
        if (!inside)
            list.push_back(i);
    }
    std::stable_sort(list.begin(), list.end(), [&](size_t a, size_t b) {
        return m_partitions[a].getStartSector() < m_partitions[b].getStartSector();
    });
    return list;
}

// Finds the largest free extent outside the top-level partitions, in sectors. If there is none,
// the result is still TRUE, with start and length 0.
BOOL CPartitionMgr::findMaxFreeSpace(ULONGLONG *startSector, ULONGLONG *sectors)
{
    if (!Initialize())
        return FALSE;
    const std::vector<size_t> list = orderingList();
    DM_LOG(L"CPartitionMgr::findMaxFreeSpace() Number of partiton = %d", ULONG(list.size()));
    // An MBR table has four entries, so with four top-level partitions there is no room for
    // another one, however much space is free.
    if (list.size() > 3)
        return FALSE;
    const ULONG bps = m_pDisk->m_ulBytesPerSector;
    if (bps == 0)
        return FALSE;
    ULONGLONG bestStart = 0, bestLength = 0;
    for (const VDS_DISK_EXTENT &e : m_freeExtents)
    {
        // Both values are rounded down to whole sectors.
        const ULONGLONG start = e.ullOffset / bps, length = e.ullSize / bps;
        bool inside = false;
        for (size_t i : list)
        {
            const CPartitionProp &p = m_partitions[i];
            // Free space inside an extended partition can only take logical drives, so an extent
            // that starts in a listed partition is passed over.
            inside =
                inside || (p.getStartSector() <= start && start < p.getStartSector() + p.getSizeInSectors());
        }
        if (inside)
        {
            DM_LOG(L"Ext offset=%I64d is in partition.", e.ullOffset);
            continue;
        }
        // The strict comparison keeps the first of several extents of equal length.
        if (length > bestLength)
        {
            bestStart = start;
            bestLength = length;
        }
    }
    *startSector = bestStart;
    *sectors = bestLength;
    return TRUE;
}

// Creates a partition of the program's type with a DiskPart script, finds it in the new layout and
// formats it. *created points into m_partitions and is valid until the next GetPartitionInfo(). It
// is also set when Format() fails and the result is FALSE.
BOOL CPartitionMgr::createPartition(ULONGLONG startSector, ULONGLONG sectors, BYTE, CDiskDevice *const *,
                                    ULONG, CPartitionProp **created)
{
    DM_LOG(L"CPartitionMgr::createPartition() IN");
    if (created)
        *created = nullptr;
    if (!Initialize())
        return FALSE;
    // What was there before the script: the partition it makes is the one of our type not among them.
    std::vector<ULONGLONG> before;
    // Start sectors identify the old partitions, since numbers and list positions can differ after
    // the script has run.
    for (const CPartitionProp &p : m_partitions)
        if (p.getMbrType() == QUOR_NVC_PARTITION_TYPE)
            before.push_back(p.getStartSector());
    std::vector<std::wstring> lines = {format(L"select disk %d", m_ulDiskNumber)};
    // Without a start or a size the script names no size and DiskPart uses its default. Otherwise
    // the size is given in whole megabytes, rounded down: 2100000 sectors of 512 bytes give 1025.
    // DiskPart chooses the position itself, as the script has no offset.
    if (startSector == 0 || sectors == 0)
        lines.push_back(format(L"create partition primary id=%x", QUOR_NVC_PARTITION_TYPE));
    else
        lines.push_back(format(L"create partition primary size=%d id=%x",
                               ULONG(sectors * m_pDisk->m_ulBytesPerSector / (1ULL << 20)),
                               QUOR_NVC_PARTITION_TYPE));
    DWORD error = 0;
    std::wstring script = makeScriptFolder(&error);
    if (script.empty() || !writeScript(script, lines, &error))
        DM_LOG(L"Failed to create file[%s]. err=%d", script.c_str(), error);
    if (!ExecCommand(script))
        return FALSE;
    // The new partition has to appear in the service's list before it can be found, so the pause
    // lies between the script and the query.
    DiskCalls().Sleep(2000);
    // Initialize() would return at once with the layout from before the script, so the layout is
    // read directly.
    if (!GetPartitionInfo())
        return FALSE;
    const std::vector<size_t> list = orderingList();
    if (list.empty())
    {
        DM_LOG(L"CPartitionMgr::createPartition(): No partitions");
        return FALSE;
    }
    DM_LOG(L"Partition offset should be = 0x%I64x", startSector);
    for (size_t position = 0; position < list.size(); ++position)
    {
        CPartitionProp &p = m_partitions[list[position]];
        DM_LOG(L"Partition[%d] starting offset = 0x%I64x", ULONG(position), p.getStartSector());
        // Both conditions are needed: the type alone would also match a partition of ours that was
        // there before.
        if (p.getMbrType() != QUOR_NVC_PARTITION_TYPE ||
            std::find(before.begin(), before.end(), p.getStartSector()) != before.end())
            continue;
        if (created)
            *created = &p;
        return p.Format(m_ullLargestTargetLba);
    }
    DM_LOG(L"CPartitionMgr::createPartition(): Not found my partition");
    return FALSE;
}

// Deletes the partitions of the program's type, with `verify` only those whose first sector also
// passes invertsToFat32(). With `extend`, the partition before each deleted one grows into the
// gap. FALSE means that the layout could not be read or a deletion failed; the remaining
// candidates are still tried. A disk without partitions is a success.
BOOL CPartitionMgr::deleteNvcPartition(BOOL verify, BOOL extend)
{
    DM_LOG(L"CPartitionMgr::deleteNvcPartition() IN");
    if (!Initialize())
        return FALSE;
    if (m_partitions.empty())
    {
        DM_LOG(L"CPartitionMgr::deleteNvcPartition() There is no partition on the disk");
        return TRUE;
    }
    struct Candidate
    {
        ULONG number;
        ULONGLONG start;
    };
    // Number and start are copied, because the loop below reads the layout again and replaces the
    // objects they come from.
    std::vector<Candidate> candidates;
    for (size_t i = 0; i < m_partitions.size(); ++i)
    {
        const CPartitionProp &p = m_partitions[i];
        if (p.getMbrType() != QUOR_NVC_PARTITION_TYPE)
        {
            DM_LOG(L"CPartitionMgr::deleteNvcPartition() partition%d is not Quor partition", ULONG(i));
            continue;
        }
        DM_LOG(L"CPartitionMgr::deleteNvcPartition() Quor partition found");
        if (verify && !invertsToFat32(m_pDisk, p))
            continue;
        candidates.push_back({p.getPartitionNumber(), p.getStartSector()});
    }
    // Highest number first, so that no deletion renumbers one still to come; each looked up again
    // in a fresh layout, and deleted only while it is still ours.
    std::stable_sort(candidates.begin(), candidates.end(),
                     [](const Candidate &a, const Candidate &b) { return a.number > b.number; });
    BOOL result = TRUE;
    for (const Candidate &c : candidates)
    {
        if (!GetPartitionInfo())
        {
            result = FALSE;
            continue;
        }
        // Looked up by start sector, which a deletion elsewhere does not change, and not by
        // number, which it can.
        auto found = std::find_if(m_partitions.begin(), m_partitions.end(),
                                  [&](const CPartitionProp &p) { return p.getStartSector() == c.start; });
        if (found == m_partitions.end() || found->getMbrType() != QUOR_NVC_PARTITION_TYPE ||
            (verify && !invertsToFat32(m_pDisk, *found)))
        {
            DM_LOG(L"CPartitionMgr::deleteNvcPartition() The partition changed. start=0x%I64x", c.start);
            continue;
        }
        if (!deletePartition(found->getPartitionNumber()))
        {
            DM_LOG(L"CPartitionMgr::deleteNvcPartition() Failed to delete the partition");
            result = FALSE;
            continue;
        }
        DM_LOG(L"CPartitionMgr::deleteNvcPartition() Partition has been deleted successfully");
        // The layout is read again because the deletion may have changed the number that
        // extendPartition() needs.
        if (!extend || !GetPartitionInfo())
            continue;
        // DiskPart extends a partition only into the space behind it, so the candidate is the
        // nearest one with a lower start. With partitions at 2048 and 500000 and the deleted one
        // at 900000, the one at 500000 is chosen.
        const CPartitionProp *neighbour = nullptr;
        for (const CPartitionProp &p : m_partitions)
        {
            if (p.getStartSector() >= c.start)
                DM_LOG(
                    L"CPartitionMgr::deleteNvcPartition() The partion is allocated at higher LBA than NVC");
            else if (p.getStartSector() > 0 &&
                     (!neighbour || p.getStartSector() > neighbour->getStartSector()))
                neighbour = &p;
        }
        // The deletion is already done, so a failed extension does not change the result.
        if (neighbour)
            extendPartition(neighbour->getPartitionNumber());
    }
    return result;
}

// Returns the first partition of the type from the cached layout, or null. The pointer refers to
// an element of m_partitions, so it must not be kept across a call that reads the layout again.
CPartitionProp *CPartitionMgr::getNvcPartition()
{
    if (!Initialize())
        return nullptr;
    for (CPartitionProp &p : m_partitions)
        if (p.getMbrType() == QUOR_NVC_PARTITION_TYPE)
            return &p;
    return nullptr;
}

// `failure` is used as the format string of the log and must take exactly one %d, the error code.
BOOL CPartitionMgr::runScript(LPCWSTR failure, const std::vector<std::wstring> &lines)
{
    DWORD error = 0;
    std::wstring script = makeScriptFolder(&error);
    if (script.empty() || !writeScript(script, lines, &error))
    {
        DM_LOG(failure, error);
        // ExecCommand() removes the script after a run, but it is not reached here, so a
        // half-written script and its folder go now.
        removeScript(script);
        return FALSE;
    }
    return ExecCommand(script);
}

BOOL CPartitionMgr::deletePartition(ULONG partitionNumber)
{
    // DiskPart works on the selected disk and partition, so both selections must come first and in
    // this order. "override" lets it delete a partition whatever its type. The cached layout is
    // not updated; the caller reads it again.
    return runScript(L"CPartitionMgr::deletePartition() Failed to create the script file. err=%d",
                     {format(L"select disk %d", m_ulDiskNumber),
                      format(L"select partition %d", partitionNumber), L"delete partition override"});
}

BOOL CPartitionMgr::extendPartition(ULONG partitionNumber)
{
    // "extend" without a size takes all the adjoining free space behind the partition.
    return runScript(L"CPartitionMgr::extendPartition() Failed to create the script file. err=%d",
                     {format(L"select disk %d", m_ulDiskNumber),
                      format(L"select partition %d", partitionNumber), L"extend"});
}

BOOL CPartitionMgr::clean()
{
    // Before the layout is read the disk is not known, and "select disk -1" names none.
    if (m_ulDiskNumber == 0xFFFFFFFF)
    {
        DM_LOG(L"CPartitionMgr::clean() No disk number");
        return FALSE;
    }
    // "clean" removes the partitioning of the entire disk, not just the partitions of this
    // program.
    return runScript(L"CPartitionMgr::clean() Failed to clean the script file. err=%d",
                     {format(L"select disk %d", m_ulDiskNumber), L"clean"});
}

// Runs DiskPart on the script, waits for it and removes the script. TRUE means that the process
// ended with exit code 0.
BOOL CPartitionMgr::ExecCommand(const std::wstring &scriptPath)
{
    wchar_t system[MAX_PATH + 1] = {};
    UINT length = GetSystemDirectoryW(system, MAX_PATH);
    BOOL result = FALSE;
    if (length == 0 || length > MAX_PATH)
        DM_LOG(L"Failed to exec diskpart. cmd=<%s> err=%d", scriptPath.c_str(), GetLastError());
    else
    {
        // The full path in the system directory is used, so no search path decides which program
        // runs.
        std::wstring program = std::wstring(system) + L"\\DiskPart.exe";
        // The quotes keep a path with spaces in one piece. CreateProcessW may write to the command
        // line, so it must be a modifiable string and not a literal.
        std::wstring command = L"DiskPart.exe /s \"" + scriptPath + L"\"";
        STARTUPINFOW startup{};
        GetStartupInfoW(&startup);
        startup.dwFlags |= STARTF_USESHOWWINDOW;
        startup.wShowWindow = SW_HIDE;
        PROCESS_INFORMATION info{};
        if (!CreateProcessW(program.c_str(), command.data(), nullptr, nullptr, FALSE,
                            CREATE_NO_WINDOW | CREATE_NEW_PROCESS_GROUP | NORMAL_PRIORITY_CLASS, nullptr,
                            system, &startup, &info))
            DM_LOG(L"Failed to exec diskpart. cmd=<%s> err=%d", command.c_str(), GetLastError());
        else
        {
            // There is no time limit: the caller is blocked until DiskPart ends.
            WaitForSingleObject(info.hProcess, INFINITE);
            // Preset to a failure, so an exit code that cannot be queried does not pass for
            // success.
            DWORD exitCode = 1;
            GetExitCodeProcess(info.hProcess, &exitCode);
            CloseHandle(info.hThread);
            CloseHandle(info.hProcess);
            if (exitCode == 0)
                result = TRUE;
            else
                DM_LOG(L"ExecCommand(): Failed to execute new process. <exeFile=%s, exitCode=%d>",
                       program.c_str(), exitCode);
        }
    }
    // Reached on all paths, and only after DiskPart has ended, so the script is still there while
    // it is being read.
    removeScript(scriptPath);
    return result;
}
