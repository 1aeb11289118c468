// Where the model finds the libraries beside the wizard and which disks the debug flag makes
// solid-state.
#pragma once

#include "atlstr.h"

// The folder of the module that holds the model (the wizard library), ending with a backslash;
// empty when it has no path on the machine. A test may name another folder (NULL gives the
// module's back).
CString ModelLibraryFolder();
void SetModelLibraryFolder(LPCWSTR folder);

// QuorSetupDebugFlag: bit n (0 to 25) makes disk n count as solid-state. The wizard's application
// object sets it at load; until something sets it, the first use reads the product key.
DWORD GetQuorSetupDebugFlag();
void SetQuorSetupDebugFlag(DWORD flag);
// The REG_DWORD under HKLM\SOFTWARE\ZANDOVA\Orvalis, 0 when missing or of another type.
DWORD ReadQuorSetupDebugFlag();

// A string of the model's table (the module that holds the model), empty when it has none.
CString ModelString(UINT id);
