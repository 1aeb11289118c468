// The stand-in driver of driver_test_support.h over a registry hive of its own: the service key
// exists (as the installer leaves it) and its values can be set and read from the test.
#pragma once

#include "driver_test_support.h"

#include "plat/hive.h"
#include "plat/testing/temp_dir.h"

#include <filesystem>
#include <optional>
#include <string>

namespace drvtest
{

constexpr const wchar_t *kServicePath = L"SYSTEM\\CurrentControlSet\\Services\\Pelmora";

struct ServiceKeyTest : DriverTest
{
    plat::testing::TempDir dir;

    void SetUp() override
    {
        std::filesystem::create_directories(dir.path() / "registry");
        plat::hive::setCurrent(dir.path());
        ASSERT_TRUE(createKey(L""));
        DriverTest::SetUp();
    }
    void TearDown() override
    {
        DriverTest::TearDown();
        plat::hive::clearCurrent();
    }

    static std::wstring pathOf(const std::wstring &subkey)
    {
        return subkey.empty() ? std::wstring(kServicePath) : std::wstring(kServicePath) + L"\\" + subkey;
    }
    bool createKey(const std::wstring &subkey)
    {
        std::wstring path;
        return plat::hive::current()->createKey(L"", pathOf(subkey), {false, true}, &path, nullptr) ==
               STATUS_SUCCESS;
    }
    bool keyExists(const std::wstring &subkey)
    {
        std::wstring path;
        return plat::hive::current()->openKey(L"", pathOf(subkey), &path) == STATUS_SUCCESS;
    }
    void setDword(const std::wstring &subkey, const std::wstring &name, ULONG value)
    {
        ASSERT_TRUE(createKey(subkey));
        ASSERT_EQ(plat::hive::current()->setValue(pathOf(subkey), name, REG_DWORD, &value, sizeof(value)),
                  STATUS_SUCCESS);
    }
    void setString(const std::wstring &subkey, const std::wstring &name, const std::wstring &text)
    {
        ASSERT_TRUE(createKey(subkey));
        ASSERT_EQ(plat::hive::current()->setValue(pathOf(subkey), name, REG_SZ, text.c_str(),
                                                  (text.size() + 1) * sizeof(wchar_t)),
                  STATUS_SUCCESS);
    }
    std::optional<ULONG> dword(const std::wstring &subkey, const std::wstring &name)
    {
        plat::hive::Value value;
        if (plat::hive::current()->queryValue(pathOf(subkey), name, &value) != STATUS_SUCCESS ||
            value.data.size() != sizeof(ULONG))
            return std::nullopt;
        ULONG result;
        std::memcpy(&result, value.data.data(), sizeof(result));
        return result;
    }
    std::optional<std::wstring> string(const std::wstring &subkey, const std::wstring &name)
    {
        plat::hive::Value value;
        if (plat::hive::current()->queryValue(pathOf(subkey), name, &value) != STATUS_SUCCESS)
            return std::nullopt;
        std::wstring text(reinterpret_cast<const wchar_t *>(value.data.data()),
                          value.data.size() / sizeof(wchar_t));
        while (!text.empty() && text.back() == L'\0')
            text.pop_back();
        return text;
    }
};

// An identity record with an identifier, in the slot's place of the driver context.
inline PQB_DISK_IDENTITY setIdentity(PQB_DRV_CTX ctx, LONG slot, const char *identifier, UCHAR busType = 1)
{
    PQB_DISK_IDENTITY identity = &ctx->identities[slot];
    std::memset(identity, 0, sizeof(*identity));
    identity->deviceDescriptor[28] = busType;
    size_t length = std::strlen(identifier);
    std::memcpy(identity->identifierText, identifier, length);
    identity->identifier.Buffer = identity->identifierText;
    identity->identifier.Length = static_cast<USHORT>(length);
    identity->identifier.MaximumLength = sizeof(identity->identifierText);
    for (QB_DISK_REGION &region : identity->regions)
        region = {0, 0, 0xFFFFFFFF};
    return identity;
}

} // namespace drvtest
