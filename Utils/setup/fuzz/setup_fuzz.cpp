// The setup program's readers against arbitrary input: its command line, version texts and their
// comparison, and components files (read by the platform's profile reader from a machine folder of
// this process).
#include "quor_components.h"
#include "quor_version.h"
#include "setup_app.h"

#include <fuzzer/FuzzedDataProvider.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace fs = std::filesystem;

namespace
{

// Set once at start-up and shared by the exit handler, whose lambda captures nothing, and by the
// components case below.
fs::path g_machine;

// Widens byte by byte, so each character lies in 0 to 255. The cast through unsigned char prevents
// sign extension: byte 0xE9 becomes 0x00E9, not a negative value.
std::wstring wide(const std::string &bytes)
{
    std::wstring out;
    for (char c : bytes)
        out += static_cast<wchar_t>(static_cast<unsigned char>(c));
    return out;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    // mkdtemp overwrites the X's in place, so this must be a writable array and not a pointer to a
    // literal.
    char folder[] = "/tmp/setup_fuzz.XXXXXX";
    if (!::mkdtemp(folder))
        std::abort();
    g_machine = folder;
    fs::create_directories(g_machine / "drives" / "C");
    ::setenv("PELMORA_MACHINE", folder, 1);
    std::atexit([] {
        std::error_code ec;
        fs::remove_all(g_machine, ec);
    });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    FuzzedDataProvider in(data, size);
    switch (in.ConsumeIntegralInRange<int>(0, 2))
    {
    case 0: {
        std::vector<std::wstring> arguments;
        while (in.remaining_bytes() && arguments.size() < 16)
            arguments.push_back(wide(in.ConsumeRandomLengthString(64)));
        SetupArguments parsed = parseSetupArguments(arguments);
        if (!arguments.empty() && parsed.l1Only && !parsed.silent && !parsed.ssdAllowed)
            std::abort(); // only an accepted option selects the RAM-cache-only setup
        defaultCacheSizeMB(in.ConsumeIntegral<DWORD>());
        return 0;
    }
    case 1: {
        std::wstring a = wide(in.ConsumeRandomLengthString(64));
        std::wstring b = wide(in.ConsumeRemainingBytesAsString());
        DWORD setup = parseVersion(a.c_str()), installed = parseVersion(b.c_str());
        if (setup >> 24 || installed >> 24)
            std::abort(); // the packed form keeps bits 24 to 31 clear
        getVersionField3(a.c_str());
        getVersionField4(b.c_str());
        // Accepted results run from -2 to 1, and two equal packed versions must give 0.
        int order = compareQuorVersionNumber(setup, installed);
        if (order < -2 || order > 1 || (setup == installed && order != 0))
            std::abort();
        compareQuorMajorVersionNumber(nullptr, setup, installed);
        formatQuorVersion(setup);
        return 0;
    }
    default: {
        std::string text = in.ConsumeRandomLengthString(8192);
        // The unnamed stream is destroyed at the end of this statement, which flushes and closes
        // the file before it is read back as C:\components.ini. Truncation keeps an earlier,
        // longer input from leaving its tail.
        std::ofstream(g_machine / "drives" / "C" / "components.ini", std::ios::binary | std::ios::trunc)
            << text;
        CQuorComponents components;
        components.readComponentsFile(L"C:\\components.ini");
        // A refused row must have lost both its shortcut and its source; one left filled would
        // show that setComponents stopped halfway.
        for (const CQuorLinkFile &link : components.m_arrLinks)
            if (!link.m_bValid && (!link.m_strShortCut.IsEmpty() || !link.m_strSource.IsEmpty()))
                std::abort();
        CQuorLinkFile row;
        row.setComponents(CString(wide(in.ConsumeRemainingBytesAsString()).c_str()));
        return 0;
    }
    }
}
