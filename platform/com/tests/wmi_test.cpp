// The WMI boot probe: locator, connection and query as a service asks them, answering once the
// machine has started its automatic services and its WMI delay has passed.
#include "objbase.h"
#include "oleauto.h"
#include "wbemidl.h"

#include "plat/clock.h"
#include "plat/faults.h"
#include "plat/testing/temp_dir.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace
{

// Checks when a WMI query starts to succeed and how its failures reach the caller. Two files in a
// temporary machine directory decide the answer: a marker holding the time the services started,
// and a setting with the delay in seconds. probe() enters COM, creates the locator, connects and
// queries, stopping at the first failure but still releasing what it got. The tests move a virtual
// clock, make single steps fail, or call the interfaces directly.
class WmiTest : public ::testing::Test
{
  protected:
    WmiTest()
    {
        // An ofstream does not create directories, so without this the marker would silently not
        // be written.
        std::filesystem::create_directories(dir.path() / "run");
        ::setenv("PELMORA_MACHINE", dir.path().c_str(), 1);
    }
    ~WmiTest() override
    {
        ::unsetenv("PELMORA_MACHINE");
    }

    // The marker is stamped from plat::Clock, so a test that wants virtual time must install its
    // clock before calling this.
    void servicesStarted(int delaySeconds)
    {
        // Each stream is a temporary that closes at the end of its statement, so both files are
        // complete before a probe reads them.
        std::ofstream(dir.path() / "run" / "services-started") << plat::Clock::get().systemTime() << "\n";
        std::ofstream(dir.path() / "machine.json") << "{\"wmi_delay_seconds\": " << delaySeconds << "}\n";
    }

    // The probe's steps; the first failure's HRESULT, or S_OK when the query ran.
    HRESULT probe()
    {
        // A failed call enters no apartment, so the early return needs no CoUninitialize.
        HRESULT result = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
        if (FAILED(result))
            return result;
        // Null marks a step that was not reached, which the cleanup below relies on.
        IWbemLocator *locator = nullptr;
        IWbemServices *services = nullptr;
        IEnumWbemClassObject *enumerator = nullptr;
        result = CoCreateInstance(CLSID_WbemLocator, nullptr, CLSCTX_INPROC_SERVER, IID_IWbemLocator,
                                  reinterpret_cast<void **>(&locator));
        if (SUCCEEDED(result))
        {
            BSTR ns = SysAllocString(L"\\\\.\\root\\cimv2");
            result = locator->ConnectServer(ns, nullptr, nullptr, nullptr, 0, nullptr, nullptr, &services);
            SysFreeString(ns);
        }
        if (SUCCEEDED(result))
        {
            BSTR language = SysAllocString(L"WQL");
            BSTR query = SysAllocString(L"select * from Win32_Service");
            result = services->ExecQuery(language, query, 0, nullptr, &enumerator);
            SysFreeString(language);
            SysFreeString(query);
        }
        // Released in reverse order of creation and before CoUninitialize, while the apartment
        // still exists.
        if (enumerator)
            enumerator->Release();
        if (services)
            services->Release();
        if (locator)
            locator->Release();
        CoUninitialize();
        return result;
    }

    plat::testing::TempDir dir;
    plat::ScopedFaults faults;
};

TEST_F(WmiTest, TheQueryFailsUntilTheServicesHaveStartedAndTheDelayPassed)
{
    plat::ScopedVirtualClock clock;
    EXPECT_EQ(probe(), WBEM_E_FAILED);
    servicesStarted(20);
    EXPECT_EQ(probe(), WBEM_E_FAILED);
    // 19 of the 20 seconds have passed; the next step reaches exactly 20, which is enough.
    plat::Clock::get().advance(std::chrono::seconds(19));
    EXPECT_EQ(probe(), WBEM_E_FAILED);
    plat::Clock::get().advance(std::chrono::seconds(1));
    EXPECT_EQ(probe(), S_OK);
}

TEST_F(WmiTest, EveryStepCanBeMadeToFail)
{
    // No delay, and a first probe that succeeds, so the failures below can only come from the
    // armed faults.
    servicesStarted(0);
    ASSERT_EQ(probe(), S_OK);
    for (const char *point :
         {"CoInitializeEx", "CoCreateInstance", "IWbemLocator::ConnectServer", "IWbemServices::ExecQuery"})
    {
        // The value is the HRESULT WBEM_E_FAILED carried in an NTSTATUS, and it comes out of
        // probe() unchanged. Each fault is spent by one probe, as the final S_OK shows.
        plat::Faults::arm(point, 1, static_cast<NTSTATUS>(0x80041001L));
        EXPECT_EQ(probe(), WBEM_E_FAILED) << point;
    }
    EXPECT_EQ(probe(), S_OK);
}

TEST_F(WmiTest, TheEnumeratorHandsOutTheServicesThenEnds)
{
    servicesStarted(0);
    ASSERT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
    IWbemLocator *locator = nullptr;
    ASSERT_EQ(CoCreateInstance(CLSID_WbemLocator, nullptr, CLSCTX_INPROC_SERVER, IID_IWbemLocator,
                               reinterpret_cast<void **>(&locator)),
              S_OK);
    IWbemServices *services = nullptr;
    // Upper case and no "\\.\" prefix: the namespace is accepted in this form as well as in the
    // one probe() uses.
    BSTR ns = SysAllocString(L"ROOT\\CIMV2");
    ASSERT_EQ(locator->ConnectServer(ns, nullptr, nullptr, nullptr, 0, nullptr, nullptr, &services), S_OK);
    BSTR language = SysAllocString(L"WQL"), query = SysAllocString(L"select * from Win32_Service"),
         other = SysAllocString(L"select * from Win32_Nothing");
    IEnumWbemClassObject *enumerator = nullptr;
    // An unknown class is refused by the query itself, not later by the enumerator.
    EXPECT_EQ(services->ExecQuery(language, other, 0, nullptr, &enumerator), WBEM_E_INVALID_CLASS);
    ASSERT_EQ(services->ExecQuery(language, query, 0, nullptr, &enumerator), S_OK);
    IWbemClassObject *objects[2] = {};
    ULONG returned = 0;
    // Two objects are asked for and one exists. WBEM_S_FALSE is a success code meaning fewer than
    // requested, so the returned count tells how many pointers to release.
    EXPECT_EQ(enumerator->Next(WBEM_INFINITE, 2, objects, &returned), WBEM_S_FALSE);
    ASSERT_EQ(returned, 1u);
    objects[0]->Release();
    EXPECT_EQ(enumerator->Next(WBEM_INFINITE, 1, objects, &returned), WBEM_S_FALSE);
    EXPECT_EQ(returned, 0u);
    enumerator->Release();
    services->Release();
    locator->Release();
    for (BSTR s : {ns, language, query, other})
        SysFreeString(s);
    CoUninitialize();
}

TEST(Com, ApartmentsAndClassesAsWindowsAnswers)
{
    void *object = nullptr;
    EXPECT_EQ(CoCreateInstance(CLSID_WbemLocator, nullptr, CLSCTX_INPROC_SERVER, IID_IWbemLocator, &object),
              CO_E_NOTINITIALIZED);
    EXPECT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
    EXPECT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_FALSE);
    EXPECT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), RPC_E_CHANGED_MODE);
    // An interface id serves here as a class id that nobody registered.
    EXPECT_EQ(CoCreateInstance(IID_IUnknown, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown, &object),
              REGDB_E_CLASSNOTREG);
    EXPECT_EQ(CoCreateInstance(CLSID_WbemLocator, nullptr, CLSCTX_INPROC_SERVER, IID_IWbemServices, &object),
              E_NOINTERFACE);
    EXPECT_EQ(object, nullptr);
    // Two calls for the two successes, S_OK and S_FALSE; the refused mode change added nothing.
    CoUninitialize();
    CoUninitialize();
    BSTR text = SysAllocString(L"abc");
    // The length counts characters, not bytes, and leaves out the terminator.
    EXPECT_EQ(SysStringLen(text), 3u);
    SysFreeString(text);
}

} // namespace
