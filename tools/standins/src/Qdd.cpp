// Stand-in for the device detector Qdd.exe: it records its run ("/del" from the setup program) and
// ends with ExitCode of its Standins.ini section (0 when none).
#include "standin_record.h"

int wmain(int argc, wchar_t **argv)
{
    standin::Run run = standin::record(argc, argv);
    return standin::setting(run, L"ExitCode", 0);
}
