// The driver control library's functions that the service calls, bound by ordinal from the
// library's ordinal table (Pelmoradrv.dll's, or a stand-in's with the same table).
#pragma once

#include "pelmoradrv.h"

struct QDRV_IMPORTS
{
    INT (*get_driver_info)(PVOID info32);                                // 3
    INT (*get_devices_info)(PQB_DEVICE_INFO devices, PULONG count);      // 4
    INT (*add_device_to_map)(ULONG osiNumber, const QB_REGION *regions); // 7
    INT (*get_conf_and_stats)(PQB_CONF_AND_STATS record);                // 9
    INT (*read_nvcmap)(PVOID map512);                                    // 10
    INT (*boot_complete)(void);                                          // 11
    PQDRV_EVENT_REGISTRATION(*register_event_callback)
    (QDRV_EVENT_CALLBACK callback, ULONG timeout, PVOID user,
     ULONG type);                                                            // 12
    INT (*unregister_event_callback)(PQDRV_EVENT_REGISTRATION registration); // 13
    INT (*flush)(void);                                                      // 15
    INT (*get_driver_info_ex)(PVOID info68);                                 // 16
};

// TRUE with every function bound; FALSE (nothing changed) when the table lacks one of them.
BOOL BindQdrvImports(const PEL_ORDINAL_EXPORT *table, QDRV_IMPORTS *imports);
