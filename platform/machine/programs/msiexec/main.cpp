// msiexec.exe, the system's installer, for the project's own package descriptions: see msi_line.h
// for the line and the package, installer.h for what a run does.
#include "installer.h"

#include "windows.h"

int wmain(int, wchar_t **)
{
    return static_cast<int>(plat::msiexec::run(GetCommandLineW()));
}
