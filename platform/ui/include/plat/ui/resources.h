// Resources of a module: dialog templates (in dialog units), string tables, menus, bitmaps and
// icons, compiled at build time from the module's text sources, one source per language
// (pel_ui_resources in cmake/pelmora.cmake runs pel_rescomp over them). The generated code hands
// its table to registerModule() when the module loads; the table belongs to the module that holds
// it, found by its address, so a library's templates are its own and not the program's.
//
// String tables are stored as Windows stores them: in blocks of 16 strings, resource name
// id / 16 + 1. The loader picks a language per resource: the process's preferred UI languages in
// order, then the user's UI language, then English (0x0409), then whatever the resource has.
#pragma once

#include "winuser_window.h"

#include <cstdint>
#include <string>
#include <vector>

#define RT_BITMAP MAKEINTRESOURCEW(2)
#define RT_MENU MAKEINTRESOURCEW(4)
#define RT_DIALOG MAKEINTRESOURCEW(5)
#define RT_STRING MAKEINTRESOURCEW(6)
#define RT_ICON MAKEINTRESOURCEW(3)
#define RT_GROUP_ICON MAKEINTRESOURCEW(14)

typedef BOOL(CALLBACK *ENUMRESLANGPROCW)(HMODULE hModule, LPCWSTR lpType, LPCWSTR lpName, WORD wLanguage,
                                         LONG_PTR lParam);

HRSRC WINAPI FindResourceW(HMODULE hModule, LPCWSTR lpName, LPCWSTR lpType);
HRSRC WINAPI FindResourceExW(HMODULE hModule, LPCWSTR lpType, LPCWSTR lpName, WORD wLanguage);
// The resource's record (a plat::ui::res definition for dialogs, menus and string blocks; the file's
// bytes for bitmaps, icons and the module's own types).
HGLOBAL WINAPI LoadResource(HMODULE hModule, HRSRC hResInfo);
LPVOID WINAPI LockResource(HGLOBAL hResData);
DWORD WINAPI SizeofResource(HMODULE hModule, HRSRC hResInfo);
// FALSE with ERROR_RESOURCE_TYPE_NOT_FOUND or ERROR_RESOURCE_NAME_NOT_FOUND when there is none.
BOOL WINAPI EnumResourceLanguagesW(HMODULE hModule, LPCWSTR lpType, LPCWSTR lpName,
                                   ENUMRESLANGPROCW lpEnumFunc, LONG_PTR lParam);

namespace plat::ui::res
{

constexpr uint16_t kEnglish = 0x0409;

struct ControlDef
{
    const wchar_t *className;
    const wchar_t *text;
    int id;
    uint32_t style;
    uint32_t exStyle;
    int16_t x, y, cx, cy;
};

struct DialogDef
{
    uint32_t id;
    uint16_t language;
    const wchar_t *caption;
    uint32_t style;
    uint32_t exStyle;
    int16_t x, y, cx, cy;
    uint16_t pointSize;
    const wchar_t *font;
    const ControlDef *controls;
    uint32_t controlCount;
};

// One block of a string table: strings (block - 1) * 16 to (block - 1) * 16 + 15; null where absent.
struct StringBlockDef
{
    uint32_t block;
    uint16_t language;
    const wchar_t *strings[16];
};

constexpr uint32_t kMenuPopup = 0x10;
constexpr uint32_t kMenuSeparator = 0x800;
constexpr uint32_t kMenuGrayed = 0x1;
constexpr uint32_t kMenuChecked = 0x8;

struct MenuItemDef
{
    uint32_t id;
    uint32_t flags;
    uint16_t depth; // 0 for the bar's items, 1 for the items of their popups, ...
    const wchar_t *text;
};

struct MenuDef
{
    uint32_t id;
    uint16_t language;
    const MenuItemDef *items;
    uint32_t count;
};

// A resource of bytes: a bitmap (type 2), an icon (3), or a file of a type of the module's own, by
// number or by name (typeName, upper case, with type 0). FindResourceW takes a name type in any case.
struct BlobDef
{
    uint32_t type;
    uint32_t id;
    uint16_t language;
    const unsigned char *data;
    uint32_t size;
    const wchar_t *typeName = nullptr; // a type of the module's own, upper case; type is 0 then
    const wchar_t *name = nullptr;     // a named resource: matched without regard to case, id 0
};

struct ModuleTable
{
    const DialogDef *dialogs;
    uint32_t dialogCount;
    const StringBlockDef *strings;
    uint32_t stringBlockCount;
    const MenuDef *menus;
    uint32_t menuCount;
    const BlobDef *blobs;
    uint32_t blobCount;
};

// Called by the generated code at load; `anchor` is any address inside the module.
bool registerModule(const ModuleTable *table, const void *anchor);
void unregisterModule(const ModuleTable *table);

// The module whose code or data holds `address` (the program's own for an address of the program).
HMODULE moduleOf(const void *address);

const DialogDef *findDialog(HMODULE module, UINT id, LANGID *language = nullptr);
const MenuDef *findMenu(HMODULE module, UINT id);
// A bitmap (type 2) or icon (3) by number or by name (without regard to case), in the loader's
// language order; null when there is none.
const BlobDef *findBlob(HMODULE module, uint32_t type, LPCWSTR name);
// The numbers of the module's icons (type 3), lowest first, each once: the order in which a file's
// icons are counted.
std::vector<uint32_t> iconIds(HMODULE module);
// False when the module has no such string in any language.
bool loadString(HMODULE module, UINT id, std::wstring *text);
// The text in place (lives as long as the module), or null.
const wchar_t *findString(HMODULE module, UINT id);

// The languages the loader tries, in order: preferred UI languages, the user's, English.
std::vector<LANGID> candidateLanguages();
// The user's UI language the loader tries (tests and the machine's settings set it).
void setUserUiLanguage(LANGID language);
LANGID userUiLanguage();
void setPreferredUiLanguages(std::vector<LANGID> languages);
std::vector<LANGID> preferredUiLanguages();

} // namespace plat::ui::res
