// The USB side of a machine: host controllers with their root hubs, external hubs, and where each
// USB disk is plugged in. machine.json keeps it as
//
//   "usb": { "controllers": [ { "enumerator": "USB", "ports": 4 } ],
//            "hubs": [ { "parent": 0, "port": 2, "ports": 4 } ] }
//
// and each USB disk's entry of "disks" as "usb": { "hub": 1, "port": 3, "vid": 1921, "pid": 21889,
// "speed": 2 }. Hubs are numbered root hubs first (hub k is the root hub of controller k), then the
// external hubs in their listed order; "parent" is a hub number, "speed" a USB_DEVICE_SPEED. The
// enumerator ("USB" or "NUSB3") names the controller's devices below it. A hub may carry the test
// knobs "node_type" (1: it says it is a composite parent) and "capabilities" (false: it refuses
// the capabilities request). Without "usb" a machine has one controller ("USB", 4 ports); a USB
// disk without "usb" takes the next free port of the first root hub.
#pragma once

#include "plat/machine/folder.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace plat::machine
{

constexpr unsigned kMaxExternalHubTiers = 5;

struct UsbHub
{
    int controller = -1; // root hubs: their controller; external hubs: the controller above them
    int parent = -1;     // external hubs: the hub they are plugged into
    uint8_t port = 0;    // and its port
    uint8_t ports = 4;
    unsigned tier = 0; // 0 for a root hub
    uint32_t nodeType = 0;
    bool capabilities = true;
    uint16_t vid = 0x05E3, pid = 0x0610; // external hubs
    bool root() const
    {
        return parent < 0;
    }
};

struct UsbController
{
    std::string enumerator = "USB";
    uint8_t ports = 4;
};

struct UsbPlacement
{
    size_t disk = 0; // index in machine.json's disks
    int hub = 0;
    uint8_t port = 1;
    uint16_t vid = 0x0781, pid = 0x5581;
    uint8_t speed = 2;
};

struct UsbTopology
{
    std::vector<UsbController> controllers;
    std::vector<UsbHub> hubs;
    std::vector<UsbPlacement> disks;

    // Where a disk is plugged in, or null for a disk that is not on USB.
    const UsbPlacement *placement(size_t disk) const;
};

// The topology of a config whose USB disks are `usbDisks` (indexes into config.disks), checked as a
// tree: ports in range and each taken once, parents that exist, no loop, at most five tiers of
// external hubs. False with a message naming the field otherwise.
bool loadUsbTopology(const MachineConfig &config, const std::vector<size_t> &usbDisks, UsbTopology *topology,
                     std::string *error);

// The "usb" entry machine creation gives a new USB disk: the next free port of the first root hub.
nlohmann::json defaultUsbPlacement(const MachineConfig &config, size_t disk);

} // namespace plat::machine
