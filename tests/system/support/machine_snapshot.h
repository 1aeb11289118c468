// What a test compares to prove that a run left a machine as it found it: every file of drive C:
// with its bytes (but the folders named), and the whole registry.
#pragma once

#include "plat/hive.h"
#include "plat/machine/folder.h"
#include "plat/wstr.h"

#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>

namespace systest
{

inline void dumpKey(plat::hive::Hive &hive, const std::wstring &key, std::map<std::string, std::string> *out)
{
    (*out)["key " + plat::wideToUtf8(key)] = "";
    for (ULONG i = 0;; ++i)
    {
        plat::hive::Value value;
        if (!NT_SUCCESS(hive.enumerateValue(key, i, &value)))
            break;
        std::string bytes(reinterpret_cast<const char *>(value.data.data()), value.data.size());
        (*out)["value " + plat::wideToUtf8(key) + " : " + plat::wideToUtf8(value.name)] =
            std::to_string(value.type) + " " + bytes;
    }
    for (ULONG i = 0;; ++i)
    {
        std::wstring name;
        if (!NT_SUCCESS(hive.enumerateKey(key, i, &name)))
            break;
        dumpKey(hive, key.empty() ? name : key + L"\\" + name, out);
    }
}

// Files of C: by their path from its root (those under `skip` left out), and the registry.
inline std::map<std::string, std::string> snapshot(const std::filesystem::path &machine,
                                                   const std::set<std::string> &skip = {"Windows/Temp"})
{
    std::map<std::string, std::string> out;
    std::filesystem::path c = plat::machine::driveDir(machine, 'C');
    for (auto it = std::filesystem::recursive_directory_iterator(c);
         it != std::filesystem::recursive_directory_iterator(); ++it)
    {
        std::string relative = std::filesystem::relative(it->path(), c).generic_string();
        if (skip.count(relative))
        {
            it.disable_recursion_pending();
            continue;
        }
        std::stringstream bytes;
        if (it->is_regular_file())
            bytes << std::ifstream(it->path(), std::ios::binary).rdbuf();
        out["file " + relative] = bytes.str();
    }
    plat::hive::Hive hive(machine);
    dumpKey(hive, L"", &out);
    return out;
}

// The entries that differ, for a failure message.
inline std::string difference(const std::map<std::string, std::string> &before,
                              const std::map<std::string, std::string> &after)
{
    std::string out;
    for (const auto &[name, value] : before)
        if (!after.count(name))
            out += "gone: " + name + "\n";
        else if (after.at(name) != value)
            out += "changed: " + name + "\n";
    for (const auto &[name, value] : after)
        if (!before.count(name))
            out += "new: " + name + "\n";
    return out;
}

} // namespace systest
