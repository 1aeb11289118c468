/*
 * Serves the request pipe on its own thread and hands checked messages to a worker through a
 * queue. Run takes one client and one message at a time; post copies the message into the queue
 * and sets the event given to Initialize, and the worker then collects it with PopMessage. The
 * queue lock guards the queue between these two threads. Initialize must come before any of this
 * and Terminate after it. SendMessageToClient stands apart: it writes to the notification pipe and
 * touches no shared state.
 */
#include "request_receiver.h"

#include "service_defs.h"
#include "service_messages.h"

#include "debug_log.h"
#include "sddl.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>

namespace
{

constexpr DWORD kConnectBackOffMs = 100;
constexpr DWORD kConnectBackOffMaxMs = 5000;

// Administrators and SYSTEM only: the messages start and stop the cache.
const WCHAR kPipeSddl[] = L"D:(D;OICI;GA;;;BG)(D;OICI;GA;;;AN)(A;OICI;GA;;;SY)(A;OICI;GA;;;BA)";

// Waits for an overlapped operation to end after it was cancelled, so its buffer and OVERLAPPED
// may go.
void cancelAndWait(HANDLE pipe, OVERLAPPED *overlapped)
{
    DWORD bytes = 0;
    CancelIoEx(pipe, overlapped);
    // CancelIoEx only asks for the cancel; this blocking call is what waits until the system has
    // let go of the buffer.
    GetOverlappedResult(pipe, overlapped, &bytes, TRUE);
}

} // namespace

CRequestReceiver::~CRequestReceiver()
{
    freeQueue();
}

// The base joins the thread first, since Run uses the pipe, the event and the lock released below.
// The worker must have stopped calling PopMessage by then, because the lock is deleted too.
void CRequestReceiver::Terminate()
{
    CQuorThread::Terminate();
    if (m_pipe != INVALID_HANDLE_VALUE)
    {
        CloseHandle(m_pipe);
        m_pipe = INVALID_HANDLE_VALUE;
    }
    if (m_connectEvent)
    {
        CloseHandle(m_connectEvent);
        m_connectEvent = nullptr;
    }
    freeQueue();
    if (m_lockReady)
    {
        DeleteCriticalSection(&m_queueLock);
        m_lockReady = false;
    }
}

// The argument is the event that post sets; the caller keeps ownership of it. If only the final
// thread start fails, the pipe and the connect event stay open until Terminate.
DWORD CRequestReceiver::Initialize(LPVOID messageEvent)
{
    m_messageEvent = static_cast<HANDLE>(messageEvent);
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(kPipeSddl, SDDL_REVISION_1, &descriptor,
                                                              nullptr))
        return GetLastError();
    SECURITY_ATTRIBUTES attributes{sizeof(attributes), descriptor, TRUE};
    // The first instance, or none: a pipe of that name made by someone else is never joined, so no
    // request reaches a server other than this one.
    m_pipe = CreateNamedPipeW(QUOR_REQUEST_PIPE_NAME,
                              PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED | FILE_FLAG_FIRST_PIPE_INSTANCE,
                              PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE | PIPE_WAIT, 1, QUOR_SVC_MSG_MAX,
                              QUOR_SVC_MSG_MAX, 1000, &attributes);
    // Saved before LocalFree, which could replace the last error.
    DWORD error = GetLastError();
    LocalFree(descriptor);
    if (m_pipe == INVALID_HANDLE_VALUE)
    {
        WriteDebugLog(L"CRequestReceiver.Initialize(): failed to create named pipe (code=0x%08X)", error);
        WriteServiceEvent(EVENTLOG_ERROR_TYPE, MSG_PIPE_FAILED, QUOR_REQUEST_PIPE_NAME);
        return error;
    }
    m_connectEvent = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    if (!m_connectEvent)
    {
        error = GetLastError();
        WriteDebugLog(L"CRequestReceiver.Initialize(): failed to create event (code=0x%08X)", error);
        CloseHandle(m_pipe);
        m_pipe = INVALID_HANDLE_VALUE;
        return error;
    }
    if (!m_lockReady)
    {
        InitializeCriticalSection(&m_queueLock);
        m_lockReady = true;
    }
    WriteDebugLog(L"CRequestReceiver.Initialize(): succeeded.");
    // Started last, because Run uses the pipe, the event and the lock at once.
    return CQuorThread::Initialize(messageEvent);
}

// Each turn of the loop connects, reads one message, checks it, posts it and disconnects. The loop
// ends on the stop event or on a failed wait, and the pipe is left for Terminate to close.
DWORD CRequestReceiver::Run(LPVOID messageEvent)
{
    auto *buffer = static_cast<UCHAR *>(std::malloc(QUOR_SVC_MSG_MAX));
    if (!buffer)
        return 0;
    DWORD backOffMs = kConnectBackOffMs;
    for (;;)
    {
        // One event serves both operations; a completion that came at once leaves it set.
        ResetEvent(m_connectEvent);
        OVERLAPPED connect{};
        connect.hEvent = m_connectEvent;
        bool connected = ConnectNamedPipe(m_pipe, &connect) != FALSE;
        if (!connected)
        {
            DWORD error = GetLastError();
            // The client came before ConnectNamedPipe was called. No completion will signal the
            // event in this case, so the wait below must be skipped.
            if (error == ERROR_PIPE_CONNECTED)
                connected = true;
            else if (error == ERROR_IO_PENDING)
                WriteDebugLog(L"CRequestReceiver::Run() ConnectNamedPie IO_PENDING");
            else
            {
                // The pipe stays the service's only way in: serve on after a pause that grows while
                // the error lasts, unless the stop comes first.
                WriteDebugLog(L"CRequestReceiver::Run() Failed to connect named pipe. err=%d", error);
                DisconnectNamedPipe(m_pipe);
                if (WaitForSingleObject(m_stopEvent, backOffMs) == WAIT_OBJECT_0)
                {
                    WriteDebugLog(L"CRequestReceiver::Run() Receive stop thread event");
                    break;
                }
                // While the error lasts the pauses run 100, 200, 400, 800, 1600, 3200 and then
                // 5000 ms, as 6400 is cut to the maximum.
                backOffMs = std::min(backOffMs * 2, kConnectBackOffMaxMs);
                continue;
            }
        }
        backOffMs = kConnectBackOffMs;
        // With both set, the wait reports the lower index, so a finished operation wins; the stop
        // event keeps its signal for a later wait.
        HANDLE events[2] = {m_connectEvent, m_stopEvent};
        if (!connected)
        {
            DWORD woken = WaitForMultipleObjects(2, events, FALSE, INFINITE);
            if (woken != WAIT_OBJECT_0)
            {
                if (woken == WAIT_OBJECT_0 + 1)
                    WriteDebugLog(L"CRequestReceiver::Run() Receive stop thread event");
                cancelAndWait(m_pipe, &connect);
                break;
            }
        }

        // The read waits beside the stop event, so a client that connects and never writes cannot
        // hold the stop; a fresh buffer keeps nothing of the previous message.
        std::memset(buffer, 0, QUOR_SVC_MSG_MAX);
        // A signal left from the connect would end the wait below before the read has finished.
        ResetEvent(m_connectEvent);
        OVERLAPPED read{};
        read.hEvent = m_connectEvent;
        DWORD bytes = 0;
        BOOL ok = ReadFile(m_pipe, buffer, QUOR_SVC_MSG_MAX, nullptr, &read);
        DWORD error = ok ? ERROR_SUCCESS : GetLastError();
        if (ok || error == ERROR_IO_PENDING)
        {
            if (!ok)
            {
                DWORD woken = WaitForMultipleObjects(2, events, FALSE, INFINITE);
                if (woken != WAIT_OBJECT_0)
                {
                    if (woken == WAIT_OBJECT_0 + 1)
                        WriteDebugLog(L"CRequestReceiver::Run() Receive stop thread event");
                    cancelAndWait(m_pipe, &read);
                    DisconnectNamedPipe(m_pipe);
                    break;
                }
            }
            // The byte count comes from here for immediate and pending reads alike; ReadFile was
            // given no place for it.
            ok = GetOverlappedResult(m_pipe, &read, &bytes, FALSE);
            error = ok ? ERROR_SUCCESS : GetLastError();
        }
        // A message over 128 bytes lands here too: the read fails with ERROR_MORE_DATA, so no part
        // of it is queued.
        if (!ok)
            WriteDebugLog(L"CRequestReceiver::Run() Failed to read pipe. err=%d", error);
        else
        {
            WriteDebugLog(L"CRequestReceiver::Run() Message received");
            size_t queued = 0;
            // queued is header plus declared payload, not the bytes read: a length of 10 gives 16
            // + 10 = 26 even if more arrived.
            RequestCheck check = CheckRequestMessage(buffer, bytes, &queued);
            if (check != RequestCheck::Accepted)
                WriteDebugLog(RequestCheckLogLine(check));
            else
                post(buffer, queued);
        }
        // The pipe has a single instance, so the next client can connect only after this.
        DisconnectNamedPipe(m_pipe);
    }
    std::free(buffer);
    return 0;
}

// Queues a private copy, since Run clears and reuses its buffer. The copy is allocated before the
// lock is taken, to keep the locked part short.
void CRequestReceiver::post(const UCHAR *message, size_t length)
{
    WriteDebugLog(L"CRequestReceiver::Run() Message post");
    auto *copy = static_cast<PQUOR_SVC_MSG_HEADER>(std::malloc(length));
    if (copy)
        std::memcpy(copy, message, length);
    EnterCriticalSection(&m_queueLock);
    if (copy && m_count == m_capacity)
    {
        // Capacity grows 0, 1, 2, 4 and so on. A failed realloc leaves the old array valid, so
        // m_queue changes only on success.
        ULONG capacity = m_capacity ? m_capacity * 2 : 1;
        auto *grown = static_cast<PQUOR_SVC_MSG_HEADER *>(std::realloc(m_queue, capacity * sizeof(*m_queue)));
        if (grown)
        {
            m_queue = grown;
            m_capacity = capacity;
        }
    }
    // Without room the new message is dropped and those already queued stay.
    if (copy && m_count < m_capacity)
        m_queue[m_count++] = copy;
    else
        std::free(copy);
    // Set even if the message was dropped, and several posts may merge into one signal. The worker
    // should therefore pop until it gets null and accept an empty queue.
    if (SetEvent(m_messageEvent))
        WriteDebugLog(L"CRequestReceiver::Run() Set notification event");
    else
        WriteDebugLog(L"CRequestReceiver::Run() Failed to set notification event");
    LeaveCriticalSection(&m_queueLock);
}

// Returns the oldest message, which the caller then owns and releases with free. Null means an
// empty queue, or a call before Initialize or after Terminate.
PQUOR_SVC_MSG_HEADER CRequestReceiver::PopMessage()
{
    if (!m_lockReady)
        return nullptr;
    PQUOR_SVC_MSG_HEADER message = nullptr;
    EnterCriticalSection(&m_queueLock);
    if (m_count)
    {
        message = m_queue[0];
        // Closes the gap to keep arrival order: with three queued, two pointers move down; with
        // one, nothing moves.
        std::memmove(m_queue, m_queue + 1, (m_count - 1) * sizeof(*m_queue));
        --m_count;
    }
    LeaveCriticalSection(&m_queueLock);
    return message;
}

// Takes no lock, so the thread must have been joined. Resetting the fields lets the destructor
// call it again after Terminate.
void CRequestReceiver::freeQueue()
{
    for (ULONG i = 0; i < m_count; ++i)
        std::free(m_queue[i]);
    std::free(m_queue);
    m_queue = nullptr;
    m_count = m_capacity = 0;
}

BOOL CRequestReceiver::SendMessageToClient(const void *payload, DWORD length)
{
    // 16 header bytes and 112 of payload fill the 128-byte buffer exactly; a longer payload would
    // overrun it.
    if (length > QUOR_SVC_MSG_MAX_PAYLOAD)
        return FALSE;
    UCHAR message[QUOR_SVC_MSG_MAX] = {};
    QUOR_SVC_MSG_HEADER header;
    std::memcpy(header.magic, QUOR_SVC_MSG_MAGIC, 4);
    header.length = length;
    std::memcpy(header.sender, QUOR_SVC_TAG_SERVICE, 4);
    std::memcpy(header.receiver, QUOR_SVC_TAG_TASK, 4);
    std::memcpy(message, &header, sizeof(header));
    std::memcpy(message + sizeof(header), payload, length);
    // Identification level: the server outside this system may learn who writes, not act as SYSTEM.
    HANDLE pipe = CreateFileW(QUOR_NOTIFICATION_PIPE_NAME, GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                              OPEN_EXISTING, SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION, nullptr);
    if (pipe == INVALID_HANDLE_VALUE)
    {
        WriteDebugLog(L"CRequestReceiver::SendMessageToClient() Failed to open the pipe. err=%d",
                      GetLastError());
        return FALSE;
    }
    DWORD written = 0;
    // Sends only the used part: a 9-byte payload makes a 25-byte message.
    BOOL result = WriteFile(pipe, message, DWORD(sizeof(header) + length), &written, nullptr);
    if (result)
    {
        std::wstring text;
        // The payload need not end in a NUL, so the length bounds the copy made for the log.
        for (DWORD i = 0; i < length && message[sizeof(header) + i]; ++i)
            text.push_back(static_cast<WCHAR>(message[sizeof(header) + i]));
        WriteDebugLog(L"CRequestReceiver::SendMessageToClient() Sent the new message[%s]", text.c_str());
    }
    else
        WriteDebugLog(L"CRequestReceiver::SendMessageToClient() Failed to send the message . err=%d",
                      GetLastError());
    CloseHandle(pipe);
    return result;
}
