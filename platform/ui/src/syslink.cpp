// The link control: its text with <a> marks, a click told to the parent as NM_CLICK.
#include "ui_internal.h"

#include "prsht.h"

namespace plat::ui
{

LRESULT CALLBACK sysLinkProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam)
{
    if (msg != BM_CLICK)
        return DefWindowProcW(hwnd, msg, wParam, lParam);
    if (!IsWindowEnabled(hwnd))
        return 0;
    HWND parent = GetParent(hwnd);
    if (!parent)
        return 0;
    // The parent reads the header; the link's item follows it.
    struct
    {
        NMHDR hdr;
        UINT mask, iLink, state, stateMask;
        WCHAR szID[48], szUrl[2084];
    } link{};
    link.hdr.hwndFrom = hwnd;
    link.hdr.idFrom = static_cast<UINT_PTR>(GetDlgCtrlID(hwnd));
    link.hdr.code = 0U - 2U; // NM_CLICK
    SendMessageW(parent, WM_NOTIFY, link.hdr.idFrom, reinterpret_cast<LPARAM>(&link));
    return 0;
}

} // namespace plat::ui
