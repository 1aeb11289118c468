// The wizard library's installer-time exports: the custom actions call them while the product is
// installed or removed. The four maintenance functions always return 0, so that a failing clean-up
// never stops the installer; the task functions return the HRESULT of their last step.
#pragma once

#include "windows.h"

#ifndef QCFG_FN_API
#define QCFG_FN_API extern "C" __attribute__((visibility("default")))
#endif

QCFG_FN_API UINT fnUninstallQuorPartition(UINT reserved);       // 23
QCFG_FN_API UINT fnUninstallQuorComponents(UINT reserved);      // 24
QCFG_FN_API UINT fnStopQuorComponents(UINT reserved);           // 25
QCFG_FN_API UINT fnRebootQuorSystem(UINT reserved);             // 26
QCFG_FN_API HRESULT fnQuorCreateSchTask(LPCWSTR installFolder); // 34
QCFG_FN_API HRESULT fnQuorDeleteSchTask(UINT reserved);         // 35

// The first running process whose program file is `name` (case ignored), opened for SYNCHRONIZE;
// INVALID_HANDLE_VALUE when there is none or no snapshot.
HANDLE findQuorProcessByName(LPCWSTR name);
// Tells a running program to end by starting `folder` + `name` with `argument`, and waits up to 30
// seconds for each of the two to end.
void stopQuorProcess(LPCWSTR name, LPCWSTR folder, LPCWSTR argument);
