// The ring log shared by several processes (probe programs that bind the library by ordinal).
#include "lsl_fixture.h"
#include "probe_process.h"

#include <sstream>

namespace
{

class SharedRingLog : public RingLogTest
{
  protected:
    ProbeProcess probe(const std::filesystem::path &program = LSL_PROBE)
    {
        return ProbeProcess(program, {LSL_LIBRARY}, driveC());
    }
};

TEST_F(SharedRingLog, TwoWritersAndAReaderAtOnceKeepOneOrderedRing)
{
    constexpr int kPerWriter = 4000; // 8000 in all: the ring comes round
    ProbeProcess one = probe(), two = probe(), reader = probe();
    ASSERT_EQ(one.ask("init"), "1");
    ASSERT_EQ(two.ask("init"), "1"); // a second writer opens beside the first
    ASSERT_EQ(reader.ask("open"), "1");
    reader.send("watch");
    one.send("burst 1 " + std::to_string(kPerWriter));
    two.send("burst 2 " + std::to_string(kPerWriter));
    EXPECT_EQ(one.answer(), "done");
    EXPECT_EQ(two.answer(), "done");
    std::string seen = reader.ask("stop");

    // The final walk saw the whole ring: the newest 7300 of 8000, one sequence, each writer's
    // newest entries unbroken up to its last.
    std::istringstream fields(seen);
    std::string rounds, entries, newest, oldest, last, first, second;
    fields >> rounds >> entries >> newest >> oldest >> last >> first >> second;
    ASSERT_EQ(rounds.substr(0, 7), "rounds=") << seen;
    EXPECT_EQ(entries, "entries=7300") << seen;
    EXPECT_EQ(newest, "newest=7999") << seen;
    EXPECT_EQ(last, "last=700") << seen;
    EXPECT_EQ(oldest, "oldest=700") << seen;
    int lowest1 = std::stoi(first.substr(first.find('-') + 1)),
        lowest2 = std::stoi(second.substr(second.find('-') + 1));
    EXPECT_EQ(first.substr(0, first.find('-')), "1:3999") << seen;
    EXPECT_EQ(second.substr(0, second.find('-')), "2:3999") << seen;
    EXPECT_EQ((kPerWriter - lowest1) + (kPerWriter - lowest2), 7300) << seen;

    LSL_HEADER h = header();
    EXPECT_EQ(h.totalWritten, 8000u);
    EXPECT_EQ(h.flags, LSL_FLAG_WRAPPED);
    EXPECT_EQ(h.newestIndex, 7999 % 7300);
    EXPECT_EQ(h.oldestIndex, 8000 % 7300);
    for (ProbeProcess *p : {&one, &two, &reader})
        EXPECT_EQ(p->finish(), 0);
}

TEST_F(SharedRingLog, AReaderOpensBesideAWriterWhicheverComesFirst)
{
    ProbeProcess writer = probe();
    ASSERT_EQ(writer.ask("init"), "1");
    ASSERT_EQ(writer.ask("write 5 hello"), "0");
    ASSERT_EQ(LSL_open(), 1);
    const LSL_ENTRY *e = LSL_read_log(LSL_READ_NEWEST);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(e->payload)), "hello");
    // What the writer appends later, the open reader sees.
    ASSERT_EQ(writer.ask("write 5 world"), "0");
    e = LSL_read_log(LSL_READ_NEWEST);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(e->payload)), "world");
    EXPECT_EQ(e->sequence, 1u);
    EXPECT_EQ(writer.ask("uninit"), "1");
    EXPECT_EQ(writer.finish(), 0);

    // The reader now comes first; writers that follow still open and write.
    EXPECT_EQ(LSL_close(), 1);
    ASSERT_EQ(LSL_open(), 1);
    ProbeProcess late = probe();
    ASSERT_EQ(late.ask("init"), "1");
    ASSERT_EQ(late.ask("write 6 later"), "0");
    e = LSL_read_log(LSL_READ_NEWEST);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(e->payload)), "later");
    EXPECT_EQ(e->previousIndex, 1);
    // A second open keeps the first object and its mode: this process still cannot write.
    EXPECT_EQ(LSL_initialize(), 1);
    EXPECT_EQ(LSL_write_log("x", 1, 1), 0);
    EXPECT_EQ(header().totalWritten, 3u);
    EXPECT_EQ(late.finish(), 0);
}

TEST_F(SharedRingLog, TheLibraryLogsIntoTheLogOfTheProgramThatLoadedIt)
{
    plat::hive::Hive hive(dir.path());
    std::wstring key;
    ULONG disposition;
    DWORD on = 1;
    ASSERT_EQ(hive.createKey(L"", L"SOFTWARE\\ZANDOVA\\Orvalis", {false, true}, &key, &disposition),
              STATUS_SUCCESS);
    ASSERT_EQ(hive.setValue(key, L"LogMode", REG_DWORD, &on, sizeof(on)), STATUS_SUCCESS);
    std::filesystem::create_directories(driveC() / "Tools");
    std::filesystem::copy_file(LSL_PROBE, driveC() / "Tools" / "Setup.exe");

    ProbeProcess program = probe(driveC() / "Tools" / "Setup.exe");
    ASSERT_EQ(program.ask("at 2014 3 3 9 5 7"), "ok");
    ASSERT_EQ(program.ask("init"), "1");
    ASSERT_EQ(program.ask("write 1 a"), "0");
    ASSERT_EQ(program.ask("write 1 b"), "0");
    ASSERT_EQ(program.ask("open"), "1");
    ASSERT_EQ(program.ask("close"), "1");
    EXPECT_EQ(program.finish(), 0);

    EXPECT_EQ(bytesOf(driveC() / "Tools" / "Setup.LOG"),
              "2014/03/03 09:05:07 CQuorLog::initialize() IN\r\n"
              "2014/03/03 09:05:07 CQuorLog::IsLogHeaderValid() Invalid file signature\r\n"
              "2014/03/03 09:05:07 CQuorLog::InitEnum() starting entry = ffffffff\r\n"
              "2014/03/03 09:05:07 QuorLSL::LSL_write_log() last index = -1\r\n"
              "2014/03/03 09:05:07 QuorLSL::LSL_write_log() last index = 0\r\n"
              "2014/03/03 09:05:07 QuorLSL::LSL_Open() IN\r\n"
              "2014/03/03 09:05:07 CQuorLog::open() File opened\r\n"
              "2014/03/03 09:05:07 QuorLSL::LSL_Close() IN\r\n"
              "2014/03/03 09:05:07 CQuorLog::uninitialize() Unmapped\r\n"
              "2014/03/03 09:05:07 CQuorLog::uninitialize() Map handle closed\r\n");
}

TEST_F(SharedRingLog, AProcessThatKeepsTheMutexCostsAWriterItsEntryNotItsProgram)
{
    ProbeProcess writer = probe(), holder = probe();
    ASSERT_EQ(writer.ask("init"), "1");
    ASSERT_EQ(holder.ask("hold"), "held");
    EXPECT_EQ(writer.ask("write 1 lost"), "0"); // it answers: the entry is given up
    ProbeProcess late = probe();
    EXPECT_EQ(late.ask("init"), "0"); // a start gives up as well
    EXPECT_EQ(late.ask("open"), "0");
    ASSERT_EQ(holder.ask("let"), "ok");
    EXPECT_EQ(writer.ask("write 1 kept"), "0");
    EXPECT_EQ(header().totalWritten, 1u);
    EXPECT_EQ(writer.ask("read 0"), "0 -1 1 kept");
    for (ProbeProcess *p : {&writer, &holder, &late})
        EXPECT_EQ(p->finish(), 0);
}

} // namespace
