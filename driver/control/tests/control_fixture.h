// A booted machine with the driver, served on its socket, and a user-mode client of the control
// device in the test process: requests go through CreateFileW and DeviceIoControl, the kernel
// host's I/O manager and the control device's queue, exactly as a program on the machine sends them.
#pragma once

#include "machine_fixture.h"

#include "ntrtl.h"
#include "windows.h"

#include <cstdlib>
#include <cstring>
#include <vector>

namespace ctltest
{

// A request buffer: a record of type T with the header's signature, as a client builds it.
template <class T> std::vector<UCHAR> record(const T &value)
{
    std::vector<UCHAR> bytes(sizeof(T));
    std::memcpy(bytes.data(), &value, sizeof(T));
    std::memcpy(bytes.data(), QB_IOCTL_SIGNATURE, 8);
    return bytes;
}

inline std::vector<UCHAR> headerOnly(size_t length)
{
    std::vector<UCHAR> bytes(length);
    std::memcpy(bytes.data(), QB_IOCTL_SIGNATURE, std::min<size_t>(8, length));
    return bytes;
}

template <class T> T as(const std::vector<UCHAR> &bytes)
{
    T value{};
    std::memcpy(&value, bytes.data(), std::min(sizeof(T), bytes.size()));
    return value;
}

inline ULONG statusOf(const std::vector<UCHAR> &bytes)
{
    ULONG status = 0;
    std::memcpy(&status, bytes.data() + 8, sizeof(status));
    return status;
}

struct Reply
{
    BOOL ok = FALSE;
    DWORD error = 0;
    DWORD bytes = 0;
};

inline DWORD errorOf(NTSTATUS status)
{
    return RtlNtStatusToDosError(status);
}

class ControlClient
{
  public:
    explicit ControlClient(drvtest::MachineSettings settings = {})
        : pc_((settings.serveSocket = true, settings))
    {
        ::setenv("PELMORA_MACHINE", pc_.folder().c_str(), 1);
    }
    ~ControlClient()
    {
        for (HANDLE handle : handles_)
            CloseHandle(handle);
        ::unsetenv("PELMORA_MACHINE");
    }

    bool boot()
    {
        return pc_.boot();
    }
    drvtest::PelmoraMachine &pc()
    {
        return pc_;
    }
    PQB_DRV_CTX driver()
    {
        return pc_.driver();
    }

    // A handle of the control device, closed with the client unless closed before.
    HANDLE open(DWORD access = GENERIC_READ | GENERIC_WRITE, DWORD flags = 0)
    {
        HANDLE handle = CreateFileW(L"\\\\.\\Pelmora", access, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                    OPEN_EXISTING, flags, nullptr);
        if (handle != INVALID_HANDLE_VALUE)
            handles_.push_back(handle);
        return handle;
    }
    void close(HANDLE handle)
    {
        handles_.erase(std::remove(handles_.begin(), handles_.end(), handle), handles_.end());
        CloseHandle(handle);
    }
    HANDLE handle()
    {
        if (!default_)
            default_ = open();
        return default_;
    }

    // A synchronous request whose one buffer is sent and received whole (or with the lengths given).
    Reply call(ULONG code, std::vector<UCHAR> &buffer, HANDLE on = nullptr)
    {
        return call(code, buffer, static_cast<DWORD>(buffer.size()), static_cast<DWORD>(buffer.size()), on);
    }
    Reply call(ULONG code, std::vector<UCHAR> &buffer, DWORD inLength, DWORD outLength, HANDLE on = nullptr)
    {
        Reply reply;
        reply.ok =
            DeviceIoControl(on ? on : handle(), code, buffer.empty() ? nullptr : buffer.data(), inLength,
                            buffer.empty() ? nullptr : buffer.data(), outLength, &reply.bytes, nullptr);
        reply.error = reply.ok ? 0 : GetLastError();
        return reply;
    }

  private:
    drvtest::PelmoraMachine pc_;
    std::vector<HANDLE> handles_;
    HANDLE default_ = nullptr;
};

// An overlapped request that stays in flight until the test asks for its result.
class Pending
{
  public:
    Pending(HANDLE handle, ULONG code, std::vector<UCHAR> buffer)
        : handle_(handle), buffer_(std::move(buffer))
    {
        overlapped_.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        BOOL ok = DeviceIoControl(handle, code, buffer_.data(), static_cast<DWORD>(buffer_.size()),
                                  buffer_.data(), static_cast<DWORD>(buffer_.size()), nullptr, &overlapped_);
        started_ = ok || GetLastError() == ERROR_IO_PENDING;
    }
    ~Pending()
    {
        if (started_ && !finished_)
        {
            CancelIoEx(handle_, &overlapped_);
            result();
        }
        CloseHandle(overlapped_.hEvent);
    }
    bool started() const
    {
        return started_;
    }
    bool done()
    {
        return finished_ || WaitForSingleObject(overlapped_.hEvent, 0) == WAIT_OBJECT_0;
    }
    // Waits for the completion.
    Reply result()
    {
        if (!finished_)
        {
            reply_.ok = GetOverlappedResult(handle_, &overlapped_, &reply_.bytes, TRUE);
            reply_.error = reply_.ok ? 0 : GetLastError();
            finished_ = true;
        }
        return reply_;
    }
    BOOL cancel()
    {
        return CancelIoEx(handle_, &overlapped_);
    }
    const std::vector<UCHAR> &buffer() const
    {
        return buffer_;
    }

  private:
    HANDLE handle_;
    std::vector<UCHAR> buffer_;
    OVERLAPPED overlapped_{};
    bool started_ = false;
    bool finished_ = false;
    Reply reply_;
};

inline std::vector<UCHAR> eventRequest(ULONG type, ULONG timeout, ULONG64 tag)
{
    QB_EVENT_REQUEST request{};
    request.Type = type;
    request.Timeout = timeout;
    request.Tag = tag;
    return record(request);
}

} // namespace ctltest
