// Security identifiers, security descriptors, access tokens and the access check, as plain values.
//
// A descriptor holds what an SDDL string says and nothing more: an owner, a group, a DACL and a
// SACL, each of which may be absent. A DACL that is absent or null (NO_ACCESS_CONTROL) lets everyone
// in; an empty DACL lets no one in beyond the owner's implicit READ_CONTROL and WRITE_DAC. The SACL is
// kept so that descriptors round-trip; nothing in it is enforced. Parsing is all or nothing: on any
// error the output is left as it was.
//
// Flag and attribute constants carry the values of their Windows counterparts, so that a
// Windows-named surface can pass them through unchanged.
#pragma once

#include "accessmask.h"
#include "ntdef.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace plat::security
{

// A SID of revision 1: a 48-bit identifier authority and up to 15 sub-authorities.
class Sid
{
  public:
    static constexpr size_t kMaxSubAuthorities = 15;
    static constexpr uint64_t kMaxAuthority = (uint64_t{1} << 48) - 1;

    Sid() = default; // S-1-0, which no token holds
    Sid(uint64_t authority, std::initializer_list<ULONG> subAuthorities);
    Sid(uint64_t authority, std::span<const ULONG> subAuthorities);

    // "S-1-5-32-544" or an SDDL alias ("BA"). STATUS_INVALID_SID if it is neither.
    static NTSTATUS parse(std::wstring_view text, Sid &out);
    // For SIDs spelled in code, where a malformed one is a programming error.
    static Sid literal(std::wstring_view text);

    BYTE revision() const
    {
        return 1;
    }
    uint64_t identifierAuthority() const
    {
        return authority_;
    }
    std::span<const ULONG> subAuthorities() const
    {
        return {sub_.data(), count_};
    }

    std::wstring toString() const; // always the "S-1-..." form
    std::wstring toSddl() const;   // the alias where there is one

    bool operator==(const Sid &other) const = default;

  private:
    uint64_t authority_ = 0;
    std::array<ULONG, kMaxSubAuthorities> sub_{}; // unused entries stay zero, so == compares values
    uint8_t count_ = 0;
};

enum class AceType : BYTE
{
    AccessAllowed = 0x00,
    AccessDenied = 0x01,
    MandatoryLabel = 0x11,
};

// ACE flags.
inline constexpr BYTE kAceObjectInherit = 0x01;
inline constexpr BYTE kAceContainerInherit = 0x02;
inline constexpr BYTE kAceNoPropagateInherit = 0x04;
inline constexpr BYTE kAceInheritOnly = 0x08;
inline constexpr BYTE kAceInherited = 0x10;
inline constexpr BYTE kAceSuccessfulAccess = 0x40;
inline constexpr BYTE kAceFailedAccess = 0x80;

// Mask bits of a mandatory-label ACE.
inline constexpr ACCESS_MASK kLabelNoWriteUp = 0x1;
inline constexpr ACCESS_MASK kLabelNoReadUp = 0x2;
inline constexpr ACCESS_MASK kLabelNoExecuteUp = 0x4;

struct Ace
{
    AceType type = AceType::AccessAllowed;
    BYTE flags = 0;
    ACCESS_MASK mask = 0;
    Sid sid;

    bool operator==(const Ace &other) const = default;
};

struct Acl
{
    bool isNull = false;              // NO_ACCESS_CONTROL: no list at all, so never any entries
    bool isProtected = false;         // P
    bool autoInherited = false;       // AI
    bool autoInheritRequired = false; // AR
    std::vector<Ace> aces;

    bool operator==(const Acl &other) const = default;
};

struct SecurityDescriptor
{
    std::optional<Sid> owner;
    std::optional<Sid> group;
    std::optional<Acl> dacl; // absent: everyone has full access, as with a null DACL
    std::optional<Acl> sacl;

    bool operator==(const SecurityDescriptor &other) const = default;
};

// Parses a whole SDDL string. Failures: STATUS_INVALID_SID (a bad SID or unknown alias),
// STATUS_INVALID_ACL (a bad ACL or ACE), STATUS_NOT_SUPPORTED (an ACE type other than A, D and, in
// the SACL, ML), STATUS_INVALID_PARAMETER (anything else). `why`, if given, receives a short
// explanation with the offset of the fault.
NTSTATUS parseSddl(std::wstring_view text, SecurityDescriptor &out, std::string *why = nullptr);

// Canonical SDDL: sections in the order O, G, D, S; aliases for SIDs that have one; rights as
// two-letter codes where they cover the mask exactly, else as hex.
std::wstring formatSddl(const SecurityDescriptor &descriptor);

// Token group attributes.
inline constexpr ULONG kGroupMandatory = 0x00000001;
inline constexpr ULONG kGroupEnabledByDefault = 0x00000002;
inline constexpr ULONG kGroupEnabled = 0x00000004;
inline constexpr ULONG kGroupOwner = 0x00000008;
inline constexpr ULONG kGroupUseForDenyOnly = 0x00000010;

struct TokenGroup
{
    Sid sid;
    ULONG attributes = 0;

    bool operator==(const TokenGroup &other) const = default;
};

// Who is asking: a user SID, which always counts as enabled, and groups that are enabled (they
// count for allow and deny ACEs) or deny-only (they count for deny ACEs alone).
class Token
{
  public:
    // A group may not be both enabled and deny-only.
    Token(Sid user, std::vector<TokenGroup> groups, bool elevated);

    // Local System: SY, in BA, WD and AU.
    static Token system();
    // An administrator's elevated token: BA, BU, WD, AU and IU.
    static Token elevatedAdministrator(const Sid &user);
    // A token that is not elevated: BU, WD, AU and IU; an administrator's also holds BA for deny
    // only, so that deny ACEs for administrators still apply to it.
    static Token standardUser(const Sid &user, bool memberOfAdministrators = false);

    const Sid &user() const
    {
        return user_;
    }
    const std::vector<TokenGroup> &groups() const
    {
        return groups_;
    }
    bool isElevated() const
    {
        return elevated_;
    }

    // The user or an enabled group: what allow ACEs and ownership look at.
    bool isMember(const Sid &sid) const;
    // Also deny-only groups: what deny ACEs look at.
    bool isMemberForDeny(const Sid &sid) const;

  private:
    Sid user_;
    std::vector<TokenGroup> groups_;
    bool elevated_ = false;
};

// The user SID a machine gives a Linux user: the built-in Administrator for root, an account of its
// own for every other uid.
Sid machineUserSid(uint32_t uid);

struct AccessCheckResult
{
    NTSTATUS status = STATUS_ACCESS_DENIED;
    ACCESS_MASK granted = 0; // zero unless status is STATUS_SUCCESS
};

// Files, devices and pipes.
inline constexpr GENERIC_MAPPING kFileGenericMapping = {FILE_GENERIC_READ, FILE_GENERIC_WRITE,
                                                        FILE_GENERIC_EXECUTE, FILE_ALL_ACCESS};

// Replaces the generic bits of a mask by the specific rights they stand for.
ACCESS_MASK mapGenericMask(ACCESS_MASK mask, const GENERIC_MAPPING &mapping);

// Whether `token` may open an object protected by `descriptor` with `desired` access (generic bits
// and MAXIMUM_ALLOWED allowed). On success `granted` is the mapped desired access, or with
// MAXIMUM_ALLOWED everything the DACL allows. Nothing requested at all is denied: an open that
// needs no access is the caller's decision, not the DACL's. ACCESS_SYSTEM_SECURITY needs a
// privilege that no token holds here: STATUS_PRIVILEGE_NOT_HELD.
AccessCheckResult accessCheck(const SecurityDescriptor &descriptor, const Token &token, ACCESS_MASK desired,
                              const GENERIC_MAPPING &mapping);

} // namespace plat::security
