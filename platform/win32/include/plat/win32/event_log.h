// The machine's Application event log as a reader sees it (pcsim eventlog, tests).
//
// The log is the file eventlog/Application.evt of the machine folder: one record per line (JSON,
// UTF-8), appended whole under an exclusive lock by ReportEventW, read under a shared lock. Texts
// are resolved when read: the source's EventMessageFile (registry, REG_EXPAND_SZ or REG_SZ, a path of
// the machine's drives; several files separated by ';') holds a string table (string_table.h); the
// entry of the identifier's low 16 bits is formatted with the record's insertion strings.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace plat::win32::eventlog
{

struct Record
{
    uint64_t number = 0; // 1 for the first record of the log
    int64_t time = 0;    // system time (100 ns since 1601) when it was reported
    uint16_t type = 0;   // EVENTLOG_*_TYPE
    uint16_t category = 0;
    uint32_t eventId = 0; // as reported, severity bits included
    uint32_t processId = 0;
    std::wstring source;
    std::vector<std::wstring> strings;
    std::vector<uint8_t> data;
};

std::filesystem::path logPath(const std::filesystem::path &machine);

// Every record, oldest first (an empty log when the file does not exist yet). A line that does not
// parse is skipped, as a torn record cannot be: appends are whole.
bool readRecords(const std::filesystem::path &machine, std::vector<Record> *records, std::string *error);

// "%1".."%99" take the insertion string of that number, "%s" the next one in order, "%%" is a
// percent sign, "%n" a line break; a reference to a missing string stays as written.
std::wstring formatMessage(std::wstring_view text, const std::vector<std::wstring> &strings);

// The record's text from its source's message file; when there is none, the text the event viewer
// shows for a missing description, with the insertion strings.
std::wstring recordText(const std::filesystem::path &machine, const Record &record);

// "Error", "Warning", "Information", "Success", "Audit Success", "Audit Failure".
const char *typeName(uint16_t type);

} // namespace plat::win32::eventlog
