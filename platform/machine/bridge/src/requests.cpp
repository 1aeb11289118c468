// Requests: the I/O manager's part of DeviceIoControl, ReadFile and WriteFile. The checks Windows
// makes before an IRP exists, the buffer each method gives the driver, the copy back when the IRP
// returns, and cancellation that never touches an IRP after the writer has freed it.
#include "internal.h"

#include "ntddscsi.h"
#include "plat/fatal.h"

#include <algorithm>
#include <cstring>
#include <new>

#include <sys/mman.h>

namespace plat::bridge
{

// ---- shadows ----

Shadow::~Shadow()
{
    if (!data_ || borrowed_)
        return;
    if (mapped_)
        ::munmap(data_, mapped_);
    else
        delete[] data_;
}

bool Shadow::allocate(size_t size, bool below4GiB)
{
    if (size == 0)
        return true;
    if (below4GiB)
    {
        size_t length = (size + PAGE_SIZE - 1) & ~size_t(PAGE_SIZE - 1);
        void *p =
            ::mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_32BIT, -1, 0);
        if (p == MAP_FAILED)
            return false;
        PLAT_CHECK(reinterpret_cast<uintptr_t>(p) + length <= (uintptr_t{1} << 32),
                   "a 32-bit process's buffer was placed above 4 GiB");
        data_ = static_cast<char *>(p);
        mapped_ = length;
    }
    else
    {
        data_ = new (std::nothrow) char[size]();
        if (!data_)
            return false;
    }
    size_ = size;
    return true;
}

void Shadow::borrow(char *data, size_t size)
{
    if (size == 0)
        return;
    data_ = data;
    size_ = size;
    borrowed_ = true;
}

void Shadow::lend(PEPROCESS process, bool writable)
{
    if (!data_)
        return;
    plat::nt::addUserRegion(process, data_, size_, writable);
    lent_ = true;
}

bool Shadow::reclaim(PEPROCESS process)
{
    bool back = true;
    if (lent_ && !plat::nt::removeUserRegion(process, data_))
    {
        data_ = nullptr; // still locked by a driver: left registered for destroyProcess to report
        back = false;
    }
    lent_ = false;
    return back;
}

namespace
{

// The pass-through requests whose input record points at a data buffer. This is the bridge's one
// piece of knowledge about particular IOCTLs: on Windows the driver reads the caller's memory
// directly through that pointer; here the buffer is shadowed like any other, and the pointer in
// the system buffer is made to point at the shadow for the life of the IRP.
struct EmbeddedLayout
{
    size_t recordSize;
    size_t pointerOffset;
    size_t pointerSize;
    size_t lengthOffset;
};

std::optional<EmbeddedLayout> embeddedLayout(ULONG code, bool is32Bit)
{
    if (code == IOCTL_SCSI_PASS_THROUGH_DIRECT)
        return is32Bit ? EmbeddedLayout{sizeof(SCSI_PASS_THROUGH_DIRECT32),
                                        offsetof(SCSI_PASS_THROUGH_DIRECT32, DataBuffer), 4,
                                        offsetof(SCSI_PASS_THROUGH_DIRECT32, DataTransferLength)}
                       : EmbeddedLayout{sizeof(SCSI_PASS_THROUGH_DIRECT),
                                        offsetof(SCSI_PASS_THROUGH_DIRECT, DataBuffer), 8,
                                        offsetof(SCSI_PASS_THROUGH_DIRECT, DataTransferLength)};
    if (code == IOCTL_ATA_PASS_THROUGH_DIRECT)
        return is32Bit ? EmbeddedLayout{sizeof(ATA_PASS_THROUGH_DIRECT32),
                                        offsetof(ATA_PASS_THROUGH_DIRECT32, DataBuffer), 4,
                                        offsetof(ATA_PASS_THROUGH_DIRECT32, DataTransferLength)}
                       : EmbeddedLayout{sizeof(ATA_PASS_THROUGH_DIRECT),
                                        offsetof(ATA_PASS_THROUGH_DIRECT, DataBuffer), 8,
                                        offsetof(ATA_PASS_THROUGH_DIRECT, DataTransferLength)};
    return std::nullopt;
}

uint64_t readField(const char *base, size_t size)
{
    uint64_t value = 0;
    std::memcpy(&value, base, size); // little-endian: the low bytes come first
    return value;
}

void writeField(char *base, size_t size, uint64_t value)
{
    std::memcpy(base, &value, size);
}

struct ParsedRegion
{
    wire::Region region;
    std::span<const char> contents;
};

bool completedHere(Request *request);

void originCompletion(PIRP irp, PVOID context)
{
    auto request = static_cast<Request *>(context);
    if (completedHere(request))
        return;
    std::lock_guard<std::mutex> guard(Clock::get().lock());
    completeLocked(request);
}

// Undoes what building the IRP did, in the order Windows does when the IRP returns.
void releaseRequest(Request *request, PEPROCESS process)
{
    if (PIRP irp = request->irp)
    {
        for (PMDL mdl = irp->MdlAddress, next; mdl; mdl = next)
        {
            next = mdl->Next;
            if ((mdl->MdlFlags & MDL_PAGES_LOCKED) && !(mdl->MdlFlags & MDL_PARTIAL))
                MmUnlockPages(mdl);
            IoFreeMdl(mdl);
        }
        irp->MdlAddress = nullptr;
        IoFreeIrp(irp);
        request->irp = nullptr;
    }
    if (request->systemBuffer)
        ExFreePoolWithTag(request->systemBuffer, kBufferTag);
    request->systemBuffer = nullptr;
    bool back = request->input.reclaim(process);
    back = request->output.reclaim(process) && back;
    if (request->embedded)
        request->embedded->shadow.reclaim(process);
    if (!back && request->window)
    {
        std::lock_guard<BriefLock> guard(request->connection->books);
        request->window->kept = true;
    }
}

} // namespace

namespace
{
// The request this thread is handing to its driver, and whether it came back inside that call.
thread_local Request *t_dispatching = nullptr;
thread_local bool t_cameBack = false;
} // namespace

namespace
{
// Back inside its dispatch, the request needs no lock: the dispatching thread finishes it once the
// driver returns (the writer need not wake), or a cancel call that still holds it hands it to the
// writer when it lets go.
bool completedHere(Request *request)
{
    if (request != t_dispatching)
        return false;
    if ((request->progress.fetch_or(Request::kDone) & ~Request::kDone) == 0)
        t_cameBack = true;
    return true;
}
} // namespace

void completeLocked(Request *request)
{
    if (completedHere(request))
        return;
    if ((request->progress.fetch_or(Request::kDone) & ~Request::kDone) == 0)
    {
        Connection *connection = request->connection;
        connection->completed.push_back(request);
        connection->writerWake.notifyAllLocked();
    }
}

namespace
{

// Lends `shadow` to the driver through an MDL on the IRP, probed and locked as the I/O manager does.
NTSTATUS lendThroughMdl(PEPROCESS process, PIRP irp, Shadow &shadow, LOCK_OPERATION operation)
{
    PMDL mdl = IoAllocateMdl(shadow.data(), static_cast<ULONG>(shadow.size()), FALSE, FALSE, irp);
    if (!mdl)
        return STATUS_INSUFFICIENT_RESOURCES;
    plat::nt::ProcessContext context(process);
    try
    {
        MmProbeAndLockPages(mdl, UserMode, operation);
    }
    catch (const plat::nt::RaisedStatus &raised)
    {
        irp->MdlAddress = nullptr;
        IoFreeMdl(mdl);
        return raised.status;
    }
    return STATUS_SUCCESS;
}

NTSTATUS shadowOf(Shadow &shadow, std::span<const char> contents, size_t size, bool is32Bit)
{
    if (!shadow.allocate(size, is32Bit))
        return STATUS_INSUFFICIENT_RESOURCES;
    if (!contents.empty())
        std::memcpy(shadow.data(), contents.data(), std::min(contents.size(), size));
    return STATUS_SUCCESS;
}

} // namespace

void Connection::refuseRequest(uint64_t request, int ringSlot, NTSTATUS status)
{
    if (ringSlot >= 0)
        return completeSlot(ringSlot, request, status, 0, 0, true);
    wire::Completed body{status, 0, 0, 0, 0};
    std::span<const char> parts[] = {{reinterpret_cast<const char *>(&body), sizeof(body)}};
    send(wire::Type::Completed, wire::kNotSent, request, parts);
}

void Connection::startIo(const wire::FrameHeader &header, const wire::Io &io, std::span<const char> payload,
                         bool &protocolError, int ringSlot, std::unique_lock<BriefLock> *held)
{
    auto type = static_cast<wire::Type>(header.type);
    RequestKind kind = type == wire::Type::Control ? RequestKind::Control
                       : type == wire::Type::Read  ? RequestKind::Read
                                                   : RequestKind::Write;

    // The frame must hold exactly what it announces.
    uint32_t inputLength = kind == RequestKind::Read ? 0 : io.inputLength;
    uint32_t outputLength = kind == RequestKind::Write ? 0 : io.outputLength;
    uint32_t regionCount = kind == RequestKind::Control ? io.regionCount : 0;
    bool outputShipped = kind == RequestKind::Control && (header.flags & wire::kOutputShipped);
    const bool windowed = header.flags & wire::kInWindow;
    if (windowed && (outputShipped || regionCount || payload.size() != sizeof(wire::WindowIo)))
    {
        protocolError = true;
        return;
    }
    if (inputLength > wire::kMaxBuffer || outputLength > wire::kMaxBuffer || regionCount > wire::kMaxRegions)
    {
        protocolError = true;
        return;
    }
    size_t offset = 0;
    auto take = [&](size_t size) -> std::optional<std::span<const char>> {
        if (payload.size() - offset < size)
            return std::nullopt;
        auto part = payload.subspan(offset, size);
        offset += size;
        return part;
    };
    wire::WindowIo place{};
    if (windowed)
    {
        std::memcpy(&place, payload.data(), sizeof(place));
        offset = payload.size();
    }
    auto input = take(windowed ? 0 : inputLength);
    auto shippedOutput = take(outputShipped ? outputLength : 0);
    std::vector<ParsedRegion> regions;
    for (uint32_t i = 0; input && shippedOutput && i < regionCount; ++i)
    {
        auto raw = take(sizeof(wire::Region));
        if (!raw)
            break;
        ParsedRegion region;
        std::memcpy(&region.region, raw->data(), sizeof(wire::Region));
        if (region.region.length > wire::kMaxBuffer)
            break;
        auto contents = take((region.region.flags & wire::kRegionIn) ? region.region.length : 0);
        if (!contents)
            break;
        region.contents = *contents;
        regions.push_back(region);
    }
    if (!input || !shippedOutput || regions.size() != regionCount || offset != payload.size())
    {
        protocolError = true;
        return;
    }

    FileEntry *file = nullptr;
    SharedWindow *window = nullptr;
    bool hasWindow = false;
    {
        std::unique_lock<BriefLock> own(books, std::defer_lock);
        std::unique_lock<BriefLock> &turn = held ? *held : own;
        if (!turn.owns_lock())
            turn.lock();
        if (requests.count(header.request))
        {
            protocolError = true;
            return;
        }
        auto it = files.find(io.file);
        if (it != files.end() && !it->second->handleClosed)
        {
            // From here the file stays until this request is finished or refused, and its number is
            // taken: the ring's threads and the reader start requests at the same time.
            file = it->second.get();
            ++file->outstanding;
            ++busy;
            requests.emplace(header.request, nullptr);
            hasWindow = file->window != nullptr; // the reader may attach it at any time
            if (windowed && file->window && !file->window->busy)
            {
                window = file->window.get();
                window->busy = true;
            }
        }
        turn.unlock();
    }
    if (!file)
        return refuseRequest(header.request, ringSlot, STATUS_INVALID_HANDLE);
    auto refuse = [&](NTSTATUS status) {
        // Free before the answer: the client's next request may name the window at once.
        {
            std::lock_guard<BriefLock> guard(books);
            requests.erase(header.request);
            if (window && !window->kept)
                window->busy = false;
        }
        refuseRequest(header.request, ringSlot, status);
        releaseFile(file);
    };
    // A client names only its own window, one request at a time, and buffers that do not overlap.
    if (windowed)
    {
        if (!window)
            return refuse(hasWindow ? STATUS_INVALID_PARAMETER : STATUS_INSUFFICIENT_RESOURCES);
        uint64_t inputEnd = uint64_t{place.inputOffset} + inputLength;
        uint64_t outputEnd = uint64_t{place.outputOffset} + outputLength;
        bool overlap =
            inputLength && outputLength && place.inputOffset < outputEnd && place.outputOffset < inputEnd;
        if (inputEnd > window->size || outputEnd > window->size || overlap)
            return refuse(STATUS_INVALID_PARAMETER);
        input = std::span<const char>(window->data + place.inputOffset, inputLength);
    }
    // The caller's buffer at `at` in the window, or a copy of `contents`.
    auto buffer = [&](Shadow &shadow, std::span<const char> contents, size_t size, uint32_t at) {
        if (!window)
            return shadowOf(shadow, contents, size, is32Bit);
        shadow.borrow(window->data + at, size);
        return STATUS_SUCCESS;
    };

    // The I/O manager's checks before any IRP exists.
    UCHAR major = IRP_MJ_DEVICE_CONTROL;
    switch (kind)
    {
    case RequestKind::Control: {
        ULONG required = ACCESS_FROM_CTL_CODE(io.code);
        if (((required & FILE_READ_ACCESS) && !(file->granted & FILE_READ_DATA)) ||
            ((required & FILE_WRITE_ACCESS) && !(file->granted & FILE_WRITE_DATA)))
            return refuse(STATUS_ACCESS_DENIED);
        break;
    }
    case RequestKind::Read:
        major = IRP_MJ_READ;
        if (!(file->granted & FILE_READ_DATA))
            return refuse(STATUS_ACCESS_DENIED);
        break;
    case RequestKind::Write:
        major = IRP_MJ_WRITE;
        if (!(file->granted & (FILE_WRITE_DATA | FILE_APPEND_DATA)))
            return refuse(STATUS_ACCESS_DENIED);
        break;
    }
    if (kind != RequestKind::Control && io.offset < 0)
        return refuse(STATUS_INVALID_PARAMETER);
    if (!hasDispatch(file->top, major))
        return refuse(STATUS_INVALID_DEVICE_REQUEST);

    auto request = std::make_unique<Request>();
    Request *r = request.get();
    r->connection = this;
    r->id = header.request;
    r->file = file;
    r->thread = io.thread;
    r->kind = kind;
    r->code = io.code;
    r->inputLength = inputLength;
    r->outputLength = outputLength;
    r->notifyDispatch = header.flags & wire::kNotifyDispatch;
    r->ringSlot = ringSlot;
    r->window = window;
    r->place = place;

    NTSTATUS status = STATUS_SUCCESS;
    PDEVICE_OBJECT top = file->top;
    PIRP irp = IoAllocateIrp(top->StackSize, FALSE);
    if (!irp)
        return refuse(STATUS_INSUFFICIENT_RESOURCES);
    r->irp = irp;
    irp->RequestorMode = UserMode;
    irp->PlatformProcess = process;
    irp->Tail.Overlay.OriginalFileObject = file->object;
    if (file->synchronous)
        irp->Flags |= IRP_SYNCHRONOUS_API;
    PIO_STACK_LOCATION stack = IoGetNextIrpStackLocation(irp);
    stack->MajorFunction = major;
    stack->FileObject = file->object;

    auto systemBuffer = [&](size_t size, std::span<const char> contents) {
        if (size == 0)
            return true;
        r->systemBuffer = ExAllocatePoolWithTag(NonPagedPoolNx, size, kBufferTag);
        if (!r->systemBuffer)
            return false;
        // Past the input, the buffer holds whatever the pool gave, as on Windows.
        if (!contents.empty())
            std::memcpy(r->systemBuffer, contents.data(), contents.size());
        irp->AssociatedIrp.SystemBuffer = r->systemBuffer;
        irp->Flags |= IRP_BUFFERED_IO | IRP_DEALLOCATE_BUFFER;
        return true;
    };

    if (kind == RequestKind::Control)
    {
        r->method = METHOD_FROM_CTL_CODE(io.code);
        stack->Parameters.DeviceIoControl.IoControlCode = io.code;
        stack->Parameters.DeviceIoControl.InputBufferLength = inputLength;
        stack->Parameters.DeviceIoControl.OutputBufferLength = outputLength;
        switch (r->method)
        {
        case METHOD_BUFFERED:
            if (!systemBuffer(std::max(inputLength, outputLength), *input))
                status = STATUS_INSUFFICIENT_RESOURCES;
            else if (outputLength)
                irp->Flags |= IRP_INPUT_OPERATION;
            break;
        case METHOD_IN_DIRECT:
        case METHOD_OUT_DIRECT: {
            // The output buffer goes to the driver in place; for IN_DIRECT it is data the driver reads.
            bool in = r->method == METHOD_IN_DIRECT;
            if (!systemBuffer(inputLength, *input))
                status = STATUS_INSUFFICIENT_RESOURCES;
            else if (outputLength)
                status = buffer(r->output, *shippedOutput, outputLength, place.outputOffset);
            if (NT_SUCCESS(status) && outputLength)
            {
                r->output.lend(process, !in);
                status = lendThroughMdl(process, irp, r->output, in ? IoReadAccess : IoWriteAccess);
                irp->UserBuffer = r->output.data();
            }
            break;
        }
        default: // METHOD_NEITHER: the driver gets the (shadowed) caller's pointers as they are
            status = buffer(r->input, *input, inputLength, place.inputOffset);
            if (NT_SUCCESS(status))
                status = buffer(r->output, {}, outputLength, place.outputOffset);
            r->input.lend(process, false);
            r->output.lend(process, true);
            stack->Parameters.DeviceIoControl.Type3InputBuffer = r->input.data();
            irp->UserBuffer = r->output.data();
            break;
        }

        auto layout = r->method == METHOD_BUFFERED ? embeddedLayout(io.code, is32Bit) : std::nullopt;
        if (NT_SUCCESS(status) && layout && inputLength >= layout->recordSize)
        {
            auto record = static_cast<char *>(r->systemBuffer);
            EmbeddedBuffer &embedded = r->embedded.emplace();
            embedded.pointerOffset = layout->pointerOffset;
            embedded.pointerSize = layout->pointerSize;
            embedded.lengthOffset = layout->lengthOffset;
            embedded.callerAddress = readField(record + layout->pointerOffset, layout->pointerSize);
            uint32_t length = static_cast<uint32_t>(readField(record + layout->lengthOffset, 4));
            auto region = std::find_if(regions.begin(), regions.end(), [&](const ParsedRegion &p) {
                return p.region.address == embedded.callerAddress;
            });
            uint64_t shadowAddress = 0; // a buffer the caller did not send: the driver must not reach it
            if (embedded.callerAddress && length && region != regions.end())
            {
                if (region->region.length < length)
                    status = STATUS_INVALID_PARAMETER;
                else
                    status = shadowOf(embedded.shadow, region->contents, length, is32Bit);
                embedded.regionIndex = static_cast<uint32_t>(region - regions.begin());
                embedded.flags = region->region.flags;
                embedded.shadow.lend(process, region->region.flags & wire::kRegionOut);
                shadowAddress = reinterpret_cast<uintptr_t>(embedded.shadow.data());
            }
            writeField(record + layout->pointerOffset, layout->pointerSize, shadowAddress);
        }
    }
    else
    {
        bool read = kind == RequestKind::Read;
        ULONG length = read ? outputLength : inputLength;
        stack->Parameters.Read.Length = length;
        stack->Parameters.Read.ByteOffset.QuadPart = io.offset;
        irp->Flags |= read ? IRP_READ_OPERATION : IRP_WRITE_OPERATION;
        if (top->Flags & DO_BUFFERED_IO)
        {
            r->method = METHOD_BUFFERED;
            if (!systemBuffer(length, *input))
                status = STATUS_INSUFFICIENT_RESOURCES;
            else if (read && length)
                irp->Flags |= IRP_INPUT_OPERATION;
        }
        else
        {
            r->method = (top->Flags & DO_DIRECT_IO) ? METHOD_OUT_DIRECT : METHOD_NEITHER;
            status = buffer(r->output, *input, length, read ? place.outputOffset : place.inputOffset);
            if (NT_SUCCESS(status) && length)
            {
                r->output.lend(process, read);
                if (r->method == METHOD_OUT_DIRECT)
                    status = lendThroughMdl(process, irp, r->output, read ? IoWriteAccess : IoReadAccess);
                else
                    irp->UserBuffer = r->output.data();
            }
        }
    }

    if (!NT_SUCCESS(status))
    {
        releaseRequest(r, process);
        return refuse(status);
    }
    plat::nt::setIrpOriginCompletion(irp, originCompletion, r);
    r->bytes = payload.size() + outputLength;
    // A read or write from the ring goes to the driver on the thread that took it: a hit is then
    // answered before another thread has woken. A control may wait inside its driver, and would hold
    // up the ring meanwhile: it goes to a worker.
    // Published in the turn that looks whether the process is still there: a teardown that comes
    // later finds it to cancel, one that came earlier is seen here.
    const bool here = ringSlot >= 0 && kind != RequestKind::Control;
    bool gone;
    {
        std::lock_guard<BriefLock> guard(books);
        bytesInFlight += r->bytes;
        requests[r->id] = std::move(request);
        gone = closing;
    }
    if (!here)
        submit(io.thread, [this, r] { dispatch(r); });
    else if (gone)
        abandon(r);
    else
        callDriver(r);
}

void Connection::abandon(Request *request)
{
    request->irp->IoStatus.Status = STATUS_CANCELLED;
    request->irp->IoStatus.Information = 0;
    std::lock_guard<std::mutex> guard(Clock::get().lock());
    completeLocked(request);
}

void Connection::dispatch(Request *request)
{
    bool gone;
    {
        std::lock_guard<BriefLock> guard(books);
        gone = closing; // what the process queued never reaches the driver once it is gone
    }
    if (gone)
        return abandon(request);
    callDriver(request);
}

void Connection::callDriver(Request *request)
{
    // Completion may free the request from here on; keep what is needed afterwards.
    PIRP irp = request->irp;
    uint64_t id = request->id;
    bool notify = request->notifyDispatch;
    PDEVICE_OBJECT top = request->file->top;
    NTSTATUS status;
    {
        plat::nt::ProcessContext context(process);
        irp->Tail.Overlay.Thread = PsGetCurrentThread();
        t_dispatching = request;
        t_cameBack = false;
        status = IoCallDriver(top, irp);
        t_dispatching = nullptr;
    }
    if (t_cameBack)
    {
        // Back inside the call: the answer says all a Dispatched would, and one thread does it all.
        t_cameBack = false;
        finish(request);
        return;
    }
    if (notify)
    {
        wire::Dispatched body{status, 0};
        std::span<const char> parts[] = {{reinterpret_cast<const char *>(&body), sizeof(body)}};
        send(wire::Type::Dispatched, 0, id, parts);
    }
    // An IRP that came back inside the call is finished here rather than handed to the writer: one
    // thread fewer between the request and its answer. This thread is at PASSIVE_LEVEL again.
    Request *inline_ = nullptr;
    {
        std::lock_guard<std::mutex> guard(Clock::get().lock());
        Request *alive = nullptr;
        {
            std::lock_guard<BriefLock> booksGuard(books);
            auto it = requests.find(id);
            if (it != requests.end())
                alive = it->second.get();
        }
        // Still queued for the writer, so not yet finished: the clock's lock keeps it so.
        if (alive)
        {
            auto queued = std::find(completed.begin(), completed.end(), alive);
            if (queued != completed.end())
            {
                inline_ = *queued;
                completed.erase(queued);
            }
        }
    }
    if (inline_)
        finish(inline_);
}

namespace
{
// With the books: keeps a request that is not yet back from its driver from being finished while a
// cancel call uses its IRP; false once it is back.
bool holdForCancel(Request *request)
{
    uint32_t progress = request->progress.load();
    while (!(progress & Request::kDone))
        if (request->progress.compare_exchange_weak(progress, progress + 1))
            return true;
    return false;
}

void cancelEach(Connection *connection, const std::vector<Request *> &targets)
{
    for (Request *request : targets)
    {
        plat::nt::ProcessContext context(connection->process);
        IoCancelIrp(request->irp);
    }
    std::lock_guard<std::mutex> guard(Clock::get().lock());
    for (Request *request : targets)
        if (request->progress.fetch_sub(1) - 1 == Request::kDone)
        {
            connection->completed.push_back(request);
            connection->writerWake.notifyAllLocked();
        }
}
} // namespace

void Connection::cancel(const wire::Cancel &cancel, uint64_t before)
{
    std::vector<Request *> targets;
    {
        std::lock_guard<BriefLock> guard(books);
        for (auto &[id, request] : requests)
        {
            if (!request || request->file->id != cancel.file || (before && id >= before))
                continue;
            if (cancel.target ? id != cancel.target : (cancel.thread && request->thread != cancel.thread))
                continue;
            if (holdForCancel(request.get()))
                targets.push_back(request.get());
        }
    }
    cancelEach(this, targets);
}

void Connection::cancelAll()
{
    std::vector<Request *> targets;
    {
        std::lock_guard<BriefLock> guard(books);
        for (auto &[id, request] : requests)
            if (request && holdForCancel(request.get()))
                targets.push_back(request.get());
    }
    cancelEach(this, targets);
}

void Connection::finish(Request *request)
{
    PIRP irp = request->irp;
    NTSTATUS status = irp->IoStatus.Status;
    uint64_t information = irp->IoStatus.Information;
    size_t capacity = request->kind == RequestKind::Write ? 0 : request->outputLength;
    size_t count = static_cast<size_t>(std::min<uint64_t>(information, capacity));

    // What goes back to the caller's output buffer: the system buffer only when the status is not an
    // error, as the I/O manager copies it; a lent buffer holds what the driver wrote whatever it says.
    std::span<const char> output;
    if (request->method == METHOD_BUFFERED)
    {
        if (!NT_ERROR(status) && request->systemBuffer && capacity)
            output = {static_cast<const char *>(request->systemBuffer), count};
    }
    else if (request->method != METHOD_IN_DIRECT && request->kind != RequestKind::Write &&
             request->output.data())
    {
        output = {request->output.data(), count};
    }

    wire::RegionResult regionResult{};
    std::span<const char> regionBytes;
    uint32_t regionCount = 0;
    if (request->embedded)
    {
        EmbeddedBuffer &embedded = *request->embedded;
        auto record = static_cast<char *>(request->systemBuffer);
        if (embedded.shadow.data() && (embedded.flags & wire::kRegionOut))
        {
            auto transferred = static_cast<uint32_t>(readField(record + embedded.lengthOffset, 4));
            regionResult = {embedded.regionIndex,
                            static_cast<uint32_t>(std::min<size_t>(transferred, embedded.shadow.size()))};
            regionBytes = {embedded.shadow.data(), regionResult.length};
            regionCount = 1;
        }
        // The caller gets its own pointer back in the record it reads.
        writeField(record + embedded.pointerOffset, embedded.pointerSize, embedded.callerAddress);
    }

    wire::Completed body{status, static_cast<uint32_t>(output.size()), information, regionCount, 0};
    const bool inWindow = request->window;
    const int slot = request->ringSlot;
    FileEntry *file = request->file;
    if (inWindow)
    {
        // The output goes where the caller reads it, and the window is free before the answer.
        char *place = request->window->data + request->place.outputOffset;
        if (!output.empty() && output.data() != place)
            std::memcpy(place, output.data(), output.size());
        output = {};
        releaseRequest(request, process);
    }
    if (slot >= 0)
    {
        // All the bookkeeping at once before the answer (a ring request's buffers are in its window),
        // so the ring's callers do not queue for the lock more often than they must.
        uint64_t id = request->id;
        std::unique_ptr<Request> owned;
        bool close;
        {
            std::lock_guard<BriefLock> guard(books);
            releaseWindowLocked(request);
            bytesInFlight -= request->bytes;
            auto it = requests.find(id);
            owned = std::move(it->second);
            requests.erase(it);
            close = releaseFileLocked(file);
        }
        completeSlot(slot, id, status, information, body.outputLength, false);
        settled.notifyAll();
        if (close)
            closeReleased(file);
        return;
    }
    if (inWindow)
    {
        std::lock_guard<BriefLock> guard(books);
        releaseWindowLocked(request);
    }
    std::span<const char> parts[] = {
        {reinterpret_cast<const char *>(&body), sizeof(body)},
        output,
        {reinterpret_cast<const char *>(&regionResult), regionCount ? sizeof(regionResult) : 0},
        regionBytes};
    send(wire::Type::Completed, inWindow ? wire::kInWindow : 0, request->id, parts);

    releaseRequest(request, process);
    std::unique_ptr<Request> owned;
    bool close;
    {
        std::lock_guard<BriefLock> guard(books);
        bytesInFlight -= request->bytes;
        auto it = requests.find(request->id);
        owned = std::move(it->second);
        requests.erase(it);
        close = releaseFileLocked(file);
    }
    settled.notifyAll();
    if (close)
        closeReleased(file);
}

bool Connection::releaseFileLocked(FileEntry *file)
{
    --file->outstanding;
    bool close = file->cleanedUp && file->outstanding == 0 && !file->closeSent;
    if (close)
        file->closeSent = true;
    else
        --busy;
    return close;
}

void Connection::closeReleased(FileEntry *file)
{
    sendClose(file);
    done();
}

void Connection::releaseFile(FileEntry *file)
{
    bool close;
    {
        std::lock_guard<BriefLock> guard(books);
        close = releaseFileLocked(file);
    }
    settled.notifyAll();
    if (close)
        closeReleased(file);
}

} // namespace plat::bridge
