// The control operations through the real path: caching started and stopped by request, disks
// listed, added to the cache map and removed from it, the parameter and Tentative requests, and the
// engine's requests while it runs (statistics, counters, slot checks, the engine dump).
#include "control_fixture.h"

#include "service_key.h"

#include "plat/hive.h"
#include "plat/wdf/io.h"

#include <atomic>
#include <thread>

#include <cctype>
#include <chrono>

namespace
{

using ctltest::as;
using ctltest::ControlClient;
using ctltest::errorOf;
using ctltest::headerOnly;
using ctltest::record;
using ctltest::Reply;
using ctltest::statusOf;
using namespace std::chrono_literals;

// The table of configured disks: a subkey for each disk, such as D05, with its identifier and
// flags, and below it A0 for the first region.
const std::wstring kDeviceKey = std::wstring(drvtest::kServiceKey) + L"\\Device";

// Opens the hive anew on each call, so the answer reflects what is stored in the machine's folder
// by then. Any failure to open the key counts as absent.
bool keyExists(const std::filesystem::path &machine, const std::wstring &key)
{
    plat::hive::Hive hive(machine);
    std::wstring path;
    return hive.openKey(L"", key, &path) == STATUS_SUCCESS;
}

// A disk configured in the table whose disk is not in the machine.
void configureAbsentDisk(const std::filesystem::path &machine, ULONG n, const std::wstring &identifier)
{
    plat::hive::Hive hive(machine);
    wchar_t name[8];
    std::swprintf(name, 8, L"D%02u", n);
    std::wstring key = kDeviceKey + L"\\" + name;
    drvtest::setValue(hive, key, L"Identifier", REG_SZ, identifier.c_str(),
                      (identifier.size() + 1) * sizeof(wchar_t));
    ULONG oflags = 0x2000000; // a USB disk
    drvtest::setValue(hive, key, L"OFlags", REG_DWORD, &oflags, sizeof(oflags));
    ULONG start = 2048, end = 1 << 20, flags = 0;
    ULONG zero = 0;
    drvtest::setValue(hive, key + L"\\A0", L"StartLBA_L", REG_DWORD, &start, sizeof(start));
    drvtest::setValue(hive, key + L"\\A0", L"StartLBA_H", REG_DWORD, &zero, sizeof(zero));
    drvtest::setValue(hive, key + L"\\A0", L"EndLBA_L", REG_DWORD, &end, sizeof(end));
    drvtest::setValue(hive, key + L"\\A0", L"EndLBA_H", REG_DWORD, &zero, sizeof(zero));
    drvtest::setValue(hive, key + L"\\A0", L"Flags", REG_DWORD, &flags, sizeof(flags));
}

struct DeviceList
{
    Reply reply;
    ULONG count = 0;
    std::vector<QB_DEVICE_INFO> devices;
};

// Offset 8 is not a status word in this request: it carries the capacity in and the number of
// records written out. A length of 0 means the size the capacity calls for; another length sends a
// buffer that need not match the claim.
DeviceList listDevices(ControlClient &client, ULONG capacity, size_t length = 0)
{
    std::vector<UCHAR> buffer = headerOnly(length ? length : size_t(QB_DEVICES_INFO_LENGTH(capacity)));
    std::memcpy(buffer.data() + 8, &capacity, sizeof(capacity));
    DeviceList list;
    list.reply = client.call(QB_IOCTL_GET_DEVICES_INFO, buffer);
    std::memcpy(&list.count, buffer.data() + 8, sizeof(list.count));
    // After a failure the word still holds the capacity that was sent, so no record is read unless
    // the call succeeded.
    for (ULONG i = 0; list.reply.ok && i < list.count; ++i)
    {
        QB_DEVICE_INFO info;
        std::memcpy(&info, buffer.data() + 16 + 496 * i, sizeof(info));
        list.devices.push_back(info);
    }
    return list;
}

// The text is not taken to end with a null, so the length decides; the bound keeps a wrong length
// from reading past the field.
std::string identifierOf(const QB_DEVICE_INFO &info)
{
    return std::string(info.identifier, std::min<ULONG>(info.identifierLength, QB_DEVICE_IDENTIFIER_SIZE));
}

ULONG simple(ControlClient &client, ULONG code, size_t length = 16)
{
    std::vector<UCHAR> buffer = headerOnly(length);
    Reply reply = client.call(code, buffer);
    EXPECT_TRUE(reply.ok) << std::hex << code << " error " << reply.error;
    return statusOf(buffer);
}

// -1 stands for no device in both numbers. A test passes 0 for one of them to see the start
// refused.
ULONG start(ControlClient &client, LONG osiNumber = -1, LONG fixedNum = -1)
{
    QB_START_REQUEST request{};
    request.osiNumber = osiNumber;
    request.FixedNum = fixedNum;
    request.BitsHdd = 0xFFFFFFFF;
    std::vector<UCHAR> buffer = record(request);
    EXPECT_TRUE(client.call(QB_IOCTL_START, buffer).ok);
    return statusOf(buffer);
}

ULONG add(ControlClient &client, ULONG slot, std::vector<QB_REGION> regions)
{
    QB_ADD_DEVICE_REQUEST request{};
    request.osiNumber = slot;
    for (size_t i = 0; i < regions.size() && i < 4; ++i)
        request.regions[i] = regions[i];
    // Unused entries have to be marked, because a zeroed one has type 0, which is also the type of
    // a real region. Regions after the fourth are dropped.
    for (size_t i = regions.size(); i < 4; ++i)
        request.regions[i].type = QB_REGION_NONE;
    std::vector<UCHAR> buffer = record(request);
    EXPECT_TRUE(client.call(QB_IOCTL_ADD_DEVICE, buffer).ok);
    return statusOf(buffer);
}

// length lets a test claim something other than the identifier's true length, which the default
// 0xFFFFFFFF stands for. At most 136 bytes of text are copied, whatever is claimed.
ULONG remove(ControlClient &client, LONG slot, const std::string &identifier, ULONG length = 0xFFFFFFFF)
{
    QB_REMOVE_DEVICE_REQUEST request{};
    request.osiNumber = slot;
    request.identifierLength = length == 0xFFFFFFFF ? ULONG(identifier.size()) : length;
    std::memcpy(request.identifier, identifier.data(), std::min<size_t>(identifier.size(), 136));
    std::vector<UCHAR> buffer = record(request);
    EXPECT_TRUE(client.call(QB_IOCTL_REMOVE_DEVICE, buffer).ok);
    return statusOf(buffer);
}

// value goes in and comes back: it is overwritten from the answer even when the status is a
// refusal, so callers set it again before an independent read.
ULONG parameter(ControlClient &client, ULONG type, ULONG *value)
{
    QB_PARAMETER_REQUEST request{};
    request.type = type;
    request.value = *value;
    std::vector<UCHAR> buffer = record(request);
    EXPECT_TRUE(client.call(QB_IO_PARAMETER_COMMUNICATION, buffer).ok);
    *value = as<QB_PARAMETER_REQUEST>(buffer).value;
    return statusOf(buffer);
}

ULONG coreStatus(ControlClient &client)
{
    std::vector<UCHAR> buffer = headerOnly(32);
    EXPECT_TRUE(client.call(QB_IOCTL_GET_DRIVER_INFO, buffer).ok);
    return as<QB_DRIVER_INFO>(buffer).ulCoreStatus;
}

TEST(ControlOperations, TheDevicesListHoldsThePresentDisksThenTheAbsentConfiguredOnes)
{
    drvtest::MachineSettings settings;
    settings.disks = {{"hdd", 64ULL << 20}, {"ssd", 32ULL << 20}, {"usb", 16ULL << 20}};
    ControlClient client(settings);
    configureAbsentDisk(client.pc().folder(), 5, L"Sabsent disk 0001");
    ASSERT_TRUE(client.boot());

    DeviceList all = listDevices(client, 32);
    ASSERT_TRUE(all.reply.ok) << all.reply.error;
    // A disk is expected in the list if it has a filter and an identity, so the number is taken
    // from the driver and not assumed to be 3.
    ULONG present = 0;
    for (size_t i = 0; i < 3; ++i)
        if (client.pc().filter(i) && client.pc().filter(i)->identity)
            ++present;
    ASSERT_EQ(all.count, present + 1);
    // With three present disks and the absent one this is 16 + 496 * 4 = 2000 bytes, although room
    // for 32 records was offered.
    EXPECT_EQ(all.reply.bytes, 16 + 496 * all.count);
    for (ULONG i = 0; i < present; ++i)
    {
        const QB_DEVICE_INFO &info = all.devices[i];
        EXPECT_GE(info.osiNumber, 0);
        EXPECT_TRUE(info.devFlags & QB_DEVFLAG_PRESENT);
        EXPECT_NE(info.blockSize, 0u);
        EXPECT_NE(info.lastLba, 0u);
        EXPECT_GT(info.identifierLength, 0u);
    }
    const QB_DEVICE_INFO &absent = all.devices.back();
    EXPECT_EQ(absent.osiNumber, -1);
    // The PRESENT flag is set here too, so it is the slot number -1 that marks the disk as absent.
    // The bus flag reflects the OFlags value in the table.
    EXPECT_EQ(absent.devFlags, ULONG(QB_DEVFLAG_PRESENT | QB_DEVFLAG_BUS_USB));
    EXPECT_EQ(absent.lastLba, 0u);
    EXPECT_EQ(absent.blockSize, 0u);
    EXPECT_EQ(identifierOf(absent), "Sabsent disk 0001");
    EXPECT_EQ(absent.regions[0].start, 2048u);
    EXPECT_EQ(absent.regions[0].end, 1u << 20);
    EXPECT_EQ(absent.regions[0].type, 0u);
    EXPECT_EQ(absent.regions[1].type, QB_REGION_NONE);

    // The capacity bounds the records; the count says how many were written.
    DeviceList two = listDevices(client, 2);
    ASSERT_TRUE(two.reply.ok);
    EXPECT_EQ(two.count, std::min<ULONG>(2, all.count));
    DeviceList none = listDevices(client, 0);
    ASSERT_TRUE(none.reply.ok);
    EXPECT_EQ(none.count, 0u);
    EXPECT_EQ(none.reply.bytes, 16u);
    // A capacity beyond the 32 records is served as 32 in a buffer large enough for it.
    DeviceList many = listDevices(client, 1000);
    ASSERT_TRUE(many.reply.ok);
    EXPECT_EQ(many.count, all.count);
    // A buffer too small for the capacity it names fails without a word written.
    DeviceList small = listDevices(client, 3, 16 + 496 * 2);
    // Three records need 16 + 496 * 3 = 1504 bytes and 1008 were sent. The call itself fails,
    // where many other requests report a bad size in the status word.
    EXPECT_FALSE(small.reply.ok);
    EXPECT_EQ(small.reply.error, errorOf(STATUS_INSUFFICIENT_RESOURCES));
    DeviceList huge = listDevices(client, 0xFFFFFFFF, 64);
    EXPECT_FALSE(huge.reply.ok);
    EXPECT_TRUE(client.pc().shutdown().clean());
}

ULONG slotRequest(ControlClient &client, ULONG code, ULONG slot)
{
    QB_SLOT_REQUEST request{};
    request.osiNumber = slot;
    std::vector<UCHAR> buffer = record(request);
    EXPECT_TRUE(client.call(code, buffer).ok);
    return statusOf(buffer);
}

// One pass through the life of a cache: refused before the start, started, disk added, engine
// queried, disk removed, stopped. Each stage builds on the state the one before it left, so their
// order matters.
TEST(ControlOperations, CachingStartedByRequestTakesDisksIntoTheMapAndServesTheEngineRequests)
{
    drvtest::MachineSettings settings;
    settings.parameters = {{L"Value", 0}, {L"L1_capable_in_kb", 65536}};
    ControlClient client(settings);
    ASSERT_TRUE(client.boot());
    const QB_REGION whole{0, 64ULL << 11, 0, 0};
    EXPECT_EQ(add(client, 0, {whole}), ULONG(QB_IOCTL_STATUS_INVALID_STATE)) << "caching does not run";
    EXPECT_EQ(start(client, 0, -1), ULONG(QB_IOCTL_STATUS_FAILED)) << "a cache device";
    EXPECT_EQ(start(client, -1, 0), ULONG(QB_IOCTL_STATUS_FAILED)) << "a boot disk";

    // The service's wait hears of the start.
    HANDLE waiter = client.open(GENERIC_READ | GENERIC_WRITE, FILE_FLAG_OVERLAPPED);
    // The wait uses a second, overlapped handle, so it can stay in flight while the start goes
    // through the client's default one.
    ctltest::Pending changed(waiter, QB_IOCTL_WAIT_EVENT,
                             ctltest::eventRequest(QB_EVENT_STATUS_CHANGED, 0, 1));
    std::vector<UCHAR> nop;
    // This round trip on the same handle comes between the wait and the start, so the wait is
    // already issued when the status changes.
    ASSERT_TRUE(client.call(QB_IOCTL_NOP, nop, waiter).ok);
    ASSERT_EQ(start(client), ULONG(QB_IOCTL_STATUS_SUCCESS));
    ASSERT_TRUE(changed.result().ok);
    EXPECT_EQ(statusOf(changed.buffer()), ULONG(QB_IOCTL_STATUS_SUCCESS));
    EXPECT_EQ(start(client), ULONG(QB_IOCTL_STATUS_INVALID_STATE)) << "already running";
    EXPECT_EQ(coreStatus(client), ULONG(QB_CORE_STATUS_STARTED));

    DeviceList list = listDevices(client, 32);
    ASSERT_GE(list.count, 1u) << "the disk was not identified";
    const QB_DEVICE_INFO disk = list.devices[0];
    const ULONG slot = static_cast<ULONG>(disk.osiNumber);
    const std::string identifier = identifierOf(disk);
    EXPECT_FALSE(disk.devFlags & QB_DEVFLAG_IN_CACHE_MAP);

    // Slots run from 0 to 15. Here 16 and 0xFFFFFFFF are out of range; the third case is in range
    // but has no disk, 14 being used if the disk itself sits in slot 15.
    EXPECT_EQ(add(client, 16, {whole}), ULONG(QB_IOCTL_STATUS_NO_DEVICE));
    EXPECT_EQ(add(client, 0xFFFFFFFF, {whole}), ULONG(QB_IOCTL_STATUS_NO_DEVICE));
    EXPECT_EQ(add(client, slot == 15 ? 14 : 15, {whole}), ULONG(QB_IOCTL_STATUS_NO_DEVICE));
    // A client that names no region sends four empty ones of type 0: nothing to cache.
    EXPECT_EQ(add(client, slot, {QB_REGION{}, QB_REGION{}, QB_REGION{}, QB_REGION{}}),
              ULONG(QB_IOCTL_STATUS_CONFIG_FAILED));
    // The refused add must not leave an entry in the table.
    EXPECT_FALSE(keyExists(client.pc().folder(), kDeviceKey + L"\\D00"));
    // A region's end is exclusive: a disk whose lastLba is 131071 is covered by 0 to 131072.
    ASSERT_EQ(add(client, slot, {QB_REGION{0, disk.lastLba + 1, 0, 0}}), ULONG(QB_IOCTL_STATUS_SUCCESS));
    EXPECT_TRUE(listDevices(client, 32).devices[0].devFlags & QB_DEVFLAG_IN_CACHE_MAP);
    EXPECT_TRUE(keyExists(client.pc().folder(), kDeviceKey + L"\\D00"));

    // The engine's requests.
    EXPECT_EQ(slotRequest(client, QB_IOCTL_CHECK_SLOT, slot), ULONG(QB_IOCTL_STATUS_SUCCESS));
    EXPECT_EQ(slotRequest(client, QB_IOCTL_START_WB2WT, slot), ULONG(QB_IOCTL_STATUS_SUCCESS));
    EXPECT_EQ(slotRequest(client, QB_IOCTL_CHECK_SLOT, slot == 15 ? 14 : 15),
              ULONG(QB_IOCTL_STATUS_NO_DEVICE));
    EXPECT_EQ(slotRequest(client, QB_IOCTL_FORCE_VOLATILE, slot), ULONG(QB_IOCTL_STATUS_NO_DEVICE));
    EXPECT_EQ(simple(client, QB_IOCTL_SET_QBR_PARAMETER, 24), ULONG(QB_IOCTL_STATUS_NO_DEVICE));
    EXPECT_EQ(simple(client, QB_IOCTL_FLUSH), ULONG(QB_IOCTL_STATUS_SUCCESS));
    EXPECT_EQ(simple(client, QB_IOCTL_BOOT_COMPLETE), ULONG(QB_IOCTL_STATUS_SUCCESS));
    EXPECT_EQ(simple(client, QB_IOCTL_GET_COUNTERS, 52), ULONG(QB_IOCTL_STATUS_SUCCESS));
    EXPECT_EQ(simple(client, QB_IOCTL_READ_NVC_MAP, 528), ULONG(QB_IOCTL_STATUS_SUCCESS));
    EXPECT_EQ(simple(client, QB_IOCTL_READ_ERROR_LOG, 528), ULONG(QB_IOCTL_STATUS_SUCCESS));
    // Refused even with the engine running, since it comes from user mode; the next test sends the
    // same code from the kernel and succeeds.
    EXPECT_EQ(simple(client, QB_IOCTL_RESIZE_L1, 32), ULONG(QB_IOCTL_STATUS_REFUSED));
    std::vector<UCHAR> stats = headerOnly(sizeof(QB_CONF_AND_STATS_REQUEST));
    ASSERT_TRUE(client.call(QB_IOCTL_GET_CONFIG_AND_STATS, stats).ok);
    EXPECT_EQ(statusOf(stats), ULONG(QB_IOCTL_STATUS_SUCCESS));
    auto conf = as<QB_CONF_AND_STATS_REQUEST>(stats).record;
    EXPECT_STREQ(conf.signature, "1.5 $L1");
    EXPECT_TRUE(conf.flags & QB_ENGINE_FLAG_REPORTED);
    EXPECT_EQ(std::memcmp(conf.snapshot.signature, "STAT", 4), 0);

    // The engine dump: first the size, then the object.
    QB_ENGINE_DUMP dump{};
    std::vector<UCHAR> asked = record(dump);
    ASSERT_TRUE(client.call(QB_IOCTL_DUMP_ENGINE, asked).ok);
    EXPECT_EQ(statusOf(asked), ULONG(QB_IOCTL_STATUS_SUCCESS));
    // Offering 0 returns just the size. The second request offers exactly that and gets the
    // object, which starts at offset 64, behind the request.
    EXPECT_EQ(as<QB_ENGINE_DUMP>(asked).request.sizeNeeded, QB_ENGINE_DUMP_SIZE);
    dump.request.sizeOffered = QB_ENGINE_DUMP_SIZE;
    std::vector<UCHAR> whole_ = record(dump);
    ASSERT_TRUE(client.call(QB_IOCTL_DUMP_ENGINE, whole_).ok);
    EXPECT_EQ(statusOf(whole_), ULONG(QB_IOCTL_STATUS_SUCCESS));
    EXPECT_EQ(std::memcmp(whole_.data() + 64, "$COREEXT", 8), 0);

    // Removal by slot needs the disk's own identifier, letter case included.
    std::string otherCase = identifier;
    // Swaps the case of the letters and leaves digits and spaces alone. The cast to unsigned char
    // is needed because a negative char is not a valid argument of islower.
    for (char &c : otherCase)
        c = static_cast<char>(std::islower(static_cast<unsigned char>(c)) ? std::toupper(c)
                                                                          : std::tolower(c));
    if (otherCase != identifier)
    {
        EXPECT_EQ(remove(client, LONG(slot), otherCase), ULONG(QB_IOCTL_STATUS_NO_DEVICE));
    }
    EXPECT_EQ(remove(client, LONG(slot), identifier + "x"), ULONG(QB_IOCTL_STATUS_NO_DEVICE));
    EXPECT_EQ(remove(client, LONG(slot), identifier), ULONG(QB_IOCTL_STATUS_SUCCESS));
    // Removal undoes what the add did in three places: the table entry, the map flag in the list
    // and the engine's slot.
    EXPECT_FALSE(keyExists(client.pc().folder(), kDeviceKey + L"\\D00"));
    EXPECT_FALSE(listDevices(client, 32).devices[0].devFlags & QB_DEVFLAG_IN_CACHE_MAP);
    EXPECT_EQ(slotRequest(client, QB_IOCTL_CHECK_SLOT, slot), ULONG(QB_IOCTL_STATUS_NO_DEVICE));

    // The permanent stop turns automatic start off.
    EXPECT_EQ(simple(client, QB_IOCTL_STOP), ULONG(QB_IOCTL_STATUS_SUCCESS));
    EXPECT_EQ(coreStatus(client), ULONG(QB_CORE_STATUS_STOPPED));
    EXPECT_EQ(simple(client, QB_IOCTL_STOP), ULONG(QB_IOCTL_STATUS_INVALID_STATE));
    const plat::nt::LeakReport &report = client.pc().shutdown();
    EXPECT_TRUE(report.clean()) << report.text();
}

// From inside the kernel: the L1 resize that user mode may not send, and a cancel that races the
// completion of an engine request.
TEST(ControlOperations, EngineRequestsOfTheKernelResizeAndSurviveACancelAsTheyComplete)
{
    drvtest::MachineSettings settings;
    settings.parameters = {{L"Value", 0}, {L"L1_capable_in_kb", 65536}};
    drvtest::PelmoraMachine pc(settings);
    ASSERT_TRUE(pc.boot());
    PDEVICE_OBJECT control = plat::nt::lookupDevice(L"\\DosDevices\\Pelmora");
    WDFDEVICE device = plat::wdf::frameworkDevice(control);
    auto send = [&](ULONG code, std::vector<UCHAR> buffer) {
        auto c = std::make_unique<drvtest::Control>(code, buffer.data(), ULONG(buffer.size()),
                                                    ULONG(buffer.size()));
        c->send(control);
        EXPECT_EQ(c->wait(), STATUS_SUCCESS) << std::hex << code;
        return c;
    };
    QB_START_REQUEST startRequest{};
    startRequest.osiNumber = startRequest.FixedNum = -1;
    startRequest.BitsHdd = 0xFFFFFFFF;
    auto started = send(QB_IOCTL_START, record(startRequest));
    ASSERT_EQ(ctltest::statusOf({started->output(), started->output() + 32}), ULONG(QB_IOCTL_STATUS_SUCCESS));

    auto resized = send(QB_IOCTL_RESIZE_L1, headerOnly(sizeof(QB_RESIZE_REQUEST)));
    QB_RESIZE_REQUEST answer;
    std::memcpy(&answer, resized->output(), sizeof(answer));
    EXPECT_EQ(answer.header.status, ULONG(QB_IOCTL_STATUS_SUCCESS));
    // 65536 KB is 67108864 bytes, and the chunks reported must make up exactly that. The cast
    // makes the product 64 bits wide.
    EXPECT_EQ(ULONGLONG(answer.block.chunks) * answer.block.chunkSize, 65536ULL << 10);

    std::vector<std::thread> threads;
    std::atomic<int> fired{0};
    // The hook stages the race. When a request first reaches the point named unmarking, a second
    // thread cancels it, and the hook holds the completing thread until the cancel has taken the
    // IRP's cancel routine. The completion therefore goes on with the cancel already under way.
    plat::wdf::setRaceHook([&](const char *point, WDFREQUEST request) {
        if (std::string(point) != "unmarking" || fired.fetch_add(1) != 0)
            return;
        PIRP irp = WdfRequestWdmGetIrp(request);
        threads.emplace_back([request] { plat::wdf::cancelRequest(request); });
        while (__atomic_load_n(&irp->CancelRoutine, __ATOMIC_SEQ_CST) != nullptr)
            std::this_thread::yield();
    });
    // send expects STATUS_SUCCESS, so the request has to finish with its data although the cancel
    // got in first.
    auto stats = send(QB_IOCTL_GET_CONFIG_AND_STATS, headerOnly(sizeof(QB_CONF_AND_STATS_REQUEST)));
    // The hook captures locals by reference, so it is removed before they go; the join then waits
    // for a cancel that may still be using the request.
    plat::wdf::setRaceHook(nullptr);
    for (std::thread &t : threads)
        t.join();
    // Proves that the race took place; otherwise the checks after it would pass without having
    // tested it.
    EXPECT_EQ(fired.load(), 1);
    EXPECT_EQ(ctltest::statusOf({stats->output(), stats->output() + 16}), ULONG(QB_IOCTL_STATUS_SUCCESS));
    EXPECT_EQ(std::memcmp(stats->output() + 16, "1.5 $L1", 8), 0);
    plat::wdf::DeviceIoCounts counts = plat::wdf::deviceIoCounts(device);
    // A request lost in the race, or completed twice, would make these counts differ.
    EXPECT_EQ(counts.completed, counts.received);
    // The requests are released before shutdown, so that they do not appear in the leak report.
    started.reset();
    resized.reset();
    stats.reset();
    const plat::nt::LeakReport &report = pc.shutdown();
    EXPECT_TRUE(report.clean()) << report.text();
}

// Slot -1 selects an absent disk by its identifier. The near misses come first and must leave the
// entry in place; then the exact text removes it.
TEST(ControlOperations, AnAbsentConfiguredDiskIsRemovedByItsExactIdentifierOnly)
{
    ControlClient client;
    configureAbsentDisk(client.pc().folder(), 3, L"Sabsent disk 0001");
    ASSERT_TRUE(client.boot());
    EXPECT_EQ(remove(client, -1, "SABSENT DISK 0001"), ULONG(QB_IOCTL_STATUS_NO_DEVICE)) << "letter case";
    EXPECT_EQ(remove(client, -1, "Sabsent disk 000"), ULONG(QB_IOCTL_STATUS_NO_DEVICE)) << "shorter";
    EXPECT_EQ(remove(client, -1, "Sabsent disk 0001", 137), ULONG(QB_IOCTL_STATUS_NO_DEVICE)) << "too long";
    EXPECT_EQ(remove(client, 16, "Sabsent disk 0001"), ULONG(QB_IOCTL_STATUS_NO_DEVICE)) << "slot 16";
    // A negative slot is not enough: -7 is refused although the identifier matches, where -1 would
    // find the entry.
    EXPECT_EQ(remove(client, -7, "Sabsent disk 0001"), ULONG(QB_IOCTL_STATUS_NO_DEVICE)) << "slot -7";
    EXPECT_TRUE(keyExists(client.pc().folder(), kDeviceKey + L"\\D03"));
    // The length's high half is not part of it.
    EXPECT_EQ(remove(client, -1, "Sabsent disk 0001", 0x10000 | 17), ULONG(QB_IOCTL_STATUS_SUCCESS));
    // The length 0x10011 sent above counts by its low 16 bits, 0x0011 or 17, which is the length
    // of the text, so the entry is gone.
    EXPECT_FALSE(keyExists(client.pc().folder(), kDeviceKey + L"\\D03"));
    EXPECT_EQ(listDevices(client, 32).count, listDevices(client, 32).count);
    for (const QB_DEVICE_INFO &info : listDevices(client, 32).devices)
        EXPECT_NE(info.osiNumber, -1);
    EXPECT_EQ(remove(client, -1, "Sabsent disk 0001"), ULONG(QB_IOCTL_STATUS_NO_DEVICE)) << "gone";
    EXPECT_TRUE(client.pc().shutdown().clean());
}

TEST(ControlOperations, AStopDuringTheStartDelayCancelsTheStartAndTurnsAutomaticStartOff)
{
    plat::ScopedVirtualClock virtualClock;
    drvtest::MachineSettings settings;
    settings.parameters = {{L"Value", 1}, {L"Delay", 75}, {L"L1_capable_in_kb", 65536}};
    ControlClient client(settings);
    ASSERT_TRUE(client.boot());
    EXPECT_EQ(simple(client, QB_IOCTL_STOP), ULONG(QB_IOCTL_STATUS_SUCCESS));
    // value_or(1) makes a missing value fail the check as well. Bit 0 is the automatic start,
    // which the stop has to clear in the registry and not just in memory.
    EXPECT_EQ(drvtest::readServiceValue(client.pc().folder(), L"Parameters", L"Value").value_or(1) & 1, 0u);
    EXPECT_EQ(simple(client, QB_IOCTL_STOP), ULONG(QB_IOCTL_STATUS_INVALID_STATE));
    // 100 seconds take the clock past the delay of 75, and waiting for idle lets a start that was
    // not cancelled come through before the state is checked.
    plat::Clock::get().advance(100s);
    plat::Clock::get().waitUntilIdle();
    EXPECT_EQ(client.driver()->parameters.running, 0u);
    EXPECT_EQ(coreStatus(client), ULONG(QB_CORE_STATUS_STOPPED));
    EXPECT_TRUE(client.pc().shutdown().clean());
}

TEST(ControlOperations, ParametersAndTentativeValuesGoThroughTheParameterRequest)
{
    drvtest::MachineSettings settings;
    settings.memoryMb = 4096;
    ControlClient client(settings);
    ASSERT_TRUE(client.boot());
    ULONG value = 0;
    EXPECT_EQ(parameter(client, QB_IO_PARAM_TYPE_GET_DELAY, &value), ULONG(QB_IOCTL_STATUS_SUCCESS));
    EXPECT_EQ(value, 75u);
    value = 0;
    EXPECT_EQ(parameter(client, QB_IO_PARAM_TYPE_GET_MEMORY_KB, &value), ULONG(QB_IOCTL_STATUS_SUCCESS));
    // 4096 MB are 4194304 KB.
    EXPECT_EQ(value, 4096u * 1024);
    value = 0;
    // Type 0x100 plus an index reads a Tentative value and 0x200 plus the index writes it, so
    // 0x103 and 0x203 name the same value; 0x300 is neither and is refused.
    EXPECT_EQ(parameter(client, 0x103, &value), ULONG(QB_IOCTL_STATUS_TENTATIVE_NOT_FOUND));
    EXPECT_EQ(value, QB_IO_PARAM_TYPE_INVALID_VALUE);
    value = 30;
    EXPECT_EQ(parameter(client, 0x203, &value), ULONG(QB_IOCTL_STATUS_SUCCESS));
    value = 0;
    EXPECT_EQ(parameter(client, 0x103, &value), ULONG(QB_IOCTL_STATUS_SUCCESS));
    EXPECT_EQ(value, 30u);
    EXPECT_EQ(parameter(client, 0x300, &value), ULONG(QB_IOCTL_STATUS_INVALID_PARAMETER));
    // The interface's finish applies the Tentative values and deletes them.
    EXPECT_EQ(simple(client, QB_IOCTL_UI_FINISH_NOTIFY), ULONG(QB_IOCTL_STATUS_SUCCESS));
    value = 0;
    EXPECT_EQ(parameter(client, 0x103, &value), ULONG(QB_IOCTL_STATUS_TENTATIVE_NOT_FOUND));
    value = 0;
    EXPECT_EQ(parameter(client, QB_IO_PARAM_TYPE_GET_DELAY_AT_S4, &value), ULONG(QB_IOCTL_STATUS_SUCCESS));
    // The 30 written through 0x203 has become the delay at S4, while its Tentative entry is gone.
    EXPECT_EQ(value, 30u);
    EXPECT_TRUE(client.pc().shutdown().clean());
}

} // namespace
