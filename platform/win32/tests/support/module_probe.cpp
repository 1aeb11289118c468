// A library for the module tests: its global object writes "made" and "gone" to the file PROBE_LOG
// names as the library comes and goes; it exports two functions by name and by ordinal (1 and 7).
// Built with PROBE_MODULE_EVENTS it also sets the loader's module events while it is loaded, as the
// window layer does, and notes each library they are called for.
#include "plat/win32/ordinal_table.h"
#ifdef PROBE_MODULE_EVENTS
#include "plat/win32/module_events.h"
#endif

#include <cstdlib>
#include <fstream>
#include <string>

namespace
{

// A static of an inline template: what g++ would mark unique and so pin the library.
template <typename T> inline std::string &label()
{
    static std::string text = "probe";
    return text;
}

struct Presence
{
    Presence()
    {
        note("made");
    }
    ~Presence()
    {
        note("gone");
    }
    static void note(const char *what)
    {
        if (const char *log = std::getenv("PROBE_LOG"))
            std::ofstream(log, std::ios::app) << what << " " << label<int>() << "\n";
    }
} g_presence;

#ifdef PROBE_MODULE_EVENTS
const bool g_hooked = [] {
    plat::win32::setModuleEvents([](HMODULE) { Presence::note("event attached"); },
                                 [](HMODULE) { Presence::note("event detaching"); });
    return true;
}();
#endif

} // namespace

extern "C" __attribute__((visibility("default"))) int ProbeFirst()
{
    return 1;
}

extern "C" __attribute__((visibility("default"))) int ProbeSeventh()
{
    return 7;
}

// Notes its attach and detach (with whether the process is ending); refuses the attach when
// PROBE_REFUSE is set.
extern "C" __attribute__((visibility("default"))) int DllMain(void *, unsigned long reason, void *reserved)
{
    if (reason == 1)
    {
        Presence::note("attach");
        return std::getenv("PROBE_REFUSE") ? 0 : 1;
    }
    if (reason == 0)
        Presence::note(reserved ? "detach-at-exit" : "detach");
    return 1;
}

extern "C" __attribute__((visibility("default"))) const PEL_ORDINAL_EXPORT PelOrdinalTable[] = {
    {1, "ProbeFirst", reinterpret_cast<PEL_EXPORT_PROC>(&ProbeFirst)},
    {7, "ProbeSeventh", reinterpret_cast<PEL_EXPORT_PROC>(&ProbeSeventh)},
    {0, nullptr, nullptr},
};
