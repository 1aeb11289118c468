// String tables embedded in programs, readable from the file without running it: what an event
// log reader needs to turn a source's event identifiers into texts.
//
// A program declares its entries anywhere at namespace scope:
//
//     PLAT_STRING_TABLE_ENTRY(1000, u8"The Service has started.(%s)");
//     PLAT_STRING_TABLE_ENTRY(1001, u"The Service has stopped.");          // UTF-16
//     PLAT_STRING_TABLE_ENTRY_LANG(1001, 1031, u8"Der Dienst wurde beendet.");
//
// Each entry is a record in the ELF section "pel_strings": magic "PSTE", the identifier, the
// language (1033 unless given), the encoding (1 UTF-8, 2 UTF-16LE), the text's byte count, then the
// text without terminator, padded with zeros to four bytes. The linker puts the records of every
// object file one after another (zero words between them are skipped), in 32-bit and 64-bit
// programs alike; readStringTable() finds the section through the file's section headers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <string>

namespace plat::win32::strings
{

constexpr uint32_t kEntryMagic = 0x45545350; // "PSTE"
constexpr uint16_t kEncodingUtf8 = 1;
constexpr uint16_t kEncodingUtf16 = 2;
constexpr uint16_t kLanguageEnglishUs = 1033;
constexpr const char *kSectionName = "pel_strings";

template <class Char, size_t N> struct Entry
{
    uint32_t magic;
    uint32_t id;
    uint16_t language;
    uint16_t encoding;
    uint32_t bytes;
    Char text[N];
};

template <class Char, size_t N>
constexpr Entry<Char, N> makeEntry(uint32_t id, uint16_t language, const Char (&text)[N])
{
    static_assert(sizeof(Char) == 1 || sizeof(Char) == 2, "UTF-8 (u8\"\") or UTF-16 (u\"\") text");
    Entry<Char, N> entry{kEntryMagic,
                         id,
                         language,
                         sizeof(Char) == 1 ? kEncodingUtf8 : kEncodingUtf16,
                         static_cast<uint32_t>((N - 1) * sizeof(Char)),
                         {}};
    for (size_t i = 0; i < N; ++i)
        entry.text[i] = text[i];
    return entry;
}

// The table of one program file for one language: identifier -> text. False with a message when the
// file cannot be read or is no ELF file; a program without a table gives an empty one.
bool readStringTable(const std::filesystem::path &file, std::map<uint32_t, std::wstring> *table,
                     std::string *error, uint16_t language = kLanguageEnglishUs);

} // namespace plat::win32::strings

#define PLAT_STRING_TABLE_JOIN2(a, b) a##b
#define PLAT_STRING_TABLE_JOIN(a, b) PLAT_STRING_TABLE_JOIN2(a, b)
#define PLAT_STRING_TABLE_ENTRY_LANG(id, language, text)                                                     \
    [[gnu::section("pel_strings"), gnu::used, gnu::aligned(4)]] static constexpr auto                        \
    PLAT_STRING_TABLE_JOIN(plat_string_table_entry_, __COUNTER__) =                                          \
        ::plat::win32::strings::makeEntry((id), (language), text)
#define PLAT_STRING_TABLE_ENTRY(id, text)                                                                    \
    PLAT_STRING_TABLE_ENTRY_LANG(id, ::plat::win32::strings::kLanguageEnglishUs, text)
