// Stand-in for the stored setup program the uninstall starts (" /uninstall", or " /s" with the
// device detector's switch): it records its run and ends with ExitCode of its Standins.ini section
// (0 when none).
#include "standin_record.h"

int wmain(int argc, wchar_t **argv)
{
    standin::Run run = standin::record(argc, argv);
    return standin::setting(run, L"ExitCode", 0);
}
