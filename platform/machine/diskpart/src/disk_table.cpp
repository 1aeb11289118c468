/*
 * Parses script lines into commands, and edits a disk's partition table in memory. load() comes
 * first: it turns the MBR entries and logical drives, or the GPT entries, into one sorted list and
 * keeps sector 0 and the GPT layout beside it. create(), remove() and extend() change only that
 * list, taking partition numbers as positions in it, so a number can mean another partition after
 * a create or remove. writes() and cleanWrites() return sectors for the caller to put on the disk;
 * no method here writes to it.
 */
#include "plat/diskpart/disk_table.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstring>
#include <sstream>
#include <utility>

namespace plat::diskpart
{
namespace
{

using plat::storage::kPartitionExtended;
using plat::storage::kPartitionExtendedLba;

// Splits on whitespace and lower-cases, so "SELECT  Disk 1" gives "select", "disk", "1". A blank
// line gives an empty list.
std::vector<std::string> words(const std::string &line)
{
    std::vector<std::string> out;
    std::istringstream in(line);
    for (std::string w; in >> w;)
    {
        std::transform(w.begin(), w.end(), w.begin(), [](unsigned char c) { return std::tolower(c); });
        out.push_back(w);
    }
    return out;
}

// Accepts text only if all of it is digits of the base and the value is at most max. "12x" fails
// because parsing stops early, and so does "0x07" in base 16; a sign is refused too. *value may be
// changed even when the result is false.
bool number(const std::string &text, int base, uint64_t max, uint64_t *value)
{
    if (text.empty())
        return false;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), *value, base);
    return ec == std::errc() && end == text.data() + text.size() && *value <= max;
}

uint32_t le32(const uint8_t *p)
{
    // The top byte is widened before its shift, since a value of 0x80 or more would not fit a
    // signed int.
    return p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24;
}

} // namespace

// Callers tell a blank or "rem" line from a bad one by *error, because both return nullopt.
std::optional<Command> parseLine(const std::string &line, std::string *error)
{
    error->clear();
    std::vector<std::string> w = words(line);
    if (w.empty() || w[0] == "rem")
        return std::nullopt;
    Command c;
    auto bad = [&](const char *why) {
        *error = why;
        return std::nullopt;
    };
    if (w[0] == "select" && w.size() == 3 && (w[1] == "disk" || w[1] == "partition"))
    {
        c.kind = w[1] == "disk" ? Command::SelectDisk : Command::SelectPartition;
        // Handled apart because number() takes no sign. It is accepted for disks and partitions
        // alike.
        if (w[2] == "-1")
        {
            c.number = -1;
            return c;
        }
        uint64_t n = 0;
        if (!number(w[2], 10, 1u << 20, &n))
            return bad("The arguments specified for this command are not valid.");
        c.number = static_cast<long long>(n);
        return c;
    }
    if (w[0] == "create" && w.size() >= 3 && w[1] == "partition" && w[2] == "primary")
    {
        c.kind = Command::CreatePrimary;
        for (size_t i = 3; i < w.size(); ++i)
        {
            uint64_t v = 0;
            // Options come in either order, each at most once and never zero; a repeat falls
            // through to the refusal. The cap of 2^40 megabytes leaves room for create() to shift
            // the size left by 20 bits without overflowing 64.
            if (w[i].rfind("size=", 0) == 0 && !c.sizeMb && number(w[i].substr(5), 10, 1ull << 40, &v) && v)
                c.sizeMb = v;
            else if (w[i].rfind("id=", 0) == 0 && !c.id && number(w[i].substr(3), 16, 0xFF, &v) && v)
                c.id = static_cast<uint8_t>(v);
            else
                return bad("The arguments specified for this command are not valid.");
        }
        return c;
    }
    if (w[0] == "delete" && w.size() >= 2 && w[1] == "partition" &&
        (w.size() == 2 || (w.size() == 3 && w[2] == "override")))
    {
        c.kind = Command::Delete;
        return c;
    }
    if (w[0] == "extend" && w.size() == 1)
    {
        c.kind = Command::Extend;
        return c;
    }
    if (w[0] == "clean" && w.size() == 1)
    {
        c.kind = Command::Clean;
        return c;
    }
    return bad("The command is not known.");
}

bool DiskTable::load(const plat::storage::SectorReader &read, uint64_t sectors, uint32_t sectorSize,
                     std::string *error)
{
    entries_.clear();
    sectors_ = sectors;
    sectorSize_ = sectorSize;
    gpt_ = initialised_ = false;
    // The code below uses fixed offsets up to byte 511 of sector 0, so smaller sectors cannot be
    // handled.
    if (sectorSize < 512 || sectors < 2)
    {
        *error = "The disk has no usable size.";
        return false;
    }
    sector0_.assign(sectorSize, 0);
    // The caller's reader is wrapped to keep a copy of sector 0 as it passes. Without that copy
    // writes() would lose the boot code and disk signature, and the slot loop below would have
    // nothing to parse.
    auto table = plat::storage::readPartitionTable(
        [&](uint64_t lba, uint32_t count, uint8_t *out) {
            if (!read(lba, count, out))
                return false;
            if (lba == 0)
                std::memcpy(sector0_.data(), out, sectorSize_);
            return true;
        },
        sectors, sectorSize);
    if (!table)
    {
        *error = "The disk cannot be read.";
        return false;
    }
    // A raw disk is a success with an empty list; initialised_ stays false, which makes create()
    // build a fresh MBR.
    if (table->style == plat::storage::TableStyle::Raw)
        return true;
    initialised_ = true;
    if (!table->usable)
    {
        *error = "The partition table of the disk is not usable: " + table->fault + ".";
        return false;
    }
    if (table->style == plat::storage::TableStyle::Gpt)
    {
        gpt_ = true;
        gptLayout_ = table->gpt;
        for (const plat::storage::GptPartition &p : gptLayout_.partitions)
        {
            Entry e;
            e.kind = Entry::Gpt;
            e.first = p.firstLba;
            // lastLba is inclusive: 2048 to 4095 is 2048 sectors.
            e.count = p.lastLba - p.firstLba + 1;
            e.gpt = p;
            entries_.push_back(e);
        }
        sort();
        return true;
    }
    // Entries are taken from the raw sector so that each keeps its slot, and writes() puts it back
    // there whatever its number in the list. Slot 2, for instance, starts at byte 446 + 32 = 478.
    // A type of 0 marks an empty slot.
    for (int slot = 0; slot < 4; ++slot)
    {
        const uint8_t *raw = &sector0_[446 + 16 * slot];
        if (raw[4] == 0)
            continue;
        Entry e;
        e.slot = slot;
        e.type = raw[4];
        e.active = raw[0] == 0x80;
        e.first = le32(raw + 8);
        e.count = le32(raw + 12);
        e.kind = e.type == kPartitionExtended || e.type == kPartitionExtendedLba ? Entry::Container
                                                                                 : Entry::Primary;
        entries_.push_back(e);
    }
    // Logical drives keep slot -1, so create() does not count them against the four MBR slots.
    for (const plat::storage::LogicalDrive &d : table->logical)
    {
        Entry e;
        e.kind = Entry::Logical;
        e.type = d.type;
        e.first = d.firstSector;
        e.count = d.sectorCount;
        e.ebr = d.ebrLba;
        entries_.push_back(e);
    }
    sort();
    return true;
}

void DiskTable::sort()
{
    std::stable_sort(entries_.begin(), entries_.end(),
                     [](const Entry &a, const Entry &b) { return a.first < b.first; });
}

// Relies on entries_ being sorted. The container counts as occupied space, and its logical drives
// are skipped. On MBR disks the end is capped because an entry stores its start and length in 32
// bits.
std::vector<std::pair<uint64_t, uint64_t>> DiskTable::topLevelGaps() const
{
    const uint64_t align = (1u << 20) / sectorSize_;
    uint64_t start = gpt_ ? gptLayout_.firstUsableLba : align;
    uint64_t end = gpt_ ? gptLayout_.lastUsableLba + 1 : std::min<uint64_t>(sectors_, UINT32_MAX);
    std::vector<std::pair<uint64_t, uint64_t>> gaps;
    uint64_t at = start;
    auto gap = [&](uint64_t to) {
        // Rounds the start up to a megabyte: with 512-byte sectors align is 2048, so a run free
        // from 2049 starts at 4096. The run's end is not rounded, and a run that rounding uses up
        // is dropped.
        uint64_t first = (at + align - 1) / align * align;
        if (to > first)
            gaps.emplace_back(first, to);
    };
    for (const Entry &e : entries_)
    {
        if (e.kind == Entry::Logical)
            continue;
        gap(std::min(e.first, end));
        at = std::max(at, e.first + e.count);
    }
    gap(end);
    return gaps;
}

// Unlike topLevelGaps(), this does not round starts, begins at sector 1 on MBR disks and also
// looks inside the container. create() does not use it.
std::vector<std::pair<uint64_t, uint64_t>> DiskTable::freeExtents() const
{
    if (!initialised_)
        return {};
    const uint64_t smallest = (1u << 20) / sectorSize_;
    std::vector<std::pair<uint64_t, uint64_t>> out;
    auto walk = [&](uint64_t from, uint64_t to, bool inside, uint64_t containerFirst, uint64_t containerEnd) {
        uint64_t at = from;
        for (const Entry &e : entries_)
        {
            const bool logical = e.kind == Entry::Logical;
            if (logical != inside || (inside && (e.first < containerFirst || e.first >= containerEnd)))
                continue;
            // A logical drive's space begins at its record, which lies apart from its data, so the
            // record is not reported as free.
            const uint64_t begins = logical ? e.ebr : e.first;
            if (begins > at && begins - at >= smallest)
                out.emplace_back(at, begins);
            at = std::max(at, e.first + e.count);
        }
        if (to > at && to - at >= smallest)
            out.emplace_back(at, to);
    };
    walk(gpt_ ? gptLayout_.firstUsableLba : 1,
         gpt_ ? gptLayout_.lastUsableLba + 1 : std::min<uint64_t>(sectors_, UINT32_MAX), false, 0, 0);
    // The search inside a container starts one megabyte in: with 512-byte sectors, a container at
    // 2048 is searched from 4096.
    for (const Entry &c : entries_)
        if (c.kind == Entry::Container)
            walk(c.first + smallest, c.first + c.count, true, c.first, c.first + c.count);
    // Runs inside the container were appended after the top-level ones, so order has to be
    // restored.
    std::sort(out.begin(), out.end());
    return out;
}

std::string DiskTable::create(std::optional<uint64_t> sizeMb, std::optional<uint8_t> id, uint32_t signature)
{
    if (gpt_ && id)
        return "The partition type id is for MBR disks; this disk is GPT.";
    if (!initialised_)
    {
        // A raw disk becomes an MBR disk, as DiskPart makes it on first use.
        sector0_.assign(sectorSize_, 0);
        for (int i = 0; i < 4; ++i)
            sector0_[440 + i] = static_cast<uint8_t>(signature >> (8 * i));
        sector0_[510] = 0x55;
        sector0_[511] = 0xAA;
        // This stays set even if a check further down refuses the partition; only the list is
        // untouched by a refusal.
        initialised_ = true;
    }
    int slot = -1;
    if (!gpt_)
    {
        bool used[4] = {};
        for (const Entry &e : entries_)
            if (e.slot >= 0)
                used[e.slot] = true;
        // Counting down leaves the lowest free slot: with 0 and 1 used, slot becomes 3, then 2.
        for (int i = 3; i >= 0; --i)
            if (!used[i])
                slot = i;
        if (slot < 0)
            return "The partition table is full: there is no room for another primary partition.";
    }
    else if (entries_.size() >= plat::storage::kGptEntries)
        return "The partition table is full.";
    const auto gaps = topLevelGaps();
    std::optional<std::pair<uint64_t, uint64_t>> chosen;
    // With a size, the first gap that is large enough is taken from its start: 100 MB needs 204800
    // sectors of 512 bytes. Without one, the largest gap is taken whole, the earliest among
    // equals.
    if (sizeMb)
    {
        const uint64_t want = (*sizeMb << 20) / sectorSize_;
        for (const auto &g : gaps)
            if (g.second - g.first >= want)
            {
                chosen = {g.first, g.first + want};
                break;
            }
    }
    else
        for (const auto &g : gaps)
            if (!chosen || g.second - g.first > chosen->second - chosen->first)
                chosen = g;
    // The second test refuses a size of zero, which fits any gap but yields an empty extent.
    if (!chosen || chosen->second <= chosen->first)
        return "There is not enough usable free space on the disk for the operation.";
    Entry e;
    e.first = chosen->first;
    e.count = chosen->second - chosen->first;
    if (gpt_)
    {
        e.kind = Entry::Gpt;
        e.gpt.firstLba = e.first;
        e.gpt.lastLba = e.first + e.count - 1;
        // The id is computed, not random: the same start and signature give the same id. For start
        // 2048 (0x800) and signature 2, the 16-bit parts are 0 and 0x0800, and Data4 begins 2, 8,
        // 0, 0, 2.
        e.gpt.id = GUID{0x50415254, static_cast<uint16_t>(e.first >> 16), static_cast<uint16_t>(e.first), {}};
        for (int i = 0; i < 8; ++i)
            e.gpt.id.Data4[i] = static_cast<uint8_t>(e.first >> (8 * i) ^ signature >> (i % 4 * 8));
    }
    else
    {
        e.kind = Entry::Primary;
        e.slot = slot;
        e.type = id ? *id : plat::storage::kPartitionNtfs;
    }
    entries_.push_back(e);
    sort();
    return "";
}

std::string DiskTable::remove(size_t number)
{
    if (number == 0 || number > entries_.size())
        return "There is no partition selected.";
    const Entry &e = entries_[number - 1];
    // Logical drives live inside the container, so it can go only after the last of them.
    if (e.kind == Entry::Container)
        for (const Entry &o : entries_)
            if (o.kind == Entry::Logical)
                return "The extended partition is not empty.";
    entries_.erase(entries_.begin() + static_cast<long>(number - 1));
    return "";
}

std::string DiskTable::extend(size_t number, uint64_t *count)
{
    if (number == 0 || number > entries_.size())
        return "There is no partition selected.";
    Entry &e = entries_[number - 1];
    uint64_t limit = 0;
    // A logical drive may grow to the container's end or to the record of the next logical drive,
    // whichever comes first. Stopping at that drive's data instead would overwrite its record.
    if (e.kind == Entry::Logical)
    {
        for (const Entry &c : entries_)
            if (c.kind == Entry::Container)
                limit = c.first + c.count;
        for (const Entry &o : entries_)
            if (o.kind == Entry::Logical && o.first > e.first)
                limit = std::min(limit, o.ebr);
    }
    else
    {
        // Any other entry, the container included, grows up to the next top-level entry or the end
        // of usable space.
        limit = gpt_ ? gptLayout_.lastUsableLba + 1 : std::min<uint64_t>(sectors_, UINT32_MAX);
        for (const Entry &o : entries_)
            if (o.kind != Entry::Logical && o.first > e.first)
                limit = std::min(limit, o.first);
    }
    const uint64_t end = e.first + e.count;
    // Less than a megabyte is alignment slack, not space to grow into.
    if (limit <= end || limit - end < (1u << 20) / sectorSize_)
        return "There is not enough usable free space behind the partition to extend it.";
    // Growth takes all the space up to the limit: a partition at 2048 with its neighbour at 411648
    // ends up with 409600 sectors.
    e.count = limit - e.first;
    // writes() emits e.gpt and not first and count, so both must change together.
    if (e.kind == Entry::Gpt)
        e.gpt.lastLba = limit - 1;
    *count = e.count;
    return "";
}

std::vector<plat::storage::SectorWrite> DiskTable::writes() const
{
    std::vector<plat::storage::SectorWrite> out;
    if (gpt_)
    {
        plat::storage::GptLayout layout = gptLayout_;
        layout.partitions.clear();
        for (const Entry &e : entries_)
            layout.partitions.push_back(e.gpt);
        out = plat::storage::buildGpt(layout, sectors_, sectorSize_);
        // The protective MBR keeps its boot code.
        out.erase(std::remove_if(out.begin(), out.end(), [](const auto &w) { return w.lba == 0; }),
                  out.end());
        return out;
    }
    plat::storage::SectorWrite first{0, sector0_};
    // Clearing all four slots first makes removed partitions disappear; the rest of the sector is
    // kept.
    std::memset(&first.data[446], 0, 64);
    const Entry *container = nullptr;
    std::vector<plat::storage::LogicalDrive> drives;
    for (const Entry &e : entries_)
    {
        if (e.kind == Entry::Logical)
        {
            drives.push_back({e.type, e.ebr, e.first, e.count});
            continue;
        }
        if (e.kind == Entry::Container)
            container = &e;
        uint8_t *raw = &first.data[446 + 16 * e.slot];
        raw[0] = e.active ? 0x80 : 0;
        // The cylinder-head-sector fields get a fixed filler; the 32-bit sector numbers below
        // carry the real position.
        raw[1] = raw[5] = 0xFE;
        raw[2] = raw[6] = 0xFF;
        raw[3] = raw[7] = 0xFF;
        raw[4] = e.type;
        for (int i = 0; i < 4; ++i)
        {
            // Only the low 32 bits are stored, which is why topLevelGaps() and extend() cap MBR
            // space at UINT32_MAX.
            raw[8 + i] = static_cast<uint8_t>(e.first >> (8 * i));
            raw[12 + i] = static_cast<uint8_t>(e.count >> (8 * i));
        }
    }
    first.data[510] = 0x55;
    first.data[511] = 0xAA;
    out.push_back(std::move(first));
    if (container)
    {
        auto chain =
            plat::storage::buildLogicalChain(container->first, container->count, drives, sectorSize_);
        // If the chain cannot be built, nothing is returned, not even sector 0, so the caller
        // never gets an MBR without its logical drives.
        if (chain.empty())
            return {};
        for (auto &w : chain)
            out.push_back(std::move(w));
    }
    return out;
}

std::vector<plat::storage::SectorWrite> DiskTable::cleanWrites() const
{
    // The MBR or protective MBR and the GPT's primary table, and the backup table at the end.
    const uint32_t span = 2 + plat::storage::gptEntrySectors(sectorSize_);
    std::vector<plat::storage::SectorWrite> out;
    out.push_back({0, std::vector<uint8_t>(size_t{span} * sectorSize_, 0)});
    // The backup area is added only where it cannot overlap the first one. If the entry array
    // takes 32 sectors, span is 34 and a disk of 68 sectors or fewer gets just the first write.
    if (sectors_ > 2 * uint64_t{span})
        out.push_back({sectors_ - span, std::vector<uint8_t>(size_t{span} * sectorSize_, 0)});
    return out;
}

} // namespace plat::diskpart
