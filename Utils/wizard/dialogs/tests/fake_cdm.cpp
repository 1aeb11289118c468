// A disk manager library for the uninstallation's tests: each call it is asked appends a line to
// the file PEL_FAKE_CDM_LOG names.
#include <cstdio>
#include <cstdlib>

namespace
{
void note(const char *call, unsigned long argument)
{
    const char *path = std::getenv("PEL_FAKE_CDM_LOG");
    if (!path)
        return;
    if (FILE *f = std::fopen(path, "a"))
    {
        std::fprintf(f, "%s(%lu)\n", call, argument);
        std::fclose(f);
    }
}
} // namespace

extern "C" __attribute__((visibility("default"))) unsigned int CDM_set_mode(unsigned int mode)
{
    note("CDM_set_mode", mode);
    return 0;
}

extern "C" __attribute__((visibility("default"))) unsigned int CDM_disable(unsigned int extend)
{
    note("CDM_disable", extend);
    return 0;
}
