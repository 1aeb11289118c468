// msiexec's command line and the package description it runs: read without touching the machine,
// so that tests and the fuzz target can feed them anything.
//
// The line is msiexec's own: blanks separate, double quotes group (a doubled quote inside them is
// one quote) and a backslash is a plain character, so TARGETDIR="C:\Folder\" keeps its backslash.
// Options are case-insensitive: /i PACKAGE, /x PRODUCT (also /X{...} in one word), /q with n, b, r
// or f, /quiet, /qn, /l*v LOG (any letters after /l), /norestart, /promptrestart, /forcerestart;
// every other word is NAME=VALUE.
//
// The package is JSON:
//   {"ProductCode": "{...}", "ProductName": "...", "ProductVersion": "V2.0.0001", "Manufacturer": "...",
//    "Properties": {"TARGETDIR": "C:\\Program Files\\...\\"},
//    "Binaries": ["Library.dll", ...],                  custom-action libraries, beside the package
//    "Files": [{"Source": "File.exe", "Target": "[TARGETDIR]File.exe"}, ...],   sources beside it too
//    "Registry": [{"Key": "Software\\...", "Name": "InstallPath", "Type": "sz"|"dword", "Value": "..."}],
//    "Install": [step, ...], "Uninstall": [step, ...]}
// A step is {"Action": ..., "Name": "..."} with, by action:
//   "Program":  "File", "Arguments" (templates), "Check" (a nonzero exit stops the install)
//   "Custom":   "Library" (a Binaries entry), "Function", "Data" (the CustomActionData template),
//               "Check" (default true: a nonzero result stops the install), "Deferred" (default
//               true: the action sees CustomActionData, ProductCode and UserSID only), "Rollback":
//               {"Library", "Function", "Data"} run when a later step fails
//   "Files", "Registry": the package's files and values (install only)
//   "RemoveFiles", "RemoveRegistry", "RemoveFolders": what the install wrote (uninstall only);
//               "RemoveFolders" also takes "Folders" (templates) of folders made by others, each
//               removed when it is empty, innermost first
//   "RemoveKey": "Key", a tree of HKLM, or with "IfEmpty" the key alone when it holds nothing
//               (uninstall only)
//   "Restart":  a restart after the run
// Templates name properties as [NAME]; an unknown property reads as empty. Beside the package's
// and the line's properties there are ProductCode, ProductName, ProductVersion, Manufacturer,
// SourceDir and CommonAppDataFolder.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace plat::msiexec
{

enum class Mode
{
    None,
    Install,
    Uninstall,
};

struct CommandLine
{
    Mode mode = Mode::None;
    std::wstring package;     // /i
    std::wstring productCode; // /x
    bool quiet = false;
    std::wstring logFile;
    std::vector<std::pair<std::wstring, std::wstring>> properties; // in the line's order
};

// The words of a line, quotes taken off (the program's own name first).
std::vector<std::wstring> splitLine(std::wstring_view line);
// False with the reason for a line msiexec refuses (its exit 1639).
bool parseCommandLine(std::wstring_view line, CommandLine *out, std::wstring *error);

struct Rollback
{
    std::wstring library;
    std::wstring function;
    std::wstring data;
};

struct Step
{
    std::string action;
    std::wstring name;
    std::wstring file, arguments;      // Program
    std::wstring library, function;    // Custom
    std::wstring data;                 // Custom: CustomActionData template
    std::wstring key;                  // RemoveKey
    std::vector<std::wstring> folders; // RemoveFolders: templates
    bool check = true;
    bool deferred = true;
    bool ifEmpty = false; // RemoveKey
    std::optional<Rollback> rollback;
};

struct FileEntry
{
    std::wstring source; // relative to the package's folder
    std::wstring target; // template
};

struct ValueEntry
{
    std::wstring key; // under HKLM
    std::wstring name;
    std::wstring type;  // "sz" or "dword"
    std::wstring value; // template
};

struct Package
{
    std::wstring productCode;
    std::wstring productName;
    std::wstring productVersion;
    std::wstring manufacturer;
    std::map<std::wstring, std::wstring> properties;
    std::vector<std::wstring> binaries;
    std::vector<FileEntry> files;
    std::vector<ValueEntry> values;
    std::vector<Step> install;
    std::vector<Step> uninstall;
};

// False with the reason for a package msiexec cannot open (its exit 1619).
bool parsePackage(std::string_view text, Package *out, std::string *error);

// [NAME] replaced by the property's value.
std::wstring expand(std::wstring_view text, const std::map<std::wstring, std::wstring> &properties);

} // namespace plat::msiexec
