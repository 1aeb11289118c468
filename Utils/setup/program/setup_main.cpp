// PelmoraSetup.exe: the one application object, built before the entry runs, and the wizard
// library bound as the program starts (it does not start without it).
#include "qcfgwiz_if.h"
#include "setup_app.h"

#include <cstdio>

CQuorSetupApp theApp;

int wmain(int argc, wchar_t **argv)
{
    for (int i = 1; i < argc; ++i)
        g_setupArguments.emplace_back(argv[i]);
    CString missing;
    if (!bindQcfgwiz(&missing))
    {
        std::fprintf(stderr, "PelmoraSetup.exe: cannot start: %ls is missing\n",
                     static_cast<LPCWSTR>(missing));
        return static_cast<int>(0xC0000135); // STATUS_DLL_NOT_FOUND, as the loader ends it
    }
    return AfxWinMain();
}
