// Mutexes and file mappings within one process: ownership, names, views and their rules.
#include "machine_fixture.h"

#include "plat/clock.h"

#include <atomic>
#include <thread>

namespace
{

// Runs the Win32 mutex and file-mapping calls and checks each outcome as a pair: the returned
// value, then GetLastError read before another call can replace it. Mutex ownership belongs to a
// thread, so those tests start helper threads to play the stranger, the owner that ends or the
// blocked waiter, and join them before looking at what they stored. The mapping tests build upward
// from file to section to view, then close from the bottom to see what the remaining pieces keep
// alive. Handles are closed inside each test, because the names would otherwise still exist for
// later steps.
class Mutexes : public MachineTest
{
};

// Ownership is counted: creating with TRUE takes the mutex once and the wait makes it two, so two
// releases succeed and the third fails. The loop runs the same steps on an unnamed and a named
// mutex.
TEST_F(Mutexes, TheOwnerWaitsAgainAndReleasesAsOftenAsItTook)
{
    for (LPCWSTR name : {static_cast<LPCWSTR>(nullptr), L"Pelmora.Recursive"})
    {
        HANDLE mutex = CreateMutexW(nullptr, TRUE, name);
        ASSERT_NE(mutex, nullptr);
        EXPECT_EQ(GetLastError(), DWORD(ERROR_SUCCESS));
        EXPECT_EQ(WaitForSingleObject(mutex, 0), WAIT_OBJECT_0);
        DWORD other = WAIT_FAILED;
        // The helper thread must be a different thread, since a wait by the owner would simply
        // succeed. Had its wait got the mutex, its release would succeed too and leave
        // WAIT_OBJECT_0 in other instead of the error.
        std::thread([&] {
            other = WaitForSingleObject(mutex, 0);
            if (!ReleaseMutex(mutex))
                other = GetLastError();
        }).join();
        EXPECT_EQ(other, DWORD(ERROR_NOT_OWNER)); // timed out, then could not release
        EXPECT_TRUE(ReleaseMutex(mutex));
        std::thread([&] { other = WaitForSingleObject(mutex, 0); }).join();
        EXPECT_EQ(other, WAIT_TIMEOUT); // taken twice, released once
        EXPECT_TRUE(ReleaseMutex(mutex));
        EXPECT_FALSE(ReleaseMutex(mutex));
        EXPECT_EQ(GetLastError(), DWORD(ERROR_NOT_OWNER));
        CloseHandle(mutex);
    }
}

// Abandonment is reported to the next thread that gets the mutex, whether it asks after the owner
// has ended or is already blocked. The two halves of the loop body cover these cases in turn.
TEST_F(Mutexes, AThreadThatEndsOwningAMutexAbandonsIt)
{
    for (LPCWSTR name : {static_cast<LPCWSTR>(nullptr), L"Pelmora.Abandoned"})
    {
        HANDLE mutex = CreateMutexW(nullptr, FALSE, name);
        // The thread returns without releasing. The join matters: the next wait has a zero timeout
        // and would time out if the owner were still running.
        std::thread([&] { EXPECT_EQ(WaitForSingleObject(mutex, INFINITE), WAIT_OBJECT_0); }).join();
        EXPECT_EQ(WaitForSingleObject(mutex, 0), WAIT_ABANDONED);
        // WAIT_ABANDONED still grants ownership, so this release is needed and succeeds like one
        // after a normal wait.
        EXPECT_TRUE(ReleaseMutex(mutex));
        EXPECT_EQ(WaitForSingleObject(mutex, 0), WAIT_OBJECT_0); // abandoned once only
        EXPECT_TRUE(ReleaseMutex(mutex));

        // A waiter is handed the mutex as the owner thread ends.
        HANDLE taken = CreateEventW(nullptr, TRUE, FALSE, nullptr),
               end = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        std::thread owner = plat::Clock::get().spawn([&] {
            WaitForSingleObject(mutex, INFINITE);
            SetEvent(taken);
            WaitForSingleObject(end, INFINITE);
        });
        // The owner must hold the mutex before the waiter starts. Otherwise the waiter could take
        // it first and see WAIT_OBJECT_0.
        WaitForSingleObject(taken, INFINITE);
        // WAIT_FAILED stands for "the wait has not returned yet". It is atomic because this thread
        // reads it while the waiter is still running.
        std::atomic<DWORD> result{WAIT_FAILED};
        std::thread waiter = plat::Clock::get().spawn([&] {
            result = WaitForSingleObject(mutex, INFINITE);
            ReleaseMutex(mutex);
        });
        // Gives the waiter time to block, so that the check below shows it is held up and the
        // abandonment reaches a thread already waiting.
        plat::Clock::get().waitUntilIdle();
        EXPECT_EQ(result, WAIT_FAILED);
        SetEvent(end);
        owner.join();
        waiter.join();
        EXPECT_EQ(result, WAIT_ABANDONED);
        CloseHandle(taken);
        CloseHandle(end);
        CloseHandle(mutex);
    }
}

// Waiting for all objects must not take some of them early: a mutex held while the event is still
// missing would shut out other threads.
TEST_F(Mutexes, AWaitForAllTakesTheMutexOnlyWithTheRest)
{
    HANDLE objects[2] = {CreateMutexW(nullptr, FALSE, L"Pelmora.All"),
                         CreateEventW(nullptr, FALSE, FALSE, nullptr)};
    std::atomic<DWORD> result{WAIT_FAILED};
    std::thread waiter = plat::Clock::get().spawn([&] {
        result = WaitForMultipleObjects(2, objects, TRUE, INFINITE);
        ReleaseMutex(objects[0]);
    });
    plat::Clock::get().waitUntilIdle();
    // While the event is not set, the waiter holds nothing.
    DWORD other = WAIT_FAILED;
    std::thread([&] {
        other = WaitForSingleObject(objects[0], 0);
        // The probe gives the mutex back before its thread ends. If it did not, the mutex would be
        // abandoned and the waiter's result would no longer be WAIT_OBJECT_0.
        ReleaseMutex(objects[0]);
    }).join();
    EXPECT_EQ(other, WAIT_OBJECT_0);
    SetEvent(objects[1]);
    waiter.join();
    EXPECT_EQ(result, WAIT_OBJECT_0);
    // The event is auto-reset, so the completed wait also cleared it.
    EXPECT_EQ(WaitForSingleObject(objects[1], 0), WAIT_TIMEOUT); // the event was taken with it
    CloseHandle(objects[0]);
    CloseHandle(objects[1]);
}

// The last error tells apart three outcomes of a create: ERROR_SUCCESS for a new object,
// ERROR_ALREADY_EXISTS with a valid handle for an existing one, and ERROR_INVALID_HANDLE with no
// handle when the name belongs to another kind of object.
TEST_F(Mutexes, NamesAreCaseSensitiveOneNamespaceSharedWithMappings)
{
    HANDLE a = CreateMutexW(nullptr, FALSE, L"Local\\Pelmora.Name");
    HANDLE b = CreateMutexW(nullptr, FALSE, L"Pelmora.Name");
    EXPECT_EQ(GetLastError(), DWORD(ERROR_ALREADY_EXISTS)); // "Local\\" is the session's, as no prefix
    HANDLE global = CreateMutexW(nullptr, FALSE, L"Global\\Pelmora.Name");
    EXPECT_EQ(GetLastError(), DWORD(ERROR_SUCCESS)); // the machine's namespace is another
    HANDLE c = CreateMutexW(nullptr, FALSE, L"Pelmora.NAME");
    EXPECT_EQ(GetLastError(), DWORD(ERROR_SUCCESS)); // another name
    HANDLE d = OpenMutexW(SYNCHRONIZE, FALSE, L"Local\\Pelmora.Name");
    EXPECT_NE(d, nullptr);
    EXPECT_EQ(OpenMutexW(SYNCHRONIZE, FALSE, L"Pelmora.Nobody"), nullptr);
    EXPECT_EQ(GetLastError(), DWORD(ERROR_FILE_NOT_FOUND));

    EXPECT_EQ(CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 4096, L"Pelmora.Name"),
              nullptr);
    EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_HANDLE));
    HANDLE section =
        CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 4096, L"Pelmora.Section");
    EXPECT_EQ(CreateMutexW(nullptr, FALSE, L"Pelmora.Section"), nullptr);
    EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_HANDLE));
    EXPECT_EQ(OpenMutexW(SYNCHRONIZE, FALSE, L"Pelmora.Section"), nullptr);
    EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_HANDLE));

    // A backslash is accepted only as part of a known prefix such as "Local\\"; elsewhere it reads
    // as a path to a directory that does not exist.
    EXPECT_EQ(CreateMutexW(nullptr, FALSE, L"Pelmora\\Sub"), nullptr);
    EXPECT_EQ(GetLastError(), DWORD(ERROR_PATH_NOT_FOUND));
    // One character more than MAX_PATH, which is 260.
    EXPECT_EQ(CreateMutexW(nullptr, FALSE, std::wstring(261, L'x').c_str()), nullptr);
    EXPECT_EQ(GetLastError(), DWORD(ERROR_FILENAME_EXCED_RANGE));
    // The handles a, b and d all refer to one mutex, so its name disappears only after the third
    // of them is closed.
    for (HANDLE h : {a, b, c, d, global, section})
        CloseHandle(h);
    // Gone with the last handle.
    EXPECT_EQ(OpenMutexW(SYNCHRONIZE, FALSE, L"Pelmora.Name"), nullptr);
}

class Mappings : public MachineTest
{
  protected:
    // OPEN_ALWAYS opens an existing file with its content or creates an empty one. The default
    // sharing lets several handles to one file coexist; a test that needs a conflict passes a
    // narrower share.
    HANDLE createFile(LPCWSTR path, DWORD access = GENERIC_READ | GENERIC_WRITE,
                      DWORD share = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE)
    {
        return CreateFileW(path, access, share, nullptr, OPEN_ALWAYS, 0, nullptr);
    }
};

TEST_F(Mappings, SectionsAndViewsFollowTheirRules)
{
    writeFile(driveC() / "four.bin", std::string(4096, 'f'));
    writeFile(driveC() / "empty.bin", "");
    HANDLE rw = createFile(L"C:\\four.bin");
    HANDLE ro = createFile(L"C:\\four.bin", GENERIC_READ);
    HANDLE empty = createFile(L"C:\\empty.bin");

    struct SectionCase
    {
        HANDLE file;
        // A size of 0 means the length of the file. That leaves nothing to map for an empty file,
        // and no length at all for INVALID_HANDLE_VALUE, which has no file behind it.
        DWORD protect, size, error;
    } sections[] = {
        {INVALID_HANDLE_VALUE, PAGE_READWRITE, 0, ERROR_INVALID_PARAMETER},
        {INVALID_HANDLE_VALUE, 0x20 /* PAGE_EXECUTE_READ */, 4096, ERROR_INVALID_PARAMETER},
        {empty, PAGE_READWRITE, 0, ERROR_FILE_INVALID},
        {ro, PAGE_READWRITE, 0, ERROR_ACCESS_DENIED},
        {ro, PAGE_READONLY, 8192, ERROR_NOT_ENOUGH_MEMORY}, // read-only cannot grow the file
        {nullptr, PAGE_READONLY, 0, ERROR_INVALID_HANDLE},
    };
    // These cases must run before the file is grown below: 8192 bytes exceed the file only while
    // it is still 4096 long.
    for (const SectionCase &c : sections)
    {
        EXPECT_EQ(CreateFileMappingW(c.file, nullptr, c.protect, 0, c.size, nullptr), nullptr);
        EXPECT_EQ(GetLastError(), c.error) << c.protect << " " << c.size;
    }

    // A read-write section bigger than its file grows the file.
    HANDLE grown = CreateFileMappingW(rw, nullptr, PAGE_READWRITE | SEC_COMMIT, 0, 0x30000, nullptr);
    ASSERT_NE(grown, nullptr);
    EXPECT_EQ(std::filesystem::file_size(driveC() / "four.bin"), 0x30000u);
    // Size 0 takes the file's length at this moment, which is already the grown 0x30000.
    HANDLE readOnly = CreateFileMappingW(ro, nullptr, PAGE_READONLY, 0, 0, nullptr);
    ASSERT_NE(readOnly, nullptr);

    struct ViewCase
    {
        HANDLE section;
        // Offsets must be multiples of 0x10000, so 0x1000 is refused. Offset plus bytes may reach
        // the section's end but not pass it: 0x10000 + 0x20000 is exactly 0x30000, and one byte
        // more fails. Zero bytes means the rest of the section, so an offset of 0x30000 leaves
        // nothing.
        DWORD access, offset;
        SIZE_T bytes;
        DWORD error; // ERROR_SUCCESS: mapped
    } views[] = {
        {grown, FILE_MAP_WRITE, 0, 0, ERROR_SUCCESS},
        {grown, FILE_MAP_ALL_ACCESS, 0x10000, 0x20000, ERROR_SUCCESS},
        {grown, FILE_MAP_READ, 0x1000, 0, ERROR_MAPPED_ALIGNMENT},
        {grown, FILE_MAP_READ, 0x10000, 0x20001, ERROR_ACCESS_DENIED}, // past the section
        {grown, FILE_MAP_READ, 0x30000, 0, ERROR_ACCESS_DENIED},
        {grown, FILE_MAP_COPY, 0, 0, ERROR_INVALID_PARAMETER},
        {readOnly, FILE_MAP_READ, 0, 0, ERROR_SUCCESS},
        {readOnly, FILE_MAP_WRITE, 0, 0, ERROR_ACCESS_DENIED},
        {rw, FILE_MAP_READ, 0, 0, ERROR_INVALID_HANDLE}, // a file is no section
    };
    for (const ViewCase &c : views)
    {
        void *view = MapViewOfFile(c.section, c.access, 0, c.offset, c.bytes);
        // The last error is consulted only on failure, since a successful call need not reset it.
        EXPECT_EQ(view ? DWORD(ERROR_SUCCESS) : GetLastError(), c.error)
            << std::hex << c.access << " " << c.offset;
        if (view)
        {
            // Unmapping takes the exact address that mapping returned. The refused call leaves the
            // view in place, as the next one still succeeds.
            EXPECT_FALSE(UnmapViewOfFile(static_cast<char *>(view) + 1));
            EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_ADDRESS));
            EXPECT_TRUE(UnmapViewOfFile(view));
        }
    }
    for (HANDLE h : {grown, readOnly, rw, ro, empty})
        CloseHandle(h);
}

// The first creator fixes the size; later handles share the memory but each has its own access.
// The section and its name last until both the handles and the views are gone.
TEST_F(Mappings, ANamedSectionExistsWithItsOwnSizeWhileAHandleOrViewHoldsIt)
{
    HANDLE first =
        CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 0x10000, L"Pelmora.Map");
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(GetLastError(), DWORD(ERROR_SUCCESS));
    HANDLE second =
        CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READONLY, 0, 0x20000, L"Pelmora.Map");
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(GetLastError(), DWORD(ERROR_ALREADY_EXISTS));
    EXPECT_EQ(MapViewOfFile(second, FILE_MAP_READ, 0, 0, 0x20000), nullptr); // the first one's size
    EXPECT_EQ(GetLastError(), DWORD(ERROR_ACCESS_DENIED));
    EXPECT_EQ(MapViewOfFile(second, FILE_MAP_WRITE, 0, 0, 0), nullptr); // asked read-only
    EXPECT_EQ(GetLastError(), DWORD(ERROR_ACCESS_DENIED));
    auto *writer = static_cast<char *>(MapViewOfFile(first, FILE_MAP_WRITE, 0, 0, 0));
    auto *reader = static_cast<const char *>(MapViewOfFile(second, FILE_MAP_READ, 0, 0, 0));
    ASSERT_TRUE(writer && reader);
    // 0xFFFF is the last byte of the 0x10000 section, so this also shows that a size of 0 mapped
    // it whole.
    writer[0xFFFF] = 'w';
    EXPECT_EQ(reader[0xFFFF], 'w');
    HANDLE opened = OpenFileMappingW(FILE_MAP_READ, FALSE, L"Local\\Pelmora.Map");
    ASSERT_NE(opened, nullptr);
    EXPECT_EQ(MapViewOfFile(opened, FILE_MAP_WRITE, 0, 0, 0), nullptr);
    EXPECT_EQ(GetLastError(), DWORD(ERROR_ACCESS_DENIED));

    for (HANDLE h : {first, second, opened})
        CloseHandle(h);
    EXPECT_EQ(writer[0xFFFF], 'w');
    HANDLE again = CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 4096, L"Pelmora.Map");
    EXPECT_EQ(GetLastError(), DWORD(ERROR_ALREADY_EXISTS)); // the views hold it
    // Has to be closed before the final check, as this handle alone would keep the name alive.
    CloseHandle(again);
    UnmapViewOfFile(writer);
    UnmapViewOfFile(reader);
    EXPECT_EQ(OpenFileMappingW(FILE_MAP_READ, FALSE, L"Pelmora.Map"), nullptr);
    EXPECT_EQ(GetLastError(), DWORD(ERROR_FILE_NOT_FOUND));
}

// A view outlives the handles it came from and goes on protecting the file: no truncation, no
// conflicting open, no deletion until it is unmapped.
TEST_F(Mappings, AMappedFileKeepsItsOpenAndCannotBeDeletedOrCut)
{
    // Write sharing is withheld so that a later writer conflicts. Delete sharing is granted, so
    // the refused deletion below comes from the mapping and not from the share mode.
    HANDLE file =
        createFile(L"C:\\mapped.bin", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_DELETE);
    DWORD n;
    ASSERT_TRUE(WriteFile(file, "through the file", 16, &n, nullptr));
    HANDLE section = CreateFileMappingW(file, nullptr, PAGE_READWRITE, 0, 0, nullptr);
    ASSERT_NE(section, nullptr);
    auto *view = static_cast<char *>(MapViewOfFile(section, FILE_MAP_WRITE, 0, 0, 0));
    ASSERT_NE(view, nullptr);
    EXPECT_EQ(std::string(view, 16), "through the file");
    std::memcpy(view, "THROUGH", 7);
    char back[16];
    LARGE_INTEGER zero{};
    // Writing left the file pointer at 16, the end of the file; without the rewind the read would
    // return nothing.
    SetFilePointerEx(file, zero, nullptr, FILE_BEGIN);
    ASSERT_TRUE(ReadFile(file, back, 16, &n, nullptr));
    EXPECT_EQ(std::string(back, 16), "THROUGH the file");

    LARGE_INTEGER four{};
    four.QuadPart = 4;
    // SetEndOfFile cuts at the file pointer, so this asks for a length of 4 while 16 bytes are
    // mapped.
    SetFilePointerEx(file, four, nullptr, FILE_BEGIN);
    EXPECT_FALSE(SetEndOfFile(file));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_USER_MAPPED_FILE));
    CloseHandle(file);
    CloseHandle(section);

    // The view keeps the section, the section keeps the file's open: its sharing still counts.
    EXPECT_EQ(createFile(L"C:\\mapped.bin", GENERIC_WRITE), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), DWORD(ERROR_SHARING_VIOLATION));
    EXPECT_FALSE(DeleteFileW(L"C:\\mapped.bin"));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_ACCESS_DENIED));
    // CREATE_ALWAYS would empty the file, another way to cut it under the view, and it is refused
    // for the same sharing reason.
    EXPECT_EQ(CreateFileW(L"C:\\mapped.bin", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                          nullptr, CREATE_ALWAYS, 0, nullptr),
              INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), DWORD(ERROR_SHARING_VIOLATION));
    UnmapViewOfFile(view);
    EXPECT_TRUE(DeleteFileW(L"C:\\mapped.bin"));
}

} // namespace
