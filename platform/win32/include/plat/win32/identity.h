// Who this process is, and who its pipe clients are, as the machine's kernel host knows them.
//
// The host answers from the peer credentials of the process's connection and the service
// processes it registered; nothing the process says about itself counts. Without a host (no
// machine, or none booted) root is an elevated administrator and any other user a standard user,
// unless a test set the token.
#pragma once

#include "ntdef.h"
#include "plat/security.h"

#include <functional>
#include <optional>

#include <sys/types.h>

namespace plat::win32
{

// The process's token; asked of the host once and kept.
plat::security::Token processToken();

// The token of another process of the machine, known by the credentials the kernel gave for a
// socket's peer (its pid and effective uid): SYSTEM when the host started it as a service, else by
// its user. Without a host, by the uid alone.
plat::security::Token peerToken(pid_t pid, uid_t uid);

// What the calling thread acts as: its impersonation token, if any, else the process's. An
// impersonation at identification level or below cannot be acted with: nullopt and
// ERROR_BAD_IMPERSONATION_LEVEL.
std::optional<plat::security::Token> effectiveToken(DWORD &error);

// Seams for tests that run without a host. A set token replaces the host's answer for this
// process (nullopt: ask again); a resolver answers peerToken.
void setProcessTokenForTest(std::optional<plat::security::Token> token);
void setPeerTokenResolverForTest(std::function<plat::security::Token(pid_t, uid_t)> resolver);

} // namespace plat::win32
