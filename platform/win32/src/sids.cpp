// Security identifiers in their binary form.
#include "sid_bytes.h"

#include "windows.h"

#include <cstdlib>
#include <cstring>

namespace plat::win32
{

// Converts SIDs between plat::security::Sid and their binary form, and builds the SID calls on
// that. The form is a revision byte, a count byte, six authority bytes with the highest first, and
// four bytes for each sub-authority with the lowest first. sidFromBytes decides what is valid:
// IsValidSid and EqualSid call it directly, GetLengthSid and CopySid through IsValidSid. Memory
// from AllocateAndInitializeSid belongs to the caller until FreeSid.
std::vector<BYTE> sidBytes(const plat::security::Sid &sid)
{
    std::vector<BYTE> bytes{1, static_cast<BYTE>(sid.subAuthorities().size())};
    // Authority 5 becomes 0, 0, 0, 0, 0, 5.
    for (int shift = 40; shift >= 0; shift -= 8)
        bytes.push_back(static_cast<BYTE>(sid.identifierAuthority() >> shift));
    for (ULONG sub : sid.subAuthorities())
        for (int shift = 0; shift < 32; shift += 8)
            bytes.push_back(static_cast<BYTE>(sub >> shift));
    return bytes;
}

// No length is passed, so the caller must make sure that the memory covers 8 bytes plus 4 for each
// sub-authority counted in the second byte.
std::optional<plat::security::Sid> sidFromBytes(const void *sid)
{
    if (!sid)
        return std::nullopt;
    const BYTE *b = static_cast<const BYTE *>(sid);
    if (b[0] != SID_REVISION || b[1] > SID_MAX_SUB_AUTHORITIES)
        return std::nullopt;
    uint64_t authority = 0;
    for (int i = 0; i < 6; ++i)
        authority = authority << 8 | b[2 + i];
    std::vector<ULONG> subs(b[1]);
    // Copied bytewise because the source may not be aligned.
    for (size_t i = 0; i < subs.size(); ++i)
        std::memcpy(&subs[i], b + 8 + 4 * i, 4);
    return plat::security::Sid(authority, std::span<const ULONG>(subs));
}

} // namespace plat::win32

namespace
{

BOOL fail(DWORD error)
{
    SetLastError(error);
    return FALSE;
}

} // namespace

BOOL WINAPI AllocateAndInitializeSid(PSID_IDENTIFIER_AUTHORITY pIdentifierAuthority, BYTE nSubAuthorityCount,
                                     DWORD nSubAuthority0, DWORD nSubAuthority1, DWORD nSubAuthority2,
                                     DWORD nSubAuthority3, DWORD nSubAuthority4, DWORD nSubAuthority5,
                                     DWORD nSubAuthority6, DWORD nSubAuthority7, PSID *pSid)
{
    // There are eight sub-authority arguments, so a higher count could not be filled.
    if (!pIdentifierAuthority || !pSid || nSubAuthorityCount == 0 || nSubAuthorityCount > 8)
        return fail(ERROR_INVALID_PARAMETER);
    const DWORD subs[8] = {nSubAuthority0, nSubAuthority1, nSubAuthority2, nSubAuthority3,
                           nSubAuthority4, nSubAuthority5, nSubAuthority6, nSubAuthority7};
    const size_t size = 8 + 4u * nSubAuthorityCount;
    BYTE *sid = static_cast<BYTE *>(std::malloc(size));
    if (!sid)
        return fail(ERROR_NOT_ENOUGH_MEMORY);
    sid[0] = SID_REVISION;
    sid[1] = nSubAuthorityCount;
    std::memcpy(sid + 2, pIdentifierAuthority->Value, 6);
    // Only the first nSubAuthorityCount values are stored; two of them make a SID of 16 bytes.
    std::memcpy(sid + 8, subs, 4u * nSubAuthorityCount);
    *pSid = sid;
    return TRUE;
}

PVOID WINAPI FreeSid(PSID pSid)
{
    std::free(pSid);
    return nullptr;
}

BOOL WINAPI IsValidSid(PSID pSid)
{
    return plat::win32::sidFromBytes(pSid) ? TRUE : FALSE;
}

DWORD WINAPI GetLengthSid(PSID pSid)
{
    // Zero can stand for an invalid SID because a valid one has at least 8 bytes. CopySid relies
    // on this.
    if (!IsValidSid(pSid))
        return 0;
    return 8 + 4u * static_cast<const BYTE *>(pSid)[1];
}

BOOL WINAPI EqualSid(PSID pSid1, PSID pSid2)
{
    auto a = plat::win32::sidFromBytes(pSid1);
    auto b = plat::win32::sidFromBytes(pSid2);
    if (!a || !b)
        return fail(ERROR_INVALID_SID);
    // Lets the caller tell SIDs that differ from the FALSE that comes with ERROR_INVALID_SID.
    SetLastError(ERROR_SUCCESS);
    return *a == *b ? TRUE : FALSE;
}

BOOL WINAPI CopySid(DWORD nDestinationSidLength, PSID pDestinationSid, PSID pSourceSid)
{
    DWORD length = GetLengthSid(pSourceSid);
    if (!length)
        return fail(ERROR_INVALID_SID);
    if (!pDestinationSid || nDestinationSidLength < length)
        return fail(ERROR_INSUFFICIENT_BUFFER);
    // memmove allows the two buffers to overlap.
    std::memmove(pDestinationSid, pSourceSid, length);
    return TRUE;
}
