// A program that loads Pelmoradrv.dll (its path is the first argument) and binds it by ordinal, as
// the service does, then runs commands, one per line, answering one line each. Event callbacks
// print "cb <registration> <status> <kind>" lines of their own whenever they run.
// The optional second argument "virtual" puts the probe's clock in virtual mode.
//   init | uninit | stop | flush | boot                  the call's result
//   handles                                               handles the library holds open
//   info | infoex | infoex2                               the result and fields of the driver information
//   devices <count>                                       the result, the count and each record's slot
//   start <osi> <uniqueId> <fixed> <bits> | wb2wt <slot> | volatile <slot> | qbr <value> | fixed <lba>
//   add <slot> | remove <slot> <length>                   (the identifier is <length> bytes 'A')
//   stats | nvcmap                                        the result (stats: and the record's flags)
//   register <type> <timeout>                             "<ok> <registration>"
//   register-no-thread <type> <timeout>                   the same, with no thread to be had
//   unregister <registration> | unregister-unknown        the result
//   hold <registration>                                   its next callback blocks until released
//   unregister-releasing <registration>                   unregisters while releasing a held callback
//   release <registration>                                lets a held callback return
//   unregister-waiting <registration>                     unregisters, moving the virtual clock on
//                                                         through every wait (probe started "virtual")
#include "pelmoradrv.h"

#include "plat/clock.h"
#include "plat/faults.h"
#include "plat/testing/ordinal_probe.h"
#include "plat/win32/objects.h"

#include <atomic>
#include <functional>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>

#include <dlfcn.h>
#include <unistd.h>

namespace
{

struct Library
{
    INT (*initialize)();
    INT (*uninitialize)();
    INT (*getDriverInfo)(PVOID);
    INT (*getDevicesInfo)(PQB_DEVICE_INFO, PULONG);
    INT (*start)(ULONG, ULONG, ULONG, ULONG);
    INT (*stop)();
    INT (*addDevice)(ULONG, const QB_REGION *);
    INT (*removeDevice)(ULONG, const void *, ULONG);
    INT (*confAndStats)(PQB_CONF_AND_STATS);
    INT (*readNvcMap)(PVOID);
    INT (*bootComplete)();
    PQDRV_EVENT_REGISTRATION (*registerCallback)(QDRV_EVENT_CALLBACK, ULONG, PVOID, ULONG);
    INT (*unregisterCallback)(PQDRV_EVENT_REGISTRATION);
    INT (*setQbrParameter)(ULONGLONG);
    INT (*flush)();
    INT (*getDriverInfoEx)(PVOID);
    INT (*startWb2wt)(ULONG);
    INT (*forceVolatile)(ULONG);
    INT (*getDriverInfoEx2)(PVOID);
    INT (*notifyFixedArea)(const ULONGLONG *);
};

Library load(const char *path)
{
    const PEL_ORDINAL_EXPORT *table = plat::loadOrdinalTable(path);
    Library lib;
    plat::bindOrdinal(table, 1, lib.initialize);
    plat::bindOrdinal(table, 2, lib.uninitialize);
    plat::bindOrdinal(table, 3, lib.getDriverInfo);
    plat::bindOrdinal(table, 4, lib.getDevicesInfo);
    plat::bindOrdinal(table, 5, lib.start);
    plat::bindOrdinal(table, 6, lib.stop);
    plat::bindOrdinal(table, 7, lib.addDevice);
    plat::bindOrdinal(table, 8, lib.removeDevice);
    plat::bindOrdinal(table, 9, lib.confAndStats);
    plat::bindOrdinal(table, 10, lib.readNvcMap);
    plat::bindOrdinal(table, 11, lib.bootComplete);
    plat::bindOrdinal(table, 12, lib.registerCallback);
    plat::bindOrdinal(table, 13, lib.unregisterCallback);
    plat::bindOrdinal(table, 14, lib.setQbrParameter);
    plat::bindOrdinal(table, 15, lib.flush);
    plat::bindOrdinal(table, 16, lib.getDriverInfoEx);
    plat::bindOrdinal(table, 17, lib.startWb2wt);
    plat::bindOrdinal(table, 18, lib.forceVolatile);
    plat::bindOrdinal(table, 19, lib.getDriverInfoEx2);
    plat::bindOrdinal(table, 20, lib.notifyFixedArea);
    if (PelFindOrdinal(table, 21) || PelFindOrdinal(table, 0))
        ::_exit(4);
    return lib;
}

std::mutex g_output;

void say(const std::string &line)
{
    std::lock_guard<std::mutex> guard(g_output);
    std::fputs((line + "\n").c_str(), stdout);
    std::fflush(stdout);
}

// What a callback knows of its registration. A held callback waits on an event, a clock wait, so
// the probe's idle detection sees its thread blocked.
struct Callback
{
    int id = 0;
    HANDLE go = nullptr; // manual reset; set while the callback may return
};

VOID onEvent(ULONG status, ULONG kind, PVOID user)
{
    auto *callback = static_cast<Callback *>(user);
    say("cb " + std::to_string(callback->id) + " " + std::to_string(status) + " " + std::to_string(kind));
    WaitForSingleObject(callback->go, INFINITE);
}

// With the virtual clock: runs `call` on a participant thread, moving time on whenever everything
// waits, until it returns.
INT withTimeMovingOn(const std::function<INT()> &call)
{
    plat::Clock &clock = plat::Clock::get();
    std::atomic<bool> done{false};
    INT result = -1;
    std::thread caller = clock.spawn([&] {
        result = call();
        done = true;
    });
    while (!done)
    {
        clock.waitUntilIdle();
        if (!done && !clock.advanceToNextDeadline())
            std::this_thread::yield(); // a reply is on its way
    }
    caller.join();
    return result;
}

constexpr ULONG kSectionBits = QB_FEATURE_SECTION1 | QB_FEATURE_SECTION2 | QB_FEATURE_SECTION3;

std::string hex(ULONG value)
{
    char text[16];
    std::snprintf(text, sizeof(text), "%x", value);
    return text;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc < 2)
        return 1;
    // "virtual" runs the probe's own clock virtually: time moves only in withTimeMovingOn().
    if (argc > 2 && std::string(argv[2]) == "virtual")
        plat::Clock::get().setMode(plat::Clock::Mode::Virtual);
    Library lib = load(argv[1]);
    std::map<int, PQDRV_EVENT_REGISTRATION> registrations;
    // Kept for the process's life: a thread that outlived its unregistering may still hold one.
    static Callback callbacks[64];
    int nextId = 1;
    size_t handlesOfProbe = 0; // the callbacks' events

    std::string line;
    while (std::getline(std::cin, line))
    {
        std::istringstream in(line);
        std::string command;
        in >> command;
        std::string reply;
        if (command == "init")
            reply = std::to_string(lib.initialize());
        else if (command == "handles")
            reply = std::to_string(plat::win32::openHandleCount() - handlesOfProbe);
        else if (command == "uninit")
            reply = std::to_string(lib.uninitialize());
        else if (command == "stop")
            reply = std::to_string(lib.stop());
        else if (command == "flush")
            reply = std::to_string(lib.flush());
        else if (command == "boot")
            reply = std::to_string(lib.bootComplete());
        else if (command == "info")
        {
            QB_DRIVER_INFO info;
            std::memset(&info, 0xEE, sizeof(info));
            INT r = lib.getDriverInfo(&info);
            bool rest = true; // nothing behind the 32 bytes is touched
            for (size_t i = QB_DRIVER_INFO_BASE_LENGTH; i < sizeof(info); ++i)
                rest &= reinterpret_cast<UCHAR *>(&info)[i] == 0xEE;
            reply = std::to_string(r) + " " + hex(info.ulDriverVersion) + " " + hex(info.ulInterfaceVersion) +
                    " " + hex(info.ulFeatures & kSectionBits) + " " + hex(info.ulCoreStatus) +
                    (rest ? " untouched" : " overrun");
        }
        else if (command == "infoex" || command == "infoex2")
        {
            QB_DRIVER_INFO info;
            std::memset(&info, 0xEE, sizeof(info));
            INT r = command == "infoex" ? lib.getDriverInfoEx(&info) : lib.getDriverInfoEx2(&info);
            size_t length = command == "infoex" ? 68 : 236;
            bool rest = true;
            for (size_t i = length; i < sizeof(info); ++i)
                rest &= reinterpret_cast<UCHAR *>(&info)[i] == 0xEE;
            reply = std::to_string(r) + " " + hex(info.ulFeatures & kSectionBits) + " " +
                    std::to_string(info.section1Size) + " " + hex(info.presentSlots) +
                    (command == "infoex2"
                         ? " " + std::to_string(info.section2Size) + " " + std::to_string(info.section3Size)
                         : "") +
                    (rest ? " untouched" : " overrun");
        }
        else if (command == "devices")
        {
            ULONG count = 0;
            in >> count;
            static QB_DEVICE_INFO devices[QB_MAX_DEVICE_RECORDS];
            INT r = lib.getDevicesInfo(devices, &count);
            reply = std::to_string(r) + " " + std::to_string(count);
            for (ULONG i = 0; r && i < count; ++i)
                reply += " " + std::to_string(devices[i].osiNumber);
        }
        else if (command == "start")
        {
            long osi, id, fixed, bits;
            in >> osi >> id >> fixed >> bits;
            reply = std::to_string(lib.start(ULONG(osi), ULONG(id), ULONG(fixed), ULONG(bits)));
        }
        else if (command == "wb2wt" || command == "volatile")
        {
            ULONG slot = 0;
            in >> slot;
            reply = std::to_string(command == "wb2wt" ? lib.startWb2wt(slot) : lib.forceVolatile(slot));
        }
        else if (command == "qbr")
        {
            ULONGLONG value = 0;
            in >> value;
            reply = std::to_string(lib.setQbrParameter(value));
        }
        else if (command == "fixed")
        {
            ULONGLONG values[8] = {};
            in >> values[0];
            reply = std::to_string(lib.notifyFixedArea(values));
        }
        else if (command == "add")
        {
            ULONG slot = 0;
            in >> slot;
            reply = std::to_string(lib.addDevice(slot, nullptr));
        }
        else if (command == "remove")
        {
            long slot = 0;
            ULONG length = 0;
            in >> slot >> length;
            std::string identifier(length, 'A');
            reply = std::to_string(lib.removeDevice(ULONG(slot), identifier.data(), length));
        }
        else if (command == "stats")
        {
            QB_CONF_AND_STATS record{};
            INT r = lib.confAndStats(&record);
            reply = std::to_string(r) + " " + std::string(record.signature, strnlen(record.signature, 8)) +
                    " " + hex(record.flags);
        }
        else if (command == "nvcmap")
        {
            UCHAR map[QB_NVC_MAP_SIZE];
            reply = std::to_string(lib.readNvcMap(map));
        }
        else if (command == "register" || command == "register-no-thread")
        {
            ULONG type = 0, timeout = 0;
            in >> type >> timeout;
            if (command == "register-no-thread")
                plat::Faults::arm("CreateThread", 1, STATUS_INSUFFICIENT_RESOURCES);
            if (nextId == 64)
                return 5;
            Callback *callback = &callbacks[nextId];
            callback->id = nextId++;
            callback->go = CreateEventW(nullptr, TRUE, TRUE, nullptr);
            ++handlesOfProbe;
            PQDRV_EVENT_REGISTRATION registration = lib.registerCallback(onEvent, timeout, callback, type);
            if (registration)
                registrations[callback->id] = registration;
            reply = std::string(registration ? "1 " : "0 ") + std::to_string(callback->id);
        }
        else if (command == "unregister")
        {
            int id = 0;
            in >> id;
            reply = std::to_string(lib.unregisterCallback(registrations[id]));
        }
        else if (command == "unregister-unknown")
        {
            QDRV_EVENT_REGISTRATION stranger{};
            reply = std::to_string(lib.unregisterCallback(&stranger));
        }
        else if (command == "release")
        {
            int id = 0;
            in >> id;
            SetEvent(callbacks[id].go);
        }
        else if (command == "unregister-waiting")
        {
            int id = 0;
            in >> id;
            reply =
                std::to_string(withTimeMovingOn([&] { return lib.unregisterCallback(registrations[id]); }));
        }
        else if (command == "hold")
        {
            int id = 0;
            in >> id;
            ResetEvent(callbacks[id].go);
        }
        else if (command == "unregister-releasing")
        {
            int id = 0;
            in >> id;
            INT result = -1;
            std::thread unregistering([&] { result = lib.unregisterCallback(registrations[id]); });
            SetEvent(callbacks[id].go);
            unregistering.join();
            reply = std::to_string(result);
        }
        else
            reply = "unknown " + command;
        say(reply);
    }
    return 0;
}
