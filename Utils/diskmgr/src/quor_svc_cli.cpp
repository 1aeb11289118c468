/*
 * Talks to a background service over two channels: requests go out through a named pipe, and state
 * comes back through a shared memory record guarded by a named mutex. No reply is read from the
 * pipe, so enableCache sends its start request and then polls the record until the status in it
 * shows the result. The dump lock requests are sent without such a check.
 */
#include "quor_svc_cli.h"

#include "disk_calls.h"

#include <cstring>

namespace
{

constexpr DWORD kPipeBusyWaitMs = 2000;
constexpr int kEnableRounds = 10;
constexpr DWORD kEnableRoundMs = 1000;
// Byte offset, within the record, of the 4-byte status that enableCache polls.
constexpr size_t kCoreStatusOffset = 304;
// Longer than the service keeps the record's mutex through its boot phase.
constexpr DWORD kRecordWaitMs = 30000;

// Identification level: a server that took the pipe's name learns who wrote, but cannot act as them.
HANDLE openRequestPipe()
{
    // SECURITY_IDENTIFICATION counts only together with SECURITY_SQOS_PRESENT; without that flag
    // the system ignores it and the server could impersonate the caller.
    const DWORD flags = SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION;
    HANDLE pipe = CreateFileW(QUOR_REQUEST_PIPE_NAME, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                              flags, nullptr);
    // The wait reserves nothing: another client may take the freed instance first, so the second
    // open can fail too. There is one retry, and the last error is left for the caller.
    if (pipe == INVALID_HANDLE_VALUE && GetLastError() == ERROR_PIPE_BUSY &&
        WaitNamedPipeW(QUOR_REQUEST_PIPE_NAME, kPipeBusyWaitMs))
        pipe = CreateFileW(QUOR_REQUEST_PIPE_NAME, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                           flags, nullptr);
    return pipe;
}

} // namespace

// Copies the shared record into buffer, which must hold sizeof(QUOR_INFO_VIEW) bytes. On failure
// the buffer stays all zero, and enableCache relies on that.
ULONG CQuorSvcCli::loadDevicesInfo(PVOID buffer)
{
    std::memset(buffer, 0, sizeof(QUOR_INFO_VIEW));
    HANDLE mutex = OpenMutexW(SYNCHRONIZE, FALSE, QUOR_INFO_VIEW_MUTEX_NAME);
    if (!mutex)
    {
        DM_LOG(L"CQuorSvcCli::loadDevicesInfo() Failed to open the mutex object. err=%d", GetLastError());
        return QUOR_CDM_SERVICE_UNAVAILABLE;
    }
    HANDLE mapping = OpenFileMappingW(FILE_MAP_READ, FALSE, QUOR_INFO_VIEW_MAPPING_NAME);
    if (!mapping)
    {
        DM_LOG(L"CQuorSvcCli::loadDevicesInfo() Failed to map. err=%d", GetLastError());
        CloseHandle(mutex);
        return QUOR_CDM_SERVICE_UNAVAILABLE;
    }
    ULONG result = QUOR_CDM_SERVICE_UNAVAILABLE;
    const void *view = MapViewOfFile(mapping, FILE_MAP_READ, 0, 0, sizeof(QUOR_INFO_VIEW));
    if (!view)
        DM_LOG(L"CQuorSvcCli::loadDevicesInfo() Failed to MapView. err=%d", GetLastError());
    else
    {
        // An owner that died without letting go still hands the mutex over. Bounded: any user may
        // wait on the mutex, and so keep it.
        DWORD wait = WaitForSingleObject(mutex, kRecordWaitMs);
        if (wait == WAIT_TIMEOUT)
            DM_LOG(L"CQuorSvcCli::loadDevicesInfo() Timed out waiting the object");
        else if (wait != WAIT_OBJECT_0 && wait != WAIT_ABANDONED)
            DM_LOG(L"CQuorSvcCli::loadDevicesInfo() Failed to wait the object");
        else
        {
            // Check and copy both happen while the mutex is held, so a writer that takes it cannot
            // change the record between them.
            if (std::memcmp(view, QUOR_INFO_VIEW_MAGIC, 4) == 0)
            {
                std::memcpy(buffer, view, sizeof(QUOR_INFO_VIEW));
                result = QUOR_CDM_OK;
            }
            else
                DM_LOG(L"CQuorSvcCli::loadDevicesInfo() Invalid signature on shared memory");
            // Only the branch that gained ownership may release; after a timeout this thread does
            // not own the mutex.
            ReleaseMutex(mutex);
        }
        UnmapViewOfFile(view);
    }
    CloseHandle(mapping);
    CloseHandle(mutex);
    return result;
}

// Sends one message, header then payload. TRUE means the pipe took the bytes, not that the service
// acted on them. The payload may be null when length is 0.
BOOL CQuorSvcCli::SendMessageToService(const void *payload, ULONG length)
{
    // Keeps the copy below inside the fixed stack buffer.
    if (length > QUOR_SVC_MSG_MAX_PAYLOAD)
        return FALSE;
    BYTE message[QUOR_SVC_MSG_MAX] = {};
    auto header = reinterpret_cast<PQUOR_SVC_MSG_HEADER>(message);
    std::memcpy(header->magic, QUOR_SVC_MSG_MAGIC, 4);
    header->length = length;
    std::memcpy(header->sender, QUOR_SVC_TAG_GUI, 4);
    std::memcpy(header->receiver, QUOR_SVC_TAG_SERVICE, 4);
    if (length)
        std::memcpy(message + sizeof(QUOR_SVC_MSG_HEADER), payload, length);

    HANDLE pipe = openRequestPipe();
    if (pipe == INVALID_HANDLE_VALUE)
    {
        // Saved before logging, which may itself change the last error.
        DWORD error = GetLastError();
        DM_LOG(L"CQuorSvcCli::SendMessageToService() Failed to open the pipe. err=%d", error);
        SetLastError(error); // the caller tells a missing service from a busy one by it
        return FALSE;
    }
    DWORD written = 0;
    BOOL sent = WriteFile(pipe, message, DWORD(sizeof(QUOR_SVC_MSG_HEADER) + length), &written, nullptr);
    if (sent)
        DM_LOG(L"CQuorSvcCli::SendMessageToService() Sent the new message . size=%d", written);
    else
        DM_LOG(L"CQuorSvcCli::SendMessageToService() Failed to send the message . err=%d", GetLastError());
    CloseHandle(pipe);
    return sent;
}

ULONG CQuorSvcCli::enableCache(CDiskDevice *nvcDisk, CDiskDevice **targets, BOOL *noService)
{
    if (noService)
        *noService = FALSE;
    DM_LOG(L"CQuorSvcCli::enableCache() IN: ");
    DM_LOG(L"CQuorSvcCli::enableCache() --- SendMessageToService(QUOR_SVC_MSG_NVC_START) ");
    ULONG result = QUOR_CDM_ENABLE_FAILED;
    static const char start[] = "1NVCSTART";
    if (!SendMessageToService(start, sizeof(start)))
    {
        if (noService && GetLastError() == ERROR_FILE_NOT_FOUND)
            *noService = TRUE;
    }
    else
    {
        static QUOR_INFO_VIEW record; // one caller at a time; too large for every stack
        bool enabled = false;
        // Ten rounds with one-second pauses take about 10 seconds when loads return at once. If
        // each load used its full 30-second mutex wait, it would be about 310.
        for (int round = 0; round < kEnableRounds && !enabled; ++round)
        {
            // The result can be ignored: a failed load leaves zeros, so the status reads 0 and the
            // loop goes on.
            loadDevicesInfo(&record);
            LONG coreStatus = 0;
            std::memcpy(&coreStatus, reinterpret_cast<const BYTE *>(&record) + kCoreStatusOffset,
                        sizeof(coreStatus));
            if (coreStatus > 1)
            {
                DM_LOG(L"CQuorSvcCli::enableCache() Enabled");
                enabled = true;
            }
            else
            {
                DM_LOG(L"CQuorSvcCli::enableCache() Not enabled. Wait for enabling cache");
                DiskCalls().Sleep(kEnableRoundMs);
            }
        }
        if (enabled)
        {
            addDisks();
            result = QUOR_CDM_OK;
        }
        else
            DM_LOG(L"CQuorSvcCli::enableCache() Timeout for enabling cache");
    }
    DM_LOG(L"CQuorSvcCli::enableCache() OUT: ");
    return result;
}

ULONG CQuorSvcCli::addDisks()
{
    DM_LOG(L"CQuorSvcCli::addDisks() num should be added = %d", 0);
    return 0;
}

// sizeof counts the terminating null, so 10 bytes go out for these 9 characters.
BOOL CQuorSvcCli::lockDump()
{
    static const char lock[] = "8LOCKDUMP";
    return SendMessageToService(lock, sizeof(lock));
}

BOOL CQuorSvcCli::unlockDump()
{
    static const char unlock[] = "7UNLOCKDUMP";
    return SendMessageToService(unlock, sizeof(unlock));
}
