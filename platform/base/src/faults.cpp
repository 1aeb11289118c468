#include "plat/faults.h"
#include "plat/immortal.h"
#include "plat/machine_programs.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <mutex>
#include <vector>

namespace plat
{
namespace
{
struct Armed
{
    Faults::Arming arming;
    uint64_t seen = 0;
    bool done = false;
};

struct Armings
{
    std::mutex lock;
    std::vector<Armed> armed;
};
Armings &armings()
{
    return immortal<Armings>();
}
std::atomic<uint64_t> g_fired{0};

bool containsNoCase(std::string_view haystack, std::string_view needle)
{
    if (needle.empty())
        return true;
    auto it = std::search(haystack.begin(), haystack.end(), needle.begin(), needle.end(), [](char a, char b) {
        return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
    });
    return it != haystack.end();
}
} // namespace

void Faults::arm(Arming arming)
{
    std::lock_guard<std::mutex> guard(armings().lock);
    if (arming.nth == 0)
        arming.nth = 1;
    armings().armed.push_back(Armed{std::move(arming)});
    Faults::armed_.store(true, std::memory_order_release);
}

void Faults::arm(std::string point, uint64_t nth, NTSTATUS status, std::string qualifier)
{
    arm(Arming{std::move(point), nth, status, std::move(qualifier), false});
}

void Faults::clear()
{
    std::lock_guard<std::mutex> guard(armings().lock);
    armings().armed.clear();
    Faults::armed_.store(false, std::memory_order_release);
    g_fired.store(0);
}

bool Faults::pending()
{
    std::lock_guard<std::mutex> guard(armings().lock);
    return std::any_of(armings().armed.begin(), armings().armed.end(),
                       [](const Armed &a) { return !a.done; });
}

uint64_t Faults::fired()
{
    return g_fired.load();
}

std::atomic<bool> Faults::armed_{false};

NTSTATUS Faults::hitArmed(std::string_view point, std::string_view qualifier)
{
    std::unique_lock<std::mutex> guard(armings().lock);
    for (Armed &a : armings().armed)
    {
        if (a.arming.point != point || !containsNoCase(qualifier, a.arming.qualifier))
            continue;
        if (a.done && !a.arming.sticky)
            continue;
        ++a.seen;
        if (a.seen >= a.arming.nth)
        {
            if (!a.done)
                g_fired.fetch_add(1);
            a.done = true;
            if (a.arming.status == kPowerCut)
            {
                guard.unlock();
                cutMachinePower();
            }
            return a.arming.status;
        }
    }
    return STATUS_SUCCESS;
}

namespace
{

// point,nth,status,sticky,qualifier;... with % , and ; of the qualifier escaped as %XX.
std::string escape(std::string_view text)
{
    std::string out;
    for (char c : text)
    {
        if (c == '%' || c == ',' || c == ';')
        {
            char hex[4];
            std::snprintf(hex, sizeof(hex), "%%%02X", static_cast<unsigned char>(c));
            out += hex;
        }
        else
            out += c;
    }
    return out;
}

bool unescape(std::string_view text, std::string *out)
{
    out->clear();
    for (size_t i = 0; i < text.size(); ++i)
    {
        if (text[i] != '%')
        {
            *out += text[i];
            continue;
        }
        if (i + 2 >= text.size() || !std::isxdigit(static_cast<unsigned char>(text[i + 1])) ||
            !std::isxdigit(static_cast<unsigned char>(text[i + 2])))
            return false;
        *out += static_cast<char>(std::stoi(std::string(text.substr(i + 1, 2)), nullptr, 16));
        i += 2;
    }
    return true;
}

std::vector<std::string_view> split(std::string_view text, char separator)
{
    std::vector<std::string_view> parts;
    size_t start = 0;
    for (size_t i = 0; i <= text.size(); ++i)
        if (i == text.size() || text[i] == separator)
        {
            parts.push_back(text.substr(start, i - start));
            start = i + 1;
        }
    return parts;
}

bool number(std::string_view text, int base, uint64_t *value)
{
    if (text.empty())
        return false;
    std::string copy(text);
    char *end = nullptr;
    *value = std::strtoull(copy.c_str(), &end, base);
    return end && *end == '\0';
}

} // namespace

std::string Faults::inheritedText()
{
    if (!Faults::armed_.load(std::memory_order_acquire))
        return {};
    std::lock_guard<std::mutex> guard(armings().lock);
    std::string text;
    for (const Armed &a : armings().armed)
    {
        if (!a.arming.inherited || (a.done && !a.arming.sticky))
            continue;
        const uint64_t left = a.seen >= a.arming.nth ? 1 : a.arming.nth - a.seen;
        char status[16];
        std::snprintf(status, sizeof(status), "%08X", static_cast<unsigned>(a.arming.status));
        if (!text.empty())
            text += ';';
        text += a.arming.point + "," + std::to_string(left) + "," + status + "," +
                (a.arming.sticky ? "1" : "0") + "," + escape(a.arming.qualifier);
    }
    return text;
}

bool Faults::armFromText(std::string_view text)
{
    std::vector<Arming> parsed;
    for (std::string_view entry : split(text, ';'))
    {
        if (entry.empty())
            continue;
        std::vector<std::string_view> fields = split(entry, ',');
        uint64_t nth = 0, status = 0, sticky = 0;
        Arming arming;
        if (fields.size() != 5 || fields[0].empty() || !number(fields[1], 10, &nth) ||
            !number(fields[2], 16, &status) || !number(fields[3], 10, &sticky) || sticky > 1 ||
            status > 0xFFFFFFFFu || !unescape(fields[4], &arming.qualifier))
            return false;
        arming.point = std::string(fields[0]);
        arming.nth = nth;
        arming.status = static_cast<NTSTATUS>(static_cast<uint32_t>(status));
        arming.sticky = sticky != 0;
        arming.inherited = true;
        parsed.push_back(std::move(arming));
    }
    for (Arming &arming : parsed)
        arm(std::move(arming));
    return true;
}

namespace
{

// What the creator passed on, armed before main.
[[gnu::constructor]] void armInherited()
{
    if (const char *text = std::getenv(Faults::kInheritVariable))
        Faults::armFromText(text);
}

} // namespace

} // namespace plat
