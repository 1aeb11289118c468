/*
 * Exercises a file-backed registry hive from two sides: through Hive's calls, and through the text
 * files it keeps under a temporary directory. The fixture gives its tests a fresh directory and
 * one Hive on it; many tests open further Hive objects on the same directory, in the same process
 * or in forked children, to see whether changes pass between them through the files. Other tests
 * damage the files or inject a write error and check that the hive reports it and leaves the
 * stored text alone. Text parsing and the process-wide current hive are tested without the
 * fixture.
 */
#include "plat/hive.h"
#include "plat/hive_text.h"

#include "plat/faults.h"
#include "plat/testing/temp_dir.h"

#include <gtest/gtest.h>

#include <fstream>
#include <optional>
#include <poll.h>
#include <sstream>
#include <thread>
#include <sys/wait.h>
#include <unistd.h>

using plat::hive::CreateOptions;
using plat::hive::Hive;
using plat::hive::Value;

namespace
{

class HiveTest : public ::testing::Test
{
  protected:
    // The directories are made before the Hive is constructed: registry holds hive.txt, run holds
    // volatile-hive.txt, and tests write to both paths directly.
    HiveTest()
    {
        std::filesystem::create_directories(dir.path() / "registry");
        std::filesystem::create_directories(dir.path() / "run");
        hive = std::make_unique<Hive>(dir.path());
    }

    // Passes true as the second option so that missing parents are made too; create(L"A\\B") works
    // on an empty hive. Tests that need a missing parent to be an error call createKey with {}
    // instead.
    NTSTATUS create(std::wstring_view path, bool isVolatile = false, ULONG *disposition = nullptr)
    {
        return hive->createKey(L"", path, CreateOptions{isVolatile, true}, nullptr, disposition);
    }

    // With h null the call goes to the fixture's hive; tests pass another instance to write to the
    // same files through it.
    NTSTATUS setDword(std::wstring_view key, std::wstring_view name, uint32_t v, Hive *h = nullptr)
    {
        return (h ? h : hive.get())->setValue(key, name, REG_DWORD, &v, sizeof(v));
    }

    // A failed query is a non-fatal test failure and the function still returns, giving 0. Data
    // that is not exactly 4 bytes also gives 0, so a caller expecting 0 does not learn the size
    // from this helper.
    uint32_t dword(std::wstring_view key, std::wstring_view name, Hive *h = nullptr)
    {
        Value v;
        EXPECT_EQ((h ? h : hive.get())->queryValue(key, name, &v), STATUS_SUCCESS);
        uint32_t out = 0;
        if (v.data.size() == 4)
            std::memcpy(&out, v.data.data(), 4);
        return out;
    }

    // Reads the file as it is on disk, past any Hive instance and its image. A file that cannot be
    // opened reads as an empty string.
    std::string fileText(const char *relative)
    {
        std::ifstream in(dir.path() / relative);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }

    // Declared before hive because members are destroyed in reverse order: the Hive goes first,
    // while its directory object still exists.
    plat::testing::TempDir dir;
    std::unique_ptr<Hive> hive;
};

TEST_F(HiveTest, NamesAreCaseInsensitiveAndKeepTheirCase)
{
    ASSERT_EQ(create(L"Foo\\Bär"), STATUS_SUCCESS);
    std::wstring path;
    // The lookup has to fold Ä as well as ASCII letters, and the path it returns is the stored
    // spelling, not the caller's.
    ASSERT_EQ(hive->openKey(L"", L"FOO\\bÄR", &path), STATUS_SUCCESS);
    EXPECT_EQ(path, L"Foo\\Bär");
    ULONG disposition = 0;
    // The same key reached in two parts, a base key and a relative path. The returned path still
    // runs from the root, and the disposition tells that nothing was created.
    ASSERT_EQ(hive->createKey(L"foo", L"BÄR", {}, &path, &disposition), STATUS_SUCCESS);
    EXPECT_EQ(disposition, static_cast<ULONG>(REG_OPENED_EXISTING_KEY));
    EXPECT_EQ(path, L"Foo\\Bär");

    ASSERT_EQ(setDword(L"FOO", L"MyValue", 1), STATUS_SUCCESS);
    ASSERT_EQ(setDword(L"foo", L"MYVALUE", 2), STATUS_SUCCESS); // the same value, renamed nothing
    EXPECT_EQ(dword(L"fOO", L"myvalue"), 2u);

    std::wstring name;
    ASSERT_EQ(hive->enumerateKey(L"", 0, &name), STATUS_SUCCESS);
    EXPECT_EQ(name, L"Foo");
    Value v;
    ASSERT_EQ(hive->enumerateValue(L"foo", 0, &v), STATUS_SUCCESS);
    EXPECT_EQ(v.name, L"MyValue");
    // Index 1 is already past the end, so the second setDword replaced the value and did not add
    // one; the name at index 0 kept its first spelling.
    EXPECT_EQ(hive->enumerateValue(L"foo", 1, &v), STATUS_NO_MORE_ENTRIES);
}

TEST_F(HiveTest, SubkeysEnumerateInFoldedOrderAndValuesInCreationOrder)
{
    // Keys and values are both created out of alphabetical order, so a sorted listing and one in
    // creation order cannot be mistaken for each other.
    for (const wchar_t *name : {L"K\\beta", L"K\\Alpha", L"K\\gamma"})
        ASSERT_EQ(create(name), STATUS_SUCCESS);
    for (const wchar_t *name : {L"z", L"A", L"m"})
        ASSERT_EQ(setDword(L"K", name, 0), STATUS_SUCCESS);

    std::vector<std::wstring> keys, values;
    std::wstring name;
    for (ULONG i = 0; hive->enumerateKey(L"K", i, &name) == STATUS_SUCCESS; ++i)
        keys.push_back(name);
    Value v;
    for (ULONG i = 0; hive->enumerateValue(L"K", i, &v) == STATUS_SUCCESS; ++i)
        values.push_back(v.name);
    EXPECT_EQ(keys, (std::vector<std::wstring>{L"Alpha", L"beta", L"gamma"}));
    EXPECT_EQ(values, (std::vector<std::wstring>{L"z", L"A", L"m"}));
    // The loops above stop at whatever status is not success; this pins down that index 3 of three
    // subkeys gives the end-of-list status and not some other error.
    EXPECT_EQ(hive->enumerateKey(L"K", 3, &name), STATUS_NO_MORE_ENTRIES);

    plat::hive::KeyInfo info;
    // The key is asked for as "k" and reports its stored name "K". The maxima are per kind: 5
    // characters from "Alpha" or "gamma", 1 from the value names, and 4 bytes from the dwords.
    ASSERT_EQ(hive->queryKey(L"k", &info), STATUS_SUCCESS);
    EXPECT_EQ(info.subKeys, 3u);
    EXPECT_EQ(info.values, 3u);
    EXPECT_EQ(info.maxSubKeyNameChars, 5u);
    EXPECT_EQ(info.maxValueNameChars, 1u);
    EXPECT_EQ(info.maxValueDataBytes, 4u);
    EXPECT_EQ(info.name, L"K");
}

TEST_F(HiveTest, CreateWithoutPathNeedsTheParent)
{
    ULONG disposition = 0;
    // Default options do not create missing parents. The openKey that follows checks that the
    // refused call did not leave A behind.
    EXPECT_EQ(hive->createKey(L"", L"A\\B", {}, nullptr, &disposition), STATUS_OBJECT_NAME_NOT_FOUND);
    EXPECT_EQ(hive->openKey(L"", L"A", nullptr), STATUS_OBJECT_NAME_NOT_FOUND);
    ASSERT_EQ(hive->createKey(L"", L"A", {}, nullptr, &disposition), STATUS_SUCCESS);
    EXPECT_EQ(disposition, static_cast<ULONG>(REG_CREATED_NEW_KEY));
    ASSERT_EQ(hive->createKey(L"A", L"B", {}, nullptr, &disposition), STATUS_SUCCESS);
    EXPECT_EQ(disposition, static_cast<ULONG>(REG_CREATED_NEW_KEY));

    // Backslashes are judged by position: a leading one is a path syntax error, a doubled one is
    // an empty name and so invalid, and a single trailing one is accepted.
    EXPECT_EQ(hive->openKey(L"", L"\\A", nullptr), STATUS_OBJECT_PATH_SYNTAX_BAD);
    EXPECT_EQ(hive->openKey(L"", L"A\\\\B", nullptr), STATUS_OBJECT_NAME_INVALID);
    EXPECT_EQ(hive->openKey(L"", L"A\\B\\", nullptr), STATUS_SUCCESS);
    EXPECT_EQ(hive->createKey(L"", std::wstring(256, L'x'), {}, nullptr, nullptr),
              STATUS_OBJECT_NAME_INVALID);
}

TEST_F(HiveTest, VolatileKeysAreGoneAfterClearAndNeverReachTheHiveFile)
{
    ASSERT_EQ(create(L"Persistent"), STATUS_SUCCESS);
    ASSERT_EQ(create(L"Persistent\\Vol", true), STATUS_SUCCESS);
    ASSERT_EQ(setDword(L"Persistent\\Vol", L"v", 7), STATUS_SUCCESS);
    // A child that would outlive its parent is refused: Vol disappears in clearVolatile, so a
    // lasting key below it would have no parent. The same child is accepted once it is volatile
    // itself.
    EXPECT_EQ(hive->createKey(L"Persistent\\Vol", L"Child", {}, nullptr, nullptr),
              STATUS_CHILD_MUST_BE_VOLATILE);
    ASSERT_EQ(hive->createKey(L"Persistent\\Vol", L"Child", {true, false}, nullptr, nullptr), STATUS_SUCCESS);
    EXPECT_EQ(fileText("registry/hive.txt").find("Vol"), std::string::npos);

    // Another process sees the volatile keys until the next boot.
    Hive other(dir.path());
    EXPECT_EQ(dword(L"PERSISTENT\\VOL", L"V", &other), 7u);
    plat::hive::Totals t;
    ASSERT_EQ(other.totals(&t), STATUS_SUCCESS);
    // Persistent, Vol and Child make 3; the root is not counted. Vol and Child are the 2 volatile
    // ones.
    EXPECT_EQ(t.keys, 3u);
    EXPECT_EQ(t.volatileKeys, 2u);

    ASSERT_EQ(hive->clearVolatile(), STATUS_SUCCESS);
    // The clearing was done through hive, yet other, which had already read the volatile keys,
    // must notice it on its next call.
    EXPECT_EQ(other.openKey(L"", L"Persistent\\Vol", nullptr), STATUS_OBJECT_NAME_NOT_FOUND);
    EXPECT_EQ(hive->openKey(L"", L"Persistent", nullptr), STATUS_SUCCESS);
}

TEST_F(HiveTest, DeleteIsRefusedWhileSubkeysExistAndLeavesOpenKeysDeleted)
{
    ASSERT_EQ(create(L"A\\B"), STATUS_SUCCESS);
    EXPECT_EQ(hive->deleteKey(L"A"), STATUS_CANNOT_DELETE);
    EXPECT_EQ(hive->deleteKey(L""), STATUS_CANNOT_DELETE);
    ASSERT_EQ(hive->deleteKey(L"a\\b"), STATUS_SUCCESS);
    // Calls through a key that is gone.
    Value v;
    // The first argument stands for a key the caller already holds, so a missing one gives
    // STATUS_KEY_DELETED. openKey, which looks a path up, reports a missing key as
    // STATUS_OBJECT_NAME_NOT_FOUND.
    EXPECT_EQ(hive->queryValue(L"A\\B", L"x", &v), STATUS_KEY_DELETED);
    EXPECT_EQ(setDword(L"A\\B", L"x", 1), STATUS_KEY_DELETED);
    EXPECT_EQ(hive->deleteKey(L"A\\B"), STATUS_KEY_DELETED);
    EXPECT_EQ(hive->createKey(L"A\\B", L"C", {}, nullptr, nullptr), STATUS_KEY_DELETED);
    EXPECT_EQ(hive->flush(L"A\\B"), STATUS_KEY_DELETED);
    // Works only if B is really gone and the refused calls above did not bring it back, since a
    // key with subkeys cannot be deleted.
    ASSERT_EQ(hive->deleteKey(L"A"), STATUS_SUCCESS);

    ASSERT_EQ(create(L"K"), STATUS_SUCCESS);
    ASSERT_EQ(setDword(L"K", L"x", 1), STATUS_SUCCESS);
    EXPECT_EQ(hive->deleteValue(L"K", L"X"), STATUS_SUCCESS);
    EXPECT_EQ(hive->deleteValue(L"K", L"X"), STATUS_OBJECT_NAME_NOT_FOUND);
}

TEST_F(HiveTest, EveryValueSurvivesTheFileExactly)
{
    ASSERT_EQ(create(L"Types\\Odd [name] ]"), STATUS_SUCCESS);
    // Includes data that does not fit its type, such as a 2-byte REG_DWORD, and names and strings
    // with quotes, backslashes, line breaks and a NUL. The text form must return the same type and
    // bytes for these too.
    std::vector<Value> values = {
        {L"", REG_SZ, plat::hive::stringData(L"default")},
        {L"dword", REG_DWORD, {1, 2, 3, 4}},
        {L"qword", REG_QWORD, {1, 2, 3, 4, 5, 6, 7, 8}},
        {L"text \"quoted\" \\ back\nline\tü€😀", REG_SZ, plat::hive::stringData(L"a \"b\" \\ c\r\n\x01 ü€😀")},
        {L"expand", REG_EXPAND_SZ, plat::hive::stringData(L"%SystemRoot%\\x")},
        {L"list", REG_MULTI_SZ, plat::hive::multiStringData({L"a", L"b,c", L"\"d\""})},
        {L"empty list", REG_MULTI_SZ, plat::hive::multiStringData({})},
        {L"blob", REG_BINARY, {0, 1, 0xff}},
        {L"empty blob", REG_BINARY, {}},
        {L"res", REG_RESOURCE_LIST, {0, 1}},
        {L"odd dword", REG_DWORD, {1, 2}},
        {L"unterminated", REG_SZ, {'a', 0, 0, 0}},
        {L"embedded nul", REG_SZ, plat::hive::stringData(std::wstring(L"a\0b", 3))},
        {L"big endian", REG_DWORD_BIG_ENDIAN, {0, 0, 0, 1}},
        {L"none", REG_NONE, {}},
    };
    for (const Value &v : values)
        ASSERT_EQ(hive->setValue(L"TYPES\\odd [name] ]", v.name, v.type, v.data.data(), v.data.size()),
                  STATUS_SUCCESS);

    Hive reopened(dir.path());
    // Comparing by index also checks that the creation order of values survives the file.
    for (size_t i = 0; i < values.size(); ++i)
    {
        Value v;
        ASSERT_EQ(reopened.enumerateValue(L"Types\\Odd [name] ]", static_cast<ULONG>(i), &v), STATUS_SUCCESS);
        EXPECT_EQ(v.name, values[i].name);
        EXPECT_EQ(v.type, values[i].type) << plat::hive::formatValueName(v.name);
        EXPECT_EQ(v.data, values[i].data) << plat::hive::formatValueName(v.name);
    }
    // Pins the text format itself. The bytes 1, 2, 3, 4 are a little-endian dword and print as
    // 04030201; a type without a keyword of its own prints as hex with its type number, here 8 for
    // REG_RESOURCE_LIST.
    std::string text = fileText("registry/hive.txt");
    EXPECT_NE(text.find("\"dword\"=dword:04030201\n"), std::string::npos) << text;
    EXPECT_NE(text.find("\"list\"=multi_sz:\"a\",\"b,c\",\"\\\"d\\\"\"\n"), std::string::npos) << text;
    EXPECT_NE(text.find("\"res\"=hex(8):00,01\n"), std::string::npos) << text;
    EXPECT_NE(text.find("@=sz:\"default\"\n"), std::string::npos) << text;
}

TEST(HiveText, MalformedLinesAreReportedWithTheirLine)
{
    struct Case
    {
        const char *text;
        const char *why;
    } cases[] = {
        {"\"v\"=dword:1\n", "line 1: a value before the first key"},
        {"[K]\n\"v\"=dword:123456789\n", "line 2: number too long"},
        {"[K]\n\n\"v\"=sz:\"open\n", "line 3: unterminated string"},
        {"[K]\n\"v\"=hex:0g\n", "line 2: expected a hex byte"},
        {"[K]\n\"v\"=text:\"x\"\n", "line 2: unknown value type 'text'"},
        {"[K\\\\L]\n", "line 1: empty key name in path"},
        {"[K\n", "line 1: a key line must end with ']'"},
        {"[K]\n\"v\"=multi_sz:\"a\",\"\"\n",
         "line 2: a multi_sz string cannot be empty or hold a terminator"},
        {"[K]\n\"v\" = dword:1\n", "line 2: expected '='"},
    };
    for (const Case &c : cases)
    {
        std::vector<plat::hive::TextKey> keys;
        std::string why;
        EXPECT_EQ(plat::hive::parseHiveText(c.text, &keys, &why), STATUS_REGISTRY_CORRUPT) << c.text;
        EXPECT_EQ(why, c.why) << c.text;
    }
    std::vector<plat::hive::TextKey> keys;
    std::string why;
    // What the parser lets pass: comments, blank lines, CRLF endings and spaces around a key line.
    // No end marker is needed at this level; a Hive loading a file does insist on one. The type in
    // hex(b) is hexadecimal, 11, which is REG_QWORD, and it is kept although only one byte
    // follows.
    ASSERT_EQ(plat::hive::parseHiveText("; comment\r\n\n  [A\\B]  \r\n\"v\"=hex(b):01\n[]\n@=dword:1\n",
                                        &keys, &why),
              STATUS_SUCCESS)
        << why;
    ASSERT_EQ(keys.size(), 2u);
    EXPECT_EQ(keys[0].path, L"A\\B");
    EXPECT_EQ(keys[0].values[0].type, static_cast<ULONG>(REG_QWORD));
    EXPECT_EQ(keys[1].path, L"");
}

TEST_F(HiveTest, ACorruptFileIsReportedAndNeverOverwritten)
{
    ASSERT_EQ(create(L"K"), STATUS_SUCCESS);
    const std::string garbage = plat::hive::sealHiveText("[K]\n\"v\"=dword:zz\n");
    // The temporary stream is closed at the end of the statement, so the whole text is in the file
    // before the next Hive reads it.
    std::ofstream(dir.path() / "registry" / "hive.txt") << garbage;

    Hive fresh(dir.path());
    EXPECT_EQ(fresh.openKey(L"", L"K", nullptr), STATUS_REGISTRY_CORRUPT);
    EXPECT_NE(fresh.corruption().find("line 2"), std::string::npos) << fresh.corruption();
    // The instance that had a good image notices the change too.
    EXPECT_EQ(setDword(L"K", L"w", 1), STATUS_REGISTRY_CORRUPT);
    EXPECT_EQ(create(L"Other"), STATUS_REGISTRY_CORRUPT);
    EXPECT_EQ(fileText("registry/hive.txt"), garbage);

    // The main file is made good again right after this, so the refusal that follows can only come
    // from the volatile file, whose key has no parent in either file.
    std::ofstream(dir.path() / "run" / "volatile-hive.txt")
        << plat::hive::sealHiveText("[Missing\\Parent]\n");
    std::ofstream(dir.path() / "registry" / "hive.txt") << plat::hive::sealHiveText("[K]\n");
    EXPECT_EQ(fresh.openKey(L"", L"K", nullptr), STATUS_REGISTRY_CORRUPT);
    // A boot clears a broken volatile hive.
    ASSERT_EQ(fresh.clearVolatile(), STATUS_SUCCESS);
    // The same instance that reported corruption recovers by itself once both files are in order;
    // it need not be constructed again.
    EXPECT_EQ(fresh.openKey(L"", L"K", nullptr), STATUS_SUCCESS);
}

// A hive cut short or changed is refused, never read as the part that is left; the copy it
// replaced is offered.
TEST_F(HiveTest, AHiveCutShortOrChangedIsRefusedAndTheLastGoodCopyOffered)
{
    ASSERT_EQ(create(L"K"), STATUS_SUCCESS);
    ASSERT_EQ(setDword(L"K", L"v", 0x12345678), STATUS_SUCCESS);
    // One more write after the value is set. The last-good copy is one write behind, so it holds K
    // with its value but not this key.
    ASSERT_EQ(create(L"Last"), STATUS_SUCCESS);
    const std::string good = fileText("registry/hive.txt");
    const std::filesystem::path file = dir.path() / "registry" / "hive.txt";
    size_t number = good.find("12345678");
    size_t lastKey = good.find("[Last]");
    ASSERT_NE(number, std::string::npos);
    ASSERT_NE(lastKey, std::string::npos);
    std::string changed = good;
    // Turns 12345678 into 92345678: same length and still a valid dword, so the parser would
    // accept it and only the checksum can tell.
    changed[number] = '9';
    // The cuts are chosen to leave text that could pass for a whole hive: after "1234", which is
    // still a number, and just before the "[Last]" line, where every remaining line is complete.
    // The missing end marker gives both away.
    struct Case
    {
        const char *what;
        std::optional<std::string> text; // nullopt: the file is gone
        const char *reason;
    } cases[] = {
        {"cut inside a number", good.substr(0, number + 4), "no end marker"},
        {"cut at a line boundary", good.substr(0, lastKey), "no end marker"},
        {"empty", std::string(), "empty"},
        {"missing", std::nullopt, "missing"},
        {"a digit changed", changed, "checksum"},
        {"the marker alone", good.substr(good.rfind("; end of hive")), "checksum"},
    };
    for (const Case &c : cases)
    {
        // Removed first so that the "missing" case really has no file. An empty string still
        // counts as text and creates a file of zero bytes, which is reported differently.
        std::filesystem::remove(file);
        if (c.text)
            std::ofstream(file) << *c.text;
        // Constructing a Hive on a bad file does not itself report anything; the first call does,
        // and corruption() then gives the file, the reason and the copy to go back to.
        Hive fresh(dir.path());
        EXPECT_EQ(fresh.openKey(L"", L"K", nullptr), STATUS_REGISTRY_CORRUPT) << c.what;
        std::string why = fresh.corruption();
        EXPECT_NE(why.find(file.string()), std::string::npos) << c.what << ": " << why;
        EXPECT_NE(why.find(c.reason), std::string::npos) << c.what << ": " << why;
        EXPECT_NE(why.find("hive.txt.last-good"), std::string::npos) << c.what << ": " << why;
        EXPECT_EQ(setDword(L"K", L"w", 1, &fresh), STATUS_REGISTRY_CORRUPT)
            << c.what; // nothing written over it
    }
    // The offered copy is the hive before the last write: whole, and usable.
    std::filesystem::copy_file(dir.path() / "registry" / "hive.txt.last-good", file,
                               std::filesystem::copy_options::overwrite_existing);
    Hive restored(dir.path());
    EXPECT_EQ(dword(L"K", L"v", &restored), 0x12345678u);
}

TEST_F(HiveTest, ChangesOfAnotherInstanceAreSeenEvenWhenTheFileKeepsItsSize)
{
    ASSERT_EQ(create(L"K"), STATUS_SUCCESS);
    Hive other(dir.path());
    // Dwords are written with eight digits, so after the first round the file's length no longer
    // changes with i. An instance that compared only sizes would go on returning the old number.
    for (uint32_t i = 0; i < 50; ++i)
    {
        ASSERT_EQ(setDword(L"K", L"v", i), STATUS_SUCCESS);
        ASSERT_EQ(dword(L"K", L"v", &other), i);
        ASSERT_EQ(setDword(L"K", L"w", i, &other), STATUS_SUCCESS);
        ASSERT_EQ(dword(L"K", L"w"), i);
    }
}

TEST_F(HiveTest, AWriteThatStopsHalfWayLeavesTheOldHive)
{
    plat::ScopedFaults faults;
    ASSERT_EQ(create(L"K"), STATUS_SUCCESS);
    ASSERT_EQ(setDword(L"K", L"v", 1), STATUS_SUCCESS);
    std::string before = fileText("registry/hive.txt");

    // Armed after the two set-up writes so that they go through. The injected status must reach
    // the caller unchanged, and the write after it must succeed.
    plat::Faults::arm("HiveFileWrite", 1, STATUS_DISK_FULL, "hive.txt");
    EXPECT_EQ(setDword(L"K", L"v", 2), STATUS_DISK_FULL);
    EXPECT_EQ(fileText("registry/hive.txt"), before);
    EXPECT_EQ(dword(L"K", L"v"), 1u); // the image went back to what the file holds
    EXPECT_EQ(setDword(L"K", L"v", 3), STATUS_SUCCESS);
    // Read through a new instance, so the 3 comes from the file and not from hive's image. The
    // temporary Hive lives until the end of the full statement, which keeps the raw pointer valid
    // during the call.
    EXPECT_EQ(dword(L"K", L"v", std::make_unique<Hive>(dir.path()).get()), 3u);
}

// Runs `body` in a child process; returns its exit status.
template <class Fn> pid_t spawn(Fn body)
{
    pid_t pid = fork();
    if (pid == 0)
    {
        int code = body();
        // _exit skips the destructors of objects copied by the fork and the exit handlers. With a
        // plain return the child would carry on with the test, and its copy of the fixture would
        // be torn down as well.
        _exit(code);
    }
    return pid;
}

int exitCodeOf(pid_t pid)
{
    int status = 0;
    // A child killed by a signal has no exit code; -1 stands for that, and cannot be confused with
    // a real code, which is 0 to 255.
    if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status))
        return -1;
    return WEXITSTATUS(status);
}

TEST_F(HiveTest, TwoProcessesWritingAtOnceLoseNoValue)
{
    ASSERT_EQ(create(L"Shared"), STATUS_SUCCESS);
    constexpr int kWrites = 200;
    auto writer = [&](wchar_t prefix) {
        // The inner lambda outlives the call that makes it, so it takes prefix by value; a
        // reference to the parameter would dangle by the time spawn runs it.
        return [this, prefix]() {
            // Opened after the fork, so each child works with an instance of its own instead of a
            // copy of the parent's hive.
            Hive own(dir.path());
            for (int i = 0; i < kWrites; ++i)
            {
                uint32_t v = static_cast<uint32_t>(i);
                std::wstring name = prefix + std::to_wstring(i);
                if (own.setValue(L"Shared", name, REG_DWORD, &v, sizeof(v)) != STATUS_SUCCESS)
                    return 1;
            }
            return 0;
        };
    };
    // Both children are started before either is waited for, so that their writes can overlap. The
    // prefixes keep the names apart: a value missing from the 400 was lost by a write from an old
    // image, not replaced under the same name.
    pid_t a = spawn(writer(L'A'));
    pid_t b = spawn(writer(L'B'));
    ASSERT_EQ(exitCodeOf(a), 0);
    ASSERT_EQ(exitCodeOf(b), 0);

    plat::hive::KeyInfo info;
    ASSERT_EQ(hive->queryKey(L"Shared", &info), STATUS_SUCCESS);
    EXPECT_EQ(info.values, 2u * kWrites);
    for (int i = 0; i < kWrites; ++i)
    {
        EXPECT_EQ(dword(L"Shared", L"A" + std::to_wstring(i)), static_cast<uint32_t>(i));
        EXPECT_EQ(dword(L"Shared", L"B" + std::to_wstring(i)), static_cast<uint32_t>(i));
    }
}

TEST_F(HiveTest, AReaderWithoutTheLockNeverSeesAPartialFile)
{
    ASSERT_EQ(create(L"K"), STATUS_SUCCESS);
    constexpr int kWrites = 200;
    // The pipe carries no data. It only signals the end: once every copy of its write end is
    // closed, poll on the read end reports a hang-up. A child that fails early closes its copy by
    // exiting, so the parent's loop ends then too.
    int done[2];
    ASSERT_EQ(pipe(done), 0);
    pid_t child = spawn([&]() {
        close(done[0]);
        Hive own(dir.path());
        // Values big enough that a torn write would be visible.
        std::vector<UCHAR> blob(256);
        for (int i = 0; i < kWrites; ++i)
        {
            std::fill(blob.begin(), blob.end(), static_cast<UCHAR>(i));
            if (own.setValue(L"K", L"v" + std::to_wstring(i), REG_BINARY, blob.data(), blob.size()) !=
                STATUS_SUCCESS)
                return 1;
        }
        close(done[1]);
        return 0;
    });
    // The parent's own copy of the write end must go, or the pipe would never hang up and the loop
    // below would not end.
    close(done[1]);

    // Read the raw file until the writer is done; every read must parse and grow monotonically.
    size_t lastCount = 0;
    int reads = 0;
    while (true)
    {
        pollfd pfd{done[0], POLLIN, 0};
        // Sampled before the file is read, not after. When it is true the writer has already
        // finished, so the read that follows sees the final file and lastCount can be required to
        // be 200. Timeout 0 makes this a check without waiting.
        bool finished = poll(&pfd, 1, 0) > 0;
        std::vector<plat::hive::TextKey> keys;
        std::string why;
        std::string text = fileText("registry/hive.txt");
        ASSERT_EQ(plat::hive::parseHiveText(text, &keys, &why), STATUS_SUCCESS) << why;
        ASSERT_EQ(keys.size(), 1u);
        // Text cut at a line boundary can still parse, so parsing alone would not show a loss. The
        // child only adds values, so a smaller count than last time means an incomplete file.
        ASSERT_GE(keys[0].values.size(), lastCount);
        for (const Value &v : keys[0].values)
            ASSERT_EQ(v.data.size(), 256u);
        lastCount = keys[0].values.size();
        ++reads;
        if (finished)
            break;
    }
    close(done[0]);
    EXPECT_EQ(exitCodeOf(child), 0);
    EXPECT_EQ(lastCount, static_cast<size_t>(kWrites));
    // No temporary file may remain beside the hive once the writer has finished.
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "registry" / "hive.txt.new"));
}

TEST_F(HiveTest, ThreadsSharingOneHiveOrEachWithItsOwnLoseNoValue)
{
    ASSERT_EQ(create(L"Shared"), STATUS_SUCCESS);
    constexpr int kThreads = 4, kWrites = 50;
    Hive second(dir.path());
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t]() {
            // Threads 0 and 2 share the fixture's hive, 1 and 3 share second. This covers threads
            // within one instance and two instances on the same files in one run.
            Hive *h = t % 2 ? &second : hive.get();
            for (int i = 0; i < kWrites; ++i)
            {
                // Thread and index together make the name unique, such as "3-49", so 4 times 50
                // writes must leave exactly 200 values.
                std::wstring name = std::to_wstring(t) + L"-" + std::to_wstring(i);
                EXPECT_EQ(setDword(L"Shared", name, static_cast<uint32_t>(i), h), STATUS_SUCCESS);
                EXPECT_EQ(dword(L"Shared", name, h), static_cast<uint32_t>(i));
            }
        });
    // All threads are joined before the count is read; they also use second and other locals by
    // reference, which must outlive them.
    for (std::thread &t : threads)
        t.join();
    plat::hive::KeyInfo info;
    ASSERT_EQ(hive->queryKey(L"Shared", &info), STATUS_SUCCESS);
    EXPECT_EQ(info.values, static_cast<ULONG>(kThreads * kWrites));
}

TEST(HiveCurrent, ComesFromSetCurrentOrTheEnvironment)
{
    plat::testing::TempDir dir;
    // The current hive is process-wide, so the test clears it again before its directory object is
    // destroyed; current() is then null.
    plat::hive::setCurrent(dir.path());
    ASSERT_NE(plat::hive::current(), nullptr);
    EXPECT_EQ(plat::hive::current()->machineDir(), dir.path());
    plat::hive::clearCurrent();
    EXPECT_EQ(plat::hive::current(), nullptr);
}

} // namespace
