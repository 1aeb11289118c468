// The descriptors of named objects and pipes against the tokens of the machine's users: within one
// process through the token seam, and against a real other Linux user where the test runs as root.
#include "machine_fixture.h"
#include "win32_child.h"

#include "plat/clock.h"
#include "plat/testing/stopped_threads.h"
#include "plat/win32/identity.h"
#include "plat/win32/sessions.h"
#include "sddl.h"

#include <filesystem>
#include <thread>
#include <atomic>
#include <fstream>
#include <string>

#include <csignal>

#include <sys/stat.h>
#include <unistd.h>

namespace
{

using plat::security::Token;

// The service's own texts: users may wait on the mutex and read the mapping, nothing more.
constexpr const wchar_t *kMutexSddl = L"D:(D;OICI;GA;;;BG)(D;OICI;GA;;;AN)(A;OICI;GX;;;AU)(A;OICI;GA;;;BA)";
constexpr const wchar_t *kMappingSddl = L"D:(D;OICI;GA;;;BG)(D;OICI;GA;;;AN)(A;OICI;GR;;;AU)(A;OICI;GA;;;BA)";
constexpr const wchar_t *kPipeSddl = L"D:(D;OICI;GA;;;BG)(D;OICI;GA;;;AN)(A;OICI;GA;;;SY)(A;OICI;GA;;;BA)";

Token user()
{
    return Token::standardUser(plat::security::machineUserSid(1000));
}
Token administrator()
{
    return Token::elevatedAdministrator(plat::security::machineUserSid(0));
}

// Security attributes made from SDDL text, freed with the object.
class Attributes
{
  public:
    explicit Attributes(const wchar_t *sddl)
    {
        EXPECT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl, SDDL_REVISION_1, &descriptor_,
                                                                         nullptr));
        sa_ = {sizeof(sa_), descriptor_, FALSE};
    }
    ~Attributes()
    {
        EXPECT_EQ(LocalFree(descriptor_), nullptr);
    }
    LPSECURITY_ATTRIBUTES get()
    {
        return &sa_;
    }

  private:
    PSECURITY_DESCRIPTOR descriptor_ = nullptr;
    SECURITY_ATTRIBUTES sa_{};
};

class NamedSecurity : public MachineTest
{
  protected:
    ~NamedSecurity() override
    {
        for (HANDLE h : handles)
            CloseHandle(h);
        plat::win32::setProcessTokenForTest(std::nullopt);
    }
    HANDLE keep(HANDLE h)
    {
        if (h && h != INVALID_HANDLE_VALUE)
            handles.push_back(h);
        return h;
    }
    static DWORD errorOf(HANDLE h)
    {
        return h && h != INVALID_HANDLE_VALUE ? DWORD(ERROR_SUCCESS) : GetLastError();
    }
    std::vector<HANDLE> handles;
};

TEST_F(NamedSecurity, EachOpenIsCheckedAgainstTheDescriptorWithItsKindsMapping)
{
    plat::win32::setProcessTokenForTest(administrator());
    Attributes mutexSa(kMutexSddl), mappingSa(kMappingSddl), eventSa(kMutexSddl);
    ASSERT_TRUE(keep(CreateMutexW(mutexSa.get(), FALSE, L"Global\\Sec.Mutex")));
    ASSERT_TRUE(keep(CreateFileMappingW(INVALID_HANDLE_VALUE, mappingSa.get(), PAGE_READWRITE, 0, 4096,
                                        L"Global\\Sec.Map")));
    ASSERT_TRUE(keep(CreateEventW(eventSa.get(), TRUE, FALSE, L"Global\\Sec.Event")));

    plat::win32::setProcessTokenForTest(user());
    struct Case
    {
        const char *what;
        HANDLE (*open)(DWORD);
        DWORD access;
        DWORD error;
    } cases[] = {
        {"mutex: wait", [](DWORD a) { return OpenMutexW(a, FALSE, L"Global\\Sec.Mutex"); }, SYNCHRONIZE, 0},
        {"mutex: all", [](DWORD a) { return OpenMutexW(a, FALSE, L"Global\\Sec.Mutex"); }, MUTEX_ALL_ACCESS,
         ERROR_ACCESS_DENIED},
        {"mutex: create asks all", [](DWORD) { return CreateMutexW(nullptr, FALSE, L"Global\\Sec.Mutex"); },
         0, ERROR_ACCESS_DENIED},
        {"mapping: read", [](DWORD a) { return OpenFileMappingW(a, FALSE, L"Global\\Sec.Map"); },
         FILE_MAP_READ, 0},
        {"mapping: write", [](DWORD a) { return OpenFileMappingW(a, FALSE, L"Global\\Sec.Map"); },
         FILE_MAP_WRITE, ERROR_ACCESS_DENIED},
        {"event: wait", [](DWORD a) { return OpenEventW(a, FALSE, L"Global\\Sec.Event"); }, SYNCHRONIZE, 0},
        {"event: set", [](DWORD a) { return OpenEventW(a, FALSE, L"Global\\Sec.Event"); }, EVENT_MODIFY_STATE,
         ERROR_ACCESS_DENIED},
    };
    for (const Case &c : cases)
        EXPECT_EQ(errorOf(keep(c.open(c.access))), c.error) << c.what;

    // Without a descriptor the creator's default: others may wait, not own.
    plat::win32::setProcessTokenForTest(administrator());
    ASSERT_TRUE(keep(CreateMutexW(nullptr, FALSE, L"Sec.Default")));
    plat::win32::setProcessTokenForTest(user());
    EXPECT_EQ(errorOf(keep(OpenMutexW(SYNCHRONIZE, FALSE, L"Sec.Default"))), 0u);
    EXPECT_EQ(errorOf(keep(OpenMutexW(MUTEX_ALL_ACCESS, FALSE, L"Sec.Default"))), DWORD(ERROR_ACCESS_DENIED));
}

TEST_F(NamedSecurity, OnlyAdministratorsAndSystemCreateGlobalMappings)
{
    plat::win32::setProcessTokenForTest(user());
    EXPECT_EQ(errorOf(keep(CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 4096,
                                              L"Global\\Sec.Planted"))),
              DWORD(ERROR_ACCESS_DENIED));
    // A mutex or an event under "Global\" needs no privilege; what others may do is its descriptor's.
    HANDLE userMutex = keep(CreateMutexW(nullptr, FALSE, L"Global\\Sec.UserMutex"));
    ASSERT_TRUE(userMutex);
    EXPECT_EQ(GetLastError(), DWORD(ERROR_SUCCESS));
    EXPECT_TRUE(keep(CreateEventW(nullptr, FALSE, FALSE, L"Global\\Sec.UserEvent")));
    EXPECT_EQ(errorOf(keep(CreateMutexW(nullptr, FALSE, L"Local\\Sec.Mine"))), 0u);

    // Nothing was left behind by the refused mapping: the service creates the name afresh.
    plat::win32::setProcessTokenForTest(Token::system());
    HANDLE mine = keep(
        CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 4096, L"Global\\Sec.Planted"));
    ASSERT_TRUE(mine);
    EXPECT_EQ(GetLastError(), DWORD(ERROR_SUCCESS));
    EXPECT_TRUE(keep(OpenMutexW(MUTEX_ALL_ACCESS, FALSE, L"Global\\Sec.UserMutex"))); // SYSTEM in its default
}

TEST_F(NamedSecurity, NamedEventsAreSharedAndAnAutoResetOneIsTakenOnce)
{
    HANDLE a = keep(CreateEventW(nullptr, FALSE, FALSE, L"Sec.Event"));
    ASSERT_TRUE(a);
    HANDLE b = keep(CreateEventW(nullptr, TRUE, TRUE, L"Sec.Event")); // kind and state of the first
    ASSERT_TRUE(b);
    EXPECT_EQ(GetLastError(), DWORD(ERROR_ALREADY_EXISTS));
    EXPECT_EQ(WaitForSingleObject(b, 0), DWORD(WAIT_TIMEOUT));
    ASSERT_TRUE(SetEvent(a));
    EXPECT_EQ(WaitForSingleObject(b, 0), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(a, 0), DWORD(WAIT_TIMEOUT));
    EXPECT_EQ(errorOf(OpenEventW(SYNCHRONIZE, FALSE, L"Sec.None")), DWORD(ERROR_FILE_NOT_FOUND));
    EXPECT_EQ(errorOf(keep(OpenEventW(SYNCHRONIZE, FALSE, L"Sec.Event"))), 0u);

    // Another process waits for it and sets it.
    Win32Child other;
    ASSERT_EQ(other.ask("eventopen Sec.Event 100002"), "ok 0");
    ASSERT_TRUE(SetEvent(a));
    EXPECT_EQ(other.ask("waitevent 4294967295"), "0");
    EXPECT_EQ(WaitForSingleObject(a, 0), DWORD(WAIT_TIMEOUT)); // the other process took it
    EXPECT_EQ(other.ask("setevent"), "ok 0");
    EXPECT_EQ(WaitForSingleObject(a, INFINITE), WAIT_OBJECT_0);
}

// ---- as another Linux user ----

class OtherUser : public NamedSecurity
{
  protected:
    void SetUp() override
    {
        if (::geteuid() != 0)
            GTEST_SKIP() << "needs root to run a child as another Linux user";
        // The other user reaches the machine folder (the temporary folder is private).
        ::chmod(dir.path().c_str(), 0755);
    }

    // The shared memory behind a named object: its header, and with ".s" its state or data (with
    // ".a" a mutex's marks).
    static std::string shmOf(const std::string &name)
    {
        for (const auto &entry : std::filesystem::directory_iterator("/dev/shm"))
        {
            std::string file = entry.path().filename().string();
            if (file.rfind("pelmora.", 0) == 0 && file.size() > name.size() &&
                file.compare(file.size() - name.size(), name.size(), name) == 0)
                return "/" + file;
        }
        return {};
    }
};

TEST_F(OtherUser, AUserWaitsOnTheServiceMutexAndReadsItsRecordButWritesNothing)
{
    Attributes mutexSa(kMutexSddl), mappingSa(kMappingSddl);
    HANDLE mutex = keep(CreateMutexW(mutexSa.get(), FALSE, L"Global\\Sec.SvcMutex"));
    HANDLE mapping = keep(CreateFileMappingW(INVALID_HANDLE_VALUE, mappingSa.get(), PAGE_READWRITE, 0, 65536,
                                             L"Global\\Sec.SvcMap"));
    ASSERT_TRUE(mutex && mapping);
    auto *record = static_cast<char *>(MapViewOfFile(mapping, FILE_MAP_WRITE, 0, 0, 0));
    ASSERT_TRUE(record);
    std::memcpy(record, "QUOR", 4);

    Win32Child child = Win32Child::asOtherUser();
    EXPECT_EQ(child.ask("mutexopen Global\\Sec.SvcMutex 100000"), "ok 0");
    EXPECT_EQ(child.ask("wait 4294967295"), "0");
    EXPECT_EQ(child.ask("release"), "ok 0");
    EXPECT_EQ(child.ask("mutexopen Global\\Sec.SvcMutex 1f0001"), "err 5");
    EXPECT_EQ(child.ask("mapopenas Global\\Sec.SvcMap 2"), "err 5"); // FILE_MAP_WRITE
    EXPECT_EQ(child.ask("mapopenas Global\\Sec.SvcMap 4"), "ok 0");  // FILE_MAP_READ
    EXPECT_EQ(child.ask("viewread"), "ok 0");
    EXPECT_EQ(child.ask("peek 0 4"), "QUOR");
    EXPECT_EQ(child.ask("view"), "err 5"); // a write view of a read handle

    // Past the platform's checks, the memory itself refuses the user: the header (which names what a
    // section maps and who may open it) and the record.
    std::string header = shmOf("Sec.SvcMap");
    ASSERT_FALSE(header.empty());
    EXPECT_EQ(child.ask("shmwrite " + header), "err 13");
    EXPECT_EQ(child.ask("shmwrite " + header + ".s"), "err 13");
    EXPECT_EQ(child.ask("shmwrite " + shmOf("Sec.SvcMutex")), "err 13");
    EXPECT_EQ(child.ask("shmwrite " + shmOf("Sec.SvcMutex") + ".s"), "err 13");
    UnmapViewOfFile(record);
}

TEST_F(OtherUser, AUserCannotPlantTheServiceObjectsNorOpenItsPipe)
{
    Win32Child child = Win32Child::asOtherUser();
    // Before, a user's CreateMutexW of the service's name succeeded, and the service found the
    // user's object already there.
    EXPECT_EQ(child.ask("mapcreate Global\\Sec.Planted 4096"), "err 5");
    HANDLE mine = keep(
        CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 4096, L"Global\\Sec.Planted"));
    ASSERT_TRUE(mine);
    EXPECT_EQ(GetLastError(), DWORD(ERROR_SUCCESS));
    // A user may create a global mutex or event, but the service is never handed one a user made.
    EXPECT_EQ(child.ask("mutex Global\\Sec.UserMutex 0"), "ok 0");
    EXPECT_EQ(errorOf(keep(CreateMutexW(nullptr, FALSE, L"Global\\Sec.UserMutex"))),
              DWORD(ERROR_ACCESS_DENIED));
    EXPECT_EQ(child.ask("eventcreate Global\\Sec.UserEvent 0"), "ok 0");
    EXPECT_EQ(errorOf(keep(CreateEventW(nullptr, FALSE, FALSE, L"Global\\Sec.UserEvent"))),
              DWORD(ERROR_ACCESS_DENIED));

    Attributes pipeSa(kPipeSddl);
    HANDLE pipe =
        keep(CreateNamedPipeW(L"\\\\.\\pipe\\Sec.Request", PIPE_ACCESS_DUPLEX,
                              PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE, 1, 128, 128, 1000, pipeSa.get()));
    ASSERT_NE(pipe, INVALID_HANDLE_VALUE);
    EXPECT_EQ(child.ask("pipeopen \\\\.\\pipe\\Sec.Request 0"), "err 5");
    // The same pipe without a descriptor: others may read only, so a writer is refused too.
    CloseHandle(pipe);
    std::erase(handles, pipe);
    pipe = keep(CreateNamedPipeW(L"\\\\.\\pipe\\Sec.Request", PIPE_ACCESS_DUPLEX,
                                 PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE, 1, 128, 128, 1000, nullptr));
    ASSERT_NE(pipe, INVALID_HANDLE_VALUE);
    EXPECT_EQ(child.ask("pipeopen \\\\.\\pipe\\Sec.Request 0"), "err 5");
}

TEST_F(OtherUser, APipeServerThatNeverAnswersHoldsNoClientAndAFirstInstanceIsNeverAUsersPipe)
{
    // The pipes' folder, as a booted machine has it (the user could not make it here).
    std::filesystem::create_directories(dir.path() / "run" / "pipes");
    ::chmod((dir.path() / "run" / "pipes").c_str(), 01777);
    Win32Child child = Win32Child::asOtherUser();
    ASSERT_EQ(child.ask("pipeserve \\\\.\\pipe\\Sec.Notify 1 0"), "ok 0");
    const pid_t pid = static_cast<pid_t>(std::stol(child.ask("pid")));
    // The user's server stops answering: a client's open gives up instead of waiting on it.
    ASSERT_TRUE(plat::testing::stopAllThreads(pid));
    HANDLE frozen = keep(CreateFileW(L"\\\\.\\pipe\\Sec.Notify", GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                     OPEN_EXISTING, 0, nullptr));
    EXPECT_EQ(errorOf(frozen), DWORD(ERROR_PIPE_BUSY));
    ASSERT_EQ(::kill(pid, SIGCONT), 0);

    // A user made the pipe first, open to everyone: a first instance is refused, never joined.
    ASSERT_EQ(child.ask("pipeserve \\\\.\\pipe\\Sec.Squat 255 0"), "ok 0");
    Attributes pipeSa(kPipeSddl);
    EXPECT_EQ(errorOf(keep(CreateNamedPipeW(
                  L"\\\\.\\pipe\\Sec.Squat", PIPE_ACCESS_DUPLEX | FILE_FLAG_FIRST_PIPE_INSTANCE,
                  PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE, 1, 128, 128, 1000, pipeSa.get()))),
              DWORD(ERROR_ACCESS_DENIED));
}

TEST_F(OtherUser, AUsersPlainNamesAreItsSessionsAndNeverTheServices)
{
    // The user claims the services' session; only SYSTEM is in it.
    ::setenv(plat::win32::kSessionVariable, "0", 1);
    Win32Child child = Win32Child::asOtherUser();
    ::unsetenv(plat::win32::kSessionVariable);
    ASSERT_EQ(child.ask("mutex Sec.Plain 0"), "ok 0");
    ASSERT_EQ(child.ask("mutex Local\\Sec.Local 0"), "ok 0");
    // The user's own session is where the name lies.
    ASSERT_TRUE(keep(CreateMutexW(nullptr, FALSE, L"Sec.Plain")));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_ALREADY_EXISTS));
    // A service's plain and "Local\\" names are its own session's: nothing of the user's is there.
    plat::win32::setProcessTokenForTest(Token::system());
    for (const wchar_t *name : {L"Sec.Plain", L"Local\\Sec.Local"})
    {
        HANDLE mine = keep(CreateMutexW(nullptr, TRUE, name));
        ASSERT_TRUE(mine);
        EXPECT_EQ(GetLastError(), DWORD(ERROR_SUCCESS));
    }
    EXPECT_EQ(errorOf(keep(OpenMutexW(SYNCHRONIZE, FALSE, L"Global\\Sec.Plain"))),
              DWORD(ERROR_FILE_NOT_FOUND));
}

TEST_F(OtherUser, ASectionAUserMadeNeverLeadsAnOpenerToAFileOfAnotherUser)
{
    // Root's own file, which only root may write.
    const std::filesystem::path secret = dir.path() / "secret.dat";
    {
        std::ofstream out(secret);
        out << "root's own bytes";
    }
    ::chmod(secret.c_str(), 0600);
    Win32Child child = Win32Child::asOtherUser();
    ASSERT_EQ(child.ask("mapcreate Sec.Log 4096"), "ok 0");
    std::string header = shmOf("Sec.Log");
    ASSERT_FALSE(header.empty());
    ASSERT_EQ(child.ask("shmforge " + header + " " + secret.string()), "ok");
    // The user's descriptor lets root in; the file its header names is refused all the same.
    EXPECT_EQ(errorOf(keep(OpenFileMappingW(FILE_MAP_WRITE, FALSE, L"Sec.Log"))), DWORD(ERROR_ACCESS_DENIED));
    std::ifstream in(secret);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(text, "root's own bytes");
}

TEST_F(OtherUser, WhatAUserDoesToAMutexPastThePlatformStopsNobodyAndItsDeathLeavesItAbandoned)
{
    Attributes mutexSa(kMutexSddl);
    HANDLE mutex = keep(CreateMutexW(mutexSa.get(), FALSE, L"Global\\Sec.Frozen"));
    ASSERT_TRUE(mutex);
    Win32Child child = Win32Child::asOtherUser();
    ASSERT_EQ(child.ask("mutexopen Global\\Sec.Frozen 100000"), "ok 0"); // SYNCHRONIZE, as it may
    // Past the platform: the user cannot write who owns it, and its byte locks and a cut of the
    // marks hold nobody up. Before, a byte lock on the state made the mutex look taken.
    const std::string state = shmOf("Sec.Frozen") + ".s";
    EXPECT_EQ(child.ask("shmwrite " + state), "err 13");
    ASSERT_EQ(child.ask("bytelock " + state + " 0"), "ok");
    ASSERT_EQ(child.ask("shmcut " + shmOf("Sec.Frozen") + ".a"), "ok");
    EXPECT_EQ(WaitForSingleObject(mutex, 0), DWORD(WAIT_OBJECT_0));
    EXPECT_EQ(child.ask("wait 0"), std::to_string(WAIT_TIMEOUT));
    EXPECT_TRUE(ReleaseMutex(mutex));

    // The machine's namespace lock, which every user may open: an open gives up instead of waiting.
    ASSERT_EQ(child.ask("bytelock " + (dir.path() / "run" / "locks" / "objects.lock").string() + " 0"), "ok");
    EXPECT_EQ(errorOf(keep(CreateMutexW(nullptr, FALSE, L"Global\\Sec.AfterLock"))),
              DWORD(ERROR_ACCESS_DENIED));
    ASSERT_EQ(child.ask("byteunlock " + (dir.path() / "run" / "locks" / "objects.lock").string() + " 0"),
              "ok");
    EXPECT_EQ(errorOf(keep(CreateMutexW(nullptr, FALSE, L"Global\\Sec.AfterLock"))), 0u);

    // Waiting, as it may, the user owns it until it releases it or dies; then it is abandoned.
    EXPECT_EQ(child.ask("wait 0"), std::to_string(WAIT_OBJECT_0));
    EXPECT_EQ(WaitForSingleObject(mutex, 0), DWORD(WAIT_TIMEOUT));
    EXPECT_EQ(child.ask("release"), "ok 0");
    EXPECT_EQ(WaitForSingleObject(mutex, 0), DWORD(WAIT_OBJECT_0));
    EXPECT_TRUE(ReleaseMutex(mutex));
    EXPECT_EQ(child.ask("wait 0"), std::to_string(WAIT_OBJECT_0));
    std::atomic<DWORD> result{WAIT_FAILED};
    std::thread waiter = plat::Clock::get().spawn([&] {
        result = WaitForSingleObject(mutex, INFINITE);
        ReleaseMutex(mutex);
    });
    plat::Clock::get().waitUntilIdle();
    child.kill();
    waiter.join();
    EXPECT_EQ(result.load(), DWORD(WAIT_ABANDONED));
    EXPECT_EQ(WaitForSingleObject(mutex, 0), DWORD(WAIT_OBJECT_0));
    EXPECT_TRUE(ReleaseMutex(mutex));
}

} // namespace
