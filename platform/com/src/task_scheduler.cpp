// The task scheduler classes: a service object, the root folder, definitions built part by part,
// and the store of registered tasks in the machine folder.
#include "taskschd.h"

#include "plat/com/objects.h"
#include "plat/com/task_store.h"
#include "plat/win32/identity.h"

#include "plat/faults.h"
#include "plat/wstr.h"

#include <atomic>
#include <cstdlib>
#include <cwctype>
#include <fstream>
#include <memory>
#include <new>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace fs = std::filesystem;
using nlohmann::json;

// Builds scheduled tasks as JSON records and keeps them in one file per machine folder. A caller
// connects the service, takes a blank definition from NewTask, fills it through its part objects,
// and hands it to the folder's RegisterTaskDefinition, which copies the record into the list. The
// part objects all edit one shared Definition, so each setter acts on it at once. Changes to the
// stored list go through tasks::update, which holds a lock; readers use tasks::load without one.
// logonStarts later turns the stored records into the programs to start for a user.
const CLSID CLSID_TaskScheduler = {
    0x0F87369F, 0xA4E5, 0x4CFC, {0xBD, 0x3E, 0x73, 0xE6, 0x15, 0x45, 0x72, 0xDD}};
const IID IID_ITaskService = {0x2FABA4C7, 0x4DA9, 0x4013, {0x96, 0x97, 0x20, 0xCC, 0x3F, 0xD4, 0x0F, 0x85}};
// The platform's own numbers for the rest: only its classes answer to them.
#define PEL_TASK_IID(name, n)                                                                                \
    const IID name = {0x5A3B0000u + n, 0x7E11, 0x4C2D, {0x9A, 0x51, 0x50, 0x45, 0x4C, 0x54, 0x53, 0x4B}}
// The number is added to the first field, so this id starts 0x5A3B0001 and the last one, 13,
// starts 0x5A3B000D. Numbers must stay distinct, or QueryInterface would take one interface for
// another.
PEL_TASK_IID(IID_ITaskFolder, 1);
PEL_TASK_IID(IID_ITaskDefinition, 2);
PEL_TASK_IID(IID_IRegistrationInfo, 3);
PEL_TASK_IID(IID_IPrincipal, 4);
PEL_TASK_IID(IID_ITaskSettings, 5);
PEL_TASK_IID(IID_IIdleSettings, 6);
PEL_TASK_IID(IID_ITriggerCollection, 7);
PEL_TASK_IID(IID_ITrigger, 8);
PEL_TASK_IID(IID_ILogonTrigger, 9);
PEL_TASK_IID(IID_IActionCollection, 10);
PEL_TASK_IID(IID_IAction, 11);
PEL_TASK_IID(IID_IExecAction, 12);
PEL_TASK_IID(IID_IRegisteredTask, 13);
#undef PEL_TASK_IID

namespace plat::com
{
namespace tasks
{

namespace
{

fs::path storeOf(const fs::path &machine)
{
    return machine / "tasks.json";
}

} // namespace

json load(const fs::path &machine)
{
    std::ifstream in(storeOf(machine));
    // With exceptions turned off, a parse error gives a discarded value, which is no array. The
    // check below therefore covers broken text as well as valid JSON of another kind.
    json list = in ? json::parse(in, nullptr, false) : json::array();
    return list.is_array() ? list : json::array();
}

bool update(const fs::path &machine, const std::function<bool(json &list)> &change)
{
    // The lock sits on a file of its own because tasks.json is replaced by a rename: a lock held
    // on the old file would not stop a process that opens the new one.
    int lock = ::open((machine / "tasks.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (lock < 0)
        return false;
    ::flock(lock, LOCK_EX);
    // Loading has to come after the lock is taken, so that `change` sees what the previous writer
    // stored and does not undo it.
    json list = load(machine);
    bool ok = change(list);
    if (ok)
    {
        // The new list is written beside the old one and renamed over it, so a reader without the
        // lock finds either the whole old list or the whole new one. The fixed temporary name
        // works because writers take turns under the lock.
        fs::path temporary = storeOf(machine);
        temporary += ".new";
        {
            std::ofstream out(temporary, std::ios::trunc);
            out << list.dump(2) << "\n";
            ok = static_cast<bool>(out.flush());
        }
        std::error_code ec;
        if (ok)
            fs::rename(temporary, storeOf(machine), ec);
        ok = ok && !ec;
    }
    ::close(lock);
    // False can mean that `change` declined or that writing failed. Callers that need to tell
    // these apart set a variable of their own inside `change`.
    return ok;
}

// Reads digits into `number` and, at each unit letter, adds number * unit to the total. "P1DT2H"
// gives 1 * 86400 + 2 * 3600 = 93600 seconds, and "PT0S" gives 0, which is a valid duration and
// not a missing one.
std::optional<std::chrono::seconds> parseDuration(const std::wstring &text)
{
    if (text.size() < 2 || text[0] != L'P')
        return std::nullopt;
    long long total = 0;
    bool time = false, any = false;
    unsigned long long number = 0;
    bool digits = false;
    for (size_t i = 1; i < text.size(); ++i)
    {
        wchar_t c = text[i];
        if (c >= L'0' && c <= L'9')
        {
            number = number * 10 + static_cast<unsigned>(c - L'0');
            // Checked after every digit, so the multiplication by ten cannot overflow. The largest
            // single term is 100000000 weeks, or 60480000000000 seconds, far inside 64 bits.
            if (number > 100000000ull)
                return std::nullopt;
            digits = true;
            continue;
        }
        // T switches from date units to time units. It is accepted once, and not between a number
        // and its unit.
        if (c == L'T' && !time && !digits)
        {
            time = true;
            continue;
        }
        if (!digits)
            return std::nullopt;
        long long unit = 0;
        // The same letter depends on the side of T: M is minutes after it and is refused before
        // it, so "PT1M" is 60 seconds while "P1M", a month, has no result.
        if (!time && c == L'W')
            unit = 7 * 86400;
        else if (!time && c == L'D')
            unit = 86400;
        else if (time && c == L'H')
            unit = 3600;
        else if (time && c == L'M')
            unit = 60;
        else if (time && c == L'S')
            unit = 1;
        else
            return std::nullopt;
        total += static_cast<long long>(number) * unit;
        number = 0;
        digits = false;
        any = true;
    }
    // Digits left without a unit ("PT5") and a text with no amount at all ("PT") are both refused.
    if (digits || !any)
        return std::nullopt;
    return std::chrono::seconds(total);
}

// Gives one entry for each pairing of a matching trigger with a program action: a task with two
// matching triggers and two such actions yields four. Settings missing from a record take the
// value that lets the task run, so an absent "enabled" counts as true.
std::vector<LogonStart> logonStarts(const fs::path &machine, const std::wstring &user)
{
    std::vector<LogonStart> starts;
    for (const json &task : load(machine))
    {
        if (!task.is_object() || !task.value("settings", json::object()).value("enabled", true))
            continue;
        for (const json &trigger : task.value("triggers", json::array()))
        {
            if (trigger.value("type", "") != "logon" || !trigger.value("enabled", true))
                continue;
            // An empty user matches every logon; otherwise the names are compared without regard
            // to case.
            std::wstring only = plat::utf8ToWide(trigger.value("user", ""));
            if (!only.empty() && !plat::equalsNoCase(only, user))
                continue;
            // A trigger without a delay holds "", which parseDuration refuses; value_or below then
            // makes it start at once.
            auto delay = parseDuration(plat::utf8ToWide(trigger.value("delay", "")));
            for (const json &action : task.value("actions", json::array()))
                if (action.value("type", "") == "exec")
                    starts.push_back({plat::utf8ToWide(task.value("name", "")),
                                      delay.value_or(std::chrono::seconds(0)),
                                      plat::utf8ToWide(action.value("path", "")),
                                      plat::utf8ToWide(action.value("arguments", "")),
                                      plat::utf8ToWide(action.value("working_directory", ""))});
        }
    }
    return starts;
}

} // namespace tasks

namespace
{

HRESULT fromWin32(DWORD error)
{
    return HRESULT_FROM_WIN32(error);
}

// A null BSTR becomes "", so the setters built on this clear a field when given null.
std::string text(BSTR value)
{
    return plat::wideToUtf8(value ? std::wstring(value) : std::wstring());
}

// The caller owns the new string and frees it with SysFreeString. An empty value still gets an
// allocated string, so a null result here means that the allocation failed.
HRESULT giveText(const std::string &value, BSTR *out)
{
    if (!out)
        return E_POINTER;
    *out = SysAllocString(plat::utf8ToWide(value).c_str());
    return *out ? S_OK : E_OUTOFMEMORY;
}

// Anything but VARIANT_FALSE counts as true, so a caller passing 1 gets the same as one passing
// VARIANT_TRUE, which is -1.
bool flag(VARIANT_BOOL value)
{
    return value != VARIANT_FALSE;
}

// Reads the environment at each call. An unset and an empty variable both mean no machine; whether
// the folder exists is not checked here.
std::optional<fs::path> machineFolder()
{
    const char *machine = std::getenv("PELMORA_MACHINE");
    if (!machine || !*machine)
        return std::nullopt;
    return fs::path(machine);
}

// Looks at the process's token for the Administrators group or Local System, named by their SDDL
// abbreviations.
bool callerIsAdministrator()
{
    plat::security::Token token = plat::win32::processToken();
    return token.isMember(plat::security::Sid::literal(L"BA")) ||
           token.isMember(plat::security::Sid::literal(L"SY"));
}

// Text a VARIANT holds: an empty or null one is "".
bool variantText(const VARIANT &v, std::wstring *out)
{
    if (v.vt == VT_EMPTY || v.vt == VT_NULL)
    {
        out->clear();
        return true;
    }
    // Other types, such as a number, are refused and not converted; *out is then left as it was.
    if (v.vt != VT_BSTR)
        return false;
    *out = v.bstrVal ? v.bstrVal : L"";
    return true;
}

// One COM object answering for a few interfaces, counted under its class's name.
template <class Interface> class Object : public Interface, private TrackedObject
{
  public:
    // The ids are kept as pointers, so they must refer to constants that outlive the object.
    // IID_IUnknown need not be listed, as QueryInterface adds it.
    explicit Object(const char *name, std::initializer_list<const IID *> iids)
        : TrackedObject(name), iids_(iids)
    {
    }
    // Has to be virtual: Release deletes through this base, and the derived class's members must
    // be destroyed too.
    virtual ~Object() = default;

    // Hands out the same pointer for each listed id. That holds because the interfaces form a
    // single chain, as ILogonTrigger does over ITrigger and IUnknown; an unrelated second
    // interface could not be served this way.
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void **ppv) override
    {
        if (!ppv)
            return E_POINTER;
        *ppv = nullptr;
        bool known = riid == IID_IUnknown;
        for (const IID *iid : iids_)
            known = known || riid == *iid;
        if (!known)
            return E_NOINTERFACE;
        this->AddRef();
        *ppv = static_cast<Interface *>(this);
        return S_OK;
    }
    ULONG STDMETHODCALLTYPE AddRef() override
    {
        return references_.add();
    }
    ULONG STDMETHODCALLTYPE Release() override
    {
        // The count left is kept in a local because the object, and the counter with it, is gone
        // after the delete.
        ULONG left = references_.release();
        if (left == 0)
            delete this;
        return left;
    }

  private:
    std::vector<const IID *> iids_;
    RefCount references_;
};

// Creates the object with its count already at 1, and that reference belongs to whoever receives
// *out. No AddRef is needed, and one Release destroys it. On failure *out is null.
template <class T, class... Args> HRESULT make(T **out, Args &&...args)
{
    if (!out)
        return E_POINTER;
    *out = new (std::nothrow) T(std::forward<Args>(args)...);
    return *out ? S_OK : E_OUTOFMEMORY;
}

// A definition: the task's record as it will be stored, shared by the objects of its parts.
struct Definition
{
    // The defaults a task has when the caller sets nothing. The setters and logonStarts find
    // values by these key names, so a renamed key must change in all of them. The name, the sddl
    // and the principal's "user" and "logon_type" are absent here; RegisterTaskDefinition adds
    // them to its copy.
    json task = {
        {"author", ""},
        {"description", ""},
        {"principal", {{"id", ""}, {"run_level", "least privilege"}}},
        {"settings",
         {{"allow_demand_start", true},
          {"restart_interval", ""},
          {"restart_count", 0},
          {"multiple_instances", "ignore new"},
          {"stop_if_going_on_batteries", true},
          {"disallow_start_if_on_batteries", true},
          {"allow_hard_terminate", true},
          {"start_when_available", false},
          {"run_only_if_network_available", false},
          {"execution_time_limit", "PT72H"},
          {"enabled", true},
          {"hidden", false},
          {"run_only_if_idle", false},
          {"wake_to_run", false},
          {"idle",
           {{"duration", "PT10M"},
            {"wait_timeout", "PT1H"},
            {"stop_on_idle_end", true},
            {"restart_on_idle", false}}}}},
        {"triggers", json::array()},
        {"actions", json::array()},
    };
};
using DefinitionPtr = std::shared_ptr<Definition>;

// Puts a duration text ("" allowed: not set) at `where`.
HRESULT putDuration(json &where, BSTR value)
{
    // The text is checked before the slot is touched, so a bad value such as "PT5" returns
    // E_INVALIDARG and leaves the earlier one in place. The text itself is stored, not the
    // seconds, and is parsed again when used.
    std::wstring t = value ? value : L"";
    if (!t.empty() && !tasks::parseDuration(t))
        return E_INVALIDARG;
    where = plat::wideToUtf8(t);
    return S_OK;
}

// A collection's count, and a new entry of it with the object that stands for that entry.
HRESULT countOf(const DefinitionPtr &d, const char *list, LONG *p)
{
    if (!p)
        return E_POINTER;
    *p = static_cast<LONG>(d->task[list].size());
    return S_OK;
}

// Adds the record first and then makes the object that edits it, passing the record's index: 0 for
// the first entry, 1 for the second. *pp is written only on success, so callers set it to null
// beforehand.
template <class Part, class Out>
HRESULT appendPart(const DefinitionPtr &d, const char *list, json record, Out **pp)
{
    json &entries = d->task[list];
    entries.push_back(std::move(record));
    Part *part = nullptr;
    HRESULT hr = make(&part, d, entries.size() - 1);
    if (FAILED(hr))
    {
        // Takes the record back when no object could be made, so the definition gains no entry the
        // caller cannot reach. It is the last one, so indexes held by other parts stay right.
        entries.erase(entries.size() - 1);
        return hr;
    }
    *pp = part;
    return S_OK;
}

// A view on the definition's author and description. It holds no values itself, so two such
// objects from one definition see each other's changes.
class RegistrationInfo final : public Object<IRegistrationInfo>
{
  public:
    explicit RegistrationInfo(DefinitionPtr d)
        : Object("IRegistrationInfo", {&IID_IRegistrationInfo}), d_(std::move(d))
    {
    }
    HRESULT STDMETHODCALLTYPE get_Author(BSTR *p) override
    {
        return giveText(d_->task["author"], p);
    }
    HRESULT STDMETHODCALLTYPE put_Author(BSTR v) override
    {
        d_->task["author"] = text(v);
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_Description(BSTR *p) override
    {
        return giveText(d_->task["description"], p);
    }
    HRESULT STDMETHODCALLTYPE put_Description(BSTR v) override
    {
        d_->task["description"] = text(v);
        return S_OK;
    }

  private:
    DefinitionPtr d_;
};

// Edits the principal's id and run level only. The account a task runs as is stored under "user"
// and comes from the arguments of RegisterTaskDefinition, not from this object.
class Principal final : public Object<IPrincipal>
{
  public:
    explicit Principal(DefinitionPtr d) : Object("IPrincipal", {&IID_IPrincipal}), d_(std::move(d))
    {
    }
    HRESULT STDMETHODCALLTYPE get_Id(BSTR *p) override
    {
        return giveText(d_->task["principal"]["id"], p);
    }
    HRESULT STDMETHODCALLTYPE put_Id(BSTR v) override
    {
        d_->task["principal"]["id"] = text(v);
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_RunLevel(TASK_RUNLEVEL_TYPE *p) override
    {
        if (!p)
            return E_POINTER;
        *p = d_->task["principal"]["run_level"] == "highest" ? TASK_RUNLEVEL_HIGHEST : TASK_RUNLEVEL_LUA;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE put_RunLevel(TASK_RUNLEVEL_TYPE v) override
    {
        // Other values are refused because the record keeps the level as one of two texts, and
        // get_RunLevel reads everything except "highest" as TASK_RUNLEVEL_LUA.
        if (v != TASK_RUNLEVEL_LUA && v != TASK_RUNLEVEL_HIGHEST)
            return E_INVALIDARG;
        d_->task["principal"]["run_level"] = v == TASK_RUNLEVEL_HIGHEST ? "highest" : "least privilege";
        return S_OK;
    }

  private:
    DefinitionPtr d_;
};

// Writes the "idle" object nested in the settings. TaskSettings and this class share the
// Definition, so it stays usable after the settings object is released.
class IdleSettings final : public Object<IIdleSettings>
{
  public:
    explicit IdleSettings(DefinitionPtr d) : Object("IIdleSettings", {&IID_IIdleSettings}), d_(std::move(d))
    {
    }
    HRESULT STDMETHODCALLTYPE put_IdleDuration(BSTR v) override
    {
        return putDuration(idle()["duration"], v);
    }
    HRESULT STDMETHODCALLTYPE put_WaitTimeout(BSTR v) override
    {
        return putDuration(idle()["wait_timeout"], v);
    }
    HRESULT STDMETHODCALLTYPE put_StopOnIdleEnd(VARIANT_BOOL v) override
    {
        idle()["stop_on_idle_end"] = flag(v);
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE put_RestartOnIdle(VARIANT_BOOL v) override
    {
        idle()["restart_on_idle"] = flag(v);
        return S_OK;
    }

  private:
    // Looks the object up at each use and returns a reference into the shared record, so assigning
    // through it changes the definition directly.
    json &idle()
    {
        return d_->task["settings"]["idle"];
    }
    DefinitionPtr d_;
};

// Writes the task's settings into the shared record. Of these, logonStarts looks at "enabled"
// alone; the others are stored with the task as data.
class TaskSettings final : public Object<ITaskSettings>
{
  public:
    explicit TaskSettings(DefinitionPtr d) : Object("ITaskSettings", {&IID_ITaskSettings}), d_(std::move(d))
    {
    }
    HRESULT STDMETHODCALLTYPE put_AllowDemandStart(VARIANT_BOOL v) override
    {
        return set("allow_demand_start", flag(v));
    }
    HRESULT STDMETHODCALLTYPE put_RestartInterval(BSTR v) override
    {
        return putDuration(s()["restart_interval"], v);
    }
    HRESULT STDMETHODCALLTYPE put_RestartCount(int v) override
    {
        // Zero is allowed; only a negative count is refused.
        return v < 0 ? E_INVALIDARG : set("restart_count", v);
    }
    HRESULT STDMETHODCALLTYPE put_MultipleInstances(TASK_INSTANCES_POLICY v) override
    {
        // Indexed by the enum's value, so the order must follow TASK_INSTANCES_POLICY:
        // TASK_INSTANCES_IGNORE_NEW is 2 and gives "ignore new". The range check has to come
        // before the lookup.
        static const char *names[] = {"parallel", "queue", "ignore new", "stop existing"};
        if (v < TASK_INSTANCES_PARALLEL || v > TASK_INSTANCES_STOP_EXISTING)
            return E_INVALIDARG;
        return set("multiple_instances", names[v]);
    }
    HRESULT STDMETHODCALLTYPE put_StopIfGoingOnBatteries(VARIANT_BOOL v) override
    {
        return set("stop_if_going_on_batteries", flag(v));
    }
    HRESULT STDMETHODCALLTYPE put_DisallowStartIfOnBatteries(VARIANT_BOOL v) override
    {
        return set("disallow_start_if_on_batteries", flag(v));
    }
    HRESULT STDMETHODCALLTYPE put_AllowHardTerminate(VARIANT_BOOL v) override
    {
        return set("allow_hard_terminate", flag(v));
    }
    HRESULT STDMETHODCALLTYPE put_StartWhenAvailable(VARIANT_BOOL v) override
    {
        return set("start_when_available", flag(v));
    }
    HRESULT STDMETHODCALLTYPE put_RunOnlyIfNetworkAvailable(VARIANT_BOOL v) override
    {
        return set("run_only_if_network_available", flag(v));
    }
    HRESULT STDMETHODCALLTYPE put_ExecutionTimeLimit(BSTR v) override
    {
        // An empty text is accepted and stored as "", which replaces the default "PT72H" and does
        // not restore it.
        return putDuration(s()["execution_time_limit"], v);
    }
    HRESULT STDMETHODCALLTYPE put_Enabled(VARIANT_BOOL v) override
    {
        return set("enabled", flag(v));
    }
    HRESULT STDMETHODCALLTYPE put_Hidden(VARIANT_BOOL v) override
    {
        return set("hidden", flag(v));
    }
    HRESULT STDMETHODCALLTYPE put_RunOnlyIfIdle(VARIANT_BOOL v) override
    {
        return set("run_only_if_idle", flag(v));
    }
    HRESULT STDMETHODCALLTYPE put_WakeToRun(VARIANT_BOOL v) override
    {
        return set("wake_to_run", flag(v));
    }
    // Makes a new object at each call, with a reference the caller must release; all of them edit
    // the same values.
    HRESULT STDMETHODCALLTYPE get_IdleSettings(IIdleSettings **pp) override
    {
        IdleSettings *idle = nullptr;
        HRESULT hr = make(&idle, d_);
        if (pp)
            *pp = idle;
        return hr;
    }

  private:
    json &s()
    {
        return d_->task["settings"];
    }
    // Returns S_OK so that a setter can be a single return. The name must match a key in
    // Definition: operator[] adds an unknown key without complaint, and the intended setting would
    // keep its default.
    template <class V> HRESULT set(const char *name, V value)
    {
        s()[name] = value;
        return S_OK;
    }
    DefinitionPtr d_;
};

// Stands for one entry of the "triggers" list. It answers to both trigger interfaces: Create hands
// it out as ITrigger, and a caller asks it for ILogonTrigger to reach the delay and the user.
class LogonTrigger final : public Object<ILogonTrigger>
{
  public:
    LogonTrigger(DefinitionPtr d, size_t index)
        : Object("ILogonTrigger", {&IID_ITrigger, &IID_ILogonTrigger}), d_(std::move(d)), index_(index)
    {
    }
    HRESULT STDMETHODCALLTYPE get_Type(TASK_TRIGGER_TYPE2 *p) override
    {
        if (!p)
            return E_POINTER;
        *p = TASK_TRIGGER_LOGON;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE put_Id(BSTR v) override
    {
        t()["id"] = text(v);
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE put_Enabled(VARIANT_BOOL v) override
    {
        t()["enabled"] = flag(v);
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE put_Delay(BSTR v) override
    {
        // An empty text is allowed and makes logonStarts use no delay.
        return putDuration(t()["delay"], v);
    }
    HRESULT STDMETHODCALLTYPE put_UserId(BSTR v) override
    {
        // The name is stored as given, without looking the account up; it is compared with the
        // user's name only at logon.
        t()["user"] = text(v);
        return S_OK;
    }

  private:
    // Finds the entry by its index every time. A reference kept from one call to the next could
    // dangle, because adding a trigger may move the array's elements.
    json &t()
    {
        return d_->task["triggers"][index_];
    }
    DefinitionPtr d_;
    size_t index_;
};

class TriggerCollection final : public Object<ITriggerCollection>
{
  public:
    explicit TriggerCollection(DefinitionPtr d)
        : Object("ITriggerCollection", {&IID_ITriggerCollection}), d_(std::move(d))
    {
    }
    HRESULT STDMETHODCALLTYPE get_Count(LONG *p) override
    {
        return countOf(d_, "triggers", p);
    }
    // Adds the trigger to the definition straight away, enabled, without a delay and for any user.
    // It therefore counts even if the caller never sets anything on it.
    HRESULT STDMETHODCALLTYPE Create(TASK_TRIGGER_TYPE2 type, ITrigger **pp) override
    {
        if (!pp)
            return E_POINTER;
        *pp = nullptr;
        if (type != TASK_TRIGGER_LOGON)
            return E_NOTIMPL;
        return appendPart<LogonTrigger>(
            d_, "triggers", {{"type", "logon"}, {"id", ""}, {"enabled", true}, {"delay", ""}, {"user", ""}},
            pp);
    }

  private:
    DefinitionPtr d_;
};

// Stands for one entry of the "actions" list, found by index in the same way as LogonTrigger.
// Path, arguments and directory are stored as given, and whether the program exists is not
// checked.
class ExecAction final : public Object<IExecAction>
{
  public:
    ExecAction(DefinitionPtr d, size_t index)
        : Object("IExecAction", {&IID_IAction, &IID_IExecAction}), d_(std::move(d)), index_(index)
    {
    }
    HRESULT STDMETHODCALLTYPE get_Type(TASK_ACTION_TYPE *p) override
    {
        if (!p)
            return E_POINTER;
        *p = TASK_ACTION_EXEC;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_Path(BSTR *p) override
    {
        return giveText(a()["path"], p);
    }
    HRESULT STDMETHODCALLTYPE put_Path(BSTR v) override
    {
        a()["path"] = text(v);
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE put_Arguments(BSTR v) override
    {
        a()["arguments"] = text(v);
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE put_WorkingDirectory(BSTR v) override
    {
        a()["working_directory"] = text(v);
        return S_OK;
    }

  private:
    json &a()
    {
        return d_->task["actions"][index_];
    }
    DefinitionPtr d_;
    size_t index_;
};

class ActionCollection final : public Object<IActionCollection>
{
  public:
    explicit ActionCollection(DefinitionPtr d)
        : Object("IActionCollection", {&IID_IActionCollection}), d_(std::move(d))
    {
    }
    HRESULT STDMETHODCALLTYPE get_Count(LONG *p) override
    {
        return countOf(d_, "actions", p);
    }
    // The new action starts with an empty path and is counted by get_Count at once.
    // RegisterTaskDefinition turns the definition down if no action has been given a path by then.
    HRESULT STDMETHODCALLTYPE Create(TASK_ACTION_TYPE type, IAction **pp) override
    {
        if (!pp)
            return E_POINTER;
        *pp = nullptr;
        if (type != TASK_ACTION_EXEC)
            return E_NOTIMPL;
        return appendPart<ExecAction>(
            d_, "actions", {{"type", "exec"}, {"path", ""}, {"arguments", ""}, {"working_directory", ""}},
            pp);
    }

  private:
    DefinitionPtr d_;
};

// Owns the first reference to the shared Definition and creates part objects on request. Each part
// holds a reference of its own, so releasing this object first does not invalidate them.
class TaskDefinition final : public Object<ITaskDefinition>
{
  public:
    TaskDefinition() : Object("ITaskDefinition", {&IID_ITaskDefinition}), d_(std::make_shared<Definition>())
    {
    }
    // Not part of the COM interface: RegisterTaskDefinition uses it to read the whole record once
    // it has found that the pointer is this class.
    const json &task() const
    {
        return d_->task;
    }
    HRESULT STDMETHODCALLTYPE get_RegistrationInfo(IRegistrationInfo **pp) override
    {
        return part<RegistrationInfo>(pp);
    }
    HRESULT STDMETHODCALLTYPE get_Principal(IPrincipal **pp) override
    {
        return part<Principal>(pp);
    }
    HRESULT STDMETHODCALLTYPE get_Settings(ITaskSettings **pp) override
    {
        return part<TaskSettings>(pp);
    }
    HRESULT STDMETHODCALLTYPE get_Triggers(ITriggerCollection **pp) override
    {
        return part<TriggerCollection>(pp);
    }
    HRESULT STDMETHODCALLTYPE get_Actions(IActionCollection **pp) override
    {
        return part<ActionCollection>(pp);
    }

  private:
    // Makes a new part object over the same record at each call, so asking twice for the settings
    // gives two objects that edit one set of values. The caller releases each of them.
    template <class Part, class I> HRESULT part(I **pp)
    {
        Part *p = nullptr;
        HRESULT hr = make(&p, d_);
        if (pp)
            *pp = p;
        return hr;
    }
    DefinitionPtr d_;
};

// Holds its own copy of the record, as it was when the task was looked up or registered. A later
// update or deletion in the store does not show here.
class RegisteredTask final : public Object<IRegisteredTask>
{
  public:
    explicit RegisteredTask(json task)
        : Object("IRegisteredTask", {&IID_IRegisteredTask}), task_(std::move(task))
    {
    }
    HRESULT STDMETHODCALLTYPE get_Name(BSTR *p) override
    {
        return giveText(task_.value("name", ""), p);
    }
    HRESULT STDMETHODCALLTYPE get_Path(BSTR *p) override
    {
        // Stored names have no leading backslash, so it is added here: "Backup" gives "\Backup".
        return giveText("\\" + task_.value("name", ""), p);
    }
    HRESULT STDMETHODCALLTYPE get_Enabled(VARIANT_BOOL *p) override
    {
        if (!p)
            return E_POINTER;
        *p = task_.value("settings", json::object()).value("enabled", true) ? VARIANT_TRUE : VARIANT_FALSE;
        return S_OK;
    }

  private:
    json task_;
};

// A task's name in the root folder: "name" or "\name", nothing deeper.
std::optional<std::string> taskName(BSTR path)
{
    // One leading backslash is dropped, so "\Backup" and "Backup" are the same task. Null, "",
    // "\", "\A\B" and "A/B" all give nullopt, which callers turn into E_INVALIDARG.
    std::wstring name = path ? path : L"";
    if (name.starts_with(L"\\"))
        name.erase(0, 1);
    if (name.empty() || name.find_first_of(L"\\/") != std::wstring::npos)
        return std::nullopt;
    return plat::wideToUtf8(name);
}

// Both names are widened first because the comparison ignores case on wide text. Names that differ
// only in case therefore mean one task.
bool sameName(const json &task, const std::string &name)
{
    return plat::equalsNoCase(plat::utf8ToWide(task.value("name", "")), plat::utf8ToWide(name));
}

// The group a registration names, in the form it is stored.
std::optional<std::string> groupOf(const std::wstring &user)
{
    // Whichever of the three spellings is given, one form is stored. Any other account gives
    // nullopt, which the caller reports as ERROR_NONE_MAPPED.
    for (const wchar_t *users : {L"Builtin\\Users", L"Users", L"S-1-5-32-545"})
        if (plat::equalsNoCase(user, users))
            return "Builtin\\Users";
    return std::nullopt;
}

// Works on the stored list of one machine folder. It keeps only the path and loads the file at
// each operation, so it sees changes made by other processes and does not depend on the service
// object staying alive.
class TaskFolder final : public Object<ITaskFolder>
{
  public:
    explicit TaskFolder(fs::path machine)
        : Object("ITaskFolder", {&IID_ITaskFolder}), machine_(std::move(machine))
    {
    }
    HRESULT STDMETHODCALLTYPE get_Path(BSTR *p) override
    {
        return giveText("\\", p);
    }
    HRESULT STDMETHODCALLTYPE GetTask(BSTR path, IRegisteredTask **pp) override
    {
        if (!pp)
            return E_POINTER;
        *pp = nullptr;
        auto name = taskName(path);
        if (!name)
            return E_INVALIDARG;
        for (const json &task : tasks::load(machine_))
            if (sameName(task, *name))
            {
                // The object gets a copy of the record, because the loaded list is destroyed when
                // the loop is left.
                RegisteredTask *found = nullptr;
                HRESULT hr = make(&found, task);
                *pp = found;
                return hr;
            }
        return fromWin32(ERROR_FILE_NOT_FOUND);
    }
    HRESULT STDMETHODCALLTYPE DeleteTask(BSTR path, LONG flags) override
    {
        // The name is checked before the caller's rights, so a malformed name gives E_INVALIDARG
        // even to a caller who is no administrator. The flags argument has no effect.
        auto name = taskName(path);
        if (!name)
            return E_INVALIDARG;
        if (!callerIsAdministrator())
            return E_ACCESSDENIED;
        if (NTSTATUS status = plat::Faults::hit("ITaskFolder::DeleteTask", *name); !NT_SUCCESS(status))
            return static_cast<HRESULT>(status);
        // Set just before the lambda returns true. If update then returns false with `found` set,
        // the task was there but the new list could not be written, which gives E_FAIL.
        bool found = false;
        if (!tasks::update(machine_,
                           [&](json &list) {
                               for (size_t i = 0; i < list.size(); ++i)
                                   if (sameName(list[i], *name))
                                   {
                                       // Erasing shifts the later indexes, so the search ends
                                       // here. One match is enough, since registration replaces a
                                       // task of the same name and does not add a second.
                                       list.erase(i);
                                       found = true;
                                       return true;
                                   }
                               return false;
                           }) &&
            found)
            return E_FAIL;
        return found ? S_OK : fromWin32(ERROR_FILE_NOT_FOUND);
    }
    // Checks the arguments and the caller, completes a copy of the definition's record, and then
    // adds it or replaces the old one under the store's lock. Nothing is written before all the
    // checks have passed.
    HRESULT STDMETHODCALLTYPE RegisterTaskDefinition(BSTR path, ITaskDefinition *pDefinition, LONG flags,
                                                     VARIANT userId, VARIANT password,
                                                     TASK_LOGON_TYPE logonType, VARIANT sddl,
                                                     IRegisteredTask **ppTask) override
    {
        if (ppTask)
            *ppTask = nullptr;
        auto name = taskName(path);
        // The record can be read only from this platform's own class. The cast gives null for a
        // null pointer or for another implementation of ITaskDefinition, and both end as
        // E_INVALIDARG.
        auto *definition = dynamic_cast<TaskDefinition *>(pDefinition);
        std::wstring user, secret, descriptor;
        // At least one of TASK_CREATE and TASK_UPDATE must be present, and no bit outside the four
        // known flags. TASK_VALIDATE_ONLY alone (0x1) is refused, while 0x3 passes.
        if (!name || !definition || !variantText(userId, &user) || !variantText(password, &secret) ||
            !variantText(sddl, &descriptor) || !(flags & TASK_CREATE_OR_UPDATE) ||
            (flags & ~LONG(TASK_CREATE_OR_UPDATE | TASK_DISABLE | TASK_VALIDATE_ONLY)))
            return E_INVALIDARG;
        if (!callerIsAdministrator())
            return E_ACCESSDENIED;
        // A copy, so that the name, user and flags added below do not reach the caller's
        // definition. The same definition can be registered again under another name, and later
        // changes to it leave the stored task alone.
        json task = definition->task();
        bool hasProgram = false;
        // One action with a path is enough; others may still have an empty one.
        for (const json &action : task["actions"])
            hasProgram = hasProgram || !action.value("path", "").empty();
        if (!hasProgram)
            return E_INVALIDARG;
        // Who it runs as: a group, or the caller when none is named.
        if (logonType == TASK_LOGON_GROUP)
        {
            auto group = groupOf(user);
            if (!group)
                return fromWin32(ERROR_NONE_MAPPED);
            // A group logon takes no password, so a non-empty one is an error in the call.
            if (!secret.empty())
                return E_INVALIDARG;
            task["principal"]["user"] = *group;
            task["principal"]["logon_type"] = "group";
        }
        else if (logonType == TASK_LOGON_INTERACTIVE_TOKEN || logonType == TASK_LOGON_NONE)
        {
            // The user is stored as given, without resolving it, and the password is not put into
            // the record.
            task["principal"]["user"] = plat::wideToUtf8(user);
            task["principal"]["logon_type"] = "interactive token";
        }
        else
            return E_NOTIMPL;
        task["name"] = *name;
        task["sddl"] = plat::wideToUtf8(descriptor);
        // Overrides the definition's own setting. Without the flag that setting stays, so a
        // definition that disabled itself is still stored as disabled.
        if (flags & TASK_DISABLE)
            task["settings"]["enabled"] = false;
        // Ends before the store is read, so a name that is already taken or missing goes unnoticed
        // here, and *ppTask stays null.
        if (flags & TASK_VALIDATE_ONLY)
            return S_OK;
        if (NTSTATUS status = plat::Faults::hit("ITaskFolder::RegisterTaskDefinition", *name);
            !NT_SUCCESS(status))
            return static_cast<HRESULT>(status);
        // Carries the lambda's reason for declining out to the checks after update, whose false
        // alone could also mean a failed write.
        HRESULT result = S_OK;
        bool written = tasks::update(machine_, [&](json &list) {
            for (json &existing : list)
                if (sameName(existing, *name))
                {
                    // TASK_CREATE alone (0x2) stops at an existing task, while
                    // TASK_CREATE_OR_UPDATE (0x6) goes on to replace it. The whole record is
                    // replaced, not merged, so old settings do not survive.
                    if (!(flags & TASK_UPDATE))
                    {
                        result = fromWin32(ERROR_ALREADY_EXISTS);
                        return false;
                    }
                    existing = task;
                    return true;
                }
            // Reached only when no name matched: TASK_UPDATE alone (0x4) has nothing to update and
            // leaves the list as it is.
            if (!(flags & TASK_CREATE))
            {
                result = fromWin32(ERROR_FILE_NOT_FOUND);
                return false;
            }
            list.push_back(task);
            return true;
        });
        // Has to be tested before `written`, which is false for a declined change too; the other
        // order would turn ERROR_ALREADY_EXISTS into E_FAIL.
        if (FAILED(result))
            return result;
        if (!written)
            return E_FAIL;
        // The list is already written at this point, so a failure to make the object is returned
        // while the task stays registered.
        if (ppTask)
        {
            RegisteredTask *registered = nullptr;
            HRESULT hr = make(&registered, task);
            *ppTask = registered;
            return hr;
        }
        return S_OK;
    }

  private:
    fs::path machine_;
};

// The entry point of the scheduler. machine_ is empty until Connect succeeds and doubles as the
// connected state: GetFolder and NewTask return ERROR_ONLY_IF_CONNECTED without it.
class TaskService final : public Object<ITaskService>
{
  public:
    TaskService() : Object("ITaskService", {&IID_ITaskService})
    {
    }
    HRESULT STDMETHODCALLTYPE Connect(VARIANT serverName, VARIANT user, VARIANT domain,
                                      VARIANT password) override
    {
        std::wstring server, u, d, p;
        if (!variantText(serverName, &server) || !variantText(user, &u) || !variantText(domain, &d) ||
            !variantText(password, &p))
            return E_INVALIDARG;
        // An empty name, "." and "localhost" in any case are the accepted ways to name this
        // machine.
        if (!server.empty() && server != L"." && !plat::equalsNoCase(server, L"localhost"))
            return fromWin32(ERROR_BAD_NETPATH);
        if (!u.empty() || !d.empty() || !p.empty())
            return E_ACCESSDENIED;
        if (NTSTATUS status = plat::Faults::hit("ITaskService::Connect"); !NT_SUCCESS(status))
            return static_cast<HRESULT>(status);
        // Failures above this line leave an earlier connection as it was. From here on the result
        // replaces it, so connecting again without a machine folder set leaves the service
        // disconnected.
        machine_ = machineFolder();
        if (!machine_)
            return fromWin32(RPC_S_SERVER_UNAVAILABLE);
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetFolder(BSTR path, ITaskFolder **pp) override
    {
        if (!pp)
            return E_POINTER;
        *pp = nullptr;
        if (!machine_)
            return fromWin32(ERROR_ONLY_IF_CONNECTED);
        // The match is exact: a null path and "" are refused as well, not taken as the root.
        if (!path || std::wstring(path) != L"\\")
            return fromWin32(ERROR_FILE_NOT_FOUND);
        TaskFolder *folder = nullptr;
        HRESULT hr = make(&folder, *machine_);
        *pp = folder;
        return hr;
    }
    HRESULT STDMETHODCALLTYPE NewTask(DWORD flags, ITaskDefinition **pp) override
    {
        if (!pp)
            return E_POINTER;
        *pp = nullptr;
        if (!machine_)
            return fromWin32(ERROR_ONLY_IF_CONNECTED);
        // No flag is supported, so anything but zero is refused.
        if (flags)
            return E_INVALIDARG;
        TaskDefinition *definition = nullptr;
        HRESULT hr = make(&definition);
        *pp = definition;
        return hr;
    }
    // Works before Connect too, answering VARIANT_FALSE.
    HRESULT STDMETHODCALLTYPE get_Connected(VARIANT_BOOL *p) override
    {
        if (!p)
            return E_POINTER;
        *p = machine_ ? VARIANT_TRUE : VARIANT_FALSE;
        return S_OK;
    }

  private:
    std::optional<fs::path> machine_;
};

// The new object starts with one reference and QueryInterface adds the caller's. Release then
// gives up the first: on success the caller holds the only one, and for an unknown riid the count
// reaches zero and the object is deleted.
HRESULT createTaskService(REFIID riid, void **ppv)
{
    TaskService *service = nullptr;
    if (HRESULT hr = make(&service); FAILED(hr))
        return hr;
    HRESULT result = service->QueryInterface(riid, ppv);
    service->Release();
    return result;
}

// The variable exists so that the registration runs during static initialisation, before main. The
// class table is built on first use, so this works whatever order the source files are initialised
// in.
const bool g_registered = registerClass(CLSID_TaskScheduler, CLSCTX_INPROC_SERVER, createTaskService);

} // namespace
} // namespace plat::com
