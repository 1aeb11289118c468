/*
 * Parses INF text in a strict subset of the format and fills an InfPackage, or gives one error
 * text. Parser first cuts the text into sections of keyed or keyless lines and loads the string
 * table. One method per kind of section then reads its part, expanding %names% on the way.
 * Sections that get read are recorded as used, and a section left over at the end, other than the
 * string table, is an error, so unsupported content is refused instead of ignored. Errors travel
 * as a thrown Failure, which parseInfPackage turns into an empty result.
 */
#include "plat/win32/inf_file.h"

#include "plat/wstr.h"

#include <algorithm>
#include <cwctype>
#include <map>
#include <set>

namespace plat::win32
{
namespace
{

// A line once its comment and quotes are gone. The text A = b, "c, d" becomes key A with the two
// fields b and c, d. Parser::fields() stores at least one field, though that field may be empty.
struct Line
{
    int number = 0;
    bool hasKey = false;
    std::wstring key;
    std::vector<std::wstring> fields;
};

// The name keeps the file's spelling for messages; comparisons go through lower(). The number is
// that of the header line.
struct Section
{
    std::wstring name;
    int number = 0;
    std::vector<Line> lines;
};

// Applied to both sides of a comparison and to map keys, which is how names come to match without
// regard to case.
std::wstring lower(std::wstring text)
{
    for (wchar_t &c : text)
        c = wchar_t(std::towlower(c));
    return text;
}

// Stripping the carriage return lets files with CRLF line ends parse like those with LF alone.
// Blank text gives an empty string.
std::wstring trim(const std::wstring &text)
{
    size_t start = text.find_first_not_of(L" \t\r");
    if (start == std::wstring::npos)
        return {};
    size_t end = text.find_last_not_of(L" \t\r");
    return text.substr(start, end - start + 1);
}

// Deliberately outside the std::exception family, so parseInfPackage can tell refused input from a
// failure of the library.
struct Failure
{
    std::wstring text;
};

// Callers rely on this not returning: need(), for one, dereferences its pointer right after the
// check that calls it.
[[noreturn]] void fail(int line, const std::wstring &what)
{
    throw Failure{L"line " + std::to_wstring(line) + L": " + what};
}

class Parser
{
  public:
    // Going through unsigned char keeps bytes from 0x80 up positive, so split() sees them as
    // values above 0x7E and refuses them. A UTF-8 byte order mark, starting with 0xEF, is refused
    // this way.
    explicit Parser(std::string_view text)
    {
        // Text files of this subset are ASCII; any other byte is refused below.
        for (unsigned char c : text)
            text_.push_back(wchar_t(c));
    }

    // The order matters. strings() must precede whatever calls expand(), and destinations() and
    // sourceFiles() must precede install(), which looks up target folders and checks copied files
    // against the source list.
    InfPackage run()
    {
        split();
        strings();
        InfPackage package;
        version(package);
        destinations();
        // The disk names are accepted but their lines are not read; without this mark the check
        // below would refuse the section.
        if (const Section *names = find(L"SourceDisksNames"))
            use(names);
        sourceFiles(package);
        install(package);
        services(package);
        wdf(package);
        // This has to come last, when the methods above have marked what they read. strings() does
        // not mark its section, hence the exception for it.
        for (const Section &section : sections_)
            if (!used_.count(lower(section.name)) && lower(section.name) != L"strings")
                fail(section.number, L"section [" + section.name + L"] is not part of the subset");
        return package;
    }

  private:
    // Fills sections_ from text_. Lines are counted from 1, blank and comment lines included, so
    // that messages match what an editor shows.
    void split()
    {
        Section *current = nullptr;
        int number = 0;
        size_t at = 0;
        // The comparison includes the size itself, so a last line without a line feed is handled;
        // at then becomes size + 1 and the loop ends.
        while (at <= text_.size())
        {
            size_t end = text_.find(L'\n', at);
            if (end == std::wstring::npos)
                end = text_.size();
            std::wstring raw = text_.substr(at, end - at);
            at = end + 1;
            ++number;
            // Runs before the comment is cut off, so comments must be ASCII too. It also keeps the
            // character \x01 out of the input, which fields() needs for its own marker.
            for (wchar_t c : raw)
                if (c != L'\t' && c != L'\r' && (c < 0x20 || c > 0x7E))
                    fail(number, L"a character outside printable ASCII");
            std::wstring line = trim(stripComment(raw, number));
            if (line.empty())
                continue;
            if (line.front() == L'[')
            {
                if (line.back() != L']' || line.size() < 3)
                    fail(number, L"a section header without its closing bracket");
                std::wstring name = trim(line.substr(1, line.size() - 2));
                // Refusing duplicates, in whatever case they are written, means find() has at most
                // one match.
                for (const Section &s : sections_)
                    if (lower(s.name) == lower(name))
                        fail(number, L"section [" + name + L"] given twice");
                sections_.push_back({name, number, {}});
                // push_back may move the sections, so the pointer is taken again after each one.
                // Once split() is done the vector no longer grows, and pointers into it stay valid
                // for the rest of the run.
                current = &sections_.back();
                continue;
            }
            if (!current)
                fail(number, L"a line before the first section");
            current->lines.push_back(fields(line, number));
        }
    }

    // A semicolon inside quotes is text. A doubled quote flips the state twice and so leaves it as
    // it was. Quotes must close on their own line.
    static std::wstring stripComment(const std::wstring &raw, int number)
    {
        bool quoted = false;
        for (size_t i = 0; i < raw.size(); ++i)
        {
            if (raw[i] == L'"')
                quoted = !quoted;
            else if (raw[i] == L';' && !quoted)
                return raw.substr(0, i);
        }
        if (quoted)
            fail(number, L"a quote that is not closed");
        return raw;
    }

    // key = a, "b", c  or  a, b  (no key)
    static Line fields(const std::wstring &line, int number)
    {
        // Walks the line once, gathering text in part until an unquoted separator ends it.
        Line out;
        out.number = number;
        std::vector<std::wstring> parts;
        std::wstring part;
        bool quoted = false, sawEquals = false;
        for (size_t i = 0; i < line.size(); ++i)
        {
            wchar_t c = line[i];
            if (c == L'"')
            {
                // Inside quotes, two quotes stand for one: "a""b" gives a"b. The second is skipped
                // so that it does not close the text.
                if (quoted && i + 1 < line.size() && line[i + 1] == L'"')
                {
                    part += L'"';
                    ++i;
                }
                else
                    quoted = !quoted;
                part += L'\x01'; // keeps quoted blanks from the trim
                continue;
            }
            // An equals sign separates the key when it is the first one, unquoted and ahead of the
            // first comma. Later ones are ordinary text: in A = b=c the field is b=c.
            if (!quoted && c == L'=' && !sawEquals && parts.empty())
            {
                sawEquals = true;
                out.hasKey = true;
                out.key = clean(part);
                part.clear();
                continue;
            }
            if (!quoted && c == L',')
            {
                parts.push_back(clean(part));
                part.clear();
                continue;
            }
            part += c;
        }
        // The last field has no comma after it. A trailing comma therefore adds an empty field,
        // and "A =" gives one empty field.
        parts.push_back(clean(part));
        if (out.hasKey && out.key.empty())
            fail(number, L"an empty key");
        out.fields = std::move(parts);
        return out;
    }

    // Trims first and drops the markers second. The other way round, blanks at the edges of a
    // quoted text would be lost.
    static std::wstring clean(const std::wstring &part)
    {
        std::wstring text = trim(part);
        text.erase(std::remove(text.begin(), text.end(), L'\x01'), text.end());
        return text;
    }

    // Values are stored as written, with any percent signs in them. A file without the section
    // just has an empty table.
    void strings()
    {
        if (const Section *s = find(L"Strings"))
            for (const Line &line : s->lines)
            {
                if (!line.hasKey || line.fields.size() != 1)
                    fail(line.number, L"a string without its one value");
                strings_[lower(line.key)] = line.fields[0];
            }
    }

    // Replaces each %name% in one pass; the inserted text is not expanded again, so strings cannot
    // loop through one another.
    std::wstring expand(const std::wstring &text, int number) const
    {
        std::wstring out;
        for (size_t i = 0; i < text.size(); ++i)
        {
            if (text[i] != L'%')
            {
                out += text[i];
                continue;
            }
            size_t end = text.find(L'%', i + 1);
            if (end == std::wstring::npos)
                fail(number, L"a '%' without its closing '%'");
            std::wstring name = text.substr(i + 1, end - i - 1);
            i = end;
            // Two percent signs in a row enclose an empty name and stand for one literal percent
            // sign.
            if (name.empty())
            {
                out += L'%';
                continue;
            }
            // Directory numbers are tried before the string table, so a string named 10, 11 or 12
            // has no effect here.
            if (auto dir = dirid(name))
            {
                out += *dir;
                continue;
            }
            auto found = strings_.find(lower(name));
            if (found == strings_.end())
                fail(number, L"no string %" + name + L"%");
            out += found->second;
        }
        return out;
    }

    // The directory numbers of the subset with their fixed folders. An empty result lets expand()
    // go on to the strings and destinations() report an error.
    static std::optional<std::wstring> dirid(const std::wstring &name)
    {
        if (name == L"10")
            return L"C:\\Windows";
        if (name == L"11")
            return L"C:\\Windows\\System32";
        if (name == L"12")
            return L"C:\\Windows\\System32\\drivers";
        return std::nullopt;
    }

    // Leaves the section unmarked; a caller that reads it has to call use(), or run() will refuse
    // it.
    const Section *find(const std::wstring &name)
    {
        for (const Section &s : sections_)
            if (lower(s.name) == lower(name))
                return &s;
        return nullptr;
    }
    // For sections that must exist: a missing one is reported at the line that refers to it, a
    // found one is marked as used.
    const Section &need(const std::wstring &name, int number)
    {
        const Section *s = find(name);
        if (!s)
            fail(number, L"section [" + name + L"] is missing");
        use(s);
        return *s;
    }
    void use(const Section *s)
    {
        used_.insert(lower(s->name));
    }

    // Base 0 takes the base from the prefix: 0x10 is 16, 010 is 8 and 10 is 10.
    static ULONG number(const std::wstring &text, int line)
    {
        if (text.empty())
            fail(line, L"a number is missing");
        size_t used = 0;
        unsigned long long value = 0;
        try
        {
            value = std::stoull(text, &used, 0);
        }
        catch (...)
        {
            // Turns the exceptions of stoull, for text without digits or a value too large, into a
            // Failure with the line number.
            fail(line, L"not a number: " + text);
        }
        // stoull stops at the first character it cannot use, so 12ab would pass as 12 without the
        // length check.
        if (used != text.size() || value > 0xFFFFFFFFull)
            fail(line, L"not a number: " + text);
        return ULONG(value);
    }

    // Directives of a section, each allowed once, none other.
    static std::map<std::wstring, const Line *> directives(const Section &s,
                                                           std::initializer_list<const wchar_t *> allowed)
    {
        // Keys are in lower case and values point into the section's lines. Callers test count()
        // before indexing, since operator[] would add a null pointer for an absent key.
        std::map<std::wstring, const Line *> out;
        for (const Line &line : s.lines)
        {
            if (!line.hasKey)
                fail(line.number, L"a line without a key in [" + s.name + L"]");
            std::wstring key = lower(line.key);
            bool known = std::any_of(allowed.begin(), allowed.end(),
                                     [&](const wchar_t *name) { return lower(name) == key; });
            if (!known)
                fail(line.number, L"'" + line.key + L"' does not belong in [" + s.name + L"]");
            if (out.count(key))
                fail(line.number, L"'" + line.key + L"' given twice");
            out[key] = &line;
        }
        return out;
    }

    // A value with a comma in it must be quoted, or it counts as two fields and is refused.
    std::wstring single(const Line &line)
    {
        if (line.fields.size() != 1)
            fail(line.number, L"'" + line.key + L"' takes one value");
        return expand(line.fields[0], line.number);
    }

    // The section and its Signature are required, the other directives optional. CatalogFile and
    // PnpLockdown are accepted without being read.
    void version(InfPackage &package)
    {
        const Section &s = need(L"Version", 0);
        auto d = directives(s, {L"Signature", L"Class", L"ClassGuid", L"Provider", L"DriverVer",
                                L"CatalogFile", L"PnpLockdown"});
        if (!d.count(L"signature"))
            fail(s.number, L"[Version] has no Signature");
        package.signature = single(*d[L"signature"]);
        if (lower(package.signature) != L"$windows nt$" && lower(package.signature) != L"$chicago$")
            fail(d[L"signature"]->number, L"an unknown signature");
        if (d.count(L"class"))
            package.className = single(*d[L"class"]);
        if (d.count(L"classguid"))
            package.classGuid = single(*d[L"classguid"]);
        if (d.count(L"provider"))
            package.provider = single(*d[L"provider"]);
        // The value may hold a date and a version parted by a comma, which single() would refuse;
        // the first field alone is kept.
        if (d.count(L"driverver"))
            package.driverVer = expand(d[L"driverver"]->fields.front(), d[L"driverver"]->number);
    }

    // Maps each file list section to its target folder. With "Files = 12, sub" the path for files
    // is C:\Windows\System32\drivers\sub.
    void destinations()
    {
        const Section *s = find(L"DestinationDirs");
        if (!s)
            return;
        use(s);
        for (const Line &line : s->lines)
        {
            if (!line.hasKey || line.fields.empty() || line.fields.size() > 2)
                fail(line.number, L"a destination is a section, a directory number and a subfolder");
            auto dir = dirid(line.fields[0]);
            if (!dir)
                fail(line.number, L"directory number " + line.fields[0] + L" is not in the subset");
            std::wstring path = *dir;
            if (line.fields.size() == 2 && !line.fields[1].empty())
            {
                std::wstring sub = expand(line.fields[1], line.number);
                // Tested after expansion, so that text coming from a string is covered as well.
                if (sub.find(L"..") != std::wstring::npos || sub.find(L':') != std::wstring::npos)
                    fail(line.number, L"a subfolder outside its directory");
                path += L"\\" + sub;
            }
            destinations_[lower(line.key)] = path;
            // A file list with a destination belongs to the package even when no CopyFiles names it.
            if (const Section *files = find(line.key))
                use(files);
        }
    }

    // Collects the names install() may copy. They come from the keys; the fields after the equals
    // sign are not read.
    void sourceFiles(InfPackage &package)
    {
        const Section *s = find(L"SourceDisksFiles");
        if (!s)
            return;
        use(s);
        for (const Line &line : s->lines)
        {
            if (!line.hasKey)
                fail(line.number, L"a source file without its disk");
            std::wstring name = expand(line.key, line.number);
            // Names must be plain file names, without a folder or drive.
            if (name.find_first_of(L"\\/:") != std::wstring::npos || name == L"." || name == L"..")
                fail(line.number, L"a source file outside the package's folder");
            package.sourceFiles.push_back(name);
        }
    }

    bool isSource(const InfPackage &package, const std::wstring &file) const
    {
        return std::any_of(package.sourceFiles.begin(), package.sourceFiles.end(),
                           [&](const std::wstring &f) { return lower(f) == lower(file); });
    }

    // Takes a comma-separated list of section names and returns their entries in order. The
    // service flag decides whether the relative root HKR is allowed; without a service there is no
    // key for it to refer to.
    std::vector<InfRegEntry> addReg(const std::wstring &sectionNames, int at, bool service)
    {
        std::vector<InfRegEntry> out;
        for (const std::wstring &raw : splitList(sectionNames))
        {
            const Section &s = need(raw, at);
            for (const Line &line : s.lines)
            {
                // The first four fields must be present though some may be empty: HKLM,Key,Value,
                // has an empty flags field, which counts as 0.
                if (line.hasKey || line.fields.size() < 4)
                    fail(line.number, L"a registry entry is root, key, value, flags and data");
                InfRegEntry entry;
                entry.root = lower(expand(line.fields[0], line.number));
                if (entry.root == L"hklm" || entry.root == L"hkey_local_machine")
                    entry.root = L"HKLM";
                else if (entry.root == L"hkr" && service)
                    entry.root = L"HKR";
                else
                    fail(line.number, L"root " + line.fields[0] + L" is not in the subset");
                entry.subkey = expand(line.fields[1], line.number);
                entry.value = expand(line.fields[2], line.number);
                entry.flags = line.fields[3].empty() ? 0 : number(line.fields[3], line.number);
                const ULONG known = INF_FLG_ADDREG_TYPE_MULTI_SZ | INF_FLG_ADDREG_TYPE_EXPAND_SZ |
                                    INF_FLG_ADDREG_TYPE_DWORD | INF_FLG_ADDREG_APPEND |
                                    INF_FLG_ADDREG_NOCLOBBER;
                if (entry.flags & ~known)
                    fail(line.number, L"registry flags outside the subset");
                // Appending demands exactly the list type plus the append bit, 0x10008; adding the
                // no-clobber bit is refused too.
                if ((entry.flags & INF_FLG_ADDREG_APPEND) &&
                    entry.flags != (INF_FLG_ADDREG_TYPE_MULTI_SZ | 8))
                    fail(line.number, L"only a list can be appended to");
                for (size_t i = 4; i < line.fields.size(); ++i)
                    entry.data.push_back(expand(line.fields[i], line.number));
                // The mask keeps the type bits and drops the append and no-clobber bits, so
                // 0x10003 still counts as a number value.
                if ((entry.flags & 0xFFFF0001) == INF_FLG_ADDREG_TYPE_DWORD)
                {
                    if (entry.data.size() != 1)
                        fail(line.number, L"a number value takes one number");
                    // Called for its check alone; the entry keeps the data as text.
                    number(entry.data[0], line.number);
                }
                out.push_back(std::move(entry));
            }
        }
        return out;
    }

    // Empty names are skipped, so a trailing comma or an empty text adds nothing.
    static std::vector<std::wstring> splitList(const std::wstring &text)
    {
        std::vector<std::wstring> out;
        size_t at = 0;
        while (at <= text.size())
        {
            size_t end = text.find(L',', at);
            if (end == std::wstring::npos)
                end = text.size();
            std::wstring name = trim(text.substr(at, end - at));
            if (!name.empty())
                out.push_back(name);
            at = end + 1;
        }
        return out;
    }

    // Puts the fields back into one text for splitList(). A quoted field with commas inside is
    // thereby split into several names as well.
    static std::wstring joinFields(const Line &line)
    {
        std::wstring joined;
        for (size_t i = 0; i < line.fields.size(); ++i)
            joined += (i ? L"," : L"") + line.fields[i];
        return joined;
    }

    // Without this section the package has no copies and no registry entries of its own, which is
    // not an error.
    void install(InfPackage &package)
    {
        const Section *s = find(L"DefaultInstall.NT");
        if (!s)
            return;
        use(s);
        auto d = directives(*s, {L"CopyFiles", L"AddReg"});
        if (d.count(L"copyfiles"))
        {
            const Line &line = *d[L"copyfiles"];
            for (const std::wstring &name : splitList(joinFields(line)))
            {
                const Section &files = need(name, line.number);
                // The file list's own destination wins; DefaultDestDir, stored like any other key,
                // is the fallback.
                auto dest = destinations_.find(lower(files.name));
                if (dest == destinations_.end())
                    dest = destinations_.find(L"defaultdestdir");
                if (dest == destinations_.end())
                    fail(line.number, L"no destination for [" + files.name + L"]");
                for (const Line &f : files.lines)
                {
                    if (f.hasKey || f.fields.empty() || f.fields[0].empty())
                        fail(f.number, L"a file list names one file a line");
                    std::wstring file = expand(f.fields[0], f.number);
                    // Every copied file must be listed in SourceDisksFiles; the comparison ignores
                    // case.
                    if (!isSource(package, file))
                        fail(f.number, L"file " + file + L" is not among the source files");
                    package.copies.push_back({file, dest->second});
                }
            }
        }
        if (d.count(L"addreg"))
            package.addReg = addReg(joinFields(*d[L"addreg"]), d[L"addreg"]->number, false);
    }

    // Each AddService line names a further section describing the service, and yields one
    // InfService.
    void services(InfPackage &package)
    {
        const Section *s = find(L"DefaultInstall.NT.Services");
        if (!s)
            return;
        use(s);
        for (const Line &line : s->lines)
        {
            if (!line.hasKey || lower(line.key) != L"addservice" || line.fields.size() != 3)
                fail(line.number, L"a services section holds AddService = name, flags, section");
            InfService service;
            service.name = expand(line.fields[0], line.number);
            if (service.name.empty() || service.name.find_first_of(L"\\/") != std::wstring::npos)
                fail(line.number, L"a service name with a path in it");
            const Section &body = need(line.fields[2], line.number);
            auto d = directives(body, {L"DisplayName", L"ServiceType", L"StartType", L"ErrorControl",
                                       L"ServiceBinary", L"LoadOrderGroup", L"AddReg"});
            // Checked up front so that the lookups below find a line for each of the four.
            for (const wchar_t *required : {L"servicetype", L"starttype", L"errorcontrol", L"servicebinary"})
                if (!d.count(required))
                    fail(body.number, L"[" + body.name + L"] lacks " + required);
            service.type = number(single(*d[L"servicetype"]), d[L"servicetype"]->number);
            service.start = number(single(*d[L"starttype"]), d[L"starttype"]->number);
            service.errorControl = number(single(*d[L"errorcontrol"]), d[L"errorcontrol"]->number);
            if (service.start > 4 || service.errorControl > 3)
                fail(body.number, L"a start or error control outside the service manager's values");
            std::wstring binary = single(*d[L"servicebinary"]);
            const std::wstring windows = L"c:\\windows\\";
            // The path is kept relative to the Windows folder: %12%\a.sys expands to
            // C:\Windows\System32\drivers\a.sys and becomes System32\drivers\a.sys.
            if (lower(binary).rfind(windows, 0) == 0)
                binary = binary.substr(windows.size());
            if (binary.find(L"..") != std::wstring::npos)
                fail(d[L"servicebinary"]->number, L"a binary outside the system folders");
            service.imagePath = binary;
            if (d.count(L"displayname"))
                service.displayName = single(*d[L"displayname"]);
            if (d.count(L"loadordergroup"))
                service.group = single(*d[L"loadordergroup"]);
            if (d.count(L"addreg"))
                service.addReg = addReg(joinFields(*d[L"addreg"]), d[L"addreg"]->number, true);
            package.services.push_back(std::move(service));
        }
    }

    // Finds the framework section by the end of its name, then follows its KmdfService line to the
    // section that holds the library version.
    void wdf(InfPackage &package)
    {
        for (const Section &s : sections_)
        {
            std::wstring name = lower(s.name);
            // The suffix has seven characters, and something must stand before it. The length test
            // also keeps the subtraction from wrapping.
            if (name.size() <= 7 || name.compare(name.size() - 7, 7, L".nt.wdf") != 0)
                continue;
            if (!package.wdfSection.empty())
                fail(s.number, L"a second framework section");
            use(&s);
            package.wdfSection = s.name;
            auto d = directives(s, {L"KmdfService"});
            if (!d.count(L"kmdfservice") || d[L"kmdfservice"]->fields.size() != 2)
                fail(s.number, L"KmdfService = service, section is missing");
            const Line &line = *d[L"kmdfservice"];
            package.kmdfService = expand(line.fields[0], line.number);
            const Section &body = need(line.fields[1], line.number);
            auto v = directives(body, {L"KmdfLibraryVersion"});
            if (!v.count(L"kmdflibraryversion"))
                fail(body.number, L"KmdfLibraryVersion is missing");
            std::wstring version = single(*v[L"kmdflibraryversion"]);
            // Splits at the first dot: 1.15 gives major 1 and minor 15. In 1.15.3 the rest, 15.3,
            // is not a number and is refused.
            size_t dot = version.find(L'.');
            if (dot == std::wstring::npos)
                fail(v[L"kmdflibraryversion"]->number, L"a version is major.minor");
            package.kmdfMajor = number(version.substr(0, dot), body.number);
            package.kmdfMinor = number(version.substr(dot + 1), body.number);
        }
    }

    std::wstring text_;
    std::vector<Section> sections_;
    // Lower-case string names to their unexpanded values.
    std::map<std::wstring, std::wstring> strings_;
    // Lower-case names of file list sections to full target folders.
    std::map<std::wstring, std::wstring> destinations_;
    // Lower-case names of the sections read so far.
    std::set<std::wstring> used_;
};

} // namespace

// On failure the result is empty and error, which may be null, receives the message; on success
// error is left untouched.
std::optional<InfPackage> parseInfPackage(std::string_view text, std::wstring *error)
{
    try
    {
        return Parser(text).run();
    }
    catch (const Failure &failure)
    {
        if (error)
            *error = failure.text;
        return std::nullopt;
    }
    catch (const std::exception &)
    {
        // Other standard exceptions end here and share this one message. Those of stoull do not
        // arrive, as number() has already turned them into a Failure.
        if (error)
            *error = L"out of memory";
        return std::nullopt;
    }
}

} // namespace plat::win32
