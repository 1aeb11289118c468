// The text form of a hive file: UTF-8, one "[path]" line per key followed by its values, one a line:
//
//   [SYSTEM\CurrentControlSet\Services\Example\Parameters]
//   @=sz:"default value"
//   "Value"=dword:00000001
//   "Name"=sz:"text with \"escapes\""
//   "List"=multi_sz:"a","b"
//   "Blob"=hex:01,02,ff
//   "Big"=qword:0000000000000010
//   "Res"=hex(8):00,01
//
// Quoted text escapes \\, \", \n, \r, \t and any other character as \u{hex}. String data is shown
// as text only when it is well formed (whole WCHARs, terminated, no embedded terminator); anything
// else keeps its exact bytes as hex(type). Blank lines and lines starting with ';' are ignored.
// Key names cannot hold control characters, so a header line needs no escapes.
//
// A hive file ends with a marker line that carries the CRC-32 of everything before it
// ("; end of hive, crc32 1a2b3c4d"), so a file cut short or changed anywhere is told from one that
// simply holds fewer keys.
#pragma once

#include "plat/hive.h"

#include <string>
#include <string_view>
#include <vector>

namespace plat::hive
{

struct TextKey
{
    std::wstring path;
    std::vector<Value> values;
};

// STATUS_REGISTRY_CORRUPT with *error = "line N: what" when the text does not parse.
NTSTATUS parseHiveText(std::string_view text, std::vector<TextKey> *keys, std::string *error);
std::string formatHiveText(const std::vector<TextKey> &keys, std::string_view heading);

// The text with its end marker appended (after a newline, if the text lacks its last one).
std::string sealHiveText(std::string text);
// The text before a valid end marker; false with *error saying what is wrong otherwise.
bool unsealHiveText(std::string_view text, std::string_view *body, std::string *error);

// The parts of a value line: "@" or the quoted name, and the data after '='.
std::string formatValueName(std::wstring_view name);
std::string formatValueData(ULONG type, const std::vector<UCHAR> &data);

// Builders and readers of string data as Windows lays it out (WCHARs with terminators).
std::vector<UCHAR> stringData(std::wstring_view text);
std::vector<UCHAR> multiStringData(const std::vector<std::wstring> &items);
// False when the data is not a well-formed string (see above).
bool readString(const std::vector<UCHAR> &data, std::wstring *text);
bool readMultiString(const std::vector<UCHAR> &data, std::vector<std::wstring> *items);

} // namespace plat::hive
