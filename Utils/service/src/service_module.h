// CServiceModule: the service program's one module. It registers with the service control manager,
// reports the service status, forwards the controls to the worker, and runs the same service in a
// console for diagnosis. The real work runs on the embedded worker's thread.
#pragma once

#include "worker.h"

#include "winsvc.h"

class CServiceModule
{
  public:
    // The one module of the process: the static entries below reach it.
    CServiceModule();
    virtual ~CServiceModule();
    CServiceModule(const CServiceModule &) = delete;
    CServiceModule &operator=(const CServiceModule &) = delete;

    static void WINAPI _ServiceMain(DWORD argc, LPWSTR *argv);
    static DWORD WINAPI _HandlerEx(DWORD control, DWORD eventType, LPVOID eventData, LPVOID context);
    static BOOL WINAPI ConsoleCtrlHandler(DWORD controlType);

    void ServiceMain(DWORD argc, LPWSTR *argv);
    DWORD HandlerEx(DWORD control, DWORD eventType, LPVOID eventData);
    void SetServiceStatus(DWORD state);
    void Run();
    DWORD RunInit();
    void RunStop();
    void RunTerm();
    BOOL Install();
    BOOL Uninstall();

    CWorker &Worker()
    {
        return m_worker;
    }
    SERVICE_STATUS Status() const
    {
        return m_status;
    }

  private:
    void stopPending();

    CWorker m_worker;
    SERVICE_STATUS_HANDLE m_hServiceStatus = nullptr;
    SERVICE_STATUS m_status{SERVICE_WIN32_OWN_PROCESS, SERVICE_STOPPED, 0x45, 0, 0, 0, 0};
    HANDLE m_hStartedEvent = nullptr;
    HANDLE m_hRunningEvent = nullptr;
};

// The program's entry: command line, single-instance mutex, dispatcher or console run. The exit code.
int ServiceWMain(int argc, wchar_t **argv);
