// Version texts ("V2.0.0001-0059") as packed numbers: major in bits 20-23, minor in bits 16-19, build
// in bits 0-15; 0 is no version.
#pragma once

#include "atlstr.h"
#include "windows.h"

#define QUOR_SETUP_VERSION_MAJOR_AND_MINOR_EQU 0
#define QUOR_SETUP_VERSION_MAJOR_NOT_MINOR_EQU 16
#define QUOR_SETUP_VERSION_MAJOR_EQU_MINOR_OLD 1
#define QUOR_SETUP_VERSION_MAJOR_EQU_MINOR_NEW 2

inline DWORD quorMajor(DWORD packed)
{
    return packed >> 20 & 0xF;
}
inline DWORD quorMinor(DWORD packed)
{
    return packed >> 16 & 0xF;
}
inline DWORD quorBuild(DWORD packed)
{
    return packed & 0xFFFF;
}

DWORD parseVersion(LPCWSTR pszVersion);
DWORD getVersionField3(LPCWSTR pszVersion);
DWORD getVersionField4(LPCWSTR pszVersion);
// 1 the setup's build is higher, 0 equal, -1 lower, -2 major.minor contradicts the build order.
int compareQuorVersionNumber(DWORD dwSetup, DWORD dwInstalled);
// One of the QUOR_SETUP_VERSION_ values.
DWORD compareQuorMajorVersionNumber(void *pContext, DWORD dwSetup, DWORD dwInstalled);
// "V%01d.%01d.%04d".
CString formatQuorVersion(DWORD dwPacked);
