// The stand-in device list.
#include "list_device.h"

#include "debug_log.h"

#include <algorithm>

CListDevice::CListDevice() : m_pSetting(nullptr), m_ulMode(LDF_SCORE_COLUMN), m_iSelectedNvc(-1)
{
}

CListDevice::~CListDevice() = default;

void CListDevice::initialize(CSetupDeviceSetting *setting, ULONG mode)
{
    m_pSetting = setting;
    m_ulMode = mode;
}

void CListDevice::update()
{
    if (m_ulMode & LDF_NVC_SELECT)
        updateNvcDevice();
    else
        updateTargetDevice();
}

// Tells the parent window about a new state by a posted message. The cache list sends the selected
// row and its device, the target list the number of checked rows and 0. Without a window nothing
// is sent.
void CListDevice::report(WPARAM wParam, LPARAM lParam)
{
    if (m_hWnd)
        ::PostMessageW(::GetParent(m_hWnd), WMAPP_CHANGEDEVICESTATE, wParam, lParam);
}

void CListDevice::show()
{
    if (!m_hWnd)
        return;
    ::SendMessageW(m_hWnd, LB_RESETCONTENT, 0, 0);
    // Overlay 1 marks a checked target and 2 the selected cache device; both are drawn as "[x] ".
    for (const Row &r : m_rows)
    {
        CString text = r.device->getLabel();
        if (r.overlay == 1 || r.overlay == 2)
            text = L"[x] " + text;
        ::SendMessageW(m_hWnd, LB_ADDSTRING, 0, reinterpret_cast<LPARAM>(text.GetString()));
    }
}

// Rebuilds the rows for choosing the cache device. State image 4, given when the top status bit is
// set, makes a row selectable in OnSetRadio(); other rows get 5. The setting's cache device is
// selected only if its row is selectable.
void CListDevice::updateNvcDevice()
{
    m_rows.clear();
    m_iSelectedNvc = -1;
    CSetupDevice *cache = m_pSetting->m_pCacheDevice;
    for (int i = 0; i < m_pSetting->getDeviceCount(); ++i)
    {
        CSetupDevice *device = m_pSetting->getDevice(i);
        ULONG status = device->getNvcStatus();
        Row row{device, 5, 0};
        if (status & 0x80000000u)
        {
            row.stateImage = 4;
            if (device == cache)
            {
                row.overlay = 2;
                m_iSelectedNvc = i;
            }
        }
        else if ((status & 0x40000000u) && !cache)
            row.overlay = 3;
        // Every device gets a row, usable or not, so a row number is also the device's index in
        // the setting. m_iSelectedNvc, m_arrChecked and OnSetCheck() rely on this.
        m_rows.push_back(row);
    }
    show();
    report(static_cast<WPARAM>(m_iSelectedNvc),
           reinterpret_cast<LPARAM>(m_iSelectedNvc >= 0 ? m_rows[static_cast<size_t>(m_iSelectedNvc)].device
                                                        : nullptr));
}

void CListDevice::walkTargets(bool post)
{
    m_rows.clear();
    m_arrChecked.clear();
    // With LDF_L1ONLY no device counts as the cache device, so that device can become a target
    // too.
    CSetupDevice *cache = (m_ulMode & LDF_L1ONLY) ? nullptr : m_pSetting->m_pCacheDevice;
    for (int i = 0; i < m_pSetting->getDeviceCount(); ++i)
    {
        CSetupDevice *device = m_pSetting->getDevice(i);
        ULONG status = device->getTargetStatus();
        WriteDebugLog(L"CListDevice::updateTargetDevice() : %s status 0x%X", device->getLabel().GetString(),
                      status);
        Row row{device, 2, 0};
        if (device != cache && ((status & 0x80000000u) || (status & 0x40000000u)))
        {
            row.stateImage = 1;
            // The two arrays run in parallel, and a device counts as checked only with flag 1. The
            // break keeps a row from entering m_arrChecked twice.
            for (size_t t = 0; t < m_pSetting->m_arrTargetDevices.size(); ++t)
                if (m_pSetting->m_arrTargetDevices[t] == device && m_pSetting->m_arrTargetFlags[t] == 1)
                {
                    row.overlay = 1;
                    m_arrChecked.push_back(i);
                    break;
                }
        }
        m_rows.push_back(row);
    }
    if (post)
    {
        show();
        report(m_arrChecked.size(), 0);
    }
}

void CListDevice::updateTargetDevice()
{
    walkTargets(true);
}

void CListDevice::updateTargetDevice_L1OnlySilent()
{
    // Refills the rows and checks without redrawing or telling the parent. The mode given to
    // initialize() still decides about the cache device; LDF_L1ONLY is not set here.
    walkTargets(false);
}

// *flag becomes 1 for a checked row and 0 otherwise. For a row out of range the result is null and
// *flag is not touched.
CSetupDevice *CListDevice::getTargetDevice(int row, ULONG *flag)
{
    if (row < 0 || row >= GetItemCount())
        return nullptr;
    if (flag)
        *flag = std::find(m_arrChecked.begin(), m_arrChecked.end(), row) != m_arrChecked.end() ? 1 : 0;
    return m_rows[static_cast<size_t>(row)].device;
}

int CListDevice::getTargetDeviceCount() const
{
    return static_cast<int>(m_arrChecked.size());
}

CSetupDevice *CListDevice::getNvcDevice()
{
    return m_iSelectedNvc >= 0 && m_iSelectedNvc < GetItemCount()
               ? m_rows[static_cast<size_t>(m_iSelectedNvc)].device
               : nullptr;
}

int CListDevice::GetItemCount() const
{
    return static_cast<int>(m_rows.size());
}

// Moves the selection to another selectable row and returns FALSE if nothing changes. The choice
// is kept in this list only: updateNvcDevice() selects again from the setting's m_pCacheDevice.
BOOL CListDevice::OnSetRadio(int row)
{
    if (row < 0 || row >= GetItemCount() || m_rows[static_cast<size_t>(row)].stateImage != 4 ||
        m_rows[static_cast<size_t>(row)].overlay == 2)
        return FALSE;
    for (Row &r : m_rows)
        if (r.overlay == 2)
            r.overlay = 0;
    m_rows[static_cast<size_t>(row)].overlay = 2;
    m_iSelectedNvc = row;
    show();
    report(static_cast<WPARAM>(row), reinterpret_cast<LPARAM>(m_rows[static_cast<size_t>(row)].device));
    return TRUE;
}

BOOL CListDevice::OnSetCheck(int row)
{
    if (row < 0 || row >= GetItemCount() || m_rows[static_cast<size_t>(row)].stateImage != 1)
        return FALSE;
    CSetupDevice *device = m_pSetting->getDevice(row);
    // Refuses the system disk in both directions, so one that walkTargets() checked stays checked.
    if (device && device->isSystemDisk())
        return FALSE;
    Row &r = m_rows[static_cast<size_t>(row)];
    if (r.overlay == 1)
    {
        r.overlay = 0;
        m_arrChecked.erase(std::remove(m_arrChecked.begin(), m_arrChecked.end(), row), m_arrChecked.end());
    }
    else
    {
        r.overlay = 1;
        // Appended in the order of the clicks, so after a click m_arrChecked need not be sorted by
        // row.
        m_arrChecked.push_back(row);
    }
    show();
    report(m_arrChecked.size(), 0);
    return TRUE;
}

void CListDevice::selectRow(int row)
{
    if (m_hWnd && row >= 0 && row < GetItemCount())
        ::SendMessageW(m_hWnd, LB_SETCURSEL, static_cast<WPARAM>(row), 0);
}
