/*
 * Connects to the Virtual Disk Service through COM and reaches its disks. LoadVds() fills
 * m_pService, which the other methods share: unallocated disks come straight from the service,
 * allocated ones through the software providers and their packs, and walkDisks() hands both kinds
 * to the caller's callback. A disk's extents can also be turned into a mask of drive letters by
 * looking up the volume behind each extent. LoadVds() has to succeed first; without a service the
 * two enumerations return S_OK and make no callback.
 */
#include "vds_info.h"

#include "combaseapi.h"
#include "debug_log.h"

#include <cstring>

namespace
{

// Hands each object of the enumeration, as a disk, to the callback. S_OK at the end or when the
// callback stops; a failing call's HRESULT.
HRESULT walkDisks(IEnumVdsObject *objects, VDS_DISK_CALLBACK callback, void *context, bool *stopped)
{
    HRESULT hr = S_OK;
    for (;;)
    {
        IUnknown *item = nullptr;
        ULONG fetched = 0;
        hr = objects->Next(1, &item, &fetched);
        // Next() answers S_FALSE when nothing is left. That is a success code, so the normal end
        // is folded into S_OK below, while a real error passes through.
        if (hr != S_OK || fetched != 1 || !item)
        {
            if (item)
                item->Release();
            hr = SUCCEEDED(hr) ? S_OK : hr;
            break;
        }
        void *disk = nullptr;
        hr = item->QueryInterface(IID_IVdsDisk, &disk);
        item->Release();
        if (FAILED(hr))
            break;
        BOOL goOn = callback(static_cast<IVdsDisk *>(disk), context);
        // The callback only borrows the disk. To keep it longer, it has to take its own reference.
        static_cast<IVdsDisk *>(disk)->Release();
        if (!goOn)
        {
            *stopped = true;
            break;
        }
    }
    // The enumeration is used up here, so a caller hands over its reference and must not release
    // it again.
    objects->Release();
    return hr;
}

// Fetches the next object as interface T. S_OK comes with a reference the caller releases, S_FALSE
// means the end with *out null, and a failure is passed on. Unlike walkDisks(), it leaves the
// enumeration to the caller.
template <typename T> HRESULT nextAs(IEnumVdsObject *objects, const IID &iid, T **out)
{
    *out = nullptr;
    IUnknown *item = nullptr;
    ULONG fetched = 0;
    HRESULT hr = objects->Next(1, &item, &fetched);
    if (hr != S_OK || fetched != 1 || !item)
    {
        if (item)
            item->Release();
        return SUCCEEDED(hr) ? S_FALSE : hr;
    }
    void *as = nullptr;
    hr = item->QueryInterface(iid, &as);
    item->Release();
    *out = static_cast<T *>(as);
    return hr;
}

} // namespace

CVdsInfo::CVdsInfo() : m_pService(nullptr)
{
}

CVdsInfo::~CVdsInfo()
{
    Release();
}

void CVdsInfo::Release()
{
    if (m_pService)
        m_pService->Release();
    // Clearing the pointer makes a second call harmless; LoadVds() and the destructor both call
    // this.
    m_pService = nullptr;
}

HRESULT CVdsInfo::LoadVds()
{
    WriteDebugLog(L"CVdsInfo::LoadVds() : IN");
    // The old service goes first, so a failed reload leaves m_pService null.
    Release();
    void *loader = nullptr;
    HRESULT hr =
        CoCreateInstance(CLSID_VdsLoader, nullptr, CLSCTX_LOCAL_SERVER, IID_IVdsServiceLoader, &loader);
    if (SUCCEEDED(hr))
    {
        IVdsService *service = nullptr;
        hr = static_cast<IVdsServiceLoader *>(loader)->LoadService(nullptr, &service);
        static_cast<IVdsServiceLoader *>(loader)->Release();
        if (SUCCEEDED(hr))
        {
            // LoadService() can return before the service has finished starting. The pointer is
            // therefore kept only once the service is ready, and released otherwise.
            hr = service->WaitForServiceReady();
            if (SUCCEEDED(hr))
                m_pService = service;
            else
                service->Release();
        }
    }
    if (FAILED(hr))
        WriteDebugLog(L"CVdsInfo::LoadVds() : VDS Service failed hr=%x", static_cast<unsigned>(hr));
    WriteDebugLog(L"CVdsInfo::LoadVds() : OUT");
    return hr;
}

HRESULT CVdsInfo::enumUnallocatedVdsDisk(VDS_DISK_CALLBACK callback, void *context)
{
    if (!m_pService)
        return S_OK;
    IEnumVdsObject *objects = nullptr;
    HRESULT hr = m_pService->QueryUnallocatedDisks(&objects);
    if (FAILED(hr))
    {
        WriteDebugLog(L"CVdsInfo::enumUnallocatedVdsDisk() : QueryUnallocatedDisks() hr=%x",
                      static_cast<unsigned>(hr));
        return hr;
    }
    bool stopped = false;
    return walkDisks(objects, callback, context, &stopped);
}

HRESULT CVdsInfo::enumAllocatedVdsDisk(VDS_DISK_CALLBACK callback, void *context)
{
    if (!m_pService)
        return S_OK;
    IEnumVdsObject *providers = nullptr;
    HRESULT hr = m_pService->QueryProviders(VDS_QUERY_SOFTWARE_PROVIDERS, &providers);
    if (FAILED(hr))
    {
        WriteDebugLog(L"CVdsInfo::enumAllocatedVdsDisk() : QueryProviders() hr=%x",
                      static_cast<unsigned>(hr));
        return hr;
    }
    // Shared by both loops and walkDisks(), so a callback that stops inside one pack also ends the
    // remaining packs and providers.
    bool stopped = false;
    while (!stopped)
    {
        IVdsSwProvider *provider = nullptr;
        hr = nextAs(providers, IID_IVdsSwProvider, &provider);
        if (hr != S_OK)
            break;
        IEnumVdsObject *packs = nullptr;
        hr = provider->QueryPacks(&packs);
        provider->Release();
        if (FAILED(hr))
            break;
        while (!stopped)
        {
            IVdsPack *pack = nullptr;
            hr = nextAs(packs, IID_IVdsPack, &pack);
            // S_FALSE ends the packs of this provider. It does not count as FAILED, so the outer
            // loop goes on to the next provider.
            if (hr != S_OK)
                break;
            IEnumVdsObject *disks = nullptr;
            hr = pack->QueryDisks(&disks);
            pack->Release();
            if (FAILED(hr))
                break;
            hr = walkDisks(disks, callback, context, &stopped);
            if (FAILED(hr))
                break;
        }
        packs->Release();
        if (FAILED(hr))
            break;
    }
    providers->Release();
    if (FAILED(hr))
        WriteDebugLog(L"CVdsInfo::enumAllocatedVdsDisk() : hr=%x", static_cast<unsigned>(hr));
    return FAILED(hr) ? hr : S_OK;
}

// Returns a mask with bit 0 for A: up to bit 25 for Z:. *result reports QueryExtents() alone; a
// volume that cannot be looked up is skipped and adds no letter.
ULONG CVdsInfo::getVdsDiskExtentLogicalDrives(IVdsDisk *disk, HRESULT *result)
{
    ULONG letters = 0;
    VDS_DISK_EXTENT *extents = nullptr;
    LONG count = 0;
    *result = disk->QueryExtents(&extents, &count);
    if (FAILED(*result))
        return 0;
    static const GUID none{};
    for (LONG i = 0; i < count && m_pService; ++i)
    {
        // An extent that belongs to no volume, such as free space, has a null volume id and
        // nothing to look up.
        if (std::memcmp(&extents[i].volumeId, &none, sizeof(GUID)) == 0)
            continue;
        IUnknown *object = nullptr;
        if (FAILED(m_pService->GetObject(extents[i].volumeId, VDS_OT_VOLUME, &object)) || !object)
            continue;
        void *mf = nullptr;
        HRESULT hr = object->QueryInterface(IID_IVdsVolumeMF, &mf);
        object->Release();
        if (FAILED(hr))
            continue;
        LPWSTR *paths = nullptr;
        LONG pathCount = 0;
        if (SUCCEEDED(static_cast<IVdsVolumeMF *>(mf)->QueryAccessPaths(&paths, &pathCount)) && paths)
        {
            for (LONG p = 0; p < pathCount; ++p)
            {
                LPCWSTR path = paths[p];
                if (path && path[0] && path[1] == L':')
                {
                    // For example "d:\" gives 100 - 32 = 68, which is 'D', and so sets bit 3
                    // (0x8). Mount folders have no drive letter of their own but start with that
                    // of their host volume.
                    WCHAR letter =
                        path[0] >= L'a' && path[0] <= L'z' ? static_cast<WCHAR>(path[0] - 32) : path[0];
                    if (letter >= L'A' && letter <= L'Z')
                        letters |= 1u << (letter - L'A');
                }
                // The strings and the array holding them are separate COM allocations, each freed
                // on its own.
                CoTaskMemFree(paths[p]);
            }
            CoTaskMemFree(paths);
        }
        static_cast<IVdsVolumeMF *>(mf)->Release();
    }
    CoTaskMemFree(extents);
    return letters;
}
