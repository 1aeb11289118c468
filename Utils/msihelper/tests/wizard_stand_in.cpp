// A stand-in for the configuration wizard library: each installer-time export appends a line to
// the file named by QCFGWIZ_STANDIN_RECORD ("<export> <argument> <current directory>") and returns
// the number in QCFGWIZ_STANDIN_RESULT (0 when unset). Loading the library appends "attach", so a
// test sees the library made again at each load. Built without the exports as well, for the case of
// a wizard library that lacks them.
#include "plat/wstr.h"
#include "windows.h"

#include <cstdio>
#include <cstdlib>
#include <string>

namespace
{

void record(const std::string &line)
{
    const char *file = std::getenv("QCFGWIZ_STANDIN_RECORD");
    if (!file)
        return;
    if (FILE *out = std::fopen(file, "a"))
    {
        std::fprintf(out, "%s\n", line.c_str());
        std::fclose(out);
    }
}

std::string currentDirectory()
{
    WCHAR folder[MAX_PATH] = {};
    DWORD length = GetCurrentDirectoryW(MAX_PATH, folder);
    return plat::wideToUtf8(std::wstring(folder, length < MAX_PATH ? length : 0));
}

ULONG scriptedResult()
{
    const char *text = std::getenv("QCFGWIZ_STANDIN_RESULT");
    return text ? static_cast<ULONG>(std::strtoul(text, nullptr, 0)) : 0;
}

[[maybe_unused]] ULONG called(const char *name, const std::string &argument)
{
    record(std::string(name) + " " + argument + " " + currentDirectory());
    return scriptedResult();
}

__attribute__((constructor)) void attach()
{
    record("attach");
}

} // namespace

#ifndef WIZARD_STAND_IN_WITHOUT_EXPORTS
extern "C" __attribute__((visibility("default"))) UINT fnUninstallQuorPartition(ULONG value)
{
    return called("fnUninstallQuorPartition", std::to_string(value));
}

extern "C" __attribute__((visibility("default"))) UINT fnUninstallQuorComponents(ULONG value)
{
    return called("fnUninstallQuorComponents", std::to_string(value));
}

extern "C" __attribute__((visibility("default"))) UINT fnStopQuorComponents(ULONG value)
{
    return called("fnStopQuorComponents", std::to_string(value));
}

extern "C" __attribute__((visibility("default"))) HRESULT fnQuorCreateSchTask(LPCWSTR folder)
{
    return static_cast<HRESULT>(called("fnQuorCreateSchTask", folder ? plat::wideToUtf8(folder) : "(null)"));
}

extern "C" __attribute__((visibility("default"))) HRESULT fnQuorDeleteSchTask(ULONG value)
{
    return static_cast<HRESULT>(called("fnQuorDeleteSchTask", std::to_string(value)));
}
#endif
