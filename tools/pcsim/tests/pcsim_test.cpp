/*
 * Tests the pcsim commands in two ways: pcsim() calls the command table inside this process and
 * captures its streams, while runProgram() forks and executes the built program. The Pcsim fixture
 * gives a test a temporary folder and a machine path in it, where nothing exists until the test
 * creates a machine. A booted machine lives on in a background host, so tests that boot one go
 * through create, boot, work and shutdown, with separate processes meeting at the same folder.
 * Several tests also look behind the printed output, at disk images, the configuration or the
 * host's log.
 */
#include "pcsim/cli.h"

#include "plat/hive.h"
#include "plat/hive_text.h"
#include "plat/machine/folder.h"
#include "plat/testing/temp_dir.h"

#include <gtest/gtest.h>

#include "plat/com/task_store.h"
#include "plat/win32/process_launch.h"
#include "windows.h"

#include <chrono>
#include <poll.h>
#include <sys/inotify.h>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <sys/wait.h>
#include <unistd.h>

namespace
{

struct Result
{
    // The value run() returned or, for the built program, its exit code, with -1 if a signal ended
    // it.
    int code;
    std::string out;
    std::string err;
};

// Runs the command table in this process, with no PELMORA_MACHINE unless given.
Result pcsim(std::vector<std::string> args, const char *machineEnv = nullptr)
{
    std::ostringstream out, err;
    // Null for the environment means that no machine is named there, whatever the variable holds
    // in the shell that runs the tests.
    int code = pcsim::run(args, out, err, machineEnv);
    return {code, out.str(), err.str()};
}

bool contains(const std::string &text, std::string_view part)
{
    return text.find(part) != std::string::npos;
}

class Pcsim : public ::testing::Test
{
  protected:
    // The option goes in front of the command. The arguments are taken by value, so the caller's
    // list is not changed.
    Result onMachine(std::vector<std::string> args)
    {
        args.insert(args.begin(), {"--machine", machine.string()});
        return pcsim(std::move(args));
    }
    // A failed ASSERT leaves just this helper, not the test that called it; the test goes on and
    // fails at its next step.
    void createMachine()
    {
        Result r = onMachine({"create"});
        ASSERT_EQ(r.code, 0) << r.err;
    }

    // Has to stay declared before machine, which is built from its path.
    plat::testing::TempDir dir;
    std::filesystem::path machine = dir.path() / "pc";
};

// Runs a table of wrong command lines, each with a part of the message it must cause. The folder
// /tmp/x is not created here: the mistakes are to be found in the arguments, before a machine is
// looked for, or the exit code would be that of a failure. Zero megabytes is refused with the same
// words as text that is no number.
TEST(PcsimUsage, MistakesExitWithTwoAndSayWhat)
{
    struct Case
    {
        std::vector<std::string> args;
        const char *message;
    } cases[] = {
        {{"--machine", "/tmp/x", "reboot"}, "unknown command 'reboot'"},
        {{"--frobnicate"}, "unknown option '--frobnicate'"},
        {{"--machine"}, "--machine needs a folder"},
        {{"status"}, "no machine folder"},
        {{"--machine", "/tmp/x", "create", "--memory-mb", "lots"}, "--memory-mb needs a number"},
        {{"--machine", "/tmp/x", "create", "--memory-mb", "0"}, "--memory-mb needs a number"},
        {{"--machine", "/tmp/x", "create", "--memory-mb"}, "--memory-mb needs a value"},
        {{"--machine", "/tmp/x", "create", "--windows", "10.0"}, "--windows needs MAJOR.MINOR.BUILD"},
        {{"--machine", "/tmp/x", "create", "--safe-mode", "on"}, "--safe-mode is off, minimal or network"},
        {{"--machine", "/tmp/x", "create", "--clock", "fast"}, "--clock is real or virtual"},
        {{"--machine", "/tmp/x", "create", "--disks", "2"}, "unknown option '--disks'"},
        {{"--machine", "/tmp/x", "create", "extra"}, "unexpected argument 'extra'"},
        {{"--machine", "/tmp/x", "status", "now"}, "unexpected argument 'now'"},
        {{"--machine", "/tmp/x", "registry"}, "registry needs a subcommand"},
        {{"--machine", "/tmp/x", "registry", "poke"}, "unknown subcommand 'poke'"},
    };
    for (const Case &c : cases)
    {
        Result r = pcsim(c.args);
        EXPECT_EQ(r.code, pcsim::kExitUsage) << c.message;
        EXPECT_TRUE(contains(r.err, c.message)) << r.err;
        // Errors belong on the error stream alone, so a script that reads the output gets nothing
        // from a refused call.
        EXPECT_TRUE(r.out.empty()) << r.out;
    }
}

// The same usage text goes two ways. Asked for with --help it is the output and the call succeeds;
// printed because no command was given it goes to the error stream with the usage exit code.
TEST(PcsimUsage, HelpAndNoCommandPrintTheUsage)
{
    Result help = pcsim({"--help"});
    EXPECT_EQ(help.code, 0);
    for (const char *command : {"create", "status", "registry"})
        EXPECT_TRUE(contains(help.out, command)) << help.out;
    Result none = pcsim({});
    EXPECT_EQ(none.code, pcsim::kExitUsage);
    EXPECT_TRUE(contains(none.err, "usage: pcsim")) << none.err;
    // Help after a command describes that command's own options, and the command itself is not
    // carried out: no machine folder is named here, yet the call succeeds.
    Result one = pcsim({"create", "--help"});
    EXPECT_EQ(one.code, 0);
    EXPECT_TRUE(contains(one.out, "--memory-mb")) << one.out;
}

TEST_F(Pcsim, CreateThenStatusShowTheSettings)
{
    // Mixes the accepted spellings: a hexadecimal number, 0x1000, which status later shows as 4096
    // MB, and one option joined to its value by an equals sign while the others take the next
    // argument.
    Result made = onMachine({"create", "--memory-mb", "0x1000", "--windows", "6.3.9600",
                             "--safe-mode=minimal", "--clock", "virtual", "--wmi-delay-seconds", "20"});
    ASSERT_EQ(made.code, 0) << made.err;
    EXPECT_TRUE(contains(made.out, "Created machine")) << made.out;
    // Read by the WMI classes of every program on the machine, so kept in machine.json.
    plat::machine::MachineConfig config;
    std::string error;
    // Loaded straight from the folder, so the check does not depend on what status chooses to
    // print.
    ASSERT_TRUE(plat::machine::loadConfig(machine, &config, &error)) << error;
    EXPECT_EQ(config.wmiDelaySeconds, 20u);

    Result status = pcsim({"status"}, machine.c_str()); // the machine from the environment
    ASSERT_EQ(status.code, 0) << status.err;
    for (const char *part : {"4096 MB", "6.3.9600 (Windows 8.1 Pro)", "safe mode:  minimal",
                             "clock:      virtual", "disks:      0", "keys"})
        EXPECT_TRUE(contains(status.out, part)) << part << " in\n" << status.out;

    // A second create on the same folder must leave the machine alone. The call is well formed, so
    // it counts as a failure and not as a usage error.
    Result again = onMachine({"create"});
    EXPECT_EQ(again.code, pcsim::kExitFailure);
    EXPECT_TRUE(contains(again.err, "already exists")) << again.err;
}

TEST_F(Pcsim, AMissingOrBrokenMachineIsAFailure)
{
    Result missing = onMachine({"status"});
    EXPECT_EQ(missing.code, pcsim::kExitFailure);
    EXPECT_TRUE(contains(missing.err, "no machine at")) << missing.err;
    // A registry command on a missing machine has to fail too, and not start an empty registry
    // there.
    EXPECT_EQ(onMachine({"registry", "list", "HKLM"}).code, pcsim::kExitFailure);

    createMachine();
    // The second line of the text is neither a key nor a value, and status is expected to name
    // that line by its number. The registry command after it has to refuse the same hive as
    // corrupt.
    std::ofstream(machine / "registry" / "hive.txt") << plat::hive::sealHiveText("[A]\nnot a value\n");
    Result broken = onMachine({"status"});
    EXPECT_EQ(broken.code, pcsim::kExitFailure);
    EXPECT_TRUE(contains(broken.err, "line 2")) << broken.err;
    Result get = onMachine({"registry", "get", "HKLM\\A", "x"});
    EXPECT_EQ(get.code, pcsim::kExitFailure);
    EXPECT_TRUE(contains(get.err, "corrupt")) << get.err;
}

// Takes one value through the accepted types, then a subkey with a default value, the listing, and
// the deletions in the order the registry demands. The cases share one key and one value name, so
// each set replaces the value of the case before, its type included.
TEST_F(Pcsim, RegistrySetGetListDeleteEveryType)
{
    createMachine();
    // The data as typed on the command line against the text get prints. Numbers come back in
    // hexadecimal at full width, 0x10 as 00000010, and backslashes and quotes come back escaped. A
    // multi_sz takes its strings from separate arguments and from semicolons within one, so "a;b"
    // and "c" make three; given none, it is an empty list.
    struct Case
    {
        std::vector<std::string> typeAndData;
        const char *shown;
    } cases[] = {
        {{"dword", "0x10"}, "dword:00000010"},
        {{"dword", "4294967295"}, "dword:ffffffff"},
        {{"qword", "1099511627776"}, "qword:0000010000000000"},
        {{"sz", "C:\\Program Files\\\"Product\""}, "sz:\"C:\\\\Program Files\\\\\\\"Product\\\"\""},
        {{"expand_sz", "%SystemRoot%\\x"}, "expand_sz:\"%SystemRoot%\\\\x\""},
        {{"multi_sz", "a;b", "c"}, "multi_sz:\"a\",\"b\",\"c\""},
        {{"multi_sz"}, "multi_sz:"},
        {{"binary", "01,02,ff"}, "hex:01,02,ff"},
        {{"binary", "0a0B"}, "hex:0a,0b"},
    };
    for (const Case &c : cases)
    {
        std::vector<std::string> args{"registry", "set", "HKLM\\SOFTWARE\\Vendor\\Product", "Value"};
        args.insert(args.end(), c.typeAndData.begin(), c.typeAndData.end());
        Result set = onMachine(args);
        ASSERT_EQ(set.code, 0) << set.err;
        // Asks with the key in lower case and the value name in upper case, neither as written,
        // because registry names are compared without regard to case.
        Result get = onMachine({"registry", "get", "hklm\\software\\vendor\\product", "VALUE"});
        ASSERT_EQ(get.code, 0) << get.err;
        EXPECT_EQ(get.out, std::string(c.shown) + "\n");
    }

    // The key is given without a root here and means the same as with HKLM. The empty value name
    // stands for the key's default value, which get reads when no name is given.
    ASSERT_EQ(onMachine({"registry", "set", "SOFTWARE\\Vendor\\Product\\Sub", "", "sz", "default"}).code, 0);
    EXPECT_EQ(onMachine({"registry", "get", "SOFTWARE\\Vendor\\Product\\Sub"}).out, "sz:\"default\"\n");
    Result list = onMachine({"registry", "list", "HKEY_LOCAL_MACHINE\\SOFTWARE\\Vendor\\Product"});
    ASSERT_EQ(list.code, 0) << list.err;
    // The value shown is that of the last case, "0a0B", and the names have the case they were
    // created with, not that of the lookups. The subkey is listed by name alone, without its
    // values.
    EXPECT_EQ(list.out, "[HKLM\\SOFTWARE\\Vendor\\Product]\n  Sub\\\n  \"Value\"=hex:0a,0b\n");

    // A key with subkeys is not deleted along with them. Sub has to go by a call of its own, and
    // Product is left in place for the checks that follow.
    Result refused = onMachine({"registry", "delete", "HKLM\\SOFTWARE\\Vendor\\Product"});
    EXPECT_EQ(refused.code, pcsim::kExitFailure);
    EXPECT_TRUE(contains(refused.err, "has subkeys")) << refused.err;
    EXPECT_EQ(onMachine({"registry", "delete", "HKLM\\SOFTWARE\\Vendor\\Product", "Value"}).code, 0);
    EXPECT_EQ(onMachine({"registry", "delete", "HKLM\\SOFTWARE\\Vendor\\Product\\Sub"}).code, 0);
    Result gone = onMachine({"registry", "get", "HKLM\\SOFTWARE\\Vendor\\Product", "Value"});
    EXPECT_EQ(gone.code, pcsim::kExitFailure);
    EXPECT_TRUE(contains(gone.err, "no value 'Value'")) << gone.err;
    Result noKey = onMachine({"registry", "list", "HKLM\\SOFTWARE\\Nothing"});
    EXPECT_EQ(noKey.code, pcsim::kExitFailure);
    EXPECT_TRUE(contains(noKey.err, "no key HKLM\\SOFTWARE\\Nothing")) << noKey.err;

    // What pcsim wrote is what the registry calls see.
    plat::hive::Hive hive(machine);
    EXPECT_EQ(hive.openKey(L"", L"SOFTWARE\\Vendor\\Product", nullptr), STATUS_SUCCESS);
}

// Arguments the registry commands must refuse as usage errors though the machine exists and is
// sound. 4294967296 is one more than a dword holds, "012" leaves half a byte over, and HKCU is a
// real root that is not served here.
TEST_F(Pcsim, BadRegistryArgumentsAreUsageErrors)
{
    createMachine();
    struct Case
    {
        std::vector<std::string> args;
        const char *message;
    } cases[] = {
        {{"registry", "set", "HKLM\\K", "v", "dword", "abc"}, "bad number for dword: 'abc'"},
        {{"registry", "set", "HKLM\\K", "v", "dword", "4294967296"}, "bad number for dword"},
        {{"registry", "set", "HKLM\\K", "v", "dword", "-1"}, "bad number for dword"},
        {{"registry", "set", "HKLM\\K", "v", "dword"}, "takes one number, none given"},
        {{"registry", "set", "HKLM\\K", "v", "sz", "a", "b"}, "takes one text, several given"},
        {{"registry", "set", "HKLM\\K", "v", "binary", "0g"}, "bad hex byte"},
        {{"registry", "set", "HKLM\\K", "v", "binary", "012"}, "even number of hex digits"},
        {{"registry", "set", "HKLM\\K", "v", "text", "x"}, "unknown type 'text'"},
        {{"registry", "set", "HKLM\\K", "v"}, "needs KEY VALUE TYPE DATA"},
        {{"registry", "get", "HKCU\\Software"}, "only HKEY_LOCAL_MACHINE"},
        {{"registry", "get"}, "needs KEY [VALUE]"},
        {{"registry", "list", "HKLM", "extra"}, "needs KEY"},
    };
    for (const Case &c : cases)
    {
        Result r = onMachine(c.args);
        EXPECT_EQ(r.code, pcsim::kExitUsage) << c.message << ": " << r.err;
        EXPECT_TRUE(contains(r.err, c.message)) << r.err;
    }
    // Nothing of the refused writes reached the registry.
    EXPECT_EQ(onMachine({"registry", "list", "HKLM\\K"}).code, pcsim::kExitFailure);
}

// The built program, as a user runs it.
Result runProgram(const std::vector<std::string> &args, const std::filesystem::path &scratch)
{
    // The two files are used anew for each run, so runs that share a scratch folder must follow
    // one another. A host left in the background cannot hold up the reading, as it could with a
    // pipe.
    std::filesystem::path outPath = scratch / "stdout", errPath = scratch / "stderr";
    pid_t pid = fork();
    if (pid == 0)
    {
        int out = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        int err = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        dup2(out, 1);
        dup2(err, 2);
        // Cleared in the child alone. The program then knows the machine just from its arguments,
        // while the test process may keep the variable for its own calls.
        unsetenv("PELMORA_MACHINE");
        std::vector<char *> argv{const_cast<char *>(PCSIM_PATH)};
        for (const std::string &a : args)
            argv.push_back(const_cast<char *>(a.c_str()));
        argv.push_back(nullptr);
        execv(PCSIM_PATH, argv.data());
        // Reached only when execv fails; the test then sees 127. _exit skips the exit handlers and
        // buffers inherited from the test program.
        _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    auto slurp = [](const std::filesystem::path &p) {
        std::ifstream in(p);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    };
    // WEXITSTATUS has a meaning only after a normal exit, hence the -1 for a program ended by a
    // signal.
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, slurp(outPath), slurp(errPath)};
}

// Repeats a few checks made on the command table with the real program, to show that the codes and
// both streams survive the way through main.
TEST_F(Pcsim, TheProgramExitsWithTheCommandsCodes)
{
    Result help = runProgram({"--help"}, dir.path());
    EXPECT_EQ(help.code, 0);
    EXPECT_TRUE(contains(help.out, "usage: pcsim")) << help.out;
    Result none = runProgram({}, dir.path());
    EXPECT_EQ(none.code, pcsim::kExitUsage);
    EXPECT_TRUE(contains(none.err, "usage: pcsim")) << none.err;
    Result unknown = runProgram({"--machine", machine.string(), "explode"}, dir.path());
    EXPECT_EQ(unknown.code, pcsim::kExitUsage);
    EXPECT_TRUE(contains(unknown.err, "unknown command 'explode'")) << unknown.err;
    Result missing = runProgram({"--machine", machine.string(), "status"}, dir.path());
    EXPECT_EQ(missing.code, pcsim::kExitFailure);
    EXPECT_TRUE(contains(missing.err, "no machine at")) << missing.err;
    Result made = runProgram({"--machine", machine.string(), "create", "--memory-mb", "2048"}, dir.path());
    EXPECT_EQ(made.code, 0) << made.err;
    EXPECT_TRUE(contains(made.out, "2048 MB")) << made.out;
}

} // namespace

namespace
{

// A machine booted in the background by one pcsim, used by others, shut down by a last one: the
// user's view of the whole storage stack.
TEST_F(Pcsim, ABootedMachineServesItsDisksToOtherProcessesUntilShutDown)
{
    std::string m = machine.string();
    Result made =
        runProgram({"--machine", m, "create", "--disk", "hdd:256M", "--disk", "ssd:128M"}, dir.path());
    ASSERT_EQ(made.code, 0) << made.err;
    // The disks are served by the running machine, so before the boot even a read inside the disk
    // has to fail.
    EXPECT_EQ(runProgram({"--machine", m, "io", "0", "read", "0", "1M"}, dir.path()).code,
              pcsim::kExitFailure);

    Result boot = runProgram({"--machine", m, "boot", "--detach"}, dir.path());
    ASSERT_EQ(boot.code, 0) << boot.err;
    // The second boot must find the host of the first, which outlived the process that started it.
    Result again = runProgram({"--machine", m, "boot", "--detach"}, dir.path());
    EXPECT_EQ(again.code, pcsim::kExitFailure);
    EXPECT_TRUE(contains(again.err, "already running")) << again.err;

    // 5M is 5242880 bytes, the number the output has to give. The write covers the stretch from 3M
    // to 8M of the second disk.
    Result write =
        runProgram({"--machine", m, "io", "1", "write", "3M", "5M", "--pattern", "0x5A"}, dir.path());
    EXPECT_EQ(write.code, 0) << write.err;
    EXPECT_TRUE(contains(write.out, "wrote 5242880 bytes in")) << write.out;
    // The range begins before the written stretch and ends after it, so bytes never written have
    // to pass as well.
    Result verify = runProgram({"--machine", m, "io", "1", "verify", "0", "16M"}, dir.path());
    EXPECT_EQ(verify.code, 0) << verify.err;
    // A disk that is not there is a failure of a well-formed call, whereas the unknown verb
    // "erase" below is a usage error.
    Result noDisk = runProgram({"--machine", m, "io", "5", "read", "0", "1M"}, dir.path());
    EXPECT_EQ(noDisk.code, pcsim::kExitFailure);
    EXPECT_TRUE(contains(noDisk.err, "no PhysicalDrive5")) << noDisk.err;
    Result bad = runProgram({"--machine", m, "io", "1", "erase", "0", "1M"}, dir.path());
    EXPECT_EQ(bad.code, pcsim::kExitUsage);

    Result down = runProgram({"--machine", m, "shutdown"}, dir.path());
    EXPECT_EQ(down.code, 0) << down.err;
    // Read after the shutdown has returned, and the closing line must be there by then.
    std::ifstream log(machine / "run" / "host.log");
    std::stringstream text;
    text << log.rdbuf();
    EXPECT_TRUE(contains(text.str(), "shut down.")) << text.str(); // and no leak report
    EXPECT_EQ(runProgram({"--machine", m, "shutdown"}, dir.path()).code, pcsim::kExitFailure);

    // What was written went through to the image.
    std::ifstream image(machine / "disks" / "disk1.img", std::ios::binary);
    // 3 << 20 is 3 MiB, the offset the pattern was written at. The byte starts as 0, so a failed
    // read cannot pass for 0x5A.
    image.seekg(3 << 20);
    char first = 0;
    image.read(&first, 1);
    EXPECT_EQ(static_cast<unsigned char>(first), 0x5A);
}

// A disk pulled out of a running machine loses its stack; plugged in again it arrives as a new disk
// (the next PhysicalDrive number) with what was written before, and nothing leaks at shutdown.
TEST_F(Pcsim, APulledDiskIsGoneUntilItIsPluggedInAgain)
{
    std::string m = machine.string();
    ASSERT_EQ(
        runProgram({"--machine", m, "create", "--disk", "hdd:256M", "--disk", "hdd:64M"}, dir.path()).code,
        0);
    Result boot = runProgram({"--machine", m, "boot", "--detach"}, dir.path());
    ASSERT_EQ(boot.code, 0) << boot.err;
    // Written before the disk is pulled, so that there is something to find again after it comes
    // back and in the image at the end.
    ASSERT_EQ(
        runProgram({"--machine", m, "io", "1", "write", "1M", "1M", "--pattern", "0x33"}, dir.path()).code,
        0);

    Result pulled = runProgram({"--machine", m, "disk", "remove", "1"}, dir.path());
    EXPECT_EQ(pulled.code, 0) << pulled.err;
    EXPECT_EQ(runProgram({"--machine", m, "io", "1", "read", "0", "64K"}, dir.path()).code,
              pcsim::kExitFailure);
    // The rows rely on the state at this point: disk 1 is out, disk 0 is in and there is no disk
    // 7. The first three are good commands that cannot be done; the last two are malformed.
    struct Row
    {
        std::vector<std::string> args;
        int code;
        const char *says;
    } rows[] = {
        {{"disk", "remove", "1"}, pcsim::kExitFailure, "already out"},
        {{"disk", "insert", "0"}, pcsim::kExitFailure, "already in"},
        {{"disk", "insert", "7"}, pcsim::kExitFailure, "no disk 7"},
        {{"disk", "eject", "1"}, pcsim::kExitUsage, "remove N or insert N"},
        {{"disk", "insert"}, pcsim::kExitUsage, "remove N or insert N"},
    };
    for (const Row &row : rows)
    {
        // Built by hand, since runProgram does not add the machine the way onMachine does.
        std::vector<std::string> args = {"--machine", m};
        args.insert(args.end(), row.args.begin(), row.args.end());
        Result r = runProgram(args, dir.path());
        EXPECT_EQ(r.code, row.code) << row.args[1];
        EXPECT_TRUE(contains(r.err, row.says)) << r.err;
    }

    Result back = runProgram({"--machine", m, "disk", "insert", "1"}, dir.path());
    EXPECT_EQ(back.code, 0) << back.err;
    // Two numberings meet here. The disk command counts the machine's disks, where this one is
    // still 1, while io counts PhysicalDrives, where it has come back as 2.
    Result verify = runProgram({"--machine", m, "io", "2", "verify", "0", "4M"}, dir.path());
    EXPECT_EQ(verify.code, 0) << verify.err;

    ASSERT_EQ(runProgram({"--machine", m, "shutdown"}, dir.path()).code, 0);
    std::ifstream log(machine / "run" / "host.log");
    std::stringstream text;
    text << log.rdbuf();
    EXPECT_TRUE(contains(text.str(), "shut down.")) << text.str();
    // The removed stack has to be gone completely, and the log would tell otherwise when the host
    // ends.
    EXPECT_FALSE(contains(text.str(), "leak")) << text.str();
    // The disk kept the bytes written before it was pulled.
    std::ifstream image(machine / "disks" / "disk1.img", std::ios::binary);
    // 1 << 20 is 1 MiB, where the pattern was written. The image still has its old name,
    // disk1.img, although the drive number has changed.
    image.seekg(1 << 20);
    char first = 0;
    image.read(&first, 1);
    EXPECT_EQ(static_cast<unsigned char>(first), 0x33);
}

// What a program leaves on a machine shows as one line per difference against the saved snapshot:
// registry keys and values, files and folders of C:, a disk's first sector, tasks, the event log.
// What the machine derives from its hardware at boot is no difference: a boot and a shutdown leave
// nothing to report.
TEST_F(Pcsim, ASnapshotDiffListsWhatChangedAndABootChangesNothing)
{
    // The order matters: the snapshot is saved from a machine that has never booted, then compared
    // at once, then again after a boot and a shutdown. The changes come last, so that the lines
    // they cause cannot be mixed up with those of the boot.
    std::string m = machine.string();
    ASSERT_EQ(onMachine({"create", "--disk", "hdd:256M", "--disk", "hdd:64M"}).code, 0);
    Result saved = onMachine({"snapshot", "save", "fresh"});
    ASSERT_EQ(saved.code, 0) << saved.err;
    EXPECT_TRUE(contains(onMachine({"snapshot", "diff", "fresh"}).out, "no differences since 'fresh'"));

    Result booted = runProgram({"--machine", m, "boot", "--detach"}, dir.path());
    ASSERT_EQ(booted.code, 0) << booted.err;
    ASSERT_EQ(runProgram({"--machine", m, "shutdown"}, dir.path()).code, 0);
    Result afterBoot = onMachine({"snapshot", "diff", "fresh"});
    EXPECT_TRUE(contains(afterBoot.out, "no differences since 'fresh'")) << afterBoot.out;

    // One command, but two lines in the report, as the key did not exist and is created with the
    // value.
    ASSERT_EQ(onMachine({"registry", "set", "HKLM\\SOFTWARE\\ZANDOVA", "LogMode", "dword", "1"}).code, 0);
    ASSERT_EQ(
        onMachine({"registry", "delete", "HKLM\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\RunOnce"}).code,
        0);
    // The folder that holds the machine's C: drive. Files are put there directly, without a
    // program on the machine.
    auto drive = machine / "drives" / "C";
    std::filesystem::create_directories(drive / "Orvalis");
    std::ofstream(drive / "Orvalis" / "a.txt") << "x";
    {
        // Opened for reading and writing, because opening for writing alone would cut the image to
        // nothing. Byte 446 lies within the first 512, so the change shows as LBA 0. The braces
        // close the stream, which writes the byte out before the comparison reads the image.
        std::fstream image(machine / "disks" / "disk1.img", std::ios::binary | std::ios::in | std::ios::out);
        image.seekp(446);
        image.put('\x80');
    }
    plat::com::tasks::update(machine, [](nlohmann::json &list) {
        list.push_back({{"name", "Notifier"}});
        return true;
    });
    Result diff = onMachine({"snapshot", "diff", "fresh"});
    ASSERT_EQ(diff.code, 0) << diff.err;
    // Signs tell the kinds apart: + for something new, - for something gone, ~ for something
    // changed. Some parts stop short of the line's end, where details follow that this test does
    // not fix.
    for (const char *line :
         {"registry + HKLM\\SOFTWARE\\ZANDOVA\\ = key\n",
          "registry + HKLM\\SOFTWARE\\ZANDOVA\\LogMode = dword 1\n",
          "registry - HKLM\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\RunOnce\\ = key\n",
          "file + C:\\Orvalis\\ = folder\n", "file + C:\\Orvalis\\a.txt = 1 bytes, ",
          "disk ~ disk 1 LBA 0 = ", "task + Notifier = "})
        EXPECT_TRUE(contains(diff.out, line)) << line << "\n" << diff.out;
    // The second disk alone was touched, so the first must not be mentioned.
    EXPECT_FALSE(contains(diff.out, "disk 0")) << diff.out;

    // A snapshot that was never saved is a failure. The names below are usage errors, since they
    // would lead out of the folder, hide or be empty.
    EXPECT_EQ(onMachine({"snapshot", "diff", "later"}).code, pcsim::kExitFailure);
    for (const char *name : {"../x", "", ".hidden", "a/b"})
        EXPECT_EQ(onMachine({"snapshot", "save", name}).code, pcsim::kExitUsage) << name;
    EXPECT_EQ(onMachine({"snapshot", "keep", "fresh"}).code, pcsim::kExitUsage);
}

// A wait that already holds ends at once; one that cannot hold before its time-out fails saying what
// was there; a malformed one is a usage error.
TEST_F(Pcsim, WaitEndsWhenItsConditionHoldsAndSaysWhatWasThereOtherwise)
{
    // The machine is created but not booted. Conditions on the registry can be judged all the
    // same, while the one on a service has to report that nothing runs, even when the state waited
    // for is "stopped".
    createMachine();
    ASSERT_EQ(
        onMachine({"registry", "set", "HKLM\\SOFTWARE\\ZANDOVA\\Service", "TargetAdded", "dword", "1"}).code,
        0);
    // Success rows have an empty text, which each string contains, so just their exit code is
    // checked. The row with dword:00000000 shows the useful case: the value exists with other
    // data, and the message says what it holds.
    struct Row
    {
        std::vector<std::string> args;
        int code;
        const char *says;
    } rows[] = {
        {{"value", "HKLM\\SOFTWARE\\ZANDOVA\\Service", "TargetAdded"}, pcsim::kExitOk, ""},
        {{"value", "HKLM\\SOFTWARE\\ZANDOVA\\Service", "TargetAdded", "dword:00000001"}, pcsim::kExitOk, ""},
        {{"value", "HKLM\\SOFTWARE\\ZANDOVA\\Service", "TargetAdded", "dword:00000000"},
         pcsim::kExitFailure,
         "in vain: dword:00000001"},
        {{"no-value", "HKLM\\SOFTWARE\\ZANDOVA\\Service", "Delay"}, pcsim::kExitOk, ""},
        {{"no-value", "HKLM\\SOFTWARE\\ZANDOVA\\Service", "TargetAdded"}, pcsim::kExitFailure, "in vain"},
        {{"value", "HKLM\\SOFTWARE\\Nothing", "X"}, pcsim::kExitFailure, "no such value"},
        {{"event", "PelmoraSvc", "1000"}, pcsim::kExitFailure, "0 other records of the source"},
        {{"service", "PelmoraSvc", "stopped"}, pcsim::kExitFailure, "the machine is not running"},
        {{"service", "PelmoraSvc", "asleep"}, pcsim::kExitUsage, "a service state is"},
        {{"event", "PelmoraSvc", "70000"}, pcsim::kExitUsage, "wait event SOURCE ID"},
        {{"value", "HKLM\\SOFTWARE"}, pcsim::kExitUsage, "wait value KEY NAME [DATA]"},
        {{"files"}, pcsim::kExitUsage, "not 'files'"},
        {{}, pcsim::kExitUsage, "for what?"},
    };
    for (const Row &row : rows)
    {
        // A time-out of 0 means one look and no waiting, which keeps the failing rows from taking
        // time.
        std::vector<std::string> args = {"wait", "--timeout", "0"};
        args.insert(args.end(), row.args.begin(), row.args.end());
        Result r = onMachine(args);
        // The last row has no arguments at all, so its first one may not be read for the message.
        EXPECT_EQ(r.code, row.code) << (row.args.empty() ? "" : row.args[0]) << " " << r.err;
        EXPECT_TRUE(contains(r.err, row.says)) << r.err;
    }
}

// As a new user would try it: a system disk and a GPT data disk, booted in the background, listed by
// the disk service with their partitions, letters and shrinkable bytes.
TEST_F(Pcsim, VolumesListsTheDisksAsTheDiskServiceSeesThem)
{
    std::string m = machine.string();
    Result made = runProgram(
        {"--machine", m, "create", "--disk", "hdd:64G", "--disk", "hdd:16G,gpt,data=12G"}, dir.path());
    ASSERT_EQ(made.code, 0) << made.err;
    // The listing comes from the machine's disk service, so it must fail while the machine is off.
    EXPECT_EQ(runProgram({"--machine", m, "volumes"}, dir.path()).code, pcsim::kExitFailure);
    ASSERT_EQ(runProgram({"--machine", m, "boot", "--detach"}, dir.path()).code, 0);
    Result volumes = runProgram({"--machine", m, "volumes"}, dir.path());
    EXPECT_EQ(volumes.code, 0) << volumes.err;
    // The sizes follow from the create line. 64G is 68719476736 bytes; the first partition starts
    // at 1 MiB and takes the rest, 68718428160. On the second disk data=12G is 12884901888 bytes,
    // and 1 MiB more gives 12885950464, where the free space begins. The GPT partition line ends
    // right after its size, since type and active flag are shown for MBR partitions alone.
    for (const char *part :
         {"\\\\?\\PhysicalDrive0  MBR  68719476736 bytes",
          "  partition 1  offset 1048576  size 68718428160  type 0x07  active",
          "  volume C:\\  simple  size 68718428160  shrinkable 51539607552",
          "\\\\?\\PhysicalDrive1  GPT  17179869184 bytes",
          "  partition 1  offset 1048576  size 12884901888\n", "  free  offset 12885950464  size ",
          "  volume D:\\  simple  size 12884901888  shrinkable 12817793024"})
        EXPECT_TRUE(contains(volumes.out, part)) << part << "\n" << volumes.out;
    // Checked with the machine running, so the exit code can come from nothing but the extra
    // argument.
    EXPECT_EQ(runProgram({"--machine", m, "volumes", "extra"}, dir.path()).code, pcsim::kExitUsage);
    EXPECT_EQ(runProgram({"--machine", m, "shutdown"}, dir.path()).code, 0);
}

} // namespace

namespace
{

TEST_F(Pcsim, VolumeShowsClustersAndAFilesExtentsAsLbas)
{
    // Clusters as small as a sector make both counts the same, which keeps the expected figures
    // easy to follow.
    Result made = onMachine({"create", "--disk", "hdd:64M", "--cluster-size", "512"});
    ASSERT_EQ(made.code, 0) << made.err;
    std::filesystem::create_directories(machine / "drives" / "C" / "Windows" / "System32");
    // Written through the host's file system with the machine off, so no program of the machine
    // has told the volume about it. The volume command has to find the file and give it clusters
    // by itself.
    std::ofstream(machine / "drives" / "C" / "Windows" / "System32" / "PelmoraDump0.Dat", std::ios::binary)
        << std::string(8 << 20, 'd');

    // Drive, folders and file are spelled in lower case, though they were created otherwise; the
    // lookup must not care. The file is 8 MiB, or 16384 clusters of 512 bytes, which leaves 112640
    // of the 129024 free and in one run.
    Result volume = onMachine({"volume", "c:", "C:\\windows\\system32\\pelmoradump0.dat"});
    ASSERT_EQ(volume.code, 0) << volume.err;
    // 63 MiB of 512-byte clusters; the file takes the first 16384, from LBA 2048.
    for (const char *part :
         {"Volume C: on disk 0 from sector 2048", "clusters:         129024", "free clusters:    112640",
          "largest free run: 112640 clusters", "8388608 bytes, 16384 clusters in 1 extent",
          "VCN 0: LCN 0, 16384 clusters; LBA 2048, 16384 sectors"})
        EXPECT_TRUE(contains(volume.out, part)) << part << " in\n" << volume.out;

    // Malformed drives and paths are usage errors, a missing file or volume is a failure. The
    // create rows run although the machine is already there: their options are judged first,
    // otherwise "already exists" would come back.
    struct Case
    {
        std::vector<std::string> args;
        int code;
        const char *message;
    } refused[] = {
        {{"volume"}, pcsim::kExitUsage, "needs a drive"},
        {{"volume", "C"}, pcsim::kExitUsage, "no drive"},
        {{"volume", "C:", "D:\\x"}, pcsim::kExitUsage, "no path on C:"},
        {{"volume", "C:", "C:\\missing.dat"}, pcsim::kExitFailure, "no file of C:"},
        {{"volume", "D:"}, pcsim::kExitFailure, "D: has no volume"},
        {{"create", "--cluster-size", "1000"}, pcsim::kExitUsage, "--cluster-size needs a power of two"},
        {{"create", "--wmi-delay-seconds", "soon"}, pcsim::kExitUsage, "--wmi-delay-seconds needs a number"},
    };
    for (const Case &c : refused)
    {
        Result r = onMachine(c.args);
        EXPECT_EQ(r.code, c.code) << c.message;
        EXPECT_TRUE(contains(r.err, c.message)) << r.err;
    }
}

} // namespace

namespace
{

TEST_F(Pcsim, LogonKeepsTheUsersOfTheRunningMachineUntilItRestarts)
{
    std::string m = machine.string();
    ASSERT_EQ(runProgram({"--machine", m, "create"}, dir.path()).code, 0);
    // Logged-on users belong to the running machine, so there is nothing to add one to before the
    // boot.
    Result off = runProgram({"--machine", m, "logon", "add", "alice"}, dir.path());
    EXPECT_EQ(off.code, pcsim::kExitFailure);
    EXPECT_TRUE(contains(off.err, "not running")) << off.err;
    ASSERT_EQ(runProgram({"--machine", m, "boot", "--detach"}, dir.path()).code, 0);
    Result added = runProgram({"--machine", m, "logon", "add", "alice"}, dir.path());
    EXPECT_EQ(added.code, 0) << added.err;
    // Session 1 is the administrator's at the console, so the first user added gets session 2.
    EXPECT_TRUE(contains(added.out, "alice logged on in session 2")) << added.out;
    // User names are the same whatever their case, so this is alice a second time and a failure. A
    // name with a slash is no valid name at all and thus a usage error.
    EXPECT_EQ(runProgram({"--machine", m, "logon", "add", "Alice"}, dir.path()).code, pcsim::kExitFailure);
    EXPECT_EQ(runProgram({"--machine", m, "logon", "add", "a/b"}, dir.path()).code, pcsim::kExitUsage);
    Result list = runProgram({"--machine", m, "logon"}, dir.path());
    EXPECT_TRUE(contains(list.out, "1         Administrator (console)\n2         alice\n")) << list.out;
    // The restart must succeed and forget alice; that makes the removal further down fail, as she
    // is no longer logged on.
    EXPECT_EQ(runProgram({"--machine", m, "restart"}, dir.path()).code, 0);
    list = runProgram({"--machine", m, "logon", "list"}, dir.path());
    EXPECT_FALSE(contains(list.out, "alice")) << list.out;
    EXPECT_EQ(runProgram({"--machine", m, "logon", "remove", "alice"}, dir.path()).code, pcsim::kExitFailure);
    EXPECT_EQ(runProgram({"--machine", m, "shutdown"}, dir.path()).code, 0);
}

} // namespace

namespace
{

// Waits until a file of the watched folder is written and closed: the event, not a guess at the
// time it takes.
bool waitForWritten(int notify, const std::string &name, std::chrono::seconds limit)
{
    // Fixed once at the start, so events for other files cannot stretch the wait. The steady clock
    // does not jump when the system time is set.
    auto until = std::chrono::steady_clock::now() + limit;
    char buffer[4096];
    for (;;)
    {
        auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
        pollfd fd{notify, POLLIN, 0};
        // The time left is tested before the call, because poll takes a negative time-out as
        // waiting for ever. A time-out and an error of poll both end the wait as not written.
        if (left.count() <= 0 || ::poll(&fd, 1, static_cast<int>(left.count())) <= 0)
            return false;
        // One read may return several events, and they are looked through until the name is found.
        // If the read fails, got is negative, the inner loop is skipped and the wait goes on up to
        // the limit.
        ssize_t got = ::read(notify, buffer, sizeof(buffer));
        for (ssize_t at = 0; at < got;)
        {
            auto *event = reinterpret_cast<inotify_event *>(buffer + at);
            // Events about the watched folder itself have no name and a length of 0. The name is
            // filled up with zero bytes, and building the string from the pointer stops at the
            // first of them.
            if (event->len && std::string(event->name) == name)
                return true;
            // Records vary in size: the fixed header and then len bytes of name, padding included.
            at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
        }
    }
}

// Lets a program on the machine ask for the restart, in place of the pcsim command, and checks
// what it must do: end other programs, drop what was volatile in the registry and boot again. The
// test process itself acts as a program of the machine, through the environment variable set after
// the boot.
TEST_F(Pcsim, AProgramsRestartEndsTheProgramsAndBootsTheMachineAgain)
{
    std::string m = machine.string();
    ASSERT_EQ(runProgram({"--machine", m, "create"}, dir.path()).code, 0);
    const auto tools = machine / "drives" / "C" / "Tools";
    std::filesystem::create_directories(tools);
    std::filesystem::copy_file(RESTART_PROBE, tools / "restart.exe");
    std::filesystem::copy_file(std::filesystem::path(PEL_STANDINS_DIR) / "PelmoraConf.exe",
                               tools / "PelmoraConf.exe");
    ASSERT_EQ(runProgram({"--machine", m, "boot", "--detach"}, dir.path()).code, 0);
    ::setenv("PELMORA_MACHINE", m.c_str(), 1);
    HKEY key;
    // A volatile key is kept until the machine stops and no longer. The call also creates the
    // missing parents, and the topmost of them is looked for at the end.
    ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\ZANDOVA\\Orvalis\\ShouldReboot", 0, nullptr,
                              REG_OPTION_VOLATILE, KEY_ALL_ACCESS, nullptr, &key, nullptr),
              ERROR_SUCCESS);
    RegCloseKey(key);
    // A program that would run for ever.
    DWORD pid = 0, error = 0;
    // The handle is kept for the whole test, as the exit code can be asked for through it after
    // the program has ended.
    HANDLE settings =
        plat::win32::launchProcess(nullptr, L"C:\\Tools\\PelmoraConf.exe", nullptr, {}, &pid, &error);
    ASSERT_NE(settings, nullptr) << error;

    // The watch has to stand before the restart is asked for, or the next boot could write its
    // file unseen. It is set after the first boot has returned, so that the file awaited is the
    // second one's.
    int notify = ::inotify_init1(IN_CLOEXEC);
    ASSERT_GE(notify, 0);
    ASSERT_GE(::inotify_add_watch(notify, (machine / "run").c_str(), IN_CLOSE_WRITE), 0);
    Result asked = runProgram({"--machine", m, "run", "C:\\Tools\\restart.exe"}, dir.path());
    // The asking program is on the machine too. It may finish by itself or be ended by the restart
    // it caused, and either is right.
    EXPECT_TRUE(asked.code == 0 || contains(asked.out, "0xC000013A")) << asked.out << asked.err;
    EXPECT_TRUE(waitForWritten(notify, "boot-time", std::chrono::seconds(120))); // the next boot
    ::close(notify);

    // Has no limit of its own: it returns as soon as the program has ended. The exit code below
    // tells an end by the restart from an ordinary one.
    EXPECT_EQ(WaitForSingleObject(settings, INFINITE), WAIT_OBJECT_0); // ended by the restart
    DWORD code = 0;
    GetExitCodeProcess(settings, &code);
    EXPECT_EQ(code, 0xC000013Au);
    CloseHandle(settings);
    // The key is gone after the new boot, together with the parents that were created for it.
    EXPECT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\ZANDOVA", 0, KEY_READ, &key),
              ERROR_FILE_NOT_FOUND);
    ::unsetenv("PELMORA_MACHINE");
    // Succeeds only if a machine is running again, which is the other half of the restart.
    EXPECT_EQ(runProgram({"--machine", m, "shutdown"}, dir.path()).code, 0);
}

} // namespace

namespace
{

TEST_F(Pcsim, ALogonStartsTheLogonTasksAsThatUserAndTasksShowsThem)
{
    std::string m = machine.string();
    ASSERT_EQ(runProgram({"--machine", m, "create"}, dir.path()).code, 0);
    const auto folder = machine / "drives" / "C" / "Program Files" / "ZANDOVA" / "Orvalis";
    std::filesystem::create_directories(folder);
    std::filesystem::copy_file(std::filesystem::path(PEL_STANDINS_DIR) / "PelmoraNotify.exe",
                               folder / "PelmoraNotify.exe");
    // Checked before the task is stored, so the listing further down can owe its content to that
    // task alone.
    EXPECT_TRUE(contains(runProgram({"--machine", m, "tasks"}, dir.path()).out, "No scheduled tasks."));
    // The task as a program registers it, stored where every process of the machine finds it.
    nlohmann::json task = {
        {"name", "ZANDOVA Orvalis Notifier"},
        {"author", "ZANDOVA CORPORATION"},
        {"principal", {{"id", "Author"}, {"user", "Builtin\\Users"}, {"logon_type", "group"}}},
        {"settings", {{"enabled", true}, {"hidden", true}}},
        {"triggers", {{{"type", "logon"}, {"enabled", true}, {"delay", "PT1S"}, {"user", ""}}}},
        {"actions",
         {{{"type", "exec"},
           {"path", "C:\\Program Files\\ZANDOVA\\Orvalis\\PelmoraNotify.exe"},
           {"arguments", ""},
           {"working_directory", ""}}}}};
    // Stored while the machine is off, so the tasks command and the later boot both have to find
    // it in the machine folder.
    ASSERT_TRUE(plat::com::tasks::update(machine, [&](nlohmann::json &list) {
        list.push_back(task);
        return true;
    }));
    Result shown = runProgram({"--machine", m, "tasks"}, dir.path());
    // The expected text leans on the order of the JSON members, which are sorted by name: delay
    // comes first under the trigger, ahead of enabled, type and user. The members of settings are
    // indented two steps, those of the task itself one.
    for (const char *part : {"Task \\ZANDOVA Orvalis Notifier\n", "  author: \"ZANDOVA CORPORATION\"\n",
                             "    hidden: yes\n", "  trigger 1:\n    delay: \"PT1S\"\n", "  action 1:\n"})
        EXPECT_TRUE(contains(shown.out, part)) << part << "\n" << shown.out;

    // The logon runs the task as the standard user, who must reach the machine.
    std::filesystem::permissions(
        dir.path(), std::filesystem::perms::owner_all | std::filesystem::perms::group_read |
                        std::filesystem::perms::group_exec | std::filesystem::perms::others_read |
                        std::filesystem::perms::others_exec);
    ASSERT_EQ(runProgram({"--machine", m, "boot", "--detach"}, dir.path()).code, 0);
    // The administrator's run makes the record, which the user's run then adds to.
    ASSERT_EQ(runProgram({"--machine", m, "run", "C:\\Program Files\\ZANDOVA\\Orvalis\\PelmoraNotify.exe"},
                         dir.path())
                  .code,
              0);
    // Set after the administrator's run, whose own write to the log would otherwise be taken for
    // that of the user's run, and before the logon that starts the task.
    int notify = ::inotify_init1(IN_CLOEXEC);
    // The machine folder itself is watched. inotify does not look into subfolders, and the log
    // lies directly in this one.
    ASSERT_GE(::inotify_add_watch(notify, machine.c_str(), IN_CLOSE_WRITE), 0);
    Result logon = runProgram({"--machine", m, "logon", "add", "alice"}, dir.path());
    EXPECT_EQ(logon.code, 0) << logon.err;
    EXPECT_TRUE(contains(logon.out, "Task ZANDOVA Orvalis Notifier started")) << logon.out;
    // The wait comes from the trigger's delay, PT1S, which is one second.
    EXPECT_TRUE(contains(logon.out, "after 1 s")) << logon.out;
    EXPECT_TRUE(waitForWritten(notify, "standins.log", std::chrono::seconds(60)));
    ::close(notify);
    std::ifstream in(machine / "standins.log");
    std::string line;
    // The log has one JSON record per line in the order of the runs, so the first line is read and
    // dropped to get at the second.
    ASSERT_TRUE(std::getline(in, line)); // the administrator's
    ASSERT_TRUE(std::getline(in, line));
    nlohmann::json run = nlohmann::json::parse(line);
    EXPECT_EQ(run["program"], "PelmoraNotify.exe");
    // The session alice was given at the logon, after the administrator's session 1. Together with
    // the user name it shows that the task ran as her and not as the one who booted the machine.
    EXPECT_EQ(run["session"], 2);
    EXPECT_EQ(run["user"], "alice");
    EXPECT_EQ(runProgram({"--machine", m, "shutdown"}, dir.path()).code, 0);
}

} // namespace
