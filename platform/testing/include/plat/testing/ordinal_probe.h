// For the probe programs that load a library and bind it by ordinal, as its importers do. They
// are run by the tests as processes of their own and report a broken library by their exit code:
// 2 when the library or its ordinal table cannot be loaded, 3 when an ordinal is missing (with a
// line on standard error either way).
#pragma once

#include "plat/win32/ordinal_table.h"

#include <cstdio>

#include <dlfcn.h>
#include <unistd.h>

namespace plat
{

// The ordinal table of the library at path, loaded for the rest of the program.
inline const PEL_ORDINAL_EXPORT *loadOrdinalTable(const char *path)
{
    void *module = ::dlopen(path, RTLD_NOW | RTLD_LOCAL);
    auto *table =
        module ? static_cast<const PEL_ORDINAL_EXPORT *>(::dlsym(module, PEL_ORDINAL_TABLE_SYMBOL)) : nullptr;
    if (!table)
    {
        std::fprintf(stderr, "cannot load %s: %s\n", path, ::dlerror());
        ::_exit(2);
    }
    return table;
}

template <class F> void bindOrdinal(const PEL_ORDINAL_EXPORT *table, WORD ordinal, F &function)
{
    const PEL_ORDINAL_EXPORT *entry = PelFindOrdinal(table, ordinal);
    if (!entry)
    {
        std::fprintf(stderr, "no ordinal %u\n", ordinal);
        ::_exit(3);
    }
    function = reinterpret_cast<F>(entry->Address);
}

} // namespace plat
