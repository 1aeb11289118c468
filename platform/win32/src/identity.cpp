// The process's token (asked of the kernel host), the tokens of pipe clients, and the threads'
// impersonation of them.
#include "plat/win32/identity.h"

#include "device_link.h"
#include "identity_internal.h"
#include "machine_config.h"
#include "sid_bytes.h"

#include "winbase_io.h"
#include "winbase_security.h"
#include "winbase_sid.h"

#include "plat/immortal.h"
#include "plat/wstr.h"

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <map>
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

// The privileges a kind of token holds, by the numbers LookupPrivilegeValueW gives.
struct Privilege
{
    const wchar_t *name;
    DWORD luid;
    bool everyone; // standard users hold it too
    bool enabledByDefault;
};
constexpr Privilege kPrivileges[] = {
    {SE_SECURITY_NAME, 8, false, false},     {SE_BACKUP_NAME, 17, false, false},
    {SE_RESTORE_NAME, 18, false, false},     {SE_SHUTDOWN_NAME, 19, true, false},
    {SE_CHANGE_NOTIFY_NAME, 23, true, true}, {SE_MANAGE_VOLUME_NAME, 28, false, false},
};

const Privilege *privilegeByLuid(const LUID &luid)
{
    for (const Privilege &p : kPrivileges)
        if (luid.HighPart == 0 && luid.LowPart == p.luid)
            return &p;
    return nullptr;
}

// machine.json's "shutdown": "privilege-withheld" takes the restart right from everyone but SYSTEM,
// as a policy that grants it to no user would.
bool shutdownWithheld()
{
    nlohmann::json config = machineConfig();
    return config.is_object() && config.contains("shutdown") && config["shutdown"] == "privilege-withheld";
}

bool holds(const Token &token, const Privilege &p)
{
    const bool system = token.user() == Sid::literal(L"SY");
    if (p.name == std::wstring_view(SE_SHUTDOWN_NAME) && !system && shutdownWithheld())
        return false;
    return p.everyone || token.isElevated() || system;
}

// Which privileges are enabled: one state for the process's token, one per impersonation token.
struct PrivilegeState
{
    std::mutex lock;
    std::map<DWORD, bool> enabled; // by LUID; absent: the default
    bool isEnabled(const Privilege &p) const
    {
        auto it = enabled.find(p.luid);
        return it == enabled.end() ? p.enabledByDefault : it->second;
    }
};

class TokenObject : public Object
{
  public:
    TokenObject(Token token, TOKEN_TYPE type, SECURITY_IMPERSONATION_LEVEL level, ACCESS_MASK access,
                std::shared_ptr<PrivilegeState> privileges)
        : token(std::move(token)), type(type), level(level), access(access), privileges(std::move(privileges))
    {
    }
    const Token token;
    const TOKEN_TYPE type;
    const SECURITY_IMPERSONATION_LEVEL level;
    const ACCESS_MASK access;
    const std::shared_ptr<PrivilegeState> privileges;
};

std::shared_ptr<PrivilegeState> processPrivileges()
{
    static auto &state = plat::immortal<std::shared_ptr<PrivilegeState>>();
    static std::once_flag once;
    std::call_once(once, [] { state = std::make_shared<PrivilegeState>(); });
    return state;
}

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

bool processPrivilegeEnabled(const wchar_t *name)
{
    for (const Privilege &p : kPrivileges)
        if (plat::equalsNoCase(name, p.name))
        {
            std::shared_ptr<PrivilegeState> state = processPrivileges();
            std::lock_guard<std::mutex> guard(state->lock);
            return holds(processToken(), p) && state->isEnabled(p);
        }
    return false;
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
    return insertToken(std::make_shared<TokenObject>(processToken(), TokenPrimary, SecurityAnonymous,
                                                     DesiredAccess, processPrivileges()),
                       TokenHandle);
}

BOOL WINAPI OpenThreadToken(HANDLE ThreadHandle, DWORD DesiredAccess, BOOL OpenAsSelf, PHANDLE TokenHandle)
{
    if (ThreadHandle != GetCurrentThread())
        return fail(ERROR_INVALID_HANDLE);
    if (!t_impersonation.token)
        return fail(ERROR_NO_TOKEN);
    return insertToken(std::make_shared<TokenObject>(*t_impersonation.token, TokenImpersonation,
                                                     t_impersonation.level, DesiredAccess,
                                                     std::make_shared<PrivilegeState>()),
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
        std::vector<BYTE> sid = sidBytes(token->token.user());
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
    case TokenGroups: {
        // The records first, then each SID they point at.
        const auto &groups = token->token.groups();
        const size_t head =
            offsetof(TOKEN_GROUPS, Groups) + std::max<size_t>(groups.size(), 1) * sizeof(SID_AND_ATTRIBUTES);
        std::vector<std::vector<BYTE>> sids;
        size_t size = head;
        for (const auto &group : groups)
        {
            sids.push_back(sidBytes(group.sid));
            size += sids.back().size();
        }
        if (ReturnLength)
            *ReturnLength = static_cast<DWORD>(size);
        if (!TokenInformation || TokenInformationLength < size)
            return fail(ERROR_INSUFFICIENT_BUFFER);
        BYTE *out = static_cast<BYTE *>(TokenInformation);
        std::memset(out, 0, head);
        auto *record = static_cast<TOKEN_GROUPS *>(TokenInformation);
        record->GroupCount = static_cast<DWORD>(groups.size());
        size_t at = head;
        for (size_t i = 0; i < groups.size(); ++i)
        {
            std::memcpy(out + at, sids[i].data(), sids[i].size());
            SID_AND_ATTRIBUTES entry{out + at, groups[i].attributes};
            std::memcpy(out + offsetof(TOKEN_GROUPS, Groups) + i * sizeof(entry), &entry, sizeof(entry));
            at += sids[i].size();
        }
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

BOOL WINAPI LookupPrivilegeValueW(LPCWSTR lpSystemName, LPCWSTR lpName, PLUID lpLuid)
{
    if (!lpName || !lpLuid)
        return fail(ERROR_INVALID_PARAMETER);
    if (lpSystemName && *lpSystemName)
        return fail(ERROR_INVALID_PARAMETER); // other machines cannot be asked
    for (const Privilege &p : kPrivileges)
        if (plat::equalsNoCase(lpName, p.name))
        {
            *lpLuid = {p.luid, 0};
            return TRUE;
        }
    return fail(ERROR_NO_SUCH_PRIVILEGE);
}

BOOL WINAPI AdjustTokenPrivileges(HANDLE TokenHandle, BOOL DisableAllPrivileges, PTOKEN_PRIVILEGES NewState,
                                  DWORD BufferLength, PTOKEN_PRIVILEGES PreviousState, PDWORD ReturnLength)
{
    auto token = referenceHandleAs<TokenObject>(TokenHandle);
    if (!token)
        return fail(ERROR_INVALID_HANDLE);
    if (!(token->access & TOKEN_ADJUST_PRIVILEGES))
        return fail(ERROR_ACCESS_DENIED);
    if (!DisableAllPrivileges && !NewState)
        return fail(ERROR_INVALID_PARAMETER);
    PrivilegeState &state = *token->privileges;
    std::lock_guard<std::mutex> guard(state.lock);
    // What changes, and to what; checked whole before anything is changed.
    std::vector<std::pair<const Privilege *, bool>> changes;
    bool allAssigned = true;
    if (DisableAllPrivileges)
    {
        for (const Privilege &p : kPrivileges)
            if (holds(token->token, p))
                changes.push_back({&p, false});
    }
    else
        for (DWORD i = 0; i < NewState->PrivilegeCount; ++i)
        {
            const Privilege *p = privilegeByLuid(NewState->Privileges[i].Luid);
            if (!p || !holds(token->token, *p))
            {
                allAssigned = false;
                continue;
            }
            changes.push_back({p, (NewState->Privileges[i].Attributes & SE_PRIVILEGE_ENABLED) != 0});
        }
    std::vector<LUID_AND_ATTRIBUTES> previous;
    for (auto [p, enable] : changes)
        if (state.isEnabled(*p) != enable)
            previous.push_back({{p->luid, 0}, state.isEnabled(*p) ? DWORD(SE_PRIVILEGE_ENABLED) : 0u});
    if (PreviousState)
    {
        const DWORD size =
            static_cast<DWORD>(offsetof(TOKEN_PRIVILEGES, Privileges) +
                               std::max<size_t>(previous.size(), 1) * sizeof(LUID_AND_ATTRIBUTES));
        if (ReturnLength)
            *ReturnLength = size;
        if (BufferLength < size)
            return fail(ERROR_INSUFFICIENT_BUFFER);
        PreviousState->PrivilegeCount = static_cast<DWORD>(previous.size());
        if (!previous.empty())
            std::memcpy(PreviousState->Privileges, previous.data(),
                        previous.size() * sizeof(LUID_AND_ATTRIBUTES));
    }
    for (auto [p, enable] : changes)
        state.enabled[p->luid] = enable;
    SetLastError(allAssigned ? ERROR_SUCCESS : ERROR_NOT_ALL_ASSIGNED);
    return TRUE;
}
