// Apartments, BSTRs and the classes the platform offers to CoCreateInstance.
#include "objbase.h"
#include "oleauto.h"
#include "wbemidl.h"

#include "plat/com/objects.h"
#include "plat/faults.h"
#include "plat/wstr.h"

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <map>
#include <mutex>
#include <new>
#include <vector>

// Implements the COM entry points the product calls, together with BSTR allocation and the
// bookkeeping behind the platform's own classes. A thread enters an apartment through
// CoInitializeEx; CoInitializeSecurity and CoCreateInstance refuse to work until inApartment
// holds. CoCreateInstance then looks for a factory in the table that registerClass fills, with the
// WMI locator handled apart. TrackedObject keeps its counts in live(), which liveObjects and
// leakReport read. The class table and the counts each have their own mutex, while apartment depth
// belongs to one thread.
const IID IID_IUnknown = {0x00000000, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
const CLSID CLSID_WbemLocator = {
    0x4590F811, 0x1D3A, 0x11D0, {0x89, 0x1F, 0x00, 0xAA, 0x00, 0x4B, 0x2E, 0x24}};
const IID IID_IWbemLocator = {0xDC12A687, 0x737F, 0x11CF, {0x88, 0x4D, 0x00, 0xAA, 0x00, 0x4B, 0x2E, 0x24}};
const IID IID_IWbemServices = {0x9556DC99, 0x828C, 0x11CF, {0xA3, 0x7E, 0x00, 0xAA, 0x00, 0x32, 0x40, 0xC7}};
const IID IID_IEnumWbemClassObject = {
    0x027947E1, 0xD731, 0x11CE, {0xA3, 0x57, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01}};
const IID IID_IWbemClassObject = {
    0xDC12A681, 0x737F, 0x11CF, {0x88, 0x4D, 0x00, 0xAA, 0x00, 0x4B, 0x2E, 0x24}};

namespace plat::com
{
// wmi.cpp
HRESULT createWbemLocator(REFIID riid, void **ppv);
} // namespace plat::com

namespace
{

// One thread's apartment state. The model means something only while depth is above zero, as the
// next first initialisation overwrites it.
struct Apartment
{
    int depth = 0; // initialisations still to undo
    DWORD model = 0;
};
thread_local Apartment t_apartment;
// Threads holding the multithreaded apartment; while there is one, every thread is in it.
std::atomic<int> g_mtaThreads{0};
// Set for the whole process by the first CoInitializeSecurity that succeeds; CoUninitialize does
// not clear it.
std::atomic<bool> g_securitySet{false};

// A thread that never initialised COM still counts as inside while another thread holds the
// multithreaded apartment, and drops out when the last such thread leaves.
bool inApartment()
{
    return t_apartment.depth > 0 || g_mtaThreads.load() > 0;
}

struct ClassEntry
{
    CLSID clsid;
    DWORD contexts;
    plat::com::ClassFactory factory;
};

std::mutex g_classesLock;
// Built on first use, since the order of static constructors across source files is not fixed, and
// never deleted, so it can be used until the process ends.
std::vector<ClassEntry> &classes()
{
    static auto *list = new std::vector<ClassEntry>; // registered from static constructors
    return *list;
}

std::mutex g_liveLock;
std::map<std::string, size_t> &live()
{
    static auto *counts = new std::map<std::string, size_t>; // objects may outlive static destruction
    return *counts;
}

std::string guidText(REFGUID g)
{
    char text[40];
    // The text has 38 characters (32 digits, four hyphens, two braces), so 40 bytes hold it with
    // its terminator.
    std::snprintf(text, sizeof(text), "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}", g.Data1, g.Data2,
                  g.Data3, g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3], g.Data4[4], g.Data4[5], g.Data4[6],
                  g.Data4[7]);
    return text;
}

} // namespace

HRESULT WINAPI CoInitializeEx(LPVOID pvReserved, DWORD dwCoInit)
{
    if (pvReserved)
        return E_INVALIDARG;
    if (NTSTATUS status = plat::Faults::hit("CoInitializeEx"); !NT_SUCCESS(status))
        return static_cast<HRESULT>(status);
    // This one bit decides the model. Other COINIT_ flags are dropped here, so a nested call that
    // differs only in those does not get RPC_E_CHANGED_MODE.
    DWORD model = dwCoInit & COINIT_APARTMENTTHREADED;
    Apartment &a = t_apartment;
    if (a.depth > 0 && a.model != model)
        return RPC_E_CHANGED_MODE;
    a.model = model;
    // S_FALSE is a success: the nested call has raised depth and needs its own CoUninitialize. The
    // process-wide count below rises only for a thread's first call.
    if (a.depth++ != 0)
        return S_FALSE;
    if (model == COINIT_MULTITHREADED)
        ++g_mtaThreads;
    return S_OK;
}

// Undoes one CoInitializeEx. Only the call that takes depth from 1 to 0 gives up the multithreaded
// apartment; with depth already 0 nothing happens.
void WINAPI CoUninitialize()
{
    if (t_apartment.depth > 0 && --t_apartment.depth == 0 && t_apartment.model == COINIT_MULTITHREADED)
        --g_mtaThreads;
}

HRESULT WINAPI CoInitializeSecurity(void *pSecDesc, LONG cAuthSvc, void *asAuthSvc, void *pReserved1,
                                    DWORD dwAuthnLevel, DWORD dwImpLevel, void *pAuthList,
                                    DWORD dwCapabilities, void *pReserved3)
{
    if (!inApartment())
        return CO_E_NOTINITIALIZED;
    if (pSecDesc || asAuthSvc || pReserved1 || pAuthList || pReserved3 ||
        dwAuthnLevel > RPC_C_AUTHN_LEVEL_PKT_PRIVACY || dwImpLevel > 4)
        return E_INVALIDARG;
    if (NTSTATUS status = plat::Faults::hit("CoInitializeSecurity"); !NT_SUCCESS(status))
        return static_cast<HRESULT>(status);
    // The exchange lets just one of several racing threads get S_OK. The fault point comes before
    // it, so an injected failure leaves the flag clear and a later call can still succeed.
    bool expected = false;
    return g_securitySet.compare_exchange_strong(expected, true) ? S_OK : RPC_E_TOO_LATE;
}

// Checks the arguments and the fault point and then reports success; nothing is recorded about the
// proxy.
HRESULT WINAPI CoSetProxyBlanket(IUnknown *pProxy, DWORD dwAuthnSvc, DWORD dwAuthzSvc,
                                 WCHAR *pServerPrincName, DWORD dwAuthnLevel, DWORD dwImpLevel,
                                 void *pAuthInfo, DWORD dwCapabilities)
{
    if (!pProxy || (dwAuthnLevel > RPC_C_AUTHN_LEVEL_PKT_PRIVACY && dwAuthnLevel != RPC_C_AUTHN_DEFAULT) ||
        (dwImpLevel > 4 && dwImpLevel != RPC_C_AUTHN_DEFAULT))
        return E_INVALIDARG;
    if (NTSTATUS status = plat::Faults::hit("CoSetProxyBlanket"); !NT_SUCCESS(status))
        return static_cast<HRESULT>(status);
    return S_OK;
}

HRESULT WINAPI CoCreateInstance(REFCLSID rclsid, LPUNKNOWN pUnkOuter, DWORD dwClsContext, REFIID riid,
                                LPVOID *ppv)
{
    if (!ppv)
        return E_POINTER;
    *ppv = nullptr;
    if (!inApartment())
        return CO_E_NOTINITIALIZED;
    if (NTSTATUS status = plat::Faults::hit("CoCreateInstance", guidText(rclsid)); !NT_SUCCESS(status))
        return static_cast<HRESULT>(status);
    if (pUnkOuter)
        return static_cast<HRESULT>(0x80040110L); // CLASS_E_NOAGGREGATION
    if (rclsid == CLSID_WbemLocator)
        return (dwClsContext & CLSCTX_INPROC_SERVER) ? plat::com::createWbemLocator(riid, ppv)
                                                     : REGDB_E_CLASSNOTREG;
    // The lock covers the lookup alone. The factory runs after it is released, so a factory may
    // itself create or register classes without a deadlock.
    plat::com::ClassFactory factory = nullptr;
    {
        std::lock_guard<std::mutex> guard(g_classesLock);
        for (const ClassEntry &entry : classes())
            if (entry.clsid == rclsid && (entry.contexts & dwClsContext))
                factory = entry.factory;
    }
    return factory ? factory(riid, ppv) : REGDB_E_CLASSNOTREG;
}

namespace plat::com
{

bool registerClass(REFCLSID clsid, DWORD contexts, ClassFactory factory)
{
    // A class id is taken whatever its contexts are: offering it again for a different context
    // also returns false.
    std::lock_guard<std::mutex> guard(g_classesLock);
    for (const ClassEntry &entry : classes())
        if (entry.clsid == clsid)
            return false;
    classes().push_back({clsid, contexts, factory});
    return true;
}

// Counts are keyed by the text of the name, but the pointer is kept for the destructor, so
// className must outlive the object, as a string literal does.
TrackedObject::TrackedObject(const char *className) : className_(className)
{
    std::lock_guard<std::mutex> guard(g_liveLock);
    ++live()[className_];
}

// Removing the entry at zero keeps leakReport empty once every object is gone.
TrackedObject::~TrackedObject()
{
    std::lock_guard<std::mutex> guard(g_liveLock);
    auto it = live().find(className_);
    if (it != live().end() && --it->second == 0)
        live().erase(it);
}

void resetSecurityForTest()
{
    g_securitySet.store(false);
}

size_t liveObjects()
{
    std::lock_guard<std::mutex> guard(g_liveLock);
    size_t total = 0;
    for (const auto &[name, count] : live())
        total += count;
    return total;
}

std::string leakReport()
{
    std::lock_guard<std::mutex> guard(g_liveLock);
    std::string report;
    for (const auto &[name, count] : live())
        report += (report.empty() ? "" : ", ") + name + " x" + std::to_string(count);
    return report;
}

} // namespace plat::com

// The length in bytes sits before the text, as Windows keeps it.
BSTR WINAPI SysAllocString(const OLECHAR *psz)
{
    if (!psz)
        return nullptr;
    if (!NT_SUCCESS(plat::Faults::hit("SysAllocString")))
        return nullptr;
    size_t length = std::wcslen(psz);
    // Eight bytes come before the text: an unused word and then the byte length. With a 4-byte
    // OLECHAR, "abc" takes 8 + 4 * 4 = 24 bytes and stores 12, the terminator not counted.
    auto block = static_cast<uint32_t *>(std::malloc(sizeof(uint64_t) + (length + 1) * sizeof(OLECHAR)));
    if (!block)
        return nullptr;
    block[1] = static_cast<uint32_t>(length * sizeof(OLECHAR));
    BSTR text = reinterpret_cast<BSTR>(block + 2);
    std::wmemcpy(text, psz, length + 1);
    return text;
}

// Steps back over the two 32-bit words to the address malloc returned, so the pointer must be one
// that SysAllocString gave out. NULL is ignored.
void WINAPI SysFreeString(BSTR bstrString)
{
    if (bstrString)
        std::free(reinterpret_cast<uint32_t *>(bstrString) - 2);
}

UINT WINAPI SysStringLen(BSTR pbstr)
{
    // Index -1 is the length word just before the text: with 4-byte characters, the 12 stored for
    // "abc" gives 3.
    return pbstr ? reinterpret_cast<uint32_t *>(pbstr)[-1] / sizeof(OLECHAR) : 0;
}
