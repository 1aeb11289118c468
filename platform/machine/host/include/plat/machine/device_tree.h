// The device tree of a booted machine, as the PnP manager of Windows shows it: the root, the
// storage controllers, the USB host controllers with their root hubs, external hubs, a USB device
// node above each USB disk, and the disks the PnP manager built. Present devices only.
//
// Each node has an instance ID, hardware IDs, an enumerator, a parent and a driver key
// ("{class GUID}\NNNN"), which the registry keeps under SYSTEM\CurrentControlSet\Enum\<instance
// ID> ("Driver"), so a node keeps its key across restarts. Disks expose GUID_DEVINTERFACE_DISK,
// hubs GUID_DEVINTERFACE_USB_HUB; an interface's path ("\\?\" + the instance ID with '#' for '\',
// lower case, + "#{class}") is a link to its device. Hubs are devices of the hub driver and answer
// the hub requests of usbioctl.h from the machine's USB topology.
//
// Volumes: a volume device (\Device\HarddiskVolumeN) for every recognised partition of an MBR
// disk and every basic data partition of a GPT disk, linked as its drive letter. Letters live in
// SYSTEM\MountedDevices ("\DosDevices\X:", the disk signature and the partition's offset, or
// "DMIO:ID:" and the GPT partition's GUID); a new volume gets C: when it is the active
// partition of the system disk (disk 0), else the first free letter from D:. A volume answers
// IOCTL_STORAGE_GET_DEVICE_NUMBER with its disk and partition number.
#pragma once

#include "ntddk.h"
#include "plat/machine/usb_topology.h"
#include "plat/storage/pnp_manager.h"
#include "plat/storage/scsi_disk.h"

#include <memory>
#include <string>
#include <vector>

namespace plat::machine
{

struct TreeInterface
{
    std::wstring classGuid; // "{53f56307-...}", lower case
    std::wstring path;      // "\\?\..."
};

struct TreeNode
{
    ULONG devInst = 0;
    ULONG parent = 0; // 0 for the root
    std::wstring instanceId;
    std::vector<std::wstring> hardwareIds;
    std::wstring enumerator;
    std::wstring classGuid;
    std::wstring className;
    std::wstring service;
    std::wstring description;
    std::wstring driverKey;
    std::vector<TreeInterface> interfaces;
    int hub = -1;  // a hub: its number in the topology
    int port = 0;  // a node on a hub: the port
    int disk = -1; // a disk or its USB device node: the machine's disk index
    LONG diskNumber = -1;
};

struct VolumeInfo
{
    wchar_t letter = 0;
    ULONG diskNumber = 0;
    ULONG partitionNumber = 0;
    std::wstring deviceName;
};

class DeviceTree
{
  public:
    DeviceTree();
    // Deletes every device and link it made.
    ~DeviceTree();
    DeviceTree(const DeviceTree &) = delete;
    DeviceTree &operator=(const DeviceTree &) = delete;

    // After the PnP manager built the disks' nodes. False with a message when the kernel refuses
    // a device or a link (nothing is left made then).
    bool build(const UsbTopology &topology, const std::vector<plat::storage::ScsiDisk *> &disks,
               plat::storage::PnpManager &pnp, std::string *error);

    const std::vector<TreeNode> &nodes() const
    {
        return nodes_;
    }
    const std::vector<VolumeInfo> &volumes() const
    {
        return volumes_;
    }
    // The tree as the bridge hands it to programs (UTF-8 JSON).
    std::string toJson() const;

    struct Hubs;

  private:
    void teardown();

    std::vector<TreeNode> nodes_;
    std::vector<VolumeInfo> volumes_;
    UsbTopology topology_;
    std::unique_ptr<Hubs> kernel_;
};

} // namespace plat::machine
