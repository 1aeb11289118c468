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
