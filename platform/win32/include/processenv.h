// The process's command line as Windows gives it: the program and its arguments, each argument that
// holds a blank or is empty in double quotes, separated by blanks.
#pragma once

#include "ntdef.h"

// Lives as long as the process.
LPWSTR WINAPI GetCommandLineW(void);
