// CPropertySheet and CPropertyPage over the window layer's property sheets.
#include "afxdlgs.h"

#include "plat/ui/resources.h"

#include <algorithm>
#include <cstring>

namespace
{

// The sheet object whose window is being made, for its PSCB_INITIALIZED callback.
thread_local CPropertySheet *t_creating = nullptr;

// The first pointer-sized field of a polymorphic object is its virtual table pointer. Call this on
// a fully built object: inside a base constructor the table is still the base class's.
HINSTANCE moduleOfObject(const void *object)
{
    // The module of the most derived class: where its virtual table is.
    return plat::ui::res::moduleOf(*reinterpret_cast<void *const *>(object));
}

} // namespace

// ---- pages

CPropertyPage::CPropertyPage(UINT nIDTemplate, UINT nIDCaption, DWORD dwSize)
    : CPropertyPage(nIDTemplate, nIDCaption, 0, 0, dwSize)
{
}

CPropertyPage::CPropertyPage(UINT nIDTemplate, UINT nIDCaption, UINT nIDHeaderTitle, UINT nIDHeaderSubTitle,
                             DWORD dwSize)
    : CDialog(nIDTemplate), m_nIDCaption(nIDCaption), m_nIDHeaderTitle(nIDHeaderTitle),
      m_nIDHeaderSubTitle(nIDHeaderSubTitle)
{
    // Clamps the size a caller claims: 0 becomes the V1 size, and anything larger than the struct
    // becomes the struct's size. The memcpy in DoModal relies on this bound.
    m_psp.dwSize = std::min<DWORD>(std::max<DWORD>(dwSize, PROPSHEETPAGEW_V1_SIZE), sizeof(PROPSHEETPAGEW));
    m_psp.dwFlags = PSP_HASHELP | (nIDCaption ? PSP_USETITLE : 0) |
                    (nIDHeaderTitle ? PSP_USEHEADERTITLE : 0) |
                    (nIDHeaderSubTitle ? PSP_USEHEADERSUBTITLE : 0);
    m_psp.pszTemplate = MAKEINTRESOURCEW(nIDTemplate);
    m_psp.pfnDlgProc = AfxPropPageDlgProc;
    // AfxPropPageDlgProc finds its way back to the object through this pointer.
    m_psp.lParam = reinterpret_cast<LPARAM>(this);
}

CPropertyPage::~CPropertyPage()
{
    if (m_hWnd && IsWindow(m_hWnd))
        ::DestroyWindow(m_hWnd);
}

// Runs just before the page is handed to the system, from DoModal or AddPage. Repeated calls are
// harmless because a string is loaded only while it is empty, so text set earlier wins over the
// resource. The record points into the string members, so they must stay unchanged until the
// record has been consumed.
void CPropertyPage::PreparePage()
{
    HINSTANCE module = TemplateModule();
    m_psp.hInstance = module;
    m_psp.pszTemplate = MAKEINTRESOURCEW(m_nIDTemplate);
    m_psp.lParam = reinterpret_cast<LPARAM>(this);
    if (m_nIDCaption && m_strCaption.IsEmpty())
        m_strCaption.LoadString(module, m_nIDCaption);
    if (m_nIDHeaderTitle && m_strHeaderTitle.IsEmpty())
        m_strHeaderTitle.LoadString(module, m_nIDHeaderTitle);
    if (m_nIDHeaderSubTitle && m_strHeaderSubTitle.IsEmpty())
        m_strHeaderSubTitle.LoadString(module, m_nIDHeaderSubTitle);
    m_psp.pszTitle = m_strCaption.GetString();
    // A V1 record ends before the header title fields, so they are filled only when the declared
    // size covers them.
    if (m_psp.dwSize >= PROPSHEETPAGEW_V2_SIZE)
    {
        m_psp.pszHeaderTitle = m_strHeaderTitle.GetString();
        m_psp.pszHeaderSubTitle = m_strHeaderSubTitle.GetString();
    }
}

INT_PTR CPropertyPage::DoModal()
{
    return -1; // a page runs inside a sheet only
}

// The first activation only clears the flag. Later ones copy the members to the controls again, so
// changes made by other pages show up.
BOOL CPropertyPage::OnSetActive()
{
    if (m_bFirstSetActive)
        m_bFirstSetActive = FALSE;
    else
        UpdateData(FALSE);
    return TRUE;
}

// Copies the controls to the members. A failed validation returns FALSE, which OnWndMsg turns into
// a refusal to leave the page.
BOOL CPropertyPage::OnKillActive()
{
    return UpdateData(TRUE);
}

// The sheet sends PSN_KILLACTIVE to the active page first, so its members are already up to date
// when OnOK runs.
BOOL CPropertyPage::OnApply()
{
    OnOK();
    return TRUE;
}

void CPropertyPage::OnReset()
{
    OnCancel();
}

BOOL CPropertyPage::OnQueryCancel()
{
    return TRUE;
}

// The value reaches the sheet unchanged: 0 moves on, -1 stays, and another value names the page to
// go to by its dialog id. OnWizardNext works the same way.
LRESULT CPropertyPage::OnWizardBack()
{
    return 0;
}

LRESULT CPropertyPage::OnWizardNext()
{
    return 0;
}

BOOL CPropertyPage::OnWizardFinish()
{
    return TRUE;
}

// A page does not end itself: the sheet's buttons do.
void CPropertyPage::OnOK()
{
}

void CPropertyPage::OnCancel()
{
}

void CPropertyPage::CancelToClose()
{
    ::SendMessageW(::GetParent(m_hWnd), PSM_CANCELTOCLOSE, 0, 0);
}

// The sheet tracks changes per page, so passing FALSE disables Apply only if no other page is
// still marked as changed.
void CPropertyPage::SetModified(BOOL changed)
{
    HWND sheet = ::GetParent(m_hWnd);
    ::SendMessageW(sheet, changed ? PSM_CHANGED : PSM_UNCHANGED, reinterpret_cast<WPARAM>(m_hWnd), 0);
}

// Turns the sheet's PSN_ notifications into virtual calls. The handlers answer TRUE for "go
// ahead", while several notifications expect 0 for that, hence the negations below.
BOOL CPropertyPage::OnWndMsg(UINT message, WPARAM wParam, LPARAM lParam, LRESULT *pResult)
{
    if (message == WM_NOTIFY && lParam)
    {
        auto *header = reinterpret_cast<NMHDR *>(lParam);
        // The message map may take a notification first.
        if (CDialog::OnWndMsg(message, wParam, lParam, pResult))
            return TRUE;
        // Child controls send WM_NOTIFY too, and their codes must not be taken for the sheet's.
        // The base class has already had its turn, so it is not called again.
        if (header->hwndFrom != ::GetParent(m_hWnd) && header->hwndFrom != m_hWnd)
            return FALSE;
        switch (header->code)
        {
        case PSN_SETACTIVE:
            *pResult = OnSetActive() ? 0 : -1;
            return TRUE;
        // For example, a failed UpdateData gives FALSE, the result becomes 1, and the page stays
        // active.
        case PSN_KILLACTIVE:
            *pResult = !OnKillActive();
            return TRUE;
        // On refusal the sheet stays open and focus returns to the page that was showing when the
        // button was pressed.
        case PSN_APPLY:
            *pResult = OnApply() ? PSNRET_NOERROR : PSNRET_INVALID_NOCHANGEPAGE;
            return TRUE;
        case PSN_RESET:
            OnReset();
            *pResult = 0;
            return TRUE;
        case PSN_QUERYCANCEL:
            *pResult = !OnQueryCancel();
            return TRUE;
        case PSN_WIZBACK:
            *pResult = OnWizardBack();
            return TRUE;
        case PSN_WIZNEXT:
            *pResult = OnWizardNext();
            return TRUE;
        case PSN_WIZFINISH:
            *pResult = !OnWizardFinish();
            return TRUE;
        default:
            return FALSE;
        }
    }
    return CDialog::OnWndMsg(message, wParam, lParam, pResult);
}

const AFX_MSGMAP *CPropertyPage::GetThisMessageMap()
{
    static const AFX_MSGMAP_ENTRY entries[] = {{0, 0, 0, 0, nullptr}};
    static const AFX_MSGMAP map = {&CDialog::GetThisMessageMap, entries};
    return &map;
}

const AFX_MSGMAP *CPropertyPage::GetMessageMap() const
{
    return GetThisMessageMap();
}

// Serves only WM_INITDIALOG, whose lParam is the page record. It attaches the object to the window
// and then calls OnInitDialog directly, since this message arrived before the subclassing.
INT_PTR CALLBACK AfxPropPageDlgProc(HWND hwnd, UINT msg, WPARAM, LPARAM lParam)
{
    if (msg != WM_INITDIALOG)
        return FALSE;
    auto *psp = reinterpret_cast<LPPROPSHEETPAGEW>(lParam);
    auto *page = psp ? reinterpret_cast<CPropertyPage *>(psp->lParam) : nullptr;
    if (!page || !page->SubclassWindow(hwnd))
        return TRUE;
    // Makes WM_INITDIALOG the object's current message during OnInitDialog, then puts back
    // whatever was there.
    MSG saved = page->m_current;
    page->m_current = MSG{hwnd, msg, 0, lParam, 0, {}};
    BOOL focus = page->OnInitDialog();
    page->m_current = saved;
    return focus;
}

// ---- sheets

CPropertySheet::CPropertySheet(UINT nIDCaption, CWnd *pParentWnd, UINT iSelectPage)
    : m_nIDCaption(nIDCaption), m_pParentWnd(pParentWnd)
{
    m_psh.dwSize = sizeof(PROPSHEETHEADERW);
    m_psh.dwFlags = PSH_PROPSHEETPAGE;
    m_psh.nStartPage = iSelectPage;
}

// The 0u picks the UINT constructor; a plain 0 would be ambiguous with the string one. With id 0,
// DoModal never loads a caption over this text.
CPropertySheet::CPropertySheet(LPCWSTR pszCaption, CWnd *pParentWnd, UINT iSelectPage)
    : CPropertySheet(0u, pParentWnd, iSelectPage)
{
    m_strCaption = pszCaption ? pszCaption : L"";
}

CPropertySheet::CPropertySheet(UINT nIDCaption, CWnd *pParentWnd, UINT iSelectPage, HBITMAP hbmWatermark,
                               HPALETTE hpalWatermark, HBITMAP hbmHeader)
    : CPropertySheet(nIDCaption, pParentWnd, iSelectPage)
{
    m_psh.dwFlags |= PSH_WIZARD97;
    if (hbmWatermark)
    {
        m_psh.hbmWatermark = hbmWatermark;
        // The USEHBM flags tell the system that the field holds a bitmap handle and not a resource
        // name.
        m_psh.dwFlags |= PSH_WATERMARK | PSH_USEHBMWATERMARK;
    }
    if (hbmHeader)
    {
        m_psh.hbmHeader = hbmHeader;
        m_psh.dwFlags |= PSH_HEADER | PSH_USEHBMHEADER;
    }
    m_psh.hplWatermark = hpalWatermark;
}

CPropertySheet::~CPropertySheet()
{
    if (m_hWnd && IsWindow(m_hWnd))
        ::DestroyWindow(m_hWnd);
}

// An instance set in the header takes precedence over the module of the object's class.
HINSTANCE CPropertySheet::ResourceModule() const
{
    return m_psh.hInstance ? m_psh.hInstance : moduleOfObject(this);
}

// Stores the pointer only; the sheet does not delete the page, so the page must outlive its use
// here. Before the window exists that is enough, as DoModal builds the records from the list.
void CPropertySheet::AddPage(CPropertyPage *pPage)
{
    if (!pPage)
        return;
    m_pages.push_back(pPage);
    if (!m_hWnd)
        return;
    pPage->PreparePage();
    HPROPSHEETPAGE page = CreatePropertySheetPageW(&pPage->m_psp);
    // The sheet takes over the handle only if the add succeeds. Otherwise the handle is released
    // here and the list entry undone, keeping both page lists in step.
    if (!page || !::SendMessageW(m_hWnd, PSM_ADDPAGE, 0, reinterpret_cast<LPARAM>(page)))
    {
        DestroyPropertySheetPage(page);
        m_pages.pop_back();
    }
}

void CPropertySheet::RemovePage(int nPage)
{
    if (nPage < 0 || nPage >= GetPageCount())
        return;
    if (m_hWnd)
        ::SendMessageW(m_hWnd, PSM_REMOVEPAGE, static_cast<WPARAM>(nPage), 0);
    m_pages.erase(m_pages.begin() + nPage);
}

// An unknown page gives index -1, which the other overload ignores.
void CPropertySheet::RemovePage(CPropertyPage *pPage)
{
    RemovePage(GetPageIndex(pPage));
}

// Without a window the index is just stored as the start page, unchecked, and the call reports
// TRUE.
BOOL CPropertySheet::SetActivePage(int nPage)
{
    if (!m_hWnd)
    {
        m_psh.nStartPage = static_cast<UINT>(nPage);
        return TRUE;
    }
    return static_cast<BOOL>(::SendMessageW(m_hWnd, PSM_SETCURSEL, static_cast<WPARAM>(nPage), 0));
}

BOOL CPropertySheet::SetActivePage(CPropertyPage *pPage)
{
    int index = GetPageIndex(pPage);
    return index >= 0 && SetActivePage(index);
}

// Asks for the current page's window first and then converts it to an index.
int CPropertySheet::GetActiveIndex() const
{
    if (!m_hWnd)
        return static_cast<int>(m_psh.nStartPage);
    HWND page = reinterpret_cast<HWND>(::SendMessageW(m_hWnd, PSM_GETCURRENTPAGEHWND, 0, 0));
    return static_cast<int>(::SendMessageW(m_hWnd, PSM_HWNDTOINDEX, reinterpret_cast<WPARAM>(page), 0));
}

CPropertyPage *CPropertySheet::GetActivePage() const
{
    int index = GetActiveIndex();
    return index >= 0 ? GetPage(index) : nullptr;
}

int CPropertySheet::GetPageCount() const
{
    return static_cast<int>(m_pages.size());
}

CPropertyPage *CPropertySheet::GetPage(int nPage) const
{
    return nPage >= 0 && nPage < GetPageCount() ? m_pages[static_cast<size_t>(nPage)] : nullptr;
}

int CPropertySheet::GetPageIndex(CPropertyPage *pPage) const
{
    auto it = std::find(m_pages.begin(), m_pages.end(), pPage);
    return it == m_pages.end() ? -1 : static_cast<int>(it - m_pages.begin());
}

void CPropertySheet::SetWizardMode()
{
    m_psh.dwFlags |= PSH_WIZARD;
}

// Posted, not sent, so that a call from OnSetActive takes effect after the sheet has finished
// switching pages.
void CPropertySheet::SetWizardButtons(DWORD dwFlags)
{
    ::PostMessageW(m_hWnd, PSM_SETWIZBUTTONS, 0, static_cast<LPARAM>(dwFlags));
}

void CPropertySheet::SetFinishText(LPCWSTR lpszText)
{
    ::SendMessageW(m_hWnd, PSM_SETFINISHTEXTW, 0, reinterpret_cast<LPARAM>(lpszText));
}

// SendMessageW also returns 0 for a null window, so the handle is tested as well.
BOOL CPropertySheet::PressButton(int nButton)
{
    return ::SendMessageW(m_hWnd, PSM_PRESSBUTTON, static_cast<WPARAM>(nButton), 0) == 0 && m_hWnd;
}

// Text set before DoModal is kept, because a non-empty caption stops the resource from being
// loaded.
void CPropertySheet::SetTitle(LPCWSTR lpszText, UINT nStyle)
{
    m_strCaption = lpszText ? lpszText : L"";
    if (m_hWnd)
        ::SendMessageW(m_hWnd, PSM_SETTITLEW, nStyle, reinterpret_cast<LPARAM>(m_strCaption.GetString()));
}

void CPropertySheet::EndDialog(int nEndID)
{
    ::EndDialog(m_hWnd, nEndID);
}

BOOL CPropertySheet::OnInitDialog()
{
    return TRUE;
}

// The callback receives no object pointer, so the sheet comes from t_creating. Earlier callback
// messages leave it in place for PSCB_INITIALIZED.
int CALLBACK CPropertySheet::SheetCallback(HWND hwnd, UINT msg, LPARAM)
{
    CPropertySheet *sheet = t_creating;
    if (msg != PSCB_INITIALIZED || !sheet)
        return 0;
    // Cleared before OnInitDialog runs, so that the same object is not attached twice.
    t_creating = nullptr;
    sheet->SubclassWindow(hwnd);
    sheet->OnInitDialog();
    return 0;
}

INT_PTR CPropertySheet::DoModal()
{
    if (m_hWnd || m_pages.empty())
        return -1;
    HINSTANCE module = ResourceModule();
    if (m_nIDCaption && m_strCaption.IsEmpty())
        m_strCaption.LoadString(module, m_nIDCaption);
    m_records.clear();
    for (CPropertyPage *page : m_pages)
    {
        page->PreparePage();
        PROPSHEETPAGEW record{};
        // Copies only the bytes the page declares; the rest of the record stays zero.
        std::memcpy(&record, &page->m_psp, page->m_psp.dwSize);
        record.dwSize = sizeof(PROPSHEETPAGEW); // one stride for the array
        // A short record has null header titles, so the flags announcing them must go now that the
        // record claims full size.
        if (page->m_psp.dwSize < PROPSHEETPAGEW_V2_SIZE)
            record.dwFlags &= ~static_cast<DWORD>(PSP_USEHEADERTITLE | PSP_USEHEADERSUBTITLE);
        m_records.push_back(record);
    }
    // Works on a copy, so m_psh keeps the caller's settings for another run.
    PROPSHEETHEADERW header = m_psh;
    header.dwFlags |= PSH_PROPSHEETPAGE | PSH_USECALLBACK;
    header.hInstance = module;
    header.hwndParent = m_pParentWnd ? m_pParentWnd->m_hWnd : nullptr;
    header.pszCaption = m_strCaption.GetString();
    header.nPages = static_cast<UINT>(m_records.size());
    header.ppsp = m_records.data();
    header.pfnCallback = SheetCallback;
    // Restored after the call, so a sheet opened while another is being created does not lose the
    // outer one, even if the callback never ran.
    CPropertySheet *outer = t_creating;
    t_creating = this;
    INT_PTR result = PropertySheetW(&header);
    t_creating = outer;
    if (result < 0)
        return -1;
    // For example, a result of 1 gives ID_WIZFINISH for a wizard and IDOK for a plain sheet; 0
    // gives IDCANCEL for both.
    const bool wizard = (m_psh.dwFlags & (PSH_WIZARD | PSH_WIZARD97)) != 0;
    return result ? (wizard ? ID_WIZFINISH : IDOK) : IDCANCEL;
}

const AFX_MSGMAP *CPropertySheet::GetThisMessageMap()
{
    static const AFX_MSGMAP_ENTRY entries[] = {{0, 0, 0, 0, nullptr}};
    static const AFX_MSGMAP map = {&CWnd::GetThisMessageMap, entries};
    return &map;
}

const AFX_MSGMAP *CPropertySheet::GetMessageMap() const
{
    return GetThisMessageMap();
}
