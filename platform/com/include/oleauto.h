// BSTR: a length-prefixed wide string, as COM interfaces pass text.
#pragma once

#include "ntdef.h"

typedef WCHAR OLECHAR;
typedef OLECHAR *BSTR;
typedef const OLECHAR *LPCOLESTR;

// NULL for a NULL string or when memory runs out (fault point "SysAllocString").
BSTR WINAPI SysAllocString(const OLECHAR *psz);
void WINAPI SysFreeString(BSTR bstrString);
UINT WINAPI SysStringLen(BSTR pbstr);
