// The Task Scheduler 2.0 classes, as in-process objects: a service object connected to this
// machine, its root folder "\" (the only folder), task definitions built through their parts, and
// registered tasks.
//
// Registered tasks live in the machine folder's tasks.json, so they survive restarts (`pcsim
// tasks` shows them). Registering and deleting need an administrator: E_ACCESSDENIED for anyone
// else. A task is registered for a principal: a group with TASK_LOGON_GROUP ("Builtin\Users",
// "Users" or "S-1-5-32-545"; an account that does not resolve is
// HRESULT_FROM_WIN32(ERROR_NONE_MAPPED)). When `pcsim logon add USER` logs a user on, each enabled
// task with an enabled logon trigger runs its program actions after the trigger's delay, as that
// user, in the user's session. Durations are ISO 8601 ("PT5S", "PT1H30M", "P1D", "PT0S"); a text that
// is not one is E_INVALIDARG where it is put. Interfaces derive from IUnknown alone.
#pragma once

#include "oaidl.h"
#include "objbase.h"

extern const CLSID CLSID_TaskScheduler;
extern const IID IID_ITaskService;
extern const IID IID_ITaskFolder;
extern const IID IID_ITaskDefinition;
extern const IID IID_IRegistrationInfo;
extern const IID IID_IPrincipal;
extern const IID IID_ITaskSettings;
extern const IID IID_IIdleSettings;
extern const IID IID_ITriggerCollection;
extern const IID IID_ITrigger;
extern const IID IID_ILogonTrigger;
extern const IID IID_IActionCollection;
extern const IID IID_IAction;
extern const IID IID_IExecAction;
extern const IID IID_IRegisteredTask;

typedef enum _TASK_RUNLEVEL
{
    TASK_RUNLEVEL_LUA = 0,
    TASK_RUNLEVEL_HIGHEST = 1
} TASK_RUNLEVEL_TYPE;

typedef enum _TASK_LOGON_TYPE
{
    TASK_LOGON_NONE = 0,
    TASK_LOGON_PASSWORD = 1,
    TASK_LOGON_S4U = 2,
    TASK_LOGON_INTERACTIVE_TOKEN = 3,
    TASK_LOGON_GROUP = 4,
    TASK_LOGON_SERVICE_ACCOUNT = 5,
    TASK_LOGON_INTERACTIVE_TOKEN_OR_PASSWORD = 6
} TASK_LOGON_TYPE;

typedef enum _TASK_INSTANCES_POLICY
{
    TASK_INSTANCES_PARALLEL = 0,
    TASK_INSTANCES_QUEUE = 1,
    TASK_INSTANCES_IGNORE_NEW = 2,
    TASK_INSTANCES_STOP_EXISTING = 3
} TASK_INSTANCES_POLICY;

typedef enum _TASK_TRIGGER_TYPE2
{
    TASK_TRIGGER_EVENT = 0,
    TASK_TRIGGER_TIME = 1,
    TASK_TRIGGER_DAILY = 2,
    TASK_TRIGGER_BOOT = 8,
    TASK_TRIGGER_LOGON = 9,
} TASK_TRIGGER_TYPE2;

typedef enum _TASK_ACTION_TYPE
{
    TASK_ACTION_EXEC = 0,
} TASK_ACTION_TYPE;

typedef enum _TASK_CREATION
{
    TASK_VALIDATE_ONLY = 0x1,
    TASK_CREATE = 0x2,
    TASK_UPDATE = 0x4,
    TASK_CREATE_OR_UPDATE = 0x6,
    TASK_DISABLE = 0x8,
} TASK_CREATION;

struct IRegistrationInfo : IUnknown
{
    virtual HRESULT STDMETHODCALLTYPE get_Author(BSTR *pAuthor) = 0;
    virtual HRESULT STDMETHODCALLTYPE put_Author(BSTR author) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_Description(BSTR *pDescription) = 0;
    virtual HRESULT STDMETHODCALLTYPE put_Description(BSTR description) = 0;
};

struct IPrincipal : IUnknown
{
    virtual HRESULT STDMETHODCALLTYPE get_Id(BSTR *pId) = 0;
    virtual HRESULT STDMETHODCALLTYPE put_Id(BSTR id) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_RunLevel(TASK_RUNLEVEL_TYPE *pRunLevel) = 0;
    virtual HRESULT STDMETHODCALLTYPE put_RunLevel(TASK_RUNLEVEL_TYPE runLevel) = 0;
};

struct IIdleSettings : IUnknown
{
    virtual HRESULT STDMETHODCALLTYPE put_IdleDuration(BSTR delay) = 0;
    virtual HRESULT STDMETHODCALLTYPE put_WaitTimeout(BSTR timeout) = 0;
    virtual HRESULT STDMETHODCALLTYPE put_StopOnIdleEnd(VARIANT_BOOL stop) = 0;
    virtual HRESULT STDMETHODCALLTYPE put_RestartOnIdle(VARIANT_BOOL restart) = 0;
};

struct ITaskSettings : IUnknown
{
    virtual HRESULT STDMETHODCALLTYPE put_AllowDemandStart(VARIANT_BOOL allow) = 0;
    virtual HRESULT STDMETHODCALLTYPE put_RestartInterval(BSTR interval) = 0;
    virtual HRESULT STDMETHODCALLTYPE put_RestartCount(int count) = 0;
    virtual HRESULT STDMETHODCALLTYPE put_MultipleInstances(TASK_INSTANCES_POLICY policy) = 0;
    virtual HRESULT STDMETHODCALLTYPE put_StopIfGoingOnBatteries(VARIANT_BOOL stop) = 0;
    virtual HRESULT STDMETHODCALLTYPE put_DisallowStartIfOnBatteries(VARIANT_BOOL disallow) = 0;
    virtual HRESULT STDMETHODCALLTYPE put_AllowHardTerminate(VARIANT_BOOL allow) = 0;
    virtual HRESULT STDMETHODCALLTYPE put_StartWhenAvailable(VARIANT_BOOL start) = 0;
    virtual HRESULT STDMETHODCALLTYPE put_RunOnlyIfNetworkAvailable(VARIANT_BOOL run) = 0;
    virtual HRESULT STDMETHODCALLTYPE put_ExecutionTimeLimit(BSTR limit) = 0;
    virtual HRESULT STDMETHODCALLTYPE put_Enabled(VARIANT_BOOL enabled) = 0;
    virtual HRESULT STDMETHODCALLTYPE put_Hidden(VARIANT_BOOL hidden) = 0;
    virtual HRESULT STDMETHODCALLTYPE put_RunOnlyIfIdle(VARIANT_BOOL run) = 0;
    virtual HRESULT STDMETHODCALLTYPE put_WakeToRun(VARIANT_BOOL wake) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_IdleSettings(IIdleSettings **ppIdleSettings) = 0;
};

struct ITrigger : IUnknown
{
    virtual HRESULT STDMETHODCALLTYPE get_Type(TASK_TRIGGER_TYPE2 *pType) = 0;
    virtual HRESULT STDMETHODCALLTYPE put_Id(BSTR id) = 0;
    virtual HRESULT STDMETHODCALLTYPE put_Enabled(VARIANT_BOOL enabled) = 0;
};

struct ILogonTrigger : ITrigger
{
    virtual HRESULT STDMETHODCALLTYPE put_Delay(BSTR delay) = 0;
    // Only this user's logons ("" or none: anyone's).
    virtual HRESULT STDMETHODCALLTYPE put_UserId(BSTR user) = 0;
};

struct ITriggerCollection : IUnknown
{
    virtual HRESULT STDMETHODCALLTYPE get_Count(LONG *pCount) = 0;
    // TASK_TRIGGER_LOGON only; other kinds are E_NOTIMPL here.
    virtual HRESULT STDMETHODCALLTYPE Create(TASK_TRIGGER_TYPE2 type, ITrigger **ppTrigger) = 0;
};

struct IAction : IUnknown
{
    virtual HRESULT STDMETHODCALLTYPE get_Type(TASK_ACTION_TYPE *pType) = 0;
};

struct IExecAction : IAction
{
    virtual HRESULT STDMETHODCALLTYPE get_Path(BSTR *pPath) = 0;
    virtual HRESULT STDMETHODCALLTYPE put_Path(BSTR path) = 0;
    virtual HRESULT STDMETHODCALLTYPE put_Arguments(BSTR arguments) = 0;
    virtual HRESULT STDMETHODCALLTYPE put_WorkingDirectory(BSTR directory) = 0;
};

struct IActionCollection : IUnknown
{
    virtual HRESULT STDMETHODCALLTYPE get_Count(LONG *pCount) = 0;
    virtual HRESULT STDMETHODCALLTYPE Create(TASK_ACTION_TYPE type, IAction **ppAction) = 0;
};

struct ITaskDefinition : IUnknown
{
    virtual HRESULT STDMETHODCALLTYPE get_RegistrationInfo(IRegistrationInfo **ppRegistrationInfo) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_Principal(IPrincipal **ppPrincipal) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_Settings(ITaskSettings **ppSettings) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_Triggers(ITriggerCollection **ppTriggers) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_Actions(IActionCollection **ppActions) = 0;
};

struct IRegisteredTask : IUnknown
{
    virtual HRESULT STDMETHODCALLTYPE get_Name(BSTR *pName) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_Path(BSTR *pPath) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_Enabled(VARIANT_BOOL *pEnabled) = 0;
};

struct ITaskFolder : IUnknown
{
    virtual HRESULT STDMETHODCALLTYPE get_Path(BSTR *pPath) = 0;
    // HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND) for a task that is not there.
    virtual HRESULT STDMETHODCALLTYPE GetTask(BSTR path, IRegisteredTask **ppTask) = 0;
    virtual HRESULT STDMETHODCALLTYPE DeleteTask(BSTR name, LONG flags) = 0;
    // flags: TASK_CREATE, TASK_UPDATE or TASK_CREATE_OR_UPDATE (TASK_CREATE on an existing task is
    // HRESULT_FROM_WIN32(ERROR_ALREADY_EXISTS), TASK_UPDATE on a missing one ERROR_FILE_NOT_FOUND).
    // A definition needs at least one program action with a path (else E_INVALIDARG); ppTask may be
    // NULL.
    virtual HRESULT STDMETHODCALLTYPE RegisterTaskDefinition(BSTR path, ITaskDefinition *pDefinition,
                                                             LONG flags, VARIANT userId, VARIANT password,
                                                             TASK_LOGON_TYPE logonType, VARIANT sddl,
                                                             IRegisteredTask **ppTask) = 0;
};

struct ITaskService : IUnknown
{
    // This machine only, with empty credentials (a server name other than this machine's is
    // HRESULT_FROM_WIN32(ERROR_BAD_NETPATH), credentials E_ACCESSDENIED). Nothing else works before.
    virtual HRESULT STDMETHODCALLTYPE Connect(VARIANT serverName, VARIANT user, VARIANT domain,
                                              VARIANT password) = 0;
    // "\" only (HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND) for another folder).
    virtual HRESULT STDMETHODCALLTYPE GetFolder(BSTR path, ITaskFolder **ppFolder) = 0;
    virtual HRESULT STDMETHODCALLTYPE NewTask(DWORD flags, ITaskDefinition **ppDefinition) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_Connected(VARIANT_BOOL *pConnected) = 0;
};
