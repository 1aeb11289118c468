/*
 * Asks Windows about disks and USB hubs and links a disk to the hub port it hangs on. The
 * enumerator walks the present disk interfaces; the other classes hold one device handle and send
 * it control requests, returning a Win32 error code and checking the length of most answers before
 * accepting them. For the USB link, a disk finds its device node by matching device numbers over
 * the enumerator, climbs the device tree to the nearest hub, and the hub then searches its ports
 * for the driver key of the node below it. A failed open in a constructor shows up later as
 * ERROR_INVALID_HANDLE. All system calls go through DeviceCalls() except GetLastError(), which is
 * read before any logging that might change it.
 */
#include "device_info.h"

#include "chk_log.h"
#include "chk_text.h"
#include "strsafe.h"

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <cwchar>

namespace
{

// The detail structure's fixed part, as its cbSize must say; the first buffer has room for a short
// path, but is asked with the fixed part only so that the first request learns the real size.
constexpr DWORD kDetailHeaderBytes = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W);
// Room for 16 characters behind the 4-byte size field: 4 + 16 * 2 = 36 bytes. With this first
// buffer the closing null that next() writes lands at index (36 - 4) / 2 - 1 = 15, the last
// character that fits.
constexpr DWORD kFirstDetailBytes =
    offsetof(SP_DEVICE_INTERFACE_DETAIL_DATA_W, DevicePath) + 16 * sizeof(WCHAR);

// The smallest answer accepted as a descriptor, and the size of the first request; the strings a
// device adds behind it are fetched by a second one.
constexpr DWORD kDescriptorHeadBytes = sizeof(STORAGE_DEVICE_DESCRIPTOR);
constexpr DWORD kDriverKeyHeadBytes = sizeof(USB_NODE_CONNECTION_DRIVERKEY_NAME);
constexpr DWORD kConnectionInfoBytes = sizeof(USB_NODE_CONNECTION_INFORMATION_EX);

// The path runs on past the one-element array the structure declares, so its address is worked out
// from the start of the record.
WCHAR *DetailPath(PSP_DEVICE_INTERFACE_DETAIL_DATA_W detail)
{
    return reinterpret_cast<WCHAR *>(reinterpret_cast<BYTE *>(detail) +
                                     offsetof(SP_DEVICE_INTERFACE_DETAIL_DATA_W, DevicePath));
}

WCHAR *DriverKeyText(PUSB_NODE_CONNECTION_DRIVERKEY_NAME record)
{
    return reinterpret_cast<WCHAR *>(reinterpret_cast<BYTE *>(record) +
                                     offsetof(USB_NODE_CONNECTION_DRIVERKEY_NAME, DriverKeyName));
}

// A property query of the standard kind.
STORAGE_PROPERTY_QUERY StandardQuery(STORAGE_PROPERTY_ID id)
{
    // Clearing the whole record first leaves no stray bytes in the parameter area that is sent to
    // the driver along with the two fields set here.
    STORAGE_PROPERTY_QUERY query;
    std::memset(&query, 0, sizeof(query));
    query.PropertyId = id;
    query.QueryType = PropertyStandardQuery;
    return query;
}

} // namespace

// ---- CEumDeviceInterface ----

CEumDeviceInterface::CEumDeviceInterface()
    : m_hDevInfo(INVALID_HANDLE_VALUE), m_guid{}, m_nIndex(-1), m_devInfoData{}, m_pDetail(nullptr),
      m_cbDetail(0), m_cbAllocated(0), m_dwLastError(1)
{
    // Relies on the initial INVALID_HANDLE_VALUE, because open() destroys any list it finds. A
    // failure is not reported here; next() then returns ERROR_INVALID_HANDLE. The initial last
    // error of 1 keeps the getters from giving out a path or node before the first successful
    // step.
    open();
}

CEumDeviceInterface::~CEumDeviceInterface()
{
    if (m_hDevInfo != INVALID_HANDLE_VALUE)
        DeviceCalls().SetupDiDestroyDeviceInfoList(m_hDevInfo);
    m_hDevInfo = INVALID_HANDLE_VALUE;
    m_guid = GUID{};
    if (m_pDetail)
        DeviceCalls().CoTaskMemFree(m_pDetail);
    m_pDetail = nullptr;
}

// Can be called again to take a fresh snapshot of the disks: the old list is destroyed and the
// walk restarts at the first interface. The detail buffer is kept for reuse.
DWORD CEumDeviceInterface::open()
{
    CHK_TRACE(L"CEumDeviceInterface::open() : IN");
    if (m_hDevInfo != INVALID_HANDLE_VALUE)
        DeviceCalls().SetupDiDestroyDeviceInfoList(m_hDevInfo);
    // DIGCF_PRESENT leaves out disks that Windows remembers but that are not connected now.
    m_hDevInfo = DeviceCalls().SetupDiGetClassDevsW(&GUID_DEVINTERFACE_DISK, nullptr, nullptr,
                                                    DIGCF_DEVICEINTERFACE | DIGCF_PRESENT);
    if (m_hDevInfo == INVALID_HANDLE_VALUE)
    {
        DWORD error = ::GetLastError();
        CHK_ERROR(L"CEumDeviceInterface::open() : SetupDiGetClassDevs() = %d.", error);
        return error;
    }
    // Index and class are set only on success; after a failure the invalid handle already stops
    // next() before it would use them.
    m_guid = GUID_DEVINTERFACE_DISK;
    m_nIndex = -1;
    CHK_TRACE(L"CEumDeviceInterface::open() : OUT");
    return ERROR_SUCCESS;
}

// Moves to the next disk interface and reads its path and device node into members. The end of the
// list comes back as the error of the enumeration call, so a caller loops while the result is
// ERROR_SUCCESS. The buffer is reused and may move, so a pointer from getDevicePath() holds only
// until the next step.
DWORD CEumDeviceInterface::next()
{
    CHK_TRACE(L"CEumDeviceInterface::next() : IN");
    // Set before any work so that an early return cannot leave the previous step's success, and
    // with it a stale path, visible through the getters.
    m_dwLastError = ERROR_INVALID_HANDLE;
    if (m_hDevInfo == INVALID_HANDLE_VALUE)
        return m_dwLastError;

    CDeviceCalls &calls = DeviceCalls();
    if (!m_pDetail)
    {
        m_pDetail = static_cast<PSP_DEVICE_INTERFACE_DETAIL_DATA_W>(calls.CoTaskMemAlloc(kFirstDetailBytes));
        if (!m_pDetail)
        {
            CHK_ERROR(L"CEumDeviceInterface::next() : Allocate(%d) = NULL.", kFirstDetailBytes);
            return m_dwLastError = ERROR_NOT_ENOUGH_MEMORY;
        }
        m_cbAllocated = kFirstDetailBytes;
        // The size told to Windows differs from the size allocated at this point: 36 bytes are
        // there, but only the fixed part is announced.
        m_cbDetail = kDetailHeaderBytes;
    }

    SP_DEVICE_INTERFACE_DATA interfaceData{};
    interfaceData.cbSize = sizeof(interfaceData);
    // The index starts at -1 and is advanced only at the end, so the first call asks for interface
    // 0 and a step that fails on memory or on the second detail request asks for the same
    // interface again.
    if (!calls.SetupDiEnumDeviceInterfaces(m_hDevInfo, nullptr, &m_guid, static_cast<DWORD>(m_nIndex + 1),
                                           &interfaceData))
    {
        m_dwLastError = ::GetLastError();
        CHK_TRACE(L"CEumDeviceInterface::next() : OUT(%d)", m_dwLastError);
        return m_dwLastError;
    }

    // Clears path and node before each request, so a refused one does not show the previous disk's
    // data. It reads m_pDetail and m_cbDetail at the time of the call and therefore works
    // unchanged after the buffer has been replaced.
    auto askDetail = [&](DWORD *required) {
        std::memset(m_pDetail, 0, m_cbAllocated);
        m_pDetail->cbSize = kDetailHeaderBytes;
        m_devInfoData = SP_DEVINFO_DATA{};
        m_devInfoData.cbSize = sizeof(m_devInfoData);
        return calls.SetupDiGetDeviceInterfaceDetailW(m_hDevInfo, &interfaceData, m_pDetail, m_cbDetail,
                                                      required, &m_devInfoData);
    };
    DWORD required = 0;
    if (!askDetail(&required))
    {
        DWORD error = ::GetLastError();
        // The growth lasts: if the first disk needs 180 bytes, both sizes become 180, a later disk
        // needing 150 is answered at the first request, and one needing 200 grows the buffer
        // again.
        if (error == ERROR_INSUFFICIENT_BUFFER && required > m_cbDetail)
        {
            // The result goes into a separate variable because a failed reallocation leaves the
            // old block valid; m_pDetail must keep it so that the destructor can free it.
            auto *grown =
                static_cast<PSP_DEVICE_INTERFACE_DETAIL_DATA_W>(calls.CoTaskMemRealloc(m_pDetail, required));
            if (!grown)
            {
                CHK_ERROR(L"CEumDeviceInterface::next() : ReallocateBytes(%d) = NULL.", required);
                return m_dwLastError = ERROR_NOT_ENOUGH_MEMORY;
            }
            m_pDetail = grown;
            m_cbAllocated = m_cbDetail = required;
            if (!askDetail(&required))
            {
                m_dwLastError = ::GetLastError();
                CHK_ERROR(L"CEumDeviceInterface::next() : SetupDiGetDeviceInterfaceDetail() = %d.",
                          m_dwLastError);
                return m_dwLastError;
            }
        }
        // Any other refusal leaves an empty path and still counts as a step.
    }
    // The path ends inside the buffer whatever the answer wrote.
    DetailPath(
        m_pDetail)[(m_cbAllocated - offsetof(SP_DEVICE_INTERFACE_DETAIL_DATA_W, DevicePath)) / sizeof(WCHAR) -
                   1] = L'\0';
    ++m_nIndex;
    m_dwLastError = ERROR_SUCCESS;
    CHK_TRACE(L"CEumDeviceInterface::next() : OUT(%d)", m_dwLastError);
    return m_dwLastError;
}

// Returns null unless the last step succeeded. The text belongs to the enumerator and must not be
// freed by the caller.
LPCWSTR CEumDeviceInterface::getDevicePath() const
{
    return m_dwLastError == ERROR_SUCCESS && m_pDetail ? DetailPath(m_pDetail) : nullptr;
}

// Zero means no node, either because the last step failed or because the detail request filled
// none in.
DEVINST CEumDeviceInterface::getDevInst() const
{
    return m_dwLastError == ERROR_SUCCESS ? m_devInfoData.DevInst : 0;
}

// ---- CDeviceInfo ----

CDeviceInfo::CDeviceInfo()
{
    initialize();
}

CDeviceInfo::~CDeviceInfo()
{
    close();
}

// Closes the handle held before, so one object can be pointed at several devices in turn; after a
// failure it holds none, not the old one. Sharing for reading and writing is needed because a disk
// or volume in use is normally already open elsewhere.
DWORD CDeviceInfo::open(LPCWSTR pszPath, DWORD dwDesiredAccess)
{
    CHK_TRACE(L"CDeviceInfo::open() : IN");
    close();
    m_hDevice = DeviceCalls().CreateFileW(pszPath, dwDesiredAccess, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                          nullptr, OPEN_EXISTING, 0, nullptr);
    DWORD error = m_hDevice == INVALID_HANDLE_VALUE ? ::GetLastError() : ERROR_SUCCESS;
    CHK_RESULT(error != ERROR_SUCCESS, L"CDeviceInfo::open() : CreateFile(%s) = %d.", pszPath ? pszPath : L"",
               error);
    CHK_TRACE(L"CDeviceInfo::open() : OUT");
    return error;
}

// May be called repeatedly: the reset to INVALID_HANDLE_VALUE is what keeps the destructor or a
// later open() from closing the same handle twice.
void CDeviceInfo::close()
{
    if (m_hDevice != INVALID_HANDLE_VALUE)
        DeviceCalls().CloseHandle(m_hDevice);
    m_hDevice = INVALID_HANDLE_VALUE;
}

HANDLE CDeviceInfo::getHandle()
{
    return m_hDevice;
}

// Only sets the member and closes nothing, so it is meant for an object that holds no handle yet.
void CDeviceInfo::initialize()
{
    m_hDevice = INVALID_HANDLE_VALUE;
}

// ---- CUsbHubDeviceInfo ----

DWORD CUsbHubDeviceInfo::getNodeInformation(PUSB_NODE_INFORMATION pNodeInformation)
{
    CHK_TRACE(L"CUsbHubDeviceInfo::getNodeInformation() : IN");
    if (m_hDevice == INVALID_HANDLE_VALUE)
        return ERROR_INVALID_HANDLE;
    DWORD bytes = 0;
    // The same record serves as request and answer, so it is cleared first to send defined bytes.
    // From here on the caller's data is overwritten even if the request fails.
    std::memset(pNodeInformation, 0, sizeof(*pNodeInformation));
    if (!DeviceCalls().DeviceIoControl(m_hDevice, IOCTL_USB_GET_NODE_INFORMATION, pNodeInformation,
                                       sizeof(*pNodeInformation), pNodeInformation, sizeof(*pNodeInformation),
                                       &bytes, nullptr))
    {
        DWORD error = ::GetLastError();
        CHK_ERROR(L"CUsbHubDeviceInfo::getNodeInformation() : DeviceIoControl() = %d.", error);
        return error;
    }
    if (bytes < sizeof(*pNodeInformation))
    {
        CHK_ERROR(L"CUsbHubDeviceInfo::getNodeInformation() : dwBytesReturned = %u.", bytes);
        return ERROR_INVALID_DATA;
    }
    CHK_TRACE(L"CUsbHubDeviceInfo::getNodeInformation() : OUT");
    return ERROR_SUCCESS;
}

DWORD CUsbHubDeviceInfo::getHubCapabilitiesEx(PUSB_HUB_CAPABILITIES_EX pCapabilities)
{
    CHK_TRACE(L"CUsbHubDeviceInfo::getHubCapabilitiesEx() : IN");
    if (m_hDevice == INVALID_HANDLE_VALUE)
        return ERROR_INVALID_HANDLE;
    DWORD bytes = 0;
    std::memset(pCapabilities, 0, sizeof(*pCapabilities));
    if (!DeviceCalls().DeviceIoControl(m_hDevice, IOCTL_USB_GET_HUB_CAPABILITIES_EX, pCapabilities,
                                       sizeof(*pCapabilities), pCapabilities, sizeof(*pCapabilities), &bytes,
                                       nullptr))
    {
        DWORD error = ::GetLastError();
        CHK_ERROR(L"CUsbHubDeviceInfo::getHubCapabilitiesEx() : DeviceIoControl() = %d.", error);
        return error;
    }
    // A short answer would leave fields at the zero of the memset, which could pass for real
    // values, so it is turned into an error.
    if (bytes < sizeof(*pCapabilities))
    {
        CHK_ERROR(L"CUsbHubDeviceInfo::getHubCapabilitiesEx() : dwBytesReturned = %u.", bytes);
        return ERROR_INVALID_DATA;
    }
    CHK_TRACE(L"CUsbHubDeviceInfo::getHubCapabilitiesEx() : OUT");
    return ERROR_SUCCESS;
}

// Reads the driver key of the device on one port in two requests: the first, with the fixed record
// only, learns the full length; the second fetches the text. strDriverKeyName is changed only on
// success, and the record is freed on every path that allocated it.
DWORD CUsbHubDeviceInfo::getConnectionDriverkeyName(ULONG uConnectionIndex, std::wstring &strDriverKeyName)
{
    CHK_TRACE(L"CUsbHubDeviceInfo::getConnectionDriverkeyName() : IN");
    if (m_hDevice == INVALID_HANDLE_VALUE)
        return ERROR_INVALID_HANDLE;
    CDeviceCalls &calls = DeviceCalls();
    auto *record =
        static_cast<PUSB_NODE_CONNECTION_DRIVERKEY_NAME>(calls.CoTaskMemAlloc(kDriverKeyHeadBytes));
    if (!record)
    {
        CHK_ERROR(L"CUsbHubDeviceInfo::getConnectionDriverkeyName() : Allocate(%d) = NULL.",
                  kDriverKeyHeadBytes);
        return ERROR_NOT_ENOUGH_MEMORY;
    }
    DWORD allocated = kDriverKeyHeadBytes;
    DWORD bytes = 0;
    // The port number has to be written again for each request, since the memset wipes it and the
    // driver reads it from the same buffer. The caller's size must not exceed what is allocated
    // for the record.
    auto ask = [&](DWORD size) {
        std::memset(record, 0, size);
        record->ConnectionIndex = uConnectionIndex;
        bytes = 0;
        if (!calls.DeviceIoControl(m_hDevice, IOCTL_USB_GET_NODE_CONNECTION_DRIVERKEY_NAME, record, size,
                                   record, size, &bytes, nullptr))
        {
            DWORD error = ::GetLastError();
            CHK_ERROR(L"CUsbHubDeviceInfo::getConnectionDriverkeyName() : DeviceIoControl(%u) = %d.",
                      uConnectionIndex, error);
            return error;
        }
        if (bytes < kDriverKeyHeadBytes)
        {
            CHK_ERROR(L"CUsbHubDeviceInfo::getConnectionDriverkeyName() : dwBytesReturned = %u.", bytes);
            return static_cast<DWORD>(ERROR_INVALID_DATA);
        }
        return static_cast<DWORD>(ERROR_SUCCESS);
    };

    DWORD result = ask(allocated);
    // ActualLength counts the whole record, fixed part included, in bytes. If it is no larger than
    // the fixed record, the first answer already holds everything and no second request is made.
    if (result == ERROR_SUCCESS && record->ActualLength > kDriverKeyHeadBytes)
    {
        DWORD actual = record->ActualLength;
        auto *grown =
            static_cast<PUSB_NODE_CONNECTION_DRIVERKEY_NAME>(calls.CoTaskMemRealloc(record, actual));
        if (!grown)
        {
            CHK_ERROR(L"CUsbHubDeviceInfo::getConnectionDriverkeyName() : ReallocateBytes(%u) = NULL.",
                      actual);
            // The old record is still allocated here and is freed at the end like any other.
            result = ERROR_NOT_ENOUGH_MEMORY;
        }
        else
        {
            record = grown;
            allocated = actual;
            result = ask(allocated);
        }
    }
    if (result == ERROR_SUCCESS)
    {
        // The name is what the answer holds: within the bytes returned, its own length and the buffer.
        DWORD usable = std::min({bytes, allocated, record->ActualLength});
        constexpr DWORD kNameOffset = offsetof(USB_NODE_CONNECTION_DRIVERKEY_NAME, DriverKeyName);
        // With 30 usable bytes and the text starting at byte 8 this gives (30 - 8) / 2 = 11
        // characters. The test before the subtraction prevents an unsigned wrap when the answer
        // ends at or before the text.
        size_t chars = usable > kNameOffset ? (usable - kNameOffset) / sizeof(WCHAR) : 0;
        const WCHAR *name = DriverKeyText(record);
        // Stops at the first null or after the counted characters, so an unterminated answer is
        // not read past its end.
        strDriverKeyName.assign(name, std::find(name, name + chars, L'\0'));
    }
    calls.CoTaskMemFree(record);
    CHK_TRACE(L"CUsbHubDeviceInfo::getConnectionDriverkeyName() : OUT(%d)", result);
    return result;
}

DWORD CUsbHubDeviceInfo::getUsbNodeConnectionInformationEx(
    PUSB_NODE_CONNECTION_INFORMATION_EX pConnectionInformation, ULONG uConnectionIndex)
{
    CHK_TRACE(L"CUsbHubDeviceInfo::getUsbNodeConnectionInformationEx() : IN");
    if (m_hDevice == INVALID_HANDLE_VALUE)
        return ERROR_INVALID_HANDLE;
    std::memset(pConnectionInformation, 0, kConnectionInfoBytes);
    // Must follow the memset: the port number is the input of the request, and it shares the
    // record with the answer.
    pConnectionInformation->ConnectionIndex = uConnectionIndex;
    DWORD bytes = 0;
    if (!DeviceCalls().DeviceIoControl(m_hDevice, IOCTL_USB_GET_NODE_CONNECTION_INFORMATION_EX,
                                       pConnectionInformation, kConnectionInfoBytes, pConnectionInformation,
                                       kConnectionInfoBytes, &bytes, nullptr))
    {
        DWORD error = ::GetLastError();
        CHK_ERROR(L"CUsbHubDeviceInfo::getUsbNodeConnectionInformationEx() : DeviceIoControl(%u) = %d.",
                  uConnectionIndex, error);
        return error;
    }
    if (bytes < kConnectionInfoBytes)
    {
        CHK_ERROR(L"CUsbHubDeviceInfo::getUsbNodeConnectionInformationEx() : dwBytesReturned = %u.", bytes);
        return ERROR_INVALID_DATA;
    }
    CHK_TRACE(L"CUsbHubDeviceInfo::getUsbNodeConnectionInformationEx() : OUT");
    return ERROR_SUCCESS;
}

// Finds the port whose device has the given driver key, ignoring ASCII letter case.
// *puConnectionIndex is written only on success. A node that is not a hub gives a plain 1, a
// search without a match ERROR_NOT_FOUND.
DWORD CUsbHubDeviceInfo::getConnectionIndex(LPCWSTR pszDriverKeyName, ULONG *puConnectionIndex)
{
    CHK_TRACE(L"CUsbHubDeviceInfo::getConnectionIndex() : IN");
    USB_NODE_INFORMATION node;
    DWORD error = getNodeInformation(&node);
    if (error != ERROR_SUCCESS)
        return error;
    // The hub's word, read as the number it is: a hub may answer any value.
    ULONG nodeType;
    std::memcpy(&nodeType, reinterpret_cast<const BYTE *>(&node) + offsetof(USB_NODE_INFORMATION, NodeType),
                sizeof(nodeType));
    if (nodeType != UsbHub)
    {
        CHK_ERROR(L"CUsbHubDeviceInfo::getConnectionIndex() : NodeType = %u.", nodeType);
        return 1;
    }
    std::wstring_view wanted = pszDriverKeyName ? pszDriverKeyName : L"";
    // This part of the union is meaningful only for a node of type UsbHub, which is why the type
    // is tested first.
    ULONG ports = node.u.HubInformation.HubDescriptor.bNumberOfPorts;
    // USB ports are numbered from 1, so a hub with 4 ports is asked for 1 to 4, the last included.
    // With no ports the loop is skipped and the result is ERROR_NOT_FOUND.
    for (ULONG port = 1; port <= ports; ++port)
    {
        std::wstring name;
        // A port that cannot be read is passed over rather than ending the search; an empty port,
        // for example, has no driver key to give.
        if (getConnectionDriverkeyName(port, name) == ERROR_SUCCESS && ChkEqualNoCase(name, wanted))
        {
            *puConnectionIndex = port;
            CHK_TRACE(L"CUsbHubDeviceInfo::getConnectionIndex() : OUT[%u]", port);
            return ERROR_SUCCESS;
        }
    }
    CHK_ERROR(L"CUsbHubDeviceInfo::getConnectionIndex() : OUT[ERROR_NOT_FOUND]");
    return ERROR_NOT_FOUND;
}

// ---- CStorageDeviceInfo ----

CStorageDeviceInfo::CStorageDeviceInfo(WCHAR cDriveLetter)
{
    WCHAR path[8];
    // The path has no trailing backslash, which makes it name the volume device and not its root
    // directory. For drive C it is 6 characters plus the null, within the 8 available.
    StringCchPrintfW(path, 8, L"\\\\.\\%c:", cDriveLetter);
    // Access 0 is enough for the property and device number queries and does not need the rights
    // that reading the disk would.
    open(path, 0);
}

// Fetches the variable-length descriptor in two steps, head first and then the full Size.
// *ppDescriptor must be null or a block from the same task allocator. It may be replaced and may
// be non-null even when an error is returned, so the caller frees it in either case and must not
// read it unless the result is ERROR_SUCCESS.
DWORD CStorageDeviceInfo::getStorageDeviceDescriptor(PSTORAGE_DEVICE_DESCRIPTOR *ppDescriptor)
{
    CHK_TRACE(L"CStorageDeviceInfo::getStorageDeviceDescriptor() : IN");
    if (!ppDescriptor)
        return ERROR_INVALID_PARAMETER;
    if (m_hDevice == INVALID_HANDLE_VALUE)
        return ERROR_INVALID_HANDLE;
    CDeviceCalls &calls = DeviceCalls();
    // The caller's buffer is reused; whatever is left in *ppDescriptor stays the caller's.
    void *buffer = *ppDescriptor ? calls.CoTaskMemRealloc(*ppDescriptor, kDescriptorHeadBytes)
                                 : calls.CoTaskMemAlloc(kDescriptorHeadBytes);
    if (!buffer)
    {
        CHK_ERROR(L"CStorageDeviceInfo::getStorageDeviceDescriptor() : Allocate(%d) = NULL.",
                  kDescriptorHeadBytes);
        return ERROR_NOT_ENOUGH_MEMORY;
    }
    *ppDescriptor = static_cast<PSTORAGE_DEVICE_DESCRIPTOR>(buffer);
    // Tracks the real size of the block, against which the Size field of the final answer is
    // checked.
    DWORD allocated = kDescriptorHeadBytes;

    STORAGE_PROPERTY_QUERY query = StandardQuery(StorageDeviceProperty);
    DWORD bytes = 0;
    // Clears the buffer before each request, so bytes the driver does not write stay zero. It goes
    // through *ppDescriptor and so follows the block when it moves.
    auto ask = [&](DWORD size) {
        std::memset(*ppDescriptor, 0, size);
        bytes = 0;
        if (calls.DeviceIoControl(m_hDevice, IOCTL_STORAGE_QUERY_PROPERTY, &query, sizeof(query),
                                  *ppDescriptor, size, &bytes, nullptr))
            return static_cast<DWORD>(ERROR_SUCCESS);
        DWORD error = ::GetLastError();
        CHK_ERROR(L"CStorageDeviceInfo::getStorageDeviceDescriptor() : "
                  L"DeviceIoControl(IOCTL_STORAGE_QUERY_PROPERTY) "
                  L"= %d.",
                  error);
        return error;
    };
    DWORD error = ask(allocated);
    if (error != ERROR_SUCCESS)
        return error;
    // Size may be trusted only once the whole head has come back. If it names 100 bytes and the
    // head is smaller, the block grows to 100 and the request is repeated; if the second answer
    // then claims 120, it is rejected below because only 100 are allocated.
    if (bytes >= kDescriptorHeadBytes && (*ppDescriptor)->Size > kDescriptorHeadBytes)
    {
        DWORD size = (*ppDescriptor)->Size;
        buffer = calls.CoTaskMemRealloc(*ppDescriptor, size);
        if (!buffer)
        {
            CHK_ERROR(L"CStorageDeviceInfo::getStorageDeviceDescriptor() : ReallocateBytes(%u) = NULL.",
                      size);
            // *ppDescriptor still points to the smaller block, which a failed reallocation leaves
            // intact for the caller to free.
            return ERROR_NOT_ENOUGH_MEMORY;
        }
        *ppDescriptor = static_cast<PSTORAGE_DEVICE_DESCRIPTOR>(buffer);
        allocated = size;
        error = ask(allocated);
        if (error != ERROR_SUCCESS)
            return error;
    }
    // Only a whole head whose Size fits the buffer is a descriptor.
    if (bytes < kDescriptorHeadBytes || (*ppDescriptor)->Size < kDescriptorHeadBytes ||
        (*ppDescriptor)->Size > allocated)
    {
        CHK_ERROR(
            L"CStorageDeviceInfo::getStorageDeviceDescriptor() : invalid STORAGE_DEVICE_DESCRIPTOR Size. "
            L"dwBytesReturned = %u.",
            bytes);
        return ERROR_INVALID_DATA;
    }
    CHK_TRACE(L"CStorageDeviceInfo::getStorageDeviceDescriptor() : OUT");
    return ERROR_SUCCESS;
}

// The return code has to be checked before the record is used: it is cleared at the start, and a
// cleared record reads as a disk without seek penalty, the mark of a solid state drive.
DWORD CStorageDeviceInfo::getSeekPenaltyDescriptor(PDEVICE_SEEK_PENALTY_DESCRIPTOR pDescriptor)
{
    CHK_TRACE(L"CStorageDeviceInfo::getSeekPenaltyDescriptor() : IN");
    if (m_hDevice == INVALID_HANDLE_VALUE)
        return ERROR_INVALID_HANDLE;
    STORAGE_PROPERTY_QUERY query = StandardQuery(StorageDeviceSeekPenaltyProperty);
    std::memset(pDescriptor, 0, sizeof(*pDescriptor));
    DWORD bytes = 0;
    if (!DeviceCalls().DeviceIoControl(m_hDevice, IOCTL_STORAGE_QUERY_PROPERTY, &query, sizeof(query),
                                       pDescriptor, sizeof(*pDescriptor), &bytes, nullptr))
    {
        DWORD error = ::GetLastError();
        CHK_ERROR(L"CStorageDeviceInfo::getSeekPenaltyDescriptor() : "
                  L"DeviceIoControl(IOCTL_STORAGE_QUERY_PROPERTY) = "
                  L"%d.",
                  error);
        return error;
    }
    // Both lengths are tested, the bytes delivered and the size the record states for itself,
    // since either could show that the penalty field was not filled in.
    if (bytes < sizeof(*pDescriptor) || pDescriptor->Size < sizeof(*pDescriptor))
    {
        CHK_ERROR(
            L"CStorageDeviceInfo::getSeekPenaltyDescriptor() : invalid DEVICE_SEEK_PENALTY_DESCRIPTOR Size. "
            L"dwBytesReturned = %u.",
            bytes);
        return ERROR_INVALID_DATA;
    }
    CHK_TRACE(L"CStorageDeviceInfo::getSeekPenaltyDescriptor() : OUT");
    return ERROR_SUCCESS;
}

// On failure the record may hold zeros, which would look like disk 0, so callers test the result
// before comparing numbers.
DWORD CStorageDeviceInfo::getStorageDeviceNumber(PSTORAGE_DEVICE_NUMBER pNumber)
{
    CHK_TRACE(L"CStorageDeviceInfo::getStorageDeviceNumber() : IN");
    if (m_hDevice == INVALID_HANDLE_VALUE)
        return ERROR_INVALID_HANDLE;
    std::memset(pNumber, 0, sizeof(*pNumber));
    DWORD bytes = 0;
    if (!DeviceCalls().DeviceIoControl(m_hDevice, IOCTL_STORAGE_GET_DEVICE_NUMBER, nullptr, 0, pNumber,
                                       sizeof(*pNumber), &bytes, nullptr))
    {
        DWORD error = ::GetLastError();
        CHK_ERROR(L"CStorageDeviceInfo::getStorageDeviceNumber() : "
                  L"DeviceIoControl(IOCTL_STORAGE_GET_DEVICE_NUMBER) "
                  L"= %d.",
                  error);
        return error;
    }
    if (bytes < sizeof(*pNumber))
    {
        CHK_ERROR(L"CStorageDeviceInfo::getStorageDeviceNumber() : dwBytesReturned = %u.", bytes);
        return ERROR_INVALID_DATA;
    }
    CHK_TRACE(L"CStorageDeviceInfo::getStorageDeviceNumber() : OUT");
    return ERROR_SUCCESS;
}

// ---- CDiskDeviceInfo ----

CDiskDeviceInfo::CDiskDeviceInfo(LPCWSTR pszDevicePath)
{
    open(pszDevicePath, 0);
}

CDiskDeviceInfo::CDiskDeviceInfo(UINT uDiskNumber)
{
    WCHAR path[32];
    // The fixed text has 17 characters and the largest 32-bit number 10 digits, so with the null
    // at most 28 of the 32 places are used.
    StringCchPrintfW(path, 32, L"\\\\.\\PhysicalDrive%u", uDiskNumber);
    open(path, 0);
}

// Takes the first character of the SystemDrive variable, so a value of C: gives C. The output is
// left untouched on failure.
DWORD CDiskDeviceInfo::getBootDriveLetter(WCHAR *pcDriveLetter)
{
    CHK_TRACE(L"CDiskDeviceInfo::getBootDriveLetter() : IN");
    WCHAR value[MAX_PATH] = {};
    DWORD length = DeviceCalls().GetEnvironmentVariableW(L"SystemDrive", value, MAX_PATH);
    // A value that did not fit was not written.
    if (length == 0 || length >= MAX_PATH)
    {
        // A length of MAX_PATH or more is the size that would have been needed, not an error code,
        // so the error is chosen here. For a length of 0 the last error is used.
        DWORD error = length ? static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER) : ::GetLastError();
        // A variable that exists but is empty can also give length 0 without an error; the
        // replacement keeps the method from reporting success with no letter set.
        if (error == ERROR_SUCCESS)
            error = ERROR_ENVVAR_NOT_FOUND;
        CHK_ERROR(L"CDiskDeviceInfo::getBootDriveLetter() : GetEnvironmentVariable() = %d.", error);
        return error;
    }
    *pcDriveLetter = value[0];
    CHK_TRACE(L"CDiskDeviceInfo::getBootDriveLetter() : OUT");
    return ERROR_SUCCESS;
}

#if defined(PEL_CHKENV_SETUP_RULE)
DWORD CDiskDeviceInfo::getDriveGeometryEx(PDISK_GEOMETRY_EX pGeometry)
{
    CHK_TRACE(L"CDiskDeviceInfo::getDriveGeometryEx() : IN");
    if (m_hDevice == INVALID_HANDLE_VALUE)
        return ERROR_INVALID_HANDLE;
    std::memset(pGeometry, 0, sizeof(*pGeometry));
    DWORD bytes = 0;
    if (!DeviceCalls().DeviceIoControl(m_hDevice, IOCTL_DISK_GET_DRIVE_GEOMETRY_EX, nullptr, 0, pGeometry,
                                       sizeof(*pGeometry), &bytes, nullptr))
    {
        DWORD error = ::GetLastError();
        CHK_ERROR(L"CDiskDeviceInfo::getDriveGeometryEx() : "
                  L"DeviceIoControl(IOCTL_DISK_GET_DRIVE_GEOMETRY_EX) = %d.",
                  error);
        return error;
    }
    if (bytes < sizeof(*pGeometry))
    {
        CHK_ERROR(L"CDiskDeviceInfo::getDriveGeometryEx() : dwBytesReturned = %u.", bytes);
        return ERROR_INVALID_DATA;
    }
    CHK_TRACE(L"CDiskDeviceInfo::getDriveGeometryEx() : OUT");
    return ERROR_SUCCESS;
}
#endif

#if defined(PEL_CHKENV_ERRORS_ONLY)
// Partition entries follow the fixed part, so the caller chooses the buffer size and gets back how
// many bytes are valid. No minimum length is enforced here: compare *pdwBytes with the fields and
// entries needed before reading them.
DWORD CDiskDeviceInfo::getDriveLayoutInformationEx(PDRIVE_LAYOUT_INFORMATION_EX pLayout, DWORD cbLayout,
                                                   DWORD *pdwBytes)
{
    CHK_TRACE(L"CDiskDeviceInfo::getDriveLayoutInformationEx() : IN");
    *pdwBytes = 0;
    if (m_hDevice == INVALID_HANDLE_VALUE)
        return ERROR_INVALID_HANDLE;
    std::memset(pLayout, 0, cbLayout);
    DWORD bytes = 0;
    if (!DeviceCalls().DeviceIoControl(m_hDevice, IOCTL_DISK_GET_DRIVE_LAYOUT_EX, nullptr, 0, pLayout,
                                       cbLayout, &bytes, nullptr))
    {
        DWORD error = ::GetLastError();
        CHK_ERROR(L"CDiskDeviceInfo::getDriveLayoutInformationEx() : "
                  L"DeviceIoControl(IOCTL_DISK_GET_DRIVE_LAYOUT_EX) = %d.",
                  error);
        return error;
    }
    // An answer can claim more than the buffer holds; only the buffer is ever read.
    *pdwBytes = bytes < cbLayout ? bytes : cbLayout;
    CHK_TRACE(L"CDiskDeviceInfo::getDriveLayoutInformationEx() : OUT");
    return ERROR_SUCCESS;
}
#endif

// ---- CUsbDiskDeviceInfo ----

DWORD CUsbDiskDeviceInfo::getDeviceInstance(DEVINST *pDevInst)
{
    CHK_TRACE(L"CUsbDiskDeviceInfo::getDeviceInstance() : IN");
    STORAGE_DEVICE_NUMBER own;
    DWORD error = getStorageDeviceNumber(&own);
    if (error != ERROR_SUCCESS)
        return error;
    // Device numbers are unique only among devices of one type, so comparing the number of, say, a
    // CD drive with those of disks could match the wrong device.
    if (own.DeviceType != FILE_DEVICE_DISK)
    {
        CHK_ERROR(L"CUsbDiskDeviceInfo::getDeviceInstance() : DeviceType(0x%x) != FILE_DEVICE_DISK.",
                  own.DeviceType);
        return 1;
    }
    CEumDeviceInterface interfaces;
    // Any error of next() ends the search, not just the end of the list, and is then reported as
    // ERROR_NOT_FOUND.
    while (interfaces.next() == ERROR_SUCCESS)
    {
        LPCWSTR path = interfaces.getDevicePath();
        // Declared inside the loop so that the handle of each candidate is closed before the next
        // one is opened.
        CStorageDeviceInfo disk;
        STORAGE_DEVICE_NUMBER number;
        // A disk that cannot be opened or asked is skipped, so one unresponsive device does not
        // hide the one looked for.
        if (!path || disk.open(path, 0) != ERROR_SUCCESS ||
            disk.getStorageDeviceNumber(&number) != ERROR_SUCCESS)
            continue;
        if (number.DeviceNumber == own.DeviceNumber)
        {
            *pDevInst = interfaces.getLastError() == ERROR_SUCCESS ? interfaces.getDevInst() : 0;
            CHK_TRACE(L"CUsbDiskDeviceInfo::getDeviceInstance() : OUT(0x%x)", *pDevInst);
            return ERROR_SUCCESS;
        }
    }
    CHK_ERROR(L"CUsbDiskDeviceInfo::getDeviceInstance() : OUT[ERROR_NOT_FOUND]");
    return ERROR_NOT_FOUND;
}

// Climbs from the disk's node to the nearest ancestor with a hub interface and returns that hub's
// path with the driver key of the node just below it. Both strings are set only on success. Once
// the disk's own node is known, every failure in the climb is logged and becomes ERROR_NOT_FOUND,
// the same result as for a disk that is not on USB.
DWORD CUsbDiskDeviceInfo::getUsbHub(std::wstring &strHubPath, std::wstring &strDriverKeyName)
{
    CHK_TRACE(L"CUsbDiskDeviceInfo::getUsbHub() : IN");
    DEVINST current = 0;
    DWORD error = getDeviceInstance(&current);
    if (error != ERROR_SUCCESS)
        return error;
    CDeviceCalls &calls = DeviceCalls();
    // For a USB stick, the first parent is typically the USB device, which has no hub interface,
    // so current moves up to it; the next parent is the hub, and current is then the device
    // plugged into the port.
    for (;;)
    {
        DEVINST parent = 0;
        CONFIGRET cr = calls.CM_Get_Parent(&parent, current, 0);
        if (cr != CR_SUCCESS)
        {
            CHK_ERROR(L"CUsbDiskDeviceInfo::getUsbHub() : CM_Get_Parent() = %d.", cr);
            break;
        }
        if (parent == 0)
        {
            CHK_ERROR(L"CUsbDiskDeviceInfo::getUsbHub() : DevInstParent == 0.");
            break;
        }
        WCHAR id[MAX_DEVICE_ID_LEN] = {};
        cr = calls.CM_Get_Device_IDW(parent, id, MAX_DEVICE_ID_LEN, 0);
        if (cr != CR_SUCCESS)
        {
            CHK_ERROR(L"CUsbDiskDeviceInfo::getUsbHub() : CM_Get_Device_ID() = %d.", cr);
            break;
        }
        id[MAX_DEVICE_ID_LEN - 1] = L'\0'; // an ID of the buffer's full length comes without its end
        // An ancestor with another kind of ID, such as the PCI controller above an internal disk,
        // shows that there is no USB hub between it and the disk, so the climb ends.
        if (!ChkStartsWithNoCase(id, L"usb") && !ChkStartsWithNoCase(id, L"NUSB3"))
        {
            CHK_TRACE(L"CUsbDiskDeviceInfo::getUsbHub() : %s != \"usb\".", id);
            break;
        }
        // A local copy, because the configuration manager functions take a pointer to a non-const
        // GUID.
        GUID hubClass = GUID_DEVINTERFACE_USB_HUB;
        ULONG listChars = 0;
        cr = calls.CM_Get_Device_Interface_List_SizeW(&listChars, &hubClass, id,
                                                      CM_GET_DEVICE_INTERFACE_LIST_PRESENT);
        // The list is a run of strings closed by an extra null, so an empty one still counts 1
        // character; 2 or more mean that an interface exists.
        if (cr != CR_SUCCESS || listChars < 2)
        {
            current = parent; // a USB node that is no hub: on to its parent
            continue;
        }
        WCHAR list[MAX_PATH] = {};
        cr = calls.CM_Get_Device_Interface_ListW(&hubClass, id, list, MAX_PATH,
                                                 CM_GET_DEVICE_INTERFACE_LIST_PRESENT);
        if (cr != CR_SUCCESS)
        {
            CHK_ERROR(L"CUsbDiskDeviceInfo::getUsbHub() : CM_Get_Device_Interface_List() = %d.", cr);
            break;
        }
        list[MAX_PATH - 1] = L'\0';
        WCHAR key[100] = {};
        ULONG keyBytes = sizeof(key);
        // Read from current and not from parent: the hub reports for each port the driver key of
        // the attached device, so the hub's own key would match none of its ports.
        cr = calls.CM_Get_DevNode_Registry_PropertyW(current, CM_DRP_DRIVER, nullptr, key, &keyBytes, 0);
        if (cr != CR_SUCCESS)
        {
            CHK_ERROR(L"CUsbDiskDeviceInfo::getUsbHub() : CM_Get_DevNode_Registry_Property() = %d.", cr);
            break;
        }
        // Ends the text at the returned length, kept inside the array: 88 bytes give index 44,
        // while a full 200 bytes give 100, which is limited to 99.
        key[std::min<size_t>(keyBytes / sizeof(WCHAR), std::size(key) - 1)] = L'\0';
        // Copies only up to the first null, so the first interface in the list is the one used.
        strHubPath = list;
        strDriverKeyName = key;
        CHK_TRACE(L"CUsbDiskDeviceInfo::getUsbHub() : OUT[%s][%s]", list, key);
        return ERROR_SUCCESS;
    }
    CHK_TRACE(L"CUsbDiskDeviceInfo::getUsbHub() : OUT[ERROR_NOT_FOUND]");
    return ERROR_NOT_FOUND;
}

// Combines the steps: find the hub's path and the key, open the hub, look up the port. On success
// the hub stays open for further requests on that port. It also stays open if only the port lookup
// fails, until the caller's object closes it.
DWORD CUsbDiskDeviceInfo::getUsbHub(CUsbHubDeviceInfo &hub, ULONG *puConnectionIndex)
{
    std::wstring hubPath, driverKey;
    DWORD error = getUsbHub(hubPath, driverKey);
    if (error != ERROR_SUCCESS)
        return error;
    // Replaces any handle the caller's hub object held before, and must come before the port
    // search, which needs an open hub.
    error = hub.open(hubPath.c_str(), 0);
    if (error != ERROR_SUCCESS)
        return error;
    error = hub.getConnectionIndex(driverKey.c_str(), puConnectionIndex);
    if (error != ERROR_SUCCESS)
        return error;
    CHK_TRACE(L"CUsbDiskDeviceInfo::getUsbHub() : OUT[Success] uConnectionIndex : 0x%x", *puConnectionIndex);
    return ERROR_SUCCESS;
}
