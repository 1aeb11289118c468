// Stand-in for the notifier the logon task starts: it records its run and ends.
#include "standin_record.h"

int wmain(int argc, wchar_t **argv)
{
    standin::record(argc, argv);
    return 0;
}
