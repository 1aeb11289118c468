// The framework's drawing objects, menus, image lists and common controls, and the message-map
// entries for painting, the non-client area, the mouse and reflected notifications.
#pragma once

#include "afxwin.h"
#include "richedit.h"

#define WM_REFLECT_BASE 0xBC00
#define WM_CTLCOLOR 0x0019
#define CTLCOLOR_MSGBOX 0
#define CTLCOLOR_EDIT 1
#define CTLCOLOR_LISTBOX 2
#define CTLCOLOR_BTN 3
#define CTLCOLOR_DLG 4
#define CTLCOLOR_SCROLLBAR 5
#define CTLCOLOR_STATIC 6

class CGdiObject : public CObject
{
  public:
    CGdiObject() = default;
    ~CGdiObject() override;
    CGdiObject(const CGdiObject &) = delete;
    CGdiObject &operator=(const CGdiObject &) = delete;
    HGDIOBJ m_hObject = nullptr;
    HGDIOBJ GetSafeHandle() const
    {
        return m_hObject;
    }
    operator HGDIOBJ() const
    {
        return m_hObject;
    }
    BOOL Attach(HGDIOBJ object);
    HGDIOBJ Detach();
    BOOL DeleteObject();
    int GetObject(int size, LPVOID buffer) const
    {
        return ::GetObjectW(m_hObject, size, buffer);
    }
    // A wrapper the framework made for a handle it does not own: never deletes it.
    BOOL m_temporary = FALSE;
};

class CPen : public CGdiObject
{
  public:
    CPen() = default;
    CPen(int style, int width, COLORREF color)
    {
        CreatePen(style, width, color);
    }
    BOOL CreatePen(int style, int width, COLORREF color)
    {
        return Attach(::CreatePen(style, width, color));
    }
    operator HPEN() const
    {
        return static_cast<HPEN>(m_hObject);
    }
};

class CBrush : public CGdiObject
{
  public:
    CBrush() = default;
    explicit CBrush(COLORREF color)
    {
        CreateSolidBrush(color);
    }
    BOOL CreateSolidBrush(COLORREF color)
    {
        return Attach(::CreateSolidBrush(color));
    }
    BOOL CreateStockObject(int index);
    operator HBRUSH() const
    {
        return static_cast<HBRUSH>(m_hObject);
    }
    static CBrush *FromHandle(HBRUSH brush);
};

class CFont : public CGdiObject
{
  public:
    BOOL CreateFontIndirect(const LOGFONTW *font)
    {
        return Attach(::CreateFontIndirectW(font));
    }
    BOOL CreateFont(int height, int width, int escapement, int orientation, int weight, BYTE italic,
                    BYTE underline, BYTE strikeOut, BYTE charSet, BYTE outPrecision, BYTE clipPrecision,
                    BYTE quality, BYTE pitchAndFamily, LPCWSTR face)
    {
        return Attach(::CreateFontW(height, width, escapement, orientation, weight, italic, underline,
                                    strikeOut, charSet, outPrecision, clipPrecision, quality, pitchAndFamily,
                                    face));
    }
    int GetLogFont(LOGFONTW *font) const
    {
        return ::GetObjectW(m_hObject, sizeof(LOGFONTW), font);
    }
    operator HFONT() const
    {
        return static_cast<HFONT>(m_hObject);
    }
    static CFont *FromHandle(HFONT font);
};

class CBitmap : public CGdiObject
{
  public:
    BOOL LoadBitmap(UINT id);
    BOOL LoadBitmap(LPCWSTR name);
    BOOL CreateCompatibleBitmap(CDC *dc, int width, int height);
    int GetBitmap(BITMAP *bitmap) const
    {
        return ::GetObjectW(m_hObject, sizeof(BITMAP), bitmap);
    }
    operator HBITMAP() const
    {
        return static_cast<HBITMAP>(m_hObject);
    }
    static CBitmap *FromHandle(HBITMAP bitmap);
};

class CDC : public CObject
{
  public:
    CDC() = default;
    ~CDC() override;
    CDC(const CDC &) = delete;
    CDC &operator=(const CDC &) = delete;
    HDC m_hDC = nullptr;
    HDC GetSafeHdc() const
    {
        return m_hDC;
    }
    operator HDC() const
    {
        return m_hDC;
    }
    static CDC *FromHandle(HDC dc);
    BOOL Attach(HDC dc);
    HDC Detach();
    BOOL CreateCompatibleDC(CDC *dc)
    {
        return Attach(::CreateCompatibleDC(dc ? dc->m_hDC : nullptr));
    }
    BOOL DeleteDC();

    CGdiObject *SelectObject(CGdiObject *object);
    CPen *SelectObject(CPen *pen)
    {
        return static_cast<CPen *>(SelectObject(static_cast<CGdiObject *>(pen)));
    }
    CBrush *SelectObject(CBrush *brush)
    {
        return static_cast<CBrush *>(SelectObject(static_cast<CGdiObject *>(brush)));
    }
    CFont *SelectObject(CFont *font)
    {
        return static_cast<CFont *>(SelectObject(static_cast<CGdiObject *>(font)));
    }
    CBitmap *SelectObject(CBitmap *bitmap)
    {
        return static_cast<CBitmap *>(SelectObject(static_cast<CGdiObject *>(bitmap)));
    }
    CGdiObject *SelectStockObject(int index);

    COLORREF SetTextColor(COLORREF color)
    {
        return ::SetTextColor(m_hDC, color);
    }
    COLORREF GetTextColor() const
    {
        return ::GetTextColor(m_hDC);
    }
    COLORREF SetBkColor(COLORREF color)
    {
        return ::SetBkColor(m_hDC, color);
    }
    COLORREF GetBkColor() const
    {
        return ::GetBkColor(m_hDC);
    }
    int SetBkMode(int mode)
    {
        return ::SetBkMode(m_hDC, mode);
    }
    int GetDeviceCaps(int index) const
    {
        return ::GetDeviceCaps(m_hDC, index);
    }
    void FillRect(LPCRECT rect, CBrush *brush)
    {
        ::FillRect(m_hDC, rect, brush ? static_cast<HBRUSH>(brush->m_hObject) : nullptr);
    }
    void FillSolidRect(LPCRECT rect, COLORREF color);
    void FillSolidRect(int x, int y, int cx, int cy, COLORREF color);
    void FrameRect(LPCRECT rect, CBrush *brush)
    {
        ::FrameRect(m_hDC, rect, brush ? static_cast<HBRUSH>(brush->m_hObject) : nullptr);
    }
    BOOL Rectangle(LPCRECT rect)
    {
        return ::Rectangle(m_hDC, rect->left, rect->top, rect->right, rect->bottom);
    }
    CPoint MoveTo(int x, int y)
    {
        POINT before{};
        ::MoveToEx(m_hDC, x, y, &before);
        return CPoint(before);
    }
    BOOL LineTo(int x, int y)
    {
        return ::LineTo(m_hDC, x, y);
    }
    void DrawFocusRect(LPCRECT rect)
    {
        ::DrawFocusRect(m_hDC, rect);
    }
    int DrawText(LPCWSTR text, int count, LPRECT rect, UINT format)
    {
        return ::DrawTextW(m_hDC, text, count, rect, format);
    }
    int DrawText(const CString &text, LPRECT rect, UINT format)
    {
        return ::DrawTextW(m_hDC, text, text.GetLength(), rect, format);
    }
    BOOL TextOut(int x, int y, const CString &text)
    {
        return ::TextOutW(m_hDC, x, y, text, text.GetLength());
    }
    CSize GetTextExtent(LPCWSTR text, int count) const
    {
        SIZE size{};
        ::GetTextExtentPoint32W(m_hDC, text, count, &size);
        return CSize(size);
    }
    CSize GetTextExtent(const CString &text) const
    {
        return GetTextExtent(text, text.GetLength());
    }
    BOOL BitBlt(int x, int y, int width, int height, CDC *src, int xSrc, int ySrc, DWORD rop)
    {
        return ::BitBlt(m_hDC, x, y, width, height, src ? src->m_hDC : nullptr, xSrc, ySrc, rop);
    }
    BOOL StretchBlt(int x, int y, int width, int height, CDC *src, int xSrc, int ySrc, int srcWidth,
                    int srcHeight, DWORD rop)
    {
        return ::StretchBlt(m_hDC, x, y, width, height, src ? src->m_hDC : nullptr, xSrc, ySrc, srcWidth,
                            srcHeight, rop);
    }
    BOOL DrawIcon(int x, int y, HICON icon)
    {
        return ::DrawIcon(m_hDC, x, y, icon);
    }
    int SaveDC()
    {
        return ::SaveDC(m_hDC);
    }
    BOOL RestoreDC(int saved)
    {
        return ::RestoreDC(m_hDC, saved);
    }

  protected:
    BOOL m_temporary = FALSE;
    friend class CWnd;
};

class CPaintDC : public CDC
{
  public:
    explicit CPaintDC(CWnd *wnd);
    ~CPaintDC() override;
    PAINTSTRUCT m_ps{};

  private:
    HWND m_hWndPaint = nullptr;
};

class CClientDC : public CDC
{
  public:
    explicit CClientDC(CWnd *wnd);
    ~CClientDC() override;

  private:
    HWND m_hWndDc = nullptr;
};

class CWindowDC : public CDC
{
  public:
    explicit CWindowDC(CWnd *wnd);
    ~CWindowDC() override;

  private:
    HWND m_hWndDc = nullptr;
};

class CImageList : public CObject
{
  public:
    CImageList() = default;
    ~CImageList() override;
    CImageList(const CImageList &) = delete;
    CImageList &operator=(const CImageList &) = delete;
    HIMAGELIST m_hImageList = nullptr;
    operator HIMAGELIST() const
    {
        return m_hImageList;
    }
    HIMAGELIST GetSafeHandle() const
    {
        return m_hImageList;
    }
    BOOL Create(int cx, int cy, UINT flags, int initial, int grow);
    BOOL DeleteImageList();
    int Add(CBitmap *bitmap, COLORREF mask)
    {
        return ImageList_AddMasked(m_hImageList, bitmap ? static_cast<HBITMAP>(bitmap->m_hObject) : nullptr,
                                   mask);
    }
    int Add(CBitmap *bitmap, CBitmap *mask)
    {
        return ImageList_Add(m_hImageList, bitmap ? static_cast<HBITMAP>(bitmap->m_hObject) : nullptr,
                             mask ? static_cast<HBITMAP>(mask->m_hObject) : nullptr);
    }
    BOOL SetOverlayImage(int image, int overlay)
    {
        return ImageList_SetOverlayImage(m_hImageList, image, overlay);
    }
    BOOL Draw(CDC *dc, int image, POINT at, UINT style)
    {
        return ImageList_Draw(m_hImageList, image, dc ? dc->m_hDC : nullptr, at.x, at.y, style);
    }
    int GetImageCount() const
    {
        return ImageList_GetImageCount(m_hImageList);
    }
};

class CMenu : public CObject
{
  public:
    CMenu() = default;
    ~CMenu() override;
    CMenu(const CMenu &) = delete;
    CMenu &operator=(const CMenu &) = delete;
    HMENU m_hMenu = nullptr;
    operator HMENU() const
    {
        return m_hMenu;
    }
    HMENU GetSafeHmenu() const
    {
        return m_hMenu;
    }
    static CMenu *FromHandle(HMENU menu);
    BOOL LoadMenu(UINT id);
    BOOL CreatePopupMenu();
    BOOL DestroyMenu();
    BOOL Attach(HMENU menu);
    HMENU Detach();
    CMenu *GetSubMenu(int position) const;
    BOOL AppendMenu(UINT flags, UINT_PTR id = 0, LPCWSTR text = nullptr)
    {
        return ::AppendMenuW(m_hMenu, flags, id, text);
    }
    BOOL SetDefaultItem(UINT item, BOOL byPosition = FALSE)
    {
        return ::SetMenuDefaultItem(m_hMenu, item, byPosition);
    }
    UINT GetDefaultItem(UINT flags, BOOL byPosition = FALSE) const
    {
        return ::GetMenuDefaultItem(m_hMenu, byPosition, flags);
    }
    UINT EnableMenuItem(UINT item, UINT enable)
    {
        return ::EnableMenuItem(m_hMenu, item, enable);
    }
    UINT CheckMenuItem(UINT item, UINT check)
    {
        return ::CheckMenuItem(m_hMenu, item, check);
    }
    int GetMenuItemCount() const
    {
        return ::GetMenuItemCount(m_hMenu);
    }
    UINT GetMenuItemID(int position) const
    {
        return ::GetMenuItemID(m_hMenu, position);
    }
    BOOL TrackPopupMenu(UINT flags, int x, int y, CWnd *owner, LPCRECT rect = nullptr)
    {
        return ::TrackPopupMenu(m_hMenu, flags, x, y, 0, owner ? owner->m_hWnd : nullptr, rect);
    }

  private:
    BOOL m_temporary = FALSE;
};

class CListCtrl : public CWnd
{
  public:
    DWORD SetExtendedStyle(DWORD style)
    {
        return static_cast<DWORD>(::SendMessageW(m_hWnd, LVM_SETEXTENDEDLISTVIEWSTYLE, 0, style));
    }
    DWORD GetExtendedStyle() const
    {
        return static_cast<DWORD>(::SendMessageW(m_hWnd, LVM_GETEXTENDEDLISTVIEWSTYLE, 0, 0));
    }
    CImageList *SetImageList(CImageList *list, int which);
    HIMAGELIST GetImageListHandle(int which) const
    {
        return reinterpret_cast<HIMAGELIST>(
            ::SendMessageW(m_hWnd, LVM_GETIMAGELIST, static_cast<WPARAM>(which), 0));
    }
    int InsertColumn(int column, LPCWSTR heading, int format = LVCFMT_LEFT, int width = -1, int subItem = -1);
    BOOL DeleteColumn(int column)
    {
        return static_cast<BOOL>(::SendMessageW(m_hWnd, LVM_DELETECOLUMN, static_cast<WPARAM>(column), 0));
    }
    int GetColumnWidth(int column) const
    {
        return static_cast<int>(::SendMessageW(m_hWnd, LVM_GETCOLUMNWIDTH, static_cast<WPARAM>(column), 0));
    }
    BOOL SetColumnWidth(int column, int width)
    {
        return static_cast<BOOL>(
            ::SendMessageW(m_hWnd, LVM_SETCOLUMNWIDTH, static_cast<WPARAM>(column), MAKELPARAM(width, 0)));
    }
    int InsertItem(const LVITEMW *item)
    {
        return static_cast<int>(::SendMessageW(m_hWnd, LVM_INSERTITEMW, 0, reinterpret_cast<LPARAM>(item)));
    }
    int InsertItem(int item, LPCWSTR text);
    int InsertItem(int item, LPCWSTR text, int image);
    int InsertItem(UINT mask, int item, LPCWSTR text, UINT state, UINT stateMask, int image, LPARAM param);
    BOOL SetItem(const LVITEMW *item)
    {
        return static_cast<BOOL>(::SendMessageW(m_hWnd, LVM_SETITEMW, 0, reinterpret_cast<LPARAM>(item)));
    }
    BOOL SetItem(int item, int subItem, UINT mask, LPCWSTR text, int image, UINT state, UINT stateMask,
                 LPARAM param);
    BOOL GetItem(LVITEMW *item) const
    {
        return static_cast<BOOL>(::SendMessageW(m_hWnd, LVM_GETITEMW, 0, reinterpret_cast<LPARAM>(item)));
    }
    BOOL SetItemText(int item, int subItem, LPCWSTR text);
    CString GetItemText(int item, int subItem) const;
    BOOL SetItemState(int item, UINT state, UINT mask);
    UINT GetItemState(int item, UINT mask) const
    {
        return static_cast<UINT>(::SendMessageW(m_hWnd, LVM_GETITEMSTATE, static_cast<WPARAM>(item), mask));
    }
    BOOL SetItemData(int item, DWORD_PTR data);
    DWORD_PTR GetItemData(int item) const;
    int GetItemCount() const
    {
        return static_cast<int>(::SendMessageW(m_hWnd, LVM_GETITEMCOUNT, 0, 0));
    }
    BOOL DeleteItem(int item)
    {
        return static_cast<BOOL>(::SendMessageW(m_hWnd, LVM_DELETEITEM, static_cast<WPARAM>(item), 0));
    }
    BOOL DeleteAllItems()
    {
        return static_cast<BOOL>(::SendMessageW(m_hWnd, LVM_DELETEALLITEMS, 0, 0));
    }
    int GetNextItem(int item, int flags) const
    {
        return static_cast<int>(::SendMessageW(m_hWnd, LVM_GETNEXTITEM, static_cast<WPARAM>(item), flags));
    }
    UINT GetSelectedCount() const
    {
        return static_cast<UINT>(::SendMessageW(m_hWnd, LVM_GETSELECTEDCOUNT, 0, 0));
    }
    BOOL GetItemRect(int item, LPRECT rect, UINT code) const
    {
        if (rect)
            rect->left = static_cast<LONG>(code);
        return static_cast<BOOL>(::SendMessageW(m_hWnd, LVM_GETITEMRECT, static_cast<WPARAM>(item),
                                                reinterpret_cast<LPARAM>(rect)));
    }
    BOOL GetSubItemRect(int item, int subItem, int code, CRect &rect) const
    {
        rect.top = subItem;
        rect.left = code;
        return static_cast<BOOL>(::SendMessageW(m_hWnd, LVM_GETSUBITEMRECT, static_cast<WPARAM>(item),
                                                reinterpret_cast<LPARAM>(&rect)));
    }
    int HitTest(LVHITTESTINFO *info) const
    {
        return static_cast<int>(::SendMessageW(m_hWnd, LVM_HITTEST, 0, reinterpret_cast<LPARAM>(info)));
    }
    BOOL EnsureVisible(int item, BOOL partialOk)
    {
        return static_cast<BOOL>(
            ::SendMessageW(m_hWnd, LVM_ENSUREVISIBLE, static_cast<WPARAM>(item), partialOk));
    }
    int GetTopIndex() const
    {
        return static_cast<int>(::SendMessageW(m_hWnd, LVM_GETTOPINDEX, 0, 0));
    }
    int GetCountPerPage() const
    {
        return static_cast<int>(::SendMessageW(m_hWnd, LVM_GETCOUNTPERPAGE, 0, 0));
    }
    BOOL SetBkColor(COLORREF color)
    {
        return static_cast<BOOL>(::SendMessageW(m_hWnd, LVM_SETBKCOLOR, 0, color));
    }
};

class CSpinButtonCtrl : public CWnd
{
  public:
    void SetRange32(int low, int high)
    {
        ::SendMessageW(m_hWnd, UDM_SETRANGE32, static_cast<WPARAM>(low), high);
    }
    void GetRange32(int &low, int &high) const
    {
        ::SendMessageW(m_hWnd, UDM_GETRANGE32, reinterpret_cast<WPARAM>(&low),
                       reinterpret_cast<LPARAM>(&high));
    }
    int SetPos32(int position)
    {
        return static_cast<int>(::SendMessageW(m_hWnd, UDM_SETPOS32, 0, position));
    }
    int GetPos32(BOOL *error = nullptr) const
    {
        return static_cast<int>(::SendMessageW(m_hWnd, UDM_GETPOS32, 0, reinterpret_cast<LPARAM>(error)));
    }
    CWnd *SetBuddy(CWnd *buddy)
    {
        return FromHandle(reinterpret_cast<HWND>(::SendMessageW(
            m_hWnd, UDM_SETBUDDY, reinterpret_cast<WPARAM>(buddy ? buddy->m_hWnd : nullptr), 0)));
    }
    CWnd *GetBuddy() const
    {
        return FromHandle(reinterpret_cast<HWND>(::SendMessageW(m_hWnd, UDM_GETBUDDY, 0, 0)));
    }
};

class CRichEditCtrl : public CWnd
{
  public:
    long StreamIn(int format, EDITSTREAM &stream)
    {
        return static_cast<long>(::SendMessageW(m_hWnd, EM_STREAMIN, static_cast<WPARAM>(format),
                                                reinterpret_cast<LPARAM>(&stream)));
    }
    BOOL SetReadOnly(BOOL readOnly = TRUE)
    {
        return static_cast<BOOL>(::SendMessageW(m_hWnd, EM_SETREADONLY, readOnly, 0));
    }
    long GetTextLength() const
    {
        return static_cast<long>(::SendMessageW(m_hWnd, WM_GETTEXTLENGTH, 0, 0));
    }
    COLORREF SetBackgroundColor(BOOL system, COLORREF color)
    {
        return static_cast<COLORREF>(::SendMessageW(m_hWnd, EM_SETBKGNDCOLOR, system, color));
    }
    DWORD SetEventMask(DWORD mask)
    {
        return static_cast<DWORD>(::SendMessageW(m_hWnd, EM_SETEVENTMASK, 0, mask));
    }
    int GetLineCount() const
    {
        return static_cast<int>(::SendMessageW(m_hWnd, EM_GETLINECOUNT, 0, 0));
    }
};

// The rich edit classes exist once these have run, as once the rich edit library is loaded.
BOOL AfxInitRichEdit2();
BOOL AfxInitRichEdit5();

// ---- message-map entries

#define PEL_AFX_POINT CPoint(static_cast<short>(LOWORD(lParam)), static_cast<short>(HIWORD(lParam)))

#define ON_NOTIFY_REFLECT(code, memberFxn)                                                                   \
    {                                                                                                        \
        WM_REFLECT_BASE + WM_NOTIFY, static_cast<UINT>(code), 0, 0,                                          \
            PEL_AFX_CALL(LRESULT result = 0; self->memberFxn(reinterpret_cast<NMHDR *>(lParam), &result);    \
                         return result;)                                                                     \
    }                                                                                                        \
    ,
#define ON_CONTROL_REFLECT(code, memberFxn)                                                                  \
    {                                                                                                        \
        WM_REFLECT_BASE + WM_COMMAND, static_cast<UINT>(code), 0, 0,                                         \
            PEL_AFX_CALL(self->memberFxn(); return 1;)                                                       \
    }                                                                                                        \
    ,
#define ON_WM_CTLCOLOR()                                                                                     \
    {                                                                                                        \
        WM_CTLCOLOR, 0, 0, 0,                                                                                \
            PEL_AFX_CALL(return reinterpret_cast<LRESULT>(self->OnCtlColor(                                  \
                CDC::FromHandle(reinterpret_cast<HDC>(wParam)),                                              \
                CWnd::FromHandle(reinterpret_cast<HWND>(lParam)), plat::ui::afx::ctlColorKind()));)          \
    }                                                                                                        \
    ,
#define ON_WM_NCCALCSIZE()                                                                                   \
    {                                                                                                        \
        WM_NCCALCSIZE, 0, 0, 0,                                                                              \
            PEL_AFX_CALL(self->OnNcCalcSize(static_cast<BOOL>(wParam),                                       \
                                            reinterpret_cast<NCCALCSIZE_PARAMS *>(lParam));                  \
                         return 0;)                                                                          \
    }                                                                                                        \
    ,
#define ON_WM_NCPAINT()                                                                                      \
    {                                                                                                        \
        WM_NCPAINT, 0, 0, 0, PEL_AFX_CALL(self->OnNcPaint(); return 0;)                                      \
    }                                                                                                        \
    ,
#define ON_WM_SIZE()                                                                                         \
    {                                                                                                        \
        WM_SIZE, 0, 0, 0,                                                                                    \
            PEL_AFX_CALL(self->OnSize(static_cast<UINT>(wParam), static_cast<short>(LOWORD(lParam)),         \
                                      static_cast<short>(HIWORD(lParam)));                                   \
                         return 0;)                                                                          \
    }                                                                                                        \
    ,
#define ON_WM_MOUSEMOVE()                                                                                    \
    {                                                                                                        \
        WM_MOUSEMOVE, 0, 0, 0,                                                                               \
            PEL_AFX_CALL(self->OnMouseMove(static_cast<UINT>(wParam), PEL_AFX_POINT); return 0;)             \
    }                                                                                                        \
    ,
#define ON_WM_LBUTTONDOWN()                                                                                  \
    {                                                                                                        \
        WM_LBUTTONDOWN, 0, 0, 0,                                                                             \
            PEL_AFX_CALL(self->OnLButtonDown(static_cast<UINT>(wParam), PEL_AFX_POINT); return 0;)           \
    }                                                                                                        \
    ,
#define ON_WM_LBUTTONUP()                                                                                    \
    {                                                                                                        \
        WM_LBUTTONUP, 0, 0, 0,                                                                               \
            PEL_AFX_CALL(self->OnLButtonUp(static_cast<UINT>(wParam), PEL_AFX_POINT); return 0;)             \
    }                                                                                                        \
    ,
#define ON_WM_MOUSELEAVE()                                                                                   \
    {                                                                                                        \
        WM_MOUSELEAVE, 0, 0, 0, PEL_AFX_CALL(self->OnMouseLeave(); return 0;)                                \
    }                                                                                                        \
    ,
#define ON_WM_ERASEBKGND()                                                                                   \
    {                                                                                                        \
        WM_ERASEBKGND, 0, 0, 0,                                                                              \
            PEL_AFX_CALL(return self->OnEraseBkgnd(CDC::FromHandle(reinterpret_cast<HDC>(wParam)));)         \
    }                                                                                                        \
    ,
#define ON_WM_SETFOCUS()                                                                                     \
    {                                                                                                        \
        WM_SETFOCUS, 0, 0, 0,                                                                                \
            PEL_AFX_CALL(self->OnSetFocus(CWnd::FromHandle(reinterpret_cast<HWND>(wParam))); return 0;)      \
    }                                                                                                        \
    ,
#define ON_WM_KILLFOCUS()                                                                                    \
    {                                                                                                        \
        WM_KILLFOCUS, 0, 0, 0,                                                                               \
            PEL_AFX_CALL(self->OnKillFocus(CWnd::FromHandle(reinterpret_cast<HWND>(wParam))); return 0;)     \
    }                                                                                                        \
    ,
#define ON_WM_CONTEXTMENU()                                                                                  \
    {                                                                                                        \
        WM_CONTEXTMENU, 0, 0, 0,                                                                             \
            PEL_AFX_CALL(                                                                                    \
                self->OnContextMenu(CWnd::FromHandle(reinterpret_cast<HWND>(wParam)), PEL_AFX_POINT);        \
                return 0;)                                                                                   \
    }                                                                                                        \
    ,
#define ON_WM_DRAWITEM()                                                                                     \
    {                                                                                                        \
        WM_DRAWITEM, 0, 0, 0,                                                                                \
            PEL_AFX_CALL(                                                                                    \
                self->OnDrawItem(static_cast<int>(wParam), reinterpret_cast<LPDRAWITEMSTRUCT>(lParam));      \
                return TRUE;)                                                                                \
    }                                                                                                        \
    ,

namespace plat::ui::afx
{
// Inside an OnCtlColor entry: which CTLCOLOR_ kind the message was.
UINT ctlColorKind();
} // namespace plat::ui::afx
