// Wide text to the ANSI code page or UTF-8, and back.
#include "winbase_codepage.h"
#include "winbase_io.h"

#include "plat/wstr.h"

#include <cstring>
#include <cwchar>
#include <string>

namespace
{

bool isHigh(wchar_t c)
{
    return c >= 0xD800 && c <= 0xDBFF;
}
bool isLow(wchar_t c)
{
    return c >= 0xDC00 && c <= 0xDFFF;
}

bool hasLoneSurrogate(std::wstring_view text)
{
    for (size_t i = 0; i < text.size(); ++i)
    {
        // A high unit directly followed by a low one is skipped as a pair. D83D DE00 passes, while
        // DE00 D83D is reported at its first unit and a high unit at the very end is lone as well.
        if (isHigh(text[i]) && i + 1 < text.size() && isLow(text[i + 1]))
            ++i;
        else if (isHigh(text[i]) || isLow(text[i]))
            return true;
    }
    return false;
}

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF, nothing cut short.
bool isValidUtf8(std::string_view text)
{
    for (size_t i = 0; i < text.size();)
    {
        auto byte = static_cast<unsigned char>(text[i]);
        size_t length;
        uint32_t value;
        if (byte < 0x80)
        {
            ++i;
            continue;
        }
        // The lead byte gives the length and the first bits. C0 and C1 could only begin overlong
        // forms and F5 upwards would pass U+10FFFF, so they are refused together with stray
        // continuation bytes (80 to BF).
        if (byte >= 0xC2 && byte <= 0xDF)
            length = 2, value = byte & 0x1F;
        else if (byte >= 0xE0 && byte <= 0xEF)
            length = 3, value = byte & 0x0F;
        else if (byte >= 0xF0 && byte <= 0xF4)
            length = 4, value = byte & 0x07;
        else
            return false;
        // Checked before the loop reads ahead, so a sequence cut short never reads past the end of
        // the text.
        if (text.size() - i < length)
            return false;
        for (size_t k = 1; k < length; ++k)
        {
            auto next = static_cast<unsigned char>(text[i + k]);
            if ((next & 0xC0) != 0x80)
                return false;
            // Each continuation byte adds six bits: E2 82 AC goes from 0x2 to 0x82 to 0x20AC.
            value = (value << 6) | (next & 0x3F);
        }
        // Catches what the lead byte alone cannot show: E0 80 80 is an overlong 0, ED A0 80 is the
        // surrogate D800, and F4 90 80 80 is 0x110000. Two-byte forms need no check, since C2
        // already starts at 0x80.
        if ((length == 3 && (value < 0x800 || (value >= 0xD800 && value <= 0xDFFF))) ||
            (length == 4 && (value < 0x10000 || value > 0x10FFFF)))
            return false;
        i += length;
    }
    return true;
}

bool isAnsiCodePage(UINT codePage)
{
    return codePage == CP_ACP || codePage == CP_OEMCP || codePage == CP_THREAD_ACP;
}

} // namespace

// Converts the whole text into a string of its own first, so a size query and the real call run
// the same conversion and give the same count. A return of 0 means failure, with the reason in the
// last error.
int WINAPI WideCharToMultiByte(UINT CodePage, DWORD dwFlags, LPCWSTR lpWideCharStr, int cchWideChar,
                               LPSTR lpMultiByteStr, int cbMultiByte, LPCSTR lpDefaultChar,
                               LPBOOL lpUsedDefaultChar)
{
    if (CodePage == CP_THREAD_ACP)
        CodePage = CP_ACP; // the thread's code page is the system's: one locale per machine
    if (!lpWideCharStr || cchWideChar == 0 || cchWideChar < -1 || cbMultiByte < 0 ||
        (cbMultiByte > 0 && !lpMultiByteStr) || (!isAnsiCodePage(CodePage) && CodePage != CP_UTF8))
    {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    const DWORD allowed = CodePage == CP_UTF8 ? WC_ERR_INVALID_CHARS : WC_NO_BEST_FIT_CHARS;
    if (dwFlags & ~allowed)
    {
        SetLastError(ERROR_INVALID_FLAGS);
        return 0;
    }
    // The UTF-8 branch never substitutes a default character, so a caller may neither supply one
    // nor ask whether it was used.
    if (CodePage == CP_UTF8 && (lpDefaultChar || lpUsedDefaultChar))
    {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    // With -1 the terminator is converted and counted, so L"abc" gives 4. With an explicit count
    // the output is terminated only if the counted input includes the NUL.
    size_t length = cchWideChar == -1 ? std::wcslen(lpWideCharStr) + 1 : static_cast<size_t>(cchWideChar);
    std::wstring_view text(lpWideCharStr, length);
    std::string out;
    bool usedDefault = false;
    if (CodePage == CP_UTF8)
    {
        if ((dwFlags & WC_ERR_INVALID_CHARS) && hasLoneSurrogate(text))
        {
            SetLastError(ERROR_NO_UNICODE_TRANSLATION);
            return 0;
        }
        out = plat::wideToUtf8(text);
    }
    else
    {
        const char replacement = lpDefaultChar ? *lpDefaultChar : '?';
        out.reserve(text.size());
        for (wchar_t c : text)
        {
            char b = plat::wideCharToAnsi(c);
            // A '?' that did not come from L'?' stands for a character the code page lacks.
            // Comparing with the source keeps a genuine question mark from being replaced or
            // reported.
            if (b == '?' && c != L'?')
            {
                b = replacement;
                usedDefault = true;
            }
            out.push_back(b);
        }
    }
    // Stored before the size checks, so a size query and a call with too small a buffer report it
    // too.
    if (lpUsedDefaultChar)
        *lpUsedDefaultChar = usedDefault ? TRUE : FALSE;
    if (cbMultiByte == 0)
        return static_cast<int>(out.size());
    // Nothing is copied unless everything fits; the caller's buffer stays untouched on this
    // failure.
    if (out.size() > static_cast<size_t>(cbMultiByte))
    {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return 0;
    }
    std::memcpy(lpMultiByteStr, out.data(), out.size());
    return static_cast<int>(out.size());
}

int WINAPI MultiByteToWideChar(UINT CodePage, DWORD dwFlags, LPCSTR lpMultiByteStr, int cbMultiByte,
                               LPWSTR lpWideCharStr, int cchWideChar)
{
    if (!lpMultiByteStr || cbMultiByte == 0 || cbMultiByte < -1 || cchWideChar < 0 ||
        (cchWideChar > 0 && !lpWideCharStr) || (!isAnsiCodePage(CodePage) && CodePage != CP_UTF8))
    {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    // MB_PRECOMPOSED is accepted but changes nothing below, and MB_ERR_INVALID_CHARS has an effect
    // only for UTF-8.
    if (dwFlags & ~static_cast<DWORD>(MB_PRECOMPOSED | MB_ERR_INVALID_CHARS))
    {
        SetLastError(ERROR_INVALID_FLAGS);
        return 0;
    }
    size_t length = cbMultiByte == -1 ? std::strlen(lpMultiByteStr) + 1 : static_cast<size_t>(cbMultiByte);
    std::string_view text(lpMultiByteStr, length);
    std::wstring out;
    if (CodePage == CP_UTF8)
    {
        if ((dwFlags & MB_ERR_INVALID_CHARS) && !isValidUtf8(text))
        {
            SetLastError(ERROR_NO_UNICODE_TRANSLATION);
            return 0;
        }
        out = plat::utf8ToWide(text);
    }
    else
        out = plat::ansiToWide(text);
    if (cchWideChar == 0)
        return static_cast<int>(out.size());
    // Sizes on the wide side are counted in wchar_t, not bytes, both here and in the copy below.
    if (out.size() > static_cast<size_t>(cchWideChar))
    {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return 0;
    }
    std::wmemcpy(lpWideCharStr, out.data(), out.size());
    return static_cast<int>(out.size());
}
