// Icons of program files.
#include "winuser_icons.h"

HICON WINAPI ExtractIconW(HINSTANCE, LPCWSTR pszExeFileName, UINT)
{
    if (!pszExeFileName)
        SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
}
