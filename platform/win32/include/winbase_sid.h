// Security identifiers in their binary form, and the groups of a token.
//
// A SID is a revision byte (1), the count of sub-authorities, the six bytes of the identifier
// authority (most significant first) and the sub-authorities as DWORDs. SIDs made by
// AllocateAndInitializeSid are freed with FreeSid; the others live in the caller's buffers.
#pragma once

#include "ntdef.h"
#include "winbase_security.h"
#include "winerror.h"

typedef struct _SID_IDENTIFIER_AUTHORITY
{
    BYTE Value[6];
} SID_IDENTIFIER_AUTHORITY, *PSID_IDENTIFIER_AUTHORITY;

#define SECURITY_NULL_SID_AUTHORITY                                                                          \
    {                                                                                                        \
        0, 0, 0, 0, 0, 0                                                                                     \
    }
#define SECURITY_WORLD_SID_AUTHORITY                                                                         \
    {                                                                                                        \
        0, 0, 0, 0, 0, 1                                                                                     \
    }
#define SECURITY_NT_AUTHORITY                                                                                \
    {                                                                                                        \
        0, 0, 0, 0, 0, 5                                                                                     \
    }

#define SECURITY_LOCAL_SYSTEM_RID 0x00000012L
#define SECURITY_AUTHENTICATED_USER_RID 0x0000000BL
#define SECURITY_INTERACTIVE_RID 0x00000004L
#define SECURITY_BUILTIN_DOMAIN_RID 0x00000020L
#define DOMAIN_ALIAS_RID_ADMINS 0x00000220L
#define DOMAIN_ALIAS_RID_USERS 0x00000221L
#define DOMAIN_ALIAS_RID_GUESTS 0x00000222L

#define SID_REVISION 1
#define SID_MAX_SUB_AUTHORITIES 15
#define SECURITY_MAX_SID_SIZE (8 + SID_MAX_SUB_AUTHORITIES * 4)

#define SE_GROUP_MANDATORY 0x00000001L
#define SE_GROUP_ENABLED_BY_DEFAULT 0x00000002L
#define SE_GROUP_ENABLED 0x00000004L
#define SE_GROUP_OWNER 0x00000008L
#define SE_GROUP_USE_FOR_DENY_ONLY 0x00000010L

// TokenGroups: the count and the records, then the SIDs they point at, all in the caller's buffer.
typedef struct _TOKEN_GROUPS
{
    DWORD GroupCount;
    SID_AND_ATTRIBUTES Groups[ANYSIZE_ARRAY];
} TOKEN_GROUPS, *PTOKEN_GROUPS;

// nSubAuthorityCount 1 to 8 (else ERROR_INVALID_PARAMETER); the unused sub-authorities are not read.
BOOL WINAPI AllocateAndInitializeSid(PSID_IDENTIFIER_AUTHORITY pIdentifierAuthority, BYTE nSubAuthorityCount,
                                     DWORD nSubAuthority0, DWORD nSubAuthority1, DWORD nSubAuthority2,
                                     DWORD nSubAuthority3, DWORD nSubAuthority4, DWORD nSubAuthority5,
                                     DWORD nSubAuthority6, DWORD nSubAuthority7, PSID *pSid);
// NULL on success, as Windows returns it.
PVOID WINAPI FreeSid(PSID pSid);
BOOL WINAPI IsValidSid(PSID pSid);
// The bytes of a valid SID; 0 for an invalid one.
DWORD WINAPI GetLengthSid(PSID pSid);
// FALSE when either is invalid or they differ (ERROR_SUCCESS as the last error then).
BOOL WINAPI EqualSid(PSID pSid1, PSID pSid2);
// ERROR_INSUFFICIENT_BUFFER when the destination is too small.
BOOL WINAPI CopySid(DWORD nDestinationSidLength, PSID pDestinationSid, PSID pSourceSid);
