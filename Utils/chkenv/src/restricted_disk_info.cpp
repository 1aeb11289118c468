/*
 * Classifies one physical disk as solid state, RAID, hybrid or lacking 512-byte sectors, and keeps
 * the descriptors read on the way. Both open() forms lead to setDiskInfo(); the drive-letter form
 * first turns the volume into a disk number. Answers from the disk object come first, and raw
 * requests through openDiskDevice() settle what they leave open. The flags start as those of an
 * ordinary hard disk and are changed only by a finding, so an open that fails early leaves them as
 * they were. The descriptor buffers belong to the object and are released by freeBuffers().
 */
#include "restricted_disk_info.h"

#include "chk_log.h"
#include "strsafe.h"

#include <cstdarg>
#include <cstring>

namespace
{

// Serves as buffer size, as requested output size and as the exact byte count of a full answer.
// SENDCMDOUTPARAMS declares just one byte of bBuffer, so its sizeof would not cover the 512 data
// bytes.
constexpr DWORD kIdentifyReplyBytes = offsetof(SENDCMDOUTPARAMS, bBuffer) + IDENTIFY_BUFFER_SIZE;
// Word 217 is the rotation rate, at bytes 434 and 435 of the identify data; the value 1 means a
// medium that does not rotate.
constexpr size_t kIdentifyRotationRateWord = 217;
constexpr size_t kSummaryChars = 512;

// The descriptor's bus as the number the device gave: any value may come.
ULONG BusTypeOf(const STORAGE_DEVICE_DESCRIPTOR *descriptor)
{
    ULONG bus;
    // Copying the raw bytes avoids loading a value into the enum type that may lie outside its
    // enumerators.
    std::memcpy(&bus,
                reinterpret_cast<const BYTE *>(descriptor) + offsetof(STORAGE_DEVICE_DESCRIPTOR, BusType),
                sizeof(bus));
    return bus;
}

bool IsAtaOrSata(const STORAGE_DEVICE_DESCRIPTOR *descriptor)
{
    return BusTypeOf(descriptor) == BusTypeAta || BusTypeOf(descriptor) == BusTypeSata;
}

// Appends to a bounded text; what does not fit is cut.
void AppendBounded(WCHAR *text, size_t capacity, LPCWSTR format, ...)
{
    size_t used = 0;
    if (FAILED(StringCchLengthW(text, capacity, &used)) || used + 1 >= capacity)
        return;
    va_list args;
    va_start(args, format);
    StringCchVPrintfW(text + used, capacity - used, format, args);
    va_end(args);
}

} // namespace

// The result of open() is dropped here, so a failure shows only in the log and in what stays
// unset, such as a disk number of -1. The pointers must be null before open() runs, because
// setDiskInfo() releases the old buffers.
CRestrictedDiskInfo::CRestrictedDiskInfo(WCHAR cDriveLetter)
    : m_bSolidState(0), m_bSector512(1), m_bPlainDisk(1), m_bHybrid(0), m_nDiskNumber(-1),
      m_pStorageDeviceDescriptor(nullptr), m_pSeekPenaltyDescriptor(nullptr),
      m_pUsbConnectionInformation(nullptr), m_dwHubFlag(0)
{
    open(cDriveLetter);
}

CRestrictedDiskInfo::CRestrictedDiskInfo(LPCWSTR pszDevicePath)
    : m_bSolidState(0), m_bSector512(1), m_bPlainDisk(1), m_bHybrid(0), m_nDiskNumber(-1),
      m_pStorageDeviceDescriptor(nullptr), m_pSeekPenaltyDescriptor(nullptr),
      m_pUsbConnectionInformation(nullptr), m_dwHubFlag(0)
{
    open(pszDevicePath);
}

CRestrictedDiskInfo::~CRestrictedDiskInfo()
{
    freeBuffers();
}

// Setting the pointers to null makes a second call harmless, which matters because both
// setDiskInfo() and the destructor come here.
void CRestrictedDiskInfo::freeBuffers()
{
    CDeviceCalls &calls = DeviceCalls();
    if (m_pStorageDeviceDescriptor)
        calls.CoTaskMemFree(m_pStorageDeviceDescriptor);
    if (m_pSeekPenaltyDescriptor)
        calls.CoTaskMemFree(m_pSeekPenaltyDescriptor);
    if (m_pUsbConnectionInformation)
        calls.CoTaskMemFree(m_pUsbConnectionInformation);
    m_pStorageDeviceDescriptor = nullptr;
    m_pSeekPenaltyDescriptor = nullptr;
    m_pUsbConnectionInformation = nullptr;
}

// A volume is not a disk, so its device number is asked first and the physical disk is then opened
// by that number. Outside the setup rule this is the form that passes TRUE for the boot disk and
// so turns on the sector-size and hybrid tests.
DWORD CRestrictedDiskInfo::open(WCHAR cDriveLetter)
{
    CHK_TRACE(L"CRestrictedDiskInfo::open() : IN");
    CStorageDeviceInfo volume(cDriveLetter);
    STORAGE_DEVICE_NUMBER number;
    DWORD error = volume.getStorageDeviceNumber(&number);
    if (error != ERROR_SUCCESS)
    {
        CHK_ERROR(L"CRestrictedDiskInfo::open() : getStorageDeviceNumber() = %d.", error);
        return error;
    }
    // A volume on another kind of device, such as an optical drive, ends here before any flag is
    // touched.
    if (number.DeviceType != FILE_DEVICE_DISK)
    {
        CHK_ERROR(L"CRestrictedDiskInfo::open() : DeviceType(0x%x) != FILE_DEVICE_DISK.", number.DeviceType);
        return 1;
    }
    CUsbDiskDeviceInfo disk(static_cast<UINT>(number.DeviceNumber));
#if defined(PEL_CHKENV_SETUP_RULE)
    error = setDiskInfo(disk);
#else
    error = setDiskInfo(disk, TRUE);
#endif
    CHK_TRACE(L"CRestrictedDiskInfo::open() : OUT(%d)", error);
    return error;
}

// Outside the setup rule a disk opened by path is judged as a connected disk, without the
// sector-size and hybrid tests.
DWORD CRestrictedDiskInfo::open(LPCWSTR pszDevicePath)
{
    CHK_TRACE(L"CRestrictedDiskInfo::open() : IN");
    CUsbDiskDeviceInfo disk(pszDevicePath);
#if defined(PEL_CHKENV_SETUP_RULE)
    DWORD error = setDiskInfo(disk);
#else
    DWORD error = setDiskInfo(disk, FALSE);
#endif
    // The path is remembered only for a disk that was really read. The null test is needed because
    // a std::wstring cannot be assigned from a null pointer.
    if (error == ERROR_SUCCESS && pszDevicePath)
        m_strDevicePath = pszDevicePath;
    CHK_TRACE(L"CRestrictedDiskInfo::open() : OUT(%d)", error);
    return error;
}

#if defined(PEL_CHKENV_SETUP_RULE)
// The answers are gathered in local pointers and handed to the object near the end, so an early
// error leaves the buffers of a previous open in place. Only the device number and the storage
// descriptor are mandatory; once both are there the method returns ERROR_SUCCESS, whatever the
// later queries give.
DWORD CRestrictedDiskInfo::setDiskInfo(CUsbDiskDeviceInfo &disk)
#else
DWORD CRestrictedDiskInfo::setDiskInfo(CUsbDiskDeviceInfo &disk, BOOL bBootDisk)
#endif
{
    CHK_TRACE(L"CRestrictedDiskInfo::setDiskInfo() : IN");
    CDeviceCalls &calls = DeviceCalls();

    STORAGE_DEVICE_NUMBER number;
    DWORD error = disk.getStorageDeviceNumber(&number);
    if (error != ERROR_SUCCESS)
    {
        CHK_ERROR(L"CRestrictedDiskInfo::setDiskInfo() : OUT[dwErrorCode:0x%x]", error);
        return error;
    }
    if (number.DeviceType != FILE_DEVICE_DISK)
    {
        CHK_ERROR(L"CRestrictedDiskInfo::setDiskInfo() : DeviceType(0x%x) != FILE_DEVICE_DISK.",
                  number.DeviceType);
        return ERROR_INVALID_PARAMETER;
    }

    PSTORAGE_DEVICE_DESCRIPTOR descriptor = nullptr;
    error = disk.getStorageDeviceDescriptor(&descriptor);
    if (error != ERROR_SUCCESS)
    {
        // The buffer may have been allocated even though the query failed, and nobody else would
        // release it. The caller gets ERROR_INVALID_PARAMETER; the real code goes to the log only.
        if (descriptor)
            calls.CoTaskMemFree(descriptor);
        CHK_ERROR(L"CRestrictedDiskInfo::setDiskInfo() : OUT...INVAL_PARA[dwErrorCode:0x%x]", error);
        return ERROR_INVALID_PARAMETER;
    }

    auto *seekPenalty = static_cast<PDEVICE_SEEK_PENALTY_DESCRIPTOR>(
        calls.CoTaskMemAlloc(sizeof(DEVICE_SEEK_PENALTY_DESCRIPTOR)));
    // A missing seek-penalty answer is no error: the null pointer selects the identify request
    // further down. That covers a failed allocation too.
    if (!seekPenalty || disk.getSeekPenaltyDescriptor(seekPenalty) != ERROR_SUCCESS)
    {
        if (seekPenalty)
            calls.CoTaskMemFree(seekPenalty);
        seekPenalty = nullptr;
        CHK_TRACE(L"CRestrictedDiskInfo::setDiskInfo() :  === dspd.Free() === ");
    }

    PUSB_NODE_CONNECTION_INFORMATION_EX usbConnection = nullptr;
    // USB details are optional. When the hub is not found, usbConnection stays null and
    // m_dwHubFlag keeps its earlier value.
    if (BusTypeOf(descriptor) == BusTypeUsb)
    {
        CUsbHubDeviceInfo hub;
        ULONG port = 0;
        if (disk.getUsbHub(hub, &port) == ERROR_SUCCESS)
        {
            usbConnection = static_cast<PUSB_NODE_CONNECTION_INFORMATION_EX>(
                calls.CoTaskMemAlloc(sizeof(USB_NODE_CONNECTION_INFORMATION_EX)));
            if (usbConnection && hub.getUsbNodeConnectionInformationEx(usbConnection, port) != ERROR_SUCCESS)
            {
                calls.CoTaskMemFree(usbConnection);
                usbConnection = nullptr;
            }
            USB_HUB_CAPABILITIES_EX capabilities;
            // Takes bit 4 of the capability flags: 0x10 gives 1 and 0x0F gives 0. A hub that does
            // not answer counts as 1.
            m_dwHubFlag = hub.getHubCapabilitiesEx(&capabilities) == ERROR_SUCCESS
                              ? (capabilities.CapabilityFlags.ul >> 4) & 1
                              : 1;
        }
    }

    // Must be set before the tests below, which open the disk again by this number.
    m_nDiskNumber = static_cast<int>(number.DeviceNumber);
#if defined(PEL_CHKENV_SETUP_RULE)
    // Read for every disk; only an ATA or SATA disk with a seek penalty is judged by it.
    DISK_GEOMETRY_EX geometry;
    DWORD geometryError = disk.getDriveGeometryEx(&geometry);
    // A failed geometry query gives 0, which differs from 512, so an ATA or SATA disk with a seek
    // penalty is then marked as not having 512-byte sectors.
    DWORD bytesPerSector = geometryError == ERROR_SUCCESS ? geometry.Geometry.BytesPerSector : 0;
    CHK_TRACE(L"CRestrictedDiskInfo::setDiskInfo() : getDriveGeometryEx() = %d, BytesPerSector = %u.",
              geometryError, bytesPerSector);
#endif

    // A disk reports a single bus type, so a RAID disk never meets the ATA or SATA conditions
    // below. A RAID disk with 4096-byte sectors therefore gets only the RAID mark from these
    // tests.
    if (BusTypeOf(descriptor) == BusTypeRAID)
    {
        m_bPlainDisk = 0;
        CHK_TRACE(L"CRestrictedDiskInfo::setDiskInfo() :  === RAID === ");
    }
    if (seekPenalty)
    {
        // The bus condition keeps other solid-state disks, NVMe for instance, from being marked
        // although they report no seek penalty.
        if (IsAtaOrSata(descriptor) && seekPenalty->IncursSeekPenalty == 0)
        {
            m_bSolidState = 1;
            CHK_TRACE(L"CRestrictedDiskInfo::setDiskInfo() :  === SSD === ");
        }
#if defined(PEL_CHKENV_SETUP_RULE)
        if (IsAtaOrSata(descriptor) && seekPenalty->IncursSeekPenalty == 1 && bytesPerSector != 512)
#else
        if (IsAtaOrSata(descriptor) && seekPenalty->IncursSeekPenalty == 1 && bBootDisk &&
            chkLogSectorSize(m_nDiskNumber) == 0)
#endif
        {
            m_bSector512 = 0;
            CHK_TRACE(L"CRestrictedDiskInfo::setDiskInfo() :  === Not, 512byte/SectorD === ");
        }
    }
    else
    {
        CHK_TRACE(L"CRestrictedDiskInfo::setDiskInfo() :  dspd Not, Active(IoCtrol Error) !! ...Try, "
                  L"Identify Device. ");
        // The result 0 also stands for a disk that could not be opened or refused the request, so
        // such an ATA or SATA disk is marked as solid state.
        if (IsAtaOrSata(descriptor) && chkIdentifyDevice(m_nDiskNumber) == 0)
        {
            m_bSolidState = 1;
            CHK_TRACE(L"CRestrictedDiskInfo::setDiskInfo() :  === SSD(Identify Device) === ");
        }
    }
#if !defined(PEL_CHKENV_SETUP_RULE)
    // This test does not look at the bus or at the flags set above, so one disk can be marked both
    // solid state and hybrid, or both RAID and hybrid. The caller has to choose which finding to
    // report first.
    if (bBootDisk && chkHybridHdd(m_nDiskNumber) == 0)
    {
        m_bHybrid = 1;
        CHK_TRACE(L"CRestrictedDiskInfo::setDiskInfo() :  === Hybrid-HDD(Identify Device) === ");
    }
#endif

    // The buffers of an earlier open must go before the pointers are overwritten, or they would
    // leak. From here on the object owns the new ones.
    freeBuffers();
    m_pStorageDeviceDescriptor = descriptor;
    m_pSeekPenaltyDescriptor = seekPenalty;
    m_pUsbConnectionInformation = usbConnection;

    WCHAR summary[kSummaryChars] = {};
    AppendBounded(summary, kSummaryChars, L"[ DISK %d ]: ", m_nDiskNumber);
    AppendBounded(summary, kSummaryChars, L"BusType = %d ", static_cast<int>(BusTypeOf(descriptor)));
    if (seekPenalty)
        AppendBounded(summary, kSummaryChars, L"SeekPenalty = %d ", seekPenalty->IncursSeekPenalty);
    if (usbConnection)
        AppendBounded(summary, kSummaryChars, L"Speed = %d VID = 0x%04X PID = 0x%04X ", usbConnection->Speed,
                      usbConnection->DeviceDescriptor.idVendor, usbConnection->DeviceDescriptor.idProduct);
    CHK_TRACE(L"%s", summary);
    CHK_TRACE(L"CRestrictedDiskInfo::setDiskInfo() : OUT");
    return ERROR_SUCCESS;
}

// Makes up to six attempts, the first and five retries with half a second between them, so a disk
// that stays busy costs about 2.5 seconds. A missing disk is given up at once. The caller must
// close the returned handle.
HANDLE CRestrictedDiskInfo::openDiskDevice(int nDiskNumber)
{
    CHK_TRACE(L"CRestrictedDiskInfo::openDiskDevice() : IN");
    CDeviceCalls &calls = DeviceCalls();
    WCHAR path[32];
    StringCchPrintfW(path, 32, L"\\\\.\\PhysicalDrive%d", nDiskNumber);
    auto attempt = [&] {
        // SMART_RCV_DRIVE_DATA needs a handle with both read and write access. Full sharing lets
        // the open succeed while others use the disk.
        return calls.CreateFileW(path, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                 nullptr, OPEN_EXISTING, 0, nullptr);
    };
    HANDLE disk = attempt();
    for (int retry = 5; disk == INVALID_HANDLE_VALUE; --retry)
    {
        // Read before anything else is called, since logging or sleeping could replace the
        // thread's last error.
        DWORD error = ::GetLastError();
        if (error == ERROR_FILE_NOT_FOUND)
        {
            CHK_ERROR(L"CRestrictedDiskInfo::openDiskDevice() : OUT(FALSE)");
            return INVALID_HANDLE_VALUE;
        }
        if (retry == 0)
        {
            CHK_ERROR(L"Failed to open the device[%s] in identify device. err=%d", path, error);
            return INVALID_HANDLE_VALUE;
        }
        CHK_ERROR(L"Failed to open the device[%s]. err=%d Retry=%d", path, error, retry);
        calls.Sleep(500);
        disk = attempt();
    }
    CHK_TRACE(L"CRestrictedDiskInfo::openDiskDevice() : OUT(TRUE)");
    return disk;
}

// Keeps "could not be opened" apart from "opened but refused", because chkHybridHdd() judges the
// two differently. pReply must have room for kIdentifyReplyBytes; it is zeroed first, so no stale
// bytes remain after a failure or a short answer.
CRestrictedDiskInfo::IdentifyOutcome CRestrictedDiskInfo::sendIdentifyDevice(int nDiskNumber, BYTE *pReply,
                                                                             DWORD *pdwBytes, DWORD *pdwError)
{
    std::memset(pReply, 0, kIdentifyReplyBytes);
    *pdwBytes = 0;
    *pdwError = ERROR_SUCCESS;
    HANDLE disk = openDiskDevice(nDiskNumber);
    if (disk == INVALID_HANDLE_VALUE)
        return IdentifyOutcome::NoHandle;
    SENDCMDINPARAMS command;
    std::memset(&command, 0, sizeof(command));
    command.cBufferSize = IDENTIFY_BUFFER_SIZE;
    // The lowest bit of the disk number selects the device bit: disks 0 and 2 give 0xA0, disks 1
    // and 3 give 0xB0.
    command.irDriveRegs.bDriveHeadReg = static_cast<UCHAR>(0xA0 | ((nDiskNumber & 1) << 4));
    command.irDriveRegs.bCommandReg = ID_CMD;
    command.bDriveNumber = static_cast<BYTE>(nDiskNumber);
    BOOL sent = DeviceCalls().DeviceIoControl(disk, SMART_RCV_DRIVE_DATA, &command, sizeof(command), pReply,
                                              kIdentifyReplyBytes, pdwBytes, nullptr);
    // The error must be fetched before CloseHandle(), which may overwrite it.
    if (!sent)
        *pdwError = ::GetLastError();
    DeviceCalls().CloseHandle(disk);
    return sent ? IdentifyOutcome::Answered : IdentifyOutcome::Refused;
}

// Returns 0 for solid state and 1 for a rotating disk. A disk that cannot be opened or refuses the
// command also gives 0, while an answer of the wrong length gives 1.
DWORD CRestrictedDiskInfo::chkIdentifyDevice(int nDiskNumber)
{
    CHK_TRACE(L"CRestrictedDiskInfo::chkIdentifyDevice() : IN");
    BYTE reply[kIdentifyReplyBytes];
    DWORD bytes = 0, error = 0;
    IdentifyOutcome outcome = sendIdentifyDevice(nDiskNumber, reply, &bytes, &error);
    if (outcome == IdentifyOutcome::NoHandle)
    {
        CHK_ERROR(L"CRestrictedDiskInfo::chkIdentifyDevice() : OUT(INVALID_HANDLE_VALUE)");
        return 0;
    }
    if (outcome == IdentifyOutcome::Refused)
    {
        CHK_ERROR(
            L"CRestrictedDiskInfo::chkIdentifyDevice() : DeviceIoControl(ATAPI_IDENTIFY_DEVICE) err=%d.",
            error);
        return 0;
    }
    if (bytes != kIdentifyReplyBytes)
    {
        CHK_ERROR(L"CRestrictedDiskInfo::chkIdentifyDevice() : DeviceIoControl(ATAPI_IDENTIFY_DEVICE) "
                  L"dwBytesReturned = %u.",
                  bytes);
        return 1;
    }
    const BYTE *data = reply + offsetof(SENDCMDOUTPARAMS, bBuffer);
    // Identify words arrive low byte first: the bytes 0x20 and 0x1C make 0x1C20, a rate of 7200. A
    // rate of 0, which tells nothing, ends up with the rotating disks.
    int rotationRate = data[2 * kIdentifyRotationRateWord] | (data[2 * kIdentifyRotationRateWord + 1] << 8);
    if (rotationRate == 1)
    {
        CHK_TRACE(L"CRestrictedDiskInfo::chkIdentifyDevice() : DeviceIoControl(ATAPI_IDENTIFY_DEVICE) "
                  L"[SSD]usRotRate = "
                  L"%d.",
                  rotationRate);
        return 0;
    }
    CHK_TRACE(L"CRestrictedDiskInfo::chkIdentifyDevice() : DeviceIoControl(ATAPI_IDENTIFY_DEVICE) "
              L"[HDD]usRotRate = %d "
              L"rpm",
              rotationRate);
    return 1;
}

// Returns 1 for 512-byte logical sectors and 0 for another size, and also 0 when the disk cannot
// be opened or the query fails. An answer of the wrong length gives 1. setDiskInfo() clears
// m_bSector512 on 0.
DWORD CRestrictedDiskInfo::chkLogSectorSize(int nDiskNumber)
{
    CHK_TRACE(L"CRestrictedDiskInfo::chkLogSectorSize() : IN");
    HANDLE disk = openDiskDevice(nDiskNumber);
    if (disk == INVALID_HANDLE_VALUE)
    {
        CHK_ERROR(L"CRestrictedDiskInfo::chkLogSectorSize() : OUT(INVALID_HANDLE_VALUE)");
        return 0;
    }
    STORAGE_PROPERTY_QUERY query;
    std::memset(&query, 0, sizeof(query));
    query.PropertyId = StorageAccessAlignmentProperty;
    query.QueryType = PropertyStandardQuery;
    STORAGE_ACCESS_ALIGNMENT_DESCRIPTOR alignment;
    std::memset(&alignment, 0, sizeof(alignment));
    DWORD bytes = 0;
    BOOL answered = DeviceCalls().DeviceIoControl(disk, IOCTL_STORAGE_QUERY_PROPERTY, &query, sizeof(query),
                                                  &alignment, sizeof(alignment), &bytes, nullptr);
    // Saved before the handle is closed, as closing may change the last error.
    DWORD error = answered ? ERROR_SUCCESS : ::GetLastError();
    DeviceCalls().CloseHandle(disk);
    if (!answered)
    {
        CHK_ERROR(L"CRestrictedDiskInfo::chkLogSectorSize() : DeviceIoControl(IOCTL_STORAGE_QUERY_PROPERTY) "
                  L"err=%d.",
                  error);
        return 0;
    }
    if (bytes != sizeof(alignment))
    {
        CHK_ERROR(L"CRestrictedDiskInfo::chkLogSectorSize() : DeviceIoControl(IOCTL_STORAGE_QUERY_PROPERTY) "
                  L"dwBytesReturned = %u.",
                  bytes);
        return 1;
    }
    CHK_TRACE(L"CRestrictedDiskInfo::chkLogSectorSize() : DeviceIoControl(IOCTL_STORAGE_QUERY_PROPERTY) "
              L"BytesPerLogicalSector = %d byte/sec.",
              alignment.BytesPerLogicalSector);
    // The logical size decides, so a disk with 4096-byte physical sectors that presents 512-byte
    // logical ones passes.
    return alignment.BytesPerLogicalSector == 512 ? 1 : 0;
}

// Expects the 512 bytes of identify data, not the whole reply with its header. Trailing blanks are
// kept on purpose of matching: a pattern such as "ZANDOVA VR*H *" relies on them.
std::wstring CRestrictedDiskInfo::getModelName(const BYTE *pIdentifyData)
{
    constexpr size_t kModelWord = 27;
    constexpr size_t kModelChars = 40;
    char model[kModelChars + 1];
    for (size_t i = 0; i < kModelChars; i += 2)
    {
        // ATA strings hold the two characters of each word swapped: a name starting with "ST"
        // arrives as T, S at bytes 54 and 55 and is turned round here.
        model[i] = static_cast<char>(pIdentifyData[2 * kModelWord + i + 1]);
        model[i + 1] = static_cast<char>(pIdentifyData[2 * kModelWord + i]);
    }
    model[kModelChars] = '\0';
    WCHAR wide[kModelChars + 1] = {};
    // The length -1 makes the conversion stop at the first zero byte, so a name with a zero inside
    // is shortened. A failed conversion gives an empty name.
    if (MultiByteToWideChar(CP_ACP, 0, model, -1, wide, kModelChars + 1) == 0)
        return std::wstring();
    wide[kModelChars] = L'\0';
    return std::wstring(wide);
}

// Returns 0 for hybrid and 1 for not hybrid. A disk that cannot be opened gives 1 here, the
// opposite of a disk that opens but refuses the command.
DWORD CRestrictedDiskInfo::chkHybridHdd(int nDiskNumber)
{
    CHK_TRACE(L"CRestrictedDiskInfo::chkHybridHdd() : IN");
    BYTE reply[kIdentifyReplyBytes];
    DWORD bytes = 0, error = 0;
    IdentifyOutcome outcome = sendIdentifyDevice(nDiskNumber, reply, &bytes, &error);
    if (outcome == IdentifyOutcome::NoHandle)
    {
        CHK_ERROR(L"CRestrictedDiskInfo::chkHybridHdd() : OUT(INVALID_HANDLE_VALUE)");
        return 1;
    }
    bool sent = outcome == IdentifyOutcome::Answered;
    std::wstring model;
    // An answer of the wrong length leaves the name empty but still counts as sent. The built-in
    // patterns cannot match an empty name, so the result is 1 unless the INI list holds a pattern
    // such as "*".
    if (sent && bytes == kIdentifyReplyBytes)
        model = getModelName(reply + offsetof(SENDCMDOUTPARAMS, bBuffer));
    if (!sent)
        CHK_ERROR(L"CRestrictedDiskInfo::chkHybridHdd() : DeviceIoControl(ATAPI_IDENTIFY_DEVICE) err=%d.",
                  error);
    CHK_TRACE(L"CRestrictedDiskInfo::chkHybridHdd() : Boot Device Model Name = %s.", model.c_str());

    // A disk that would not say what it is counts as hybrid.
    DWORD result = findHybridModel(model, getHybridListFile()) ? 0 : (sent ? 1 : 0);
    CHK_TRACE(L"CRestrictedDiskInfo::chkHybridHdd( ret = %d ) : OUT", result);
    return result;
}
