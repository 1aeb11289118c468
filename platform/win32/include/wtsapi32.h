// Terminal-services sessions of the machine.
//
// Session 0 holds the services and no user. Session 1 is the console, where the Administrator
// works and where every program runs unless it was started in another session. Each user that
// `pcsim logon add USER` logged on has a session of their own, from 2 on, until logged off or the
// machine restarts. Only this machine can be asked (WTS_CURRENT_SERVER_HANDLE).
#pragma once

#include "ntdef.h"
#include "winerror.h"

#define WTS_CURRENT_SERVER ((HANDLE)NULL)
#define WTS_CURRENT_SERVER_HANDLE ((HANDLE)NULL)
#define WTS_CURRENT_SESSION ((DWORD)-1)

typedef enum _WTS_CONNECTSTATE_CLASS
{
    WTSActive,
    WTSConnected,
    WTSConnectQuery,
    WTSShadow,
    WTSDisconnected,
    WTSIdle,
    WTSListen,
    WTSReset,
    WTSDown,
    WTSInit
} WTS_CONNECTSTATE_CLASS;

typedef struct _WTS_SESSION_INFOW
{
    DWORD SessionId;
    LPWSTR pWinStationName;
    WTS_CONNECTSTATE_CLASS State;
} WTS_SESSION_INFOW, *PWTS_SESSION_INFOW;

// The classes offered by WTSQuerySessionInformationW (others: ERROR_INVALID_PARAMETER).
typedef enum _WTS_INFO_CLASS
{
    WTSSessionId = 4,
    WTSUserName = 5,
    WTSWinStationName = 6,
    WTSConnectState = 8,
} WTS_INFO_CLASS;

// Version must be 1 and Reserved 0. The array, in rising session order, is freed with WTSFreeMemory.
BOOL WINAPI WTSEnumerateSessionsW(HANDLE hServer, DWORD Reserved, DWORD Version,
                                  PWTS_SESSION_INFOW *ppSessionInfo, DWORD *pCount);
// Strings come back with their terminator counted in *pBytesReturned ("" for a session without a
// user); WTSSessionId and WTSConnectState as a DWORD. An unknown session is ERROR_FILE_NOT_FOUND.
BOOL WINAPI WTSQuerySessionInformationW(HANDLE hServer, DWORD SessionId, WTS_INFO_CLASS WTSInfoClass,
                                        LPWSTR *ppBuffer, DWORD *pBytesReturned);
void WINAPI WTSFreeMemory(PVOID pMemory);
