// PelmoraSvc.exe: the cache service, bound to Pelmoradrv.dll by ordinal.
#include "service_module.h"

// The one module, constructed before wmain and destroyed after it.
CServiceModule _Module;

int wmain(int argc, wchar_t **argv)
{
    _Module.Worker().BindDriverLibrary(PelOrdinalTable);
    return ServiceWMain(argc, argv);
}
