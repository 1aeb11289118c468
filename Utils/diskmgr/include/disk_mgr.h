// CDiskMgr: the library's list of disks. It joins what the device manager knows of each present
// disk drive with what the virtual disk service knows of it, finds the USB port speed of disks
// behind the USB storage driver, and makes a CDiskDevice of each joined record.
#pragma once

#include "disk_device.h"
#include "public.h"
#include "disk_records.h"
#include "cfgmgr32.h"
#include "setupapi.h"
#include "windows.h"

#include <string>
#include <vector>

// The part of the virtual disk service the disk list asks: the disks with their extents and
// partitions, and a refresh that makes the service read the disks again.
class IQuorVdsDisks
{
  public:
    virtual ~IQuorVdsDisks() = default;
    virtual BOOL initialize() = 0;
    virtual ULONG queryDisks(std::vector<QUOR_DISK_PROP> &disks) = 0;
    // Disks the last query saw but did not list (uninitialised or offline): the device manager
    // counts them as well, and no refresh brings them into the list.
    virtual ULONG unlistedDisks() const
    {
        return 0;
    }
    virtual ULONG refresh() = 0;
};

typedef IQuorVdsDisks *(*QUOR_VDS_FACTORY)();
// The library's one service client: made by the factory on first use and initialised then.
IQuorVdsDisks *QuorVdsDisks();
// Puts a client in place of the library's (NULL: made again on next use) and returns the previous.
IQuorVdsDisks *SetQuorVdsDisks(IQuorVdsDisks *vds);
// How the library's client is made: by default over the library's CQuorVds.
void SetQuorVdsFactory(QUOR_VDS_FACTORY factory);
// Destroys the client the library made (the cache object's destruction does it); one put in
// place by SetQuorVdsDisks stays.
void ReleaseQuorVdsDisks();

#define QUOR_VDS_UNAVAILABLE 0x80000013
#define QUOR_USB_MAX_TIERS 7

struct QUOR_DEVICE_MANAGER_ENTRY
{
    std::wstring instanceId;
    std::wstring enumerator;
    std::wstring physicalObject;
    std::wstring friendlyName;
    std::vector<std::wstring> hardwareIds;
    std::wstring parentDriverKey;
};

struct QUOR_USB_PORT_ENTRY
{
    std::wstring driverKey;
    ULONG speed;
};

class CDiskMgr
{
  public:
    CDiskMgr();
    ~CDiskMgr();
    CDiskMgr(const CDiskMgr &) = delete;
    CDiskMgr &operator=(const CDiskMgr &) = delete;

    ULONG getDiskList(std::vector<CDiskDevice *> &disks);
    ULONG getCurrentDiskList(std::vector<QUOR_DISK_PROP> &disks);
    ULONG getDeviceInfo();
    void setUsbExtraInfo(std::vector<QUOR_DISK_PROP> &disks);
    CDiskDevice *getDiskObject(const CHAR identifier[128]);
    CDiskDevice *add(const QB_DEVICE_INFO *info);
    void trim();
    void trim2();
    void clean();

    ULONG enumUsbStor3(std::vector<QUOR_USB_PORT_ENTRY> &ports);
    BOOL EnumUsbHubs(const std::wstring &hubName, std::vector<QUOR_USB_PORT_ENTRY> &ports, ULONG tier = 1);
    void EnumerateHubPorts(HANDLE hub, ULONG portCount, std::vector<QUOR_USB_PORT_ENTRY> &ports, ULONG tier);
    static BOOL GetRootHubName(HANDLE controller, std::wstring &name);
    static BOOL GetHCDDriverKeyName(HANDLE controller, std::wstring &name);
    static BOOL GetExternalHubName(HANDLE hub, ULONG port, std::wstring &name);
    static BOOL GetDriverKeyName(HANDLE hub, ULONG port, std::wstring &name);
    static BOOL getDeviceParent(DEVINST device, std::wstring &driverKey);
    static BOOL RegistryProperty(HDEVINFO set, PSP_DEVINFO_DATA device, std::vector<std::wstring> &strings);

    std::vector<CDiskDevice *> m_disks;
    std::vector<QUOR_DEVICE_MANAGER_ENTRY> m_devices;
    // Objects trimmed from the list: they may have been handed out, so they live as long as this.
    std::vector<CDiskDevice *> m_parked;
    ULONG m_usbWalks = 0; // USB walks run, for the tests

  private:
    void trimWhere(bool checkDiskNumber);
};
