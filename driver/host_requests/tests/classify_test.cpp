// The pure classification core: SRBs, pass-through buffers and control requests in, dispatch class
// and host request out.
#include "classify.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

namespace
{

// An opaque handle with no framework object behind it. The core may store and compare it but must
// not dereference it.
const WDFREQUEST kRequest = reinterpret_cast<WDFREQUEST>(0x5000);
constexpr ULONG kBlock = 512;
constexpr ULONGLONG kCapacity = 0x200000000ULL; // 8 TiB of 512-byte blocks: 16-byte addresses matter
// Not zero, so that a slot field left at zero is noticed.
constexpr UCHAR kSlot = 5;

// The disk a case runs against. Capacity 0 stands for a disk without a medium, and a small
// capacity such as 1000 puts the end of the disk within reach of a short command.
QB_CLASSIFY_DISK disk(ULONGLONG capacity = kCapacity, BOOLEAN running = TRUE)
{
    QB_CLASSIFY_DISK d{};
    d.cachingRuns = running;
    d.slot = kSlot;
    d.kind = 'A';
    d.blockSize = kBlock;
    d.capacityBlocks = capacity;
    return d;
}

// What a case expects; for a flush the record's disk descriptor carries address and count 0.
struct Expected
{
    // The dispatch class as its number: 1 passes down, 3 goes to the cache, 4 is a shutdown, 5 and
    // 6 lock and unlock the queue, 7 is refused, and 8 passes down after the disk's cached lines
    // are dropped.
    ULONG cls;
    USHORT op = QB_OP_NONE;
    // Address and count are in blocks, not bytes. They are compared for classes 3 and 4 only.
    ULONGLONG address = 0;
    ULONG count = 0;
    UCHAR priority = 0;
    // Stays at success for each class except refused, whose rows name the error the caller gets.
    NTSTATUS status = STATUS_SUCCESS;
};

// Checks one verdict in two stages. The header of the record must be filled for any class, refused
// and passed-down ones included. The operation and its two descriptors are compared only when the
// engine will serve the request.
void checkRecord(const QB_HOST_REQUEST &hr, const QB_CLASSIFY_RESULT &result, ULONG cls, const Expected &e,
                 ULONG transferLength)
{
    EXPECT_EQ(cls, e.cls);
    EXPECT_EQ(result.dispatchClass, cls);
    EXPECT_EQ(result.status, e.status);
    // The callers hand over an uninitialised record, so these values hold only if classification
    // writes them itself.
    EXPECT_EQ(hr.request, kRequest);
    EXPECT_EQ(hr.magic, QB_HOST_REQUEST_MAGIC);
    EXPECT_EQ(hr.status, ULONG(QB_HOST_STATUS_NEW));
    EXPECT_EQ(hr.vrpIndex, 0);
    EXPECT_EQ(hr.hostRecord, nullptr);
    EXPECT_EQ(hr.pieces, nullptr);
    EXPECT_EQ(hr.vrpCount, 0u);
    EXPECT_EQ(hr.priority, e.priority);
    // The other classes never reach the engine as an operation, so their descriptors are not
    // compared here.
    if (cls != QB_CLASS_CACHE && cls != QB_CLASS_SHUTDOWN)
        return;
    // An assertion, because the operation decides which descriptor is the disk and which the
    // memory. With a wrong one the checks below would compare the wrong sides.
    ASSERT_EQ(hr.operation, e.op);
    // A read moves data from the disk, so the disk is its source. Writes have it as destination,
    // and so do flushes, although they move nothing.
    const QB_DESCRIPTOR &disk = e.op == QB_OP_READ ? hr.source : hr.destination;
    EXPECT_EQ(disk.disk.blockAddress, e.address);
    EXPECT_EQ(disk.disk.blockCount, e.count);
    EXPECT_EQ(disk.disk.slot, kSlot);
    const QB_DESCRIPTOR &memory = e.op == QB_OP_READ ? hr.destination : hr.source;
    if (e.op == QB_OP_FLUSH)
    {
        // A flush has no data side at all, so there is no length or request to compare.
        EXPECT_EQ(memory.memory.kind, QB_MEMORY_NONE);
        return;
    }
    // The memory is named through the request, not by an address: the kind says so, the address
    // stays 0, and the length is the transfer length in bytes.
    EXPECT_EQ(memory.memory.kind, QB_MEMORY_REQUEST);
    EXPECT_EQ(memory.memory.address, 0u);
    EXPECT_EQ(memory.memory.request, kRequest);
    EXPECT_EQ(memory.memory.length, transferLength);
}

// The address bytes are passed raw because the top ones share byte 1 with other bits. For example
// 0x1F, 0x02, 0x03 give block 0x1F0203. A count byte of 0 means 256 blocks.
std::vector<UCHAR> cdb6(UCHAR op, UCHAR b1, UCHAR b2, UCHAR b3, UCHAR count)
{
    return {op, b1, b2, b3, count, 0};
}

// Big-endian: the address lies in bytes 2 to 5 and the count in bytes 7 and 8. `flags` is byte 1,
// where 0x08 is FUA and 0x10 is DPO.
std::vector<UCHAR> cdb10(UCHAR op, UCHAR flags, ULONG lba, USHORT count)
{
    return {op,         flags, UCHAR(lba >> 24),  UCHAR(lba >> 16), UCHAR(lba >> 8),
            UCHAR(lba), 0,     UCHAR(count >> 8), UCHAR(count),     0};
}

// As the 10-byte form, but with a 32-bit count in bytes 6 to 9.
std::vector<UCHAR> cdb12(UCHAR op, UCHAR flags, ULONG lba, ULONG count)
{
    return {op,
            flags,
            UCHAR(lba >> 24),
            UCHAR(lba >> 16),
            UCHAR(lba >> 8),
            UCHAR(lba),
            UCHAR(count >> 24),
            UCHAR(count >> 16),
            UCHAR(count >> 8),
            UCHAR(count),
            0,
            0};
}

std::vector<UCHAR> cdb16(UCHAR op, UCHAR flags, ULONGLONG lba, ULONG count)
{
    std::vector<UCHAR> c(16, 0);
    c[0] = op;
    c[1] = flags;
    // The most significant byte comes first. For 0x100000000 the only byte that is set is at i = 3
    // (shift 32), which is c[5].
    for (int i = 0; i < 8; ++i)
        c[2 + i] = UCHAR(lba >> (56 - 8 * i));
    // The count follows the eight address bytes, in bytes 10 to 13.
    for (int i = 0; i < 4; ++i)
        c[10 + i] = UCHAR(count >> (24 - 8 * i));
    return c;
}

// ATA PASS-THROUGH (16) carrying one ATA command.
std::vector<UCHAR> sat16(UCHAR command, UCHAR features = 0)
{
    // Fields that are not set stay zero, the protocol and the tunnelled address among them. What
    // the command block tells classification is therefore the command and its features.
    std::vector<UCHAR> c(16, 0);
    c[0] = 0x85;
    c[4] = features;
    c[14] = command;
    return c;
}

// ---- SRBs ----

struct SrbCase
{
    // Also becomes the name of the generated test, so it must be unique in its table and consist
    // of letters, digits and underscores.
    const char *name;
    // Empty for SRB functions that carry no command. The SRB then says CdbLength 0.
    std::vector<UCHAR> cdb;
    // In bytes. For served reads and writes it has to equal the block count times 512, and it is
    // also the length expected in the memory descriptor.
    ULONG transferLength;
    ULONG srbFlags;
    Expected expected;
    // The last three members have defaults. A row that needs a small capacity has to spell out
    // hint and function before it.
    IO_PRIORITY_HINT hint = IoPriorityNormal;
    UCHAR function = SRB_FUNCTION_EXECUTE_SCSI;
    ULONGLONG capacity = kCapacity;
};

constexpr ULONG kIn = SRB_FLAGS_DATA_IN;
constexpr ULONG kOut = SRB_FLAGS_DATA_OUT;

// Ranges are checked against the capacity: on a disk of 1000 blocks, block 999 with count 1 is
// served, but count 2 ends at 1001 and is not. The sum may also wrap: ~0 + 2 is 1 in 64 bits and
// must not pass as a small end. Priorities combine a level and the paging bit: low is 2, paging is
// 0x80, both together are 0x82. The low-priority flag counts only when the IRP's hint is normal,
// so a high hint stays 3.
const SrbCase kSrbCases[] = {
    // The four command lengths.
    {"Read6", cdb6(0x08, 0x1F, 0x02, 0x03, 4), 4 * kBlock, kIn, {3, QB_OP_READ, 0x1F0203, 4}},
    {"Read6CountZeroIs256", cdb6(0x08, 0, 0, 0, 0), 256 * kBlock, kIn, {3, QB_OP_READ, 0, 256}},
    {"Write6Bit3IsAnAddressBit", cdb6(0x0A, 0x08, 0, 1, 1), kBlock, kOut, {3, QB_OP_WRITE, 0x080001, 1}},
    {"Read10", cdb10(0x28, 0, 0x01020304, 8), 8 * kBlock, kIn, {3, QB_OP_READ, 0x01020304, 8}},
    {"Write10", cdb10(0x2A, 0, 77, 2), 2 * kBlock, kOut, {3, QB_OP_WRITE, 77, 2}},
    {"Write10Fua", cdb10(0x2A, 0x08, 77, 2), 2 * kBlock, kOut, {3, QB_OP_WRITE_FUA, 77, 2}},
    {"Write10Dpo", cdb10(0x2A, 0x10, 77, 2), 2 * kBlock, kOut, {3, QB_OP_WRITE, 77, 2}},
    {"Read10Dpo", cdb10(0x28, 0x10, 9, 1), kBlock, kIn, {3, QB_OP_READ, 9, 1}},
    {"Read10FuaGoesToTheMedium", cdb10(0x28, 0x08, 9, 1), kBlock, kIn, {1}},
    {"Read12", cdb12(0xA8, 0, 0xFFFFFFF0, 16), 16 * kBlock, kIn, {3, QB_OP_READ, 0xFFFFFFF0, 16}},
    {"Write12Fua", cdb12(0xAA, 0x08, 5, 3), 3 * kBlock, kOut, {3, QB_OP_WRITE_FUA, 5, 3}},
    {"Read16", cdb16(0x88, 0, 0x1FFFFFFF0ULL, 16), 16 * kBlock, kIn, {3, QB_OP_READ, 0x1FFFFFFF0ULL, 16}},
    {"Write16", cdb16(0x8A, 0, 0x100000000ULL, 1), kBlock, kOut, {3, QB_OP_WRITE, 0x100000000ULL, 1}},
    {"Write16Fua", cdb16(0x8A, 0x08, 1, 1), kBlock, kOut, {3, QB_OP_WRITE_FUA, 1, 1}},
    {"UnspecifiedDirectionServesBoth", cdb10(0x28, 0, 1, 1), kBlock, kIn | kOut, {3, QB_OP_READ, 1, 1}},
    // Flushes name the whole disk, whatever range they carry.
    {"SynchronizeCache10", cdb10(0x35, 0, 100, 50), 0, 0, {3, QB_OP_FLUSH, 0, 0}},
    {"SynchronizeCache16", cdb16(0x91, 0, 100, 50), 0, 0, {3, QB_OP_FLUSH, 0, 0}},
    {"SrbFlush", {}, 0, 0, {3, QB_OP_FLUSH, 0, 0}, IoPriorityNormal, SRB_FUNCTION_FLUSH},
    {"SrbShutdown", {}, 0, 0, {4, QB_OP_FLUSH, 0, 0}, IoPriorityNormal, SRB_FUNCTION_SHUTDOWN},
    {"SrbLockQueue", {}, 0, 0, {5}, IoPriorityNormal, SRB_FUNCTION_LOCK_QUEUE},
    {"SrbUnlockQueue", {}, 0, 0, {6}, IoPriorityNormal, SRB_FUNCTION_UNLOCK_QUEUE},
    {"SrbReleaseQueue", {}, 0, 0, {1}, IoPriorityNormal, SRB_FUNCTION_RELEASE_QUEUE},
    // Priorities: the IRP's hint, the class driver's low-priority and paging flags.
    {"HintVeryLow", cdb10(0x28, 0, 1, 1), kBlock, kIn, {3, QB_OP_READ, 1, 1, 6}, IoPriorityVeryLow},
    {"HintLow", cdb10(0x28, 0, 1, 1), kBlock, kIn, {3, QB_OP_READ, 1, 1, 2}, IoPriorityLow},
    {"HintHigh", cdb10(0x28, 0, 1, 1), kBlock, kIn, {3, QB_OP_READ, 1, 1, 3}, IoPriorityHigh},
    {"HintCritical", cdb10(0x28, 0, 1, 1), kBlock, kIn, {3, QB_OP_READ, 1, 1, 7}, IoPriorityCritical},
    {"HintOutOfRange", cdb10(0x28, 0, 1, 1), kBlock, kIn, {3, QB_OP_READ, 1, 1, 0}, MaxIoPriorityTypes},
    {"LowPriorityFlag",
     cdb10(0x28, 0, 1, 1),
     kBlock,
     kIn | QB_SRB_FLAG_LOW_PRIORITY,
     {3, QB_OP_READ, 1, 1, 2}},
    {"LowPriorityFlagKeepsAHint",
     cdb10(0x28, 0, 1, 1),
     kBlock,
     kIn | QB_SRB_FLAG_LOW_PRIORITY,
     {3, QB_OP_READ, 1, 1, 3},
     IoPriorityHigh},
    {"PagingRead", cdb10(0x28, 0, 1, 1), kBlock, kIn | QB_SRB_FLAG_PAGING, {3, QB_OP_READ, 1, 1, 0x80}},
    {"PagingLowPriorityWrite",
     cdb10(0x2A, 0, 1, 1),
     kBlock,
     kOut | QB_SRB_FLAG_PAGING | QB_SRB_FLAG_LOW_PRIORITY,
     {3, QB_OP_WRITE, 1, 1, 0x82}},
    {"PagingShutdown",
     {},
     0,
     QB_SRB_FLAG_PAGING,
     {4, QB_OP_FLUSH, 0, 0, 0x80},
     IoPriorityNormal,
     SRB_FUNCTION_SHUTDOWN},
    // Ranges the cache does not serve: reads pass down, writes pass down after the disk's lines go.
    {"Read10CountZero", cdb10(0x28, 0, 1, 0), 0, kIn, {1}},
    {"Write10CountZero", cdb10(0x2A, 0, 1, 0), 0, kOut, {1}},
    {"ReadOfTheLastBlock",
     cdb10(0x28, 0, 999, 1),
     kBlock,
     kIn,
     {3, QB_OP_READ, 999, 1},
     IoPriorityNormal,
     SRB_FUNCTION_EXECUTE_SCSI,
     1000},
    {"ReadPastTheCapacity",
     cdb10(0x28, 0, 999, 2),
     2 * kBlock,
     kIn,
     {1},
     IoPriorityNormal,
     SRB_FUNCTION_EXECUTE_SCSI,
     1000},
    {"WritePastTheCapacity",
     cdb10(0x2A, 0, 1000, 1),
     kBlock,
     kOut,
     {8},
     IoPriorityNormal,
     SRB_FUNCTION_EXECUTE_SCSI,
     1000},
    {"ReadThatWraps",
     cdb16(0x88, 0, ~0ULL, 2),
     2 * kBlock,
     kIn,
     {1},
     IoPriorityNormal,
     SRB_FUNCTION_EXECUTE_SCSI,
     ~0ULL},
    {"WriteThatWraps",
     cdb16(0x8A, 0, ~0ULL - 1, 4),
     4 * kBlock,
     kOut,
     {8},
     IoPriorityNormal,
     SRB_FUNCTION_EXECUTE_SCSI,
     ~0ULL},
    {"ReadWithoutMedium",
     cdb10(0x28, 0, 0, 1),
     kBlock,
     kIn,
     {1},
     IoPriorityNormal,
     SRB_FUNCTION_EXECUTE_SCSI,
     0},
    // Malformed: refused, never served nor passed down.
    {"TransferLongerThanTheBlocks",
     cdb10(0x28, 0, 1, 1),
     2 * kBlock,
     kIn,
     {7, 0, 0, 0, 0, STATUS_INVALID_PARAMETER}},
    {"TransferShorterThanTheBlocks",
     cdb10(0x2A, 0, 1, 2),
     kBlock,
     kOut,
     {7, 0, 0, 0, 0, STATUS_INVALID_PARAMETER}},
    {"ReadWithDataOut", cdb10(0x28, 0, 1, 1), kBlock, kOut, {7, 0, 0, 0, 0, STATUS_INVALID_PARAMETER}},
    {"WriteWithoutDirection", cdb10(0x2A, 0, 1, 1), kBlock, 0, {7, 0, 0, 0, 0, STATUS_INVALID_PARAMETER}},
    {"FlushWithData", cdb10(0x35, 0, 0, 0), kBlock, kIn, {7, 0, 0, 0, 0, STATUS_INVALID_PARAMETER}},
    // Commands that change data without being cache writes.
    {"Unmap", {0x42, 0, 0, 0, 0, 0, 0, 0, 24, 0}, 24, kOut, {8}},
    {"WriteSame10", cdb10(0x41, 0, 0, 8), kBlock, kOut, {8}},
    {"WriteSame16", cdb16(0x93, 0, 0, 0), kBlock, kOut, {8}},
    {"WriteAndVerify10", cdb10(0x2E, 0, 5, 1), kBlock, kOut, {8}},
    {"WriteAndVerify12", cdb12(0xAE, 0, 5, 1), kBlock, kOut, {8}},
    {"WriteAndVerify16", cdb16(0x8E, 0, 5, 1), kBlock, kOut, {8}},
    {"FormatUnit", cdb6(0x04, 0, 0, 0, 0), 0, 0, {8}},
    {"Sanitize", cdb10(0x48, 1, 0, 0), 0, 0, {8}},
    {"CompareAndWrite", cdb16(0x89, 0, 5, 1), 2 * kBlock, kOut, {8}},
    {"TunnelledAtaTrim", sat16(0x06), kBlock, kOut, {8}},
    {"TunnelledAtaWrite", sat16(0x35), kBlock, kOut, {8}},
    {"TunnelledAtaSecurityErase", sat16(0xF4), 0, 0, {8}},
    {"TunnelledAtaSmartWriteLog", sat16(0xB0, 0xD6), kBlock, kOut, {8}},
    // Commands the cache leaves alone.
    {"TunnelledAtaIdentify", sat16(0xEC), kBlock, kIn, {1}},
    {"TunnelledAtaSmartRead", sat16(0xB0, 0xD0), kBlock, kIn, {1}},
    {"Inquiry", cdb6(0x12, 0, 0, 0, 96), 96, kIn, {1}},
    {"TestUnitReady", cdb6(0x00, 0, 0, 0, 0), 0, 0, {1}},
    {"Verify10", cdb10(0x2F, 0, 1, 8), 0, 0, {1}},
};

class SrbTable : public ::testing::TestWithParam<SrbCase>
{
};

// Builds one SRB per row and classifies it against a disk of the row's capacity. The class, the
// status and the record are then compared with the row.
TEST_P(SrbTable, ClassifiesAsTheTableSays)
{
    const SrbCase &c = GetParam();
    SCSI_REQUEST_BLOCK srb{};
    srb.Length = sizeof(srb);
    srb.Function = c.function;
    srb.SrbFlags = c.srbFlags;
    srb.DataTransferLength = c.transferLength;
    srb.CdbLength = UCHAR(c.cdb.size());
    // An empty vector may return a null data pointer, which memcpy must not be given.
    if (!c.cdb.empty())
        std::memcpy(srb.Cdb, c.cdb.data(), c.cdb.size());
    QB_CLASSIFY_DISK d = disk(c.capacity);
    // Record and result are left uninitialised on purpose of the checks: a field that
    // classification forgot to write would not match.
    QB_HOST_REQUEST hr;
    QB_CLASSIFY_RESULT result;
    ULONG cls = classifySrb(&d, kRequest, c.hint, &srb, &hr, &result);
    checkRecord(hr, result, cls, c.expected, c.transferLength);
    // checkRecord stops early for this class. The record still has to name the slot, which tells
    // whose lines are to be dropped, and must not carry an operation for the engine.
    if (cls == QB_CLASS_INVALIDATE)
    {
        EXPECT_EQ(hr.destination.disk.slot, kSlot);
        EXPECT_EQ(hr.operation, QB_OP_NONE);
    }
}

// The lambda turns the row's name into the test's name, so that a failure names its case and not
// an index.
INSTANTIATE_TEST_SUITE_P(Classify, SrbTable, ::testing::ValuesIn(kSrbCases),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(ClassifySrb, NothingIsClassifiedWhileCachingDoesNotRun)
{
    QB_CLASSIFY_DISK d = disk(kCapacity, FALSE);
    QB_HOST_REQUEST hr;
    QB_CLASSIFY_RESULT result;
    // Shutdown and queue lock are in the list because they would otherwise get classes of their
    // own. With caching stopped they go down like an ordinary read.
    for (UCHAR function : {SRB_FUNCTION_EXECUTE_SCSI, SRB_FUNCTION_SHUTDOWN, SRB_FUNCTION_LOCK_QUEUE})
    {
        SCSI_REQUEST_BLOCK srb{};
        srb.Length = sizeof(srb);
        srb.Function = function;
        srb.SrbFlags = kIn;
        srb.CdbLength = 10;
        srb.DataTransferLength = kBlock;
        // The read is valid and lies within the disk, so the stopped cache is the only reason for
        // it to pass down.
        std::vector<UCHAR> read = cdb10(0x28, 0, 1, 1);
        std::memcpy(srb.Cdb, read.data(), read.size());
        EXPECT_EQ(classifySrb(&d, kRequest, IoPriorityNormal, &srb, &hr, &result), ULONG(QB_CLASS_PASS_DOWN));
    }
}

TEST(ClassifySrb, ShortOrMissingSrbsPassDownAndTheBypassFlagIsReported)
{
    QB_CLASSIFY_DISK d = disk();
    QB_HOST_REQUEST hr;
    QB_CLASSIFY_RESULT result;
    // An IRP without an SRB must be survived, not dereferenced.
    EXPECT_EQ(classifySrb(&d, kRequest, IoPriorityNormal, nullptr, &hr, &result), ULONG(QB_CLASS_PASS_DOWN));

    SCSI_REQUEST_BLOCK srb{};
    // One byte short of the structure. The function says shutdown, but a short SRB is not
    // interpreted and passes down.
    srb.Length = sizeof(srb) - 1;
    srb.Function = SRB_FUNCTION_SHUTDOWN;
    srb.SrbFlags = SRB_FLAGS_BYPASS_LOCKED_QUEUE;
    EXPECT_EQ(classifySrb(&d, kRequest, IoPriorityNormal, &srb, &hr, &result), ULONG(QB_CLASS_PASS_DOWN));
    // The bypass flag is reported although the SRB itself is passed down uninterpreted.
    EXPECT_TRUE(result.bypassLockedQueue);

    // The same SRB at its full length is a shutdown, so the length alone made the difference.
    srb.Length = sizeof(srb);
    EXPECT_EQ(classifySrb(&d, kRequest, IoPriorityNormal, &srb, &hr, &result), ULONG(QB_CLASS_SHUTDOWN));
    EXPECT_TRUE(result.bypassLockedQueue);
    srb.SrbFlags = 0;
    // The result still holds TRUE from the call before. The flag has to be written each time, not
    // only when it is set.
    classifySrb(&d, kRequest, IoPriorityNormal, &srb, &hr, &result);
    EXPECT_FALSE(result.bypassLockedQueue);
}

TEST(ClassifySrb, ACommandBlockShorterThanItsCommandIsRefused)
{
    QB_CLASSIFY_DISK d = disk();
    QB_HOST_REQUEST hr;
    QB_CLASSIFY_RESULT result;
    SCSI_REQUEST_BLOCK srb{};
    srb.Length = sizeof(srb);
    srb.SrbFlags = kIn;
    srb.DataTransferLength = kBlock;
    // A valid 16-byte read. All its bytes are copied into the SRB, so only CdbLength can tell that
    // the command was cut.
    std::vector<UCHAR> read = cdb16(0x88, 0, 1, 1);
    std::memcpy(srb.Cdb, read.data(), read.size());
    // Operation code 0x88 belongs to the group of 16-byte commands, so a length of 10 does not
    // cover it. Parsing on would take part of the address and the count from bytes the caller did
    // not vouch for.
    srb.CdbLength = 10;
    EXPECT_EQ(classifySrb(&d, kRequest, IoPriorityNormal, &srb, &hr, &result), ULONG(QB_CLASS_REFUSED));
    EXPECT_EQ(result.status, STATUS_INVALID_PARAMETER);
    // With the length corrected and nothing else changed, the same bytes are served.
    srb.CdbLength = 16;
    EXPECT_EQ(classifySrb(&d, kRequest, IoPriorityNormal, &srb, &hr, &result), ULONG(QB_CLASS_CACHE));
}

// ---- decoders ----

TEST(ClassifyCdb, AFlushNamesTheWholeDiskAndReadsAndWritesTheirRange)
{
    QB_COMMAND command;
    std::vector<UCHAR> sync = cdb10(0x35, 0, 100, 50);
    // classifyCdb takes a pointer without a length, so its callers provide a full 16-byte block,
    // whatever the command's own size.
    sync.resize(16);
    EXPECT_TRUE(classifyCdb(sync.data(), &command));
    EXPECT_EQ(command.operation, QB_OP_FLUSH);
    // The decoder marks "the whole disk" with all ones in both fields and ignores the range of the
    // command (100, 50). In the host record the same flush appears with address 0 and count 0, as
    // the tables show.
    EXPECT_EQ(command.blockAddress, ~0ULL);
    EXPECT_EQ(command.blockCount, 0xFFFFFFFFu);

    std::vector<UCHAR> inquiry = cdb6(0x12, 0, 0, 0, 96);
    inquiry.resize(16);
    // False means that the command is none the cache handles. The command structure still holds
    // the flush from above, so the operation and changesData have to be reset on this path as
    // well.
    EXPECT_FALSE(classifyCdb(inquiry.data(), &command));
    EXPECT_EQ(command.operation, QB_OP_NONE);
    EXPECT_FALSE(command.changesData);
}

// The group is the top three bits of the operation code: 0x28 >> 5 is 1 and 0x5F >> 5 is 2, both
// 10 bytes long, 0x88 >> 5 is 4 with 16 bytes and 0xA8 >> 5 is 5 with 12. Groups 3 (0x7F) and 6
// (0xC0) have no fixed length and give 0.
TEST(CdbGroupLength, FollowsTheOperationCodeGroup)
{
    EXPECT_EQ(cdbGroupLength(0x08), 6u);
    EXPECT_EQ(cdbGroupLength(0x28), 10u);
    EXPECT_EQ(cdbGroupLength(0x5F), 10u);
    EXPECT_EQ(cdbGroupLength(0x7F), 0u);
    EXPECT_EQ(cdbGroupLength(0x88), 16u);
    EXPECT_EQ(cdbGroupLength(0xA8), 12u);
    EXPECT_EQ(cdbGroupLength(0xC0), 0u);
}

TEST(CapacityInBlocks, IsTheLastLbaPlusOneAndZeroWithoutABlockSize)
{
    EXPECT_EQ(capacityInBlocks(0xFFFF, 512), 0x10000u);
    // Without a block size the last block says nothing, so the result is 0 even for 12345. A
    // capacity of 0 keeps reads and writes away from the cache.
    EXPECT_EQ(capacityInBlocks(0, 0), 0u);
    EXPECT_EQ(capacityInBlocks(12345, 0), 0u);
    // One more than the highest address would wrap to 0, which means "no medium". The result stays
    // at the maximum instead.
    EXPECT_EQ(capacityInBlocks(~0ULL, 4096), ~0ULL);
}

// ---- pass-through ----

// A pass-through request in the caller's layout, with room for data and sense behind the structure.
struct PassThrough
{
    ULONG code;
    BOOLEAN is32Bit;
    // Holds the structure, then the sense area, then the data of a buffered request. For the
    // direct codes the data lies outside, at kUserBuffer.
    std::vector<UCHAR> buffer;
    // The lengths the caller claims. They start out as the buffer's size, and cases change them to
    // claim less than is there.
    ULONG inputLength;
    ULONG outputLength;
    // The lock taken on arrival, as classification is told about it. Buffered requests leave it at
    // FALSE.
    BOOLEAN locked = FALSE;
    PVOID lockedBuffer = nullptr;
    ULONG lockedLength = 0;
    LOCK_OPERATION lockedOperation = IoReadAccess;

    // The returned input borrows the buffer without copying it. It is valid only while this object
    // lives and its vector is not resized.
    QB_PASS_THROUGH_INPUT input() const
    {
        QB_PASS_THROUGH_INPUT in{};
        in.controlCode = code;
        in.buffer = buffer.data();
        in.inputLength = inputLength;
        in.outputLength = outputLength;
        in.is32Bit = is32Bit;
        in.locked = locked;
        in.lockedBuffer = lockedBuffer;
        in.lockedLength = lockedLength;
        in.lockedOperation = lockedOperation;
        return in;
    }
    // Copies byte by byte, so the offset needs no alignment. There is no bounds check: offset plus
    // the size of T has to lie within the buffer, and T decides how many bytes are written.
    template <typename T> void put(size_t offset, T value)
    {
        std::memcpy(buffer.data() + offset, &value, sizeof(value));
    }
};

bool isDirect(ULONG code)
{
    return code == IOCTL_SCSI_PASS_THROUGH_DIRECT || code == IOCTL_ATA_PASS_THROUGH_DIRECT;
}

// Above 2 GiB, where a 32-bit caller's address must not be sign-extended.
PVOID const kUserBuffer = reinterpret_cast<PVOID>(0xBFFF0000ULL);

// The 64-bit structure ends at 56 and 16 sense bytes follow, so the data starts at 56 + 16 = 72.
// The 32-bit structure ends at 44 and leaves a gap, which lets both layouts share the same
// offsets.
constexpr ULONG kScsiData = 72; // behind the sense area, which is behind either structure
constexpr ULONG kScsiSense = 56;
constexpr ULONG kSense = 16;

// A SCSI pass-through of `transfer` bytes; buffered data lies at kScsiData.
PassThrough scsi(ULONG code, BOOLEAN is32Bit, const std::vector<UCHAR> &cdb, UCHAR dataIn, ULONG transfer)
{
    PassThrough p;
    p.code = code;
    p.is32Bit = is32Bit;
    // The direct structures have the same size and field offsets as the buffered ones, so the
    // sizes and offsets of the buffered ones are used for both.
    ULONG size = is32Bit ? sizeof(SCSI_PASS_THROUGH32) : sizeof(SCSI_PASS_THROUGH);
    // A direct request carries no data behind the sense area, so its buffer ends at 72.
    ULONG total = kScsiData + (isDirect(code) ? 0 : transfer);
    p.buffer.assign(total, 0);
    p.inputLength = p.outputLength = total;
    p.put<USHORT>(0, USHORT(size));
    // Bytes 6, 7 and 8 (command length, sense length, direction) and the transfer length at 12 lie
    // at the same place in both layouts. The layouts part behind them, where the first
    // pointer-sized field comes.
    p.buffer[6] = UCHAR(cdb.size());
    p.buffer[7] = kSense;
    p.buffer[8] = dataIn;
    p.put<ULONG>(12, transfer);
    // The command block starts at 28 in the 32-bit layout and at 36 in the 64-bit one.
    ULONG cdbAt = is32Bit ? offsetof(SCSI_PASS_THROUGH32, Cdb) : offsetof(SCSI_PASS_THROUGH, Cdb);
    p.put<ULONG>(is32Bit ? offsetof(SCSI_PASS_THROUGH32, SenseInfoOffset)
                         : offsetof(SCSI_PASS_THROUGH, SenseInfoOffset),
                 kScsiSense);
    std::memcpy(p.buffer.data() + cdbAt, cdb.data(), cdb.size());
    if (isDirect(code))
    {
        if (is32Bit)
            p.put<ULONG>(offsetof(SCSI_PASS_THROUGH_DIRECT32, DataBuffer), ULONG(ULONG_PTR(kUserBuffer)));
        else
            p.put<PVOID>(offsetof(SCSI_PASS_THROUGH_DIRECT, DataBuffer), kUserBuffer);
        // A direct request starts out as properly locked. The cases about missing, short or wrong
        // locks spoil one of these fields afterwards.
        p.locked = TRUE;
        p.lockedBuffer = kUserBuffer;
        p.lockedLength = transfer;
        // Seen from the memory: receiving data writes the caller's buffer, sending data only reads
        // it.
        p.lockedOperation = dataIn == SCSI_IOCTL_DATA_IN ? IoWriteAccess : IoReadAccess;
    }
    else if (is32Bit)
        p.put<ULONG>(offsetof(SCSI_PASS_THROUGH32, DataBufferOffset), kScsiData);
    else
        p.put<ULONG_PTR>(offsetof(SCSI_PASS_THROUGH, DataBufferOffset), kScsiData);
    return p;
}

// The 64-bit ATA structure ends at 48 and has no sense area, so the data may start right there.
// The 32-bit one ends at 40.
constexpr ULONG kAtaData = 48;

// Takes the registers in the order in which a caller thinks of them and returns them in structure
// order: features comes first, the command is the seventh byte and the last one is reserved.
std::vector<UCHAR> taskFile(UCHAR command, UCHAR count, UCHAR low, UCHAR mid, UCHAR high, UCHAR device,
                            UCHAR features = 0)
{
    return {features, count, low, mid, high, device, command, 0};
}

// As scsi() above, for task files. `current` is the ordinary register set; `previous` holds the
// high halves of count and address for 48-bit commands.
PassThrough ata(ULONG code, BOOLEAN is32Bit, const std::vector<UCHAR> &current, USHORT flags, ULONG transfer,
                const std::vector<UCHAR> &previous = {})
{
    PassThrough p;
    p.code = code;
    p.is32Bit = is32Bit;
    ULONG size = is32Bit ? sizeof(ATA_PASS_THROUGH_EX32) : sizeof(ATA_PASS_THROUGH_EX);
    ULONG total = kAtaData + (isDirect(code) ? 0 : transfer);
    p.buffer.assign(total, 0);
    p.inputLength = p.outputLength = total;
    p.put<USHORT>(0, USHORT(size));
    p.put<USHORT>(2, flags);
    // The transfer length lies at offset 8 here, not at 12 as in the SCSI structure.
    p.put<ULONG>(8, transfer);
    ULONG previousAt = is32Bit ? offsetof(ATA_PASS_THROUGH_EX32, PreviousTaskFile)
                               : offsetof(ATA_PASS_THROUGH_EX, PreviousTaskFile);
    // Without `previous` the eight bytes stay zero, so a 48-bit command gets zero high halves.
    if (!previous.empty())
        std::memcpy(p.buffer.data() + previousAt, previous.data(), previous.size());
    // The current task file directly follows the eight bytes of the previous one.
    std::memcpy(p.buffer.data() + previousAt + 8, current.data(), current.size());
    if (isDirect(code))
    {
        if (is32Bit)
            p.put<ULONG>(offsetof(ATA_PASS_THROUGH_DIRECT32, DataBuffer), ULONG(ULONG_PTR(kUserBuffer)));
        else
            p.put<PVOID>(offsetof(ATA_PASS_THROUGH_DIRECT, DataBuffer), kUserBuffer);
        p.locked = TRUE;
        p.lockedBuffer = kUserBuffer;
        p.lockedLength = transfer;
        // Any direction other than data-in counts as sending, which needs read access to the
        // caller's memory.
        p.lockedOperation = (flags & ATA_FLAGS_DATA_IN) ? IoWriteAccess : IoReadAccess;
    }
    else if (is32Bit)
        p.put<ULONG>(offsetof(ATA_PASS_THROUGH_EX32, DataBufferOffset), kAtaData);
    else
        p.put<ULONG_PTR>(offsetof(ATA_PASS_THROUGH_EX, DataBufferOffset), kAtaData);
    return p;
}

constexpr ULONG SPT = IOCTL_SCSI_PASS_THROUGH;
constexpr ULONG SPTD = IOCTL_SCSI_PASS_THROUGH_DIRECT;
constexpr ULONG APT = IOCTL_ATA_PASS_THROUGH;
constexpr ULONG APTD = IOCTL_ATA_PASS_THROUGH_DIRECT;
constexpr UCHAR DIN = SCSI_IOCTL_DATA_IN;
constexpr UCHAR DOUT = SCSI_IOCTL_DATA_OUT;
constexpr USHORT AIN = ATA_FLAGS_DATA_IN;
constexpr USHORT AOUT = ATA_FLAGS_DATA_OUT;
constexpr USHORT A48 = ATA_FLAGS_48BIT_COMMAND;
constexpr UCHAR LBA = 0xE0; // LBA mode, device bit set as the legacy callers do

struct PassThroughCase
{
    const char *name;
    // Built when the table is initialised. Each row owns its buffer, so no case can disturb
    // another.
    PassThrough request;
    Expected expected;
    ULONGLONG capacity = kCapacity;
};

// A refused request has no operation, address or count to compare, only class 7 and the status.
// The priority is filled in by the test.
Expected refused(NTSTATUS status)
{
    return {7, 0, 0, 0, 0, status};
}

// Works on its own copy, so the request passed in stays intact and each malformed case differs
// from a valid one by a single change. The lambdas take `auto &p`, which makes the type dependent;
// that is why they have to write `p.template put<...>`.
template <typename F> PassThrough edit(PassThrough p, F change)
{
    change(p);
    return p;
}

// A 48-bit address joins both task files, previous above current: current 1, 2, 3 with previous 5
// gives 0x05030201, and a previous high byte of 1 gives bit 40. The count joins the same way:
// previous 1 and current 2 are 0x102 blocks, and 0 in both means 65536. Without the 48-bit flag
// the previous registers are ignored. A 28-bit address takes its top four bits from the device
// register: 0xEF adds 0x0F000000. If that register's 0x40 bit is clear, the address is not a block
// number, so a read passes down and a write invalidates.
const PassThroughCase kPassThroughCases[] = {
    // SCSI, both layouts, buffered and direct.
    {"ScsiRead64", scsi(SPT, FALSE, cdb10(0x28, 0, 7, 2), DIN, 2 * kBlock), {3, QB_OP_READ, 7, 2}},
    {"ScsiRead32", scsi(SPT, TRUE, cdb10(0x28, 0, 7, 2), DIN, 2 * kBlock), {3, QB_OP_READ, 7, 2}},
    {"ScsiWrite16Fua64",
     scsi(SPT, FALSE, cdb16(0x8A, 8, 0x100000000ULL, 1), DOUT, kBlock),
     {3, QB_OP_WRITE_FUA, 0x100000000ULL, 1}},
    {"ScsiDirectRead64", scsi(SPTD, FALSE, cdb12(0xA8, 0, 3, 4), DIN, 4 * kBlock), {3, QB_OP_READ, 3, 4}},
    {"ScsiDirectWrite32", scsi(SPTD, TRUE, cdb6(0x0A, 0, 0, 9, 1), DOUT, kBlock), {3, QB_OP_WRITE, 9, 1}},
    {"ScsiSynchronizeCache", scsi(SPT, FALSE, cdb10(0x35, 0, 0, 0), DIN, 0), {3, QB_OP_FLUSH, 0, 0}},
    {"ScsiUnspecifiedDirection",
     scsi(SPT, FALSE, cdb10(0x28, 0, 7, 1), SCSI_IOCTL_DATA_UNSPECIFIED, kBlock),
     {3, QB_OP_READ, 7, 1}},
    {"ScsiInquiryPassesDown", scsi(SPT, FALSE, cdb6(0x12, 0, 0, 0, 36), DIN, 36), {1}},
    {"ScsiUnmapInvalidates", scsi(SPT, FALSE, {0x42, 0, 0, 0, 0, 0, 0, 0, 24, 0}, DOUT, 24), {8}},
    {"ScsiTunnelledTrimInvalidates", scsi(SPT, FALSE, sat16(0x06), DOUT, kBlock), {8}},
    {"ScsiReadCountZero", scsi(SPT, FALSE, cdb10(0x28, 0, 7, 0), DIN, 0), {1}},
    {"ScsiReadPastTheCapacity", scsi(SPT, FALSE, cdb10(0x28, 0, 99, 2), DIN, 2 * kBlock), {1}, 100},
    {"ScsiWritePastTheCapacity", scsi(SPTD, FALSE, cdb10(0x2A, 0, 99, 2), DOUT, 2 * kBlock), {8}, 100},
    // Malformed SCSI structures.
    {"ScsiInputShorterThanTheStructure",
     edit(scsi(SPT, FALSE, cdb10(0x28, 0, 7, 1), DIN, kBlock), [](auto &p) { p.inputLength = 55; }),
     refused(STATUS_INVALID_PARAMETER)},
    {"Scsi32BitLayoutFrom64BitCaller",
     edit(scsi(SPT, TRUE, cdb10(0x28, 0, 7, 1), DIN, kBlock), [](auto &p) { p.is32Bit = FALSE; }),
     refused(STATUS_INVALID_PARAMETER)},
    {"ScsiOutputShorterThanTheStructure",
     edit(scsi(SPT, FALSE, cdb10(0x2A, 0, 7, 1), DOUT, kBlock), [](auto &p) { p.outputLength = 40; }),
     refused(STATUS_BUFFER_TOO_SMALL)},
    {"ScsiReadDataPastTheOutput",
     edit(scsi(SPT, FALSE, cdb10(0x28, 0, 7, 1), DIN, kBlock), [](auto &p) { p.outputLength -= 1; }),
     refused(STATUS_INVALID_PARAMETER)},
    {"ScsiWriteDataPastTheInput",
     edit(scsi(SPT, FALSE, cdb10(0x2A, 0, 7, 1), DOUT, kBlock), [](auto &p) { p.inputLength -= 1; }),
     refused(STATUS_INVALID_PARAMETER)},
    {"ScsiDataOverTheStructure",
     edit(scsi(SPT, FALSE, cdb10(0x28, 0, 7, 1), DIN, kBlock),
          [](auto &p) { p.template put<ULONG_PTR>(24, 40); }),
     refused(STATUS_INVALID_PARAMETER)},
    {"ScsiDataOffsetAbove4G",
     edit(scsi(SPT, FALSE, cdb10(0x28, 0, 7, 1), DIN, kBlock),
          [](auto &p) { p.template put<ULONG_PTR>(24, 0x100000000ULL + kScsiData); }),
     refused(STATUS_INVALID_PARAMETER)},
    {"ScsiDataOffsetThatWraps32Bit",
     edit(scsi(SPT, TRUE, cdb10(0x28, 0, 7, 1), DIN, kBlock),
          [](auto &p) { p.template put<ULONG>(20, 0xFFFFFF00); }),
     refused(STATUS_INVALID_PARAMETER)},
    {"ScsiSensePastTheOutput",
     edit(scsi(SPT, FALSE, cdb10(0x28, 0, 7, 1), DIN, 0),
          [](auto &p) { p.outputLength = kScsiSense + kSense - 1; }),
     refused(STATUS_INVALID_PARAMETER)},
    {"ScsiSenseOverTheStructure",
     edit(scsi(SPT, FALSE, cdb10(0x28, 0, 7, 1), DIN, kBlock), [](auto &p) { p.template put<ULONG>(32, 8); }),
     refused(STATUS_INVALID_PARAMETER)},
    {"ScsiCdbLengthZero",
     edit(scsi(SPT, FALSE, cdb10(0x28, 0, 7, 1), DIN, kBlock), [](auto &p) { p.buffer[6] = 0; }),
     refused(STATUS_INVALID_PARAMETER)},
    {"ScsiCdbLength17",
     edit(scsi(SPT, FALSE, cdb10(0x28, 0, 7, 1), DIN, kBlock), [](auto &p) { p.buffer[6] = 17; }),
     refused(STATUS_INVALID_PARAMETER)},
    {"ScsiCutCommandBlock",
     edit(scsi(SPT, FALSE, cdb16(0x88, 0, 7, 1), DIN, kBlock), [](auto &p) { p.buffer[6] = 10; }),
     refused(STATUS_INVALID_PARAMETER)},
    {"ScsiDataInValue3",
     edit(scsi(SPT, FALSE, cdb10(0x28, 0, 7, 1), DIN, kBlock), [](auto &p) { p.buffer[8] = 3; }),
     refused(STATUS_INVALID_PARAMETER)},
    {"ScsiLengthField",
     edit(scsi(SPT, FALSE, cdb10(0x28, 0, 7, 1), DIN, kBlock), [](auto &p) { p.buffer[0] = 44; }),
     refused(STATUS_INVALID_PARAMETER)},
    {"ScsiTransferNotTheBlocks", scsi(SPT, FALSE, cdb10(0x28, 0, 7, 1), DIN, 2 * kBlock),
     refused(STATUS_INVALID_PARAMETER)},
    {"ScsiFlushWithData", scsi(SPT, FALSE, cdb10(0x35, 0, 0, 0), DIN, kBlock),
     refused(STATUS_INVALID_PARAMETER)},
    {"ScsiReadThatSendsData", scsi(SPT, FALSE, cdb10(0x28, 0, 7, 1), DOUT, kBlock),
     refused(STATUS_INVALID_PARAMETER)},
    {"ScsiDirectWriteThatReceives", scsi(SPTD, FALSE, cdb10(0x2A, 0, 7, 1), DIN, kBlock),
     refused(STATUS_INVALID_PARAMETER)},
    {"ScsiDirectWithoutBuffer",
     edit(scsi(SPTD, FALSE, cdb10(0x28, 0, 7, 1), DIN, kBlock),
          [](auto &p) { p.template put<PVOID>(24, nullptr); }),
     refused(STATUS_INVALID_PARAMETER)},
    {"ScsiDirectNotLocked",
     edit(scsi(SPTD, FALSE, cdb10(0x28, 0, 7, 1), DIN, kBlock), [](auto &p) { p.locked = FALSE; }),
     refused(STATUS_INVALID_DEVICE_REQUEST)},
    {"ScsiDirectLockedForTheWrongAccess",
     edit(scsi(SPTD, FALSE, cdb10(0x28, 0, 7, 1), DIN, kBlock),
          [](auto &p) { p.lockedOperation = IoReadAccess; }),
     refused(STATUS_INVALID_PARAMETER)},
    {"ScsiDirectLockedShort",
     edit(scsi(SPTD, FALSE, cdb10(0x28, 0, 7, 1), DIN, kBlock), [](auto &p) { p.lockedLength = 256; }),
     refused(STATUS_INVALID_PARAMETER)},
    // ATA task files.
    {"AtaReadDma28",
     ata(APT, FALSE, taskFile(0xC8, 8, 1, 2, 3, LBA), AIN, 8 * kBlock),
     {3, QB_OP_READ, 0x030201, 8}},
    {"AtaReadDma28TopNibble",
     ata(APT, TRUE, taskFile(0xC8, 1, 1, 2, 3, 0xEF), AIN, kBlock),
     {3, QB_OP_READ, 0x0F030201, 1}},
    {"AtaReadSectorsCountZeroIs256",
     ata(APT, FALSE, taskFile(0x20, 0, 0, 0, 0, LBA), AIN, 256 * kBlock),
     {3, QB_OP_READ, 0, 256}},
    {"AtaWriteDma28",
     ata(APTD, FALSE, taskFile(0xCA, 2, 9, 0, 0, LBA), AOUT, 2 * kBlock),
     {3, QB_OP_WRITE, 9, 2}},
    {"AtaReadDmaExt48",
     ata(APT, FALSE, taskFile(0x25, 4, 1, 2, 3, 0x40), AIN | A48, 4 * kBlock, taskFile(0, 0, 5, 0, 0, 0)),
     {3, QB_OP_READ, 0x05030201ULL, 4}},
    {"AtaReadDmaExtHighBits",
     ata(APTD, TRUE, taskFile(0x25, 0, 0, 0, 0, 0x40), AIN | A48, 65536 * kBlock, taskFile(0, 0, 0, 0, 1, 0)),
     {3, QB_OP_READ, 0x010000000000ULL, 65536},
     0x020000000000ULL},
    {"AtaReadDmaExtCount",
     ata(APT, FALSE, taskFile(0x25, 0x02, 0, 0, 0, 0x40), AIN | A48, 0x102 * kBlock,
         taskFile(0, 1, 0, 0, 0, 0)),
     {3, QB_OP_READ, 0, 0x102}},
    {"AtaPreviousIgnoredWithout48BitFlag",
     ata(APT, FALSE, taskFile(0x25, 1, 1, 0, 0, 0x40), AIN, kBlock, taskFile(0, 1, 9, 9, 9, 0)),
     {3, QB_OP_READ, 1, 1}},
    {"AtaWriteDmaExt",
     ata(APT, FALSE, taskFile(0x35, 1, 7, 0, 0, 0x40), AOUT | A48, kBlock),
     {3, QB_OP_WRITE, 7, 1}},
    {"AtaWriteDmaFuaExt",
     ata(APT, FALSE, taskFile(0x3D, 1, 7, 0, 0, 0x40), AOUT | A48, kBlock),
     {3, QB_OP_WRITE_FUA, 7, 1}},
    {"AtaWriteMultipleFuaExt",
     ata(APTD, TRUE, taskFile(0xCE, 1, 7, 0, 0, 0x40), AOUT | A48, kBlock),
     {3, QB_OP_WRITE_FUA, 7, 1}},
    {"AtaFlushCache", ata(APT, FALSE, taskFile(0xE7, 0, 0, 0, 0, 0xA0), 0, 0), {3, QB_OP_FLUSH, 0, 0}},
    {"AtaFlushCacheExt", ata(APT, TRUE, taskFile(0xEA, 0, 0, 0, 0, 0xA0), 0, 0), {3, QB_OP_FLUSH, 0, 0}},
    // What the cache does not serve.
    {"AtaChsReadPassesDown", ata(APT, FALSE, taskFile(0xC8, 1, 1, 0, 0, 0xA0), AIN, kBlock), {1}},
    {"AtaChsWriteInvalidates", ata(APT, FALSE, taskFile(0xCA, 1, 1, 0, 0, 0xA0), AOUT, kBlock), {8}},
    {"Ata48BitAddressInTheDeviceNibbleRead",
     ata(APT, FALSE, taskFile(0x25, 1, 1, 0, 0, 0x45), AIN | A48, kBlock),
     {1}},
    {"Ata48BitAddressInTheDeviceNibbleWrite",
     ata(APT, FALSE, taskFile(0x35, 1, 1, 0, 0, 0x45), AOUT | A48, kBlock),
     {8}},
    {"AtaReadPastTheCapacity", ata(APT, FALSE, taskFile(0xC8, 2, 99, 0, 0, LBA), AIN, 2 * kBlock), {1}, 100},
    {"AtaIdentifyPassesDown", ata(APT, FALSE, taskFile(0xEC, 0, 0, 0, 0, 0xB0), AIN, kBlock), {1}},
    {"AtaSmartPassesDown", ata(APT, FALSE, taskFile(0xB0, 0, 0, 0x4F, 0xC2, 0xA0, 0xD0), AIN, kBlock), {1}},
    {"AtaSmartWriteLogInvalidates",
     ata(APT, FALSE, taskFile(0xB0, 1, 0xE0, 0x4F, 0xC2, 0xA0, 0xD6), AOUT, kBlock),
     {8}},
    {"AtaSecurityEraseInvalidates", ata(APT, FALSE, taskFile(0xF4, 0, 0, 0, 0, 0xA0), AOUT, kBlock), {8}},
    {"AtaTrimInvalidates", ata(APT, FALSE, taskFile(0x06, 1, 0, 0, 0, 0x40, 1), AOUT | A48, kBlock), {8}},
    {"AtaWriteFpdmaInvalidates",
     ata(APT, FALSE, taskFile(0x61, 0, 0, 0, 0, 0x40, 1), AOUT | A48, kBlock),
     {8}},
    {"AtaDownloadMicrocodeRefused", ata(APT, FALSE, taskFile(0x92, 1, 0, 0, 0, 0xA0), AOUT, kBlock),
     refused(STATUS_INVALID_DEVICE_REQUEST)},
    {"AtaCheckPowerModeRefused", ata(APT, FALSE, taskFile(0xE5, 0, 0, 0, 0, 0xA0), 0, 0),
     refused(STATUS_INVALID_DEVICE_REQUEST)},
    // Malformed ATA structures.
    {"AtaInputShorterThanTheStructure",
     edit(ata(APT, FALSE, taskFile(0xC8, 1, 1, 0, 0, LBA), AIN, kBlock), [](auto &p) { p.inputLength = 47; }),
     refused(STATUS_INVALID_PARAMETER)},
    {"AtaOutputShorterThanTheStructure",
     edit(ata(APT, TRUE, taskFile(0xE7, 0, 0, 0, 0, LBA), 0, 0), [](auto &p) { p.outputLength = 39; }),
     refused(STATUS_BUFFER_TOO_SMALL)},
    {"AtaBothDirections", ata(APT, FALSE, taskFile(0xC8, 1, 1, 0, 0, LBA), AIN | AOUT, kBlock),
     refused(STATUS_INVALID_PARAMETER)},
    {"AtaDataWithoutDirection", ata(APT, FALSE, taskFile(0xEC, 0, 0, 0, 0, 0xA0), 0, kBlock),
     refused(STATUS_INVALID_PARAMETER)},
    {"AtaReadThatSendsData", ata(APTD, FALSE, taskFile(0xC8, 1, 1, 0, 0, LBA), AOUT, kBlock),
     refused(STATUS_INVALID_PARAMETER)},
    {"AtaDataPastTheOutput",
     edit(ata(APT, FALSE, taskFile(0xC8, 1, 1, 0, 0, LBA), AIN, kBlock),
          [](auto &p) { p.outputLength -= 2; }),
     refused(STATUS_INVALID_PARAMETER)},
    {"AtaDataOverTheStructure",
     edit(ata(APT, TRUE, taskFile(0xCA, 1, 1, 0, 0, LBA), AOUT, kBlock),
          [](auto &p) { p.template put<ULONG>(20, 36); }),
     refused(STATUS_INVALID_PARAMETER)},
    {"AtaTransferNotTheBlocks", ata(APT, FALSE, taskFile(0xC8, 2, 1, 0, 0, LBA), AIN, kBlock),
     refused(STATUS_INVALID_PARAMETER)},
    {"AtaDirectNotLocked",
     edit(ata(APTD, FALSE, taskFile(0xCA, 1, 1, 0, 0, LBA), AOUT, kBlock), [](auto &p) { p.locked = FALSE; }),
     refused(STATUS_INVALID_DEVICE_REQUEST)},
    // IDE pass-through to a cached disk.
    {"IdePassThroughRefused",
     edit(ata(APT, FALSE, taskFile(0xEC, 0, 0, 0, 0, 0xA0), AIN, kBlock),
          [](auto &p) { p.code = IOCTL_IDE_PASS_THROUGH; }),
     refused(STATUS_INVALID_DEVICE_REQUEST)},
};

class PassThroughTable : public ::testing::TestWithParam<PassThroughCase>
{
};

// Classifies one request per row. Beyond the record it checks where the engine is to find data and
// sense, and that the caller's buffer was only read.
TEST_P(PassThroughTable, ClassifiesAsTheTableSays)
{
    const PassThroughCase &c = GetParam();
    QB_PASS_THROUGH_INPUT input = c.request.input();
    ULONG transfer;
    // Read back from the built structure, where the SCSI layouts keep it at 12 and the ATA ones at
    // 8. The IDE row was built as an ATA request, so 8 fits it too.
    std::memcpy(&transfer,
                c.request.buffer.data() + (c.request.code == SPT || c.request.code == SPTD ? 12 : 8), 4);
    QB_CLASSIFY_DISK d = disk(c.capacity);
    QB_HOST_REQUEST hr;
    QB_CLASSIFY_RESULT result;
    // A snapshot to compare with after the call. The input points into the request's own vector,
    // so a write by classification would show there.
    std::vector<UCHAR> before = c.request.buffer;
    ULONG cls = classifyPassThrough(&d, kRequest, IoPriorityHigh, &input, &hr, &result);
    Expected e = c.expected;
    // Each row runs with a high hint, so the priority must reach the record for every class,
    // refused ones included.
    e.priority = QB_PRIORITY_HIGH;
    checkRecord(hr, result, cls, e, transfer);
    EXPECT_EQ(c.request.buffer, before) << "classification changed the caller's buffer";
    // The rest describes where data moves. Requests that are not served, and flushes, have no such
    // place.
    if (cls != QB_CLASS_CACHE || e.op == QB_OP_FLUSH)
        return;
    bool scsiCode = c.request.code == SPT || c.request.code == SPTD;
    if (isDirect(c.request.code))
    {
        // A direct request is served through the caller's own buffer. There is no data inside the
        // request, hence the offset 0.
        EXPECT_EQ(result.userBuffer, kUserBuffer);
        EXPECT_EQ(result.userLength, transfer);
        // The access is derived from the operation found in the command: a disk read needs write
        // access to memory.
        EXPECT_EQ(result.lockOperation, e.op == QB_OP_READ ? IoWriteAccess : IoReadAccess);
        EXPECT_EQ(result.dataOffset, 0u);
    }
    else
    {
        // For buffered data a user length of 0 says that there is no user buffer. The data lies in
        // the request at the given offset.
        EXPECT_EQ(result.userLength, 0u);
        EXPECT_EQ(result.dataOffset, scsiCode ? kScsiData : kAtaData);
    }
    // The ATA structures have no sense area, so offset and length are both 0 for them.
    EXPECT_EQ(result.senseOffset, scsiCode ? kScsiSense : 0);
    EXPECT_EQ(result.senseLength, scsiCode ? kSense : 0);
}

INSTANTIATE_TEST_SUITE_P(Classify, PassThroughTable, ::testing::ValuesIn(kPassThroughCases),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(ClassifyPassThrough, NothingIsClassifiedWhileCachingDoesNotRun)
{
    QB_CLASSIFY_DISK d = disk(kCapacity, FALSE);
    QB_HOST_REQUEST hr;
    QB_CLASSIFY_RESULT result;
    PassThrough p = scsi(SPT, FALSE, cdb10(0x28, 0, 7, 1), DIN, kBlock);
    // The IDE code is refused for a cached disk. With caching stopped even that request goes down
    // unchanged.
    PassThrough ide = edit(p, [](auto &q) { q.code = IOCTL_IDE_PASS_THROUGH; });
    for (const PassThrough *r : {&p, &ide})
    {
        QB_PASS_THROUGH_INPUT input = r->input();
        EXPECT_EQ(classifyPassThrough(&d, kRequest, IoPriorityNormal, &input, &hr, &result),
                  ULONG(QB_CLASS_PASS_DOWN));
    }
}

TEST(ClassifyPassThrough, AMissingBufferIsNoBufferAndAnotherCodeIsNoPassThrough)
{
    QB_CLASSIFY_DISK d = disk();
    QB_HOST_REQUEST hr;
    QB_CLASSIFY_RESULT result;
    // The buffer pointer is null here. The three checks change only the lengths and then the code.
    QB_PASS_THROUGH_INPUT input{};
    input.controlCode = SPT;
    input.inputLength = input.outputLength = 100;
    // A length was announced but no buffer came with it, which counts as a lack of resources and
    // not as the caller's mistake.
    EXPECT_EQ(classifyPassThrough(&d, kRequest, IoPriorityNormal, &input, &hr, &result),
              ULONG(QB_CLASS_NO_BUFFER));
    EXPECT_EQ(result.status, STATUS_INSUFFICIENT_RESOURCES);
    // With lengths of 0 the null buffer is what the caller asked for. The input is then too short
    // for the structure, which is the caller's error.
    input.inputLength = input.outputLength = 0;
    EXPECT_EQ(classifyPassThrough(&d, kRequest, IoPriorityNormal, &input, &hr, &result),
              ULONG(QB_CLASS_REFUSED));
    EXPECT_EQ(result.status, STATUS_INVALID_PARAMETER);
    // The buffer is still null and the lengths 0, yet the request passes down: the code is looked
    // at before the buffer.
    input.controlCode = IOCTL_SCSI_GET_ADDRESS;
    EXPECT_EQ(classifyPassThrough(&d, kRequest, IoPriorityNormal, &input, &hr, &result),
              ULONG(QB_CLASS_PASS_DOWN));
}

// This function runs before classification and decides what the arrival path locks. It has to
// agree with classifyPassThrough: a served direct request without a lock is refused, and so is one
// locked for the wrong access.
TEST(DirectBufferLock, TheOperationChoosesTheAccessAndOnlyDataMovingCacheCommandsNeedALock)
{
    PVOID buffer = nullptr;
    ULONG length = 0;
    // Starts as a value that neither direction uses, so the checks below see that the function has
    // set it.
    LOCK_OPERATION operation = IoModifyAccess;
    PassThrough read = scsi(SPTD, TRUE, cdb10(0x28, 0, 7, 2), DIN, 2 * kBlock);
    QB_PASS_THROUGH_INPUT input = read.input();
    ASSERT_TRUE(directBufferLock(&input, &buffer, &length, &operation));
    EXPECT_EQ(buffer, kUserBuffer); // a 32-bit address is zero-extended
    EXPECT_EQ(length, 2 * kBlock);
    EXPECT_EQ(operation, IoWriteAccess);

    // The opposite direction and the other structure: an ATA write needs read access only.
    PassThrough write = ata(APTD, FALSE, taskFile(0x35, 1, 7, 0, 0, 0x40), AOUT | A48, kBlock);
    input = write.input();
    ASSERT_TRUE(directBufferLock(&input, &buffer, &length, &operation));
    EXPECT_EQ(operation, IoReadAccess);

    // A write whose caller claims to receive is refused, so nothing is locked for it.
    PassThrough backwards = ata(APTD, FALSE, taskFile(0x35, 1, 7, 0, 0, 0x40), AIN | A48, kBlock);
    input = backwards.input();
    EXPECT_FALSE(directBufferLock(&input, &buffer, &length, &operation));
    // Direct, but not a command the cache serves. It passes down without needing a lock from this
    // side.
    PassThrough inquiry = scsi(SPTD, FALSE, cdb6(0x12, 0, 0, 0, 36), DIN, 36);
    input = inquiry.input();
    EXPECT_FALSE(directBufferLock(&input, &buffer, &length, &operation));
    // Buffered data already lies in the request's own buffer, so there is no user memory to lock.
    PassThrough buffered = scsi(SPT, FALSE, cdb10(0x28, 0, 7, 1), DIN, kBlock);
    input = buffered.input();
    EXPECT_FALSE(directBufferLock(&input, &buffer, &length, &operation));
    // One byte less than the 44 of the 32-bit structure. The fields must not be read from such an
    // input, and no lock follows. edit() copies, so `read` itself stays valid.
    PassThrough truncated = edit(read, [](auto &p) { p.inputLength = 43; });
    input = truncated.input();
    EXPECT_FALSE(directBufferLock(&input, &buffer, &length, &operation));
}

// ---- the device-select edit ----

struct DeviceSelectCase
{
    const char *name;
    ULONG code;
    BOOLEAN is32Bit;
    UCHAR command;
    // Handed to applyDeviceSelect as it is. A row with QB_VALUE_KEEP_ATA_DEVICE switches the edit
    // off, while the nonzero value of SmartDirect does not.
    ULONG Value;
    ULONG kind;
    ULONG inputLength; // 0: the whole structure
    // Whether the device bit is expected to be removed, and also the expected return value of the
    // first call.
    bool cleared;
};

// Each negative row breaks one condition: the keep flag, the kind of the disk, the command, the
// control code or the input length. The lengths are one byte short: 47 of the 48 bytes of the
// 64-bit ATA structure, and 7 of the 8 registers of an IDE request.
const DeviceSelectCase kDeviceSelectCases[] = {
    {"IdentifyAta64", APT, FALSE, 0xEC, 0, 'A', 0, true},
    {"IdentifyAta32", APT, TRUE, 0xEC, 0, 'A', 0, true},
    {"SmartDirect", APTD, FALSE, 0xB0, 0x84001, 'A', 0, true},
    {"IdentifyIde", IOCTL_IDE_PASS_THROUGH, FALSE, 0xEC, 0, 'A', 0, true},
    {"SecurityFreezeLock", APT, FALSE, 0xF5, 0, 'A', 0, true},
    {"ReadNativeMaxAddress", APT, FALSE, 0xF8, 0, 'A', 0, true},
    {"KeptByValue", APT, FALSE, 0xEC, QB_VALUE_KEEP_ATA_DEVICE, 'A', 0, false},
    {"NotAnAtaIdentity", APT, FALSE, 0xEC, 0, 'S', 0, false},
    {"NotInTheSet", APT, FALSE, 0xC8, 0, 'A', 0, false},
    {"ScsiPassThroughUntouched", SPT, FALSE, 0xEC, 0, 'A', 0, false},
    {"InputTooShort", APT, FALSE, 0xEC, 0, 'A', 47, false},
    {"IdeInputTooShort", IOCTL_IDE_PASS_THROUGH, FALSE, 0xEC, 0, 'A', 7, false},
};

class DeviceSelectTable : public ::testing::TestWithParam<DeviceSelectCase>
{
};

// Applies the edit twice to the same buffer. The first call must change the one byte it should and
// report it, the second must find nothing to do.
TEST_P(DeviceSelectTable, ClearsTheDeviceBitOnlyWhereItShould)
{
    const DeviceSelectCase &c = GetParam();
    // The filler is not zero, so a write to a wrong place shows in the comparison of the whole
    // buffer.
    std::vector<UCHAR> buffer(64, 0xB5);
    // An IDE request starts with the registers themselves. In the ATA structures the current task
    // file lies at 32 or 40, depending on the layout.
    size_t at = c.code == IOCTL_IDE_PASS_THROUGH ? 0
                : c.is32Bit                      ? offsetof(ATA_PASS_THROUGH_EX32, CurrentTaskFile)
                                                 : offsetof(ATA_PASS_THROUGH_EX, CurrentTaskFile);
    buffer[at + ATA_TASKFILE_COMMAND] = c.command;
    // 0xB0 has the device bit 0x10 set. Clearing it gives 0xA0, and the other bits must survive.
    buffer[at + ATA_TASKFILE_DEVICE_HEAD] = 0xB0;
    ULONG length = c.inputLength ? c.inputLength : ULONG(buffer.size());
    // Copied after the registers are in place, so it differs from the input only in the device
    // byte, and only for the rows that clear it.
    std::vector<UCHAR> expected = buffer;
    if (c.cleared)
        expected[at + ATA_TASKFILE_DEVICE_HEAD] = 0xA0;
    EXPECT_EQ(applyDeviceSelect(c.code, buffer.data(), length, c.is32Bit, c.Value, c.kind),
              BOOLEAN(c.cleared));
    EXPECT_EQ(buffer, expected);
    // Once cleared there is nothing left to clear.
    EXPECT_FALSE(applyDeviceSelect(c.code, buffer.data(), length, c.is32Bit, c.Value, c.kind));
}

INSTANTIATE_TEST_SUITE_P(Classify, DeviceSelectTable, ::testing::ValuesIn(kDeviceSelectCases),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(DeviceSelect, TheSetIsExactlyItsEighteenCommands)
{
    const std::vector<UCHAR> set = {0x27, 0x2F, 0x47, 0x5B, 0x5C, 0x5D, 0x5E, 0x5F, 0xA1,
                                    0xB0, 0xEC, 0xF1, 0xF2, 0xF3, 0xF4, 0xF5, 0xF6, 0xF8};
    // Runs through all 256 command values, so a command added to the set by mistake fails as
    // surely as a missing one.
    for (int command = 0; command < 256; ++command)
    {
        // All other registers are zero: membership depends on the command alone.
        UCHAR tf[8] = {};
        tf[ATA_TASKFILE_COMMAND] = UCHAR(command);
        bool member = std::find(set.begin(), set.end(), UCHAR(command)) != set.end();
        EXPECT_EQ(isDeviceSelectCommand(tf), BOOLEAN(member)) << std::hex << command;
    }
}

// ---- sense data ----

TEST(SenseData, ValidByTheResponseCodeNotByTheValidBit)
{
    struct
    {
        // The low seven bits are the response code and the top bit is the separate valid bit. 0xF0
        // is therefore code 0x70 and accepted, while 0x80 has the valid bit but code 0 and is not.
        // Codes 0x70 and 0x71 keep the sense key in byte 2 and need three bytes; 0x72 and 0x73
        // keep it in byte 1 and need two.
        UCHAR byte0;
        ULONG length;
        bool valid;
    } cases[] = {
        {0x70, 18, true},  {0xF0, 18, true},  {0x71, 18, true},  {0x72, 8, true},   {0xF3, 8, true},
        {0x80, 18, false}, {0x84, 18, false}, {0x00, 18, false}, {0x7F, 18, false}, {0x74, 18, false},
        {0x70, 2, false},  {0x70, 3, true},   {0x72, 1, false},  {0x72, 2, true},
    };
    for (const auto &c : cases)
    {
        // The array has a fixed 18 bytes. The length passed along says how many of them count.
        UCHAR sense[18] = {c.byte0, 0x05, 0x05};
        EXPECT_EQ(isSenseDataValid(sense, c.length), BOOLEAN(c.valid))
            << std::hex << int(c.byte0) << " " << c.length;
        // 0x04 is the SRB's error status, and 0x80 is added when the sense data can be used: 0x04
        // | 0x80 = 0x84.
        EXPECT_EQ(senseSrbStatus(sense, c.length), c.valid ? 0x84 : 0x04);
    }
    // A null pointer is not valid sense data, even when a length is given.
    EXPECT_FALSE(isSenseDataValid(nullptr, 18));
}

// ---- control requests ----

TEST(ClassifyControl, TheOutputAfterItsHeaderAndUpToSixteenParameterBytes)
{
    QB_HOST_REQUEST hr;
    QB_CLASSIFY_RESULT result;
    UCHAR buffer[64];
    // Each byte holds its own index, so the values found in the record show from which offset they
    // were copied.
    for (int i = 0; i < 64; ++i)
        buffer[i] = UCHAR(i);
    // Both lengths are 40. The first 16 bytes are the header, so 24 bytes are left for the answer,
    // starting at buffer + 16.
    ASSERT_EQ(
        classifyControl(TRUE, kRequest, IoPriorityLow, 0xCB63E050, buffer, 40, buffer, 40, &hr, &result),
        ULONG(QB_CLASS_CACHE));
    EXPECT_EQ(hr.operation, QB_OP_CONTROL);
    EXPECT_EQ(hr.priority, QB_PRIORITY_LOW);
    EXPECT_EQ(hr.magic, QB_HOST_REQUEST_MAGIC);
    EXPECT_EQ(hr.destination.memory.kind, QB_MEMORY_KERNEL);
    // Control answers go straight to a kernel address, unlike reads and writes, whose memory is
    // named through the request.
    EXPECT_EQ(hr.destination.memory.address, ULONGLONG(reinterpret_cast<ULONG_PTR>(buffer + 16)));
    EXPECT_EQ(hr.destination.memory.length, 24u);
    EXPECT_EQ(hr.source.control.controlCode, 0xCB63E050u);
    EXPECT_EQ(hr.source.control.kind, QB_MEMORY_NONE);
    // The parameters are copied from behind the header as well, at most 16 bytes: here bytes 16 to
    // 31 of the 24 that are available.
    EXPECT_EQ(std::memcmp(hr.source.control.parameters, buffer + 16, 16), 0);

    // A header-only request: no output, and fewer parameter bytes are zero-filled.
    ASSERT_EQ(
        classifyControl(TRUE, kRequest, IoPriorityNormal, 0xCB632040, buffer, 20, buffer, 16, &hr, &result),
        ULONG(QB_CLASS_CACHE));
    // An output of 16 bytes is used up by the header, so the record has no destination. That is a
    // valid request, not an error.
    EXPECT_EQ(hr.destination.memory.kind, QB_MEMORY_NONE);
    EXPECT_EQ(hr.destination.memory.length, 0u);
    // An input of 20 bytes leaves 20 - 16 = 4 parameter bytes. The record still holds 16 from the
    // call before, so the remaining 12 have to be cleared and not just left alone.
    const UCHAR expected[16] = {16, 17, 18, 19};
    EXPECT_EQ(std::memcmp(hr.source.control.parameters, expected, 16), 0);

    // An output length of 16 without an output buffer. The header has nowhere to go, so this is a
    // missing buffer and not a header-only request.
    EXPECT_EQ(
        classifyControl(TRUE, kRequest, IoPriorityNormal, 0xCB632040, buffer, 20, nullptr, 16, &hr, &result),
        ULONG(QB_CLASS_NO_BUFFER));
    EXPECT_EQ(result.status, STATUS_INSUFFICIENT_RESOURCES);
    // The first argument says whether caching runs. When it does not, control requests pass down
    // like any others.
    EXPECT_EQ(
        classifyControl(FALSE, kRequest, IoPriorityNormal, 0xCB632040, buffer, 20, buffer, 16, &hr, &result),
        ULONG(QB_CLASS_PASS_DOWN));
}

} // namespace
