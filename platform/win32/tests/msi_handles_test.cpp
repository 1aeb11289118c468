// The installer handle's property reads, as custom actions size their buffers.
#include "msiquery.h"
#include "plat/win32/msi_handles.h"
#include "windows.h"

#include <gtest/gtest.h>

#include <vector>

namespace
{

using plat::win32::openInstallerHandle;

TEST(MsiGetProperty, ASizeQueryThenABufferOfLengthPlusOneReadsEveryValueWhole)
{
    for (size_t length : {0u, 1u, 259u, 260u, 4000u})
    {
        std::wstring value(length, L'x');
        if (length)
            value[0] = L'\u00e9'; // not ASCII
        MSIHANDLE h = openInstallerHandle({{L"CustomActionData", value}});
        WCHAR empty[1] = {L'?'};
        DWORD size = 0;
        EXPECT_EQ(MsiGetPropertyW(h, L"CustomActionData", empty, &size), ERROR_MORE_DATA) << length;
        EXPECT_EQ(size, length);
        EXPECT_EQ(empty[0], L'?'); // size 0: nothing written
        std::vector<WCHAR> buffer(size + 1, L'?');
        DWORD same = size; // the length alone has no room for the terminator
        EXPECT_EQ(MsiGetPropertyW(h, L"CustomActionData", buffer.data(), &same),
                  static_cast<UINT>(ERROR_MORE_DATA));
        ++size;
        EXPECT_EQ(MsiGetPropertyW(h, L"CustomActionData", buffer.data(), &size), ERROR_SUCCESS);
        EXPECT_EQ(size, length);
        EXPECT_EQ(std::wstring(buffer.data()), value);
        EXPECT_EQ(MsiCloseHandle(h), ERROR_SUCCESS);
    }
}

TEST(MsiGetProperty, ACutValueIsTerminatedAndTheLengthNeededIsAnswered)
{
    MSIHANDLE h = openInstallerHandle({{L"TARGETDIR", L"C:\\Program Files\\"}});
    WCHAR buffer[5];
    DWORD size = 5;
    EXPECT_EQ(MsiGetPropertyW(h, L"TARGETDIR", buffer, &size), ERROR_MORE_DATA);
    EXPECT_EQ(size, 17u);
    EXPECT_STREQ(buffer, L"C:\\P");
    DWORD length = 0;
    EXPECT_EQ(MsiGetPropertyW(h, L"TARGETDIR", nullptr, &length), ERROR_SUCCESS);
    EXPECT_EQ(length, 17u);
    EXPECT_EQ(MsiGetPropertyW(h, L"TARGETDIR", buffer, nullptr), ERROR_INVALID_PARAMETER);
    size = 5;
    EXPECT_EQ(MsiGetPropertyW(h, L"targetdir", buffer, &size), ERROR_SUCCESS); // names are exact
    EXPECT_EQ(size, 0u);
    EXPECT_STREQ(buffer, L"");
    MsiCloseHandle(h);
}

TEST(MsiGetProperty, ADeferredActionSeesItsDataOnlyAndAClosedHandleIsInvalid)
{
    MSIHANDLE h = openInstallerHandle({{L"CustomActionData", L"C:\\Orvalis\\;D:\\PelmoraSetup.exe"},
                                       {L"ProductCode", L"{DB4D9937-0B14-4ef1-BF9A-BB7E3B9DCB04}"},
                                       {L"TARGETDIR", L"C:\\Orvalis\\"}},
                                      true);
    WCHAR buffer[64];
    DWORD size = 64;
    EXPECT_EQ(MsiGetPropertyW(h, L"TARGETDIR", buffer, &size), ERROR_SUCCESS);
    EXPECT_EQ(size, 0u);
    size = 64;
    EXPECT_EQ(MsiGetPropertyW(h, L"ProductCode", buffer, &size), ERROR_SUCCESS);
    EXPECT_EQ(size, 38u);
    size_t before = plat::win32::openInstallerHandles();
    EXPECT_EQ(MsiCloseHandle(h), ERROR_SUCCESS);
    EXPECT_EQ(plat::win32::openInstallerHandles(), before - 1);
    size = 64;
    EXPECT_EQ(MsiGetPropertyW(h, L"ProductCode", buffer, &size), ERROR_INVALID_HANDLE);
    EXPECT_EQ(MsiCloseHandle(h), ERROR_INVALID_HANDLE);
}

TEST(MsiGetProperty, MsiDllOffersTheCallByNameAndByOrdinal74)
{
    HMODULE msi = LoadLibraryW(L"msi.dll");
    ASSERT_NE(msi, nullptr);
    EXPECT_EQ(reinterpret_cast<void *>(GetProcAddress(msi, "MsiGetPropertyW")),
              reinterpret_cast<void *>(&MsiGetPropertyW));
    EXPECT_EQ(reinterpret_cast<void *>(GetProcAddress(msi, reinterpret_cast<LPCSTR>(74))),
              reinterpret_cast<void *>(&MsiGetPropertyW));
    EXPECT_EQ(GetProcAddress(msi, reinterpret_cast<LPCSTR>(75)), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PROC_NOT_FOUND));
    EXPECT_EQ(LoadLibraryW(L"C:\\Windows\\System32\\MSI.DLL"), msi);
    EXPECT_TRUE(FreeLibrary(msi));
}

} // namespace
