// A program for the process tests. "exit N" returns N (the whole 32 bits); "env NAME" writes the
// variable's value (or "<unset>") to PROBE_OUT and, for PELMORA_SESSION, its session; "args" writes its argv
// and its current directory, one per line, to the file PROBE_OUT names; "ctrl SIGNAL RESULT" raises
// SIGNAL with a console control handler installed that writes the event it got to PROBE_OUT and
// returns RESULT, and exits with 100 + the event once the handler has run; "line" writes its command
// line as GetCommandLineW gives it to PROBE_OUT. Anything else writes the
// program's own path and returns 2.
#include "windows.h"

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include <unistd.h>

namespace
{

std::atomic<int> g_event{-1};
BOOL g_result = TRUE;

BOOL WINAPI handler(DWORD event)
{
    std::ofstream(std::getenv("PROBE_OUT")) << event << "\n";
    if (g_result)
        g_event = static_cast<int>(event); // else the process ends in the default handler
    return g_result;
}

} // namespace

int main(int argc, char **argv)
{
    std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "exit" && argc > 2)
        return static_cast<int>(std::strtoul(argv[2], nullptr, 0));
    if (mode == "line")
    {
        std::wofstream out(std::getenv("PROBE_OUT"));
        out << GetCommandLineW() << L"\n";
        return 0;
    }
    if (mode == "env" && argc > 2)
    {
        const char *value = std::getenv(argv[2]);
        std::ofstream out(std::getenv("PROBE_OUT"));
        out << (value ? value : "<unset>") << "\n";
        DWORD session = 0;
        if (ProcessIdToSessionId(GetCurrentProcessId(), &session))
            out << session << "\n";
        out.flush();
        // Stays until its creator has looked at it from outside (PROBE_WAIT names an event).
        if (const char *wait = std::getenv("PROBE_WAIT"))
        {
            std::wstring name(wait, wait + std::strlen(wait));
            HANDLE event = OpenEventW(SYNCHRONIZE, FALSE, name.c_str());
            if (!event)
                return 3;
            WaitForSingleObject(event, INFINITE);
            CloseHandle(event);
        }
        return 0;
    }
    if (mode == "args")
    {
        std::ofstream out(std::getenv("PROBE_OUT"));
        for (int i = 1; i < argc; ++i)
            out << argv[i] << "\n";
        wchar_t directory[MAX_PATH];
        GetCurrentDirectoryW(MAX_PATH, directory);
        std::wstring text(directory);
        out << std::string(text.begin(), text.end()) << "\n";
        return 0;
    }
    if (mode == "ctrl" && argc > 3)
    {
        g_result = std::atoi(argv[3]);
        SetConsoleCtrlHandler(handler, TRUE);
        std::raise(std::atoi(argv[2]));
        while (g_event < 0)
            ::usleep(1000);
        return 100 + g_event;
    }
    // Anything else: which program this is, as a path of the machine.
    wchar_t self[MAX_PATH];
    DWORD length = GetModuleFileNameW(nullptr, self, MAX_PATH);
    std::wstring path(self, length);
    std::ofstream(std::getenv("PROBE_OUT")) << std::string(path.begin(), path.end()) << "\n";
    return 2;
}
