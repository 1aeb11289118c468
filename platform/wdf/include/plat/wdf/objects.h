// The framework's test- and host-facing side of its objects: what is alive, and who holds it.
// Object sequence numbers only grow; a mark taken before a driver loads names what it created.
#pragma once

#include "wdf.h"

#include <cstdint>
#include <string>
#include <vector>

namespace plat::wdf
{

uint64_t objectSequence();

// One line per framework object created after the mark that is not destroyed yet: its kind, its
// context type, whether it was deleted, and every reference that keeps it.
std::vector<std::string> liveObjectsSince(uint64_t sequence);

// Every queue and I/O target alive, with the requests each holds, lent its driver or sent below:
// what a host whose shutdown does not end waits for. Waits for no lock of theirs.
std::vector<std::string> describeIo();

// The same description for one object ("WDFMEMORY 0x... (context X), deleted; held by ...").
std::string describeObject(WDFOBJECT handle);

} // namespace plat::wdf
