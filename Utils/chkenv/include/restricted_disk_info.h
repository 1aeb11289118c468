// The classification of one disk for the installation checks: solid state, 512-byte logical
// sectors, RAID volume and, for the boot disk, hybrid drive. A record is classified once, when it
// is constructed; a disk that cannot be classified keeps the initial values (rotating, 512-byte
// sectors, plain disk, not hybrid).
//
// The setup program's build (PEL_CHKENV_SETUP_RULE) knows no boot disk and no hybrid test: it
// clears the sector flag of any ATA or SATA disk with a seek penalty whose geometry does not give
// 512 bytes per sector.
#pragma once

#include "device_info.h"

#include <string>
#include <string_view>

class CRestrictedDiskInfo
{
  public:
    // The boot disk, by the letter of its system volume.
    explicit CRestrictedDiskInfo(WCHAR cDriveLetter);
    // A connected disk, by its interface path.
    explicit CRestrictedDiskInfo(LPCWSTR pszDevicePath);
    ~CRestrictedDiskInfo();
    CRestrictedDiskInfo(const CRestrictedDiskInfo &) = delete;
    CRestrictedDiskInfo &operator=(const CRestrictedDiskInfo &) = delete;

    DWORD open(WCHAR cDriveLetter);
    DWORD open(LPCWSTR pszDevicePath);
#if defined(PEL_CHKENV_SETUP_RULE)
    DWORD setDiskInfo(CUsbDiskDeviceInfo &disk);
#else
    DWORD setDiskInfo(CUsbDiskDeviceInfo &disk, BOOL bBootDisk);
#endif

    // 1: 512-byte logical sectors, or an answer of another length; 0: another size, or no answer.
    DWORD chkLogSectorSize(int nDiskNumber);
    // 0: not rotating, or the disk could not be asked; 1: rotating, or a reply of another length.
    DWORD chkIdentifyDevice(int nDiskNumber);
    // 0: hybrid; anything else: not.
    DWORD chkHybridHdd(int nDiskNumber);
    // The disk opened for IDENTIFY, or INVALID_HANDLE_VALUE.
    HANDLE openDiskDevice(int nDiskNumber);
    // The model text of 512 bytes of IDENTIFY data: words 27 to 46, at most 40 characters.
    static std::wstring getModelName(const BYTE *pIdentifyData);

    // Whether a model matches one hybrid-drive pattern: a prefix ignoring letter case, or pieces
    // between '*' found in order, letter case included. Only the first 40 characters of the model
    // count.
    static BOOL isHybridModel(std::wstring_view model, std::wstring_view pattern);
    // Whether a model matches an entry of the INI list or, failing that, a built-in pattern.
    static BOOL findHybridModel(std::wstring_view model, LPCWSTR pszIniFile);
    // The INI list the boot disk's hybrid test reads besides the built-in patterns; NULL for none.
    // The text must outlive the tests.
    static void setHybridListFile(LPCWSTR pszIniFile);
    static LPCWSTR getHybridListFile();

    BOOL isSolidState() const
    {
        return m_bSolidState != 0;
    }
    BOOL isSector512() const
    {
        return m_bSector512 != 0;
    }
    BOOL isPlainDisk() const
    {
        return m_bPlainDisk != 0;
    }
    BOOL isHybrid() const
    {
        return m_bHybrid != 0;
    }
    int getDiskNumber() const
    {
        return m_nDiskNumber;
    }
    const std::wstring &getDevicePath() const
    {
        return m_strDevicePath;
    }
    const STORAGE_DEVICE_DESCRIPTOR *getStorageDeviceDescriptor() const
    {
        return m_pStorageDeviceDescriptor;
    }
    const DEVICE_SEEK_PENALTY_DESCRIPTOR *getSeekPenaltyDescriptor() const
    {
        return m_pSeekPenaltyDescriptor;
    }
    const USB_NODE_CONNECTION_INFORMATION_EX *getUsbConnectionInformation() const
    {
        return m_pUsbConnectionInformation;
    }
    DWORD getHubFlag() const
    {
        return m_dwHubFlag;
    }

  private:
    enum class IdentifyOutcome
    {
        NoHandle,
        Refused,
        Answered,
    };
    // IDENTIFY DEVICE on the disk opened for it and closed again; *pdwBytes what came back.
    IdentifyOutcome sendIdentifyDevice(int nDiskNumber, BYTE *pReply, DWORD *pdwBytes, DWORD *pdwError);
    void freeBuffers();

    DWORD m_bSolidState;
    DWORD m_bSector512;
    DWORD m_bPlainDisk;
    DWORD m_bHybrid;
    int m_nDiskNumber;
    std::wstring m_strDevicePath;
    PSTORAGE_DEVICE_DESCRIPTOR m_pStorageDeviceDescriptor;
    PDEVICE_SEEK_PENALTY_DESCRIPTOR m_pSeekPenaltyDescriptor;
    PUSB_NODE_CONNECTION_INFORMATION_EX m_pUsbConnectionInformation;
    DWORD m_dwHubFlag;
};
