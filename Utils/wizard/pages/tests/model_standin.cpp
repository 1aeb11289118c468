// The stand-in model: just enough of the device model, the setting, the system check and the
// progress dialog for the pages, driven by the test's StandinModel.
#include "model_standin.h"

#include "progress_dlg.h"

#include <algorithm>

// The one model of the process, built on the first call. The tests fill it, and the classes below
// read it and count in it, so both sides must get the same object.
StandinModel &standin()
{
    static StandinModel model;
    return model;
}

void resetStandin()
{
    // Assigning over the object keeps its address, so references taken earlier stay valid while
    // the disks, lists and counters return to their defaults.
    standin() = StandinModel();
}

// ---- bindings the manager owns

CQuorCDM::~CQuorCDM() = default;
CQbm::~CQbm() = default;
CVdsInfo::CVdsInfo() : m_pService(nullptr)
{
}
CVdsInfo::~CVdsInfo() = default;

// ---- devices

CSetupDevice::CSetupDevice()
    : m_szDevicePath{}, m_szFriendlyName{}, m_ulDiskNumber(0xFFFFFFFF), m_ulDriveLetters(0),
      m_ulBytesPerSector(512), m_ulPartitionStyle(1), m_bStatus(0), m_pQuorCDM(nullptr),
      m_hQuorDevice(nullptr), m_diskInfo{}, m_ulNvcStatus(0), m_ulTargetStatus(0), m_ulFreeSizeMB(0),
      m_iMaxNvcSizeVolIndex(-1), m_ulMaxCacheSizeMB(0), m_bUsbInfoTried(FALSE)
{
}

CSetupDevice::~CSetupDevice() = default;

// Delegating to the default constructor first gives defined values to the fields that the
// assignment below leaves out, such as m_ulBytesPerSector and m_pQuorCDM.
CSetupDevice::CSetupDevice(CSetupDevice &&other) noexcept : CSetupDevice()
{
    *this = std::move(other);
}

// A field that loadDevice sets must be copied here too: push_back moves the device into the list
// by way of this operator, and a field left out would arrive with its default.
CSetupDevice &CSetupDevice::operator=(CSetupDevice &&other) noexcept
{
    std::copy(std::begin(other.m_szDevicePath), std::end(other.m_szDevicePath), m_szDevicePath);
    std::copy(std::begin(other.m_szFriendlyName), std::end(other.m_szFriendlyName), m_szFriendlyName);
    m_ulDiskNumber = other.m_ulDiskNumber;
    m_ulDriveLetters = other.m_ulDriveLetters;
    m_bStatus = other.m_bStatus;
    m_hQuorDevice = other.m_hQuorDevice;
    m_diskInfo.strQuorId = other.m_diskInfo.strQuorId;
    m_ulNvcStatus = other.m_ulNvcStatus;
    m_ulTargetStatus = other.m_ulTargetStatus;
    m_ulMaxCacheSizeMB = other.m_ulMaxCacheSizeMB;
    m_ulFreeSizeMB = other.m_ulFreeSizeMB;
    return *this;
}

ULONG CSetupDevice::getNvcStatus()
{
    return m_ulNvcStatus;
}

ULONG CSetupDevice::getTargetStatus()
{
    return m_ulTargetStatus;
}

CString CSetupDevice::getLabel() const
{
    CString label;
    // Disk 1 named Fast SSD with letter bit 3 set gives "[Disk01]Fast SSD (D:)"; with no letters
    // the round brackets are left out.
    label.Format(L"[Disk%02u]%s", m_ulDiskNumber, m_szFriendlyName);
    if (m_ulDriveLetters)
        label += L" (" + getDriveLetterText() + L")";
    return label;
}

CString CSetupDevice::getDriveLetterText() const
{
    CString text;
    // Bit 0 is A and bit 25 is Z, so the mask 0x18 gives "D:E:".
    for (int n = 0; n < 26; ++n)
        if (m_ulDriveLetters & (1u << n))
        {
            text += static_cast<wchar_t>(L'A' + n);
            text += L':';
        }
    return text;
}

BOOL CSetupDevice::getShrinkInfo(ULONG, ULONGLONG *)
{
    return FALSE;
}

// ---- manager

CSetupDeviceMgr::CSetupDeviceMgr() : m_ulUseQuorSvc(0), m_hQbm(0), m_threshold{}, m_pfnDevicesCleared(nullptr)
{
}

CSetupDeviceMgr::~CSetupDeviceMgr() = default;

void CSetupDeviceMgr::setUseQuorSvc(ULONG use)
{
    m_ulUseQuorSvc = use;
}

void CSetupDeviceMgr::clearDevices()
{
    // The callback has to run before the list is emptied: the setting keeps raw pointers into
    // m_arrDevice, and clear() would leave them dangling.
    if (m_pfnDevicesCleared)
        m_pfnDevicesCleared(this);
    m_arrDevice.clear();
}

void CSetupDeviceMgr::reloadQuorCDM()
{
    // The list is only emptied here; loadDevice has to follow to fill it again.
    clearDevices();
}

void CSetupDeviceMgr::loadDevice()
{
    // Clearing first makes a second load replace the devices instead of appending them.
    clearDevices();
    ++standin().loads;
    for (const StandinDisk &d : standin().disks)
    {
        CSetupDevice device;
        swprintf(device.m_szDevicePath, SETUP_DEVICE_PATH_CHARS, L"\\\\?\\PhysicalDrive%u", d.number);
        // The cut leaves at least one element of the zero-initialised array untouched, and that
        // zero ends the name.
        std::wstring name = d.name.substr(0, SETUP_DEVICE_NAME_CHARS - 1);
        std::copy(name.begin(), name.end(), device.m_szFriendlyName);
        device.m_ulDiskNumber = d.number;
        device.m_ulDriveLetters = d.letters;
        device.m_bStatus = d.status;
        device.m_ulNvcStatus = d.nvcStatus;
        device.m_ulTargetStatus = d.targetStatus;
        device.m_ulMaxCacheSizeMB = d.maxCacheMB;
        device.m_diskInfo.strQuorId.Format(L"SQUOR Disk %u", d.number);
        // The vector may move its elements as it grows, so pointers into it are taken only after
        // the loop; they hold until the next load.
        m_arrDevice.push_back(std::move(device));
    }
}

CSetupDevice *CSetupDeviceMgr::getDevice(int index)
{
    return index >= 0 && index < getDeviceCount() ? &m_arrDevice[static_cast<size_t>(index)] : nullptr;
}

CSetupDevice *CSetupDeviceMgr::findDeviceByDiskNo(ULONG diskNumber)
{
    // The first match wins. The default recommendCache of 0xFFFFFFFF ends in nullptr as long as no
    // disk carries that number.
    for (CSetupDevice &d : m_arrDevice)
        if (d.m_ulDiskNumber == diskNumber)
            return &d;
    return nullptr;
}

CSetupDevice *CSetupDeviceMgr::getSystemDevice()
{
    for (CSetupDevice &d : m_arrDevice)
        if (d.isSystemDisk())
            return &d;
    return nullptr;
}

CSetupDevice *CSetupDeviceMgr::getBootDevice()
{
    for (CSetupDevice &d : m_arrDevice)
        if (d.isBootDisk())
            return &d;
    return nullptr;
}

BOOL CSetupDeviceMgr::executeBenchMark(HWND window, UINT message, BOOL)
{
    // A benchmark that does not start returns before anything is posted, so the caller gets FALSE
    // and no message.
    if (!standin().benchmarkStarts)
        return FALSE;
    // The messages are posted, not sent, so the window handles them after this call has returned,
    // 0 before 1. With benchmarkEnds off the start succeeds but no message follows, and the
    // measurement seems to run on.
    if (standin().benchmarkEnds)
    {
        ::PostMessageW(window, message, 0, 0);
        ::PostMessageW(window, message, 1, 0);
    }
    return TRUE;
}

ULONG CSetupDeviceMgr::terminateBenchMark()
{
    ++standin().terminates;
    return 0;
}

ULONG CSetupDeviceMgr::getBenchMarkProgress(ULONG *done, ULONG *all, ULONG *diskNumber)
{
    *done = 1;
    *all = 2;
    *diskNumber = standin().disks.empty() ? 0xFFFFFFFF : standin().disks.front().number;
    return 0;
}

// ---- setting

CSetupSetting::CSetupSetting()
    : m_pCacheDevice(nullptr), m_ulAutoTarget(0), m_ulSetupMode(SETUPMODE_AUTO), m_ulCacheSizeMB(0),
      m_ulL1SizeKB(0)
{
}

int CSetupSetting::getTargetDeviceCount(ULONG bAll) const
{
    if (bAll)
        return static_cast<int>(m_arrTargetDevices.size());
    // The flags run parallel to the devices, one for each row, and a checked row holds exactly 1.
    return static_cast<int>(std::count(m_arrTargetFlags.begin(), m_arrTargetFlags.end(), 1u));
}

CSetupDevice *CSetupSetting::getTargetDevice(int index, ULONG *flag) const
{
    // A bad index returns before the flag is written, so the caller's variable keeps its old
    // value.
    if (index < 0 || index >= static_cast<int>(m_arrTargetDevices.size()))
        return nullptr;
    if (flag)
        *flag = m_arrTargetFlags[static_cast<size_t>(index)];
    return m_arrTargetDevices[static_cast<size_t>(index)];
}

void CSetupSetting::setAutoTarget(ULONG autoTarget)
{
    m_ulAutoTarget = autoTarget;
}

void CSetupSetting::setInstallDir(LPCWSTR folder)
{
    m_strInstallDir = folder ? folder : L"";
    // The empty check comes first because the last character of an empty string has no valid
    // index. "C:\Program Files" gains a backslash, and a null folder ends as a single backslash.
    if (m_strInstallDir.IsEmpty() || m_strInstallDir[m_strInstallDir.GetLength() - 1] != L'\\')
        m_strInstallDir += L"\\";
}

void CSetupSetting::clearDeviceReferences()
{
    m_pCacheDevice = nullptr;
    m_arrTargetDevices.clear();
    m_arrTargetFlags.clear();
}

CSetupDeviceSetting::CSetupDeviceSetting()
{
    // The base constructor leaves the callback null, so it is set here, once the setting's part of
    // the object exists.
    m_pfnDevicesCleared = onDevicesCleared;
}

CSetupDeviceSetting::~CSetupDeviceSetting() = default;

void CSetupDeviceSetting::onDevicesCleared(CSetupDeviceMgr *manager)
{
    // The downcast holds because the callback is installed only by the constructor above, so the
    // manager is part of a CSetupDeviceSetting.
    static_cast<CSetupDeviceSetting *>(manager)->clearDeviceReferences();
}

void CSetupDeviceSetting::setRecommendSetting(ULONG bits)
{
    StandinModel &m = standin();
    m.recommendations.push_back(bits);
    // The cache device is settled first: the size becomes 0 without one, and the targets below
    // leave it out.
    if (bits & RECOMMEND_CACHE_DEVICE)
        m_pCacheDevice = findDeviceByDiskNo(m.recommendCache);
    if (bits & RECOMMEND_CACHE_SIZE)
        m_ulCacheSizeMB = m_pCacheDevice ? m.recommendCacheMB : 0;
    if (bits & RECOMMEND_TARGETS)
    {
        m_arrTargetDevices.clear();
        m_arrTargetFlags.clear();
        // Only devices with the top bit of the target status become rows: 0x80000001 is listed,
        // 0x40000014 is not. A listed disk missing from recommendTargets stays as a row with flag
        // 0.
        for (CSetupDevice &d : m_arrDevice)
            if (&d != m_pCacheDevice && (d.m_ulTargetStatus & 0x80000000u))
            {
                m_arrTargetDevices.push_back(&d);
                m_arrTargetFlags.push_back(
                    std::count(m.recommendTargets.begin(), m.recommendTargets.end(), d.m_ulDiskNumber) ? 1
                                                                                                       : 0);
            }
    }
}

// ---- system check

CSystemCheck::CSystemCheck()
    : m_iCheckResult(SYSCHK_NOT_RUN), m_pSystemDevice(nullptr), m_pBootDevice(nullptr)
{
}

CSystemCheck::~CSystemCheck() = default;

int CSystemCheck::check()
{
    ++standin().checks;
    return standin().checkResult;
}

UINT CSystemCheck::resultTextId(int result)
{
    // The result is the index, with slot 0 as a filler: result 6 gives 553. A new result needs
    // both a new entry and a higher upper limit in the check below.
    static const UINT ids[] = {0, 550, 551, 523, 525, 552, 553, 554, 555, 556, 559, 589};
    return result >= 1 && result <= 11 ? ids[result] : 0;
}

// ---- progress dialog: the device update at once

CProgressDlg::CProgressDlg(CWnd *parent)
    : CDialog(IDD_PROGRESS, parent), m_hWorkerThread(nullptr), m_hCancelEvent(nullptr),
      m_hBenchDoneEvent(nullptr), m_pSetting(nullptr), m_ulCurrentDisk(0), m_ulFlags(0)
{
}

CProgressDlg::~CProgressDlg() = default;

void CProgressDlg::DoDataExchange(CDataExchange *pDX)
{
    CDialog::DoDataExchange(pDX);
}

BOOL CProgressDlg::OnInitDialog()
{
    CDialog::OnInitDialog();
    ++standin().progressDialogs;
    // m_pSetting must be set before the dialog opens. This call drops the old devices and the
    // pointers to them, and the next one fills the list.
    m_pSetting->reloadQuorCDM();
    m_pSetting->loadDevice();
    // Ending the dialog during its initialisation closes it before the user sees it, so DoModal
    // returns with the devices already loaded.
    EndDialog(WORKER_END_DONE);
    return TRUE;
}

// Left empty so that the base class does not end the dialog with IDCANCEL.
void CProgressDlg::OnCancel()
{
}

BEGIN_MESSAGE_MAP(CProgressDlg, CDialog)
ON_COMMAND(IDCANCEL, OnCancel)
END_MESSAGE_MAP()
