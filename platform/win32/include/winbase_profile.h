// Initialization files, read as Windows reads them.
//
// The file is ANSI (code page 1252) or UTF-16 LE with its byte-order mark (UTF-8 with its mark is
// read too). Section and key names match without regard to case; blanks around names and values
// are dropped, and one pair of quotes (' or ") around a value. A bare file name is the file of
// that name in C:\Windows; any other path is resolved as CreateFileW resolves it. A file that
// cannot be read, a missing section or key: the default.
#pragma once

#include "ntdef.h"

// The key's value as a decimal (or "0x" hexadecimal) number, read up to the first character that
// is not a digit; nDefault when the key is missing. A leading '-' negates.
UINT WINAPI GetPrivateProfileIntW(LPCWSTR lpAppName, LPCWSTR lpKeyName, INT nDefault, LPCWSTR lpFileName);
// The value cut to nSize - 1 characters and terminated; the characters copied. A NULL key lists
// the section's keys, a NULL section the file's sections, each terminated and the list ended by a
// second terminator; a list that does not fit is cut, ends with two terminators, and returns
// nSize - 2. A NULL default is "", and a default's trailing blanks are dropped.
DWORD WINAPI GetPrivateProfileStringW(LPCWSTR lpAppName, LPCWSTR lpKeyName, LPCWSTR lpDefault,
                                      LPWSTR lpReturnedString, DWORD nSize, LPCWSTR lpFileName);
