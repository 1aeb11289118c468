// What system tests do to a machine folder from outside: registry values written into its hive
// before a boot, and pcsim commands against it with their exit code and output.
#pragma once

#include "command_output.h"

#include "plat/hive.h"
#include "plat/testing/temp_dir.h"
#include "windows.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

namespace systest
{

struct Result
{
    int exitCode = -1;
    std::string output;
};

class MachineSteps : public ::testing::Test
{
  protected:
    // A standard user's programs read the machine folder too.
    void openToUsers()
    {
        namespace fs = std::filesystem;
        fs::permissions(dir.path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                        fs::perms::others_read | fs::perms::others_exec);
    }

    static void set(plat::hive::Hive &hive, const std::wstring &key, const std::wstring &name, ULONG type,
                    const void *data, size_t size)
    {
        std::wstring path;
        ASSERT_EQ(hive.createKey(L"", key, {false, true}, &path, nullptr), STATUS_SUCCESS);
        ASSERT_EQ(hive.setValue(path, name, type, data, size), STATUS_SUCCESS);
    }
    static void dword(plat::hive::Hive &hive, const std::wstring &key, const std::wstring &name, DWORD value)
    {
        set(hive, key, name, REG_DWORD, &value, sizeof(value));
    }
    static void text(plat::hive::Hive &hive, const std::wstring &key, const std::wstring &name,
                     const std::wstring &value, ULONG type = REG_SZ)
    {
        set(hive, key, name, type, value.c_str(), (value.size() + 1) * sizeof(wchar_t));
    }

    std::string pcsimCommand(const std::string &args) const
    {
        return std::string(PCSIM) + " --machine '" + machine.string() + "' " + args;
    }
    // `pcsim --machine <machine> args`, its standard output and error together.
    Result pcsim(const std::string &args)
    {
        CommandOutput ran = runCommand(pcsimCommand(args));
        return {ran.status, ran.output};
    }

    plat::testing::TempDir dir;
    std::filesystem::path machine = dir.path() / "pc";
};

} // namespace systest
