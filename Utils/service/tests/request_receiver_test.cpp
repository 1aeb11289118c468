// The request pipe's server: one message per connection, checked against what arrived, queued as a
// copy of exactly its size; a message too long is dropped and the next client served; a client that
// never writes cannot hold the stop.
#include "request_receiver.h"
#include "service_defs.h"
#include "service_fixture.h"

#include "plat/faults.h"
#include "sddl.h"

namespace
{

using svctest::message;
using svctest::ServiceTest;

// Gives each test a running receiver and holds, between exchanges, one client that has connected
// but not yet written. Time is virtual and moves only when a helper drives it, so the open, which
// can wait for the server, runs through onSystemThread().
class Receiver : public ServiceTest
{
  protected:
    Receiver()
    {
        // Auto-reset: a successful wait clears the signal, so the check in exchange() needs a new
        // signal for each queued message.
        messageEvent = CreateEventW(nullptr, FALSE, FALSE, nullptr);
        // EXPECT rather than ASSERT, because ASSERT returns from the function and cannot be used
        // in a constructor.
        EXPECT_EQ(receiver.Initialize(messageEvent), 0u);
    }
    ~Receiver() override
    {
        if (next_ != INVALID_HANDLE_VALUE)
            CloseHandle(next_);
        // Terminate comes before the event is closed, since the receiver was given that handle and
        // could still signal it.
        receiver.Terminate();
        CloseHandle(messageEvent);
    }
    // Opens the pipe (waiting while the instance is taken) as a client of the machine does.
    static HANDLE open()
    {
        HANDLE pipe = INVALID_HANDLE_VALUE;
        // Waiting on the test's own thread would stop the clock that the server may need;
        // onSystemThread() drives time until the open returns.
        onSystemThread([&] {
            for (;;)
            {
                pipe =
                    CreateFileW(QUOR_REQUEST_PIPE_NAME, GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
                // Only a busy pipe is retried. Any other failure returns INVALID_HANDLE_VALUE,
                // which the caller has to check.
                if (pipe != INVALID_HANDLE_VALUE || GetLastError() != ERROR_PIPE_BUSY)
                    return;
                // The wait reserves nothing: another client may take the instance first, so the
                // loop tries the open again.
                WaitNamedPipeW(QUOR_REQUEST_PIPE_NAME, NMPWAIT_WAIT_FOREVER);
            }
        });
        return pipe;
    }
    // One client's message; what the receiver queued for it (empty when nothing). The next client's
    // open waits until the server has handled this connection (one instance), so that open is
    // where the test knows the message was queued or dropped.
    std::vector<UCHAR> exchange(const std::vector<UCHAR> &bytes)
    {
        HANDLE pipe = next_ != INVALID_HANDLE_VALUE ? next_ : open();
        EXPECT_NE(pipe, INVALID_HANDLE_VALUE) << GetLastError();
        DWORD written = 0;
        EXPECT_TRUE(WriteFile(pipe, bytes.data(), DWORD(bytes.size()), &written, nullptr));
        next_ = open();
        // Closed only after the next client got in, so the server has to end a connection by
        // itself and not because the client left.
        CloseHandle(pipe);
        std::vector<UCHAR> queued;
        if (PQUOR_SVC_MSG_HEADER popped = receiver.PopMessage())
        {
            // The size is the 16-byte header plus the length it states; a length of 10 gives 26
            // bytes.
            queued.assign(reinterpret_cast<UCHAR *>(popped),
                          reinterpret_cast<UCHAR *>(popped) + sizeof(*popped) + popped->length);
            // A popped message belongs to the caller, who releases it with free().
            std::free(popped);
            EXPECT_EQ(WaitForSingleObject(messageEvent, 0), WAIT_OBJECT_0);
        }
        // One connection queues at most one message, and a dropped one queues none.
        EXPECT_EQ(receiver.PopMessage(), nullptr);
        return queued;
    }

    // The client opened at the end of the last exchange, which the next exchange writes through;
    // invalid until the first one.
    HANDLE next_ = INVALID_HANDLE_VALUE;
    CRequestReceiver receiver;
    HANDLE messageEvent = nullptr;
};

TEST_F(Receiver, EachConnectionCarriesOneCheckedMessage)
{
    // The header takes 16 bytes, so 3 bytes of payload make the 19 that are dropped and 4 make the
    // 20 that are queued. At the top, length 111 makes 127 bytes and is queued, while 112 makes
    // 128 and is dropped. All cases share one receiver, so each also shows that the case before it
    // left the server working.
    struct Case
    {
        const char *what;
        std::vector<UCHAR> bytes;
        size_t queued; // 0: dropped
    } cases[] = {
        {"19 bytes", message(std::string(3, 'x'), 3), 0},
        {"20 bytes, length 4", message(std::string(4, 'x')), 20},
        {"bad magic",
         [] {
             auto m = message(std::string(10, 'x'));
             m[3] = 'X';
             return m;
         }(),
         0},
        {"length 0", message(std::string(8, 'x'), 0), 0},
        {"length 111", message(std::string(111, 'x')), 127},
        {"length 112", message(std::string(112, 'x')), 0},
        {"length above the bytes read", message(std::string(10, 'x'), 40), 0},
        {"length below the bytes read", message(std::string(40, 'x'), 10), 26},
        {"129 bytes", message(std::string(113, 'x'), 10), 0},
        {"the next client after it", message(std::string("1NVCSTART") + '\0'), 26},
    };
    for (const Case &c : cases)
    {
        SCOPED_TRACE(c.what);
        std::vector<UCHAR> queued = exchange(c.bytes);
        // ASSERT, because the comparison below reads as many bytes of the sent message as were
        // queued.
        ASSERT_EQ(queued.size(), c.queued);
        if (c.queued)
        {
            // Compares only the queued part: with 56 bytes sent and a length of 10, the first 26
            // must match.
            EXPECT_TRUE(std::equal(queued.begin(), queued.end(), c.bytes.begin()));
        }
    }
}

TEST_F(Receiver, MessagesQueueInOrderUntilTaken)
{
    HANDLE pipe = open();
    for (char tag : {'a', 'b', 'c'})
    {
        ASSERT_NE(pipe, INVALID_HANDLE_VALUE);
        std::vector<UCHAR> bytes = message(std::string(5, tag));
        DWORD written = 0;
        ASSERT_TRUE(WriteFile(pipe, bytes.data(), DWORD(bytes.size()), &written, nullptr));
        // This open succeeds only when the server is done with the current client, which fixes the
        // order in which the messages are queued.
        HANDLE next = open();
        CloseHandle(pipe);
        pipe = next;
    }
    CloseHandle(pipe);
    for (char tag : {'a', 'b', 'c'})
    {
        PQUOR_SVC_MSG_HEADER popped = receiver.PopMessage();
        ASSERT_NE(popped, nullptr);
        // popped + 1 steps over the header to the first payload byte.
        EXPECT_EQ(reinterpret_cast<char *>(popped + 1)[0], tag);
        std::free(popped);
    }
    EXPECT_EQ(receiver.PopMessage(), nullptr);
}

TEST_F(Receiver, AConnectErrorIsLoggedAndTheNextClientsAreServed)
{
    plat::ScopedFaults faults;
    // The connect after this client's message fails; the receiver pauses and serves on.
    plat::Faults::arm("ConnectNamedPipe", 1, STATUS_INSUFFICIENT_RESOURCES);
    HANDLE pipe = open();
    ASSERT_NE(pipe, INVALID_HANDLE_VALUE);
    std::vector<UCHAR> first = message(std::string(5, 'a'));
    DWORD written = 0;
    ASSERT_TRUE(WriteFile(pipe, first.data(), DWORD(first.size()), &written, nullptr));
    CloseHandle(pipe);
    // Waits for the injected failure itself, so that the time run below covers the pause that
    // follows it.
    ASSERT_TRUE(runUntil([] { return plat::Faults::fired() == 1; }));
    runFor(std::chrono::seconds(1)); // past the pause
    // A zero wait only polls: a timeout means that the thread is still running.
    EXPECT_EQ(receiver.WaitThread(0), DWORD(WAIT_TIMEOUT)) << "the receiver ended";
    PQUOR_SVC_MSG_HEADER popped = receiver.PopMessage();
    ASSERT_NE(popped, nullptr);
    std::free(popped);
    std::vector<UCHAR> second = message(std::string(5, 'b'));
    // No client is held yet, so exchange() opens a new one, which shows that the pipe accepts
    // connections again.
    EXPECT_EQ(exchange(second), second);
}

TEST_F(Receiver, AClientThatNeverWritesDoesNotHoldTheStop)
{
    // Connected but silent, and kept open until the thread has ended, so that a client's close
    // cannot be what releases the server.
    HANDLE pipe = open();
    ASSERT_NE(pipe, INVALID_HANDLE_VALUE);
    receiver.StopThread();
    ASSERT_TRUE(runUntil([&] { return receiver.WaitThread(0) == WAIT_OBJECT_0; }));
    CloseHandle(pipe);
}

TEST_F(Receiver, TheNotificationIsOneMessageToTheClientPipe)
{
    // No server: only the failure.
    EXPECT_FALSE(receiver.SendMessageToClient("CNVCCHANGE", 11));
    EXPECT_FALSE(receiver.SendMessageToClient(std::string(113, 'x').c_str(), 113));

    // A client can connect as soon as the instance exists, and the message stays in the pipe's
    // buffer until it is read, so one thread can send first and read afterwards.
    HANDLE server = CreateNamedPipeW(QUOR_NOTIFICATION_PIPE_NAME, PIPE_ACCESS_DUPLEX,
                                     PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE, 1, 128, 128, 0, nullptr);
    ASSERT_NE(server, INVALID_HANDLE_VALUE);
    BOOL sent = FALSE;
    onSystemThread([&] { sent = receiver.SendMessageToClient("CNVCCHANGE", 11); });
    EXPECT_TRUE(sent);
    UCHAR buffer[128] = {};
    DWORD read = 0;
    ASSERT_TRUE(ReadFile(server, buffer, sizeof(buffer), &read, nullptr));
    // 16 bytes of header and 11 of payload: the ten letters of CNVCCHANGE and its NUL. The length
    // field holds the same 11, as 0x0b in little-endian order.
    ASSERT_EQ(read, 27u);
    EXPECT_EQ(std::memcmp(buffer, "QUOR\x0b\0\0\0QSVCQTSKCNVCCHANGE", 27), 0);
    CloseHandle(server);
}

// Uses the plain fixture, since Receiver would already have created the pipe under this name.
TEST_F(ServiceTest, ARequestPipeSomeoneElseMadeFailsTheStartWithAnEventThatNamesIt)
{
    // Open to everyone and with room for more instances: joining it would hand the requests over.
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    ASSERT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptorW(L"D:(A;;GA;;;WD)", SDDL_REVISION_1,
                                                                     &descriptor, nullptr));
    SECURITY_ATTRIBUTES sa{sizeof(sa), descriptor, FALSE};
    HANDLE squatter = CreateNamedPipeW(QUOR_REQUEST_PIPE_NAME, PIPE_ACCESS_DUPLEX,
                                       PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE, PIPE_UNLIMITED_INSTANCES,
                                       128, 128, 0, &sa);
    // The descriptor is needed only while the pipe is created; the conversion function allocated
    // it for LocalFree.
    LocalFree(descriptor);
    ASSERT_NE(squatter, INVALID_HANDLE_VALUE);
    newEvents();
    HANDLE messageEvent = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    CRequestReceiver receiver;
    EXPECT_EQ(receiver.Initialize(messageEvent), DWORD(ERROR_ACCESS_DENIED));
    std::vector<plat::win32::eventlog::Record> records = eventRecords();
    ASSERT_FALSE(records.empty());
    EXPECT_EQ(records.back().eventId, MSG_PIPE_FAILED);
    ASSERT_EQ(records.back().strings.size(), 1u);
    EXPECT_EQ(records.back().strings[0], std::wstring(QUOR_REQUEST_PIPE_NAME));
    receiver.Terminate();
    CloseHandle(messageEvent);
    CloseHandle(squatter);
}

} // namespace
