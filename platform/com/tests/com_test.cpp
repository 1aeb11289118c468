// Apartments per thread, the class table and the live-object count.
#include "objbase.h"
#include "plat/com/objects.h"

#include <gtest/gtest.h>

#include <thread>

namespace
{

// Exercises the COM layer through a small reference-counted class that enters the class table
// during static initialisation, before a test body runs. The tests go through the public calls:
// entering and leaving apartments, creating objects by class id and context, and setting security.
// An apartment belongs to a thread, so cases that need a fresh one run in a short-lived thread,
// while the class table, the live-object count and the security setting are shared by the process.
// A test must therefore balance its CoInitializeEx calls and release its objects, or later tests
// see what it left behind.
const CLSID kTestClass = {0x1A2B3C4D, 0x0001, 0x0002, {1, 2, 3, 4, 5, 6, 7, 8}};
// Differs from kTestClass only in the second field, so a lookup that compared just the first would
// wrongly find a class.
const CLSID kMissingClass = {0x1A2B3C4D, 0x0009, 0x0002, {1, 2, 3, 4, 5, 6, 7, 8}};

class Counted final : public IUnknown, plat::com::TrackedObject
{
  public:
    // leakReport() prints this name with the number of live objects, as in "Counted x1".
    Counted() : TrackedObject("Counted")
    {
    }
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void **ppv) override
    {
        *ppv = riid == IID_IUnknown ? this : nullptr;
        if (!*ppv)
            return E_NOINTERFACE;
        // The pointer handed out carries its own reference, which the caller must release.
        AddRef();
        return S_OK;
    }
    ULONG STDMETHODCALLTYPE AddRef() override
    {
        return refs_.add();
    }
    ULONG STDMETHODCALLTYPE Release() override
    {
        // The count is kept in a local because refs_ is gone once the object has deleted itself.
        ULONG left = refs_.release();
        if (left == 0)
            delete this;
        return left;
    }

  private:
    plat::com::RefCount refs_;
};

// A new object holds one reference and QueryInterface adds a second, so Release leaves the caller
// with exactly one. If the interface is refused, the same Release drops the only reference and
// deletes the object.
HRESULT makeCounted(REFIID riid, void **ppv)
{
    auto object = new Counted;
    HRESULT hr = object->QueryInterface(riid, ppv);
    object->Release();
    return hr;
}

const bool registered = plat::com::registerClass(kTestClass, CLSCTX_LOCAL_SERVER, makeCounted);

TEST(ComApartment, RepeatedAndChangedModes)
{
    std::thread([] {
        EXPECT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
        // S_FALSE is a success and counts, so it needs a CoUninitialize of its own; the refused
        // call below does not.
        EXPECT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_FALSE);
        EXPECT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), RPC_E_CHANGED_MODE);
        CoUninitialize();
        CoUninitialize();
        // Balanced: the thread may now choose the other model.
        EXPECT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), S_OK);
        EXPECT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), RPC_E_CHANGED_MODE);
        CoUninitialize();
        CoUninitialize(); // one too many is harmless
        // S_OK rather than S_FALSE or a refusal shows that the surplus call left the count at
        // zero, not below it.
        EXPECT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
        CoUninitialize();
    }).join();
    // Each thread has its own apartment.
    std::thread([] {
        EXPECT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), S_OK);
        std::thread([] {
            EXPECT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
            CoUninitialize();
        }).join();
        CoUninitialize();
    }).join();
}

TEST(ComClasses, CreatesRegisteredClassesInTheirContexts)
{
    ASSERT_TRUE(registered);
    // A class id can be registered once, even if the second attempt names another context.
    EXPECT_FALSE(plat::com::registerClass(kTestClass, CLSCTX_INPROC_SERVER, makeCounted));
    // Starts as a non-null value so that the check for nullptr proves a failed creation clears the
    // pointer.
    void *object = reinterpret_cast<void *>(1);
    EXPECT_EQ(CoCreateInstance(kTestClass, nullptr, CLSCTX_LOCAL_SERVER, IID_IUnknown, &object),
              CO_E_NOTINITIALIZED);
    EXPECT_EQ(object, nullptr);
    ASSERT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
    EXPECT_EQ(CoCreateInstance(kMissingClass, nullptr, CLSCTX_ALL, IID_IUnknown, &object),
              REGDB_E_CLASSNOTREG);
    // The class is known, but only for the local server context.
    EXPECT_EQ(CoCreateInstance(kTestClass, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown, &object),
              REGDB_E_CLASSNOTREG);
    const GUID other = {0x99, 0, 0, {0}};
    // Here the factory does run: its object refuses the interface and is deleted, hence no live
    // objects below.
    EXPECT_EQ(CoCreateInstance(kTestClass, nullptr, CLSCTX_LOCAL_SERVER, other, &object), E_NOINTERFACE);
    EXPECT_EQ(object, nullptr);
    EXPECT_EQ(plat::com::liveObjects(), 0u);

    ASSERT_EQ(CoCreateInstance(kTestClass, nullptr, CLSCTX_LOCAL_SERVER, IID_IUnknown, &object), S_OK);
    auto unknown = static_cast<IUnknown *>(object);
    EXPECT_EQ(plat::com::leakReport(), "Counted x1");
    EXPECT_EQ(unknown->AddRef(), 2u);
    EXPECT_EQ(unknown->Release(), 1u);
    EXPECT_EQ(unknown->Release(), 0u);
    EXPECT_EQ(plat::com::leakReport(), "");
    CoUninitialize();
}

TEST(ComApartment, AThreadOutsideEveryApartmentJoinsTheProcesssMultithreadedOne)
{
    auto create = [] {
        void *object = nullptr;
        HRESULT hr = CoCreateInstance(kTestClass, nullptr, CLSCTX_LOCAL_SERVER, IID_IUnknown, &object);
        if (object)
            static_cast<IUnknown *>(object)->Release();
        return hr;
    };
    std::thread([&] { EXPECT_EQ(create(), CO_E_NOTINITIALIZED); }).join();
    ASSERT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), S_OK);
    std::thread([&] { EXPECT_EQ(create(), CO_E_NOTINITIALIZED); }).join(); // a single-threaded one is its own
    CoUninitialize();
    ASSERT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
    // This thread never calls CoInitializeEx; it succeeds because the main thread holds the
    // multithreaded apartment open meanwhile.
    std::thread([&] { EXPECT_EQ(create(), S_OK); }).join();
    CoUninitialize();
    std::thread([&] { EXPECT_EQ(create(), CO_E_NOTINITIALIZED); }).join();
}

TEST(ComSecurity, IsSetOnceAndABlanketNeedsAProxy)
{
    plat::com::resetSecurityForTest();
    EXPECT_EQ(CoInitializeSecurity(nullptr, -1, nullptr, nullptr, RPC_C_AUTHN_LEVEL_DEFAULT,
                                   RPC_C_IMP_LEVEL_IMPERSONATE, nullptr, EOAC_NONE, nullptr),
              CO_E_NOTINITIALIZED);
    ASSERT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
    EXPECT_EQ(CoInitializeSecurity(nullptr, -1, nullptr, nullptr, RPC_C_AUTHN_LEVEL_DEFAULT,
                                   RPC_C_IMP_LEVEL_IMPERSONATE, nullptr, EOAC_NONE, nullptr),
              S_OK);
    // Another thread is also too late, so the setting belongs to the process and not to the thread
    // that made it.
    std::thread([] {
        EXPECT_EQ(CoInitializeSecurity(nullptr, -1, nullptr, nullptr, RPC_C_AUTHN_LEVEL_DEFAULT,
                                       RPC_C_IMP_LEVEL_IMPERSONATE, nullptr, EOAC_NONE, nullptr),
                  RPC_E_TOO_LATE);
    }).join();
    void *object = nullptr;
    ASSERT_EQ(CoCreateInstance(kTestClass, nullptr, CLSCTX_LOCAL_SERVER, IID_IUnknown, &object), S_OK);
    auto unknown = static_cast<IUnknown *>(object);
    EXPECT_EQ(CoSetProxyBlanket(unknown, RPC_C_AUTHN_WINNT, RPC_C_AUTHZ_NONE, nullptr, RPC_C_AUTHN_LEVEL_CALL,
                                RPC_C_IMP_LEVEL_IMPERSONATE, nullptr, EOAC_NONE),
              S_OK);
    EXPECT_EQ(CoSetProxyBlanket(nullptr, RPC_C_AUTHN_WINNT, RPC_C_AUTHZ_NONE, nullptr, RPC_C_AUTHN_LEVEL_CALL,
                                RPC_C_IMP_LEVEL_IMPERSONATE, nullptr, EOAC_NONE),
              E_INVALIDARG);
    unknown->Release();
    CoUninitialize();
    plat::com::resetSecurityForTest();
}

} // namespace
