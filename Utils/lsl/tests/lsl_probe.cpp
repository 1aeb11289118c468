// A program that loads PelmoraLSL.dll (its path is the first argument) and binds it by ordinal, as
// an importer does, then runs commands, one per line, answering one line each:
//   init | open | close | uninit | count      the call's result
//   write <type> <text>                       LSL_write_log of the text's bytes
//   read <mode>                               "null", or "<sequence> <previous> <type> <text>"
//   burst <writer> <count>                    count entries of writer (its type) with counters
//                                             0.., each payload a pattern of writer and counter
//   watch                                     reads while others write, until a "stop" line;
//                                             answers with what it checked (see watch())
//   at <year> <month> <day> <hour> <minute> <second>   the time of day (virtual clock)
//   hold | let                                takes the log's mutex and keeps it | releases it
#include "lsl.h"
#include "windows.h"

#include "plat/clock.h"
#include "plat/testing/ordinal_probe.h"

#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <optional>
#include <sstream>
#include <string>

#include <dlfcn.h>
#include <poll.h>
#include <unistd.h>

namespace
{

struct Library
{
    INT (*initialize)();
    INT (*uninitialize)();
    INT (*entryCount)();
    INT (*write)(const void *, UINT32, UINT32);
    const LSL_ENTRY *(*read)(UINT32);
    INT (*open)();
    INT (*close)();
};

Library load(const char *path)
{
    const PEL_ORDINAL_EXPORT *table = plat::loadOrdinalTable(path);
    Library lib;
    plat::bindOrdinal(table, 1, lib.initialize);
    plat::bindOrdinal(table, 2, lib.uninitialize);
    plat::bindOrdinal(table, 3, lib.entryCount);
    plat::bindOrdinal(table, 4, lib.write);
    plat::bindOrdinal(table, 5, lib.read);
    plat::bindOrdinal(table, 6, lib.open);
    plat::bindOrdinal(table, 7, lib.close);
    return lib;
}

// Lines from standard input without a buffer of their own, so a poll sees what is still to come.
std::optional<std::string> readLine()
{
    std::string line;
    char c;
    for (;;)
    {
        ssize_t n = ::read(0, &c, 1);
        if (n <= 0)
            return line.empty() ? std::nullopt : std::optional<std::string>(line);
        if (c == '\n')
            return line;
        line += c;
    }
}

bool inputWaiting()
{
    pollfd input{0, POLLIN, 0};
    return ::poll(&input, 1, 0) > 0;
}

void reply(const std::string &text)
{
    std::string line = text + "\n";
    if (::write(1, line.data(), line.size()) < 0)
        ::_exit(4);
}

void pattern(UCHAR (&payload)[LSL_PAYLOAD_BYTES], UINT32 writer, UINT32 counter)
{
    std::memcpy(payload, &writer, 4);
    std::memcpy(payload + 4, &counter, 4);
    for (size_t k = 8; k < LSL_PAYLOAD_BYTES; ++k)
        payload[k] = static_cast<UCHAR>(counter + writer * 31 + k);
}

bool validBcd(UCHAR b, int high)
{
    return (b >> 4) <= 9 && (b & 15) <= 9 && (b >> 4) * 10 + (b & 15) <= high;
}

// An entry as some writer's burst made it, whole.
bool whole(const LSL_ENTRY &e, UINT32 &writer, UINT32 &counter)
{
    std::memcpy(&writer, e.payload, 4);
    std::memcpy(&counter, e.payload + 4, 4);
    UCHAR expected[LSL_PAYLOAD_BYTES];
    pattern(expected, writer, counter);
    return e.type == static_cast<UCHAR>(writer) && e.zero == 0 &&
           std::memcmp(expected, e.payload, sizeof(expected)) == 0 && e.time[7] == 0 &&
           validBcd(e.time[2], 12) && validBcd(e.time[3], 31) && validBcd(e.time[4], 23) &&
           validBcd(e.time[5], 59) && validBcd(e.time[6], 59);
}

// One walk from the newest entry towards older ones, at most `limit` entries, holding the log's
// mutex so no writer moves under it. Checks that each entry is whole, that sequences fall by one,
// that each entry's previous index is where the next older one lies, and that each writer's
// counters fall by one from one of its entries to the next.
struct Walk
{
    size_t entries = 0;
    ULONG newestSequence = 0, lastSequence = 0;
    std::map<UINT32, UINT32> newestCounter, lowestCounter;
    std::string violation;
};

Walk walk(const Library &lib, HANDLE mutex, size_t limit)
{
    Walk w;
    WaitForSingleObject(mutex, INFINITE);
    const LSL_ENTRY *newer = lib.read(LSL_READ_NEWEST);
    uintptr_t base = 0;
    while (newer && w.violation.empty())
    {
        UINT32 writer, counter;
        if (!whole(*newer, writer, counter))
        {
            w.violation = "torn entry at sequence " + std::to_string(newer->sequence);
            break;
        }
        if (w.entries == 0)
            w.newestSequence = newer->sequence;
        else if (newer->sequence != w.lastSequence - 1)
            w.violation =
                "sequence " + std::to_string(newer->sequence) + " after " + std::to_string(w.lastSequence);
        if (w.lowestCounter.count(writer) && counter != w.lowestCounter[writer] - 1)
            w.violation = "writer " + std::to_string(writer) + " counter " + std::to_string(counter) +
                          " after " + std::to_string(w.lowestCounter[writer]);
        if (!w.newestCounter.count(writer))
            w.newestCounter[writer] = counter;
        w.lowestCounter[writer] = counter;
        w.lastSequence = newer->sequence;
        ++w.entries;
        if (w.entries >= limit)
            break;
        const LSL_ENTRY *older = lib.read(LSL_READ_OLDER);
        if (older)
        {
            if (!base)
                base = reinterpret_cast<uintptr_t>(older) -
                       sizeof(LSL_ENTRY) * static_cast<size_t>(newer->previousIndex);
            else if (reinterpret_cast<uintptr_t>(older) !=
                     base + sizeof(LSL_ENTRY) * static_cast<size_t>(newer->previousIndex))
                w.violation =
                    "previous index " + std::to_string(newer->previousIndex) + " is not the older entry";
        }
        newer = older;
    }
    ReleaseMutex(mutex);
    return w;
}

// Walks repeatedly while writers write, until told to stop; then one full walk. Answers
// "rounds=R entries=E newest=S oldest=O writer:<newest>-<lowest>..." or "violation <what>".
std::string watch(const Library &lib)
{
    HANDLE mutex = CreateMutexW(nullptr, FALSE, LSL_MUTEX_NAME);
    size_t rounds = 0;
    std::string violation;
    while (!inputWaiting() && violation.empty())
    {
        violation = walk(lib, mutex, 200).violation;
        ++rounds;
    }
    readLine(); // "stop"
    Walk full = walk(lib, mutex, LSL_ENTRY_COUNT + 1);
    if (violation.empty())
        violation = full.violation;
    const LSL_ENTRY *oldest = lib.read(LSL_READ_OLDEST);
    CloseHandle(mutex);
    if (!violation.empty())
        return "violation " + violation;
    std::ostringstream out;
    out << "rounds=" << rounds << " entries=" << full.entries << " newest=" << full.newestSequence
        << " oldest=" << (oldest ? oldest->sequence : 0) << " last=" << full.lastSequence;
    for (const auto &[writer, counter] : full.newestCounter)
        out << " " << writer << ":" << counter << "-" << full.lowestCounter[writer];
    return out.str();
}

void setTime(int year, unsigned month, unsigned day, int hour, int minute, int second)
{
    using namespace std::chrono;
    constexpr plat::Ticks kUnixEpoch = 116444736000000000LL;
    plat::Clock &clock = plat::Clock::get();
    clock.setMode(plat::Clock::Mode::Virtual);
    sys_days date{year_month_day{std::chrono::year(year), std::chrono::month(month), std::chrono::day(day)}};
    clock.setSystemTime(kUnixEpoch + date.time_since_epoch().count() * 86400 * plat::kTicksPerSecond +
                        ((hour * 60 + minute) * 60 + second) * plat::kTicksPerSecond);
}

} // namespace

int main(int argc, char **argv)
{
    if (argc < 2)
        return 1;
    Library lib = load(argv[1]);
    while (auto line = readLine())
    {
        std::istringstream in(*line);
        std::string command;
        in >> command;
        if (command == "init")
            reply(std::to_string(lib.initialize()));
        else if (command == "open")
            reply(std::to_string(lib.open()));
        else if (command == "close")
            reply(std::to_string(lib.close()));
        else if (command == "uninit")
            reply(std::to_string(lib.uninitialize()));
        else if (command == "count")
            reply(std::to_string(lib.entryCount()));
        else if (command == "write")
        {
            UINT32 type;
            std::string text;
            in >> type >> text;
            reply(std::to_string(lib.write(text.data(), static_cast<UINT32>(text.size()), type)));
        }
        else if (command == "read")
        {
            UINT32 mode;
            in >> mode;
            const LSL_ENTRY *e = lib.read(mode);
            reply(e ? std::to_string(e->sequence) + " " + std::to_string(e->previousIndex) + " " +
                          std::to_string(e->type) + " " +
                          std::string(reinterpret_cast<const char *>(e->payload),
                                      strnlen(reinterpret_cast<const char *>(e->payload), LSL_PAYLOAD_BYTES))
                    : "null");
        }
        else if (command == "burst")
        {
            UINT32 writer, count;
            in >> writer >> count;
            UCHAR payload[LSL_PAYLOAD_BYTES];
            for (UINT32 i = 0; i < count; ++i)
            {
                pattern(payload, writer, i);
                lib.write(payload, sizeof(payload), writer);
            }
            reply("done");
        }
        else if (command == "watch")
            reply(watch(lib));
        else if (command == "hold" || command == "let")
        {
            // Another process keeping the log's mutex, as anyone who may open it can.
            static HANDLE held = nullptr;
            if (!held)
                held = CreateMutexW(nullptr, FALSE, LSL_MUTEX_NAME);
            if (command == "hold")
                reply(held && WaitForSingleObject(held, INFINITE) == WAIT_OBJECT_0 ? "held" : "failed");
            else
                reply(ReleaseMutex(held) ? "ok" : "failed");
        }
        else if (command == "at")
        {
            int y, mo, d, h, mi, s;
            in >> y >> mo >> d >> h >> mi >> s;
            setTime(y, static_cast<unsigned>(mo), static_cast<unsigned>(d), h, mi, s);
            reply("ok");
        }
        else
            reply("unknown " + command);
    }
    return 0;
}
