// List view, image lists, up-down control, button margins, task dialogs and rich edit, headless.
#pragma once

#include "winuser_window.h"

#ifndef PEL_NMHDR_DEFINED
#define PEL_NMHDR_DEFINED
// The guard macro lets another header supply the same struct first without a redefinition error;
// both definitions must keep the same layout.
typedef struct tagNMHDR
{
    HWND hwndFrom;
    UINT_PTR idFrom;
    // Unsigned, so the notification codes below, which count down from zero, arrive here as large
    // values and must be compared unsigned.
    UINT code;
} NMHDR, *LPNMHDR;
#endif

// The U suffix makes the subtractions wrap instead of going negative: NM_CLICK is 0U - 2, which is
// 0xFFFFFFFE for a 32-bit UINT. That matches the type of NMHDR::code.
#define NM_FIRST 0U
#define NM_CLICK (NM_FIRST - 2)
#define NM_DBLCLK (NM_FIRST - 3)
#define NM_RETURN (NM_FIRST - 4)
#define NM_RCLICK (NM_FIRST - 5)
#define NM_SETFOCUS (NM_FIRST - 7)
#define NM_KILLFOCUS (NM_FIRST - 8)
#define NM_CUSTOMDRAW (NM_FIRST - 12)

// ---- image lists
struct _IMAGELIST;
// The struct is left incomplete here, so callers can hold and pass the handle but cannot look
// inside it, and the compiler rejects other handle types.
typedef struct _IMAGELIST *HIMAGELIST;
#define ILC_MASK 0x00000001
// Zero, so it cannot be detected with a bit test; it is simply the absence of a colour depth.
#define ILC_COLOR 0x00000000
#define ILC_COLOR24 0x00000018
#define ILC_COLOR32 0x00000020
#define ILD_NORMAL 0x00000000
#define ILD_TRANSPARENT 0x00000001
#define ILD_BLEND25 0x00000002
#define ILD_BLEND50 0x00000004
#define ILD_OVERLAYMASK 0x00000F00
#define ILD_SELECTED ILD_BLEND50
#define ILD_FOCUS ILD_BLEND25
// Overlay numbers are one-based, as 0 means no overlay. Number 1 gives 0x100 and 15 gives 0xF00,
// which just fills ILD_OVERLAYMASK and LVIS_OVERLAYMASK; 16 would spill into the state image bits.
#define INDEXTOOVERLAYMASK(i) ((i) << 8)
// Places a one-based state image number in the top four bits of LVIS_STATEIMAGEMASK: 2 gives
// 0x2000. With LVS_EX_CHECKBOXES, image 1 is the unchecked box and image 2 the checked one.
#define INDEXTOSTATEIMAGEMASK(i) ((i) << 12)
// Images are cut from a bitmap strip, cx wide each; with ILC_MASK the mask colour is transparent.
// Up to 15 overlays name images that ImageList_Draw lays over another (INDEXTOOVERLAYMASK).
HIMAGELIST WINAPI ImageList_Create(int cx, int cy, UINT flags, int cInitial, int cGrow);
BOOL WINAPI ImageList_Destroy(HIMAGELIST himl);
int WINAPI ImageList_Add(HIMAGELIST himl, HBITMAP hbmImage, HBITMAP hbmMask);
int WINAPI ImageList_AddMasked(HIMAGELIST himl, HBITMAP hbmImage, COLORREF crMask);
int WINAPI ImageList_GetImageCount(HIMAGELIST himl);
BOOL WINAPI ImageList_GetIconSize(HIMAGELIST himl, int *cx, int *cy);
BOOL WINAPI ImageList_SetOverlayImage(HIMAGELIST himl, int iImage, int iOverlay);
BOOL WINAPI ImageList_Draw(HIMAGELIST himl, int i, HDC hdcDst, int x, int y, UINT fStyle);
BOOL WINAPI ImageList_DrawEx(HIMAGELIST himl, int i, HDC hdcDst, int x, int y, int dx, int dy, COLORREF rgbBk,
                             COLORREF rgbFg, UINT fStyle);

// ---- list view
#define WC_LISTVIEWW L"SysListView32"
// The four views are values in the low two bits, not separate flags. LVS_LIST (3) contains the
// bits of both LVS_REPORT and LVS_SMALLICON, so mask with 3 and compare for equality.
#define LVS_ICON 0x0000
#define LVS_REPORT 0x0001
#define LVS_SMALLICON 0x0002
#define LVS_LIST 0x0003
#define LVS_SINGLESEL 0x0004
#define LVS_SHOWSELALWAYS 0x0008
#define LVS_OWNERDRAWFIXED 0x0400
#define LVS_NOCOLUMNHEADER 0x4000
#define LVS_NOSORTHEADER 0x8000
#define LVS_EX_GRIDLINES 0x00000001
#define LVS_EX_SUBITEMIMAGES 0x00000002
#define LVS_EX_CHECKBOXES 0x00000004
#define LVS_EX_FULLROWSELECT 0x00000020
#define LVS_EX_INFOTIP 0x00000400
#define LVS_EX_DOUBLEBUFFER 0x00010000
#define LVSIL_NORMAL 0
#define LVSIL_SMALL 1
#define LVSIL_STATE 2
// LVIF bits go in LVITEMW::mask and name the fields that take part in a get, set or insert; a
// field whose bit is missing is ignored.
#define LVIF_TEXT 0x0001
#define LVIF_IMAGE 0x0002
#define LVIF_PARAM 0x0004
#define LVIF_STATE 0x0008
#define LVIF_INDENT 0x0010
#define LVIS_FOCUSED 0x0001
#define LVIS_SELECTED 0x0002
#define LVIS_CUT 0x0004
#define LVIS_DROPHILITED 0x0008
#define LVIS_OVERLAYMASK 0x0F00
#define LVIS_STATEIMAGEMASK 0xF000
#define LVNI_ALL 0x0000
#define LVNI_FOCUSED 0x0001
#define LVNI_SELECTED 0x0002
#define LVIR_BOUNDS 0
#define LVIR_ICON 1
#define LVIR_LABEL 2
#define LVCF_FMT 0x0001
#define LVCF_WIDTH 0x0002
#define LVCF_TEXT 0x0004
#define LVCF_SUBITEM 0x0008
#define LVCFMT_LEFT 0x0000
#define LVCFMT_RIGHT 0x0001
#define LVCFMT_CENTER 0x0002
#define LVHT_NOWHERE 0x0001
#define LVHT_ONITEMICON 0x0002
#define LVHT_ONITEMLABEL 0x0004
#define LVHT_ONITEMSTATEICON 0x0008
// Groups the icon, label and state icon hits (0x2 | 0x4 | 0x8 = 0xE), so a nonzero AND with
// LVHITTESTINFO::flags means the point is on some part of an item.
#define LVHT_ONITEM (LVHT_ONITEMICON | LVHT_ONITEMLABEL | LVHT_ONITEMSTATEICON)
// A marker with every bit set, not an address. Code that receives pszText must compare against it
// before reading the string.
#define LPSTR_TEXTCALLBACKW ((LPWSTR)-1L)

#define LVM_FIRST 0x1000
#define LVM_GETBKCOLOR (LVM_FIRST + 0)
#define LVM_SETBKCOLOR (LVM_FIRST + 1)
#define LVM_GETIMAGELIST (LVM_FIRST + 2)
#define LVM_SETIMAGELIST (LVM_FIRST + 3)
#define LVM_GETITEMCOUNT (LVM_FIRST + 4)
#define LVM_DELETEITEM (LVM_FIRST + 8)
#define LVM_DELETEALLITEMS (LVM_FIRST + 9)
#define LVM_GETNEXTITEM (LVM_FIRST + 12)
#define LVM_GETITEMRECT (LVM_FIRST + 14)
#define LVM_HITTEST (LVM_FIRST + 18)
#define LVM_ENSUREVISIBLE (LVM_FIRST + 19)
// Report view: dy is rounded to whole rows; the first row and the last page bound it.
#define LVM_SCROLL (LVM_FIRST + 20)
#define LVM_DELETECOLUMN (LVM_FIRST + 28)
#define LVM_GETCOLUMNWIDTH (LVM_FIRST + 29)
#define LVM_SETCOLUMNWIDTH (LVM_FIRST + 30)
#define LVM_SETTEXTCOLOR (LVM_FIRST + 36)
#define LVM_SETTEXTBKCOLOR (LVM_FIRST + 38)
#define LVM_GETTOPINDEX (LVM_FIRST + 39)
#define LVM_GETCOUNTPERPAGE (LVM_FIRST + 40)
#define LVM_SETITEMSTATE (LVM_FIRST + 43)
#define LVM_GETITEMSTATE (LVM_FIRST + 44)
#define LVM_GETSELECTEDCOUNT (LVM_FIRST + 50)
// wParam is a mask of the extended styles to change and lParam holds their new values; a zero mask
// replaces the whole set.
#define LVM_SETEXTENDEDLISTVIEWSTYLE (LVM_FIRST + 54)
#define LVM_GETEXTENDEDLISTVIEWSTYLE (LVM_FIRST + 55)
#define LVM_GETSUBITEMRECT (LVM_FIRST + 56)
#define LVM_SUBITEMHITTEST (LVM_FIRST + 57)
#define LVM_GETITEMW (LVM_FIRST + 75)
#define LVM_SETITEMW (LVM_FIRST + 76)
#define LVM_INSERTITEMW (LVM_FIRST + 77)
#define LVM_GETCOLUMNW (LVM_FIRST + 95)
#define LVM_SETCOLUMNW (LVM_FIRST + 96)
#define LVM_INSERTCOLUMNW (LVM_FIRST + 97)
#define LVM_GETITEMTEXTW (LVM_FIRST + 115)
#define LVM_SETITEMTEXTW (LVM_FIRST + 116)

// Used both to send and to fetch item data. Zero it first and then set mask, because stale fields
// would otherwise be taken as real values.
typedef struct tagLVITEMW
{
    UINT mask;
    int iItem;
    int iSubItem;
    UINT state;
    // Limits which bits of state count. State LVIS_SELECTED with mask LVIS_SELECTED | LVIS_FOCUSED
    // selects the item and also takes its focus away.
    UINT stateMask;
    LPWSTR pszText;
    // Capacity of pszText in characters, not bytes, when text is being fetched; it plays no part
    // when text is set.
    int cchTextMax;
    int iImage;
    LPARAM lParam;
    int iIndent;
} LVITEMW, *LPLVITEMW;

typedef struct tagLVCOLUMNW
{
    // Takes LVCF bits, which are numbered differently from the LVIF bits: 0x0001 is the format
    // here but the text in LVITEMW.
    UINT mask;
    int fmt;
    int cx;
    LPWSTR pszText;
    int cchTextMax;
    int iSubItem;
} LVCOLUMNW, *LPLVCOLUMNW;

typedef struct tagLVHITTESTINFO
{
    // The caller fills in the point, in client coordinates, and the hit test writes its answer to
    // the fields after it.
    POINT pt;
    UINT flags;
    int iItem;
    int iSubItem;
} LVHITTESTINFO, *LPLVHITTESTINFO;

// Starts 100 below zero with the same unsigned wrap as NM_FIRST, which keeps the two ranges apart:
// LVN_ITEMCHANGED is 0U - 101U, or 0xFFFFFF9B in 32 bits.
#define LVN_FIRST (0U - 100U)
#define LVN_ITEMCHANGING (LVN_FIRST - 0)
#define LVN_ITEMCHANGED (LVN_FIRST - 1)
#define LVN_DELETEALLITEMS (LVN_FIRST - 4)
#define LVN_KEYDOWN (LVN_FIRST - 55)
#define LVN_GETINFOTIPW (LVN_FIRST - 58)
#define LVIF_DI_SETITEM 0x1000

typedef struct tagNMLISTVIEW
{
    // Must stay the first member: WM_NOTIFY carries an NMHDR pointer, which the handler casts to
    // this struct once the code is known. The other notification structs here depend on the same
    // layout.
    NMHDR hdr;
    int iItem;
    int iSubItem;
    UINT uNewState;
    UINT uOldState;
    UINT uChanged;
    POINT ptAction;
    LPARAM lParam;
} NMLISTVIEW, *LPNMLISTVIEW;

// Repeats the fields of NMLISTVIEW in the same order and adds the key flags at the end, so the two
// must be changed together.
typedef struct tagNMITEMACTIVATE
{
    NMHDR hdr;
    int iItem;
    int iSubItem;
    UINT uNewState;
    UINT uOldState;
    UINT uChanged;
    POINT ptAction;
    LPARAM lParam;
    UINT uKeyFlags;
} NMITEMACTIVATE, *LPNMITEMACTIVATE;

typedef struct tagLVKEYDOWN
{
    NMHDR hdr;
    WORD wVKey;
    UINT flags;
} NMLVKEYDOWN, *LPNMLVKEYDOWN;

typedef struct tagNMLVGETINFOTIPW
{
    NMHDR hdr;
    DWORD dwFlags;
    // Buffer that the handler writes the tip into, with room for cchTextMax characters including
    // the terminating null.
    LPWSTR pszText;
    int cchTextMax;
    int iItem;
    int iSubItem;
    LPARAM lParam;
} NMLVGETINFOTIPW, *LPNMLVGETINFOTIPW;
typedef NMLVGETINFOTIPW NMLVGETINFOTIP;
typedef LPNMLVGETINFOTIPW LPNMLVGETINFOTIP;
#define LVN_GETINFOTIP LVN_GETINFOTIPW

// Custom draw: the control asks its parent at each stage; the answer's CDRF_ bits decide whether
// it asks again per item and sub-item and whether it draws what the parent did not.
#define CDDS_PREPAINT 0x00000001
#define CDDS_POSTPAINT 0x00000002
// Stages are numbers, not flags: 3 also has the bits of CDDS_PREPAINT and CDDS_POSTPAINT, so
// compare dwDrawStage for equality, for example in a switch.
#define CDDS_PREERASE 0x00000003
#define CDDS_POSTERASE 0x00000004
#define CDDS_ITEM 0x00010000
#define CDDS_ITEMPREPAINT (CDDS_ITEM | CDDS_PREPAINT)
#define CDDS_ITEMPOSTPAINT (CDDS_ITEM | CDDS_POSTPAINT)
// Added to an item stage rather than used alone: CDDS_SUBITEM | CDDS_ITEMPREPAINT is 0x30001, the
// stage before one cell is drawn.
#define CDDS_SUBITEM 0x00020000
#define CDRF_DODEFAULT 0x00000000
#define CDRF_NEWFONT 0x00000002
#define CDRF_SKIPDEFAULT 0x00000004
#define CDRF_DOERASE 0x00000008
#define CDRF_NOTIFYPOSTPAINT 0x00000010
#define CDRF_NOTIFYITEMDRAW 0x00000020
// Shares its value with CDRF_NOTIFYITEMDRAW; the stage being answered gives the meaning. Returned
// from CDDS_PREPAINT it asks for item calls, and from CDDS_ITEMPREPAINT it asks for sub-item
// calls.
#define CDRF_NOTIFYSUBITEMDRAW 0x00000020
#define CDRF_NOTIFYPOSTERASE 0x00000040
#define CDRF_SKIPPOSTPAINT 0x00000100
#define CDIS_SELECTED 0x0001
#define CDIS_GRAYED 0x0002
#define CDIS_DISABLED 0x0004
#define CDIS_CHECKED 0x0008
#define CDIS_FOCUS 0x0010

typedef struct tagNMCUSTOMDRAWINFO
{
    NMHDR hdr;
    DWORD dwDrawStage;
    HDC hdc;
    RECT rc;
    // For a list view this is the item index, and it carries meaning in the item stages rather
    // than the whole-control ones.
    DWORD_PTR dwItemSpec;
    UINT uItemState;
    LPARAM lItemlParam;
} NMCUSTOMDRAW, *LPNMCUSTOMDRAW;

typedef struct tagNMLVCUSTOMDRAW
{
    // First member, so one lParam can be read as NMHDR, NMCUSTOMDRAW or this struct.
    NMCUSTOMDRAW nmcd;
    // The parent may overwrite the two text colours during a prepaint stage, and the control then
    // uses them for its own drawing of that item or cell.
    COLORREF clrText;
    COLORREF clrTextBk;
    int iSubItem;
    DWORD dwItemType;
    COLORREF clrFace;
    int iIconEffect;
    int iIconPhase;
    int iPartId;
    int iStateId;
    RECT rcText;
    UINT uAlign;
} NMLVCUSTOMDRAW, *LPNMLVCUSTOMDRAW;

// A statement, not an expression; do/while (0) keeps it whole after an unbraced if. Passing 0 as
// data with LVIS_SELECTED as mask clears the selection. An argument that itself mentions lvi_
// would pick up the local variable.
#define ListView_SetItemState(hwnd, i, data, mask)                                                           \
    do                                                                                                       \
    {                                                                                                        \
        LVITEMW lvi_ = {};                                                                                   \
        lvi_.stateMask = (mask);                                                                             \
        lvi_.state = (data);                                                                                 \
        SendMessageW((hwnd), LVM_SETITEMSTATE, (WPARAM)(i), (LPARAM)&lvi_);                                  \
    } while (0)
// Here the mask travels directly in lParam, whereas the setter above sends a pointer to an
// LVITEMW.
#define ListView_GetItemState(hwnd, i, mask)                                                                 \
    (UINT) SendMessageW((hwnd), LVM_GETITEMSTATE, (WPARAM)(i), (LPARAM)(mask))
#define ListView_GetItemCount(hwnd) (int)SendMessageW((hwnd), LVM_GETITEMCOUNT, 0, 0)

// ---- up-down control
#define UPDOWN_CLASSW L"msctls_updown32"
#define UDS_WRAP 0x0001
#define UDS_SETBUDDYINT 0x0002
#define UDS_ALIGNRIGHT 0x0004
#define UDS_ALIGNLEFT 0x0008
#define UDS_AUTOBUDDY 0x0010
#define UDS_ARROWKEYS 0x0020
#define UDS_NOTHOUSANDS 0x0080
// The plain range and position messages pack 16-bit values, so larger numbers need the 32 variants
// further down.
#define UDM_SETRANGE (WM_USER + 101)
#define UDM_GETRANGE (WM_USER + 102)
#define UDM_SETPOS (WM_USER + 103)
#define UDM_GETPOS (WM_USER + 104)
#define UDM_SETBUDDY (WM_USER + 105)
#define UDM_GETBUDDY (WM_USER + 106)
#define UDM_SETRANGE32 (WM_USER + 111)
#define UDM_GETRANGE32 (WM_USER + 112)
#define UDM_SETPOS32 (WM_USER + 113)
#define UDM_GETPOS32 (WM_USER + 114)
#define UDN_FIRST (0U - 721U)
// Sent before the position changes; a nonzero answer from the parent refuses the step.
#define UDN_DELTAPOS (UDN_FIRST - 1)
typedef struct _NM_UPDOWN
{
    NMHDR hdr;
    // Position before the step. With iPos 10 and iDelta 1 the control is about to move to 11, and
    // the handler may alter iDelta to change the step.
    int iPos;
    int iDelta;
} NMUPDOWN, *LPNMUPDOWN;

// ---- buttons
#define BM_GETSTATE 0x00F2
#define BM_SETSTATE 0x00F3
#define BM_SETSTYLE 0x00F4
#define BST_PUSHED 0x0004
#define BST_FOCUS 0x0008
#define BCM_FIRST 0x1600
#define BCM_SETTEXTMARGIN (BCM_FIRST + 0x0004)
#define BCM_GETTEXTMARGIN (BCM_FIRST + 0x0005)
// pmargin points to a RECT whose four sides are the margins around the button's text.
#define Button_SetTextMargin(hwnd, pmargin)                                                                  \
    (BOOL) SendMessageW((hwnd), BCM_SETTEXTMARGIN, 0, (LPARAM)(pmargin))

// ---- combo box extras
#define CB_ERRSPACE (-2)
#define CB_GETLBTEXTLEN 0x0149
#define CB_FINDSTRINGEXACT 0x0158
#define CB_SETITEMDATA 0x0151
#define CB_GETITEMDATA 0x0150
#define CB_INSERTSTRING 0x014A
#define CB_DELETESTRING 0x0144
// A notification code sent to the parent, not a return value, so it must not be mixed up with
// CB_ERRSPACE.
#define CBN_ERRSPACE (-1)
#define LB_ERRSPACE (-2)
namespace plat::ui
{
// The next `count` strings added to a combo box (any) fail with CB_ERRSPACE after `after` more succeed.
void failComboAdds(int after, int count);
} // namespace plat::ui

// ---- task dialogs
#define TDF_ENABLE_HYPERLINKS 0x0001
#define TDF_USE_HICON_MAIN 0x0002
#define TDF_ALLOW_DIALOG_CANCELLATION 0x0008
#define TDF_USE_COMMAND_LINKS 0x0010
#define TDF_POSITION_RELATIVE_TO_WINDOW 0x1000
// These bits combine in dwCommonButtons: OK and Cancel together are 0x0009. The button reported
// back is an ID such as IDOK or IDCANCEL, not one of these bits.
#define TDCBF_OK_BUTTON 0x0001
#define TDCBF_YES_BUTTON 0x0002
#define TDCBF_NO_BUTTON 0x0004
#define TDCBF_CANCEL_BUTTON 0x0008
#define TDCBF_RETRY_BUTTON 0x0010
#define TDCBF_CLOSE_BUTTON 0x0020
// Small resource numbers carried in a pointer type; they must never be read as strings.
#define TD_WARNING_ICON MAKEINTRESOURCEW(-1)
#define TD_ERROR_ICON MAKEINTRESOURCEW(-2)
#define TD_INFORMATION_ICON MAKEINTRESOURCEW(-3)
#define TD_SHIELD_ICON MAKEINTRESOURCEW(-4)
#define TDN_CREATED 0
#define TDN_BUTTON_CLICKED 2
#define TDN_DESTROYED 5
#define TDN_DIALOG_CONSTRUCTED 7

// lpRefData is the lpCallbackData of the config. For TDN_BUTTON_CLICKED, S_OK lets the dialog
// close and another result such as S_FALSE keeps it open.
typedef HRESULT(CALLBACK *PFTASKDIALOGCALLBACK)(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam,
                                                LONG_PTR lpRefData);
typedef struct _TASKDIALOG_BUTTON
{
    int nButtonID;
    LPCWSTR pszButtonText;
} TASKDIALOG_BUTTON;

typedef struct _TASKDIALOGCONFIG
{
    // Set to sizeof(TASKDIALOGCONFIG) before the call, since a wrong size is refused.
    UINT cbSize;
    HWND hwndParent;
    HINSTANCE hInstance;
    DWORD dwFlags;
    DWORD dwCommonButtons;
    LPCWSTR pszWindowTitle;
    // Both members share storage, and TDF_USE_HICON_MAIN in dwFlags says that hMainIcon is the one
    // in use; without it the value is taken as pszMainIcon.
    union {
        HICON hMainIcon;
        LPCWSTR pszMainIcon;
    };
    LPCWSTR pszMainInstruction;
    LPCWSTR pszContent;
    // Must match the length of the pButtons array; the same pairing holds for cRadioButtons and
    // pRadioButtons.
    UINT cButtons;
    const TASKDIALOG_BUTTON *pButtons;
    // Holds a button's ID, not its position in pButtons.
    int nDefaultButton;
    UINT cRadioButtons;
    const TASKDIALOG_BUTTON *pRadioButtons;
    int nDefaultRadioButton;
    LPCWSTR pszVerificationText;
    LPCWSTR pszExpandedInformation;
    LPCWSTR pszExpandedControlText;
    LPCWSTR pszCollapsedControlText;
    union {
        HICON hFooterIcon;
        LPCWSTR pszFooterIcon;
    };
    LPCWSTR pszFooter;
    PFTASKDIALOGCALLBACK pfCallback;
    LONG_PTR lpCallbackData;
    UINT cxWidth;
} TASKDIALOGCONFIG;

// While a driver runs, the task dialog is a modal window it answers (a button per choice, its id
// the choice's); otherwise the default button answers at once. Texts that are resource numbers
// come from hInstance's string table. E_INVALIDARG for a bad size or a default that is no button.
HRESULT WINAPI TaskDialogIndirect(const TASKDIALOGCONFIG *pTaskConfig, int *pnButton, int *pnRadioButton,
                                  BOOL *pfVerificationFlagChecked);
// Short form for dialogs built from common buttons alone: it takes no custom or radio buttons,
// verification box or callback.
HRESULT WINAPI TaskDialog(HWND hwndOwner, HINSTANCE hInstance, LPCWSTR pszWindowTitle,
                          LPCWSTR pszMainInstruction, LPCWSTR pszContent, DWORD dwCommonButtons,
                          LPCWSTR pszIcon, int *pnButton);
