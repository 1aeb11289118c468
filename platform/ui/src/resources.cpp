// The resource loader: modules' compiled tables, found by module handle, languages by preference.
#include "plat/ui/resources.h"

#include "plat/wstr.h"
#include "windows.h"

#include <dlfcn.h>
#include <link.h>

#include <algorithm>
#include <cwctype>
#include <cstring>
#include <memory>
#include <mutex>

namespace plat::ui::res
{
namespace
{

// One registered module: the table it brought and the means to recognise it. `base` and `file`
// come from dladdr at registration, while `handle` is worked out by handleOf during a later lookup
// and then kept. The table is borrowed, not copied, so it has to stay valid until unregisterModule
// takes the entry out.
struct Module
{
    const ModuleTable *table;
    void *base;
    std::string file;
    HMODULE handle = nullptr; // found on first lookup: the module may still be loading at registration
};

struct Loader
{
    // Guards the list and also the `handle` cached inside each entry, which lookups write.
    std::mutex lock;
    std::vector<Module> modules;
};

// Built on first use, so a module that registers from a static initialiser finds it ready whatever
// the initialisation order.
Loader &loader()
{
    static Loader *l = new Loader(); // modules unregister during exit
    return *l;
}

void *baseOf(const void *address, std::string *file)
{
    Dl_info info{};
    // dladdr gives zero when the address lies in no loaded object; the caller then gets a null
    // base and its `file` is left as it was.
    if (!dladdr(address, &info))
        return nullptr;
    if (file)
        *file = info.dli_fname ? info.dli_fname : "";
    return info.dli_fbase;
}

void *mainBase()
{
    static void *base = [] {
        void *self = dlopen(nullptr, RTLD_LAZY);
        void *found = nullptr;
        // The main program's first symbol of its dynamic section tells its base.
        if (self)
        {
            // The link map's l_ld points at the dynamic section, which lies inside the main
            // program, so dladdr on it yields the same kind of base as baseOf gives for any other
            // address. l_addr would not do: it is a load offset, and zero for a program linked at
            // a fixed address.
            struct link_map *map = nullptr;
            if (dlinfo(self, RTLD_DI_LINKMAP, &map) == 0 && map)
                found = baseOf(map->l_ld, nullptr);
        }
        return found;
    }();
    return base;
}

HMODULE mainHandle()
{
    static HMODULE handle = static_cast<HMODULE>(dlopen(nullptr, RTLD_LAZY));
    return handle;
}

// Finds the dlopen handle of a registered module and caches it. The caller holds the loader's
// lock, as this may write `m.handle`. A failed search leaves the handle null, so the next lookup
// tries again.
HMODULE handleOf(Module &m)
{
    if (!m.handle)
    {
        // The main program is told apart by its base, because its handle comes from
        // dlopen(nullptr) and not from a file name. RTLD_NOLOAD in the other branch asks for a
        // library already in memory and loads nothing.
        if (m.base == mainBase())
            m.handle = mainHandle();
        else if (void *h = dlopen(m.file.c_str(), RTLD_LAZY | RTLD_NOLOAD))
        {
            m.handle = static_cast<HMODULE>(h);
            dlclose(h); // the module's own load keeps it; this only asked for its handle
        }
    }
    return m.handle;
}

// Collects the tables registered under one module handle, in registration order; null means the
// main program. The list holds borrowed pointers that callers read after the lock is released, so
// the module must stay loaded while its resources are in use.
std::vector<const ModuleTable *> tablesOf(HMODULE module)
{
    Loader &l = loader();
    std::lock_guard<std::mutex> guard(l.lock);
    // A library loaded as a data file has its handle's low bits set; its resources are the module's.
    HMODULE wanted = module ? reinterpret_cast<HMODULE>(reinterpret_cast<uintptr_t>(module) & ~uintptr_t{3})
                            : mainHandle();
    std::vector<const ModuleTable *> tables;
    // Several entries may share a handle, so the search goes on after a match.
    for (Module &m : l.modules)
        if (handleOf(m) == wanted)
            tables.push_back(m.table);
    return tables;
}

// Of the languages a resource has, the one the loader's order picks.
template <class Def> const Def *pick(const std::vector<const Def *> &found, LANGID *language)
{
    if (found.empty())
        return nullptr;
    // The wanted languages form the outer loop, so their order wins over the order in the tables:
    // with 0x0407 wanted before 0x0409, a table listing 0x0409 first still yields 0x0407. The
    // second pass compares primary languages: 0x0C07 wanted and just 0x0407 present fails here but
    // matches there, both having primary language 0x07.
    for (LANGID wanted : candidateLanguages())
        for (const Def *d : found)
            if (d->language == wanted)
            {
                if (language)
                    *language = d->language;
                return d;
            }
    // Same primary language next, then the first there is.
    for (LANGID wanted : candidateLanguages())
        for (const Def *d : found)
            if (PRIMARYLANGID(d->language) == PRIMARYLANGID(wanted))
            {
                if (language)
                    *language = d->language;
                return d;
            }
    // No candidate matched even by primary language, so the resource is still delivered, in
    // whatever language was registered first.
    if (language)
        *language = found.front()->language;
    return found.front();
}

} // namespace

// Records a module's table; `anchor` is an address inside that module, from which its base and
// file name are derived. The handle is left null here because dlopen may not know the module yet.
// The result is true even if dladdr could not place the anchor.
bool registerModule(const ModuleTable *table, const void *anchor)
{
    std::string file;
    void *base = baseOf(anchor, &file);
    Loader &l = loader();
    std::lock_guard<std::mutex> guard(l.lock);
    l.modules.push_back({table, base, file, nullptr});
    return true;
}

void unregisterModule(const ModuleTable *table)
{
    Loader &l = loader();
    std::lock_guard<std::mutex> guard(l.lock);
    // Drops every entry with this table, so a table registered twice is gone after one call.
    l.modules.erase(
        std::remove_if(l.modules.begin(), l.modules.end(), [&](const Module &m) { return m.table == table; }),
        l.modules.end());
}

// Gives the handle of the module that contains an address. An address dladdr cannot place counts
// as the main program's; a library that RTLD_NOLOAD does not find gives null.
HMODULE moduleOf(const void *address)
{
    std::string file;
    void *base = baseOf(address, &file);
    if (!base || base == mainBase())
        return mainHandle();
    void *h = dlopen(file.c_str(), RTLD_LAZY | RTLD_NOLOAD);
    // dlopen added a reference even with RTLD_NOLOAD; giving it back keeps this query from pinning
    // the library. The handle value stays usable while the library remains loaded by others.
    if (h)
        dlclose(h);
    return static_cast<HMODULE>(h);
}

// Builds the search order: the process's preferred languages, then the user's, then English, with
// the last two added just when not listed yet. Preferred {0x0407} with user language 0x0407 gives
// {0x0407, kEnglish}.
std::vector<LANGID> candidateLanguages()
{
    std::vector<LANGID> order = preferredUiLanguages();
    for (LANGID extra : {GetUserDefaultUILanguage(), kEnglish})
        if (std::find(order.begin(), order.end(), extra) == order.end())
            order.push_back(extra);
    return order;
}

void setUserUiLanguage(LANGID language)
{
    // English is handed on as 0, not as its own id.
    plat::win32::setUserUiLanguageForTest(language == kEnglish ? 0 : language);
}

LANGID userUiLanguage()
{
    return GetUserDefaultUILanguage();
}

// Writes the languages in the form MUI_LANGUAGE_ID asks for: four hex digits each, each string
// ended by a null, and one more null to end the list. {0x0409, 0x0407} becomes "0409\0" "0407\0"
// "\0". An empty vector passes a null list instead.
void setPreferredUiLanguages(std::vector<LANGID> languages)
{
    std::wstring list;
    for (LANGID l : languages)
    {
        // A LANGID has 16 bits, so four digits and the terminator fit.
        wchar_t text[8];
        swprintf(text, 8, L"%04X", static_cast<unsigned>(l));
        list += text;
        // Appending `text` stops before its terminator, so the null between two entries has to be
        // added by hand.
        list += L'\0';
    }
    list += L'\0';
    ULONG count = 0;
    SetProcessPreferredUILanguages(MUI_LANGUAGE_ID, languages.empty() ? nullptr : list.c_str(), &count);
}

// Reads the list back in two calls, the first for the size and the second for the text; a failure
// of either, or a size of zero, gives an empty vector.
std::vector<LANGID> preferredUiLanguages()
{
    ULONG count = 0, size = 0;
    if (!GetProcessPreferredUILanguages(MUI_LANGUAGE_ID, &count, nullptr, &size) || size == 0)
        return {};
    std::wstring list(size, L'\0');
    if (!GetProcessPreferredUILanguages(MUI_LANGUAGE_ID, &count, list.data(), &size))
        return {};
    std::vector<LANGID> out;
    // Steps from string to string past each null and stops at the empty string that ends the list.
    // The digits are read as base 16, matching setPreferredUiLanguages.
    for (const wchar_t *p = list.c_str(); *p; p += std::wcslen(p) + 1)
        out.push_back(static_cast<LANGID>(std::wcstoul(p, nullptr, 16)));
    return out;
}

// Gathers every language version of the dialog across the module's tables and leaves the choice to
// pick, which also reports the chosen language when `language` is given. Null when no dialog has
// this id.
const DialogDef *findDialog(HMODULE module, UINT id, LANGID *language)
{
    std::vector<const DialogDef *> found;
    for (const ModuleTable *t : tablesOf(module))
        for (uint32_t i = 0; i < t->dialogCount; ++i)
            if (t->dialogs[i].id == id)
                found.push_back(&t->dialogs[i]);
    return pick(found, language);
}

const MenuDef *findMenu(HMODULE module, UINT id)
{
    std::vector<const MenuDef *> found;
    for (const ModuleTable *t : tablesOf(module))
        for (uint32_t i = 0; i < t->menuCount; ++i)
            if (t->menus[i].id == id)
                found.push_back(&t->menus[i]);
    return pick(found, nullptr);
}

namespace
{
// `block` is a block number counted from 1, not a string id; findString does the conversion.
const StringBlockDef *findBlock(HMODULE module, UINT block)
{
    std::vector<const StringBlockDef *> found;
    for (const ModuleTable *t : tablesOf(module))
        for (uint32_t i = 0; i < t->stringBlockCount; ++i)
            if (t->strings[i].block == block)
                found.push_back(&t->strings[i]);
    return pick(found, nullptr);
}
} // namespace

const wchar_t *findString(HMODULE module, UINT id)
{
    // Strings are stored in blocks of sixteen. Id 100 lies in block 100 / 16 + 1 = 7 at entry 100
    // % 16 = 4. The language is picked for the whole block, so an entry absent from the chosen
    // block is not sought in another language.
    const StringBlockDef *block = findBlock(module, id / 16 + 1);
    return block ? block->strings[id % 16] : nullptr;
}

// Leaves `*text` untouched when the string is not found.
bool loadString(HMODULE module, UINT id, std::wstring *text)
{
    const wchar_t *found = findString(module, id);
    if (!found)
        return false;
    *text = found;
    return true;
}

} // namespace plat::ui::res

namespace
{

using namespace plat::ui::res;

// A found resource: its type, the definition it points at and that definition's size.
struct Found
{
    uint32_t type;
    // A DialogDef, StringBlockDef or MenuDef when `type` is 5, 6 or 4, otherwise a BlobDef.
    // LoadResource relies on this pairing when it casts.
    const void *def;
    DWORD size;
};

// Returns one stable record per definition, keyed by the definition's address, so repeated
// searches for a resource give the same HRSRC and the list does not grow with them.
Found *remember(uint32_t type, const void *def, DWORD size)
{
    // Resource handles live as long as the module; a small immortal list keeps them stable.
    static std::mutex lock;
    // Each record is allocated on its own, so its address holds when the vector reallocates; HRSRC
    // values are these addresses.
    static std::vector<std::unique_ptr<Found>> *all = new std::vector<std::unique_ptr<Found>>();
    std::lock_guard<std::mutex> guard(lock);
    for (auto &f : *all)
        if (f->def == def)
            return f.get();
    all->push_back(std::make_unique<Found>(Found{type, def, size}));
    return all->back().get();
}

bool sameName(const wchar_t *a, const wchar_t *b)
{
    for (; *a && *b; ++a, ++b)
        if (std::towlower(*a) != std::towlower(*b))
            return false;
    // The loop ends as soon as either name does, so this is true just when both ended together:
    // "icon" and "icons" stop at 0 against 's' and differ.
    return *a == *b;
}

// Every language of one resource, as Found records.
std::vector<std::pair<WORD, Found *>> languagesOf(HMODULE module, LPCWSTR type, LPCWSTR name, DWORD *error)
{
    std::vector<std::pair<WORD, Found *>> out;
    *error = ERROR_RESOURCE_TYPE_NOT_FOUND;
    // A null name finds nothing and reports the type as not found, the error set before any
    // search.
    if (!name)
        return out;
    if (!IS_INTRESOURCE(type))
    {
        // A type of the module's own holds numbered resources only.
        if (!IS_INTRESOURCE(name))
            return out;
        const uint32_t n = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(name));
        bool typeSeen = false;
        for (const ModuleTable *table : plat::ui::res::tablesOf(module))
            for (uint32_t i = 0; i < table->blobCount; ++i)
                if (table->blobs[i].typeName && plat::equalsNoCase(table->blobs[i].typeName, type))
                {
                    // Remembers that the type exists even if the number does not, which decides
                    // between the two error codes below.
                    typeSeen = true;
                    if (table->blobs[i].id == n)
                        out.push_back(
                            {table->blobs[i].language, remember(0, &table->blobs[i], table->blobs[i].size)});
                }
        if (typeSeen)
            *error = ERROR_RESOURCE_NAME_NOT_FOUND;
        return out;
    }
    const uint32_t t = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(type));
    // Only bitmaps and icons have names here; a name matches no numbered resource.
    const uint32_t n =
        IS_INTRESOURCE(name) ? static_cast<uint32_t>(reinterpret_cast<uintptr_t>(name)) : 0xFFFFFFFFu;
    bool typeSeen = false;
    for (const ModuleTable *table : plat::ui::res::tablesOf(module))
    {
        if (t == 5)
            for (uint32_t i = 0; i < table->dialogCount; ++i)
            {
                typeSeen = true;
                if (table->dialogs[i].id == n)
                    out.push_back(
                        {table->dialogs[i].language, remember(t, &table->dialogs[i], sizeof(DialogDef))});
            }
        // For strings the number asked for is the block, not the id of a single string.
        if (t == 6)
            for (uint32_t i = 0; i < table->stringBlockCount; ++i)
            {
                typeSeen = true;
                if (table->strings[i].block == n)
                    out.push_back({table->strings[i].language,
                                   remember(t, &table->strings[i], sizeof(StringBlockDef))});
            }
        if (t == 4)
            for (uint32_t i = 0; i < table->menuCount; ++i)
            {
                typeSeen = true;
                if (table->menus[i].id == n)
                    out.push_back({table->menus[i].language, remember(t, &table->menus[i], sizeof(MenuDef))});
            }
        for (uint32_t i = 0; i < table->blobCount; ++i)
            if (!table->blobs[i].typeName && table->blobs[i].type == t)
            {
                typeSeen = true;
                // A number matches just the blobs without a name, and a name just those that have
                // one, so a named blob's id cannot answer a numbered request.
                if (IS_INTRESOURCE(name) ? table->blobs[i].id == n && !table->blobs[i].name
                                         : table->blobs[i].name && sameName(table->blobs[i].name, name))
                    out.push_back(
                        {table->blobs[i].language, remember(t, &table->blobs[i], table->blobs[i].size)});
            }
    }
    if (typeSeen)
        *error = ERROR_RESOURCE_NAME_NOT_FOUND;
    return out;
}

} // namespace

namespace plat::ui::res
{
// Lists the ids of the unnamed blobs of type 3, sorted. One icon in several languages appears
// once, since sorting puts equal ids side by side for unique to drop.
std::vector<uint32_t> iconIds(HMODULE module)
{
    std::vector<uint32_t> ids;
    for (const ModuleTable *table : tablesOf(module))
        for (uint32_t i = 0; i < table->blobCount; ++i)
            if (table->blobs[i].type == 3 && !table->blobs[i].name)
                ids.push_back(table->blobs[i].id);
    std::sort(ids.begin(), ids.end());
    ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
    return ids;
}

// Goes through FindResourceW, so the language choice is the same as for other callers. `type` must
// not be 4, 5 or 6: records of those types point at definitions that are not a BlobDef.
const BlobDef *findBlob(HMODULE module, uint32_t type, LPCWSTR name)
{
    HRSRC found = FindResourceW(module, name, MAKEINTRESOURCEW(type));
    return found ? static_cast<const BlobDef *>(reinterpret_cast<Found *>(found)->def) : nullptr;
}
} // namespace plat::ui::res

HRSRC WINAPI FindResourceExW(HMODULE hModule, LPCWSTR lpType, LPCWSTR lpName, WORD wLanguage)
{
    DWORD error = 0;
    auto found = languagesOf(hModule, lpType, lpName, &error);
    if (found.empty())
    {
        SetLastError(error);
        return nullptr;
    }
    // Language 0 means no particular one: the candidates are tried in order, then the first
    // version found is taken.
    if (wLanguage == 0)
    {
        for (LANGID wanted : candidateLanguages())
            for (auto &[language, f] : found)
                if (language == wanted)
                    return reinterpret_cast<HRSRC>(f);
        return reinterpret_cast<HRSRC>(found.front().second);
    }
    for (auto &[language, f] : found)
        if (language == wLanguage)
            return reinterpret_cast<HRSRC>(f);
    // The resource exists, just not in the language asked for, hence an error of its own.
    SetLastError(ERROR_RESOURCE_LANG_NOT_FOUND);
    return nullptr;
}

HRSRC WINAPI FindResourceW(HMODULE hModule, LPCWSTR lpName, LPCWSTR lpType)
{
    return FindResourceExW(hModule, lpType, lpName, 0);
}

// Hands out a pointer straight into the module's table, without a copy, so there is nothing to
// free. Blobs give their bytes; menus, dialogs and string blocks give the definition structure
// itself.
HGLOBAL WINAPI LoadResource(HMODULE, HRSRC hResInfo)
{
    if (!hResInfo)
    {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    auto *f = reinterpret_cast<Found *>(hResInfo);
    if (f->type != 4 && f->type != 5 && f->type != 6) // bytes, not a definition
        return const_cast<unsigned char *>(static_cast<const BlobDef *>(f->def)->data);
    return const_cast<void *>(f->def);
}

LPVOID WINAPI LockResource(HGLOBAL hResData)
{
    // LoadResource already returned an address, so there is nothing to lock.
    return hResData;
}

// For menus, dialogs and string blocks this is the size of the definition structure, not of the
// text or items it refers to.
DWORD WINAPI SizeofResource(HMODULE, HRSRC hResInfo)
{
    return hResInfo ? reinterpret_cast<Found *>(hResInfo)->size : 0;
}

BOOL WINAPI EnumResourceLanguagesW(HMODULE hModule, LPCWSTR lpType, LPCWSTR lpName,
                                   ENUMRESLANGPROCW lpEnumFunc, LONG_PTR lParam)
{
    if (!lpEnumFunc)
    {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    DWORD error = 0;
    auto found = languagesOf(hModule, lpType, lpName, &error);
    if (found.empty())
    {
        SetLastError(error);
        return FALSE;
    }
    // Walks a list made beforehand, with the loader's lock released, so the callback may itself
    // look up resources. A callback that returns FALSE ends the walk and makes the call fail with
    // its own error code.
    for (auto &[language, f] : found)
        if (!lpEnumFunc(hModule, lpType, lpName, language, lParam))
        {
            SetLastError(ERROR_RESOURCE_ENUM_USER_STOP);
            return FALSE;
        }
    return TRUE;
}

int WINAPI LoadStringW(HINSTANCE hInstance, UINT uID, LPWSTR lpBuffer, int cchBufferMax)
{
    if (!lpBuffer)
    {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    const wchar_t *found = plat::ui::res::findString(hInstance, uID);
    if (!found)
    {
        // A failed lookup leaves an empty string in the buffer if there is room for one.
        if (cchBufferMax > 0)
            lpBuffer[0] = 0;
        SetLastError(ERROR_RESOURCE_NAME_NOT_FOUND);
        return 0;
    }
    if (cchBufferMax == 0)
    {
        // A read-only pointer to the text in place, as Windows hands it out.
        *reinterpret_cast<LPCWSTR *>(lpBuffer) = found;
        return static_cast<int>(std::wcslen(found));
    }
    // One place is kept for the terminator: "Settings" into a buffer of 5 copies min(8, 4) = 4
    // characters, "Sett", and returns 4.
    size_t n = std::min(std::wcslen(found), static_cast<size_t>(cchBufferMax) - 1);
    std::wmemcpy(lpBuffer, found, n);
    lpBuffer[n] = 0;
    return static_cast<int>(n);
}
