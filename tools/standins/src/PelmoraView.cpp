// Stand-in for the product's viewer program: runs until told "/stop" (stoppable.h).
#include "stoppable.h"

int wmain(int argc, wchar_t **argv)
{
    return standin::runStoppable(argc, argv);
}
