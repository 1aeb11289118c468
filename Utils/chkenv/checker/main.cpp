// PelmoraChkEnv.exe, run by the installer package before installation.
#include "chk_env.h"

int wmain(int argc, wchar_t *argv[])
{
    return ChkEnvMain(theApp, argc, argv);
}
