// How a service program learns that the service control manager started it: a thread the machine
// runs an in-process service entry on carries its launch here; a service process has it in its
// environment (PELMORA_SERVICE_NAME, PELMORA_SERVICE_COOKIE). The cookie is what the manager checks
// when the program's dispatcher connects, beside the process's pid.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace plat
{

struct ServiceLaunch
{
    std::wstring name;
    uint64_t cookie = 0;
};

// For the calling thread (null clears it).
void setThreadServiceLaunch(const ServiceLaunch *launch);
// The calling thread's launch, else the process's, else nothing.
std::optional<ServiceLaunch> currentServiceLaunch();

} // namespace plat
