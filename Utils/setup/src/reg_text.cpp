/*
 * Reads and writes single values under HKLM, with the key opened in the 64-bit view so that a
 * 32-bit caller is not redirected elsewhere. The read by key path wraps the read from an open key,
 * and the text and number writers both go through writeRegValue.
 */
#include "reg_text.h"

#include "debug_log.h"

#include <cwchar>

BOOL readRegText(HKEY key, LPCWSTR name, WCHAR (&buffer)[kRegTextChars])
{
    std::wmemset(buffer, 0, kRegTextChars);
    DWORD type = 0;
    DWORD size = sizeof(buffer);
    LSTATUS status = RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<BYTE *>(buffer), &size);
    // The size comes back in bytes. Text "abc" stored without a terminator gives 6 bytes, so chars
    // is 3 and the zero goes into buffer[3]. REG_EXPAND_SZ text is returned with its variables
    // unexpanded.
    const DWORD chars = size / sizeof(WCHAR);
    // A text stored without its terminator fits only when there is room left for one.
    if (status != ERROR_SUCCESS || (type != REG_SZ && type != REG_EXPAND_SZ) ||
        (chars == kRegTextChars && buffer[kRegTextChars - 1] != 0))
    {
        std::wmemset(buffer, 0, kRegTextChars);
        return FALSE;
    }
    if (chars < kRegTextChars)
        buffer[chars] = 0;
    return TRUE;
}

BOOL readRegText(LPCWSTR key, LPCWSTR name, WCHAR (&buffer)[kRegTextChars])
{
    std::wmemset(buffer, 0, kRegTextChars);
    HKEY h;
    LSTATUS status = RegOpenKeyExW(HKEY_LOCAL_MACHINE, key, 0, KEY_QUERY_VALUE | KEY_WOW64_64KEY, &h);
    if (status != ERROR_SUCCESS)
        return FALSE;
    BOOL ok = readRegText(h, name, buffer);
    RegCloseKey(h);
    return ok;
}

LSTATUS writeRegValue(LPCWSTR key, LPCWSTR name, DWORD type, const void *data, DWORD size)
{
    HKEY h;
    LSTATUS status = RegCreateKeyExW(HKEY_LOCAL_MACHINE, key, 0, nullptr, REG_OPTION_NON_VOLATILE,
                                     KEY_ALL_ACCESS | KEY_WOW64_64KEY, nullptr, &h, nullptr);
    if (status != ERROR_SUCCESS)
    {
        WriteDebugLog(L"RegCreateKeyEx(%s) = %d.", key, status);
        return status;
    }
    // A failure here leaves the key just created in place.
    status = RegSetValueExW(h, name, 0, type, static_cast<const BYTE *>(data), size);
    if (status != ERROR_SUCCESS)
        WriteDebugLog(L"RegSetValueEx(%s) = %d.", name, status);
    RegCloseKey(h);
    return status;
}

LSTATUS writeRegText(LPCWSTR key, LPCWSTR name, LPCWSTR text)
{
    // The terminator is part of the stored size: "V2" is written as 6 bytes.
    return writeRegValue(key, name, REG_SZ, text,
                         static_cast<DWORD>((std::wcslen(text) + 1) * sizeof(WCHAR)));
}

LSTATUS writeRegDword(LPCWSTR key, LPCWSTR name, DWORD value)
{
    return writeRegValue(key, name, REG_DWORD, &value, sizeof(value));
}
