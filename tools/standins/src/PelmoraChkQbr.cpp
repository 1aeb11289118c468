// Stand-in for the boot-memory checker: records its run and exits with ExitCode from its
// Standins.ini section (0, enough memory, when there is none); with Hang=1 it never ends by itself.
#include "standin_record.h"

int wmain(int argc, wchar_t **argv)
{
    standin::Run run = standin::record(argc, argv);
    if (standin::setting(run, L"Hang", 0) != 0)
    {
        HANDLE never = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        WaitForSingleObject(never, INFINITE);
    }
    return standin::setting(run, L"ExitCode", 0);
}
