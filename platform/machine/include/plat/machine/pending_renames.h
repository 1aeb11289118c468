// The renames and deletions that MoveFileExW left for the next boot, carried out by the boot
// before any driver or program starts.
#pragma once

#include "plat/hive.h"

#include <filesystem>
#include <string>
#include <vector>

namespace plat::machine
{

// Where MoveFileExW keeps them (platform/win32 writes the same value).
inline constexpr wchar_t kSessionManagerKey[] = L"SYSTEM\\CurrentControlSet\\Control\\Session Manager";
inline constexpr wchar_t kPendingRenamesValue[] = L"PendingFileRenameOperations";

struct PendingRename
{
    std::wstring source; // "C:\..."
    std::wstring target; // empty: delete
    bool replace = false;
};

// The list the registry holds, in order.
std::vector<PendingRename> pendingRenames(plat::hive::Hive &hive);
// Carries the list out against the machine's drives and removes the value. An entry that cannot be
// done (a folder that is not empty, a target that exists) is dropped, as Windows drops it, with a
// line in `skipped`.
void runPendingRenames(const std::filesystem::path &machine, plat::hive::Hive &hive,
                       std::vector<std::string> *skipped = nullptr);

} // namespace plat::machine
