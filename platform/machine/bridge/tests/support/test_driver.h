// A small WDM driver for the bridge's tests, and what it lets a test see and steer. Kept free of
// kernel and Win32 headers so that both sides' code can include it.
//
// Devices (each with a \DosDevices link of the same name):
//   BridgeTest       direct I/O; under an unnamed filter that passes everything down; users may read
//   BridgeBuffered   buffered I/O        BridgeNeither  neither
//   BridgeExclusive  exclusive           BridgeSystem   SYSTEM only
// Reads return pattern(offset + i), but a read at kBlockingOffset waits inside the dispatch routine
// until openGate(), as kBlock does; writes are recorded. Requests:
//   kFill*     the output buffer (all of it) gets seed + i; Information and status as asked
//   kSumInDirect  sums the bytes the MDL lends the driver; Information = their count
//   kNeedsRead / kNeedsWrite  complete at once, for the access check in front of them
//   kPend      pends with a cancel routine until cancelled or completed by completePending()
//   kPendUncancelable  pends until completePending() or the file object's cleanup
//   kWhoAmI    who the driver sees as the requester
//   kBlock     waits inside the dispatch routine until openGate()
//   the SCSI and ATA pass-through DIRECT requests: data in gets passThroughPattern(i) for all but
//   the last 16 bytes (DataTransferLength says how many); data out is recorded
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace bridge_test
{

constexpr uint32_t ctl(uint32_t function, uint32_t method, uint32_t access)
{
    return (0x8000u << 16) | (access << 14) | (function << 2) | method;
}
constexpr uint32_t kFillBuffered = ctl(0x800, 0, 0);
constexpr uint32_t kFillOutDirect = ctl(0x801, 2, 0);
constexpr uint32_t kFillNeither = ctl(0x802, 3, 0);
constexpr uint32_t kSumInDirect = ctl(0x803, 1, 0);
constexpr uint32_t kNeedsRead = ctl(0x804, 0, 1);
constexpr uint32_t kNeedsWrite = ctl(0x805, 0, 2);
constexpr uint32_t kPend = ctl(0x806, 0, 0);
constexpr uint32_t kPendUncancelable = ctl(0x807, 0, 0);
constexpr uint32_t kWhoAmI = ctl(0x808, 0, 0);
constexpr uint32_t kBlock = ctl(0x809, 0, 0);
constexpr int64_t kBlockingOffset = int64_t{1} << 40;
// Reads the test client makes while another of its threads cancels them ("ring-cancel").
constexpr int kCancelRaceReads = 300;

#pragma pack(push, 1)
struct FillRequest
{
    uint8_t seed;
    uint32_t information;
    int32_t status;
};
struct PendRequest
{
    uint32_t tag;
};
struct WhoAmI
{
    uint32_t processId;
    uint8_t is32Bit;
    uint8_t requestorUserMode;
    uint8_t system;
    uint8_t elevated;
};
#pragma pack(pop)

inline uint8_t readPattern(uint64_t position)
{
    return static_cast<uint8_t>(position * 31 + 7);
}
inline uint8_t passThroughPattern(size_t i)
{
    return static_cast<uint8_t>(0xA0 + i * 3);
}

struct Observed
{
    int creates = 0;
    int cleanups = 0;
    int closes = 0;
    int cancelRoutines = 0;
    int filterIrps = 0;        // IRPs the upper filter of BridgeTest passed down
    int closesWithIrpsOut = 0; // CLOSE while an IRP of that file object was still out: a bug
    uint32_t lastCreateAccess = 0;
    uint32_t lastCreateShare = 0;
    bool lastCreateSynchronous = false;
    int64_t lastOffset = -1;
    uint32_t lastLength = 0;
    std::vector<uint8_t> lastWrite;
    uint64_t inDirectSum = 0;
    bool inDirectLockedForWrite = false;
    bool neitherInputWritable = true;
    uint64_t passThroughPointer = 0; // what the driver found in DataBuffer
    bool passThroughPointerIsUserRegion = false;
    std::vector<uint8_t> passThroughOut;
};

// Pool, system threads, kernel handles and file objects made since the last markKernel().
void markKernel();
std::string kernelLeaks();

void load();
// Every IRP must be back by then; devices and links go.
void unload();
Observed observed();

size_t pendingCount();
// Blocks until `count` IRPs are pended.
void waitForPending(size_t count);
// Completes the pended IRP with that tag from the calling thread: `information` bytes of the
// buffered output get the tag's low byte. False when there is none, or its cancel routine has
// taken it.
bool completePending(uint32_t tag, int32_t status, uint32_t information);

// Blocks until `count` dispatch routines wait for the gate; openGate() lets them all through.
void waitForBlocked(size_t count);
void openGate();

} // namespace bridge_test
