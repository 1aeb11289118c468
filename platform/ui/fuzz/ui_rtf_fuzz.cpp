// Fuzzes the RTF reader with arbitrary bytes. Promises checked: no access outside the data
// (AddressSanitizer), no leak, and the text it produces stays within its bound.
#include "richedit.h"

#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::vector<std::wstring> paragraphs;
    plat::ui::readRtf(data, size, &paragraphs);
    size_t total = 0;
    for (const std::wstring &p : paragraphs)
        total += p.size() + 1;
    // Every character and break comes from at least one byte of input.
    if (total > size + 1)
        std::abort();
    return 0;
}
