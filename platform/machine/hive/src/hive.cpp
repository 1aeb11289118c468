#include "plat/hive.h"

#include "plat/faults.h"
#include "plat/hive_text.h"
#include "plat/immortal.h"
#include "plat/wstr.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <iterator>
#include <map>
#include <mutex>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace plat::hive
{
namespace
{

std::wstring fold(std::wstring_view name)
{
    std::wstring out(name);
    for (wchar_t &c : out)
        c = upcase(c);
    return out;
}

struct Node
{
    std::wstring name;
    bool isVolatile = false;
    std::vector<Value> values;
    std::map<std::wstring, std::unique_ptr<Node>> children; // by upcased name: the enumeration order
};

struct FileStamp
{
    bool exists = false;
    dev_t dev = 0;
    ino_t ino = 0;
    off_t size = 0;
    int64_t mtimeNs = 0;
    int64_t ctimeNs = 0;

    bool operator==(const FileStamp &) const = default;
};

FileStamp stampOf(const std::filesystem::path &path)
{
    FileStamp s;
    struct stat st;
    if (::stat(path.c_str(), &st) != 0)
        return s;
    s.exists = true;
    s.dev = st.st_dev;
    s.ino = st.st_ino;
    s.size = st.st_size;
    s.mtimeNs = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
    s.ctimeNs = static_cast<int64_t>(st.st_ctim.tv_sec) * 1000000000 + st.st_ctim.tv_nsec;
    return s;
}

NTSTATUS statusFromErrno(int err)
{
    switch (err)
    {
    case EACCES:
    case EPERM:
    case EROFS:
        return STATUS_ACCESS_DENIED;
    case ENOSPC:
    case EDQUOT:
        return STATUS_DISK_FULL;
    case ENOMEM:
        return STATUS_INSUFFICIENT_RESOURCES;
    case ENOENT:
    case ENOTDIR:
        return STATUS_OBJECT_PATH_NOT_FOUND;
    default:
        return STATUS_REGISTRY_IO_FAILED;
    }
}

// Splits a relative path into its components; STATUS_OBJECT_PATH_SYNTAX_BAD for a leading
// backslash, STATUS_OBJECT_NAME_INVALID for an empty or unusable name. One trailing backslash is
// accepted, as the Reg calls accept it.
NTSTATUS splitPath(std::wstring_view path, std::vector<std::wstring_view> *parts)
{
    parts->clear();
    if (path.empty())
        return STATUS_SUCCESS;
    if (path.front() == L'\\')
        return STATUS_OBJECT_PATH_SYNTAX_BAD;
    if (path.back() == L'\\')
        path.remove_suffix(1);
    size_t start = 0;
    while (true)
    {
        size_t end = path.find(L'\\', start);
        std::wstring_view part = path.substr(start, end == std::wstring_view::npos ? end : end - start);
        if (part.empty() || part.size() > kMaxKeyNameChars)
            return STATUS_OBJECT_NAME_INVALID;
        for (WCHAR c : part)
            if (static_cast<uint32_t>(c) < 0x20)
                return STATUS_OBJECT_NAME_INVALID;
        parts->push_back(part);
        if (end == std::wstring_view::npos)
            return STATUS_SUCCESS;
        start = end + 1;
    }
}

std::wstring joinPath(std::wstring_view a, std::wstring_view b)
{
    if (a.empty())
        return std::wstring(b);
    std::wstring out(a);
    out.push_back(L'\\');
    out += b;
    return out;
}

Value *findValue(Node &node, std::wstring_view name)
{
    for (Value &v : node.values)
        if (equalsNoCase(v.name, name))
            return &v;
    return nullptr;
}

const char kPersistentHeading[] = "Registry hive: persistent keys of HKEY_LOCAL_MACHINE";
const char kVolatileHeading[] = "Registry hive: volatile keys (gone at the next boot)";

} // namespace

struct Hive::Impl
{
    std::filesystem::path dir;
    std::filesystem::path registryDir;
    std::filesystem::path runDir;
    std::filesystem::path persistentPath;
    std::filesystem::path volatilePath;
    std::filesystem::path lockPath;

    // One thread at a time uses the files and the image; the flock orders the processes.
    mutable std::mutex mutex;
    bool loaded = false;
    FileStamp persistentStamp;
    FileStamp volatileStamp;
    uint64_t generation = 0;
    Node root;
    std::string corruption;

    explicit Impl(std::filesystem::path machineDir)
        : dir(std::move(machineDir)), registryDir(dir / "registry"), runDir(dir / "run"),
          persistentPath(registryDir / "hive.txt"), volatilePath(runDir / "volatile-hive.txt"),
          lockPath(registryDir / "hive.lock")
    {
    }

    // --- the image -----------------------------------------------------------------------------

    Node *find(std::wstring_view path)
    {
        std::vector<std::wstring_view> parts;
        if (!NT_SUCCESS(splitPath(path, &parts)))
            return nullptr;
        Node *node = &root;
        for (std::wstring_view part : parts)
        {
            auto it = node->children.find(fold(part));
            if (it == node->children.end())
                return nullptr;
            node = it->second.get();
        }
        return node;
    }

    // The canonical path of a node found by walking `path`.
    std::wstring canonical(std::wstring_view path)
    {
        std::vector<std::wstring_view> parts;
        splitPath(path, &parts);
        std::wstring out;
        Node *node = &root;
        for (std::wstring_view part : parts)
        {
            node = node->children.find(fold(part))->second.get();
            out = joinPath(out, node->name);
        }
        return out;
    }

    static void collect(const Node &node, const std::wstring &path, bool volatileKeys,
                        std::vector<TextKey> *out)
    {
        bool include = volatileKeys ? node.isVolatile : !node.isVolatile;
        // The root carries no header unless it has values of its own.
        if (include && (!path.empty() || !node.values.empty()))
            out->push_back(TextKey{path, node.values});
        for (const auto &[upper, child] : node.children)
        {
            if (!volatileKeys && child->isVolatile)
                continue; // a volatile key's subtree is volatile
            collect(*child, joinPath(path, child->name), volatileKeys, out);
        }
    }

    static Node *graft(Node &root, const std::wstring &path, bool isVolatile, bool createParents,
                       std::string *why)
    {
        std::vector<std::wstring_view> parts;
        if (!NT_SUCCESS(splitPath(path, &parts)))
        {
            *why = "bad key path";
            return nullptr;
        }
        Node *node = &root;
        for (size_t i = 0; i < parts.size(); ++i)
        {
            std::wstring upper = fold(parts[i]);
            auto it = node->children.find(upper);
            bool last = i + 1 == parts.size();
            if (it != node->children.end())
            {
                if (last && isVolatile)
                {
                    *why = "volatile key also present: " + wideToUtf8(path);
                    return nullptr;
                }
                node = it->second.get();
                continue;
            }
            if (!last && !createParents)
            {
                *why = "volatile key without its parent: " + wideToUtf8(path);
                return nullptr;
            }
            if (!isVolatile && node->isVolatile)
            {
                *why = "persistent key below a volatile one";
                return nullptr;
            }
            auto child = std::make_unique<Node>();
            child->name = std::wstring(parts[i]);
            child->isVolatile = isVolatile;
            node = node->children.emplace(std::move(upper), std::move(child)).first->second.get();
        }
        return node;
    }

    static bool readFile(const std::filesystem::path &path, std::string *text, int *err)
    {
        text->clear();
        int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0)
        {
            *err = errno;
            return false;
        }
        char buf[65536];
        while (true)
        {
            ssize_t n = ::read(fd, buf, sizeof(buf));
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0)
            {
                *err = errno;
                ::close(fd);
                return false;
            }
            if (n == 0)
                break;
            text->append(buf, static_cast<size_t>(n));
        }
        ::close(fd);
        return true;
    }

    std::filesystem::path lastGoodPath() const
    {
        std::filesystem::path path = persistentPath;
        path += ".last-good";
        return path;
    }

    // What the user is told about a persistent hive that cannot be used: the copy to go back to.
    std::string lastGoodOffer() const
    {
        std::string text;
        int err = 0;
        std::string_view body;
        if (!readFile(lastGoodPath(), &text, &err) || !unsealHiveText(text, &body, nullptr))
            return "";
        return "; the last good hive is " + lastGoodPath().string() + " (copy it over " +
               persistentPath.filename().string() + " to boot from it)";
    }

    // `existed`: the machine wrote its persistent hive before, so a missing file is a lost one.
    NTSTATUS loadFile(const std::filesystem::path &path, Node &into, bool isVolatile, bool existed)
    {
        std::string text;
        int err = 0;
        if (!readFile(path, &text, &err))
        {
            if (err == ENOENT && !(existed && !isVolatile))
                return STATUS_SUCCESS; // a new machine, or run/ just emptied
            if (err == ENOENT)
            {
                corruption = path.string() + ": the hive file is missing" + lastGoodOffer();
                return STATUS_REGISTRY_CORRUPT;
            }
            corruption = path.string() + ": " + std::strerror(err);
            return statusFromErrno(err);
        }
        std::vector<TextKey> keys;
        std::string why;
        std::string_view body;
        if (!unsealHiveText(text, &body, &why))
        {
            corruption = path.string() + ": " + why + (isVolatile ? "" : lastGoodOffer());
            return STATUS_REGISTRY_CORRUPT;
        }
        if (parseHiveText(body, &keys, &why) != STATUS_SUCCESS)
        {
            corruption = path.string() + ": " + why;
            return STATUS_REGISTRY_CORRUPT;
        }
        for (TextKey &key : keys)
        {
            Node *node = &into;
            if (!key.path.empty())
            {
                node = graft(into, key.path, isVolatile, !isVolatile, &why);
                if (!node)
                {
                    corruption = path.string() + ": " + why;
                    return STATUS_REGISTRY_CORRUPT;
                }
            }
            else if (isVolatile)
            {
                corruption = path.string() + ": the root key cannot be volatile";
                return STATUS_REGISTRY_CORRUPT;
            }
            // A key listed twice is merged; a value listed twice keeps its last data.
            for (Value &v : key.values)
            {
                if (Value *existing = findValue(*node, v.name))
                    *existing = std::move(v);
                else
                    node->values.push_back(std::move(v));
            }
        }
        return STATUS_SUCCESS;
    }

    // --- the files -----------------------------------------------------------------------------

    uint64_t readGeneration(int lockFd)
    {
        uint64_t g = 0;
        if (::pread(lockFd, &g, sizeof(g), 0) != static_cast<ssize_t>(sizeof(g)))
            return 0;
        return g;
    }

    // The lock file's second word: non-zero once the persistent hive was written.
    static constexpr off_t kWrittenOffset = sizeof(uint64_t);
    bool persistentWritten(int lockFd)
    {
        uint64_t written = 0;
        return ::pread(lockFd, &written, sizeof(written), kWrittenOffset) ==
                   static_cast<ssize_t>(sizeof(written)) &&
               written != 0;
    }

    NTSTATUS refresh(int lockFd)
    {
        uint64_t g = readGeneration(lockFd);
        FileStamp p = stampOf(persistentPath);
        FileStamp v = stampOf(volatilePath);
        if (loaded && g == generation && p == persistentStamp && v == volatileStamp)
            return STATUS_SUCCESS;
        loaded = false;
        Node fresh;
        NTSTATUS status = loadFile(persistentPath, fresh, false, persistentWritten(lockFd));
        if (NT_SUCCESS(status))
            status = loadFile(volatilePath, fresh, true, false);
        if (!NT_SUCCESS(status))
            return status;
        root = std::move(fresh);
        corruption.clear();
        generation = g;
        persistentStamp = p;
        volatileStamp = v;
        loaded = true;
        return STATUS_SUCCESS;
    }

    static bool writeAll(int fd, const char *data, size_t size)
    {
        while (size > 0)
        {
            ssize_t n = ::write(fd, data, size);
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0)
                return false;
            data += n;
            size -= static_cast<size_t>(n);
        }
        return true;
    }

    static void syncDirectory(const std::filesystem::path &path)
    {
        int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd >= 0)
        {
            ::fsync(fd);
            ::close(fd);
        }
    }

    // Writes a whole new file beside the old one and renames it into place.
    NTSTATUS replaceFile(const std::filesystem::path &path, const std::string &text)
    {
        std::filesystem::path temp = path;
        temp += ".new";
        int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (fd < 0)
            return statusFromErrno(errno);
        // A failure injected here stops the write half-way, as a crash or a full disk would.
        NTSTATUS injected = Faults::hit("HiveFileWrite", path.filename().string());
        size_t first = NT_SUCCESS(injected) ? text.size() : text.size() / 2;
        bool ok = writeAll(fd, text.data(), first);
        int err = errno;
        if (ok && !NT_SUCCESS(injected))
        {
            ::close(fd);
            return injected;
        }
        if (ok && ::fsync(fd) != 0)
        {
            ok = false;
            err = errno;
        }
        ::close(fd);
        if (ok && ::rename(temp.c_str(), path.c_str()) != 0)
        {
            ok = false;
            err = errno;
        }
        if (!ok)
        {
            ::unlink(temp.c_str());
            return statusFromErrno(err);
        }
        syncDirectory(path.parent_path());
        return STATUS_SUCCESS;
    }

    // The hive that is about to be replaced was loaded and checked: it is the one to offer if the
    // new one is ever found damaged.
    void keepLastGood()
    {
        std::filesystem::path temp = lastGoodPath();
        temp += ".new";
        ::unlink(temp.c_str());
        if (::link(persistentPath.c_str(), temp.c_str()) == 0 &&
            ::rename(temp.c_str(), lastGoodPath().c_str()) != 0)
            ::unlink(temp.c_str());
    }

    NTSTATUS save(int lockFd, bool persistent, bool volatileKeys)
    {
        NTSTATUS status = STATUS_SUCCESS;
        if (persistent)
        {
            std::vector<TextKey> keys;
            collect(root, L"", false, &keys);
            keepLastGood();
            status = replaceFile(persistentPath, sealHiveText(formatHiveText(keys, kPersistentHeading)));
            uint64_t written = 1;
            if (NT_SUCCESS(status))
                ::pwrite(lockFd, &written, sizeof(written), kWrittenOffset);
        }
        if (NT_SUCCESS(status) && volatileKeys)
        {
            std::vector<TextKey> keys;
            collect(root, L"", true, &keys);
            if (keys.empty())
            {
                if (::unlink(volatilePath.c_str()) != 0 && errno != ENOENT)
                    status = statusFromErrno(errno);
            }
            else
            {
                std::error_code ec;
                std::filesystem::create_directories(runDir, ec);
                status = replaceFile(volatilePath, sealHiveText(formatHiveText(keys, kVolatileHeading)));
            }
        }
        if (!NT_SUCCESS(status))
        {
            // The image is ahead of the files now; the next call reads them again.
            loaded = false;
            return status;
        }
        generation = readGeneration(lockFd) + 1;
        ::pwrite(lockFd, &generation, sizeof(generation), 0);
        persistentStamp = stampOf(persistentPath);
        volatileStamp = stampOf(volatilePath);
        return STATUS_SUCCESS;
    }

    // Runs `fn` on a current image with the hive file lock held. `fn` returns a status and says,
    // through its two flags, which files it changed.
    template <class Fn> NTSTATUS locked(bool exclusive, Fn &&fn)
    {
        std::lock_guard<std::mutex> guard(mutex);
        // Opened for each call: a descriptor inherited across fork() would share its lock.
        int fd = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
        if (fd < 0 && !exclusive && (errno == EACCES || errno == EROFS))
            fd = ::open(lockPath.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0)
            return statusFromErrno(errno);
        while (::flock(fd, exclusive ? LOCK_EX : LOCK_SH) != 0)
        {
            if (errno != EINTR)
            {
                NTSTATUS status = statusFromErrno(errno);
                ::close(fd);
                return status;
            }
        }
        NTSTATUS status = refresh(fd);
        if (NT_SUCCESS(status))
        {
            bool persistentChanged = false;
            bool volatileChanged = false;
            status = fn(persistentChanged, volatileChanged);
            if (NT_SUCCESS(status) && (persistentChanged || volatileChanged))
                status = save(fd, persistentChanged, volatileChanged);
        }
        ::close(fd);
        return status;
    }

    template <class Fn> NTSTATUS reading(Fn &&fn)
    {
        return locked(false, [&](bool &, bool &) { return fn(); });
    }
};

Hive::Hive(std::filesystem::path machineDir) : impl_(std::make_unique<Impl>(std::move(machineDir)))
{
}

Hive::~Hive() = default;

const std::filesystem::path &Hive::machineDir() const
{
    return impl_->dir;
}

NTSTATUS Hive::createKey(std::wstring_view base, std::wstring_view relative, CreateOptions options,
                         std::wstring *keyPath, ULONG *disposition)
{
    std::vector<std::wstring_view> parts;
    NTSTATUS status = splitPath(relative, &parts);
    if (!NT_SUCCESS(status))
        return status;
    return impl_->locked(true, [&](bool &persistentChanged, bool &volatileChanged) {
        Node *node = impl_->find(base);
        if (!node)
            return STATUS_KEY_DELETED;
        std::wstring path = impl_->canonical(base);
        // Check the whole path before creating anything, so a refused create changes nothing.
        size_t existing = 0;
        Node *walk = node;
        while (existing < parts.size())
        {
            auto it = walk->children.find(fold(parts[existing]));
            if (it == walk->children.end())
                break;
            walk = it->second.get();
            ++existing;
        }
        if (existing < parts.size())
        {
            if (existing + 1 < parts.size() && !options.createPath)
                return STATUS_OBJECT_NAME_NOT_FOUND;
            if (walk->isVolatile && !options.isVolatile)
                return STATUS_CHILD_MUST_BE_VOLATILE;
        }
        for (size_t i = 0; i < parts.size(); ++i)
        {
            std::wstring upper = fold(parts[i]);
            auto it = node->children.find(upper);
            if (it == node->children.end())
            {
                auto child = std::make_unique<Node>();
                child->name = std::wstring(parts[i]);
                child->isVolatile = options.isVolatile;
                it = node->children.emplace(std::move(upper), std::move(child)).first;
                (options.isVolatile ? volatileChanged : persistentChanged) = true;
            }
            node = it->second.get();
            path = joinPath(path, node->name);
        }
        if (keyPath)
            *keyPath = path;
        if (disposition)
            *disposition =
                (persistentChanged || volatileChanged) ? REG_CREATED_NEW_KEY : REG_OPENED_EXISTING_KEY;
        return STATUS_SUCCESS;
    });
}

NTSTATUS Hive::openKey(std::wstring_view base, std::wstring_view relative, std::wstring *keyPath)
{
    std::vector<std::wstring_view> parts;
    NTSTATUS status = splitPath(relative, &parts);
    if (!NT_SUCCESS(status))
        return status;
    return impl_->reading([&]() {
        Node *node = impl_->find(base);
        if (!node)
            return STATUS_KEY_DELETED;
        std::wstring path = impl_->canonical(base);
        for (std::wstring_view part : parts)
        {
            auto it = node->children.find(fold(part));
            if (it == node->children.end())
                return STATUS_OBJECT_NAME_NOT_FOUND;
            node = it->second.get();
            path = joinPath(path, node->name);
        }
        if (keyPath)
            *keyPath = path;
        return STATUS_SUCCESS;
    });
}

NTSTATUS Hive::queryValue(std::wstring_view key, std::wstring_view name, Value *value)
{
    return impl_->reading([&]() {
        Node *node = impl_->find(key);
        if (!node)
            return STATUS_KEY_DELETED;
        Value *v = findValue(*node, name);
        if (!v)
            return STATUS_OBJECT_NAME_NOT_FOUND;
        *value = *v;
        return STATUS_SUCCESS;
    });
}

NTSTATUS Hive::setValue(std::wstring_view key, std::wstring_view name, ULONG type, const void *data,
                        size_t size)
{
    if (name.size() > kMaxValueNameChars)
        return STATUS_INVALID_PARAMETER;
    if (size > 0 && !data)
        return STATUS_INVALID_PARAMETER;
    return impl_->locked(true, [&](bool &persistentChanged, bool &volatileChanged) {
        Node *node = impl_->find(key);
        if (!node)
            return STATUS_KEY_DELETED;
        const UCHAR *bytes = static_cast<const UCHAR *>(data);
        std::vector<UCHAR> copy(bytes, bytes + size);
        if (Value *v = findValue(*node, name))
        {
            v->type = type;
            v->data = std::move(copy);
        }
        else
            node->values.push_back(Value{std::wstring(name), type, std::move(copy)});
        (node->isVolatile ? volatileChanged : persistentChanged) = true;
        return STATUS_SUCCESS;
    });
}

NTSTATUS Hive::deleteValue(std::wstring_view key, std::wstring_view name)
{
    return impl_->locked(true, [&](bool &persistentChanged, bool &volatileChanged) {
        Node *node = impl_->find(key);
        if (!node)
            return STATUS_KEY_DELETED;
        for (auto it = node->values.begin(); it != node->values.end(); ++it)
        {
            if (equalsNoCase(it->name, name))
            {
                node->values.erase(it);
                (node->isVolatile ? volatileChanged : persistentChanged) = true;
                return STATUS_SUCCESS;
            }
        }
        return STATUS_OBJECT_NAME_NOT_FOUND;
    });
}

NTSTATUS Hive::deleteKey(std::wstring_view key)
{
    return impl_->locked(true, [&](bool &persistentChanged, bool &volatileChanged) {
        std::vector<std::wstring_view> parts;
        splitPath(key, &parts);
        Node *node = impl_->find(key);
        if (!node)
            return STATUS_KEY_DELETED;
        if (parts.empty() || !node->children.empty())
            return STATUS_CANNOT_DELETE;
        Node *parent = &impl_->root;
        for (size_t i = 0; i + 1 < parts.size(); ++i)
            parent = parent->children.find(fold(parts[i]))->second.get();
        (node->isVolatile ? volatileChanged : persistentChanged) = true;
        parent->children.erase(fold(parts.back()));
        return STATUS_SUCCESS;
    });
}

NTSTATUS Hive::enumerateKey(std::wstring_view key, ULONG index, std::wstring *name)
{
    return impl_->reading([&]() {
        Node *node = impl_->find(key);
        if (!node)
            return STATUS_KEY_DELETED;
        if (index >= node->children.size())
            return STATUS_NO_MORE_ENTRIES;
        auto it = node->children.begin();
        std::advance(it, index);
        *name = it->second->name;
        return STATUS_SUCCESS;
    });
}

NTSTATUS Hive::enumerateValue(std::wstring_view key, ULONG index, Value *value)
{
    return impl_->reading([&]() {
        Node *node = impl_->find(key);
        if (!node)
            return STATUS_KEY_DELETED;
        if (index >= node->values.size())
            return STATUS_NO_MORE_ENTRIES;
        *value = node->values[index];
        return STATUS_SUCCESS;
    });
}

NTSTATUS Hive::queryKey(std::wstring_view key, KeyInfo *info)
{
    return impl_->reading([&]() {
        Node *node = impl_->find(key);
        if (!node)
            return STATUS_KEY_DELETED;
        KeyInfo out;
        out.path = impl_->canonical(key);
        out.name = node->name;
        out.isVolatile = node->isVolatile;
        out.subKeys = static_cast<ULONG>(node->children.size());
        out.values = static_cast<ULONG>(node->values.size());
        for (const auto &[upper, child] : node->children)
            out.maxSubKeyNameChars = std::max(out.maxSubKeyNameChars, static_cast<ULONG>(child->name.size()));
        for (const Value &v : node->values)
        {
            out.maxValueNameChars = std::max(out.maxValueNameChars, static_cast<ULONG>(v.name.size()));
            out.maxValueDataBytes = std::max(out.maxValueDataBytes, static_cast<ULONG>(v.data.size()));
        }
        *info = std::move(out);
        return STATUS_SUCCESS;
    });
}

NTSTATUS Hive::flush(std::wstring_view key)
{
    return impl_->reading([&]() { return impl_->find(key) ? STATUS_SUCCESS : STATUS_KEY_DELETED; });
}

NTSTATUS Hive::clearVolatile()
{
    std::lock_guard<std::mutex> guard(impl_->mutex);
    int fd = ::open(impl_->lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0)
        return statusFromErrno(errno);
    while (::flock(fd, LOCK_EX) != 0)
    {
        if (errno != EINTR)
        {
            NTSTATUS status = statusFromErrno(errno);
            ::close(fd);
            return status;
        }
    }
    // Unlike other calls this one works on a corrupt volatile file: a boot is how it goes away.
    NTSTATUS status = STATUS_SUCCESS;
    if (::unlink(impl_->volatilePath.c_str()) != 0 && errno != ENOENT)
        status = statusFromErrno(errno);
    if (NT_SUCCESS(status))
    {
        uint64_t g = impl_->readGeneration(fd) + 1;
        ::pwrite(fd, &g, sizeof(g), 0);
        impl_->loaded = false;
    }
    ::close(fd);
    return status;
}

NTSTATUS Hive::totals(Totals *totals)
{
    return impl_->reading([&]() {
        Totals t;
        std::vector<const Node *> stack{&impl_->root};
        while (!stack.empty())
        {
            const Node *node = stack.back();
            stack.pop_back();
            t.values += node->values.size();
            for (const auto &[upper, child] : node->children)
            {
                ++t.keys;
                if (child->isVolatile)
                    ++t.volatileKeys;
                stack.push_back(child.get());
            }
        }
        *totals = t;
        return STATUS_SUCCESS;
    });
}

std::string Hive::corruption() const
{
    std::lock_guard<std::mutex> guard(impl_->mutex);
    return impl_->corruption;
}

// --- the hive of this process --------------------------------------------------------------------

namespace
{
struct CurrentHive
{
    std::mutex lock;
    std::shared_ptr<Hive> hive;
    bool chosen = false;
};
// Kernel threads may still reach the registry while the process exits.
CurrentHive &currentHive()
{
    return immortal<CurrentHive>();
}
} // namespace

std::shared_ptr<Hive> current()
{
    CurrentHive &c = currentHive();
    std::lock_guard<std::mutex> guard(c.lock);
    if (!c.chosen)
    {
        c.chosen = true;
        const char *env = std::getenv("PELMORA_MACHINE");
        if (env && *env)
            c.hive = std::make_shared<Hive>(env);
    }
    return c.hive;
}

void setCurrent(const std::filesystem::path &machineDir)
{
    CurrentHive &c = currentHive();
    std::lock_guard<std::mutex> guard(c.lock);
    c.chosen = true;
    c.hive = machineDir.empty() ? nullptr : std::make_shared<Hive>(machineDir);
}

void clearCurrent()
{
    CurrentHive &c = currentHive();
    std::lock_guard<std::mutex> guard(c.lock);
    c.chosen = true;
    c.hive.reset();
}

} // namespace plat::hive
