/*
 * Both calls leave a VARIANT zeroed, which reads as VT_EMPTY, and clearing first frees a VT_BSTR's
 * string.
 */
#include "oaidl.h"

#include "winerror.h"

#include <cstring>

void WINAPI VariantInit(VARIANT *pvarg)
{
    if (pvarg)
        std::memset(pvarg, 0, sizeof(*pvarg));
}

HRESULT WINAPI VariantClear(VARIANT *pvarg)
{
    if (!pvarg)
        return E_INVALIDARG;
    if (pvarg->vt == VT_BSTR)
        SysFreeString(pvarg->bstrVal);
    std::memset(pvarg, 0, sizeof(*pvarg));
    return S_OK;
}
