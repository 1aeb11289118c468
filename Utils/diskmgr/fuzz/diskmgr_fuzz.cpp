// Fuzzes the disk naming rule and the disk list's join with arbitrary answers: every INQUIRY (its
// status, byte count and pages), device path, disk address, physical object name, instance
// identifier and USB serial comes from the input, through a stand-in for the platform's calls; and
// the cache object's reading of the service's status record and the driver's device records; the
// partition manager's reading of the disk service's partitions and extents; and the boot record's
// reading of a disk's first sector.
//
// Promises checked: no access outside a buffer (AddressSanitizer), no leak (LeakSanitizer and the
// stand-in's count of handles and sets), no bad format (the platform's formatter aborts on one), a
// cache name that begins with its type letter, the pure parsers agreeing with what they say, a layout
// accepted only with partitions and free space on the disk and clear of each other, and no sector
// of a disk written by a boot record that could not be installed.
#include "disk_calls.h"
#include "disk_device.h"
#include "disk_mgr.h"
#include "disk_naming.h"
#include "my_mbr.h"
#include "partition_mgr.h"
#include "quor_cache.h"
#include "ntddscsi.h"
#include "strsafe.h"
#include "usb_requests.h"

#include <fuzzer/FuzzedDataProvider.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <algorithm>
#include <cstring>
#include <map>
#include <string>
#include <vector>

namespace
{

// Abort rather than a return value ends the run, so the fuzzer reports the input that broke a
// rule. Being noreturn, it lets callers write the check as a plain if with no code after it.
[[noreturn]] void fail(const char *what)
{
    std::fprintf(stderr, "diskmgr_fuzz: %s\n", what);
    std::abort();
}

// Log writer for the run: it expands each message and throws the text away, so a format that
// disagrees with its arguments still shows up. The buffer holds 511 characters and the terminator;
// longer lines are cut.
void formatOnly(LPCWSTR format, ...)
{
    WCHAR line[512];
    va_list args;
    va_start(args, format);
    StringCchVPrintfW(line, 512, format, args);
    va_end(args);
}

// Turns each input byte into one character from 1 to 255. A zero byte becomes '#', so the text has
// no inner NUL and c_str() shows the same length as size(); '#' is also the separator in device
// paths.
std::wstring wideText(FuzzedDataProvider &in, size_t max)
{
    std::string bytes = in.ConsumeRandomLengthString(max);
    std::wstring text;
    for (unsigned char c : bytes)
        text += c == 0 ? L'#' : wchar_t(c);
    return text;
}

struct Answer
{
    DWORD error;
    UCHAR status;
    std::vector<BYTE> data;
    DWORD bytes;
};

// Answers the library from the same provider that the test body draws from, so the order of the
// library's calls decides which input bytes feed which answer. It holds only a reference, so the
// provider must outlive it.
class FuzzCalls : public CDiskCalls
{
  public:
    explicit FuzzCalls(FuzzedDataProvider &in) : in_(in)
    {
    }
    // Handles and device sets now outstanding. The entry point requires both to be back at zero
    // once the chosen test has returned.
    int open = 0, sets = 0;
    // The position in this list is the device node number: enumeration hands out the index and the
    // CM_ calls look it up. A test fills it before the library enumerates and clears it
    // afterwards.
    std::vector<std::wstring> instanceIds;

    HANDLE CreateFileW(LPCWSTR, DWORD, DWORD, LPSECURITY_ATTRIBUTES, DWORD, DWORD, HANDLE) override
    {
        // One open in eight fails, with either of two errors, so both the missing drive and the
        // refused drive are tried.
        if (in_.ConsumeIntegralInRange<int>(0, 7) == 0)
        {
            SetLastError(in_.ConsumeBool() ? ERROR_FILE_NOT_FOUND : ERROR_ACCESS_DENIED);
            return INVALID_HANDLE_VALUE;
        }
        ++open;
        // A made-up value shared by all opens and never dereferenced; only the count tells whether
        // opens and closes balance.
        return reinterpret_cast<HANDLE>(0x1000);
    }
    BOOL CloseHandle(HANDLE) override
    {
        if (--open < 0)
            fail("a handle closed twice");
        return TRUE;
    }
    BOOL DeviceIoControl(HANDLE, DWORD code, LPVOID inBuffer, DWORD inSize, LPVOID out, DWORD outSize,
                         LPDWORD returned, LPOVERLAPPED) override
    {
        // Only the SCSI pass-through with a complete header is served; the header is read below,
        // so its size has to be checked first.
        if (code != IOCTL_SCSI_PASS_THROUGH || inSize < sizeof(SCSI_PASS_THROUGH))
        {
            SetLastError(ERROR_INVALID_FUNCTION);
            return FALSE;
        }
        auto header = static_cast<PSCSI_PASS_THROUGH>(inBuffer);
        // Checked before anything is copied: the transfer area the header describes must lie
        // within the output buffer, which also keeps the memcpy below in bounds.
        if (header->DataBufferOffset + header->DataTransferLength > outSize)
            fail("a pass-through buffer smaller than its transfer");
        if (in_.ConsumeIntegralInRange<int>(0, 15) == 0)
        {
            SetLastError(ERROR_IO_DEVICE);
            return FALSE;
        }
        // The call itself succeeds even when the device reports a bad status, so the library has
        // to look at both results.
        header->ScsiStatus = in_.ConsumeIntegralInRange<int>(0, 7) == 0 ? 2 : 0;
        std::vector<BYTE> data = in_.ConsumeBytes<BYTE>(in_.ConsumeIntegralInRange<size_t>(0, 260));
        // Data beyond the requested transfer is dropped: a 260-byte answer to a 96-byte request
        // copies 96. When the input runs out the answer is shorter, possibly empty.
        DWORD bytes = std::min<DWORD>(DWORD(data.size()), header->DataTransferLength);
        if (bytes)
            std::memcpy(static_cast<BYTE *>(out) + header->DataBufferOffset, data.data(), bytes);
        // A byte count the driver made up, within the buffer.
        DWORD claimed = DWORD(header->DataBufferOffset) + bytes;
        // The claimed count may stop inside the header or cover bytes that were never filled, so
        // it need not agree with the data copied above.
        if (in_.ConsumeBool())
            claimed = in_.ConsumeIntegralInRange<DWORD>(0, outSize);
        *returned = claimed;
        return TRUE;
    }
    BOOL SetFilePointerEx(HANDLE, LARGE_INTEGER, PLARGE_INTEGER, DWORD) override
    {
        return in_.ConsumeBool();
    }
    // Returns at once, so waits between retries cost the fuzzer no time.
    void Sleep(DWORD) override
    {
    }

    HDEVINFO SetupDiGetClassDevsW(const GUID *guid, PCWSTR, HWND, DWORD) override
    {
        if (std::memcmp(guid, &kDiskDriveClass, sizeof(GUID)) != 0)
            return INVALID_HANDLE_VALUE; // no USB controllers here
        // Counted only when a set is really given out. Destroying a refused set would take the
        // count to -1, which the entry point's test for zero also catches.
        ++sets;
        return reinterpret_cast<HDEVINFO>(0xD15C);
    }
    BOOL SetupDiDestroyDeviceInfoList(HDEVINFO) override
    {
        --sets;
        return TRUE;
    }
    BOOL SetupDiEnumDeviceInfo(HDEVINFO, DWORD index, PSP_DEVINFO_DATA data) override
    {
        // The end of the list is told by this error, as the platform does; with no instance
        // identifiers the first call already ends the enumeration.
        if (index >= instanceIds.size())
        {
            SetLastError(ERROR_NO_MORE_ITEMS);
            return FALSE;
        }
        data->DevInst = index;
        return TRUE;
    }
    BOOL SetupDiGetDeviceRegistryPropertyW(HDEVINFO, PSP_DEVINFO_DATA, DWORD property, PDWORD type,
                                           PBYTE buffer, DWORD size, PDWORD required) override
    {
        // The enumerator is fixed so that each device counts as USB storage. Other text is drawn
        // afresh on each call, so the size given to a first call may not fit the value met by the
        // second.
        std::wstring text = property == SPDRP_ENUMERATOR_NAME ? L"USBSTOR" : wideText(in_, 40);
        std::vector<WCHAR> value(text.begin(), text.end());
        value.push_back(0);
        // The second terminator is optional, so a value typed REG_MULTI_SZ may lack the empty
        // string that closes the list. The type is drawn separately and need not suit the text.
        if (in_.ConsumeBool())
            value.push_back(0);
        // Bytes, terminators included: three characters with one terminator give 4 *
        // sizeof(WCHAR). The size is reported even when the buffer is refused, since callers ask
        // for it that way.
        DWORD bytes = DWORD(value.size() * sizeof(WCHAR));
        *required = bytes;
        *type = in_.ConsumeBool() ? REG_MULTI_SZ : in_.ConsumeBool() ? REG_SZ : REG_BINARY;
        if (!buffer || size < bytes)
        {
            SetLastError(ERROR_INSUFFICIENT_BUFFER);
            return FALSE;
        }
        std::memcpy(buffer, value.data(), bytes);
        return TRUE;
    }
    // The length leaves out the terminator, as on the platform. A node that enumeration did not
    // hand out makes at() throw, which ends the run.
    CONFIGRET CM_Get_Device_ID_Size(PULONG length, DEVINST node, ULONG) override
    {
        *length = ULONG(instanceIds.at(node).size());
        return CR_SUCCESS;
    }
    CONFIGRET CM_Get_Device_IDW(DEVINST node, PWSTR buffer, ULONG length, ULONG) override
    {
        const std::wstring &id = instanceIds.at(node);
        // One more than the size call reported: an identifier of 10 characters needs room for 11.
        if (length < id.size() + 1)
            return CR_BUFFER_SMALL;
        std::wmemcpy(buffer, id.c_str(), id.size() + 1);
        return CR_SUCCESS;
    }
    // No device has a parent, so a search up the tree stops at its first step.
    CONFIGRET CM_Get_Parent(PDEVINST, DEVINST, ULONG) override
    {
        return CR_NO_SUCH_DEVNODE;
    }

  private:
    FuzzedDataProvider &in_;
};

// Stands in for the disk service with one USB disk per path. Each record points at the characters
// held in paths, so that list must not change while a query runs.
class FuzzVds : public IQuorVdsDisks
{
  public:
    std::vector<std::wstring> paths;
    BOOL initialize() override
    {
        return TRUE;
    }
    ULONG queryDisks(std::vector<QUOR_DISK_PROP> &list) override
    {
        for (std::wstring &path : paths)
        {
            VDS_DISK_PROP prop{};
            prop.pwszDevicePath = path.data();
            prop.BusType = decltype(prop.BusType)(QUOR_BUS_USB);
            list.emplace_back();
            list.back().setDiskProp(prop);
        }
        return 0;
    }
    ULONG refresh() override
    {
        return 0;
    }
};

// Feeds text and page bytes straight to the parsers, with no drive behind them. Where no result is
// checked, the call is made for the sanitizers alone.
void parsers(FuzzedDataProvider &in)
{
    std::wstring text = wideText(in, 64);
    LONG number = QuorParseDiskNumber(text.c_str());
    // -1 is the one negative result allowed; any other would mean that the digits overflowed or
    // were misread.
    if (number < -1)
        fail("a negative disk number");
    ULONG numbers[4];
    QuorParseScsiAddress(text, numbers);
    std::wstring serial;
    if (QuorUsbSerialFromPath(text, &serial) && serial.find(L'#') != std::wstring::npos)
        fail("a USB serial with a '#'");
    std::wstring cut = QuorCutUsbSerial(text);
    // The cut serial must be a suffix: for "ab12" and "12" the comparison starts at 4 - 2 = 2. The
    // size test comes first, as the subtraction would otherwise wrap.
    if (text.size() < cut.size() || text.compare(text.size() - cut.size(), cut.size(), cut) != 0)
        fail("a cut serial that is not the serial's end");
    QuorObjectNameTail(text);
    // The page lives in its own heap buffer, so a length field that leads a parser past the end is
    // caught. Zero length is included.
    std::vector<BYTE> page = in.ConsumeBytes<BYTE>(in.ConsumeIntegralInRange<size_t>(0, 200));
    std::wstring identifier;
    ULONG type = 0;
    QuorIdentifierFromPage(page.data(), page.size(), &identifier, &type);
    QuorUnitSerialFromPage(page.data(), page.size(), &identifier);
    QuorPageListed(page.data(), page.size(), 0x80);
}

void naming(FuzzedDataProvider &in, FuzzCalls &calls)
{
    // The prefix is fixed so that the input is spent on what follows it, where the disk number is
    // expected.
    std::wstring name = L"\\\\?\\PhysicalDrive" + wideText(in, 12);
    std::wstring path = wideText(in, 80), address = wideText(in, 40), object = wideText(in, 40);
    std::wstring hardwareId = wideText(in, 30);
    VDS_DISK_PROP vds{};
    vds.pwszName = name.data();
    vds.pwszDevicePath = path.data();
    vds.pwszDiskAddress = address.data();
    // 0 to 14 takes in the bus types that the library names, 1 to 11, and values on either side of
    // them.
    vds.BusType = decltype(vds.BusType)(in.ConsumeIntegralInRange<ULONG>(0, 14));
    vds.ulBytesPerSector = in.ConsumeIntegral<ULONG>();
    vds.ullSize = in.ConsumeIntegral<ULONGLONG>();
    QUOR_DISK_PROP prop;
    prop.setDiskProp(vds);
    prop.setPhysicalObjectName(object.c_str());
    if (in.ConsumeBool())
        prop.appendHardwareId(hardwareId.c_str());
    CDiskDevice disk(&prop);
    const std::wstring &id = disk.m_strQuorId;
    // An empty name is accepted, for a disk that could not be named; otherwise the first character
    // must be one of S, R, U, s and e.
    if (!id.empty() && std::wstring(L"SRUse").find(id[0]) == std::wstring::npos)
        fail("a cache name without its type letter");
    disk.getDiskType();
    disk.isNvcDevice();
}

// Runs the disk list over up to three devices and as many service disks, then looks up an
// arbitrary identifier.
void join(FuzzedDataProvider &in, FuzzCalls &calls)
{
    FuzzVds vds;
    IQuorVdsDisks *previous = SetQuorVdsDisks(&vds);
    size_t disks = in.ConsumeIntegralInRange<size_t>(0, 3);
    for (size_t i = 0; i < disks; ++i)
    {
        calls.instanceIds.push_back(wideText(in, 40));
        // Half of the paths are built around the device's own identifier, as "\\?\" + id + "#" +
        // tail, so that the two sides can match; the rest are free text and mostly will not.
        vds.paths.push_back(in.ConsumeBool() ? L"\\\\?\\" + calls.instanceIds.back() + L"#" + wideText(in, 20)
                                             : wideText(in, 60));
    }
    {
        // The inner block destroys the manager before the service client is put back and the
        // identifiers are cleared.
        CDiskMgr mgr;
        CHAR identifier[128];
        std::string bytes = in.ConsumeBytesAsString(128);
        // Input shorter than 128 bytes is padded with zeros; a full 128 bytes may leave the field
        // without a terminator.
        std::memset(identifier, 0, sizeof(identifier));
        std::memcpy(identifier, bytes.data(), bytes.size());
        mgr.getDiskObject(identifier);
    }
    SetQuorVdsDisks(previous);
    calls.instanceIds.clear();
}

// Disks with numbers and names for the cache object, its record and driver records from the input.
class NumberedVds : public IQuorVdsDisks
{
  public:
    // Parallel lists: a query reads both at the same index, so a name and a path must be added
    // together.
    std::vector<std::wstring> names, paths;
    BOOL initialize() override
    {
        return TRUE;
    }
    ULONG queryDisks(std::vector<QUOR_DISK_PROP> &list) override
    {
        for (size_t i = 0; i < names.size(); ++i)
        {
            VDS_DISK_PROP prop{};
            prop.pwszName = names[i].data();
            prop.pwszDevicePath = paths[i].data();
            prop.BusType = decltype(prop.BusType)(QUOR_BUS_SATA);
            prop.ulBytesPerSector = 512;
            prop.ullSize = 64ULL << 20;
            // Only the first disk carries these flags, so a list of two or three has both kinds.
            prop.ulFlags = i == 0 ? 0x180 : 0;
            list.emplace_back();
            list.back().setDiskProp(prop);
        }
        return 0;
    }
    ULONG refresh() override
    {
        return 0;
    }
};

struct CacheInput
{
    std::vector<uint8_t> record;
    bool recordRead = false;
    bool driverAnswers = false;
    ULONG claimedCount = 0;
    std::vector<QB_DEVICE_INFO> devices;
};
// The cache sources are plain functions with no context argument, so they find their input here.
// It must be set before a cache object is made and stay valid until that object is gone.
CacheInput *g_cacheInput = nullptr;

ULONG fuzzRecord(QUOR_INFO_VIEW *record)
{
    // Cleared first, so a short input record leaves zeros in the remaining fields rather than
    // stale memory.
    std::memset(record, 0, sizeof(*record));
    if (!g_cacheInput->recordRead)
        return 0x80000001;
    if (!g_cacheInput->record.empty())
        std::memcpy(record, g_cacheInput->record.data(),
                    std::min(g_cacheInput->record.size(), sizeof(*record)));
    return 0;
}

BOOL fuzzDriverRecords(QB_DEVICE_INFO *records, ULONG *count)
{
    if (!g_cacheInput->driverAnswers)
        return FALSE;
    // *count comes in as the room in the caller's array, which bounds the copy. It goes out as the
    // claimed number, which may be larger than both the records copied and the array.
    size_t copied = std::min<size_t>(g_cacheInput->devices.size(), *count);
    if (copied)
        std::memcpy(records, g_cacheInput->devices.data(), copied * sizeof(QB_DEVICE_INFO));
    *count = g_cacheInput->claimedCount; // what a broken driver may claim
    return TRUE;
}

// The status record and the driver's records as the cache object reads them: counts and
// identifiers of any value, a table of any layout; the lists it builds hold only its own disks.
void cacheRecords(FuzzedDataProvider &in, FuzzCalls &calls)
{
    NumberedVds vds;
    IQuorVdsDisks *previous = SetQuorVdsDisks(&vds);
    size_t disks = in.ConsumeIntegralInRange<size_t>(0, 3);
    for (size_t i = 0; i < disks; ++i)
    {
        // Identifier, name and path share the same index, so each device joins its service disk:
        // "SCSI\DISK0" goes with "\\?\SCSI\DISK0#x" and PhysicalDrive0.
        calls.instanceIds.push_back(L"SCSI\\DISK" + std::to_wstring(i));
        vds.names.push_back(L"\\\\?\\PhysicalDrive" + std::to_wstring(i));
        vds.paths.push_back(L"\\\\?\\" + calls.instanceIds.back() + L"#x");
    }
    CacheInput input;
    input.recordRead = in.ConsumeBool();
    input.driverAnswers = in.ConsumeBool();
    input.claimedCount = in.ConsumeIntegral<ULONG>();
    size_t records = in.ConsumeIntegralInRange<size_t>(0, QB_MAX_DEVICE_RECORDS);
    for (size_t i = 0; i < records; ++i)
    {
        QB_DEVICE_INFO record{};
        // Fewer bytes come back once the input runs out; the record was zeroed, so its tail stays
        // zero.
        std::string bytes = in.ConsumeBytesAsString(sizeof(record));
        std::memcpy(&record, bytes.data(), bytes.size());
        input.devices.push_back(record);
    }
    input.record = in.ConsumeBytes<uint8_t>(sizeof(QUOR_INFO_VIEW));
    // Gives the record a fixed start, so the input is spent on the fields after it. A record under
    // four bytes is left alone.
    if (input.record.size() >= 4)
        std::memcpy(input.record.data(), "QUOR", 4);
    g_cacheInput = &input;
    // Static, because the library is handed the table's address and not a local copy.
    static const QUOR_CACHE_SOURCES sources = {fuzzRecord, fuzzDriverRecords};
    SetQuorCacheSources(&sources);
    {
        // The cache lives in its own block, so it is destroyed while its sources, their input and
        // the service client are still in place.
        CQuorCache cache;
        std::vector<CDiskDevice *> found(8);
        // In: the room in the array; out: the number of disks stored. It is set to 8 again before
        // the second call, because the first has overwritten it.
        ULONG count = 8;
        cache.getDiskDevices(found.data(), &count, in.ConsumeIntegralInRange<ULONG>(0, 5));
        if (count > 8)
            fail("more disks than the caller's array holds");
        // Looks up each disk the driver knows by the identifier in its own record; disks without a
        // driver record have none to offer.
        for (CDiskDevice *disk : cache.diskList())
            if (disk->m_pDriverRecord)
                cache.GetDeviceObject(QuorRecordIdentifier(disk->m_pDriverRecord->info));
        for (const QB_DEVICE_INFO &record : input.devices)
            if (QuorRecordIdentifier(record).size() > QB_DEVICE_IDENTIFIER_SIZE)
                fail("an identifier longer than its field");
        count = 8;
        cache.getDiskDevices(found.data(), &count, QUOR_DISKS_NVC);
    }
    SetQuorCacheSources(nullptr);
    g_cacheInput = nullptr;
    SetQuorVdsDisks(previous);
    calls.instanceIds.clear();
}

// The disk service's partitions and free extents of a disk of any size.
void layout(FuzzedDataProvider &in)
{
    // A bare disk with only the fields set here, so no drive is opened to build it.
    CDiskDevice disk;
    disk.m_lDiskNumber = 1;
    // Half the runs use 512 so that plausible layouts are reached; the rest may take any sector
    // size, zero included.
    disk.m_ulBytesPerSector = in.ConsumeBool() ? 512 : in.ConsumeIntegral<ULONG>();
    disk.m_ullSectors = in.ConsumeBool() ? in.ConsumeIntegralInRange<ULONGLONG>(0, 1ULL << 33)
                                         : in.ConsumeIntegral<ULONGLONG>();
    std::vector<VDS_PARTITION_PROP> records(in.ConsumeIntegralInRange<size_t>(0, 8));
    for (VDS_PARTITION_PROP &r : records)
    {
        r.PartitionStyle = in.ConsumeBool() ? VDS_PST_MBR : VDS_PST_GPT;
        r.ulPartitionNumber = in.ConsumeIntegralInRange<ULONG>(0, 9);
        // Whole megabytes from 0 to 64 make partitions touch, overlap or coincide often. The free
        // 64-bit values reach offsets whose sum with the size no longer fits.
        r.ullOffset = in.ConsumeBool() ? in.ConsumeIntegralInRange<ULONGLONG>(0, 64) << 20
                                       : in.ConsumeIntegral<ULONGLONG>();
        r.ullSize = in.ConsumeBool() ? in.ConsumeIntegralInRange<ULONGLONG>(0, 64) << 20
                                     : in.ConsumeIntegral<ULONGLONG>();
        // The type byte belongs to the MBR part of the record, so it is set for that style only.
        if (r.PartitionStyle == VDS_PST_MBR)
            r.Mbr.partitionType = in.PickValueInArray<BYTE>({0x07, 0x05, 0x0F, 0x28, 0x00});
    }
    std::vector<VDS_DISK_EXTENT> extents(in.ConsumeIntegralInRange<size_t>(0, 4));
    for (VDS_DISK_EXTENT &e : extents)
    {
        e.type = in.ConsumeBool() ? VDS_DET_FREE : VDS_DET_DATA;
        e.ullOffset = in.ConsumeIntegral<ULONGLONG>();
        e.ullSize = in.ConsumeIntegral<ULONGLONG>();
    }
    std::vector<CPartitionProp> partitions;
    std::vector<VDS_DISK_EXTENT> free;
    if (!CPartitionMgr::readLayout(&disk, records, extents, partitions, free))
    {
        // A refusal must leave both lists empty, so that a caller cannot go on with half a layout.
        if (!partitions.empty() || !free.empty())
            fail("a refused layout that kept partitions");
        return;
    }
    // The product needs more than 64 bits: 2^60 sectors of 512 bytes are 2^69 bytes.
    const unsigned __int128 diskBytes = (unsigned __int128)disk.m_ullSectors * disk.m_ulBytesPerSector;
    for (const VDS_DISK_EXTENT &e : free)
        if ((unsigned __int128)e.ullOffset + e.ullSize > diskBytes)
            fail("free space beyond the disk");
    // Sector 0 holds the partition table, so an accepted partition may not start there.
    for (const CPartitionProp &p : partitions)
        if ((unsigned __int128)(p.getStartSector() + p.getSizeInSectors()) * disk.m_ulBytesPerSector >
                diskBytes ||
            p.getStartSector() == 0)
            fail("a partition beyond the disk or over its table");
}

// A disk whose sectors come from the input: reads are served, writes counted.
class SectorCalls : public CDiskCalls
{
  public:
    SectorCalls(std::vector<BYTE> image) : image_(std::move(image))
    {
    }
    int open = 0, writes = 0;
    HANDLE CreateFileW(LPCWSTR, DWORD, DWORD, LPSECURITY_ATTRIBUTES, DWORD, DWORD, HANDLE) override
    {
        ++open;
        return reinterpret_cast<HANDLE>(0x2000);
    }
    BOOL CloseHandle(HANDLE) override
    {
        if (--open < 0)
            fail("a handle closed twice");
        return TRUE;
    }
    BOOL SetFilePointerEx(HANDLE, LARGE_INTEGER to, PLARGE_INTEGER, DWORD) override
    {
        // The target is taken as a byte offset from the start of the disk, and only this call
        // moves the position.
        at_ = ULONGLONG(to.QuadPart);
        return TRUE;
    }
    BOOL ReadFile(HANDLE, LPVOID buffer, DWORD length, LPDWORD done, LPOVERLAPPED) override
    {
        std::memset(buffer, 0, length);
        // Bytes past the image read as zeros: with a 700-byte image, 512 bytes read at 512 are 188
        // from the image and 324 zeros. The test also keeps the subtraction from wrapping.
        if (at_ < image_.size())
            std::memcpy(buffer, image_.data() + at_, std::min<ULONGLONG>(length, image_.size() - at_));
        *done = length;
        return TRUE;
    }
    BOOL WriteFile(HANDLE, LPCVOID, DWORD length, LPDWORD done, LPOVERLAPPED) override
    {
        // The data is dropped, so later reads still see the original image; the count alone shows
        // that a write was tried.
        ++writes;
        *done = length;
        return TRUE;
    }
    void Sleep(DWORD) override
    {
    }

  private:
    std::vector<BYTE> image_;
    ULONGLONG at_ = 0;
};

// The boot record's installation and removal over a system disk whose first sectors are the
// input's; the image file and the install folder do not exist, so nothing may be written.
void bootRecord(FuzzedDataProvider &in)
{
    CDiskDevice system;
    system.m_lDiskNumber = 0;
    // Usual sector sizes along with zero and one below 512, which the boot record code has to cope
    // with.
    system.m_ulBytesPerSector = in.PickValueInArray<ULONG>({512, 4096, 0, 256});
    system.m_ullSectors = in.ConsumeIntegralInRange<ULONGLONG>(0, 1ULL << 34);
    system.m_ulBoot = system.m_ulSystem = 1;
    CPartitionProp nvc;
    nvc.m_pDisk = &system;
    nvc.m_ullStartSector = in.ConsumeIntegral<ULONGLONG>();
    nvc.m_ullSizeInSectors = in.ConsumeIntegral<ULONGLONG>();
    // Takes all the input that is left, so every other value must be drawn before this line.
    SectorCalls calls(in.ConsumeRemainingBytes<BYTE>());
    CDiskCalls *previous = SetDiskCalls(&calls);
    if (CMyMbr::install(&system, L"C:\\Pelmora\\missing.bin", &nvc))
        fail("a boot record installed without its image");
    // Run after the refused installation, over the same sectors, and held to the same rule of no
    // writes.
    CMyMbr::uninstall(&system);
    SetDiskCalls(previous);
    if (calls.writes != 0)
        fail("a disk written without an image or install folder");
    if (calls.open != 0)
        fail("a drive left open by the boot record");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    FuzzedDataProvider in(data, size);
    SetDiskLogWriter(formatOnly);
    FuzzCalls calls(in);
    CDiskCalls *previous = SetDiskCalls(&calls);
    switch (in.ConsumeIntegralInRange<int>(0, 5))
    {
    case 4:
        layout(in);
        break;
    case 5:
        bootRecord(in);
        break;
    case 0:
        parsers(in);
        break;
    case 1:
        naming(in, calls);
        break;
    case 3:
        cacheRecords(in, calls);
        break;
    // Reached by the value 2, the one number without a case of its own.
    default:
        join(in, calls);
        break;
    }
    SetDiskCalls(previous);
    if (calls.open != 0)
        fail("a drive left open");
    if (calls.sets != 0)
        fail("a device set left undestroyed");
    return 0;
}
