// The wizard's device model: one record per disk that the virtual disk service lists, bound to the
// disk manager's handle and description, with whether it may hold the cache area (NVC status) and
// whether it may be accelerated (target status), and the benchmark scores turned into speed ranks.
//
// The array of records is emptied by every reload of the disk-manager binding (and by loadDevice,
// which rebuilds it) and reordered by its sort: a reference to a record is valid until then. A
// record owns its benchmark binding and USB record; records move, they are never copied.
#pragma once

#include "ntdddisk.h"
#include "qbm.h"
#include "quor_cdm.h"
#include "usbioctl.h"
#include "vds_info.h"
#include "wizard_defs.h"

#include <memory>
#include <vector>

// Status bits of a device.
#define SDF_SYSTEM_DISK 0x1 // the system disk, or the disk the machine boots from
#define SDF_BOOT_DISK 0x2   // holds the Windows volume

#define SETUP_DEVICE_PATH_CHARS 200
#define SETUP_DEVICE_NAME_CHARS 260
#define SETUP_MAX_DISKS 32
#define SETUP_MAX_VOLUMES 32

// The connection of a USB disk's hub port.
class CUsbNodeConnectionInformationEx
{
  public:
    CUsbNodeConnectionInformationEx();
    // TRUE when the hub answered the whole record for the disk's port.
    BOOL GetUsbConnectionInformation(LPCWSTR devicePath);

    USB_NODE_CONNECTION_INFORMATION_EX m_info;
};

// getEstimateScore's answer: the target's own score and what the cache would make of it.
typedef struct _QUOR_ESTIMATE_SCORE
{
    ULONGLONG ullBaseScore;
    ULONG ulWriteThrough; // 1: the write-through estimate is the better use, 0: write-invalidate
    ULONGLONG ullWriteInvalidateScore;
    ULONG ulWriteInvalidateRank;
    ULONGLONG ullWriteThroughScore;
    ULONG ulWriteThroughRank;
} QUOR_ESTIMATE_SCORE, *PQUOR_ESTIMATE_SCORE;

class CSetupDevice
{
  public:
    CSetupDevice();
    ~CSetupDevice();
    CSetupDevice(CSetupDevice &&other) noexcept;
    CSetupDevice &operator=(CSetupDevice &&other) noexcept;
    CSetupDevice(const CSetupDevice &) = delete;
    CSetupDevice &operator=(const CSetupDevice &) = delete;

    // Computed afresh (volumes and max cache size are read again); the callers keep the result.
    ULONG checkNvcStatus();
    ULONG checkTargetStatus();
    // The layout tests of the NVC check on a layout of `bytes` bytes: 15, 0x40000014, 0x40000015, or
    // 0 when the disk passes them.
    static ULONG checkLayout(const DRIVE_LAYOUT_INFORMATION_EX *layout, DWORD bytes);
    // The kept status, computed on first use.
    ULONG getNvcStatus();
    ULONG getTargetStatus();

    // 1 and the volume's offset when the cache area of sizeMb needs that volume shrunk, else 0.
    BOOL getShrinkInfo(ULONG sizeMb, ULONGLONG *volumeOffset);

    // "[Disk%02u]name (C:D:)"
    CString getLabel() const;
    // "C:D:" for the drive letters in alphabetical order.
    CString getDriveLetterText() const;
    // The string shown for the NVC status.
    UINT getNvcStatusTextId() const
    {
        return statusTextId(m_ulNvcStatus);
    }
    static UINT statusTextId(ULONG status);

    // Binds the record to the disk manager's disk and reads its description.
    void setHandle(CQuorCDM *binding, CDM_DISK_HANDLE disk);
    // The record's own benchmark binding, made on first use.
    CQbm *getQbm();
    ULONG getSavedScore(QBM_SCORE_RECORD *record);
    // The USB connection record, read on first use; NULL when it cannot be read.
    CUsbNodeConnectionInformationEx *getUsbConnectionInformation();

    BOOL isSystemDisk() const
    {
        return (m_bStatus & SDF_SYSTEM_DISK) != 0;
    }
    BOOL isBootDisk() const
    {
        return (m_bStatus & SDF_BOOT_DISK) != 0;
    }
    LPCWSTR getDevicePath() const
    {
        return m_szDevicePath;
    }

    // The first member: a reference to the record is a reference to its device path.
    WCHAR m_szDevicePath[SETUP_DEVICE_PATH_CHARS];
    WCHAR m_szFriendlyName[SETUP_DEVICE_NAME_CHARS];
    ULONG m_ulDiskNumber;
    ULONG m_ulDriveLetters;
    ULONG m_ulBytesPerSector;
    ULONG m_ulPartitionStyle; // 1 MBR, 2 GPT, 0 other
    BYTE m_bStatus;
    CQuorCDM *m_pQuorCDM; // the manager's
    CDM_DISK_HANDLE m_hQuorDevice;
    std::unique_ptr<CQbm> m_pQbm;
    CDM_DISK_INFO m_diskInfo;
    ULONG m_ulNvcStatus;
    ULONG m_ulTargetStatus;
    ULONG m_ulFreeSizeMB;
    std::vector<CDM_VOLUME_INFO> m_arrVolumes;
    int m_iMaxNvcSizeVolIndex;
    ULONG m_ulMaxCacheSizeMB;
    std::unique_ptr<CUsbNodeConnectionInformationEx> m_pUsbInfo;
    BOOL m_bUsbInfoTried;

  private:
    void moveFrom(CSetupDevice &other) noexcept;
};

class CSetupDeviceMgr
{
  public:
    CSetupDeviceMgr();
    ~CSetupDeviceMgr();
    CSetupDeviceMgr(const CSetupDeviceMgr &) = delete;
    CSetupDeviceMgr &operator=(const CSetupDeviceMgr &) = delete;

    void setUseQuorSvc(ULONG use);
    // Empties the device array, makes a fresh disk-manager binding (direct mode unless the service
    // is used) and warms it up.
    void reloadQuorCDM();
    // Rebuilds the device array from the disk service and binds it to the disk manager's disks.
    void loadDevice();

    int getDeviceCount() const
    {
        return static_cast<int>(m_arrDevice.size());
    }
    CSetupDevice *getDevice(int index);
    CSetupDevice *findDeviceByDiskNo(ULONG diskNumber);
    CSetupDevice *getSystemDevice();
    CSetupDevice *getBootDevice();
    int indexOf(const CSetupDevice *device) const;

    // The manager's benchmark binding, made if it has none.
    CQbm *getQbm();
    CQuorCDM *getQuorCDM() const
    {
        return m_pQuorCDM.get();
    }

    // TRUE when the benchmark started (only then does the window get its end report).
    BOOL executeBenchMark(HWND window, UINT message, BOOL all);
    ULONG terminateBenchMark();
    ULONG getBenchMarkProgress(ULONG *done, ULONG *all, ULONG *diskNumber);

    // 0 estimated; 1 no cache device or no saved score for it; 2 the same for the target.
    ULONG getEstimateScore(CSetupDevice *cache, CSetupDevice *target, QUOR_ESTIMATE_SCORE *estimate);
    // 0 to 4 by the threshold record.
    ULONG getSpeedRank(ULONGLONG base, ULONGLONG cache) const;
    // The chosen use's score over the base score; 0 when either is unknown.
    double getScoreMagnification(CSetupDevice *cache, CSetupDevice *target);

    ULONG startShrinkVolume(LPCWSTR devicePath, ULONGLONG volumeOffset, ULONGLONG bytes, IVdsAsync **async);

    static BOOL enumVdsDiskCallback(IVdsDisk *disk, void *context);
    // By label, letter case folded, in adjacent-swap passes.
    static void sortDevices(std::vector<CSetupDevice> &devices);

    CVdsInfo m_vds;
    std::unique_ptr<CQuorCDM> m_pQuorCDM;
    ULONG m_ulUseQuorSvc;
    std::unique_ptr<CQbm> m_pQbm;
    ULONGLONG m_hQbm;
    std::vector<CSetupDevice> m_arrDevice;
    QBM_THRESHOLD m_threshold;

    // Told when the array is emptied, so that references into it go first.
    typedef void (*DEVICES_CLEARED)(CSetupDeviceMgr *manager);
    DEVICES_CLEARED m_pfnDevicesCleared;

  protected:
    void clearDevices();
};
