// The cache service's named objects, served by a test in the service's place: the status record
// under its mutex, and the request pipe.
#pragma once

#include "quor_info_view.h"
#include "windows.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <vector>

namespace dmtest
{

class ServiceRecord
{
  public:
    ~ServiceRecord()
    {
        if (view)
            UnmapViewOfFile(view);
        if (mapping)
            CloseHandle(mapping);
        if (mutex)
            CloseHandle(mutex);
    }
    // The record, with its magic and core status.
    void publish(const char *magic = QUOR_INFO_VIEW_MAGIC, ULONG coreStatus = 2)
    {
        if (!mutex)
        {
            mutex = CreateMutexW(nullptr, FALSE, QUOR_INFO_VIEW_MUTEX_NAME);
            ASSERT_NE(mutex, nullptr) << GetLastError();
            mapping = CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0,
                                         sizeof(QUOR_INFO_VIEW), QUOR_INFO_VIEW_MAPPING_NAME);
            ASSERT_NE(mapping, nullptr) << GetLastError();
            view = static_cast<QUOR_INFO_VIEW *>(
                MapViewOfFile(mapping, FILE_MAP_WRITE, 0, 0, sizeof(QUOR_INFO_VIEW)));
            ASSERT_NE(view, nullptr);
        }
        std::memcpy(view->magic, magic, 4);
        view->ulVersion = QUOR_INFO_VIEW_VERSION;
        view->ulCoreStatus = coreStatus;
        view->lTailMark = QUOR_INFO_VIEW_TAIL_MARK;
    }

    HANDLE mutex = nullptr;
    HANDLE mapping = nullptr;
    QUOR_INFO_VIEW *view = nullptr;
};

// The request pipe as the service serves it: one instance, message mode.
class PipeServer
{
  public:
    PipeServer()
    {
        pipe = CreateNamedPipeW(QUOR_REQUEST_PIPE_NAME, PIPE_ACCESS_DUPLEX,
                                PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE | PIPE_WAIT, 1, QUOR_SVC_MSG_MAX,
                                QUOR_SVC_MSG_MAX, 1000, nullptr);
        EXPECT_NE(pipe, INVALID_HANDLE_VALUE) << GetLastError();
    }
    ~PipeServer()
    {
        if (pipe != INVALID_HANDLE_VALUE)
            CloseHandle(pipe);
    }
    // Connects the next client and reads its message; `check` runs while impersonating it.
    std::vector<BYTE> receive(std::function<void()> check = {})
    {
        ConnectNamedPipe(pipe, nullptr);
        std::vector<BYTE> message(256);
        DWORD read = 0;
        if (!ReadFile(pipe, message.data(), DWORD(message.size()), &read, nullptr))
            read = 0;
        message.resize(read);
        if (check && ImpersonateNamedPipeClient(pipe))
        {
            check();
            RevertToSelf();
        }
        DisconnectNamedPipe(pipe);
        return message;
    }
    HANDLE pipe = INVALID_HANDLE_VALUE;
};

} // namespace dmtest
