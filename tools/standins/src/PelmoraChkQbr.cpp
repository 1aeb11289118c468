// Stand-in for the boot-memory checker: records its run and exits with ExitCode from its
// Standins.ini section (0, enough memory, when there is none).
#include "standin_record.h"

int wmain(int argc, wchar_t **argv)
{
    standin::Run run = standin::record(argc, argv);
    return standin::setting(run, L"ExitCode", 0);
}
