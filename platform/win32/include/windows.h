// The user-mode surface the product's programs and libraries are written against. Each part lives
// in its own header; this one gathers them, as the Windows header of the same name does.
#pragma once

#include "ntdef.h"
#include "winerror.h"
#include "accessmask.h"
#include "regtypes.h"
#include "minwinbase.h"
#include "winreg.h"
#include "winbase_io.h"
#include "winbase_files.h"
#include "winbase_mapping.h"
#include "winbase_sync.h"
#include "winbase_thread.h"
#include "winbase_time.h"
#include "winbase_codepage.h"
#include "winbase_eventlog.h"
#include "winbase_process.h"
#include "wincon.h"
#include "winsvc.h"
