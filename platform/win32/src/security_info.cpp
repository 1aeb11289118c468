// The owner of a named object by its handle.
#include "aclapi.h"

#include "named_objects.h"
#include "sid_bytes.h"

#include "plat/win32/objects.h"

#include <cstring>

using namespace plat::win32;

// Tries the handle as a mutex, a mapping and then an event, and copies the owner of the segment it
// finds into a new descriptor. The caller frees that one block with LocalFree; *ppsidOwner points
// inside it and dies with it.
DWORD WINAPI GetSecurityInfo(HANDLE handle, SE_OBJECT_TYPE ObjectType, SECURITY_INFORMATION SecurityInfo,
                             PSID *ppsidOwner, PSID *ppsidGroup, PACL *ppDacl, PACL *ppSacl,
                             PSECURITY_DESCRIPTOR *ppSecurityDescriptor)
{
    if (ObjectType != SE_KERNEL_OBJECT || !ppSecurityDescriptor)
        return ERROR_INVALID_PARAMETER;
    // An exact match: a request that adds another bit to the owner's is refused as well.
    if (SecurityInfo != OWNER_SECURITY_INFORMATION || ppsidGroup || ppDacl || ppSacl)
        return ERROR_NOT_SUPPORTED;
    const named::Segment *segment = named::segmentOfMutex(handle);
    if (!segment)
        segment = named::segmentOfMapping(handle);
    if (!segment)
        segment = named::segmentOfEvent(handle);
    // Tells a live handle of another kind from a value that is no handle.
    if (!segment)
        return referenceHandle(handle) ? ERROR_NOT_SUPPORTED : ERROR_INVALID_HANDLE;
    std::vector<BYTE> sid = sidBytes(segment->owner());
    // A self-relative descriptor that holds the owner only.
    constexpr size_t kHeader = 20;
    auto *block = static_cast<BYTE *>(LocalAlloc(LPTR, kHeader + sid.size()));
    if (!block)
        return ERROR_NOT_ENOUGH_MEMORY;
    // LPTR zeroed the block, so the group, SACL and DACL offsets stay 0, which means absent.
    block[0] = 1;    // revision
    block[3] = 0x80; // SE_SELF_RELATIVE
    const DWORD ownerOffset = kHeader;
    std::memcpy(block + 4, &ownerOffset, sizeof(ownerOffset));
    std::memcpy(block + kHeader, sid.data(), sid.size());
    if (ppsidOwner)
        *ppsidOwner = block + kHeader;
    *ppSecurityDescriptor = block;
    return ERROR_SUCCESS;
}
