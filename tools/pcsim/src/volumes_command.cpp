// volumes: the disks, partitions and volumes of the running machine as its disk service shows them
// to an administrator.
#include "pcsim/cli.h"

#include "combaseapi.h"
#include "plat/wstr.h"
#include "vds.h"

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace pcsim
{
namespace
{

// A null string becomes an empty one. The memory stays the caller's, who still has to free it.
std::string text(LPCWSTR s)
{
    return s ? plat::wideToUtf8(s) : std::string();
}

// The digits are a least width, filled with zeros: hex(7, 2) gives "0x07". Eight digits, the most
// a 32-bit value needs, fit the buffer with the prefix and the end.
std::string hex(unsigned value, int digits)
{
    char buffer[16];
    std::snprintf(buffer, sizeof(buffer), "0x%0*X", digits, value);
    return buffer;
}

// Drains the enumerator into a list of the wanted interface and releases the enumerator itself, so
// the caller must not touch it again. A null enumerator gives an empty list, which lets callers
// pass on a pointer that a failed query left null. The caller owns one reference per entry and
// gives it back through release().
template <typename T> std::vector<T *> take(IEnumVdsObject *e, const IID &iid)
{
    std::vector<T *> out;
    IUnknown *item = nullptr;
    ULONG fetched = 0;
    // At the end Next returns S_FALSE, which counts as success in COM, so the test is for S_OK and
    // not with SUCCEEDED.
    while (e && e->Next(1, &item, &fetched) == S_OK && fetched == 1)
    {
        void *as = nullptr;
        // QueryInterface adds a reference of its own, so the item's can go in either case. An
        // object without the interface is left out of the list.
        if (SUCCEEDED(item->QueryInterface(iid, &as)))
            out.push_back(static_cast<T *>(as));
        item->Release();
    }
    if (e)
        e->Release();
    return out;
}

// The pointers stay in the list but are no longer owned, so it must not be used after this.
template <typename T> void release(std::vector<T *> &list)
{
    for (T *p : list)
        p->Release();
}

// Prints one line for the disk and, if it is in a pack, its partitions and free stretches below.
// Without properties there is nothing to name it by, and it is skipped.
void showDisk(Context &context, IVdsDisk *disk, bool packed)
{
    VDS_DISK_PROP p{};
    if (FAILED(disk->GetProperties(&p)))
        return;
    const char *style = p.PartitionStyle == VDS_PST_MBR   ? "MBR"
                        : p.PartitionStyle == VDS_PST_GPT ? "GPT"
                                                          : "raw";
    context.out << text(p.pwszName) << "  " << style << "  " << p.ullSize << " bytes  "
                << text(p.pwszFriendlyName) << "  flags " << hex(p.ulFlags, 4)
                << (p.status == VDS_DS_ONLINE ? "" : "  offline") << "\n";
    // The strings in the properties are the caller's to free, the unprinted ones too, and only
    // after the line above has used them. CoTaskMemFree takes null, so unset ones need no test.
    for (LPWSTR s : {p.pwszDiskAddress, p.pwszName, p.pwszFriendlyName, p.pwszAdaptorName, p.pwszDevicePath})
        CoTaskMemFree(s);
    if (!packed)
        return;
    void *advanced = nullptr;
    if (SUCCEEDED(disk->QueryInterface(IID_IVdsAdvancedDisk, &advanced)))
    {
        VDS_PARTITION_PROP *parts = nullptr;
        LONG count = 0;
        if (SUCCEEDED(static_cast<IVdsAdvancedDisk *>(advanced)->QueryPartitions(&parts, &count)))
        {
            for (LONG i = 0; i < count; ++i)
            {
                context.out << "  partition " << parts[i].ulPartitionNumber << "  offset "
                            << parts[i].ullOffset << "  size " << parts[i].ullSize;
                // The MBR and GPT details share a union, so the Mbr member may be read just for an
                // MBR partition.
                if (parts[i].PartitionStyle == VDS_PST_MBR)
                    context.out << "  type " << hex(parts[i].Mbr.partitionType, 2)
                                << (parts[i].Mbr.bootIndicator ? "  active" : "");
                context.out << "\n";
            }
            // The partitions come as one block, so a single call frees them.
            CoTaskMemFree(parts);
        }
        static_cast<IVdsAdvancedDisk *>(advanced)->Release();
    }
    VDS_DISK_EXTENT *extents = nullptr;
    LONG count = 0;
    if (SUCCEEDED(disk->QueryExtents(&extents, &count)))
    {
        // The extents describe used space as well; those are passed over, since the partitions are
        // already listed above.
        for (LONG i = 0; i < count; ++i)
            if (extents[i].type == VDS_DET_FREE)
                context.out << "  free  offset " << extents[i].ullOffset << "  size " << extents[i].ullSize
                            << "\n";
        CoTaskMemFree(extents);
    }
}

void showVolume(Context &context, IVdsVolume *volume)
{
    VDS_VOLUME_PROP p{};
    if (FAILED(volume->GetProperties(&p)))
        return;
    // The name is not shown, but it was allocated for the caller and has to be freed all the same.
    CoTaskMemFree(p.pwszName);
    std::string paths;
    void *mf = nullptr;
    if (SUCCEEDED(volume->QueryInterface(IID_IVdsVolumeMF, &mf)))
    {
        LPWSTR *list = nullptr;
        LONG count = 0;
        if (SUCCEEDED(static_cast<IVdsVolumeMF *>(mf)->QueryAccessPaths(&list, &count)))
        {
            for (LONG i = 0; i < count; ++i)
            {
                // The paths are joined with single spaces. Each string is an allocation of its
                // own, so it is freed here and the array that held it after the loop.
                paths += (paths.empty() ? "" : " ") + text(list[i]);
                CoTaskMemFree(list[i]);
            }
            CoTaskMemFree(list);
        }
        static_cast<IVdsVolumeMF *>(mf)->Release();
    }
    context.out << "  volume " << (paths.empty() ? "(no access path)" : paths) << "  "
                << (p.type == VDS_VT_SIMPLE ? "simple" : "type " + std::to_string(p.type)) << "  size "
                << p.ullSize;
    void *shrink = nullptr;
    ULONGLONG reclaimable = 0;
    // The flag is asked first, so a volume that cannot shrink gets no figure at all instead of a
    // zero.
    if ((p.ulFlags & VDS_VF_CAN_SHRINK) && SUCCEEDED(volume->QueryInterface(IID_IVdsVolumeShrink, &shrink)))
    {
        if (SUCCEEDED(static_cast<IVdsVolumeShrink *>(shrink)->QueryMaxReclaimableBytes(&reclaimable)))
            context.out << "  shrinkable " << reclaimable;
        static_cast<IVdsVolumeShrink *>(shrink)->Release();
    }
    context.out << "\n";
}

// Walks from the loader to the service, then through software providers and their packs to disks
// and volumes, and last to the disks in no pack. COM must be initialised on this thread, and the
// interfaces taken here are released before the return.
int listVolumes(Context &context)
{
    void *loader = nullptr;
    HRESULT hr =
        CoCreateInstance(CLSID_VdsLoader, nullptr, CLSCTX_LOCAL_SERVER, IID_IVdsServiceLoader, &loader);
    // Tested before the general failure, because this one has a cause the user can act on.
    if (hr == E_ACCESSDENIED)
        return failure(context, "the disk service is for administrators");
    if (FAILED(hr))
        return failure(context, "cannot load the disk service: " + hex(static_cast<unsigned>(hr), 8));
    IVdsService *service = nullptr;
    hr = static_cast<IVdsServiceLoader *>(loader)->LoadService(nullptr, &service);
    // The loader is of no use once the service has been asked for; releasing it before the check
    // spares the failure path a release.
    static_cast<IVdsServiceLoader *>(loader)->Release();
    if (FAILED(hr))
        return failure(context, "the machine is not running (" + hex(static_cast<unsigned>(hr), 8) + ")");
    IEnumVdsObject *e = nullptr;
    service->QueryProviders(VDS_QUERY_SOFTWARE_PROVIDERS, &e);
    auto providers = take<IVdsSwProvider>(e, IID_IVdsSwProvider);
    for (IVdsSwProvider *provider : providers)
    {
        IEnumVdsObject *packs = nullptr;
        provider->QueryPacks(&packs);
        auto list = take<IVdsPack>(packs, IID_IVdsPack);
        for (IVdsPack *pack : list)
        {
            // Both start as null, so a query that fails without setting its enumerator shows as an
            // empty list.
            IEnumVdsObject *de = nullptr, *ve = nullptr;
            pack->QueryDisks(&de);
            auto disks = take<IVdsDisk>(de, IID_IVdsDisk);
            for (IVdsDisk *disk : disks)
                showDisk(context, disk, true);
            pack->QueryVolumes(&ve);
            auto volumes = take<IVdsVolume>(ve, IID_IVdsVolume);
            for (IVdsVolume *volume : volumes)
                showVolume(context, volume);
            release(disks);
            release(volumes);
        }
        release(list);
    }
    release(providers);
    service->QueryUnallocatedDisks(&e);
    auto raw = take<IVdsDisk>(e, IID_IVdsDisk);
    // These disks belong to no pack, so they get their one line without partitions or free space.
    for (IVdsDisk *disk : raw)
        showDisk(context, disk, false);
    release(raw);
    service->Release();
    return kExitOk;
}

} // namespace

int volumesCommand(Context &context)
{
    if (!context.args.empty())
        return usageError(context, "volumes takes no arguments");
    // The COM calls below take no machine folder, so it is passed through the environment, and
    // before the first of them is made.
    setenv("PELMORA_MACHINE", context.machine.c_str(), 1);
    HRESULT hr = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    if (FAILED(hr))
        return failure(context, "cannot initialise COM");
    // The code is kept until COM is closed. listVolumes holds no interface any more at that point,
    // as none may be used after CoUninitialize.
    int code = listVolumes(context);
    CoUninitialize();
    return code;
}

} // namespace pcsim
