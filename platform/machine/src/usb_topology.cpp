#include "plat/machine/usb_topology.h"

#include <set>

namespace plat::machine
{
namespace
{
bool fail(std::string *error, std::string message)
{
    if (error)
        *error = "machine.json: usb: " + std::move(message);
    return false;
}

bool readNumber(const nlohmann::json &object, const char *name, uint64_t max, uint64_t *out)
{
    if (!object.contains(name))
        return true;
    const nlohmann::json &v = object[name];
    if (!v.is_number_integer() || v.get<int64_t>() < 0 || v.get<uint64_t>() > max)
        return false;
    *out = v.get<uint64_t>();
    return true;
}

bool readHubKnobs(const nlohmann::json &entry, UsbHub &hub)
{
    uint64_t v = hub.nodeType;
    if (!readNumber(entry, "node_type", 1, &v))
        return false;
    hub.nodeType = static_cast<uint32_t>(v);
    if (entry.contains("capabilities"))
    {
        if (!entry["capabilities"].is_boolean())
            return false;
        hub.capabilities = entry["capabilities"].get<bool>();
    }
    return true;
}

std::vector<UsbController> controllersOf(const MachineConfig &config)
{
    if (!config.usb.is_object() || !config.usb.contains("controllers"))
        return {UsbController{}};
    return {};
}
} // namespace

const UsbPlacement *UsbTopology::placement(size_t disk) const
{
    for (const UsbPlacement &p : disks)
        if (p.disk == disk)
            return &p;
    return nullptr;
}

bool loadUsbTopology(const MachineConfig &config, const std::vector<size_t> &usbDisks, UsbTopology *topology,
                     std::string *error)
{
    UsbTopology t;
    t.controllers = controllersOf(config);
    const nlohmann::json &usb = config.usb;
    if (!usb.is_null() && !usb.is_object())
        return fail(error, "not an object");
    std::vector<nlohmann::json> hubEntries;
    if (usb.is_object())
    {
        if (usb.contains("controllers"))
        {
            if (!usb["controllers"].is_array() || usb["controllers"].empty())
                return fail(error, "controllers must be a list of at least one controller");
            for (const nlohmann::json &c : usb["controllers"])
            {
                UsbController controller;
                uint64_t ports = controller.ports;
                if (!c.is_object() || !readNumber(c, "ports", 255, &ports) || ports == 0)
                    return fail(error, "a controller needs \"ports\" from 1 to 255");
                controller.ports = static_cast<uint8_t>(ports);
                if (c.contains("enumerator"))
                {
                    if (!c["enumerator"].is_string() ||
                        (c["enumerator"] != "USB" && c["enumerator"] != "NUSB3"))
                        return fail(error, "a controller's enumerator is \"USB\" or \"NUSB3\"");
                    controller.enumerator = c["enumerator"].get<std::string>();
                }
                t.controllers.push_back(controller);
                UsbHub root;
                root.controller = static_cast<int>(t.controllers.size() - 1);
                root.ports = controller.ports;
                if (!readHubKnobs(c, root))
                    return fail(error, "a controller's node_type is 0 or 1 and capabilities true or false");
                t.hubs.push_back(root);
            }
        }
        if (usb.contains("hubs"))
        {
            if (!usb["hubs"].is_array())
                return fail(error, "hubs must be a list");
            for (const nlohmann::json &h : usb["hubs"])
                hubEntries.push_back(h);
        }
    }
    if (t.hubs.empty())
        for (size_t c = 0; c < t.controllers.size(); ++c)
        {
            UsbHub root;
            root.controller = static_cast<int>(c);
            root.ports = t.controllers[c].ports;
            t.hubs.push_back(root);
        }
    const size_t roots = t.hubs.size();
    for (const nlohmann::json &h : hubEntries)
    {
        UsbHub hub;
        uint64_t parent = 0, port = 0, ports = hub.ports, vid = hub.vid, pid = hub.pid;
        if (!h.is_object() || !h.contains("parent") || !h.contains("port") ||
            !readNumber(h, "parent", 1000, &parent) || !readNumber(h, "port", 255, &port) ||
            !readNumber(h, "ports", 255, &ports) || ports == 0 || !readNumber(h, "vid", 0xFFFF, &vid) ||
            !readNumber(h, "pid", 0xFFFF, &pid) || !readHubKnobs(h, hub))
            return fail(error, "a hub needs \"parent\" (a hub number), \"port\" and \"ports\" from 1 to 255");
        hub.parent = static_cast<int>(parent);
        hub.port = static_cast<uint8_t>(port);
        hub.ports = static_cast<uint8_t>(ports);
        hub.vid = static_cast<uint16_t>(vid);
        hub.pid = static_cast<uint16_t>(pid);
        t.hubs.push_back(hub);
    }
    // Parents, tiers and loops: follow each hub up to its root.
    for (size_t i = roots; i < t.hubs.size(); ++i)
    {
        UsbHub &hub = t.hubs[i];
        if (hub.parent < 0 || static_cast<size_t>(hub.parent) >= t.hubs.size() ||
            hub.parent == static_cast<int>(i))
            return fail(error,
                        "hub " + std::to_string(i) + " has no parent hub " + std::to_string(hub.parent));
        unsigned tier = 0;
        int at = static_cast<int>(i);
        std::set<int> seen;
        while (!t.hubs[at].root())
        {
            if (!seen.insert(at).second)
                return fail(error, "hub " + std::to_string(i) + " is its own ancestor");
            ++tier;
            at = t.hubs[at].parent;
        }
        if (tier > kMaxExternalHubTiers)
            return fail(error, "hub " + std::to_string(i) + " is nested more than five hubs deep");
        hub.tier = tier;
        hub.controller = t.hubs[at].controller;
    }
    std::set<std::pair<int, int>> taken;
    auto takePort = [&](int hub, unsigned port, const std::string &what) {
        if (port < 1 || port > t.hubs[hub].ports)
            return fail(error, what + " is on port " + std::to_string(port) + " of hub " +
                                   std::to_string(hub) + ", which has ports 1 to " +
                                   std::to_string(t.hubs[hub].ports));
        if (!taken.insert({hub, static_cast<int>(port)}).second)
            return fail(error, what + " takes port " + std::to_string(port) + " of hub " +
                                   std::to_string(hub) + ", which is taken");
        return true;
    };
    for (size_t i = roots; i < t.hubs.size(); ++i)
        if (!takePort(t.hubs[i].parent, t.hubs[i].port, "hub " + std::to_string(i)))
            return false;
    for (size_t disk : usbDisks)
    {
        UsbPlacement p;
        p.disk = disk;
        const nlohmann::json *entry =
            disk < config.disks.size() && config.disks[disk].is_object() && config.disks[disk].contains("usb")
                ? &config.disks[disk]["usb"]
                : nullptr;
        if (entry)
        {
            uint64_t hub = 0, port = 1, vid = p.vid, pid = p.pid, speed = p.speed;
            if (!entry->is_object() || !readNumber(*entry, "hub", t.hubs.size() - 1, &hub) ||
                !readNumber(*entry, "port", 255, &port) || !readNumber(*entry, "vid", 0xFFFF, &vid) ||
                !readNumber(*entry, "pid", 0xFFFF, &pid) || !readNumber(*entry, "speed", 3, &speed))
                return fail(error,
                            "disk " + std::to_string(disk) +
                                ": usb needs \"hub\" (a hub number), \"port\", and may give vid, pid and "
                                "speed (0 to 3)");
            p.hub = static_cast<int>(hub);
            p.port = static_cast<uint8_t>(port);
            p.vid = static_cast<uint16_t>(vid);
            p.pid = static_cast<uint16_t>(pid);
            p.speed = static_cast<uint8_t>(speed);
        }
        else
        {
            unsigned port = 1;
            while (taken.count({0, static_cast<int>(port)}))
                ++port;
            p.port = static_cast<uint8_t>(port);
        }
        if (!takePort(p.hub, p.port, "disk " + std::to_string(disk)))
            return false;
        t.disks.push_back(p);
    }
    *topology = std::move(t);
    return true;
}

nlohmann::json defaultUsbPlacement(const MachineConfig &config, size_t disk)
{
    std::set<unsigned> used;
    for (size_t i = 0; i < config.disks.size(); ++i)
        if (i != disk && config.disks[i].is_object() && config.disks[i].contains("usb") &&
            config.disks[i]["usb"].is_object() && config.disks[i]["usb"].value("hub", 0) == 0)
            used.insert(config.disks[i]["usb"].value("port", 0u));
    if (config.usb.is_object() && config.usb.contains("hubs") && config.usb["hubs"].is_array())
        for (const nlohmann::json &h : config.usb["hubs"])
            if (h.is_object() && h.value("parent", -1) == 0)
                used.insert(h.value("port", 0u));
    unsigned port = 1;
    while (used.count(port))
        ++port;
    return {{"hub", 0},
            {"port", port},
            {"vid", 0x0781},
            {"pid", 0x5581 + static_cast<unsigned>(disk)},
            {"speed", 2}};
}

} // namespace plat::machine
