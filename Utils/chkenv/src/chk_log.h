// The log lines of the device-inspection classes. Every build writes the error lines; the wizard
// library's build (PEL_CHKENV_ERRORS_ONLY) leaves the trace lines out.
#pragma once

#include "device_calls.h"

#define CHK_ERROR(...) DeviceLogWriter()(__VA_ARGS__)
#if defined(PEL_CHKENV_ERRORS_ONLY)
#define CHK_TRACE(...) ((void)0)
#else
#define CHK_TRACE(...) DeviceLogWriter()(__VA_ARGS__)
#endif
// A line that reports a failure when `failed` holds and is a trace line otherwise.
#define CHK_RESULT(failed, ...)                                                                              \
    do                                                                                                       \
    {                                                                                                        \
        if (failed)                                                                                          \
            CHK_ERROR(__VA_ARGS__);                                                                          \
        else                                                                                                 \
            CHK_TRACE(__VA_ARGS__);                                                                          \
    } while (0)
