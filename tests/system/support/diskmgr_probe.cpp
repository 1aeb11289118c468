// A program on the simulated PC built on the disk manager's classes. Each argument is a command:
//   bind          binds the driver control library and prints the driver's device records
//   name:N:BUS    names disk N (bus type number BUS) from its own INQUIRY answers
//   status        reads the service's status record
//   send          sends "1NVCSTART" to the service
#include "disk_device.h"
#include "quor_drv_if.h"
#include "quor_svc_cli.h"

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace
{

std::string narrow(const std::wstring &text)
{
    return std::string(text.begin(), text.end());
}

void bind()
{
    CQuorDrvIf drv;
    BOOL bound = drv.initialize();
    std::printf("bind %d\n", bound ? 1 : 0);
    if (!bound)
        return;
    std::vector<QB_DEVICE_INFO> devices(32);
    ULONG count = 32;
    if (!drv.QDRV_get_devices_info(devices.data(), &count))
        return;
    for (ULONG i = 0; i < count && i < 32; ++i)
    {
        std::string identifier(devices[i].identifier,
                               strnlen(devices[i].identifier, sizeof(devices[i].identifier)));
        std::printf("record %s\n", identifier.c_str());
    }
}

void name(int disk, ULONG bus)
{
    std::wstring driveName = L"\\\\?\\PhysicalDrive" + std::to_wstring(disk);
    std::wstring address = L"Port0Path0Target" + std::to_wstring(disk) + L"Lun0";
    std::wstring object = L"\\Device\\0000003" + std::to_wstring(disk);
    std::wstring path =
        L"\\\\?\\scsi#disk#" + std::to_wstring(disk) + L"#{53f56307-b6bf-11d0-94f2-00a0c91efb8b}";
    VDS_DISK_PROP vds{};
    vds.pwszName = driveName.data();
    vds.pwszDiskAddress = address.data();
    vds.pwszDevicePath = path.data();
    vds.BusType = decltype(vds.BusType)(bus);
    vds.ulBytesPerSector = 512;
    QUOR_DISK_PROP prop;
    prop.setDiskProp(vds);
    prop.setPhysicalObjectName(object.c_str());
    CDiskDevice device(&prop);
    std::printf("name %d %s\n", disk, narrow(device.getQuorId()).c_str());
}

} // namespace

int main(int argc, char **argv)
{
    for (int i = 1; i < argc; ++i)
    {
        std::string command = argv[i];
        if (command == "bind")
            bind();
        else if (command.rfind("name:", 0) == 0)
        {
            int disk = std::atoi(command.c_str() + 5);
            size_t colon = command.find(':', 5);
            ULONG bus =
                colon == std::string::npos ? QUOR_BUS_SATA : ULONG(std::atoi(command.c_str() + colon + 1));
            name(disk, bus);
        }
        else if (command == "status")
        {
            static QUOR_INFO_VIEW record;
            ULONG result = CQuorSvcCli::loadDevicesInfo(&record);
            std::printf("status 0x%lx %.4s\n", static_cast<unsigned long>(result), record.magic);
        }
        else if (command == "send")
            std::printf("send %d\n", CQuorSvcCli::SendMessageToService("1NVCSTART", 10) ? 1 : 0);
        else
        {
            std::printf("unknown command %s\n", command.c_str());
            return 2;
        }
    }
    return 0;
}
