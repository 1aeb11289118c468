// ShellExecuteW and ShellExecuteExW: programs started, everything recorded, nothing else opened.
#include "shellapi.h"

#include "plat/win32/process_launch.h"
#include "plat/win32/shell_record.h"
#include "win_paths.h"

#include "plat/wstr.h"

#include <nlohmann/json.hpp>

#include <fstream>
#include <system_error>

#include <fcntl.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace plat::win32
{

// Keeps a log of shell requests and starts the ones that name a program. ShellExecuteW and
// ShellExecuteExW turn their arguments into a ShellExecution, pass it to execute, which may set
// its started flag, and then hand it to record. That appends one JSON line to run/shell.log in the
// machine folder, and shellExecutions reads those lines back in file order. The order matters: a
// request is recorded after it has run, so the log shows whether a process came of it.
std::vector<ShellExecution> shellExecutions(const fs::path &machine)
{
    std::vector<ShellExecution> list;
    std::ifstream in(machine / "run" / "shell.log");
    for (std::string line; std::getline(in, line);)
    {
        // With exceptions turned off, a line that is not JSON gives a discarded value, which is no
        // object, so the check below skips it and reading goes on.
        nlohmann::json j = nlohmann::json::parse(line, nullptr, false);
        if (!j.is_object())
            continue;
        // A key that is missing or holds something other than a string reads as an empty string.
        auto text = [&](const char *name) {
            return j.contains(name) && j[name].is_string() ? plat::utf8ToWide(j[name].get<std::string>())
                                                           : std::wstring();
        };
        ShellExecution e{text("verb"), text("file"), text("parameters"), text("directory"), text("class")};
        e.show = j.value("show", 0);
        e.started = j.value("started", false);
        list.push_back(std::move(e));
    }
    return list;
}

} // namespace plat::win32

namespace
{

// Recording is best effort: without a machine folder or an open log it returns quietly, and the
// caller's result stays the same.
void record(const plat::win32::ShellExecution &e)
{
    auto machine = plat::win32::machineFolder();
    if (!machine)
        return;
    nlohmann::json j{{"verb", plat::wideToUtf8(e.verb)},
                     {"file", plat::wideToUtf8(e.file)},
                     {"parameters", plat::wideToUtf8(e.parameters)},
                     {"directory", plat::wideToUtf8(e.directory)},
                     {"class", plat::wideToUtf8(e.className)},
                     {"show", e.show},
                     {"started", e.started}};
    // dump escapes line breaks inside the strings, so the one added here is the only one and
    // getline gets back exactly one record.
    std::string line = j.dump() + "\n";
    std::error_code ec;
    fs::create_directories(*machine / "run", ec);
    // One write of one line, so processes recording at once never mix their lines.
    int fd =
        ::open((*machine / "run" / "shell.log").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
    if (fd < 0)
        return;
    (void)!::write(fd, line.data(), line.size());
    ::close(fd);
}

bool isProgram(const std::wstring &file)
{
    // A dot counts only after the last slash. In "C:\tools.v2\run" the dot is at 8 and the slash
    // at 11, so the name has no extension.
    size_t dot = file.rfind(L'.');
    size_t slash = file.find_last_of(L"\\/");
    if (dot == std::wstring::npos || (slash != std::wstring::npos && dot < slash))
        return true; // no extension: CreateProcess adds ".exe"
    std::wstring extension = file.substr(dot);
    return plat::equalsNoCase(extension, L".exe") || plat::equalsNoCase(extension, L".com");
}

// Something that is not on the machine's drives: an address opens in a browser there is none of.
bool isAddress(const std::wstring &file)
{
    // A colon at index 1 belongs to a drive, as in "C:\a.txt"; "http:" has its colon at 4 and
    // counts as an address.
    size_t colon = file.find(L':');
    return colon != std::wstring::npos && colon > 1;
}

// Runs one request; the SE_ERR_ code or a value above 32, and the process when asked.
INT_PTR execute(plat::win32::ShellExecution &e, HANDLE *process)
{
    if (e.file.empty())
        return SE_ERR_FNF;
    // Addresses and documents start nothing. A document must exist to be reported as opened, while
    // an address is not looked up at all.
    if (isAddress(e.file) || !isProgram(e.file))
    {
        if (!isAddress(e.file))
        {
            DWORD error;
            auto file = plat::win32::resolvePath(e.file, error);
            std::error_code ec;
            if (!file || !fs::exists(*file, ec))
            {
                SetLastError(ERROR_FILE_NOT_FOUND);
                return SE_ERR_FNF;
            }
        }
        SetLastError(ERROR_SUCCESS);
        return 42; // opened, as far as anyone here can tell
    }
    // Only the file is quoted. The parameters follow as given, so several arguments in one string
    // stay several.
    std::wstring commandLine = plat::quoteArgument(e.file);
    if (!e.parameters.empty())
        commandLine += L" " + e.parameters;
    DWORD pid = 0, error = ERROR_SUCCESS;
    HANDLE started = plat::win32::launchProcess(
        nullptr, commandLine, e.directory.empty() ? nullptr : e.directory.c_str(), {}, &pid, &error);
    if (!started)
    {
        // The caller gets the exact launch error as the last error, while the return value carries
        // only the coarser SE_ERR_ code, which is never above 32.
        SetLastError(error);
        switch (error)
        {
        case ERROR_FILE_NOT_FOUND:
            return SE_ERR_FNF;
        case ERROR_PATH_NOT_FOUND:
        case ERROR_DIRECTORY:
            return SE_ERR_PNF;
        case ERROR_ACCESS_DENIED:
            return SE_ERR_ACCESSDENIED;
        case ERROR_NOT_ENOUGH_MEMORY:
            return SE_ERR_OOM;
        default:
            return SE_ERR_NOASSOC;
        }
    }
    e.started = true;
    // The handle passes to the caller if it asked for one. Otherwise it is closed here, which does
    // not end the process.
    if (process)
        *process = started;
    else
        CloseHandle(started);
    SetLastError(ERROR_SUCCESS);
    return 42;
}

} // namespace

HINSTANCE WINAPI ShellExecuteW(HWND hwnd, LPCWSTR lpOperation, LPCWSTR lpFile, LPCWSTR lpParameters,
                               LPCWSTR lpDirectory, INT nShowCmd)
{
    // Null arguments become empty strings, as a std::wstring cannot be built from a null pointer.
    plat::win32::ShellExecution e{lpOperation ? lpOperation : L"", lpFile ? lpFile : L"",
                                  lpParameters ? lpParameters : L"", lpDirectory ? lpDirectory : L"", L""};
    e.show = nShowCmd;
    INT_PTR result = execute(e, nullptr);
    // Taken before record, whose file work could change the last error, and put back after it.
    DWORD error = GetLastError();
    record(e);
    SetLastError(error);
    return reinterpret_cast<HINSTANCE>(result);
}

BOOL WINAPI ShellExecuteExW(SHELLEXECUTEINFOW *pExecInfo)
{
    // The size is checked before the other fields are read; a refused structure leaves no record.
    if (!pExecInfo || pExecInfo->cbSize != sizeof(SHELLEXECUTEINFOW))
    {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    SHELLEXECUTEINFOW &info = *pExecInfo;
    // The class name counts only when all bits of its mask are set. Like the verb it is just
    // recorded: execute reads neither.
    plat::win32::ShellExecution e{
        info.lpVerb ? info.lpVerb : L"", info.lpFile ? info.lpFile : L"",
        info.lpParameters ? info.lpParameters : L"", info.lpDirectory ? info.lpDirectory : L"",
        (info.fMask & SEE_MASK_CLASSNAME) == SEE_MASK_CLASSNAME && info.lpClass ? info.lpClass : L""};
    e.show = info.nShow;
    // Cleared first, so it stays null unless a process started and SEE_MASK_NOCLOSEPROCESS asked
    // for its handle, which the caller must then close.
    info.hProcess = nullptr;
    INT_PTR result = execute(e, (info.fMask & SEE_MASK_NOCLOSEPROCESS) ? &info.hProcess : nullptr);
    DWORD error = GetLastError();
    record(e);
    info.hInstApp = reinterpret_cast<HINSTANCE>(result);
    SetLastError(error);
    return result > 32;
}
