// Pelmoradrv: the flat interface to the cache driver's control device "\\.\Pelmora".
//
// Every QDRV_ function makes sure the library's one driver object exists (opening the control
// device and reading the driver information on the way; a driver that was missing is looked for
// again at the next call) and sends one request. Results are BOOL-like: non-zero means that the
// request went through and the driver's status word reports success; the status word itself is
// seen only in the debug log. The functions take no lock: call them from one thread at a time.
//
// Event callbacks run on a thread of their own per registration, which keeps one wait pending in
// the driver: callback(1, 0, user) for each event, (255, 1, user) for each time-out after which it
// waits again, and (0, 2, user) once when the wait fails, which ends the thread. A wait ended by
// its cancellation or by the driver's shutdown ends the thread without a callback. A registration
// stays valid until it is unregistered, even after its thread ended.
//
// Callers bind the functions by name or by ordinal (PelOrdinalTable, ordinals 1 to 20 as listed).
#pragma once

#include "plat/win32/ordinal_table.h"
#include "public.h"
#include "windows.h"

#define QDRV_API extern "C" __attribute__((visibility("default")))

// Kinds of callback calls, with the status they carry.
#define QDRV_CALLBACK_EVENT 0   // status 1
#define QDRV_CALLBACK_TIMEOUT 1 // status 255
#define QDRV_CALLBACK_FAILED 2  // status 0

typedef VOID (*QDRV_EVENT_CALLBACK)(ULONG status, ULONG kind, PVOID user);

// The caller's handle of a registration; the library owns it.
typedef struct _QDRV_EVENT_REGISTRATION
{
    HANDLE overlappedHandle; // the control device, opened for overlapped I/O
    ULONG timeout;           // seconds, 0 = none
    QDRV_EVENT_CALLBACK callback;
    PVOID user;
    PVOID owner; // the library's driver object
    ULONG type;  // QB_EVENT_ type
    HANDLE thread;
    ULONG running; // 1 while the wait loop is to go on
} QDRV_EVENT_REGISTRATION, *PQDRV_EVENT_REGISTRATION;
static_assert(sizeof(void *) != 8 || sizeof(QDRV_EVENT_REGISTRATION) == 64);

// 1. 1 when the driver object exists or was created and reached the driver, else 0.
QDRV_API INT QDRV_initialize(void);
// 2. Unregisters every callback, closes the device and drops the driver object; creates none. 1.
QDRV_API INT QDRV_uninitialize(void);
// 3. The 32-byte base of QB_DRIVER_INFO.
QDRV_API INT QDRV_get_driver_info(PVOID info32);
// 4. Up to 32 records of 496 bytes into `devices`; *count (non-zero on entry) gets how many.
QDRV_API INT QDRV_get_devices_info(PQB_DEVICE_INFO devices, PULONG count);
// 5. Starts caching (QB_START_REQUEST fields).
QDRV_API INT QDRV_start(ULONG osiNumber, ULONG uniqueId, ULONG FixedNum, ULONG BitsHdd);
// 6. The permanent stop.
QDRV_API INT QDRV_stop(void);
// 7. Adds a disk slot to the configured devices, with four regions or none (NULL).
QDRV_API INT QDRV_add_device_to_map(ULONG osiNumber, const QB_REGION *regions);
// 8. Removes a disk by slot, or an absent one (slot -1) by its identifier of at most 136 bytes;
// a longer identifier is refused (0) without a request.
QDRV_API INT QDRV_remove_device_from_map(ULONG osiNumber, const void *identifier, ULONG length);
// 9. The 616-byte QB_CONF_AND_STATS.
QDRV_API INT QDRV_get_conf_and_stats(PQB_CONF_AND_STATS record);
// 10. The 512-byte NVC map image.
QDRV_API INT QDRV_read_nvcmap(PVOID map512);
// 11. Tells the engine that Windows finished booting.
QDRV_API INT QDRV_boot_complete(void);
// 12. A registration, or NULL when the device cannot be opened or no thread can be started.
QDRV_API PQDRV_EVENT_REGISTRATION QDRV_register_event_callback(QDRV_EVENT_CALLBACK callback, ULONG timeout,
                                                               PVOID user, ULONG type);
// 13. Cancels the registration's wait, waits for its thread and frees it: 1. 0 for a registration
// this library does not hold, and for one whose thread still runs after three cancel attempts
// (its callback does not return); that one stays registered and may be unregistered again.
QDRV_API INT QDRV_unregister_event_callback(PQDRV_EVENT_REGISTRATION registration);
// 14. The boot-record resident status (this driver refuses it).
QDRV_API INT QDRV_set_qbr_parameter(ULONGLONG value);
// 15. Flushes the cache.
QDRV_API INT QDRV_flush(void);
// 16. QB_DRIVER_INFO with section 1, 68 bytes, filled in place.
QDRV_API INT QDRV_get_driver_info_ex(PVOID info68);
// 17. Switches a slot from write-back to write-through.
QDRV_API INT QDRV_start_wb2wt(ULONG slot);
// 18. Forces a slot volatile (this driver refuses it).
QDRV_API INT QDRV_force_volatile(ULONG slot);
// 19. QB_DRIVER_INFO with sections 1 and 2, 236 bytes, filled in place.
QDRV_API INT QDRV_get_driver_info_ex2(PVOID info236);
// 20. The fixed area: eight u64, the first its LBA.
QDRV_API INT QDRV_notify_fixed_area(const ULONGLONG *values);

QDRV_API const PEL_ORDINAL_EXPORT PelOrdinalTable[];
