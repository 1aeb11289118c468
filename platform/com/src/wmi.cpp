// The WMI classes: a locator that connects to root\cimv2, whose queries answer once the machine has
// finished starting (its automatic services started and its WMI delay passed), and to the
// volume-encryption namespace with the machine's volumes.
#include "oaidl.h"
#include "objbase.h"
#include "oleauto.h"
#include "wbemidl.h"
#include "windows.h"

#include "plat/clock.h"
#include "plat/faults.h"
#include "plat/wstr.h"

#include <nlohmann/json.hpp>

#include <atomic>
#include <cstdlib>
#include <map>
#include <variant>
#include <vector>
#include <cwctype>
#include <filesystem>
#include <fstream>
#include <new>
#include <string>

namespace fs = std::filesystem;

namespace plat::com
{
namespace
{

// A null text gives an empty string. Property names, class names, object paths and namespaces all
// pass through here before comparison, which makes those matches ignore case.
std::wstring upper(const wchar_t *text)
{
    std::wstring out = text ? text : L"";
    for (wchar_t &c : out)
        c = plat::upcase(c);
    return out;
}

// Whether Windows has finished starting: the kernel host writes the system time at which it had
// started the automatic services; the machine's WMI delay counts from there.
bool machineStarted()
{
    const char *machine = std::getenv("PELMORA_MACHINE");
    if (!machine || !*machine)
        return false;
    std::ifstream started(fs::path(machine) / "run" / "services-started");
    long long at = 0;
    // A file that is absent, empty or does not begin with a positive number counts as not started.
    if (!(started >> at) || at <= 0)
        return false;
    long long delay = 0;
    std::ifstream config(fs::path(machine) / "machine.json");
    // The false argument stops the parser from throwing: malformed text gives a discarded value
    // that fails is_object(), so the delay stays 0.
    nlohmann::json json = config ? nlohmann::json::parse(config, nullptr, false) : nlohmann::json();
    if (json.is_object() && json.contains("wmi_delay_seconds") &&
        json["wmi_delay_seconds"].is_number_unsigned())
        delay = json["wmi_delay_seconds"].get<long long>();
    // Both times are in ticks, so the delay in seconds is scaled first. With a delay of 30, the
    // answer turns true at exactly 30 * kTicksPerSecond after the recorded start.
    return plat::Clock::get().systemTime() >= at + delay * plat::kTicksPerSecond;
}

// Reference counting and interface lookup for an object that implements a single COM interface.
// The derived class supplies its identity through ownIid().
template <class Interface> class Unknown : public Interface
{
  public:
    // Release() deletes through this base, so the destructor has to be virtual for the derived
    // class's maps and vectors to be destroyed.
    virtual ~Unknown() = default;

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void **ppv) override
    {
        if (!ppv)
            return E_POINTER;
        if (riid == IID_IUnknown || riid == ownIid())
        {
            // The pointer handed out carries its own reference, which the caller must release.
            this->AddRef();
            *ppv = static_cast<Interface *>(this);
            return S_OK;
        }
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    ULONG STDMETHODCALLTYPE AddRef() override
    {
        return ++references_;
    }
    ULONG STDMETHODCALLTYPE Release() override
    {
        // The result of the atomic decrement is kept in a local. Only one thread can see it reach
        // 0, and the value can still be returned once the object is gone.
        ULONG left = --references_;
        if (left == 0)
            delete this;
        return left;
    }

  protected:
    virtual const IID &ownIid() const = 0;

  private:
    // Starts at 1, so the creator already owns a reference and a new object can be handed to a
    // caller without AddRef().
    std::atomic<ULONG> references_{1};
};

// A property: a number, a text, or a read that fails with that HRESULT.
struct Failing
{
    HRESULT hr;
};
using Value = std::variant<LONG, std::wstring, Failing>;
using Properties = std::map<std::wstring, Value>; // names in upper case

// A fixed set of properties, used both for query results and for a method's output parameters.
// Keys must be stored in upper case, because Get() looks them up that way.
class ClassObject final : public Unknown<IWbemClassObject>
{
  public:
    ClassObject() = default;
    explicit ClassObject(Properties properties) : properties_(std::move(properties))
    {
    }
    // pVal, pType and plFlavor may each be null when the caller does not want that part. lFlags
    // has no effect.
    HRESULT STDMETHODCALLTYPE Get(LPCWSTR wszName, LONG lFlags, VARIANT *pVal, CIMTYPE *pType,
                                  LONG *plFlavor) override
    {
        if (!wszName)
            return WBEM_E_INVALID_PARAMETER;
        // Emptied before the lookup, so the caller can clear it after any later failure. Nothing
        // the VARIANT held before is freed, so it must not own a string on entry.
        if (pVal)
            VariantInit(pVal);
        auto it = properties_.find(upper(wszName));
        if (it == properties_.end())
            return WBEM_E_NOT_FOUND;
        // The property exists but cannot be read: the caller gets the stored code, an empty value,
        // and an untouched type and flavor.
        if (const Failing *failing = std::get_if<Failing>(&it->second))
            return failing->hr;
        if (plFlavor)
            *plFlavor = 0;
        if (const LONG *number = std::get_if<LONG>(&it->second))
        {
            if (pType)
                *pType = CIM_SINT32;
            if (pVal)
            {
                pVal->vt = VT_I4;
                pVal->lVal = *number;
            }
            return WBEM_S_NO_ERROR;
        }
        if (pType)
            *pType = CIM_STRING;
        if (pVal)
        {
            // The caller owns this copy and frees it with VariantClear. The type is set only after
            // the allocation succeeds, so on failure the VARIANT is still VT_EMPTY.
            pVal->bstrVal = SysAllocString(std::get<std::wstring>(it->second).c_str());
            if (!pVal->bstrVal)
                return E_OUTOFMEMORY;
            pVal->vt = VT_BSTR;
        }
        return WBEM_S_NO_ERROR;
    }

  private:
    const IID &ownIid() const override
    {
        return IID_IWbemClassObject;
    }
    Properties properties_;
};

// A query's objects, handed out in order.
class Enumerator final : public Unknown<IEnumWbemClassObject>
{
  public:
    explicit Enumerator(std::vector<Properties> objects) : objects_(std::move(objects))
    {
    }
    // The objects are all in memory from the start, so the call never waits and lTimeout has no
    // effect.
    HRESULT STDMETHODCALLTYPE Next(LONG lTimeout, ULONG uCount, IWbemClassObject **apObjects,
                                   ULONG *puReturned) override
    {
        if (!apObjects || !puReturned)
            return WBEM_E_INVALID_PARAMETER;
        *puReturned = 0;
        if (NTSTATUS status = plat::Faults::hit("IEnumWbemClassObject::Next"); !NT_SUCCESS(status))
            return static_cast<HRESULT>(status);
        // With three objects and uCount 2, the first call returns two and WBEM_S_NO_ERROR, the
        // second returns one and WBEM_S_FALSE, and the third returns none and WBEM_S_FALSE.
        while (*puReturned < uCount && next_ < objects_.size())
        {
            // The object gets its own copy of the properties, so it may outlive the enumerator.
            // Its initial reference passes to the caller.
            auto *object = new (std::nothrow) ClassObject(objects_[next_]);
            if (!object)
                return E_OUTOFMEMORY;
            apObjects[(*puReturned)++] = object;
            ++next_;
        }
        return *puReturned == uCount ? WBEM_S_NO_ERROR : WBEM_S_FALSE;
    }

  private:
    const IID &ownIid() const override
    {
        return IID_IEnumWbemClassObject;
    }
    std::vector<Properties> objects_;
    // Index of the first object not yet handed out; it only moves forward.
    size_t next_ = 0;
};

// One volume of the encryption namespace.
struct EncryptableVolume
{
    // The volume name as Windows reports it, with its trailing backslash. ExecMethod finds a
    // volume by this text.
    std::wstring deviceId;
    // Letter and colon without a backslash, such as C:.
    std::wstring driveLetter;
    LONG conversionStatus = 0;
    bool locked = false;
};

// Gives null without a machine directory or file, and a discarded value for malformed text, so
// callers must check is_object() before reading. The file is read again on each call.
nlohmann::json machineConfig()
{
    const char *machine = std::getenv("PELMORA_MACHINE");
    if (!machine || !*machine)
        return nlohmann::json();
    std::ifstream config(fs::path(machine) / "machine.json");
    return config ? nlohmann::json::parse(config, nullptr, false) : nlohmann::json();
}

// Builds the list afresh on each call, in drive letter order, from the mounted volumes. The
// configuration only adds state to them; it cannot add a volume.
std::vector<EncryptableVolume> encryptableVolumes()
{
    nlohmann::json config = machineConfig();
    // Points into config, which must therefore stay alive and unchanged while the loop runs. Null
    // leaves every volume unlocked with status 0.
    const nlohmann::json *states = nullptr;
    if (config.is_object() && config.contains("encryptable_volumes") &&
        config["encryptable_volumes"].is_object())
        states = &config["encryptable_volumes"];
    std::vector<EncryptableVolume> volumes;
    for (wchar_t letter = L'A'; letter <= L'Z'; ++letter)
    {
        // The call requires the trailing backslash on the mount point.
        wchar_t root[4] = {letter, L':', L'\\', 0};
        wchar_t name[MAX_PATH] = {};
        if (!GetVolumeNameForVolumeMountPointW(root, name, MAX_PATH))
            continue;
        EncryptableVolume v;
        v.deviceId = name;
        v.driveLetter = std::wstring{letter, L':'};
        if (states)
        {
            // Keys are matched exactly, so the configuration must use an upper-case letter, as in
            // "C:".
            std::string key{static_cast<char>(letter), ':'};
            if (states->contains(key) && (*states)[key].is_object())
            {
                const nlohmann::json &state = (*states)[key];
                if (state.contains("conversion_status") && state["conversion_status"].is_number_integer())
                    v.conversionStatus = state["conversion_status"].get<LONG>();
                if (state.contains("locked") && state["locked"].is_boolean())
                    v.locked = state["locked"].get<bool>();
            }
        }
        volumes.push_back(v);
    }
    return volumes;
}

// "Class.Key='value'" or "Class.Key=\"value\"", the value unescaped; false when it does not parse.
bool parseObjectPath(std::wstring_view path, std::wstring &className, std::wstring &key, std::wstring &value)
{
    size_t dot = path.find(L'.');
    size_t equals = path.find(L'=');
    if (dot == std::wstring_view::npos || equals == std::wstring_view::npos || equals < dot || dot == 0)
        return false;
    className = std::wstring(path.substr(0, dot));
    key = std::wstring(path.substr(dot + 1, equals - dot - 1));
    std::wstring_view rest = path.substr(equals + 1);
    if (rest.size() < 2 || (rest[0] != L'\'' && rest[0] != L'"'))
        return false;
    const wchar_t quote = rest[0];
    value.clear();
    size_t i = 1;
    for (; i < rest.size(); ++i)
    {
        wchar_t c = rest[i];
        // A backslash makes the next character literal, even a quote. The text a\\b becomes a\b,
        // and a lone backslash at the end is refused.
        if (c == L'\\')
        {
            if (i + 1 >= rest.size())
                return false;
            value += rest[++i];
        }
        else if (c == quote)
            break;
        else
            value += c;
    }
    // The closing quote must be the last character. For 'ab' the loop stops at index 3 of 4 and
    // passes; 'ab'x stops at 3 of 5 and fails, and without a closing quote i reaches the size and
    // fails too.
    return i == rest.size() - 1 && !key.empty();
}

// One connected namespace. The encryption_ flag, fixed at connection, decides which class queries
// accept and whether methods are available.
class Services final : public Unknown<IWbemServices>
{
  public:
    explicit Services(bool encryption) : encryption_(encryption)
    {
    }
    // Only the class name after FROM decides the result; the selected columns and any WHERE clause
    // do not affect it.
    HRESULT STDMETHODCALLTYPE ExecQuery(const BSTR strQueryLanguage, const BSTR strQuery, LONG lFlags,
                                        IWbemContext *pCtx, IEnumWbemClassObject **ppEnum) override
    {
        if (!ppEnum || !strQueryLanguage || !strQuery)
            return WBEM_E_INVALID_PARAMETER;
        *ppEnum = nullptr;
        if (NTSTATUS status = plat::Faults::hit("IWbemServices::ExecQuery", plat::wideToUtf8(strQuery));
            !NT_SUCCESS(status))
            return static_cast<HRESULT>(status);
        if (upper(strQueryLanguage) != L"WQL")
            return WBEM_E_INVALID_QUERY_TYPE;
        std::wstring query = upper(strQuery);
        if (query.rfind(L"SELECT ", 0) != 0 || query.find(L" FROM ") == std::wstring::npos)
            return WBEM_E_INVALID_QUERY;
        // Skips the six characters of " FROM " and stops at the next space: SELECT * FROM
        // WIN32_SERVICE WHERE X gives WIN32_SERVICE. Without a further space the rest is taken
        // whole.
        std::wstring className = query.substr(query.find(L" FROM ") + 6);
        className = className.substr(0, className.find(L' '));
        std::vector<Properties> objects;
        if (encryption_)
        {
            if (className != L"WIN32_ENCRYPTABLEVOLUME")
                return WBEM_E_INVALID_CLASS;
            // Conversion status is not among the queried properties; it is obtained through
            // ExecMethod.
            for (const EncryptableVolume &v : encryptableVolumes())
                objects.push_back({{L"DEVICEID", v.deviceId}, {L"DRIVELETTER", v.driveLetter}});
        }
        else
        {
            if (className != L"WIN32_SERVICE")
                return WBEM_E_INVALID_CLASS;
            // Checked on every query, so a caller that gets this failure can ask again later.
            if (!machineStarted())
                return WBEM_E_FAILED;
            // A single object without properties: the enumerator has a result to return, but Get()
            // on any name gives WBEM_E_NOT_FOUND.
            objects.emplace_back();
        }
        auto enumerator = new (std::nothrow) Enumerator(std::move(objects));
        if (!enumerator)
            return E_OUTOFMEMORY;
        *ppEnum = enumerator;
        return WBEM_S_NO_ERROR;
    }

    // Answers GetConversionStatus on one volume, named by its DeviceID in the object path. The
    // call is synchronous only, so a non-null ppCallResult is refused, and pInParams is not read.
    HRESULT STDMETHODCALLTYPE ExecMethod(const BSTR strObjectPath, const BSTR strMethodName, LONG lFlags,
                                         IWbemContext *pCtx, IWbemClassObject *pInParams,
                                         IWbemClassObject **ppOutParams,
                                         IWbemCallResult **ppCallResult) override
    {
        if (ppOutParams)
            *ppOutParams = nullptr;
        if (!strObjectPath || !strMethodName || ppCallResult)
            return WBEM_E_INVALID_PARAMETER;
        if (NTSTATUS status = plat::Faults::hit("IWbemServices::ExecMethod", plat::wideToUtf8(strObjectPath));
            !NT_SUCCESS(status))
            return static_cast<HRESULT>(status);
        std::wstring className, key, value;
        if (!parseObjectPath(strObjectPath, className, key, value))
            return WBEM_E_INVALID_OBJECT_PATH;
        if (!encryption_ || upper(className.c_str()) != L"WIN32_ENCRYPTABLEVOLUME")
            return WBEM_E_INVALID_CLASS;
        if (upper(key.c_str()) != L"DEVICEID")
            return WBEM_E_INVALID_OBJECT_PATH;
        if (upper(strMethodName) != L"GETCONVERSIONSTATUS")
            return WBEM_E_INVALID_METHOD;
        for (const EncryptableVolume &v : encryptableVolumes())
        {
            if (upper(v.deviceId.c_str()) != upper(value.c_str()))
                continue;
            Properties out;
            if (v.locked)
            {
                // The call itself still succeeds for a locked volume. The code appears as the
                // method's return value, and reading ConversionStatus from the output fails with
                // it as well.
                out[L"RETURNVALUE"] = static_cast<LONG>(FVE_E_LOCKED_VOLUME);
                out[L"CONVERSIONSTATUS"] = Failing{FVE_E_LOCKED_VOLUME};
            }
            else
            {
                out[L"RETURNVALUE"] = LONG(0);
                out[L"CONVERSIONSTATUS"] = v.conversionStatus;
            }
            // The caller may pass null for the output and still learn from the result that the
            // volume exists.
            if (ppOutParams)
            {
                auto *object = new (std::nothrow) ClassObject(std::move(out));
                if (!object)
                    return E_OUTOFMEMORY;
                *ppOutParams = object;
            }
            return WBEM_S_NO_ERROR;
        }
        return WBEM_E_NOT_FOUND;
    }

  private:
    const IID &ownIid() const override
    {
        return IID_IWbemServices;
    }
    bool encryption_;
};

class Locator final : public Unknown<IWbemLocator>
{
  public:
    // Accepts two namespaces, and only under the caller's own identity. The locale, security flags
    // and context have no effect.
    HRESULT STDMETHODCALLTYPE ConnectServer(const BSTR strNetworkResource, const BSTR strUser,
                                            const BSTR strPassword, const BSTR strLocale, LONG lSecurityFlags,
                                            const BSTR strAuthority, IWbemContext *pCtx,
                                            IWbemServices **ppNamespace) override
    {
        if (!ppNamespace || !strNetworkResource)
            return WBEM_E_INVALID_PARAMETER;
        *ppNamespace = nullptr;
        if (NTSTATUS status =
                plat::Faults::hit("IWbemLocator::ConnectServer", plat::wideToUtf8(strNetworkResource));
            !NT_SUCCESS(status))
            return static_cast<HRESULT>(status);
        std::wstring ns = upper(strNetworkResource);
        // Drops the four-character local machine prefix, so \\.\root\cimv2 and root\cimv2 are the
        // same namespace. A path naming another server keeps its prefix and is refused below.
        if (ns.rfind(L"\\\\.\\", 0) == 0)
            ns = ns.substr(4);
        const bool encryption = ns == L"ROOT\\CIMV2\\SECURITY\\MICROSOFTVOLUMEENCRYPTION";
        if (ns != L"ROOT\\CIMV2" && !encryption)
            return WBEM_E_INVALID_NAMESPACE;
        // These must be null; even an empty string that is not null is denied.
        if (strUser || strPassword || strAuthority)
            return WBEM_E_ACCESS_DENIED;
        auto services = new (std::nothrow) Services(encryption);
        if (!services)
            return E_OUTOFMEMORY;
        *ppNamespace = services;
        return WBEM_S_NO_ERROR;
    }

  private:
    const IID &ownIid() const override
    {
        return IID_IWbemLocator;
    }
};

} // namespace

HRESULT createWbemLocator(REFIID riid, void **ppv)
{
    auto locator = new (std::nothrow) Locator;
    if (!locator)
        return E_OUTOFMEMORY;
    // On success the count goes from 1 to 2 and the Release below leaves the caller's reference.
    // On an unsupported interface or a null ppv it stays 1, and that same Release destroys the
    // locator.
    HRESULT result = locator->QueryInterface(riid, ppv);
    locator->Release();
    return result;
}

} // namespace plat::com
