#include "plat/faults.h"
#include "plat/immortal.h"

#include <algorithm>
#include <atomic>
#include <cctype>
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
std::atomic<bool> g_any{false};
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
    g_any.store(true, std::memory_order_release);
}

void Faults::arm(std::string point, uint64_t nth, NTSTATUS status, std::string qualifier)
{
    arm(Arming{std::move(point), nth, status, std::move(qualifier), false});
}

void Faults::clear()
{
    std::lock_guard<std::mutex> guard(armings().lock);
    armings().armed.clear();
    g_any.store(false, std::memory_order_release);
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

bool Faults::anyArmed()
{
    return g_any.load(std::memory_order_acquire);
}

NTSTATUS Faults::hit(std::string_view point, std::string_view qualifier)
{
    if (!g_any.load(std::memory_order_acquire))
        return STATUS_SUCCESS;
    std::lock_guard<std::mutex> guard(armings().lock);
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
            return a.arming.status;
        }
    }
    return STATUS_SUCCESS;
}

} // namespace plat
