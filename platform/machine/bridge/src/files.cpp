// Opening and closing: the I/O manager's part of CreateFile and CloseHandle for a device. The open
// is checked against the named device's descriptor and sent to the top of its stack; a handle's
// file object sees CLEANUP when the handle closes and CLOSE once its last IRP is back.
#include "internal.h"

#include "plat/fatal.h"
#include "plat/nt/object.h"

namespace plat::bridge
{
namespace
{

// Create dispositions and options as IRP_MJ_CREATE carries them.
constexpr ULONG kFileCreate = 2, kFileOpen = 1, kFileOpenIf = 3, kFileOverwrite = 4, kFileOverwriteIf = 5;
constexpr ULONG kFileSynchronousIoNonalert = 0x00000020;
constexpr ULONG kFileNonDirectoryFile = 0x00000040;
constexpr ULONG kFileFlagOverlapped = 0x40000000;
constexpr CSHORT kFileObjectType = 5;

// From the Win32 creation disposition; 0 for a value CreateFile does not know.
ULONG createDisposition(uint32_t win32)
{
    switch (win32)
    {
    case 1: // CREATE_NEW
        return kFileCreate;
    case 2: // CREATE_ALWAYS
        return kFileOverwriteIf;
    case 3: // OPEN_EXISTING
        return kFileOpen;
    case 4: // OPEN_ALWAYS
        return kFileOpenIf;
    case 5: // TRUNCATE_EXISTING
        return kFileOverwrite;
    default:
        return 0;
    }
}

struct SyncWait
{
    bool done = false;
    ClockCondition condition;
};

void syncDone(PIRP irp, PVOID context)
{
    auto wait = static_cast<SyncWait *>(context);
    std::lock_guard<std::mutex> guard(Clock::get().lock());
    wait->done = true;
    wait->condition.notifyAllLocked();
}

// Cleanup and close must reach the driver whatever an injected allocation failure says; Windows
// keeps IRPs in reserve for them.
PIRP allocateMustSucceed(PDEVICE_OBJECT target)
{
    for (int attempt = 0; attempt < 16; ++attempt)
        if (PIRP irp = IoAllocateIrp(target->StackSize, FALSE))
            return irp;
    plat::violation("no IRP could be allocated to clean up or close a file object of %ls",
                    plat::nt::deviceName(target).c_str());
}

PIRP fileIrp(PIRP irp, FileEntry *file, UCHAR major, KPROCESSOR_MODE mode)
{
    PIO_STACK_LOCATION stack = IoGetNextIrpStackLocation(irp);
    stack->MajorFunction = major;
    stack->FileObject = file->object;
    irp->Tail.Overlay.OriginalFileObject = file->object;
    irp->RequestorMode = mode;
    irp->Flags |= IRP_SYNCHRONOUS_API;
    return irp;
}

} // namespace

NTSTATUS Connection::callSync(FileEntry *file, PDEVICE_OBJECT target, PIRP irp)
{
    if (!hasDispatch(target, IoGetNextIrpStackLocation(irp)->MajorFunction))
    {
        IoFreeIrp(irp);
        return STATUS_INVALID_DEVICE_REQUEST;
    }
    SyncWait wait;
    irp->PlatformProcess = process;
    plat::nt::setIrpOriginCompletion(irp, syncDone, &wait);
    {
        plat::nt::ProcessContext context(process);
        irp->Tail.Overlay.Thread = PsGetCurrentThread();
        IoCallDriver(target, irp);
    }
    {
        std::unique_lock<std::mutex> held(Clock::get().lock());
        wait.condition.wait(held, [&] { return wait.done; });
    }
    NTSTATUS status = irp->IoStatus.Status;
    IoFreeIrp(irp);
    return status;
}

void Connection::open(uint64_t request, wire::Create create, std::wstring name)
{
    auto reply = [&](NTSTATUS status, uint64_t id) {
        wire::CreateReply body{status, 0, id};
        std::span<const char> parts[] = {{reinterpret_cast<const char *>(&body), sizeof(body)}};
        send(wire::Type::CreateReply, 0, request, parts);
    };
    {
        std::lock_guard<BriefLock> guard(books);
        if (closing)
            return;
    }
    ULONG disposition = createDisposition(create.creationDisposition);
    if (!disposition)
        return reply(STATUS_INVALID_PARAMETER, 0);
    // Referenced by the lookup itself, so the device cannot go between finding and opening it.
    PDEVICE_OBJECT named = plat::nt::lookupDevice(L"\\??\\" + name, true);
    if (!named)
        return reply(STATUS_OBJECT_NAME_NOT_FOUND, 0);
    std::unique_ptr<DEVICE_OBJECT, void (*)(PDEVICE_OBJECT)> lookupReference(
        named, [](PDEVICE_OBJECT d) { ObDereferenceObject(d); });
    if (named->Flags & DO_DEVICE_INITIALIZING)
        return reply(STATUS_NO_SUCH_DEVICE, 0);

    // Nothing asked, nothing to check: such a handle can send FILE_ANY_ACCESS requests only.
    ACCESS_MASK granted = 0;
    if (create.desiredAccess != 0)
    {
        auto check = plat::security::accessCheck(plat::nt::deviceSecurity(named), *token,
                                                 create.desiredAccess, plat::security::kFileGenericMapping);
        if (!NT_SUCCESS(check.status))
            return reply(check.status, 0);
        granted = check.granted;
    }
    {
        // An exclusive device takes one file object at a time, whoever asks.
        std::lock_guard<std::mutex> guard(Clock::get().lock());
        int &opens = server->opens[named];
        if ((named->Flags & DO_EXCLUSIVE) && opens > 0)
            return reply(STATUS_ACCESS_DENIED, 0);
        ++opens;
    }

    auto file = std::make_unique<FileEntry>();
    file->named = named;
    lookupReference.release(); // the file entry owns the lookup's reference now
    file->top = IoGetAttachedDeviceReference(named);
    file->granted = granted;
    file->synchronous = !(create.flagsAndAttributes & kFileFlagOverlapped);
    file->object = plat::nt::createObject<FILE_OBJECT>(*IoFileObjectType);
    file->object->Type = kFileObjectType;
    file->object->Size = sizeof(FILE_OBJECT);
    file->object->DeviceObject = named;
    file->object->Flags = file->synchronous ? FO_SYNCHRONOUS_IO : 0;

    auto release = [&] {
        ObDereferenceObject(file->object);
        ObDereferenceObject(file->top);
        ObDereferenceObject(file->named);
        std::lock_guard<std::mutex> guard(Clock::get().lock());
        if (--server->opens[named] == 0)
            server->opens.erase(named);
    };
    PIRP irp = IoAllocateIrp(file->top->StackSize, FALSE);
    if (!irp)
    {
        release();
        return reply(STATUS_INSUFFICIENT_RESOURCES, 0);
    }
    IO_SECURITY_CONTEXT security{nullptr, nullptr, granted, 0};
    fileIrp(irp, file.get(), IRP_MJ_CREATE, UserMode);
    irp->Flags |= IRP_CREATE_OPERATION;
    PIO_STACK_LOCATION stack = IoGetNextIrpStackLocation(irp);
    stack->Parameters.Create.SecurityContext = &security;
    stack->Parameters.Create.Options =
        (disposition << 24) | kFileNonDirectoryFile | (file->synchronous ? kFileSynchronousIoNonalert : 0);
    stack->Parameters.Create.FileAttributes = static_cast<USHORT>(create.flagsAndAttributes & 0x7FFF);
    stack->Parameters.Create.ShareAccess = static_cast<USHORT>(create.shareMode);
    NTSTATUS status = callSync(file.get(), file->top, irp);
    if (!NT_SUCCESS(status))
    {
        // A refused open never had a handle: no cleanup, no close.
        release();
        return reply(status, 0);
    }
    uint64_t id;
    bool late;
    {
        std::lock_guard<BriefLock> guard(books);
        id = file->id = nextFile++;
        files[id] = std::move(file);
        late = closing;
    }
    if (late)
        cleanupAndClose(id); // the process went while the driver opened it
    reply(STATUS_SUCCESS, id);
}

void Connection::close(uint64_t request, uint64_t id)
{
    {
        std::lock_guard<BriefLock> guard(books);
        if (closing)
            return; // the teardown closes what is left
    }
    NTSTATUS status = cleanupAndClose(id) ? STATUS_SUCCESS : STATUS_INVALID_HANDLE;
    wire::CloseReply body{status, 0};
    std::span<const char> parts[] = {{reinterpret_cast<const char *>(&body), sizeof(body)}};
    send(wire::Type::CloseReply, 0, request, parts);
}

bool Connection::cleanupAndClose(uint64_t id)
{
    FileEntry *file;
    {
        std::lock_guard<BriefLock> guard(books);
        auto it = files.find(id);
        if (it == files.end() || it->second->handleClosed)
            return false;
        file = it->second.get();
        file->handleClosed = true;
    }
    // The last handle went: CLEANUP now, even with IRPs outstanding; the driver decides what
    // happens to them.
    callSync(file, file->top, fileIrp(allocateMustSucceed(file->top), file, IRP_MJ_CLEANUP, UserMode));
    bool last;
    {
        std::lock_guard<BriefLock> guard(books);
        file->cleanedUp = true;
        last = file->outstanding == 0 && !file->closeSent;
        if (last)
            file->closeSent = true;
    }
    if (last)
        sendClose(file);
    return true;
}

void Connection::sendClose(FileEntry *file)
{
    callSync(file, file->top, fileIrp(allocateMustSucceed(file->top), file, IRP_MJ_CLOSE, KernelMode));
    PDEVICE_OBJECT named = file->named;
    ObDereferenceObject(file->object);
    ObDereferenceObject(file->top);
    ObDereferenceObject(named);
    // Gone from the books and its window unmapped in one turn of the clock's lock, under which the
    // host's waiters count open files.
    std::lock_guard<std::mutex> guard(Clock::get().lock());
    std::unique_ptr<FileEntry> gone;
    {
        std::lock_guard<BriefLock> booksGuard(books);
        auto it = files.find(file->id);
        gone = std::move(it->second);
        files.erase(it);
    }
    gone.reset();
    if (--server->opens[named] == 0)
        server->opens.erase(named);
    server->changed.notifyAllLocked();
}

} // namespace plat::bridge
