// Installer handles and their properties, per process.
#include "plat/win32/msi_handles.h"

#include "windows.h"

#include <algorithm>
#include <cwchar>
#include <mutex>

namespace
{

struct InstallerHandle
{
    std::map<std::wstring, std::wstring> properties;
    // When set, only the properties that deferredSees lists can be read through the handle.
    bool deferred;
};

struct Handles
{
    std::mutex lock;
    std::map<MSIHANDLE, InstallerHandle> open;
    MSIHANDLE next = 0x1000;
};
Handles &handles()
{
    static Handles *h = new Handles; // used until the process's last moment
    return *h;
}

bool deferredSees(const std::wstring &name)
{
    return name == L"CustomActionData" || name == L"ProductCode" || name == L"UserSID";
}

} // namespace

namespace plat::win32
{

MSIHANDLE openInstallerHandle(const std::map<std::wstring, std::wstring> &properties, bool deferred)
{
    Handles &h = handles();
    std::lock_guard<std::mutex> guard(h.lock);
    MSIHANDLE handle = h.next++;
    // When the counter wraps to 0 it starts over, as 0 means no handle to installer callers.
    if (!h.next)
        h.next = 0x1000;
    h.open[handle] = InstallerHandle{properties, deferred};
    return handle;
}

size_t openInstallerHandles()
{
    Handles &h = handles();
    std::lock_guard<std::mutex> guard(h.lock);
    return h.open.size();
}

} // namespace plat::win32

UINT WINAPI MsiGetPropertyW(MSIHANDLE hInstall, LPCWSTR szName, LPWSTR szValueBuf, LPDWORD pcchValueBuf)
{
    if (!szName || (szValueBuf && !pcchValueBuf))
        return ERROR_INVALID_PARAMETER;
    std::wstring value;
    {
        Handles &h = handles();
        std::lock_guard<std::mutex> guard(h.lock);
        auto it = h.open.find(hInstall);
        if (it == h.open.end())
            return ERROR_INVALID_HANDLE;
        std::wstring name(szName);
        auto property = it->second.properties.find(name);
        // A property that is absent, or hidden from a deferred action, is no error: the value
        // stays empty and the call succeeds.
        if (property != it->second.properties.end() && (!it->second.deferred || deferredSees(name)))
            value = property->second;
    }
    if (!pcchValueBuf)
        return ERROR_SUCCESS;
    // The same variable brings in the buffer size and takes out the length, so the size must be
    // saved before it is overwritten.
    DWORD room = *pcchValueBuf;
    *pcchValueBuf = static_cast<DWORD>(value.size());
    if (!szValueBuf)
        return ERROR_SUCCESS;
    // The size counts the terminator but the reported length does not. For "abc" and room 3, the
    // buffer gets "ab" and a terminator, the length reported is 3, and the caller needs room for
    // 4.
    if (room <= value.size())
    {
        if (room)
        {
            std::wmemcpy(szValueBuf, value.data(), room - 1);
            szValueBuf[room - 1] = 0;
        }
        return ERROR_MORE_DATA;
    }
    std::wmemcpy(szValueBuf, value.data(), value.size());
    szValueBuf[value.size()] = 0;
    return ERROR_SUCCESS;
}

UINT WINAPI MsiCloseHandle(MSIHANDLE hAny)
{
    Handles &h = handles();
    std::lock_guard<std::mutex> guard(h.lock);
    // Closing a handle twice fails the second time, because the first call erased it.
    return h.open.erase(hAny) ? ERROR_SUCCESS : ERROR_INVALID_HANDLE;
}
