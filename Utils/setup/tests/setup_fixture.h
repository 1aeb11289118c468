// A machine folder for tests that run the setup program's parts in the test process: its registry
// and drive C:, without booting it.
#pragma once

#include "plat/hive.h"
#include "plat/machine/folder.h"
#include "plat/testing/temp_dir.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

// Each test gets its own temporary machine, reached through both the environment variable and the
// current hive. The destructor's body undoes both before the member dir_ is destroyed, so neither
// outlives the folder.
class SetupMachine : public ::testing::Test
{
  protected:
    SetupMachine()
    {
        std::string error;
        // EXPECT, because gtest's ASSERT macros return from the function and cannot be used in a
        // constructor.
        EXPECT_TRUE(plat::machine::createMachine(folder(), {}, &error)) << error;
        ::setenv("PELMORA_MACHINE", folder().c_str(), 1);
        plat::hive::setCurrent(folder());
    }
    ~SetupMachine() override
    {
        plat::hive::clearCurrent();
        ::unsetenv("PELMORA_MACHINE");
    }

    std::filesystem::path folder() const
    {
        return dir_.path() / "pc";
    }
    std::filesystem::path c() const
    {
        return plat::machine::driveDir(folder(), 'C');
    }
    // The value's bytes, or "<none>".
    std::string value(const std::wstring &key, const std::wstring &name, ULONG *type = nullptr)
    {
        plat::hive::Hive hive(folder());
        plat::hive::Value v;
        // On failure the caller's type is left untouched.
        if (!NT_SUCCESS(hive.queryValue(key, name, &v)))
            return "<none>";
        if (type)
            *type = v.type;
        return std::string(reinterpret_cast<const char *>(v.data.data()), v.data.size());
    }
    static std::string wideBytes(const std::wstring &text)
    {
        // The terminating null is counted, as the registry stores it with a string: "L1" gives the
        // bytes of three characters.
        return std::string(reinterpret_cast<const char *>(text.c_str()), (text.size() + 1) * sizeof(wchar_t));
    }
    static std::string dwordBytes(DWORD v)
    {
        return std::string(reinterpret_cast<const char *>(&v), sizeof(v));
    }

  private:
    plat::testing::TempDir dir_;
};
