// Windows paths of a simulated PC's drives. A machine keeps drive C: in its folder drives/C/;
// names are matched case-insensitively, as on Windows, and keep the case they were created with.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

namespace plat
{

// "C:\Windows\System32\drivers\X.sys" (or "\??\C:\..." or with '/' separators) to the existing or
// to-be-created file in the machine's folder. Every component that exists is found whatever its
// case; the ones that do not exist yet keep the case given. nullopt for a path that is not an
// absolute drive path, names a drive the machine lacks, or climbs out with "..".
std::optional<std::filesystem::path> resolveDrivePath(const std::filesystem::path &machine, std::wstring_view path);

} // namespace plat
