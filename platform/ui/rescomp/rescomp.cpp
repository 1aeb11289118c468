// pel_rescomp OUTPUT.cpp SOURCE...: compiles resource scripts (one per language) into the C++ table
// a module registers at load (plat/ui/resources.h). The scripts are a subset of the resource
// compiler's language: LANGUAGE, STRINGTABLE, DIALOG/DIALOGEX with STYLE, EXSTYLE, CAPTION, FONT and
// the usual control statements, MENU with POPUP/MENUITEM, BITMAP and ICON files, and files of a
// type of the module's own ("142 COMPONENTS "file.ini"", or a type number). Texts are UTF-8.
// Any error names the file and line and fails the build.
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace
{

struct Control
{
    std::string cls;
    std::u32string text;
    long id = 0;
    uint32_t style = 0;
    uint32_t exStyle = 0;
    long x = 0, y = 0, cx = 0, cy = 0;
};

struct Dialog
{
    long id = 0;
    unsigned language = 0;
    std::u32string caption;
    uint32_t style =
        0x80000000u | 0x00C00000u | 0x00080000u | 0x80u; // WS_POPUP|WS_CAPTION|WS_SYSMENU|DS_MODALFRAME
    uint32_t exStyle = 0;
    long x = 0, y = 0, cx = 0, cy = 0;
    long pointSize = 8;
    std::u32string font = U"MS Shell Dlg";
    std::vector<Control> controls;
};

struct MenuItem
{
    long id = 0;
    uint32_t flags = 0;
    int depth = 0;
    std::u32string text;
};

struct Menu
{
    long id = 0;
    unsigned language = 0;
    std::vector<MenuItem> items;
};

struct Blob
{
    unsigned type = 0;
    std::string typeName; // a named type, upper case; type is 0 then
    long id = 0;
    std::string name; // a named resource (BITMAP and ICON only); id is 0 then
    unsigned language = 0;
    std::vector<unsigned char> bytes;
};

struct Output
{
    std::vector<Dialog> dialogs;
    std::map<std::pair<unsigned, unsigned>, std::map<unsigned, std::u32string>> blocks; // (block, lang)
    std::vector<Menu> menus;
    std::vector<Blob> blobs;
};

const std::map<std::string, long> &symbols()
{
    static const std::map<std::string, long> table = {
        {"WS_OVERLAPPED", 0},
        {"WS_POPUP", 0x80000000L},
        {"WS_CHILD", 0x40000000L},
        {"WS_VISIBLE", 0x10000000L},
        {"WS_DISABLED", 0x08000000L},
        {"WS_CLIPSIBLINGS", 0x04000000L},
        {"WS_CLIPCHILDREN", 0x02000000L},
        {"WS_CAPTION", 0x00C00000L},
        {"WS_BORDER", 0x00800000L},
        {"WS_DLGFRAME", 0x00400000L},
        {"WS_VSCROLL", 0x00200000L},
        {"WS_HSCROLL", 0x00100000L},
        {"WS_SYSMENU", 0x00080000L},
        {"WS_THICKFRAME", 0x00040000L},
        {"WS_GROUP", 0x00020000L},
        {"WS_TABSTOP", 0x00010000L},
        {"WS_EX_CLIENTEDGE", 0x200L},
        {"WS_EX_CONTROLPARENT", 0x10000L},
        {"WS_EX_STATICEDGE", 0x20000L},
        {"DS_SETFONT", 0x40L},
        {"DS_MODALFRAME", 0x80L},
        {"DS_CENTER", 0x800L},
        {"DS_SHELLFONT", 0x48L},
        {"DS_CONTROL", 0x400L},
        {"DS_3DLOOK", 0x4L},
        {"DS_FIXEDSYS", 0x8L},
        {"BS_PUSHBUTTON", 0},
        {"BS_DEFPUSHBUTTON", 1},
        {"BS_CHECKBOX", 2},
        {"BS_AUTOCHECKBOX", 3},
        {"BS_RADIOBUTTON", 4},
        {"BS_3STATE", 5},
        {"BS_AUTO3STATE", 6},
        {"BS_GROUPBOX", 7},
        {"BS_AUTORADIOBUTTON", 9},
        {"BS_OWNERDRAW", 0xB},
        {"BS_MULTILINE", 0x2000},
        {"ES_LEFT", 0},
        {"ES_CENTER", 1},
        {"ES_RIGHT", 2},
        {"ES_MULTILINE", 4},
        {"ES_PASSWORD", 0x20},
        {"ES_AUTOVSCROLL", 0x40},
        {"ES_AUTOHSCROLL", 0x80},
        {"ES_READONLY", 0x800},
        {"ES_NUMBER", 0x2000},
        {"SS_LEFT", 0},
        {"SS_CENTER", 1},
        {"SS_RIGHT", 2},
        {"SS_ICON", 3},
        {"SS_BITMAP", 0xE},
        {"SS_SIMPLE", 0xB},
        {"SS_LEFTNOWORDWRAP", 0xC},
        {"SS_NOPREFIX", 0x80},
        {"SS_NOTIFY", 0x100},
        {"SS_SUNKEN", 0x1000},
        {"SS_ETCHEDHORZ", 0x10},
        {"LBS_NOTIFY", 1},
        {"LBS_SORT", 2},
        {"LBS_NOINTEGRALHEIGHT", 0x100},
        {"CBS_DROPDOWN", 2},
        {"CBS_DROPDOWNLIST", 3},
        {"CBS_SORT", 0x100},
        {"PBS_SMOOTH", 1},
        {"LVS_REPORT", 1},
        {"LVS_SINGLESEL", 4},
        {"LVS_SHOWSELALWAYS", 8},
        {"LVS_NOSORTHEADER", 0x8000},
        {"UDS_ALIGNRIGHT", 4},
        {"UDS_SETBUDDYINT", 2},
        {"UDS_ARROWKEYS", 0x20},
        {"UDS_AUTOBUDDY", 0x10},
        {"UDS_NOTHOUSANDS", 0x80},
        {"UDS_WRAP", 1},
        {"LVS_NOCOLUMNHEADER", 0x4000},
        {"LVS_OWNERDRAWFIXED", 0x400},
        {"ES_MULTILINE", 4},
        {"ES_AUTOVSCROLL", 0x40},
        {"ES_WANTRETURN", 0x1000},
        {"SS_CENTERIMAGE", 0x200},
        {"SS_REALSIZEIMAGE", 0x800},
        {"WS_EX_TOPMOST", 0x8},
        {"WS_EX_TOOLWINDOW", 0x80},
        {"WS_EX_TRANSPARENT", 0x20},
        {"IDCLOSE", 8},
        {"IDOK", 1},
        {"IDCANCEL", 2},
        {"IDABORT", 3},
        {"IDRETRY", 4},
        {"IDIGNORE", 5},
        {"IDYES", 6},
        {"IDNO", 7},
        {"IDC_STATIC", -1},
        {"GRAYED", 1},
        {"CHECKED", 8},
    };
    return table;
}

class Parser
{
  public:
    Parser(std::string file, std::string text, Output *out)
        : file_(std::move(file)), text_(std::move(text)), out_(out)
    {
    }

    void run()
    {
        while (skipSpace())
        {
            std::string word = peekWord();
            if (word == "LANGUAGE")
            {
                next();
                language_ = static_cast<unsigned>(number());
                // The resource compiler's form "LANGUAGE primary, sub" is taken too.
                if (accept(','))
                    language_ = language_ | static_cast<unsigned>(number()) << 10;
                continue;
            }
            if (!language_)
                fail("a LANGUAGE statement comes first");
            if (word == "STRINGTABLE")
            {
                next();
                stringTable();
                continue;
            }
            // A bitmap or icon may be named rather than numbered.
            std::string name;
            long id = 0;
            if (!word.empty() && !std::isdigit(static_cast<unsigned char>(word[0])) &&
                !symbols().count(word) && word != "NOT")
            {
                next();
                name = word;
            }
            else
                id = number();
            std::string kind = word_();
            if (!name.empty() && kind != "BITMAP" && kind != "ICON")
                fail("unknown symbol " + name);
            if (kind == "DIALOG" || kind == "DIALOGEX")
                dialog(id);
            else if (kind == "MENU" || kind == "MENUEX")
                menu(id);
            else if (kind == "BITMAP" || kind == "ICON")
                blob(id, kind == "BITMAP" ? 2 : 3, name);
            else if (std::isdigit(static_cast<unsigned char>(kind[0])))
            {
                unsigned long type = std::strtoul(kind.c_str(), nullptr, 10);
                if (type == 0 || type > 0xFFFF || kind.find_first_not_of("0123456789") != std::string::npos)
                    fail("a resource type number is 1 to 65535");
                blob(id, static_cast<unsigned>(type), {});
            }
            else
            {
                // A type of the module's own: its file's bytes, under the name in upper case.
                std::string typeName;
                for (char c : kind)
                    typeName += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
                blob(id, 0, name, typeName);
            }
        }
    }

  private:
    [[noreturn]] void fail(const std::string &what)
    {
        std::fprintf(stderr, "%s:%d: error: %s\n", file_.c_str(), line_, what.c_str());
        std::exit(1);
    }

    // Skips blanks and comments; false at the end.
    bool skipSpace()
    {
        for (;;)
        {
            while (pos_ < text_.size() && std::isspace(static_cast<unsigned char>(text_[pos_])))
                if (text_[pos_++] == '\n')
                    ++line_;
            if (text_.compare(pos_, 2, "//") == 0)
            {
                while (pos_ < text_.size() && text_[pos_] != '\n')
                    ++pos_;
                continue;
            }
            return pos_ < text_.size();
        }
    }

    std::string peekWord()
    {
        skipSpace();
        size_t end = pos_;
        while (end < text_.size() &&
               (std::isalnum(static_cast<unsigned char>(text_[end])) || text_[end] == '_'))
            ++end;
        return text_.substr(pos_, end - pos_);
    }

    void next()
    {
        pos_ += peekWord().size();
    }

    std::string word_()
    {
        std::string w = peekWord();
        if (w.empty())
            fail("a word was expected");
        pos_ += w.size();
        return w;
    }

    bool accept(char c)
    {
        skipSpace();
        if (pos_ < text_.size() && text_[pos_] == c)
        {
            ++pos_;
            return true;
        }
        return false;
    }

    void expect(char c)
    {
        if (!accept(c))
            fail(std::string("'") + c + "' was expected");
    }

    // A number, a known symbol, "NOT x" or an | expression of them.
    long number()
    {
        long value = term();
        while (accept('|'))
            value |= term();
        return value;
    }

    long term()
    {
        skipSpace();
        bool negative = accept('-');
        std::string w = peekWord();
        if (w.empty())
            fail("a number was expected");
        pos_ += w.size();
        if (w == "NOT")
            return ~term();
        long value = 0;
        if (std::isdigit(static_cast<unsigned char>(w[0])))
        {
            try
            {
                size_t used = 0;
                value = static_cast<long>(std::stoul(w, &used, 0));
                if (used != w.size())
                    fail("bad number " + w);
            }
            catch (const std::exception &)
            {
                fail("bad number " + w);
            }
        }
        else
        {
            auto it = symbols().find(w);
            if (it == symbols().end())
                fail("unknown symbol " + w);
            value = it->second;
        }
        return negative ? -value : value;
    }

    // A style: the defaults of the statement, the bits named, "NOT x" clearing x.
    uint32_t style(uint32_t defaults)
    {
        uint32_t value = defaults;
        do
        {
            skipSpace();
            if (peekWord() == "NOT")
            {
                next();
                value &= ~static_cast<uint32_t>(term());
            }
            else
                value |= static_cast<uint32_t>(term());
        } while (accept('|'));
        return value;
    }

    std::u32string string()
    {
        skipSpace();
        if (!accept('"'))
            fail("a quoted text was expected");
        std::string bytes;
        for (;;)
        {
            if (pos_ >= text_.size() || text_[pos_] == '\n')
                fail("the text is not closed");
            char c = text_[pos_++];
            if (c == '"')
            {
                if (pos_ < text_.size() && text_[pos_] == '"')
                {
                    bytes += '"';
                    ++pos_;
                    continue;
                }
                break;
            }
            if (c == '\\' && pos_ < text_.size())
            {
                char e = text_[pos_++];
                bytes += e == 'n' ? '\n' : e == 't' ? '\t' : e == 'r' ? '\r' : e;
                continue;
            }
            bytes += c;
        }
        return decode(bytes);
    }

    std::u32string decode(const std::string &bytes)
    {
        std::u32string out;
        for (size_t i = 0; i < bytes.size();)
        {
            unsigned char c = static_cast<unsigned char>(bytes[i]);
            int extra = c < 0x80 ? 0 : (c >> 5) == 6 ? 1 : (c >> 4) == 14 ? 2 : (c >> 3) == 30 ? 3 : -1;
            if (extra < 0 || i + static_cast<size_t>(extra) >= bytes.size() + (extra == 0 ? 1 : 0))
                fail("the text is not UTF-8");
            char32_t cp = extra == 0 ? c : c & (0x3F >> extra);
            for (int k = 1; k <= extra; ++k)
            {
                unsigned char cont = static_cast<unsigned char>(bytes[i + static_cast<size_t>(k)]);
                if ((cont >> 6) != 2)
                    fail("the text is not UTF-8");
                cp = cp << 6 | (cont & 0x3F);
            }
            out += cp;
            i += static_cast<size_t>(extra) + 1;
        }
        return out;
    }

    void begin()
    {
        std::string w = word_();
        if (w != "BEGIN")
            fail("BEGIN was expected");
    }

    void stringTable()
    {
        begin();
        while (peekWord() != "END")
        {
            long id = number();
            if (id < 0 || id > 0xFFFF)
                fail("a string number is 0 to 65535");
            accept(',');
            std::u32string text = string();
            auto &block = out_->blocks[{static_cast<unsigned>(id) / 16 + 1, language_}];
            if (block.count(static_cast<unsigned>(id) % 16))
                fail("string " + std::to_string(id) + " is given twice");
            block[static_cast<unsigned>(id) % 16] = text;
        }
        next();
    }

    void rect(long *x, long *y, long *cx, long *cy)
    {
        *x = number();
        expect(',');
        *y = number();
        expect(',');
        *cx = number();
        expect(',');
        *cy = number();
    }

    void dialog(long id)
    {
        Dialog d;
        d.id = id;
        d.language = language_;
        rect(&d.x, &d.y, &d.cx, &d.cy);
        for (;;)
        {
            std::string w = peekWord();
            if (w == "STYLE")
            {
                next();
                d.style = static_cast<uint32_t>(number());
            }
            else if (w == "EXSTYLE")
            {
                next();
                d.exStyle = static_cast<uint32_t>(number());
            }
            else if (w == "CAPTION")
            {
                next();
                d.caption = string();
            }
            else if (w == "FONT")
            {
                next();
                d.pointSize = number();
                expect(',');
                d.font = string();
                while (accept(','))
                    number(); // weight, italic, charset
            }
            else
                break;
        }
        begin();
        while (peekWord() != "END")
            d.controls.push_back(control());
        next();
        out_->dialogs.push_back(std::move(d));
    }

    Control control()
    {
        constexpr uint32_t kChild = 0x40000000u | 0x10000000u; // WS_CHILD | WS_VISIBLE
        constexpr uint32_t kTab = 0x00010000u;
        constexpr uint32_t kGroup = 0x00020000u;
        struct Kind
        {
            const char *cls;
            uint32_t style;
            bool hasText;
        };
        static const std::map<std::string, Kind> kinds = {
            {"LTEXT", {"Static", kChild | kGroup | 0, true}},
            {"CTEXT", {"Static", kChild | kGroup | 1, true}},
            {"RTEXT", {"Static", kChild | kGroup | 2, true}},
            {"PUSHBUTTON", {"Button", kChild | kTab | 0, true}},
            {"DEFPUSHBUTTON", {"Button", kChild | kTab | 1, true}},
            {"CHECKBOX", {"Button", kChild | kTab | 2, true}},
            {"AUTOCHECKBOX", {"Button", kChild | kTab | 3, true}},
            {"RADIOBUTTON", {"Button", kChild | 4, true}},
            {"AUTORADIOBUTTON", {"Button", kChild | 9, true}},
            {"GROUPBOX", {"Button", kChild | 7, true}},
            {"EDITTEXT", {"Edit", kChild | kTab | 0x00800000u, false}},
            {"LISTBOX", {"ListBox", kChild | kTab | 0x00800000u | 1, false}},
            {"COMBOBOX", {"ComboBox", kChild | kTab, false}},
            {"ICON", {"Static", kChild | 3, true}},
        };
        Control c;
        std::string w = word_();
        if (w == "CONTROL")
        {
            c.text = string();
            expect(',');
            c.id = number();
            expect(',');
            std::u32string cls = string();
            c.cls.assign(cls.begin(), cls.end());
            expect(',');
            c.style = style(kChild);
            expect(',');
            rect(&c.x, &c.y, &c.cx, &c.cy);
            if (accept(','))
                c.exStyle = static_cast<uint32_t>(number());
            return c;
        }
        auto kind = kinds.find(w);
        if (kind == kinds.end())
            fail("unknown control statement " + w);
        c.cls = kind->second.cls;
        if (kind->second.hasText)
        {
            // An icon control may name its icon by number: its text is then "#number".
            skipSpace();
            if (w == "ICON" && pos_ < text_.size() && text_[pos_] != '"')
            {
                std::string n = std::to_string(number());
                c.text = U"#" + std::u32string(n.begin(), n.end());
            }
            else
                c.text = string();
            expect(',');
        }
        c.id = number();
        expect(',');
        rect(&c.x, &c.y, &c.cx, &c.cy);
        c.style = kind->second.style;
        if (accept(','))
            c.style = style(kind->second.style);
        if (accept(','))
            c.exStyle = static_cast<uint32_t>(number());
        return c;
    }

    void menuItems(Menu &m, int depth)
    {
        begin();
        while (peekWord() != "END")
        {
            std::string w = word_();
            MenuItem item;
            item.depth = depth;
            if (w == "POPUP")
            {
                item.text = string();
                item.flags = 0x10;
                while (accept(','))
                    item.flags |= static_cast<uint32_t>(number());
                m.items.push_back(item);
                menuItems(m, depth + 1);
                continue;
            }
            if (w != "MENUITEM")
                fail("POPUP or MENUITEM was expected");
            if (peekWord() == "SEPARATOR")
            {
                next();
                item.flags = 0x800;
            }
            else
            {
                item.text = string();
                expect(',');
                item.id = number();
                while (accept(','))
                    item.flags |= static_cast<uint32_t>(number());
            }
            m.items.push_back(item);
        }
        next();
    }

    void menu(long id)
    {
        Menu m;
        m.id = id;
        m.language = language_;
        menuItems(m, 0);
        out_->menus.push_back(std::move(m));
    }

    void blob(long id, unsigned type, const std::string &resourceName, std::string typeName = {})
    {
        std::u32string name = string();
        fs::path path = fs::path(file_).parent_path() / std::string(name.begin(), name.end());
        std::ifstream in(path, std::ios::binary);
        if (!in)
            fail("cannot read " + path.string());
        Blob b;
        b.type = type;
        b.typeName = std::move(typeName);
        b.id = id;
        b.name = resourceName;
        b.language = language_;
        b.bytes.assign(std::istreambuf_iterator<char>(in), {});
        out_->blobs.push_back(std::move(b));
    }

    std::string file_;
    std::string text_;
    Output *out_;
    size_t pos_ = 0;
    int line_ = 1;
    unsigned language_ = 0;
};

std::string wide(const std::u32string &text)
{
    std::string out = "L\"";
    for (char32_t c : text)
    {
        if (c == '"' || c == '\\')
            out += std::string("\\") + static_cast<char>(c);
        else if (c >= 0x20 && c < 0x7F)
            out += static_cast<char>(c);
        else
        {
            char buffer[16];
            std::snprintf(buffer, sizeof(buffer), "\\U%08X", static_cast<unsigned>(c));
            out += buffer;
        }
    }
    return out + "\"";
}

std::string cls(const std::string &name)
{
    return wide(std::u32string(name.begin(), name.end()));
}

void write(const Output &out, std::ostream &o)
{
    o << "// Generated by pel_rescomp: do not edit.\n#include \"plat/ui/resources.h\"\n\nnamespace\n{\n"
         "using namespace plat::ui::res;\n";
    for (size_t i = 0; i < out.dialogs.size(); ++i)
    {
        const Dialog &d = out.dialogs[i];
        if (d.controls.empty())
            continue;
        o << "const ControlDef kControls" << i << "[] = {\n";
        for (const Control &c : d.controls)
            o << "    {" << cls(c.cls) << ", " << wide(c.text) << ", " << c.id << ", 0x" << std::hex
              << c.style << "u, 0x" << c.exStyle << "u, " << std::dec << c.x << ", " << c.y << ", " << c.cx
              << ", " << c.cy << "},\n";
        o << "};\n";
    }
    if (!out.dialogs.empty())
    {
        o << "const DialogDef kDialogs[] = {\n";
        for (size_t i = 0; i < out.dialogs.size(); ++i)
        {
            const Dialog &d = out.dialogs[i];
            o << "    {" << d.id << "u, 0x" << std::hex << d.language << ", " << wide(d.caption) << ", 0x"
              << d.style << "u, 0x" << d.exStyle << "u, " << std::dec << d.x << ", " << d.y << ", " << d.cx
              << ", " << d.cy << ", " << d.pointSize << ", " << wide(d.font) << ", "
              << (d.controls.empty() ? std::string("nullptr") : "kControls" + std::to_string(i)) << ", "
              << d.controls.size() << "},\n";
        }
        o << "};\n";
    }
    if (!out.blocks.empty())
    {
        o << "const StringBlockDef kStrings[] = {\n";
        for (const auto &[key, strings] : out.blocks)
        {
            o << "    {" << key.first << "u, 0x" << std::hex << key.second << std::dec << ", {";
            for (unsigned k = 0; k < 16; ++k)
            {
                auto it = strings.find(k);
                o << (it == strings.end() ? std::string("nullptr") : wide(it->second))
                  << (k < 15 ? ", " : "");
            }
            o << "}},\n";
        }
        o << "};\n";
    }
    for (size_t i = 0; i < out.menus.size(); ++i)
    {
        o << "const MenuItemDef kMenuItems" << i << "[] = {\n";
        for (const MenuItem &m : out.menus[i].items)
            o << "    {" << m.id << "u, 0x" << std::hex << m.flags << std::dec << "u, " << m.depth << ", "
              << wide(m.text) << "},\n";
        o << "};\n";
    }
    if (!out.menus.empty())
    {
        o << "const MenuDef kMenus[] = {\n";
        for (size_t i = 0; i < out.menus.size(); ++i)
            o << "    {" << out.menus[i].id << "u, 0x" << std::hex << out.menus[i].language << std::dec
              << ", kMenuItems" << i << ", " << out.menus[i].items.size() << "},\n";
        o << "};\n";
    }
    for (size_t i = 0; i < out.blobs.size(); ++i)
    {
        o << "const unsigned char kBlob" << i << "[] = {";
        for (size_t k = 0; k < out.blobs[i].bytes.size(); ++k)
            o << (k % 24 == 0 ? "\n    " : "") << static_cast<unsigned>(out.blobs[i].bytes[k]) << ",";
        o << "0};\n";
    }
    if (!out.blobs.empty())
    {
        o << "const BlobDef kBlobs[] = {\n";
        for (size_t i = 0; i < out.blobs.size(); ++i)
            o << "    {" << out.blobs[i].type << ", " << out.blobs[i].id << "u, 0x" << std::hex
              << out.blobs[i].language << std::dec << ", kBlob" << i << ", " << out.blobs[i].bytes.size()
              << ", " << (out.blobs[i].typeName.empty() ? std::string("nullptr") : cls(out.blobs[i].typeName))
              << ", "
              << (out.blobs[i].name.empty()
                      ? std::string("nullptr")
                      : wide(std::u32string(out.blobs[i].name.begin(), out.blobs[i].name.end())))
              << "},\n";
        o << "};\n";
    }
    auto table = [&](bool any, const char *name, size_t count) {
        return any ? std::string(name) + ", " + std::to_string(count) : std::string("nullptr, 0");
    };
    o << "const ModuleTable kTable{" << table(!out.dialogs.empty(), "kDialogs", out.dialogs.size()) << ", "
      << table(!out.blocks.empty(), "kStrings", out.blocks.size()) << ", "
      << table(!out.menus.empty(), "kMenus", out.menus.size()) << ", "
      << table(!out.blobs.empty(), "kBlobs", out.blobs.size()) << "};\n"
      << "// Before any other static object of the module: their constructors may read the resources.\n"
         "struct Registration\n{\n    Registration()\n    {\n        registerModule(&kTable, &kTable);\n    "
         "}\n"
         "    ~Registration()\n    {\n        unregisterModule(&kTable);\n    }\n} g_registration "
         "__attribute__((init_priority(1000)));\n"
      << "} // namespace\n";
}

} // namespace

int main(int argc, char **argv)
{
    if (argc < 3)
    {
        std::fprintf(stderr, "usage: pel_rescomp OUTPUT.cpp SOURCE...\n");
        return 2;
    }
    Output out;
    for (int i = 2; i < argc; ++i)
    {
        std::ifstream in(argv[i], std::ios::binary);
        if (!in)
        {
            std::fprintf(stderr, "%s: error: cannot read\n", argv[i]);
            return 1;
        }
        std::stringstream text;
        text << in.rdbuf();
        Parser(argv[i], text.str(), &out).run();
    }
    // Written whole and renamed, so a failed run never leaves half a table for the next build.
    std::string temp = std::string(argv[1]) + ".tmp";
    {
        std::ofstream o(temp, std::ios::binary | std::ios::trunc);
        write(out, o);
        if (!o)
        {
            std::fprintf(stderr, "%s: error: cannot write\n", argv[1]);
            return 1;
        }
    }
    fs::rename(temp, argv[1]);
    return 0;
}
