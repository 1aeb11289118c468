/*
 * Lists disks, partitions and simple volumes through the Windows Virtual Disk Service, and shrinks
 * volumes. Once initialize has loaded the service, a query gets one pack enumeration per software
 * provider from providerPacks and walks it with nextAs. Helpers mostly pass HRESULTs up, and the
 * outer methods log them and answer with kOk, kDiskNotFound or kVdsError. Volume work first finds
 * the disk by number, then matches volume extents by that disk's id. A shrink is either waited for
 * here or handed to the caller as an async object to poll with getShrinkProgress.
 */
#include "quor_vds.h"

#include "combaseapi.h"
#include "debug_log.h"

#include <algorithm>
#include <cstring>
#include <cwchar>
#include <cwctype>

namespace
{

// Holds one reference and releases it when it goes.
template <typename T> class Held
{
  public:
    Held() = default;
    ~Held()
    {
        reset();
    }
    // Two holders of the same pointer would release its single reference twice, so copying is
    // ruled out.
    Held(const Held &) = delete;
    Held &operator=(const Held &) = delete;
    // Releases the current reference before exposing the slot, because the call that fills it
    // overwrites the pointer without looking at it.
    T **out()
    {
        reset();
        return &p_;
    }
    void **outVoid()
    {
        return reinterpret_cast<void **>(out());
    }
    T *operator->() const
    {
        return p_;
    }
    T *get() const
    {
        return p_;
    }
    // Passes the reference on without releasing it; the holder is empty afterwards and its
    // destructor does nothing.
    T *detach()
    {
        T *p = p_;
        p_ = nullptr;
        return p;
    }
    void reset()
    {
        if (p_)
            p_->Release();
        p_ = nullptr;
    }

  private:
    T *p_ = nullptr;
};

// The next object of an enumeration as the interface asked for: S_OK, S_FALSE at the end, or the
// failing call's HRESULT.
template <typename T> HRESULT nextAs(IEnumVdsObject *e, const IID &iid, Held<T> &out)
{
    IUnknown *item = nullptr;
    ULONG fetched = 0;
    HRESULT hr = e->Next(1, &item, &fetched);
    if (FAILED(hr))
        return hr;
    // Next answers S_FALSE when it has fewer objects than asked for. With one object asked for,
    // that means the end, and a missing item is treated the same way.
    if (hr != S_OK || fetched != 1 || !item)
        return S_FALSE;
    hr = item->QueryInterface(iid, out.outVoid());
    // The reference from Next is dropped whether or not the query worked; on success the holder
    // has its own from QueryInterface.
    item->Release();
    return FAILED(hr) ? hr : S_OK;
}

// The service allocates these strings with the COM task allocator, so they need CoTaskMemFree,
// unlike the strings in QUOR_DISK_PROP, which come from new[]. Nulling each pointer makes a second
// call harmless and leaves nothing dangling in a struct that is kept.
void freeDiskStrings(VDS_DISK_PROP &p)
{
    for (LPWSTR *s :
         {&p.pwszDiskAddress, &p.pwszName, &p.pwszFriendlyName, &p.pwszAdaptorName, &p.pwszDevicePath})
    {
        CoTaskMemFree(*s);
        *s = nullptr;
    }
}

bool sameNoCase(LPCWSTR a, LPCWSTR b)
{
    for (; *a && *b; ++a, ++b)
        if (std::towlower(*a) != std::towlower(*b))
            return false;
    // The loop also ends when one string runs out, so equality needs both to be at their
    // terminator. "PhysicalDrive1" against "PhysicalDrive10" ends up comparing the terminator with
    // '0' and gives false.
    return *a == *b;
}

// The pack's status; its name is not kept.
HRESULT packStatus(IVdsPack *pack, ULONG *status)
{
    VDS_PACK_PROP prop{};
    HRESULT hr = pack->GetProperties(&prop);
    if (FAILED(hr))
        return hr;
    // The name is allocated along with the properties and has to be freed even though only the
    // status is wanted.
    CoTaskMemFree(prop.pwszName);
    *status = prop.status;
    return S_OK;
}

// The volume's properties; its name is not kept.
HRESULT volumeProps(IVdsVolume *volume, VDS_VOLUME_PROP *prop)
{
    HRESULT hr = volume->GetProperties(prop);
    if (SUCCEEDED(hr))
    {
        CoTaskMemFree(prop->pwszName);
        // The caller keeps the struct, so it must not be left with a pointer to freed memory.
        prop->pwszName = nullptr;
    }
    return hr;
}

// The shared instance: QuorVdsInstance creates it on first use, DestroyQuorVds deletes it and sets
// this back to null.
CQuorVds *g_vds = nullptr;

// The disks (not CD-ROM drives) of an enumeration, counted.
HRESULT countDisks(IEnumVdsObject *disks, ULONG *count)
{
    // Adds to the caller's count rather than setting it, so getDiskProp and queryDisks can sum
    // several enumerations into one total. What was counted before a failure stays in it.
    for (;;)
    {
        Held<IVdsDisk> disk;
        HRESULT hr = nextAs(disks, IID_IVdsDisk, disk);
        if (hr != S_OK)
            return FAILED(hr) ? hr : S_OK;
        VDS_DISK_PROP prop{};
        if (FAILED(hr = disk->GetProperties(&prop)))
            return hr;
        freeDiskStrings(prop);
        // The same device type test as in getDiskProp, so the count and the list cover the same
        // kind of device.
        if (prop.dwDeviceType == 7)
            ++*count;
    }
}

} // namespace

CQuorVds::CQuorVds() = default;

// The service pointer has to go before CoUninitialize, since an interface must not be called once
// COM is shut down. The flag makes sure that only a CoInitializeEx that succeeded here is
// balanced.
CQuorVds::~CQuorVds()
{
    if (m_pService)
        m_pService->Release();
    m_pService = nullptr;
    if (m_bComInitialized)
        CoUninitialize();
}

BOOL CQuorVds::initialize()
{
    WriteDebugLog(L"CQuorVds::initialize(void) IN");
    // Repeated calls are cheap, and a call after a failure tries to load the service again.
    if (m_pService)
        return TRUE;
    if (!m_bComInitialized)
    {
        HRESULT hr = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
        // S_FALSE, meaning COM was already initialized on this thread, passes as success and still
        // needs its own CoUninitialize. A thread already in a single-threaded apartment fails
        // here.
        if (FAILED(hr))
        {
            WriteDebugLog(L"CQuorVds::CQuorVds(void) Initialize error=0x%x", hr);
            return FALSE;
        }
        // Stays set if a later step fails, so another attempt does not initialize COM a second
        // time.
        m_bComInitialized = TRUE;
    }
    Held<IVdsServiceLoader> loader;
    HRESULT hr = CoCreateInstance(CLSID_VdsLoader, nullptr, CLSCTX_LOCAL_SERVER, IID_IVdsServiceLoader,
                                  loader.outVoid());
    if (FAILED(hr))
    {
        WriteDebugLog(L"CQuorVds::CQuorVds(void) Initialize error=0x%x", hr);
        return FALSE;
    }
    hr = loader->LoadService(nullptr, &m_pService);
    if (FAILED(hr))
    {
        // A null pointer is how the other methods recognize that there is no service.
        m_pService = nullptr;
        WriteDebugLog(L"CQuorVds::initialize(void) LoadService failure error=0x%x", hr);
        return FALSE;
    }
    WriteDebugLog(L"CQuorVds::initialize(void) Service loaded");
    return TRUE;
}

// Collects one pack enumeration per software provider, each holding a reference the caller must
// release; PackLists does that. The result is all or nothing: a failure halfway releases what was
// gathered and leaves the list empty. m_pService must not be null, which the callers check first.
HRESULT CQuorVds::providerPacks(std::vector<IEnumVdsObject *> &packs)
{
    packs.clear();
    // LoadService can return while the service is still starting up, so this wait has to come
    // before the first query.
    HRESULT hr = m_pService->WaitForServiceReady();
    if (FAILED(hr))
        return hr;
    Held<IEnumVdsObject> providers;
    hr = m_pService->QueryProviders(VDS_QUERY_SOFTWARE_PROVIDERS, providers.out());
    if (FAILED(hr))
        return hr;
    for (;;)
    {
        Held<IVdsSwProvider> provider;
        hr = nextAs(providers.get(), IID_IVdsSwProvider, provider);
        // S_FALSE counts as success for SUCCEEDED, so the end must be caught before the call
        // through provider, which is empty at that point.
        if (hr == S_FALSE)
            return S_OK;
        IEnumVdsObject *e = nullptr;
        // A failure of nextAs skips this call and shares the cleanup below with a failure of
        // QueryPacks.
        if (SUCCEEDED(hr))
            hr = provider->QueryPacks(&e);
        if (FAILED(hr))
        {
            for (IEnumVdsObject *p : packs)
                p->Release();
            packs.clear();
            return hr;
        }
        packs.push_back(e);
    }
}

namespace
{
// The providers' pack enumerations, released when the operation ends.
struct PackLists
{
    std::vector<IEnumVdsObject *> list;
    ~PackLists()
    {
        for (IEnumVdsObject *e : list)
            e->Release();
    }
};
} // namespace

// Looks through one provider's packs for the disk with the given number and, on TRUE, has filled
// in its properties, partitions and extents. The strings in *diskProp are null by then. FALSE
// covers both a disk that is not here and a call that failed; the difference is only logged, and
// callers go on to the next enumeration. Results are appended, so the vectors should come in
// empty.
BOOL CQuorVds::getTargetDiskInfo(ULONG diskNumber, IEnumVdsObject *packs, VDS_DISK_PROP *diskProp,
                                 std::vector<VDS_PARTITION_PROP> &partitions,
                                 std::vector<VDS_DISK_EXTENT> &extents)
{
    WCHAR target[64];
    // Disk 2 gives \\?\PhysicalDrive2, the form the service's disk names are compared with.
    FormatBounded(target, 64, L"\\\\?\\PhysicalDrive%d", diskNumber);
    WriteDebugLog(L"CQuorVds::getTargetDiskInfo() Seartch %s", target);
    // Starts from the first pack wherever an earlier walk left the enumeration.
    HRESULT hr = packs->Reset();
    for (int index = 0; SUCCEEDED(hr); ++index)
    {
        Held<IVdsPack> pack;
        hr = nextAs(packs, IID_IVdsPack, pack);
        // At the end hr is S_FALSE, which is no failure, so the method returns FALSE without
        // logging an error.
        if (hr != S_OK)
            break;
        ULONG status = 0;
        if (FAILED(hr = packStatus(pack.get(), &status)))
            break;
        if (status != VDS_PS_ONLINE)
        {
            WriteDebugLog(L"CQuorVds::getTargetDiskInfo() Pack%d is not online. status=%d", index, status);
            continue;
        }
        Held<IEnumVdsObject> disks;
        if (FAILED(hr = pack->QueryDisks(disks.out())))
            break;
        for (;;)
        {
            Held<IVdsDisk> disk;
            hr = nextAs(disks.get(), IID_IVdsDisk, disk);
            if (hr != S_OK)
                break;
            VDS_DISK_PROP prop{};
            if (FAILED(hr = disk->GetProperties(&prop)))
                break;
            // sameNoCase reads through both pointers, so a null name must not reach it; the search
            // ends with E_FAIL instead.
            if (!prop.pwszName)
            {
                freeDiskStrings(prop);
                hr = E_FAIL;
                break;
            }
            if (!sameNoCase(prop.pwszName, target))
            {
                freeDiskStrings(prop);
                continue;
            }
            WriteDebugLog(L"CQuorVds::getTargetDiskInfo() Found target disk. disk=%s", prop.pwszName);
            freeDiskStrings(prop); // the caller keeps the numbers, not the strings
            VDS_DISK_EXTENT *ext = nullptr;
            LONG count = 0;
            if (FAILED(hr = disk->QueryExtents(&ext, &count)))
                break;
            for (LONG i = 0; i < count; ++i)
            {
                WriteDebugLog(L"CQuorVds::getTargetDiskInfo() ext%d type=%d off=%I64d size=%I64d", i,
                              ext[i].type, ext[i].ullOffset, ext[i].ullSize);
                extents.push_back(ext[i]);
            }
            // The vector holds copies of the extents, so the service's array can go. The count
            // variable is used again for the partitions.
            CoTaskMemFree(ext);
            Held<IVdsAdvancedDisk> advanced;
            if (FAILED(hr = disk->QueryInterface(IID_IVdsAdvancedDisk, advanced.outVoid())))
                break;
            VDS_PARTITION_PROP *parts = nullptr;
            if (FAILED(hr = advanced->QueryPartitions(&parts, &count)))
                break;
            for (LONG i = 0; i < count; ++i)
            {
                WriteDebugLog(L"CQuorVds::getTargetDiskInfo() No.%d offset = %I64d size = %I64d type=0x%x",
                              parts[i].ulPartitionNumber, parts[i].ullOffset, parts[i].ullSize,
                              parts[i].PartitionStyle == VDS_PST_MBR ? parts[i].Mbr.partitionType : 0);
                partitions.push_back(parts[i]);
            }
            CoTaskMemFree(parts);
            *diskProp = prop;
            return TRUE;
        }
        if (FAILED(hr))
            break;
        // Getting here means this pack's disks ran out without a match, which is not the end of
        // the packs.
        hr = S_OK;
    }
    if (FAILED(hr))
        WriteDebugLog(L"CQuorVds::getTargetDiskInfo() Catch error. err=0x%x", hr);
    return FALSE;
}

DWORD CQuorVds::queryPartitions(ULONG diskNumber, std::vector<VDS_PARTITION_PROP> &partitions,
                                std::vector<VDS_DISK_EXTENT> &extents)
{
    partitions.clear();
    extents.clear();
    DWORD result = kDiskNotFound;
    PackLists packs;
    // Without a service E_POINTER takes the same path as a failed query and ends in kVdsError.
    HRESULT hr = m_pService ? providerPacks(packs.list) : E_POINTER;
    if (FAILED(hr))
    {
        WriteDebugLog(L"CQuorVds::queryPartitions() catch err. err=0x%x", hr);
        result = kVdsError;
    }
    else
        for (IEnumVdsObject *e : packs.list)
        {
            VDS_DISK_PROP prop{};
            // The first provider that knows the disk settles the answer. The properties are not
            // needed here and are dropped.
            if (getTargetDiskInfo(diskNumber, e, &prop, partitions, extents))
            {
                result = kOk;
                break;
            }
        }
    WriteDebugLog(L"CQuorVds::queryPartitions() OUT. err=0x%x", result);
    return result;
}

// Appends a record for each online disk of the online packs, and adds the disks it leaves out for
// being offline to *unlisted. There is no Reset, so it needs a fresh enumeration, which queryDisks
// passes straight from providerPacks. Records appended before a failure stay in the list.
HRESULT CQuorVds::getDiskProp(IEnumVdsObject *packs, std::vector<QUOR_DISK_PROP> &list, ULONG *unlisted)
{
    HRESULT hr = S_OK;
    for (;;)
    {
        Held<IVdsPack> pack;
        hr = nextAs(packs, IID_IVdsPack, pack);
        if (hr != S_OK)
            break;
        ULONG status = 0;
        if (FAILED(hr = packStatus(pack.get(), &status)))
            break;
        if (status != VDS_PS_ONLINE)
        {
            WriteDebugLog(L"CQuorVds::getDiskProp() Pack status is not online. status = %d", status);
            Held<IEnumVdsObject> offline;
            // The disks of an offline pack get no record, only a place in the count.
            if (FAILED(hr = pack->QueryDisks(offline.out())) ||
                FAILED(hr = countDisks(offline.get(), unlisted)))
                break;
            continue;
        }
        Held<IEnumVdsObject> disks;
        if (FAILED(hr = pack->QueryDisks(disks.out())))
            break;
        for (;;)
        {
            Held<IVdsDisk> disk;
            hr = nextAs(disks.get(), IID_IVdsDisk, disk);
            if (hr != S_OK)
                break;
            VDS_DISK_PROP prop{};
            if (FAILED(hr = disk->GetProperties(&prop)))
                break;
            QUOR_DISK_PROP record;
            // Has to run before freeDiskStrings, which frees and nulls the strings being copied.
            // From here on the record is the only owner, so the exits below have no strings to
            // free.
            record.setDiskProp(prop);
            freeDiskStrings(prop);
            VDS_DISK_EXTENT *ext = nullptr;
            LONG count = 0;
            if (FAILED(hr = disk->QueryExtents(&ext, &count)))
                break;
            for (LONG i = 0; i < count; ++i)
                record.appendExtent(ext[i]);
            CoTaskMemFree(ext);
            // Tested before the partitions are queried, so an offline disk is counted and skipped
            // without that call.
            if (record.vdsDiskProp.status != VDS_DS_ONLINE)
            {
                WriteDebugLog(L"CQuorVds::getDiskProp() disk Status = %d", record.vdsDiskProp.status);
                if (record.vdsDiskProp.dwDeviceType == 7)
                    ++*unlisted;
                continue;
            }
            if (record.vdsDiskProp.dwDeviceType != 7) // not a disk
                continue;
            Held<IVdsAdvancedDisk> advanced;
            if (FAILED(hr = disk->QueryInterface(IID_IVdsAdvancedDisk, advanced.outVoid())))
                break;
            VDS_PARTITION_PROP *parts = nullptr;
            if (FAILED(hr = advanced->QueryPartitions(&parts, &count)))
                break;
            for (LONG i = 0; i < count; ++i)
                record.appendPartition(parts[i]);
            CoTaskMemFree(parts);
            WriteDebugLog(L"CQuorVds::getDiskProp() numPartions = %d", count);
            // The vector makes a deep copy through the record's copy constructor; the local one
            // frees its own memory at the end of the round.
            list.push_back(record);
        }
        if (FAILED(hr))
            break;
    }
    // The walk normally ends with S_FALSE from nextAs, which becomes S_OK here.
    return FAILED(hr) ? hr : S_OK;
}

// Lists the online disks of all software providers and reports in *unlisted how many more exist.
// New records are added behind whatever the vector already holds. The first failing call ends the
// work with kVdsError, but records found before it remain.
DWORD CQuorVds::queryDisks(std::vector<QUOR_DISK_PROP> &disks, ULONG *unlisted)
{
    // A local total gives the helpers a valid pointer even when the caller passes null for
    // unlisted.
    ULONG left = 0;
    if (unlisted)
        *unlisted = 0;
    if (!m_pService)
    {
        WriteDebugLog(L"CQuorVds::queryDisks() No service loaded");
        return kVdsError;
    }
    PackLists packs;
    HRESULT hr = providerPacks(packs.list);
    for (size_t i = 0; SUCCEEDED(hr) && i < packs.list.size(); ++i)
        hr = getDiskProp(packs.list[i], disks, &left);
    if (SUCCEEDED(hr))
    {
        // Unallocated disks belong to no pack, so the walks above never meet them.
        Held<IEnumVdsObject> unallocated;
        hr = m_pService->QueryUnallocatedDisks(unallocated.out());
        if (SUCCEEDED(hr))
            hr = countDisks(unallocated.get(), &left);
    }
    // Written on failure too, with what had been counted by then.
    if (unlisted)
        *unlisted = left;
    if (FAILED(hr))
    {
        WriteDebugLog(L"CQuorVds::queryVolumes() catch com err. err=0x%x", hr);
        return kVdsError;
    }
    return kOk;
}

// Collects the volume's drive letters as a string: the paths "C:\" and "D:\data\" give "C". The
// buffer takes six letters and the terminator, and further letters are dropped.
void CQuorVds::getVolumeAccessPaths(IVdsVolume *volume, WCHAR letters[7])
{
    // Makes the result a valid empty string for the early returns below.
    letters[0] = L'\0';
    Held<IVdsVolumeMF> mf;
    HRESULT hr = volume->QueryInterface(IID_IVdsVolumeMF, mf.outVoid());
    if (FAILED(hr))
    {
        WriteDebugLog(L"CQuorVds::getVolumeAccessPaths() Failed to Query interface. err=0x%x", hr);
        return;
    }
    LPWSTR *paths = nullptr;
    LONG count = 0;
    hr = mf->QueryAccessPaths(&paths, &count);
    if (FAILED(hr))
    {
        WriteDebugLog(L"CQuorVds::getVolumeAccessPaths() Failed to query access path. err=0x%x", hr);
        return;
    }
    WriteDebugLog(L"CQuorVds::getVolumeAccessPaths() path count = %d", count);
    int stored = 0;
    for (LONG i = 0; i < count; ++i)
    {
        WriteDebugLog(L"CQuorVds::getVolumeAccessPaths() path%d = [%s]", i, paths[i] ? paths[i] : L"");
        // A drive letter's path is its root ("C:\"); a folder mount's path lies deeper and adds none.
        if (paths[i] && paths[i][0] && paths[i][1] == L':' &&
            (!paths[i][2] || (paths[i][2] == L'\\' && !paths[i][3])) && stored < 6)
            letters[stored++] = paths[i][0];
        // Each path is an allocation of its own, apart from the array freed after the loop.
        CoTaskMemFree(paths[i]);
    }
    letters[stored] = L'\0';
    CoTaskMemFree(paths);
}

// The size is 0 after any failure. getVolumesInfo relies on that, as it uses the size without
// looking at the result.
HRESULT CQuorVds::getVolumeShrinkableSize(IVdsVolume *volume, ULONGLONG *bytes)
{
    *bytes = 0;
    Held<IVdsVolumeShrink> shrink;
    HRESULT hr = volume->QueryInterface(IID_IVdsVolumeShrink, shrink.outVoid());
    if (FAILED(hr))
    {
        WriteDebugLog(L"CQuorVds::getVolumeShrinkableSize() Failed to Query interface. err=0x%x", hr);
        return hr;
    }
    hr = shrink->QueryMaxReclaimableBytes(bytes);
    if (FAILED(hr))
    {
        *bytes = 0;
        WriteDebugLog(L"CQuorVds::getVolumeShrinkableSize() Failed to query size. err=0x%x", hr);
        return hr;
    }
    WriteDebugLog(L"CQuorVds::getVolumeShrinkableSize() Shrinkable size = %I64d.", *bytes);
    return hr;
}

namespace
{

// What a walk over the simple volumes logs as it passes packs and volumes (null: nothing).
struct WalkLogs
{
    LPCWSTR offlinePack; // "%x" of the status
    LPCWSTR onlinePack;  // "%d" of the pack's index
    LPCWSTR notSimple;
    LPCWSTR simple;
};

// Every plex of every simple volume in the online packs, until `visit` sets *stop or fails. The
// failing call's HRESULT, or S_OK.
template <typename Visit> HRESULT walkSimpleVolumes(IEnumVdsObject *packs, const WalkLogs &logs, Visit visit)
{
    // getTargetDiskInfo has already moved this same enumeration when the walk starts, so it must
    // go back to the first pack.
    HRESULT hr = packs->Reset();
    bool stop = false;
    for (int index = 0; SUCCEEDED(hr) && !stop; ++index)
    {
        Held<IVdsPack> pack;
        hr = nextAs(packs, IID_IVdsPack, pack);
        if (hr != S_OK)
            break;
        ULONG status = 0;
        if (FAILED(hr = packStatus(pack.get(), &status)))
            break;
        if (status != VDS_PS_ONLINE)
        {
            if (logs.offlinePack)
                WriteDebugLog(logs.offlinePack, status);
            continue;
        }
        if (logs.onlinePack)
            WriteDebugLog(logs.onlinePack, index);
        Held<IEnumVdsObject> volumes;
        if (FAILED(hr = pack->QueryVolumes(volumes.out())))
            break;
        // A break leaves only one loop, so stop is tested at all three levels to end the whole
        // walk.
        while (!stop)
        {
            Held<IVdsVolume> volume;
            hr = nextAs(volumes.get(), IID_IVdsVolume, volume);
            if (hr != S_OK)
                break;
            VDS_VOLUME_PROP vprop{};
            if (FAILED(hr = volumeProps(volume.get(), &vprop)))
                break;
            if (vprop.type != VDS_VT_SIMPLE)
            {
                if (logs.notSimple)
                    WriteDebugLog(logs.notSimple);
                continue;
            }
            if (logs.simple)
                WriteDebugLog(logs.simple);
            Held<IEnumVdsObject> plexes;
            if (FAILED(hr = volume->QueryPlexes(plexes.out())))
                break;
            while (!stop)
            {
                Held<IVdsVolumePlex> plex;
                hr = nextAs(plexes.get(), IID_IVdsVolumePlex, plex);
                if (hr != S_OK)
                    break;
                // The visitor gets the holder rather than the bare pointer so that it can detach
                // the volume. If it does, it must also set *stop, because the holder is empty from
                // then on.
                if (FAILED(hr = visit(volume, vprop, plex.get(), &stop)))
                    break;
            }
            if (FAILED(hr))
                break;
        }
        if (FAILED(hr))
            break;
        // The inner loops end with S_FALSE when volumes or plexes run out; only the end of the
        // packs ends the walk.
        hr = S_OK;
    }
    return FAILED(hr) ? hr : S_OK;
}

} // namespace

// Makes one record per extent that lies on the wanted disk, so a volume with two extents there
// gives two records with the same letters. Extents on other disks are skipped, as a pack can span
// several disks. After a failure the records already added remain.
HRESULT CQuorVds::getVolumesInfo(IEnumVdsObject *packs, const VDS_OBJECT_ID &diskId,
                                 const std::vector<VDS_PARTITION_PROP> &partitions,
                                 std::vector<CDM_VOLUME_INFO> &records, ULONG flags)
{
    const WalkLogs logs{nullptr, L"CQuorVds::getVolumesInfo() A pack found. count=%d",
                        L"CQuorVds::getVolumesInfo() The volume type is not simple", nullptr};
    HRESULT hr = walkSimpleVolumes(
        packs, logs,
        [&](Held<IVdsVolume> &volume, const VDS_VOLUME_PROP &vprop, IVdsVolumePlex *plex, bool *) {
            VDS_DISK_EXTENT *ext = nullptr;
            LONG count = 0;
            HRESULT result = plex->QueryExtents(&ext, &count);
            if (FAILED(result))
                return result;
            for (LONG i = 0; i < count; ++i)
            {
                if (ext[i].diskId != diskId)
                {
                    WriteDebugLog(L"CQuorVds::getVolumesInfo() The ext is not target's");
                    continue;
                }
                CDM_VOLUME_INFO record;
                // Zero is the answer for whatever is not filled in below: the type byte when no
                // MBR partition starts at this offset, and the shrink fields when they were not
                // asked for.
                std::memset(&record, 0, sizeof(record));
                getVolumeAccessPaths(volume.get(), record.szDriveLetters);
                record.ullOffset = ext[i].ullOffset;
                record.ullSize = ext[i].ullSize;
                // Only an MBR partition has a type byte; a GPT entry's union holds a GUID there.
                for (const VDS_PARTITION_PROP &p : partitions)
                    if (p.ulPartitionNumber != 0 && p.ullOffset == ext[i].ullOffset &&
                        p.PartitionStyle == VDS_PST_MBR)
                        record.ucMbrType = p.Mbr.partitionType;
                // Bit 0 of flags asks for the shrink data, which costs an extra query to the
                // service for each extent of a shrinkable volume.
                if (flags & 1)
                {
                    if (vprop.ulFlags & VDS_VF_CAN_SHRINK)
                    {
                        getVolumeShrinkableSize(volume.get(), &record.ullMaxReclaimableBytes);
                        record.bShrinkable = 1;
                    }
                    else
                        record.bShrinkable = 0;
                }
                records.push_back(record);
            }
            CoTaskMemFree(ext);
            return S_OK;
        });
    if (FAILED(hr))
        WriteDebugLog(L"CQuorVds::getVolumesInfo() Catch exception. err=0x%x", hr);
    return hr;
}

// *count is the capacity of the array on entry and the number of records written on return.
// Records beyond the capacity are dropped and the answer is still kOk. The first provider that has
// the disk supplies all the volumes.
DWORD CQuorVds::queryVolumes(ULONG diskNumber, CDM_VOLUME_INFO *volumes, ULONG *count, ULONG flags)
{
    // Must be read before the next step zeroes *count.
    const ULONG capacity = count ? *count : 0;
    if (count)
        *count = 0;
    DWORD result = kDiskNotFound;
    PackLists packs;
    HRESULT hr = m_pService ? providerPacks(packs.list) : E_POINTER;
    for (size_t i = 0; SUCCEEDED(hr) && i < packs.list.size(); ++i)
    {
        VDS_DISK_PROP prop{};
        std::vector<VDS_PARTITION_PROP> partitions;
        std::vector<VDS_DISK_EXTENT> extents;
        if (!getTargetDiskInfo(diskNumber, packs.list[i], &prop, partitions, extents))
            continue;
        std::vector<CDM_VOLUME_INFO> records;
        hr = getVolumesInfo(packs.list[i], prop.id, partitions, records, flags);
        if (FAILED(hr))
            break;
        // A volume is never larger than what the disk holds from its start, nor gives up more than it has.
        records.erase(std::remove_if(records.begin(), records.end(),
                                     [&](const CDM_VOLUME_INFO &r) {
                                         // The second test keeps the subtraction in the third from
                                         // wrapping below zero, and subtracting avoids an overflow
                                         // in offset plus size. On a disk of 1000 bytes, a volume
                                         // at 900 with size 200 goes, because 200 is more than the
                                         // 100 left. An offset of 0 is dropped as well.
                                         return r.ullOffset == 0 || r.ullOffset >= prop.ullSize ||
                                                r.ullSize > prop.ullSize - r.ullOffset;
                                     }),
                      records.end());
        // A volume of 500 bytes that claims 500 reclaimable bytes gets 0, while 499 is kept.
        for (CDM_VOLUME_INFO &r : records)
            if (r.ullMaxReclaimableBytes >= r.ullSize)
                r.ullMaxReclaimableBytes = 0;
        ULONG written = 0;
        // With a null array nothing is written and *count becomes 0, so such a call does not tell
        // the size needed.
        for (; written < records.size() && written < capacity && volumes; ++written)
            volumes[written] = records[written];
        if (count)
            *count = written;
        result = kOk;
        break;
    }
    // Replaces kDiskNotFound: after a failure the loop has ended without reaching kOk.
    if (FAILED(hr))
    {
        WriteDebugLog(L"CQuorVds::queryVolumes() catch err. err=0x%x", hr);
        result = kVdsError;
    }
    WriteDebugLog(L"CQuorVds::queryVolumes() OUT. err=0x%x", result);
    return result;
}

// Finds the simple volume that has an extent starting exactly at the offset on the given disk.
// S_OK with *found null means there is none, so the caller has to test both. A volume found
// carries a reference the caller must release.
HRESULT CQuorVds::searchTargetVolume(IEnumVdsObject *packs, const VDS_OBJECT_ID &diskId, ULONGLONG offset,
                                     IVdsVolume **found)
{
    *found = nullptr;
    const WalkLogs logs{L"CQuorVds::searchTargetVolume() The pack is not online. sts = 0x%x", nullptr,
                        nullptr, L"CQuorVds::searchTargetVolume() The volume type is simple"};
    return walkSimpleVolumes(
        packs, logs,
        [&](Held<IVdsVolume> &volume, const VDS_VOLUME_PROP &, IVdsVolumePlex *plex, bool *stop) {
            WriteDebugLog(L"CQuorVds::searchTargetVolume() A plex found");
            VDS_VOLUME_PLEX_PROP pprop{};
            HRESULT result = plex->GetProperties(&pprop);
            if (FAILED(result))
                return result;
            WriteDebugLog(L"CQuorVds::searchTargetVolume() plex type=0x%x status=0x%x", pprop.type,
                          pprop.status);
            VDS_DISK_EXTENT *ext = nullptr;
            LONG count = 0;
            if (FAILED(result = plex->QueryExtents(&ext, &count)))
                return result;
            for (LONG i = 0; i < count && !*stop; ++i)
            {
                if (ext[i].diskId != diskId)
                    WriteDebugLog(L"CQuorVds::searchTargetVolume() The ext is not target's");
                else if (ext[i].ullOffset == offset)
                    *stop = true;
            }
            // Freed before the match is acted on, so both outcomes share this one release.
            CoTaskMemFree(ext);
            if (*stop)
                *found = volume.detach(); // kept referenced for the caller
            return S_OK;
        });
}

// Shrinks the volume that starts at the given byte offset of the disk, the value queryVolumes
// reports as ullOffset. With a null async the call blocks until the shrink has ended; otherwise it
// returns once the shrink has started, and *async holds the operation.
DWORD CQuorVds::startShrinkVolume(ULONG diskNumber, ULONGLONG volumeOffset, ULONGLONG bytesToReclaim,
                                  IVdsAsync **async)
{
    if (async)
        *async = nullptr;
    PackLists packs;
    HRESULT hr = m_pService ? providerPacks(packs.list) : E_POINTER;
    if (FAILED(hr))
    {
        WriteDebugLog(L"CQuorVds::queryVolumes() catch err. err=0x%x", hr);
        return kVdsError;
    }
    for (IEnumVdsObject *e : packs.list)
    {
        VDS_DISK_PROP prop{};
        std::vector<VDS_PARTITION_PROP> partitions;
        std::vector<VDS_DISK_EXTENT> extents;
        if (!getTargetDiskInfo(diskNumber, e, &prop, partitions, extents))
            continue;
        Held<IVdsVolume> volume;
        hr = searchTargetVolume(e, prop.id, volumeOffset, volume.out());
        // The disk has been found, so no other provider is tried, and a missing volume is
        // kVdsError. kDiskNotFound is left for when no enumeration yields the disk.
        if (FAILED(hr) || !volume.get())
        {
            if (FAILED(hr))
                WriteDebugLog(L"CQuorVds::queryVolumes() catch err. err=0x%x", hr);
            return kVdsError;
        }
        WriteDebugLog(L"CQuorVds::startShrink() IN");
        Held<IVdsVolumeShrink> shrink;
        Held<IVdsAsync> operation;
        hr = volume->QueryInterface(IID_IVdsVolumeShrink, shrink.outVoid());
        // The wanted and the least acceptable amount are the same, so the service has to free the
        // full amount or fail.
        if (SUCCEEDED(hr))
            hr = shrink->Shrink(bytesToReclaim, bytesToReclaim, operation.out());
        if (FAILED(hr))
        {
            WriteDebugLog(L"CQuorVds::startShrink() error. err=0x%x", hr);
            return kVdsError;
        }
        // The operation's reference passes to the caller, and getShrinkProgress releases it when
        // it gives a final answer.
        if (async)
        {
            *async = operation.detach();
            WriteDebugLog(L"CQuorVds::queryVolumes() Start shrink volume");
            return kOk;
        }
        HRESULT result = S_OK;
        VDS_ASYNC_OUTPUT out{};
        // The returned HRESULT tells whether the waiting worked and result how the shrink itself
        // ended, so both have to be checked.
        hr = operation->Wait(&result, &out);
        if (FAILED(hr) || FAILED(result))
        {
            // A shrink that failed is not reported as done.
            WriteDebugLog(L"CQuorVds::startShrink() error. err=0x%x", FAILED(hr) ? hr : result);
            return kVdsError;
        }
        WriteDebugLog(L"CQuorVds::queryVolumes() Shrinked. size=%I64d", out.sv.ullReclaimedBytes);
        return kOk;
    }
    return kDiskNotFound;
}

// Polls a shrink begun by startShrinkVolume. While the answer is kShrinkRunning the operation
// stays valid for the next poll. For a non-null async any other answer has released it, and the
// caller must not use the pointer again. *reclaimedBytes is written only after a full success, so
// the caller should set it beforehand.
DWORD CQuorVds::getShrinkProgress(IVdsAsync *async, ULONG *percent, ULONGLONG *reclaimedBytes)
{
    if (!async)
        return kVdsError;
    HRESULT status = S_OK;
    ULONG done = 0;
    HRESULT hr = async->QueryStatus(&status, &done);
    if (percent)
        *percent = done;
    if (FAILED(hr))
    {
        WriteDebugLog(L"CQuorVds::shrink QueryStatus error. err=0x%x", hr);
        async->Release();
        return kVdsError;
    }
    // The pending code is itself a failure HRESULT; without this test a running shrink would fall
    // through to the error path and be released.
    if (status == VDS_E_OPERATION_PENDING)
    {
        WriteDebugLog(L"CQuorVds::shrink operetion is in progress. percent=%d", done);
        return kShrinkRunning;
    }
    if (SUCCEEDED(status))
    {
        if (done == 100)
        {
            HRESULT result = S_OK;
            VDS_ASYNC_OUTPUT out{};
            // The operation has already finished, so Wait serves to fetch its output, which holds
            // the number of bytes reclaimed.
            if (SUCCEEDED(async->Wait(&result, &out)) && SUCCEEDED(result) && reclaimedBytes)
                *reclaimedBytes = out.sv.ullReclaimedBytes;
            WriteDebugLog(L"CQuorVds::shrink completed. size=%I64d", out.sv.ullReclaimedBytes);
        }
        else
            WriteDebugLog(L"CQuorVds::shrink completed.but not 100percent. percent=%d", done);
        async->Release();
        return kOk;
    }
    WriteDebugLog(L"CQuorVds::shrink QueryStatus progress error. err=0x%x", status);
    async->Release();
    return kVdsError;
}

DWORD CQuorVds::refresh()
{
    // Remains in place when there is no service, so the answer is then kVdsError.
    HRESULT hr = E_POINTER;
    if (m_pService)
    {
        hr = m_pService->WaitForServiceReady();
        if (SUCCEEDED(hr))
            hr = m_pService->Refresh();
    }
    WriteDebugLog(L"CQuorVds::refresh() refreshed. ret = 0x%x", hr);
    return SUCCEEDED(hr) ? kOk : kVdsError;
}

CQuorVds *QuorVdsInstance()
{
    // The object is kept even if initialize fails, and later calls return it without loading the
    // service again. Another attempt takes an explicit call to initialize.
    if (!g_vds)
    {
        g_vds = new CQuorVds;
        g_vds->initialize(); // a client without a service answers kVdsError
    }
    return g_vds;
}

// Does nothing when no instance exists, and the next QuorVdsInstance call builds a new one.
// Pointers obtained earlier are invalid afterwards. The destructor may call CoUninitialize, which
// belongs on the thread that ran initialize.
void DestroyQuorVds()
{
    delete g_vds;
    g_vds = nullptr;
}
