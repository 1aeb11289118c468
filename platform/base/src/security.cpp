// SIDs as values, the tokens of the machine's identities, and the DACL walk of the access check.
#include "plat/fatal.h"
#include "plat/security.h"

#include <algorithm>

namespace plat::security
{
namespace
{

constexpr ACCESS_MASK kGenericBits = GENERIC_READ | GENERIC_WRITE | GENERIC_EXECUTE | GENERIC_ALL;
// What an ACE or a mapping can grant: never the pseudo-rights, never the privileged SACL right.
constexpr ACCESS_MASK kGrantable =
    ~static_cast<ACCESS_MASK>(kGenericBits | MAXIMUM_ALLOWED | ACCESS_SYSTEM_SECURITY);
// Lets an owner read and change the DACL whatever its entries say, unless an OWNER RIGHTS entry is
// present.
constexpr ACCESS_MASK kOwnerImplicit = READ_CONTROL | WRITE_DAC;
constexpr ULONG kGroupDefault = kGroupMandatory | kGroupEnabledByDefault | kGroupEnabled;

// S-1-3-4, the SID with the alias OW. accessCheck compares it with ACEs; it is not looked up among
// a token's groups.
const Sid &ownerRightsSid()
{
    static const Sid sid(3, {4});
    return sid;
}

std::vector<TokenGroup> groupsOf(std::initializer_list<const wchar_t *> aliases)
{
    std::vector<TokenGroup> groups;
    for (const wchar_t *alias : aliases)
        groups.push_back({Sid::literal(alias), kGroupDefault});
    return groups;
}

} // namespace

Sid::Sid(uint64_t authority, std::initializer_list<ULONG> subAuthorities)
    : Sid(authority, std::span<const ULONG>(subAuthorities.begin(), subAuthorities.size()))
{
}

// The count must be checked before the copy, because std::copy into sub_ has no bound of its own.
Sid::Sid(uint64_t authority, std::span<const ULONG> subAuthorities) : authority_(authority)
{
    PLAT_CHECK(authority <= kMaxAuthority, "SID authority %llu does not fit in 48 bits",
               static_cast<unsigned long long>(authority));
    PLAT_CHECK(subAuthorities.size() <= kMaxSubAuthorities, "a SID has at most %zu sub-authorities, not %zu",
               kMaxSubAuthorities, subAuthorities.size());
    std::copy(subAuthorities.begin(), subAuthorities.end(), sub_.begin());
    count_ = static_cast<uint8_t>(subAuthorities.size());
}

Token::Token(Sid user, std::vector<TokenGroup> groups, bool elevated)
    : user_(std::move(user)), groups_(std::move(groups)), elevated_(elevated)
{
    // The two membership tests rely on this: a group with both attributes would satisfy isMember
    // and so gain from allow entries despite being deny-only.
    for (const TokenGroup &group : groups_)
        PLAT_CHECK(!((group.attributes & kGroupEnabled) && (group.attributes & kGroupUseForDenyOnly)),
                   "token group %ls is both enabled and deny-only", group.sid.toString().c_str());
}

Token Token::system()
{
    return Token(Sid::literal(L"SY"), groupsOf({L"BA", L"WD", L"AU"}), true);
}

Token Token::elevatedAdministrator(const Sid &user)
{
    return Token(user, groupsOf({L"BA", L"BU", L"WD", L"AU", L"IU"}), true);
}

// For a member of Administrators, BA is added as deny-only: entries that deny BA still apply to
// this token, while entries that allow BA give it nothing.
Token Token::standardUser(const Sid &user, bool memberOfAdministrators)
{
    std::vector<TokenGroup> groups = groupsOf({L"BU", L"WD", L"AU", L"IU"});
    if (memberOfAdministrators)
        groups.push_back({Sid::literal(L"BA"), kGroupUseForDenyOnly});
    return Token(user, std::move(groups), false);
}

// Used for allow entries and for ownership. A group counts only while enabled; the user SID always
// counts.
bool Token::isMember(const Sid &sid) const
{
    if (sid == user_)
        return true;
    return std::any_of(groups_.begin(), groups_.end(), [&](const TokenGroup &group) {
        return group.sid == sid && (group.attributes & kGroupEnabled);
    });
}

// Wider than isMember, as deny-only groups count too. A group with neither attribute counts in
// neither test.
bool Token::isMemberForDeny(const Sid &sid) const
{
    if (sid == user_)
        return true;
    return std::any_of(groups_.begin(), groups_.end(), [&](const TokenGroup &group) {
        return group.sid == sid && (group.attributes & (kGroupEnabled | kGroupUseForDenyOnly));
    });
}

// Adds the specific rights for each generic bit and then clears the generic bits. With GenericRead
// mapped to 0x20019, GENERIC_READ | 0x2 becomes 0x2001B. MAXIMUM_ALLOWED passes through unchanged.
ACCESS_MASK mapGenericMask(ACCESS_MASK mask, const GENERIC_MAPPING &mapping)
{
    if (mask & GENERIC_READ)
        mask |= mapping.GenericRead;
    if (mask & GENERIC_WRITE)
        mask |= mapping.GenericWrite;
    if (mask & GENERIC_EXECUTE)
        mask |= mapping.GenericExecute;
    if (mask & GENERIC_ALL)
        mask |= mapping.GenericAll;
    return mask & ~kGenericBits;
}

AccessCheckResult accessCheck(const SecurityDescriptor &descriptor, const Token &token, ACCESS_MASK desired,
                              const GENERIC_MAPPING &mapping)
{
    ACCESS_MASK wanted = mapGenericMask(desired, mapping);
    const bool maximum = (wanted & MAXIMUM_ALLOWED) != 0;
    wanted &= ~MAXIMUM_ALLOWED;
    // Comes before the DACL is looked at, so even a null DACL does not grant this right.
    if (wanted & ACCESS_SYSTEM_SECURITY)
        return {STATUS_PRIVILEGE_NOT_HELD, 0};
    // Asking for nothing is denied, not trivially granted.
    if (!maximum && wanted == 0)
        return {STATUS_ACCESS_DENIED, 0};

    // A missing or null DACL grants what was asked. An empty DACL does not end here: it goes
    // through the loop and grants at most the owner's implicit rights.
    if (!descriptor.dacl || descriptor.dacl->isNull)
        return {STATUS_SUCCESS,
                maximum ? (mapGenericMask(mapping.GenericAll, mapping) & kGrantable) | wanted : wanted};

    const std::vector<Ace> &aces = descriptor.dacl->aces;
    // Inherit-only entries are meant for children and do not count on this object, not even for
    // the OWNER RIGHTS test below.
    auto effective = [](const Ace &ace) {
        return !(ace.flags & kAceInheritOnly) &&
               (ace.type == AceType::AccessAllowed || ace.type == AceType::AccessDenied);
    };
    // Uses isMember, so a deny-only group that owns the object does not make the token its owner.
    const bool owner = descriptor.owner && token.isMember(*descriptor.owner);
    // An OWNER RIGHTS entry replaces what the owner gets implicitly.
    const bool ownerRightsListed = std::any_of(aces.begin(), aces.end(), [&](const Ace &ace) {
        return effective(ace) && ace.sid == ownerRightsSid();
    });

    // Granted bits stay granted and denied bits stay denied: the first entry to decide a bit wins.
    ACCESS_MASK granted = owner && !ownerRightsListed ? kOwnerImplicit : 0;
    ACCESS_MASK denied = 0;
    for (const Ace &ace : aces)
    {
        if (!effective(ace))
            continue;
        const bool allow = ace.type == AceType::AccessAllowed;
        // An OWNER RIGHTS entry applies to whoever owns the object. Other SIDs use the narrow test
        // for allow and the wide one for deny.
        const bool applies = ace.sid == ownerRightsSid() ? owner
                             : allow                     ? token.isMember(ace.sid)
                                                         : token.isMemberForDeny(ace.sid);
        if (!applies)
            continue;
        // Entry order matters from here on. Deny 0x2 followed by allow 0x3 grants 0x1; in the
        // reverse order 0x3 is granted and the deny comes too late.
        const ACCESS_MASK mask = mapGenericMask(ace.mask, mapping) & kGrantable;
        if (allow)
            granted |= mask & ~denied;
        else
            denied |= mask & ~granted;
    }

    // Rights named next to MAXIMUM_ALLOWED must still be granted in full; a bit that no entry
    // mentions is missing from granted and so refused.
    if ((wanted & ~granted) != 0 || (maximum && granted == 0))
        return {STATUS_ACCESS_DENIED, 0};
    return {STATUS_SUCCESS, maximum ? granted : wanted};
}

// The same uid must give the same SID each time, so changing the fixed numbers would stop existing
// descriptors from matching their users. Uid 0 gets RID 500 and uid 1000 gets RID 2000.
Sid machineUserSid(uint32_t uid)
{
    // One machine-wide domain part; the RID is the built-in Administrator for root.
    ULONG rid = uid == 0 ? 500 : 1000 + static_cast<ULONG>(uid);
    return Sid(5, {21, 2842164317u, 1840617350u, 3541928126u, rid});
}

} // namespace plat::security
