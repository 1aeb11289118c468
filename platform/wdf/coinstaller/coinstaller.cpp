// WdfCoInstaller01009.dll: the framework's co-installer for drivers built against framework 1.9.
// Each entry point reads the package's INF and its framework section: 0 when the section names a
// framework this co-installer carries (1.9 or older), else the error. The environment variable
// PELMORA_WDF_COINSTALLER_FAIL ("<entry point>=<code>") makes one entry point answer that code, for
// tests of the installers that call it.
#include "plat/win32/inf_file.h"
#include "plat/wstr.h"
#include "windows.h"

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#define COINSTALLER_API extern "C" __attribute__((visibility("default")))

namespace
{

constexpr ULONG kFrameworkMajor = 1;
constexpr ULONG kFrameworkMinor = 9;
constexpr ULONG kErrorSectionNotFound = 0xE0000102;
constexpr ULONG kErrorFrameworkTooNew = 0xE0000235; // the framework the driver needs is not here

bool chosenFailure(const char *entry, ULONG *code)
{
    const char *seam = std::getenv("PELMORA_WDF_COINSTALLER_FAIL");
    if (!seam)
        return false;
    std::string text(seam);
    size_t equals = text.find('=');
    if (equals == std::string::npos || text.substr(0, equals) != entry)
        return false;
    *code = ULONG(std::strtoul(text.c_str() + equals + 1, nullptr, 0));
    return true;
}

ULONG check(const char *entry, LPCWSTR infPath, LPCWSTR section)
{
    ULONG code = 0;
    if (chosenFailure(entry, &code))
        return code;
    if (!infPath || !section)
        return ERROR_INVALID_PARAMETER;
    HANDLE file = CreateFileW(infPath, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return GetLastError();
    std::string text;
    char buffer[4096];
    DWORD got = 0;
    while (ReadFile(file, buffer, sizeof(buffer), &got, nullptr) && got)
        text.append(buffer, got);
    CloseHandle(file);
    auto package = plat::win32::parseInfPackage(text, nullptr);
    if (!package)
        return 0xE0000003; // ERROR_GENERAL_SYNTAX
    if (package->wdfSection.empty() || !plat::equalsNoCase(package->wdfSection, section))
        return kErrorSectionNotFound;
    if (package->kmdfMajor > kFrameworkMajor ||
        (package->kmdfMajor == kFrameworkMajor && package->kmdfMinor > kFrameworkMinor))
        return kErrorFrameworkTooNew;
    return ERROR_SUCCESS;
}

} // namespace

COINSTALLER_API ULONG WdfPreDeviceInstall(LPCWSTR InfPath, LPCWSTR InfSectionName)
{
    return check("WdfPreDeviceInstall", InfPath, InfSectionName);
}

COINSTALLER_API ULONG WdfPostDeviceInstall(LPCWSTR InfPath, LPCWSTR InfSectionName)
{
    return check("WdfPostDeviceInstall", InfPath, InfSectionName);
}

COINSTALLER_API ULONG WdfPreDeviceRemove(LPCWSTR InfPath, LPCWSTR InfSectionName)
{
    return check("WdfPreDeviceRemove", InfPath, InfSectionName);
}

COINSTALLER_API ULONG WdfPostDeviceRemove(LPCWSTR InfPath, LPCWSTR InfSectionName)
{
    return check("WdfPostDeviceRemove", InfPath, InfSectionName);
}
