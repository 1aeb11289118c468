// WMI, as far as the product uses it: the locator, a connection to a namespace and a query whose
// enumerator hands out objects; in root\cimv2 the boot-completion probe's Win32_Service, in the
// volume-encryption namespace Win32_EncryptableVolume with its GetConversionStatus method.
//
// The machine's WMI answers only once Windows has finished starting: until the kernel host has
// started the automatic services and the machine's WMI delay (machine.json "wmi_delay_seconds",
// default 0) has passed since, ExecQuery fails with WBEM_E_FAILED (ConnectServer succeeds); ExecQuery on a
// class it does not know is WBEM_E_INVALID_CLASS, a language other than "WQL" WBEM_E_INVALID_QUERY_TYPE. Each
// step is a fault point: "IWbemLocator::ConnectServer", "IWbemServices::ExecQuery",
// "IEnumWbemClassObject::Next" (the failure status is the HRESULT).
#pragma once

#include "oaidl.h"
#include "objbase.h"
#include "oleauto.h"

typedef long CIMTYPE;
#define CIM_SINT32 3
#define CIM_STRING 8

#define WBEM_INFINITE 0xFFFFFFFF
#define WBEM_FLAG_RETURN_IMMEDIATELY 0x10
#define WBEM_FLAG_FORWARD_ONLY 0x20
#define WBEM_FLAG_CONNECT_USE_MAX_WAIT 0x80

#define WBEM_S_NO_ERROR ((HRESULT)0)
#define WBEM_S_FALSE ((HRESULT)1)
#define WBEM_S_TIMEDOUT ((HRESULT)0x40004L)
#define WBEM_E_FAILED ((HRESULT)0x80041001L)
#define WBEM_E_NOT_FOUND ((HRESULT)0x80041002L)
#define WBEM_E_ACCESS_DENIED ((HRESULT)0x80041003L)
#define WBEM_E_INVALID_PARAMETER ((HRESULT)0x80041008L)
#define WBEM_E_INVALID_CLASS ((HRESULT)0x80041010L)
#define WBEM_E_INVALID_NAMESPACE ((HRESULT)0x8004100EL)
#define WBEM_E_INVALID_QUERY ((HRESULT)0x80041017L)
#define WBEM_E_INVALID_QUERY_TYPE ((HRESULT)0x80041018L)
#define WBEM_E_INVALID_OBJECT_PATH ((HRESULT)0x8004103AL)
#define WBEM_E_INVALID_METHOD ((HRESULT)0x8004102EL)
// The volume is locked (BitLocker).
#define FVE_E_LOCKED_VOLUME ((HRESULT)0x80310000L)

struct IWbemContext : IUnknown
{
  protected:
    ~IWbemContext() = default;
};

struct IWbemClassObject : IUnknown
{
    // The property's value (the caller clears it); WBEM_E_NOT_FOUND for a name the object lacks.
    virtual HRESULT STDMETHODCALLTYPE Get(LPCWSTR wszName, LONG lFlags, VARIANT *pVal, CIMTYPE *pType,
                                          LONG *plFlavor) = 0;

  protected:
    ~IWbemClassObject() = default;
};

struct IEnumWbemClassObject : IUnknown
{
    // Up to uCount objects into apObjects; S_OK when all came, WBEM_S_FALSE when fewer (the end).
    virtual HRESULT STDMETHODCALLTYPE Next(LONG lTimeout, ULONG uCount, IWbemClassObject **apObjects,
                                           ULONG *puReturned) = 0;

  protected:
    ~IEnumWbemClassObject() = default;
};

struct IWbemCallResult;

struct IWbemServices : IUnknown
{
    virtual HRESULT STDMETHODCALLTYPE ExecQuery(const BSTR strQueryLanguage, const BSTR strQuery, LONG lFlags,
                                                IWbemContext *pCtx, IEnumWbemClassObject **ppEnum) = 0;
    // strObjectPath "Class.Key='value'" with WMI's escaping (a backslash before a backslash or a
    // quote); WBEM_E_INVALID_OBJECT_PATH for a path that does not parse, WBEM_E_NOT_FOUND for no
    // such object, WBEM_E_INVALID_METHOD for a method the class lacks. Synchronous only
    // (ppCallResult must be NULL).
    virtual HRESULT STDMETHODCALLTYPE ExecMethod(const BSTR strObjectPath, const BSTR strMethodName,
                                                 LONG lFlags, IWbemContext *pCtx, IWbemClassObject *pInParams,
                                                 IWbemClassObject **ppOutParams,
                                                 IWbemCallResult **ppCallResult) = 0;

  protected:
    ~IWbemServices() = default;
};

struct IWbemLocator : IUnknown
{
    // strNetworkResource "ROOT\CIMV2" or "ROOT\CIMV2\Security\MicrosoftVolumeEncryption", with or
    // without "\\.\" (any case); another namespace is WBEM_E_INVALID_NAMESPACE. The user, password and
    // authority must be NULL (the caller's own credentials), else WBEM_E_ACCESS_DENIED.
    virtual HRESULT STDMETHODCALLTYPE ConnectServer(const BSTR strNetworkResource, const BSTR strUser,
                                                    const BSTR strPassword, const BSTR strLocale,
                                                    LONG lSecurityFlags, const BSTR strAuthority,
                                                    IWbemContext *pCtx, IWbemServices **ppNamespace) = 0;

  protected:
    ~IWbemLocator() = default;
};

extern const CLSID CLSID_WbemLocator;
extern const IID IID_IWbemLocator;
extern const IID IID_IWbemServices;
extern const IID IID_IEnumWbemClassObject;
extern const IID IID_IWbemClassObject;

// The volumes of the encryption namespace: every volume with a drive letter, its DeviceID the
// volume's "\\?\Volume{GUID}\" name. Its conversion status (GetConversionStatus's
// "ConversionStatus", 0 fully decrypted) comes from machine.json:
//   "encryptable_volumes": {"C:": {"conversion_status": 1}, "D:": {"locked": true}}
// A locked volume's GetConversionStatus answers ReturnValue FVE_E_LOCKED_VOLUME, and reading its
// "ConversionStatus" fails with that code. Fault point "IWbemServices::ExecMethod" (qualifier: the
// object path).
