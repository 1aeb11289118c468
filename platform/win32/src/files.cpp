// CreateFileW for devices, and the calls that send a device requests: DeviceIoControl, ReadFile,
// WriteFile, with the file pointer of a synchronous handle. Names that are no device, and handles
// of disk files, go to disk_files.cpp.
#include "device_link.h"
#include "disk_files.h"
#include "pipes.h"
#include "volume_files.h"

#include "devioctl.h"
#include "ntddscsi.h"
#include "ntrtl.h"
#include "plat/faults.h"
#include "plat/wstr.h"

#include <algorithm>
#include <cstring>
#include <cstdio>
#include <string_view>

namespace plat::win32
{
namespace
{

BOOL fail(DWORD error)
{
    SetLastError(error);
    return FALSE;
}

struct Call
{
    wire::Type type = wire::Type::Control;
    uint32_t code = 0;
    const void *input = nullptr;
    uint32_t inputLength = 0;
    void *output = nullptr;
    uint32_t outputLength = 0;
    bool shipOutput = false; // METHOD_IN_DIRECT: the "output" buffer is data for the device
    struct Region
    {
        wire::Region header;
        const void *contents;
    };
    std::vector<Region> regions;
};

// The data buffer that a pass-through DIRECT record points at travels with the request, in the
// direction the record gives (both ways when it does not say).
bool addEmbeddedBuffer(Call &call)
{
    if (call.code != IOCTL_SCSI_PASS_THROUGH_DIRECT && call.code != IOCTL_ATA_PASS_THROUGH_DIRECT)
        return true;
    void *buffer = nullptr;
    ULONG length = 0;
    uint32_t flags = wire::kRegionIn | wire::kRegionOut;
    if (call.code == IOCTL_SCSI_PASS_THROUGH_DIRECT && call.inputLength >= sizeof(SCSI_PASS_THROUGH_DIRECT))
    {
        SCSI_PASS_THROUGH_DIRECT record;
        std::memcpy(&record, call.input, sizeof(record));
        buffer = record.DataBuffer;
        length = record.DataTransferLength;
        if (record.DataIn == SCSI_IOCTL_DATA_IN)
            flags = wire::kRegionOut;
        else if (record.DataIn == SCSI_IOCTL_DATA_OUT)
            flags = wire::kRegionIn;
    }
    else if (call.code == IOCTL_ATA_PASS_THROUGH_DIRECT &&
             call.inputLength >= sizeof(ATA_PASS_THROUGH_DIRECT))
    {
        ATA_PASS_THROUGH_DIRECT record;
        std::memcpy(&record, call.input, sizeof(record));
        buffer = record.DataBuffer;
        length = record.DataTransferLength;
        bool in = record.AtaFlags & ATA_FLAGS_DATA_IN, out = record.AtaFlags & ATA_FLAGS_DATA_OUT;
        if (in != out)
            flags = in ? wire::kRegionOut : wire::kRegionIn;
    }
    if (!buffer || !length)
        return true;
    if (length > wire::kMaxBuffer)
        return false;
    call.regions.push_back({{reinterpret_cast<uintptr_t>(buffer), length, flags}, buffer});
    return true;
}

// Sends the request on the handle's device file and, unless an overlapped handle's driver pends it,
// waits for it.
BOOL issue(const std::shared_ptr<DeviceFile> &file, Call &call, LPDWORD bytes, LPOVERLAPPED overlapped)
{
    if (!file)
        return fail(ERROR_INVALID_HANDLE);
    bool positioned = call.type != wire::Type::Control;
    if (positioned && file->overlapped() && !overlapped)
        return fail(ERROR_INVALID_PARAMETER); // an overlapped handle has no file pointer to use
    if ((call.inputLength && !call.input) || (call.outputLength && !call.output))
        return fail(ERROR_NOACCESS);
    if (call.inputLength > wire::kMaxBuffer || call.outputLength > wire::kMaxBuffer)
        return fail(ERROR_NO_SYSTEM_RESOURCES);
    bool badEvent = false;
    std::shared_ptr<Event> event = overlappedEvent(overlapped, badEvent);
    if (badEvent)
        return fail(ERROR_INVALID_HANDLE);
    const bool async = file->overlapped() && overlapped;
    const bool serialized = !file->overlapped();
    if (serialized)
        file->lock();

    int64_t offset = 0;
    if (positioned)
        offset = overlapped
                     ? static_cast<int64_t>((uint64_t(overlapped->OffsetHigh) << 32) | overlapped->Offset)
                     : file->position;
    Link &link = file->link();
    auto pending = std::make_shared<Pending>();
    pending->id = link.newRequest();
    pending->output = call.output;
    pending->outputLength = call.outputLength;
    for (const Call::Region &region : call.regions)
        pending->regions.push_back({reinterpret_cast<void *>(region.header.address), region.header.length});
    pending->overlapped = overlapped;
    pending->event = event;
    pending->file = file;
    if (overlapped)
    {
        __atomic_store_n(&overlapped->Internal, static_cast<ULONG_PTR>(STATUS_PENDING), __ATOMIC_RELEASE);
        overlapped->InternalHigh = 0;
    }
    if (event)
        event->reset();

    // The buffers go through the handle's window when they fit and it is free: the input first, the
    // output after it on a line of its own.
    uint32_t windowOutput = (call.inputLength + 63u) & ~63u;
    std::shared_ptr<IoWindow> window =
        call.regions.empty() ? file->claimWindow(size_t{windowOutput} + call.outputLength) : nullptr;
    if (window)
    {
        if (call.inputLength)
            std::memcpy(window->data(), call.input, call.inputLength);
        if (call.shipOutput)
            std::memcpy(window->data() + windowOutput, call.output, call.outputLength);
        pending->window = window;
        pending->windowOutput = windowOutput;
    }

    wire::Io io{file->id(),
                threadTag(),
                offset,
                call.code,
                call.inputLength,
                call.outputLength,
                static_cast<uint32_t>(call.regions.size())};
    // A synchronous call whose window the host knows goes through the ring when a slot is free: its
    // answer comes to this thread, with no other thread woken on this side.
    ClientRing *ring = window && !async && window->known.load() ? link.ring() : nullptr;
    int slot = ring ? ring->acquire() : -1;
    if (slot >= 0)
    {
        wire::RingEntry entry{};
        entry.request = pending->id;
        entry.file = file->id();
        entry.thread = threadTag();
        entry.offset = offset;
        entry.code = call.code;
        entry.inputLength = call.inputLength;
        entry.outputLength = call.outputLength;
        entry.type = static_cast<uint16_t>(call.type);
        entry.outputOffset = windowOutput;
        entry.slot = static_cast<uint32_t>(slot);
        if (link.startInRing(pending, entry))
            link.awaitRing(*pending, slot);
        else
            ring->release(slot);
    }
    else if (window)
    {
        wire::WindowIo place{0, windowOutput};
        std::span<const char> parts[] = {{reinterpret_cast<const char *>(&io), sizeof(io)},
                                         {reinterpret_cast<const char *>(&place), sizeof(place)}};
        link.start(pending, call.type, (async ? wire::kNotifyDispatch : 0) | wire::kInWindow, parts);
    }
    else
    {
        // The reply is copied into the output buffer by the receiving thread. Where the output is
        // also sent (one buffer in and out, or a shipped output), a copy is sent instead: nothing then
        // orders the socket's read of the caller's bytes before that write, as far as the sanitizers
        // can see.
        auto input = static_cast<const char *>(call.input);
        auto output = static_cast<char *>(call.output);
        std::vector<char> sentInput, sentOutput;
        if (input && output && input < output + call.outputLength && output < input + call.inputLength)
        {
            sentInput.assign(input, input + call.inputLength);
            input = sentInput.data();
        }
        if (call.shipOutput && output)
            sentOutput.assign(output, output + call.outputLength);
        std::vector<std::span<const char>> parts{{reinterpret_cast<const char *>(&io), sizeof(io)},
                                                 {input, call.inputLength}};
        if (call.shipOutput)
            parts.push_back({sentOutput.data(), call.outputLength});
        for (const Call::Region &region : call.regions)
        {
            parts.push_back({reinterpret_cast<const char *>(&region.header), sizeof(region.header)});
            if (region.header.flags & wire::kRegionIn)
                parts.push_back({static_cast<const char *>(region.contents), region.header.length});
        }
        uint16_t flags = (async ? wire::kNotifyDispatch : 0) | (call.shipOutput ? wire::kOutputShipped : 0);
        link.start(pending, call.type, flags, parts);
    }

    NTSTATUS status;
    uint64_t information;
    if (slot >= 0)
    {
        // Completed by this thread in awaitRing (or refused before it was sent).
        status = pending->status;
        information = pending->information;
    }
    else
    {
        std::unique_lock<std::mutex> held(Clock::get().lock());
        if (async)
        {
            // The call returns once the driver's dispatch routine has: completed by then, or pending.
            pending->changed.wait(held, [&] { return pending->completed || pending->dispatched; });
            if (!pending->completed && pending->dispatchStatus == STATUS_PENDING)
                return fail(ERROR_IO_PENDING);
        }
        pending->changed.wait(held, [&] { return pending->completed; });
        status = pending->status;
        information = pending->information;
    }
    // An answer from the host to a request sent after the window's frame: the host has the window.
    if (window && slot < 0 && status != STATUS_DEVICE_DOES_NOT_EXIST)
        window->known.store(true);
    if (positioned && !file->overlapped() && !pending->notSent && !NT_ERROR(status))
        file->position = offset + static_cast<int64_t>(std::min<uint64_t>(
                                      information, std::max(call.inputLength, call.outputLength)));
    if (serialized)
        file->unlock();
    if (bytes)
        *bytes = pending->notSent ? 0 : static_cast<DWORD>(information);
    if (!NT_SUCCESS(status))
        return fail(RtlNtStatusToDosError(status));
    return TRUE;
}

} // namespace
} // namespace plat::win32

using namespace plat::win32;

HANDLE WINAPI CreateFileW(LPCWSTR lpFileName, DWORD dwDesiredAccess, DWORD dwShareMode,
                          LPSECURITY_ATTRIBUTES lpSecurityAttributes, DWORD dwCreationDisposition,
                          DWORD dwFlagsAndAttributes, HANDLE hTemplateFile)
{
    if (!lpFileName)
    {
        SetLastError(ERROR_INVALID_PARAMETER);
        return INVALID_HANDLE_VALUE;
    }
    std::wstring_view path(lpFileName);
    constexpr std::wstring_view kDevicePrefix = L"\\\\.\\";
    // "\\?\" names a device too (a device interface's path), unless a drive path follows it.
    constexpr std::wstring_view kLiteralPrefix = L"\\\\?\\";
    const bool interfacePath =
        path.substr(0, kLiteralPrefix.size()) == kLiteralPrefix && !(path.size() >= 6 && path[5] == L':');
    if (path.substr(0, kDevicePrefix.size()) != kDevicePrefix && !interfacePath)
        return createDiskFile(path, dwDesiredAccess, dwShareMode, dwCreationDisposition,
                              dwFlagsAndAttributes);
    if (path.size() == kDevicePrefix.size())
    {
        SetLastError(ERROR_PATH_NOT_FOUND);
        return INVALID_HANDLE_VALUE;
    }
    if (plat::Faults::anyArmed())
        if (NTSTATUS status = plat::Faults::hit("CreateFileW", plat::wideToUtf8(std::wstring(path)));
            !NT_SUCCESS(status))
        {
            SetLastError(RtlNtStatusToDosError(status));
            return INVALID_HANDLE_VALUE;
        }
    if (pipes::isPipePath(path.substr(kDevicePrefix.size())))
    {
        if (dwCreationDisposition != OPEN_EXISTING)
        {
            SetLastError(dwCreationDisposition < CREATE_NEW || dwCreationDisposition > TRUNCATE_EXISTING
                             ? ERROR_INVALID_PARAMETER
                             : ERROR_FILE_NOT_FOUND);
            return INVALID_HANDLE_VALUE;
        }
        return pipes::openClient(path.substr(kDevicePrefix.size()), dwDesiredAccess, dwFlagsAndAttributes);
    }
    if (dwCreationDisposition < CREATE_NEW || dwCreationDisposition > TRUNCATE_EXISTING)
    {
        SetLastError(ERROR_INVALID_PARAMETER);
        return INVALID_HANDLE_VALUE;
    }
    std::string name = plat::wideToUtf8(path.substr(kDevicePrefix.size()));
    if (name.size() > wire::kMaxNameBytes)
    {
        SetLastError(ERROR_FILENAME_EXCED_RANGE);
        return INVALID_HANDLE_VALUE;
    }
    wire::Create create{dwDesiredAccess,
                        dwShareMode,
                        dwCreationDisposition,
                        dwFlagsAndAttributes,
                        threadTag(),
                        uint32_t(name.size()),
                        0};
    std::span<const char> parts[] = {{reinterpret_cast<const char *>(&create), sizeof(create)},
                                     {name.data(), name.size()}};

    // A link that went dead since its last use (the host restarted, say) is replaced once.
    for (int attempt = 0; attempt < 2; ++attempt)
    {
        DWORD error;
        std::shared_ptr<Link> link = Link::get(error);
        if (!link)
        {
            SetLastError(error);
            return INVALID_HANDLE_VALUE;
        }
        auto pending = std::make_shared<Pending>();
        pending->id = link->newRequest();
        link->start(pending, wire::Type::Create, 0, parts);
        NTSTATUS status = Link::waitCompleted(*pending);
        if (pending->notSent && attempt == 0)
            continue;
        if (!NT_SUCCESS(status))
        {
            SetLastError(RtlNtStatusToDosError(status));
            return INVALID_HANDLE_VALUE;
        }
        auto file =
            std::make_shared<DeviceFile>(link, pending->fileId, dwFlagsAndAttributes & FILE_FLAG_OVERLAPPED);
        file->volume = volumes::volumeOfDeviceName(path.substr(kDevicePrefix.size()));
        HANDLE handle = insertHandle(file);
        if (!handle)
        {
            file->handleClosed();
            SetLastError(ERROR_NO_SYSTEM_RESOURCES);
            return INVALID_HANDLE_VALUE;
        }
        SetLastError(ERROR_SUCCESS);
        return handle;
    }
    SetLastError(ERROR_FILE_NOT_FOUND);
    return INVALID_HANDLE_VALUE;
}

BOOL WINAPI DeviceIoControl(HANDLE hDevice, DWORD dwIoControlCode, LPVOID lpInBuffer, DWORD nInBufferSize,
                            LPVOID lpOutBuffer, DWORD nOutBufferSize, LPDWORD lpBytesReturned,
                            LPOVERLAPPED lpOverlapped)
{
    if (auto done = volumes::control(hDevice, dwIoControlCode, lpInBuffer, nInBufferSize, lpOutBuffer,
                                     nOutBufferSize, lpBytesReturned))
        return *done;
    if (plat::Faults::anyArmed())
    {
        char code[16];
        std::snprintf(code, sizeof(code), "%08X", static_cast<unsigned>(dwIoControlCode));
        if (NTSTATUS status = plat::Faults::hit("DeviceIoControl", code); !NT_SUCCESS(status))
        {
            SetLastError(RtlNtStatusToDosError(status));
            return FALSE;
        }
    }
    Call call;
    call.type = wire::Type::Control;
    call.code = dwIoControlCode;
    call.input = lpInBuffer;
    call.inputLength = nInBufferSize;
    call.output = lpOutBuffer;
    call.outputLength = nOutBufferSize;
    call.shipOutput = METHOD_FROM_CTL_CODE(dwIoControlCode) == METHOD_IN_DIRECT && nOutBufferSize;
    if (lpInBuffer && !addEmbeddedBuffer(call))
    {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    return issue(referenceHandleAs<DeviceFile>(hDevice), call, lpBytesReturned, lpOverlapped);
}

BOOL WINAPI ReadFile(HANDLE hFile, LPVOID lpBuffer, DWORD nNumberOfBytesToRead, LPDWORD lpNumberOfBytesRead,
                     LPOVERLAPPED lpOverlapped)
{
    if (lpNumberOfBytesRead)
        *lpNumberOfBytesRead = 0;
    // A device's handle first: its reads are the ones that must be quick.
    auto device = referenceHandleAs<DeviceFile>(hFile);
    if (!device)
    {
        if (auto done =
                readDiskFile(hFile, lpBuffer, nNumberOfBytesToRead, lpNumberOfBytesRead, lpOverlapped))
            return *done;
        if (auto done = pipes::read(hFile, lpBuffer, nNumberOfBytesToRead, lpNumberOfBytesRead, lpOverlapped))
            return *done;
    }
    Call call;
    call.type = wire::Type::Read;
    call.output = lpBuffer;
    call.outputLength = nNumberOfBytesToRead;
    return issue(device, call, lpNumberOfBytesRead, lpOverlapped);
}

BOOL WINAPI WriteFile(HANDLE hFile, LPCVOID lpBuffer, DWORD nNumberOfBytesToWrite,
                      LPDWORD lpNumberOfBytesWritten, LPOVERLAPPED lpOverlapped)
{
    if (lpNumberOfBytesWritten)
        *lpNumberOfBytesWritten = 0;
    auto device = referenceHandleAs<DeviceFile>(hFile);
    if (!device)
    {
        if (auto done =
                writeDiskFile(hFile, lpBuffer, nNumberOfBytesToWrite, lpNumberOfBytesWritten, lpOverlapped))
            return *done;
        if (auto done =
                pipes::write(hFile, lpBuffer, nNumberOfBytesToWrite, lpNumberOfBytesWritten, lpOverlapped))
            return *done;
    }
    Call call;
    call.type = wire::Type::Write;
    call.input = lpBuffer;
    call.inputLength = nNumberOfBytesToWrite;
    return issue(device, call, lpNumberOfBytesWritten, lpOverlapped);
}

BOOL WINAPI SetFilePointerEx(HANDLE hFile, LARGE_INTEGER liDistanceToMove, PLARGE_INTEGER lpNewFilePointer,
                             DWORD dwMoveMethod)
{
    auto file = referenceHandleAs<DeviceFile>(hFile);
    if (!file)
    {
        if (auto done = seekDiskFile(hFile, liDistanceToMove, lpNewFilePointer, dwMoveMethod))
            return *done;
        return fail(ERROR_INVALID_HANDLE);
    }
    if (dwMoveMethod > FILE_END)
        return fail(ERROR_INVALID_PARAMETER);
    if (dwMoveMethod == FILE_END)
        return fail(ERROR_INVALID_FUNCTION);
    file->lock();
    int64_t base = dwMoveMethod == FILE_BEGIN ? 0 : file->position;
    int64_t moved;
    bool overflow = __builtin_add_overflow(base, liDistanceToMove.QuadPart, &moved);
    if (!overflow && moved >= 0)
        file->position = moved;
    file->unlock();
    if (overflow || moved < 0)
        return fail(overflow ? ERROR_INVALID_PARAMETER : ERROR_NEGATIVE_SEEK);
    if (lpNewFilePointer)
        lpNewFilePointer->QuadPart = moved;
    return TRUE;
}
