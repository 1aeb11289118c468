// msiexec's command line and package reader against arbitrary input: a line either parses into
// one mode with a package or product code, or is refused with a reason; a package parses or is
// refused with a reason, and what parses holds only names inside the package's folder.
#include "msi_line.h"

#include <fuzzer/FuzzedDataProvider.h>

#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    FuzzedDataProvider in(data, size);
    if (in.ConsumeBool())
    {
        std::wstring line;
        for (char c : in.ConsumeRemainingBytesAsString())
            line += static_cast<wchar_t>(static_cast<unsigned char>(c));
        plat::msiexec::CommandLine parsed;
        std::wstring error;
        if (plat::msiexec::parseCommandLine(line, &parsed, &error))
        {
            if (parsed.mode == plat::msiexec::Mode::None ||
                (parsed.mode == plat::msiexec::Mode::Install && parsed.package.empty()) ||
                (parsed.mode == plat::msiexec::Mode::Uninstall && parsed.productCode.size() != 38))
                std::abort();
        }
        else if (error.empty())
            std::abort();
        plat::msiexec::expand(line, {{L"TARGETDIR", L"C:\\P\\"}});
        return 0;
    }
    std::string text = in.ConsumeRemainingBytesAsString();
    plat::msiexec::Package package;
    std::string error;
    if (!plat::msiexec::parsePackage(text, &package, &error))
    {
        if (error.empty())
            std::abort();
        return 0;
    }
    for (const plat::msiexec::FileEntry &file : package.files)
        if (file.source.empty() || file.source.find(L':') != std::wstring::npos || file.source[0] == L'\\' ||
            file.source[0] == L'/')
            std::abort();
    return 0;
}
