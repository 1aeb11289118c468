/*
 * Shows the disks as list rows, in one of two modes: picking a single cache device (radio
 * behaviour) or ticking several target disks (check behaviour). The owner calls initialize, lets
 * the window be attached, then calls update, which rebuilds the rows from the setting object. Each
 * row number equals the device index there, and the item data holds the device pointer, so the
 * rows must not be sorted. Clicks and the space key change only the row overlays, m_nNvcSelect and
 * m_arrCheckedRows, and post a message to the parent; the setting object is not written. The
 * parent reads the choice back through getNvcDevice or getTargetDevice.
 */
#include "list_device.h"

#include "debug_log.h"
#include "dialog_helpers.h"
#include "dialogs_resource.h"

#include "strsafe.h"

namespace
{

// Width and height of one picture in the strip; the custom drawing also uses it for centring.
constexpr int kImageSize = 13;
constexpr int kPictureColumnWidth = 60;

// Maps an estimate rank from 1 (slowest) to 4 (fastest) to its picture; any other rank shows the
// no-score picture.
int pictureOfRank(ULONG rank)
{
    switch (rank)
    {
    case 1:
        return LDP_SLOW;
    case 2:
        return LDP_MEDIUM;
    case 3:
        return LDP_FAST;
    case 4:
        return LDP_EXTRA_FAST;
    default:
        return LDP_NO_SCORE;
    }
}

} // namespace

// -1 stands for no chosen cache device, since 0 is a valid row.
CListDevice::CListDevice() : m_pSetting(nullptr), m_ulMode(LDF_SCORE_COLUMN), m_nNvcSelect(-1)
{
}

CListDevice::~CListDevice() = default;

// Reflected notifications come back to the list itself, so the parent dialog needs no handlers for
// them and only listens for WMAPP_CHANGEDEVICESTATE.
BEGIN_MESSAGE_MAP(CListDevice, CListCtrl)
ON_NOTIFY_REFLECT(NM_CUSTOMDRAW, OnNMCustomdraw)
ON_NOTIFY_REFLECT(LVN_GETINFOTIP, OnLvnGetInfoTip)
ON_NOTIFY_REFLECT(LVN_KEYDOWN, OnLvnKeydown)
ON_NOTIFY_REFLECT(NM_CLICK, OnNMClick)
ON_NOTIFY_REFLECT(NM_RCLICK, OnNMRClick)
ON_NOTIFY_REFLECT(NM_DBLCLK, OnNMDblclk)
ON_COMMAND(IDM_DETAILED_INFORMATION, OnDetailedInformation)
END_MESSAGE_MAP()

void CListDevice::initialize(CSetupDeviceSetting *setting, ULONG mode)
{
    // Must run before the window is attached, because PreSubclassWindow decides on the columns
    // from the mode. The pointer is kept, so the setting object has to outlive the list's use of
    // it.
    m_pSetting = setting;
    m_ulMode = mode;
}

void CListDevice::PreSubclassWindow()
{
    CListCtrl::PreSubclassWindow();
    m_imageList.Create(kImageSize, kImageSize, ILC_COLOR32 | ILC_MASK, 13, 13);
    // The strip is this library's resource (AfxGetResourceHandle answers for its caller's module).
    CBitmap strip;
    // The strip is cut into 13-pixel images, with white as the transparent colour.
    if (strip.Attach(::LoadBitmapW(AfxGetResourceHandle(), MAKEINTRESOURCEW(IDB_DEVICE_STATES))))
        m_imageList.Add(&strip, RGB(255, 255, 255));
    // The first argument is a zero-based position in the strip, the second the overlay number that
    // rows refer to. These must be registered before a row can show a tick, a choice or a warning.
    m_imageList.SetOverlayImage(2, LDO_CHECKED);
    m_imageList.SetOverlayImage(5, LDO_CHOSEN);
    m_imageList.SetOverlayImage(6, LDO_WARNING);
    SetExtendedStyle(LVS_EX_GRIDLINES | LVS_EX_FULLROWSELECT | LVS_EX_INFOTIP);
    // Installed as the state list, where numbering starts at 1: state n shows image n - 1, and 0
    // shows nothing.
    SetImageList(&m_imageList, LVSIL_STATE);

    // The effect column depends on a score against a cache device, so it is left out in L1-only
    // mode.
    const bool pictureColumn = (m_ulMode & LDF_SCORE_COLUMN) && !(m_ulMode & LDF_L1ONLY);
    RECT client{};
    GetClientRect(&client);
    // Room for a vertical scroll bar is reserved up front, so its appearance does not force a
    // horizontal one. With a client width of 400, a 17-pixel bar and the picture column, the first
    // column gets 400 - 17 - 60 = 323.
    const int width = client.right - client.left - GetSystemMetrics(SM_CXVSCROLL) -
                      (pictureColumn ? kPictureColumnWidth : 0);
    InsertColumn(0, loadText(IDS_LIST_DEVICE), LVCFMT_LEFT, width);
    if (pictureColumn)
        InsertColumn(1, loadText(IDS_LIST_EFFECT), LVCFMT_LEFT, kPictureColumnWidth);
}

// Rebuilds everything from the setting object, so clicks that have not been stored there are lost.
void CListDevice::update()
{
    if (m_ulMode & LDF_NVC_SELECT)
        updateNvcDevice();
    else
        updateTargetDevice();
}

void CListDevice::clearRows()
{
    DeleteAllItems();
    // The remembered rows are indexes into the old list and have to go together with it.
    m_arrCheckedRows.clear();
    m_nNvcSelect = -1;
}

void CListDevice::insertRow(int row, const CString &label, int picture, CSetupDevice *device, int stateImage,
                            int overlay)
{
    LVITEMW item = {};
    item.mask = LVIF_TEXT | LVIF_IMAGE | LVIF_PARAM | LVIF_STATE;
    item.iItem = row;
    item.pszText = const_cast<LPWSTR>(static_cast<LPCWSTR>(label));
    item.iImage = picture;
    item.lParam = reinterpret_cast<LPARAM>(device);
    // State image and overlay share one state word: the macros shift the first by 12 bits and the
    // second by 8. stateImageOf and overlayOf undo those shifts.
    item.state = INDEXTOSTATEIMAGEMASK(stateImage) | INDEXTOOVERLAYMASK(overlay);
    item.stateMask = LVIS_STATEIMAGEMASK | LVIS_OVERLAYMASK;
    InsertItem(&item);
}

// Posted rather than sent, so the parent reacts only after the current handler has returned to the
// message loop. A device pointer in lParam must still be valid at that time.
void CListDevice::notifyParent(WPARAM wParam, LPARAM lParam)
{
    if (HWND parent = ::GetParent(m_hWnd))
        ::PostMessageW(parent, WMAPP_CHANGEDEVICESTATE, wParam, lParam);
}

void CListDevice::updateNvcDevice()
{
    WriteDebugLog(L"CListDevice::updateNvcDevice() IN");
    clearRows();
    CSetupDevice *cacheDevice = m_pSetting->m_pCacheDevice;
    const int count = m_pSetting->getDeviceCount();
    for (int i = 0; i < count; ++i)
    {
        CSetupDevice *device = m_pSetting->getDevice(i);
        const CString label = device->getLabel();
        const ULONG status = device->getNvcStatus();
        int stateImage = LDS_NVC_DISABLED, overlay = 0;
        // The top status bit makes the disk selectable. It shows as chosen only if it is also the
        // current cache device.
        if (status & 0x80000000u)
        {
            stateImage = LDS_NVC;
            if (device == cacheDevice)
            {
                overlay = LDO_CHOSEN;
                m_nNvcSelect = i;
            }
        }
        else if ((status & 0x40000000u) && !cacheDevice)
            overlay = LDO_WARNING; // the user could make this disk usable
        WriteDebugLog(L"CListDevice::updateNvcDevice() : %s status = 0x%X, state = %d, overlay = %d",
                      static_cast<LPCWSTR>(label), status, stateImage, overlay);
        insertRow(i, label, LDP_NO_SCORE, device, stateImage, overlay);
    }
    // With no choice, the parent gets -1 cast to WPARAM and a null device.
    notifyParent(static_cast<WPARAM>(m_nNvcSelect),
                 reinterpret_cast<LPARAM>(m_nNvcSelect >= 0 ? m_pSetting->getDevice(m_nNvcSelect) : nullptr));
    WriteDebugLog(L"CListDevice::updateNvcDevice() OUT");
}

// L1-only mode works without a cache device, so null is returned and targetRow then excludes no
// disk on that ground.
CSetupDevice *CListDevice::targetCacheDevice() const
{
    return (m_ulMode & LDF_L1ONLY) ? nullptr : m_pSetting->m_pCacheDevice;
}

// Reads the stored setting, not the ticks in the list, so it gives the state that a rebuild starts
// from.
BOOL CListDevice::isCheckedTarget(const CSetupDevice *device) const
{
    const int count = m_pSetting->getTargetDeviceCount(1);
    for (int i = 0; i < count; ++i)
    {
        // Reset on each pass so that a flag from the previous target cannot carry over.
        ULONG flag = 0;
        if (m_pSetting->getTargetDevice(i, &flag) == device && flag == 1)
            return TRUE;
    }
    return FALSE;
}

// Works out how a target row looks without touching the list. A disk is selectable if either of
// the two top status bits is set and it is not the cache device; otherwise the disabled defaults
// stay.
CListDevice::TargetRow CListDevice::targetRow(CSetupDevice *device, CSetupDevice *cacheDevice)
{
    TargetRow row{LDS_TARGET_DISABLED, 0, LDP_NO_SCORE};
    const ULONG status = device->getTargetStatus();
    if (device != cacheDevice && (status & 0xC0000000u))
    {
        row.stateImage = LDS_TARGET;
        if (isCheckedTarget(device))
            row.overlay = LDO_CHECKED;
        if (!(m_ulMode & LDF_L1ONLY))
        {
            QUOR_ESTIMATE_SCORE estimate = {};
            // Result 1 means no score and 2 no target score; otherwise the rank picks the picture.
            // The write-through rank is used when ulWriteThrough is nonzero, else the
            // write-invalidate rank: ulWriteThrough 0 with an invalidate rank of 3 gives LDP_FAST.
            const ULONG result = m_pSetting->getEstimateScore(cacheDevice, device, &estimate);
            if (result == 1)
                row.picture = LDP_NO_SCORE;
            else if (result == 2)
                row.picture = LDP_NO_TARGET_SCORE;
            else
                row.picture = pictureOfRank(estimate.ulWriteThrough ? estimate.ulWriteThroughRank
                                                                    : estimate.ulWriteInvalidateRank);
        }
    }
    WriteDebugLog(
        L"CListDevice::updateTargetDevice() : %s status = 0x%X, state = %d, overlay = %d, picture = %d",
        static_cast<LPCWSTR>(device->getLabel()), status, row.stateImage, row.overlay, row.picture);
    return row;
}

void CListDevice::updateTargetDevice()
{
    WriteDebugLog(L"CListDevice::updateTargetDevice() IN");
    clearRows();
    CSetupDevice *cacheDevice = targetCacheDevice();
    const int count = m_pSetting->getDeviceCount();
    for (int i = 0; i < count; ++i)
    {
        CSetupDevice *device = m_pSetting->getDevice(i);
        const TargetRow row = targetRow(device, cacheDevice);
        // Collected while the rows are built, so that m_arrCheckedRows and the visible ticks agree
        // from the start.
        if (row.overlay == LDO_CHECKED)
            m_arrCheckedRows.push_back(i);
        insertRow(i, device->getLabel(), row.picture, device, row.stateImage, row.overlay);
    }
    // In target mode wParam carries the number of ticked rows, not a row index as in cache
    // selection.
    notifyParent(m_arrCheckedRows.size(), 0);
    WriteDebugLog(L"CListDevice::updateTargetDevice() OUT");
}

// Runs targetRow for each device and drops the result, which leaves its queries and log lines;
// rows, ticks and parent are untouched.
void CListDevice::updateTargetDevice_L1OnlySilent()
{
    WriteDebugLog(L"CListDevice::updateTargetDevice_L1OnlySilent() IN");
    CSetupDevice *cacheDevice = targetCacheDevice();
    const int count = m_pSetting->getDeviceCount();
    for (int i = 0; i < count; ++i)
        targetRow(m_pSetting->getDevice(i), cacheDevice);
    WriteDebugLog(L"CListDevice::updateTargetDevice_L1OnlySilent() OUT");
}

// Returns the device of a row and, if asked, whether it is ticked now, including clicks not yet
// stored. For a row out of range it returns null and leaves the flag unwritten.
CSetupDevice *CListDevice::getTargetDevice(int row, ULONG *flag) const
{
    if (row < 0 || row >= GetItemCount())
        return nullptr;
    if (flag)
    {
        *flag = 0;
        for (int checked : m_arrCheckedRows)
            if (checked == row)
                *flag = 1;
    }
    return reinterpret_cast<CSetupDevice *>(GetItemData(row));
}

// Returns null while nothing is chosen, so callers have to check.
CSetupDevice *CListDevice::getNvcDevice() const
{
    if (m_nNvcSelect < 0 || m_nNvcSelect >= GetItemCount())
        return nullptr;
    return reinterpret_cast<CSetupDevice *>(GetItemData(m_nNvcSelect));
}

int CListDevice::stateImageOf(int row) const
{
    return static_cast<int>((GetItemState(row, LVIS_STATEIMAGEMASK) & LVIS_STATEIMAGEMASK) >> 12);
}

int CListDevice::overlayOf(int row) const
{
    return static_cast<int>((GetItemState(row, LVIS_OVERLAYMASK) & LVIS_OVERLAYMASK) >> 8);
}

void CListDevice::setOverlay(int row, int overlay)
{
    SetItemState(row, INDEXTOOVERLAYMASK(overlay), LVIS_OVERLAYMASK);
}

// Returns TRUE only if the choice moved. Disabled rows are refused, and so is the row already
// chosen, which keeps a repeated click from notifying the parent again. A choice can be moved to
// another row but not cleared.
BOOL CListDevice::OnSetRadio(int row)
{
    if (row < 0 || row >= GetItemCount() || stateImageOf(row) != LDS_NVC || overlayOf(row) == LDO_CHOSEN)
        return FALSE;
    setOverlay(row, LDO_CHOSEN);
    const int count = GetItemCount();
    // Clears the mark on any other row, which keeps at most one chosen.
    for (int i = 0; i < count; ++i)
        if (i != row && overlayOf(i) == LDO_CHOSEN)
            setOverlay(i, 0);
    m_nNvcSelect = row;
    WriteDebugLog(L"CListDevice::OnSetRadio() : %d", row);
    notifyParent(static_cast<WPARAM>(row), static_cast<LPARAM>(GetItemData(row)));
    return TRUE;
}

// Toggles the tick on a selectable row and reports the new count. A FALSE return means nothing
// changed.
BOOL CListDevice::OnSetCheck(int row)
{
    if (row < 0 || row >= GetItemCount() || stateImageOf(row) != LDS_TARGET)
    {
        WriteDebugLog(L"CListDevice::OnSetCheck() : Disable disk");
        return FALSE;
    }
    // Looked up by row number, which works because rows are inserted in device order.
    CSetupDevice *device = m_pSetting->getDevice(row);
    // A click can neither set nor clear the tick of a system disk.
    if (device && device->isSystemDisk())
    {
        WriteDebugLog(L"CListDevice::OnSetCheck() : System disk");
        return FALSE;
    }
    const CString label = device ? device->getLabel() : CString();
    if (overlayOf(row) == LDO_CHECKED)
    {
        setOverlay(row, 0);
        // The overlay and m_arrCheckedRows must change together: the first is what the user sees,
        // the second what getTargetDevice and the posted count use. New ticks are appended, so the
        // order follows the clicks, not the rows.
        std::erase(m_arrCheckedRows, row);
        WriteDebugLog(L"CListDevice::OnSetCheck() : Remove %s from Targets", static_cast<LPCWSTR>(label));
    }
    else
    {
        setOverlay(row, LDO_CHECKED);
        m_arrCheckedRows.push_back(row);
        WriteDebugLog(L"CListDevice::OnSetCheck() : Add %s to Targets", static_cast<LPCWSTR>(label));
    }
    notifyParent(m_arrCheckedRows.size(), 0);
    return TRUE;
}

void CListDevice::selectRow(int row)
{
    // The window test allows a call before the control exists. Focus is set along with the
    // selection because the space key and the details dialog act on the focused row.
    if (m_hWnd && row >= 0 && row < GetItemCount())
        SetItemState(row, LVIS_SELECTED | LVIS_FOCUSED, LVIS_SELECTED | LVIS_FOCUSED);
}

// Supplies the explanation for both the tooltip and the details dialog. In cache mode the text
// follows from the NVC status; in target mode the cache device is tested first, then the target
// status.
CString CListDevice::getReasonText(int row) const
{
    auto *device = reinterpret_cast<CSetupDevice *>(GetItemData(row));
    if (!device)
        return CString();
    if (m_ulMode & LDF_NVC_SELECT)
        return loadText(CSetupDevice::statusTextId(device->getNvcStatus()));
    if (device == m_pSetting->m_pCacheDevice)
        return loadText(IDS_REASON_CACHE_DEVICE);
    const ULONG status = device->getTargetStatus();
    return loadText(status == SDS_SELECTABLE || status == SDS_NOT_BASIC_MBR ? IDS_REASON_SELECTABLE
                                                                            : IDS_REASON_NOT_SUPPORTED);
}

void CListDevice::OnLvnGetInfoTip(NMHDR *pNMHDR, LRESULT *pResult)
{
    auto *tip = reinterpret_cast<NMLVGETINFOTIPW *>(pNMHDR);
    *pResult = 0;
    if (tip->iItem < 0 || !tip->pszText || tip->cchTextMax <= 0)
        return;
    // The buffer belongs to the control; the copy is cut to cchTextMax and stays terminated.
    StringCchCopyW(tip->pszText, static_cast<size_t>(tip->cchTextMax), getReasonText(tip->iItem));
}

void CListDevice::OnLvnKeydown(NMHDR *pNMHDR, LRESULT *pResult)
{
    auto *key = reinterpret_cast<NMLVKEYDOWN *>(pNMHDR);
    *pResult = 0;
    if (key->wVKey != VK_SPACE)
        return;
    // The key notification names no row, so the focused one is used.
    const int row = GetNextItem(-1, LVNI_FOCUSED);
    if (row < 0)
        return;
    if (m_ulMode & LDF_NVC_SELECT)
        OnSetRadio(row);
    else
        OnSetCheck(row);
}

void CListDevice::OnNMClick(NMHDR *pNMHDR, LRESULT *pResult)
{
    auto *click = reinterpret_cast<NMITEMACTIVATE *>(pNMHDR);
    *pResult = 0;
    // A click on empty space gives -1.
    if (click->iItem < 0)
        return;
    if (m_ulMode & LDF_NVC_SELECT)
        OnSetRadio(click->iItem);
    else
        OnSetCheck(click->iItem);
}

void CListDevice::OnNMRClick(NMHDR *pNMHDR, LRESULT *pResult)
{
    auto *click = reinterpret_cast<NMITEMACTIVATE *>(pNMHDR);
    *pResult = 0;
    if (click->iItem < 0)
        return;
    CMenu menu;
    // The CMenu object owns the loaded menu and destroys it on return; the popup is only borrowed
    // from it.
    if (!menu.Attach(::LoadMenuW(AfxGetResourceHandle(), MAKEINTRESOURCEW(IDR_DEVICE_MENU))))
        return;
    CMenu *popup = menu.GetSubMenu(0);
    if (!popup)
        return;
    const int state = stateImageOf(click->iItem);
    // On a disabled row the details entry is shown as the default, matching what a double click
    // does there.
    if (state == LDS_TARGET_DISABLED || state == LDS_NVC_DISABLED)
        popup->SetDefaultItem(IDM_DETAILED_INFORMATION);
    POINT at{};
    GetCursorPos(&at);
    // With the list as owner, the chosen command arrives at this class's own ON_COMMAND entry.
    popup->TrackPopupMenu(TPM_LEFTALIGN | TPM_RIGHTBUTTON, at.x, at.y, this);
}

void CListDevice::OnNMDblclk(NMHDR *pNMHDR, LRESULT *pResult)
{
    auto *click = reinterpret_cast<NMITEMACTIVATE *>(pNMHDR);
    *pResult = 0;
    if (click->iItem < 0)
        return;
    const int state = stateImageOf(click->iItem);
    // Selectable rows are left out, as clicks there already change the choice.
    if (state == LDS_TARGET_DISABLED || state == LDS_NVC_DISABLED)
        OnDetailedInformation();
}

void CListDevice::OnDetailedInformation()
{
    const int row = GetNextItem(-1, LVNI_FOCUSED);
    if (row < 0)
        return;
    auto *device = reinterpret_cast<CSetupDevice *>(GetItemData(row));
    if (!device)
        return;
    const CString title = device->getLabel();
    const CString reason = getReasonText(row);
    // The first line of the reason becomes the headline and the rest the body: "A\nB" gives "A"
    // and "B". Without a line break the body is empty.
    const int lineBreak = reason.Find(L'\n');
    const CString instruction = lineBreak < 0 ? reason : reason.Left(lineBreak);
    const CString content = lineBreak < 0 ? CString() : reason.Mid(lineBreak + 1);

    TASKDIALOGCONFIG config = {};
    config.cbSize = sizeof(config);
    config.hwndParent = ::GetParent(m_hWnd);
    config.dwCommonButtons = TDCBF_CLOSE_BUTTON;
    // The config stores bare pointers, so title, instruction and content must stay alive until
    // TaskDialogIndirect returns; as locals of this method they do.
    config.pszWindowTitle = title;
    config.pszMainIcon = overlayOf(row) == LDO_WARNING ? TD_WARNING_ICON : TD_INFORMATION_ICON;
    config.pszMainInstruction = instruction;
    config.pszContent = content;
    config.nDefaultButton = IDCLOSE;
    int button = 0;
    TaskDialogIndirect(&config, &button, nullptr, nullptr);
}

// Draws the picture column itself and greys disabled rows. The control reports items only if the
// first stage asks for it, and subitems only if the item stage asks again, so each return value
// here opens the next stage.
void CListDevice::OnNMCustomdraw(NMHDR *pNMHDR, LRESULT *pResult)
{
    auto *draw = reinterpret_cast<NMLVCUSTOMDRAW *>(pNMHDR);
    *pResult = CDRF_DODEFAULT;
    switch (draw->nmcd.dwDrawStage)
    {
    case CDDS_PREPAINT:
        ::FillRect(draw->nmcd.hdc, &draw->nmcd.rc, static_cast<HBRUSH>(GetStockObject(WHITE_BRUSH)));
        *pResult = CDRF_NOTIFYITEMDRAW;
        return;
    case CDDS_ITEMPREPAINT:
        *pResult = CDRF_NOTIFYSUBITEMDRAW;
        return;
    case CDDS_ITEMPREPAINT | CDDS_SUBITEM:
        break;
    default:
        return;
    }
    const int row = static_cast<int>(draw->nmcd.dwItemSpec);
    if (draw->iSubItem == 1)
    {
        CRect cell;
        if (!GetSubItemRect(row, 1, LVIR_BOUNDS, cell) || cell.IsRectEmpty())
            return;
        // The default drawing is skipped for this cell, so the selection background has to be
        // painted here too.
        const bool selected = (GetItemState(row, LVIS_SELECTED) & LVIS_SELECTED) != 0;
        ::FillRect(draw->nmcd.hdc, &cell,
                   selected ? GetSysColorBrush(COLOR_HIGHLIGHT)
                            : static_cast<HBRUSH>(GetStockObject(WHITE_BRUSH)));
        // The picture index was stored on the item itself by insertRow, hence subitem 0 is queried
        // although column 1 is being drawn.
        LVITEMW item = {};
        item.mask = LVIF_IMAGE;
        item.iItem = row;
        GetItem(&item);
        // Centres the picture: in a 60-pixel cell it starts (60 - 13) / 2 = 23 pixels from the
        // left.
        const int x = cell.left + (cell.Width() - kImageSize) / 2;
        ImageList_Draw(m_imageList, item.iImage, draw->nmcd.hdc, x, cell.top,
                       selected ? ILD_TRANSPARENT | ILD_SELECTED : ILD_TRANSPARENT);
        *pResult = CDRF_SKIPDEFAULT;
        return;
    }
    // The device name is still drawn by the control; only its text colour changes, and only for
    // rows that cannot be chosen.
    const int state = stateImageOf(row);
    if (state != LDS_TARGET && state != LDS_NVC)
        draw->clrText = GetSysColor(COLOR_GRAYTEXT);
}
