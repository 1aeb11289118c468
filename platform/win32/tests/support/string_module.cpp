// A library that fills its caller's strings, as a disk manager fills the caller's disk records.
#include "atlstr.h"

extern "C" __attribute__((visibility("default"))) void FillString(CStringW *out, const wchar_t *text)
{
    CStringW local(text);
    local += L"!";
    *out = local;
}

extern "C" __attribute__((visibility("default"))) IAtlStringMgr *ModuleManager()
{
    return AtlGetStringManager();
}
