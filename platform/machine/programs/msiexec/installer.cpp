#include "installer.h"

#include "windows.h"

#include "shlobj.h"

#include "plat/faults.h"
#include "plat/win32/msi_handles.h"
#include "plat/wstr.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdarg>
#include <cwchar>
#include <functional>
#include <set>

namespace plat::msiexec
{
namespace
{

using nlohmann::json;

const wchar_t kUninstallRoot[] = L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\";
constexpr REGSAM kAll = KEY_ALL_ACCESS | KEY_WOW64_64KEY;

std::wstring folderOf(const std::wstring &path)
{
    size_t slash = path.find_last_of(L"\\/");
    return slash == std::wstring::npos ? std::wstring() : path.substr(0, slash + 1);
}

std::wstring withBackslash(std::wstring folder)
{
    if (!folder.empty() && folder.back() != L'\\')
        folder += L'\\';
    return folder;
}

std::wstring windowsFolder()
{
    wchar_t system[MAX_PATH] = {};
    GetSystemDirectoryW(system, MAX_PATH);
    return folderOf(system); // "C:\Windows\"
}

bool isDrivePath(const std::wstring &path)
{
    return path.size() >= 3 && std::iswalpha(path[0]) && path[1] == L':' && path[2] == L'\\';
}

bool fileExists(const std::wstring &path)
{
    DWORD attributes = GetFileAttributesW(path.c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && !(attributes & FILE_ATTRIBUTE_DIRECTORY);
}

bool folderExists(const std::wstring &path)
{
    DWORD attributes = GetFileAttributesW(path.c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY);
}

DWORD readWhole(const std::wstring &path, std::string *bytes)
{
    HANDLE file = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return GetLastError();
    bytes->clear();
    char buffer[65536];
    DWORD got = 0;
    DWORD error = ERROR_SUCCESS;
    for (;;)
    {
        if (!ReadFile(file, buffer, sizeof(buffer), &got, nullptr))
        {
            error = GetLastError();
            break;
        }
        if (got == 0)
            break;
        bytes->append(buffer, got);
    }
    CloseHandle(file);
    return error;
}

DWORD writeWhole(const std::wstring &path, const std::string &bytes)
{
    HANDLE file =
        CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return GetLastError();
    DWORD error = ERROR_SUCCESS;
    size_t done = 0;
    while (done < bytes.size())
    {
        DWORD wrote = 0;
        DWORD chunk = static_cast<DWORD>(std::min<size_t>(bytes.size() - done, 1u << 20));
        if (!WriteFile(file, bytes.data() + done, chunk, &wrote, nullptr) || wrote == 0)
        {
            error = GetLastError() ? GetLastError() : ERROR_WRITE_FAULT;
            break;
        }
        done += wrote;
    }
    CloseHandle(file);
    return error;
}

// A key of HKLM without subkeys and values; ERROR_DIR_NOT_EMPTY when it holds any.
LSTATUS deleteIfEmpty(const std::wstring &key)
{
    HKEY h;
    LSTATUS status = RegOpenKeyExW(HKEY_LOCAL_MACHINE, key.c_str(), 0, kAll, &h);
    if (status != ERROR_SUCCESS)
        return status;
    DWORD subkeys = 0, values = 0;
    status = RegQueryInfoKeyW(h, nullptr, nullptr, nullptr, &subkeys, nullptr, nullptr, &values, nullptr,
                              nullptr, nullptr, nullptr);
    RegCloseKey(h);
    if (status != ERROR_SUCCESS)
        return status;
    if (subkeys || values)
        return ERROR_DIR_NOT_EMPTY;
    return RegDeleteKeyExW(HKEY_LOCAL_MACHINE, key.c_str(), KEY_WOW64_64KEY, 0);
}

// The folders of `path` (a file's or a folder's) that do not exist yet, made outermost first.
DWORD makeFolders(const std::wstring &folder, std::vector<std::wstring> *created)
{
    std::wstring path = withBackslash(folder);
    for (size_t i = 3; i < path.size(); ++i)
    {
        if (path[i] != L'\\')
            continue;
        std::wstring part = path.substr(0, i);
        if (folderExists(part))
            continue;
        if (!CreateDirectoryW(part.c_str(), nullptr))
            return GetLastError();
        created->push_back(part);
    }
    return ERROR_SUCCESS;
}

// The folders of `folder` that do not exist yet, outermost first.
std::vector<std::wstring> missingFolders(const std::wstring &folder)
{
    std::vector<std::wstring> missing;
    std::wstring path = withBackslash(folder);
    for (size_t i = 3; i < path.size(); ++i)
        if (path[i] == L'\\' && !folderExists(path.substr(0, i)))
            missing.push_back(path.substr(0, i));
    return missing;
}

std::string toHex(const std::vector<BYTE> &bytes)
{
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (BYTE b : bytes)
        out += {digits[b >> 4], digits[b & 15]};
    return out;
}

std::vector<BYTE> fromHex(const std::string &text)
{
    std::vector<BYTE> out;
    for (size_t i = 0; i + 1 < text.size(); i += 2)
        out.push_back(static_cast<BYTE>(std::stoi(text.substr(i, 2), nullptr, 16)));
    return out;
}

void removeTree(const std::wstring &folder)
{
    WIN32_FIND_DATAW found;
    HANDLE find = FindFirstFileW((withBackslash(folder) + L"*").c_str(), &found);
    if (find != INVALID_HANDLE_VALUE)
    {
        do
        {
            std::wstring name = found.cFileName;
            if (name == L"." || name == L"..")
                continue;
            std::wstring path = withBackslash(folder) + name;
            if (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)
                removeTree(path);
            else
                DeleteFileW(path.c_str());
        } while (FindNextFileW(find, &found));
        FindClose(find);
    }
    RemoveDirectoryW(folder.c_str());
}

struct ValueState
{
    bool existed = false;
    DWORD type = 0;
    std::vector<BYTE> data;
};

bool keyExists(const std::wstring &key)
{
    HKEY h;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, key.c_str(), 0, KEY_READ | KEY_WOW64_64KEY, &h) != ERROR_SUCCESS)
        return false;
    RegCloseKey(h);
    return true;
}

ValueState readValue(const std::wstring &key, const std::wstring &name)
{
    ValueState state;
    HKEY h;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, key.c_str(), 0, KEY_READ | KEY_WOW64_64KEY, &h) != ERROR_SUCCESS)
        return state;
    DWORD size = 0;
    if (RegQueryValueExW(h, name.c_str(), nullptr, &state.type, nullptr, &size) == ERROR_SUCCESS)
    {
        state.data.resize(size);
        if (RegQueryValueExW(h, name.c_str(), nullptr, &state.type, state.data.data(), &size) ==
            ERROR_SUCCESS)
        {
            state.data.resize(size);
            state.existed = true;
        }
    }
    RegCloseKey(h);
    return state;
}

LSTATUS deleteTree(HKEY parent, const std::wstring &key)
{
    HKEY h;
    LSTATUS status = RegOpenKeyExW(parent, key.c_str(), 0, kAll, &h);
    if (status != ERROR_SUCCESS)
        return status;
    for (;;)
    {
        wchar_t child[256];
        DWORD length = 256;
        if (RegEnumKeyExW(h, 0, child, &length, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS)
            break;
        if (deleteTree(h, child) != ERROR_SUCCESS)
            break;
    }
    RegCloseKey(h);
    return RegDeleteKeyExW(parent, key.c_str(), KEY_WOW64_64KEY, 0);
}

// The outermost key of `key` that does not exist yet, or empty.
std::wstring firstMissingKey(const std::wstring &key)
{
    std::wstring path;
    for (size_t i = 0; i <= key.size(); ++i)
        if (i == key.size() || key[i] == L'\\')
        {
            path = key.substr(0, i);
            if (!path.empty() && !keyExists(path))
                return path;
        }
    return {};
}

LSTATUS setValue(const std::wstring &key, const std::wstring &name, DWORD type, const void *data, DWORD size)
{
    HKEY h;
    LSTATUS status =
        RegCreateKeyExW(HKEY_LOCAL_MACHINE, key.c_str(), 0, nullptr, 0, kAll, nullptr, &h, nullptr);
    if (status != ERROR_SUCCESS)
        return status;
    status = RegSetValueExW(h, name.c_str(), 0, type, static_cast<const BYTE *>(data), size);
    RegCloseKey(h);
    return status;
}

void deleteValue(const std::wstring &key, const std::wstring &name)
{
    HKEY h;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, key.c_str(), 0, kAll, &h) != ERROR_SUCCESS)
        return;
    RegDeleteValueW(h, name.c_str());
    RegCloseKey(h);
}

// Lines go to the file as they are logged, each flushed, so that a restart the run starts (or a
// kill) keeps everything written before it.
class Log
{
  public:
    Log() = default;
    Log(const Log &) = delete;
    Log &operator=(const Log &) = delete;
    ~Log()
    {
        if (file_ != INVALID_HANDLE_VALUE)
            CloseHandle(file_);
    }
    void open(const std::wstring &path)
    {
        adopt(path, CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_ALWAYS,
                                FILE_ATTRIBUTE_NORMAL, nullptr));
    }
    // A log of its own in C:\Windows\Temp when the line names none.
    void openDefault()
    {
        std::wstring temp = windowsFolder() + L"Temp";
        std::vector<std::wstring> created;
        makeFolders(temp, &created);
        for (unsigned n = (GetCurrentProcessId() & 0xFFFF) | 1, tries = 0; tries < 0x10000; ++tries, ++n)
        {
            wchar_t name[32];
            std::swprintf(name, 32, L"\\MSI%x.LOG", n & 0xFFFF);
            std::wstring path = temp + name;
            HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_NEW,
                                      FILE_ATTRIBUTE_NORMAL, nullptr);
            if (file == INVALID_HANDLE_VALUE)
                continue;
            adopt(path, file);
            return;
        }
    }
    void line(const std::wstring &text)
    {
        std::string bytes = plat::wideToUtf8(text) + "\r\n";
        if (file_ == INVALID_HANDLE_VALUE)
        {
            pending_ += bytes; // until the file is open
            return;
        }
        append(bytes);
    }
    const std::wstring &path() const
    {
        return path_;
    }

  private:
    void adopt(const std::wstring &path, HANDLE file)
    {
        if (file == INVALID_HANDLE_VALUE)
            return;
        if (file_ != INVALID_HANDLE_VALUE)
            CloseHandle(file_);
        file_ = file;
        path_ = path;
        std::string pending;
        pending.swap(pending_);
        append(pending);
    }
    void append(const std::string &bytes)
    {
        size_t done = 0;
        while (done < bytes.size())
        {
            DWORD wrote = 0;
            DWORD chunk = static_cast<DWORD>(std::min<size_t>(bytes.size() - done, 1u << 20));
            if (!WriteFile(file_, bytes.data() + done, chunk, &wrote, nullptr) || wrote == 0)
                return; // a log that cannot be written does not stop the installation
            done += wrote;
        }
        FlushFileBuffers(file_);
    }
    HANDLE file_ = INVALID_HANDLE_VALUE;
    std::wstring path_;
    std::string pending_;
};

std::wstring number(unsigned long value)
{
    return std::to_wstring(value);
}

bool truthy(const std::map<std::wstring, std::wstring> &props, const wchar_t *name, const wchar_t *value)
{
    auto it = props.find(name);
    return it != props.end() && plat::equalsNoCase(it->second, value);
}

class Session
{
  public:
    explicit Session(CommandLine line) : line_(std::move(line))
    {
    }
    // The action libraries stay loaded for the whole run, as in the installer's action server.
    ~Session()
    {
        freeLibraries();
    }

    unsigned run(const std::wstring &commandLine)
    {
        if (!line_.logFile.empty())
            log_.open(line_.logFile);
        else
            log_.openDefault();
        log_.line(L"=== Logging started: msiexec ===");
        log_.line(L"Command line: " + commandLine);
        HANDLE mutex = CreateMutexW(nullptr, TRUE, L"Global\\_MSIExecute");
        if (!mutex || GetLastError() == ERROR_ALREADY_EXISTS)
        {
            if (mutex)
                CloseHandle(mutex);
            return end(kAlreadyRunning, L"another installation is in progress (Global\\_MSIExecute is held)");
        }
        recover();
        unsigned code;
        if (line_.mode == Mode::Uninstall && !removed_.first.empty() &&
            plat::equalsNoCase(removed_.first, line_.productCode))
        {
            // The removal asked for is the one just finished.
            for (const auto &[name, value] : line_.properties)
                props_[name] = value;
            restart_ = removed_.second;
            code = finish();
        }
        else
            code = line_.mode == Mode::Install ? install() : uninstall();
        ReleaseMutex(mutex);
        CloseHandle(mutex);
        return code;
    }

  private:
    unsigned end(unsigned code, const std::wstring &why = {})
    {
        if (!why.empty())
            log_.line(why);
        log_.line(L"=== Logging stopped: exit code " + number(code) + L" ===");
        return code;
    }

    // ---- properties and the record

    std::wstring recordFolder() const
    {
        return windowsFolder() + L"Installer\\" + package_.productCode + L"\\";
    }

    void setProperties(const json *record)
    {
        props_ = package_.properties;
        for (const auto &[name, value] : line_.properties)
            props_[name] = value;
        props_[L"ProductCode"] = package_.productCode;
        props_[L"ProductName"] = package_.productName;
        props_[L"ProductVersion"] = package_.productVersion;
        props_[L"Manufacturer"] = package_.manufacturer;
        props_[L"SourceDir"] = sourceDir_;
        wchar_t appData[MAX_PATH] = {};
        if (SUCCEEDED(SHGetFolderPathW(nullptr, CSIDL_COMMON_APPDATA, nullptr, 0, appData)))
            props_[L"CommonAppDataFolder"] = withBackslash(appData);
        if (record)
        {
            std::wstring recorded = plat::utf8ToWide(record->value("TARGETDIR", std::string()));
            auto given = std::find_if(line_.properties.begin(), line_.properties.end(),
                                      [](const auto &p) { return p.first == L"TARGETDIR"; });
            if (given != line_.properties.end())
                log_.line(L"TARGETDIR given (" + given->second +
                          L") is ignored: the product is installed in " + recorded);
            props_[L"TARGETDIR"] = recorded;
        }
        props_[L"TARGETDIR"] = withBackslash(props_[L"TARGETDIR"]);
        log_.line(L"Properties:");
        for (const auto &[name, value] : props_)
            log_.line(L"Property(S): " + name + L" = " + value);
    }

    bool readRecord(json *record)
    {
        std::string text;
        if (readWhole(recordFolder() + L"record.json", &text) != ERROR_SUCCESS)
            return false;
        *record = json::parse(text, nullptr, false);
        return record->is_object();
    }

    static std::vector<std::wstring> texts(const json &record, const char *name)
    {
        std::vector<std::wstring> out;
        if (record.contains(name) && record[name].is_array())
            for (const json &item : record[name])
                if (item.is_string())
                    out.push_back(plat::utf8ToWide(item.get<std::string>()));
        return out;
    }

    // ---- the undo journal

    // What a run is doing stays on disk until it is over, each undo step written before what it
    // undoes, so that the next run can roll back (or finish) a run that a power cut ended.
    static std::wstring journalPath()
    {
        return windowsFolder() + L"Installer\\InProgress.json";
    }

    void saveJournal()
    {
        std::vector<std::wstring> created;
        makeFolders(folderOf(journalPath()), &created);
        std::wstring temp = journalPath() + L"~";
        if (writeWhole(temp, journal_.dump()) != ERROR_SUCCESS ||
            !MoveFileExW(temp.c_str(), journalPath().c_str(), MOVEFILE_REPLACE_EXISTING))
            log_.line(L"cannot write " + journalPath() + L": error " + number(GetLastError()));
    }

    void beginJournal(const char *mode)
    {
        json made = json::array();
        for (const std::wstring &folder : missingFolders(folderOf(journalPath())))
            made.push_back(plat::wideToUtf8(folder));
        journal_ = json{{"Mode", mode},
                        {"JournalFolders", made},
                        {"ProductCode", plat::wideToUtf8(package_.productCode)},
                        {"TARGETDIR", plat::wideToUtf8(props_[L"TARGETDIR"])},
                        {"SourceDir", plat::wideToUtf8(sourceDir_)},
                        {"Undo", json::array()}};
        saveJournal();
    }

    // The journal goes, and the folders made for it when nothing else is in them.
    void endJournal()
    {
        DeleteFileW(journalPath().c_str());
        if (journal_.is_object() && journal_.contains("JournalFolders") &&
            journal_["JournalFolders"].is_array())
            for (auto it = journal_["JournalFolders"].rbegin(); it != journal_["JournalFolders"].rend(); ++it)
                if (it->is_string())
                    RemoveDirectoryW(plat::utf8ToWide(it->get<std::string>()).c_str());
        journal_ = json();
    }

    void undoLater(json step)
    {
        journal_["Undo"].push_back(std::move(step));
        saveJournal();
    }

    void undoStep(const json &step)
    {
        const std::string op = step.value("Op", std::string());
        std::wstring path = plat::utf8ToWide(step.value("Path", std::string()));
        log_.line(L"Rollback: " + plat::utf8ToWide(op) + L" " + path);
        if (keepRecord_ && op != "Custom" && path.size() >= recordFolder().size() - 1 &&
            plat::equalsNoCase(withBackslash(path).substr(0, recordFolder().size()), recordFolder()))
            return;
        if (op == "RemoveFile")
            DeleteFileW(path.c_str());
        else if (op == "RestoreFile")
        {
            // Only once the file went aside: a cut before that left the original in place.
            std::wstring backup = plat::utf8ToWide(step.value("Backup", std::string()));
            if (fileExists(backup))
            {
                DeleteFileW(path.c_str());
                MoveFileExW(backup.c_str(), path.c_str(), MOVEFILE_REPLACE_EXISTING);
            }
        }
        else if (op == "RemoveFolder")
            RemoveDirectoryW(path.c_str());
        else if (op == "RemoveTree")
            removeTree(path);
        else if (op == "DeleteKey")
            deleteTree(HKEY_LOCAL_MACHINE, path);
        else if (op == "RestoreValue")
        {
            std::wstring name = plat::utf8ToWide(step.value("Name", std::string()));
            if (step.value("Existed", false))
            {
                std::vector<BYTE> data = fromHex(step.value("Data", std::string()));
                setValue(path, name, step.value("Type", 0u), data.data(), static_cast<DWORD>(data.size()));
            }
            else
                deleteValue(path, name);
        }
        else if (op == "Custom")
        {
            unsigned result = callActionWith(plat::utf8ToWide(step.value("Library", std::string())),
                                             plat::utf8ToWide(step.value("Function", std::string())),
                                             plat::utf8ToWide(step.value("Data", std::string())),
                                             step.value("Deferred", true));
            log_.line(L"  returned " + number(result));
        }
    }

    void rollback()
    {
        if (!journal_.is_object() || !journal_["Undo"].is_array())
            return;
        const json &steps = journal_["Undo"];
        log_.line(L"Rollback: " + number(steps.size()) + L" steps, newest first");
        for (auto it = steps.rbegin(); it != steps.rend(); ++it)
            undoStep(*it);
        journal_["Undo"] = json::array();
    }

    static json undoOf(const char *op, const std::wstring &path)
    {
        return json{{"Op", op}, {"Path", plat::wideToUtf8(path)}};
    }

    // Makes the folders of `folder` that are missing, each one's removal recorded first.
    DWORD makeFoldersUndone(const std::wstring &folder, bool keep)
    {
        std::vector<std::wstring> missing = missingFolders(folder);
        for (const std::wstring &f : missing)
        {
            if (keep)
                folders_.insert(f);
            undoLater(undoOf("RemoveFolder", f));
        }
        std::vector<std::wstring> created;
        return makeFolders(folder, &created);
    }

    // Writes one file by write-and-rename; what was there goes aside until the run is over.
    DWORD placeFile(const std::wstring &target, const std::string &bytes, bool keep)
    {
        DWORD error = makeFoldersUndone(folderOf(target), keep);
        if (error != ERROR_SUCCESS)
            return error;
        std::wstring temp = target + L".msi~";
        undoLater(undoOf("RemoveFile", temp));
        if ((error = writeWhole(temp, bytes)) != ERROR_SUCCESS)
        {
            DeleteFileW(temp.c_str());
            return error;
        }
        if (fileExists(target))
        {
            makeFoldersUndone(recordFolder() + L"backup", false);
            std::wstring backup = recordFolder() + L"backup\\" + number(++backups_);
            json restore = undoOf("RestoreFile", target);
            restore["Backup"] = plat::wideToUtf8(backup);
            undoLater(restore);
            if (!MoveFileExW(target.c_str(), backup.c_str(), MOVEFILE_REPLACE_EXISTING))
            {
                error = GetLastError();
                DeleteFileW(temp.c_str());
                return error;
            }
        }
        else
            undoLater(undoOf("RemoveFile", target));
        if (!MoveFileExW(temp.c_str(), target.c_str(), MOVEFILE_REPLACE_EXISTING))
        {
            error = GetLastError();
            DeleteFileW(temp.c_str());
            return error;
        }
        return ERROR_SUCCESS;
    }

    LSTATUS writeValue(const std::wstring &key, const std::wstring &name, DWORD type, const void *data,
                       DWORD size)
    {
        std::wstring missing = firstMissingKey(key);
        if (!missing.empty())
            undoLater(undoOf("DeleteKey", missing));
        else
        {
            ValueState before = readValue(key, name);
            json restore = undoOf("RestoreValue", key);
            restore["Name"] = plat::wideToUtf8(name);
            restore["Existed"] = before.existed;
            restore["Type"] = before.type;
            restore["Data"] = toHex(before.data);
            undoLater(restore);
        }
        return setValue(key, name, type, data, size);
    }

    void freeLibraries()
    {
        for (auto it = modules_.rbegin(); it != modules_.rend(); ++it)
            FreeLibrary(it->second);
        modules_.clear();
    }

    // ---- steps

    unsigned callAction(const std::wstring &library, const std::wstring &function, const std::wstring &data,
                        bool deferred)
    {
        return callActionWith(library, function, expand(data, props_), deferred);
    }

    // With the CustomActionData already made.
    unsigned callActionWith(const std::wstring &library, const std::wstring &function,
                            const std::wstring &actionData, bool deferred)
    {
        std::wstring path = recordFolder() + library;
        HMODULE module = nullptr;
        for (const auto &[loadedPath, loaded] : modules_)
            if (plat::equalsNoCase(loadedPath, path))
                module = loaded;
        if (!module)
        {
            module = LoadLibraryW(path.c_str());
            if (!module)
            {
                log_.line(L"  cannot load " + path + L": error " + number(GetLastError()));
                return kFailure;
            }
            modules_.emplace_back(path, module);
        }
        auto proc = reinterpret_cast<UINT(WINAPI *)(MSIHANDLE)>(
            GetProcAddress(module, plat::wideToUtf8(function).c_str()));
        if (!proc)
        {
            log_.line(L"  " + library + L" has no " + function);
            return kFailure;
        }
        std::map<std::wstring, std::wstring> seen = props_;
        seen[L"CustomActionData"] = actionData;
        log_.line(L"  CustomActionData = " + seen[L"CustomActionData"]);
        MSIHANDLE handle = plat::win32::openInstallerHandle(seen, deferred);
        UINT result = proc(handle);
        MsiCloseHandle(handle);
        return result;
    }

    unsigned runProgram(const Step &step)
    {
        std::wstring file = expand(step.file, props_);
        std::wstring command = L"\"" + file + L"\"";
        if (!step.arguments.empty())
            command += L" " + expand(step.arguments, props_);
        log_.line(L"  " + command);
        STARTUPINFOW startup{};
        startup.cb = sizeof(startup);
        PROCESS_INFORMATION process{};
        std::vector<wchar_t> buffer(command.begin(), command.end());
        buffer.push_back(0);
        if (!CreateProcessW(nullptr, buffer.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr,
                            nullptr, &startup, &process))
        {
            log_.line(L"  cannot start it: error " + number(GetLastError()));
            return kFailure;
        }
        WaitForSingleObject(process.hProcess, INFINITE);
        DWORD code = 0;
        GetExitCodeProcess(process.hProcess, &code);
        CloseHandle(process.hThread);
        CloseHandle(process.hProcess);
        log_.line(L"  exit code " + number(code));
        return code;
    }

    unsigned installFiles()
    {
        for (const FileEntry &entry : package_.files)
        {
            std::wstring source = sourceDir_ + entry.source;
            std::wstring target = expand(entry.target, props_);
            if (!isDrivePath(target))
                return log_.line(L"  not a path of a drive: " + target), kFailure;
            std::string bytes;
            if (DWORD error = readWhole(source, &bytes); error != ERROR_SUCCESS)
                return log_.line(L"  cannot read " + source + L": error " + number(error)), kFailure;
            if (DWORD error = placeFile(target, bytes, true); error != ERROR_SUCCESS)
                return log_.line(L"  cannot write " + target + L": error " + number(error)), kFailure;
            log_.line(L"  " + source + L" -> " + target);
            files_.insert(target);
        }
        return kSuccess;
    }

    unsigned installValues()
    {
        for (const ValueEntry &entry : package_.values)
        {
            std::wstring key = expand(entry.key, props_);
            std::wstring value = expand(entry.value, props_);
            LSTATUS status;
            if (entry.type == L"dword")
            {
                DWORD number = static_cast<DWORD>(std::wcstoul(value.c_str(), nullptr, 0));
                status = writeValue(key, entry.name, REG_DWORD, &number, sizeof(number));
            }
            else
                status = writeValue(key, entry.name, REG_SZ, value.c_str(),
                                    static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t)));
            if (status != ERROR_SUCCESS)
                return log_.line(L"  cannot write " + key + L"\\" + entry.name + L": error " +
                                 number(status)),
                       kFailure;
            log_.line(L"  " + key + L"\\" + entry.name + L" = " + value);
            values_.insert({key, entry.name});
        }
        return kSuccess;
    }

    // The result of one install step: 0, or the exit code the install ends with.
    unsigned installStep(const Step &step)
    {
        log_.line(L"Action: " + plat::utf8ToWide(step.action) + L" " + step.name);
        if (!NT_SUCCESS(plat::Faults::hit("MsiAction", plat::wideToUtf8(step.name))))
            return kFailure;
        if (step.action == "Files")
            return installFiles();
        if (step.action == "Registry")
            return installValues();
        if (step.action == "Restart")
        {
            restart_ = true;
            return kSuccess;
        }
        if (step.action == "Program")
        {
            unsigned code = runProgram(step);
            if (code != 0 && !step.check)
                log_.line(L"  its answer is only logged");
            return step.check && code != 0 ? kFailure : kSuccess;
        }
        // Custom: its rollback is due once it has started, whatever it did.
        if (step.rollback)
            undoLater(json{{"Op", "Custom"},
                           {"Library", plat::wideToUtf8(step.rollback->library)},
                           {"Function", plat::wideToUtf8(step.rollback->function)},
                           {"Data", plat::wideToUtf8(expand(step.rollback->data, props_))},
                           {"Deferred", step.deferred}});

        unsigned result = callAction(step.library, step.function, step.data, step.deferred);
        log_.line(L"  returned " + number(result));
        if (result == 0 || !step.check)
            return kSuccess;
        return result == kUserExit ? kUserExit : kFailure;
    }

    unsigned finish()
    {
        if (!restart_)
            return end(kSuccess, L"Installation succeeded");
        if (truthy(props_, L"REBOOT", L"ReallySuppress") || truthy(props_, L"AUTOREBOOT", L"NO"))
            return end(kRebootRequired, L"Installation succeeded; a restart is needed to finish it");
        HANDLE token;
        if (OpenProcessToken(GetCurrentProcess(), TOKEN_ADJUST_PRIVILEGES | TOKEN_QUERY, &token))
        {
            TOKEN_PRIVILEGES privileges{};
            privileges.PrivilegeCount = 1;
            privileges.Privileges[0].Attributes = SE_PRIVILEGE_ENABLED;
            if (LookupPrivilegeValueW(nullptr, SE_SHUTDOWN_NAME, &privileges.Privileges[0].Luid))
                AdjustTokenPrivileges(token, FALSE, &privileges, 0, nullptr, nullptr);
            CloseHandle(token);
        }
        log_.line(L"Installation succeeded; restarting the machine");
        if (InitiateSystemShutdownW(nullptr, nullptr, 0, FALSE, TRUE))
            return end(kRebootInitiated);
        return end(kRebootRequired, L"the restart was refused: error " + number(GetLastError()));
    }

    // ---- install and uninstall

    unsigned install()
    {
        wchar_t full[MAX_PATH] = {};
        if (!GetFullPathNameW(line_.package.c_str(), MAX_PATH, full, nullptr))
            return end(kBadPackage, L"bad package path " + line_.package);
        std::string text, error;
        if (DWORD e = readWhole(full, &text); e != ERROR_SUCCESS)
            return end(kBadPackage,
                       L"cannot open the package " + std::wstring(full) + L": error " + number(e));
        if (!parsePackage(text, &package_, &error))
            return end(kBadPackage, L"bad package " + std::wstring(full) + L": " + plat::utf8ToWide(error));
        sourceDir_ = folderOf(full);
        const std::wstring uninstallKey = kUninstallRoot + package_.productCode;
        json record;
        bool installed = readRecord(&record);
        bool reinstall = std::any_of(line_.properties.begin(), line_.properties.end(), [](const auto &p) {
            return p.first == L"REINSTALL" && !p.second.empty();
        });
        if (installed && !reinstall)
            return end(kAlreadyInstalled, L"the product is installed already: update it with REINSTALL=ALL");
        if (!installed && reinstall)
            return end(kUnknownProduct, L"REINSTALL for a product that is not installed");
        log_.line(std::wstring(reinstall ? L"Reinstalling " : L"Installing ") + package_.productName + L" " +
                  package_.productVersion + L" from " + full);
        setProperties(installed ? &record : nullptr);
        if (installed)
        {
            for (const std::wstring &f : texts(record, "Files"))
                files_.insert(f);
            for (const std::wstring &f : texts(record, "Folders"))
                folders_.insert(f);
            if (record.contains("Values") && record["Values"].is_array())
                for (const json &v : record["Values"])
                    if (v.is_array() && v.size() == 2 && v[0].is_string() && v[1].is_string())
                        values_.insert({plat::utf8ToWide(v[0].get<std::string>()),
                                        plat::utf8ToWide(v[1].get<std::string>())});
        }

        // The record carries the package and its action libraries, as the installer's cache does.
        beginJournal("Install");
        if (!installed)
            undoLater(undoOf("RemoveTree", recordFolder()));
        unsigned code = kSuccess;
        std::vector<std::pair<std::wstring, std::string>> carried{{L"package.msi", text}};
        for (const std::wstring &binary : package_.binaries)
        {
            std::string bytes;
            if (DWORD e = readWhole(sourceDir_ + binary, &bytes); e != ERROR_SUCCESS)
            {
                log_.line(L"cannot read the binary " + sourceDir_ + binary + L": error " + number(e));
                code = kBadPackage;
                break;
            }
            carried.emplace_back(binary, std::move(bytes));
        }
        for (size_t i = 0; code == kSuccess && i < carried.size(); ++i)
            if (DWORD e = placeFile(recordFolder() + carried[i].first, carried[i].second, false);
                e != ERROR_SUCCESS)
            {
                log_.line(L"cannot write the record: error " + number(e));
                code = kFailure;
            }
        for (size_t i = 0; code == kSuccess && i < package_.install.size(); ++i)
            code = installStep(package_.install[i]);
        if (code == kSuccess)
        {
            json out{{"Package", "package.msi"},
                     {"TARGETDIR", plat::wideToUtf8(props_[L"TARGETDIR"])},
                     {"SourceDir", plat::wideToUtf8(sourceDir_)},
                     {"Files", json::array()},
                     {"Folders", json::array()},
                     {"Values", json::array()}};
            for (const std::wstring &f : files_)
                out["Files"].push_back(plat::wideToUtf8(f));
            for (const std::wstring &f : folders_)
                out["Folders"].push_back(plat::wideToUtf8(f));
            for (const auto &[key, name] : values_)
                out["Values"].push_back({plat::wideToUtf8(key), plat::wideToUtf8(name)});
            // The registration is one step: until its last value is in, a cut undoes the run;
            // after it, the next run only finishes it.
            if (!installed)
                undoLater(undoOf("DeleteKey", uninstallKey));
            journal_["Committing"] = true;
            journal_["Reinstall"] = installed;
            journal_["Record"] = out.dump(2);
            saveJournal();
            if (!register_(out.dump(2)))
            {
                journal_.erase("Committing");
                saveJournal();
                code = kFailure;
            }
        }
        if (code != kSuccess)
        {
            log_.line(L"Installation failed: exit code " + number(code));
            rollback();
            freeLibraries();
            removeTree(recordFolder() + L"backup");
            if (!installed)
                removeTree(recordFolder());
            endJournal();
            return end(code);
        }
        removeTree(recordFolder() + L"backup");
        endJournal();
        return finish();
    }

    // The product's registration: its record, then its uninstall key (what others look for).
    bool register_(const std::string &recordText)
    {
        if (!NT_SUCCESS(plat::Faults::hit("MsiAction", "RegisterProduct")))
            return false;
        std::vector<std::wstring> created;
        makeFolders(recordFolder(), &created);
        std::wstring temp = recordFolder() + L"record.json~";
        if (DWORD e = writeWhole(temp, recordText);
            e != ERROR_SUCCESS ||
            !MoveFileExW(temp.c_str(), (recordFolder() + L"record.json").c_str(), MOVEFILE_REPLACE_EXISTING))
        {
            DeleteFileW(temp.c_str());
            log_.line(L"cannot write the record: error " + number(e ? e : GetLastError()));
            return false;
        }
        const std::wstring uninstallKey = kUninstallRoot + package_.productCode;
        // UninstallString last: it is what says that the product is installed.
        const std::pair<const wchar_t *, std::wstring> entries[] = {
            {L"DisplayName", package_.productName},
            {L"DisplayVersion", package_.productVersion},
            {L"Publisher", package_.manufacturer},
            {L"InstallLocation", props_[L"TARGETDIR"]},
            {L"UninstallString", L"MsiExec.exe /X" + package_.productCode}};
        for (const auto &[name, value] : entries)
        {
            if (!NT_SUCCESS(plat::Faults::hit("MsiAction", "RegisterProduct\\" + plat::wideToUtf8(name))))
                return false;
            if (LSTATUS status = setValue(uninstallKey, name, REG_SZ, value.c_str(),
                                          static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t)));
                status != ERROR_SUCCESS)
            {
                log_.line(L"cannot write the uninstall key: error " + number(status));
                return false;
            }
        }
        return true;
    }

    // ---- a run that a power cut ended

    // Before anything else: the interrupted run is rolled back, or finished once it was registering
    // (or removing). Then this run starts from a whole state.
    void recover()
    {
        std::string text;
        if (readWhole(journalPath(), &text) != ERROR_SUCCESS)
            return;
        journal_ = json::parse(text, nullptr, false);
        if (!journal_.is_object())
        {
            log_.line(L"Interrupted run: its journal cannot be read and is dropped");
            return endJournal();
        }
        package_.productCode = plat::utf8ToWide(journal_.value("ProductCode", std::string()));
        props_[L"ProductCode"] = package_.productCode;
        props_[L"TARGETDIR"] = plat::utf8ToWide(journal_.value("TARGETDIR", std::string()));
        sourceDir_ = plat::utf8ToWide(journal_.value("SourceDir", std::string()));
        const std::string mode = journal_.value("Mode", std::string());
        log_.line(L"Interrupted run found: " + plat::utf8ToWide(mode) + L" of " + package_.productCode);
        const bool registered = journal_.value("Reinstall", false) ||
                                readValue(kUninstallRoot + package_.productCode, L"UninstallString").existed;
        if (mode == "Install" && journal_.value("Committing", false) && registered)
        {
            if (readWhole(recordFolder() + L"package.msi", &text) == ERROR_SUCCESS)
            {
                std::string error;
                parsePackage(text, &package_, &error);
            }
            log_.line(L"Interrupted run: finishing its registration");
            register_(journal_.value("Record", std::string()));
            removeTree(recordFolder() + L"backup");
        }
        else if (mode == "Install")
        {
            // A removal of this very product wants it gone: the record's package still runs it.
            keepRecord_ =
                line_.mode == Mode::Uninstall && plat::equalsNoCase(line_.productCode, package_.productCode);
            log_.line(L"Interrupted run: rolling it back");
            rollback();
            freeLibraries();
            removeTree(recordFolder() + L"backup");
            if (keepRecord_)
                partial_ = json{{"TARGETDIR", journal_.value("TARGETDIR", std::string())},
                                {"SourceDir", journal_.value("SourceDir", std::string())}};
        }
        else if (mode == "Uninstall")
        {
            log_.line(L"Interrupted run: finishing the removal");
            endJournal();
            CommandLine again = line_;
            again.mode = Mode::Uninstall;
            again.productCode = package_.productCode;
            std::swap(again, line_);
            resetState();
            if (uninstall(true) == kSuccess)
                removed_ = {package_.productCode, restart_};
            std::swap(again, line_);
        }
        endJournal();
        resetState();
    }

    void resetState()
    {
        freeLibraries();
        package_ = Package();
        sourceDir_.clear();
        props_.clear();
        files_.clear();
        folders_.clear();
        values_.clear();
        backups_ = 0;
        restart_ = false;
    }

    // `resumed`: the finish of a removal a power cut ended, inside another run.
    unsigned uninstall(bool resumed = false)
    {
        package_.productCode = line_.productCode;
        json record;
        if (!readRecord(&record))
        {
            // An installation rolled back just now left its package to remove the rest with.
            if (!partial_.is_object())
                return end(kUnknownProduct, L"the product " + line_.productCode + L" is not installed");
            record = partial_;
            log_.line(L"The product's registration is partial: removing what is left");
        }
        std::string text, error;
        if (readWhole(recordFolder() + L"package.msi", &text) != ERROR_SUCCESS ||
            !parsePackage(text, &package_, &error) ||
            !plat::equalsNoCase(package_.productCode, line_.productCode))
            return end(kBadPackage, L"the installed package cannot be read: " + plat::utf8ToWide(error));
        sourceDir_ = plat::utf8ToWide(record.value("SourceDir", std::string()));
        log_.line(L"Removing " + package_.productName + L" " + package_.productVersion);
        setProperties(&record);
        beginJournal("Uninstall");
        unsigned code = kSuccess;
        for (const Step &step : package_.uninstall)
        {
            log_.line(L"Action: " + plat::utf8ToWide(step.action) + L" " + step.name);
            if (!NT_SUCCESS(plat::Faults::hit("MsiAction", plat::wideToUtf8(step.name))))
            {
                code = kFailure;
                break;
            }
            if (step.action == "Custom")
            {
                unsigned result = callAction(step.library, step.function, step.data, step.deferred);
                log_.line(L"  returned " + number(result));
                if (result != 0 && step.check)
                {
                    code = result == kUserExit ? kUserExit : kFailure;
                    break;
                }
            }
            else if (step.action == "Program")
            {
                unsigned result = runProgram(step);
                if (result != 0 && step.check)
                {
                    code = kFailure;
                    break;
                }
            }
            else if (step.action == "RemoveFiles")
                for (const std::wstring &file : texts(record, "Files"))
                {
                    if (DeleteFileW(file.c_str()) || !fileExists(file))
                        log_.line(L"  removed " + file);
                    else if (MoveFileExW(file.c_str(), nullptr, MOVEFILE_DELAY_UNTIL_REBOOT))
                    {
                        log_.line(L"  " + file + L" is in use: it goes at the next restart");
                        restart_ = true;
                    }
                    else
                        log_.line(L"  cannot remove " + file + L": error " + number(GetLastError()));
                }
            else if (step.action == "RemoveRegistry")
            {
                if (record.contains("Values") && record["Values"].is_array())
                    for (const json &v : record["Values"])
                        if (v.is_array() && v.size() == 2 && v[0].is_string() && v[1].is_string())
                            deleteValue(plat::utf8ToWide(v[0].get<std::string>()),
                                        plat::utf8ToWide(v[1].get<std::string>()));
            }
            else if (step.action == "RemoveKey")
            {
                std::wstring key = expand(step.key, props_);
                LSTATUS status = step.ifEmpty ? deleteIfEmpty(key) : deleteTree(HKEY_LOCAL_MACHINE, key);
                log_.line(L"  " + key + L": " + number(static_cast<unsigned long>(status)));
            }
            else if (step.action == "RemoveFolders")
            {
                std::vector<std::wstring> folders = productFolders(record);
                for (const std::wstring &folder : step.folders)
                    if (std::wstring path = expand(folder, props_); isDrivePath(path) && !systemFolder(path))
                        folders.push_back(path);
                std::sort(folders.begin(), folders.end(),
                          [](const std::wstring &a, const std::wstring &b) { return a.size() > b.size(); });
                for (const std::wstring &folder : folders)
                {
                    std::wstring path = folder;
                    if (path.size() > 3 && path.back() == L'\\')
                        path.pop_back();
                    if (!folderExists(path) || RemoveDirectoryW(path.c_str()))
                        continue;
                    // Not empty: what is left goes at the next restart, and the folder after it.
                    if (restart_ && MoveFileExW(path.c_str(), nullptr, MOVEFILE_DELAY_UNTIL_REBOOT))
                        log_.line(L"  " + path + L" goes at the next restart");
                    else
                        log_.line(L"  " + path + L" is kept: it is not empty");
                }
            }
            else if (step.action == "Restart")
                restart_ = true;
        }
        if (code != kSuccess)
        {
            endJournal();
            return resumed ? code : end(code, L"Removal failed");
        }
        deleteTree(HKEY_LOCAL_MACHINE, kUninstallRoot + package_.productCode);
        freeLibraries();
        removeTree(recordFolder());
        endJournal();
        partial_ = json();
        if (resumed)
            return kSuccess;
        return finish();
    }

    // Folders no product owns, whoever emptied them.
    static bool systemFolder(std::wstring path)
    {
        while (path.size() > 3 && path.back() == L'\\')
            path.pop_back();
        if (path.size() <= 3)
            return true;
        for (int csidl : {CSIDL_PROGRAM_FILES, CSIDL_PROGRAM_FILESX86, CSIDL_PROGRAM_FILES_COMMON,
                          CSIDL_COMMON_APPDATA, CSIDL_WINDOWS, CSIDL_SYSTEM})
        {
            wchar_t known[MAX_PATH] = {};
            if (SUCCEEDED(SHGetFolderPathW(nullptr, csidl, nullptr, 0, known)))
            {
                std::wstring k = known;
                while (k.size() > 3 && k.back() == L'\\')
                    k.pop_back();
                if (plat::equalsNoCase(k, path))
                    return true;
            }
        }
        return false;
    }

    // The product's own folders: the install folder, every folder of its files, and the folders
    // its installation made, each down from a folder no product owns.
    std::vector<std::wstring> productFolders(const json &record)
    {
        std::set<std::wstring> out;
        auto addWithParents = [&](std::wstring folder, const std::wstring &top) {
            folder = withBackslash(folder);
            while (folder.size() > 3 && !systemFolder(folder))
            {
                out.insert(folder);
                if (!top.empty() && plat::equalsNoCase(folder, top))
                    break;
                folder = folderOf(folder.substr(0, folder.size() - 1));
            }
        };
        const std::wstring target = withBackslash(props_[L"TARGETDIR"]);
        // The install folder's parents below Program Files too: its maker's folder is the product's.
        addWithParents(target, L"");
        for (const std::wstring &file : texts(record, "Files"))
            if (file.size() > target.size() && plat::equalsNoCase(file.substr(0, target.size()), target))
                addWithParents(folderOf(file), target);
        for (const std::wstring &folder : texts(record, "Folders"))
            if (!systemFolder(folder))
                out.insert(withBackslash(folder));
        return {out.begin(), out.end()};
    }

    CommandLine line_;
    Log log_;
    Package package_;
    std::wstring sourceDir_;
    std::map<std::wstring, std::wstring> props_;
    json journal_;
    json partial_;                          // the record of an installation rolled back for this removal
    std::pair<std::wstring, bool> removed_; // a removal finished in this run: product, restart
    bool keepRecord_ = false;               // while rolling it back, its package stays
    std::set<std::wstring> files_, folders_;
    std::set<std::pair<std::wstring, std::wstring>> values_;
    unsigned backups_ = 0;
    bool restart_ = false;
    std::vector<std::pair<std::wstring, HMODULE>> modules_;
};

} // namespace

unsigned run(const std::wstring &commandLine)
{
    CommandLine line;
    std::wstring error;
    if (!parseCommandLine(commandLine, &line, &error))
    {
        Log log;
        log.openDefault();
        log.line(L"Command line: " + commandLine);
        log.line(L"Bad command line: " + error);
        return kBadCommandLine;
    }
    return Session(std::move(line)).run(commandLine);
}

} // namespace plat::msiexec
