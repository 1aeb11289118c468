// CWorker: the service's working thread. It follows the cache driver's state through the driver
// control library, tells the driver once per boot that Windows has finished booting, adds the target
// disk chosen at setup, publishes the status record QUOR_INFO_VIEW, acts on the request pipe's
// messages and on power events, and once the setup target is handled disables and stops its own
// service.
//
// Only the worker thread touches the model and the record; the driver library's callback thread
// and the service control manager's thread only signal its events (the power state under the
// worker lock).
#pragma once

#include "qdrv_imports.h"
#include "quor_info_view.h"
#include "quor_thread.h"
#include "request_receiver.h"

#include <atomic>
#include <string>

class CWorker : public CQuorThread
{
  public:
    CWorker();
    ~CWorker() override;

    void Terminate() override;
    // The argument is the service's started event, signalled once start-up has ended either way.
    DWORD Initialize(LPVOID startedEvent) override;
    void StopThread() override;
    DWORD Run(LPVOID startedEvent) override;

    // The driver control library to use, by its ordinal table: FALSE when a function is missing.
    BOOL BindDriverLibrary(const PEL_ORDINAL_EXPORT *table);
    // Set once the start-up routine has returned, whatever its result.
    BOOL IsRunning() const
    {
        return m_running.load() != 0;
    }
    // A manual-reset event set once the manager has the service's RUNNING report: the self-stop
    // waits for it. Without one (the worker run alone) it does not wait.
    void SetRunningReportedEvent(HANDLE event)
    {
        m_runningReported = event;
    }

    // The driver library's status-changed callback (the user pointer is the registration context).
    static VOID ReceiveEvent(ULONG status, ULONG kind, PVOID context);
    // From the service control manager's thread: suspend and resume.
    DWORD PowerManagement(DWORD eventType, LPVOID eventData);

    // Start-up: 0, or 1 when a part of it failed.
    DWORD RunInit();
    BOOL IsWindowsBooted();
    DWORD GetBootCompleteTrigger();
    BOOL addTargets();
    BOOL IsTargetAdded();
    BOOL MarkTargetAdded();
    BOOL getWaitingAddTarget(std::wstring *name);
    // The setup's target is in the driver's cache map: the proof that a marked add took place.
    BOOL isTargetCached(const std::wstring &name);
    DWORD getDefaultAreaFlags();
    // Releases whatever RunInit made, however far it came.
    void TermInfoView();

    // The status record and the driver's status.
    BOOL InitializeInfoView();
    ULONG UpdateInfoView(BOOL mutexHeld);
    ULONG UpdateDriverStatus();
    ULONG LoadNvcMap();
    BOOL GetCoreConfig();
    void UpdateStats(ULONG reason);

    // One queued message (header and payload, `size` bytes).
    void HandleMessage(const QUOR_SVC_MSG_HEADER *message, size_t size);

    ULONG ServiceStatus() const
    {
        return m_serviceStatus;
    }
    ULONG MaxS3S4DetectWait() const
    {
        return m_maxS3S4DetectWait;
    }
    const QUOR_STATISTICS &Statistics() const
    {
        return m_statistics;
    }
    const QUOR_NVC_CONFIG &NvcConfig() const
    {
        return m_nvcConfig;
    }
    const UCHAR *NvcMap() const
    {
        return m_nvcMap;
    }

  private:
    struct CallbackContext
    {
        CWorker *worker;
        ULONG kind;
    };

    void buildNvcExtract();
    void reportDeletedData();
    // FALSE when a stop ended the boot wait.
    BOOL notifyBootComplete();
    void onStatusChanged();
    void onPowerEvent();
    void waitResumeSettled();
    void disableService();
    void stopService();
    void deleteDriverDelay();
    BOOL isRamOnly();
    void writeStatusEvents(ULONG previous, ULONG status);

    std::atomic<LONG> m_running{0};
    HANDLE m_startedEvent = nullptr;
    HANDLE m_runningReported = nullptr;
    CRequestReceiver m_receiver;
    HANDLE m_messageEvent = nullptr;
    HANDLE m_powerEvent = nullptr;
    HANDLE m_statusEvent = nullptr;
    PQDRV_EVENT_REGISTRATION m_registration = nullptr;
    CallbackContext m_callbackContext{};
    DWORD m_bootTrigger = 0;
    DWORD m_bootDelay = 0;
    DWORD m_startTick = 0;
    ULONG m_maxS3S4DetectWait = 15;
    CRITICAL_SECTION m_lock{};
    ULONGLONG m_suspendTick = 0;
    ULONGLONG m_resumeTick = 0;
    LONG m_suspending = 0;
    BOOL m_statusLogging = FALSE;
    BOOL m_firstReported = FALSE;
    // The setup's target is cached, or there is none: the service's one-time work is done.
    BOOL m_targetConfirmed = FALSE;

    QDRV_IMPORTS m_drv{};
    ULONG m_serviceStatus = QUOR_SVC_STATUS_UNKNOWN;
    QB_DRIVER_INFO m_driverInfo{}; // the 32-byte base only
    UCHAR *m_nvcMap = nullptr;
    QUOR_NVC_EXTRACT m_nvcExtract{};
    QUOR_NVC_CONFIG m_nvcConfig{};
    QUOR_STATISTICS m_statistics{};
    DWORD m_statisticsTick = 0;
    LONG m_tailMark = QUOR_INFO_VIEW_TAIL_MARK;
    UCHAR m_tail[24] = {};
    HANDLE m_infoMutex = nullptr;
    HANDLE m_infoMapping = nullptr;
    PQUOR_INFO_VIEW m_infoView = nullptr;
};
