// Qcfgwiz.dll's exports: the QCFG_ functions over the module's one wizard, RAM cache dialog and
// target dialog, the installer-time functions, and the ordinal table the hosts bind through.
#include "qcfgwiz.h"

#include "installer_functions.h"
#include "l1_setting_dlg.h"
#include "list_device.h"
#include "model_env.h"
#include "progress_dlg.h"
#include "qcfgwiz_app.h"
#include "quor_setup_wizard.h"
#include "sel_target_dlg.h"

#include "debug_log.h"
#include "plat/ui/resources.h"
#include "plat/win32/ordinal_table.h"
#include "winuser_icons.h"

#include <algorithm>
#include <cwchar>

// Being a global, it is constructed while the module loads, before a host can call an export.
CQcfgwizApp theApp;

namespace
{

// QCFG_init creates these objects, QCFG_start picks its mode by which of them exist, and QCFG_end
// deletes them. In between they hold the results the getters read, so a host must fetch its
// answers before QCFG_end.
CQuorSetupWizard *g_pWizDlg = nullptr;
CL1SettingDlg *g_pL1SettingDlg = nullptr;
CSelTargetDlg *g_pSelTargetDlg = nullptr;
// The dialogs get this wrapper in their constructors, before it has a window. makeParentWindow
// attaches one just for the run, so the object must stay the same from QCFG_init to QCFG_end.
CWnd *g_pParentWnd = nullptr;

const wchar_t kParentClass[] = L"QcfgwizParentWnd";

// The bounded copy of every string reader: what fits with its terminator, and the count copied. With
// nothing to give (a null text) the buffer still gets its terminator, so a caller that reads it as a
// string finds it empty.
int copyOut(const wchar_t *text, wchar_t *buffer, int capacity)
{
    // A buffer that cannot hold even the terminator is left alone.
    if (!buffer || capacity <= 0)
        return 0;
    const size_t length = text ? std::wcslen(text) : 0;
    // The capacity is at least 1 here, so the subtraction cannot wrap. "abcdef" into a buffer of 4
    // copies 3 characters, writes the terminator at position 3 and returns 3; the count does not
    // tell a cut text from one that just fits.
    const size_t copied = std::min(length, static_cast<size_t>(capacity) - 1);
    std::wmemcpy(buffer, text ? text : L"", copied);
    buffer[copied] = 0;
    return static_cast<int>(copied);
}

// The target entry `index`: the wizard's, replaced by the target dialog's when there is one; *flag
// gets the entry's flag.
CSetupDevice *targetEntry(ULONG index, ULONG *flag)
{
    // getTargetDevice takes an int, so an index of 0x80000000 or more would arrive there as a
    // negative number.
    if (static_cast<LONG>(index) < 0)
        return nullptr;
    CSetupDevice *device = nullptr;
    // The later source overwrites device even with null, so once a target dialog exists its answer
    // is final. A null wizard stays null through the cast and is skipped like a missing dialog.
    // *flag is written just when a source gives a device, so a caller should set it beforehand.
    for (CSetupSetting *setting :
         {static_cast<CSetupSetting *>(g_pWizDlg),
          g_pSelTargetDlg ? static_cast<CSetupSetting *>(&g_pSelTargetDlg->m_setting) : nullptr})
    {
        if (!setting)
            continue;
        ULONG entryFlag = 0;
        device = setting->getTargetDevice(static_cast<int>(index), &entryFlag);
        if (device && flag)
            *flag = entryFlag;
    }
    return device;
}

// Null both without a wizard and while the wizard has no cache device. A non-null result therefore
// also proves that g_pWizDlg may be dereferenced, which the size and shrink getters rely on.
CSetupDevice *cacheDevice()
{
    return g_pWizDlg ? g_pWizDlg->m_pCacheDevice : nullptr;
}

// The hidden tool window that owns a stand-alone dialog while it runs.
BOOL makeParentWindow()
{
    static bool registered = false;
    // The address of a function in this module identifies the module, so the class and its icon
    // belong to it and not to the host program.
    HINSTANCE module = plat::ui::res::moduleOf(reinterpret_cast<const void *>(&copyOut));
    if (!registered)
    {
        WNDCLASSW wc{};
        wc.lpfnWndProc = DefWindowProcW;
        wc.hInstance = module;
        wc.hIcon = LoadIconW(module, MAKEINTRESOURCEW(128));
        wc.lpszClassName = kParentClass;
        // A class left from an earlier registration serves as well. After another failure the flag
        // stays false and the next call tries again.
        registered = RegisterClassW(&wc) != 0 || GetLastError() == ERROR_CLASS_ALREADY_EXISTS;
    }
    // Without WS_VISIBLE and with no size the window does not show, and the tool window style
    // keeps it off the taskbar.
    HWND hwnd = CreateWindowExW(0x80 /* WS_EX_TOOLWINDOW */, kParentClass, L"", 0, 0, 0, 0, 0, nullptr,
                                nullptr, module, nullptr);
    if (!hwnd)
    {
        WriteDebugLog(L"QCFG_start() : the parent window failed (%u)", GetLastError());
        return FALSE;
    }
    g_pParentWnd->Attach(hwnd);
    return TRUE;
}

void destroyParentWindow()
{
    // May be called repeatedly: Detach empties m_hWnd, so the call in QCFG_end finds nothing left
    // after QCFG_start has cleaned up. IsWindow covers a window that has already gone by other
    // means.
    if (g_pParentWnd && g_pParentWnd->m_hWnd)
    {
        HWND hwnd = g_pParentWnd->Detach();
        if (IsWindow(hwnd))
            DestroyWindow(hwnd);
    }
}

// The disk manager library where the model loads it from.
BOOL probeDiskManager()
{
    CString path = ModelLibraryFolder() + L"PelmoraCDM.dll";
    HMODULE module = LoadLibraryW(path);
    if (!module)
        return FALSE;
    FreeLibrary(module);
    return TRUE;
}

// Does the wizard's work without showing the sheet. The devices are loaded before the recommended
// settings are applied and the list is built over the wizard.
ULONG runSilent(CQuorSetupWizard &wizard, ULONG currentL1SizeKB)
{
    WriteDebugLog(L"QCFG_start() : silent");
    wizard.m_ulCurrentL1SizeKB = currentL1SizeKB;
    // Without the system's Program Files folder there is nowhere to install: "\" would be the root.
    CString folder = CQuorSetupWizard::defaultInstallDir();
    if (folder.IsEmpty())
    {
        WriteDebugLog(L"QCFG_start() : no Program Files folder");
        wizard.m_ulExitType = QCFGWIZ_EXIT_ERROR;
        return wizard.m_ulExitType;
    }
    // Success is assumed before the work and the field is read again at the end, so a step that
    // changes it decides the result.
    wizard.m_ulExitType = QCFGWIZ_EXIT_FINISH;
    wizard.setInstallDir(folder);
    wizard.reloadQuorCDM();
    wizard.loadDevice();
    wizard.setRecommendSetting(0x110);
    CListDevice list;
    list.initialize(&wizard, LDF_SCORE_COLUMN | LDF_L1ONLY);
    list.updateTargetDevice_L1OnlySilent();
    return wizard.m_ulExitType;
}

} // namespace

// The two dialog modes need flags to equal their constant exactly; any other combination makes the
// wizard. That is why QCFG_start can still find the L1 setting bit in the wizard's flags. Objects
// that already exist are reused.
QCFG_API void QCFG_init(ULONG flags)
{
    WriteDebugLog(L"QCFG_init() IN : flags = 0x%X", flags);
    if (flags == QCFGWIZ_FLAGS_SELTARGET)
    {
        if (!g_pParentWnd)
            g_pParentWnd = new CWnd;
        if (!g_pSelTargetDlg)
            g_pSelTargetDlg = new CSelTargetDlg(g_pParentWnd);
    }
    else if (flags == QCFGWIZ_FLAGS_L1SETTING)
    {
        if (!g_pParentWnd)
            g_pParentWnd = new CWnd;
        if (!g_pL1SettingDlg)
            g_pL1SettingDlg = new CL1SettingDlg(g_pParentWnd);
        // The locals start with the dialog's present values, so whatever readMachine does not
        // write comes back unchanged.
        BOOL is64 = g_pL1SettingDlg->m_bWin64;
        ULONG physical = g_pL1SettingDlg->m_ulPhysMemMB, available = g_pL1SettingDlg->m_ulAvailMemMB;
        CQuorSetupWizard::readMachine(&is64, &physical, &available);
        g_pL1SettingDlg->m_bWin64 = is64;
        g_pL1SettingDlg->m_ulPhysMemMB = physical;
        g_pL1SettingDlg->m_ulAvailMemMB = available;
    }
    else
    {
        if (!g_pWizDlg)
            g_pWizDlg = new CQuorSetupWizard;
        // Mode and flags are stored first, so they are already in place when initialize runs.
        if (flags & QCFGWIZ_FLAGS_SILENT_INSTALL)
            g_pWizDlg->m_bSilentMode = 1;
        g_pWizDlg->m_ulInitFlags = flags;
        g_pWizDlg->initialize(flags);
    }
    WriteDebugLog(L"QCFG_init() OUT");
}

// The meaning of the result depends on the mode: the wizard's exit type, the L1 dialog's result
// code or the target dialog's m_ulOK. 0 also stands for a disk manager that does not load, a
// parent window that fails and a call without QCFG_init. If several objects exist, the wizard goes
// first, then the L1 dialog.
QCFG_API ULONG QCFG_start(ULONG ulCurrentL1SizeKB, const QCFG_VERSION *pVersion)
{
    WriteDebugLog(L"QCFG_start() IN : %u KB", ulCurrentL1SizeKB);
    if (!probeDiskManager())
    {
        WriteDebugLog(L"QCFG_start() : PelmoraCDM not FOUND");
        return 0;
    }
    if (g_pWizDlg)
    {
        CQuorSetupWizard &wizard = *g_pWizDlg;
        if (pVersion)
            wizard.m_version = *pVersion;
        if (wizard.m_bSilentMode)
            return runSilent(wizard, ulCurrentL1SizeKB);
        wizard.m_ulCurrentL1SizeKB = ulCurrentL1SizeKB;
        wizard.m_ulDebug = getQuorOptionDbgKey();
        INT_PTR shown = wizard.DoModal();
        if (wizard.m_ulInitFlags & QCFGWIZ_FLAGS_L1SETTING)
            WriteDebugLog(L"QCFG_start() : L1 page %u KB", wizard.m_ulNewL1SizeKB);
        WriteDebugLog(L"QCFG_start() OUT : sheet %d, exit type %u", static_cast<int>(shown),
                      wizard.m_ulExitType);
        return wizard.m_ulExitType;
    }
    if (g_pL1SettingDlg)
    {
        CL1SettingDlg &dialog = *g_pL1SettingDlg;
        // DoModal returns only after the dialog has closed, so its inputs must be filled in
        // before. A driver size that cannot be read counts as 0.
        dialog.m_ulDebug = getQuorOptionDbgKey();
        dialog.m_bChangePending = checkVolatileL1SettingReg();
        ULONG driver = 0;
        dialog.m_ulDrvL1SizeKB = getL1RegDrv(&driver) ? driver : 0;
        dialog.m_ulCurrentL1SizeKB = ulCurrentL1SizeKB;
        if (!makeParentWindow())
            return 0;
        dialog.DoModal();
        destroyParentWindow();
        WriteDebugLog(L"QCFG_start() OUT : L1 dialog %d, %u KB", dialog.m_nResultCode, dialog.m_ulL1SizeKB);
        return static_cast<ULONG>(dialog.m_nResultCode);
    }
    if (g_pSelTargetDlg)
    {
        if (!makeParentWindow())
            return 0;
        g_pSelTargetDlg->DoModal();
        destroyParentWindow();
        WriteDebugLog(L"QCFG_start() OUT : target dialog %u", g_pSelTargetDlg->m_ulOK);
        return g_pSelTargetDlg->m_ulOK;
    }
    WriteDebugLog(L"QCFG_start() : unknown.");
    return 0;
}

QCFG_API ULONG QCFG_end(void)
{
    WriteDebugLog(L"QCFG_end() IN");
    delete g_pWizDlg;
    g_pWizDlg = nullptr;
    // Must come before the wrapper is deleted, because the window handle is reached through it.
    // Clearing each pointer lets QCFG_end run twice and QCFG_init start over.
    destroyParentWindow();
    delete g_pParentWnd;
    g_pParentWnd = nullptr;
    delete g_pSelTargetDlg;
    g_pSelTargetDlg = nullptr;
    delete g_pL1SettingDlg;
    g_pL1SettingDlg = nullptr;
    return 0;
}

QCFG_API ULONG QCFG_getNvcDisk(void)
{
    CSetupDevice *device = cacheDevice();
    // 0 is a valid disk number, so a missing device is reported as 0xFFFFFFFF.
    return device ? device->m_ulDiskNumber : 0xFFFFFFFF;
}

QCFG_API int QCFG_getNvcDiskId(wchar_t *buffer, int capacity)
{
    CSetupDevice *device = cacheDevice();
    return copyOut(device ? device->m_szDevicePath : nullptr, buffer, capacity);
}

QCFG_API int QCFG_getInstDir(wchar_t *buffer, int capacity)
{
    // The copy is made within the same full expression, so the text is still alive even if
    // getInstallDir returns a temporary.
    return copyOut(g_pWizDlg ? static_cast<LPCWSTR>(g_pWizDlg->getInstallDir()) : nullptr, buffer, capacity);
}

QCFG_API int QCFG_getTargetDiskId(ULONG index, wchar_t *buffer, int capacity, ULONG *flag)
{
    CSetupDevice *device = targetEntry(index, flag);
    return copyOut(device ? device->m_szDevicePath : nullptr, buffer, capacity);
}

QCFG_API void *QCFG_getNvcDiskHandle(void)
{
    CSetupDevice *device = cacheDevice();
    // Hands out the handle the device object holds, not a duplicate.
    return device ? device->m_hQuorDevice : nullptr;
}

QCFG_API void *QCFG_getTargetDiskHandle(ULONG index, ULONG *flag)
{
    CSetupDevice *device = targetEntry(index, flag);
    return device ? device->m_hQuorDevice : nullptr;
}

QCFG_API ULONG QCFG_getNvcSizeMB(void)
{
    // Without a cache device the answer is 0, whatever size the wizard holds.
    return cacheDevice() ? g_pWizDlg->m_ulCacheSizeMB : 0;
}

QCFG_API ULONG QCFG_getL1SizeKB(void)
{
    return g_pWizDlg ? g_pWizDlg->m_ulL1SizeKB : 0;
}

QCFG_API ULONG QCFG_getL1SizeKB_Dlg(void)
{
    // Reads the stand-alone dialog, while QCFG_getL1SizeKB reads the wizard; each gives 0 when its
    // own object was not created.
    return g_pL1SettingDlg ? g_pL1SettingDlg->m_ulL1SizeKB : 0;
}

// Needs no QCFG_init, since it works on a progress dialog of its own. Returns 1 when no shrink is
// needed, 0 when it did not start, and otherwise the dialog's result.
QCFG_API ULONG QCFG_presetForNvc(const wchar_t *devicePath, ULONG sizeMB, ULONG needShrink,
                                 ULONGLONG volumeOffset)
{
    WriteDebugLog(L"QCFG_presetForNvc() IN : %s, %u MB, shrink %u", devicePath ? devicePath : L"", sizeMB,
                  needShrink);
    if (!needShrink)
        return 1;
    CShrinkProgressDlg dialog;
    dialog.m_mgr.reloadQuorCDM();
    dialog.m_mgr.loadDevice();
    // Megabytes become bytes, and the cast comes first because 4096 MB shifted by 20 is 2^32,
    // which no longer fits in 32 bits. The dialog's m_pAsync is passed along before DoModal runs.
    ULONG started = dialog.m_mgr.startShrinkVolume(devicePath ? devicePath : L"", volumeOffset,
                                                   static_cast<ULONGLONG>(sizeMB) << 20, &dialog.m_pAsync);
    if (started != 0)
    {
        // Nothing to follow: no dialog for a shrink that did not start.
        WriteDebugLog(L"QCFG_presetForNvc() OUT : the shrink did not start (0x%X)", started);
        return 0;
    }
    dialog.DoModal();
    WriteDebugLog(L"QCFG_presetForNvc() OUT : %u", dialog.m_ulResult);
    return dialog.m_ulResult;
}

QCFG_API ULONG QCFG_getTargetDisk(ULONG index, ULONG *flag)
{
    CSetupDevice *device = targetEntry(index, flag);
    return device ? device->m_ulDiskNumber : 0xFFFFFFFF;
}

QCFG_API ULONG QCFG_getTargetDiskCount(ULONG bAll)
{
    // The target dialog goes before the wizard, as in targetEntry, so count and entries come from
    // the same source.
    if (g_pSelTargetDlg)
        return static_cast<ULONG>(g_pSelTargetDlg->m_setting.getTargetDeviceCount(bAll));
    return g_pWizDlg ? static_cast<ULONG>(g_pWizDlg->getTargetDeviceCount(bAll)) : 0;
}

QCFG_API ULONG QCFG_getAutoTarget(void)
{
    // Here the wizard goes first, unlike in the target count. With neither object the answer is 1.
    if (g_pWizDlg)
        return g_pWizDlg->m_ulAutoTarget;
    return g_pSelTargetDlg ? g_pSelTargetDlg->m_setting.m_ulAutoTarget : 1;
}

QCFG_API ULONG QCFG_getNvcShrinkInfo(ULONGLONG *volumeOffset)
{
    // Nowhere to put the offset: the answer could not be used.
    if (!volumeOffset)
        return 0;
    CSetupDevice *device = cacheDevice();
    return device ? device->getShrinkInfo(g_pWizDlg->m_ulCacheSizeMB, volumeOffset) : 0;
}

QCFG_API int QCFG_getNvcDiskQuorId(wchar_t *buffer, int capacity)
{
    CSetupDevice *device = cacheDevice();
    return copyOut(device ? device->m_diskInfo.strQuorId : nullptr, buffer, capacity);
}

QCFG_API int QCFG_getTargetDiskQuorId(ULONG index, wchar_t *buffer, int capacity, ULONG *flag)
{
    CSetupDevice *device = targetEntry(index, flag);
    return copyOut(device ? device->m_diskInfo.strQuorId : nullptr, buffer, capacity);
}

// One argument gives both the exported name as text and the address, so the two cannot drift
// apart.
#define PEL_ORDINAL(n, f)                                                                                    \
    {                                                                                                        \
        n, #f, reinterpret_cast<PEL_EXPORT_PROC>(&f)                                                         \
    }

// Hosts bind by number, so an entry must keep its ordinal, and gaps such as 5, 6 and 8 must not be
// closed by renumbering. A plain const array would have internal linkage; extern "C" makes it
// visible under its unmangled name. The zero entry marks the end and must stay last.
extern "C" __attribute__((visibility("default"))) const PEL_ORDINAL_EXPORT PelOrdinalTable[] = {
    PEL_ORDINAL(1, QCFG_start),
    PEL_ORDINAL(2, QCFG_end),
    PEL_ORDINAL(3, QCFG_getNvcDisk),
    PEL_ORDINAL(4, QCFG_getNvcDiskId),
    PEL_ORDINAL(7, QCFG_getInstDir),
    PEL_ORDINAL(9, QCFG_getTargetDiskId),
    PEL_ORDINAL(10, QCFG_getNvcDiskHandle),
    PEL_ORDINAL(11, QCFG_getTargetDiskHandle),
    PEL_ORDINAL(12, QCFG_getNvcSizeMB),
    PEL_ORDINAL(13, QCFG_getL1SizeKB),
    PEL_ORDINAL(14, QCFG_getL1SizeKB_Dlg),
    PEL_ORDINAL(15, QCFG_presetForNvc),
    PEL_ORDINAL(18, QCFG_init),
    PEL_ORDINAL(19, QCFG_getTargetDisk),
    PEL_ORDINAL(20, QCFG_getTargetDiskCount),
    PEL_ORDINAL(21, QCFG_getAutoTarget),
    PEL_ORDINAL(22, QCFG_getNvcShrinkInfo),
    PEL_ORDINAL(23, fnUninstallQuorPartition),
    PEL_ORDINAL(24, fnUninstallQuorComponents),
    PEL_ORDINAL(25, fnStopQuorComponents),
    PEL_ORDINAL(26, fnRebootQuorSystem),
    PEL_ORDINAL(27, QCFG_getNvcDiskQuorId),
    PEL_ORDINAL(28, QCFG_getTargetDiskQuorId),
    PEL_ORDINAL(34, fnQuorCreateSchTask),
    PEL_ORDINAL(35, fnQuorDeleteSchTask),
    {0, nullptr, nullptr},
};
