// snapshot save|diff NAME: what a machine holds, kept under a name in its folder (snapshots/NAME.json),
// and what changed since: every registry key and value, the files and folders of C:, the first
// sector of each disk, the scheduled tasks and the event log's length. "What did it change" is the
// diff, one line per difference.
#include "pcsim/cli.h"

#include "plat/com/task_store.h"
#include "plat/hive.h"
#include "plat/machine/disks.h"
#include "plat/machine/folder.h"
#include "plat/win32/event_log.h"
#include "plat/wstr.h"

#include <nlohmann/json.hpp>

#include <cctype>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <set>

namespace fs = std::filesystem;

namespace pcsim
{
namespace
{

using Entries = std::map<std::string, std::string>; // what -> how it is, for one kind

// 64-bit FNV-1a. Passing an earlier result as hash carries on from it, so hashing "a" and then "b"
// gives the same as hashing "ab" at once; fileSummary relies on this to read in pieces. The cast
// matters because a signed char of 0x80 or more would otherwise flip the high bits as well. These
// values are stored in snapshots, so a change here makes unchanged files show up as different.
uint64_t fnv1a(const char *data, size_t size, uint64_t hash = 0xcbf29ce484222325ULL)
{
    for (size_t i = 0; i < size; ++i)
        hash = (hash ^ static_cast<unsigned char>(data[i])) * 0x100000001b3ULL;
    return hash;
}

// Pads to 16 digits, so 255 becomes "00000000000000ff". The buffer holds these digits and the
// closing zero.
std::string hex64(uint64_t value)
{
    char text[17];
    std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(value));
    return text;
}

// The space goes before every byte but the first, so 01 and AB give "01 ab" with no blank at the
// end. Four characters are enough for a space, two digits and the closing zero. A size of 0 gives
// an empty string.
std::string hexBytes(const UCHAR *data, size_t size)
{
    std::string text;
    char byte[4];
    for (size_t i = 0; i < size; ++i)
    {
        std::snprintf(byte, sizeof byte, i ? " %02x" : "%02x", data[i]);
        text += byte;
    }
    return text;
}

// A value as a person reads it: strings as text, numbers as numbers, the rest as hex (long data cut,
// with a hash of the whole so that any change still shows).
std::string describe(const plat::hive::Value &value)
{
    // The text made here is what compare sets side by side, so it begins with the type: a value
    // that goes from REG_SZ to REG_EXPAND_SZ with the same characters still shows as changed.
    const std::vector<UCHAR> &d = value.data;
    auto text = [&](size_t from, size_t chars) {
        std::wstring w(reinterpret_cast<const wchar_t *>(d.data()) + from, chars);
        return plat::wideToUtf8(w);
    };
    switch (value.type)
    {
    case REG_SZ:
    case REG_EXPAND_SZ:
    case REG_MULTI_SZ: {
        size_t chars = d.size() / sizeof(wchar_t);
        std::string s = text(0, chars);
        // Zero characters separate the strings of a multi_sz and would be invisible in the output,
        // so they become ';'. The terminator is part of the data and is shown the same way: "a"
        // and "b" in a multi_sz read "a;b;;".
        for (char &c : s)
            if (c == '\0')
                c = ';';
        return std::string(value.type == REG_SZ          ? "sz"
                           : value.type == REG_EXPAND_SZ ? "expand_sz"
                                                         : "multi_sz") +
               " \"" + s + "\"";
    }
    case REG_DWORD:
        // A number is read as such when the size fits its type. A REG_DWORD that holds just the
        // bytes 01 00 leaves the switch and is shown raw as "type 4 [01 00]". memcpy avoids
        // reading the byte buffer through a pointer of another type.
        if (d.size() == 4)
        {
            uint32_t v;
            std::memcpy(&v, d.data(), 4);
            return "dword " + std::to_string(v);
        }
        break;
    case REG_QWORD:
        if (d.size() == 8)
        {
            uint64_t v;
            std::memcpy(&v, d.data(), 8);
            return "qword " + std::to_string(v);
        }
        break;
    default:
        break;
    }
    // Up to 16 bytes are shown in full. For 20 bytes the text has the first 16, then " ... 20
    // bytes, " and a hash over all 20, so a change in the last four still alters it.
    std::string shown =
        "type " + std::to_string(value.type) + " [" + hexBytes(d.data(), std::min<size_t>(d.size(), 16));
    if (d.size() > 16)
        shown += " ... " + std::to_string(d.size()) + " bytes, " +
                 hex64(fnv1a(reinterpret_cast<const char *>(d.data()), d.size()));
    return shown + "]";
}

// Registry and Windows paths do not depend on case, so both sides are raised to upper case, one
// byte at a time. The length test comes first and keeps the loop inside text.
bool startsWithNoCase(std::string_view text, std::string_view prefix)
{
    if (text.size() < prefix.size())
        return false;
    for (size_t i = 0; i < prefix.size(); ++i)
        if (std::toupper(static_cast<unsigned char>(text[i])) !=
            std::toupper(static_cast<unsigned char>(prefix[i])))
            return false;
    return true;
}

// What every boot derives from the machine's hardware, as Windows does, and no program changed: the
// hardware description, the device instances with their driver keys, the mounted volumes and the
// built-in RPC service. A class key's own values (its filters) are not among them.
bool derivedAtBoot(std::string_view path, bool isKey)
{
    // The prefixes end in a backslash, so a key named RpcSsOther is not taken for RpcSs. For this
    // to match the top key of a subtree as well, walkRegistry passes keys with a backslash added.
    static const std::string_view subtrees[] = {"HKLM\\HARDWARE\\", "HKLM\\SYSTEM\\CurrentControlSet\\Enum\\",
                                                "HKLM\\SYSTEM\\MountedDevices\\",
                                                "HKLM\\SYSTEM\\CurrentControlSet\\Services\\RpcSs\\"};
    for (std::string_view subtree : subtrees)
        if (startsWithNoCase(path, subtree))
            return true;
    constexpr std::string_view classes = "HKLM\\SYSTEM\\CurrentControlSet\\Control\\Class\\";
    if (!startsWithNoCase(path, classes))
        return false;
    // {guid}\ (the key itself) or {guid}\NNNN\... (a device's driver key).
    std::string_view rest = path.substr(classes.size());
    // With no backslash left, the path is the Class key itself or a value directly in it, and it
    // is kept in the snapshot.
    size_t slash = rest.find('\\');
    if (slash == std::string_view::npos)
        return false;
    std::string_view below = rest.substr(slash + 1);
    // "{guid}\" given as a key is left out, and so is "{guid}\0000\DriverDesc", which starts with
    // a digit and has a backslash at position 4. The value "{guid}\UpperFilters" fails both tests
    // and is recorded, so a filter added by a program shows in the diff.
    return (isKey && below.empty()) ||
           (below.size() >= 5 && std::isdigit(static_cast<unsigned char>(below[0])) && below[4] == '\\');
}

// The Windows programs the machine puts in System32 at every boot.
bool systemProgram(std::string_view path)
{
    // The prefix is 20 characters long. Comparing the length first makes the test a match of the
    // whole name, so "sc.exe.bak" is not skipped, and it also keeps substr(20) inside the path.
    for (std::string_view name : {"sc.exe", "DiskPart.exe", "msiexec.exe"})
        if (path.size() == 20 + name.size() && startsWithNoCase(path, "C:\\Windows\\System32\\") &&
            startsWithNoCase(path.substr(20), name))
            return true;
    return false;
}

// Records a key, then its values, then goes down into its subkeys. key is relative to HKLM and
// empty at the root, which gets no entry of its own although its values do. A key's entry ends in
// a backslash, so a subkey and a value of the same name do not collide in the map. Below a derived
// key the walk goes on, because derivedAtBoot decides for each entry separately.
void walkRegistry(plat::hive::Hive &hive, const std::wstring &key, Entries *entries)
{
    const std::string shownKey = "HKLM" + (key.empty() ? std::string() : "\\" + plat::wideToUtf8(key));
    if (!key.empty() && !derivedAtBoot(shownKey + "\\", true))
        (*entries)[shownKey + "\\"] = "key";
    plat::hive::Value value;
    // The index runs from 0 until the hive answers with something other than STATUS_SUCCESS, which
    // is the end of the list. The subkeys below are listed the same way.
    for (ULONG i = 0; hive.enumerateValue(key, i, &value) == STATUS_SUCCESS; ++i)
    {
        std::string path =
            shownKey + "\\" + (value.name.empty() ? "(default)" : plat::wideToUtf8(value.name));
        if (!derivedAtBoot(path, false))
            (*entries)[path] = describe(value);
    }
    std::wstring name;
    for (ULONG i = 0; hive.enumerateKey(key, i, &name) == STATUS_SUCCESS; ++i)
        walkRegistry(hive, key.empty() ? name : key + L"\\" + name, entries);
}

// Content hash of a file; very large ones (sparse dump files) by their size, head and tail.
std::string fileSummary(const fs::path &file, uintmax_t size)
{
    // Files of up to 64 MiB are hashed whole, larger ones by their first and last 1 MiB. The
    // buffer is one piece long, so memory use does not grow with the file.
    constexpr uintmax_t kWhole = 64ULL << 20, kPiece = 1ULL << 20;
    std::ifstream in(file, std::ios::binary);
    std::vector<char> buffer(kPiece);
    // The hash starts from the size, so two large files with the same head and tail but different
    // lengths get different input.
    uint64_t hash = fnv1a(reinterpret_cast<const char *>(&size), sizeof size);
    // Reads up to the given number of bytes and carries the hash from piece to piece. It counts
    // what was really read and stops when a read brings nothing, so a file that got shorter since
    // its size was taken does not loop for ever.
    auto take = [&](uintmax_t bytes) {
        while (bytes && in)
        {
            in.read(buffer.data(), static_cast<std::streamsize>(std::min<uintmax_t>(bytes, kPiece)));
            hash = fnv1a(buffer.data(), static_cast<size_t>(in.gcount()), hash);
            bytes -= static_cast<uintmax_t>(in.gcount());
            if (!in.gcount())
                break;
        }
    };
    if (size <= kWhole)
        take(size);
    else
    {
        take(kPiece);
        // A short read leaves the stream in a failed state in which seekg would do nothing, so the
        // state is cleared first. For a file of 100 MiB the second piece then starts at byte
        // 103809024, which is 99 MiB.
        in.clear();
        in.seekg(static_cast<std::streamoff>(size - kPiece));
        take(kPiece);
    }
    return std::to_string(size) + " bytes, " + hex64(hash);
}

// Joins the parts with backslashes, so Windows/System32 becomes "C:\Windows\System32". This is the
// form systemProgram expects.
std::string windowsPath(const fs::path &relative)
{
    std::string text = "C:";
    for (const auto &part : relative)
        text += "\\" + part.string();
    return text;
}

// Gathers the five parts of a snapshot, each in a sorted map but for the event log, which is a
// bare count. A false return leaves snapshot as it was and puts the reason in error.
bool takeSnapshot(const fs::path &machine, nlohmann::json *snapshot, std::string *error)
{
    plat::machine::MachineConfig config;
    std::vector<plat::machine::MachineDisk> disks;
    if (!plat::machine::loadConfig(machine, &config, error) ||
        !plat::machine::loadDisks(machine, config, &disks, error))
        return false;

    Entries registry;
    {
        plat::hive::Hive hive(machine);
        // An empty text means that the registry could be read. A snapshot of a damaged one is
        // refused, because keys that could not be read would look like deleted ones in a later
        // diff.
        if (std::string why = hive.corruption(); !why.empty())
        {
            *error = "the registry cannot be read: " + why;
            return false;
        }
        walkRegistry(hive, L"", &registry);
    }

    Entries files;
    const fs::path drive = plat::machine::driveDir(machine, 'C');
    std::error_code ec;
    // The iterator does not go into symbolic links to folders by default, while is_directory
    // follows them, so such a link is recorded as a folder without its contents. Folders get a
    // backslash at the end, which tells them from files in the diff.
    for (auto it = fs::recursive_directory_iterator(drive, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec))
    {
        fs::path relative = it->path().lexically_relative(drive);
        if (it->is_directory(ec))
            files[windowsPath(relative) + "\\"] = "folder";
        else if (it->is_regular_file(ec) && !systemProgram(windowsPath(relative)))
            files[windowsPath(relative)] = fileSummary(it->path(), it->file_size(ec));
    }

    Entries sectors;
    for (size_t i = 0; i < disks.size(); ++i)
    {
        // The sector size comes from the disk's own identity, so the whole of LBA 0 is hashed
        // whether a sector has 512 or 4096 bytes.
        std::vector<char> sector(disks[i].identity.sectorSize);
        std::ifstream in(disks[i].image, std::ios::binary);
        in.read(sector.data(), static_cast<std::streamsize>(sector.size()));
        sectors["disk " + std::to_string(i) + " LBA 0"] = hex64(fnv1a(sector.data(), sector.size()));
    }

    Entries tasks;
    for (const nlohmann::json &task : plat::com::tasks::load(machine))
    {
        // The hash covers the whole task as dumped text, so a change in any field shows.
        // nlohmann's default object keeps its keys sorted, so the order of the fields in the
        // source does not matter.
        std::string text = task.dump();
        std::string name =
            task.contains("name") && task["name"].is_string() ? task["name"].get<std::string>() : "(unnamed)";
        tasks[name] = hex64(fnv1a(text.data(), text.size()));
    }

    std::vector<plat::win32::eventlog::Record> records;
    std::string why;
    plat::win32::eventlog::readRecords(machine, &records, &why);

    *snapshot = {{"registry", registry},
                 {"files", files},
                 {"disks", sectors},
                 {"tasks", tasks},
                 {"eventlog", records.size()}};
    return true;
}

// The name becomes part of a file name. With no slash allowed and no dot at the start, neither
// "a/b" nor ".." passes and the path stays inside the snapshots folder, while "v1.2-before" is
// accepted.
bool validName(const std::string &name)
{
    if (name.empty() || name.size() > 64 || name[0] == '.')
        return false;
    for (char c : name)
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '_' && c != '.')
            return false;
    return true;
}

fs::path snapshotFile(const fs::path &machine, const std::string &name)
{
    return machine / "snapshots" / (name + ".json");
}

// Prints the differences of one kind and adds their number to the running total. Going from {x=1,
// y=2} to {y=3, z=4} prints "- x", "~ y" and "+ z" and adds 3. What is gone or changed comes
// first, then what is new, both in key order. get throws when an entry is not a string, and
// snapshotCommand catches that.
void compare(std::ostream &out, const char *kind, const nlohmann::json &before, const nlohmann::json &now,
             size_t *differences)
{
    Entries a = before.is_object() ? before.get<Entries>() : Entries{};
    Entries b = now.get<Entries>();
    // The first pass goes over the old entries and finds the removed and changed ones. An equal
    // entry takes the continue and is not counted.
    for (const auto &[what, was] : a)
    {
        auto it = b.find(what);
        if (it == b.end())
            out << kind << " - " << what << " = " << was << "\n";
        else if (it->second != was)
            out << kind << " ~ " << what << " = " << was << " -> " << it->second << "\n";
        else
            continue;
        ++*differences;
    }
    for (const auto &[what, is] : b)
        if (!a.count(what))
        {
            out << kind << " + " << what << " = " << is << "\n";
            ++*differences;
        }
}

} // namespace

int snapshotCommand(Context &context)
{
    const std::vector<std::string> &args = context.args;
    if (args.size() != 2 || (args[0] != "save" && args[0] != "diff"))
        return usageError(context, "snapshot: save NAME or diff NAME");
    const std::string &name = args[1];
    if (!validName(name))
        return usageError(context, "snapshot: a NAME is letters, digits, '-', '_' and '.', up to 64");
    nlohmann::json now;
    std::string error;
    // Both save and diff need the present state, so it is taken before the stored file is looked
    // at.
    if (!takeSnapshot(context.machine, &now, &error))
        return failure(context, error);
    const fs::path file = snapshotFile(context.machine, name);
    std::error_code ec;
    if (args[0] == "save")
    {
        // The result in ec is not looked at here: if the folder cannot be made, opening the
        // temporary file fails and the check below reports it.
        fs::create_directories(file.parent_path(), ec);
        // The text goes to NAME.json.new first and is then renamed over NAME.json. A write that
        // fails part way leaves an earlier snapshot of that name as it was. The inner block closes
        // the stream before the rename.
        const fs::path temporary = file.string() + ".new";
        {
            std::ofstream outFile(temporary, std::ios::trunc);
            outFile << now.dump(1) << "\n";
            if (!outFile)
                return failure(context, "cannot write " + temporary.string());
        }
        fs::rename(temporary, file, ec);
        if (ec)
            return failure(context, "cannot write " + file.string() + ": " + ec.message());
        context.out << "Saved snapshot '" << name << "': " << now["registry"].size() << " registry entries, "
                    << now["files"].size() << " files and folders, " << now["disks"].size() << " disks, "
                    << now["tasks"].size() << " tasks, " << now["eventlog"].get<size_t>()
                    << " event-log records.\n";
        return kExitOk;
    }
    std::ifstream in(file);
    if (!in)
        return failure(context, "no snapshot '" + name + "' (pcsim snapshot save " + name + " makes one)");
    // The false argument makes a syntax error come back as a discarded value and not as an
    // exception, so both it and JSON of another shape end in the same message.
    nlohmann::json before = nlohmann::json::parse(in, nullptr, false);
    if (before.is_discarded() || !before.is_object())
        return failure(context, "the snapshot " + file.string() + " does not parse");
    size_t differences = 0;
    try
    {
        // Pairs the key in the JSON with the label printed before each line, and sets the order of
        // the kinds in the output. A new map in takeSnapshot has to be added here too, or its
        // changes stay out of the diff.
        static const std::pair<const char *, const char *> kinds[] = {
            {"registry", "registry"}, {"files", "file"}, {"disks", "disk"}, {"tasks", "task"}};
        // A kind that the stored snapshot lacks is read as an empty object, so all its present
        // entries are listed as new.
        for (const auto &[key, label] : kinds)
            compare(context.out, label, before.value(key, nlohmann::json::object()), now[key], &differences);
    }
    catch (const nlohmann::json::exception &)
    {
        // The comparison prints as it goes, so lines of earlier kinds may already be out when this
        // failure is reported.
        return failure(context, "the snapshot " + file.string() + " is not one pcsim wrote");
    }
    // The log is compared by length alone and makes at most one difference: going from 10 to 14
    // records prints one line and adds 1. A stored snapshot without the number counts as 0
    // records.
    size_t wasLogged = before.value("eventlog", size_t{0}), logged = now["eventlog"].get<size_t>();
    if (logged != wasLogged)
    {
        context.out << "eventlog ~ " << wasLogged << " -> " << logged << " records\n";
        ++differences;
    }
    context.out << (differences ? std::to_string(differences) + " differences" : "no differences")
                << " since '" << name << "'.\n";
    // The exit code is kExitOk whether or not anything changed, so a script that wants to know has
    // to read the last line of the output.
    return kExitOk;
}

} // namespace pcsim
