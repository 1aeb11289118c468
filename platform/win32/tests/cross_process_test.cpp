// What one process of the machine sees of another's files, mutexes and mappings; and the
// interpreter that the other process runs (this program, started again by Win32Child).
#include "machine_fixture.h"
#include "win32_child.h"

#include "../src/named_objects.h"

#include "plat/clock.h"
#include "plat/wstr.h"
#include "sddl.h"

#include <atomic>
#include <cstring>
#include <iostream>
#include <sstream>
#include <thread>

#include <fcntl.h>
#include <grp.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace
{

// ---- the child's side ----

std::string answer(BOOL ok, DWORD lastError)
{
    // The error number follows success too, because some calls report through it while succeeding:
    // a create that finds its name taken answers "ok 183" (ERROR_ALREADY_EXISTS) with a valid
    // handle.
    return ok ? "ok " + std::to_string(lastError) : "err " + std::to_string(lastError);
}

std::wstring wide(const std::string &text)
{
    return plat::utf8ToWide(text);
}

// Runs commands from standard input until it ends; one answer line per command.
[[noreturn]] void interpret()
{
    if (const char *uid = std::getenv(kChildUidVariable); uid && *uid)
    {
        auto id = static_cast<uid_t>(std::stoul(uid));
        // The order matters: setuid() gives up the right to change groups, so the extra groups and
        // the group id must go first. The one number serves as both group and user id.
        if (::setgroups(0, nullptr) != 0 || ::setgid(id) != 0 || ::setuid(id) != 0)
        {
            // endl flushes the message before _exit(), which writes out no stream buffers.
            std::cout << "cannot become " << uid << std::endl;
            ::_exit(1);
        }
    }
    // These outlive a single command, so one line can open an object and later ones use it. There
    // is one slot of each kind: a second open replaces the handle without closing the earlier one,
    // whose object stays held until the process ends.
    HANDLE file = INVALID_HANDLE_VALUE, mutex = nullptr, mapping = nullptr, event = nullptr, pipe = nullptr;
    char *view = nullptr;
    std::string line;
    while (std::getline(std::cin, line))
    {
        std::istringstream in(line);
        // Arguments are split at white space, so no name, path or text sent to the child may
        // contain a blank.
        std::string command, reply;
        in >> command;
        if (command == "open")
        {
            std::string path;
            // Read in hexadecimal, as CrossProcess::open() writes them.
            DWORD access, share, disposition;
            in >> path >> std::hex >> access >> share >> disposition;
            file = CreateFileW(wide(path).c_str(), access, share, nullptr, disposition, 0, nullptr);
            reply = answer(file != INVALID_HANDLE_VALUE, GetLastError());
        }
        else if (command == "close")
            reply = answer(CloseHandle(file), GetLastError());
        else if (command == "cut")
        {
            LARGE_INTEGER at{};
            in >> at.QuadPart;
            // Success need not reset the last error. After a refused cut that left 1224, the next
            // good one would otherwise answer "ok 1224" instead of "ok 0".
            SetLastError(0);
            // SetEndOfFile() acts at the file pointer, so the same command shortens or lengthens
            // the file. A failed move skips it and leaves its own error for the answer.
            BOOL ok = SetFilePointerEx(file, at, nullptr, FILE_BEGIN) && SetEndOfFile(file);
            reply = answer(ok, GetLastError());
        }
        else if (command == "mutex")
        {
            std::string name;
            int owner;
            in >> name >> owner;
            // A nonzero owner asks for ownership at creation. If the mutex exists already, the
            // answer is "ok 183" and the ownership must be won by a wait.
            mutex = CreateMutexW(nullptr, owner, wide(name).c_str());
            reply = answer(mutex != nullptr, GetLastError());
        }
        else if (command == "wait")
        {
            DWORD ms;
            in >> ms;
            // The bare wait result: 0 when taken, 128 when taken from a dead owner, 258 on
            // timeout.
            reply = std::to_string(WaitForSingleObject(mutex, ms));
        }
        else if (command == "release")
            reply = answer(ReleaseMutex(mutex), GetLastError());
        else if (command == "releasewait")
        {
            DWORD ms;
            in >> ms;
            // Both calls run within one command, so no round trip to the parent gives a waiter
            // elsewhere extra time between the release and the new wait. A refused second wait
            // reads "ok 0 258".
            reply = answer(ReleaseMutex(mutex), GetLastError());
            reply += " " + std::to_string(WaitForSingleObject(mutex, ms));
        }
        else if (command == "waitqueued")
        {
            // Says "queued" once this process is next for the mutex, then answers as "wait".
            DWORD ms;
            in >> ms;
            // The hook prints from inside the wait, so this command yields two lines, and the
            // parent has to read both to stay in step with the answers.
            plat::win32::named::g_mutexQueuedHook = [] { std::cout << "queued" << std::endl; };
            reply = std::to_string(WaitForSingleObject(mutex, ms));
            // Left set, it would put an extra "queued" line before the answer of a later wait.
            plat::win32::named::g_mutexQueuedHook = nullptr;
        }
        else if (command == "mapcreate" || command == "mapfile")
        {
            std::string name;
            DWORD size = 0;
            in >> name >> size;
            // "mapfile" maps whatever the last "open" left in file; "mapcreate" passes no file and
            // gets plain shared memory.
            mapping = CreateFileMappingW(command == "mapfile" ? file : INVALID_HANDLE_VALUE, nullptr,
                                         PAGE_READWRITE, 0, size, wide(name).c_str());
            reply = answer(mapping != nullptr, GetLastError());
        }
        else if (command == "mapopen")
        {
            std::string name;
            in >> name;
            mapping = OpenFileMappingW(FILE_MAP_ALL_ACCESS, FALSE, wide(name).c_str());
            reply = answer(mapping != nullptr, GetLastError());
        }
        else if (command == "view")
        {
            // Offset and length 0 map the whole section from its start, so the offsets of "poke"
            // and "peek" count from the section's first byte.
            view = static_cast<char *>(MapViewOfFile(mapping, FILE_MAP_WRITE, 0, 0, 0));
            reply = answer(view != nullptr, GetLastError());
        }
        else if (command == "poke")
        {
            size_t offset;
            std::string text;
            in >> offset >> text;
            // No terminating zero is written, and offset plus length must stay inside the view:
            // "poke 100 written-there" fills bytes 100 to 112.
            std::memcpy(view + offset, text.data(), text.size());
            reply = "ok";
        }
        else if (command == "mutexopen" || command == "mapopenas" || command == "eventopen")
        {
            std::string name;
            DWORD access;
            in >> name >> std::hex >> access;
            // Chooses the slot that later commands read, so an object opened here with limited
            // access is then used by the ordinary "wait", "setevent" or "view".
            HANDLE &target = command == "mutexopen" ? mutex : command == "eventopen" ? event : mapping;
            target = command == "mutexopen"   ? OpenMutexW(access, FALSE, wide(name).c_str())
                     : command == "eventopen" ? OpenEventW(access, FALSE, wide(name).c_str())
                                              : OpenFileMappingW(access, FALSE, wide(name).c_str());
            reply = answer(target != nullptr, GetLastError());
        }
        else if (command == "eventcreate")
        {
            std::string name;
            int manual;
            in >> name >> manual;
            // A nonzero manual makes an event that stays set until it is reset; with 0 one
            // successful wait clears it. It starts unset either way.
            event = CreateEventW(nullptr, manual, FALSE, wide(name).c_str());
            reply = answer(event != nullptr, GetLastError());
        }
        else if (command == "setevent")
            reply = answer(SetEvent(event), GetLastError());
        else if (command == "waitevent")
        {
            DWORD ms;
            in >> ms;
            reply = std::to_string(WaitForSingleObject(event, ms));
        }
        else if (command == "viewread")
        {
            // Takes the place of the view that "view" made, but asks for reading alone, so it also
            // works on a mapping opened without write access.
            view = static_cast<char *>(MapViewOfFile(mapping, FILE_MAP_READ, 0, 0, 0));
            reply = answer(view != nullptr, GetLastError());
        }
        else if (command == "peek")
        {
            size_t offset, length;
            in >> offset >> length;
            // The length is given because the memory need not end in a zero. Bytes that include a
            // newline would split the answer into two lines.
            reply = std::string(view + offset, length);
        }
        else if (command == "shmwrite")
        {
            // Past the platform: can this user write the memory behind an object at all?
            std::string name;
            in >> name;
            // Without O_CREAT this opens an existing object or fails, so the probe cannot create
            // the thing it looks for. The number after "err" is an errno here, not a Win32 error.
            int fd = ::shm_open(name.c_str(), O_RDWR, 0);
            reply = fd >= 0 ? "ok" : "err " + std::to_string(errno);
            if (fd >= 0)
                ::close(fd);
        }
        else if (command == "shmcut")
        {
            // Past the platform: cuts the memory behind an object this user may write.
            std::string name;
            in >> name;
            int fd = ::shm_open(name.c_str(), O_RDWR, 0);
            // The truncation runs only on a descriptor that opened, so errno belongs to whichever
            // of the two steps failed.
            reply = fd >= 0 && ::ftruncate(fd, 0) == 0 ? "ok" : "err " + std::to_string(errno);
            if (fd >= 0)
                ::close(fd);
        }
        else if (command == "pipeopen")
        {
            std::string name;
            DWORD flags;
            in >> name >> std::hex >> flags;
            pipe = CreateFileW(wide(name).c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                               flags, nullptr);
            reply = answer(pipe != INVALID_HANDLE_VALUE, GetLastError());
        }
        else if (command == "shmforge")
        {
            // Past the platform: this user's own section header made to name another file.
            std::string name, path;
            in >> name >> path;
            struct stat st;
            int fd = ::shm_open(name.c_str(), O_RDWR, 0);
            // Nothing is mapped unless the object opens and the named file exists, since the
            // fields below come from that file's stat data.
            void *memory = fd >= 0 && ::stat(path.c_str(), &st) == 0
                               ? ::mmap(nullptr, sizeof(plat::win32::named::Header), PROT_READ | PROT_WRITE,
                                        MAP_SHARED, fd, 0)
                               : MAP_FAILED;
            if (memory != MAP_FAILED)
            {
                auto &section = static_cast<plat::win32::named::Header *>(memory)->section;
                section.fileBacked = 1;
                // Device and inode are taken from the real file, so the forged header agrees with
                // the path it carries.
                section.dev = st.st_dev;
                section.ino = st.st_ino;
                section.size = 16;
                // The path is stored by length, without a terminating zero; the caller must keep
                // it within section.path.
                section.pathBytes = static_cast<uint32_t>(path.size());
                std::memcpy(section.path, path.data(), path.size());
                ::munmap(memory, sizeof(plat::win32::named::Header));
            }
            reply = memory != MAP_FAILED ? "ok" : "err " + std::to_string(errno);
            if (fd >= 0)
                ::close(fd);
        }
        else if (command == "bytelock" || command == "byteunlock")
        {
            // Past the platform: a read lock on one byte of a file this user may open (a shared
            // memory name, or a path).
            static int locked = -1;
            std::string name;
            int64_t byte = 0;
            in >> name >> byte;
            // A name whose only slash is the leading one is a shared memory name; "/a/b" has a
            // second slash and is opened as a path. "byteunlock" opens nothing and works on the
            // descriptor kept from the last "bytelock".
            if (command == "bytelock")
                locked = name[0] == '/' && name.find('/', 1) == std::string::npos
                             ? ::shm_open(name.c_str(), O_RDONLY, 0)
                             : ::open(name.c_str(), O_RDONLY | O_CLOEXEC);
            // Zeroed as a whole because the kernel requires l_pid to be 0 for the F_OFD commands.
            struct flock64 lock
            {
            };
            lock.l_type = command == "bytelock" ? F_RDLCK : F_UNLCK;
            lock.l_whence = SEEK_SET;
            lock.l_start = byte;
            lock.l_len = 1;
            // An F_OFD lock belongs to the open file description, not to the process. It therefore
            // lasts while the static descriptor stays open, and closing another descriptor of the
            // same file does not drop it.
            reply = locked >= 0 && ::fcntl64(locked, F_OFD_SETLK, &lock) == 0
                        ? "ok"
                        : "err " + std::to_string(errno);
        }
        else if (command == "pipeserve")
        {
            // A server open to everyone, as a user who squats a pipe's name would make it.
            std::string name;
            // The instance count is decimal and the flags after it hexadecimal, because std::hex
            // is set between the two.
            DWORD instances, flags;
            in >> name >> instances >> std::hex >> flags;
            PSECURITY_DESCRIPTOR descriptor = nullptr;
            ConvertStringSecurityDescriptorToSecurityDescriptorW(L"D:(A;;GA;;;WD)", SDDL_REVISION_1,
                                                                 &descriptor, nullptr);
            SECURITY_ATTRIBUTES sa{sizeof(sa), descriptor, FALSE};
            pipe =
                CreateNamedPipeW(wide(name).c_str(), PIPE_ACCESS_DUPLEX | flags,
                                 PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE, instances, 128, 128, 1000, &sa);
            reply = answer(pipe != INVALID_HANDLE_VALUE, GetLastError());
            // The conversion allocated the descriptor, so it is freed here, after the pipe was
            // made with it and the last error was read.
            LocalFree(descriptor);
        }
        else if (command == "pid")
            reply = std::to_string(::getpid());
        else if (command == "pipewrite")
        {
            std::string text;
            in >> text;
            DWORD written = 0;
            reply = answer(WriteFile(pipe, text.data(), static_cast<DWORD>(text.size()), &written, nullptr),
                           GetLastError());
        }
        else if (command == "modulepath" || command == "curdir")
        {
            WCHAR path[MAX_PATH];
            DWORD n = command == "curdir" ? GetCurrentDirectoryW(MAX_PATH, path)
                                          : GetModuleFileNameW(nullptr, path, MAX_PATH);
            // A length of 0 means failure, and the path buffer then holds nothing to convert.
            reply = n ? plat::wideToUtf8(path) : "err " + std::to_string(GetLastError());
        }
        else
            reply = "unknown " + command;
        // The flush is needed: the parent waits for this line before it sends more, so an answer
        // left in the buffer would stall both processes.
        std::cout << reply << std::endl;
    }
    ::_exit(0);
}

// Before main: a child runs the interpreter instead of the tests.
[[maybe_unused]] const bool g_child = [] {
    // Only the presence of the variable counts, not its value. interpret() does not return, so in
    // a child the test program's main is not reached.
    if (std::getenv(kChildVariable))
        interpret();
    return false;
}();

// ---- the tests ----

using namespace std::chrono_literals;

// Lets a test make the same kind of open on either side: open() sends it to a child and returns
// the answer line, openHere() calls CreateFileW in this process. Both create a missing file unless
// open() is given another disposition, so either side can come first.
class CrossProcess : public MachineTest
{
  protected:
    static std::string open(Win32Child &child, const std::string &path, DWORD access, DWORD share,
                            DWORD disposition = OPEN_ALWAYS)
    {
        std::ostringstream command;
        // The numbers go out in hexadecimal to match the child's parser: GENERIC_WRITE with
        // FILE_SHARE_READ and OPEN_ALWAYS becomes "40000000 1 4".
        command << "open " << path << std::hex << " " << access << " " << share << " " << disposition;
        return child.ask(command.str());
    }
    static HANDLE openHere(LPCWSTR path, DWORD access, DWORD share)
    {
        return CreateFileW(path, access, share, nullptr, OPEN_ALWAYS, 0, nullptr);
    }
};

TEST_F(CrossProcess, SharingIsEnforcedAgainstOtherProcessesUntilTheyEnd)
{
    Win32Child writer;
    ASSERT_EQ(open(writer, "C:\\shared.dat", GENERIC_WRITE, FILE_SHARE_READ), "ok 0");

    // An open is checked in both directions: its access against what the holder shares, and its
    // share mode against the access the holder has. The first two cases each fail one direction
    // and the third passes both.
    struct Case
    {
        DWORD access, share;
        DWORD error; // ERROR_SUCCESS: the open succeeds
    } cases[] = {
        {GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, ERROR_SHARING_VIOLATION}, // it shares no writing
        {GENERIC_READ, FILE_SHARE_READ, ERROR_SHARING_VIOLATION}, // it writes; we deny that
        {GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, ERROR_SUCCESS},
        {FILE_READ_ATTRIBUTES, 0, ERROR_SUCCESS}, // no data access: not checked
    };
    for (const Case &c : cases)
    {
        HANDLE h = openHere(L"C:\\shared.dat", c.access, c.share);
        // The last error is read only on failure, since OPEN_ALWAYS on a file that exists succeeds
        // with 183.
        EXPECT_EQ(h == INVALID_HANDLE_VALUE ? GetLastError() : DWORD(ERROR_SUCCESS), c.error)
            << std::hex << c.access << " " << c.share;
        // An open left over from one case would take part in the sharing check of the next.
        if (h != INVALID_HANDLE_VALUE)
            CloseHandle(h);
    }

    // Our reader now denies writing to anyone who comes later, the other process included.
    HANDLE reader = openHere(L"C:\\shared.dat", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE);
    ASSERT_NE(reader, INVALID_HANDLE_VALUE);
    Win32Child late;
    // 32 is ERROR_SHARING_VIOLATION: this open shares nothing while the writer and our reader both
    // have the file open.
    EXPECT_EQ(open(late, "C:\\shared.dat", GENERIC_READ, 0), "err 32");
    EXPECT_EQ(open(late, "C:\\shared.dat", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE),
              "err 32"); // the writer shares no writing
    // Our own reader must go first, or it would block the exclusive open below even with the
    // writer gone.
    CloseHandle(reader);

    // A process that dies takes its opens with it.
    writer.kill();
    // A share mode of 0 tolerates no other data access, so success shows that nothing of the
    // killed writer is still counted.
    HANDLE exclusive = openHere(L"C:\\shared.dat", GENERIC_READ | GENERIC_WRITE, 0);
    EXPECT_NE(exclusive, INVALID_HANDLE_VALUE);
    // The other spelling must lead to the same file, and so to the exclusive open that refuses it.
    EXPECT_EQ(open(late, "c:\\SHARED.DAT", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE), "err 32");
    CloseHandle(exclusive);
}

TEST_F(CrossProcess, AMutexPassesBetweenProcessesAndIsAbandonedByADeadOwner)
{
    Win32Child owner;
    ASSERT_EQ(owner.ask("mutex Global\\Pelmora.Test 1"), "ok 0");
    HANDLE mutex = CreateMutexW(nullptr, TRUE, L"Global\\Pelmora.Test");
    ASSERT_NE(mutex, nullptr);
    EXPECT_EQ(GetLastError(), DWORD(ERROR_ALREADY_EXISTS));
    EXPECT_EQ(WaitForSingleObject(mutex, 0), WAIT_TIMEOUT); // bInitialOwner did not take it
    EXPECT_FALSE(ReleaseMutex(mutex));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_NOT_OWNER));

    // Released there: a waiter here takes it, and owns it until it releases it.
    HANDLE got = CreateEventW(nullptr, FALSE, FALSE, nullptr),
           done = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    // Starts at a value that none of the expected waits returns, so an unchanged result means the
    // thread is still waiting.
    std::atomic<DWORD> result{WAIT_FAILED};
    // A thread owns a mutex, not a process, so the thread that waits must also release. The done
    // event keeps it alive and owning while the test questions the child.
    std::thread waiter = plat::Clock::get().spawn([&] {
        result = WaitForSingleObject(mutex, INFINITE);
        SetEvent(got);
        WaitForSingleObject(done, INFINITE);
        ReleaseMutex(mutex);
    });
    // Lets the waiter reach its wait before the child releases; otherwise the test would show only
    // that a free mutex can be taken.
    plat::Clock::get().waitUntilIdle();
    EXPECT_EQ(result, WAIT_FAILED);
    EXPECT_EQ(owner.ask("release"), "ok 0");
    // The waiter stores result before it sets got, so result is final once this wait returns.
    ASSERT_EQ(WaitForSingleObject(got, INFINITE), WAIT_OBJECT_0);
    EXPECT_EQ(result, WAIT_OBJECT_0);
    EXPECT_EQ(owner.ask("wait 0"), std::to_string(WAIT_TIMEOUT));
    SetEvent(done);
    waiter.join();
    // The join makes sure our release has happened. This wait also makes the child the owner
    // again, which the second half needs when it kills the child.
    EXPECT_EQ(owner.ask("wait 0"), std::to_string(WAIT_OBJECT_0));

    // Owned there when its process dies: the waiter here gets it abandoned, and only it.
    waiter = plat::Clock::get().spawn([&] {
        result = WaitForSingleObject(mutex, INFINITE);
        ReleaseMutex(mutex);
    });
    // The waiter has to be blocked before the child dies, so that the abandonment reaches a wait
    // already under way.
    plat::Clock::get().waitUntilIdle();
    owner.kill();
    waiter.join();
    EXPECT_EQ(result, WAIT_ABANDONED);
    // The abandoned state is reported once: the waiter's release made the mutex ordinary again, so
    // this wait gets 0 and not 128.
    EXPECT_EQ(WaitForSingleObject(mutex, 0), WAIT_OBJECT_0);
    EXPECT_TRUE(ReleaseMutex(mutex));
    CloseHandle(got);
    CloseHandle(done);
    CloseHandle(mutex);
}

// Global because the hook that sets it is a lambda without captures.
HANDLE g_queued = nullptr;

// Checks the order of handing over in both directions: first the child releases to a thread here,
// then this process releases to the child, which queued before a second thread here.
TEST_F(CrossProcess, AReleaseGoesToTheProcessThatWaitedFirstNotToTheReleasersNextWait)
{
    Win32Child owner;
    ASSERT_EQ(owner.ask("mutex Global\\Pelmora.Next 1"), "ok 0");
    HANDLE mutex = OpenMutexW(SYNCHRONIZE, FALSE, L"Global\\Pelmora.Next");
    // Manual reset, so it does not matter how often the hook sets it or whether the test is
    // waiting yet.
    g_queued = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    HANDLE done = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    ASSERT_TRUE(mutex && g_queued && done);
    plat::win32::named::g_mutexQueuedHook = [] { SetEvent(g_queued); };
    std::atomic<DWORD> first{WAIT_FAILED}, second{WAIT_FAILED};
    std::thread waiter = plat::Clock::get().spawn([&] {
        first = WaitForSingleObject(mutex, INFINITE);
        WaitForSingleObject(done, INFINITE);
        ReleaseMutex(mutex);
    });
    // Waiting until the thread is queued fixes the order; if it were merely started, the child's
    // quick second wait could come first.
    ASSERT_EQ(WaitForSingleObject(g_queued, INFINITE), WAIT_OBJECT_0);
    plat::win32::named::g_mutexQueuedHook = nullptr;

    // The owner's process releases it and asks again at once: it is ours, who waited.
    EXPECT_EQ(owner.ask("releasewait 0"), "ok 0 " + std::to_string(WAIT_TIMEOUT));

    // The other way: that process waits, then a second thread here. Our release goes to it.
    ASSERT_TRUE(owner.sendLine("waitqueued 60000"));
    std::string line;
    ASSERT_TRUE(owner.readLine(line));
    ASSERT_EQ(line, "queued");
    std::thread late = plat::Clock::get().spawn([&] {
        second = WaitForSingleObject(mutex, INFINITE);
        ReleaseMutex(mutex);
    });
    plat::Clock::get().waitUntilIdle();
    EXPECT_EQ(first.load(), WAIT_OBJECT_0);
    // Lets the first thread release. The child is ahead of the second thread and has to get the
    // mutex.
    SetEvent(done);
    ASSERT_TRUE(owner.readLine(line));
    EXPECT_EQ(line, std::to_string(WAIT_OBJECT_0));
    waiter.join();
    // The second thread still waits while the child owns the mutex, although both it and the
    // releasing thread are in this process.
    EXPECT_EQ(second.load(), WAIT_FAILED);
    EXPECT_EQ(owner.ask("release"), "ok 0");
    late.join();
    EXPECT_EQ(second.load(), WAIT_OBJECT_0);
    for (HANDLE h : {mutex, g_queued, done})
        CloseHandle(h);
}

// A watcher stopped in the hook sets the first event and waits on the second, which lets the test
// see a kept place and decide when it ends.
HANDLE g_queueHeld = nullptr;
HANDLE g_queueGo = nullptr;

TEST_F(CrossProcess, ATryThatFoundTheMutexTakenLeavesNoPlaceInTheQueueBehind)
{
    Win32Child owner;
    ASSERT_EQ(owner.ask("mutex Global\\Pelmora.Tried 1"), "ok 0");
    // SYNCHRONIZE is enough for the wait and for the release at the end.
    HANDLE mutex = OpenMutexW(SYNCHRONIZE, FALSE, L"Global\\Pelmora.Tried");
    g_queueHeld = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    g_queueGo = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    ASSERT_TRUE(mutex && g_queueHeld && g_queueGo);
    // A watcher here that took a place in the queue keeps it until the test lets it go on.
    plat::win32::named::g_mutexQueueHeldHook = [] {
        SetEvent(g_queueHeld);
        WaitForSingleObject(g_queueGo, INFINITE);
    };
    // A timeout of 0 asks once and gives up with 258. Such a try must not leave a place that holds
    // the mutex back from the child's next wait.
    EXPECT_EQ(WaitForSingleObject(mutex, 0), DWORD(WAIT_TIMEOUT));
    plat::Clock::get().waitUntilIdle();
    // Nobody here waits any more: the owner's process lets go and takes it again at once.
    EXPECT_EQ(owner.ask("releasewait 0"), "ok 0 " + std::to_string(WAIT_OBJECT_0));
    // Still unset, so no watcher reached the hook during the try or the child's release.
    EXPECT_EQ(WaitForSingleObject(g_queueHeld, 0), DWORD(WAIT_TIMEOUT));
    // Set before the hook is removed and the events are closed, so that a watcher stopped in the
    // hook could go on and finish first.
    SetEvent(g_queueGo);
    plat::Clock::get().waitUntilIdle();
    plat::win32::named::g_mutexQueueHeldHook = nullptr;
    EXPECT_EQ(owner.ask("release"), "ok 0");
    EXPECT_EQ(WaitForSingleObject(mutex, 0), DWORD(WAIT_OBJECT_0));
    EXPECT_TRUE(ReleaseMutex(mutex));
    for (HANDLE h : {mutex, g_queueHeld, g_queueGo})
        CloseHandle(h);
}

// A wait for all must take nothing until everything is ready. Each object becomes available alone
// once, first the mutex and then the event, and neither may complete the wait or keep the child
// from the mutex.
TEST_F(CrossProcess, AWaitForAllWithAMutexOfAnotherProcessHoldsItBackFromNobody)
{
    Win32Child owner;
    ASSERT_EQ(owner.ask("mutex Global\\Pelmora.AllThere 1"), "ok 0");
    HANDLE objects[2] = {OpenMutexW(SYNCHRONIZE, FALSE, L"Global\\Pelmora.AllThere"),
                         CreateEventW(nullptr, FALSE, FALSE, nullptr)};
    ASSERT_TRUE(objects[0] && objects[1]);
    std::atomic<DWORD> result{WAIT_FAILED};
    std::thread waiter = plat::Clock::get().spawn([&] {
        result = WaitForMultipleObjects(2, objects, TRUE, INFINITE);
        ReleaseMutex(objects[0]);
    });
    plat::Clock::get().waitUntilIdle();
    // Released there while the event is not set: the waiter here takes nothing, so the other
    // process takes it again.
    EXPECT_EQ(owner.ask("release"), "ok 0");
    // The 60000 ms are an upper limit, not an expected delay: the child should get the mutex
    // although the thread here still waits for it.
    EXPECT_EQ(owner.ask("wait 60000"), std::to_string(WAIT_OBJECT_0));
    SetEvent(objects[1]);
    plat::Clock::get().waitUntilIdle();
    // The event is set now but the child owns the mutex, so the wait is still incomplete.
    EXPECT_EQ(result.load(), WAIT_FAILED);
    EXPECT_EQ(owner.ask("release"), "ok 0");
    // Joined before the child tries with a timeout of 0, which would fail if the thread had not
    // released yet.
    waiter.join();
    EXPECT_EQ(result.load(), WAIT_OBJECT_0);
    EXPECT_EQ(owner.ask("wait 0"), std::to_string(WAIT_OBJECT_0));
    CloseHandle(objects[0]);
    CloseHandle(objects[1]);
}

TEST_F(CrossProcess, ANamedObjectLivesWhileAnyProcessHoldsIt)
{
    Win32Child creator;
    ASSERT_EQ(creator.ask("mapcreate Pelmora.Shared 65536"), "ok 0");
    ASSERT_EQ(creator.ask("view"), "ok 0");
    ASSERT_EQ(creator.ask("poke 100 written-there"), "ok");

    // Asks for 4096 bytes under a name that exists with 65536. The existing section comes back and
    // the smaller size has no effect.
    HANDLE mapping =
        CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 4096, L"Pelmora.Shared");
    ASSERT_NE(mapping, nullptr);
    EXPECT_EQ(GetLastError(), DWORD(ERROR_ALREADY_EXISTS));
    auto *view = static_cast<char *>(MapViewOfFile(mapping, FILE_MAP_WRITE, 0, 0, 0));
    ASSERT_NE(view, nullptr);
    EXPECT_EQ(std::string(view + 100, 13), "written-there");
    // Its size is the creator's: all of it is mapped.
    view[65535] = 'z';

    // The creator is gone after this, so the object lives on through our handle and view alone.
    EXPECT_EQ(creator.finish(), 0);
    CloseHandle(mapping);
    EXPECT_EQ(view[65535], 'z'); // the view holds it still
    // No handle is open at this point; the view by itself must keep the name available for
    // opening.
    HANDLE again = OpenFileMappingW(FILE_MAP_READ, FALSE, L"Pelmora.Shared");
    EXPECT_NE(again, nullptr);
    CloseHandle(again);
    UnmapViewOfFile(view);
    // Handle and view are both gone, so the name must have gone with them.
    EXPECT_EQ(OpenFileMappingW(FILE_MAP_READ, FALSE, L"Pelmora.Shared"), nullptr);
    EXPECT_EQ(GetLastError(), DWORD(ERROR_FILE_NOT_FOUND));

    // A holder that dies leaves nothing behind either.
    Win32Child doomed;
    ASSERT_EQ(doomed.ask("mutex Pelmora.Doomed 1"), "ok 0");
    doomed.kill();
    EXPECT_EQ(OpenMutexW(SYNCHRONIZE, FALSE, L"Pelmora.Doomed"), nullptr);
    EXPECT_EQ(GetLastError(), DWORD(ERROR_FILE_NOT_FOUND));
}

TEST_F(CrossProcess, ViewsOfAFileShareItsPagesAcrossProcesses)
{
    HANDLE file = CreateFileW(L"C:\\ring.dat", GENERIC_READ | GENERIC_WRITE,
                              FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, CREATE_ALWAYS, 0, nullptr);
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    // The file is new and empty; creating the mapping extends it to 8192 bytes, the size found on
    // disk at the end.
    HANDLE mapping = CreateFileMappingW(file, nullptr, PAGE_READWRITE, 0, 8192, L"Pelmora.Ring");
    ASSERT_NE(mapping, nullptr);
    auto *view = static_cast<char *>(MapViewOfFile(mapping, FILE_MAP_WRITE, 0, 0, 0));
    ASSERT_NE(view, nullptr);

    // The other process names the mapping, not the file: it maps this file.
    Win32Child other;
    ASSERT_EQ(other.ask("mapopen Pelmora.Ring"), "ok 0");
    ASSERT_EQ(other.ask("view"), "ok 0");
    ASSERT_EQ(other.ask("poke 4000 from-the-other-process"), "ok");
    EXPECT_EQ(std::string(view + 4000, 22), "from-the-other-process");
    // ...and so does a CreateFileMappingW there over a file of its own.
    ASSERT_EQ(open(other, "C:\\other.dat", GENERIC_READ | GENERIC_WRITE, 0, CREATE_ALWAYS), "ok 0");
    // 183 says that the name existed: the child gets the section over ring.dat, not one over the
    // file it passed.
    ASSERT_EQ(other.ask("mapfile Pelmora.Ring 4096"), "ok 183");
    ASSERT_EQ(other.ask("view"), "ok 0");
    ASSERT_EQ(other.ask("poke 0 head"), "ok");
    EXPECT_EQ(std::string(view, 4), "head");
    // other.dat was extended to the 4096 bytes asked for, but it is still all zeros, so "head"
    // went elsewhere.
    EXPECT_EQ(readFile(driveC() / "other.dat"), std::string(4096, '\0'));
    EXPECT_EQ(other.finish(), 0);

    // The pages are the file's.
    std::string onDisk = readFile(driveC() / "ring.dat");
    ASSERT_EQ(onDisk.size(), 8192u);
    EXPECT_EQ(onDisk.substr(4000, 22), "from-the-other-process");
    UnmapViewOfFile(view);
    CloseHandle(mapping);
    CloseHandle(file);
}

// A writer's views must not lose their pages under it: no program of the machine cuts a mapped file.
TEST_F(CrossProcess, AnotherProgramCannotCutAMappedFile)
{
    HANDLE file = CreateFileW(L"C:\\ring.dat", GENERIC_READ | GENERIC_WRITE,
                              FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, CREATE_ALWAYS, 0, nullptr);
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    HANDLE mapping = CreateFileMappingW(file, nullptr, PAGE_READWRITE, 0, 8192, nullptr);
    ASSERT_NE(mapping, nullptr);
    auto *view = static_cast<char *>(MapViewOfFile(mapping, FILE_MAP_WRITE, 0, 0, 0));
    ASSERT_NE(view, nullptr);
    CloseHandle(mapping); // the view alone keeps the file mapped
    CloseHandle(file);

    Win32Child other;
    const DWORD readWrite = GENERIC_READ | GENERIC_WRITE, shareAll = FILE_SHARE_READ | FILE_SHARE_WRITE;
    // This disposition and CREATE_ALWAYS both empty an existing file as they open it, so each
    // would take the pages away. 1224 is ERROR_USER_MAPPED_FILE.
    EXPECT_EQ(open(other, "C:\\ring.dat", readWrite, shareAll, TRUNCATE_EXISTING), "err 1224");
    EXPECT_EQ(open(other, "C:\\ring.dat", readWrite, shareAll, CREATE_ALWAYS), "err 1224");
    // An open that cuts nothing is allowed, and it leaves the child the handle that "cut" works
    // on.
    ASSERT_EQ(open(other, "C:\\ring.dat", readWrite, shareAll, OPEN_EXISTING), "ok 0");
    EXPECT_EQ(other.ask("cut 4096"), "err 1224"); // ERROR_USER_MAPPED_FILE
    EXPECT_EQ(other.ask("cut 16384"), "ok 0");    // growing takes nothing from the view
    // The last byte of the 8192 mapped; touching it would fault if the file had been shortened
    // beneath the view.
    view[8191] = 'x';
    UnmapViewOfFile(view);
    // With the last view gone the same request is granted, so the refusal came from the mapping
    // and not from the handle.
    EXPECT_EQ(other.ask("cut 0"), "ok 0");
    EXPECT_EQ(other.ask("close"), "ok 0");
    EXPECT_EQ(other.finish(), 0);
}

TEST_F(CrossProcess, AProgramInsideTheMachineKnowsItsWindowsPath)
{
    std::filesystem::path tools = driveC() / "Tools";
    std::filesystem::create_directories(tools);
    // The program has to lie below the drive's directory to have a Windows path at all.
    std::filesystem::copy_file(Win32Child::thisProgram(), tools / "Setup.exe");

    Win32Child inside(tools / "Setup.exe", tools);
    EXPECT_EQ(inside.ask("modulepath"), "C:\\Tools\\Setup.exe");
    EXPECT_EQ(inside.ask("curdir"), "C:\\Tools"); // started in drives/C/Tools
    EXPECT_EQ(inside.finish(), 0);

    Win32Child outside(Win32Child::thisProgram(), dir.path());
    // The original program lies outside the machine's drives, so no Windows path names it and the
    // call fails with 126.
    EXPECT_EQ(outside.ask("modulepath"), "err " + std::to_string(ERROR_MOD_NOT_FOUND));
    // A working directory outside the drives is reported as the root of C.
    EXPECT_EQ(outside.ask("curdir"), "C:\\");
    EXPECT_EQ(outside.finish(), 0);
}

} // namespace
