// The scripted driver control library (fake_driver.h).
#include "fake_driver.h"

#include <cstring>

// Exports the ten QDRV_ functions over one global script that the test reads and changes through
// FakeDrv_script. Each call is recorded first, then answers with the result scripted for its
// function, and start and stop also move the core status that QDRV_get_driver_info reports. The
// script lives as long as the loaded module, so a pointer to it must not be used after the library
// is unloaded. Nothing here is locked.
#define FAKE_API extern "C" __attribute__((visibility("default")))

namespace
{

// By default each function succeeds and the core goes from stopped to started and back, so a test
// scripts only what differs.
FAKE_DRV_SCRIPT g_script = [] {
    FAKE_DRV_SCRIPT script{};
    script.coreStatus = QB_CORE_STATUS_STOPPED;
    for (INT &result : script.results)
        result = 1;
    script.statusAfterStart = QB_CORE_STATUS_STARTED;
    script.statusAfterStop = QB_CORE_STATUS_STOPPED;
    return script;
}();

// Returns null once 64 calls are logged. Functions that store arguments check for that; a full log
// loses the record but does not change the answer.
FAKE_DRV_CALL *record(int function)
{
    if (g_script.calls >= FAKE_DRV_MAX_CALLS)
        return nullptr;
    FAKE_DRV_CALL *call = &g_script.log[g_script.calls++];
    // A test may set calls back to 0 and reuse the slots, so old arguments are wiped.
    std::memset(call, 0, sizeof(*call));
    call->function = function;
    return call;
}

} // namespace

FAKE_API FAKE_DRV_SCRIPT *FakeDrv_script(void)
{
    return &g_script;
}

FAKE_API INT QDRV_get_driver_info(PVOID info32)
{
    record(FAKE_GET_DRIVER_INFO);
    if (g_script.results[FAKE_GET_DRIVER_INFO])
    {
        QB_DRIVER_INFO info{};
        std::memcpy(info.signature, "$QuorBI$", 8);
        info.ulDriverVersion = 0x02000181;
        info.ulCoreStatus = g_script.coreStatus;
        // Copies just the 32 bytes the caller provides; on a scripted failure the buffer stays
        // untouched.
        std::memcpy(info32, &info, 32);
    }
    return g_script.results[FAKE_GET_DRIVER_INFO];
}

FAKE_API INT QDRV_get_devices_info(PQB_DEVICE_INFO devices, PULONG count)
{
    record(FAKE_GET_DEVICES_INFO);
    if (!g_script.results[FAKE_GET_DEVICES_INFO])
        return 0;
    // With room for 2 and a deviceCount of 5, two records are copied but the count comes back as
    // 5.
    ULONG room = *count < QB_MAX_DEVICE_RECORDS ? *count : QB_MAX_DEVICE_RECORDS;
    ULONG copied = g_script.deviceCount < room ? g_script.deviceCount : room;
    std::memcpy(devices, g_script.devices, copied * sizeof(QB_DEVICE_INFO));
    *count = g_script.deviceCount; // a claim beyond what was copied, as a broken driver might make
    return 1;
}

FAKE_API INT QDRV_start(ULONG osiNumber, ULONG uniqueId, ULONG fixedNum, ULONG bitsHdd)
{
    if (FAKE_DRV_CALL *call = record(FAKE_START))
    {
        call->args[0] = osiNumber;
        call->args[1] = uniqueId;
        call->args[2] = fixedNum;
        call->args[3] = bitsHdd;
    }
    if (g_script.results[FAKE_START] && g_script.statusAfterStart)
        g_script.coreStatus = g_script.statusAfterStart;
    return g_script.results[FAKE_START];
}

FAKE_API INT QDRV_stop(void)
{
    record(FAKE_STOP);
    if (g_script.results[FAKE_STOP])
        g_script.coreStatus = g_script.statusAfterStop;
    return g_script.results[FAKE_STOP];
}

FAKE_API INT QDRV_add_device_to_map(ULONG osiNumber, const QB_REGION *regions)
{
    if (FAKE_DRV_CALL *call = record(FAKE_ADD_DEVICE))
    {
        call->args[0] = osiNumber;
        // Tells a null pointer from regions that are all zero. A non-null pointer must lead to
        // four regions.
        call->hasRegions = regions != nullptr;
        if (regions)
            std::memcpy(call->regions, regions, sizeof(call->regions));
    }
    return g_script.results[FAKE_ADD_DEVICE];
}

FAKE_API INT QDRV_remove_device_from_map(ULONG osiNumber, const void *identifier, ULONG length)
{
    if (FAKE_DRV_CALL *call = record(FAKE_REMOVE_DEVICE))
    {
        call->args[0] = osiNumber;
        // Keeps the length as passed, even where the copy below is cut to the size of the field.
        call->identifierLength = length;
        std::memcpy(call->identifier, identifier,
                    length < QB_DEVICE_IDENTIFIER_SIZE ? length : QB_DEVICE_IDENTIFIER_SIZE);
    }
    return g_script.results[FAKE_REMOVE_DEVICE];
}

FAKE_API INT QDRV_get_conf_and_stats(PQB_CONF_AND_STATS)
{
    record(FAKE_GET_CONF_AND_STATS);
    return g_script.results[FAKE_GET_CONF_AND_STATS];
}

FAKE_API INT QDRV_read_nvcmap(PVOID map512)
{
    record(FAKE_READ_NVCMAP);
    if (g_script.results[FAKE_READ_NVCMAP])
        std::memcpy(map512, g_script.nvcMap, 512);
    return g_script.results[FAKE_READ_NVCMAP];
}

FAKE_API INT QDRV_set_qbr_parameter(ULONGLONG value)
{
    if (FAKE_DRV_CALL *call = record(FAKE_SET_QBR_PARAMETER))
        call->args[0] = ULONG(value);
    return g_script.results[FAKE_SET_QBR_PARAMETER];
}

FAKE_API INT QDRV_notify_fixed_area(const ULONGLONG *)
{
    record(FAKE_NOTIFY_FIXED_AREA);
    return g_script.results[FAKE_NOTIFY_FIXED_AREA];
}
