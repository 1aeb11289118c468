/*
 * Carries out the installer's clean-up, restart question and scheduled-task work. The removal
 * paths read folders from the registry, build command lines in fixed buffers and start the
 * product's own programs, whose exit codes are only logged. The task functions share one pattern:
 * enter a COM apartment, connect to the scheduler's root folder, work through scoped interface
 * pointers, and leave the apartment once those are released. The debug log is the only place where
 * a failed clean-up shows.
 */
#include "installer_functions.h"

#include "debug_log.h"
#include "dialog_helpers.h"
#include "dialogs_resource.h"
#include "quor_cdm.h"
#include "removal_dlgs.h"
#include "restart_dlg.h"

#include "objbase.h"
#include "strsafe.h"
#include "taskschd.h"
#include "tlhelp32.h"
#include "winreg.h"

#include <cstring>

namespace
{

const wchar_t kProductKey[] = L"Software\\ZANDOVA\\Orvalis";
const wchar_t kSetupKey[] = L"Software\\ZANDOVA\\Orvalis\\Setup";
const wchar_t kDetectorSwitch[] = L"/QDD{29F5D397-09FF-45c0-9C6C-A650C4F4BCBB}";
constexpr DWORD kStopWaitMs = 30 * 1000;

// A REG_SZ value into a zeroed buffer of MAX_PATH characters. Another type, or a text that does
// not fit with its terminator, counts as missing.
bool readRegString(HKEY key, LPCWSTR name, WCHAR (&buffer)[MAX_PATH])
{
    // The registry may hold a string without its terminator, so the zeroed buffer supplies one for
    // shorter values.
    std::memset(buffer, 0, sizeof(buffer));
    DWORD type = 0;
    DWORD size = sizeof(buffer);
    if (RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<LPBYTE>(buffer), &size) !=
            ERROR_SUCCESS ||
        type != REG_SZ)
    {
        // A failed query or a value of another type may have left bytes here; the caller must not
        // see them as text.
        std::memset(buffer, 0, sizeof(buffer));
        return false;
    }
    // 259 characters stored without a terminator pass, because the last cell is still zero; 260
    // characters that don't end in zero are refused.
    const DWORD chars = size / sizeof(WCHAR);
    if (chars == MAX_PATH && buffer[MAX_PATH - 1] != L'\0')
    {
        std::memset(buffer, 0, sizeof(buffer));
        return false;
    }
    return true;
}

bool readProductString(LPCWSTR subKey, LPCWSTR name, WCHAR (&buffer)[MAX_PATH])
{
    HKEY key = nullptr;
    // KEY_WOW64_64KEY selects the 64-bit registry view whatever the bitness of this process. When
    // the key can't be opened, the buffer is left unwritten, so callers must test the result
    // before using it.
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, subKey, 0, KEY_QUERY_VALUE | KEY_WOW64_64KEY, &key) !=
        ERROR_SUCCESS)
        return false;
    const bool found = readRegString(key, name, buffer);
    RegCloseKey(key);
    return found;
}

// Runs a program in its own process group with `folder` as its current directory and waits up to
// `wait` ms for its end; a non-zero exit code is logged for `who`. FALSE with the error code when it
// cannot be started.
bool runProgram(LPWSTR commandLine, LPCWSTR folder, DWORD wait, LPCWSTR who, DWORD *error)
{
    STARTUPINFOW startup = {};
    startup.cb = sizeof(startup);
    PROCESS_INFORMATION info = {};
    // With no separate application name, Windows takes the program from the command line, so
    // callers put the path in quotes in case it has spaces. The buffer must be writable, because
    // CreateProcessW may modify it.
    if (!CreateProcessW(nullptr, commandLine, nullptr, nullptr, FALSE,
                        CREATE_NEW_PROCESS_GROUP | NORMAL_PRIORITY_CLASS, nullptr, folder, &startup, &info))
    {
        *error = GetLastError();
        return false;
    }
    CloseHandle(info.hThread);
    // Running out of time is not a failure: the program is left running and the result is still
    // true. Its exit code then reads as STILL_ACTIVE, so the log shows 259.
    WaitForSingleObject(info.hProcess, wait);
    DWORD exitCode = 0;
    if (GetExitCodeProcess(info.hProcess, &exitCode) && exitCode != 0)
        WriteDebugLog(L"%s : [%s] exit code = %d", who, commandLine, exitCode);
    CloseHandle(info.hProcess);
    return true;
}

// Owns a BSTR for the span of one call.
class Bstr
{
  public:
    // Used as a temporary in a call's argument list, the string lives until the full expression
    // ends, so the callee can read it throughout. Copying is deleted because two owners would free
    // the same string twice.
    explicit Bstr(LPCWSTR text) : m_text(SysAllocString(text))
    {
    }
    ~Bstr()
    {
        SysFreeString(m_text);
    }
    Bstr(const Bstr &) = delete;
    Bstr &operator=(const Bstr &) = delete;
    operator BSTR() const
    {
        return m_text;
    }

  private:
    BSTR m_text;
};

// Releases an interface when it goes out of scope.
template <class T> class Ref
{
  public:
    Ref() = default;
    ~Ref()
    {
        if (m_p)
            m_p->Release();
    }
    Ref(const Ref &) = delete;
    Ref &operator=(const Ref &) = delete;
    // Hands out the bare pointer slot to be filled, without releasing an earlier pointer, so each
    // Ref is filled once. The reference received is owned here and needs no extra AddRef.
    T **out()
    {
        return &m_p;
    }
    // For CoCreateInstance and QueryInterface, which return their interface through a void
    // pointer.
    void **outVoid()
    {
        return reinterpret_cast<void **>(&m_p);
    }
    T *operator->() const
    {
        return m_p;
    }
    T *get() const
    {
        return m_p;
    }

  private:
    T *m_p = nullptr;
};

VARIANT emptyVariant()
{
    VARIANT v;
    VariantInit(&v);
    return v;
}

// A VARIANT holding a copy of `text`; the caller clears it.
VARIANT textVariant(LPCWSTR text)
{
    VARIANT v;
    VariantInit(&v);
    v.vt = VT_BSTR;
    v.bstrVal = SysAllocString(text);
    return v;
}

// Both Refs belong to the caller, so whatever was obtained before a failure is released there.
// They must be gone before the caller's CoUninitialize.
HRESULT connectRootFolder(Ref<ITaskService> &service, Ref<ITaskFolder> &folder, LPCWSTR who)
{
    HRESULT hr = CoCreateInstance(CLSID_TaskScheduler, nullptr, CLSCTX_INPROC_SERVER, IID_ITaskService,
                                  service.outVoid());
    if (FAILED(hr))
    {
        WriteDebugLog(L"%s(): CoCreateInstance Error 0x%X", who, hr);
        return hr;
    }
    // Four empty variants mean this computer and the identity of the calling thread.
    hr = service->Connect(emptyVariant(), emptyVariant(), emptyVariant(), emptyVariant());
    if (FAILED(hr))
    {
        WriteDebugLog(L"%s(): Connect Error 0x%X", who, hr);
        return hr;
    }
    hr = service->GetFolder(Bstr(L"\\"), folder.out());
    if (FAILED(hr))
        WriteDebugLog(L"%s(): GetFolder Error 0x%X", who, hr);
    return hr;
}

// Builds the notifier's task definition and registers it; the HRESULT of the last step done.
HRESULT registerNotifierTask(ITaskService *service, ITaskFolder *folder, LPCWSTR installFolder,
                             const CString &taskName)
{
// Stores the result in hr, and on failure logs the step and returns from the enclosing function,
// where the Refs release what was built so far. The name must be a wide string literal, since it
// is joined to its neighbours at compile time.
#define QUOR_STEP(expr, name)                                                                                \
    do                                                                                                       \
    {                                                                                                        \
        hr = (expr);                                                                                         \
        if (FAILED(hr))                                                                                      \
        {                                                                                                    \
            WriteDebugLog(L"fnQuorCreateSchTask(): " name L" Error 0x%X", hr);                               \
            return hr;                                                                                       \
        }                                                                                                    \
    } while (0)

    HRESULT hr = S_OK;
    Ref<ITaskDefinition> task;
    QUOR_STEP(service->NewTask(0, task.out()), L"NewTask");

    Ref<IRegistrationInfo> registration;
    QUOR_STEP(task->get_RegistrationInfo(registration.out()), L"get_RegistrationInfo");
    // Description and author are checked together: a failed description skips the author, and
    // either failure is logged as put_Author.
    hr = registration->put_Description(Bstr(loadText(IDS_TASK_DESCRIPTION)));
    if (SUCCEEDED(hr))
        hr = registration->put_Author(Bstr(loadText(IDS_TASK_AUTHOR)));
    QUOR_STEP(hr, L"put_Author");

    Ref<IPrincipal> principal;
    QUOR_STEP(task->get_Principal(principal.out()), L"get_Principal");
    hr = principal->put_Id(Bstr(L"Author"));
    // The notifier runs with the user's ordinary rights, without elevation.
    if (SUCCEEDED(hr))
        hr = principal->put_RunLevel(TASK_RUNLEVEL_LUA);
    QUOR_STEP(hr, L"put principals");

    Ref<ITaskSettings> settings;
    QUOR_STEP(task->get_Settings(settings.out()), L"get_Settings");
    Ref<IIdleSettings> idle;
    QUOR_STEP(settings->get_IdleSettings(idle.out()), L"Get Idle Settings");
    // One block, one check: the settings have no order among themselves.
    hr = settings->put_AllowDemandStart(VARIANT_TRUE);
    // A failing HRESULT has its top bit set and OR never clears it, so one failure anywhere in the
    // block fails the whole. The logged code can be a mixture: 0x80070057 and 0x80004005 give
    // 0x80074057.
    hr |= settings->put_MultipleInstances(TASK_INSTANCES_PARALLEL);
    // Both battery settings default to true in the scheduler, which would keep the notifier from
    // starting, or stop it, on a laptop running on battery.
    hr |= settings->put_StopIfGoingOnBatteries(VARIANT_FALSE);
    hr |= settings->put_DisallowStartIfOnBatteries(VARIANT_FALSE);
    hr |= settings->put_AllowHardTerminate(VARIANT_TRUE);
    hr |= settings->put_StartWhenAvailable(VARIANT_FALSE);
    hr |= settings->put_RunOnlyIfNetworkAvailable(VARIANT_FALSE);
    // A duration of zero means no time limit; otherwise the scheduler would end a long-running
    // notifier after its default period.
    hr |= settings->put_ExecutionTimeLimit(Bstr(L"PT0S"));
    hr |= settings->put_Enabled(VARIANT_TRUE);
    hr |= settings->put_Hidden(VARIANT_TRUE);
    hr |= settings->put_RunOnlyIfIdle(VARIANT_FALSE);
    hr |= settings->put_WakeToRun(VARIANT_FALSE);
    hr |= idle->put_IdleDuration(Bstr(L""));
    hr |= idle->put_WaitTimeout(Bstr(L""));
    hr |= idle->put_StopOnIdleEnd(VARIANT_FALSE);
    hr |= idle->put_RestartOnIdle(VARIANT_FALSE);
    QUOR_STEP(hr, L"put_StartWhenAvailable");

    Ref<ITriggerCollection> triggers;
    QUOR_STEP(task->get_Triggers(triggers.out()), L"get_Triggers");
    Ref<ITrigger> trigger;
    QUOR_STEP(triggers->Create(TASK_TRIGGER_LOGON, trigger.out()), L"Create Trigger");
    Ref<ILogonTrigger> logon;
    // Create returns the general trigger interface; the delay exists only on the logon trigger.
    // PT5S starts the program five seconds after logon.
    QUOR_STEP(trigger->QueryInterface(IID_ILogonTrigger, logon.outVoid()), L"QueryInterface");
    hr = logon->put_Delay(Bstr(L"PT5S"));
    if (SUCCEEDED(hr))
        hr = logon->put_Enabled(VARIANT_TRUE);
    QUOR_STEP(hr, L"Put Delay and Enable");

    Ref<IActionCollection> actions;
    QUOR_STEP(task->get_Actions(actions.out()), L"Get Actions");
    Ref<IAction> action;
    QUOR_STEP(actions->Create(TASK_ACTION_EXEC, action.out()), L"Create Action");
    Ref<IExecAction> exec;
    QUOR_STEP(action->QueryInterface(IID_IExecAction, exec.outVoid()), L"Query Interface");
    // The separator is added here, so the folder is expected without a trailing backslash: C:\\Q
    // gives C:\\Q\\PelmoraNotify.exe.
    CString program(installFolder);
    program += L"\\PelmoraNotify.exe";
    QUOR_STEP(exec->put_Path(Bstr(program)), L"Put Path");
#undef QUOR_STEP

    // The account is a group, which is why the registration below uses TASK_LOGON_GROUP and passes
    // no password. The task then runs for the group's members as they log on.
    VARIANT user = textVariant(L"Builtin\\Users");
    VARIANT sddl = textVariant(L"");
    Ref<IRegisteredTask> registered;
    hr = folder->RegisterTaskDefinition(Bstr(taskName), task.get(), TASK_CREATE_OR_UPDATE, user,
                                        emptyVariant(), TASK_LOGON_GROUP, sddl, registered.out());
    // Both texts are freed before the result is examined, so success and failure share one
    // clean-up.
    VariantClear(&user);
    VariantClear(&sddl);
    if (FAILED(hr))
        WriteDebugLog(L"fnQuorCreateSchTask(): Register Task Definition Error 0x%X as Builtin\\Users", hr);
    else
        WriteDebugLog(L"fnQuorCreateSchTask(): The task has been successfully registered.");
    return hr;
}

} // namespace

UINT fnUninstallQuorPartition(UINT)
{
    WriteDebugLog(L"fnUninstallQuorPartition() IN");
    CQuorCDM cdm;
    BOOL expand = FALSE;
    // The question is put only when a volume was shrunk; otherwise expand stays FALSE and the disk
    // manager is asked to disable without extending.
    if (CDelQuorPartDlg::isShrinkedVolume())
    {
        CDelQuorPartDlg dlg;
        dlg.m_bExpand = TRUE;
        dlg.DoModal();
        expand = dlg.m_bExpand;
    }
    // A disk manager that loaded has CDM_disable.
    if (cdm.isLoaded())
    {
        cdm.set_mode();
        // The result is only logged, so a failure here does not hold up the removal.
        const ULONG result = cdm.disable(expand ? 1 : 0);
        WriteDebugLog(L"fnUninstallQuorPartition() : CDM_disable(%d) = 0x%X", expand, result);
    }
    WriteDebugLog(L"fnUninstallQuorPartition() OUT");
    return 0;
}

UINT fnUninstallQuorComponents(UINT)
{
    WriteDebugLog(L"fnUninstallQuorComponents() IN");
    WCHAR installPath[MAX_PATH], version[MAX_PATH];
    // Both values are needed to locate the setup program; if either is missing, the components
    // count as not installed.
    if (!readProductString(kSetupKey, L"InstallPath", installPath) ||
        !readProductString(kSetupKey, L"ProductVersion", version))
    {
        WriteDebugLog(L"fnUninstallQuorComponents() : Quor Components is not installed");
        WriteDebugLog(L"fnUninstallQuorComponents() OUT");
        return 0;
    }

    CDelQuorCompDlg dlg;
    dlg.m_nChoice = 0;
    // Only 1 removes everything. The preset 0 survives any exit other than OK, so a dismissed
    // question keeps the components.
    const bool removeAll = dlg.DoModal() == 1;

    WCHAR folder[MAX_PATH], program[MAX_PATH], commandLine[MAX_PATH * 2];
    // Each text is built only if the one before it fitted, so a truncated path is never run.
    // InstallPath C:\\Q with version 2.0 gives C:\\Q\\2.0 as the folder and C:\\Q\\2.0\\Setup.exe
    // as the program.
    HRESULT fits = StringCchPrintfW(folder, MAX_PATH, L"%s\\%s", installPath, version);
    if (SUCCEEDED(fits))
        fits = StringCchPrintfW(program, MAX_PATH, L"%s\\%s", folder, L"Setup.exe");
    if (SUCCEEDED(fits))
        fits = removeAll
                   ? StringCchPrintfW(commandLine, MAX_PATH * 2, L"\"%s\" /uninstall", program)
                   : StringCchPrintfW(commandLine, MAX_PATH * 2, L"\"%s\" /s %s", program, kDetectorSwitch);
    if (FAILED(fits))
    {
        WriteDebugLog(L"fnUninstallQuorComponents() : the command line does not fit [%s\\%s]", installPath,
                      version);
        WriteDebugLog(L"fnUninstallQuorComponents() OUT");
        return 0;
    }

    DWORD error = 0;
    // Waits without limit, so the components' setup has ended before the installer goes on.
    if (!runProgram(commandLine, folder, INFINITE, L"fnUninstallQuorComponents()", &error))
    {
        WriteDebugLog(L"fnUninstallQuorComponents() Failed to run [%s]. err=%d", commandLine, error);
        // Reached only when the setup program could not be started, not when it returned an error
        // code. With the key gone, a later call finds no InstallPath and stops early.
        const LSTATUS status = RegDeleteKeyExW(HKEY_LOCAL_MACHINE, kSetupKey, KEY_WOW64_64KEY, 0);
        if (status != ERROR_SUCCESS)
            WriteDebugLog(L"fnUninstallQuorComponents() : RegDeleteKey(%s) = %d", kSetupKey, status);
    }
    WriteDebugLog(L"fnUninstallQuorComponents() OUT");
    return 0;
}

HANDLE findQuorProcessByName(LPCWSTR name)
{
    HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    if (snapshot == INVALID_HANDLE_VALUE || !snapshot)
        return INVALID_HANDLE_VALUE;
    HANDLE found = INVALID_HANDLE_VALUE;
    PROCESSENTRY32W entry = {};
    // Process32FirstW fails unless the structure's size is filled in first.
    entry.dwSize = sizeof(entry);
    for (BOOL more = Process32FirstW(snapshot, &entry); more; more = Process32NextW(snapshot, &entry))
    {
        if (CString(entry.szExeFile).CompareNoCase(name) != 0)
            continue;
        // SYNCHRONIZE is enough for waiting on the process. The search ends at the first match
        // even if it can't be opened, and the caller then gets the same answer as for no process.
        // A handle that is returned must be closed by the caller.
        HANDLE process = OpenProcess(SYNCHRONIZE, FALSE, entry.th32ProcessID);
        if (process)
            found = process;
        break;
    }
    CloseHandle(snapshot);
    return found;
}

void stopQuorProcess(LPCWSTR name, LPCWSTR folder, LPCWSTR argument)
{
    WriteDebugLog(L"stopQuorProcess() IN : %s", name);
    // The search must come before the stop command is started, because that command runs the same
    // program file and could be found instead. Holding the handle also keeps the wait tied to this
    // process after it ends.
    HANDLE running = findQuorProcessByName(name);
    if (running == INVALID_HANDLE_VALUE)
    {
        WriteDebugLog(L"stopQuorProcess() : Process is not found");
        return;
    }
    WCHAR program[MAX_PATH], commandLine[MAX_PATH * 2];
    HRESULT fits = StringCchPrintfW(program, MAX_PATH, L"%s%s", folder, name);
    if (SUCCEEDED(fits))
        fits = StringCchPrintfW(commandLine, MAX_PATH * 2, L"\"%s\" %s", program, argument);
    if (FAILED(fits))
        WriteDebugLog(L"stopQuorProcess() : the command line does not fit [%s%s]", folder, name);
    else
    {
        DWORD error = 0;
        // The first wait covers the program sent with the argument, the second the one already
        // running, so a call can take about 60 seconds. Neither is terminated if its time runs
        // out.
        if (runProgram(commandLine, folder, kStopWaitMs, L"stopQuorProcess()", &error))
            WaitForSingleObject(running, kStopWaitMs);
        else
            WriteDebugLog(L"stopQuorProcess() Failed to run [%s]. err=%d", commandLine, error);
    }
    CloseHandle(running);
    WriteDebugLog(L"stopQuorProcess() OUT");
}

UINT fnStopQuorComponents(UINT)
{
    WriteDebugLog(L"fnStopQuorComponents() IN");
    WCHAR folder[MAX_PATH];
    if (!readProductString(kProductKey, L"InstallPath", folder))
    {
        WriteDebugLog(L"fnStopQuorComponents() : InstallPath is not found");
        WriteDebugLog(L"fnStopQuorComponents() OUT");
        return 0;
    }
    // The two programs are stopped one after the other, so the waits can add up to about two
    // minutes.
    stopQuorProcess(L"PelmoraConf.exe", folder, L"/stop");
    stopQuorProcess(L"PelmoraView.exe", folder, L"/stop");
    WriteDebugLog(L"fnStopQuorComponents() OUT");
    return 0;
}

UINT fnRebootQuorSystem(UINT)
{
    WriteDebugLog(L"fnRebootQuorSystem() IN");
    CRestartDlg dlg;
    dlg.DoModal();
    WriteDebugLog(L"fnRebootQuorSystem() : reboot dialog end");
    return 0;
}

HRESULT fnQuorCreateSchTask(LPCWSTR installFolder)
{
    WriteDebugLog(L"fnQuorCreateSchTask(): [ ENTER ] %s", installFolder ? installFolder : L"(null)");
    // An empty folder would register a task for \\PelmoraNotify.exe, so it is refused before COM
    // is started.
    if (!installFolder || !*installFolder)
    {
        WriteDebugLog(L"fnQuorCreateSchTask(): no install folder");
        WriteDebugLog(L"fnQuorCreateSchTask(): [ EXIT ] h_result = %d", E_INVALIDARG);
        return E_INVALIDARG;
    }
    // S_FALSE, for a thread already initialised in this mode, counts as success and still needs
    // its CoUninitialize. A thread in the other apartment model gets an error and leaves without
    // one.
    HRESULT hr = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    if (FAILED(hr))
    {
        WriteDebugLog(L"fnQuorCreateSchTask(): CoInitializeEx Error 0x%X", hr);
        return hr;
    }
    const CString taskName = loadText(IDS_TASK_NAME);
    {
        // The inner block makes the Refs release their interfaces before CoUninitialize, after
        // which they could no longer be used.
        Ref<ITaskService> service;
        Ref<ITaskFolder> folder;
        hr = connectRootFolder(service, folder, L"fnQuorCreateSchTask");
        if (SUCCEEDED(hr))
        {
            // The result is ignored, because registering with TASK_CREATE_OR_UPDATE also replaces
            // a task that is still there.
            folder->DeleteTask(Bstr(taskName), 0); // there may be none
            hr = registerNotifierTask(service.get(), folder.get(), installFolder, taskName);
        }
    }
    CoUninitialize();
    WriteDebugLog(L"fnQuorCreateSchTask(): [ EXIT ] h_result = %d", hr);
    return hr;
}

HRESULT fnQuorDeleteSchTask(UINT)
{
    WriteDebugLog(L"fnQuorDeleteSchTask(): [ ENTER ]");
    HRESULT hr = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    if (FAILED(hr))
    {
        WriteDebugLog(L"fnQuorDeleteSchTask(): CoInitializeEx Error 0x%X", hr);
        return hr;
    }
    {
        Ref<ITaskService> service;
        Ref<ITaskFolder> folder;
        hr = connectRootFolder(service, folder, L"fnQuorDeleteSchTask");
        if (SUCCEEDED(hr))
        {
            // Must load the same string as fnQuorCreateSchTask, since the name is all that
            // identifies the task. Here a task that does not exist is an error, and its HRESULT
            // goes back to the caller.
            hr = folder->DeleteTask(Bstr(loadText(IDS_TASK_NAME)), 0);
            if (FAILED(hr))
                WriteDebugLog(L"fnQuorDeleteSchTask(): DeleteTask Error 0x%X", hr);
        }
    }
    CoUninitialize();
    WriteDebugLog(L"fnQuorDeleteSchTask(): [ EXIT ] h_result = %d", hr);
    return hr;
}
