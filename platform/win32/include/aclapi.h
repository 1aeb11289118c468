// The security of objects by handle. Only the owner of the machine's named objects (mutexes, events
// and file mappings) is given; the rest of a descriptor is ERROR_NOT_SUPPORTED.
#pragma once

#include "sddl.h"
#include "winbase_sid.h"

typedef DWORD SECURITY_INFORMATION, *PSECURITY_INFORMATION;

#define OWNER_SECURITY_INFORMATION 0x00000001L
#define GROUP_SECURITY_INFORMATION 0x00000002L
#define DACL_SECURITY_INFORMATION 0x00000004L
#define SACL_SECURITY_INFORMATION 0x00000008L

typedef enum _SE_OBJECT_TYPE
{
    SE_UNKNOWN_OBJECT_TYPE = 0,
    SE_FILE_OBJECT,
    SE_SERVICE,
    SE_PRINTER,
    SE_REGISTRY_KEY,
    SE_LMSHARE,
    SE_KERNEL_OBJECT,
} SE_OBJECT_TYPE;

typedef struct _ACL ACL, *PACL;

// SE_KERNEL_OBJECT and OWNER_SECURITY_INFORMATION: *ppsidOwner points into *ppSecurityDescriptor,
// which the caller frees with LocalFree. Returns a Win32 error code.
DWORD WINAPI GetSecurityInfo(HANDLE handle, SE_OBJECT_TYPE ObjectType, SECURITY_INFORMATION SecurityInfo,
                             PSID *ppsidOwner, PSID *ppsidGroup, PACL *ppDacl, PACL *ppSacl,
                             PSECURITY_DESCRIPTOR *ppSecurityDescriptor);
