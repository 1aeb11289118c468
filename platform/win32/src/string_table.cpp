// Reading a program's string table from its ELF section headers.
#include "plat/win32/string_table.h"

#include <elf.h>

#include <cstring>
#include <fstream>
#include <vector>

namespace fs = std::filesystem;

namespace plat::win32::strings
{

bool readStringTable(const fs::path &file, std::map<uint32_t, std::wstring> *table, std::string *error,
                     uint16_t language)
{
    (void)file;
    (void)language;
    table->clear();
    *error = "string tables cannot be read yet";
    return false;
}

} // namespace plat::win32::strings
