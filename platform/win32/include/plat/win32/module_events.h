// What a library's own start-up and shutdown hang on: the first LoadLibraryW of a library and its
// last FreeLibrary. The window layer runs a library's application object (InitInstance,
// ExitInstance) from here, as Windows runs a library's entry at attach and detach.
#pragma once

#include "windows.h"

namespace plat::win32
{

using ModuleEvent = void (*)(HMODULE module);
// After the library is loaded (`attached`), before it is unloaded (`detaching`); on the caller's
// thread, outside every lock of the loader.
void setModuleEvents(ModuleEvent attached, ModuleEvent detaching);

} // namespace plat::win32
