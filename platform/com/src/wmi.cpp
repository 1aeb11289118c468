// The WMI classes: a locator that connects to root\cimv2, whose queries answer once the machine has
// finished starting (its automatic services started and its WMI delay passed).
#include "objbase.h"
#include "oleauto.h"
#include "wbemidl.h"

#include "plat/clock.h"
#include "plat/faults.h"
#include "plat/wstr.h"

#include <nlohmann/json.hpp>

#include <atomic>
#include <cstdlib>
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
    if (!(started >> at) || at <= 0)
        return false;
    long long delay = 0;
    std::ifstream config(fs::path(machine) / "machine.json");
    nlohmann::json json = config ? nlohmann::json::parse(config, nullptr, false) : nlohmann::json();
    if (json.is_object() && json.contains("wmi_delay_seconds") &&
        json["wmi_delay_seconds"].is_number_unsigned())
        delay = json["wmi_delay_seconds"].get<long long>();
    return plat::Clock::get().systemTime() >= at + delay * plat::kTicksPerSecond;
}

template <class Interface> class Unknown : public Interface
{
  public:
    virtual ~Unknown() = default;

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void **ppv) override
    {
        if (!ppv)
            return E_POINTER;
        if (riid == IID_IUnknown || riid == ownIid())
        {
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
        ULONG left = --references_;
        if (left == 0)
            delete this;
        return left;
    }

  protected:
    virtual const IID &ownIid() const = 0;

  private:
    std::atomic<ULONG> references_{1};
};

class ClassObject final : public Unknown<IWbemClassObject>
{
    const IID &ownIid() const override
    {
        return IID_IWbemClassObject;
    }
};

// The services of the machine, one object each.
class Enumerator final : public Unknown<IEnumWbemClassObject>
{
  public:
    explicit Enumerator(ULONG count) : left_(count)
    {
    }
    HRESULT STDMETHODCALLTYPE Next(LONG lTimeout, ULONG uCount, IWbemClassObject **apObjects,
                                   ULONG *puReturned) override
    {
        if (!apObjects || !puReturned)
            return WBEM_E_INVALID_PARAMETER;
        *puReturned = 0;
        if (NTSTATUS status = plat::Faults::hit("IEnumWbemClassObject::Next"); !NT_SUCCESS(status))
            return static_cast<HRESULT>(status);
        while (*puReturned < uCount && left_ > 0)
        {
            apObjects[(*puReturned)++] = new (std::nothrow) ClassObject;
            --left_;
        }
        return *puReturned == uCount ? WBEM_S_NO_ERROR : WBEM_S_FALSE;
    }

  private:
    const IID &ownIid() const override
    {
        return IID_IEnumWbemClassObject;
    }
    ULONG left_;
};

class Services final : public Unknown<IWbemServices>
{
  public:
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
        std::wstring className = query.substr(query.find(L" FROM ") + 6);
        className = className.substr(0, className.find(L' '));
        if (className != L"WIN32_SERVICE")
            return WBEM_E_INVALID_CLASS;
        if (!machineStarted())
            return WBEM_E_FAILED;
        auto enumerator = new (std::nothrow) Enumerator(1);
        if (!enumerator)
            return E_OUTOFMEMORY;
        *ppEnum = enumerator;
        return WBEM_S_NO_ERROR;
    }

  private:
    const IID &ownIid() const override
    {
        return IID_IWbemServices;
    }
};

class Locator final : public Unknown<IWbemLocator>
{
  public:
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
        if (ns != L"ROOT\\CIMV2" && ns != L"\\\\.\\ROOT\\CIMV2")
            return WBEM_E_INVALID_NAMESPACE;
        if (strUser || strPassword || strAuthority)
            return WBEM_E_ACCESS_DENIED;
        auto services = new (std::nothrow) Services;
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
    HRESULT result = locator->QueryInterface(riid, ppv);
    locator->Release();
    return result;
}

} // namespace plat::com
