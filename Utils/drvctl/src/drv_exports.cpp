// The library's exports, its ordinal table and its process detach: thin wrappers around the one
// driver object, created by the first call that reaches the driver.
#include "quor_driver.h"

#include "debug_log.h"

#include <new>

namespace
{

CQuorDriver *g_driver = nullptr;

void destroyDriver()
{
    delete g_driver;
    g_driver = nullptr;
}

// The process detaches from the library (unload or exit).
__attribute__((destructor)) void onProcessDetach()
{
    WriteDebugLog(L"QDRV_uninitialize() IN");
    destroyDriver();
}

} // namespace

QDRV_API INT QDRV_initialize(void)
{
    if (g_driver)
        return 1;
    g_driver = new (std::nothrow) CQuorDriver;
    if (!g_driver)
        return 0;
    if (g_driver->initialize())
        return 1;
    destroyDriver();
    return 0;
}

QDRV_API INT QDRV_uninitialize(void)
{
    WriteDebugLog(L"QDRV_uninitialize() IN");
    destroyDriver();
    return 1;
}

QDRV_API INT QDRV_get_driver_info(PVOID info32)
{
    WriteDebugLog(L"QDRV_get_driver_info() IN");
    return QDRV_initialize() ? g_driver->getDriverInfo(info32) : 0;
}

QDRV_API INT QDRV_get_devices_info(PQB_DEVICE_INFO devices, PULONG count)
{
    WriteDebugLog(L"QDRV_get_devices_info() IN");
    return QDRV_initialize() ? g_driver->getDevicesInfo(devices, count) : 0;
}

QDRV_API INT QDRV_start(ULONG osiNumber, ULONG uniqueId, ULONG FixedNum, ULONG BitsHdd)
{
    WriteDebugLog(L"QDRV_start() IN");
    return QDRV_initialize() ? g_driver->start(osiNumber, uniqueId, FixedNum, BitsHdd) : 0;
}

QDRV_API INT QDRV_stop(void)
{
    WriteDebugLog(L"QDRV_stop() IN");
    return QDRV_initialize() ? g_driver->stop() : 0;
}

QDRV_API INT QDRV_add_device_to_map(ULONG osiNumber, const QB_REGION *regions)
{
    WriteDebugLog(L"QDRV_add_device_to_map() IN");
    return QDRV_initialize() ? g_driver->addDevice(osiNumber, regions) : 0;
}

QDRV_API INT QDRV_remove_device_from_map(ULONG osiNumber, const void *identifier, ULONG length)
{
    WriteDebugLog(L"QDRV_remove_device_from_map() IN");
    return QDRV_initialize() ? g_driver->removeDevice(osiNumber, identifier, length) : 0;
}

QDRV_API INT QDRV_get_conf_and_stats(PQB_CONF_AND_STATS record)
{
    WriteDebugLog(L"QDRV_get_conf_and_stats() IN");
    return QDRV_initialize() ? g_driver->getConfigAndStats(record) : 0;
}

QDRV_API INT QDRV_read_nvcmap(PVOID map512)
{
    WriteDebugLog(L"QDRV_read_nvcmap() IN");
    return QDRV_initialize() ? g_driver->readNvcMap(map512) : 0;
}

QDRV_API INT QDRV_boot_complete(void)
{
    WriteDebugLog(L"QDRV_boot_complete() IN");
    return QDRV_initialize() ? g_driver->bootComplete() : 0;
}

QDRV_API PQDRV_EVENT_REGISTRATION QDRV_register_event_callback(QDRV_EVENT_CALLBACK callback, ULONG timeout,
                                                               PVOID user, ULONG type)
{
    WriteDebugLog(L"QDRV_register_event_callback() IN");
    return QDRV_initialize() ? g_driver->registerCallback(callback, timeout, user, type) : nullptr;
}

QDRV_API INT QDRV_unregister_event_callback(PQDRV_EVENT_REGISTRATION registration)
{
    WriteDebugLog(L"QDRV_unregister_event_callback() IN");
    return QDRV_initialize() ? g_driver->unregisterCallback(registration) : 0;
}

QDRV_API INT QDRV_set_qbr_parameter(ULONGLONG value)
{
    WriteDebugLog(L"QDRV_set_qbr_parameter() IN");
    return QDRV_initialize() ? g_driver->setQbrParameter(value) : 0;
}

QDRV_API INT QDRV_flush(void)
{
    WriteDebugLog(L"QDRV_flush() IN");
    return QDRV_initialize() ? g_driver->flush() : 0;
}

QDRV_API INT QDRV_get_driver_info_ex(PVOID info68)
{
    WriteDebugLog(L"QDRV_get_driver_info_ex() IN");
    return QDRV_initialize() ? g_driver->getDriverInfoEx(info68) : 0;
}

QDRV_API INT QDRV_start_wb2wt(ULONG slot)
{
    WriteDebugLog(L"QDRV_start_wb2wt() IN");
    return QDRV_initialize() ? g_driver->startWB2WT(slot) : 0;
}

QDRV_API INT QDRV_force_volatile(ULONG slot)
{
    WriteDebugLog(L"QDRV_force_valatile() IN");
    return QDRV_initialize() ? g_driver->forceVolatile(slot) : 0;
}

QDRV_API INT QDRV_get_driver_info_ex2(PVOID info236)
{
    WriteDebugLog(L"QDRV_get_driver_info_ex2() IN");
    return QDRV_initialize() ? g_driver->getDriverInfoEx2(info236) : 0;
}

QDRV_API INT QDRV_notify_fixed_area(const ULONGLONG *values)
{
    WriteDebugLog(L"QDRV_notify_fixed_area() IN");
    return QDRV_initialize() ? g_driver->notifyFixedArea(values) : 0;
}

#define QDRV_ORDINAL(n, name)                                                                                \
    {                                                                                                        \
        n, #name, reinterpret_cast<PEL_EXPORT_PROC>(&name)                                                   \
    }

QDRV_API const PEL_ORDINAL_EXPORT PelOrdinalTable[] = {
    QDRV_ORDINAL(1, QDRV_initialize),
    QDRV_ORDINAL(2, QDRV_uninitialize),
    QDRV_ORDINAL(3, QDRV_get_driver_info),
    QDRV_ORDINAL(4, QDRV_get_devices_info),
    QDRV_ORDINAL(5, QDRV_start),
    QDRV_ORDINAL(6, QDRV_stop),
    QDRV_ORDINAL(7, QDRV_add_device_to_map),
    QDRV_ORDINAL(8, QDRV_remove_device_from_map),
    QDRV_ORDINAL(9, QDRV_get_conf_and_stats),
    QDRV_ORDINAL(10, QDRV_read_nvcmap),
    QDRV_ORDINAL(11, QDRV_boot_complete),
    QDRV_ORDINAL(12, QDRV_register_event_callback),
    QDRV_ORDINAL(13, QDRV_unregister_event_callback),
    QDRV_ORDINAL(14, QDRV_set_qbr_parameter),
    QDRV_ORDINAL(15, QDRV_flush),
    QDRV_ORDINAL(16, QDRV_get_driver_info_ex),
    QDRV_ORDINAL(17, QDRV_start_wb2wt),
    QDRV_ORDINAL(18, QDRV_force_volatile),
    QDRV_ORDINAL(19, QDRV_get_driver_info_ex2),
    QDRV_ORDINAL(20, QDRV_notify_fixed_area),
    {0, nullptr, nullptr},
};
