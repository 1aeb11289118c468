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

// The references LoadLibraryW holds on the library a name or path stands for (found as LoadLibraryW
// finds it), 0 when it is not loaded: at 0 FreeLibrary has unloaded it. A library that must really
// leave the process at 0 (its globals made again at the next load) is built with pel_unloadable(),
// else the C++ run-time may pin it.
unsigned moduleReferences(LPCWSTR path);

} // namespace plat::win32
