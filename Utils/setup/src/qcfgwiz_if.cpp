/*
 * Binds the wizard library's functions by ordinal into one shared table and wraps them for the
 * setup program. bindQcfgwiz must succeed, or a test must set its own table, before a CQcfgWizIf
 * method is called, because the methods call through the pointers unchecked. The disk readers walk
 * the library's target entries and return the flagged ones, while writeTargetSetting records the
 * entries in the registry with their flags.
 */
#include "qcfgwiz_if.h"

#include "debug_log.h"
#include "quor_components.h"

#include <cwchar>

namespace
{

// The pointers are null until bindQcfgwiz or setQcfgwizForTest replaces the whole table.
QcfgwizImports g_imports{};

// The reader's count, or the text's length when it says -1.
CString readerText(const WCHAR (&buffer)[260], int count)
{
    if (count < 0)
        return CString(buffer);
    // The count is limited to the 259 characters the buffer can hold before its terminator: 5
    // keeps the first five, 300 is taken as 259.
    return CString(buffer).Left(count < 260 ? count : 259);
}

// GetProcAddress takes an ordinal in the low word of the name pointer. The cast to F is not
// checked by anything, so ordinal and signature must be kept in step by hand.
template <class F> bool bindOrdinal(HMODULE module, WORD ordinal, F &function)
{
    function = reinterpret_cast<F>(
        GetProcAddress(module, reinterpret_cast<LPCSTR>(static_cast<ULONG_PTR>(ordinal))));
    return function != nullptr;
}

} // namespace

// Loads the library by its full path beside the program. On failure *missing gets that path or the
// ordinal that was not found.
BOOL bindQcfgwiz(CString *missing)
{
    WCHAR path[MAX_PATH] = {};
    GetModuleFileNameW(nullptr, path, MAX_PATH);
    CString library = path;
    library = library.Left(library.ReverseFind(L'\\') + 1) + L"Qcfgwiz.dll";
    HMODULE module = LoadLibraryW(library);
    if (!module)
    {
        *missing = library;
        return FALSE;
    }
    // Filled locally and published only when every ordinal was found, so a failed bind leaves
    // g_imports as it was.
    QcfgwizImports bound{};
    struct
    {
        WORD ordinal;
        bool ok;
    } bindings[] = {{18, bindOrdinal(module, 18, bound.init)},
                    {1, bindOrdinal(module, 1, bound.start)},
                    {2, bindOrdinal(module, 2, bound.end)},
                    {7, bindOrdinal(module, 7, bound.getInstDir)},
                    {20, bindOrdinal(module, 20, bound.getTargetDiskCount)},
                    {9, bindOrdinal(module, 9, bound.getTargetDiskId)},
                    {28, bindOrdinal(module, 28, bound.getTargetDiskQuorId)},
                    {21, bindOrdinal(module, 21, bound.getAutoTarget)}};
    // All the ordinals have been looked up by now; the first missing one in table order is
    // reported.
    for (const auto &b : bindings)
        if (!b.ok)
        {
            WCHAR text[64];
            FormatBounded(text, 64, L"Qcfgwiz.dll ordinal %d", b.ordinal);
            *missing = text;
            return FALSE; // the library stays loaded: the process ends now
        }
    g_imports = bound;
    return TRUE;
}

const QcfgwizImports &qcfgwiz()
{
    return g_imports;
}

void setQcfgwizForTest(const QcfgwizImports &imports)
{
    g_imports = imports;
}

void CQcfgWizIf::init(DWORD flags)
{
    WriteDebugLog(L"CQcfgWizIf::init() : QCFG_init(0x%X)", flags);
    g_imports.init(flags);
}

// The library's result is handed back unchanged, and no version data is passed.
DWORD CQcfgWizIf::start(DWORD dwL1SizeKB)
{
    DWORD result = g_imports.start(dwL1SizeKB, nullptr);
    WriteDebugLog(L"CQcfgWizIf::start() : QCFG_start(%d) = %d", dwL1SizeKB, result);
    return result;
}

void CQcfgWizIf::end()
{
    g_imports.end();
}

CString CQcfgWizIf::getInstDir()
{
    WCHAR buffer[260] = {};
    int count = g_imports.getInstDir(buffer, 260);
    // Ends the text even if the library filled the whole buffer, since readerText builds a CString
    // from it.
    buffer[259] = 0;
    return readerText(buffer, count);
}

namespace
{

// The texts one reader gives for the entries whose flag is set; the count is asked before each.
void flaggedEntries(int (*reader)(DWORD, LPWSTR, int, DWORD *), LPCWSTR name, std::vector<CString> &list)
{
    list.clear();
    // The argument 1 and the index must match between count and reader, as each index below the
    // count is passed on.
    for (DWORD i = 0; i < g_imports.getTargetDiskCount(1); ++i)
    {
        WCHAR buffer[260] = {};
        DWORD flag = 0;
        int count = reader(i, buffer, 260, &flag);
        buffer[259] = 0;
        WriteDebugLog(L"CQcfgWizIf::%s() : [%d] %s (%d)", name, i, buffer, flag);
        // The flag alone selects an entry; an empty text with its flag set still goes into the
        // list.
        if (flag)
            list.push_back(readerText(buffer, count));
    }
}

} // namespace

void CQcfgWizIf::getTargetDiskIds(std::vector<CString> &list)
{
    flaggedEntries(g_imports.getTargetDiskId, L"getTargetDiskIds", list);
}

void CQcfgWizIf::getTargetDiskQuorIds(std::vector<CString> &list)
{
    flaggedEntries(g_imports.getTargetDiskQuorId, L"getTargetDiskQuorIds", list);
}

// Unlike the two list readers, this writes a subkey for unflagged entries too, with the flag
// itself as the Target value. Failure to open the Device key or to write AutoTarget ends it before
// any entry is written.
void CQcfgWizIf::writeTargetSetting()
{
    const CString device = CString(QUOR_PRODUCT_KEY) + L"\\Device";
    HKEY key = nullptr;
    LSTATUS status = RegCreateKeyExW(HKEY_LOCAL_MACHINE, device, 0, nullptr, REG_OPTION_NON_VOLATILE,
                                     KEY_ALL_ACCESS | KEY_WOW64_64KEY, nullptr, &key, nullptr);
    if (status != ERROR_SUCCESS)
    {
        WriteDebugLog(L"RegCreateKeyEx(%s) = %d.", static_cast<LPCWSTR>(device), status);
        return;
    }
    DWORD autoTarget = g_imports.getAutoTarget();
    status = RegSetValueExW(key, L"AutoTarget", 0, REG_DWORD, reinterpret_cast<const BYTE *>(&autoTarget),
                            sizeof(autoTarget));
    if (status != ERROR_SUCCESS)
    {
        WriteDebugLog(L"RegSetValueEx(%s) = %d.", L"AutoTarget", status);
        RegCloseKey(key);
        return;
    }
    for (DWORD i = 0; i < g_imports.getTargetDiskCount(1); ++i)
    {
        WCHAR buffer[260] = {};
        DWORD flag = 0;
        int count = g_imports.getTargetDiskId(i, buffer, 260, &flag);
        buffer[259] = 0;
        CString name = readerText(buffer, count);
        // A backslash would split the name into nested keys, so \\?\disk becomes the single key
        // name ##?#disk.
        name.Replace(L"\\", L"#");
        HKEY entry = nullptr;
        status = RegCreateKeyExW(key, name, 0, nullptr, REG_OPTION_NON_VOLATILE,
                                 KEY_ALL_ACCESS | KEY_WOW64_64KEY, nullptr, &entry, nullptr);
        if (status == ERROR_SUCCESS)
        {
            status = RegSetValueExW(entry, L"Target", 0, REG_DWORD, reinterpret_cast<const BYTE *>(&flag),
                                    sizeof(flag));
            RegCloseKey(entry);
        }
        // Reports a failure of either the subkey or its value, then goes on with the next entry.
        if (status != ERROR_SUCCESS)
            WriteDebugLog(L"CQcfgWizIf::writeTargetSetting() : %s = %d.", static_cast<LPCWSTR>(name), status);
    }
    RegCloseKey(key);
}
