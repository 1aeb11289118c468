/*
 * Looks up ten driver library functions by ordinal and hands them over together or not at all.
 */
#include "qdrv_imports.h"

namespace
{

// The field passed in fixes F, so a field's signature must match its ordinal: the cast checks
// nothing.
template <class F> bool bind(const PEL_ORDINAL_EXPORT *table, WORD ordinal, F &function)
{
    const PEL_ORDINAL_EXPORT *entry = PelFindOrdinal(table, ordinal);
    if (!entry || !entry->Address)
        return false;
    function = reinterpret_cast<F>(entry->Address);
    return true;
}

} // namespace

BOOL BindQdrvImports(const PEL_ORDINAL_EXPORT *table, QDRV_IMPORTS *imports)
{
    // Filled aside first, so one missing ordinal leaves the caller's record untouched.
    QDRV_IMPORTS bound{};
    if (!bind(table, 3, bound.get_driver_info) || !bind(table, 4, bound.get_devices_info) ||
        !bind(table, 7, bound.add_device_to_map) || !bind(table, 9, bound.get_conf_and_stats) ||
        !bind(table, 10, bound.read_nvcmap) || !bind(table, 11, bound.boot_complete) ||
        !bind(table, 12, bound.register_event_callback) ||
        !bind(table, 13, bound.unregister_event_callback) || !bind(table, 15, bound.flush) ||
        !bind(table, 16, bound.get_driver_info_ex))
        return FALSE;
    *imports = bound;
    return TRUE;
}
