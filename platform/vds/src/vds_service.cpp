// The service's COM objects. Each object copies what it shows from the snapshot it was made from;
// the service keeps the latest snapshot, which a refresh or a finished shrink replaces.
#include "vds.h"

#include "combaseapi.h"
#include "disk_scan.h"
#include "plat/clock.h"
#include "plat/com/objects.h"
#include "plat/security.h"
#include "plat/vds/test_seams.h"
#include "plat/win32/identity.h"

#include <algorithm>
#include <cstring>
#include <cwchar>
#include <memory>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <vector>

// The class identifier that createLoader is registered under at the end of the file; clients
// create the loader with it and reach everything else from there.
const CLSID CLSID_VdsLoader = {0x9C38ED61, 0xD565, 0x4728, {0xAE, 0xEE, 0xC8, 0x09, 0x52, 0xF0, 0xEC, 0xDE}};
// PEL_VDS_AS joins IID_ to an interface name, so each of these constants must be named after its
// interface exactly.
const IID IID_IVdsServiceLoader = {
    0xE0393303, 0x90D4, 0x4A97, {0xAB, 0x71, 0xE9, 0xB6, 0x71, 0xEE, 0x27, 0x29}};
const IID IID_IVdsService = {0x0818A8EF, 0x9BA9, 0x40D8, {0xA6, 0xF9, 0xE2, 0x28, 0x33, 0xCC, 0x77, 0x1E}};
const IID IID_IVdsProvider = {0x10C5E575, 0x7984, 0x4E81, {0xA5, 0x6B, 0x43, 0x1F, 0x5F, 0x92, 0xAE, 0x42}};
const IID IID_IVdsSwProvider = {0x9AA58360, 0xCE33, 0x4F92, {0xB6, 0x58, 0xED, 0x24, 0xB1, 0x44, 0x25, 0xB8}};
const IID IID_IEnumVdsObject = {0x118610B7, 0x8D94, 0x4030, {0xB5, 0xB8, 0x50, 0x08, 0x89, 0x78, 0x8E, 0x4E}};
const IID IID_IVdsPack = {0x3B69D7F5, 0x9D94, 0x4648, {0x91, 0xCA, 0x79, 0x93, 0x9B, 0xA2, 0x63, 0xBF}};
const IID IID_IVdsDisk = {0x07E5C822, 0xF00C, 0x47A1, {0x8F, 0xCE, 0xB2, 0x44, 0xDA, 0x56, 0xFD, 0x06}};
const IID IID_IVdsAdvancedDisk = {
    0x6E6F6B40, 0x977C, 0x4069, {0xBD, 0xDD, 0xAC, 0x71, 0x00, 0x59, 0xF8, 0xC0}};
const IID IID_IVdsVolume = {0x88306BB2, 0xE71F, 0x478C, {0x86, 0xA2, 0x79, 0xDA, 0x20, 0x0A, 0x0F, 0x11}};
const IID IID_IVdsVolumeMF = {0xEE2D5DED, 0x6236, 0x4169, {0x93, 0x1D, 0xB9, 0x77, 0x8C, 0xE0, 0x3D, 0xC6}};
const IID IID_IVdsVolumePlex = {0x4DAA0135, 0xE1D1, 0x40F1, {0xAA, 0xA5, 0x3C, 0xC1, 0xE5, 0x32, 0x21, 0xC3}};
const IID IID_IVdsVolumeShrink = {
    0xD68168C9, 0x82A2, 0x4F85, {0xB6, 0xE9, 0x74, 0x70, 0x7C, 0x49, 0xA5, 0x8F}};
const IID IID_IVdsAsync = {0xD5D23B6D, 0x5A55, 0x4492, {0x98, 0x89, 0x39, 0x7A, 0x3C, 0x2D, 0x2D, 0xBC}};

namespace plat::vds
{
namespace
{

// The service's state, shared by every object it made.
struct State
{
    // Guards the snapshot, the shrinking list and the generation. It is not recursive, so it must
    // be released before rescan or current is called.
    std::mutex lock;
    Snapshot snapshot;
    // Volume::Shrink adds an identifier and Async::finishLocked removes it, whether or not the
    // shrink succeeded.
    std::vector<GUID> shrinking; // volumes with a shrink running

    uint64_t generation = 0; // of the partition-table changes the snapshot has seen

    HRESULT rescan()
    {
        // The generation is read before the scan. If a table changes while the scan runs, the
        // stored number is already out of date and the next current() scans again; read
        // afterwards, that change could be missed.
        const uint64_t seen = layoutGeneration();
        Snapshot fresh;
        // The scan runs without the lock and into a local object, so other threads can go on
        // reading the old snapshot. After a failure both the snapshot and its generation stay as
        // they were.
        HRESULT hr = scanDisks(fresh);
        if (FAILED(hr))
            return hr;
        std::lock_guard<std::mutex> guard(lock);
        snapshot = std::move(fresh);
        generation = seen;
        return S_OK;
    }
    // A table another program rewrote is read again before anything is shown from it.
    Snapshot current()
    {
        // The check has its own short lock because rescan takes the same mutex. The result of
        // rescan is not looked at: if it fails, the previous snapshot is returned and the next
        // call tries again. What comes back is a copy, so callers can walk it without holding the
        // lock.
        bool stale = false;
        {
            std::lock_guard<std::mutex> guard(lock);
            stale = layoutGeneration() != generation;
        }
        if (stale)
            rescan();
        std::lock_guard<std::mutex> guard(lock);
        return snapshot;
    }
    static uint64_t layoutGeneration()
    {
        // Without a machine directory the answer is constantly 0, so current() never finds the
        // snapshot stale and only an explicit refresh reads the disks again.
        const char *machine = std::getenv("PELMORA_MACHINE");
        return machine ? plat::storage::layoutGeneration(std::filesystem::path(machine) / "run") : 0;
    }
};
using StatePtr = std::shared_ptr<State>;

// Strings handed to a COM client must come from the task allocator, since the client frees them
// with CoTaskMemFree. Returns null if memory runs out; an empty text still gives a valid string
// holding just the terminator.
LPWSTR taskString(const std::wstring &text)
{
    auto copy = static_cast<LPWSTR>(CoTaskMemAlloc((text.size() + 1) * sizeof(WCHAR)));
    if (copy)
        std::wmemcpy(copy, text.c_str(), text.size() + 1);
    return copy;
}

// Hands a list to the client as one task-allocated block that the client frees. The items are
// copied bytewise, so T must be a plain structure whose copied pointers, if it has any, may pass
// to the client.
template <typename T> HRESULT taskArray(const std::vector<T> &items, T **out, LONG *count)
{
    if (!out || !count)
        return E_POINTER;
    *out = nullptr;
    *count = 0;
    // Room for at least one item is requested, so an empty list gives a non-null pointer with a
    // count of 0 and does not look like a failed allocation.
    auto array = static_cast<T *>(CoTaskMemAlloc(std::max<size_t>(items.size(), 1) * sizeof(T)));
    if (!array)
        return E_OUTOFMEMORY;
    if (!items.empty())
        std::memcpy(static_cast<void *>(array), items.data(), items.size() * sizeof(T));
    *out = array;
    *count = static_cast<LONG>(items.size());
    return S_OK;
}

// The one IUnknown of an object with several interfaces.
#define PEL_VDS_UNKNOWN                                                                                      \
    ULONG STDMETHODCALLTYPE AddRef() override                                                                \
    {                                                                                                        \
        return refs_.add();                                                                                  \
    }                                                                                                        \
    ULONG STDMETHODCALLTYPE Release() override                                                               \
    {                                                                                                        \
        ULONG left = refs_.release();                                                                        \
        if (left == 0)                                                                                       \
            delete this;                                                                                     \
        return left;                                                                                         \
    }                                                                                                        \
    plat::com::RefCount refs_;

// IUnknown is always answered through the first interface, so every interface of an object yields
// the same IUnknown pointer, which is how COM clients tell whether two pointers mean one object.
// The output is cleared first and a reference is added only when an interface was found.
#define PEL_VDS_QI(first, ...)                                                                               \
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void **ppv) override                               \
    {                                                                                                        \
        if (!ppv)                                                                                            \
            return E_POINTER;                                                                                \
        *ppv = nullptr;                                                                                      \
        if (riid == IID_IUnknown)                                                                            \
            *ppv = static_cast<first *>(this);                                                               \
        __VA_ARGS__                                                                                          \
        if (!*ppv)                                                                                           \
            return E_NOINTERFACE;                                                                            \
        AddRef();                                                                                            \
        return S_OK;                                                                                         \
    }
// The cast matters where a class has several interface bases: each base has its own address inside
// the object, and the client must get the one that belongs to the interface it asked for.
#define PEL_VDS_AS(iface)                                                                                    \
    if (riid == IID_##iface)                                                                                 \
        *ppv = static_cast<iface *>(this);

// A fixed list of objects with a position in it. It owns one reference to each item for its whole
// life and adds another for each one it hands out.
class Enum final : public IEnumVdsObject, plat::com::TrackedObject
{
  public:
    // Takes over the references.
    explicit Enum(std::vector<IUnknown *> items) : TrackedObject("IEnumVdsObject"), items_(std::move(items))
    {
    }
    ~Enum()
    {
        // Gives back the references taken over in the constructor; items a client obtained from
        // Next live on through their own.
        for (IUnknown *item : items_)
            item->Release();
    }
    PEL_VDS_QI(IEnumVdsObject, PEL_VDS_AS(IEnumVdsObject))
    PEL_VDS_UNKNOWN
    HRESULT STDMETHODCALLTYPE Next(ULONG celt, IUnknown **out, ULONG *fetched) override
    {
        // A null count is accepted only when at most one item is requested, since the return value
        // then already says whether it was delivered.
        if (!out || (celt > 1 && !fetched))
            return E_POINTER;
        ULONG n = 0;
        for (; n < celt && next_ < items_.size(); ++n, ++next_)
        {
            out[n] = items_[next_];
            out[n]->AddRef();
        }
        if (fetched)
            *fetched = n;
        // S_FALSE means fewer items than requested: with two left, Next(5) delivers two, sets the
        // count to 2 and returns S_FALSE.
        return n == celt ? S_OK : S_FALSE;
    }
    HRESULT STDMETHODCALLTYPE Skip(ULONG celt) override
    {
        // The step is limited to what is left, so next_ never passes the end. Skip(5) with two
        // left moves to the end and returns S_FALSE.
        size_t left = items_.size() - next_;
        next_ += std::min<size_t>(celt, left);
        return celt <= left ? S_OK : S_FALSE;
    }
    HRESULT STDMETHODCALLTYPE Reset() override
    {
        next_ = 0;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE Clone(IEnumVdsObject **ppEnum) override
    {
        if (!ppEnum)
            return E_POINTER;
        // The copy releases every item when it is destroyed, so it needs references of its own
        // before it is made.
        for (IUnknown *item : items_)
            item->AddRef();
        auto copy = new Enum(items_);
        // A clone continues from the same position and moves independently from then on.
        copy->next_ = next_;
        *ppEnum = copy;
        return S_OK;
    }

  private:
    std::vector<IUnknown *> items_;
    size_t next_ = 0;
};

// Takes over the references in every case: they go to the new enumerator, or are released here if
// there is nowhere to put it. Callers may therefore pass newly made objects without cleaning up
// after an error.
HRESULT makeEnum(std::vector<IUnknown *> items, IEnumVdsObject **ppEnum)
{
    if (!ppEnum)
    {
        for (IUnknown *item : items)
            item->Release();
        return E_POINTER;
    }
    *ppEnum = new Enum(std::move(items));
    return S_OK;
}

// The pointer leads into the snapshot passed in and is valid only as long as that one lives, so
// callers keep their copy in a local variable. Null if no disk has the number.
const DiskView *findDisk(const Snapshot &s, ULONG number)
{
    for (const DiskView &d : s.disks)
        if (d.number == number)
            return &d;
    return nullptr;
}

class Pack;
// Declared ahead of Pack because volumes and disks create packs while packs create volumes and
// disks, and creating an object needs its complete class.
IVdsPack *newPack(StatePtr state, ULONG disk, bool cdRom);

// A running shrink as the client sees it. Nothing works in the background: progress is computed
// from the clock, and the disk is changed in one go by whichever comes first, a Wait, a
// QueryStatus after the duration has passed, or the release of the object.
class Async final : public IVdsAsync, plat::com::TrackedObject
{
  public:
    Async(StatePtr state, GUID volume, ULONG disk, uint64_t offset, uint64_t reclaim)
        : TrackedObject("IVdsAsync"), state_(std::move(state)), volume_(volume), disk_(disk), offset_(offset),
          reclaim_(reclaim), start_(plat::Clock::get().now())
    {
    }
    ~Async()
    {
        // Letting go of the object does not abandon the shrink. Without this step the volume would
        // also stay in the shrinking list, and later attempts would be answered with
        // VDS_E_SHRINK_IN_PROGRESS.
        std::lock_guard<std::mutex> guard(lock_);
        finishLocked(); // released early: the shrink ends now
    }
    PEL_VDS_QI(IVdsAsync, PEL_VDS_AS(IVdsAsync))
    PEL_VDS_UNKNOWN
    HRESULT STDMETHODCALLTYPE Cancel() override
    {
        return E_NOTIMPL; // a shrink cannot be cancelled once the file system moved
    }
    HRESULT STDMETHODCALLTYPE Wait(HRESULT *pHrResult, VDS_ASYNC_OUTPUT *out) override
    {
        if (!pHrResult || !out)
            return E_POINTER;
        const plat::Ticks end = start_ + duration();
        const plat::Ticks now = plat::Clock::get().now();
        // The sleep happens before lock_ is taken, so another thread can still call QueryStatus
        // meanwhile.
        if (now < end)
            plat::Clock::get().sleep(end - now);
        std::lock_guard<std::mutex> guard(lock_);
        finishLocked();
        *pHrResult = result_;
        // The output is cleared first, so a failed shrink reports 0 reclaimed bytes. The return
        // value says only that waiting worked; the outcome of the shrink itself is in pHrResult.
        std::memset(out, 0, sizeof(*out));
        out->type = VDS_ASYNCOUT_SHRINKVOLUME;
        if (SUCCEEDED(result_))
            out->sv.ullReclaimedBytes = reclaim_;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE QueryStatus(HRESULT *pHrResult, ULONG *percent) override
    {
        if (!pHrResult || !percent)
            return E_POINTER;
        const plat::Ticks elapsed = plat::Clock::get().now() - start_;
        std::lock_guard<std::mutex> guard(lock_);
        // The time is compared only while the shrink is not done, so once it has been finished by
        // Wait the final result is reported. A quarter of the duration gives 25, and the division
        // rounds down, so a pending shrink never shows more than 99.
        if (!done_ && elapsed < duration())
        {
            *pHrResult = VDS_E_OPERATION_PENDING;
            *percent = static_cast<ULONG>(elapsed * 100 / duration());
            return S_OK;
        }
        // This poll is the one that changes the disk if nothing finished the shrink before, so it
        // can take longer than the earlier ones.
        finishLocked();
        *pHrResult = result_;
        *percent = SUCCEEDED(result_) ? 100 : 0;
        return S_OK;
    }

  private:
    static plat::Ticks duration()
    {
        return plat::toTicks(std::chrono::milliseconds(kShrinkDurationMs));
    }
    // The disk changes once, when the operation is seen to end (or when its object goes).
    void finishLocked()
    {
        // Expects lock_ to be held. The flag makes the shrink happen once, however often Wait,
        // QueryStatus and the destructor come here; a second run would cut the partition again.
        if (done_)
            return;
        done_ = true;
        DWORD error = shrinkPartition(disk_, offset_, reclaim_);
        result_ = error ? HRESULT_FROM_WIN32(error) : S_OK;
        {
            // Takes the state's lock while lock_ is held, so code that holds the state's lock must
            // not call into an Async. The inner block ends before rescan, which needs the same
            // mutex.
            std::lock_guard<std::mutex> guard(state_->lock);
            auto &list = state_->shrinking;
            list.erase(std::remove(list.begin(), list.end(), volume_), list.end());
        }
        // Brings the shared snapshot up to the new size right away. If this scan fails, the old
        // snapshot stays and the result of the shrink is unaffected.
        state_->rescan();
    }

    StatePtr state_;
    GUID volume_;
    ULONG disk_;
    uint64_t offset_, reclaim_;
    plat::Ticks start_;
    std::mutex lock_;
    // Set once under lock_ and never cleared; result_ has its final value from then on.
    bool done_ = false;
    HRESULT result_ = S_OK;
};

class Plex;

// Shows one volume as it was when the object was made. The copied view is not updated, so a client
// has to fetch the volume again to see its new size after a shrink.
class Volume final : public IVdsVolume, public IVdsVolumeMF, public IVdsVolumeShrink, plat::com::TrackedObject
{
  public:
    Volume(StatePtr state, VolumeView view)
        : TrackedObject("IVdsVolume"), state_(std::move(state)), view_(std::move(view))
    {
    }
    PEL_VDS_QI(IVdsVolume, PEL_VDS_AS(IVdsVolume) PEL_VDS_AS(IVdsVolumeMF) PEL_VDS_AS(IVdsVolumeShrink))
    PEL_VDS_UNKNOWN
    HRESULT STDMETHODCALLTYPE GetProperties(VDS_VOLUME_PROP *p) override
    {
        if (!p)
            return E_POINTER;
        // Clearing the whole structure leaves the fields not set below at zero, not at whatever
        // the client's memory held.
        std::memset(p, 0, sizeof(*p));
        p->id = view_.id;
        p->type = view_.type;
        p->status = 1; // online
        p->health = 1; // healthy
        p->TransitionState = 1;
        p->ullSize = view_.size;
        p->ulFlags = view_.flags;
        p->RecommendedFileSystemType = 3; // NTFS
        p->pwszName = nullptr;
        return S_OK;
    }
    // Makes a new pack object on each call. For a spanned volume that is the pack of its first
    // disk.
    HRESULT STDMETHODCALLTYPE GetPack(IVdsPack **ppPack) override
    {
        if (!ppPack)
            return E_POINTER;
        *ppPack = newPack(state_, view_.packDisk, false);
        return S_OK;
    }
    // Defined after Plex, because making a plex needs the complete class.
    HRESULT STDMETHODCALLTYPE QueryPlexes(IEnumVdsObject **ppEnum) override;
    HRESULT STDMETHODCALLTYPE Shrink(ULONGLONG bytes, IVdsAsync **ppAsync) override
    {
        // Desired and minimum are the same here, so the client gets the full amount, rounded up to
        // whole sectors, or an error, but never a smaller shrink.
        return Shrink(bytes, bytes, ppAsync);
    }
    // Gives an array of separately allocated strings; the client frees every string and then the
    // array. A volume without a letter or folder mount gets a count of 0.
    HRESULT STDMETHODCALLTYPE QueryAccessPaths(LPWSTR **paths, LONG *count) override
    {
        if (!paths || !count)
            return E_POINTER;
        *paths = nullptr;
        *count = 0;
        auto array = static_cast<LPWSTR *>(
            CoTaskMemAlloc(std::max<size_t>(view_.accessPaths.size(), 1) * sizeof(LPWSTR)));
        if (!array)
            return E_OUTOFMEMORY;
        for (size_t i = 0; i < view_.accessPaths.size(); ++i)
            if (!(array[i] = taskString(view_.accessPaths[i])))
            {
                // Only the strings before i were allocated, and the outputs are still null and
                // zero, so the client has nothing to free after this error.
                for (size_t k = 0; k < i; ++k)
                    CoTaskMemFree(array[k]);
                CoTaskMemFree(array);
                return E_OUTOFMEMORY;
            }
        *paths = array;
        *count = static_cast<LONG>(view_.accessPaths.size());
        return S_OK;
    }
    // The output is set to 0 before the refusal, so it is defined in that case too. The difference
    // cannot wrap around because scanDisks limits usedBytes to the size.
    HRESULT STDMETHODCALLTYPE QueryMaxReclaimableBytes(ULONGLONG *bytes) override
    {
        if (!bytes)
            return E_POINTER;
        *bytes = 0;
        if (!(view_.flags & VDS_VF_CAN_SHRINK))
            return VDS_E_CANNOT_SHRINK;
        *bytes = view_.size - view_.usedBytes;
        return S_OK;
    }
    // Checks the request, settles the amount and registers the volume as shrinking; the change on
    // disk is left to the Async it returns.
    HRESULT STDMETHODCALLTYPE Shrink(ULONGLONG desired, ULONGLONG minimum, IVdsAsync **ppAsync) override
    {
        if (!ppAsync)
            return E_POINTER;
        *ppAsync = nullptr;
        if (!(view_.flags & VDS_VF_CAN_SHRINK) || view_.pieces.size() != 1)
            return VDS_E_CANNOT_SHRINK;
        // The minimum is what the client insists on and the desired size what it would like, so
        // the minimum may not be the larger.
        if (desired < minimum)
            return E_INVALIDARG;
        const DiskView *disk = nullptr;
        // Held in a local because disk points into it. The sector size comes from the current
        // state, and a disk that has gone since this object was made is reported as not found.
        Snapshot now = state_->current();
        disk = findDisk(now, view_.pieces[0].disk);
        if (!disk)
            return VDS_E_OBJECT_NOT_FOUND;
        const uint64_t ss = disk->sectorSize;
        // Room is rounded down and requests are rounded up, so that no used byte is cut. With
        // 512-byte sectors and 10300 bytes of room, most is 10240; a minimum of 1000 becomes 1024,
        // and a desired 20000 becomes 20480 and is then limited to 10240.
        const uint64_t most = (view_.size - view_.usedBytes) / ss * ss;
        // Sizes count in whole sectors, rounded up as the file system rounds to its clusters.
        const uint64_t least = (minimum + ss - 1) / ss * ss;
        if (least > most)
            return VDS_E_SHRINK_SIZE_TOO_BIG;
        const uint64_t reclaim = std::min((desired + ss - 1) / ss * ss, most);
        // Reached with a minimum of 0, when either nothing was desired or there is less than one
        // whole sector to give up.
        if (reclaim == 0)
            return VDS_E_SHRINK_SIZE_LESS_THAN_MIN;
        {
            std::lock_guard<std::mutex> guard(state_->lock);
            auto &list = state_->shrinking;
            // Looking up and adding happen under one lock, so of two clients that ask at the same
            // moment just one gets an Async. The identifier stays listed until that Async
            // finishes.
            if (std::find(list.begin(), list.end(), view_.id) != list.end())
                return VDS_E_SHRINK_IN_PROGRESS;
            list.push_back(view_.id);
        }
        *ppAsync = new Async(state_, view_.id, view_.pieces[0].disk, view_.pieces[0].offset, reclaim);
        return S_OK;
    }

    const VolumeView &view() const
    {
        return view_;
    }
    StatePtr state_;

  private:
    VolumeView view_;
};

// The single plex of a volume. It carries a copy of the volume's view and derives its own
// identifier from the volume's, so no link between the two objects is needed.
class Plex final : public IVdsVolumePlex, plat::com::TrackedObject
{
  public:
    Plex(StatePtr state, VolumeView view)
        : TrackedObject("IVdsVolumePlex"), state_(std::move(state)), view_(std::move(view))
    {
    }
    PEL_VDS_QI(IVdsVolumePlex, PEL_VDS_AS(IVdsVolumePlex))
    PEL_VDS_UNKNOWN
    HRESULT STDMETHODCALLTYPE GetProperties(VDS_VOLUME_PLEX_PROP *p) override
    {
        if (!p)
            return E_POINTER;
        std::memset(p, 0, sizeof(*p));
        p->id = plexId(view_.id);
        p->type = view_.type; // the plex types share the volume types' numbers
        p->status = 1;
        p->health = 1;
        p->TransitionState = 1;
        p->ullSize = view_.size;
        // One member for each piece: 1 for a partition's volume, 2 for a spanned one.
        p->ulNumberOfMembers = static_cast<ULONG>(view_.pieces.size());
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetVolume(IVdsVolume **ppVolume) override
    {
        if (!ppVolume)
            return E_POINTER;
        *ppVolume = new Volume(state_, view_);
        return S_OK;
    }
    // Lists the volume's pieces in order, with the position as member index. The offsets count
    // from the start of each piece's disk.
    HRESULT STDMETHODCALLTYPE QueryExtents(VDS_DISK_EXTENT **extents, LONG *count) override
    {
        std::vector<VDS_DISK_EXTENT> list;
        for (size_t i = 0; i < view_.pieces.size(); ++i)
        {
            VDS_DISK_EXTENT e{};
            e.diskId = diskId(view_.pieces[i].disk);
            e.type = VDS_DET_DATA;
            e.ullOffset = view_.pieces[i].offset;
            e.ullSize = view_.pieces[i].size;
            e.volumeId = view_.id;
            e.plexId = plexId(view_.id);
            e.memberIdx = static_cast<ULONG>(i);
            list.push_back(e);
        }
        return taskArray(list, extents, count);
    }

  private:
    StatePtr state_;
    VolumeView view_;
};

HRESULT STDMETHODCALLTYPE Volume::QueryPlexes(IEnumVdsObject **ppEnum)
{
    // The enumerator takes over the reference the new plex starts with, even if ppEnum is null.
    return makeEnum({static_cast<IVdsVolumePlex *>(new Plex(state_, view_))}, ppEnum);
}

// Shows one disk, or the CD-ROM device, from a copy of its view; like a volume it keeps showing
// the state it was made from.
class Disk final : public IVdsDisk, public IVdsAdvancedDisk, plat::com::TrackedObject
{
  public:
    Disk(StatePtr state, DiskView view, bool cdRom)
        : TrackedObject("IVdsDisk"), state_(std::move(state)), view_(std::move(view)), cdRom_(cdRom)
    {
    }
    PEL_VDS_QI(IVdsDisk, PEL_VDS_AS(IVdsDisk) PEL_VDS_AS(IVdsAdvancedDisk))
    PEL_VDS_UNKNOWN
    HRESULT STDMETHODCALLTYPE GetProperties(VDS_DISK_PROP *p) override
    {
        if (!p)
            return E_POINTER;
        std::memset(p, 0, sizeof(*p));
        // The fixed number 0xCD00 stands for the CD-ROM device and keeps its identifier apart from
        // those of disks with small numbers.
        p->id = cdRom_ ? diskId(0xCD00) : diskId(view_.number);
        p->status = view_.offline ? VDS_DS_OFFLINE : VDS_DS_ONLINE;
        p->health = 1;
        p->dwDeviceType = cdRom_ ? 2 : 7; // FILE_DEVICE_CD_ROM, FILE_DEVICE_DISK
        p->dwMediaType = view_.mediaType;
        p->ullSize = view_.size;
        p->ulBytesPerSector = view_.sectorSize;
        p->ulSectorsPerTrack = view_.sectorsPerTrack;
        p->ulTracksPerCylinder = view_.tracksPerCylinder;
        p->BusType = view_.busType;
        p->PartitionStyle = view_.style;
        // The GUID and the signature share storage in the structure, so just the one that fits the
        // partition style is written. A disk without a table gets signature 0.
        if (view_.style == VDS_PST_GPT)
            p->DiskGuid = view_.diskGuid;
        else
            p->dwSignature = view_.signature;
        // The disk with C: counts as the boot disk and one with an active partition as a system
        // disk. These are separate facts, so one disk can carry both flags.
        for (const PartitionView &part : view_.partitions)
        {
            if (part.letter == L'C')
                p->ulFlags |= VDS_DF_BOOT_DISK;
            if (part.active)
            {
                p->ulFlags |= VDS_DF_SYSTEM_DISK;
                if (view_.number == 0)
                    p->ulFlags |= VDS_DF_BOOT_FROM_DISK; // the firmware starts the first disk
            }
        }
        // The two arrays run in parallel, and their order must stay the same. The null entry is
        // the adaptor name, which has no source and stays null, as do texts that are empty.
        const std::wstring *texts[] = {&view_.address, &view_.name, &view_.friendlyName, nullptr,
                                       &view_.devicePath};
        LPWSTR *fields[] = {&p->pwszDiskAddress, &p->pwszName, &p->pwszFriendlyName, &p->pwszAdaptorName,
                            &p->pwszDevicePath};
        for (size_t i = 0; i < 5; ++i)
            if (texts[i] && !texts[i]->empty() && !(*fields[i] = taskString(*texts[i])))
            {
                // All five fields can be freed, whichever were reached: the others are still null
                // from the clearing above, and CoTaskMemFree accepts null. Resetting them keeps
                // the client from freeing them a second time.
                for (LPWSTR *f : fields)
                {
                    CoTaskMemFree(*f);
                    *f = nullptr;
                }
                return E_OUTOFMEMORY;
            }
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetPack(IVdsPack **ppPack) override
    {
        if (!ppPack)
            return E_POINTER;
        *ppPack = newPack(state_, view_.number, cdRom_);
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE QueryExtents(VDS_DISK_EXTENT **extents, LONG *count) override
    {
        // Walks the partitions by ascending start, with at marking the end of what is already
        // listed, and puts free extents in between. If usable space begins at 17408 and the first
        // partition at 1 MiB, the gap is 1031168 bytes, less than kSmallest, so no free extent is
        // listed for it.
        std::vector<VDS_DISK_EXTENT> list;
        constexpr uint64_t kSmallest = 1u << 20; // gaps for alignment are not free space
        uint64_t at = view_.usableStart;
        auto free = [&](uint64_t end) {
            if (end > at && end - at >= kSmallest)
            {
                VDS_DISK_EXTENT e{};
                e.diskId = diskId(view_.number);
                e.type = VDS_DET_FREE;
                e.ullOffset = at;
                e.ullSize = end - at;
                list.push_back(e);
            }
        };
        // The end of the container being walked, or 0 outside one. With a container from 100 to
        // 200 MiB and a logical drive whose record is at 150 MiB and whose data ends at 171 MiB,
        // the free extents inside run from 101 to 150 and from 171 to 200 MiB.
        uint64_t containerEnd = 0;
        for (const PartitionView &part : view_.partitions)
        {
            // The first partition beyond the container closes it: the rest of the container is
            // listed as its own free extent, not merged with the free space that follows.
            if (containerEnd && part.offset >= containerEnd)
            {
                free(containerEnd);
                at = std::max(at, containerEnd);
                containerEnd = 0;
            }
            // Before a logical drive the gap ends at its record, because that sector is in use
            // although it lies outside the drive's extent.
            free(part.ebrOffset ? part.ebrOffset : part.offset);
            VDS_DISK_EXTENT e{};
            e.diskId = diskId(view_.number);
            e.type = part.recognised ? VDS_DET_DATA : VDS_DET_UNKNOWN;
            e.ullOffset = part.offset;
            e.ullSize = part.size;
            if (part.recognised)
            {
                // Computed as scanDisks does it, so the identifier matches that of the volume
                // object for the same partition and can be passed to GetObject.
                e.volumeId = volumeId(view_.number, part.offset);
                e.plexId = plexId(e.volumeId);
            }
            list.push_back(e);
            if (part.container)
            {
                // Its free space is listed too, after the room its first record takes.
                containerEnd = part.offset + part.size;
                at = std::max(at, part.offset + kSmallest);
            }
            else
                at = std::max(at, part.offset + part.size);
        }
        // Needed when the container holds the last partitions on the disk, since nothing after it
        // closes it in the loop.
        if (containerEnd)
        {
            free(containerEnd);
            at = std::max(at, containerEnd);
        }
        // A disk without a table has no usable range to offer. One whose table is unusable has a
        // style, but its range is still 0 to 0, so no free extent comes out either.
        if (view_.style != VDS_PST_UNKNOWN)
            free(view_.usableEnd);
        return taskArray(list, extents, count);
    }
    HRESULT STDMETHODCALLTYPE GetPartitionProperties(ULONGLONG offset, VDS_PARTITION_PROP *p) override
    {
        if (!p)
            return E_POINTER;
        // The offset must be the exact start of a partition; a position inside one is not found.
        // Containers are in the list too, so their start is answered as well.
        for (const PartitionView &part : view_.partitions)
            if (part.offset == offset)
            {
                *p = toProp(part);
                return S_OK;
            }
        return VDS_E_OBJECT_NOT_FOUND;
    }
    HRESULT STDMETHODCALLTYPE QueryPartitions(VDS_PARTITION_PROP **props, LONG *count) override
    {
        std::vector<VDS_PARTITION_PROP> list;
        for (const PartitionView &part : view_.partitions)
            list.push_back(toProp(part));
        return taskArray(list, props, count);
    }

  private:
    static VDS_PARTITION_PROP toProp(const PartitionView &part)
    {
        VDS_PARTITION_PROP p;
        // Clears the whole union, so the part for the other style has no stray contents and the
        // GPT name ends in a zero.
        std::memset(&p, 0, sizeof(p));
        p.PartitionStyle = part.gpt ? VDS_PST_GPT : VDS_PST_MBR;
        p.ulFlags = part.active ? VDS_PTF_SYSTEM : 0;
        p.ulPartitionNumber = part.number;
        p.ullOffset = part.offset;
        p.ullSize = part.size;
        if (part.gpt)
        {
            p.Gpt.partitionType = part.gptEntry.type;
            p.Gpt.partitionId = part.gptEntry.id;
            p.Gpt.attributes = part.gptEntry.attributes;
            // At most 35 characters are copied, leaving the last of the 36 places as terminator; a
            // name that fills all 36 loses its final character.
            for (size_t i = 0; i < part.gptEntry.name.size() && i < 35; ++i)
                p.Gpt.name[i] = part.gptEntry.name[i];
        }
        else
        {
            p.Mbr.partitionType = part.mbrType;
            p.Mbr.bootIndicator = part.active;
            p.Mbr.recognizedPartition = part.recognised;
        }
        return p;
    }

    StatePtr state_;
    DiskView view_;
    bool cdRom_;
};

// A made-up view for the CD-ROM device. It has no size, partition style or partitions, so
// Disk::QueryExtents and QueryPartitions return empty lists for it.
DiskView cdRomView()
{
    DiskView d;
    d.number = 0xCD00;
    d.name = L"\\\\?\\CdRom0";
    d.friendlyName = L"Virtual DVD-ROM";
    d.mediaType = 11;
    d.busType = 3; // ATA
    return d;
}

// Groups one disk with the volumes on it. Unlike volumes and disks it keeps only the number and
// looks it up in the current snapshot on each call, so a pack shows a finished shrink without
// being fetched again.
class Pack final : public IVdsPack, plat::com::TrackedObject
{
  public:
    Pack(StatePtr state, ULONG disk, bool cdRom)
        : TrackedObject("IVdsPack"), state_(std::move(state)), disk_(disk), cdRom_(cdRom)
    {
    }
    PEL_VDS_QI(IVdsPack, PEL_VDS_AS(IVdsPack))
    PEL_VDS_UNKNOWN
    HRESULT STDMETHODCALLTYPE GetProperties(VDS_PACK_PROP *p) override
    {
        if (!p)
            return E_POINTER;
        std::memset(p, 0, sizeof(*p));
        Snapshot s = state_->current();
        const DiskView *d = findDisk(s, disk_);
        p->id = cdRom_ ? packId(0xCD00) : packId(disk_);
        // The CD-ROM pack is always online. For the others, a disk that has vanished from the
        // snapshot counts as offline rather than as an error.
        p->status = cdRom_ || (d && !d->offline) ? VDS_PS_ONLINE : VDS_PS_OFFLINE;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE QueryVolumes(IEnumVdsObject **ppEnum) override
    {
        std::vector<IUnknown *> items;
        // The loop keeps the whole temporary snapshot alive while it runs over its volumes. A
        // spanned volume appears only in the pack of its first disk, as packDisk names just that
        // one.
        if (!cdRom_)
            for (const VolumeView &v : state_->current().volumes)
                if (v.packDisk == disk_)
                    items.push_back(static_cast<IVdsVolume *>(new Volume(state_, v)));
        return makeEnum(std::move(items), ppEnum);
    }
    // Gives at most one disk; if it is no longer in the snapshot, the enumerator is empty and the
    // call still succeeds.
    HRESULT STDMETHODCALLTYPE QueryDisks(IEnumVdsObject **ppEnum) override
    {
        std::vector<IUnknown *> items;
        Snapshot s = state_->current();
        if (cdRom_)
            items.push_back(static_cast<IVdsDisk *>(new Disk(state_, cdRomView(), true)));
        else if (const DiskView *d = findDisk(s, disk_))
            items.push_back(static_cast<IVdsDisk *>(new Disk(state_, *d, false)));
        return makeEnum(std::move(items), ppEnum);
    }

  private:
    StatePtr state_;
    ULONG disk_;
    bool cdRom_;
};

// The caller owns the reference the new pack starts with. Whether the disk exists is not checked
// here; a pack for a missing one is offline and empty.
IVdsPack *newPack(StatePtr state, ULONG disk, bool cdRom)
{
    return new Pack(std::move(state), disk, cdRom);
}

class Provider final : public IVdsProvider, public IVdsSwProvider, plat::com::TrackedObject
{
  public:
    explicit Provider(StatePtr state) : TrackedObject("IVdsSwProvider"), state_(std::move(state))
    {
    }
    PEL_VDS_QI(IVdsProvider, PEL_VDS_AS(IVdsProvider) PEL_VDS_AS(IVdsSwProvider))
    PEL_VDS_UNKNOWN
    // The basic provider: a pack for every disk with a partition table.
    HRESULT STDMETHODCALLTYPE QueryPacks(IEnumVdsObject **ppEnum) override
    {
        std::vector<IUnknown *> items;
        Snapshot s = state_->current();
        // Disks without a table are left out and come from Service::QueryUnallocatedDisks instead,
        // so each disk is reachable in one of the two ways. A disk whose table is unusable still
        // has a style and gets a pack.
        for (const DiskView &d : s.disks)
            if (d.style != VDS_PST_UNKNOWN)
                items.push_back(newPack(state_, d.number, false));
        // The number 0 does not mean disk 0 here: the flag decides, and Pack tests it ahead of the
        // number.
        if (s.cdRom)
            items.push_back(newPack(state_, 0, true));
        return makeEnum(std::move(items), ppEnum);
    }

  private:
    StatePtr state_;
};

// The entry point for clients that have been let in by the loader. All its queries read the shared
// state, so several service objects in one process give the same answers.
class Service final : public IVdsService, plat::com::TrackedObject
{
  public:
    explicit Service(StatePtr state) : TrackedObject("IVdsService"), state_(std::move(state))
    {
    }
    PEL_VDS_QI(IVdsService, PEL_VDS_AS(IVdsService))
    PEL_VDS_UNKNOWN
    HRESULT STDMETHODCALLTYPE IsServiceReady() override
    {
        // There is nothing to wait for: LoadService finishes its first scan before it creates this
        // object, and a failed scan creates none.
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE WaitForServiceReady() override
    {
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE QueryProviders(DWORD masks, IEnumVdsObject **ppEnum) override
    {
        std::vector<IUnknown *> items;
        // Without the software provider bit in the mask, the client gets an empty enumerator and
        // S_OK, not an error.
        if (masks & VDS_QUERY_SOFTWARE_PROVIDERS)
            items.push_back(static_cast<IVdsProvider *>(new Provider(state_)));
        return makeEnum(std::move(items), ppEnum);
    }
    HRESULT STDMETHODCALLTYPE QueryUnallocatedDisks(IEnumVdsObject **ppEnum) override
    {
        std::vector<IUnknown *> items;
        for (const DiskView &d : state_->current().disks)
            if (d.style == VDS_PST_UNKNOWN)
                items.push_back(static_cast<IVdsDisk *>(new Disk(state_, d, false)));
        return makeEnum(std::move(items), ppEnum);
    }
    // Finds an object by computing the identifier of each candidate and comparing it, so an
    // identifier kept from an earlier scan still works as long as the disk number and start are
    // unchanged. Kinds other than volume, disk and pack are not found, nor is the CD-ROM device,
    // which is not among the disks.
    HRESULT STDMETHODCALLTYPE GetObject(VDS_OBJECT_ID id, VDS_OBJECT_TYPE type,
                                        IUnknown **ppObjectUnk) override
    {
        if (!ppObjectUnk)
            return E_POINTER;
        *ppObjectUnk = nullptr;
        Snapshot s = state_->current();
        if (type == VDS_OT_VOLUME)
        {
            for (const VolumeView &v : s.volumes)
                if (v.id == id)
                {
                    *ppObjectUnk = static_cast<IVdsVolume *>(new Volume(state_, v));
                    return S_OK;
                }
        }
        else if (type == VDS_OT_DISK)
        {
            for (const DiskView &d : s.disks)
                if (diskId(d.number) == id)
                {
                    *ppObjectUnk = static_cast<IVdsDisk *>(new Disk(state_, d, false));
                    return S_OK;
                }
        }
        else if (type == VDS_OT_PACK)
        {
            // Uses the same condition as Provider::QueryPacks, so a disk without a table has no
            // pack by identifier either.
            for (const DiskView &d : s.disks)
                if (d.style != VDS_PST_UNKNOWN && packId(d.number) == id)
                {
                    *ppObjectUnk = newPack(state_, d.number, false);
                    return S_OK;
                }
        }
        return VDS_E_OBJECT_NOT_FOUND;
    }
    // Does the same full scan as Refresh. Objects already handed out keep their copies, while
    // later queries see the new state.
    HRESULT STDMETHODCALLTYPE Reenumerate() override
    {
        return state_->rescan();
    }
    HRESULT STDMETHODCALLTYPE Refresh() override
    {
        return state_->rescan();
    }

  private:
    StatePtr state_;
};

// True for the local system account and for members of the built-in Administrators group. If the
// caller's token cannot be obtained, the answer is no.
bool administrator()
{
    DWORD error = 0;
    auto token = plat::win32::effectiveToken(error);
    if (!token)
        return false;
    static const plat::security::Sid system = plat::security::Sid::literal(L"SY");
    static const plat::security::Sid administrators = plat::security::Sid::literal(L"BA");
    return token->user() == system || token->isMember(administrators);
}

// Its one job is to hand out services that share a State.
class Loader final : public IVdsServiceLoader, plat::com::TrackedObject
{
  public:
    Loader() : TrackedObject("IVdsServiceLoader")
    {
    }
    PEL_VDS_QI(IVdsServiceLoader, PEL_VDS_AS(IVdsServiceLoader))
    PEL_VDS_UNKNOWN
    HRESULT STDMETHODCALLTYPE LoadService(LPWSTR machineName, IVdsService **ppService) override
    {
        if (!ppService)
            return E_POINTER;
        *ppService = nullptr;
        // A null or empty name means this machine.
        if (machineName && *machineName)
            return E_INVALIDARG; // no remote machines
        // One service per process, as there is one per machine: what a shrink changed shows at once
        // to every client of the process; other processes see it after a refresh.
        static std::mutex lock;
        // A weak reference, so the state lives only as long as some object holds it. Once the last
        // one is released, the next call starts with a new state.
        static std::weak_ptr<State> shared;
        // Held through the scan, so that two first callers cannot each create a state of their
        // own.
        std::lock_guard<std::mutex> guard(lock);
        StatePtr state = shared.lock();
        if (!state)
            state = std::make_shared<State>();
        // A state that already exists is scanned again too, so each load starts from fresh data.
        // On failure shared is not set, and a newly made state is dropped.
        if (HRESULT hr = state->rescan(); FAILED(hr))
            return hr;
        shared = state;
        *ppService = new Service(std::move(state));
        return S_OK;
    }
};

HRESULT createLoader(REFIID riid, void **ppv)
{
    // Access is checked before anything is created, and everything else is reached through the
    // loader.
    if (!administrator())
        return E_ACCESSDENIED;
    auto loader = new Loader;
    HRESULT hr = loader->QueryInterface(riid, ppv);
    // Drops the reference the loader was created with. After a successful query the client holds
    // the only one left; after an unsupported interface this destroys the loader.
    loader->Release();
    return hr;
}

// The initialiser registers the class as a side effect while the module's static objects are set
// up; the variable exists to make that call happen.
const bool g_registered = plat::com::registerClass(CLSID_VdsLoader, CLSCTX_LOCAL_SERVER, createLoader);

} // namespace
} // namespace plat::vds
