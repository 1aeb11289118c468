// devices: the device tree of the running machine as its programs see it through the
// configuration manager: each node under its parent, with its instance ID, driver key, where it
// sits on a hub, and the interface paths that open it.
#include "pcsim/cli.h"

#include "cfgmgr32.h"
#include "ntddstor.h"
#include "plat/wstr.h"
#include "usbioctl.h"
#include "windows.h"

#include <cstdlib>
#include <string>
#include <vector>

namespace pcsim
{
namespace
{

std::string text(const std::wstring &s)
{
    return plat::wideToUtf8(s);
}

std::wstring property(DEVINST node, ULONG which)
{
    std::vector<wchar_t> buffer(512);
    ULONG bytes = static_cast<ULONG>(buffer.size() * sizeof(wchar_t));
    if (CM_Get_DevNode_Registry_PropertyW(node, which, nullptr, buffer.data(), &bytes, 0) != CR_SUCCESS)
        return {};
    return buffer.data();
}

std::vector<std::wstring> interfaces(const std::wstring &id, const GUID &cls)
{
    std::vector<std::wstring> paths;
    ULONG size = 0;
    std::wstring deviceId = id;
    if (CM_Get_Device_Interface_List_SizeW(&size, const_cast<LPGUID>(&cls), deviceId.data(), 0) !=
            CR_SUCCESS ||
        size < 2)
        return paths;
    std::vector<wchar_t> list(size);
    if (CM_Get_Device_Interface_ListW(const_cast<LPGUID>(&cls), deviceId.data(), list.data(), size, 0) !=
        CR_SUCCESS)
        return paths;
    for (const wchar_t *p = list.data(); *p; p += std::wcslen(p) + 1)
        paths.emplace_back(p);
    return paths;
}

void show(Context &context, DEVINST node, int depth)
{
    wchar_t id[MAX_DEVICE_ID_LEN + 1] = {};
    if (CM_Get_Device_IDW(node, id, MAX_DEVICE_ID_LEN, 0) != CR_SUCCESS)
        return;
    const std::string indent(static_cast<size_t>(depth) * 2, ' ');
    context.out << indent << text(id) << "\n";
    const std::wstring driver = property(node, CM_DRP_DRIVER);
    const std::wstring location = property(node, CM_DRP_LOCATION_INFORMATION);
    context.out << indent << "  enumerator " << text(property(node, CM_DRP_ENUMERATOR_NAME)) << ", class "
                << text(property(node, CM_DRP_CLASS));
    if (!driver.empty())
        context.out << ", driver " << text(driver);
    if (!location.empty())
        context.out << ", " << text(location);
    context.out << "\n";
    for (const GUID *cls : {&GUID_DEVINTERFACE_DISK, &GUID_DEVINTERFACE_USB_HUB})
        for (const std::wstring &path : interfaces(id, *cls))
            context.out << indent << "  interface " << text(path) << "\n";
    DEVINST child = 0;
    for (CONFIGRET r = CM_Get_Child(&child, node, 0); r == CR_SUCCESS; r = CM_Get_Sibling(&child, child, 0))
        show(context, child, depth + 1);
}

} // namespace

int devicesCommand(Context &context)
{
    if (!context.args.empty())
        return usageError(context, "devices takes no arguments");
    setenv("PELMORA_MACHINE", context.machine.c_str(), 1);
    DEVINST root = 0;
    if (CM_Locate_DevNodeW(&root, nullptr, 0) != CR_SUCCESS)
        return failure(context, "the machine is not running");
    show(context, root, 0);
    return kExitOk;
}

} // namespace pcsim
