// The cached path through the whole stack of a simulated PC booted in this process: reads and writes
// enter at the disk class driver's device (IRP_MJ_READ/WRITE, as a file system or a raw handle sends
// them) and go through the Pelmora filter, the engine and the device I/O layer down to the simulated
// disk. Against them, in the same run: memcpy of the same bytes, pread of a file in the Linux page
// cache, and the same stack on disks that are not attached: on RAM (completing on the disk's thread,
// and inline) and with a rotating-disk latency model. The ratios with the product's performance aims close
// the output, with the amount by which an aim is missed, then the memory figures (engine metadata
// per line, resident memory against the L1 size).
//
// The machine's disk images lie on tmpfs (/dev/shm), so a disk without a latency model is a RAM disk
// behind a pread. Whether the stack caches at all is first tried in a child process, since a cached
// path that is not finished may keep a request for ever; when it does not cache, every cached row
// still runs (uncached) and says "not cached". The benchmarks run on a thread of their own, not the
// process's main thread (see main).
#include "bench_attach.h"
#include "bench_results.h"
#include "call_counters.h"
#include "driver_entry.h"
#include "engine_core.h"

#include "plat/hive.h"
#include "plat/machine/folder.h"
#include "plat/machine/host.h"
#include "plat/nt/io.h"
#include "plat/nt/kernel.h"
#include "plat/wdf/io.h"

#include <benchmark/benchmark.h>
#include <windows.h>

#include <fcntl.h>
#include <linux/perf_event.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

extern char **environ;

namespace
{

namespace fs = std::filesystem;
using pelbench::Aim;

constexpr ULONG kL1Kb = 64 * 1024; // 1024 lines of 64 KiB
constexpr ULONGLONG kL1Bytes = ULONGLONG(kL1Kb) << 10;
constexpr ULONGLONG kLine = 64 << 10;
constexpr ULONGLONG kHotBytes = 32ULL << 20;   // fits the cache: every read hits
constexpr ULONGLONG kWideBytes = 2 * kL1Bytes; // twice the cache: misses and eviction
constexpr ULONGLONG kCachedDiskBytes = 256ULL << 20;
constexpr ULONGLONG kPlainDiskBytes = 64ULL << 20;
constexpr ULONG k4K = 4096;
constexpr ULONG k64K = 65536;

// The rotating-disk model of the uncached baseline: seek = full stroke x distance / capacity, plus
// half a rotation, then the transfer; sequential commands only stream.
constexpr ULONG kSeekMs = 15;
constexpr ULONG kRpm = 7200;
constexpr ULONG kTransferMBps = 150;

enum DiskIndex : size_t
{
    kCachedDisk = 0,   // RAM, attached to the cache
    kRamDisk = 1,      // RAM, never attached
    kRotatingDisk = 2, // rotating model, never attached
    kInlineDisk = 3,   // RAM completing in the caller's thread, never attached
};

constexpr const wchar_t *kClassKey =
    L"SYSTEM\\CurrentControlSet\\Control\\Class\\{4d36e967-e325-11ce-bfc1-08002be10318}";
constexpr const wchar_t *kServiceKey = L"SYSTEM\\CurrentControlSet\\Services\\Pelmora";

// ---- the simulated PC ----

bool setValue(plat::hive::Hive &hive, const std::wstring &key, const std::wstring &name, ULONG type,
              const void *data, size_t size)
{
    std::wstring path;
    return hive.createKey(L"", key, {false, true}, &path, nullptr) == STATUS_SUCCESS &&
           hive.setValue(path, name, type, data, size) == STATUS_SUCCESS;
}

fs::path makeScratchFolder(const char *what)
{
    std::string base = fs::exists("/dev/shm") ? "/dev/shm" : fs::temp_directory_path().string();
    std::string pattern = base + "/pelmora-" + what + "-XXXXXX";
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back(0);
    return mkdtemp(buffer.data()) ? fs::path(buffer.data()) : fs::path();
}

// A machine with the driver (this program's) as the disk class's lower filter and no automatic start.
class Pc
{
  public:
    Pc(const char *what, const std::vector<plat::machine::DiskRequest> &disks)
        : folder_(makeScratchFolder(what))
    {
        if (folder_.empty())
        {
            error_ = "no scratch folder";
            return;
        }
        plat::machine::MachineConfig config;
        config.memoryMb = 8192;
        if (!plat::machine::createMachine(folder_ / "pc", config, &error_, disks))
            return;
        plat::hive::Hive hive(folder_ / "pc");
        const wchar_t filters[] = L"Pelmora\0";
        const wchar_t image[] = L"System32\\drivers\\Pelmora.sys";
        ULONG kernelDriver = 1, bootStart = 0, value = 0;
        if (!setValue(hive, kClassKey, L"LowerFilters", REG_MULTI_SZ, filters, sizeof(filters)) ||
            !setValue(hive, kServiceKey, L"ImagePath", REG_EXPAND_SZ, image, sizeof(image)) ||
            !setValue(hive, kServiceKey, L"Type", REG_DWORD, &kernelDriver, sizeof(kernelDriver)) ||
            !setValue(hive, kServiceKey, L"Start", REG_DWORD, &bootStart, sizeof(bootStart)) ||
            !setValue(hive, std::wstring(kServiceKey) + L"\\Parameters", L"Value", REG_DWORD, &value,
                      sizeof(value)))
        {
            error_ = "cannot write the registry";
            return;
        }
        machine_ = std::make_unique<plat::machine::Machine>(folder_ / "pc");
        machine_->registerDriver(L"Pelmora", DriverEntry);
        // Served, so this process can open \\.\PhysicalDriveN through the machine's bridge as a
        // program does.
        ::setenv("PELMORA_MACHINE", (folder_ / "pc").c_str(), 1);
        booted_ = machine_->boot(&error_);
    }
    ~Pc()
    {
        if (machine_ && machine_->running())
        {
            const plat::nt::LeakReport &leaks = machine_->shutdown();
            if (!leaks.clean())
                std::fprintf(stderr, "shutdown left behind:\n%s\n", leaks.text().c_str());
        }
        machine_.reset();
        std::error_code ignored;
        if (!folder_.empty())
            fs::remove_all(folder_, ignored);
    }

    bool booted() const
    {
        return booted_;
    }
    const std::string &error() const
    {
        return error_;
    }
    plat::storage::ScsiDisk &disk(size_t index)
    {
        return machine_->disk(index);
    }
    std::vector<PDEVICE_OBJECT> stack(size_t index)
    {
        auto node = machine_->pnp().node(machine_->disk(index));
        return node ? node->stack : std::vector<PDEVICE_OBJECT>{};
    }
    // The disk class driver's device: where every request of the benchmark enters.
    PDEVICE_OBJECT top(size_t index)
    {
        std::vector<PDEVICE_OBJECT> devices = stack(index);
        return devices.empty() ? nullptr : devices.back();
    }
    PQB_DEV_CTX filter(size_t index)
    {
        std::vector<PDEVICE_OBJECT> devices = stack(index);
        if (devices.size() != 3)
            return nullptr;
        WDFDEVICE device = plat::wdf::frameworkDevice(devices[1]);
        return device ? getDeviceContext(device) : nullptr;
    }
    PQB_DRV_CTX driver()
    {
        return getDriverContext(WdfGetDriver());
    }

  private:
    fs::path folder_;
    std::string error_;
    std::unique_ptr<plat::machine::Machine> machine_;
    bool booted_ = false;
};

// What the disks hold: a word of each 8 bytes made from its offset, so a read can be checked.
inline uint64_t patternWord(uint64_t offset)
{
    return (offset * 0x9E3779B97F4A7C15ull) ^ 0x5045'4C4D'4F52'4121ull;
}
void fillPattern(UCHAR *buffer, uint64_t offset, size_t length)
{
    for (size_t i = 0; i + 8 <= length; i += 8)
    {
        uint64_t word = patternWord(offset + i);
        std::memcpy(buffer + i, &word, 8);
    }
}
bool matchesPattern(const UCHAR *buffer, uint64_t offset, size_t length)
{
    for (size_t i = 0; i + 8 <= length; i += 8)
    {
        uint64_t word;
        std::memcpy(&word, buffer + i, 8);
        if (word != patternWord(offset + i))
            return false;
    }
    return true;
}
bool writePattern(plat::storage::ScsiDisk &disk, uint64_t bytes)
{
    std::vector<UCHAR> chunk(1 << 20);
    for (uint64_t offset = 0; offset < bytes; offset += chunk.size())
    {
        fillPattern(chunk.data(), offset, chunk.size());
        if (disk.store().write(offset, chunk.data(), chunk.size()) != STATUS_SUCCESS)
            return false;
    }
    return true;
}

// Requests sent and not yet back, and those completed: the watchdog ends a run that hangs.
std::atomic<long> g_inFlight{0};
std::atomic<uint64_t> g_completed{0};

// One caller of the disk class driver: a buffer, an MDL for each transfer size, and an IRP per
// request, completed into an event this thread waits on.
class Caller
{
  public:
    explicit Caller(PDEVICE_OBJECT top) : top_(top)
    {
        buffer_ = static_cast<UCHAR *>(std::aligned_alloc(4096, k64K));
        KeInitializeEvent(&done_, NotificationEvent, FALSE);
    }
    ~Caller()
    {
        for (auto &[length, mdl] : mdls_)
            IoFreeMdl(mdl);
        std::free(buffer_);
    }
    Caller(const Caller &) = delete;
    Caller &operator=(const Caller &) = delete;

    UCHAR *buffer()
    {
        return buffer_;
    }
    NTSTATUS read(ULONGLONG offset, ULONG length)
    {
        return transfer(IRP_MJ_READ, offset, length);
    }
    NTSTATUS write(ULONGLONG offset, ULONG length)
    {
        fillPattern(buffer_, offset, length);
        return transfer(IRP_MJ_WRITE, offset, length);
    }

  private:
    PMDL mdlFor(ULONG length)
    {
        PMDL &mdl = mdls_[length];
        if (!mdl)
        {
            mdl = IoAllocateMdl(buffer_, length, FALSE, FALSE, nullptr);
            MmBuildMdlForNonPagedPool(mdl);
        }
        return mdl;
    }
    NTSTATUS transfer(UCHAR major, ULONGLONG offset, ULONG length)
    {
        PIRP irp = IoAllocateIrp(top_->StackSize, FALSE);
        if (!irp)
            return STATUS_INSUFFICIENT_RESOURCES;
        PIO_STACK_LOCATION stack = IoGetNextIrpStackLocation(irp);
        stack->MajorFunction = major;
        stack->Parameters.Read.Length = length;
        stack->Parameters.Read.ByteOffset.QuadPart = static_cast<LONGLONG>(offset);
        irp->MdlAddress = mdlFor(length);
        KeClearEvent(&done_);
        plat::nt::setIrpOriginCompletion(irp, completion, this);
        ++g_inFlight;
        IoCallDriver(top_, irp);
        KeWaitForSingleObject(&done_, Executive, KernelMode, FALSE, nullptr);
        IoFreeIrp(irp);
        --g_inFlight;
        ++g_completed;
        return status_;
    }
    static void completion(PIRP irp, PVOID context)
    {
        auto self = static_cast<Caller *>(context);
        self->status_ = irp->IoStatus.Status;
        irp->MdlAddress = nullptr; // the caller's, kept for the next request
        KeSetEvent(&self->done_, IO_NO_INCREMENT, FALSE);
    }

    PDEVICE_OBJECT top_;
    UCHAR *buffer_;
    std::map<ULONG, PMDL> mdls_;
    KEVENT done_;
    NTSTATUS status_ = STATUS_SUCCESS;
};

struct Random
{
    uint64_t state;
    explicit Random(uint64_t seed) : state(seed * 0x2545F4914F6CDD1Dull + 1)
    {
    }
    uint64_t next()
    {
        state ^= state >> 12;
        state ^= state << 25;
        state ^= state >> 27;
        return state * 0x2545F4914F6CDD1Dull;
    }
    // A `size`-aligned offset in [0, span).
    uint64_t offset(uint64_t span, uint64_t size)
    {
        return (next() % (span / size)) * size;
    }
};

// Every timed request goes through here, so a profiler can be told to count only them, by the whole
// name, which no library function shares:
//   valgrind --tool=callgrind --toggle-collect='(anonymous namespace)::timed(*' stack_bench ...
// (the waits of a request count with it: they are part of it).
__attribute__((noinline)) NTSTATUS timed(Caller &caller, UCHAR major, ULONGLONG offset, ULONG length)
{
    return major == IRP_MJ_WRITE ? caller.write(offset, length) : caller.read(offset, length);
}

// ---- the probe: does the stack cache? ----

// Exit codes of the probe process.
enum ProbeResult : int
{
    kProbeCached = 0,
    kProbeSetupFailed = 10,
    kProbeNoEngine = 11,
    kProbeNotAttached = 12,
    kProbeReadFailed = 13,
    kProbeWrongData = 14,
    kProbeNoHit = 15,
    kProbeWriteFailed = 16,
    kProbeThreadsFailed = 17,
    kProbeHung = 100,
};

const char *probeText(int result)
{
    switch (result)
    {
    case kProbeCached:
        return "the stack caches";
    case kProbeSetupFailed:
        return "the probe machine did not boot";
    case kProbeNoEngine:
        return "no engine could be created on the driver context";
    case kProbeNotAttached:
        return "the engine did not attach the disk";
    case kProbeReadFailed:
        return "a read through the attached disk failed";
    case kProbeWrongData:
        return "a read through the attached disk returned wrong data";
    case kProbeNoHit:
        return "a second read of the same line went to the disk again";
    case kProbeWriteFailed:
        return "a write through the attached disk failed or did not update the line";
    case kProbeThreadsFailed:
        return "reads and writes from several threads failed or returned wrong data";
    case kProbeHung:
        return "a request through the attached disk never completed";
    default:
        return "the probe crashed";
    }
}

// Four threads of random reads and writes over twice the probe's cache, as the benchmarks send them.
bool probeThreads(Pc &pc)
{
    std::atomic<bool> ok{true};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&pc, &ok, t] {
            Caller caller(pc.top(0));
            Random random(t + 1);
            for (int i = 0; i < 200 && ok; ++i)
            {
                ULONG bytes = i % 4 == 0 ? k64K : k4K;
                uint64_t offset = random.offset(8ULL << 20, bytes);
                if (random.next() % 10 < 3)
                    ok = ok && caller.write(offset, bytes) == STATUS_SUCCESS;
                else
                    ok = ok && caller.read(offset, bytes) == STATUS_SUCCESS &&
                         matchesPattern(caller.buffer(), offset, bytes);
            }
        });
    for (std::thread &thread : threads)
        thread.join();
    return ok;
}

int runProbe()
{
    Pc pc("probe", {{"hdd", 8ULL << 20}});
    if (!pc.booted() || !writePattern(pc.disk(0), 8ULL << 20))
        return kProbeSetupFailed;
    PQB_DRV_CTX ctx = pc.driver();
    PQB_DEV_CTX device = pc.filter(0);
    if (!device)
        return kProbeSetupFailed;
    if (!NT_SUCCESS(pelbench::createBenchEngine(ctx, 4096)))
        return kProbeNoEngine;
    int result = kProbeCached;
    if (!pelbench::attachDiskForBenchmark(ctx, device, (8ULL << 20) / 512))
        result = kProbeNotAttached;
    else
    {
        Caller caller(pc.top(0));
        uint64_t before = 0;
        for (int round = 0; round < 2 && result == kProbeCached; ++round)
        {
            before = pc.disk(0).counters().readCommands;
            std::memset(caller.buffer(), 0, k64K);
            if (caller.read(kLine, k64K) != STATUS_SUCCESS)
                result = kProbeReadFailed;
            else if (!matchesPattern(caller.buffer(), kLine, k64K))
                result = kProbeWrongData;
        }
        if (result == kProbeCached && pc.disk(0).counters().readCommands != before)
            result = kProbeNoHit;
        if (result == kProbeCached)
        {
            // A write into the cached line, then a read of it that must hit and see the write.
            if (caller.write(kLine + k4K, k4K) != STATUS_SUCCESS)
                result = kProbeWriteFailed;
            before = pc.disk(0).counters().readCommands;
            std::memset(caller.buffer(), 0, k64K);
            if (result == kProbeCached && (caller.read(kLine, k64K) != STATUS_SUCCESS ||
                                           !matchesPattern(caller.buffer(), kLine, k64K) ||
                                           pc.disk(0).counters().readCommands != before))
                result = kProbeWriteFailed;
        }
        if (result == kProbeCached && !probeThreads(pc))
            result = kProbeThreadsFailed;
    }
    pelbench::stopBenchCaching(ctx);
    return result;
}

// Runs the probe in a child process (this program with --probe) and waits for it, at most `limit`.
int probeInChild(const char *self, std::chrono::seconds limit)
{
    char probeArg[] = "--probe";
    std::string program = self;
    char *argv[] = {program.data(), probeArg, nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    pid_t child;
    // By the path it was started with: under a tool such as valgrind /proc/self/exe is the tool.
    const char *path = program.find('/') != std::string::npos ? program.c_str() : "/proc/self/exe";
    int spawned = posix_spawn(&child, path, &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0)
        return kProbeSetupFailed;
    auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;)
    {
        int status = 0;
        pid_t done = waitpid(child, &status, WNOHANG);
        if (done == child)
            return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        if (std::chrono::steady_clock::now() > deadline)
        {
            kill(child, SIGKILL);
            waitpid(child, &status, 0);
            return kProbeHung;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

// Ends the process when requests are out and none has come back for a minute: a cached path that
// passed the probe but keeps a request would otherwise hang the run.
void startWatchdog()
{
    std::thread([] {
        uint64_t seen = g_completed;
        auto since = std::chrono::steady_clock::now();
        for (;;)
        {
            std::this_thread::sleep_for(std::chrono::seconds(1));
            uint64_t now = g_completed;
            if (now != seen || g_inFlight == 0)
            {
                seen = now;
                since = std::chrono::steady_clock::now();
            }
            else if (std::chrono::steady_clock::now() - since > std::chrono::seconds(60))
            {
                std::fprintf(stderr, "stack_bench: a request through the stack has not completed for 60 s\n");
                std::fflush(stderr);
                _exit(3);
            }
        }
    }).detach();
}

// ---- the benchmarks ----

struct Bench
{
    std::unique_ptr<Pc> pc;
    bool cached = false; // the cached disk is attached and the probe saw it cache
    std::vector<UCHAR> memory;
    fs::path pageCacheFile;
    int pageCacheFd = -1;
};
Bench *g = nullptr;

uint64_t diskReads(size_t disk)
{
    return g->pc->disk(disk).counters().readCommands;
}

// Marks the run: errors end it; a cached row that is not served by the cache says so.
void finishRun(benchmark::State &state, ULONG bytes, bool ok, bool cachedRow, uint64_t reads,
               const std::string &label = {})
{
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(int64_t(state.iterations()) * bytes);
    if (!ok)
        state.SkipWithError("a request failed or returned wrong data");
    else if (cachedRow && !g->cached)
        state.SetLabel("not cached");
    else if (cachedRow && reads && label.empty())
        state.SetLabel("not all hits: " + std::to_string(reads) + " disk reads");
    else if (!label.empty())
        state.SetLabel(label);
}

// Reads every line of [0, span) once, so a working set that fits the cache is in it.
bool warm(Caller &caller, uint64_t span)
{
    for (uint64_t offset = 0; offset < span; offset += kLine)
        if (caller.read(offset, k64K) != STATUS_SUCCESS)
            return false;
    return true;
}

void stackRandom(benchmark::State &state, size_t disk, ULONG bytes, uint64_t span, bool cachedRow)
{
    Caller caller(g->pc->top(disk));
    bool ok = state.thread_index() != 0 || !cachedRow || warm(caller, span);
    Random random(state.thread_index() + 1);
    uint64_t reads = diskReads(disk), offset = 0;
    for (auto _ : state)
    {
        offset = random.offset(span, bytes);
        ok &= timed(caller, IRP_MJ_READ, offset, bytes) == STATUS_SUCCESS;
    }
    reads = diskReads(disk) - reads;
    ok = ok && matchesPattern(caller.buffer(), offset, bytes);
    finishRun(state, bytes, ok, cachedRow && state.thread_index() == 0, reads);
}

void stackSequential(benchmark::State &state, size_t disk, ULONG bytes, uint64_t span, bool cachedRow)
{
    Caller caller(g->pc->top(disk));
    bool ok = !cachedRow || warm(caller, span);
    uint64_t reads = diskReads(disk), offset = 0, last = 0;
    for (auto _ : state)
    {
        ok &= timed(caller, IRP_MJ_READ, offset, bytes) == STATUS_SUCCESS;
        last = offset;
        offset = offset + bytes >= span ? 0 : offset + bytes;
    }
    reads = diskReads(disk) - reads;
    ok = ok && matchesPattern(caller.buffer(), last, bytes);
    finishRun(state, bytes, ok, cachedRow, reads);
}

// 70 % reads and 30 % writes of 4 KiB at random over a working set that fits the cache. Writes put
// back the disk's own pattern, so every read can still be checked.
void stackMix(benchmark::State &state, size_t disk, bool cachedRow)
{
    Caller caller(g->pc->top(disk));
    bool ok = !cachedRow || warm(caller, kHotBytes);
    Random random(7);
    uint64_t reads = diskReads(disk);
    bool checked = true;
    for (auto _ : state)
    {
        uint64_t offset = random.offset(kHotBytes, k4K);
        if (random.next() % 10 < 3)
            ok &= timed(caller, IRP_MJ_WRITE, offset, k4K) == STATUS_SUCCESS;
        else
        {
            ok &= timed(caller, IRP_MJ_READ, offset, k4K) == STATUS_SUCCESS;
            checked = matchesPattern(caller.buffer(), offset, 64);
        }
    }
    reads = diskReads(disk) - reads;
    finishRun(state, k4K, ok && checked, cachedRow, reads);
}

// Every read starts a line no read touched for longer than the cache holds: each one misses. The
// round goes on from run to run over the part of the disk no other benchmark reads (twice the
// cache), so a round evicts every line of the one before.
uint64_t missCursor = kWideBytes;

void stackMiss(benchmark::State &state)
{
    Caller caller(g->pc->top(kCachedDisk));
    uint64_t reads = diskReads(kCachedDisk);
    bool ok = true;
    uint64_t last = missCursor;
    for (auto _ : state)
    {
        last = missCursor;
        ok &= timed(caller, IRP_MJ_READ, missCursor, k4K) == STATUS_SUCCESS;
        missCursor += kLine;
        if (missCursor >= kCachedDiskBytes)
            missCursor = kWideBytes;
    }
    reads = diskReads(kCachedDisk) - reads;
    ok = ok && matchesPattern(caller.buffer(), last, k4K);
    std::string label;
    if (g->cached && reads < uint64_t(state.iterations()))
        label = "not all misses: " + std::to_string(reads) + " of " + std::to_string(state.iterations());
    finishRun(state, k4K, ok, true, 0, label);
}

// 4 KiB at random over twice the cache: about half the reads miss, fill a line and evict one.
void stackWide(benchmark::State &state)
{
    Caller caller(g->pc->top(kCachedDisk));
    Random random(11);
    uint64_t reads = diskReads(kCachedDisk), offset = 0;
    bool ok = true;
    for (auto _ : state)
    {
        offset = random.offset(kWideBytes, k4K);
        ok &= timed(caller, IRP_MJ_READ, offset, k4K) == STATUS_SUCCESS;
    }
    reads = diskReads(kCachedDisk) - reads;
    ok = ok && matchesPattern(caller.buffer(), offset, k4K);
    char label[64];
    std::snprintf(label, sizeof(label), "hit ratio %.2f",
                  state.iterations() ? 1.0 - double(reads) / double(state.iterations()) : 0.0);
    finishRun(state, k4K, ok, true, 0, g->cached ? label : "");
}

void memcpyRandom(benchmark::State &state, ULONG bytes, bool sequential)
{
    std::vector<UCHAR> target(bytes);
    Random random(3);
    uint64_t offset = 0;
    for (auto _ : state)
    {
        std::memcpy(target.data(), g->memory.data() + offset, bytes);
        benchmark::DoNotOptimize(target.data());
        benchmark::ClobberMemory();
        offset =
            sequential ? (offset + bytes >= kHotBytes ? 0 : offset + bytes) : random.offset(kHotBytes, bytes);
    }
    finishRun(state, bytes, true, false, 0);
}

void preadPageCache(benchmark::State &state, ULONG bytes, bool sequential)
{
    std::vector<UCHAR> target(bytes);
    Random random(5);
    uint64_t offset = 0;
    bool ok = true;
    for (auto _ : state)
    {
        ok &= pread(g->pageCacheFd, target.data(), bytes, static_cast<off_t>(offset)) == ssize_t(bytes);
        benchmark::DoNotOptimize(target.data());
        offset =
            sequential ? (offset + bytes >= kHotBytes ? 0 : offset + bytes) : random.offset(kHotBytes, bytes);
    }
    finishRun(state, bytes, ok, false, 0);
}

// Raw reads of \\.\PhysicalDrive0 (the cached disk) from user mode, through the machine's bridge.
void userRead(benchmark::State &state, ULONG bytes, bool sequential)
{
    HANDLE handle = CreateFileW(L"\\\\.\\PhysicalDrive0", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                nullptr, OPEN_EXISTING, 0, nullptr);
    if (handle == INVALID_HANDLE_VALUE)
    {
        state.SkipWithError("\\\\.\\PhysicalDrive0 does not open");
        return;
    }
    auto buffer = static_cast<UCHAR *>(std::aligned_alloc(4096, k64K));
    Caller warmer(g->pc->top(kCachedDisk));
    bool ok = warm(warmer, kHotBytes);
    Random random(13);
    uint64_t reads = diskReads(kCachedDisk), offset = 0, last = 0;
    for (auto _ : state)
    {
        LARGE_INTEGER at;
        at.QuadPart = static_cast<LONGLONG>(offset);
        DWORD done = 0;
        ok &= SetFilePointerEx(handle, at, nullptr, FILE_BEGIN) &&
              ReadFile(handle, buffer, bytes, &done, nullptr) && done == bytes;
        last = offset;
        offset =
            sequential ? (offset + bytes >= kHotBytes ? 0 : offset + bytes) : random.offset(kHotBytes, bytes);
    }
    reads = diskReads(kCachedDisk) - reads;
    ok = ok && matchesPattern(buffer, last, bytes);
    std::free(buffer);
    CloseHandle(handle);
    finishRun(state, bytes, ok, true, reads);
}

// ---- reads from programs of the machine ----

// In a child (`--user-reads BYTES SEQUENTIAL THREADS COUNT`): a program on the booted machine in
// PELMORA_MACHINE, as every program reaches its disks. Each thread opens \\.\PhysicalDrive0 and
// reads a little to settle; once every thread is ready the child says "ready" and waits for a line,
// then each thread reads COUNT times; the child prints the wall time of that in ns and whether every
// read returned what the disk holds.
int runUserReads(int argc, char **argv)
{
    if (argc != 6)
        return 2;
    const ULONG bytes = ULONG(std::strtoul(argv[2], nullptr, 10));
    const bool sequential = std::strcmp(argv[3], "1") == 0;
    const int threads = std::atoi(argv[4]);
    const long count = std::atol(argv[5]);
    std::mutex lock;
    std::condition_variable changed;
    int ready = 0;
    bool go = false;
    std::atomic<bool> ok{true};
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t)
        workers.emplace_back([&, t] {
            HANDLE handle =
                CreateFileW(L"\\\\.\\PhysicalDrive0", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                            nullptr, OPEN_EXISTING, 0, nullptr);
            auto buffer = static_cast<UCHAR *>(std::aligned_alloc(4096, k64K));
            Random random(13 + t);
            uint64_t offset = sequential ? (kHotBytes / threads) * t / bytes * bytes : 0, last = 0;
            auto read = [&] {
                LARGE_INTEGER at;
                at.QuadPart = static_cast<LONGLONG>(offset);
                DWORD done = 0;
                bool good = SetFilePointerEx(handle, at, nullptr, FILE_BEGIN) &&
                            ReadFile(handle, buffer, bytes, &done, nullptr) && done == bytes;
                last = offset;
                offset = sequential ? (offset + bytes >= kHotBytes ? 0 : offset + bytes)
                                    : random.offset(kHotBytes, bytes);
                return good;
            };
            bool good = handle != INVALID_HANDLE_VALUE;
            for (int i = 0; good && i < 64; ++i)
                good = read();
            {
                std::unique_lock<std::mutex> held(lock);
                ++ready;
                changed.notify_all();
                changed.wait(held, [&] { return go; });
            }
            for (long i = 0; good && i < count; ++i)
                good = read();
            good = good && matchesPattern(buffer, last, bytes);
            if (!good)
                ok = false;
            std::free(buffer);
            if (handle != INVALID_HANDLE_VALUE)
                CloseHandle(handle);
        });
    {
        std::unique_lock<std::mutex> held(lock);
        changed.wait(held, [&] { return ready == threads; });
    }
    std::printf("ready\n");
    std::fflush(stdout);
    char line[16];
    if (!std::fgets(line, sizeof(line), stdin))
        return 1;
    auto start = std::chrono::steady_clock::now();
    {
        std::lock_guard<std::mutex> held(lock);
        go = true;
        changed.notify_all();
    }
    for (std::thread &worker : workers)
        worker.join();
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start);
    std::printf("%lld %d\n", static_cast<long long>(ns.count()), ok.load() ? 1 : 0);
    return 0;
}

// Reads of the cached disk by `processes` programs of `threads` threads each, started beside this
// process (which hosts the machine), all released at once; the time is the slowest program's.
void userReadsApart(benchmark::State &state, ULONG bytes, bool sequential, int threads, int processes)
{
    Caller warmer(g->pc->top(kCachedDisk));
    bool ok = warm(warmer, kHotBytes);
    const int64_t count = std::max<int64_t>(state.max_iterations, 1);
    struct Program
    {
        pid_t pid = -1;
        FILE *out = nullptr;
        int in = -1;
    };
    std::vector<Program> programs(static_cast<size_t>(processes));
    std::string size = std::to_string(bytes), seq = sequential ? "1" : "0", each = std::to_string(threads),
                reads = std::to_string(count);
    char self[] = "/proc/self/exe";
    char flag[] = "--user-reads";
    char *argv[] = {self, flag, size.data(), seq.data(), each.data(), reads.data(), nullptr};
    uint64_t diskBefore = diskReads(kCachedDisk);
    for (Program &program : programs)
    {
        int toChild[2], fromChild[2];
        if (pipe2(toChild, O_CLOEXEC) != 0 || pipe2(fromChild, O_CLOEXEC) != 0)
        {
            ok = false;
            break;
        }
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, toChild[0], STDIN_FILENO);
        posix_spawn_file_actions_adddup2(&actions, fromChild[1], STDOUT_FILENO);
        ok &= posix_spawn(&program.pid, self, &actions, nullptr, argv, environ) == 0;
        posix_spawn_file_actions_destroy(&actions);
        close(toChild[0]);
        close(fromChild[1]);
        program.in = toChild[1];
        program.out = fdopen(fromChild[0], "r");
    }
    char line[64];
    for (Program &program : programs)
        ok &= program.out && std::fgets(line, sizeof(line), program.out) && std::strcmp(line, "ready\n") == 0;
    for (Program &program : programs)
        ok &= program.in >= 0 && write(program.in, "go\n", 3) == 3;
    long long slowest = 0;
    for (Program &program : programs)
    {
        long long ns = 0;
        int good = 0;
        ok &= program.out && std::fgets(line, sizeof(line), program.out) &&
              std::sscanf(line, "%lld %d", &ns, &good) == 2 && good == 1;
        slowest = std::max(slowest, ns);
        if (program.in >= 0)
            close(program.in);
        if (program.out)
            fclose(program.out);
        int status = 0;
        if (program.pid > 0)
            ok &= waitpid(program.pid, &status, 0) == program.pid && WIFEXITED(status) &&
                  WEXITSTATUS(status) == 0;
    }
    for (auto _ : state)
        state.SetIterationTime(double(std::max(slowest, 1LL)) / 1e9 / double(count));
    finishRun(state, bytes, ok, true, diskReads(kCachedDisk) - diskBefore);
    const int64_t total = int64_t(state.iterations()) * threads * processes;
    state.SetItemsProcessed(total);
    state.SetBytesProcessed(total * bytes);
}

void registerBenchmarks()
{
    auto add = [](const char *name, auto fn) {
        return benchmark::RegisterBenchmark(name, fn)->UseRealTime();
    };
    // Baselines first, then the cached rows, then the slow rotating disk.
    add("memcpy_4k_random", [](benchmark::State &s) { memcpyRandom(s, k4K, false); });
    add("memcpy_64k_seq", [](benchmark::State &s) { memcpyRandom(s, k64K, true); });
    add("pagecache_pread_4k_random", [](benchmark::State &s) { preadPageCache(s, k4K, false); });
    add("pagecache_pread_64k_seq", [](benchmark::State &s) { preadPageCache(s, k64K, true); });
    add("uncached_ram_4k_random",
        [](benchmark::State &s) { stackRandom(s, kRamDisk, k4K, kHotBytes, false); });
    add("uncached_ram_64k_seq",
        [](benchmark::State &s) { stackSequential(s, kRamDisk, k64K, kHotBytes, false); });
    add("uncached_ram_64k_random",
        [](benchmark::State &s) { stackRandom(s, kRamDisk, k64K, kPlainDiskBytes, false); });
    add("uncached_ram_inline_4k_random",
        [](benchmark::State &s) { stackRandom(s, kInlineDisk, k4K, kHotBytes, false); });
    add("uncached_ram_mix70_4k", [](benchmark::State &s) { stackMix(s, kRamDisk, false); });
    add("stack_hit_4k_random",
        [](benchmark::State &s) { stackRandom(s, kCachedDisk, k4K, kHotBytes, true); });
    add("stack_hit_64k_seq",
        [](benchmark::State &s) { stackSequential(s, kCachedDisk, k64K, kHotBytes, true); });
    add("stack_miss_4k", stackMiss);
    add("stack_ws2x_4k_random", stackWide);
    add("stack_mix70_4k", [](benchmark::State &s) { stackMix(s, kCachedDisk, true); });
    // A program of the machine, as programs are: a process beside the host, timed by itself.
    auto apart = [](const char *name, ULONG bytes, bool sequential, int threads, int processes) {
        benchmark::RegisterBenchmark(name, [=](benchmark::State &s) {
            userReadsApart(s, bytes, sequential, threads, processes);
        })->UseManualTime();
    };
    apart("user_hit_4k_random", k4K, false, 1, 1);
    apart("user_hit_64k_seq", k64K, true, 1, 1);
    apart("user_hit_4k_random_4threads", k4K, false, 4, 1);
    apart("user_hit_4k_random_4processes", k4K, false, 1, 4);
    // The same reads from a thread of the host's own process, whose requests go over the socket.
    add("user_hit_4k_random_in_host", [](benchmark::State &s) { userRead(s, k4K, false); });
    add("user_hit_64k_seq_in_host", [](benchmark::State &s) { userRead(s, k64K, true); });
    add("stack_hit_4k_threads",
        [](benchmark::State &s) { stackRandom(s, kCachedDisk, k4K, kHotBytes, true); })
        ->Threads(1)
        ->Threads(2)
        ->Threads(4)
        ->Threads(8);
    add("uncached_rotating_4k_random",
        [](benchmark::State &s) { stackRandom(s, kRotatingDisk, k4K, kHotBytes, false); })
        ->Unit(benchmark::kMillisecond)
        ->MinTime(0.3);
    add("uncached_rotating_64k_seq",
        [](benchmark::State &s) { stackSequential(s, kRotatingDisk, k64K, kHotBytes, false); })
        ->Unit(benchmark::kMillisecond)
        ->MinTime(0.3);
}

// ---- memory ----

uint64_t residentBytes()
{
    std::ifstream statm("/proc/self/statm");
    uint64_t size = 0, resident = 0;
    statm >> size >> resident;
    return resident * static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
}

std::string mib(uint64_t bytes)
{
    char text[32];
    std::snprintf(text, sizeof(text), "%.1f MiB", double(bytes) / (1 << 20));
    return text;
}

// What the engine keeps beside the line data: its object, journal and spin flag, and in every chunk
// the header, the hash table it may carry and the line descriptors.
void engineMetadata(PQB_DRV_CTX ctx, pelbench::Results &results)
{
    auto e = static_cast<PQB_ENGINE>(ctx->engine.engine);
    if (!e)
        return;
    uint64_t fixed = sizeof(QB_ENGINE) + sizeof(QB_JOURNAL) + sizeof(QB_SPIN_FLAG);
    uint64_t perChunk = 0, lines = 0;
    for (PLIST_ENTRY entry = e->core.chunks.head.Flink; entry != &e->core.chunks.head; entry = entry->Flink)
    {
        auto chunk = CONTAINING_RECORD(entry, QB_CHUNK, link);
        perChunk += sizeof(QB_CHUNK) + uint64_t(chunk->bucketCount) * sizeof(QB_BUCKET) +
                    uint64_t(chunk->lineCount) * sizeof(QB_LINE);
        lines += chunk->lineCount;
    }
    if (!lines)
        return;
    char text[160];
    std::snprintf(text, sizeof(text),
                  "%.1f B (descriptor %zu B + hash and chunk headers %.1f B + engine object %.1f B)",
                  double(fixed + perChunk) / double(lines), sizeof(QB_LINE),
                  double(perChunk) / double(lines) - double(sizeof(QB_LINE)), double(fixed) / double(lines));
    results.setMemory("engine metadata per line", text);
    results.setMemory("engine metadata per line (bytes)", double(fixed + perChunk) / double(lines));
    results.setMemory("lines", lines);
    std::snprintf(text, sizeof(text), "%.3f %% of the line data",
                  100.0 * double(fixed + perChunk) / double(lines * e->core.lineSize));
    results.setMemory("engine metadata against the L1", text);
}

// Resident memory before the engine, after its creation and after every line was filled.
bool measureMemory(Pc &pc, pelbench::Results &results)
{
    PQB_DRV_CTX ctx = pc.driver();
    uint64_t before = residentBytes();
    if (!NT_SUCCESS(pelbench::createBenchEngine(ctx, kL1Kb)))
    {
        results.note("no engine could be created on the driver context: nothing is cached");
        return false;
    }
    uint64_t created = residentBytes();
    engineMetadata(ctx, results);
    results.setMemory("L1 size", mib(kL1Bytes));
    results.setMemory("RSS before the engine", mib(before));
    results.setMemory("RSS growth at engine creation", mib(created - before));
    if (!g->cached)
    {
        results.setMemory("RSS growth with every line filled", "not cached");
        return true;
    }
    if (!pelbench::attachDiskForBenchmark(ctx, pc.filter(kCachedDisk), kCachedDiskBytes / 512))
    {
        results.note("the engine did not attach the cached disk: nothing is cached");
        return false;
    }
    Caller caller(pc.top(kCachedDisk));
    bool ok = warm(caller, kL1Bytes + kLine * 8);
    uint64_t filled = residentBytes();
    char text[96];
    std::snprintf(text, sizeof(text), "%s, %.3f of the L1 size", mib(filled - before).c_str(),
                  double(filled - before) / double(kL1Bytes));
    results.setMemory("RSS growth with every line filled", text);
    results.setMemory("RSS growth / L1 (ratio)", double(filled - before) / double(kL1Bytes));
    return ok;
}

// ---- heap allocations, locks and instructions per hit ----

// The user-mode instructions this thread runs between start and stop, from the processor's counter.
class InstructionCounter
{
  public:
    InstructionCounter()
    {
        perf_event_attr attr{};
        attr.type = PERF_TYPE_HARDWARE;
        attr.size = sizeof(attr);
        attr.config = PERF_COUNT_HW_INSTRUCTIONS;
        attr.disabled = 1;
        attr.exclude_kernel = 1;
        attr.exclude_hv = 1;
        fd_ = static_cast<int>(syscall(SYS_perf_event_open, &attr, 0, -1, -1, 0));
        if (fd_ < 0)
            why_ = whyNot(errno);
    }
    ~InstructionCounter()
    {
        if (fd_ >= 0)
            close(fd_);
    }
    bool available() const
    {
        return fd_ >= 0;
    }
    const std::string &whyNot() const
    {
        return why_;
    }
    void start()
    {
        ioctl(fd_, PERF_EVENT_IOC_RESET, 0);
        ioctl(fd_, PERF_EVENT_IOC_ENABLE, 0);
    }
    uint64_t stop()
    {
        ioctl(fd_, PERF_EVENT_IOC_DISABLE, 0);
        uint64_t count = 0;
        return read(fd_, &count, sizeof(count)) == ssize_t(sizeof(count)) ? count : 0;
    }

  private:
    static std::string whyNot(int error)
    {
        std::string text =
            std::string("perf_event_open of the instruction counter failed (") + std::strerror(error) + ")";
        if (error == ENOENT || error == EOPNOTSUPP)
            return text +
                   ": this machine has no hardware counter it can open (a virtual machine often has none); "
                   "callgrind counts them instead (see the hint at timed() in bench/stack/stack_bench.cpp)";
        if (error == EACCES || error == EPERM)
        {
            std::ifstream paranoid("/proc/sys/kernel/perf_event_paranoid");
            int level = 0;
            paranoid >> level;
            return text + ": not allowed at perf_event_paranoid " + std::to_string(level);
        }
        return text;
    }
    int fd_ = -1;
    std::string why_;
};

// The engine's spin flag through the environment the engine was given, counted while counting runs.
ULONG (*g_engineAcquire)(PQB_SPIN_FLAG) = nullptr;
ULONG countedEngineAcquire(PQB_SPIN_FLAG flag)
{
    pelbench::countEngineFlag();
    return g_engineAcquire(flag);
}

// Hits of 4 KiB after a warm-up, counting every heap allocation and lock acquisition of the process
// (any thread) meanwhile, and the instructions of the sending thread (a hit completes on it).
void countPerHit(pelbench::Results &results)
{
    if (!g->cached)
        return;
    constexpr int kWarm = 4096, kCounted = 20000;
    Caller caller(g->pc->top(kCachedDisk));
    Random random(17);
    bool ok = warm(caller, kHotBytes);
    for (int i = 0; i < kWarm && ok; ++i)
        ok = caller.read(random.offset(kHotBytes, k4K), k4K) == STATUS_SUCCESS;
    auto e = static_cast<PQB_ENGINE>(g->pc->driver()->engine.engine);
    if (e)
    {
        g_engineAcquire = e->env.acquireSpinFlag;
        e->env.acquireSpinFlag = countedEngineAcquire;
    }
    InstructionCounter instructions;
    uint64_t reads = diskReads(kCachedDisk);
    pelbench::startCounting();
    for (int i = 0; i < kCounted && ok; ++i)
        ok = caller.read(random.offset(kHotBytes, k4K), k4K) == STATUS_SUCCESS;
    pelbench::CallCounts counts = pelbench::stopCounting();
    uint64_t instructionCount = 0;
    if (instructions.available())
    {
        instructions.start();
        for (int i = 0; i < kCounted && ok; ++i)
            ok = caller.read(random.offset(kHotBytes, k4K), k4K) == STATUS_SUCCESS;
        instructionCount = instructions.stop();
    }
    if (e)
        e->env.acquireSpinFlag = g_engineAcquire;
    if (!ok || diskReads(kCachedDisk) != reads)
    {
        results.note("the per-hit counts were not taken: a read failed or missed");
        return;
    }
    pelbench::Row row;
    row.name = "counted_hits_4k";
    row.opsPerSecond = kCounted;
    results.addRow(row);
    // Each count of the counted hits, shown as count / hits.
    auto perHit = [&results](const char *name, uint64_t count, Aim aim) {
        char shown[48];
        std::snprintf(shown, sizeof(shown), "%llu / %d", static_cast<unsigned long long>(count), kCounted);
        results.ratio(name, {"counted_hits_4k"}, double(count) / kCounted, shown, "", aim, 0);
    };
    perHit("heap allocations per 4 KiB hit (whole process)", counts.allocations, Aim::AtMost);
    perHit("mutex acquisitions per 4 KiB hit (whole process)", counts.locks, Aim::AtMost);
    perHit("spin lock acquisitions per 4 KiB hit (whole process)", counts.spinLocks, Aim::Info);
    perHit("  of them framework spin locks (WdfSpinLockAcquire)", counts.frameworkSpinLocks, Aim::Info);
    perHit("engine spin flag acquisitions per 4 KiB hit", counts.engineFlags, Aim::Info);
    if (instructions.available())
    {
        char shown[32];
        std::snprintf(shown, sizeof(shown), "%.0f", double(instructionCount) / kCounted);
        results.ratio("instructions per 4 KiB hit (sending thread, user mode)", {"counted_hits_4k"},
                      double(instructionCount) / kCounted, shown, "", Aim::AtMost, 8000);
    }
    else
    {
        results.note("instructions per 4 KiB hit not measured: " + instructions.whyNot());
    }
}

// ---- ratios ----

void addRatios(pelbench::Results &r)
{
    // Threaded rows come back named by their thread count.
    auto threads = [](int n) { return "stack_hit_4k_threads/threads:" + std::to_string(n); };
    r.rateRatio("64 KiB seq hit throughput / memcpy", "stack_hit_64k_seq", "memcpy_64k_seq", Aim::AtLeast,
                0.7);
    r.rateRatio("64 KiB page cache pread throughput / memcpy", "pagecache_pread_64k_seq", "memcpy_64k_seq");
    r.timeRatio("4 KiB random hit latency / page cache pread", "stack_hit_4k_random",
                "pagecache_pread_4k_random", Aim::AtMost, 1.2);
    r.timeRatio("4 KiB random hit latency / memcpy", "stack_hit_4k_random", "memcpy_4k_random", Aim::AtMost,
                5);
    r.timeRatio("uncached rotating 4 KiB / 4 KiB hit (speed-up)", "uncached_rotating_4k_random",
                "stack_hit_4k_random", Aim::AtLeast, 20);
    r.timeRatio("uncached rotating 64 KiB seq / 64 KiB seq hit", "uncached_rotating_64k_seq",
                "stack_hit_64k_seq");
    r.timeRatio("uncached RAM 4 KiB / 4 KiB hit (speed-up)", "uncached_ram_4k_random", "stack_hit_4k_random");
    r.timeRatio("4 KiB hit on the main thread / on another thread", "stack_hit_4k_random_main_thread",
                "stack_hit_4k_random");
    r.timeRatio("uncached RAM 4 KiB, disk inline / disk thread", "uncached_ram_inline_4k_random",
                "uncached_ram_4k_random");
    r.timeRatio("4 KiB hit / uncached RAM 4 KiB, disk inline", "stack_hit_4k_random",
                "uncached_ram_inline_4k_random");
    // A miss against the uncached read plus one line fill (a 64 KiB uncached read).
    const pelbench::Row *miss = r.row("stack_miss_4k");
    const pelbench::Row *plain = r.row("uncached_ram_4k_random");
    const pelbench::Row *fill = r.row("uncached_ram_64k_random");
    if (miss && plain && fill)
        r.ratio("4 KiB miss / (uncached 4 KiB + 64 KiB line fill)",
                {"stack_miss_4k", "uncached_ram_4k_random", "uncached_ram_64k_random"},
                miss->nsPerOp() / (plain->nsPerOp() + fill->nsPerOp()), pelbench::formatTime(miss->nsPerOp()),
                pelbench::formatTime(plain->nsPerOp() + fill->nsPerOp()), Aim::AtMost, 1.0);
    r.timeRatio("4 KiB over 2x the cache / uncached RAM 4 KiB", "stack_ws2x_4k_random",
                "uncached_ram_4k_random");
    r.timeRatio("70/30 read/write mix / same mix uncached (RAM)", "stack_mix70_4k", "uncached_ram_mix70_4k");
    r.rateRatio("user-mode 64 KiB seq hit / page cache pread", "user_hit_64k_seq", "pagecache_pread_64k_seq",
                Aim::AtLeast, 0.4);
    r.timeRatio("user-mode 4 KiB random hit / page cache pread", "user_hit_4k_random",
                "pagecache_pread_4k_random", Aim::AtMost, 5);
    r.rateRatio("user-mode 4 KiB hits, 4 threads / 1 thread (throughput)", "user_hit_4k_random_4threads",
                "user_hit_4k_random", Aim::AtLeast, 3);
    r.rateRatio("user-mode 4 KiB hits, 4 programs / 1 (throughput)", "user_hit_4k_random_4processes",
                "user_hit_4k_random");
    r.timeRatio("user-mode 4 KiB random hit, program / host's own thread", "user_hit_4k_random",
                "user_hit_4k_random_in_host");
    r.timeRatio("user-mode 4 KiB random hit / 4 KiB hit in the stack", "user_hit_4k_random",
                "stack_hit_4k_random");

    // Scaling of hits with threads: throughput against one thread. The limit is where a doubling of
    // threads gains less than 10 %.
    const pelbench::Row *one = r.row(threads(1));
    int limit = 0;
    double previous = one ? one->opsPerSecond : 0;
    for (int n : {2, 4, 8})
    {
        const pelbench::Row *row = r.row(threads(n));
        if (!one || !row || one->opsPerSecond <= 0)
            continue;
        r.ratio("4 KiB hits, " + std::to_string(n) + " threads / 1 thread (throughput)",
                {threads(1), threads(n)}, row->opsPerSecond / one->opsPerSecond,
                pelbench::formatOps(row->opsPerSecond), pelbench::formatOps(one->opsPerSecond),
                n == 8 ? Aim::AtLeast : Aim::Info, n == 8 ? 4.0 : 0);
        if (!limit && row->opsPerSecond < previous * 1.1)
            limit = n;
        previous = row->opsPerSecond;
    }
    if (one && one->status == pelbench::kMeasured)
    {
        r.note(limit
                   ? "hits stop scaling at " + std::to_string(limit) +
                         " threads (less than 10 % more than at " + std::to_string(limit / 2) +
                         "): from there the requests of one disk wait on each other, first on the "
                         "engine's spin flag (once a hit, held for the engine's bookkeeping only), then on "
                         "what every request of the disk passes through: its framework queue's lock and the "
                         "device's counts of requests in flight"
                   : "hits still scale at 8 threads (each doubling gains 10 % or more)");
        // Amdahl's law from the 8-thread speed-up: the share of a hit that runs one at a time, and the
        // throughput no number of threads can pass.
        if (const pelbench::Row *eight = r.row(threads(8)); eight && one->opsPerSecond > 0)
        {
            double speedup = eight->opsPerSecond / one->opsPerSecond;
            double serial = (8.0 / speedup - 1.0) / 7.0;
            if (serial > 0 && serial < 1)
            {
                char text[160];
                std::snprintf(
                    text, sizeof(text),
                    "serial share of a hit from the 8-thread speed-up: %.0f %%, so hits top out near %s",
                    serial * 100, pelbench::formatOps(one->opsPerSecond / serial).c_str());
                r.note(text);
            }
        }
    }
    for (int n : {1, 2, 4, 8})
        if (const pelbench::Row *row = r.row(threads(n)))
            r.setContext("hit throughput, " + std::to_string(n) + " threads",
                         pelbench::formatOps(row->opsPerSecond));
}

} // namespace

int main(int argc, char **argv)
{
    if (argc == 2 && std::strcmp(argv[1], "--probe") == 0)
        return runProbe();
    if (argc >= 2 && std::strcmp(argv[1], "--user-reads") == 0)
        return runUserReads(argc, argv);
    std::string resultsPath = pelbench::takeResultsArgument(&argc, argv);
    benchmark::Initialize(&argc, argv);

    pelbench::Results results("whole stack (class driver, filter, engine, device I/O, simulated disk)");
    int probe = probeInChild(argv[0], std::chrono::seconds(60));
    results.setContext("cached path", probe == kProbeCached ? std::string("cached")
                                                            : std::string("not cached: ") + probeText(probe));

    Bench bench;
    g = &bench;
    bench.pc =
        std::make_unique<Pc>("stack", std::vector<plat::machine::DiskRequest>{{"hdd", kCachedDiskBytes},
                                                                              {"hdd", kPlainDiskBytes},
                                                                              {"hdd", kPlainDiskBytes},
                                                                              {"hdd", kPlainDiskBytes}});
    if (!bench.pc->booted() || !bench.pc->filter(kCachedDisk) ||
        !writePattern(bench.pc->disk(kCachedDisk), kCachedDiskBytes) ||
        !writePattern(bench.pc->disk(kRamDisk), kPlainDiskBytes) ||
        !writePattern(bench.pc->disk(kRotatingDisk), kPlainDiskBytes) ||
        !writePattern(bench.pc->disk(kInlineDisk), kPlainDiskBytes))
    {
        std::fprintf(stderr, "the simulated PC could not be set up: %s\n", bench.pc->error().c_str());
        return 1;
    }
    bench.cached = probe == kProbeCached;
    if (!measureMemory(*bench.pc, results))
        bench.cached = false;
    bench.pc->disk(kInlineDisk).setCompletionMode(plat::storage::CompletionMode::Inline);
    bench.pc->disk(kRotatingDisk)
        .setLatency(
            plat::storage::LatencyModel::rotating(kSeekMs * plat::kTicksPerMillisecond, kRpm, kTransferMBps));

    // The same bytes for memcpy and the page cache file; the file is read twice so it is cached.
    bench.memory.resize(kHotBytes);
    fillPattern(bench.memory.data(), 0, kHotBytes);
    bench.pageCacheFile = fs::temp_directory_path() / ("pelmora-pagecache-" + std::to_string(getpid()));
    {
        std::ofstream file(bench.pageCacheFile, std::ios::binary);
        file.write(reinterpret_cast<const char *>(bench.memory.data()), std::streamsize(kHotBytes));
    }
    bench.pageCacheFd = open(bench.pageCacheFile.c_str(), O_RDONLY);
    std::vector<UCHAR> scratch(1 << 20);
    for (int pass = 0; pass < 2; ++pass)
        for (off_t offset = 0; offset < off_t(kHotBytes); offset += off_t(scratch.size()))
            if (pread(bench.pageCacheFd, scratch.data(), scratch.size(), offset) < 0)
                break;

    results.setContext("L1", "64 MiB, 64 KiB lines (1024)");
    results.setContext("working sets",
                       "hits: 32 MiB; twice the cache: 128 MiB; misses: a new line each read");
    results.setContext(
        "RAM disk",
        "disk image on tmpfs (/dev/shm), no latency model, completing on the disk's "
        "completion thread (the cached disk too); the \"inline\" one completes in the caller's thread");
    results.setContext("rotating disk model",
                       "seek " + std::to_string(kSeekMs) + " ms x distance / capacity + half a rotation at " +
                           std::to_string(kRpm) + " rpm (4.17 ms) + transfer at " +
                           std::to_string(kTransferMBps) + " MB/s; 64 MiB disk, reads over its first 32 MiB");
    results.setContext("page cache file", bench.pageCacheFile.string() + " (32 MiB, read twice before)");

    registerBenchmarks();
    startWatchdog();
    pelbench::CollectingReporter reporter(&results);
    // On a thread of its own: on a process's main thread every kernel-stack query of the platform
    // (the driver makes several per request) costs a parse of /proc/self/maps. The main-thread row
    // shows what that costs.
    std::thread runner([&reporter] { benchmark::RunSpecifiedBenchmarks(&reporter); });
    runner.join();
    if (results.row("stack_hit_4k_random"))
    {
        benchmark::RegisterBenchmark("stack_hit_4k_random_main_thread", [](benchmark::State &s) {
            stackRandom(s, kCachedDisk, k4K, kHotBytes, true);
        })->UseRealTime();
        benchmark::RunSpecifiedBenchmarks(&reporter, "^stack_hit_4k_random_main_thread/");
    }

    // A cached row that the cache did not serve is judged as such.
    for (const char *row :
         {"stack_hit_4k_random", "stack_hit_64k_seq", "stack_miss_4k", "stack_ws2x_4k_random",
          "stack_mix70_4k", "user_hit_4k_random", "user_hit_64k_seq", "user_hit_4k_random_4threads",
          "user_hit_4k_random_4processes", "user_hit_4k_random_in_host", "user_hit_64k_seq_in_host",
          "stack_hit_4k_threads/threads:1", "stack_hit_4k_threads/threads:2",
          "stack_hit_4k_threads/threads:4", "stack_hit_4k_threads/threads:8"})
    {
        pelbench::Row *r = results.row(row);
        if (r && !bench.cached)
            results.markRow(row, pelbench::kNotCached);
        else if (r && (r->note.rfind("not all hits", 0) == 0 || r->note.rfind("not all misses", 0) == 0))
            results.markRow(row, r->note);
    }
    addRatios(results);
    countPerHit(results);

    close(bench.pageCacheFd);
    std::error_code ignored;
    fs::remove(bench.pageCacheFile, ignored);
    pelbench::stopBenchCaching(bench.pc->driver());
    bench.pc.reset();

    return pelbench::publishResults(results, resultsPath);
}
