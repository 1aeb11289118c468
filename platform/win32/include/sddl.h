// Security descriptors from SDDL text, as the objects' security attributes take them.
//
// The descriptor is one block from LocalAlloc that the caller frees with LocalFree; it is only
// meant to be handed to SECURITY_ATTRIBUTES.lpSecurityDescriptor. Text that does not parse is
// ERROR_INVALID_PARAMETER (ERROR_INVALID_SID, ERROR_INVALID_ACL for those parts); a revision other
// than SDDL_REVISION_1 is ERROR_UNKNOWN_REVISION.
#pragma once

#include "minwinbase.h"
#include "ntdef.h"
#include "winbase_memory.h"
#include "winerror.h"

#define SDDL_REVISION_1 1
#define SDDL_REVISION SDDL_REVISION_1

typedef PVOID PSECURITY_DESCRIPTOR;

BOOL WINAPI ConvertStringSecurityDescriptorToSecurityDescriptorW(LPCWSTR StringSecurityDescriptor,
                                                                 DWORD StringSDRevision,
                                                                 PSECURITY_DESCRIPTOR *SecurityDescriptor,
                                                                 PULONG SecurityDescriptorSize);
