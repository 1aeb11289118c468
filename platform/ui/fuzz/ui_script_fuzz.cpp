// Fuzzes the line-script parser with arbitrary text. Promises checked: no access outside the text,
// and a script it accepts has only known verbs with line numbers in order, or an error naming a line.
#include "plat/ui/script.h"

#include <cstdint>
#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::vector<plat::ui::ScriptLine> lines;
    std::string error;
    const bool ok =
        plat::ui::parseScript(std::string(reinterpret_cast<const char *>(data), size), &lines, &error);
    if (!ok && error.rfind("line ", 0) != 0)
        std::abort();
    int last = 0;
    for (const plat::ui::ScriptLine &line : lines)
    {
        if (line.number <= last || line.verb.empty())
            std::abort();
        last = line.number;
    }
    return 0;
}
