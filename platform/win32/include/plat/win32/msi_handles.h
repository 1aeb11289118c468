// Installer handles for the programs that run custom actions (msiexec) and for tests.
#pragma once

#include "msiquery.h"

#include <cstddef>
#include <map>
#include <string>

namespace plat::win32
{

// A new handle answering these properties (names compared exactly, as the installer does). A
// deferred action's handle answers only "CustomActionData", "ProductCode" and "UserSID"; every
// other name reads as empty.
MSIHANDLE openInstallerHandle(const std::map<std::wstring, std::wstring> &properties, bool deferred = false);
// Handles open in this process.
size_t openInstallerHandles();

} // namespace plat::win32
