// The results and the cancellation of overlapped requests.
#include "device_link.h"
#include "pipes.h"

#include "ntrtl.h"

using namespace plat::win32;

// The outcome is read from the OVERLAPPED itself: Internal holds the NTSTATUS and InternalHigh the
// byte count. For pipes, End::completeLocked stores the count before the status, so the acquire
// load that sees a final status also sees the count that belongs to it.
BOOL WINAPI GetOverlappedResult(HANDLE hFile, LPOVERLAPPED lpOverlapped, LPDWORD lpNumberOfBytesTransferred,
                                BOOL bWait)
{
    auto file = referenceHandleAs<DeviceFile>(hFile);
    if (!file && !pipes::isPipeHandle(hFile))
    {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    if (!lpOverlapped)
    {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    auto status = static_cast<NTSTATUS>(__atomic_load_n(&lpOverlapped->Internal, __ATOMIC_ACQUIRE));
    // By Win32 convention the low bit of hEvent may be set to keep a completion off a completion
    // port; it is not part of the handle and is masked off before the wait.
    if (status == STATUS_PENDING && bWait)
    {
        // The request's event if it has one, else the file, which every completion on it signals.
        HANDLE waitOn =
            lpOverlapped->hEvent
                ? reinterpret_cast<HANDLE>(reinterpret_cast<ULONG_PTR>(lpOverlapped->hEvent) & ~ULONG_PTR(1))
                : hFile;
        if (WaitForSingleObject(waitOn, INFINITE) == WAIT_FAILED)
            return FALSE;
        // A wait on the file also ends when another request on it completes, so the status is
        // loaded again and may still be STATUS_PENDING.
        status = static_cast<NTSTATUS>(__atomic_load_n(&lpOverlapped->Internal, __ATOMIC_ACQUIRE));
    }
    if (status == STATUS_PENDING)
    {
        SetLastError(ERROR_IO_INCOMPLETE);
        return FALSE;
    }
    // Stored before the status is judged, so a request that failed part way still reports its
    // bytes.
    if (lpNumberOfBytesTransferred)
        *lpNumberOfBytesTransferred =
            static_cast<DWORD>(__atomic_load_n(&lpOverlapped->InternalHigh, __ATOMIC_ACQUIRE));
    if (!NT_SUCCESS(status))
    {
        SetLastError(RtlNtStatusToDosError(status));
        return FALSE;
    }
    return TRUE;
}

BOOL WINAPI CancelIo(HANDLE hFile)
{
    // An empty optional means the handle is no pipe end, and the device path below takes over.
    if (auto done = pipes::cancel(hFile, nullptr, true))
        return *done;
    auto file = referenceHandleAs<DeviceFile>(hFile);
    if (!file)
    {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    wire::Cancel cancel{file->id(), threadTag(), 0};
    // Numbered, so a request this thread starts after it is not one it cancels.
    file->link().post(wire::Type::Cancel, file->link().newRequest(),
                      {reinterpret_cast<const char *>(&cancel), sizeof(cancel)});
    return TRUE;
}

BOOL WINAPI CancelIoEx(HANDLE hFile, LPOVERLAPPED lpOverlapped)
{
    if (auto done = pipes::cancel(hFile, lpOverlapped, false))
        return *done;
    auto file = referenceHandleAs<DeviceFile>(hFile);
    if (!file)
    {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    std::vector<uint64_t> targets;
    {
        std::lock_guard<std::mutex> guard(plat::Clock::get().lock());
        targets = file->link().outstandingLocked(file.get(), lpOverlapped);
    }
    if (ClientRing *ring = file->link().ring())
        ring->outstanding(file.get(), lpOverlapped, targets);
    // The list decides between ERROR_NOT_FOUND and success even for a null lpOverlapped, whose
    // list is then replaced by one zero target.
    if (targets.empty())
    {
        SetLastError(ERROR_NOT_FOUND);
        return FALSE;
    }
    if (!lpOverlapped)
        targets = {0}; // every thread's requests on the file, in one message
    for (uint64_t target : targets)
    {
        wire::Cancel cancel{file->id(), 0, target};
        file->link().post(wire::Type::Cancel, file->link().newRequest(),
                          {reinterpret_cast<const char *>(&cancel), sizeof(cancel)});
    }
    return TRUE;
}
