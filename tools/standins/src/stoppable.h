// The settings and viewer programs: a first instance runs until a second one started with "/stop"
// tells it to end (or, with IgnoreStop=1 in its Standins.ini section, until it is killed).
#pragma once

#include "standin_record.h"

namespace standin
{

inline int runStoppable(int argc, wchar_t **argv)
{
    Run run = record(argc, argv);
    const std::wstring event = L"PelmoraStandinStop-" + run.program;
    bool stop = false;
    for (int i = 1; i < argc; ++i)
        stop = stop || std::wstring(argv[i]) == L"/stop";
    if (stop)
    {
        HANDLE running = OpenEventW(EVENT_MODIFY_STATE, FALSE, event.c_str());
        if (!running)
            return 1; // nothing to stop
        SetEvent(running);
        CloseHandle(running);
        return 0;
    }
    HANDLE told = CreateEventW(nullptr, TRUE, FALSE, event.c_str());
    if (!told)
        return 3;
    const bool ignore = setting(run, L"IgnoreStop", 0) != 0;
    WaitForSingleObject(told, INFINITE);
    while (ignore)
    {
        ResetEvent(told); // heard, and ignored
        WaitForSingleObject(told, INFINITE);
    }
    CloseHandle(told);
    return 0;
}

} // namespace standin
