// The wizard library's application object.
#include "qcfgwiz_app.h"

#include "debug_log.h"
#include "model_env.h"
#include "plat/ui/resources.h"

// Sets the debug flag in the constructor, before InitInstance writes its ENTER line, and calls
// initLang with this object's module once the base class is initialized; ExitInstance logs the
// base class's result before returning it.
CQcfgwizApp::CQcfgwizApp()
{
    m_dwQuorSetupDebugFlag = ReadQuorSetupDebugFlag();
    SetQuorSetupDebugFlag(m_dwQuorSetupDebugFlag);
}

CQcfgwizApp::~CQcfgwizApp() = default;

BOOL CQcfgwizApp::InitInstance()
{
    WriteDebugLog(L"[ Qcfgwiz ENTER ]: %s", GetCommandLineW());
    CWinApp::InitInstance();
    initLang(plat::ui::res::moduleOf(this), RT_STRING, MAKEINTRESOURCEW(501));
    return TRUE;
}

int CQcfgwizApp::ExitInstance()
{
    int result = CWinApp::ExitInstance();
    WriteDebugLog(L"[ Qcfgwiz EXIT = %d ]: %s", result, GetCommandLineW());
    return result;
}
