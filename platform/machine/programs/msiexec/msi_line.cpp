/*
 * Turns a command line into a CommandLine and JSON text into a Package, and fills [NAME] templates
 * from a property map. Both parsers build a local value, stop at the first fault with a reason
 * written to *error, and move the result into *out only after the last check, so a refused input
 * leaves *out as it was. parseCommandLine takes its words from splitLine; parsePackage passes the
 * JSON through Reader, whose helpers return false with the reason set. Templates are stored as
 * written, and expand is a separate call that keeps no state. isGuid and isPropertyName hold both
 * inputs to the same rules.
 */
#include "msi_line.h"

#include "plat/wstr.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cwctype>

namespace plat::msiexec
{
namespace
{

bool isBlank(wchar_t c)
{
    return c == L' ' || c == L'\t' || c == L'\r' || c == L'\n';
}

// Folds A to Z only, so the result does not depend on the locale; other letters pass unchanged.
std::wstring lower(std::wstring text)
{
    for (wchar_t &c : text)
        if (c >= L'A' && c <= L'Z')
            c = static_cast<wchar_t>(c - L'A' + L'a');
    return text;
}

// A letter or underscore, then letters, digits, underscores and dots. The first character goes
// through the second test as well, so a non-ASCII letter is refused there too.
bool isPropertyName(std::wstring_view name)
{
    if (name.empty() || !(std::iswalpha(name[0]) || name[0] == L'_'))
        return false;
    return std::all_of(name.begin(), name.end(),
                       [](wchar_t c) { return (c < 0x80 && std::iswalnum(c)) || c == L'_' || c == L'.'; });
}

// Braces around hex digits grouped 8-4-4-4-12, which makes 38 characters. Either letter case
// passes, and the text is not normalised.
bool isGuid(std::wstring_view text)
{
    if (text.size() != 38 || text.front() != L'{' || text.back() != L'}')
        return false;
    for (size_t i = 1; i < 37; ++i)
    {
        // Index 0 is the brace, so the first group fills 1 to 8 and the dashes fall at 9, 14, 19
        // and 24.
        bool dash = i == 9 || i == 14 || i == 19 || i == 24;
        if (dash ? text[i] != L'-' : !std::iswxdigit(text[i]))
            return false;
    }
    return true;
}

} // namespace

std::vector<std::wstring> splitLine(std::wstring_view line)
{
    std::vector<std::wstring> words;
    size_t i = 0;
    while (i < line.size())
    {
        // Skipping the whole run of blanks means repeated blanks make no empty words. Only a
        // quoted "" gives one, since the quotes start a word without adding to it.
        while (i < line.size() && isBlank(line[i]))
            ++i;
        if (i >= line.size())
            break;
        std::wstring word;
        bool quoted = false;
        // A blank ends the word only outside quotes, and quotes may open in mid-word: A="x y" is
        // the single word A=x y. A quote left open runs to the end of the line.
        for (; i < line.size() && (quoted || !isBlank(line[i])); ++i)
        {
            // Inside quotes a doubled quote adds one quote and the state stays quoted, so "a""b"
            // gives a"b. Outside quotes the same pair opens and closes, adding nothing.
            if (line[i] != L'"')
                word += line[i];
            else if (quoted && i + 1 < line.size() && line[i + 1] == L'"')
                word += line[++i];
            else
                quoted = !quoted;
        }
        words.push_back(std::move(word));
    }
    return words;
}

bool parseCommandLine(std::wstring_view line, CommandLine *out, std::wstring *error)
{
    CommandLine parsed;
    std::vector<std::wstring> words = splitLine(line);
    // Takes the word after an option as its value and moves i onto it, so the main loop does not
    // read that word again as an option or property.
    auto value = [&](size_t &i, std::wstring_view option, std::wstring *target) {
        // A following word that starts with a slash counts as the next option: "/i /qn" fails for
        // want of a package instead of opening one called /qn.
        if (i + 1 >= words.size() || words[i + 1].empty() || words[i + 1][0] == L'/')
        {
            *error = std::wstring(option) + L" needs a value";
            return false;
        }
        *target = words[++i];
        return true;
    };
    // Starts at 1 because word 0 is the program's own name.
    for (size_t i = 1; i < words.size(); ++i)
    {
        const std::wstring &word = words[i];
        if (!word.empty() && (word[0] == L'/' || word[0] == L'-'))
        {
            // The lowered copy is for comparing only; word keeps its case for the product code and
            // the messages. A lone "/" leaves option empty, and option[0] then reads as the
            // terminating null, matches nothing and ends as an unknown option.
            std::wstring option = lower(word.substr(1));
            if (option == L"i" || option == L"package")
            {
                // Mode is set by the first /i or /x, so this refuses a second /i as well as a mix
                // of the two.
                if (parsed.mode != Mode::None)
                    return *error = L"one of /i and /x only", false;
                parsed.mode = Mode::Install;
                if (!value(i, word, &parsed.package))
                    return false;
            }
            else if (option[0] == L'x' || option == L"uninstall")
            {
                if (parsed.mode != Mode::None)
                    return *error = L"one of /i and /x only", false;
                parsed.mode = Mode::Uninstall;
                // With /X{...} the code is in the same word, and substr(2) drops the slash and the
                // letter. Any other word starting with x lands here too: /xyz yields "yz", which
                // the GUID check at the end refuses.
                if (option.size() > 1 && option != L"uninstall")
                    parsed.productCode = word.substr(2);
                else if (!value(i, word, &parsed.productCode))
                    return false;
            }
            else if (option == L"quiet" || option == L"passive" ||
                     (option[0] == L'q' && option.size() <= 3 &&
                      option.find_first_not_of(L"qnbrf+-!") == std::wstring::npos))
                parsed.quiet = true;
            else if (option[0] == L'l')
            {
                // The set also holds l itself, so the leading letter passes. The letters are
                // checked and then dropped; only the file name is kept.
                if (option.find_first_not_of(L"liwearucmopvx+!*") != std::wstring::npos)
                    return *error = L"unknown log option " + word, false;
                if (!value(i, word, &parsed.logFile))
                    return false;
            }
            else if (option == L"norestart" || option == L"promptrestart" || option == L"forcerestart")
                parsed.properties.emplace_back(L"REBOOT", option == L"norestart" ? L"ReallySuppress" : L"");
            else
                return *error = L"unknown option " + word, false;
            continue;
        }
        // Splits at the first equals sign, so the value may contain more of them: A=b=c sets A to
        // b=c. An empty value is accepted, but an empty word has no equals sign and is refused.
        size_t equals = word.find(L'=');
        if (equals == std::wstring::npos || !isPropertyName(std::wstring_view(word).substr(0, equals)))
            return *error = L"neither an option nor NAME=VALUE: " + word, false;
        parsed.properties.emplace_back(word.substr(0, equals), word.substr(equals + 1));
    }
    if (parsed.mode == Mode::None)
        return *error = L"no /i or /x", false;
    // Checked after the loop so that both spellings of /x go through one test.
    if (parsed.mode == Mode::Uninstall && !isGuid(parsed.productCode))
        return *error = L"not a product code: " + parsed.productCode, false;
    *out = std::move(parsed);
    return true;
}

// A single pass: text that comes from a property is not scanned again, so a value holding [OTHER]
// stays as it is. Names are matched with their case.
std::wstring expand(std::wstring_view text, const std::map<std::wstring, std::wstring> &properties)
{
    std::wstring out;
    for (size_t i = 0; i < text.size();)
    {
        size_t close = text[i] == L'[' ? text.find(L']', i + 1) : std::wstring_view::npos;
        // When no valid name is enclosed, only the one character is copied and the scan resumes
        // right after it. So "[[TARGETDIR]" gives a literal bracket followed by the value, and
        // "[]" stays as written.
        if (close == std::wstring_view::npos || !isPropertyName(text.substr(i + 1, close - i - 1)))
        {
            out += text[i++];
            continue;
        }
        auto it = properties.find(std::wstring(text.substr(i + 1, close - i - 1)));
        if (it != properties.end())
            out += it->second;
        i = close + 1;
    }
    return out;
}

namespace
{

using nlohmann::json;

// Typed access to the JSON fields. A field that is absent leaves its target untouched, so whatever
// the caller put there beforehand acts as the default.
struct Reader
{
    std::string *error;

    // Returns false so that a caller can report and leave in one statement. A later call
    // overwrites the earlier reason.
    bool fail(const std::string &what)
    {
        *error = what;
        return false;
    }

    // A text field: absent is empty unless required.
    bool text(const json &object, const char *name, std::wstring *out, bool required = false)
    {
        auto it = object.find(name);
        // Required means present: an empty string still passes.
        if (it == object.end())
            return required ? fail(std::string("missing \"") + name + "\"") : true;
        if (!it->is_string())
            return fail(std::string("\"") + name + "\" is not a text");
        *out = plat::utf8ToWide(it->get<std::string>());
        return true;
    }

    // A list of texts: absent is empty.
    bool texts(const json &object, const char *name, std::vector<std::wstring> *out)
    {
        auto it = object.find(name);
        if (it == object.end())
            return true;
        if (!it->is_array())
            return fail(std::string("\"") + name + "\" is not a list");
        for (const json &item : *it)
        {
            if (!item.is_string())
                return fail(std::string("\"") + name + "\" holds something other than texts");
            out->push_back(plat::utf8ToWide(item.get<std::string>()));
        }
        return true;
    }

    bool flag(const json &object, const char *name, bool *out)
    {
        auto it = object.find(name);
        if (it == object.end())
            return true;
        if (!it->is_boolean())
            return fail(std::string("\"") + name + "\" is not true or false");
        *out = it->get<bool>();
        return true;
    }

    // A name inside the package's folder.
    bool relativeFile(const std::wstring &name, const char *what)
    {
        // Refuses rooted names and anything with a colon, which covers drive forms such as C:x as
        // well as C:\x.
        if (name.empty() || name[0] == L'\\' || name[0] == L'/' || name.find(L':') != std::wstring::npos)
            return fail(std::string(what) + " is not a name inside the package's folder");
        // Any ".." part is refused, even where the path would end up inside again, as in a\..\b.
        for (const std::wstring &part : splitPath(name))
            if (part == L"..")
                return fail(std::string(what) + " climbs out of the package's folder");
        return true;
    }

    // Both slashes separate. Empty parts are kept, so "a\" gives "a" and "".
    static std::vector<std::wstring> splitPath(const std::wstring &name)
    {
        std::vector<std::wstring> parts;
        std::wstring part;
        for (wchar_t c : name)
        {
            if (c == L'\\' || c == L'/')
            {
                parts.push_back(part);
                part.clear();
            }
            else
                part += c;
        }
        parts.push_back(part);
        return parts;
    }

    // Reads one list into out, checking each action against the list it stands in. The package's
    // binaries must be filled already, because Custom steps are looked up in them.
    bool steps(const json &list, bool install, const Package &package, std::vector<Step> *out)
    {
        if (!list.is_array())
            return fail(install ? "\"Install\" is not a list" : "\"Uninstall\" is not a list");
        for (const json &entry : list)
        {
            if (!entry.is_object())
                return fail("a step is not an object");
            Step step;
            std::wstring action;
            if (!text(entry, "Action", &action, true) || !text(entry, "Name", &step.name))
                return false;
            step.action = plat::wideToUtf8(action);
            static const std::vector<std::string> installOnly = {"Files", "Registry"};
            static const std::vector<std::string> uninstallOnly = {"RemoveFiles", "RemoveRegistry",
                                                                   "RemoveFolders", "RemoveKey"};
            // These three may stand in either list; the two tables above tie the others to one.
            bool known = step.action == "Program" || step.action == "Custom" || step.action == "Restart";
            if (std::find(installOnly.begin(), installOnly.end(), step.action) != installOnly.end())
            {
                if (!install)
                    return fail("\"" + step.action + "\" is an install step");
                known = true;
            }
            if (std::find(uninstallOnly.begin(), uninstallOnly.end(), step.action) != uninstallOnly.end())
            {
                if (install)
                    return fail("\"" + step.action + "\" is an uninstall step");
                known = true;
            }
            if (!known)
                return fail("unknown action \"" + step.action + "\"");
            if (step.action == "Program")
            {
                // Step defaults check to true, so it is cleared before the optional "Check" is
                // read: a Program's exit code counts only when the package asks for it.
                step.check = false;
                if (!text(entry, "File", &step.file, true) || !text(entry, "Arguments", &step.arguments) ||
                    !flag(entry, "Check", &step.check))
                    return false;
            }
            else if (step.action == "Custom")
            {
                if (!text(entry, "Library", &step.library, true) ||
                    !text(entry, "Function", &step.function, true) || !text(entry, "Data", &step.data) ||
                    !flag(entry, "Check", &step.check) || !flag(entry, "Deferred", &step.deferred))
                    return false;
                if (!binary(package, step.library))
                    return false;
                if (auto it = entry.find("Rollback"); it != entry.end())
                {
                    if (!it->is_object())
                        return fail("\"Rollback\" is not an object");
                    Rollback rollback;
                    // Set first so that a rollback without its own "Library" uses the step's.
                    rollback.library = step.library;
                    if (!text(*it, "Library", &rollback.library) ||
                        !text(*it, "Function", &rollback.function, true) ||
                        !text(*it, "Data", &rollback.data))
                        return false;
                    if (!binary(package, rollback.library))
                        return false;
                    step.rollback = rollback;
                }
            }
            else if (step.action == "RemoveKey" &&
                     (!text(entry, "Key", &step.key, true) || !flag(entry, "IfEmpty", &step.ifEmpty)))
                return false;
            else if (step.action == "RemoveFolders" && !texts(entry, "Folders", &step.folders))
                return false;
            // For RemoveKey and RemoveFolders the fields are read inside the conditions above,
            // whose branches are entered only on failure; a well-formed step falls through to here
            // with them filled.
            out->push_back(std::move(step));
        }
        return true;
    }

    // Compares without case, so a step may spell the library differently from the "Binaries"
    // entry.
    bool binary(const Package &package, const std::wstring &library)
    {
        for (const std::wstring &b : package.binaries)
            if (plat::equalsNoCase(b, library))
                return true;
        return fail("\"" + plat::wideToUtf8(library) + "\" is not among the package's binaries");
    }
};

} // namespace

bool parsePackage(std::string_view text, Package *out, std::string *error)
{
    // The last argument turns exceptions off; malformed text comes back as a discarded value,
    // tested next.
    json root = json::parse(text, nullptr, false);
    if (root.is_discarded() || !root.is_object())
    {
        *error = "not a package: no JSON object";
        return false;
    }
    Reader r{error};
    Package p;
    if (!r.text(root, "ProductCode", &p.productCode, true) || !r.text(root, "ProductName", &p.productName) ||
        !r.text(root, "ProductVersion", &p.productVersion, true) ||
        !r.text(root, "Manufacturer", &p.manufacturer))
        return false;
    if (!isGuid(p.productCode))
        return r.fail("\"ProductCode\" is not a GUID in braces");
    if (auto it = root.find("Properties"); it != root.end())
    {
        if (!it->is_object())
            return r.fail("\"Properties\" is not an object");
        for (auto &[name, value] : it->items())
        {
            // The type test comes first, so the text is fetched below only from a string.
            if (!value.is_string() || !isPropertyName(plat::utf8ToWide(name)))
                return r.fail("a property is not NAME: text");
            p.properties[plat::utf8ToWide(name)] = plat::utf8ToWide(value.get<std::string>());
        }
    }
    if (auto it = root.find("Binaries"); it != root.end())
    {
        if (!it->is_array())
            return r.fail("\"Binaries\" is not a list");
        for (const json &b : *it)
        {
            if (!b.is_string())
                return r.fail("a binary is not a text");
            std::wstring name = plat::utf8ToWide(b.get<std::string>());
            // Stricter than a file's source: no subfolders either. This fail replaces the reason
            // relativeFile has just set.
            if (!r.relativeFile(name, "a binary") || name.find_first_of(L"\\/") != std::wstring::npos)
                return r.fail("a binary is not a file name");
            p.binaries.push_back(name);
        }
    }
    if (auto it = root.find("Files"); it != root.end())
    {
        if (!it->is_array())
            return r.fail("\"Files\" is not a list");
        for (const json &f : *it)
        {
            if (!f.is_object())
                return r.fail("a file is not an object");
            // Only the source must be relative; the target is a template and may name a full path.
            FileEntry entry;
            if (!r.text(f, "Source", &entry.source, true) || !r.text(f, "Target", &entry.target, true) ||
                !r.relativeFile(entry.source, "a file's source"))
                return false;
            p.files.push_back(std::move(entry));
        }
    }
    if (auto it = root.find("Registry"); it != root.end())
    {
        if (!it->is_array())
            return r.fail("\"Registry\" is not a list");
        for (const json &v : *it)
        {
            if (!v.is_object())
                return r.fail("a registry value is not an object");
            ValueEntry entry;
            if (!r.text(v, "Key", &entry.key, true) || !r.text(v, "Name", &entry.name) ||
                !r.text(v, "Type", &entry.type, true) || !r.text(v, "Value", &entry.value))
                return false;
            // Matched exactly, in lower case. The value is a template, so whether a dword's text
            // is a number is not tested here.
            if (entry.type != L"sz" && entry.type != L"dword")
                return r.fail("a registry value's type is sz or dword");
            if (entry.key.empty() || entry.key[0] == L'\\')
                return r.fail("a registry key is a path under HKLM");
            p.values.push_back(std::move(entry));
        }
    }
    // Must come after "Binaries": with p.binaries still empty, every Custom step would be refused.
    // The first letter tells the lists apart, and a missing list stays empty.
    for (const char *list : {"Install", "Uninstall"})
        if (auto it = root.find(list); it != root.end())
            if (!r.steps(*it, list[0] == 'I', p, list[0] == 'I' ? &p.install : &p.uninstall))
                return false;
    *out = std::move(p);
    return true;
}

} // namespace plat::msiexec
