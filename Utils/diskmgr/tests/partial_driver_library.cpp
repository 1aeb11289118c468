// A driver control library that lacks QDRV_read_nvcmap, for the binding's tests.
#include "public.h"

// extern "C" keeps each exported name unmangled, so a lookup by its plain name finds it, and
// default visibility exports it even under hidden-symbol builds. The stubs ignore their arguments
// and return 1, leaving output buffers as they were.
#define PARTIAL_API extern "C" __attribute__((visibility("default")))

PARTIAL_API INT QDRV_get_driver_info(PVOID)
{
    return 1;
}
PARTIAL_API INT QDRV_get_devices_info(PQB_DEVICE_INFO, PULONG)
{
    return 1;
}
PARTIAL_API INT QDRV_start(ULONG, ULONG, ULONG, ULONG)
{
    return 1;
}
PARTIAL_API INT QDRV_stop(void)
{
    return 1;
}
PARTIAL_API INT QDRV_add_device_to_map(ULONG, const QB_REGION *)
{
    return 1;
}
PARTIAL_API INT QDRV_remove_device_from_map(ULONG, const void *, ULONG)
{
    return 1;
}
PARTIAL_API INT QDRV_get_conf_and_stats(PQB_CONF_AND_STATS)
{
    return 1;
}
PARTIAL_API INT QDRV_set_qbr_parameter(ULONGLONG)
{
    return 1;
}
PARTIAL_API INT QDRV_notify_fixed_area(const ULONGLONG *)
{
    return 1;
}
