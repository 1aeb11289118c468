// The service's event catalogue: the text of each event identifier (its low 16 bits), language 1033.
#include "plat/win32/string_table.h"

// Pairs event numbers with their English texts, so that an event reported by number can be shown
// as a sentence. Texts with %s need one insertion string from the code that reports the event; the
// others need none. A text can be reworded freely, but its number is the link to the reporting
// code.
PLAT_STRING_TABLE_ENTRY(108, u8"Failed to run the thread.");
PLAT_STRING_TABLE_ENTRY(1000, u8"The Service has started.(%s)");
PLAT_STRING_TABLE_ENTRY(1001, u8"The Service has stopped.");
PLAT_STRING_TABLE_ENTRY(1002, u8"The Service could not register the handle.");
PLAT_STRING_TABLE_ENTRY(1003, u8"The Service received an unknown control code.");
PLAT_STRING_TABLE_ENTRY(1004, u8"Failed to write to the registry.");
PLAT_STRING_TABLE_ENTRY(1100, u8"The Service could not register the shutdown handler.");
PLAT_STRING_TABLE_ENTRY(1101, u8"Failed to create an event.");
PLAT_STRING_TABLE_ENTRY(1102, u8"Failed to read the registry.");
// The line break sets the inserted string on a line of its own, in brackets; 2002, 2003 and 2300
// do the same.
PLAT_STRING_TABLE_ENTRY(1103, u8"Failed to create the named pipe.\r\n[%s]");
PLAT_STRING_TABLE_ENTRY(2000, u8"The cache has been enabled.");
PLAT_STRING_TABLE_ENTRY(2001, u8"The cache has been disabled.");
PLAT_STRING_TABLE_ENTRY(2002, u8"A device was added to NVC.\r\n[%s]");
PLAT_STRING_TABLE_ENTRY(2003, u8"A device was removed from NVC.\r\n[%s]");
PLAT_STRING_TABLE_ENTRY(2004, u8"The cache operation is not working.");
PLAT_STRING_TABLE_ENTRY(2005, u8"The cache is enabled.");
PLAT_STRING_TABLE_ENTRY(2006, u8"The cache is disabled.");
PLAT_STRING_TABLE_ENTRY(2100, u8"Failed to allocate the fixed area on the disk");
PLAT_STRING_TABLE_ENTRY(2101, u8"Reallocated the fixed area on the disk");
PLAT_STRING_TABLE_ENTRY(2200, u8"Cache data was deleted.(Code:%s)");
PLAT_STRING_TABLE_ENTRY(2300, u8"The disk could not be added to the cache.\r\n[%s]");
