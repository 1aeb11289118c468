// The ATL-like wide string the product's classes pass around (CString), one class for every module
// that shares records holding it. Formatting keeps the Windows meaning (plat::formatWindows).
// LoadString reads the module's string table (platform/ui).
//
// A string is one pointer to its characters; before them stands a header with the string's
// manager, length, capacity and reference count. Copies share the characters until one of them is
// written. Every module has its own default manager (a hidden symbol, so each library keeps its
// own), and an assignment writes through the target's manager: a library that fills a caller's
// string leaves memory that the caller frees with its own manager, after the library has gone.
#pragma once

#include "windows.h"

#include "plat/win_format.h"

#include <algorithm>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <cwctype>
#include <new>
#include <stdexcept>
#include <type_traits>
#include <string>
#include <string_view>

int WINAPI LoadStringW(HINSTANCE hInstance, UINT uID, LPWSTR lpBuffer, int cchBufferMax);

struct CStringData;

class IAtlStringMgr
{
  public:
    // Room for nAllocLength characters and their terminator; null when memory is out.
    virtual CStringData *Allocate(int nAllocLength, int nCharSize) = 0;
    virtual void Free(CStringData *pData) = 0;
    virtual CStringData *Reallocate(CStringData *pData, int nAllocLength, int nCharSize) = 0;
    // The shared empty string of this manager, with a reference for the caller.
    virtual CStringData *GetNilString() = 0;
    // The manager that a copy of one of this manager's strings should use.
    virtual IAtlStringMgr *Clone() = 0;

  protected:
    ~IAtlStringMgr() = default;
};

struct CStringData
{
    IAtlStringMgr *pStringMgr;
    int nDataLength;
    int nAllocLength;
    long nRefs;

    void *data()
    {
        return this + 1;
    }
    void AddRef()
    {
        __atomic_add_fetch(&nRefs, 1, __ATOMIC_RELAXED);
    }
    void Release()
    {
        if (__atomic_sub_fetch(&nRefs, 1, __ATOMIC_ACQ_REL) <= 0)
            pStringMgr->Free(this);
    }
    bool IsShared() const
    {
        return __atomic_load_n(&nRefs, __ATOMIC_ACQUIRE) > 1;
    }
};

// The heap manager each module has of its own.
class CAtlStringMgr final : public IAtlStringMgr
{
  public:
    CAtlStringMgr()
    {
        nil_.header = {this, 0, 0, 2}; // starts shared, so it is never written nor freed
        nil_.terminator[0] = 0;
        nil_.terminator[1] = 0;
    }
    CStringData *Allocate(int nAllocLength, int nCharSize) override
    {
        if (nAllocLength < 0 || nCharSize <= 0)
            return nullptr;
        size_t bytes =
            sizeof(CStringData) + (static_cast<size_t>(nAllocLength) + 1) * static_cast<size_t>(nCharSize);
        auto *data = static_cast<CStringData *>(std::malloc(bytes));
        if (!data)
            return nullptr;
        *data = {this, 0, nAllocLength, 1};
        return data;
    }
    void Free(CStringData *pData) override
    {
        if (pData != &nil_.header)
            std::free(heapBlock(pData));
    }
    CStringData *Reallocate(CStringData *pData, int nAllocLength, int nCharSize) override
    {
        if (nAllocLength < 0 || nCharSize <= 0)
            return nullptr;
        size_t bytes =
            sizeof(CStringData) + (static_cast<size_t>(nAllocLength) + 1) * static_cast<size_t>(nCharSize);
        auto *data = static_cast<CStringData *>(std::realloc(heapBlock(pData), bytes));
        if (!data)
            return nullptr;
        data->nAllocLength = nAllocLength;
        return data;
    }
    CStringData *GetNilString() override
    {
        nil_.header.AddRef();
        return &nil_.header;
    }
    IAtlStringMgr *Clone() override
    {
        return this;
    }

  private:
    // At -O3 GCC follows the nil string into free() and realloc() past the test that keeps it out,
    // and warns; the empty asm hides where the pointer came from.
    static void *heapBlock(CStringData *pData)
    {
        void *block = pData;
        asm("" : "+r"(block));
        return block;
    }

    struct Nil
    {
        CStringData header;
        wchar_t terminator[2];
    } nil_;
};

static_assert(std::is_trivially_destructible_v<CAtlStringMgr>);

// This module's manager. Hidden, so that every library has one of its own.
__attribute__((visibility("hidden"))) inline IAtlStringMgr *AtlGetStringManager()
{
    static CAtlStringMgr manager; // trivially destroyed: strings may outlive static destruction
    return &manager;
}

class CStringW
{
  public:
    typedef wchar_t XCHAR;
    typedef const wchar_t *PCXSTR;

    CStringW()
    {
        attach(AtlGetStringManager()->GetNilString());
    }
    explicit CStringW(IAtlStringMgr *manager)
    {
        attach((manager ? manager : AtlGetStringManager())->GetNilString());
    }
    CStringW(const wchar_t *text) : CStringW()
    {
        SetString(text);
    }
    CStringW(const wchar_t *text, int length) : CStringW()
    {
        SetString(text, text ? std::max(length, 0) : 0);
    }
    CStringW(wchar_t c, int repeat = 1) : CStringW()
    {
        repeat = std::max(repeat, 0);
        wchar_t *p = prepareWrite(repeat);
        std::wmemset(p, c, static_cast<size_t>(repeat));
        setLength(repeat);
    }
    CStringW(const std::wstring &text) : CStringW()
    {
        SetString(text.data(), static_cast<int>(text.size()));
    }
    CStringW(const CStringW &other)
    {
        CStringData *data = other.data();
        data->AddRef();
        attach(data);
    }
    CStringW(CStringW &&other) noexcept
    {
        attach(other.data()->pStringMgr->GetNilString());
        std::swap(m_pszData, other.m_pszData);
    }
    ~CStringW()
    {
        data()->Release();
    }

    CStringW &operator=(const CStringW &other)
    {
        CStringData *source = other.data();
        CStringData *old = data();
        if (source == old)
            return *this;
        if (source->pStringMgr != old->pStringMgr)
            SetString(other.m_pszData, other.GetLength()); // into this string's own memory
        else
        {
            source->AddRef();
            old->Release();
            attach(source);
        }
        return *this;
    }
    CStringW &operator=(CStringW &&other) noexcept
    {
        if (other.data()->pStringMgr != data()->pStringMgr)
            return *this = static_cast<const CStringW &>(other);
        std::swap(m_pszData, other.m_pszData);
        return *this;
    }
    CStringW &operator=(const wchar_t *text)
    {
        SetString(text);
        return *this;
    }
    CStringW &operator=(wchar_t c)
    {
        SetString(&c, 1);
        return *this;
    }

    IAtlStringMgr *GetManager() const
    {
        return data()->pStringMgr;
    }
    int GetLength() const
    {
        return data()->nDataLength;
    }
    int GetAllocLength() const
    {
        return data()->nAllocLength;
    }
    bool IsEmpty() const
    {
        return GetLength() == 0;
    }
    void Empty()
    {
        CStringData *old = data();
        if (old->nDataLength == 0)
            return;
        if (old->IsShared())
        {
            IAtlStringMgr *manager = old->pStringMgr;
            old->Release();
            attach(manager->GetNilString());
        }
        else
            setLength(0);
    }
    const wchar_t *GetString() const
    {
        return m_pszData;
    }
    operator const wchar_t *() const
    {
        return m_pszData;
    }
    std::wstring str() const
    {
        return std::wstring(m_pszData, static_cast<size_t>(GetLength()));
    }
    wchar_t GetAt(int i) const
    {
        return m_pszData[checkIndex(i)];
    }
    void SetAt(int i, wchar_t c)
    {
        int at = checkIndex(i);
        prepareWrite(GetLength())[at] = c;
    }
    wchar_t operator[](int i) const
    {
        return GetAt(i);
    }

    void SetString(const wchar_t *text)
    {
        SetString(text, text ? static_cast<int>(std::wcslen(text)) : 0);
    }
    void SetString(const wchar_t *text, int length)
    {
        if (!text || length <= 0)
        {
            Empty();
            return;
        }
        if (isOwn(text))
        {
            std::wstring copy(text, static_cast<size_t>(length)); // the text is this string's own
            SetString(copy.data(), length);
            return;
        }
        wchar_t *p = prepareWrite(length);
        std::wmemcpy(p, text, static_cast<size_t>(length));
        setLength(length);
    }

    // A writable buffer of at least `minLength` characters, this string's alone; ReleaseBuffer ends
    // it at its terminator (or at `newLength`).
    wchar_t *GetBuffer(int minLength = 0)
    {
        return prepareWrite(std::max(std::max(minLength, 0), GetLength()));
    }
    wchar_t *GetBufferSetLength(int length)
    {
        length = std::max(length, 0);
        wchar_t *p = prepareWrite(length);
        setLength(length);
        return p;
    }
    void ReleaseBuffer(int newLength = -1)
    {
        int room = GetAllocLength();
        if (newLength < 0)
            newLength = static_cast<int>(wcsnlen(m_pszData, static_cast<size_t>(room)));
        if (data()->IsShared()) // nothing was written: a shared buffer is never handed out
            return;
        setLength(std::min(newLength, room));
    }

    CStringW &operator+=(const CStringW &other)
    {
        append(other.m_pszData, other.GetLength());
        return *this;
    }
    CStringW &operator+=(const wchar_t *text)
    {
        if (text)
            append(text, static_cast<int>(std::wcslen(text)));
        return *this;
    }
    CStringW &operator+=(wchar_t c)
    {
        append(&c, 1);
        return *this;
    }
    void Append(const wchar_t *text)
    {
        *this += text;
    }
    void AppendChar(wchar_t c)
    {
        append(&c, 1);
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
        assign(out);
    }
    void AppendFormat(const wchar_t *format, ...)
    {
        va_list args;
        va_start(args, format);
        std::wstring out;
        plat::formatWindows(out, format ? format : L"", args);
        va_end(args);
        append(out.data(), static_cast<int>(out.size()));
    }
    // The module's string `id`; FALSE (and the string unchanged) when there is none.
    BOOL LoadString(HINSTANCE module, UINT id)
    {
        LPCWSTR text = nullptr;
        int length = LoadStringW(module, id, reinterpret_cast<LPWSTR>(&text), 0);
        if (length <= 0 || !text)
            return FALSE;
        SetString(text, length);
        return TRUE;
    }
    BOOL LoadString(UINT id);

    int Find(wchar_t c, int start = 0) const
    {
        return at(view().find(c, static_cast<size_t>(std::max(start, 0))));
    }
    int Find(const wchar_t *sub, int start = 0) const
    {
        return at(view().find(sub ? sub : L"", static_cast<size_t>(std::max(start, 0))));
    }
    int ReverseFind(wchar_t c) const
    {
        return at(view().rfind(c));
    }
    CStringW Left(int n) const
    {
        return CStringW(m_pszData, std::clamp(n, 0, GetLength()));
    }
    CStringW Right(int n) const
    {
        n = std::clamp(n, 0, GetLength());
        return CStringW(m_pszData + GetLength() - n, n);
    }
    CStringW Mid(int first, int count = -1) const
    {
        first = std::clamp(first, 0, GetLength());
        if (count < 0 || count > GetLength() - first)
            count = GetLength() - first;
        return CStringW(m_pszData + first, count);
    }
    int Replace(const wchar_t *from, const wchar_t *to)
    {
        std::wstring s = str(), f = from ? from : L"", t = to ? to : L"";
        if (f.empty())
            return 0;
        int n = 0;
        for (size_t at = s.find(f); at != std::wstring::npos; at = s.find(f, at + t.size()), ++n)
            s.replace(at, f.size(), t);
        if (n)
            assign(s);
        return n;
    }
    CStringW &MakeUpper()
    {
        int length = GetLength();
        wchar_t *p = prepareWrite(length);
        for (int i = 0; i < length; ++i)
            p[i] = static_cast<wchar_t>(std::towupper(p[i]));
        return *this;
    }
    CStringW &MakeLower()
    {
        int length = GetLength();
        wchar_t *p = prepareWrite(length);
        for (int i = 0; i < length; ++i)
            p[i] = static_cast<wchar_t>(std::towlower(p[i]));
        return *this;
    }
    CStringW &Trim()
    {
        return TrimLeft().TrimRight();
    }
    CStringW &TrimLeft()
    {
        std::wstring_view v = view();
        size_t first = std::min(v.find_first_not_of(L" \t\r\n"), v.size());
        if (first)
            SetString(m_pszData + first, static_cast<int>(v.size() - first));
        return *this;
    }
    CStringW &TrimRight()
    {
        std::wstring_view v = view();
        size_t end = v.find_last_not_of(L" \t\r\n");
        size_t keep = end == std::wstring_view::npos ? 0 : end + 1;
        if (keep != v.size())
            SetString(m_pszData, static_cast<int>(keep));
        return *this;
    }
    int Compare(const wchar_t *other) const
    {
        return view().compare(other ? other : L"");
    }
    int CompareNoCase(const wchar_t *other) const
    {
        CStringW a(*this), b(other);
        return a.MakeLower().view().compare(b.MakeLower().view());
    }

    friend CStringW operator+(const CStringW &a, const CStringW &b)
    {
        CStringW out(a);
        return out += b;
    }
    friend CStringW operator+(const CStringW &a, const wchar_t *b)
    {
        CStringW out(a);
        return out += b;
    }
    friend CStringW operator+(const wchar_t *a, const CStringW &b)
    {
        CStringW out(a);
        return out += b;
    }
    friend CStringW operator+(const CStringW &a, wchar_t b)
    {
        CStringW out(a);
        return out += b;
    }
    friend bool operator==(const CStringW &a, const CStringW &b)
    {
        return a.view() == b.view();
    }
    friend bool operator==(const CStringW &a, const wchar_t *b)
    {
        return a.view() == std::wstring_view(b ? b : L"");
    }
    friend bool operator<(const CStringW &a, const CStringW &b)
    {
        return a.view() < b.view();
    }

  private:
    CStringData *data() const
    {
        return reinterpret_cast<CStringData *>(m_pszData) - 1;
    }
    void attach(CStringData *data)
    {
        m_pszData = static_cast<wchar_t *>(data->data());
    }
    std::wstring_view view() const
    {
        return std::wstring_view(m_pszData, static_cast<size_t>(GetLength()));
    }
    int checkIndex(int i) const
    {
        if (i < 0 || i >= GetLength())
            throw std::out_of_range("CStringW index");
        return i;
    }
    bool isOwn(const wchar_t *text) const
    {
        auto p = reinterpret_cast<uintptr_t>(text), first = reinterpret_cast<uintptr_t>(m_pszData);
        return p >= first && p <= first + sizeof(wchar_t) * static_cast<uintptr_t>(GetAllocLength());
    }
    static int at(size_t position)
    {
        return position == std::wstring_view::npos ? -1 : static_cast<int>(position);
    }
    void assign(const std::wstring &text)
    {
        SetString(text.data(), static_cast<int>(text.size()));
    }
    void append(const wchar_t *text, int count)
    {
        if (count <= 0)
            return;
        int length = GetLength();
        if (isOwn(text))
        {
            std::wstring copy(text, static_cast<size_t>(count)); // appending a piece of itself
            append(copy.data(), count);
            return;
        }
        wchar_t *p = prepareWrite(length + count);
        std::wmemcpy(p + length, text, static_cast<size_t>(count));
        setLength(length + count);
    }
    void setLength(int length)
    {
        data()->nDataLength = length;
        m_pszData[length] = 0;
    }
    // Room for `length` characters in memory this string alone owns, through its own manager; the
    // characters up to the old length (or `length`) are kept.
    wchar_t *prepareWrite(int length)
    {
        CStringData *old = data();
        if (old->IsShared())
        {
            IAtlStringMgr *manager = old->pStringMgr->Clone();
            CStringData *fresh = manager->Allocate(std::max(length, old->nDataLength), sizeof(wchar_t));
            if (!fresh)
                throw std::bad_alloc();
            int keep = std::min(old->nDataLength, std::max(length, old->nDataLength));
            std::wmemcpy(static_cast<wchar_t *>(fresh->data()), m_pszData, static_cast<size_t>(keep) + 1);
            fresh->nDataLength = keep;
            old->Release();
            attach(fresh);
        }
        else if (old->nAllocLength < length)
        {
            int grown = std::max(length, old->nAllocLength + old->nAllocLength / 2);
            CStringData *fresh = old->pStringMgr->Reallocate(old, grown, sizeof(wchar_t));
            if (!fresh)
                throw std::bad_alloc();
            attach(fresh);
        }
        return m_pszData;
    }

    wchar_t *m_pszData;
};

static_assert(sizeof(CStringW) == sizeof(void *), "a string is one pointer, as records that hold it expect");

typedef CStringW CString;
