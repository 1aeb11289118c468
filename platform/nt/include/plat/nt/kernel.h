// The kernel substitute's test-facing side: the settings a machine configures (Windows version,
// safe mode, time zone, the remaining kernel stack) and what a test or the driver loader inspects
// (pool blocks and tags, live system threads, live objects) to prove nothing leaked.
#pragma once

#include "ntddk.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace plat::nt
{

struct SystemSettings
{
    ULONG majorVersion = 10;
    ULONG minorVersion = 0;
    ULONG buildNumber = 19045;
    ULONG safeBootMode = 0;       // 0 off, 1 minimal, 2 network
    LONG timeZoneBiasMinutes = 0; // UTC = local time + bias, as Windows defines it
};
void configure(const SystemSettings &settings);
SystemSettings settings();

// The calling thread sees this much remaining kernel stack from now on (nullopt: the real stack).
void setRemainingStackOverride(std::optional<size_t> bytes);

// Raises the calling thread's IRQL for the scope, as if it ran inside a DPC or held a spin lock.
class ScopedIrql
{
  public:
    explicit ScopedIrql(KIRQL level);
    ~ScopedIrql();
    ScopedIrql(const ScopedIrql &) = delete;
    ScopedIrql &operator=(const ScopedIrql &) = delete;

  private:
    KIRQL old_;
};

std::string tagName(ULONG tag);

struct PoolBlock
{
    ULONG tag;
    size_t size;
    POOL_TYPE type;
    uint64_t sequence;
};

struct TagUsage
{
    ULONG tag;
    uint64_t allocations = 0;
    uint64_t frees = 0;
    uint64_t blocksOutstanding = 0;
    uint64_t bytesOutstanding = 0;
};

// Allocation sequence numbers only grow; a mark taken before a load names what the load allocated.
uint64_t poolSequence();
std::vector<PoolBlock> poolBlocksSince(uint64_t sequence);
std::vector<TagUsage> poolUsage();
// Freed blocks are held back a while, so that a second free of a recent block is reported as what it
// is: small ones by the freeing thread (256 of them, 1 MiB at most), larger ones in a shared hold of
// at most 256 blocks and this many bytes, which poolQuarantinedBytes reports.
constexpr size_t kPoolQuarantineBytes = size_t{64} << 20;
size_t poolQuarantinedBytes();

struct ThreadInfo
{
    PVOID startRoutine;
    uint64_t sequence;
};
uint64_t threadSequence();
std::vector<ThreadInfo> liveSystemThreadsSince(uint64_t sequence);

// A leak check over everything created after a mark: pool blocks, system threads still running,
// kernel handles still open. Framework objects add their lines in the framework layer.
struct KernelMark
{
    uint64_t pool = 0;
    uint64_t threads = 0;
    size_t handles = 0;
};
KernelMark kernelMark();

struct LeakReport
{
    std::vector<std::string> lines;
    bool clean() const
    {
        return lines.empty();
    }
    std::string text() const;
};
LeakReport checkKernelLeaks(const KernelMark &since);

} // namespace plat::nt
