// The pages' use of the common controls. Until the list view, up-down, task dialog, folder browser
// and rich edit controls are in the window layer, the pages run on the plain controls here: the
// summary rows are logged only, the size spin is its buddy edit with the range kept beside it, the
// question is a Yes/No box, no folder can be browsed, and the licence text is shown as it is read.
#include "page_controls.h"

#include "debug_log.h"
#include "plat/wstr.h"
#include "winuser.h"

#include <string>

void summaryListInit(HWND, const CString &, const CString &)
{
}

void summaryListFill(HWND, const std::vector<SUMMARY_ROW> &)
{
}

void sizeSpinSetRange(HWND page, int low, int high)
{
    HWND spin = ::GetDlgItem(page, IDC_NVC_SIZE_SPIN);
    if (spin)
        ::SetWindowLongPtrW(spin, GWLP_USERDATA,
                            static_cast<LONG_PTR>((static_cast<uint64_t>(static_cast<uint32_t>(high)) << 32) |
                                                  static_cast<uint32_t>(low)));
}

void sizeSpinSetPos(HWND page, int position)
{
    ::SetDlgItemInt(page, IDC_NVC_SIZE_EDIT, static_cast<UINT>(position), TRUE);
}

BOOL sizeSpinGetPos(HWND page, int *position, int *low, int *high)
{
    HWND spin = ::GetDlgItem(page, IDC_NVC_SIZE_SPIN);
    const uint64_t range = spin ? static_cast<uint64_t>(::GetWindowLongPtrW(spin, GWLP_USERDATA)) : 0;
    *low = static_cast<int>(static_cast<uint32_t>(range));
    *high = static_cast<int>(static_cast<uint32_t>(range >> 32));
    BOOL translated = FALSE;
    *position = static_cast<int>(::GetDlgItemInt(page, IDC_NVC_SIZE_EDIT, &translated, TRUE));
    return translated && *position >= *low && *position <= *high;
}

int askMeasureAgain(HWND owner, const CString &caption, const CString &content, const CString &again,
                    const CString &use)
{
    CString text = content + L"\n\nYes: " + again + L"\nNo: " + use;
    return MessageBoxW(owner, text, caption, MB_YESNO | MB_ICONINFORMATION | MB_DEFBUTTON2) == IDYES ? 1 : 2;
}

BOOL browseForFolder(HWND, const CString &, const CString &, CString *)
{
    WriteDebugLog(L"browseForFolder() : no folder browser");
    return FALSE;
}

BOOL streamRtfFile(HWND edit, HANDLE file)
{
    std::string bytes;
    char chunk[4096];
    DWORD read = 0;
    while (ReadFile(file, chunk, sizeof(chunk), &read, nullptr) && read > 0)
        bytes.append(chunk, read);
    if (edit)
        ::SetWindowTextW(edit, plat::utf8ToWide(bytes).c_str());
    return TRUE;
}

void initRichEditLibrary()
{
}
