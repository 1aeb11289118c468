// Console control: the handlers a console program installs for Ctrl-C, Ctrl-Break, closing and
// shutdown.
//
// SIGINT arrives as CTRL_C_EVENT, SIGQUIT as CTRL_BREAK_EVENT, SIGHUP as CTRL_CLOSE_EVENT and SIGTERM
// as CTRL_SHUTDOWN_EVENT (what the machine sends the programs pcsim started when it shuts down). Each
// event runs the handlers on a thread of its own, newest first, until one returns TRUE; when none
// does, the process ends as Windows ends it (exit code 0xC000013A). The signals are taken over from
// the first SetConsoleCtrlHandler on.
#pragma once

#include "ntdef.h"

#define CTRL_C_EVENT 0
#define CTRL_BREAK_EVENT 1
#define CTRL_CLOSE_EVENT 2
#define CTRL_LOGOFF_EVENT 5
#define CTRL_SHUTDOWN_EVENT 6

typedef BOOL(WINAPI *PHANDLER_ROUTINE)(DWORD CtrlType);

// Add (TRUE) or remove (FALSE) a handler. A NULL handler with TRUE makes the process ignore Ctrl-C,
// with FALSE restores it. Removing a handler that is not there is ERROR_INVALID_PARAMETER.
BOOL WINAPI SetConsoleCtrlHandler(PHANDLER_ROUTINE HandlerRoutine, BOOL Add);
