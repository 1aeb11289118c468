// What every stand-in program does first: one line in the machine folder's standins.log (JSON: the
// program's file name, its path on the machine, its arguments as one command line, its folder, pid
// and session, the session's user), and its settings from Standins.ini beside it. The log is made
// writable for every user, so a standard user's runs are recorded once it exists (a standard user
// cannot make it in the machine folder).
#pragma once

#include "windows.h"

#include <filesystem>
#include <string>
#include <vector>

namespace standin
{

struct Run
{
    std::wstring program;     // "PelmoraView.exe"
    std::wstring path;        // "C:\Program Files\...\PelmoraView.exe"
    std::wstring commandLine; // the arguments, quoted as Windows quotes them
    std::wstring directory;   // the current directory
    DWORD pid = 0;
    DWORD session = 0;
    std::wstring user;
};

// Records this run; the arguments are wmain's.
Run record(int argc, wchar_t **argv);
// Key of the program's section ("PelmoraView") in Standins.ini beside the program; fallback when
// there is none.
int setting(const Run &run, const wchar_t *key, int fallback);
// The runs recorded on a machine, oldest first.
std::vector<Run> runs(const std::filesystem::path &machine);

} // namespace standin
