// Reading a program's string table from its ELF section headers, without loading the program.
#include "plat/win32/string_table.h"

#include "plat/wstr.h"

#include <elf.h>

#include <cstring>
#include <fstream>
#include <vector>

namespace fs = std::filesystem;

namespace plat::win32::strings
{
namespace
{

// Reads the strings of one language from a section of an ELF file into a map from id to text.
// readStringTable checks the file's identification and picks the 32-bit or 64-bit layout;
// sectionHeaders brings either into this common form. The section is then found by its name, and
// its records are walked in order, with addEntry decoding the matching ones. Reads from the file
// go through readAt, which sets its own position, so they do not depend on each other's order.
struct Section
{
    uint64_t nameOffset = 0;
    uint64_t offset = 0;
    uint64_t size = 0;
    uint32_t type = 0;
};

bool readAt(std::ifstream &in, uint64_t offset, void *buffer, size_t size)
{
    // An earlier short read leaves the stream in a failed state, in which seekg would do nothing.
    in.clear();
    in.seekg(static_cast<std::streamoff>(offset));
    in.read(static_cast<char *>(buffer), static_cast<std::streamsize>(size));
    return static_cast<size_t>(in.gcount()) == size;
}

template <class Ehdr, class Shdr>
bool sectionHeaders(std::ifstream &in, std::vector<Section> *sections, size_t *names)
{
    Ehdr header;
    // The entry size must match the structure read below. The name section's index must be below
    // the section count, which lets readStringTable use it without another check.
    if (!readAt(in, 0, &header, sizeof(header)) || header.e_shentsize != sizeof(Shdr) ||
        header.e_shstrndx >= header.e_shnum)
        return false;
    for (size_t i = 0; i < header.e_shnum; ++i)
    {
        Shdr raw;
        if (!readAt(in, header.e_shoff + i * sizeof(Shdr), &raw, sizeof(raw)))
            return false;
        sections->push_back({raw.sh_name, raw.sh_offset, raw.sh_size, raw.sh_type});
    }
    *names = header.e_shstrndx;
    return true;
}

// The length counts bytes, not characters. An id that comes twice keeps its later text.
void addEntry(std::map<uint32_t, std::wstring> *table, uint32_t id, uint16_t encoding, const char *text,
              uint32_t bytes)
{
    if (encoding == kEncodingUtf8)
    {
        (*table)[id] = plat::utf8ToWide(std::string_view(text, bytes));
        return;
    }
    std::wstring wide;
    // An odd byte at the end is left out.
    for (uint32_t i = 0; i + 1 < bytes; i += 2)
    {
        // The casts to uint8_t keep a byte of 0x80 or more from being sign-extended into the upper
        // bits.
        uint32_t unit =
            static_cast<uint8_t>(text[i]) | static_cast<uint32_t>(static_cast<uint8_t>(text[i + 1])) << 8;
        // Surrogate pairs become one wide character, as wchar_t holds every code point here.
        if (unit >= 0xD800 && unit < 0xDC00 && i + 3 < bytes)
        {
            uint32_t low = static_cast<uint8_t>(text[i + 2]) |
                           static_cast<uint32_t>(static_cast<uint8_t>(text[i + 3])) << 8;
            if (low >= 0xDC00 && low < 0xE000)
            {
                // For 0xD83D and 0xDE00 this is 0x10000 + 0xF400 + 0x200 = 0x1F600.
                wide.push_back(static_cast<wchar_t>(0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00)));
                // Together with the loop's own step this passes all four bytes of the pair.
                i += 2;
                continue;
            }
        }
        // Half of a pair without its partner is kept as it is.
        wide.push_back(static_cast<wchar_t>(unit));
    }
    (*table)[id] = std::move(wide);
}

} // namespace

// False means that the file could not be read as a program, and the error text says why. A program
// without the section gives true and an empty table.
bool readStringTable(const fs::path &file, std::map<uint32_t, std::wstring> *table, std::string *error,
                     uint16_t language)
{
    table->clear();
    std::ifstream in(file, std::ios::binary);
    if (!in)
    {
        *error = "cannot read " + file.string();
        return false;
    }
    unsigned char ident[EI_NIDENT];
    if (!readAt(in, 0, ident, sizeof(ident)) || std::memcmp(ident, ELFMAG, SELFMAG) != 0 ||
        ident[EI_DATA] != ELFDATA2LSB)
    {
        *error = file.string() + " is not a program (no little-endian ELF file)";
        return false;
    }
    std::vector<Section> sections;
    size_t names = 0;
    bool parsed =
        ident[EI_CLASS] == ELFCLASS64   ? sectionHeaders<Elf64_Ehdr, Elf64_Shdr>(in, &sections, &names)
        : ident[EI_CLASS] == ELFCLASS32 ? sectionHeaders<Elf32_Ehdr, Elf32_Shdr>(in, &sections, &names)
                                        : false;
    if (!parsed)
    {
        *error = file.string() + " has no readable section headers";
        return false;
    }
    const Section &nameSection = sections[names];
    // The extra zero byte ends the last name, so strcmp stops inside the buffer.
    std::vector<char> nameBytes(nameSection.size + 1, '\0');
    if (!readAt(in, nameSection.offset, nameBytes.data(), nameSection.size))
    {
        *error = file.string() + " is cut short";
        return false;
    }
    for (const Section &section : sections)
    {
        if (section.nameOffset >= nameSection.size ||
            std::strcmp(&nameBytes[section.nameOffset], kSectionName) != 0)
            continue;
        // Only a section of type SHT_PROGBITS is read for records; any other type leaves the table
        // empty, which is no error.
        if (section.type != SHT_PROGBITS)
            return true;
        std::vector<char> bytes(section.size);
        if (!readAt(in, section.offset, bytes.data(), bytes.size()))
        {
            *error = file.string() + " is cut short";
            return false;
        }
        // Records, with zero words wherever the linker aligned one.
        size_t at = 0;
        // Magic, id and length take four bytes each, language and encoding two each.
        constexpr size_t kHeader = 16;
        while (at + 4 <= bytes.size())
        {
            uint32_t magic;
            std::memcpy(&magic, &bytes[at], 4);
            if (magic == 0)
            {
                at += 4;
                continue;
            }
            // An unknown magic or a cut header ends the walk, and the entries read so far stay.
            if (magic != kEntryMagic || at + kHeader > bytes.size())
                break;
            uint32_t id, length;
            uint16_t entryLanguage, encoding;
            std::memcpy(&id, &bytes[at + 4], 4);
            std::memcpy(&entryLanguage, &bytes[at + 8], 2);
            std::memcpy(&encoding, &bytes[at + 10], 2);
            std::memcpy(&length, &bytes[at + 12], 4);
            // Subtracting keeps a huge length from overflowing a sum, and the check above ensures
            // that the result is not negative.
            if (length > bytes.size() - at - kHeader)
                break;
            // Records in other languages or encodings are passed over by their length.
            if (entryLanguage == language && (encoding == kEncodingUtf8 || encoding == kEncodingUtf16))
                addEntry(table, id, encoding, &bytes[at + kHeader], length);
            // Text is padded to four bytes: a length of 5 counts as 8, so the next record is
            // looked for 24 bytes on.
            at += kHeader + ((length + 3) & ~size_t{3});
        }
        return true;
    }
    return true;
}

} // namespace plat::win32::strings
