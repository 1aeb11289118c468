// The descriptors that ConvertStringSecurityDescriptorToSecurityDescriptorW hands out, as the
// calls taking SECURITY_ATTRIBUTES read them back.
#pragma once

#include "minwinbase.h"
#include "ntdef.h"

#include "plat/security.h"

#include <optional>

namespace plat::win32
{

// The descriptor of the attributes: nullopt when they give none. False with
// ERROR_INVALID_SECURITY_DESCR for a pointer that is no descriptor of ours.
bool descriptorOf(const SECURITY_ATTRIBUTES *attributes,
                  std::optional<plat::security::SecurityDescriptor> &out, DWORD &error);

} // namespace plat::win32
