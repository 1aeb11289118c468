// SDDL text: SID strings and aliases, whole descriptor strings, and the canonical form written back.
//
// The parser errs on the side of refusing: codes are upper case, an ACE carries object GUIDs only if
// it is an object ACE (which we refuse), A and D belong to the DACL and ML to the SACL, a number
// with a leading zero is neither octal nor decimal, and an empty string is not a descriptor.
// Whitespace may stand around sections, flags, entries and each field of an entry, never inside a
// token.
#include "plat/fatal.h"
#include "plat/security.h"

#include <cstdio>
#include <cwchar>

namespace plat::security
{
namespace
{

// Parsing and writing share this table: parseSidString turns a name into its SID text, and
// Sid::toSddl searches the other way round.
struct Alias
{
    const wchar_t *name;
    // Must be spelled exactly as Sid::toString writes it (decimal, no padding), because toSddl
    // compares the texts. A different spelling would still parse, but the alias would no longer be
    // written back.
    const wchar_t *sid;
};

constexpr Alias kAliases[] = {
    {L"SY", L"S-1-5-18"},     {L"BA", L"S-1-5-32-544"}, {L"BU", L"S-1-5-32-545"}, {L"AU", L"S-1-5-11"},
    {L"WD", L"S-1-1-0"},      {L"LS", L"S-1-5-19"},     {L"NS", L"S-1-5-20"},     {L"IU", L"S-1-5-4"},
    {L"SU", L"S-1-5-6"},      {L"AN", L"S-1-5-7"},      {L"CO", L"S-1-3-0"},      {L"OW", L"S-1-3-4"},
    {L"PU", L"S-1-5-32-547"}, {L"RC", L"S-1-5-12"},     {L"LW", L"S-1-16-4096"},  {L"ME", L"S-1-16-8192"},
    {L"HI", L"S-1-16-12288"}, {L"SI", L"S-1-16-16384"}, {L"BG", L"S-1-5-32-546"},
};

// The authority in S-1-16-x. Parser::entry demands it of the SID in an ML entry, and the aliases
// LW, ME, HI and SI satisfy it.
constexpr uint64_t kMandatoryLabelAuthority = 16;

// Serves access rights and ACE flags alike. The same two letters may mean different things by
// position: FA is a right in one table and a flag in another, and WD is a right here but a SID
// among the aliases. Each lookup must therefore name the table for its field.
struct Code
{
    // Exactly two characters long: the parser cuts the flag and rights fields into pairs before
    // looking them up, so a longer or shorter name would never match.
    const wchar_t *name;
    ACCESS_MASK value;
};

// Codes that stand for a combination; written back only where one matches a mask exactly, the
// first that does (KX is the same mask as KR, so it is read but never written).
constexpr Code kCombinedRights[] = {
    {L"FA", FILE_ALL_ACCESS},    {L"FR", FILE_GENERIC_READ},
    {L"FW", FILE_GENERIC_WRITE}, {L"FX", FILE_GENERIC_EXECUTE},
    {L"KA", KEY_ALL_ACCESS},     {L"KR", KEY_READ},
    {L"KW", KEY_WRITE},          {L"KX", KEY_EXECUTE},
};

// Codes for single bits, in the order they are written back.
constexpr Code kBitRights[] = {
    {L"GA", GENERIC_ALL}, {L"GR", GENERIC_READ}, {L"GW", GENERIC_WRITE}, {L"GX", GENERIC_EXECUTE},
    {L"CC", 0x0001},      {L"DC", 0x0002},       {L"LC", 0x0004},        {L"SW", 0x0008},
    {L"RP", 0x0010},      {L"WP", 0x0020},       {L"DT", 0x0040},        {L"LO", 0x0080},
    {L"CR", 0x0100},      {L"SD", DELETE},       {L"RC", READ_CONTROL},  {L"WD", WRITE_DAC},
    {L"WO", WRITE_OWNER},
};

// Kept apart from the other rights so that formatMask can choose by ACE type which names a mask is
// written with.
constexpr Code kLabelRights[] = {
    {L"NW", kLabelNoWriteUp},
    {L"NR", kLabelNoReadUp},
    {L"NX", kLabelNoExecuteUp},
};

// The order here is the order in which formatAce writes the flags, whatever order they were read
// in: "CIOI" comes back as "OICI".
constexpr Code kAceFlags[] = {
    {L"OI", kAceObjectInherit}, {L"CI", kAceContainerInherit}, {L"NP", kAceNoPropagateInherit},
    {L"IO", kAceInheritOnly},   {L"ID", kAceInherited},        {L"SA", kAceSuccessfulAccess},
    {L"FA", kAceFailedAccess},
};

// Windows knows these; we do not evaluate them, so refusing beats silently dropping them.
constexpr const wchar_t *kUnsupportedAceTypes[] = {L"OA", L"OD", L"AU", L"AL", L"OU", L"OL", L"XA",
                                                   L"XD", L"ZA", L"XU", L"RA", L"SP", L"SR"};

bool isSpace(wchar_t c)
{
    return c == L' ' || c == L'\t' || c == L'\r' || c == L'\n';
}

std::wstring_view trim(std::wstring_view s)
{
    while (!s.empty() && isSpace(s.front()))
        s.remove_prefix(1);
    while (!s.empty() && isSpace(s.back()))
        s.remove_suffix(1);
    return s;
}

bool isDecimal(wchar_t c)
{
    return c >= L'0' && c <= L'9';
}

// Returns -1 for a character that is no hex digit. Both cases are taken, unlike in the two-letter
// codes.
int hexValue(wchar_t c)
{
    if (c >= L'0' && c <= L'9')
        return c - L'0';
    if (c >= L'a' && c <= L'f')
        return c - L'a' + 10;
    if (c >= L'A' && c <= L'F')
        return c - L'A' + 10;
    return -1;
}

// Digits only, no sign, at most `limit`.
std::optional<uint64_t> parseDecimal(std::wstring_view s, uint64_t limit)
{
    // Without this test an empty token, such as the last part of "S-1-5-", would pass as zero.
    if (s.empty())
        return std::nullopt;
    uint64_t value = 0;
    for (wchar_t c : s)
    {
        if (!isDecimal(c))
            return std::nullopt;
        value = value * 10 + static_cast<uint64_t>(c - L'0');
        // Checking after each digit keeps value at or below limit before the next multiplication,
        // so the 64-bit arithmetic cannot wrap for the 32-bit and 48-bit limits used here. A limit
        // near the top of uint64_t would break that.
        if (value > limit)
            return std::nullopt;
    }
    return value;
}

// "0x" and at least one hex digit, at most `limit`.
std::optional<uint64_t> parseHex(std::wstring_view s, uint64_t limit)
{
    // Fewer than three characters cannot hold the prefix and a digit, so a bare "0x" is refused;
    // the size test also has to come before s[0] and s[1] are read.
    if (s.size() < 3 || s[0] != L'0' || (s[1] != L'x' && s[1] != L'X'))
        return std::nullopt;
    uint64_t value = 0;
    for (wchar_t c : s.substr(2))
    {
        int digit = hexValue(c);
        if (digit < 0)
            return std::nullopt;
        value = value * 16 + static_cast<uint64_t>(digit);
        if (value > limit)
            return std::nullopt;
    }
    return value;
}

// Exact, case-sensitive search. The result points into the static table, so it stays valid; null
// means the name is not in this table.
template <size_t N> const Code *findCode(const Code (&table)[N], std::wstring_view name)
{
    for (const Code &code : table)
        if (name == code.name)
            return &code;
    return nullptr;
}

// For messages only: anything outside printable ASCII becomes '?', so text from the input cannot
// put control characters into an error string.
std::string narrow(std::wstring_view s)
{
    std::string out;
    for (wchar_t c : s)
        out += (c >= 0x20 && c < 0x7f) ? static_cast<char>(c) : '?';
    return out;
}

// Takes an alias or the S-1-... form and writes out only on success. It does not trim, so callers
// must strip surrounding blanks first. An alias calls the function once more with its table text,
// which starts with "S-" and so matches no alias again.
NTSTATUS parseSidString(std::wstring_view text, Sid &out)
{
    for (const Alias &alias : kAliases)
        if (text == alias.name)
            return parseSidString(alias.sid, out);

    if (text.size() < 2 || text[0] != L'S' || text[1] != L'-')
        return STATUS_INVALID_SID;
    // Splitting keeps empty parts, so a doubled or trailing dash reaches the number parser and is
    // refused there. "S-1-5-32-544" gives "1", "5", "32", "544".
    std::vector<std::wstring_view> parts;
    std::wstring_view rest = text.substr(2);
    while (true)
    {
        size_t dash = rest.find(L'-');
        // With no dash left, dash is npos and substr returns the whole remainder, so the last part
        // is stored before the loop ends.
        parts.push_back(rest.substr(0, dash));
        if (dash == std::wstring_view::npos)
            break;
        rest.remove_prefix(dash + 1);
    }
    // Revision and authority, then the sub-authorities.
    if (parts.size() < 2 || parts.size() - 2 > Sid::kMaxSubAuthorities || parts[0] != L"1")
        return STATUS_INVALID_SID;
    // Decimal is tried first; a hex authority fails at its 'x' and goes to parseHex. Both forms
    // are needed because Sid::toString writes authorities of 2^32 and above in hex.
    std::optional<uint64_t> authority = parseDecimal(parts[1], Sid::kMaxAuthority);
    if (!authority)
        authority = parseHex(parts[1], Sid::kMaxAuthority);
    if (!authority)
        return STATUS_INVALID_SID;

    std::vector<ULONG> subs;
    // The loop may run zero times: "S-1-5" is accepted as a SID without sub-authorities. The count
    // was checked above, which the Sid constructor requires.
    for (size_t i = 2; i < parts.size(); ++i)
    {
        std::optional<uint64_t> sub = parseDecimal(parts[i], MAXULONG);
        if (!sub)
            return STATUS_INVALID_SID;
        subs.push_back(static_cast<ULONG>(*sub));
    }
    out = Sid(*authority, std::span<const ULONG>(subs));
    return STATUS_SUCCESS;
}

// Picks one of three forms: a single combined code, a run of bit codes, or hex. For an ordinary
// ACE, 0x3 becomes "CCDC", while FILE_GENERIC_READ becomes "FR" and is not spelled out bit by bit.
std::wstring formatMask(ACCESS_MASK mask, bool label)
{
    if (!label)
        for (const Code &code : kCombinedRights)
            if (mask == code.value)
                return code.name;
    std::wstring out;
    ACCESS_MASK left = mask;
    // Takes a code only when all its bits are still in left, then removes them, so no bit is
    // written twice.
    auto take = [&](const Code &code) {
        if ((left & code.value) == code.value)
        {
            out += code.name;
            left &= ~code.value;
        }
    };
    if (label)
        for (const Code &code : kLabelRights)
            take(code);
    else
        for (const Code &code : kBitRights)
            take(code);
    // If even one bit has no code, the names gathered so far are dropped and the whole mask is
    // written in hex: 0x201 gives "0x201", not "CC" plus a remainder. Zero also goes this way,
    // since an empty field would be refused as missing rights when read back.
    if (left != 0 || mask == 0)
    {
        wchar_t hex[16];
        std::swprintf(hex, 16, L"0x%x", static_cast<unsigned>(mask));
        return hex;
    }
    return out;
}

// Writes the six fields that Parser::entry expects, for example "(A;OICI;FA;;;SY)". A type or flag
// without a code ends in violation instead of being left out, because the text would then describe
// a different ACE.
std::wstring formatAce(const Ace &ace)
{
    std::wstring out = L"(";
    switch (ace.type)
    {
    case AceType::AccessAllowed:
        out += L"A";
        break;
    case AceType::AccessDenied:
        out += L"D";
        break;
    case AceType::MandatoryLabel:
        out += L"ML";
        break;
    default:
        violation("an ACE of type %u has no SDDL form", static_cast<unsigned>(ace.type));
    }
    out += L';';
    // Tracks the bits not yet written, so that the check after the loop can catch a flag missing
    // from kAceFlags.
    BYTE flagsLeft = ace.flags;
    for (const Code &flag : kAceFlags)
        if (ace.flags & flag.value)
        {
            out += flag.name;
            flagsLeft &= static_cast<BYTE>(~flag.value);
        }
    PLAT_CHECK(flagsLeft == 0, "ACE flags 0x%x have no SDDL form", static_cast<unsigned>(flagsLeft));
    out += L';';
    out += formatMask(ace.mask, ace.type == AceType::MandatoryLabel);
    // Closes the rights field and leaves the two object GUID fields empty, as the parser demands.
    out += L";;;";
    out += ace.sid.toSddl();
    out += L')';
    return out;
}

// Flags come before entries because the parser stops looking for flags at the first parenthesis.
// An ACL with neither gives an empty string, so "D:" alone is an empty DACL, which differs from
// the null one written as NO_ACCESS_CONTROL.
std::wstring formatAcl(const Acl &acl)
{
    std::wstring out;
    if (acl.isProtected)
        out += L"P";
    if (acl.autoInherited)
        out += L"AI";
    if (acl.autoInheritRequired)
        out += L"AR";
    if (acl.isNull)
        out += L"NO_ACCESS_CONTROL";
    for (const Ace &ace : acl.aces)
        out += formatAce(ace);
    return out;
}

// One pass over the text with pos_ as the cursor. descriptor() hands each section to sidSection or
// aclSection, which leave pos_ at the next section or the end. The object keeps only a view, so
// the text must outlive it, and it is meant for a single call of descriptor().
class Parser
{
  public:
    Parser(std::wstring_view text, std::string *why) : text_(text), why_(why)
    {
    }

    // Sections may come in any order but only once each. sd is filled as sections succeed, so
    // after a failure it may be half filled; parseSddl passes a local one for that reason.
    NTSTATUS descriptor(SecurityDescriptor &sd)
    {
        skipSpace();
        if (pos_ == text_.size())
            return fail(STATUS_INVALID_PARAMETER, "an empty string is no security descriptor");
        // Needed because an optional that already holds a value would otherwise be silently
        // overwritten by a second section of the same kind.
        bool seen[4] = {};
        while (pos_ < text_.size())
        {
            if (!atSection(pos_))
                return fail(STATUS_INVALID_PARAMETER, "expected O:, G:, D: or S:");
            const wchar_t letter = text_[pos_];
            // atSection has already limited the letter to these four, so the last branch can only
            // be S.
            const int index = letter == L'O' ? 0 : letter == L'G' ? 1 : letter == L'D' ? 2 : 3;
            if (seen[index])
                return fail(STATUS_INVALID_PARAMETER, "a section appears twice");
            seen[index] = true;
            pos_ += 2;
            NTSTATUS status = STATUS_SUCCESS;
            switch (letter)
            {
            case L'O':
                status = sidSection(sd.owner);
                break;
            case L'G':
                status = sidSection(sd.group);
                break;
            case L'D':
                status = aclSection(sd.dacl, false);
                break;
            default:
                status = aclSection(sd.sacl, true);
                break;
            }
            if (!NT_SUCCESS(status))
                return status;
            skipSpace();
        }
        return STATUS_SUCCESS;
    }

  private:
    // A section letter counts only with its colon directly after it. That is how the S that starts
    // "S-1-5-18" or "SY" is told apart from the start of a SACL.
    bool atSection(size_t at) const
    {
        if (at + 1 >= text_.size() || text_[at + 1] != L':')
            return false;
        const wchar_t c = text_[at];
        return c == L'O' || c == L'G' || c == L'D' || c == L'S';
    }

    void skipSpace()
    {
        while (pos_ < text_.size() && isSpace(text_[pos_]))
            ++pos_;
    }

    // Moves pos_ only on a match. Near the end substr returns a shorter view, which simply
    // compares unequal.
    bool consume(std::wstring_view token)
    {
        if (text_.substr(pos_, token.size()) != token)
            return false;
        pos_ += token.size();
        return true;
    }

    // Reports at the cursor. Once pos_ has moved past the faulty text, use failAt with a saved
    // offset.
    NTSTATUS fail(NTSTATUS status, const std::string &what, std::wstring_view culprit = {})
    {
        return failAt(pos_, status, what, culprit);
    }

    // Returns the status it was given so that callers can report and leave in one statement. The
    // offset counts wide characters from the start of the whole text, and why may be null if the
    // caller wants no message.
    NTSTATUS failAt(size_t at, NTSTATUS status, const std::string &what, std::wstring_view culprit = {})
    {
        if (why_)
        {
            *why_ = what;
            if (!culprit.empty())
                *why_ += " \"" + narrow(culprit) + "\"";
            *why_ += " at offset " + std::to_string(at);
        }
        return status;
    }

    // A SID runs up to the next section; an alias such as SY may be followed directly by "S:".
    NTSTATUS sidSection(std::optional<Sid> &sid)
    {
        const size_t start = pos_;
        size_t end = start;
        // Looks for the next section header, not for the end of a SID. In "O:SYS:" the scan starts
        // at "SYS:", passes S and Y because no colon follows them, and stops at the second S,
        // leaving "SY".
        while (end < text_.size() && !atSection(end))
            ++end;
        pos_ = end;
        std::wstring_view token = trim(text_.substr(start, end - start));
        Sid parsed;
        if (!NT_SUCCESS(parseSidString(token, parsed)))
            return failAt(start, STATUS_INVALID_SID, token.empty() ? "missing SID" : "bad SID", token);
        sid = parsed;
        return STATUS_SUCCESS;
    }

    // Reads flags, then entries, then insists on a new section or the end. result is set only when
    // all of that holds. "D:" alone yields an ACL with no entries, not a missing one.
    NTSTATUS aclSection(std::optional<Acl> &result, bool sacl)
    {
        Acl acl;
        while (true)
        {
            // Runs before each flag and once more before the loop breaks, so the entry loop below
            // starts on a non-blank character.
            skipSpace();
            if (consume(L"NO_ACCESS_CONTROL"))
                acl.isNull = true;
            else if (consume(L"AI"))
                acl.autoInherited = true;
            else if (consume(L"AR"))
                acl.autoInheritRequired = true;
            else if (consume(L"P"))
                acl.isProtected = true;
            else
                break;
        }
        while (pos_ < text_.size() && text_[pos_] == L'(')
        {
            Ace ace;
            NTSTATUS status = entry(ace, sacl);
            if (!NT_SUCCESS(status))
                return status;
            acl.aces.push_back(ace);
            skipSpace();
        }
        // Also catches a flag placed after the entries, as in "D:(A;;FA;;;SY)P", and an unknown
        // flag, since both loops stop without consuming it.
        if (pos_ < text_.size() && !atSection(pos_))
            return fail(STATUS_INVALID_ACL, "unexpected text", text_.substr(pos_, 1));
        // A null ACL grants access without looking at entries (see accessCheck), so entries beside
        // it would have no effect; the combination is refused.
        if (acl.isNull && !acl.aces.empty())
            return fail(STATUS_INVALID_ACL, "NO_ACCESS_CONTROL cannot have entries");
        result = std::move(acl);
        return STATUS_SUCCESS;
    }

    // Expects pos_ on the opening parenthesis. The offset saved in open serves most messages
    // below, because pos_ is moved past the closing parenthesis before the fields are examined.
    NTSTATUS entry(Ace &ace, bool sacl)
    {
        const size_t open = pos_++;
        size_t close = pos_;
        while (close < text_.size() && text_[close] != L')')
        {
            if (text_[close] == L'(')
                return failAt(close, STATUS_INVALID_ACL, "unbalanced parentheses");
            ++close;
        }
        if (close == text_.size())
            return failAt(open, STATUS_INVALID_ACL, "unbalanced parentheses");
        std::wstring_view body = text_.substr(pos_, close - pos_);
        pos_ = close + 1;

        // Five semicolons make six fields, empty ones included: "A;OICI;FA;;;SY" gives type,
        // flags, rights, two empty GUID fields and the SID. Each is trimmed on its own.
        std::vector<std::wstring_view> fields;
        while (true)
        {
            size_t semicolon = body.find(L';');
            fields.push_back(trim(body.substr(0, semicolon)));
            if (semicolon == std::wstring_view::npos)
                break;
            body.remove_prefix(semicolon + 1);
        }
        if (fields.size() != 6)
            return failAt(open, STATUS_INVALID_ACL, "an ACE has six fields");

        const std::wstring_view type = fields[0];
        if (type == L"A")
            ace.type = AceType::AccessAllowed;
        else if (type == L"D")
            ace.type = AceType::AccessDenied;
        else if (type == L"ML")
            ace.type = AceType::MandatoryLabel;
        else
        {
            // A known but unsupported type returns STATUS_NOT_SUPPORTED and an unknown one
            // STATUS_INVALID_ACL, so the caller can tell the two apart.
            for (const wchar_t *unsupported : kUnsupportedAceTypes)
                if (type == unsupported)
                    return failAt(open, STATUS_NOT_SUPPORTED, "unsupported ACE type", type);
            return failAt(open, STATUS_INVALID_ACL, "unknown ACE type", type);
        }
        // One comparison covers both mistakes: A or D in the SACL, and ML in the DACL.
        if ((ace.type == AceType::MandatoryLabel) != sacl)
            return failAt(open, STATUS_INVALID_ACL,
                          sacl ? "the SACL holds only ML entries" : "ML belongs in the SACL");

        if (fields[1].size() % 2 != 0)
            return failAt(open, STATUS_INVALID_ACL, "unknown ACE flags", fields[1]);
        // An empty field is allowed and sets no flags. A repeated flag is harmless, as the bits
        // are ORed together.
        for (size_t i = 0; i < fields[1].size(); i += 2)
        {
            const Code *flag = findCode(kAceFlags, fields[1].substr(i, 2));
            if (!flag)
                return failAt(open, STATUS_INVALID_ACL, "unknown ACE flag", fields[1].substr(i, 2));
            ace.flags |= static_cast<BYTE>(flag->value);
        }

        NTSTATUS status = rights(fields[2], open, ace.mask);
        if (!NT_SUCCESS(status))
            return status;

        if (!fields[3].empty() || !fields[4].empty())
            return failAt(open, STATUS_INVALID_ACL, "object types belong to object ACEs");

        if (!NT_SUCCESS(parseSidString(fields[5], ace.sid)))
            return failAt(open, STATUS_INVALID_SID, fields[5].empty() ? "missing SID" : "bad SID", fields[5]);
        // Only the shape S-1-16-x with exactly one sub-authority is checked; x need not be one of
        // the levels that have an alias.
        if (ace.type == AceType::MandatoryLabel &&
            (ace.sid.identifierAuthority() != kMandatoryLabelAuthority ||
             ace.sid.subAuthorities().size() != 1))
            return failAt(open, STATUS_INVALID_ACL, "a label needs an integrity level SID", fields[5]);
        return STATUS_SUCCESS;
    }

    // The first character decides the form: a digit means one number for the whole mask, anything
    // else a run of two-letter codes. The two cannot be mixed, and mask is written only on
    // success.
    NTSTATUS rights(std::wstring_view field, size_t at, ACCESS_MASK &mask)
    {
        if (field.empty())
            return failAt(at, STATUS_INVALID_ACL, "missing access rights");
        if (isDecimal(field[0]))
        {
            // Windows reads a leading 0 as octal; rather than guess, accept only 0x or plain decimal.
            std::optional<uint64_t> value = parseHex(field, MAXULONG);
            // "0x10" is 16 and "10" is 10, while "010" is refused. The size test lets a lone "0"
            // through as an empty mask.
            if (!value && (field[0] != L'0' || field.size() == 1))
                value = parseDecimal(field, MAXULONG);
            if (!value)
                return failAt(at, STATUS_INVALID_ACL, "bad access mask", field);
            mask = static_cast<ACCESS_MASK>(*value);
            return STATUS_SUCCESS;
        }
        if (field.size() % 2 != 0)
            return failAt(at, STATUS_INVALID_ACL, "unknown access right", field);
        ACCESS_MASK value = 0;
        for (size_t i = 0; i < field.size(); i += 2)
        {
            std::wstring_view name = field.substr(i, 2);
            // The three tables share no name, so the search order does not affect the result. A
            // new code must keep it that way, or the earlier table would hide it.
            const Code *code = findCode(kBitRights, name);
            if (!code)
                code = findCode(kCombinedRights, name);
            if (!code)
                code = findCode(kLabelRights, name);
            if (!code)
                return failAt(at, STATUS_INVALID_ACL, "unknown access right", name);
            value |= code->value;
        }
        mask = value;
        return STATUS_SUCCESS;
    }

    std::wstring_view text_;
    std::string *why_;
    size_t pos_ = 0;
};

} // namespace

NTSTATUS Sid::parse(std::wstring_view text, Sid &out)
{
    Sid sid;
    NTSTATUS status = parseSidString(text, sid);
    if (NT_SUCCESS(status))
        out = sid;
    return status;
}

// For SID strings fixed in the code: a bad one ends in violation, with no status to check. Text
// from outside belongs in Sid::parse.
Sid Sid::literal(std::wstring_view text)
{
    Sid sid;
    if (!NT_SUCCESS(parseSidString(text, sid)))
        violation("\"%s\" is not a SID", narrow(text).c_str());
    return sid;
}

std::wstring Sid::toString() const
{
    wchar_t buffer[32];
    // Authorities of 2^32 and above are written as hex padded to 12 digits, smaller ones as
    // decimal; parseSidString reads both.
    if (authority_ >> 32)
        std::swprintf(buffer, 32, L"S-1-0x%012llX", static_cast<unsigned long long>(authority_));
    else
        std::swprintf(buffer, 32, L"S-1-%llu", static_cast<unsigned long long>(authority_));
    std::wstring out = buffer;
    for (ULONG sub : subAuthorities())
    {
        std::swprintf(buffer, 32, L"-%u", static_cast<unsigned>(sub));
        out += buffer;
    }
    return out;
}

std::wstring Sid::toSddl() const
{
    std::wstring text = toString();
    for (const Alias &alias : kAliases)
        if (text == alias.sid)
            return alias.name;
    return text;
}

// Parses into a local descriptor, so on failure out keeps its old contents. why is written only on
// failure, so callers should look at the status first.
NTSTATUS parseSddl(std::wstring_view text, SecurityDescriptor &out, std::string *why)
{
    SecurityDescriptor sd;
    NTSTATUS status = Parser(text, why).descriptor(sd);
    if (NT_SUCCESS(status))
        out = std::move(sd);
    return status;
}

// Writes the sections in the fixed order O, G, D, S and skips absent ones. A descriptor with no
// section gives an empty string, which parseSddl refuses.
std::wstring formatSddl(const SecurityDescriptor &descriptor)
{
    std::wstring out;
    if (descriptor.owner)
        out += L"O:" + descriptor.owner->toSddl();
    if (descriptor.group)
        out += L"G:" + descriptor.group->toSddl();
    if (descriptor.dacl)
        out += L"D:" + formatAcl(*descriptor.dacl);
    if (descriptor.sacl)
        out += L"S:" + formatAcl(*descriptor.sacl);
    return out;
}

} // namespace plat::security
