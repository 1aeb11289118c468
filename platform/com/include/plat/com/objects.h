// The platform's own COM classes: how a component offers a class to CoCreateInstance, and the
// count of live objects by class, which tests read to prove that nothing leaked.
#pragma once

#include "objbase.h"

#include <atomic>
#include <cstddef>
#include <string>

namespace plat::com
{

// Makes one object of the class and asks it for riid; *ppv is null on failure.
using ClassFactory = HRESULT (*)(REFIID riid, void **ppv);

// Offers a class in the contexts given (CLSCTX_ bits: a local server lives in the caller's process
// all the same). A class registered twice keeps its first factory: false.
bool registerClass(REFCLSID clsid, DWORD contexts, ClassFactory factory);

// Every object the platform's classes hand out derives from this: it counts itself under its
// class's name from construction to destruction.
class TrackedObject
{
  protected:
    explicit TrackedObject(const char *className);
    ~TrackedObject();
    TrackedObject(const TrackedObject &) = delete;
    TrackedObject &operator=(const TrackedObject &) = delete;

  private:
    const char *className_;
};

// Forgets the process's COM security, so that a test can set it again.
void resetSecurityForTest();

// Objects alive now, of every class.
size_t liveObjects();
// Empty when no object is alive; else "IVdsDisk x2, IVdsPack x1" (classes in name order).
std::string leakReport();

// The reference count an object shares between its interfaces.
class RefCount
{
  public:
    ULONG add()
    {
        return ++count_;
    }
    // The count left; the caller deletes the object at 0.
    ULONG release()
    {
        return --count_;
    }

  private:
    std::atomic<ULONG> count_{1};
};

} // namespace plat::com
