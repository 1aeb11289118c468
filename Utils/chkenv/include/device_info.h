// The device-inspection classes: the present disk interfaces, and the questions a disk, its volume
// and its USB hub answer (device number, storage descriptor, seek penalty, hub port and its
// connection, hub capabilities).
//
// Results are Win32 error codes: 0 success, ERROR_INVALID_HANDLE when the object holds no open
// device (the device is then not asked), ERROR_NOT_ENOUGH_MEMORY when a buffer cannot be had,
// ERROR_INVALID_DATA when an answer is shorter than its structure, ERROR_NOT_FOUND when a search
// ends without a match, otherwise the failed call's error. Buffers of variable size come from the
// COM task allocator (DeviceCalls().CoTaskMemAlloc) and belong to the caller.
//
// The same sources make three builds: the checker's (all lines), the setup program's
// (PEL_CHKENV_SETUP_RULE: with getDriveGeometryEx) and the wizard library's
// (PEL_CHKENV_ERRORS_ONLY: error lines only, no disk classification).
#pragma once

#include "device_calls.h"
#include "ntdddisk.h"
#include "ntddstor.h"
#include "usbioctl.h"

#include <string>

// Walks the present disk device interfaces, forward only.
class CEumDeviceInterface
{
  public:
    CEumDeviceInterface();
    ~CEumDeviceInterface();
    CEumDeviceInterface(const CEumDeviceInterface &) = delete;
    CEumDeviceInterface &operator=(const CEumDeviceInterface &) = delete;

    DWORD open();
    // 0 when the next interface was reached; ERROR_NO_MORE_ITEMS after the last.
    DWORD next();

    // The current interface's device path, or NULL unless the last step succeeded.
    LPCWSTR getDevicePath() const;
    // The device instance of the current interface's device, 0 unless the last step succeeded.
    DEVINST getDevInst() const;
    DWORD getLastError() const
    {
        return m_dwLastError;
    }

  private:
    HDEVINFO m_hDevInfo;
    GUID m_guid;
    LONG m_nIndex;
    SP_DEVINFO_DATA m_devInfoData;
    PSP_DEVICE_INTERFACE_DETAIL_DATA_W m_pDetail;
    DWORD m_cbDetail;    // the size asked with; the buffer holds at least this much
    DWORD m_cbAllocated; // what the buffer holds
    DWORD m_dwLastError;
};

// One open device handle.
class CDeviceInfo
{
  public:
    CDeviceInfo();
    ~CDeviceInfo();
    CDeviceInfo(const CDeviceInfo &) = delete;
    CDeviceInfo &operator=(const CDeviceInfo &) = delete;

    virtual DWORD open(LPCWSTR pszPath, DWORD dwDesiredAccess);
    virtual void close();
    virtual HANDLE getHandle();
    virtual void initialize();

  protected:
    HANDLE m_hDevice;
};

class CUsbHubDeviceInfo : public CDeviceInfo
{
  public:
    DWORD getNodeInformation(PUSB_NODE_INFORMATION pNodeInformation);
    DWORD getHubCapabilitiesEx(PUSB_HUB_CAPABILITIES_EX pCapabilities);
    // The driver key of the device on a port.
    DWORD getConnectionDriverkeyName(ULONG uConnectionIndex, std::wstring &strDriverKeyName);
    DWORD getUsbNodeConnectionInformationEx(PUSB_NODE_CONNECTION_INFORMATION_EX pConnectionInformation,
                                            ULONG uConnectionIndex);
    // The port whose device has that driver key (letter case ignored).
    DWORD getConnectionIndex(LPCWSTR pszDriverKeyName, ULONG *puConnectionIndex);
};

class CStorageDeviceInfo : public CDeviceInfo
{
  public:
    CStorageDeviceInfo() = default;
    // The volume of a drive letter.
    explicit CStorageDeviceInfo(WCHAR cDriveLetter);

    // *ppDescriptor: the caller's buffer to reuse, or NULL; in every outcome the buffer left there
    // is the caller's.
    DWORD getStorageDeviceDescriptor(PSTORAGE_DEVICE_DESCRIPTOR *ppDescriptor);
    DWORD getSeekPenaltyDescriptor(PDEVICE_SEEK_PENALTY_DESCRIPTOR pDescriptor);
    DWORD getStorageDeviceNumber(PSTORAGE_DEVICE_NUMBER pNumber);
};

class CDiskDeviceInfo : public CStorageDeviceInfo
{
  public:
    CDiskDeviceInfo() = default;
    explicit CDiskDeviceInfo(LPCWSTR pszDevicePath);
    explicit CDiskDeviceInfo(UINT uDiskNumber);

    // The letter of the system drive.
    DWORD getBootDriveLetter(WCHAR *pcDriveLetter);
#if defined(PEL_CHKENV_SETUP_RULE)
    DWORD getDriveGeometryEx(PDISK_GEOMETRY_EX pGeometry);
#endif
#if defined(PEL_CHKENV_ERRORS_ONLY)
    // The partition layout into the caller's buffer; *pdwBytes is what the disk answered.
    DWORD getDriveLayoutInformationEx(PDRIVE_LAYOUT_INFORMATION_EX pLayout, DWORD cbLayout, DWORD *pdwBytes);
#endif
};

class CUsbDiskDeviceInfo : public CDiskDeviceInfo
{
  public:
    explicit CUsbDiskDeviceInfo(LPCWSTR pszDevicePath) : CDiskDeviceInfo(pszDevicePath)
    {
    }
    explicit CUsbDiskDeviceInfo(UINT uDiskNumber) : CDiskDeviceInfo(uDiskNumber)
    {
    }

    // The device instance of this disk among the present disk interfaces: 0, 1 (not a disk) or
    // ERROR_NOT_FOUND.
    DWORD getDeviceInstance(DEVINST *pDevInst);
    // The hub above the disk and the driver key of its child on the way to the disk.
    DWORD getUsbHub(std::wstring &strHubPath, std::wstring &strDriverKeyName);
    // Opens the hub above the disk in `hub` and finds the disk's port on it.
    DWORD getUsbHub(CUsbHubDeviceInfo &hub, ULONG *puConnectionIndex);
};
