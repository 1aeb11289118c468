// A machine folder with drive C: and a registry for one test, and a way to run UI code on the test
// thread while the test driver plays the user from a thread of its own.
#pragma once

#include "windows.h"
#include "winreg.h"

#include "plat/clock.h"
#include "plat/hive.h"
#include "plat/testing/temp_dir.h"
#include "plat/ui/driver.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>

// A REG_DWORD under HKLM, the key made when missing.
inline void setMachineDword(const wchar_t *key, const wchar_t *name, DWORD value)
{
    HKEY k = nullptr;
    ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, key, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &k, nullptr),
              ERROR_SUCCESS);
    RegSetValueExW(k, name, 0, REG_DWORD, reinterpret_cast<const BYTE *>(&value), sizeof(value));
    RegCloseKey(k);
}

class DialogTest : public ::testing::Test
{
  protected:
    DialogTest()
    {
        std::filesystem::create_directories(dir.path() / "drives" / "C");
        std::filesystem::create_directories(dir.path() / "registry");
        std::filesystem::create_directories(dir.path() / "run");
        ::setenv("PELMORA_MACHINE", dir.path().c_str(), 1);
        plat::hive::setCurrent(dir.path());
        SetCurrentDirectoryW(L"C:\\");
    }
    ~DialogTest() override
    {
        plat::hive::clearCurrent();
        ::unsetenv("PELMORA_MACHINE");
    }

    std::filesystem::path driveC() const
    {
        return dir.path() / "drives" / "C";
    }

    // Runs `ui` on this thread (the program's UI thread) while `user` drives it.
    template <class Result>
    Result driven(const std::function<Result()> &ui, const std::function<void(plat::ui::Driver &)> &user)
    {
        const DWORD thread = GetCurrentThreadId();
        std::thread driver;
        Result result{};
        {
            plat::Clock::Participant participant;
            driver = std::thread([&] {
                plat::ui::Driver d(thread);
                user(d);
            });
            result = ui();
        }
        driver.join();
        return result;
    }

    static void setDword(const wchar_t *key, const wchar_t *name, DWORD value)
    {
        setMachineDword(key, name, value);
    }
    static void setString(const wchar_t *key, const wchar_t *name, const std::wstring &value,
                          DWORD type = REG_SZ)
    {
        HKEY k = nullptr;
        ASSERT_EQ(
            RegCreateKeyExW(HKEY_LOCAL_MACHINE, key, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &k, nullptr),
            ERROR_SUCCESS);
        RegSetValueExW(k, name, 0, type, reinterpret_cast<const BYTE *>(value.c_str()),
                       static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t)));
        RegCloseKey(k);
    }
    static bool keyExists(const wchar_t *key)
    {
        HKEY k = nullptr;
        if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, key, 0, KEY_READ, &k) != ERROR_SUCCESS)
            return false;
        RegCloseKey(k);
        return true;
    }

    plat::testing::TempDir dir;
};
