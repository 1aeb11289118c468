// What system tests do to a machine folder from outside: registry values written into its hive
// before a boot, and pcsim commands against it with their exit code and output.
#pragma once

#include "plat/hive.h"
#include "plat/testing/temp_dir.h"
#include "windows.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <sys/wait.h>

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

    // `pcsim --machine <machine> args`, its standard output and error together.
    Result pcsim(const std::string &args)
    {
        Result result;
        std::string command = std::string(PCSIM) + " --machine '" + machine.string() + "' " + args + " 2>&1";
        FILE *pipe = ::popen(command.c_str(), "r");
        if (!pipe)
            return result;
        char buffer[4096];
        size_t got;
        while ((got = std::fread(buffer, 1, sizeof(buffer), pipe)) > 0)
            result.output.append(buffer, got);
        int status = ::pclose(pipe);
        result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        return result;
    }

    plat::testing::TempDir dir;
    std::filesystem::path machine = dir.path() / "pc";
};

} // namespace systest
