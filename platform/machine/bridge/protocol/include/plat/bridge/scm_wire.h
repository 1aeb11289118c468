// The arguments and results of the service control manager's operations on the bridge.
//
// An ScmRequest frame carries an operation and its arguments, written with Writer in the order the
// operation lists them; the ScmReply carries an error and, on success, the results. Integers are
// little-endian; a text is its count of characters (u32) then each as a u32 code point, so 32-bit
// and 64-bit processes write the same bytes; an optional text is a u32 flag then the text.
#pragma once

#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace plat::bridge::scm
{

enum class Operation : uint32_t
{
    // access -> handle
    OpenManager = 1,
    // manager, name, access -> handle
    OpenService = 2,
    // manager, name, optional display, access, type, start, error control, path, optional group,
    // dependencies (text, NULs between), optional account -> handle
    CreateService = 3,
    // handle -> nothing
    DeleteService = 4,
    CloseHandle = 5,
    // handle, count, count texts -> nothing
    StartService = 6,
    // handle, control -> status
    Control = 7,
    // handle -> status
    QueryStatus = 8,
    // handle, type, start, error control, optional path, optional group, optional dependencies,
    // optional account, optional display -> nothing
    ChangeConfig = 9,
    // nothing -> count, then per service: name, display, type, start, status
    Enumerate = 10,
    // name, cookie -> attachment, count, count texts (the ServiceMain arguments)
    Attach = 11,
    // attachment, status -> nothing
    SetStatus = 12,
    // pid -> nothing
    RegisterChild = 13,
    // system power state (3 sleep, 4 hibernate), seconds -> nothing
    Power = 14,
    // reboot (1) or shut down (0) -> nothing; answered before the machine goes down
    Shutdown = 15,
    // insert (1) or surprise-remove (0), disk index in machine.json -> nothing
    Disk = 16,
};

// A SERVICE_STATUS_PROCESS: nine u32 in its field order.
constexpr size_t kStatusWords = 9;

class Writer
{
  public:
    void u32(uint32_t value)
    {
        raw(&value, sizeof(value));
    }
    void u64(uint64_t value)
    {
        raw(&value, sizeof(value));
    }
    void text(std::wstring_view value)
    {
        u32(static_cast<uint32_t>(value.size()));
        for (wchar_t c : value)
            u32(static_cast<uint32_t>(c));
    }
    void optionalText(const wchar_t *value)
    {
        u32(value ? 1 : 0);
        if (value)
            text(value);
    }
    void raw(const void *data, size_t size)
    {
        bytes.append(static_cast<const char *>(data), size);
    }
    std::string bytes;
};

// Reads what a Writer wrote; a read past the end leaves ok false and yields zeros.
class Reader
{
  public:
    explicit Reader(std::span<const char> bytes) : bytes_(bytes)
    {
    }
    uint32_t u32()
    {
        uint32_t value = 0;
        raw(&value, sizeof(value));
        return value;
    }
    uint64_t u64()
    {
        uint64_t value = 0;
        raw(&value, sizeof(value));
        return value;
    }
    std::wstring text()
    {
        uint32_t count = u32();
        if (count > (bytes_.size() - at_) / 4)
        {
            ok = false;
            return {};
        }
        std::wstring value;
        value.reserve(count);
        for (uint32_t i = 0; i < count; ++i)
            value.push_back(static_cast<wchar_t>(u32()));
        return value;
    }
    std::optional<std::wstring> optionalText()
    {
        if (!u32())
            return std::nullopt;
        return text();
    }
    bool raw(void *out, size_t size)
    {
        if (!ok || bytes_.size() - at_ < size)
        {
            ok = false;
            std::memset(out, 0, size);
            return false;
        }
        std::memcpy(out, bytes_.data() + at_, size);
        at_ += size;
        return true;
    }
    size_t remaining() const
    {
        return bytes_.size() - at_;
    }
    bool ok = true;

  private:
    std::span<const char> bytes_;
    size_t at_ = 0;
};

} // namespace plat::bridge::scm
