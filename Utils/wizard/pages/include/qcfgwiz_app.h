// The wizard library's application object: the user-interface language of its dialogs and strings,
// and the debug flag that makes chosen disks count as solid-state.
#pragma once

#include "afxwin.h"
#include "mui_resource.h"

class CQcfgwizDebug
{
  public:
    DWORD m_dwQuorSetupDebugFlag = 0;
};

class CQcfgwizApp : public CWinApp, public CMuiResource, public CQcfgwizDebug
{
  public:
    CQcfgwizApp();
    ~CQcfgwizApp() override;
    BOOL InitInstance() override;
    int ExitInstance() override;
};
