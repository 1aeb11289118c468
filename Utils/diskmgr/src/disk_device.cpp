/*
 * Describes one physical disk, gives it an identifying name, and reads, writes or zeroes its
 * sectors. The constructor copies the texts and geometry of a property record, then has
 * BuildQuorDevName() ask the drive itself; the name comes from the first source that answers, from
 * the unit serial down to the hardware ID. The bus, path, address, model and object texts must be
 * filled before that call, because the fallbacks read them. A driver record stored later by
 * setQuorDevInfo() overrides the disk type worked out from the bus. Device access goes through
 * DiskCalls().
 */
#include "disk_device.h"

#include "disk_calls.h"
#include "disk_naming.h"
#include "ntddscsi.h"

#include <cstring>
#include <cwctype>
#include <memory>
#include <new>
#include <vector>

namespace
{

// The request block holds the header, then sense data from 60, then the answer from 92. The gap of
// 32 bytes equals the SenseInfoLength set in sendInquiry(), so the three must be changed together.
constexpr ULONG kInquiryDataOffset = 92;
constexpr ULONG kInquirySenseOffset = 60;
// Five retries follow the first attempt: six opens and five pauses of 500 ms, so a drive that
// stays busy holds the caller for about 2.5 seconds.
constexpr ULONG kOpenRetries = 5;
constexpr ULONG kOpenRetryDelayMs = 500;

// Record texts may be null; an empty text in their place can go into a std::wstring or a %s, which
// null cannot.
LPCWSTR text(PCWSTR value)
{
    return value ? value : L"";
}

std::wstring driveName(LONG diskNumber)
{
    return L"\\\\.\\PhysicalDrive" + std::to_wstring(diskNumber);
}

// Each format must take its arguments in the order noted beside it. Only notFound may be null; a
// missing drive is then logged with gaveUp and its error code.
struct OpenTexts
{
    LPCWSTR retry;    // path, error, retry
    LPCWSTR gaveUp;   // path, error
    LPCWSTR notFound; // path
};

// Opens a drive; a missing drive ends at once, any other failure is tried again after a pause.
HANDLE openDrive(const std::wstring &path, DWORD access, DWORD share, const OpenTexts &texts)
{
    CDiskCalls &calls = DiskCalls();
    for (ULONG attempt = 0;; ++attempt)
    {
        HANDLE drive = calls.CreateFileW(path.c_str(), access, share, nullptr, OPEN_EXISTING, 0, nullptr);
        if (drive != INVALID_HANDLE_VALUE)
            return drive;
        // Read before any logging or closing, since either may change the thread's last error.
        DWORD error = GetLastError();
        if (error == ERROR_FILE_NOT_FOUND)
        {
            if (texts.notFound)
                DM_LOG(texts.notFound, path.c_str());
            else
                DM_LOG(texts.gaveUp, path.c_str(), error);
            return INVALID_HANDLE_VALUE;
        }
        // Attempts count from 0, so this is met at the sixth failure; the retry lines before it
        // are numbered 1 to 5.
        if (attempt == kOpenRetries)
        {
            DM_LOG(texts.gaveUp, path.c_str(), error);
            return INVALID_HANDLE_VALUE;
        }
        DM_LOG(texts.retry, path.c_str(), error, attempt + 1);
        calls.Sleep(kOpenRetryDelayMs);
    }
}

} // namespace

CDiskDevice::CDiskDevice() = default;

// The record must not be null, but its texts and its hardware ID list may be.
CDiskDevice::CDiskDevice(const QUOR_DISK_PROP *prop)
{
    const VDS_DISK_PROP &vds = prop->vdsDiskProp;
    m_lDiskNumber = QuorParseDiskNumber(vds.pwszName);
    DM_LOG(L"CDiskDevice::CDiskDevice() Disk %d", m_lDiskNumber);
    m_prop = *prop;

    LPCWSTR busLine = nullptr;
    m_strBus = QuorBusText(static_cast<ULONG>(vds.BusType), &busLine);
    if (busLine)
        DM_LOG(busLine);
    DM_LOG(L"CDiskDevice::CDiskDevice() enum=[%s]", m_strBus.c_str());
    DM_LOG(L"CDiskDevice::CDiskDevice() devicePath=[%s]", text(vds.pwszDevicePath));
    DM_LOG(L"CDiskDevice::CDiskDevice() friendlyName=[%s]", text(vds.pwszFriendlyName));
    DM_LOG(L"CDiskDevice::CDiskDevice() pwszAdaptorName=[%s]", text(vds.pwszAdaptorName));
    DM_LOG(L"CDiskDevice::CDiskDevice() pwszDiskAddress=[%s]", text(vds.pwszDiskAddress));
    DM_LOG(L"CDiskDevice::CDiskDevice() pwszName=[%s]", text(vds.pwszName));
    DM_LOG(L"CDiskDevice::CDiskDevice() physical obj=[%s]", text(prop->pwszPhysicalObjectName));
    DM_LOG(L"CDiskDevice::CDiskDevice() flags=0x%x", vds.ulFlags);

    m_strPhysicalObject = text(prop->pwszPhysicalObjectName);
    m_strDevicePath = text(vds.pwszDevicePath);
    m_strFriendlyName = text(vds.pwszFriendlyName);
    m_strModel = m_strFriendlyName;
    m_strDiskAddress = text(vds.pwszDiskAddress);
    // The upper-case copy is what the USB serial search is given; m_strDevicePath keeps the
    // original spelling.
    m_strDevicePathUpper = m_strDevicePath;
    for (WCHAR &c : m_strDevicePathUpper)
        c = WCHAR(std::towupper(c));

    const QUOR_LIST<LPWSTR> &hardwareIds = prop->hardwareIds;
    if (!hardwareIds.pItems || hardwareIds.ulCount == 0)
        DM_LOG(L"CDiskDevice::CDiskDevice() Not found HWIND");
    else
    {
        for (ULONG i = 0; i < hardwareIds.ulCount; ++i)
        {
            PCWSTR id = text(hardwareIds.pItems[i]);
            // An ID with a backslash carries an enumerator prefix, so the first one without it is
            // taken: of "USBSTOR\GenDisk" and "GenDisk" the second is chosen. An empty entry also
            // ends the search, and the test below then falls back to the first ID.
            if (!wcschr(id, L'\\'))
            {
                m_strModelId = id;
                DM_LOG(L"CDiskDevice::CDiskDevice() HWID(No enum)=%s", id);
                break;
            }
        }
        if (m_strModelId.empty())
        {
            m_strModelId = text(hardwareIds.pItems[0]);
            DM_LOG(L"CDiskDevice::CDiskDevice() Not found. use 1st HWID(%s) for MODEL", m_strModelId.c_str());
        }
    }

    // The result is not checked: a disk that cannot be opened or named is still constructed, with
    // no name set. This call may wait through the retries of openDrive().
    BuildQuorDevName(static_cast<ULONG>(m_lDiskNumber));

    m_ulBytesPerSector = vds.ulBytesPerSector;
    m_ulSectorsPerTrack = vds.ulSectorsPerTrack;
    // Whole sectors only: 1,000,000 bytes at 512 give 1953 and the rest is dropped. A sector size
    // of 0 gives 0 sectors instead of a division by zero.
    m_ullSectors = m_ulBytesPerSector ? vds.ullSize / m_ulBytesPerSector : 0;
    m_ulMediaType = vds.dwMediaType;
    m_ulBoot = (vds.ulFlags & 0x100) ? 1 : 0;
    // Either of the two bits in 0x4080 is enough to set this.
    m_ulSystem = (vds.ulFlags & 0x4080) ? 1 : 0;
}

// The driver record belongs to this object; it is null, and the delete does nothing, if
// setQuorDevInfo() was never called.
CDiskDevice::~CDiskDevice()
{
    delete m_pDriverRecord;
}

BOOL CDiskDevice::initialize()
{
    m_ulValid = 1;
    return TRUE;
}

// Needs m_strBus to be filled. The drive must open for any name to be built, even the type e name,
// which does not use the handle; otherwise the result is FALSE and m_strQuorId stays as it was.
BOOL CDiskDevice::BuildQuorDevName(ULONG diskNumber)
{
    if (m_strBus.empty())
    {
        DM_LOG(L"CDiskDevice::BuildQuorDevName() Invalid enumerator length");
        return FALSE;
    }
    // SCSI pass-through requests need a handle with both read and write access, although the
    // inquiries only read.
    HANDLE drive = openDrive(driveName(static_cast<LONG>(diskNumber)), GENERIC_READ | GENERIC_WRITE,
                             FILE_SHARE_READ | FILE_SHARE_WRITE,
                             {L"Failed to open the device[%s]. err=%d Retry=%d",
                              L"Failed to open the device[%s] in identify device. err=%d", nullptr});
    BOOL built = FALSE;
    if (drive != INVALID_HANDLE_VALUE)
    {
        // Only these three buses are asked by inquiry; a disk on any other goes straight to the
        // type e name.
        if (m_strBus == L"IDE" || m_strBus == L"USB" || m_strBus == L"SCSI")
            built = BuildQuorScsiDevName(drive);
        else
            built = buildTypeE();
    }
    if (!built)
        DM_LOG(L"CDiskDevice::BuildQuorDevName() error");
    if (drive != INVALID_HANDLE_VALUE)
        DiskCalls().CloseHandle(drive);
    return built;
}

// Tries the sources in the order S, R, U, s, e and stops at the first that works. The first letter
// keeps names from different sources apart; S and s differ only in case, so names must be compared
// case-sensitively.
BOOL CDiskDevice::BuildQuorScsiDevName(HANDLE drive)
{
    // A standard answer that failed, or ended with a SCSI status, names nothing.
    BYTE standard[44] = {};
    UCHAR status = 0;
    if (sendInquiry(drive, FALSE, 0, standard, sizeof(standard), &status) != ERROR_SUCCESS || status != 0)
        return FALSE;
    // Vendor is bytes 8 to 15, product 16 to 31 and revision 32 to 35. The revision is only logged
    // and kept out of the name, so a firmware update does not rename the disk.
    std::wstring vendor = QuorInquiryField(standard + 8, 8);
    std::wstring product = QuorInquiryField(standard + 16, 16);
    std::wstring revision = QuorInquiryField(standard + 32, 4);
    DM_LOG(L"CDiskDevice::BuildQuorScsiDevName() Inquiry Product Name = %s", product.c_str());
    DM_LOG(L"CDiskDevice::BuildQuorScsiDevName() Inquiry Vendor Name = %s", vendor.c_str());
    DM_LOG(L"CDiskDevice::BuildQuorScsiDevName() Inquiry Revision Name = %s", revision.c_str());

    BYTE pages[16] = {};
    // A marker that cannot pass for the expected page code 0. When the drive ends the request with
    // a SCSI status, sendInquiry() still returns ERROR_SUCCESS and leaves the buffer alone; the
    // 0x7F that remains turns that into an error below.
    pages[1] = 0x7F;
    ULONG got = 0;
    ULONG error = sendInquiry(drive, TRUE, 0, pages, sizeof(pages), nullptr, &got);
    if (error == ERROR_SUCCESS && pages[1] != 0)
        error = ERROR_INVALID_PARAMETER;
    if (error != ERROR_SUCCESS)
        DM_LOG(L"CDiskDevice::BuildQuorScsiDevName() Failed to get support page. err=%d", error);
    else
    {
        // The byte count goes along so that the search can tell received page codes from the zero
        // fill behind them.
        bool serialPage = QuorPageListed(pages, got, 0x80);
        bool identificationPage = QuorPageListed(pages, got, 0x83);
        if (serialPage)
        {
            std::wstring serial;
            error = getUnitSerial(drive, serial);
            if (error == ERROR_SUCCESS)
            {
                m_strQuorId = L"S" + vendor + product + serial;
                DM_LOG(L"CDiskDevice::BuildQuorScsiDevName() Type S. Name = %s", m_strQuorId.c_str());
                return TRUE;
            }
            DM_LOG(L"CDiskDevice::BuildQuorScsiDevName() Failed to get unit serial. err=%d", error);
        }
        // Also reached when the serial page was listed but could not be read, so identification is
        // the second choice and not just an alternative.
        if (identificationPage)
        {
            std::wstring identifier;
            ULONG type = 0;
            error = getDeviceIdentification(drive, identifier, type);
            if (error == ERROR_SUCCESS)
            {
                // An identifier of type 1 stands alone; for other types vendor and product are put
                // in front of it.
                m_strQuorId = type == 1 ? L"R" + identifier : L"R" + vendor + product + identifier;
                DM_LOG(L"CDiskDevice::BuildQuorScsiDevName() Type R. Name = %s", m_strQuorId.c_str());
                return TRUE;
            }
            DM_LOG(L"CDiskDevice::BuildQuorScsiDevName() Failed to get identification. err=%d", error);
        }
        else
            DM_LOG(L"CDiskDevice::BuildQuorScsiDevName() Unit serial is not supported");
    }

    // Reached when the inquiries gave no name. A USB disk without a serial in its path skips the
    // address form below and ends as type e.
    if (m_strBus == L"USB")
    {
        std::wstring serial;
        if (getUsbSerial(m_strDevicePathUpper, serial))
        {
            m_strQuorId = L"U" + vendor + product + QuorCutUsbSerial(serial);
            DM_LOG(L"CDiskDevice::BuildQuorScsiDevName() Type U. Name = %s", m_strQuorId.c_str());
            return TRUE;
        }
        DM_LOG(L"CDiskDevice::BuildQuorScsiDevName() Could not get USB serial number");
    }
    if (m_strBus == L"IDE" || m_strBus == L"SCSI")
    {
        ULONG numbers[4] = {};
        if (QuorParseScsiAddress(m_strDiskAddress, numbers))
        {
            m_strQuorId = L"s" + vendor + product + std::to_wstring(numbers[0]) + L"." +
                          std::to_wstring(numbers[1]) + L"." + std::to_wstring(numbers[2]) + L"." +
                          std::to_wstring(numbers[3]);
            DM_LOG(L"CDiskDevice::BuildQuorScsiDevName() Type s. Name = %s", m_strQuorId.c_str());
            return TRUE;
        }
        DM_LOG(L"CDiskDevice::BuildQuorScsiDevName() Type s. ng");
    }
    return buildTypeE();
}

// The last resort, which cannot fail: with empty texts the name may be little more than the letter
// e. It needs m_strModelId and m_strPhysicalObject from the constructor.
BOOL CDiskDevice::buildTypeE()
{
    m_strQuorId = L"e" + m_strModelId + QuorObjectNameTail(m_strPhysicalObject);
    DM_LOG(L"CDiskDevice::BuildQuorScsiDevName() Type e. Name = %s", m_strQuorId.c_str());
    return TRUE;
}

// Returns a Win32 error, or ERROR_SUCCESS when the request went through. Success includes a drive
// that answered with a SCSI status: the buffer is then untouched and *got is 0, so callers must
// look at *scsiStatus or *got as well.
ULONG CDiskDevice::sendInquiry(HANDLE drive, BOOL evpd, BYTE page, PVOID buffer, USHORT length,
                               PUCHAR scsiStatus, PULONG got)
{
    if (scsiStatus)
        *scsiStatus = 0;
    if (got)
        *got = 0;
    // Header, sense data and answer share one zeroed block; for a 44-byte answer it is 92 + 44 =
    // 136 bytes.
    std::vector<BYTE> request(kInquiryDataOffset + length, 0);
    auto header = reinterpret_cast<PSCSI_PASS_THROUGH>(request.data());
    header->Length = sizeof(SCSI_PASS_THROUGH);
    header->PathId = 0;
    header->TargetId = 1;
    header->Lun = 0;
    header->CdbLength = 6;
    header->SenseInfoLength = 32;
    header->DataIn = SCSI_IOCTL_DATA_IN;
    header->DataTransferLength = length;
    // In seconds.
    header->TimeOutValue = 4;
    header->DataBufferOffset = kInquiryDataOffset;
    header->SenseInfoOffset = kInquirySenseOffset;
    header->Cdb[0] = 0x12;
    // Selects a product data page in place of the standard answer; callers asking for the standard
    // answer pass page 0.
    header->Cdb[1] = evpd ? 1 : 0;
    header->Cdb[2] = page;
    // The length goes into the command high byte first: 196 becomes 0x00, 0xC4.
    header->Cdb[3] = BYTE(length >> 8);
    header->Cdb[4] = BYTE(length);
    DWORD returned = 0;
    // Only the header is sent, but the whole block is offered for the reply. The same memory
    // serves both ways, so the status read below is the one the request brought back.
    if (!DiskCalls().DeviceIoControl(drive, IOCTL_SCSI_PASS_THROUGH, request.data(),
                                     sizeof(SCSI_PASS_THROUGH), request.data(), DWORD(request.size()),
                                     &returned, nullptr))
        return GetLastError();
    if (header->ScsiStatus != 0)
    {
        if (scsiStatus)
            *scsiStatus = header->ScsiStatus;
        return ERROR_SUCCESS;
    }
    // The returned count starts at the head of the block, so 92 or less means that no answer bytes
    // arrived; 136 means 44.
    if (returned <= kInquiryDataOffset)
        return ERROR_INVALID_PARAMETER;
    ULONG data = returned - kInquiryDataOffset;
    // Keeps the copy within the caller's buffer.
    if (data > length)
        data = length;
    std::memcpy(buffer, request.data() + kInquiryDataOffset, data);
    if (got)
        *got = data;
    return ERROR_SUCCESS;
}

ULONG CDiskDevice::getUnitSerial(HANDLE drive, std::wstring &serial)
{
    BYTE page[196] = {};
    ULONG got = 0;
    ULONG error = sendInquiry(drive, TRUE, 0x80, page, sizeof(page), nullptr, &got);
    if (error != ERROR_SUCCESS)
        return error;
    // If the drive refused the page with a SCSI status, got is 0 here, so the parser is told that
    // none of the zeroed page is real data.
    error = QuorUnitSerialFromPage(page, got, &serial);
    if (error == ERROR_SUCCESS)
        DM_LOG(L"Unit serial = [%s]", serial.c_str());
    return error;
}

// On success, type decides in BuildQuorScsiDevName() whether vendor and product are added to the
// name.
ULONG CDiskDevice::getDeviceIdentification(HANDLE drive, std::wstring &identifier, ULONG &type)
{
    BYTE page[128] = {};
    ULONG got = 0;
    ULONG error = sendInquiry(drive, TRUE, 0x83, page, sizeof(page), nullptr, &got);
    if (error != ERROR_SUCCESS)
    {
        DM_LOG(L"getDeviceIdentification() Failed to send Inquiry.err=%d", error);
        return error;
    }
    return QuorIdentifierFromPage(page, got, &identifier, &type);
}

BOOL CDiskDevice::getUsbSerial(const std::wstring &devicePath, std::wstring &serial)
{
    if (!QuorUsbSerialFromPath(devicePath, &serial))
    {
        DM_LOG(L"CDiskDevice::getUsbSerial() No serial number");
        return FALSE;
    }
    DM_LOG(L"CDiskDevice::getUsbSerial() Serial number = %s", serial.c_str());
    return TRUE;
}

ULONG CDiskDevice::setQuorDevInfo(const QB_DEVICE_INFO *info)
{
    DM_LOG(L" CDiskDevice::setQuorDevInfo() IN");
    if (!m_pDriverRecord)
    {
        m_pDriverRecord = new (std::nothrow) QUOR_DISK_DRIVER_RECORD{};
        if (!m_pDriverRecord)
            return 0;
    }
    // The record is allocated once and overwritten by later calls. The data is copied, so the
    // caller keeps its own buffer; info must not be null.
    std::memcpy(&m_pDriverRecord->info, info, sizeof(QB_DEVICE_INFO));
    m_pDriverRecord->lMark = -1;
    return 0;
}

// Gives the masked flag bit and not TRUE, so test it for nonzero. A disk on another bus gives 0
// even if its driver record has the bit, and so does an IDE disk with no record yet.
int CDiskDevice::isNvcDevice() const
{
    if (m_strBus != L"IDE")
        return 0;
    DM_LOG(L"CDiskDevice::isNvcDevice() IDE");
    return m_pDriverRecord ? int(m_pDriverRecord->info.devFlags & QUOR_DISK_TYPE_NVC) : 0;
}

ULONG CDiskDevice::getDiskType() const
{
    // The driver's flags are returned as they are; the bus and media type count only while there
    // is no record.
    if (m_pDriverRecord)
        return m_pDriverRecord->info.devFlags;
    ULONG type = 0;
    if (m_strBus == L"USB")
        type = QUOR_DISK_TYPE_USB;
    else if (m_strBus == L"IDE")
        type = QUOR_DISK_TYPE_ATA;
    if (m_ulMediaType == QUOR_MEDIA_REMOVABLE)
        type |= QUOR_DISK_TYPE_REMOVABLE_MEDIA;
    return type;
}

// Moves data in either direction: bWrite FALSE reads into the buffer. The disk is the one numbered
// by the parameter, not this object's own, and offset is in bytes. On a raw drive, offset and
// length must be multiples of the sector size.
BOOL CDiskDevice::write(BOOL bWrite, ULONG diskNumber, ULONGLONG offset, ULONG length, PVOID buffer)
{
    CDiskCalls &calls = DiskCalls();
    HANDLE drive = openDrive(driveName(static_cast<LONG>(diskNumber)),
                             bWrite ? GENERIC_READ | GENERIC_WRITE : GENERIC_READ, FILE_SHARE_READ,
                             {L"CDiskDevice::write() Failed to open the device[%s]. err=%d Retry=%d",
                              L"CDiskDevice::write() Cannot open the device[%s] err=%d",
                              L"CDiskDevice::write() The device %s not found"});
    if (drive == INVALID_HANDLE_VALUE)
        return FALSE;
    BOOL done = FALSE;
    LARGE_INTEGER position;
    position.QuadPart = static_cast<LONGLONG>(offset);
    // A transfer somewhere else than asked for would be worse than none.
    if (!calls.SetFilePointerEx(drive, position, nullptr, FILE_BEGIN))
        DM_LOG(L"Failed to move the file pointer. err=%d", GetLastError());
    else
    {
        DWORD moved = 0;
        if (bWrite)
        {
            if (!calls.WriteFile(drive, buffer, length, &moved, nullptr))
                DM_LOG(L"Failed to write data. err=%d", GetLastError());
            else if (moved != length)
                DM_LOG(L"Cannot write data. Unexpected length %d", moved);
            else
                done = TRUE;
        }
        else
        {
            if (!calls.ReadFile(drive, buffer, length, &moved, nullptr))
                DM_LOG(L"Failed to read data. err=%d", GetLastError());
            else if (moved != length)
                DM_LOG(L"Cannot read data. Unexpected length %d", moved);
            else
                done = TRUE;
        }
    }
    calls.CloseHandle(drive);
    return done;
}

// Overwrites sectors of this object's own disk with zeros. A count of 0 succeeds without opening
// the drive.
BOOL CDiskDevice::cleanupSectors(ULONGLONG firstSector, ULONG sectorCount)
{
    if (m_ulBytesPerSector == 0)
    {
        DM_LOG(L"CDiskDevice::cleanupSectors() Invalid sector size");
        return FALSE;
    }
    if (sectorCount == 0)
        return TRUE;
    // Ensures that the byte offset computed below fits a signed 64-bit position. With 512-byte
    // sectors the last start accepted is 18014398509481983.
    if (firstSector > ULONGLONG(INT64_MAX) / m_ulBytesPerSector)
    {
        DM_LOG(L"Failed to move the file pointer. err=%d", ERROR_NEGATIVE_SEEK);
        return FALSE;
    }
    const ULONG chunkSectors = 8;
    // The trailing parentheses zero the array, and nothing else fills it. At 512 bytes per sector
    // the buffer is 4096 bytes, reused for every write.
    std::unique_ptr<BYTE[]> zeros(new (std::nothrow) BYTE[size_t(chunkSectors) * m_ulBytesPerSector]());
    if (!zeros)
        return FALSE;
    CDiskCalls &calls = DiskCalls();
    HANDLE drive = openDrive(driveName(m_lDiskNumber), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ,
                             {L"CDiskDevice::cleanupSectors() Failed to open the device[%s]. err=%d Retry=%d",
                              L"CDiskDevice::cleanupSectors() Cannot open the device[%s] err=%d", nullptr});
    if (drive == INVALID_HANDLE_VALUE)
        return FALSE;
    BOOL done = TRUE;
    LARGE_INTEGER position;
    position.QuadPart = static_cast<LONGLONG>(firstSector * m_ulBytesPerSector);
    if (!calls.SetFilePointerEx(drive, position, nullptr, FILE_BEGIN))
    {
        DM_LOG(L"Failed to move the file pointer. err=%d", GetLastError());
        done = FALSE;
    }
    // The position is set once and each write moves it on. 20 sectors go out as 8, 8 and 4. A
    // failure ends the loop, and the chunks already written stay zeroed.
    for (ULONG left = sectorCount; done && left > 0;)
    {
        ULONG sectors = left < chunkSectors ? left : chunkSectors;
        DWORD bytes = sectors * m_ulBytesPerSector, written = 0;
        if (!calls.WriteFile(drive, zeros.get(), bytes, &written, nullptr))
        {
            DM_LOG(L"Cannot write data. err = %d", GetLastError());
            done = FALSE;
        }
        else if (written != bytes)
        {
            DM_LOG(L"Cannot write data. Unexpected length %d", written);
            done = FALSE;
        }
        left -= sectors;
    }
    calls.CloseHandle(drive);
    return done;
}
