// The task scheduler classes: a notifier task registered part by part, the store it lands in, the
// refusals, and what a logon starts.
#include "taskschd.h"

#include "plat/com/objects.h"
#include "plat/com/task_store.h"
#include "plat/testing/temp_dir.h"
#include "plat/win32/identity.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cwchar>

namespace
{

using nlohmann::json;

// Drives the task scheduler classes end to end: a definition is filled in through its COM parts,
// registered in the root folder and read back from the JSON list kept under a temporary machine
// directory. The fixture enters an apartment, and connect() must succeed before a definition can
// be made or registered. Its destructor releases the shared interfaces, checks that no COM object
// is left and only then leaves the apartment. String wrappers own their text for the length of a
// call, and a separate table checks the duration parser alone.
class Bstr
{
  public:
    explicit Bstr(const wchar_t *text) : text_(SysAllocString(text))
    {
    }
    ~Bstr()
    {
        SysFreeString(text_);
    }
    // Lends the string without giving it up: a temporary in an argument list lives until the whole
    // call expression ends, and is freed then.
    operator BSTR() const
    {
        return text_;
    }

  private:
    BSTR text_;
};

// Stands for an optional argument left out. It owns nothing, so it can be passed as a temporary
// without VariantClear.
VARIANT empty()
{
    VARIANT v;
    VariantInit(&v);
    return v;
}

// The caller owns the string inside and must call VariantClear once the call that takes it is
// over.
VARIANT textVariant(const wchar_t *text)
{
    VARIANT v;
    VariantInit(&v);
    v.vt = VT_BSTR;
    v.bstrVal = SysAllocString(text);
    return v;
}

class TaskScheduler : public ::testing::Test
{
  protected:
    TaskScheduler()
    {
        ::setenv("PELMORA_MACHINE", dir.path().c_str(), 1);
        // EXPECT and not ASSERT, because a fatal assertion returns from the function, which a
        // constructor does not allow.
        EXPECT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), S_OK);
    }
    ~TaskScheduler() override
    {
        // Both go before the leak check, which would otherwise report them. They are null if the
        // test never got as far as connect().
        if (folder)
            folder->Release();
        if (service)
            service->Release();
        EXPECT_EQ(plat::com::leakReport(), "");
        CoUninitialize();
        // Drops the token a test may have set, so the next test does not run as a standard user.
        plat::win32::setProcessTokenForTest(std::nullopt);
        ::unsetenv("PELMORA_MACHINE");
    }
    void connect()
    {
        ASSERT_EQ(CoCreateInstance(CLSID_TaskScheduler, nullptr, CLSCTX_INPROC_SERVER, IID_ITaskService,
                                   reinterpret_cast<void **>(&service)),
                  S_OK);
        ASSERT_EQ(service->Connect(empty(), empty(), empty(), empty()), S_OK);
        ASSERT_EQ(service->GetFolder(Bstr(L"\\"), &folder), S_OK);
    }
    // The notifier's definition as the wizard builds it.
    ITaskDefinition *notifierDefinition(const wchar_t *folderPath)
    {
        // The caller receives the only reference and must release it before the fixture's leak
        // check.
        ITaskDefinition *task = nullptr;
        EXPECT_EQ(service->NewTask(0, &task), S_OK);
        IRegistrationInfo *info = nullptr;
        EXPECT_EQ(task->get_RegistrationInfo(&info), S_OK);
        EXPECT_EQ(info->put_Description(Bstr(L"This task runs ZANDOVA Orvalis Notifier.")), S_OK);
        EXPECT_EQ(info->put_Author(Bstr(L"ZANDOVA CORPORATION")), S_OK);
        // The values outlive this reference: the definition keeps its parts, and registration
        // reads them later.
        info->Release();
        IPrincipal *principal = nullptr;
        EXPECT_EQ(task->get_Principal(&principal), S_OK);
        EXPECT_EQ(principal->put_Id(Bstr(L"Author")), S_OK);
        EXPECT_EQ(principal->put_RunLevel(TASK_RUNLEVEL_LUA), S_OK);
        principal->Release();
        ITaskSettings *settings = nullptr;
        EXPECT_EQ(task->get_Settings(&settings), S_OK);
        // S_OK is zero, so OR-ing the results leaves zero only if each call returned S_OK. A
        // nonzero mix of several failures is not itself a meaningful code.
        HRESULT hr = settings->put_AllowDemandStart(VARIANT_TRUE);
        hr |= settings->put_MultipleInstances(TASK_INSTANCES_PARALLEL);
        hr |= settings->put_StopIfGoingOnBatteries(VARIANT_FALSE);
        hr |= settings->put_DisallowStartIfOnBatteries(VARIANT_FALSE);
        hr |= settings->put_AllowHardTerminate(VARIANT_TRUE);
        hr |= settings->put_StartWhenAvailable(VARIANT_FALSE);
        hr |= settings->put_RunOnlyIfNetworkAvailable(VARIANT_FALSE);
        // A duration of zero means no time limit, so the notifier may run as long as the user
        // stays logged on.
        hr |= settings->put_ExecutionTimeLimit(Bstr(L"PT0S"));
        hr |= settings->put_Enabled(VARIANT_TRUE);
        hr |= settings->put_Hidden(VARIANT_TRUE);
        hr |= settings->put_RunOnlyIfIdle(VARIANT_FALSE);
        hr |= settings->put_WakeToRun(VARIANT_FALSE);
        EXPECT_EQ(hr, S_OK);
        IIdleSettings *idle = nullptr;
        EXPECT_EQ(settings->get_IdleSettings(&idle), S_OK);
        // An empty duration is accepted here and stored as "", although parseDuration() does not
        // count it as a duration.
        EXPECT_EQ(idle->put_IdleDuration(Bstr(L"")), S_OK);
        EXPECT_EQ(idle->put_WaitTimeout(Bstr(L"")), S_OK);
        EXPECT_EQ(idle->put_StopOnIdleEnd(VARIANT_FALSE), S_OK);
        EXPECT_EQ(idle->put_RestartOnIdle(VARIANT_FALSE), S_OK);
        idle->Release();
        settings->Release();
        ITriggerCollection *triggers = nullptr;
        EXPECT_EQ(task->get_Triggers(&triggers), S_OK);
        ITrigger *trigger = nullptr;
        EXPECT_EQ(triggers->Create(TASK_TRIGGER_LOGON, &trigger), S_OK);
        ILogonTrigger *logon = nullptr;
        // The delay belongs to the logon trigger's own interface, not to the general one Create
        // returns. The query adds a reference, so both pointers are released.
        EXPECT_EQ(trigger->QueryInterface(IID_ILogonTrigger, reinterpret_cast<void **>(&logon)), S_OK);
        EXPECT_EQ(logon->put_Delay(Bstr(L"PT5S")), S_OK);
        EXPECT_EQ(logon->put_Enabled(VARIANT_TRUE), S_OK);
        logon->Release();
        trigger->Release();
        triggers->Release();
        IActionCollection *actions = nullptr;
        EXPECT_EQ(task->get_Actions(&actions), S_OK);
        IAction *action = nullptr;
        EXPECT_EQ(actions->Create(TASK_ACTION_EXEC, &action), S_OK);
        IExecAction *exec = nullptr;
        EXPECT_EQ(action->QueryInterface(IID_IExecAction, reinterpret_cast<void **>(&exec)), S_OK);
        // The separator is added here, so folderPath must come without a trailing backslash. Bstr
        // copies the text, so the temporary wstring may go away after the call.
        EXPECT_EQ(exec->put_Path(Bstr((std::wstring(folderPath) + L"\\PelmoraNotify.exe").c_str())), S_OK);
        exec->Release();
        action->Release();
        actions->Release();
        return task;
    }
    // Registers under one fixed name, so repeated calls meet the same task and the flags decide
    // between creating, replacing and refusing. The defaults store it for the Users group.
    HRESULT registerForUsers(ITaskDefinition *task, LONG flags = TASK_CREATE_OR_UPDATE,
                             const wchar_t *user = L"Builtin\\Users")
    {
        VARIANT who = textVariant(user), sddl = textVariant(L"");
        HRESULT hr = folder->RegisterTaskDefinition(Bstr(L"ZANDOVA Orvalis Notifier"), task, flags, who,
                                                    empty(), TASK_LOGON_GROUP, sddl, nullptr);
        // Reached on success and failure alike, since the result is only kept in hr until both
        // strings are freed.
        VariantClear(&who);
        VariantClear(&sddl);
        return hr;
    }

    // Members are destroyed after the destructor's body, so the directory is still there while the
    // interfaces are released.
    plat::testing::TempDir dir;
    ITaskService *service = nullptr;
    ITaskFolder *folder = nullptr;
};

TEST_F(TaskScheduler, TheNotifierTaskIsStoredWithEverySetting)
{
    connect();
    EXPECT_EQ(folder->DeleteTask(Bstr(L"ZANDOVA Orvalis Notifier"), 0),
              HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND));
    ITaskDefinition *task = notifierDefinition(L"C:\\Program Files\\ZANDOVA\\Orvalis");
    ASSERT_EQ(registerForUsers(task), S_OK);
    ASSERT_EQ(registerForUsers(task), S_OK); // create or update: still one
    task->Release();

    // Read from the store after the definition was released, so the values checked are the saved
    // ones.
    json list = plat::com::tasks::load(dir.path());
    ASSERT_EQ(list.size(), 1u);
    const json &t = list[0];
    EXPECT_EQ(t["name"], "ZANDOVA Orvalis Notifier");
    EXPECT_EQ(t["author"], "ZANDOVA CORPORATION");
    // The id and run level come from the definition; the user and logon type come from the
    // arguments of the registration call.
    EXPECT_EQ(t["principal"], (json{{"id", "Author"},
                                    {"run_level", "least privilege"},
                                    {"user", "Builtin\\Users"},
                                    {"logon_type", "group"}}));
    EXPECT_EQ(t["settings"]["multiple_instances"], "parallel");
    EXPECT_EQ(t["settings"]["execution_time_limit"], "PT0S");
    EXPECT_EQ(t["settings"]["hidden"], true);
    EXPECT_EQ(t["settings"]["stop_if_going_on_batteries"], false);
    // Never set by the definition, so this is the default.
    EXPECT_EQ(t["settings"]["restart_interval"], "");
    EXPECT_EQ(t["settings"]["idle"], (json{{"duration", ""},
                                           {"wait_timeout", ""},
                                           {"stop_on_idle_end", false},
                                           {"restart_on_idle", false}}));
    EXPECT_EQ(t["triggers"],
              json::parse(R"([{"type":"logon","id":"","enabled":true,"delay":"PT5S","user":""}])"));
    EXPECT_EQ(t["actions"][0]["path"], "C:\\Program Files\\ZANDOVA\\Orvalis\\PelmoraNotify.exe");
    EXPECT_EQ(t["sddl"], "");

    // The user alice is not named in the task: it is registered for the Users group and its
    // trigger has an empty user. The stored "PT5S" comes back as five seconds.
    auto starts = plat::com::tasks::logonStarts(dir.path(), L"alice");
    ASSERT_EQ(starts.size(), 1u);
    EXPECT_EQ(starts[0].delay, std::chrono::seconds(5));
    EXPECT_EQ(starts[0].path, L"C:\\Program Files\\ZANDOVA\\Orvalis\\PelmoraNotify.exe");

    IRegisteredTask *registered = nullptr;
    // The lookup takes a path with a leading backslash and ignores case.
    ASSERT_EQ(folder->GetTask(Bstr(L"\\zandova orvalis notifier"), &registered), S_OK);
    registered->Release();
    EXPECT_EQ(folder->DeleteTask(Bstr(L"ZANDOVA Orvalis Notifier"), 0), S_OK);
    EXPECT_EQ(folder->DeleteTask(Bstr(L"ZANDOVA Orvalis Notifier"), 0),
              HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND));
    EXPECT_TRUE(plat::com::tasks::load(dir.path()).empty());
}

TEST_F(TaskScheduler, AStandardUserMayNeitherRegisterNorDelete)
{
    connect();
    ITaskDefinition *task = notifierDefinition(L"C:\\X");
    ASSERT_EQ(registerForUsers(task), S_OK);
    // The service and folder were obtained before the switch, so a refusal now shows that rights
    // are checked at each call and not just when connecting.
    plat::win32::setProcessTokenForTest(
        plat::security::Token::standardUser(plat::security::machineUserSid(1000)));
    EXPECT_EQ(registerForUsers(task), E_ACCESSDENIED);
    EXPECT_EQ(folder->DeleteTask(Bstr(L"ZANDOVA Orvalis Notifier"), 0), E_ACCESSDENIED);
    task->Release();
    EXPECT_EQ(plat::com::tasks::load(dir.path()).size(), 1u);
}

TEST_F(TaskScheduler, RefusalsOfTheServiceFolderAndRegistration)
{
    ASSERT_EQ(CoCreateInstance(CLSID_TaskScheduler, nullptr, CLSCTX_INPROC_SERVER, IID_ITaskService,
                               reinterpret_cast<void **>(&service)),
              S_OK);
    ITaskDefinition *task = nullptr;
    // The service object exists, but nothing can be made with it before Connect.
    EXPECT_EQ(service->NewTask(0, &task), HRESULT_FROM_WIN32(ERROR_ONLY_IF_CONNECTED));
    VARIANT other = textVariant(L"OTHERPC"), user = textVariant(L"someone");
    EXPECT_EQ(service->Connect(other, empty(), empty(), empty()), HRESULT_FROM_WIN32(ERROR_BAD_NETPATH));
    EXPECT_EQ(service->Connect(empty(), user, empty(), empty()), E_ACCESSDENIED);
    VariantClear(&other);
    VariantClear(&user);
    service->Release();
    // connect() overwrites the pointer, so the old object has to be released first or the leak
    // check would find it.
    service = nullptr;
    connect();
    ITaskFolder *sub = nullptr;
    EXPECT_EQ(service->GetFolder(Bstr(L"\\Microsoft"), &sub), HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND));

    // No program to run, an account that is no group, creating over an existing task, updating a
    // missing one, a duration that is none.
    ASSERT_EQ(service->NewTask(0, &task), S_OK);
    // The new definition is empty and has no action yet.
    EXPECT_EQ(registerForUsers(task), E_INVALIDARG);
    task->Release();
    task = notifierDefinition(L"C:\\X");
    EXPECT_EQ(registerForUsers(task, TASK_CREATE_OR_UPDATE, L"Nobody"),
              HRESULT_FROM_WIN32(ERROR_NONE_MAPPED));
    // The refusals so far stored nothing, so there is no task to update.
    EXPECT_EQ(registerForUsers(task, TASK_UPDATE), HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND));
    // The group is also found without its "Builtin" prefix and in lower case.
    EXPECT_EQ(registerForUsers(task, TASK_CREATE, L"users"), S_OK);
    EXPECT_EQ(registerForUsers(task, TASK_CREATE), HRESULT_FROM_WIN32(ERROR_ALREADY_EXISTS));
    ITaskSettings *settings = nullptr;
    ASSERT_EQ(task->get_Settings(&settings), S_OK);
    // The text is checked when it is set, before any registration.
    EXPECT_EQ(settings->put_ExecutionTimeLimit(Bstr(L"5 seconds")), E_INVALIDARG);
    settings->Release();
    task->Release();
}

// Units add up: PT1H30M is 3600 + 1800 = 5400 and P1DT1S is 86400 + 1 = 86401. Days stand before
// the T and seconds after it, so PT1D and P5S are refused, as are a bare P or PT and a number
// without a unit.
TEST(TaskDurations, Iso8601DurationsInSeconds)
{
    struct Case
    {
        const wchar_t *text;
        long long seconds; // -1: not a duration
    } cases[] = {{L"PT5S", 5},       {L"PT0S", 0}, {L"PT1H30M", 5400}, {L"P1D", 86400}, {L"P1W", 604800},
                 {L"P1DT1S", 86401}, {L"", -1},    {L"P", -1},         {L"PT", -1},     {L"5S", -1},
                 {L"PT5", -1},       {L"P5S", -1}, {L"PT1D", -1}};
    for (const Case &c : cases)
    {
        auto d = plat::com::tasks::parseDuration(c.text);
        // Narrows the text character by character for the failure message, which is enough because
        // the cases are plain ASCII.
        EXPECT_EQ(d ? d->count() : -1, c.seconds) << std::string(c.text, c.text + std::wcslen(c.text));
    }
}

} // namespace
