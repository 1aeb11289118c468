// Framework handles and the enumerations shared by the framework's calls.
//
// A handle is an opaque pointer to a framework object. WDFOBJECT is untyped so that every typed
// handle converts to it, as the callers of WdfObjectDelete and of the context accessors expect; the
// typed handles are distinct types so that a WDFMEMORY is never passed where a WDFCOLLECTION belongs.
// A handle stays usable until its object is deleted; references keep the object's memory (its
// contexts) readable after that, and any use of a destroyed object is a violation.
#pragma once

#include "ntddk.h"

typedef PVOID WDFOBJECT, *PWDFOBJECT;
typedef PVOID WDFCONTEXT;

#define PEL_WDF_DECLARE_HANDLE(name)                                                                         \
    struct name##__;                                                                                         \
    typedef struct name##__ *name, **P##name

PEL_WDF_DECLARE_HANDLE(WDFDRIVER);
PEL_WDF_DECLARE_HANDLE(WDFDEVICE);
PEL_WDF_DECLARE_HANDLE(WDFQUEUE);
PEL_WDF_DECLARE_HANDLE(WDFREQUEST);
PEL_WDF_DECLARE_HANDLE(WDFMEMORY);
PEL_WDF_DECLARE_HANDLE(WDFCOLLECTION);
PEL_WDF_DECLARE_HANDLE(WDFWAITLOCK);
PEL_WDF_DECLARE_HANDLE(WDFSPINLOCK);
PEL_WDF_DECLARE_HANDLE(WDFWORKITEM);
PEL_WDF_DECLARE_HANDLE(WDFIOTARGET);
PEL_WDF_DECLARE_HANDLE(WDFFILEOBJECT);
PEL_WDF_DECLARE_HANDLE(WDFKEY);
PEL_WDF_DECLARE_HANDLE(WDFSTRING);
PEL_WDF_DECLARE_HANDLE(WDFCMRESLIST);
PEL_WDF_DECLARE_HANDLE(WDFLOOKASIDE);

// The device-init record the framework hands to EvtDriverDeviceAdd; its calls come with devices.
typedef struct WDFDEVICE_INIT WDFDEVICE_INIT, *PWDFDEVICE_INIT;

#define WDF_NO_HANDLE NULL
#define WDF_NO_OBJECT_ATTRIBUTES NULL
#define WDF_NO_CONTEXT NULL
#define WDF_NO_EVENT_CALLBACK NULL
#define WDF_NO_SEND_OPTIONS NULL

typedef enum _WDF_TRI_STATE : int
{
    WdfFalse = FALSE,
    WdfTrue = TRUE,
    WdfUseDefault = 2,
} WDF_TRI_STATE, *PWDF_TRI_STATE;

// A fixed underlying type: a value out of range is a driver error to report, not undefined behaviour.
typedef enum _WDF_EXECUTION_LEVEL : int
{
    WdfExecutionLevelInvalid = 0,
    WdfExecutionLevelInheritFromParent,
    WdfExecutionLevelPassive,
    WdfExecutionLevelDispatch,
} WDF_EXECUTION_LEVEL;

typedef enum _WDF_SYNCHRONIZATION_SCOPE : int
{
    WdfSynchronizationScopeInvalid = 0,
    WdfSynchronizationScopeInheritFromParent,
    WdfSynchronizationScopeDevice,
    WdfSynchronizationScopeQueue,
    WdfSynchronizationScopeNone,
} WDF_SYNCHRONIZATION_SCOPE;
