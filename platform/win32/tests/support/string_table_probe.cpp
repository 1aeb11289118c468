// A program that only carries a string table, built 64-bit and 32-bit: what the readers are tested on.
#include "plat/win32/string_table.h"

PLAT_STRING_TABLE_ENTRY(1, u8"one");
PLAT_STRING_TABLE_ENTRY(1000, u8"The Service has started.(%s)");
PLAT_STRING_TABLE_ENTRY(2002, u8"A device was added to NVC.\r\n[%s]");
PLAT_STRING_TABLE_ENTRY(7, u"sept \u00e9t\u00e9 \U0001F600");
PLAT_STRING_TABLE_ENTRY_LANG(1, 1031, u8"eins");
PLAT_STRING_TABLE_ENTRY(12, u8"");

int main()
{
    return 0;
}
