// The control device through the real path: a user-mode handle of "\\.\Pelmora" in a booted
// machine, requests sent with DeviceIoControl. Headers, lengths, the driver information, the
// descriptor's access, and the engine gate's answers while no engine runs.
#include "control_fixture.h"

#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace
{

// openAs puts the access mask here in hex, and g_openAsChild takes the variable's mere presence as
// the order to act as a client.
constexpr const char *kOpenAs = "PELMORA_CONTROL_TEST_OPEN";
constexpr uid_t kNobody = 65534;

// Started again as another user: open the control device with the access named (hex), send the
// driver-information request, and exit with 0, or the Win32 error of the step that failed (5 for
// access denied), before any test runs.
const int g_openAsChild = [] {
    // Runs while the program's globals are initialized, before main, so a child leaves through
    // _Exit without reaching a test. In the ordinary run the variable is absent and the lambda
    // returns 0 at once.
    const char *access = std::getenv(kOpenAs);
    if (!access)
        return 0;
    DWORD wanted = static_cast<DWORD>(std::strtoul(access, nullptr, 16));
    HANDLE handle = CreateFileW(L"\\\\.\\Pelmora", wanted, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                OPEN_EXISTING, 0, nullptr);
    // An exit code has just 8 bits, so small numbers stand for the outcome: 5 for access denied,
    // 100 for another open failure, 101 for another request failure. _Exit skips destructors, as
    // the program's globals are only partly built.
    if (handle == INVALID_HANDLE_VALUE)
        std::_Exit(GetLastError() == ERROR_ACCESS_DENIED ? 5 : 100);
    std::vector<UCHAR> info = ctltest::headerOnly(32);
    DWORD bytes = 0;
    BOOL ok =
        DeviceIoControl(handle, QB_IOCTL_GET_DRIVER_INFO, info.data(), 32, info.data(), 32, &bytes, nullptr);
    DWORD error = ok ? 0 : GetLastError();
    CloseHandle(handle);
    std::_Exit(ok ? 0 : error == ERROR_ACCESS_DENIED ? 5 : 101);
}();

// This program run as `uid` with the access: its exit code, or -1 when it could not run at all.
int openAs(uid_t uid, DWORD access)
{
    std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
    char value[16];
    std::snprintf(value, sizeof(value), "%x", access);
    ::setenv(kOpenAs, value, 1);
    // The variable is set before the fork so that execv hands it on, and removed in the parent
    // once the child has its copy.
    pid_t pid = ::fork();
    if (pid == 0)
    {
        // Groups are dropped before the user ID, because after setuid the process has lost the
        // privilege to change them. On failure the child exits instead of going on as root, which
        // would test the wrong user.
        if (::setgroups(0, nullptr) != 0 || ::setgid(uid) != 0 || ::setuid(uid) != 0)
            ::_exit(126);
        char *argv[] = {self.data(), nullptr};
        ::execv(self.c_str(), argv);
        ::_exit(127);
    }
    ::unsetenv(kOpenAs);
    int status = 0;
    ::waitpid(pid, &status, 0);
    // Death by a signal, a failed change of user (126) and a failed execv (127) become -1; none
    // clashes with the client's own codes.
    if (!WIFEXITED(status) || WEXITSTATUS(status) == 126 || WEXITSTATUS(status) == 127)
        return -1;
    return WEXITSTATUS(status);
}

using ctltest::ControlClient;
using ctltest::errorOf;
using ctltest::headerOnly;
using ctltest::record;
using ctltest::Reply;
using ctltest::statusOf;

// Here DeviceIoControl itself fails with a Win32 error. The next test covers the other kind of
// refusal, a successful call whose status word holds the reason.
TEST(ControlDevice, MalformedHeadersAndUnknownCodesFailTheRequestItself)
{
    ControlClient client;
    ASSERT_TRUE(client.boot());
    std::vector<UCHAR> none;
    EXPECT_TRUE(client.call(QB_IOCTL_NOP, none).ok);

    struct Case
    {
        const char *what;
        ULONG code;
        std::vector<UCHAR> buffer;
        DWORD inLength;
        DWORD outLength;
        NTSTATUS expected;
    };
    std::vector<UCHAR> badSignature = headerOnly(16);
    badSignature[3] ^= 0x20;
    // The first cases miss the 16-byte header by one byte, by being empty, or by unequal lengths.
    // In a Windows control code the upper 16 bits are the device type: 0xCB4F in the unknown code,
    // 0x0022 in the foreign one. The last case has a good header but 31 bytes where the base takes
    // 32.
    std::vector<Case> cases = {
        {"15 bytes", QB_IOCTL_STOP, headerOnly(15), 15, 15, STATUS_INVALID_DEVICE_REQUEST},
        {"no buffer", QB_IOCTL_STOP, {}, 0, 0, STATUS_INVALID_DEVICE_REQUEST},
        {"lengths differ", QB_IOCTL_STOP, headerOnly(32), 16, 32, STATUS_INVALID_DEVICE_REQUEST},
        {"one byte of the signature", QB_IOCTL_STOP, badSignature, 16, 16, STATUS_INVALID_DEVICE_REQUEST},
        {"engine code, bad signature", QB_IOCTL_FLUSH, badSignature, 16, 16, STATUS_INVALID_DEVICE_REQUEST},
        {"unknown code of the driver", 0xCB4FE0FC, headerOnly(16), 16, 16, STATUS_INVALID_DEVICE_REQUEST},
        {"another device type", 0x0022E000, headerOnly(16), 16, 16, STATUS_INVALID_DEVICE_REQUEST},
        {"driver information below its base", QB_IOCTL_GET_DRIVER_INFO, headerOnly(31), 31, 31,
         STATUS_INSUFFICIENT_RESOURCES},
    };
    for (Case &c : cases)
    {
        Reply reply = client.call(c.code, c.buffer, c.inLength, c.outLength);
        EXPECT_FALSE(reply.ok) << c.what;
        EXPECT_EQ(reply.error, errorOf(c.expected)) << c.what;
    }
    EXPECT_TRUE(client.pc().shutdown().clean());
}

// Each length is at least 16, so the header is accepted and the call succeeds; the mismatch with
// the code's own record shows as INVALID_SIZE at offset 8.
TEST(ControlDevice, AWrongLengthForAFixedRecordIsAnsweredInTheStatusWord)
{
    ControlClient client;
    ASSERT_TRUE(client.boot());
    struct Case
    {
        ULONG code;
        size_t length;
    };
    for (const Case &c :
         {Case{QB_IOCTL_START, 24}, Case{QB_IOCTL_STOP, 20}, Case{QB_IOCTL_ADD_DEVICE, 119},
          Case{QB_IOCTL_REMOVE_DEVICE, 161}, Case{QB_IO_PARAMETER_COMMUNICATION, 16},
          Case{QB_IOCTL_UI_FINISH_NOTIFY, 24}, Case{QB_IOCTL_WAIT_EVENT, 24}, Case{QB_IOCTL_CANCEL_EVENT, 40},
          Case{QB_IOCTL_READ_TRACE, 63}, Case{QB_IOCTL_DUMP_DEVICES, 39}})
    {
        std::vector<UCHAR> buffer = headerOnly(c.length);
        Reply reply = client.call(c.code, buffer);
        ASSERT_TRUE(reply.ok) << std::hex << c.code << " error " << reply.error;
        EXPECT_EQ(reply.bytes, c.length) << std::hex << c.code;
        EXPECT_EQ(statusOf(buffer), ULONG(QB_IOCTL_STATUS_INVALID_SIZE)) << std::hex << c.code;
    }
    EXPECT_TRUE(client.pc().shutdown().clean());
}

// The size sent decides the depth of the answer: 32 bytes get the base, 236 add sections 1 and 2,
// and the full record adds section 3.
TEST(ControlDevice, DriverInformationFillsTheSectionsThatFitAndLeavesTheRestAsSent)
{
    drvtest::MachineSettings settings;
    settings.parameters = {{L"Value", 0}, {L"Value2", 0x100F}};
    ControlClient client(settings);
    ASSERT_TRUE(client.boot());

    // The short form: the base only.
    std::vector<UCHAR> base = headerOnly(32);
    Reply reply = client.call(QB_IOCTL_GET_DRIVER_INFO, base);
    ASSERT_TRUE(reply.ok) << reply.error;
    EXPECT_EQ(reply.bytes, 32u);
    auto info = ctltest::as<QB_DRIVER_INFO>(base);
    EXPECT_EQ(std::memcmp(info.signature, QB_IOCTL_SIGNATURE, 8), 0);
    EXPECT_EQ(info.ulDriverVersion, 0x02000181u);
    EXPECT_EQ(info.ulInterfaceVersion, 0x02000000u);
    EXPECT_EQ(info.ulHeaderLength, 16u);
    EXPECT_EQ(info.ulCoreStatus, ULONG(QB_CORE_STATUS_STOPPED));
    // Value2 bits 0, 1, 2, 3 and 12; the identify method of this driver is always 0xE.
    EXPECT_EQ(info.ulFeatures, 0x04000000u | 0x200u | 0x1 | 0x18 | 0x4 | 0x20 | 0x2 | 0xE00000u);

    // Sections 1 and 2, and what lies behind section 2 stays as sent.
    std::vector<UCHAR> longer = headerOnly(236);
    // The fill starts behind the header, since overwriting the signature would make the request
    // fail.
    std::fill(longer.begin() + 16, longer.end(), 0xA5);
    reply = client.call(QB_IOCTL_GET_DRIVER_INFO, longer);
    ASSERT_TRUE(reply.ok) << reply.error;
    EXPECT_EQ(reply.bytes, 236u);
    info = ctltest::as<QB_DRIVER_INFO>(longer);
    // Bits 16 to 18 follow the sections supplied: none in the base form, 0x30000 here, 0x70000
    // once section 3 fits.
    EXPECT_EQ(info.ulFeatures & 0x70000u, 0x30000u);
    EXPECT_EQ(info.section1Size, 36u);
    EXPECT_EQ(info.section1Number, 1u);
    EXPECT_EQ(info.Value, client.driver()->parameters.Value);
    EXPECT_EQ(info.s3s4DetectionWait, 0u);
    EXPECT_EQ(info.presentSlots, client.driver()->presentSlotMask);
    EXPECT_EQ(info.section2Size, 160u);
    EXPECT_EQ(info.section2Number, 2u);
    EXPECT_EQ(info.Value2, 0x100Fu);
    EXPECT_EQ(info.reserved132, 0xA5A5A5A5u) << "offset 132 is left as sent";
    // Section 3 takes 240 bytes and cannot fit into the 12 that remain, so it is left out whole
    // instead of being cut off.
    for (size_t i = 224; i < 236; ++i)
        EXPECT_EQ(longer[i], 0xA5) << "byte " << i;

    // The long form with section 3.
    std::vector<UCHAR> full = headerOnly(sizeof(QB_DRIVER_INFO));
    std::fill(full.begin() + 16, full.end(), 0x5A);
    reply = client.call(QB_IOCTL_GET_DRIVER_INFO, full);
    ASSERT_TRUE(reply.ok) << reply.error;
    info = ctltest::as<QB_DRIVER_INFO>(full);
    EXPECT_EQ(info.ulFeatures & 0x70000u, 0x70000u);
    EXPECT_EQ(info.section3Size, 240u);
    EXPECT_EQ(info.section3Number, 3u);
    EXPECT_EQ(info.currentL1Kb, 0u);
    EXPECT_EQ(info.delayLeft, 0u);
    // These bytes lie right behind section 3: 224, where the shorter answer ended, plus 240 is
    // 464.
    for (size_t i = 464; i < 468; ++i)
        EXPECT_EQ(full[i], 0x5A) << "byte " << i;
    EXPECT_TRUE(client.pc().shutdown().clean());
}

TEST(ControlDevice, TheCoreStatusTellsAPendingDelayedStartAndTheDelayLeft)
{
    // Declared before the client, so the virtual clock is in force when the machine boots and
    // outlives it. No time passes between boot and query, which makes an exact delay of 75
    // testable.
    plat::ScopedVirtualClock virtualClock;
    drvtest::MachineSettings settings;
    settings.parameters = {{L"Value", 1}, {L"Delay", 75}, {L"L1_capable_in_kb", 65536}};
    ControlClient client(settings);
    ASSERT_TRUE(client.boot());
    std::vector<UCHAR> full = headerOnly(sizeof(QB_DRIVER_INFO));
    ASSERT_TRUE(client.call(QB_IOCTL_GET_DRIVER_INFO, full).ok);
    auto info = ctltest::as<QB_DRIVER_INFO>(full);
    EXPECT_EQ(info.ulCoreStatus, ULONG(QB_CORE_STATUS_DELAYED_L1));
    EXPECT_EQ(info.delayLeft, 75u);
    EXPECT_TRUE(client.pc().shutdown().clean());
}

// Covers two separate checks: the access asked for when the handle is opened, and the access a
// control code demands of the handle it is sent on.
TEST(ControlDevice, TheDescriptorGrantsAdministratorsNoMoreThanReadWriteAndExecute)
{
    ControlClient client;
    ASSERT_TRUE(client.boot());
    // The test runs as root, an elevated administrator: all access is SYSTEM's alone.
    EXPECT_EQ(client.open(GENERIC_ALL), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), DWORD(ERROR_ACCESS_DENIED));
    EXPECT_NE(client.open(GENERIC_READ | GENERIC_WRITE | GENERIC_EXECUTE), INVALID_HANDLE_VALUE);

    // A handle opened for reading only may send the codes of any access, not those that need both.
    HANDLE readOnly = client.open(GENERIC_READ);
    ASSERT_NE(readOnly, INVALID_HANDLE_VALUE);
    std::vector<UCHAR> info = headerOnly(32);
    Reply reply = client.call(QB_IOCTL_GET_DRIVER_INFO, info, readOnly);
    EXPECT_FALSE(reply.ok);
    EXPECT_EQ(reply.error, DWORD(ERROR_ACCESS_DENIED));
    std::vector<UCHAR> stats = headerOnly(sizeof(QB_CONF_AND_STATS_REQUEST));
    reply = client.call(QB_IOCTL_GET_CONFIG_AND_STATS, stats, readOnly);
    // INVALID_STATE comes from the driver itself, which shows that the request got past the access
    // check on the read-only handle.
    EXPECT_TRUE(reply.ok) << reply.error;
    EXPECT_EQ(statusOf(stats), ULONG(QB_IOCTL_STATUS_INVALID_STATE)); // caching never started
    EXPECT_TRUE(client.pc().shutdown().clean());
}

// Puts the size offered at offset 16, the kind at 32, and dataLength bytes of room behind the
// 64-byte request. Offer and room are independent, so a case can promise space the buffer lacks.
std::vector<UCHAR> snapshotRequest(ULONG kind, ULONGLONG offered, size_t dataLength)
{
    std::vector<UCHAR> buffer = headerOnly(64 + dataLength);
    std::memcpy(buffer.data() + 16, &offered, sizeof(offered));
    std::memcpy(buffer.data() + 32, &kind, sizeof(kind));
    return buffer;
}

// The protocol takes two calls: an offer below the ring's size succeeds and just reports the size
// needed, then an offer of exactly that size, with room for it, gets the copy.
TEST(ControlDevice, TheTraceReadTellsTheSizeItNeedsAndCopiesOnlyWhenOfferedExactlyThat)
{
    ControlClient client;
    ASSERT_TRUE(client.boot());
    struct Case
    {
        const char *what;
        ULONG kind;
        ULONGLONG offered;
        size_t data;
        ULONG expected;
        ULONGLONG needed; // at +24; -1: not written
    };
    const ULONGLONG ring = sizeof(QB_TRACE_RING);
    for (const Case &c : {
             // The offer of 2^64 - 1 is there for the sum: added to the 64-byte request it wraps
             // round to 63, which would seem to fit the 80-byte buffer. Kind 5 is refused as a
             // parameter, while kind 32 is recognized and refused for its state.
             Case{"asks the size", 0, 0, 0, QB_IOCTL_STATUS_SUCCESS, ring},
             Case{"offers less", 0, ring - 1, 0, QB_IOCTL_STATUS_SUCCESS, ring},
             Case{"offers more", 0, ring + 1, ring + 1, QB_IOCTL_STATUS_INVALID_SIZE, ~0ULL},
             Case{"offers it without the room", 0, ring, ring - 1, QB_IOCTL_STATUS_INVALID_SIZE, ~0ULL},
             Case{"offers a size of 2^64 - 1", 0, ~0ULL, 16, QB_IOCTL_STATUS_INVALID_SIZE, ~0ULL},
             Case{"kind 5", 5, 0, 0, QB_IOCTL_STATUS_INVALID_PARAMETER, ~0ULL},
             Case{"kind 32 has no data here", 32, 64, 64, QB_IOCTL_STATUS_INVALID_STATE, ~0ULL},
         })
    {
        std::vector<UCHAR> buffer = snapshotRequest(c.kind, c.offered, c.data);
        // Preset to all ones because a fresh buffer is zero here; ~0 afterwards means that the
        // driver did not write the field.
        std::memset(buffer.data() + 24, 0xFF, 8);
        Reply reply = client.call(QB_IOCTL_READ_TRACE, buffer);
        ASSERT_TRUE(reply.ok) << c.what;
        EXPECT_EQ(statusOf(buffer), c.expected) << c.what;
        EXPECT_EQ(ctltest::as<QB_SNAPSHOT_REQUEST>(buffer).sizeNeeded, c.needed) << c.what;
    }
    std::vector<UCHAR> copy = snapshotRequest(0, ring, ring);
    Reply reply = client.call(QB_IOCTL_READ_TRACE, copy);
    ASSERT_TRUE(reply.ok);
    EXPECT_EQ(reply.bytes, sizeof(QB_TRACE_SNAPSHOT));
    EXPECT_EQ(statusOf(copy), ULONG(QB_IOCTL_STATUS_SUCCESS));
    auto snapshot = std::make_unique<QB_TRACE_SNAPSHOT>();
    std::memcpy(snapshot.get(), copy.data(), sizeof(*snapshot));
    EXPECT_NE(snapshot->request.copied, 0u);
    EXPECT_EQ(snapshot->request.sizeNeeded, ring);
    EXPECT_NE(snapshot->request.time.century, 0);
    EXPECT_EQ(snapshot->ring.entryCount, ULONG(QB_TRACE_ENTRY_COUNT));
    EXPECT_EQ(snapshot->ring.entrySize, ULONG(QB_TRACE_ENTRY_SIZE));
    EXPECT_TRUE(client.pc().shutdown().clean());
}

TEST(ControlDevice, TheDiagnosticListHoldsOneRecordPerFilterDeviceWithinItsCapacity)
{
    drvtest::MachineSettings settings;
    settings.disks = {{"hdd", 64ULL << 20}, {"ssd", 32ULL << 20}, {"usb", 16ULL << 20}};
    ControlClient client(settings);
    ASSERT_TRUE(client.boot());
    // capacity is what the request claims and records is the room really sent, 160 bytes each
    // behind a 40-byte head, so the two can disagree.
    auto list = [&](ULONG capacity, size_t records, Reply *reply) {
        std::vector<UCHAR> buffer = headerOnly(40 + 160 * records);
        std::memcpy(buffer.data() + 16, &capacity, sizeof(capacity));
        *reply = client.call(QB_IOCTL_DUMP_DEVICES, buffer);
        return buffer;
    };
    Reply reply;
    std::vector<UCHAR> all = list(16, 16, &reply);
    ASSERT_TRUE(reply.ok);
    EXPECT_EQ(statusOf(all), ULONG(QB_IOCTL_STATUS_SUCCESS));
    EXPECT_EQ(ctltest::as<QB_DIAG_LIST>(all).count, 3u);
    EXPECT_EQ(reply.bytes, 40u + 3 * 160);
    ULONG slots = 0;
    for (size_t i = 0; i < 3; ++i)
    {
        LONG slot;
        std::memcpy(&slot, all.data() + 40 + 160 * i, sizeof(slot));
        // A negative slot would make the shift below undefined, hence an assertion that ends the
        // test.
        ASSERT_GE(slot, 0);
        slots |= 1u << slot;
    }
    // With three disks present, a repeated slot would set one bit twice and leave this mask short
    // of the driver's.
    EXPECT_EQ(slots, client.driver()->presentSlotMask);

    std::vector<UCHAR> one = list(1, 1, &reply);
    EXPECT_EQ(statusOf(one), ULONG(QB_IOCTL_STATUS_SUCCESS));
    EXPECT_EQ(ctltest::as<QB_DIAG_LIST>(one).count, 3u) << "the number of filter devices";
    EXPECT_EQ(reply.bytes, 40u + 160);
    // Above 16 records the capacity is 16; the buffer must hold what the capacity names.
    std::vector<UCHAR> clamped = list(1000, 16, &reply);
    EXPECT_EQ(statusOf(clamped), ULONG(QB_IOCTL_STATUS_SUCCESS));
    std::vector<UCHAR> tooSmall = list(2, 1, &reply);
    // Capacity 2 needs 40 + 2 * 160 = 360 bytes and the buffer has 200; it is refused, not filled
    // as far as it goes.
    EXPECT_EQ(statusOf(tooSmall), ULONG(QB_IOCTL_STATUS_INVALID_SIZE));
    EXPECT_TRUE(client.pc().shutdown().clean());
}

TEST(ControlDevice, AStandardUserMayReadAndWriteButNotExecute)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "running a client as another user needs root";
    ControlClient client;
    ASSERT_TRUE(client.boot());
    // The machine lives in the test's private temporary folder: let the other user reach its socket.
    ::chmod(client.pc().folder().parent_path().c_str(), 0755);
    ::chmod(client.pc().folder().c_str(), 0755);
    // A first run tells whether the other user can start this program at all; -1 says nothing
    // about the descriptor, so the test is skipped.
    if (openAs(kNobody, GENERIC_READ | GENERIC_WRITE) == -1)
        GTEST_SKIP() << "this program cannot be started by another user from its build folder";
    EXPECT_EQ(openAs(kNobody, GENERIC_READ | GENERIC_WRITE), 0);
    // Read and write were enough for both steps just now, so this 5 comes from the open, which
    // fails as a whole when one of the rights asked for is not granted.
    EXPECT_EQ(openAs(kNobody, GENERIC_READ | GENERIC_WRITE | GENERIC_EXECUTE), 5);
    EXPECT_EQ(openAs(kNobody, GENERIC_ALL), 5);
    EXPECT_EQ(openAs(kNobody, GENERIC_READ), 5) << "the request needs read and write access";
    EXPECT_TRUE(client.pc().shutdown().clean());
}

// A delayed start is pending: the engine mode is the working one, but no engine exists yet.
TEST(ControlDevice, TheEngineGateAnswersForAnEngineThatDoesNotRun)
{
    plat::ScopedVirtualClock virtualClock;
    drvtest::MachineSettings settings;
    settings.parameters = {{L"Value", 1}, {L"Delay", 75}};
    ControlClient client(settings);
    ASSERT_TRUE(client.boot());
    ASSERT_EQ(client.driver()->engineConfig.engineMode, 1u);
    struct Case
    {
        const char *what;
        ULONG code;
        size_t length;
        ULONG expected;
    };
    // The answer depends on the code although no engine exists. The first three succeed with no
    // disk to work on, and short buffers are reported as such. The counters request has the 52
    // bytes that succeed once an engine runs, so its refusal is not about length. An unknown
    // engine code is answered with REFUSED, whereas an unknown driver code fails the call.
    for (const Case &c : {
             Case{"flush with no disk attached", QB_IOCTL_FLUSH, 16, QB_IOCTL_STATUS_SUCCESS},
             Case{"boot complete with no disk attached", QB_IOCTL_BOOT_COMPLETE, 16, QB_IOCTL_STATUS_SUCCESS},
             Case{"fixed area, even short, with no disk", QB_IOCTL_NOTIFY_FIXED_AREA, 16,
                  QB_IOCTL_STATUS_SUCCESS},
             Case{"statistics in a short buffer", QB_IOCTL_GET_CONFIG_AND_STATS, 631,
                  QB_IOCTL_STATUS_INVALID_SIZE},
             Case{"engine dump in a short buffer", QB_IOCTL_DUMP_ENGINE, 64, QB_IOCTL_STATUS_INVALID_SIZE},
             Case{"slot check in a short buffer", QB_IOCTL_CHECK_SLOT, 20, QB_IOCTL_STATUS_INVALID_SIZE},
             Case{"counters without an engine", QB_IOCTL_GET_COUNTERS, 52, QB_IOCTL_STATUS_REFUSED},
             Case{"the L1 resize from user mode", QB_IOCTL_RESIZE_L1, 32, QB_IOCTL_STATUS_REFUSED},
             Case{"an unknown engine code", 0xCB63E0F0, 16, QB_IOCTL_STATUS_REFUSED},
         })
    {
        std::vector<UCHAR> buffer = headerOnly(c.length);
        Reply reply = client.call(c.code, buffer);
        ASSERT_TRUE(reply.ok) << c.what << ": " << reply.error;
        EXPECT_EQ(reply.bytes, c.length) << c.what;
        EXPECT_EQ(statusOf(buffer), c.expected) << c.what;
    }
    // Outside the running modes (here: during a power transition) every engine request is 132.
    client.driver()->engineConfig.engineMode = 4;
    // The flush that succeeded in mode 1 now gets INVALID_STATE, so the mode takes precedence over
    // there being no disk.
    std::vector<UCHAR> flush = headerOnly(16);
    ASSERT_TRUE(client.call(QB_IOCTL_FLUSH, flush).ok);
    EXPECT_EQ(statusOf(flush), ULONG(QB_IOCTL_STATUS_INVALID_STATE));
    // Put back before shutdown, so the machine does not shut down in a mode the test made up.
    client.driver()->engineConfig.engineMode = 1;
    EXPECT_TRUE(client.pc().shutdown().clean());
}

} // namespace
