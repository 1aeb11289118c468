/*
 * Two modal dialogs collect a choice for a removal: the first hands back a radio button index, the
 * second keeps a check box state in m_bExpand between calls. DoDataExchange binds the controls
 * while the base OnInitDialog runs. A separate registry query reports whether a flag value is set
 * to 1.
 */
#include "removal_dlgs.h"

#include "debug_log.h"
#include "dialog_helpers.h"
#include "dialogs_resource.h"

#include "winreg.h"

namespace
{
const wchar_t kProductKey[] = L"Software\\Zandova\\Orvalis";
}

CDelQuorCompDlg::CDelQuorCompDlg(CWnd *pParent) : CDialog(IDD_DEL_QUOR_COMP, pParent)
{
}

CDelQuorCompDlg::~CDelQuorCompDlg() = default;

void CDelQuorCompDlg::DoDataExchange(CDataExchange *pDX)
{
    CDialog::DoDataExchange(pDX);
    DDX_Radio(pDX, IDC_REMAIN_COMPONENTS, m_nChoice);
}

// Returns m_nChoice rather than IDOK or IDCANCEL, so a caller has to compare the result with radio
// indexes.
INT_PTR CDelQuorCompDlg::DoModal()
{
    WriteDebugLog(L"CDelQuorCompDlg::DoModal() IN");
    INT_PTR result = CDialog::DoModal();
    WriteDebugLog(L"CDelQuorCompDlg::DoModal() OUT : end = %d, choice = %d", static_cast<int>(result),
                  m_nChoice);
    return m_nChoice;
}

BOOL CDelQuorCompDlg::OnInitDialog()
{
    CDialog::OnInitDialog();
    showTopmost(this);
    UpdateData(FALSE);
    return TRUE;
}

CDelQuorPartDlg::CDelQuorPartDlg(CWnd *pParent) : CDialog(IDD_DEL_QUOR_PART, pParent)
{
}

CDelQuorPartDlg::~CDelQuorPartDlg() = default;

void CDelQuorPartDlg::DoDataExchange(CDataExchange *pDX)
{
    CDialog::DoDataExchange(pDX);
    DDX_Control(pDX, IDC_EXPAND_VOLUME, m_chkExpand);
}

BOOL CDelQuorPartDlg::OnInitDialog()
{
    CDialog::OnInitDialog();
    // Has to follow the base OnInitDialog, which attaches m_chkExpand to its control through
    // DDX_Control.
    m_chkExpand.SetCheck(m_bExpand ? BST_CHECKED : BST_UNCHECKED);
    showTopmost(this);
    return TRUE;
}

void CDelQuorPartDlg::OnOK()
{
    m_bExpand = m_chkExpand.GetCheck() == BST_CHECKED;
    WriteDebugLog(L"CDelQuorPartDlg::OnOK() : expand = %d", m_bExpand);
    EndDialog(IDOK);
}

// Empty on purpose of effect: Esc and the close box end in this handler, so only OnOK closes the
// dialog.
void CDelQuorPartDlg::OnCancel()
{
}

BOOL CDelQuorPartDlg::isShrinkedVolume()
{
    HKEY key = nullptr;
    LSTATUS status =
        RegOpenKeyExW(HKEY_LOCAL_MACHINE, kProductKey, 0, KEY_QUERY_VALUE | KEY_WOW64_64KEY, &key);
    if (status != ERROR_SUCCESS)
    {
        WriteDebugLog(L"CDelQuorPartDlg::isShrinkedVolume() : RegOpenKeyEx(%s) = %d.", kProductKey, status);
        return FALSE;
    }
    DWORD type = 0, value = 0, size = sizeof(value);
    status = RegQueryValueExW(key, L"ExtendVolume", nullptr, &type, reinterpret_cast<LPBYTE>(&value), &size);
    RegCloseKey(key);
    if (status != ERROR_SUCCESS || type != REG_DWORD)
    {
        WriteDebugLog(L"CDelQuorPartDlg::isShrinkedVolume() : RegQueryValueEx(%s) = %d.", L"ExtendVolume",
                      status);
        return FALSE;
    }
    // Any other DWORD, such as 0 or 2, counts as FALSE, just like a value that cannot be read.
    return value == 1;
}
