// The process's token (asked of the kernel host), the tokens of pipe clients, and the threads'
// impersonation of them.
#include "plat/win32/identity.h"

#include "device_link.h"
#include "identity_internal.h"

#include "winbase_io.h"
#include "winbase_security.h"

#include "plat/immortal.h"
#include "plat/wstr.h"

#include <cstring>
#include <mutex>

#include <unistd.h>

namespace plat::win32
{

using plat::security::Sid;
using plat::security::Token;

namespace
{

struct Identities
{
    std::mutex lock;
    std::optional<Token> testToken;
    std::function<Token(pid_t, uid_t)> resolver;
    std::optional<Token> cached; // the host's answer for this process
    pid_t cachedFor = 0;
};
Identities &identities()
{
    return plat::immortal<Identities>();
}

Token byUid(uid_t uid)
{
    Sid user = plat::security::machineUserSid(uid);
    return uid == 0 ? Token::elevatedAdministrator(user) : Token::standardUser(user);
}

// The host's answer, or nullopt when there is no host to ask.
std::optional<Token> askHost(pid_t pid, uid_t uid)
{
    DWORD error;
    std::shared_ptr<Link> link = Link::get(error);
    if (!link)
        return std::nullopt;
    wire::Identity ask{static_cast<int32_t>(pid), static_cast<uint32_t>(uid)};
    char sid[wire::kMaxSidBytes];
    auto pending = std::make_shared<Pending>();
    pending->id = link->newRequest();
    pending->output = sid;
    pending->outputLength = sizeof(sid);
    std::span<const char> parts[] = {{reinterpret_cast<const char *>(&ask), sizeof(ask)}};
    link->start(pending, wire::Type::Identity, 0, parts);
    if (!NT_SUCCESS(Link::waitCompleted(*pending)) || pending->notSent)
        return std::nullopt;
    Sid user;
    if (!NT_SUCCESS(Sid::parse(plat::utf8ToWide(std::string_view(sid, pending->information)), user)))
        return std::nullopt;
    switch (static_cast<wire::TokenKind>(pending->fileId))
    {
    case wire::TokenKind::System:
        return Token::system();
    case wire::TokenKind::Administrator:
        return Token::elevatedAdministrator(user);
    case wire::TokenKind::StandardUser:
        return Token::standardUser(user);
    }
    return std::nullopt;
}

// The calling thread's impersonation.
struct Impersonation
{
    std::optional<Token> token;
    SECURITY_IMPERSONATION_LEVEL level = SecurityAnonymous;
};
thread_local Impersonation t_impersonation;

class TokenObject : public Object
{
  public:
    TokenObject(Token token, TOKEN_TYPE type, SECURITY_IMPERSONATION_LEVEL level)
        : token(std::move(token)), type(type), level(level)
    {
    }
    const Token token;
    const TOKEN_TYPE type;
    const SECURITY_IMPERSONATION_LEVEL level;
};

BOOL fail(DWORD error)
{
    SetLastError(error);
    return FALSE;
}

BOOL insertToken(std::shared_ptr<TokenObject> token, PHANDLE out)
{
    if (!out)
        return fail(ERROR_INVALID_PARAMETER);
    HANDLE handle = insertHandle(std::move(token));
    if (!handle)
        return fail(ERROR_NO_SYSTEM_RESOURCES);
    *out = handle;
    return TRUE;
}

// A record of `size` bytes into the caller's buffer, or the size it needs.
BOOL giveBack(const void *record, DWORD size, LPVOID buffer, DWORD length, PDWORD returned)
{
    if (returned)
        *returned = size;
    if (!buffer || length < size)
        return fail(ERROR_INSUFFICIENT_BUFFER);
    std::memcpy(buffer, record, size);
    return TRUE;
}

// A SID in the Windows binary layout.
std::vector<BYTE> binarySid(const Sid &sid)
{
    std::vector<BYTE> bytes{1, static_cast<BYTE>(sid.subAuthorities().size())};
    for (int shift = 40; shift >= 0; shift -= 8)
        bytes.push_back(static_cast<BYTE>(sid.identifierAuthority() >> shift));
    for (ULONG sub : sid.subAuthorities())
        for (int shift = 0; shift < 32; shift += 8)
            bytes.push_back(static_cast<BYTE>(sub >> shift));
    return bytes;
}

} // namespace

Token processToken()
{
    Identities &ids = identities();
    {
        std::lock_guard<std::mutex> guard(ids.lock);
        if (ids.testToken)
            return *ids.testToken;
        if (ids.cached && ids.cachedFor == ::getpid())
            return *ids.cached;
    }
    std::optional<Token> answer = askHost(0, 0);
    if (!answer)
        return byUid(::geteuid()); // not kept: a host may come up later
    std::lock_guard<std::mutex> guard(ids.lock);
    ids.cached = answer;
    ids.cachedFor = ::getpid();
    return *answer;
}

Token peerToken(pid_t pid, uid_t uid)
{
    std::function<Token(pid_t, uid_t)> resolver;
    {
        Identities &ids = identities();
        std::lock_guard<std::mutex> guard(ids.lock);
        resolver = ids.resolver;
    }
    if (resolver)
        return resolver(pid, uid);
    if (pid == ::getpid())
        return processToken();
    if (std::optional<Token> answer = askHost(pid, uid))
        return *answer;
    return byUid(uid);
}

std::optional<Token> effectiveToken(DWORD &error)
{
    if (t_impersonation.token)
    {
        if (t_impersonation.level < SecurityImpersonation)
        {
            error = ERROR_BAD_IMPERSONATION_LEVEL;
            return std::nullopt;
        }
        return t_impersonation.token;
    }
    return processToken();
}

void impersonate(Token token, SECURITY_IMPERSONATION_LEVEL level)
{
    t_impersonation.token = std::move(token);
    t_impersonation.level = level;
}

void setProcessTokenForTest(std::optional<Token> token)
{
    Identities &ids = identities();
    std::lock_guard<std::mutex> guard(ids.lock);
    ids.testToken = std::move(token);
}

void setPeerTokenResolverForTest(std::function<Token(pid_t, uid_t)> resolver)
{
    Identities &ids = identities();
    std::lock_guard<std::mutex> guard(ids.lock);
    ids.resolver = std::move(resolver);
}

} // namespace plat::win32

using namespace plat::win32;

HANDLE WINAPI GetCurrentThread()
{
    return reinterpret_cast<HANDLE>(static_cast<LONG_PTR>(-2));
}

BOOL WINAPI OpenProcessToken(HANDLE ProcessHandle, DWORD DesiredAccess, PHANDLE TokenHandle)
{
    if (ProcessHandle != INVALID_HANDLE_VALUE)
        return fail(ERROR_INVALID_HANDLE);
    return insertToken(std::make_shared<TokenObject>(processToken(), TokenPrimary, SecurityAnonymous),
                       TokenHandle);
}

BOOL WINAPI OpenThreadToken(HANDLE ThreadHandle, DWORD DesiredAccess, BOOL OpenAsSelf, PHANDLE TokenHandle)
{
    if (ThreadHandle != GetCurrentThread())
        return fail(ERROR_INVALID_HANDLE);
    if (!t_impersonation.token)
        return fail(ERROR_NO_TOKEN);
    return insertToken(
        std::make_shared<TokenObject>(*t_impersonation.token, TokenImpersonation, t_impersonation.level),
        TokenHandle);
}

BOOL WINAPI GetTokenInformation(HANDLE TokenHandle, TOKEN_INFORMATION_CLASS TokenInformationClass,
                                LPVOID TokenInformation, DWORD TokenInformationLength, PDWORD ReturnLength)
{
    auto token = referenceHandleAs<TokenObject>(TokenHandle);
    if (!token)
        return fail(ERROR_INVALID_HANDLE);
    switch (TokenInformationClass)
    {
    case TokenType: {
        TOKEN_TYPE type = token->type;
        return giveBack(&type, sizeof(type), TokenInformation, TokenInformationLength, ReturnLength);
    }
    case TokenImpersonationLevel: {
        if (token->type != TokenImpersonation)
            return fail(ERROR_INVALID_PARAMETER);
        SECURITY_IMPERSONATION_LEVEL level = token->level;
        return giveBack(&level, sizeof(level), TokenInformation, TokenInformationLength, ReturnLength);
    }
    case TokenElevation: {
        TOKEN_ELEVATION elevation{token->token.isElevated() ? 1u : 0u};
        return giveBack(&elevation, sizeof(elevation), TokenInformation, TokenInformationLength,
                        ReturnLength);
    }
    case TokenUser: {
        std::vector<BYTE> sid = binarySid(token->token.user());
        std::vector<BYTE> record(sizeof(TOKEN_USER) + sid.size());
        std::memcpy(record.data() + sizeof(TOKEN_USER), sid.data(), sid.size());
        if (ReturnLength)
            *ReturnLength = static_cast<DWORD>(record.size());
        if (!TokenInformation || TokenInformationLength < record.size())
            return fail(ERROR_INSUFFICIENT_BUFFER);
        std::memcpy(TokenInformation, record.data(), record.size());
        // The record points at the SID placed after it, in the caller's buffer.
        TOKEN_USER user{{static_cast<BYTE *>(TokenInformation) + sizeof(TOKEN_USER), 0}};
        std::memcpy(TokenInformation, &user, sizeof(user));
        return TRUE;
    }
    default:
        return fail(ERROR_INVALID_PARAMETER);
    }
}

BOOL WINAPI RevertToSelf()
{
    t_impersonation = Impersonation{};
    return TRUE;
}
