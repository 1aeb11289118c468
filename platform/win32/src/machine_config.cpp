/*
 * Opens and parses machine.json anew at each call, so a changed file takes effect at once and
 * malformed text yields no object, not an exception.
 */
#include "machine_config.h"

#include "win_paths.h"

#include <fstream>

nlohmann::json plat::win32::machineConfig()
{
    auto folder = machineFolder();
    std::ifstream in;
    if (folder)
        in.open(*folder / "machine.json");
    return in ? nlohmann::json::parse(in, nullptr, false) : nlohmann::json();
}

bool plat::win32::machineIsX86()
{
    nlohmann::json config = machineConfig();
    return config.is_object() && config.contains("architecture") && config["architecture"] == "x86";
}
