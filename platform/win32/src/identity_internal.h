// The threads' impersonation, as the pipes give it.
#pragma once

#include "winbase_security.h"

#include "plat/security.h"

namespace plat::win32
{

// The calling thread acts as `token` at `level` until RevertToSelf.
void impersonate(plat::security::Token token, SECURITY_IMPERSONATION_LEVEL level);

// Whether the process's token holds the privilege and has it enabled now.
bool processPrivilegeEnabled(const wchar_t *name);

} // namespace plat::win32
