// The two dialogs that cover slow disk work. CProgressDlg (412) is never shown: it is a modal loop
// that keeps its owner disabled while a worker reloads and evaluates the disks, optionally runs the
// system check and the benchmark, and it keeps its bar and status text up to date all the same.
// CShrinkProgressDlg (414) shows a volume shrink that the caller started, polling it once a second.
#pragma once

#include "afxwin.h"
#include "process.h"
#include "setup_device_setting.h"
#include "wizard_defs.h"

class CProgressDlg : public CDialog
{
  public:
    explicit CProgressDlg(CWnd *parent = nullptr);
    ~CProgressDlg() override;

    // What the starter sets before DoModal.
    void setSetting(CSetupDeviceSetting *setting)
    {
        m_pSetting = setting;
    }
    void setFlags(ULONG flags)
    {
        m_ulFlags = flags;
    }
    void setCaption(LPCWSTR caption)
    {
        m_strCaption = caption;
    }

    HANDLE m_hWorkerThread;
    HANDLE m_hCancelEvent;
    HANDLE m_hBenchDoneEvent;
    CProgressCtrl m_ctrlProgress;
    CSetupDeviceSetting *m_pSetting;
    ULONG m_ulCurrentDisk;
    ULONG m_ulFlags;
    CString m_strCaption;

  protected:
    void DoDataExchange(CDataExchange *pDX) override;
    BOOL OnInitDialog() override;
    void OnCancel() override;
    LRESULT OnEndWorker(WPARAM wParam, LPARAM lParam);
    LRESULT OnProgressMeasure(WPARAM wParam, LPARAM lParam);
    void OnWindowPosChanging(WINDOWPOS *pos);

    BOOL startWorker();
    static unsigned __stdcall threadWorker(void *context);
    ULONG runWorker();
    void setPos(int position);
    void setStatus(LPCWSTR text);
    BOOL cancelled() const;

    DECLARE_MESSAGE_MAP()
};

class CShrinkProgressDlg : public CDialog
{
  public:
    explicit CShrinkProgressDlg(CWnd *parent = nullptr);
    ~CShrinkProgressDlg() override;

    CSetupDeviceMgr m_mgr;
    CProgressCtrl m_ctrlProgress;
    IVdsAsync *m_pAsync; // written by m_mgr.startShrinkVolume
    UINT_PTR m_nTimer;
    ULONG m_ulResult; // 1 once the shrink completed

  protected:
    void DoDataExchange(CDataExchange *pDX) override;
    BOOL OnInitDialog() override;
    // Refused while the shrink runs: the disk service cannot take a shrink back, and a dialog gone
    // would leave the volume half shrunk with nobody to tell.
    void OnCancel() override;
    void OnTimer(UINT_PTR id);

    DECLARE_MESSAGE_MAP()
};
