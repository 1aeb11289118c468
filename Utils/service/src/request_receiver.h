// CRequestReceiver: the server of the service's request pipe. It takes one message per connection,
// checks it, queues a copy for the worker and signals the worker's message event. It also sends the
// service's own notification to the client notification pipe.
#pragma once

#include "quor_info_view.h"
#include "quor_thread.h"

class CRequestReceiver : public CQuorThread
{
  public:
    CRequestReceiver() = default;
    ~CRequestReceiver() override;

    // Closes the pipe and the connect event and frees what is still queued, after the thread.
    void Terminate() override;
    // The argument is the event to signal for each message: 0 or an error code.
    DWORD Initialize(LPVOID messageEvent) override;
    DWORD Run(LPVOID messageEvent) override;
    // The oldest queued message (header and payload), which the caller frees with free(); or NULL.
    virtual PQUOR_SVC_MSG_HEADER PopMessage();
    // One message "QSVC" to "QTSK" with the payload to the notification pipe.
    virtual BOOL SendMessageToClient(const void *payload, DWORD length);

  private:
    void post(const UCHAR *message, size_t length);
    void freeQueue();

    HANDLE m_messageEvent = nullptr;
    HANDLE m_connectEvent = nullptr;
    HANDLE m_pipe = INVALID_HANDLE_VALUE;
    PQUOR_SVC_MSG_HEADER *m_queue = nullptr;
    ULONG m_count = 0;
    ULONG m_capacity = 0;
    CRITICAL_SECTION m_queueLock{};
    bool m_lockReady = false;
};
