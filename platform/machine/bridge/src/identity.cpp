// Who a process is: the asking process's own token, or another's by the credentials the kernel
// gave for a socket's peer (a pipe server asking about its client).
#include "internal.h"

#include "plat/wstr.h"

#include <cstring>

namespace plat::bridge
{

bool Connection::answerIdentity(const wire::FrameHeader &header, std::span<const char> body)
{
    wire::Identity ask;
    if (body.size() != sizeof(ask))
        return false;
    std::memcpy(&ask, body.data(), sizeof(ask));
    std::optional<plat::security::Token> answer;
    if (ask.pid == 0)
        answer = token;
    else if (ask.pid > 0)
        answer = server->identify(PeerIdentity{ask.pid, ask.uid, 0});

    wire::IdentityReply reply{STATUS_SUCCESS, 0, 0, 0};
    std::string sid;
    if (!answer)
        reply.status = STATUS_INVALID_PARAMETER;
    else
    {
        static const plat::security::Sid system = plat::security::Sid::literal(L"SY");
        reply.kind = static_cast<uint32_t>(answer->user() == system ? wire::TokenKind::System
                                           : answer->isElevated()   ? wire::TokenKind::Administrator
                                                                    : wire::TokenKind::StandardUser);
        sid = plat::wideToUtf8(answer->user().toString());
        reply.sidBytes = static_cast<uint32_t>(sid.size());
    }
    std::span<const char> parts[] = {{reinterpret_cast<const char *>(&reply), sizeof(reply)},
                                     {sid.data(), sid.size()}};
    send(wire::Type::IdentityReply, 0, header.request, parts);
    return true;
}

} // namespace plat::bridge
