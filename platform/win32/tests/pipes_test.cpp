// Named pipes as a server and its clients see them, in one process of the machine.
#include "machine_fixture.h"

#include "plat/win32/identity.h"
#include "sddl.h"

#include <cstring>
#include <string>
#include <thread>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace
{

// Plays both ends of a message pipe through the Win32 calls and checks data, results and last
// errors at each step. A test makes the server instance first, then opens the client, which can
// attach before ConnectNamedPipe is called. Handles pass through the fixture's list, which closes
// what a test leaves open. Where a call would block, the test uses a second thread or overlapped
// calls with events. Two cases go beyond the plain exchange: one swaps the client's identity
// through a test hook, another connects to the instance's socket directly.
constexpr const wchar_t *kPipe = L"\\\\.\\pipe\\{Test-Pipe}";
// Denies guests and anonymous callers and grants full access to SYSTEM and administrators. A
// standard user matches none of the allowing entries and is refused for that reason.
constexpr const wchar_t *kAdminsOnly = L"D:(D;OICI;GA;;;BG)(D;OICI;GA;;;AN)(A;OICI;GA;;;SY)(A;OICI;GA;;;BA)";

class PipeTest : public MachineTest
{
  protected:
    // Clears the identity overrides as well as the handles, so that a resolver set in one test
    // does not decide who the clients of the next one are.
    ~PipeTest() override
    {
        for (HANDLE h : handles)
            CloseHandle(h);
        plat::win32::setPeerTokenResolverForTest(nullptr);
        plat::win32::setProcessTokenForTest(std::nullopt);
    }

    // Passes a failed result through without recording it, so a caller can compare it and read
    // GetLastError straight away. Both failure values are tested because CreateEventW returns null
    // and the pipe calls return INVALID_HANDLE_VALUE.
    HANDLE keep(HANDLE h)
    {
        if (h && h != INVALID_HANDLE_VALUE)
            handles.push_back(h);
        return h;
    }
    // Closes a handle in the middle of a test. It leaves the list first, or the destructor would
    // close it a second time.
    void drop(HANDLE h)
    {
        std::erase(handles, h);
        CloseHandle(h);
    }

    // The instance limit defaults to one, which lets a single client make the pipe busy. Reads on
    // this end are in message mode from the start.
    HANDLE server(DWORD openMode = PIPE_ACCESS_DUPLEX, DWORD instances = 1,
                  LPSECURITY_ATTRIBUTES sa = nullptr)
    {
        return keep(CreateNamedPipeW(kPipe, openMode, PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE, instances,
                                     128, 128, 1000, sa));
    }
    // The flags carry the security quality of service, which sets how far the server may act as
    // this client.
    HANDLE client(DWORD flags = 0, DWORD access = GENERIC_READ | GENERIC_WRITE)
    {
        return keep(CreateFileW(kPipe, access, 0, nullptr, OPEN_EXISTING, flags, nullptr));
    }
    // Succeeds only if the whole text went out in one write. An empty text is valid and sends a
    // message of zero length.
    static bool send(HANDLE h, const std::string &text)
    {
        DWORD written = 0;
        return WriteFile(h, text.data(), static_cast<DWORD>(text.size()), &written, nullptr) &&
               written == text.size();
    }

    std::vector<HANDLE> handles;
};

TEST_F(PipeTest, EachWriteIsOneMessageAndASmallBufferGetsMoreDataThenTheRest)
{
    HANDLE s = server();
    ASSERT_NE(s, INVALID_HANDLE_VALUE) << GetLastError();
    HANDLE c = client();
    ASSERT_NE(c, INVALID_HANDLE_VALUE) << GetLastError();
    // With a client already attached the call returns at once instead of blocking. FALSE with
    // ERROR_PIPE_CONNECTED therefore means a usable connection.
    ASSERT_FALSE(ConnectNamedPipe(s, nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PIPE_CONNECTED)); // the client came first
    ASSERT_TRUE(send(c, "first"));
    ASSERT_TRUE(send(c, "second message"));
    ASSERT_TRUE(send(c, ""));

    char buffer[64];
    DWORD got = 0;
    ASSERT_TRUE(ReadFile(s, buffer, sizeof(buffer), &got, nullptr));
    EXPECT_EQ(std::string(buffer, got), "first");
    // Six bytes of the 14-character message fit. The call fails with ERROR_MORE_DATA yet fills the
    // buffer, and the other eight stay queued for the next read.
    EXPECT_FALSE(ReadFile(s, buffer, 6, &got, nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_MORE_DATA));
    EXPECT_EQ(std::string(buffer, got), "second");
    ASSERT_TRUE(ReadFile(s, buffer, sizeof(buffer), &got, nullptr));
    EXPECT_EQ(std::string(buffer, got), " message");
    // The empty message arrives as a successful read of zero bytes, distinct from a closed pipe,
    // where the read fails.
    ASSERT_TRUE(ReadFile(s, buffer, sizeof(buffer), &got, nullptr));
    EXPECT_EQ(got, 0u);

    // The client's handle reads in byte mode until it asks for messages.
    ASSERT_TRUE(send(s, "reply"));
    DWORD mode = PIPE_READMODE_MESSAGE;
    // The reply was written before this switch, yet the two-byte read below still reports more
    // data: the mode governs how the handle reads, not how the message was sent.
    ASSERT_TRUE(SetNamedPipeHandleState(c, &mode, nullptr, nullptr));
    ASSERT_FALSE(ReadFile(c, buffer, 2, &got, nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_MORE_DATA));
    ASSERT_TRUE(ReadFile(c, buffer, sizeof(buffer), &got, nullptr));
    EXPECT_EQ(std::string(buffer, got), "ply");
}

// Follows one name through its states: absent, free, taken, disconnected and created anew. The
// last error separates a name that does not exist from one whose instances are all in use.
TEST_F(PipeTest, NoServerIsFileNotFoundAndATakenInstanceIsBusy)
{
    EXPECT_EQ(client(), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
    EXPECT_FALSE(WaitNamedPipeW(kPipe, NMPWAIT_NOWAIT));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));

    HANDLE s = server();
    ASSERT_NE(s, INVALID_HANDLE_VALUE);
    // One instance more than the first creator allowed.
    EXPECT_EQ(server(), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PIPE_BUSY));
    // Reports that an instance is free without reserving it; the client still has to open it and
    // could lose it to another.
    EXPECT_TRUE(WaitNamedPipeW(kPipe, NMPWAIT_USE_DEFAULT_WAIT));

    HANDLE first = client();
    ASSERT_NE(first, INVALID_HANDLE_VALUE);
    EXPECT_EQ(client(), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PIPE_BUSY));
    // The name exists now, so giving up without waiting is a timeout rather than
    // ERROR_FILE_NOT_FOUND.
    EXPECT_FALSE(WaitNamedPipeW(kPipe, NMPWAIT_NOWAIT));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SEM_TIMEOUT));

    // Disconnected, it stays busy until the server listens again.
    ASSERT_TRUE(DisconnectNamedPipe(s));
    EXPECT_EQ(client(), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PIPE_BUSY));
    // A second instance after the first is gone: the limit counts live instances only.
    drop(s);
    // With its only instance closed the pipe is gone, so this call creates it again and sets a new
    // limit of two. A fresh instance accepts a client at once, unlike a disconnected one.
    s = server(PIPE_ACCESS_DUPLEX, 2);
    ASSERT_NE(s, INVALID_HANDLE_VALUE) << GetLastError();
    HANDLE second = client();
    EXPECT_NE(second, INVALID_HANDLE_VALUE) << GetLastError();
}

// The error depends on which side ended the connection: the server reads ERROR_BROKEN_PIPE when
// its client has closed, and ERROR_PIPE_NOT_CONNECTED once it has disconnected the instance
// itself.
TEST_F(PipeTest, TheOtherEndClosingBreaksThePipe)
{
    HANDLE s = server();
    HANDLE c = client();
    ASSERT_NE(c, INVALID_HANDLE_VALUE);
    char buffer[16];
    DWORD got;
    drop(c);
    EXPECT_FALSE(ReadFile(s, buffer, sizeof(buffer), &got, nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_BROKEN_PIPE));

    ASSERT_TRUE(DisconnectNamedPipe(s));
    EXPECT_FALSE(ReadFile(s, buffer, sizeof(buffer), &got, nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PIPE_NOT_CONNECTED));

    // Listening again takes a ConnectNamedPipe, which waits for the next client; that client sees
    // the next disconnect as a broken pipe.
    BOOL connected = FALSE;
    // ConnectNamedPipe blocks on this handle, so it needs its own thread while this one acts as
    // the client.
    std::thread connector([&] { connected = ConnectNamedPipe(s, nullptr); });
    // Holds the client back until the connector is listening; opening earlier would find the
    // disconnected instance busy.
    ASSERT_TRUE(WaitNamedPipeW(kPipe, NMPWAIT_WAIT_FOREVER));
    HANDLE next = client();
    // The result is a plain variable written by the other thread and may be read only after the
    // join.
    connector.join();
    EXPECT_TRUE(connected);
    ASSERT_NE(next, INVALID_HANDLE_VALUE) << GetLastError();
    ASSERT_TRUE(DisconnectNamedPipe(s));
    EXPECT_FALSE(ReadFile(next, buffer, sizeof(buffer), &got, nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_BROKEN_PIPE));
    // Writing to a pipe the server has disconnected gives a different error from reading it.
    EXPECT_FALSE(send(next, "late"));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NO_DATA));
}

// An OVERLAPPED and its buffer must stay valid until the operation ends, so each pending call is
// completed, cancelled or ended by closing before the test returns.
TEST_F(PipeTest, OverlappedConnectAndReadPendUntilTheirEventAndCancelEndsARead)
{
    HANDLE s = server(PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED);
    ASSERT_NE(s, INVALID_HANDLE_VALUE);
    HANDLE connected = keep(CreateEventW(nullptr, FALSE, FALSE, nullptr));
    OVERLAPPED connect{};
    connect.hEvent = connected;
    ASSERT_FALSE(ConnectNamedPipe(s, &connect));
    ASSERT_EQ(GetLastError(), static_cast<DWORD>(ERROR_IO_PENDING));
    EXPECT_EQ(WaitForSingleObject(connected, 0), static_cast<DWORD>(WAIT_TIMEOUT));
    HANDLE c = client();
    ASSERT_NE(c, INVALID_HANDLE_VALUE);
    ASSERT_EQ(WaitForSingleObject(connected, INFINITE), WAIT_OBJECT_0);
    DWORD bytes;
    EXPECT_TRUE(GetOverlappedResult(s, &connect, &bytes, FALSE));

    // Manual-reset, so the event stays set after a read ends, until the next read on it begins and
    // clears it.
    HANDLE readable = keep(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    OVERLAPPED read{};
    read.hEvent = readable;
    char buffer[128];
    ASSERT_FALSE(ReadFile(s, buffer, sizeof(buffer), nullptr, &read));
    ASSERT_EQ(GetLastError(), static_cast<DWORD>(ERROR_IO_PENDING));
    EXPECT_FALSE(GetOverlappedResult(s, &read, &bytes, FALSE));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_IO_INCOMPLETE));
    ASSERT_TRUE(CancelIoEx(s, &read));
    // Waits for the cancelled read to finish, because the same OVERLAPPED and buffer are used
    // again below.
    EXPECT_FALSE(GetOverlappedResult(s, &read, &bytes, TRUE));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_OPERATION_ABORTED));
    EXPECT_FALSE(CancelIoEx(s, &read));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_FOUND));

    // The next read gets the next message whole.
    ASSERT_FALSE(ReadFile(s, buffer, sizeof(buffer), nullptr, &read));
    ASSERT_EQ(GetLastError(), static_cast<DWORD>(ERROR_IO_PENDING));
    ASSERT_TRUE(send(c, "QUOR after cancel"));
    ASSERT_TRUE(GetOverlappedResult(s, &read, &bytes, TRUE));
    EXPECT_EQ(std::string(buffer, bytes), "QUOR after cancel");

    // A read pending when the handle closes ends cancelled.
    ASSERT_FALSE(ReadFile(s, buffer, sizeof(buffer), nullptr, &read));
    ASSERT_EQ(GetLastError(), static_cast<DWORD>(ERROR_IO_PENDING));
    drop(s);
    // The pipe handle is closed, so GetOverlappedResult cannot be asked. The event and the status
    // stored in the OVERLAPPED give the outcome instead.
    EXPECT_EQ(WaitForSingleObject(readable, INFINITE), WAIT_OBJECT_0);
    EXPECT_EQ(static_cast<NTSTATUS>(read.Internal), STATUS_CANCELLED);
}

TEST_F(PipeTest, AnAdministratorsOnlyDescriptorKeepsAStandardUserOut)
{
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    ASSERT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptorW(kAdminsOnly, SDDL_REVISION_1,
                                                                     &descriptor, nullptr));
    SECURITY_ATTRIBUTES sa{sizeof(sa), descriptor, TRUE};
    HANDLE s = server(PIPE_ACCESS_DUPLEX, 1, &sa);
    ASSERT_NE(s, INVALID_HANDLE_VALUE);
    // Freed before any client connects, yet the opens below are still checked against it: the pipe
    // does not depend on the caller's memory.
    EXPECT_EQ(LocalFree(descriptor), nullptr);

    using plat::security::Token;
    // Both ends live in one process and would share one identity; the resolver makes the server
    // see a chosen token for the client.
    plat::win32::setPeerTokenResolverForTest(
        [](pid_t, uid_t) { return Token::standardUser(plat::security::machineUserSid(1000)); });
    EXPECT_EQ(client(), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
    plat::win32::setPeerTokenResolverForTest([](pid_t, uid_t) { return Token::system(); });
    // The pipe has a single instance, so this success also shows that the refused client did not
    // use it up.
    EXPECT_NE(client(), INVALID_HANDLE_VALUE) << GetLastError();
}

TEST_F(PipeTest, TheServerSeesTheClientsIdentificationLevelAndCannotActWithIt)
{
    HANDLE s = server();
    HANDLE c = client(SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION);
    ASSERT_NE(c, INVALID_HANDLE_VALUE);
    // The server may take on a client's identity only after reading from it, hence the message
    // sent below.
    EXPECT_FALSE(ImpersonateNamedPipeClient(s)); // nothing read yet
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_CANNOT_IMPERSONATE));
    ASSERT_TRUE(send(c, "x"));
    char buffer[8];
    DWORD got;
    ASSERT_TRUE(ReadFile(s, buffer, sizeof(buffer), &got, nullptr));
    ULONG pid = 0;
    ASSERT_TRUE(GetNamedPipeClientProcessId(s, &pid));
    EXPECT_EQ(pid, static_cast<ULONG>(::getpid()));

    ASSERT_TRUE(ImpersonateNamedPipeClient(s));
    HANDLE token = nullptr;
    // The TRUE has access checked against the process's own identity, since the thread now carries
    // a token that may only identify.
    ASSERT_TRUE(OpenThreadToken(GetCurrentThread(), TOKEN_QUERY, TRUE, &token));
    // Starts at a level other than the expected one, so a call that wrote nothing would fail the
    // comparison.
    SECURITY_IMPERSONATION_LEVEL level = SecurityDelegation;
    DWORD size = 0;
    ASSERT_TRUE(GetTokenInformation(token, TokenImpersonationLevel, &level, sizeof(level), &size));
    EXPECT_EQ(level, SecurityIdentification);
    CloseHandle(token);
    // Acting as the client is refused at that level.
    EXPECT_EQ(CreateNamedPipeW(L"\\\\.\\pipe\\other", PIPE_ACCESS_DUPLEX, 0, 1, 0, 0, 0, nullptr),
              INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_BAD_IMPERSONATION_LEVEL));
    // The thread keeps the client's token until this call, and later work on it would otherwise
    // run under that identity.
    ASSERT_TRUE(RevertToSelf());
    EXPECT_FALSE(OpenThreadToken(GetCurrentThread(), TOKEN_QUERY, TRUE, &token));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NO_TOKEN));
}

TEST_F(PipeTest, ClientsThatConnectAndSayNothingHoldUpNoOtherClient)
{
    HANDLE s = server();
    ASSERT_NE(s, INVALID_HANDLE_VALUE);
    // Past the platform: bare connections to the instance's socket that never send a hello, more
    // than the acceptor keeps waiting at once (and fewer than its socket's backlog).
    const std::string path = (dir.path() / "run" / "pipes" / "{TEST-PIPE}" / "0.sock").string();
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // Strictly less, because the copy below includes the terminating zero.
    ASSERT_LT(path.size(), sizeof(address.sun_path));
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    std::vector<int> silent;
    for (int i = 0; i < 100; ++i)
    {
        // Non-blocking, so a connect that cannot be queued fails at once instead of hanging the
        // test. Such sockets are closed and the rest stay open.
        int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        ASSERT_GE(fd, 0);
        if (::connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof(address)) == 0)
            silent.push_back(fd);
        else
            ::close(fd);
    }
    EXPECT_FALSE(silent.empty());
    HANDLE c = client();
    ASSERT_NE(c, INVALID_HANDLE_VALUE) << GetLastError();
    EXPECT_TRUE(send(c, "hello"));
    char buffer[16];
    DWORD got = 0;
    ASSERT_TRUE(ReadFile(s, buffer, sizeof(buffer), &got, nullptr));
    EXPECT_EQ(std::string(buffer, got), "hello");
    // Closed only after the real client's message has arrived, so the silent connections were
    // present during the whole exchange.
    for (int fd : silent)
        ::close(fd);
}

} // namespace
