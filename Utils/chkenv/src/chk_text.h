// Text helpers of the inspection classes: device IDs and driver keys are ASCII, so letter case is
// folded for A to Z only, as the C locale does.
#pragma once

#include "ntdef.h"

#include <string_view>

inline WCHAR ChkFoldCase(WCHAR c)
{
    return c >= L'a' && c <= L'z' ? static_cast<WCHAR>(c - L'a' + L'A') : c;
}

inline bool ChkEqualNoCase(std::wstring_view a, std::wstring_view b)
{
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (ChkFoldCase(a[i]) != ChkFoldCase(b[i]))
            return false;
    return true;
}

inline bool ChkStartsWithNoCase(std::wstring_view text, std::wstring_view prefix)
{
    return text.size() >= prefix.size() && ChkEqualNoCase(text.substr(0, prefix.size()), prefix);
}
