// Fuzzes the RTF reader with arbitrary bytes. Promises checked: no access outside the data
// (AddressSanitizer), no leak, the text it produces stays within its bound, and every link lies in
// that text.
#include "richedit.h"

#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::vector<std::wstring> paragraphs;
    std::vector<plat::ui::RtfLink> links;
    plat::ui::readRtf(data, size, &paragraphs, &links);
    size_t total = 0;
    for (const std::wstring &p : paragraphs)
        total += p.size() + 1;
    // Every character and break comes from at least one byte of input.
    if (total > size + 1)
        std::abort();
    for (const plat::ui::RtfLink &link : links)
        if (link.cpMin < 0 || link.cpMin >= link.cpMax || static_cast<size_t>(link.cpMax) > total ||
            link.target.empty())
            std::abort();
    return 0;
}
