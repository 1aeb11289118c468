#include "plat/service_launch.h"

#include "plat/wstr.h"

#include <cstdlib>

namespace plat
{
namespace
{
thread_local std::optional<ServiceLaunch> t_launch;
}

void setThreadServiceLaunch(const ServiceLaunch *launch)
{
    if (launch)
        t_launch = *launch;
    else
        t_launch.reset();
}

std::optional<ServiceLaunch> currentServiceLaunch()
{
    if (t_launch)
        return t_launch;
    const char *name = std::getenv("PELMORA_SERVICE_NAME");
    const char *cookie = std::getenv("PELMORA_SERVICE_COOKIE");
    if (!name || !*name || !cookie || !*cookie)
        return std::nullopt;
    char *end = nullptr;
    unsigned long long value = std::strtoull(cookie, &end, 16);
    if (!end || *end)
        return std::nullopt;
    return ServiceLaunch{plat::utf8ToWide(name), value};
}

} // namespace plat
