// The process's token and its threads' impersonation.
#include "plat/win32/identity.h"

#include "winbase_io.h"
#include "winbase_security.h"

#include <unistd.h>

namespace plat::win32
{

using plat::security::Token;

namespace
{
plat::security::Sid sidOfUid(uid_t uid)
{
    if (uid == 0)
        return plat::security::Sid::literal(L"S-1-5-21-1004336348-1177238915-682003330-500");
    return plat::security::Sid(5, {21, 1004336348, 1177238915, 682003330, 1000 + static_cast<ULONG>(uid)});
}
} // namespace

Token peerToken(pid_t, uid_t uid)
{
    return uid == 0 ? Token::elevatedAdministrator(sidOfUid(0)) : Token::standardUser(sidOfUid(uid));
}

Token processToken()
{
    return peerToken(::getpid(), ::geteuid());
}

std::optional<Token> effectiveToken(DWORD &)
{
    return processToken();
}

void setProcessTokenForTest(std::optional<Token>)
{
}

void setPeerTokenResolverForTest(std::function<Token(pid_t, uid_t)>)
{
}

} // namespace plat::win32

HANDLE WINAPI GetCurrentThread()
{
    return reinterpret_cast<HANDLE>(static_cast<LONG_PTR>(-2));
}

BOOL WINAPI OpenProcessToken(HANDLE, DWORD, PHANDLE)
{
    SetLastError(ERROR_CALL_NOT_IMPLEMENTED);
    return FALSE;
}

BOOL WINAPI OpenThreadToken(HANDLE, DWORD, BOOL, PHANDLE)
{
    SetLastError(ERROR_NO_TOKEN);
    return FALSE;
}

BOOL WINAPI GetTokenInformation(HANDLE, TOKEN_INFORMATION_CLASS, LPVOID, DWORD, PDWORD)
{
    SetLastError(ERROR_CALL_NOT_IMPLEMENTED);
    return FALSE;
}

BOOL WINAPI RevertToSelf()
{
    return TRUE;
}
