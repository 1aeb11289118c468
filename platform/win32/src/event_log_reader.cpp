// Reading the machine's event log. Not there yet: the log reads as empty.
#include "plat/win32/event_log.h"

namespace fs = std::filesystem;

namespace plat::win32::eventlog
{

fs::path logPath(const fs::path &machine)
{
    return machine / "eventlog" / "Application.evt";
}

bool readRecords(const fs::path &machine, std::vector<Record> *records, std::string *error)
{
    records->clear();
    return true;
}

std::wstring formatMessage(std::wstring_view text, const std::vector<std::wstring> &strings)
{
    return std::wstring(text);
}

std::wstring recordText(const fs::path &machine, const Record &record)
{
    return {};
}

const char *typeName(uint16_t type)
{
    return "Information";
}

} // namespace plat::win32::eventlog
