/*
 * Builds a fresh picture of the machine's disks, partitions, drive letters and volumes from
 * SetupAPI and device control calls, and shortens a partition on disk. scanDisks finds the disk
 * interfaces, has readDisk fill a DiskView for each, matches drive letters and test additions
 * against the partitions, and only then derives the volumes, whose flags and paths depend on those
 * matches. Object identifiers are computed from disk number and byte offset, so no table of them
 * is kept between scans. shrinkPartition works directly on the disk and does not touch earlier
 * snapshots; a caller has to scan again to see its effect.
 */
#include "disk_scan.h"

#include "plat/volume/volume_model.h"

#include "cfgmgr32.h"
#include "ntdddisk.h"
#include "ntddscsi.h"
#include "ntddstor.h"
#include "setupapi.h"
#include "windows.h"

#include "plat/vds/test_seams.h"
#include "plat/wstr.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <filesystem>
#include <fstream>
#include <mutex>

namespace plat::vds
{
namespace
{

// Extra devices added through the ...ForTest functions and merged into the result at the end of
// scanDisks. They exist only in memory and last until clearTestDevices or the end of the process.
struct TestDevices
{
    // Guards spans, cdRom and mounts. scanDisks holds it from the folder mounts until it returns,
    // so one scan sees one consistent set.
    std::mutex lock;
    struct Span
    {
        ULONG diskA;
        uint64_t offsetA, sizeA;
        ULONG diskB;
        uint64_t offsetB, sizeB;
    };
    std::vector<Span> spans;
    bool cdRom = false;
    // Ties a folder path to the partition that starts at exactly this byte offset on this disk; if
    // no partition starts there, the entry has no effect.
    struct Mount
    {
        ULONG disk;
        uint64_t offset;
        std::wstring path;
    };
    std::vector<Mount> mounts;
};

// The local static is initialised once even when several threads arrive together, but its members
// still need the lock held.
TestDevices &testDevices()
{
    static auto *devices = new TestDevices; // read until the process's last moment
    return *devices;
}

// Closes its handle when it goes out of scope, which covers the many early returns below. Copying
// is deleted because two owners would close the same handle twice.
class Handle
{
  public:
    explicit Handle(HANDLE h) : h_(h)
    {
    }
    ~Handle()
    {
        if (valid())
            CloseHandle(h_);
    }
    Handle(const Handle &) = delete;
    Handle &operator=(const Handle &) = delete;
    bool valid() const
    {
        // CreateFileW reports failure with INVALID_HANDLE_VALUE rather than null, so that is the
        // value to test.
        return h_ != INVALID_HANDLE_VALUE;
    }
    HANDLE get() const
    {
        return h_;
    }

  private:
    HANDLE h_;
};

HANDLE openDisk(const std::wstring &path, DWORD access)
{
    return CreateFileW(path.c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0,
                       nullptr);
}

// Moves the file pointer and then reads or writes at it in two separate calls, so one handle must
// not be shared between threads here. Offsets and sizes have to be whole sectors, as raw disk
// access requires.
bool transfer(HANDLE disk, bool write, uint64_t offset, void *buffer, size_t size)
{
    LARGE_INTEGER at;
    at.QuadPart = static_cast<LONGLONG>(offset);
    if (!SetFilePointerEx(disk, at, nullptr, FILE_BEGIN))
        return false;
    DWORD done = 0;
    BOOL ok = write ? WriteFile(disk, buffer, static_cast<DWORD>(size), &done, nullptr)
                    : ReadFile(disk, buffer, static_cast<DWORD>(size), &done, nullptr);
    // A short transfer is a failure even if the call itself succeeded. GetLastError may then be 0,
    // which is why the callers put a general error code in its place.
    return ok && done == size;
}

// Arguments the pattern does not use are passed as 0 and ignored, so one function serves patterns
// with one to four numbers.
std::wstring format(const wchar_t *pattern, unsigned long a, unsigned long b = 0, unsigned long c = 0,
                    unsigned long d = 0)
{
    wchar_t text[128];
    std::swprintf(text, 128, pattern, a, b, c, d);
    return text;
}

// machine.json's disks that are offline, by disk number.
std::vector<bool> offlineDisks()
{
    // The position in this list is the disk number, so an entry that is not an object still takes
    // its place and counts as online. With no machine directory, no file or unparsable JSON the
    // list stays empty, and scanDisks treats disks past its end as online.
    std::vector<bool> offline;
    const char *machine = std::getenv("PELMORA_MACHINE");
    if (!machine || !*machine)
        return offline;
    std::ifstream in(std::filesystem::path(machine) / "machine.json");
    // Parsing with exceptions turned off yields a discarded value on bad input, which the
    // is_object test below rejects.
    nlohmann::json json = in ? nlohmann::json::parse(in, nullptr, false) : nlohmann::json();
    if (!json.is_object() || !json.contains("disks") || !json["disks"].is_array())
        return offline;
    for (const nlohmann::json &d : json["disks"])
        offline.push_back(d.is_object() && d.value("offline", false) == true);
    return offline;
}

// For a volume whose clusters the machine keeps track of (C:), the bytes up to its last cluster in
// use: a shrink must not cut them. 0 for any other volume.
uint64_t modelUsedBytes(ULONG disk, uint64_t offset)
{
    const char *machine = std::getenv("PELMORA_MACHINE");
    DWORD error = 0;
    auto session = machine ? plat::volume::Session::open(machine, 'C', &error) : nullptr;
    if (!session)
        return 0;
    // The model is brought up to date and saved before its end is read, so that the figure
    // reflects the present contents.
    session->reconcile();
    session->commit(&error);
    const plat::volume::Geometry &g = session->geometry();
    // There is one model, that of C:, while this is called for every partition with a usable
    // header. Both the disk and the starting byte must match, or the used size of C: would be
    // applied to another volume.
    if (g.disk != disk || g.firstSector * g.bytesPerSector != offset)
        return 0;
    return session->usedEnd() * g.clusterBytes();
}

// The model of C: follows its partition's new size.
DWORD resizeModel(ULONG disk, uint64_t firstSector, uint64_t sectors)
{
    const char *machine = std::getenv("PELMORA_MACHINE");
    DWORD error = 0;
    auto session = machine ? plat::volume::Session::open(machine, 'C', &error) : nullptr;
    // A partition without a model has nothing to follow, so this counts as success and lets
    // shrinkPartition go on to the volume header.
    if (!session || session->geometry().disk != disk || session->geometry().firstSector != firstSector)
        return 0;
    if (DWORD refused = session->resizeVolume(sectors))
        return refused;
    return session->commit(&error) ? DWORD{0} : error;
}

// HRESULT_FROM_WIN32(0) is S_OK, so a failure that left no error code would look like success.
// ERROR_GEN_FAILURE stands in for it.
HRESULT fromWin32(DWORD error)
{
    return HRESULT_FROM_WIN32(error ? error : ERROR_GEN_FAILURE);
}

// Reads the disk's identity, geometry and partition table.
HRESULT readDisk(const std::wstring &path, DiskView &d)
{
    Handle disk(openDisk(path, GENERIC_READ | GENERIC_WRITE));
    if (!disk.valid())
        return fromWin32(GetLastError());
    DWORD bytes = 0;
    STORAGE_DEVICE_NUMBER number{};
    if (!DeviceIoControl(disk.get(), IOCTL_STORAGE_GET_DEVICE_NUMBER, nullptr, 0, &number, sizeof(number),
                         &bytes, nullptr))
        return fromWin32(GetLastError());
    d.number = number.DeviceNumber;
    d.name = format(L"\\\\?\\PhysicalDrive%lu", d.number);
    // The driver may append partition and detection data to the geometry structure, so the union
    // reserves 256 bytes to give that room.
    union {
        DISK_GEOMETRY_EX geometry;
        UCHAR raw[256];
    } g{};
    if (!DeviceIoControl(disk.get(), IOCTL_DISK_GET_DRIVE_GEOMETRY_EX, nullptr, 0, &g, sizeof(g), &bytes,
                         nullptr))
        return fromWin32(GetLastError());
    d.size = static_cast<uint64_t>(g.geometry.DiskSize.QuadPart);
    d.sectorSize = g.geometry.Geometry.BytesPerSector;
    d.sectorsPerTrack = g.geometry.Geometry.SectorsPerTrack;
    d.tracksPerCylinder = g.geometry.Geometry.TracksPerCylinder;
    d.mediaType = g.geometry.Geometry.MediaType;
    STORAGE_PROPERTY_QUERY query{StorageDeviceProperty, PropertyStandardQuery, {0}};
    std::vector<char> descriptor(1024, 0);
    // Bus type and SCSI address are optional: if either query fails, the scan goes on with the
    // default 0 or an empty text. The byte count check makes sure the driver filled the descriptor
    // as far as BusType.
    if (DeviceIoControl(disk.get(), IOCTL_STORAGE_QUERY_PROPERTY, &query, sizeof(query), descriptor.data(),
                        static_cast<DWORD>(descriptor.size()), &bytes, nullptr) &&
        bytes >= offsetof(STORAGE_DEVICE_DESCRIPTOR, RawDeviceProperties))
        d.busType = reinterpret_cast<const STORAGE_DEVICE_DESCRIPTOR *>(descriptor.data())->BusType;
    SCSI_ADDRESS address{};
    if (DeviceIoControl(disk.get(), IOCTL_SCSI_GET_ADDRESS, nullptr, 0, &address, sizeof(address), &bytes,
                        nullptr))
        d.address = format(L"Port%luPath%luTarget%luLun%lu", address.PortNumber, address.PathId,
                           address.TargetId, address.Lun);

    const uint32_t ss = d.sectorSize;
    // A device without a sensible sector size or with less than one sector has no table to read.
    // It is still shown, with the style left at VDS_PST_UNKNOWN.
    if (ss < 512 || d.size < ss)
        return S_OK;
    const uint64_t sectors = d.size / ss;
    auto read = [&](uint64_t lba, uint32_t count, uint8_t *out) {
        return transfer(disk.get(), false, lba * ss, out, static_cast<size_t>(count) * ss);
    };
    auto table = plat::storage::readPartitionTable(read, sectors, ss);
    if (!table)
        return fromWin32(GetLastError());
    if (table->style == plat::storage::TableStyle::Raw)
        return S_OK;
    // Reads the first sector of a recognised partition and keeps the header only if it is
    // consistent with the disk. With 512-byte sectors a 1 MiB partition holds 2048 sectors, so a
    // header that claims 2049 is dropped. scanDisks offers shrinking only where a header was kept.
    auto readHeader = [&](PartitionView &p) {
        std::vector<uint8_t> s(ss);
        if (p.recognised && transfer(disk.get(), false, p.offset, s.data(), ss))
            p.header = plat::storage::parseVolumeHeader(s.data(), s.size());
        // A header that does not fit its partition says nothing about what is in use.
        if (p.header && (p.header->sectorSize != ss || p.header->totalSectors == 0 ||
                         p.header->totalSectors > p.size / ss || p.header->usedBytes == 0))
            p.header.reset();
    };
    if (table->style == plat::storage::TableStyle::Gpt)
    {
        d.style = VDS_PST_GPT;
        d.diskGuid = table->gpt.diskId;
    }
    else
    {
        d.style = VDS_PST_MBR;
        d.signature = table->mbr.signature;
    }
    // A table the platform does not use shows neither partitions nor free space: nothing on the
    // disk may be sized, shrunk or created by it.
    if (!table->usable)
    {
        d.tableUnusable = true;
        return S_OK;
    }
    if (table->style == plat::storage::TableStyle::Gpt)
    {
        const plat::storage::GptLayout &gpt = table->gpt;
        d.usableStart = gpt.firstUsableLba * ss;
        // lastUsableLba is itself usable, while usableEnd is the first byte after the area, hence
        // the added sector.
        d.usableEnd = (gpt.lastUsableLba + 1) * ss;
        for (const plat::storage::GptPartition &e : gpt.partitions)
        {
            PartitionView p;
            p.gpt = true;
            p.gptEntry = e;
            p.offset = e.firstLba * ss;
            // Both GPT bounds are inclusive: an entry from 2048 to 4095 covers 2048 sectors, which
            // is 1 MiB at 512 bytes each.
            p.size = (e.lastLba - e.firstLba + 1) * ss;
            p.deviceNumber = e.number;
            p.recognised = e.type == plat::storage::kGptBasicData;
            readHeader(p);
            d.partitions.push_back(std::move(p));
        }
    }
    else
    {
        // Sector 0 holds the MBR itself, so usable space begins at sector 1. Its sector fields
        // have 32 bits, so space beyond sector number 2^32 - 1 cannot be described and is left
        // out; at 512 bytes a sector that is just under 2 TiB.
        d.usableStart = ss;
        d.usableEnd = std::min<uint64_t>(sectors, UINT32_MAX) * ss;
        for (const plat::storage::MbrPartition &e : table->mbr.partitions)
        {
            PartitionView p;
            p.mbrType = e.type;
            p.active = e.active;
            p.offset = static_cast<uint64_t>(e.firstSector) * ss;
            p.size = static_cast<uint64_t>(e.sectorCount) * ss;
            p.deviceNumber = e.number;
            p.recognised = e.number != 0;
            // A typed entry that got no device number is taken as the container of the logical
            // drives, unless it is the protective entry of a GPT disk.
            p.container = !p.recognised && e.type != 0 && e.type != plat::storage::kPartitionGptProtective;
            readHeader(p);
            d.partitions.push_back(std::move(p));
        }
        for (const plat::storage::LogicalDrive &l : table->logical)
        {
            PartitionView lp;
            lp.mbrType = l.type;
            lp.offset = l.firstSector * ss;
            lp.size = l.sectorCount * ss;
            // The record that describes a logical drive lies ahead of its data. Disk::QueryExtents
            // ends the free space before the drive at this record, not at the data.
            lp.ebrOffset = l.ebrLba * ss;
            lp.recognised = plat::storage::recognisedPartition(l.type);
            readHeader(lp);
            d.partitions.push_back(std::move(lp));
        }
    }
    // Disk::QueryExtents walks the list once and relies on ascending starts. The stable sort keeps
    // a container ahead of a logical drive if both had the same start, because containers were
    // added first.
    std::stable_sort(d.partitions.begin(), d.partitions.end(),
                     [](const PartitionView &a, const PartitionView &b) { return a.offset < b.offset; });
    // This number counts every listed entry by position, containers included, and so may differ
    // from deviceNumber, which is what drive letters are matched by.
    for (size_t i = 0; i < d.partitions.size(); ++i)
        d.partitions[i].number = static_cast<uint32_t>(i + 1);
    return S_OK;
}

// Packs a into the two 16-bit fields, high half first, and b into Data4 with its highest byte
// first. For a = 2 and b = 0x100000 that gives Data2 = 0, Data3 = 2 and Data4 = 00 00 00 00 00 10
// 00 00. The kind keeps disks, packs, volumes and plexes apart.
GUID makeId(uint32_t kind, uint64_t a, uint64_t b)
{
    GUID g{kind, static_cast<uint16_t>(a >> 16), static_cast<uint16_t>(a), {}};
    for (int i = 0; i < 8; ++i)
        g.Data4[i] = static_cast<uint8_t>(b >> (56 - 8 * i));
    return g;
}

} // namespace

GUID diskId(ULONG disk)
{
    return makeId(0x5644534B, disk, 0); // "VDSK"
}
GUID packId(ULONG disk)
{
    return makeId(0x5644504B, disk, 0);
}
// Built from the start and not the size, so a volume keeps its identifier when it is shrunk.
GUID volumeId(ULONG disk, uint64_t offset)
{
    return makeId(0x5644564C, disk, offset);
}
// Only the kind is replaced; disk and offset stay, so each volume identifier leads to exactly one
// plex identifier.
GUID plexId(const GUID &volume)
{
    GUID g = volume;
    g.Data1 = 0x5644504C;
    return g;
}

// The result is cleared first and filled step by step, so after a failure it may hold some disks
// and must not be used. One disk that cannot be read fails the whole scan.
HRESULT scanDisks(Snapshot &snapshot)
{
    snapshot = {};
    HDEVINFO set = SetupDiGetClassDevsW(&GUID_DEVINTERFACE_DISK, nullptr, nullptr,
                                        DIGCF_DEVICEINTERFACE | DIGCF_PRESENT);
    if (set == INVALID_HANDLE_VALUE)
        return fromWin32(GetLastError());
    struct Found
    {
        std::wstring path;
        DWORD devInst;
        std::wstring friendlyName;
    };
    std::vector<Found> interfaces;
    for (DWORD i = 0;; ++i)
    {
        SP_DEVICE_INTERFACE_DATA data{sizeof(data)};
        if (!SetupDiEnumDeviceInterfaces(set, nullptr, &GUID_DEVINTERFACE_DISK, i, &data))
            break;
        DWORD needed = 0;
        SP_DEVINFO_DATA info{sizeof(info)};
        // The first call has no buffer and is there to learn the size needed. The second one fills
        // the buffer and the device information.
        SetupDiGetDeviceInterfaceDetailW(set, &data, nullptr, 0, &needed, &info);
        std::vector<char> buffer(std::max<DWORD>(needed, sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W)));
        auto detail = reinterpret_cast<PSP_DEVICE_INTERFACE_DETAIL_DATA_W>(buffer.data());
        // The API expects the size of the fixed structure here, not that of the allocated buffer.
        detail->cbSize = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W);
        if (!SetupDiGetDeviceInterfaceDetailW(set, &data, detail, static_cast<DWORD>(buffer.size()), nullptr,
                                              &info))
            continue;
        // The device manager's name of the disk.
        wchar_t name[256] = {};
        // The size passed is one character less than the array, so the zeroed last element always
        // ends the text. If the property is missing, the name stays empty.
        SetupDiGetDeviceRegistryPropertyW(set, &info, SPDRP_FRIENDLYNAME, nullptr,
                                          reinterpret_cast<PBYTE>(name), sizeof(name) - sizeof(wchar_t),
                                          nullptr);
        interfaces.push_back({detail->DevicePath, info.DevInst, name});
    }
    SetupDiDestroyDeviceInfoList(set);

    const std::vector<bool> offline = offlineDisks();
    for (const Found &found : interfaces)
    {
        DiskView d;
        d.devicePath = found.path;
        d.friendlyName = found.friendlyName;
        wchar_t id[MAX_DEVICE_ID_LEN + 1] = {};
        if (CM_Get_Device_IDW(found.devInst, id, MAX_DEVICE_ID_LEN, 0) == CR_SUCCESS)
            d.instanceId = id;
        if (HRESULT hr = readDisk(found.path, d); FAILED(hr))
            return hr;
        d.offline = d.number < offline.size() && offline[d.number];
        snapshot.disks.push_back(std::move(d));
    }
    // Sorting by number comes before the identity check below, which lets the lowest-numbered disk
    // of a set of duplicates keep its state. If disks 0 and 2 carry the same signature, disk 2 is
    // the one set offline.
    std::sort(snapshot.disks.begin(), snapshot.disks.end(),
              [](const DiskView &a, const DiskView &b) { return a.number < b.number; });
    // A disk whose identity is that of a disk before it stays offline, as the machine keeps it.
    for (size_t i = 0; i < snapshot.disks.size(); ++i)
        for (size_t j = 0; j < i; ++j)
        {
            const DiskView &a = snapshot.disks[j];
            DiskView &b = snapshot.disks[i];
            if (a.style == b.style && a.style != VDS_PST_UNKNOWN && !a.tableUnusable && !b.tableUnusable &&
                (a.style == VDS_PST_GPT ? a.diskGuid == b.diskGuid : a.signature == b.signature))
                b.offline = true;
        }

    // Drive letters: each letter's volume answers its disk and partition.
    for (wchar_t letter = L'A'; letter <= L'Z'; ++letter)
    {
        const std::wstring name = std::wstring(L"\\\\.\\") + letter + L":";
        // Access 0 is enough to ask a volume for its device number and needs no right to read its
        // contents. Letters that do not open are skipped.
        Handle volume(CreateFileW(name.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                                  0, nullptr));
        if (!volume.valid())
            continue;
        STORAGE_DEVICE_NUMBER number{};
        DWORD bytes = 0;
        if (!DeviceIoControl(volume.get(), IOCTL_STORAGE_GET_DEVICE_NUMBER, nullptr, 0, &number,
                             sizeof(number), &bytes, nullptr))
            continue;
        for (DiskView &d : snapshot.disks)
            if (d.number == number.DeviceNumber)
                for (PartitionView &p : d.partitions)
                    if (p.recognised && p.deviceNumber == number.PartitionNumber)
                        p.letter = letter;
    }

    TestDevices &extra = testDevices();
    // Held until the function returns, because the spanned volumes at the end come from the same
    // shared object.
    std::lock_guard<std::mutex> guard(extra.lock);
    for (const TestDevices::Mount &m : extra.mounts)
        for (DiskView &d : snapshot.disks)
            for (PartitionView &p : d.partitions)
                if (d.number == m.disk && p.offset == m.offset)
                    p.folderMounts.push_back(m.path);
    snapshot.cdRom = extra.cdRom;

    for (const DiskView &d : snapshot.disks)
    {
        const bool bootDisk = std::any_of(d.partitions.begin(), d.partitions.end(),
                                          [](const PartitionView &p) { return p.letter == L'C'; });
        for (const PartitionView &p : d.partitions)
        {
            if (!p.recognised)
                continue;
            VolumeView v;
            v.pieces.push_back({d.number, p.offset, p.size});
            v.packDisk = d.number;
            v.size = p.size;
            v.id = volumeId(d.number, p.offset);
            if (p.active)
                v.flags |= VDS_VF_SYSTEM_VOLUME | VDS_VF_ACTIVE;
            if (p.letter == L'C')
                v.flags |= VDS_VF_BOOT_VOLUME;
            if (p.header)
            {
                v.flags |= VDS_VF_CAN_SHRINK;
                // The larger of the two figures wins, so neither the header's nor the model's used
                // data is cut, and the cap at the partition size keeps size minus usedBytes from
                // going below zero. For a 100 GiB partition with 20 GiB by the header and 30 GiB
                // by the model, 70 GiB can be given up.
                v.usedBytes =
                    std::min(std::max(p.header->usedBytes, modelUsedBytes(d.number, p.offset)), p.size);
            }
            else
                v.usedBytes = p.size; // no file system that could give anything up
            if (p.letter)
                v.accessPaths.push_back(std::wstring(1, p.letter) + L":\\");
            for (const std::wstring &mount : p.folderMounts)
                v.accessPaths.push_back(mount);
            (void)bootDisk;
            snapshot.volumes.push_back(std::move(v));
        }
    }
    for (const TestDevices::Span &s : extra.spans)
    {
        VolumeView v;
        v.type = VDS_VT_SPAN;
        v.pieces = {{s.diskA, s.offsetA, s.sizeA}, {s.diskB, s.offsetB, s.sizeB}};
        v.packDisk = s.diskA;
        v.size = s.sizeA + s.sizeB;
        // Counting the whole span as used, and leaving VDS_VF_CAN_SHRINK unset, means it is never
        // offered for shrinking.
        v.usedBytes = v.size;
        // Adding 0x10000 sets the upper half of the disk field, so a span on disk 1 gets Data2 = 1
        // and Data3 = 1 while a partition at the same start gets Data2 = 0.
        v.id = volumeId(0x10000 + s.diskA, s.offsetA);
        snapshot.volumes.push_back(std::move(v));
    }
    return S_OK;
}

// Changes the partition table first, then the model of C:, then the volume header, and stops at
// the first error. Offset and reclaim must be multiples of the sector size, and at least one
// sector has to remain.
DWORD shrinkPartition(ULONG diskNumber, uint64_t offset, uint64_t reclaim)
{
    Handle disk(openDisk(format(L"\\\\.\\PhysicalDrive%lu", diskNumber), GENERIC_READ | GENERIC_WRITE));
    if (!disk.valid())
        return GetLastError();
    DWORD bytes = 0;
    union {
        DISK_GEOMETRY_EX geometry;
        UCHAR raw[256];
    } g{};
    if (!DeviceIoControl(disk.get(), IOCTL_DISK_GET_DRIVE_GEOMETRY_EX, nullptr, 0, &g, sizeof(g), &bytes,
                         nullptr))
        return GetLastError();
    const uint32_t ss = g.geometry.Geometry.BytesPerSector;
    const uint64_t sectors = static_cast<uint64_t>(g.geometry.DiskSize.QuadPart) / ss;
    if (ss < 512 || offset % ss || reclaim % ss)
        return ERROR_INVALID_PARAMETER;
    const uint64_t first = offset / ss, cut = reclaim / ss;
    // Turns a transfer into an error code where 0 means success, with ERROR_IO_DEVICE for a
    // failure that left no code.
    auto io = [&](bool write, uint64_t at, void *buffer, size_t size) {
        return transfer(disk.get(), write, at, buffer, size)
                   ? DWORD{0}
                   : (GetLastError() ? GetLastError() : DWORD{ERROR_IO_DEVICE});
    };
    std::vector<uint8_t> sector0(ss);
    if (DWORD e = io(false, 0, sector0.data(), ss))
        return e;
    auto gpt = plat::storage::parseGpt(
        [&](uint64_t lba, uint32_t count, uint8_t *out) {
            return io(false, lba * ss, out, size_t{count} * ss) == 0;
        },
        sectors, ss);
    uint64_t newCount = 0;
    if (gpt)
    {
        auto it = std::find_if(gpt->partitions.begin(), gpt->partitions.end(),
                               [&](const plat::storage::GptPartition &p) { return p.firstLba == first; });
        if (it == gpt->partitions.end() || it->lastLba - it->firstLba + 1 <= cut)
            return ERROR_INVALID_PARAMETER;
        // Only the end moves; the start stays. An entry from 2048 to 206847 has 204800 sectors,
        // and giving up 10 MiB, or 20480 sectors of 512 bytes, leaves it ending at 186367 with
        // 184320 sectors.
        it->lastLba -= cut;
        newCount = it->lastLba - it->firstLba + 1;
        auto writes = plat::storage::buildGpt(*gpt, sectors, ss);
        if (writes.empty())
            return ERROR_INVALID_DATA;
        // The protective MBR keeps its boot code: only the tables are rewritten.
        for (plat::storage::SectorWrite &w : writes)
            if (w.lba != 0)
                if (DWORD e = io(true, w.lba * ss, w.data.data(), w.data.size()))
                    return e;
    }
    else
    {
        auto mbr = plat::storage::parseMbr(sector0.data(), sector0.size());
        if (!mbr)
            return ERROR_INVALID_DATA;
        bool found = false;
        for (int i = 0; i < 4 && !found; ++i)
        {
            // The four primary entries begin at byte 446 and take 16 bytes each: the type is at
            // byte 4, the start at 8 and the sector count at 12, both little-endian. A start that
            // matches none of them is refused.
            uint8_t *e = &sector0[446 + 16 * i];
            uint32_t start = e[8] | e[9] << 8 | e[10] << 16 | static_cast<uint32_t>(e[11]) << 24;
            uint32_t count = e[12] | e[13] << 8 | e[14] << 16 | static_cast<uint32_t>(e[15]) << 24;
            if (e[4] == 0 || start != first)
                continue;
            if (count <= cut)
                return ERROR_INVALID_PARAMETER;
            // cut is below the 32-bit count at this point, so the cast loses nothing.
            count -= static_cast<uint32_t>(cut);
            newCount = count;
            for (int b = 0; b < 4; ++b)
                e[12 + b] = static_cast<uint8_t>(count >> (8 * b));
            found = true;
        }
        if (!found)
            return ERROR_INVALID_PARAMETER;
        // The sector read earlier is written back whole, so the boot code, signature and other
        // entries stay as they were.
        if (DWORD e = io(true, 0, sector0.data(), ss))
            return e;
    }
    if (DWORD e = resizeModel(diskNumber, first, newCount))
        return e;
    std::vector<uint8_t> header(ss);
    if (DWORD e = io(false, offset, header.data(), ss))
        return e;
    if (auto h = plat::storage::parseVolumeHeader(header.data(), header.size()))
    {
        h->totalSectors = newCount;
        auto bytesOut = plat::storage::buildVolumeHeader(*h);
        // The rebuilt header is laid over the sector just read, so bytes it does not cover keep
        // their contents. If no header is recognised, the sector is left alone and the shrink
        // still succeeds.
        std::copy(bytesOut.begin(), bytesOut.end(), header.begin());
        if (DWORD e = io(true, offset, header.data(), ss))
            return e;
    }
    return 0;
}

// The extents are taken as given, without a check that the disks exist. Like the other additions,
// it shows in a service only once that service scans again.
void addSpannedVolumeForTest(ULONG diskA, uint64_t offsetA, uint64_t sizeA, ULONG diskB, uint64_t offsetB,
                             uint64_t sizeB)
{
    std::lock_guard<std::mutex> guard(testDevices().lock);
    testDevices().spans.push_back({diskA, offsetA, sizeA, diskB, offsetB, sizeB});
}

void addCdRomForTest()
{
    std::lock_guard<std::mutex> guard(testDevices().lock);
    testDevices().cdRom = true;
}

void addFolderMountForTest(ULONG disk, uint64_t offset, const std::wstring &path)
{
    std::lock_guard<std::mutex> guard(testDevices().lock);
    testDevices().mounts.push_back({disk, offset, path});
}

void clearTestDevices()
{
    std::lock_guard<std::mutex> guard(testDevices().lock);
    testDevices().spans.clear();
    testDevices().cdRom = false;
    testDevices().mounts.clear();
}

} // namespace plat::vds
