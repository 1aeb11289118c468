// The ATL-like string: one pointer, shared characters until a write, and memory that belongs to the
// manager of the string written to.
#include "atlstr.h"

#include <gtest/gtest.h>

#include <dlfcn.h>

#include <thread>
#include <vector>

namespace
{

// A manager that counts what it hands out, standing for another module's heap.
class CountingManager final : public IAtlStringMgr
{
  public:
    CStringData *Allocate(int nAllocLength, int nCharSize) override
    {
        ++allocations;
        CStringData *data = inner.Allocate(nAllocLength, nCharSize);
        data->pStringMgr = this;
        return data;
    }
    void Free(CStringData *pData) override
    {
        if (pData == &nil.header)
            return;
        ++frees;
        inner.Free(pData);
    }
    CStringData *Reallocate(CStringData *pData, int nAllocLength, int nCharSize) override
    {
        return inner.Reallocate(pData, nAllocLength, nCharSize);
    }
    CStringData *GetNilString() override
    {
        nil.header.AddRef();
        return &nil.header;
    }
    IAtlStringMgr *Clone() override
    {
        return this;
    }
    CAtlStringMgr inner;
    struct
    {
        CStringData header;
        wchar_t terminator[2];
    } nil{{this, 0, 0, 2}, {0, 0}};
    int allocations = 0;
    int frees = 0;
};

TEST(AtlString, IsOnePointerAndCopiesShareTheCharactersUntilOneIsWritten)
{
    static_assert(sizeof(CStringW) == 8);
    CStringW a(L"disk");
    CStringW b(a);
    EXPECT_EQ(a.GetString(), b.GetString());
    b += L" 1";
    EXPECT_NE(a.GetString(), b.GetString());
    EXPECT_STREQ(a, L"disk");
    EXPECT_STREQ(b, L"disk 1");
    CStringW c = a;
    c.SetAt(0, L'D');
    EXPECT_STREQ(a, L"disk");
    EXPECT_STREQ(c, L"Disk");
    CStringW d(a);
    wchar_t *buffer = a.GetBuffer(16);
    EXPECT_NE(buffer, d.GetString()); // a buffer handed out is this string's alone
    wcscpy(buffer, L"volume");
    a.ReleaseBuffer();
    EXPECT_EQ(a.GetLength(), 6);
    EXPECT_STREQ(d, L"disk");
}

TEST(AtlString, AnAssignmentWritesThroughTheTargetsManager)
{
    CountingManager caller;
    {
        CStringW target(&caller);
        CStringW source(L"WDC WD10EZEX");
        target = source;
        EXPECT_STREQ(target, L"WDC WD10EZEX");
        EXPECT_EQ(target.GetManager(), &caller);
        EXPECT_EQ(caller.allocations, 1);
        EXPECT_NE(target.GetString(), source.GetString());
        CStringW same(&caller);
        same = target; // one manager: shared
        EXPECT_EQ(same.GetString(), target.GetString());
        EXPECT_EQ(caller.allocations, 1);
    }
    EXPECT_EQ(caller.frees, 1);
}

TEST(AtlString, AStringALibraryFilledOutlivesTheLibrary)
{
    void *library = dlopen(STRING_MODULE, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(library, nullptr) << dlerror();
    auto fill = reinterpret_cast<void (*)(CStringW *, const wchar_t *)>(dlsym(library, "FillString"));
    auto manager = reinterpret_cast<IAtlStringMgr *(*)()>(dlsym(library, "ModuleManager"));
    ASSERT_TRUE(fill && manager);
    EXPECT_NE(manager(), AtlGetStringManager()); // every module has its own
    CStringW model;
    fill(&model, L"ST2000DM008");
    EXPECT_EQ(model.GetManager(), AtlGetStringManager());
    dlclose(library);
    CStringW copy(model);
    copy += L" (disk 1)";
    EXPECT_STREQ(model, L"ST2000DM008!");
    EXPECT_STREQ(copy, L"ST2000DM008! (disk 1)");
}

TEST(AtlString, EditsKeepTheirMeaning)
{
    struct Case
    {
        const wchar_t *start;
        CStringW (*edit)(CStringW);
        const wchar_t *expected;
    } cases[] = {
        {L"  a b  ", [](CStringW s) { return s.Trim(); }, L"a b"},
        {L"C:\\x\\y", [](CStringW s) { return s.Left(s.ReverseFind(L'\\')); }, L"C:\\x"},
        {L"abcdef", [](CStringW s) { return s.Mid(2, 3); }, L"cde"},
        {L"abcdef", [](CStringW s) { return s.Mid(4, 9); }, L"ef"},
        {L"abcdef", [](CStringW s) { return s.Right(2); }, L"ef"},
        {L"a-b-c",
         [](CStringW s) {
             s.Replace(L"-", L"--");
             return s;
         },
         L"a--b--c"},
        {L"Disk", [](CStringW s) { return s.MakeUpper(); }, L"DISK"},
        {L"x",
         [](CStringW s) {
             s.Format(L"%s=%d", L"n", 7);
             return s;
         },
         L"n=7"},
        {L"x",
         [](CStringW s) {
             s.AppendFormat(L"%I64x", 0x1234567890ULL);
             return s;
         },
         L"x1234567890"},
        {L"abc",
         [](CStringW s) {
             s += s;
             return s;
         },
         L"abcabc"},
        {L"abc",
         [](CStringW s) {
             s = s.GetString() + 1;
             return s;
         },
         L"bc"},
        {L"abc",
         [](CStringW s) {
             s.Empty();
             return s;
         },
         L""},
    };
    for (const Case &c : cases)
        EXPECT_STREQ(c.edit(CStringW(c.start)), c.expected) << c.start;
}

TEST(AtlString, SharedCopiesMayBeWrittenOnSeveralThreads)
{
    CStringW origin(L"shared text");
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&origin, t] {
            for (int i = 0; i < 1000; ++i)
            {
                CStringW mine(origin);
                mine.AppendChar(static_cast<wchar_t>(L'0' + t));
                ASSERT_EQ(mine.GetLength(), 12);
            }
        });
    for (std::thread &t : threads)
        t.join();
    EXPECT_STREQ(origin, L"shared text");
}

} // namespace
