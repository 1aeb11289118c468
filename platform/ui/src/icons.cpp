// Icons of program files.
#include "winuser_icons.h"

#include "plat/ui/resources.h"
#include "plat/wstr.h"
#include "windows.h"
#include "wingdi.h"

#include <dlfcn.h>

#include <string>

namespace
{

// The file as a module whose resources can be read: the program itself, or a library loaded as a
// data file (released by the caller when *loaded is set).
HMODULE moduleOfFile(LPCWSTR file, bool *loaded)
{
    *loaded = false;
    WCHAR self[MAX_PATH] = {};
    DWORD length = GetModuleFileNameW(nullptr, self, MAX_PATH);
    if (length && length < MAX_PATH && plat::equalsNoCase(self, file))
        return static_cast<HMODULE>(
            ::dlopen(nullptr, RTLD_LAZY)); // the program's handle, as the loader has it
    HMODULE module = LoadLibraryExW(file, nullptr, LOAD_LIBRARY_AS_DATAFILE);
    *loaded = module != nullptr;
    return module;
}

} // namespace

HICON WINAPI ExtractIconW(HINSTANCE, LPCWSTR pszExeFileName, UINT nIconIndex)
{
    if (!pszExeFileName)
    {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    bool loaded = false;
    HMODULE module = moduleOfFile(pszExeFileName, &loaded);
    if (!module)
        return nullptr; // no such file, or not one this machine can open
    std::vector<uint32_t> ids = plat::ui::res::iconIds(module);
    HICON icon = nullptr;
    if (nIconIndex == UINT(-1))
        icon = reinterpret_cast<HICON>(static_cast<uintptr_t>(ids.size())); // how many icons it holds
    else if (nIconIndex < ids.size())
        // The caller's own copy: DestroyIcon releases it.
        icon = static_cast<HICON>(
            LoadImageW(module, MAKEINTRESOURCEW(ids[nIconIndex]), IMAGE_ICON, 0, 0, LR_DEFAULTSIZE));
    if (loaded)
        FreeLibrary(module);
    return icon;
}
