// COM, as far as the product uses it: apartments per thread, and CoCreateInstance of the platform's
// own in-process classes (no registry of classes, no marshalling: every object lives in the caller's
// process and is called directly).
#pragma once

#include "guiddef.h"
#include "ntdef.h"
#include "winerror.h"

typedef const GUID &REFIID;
typedef const GUID &REFCLSID;

#define STDMETHODCALLTYPE
#define COINIT_MULTITHREADED 0x0
#define COINIT_APARTMENTTHREADED 0x2
#define COINIT_DISABLE_OLE1DDE 0x4
#define COINIT_SPEED_OVER_MEMORY 0x8

#define CLSCTX_INPROC_SERVER 0x1
#define CLSCTX_INPROC_HANDLER 0x2
#define CLSCTX_LOCAL_SERVER 0x4
#define CLSCTX_REMOTE_SERVER 0x10
#define CLSCTX_ALL (CLSCTX_INPROC_SERVER | CLSCTX_INPROC_HANDLER | CLSCTX_LOCAL_SERVER | CLSCTX_REMOTE_SERVER)

typedef struct IUnknown *LPUNKNOWN;

struct IUnknown
{
    virtual HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void **ppvObject) = 0;
    virtual ULONG STDMETHODCALLTYPE AddRef() = 0;
    virtual ULONG STDMETHODCALLTYPE Release() = 0;

  protected:
    ~IUnknown() = default;
};

extern const IID IID_IUnknown;

// RPC_E_TOO_LATE: the process's COM security is already set.
#define RPC_E_TOO_LATE ((HRESULT)0x80010119L)

#define RPC_C_AUTHN_NONE 0
#define RPC_C_AUTHN_WINNT 10
#define RPC_C_AUTHN_DEFAULT 0xFFFFFFFF
#define RPC_C_AUTHZ_NONE 0
#define RPC_C_AUTHN_LEVEL_DEFAULT 0
#define RPC_C_AUTHN_LEVEL_NONE 1
#define RPC_C_AUTHN_LEVEL_CONNECT 2
#define RPC_C_AUTHN_LEVEL_CALL 3
#define RPC_C_AUTHN_LEVEL_PKT_PRIVACY 6
#define RPC_C_IMP_LEVEL_DEFAULT 0
#define RPC_C_IMP_LEVEL_IDENTIFY 2
#define RPC_C_IMP_LEVEL_IMPERSONATE 3
#define EOAC_NONE 0
#define COLE_DEFAULT_PRINCIPAL ((WCHAR *)(INT_PTR)-1)

// S_OK for the thread's first call, S_FALSE for a further one of the same model (each needs its
// CoUninitialize), RPC_E_CHANGED_MODE for the other model (which needs none). Fault point
// "CoInitializeEx".
HRESULT WINAPI CoInitializeEx(LPVOID pvReserved, DWORD dwCoInit);
// Undoes one successful CoInitializeEx of the thread; one too many does nothing.
void WINAPI CoUninitialize();
// A thread that has not initialised COM belongs to the process's multithreaded apartment while some
// thread of the process holds it (CoInitializeEx with COINIT_MULTITHREADED), as on Windows.
//
// CO_E_NOTINITIALIZED on a thread outside every apartment; REGDB_E_CLASSNOTREG for a class the
// platform does not have, or a context the class does not serve (WMI's locator: in-process; the
// disk service's loader: a local server, run in the caller's process); E_NOINTERFACE. Fault point
// "CoCreateInstance" (qualifier: the class's GUID text).
HRESULT WINAPI CoCreateInstance(REFCLSID rclsid, LPUNKNOWN pUnkOuter, DWORD dwClsContext, REFIID riid,
                                LPVOID *ppv);

// The process's COM security, once: RPC_E_TOO_LATE for every later call; CO_E_NOTINITIALIZED
// outside every apartment. The authentication list and descriptor must be NULL (E_INVALIDARG).
HRESULT WINAPI CoInitializeSecurity(void *pSecDesc, LONG cAuthSvc, void *asAuthSvc, void *pReserved1,
                                    DWORD dwAuthnLevel, DWORD dwImpLevel, void *pAuthList,
                                    DWORD dwCapabilities, void *pReserved3);
// The platform's objects are called directly, so a blanket is only checked: E_INVALIDARG without a
// proxy or with an unknown level, else S_OK.
HRESULT WINAPI CoSetProxyBlanket(IUnknown *pProxy, DWORD dwAuthnSvc, DWORD dwAuthzSvc,
                                 WCHAR *pServerPrincName, DWORD dwAuthnLevel, DWORD dwImpLevel,
                                 void *pAuthInfo, DWORD dwCapabilities);
