// The device installer and configuration manager calls over the kernel host's device tree, which
// each call (or each set) fetches afresh over the machine's socket.
#include "cfgmgr32.h"
#include "setupapi.h"
#include "winbase_io.h"

#include "device_link.h"
#include "plat/wstr.h"
#include "regtypes.h"

#include <nlohmann/json.hpp>

#include <cwchar>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace
{

// One device of the host's tree as fetchTree decodes it: each public call works on its own freshly
// decoded vector of these, and nodes refer to each other by number through devInst and parent, so
// no pointers need fixing when the vector moves. A parent of 0 marks a root, which is how
// CM_Locate_DevNodeW finds its default node.
struct Node
{
    DWORD devInst = 0;
    DWORD parent = 0;
    std::wstring id;
    std::vector<std::wstring> hardwareIds;
    std::wstring enumerator, classGuid, className, service, driver, location;
    std::vector<std::pair<std::wstring, std::wstring>> interfaces; // class, path
};

// Formats a GUID in the braced, lower-case form for comparison with the tree's class strings;
// callers compare with equalsNoCase, so the tree's own letter case does not matter. The text is 38
// characters, which with its terminator fits the 40 of the buffer.
std::wstring guidText(const GUID &g)
{
    wchar_t text[40];
    std::swprintf(text, 40, L"{%08x-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x}", g.Data1, g.Data2, g.Data3,
                  g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3], g.Data4[4], g.Data4[5], g.Data4[6],
                  g.Data4[7]);
    return text;
}

// Asks the host for its tree and decodes the JSON reply. On nullopt `error` holds a Win32 code,
// from queryHost or set here; on success it may be left unset, so callers read it only after a
// failure.
std::optional<std::vector<Node>> fetchTree(DWORD &error)
{
    auto payload = plat::win32::queryHost(plat::bridge::wire::Type::DeviceTree, error);
    if (!payload)
        return std::nullopt;
    // With exceptions turned off, malformed text gives a discarded value, which is not an object
    // and so ends in the ERROR_INVALID_DATA below.
    nlohmann::json json = nlohmann::json::parse(*payload, nullptr, false);
    if (!json.is_object() || !json.contains("nodes") || !json["nodes"].is_array())
    {
        error = ERROR_INVALID_DATA;
        return std::nullopt;
    }
    // A missing field and one that is not a string both read as empty, which the property call
    // later reports as CR_NO_SUCH_VALUE.
    auto text = [](const nlohmann::json &j, const char *name) {
        return j.contains(name) && j[name].is_string() ? plat::utf8ToWide(j[name].get<std::string>())
                                                       : std::wstring();
    };
    std::vector<Node> nodes;
    for (const nlohmann::json &j : json["nodes"])
    {
        if (!j.is_object())
            continue;
        Node n;
        // A node without a number gets 0, which withNode refuses to look up.
        n.devInst = j.value("devinst", 0u);
        n.parent = j.value("parent", 0u);
        n.id = text(j, "id");
        n.enumerator = text(j, "enumerator");
        n.classGuid = text(j, "class_guid");
        n.className = text(j, "class");
        n.service = text(j, "service");
        n.driver = text(j, "driver");
        n.location = text(j, "location");
        if (j.contains("hardware_ids") && j["hardware_ids"].is_array())
            for (const nlohmann::json &id : j["hardware_ids"])
                if (id.is_string())
                    n.hardwareIds.push_back(plat::utf8ToWide(id.get<std::string>()));
        if (j.contains("interfaces") && j["interfaces"].is_array())
            for (const nlohmann::json &i : j["interfaces"])
                if (i.is_object())
                    n.interfaces.push_back({text(i, "class"), text(i, "path")});
        nodes.push_back(std::move(n));
    }
    return nodes;
}

// A device information set: the interfaces of one class, as the tree had them.
struct InfoSet
{
    uint32_t magic = 0x53444950; // "PIDS"
    GUID interfaceClass{};
    // Copied out of the tree, since the tree itself is gone once SetupDiGetClassDevsW returns; the
    // set keeps answering from this snapshot whatever changes on the host.
    struct Entry
    {
        std::wstring path;
        DWORD devInst;
        GUID classGuid;
    };
    std::vector<Entry> entries;
};

// Guards the registry of sets, not the contents of a set, which are filled in before it is
// registered.
std::mutex g_setsLock;
std::set<InfoSet *> &liveSets()
{
    static auto *sets = new std::set<InfoSet *>; // used until the process's last moment
    return *sets;
}

// Turns a handle into its set by looking the pointer value up, without dereferencing it: null,
// INVALID_HANDLE_VALUE or a set already destroyed simply is not found and gives null.
InfoSet *setOf(HDEVINFO handle)
{
    std::lock_guard<std::mutex> guard(g_setsLock);
    auto it = liveSets().find(static_cast<InfoSet *>(handle));
    return it == liveSets().end() ? nullptr : *it;
}

// The reverse of guidText. `guid` is written only after all 11 numbers were read, so on failure
// the caller's initial value stays.
bool parseGuid(const std::wstring &text, GUID *guid)
{
    unsigned d[11];
    if (std::swscanf(text.c_str(), L"{%8x-%4x-%4x-%2x%2x-%2x%2x%2x%2x%2x%2x}", &d[0], &d[1], &d[2], &d[3],
                     &d[4], &d[5], &d[6], &d[7], &d[8], &d[9], &d[10]) != 11)
        return false;
    guid->Data1 = d[0];
    guid->Data2 = static_cast<uint16_t>(d[1]);
    guid->Data3 = static_cast<uint16_t>(d[2]);
    // d[3] to d[10] are the eight trailing bytes, in the order guidText prints them.
    for (int i = 0; i < 8; ++i)
        guid->Data4[i] = static_cast<uint8_t>(d[3 + i]);
    return true;
}

// Lets the BOOL calls set the last error and return FALSE in one statement.
BOOL fail(DWORD error)
{
    SetLastError(error);
    return FALSE;
}

// Each CM call sees the tree as it is now.
CONFIGRET withNode(DEVINST devInst, const std::vector<Node> **all, const Node **node,
                   std::vector<Node> &storage)
{
    DWORD error;
    auto tree = fetchTree(error);
    // The Win32 error is dropped here: the CM calls report through CONFIGRET, and any failed fetch
    // becomes the same code.
    if (!tree)
        return CR_NO_CM_SERVICES;
    // The tree moves into the caller's storage because `*all` and `*node` point into it; they are
    // valid as long as the caller keeps that vector alive and unchanged.
    storage = std::move(*tree);
    *all = &storage;
    // 0 is refused even if a node carries it, as it stands for "no device" in parent links and in
    // nodes sent without a number.
    for (const Node &n : storage)
        if (n.devInst == devInst && devInst != 0)
        {
            *node = &n;
            return CR_SUCCESS;
        }
    return CR_INVALID_DEVNODE;
}

} // namespace

// Builds a set with one entry for each interface of the class, in tree order, and registers it so
// that later calls accept the handle. A class without interfaces still gives a valid, empty set,
// whose enumeration ends at index 0. Failure is INVALID_HANDLE_VALUE, not null.
HDEVINFO WINAPI SetupDiGetClassDevsW(const GUID *ClassGuid, PCWSTR Enumerator, HWND, DWORD Flags)
{
    if (!ClassGuid)
    {
        SetLastError(ERROR_INVALID_PARAMETER);
        return INVALID_HANDLE_VALUE;
    }
    // Only queries by interface class are served: an enumerator, a missing DIGCF_DEVICEINTERFACE
    // or any flag besides these two is refused before the host is asked. DIGCF_PRESENT is accepted
    // and does not change the selection.
    if (Enumerator || !(Flags & DIGCF_DEVICEINTERFACE) || (Flags & ~(DIGCF_DEVICEINTERFACE | DIGCF_PRESENT)))
    {
        SetLastError(ERROR_INVALID_FLAGS);
        return INVALID_HANDLE_VALUE;
    }
    DWORD error;
    auto tree = fetchTree(error);
    if (!tree)
    {
        SetLastError(error);
        return INVALID_HANDLE_VALUE;
    }
    // The handle is this pointer; SetupDiDestroyDeviceInfoList frees it.
    auto set = new InfoSet;
    set->interfaceClass = *ClassGuid;
    const std::wstring wanted = guidText(*ClassGuid);
    for (const Node &n : *tree)
        for (const auto &[cls, path] : n.interfaces)
            if (plat::equalsNoCase(cls, wanted))
            {
                // Stays all zero when the node's class text is empty or does not parse; the
                // interface is listed all the same.
                GUID classGuid{};
                parseGuid(n.classGuid, &classGuid);
                set->entries.push_back({path, n.devInst, classGuid});
            }
    {
        std::lock_guard<std::mutex> guard(g_setsLock);
        liveSets().insert(set);
    }
    SetLastError(ERROR_SUCCESS);
    return set;
}

// Hands out the set's entries by index. The caller raises MemberIndex from 0 until
// ERROR_NO_MORE_ITEMS, then passes each record to SetupDiGetDeviceInterfaceDetailW.
BOOL WINAPI SetupDiEnumDeviceInterfaces(HDEVINFO DeviceInfoSet, PSP_DEVINFO_DATA DeviceInfoData,
                                        const GUID *InterfaceClassGuid, DWORD MemberIndex,
                                        PSP_DEVICE_INTERFACE_DATA DeviceInterfaceData)
{
    InfoSet *set = setOf(DeviceInfoSet);
    if (!set)
        return fail(ERROR_INVALID_HANDLE);
    if (!InterfaceClassGuid || !DeviceInterfaceData || DeviceInfoData)
        return fail(ERROR_INVALID_PARAMETER);
    if (DeviceInterfaceData->cbSize != sizeof(SP_DEVICE_INTERFACE_DATA))
        return fail(ERROR_INVALID_USER_BUFFER);
    // A class other than the set's own looks like an empty list, not like a bad parameter.
    if (!IsEqualGUID(*InterfaceClassGuid, set->interfaceClass) || MemberIndex >= set->entries.size())
        return fail(ERROR_NO_MORE_ITEMS);
    DeviceInterfaceData->InterfaceClassGuid = set->interfaceClass;
    DeviceInterfaceData->Flags = SPINT_ACTIVE;
    // Ties the record to its entry for the detail call. Counting from 1 keeps a zeroed record,
    // never filled by an enumeration, from passing as entry 0: index 0 is stored as 1, index 2 as
    // 3.
    DeviceInterfaceData->Reserved = MemberIndex + 1;
    SetLastError(ERROR_SUCCESS);
    return TRUE;
}

// Meant to be called twice: first with a null buffer and size 0, which fails with
// ERROR_INSUFFICIENT_BUFFER but reports the size, then with a buffer of that size. The structure
// checks come first, so a malformed call writes no output.
BOOL WINAPI SetupDiGetDeviceInterfaceDetailW(HDEVINFO DeviceInfoSet,
                                             PSP_DEVICE_INTERFACE_DATA DeviceInterfaceData,
                                             PSP_DEVICE_INTERFACE_DETAIL_DATA_W DeviceInterfaceDetailData,
                                             DWORD DeviceInterfaceDetailDataSize, PDWORD RequiredSize,
                                             PSP_DEVINFO_DATA DeviceInfoData)
{
    InfoSet *set = setOf(DeviceInfoSet);
    if (!set)
        return fail(ERROR_INVALID_HANDLE);
    if (!DeviceInterfaceData || DeviceInterfaceData->cbSize != sizeof(SP_DEVICE_INTERFACE_DATA))
        return fail(ERROR_INVALID_USER_BUFFER);
    // Undoes the numbering of the enumeration: 1 to entries.size() are valid. The record must be
    // used with the set it came from, since the number alone is checked.
    const ULONG_PTR member = DeviceInterfaceData->Reserved;
    if (member < 1 || member > set->entries.size())
        return fail(ERROR_INVALID_PARAMETER);
    if (DeviceInfoData && DeviceInfoData->cbSize != sizeof(SP_DEVINFO_DATA))
        return fail(ERROR_INVALID_USER_BUFFER);
    if (DeviceInterfaceDetailData)
    {
        // cbSize is the size of the fixed structure, not of the whole buffer; the buffer's real
        // size comes in the separate parameter, and must hold at least that structure.
        if (DeviceInterfaceDetailData->cbSize != sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W) ||
            DeviceInterfaceDetailDataSize < sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W))
            return fail(ERROR_INVALID_USER_BUFFER);
    }
    else if (DeviceInterfaceDetailDataSize != 0)
        return fail(ERROR_INVALID_USER_BUFFER);
    const InfoSet::Entry &entry = set->entries[member - 1];
    // In bytes: the header up to DevicePath, then the path and its terminator. A path of 10
    // characters needs the offset plus 11 * sizeof(WCHAR).
    const DWORD needed = static_cast<DWORD>(offsetof(SP_DEVICE_INTERFACE_DETAIL_DATA_W, DevicePath) +
                                            (entry.path.size() + 1) * sizeof(WCHAR));
    // Both this and the device data below are filled before the size check, so the sizing call
    // gets them although it fails.
    if (RequiredSize)
        *RequiredSize = needed;
    if (DeviceInfoData)
    {
        DeviceInfoData->ClassGuid = entry.classGuid;
        DeviceInfoData->DevInst = entry.devInst;
        DeviceInfoData->Reserved = member;
    }
    if (!DeviceInterfaceDetailData || DeviceInterfaceDetailDataSize < needed)
        return fail(ERROR_INSUFFICIENT_BUFFER);
    std::wmemcpy(DeviceInterfaceDetailData->DevicePath, entry.path.c_str(), entry.path.size() + 1);
    SetLastError(ERROR_SUCCESS);
    return TRUE;
}

// Frees the set and makes its handle unknown to the other calls.
BOOL WINAPI SetupDiDestroyDeviceInfoList(HDEVINFO DeviceInfoSet)
{
    InfoSet *set = nullptr;
    {
        std::lock_guard<std::mutex> guard(g_setsLock);
        auto it = liveSets().find(static_cast<InfoSet *>(DeviceInfoSet));
        if (it != liveSets().end())
        {
            set = *it;
            // Unregistered under the lock before it is deleted, so of two calls with the same
            // handle one finds the set and the other gets ERROR_INVALID_HANDLE.
            liveSets().erase(it);
        }
    }
    if (!set)
        return fail(ERROR_INVALID_HANDLE);
    delete set;
    return TRUE;
}

// Finds a device's number by its ID, without regard to case. `*pdnDevInst` is 0 after any failure
// past the null check.
CONFIGRET WINAPI CM_Locate_DevNodeW(PDEVINST pdnDevInst, DEVINSTID_W pDeviceID, ULONG ulFlags)
{
    if (!pdnDevInst)
        return CR_INVALID_POINTER;
    *pdnDevInst = 0;
    if (ulFlags)
        return CR_INVALID_FLAG;
    DWORD error;
    auto tree = fetchTree(error);
    if (!tree)
        return CR_NO_CM_SERVICES;
    // Without an ID, or with an empty one, the first node that has no parent is the answer: the
    // root of the tree.
    for (const Node &n : *tree)
        if ((!pDeviceID || !*pDeviceID) ? n.parent == 0 : plat::equalsNoCase(n.id, pDeviceID))
        {
            *pdnDevInst = n.devInst;
            return CR_SUCCESS;
        }
    return CR_NO_SUCH_DEVNODE;
}

namespace
{
// The first node after `from` (or the first of all) whose parent is `parent`.
CONFIGRET nextChild(PDEVINST result, DEVINST node, bool sibling, ULONG flags)
{
    if (!result)
        return CR_INVALID_POINTER;
    *result = 0;
    if (flags)
        return CR_INVALID_FLAG;
    // Declared here so that the nodes `all` and `self` point to outlive the search.
    std::vector<Node> storage;
    const std::vector<Node> *all = nullptr;
    const Node *self = nullptr;
    CONFIGRET status = withNode(node, &all, &self, storage);
    if (status != CR_SUCCESS)
        return status;
    // A child search looks for nodes under this one, a sibling search for nodes under the same
    // parent.
    const DWORD parent = sibling ? self->parent : self->devInst;
    // Roots have no siblings, even if the tree holds several nodes with parent 0.
    if (sibling && !parent)
        return CR_NO_SUCH_DEVNODE;
    // Siblings count only after the node itself, children from the start. With nodes 1 (parent 0),
    // 2 and 3 (both parent 1), the child of 1 is 2, the sibling of 2 is 3, and 3 has none. A walk
    // by repeated calls therefore relies on the host listing nodes in the same order each time.
    bool past = !sibling;
    for (const Node &n : *all)
    {
        if (sibling && n.devInst == self->devInst)
        {
            past = true;
            continue;
        }
        if (past && n.parent == parent)
        {
            *result = n.devInst;
            return CR_SUCCESS;
        }
    }
    return CR_NO_SUCH_DEVNODE;
}
} // namespace

CONFIGRET WINAPI CM_Get_Child(PDEVINST pdnDevInst, DEVINST dnDevInst, ULONG ulFlags)
{
    return nextChild(pdnDevInst, dnDevInst, false, ulFlags);
}

CONFIGRET WINAPI CM_Get_Sibling(PDEVINST pdnDevInst, DEVINST dnDevInst, ULONG ulFlags)
{
    return nextChild(pdnDevInst, dnDevInst, true, ulFlags);
}

CONFIGRET WINAPI CM_Get_Parent(PDEVINST pdnDevInst, DEVINST dnDevInst, ULONG ulFlags)
{
    if (!pdnDevInst)
        return CR_INVALID_POINTER;
    *pdnDevInst = 0;
    if (ulFlags)
        return CR_INVALID_FLAG;
    std::vector<Node> storage;
    const std::vector<Node> *all = nullptr;
    const Node *node = nullptr;
    CONFIGRET result = withNode(dnDevInst, &all, &node, storage);
    if (result != CR_SUCCESS)
        return result;
    // A root is a valid node, but has nothing above it to return.
    if (!node->parent)
        return CR_NO_SUCH_DEVNODE;
    *pdnDevInst = node->parent;
    return CR_SUCCESS;
}

CONFIGRET WINAPI CM_Get_Device_IDW(DEVINST dnDevInst, PWSTR Buffer, ULONG BufferLen, ULONG ulFlags)
{
    if (!Buffer)
        return CR_INVALID_POINTER;
    if (ulFlags)
        return CR_INVALID_FLAG;
    std::vector<Node> storage;
    const std::vector<Node> *all = nullptr;
    const Node *node = nullptr;
    CONFIGRET result = withNode(dnDevInst, &all, &node, storage);
    if (result != CR_SUCCESS)
        return result;
    // Lengths are in characters, and the terminator is not required to fit: an ID of 5 characters
    // fails with room for 4, is copied unterminated with room for 5, and is terminated with room
    // for 6.
    if (node->id.size() > BufferLen)
        return CR_BUFFER_SMALL;
    std::wmemcpy(Buffer, node->id.data(), node->id.size());
    if (node->id.size() < BufferLen)
        Buffer[node->id.size()] = L'\0';
    return CR_SUCCESS;
}

namespace
{

// The list of interface paths of a class (for one device ID, or all), each terminated, and the
// list's own terminator.
CONFIGRET interfaceList(LPGUID interfaceClass, DEVINSTID_W deviceId, ULONG flags, std::wstring *list)
{
    if (!interfaceClass)
        return CR_INVALID_POINTER;
    if (flags & ~CM_GET_DEVICE_INTERFACE_LIST_ALL_DEVICES)
        return CR_INVALID_FLAG;
    DWORD error;
    auto tree = fetchTree(error);
    if (!tree)
        return CR_NO_CM_SERVICES;
    const std::wstring wanted = guidText(*interfaceClass);
    // Without a device ID there is nothing to look up, so an empty result is a success. With one,
    // a device that exists but has no such interface also succeeds; only an unknown ID is an
    // error.
    bool found = !deviceId || !*deviceId;
    list->clear();
    for (const Node &n : *tree)
    {
        if (deviceId && *deviceId)
        {
            if (!plat::equalsNoCase(n.id, deviceId))
                continue;
            found = true;
        }
        for (const auto &[cls, path] : n.interfaces)
            if (plat::equalsNoCase(cls, wanted))
                list->append(path).push_back(L'\0');
    }
    if (!found)
        return CR_INVALID_DEVICE_ID;
    // Paths "ab" and "c" give 3 + 2 + 1 = 6 characters. A list without paths is this one
    // terminator, so its size is 1, not 0.
    list->push_back(L'\0');
    return CR_SUCCESS;
}

} // namespace

// Builds the whole list just to count it, in characters with all terminators, so the result is
// what CM_Get_Device_Interface_ListW needs as BufferLen.
CONFIGRET WINAPI CM_Get_Device_Interface_List_SizeW(PULONG pulLen, LPGUID InterfaceClassGuid,
                                                    DEVINSTID_W pDeviceID, ULONG ulFlags)
{
    if (!pulLen)
        return CR_INVALID_POINTER;
    *pulLen = 0;
    std::wstring list;
    CONFIGRET result = interfaceList(InterfaceClassGuid, pDeviceID, ulFlags, &list);
    if (result == CR_SUCCESS)
        *pulLen = static_cast<ULONG>(list.size());
    return result;
}

CONFIGRET WINAPI CM_Get_Device_Interface_ListW(LPGUID InterfaceClassGuid, DEVINSTID_W pDeviceID,
                                               PZZWSTR Buffer, ULONG BufferLen, ULONG ulFlags)
{
    if (!Buffer || BufferLen == 0)
        return CR_INVALID_POINTER;
    std::wstring list;
    CONFIGRET result = interfaceList(InterfaceClassGuid, pDeviceID, ulFlags, &list);
    if (result != CR_SUCCESS)
        return result;
    // The list is fetched anew here, so it may have grown since its size was asked for; the caller
    // then asks for the size again. Nothing is copied in part.
    if (list.size() > BufferLen)
        return CR_BUFFER_SMALL;
    std::wmemcpy(Buffer, list.data(), list.size());
    return CR_SUCCESS;
}

CONFIGRET WINAPI CM_Get_DevNode_Registry_PropertyW(DEVINST dnDevInst, ULONG ulProperty, PULONG pulRegDataType,
                                                   PVOID Buffer, PULONG pulLength, ULONG ulFlags)
{
    // A null buffer is allowed with length 0, to ask for the size.
    if (!pulLength || (!Buffer && *pulLength))
        return CR_INVALID_POINTER;
    if (ulFlags)
        return CR_INVALID_FLAG;
    std::vector<Node> storage;
    const std::vector<Node> *all = nullptr;
    const Node *node = nullptr;
    CONFIGRET result = withNode(dnDevInst, &all, &node, storage);
    if (result != CR_SUCCESS)
        return result;
    std::wstring data;
    ULONG type = REG_SZ;
    switch (ulProperty)
    {
    case CM_DRP_DRIVER:
        data = node->driver;
        break;
    case CM_DRP_CLASSGUID:
        data = node->classGuid;
        break;
    case CM_DRP_CLASS:
        data = node->className;
        break;
    case CM_DRP_SERVICE:
        data = node->service;
        break;
    case CM_DRP_ENUMERATOR_NAME:
        data = node->enumerator;
        break;
    case CM_DRP_LOCATION_INFORMATION:
        data = node->location;
        break;
    case CM_DRP_HARDWAREID:
        type = REG_MULTI_SZ;
        // Each ID gets its own terminator here; the one added after the switch closes the list.
        for (const std::wstring &id : node->hardwareIds)
            data.append(id).push_back(L'\0');
        break;
    default:
        // 0 and codes above 0x25 are invalid; the codes in between that have no case above are
        // reported as having no value.
        if (ulProperty == 0 || ulProperty > 0x25)
            return CR_INVALID_PROPERTY;
        return CR_NO_SUCH_VALUE;
    }
    if (data.empty())
        return CR_NO_SUCH_VALUE;
    // Ends a single string, or the list of hardware IDs.
    data.push_back(L'\0');
    const ULONG bytes = static_cast<ULONG>(data.size() * sizeof(WCHAR));
    // Set before the size check, so a caller asking for the size learns the type as well.
    if (pulRegDataType)
        *pulRegDataType = type;
    // Sizes are in bytes here, unlike the ID and list calls. As `bytes` is above 0, a null buffer
    // with its length of 0 returns here and does not reach the copy.
    if (*pulLength < bytes)
    {
        *pulLength = bytes;
        return CR_BUFFER_SMALL;
    }
    std::memcpy(Buffer, data.data(), bytes);
    *pulLength = bytes;
    return CR_SUCCESS;
}
