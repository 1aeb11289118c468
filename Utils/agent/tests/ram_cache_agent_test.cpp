// The 32-bit agent against the 64-bit driver of a booted machine: the machine boots in this
// (64-bit) test process and serves its socket; the agent runs in a 32-bit probe process beside it,
// bound by ordinal.
#include "library_machine.h"
#include "library_probe.h"
#include "pelmora_agnt.h"

#include "plat/faults.h"

#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>

namespace
{

using drvtest::MachineSettings;
using drvtest::PelmoraMachine;

const std::string kError = std::to_string(PEL_AGNT_ERROR);

class RamCacheAgent : public LibraryMachineTest
{
  protected:
    void SetUp() override
    {
        if (!PEL_RUN_M32)
            GTEST_SKIP() << "this machine's kernel cannot run 32-bit programs: the 32-bit agent is built but "
                            "its probe cannot run";
        LibraryMachineTest::SetUp();
    }
    // A new machine from the settings at every boot.
    void boot()
    {
        create();
        LibraryMachineTest::boot();
    }
    std::unique_ptr<LibraryProbe> agent()
    {
        return std::make_unique<LibraryProbe>(AGENT_PROBE, std::vector<std::string>{AGENT_LIBRARY});
    }

    // A parameter request sent from here, as a 64-bit client would: the reply's status and value.
    std::pair<ULONG, ULONG> parameter(ULONG type, ULONG value = 0)
    {
        QB_PARAMETER_REQUEST request{};
        std::memcpy(request.header.signature, QB_IOCTL_SIGNATURE, 8);
        request.type = type;
        request.value = value;
        drvtest::Control control(QB_IO_PARAMETER_COMMUNICATION, &request, sizeof(request), sizeof(request));
        control.send(plat::nt::lookupDevice(L"\\DosDevices\\Pelmora"));
        EXPECT_EQ(control.wait(), STATUS_SUCCESS);
        std::memcpy(&request, control.output(), sizeof(request));
        return {request.header.status, request.value};
    }
    // T01, or nullopt when it does not exist.
    std::optional<ULONG> tentativeL1()
    {
        auto [status, value] = parameter(QB_IO_PARAM_TYPE_GET_VALUE);
        if (status == QB_IOCTL_STATUS_TENTATIVE_NOT_FOUND)
            return std::nullopt;
        EXPECT_EQ(status, ULONG(QB_IOCTL_STATUS_SUCCESS));
        return value;
    }
};

TEST_F(RamCacheAgent, TheRecordsAreTheSameInThe32BitAgentAsInThe64BitDriver)
{
    create();
    auto probe = agent();
    std::string expected = "32 " + std::to_string(sizeof(PEL_CACHE_INFO)) + " " +
                           std::to_string(offsetof(PEL_CACHE_INFO, ulCapaList)) + " " +
                           std::to_string(sizeof(QB_PARAMETER_REQUEST)) + " " +
                           std::to_string(offsetof(QB_PARAMETER_REQUEST, value)) + " " +
                           std::to_string(sizeof(QB_IOCTL_HEADER)) + " " +
                           std::to_string(sizeof(QB_DRIVER_INFO));
    EXPECT_EQ(probe->ask("layout"), expected);
    EXPECT_EQ(expected, "32 64 40 24 20 16 468");
    EXPECT_EQ(probe->finish(), 0);
}

TEST_F(RamCacheAgent, BadRecordsAreRefusedAndWithoutTheDriverNothingHappens)
{
    create(); // not booted: no driver to reach
    auto probe = agent();
    for (const char *function : {"get", "set", "notify", "init"})
        for (const char *variant : {" bad-version", " bad-signature"})
        {
            std::string call = std::string(function) + variant;
            std::string answer = probe->ask(call);
            EXPECT_EQ(answer.substr(0, answer.find(' ')), kError) << call;
        }
    // The size to store is checked before the driver is looked for.
    for (const char *call : {"set 2 256", "set 1 0", "set 1 4194304"})
        EXPECT_EQ(probe->ask(call), kError) << call;
    // A good record: Get reports the stop status and fills nothing else.
    const std::string untouched = std::to_string(0xEEEEEEEEu);
    std::string rest;
    for (int i = 0; i < 10; ++i)
        rest += " " + untouched;
    EXPECT_EQ(probe->ask("get"), "0 " + untouched + " 2" + rest);
    for (const char *call : {"set 1 4194303", "set 0 0", "notify", "init"})
        EXPECT_EQ(probe->ask(call), "0") << call;
    EXPECT_EQ(probe->finish(), 0);
}

// The 32-bit helpers read LogMode from the 64-bit registry and write into the log of the program
// that loaded the agent.
TEST_F(RamCacheAgent, TheAgentLogsIntoItsHostProgramsLog)
{
    create();
    std::filesystem::path program = loggingProgram(AGENT_PROBE, "Ui.exe");
    LibraryProbe probe(program.string(), {AGENT_LIBRARY});
    EXPECT_EQ(probe.ask("set bad-version"), kError);
    EXPECT_EQ(probe.ask("notify"), "0"); // the machine is not booted
    EXPECT_EQ(probe.finish(), 0);

    std::ifstream in(program.parent_path() / "Ui.LOG", std::ios::binary);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);)
    {
        ASSERT_EQ(line.back(), '\r');
        // A message that ends in a line feed leaves an empty line behind it.
        lines.push_back(line.size() == 1 ? "" : line.substr(20, line.size() - 21));
    }
    std::vector<std::string> expected = {" ",
                                         "PelmoraAgnt_SetCacheInfo() IN",
                                         "Param(Ver) ERROR.(ulErrorSts = 0x80000001)",
                                         " ",
                                         "PelmoraAgnt_Notify() IN",
                                         " ",
                                         "QAGNT_initialize() IN",
                                         "CQuorDriver::initialize() IN",
                                         "CQuorDriver::openDevice() IN",
                                         "Can't open Device: \\\\.\\Pelmora",
                                         "",
                                         "CQuorDriver::initialize() OUT...Err",
                                         "QAGNT_initialize() OUT...Err",
                                         "PelmoraAgnt_Notify() ...Driver Error.",
                                         " ",
                                         "QAGNT_uninitialize() IN",
                                         "QAGNT_uninitialize() OUT"};
    EXPECT_EQ(lines, expected);
}

TEST_F(RamCacheAgent, TheOfferedSizesFollowTheInstalledMemory)
{
    struct Case
    {
        ULONGLONG memoryMb;
        const char *answer; // result, enable, status, memory, recommended, size, count, list
    } cases[] = {
        {512, "0 0 1 512 96 96 5 48 96 192 288 384 0"},
        {1024, "0 0 1 1024 64 64 5 32 64 128 192 256 0"},
        {3072, "0 0 1 3072 192 192 5 96 192 384 576 768 0"},
        {4096, "0 0 1 4096 256 256 5 128 256 512 768 1024 0"},
        {6144, "0 0 1 6144 384 384 5 192 384 768 1152 1536 0"},
        {8192, "0 0 1 8192 512 512 5 256 512 1024 1536 2048 0"},
    };
    for (const Case &c : cases)
    {
        settings.memoryMb = c.memoryMb;
        boot(); // caching is off
        auto probe = agent();
        EXPECT_EQ(probe->ask("get"), c.answer) << c.memoryMb << " MB";
        EXPECT_EQ(probe->finish(), 0);
        EXPECT_TRUE(pc->shutdown().clean());
    }
}

TEST_F(RamCacheAgent, ReadsAndSetsTheRamCacheSizeOfARunningMachine)
{
    settings.parameters = {{L"Value", 1}, {L"L1_capable_in_kb", 65536}, {L"Delay", 0}};
    boot(); // caching runs with 64 MB
    auto probe = agent();
    EXPECT_EQ(probe->ask("get"), "0 1 0 4096 256 64 5 128 256 512 768 1024 0");

    // A size stored and not applied is dropped by the next read, which shows the size in force.
    EXPECT_EQ(probe->ask("set 1 512"), "0");
    EXPECT_EQ(tentativeL1(), 524288u);
    EXPECT_EQ(probe->ask("get"), "0 1 0 4096 256 64 5 128 256 512 768 1024 0");
    EXPECT_EQ(tentativeL1(), std::nullopt);
    // Initialising leaves a running cache as it is.
    EXPECT_EQ(probe->ask("init"), "0");
    EXPECT_EQ(tentativeL1(), std::nullopt);
    // Off: stored as 0.
    EXPECT_EQ(probe->ask("set 0 0"), "0");
    EXPECT_EQ(tentativeL1(), 0u);
    // A stored size that cannot be dropped makes the read a failure, not a record half filled.
    {
        plat::ScopedFaults faults;
        plat::Faults::arm("ZwDeleteValueKey", 1, STATUS_ACCESS_DENIED, "Tentative");
        const std::string untouched = " " + std::to_string(0xEEEEEEEEu);
        std::string rest;
        for (int i = 0; i < 10; ++i)
            rest += untouched;
        EXPECT_EQ(probe->ask("get"), "0 0 2" + rest);
        EXPECT_EQ(plat::Faults::fired(), 1u);
    }
    EXPECT_EQ(tentativeL1(), 0u);
    EXPECT_EQ(probe->finish(), 0);
}

TEST_F(RamCacheAgent, TheDriverAppliesTheStoredSizeWhenNotified)
{
    settings.parameters = {{L"Value", 1}, {L"L1_capable_in_kb", 65536}, {L"Delay", 0}};
    boot();
    auto probe = agent();
    EXPECT_EQ(probe->ask("set 1 128"), "0");
    EXPECT_EQ(probe->ask("notify"), "0");
    EXPECT_EQ(tentativeL1(), std::nullopt); // applied
    EXPECT_EQ(probe->ask("get"), "0 1 0 4096 256 128 5 128 256 512 768 1024 0");
    // Off, then on again with the recommended size, which initialising stores for an idle cache.
    EXPECT_EQ(probe->ask("set 0 0"), "0");
    EXPECT_EQ(probe->ask("notify"), "0");
    EXPECT_EQ(probe->ask("get"), "0 0 1 4096 256 256 5 128 256 512 768 1024 0");
    EXPECT_EQ(probe->ask("init"), "0");
    EXPECT_EQ(tentativeL1(), 262144u);
    EXPECT_EQ(probe->ask("notify"), "0");
    EXPECT_EQ(probe->ask("get"), "0 1 0 4096 256 256 5 128 256 512 768 1024 0");
    EXPECT_EQ(probe->finish(), 0);
}

} // namespace
