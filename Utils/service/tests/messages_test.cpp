// Pipe messages: the receiver's check of the bytes read, the worker's reading of a queued copy, and
// what the worker does with each.
#include "service_fixture.h"
#include "service_messages.h"

namespace
{

using svctest::message;
using svctest::ServiceTest;

// The NUL counts toward the message length: "1NVCSTART" is 9 bytes bare and 10 through here, and
// the worker accepts only the 10-byte form as a start.
std::string withNul(const char *text)
{
    return std::string(text, std::strlen(text) + 1);
}

// The rows fix the order of the checks as well as their limits. 19 bytes claiming a length of 100
// fail on size, not on length, and a zeroed buffer fails on its signature although its length is 0
// too. A message needs the 16-byte header and at least 4 bytes of text; a length of 111 passes
// (127 bytes in all) and 112 does not.
TEST(ServiceMessages, TheReceiverChecksSizeSignatureAndLengthAgainstWhatArrived)
{
    struct Case
    {
        const char *what;
        std::vector<UCHAR> bytes;
        RequestCheck check;
        // The header plus the length field, not the bytes read: 36 bytes arriving with a length of
        // 5 queue 16 + 5 = 21.
        size_t queued;
    } cases[] = {
        {"19 bytes", message(std::string(3, 'x'), 3), RequestCheck::InvalidSize, 0},
        {"19 bytes claiming more", message(std::string(3, 'x'), 100), RequestCheck::InvalidSize, 0},
        {"20 bytes, length 4", message(std::string(4, 'x')), RequestCheck::Accepted, 20},
        {"a zeroed buffer", std::vector<UCHAR>(128, 0), RequestCheck::InvalidSignature, 0},
        {"bad magic", message(withNul("1NVCSTART"), std::nullopt, "QUOX"), RequestCheck::InvalidSignature, 0},
        {"length 0", message(std::string(8, 'x'), 0), RequestCheck::InvalidLength, 0},
        {"length 111", message(std::string(111, 'x')), RequestCheck::Accepted, 127},
        {"length 112", message(std::string(112, 'x')), RequestCheck::InvalidLength, 0},
        {"length above the bytes read", message(std::string(10, 'x'), 11), RequestCheck::InvalidLength, 0},
        {"length below the bytes read", message(std::string(20, 'x'), 5), RequestCheck::Accepted, 21},
    };
    for (const Case &c : cases)
    {
        SCOPED_TRACE(c.what);
        size_t queued = 0;
        EXPECT_EQ(CheckRequestMessage(c.bytes.data(), c.bytes.size(), &queued), c.check);
        // A refused row's 0 is only a filler; the queued size is compared for accepted messages
        // alone.
        if (c.check == RequestCheck::Accepted)
        {
            EXPECT_EQ(queued, c.queued);
        }
    }
}

// The kind is not picked by length alone: "2NVCSTOPS" with its NUL has the 10 bytes of a valid
// start, yet it is reported as a stop of bad length.
TEST(ServiceMessages, TheWorkerKnowsStartAndStopByLengthAndTextAndDropsTheRest)
{
    struct Case
    {
        std::vector<UCHAR> bytes;
        ServiceMessage kind;
    } cases[] = {
        {message(withNul("1NVCSTART")), ServiceMessage::NvcStart},
        {message(withNul("1NVCSTARX")), ServiceMessage::NvcStartBadText},
        {message("1NVCSTART"), ServiceMessage::NvcStartBadLength}, // without its NUL
        {message(withNul("2NVCSTOP")), ServiceMessage::NvcStop},
        {message(withNul("2NVCSTOPS")), ServiceMessage::NvcStopBadLength},
        {message(std::string("2NVCSTOQ") + '\0'), ServiceMessage::NvcStopBadText},
        {message(withNul("7UNLOCKDUMP")), ServiceMessage::Unknown},
        {message(withNul("8LOCKDUMP")), ServiceMessage::Unknown},
        {message(withNul("1NVCSTART"), std::nullopt, "XXXX"), ServiceMessage::Invalid},
    };
    for (const Case &c : cases)
        EXPECT_EQ(ClassifyServiceMessage(c.bytes.data(), c.bytes.size()), c.kind)
            << std::string(c.bytes.begin() + 16, c.bytes.end());
    // A copy is read no further than its size, whatever its length field says.
    std::vector<UCHAR> cut = message(withNul("1NVCSTART"));
    // Leaves the header and "1NVC", while the length field still says 10. The classifier therefore
    // finds the right length but not the full text; with the receiving step in front, the same
    // bytes are Invalid, since 10 exceeds the 4 that follow the header.
    cut.resize(20);
    EXPECT_EQ(ClassifyServiceMessage(cut.data(), cut.size()), ServiceMessage::NvcStartBadText);
    EXPECT_EQ(ReceiveAndClassify(cut.data(), cut.size()), ServiceMessage::Invalid);
}

class WorkerMessages : public ServiceTest
{
  protected:
    WorkerMessages()
    {
        // Bound before UpdateDriverStatus, so that the status comes from the script.
        worker.BindDriverLibrary(svctest::ScriptedDriver::table());
        driver.script([](svctest::DriverScript &s) { s.coreStatus = 5; });
        EXPECT_TRUE(worker.InitializeInfoView());
        worker.UpdateDriverStatus();
    }
    ~WorkerMessages() override
    {
        worker.TermInfoView();
    }
    // Hands over the real byte count beside the header, so the worker need not rely on the length
    // field.
    void handle(const std::vector<UCHAR> &bytes)
    {
        worker.HandleMessage(reinterpret_cast<const QUOR_SVC_MSG_HEADER *>(bytes.data()), bytes.size());
    }

    CWorker worker;
};

TEST_F(WorkerMessages, StartRefreshesFlushesAndSendsBootCompleteAndStopWritesItsEvent)
{
    handle(message(withNul("1NVCSTART")));
    svctest::DriverCalls calls = driver.calls();
    EXPECT_EQ(calls.flush, 1);
    EXPECT_EQ(calls.bootComplete, 1);
    EXPECT_EQ(calls.map, 1);
    std::vector<UCHAR> record = *readRecord();
    EXPECT_EQ(std::memcmp(record.data(), "QUOR", 4), 0);
    EXPECT_EQ(svctest::at<ULONG>(record, 12), ULONG(QUOR_SVC_STATUS_STARTED_NVC));

    driver.script([](svctest::DriverScript &s) { s.coreStatus = 1; });
    handle(message(withNul("2NVCSTOP")));
    // Takes the stop's event out of the way; otherwise the newEvents check at the end would find
    // it.
    EXPECT_EQ(nextEvents(1), std::vector<unsigned>{2001});
    EXPECT_EQ(svctest::at<ULONG>(*readRecord(), 12), ULONG(QUOR_SVC_STATUS_STOPPED));

    // Dropped: nothing sent, nothing written.
    int infos = driver.calls().info;
    for (const std::vector<UCHAR> &dropped :
         {message("1NVCSTART"), message(withNul("1NVCSTARX")), message(withNul("2NVCSTOPS")),
          message(withNul("7UNLOCKDUMP")), message(withNul("8LOCKDUMP"))})
        handle(dropped);
    // Earlier messages may have queried the info, so this compares with the count saved before the
    // loop. The flush count is cumulative and still holds the one from the valid start.
    EXPECT_EQ(driver.calls().info, infos);
    EXPECT_EQ(driver.calls().flush, 1);
    EXPECT_TRUE(newEvents().empty());
}

} // namespace
