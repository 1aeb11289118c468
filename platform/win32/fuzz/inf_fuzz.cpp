// Fuzzes the INF subset's parser with arbitrary text. Promises checked: no access outside a buffer,
// no leak, no exception out of the parser, and a package it accepts names only files beside the INF
// and destinations inside the system folders.
#include "plat/win32/inf_file.h"

#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace
{

[[noreturn]] void fail(const char *what)
{
    std::fprintf(stderr, "inf_fuzz: %s\n", what);
    std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::wstring error;
    auto package = plat::win32::parseInfPackage(std::string_view(reinterpret_cast<const char *>(data), size), &error);
    if (!package)
    {
        if (error.empty())
            fail("a refusal without its reason");
        return 0;
    }
    for (const std::wstring &file : package->sourceFiles)
        if (file.find_first_of(L"\\/:") != std::wstring::npos)
            fail("a source file outside the package's folder");
    for (const plat::win32::InfFileCopy &copy : package->copies)
        if (copy.destination.rfind(L"C:\\Windows", 0) != 0 || copy.destination.find(L"..") != std::wstring::npos)
            fail("a destination outside the system folders");
    for (const plat::win32::InfService &service : package->services)
        if (service.imagePath.find(L"..") != std::wstring::npos)
            fail("a service binary outside the system folders");
    return 0;
}
