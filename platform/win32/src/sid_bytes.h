// The binary form of a SID, shared by the token and SID calls.
#pragma once

#include "ntdef.h"
#include "plat/security.h"

#include <optional>
#include <vector>

namespace plat::win32
{

std::vector<BYTE> sidBytes(const plat::security::Sid &sid);
// The SID at `sid` when it is one (revision 1, at most 15 sub-authorities).
std::optional<plat::security::Sid> sidFromBytes(const void *sid);

} // namespace plat::win32
