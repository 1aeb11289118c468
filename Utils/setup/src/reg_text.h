// Registry texts read the setup program's way: into a 260-character buffer, always terminated; a
// text that does not fit counts as missing.
#pragma once

#include "windows.h"

constexpr DWORD kRegTextChars = 260;

// Opens HKLM `key` (64-bit view) for query and reads `name`; FALSE (empty buffer) when missing.
BOOL readRegText(LPCWSTR key, LPCWSTR name, WCHAR (&buffer)[kRegTextChars]);
// From an open key.
BOOL readRegText(HKEY key, LPCWSTR name, WCHAR (&buffer)[kRegTextChars]);
// Creates or opens HKLM `key` (non-volatile, all access, 64-bit view) and writes one value.
LSTATUS writeRegValue(LPCWSTR key, LPCWSTR name, DWORD type, const void *data, DWORD size);
LSTATUS writeRegText(LPCWSTR key, LPCWSTR name, LPCWSTR text);
LSTATUS writeRegDword(LPCWSTR key, LPCWSTR name, DWORD value);
