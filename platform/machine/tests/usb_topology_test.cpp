// The USB topology of machine.json is checked as a tree before a machine boots with it.
#include "plat/machine/usb_topology.h"

#include <gtest/gtest.h>

namespace
{

using plat::machine::MachineConfig;
using plat::machine::UsbTopology;

// Builds a config with one disk and the given usb section. A null diskUsb leaves the disk's "usb"
// key out altogether, which is how a case says that the disk states no placement.
MachineConfig withUsb(nlohmann::json usb, nlohmann::json diskUsb = nullptr)
{
    MachineConfig config;
    config.usb = std::move(usb);
    nlohmann::json disk{{"image", "disk0.img"}, {"identity", "disk0.json"}};
    if (!diskUsb.is_null())
        disk["usb"] = std::move(diskUsb);
    config.disks.push_back(disk);
    return config;
}

// Entry i names hub i as its parent. The controller's own hub is number 0 and listed hubs count
// from 1, so each entry hangs from the one before it: chain(5) ends in hub 5, five tiers down.
nlohmann::json chain(int hubs)
{
    nlohmann::json list = nlohmann::json::array();
    for (int i = 0; i < hubs; ++i)
        list.push_back({{"parent", i}, {"port", 1}, {"ports", 4}});
    return list;
}

TEST(UsbTopology, ATreeLoadsAndABadOneIsRefusedWithItsReason)
{
    // Two ports on the root hub, so port 3 is the first one out of range and the expected message
    // reads "ports 1 to 2".
    const nlohmann::json oneController = nlohmann::json::array({{{"enumerator", "NUSB3"}, {"ports", 2}}});
    struct Case
    {
        const char *what;
        nlohmann::json usb;
        nlohmann::json disk;
        const char *error; // empty: loads
    } cases[] = {
        {"no usb section: one default controller", nullptr, nullptr, ""},
        {"a disk behind an external hub",
         {{"controllers", oneController}, {"hubs", {{{"parent", 0}, {"port", 2}, {"ports", 4}}}}},
         {{"hub", 1}, {"port", 4}},
         ""},
        {"five tiers of hubs",
         {{"controllers", oneController}, {"hubs", chain(5)}},
         {{"hub", 5}, {"port", 1}},
         ""},
        {"six tiers", {{"controllers", oneController}, {"hubs", chain(6)}}, nullptr, "more than five"},
        {"a port beyond the hub's",
         {{"controllers", oneController}},
         {{"hub", 0}, {"port", 3}},
         "ports 1 to 2"},
        {"port 0", {{"controllers", oneController}}, {{"hub", 0}, {"port", 0}}, "ports 1 to 2"},
        {"a port taken twice",
         {{"controllers", oneController}, {"hubs", {{{"parent", 0}, {"port", 1}, {"ports", 4}}}}},
         {{"hub", 0}, {"port", 1}},
         "taken"},
        {"a hub that is its own parent",
         {{"controllers", oneController}, {"hubs", {{{"parent", 1}, {"port", 1}}}}},
         nullptr,
         "no parent"},
        {"a loop of two hubs",
         {{"controllers", oneController},
          {"hubs", {{{"parent", 2}, {"port", 1}, {"ports", 4}}, {{"parent", 1}, {"port", 1}, {"ports", 4}}}}},
         nullptr,
         "own ancestor"},
        {"an unknown enumerator", {{"controllers", {{{"enumerator", "PCI"}}}}}, nullptr, "enumerator"},
        {"a disk on a hub that does not exist", nullptr, {{"hub", 3}, {"port", 1}}, "usb needs"},
    };
    for (const Case &c : cases)
    {
        // Fresh for each case, so neither a topology nor a message from the case before can
        // satisfy the checks.
        UsbTopology topology;
        std::string error;
        bool loaded = plat::machine::loadUsbTopology(withUsb(c.usb, c.disk), {0}, &topology, &error);
        if (!*c.error)
        {
            EXPECT_TRUE(loaded) << c.what << ": " << error;
            continue;
        }
        EXPECT_FALSE(loaded) << c.what;
        // Only a fragment of the message is matched, which ties the refusal to its cause and
        // leaves the rest of the wording free to change.
        EXPECT_NE(error.find(c.error), std::string::npos) << c.what << ": " << error;
    }
}

// The listed hub occupies port 1 of the root hub, so the disk without a "usb" key has to land on
// port 2 of hub 0.
TEST(UsbTopology, ADiskWithoutPlacementTakesTheFirstFreeRootPort)
{
    UsbTopology topology;
    std::string error;
    ASSERT_TRUE(plat::machine::loadUsbTopology(
        withUsb({{"hubs", {{{"parent", 0}, {"port", 1}, {"ports", 4}}}}}), {0}, &topology, &error))
        << error;
    // The root hub counts as a hub: one listed entry gives two, with the root at index 0.
    ASSERT_EQ(topology.hubs.size(), 2u);
    // The section lists hubs but no controllers, so this is the default controller's enumerator.
    EXPECT_EQ(topology.controllers[0].enumerator, "USB");
    EXPECT_EQ(topology.hubs[1].tier, 1u);
    ASSERT_NE(topology.placement(0), nullptr);
    EXPECT_EQ(topology.placement(0)->hub, 0);
    EXPECT_EQ(topology.placement(0)->port, 2);
}

} // namespace
