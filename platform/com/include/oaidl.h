// VARIANT: a typed value as automation interfaces pass it. Only the kinds the platform's classes
// take: empty, null, BSTR, 32-bit integers and booleans.
#pragma once

#include "oleauto.h"

typedef unsigned short VARTYPE;
typedef short VARIANT_BOOL;
#define VARIANT_TRUE ((VARIANT_BOOL)-1)
#define VARIANT_FALSE ((VARIANT_BOOL)0)

enum VARENUM
{
    VT_EMPTY = 0,
    VT_NULL = 1,
    VT_I4 = 3,
    VT_BSTR = 8,
    VT_BOOL = 11,
};

typedef struct tagVARIANT
{
    VARTYPE vt;
    WORD wReserved1, wReserved2, wReserved3;
    union {
        LONG lVal;
        VARIANT_BOOL boolVal;
        BSTR bstrVal;
    };
} VARIANT, *LPVARIANT;

void WINAPI VariantInit(VARIANT *pvarg);
// Frees what the variant owns (its BSTR) and leaves it VT_EMPTY.
HRESULT WINAPI VariantClear(VARIANT *pvarg);
