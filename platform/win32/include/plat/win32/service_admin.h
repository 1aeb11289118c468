// What tools ask the machine's service control manager beyond the Win32 calls: the list of its
// services and a sleep of the whole machine. Both need the machine running (else
// RPC_S_SERVER_UNAVAILABLE); the sleep needs an administrator (else ERROR_ACCESS_DENIED).
#pragma once

#include "ntdef.h"
#include "winsvc.h"

#include <string>
#include <vector>

namespace plat::win32
{

struct ServiceListing
{
    std::wstring name;
    std::wstring displayName;
    DWORD type = 0;
    DWORD start = 0;
    SERVICE_STATUS_PROCESS status{};
};

// The Win32 services of the database, by name; a Win32 error.
DWORD listServices(std::vector<ServiceListing> *services);
// S3 (3) or S4 (4) for so many seconds of the machine's clock; a Win32 error.
DWORD sleepMachine(int state, unsigned seconds);
// Asks the host to restart (or shut down) the machine once it has answered; a Win32 error.
DWORD requestMachineShutdown(bool reboot);
// Pulls a disk out of the running machine (surprise removal) or plugs it in again; administrators
// only; a Win32 error.
DWORD plugMachineDisk(bool insert, unsigned index);

} // namespace plat::win32
