// CDiskDevice: the library's object for one physical disk, built from its merged record. It holds
// the disk's names, numbers and geometry, builds the disk's cache name from what the disk answers to
// INQUIRY (else its USB serial, SCSI address or hardware identifier), and reads and writes raw
// sectors of "\\.\PhysicalDrive%d". Pointers to these objects are the disk handles the library
// hands out.
#pragma once

#include "public.h"
#include "disk_records.h"
#include "windows.h"

#include <string>

// The driver's record of the disk, with the mark that follows it.
typedef struct _QUOR_DISK_DRIVER_RECORD
{
    QB_DEVICE_INFO info;
    LONG lMark; // -1
    UCHAR reserved[4];
} QUOR_DISK_DRIVER_RECORD;
static_assert(sizeof(QUOR_DISK_DRIVER_RECORD) == 504);

// The service's bus type numbers.
#define QUOR_BUS_SCSI 1
#define QUOR_BUS_ATAPI 2
#define QUOR_BUS_ATA 3
#define QUOR_BUS_USB 7
#define QUOR_BUS_RAID 8
#define QUOR_BUS_ISCSI 9
#define QUOR_BUS_SAS 10
#define QUOR_BUS_SATA 11

#define QUOR_MEDIA_REMOVABLE 11

#define QUOR_DISK_TYPE_NVC 0x10
#define QUOR_DISK_TYPE_USB 0x100
#define QUOR_DISK_TYPE_ATA 0x400
#define QUOR_DISK_TYPE_REMOVABLE_MEDIA 0x1000

class CDiskDevice
{
  public:
    CDiskDevice();
    explicit CDiskDevice(const QUOR_DISK_PROP *prop);
    virtual ~CDiskDevice();
    CDiskDevice(const CDiskDevice &) = delete;
    CDiskDevice &operator=(const CDiskDevice &) = delete;

    virtual BOOL initialize();

    BOOL BuildQuorDevName(ULONG diskNumber);
    BOOL BuildQuorScsiDevName(HANDLE drive);

    ULONG setQuorDevInfo(const QB_DEVICE_INFO *info);
    int isNvcDevice() const;
    ULONG getDiskType() const;

    std::wstring getQuorId() const
    {
        return m_strQuorId;
    }
    std::wstring getDevicePath() const
    {
        return m_strDevicePath;
    }
    std::wstring getFriendlyName() const
    {
        return m_strModel;
    }
    std::wstring getSerial() const
    {
        return m_strSerial;
    }

    static BOOL write(BOOL bWrite, ULONG diskNumber, ULONGLONG offset, ULONG length, PVOID buffer);
    BOOL cleanupSectors(ULONGLONG firstSector, ULONG sectorCount);

    // 0 on success; a failed request gives its error, a short answer 87. *scsiStatus (when given)
    // gets the request's SCSI status, *got (when given) the data bytes copied.
    static ULONG sendInquiry(HANDLE drive, BOOL evpd, BYTE page, PVOID buffer, USHORT length,
                             PUCHAR scsiStatus = nullptr, PULONG got = nullptr);
    static ULONG getUnitSerial(HANDLE drive, std::wstring &serial);
    static ULONG getDeviceIdentification(HANDLE drive, std::wstring &identifier, ULONG &type);
    static BOOL getUsbSerial(const std::wstring &devicePath, std::wstring &serial);

    ULONG m_ulValid = 0;
    LONG m_lDiskNumber = 0;
    std::wstring m_strQuorId;
    std::wstring m_strDevicePathUpper;
    std::wstring m_strBus;
    std::wstring m_strFriendlyName;
    std::wstring m_strModel; // the friendly name again: what CDM_DISK_INFO shows
    std::wstring m_strDiskAddress;
    std::wstring m_strSpare1;
    std::wstring m_strSerial; // stays empty
    std::wstring m_strSpare2;
    std::wstring m_strDevicePath;
    std::wstring m_strPhysicalObject;
    std::wstring m_strModelId;
    QUOR_DISK_PROP m_prop;
    ULONGLONG m_ullSectors = 0;
    ULONG m_ulBytesPerSector = 0;
    ULONG m_ulSectorsPerTrack = 0;
    ULONG m_ulMediaType = 0;
    ULONG m_ulBoot = 0;
    ULONG m_ulSystem = 0;
    QUOR_DISK_DRIVER_RECORD *m_pDriverRecord = nullptr;
    BYTE m_bActive = 0;

  private:
    BOOL buildTypeE();
};
