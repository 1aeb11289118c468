/*
 * Answers the driver library's calls from a script held by the test's ScriptedDriver object. The
 * worker calls plain functions through the ordinal table; each scripted one looks up the current
 * object, takes its lock, counts the call and then answers or refuses as the script says. An
 * instance must therefore exist for as long as those functions can be called. In the other
 * direction, a registered callback is stored and raiseStatusChanged() calls it on the test's
 * behalf.
 */
#include "scripted_driver.h"

#include <gtest/gtest.h>

namespace svctest
{

namespace
{

// The table's functions receive no object, so they find it here. There is one slot: the latest
// constructed instance takes it, and a destructor empties it. The lock covers the pointer, not the
// lifetime of the object.
ScriptedDriver *g_current = nullptr;
std::mutex g_currentLock;

// Stands behind the exports that have no script; calls to it are not counted.
INT unused()
{
    return 0;
}

} // namespace

ScriptedDriver::ScriptedDriver()
{
    std::lock_guard<std::mutex> guard(g_currentLock);
    g_current = this;
}

ScriptedDriver::~ScriptedDriver()
{
    std::lock_guard<std::mutex> guard(g_currentLock);
    g_current = nullptr;
}

ScriptedDriver *ScriptedDriver::current()
{
    std::lock_guard<std::mutex> guard(g_currentLock);
    return g_current;
}

// The table is static, so the pointer stays valid across instances, and a zero entry ends it.
const PEL_ORDINAL_EXPORT *ScriptedDriver::table()
{
    // Brings functions of different signatures to one pointer type; a caller has to cast each back
    // to its own signature before the call.
    auto proc = [](auto function) { return reinterpret_cast<PEL_EXPORT_PROC>(function); };
    static const PEL_ORDINAL_EXPORT exports[] = {
        {1, "QDRV_initialize", proc(unused)},
        {2, "QDRV_uninitialize", proc(unused)},
        {3, "QDRV_get_driver_info", proc(getDriverInfo)},
        {4, "QDRV_get_devices_info", proc(getDevicesInfo)},
        {5, "QDRV_start", proc(unused)},
        {6, "QDRV_stop", proc(unused)},
        {7, "QDRV_add_device_to_map", proc(addDevice)},
        {8, "QDRV_remove_device_from_map", proc(unused)},
        {9, "QDRV_get_conf_and_stats", proc(getConfAndStats)},
        {10, "QDRV_read_nvcmap", proc(readNvcMap)},
        {11, "QDRV_boot_complete", proc(bootComplete)},
        {12, "QDRV_register_event_callback", proc(registerCallback)},
        {13, "QDRV_unregister_event_callback", proc(unregisterCallback)},
        {14, "QDRV_set_qbr_parameter", proc(unused)},
        {15, "QDRV_flush", proc(flush)},
        {16, "QDRV_get_driver_info_ex", proc(getDriverInfoEx)},
        {17, "QDRV_start_wb2wt", proc(unused)},
        {18, "QDRV_force_volatile", proc(unused)},
        {19, "QDRV_get_driver_info_ex2", proc(unused)},
        {20, "QDRV_notify_fixed_area", proc(unused)},
        {0, nullptr, nullptr},
    };
    return exports;
}

// Returns false when no callback is registered, so a test can tell that nothing was raised.
bool ScriptedDriver::raiseStatusChanged()
{
    QDRV_EVENT_CALLBACK callback;
    PVOID user;
    {
        std::lock_guard<std::mutex> guard(lock_);
        if (!registered_)
            return false;
        callback = registration_.callback;
        user = registration_.user;
    }
    // Called after the lock is released: a callback that asks the driver something would take
    // lock_ again, and a std::mutex locked twice by one thread deadlocks.
    callback(1, QDRV_CALLBACK_EVENT, user);
    return true;
}

INT ScriptedDriver::getDriverInfo(PVOID info32)
{
    ScriptedDriver *self = current();
    std::lock_guard<std::mutex> guard(self->lock_);
    // Counted before the script is consulted, so refused calls show in the counts too.
    ++self->calls_.info;
    if (!self->script_.infoOk)
        return 0;
    QB_DRIVER_INFO info{};
    std::memcpy(info.signature, QB_IOCTL_SIGNATURE, 8);
    info.ulDriverVersion = 0x02000181;
    info.ulInterfaceVersion = 0x02000000;
    info.ulFeatures = self->script_.features;
    info.ulHeaderLength = 16;
    info.ulCoreStatus = self->script_.coreStatus;
    // Only the first 32 bytes of the larger structure go out, as this call's buffer holds no more.
    std::memcpy(info32, &info, 32);
    return 1;
}

// Fills the 32 bytes of the basic call and a 36-byte section after them, 68 in all. The version
// fields and the header length stay zero here.
INT ScriptedDriver::getDriverInfoEx(PVOID info68)
{
    ScriptedDriver *self = current();
    std::lock_guard<std::mutex> guard(self->lock_);
    ++self->calls_.infoEx;
    if (!self->script_.infoExOk)
        return 0;
    QB_DRIVER_INFO info{};
    std::memcpy(info.signature, QB_IOCTL_SIGNATURE, 8);
    info.ulFeatures = self->script_.features;
    info.ulCoreStatus = self->script_.coreStatus;
    info.section1Size = 36;
    info.section1Number = 1;
    info.s3s4DetectionWait = self->script_.s3s4Wait;
    std::memcpy(info68, &info, 68);
    return 1;
}

// The array must have room for 32 records: of the incoming count only zero is refused. With 40
// scripted devices, 32 are copied and the count returns as 32.
INT ScriptedDriver::getDevicesInfo(PQB_DEVICE_INFO devices, PULONG count)
{
    ScriptedDriver *self = current();
    std::lock_guard<std::mutex> guard(self->lock_);
    ++self->calls_.devices;
    if (!self->script_.devicesOk || *count == 0)
        return 0;
    size_t n = std::min<size_t>(self->script_.devices.size(), 32);
    std::memcpy(devices, self->script_.devices.data(), n * sizeof(QB_DEVICE_INFO));
    *count = ULONG(n);
    return 1;
}

INT ScriptedDriver::addDevice(ULONG osiNumber, const QB_REGION *regions)
{
    ScriptedDriver *self = current();
    std::lock_guard<std::mutex> guard(self->lock_);
    ++self->calls_.add;
    // Without regions the add is recorded with four zeroed ones; a non-null pointer must lead to
    // four.
    std::array<QB_REGION, 4> copy{};
    if (regions)
        std::memcpy(copy.data(), regions, sizeof(QB_REGION) * 4);
    self->calls_.adds.push_back({osiNumber, copy});
    bool ok = true;
    // Each call uses up one result: with {false, true} the first add is refused, and the second
    // and all later ones succeed.
    if (!self->script_.addResults.empty())
    {
        ok = self->script_.addResults.front();
        self->script_.addResults.pop_front();
    }
    if (!ok)
    {
        SetLastError(self->script_.addRefusal);
        return 0;
    }
    // Changes the script itself, so the next getDevicesInfo() reports the device as mapped. A
    // number that matches no device still succeeds.
    for (QB_DEVICE_INFO &device : self->script_.devices)
        if (ULONG(device.osiNumber) == osiNumber)
            device.devFlags |= QB_DEVFLAG_IN_CACHE_MAP;
    return 1;
}

INT ScriptedDriver::getConfAndStats(PQB_CONF_AND_STATS record)
{
    ScriptedDriver *self = current();
    std::lock_guard<std::mutex> guard(self->lock_);
    ++self->calls_.stats;
    if (!self->script_.statsOk)
        return 0;
    std::memcpy(record, self->script_.stats.data(), 616);
    return 1;
}

INT ScriptedDriver::readNvcMap(PVOID map512)
{
    ScriptedDriver *self = current();
    std::lock_guard<std::mutex> guard(self->lock_);
    ++self->calls_.map;
    if (!self->script_.mapOk)
        return 0;
    std::memcpy(map512, self->script_.map.data(), 512);
    return 1;
}

INT ScriptedDriver::bootComplete()
{
    ScriptedDriver *self = current();
    std::lock_guard<std::mutex> guard(self->lock_);
    ++self->calls_.bootComplete;
    return 1;
}

// There is one registration slot, so registering again overwrites the earlier callback. The
// returned pointer leads into the object and is valid only as long as it lives.
PQDRV_EVENT_REGISTRATION ScriptedDriver::registerCallback(QDRV_EVENT_CALLBACK callback, ULONG timeout,
                                                          PVOID user, ULONG type)
{
    ScriptedDriver *self = current();
    std::lock_guard<std::mutex> guard(self->lock_);
    ++self->calls_.registered;
    if (!self->script_.registerOk)
        return nullptr;
    self->registration_ = {};
    self->registration_.callback = callback;
    self->registration_.user = user;
    self->registration_.timeout = timeout;
    self->registration_.type = type;
    self->registered_ = true;
    return &self->registration_;
}

INT ScriptedDriver::unregisterCallback(PQDRV_EVENT_REGISTRATION registration)
{
    ScriptedDriver *self = current();
    std::lock_guard<std::mutex> guard(self->lock_);
    ++self->calls_.unregistered;
    // The handle must be the one given out; a different one fails the test, but the registration
    // is still cleared.
    EXPECT_EQ(registration, &self->registration_);
    self->registered_ = false;
    return 1;
}

INT ScriptedDriver::flush()
{
    ScriptedDriver *self = current();
    std::lock_guard<std::mutex> guard(self->lock_);
    ++self->calls_.flush;
    // An empty queue means success, so only the flushes that matter need a scripted result.
    if (self->script_.flushResults.empty())
        return 1;
    bool ok = self->script_.flushResults.front();
    self->script_.flushResults.pop_front();
    return ok;
}

QB_DEVICE_INFO deviceRecord(LONG osiNumber, const char *identifier, ULONGLONG lastLba, ULONG flags)
{
    QB_DEVICE_INFO device{};
    device.osiNumber = osiNumber;
    device.devFlags = QB_DEVFLAG_PRESENT | QB_DEVFLAG_BUS_SCSI | flags;
    device.lastLba = lastLba;
    device.blockSize = 512;
    size_t length = std::strlen(identifier);
    // Holds the full length even when the copy below is cut to the field's size, so a reader has
    // to limit it.
    device.identifierLength = ULONG(length);
    std::memcpy(device.identifier, identifier, std::min<size_t>(length, QB_DEVICE_IDENTIFIER_SIZE));
    return device;
}

} // namespace svctest
