// Reading the machine's event log, and the texts of its records from their sources' message files.
#include "plat/win32/event_log.h"
#include "plat/win32/string_table.h"

#include "plat/drive_path.h"
#include "plat/hive.h"
#include "plat/wstr.h"
#include "regtypes.h"

#include <nlohmann/json.hpp>

#include <cerrno>
#include <cstring>
#include <cwctype>
#include <fstream>
#include <sstream>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace plat::win32::eventlog
{
namespace
{

// Reads a machine's event log back into records and turns a record into readable text. Reading
// takes the whole file under a shared lock and parses it line by line afterwards. For the text,
// the source's registry entry names one or more message files; the event ID selects a template in
// them, and the record's strings fill its placeholders. If no template is found, a general
// sentence carrying the ID, the source and the strings takes its place.
std::vector<uint8_t> unhex(const std::string &text)
{
    std::vector<uint8_t> bytes;
    // Setting bit 0x20 turns an uppercase letter into lowercase, so 'B' and 'b' both give 11, and
    // "1f" becomes 31.
    auto digit = [](char c) { return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10; };
    // Going by i + 1 drops a last digit without a partner instead of reading past the end.
    for (size_t i = 0; i + 1 < text.size(); i += 2)
        bytes.push_back(static_cast<uint8_t>(digit(text[i]) << 4 | digit(text[i + 1])));
    return bytes;
}

// A string value's text up to its first terminator.
std::wstring stringValue(const plat::hive::Value &value)
{
    // Sized in whole characters, so an odd last byte is ignored. Copying with memcpy avoids
    // reading the byte buffer through a pointer that may be misaligned.
    std::wstring text(value.data.size() / sizeof(wchar_t), L'\0');
    std::memcpy(text.data(), value.data.data(), text.size() * sizeof(wchar_t));
    if (size_t end = text.find(L'\0'); end != std::wstring::npos)
        text.resize(end);
    return text;
}

// The environment variables a message file's path uses, as the system expands them.
std::wstring expandSystemVariables(std::wstring path)
{
    auto upper = [](std::wstring text) {
        for (wchar_t &c : text)
            c = plat::upcase(c);
        return text;
    };
    // The search runs on an uppercase copy while the replacement goes into the original. That
    // works because upcasing goes character by character and keeps all positions. The copy is made
    // anew after a replacement, which shifts the rest of the text: "%SystemRoot%\x.dll" becomes
    // "C:\Windows\x.dll".
    for (std::wstring name : {L"%SYSTEMROOT%", L"%WINDIR%"})
        for (size_t at = 0; (at = upper(path).find(name, at)) != std::wstring::npos;)
            path.replace(at, name.size(), L"C:\\Windows");
    return path;
}

} // namespace

// Used for writing as well as reading, so both sides agree on the one file.
fs::path logPath(const fs::path &machine)
{
    return machine / "eventlog" / "Application.evt";
}

bool readRecords(const fs::path &machine, std::vector<Record> *records, std::string *error)
{
    records->clear();
    int fd = ::open(logPath(machine).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
    {
        // No file means that nothing was reported yet, which is an empty log and not an error.
        if (errno == ENOENT)
            return true;
        *error = "cannot read " + logPath(machine).string() + ": " + std::strerror(errno);
        return false;
    }
    // The shared lock waits for a writer to finish its line but lets several readers in together.
    // An interrupted wait is repeated.
    while (::flock(fd, LOCK_SH) != 0 && errno == EINTR)
    {
    }
    // The file is gathered in full first, so writers wait for the reading but not for the parsing.
    std::string contents;
    char buffer[65536];
    ssize_t got;
    while ((got = ::read(fd, buffer, sizeof(buffer))) > 0)
        contents.append(buffer, static_cast<size_t>(got));
    ::flock(fd, LOCK_UN);
    ::close(fd);
    std::istringstream lines(contents);
    std::string line;
    uint64_t number = 0;
    while (std::getline(lines, line))
    {
        // With exceptions turned off, a line that does not parse yields a discarded value, which
        // is not an object and is skipped below.
        nlohmann::json json = nlohmann::json::parse(line, nullptr, false);
        if (!json.is_object())
            continue;
        Record record;
        // Numbers start at 1 and count accepted lines, so a good, a bad and a good line give
        // records 1 and 2.
        record.number = ++number;
        record.time = json.value("time", int64_t{0});
        record.type = json.value("type", uint16_t{0});
        record.category = json.value("category", uint16_t{0});
        record.eventId = json.value("id", uint32_t{0});
        record.processId = json.value("pid", uint32_t{0});
        record.source = plat::utf8ToWide(json.value("source", std::string()));
        // An element that is not a string becomes an empty one, which keeps the following strings
        // at their positions.
        if (json.contains("strings") && json["strings"].is_array())
            for (const auto &s : json["strings"])
                record.strings.push_back(
                    plat::utf8ToWide(s.is_string() ? s.get<std::string>() : std::string()));
        record.data = unhex(json.value("data", std::string()));
        records->push_back(std::move(record));
    }
    return true;
}

// Makes one pass over the template. Inserted strings go straight to the output and are not scanned
// again, so a "%1" inside one stays as it is. Placeholders without a matching string are left
// visible in the text.
std::wstring formatMessage(std::wstring_view text, const std::vector<std::wstring> &strings)
{
    std::wstring out;
    // Advances with "%s" alone; numbered placeholders leave it untouched. With strings a and b,
    // "%2 %s" gives "b a".
    size_t next = 0; // the insertion string the next "%s" takes
    for (size_t i = 0; i < text.size(); ++i)
    {
        // A percent sign at the very end has nothing to introduce and is copied like any other
        // character.
        if (text[i] != L'%' || i + 1 == text.size())
        {
            out.push_back(text[i]);
            continue;
        }
        wchar_t c = text[i + 1];
        if (c == L'%')
        {
            out.push_back(L'%');
            ++i;
        }
        else if (c == L'n')
        {
            out += L"\r\n";
            ++i;
        }
        else if (c == L's')
        {
            if (next < strings.size())
                out += strings[next++];
            else
                out += L"%s";
            ++i;
        }
        else if (c >= L'1' && c <= L'9')
        {
            size_t number = static_cast<size_t>(c - L'0');
            // Takes up to two digits, so "%12" means the twelfth string and not the first followed
            // by a 2. With three strings it is out of range and "%12" is copied unchanged.
            size_t end = i + 2;
            if (end < text.size() && std::iswdigit(text[end]))
                number = number * 10 + static_cast<size_t>(text[end++] - L'0');
            if (number <= strings.size())
                out += strings[number - 1];
            else
                out += text.substr(i, end - i);
            // Stops on the last digit, since the loop's own increment moves past it.
            i = end - 1;
        }
        else
        {
            // An unknown sequence loses nothing: the percent sign is written here and the next
            // pass handles the character after it.
            out.push_back(L'%');
        }
    }
    return out;
}

// Looks the source up in the machine's registry and tries its message files in the order listed;
// the first one holding the event ID supplies the template.
std::wstring recordText(const fs::path &machine, const Record &record)
{
    plat::hive::Hive hive(machine);
    std::wstring key;
    plat::hive::Value value;
    if (NT_SUCCESS(hive.openKey(
            L"", L"SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\" + record.source, &key)) &&
        NT_SUCCESS(hive.queryValue(key, L"EventMessageFile", &value)) &&
        (value.type == REG_SZ || value.type == REG_EXPAND_SZ))
    {
        std::wstring files = expandSystemVariables(stringValue(value));
        // The value may list several files separated by semicolons. The start moves past the
        // separator before the file is tried, so a continue goes on to the next one; after the
        // last file it exceeds the length and ends the loop.
        for (size_t start = 0; start <= files.size();)
        {
            size_t end = files.find(L';', start);
            if (end == std::wstring::npos)
                end = files.size();
            std::wstring path = files.substr(start, end - start);
            start = end + 1;
            auto file = plat::resolveDrivePath(machine, path);
            std::map<uint32_t, std::wstring> table;
            std::string error;
            // A file that is missing or has no readable table is passed over without an error, as
            // a later one may still have the text.
            if (!file || !plat::win32::strings::readStringTable(*file, &table, &error))
                continue;
            // The full ID is tried first, then its low 16 bits, because a table may use the bare
            // code: 0xC0000007 falls back to 7.
            auto it = table.find(record.eventId);
            if (it == table.end())
                it = table.find(record.eventId & 0xFFFF);
            if (it != table.end())
                return formatMessage(it->second, record.strings);
        }
    }
    // Shows the low 16 bits of the ID, so 0xC0000007 appears as 7, and adds the record's strings
    // so that their content is not lost.
    std::wstring text = L"The description for Event ID " + std::to_wstring(record.eventId & 0xFFFF) +
                        L" from source " + record.source + L" cannot be found.";
    if (!record.strings.empty())
    {
        text += L" The following information was included with the event:";
        for (const std::wstring &s : record.strings)
            text += L" " + s;
    }
    return text;
}

// Zero, the code for success, has no case of its own and takes the default along with unknown
// values.
const char *typeName(uint16_t type)
{
    switch (type)
    {
    case 0x0001:
        return "Error";
    case 0x0002:
        return "Warning";
    case 0x0004:
        return "Information";
    case 0x0008:
        return "Audit Success";
    case 0x0010:
        return "Audit Failure";
    default:
        return "Success";
    }
}

} // namespace plat::win32::eventlog
