// Fakes of the layers around the cache engine, for its tests and its benchmark: a model disk, a
// device I/O layer that executes VRPs against model disks, and a host record layer.
//
// The fake device executes a disk VRP (read, write, FUA write, flush) at once, holds it until the
// test releases it, or hands it to a worker thread (a participant of the clock) that executes and
// reports it; a rule chosen per VRP decides, and another may make it fail (before or after moving
// data), partly transfer, or end cancelled. Memory VRPs (the engine's copies) always copy at once, as
// the real layer does under the engine's lock; only their report may be held or sent later.
//
// The fake host makes host records, calls a request's completion callback when the engine completes
// it (inside the engine's lock, as for requests the driver makes itself, but after the copy of a hit
// copied without it), and frees records when
// the engine finishes them, or keeps them to the end so a test may still name a finished one.
//
// A timeline of ticks orders what happens: submissions, completions and the moment each written
// sector lands on a model disk, so a test can tell what a disk held while a read was in flight.
#pragma once

#include "driver_core.h"

#include "plat/clock.h"

#include <atomic>
#include <cstdint>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace enginetest
{

constexpr ULONG kSector = 512;

class Timeline
{
  public:
    uint64_t tick()
    {
        return ++now_;
    }
    uint64_t now() const
    {
        return now_.load();
    }

  private:
    std::atomic<uint64_t> now_{0};
};

// Sectors in RAM; with history, every write records the first eight bytes of each sector it lands
// on (a test's version tag) and its tick.
class ModelDisk
{
  public:
    struct Version
    {
        uint64_t tick;
        uint64_t tag;
    };

    ModelDisk(ULONGLONG sectors, Timeline *timeline = nullptr, bool history = false)
        : data_(sectors * kSector), timeline_(timeline), history_(history ? sectors : 0)
    {
        startHistory();
    }

    // The present content becomes the first version of every sector.
    void startHistory()
    {
        std::lock_guard<std::mutex> guard(mutex_);
        for (ULONGLONG s = 0; s < history_.size(); ++s)
            history_[s].assign(1, {0, tagAt(s)});
    }

    ULONGLONG sectors() const
    {
        return data_.size() / kSector;
    }
    bool inRange(ULONGLONG lba, ULONGLONG count) const
    {
        return lba <= sectors() && count <= sectors() - lba;
    }
    void read(ULONGLONG lba, ULONG count, PUCHAR to)
    {
        std::lock_guard<std::mutex> guard(mutex_);
        std::memcpy(to, &data_[lba * kSector], SIZE_T(count) * kSector);
    }
    void write(ULONGLONG lba, ULONG count, const UCHAR *from)
    {
        std::lock_guard<std::mutex> guard(mutex_);
        std::memcpy(&data_[lba * kSector], from, SIZE_T(count) * kSector);
        if (history_.empty())
            return;
        uint64_t tick = timeline_ ? timeline_->tick() : 0;
        for (ULONGLONG s = lba; s < lba + count; ++s)
            history_[s].push_back({tick, tagAt(s)});
    }
    // Direct access: no timeline, no history.
    PUCHAR bytes(ULONGLONG lba)
    {
        return &data_[lba * kSector];
    }
    std::vector<Version> history(ULONGLONG lba)
    {
        std::lock_guard<std::mutex> guard(mutex_);
        return history_[lba];
    }
    std::mutex &mutex()
    {
        return mutex_;
    }

  private:
    uint64_t tagAt(ULONGLONG s) const
    {
        uint64_t tag;
        std::memcpy(&tag, &data_[s * kSector], sizeof(tag));
        return tag;
    }

    std::vector<UCHAR> data_;
    Timeline *timeline_;
    std::vector<std::vector<Version>> history_;
    std::mutex mutex_;
};

enum class Timing
{
    Inline,   // executed and reported inside the issue
    Held,     // kept until the test releases it, then executed and reported
    Reported, // executed at the issue, its report kept until the test releases it
    Async,    // executed and reported by the device's worker thread
};

struct Fault
{
    ULONG status = 0;           // 0: none; else the VRP's final status
    bool afterTransfer = false; // the data moves (all of it, or `sectors`) before it fails
    ULONG sectors = MAXULONG;   // with afterTransfer: how many sectors move
};

// One disk VRP as the device executed it.
struct DiskOp
{
    USHORT operation;
    UCHAR slot;
    ULONGLONG lba;
    ULONG count;
    ULONG status;
    PQB_HOST_REQUEST record;
    uint64_t tick; // when it executed
};

inline bool isDiskOperation(USHORT operation)
{
    return operation >= QB_OP_READ && operation <= QB_OP_FLUSH;
}

class FakeDevice
{
  public:
    struct Pending
    {
        PQB_HOST_REQUEST record;
        PQB_VRP vrp;
        ULONG index;
        bool executed; // memory VRPs copy at issue; their status waits here
        ULONG status;
    };

    explicit FakeDevice(Timeline *timeline = nullptr) : timeline_(timeline)
    {
    }
    ~FakeDevice()
    {
        stopWorker();
    }
    FakeDevice(const FakeDevice &) = delete;
    FakeDevice &operator=(const FakeDevice &) = delete;

    void setEngine(PVOID engine)
    {
        engine_ = engine;
    }
    void setDisk(UCHAR slot, ModelDisk *disk)
    {
        disks_[slot] = disk;
    }

    // Rules, called under the device's lock; null: inline, no fault.
    std::function<Timing(const QB_VRP &)> timing;
    std::function<Fault(const QB_VRP &)> faults;

    static ULONG executeVrp(PVOID context, PQB_HOST_REQUEST record, PQB_VRP vrp, ULONG index)
    {
        return static_cast<FakeDevice *>(context)->issue(record, vrp, index);
    }

    size_t heldCount()
    {
        std::lock_guard<std::mutex> guard(mutex_);
        return held_.size();
    }
    // Executes (if not yet) and reports the held VRP at `position` (0 = oldest). False when none.
    bool releaseAt(size_t position)
    {
        Pending pending;
        {
            std::lock_guard<std::mutex> guard(mutex_);
            if (position >= held_.size())
                return false;
            pending = held_[position];
            held_.erase(held_.begin() + static_cast<std::ptrdiff_t>(position));
        }
        finish(pending);
        return true;
    }
    bool releaseOldest()
    {
        return releaseAt(0);
    }
    bool releaseNewest()
    {
        size_t count = heldCount();
        return count && releaseAt(count - 1);
    }
    // Until nothing is held, including what the releases themselves made the engine issue.
    size_t releaseAll()
    {
        size_t released = 0;
        while (releaseOldest())
            ++released;
        return released;
    }
    // The held VRPs, oldest first.
    std::vector<Pending> held()
    {
        std::lock_guard<std::mutex> guard(mutex_);
        return {held_.begin(), held_.end()};
    }

    // Executed disk VRPs, in order.
    std::vector<DiskOp> diskOps()
    {
        std::lock_guard<std::mutex> guard(mutex_);
        return ops_;
    }
    void clearDiskOps()
    {
        std::lock_guard<std::mutex> guard(mutex_);
        ops_.clear();
    }
    uint64_t memoryCopies() const
    {
        return memoryCopies_.load();
    }
    uint64_t vrpsIssued() const
    {
        return issued_.load();
    }
    // VRPs issued and not yet reported.
    int64_t inFlight() const
    {
        return inFlight_.load();
    }
    // VRPs whose index byte was not their index (the engine must pass the full index).
    uint64_t wideIndexes() const
    {
        return wideIndexes_.load();
    }

    void startWorker()
    {
        if (worker_.joinable())
            return;
        KeInitializeEvent(&kick_, SynchronizationEvent, FALSE);
        stop_ = false;
        worker_ = plat::Clock::get().spawn([this] { workerLoop(); });
    }
    void stopWorker()
    {
        if (!worker_.joinable())
            return;
        {
            std::lock_guard<std::mutex> guard(mutex_);
            stop_ = true;
        }
        KeSetEvent(&kick_, 0, FALSE);
        worker_.join();
    }
    size_t asyncQueued()
    {
        std::lock_guard<std::mutex> guard(mutex_);
        return async_.size();
    }

  private:
    ULONG issue(PQB_HOST_REQUEST record, PQB_VRP vrp, ULONG index)
    {
        // A benchmark's device: every VRP at once, no rules, no log, no counters.
        if (inlineOnly)
            return transfer(*vrp, Fault{});
        ++issued_;
        if ((index < QB_VRP_INDEX_WIDE && vrp->index != index) ||
            (index >= QB_VRP_INDEX_WIDE && vrp->index != 0xFF))
            ++wideIndexes_;
        Timing when;
        Pending pending{record, vrp, index, false, 0};
        {
            std::lock_guard<std::mutex> guard(mutex_);
            when = timing ? timing(*vrp) : Timing::Inline;
        }
        if (!isDiskOperation(vrp->operation) || when == Timing::Reported)
        {
            pending.status = execute(*vrp, record);
            pending.executed = true;
            if (when == Timing::Inline)
                return pending.status;
        }
        else if (when == Timing::Inline)
        {
            return execute(*vrp, record);
        }
        ++inFlight_;
        std::lock_guard<std::mutex> guard(mutex_);
        if (when == Timing::Held || when == Timing::Reported)
        {
            held_.push_back(pending);
        }
        else
        {
            async_.push_back(pending);
            KeSetEvent(&kick_, 0, FALSE);
        }
        return pending.executed ? 6 : QB_VRP_SENT;
    }

    void finish(Pending &pending)
    {
        ULONG status = pending.executed ? pending.status : execute(*pending.vrp, pending.record);
        pending.vrp->status = status;
        --inFlight_;
        engineCompleteVrp(engine_, pending.vrp);
    }

    void workerLoop()
    {
        for (;;)
        {
            KeWaitForSingleObject(&kick_, Executive, KernelMode, FALSE, nullptr);
            for (;;)
            {
                Pending pending;
                {
                    std::lock_guard<std::mutex> guard(mutex_);
                    if (async_.empty())
                    {
                        if (stop_)
                            return;
                        break;
                    }
                    pending = async_.front();
                    async_.pop_front();
                }
                finish(pending);
            }
        }
    }

    static PUCHAR kernelAddress(const QB_DESCRIPTOR &d)
    {
        return d.memory.kind == QB_MEMORY_KERNEL ? reinterpret_cast<PUCHAR>(d.memory.address) : nullptr;
    }

    ULONG execute(const QB_VRP &vrp, PQB_HOST_REQUEST record)
    {
        Fault fault;
        {
            std::lock_guard<std::mutex> guard(mutex_);
            if (faults)
                fault = faults(vrp);
        }
        if (fault.status && !fault.afterTransfer)
        {
            noteOp(vrp, record, fault.status);
            return fault.status;
        }
        ULONG status = transfer(vrp, fault);
        if (status == QB_VRP_SUCCESS && fault.status)
            status = fault.status;
        noteOp(vrp, record, status);
        return status;
    }

    ULONG transfer(const QB_VRP &vrp, const Fault &fault)
    {
        switch (vrp.operation)
        {
        case QB_OP_READ:
        case QB_OP_WRITE:
        case QB_OP_WRITE_FUA: {
            bool read = vrp.operation == QB_OP_READ;
            const QB_DISK_DESCRIPTOR &disk = read ? vrp.b.disk : vrp.a.disk;
            const QB_DESCRIPTOR &memory = read ? vrp.a : vrp.b;
            ModelDisk *model = disk.slot < QB_MAX_SLOTS ? disks_[disk.slot] : nullptr;
            PUCHAR buffer = kernelAddress(memory);
            if (!model)
                return QB_VRP_NO_DEVICE;
            if (!buffer || !model->inRange(disk.blockAddress, disk.blockCount))
                return QB_VRP_INVALID;
            if (memory.memory.length < ULONGLONG(disk.blockCount) * kSector)
                return QB_VRP_OVERRUN;
            ULONG count = disk.blockCount;
            if (fault.afterTransfer && fault.sectors < count)
                count = fault.sectors;
            if (read)
                model->read(disk.blockAddress, count, buffer);
            else
                model->write(disk.blockAddress, count, buffer);
            return QB_VRP_SUCCESS;
        }
        case QB_OP_FLUSH:
            return disks_[vrp.a.disk.slot] ? QB_VRP_SUCCESS : QB_VRP_NO_DEVICE;
        case QB_OP_COPY_TO_REQUEST:
        case QB_OP_COPY_FROM_REQUEST:
        case QB_OP_COPY_KERNEL: {
            PUCHAR to = kernelAddress(vrp.a);
            PUCHAR from = kernelAddress(vrp.b);
            if (!to || !from)
                return QB_VRP_INVALID;
            ULONG length =
                vrp.a.memory.length < vrp.b.memory.length ? vrp.a.memory.length : vrp.b.memory.length;
            std::memcpy(to, from, length);
            ++memoryCopies_;
            return QB_VRP_SUCCESS;
        }
        default:
            return QB_VRP_FAILED;
        }
    }

    void noteOp(const QB_VRP &vrp, PQB_HOST_REQUEST record, ULONG status)
    {
        if (!isDiskOperation(vrp.operation) || !recordOps)
            return;
        const QB_DISK_DESCRIPTOR &disk = vrp.operation == QB_OP_READ ? vrp.b.disk : vrp.a.disk;
        std::lock_guard<std::mutex> guard(mutex_);
        ops_.push_back({vrp.operation, disk.slot, disk.blockAddress, disk.blockCount, status, record,
                        timeline_ ? timeline_->tick() : 0});
    }

  public:
    bool recordOps = true;
    bool inlineOnly = false;

  private:
    Timeline *timeline_;
    PVOID engine_ = nullptr;
    ModelDisk *disks_[QB_MAX_SLOTS] = {};
    std::mutex mutex_;
    std::deque<Pending> held_;
    std::deque<Pending> async_;
    std::vector<DiskOp> ops_;
    std::atomic<uint64_t> memoryCopies_{0};
    std::atomic<uint64_t> issued_{0};
    std::atomic<int64_t> inFlight_{0};
    std::atomic<uint64_t> wideIndexes_{0};
    KEVENT kick_{};
    bool stop_ = false;
    std::thread worker_;
};

// A host record: the request's fields first, so it stands for the request.
struct FakeRecord
{
    QB_HOST_REQUEST head;
    std::vector<QB_VRP> vrps;
    std::vector<uint64_t> pieces;
    bool finished = false;
};

class FakeHost
{
  public:
    // Records go back to a free list when finished (benchmarks), or are kept to the end (tests, so a
    // finished record's address is never reused while a test may still cancel it).
    bool recycle = false;
    // One thread only (a benchmark): no lock around the records.
    bool singleThreaded = false;
    // Called under the engine's lock before each allocation; true makes it fail.
    std::function<bool()> failAllocation;

    static BOOLEAN allocHostRecord(PVOID context, PQB_HOST_REQUEST request, ULONG vrpCount, SIZE_T pieceBytes)
    {
        return static_cast<FakeHost *>(context)->allocate(request, vrpCount, pieceBytes);
    }
    static BOOLEAN completeHostRequest(PVOID context, PQB_HOST_REQUEST request, NTSTATUS status)
    {
        auto host = static_cast<FakeHost *>(context);
        ++host->completions_;
        if (request->completionCallback)
            request->completionCallback(request, request->completionContext, status);
        return TRUE;
    }
    static VOID finishHostRecord(PVOID context, PQB_HOST_REQUEST record)
    {
        static_cast<FakeHost *>(context)->finish(record);
    }
    static VOID notify(PVOID context, ULONG type, PQB_HOST_REQUEST request, ULONG value)
    {
        auto host = static_cast<FakeHost *>(context);
        std::lock_guard<std::mutex> guard(host->mutex_);
        host->notifications_.push_back({type, value});
    }

    int64_t liveRecords() const
    {
        return live_.load();
    }
    uint64_t completions() const
    {
        return completions_.load();
    }
    std::vector<std::pair<ULONG, ULONG>> notifications()
    {
        std::lock_guard<std::mutex> guard(mutex_);
        return notifications_;
    }

  private:
    BOOLEAN allocate(PQB_HOST_REQUEST request, ULONG vrpCount, SIZE_T pieceBytes)
    {
        if (vrpCount == 0 || request->hostRecord || request->operation == QB_OP_CANCEL)
            return FALSE;
        if (failAllocation && failAllocation())
            return FALSE;
        FakeRecord *record;
        {
            std::unique_lock<std::mutex> guard(mutex_, std::defer_lock);
            if (!singleThreaded)
                guard.lock();
            if (!free_.empty())
            {
                record = free_.back();
                free_.pop_back();
            }
            else
            {
                all_.push_back(std::make_unique<FakeRecord>());
                record = all_.back().get();
            }
        }
        // The engine initialises the VRPs and pieces it uses.
        record->finished = false;
        record->vrps.resize(vrpCount);
        record->pieces.resize((pieceBytes + 7) / 8);
        request->hostRecord = reinterpret_cast<struct _QB_HOST_RECORD *>(record);
        request->pieces = record->pieces.data();
        request->vrpCount = vrpCount;
        request->vrpArray = record->vrps.data();
        record->head = *request;
        record->head.magic = 0xDCBA;
        ++live_;
        return TRUE;
    }

    void finish(PQB_HOST_REQUEST head)
    {
        auto record = reinterpret_cast<FakeRecord *>(head);
        record->finished = true;
        --live_;
        if (!recycle)
            return;
        std::unique_lock<std::mutex> guard(mutex_, std::defer_lock);
        if (!singleThreaded)
            guard.lock();
        free_.push_back(record);
    }

    std::mutex mutex_;
    std::vector<std::unique_ptr<FakeRecord>> all_; // every record ever made
    std::vector<FakeRecord *> free_;
    std::atomic<int64_t> live_{0};
    std::atomic<uint64_t> completions_{0};
    std::vector<std::pair<ULONG, ULONG>> notifications_;
};

// The engine's environment over a fake device and a fake host.
struct FakeLayers
{
    FakeDevice *device;
    FakeHost *host;
};

inline QB_ENGINE_ENV fakeEnvironment(FakeLayers *layers)
{
    QB_ENGINE_ENV env{};
    env.context = layers;
    env.executeVrp = [](PVOID context, PQB_HOST_REQUEST record, PQB_VRP vrp, ULONG index) -> ULONG {
        return FakeDevice::executeVrp(static_cast<FakeLayers *>(context)->device, record, vrp, index);
    };
    env.allocHostRecord = [](PVOID context, PQB_HOST_REQUEST request, ULONG vrpCount,
                             SIZE_T pieceBytes) -> BOOLEAN {
        return FakeHost::allocHostRecord(static_cast<FakeLayers *>(context)->host, request, vrpCount,
                                         pieceBytes);
    };
    env.completeHostRequest = [](PVOID context, PQB_HOST_REQUEST request, NTSTATUS status) -> BOOLEAN {
        return FakeHost::completeHostRequest(static_cast<FakeLayers *>(context)->host, request, status);
    };
    env.finishHostRecord = [](PVOID context, PQB_HOST_REQUEST record) {
        FakeHost::finishHostRecord(static_cast<FakeLayers *>(context)->host, record);
    };
    env.notify = [](PVOID context, ULONG type, PQB_HOST_REQUEST request, ULONG value) {
        FakeHost::notify(static_cast<FakeLayers *>(context)->host, type, request, value);
    };
    setEngineServices(&env);
    return env;
}

// A host request made the way the driver makes its own: kernel buffers, a completion callback.
struct TestRequest
{
    QB_HOST_REQUEST host{};
    std::vector<UCHAR> buffer;
    std::atomic<int> completions{0};
    NTSTATUS status = -1;
    uint64_t submitTick = 0;
    uint64_t completeTick = 0;
    Timeline *timeline = nullptr;
    std::function<void(TestRequest &)> onComplete; // once done() holds

    bool done() const
    {
        return completions.load() > 0;
    }
    PQB_HOST_REQUEST record() const
    {
        return reinterpret_cast<PQB_HOST_REQUEST>(host.hostRecord);
    }
    PUCHAR data()
    {
        return buffer.data();
    }

    static VOID completed(PQB_HOST_REQUEST, PVOID context, NTSTATUS status)
    {
        auto request = static_cast<TestRequest *>(context);
        request->status = status;
        if (request->timeline)
            request->completeTick = request->timeline->tick();
        // Done first: a waiter woken by onComplete must find the request done.
        request->completions.fetch_add(1);
        if (request->onComplete)
            request->onComplete(*request);
    }

    void init(USHORT operation)
    {
        host.operation = operation;
        host.status = QB_HOST_STATUS_NEW;
        host.magic = QB_HOST_REQUEST_MAGIC;
        host.completionCallback = completed;
        host.completionContext = this;
    }
    static void setMemory(QB_DESCRIPTOR &d, PUCHAR address, ULONG length)
    {
        d = QB_DESCRIPTOR{};
        d.memory.address = reinterpret_cast<ULONG_PTR>(address);
        d.memory.length = length;
        d.memory.kind = QB_MEMORY_KERNEL;
    }
    static void setDisk(QB_DESCRIPTOR &d, UCHAR slot, ULONGLONG lba, ULONG count)
    {
        d = QB_DESCRIPTOR{};
        d.disk.blockAddress = lba;
        d.disk.blockCount = count;
        d.disk.slot = slot;
    }
};

inline std::unique_ptr<TestRequest> makeRead(UCHAR slot, ULONGLONG lba, ULONG count, UCHAR fill = 0xEE)
{
    auto r = std::make_unique<TestRequest>();
    r->init(QB_OP_READ);
    r->buffer.assign(SIZE_T(count) * kSector, fill);
    TestRequest::setDisk(r->host.source, slot, lba, count);
    TestRequest::setMemory(r->host.destination, r->buffer.data(), static_cast<ULONG>(r->buffer.size()));
    return r;
}

inline std::unique_ptr<TestRequest> makeWrite(UCHAR slot, ULONGLONG lba, ULONG count, bool fua = false)
{
    auto r = std::make_unique<TestRequest>();
    r->init(fua ? QB_OP_WRITE_FUA : QB_OP_WRITE);
    r->buffer.assign(SIZE_T(count) * kSector, 0);
    TestRequest::setDisk(r->host.destination, slot, lba, count);
    TestRequest::setMemory(r->host.source, r->buffer.data(), static_cast<ULONG>(r->buffer.size()));
    return r;
}

inline std::unique_ptr<TestRequest> makeFlush(UCHAR slot)
{
    auto r = std::make_unique<TestRequest>();
    r->init(QB_OP_FLUSH);
    TestRequest::setDisk(r->host.destination, slot, MAXULONGLONG, MAXULONG);
    return r;
}

// An engine control request with `dataBytes` of data behind the 16-byte header.
inline std::unique_ptr<TestRequest> makeControl(ULONG code, ULONG dataBytes)
{
    auto r = std::make_unique<TestRequest>();
    r->init(QB_OP_CONTROL);
    r->buffer.assign(16 + SIZE_T(dataBytes), 0);
    if (dataBytes)
        TestRequest::setMemory(r->host.destination, r->buffer.data() + 16, dataBytes);
    else
        r->host.destination.memory.kind = QB_MEMORY_NONE;
    r->host.source.control.controlCode = code;
    r->host.source.control.kind = QB_MEMORY_NONE;
    return r;
}

// A cancel record naming a host record.
inline std::unique_ptr<TestRequest> makeCancel(PQB_HOST_REQUEST target)
{
    auto r = std::make_unique<TestRequest>();
    r->init(QB_OP_CANCEL);
    r->host.source.disk.blockAddress = reinterpret_cast<ULONG_PTR>(target);
    return r;
}

// Sector content a test can recognise: the tag, the sector's address, and bytes made of both.
inline void stampSector(PUCHAR sector, uint64_t tag, ULONGLONG lba)
{
    std::memcpy(sector, &tag, 8);
    std::memcpy(sector + 8, &lba, 8);
    for (ULONG i = 16; i < kSector; ++i)
        sector[i] = static_cast<UCHAR>(tag * 31 + lba * 7 + i);
}

// The tag of a sector stamped for `lba`, or nullopt-like false when its bytes are not a stamp.
inline bool readStamp(const UCHAR *sector, ULONGLONG lba, uint64_t *tag)
{
    ULONGLONG at;
    std::memcpy(tag, sector, 8);
    std::memcpy(&at, sector + 8, 8);
    if (at != lba)
        return false;
    for (ULONG i = 16; i < kSector; ++i)
        if (sector[i] != static_cast<UCHAR>(*tag * 31 + lba * 7 + i))
            return false;
    return true;
}

} // namespace enginetest
