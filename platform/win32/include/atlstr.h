// The ATL-like wide string the product's classes pass around (CString), one class for every module
// that shares records holding it. Formatting keeps the Windows meaning (plat::formatWindows).
// LoadString reads the module's string table (platform/ui).
#pragma once

#include "windows.h"

#include "plat/win_format.h"

#include <algorithm>
#include <cstdarg>
#include <cwchar>
#include <cwctype>
#include <string>

int WINAPI LoadStringW(HINSTANCE hInstance, UINT uID, LPWSTR lpBuffer, int cchBufferMax);

class CStringW
{
  public:
    typedef wchar_t XCHAR;
    typedef const wchar_t *PCXSTR;

    CStringW() = default;
    CStringW(const wchar_t *text) : s_(text ? text : L"")
    {
    }
    CStringW(const wchar_t *text, int length)
        : s_(text ? std::wstring(text, static_cast<size_t>(std::max(length, 0))) : L"")
    {
    }
    CStringW(wchar_t c, int repeat = 1) : s_(static_cast<size_t>(std::max(repeat, 0)), c)
    {
    }
    CStringW(const std::wstring &text) : s_(text)
    {
    }

    int GetLength() const
    {
        return static_cast<int>(s_.size());
    }
    bool IsEmpty() const
    {
        return s_.empty();
    }
    void Empty()
    {
        s_.clear();
    }
    const wchar_t *GetString() const
    {
        return s_.c_str();
    }
    operator const wchar_t *() const
    {
        return s_.c_str();
    }
    const std::wstring &str() const
    {
        return s_;
    }
    wchar_t GetAt(int i) const
    {
        return s_.at(static_cast<size_t>(i));
    }
    void SetAt(int i, wchar_t c)
    {
        s_.at(static_cast<size_t>(i)) = c;
    }
    wchar_t operator[](int i) const
    {
        return GetAt(i);
    }

    // A writable buffer of at least `minLength` characters; ReleaseBuffer ends it at its terminator
    // (or at `newLength`).
    wchar_t *GetBuffer(int minLength = 0)
    {
        if (static_cast<int>(s_.size()) < minLength)
            s_.resize(static_cast<size_t>(minLength));
        return s_.data();
    }
    wchar_t *GetBufferSetLength(int length)
    {
        s_.resize(static_cast<size_t>(std::max(length, 0)));
        return s_.data();
    }
    void ReleaseBuffer(int newLength = -1)
    {
        if (newLength < 0)
            newLength = static_cast<int>(std::wcslen(s_.c_str()));
        s_.resize(static_cast<size_t>(std::min<int>(newLength, static_cast<int>(s_.size()))));
    }

    CStringW &operator=(const wchar_t *text)
    {
        s_ = text ? text : L"";
        return *this;
    }
    CStringW &operator+=(const CStringW &other)
    {
        s_ += other.s_;
        return *this;
    }
    CStringW &operator+=(const wchar_t *text)
    {
        if (text)
            s_ += text;
        return *this;
    }
    CStringW &operator+=(wchar_t c)
    {
        s_ += c;
        return *this;
    }
    void Append(const wchar_t *text)
    {
        *this += text;
    }
    void AppendChar(wchar_t c)
    {
        s_ += c;
    }

    void Format(const wchar_t *format, ...)
    {
        va_list args;
        va_start(args, format);
        FormatV(format, args);
        va_end(args);
    }
    void FormatV(const wchar_t *format, va_list args)
    {
        std::wstring out;
        plat::formatWindows(out, format ? format : L"", args);
        s_ = out;
    }
    void AppendFormat(const wchar_t *format, ...)
    {
        va_list args;
        va_start(args, format);
        std::wstring out;
        plat::formatWindows(out, format ? format : L"", args);
        va_end(args);
        s_ += out;
    }
    // The module's string `id`; FALSE (and the string unchanged) when there is none.
    BOOL LoadString(HINSTANCE module, UINT id)
    {
        LPCWSTR text = nullptr;
        int length = LoadStringW(module, id, reinterpret_cast<LPWSTR>(&text), 0);
        if (length <= 0 || !text)
            return FALSE;
        s_.assign(text, static_cast<size_t>(length));
        return TRUE;
    }
    BOOL LoadString(UINT id);

    int Find(wchar_t c, int start = 0) const
    {
        return at(s_.find(c, static_cast<size_t>(std::max(start, 0))));
    }
    int Find(const wchar_t *sub, int start = 0) const
    {
        return at(s_.find(sub ? sub : L"", static_cast<size_t>(std::max(start, 0))));
    }
    int ReverseFind(wchar_t c) const
    {
        return at(s_.rfind(c));
    }
    CStringW Left(int n) const
    {
        return CStringW(s_.substr(0, static_cast<size_t>(std::clamp(n, 0, GetLength()))));
    }
    CStringW Right(int n) const
    {
        n = std::clamp(n, 0, GetLength());
        return CStringW(s_.substr(s_.size() - static_cast<size_t>(n)));
    }
    CStringW Mid(int first, int count = -1) const
    {
        first = std::clamp(first, 0, GetLength());
        if (count < 0 || first + count > GetLength())
            count = GetLength() - first;
        return CStringW(s_.substr(static_cast<size_t>(first), static_cast<size_t>(count)));
    }
    int Replace(const wchar_t *from, const wchar_t *to)
    {
        std::wstring f = from ? from : L"", t = to ? to : L"";
        if (f.empty())
            return 0;
        int n = 0;
        for (size_t at = s_.find(f); at != std::wstring::npos; at = s_.find(f, at + t.size()), ++n)
            s_.replace(at, f.size(), t);
        return n;
    }
    CStringW &MakeUpper()
    {
        for (wchar_t &c : s_)
            c = static_cast<wchar_t>(std::towupper(c));
        return *this;
    }
    CStringW &MakeLower()
    {
        for (wchar_t &c : s_)
            c = static_cast<wchar_t>(std::towlower(c));
        return *this;
    }
    CStringW &Trim()
    {
        return TrimLeft().TrimRight();
    }
    CStringW &TrimLeft()
    {
        s_.erase(0, std::min(s_.find_first_not_of(L" \t\r\n"), s_.size()));
        return *this;
    }
    CStringW &TrimRight()
    {
        size_t end = s_.find_last_not_of(L" \t\r\n");
        s_.erase(end == std::wstring::npos ? 0 : end + 1);
        return *this;
    }
    int Compare(const wchar_t *other) const
    {
        return s_.compare(other ? other : L"");
    }
    int CompareNoCase(const wchar_t *other) const
    {
        CStringW a(*this), b(other);
        return a.MakeLower().s_.compare(b.MakeLower().s_);
    }

    friend CStringW operator+(const CStringW &a, const CStringW &b)
    {
        return CStringW(a.s_ + b.s_);
    }
    friend CStringW operator+(const CStringW &a, const wchar_t *b)
    {
        return CStringW(a.s_ + (b ? b : L""));
    }
    friend CStringW operator+(const wchar_t *a, const CStringW &b)
    {
        return CStringW((a ? a : L"") + b.s_);
    }
    friend bool operator==(const CStringW &a, const CStringW &b)
    {
        return a.s_ == b.s_;
    }
    friend bool operator==(const CStringW &a, const wchar_t *b)
    {
        return a.s_ == (b ? b : L"");
    }
    friend bool operator<(const CStringW &a, const CStringW &b)
    {
        return a.s_ < b.s_;
    }

  private:
    static int at(size_t position)
    {
        return position == std::wstring::npos ? -1 : static_cast<int>(position);
    }
    std::wstring s_;
};

typedef CStringW CString;
