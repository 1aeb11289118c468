// A user process for the bridge's tests, built 64-bit and 32-bit: it runs one scenario against the
// test driver of the machine in PELMORA_MACHINE and reports on stdout, one fact per line.
//   whoami <device>           what the driver sees as the requester
//   token                     the process's own token, as the host tells it
//   open <device> <access>    whether an open with that access (hex) works, and what it may send
//   pend-exit <device> [uncancelable]  leaves a pending request and an open handle behind as it
//                             exits, at the end of its input (or a line), so the test can look
//                             at them first
//   suite                     the buffer methods, pass-through pointers, a large read and an
//                             overlapped request; prints "pending" when the test should complete
//                             tag 32, and "ok" at the end
//   ring                      synchronous reads, writes and controls of one thread and of four, each
//                             thread on its own handle, checked; "ok" at the end
//   ring-pend <how>           a synchronous request that pends (tag 41) on a handle whose window the
//                             host knows; prints "sent" and, once it returns, "done=<error>". With
//                             "cancel" or "close", a line on stdin makes another thread cancel the
//                             handle's requests or close it; with "wait", it makes another thread
//                             check that the handle is not signalled, print "waiting" and wait on
//                             it, and after "done" the caller prints "woken"
//   ring-cancel               reads through the ring while another thread cancels the handle's
//                             requests over and over; "ok" at the end when every read was whole
#include "windows.h"

#include "ntddscsi.h"
#include "support/test_driver.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

using namespace bridge_test;

namespace
{

std::atomic<int> g_failures{0};

void check(bool ok, const char *what)
{
    if (!ok)
    {
        std::printf("FAIL %s (error %u)\n", what, GetLastError());
        ++g_failures;
    }
}

std::wstring path(const char *device)
{
    std::string name = std::string("\\\\.\\") + device;
    return std::wstring(name.begin(), name.end());
}

HANDLE open(const char *device, DWORD access, DWORD flags = 0)
{
    return CreateFileW(path(device).c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                       OPEN_EXISTING, flags, nullptr);
}

DWORD errorOf(BOOL ok)
{
    return ok ? 0 : GetLastError();
}

void fillMethods()
{
    struct Case
    {
        const char *device;
        DWORD code;
    } cases[] = {
        {"BridgeBuffered", kFillBuffered}, {"BridgeTest", kFillOutDirect}, {"BridgeNeither", kFillNeither}};
    for (const Case &c : cases)
    {
        HANDLE h = open(c.device, GENERIC_READ | GENERIC_WRITE);
        check(h != INVALID_HANDLE_VALUE, c.device);
        FillRequest request{5, 10, 0};
        unsigned char out[16];
        std::memset(out, 0xEE, sizeof(out));
        DWORD bytes = 0;
        check(DeviceIoControl(h, c.code, &request, sizeof(request), out, sizeof(out), &bytes, nullptr),
              "fill");
        check(bytes == 10, "fill byte count");
        for (int i = 0; i < 16; ++i)
            check(out[i] == (i < 10 ? 5 + i : 0xEE), "fill contents");
        CloseHandle(h);
    }
}

void passThrough()
{
    HANDLE h = open("BridgeTest", GENERIC_READ | GENERIC_WRITE);
    check(h != INVALID_HANDLE_VALUE, "open for pass-through");

    std::vector<unsigned char> data(4096, 0x11);
    SCSI_PASS_THROUGH_DIRECT scsi{};
    scsi.Length = sizeof(scsi);
    scsi.DataIn = SCSI_IOCTL_DATA_IN;
    scsi.DataTransferLength = static_cast<ULONG>(data.size());
    scsi.DataBuffer = data.data();
    DWORD bytes = 0;
    check(DeviceIoControl(h, IOCTL_SCSI_PASS_THROUGH_DIRECT, &scsi, sizeof(scsi), &scsi, sizeof(scsi), &bytes,
                          nullptr),
          "scsi pass-through");
    check(bytes == sizeof(scsi), "scsi record returned");
    check(scsi.DataBuffer == data.data(), "scsi pointer given back");
    check(scsi.DataTransferLength == data.size() - 16, "scsi transfer length");
    for (size_t i = 0; i < data.size(); ++i)
        check(data[i] == (i < data.size() - 16 ? passThroughPattern(i) : 0x11), "scsi data in");

    std::vector<unsigned char> out(512);
    for (size_t i = 0; i < out.size(); ++i)
        out[i] = static_cast<unsigned char>(i * 5);
    ATA_PASS_THROUGH_DIRECT ata{};
    ata.Length = sizeof(ata);
    ata.AtaFlags = ATA_FLAGS_DATA_OUT;
    ata.DataTransferLength = static_cast<ULONG>(out.size());
    ata.DataBuffer = out.data();
    check(DeviceIoControl(h, IOCTL_ATA_PASS_THROUGH_DIRECT, &ata, sizeof(ata), &ata, sizeof(ata), &bytes,
                          nullptr),
          "ata pass-through");
    check(ata.DataBuffer == out.data(), "ata pointer given back");
    CloseHandle(h);
}

void largeRead()
{
    HANDLE h = open("BridgeTest", GENERIC_READ);
    check(h != INVALID_HANDLE_VALUE, "open for reading");
    LARGE_INTEGER to, now;
    to.QuadPart = 12345;
    check(SetFilePointerEx(h, to, nullptr, FILE_BEGIN), "seek");
    std::vector<unsigned char> data(4u << 20);
    DWORD bytes = 0;
    check(ReadFile(h, data.data(), static_cast<DWORD>(data.size()), &bytes, nullptr), "large read");
    check(bytes == data.size(), "large read count");
    bool intact = true;
    for (size_t i = 0; i < data.size(); ++i)
        intact &= data[i] == readPattern(12345 + i);
    check(intact, "large read contents");
    to.QuadPart = 0;
    check(SetFilePointerEx(h, to, &now, FILE_CURRENT) && now.QuadPart == 12345 + (4 << 20),
          "file pointer moved");
    CloseHandle(h);
}

void overlapped()
{
    HANDLE h = open("BridgeBuffered", GENERIC_READ | GENERIC_WRITE, FILE_FLAG_OVERLAPPED);
    check(h != INVALID_HANDLE_VALUE, "open overlapped");
    OVERLAPPED ov{};
    ov.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    PendRequest request{32};
    unsigned char out[8] = {};
    check(!DeviceIoControl(h, kPend, &request, sizeof(request), out, sizeof(out), nullptr, &ov) &&
              GetLastError() == ERROR_IO_PENDING,
          "pending");
    std::printf("pending\n");
    std::fflush(stdout);
    check(WaitForSingleObject(ov.hEvent, INFINITE) == WAIT_OBJECT_0, "completion signalled");
    DWORD bytes = 0;
    check(GetOverlappedResult(h, &ov, &bytes, FALSE) && bytes == sizeof(out), "overlapped result");
    for (unsigned char b : out)
        check(b == 32, "overlapped output");
    CloseHandle(ov.hEvent);
    CloseHandle(h);
}

// A synchronous read that fills `data` from `offset`: `read` goes false when it fails, `intact` when
// it brings other bytes than the driver's.
void readAt(HANDLE h, std::vector<unsigned char> &data, int64_t offset, bool &read, bool &intact)
{
    LARGE_INTEGER at;
    at.QuadPart = offset;
    DWORD bytes = 0;
    read &= SetFilePointerEx(h, at, nullptr, FILE_BEGIN) &&
            ReadFile(h, data.data(), static_cast<DWORD>(data.size()), &bytes, nullptr) &&
            bytes == data.size();
    for (size_t j = 0; j < data.size(); ++j)
        intact &= data[j] == readPattern(uint64_t(offset) + j);
}

// Reads, a write and a control on one synchronous handle, as a program's thread makes them.
void ringCalls(const char *what)
{
    HANDLE h = open("BridgeTest", GENERIC_READ | GENERIC_WRITE);
    check(h != INVALID_HANDLE_VALUE, what);
    std::vector<unsigned char> data(4096);
    bool intact = true, read = true;
    for (int i = 0; i < 100; ++i)
        readAt(h, data, int64_t(i) * 4097, read, intact);
    check(read, "reads");
    check(intact, "read contents");
    unsigned char out[512];
    for (size_t i = 0; i < sizeof(out); ++i)
        out[i] = static_cast<unsigned char>(i ^ 0x5A);
    DWORD written = 0;
    check(WriteFile(h, out, sizeof(out), &written, nullptr) && written == sizeof(out), "write");
    FillRequest request{9, 12, 0};
    unsigned char filled[16];
    std::memset(filled, 0xEE, sizeof(filled));
    DWORD bytes = 0;
    check(DeviceIoControl(h, kFillBuffered, &request, sizeof(request), filled, sizeof(filled), &bytes,
                          nullptr) &&
              bytes == 12 && filled[0] == 9 && filled[11] == 20 && filled[12] == 0xEE,
          "control");
    CloseHandle(h);
}

int ringPend(const std::string &how)
{
    HANDLE h = open("BridgeBuffered", GENERIC_READ | GENERIC_WRITE);
    FillRequest fill{1, 4, 0};
    unsigned char out[8] = {};
    DWORD bytes = 0;
    // The first request goes as a frame, after the window's: from then on the ring may carry them.
    check(DeviceIoControl(h, kFillBuffered, &fill, sizeof(fill), out, sizeof(out), &bytes, nullptr), "fill");
    std::thread other;
    std::atomic<bool> woken{false};
    if (how == "cancel" || how == "close" || how == "wait")
        other = std::thread([&] {
            char line[16];
            if (!std::fgets(line, sizeof(line), stdin))
                return;
            if (how == "wait")
            {
                check(WaitForSingleObject(h, 0) == WAIT_TIMEOUT, "not signalled while in flight");
                std::printf("waiting\n");
                std::fflush(stdout);
                woken = WaitForSingleObject(h, INFINITE) == WAIT_OBJECT_0;
            }
            else if (how == "cancel")
                check(CancelIoEx(h, nullptr), "cancel");
            else
                check(CloseHandle(h), "close");
        });
    std::printf("sent\n");
    std::fflush(stdout);
    PendRequest request{41};
    BOOL ok = DeviceIoControl(h, kPend, &request, sizeof(request), out, sizeof(out), &bytes, nullptr);
    std::printf("done=%u\n", ok ? 0 : GetLastError());
    std::fflush(stdout);
    if (other.joinable())
        other.join();
    if (how == "wait")
    {
        check(woken.load(), "woken");
        std::printf("woken\n");
        std::fflush(stdout);
    }
    if (how != "close")
        CloseHandle(h);
    return g_failures ? 1 : 0;
}

// The driver completes reads in its dispatch routine and lets no cancel take them; a cancel that
// catches one in flight must leave it to complete once, with its data.
void ringCancel()
{
    HANDLE h = open("BridgeTest", GENERIC_READ);
    check(h != INVALID_HANDLE_VALUE, "open");
    std::atomic<bool> done{false};
    std::thread canceller([&] {
        while (!done.load())
            CancelIoEx(h, nullptr); // mostly finds nothing in flight
    });
    std::vector<unsigned char> data(4096);
    bool read = true, intact = true;
    for (int i = 0; i < kCancelRaceReads; ++i)
        readAt(h, data, int64_t(i) * 513, read, intact);
    done = true;
    canceller.join();
    check(read, "reads");
    check(intact, "read contents");
    CloseHandle(h);
}

} // namespace

int main(int argc, char **argv)
{
    std::string scenario = argc > 1 ? argv[1] : "";
    if (scenario == "whoami" && argc == 3)
    {
        HANDLE h = open(argv[2], GENERIC_READ);
        if (h == INVALID_HANDLE_VALUE)
        {
            std::printf("open=%u\n", GetLastError());
            return 1;
        }
        WhoAmI who{};
        DWORD bytes = 0;
        BOOL ok = DeviceIoControl(h, kWhoAmI, nullptr, 0, &who, sizeof(who), &bytes, nullptr);
        std::printf("ok=%d pid=%u bits=%u usermode=%u system=%u elevated=%u\n", ok, who.processId,
                    who.is32Bit ? 32 : 64, who.requestorUserMode, who.system, who.elevated);
        CloseHandle(h);
        return 0;
    }
    if (scenario == "token")
    {
        HANDLE token = nullptr;
        if (!OpenProcessToken(INVALID_HANDLE_VALUE, TOKEN_QUERY, &token))
        {
            std::printf("token=%u\n", GetLastError());
            return 1;
        }
        TOKEN_ELEVATION elevation{};
        DWORD size = 0;
        BYTE user[128];
        BOOL ok = GetTokenInformation(token, TokenElevation, &elevation, sizeof(elevation), &size) &&
                  GetTokenInformation(token, TokenUser, user, sizeof(user), &size);
        // S-1-5-18: revision 1, one sub-authority, authority 5, then 18.
        const BYTE *sid = static_cast<const BYTE *>(reinterpret_cast<TOKEN_USER *>(user)->User.Sid);
        bool system = ok && sid[1] == 1 && sid[7] == 5 && sid[8] == 18;
        std::printf("ok=%d system=%d elevated=%u\n", ok, system ? 1 : 0, elevation.TokenIsElevated);
        CloseHandle(token);
        return 0;
    }
    if (scenario == "open" && argc == 4)
    {
        HANDLE h = open(argv[2], static_cast<DWORD>(std::strtoul(argv[3], nullptr, 16)));
        if (h == INVALID_HANDLE_VALUE)
        {
            std::printf("open=%u\n", GetLastError());
            return 0;
        }
        DWORD bytes;
        DWORD read = errorOf(DeviceIoControl(h, kNeedsRead, nullptr, 0, nullptr, 0, &bytes, nullptr));
        DWORD write = errorOf(DeviceIoControl(h, kNeedsWrite, nullptr, 0, nullptr, 0, &bytes, nullptr));
        std::printf("open=0 read=%u write=%u\n", read, write);
        CloseHandle(h);
        return 0;
    }
    if (scenario == "pend-exit" && (argc == 3 || argc == 4))
    {
        HANDLE h = open(argv[2], GENERIC_READ | GENERIC_WRITE, FILE_FLAG_OVERLAPPED);
        static OVERLAPPED ov{};
        PendRequest request{77};
        DWORD code = argc == 4 && std::string(argv[3]) == "uncancelable" ? kPendUncancelable : kPend;
        BOOL ok = DeviceIoControl(h, code, &request, sizeof(request), nullptr, 0, nullptr, &ov);
        std::printf("pending=%u\n", ok ? 0 : GetLastError());
        std::fflush(stdout);
        char line[8];
        [[maybe_unused]] char *got = std::fgets(line, sizeof(line), stdin);
        return 0; // with the request pending and the handle open
    }
    if (scenario == "suite")
    {
        fillMethods();
        passThrough();
        largeRead();
        overlapped();
        std::printf(g_failures ? "failed\n" : "ok\n");
        return g_failures ? 1 : 0;
    }
    if (scenario == "ring")
    {
        ringCalls("one thread");
        std::vector<std::thread> threads;
        for (int i = 0; i < 4; ++i)
            threads.emplace_back([] { ringCalls("four threads"); });
        for (std::thread &thread : threads)
            thread.join();
        std::printf(g_failures ? "failed\n" : "ok\n");
        return g_failures ? 1 : 0;
    }
    if (scenario == "ring-pend" && argc == 3)
        return ringPend(argv[2]);
    if (scenario == "ring-cancel")
    {
        ringCancel();
        std::printf(g_failures ? "failed\n" : "ok\n");
        return g_failures ? 1 : 0;
    }
    std::printf("usage: %s whoami|open|pend-exit|suite|ring|ring-pend|ring-cancel ...\n", argv[0]);
    return 2;
}
