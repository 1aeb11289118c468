// The machine's machine.json as this process reads it: the settings the Win32 calls answer from.
#pragma once

#include <nlohmann/json.hpp>

namespace plat::win32
{

// The parsed file; a discarded value (not an object) when there is no machine or no readable file.
nlohmann::json machineConfig();
// machine.json's "architecture" is "x86" (else the machine is x64).
bool machineIsX86();

} // namespace plat::win32
