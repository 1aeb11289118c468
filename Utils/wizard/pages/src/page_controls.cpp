// The pages' use of the common controls.
#include "page_controls.h"

#include "afx_controls.h"
#include "commctrl.h"
#include "debug_log.h"
#include "richedit.h"
#include "shlobj.h"

// Wraps the Win32 messages and shell calls the wizard pages need, so the pages pass plain values
// instead of filling control structures. The functions keep no state between calls: each works on
// the window or handle it is given and leaves that with the caller. The folder browser and the RTF
// reader work through callbacks that run before the outer call returns, which is why they may
// point at locals.
CString hostFolder()
{
    WCHAR path[MAX_PATH] = {};
    DWORD length = GetModuleFileNameW(nullptr, path, MAX_PATH);
    // A result of MAX_PATH means the path was cut off, so it counts as a failure like zero does.
    if (length == 0 || length >= MAX_PATH)
        return CString();
    CString folder(path);
    int slash = folder.ReverseFind(L'\\');
    // Keeping the backslash lets callers append directly: C:\App\bin\host.exe gives C:\App\bin\.
    return slash < 0 ? CString() : folder.Left(slash + 1);
}

void summaryListInit(HWND list, const CString &items, const CString &settings)
{
    ::SendMessageW(list, LVM_SETEXTENDEDLISTVIEWSTYLE, 0, LVS_EX_GRIDLINES | LVS_EX_FULLROWSELECT);
    LVCOLUMNW column{};
    column.mask = LVCF_TEXT | LVCF_WIDTH;
    column.cx = 230;
    column.pszText = const_cast<LPWSTR>(items.GetString());
    ::SendMessageW(list, LVM_INSERTCOLUMNW, 0, reinterpret_cast<LPARAM>(&column));
    column.pszText = const_cast<LPWSTR>(settings.GetString());
    ::SendMessageW(list, LVM_INSERTCOLUMNW, 1, reinterpret_cast<LPARAM>(&column));
}

void summaryListFill(HWND list, const std::vector<SUMMARY_ROW> &rows)
{
    ::SendMessageW(list, LVM_DELETEALLITEMS, 0, 0);
    int index = 0;
    for (const SUMMARY_ROW &row : rows)
    {
        LVITEMW item{};
        item.mask = LVIF_TEXT;
        item.iItem = index++;
        item.pszText = const_cast<LPWSTR>(row.item.GetString());
        // The returned index, not the requested one, addresses the second column, because the
        // control decides where the row lands. A failed insert gives -1 and the row is skipped.
        int at = static_cast<int>(::SendMessageW(list, LVM_INSERTITEMW, 0, reinterpret_cast<LPARAM>(&item)));
        if (at < 0)
            continue;
        LVITEMW value{};
        value.iSubItem = 1;
        value.pszText = const_cast<LPWSTR>(row.value.GetString());
        ::SendMessageW(list, LVM_SETITEMTEXTW, static_cast<WPARAM>(at), reinterpret_cast<LPARAM>(&value));
    }
}

void sizeSpinSetRange(HWND page, int low, int high)
{
    ::SendDlgItemMessageW(page, IDC_NVC_SIZE_SPIN, UDM_SETRANGE32, static_cast<WPARAM>(low), high);
}

void sizeSpinSetPos(HWND page, int position)
{
    ::SendDlgItemMessageW(page, IDC_NVC_SIZE_SPIN, UDM_SETPOS32, 0, position);
}

BOOL sizeSpinGetPos(HWND page, int *position, int *low, int *high)
{
    ::SendDlgItemMessageW(page, IDC_NVC_SIZE_SPIN, UDM_GETRANGE32, reinterpret_cast<WPARAM>(low),
                          reinterpret_cast<LPARAM>(high));
    // The range is fetched first, so *low and *high are filled even when the result is FALSE and
    // the caller can name the limits.
    BOOL error = FALSE;
    *position = static_cast<int>(
        ::SendDlgItemMessageW(page, IDC_NVC_SIZE_SPIN, UDM_GETPOS32, 0, reinterpret_cast<LPARAM>(&error)));
    return !error;
}

int askMeasureAgain(HWND owner, const CString &caption, const CString &content, const CString &again,
                    const CString &use)
{
    const TASKDIALOG_BUTTON buttons[] = {{1, again.GetString()}, {2, use.GetString()}};
    TASKDIALOGCONFIG config{};
    config.cbSize = sizeof(config);
    config.hwndParent = owner;
    config.pszWindowTitle = caption;
    config.pszMainIcon = TD_INFORMATION_ICON;
    config.pszContent = content;
    config.cButtons = 2;
    config.pButtons = buttons;
    config.nDefaultButton = 2;
    // Falls back to 2 when the dialog can't be shown, so only a click on the first button leads to
    // a new measurement.
    int chosen = 2;
    if (FAILED(TaskDialogIndirect(&config, &chosen, nullptr, nullptr)))
        return 2;
    return chosen == 1 ? 1 : 2;
}

namespace
{

int CALLBACK browseCallback(HWND hwnd, UINT msg, LONG_PTR, LONG_PTR data)
{
    // The dialog accepts a selection only once it is initialized. TRUE says that data is a path
    // string, not an item list; it is the lParam set in browseForFolder.
    if (msg == BFFM_INITIALIZED)
    {
        ::SendMessageW(hwnd, BFFM_SETSELECTIONW, TRUE, data);
        ::SendMessageW(hwnd, BFFM_SETEXPANDED, TRUE, data);
    }
    return 0;
}

} // namespace

BOOL browseForFolder(HWND owner, const CString &title, const CString &current, CString *chosen)
{
    WCHAR display[MAX_PATH] = {};
    BROWSEINFOW info{};
    info.hwndOwner = owner;
    info.pszDisplayName = display;
    info.lpszTitle = title;
    info.ulFlags = BIF_RETURNONLYFSDIRS;
    info.lpfn = browseCallback;
    info.lParam = reinterpret_cast<LONG_PTR>(current.GetString());
    PIDLIST_ABSOLUTE list = SHBrowseForFolderW(&info);
    if (!list)
        return FALSE;
    WCHAR path[MAX_PATH] = {};
    BOOL resolved = SHGetPathFromIDListW(list, path);
    // The shell allocated the list, so it is freed here before the result is tested. An item
    // without a file system path leaves *chosen untouched.
    CoTaskMemFree(list);
    if (!resolved)
        return FALSE;
    *chosen = path;
    return TRUE;
}

namespace
{

struct StreamCookie
{
    HANDLE file;
    // Set by the first read. A zero dwError alone would not show that the control ever started to
    // stream.
    bool called;
};

DWORD CALLBACK readFileChunk(DWORD_PTR cookie, LPBYTE buffer, LONG wanted, LONG *got)
{
    auto *stream = reinterpret_cast<StreamCookie *>(cookie);
    stream->called = true;
    DWORD read = 0;
    // A failed read is reported as zero bytes, which ends the stream as the end of the file does.
    if (!ReadFile(stream->file, buffer, static_cast<DWORD>(wanted), &read, nullptr))
        read = 0;
    *got = static_cast<LONG>(read);
    return 0;
}

} // namespace

BOOL streamRtfFile(HWND edit, HANDLE file)
{
    StreamCookie cookie{file, false};
    EDITSTREAM stream{};
    stream.dwCookie = reinterpret_cast<DWORD_PTR>(&cookie);
    stream.pfnCallback = readFileChunk;
    ::SendMessageW(edit, EM_STREAMIN, SF_RTF, reinterpret_cast<LPARAM>(&stream));
    return cookie.called && stream.dwError == 0;
}

void initRichEditLibrary()
{
    AfxInitRichEdit2();
}
