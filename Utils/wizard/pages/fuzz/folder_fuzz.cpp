// Fuzzes the install-folder page's check of a typed folder on a machine folder of its own: C: fixed
// with room to spare, E: removable. The folder is built from characters that matter to the check
// (separators, quotes, pipes, wildcards, controls, drive letters) and any others.
//
// Promises checked: no access outside a buffer (AddressSanitizer), a refusal of the check's own set,
// and a folder that passed the character test (accepted, or refused for its free space) holds no
// invalid character, no wildcard and no control character, is no UNC path and fits MAX_PATH.
#include "wiz_pages.h"

#include <fuzzer/FuzzedDataProvider.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>

namespace
{

std::filesystem::path g_machine;

void removeMachine()
{
    std::error_code ec;
    std::filesystem::remove_all(g_machine, ec);
}

[[noreturn]] void fail(const char *what, const CString &folder)
{
    std::fprintf(stderr, "folder_fuzz: %s (%d characters)\n", what, folder.GetLength());
    std::abort();
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    char pattern[] = "/tmp/folder_fuzz.XXXXXX";
    const char *made = ::mkdtemp(pattern);
    if (!made)
        return 0;
    const std::filesystem::path machine(made);
    g_machine = machine;
    std::atexit(removeMachine);
    std::filesystem::create_directories(machine / "drives" / "C" / "Program Files" / "ZANDOVA");
    std::filesystem::create_directories(machine / "drives" / "E");
    std::ofstream(machine / "machine.json")
        << R"({"memory_mb": 8192, "drives": {"C": {"free_bytes": 1099511627776}, "E": {"type": "removable"}}})";
    ::setenv("PELMORA_MACHINE", made, 1);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static const wchar_t kAlphabet[] = L"C:\\/.. aZ\"<>|*?\t\x01\x7f"
                                       L"E\\\\Program Files\\ZANDOVA";
    FuzzedDataProvider in(data, size);
    CString folder;
    if (in.ConsumeBool())
        folder = L"C:\\";
    while (in.remaining_bytes() > 0 && folder.GetLength() < 400)
    {
        if (in.ConsumeBool())
            folder +=
                kAlphabet[in.ConsumeIntegralInRange<size_t>(0, sizeof(kAlphabet) / sizeof(wchar_t) - 2)];
        else
            folder += static_cast<wchar_t>(in.ConsumeIntegral<uint16_t>());
    }
    ULONG freeMB = 0;
    const UINT refusal = CWizInstallDir::checkFolder(folder, &freeMB);
    if (refusal != 0 && refusal != 580 && refusal != 594 && refusal != 703)
        fail("a refusal outside the check's set", folder);
    if (refusal == 703)
        return 0;
    for (int i = 0; i < folder.GetLength(); ++i)
    {
        const wchar_t c = folder[i];
        if (c < 0x20 || std::wcschr(L"\"<>|*?", c))
            fail("a folder with a character that must stay out passed", folder);
    }
    if (folder.GetLength() >= MAX_PATH ||
        (folder.GetLength() >= 2 && folder[0] == L'\\' && folder[1] == L'\\'))
        fail("a UNC or overlong folder passed", folder);
    if (refusal == 0 && freeMB < 512)
        fail("a folder without 512 MB free was accepted", folder);
    return 0;
}
