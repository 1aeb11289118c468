// The framework's drawing objects, menus, image lists, list and spin controls, reflection and the
// default handlers of painting and mouse messages.
#include "afx_internal.h"
#include "afxwin.h"
#include "plat/ui/resources.h"

#include <map>
#include <memory>

namespace
{

// Temporary wrappers for handles the framework does not own, per thread, as long as the thread.
template <class T, class H> T *temporary(H handle)
{
    if (!handle)
        return nullptr;
    // Each pair of types has its own map in each thread. Entries are not removed earlier, so a
    // handle value that comes back gets the same wrapper again.
    thread_local std::map<H, std::unique_ptr<T>> wrappers;
    auto &slot = wrappers[handle];
    if (!slot)
        slot = std::make_unique<T>();
    return slot.get();
}

// Set by callCtlColor for the length of a colour handler and read through ctlColorKind. Being per
// thread, it is not disturbed by windows of other threads.
thread_local UINT t_ctlColorKind = CTLCOLOR_STATIC;

} // namespace

namespace plat::ui::afx
{

// Gives the control a message speaks for, so OnWndMsg can offer it to that control's object first.
// Null means there is nobody to reflect to.
HWND notifyingChild(UINT message, WPARAM, LPARAM lParam)
{
    switch (message)
    {
    case WM_NOTIFY:
        return lParam ? reinterpret_cast<NMHDR *>(lParam)->hwndFrom : nullptr;
    case WM_COMMAND:
        // Menus and accelerators send a null lParam, so their commands are not reflected.
        return reinterpret_cast<HWND>(lParam);
    case WM_DRAWITEM:
        return lParam ? reinterpret_cast<DRAWITEMSTRUCT *>(lParam)->hwndItem : nullptr;
    default:
        return nullptr;
    }
}

LRESULT callCtlColor(AFX_MSG_INVOKE pfn, CWnd *target, UINT message, WPARAM wParam, LPARAM lParam)
{
    const UINT saved = t_ctlColorKind;
    // The colour messages are numbered in the order of the CTLCOLOR_ kinds, so the distance from
    // the first is the kind: WM_CTLCOLORSTATIC, 0x0138, less 0x0132 gives 6, CTLCOLOR_STATIC.
    t_ctlColorKind = message - WM_CTLCOLORMSGBOX;
    LRESULT result = pfn(target, wParam, lParam);
    // Puts the outer kind back, in case this handler ran inside another one.
    t_ctlColorKind = saved;
    return result;
}

// Outside a colour handler this gives the starting value, CTLCOLOR_STATIC.
UINT ctlColorKind()
{
    return t_ctlColorKind;
}

} // namespace plat::ui::afx

// ---- windows

CWnd *CWnd::FromHandle(HWND hwnd)
{
    if (!hwnd)
        return nullptr;
    // An attached object comes first, so the caller gets the real derived object and not a plain
    // CWnd.
    if (CWnd *known = FromHandlePermanent(hwnd))
        return known;
    CWnd *t = temporary<CWnd>(hwnd);
    t->m_hWnd = hwnd; // not attached: the window stays the framework's stranger
    return t;
}

// The point where a control class can answer its own notifications; CButton uses it for owner
// drawing.
BOOL CWnd::OnChildNotify(UINT message, WPARAM wParam, LPARAM lParam, LRESULT *pResult)
{
    return ReflectChildNotify(message, wParam, lParam, pResult);
}

// Offers the notification to the control's own map. FALSE lets OnWndMsg carry on with the parent's
// map.
BOOL CWnd::ReflectChildNotify(UINT message, WPARAM wParam, LPARAM lParam, LRESULT *pResult)
{
    UINT code = 0;
    if (message == WM_NOTIFY)
        code = reinterpret_cast<NMHDR *>(lParam)->code;
    else if (message == WM_COMMAND)
        code = HIWORD(wParam);
    else
        return FALSE;
    // Goes from the derived map to the base as findEntry does, so the nearest class wins. Only the
    // reflected message number and the code are compared.
    for (const AFX_MSGMAP *map = GetMessageMap(); map;
         map = map->pfnGetBaseMap ? map->pfnGetBaseMap() : nullptr)
    {
        for (const AFX_MSGMAP_ENTRY *e = map->lpEntries; e && e->pfn; ++e)
            if (e->nMessage == WM_REFLECT_BASE + message && e->nCode == code)
            {
                LRESULT r = e->pfn(this, wParam, lParam);
                // A WM_NOTIFY handler's result goes back to the control and can matter to it; a
                // WM_COMMAND is answered with 0, as in OnWndMsg.
                if (pResult)
                    *pResult = message == WM_COMMAND ? 0 : r;
                return TRUE;
            }
        if (!map->pfnGetBaseMap)
            break;
    }
    return FALSE;
}

void CWnd::PreSubclassWindow()
{
}

// The result of a colour message is the background brush, so the default procedure's answer is
// passed back as one.
HBRUSH CWnd::OnCtlColor(CDC *, CWnd *, UINT)
{
    return reinterpret_cast<HBRUSH>(Default());
}

// As with the handlers below, the arguments are unused because Default repeats the recorded
// message.
void CWnd::OnNcCalcSize(BOOL, NCCALCSIZE_PARAMS *)
{
    Default();
}

void CWnd::OnNcPaint()
{
    Default();
}

void CWnd::OnSize(UINT, int, int)
{
    Default();
}

void CWnd::OnMouseMove(UINT, CPoint)
{
    Default();
}

void CWnd::OnLButtonDown(UINT, CPoint)
{
    Default();
}

void CWnd::OnLButtonUp(UINT, CPoint)
{
    Default();
}

void CWnd::OnMouseLeave()
{
    Default();
}

// The result tells the system whether the background was erased, so the default's answer must be
// returned.
BOOL CWnd::OnEraseBkgnd(CDC *)
{
    return static_cast<BOOL>(Default());
}

void CWnd::OnSetFocus(CWnd *)
{
    Default();
}

void CWnd::OnKillFocus(CWnd *)
{
    Default();
}

void CWnd::OnContextMenu(CWnd *, CPoint)
{
    Default();
}

void CWnd::OnDrawItem(int, LPDRAWITEMSTRUCT)
{
    Default();
}

// Treats the rectangle as two points, which works because left and top, and right and bottom, lie
// next to each other as in a POINT.
void CWnd::ScreenToClient(LPRECT rect) const
{
    ::ScreenToClient(m_hWnd, reinterpret_cast<LPPOINT>(&rect->left));
    ::ScreenToClient(m_hWnd, reinterpret_cast<LPPOINT>(&rect->right));
}

void CWnd::ClientToScreen(LPRECT rect) const
{
    ::ClientToScreen(m_hWnd, reinterpret_cast<LPPOINT>(&rect->left));
    ::ClientToScreen(m_hWnd, reinterpret_cast<LPPOINT>(&rect->right));
}

// Values 0 to 2 and negative ones go through unchanged as handles, so a null insertAfter is
// HWND_TOP. Anything else must be a real object, since its m_hWnd is read.
BOOL CWnd::SetWindowPos(const CWnd *insertAfter, int x, int y, int cx, int cy, UINT flags)
{
    // The special places (&wndTopMost ...) are handles disguised as pointers, as in the framework.
    HWND after = reinterpret_cast<uintptr_t>(insertAfter) <= 2 || reinterpret_cast<intptr_t>(insertAfter) < 0
                     ? reinterpret_cast<HWND>(const_cast<CWnd *>(insertAfter))
                     : insertAfter->m_hWnd;
    return ::SetWindowPos(m_hWnd, after, x, y, cx, cy, flags);
}

// The caller has to give the wrapper back through ReleaseDC. Deleting it directly would run
// DeleteDC on a window's context.
CDC *CWnd::GetDC()
{
    HDC dc = ::GetDC(m_hWnd);
    if (!dc)
        return nullptr;
    auto *wrapper = new CDC();
    wrapper->Attach(dc);
    return wrapper;
}

// Covers the whole window with its frame, not just the client area. It is given back in the same
// way as the result of GetDC.
CDC *CWnd::GetWindowDC()
{
    HDC dc = ::GetWindowDC(m_hWnd);
    if (!dc)
        return nullptr;
    auto *wrapper = new CDC();
    wrapper->Attach(dc);
    return wrapper;
}

// Detach empties the wrapper first, so its destructor does not delete the released context. The
// wrapper itself is deleted too, so it must come from GetDC or GetWindowDC and not from
// FromHandle.
int CWnd::ReleaseDC(CDC *dc)
{
    if (!dc)
        return 0;
    int released = ::ReleaseDC(m_hWnd, dc->Detach());
    delete dc;
    return released;
}

// The window does not take over the font, so the CFont must live as long as the window uses it.
// Null selects the system font.
void CWnd::SetFont(CFont *font, BOOL redraw)
{
    ::SendMessageW(m_hWnd, WM_SETFONT, reinterpret_cast<WPARAM>(font ? font->m_hObject : nullptr), redraw);
}

// Null if the window uses the system font. Otherwise the wrapper is temporary and does not delete
// the font.
CFont *CWnd::GetFont() const
{
    return CFont::FromHandle(reinterpret_cast<HFONT>(::SendMessageW(m_hWnd, WM_GETFONT, 0, 0)));
}

BOOL CWnd::ModifyStyle(DWORD remove, DWORD add, UINT flags)
{
    const DWORD before = GetStyle();
    // Removal comes first, so a bit named in both arguments ends up set: 0x50 with 0x10 removed
    // and 0x01 added gives 0x41.
    const DWORD after = (before & ~remove) | add;
    if (after == before)
        return FALSE;
    ::SetWindowLongPtrW(m_hWnd, GWL_STYLE, static_cast<LONG_PTR>(after));
    // Position, size and order stay as they are; the call serves to apply the caller's flags, such
    // as SWP_FRAMECHANGED after a change to the border.
    if (flags)
        ::SetWindowPos(m_hWnd, nullptr, 0, 0, 0, 0,
                       SWP_NOSIZE | SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE | flags);
    return TRUE;
}

int CWnd::MessageBox(LPCWSTR text, LPCWSTR caption, UINT type)
{
    // Declared outside the condition because caption may point into it until the box is closed.
    CString title;
    if (!caption)
    {
        GetWindowText(title);
        caption = title;
    }
    return ::MessageBoxW(m_hWnd, text, caption, type);
}

// Both ends are included. A check outside the range clears the whole group.
void CWnd::CheckRadioButton(int first, int last, int check)
{
    for (int id = first; id <= last; ++id)
        ::CheckDlgButton(m_hWnd, id, id == check ? BST_CHECKED : BST_UNCHECKED);
}

// 0 means that none is checked, so it cannot serve as a button id here.
int CWnd::GetCheckedRadioButton(int first, int last)
{
    for (int id = first; id <= last; ++id)
        if (::IsDlgButtonChecked(m_hWnd, id) == BST_CHECKED)
            return id;
    return 0;
}

// A missing control gives an empty text and 0, the same answer as a control without text.
int CWnd::GetDlgItemText(int id, CString &text) const
{
    HWND item = ::GetDlgItem(m_hWnd, id);
    if (!item)
    {
        text = CString();
        return 0;
    }
    const int length = ::GetWindowTextLengthW(item);
    std::wstring buffer(static_cast<size_t>(length) + 1, L'\0');
    ::GetWindowTextW(item, buffer.data(), length + 1);
    buffer.resize(static_cast<size_t>(length));
    text = CString(buffer);
    return length;
}

void CButton::DrawItem(LPDRAWITEMSTRUCT)
{
}

// An owner-drawn button paints itself through DrawItem. TRUE ends the handling, so the parent's
// OnDrawItem is not called for it.
BOOL CButton::OnChildNotify(UINT message, WPARAM wParam, LPARAM lParam, LRESULT *pResult)
{
    if (message == WM_DRAWITEM)
    {
        DrawItem(reinterpret_cast<LPDRAWITEMSTRUCT>(lParam));
        if (pResult)
            *pResult = TRUE;
        return TRUE;
    }
    return CWnd::OnChildNotify(message, wParam, lParam, pResult);
}

void CComboBox::GetLBText(int index, CString &text) const
{
    const int length = GetLBTextLen(index);
    // A bad index gives CB_ERR, which is negative; it must be caught before the length is used as
    // a size.
    if (length < 0)
    {
        text = CString();
        return;
    }
    std::wstring buffer(static_cast<size_t>(length) + 1, L'\0');
    ::SendMessageW(m_hWnd, CB_GETLBTEXT, static_cast<WPARAM>(index), reinterpret_cast<LPARAM>(buffer.data()));
    buffer.resize(static_cast<size_t>(length));
    text = CString(buffer);
}

// ---- drawing objects

CGdiObject::~CGdiObject()
{
    // The flag marks handles that belong to someone else, including stock objects; these are left
    // alone.
    if (!m_temporary)
        DeleteObject();
}

// Takes ownership. The null test also turns a failed create or load call into FALSE for the
// functions that pass their result straight in.
BOOL CGdiObject::Attach(HGDIOBJ object)
{
    if (!object || m_hObject)
        return FALSE;
    m_hObject = object;
    return TRUE;
}

// Ownership passes to the caller, and the destructor then has nothing to delete.
HGDIOBJ CGdiObject::Detach()
{
    HGDIOBJ h = m_hObject;
    m_hObject = nullptr;
    return h;
}

BOOL CGdiObject::DeleteObject()
{
    if (!m_hObject)
        return FALSE;
    BOOL deleted = ::DeleteObject(m_hObject);
    m_hObject = nullptr;
    return deleted;
}

namespace
{
// Marks the wrapper on each call, so its destructor, run at the end of the thread, does not delete
// the borrowed handle.
template <class T> T *temporaryObject(HGDIOBJ h)
{
    T *t = temporary<T>(h);
    if (t)
    {
        t->m_temporary = TRUE;
        t->m_hObject = h;
    }
    return t;
}
} // namespace

BOOL CBrush::CreateStockObject(int index)
{
    HGDIOBJ stock = ::GetStockObject(index);
    if (!stock || m_hObject)
        return FALSE;
    m_hObject = stock;
    m_temporary = TRUE; // a stock object is never deleted
    return TRUE;
}

CBrush *CBrush::FromHandle(HBRUSH brush)
{
    return temporaryObject<CBrush>(brush);
}

CFont *CFont::FromHandle(HFONT font)
{
    return temporaryObject<CFont>(font);
}

CBitmap *CBitmap::FromHandle(HBITMAP bitmap)
{
    return temporaryObject<CBitmap>(bitmap);
}

// Takes the return address here, so the bitmap comes from the module that asked for it unless an
// override is set. Inlining would spoil that address.
__attribute__((noinline)) BOOL CBitmap::LoadBitmap(UINT id)
{
    return Attach(
        ::LoadBitmapW(plat::ui::afx::resourceModule(__builtin_return_address(0)), MAKEINTRESOURCEW(id)));
}

__attribute__((noinline)) BOOL CBitmap::LoadBitmap(LPCWSTR name)
{
    return Attach(::LoadBitmapW(plat::ui::afx::resourceModule(__builtin_return_address(0)), name));
}

BOOL CBitmap::CreateCompatibleBitmap(CDC *dc, int width, int height)
{
    return Attach(::CreateCompatibleBitmap(dc ? dc->m_hDC : nullptr, width, height));
}

// DeleteDC suits contexts that were created, such as memory ones. The window and paint classes
// below detach theirs before this runs.
CDC::~CDC()
{
    if (!m_temporary && m_hDC)
        ::DeleteDC(m_hDC);
}

CDC *CDC::FromHandle(HDC dc)
{
    CDC *t = temporary<CDC>(dc);
    if (t)
    {
        t->m_temporary = TRUE;
        t->m_hDC = dc;
    }
    return t;
}

BOOL CDC::Attach(HDC dc)
{
    if (!dc || m_hDC)
        return FALSE;
    m_hDC = dc;
    return TRUE;
}

HDC CDC::Detach()
{
    HDC h = m_hDC;
    m_hDC = nullptr;
    return h;
}

BOOL CDC::DeleteDC()
{
    if (!m_hDC)
        return FALSE;
    BOOL deleted = ::DeleteDC(m_hDC);
    m_hDC = nullptr;
    return deleted;
}

// Returns a temporary wrapper of the object selected before, meant for selecting it back when
// drawing is done. Null means that nothing was passed or the selection failed.
CGdiObject *CDC::SelectObject(CGdiObject *object)
{
    if (!object)
        return nullptr;
    HGDIOBJ before = ::SelectObject(m_hDC, object->m_hObject);
    return before ? temporaryObject<CGdiObject>(before) : nullptr;
}

CGdiObject *CDC::SelectStockObject(int index)
{
    HGDIOBJ before = ::SelectObject(m_hDC, ::GetStockObject(index));
    return before ? temporaryObject<CGdiObject>(before) : nullptr;
}

void CDC::FillSolidRect(LPCRECT rect, COLORREF color)
{
    HBRUSH brush = ::CreateSolidBrush(color);
    ::FillRect(m_hDC, rect, brush);
    ::DeleteObject(brush);
}

// Turns the size into edges: x 10 and cx 5 give a right edge of 15, which FillRect leaves
// unpainted.
void CDC::FillSolidRect(int x, int y, int cx, int cy, COLORREF color)
{
    RECT r{x, y, x + cx, y + cy};
    FillSolidRect(&r, color);
}

// m_ps has to be kept until the destructor, because EndPaint needs the same structure.
CPaintDC::CPaintDC(CWnd *wnd) : m_hWndPaint(wnd ? wnd->m_hWnd : nullptr)
{
    Attach(::BeginPaint(m_hWndPaint, &m_ps));
}

// Detach comes first so that the base destructor does not delete the context; EndPaint is what
// gives it back.
CPaintDC::~CPaintDC()
{
    Detach();
    ::EndPaint(m_hWndPaint, &m_ps);
}

// Without a window the handle is null, and GetDC then gives the context of the whole screen.
CClientDC::CClientDC(CWnd *wnd) : m_hWndDc(wnd ? wnd->m_hWnd : nullptr)
{
    Attach(::GetDC(m_hWndDc));
}

// Detach both supplies the handle to release and leaves the base destructor nothing to delete.
CClientDC::~CClientDC()
{
    ::ReleaseDC(m_hWndDc, Detach());
}

CWindowDC::CWindowDC(CWnd *wnd) : m_hWndDc(wnd ? wnd->m_hWnd : nullptr)
{
    Attach(::GetWindowDC(m_hWndDc));
}

CWindowDC::~CWindowDC()
{
    ::ReleaseDC(m_hWndDc, Detach());
}

// ---- image lists and menus

CImageList::~CImageList()
{
    DeleteImageList();
}

// Refuses to replace an existing list; call DeleteImageList first.
BOOL CImageList::Create(int cx, int cy, UINT flags, int initial, int grow)
{
    if (m_hImageList)
        return FALSE;
    m_hImageList = ImageList_Create(cx, cy, flags, initial, grow);
    return m_hImageList != nullptr;
}

BOOL CImageList::DeleteImageList()
{
    if (!m_hImageList)
        return FALSE;
    ImageList_Destroy(m_hImageList);
    // Clearing the handle makes the call from the destructor harmless after an explicit one.
    m_hImageList = nullptr;
    return TRUE;
}

// Wrappers from FromHandle and GetSubMenu are marked temporary and leave their menu alive.
CMenu::~CMenu()
{
    if (!m_temporary)
        DestroyMenu();
}

CMenu *CMenu::FromHandle(HMENU menu)
{
    CMenu *t = temporary<CMenu>(menu);
    if (t)
    {
        t->m_temporary = TRUE;
        t->m_hMenu = menu;
    }
    return t;
}

__attribute__((noinline)) BOOL CMenu::LoadMenu(UINT id)
{
    return Attach(
        ::LoadMenuW(plat::ui::afx::resourceModule(__builtin_return_address(0)), MAKEINTRESOURCEW(id)));
}

BOOL CMenu::CreatePopupMenu()
{
    return Attach(::CreatePopupMenu());
}

BOOL CMenu::DestroyMenu()
{
    if (!m_hMenu)
        return FALSE;
    BOOL destroyed = ::DestroyMenu(m_hMenu);
    m_hMenu = nullptr;
    return destroyed;
}

BOOL CMenu::Attach(HMENU menu)
{
    if (!menu || m_hMenu)
        return FALSE;
    m_hMenu = menu;
    return TRUE;
}

// Use this when something else is to destroy the menu, such as a window it has been set on.
HMENU CMenu::Detach()
{
    HMENU h = m_hMenu;
    m_hMenu = nullptr;
    return h;
}

// A submenu belongs to its parent menu, so the wrapper is temporary. Null if the item at that
// position opens no submenu.
CMenu *CMenu::GetSubMenu(int position) const
{
    return FromHandle(::GetSubMenu(m_hMenu, position));
}

// ---- list control

CImageList *CListCtrl::SetImageList(CImageList *list, int which)
{
    ::SendMessageW(m_hWnd, LVM_SETIMAGELIST, static_cast<WPARAM>(which),
                   reinterpret_cast<LPARAM>(list ? list->m_hImageList : nullptr));
    return nullptr; // the list before is not the framework's to hand out
}

int CListCtrl::InsertColumn(int column, LPCWSTR heading, int format, int width, int subItem)
{
    LVCOLUMNW c{};
    c.mask = LVCF_TEXT | LVCF_FMT;
    c.pszText = const_cast<LPWSTR>(heading);
    c.fmt = format;
    // -1 stands for not given here and for subItem below. The mask bit is then left out and the
    // control ignores the field.
    if (width != -1)
    {
        c.mask |= LVCF_WIDTH;
        c.cx = width;
    }
    if (subItem != -1)
    {
        c.mask |= LVCF_SUBITEM;
        c.iSubItem = subItem;
    }
    return static_cast<int>(
        ::SendMessageW(m_hWnd, LVM_INSERTCOLUMNW, static_cast<WPARAM>(column), reinterpret_cast<LPARAM>(&c)));
}

int CListCtrl::InsertItem(int item, LPCWSTR text)
{
    return InsertItem(LVIF_TEXT, item, text, 0, 0, 0, 0);
}

int CListCtrl::InsertItem(int item, LPCWSTR text, int image)
{
    return InsertItem(LVIF_TEXT | LVIF_IMAGE, item, text, 0, 0, image, 0);
}

// Fills in each field whatever the mask says; the control reads only those the mask names, so the
// shorter overloads can pass 0 for the rest.
int CListCtrl::InsertItem(UINT mask, int item, LPCWSTR text, UINT state, UINT stateMask, int image,
                          LPARAM param)
{
    LVITEMW i{};
    i.mask = mask;
    i.iItem = item;
    i.pszText = const_cast<LPWSTR>(text);
    i.state = state;
    i.stateMask = stateMask;
    i.iImage = image;
    i.lParam = param;
    return InsertItem(&i);
}

BOOL CListCtrl::SetItem(int item, int subItem, UINT mask, LPCWSTR text, int image, UINT state, UINT stateMask,
                        LPARAM param)
{
    LVITEMW i{};
    i.mask = mask;
    i.iItem = item;
    i.iSubItem = subItem;
    i.pszText = const_cast<LPWSTR>(text);
    i.iImage = image;
    i.state = state;
    i.stateMask = stateMask;
    i.lParam = param;
    return SetItem(&i);
}

// The item travels in wParam and the structure needs only the column and the text, so no mask is
// set.
BOOL CListCtrl::SetItemText(int item, int subItem, LPCWSTR text)
{
    LVITEMW i{};
    i.iSubItem = subItem;
    i.pszText = const_cast<LPWSTR>(text);
    return static_cast<BOOL>(
        ::SendMessageW(m_hWnd, LVM_SETITEMTEXTW, static_cast<WPARAM>(item), reinterpret_cast<LPARAM>(&i)));
}

CString CListCtrl::GetItemText(int item, int subItem) const
{
    // Longer texts are cut: 1024 places hold 1023 characters and the terminator. The message
    // returns the number copied without the terminator, which becomes the final size.
    std::wstring buffer(1024, L'\0');
    LVITEMW i{};
    i.iSubItem = subItem;
    i.pszText = buffer.data();
    i.cchTextMax = static_cast<int>(buffer.size());
    const LRESULT n =
        ::SendMessageW(m_hWnd, LVM_GETITEMTEXTW, static_cast<WPARAM>(item), reinterpret_cast<LPARAM>(&i));
    buffer.resize(static_cast<size_t>(n));
    return CString(buffer);
}

// Only the bits in mask change, so a state of 0 with LVIS_SELECTED as mask removes the selection
// and leaves the focus alone.
BOOL CListCtrl::SetItemState(int item, UINT state, UINT mask)
{
    LVITEMW i{};
    i.state = state;
    i.stateMask = mask;
    return static_cast<BOOL>(
        ::SendMessageW(m_hWnd, LVM_SETITEMSTATE, static_cast<WPARAM>(item), reinterpret_cast<LPARAM>(&i)));
}

BOOL CListCtrl::SetItemData(int item, DWORD_PTR data)
{
    LVITEMW i{};
    // With this bit alone, the text, image and state of the item stay untouched.
    i.mask = LVIF_PARAM;
    i.iItem = item;
    i.lParam = static_cast<LPARAM>(data);
    return SetItem(&i);
}

// 0 is returned for a failed query as well as for an item whose data is 0.
DWORD_PTR CListCtrl::GetItemData(int item) const
{
    LVITEMW i{};
    i.mask = LVIF_PARAM;
    i.iItem = item;
    return GetItem(&i) ? static_cast<DWORD_PTR>(i.lParam) : 0;
}

// Shares one initialisation with AfxInitRichEdit5, so both names give the same result.
BOOL AfxInitRichEdit2()
{
    return plat::ui::afx::initRichEdit();
}

BOOL AfxInitRichEdit5()
{
    return plat::ui::afx::initRichEdit();
}
