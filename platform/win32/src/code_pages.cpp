// Wide text to the ANSI code page or UTF-8.
#include "winbase_codepage.h"
#include "winbase_io.h"

#include "plat/wstr.h"

#include <cstring>
#include <cwchar>
#include <string>

int WINAPI WideCharToMultiByte(UINT CodePage, DWORD dwFlags, LPCWSTR lpWideCharStr, int cchWideChar,
                               LPSTR lpMultiByteStr, int cbMultiByte, LPCSTR lpDefaultChar,
                               LPBOOL lpUsedDefaultChar)
{
    if (CodePage == CP_THREAD_ACP)
        CodePage = CP_ACP; // the thread's code page is the system's: one locale per machine
    if (!lpWideCharStr || cchWideChar == 0 || cchWideChar < -1 || cbMultiByte < 0 ||
        (cbMultiByte > 0 && !lpMultiByteStr) || (CodePage != CP_ACP && CodePage != CP_UTF8))
    {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    if (dwFlags != 0)
    {
        SetLastError(ERROR_INVALID_FLAGS);
        return 0;
    }
    if (CodePage == CP_UTF8 && (lpDefaultChar || lpUsedDefaultChar))
    {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    size_t length = cchWideChar == -1 ? std::wcslen(lpWideCharStr) + 1 : static_cast<size_t>(cchWideChar);
    std::wstring_view text(lpWideCharStr, length);
    std::string out;
    bool usedDefault = false;
    if (CodePage == CP_UTF8)
        out = plat::wideToUtf8(text);
    else
    {
        const char replacement = lpDefaultChar ? *lpDefaultChar : '?';
        out.reserve(text.size());
        for (wchar_t c : text)
        {
            char b = plat::wideCharToAnsi(c);
            if (b == '?' && c != L'?')
            {
                b = replacement;
                usedDefault = true;
            }
            out.push_back(b);
        }
    }
    if (lpUsedDefaultChar)
        *lpUsedDefaultChar = usedDefault ? TRUE : FALSE;
    if (cbMultiByte == 0)
        return static_cast<int>(out.size());
    if (out.size() > static_cast<size_t>(cbMultiByte))
    {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return 0;
    }
    std::memcpy(lpMultiByteStr, out.data(), out.size());
    return static_cast<int>(out.size());
}
