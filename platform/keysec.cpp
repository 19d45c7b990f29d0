// Key security: the owner and access list a registry key keeps as SDDL in its hive, the
// check the registry makes with them, and the named-object calls that read and change them
// (GetNamedSecurityInfoW, SetEntriesInAclW, SetNamedSecurityInfoW).
//
// An access list in memory (PACL) is one global block: a small header and the list's SDDL
// text ("D:P(...)..."), followed in a descriptor block by the owner's binary SID. Inherited
// entries are not stored: a key takes them from the keys above it each time it is checked,
// so a grant on a key reaches its subkeys at once, as Windows' propagation would.
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "briskplat.h"
#include "fileinfo.h"
#include "registry.h"
#include "sti.h"
#include "wide.h"

// Decides what the calling thread may do with a registry key, and lets callers read and replace
// the list behind that decision. A key's SDDL text is parsed into a Descriptor, effective joins it
// with what the keys above hand down, and grants walks the result against the rights asked for;
// listed_access runs that chain. The named-object calls resolve a name to a node, work on it under
// the hive's lock and hand lists around as BpAcl blocks, so a change goes read, merge, write. A
// per-thread flag, set through AsSystem, adds the system's identity to the checks.
struct BpAcl {
    uint32_t magic;
    uint32_t units;  // of the text that follows, without its terminator
};

namespace {

constexpr uint32_t acl_magic = 0x4C41504Bu;  // "KPAL"
// The longest text descriptor_of accepts from a block's header; it is compared before a string is
// built from that many units.
constexpr uint32_t most_acl_units = 1u << 16;
// ace_inherited is a mark that effective puts on handed-down entries. SetEntriesInAclW and
// SetNamedSecurityInfoW drop entries carrying it, which keeps them from becoming a key's own.
constexpr uint32_t ace_object_inherit = 0x1, ace_container_inherit = 0x2, ace_no_propagate = 0x4,
                   ace_inherit_only = 0x8, ace_inherited = 0x10;
constexpr uint32_t delete_right = 0x00010000u;
constexpr uint32_t generic_read = 0x80000000u, generic_write = 0x40000000u, generic_execute = 0x20000000u;

// The mask stays as it was written, generic bits included, until grants maps it. Because the SID
// is canonical, two entries for one trustee can be matched by comparing strings.
struct Ace {
    bool deny = false;
    uint32_t flags = 0;
    uint32_t mask = 0;
    std::u16string sid;  // canonical SID string
};

// has_dacl separates a missing list from an empty one: a key without a list leaves the decision to
// the keys above it or to the plain rule, while an empty list adds no grant of its own.
struct Descriptor {
    std::u16string owner;
    bool has_dacl = false;
    bool is_protected = false;
    std::vector<Ace> aces;
};

// Aliases are understood on reading; text_of writes the full SID, so they do not come back out.
const std::pair<const char16_t*, const char16_t*> sid_aliases[] = {
    {u"BA", u"S-1-5-32-544"}, {u"BU", u"S-1-5-32-545"}, {u"SY", u"S-1-5-18"},
    {u"WD", u"S-1-1-0"},      {u"AU", u"S-1-5-11"},
};
// The same two letters can mean different things by field: WD is WRITE_DAC here and everyone in
// sid_aliases. KX gives the same rights as KR.
const std::pair<const char16_t*, uint32_t> right_names[] = {
    {u"KA", KEY_ALL_ACCESS}, {u"KR", KEY_READ},        {u"KW", KEY_WRITE},       {u"KX", KEY_READ},
    {u"GA", GENERIC_ALL},    {u"GR", generic_read},    {u"GW", generic_write},   {u"GX", generic_execute},
    {u"SD", delete_right},   {u"RC", READ_CONTROL},    {u"WD", WRITE_DAC},       {u"WO", WRITE_OWNER},
};
// text_of writes flags in this table's order, and parse_ace refuses a flag that is not in it.
const std::pair<const char16_t*, uint32_t> flag_names[] = {
    {u"OI", ace_object_inherit}, {u"CI", ace_container_inherit}, {u"NP", ace_no_propagate},
    {u"IO", ace_inherit_only},   {u"ID", ace_inherited},
};

// A SID string or alias as the canonical SID string; empty when malformed.
std::u16string canonical_sid(const std::u16string& text) {
    // Aliases match in upper case exactly: "BA" gives "S-1-5-32-544". Other text goes to binary
    // and back, so different spellings of one SID end up equal.
    for (const auto& a : sid_aliases)
        if (text == a.first) return a.second;
    PSID sid = nullptr;
    if (!ConvertStringSidToSidW(text.c_str(), &sid)) return {};
    WCHAR* out = nullptr;
    std::u16string result;
    if (ConvertSidToStringSidW(sid, &out)) result = out;
    LocalFree(out);
    LocalFree(sid);
    return result;
}

std::vector<std::u16string> split(const std::u16string& text, char16_t by) {
    // Starting with one empty part keeps empty fields in place: "A;CI;KA;;;BA" gives six parts
    // with the fourth and fifth empty, the count parse_ace relies on. Empty text gives one empty
    // part.
    std::vector<std::u16string> parts(1);
    for (char16_t c : text)
        if (c == by) parts.emplace_back();
        else parts.back() += c;
    return parts;
}

// Reads rights either as one hex number or as two-letter names run together, so "KRSD" is KEY_READ
// with delete_right. Empty text is accepted as mask 0; a bare "0x" is refused as an unknown name.
bool parse_rights(const std::u16string& t, uint32_t& mask) {
    mask = 0;
    if (t.size() > 2 && t[0] == u'0' && (t[1] == u'x' || t[1] == u'X')) {
        // "0x" and eight digits fill the 32-bit mask; a ninth digit would shift the top ones out.
        if (t.size() > 10) return false;
        for (size_t i = 2; i < t.size(); ++i) {
            const char16_t c = t[i];
            const int d = c >= u'0' && c <= u'9' ? c - u'0' : c >= u'a' && c <= u'f' ? c - u'a' + 10
                        : c >= u'A' && c <= u'F' ? c - u'A' + 10 : -1;
            if (d < 0) return false;
            // "0x1F" goes from 0 to 1 to 0x1F.
            mask = (mask << 4) | uint32_t(d);
        }
        return true;
    }
    if (t.size() % 2 != 0) return false;
    for (size_t i = 0; i < t.size(); i += 2) {
        bool known = false;
        for (const auto& r : right_names)
            if (t.compare(i, 2, r.first) == 0) mask |= r.second, known = true;
        if (!known) return false;
    }
    return true;
}

// "(A;CI;KA;;;BA)" without its brackets.
bool parse_ace(const std::u16string& body, Ace& ace) {
    const auto f = split(body, u';');
    // The fourth and fifth fields would name object types, which have no counterpart in Ace, so an
    // entry that uses them is refused rather than stored without them.
    if (f.size() != 6 || !f[3].empty() || !f[4].empty()) return false;
    if (f[0] == u"A") ace.deny = false;
    else if (f[0] == u"D") ace.deny = true;
    else return false;
    if (f[1].size() % 2 != 0) return false;
    // Flags are added to what ace already holds, so the caller must pass a fresh Ace, as parse
    // does. On failure the entry may be partly filled and must not be used.
    for (size_t i = 0; i < f[1].size(); i += 2) {
        bool known = false;
        for (const auto& n : flag_names)
            if (f[1].compare(i, 2, n.first) == 0) ace.flags |= n.second, known = true;
        if (!known) return false;
    }
    ace.sid = canonical_sid(f[5]);
    return parse_rights(f[2], ace.mask) && !ace.sid.empty();
}

// Accepts an optional owner, then an optional list, and refuses everything else, including a
// second owner or an owner after the list. Empty text is valid and gives an empty Descriptor.
std::optional<Descriptor> parse(const std::u16string& text) {
    Descriptor d;
    size_t i = 0;
    bool seen_owner = false;
    while (i < text.size()) {
        if (text.compare(i, 2, u"O:") == 0 && !seen_owner && !d.has_dacl) {
            // The owner runs up to the list's start. In "O:BAD:P(A;CI;KA;;;BA)" the search finds
            // "D:" at 4, so the owner is the two units "BA" and reading goes on at 4.
            size_t end = text.find(u"D:", i + 2);
            if (end == std::u16string::npos) end = text.size();
            d.owner = canonical_sid(text.substr(i + 2, end - i - 2));
            if (d.owner.empty()) return std::nullopt;
            seen_owner = true;
            i = end;
        } else if (text.compare(i, 2, u"D:") == 0 && !d.has_dacl) {
            d.has_dacl = true;
            i += 2;
            // P is the one list flag understood; with another, such as "D:AI(", the next character
            // is not a bracket and the text is refused.
            if (i < text.size() && text[i] == u'P') d.is_protected = true, ++i;
            // Entries are taken up to the end of the text, so nothing may follow the list.
            while (i < text.size()) {
                if (text[i] != u'(') return std::nullopt;
                const size_t close = text.find(u')', i);
                if (close == std::u16string::npos) return std::nullopt;
                Ace ace;
                if (!parse_ace(text.substr(i + 1, close - i - 1), ace)) return std::nullopt;
                d.aces.push_back(ace);
                i = close + 1;
            }
        } else {
            return std::nullopt;
        }
    }
    return d;
}

// Writes text that parse reads back. A list without entries still gives "D:" or "D:P", which
// matters because effective takes an empty sddl to mean that the key has no list.
std::u16string text_of(const Descriptor& d) {
    std::u16string t;
    if (!d.owner.empty()) t += u"O:" + d.owner;
    if (!d.has_dacl) return t;
    t += d.is_protected ? u"D:P" : u"D:";
    for (const Ace& a : d.aces) {
        std::u16string flags;
        for (const auto& n : flag_names)
            if (a.flags & n.second) flags += n.first;
        // Ten characters and the terminator fit: mask 0x20019 becomes "0x00020019", the longest
        // hex form parse_rights takes.
        char hex[12];
        std::snprintf(hex, sizeof hex, "0x%08X", a.mask);
        t += u"(" + std::u16string(a.deny ? u"D" : u"A") + u";" + flags + u";" + briskplat::wide(hex) + u";;;" +
             a.sid + u")";
    }
    return t;
}

// The key's own entries, then those its ancestors hand down (container-inherited, marked
// inherited), up to and including the first protected list. Nothing when no key on the way
// has a list.
std::optional<Descriptor> effective(const BpNode& node) {
    Descriptor eff;
    bool listed = false;
    for (const BpNode* at = &node; at != nullptr; at = at->parent) {
        if (at->sddl.empty()) continue;
        const auto own = parse(at->sddl);
        if (!own) continue;  // refused when read; cannot happen
        // The nearest owner wins: the key's own, else that of the closest key above. It is taken
        // even from a key that has an owner but no list.
        if (eff.owner.empty()) eff.owner = own->owner;
        if (!own->has_dacl) continue;
        const bool mine = at == &node;
        // Walking upward puts the key's own entries ahead of handed-down ones. Since grants goes
        // by order, an own allow can settle a right before an ancestor's deny is reached.
        for (Ace a : own->aces) {
            if (mine) {
                // An inherit-only entry is meant for the subkeys and does not count for the key
                // that holds it.
                if (a.flags & ace_inherit_only) continue;
            } else {
                if (!(a.flags & ace_container_inherit)) continue;
                // A no-propagate entry reaches one level down: set on A, it counts for A\B but not
                // for A\B\C.
                if ((a.flags & ace_no_propagate) && at != node.parent) continue;
                // Flags 0xA (container-inherit, inherit-only) become 0x12: inherit-only must go
                // because the entry now applies to this key, and the inherited mark is added.
                a.flags = (a.flags & ~(ace_inherit_only | ace_no_propagate)) | ace_inherited;
            }
            eff.aces.push_back(a);
        }
        // The result is called protected for the key's own list alone; a protected list further up
        // just ends the walk.
        if (mine) eff.is_protected = own->is_protected;
        listed = true;
        if (own->is_protected) break;
    }
    if (!listed) return std::nullopt;
    eff.has_dacl = true;
    return eff;
}

// Turns generic bits into key rights. grants passes both the asked and the entries' masks through
// it, so the two are compared in the same terms.
uint32_t mapped(uint32_t mask) {
    uint32_t m = mask & ~(GENERIC_ALL | generic_read | generic_write | generic_execute);
    if (mask & GENERIC_ALL) m |= KEY_ALL_ACCESS;
    if (mask & (generic_read | generic_execute)) m |= KEY_READ;
    if (mask & generic_write) m |= KEY_WRITE;
    return m & ~0x300u;  // the 32/64-bit view bits ask for no right
}

// Set while an AsSystem object lives on this thread. It adds membership of S-1-5-18 and leaves the
// thread's other memberships as they are.
thread_local bool acting_as_system = false;

bool thread_is(const std::u16string& sid) {
    if (sid == u"S-1-1-0") return true;  // everyone
    if (acting_as_system && sid == u"S-1-5-18") return true;
    WCHAR me[200];
    DWORD len = 200;
    // The name itself is not used here; having an identity at all is what makes the thread an
    // authenticated user.
    const bool identified = BpGetThreadIdentity(me, &len) != 0;
    if (sid == u"S-1-5-11") return identified;  // authenticated users
    PSID bin = nullptr;
    // Stays 0 when the SID cannot be converted, so an entry with such a SID applies to nobody.
    BOOL member = 0;
    if (ConvertStringSidToSidW(sid.c_str(), &bin)) {
        CheckTokenMembership(nullptr, bin, &member);
        LocalFree(bin);
    }
    return member != 0;
}

// Walks the entries in order and collects rights until everything asked for is granted or a deny
// hits a right still open. A request that maps to no rights is granted even by an empty list.
bool grants(const Descriptor& d, uint32_t desired) {
    desired = mapped(desired);
    uint32_t granted = 0;
    // The owner may read and rewrite the list without an entry saying so. This comes before the
    // walk, so a denying entry cannot take these two rights away.
    if (!d.owner.empty() && thread_is(d.owner)) granted |= READ_CONTROL | WRITE_DAC;
    for (const Ace& a : d.aces) {
        if ((granted & desired) == desired) break;
        if (!thread_is(a.sid)) continue;
        const uint32_t m = mapped(a.mask);
        if (a.deny) {
            // A deny counts only against rights not granted yet. With 0x3 asked and 0x1 granted,
            // denying 0x1 changes nothing, while denying 0x2 refuses the request.
            if (m & desired & ~granted) return false;
        } else {
            granted |= m;
        }
    }
    return (granted & desired) == desired;
}

// ---- access-list blocks ----------------------------------------------------------------

BpAcl* new_block(const std::u16string& text, const std::vector<uint8_t>& owner, PSID* owner_out) {
    const size_t text_bytes = (text.size() + 1) * sizeof(WCHAR);
    // Rounds up to a multiple of 4, since a binary SID holds 32-bit values. The text "D:P" takes 8
    // bytes with its terminator after the 8-byte header, so the SID starts at 16; a four-unit text
    // ends at 18 and the SID starts at 20.
    const size_t sid_at = (sizeof(BpAcl) + text_bytes + 3) & ~size_t(3);
    auto* block = static_cast<uint8_t*>(GlobalAlloc(GPTR, sid_at + owner.size()));
    if (block == nullptr) return nullptr;
    BpAcl header{acl_magic, uint32_t(text.size())};
    std::memcpy(block, &header, sizeof header);
    std::memcpy(block + sizeof header, text.c_str(), text_bytes);
    if (!owner.empty()) {
        std::memcpy(block + sid_at, owner.data(), owner.size());
        // Points into the same block, so it lives as long as the block and must not be freed by
        // itself. Without an owner *owner_out is left as it was.
        if (owner_out != nullptr) *owner_out = block + sid_at;
    }
    return reinterpret_cast<BpAcl*>(block);
}

// Reads a block made by new_block back into entries. The header is checked before the text is
// touched, and text without a list is refused too, so callers can count on has_dacl.
std::optional<Descriptor> descriptor_of(const ACL* acl) {
    if (acl == nullptr || acl->magic != acl_magic || acl->units > most_acl_units) return std::nullopt;
    const auto* text = reinterpret_cast<const char16_t*>(reinterpret_cast<const uint8_t*>(acl) + sizeof(BpAcl));
    auto d = parse(std::u16string(text, acl->units));
    if (!d || !d->has_dacl) return std::nullopt;
    return d;
}

// Gives the trustee's SID string, or empty text when the form is not supported or the name is
// unknown; SetEntriesInAclW turns that into ERROR_NONE_MAPPED.
std::u16string sid_of_trustee(const TRUSTEE_W& t) {
    if (t.ptstrName == nullptr) return {};
    // In this form ptstrName carries a binary SID and not text.
    if (t.TrusteeForm == TRUSTEE_IS_SID) {
        WCHAR* text = nullptr;
        std::u16string out;
        if (ConvertSidToStringSidW(reinterpret_cast<PSID>(t.ptstrName), &text)) out = text;
        LocalFree(text);
        return out;
    }
    if (t.TrusteeForm != TRUSTEE_IS_NAME) return {};
    std::u16string name = t.ptstrName;
    for (const char16_t* prefix : {u"BUILTIN\\", u"NT AUTHORITY\\"}) {
        const std::u16string p = prefix;
        // "BUILTIN\Users" becomes "Users", ignoring case. The size test leaves a name that is
        // nothing but the prefix alone.
        if (name.size() > p.size() && BpWcsICmp(name.substr(0, p.size()).c_str(), p.c_str()) == 0) name.erase(0, p.size());
    }
    const std::pair<const char16_t*, const char16_t*> builtin[] = {
        {u"Administrators", u"S-1-5-32-544"}, {u"Users", u"S-1-5-32-545"},
        {u"Everyone", u"S-1-1-0"},           {u"SYSTEM", u"S-1-5-18"},
    };
    // The fixed names are tried before the account lookup, so an account of the same name does not
    // replace them.
    for (const auto& b : builtin)
        if (BpWcsICmp(name.c_str(), b.first) == 0) return b.second;
    // Unlike the names above, this one is matched with its case.
    if (name == u"CURRENT_USER") {
        WCHAR me[200];
        DWORD len = 200;
        return BpGetThreadIdentity(me, &len) ? std::u16string(me) : std::u16string();
    }
    DWORD sid_len = 0, domain_len = 0;
    SID_NAME_USE use;
    // The first call has no buffers and asks for the sizes; a SID size still 0 afterwards means
    // the name was not found.
    LookupAccountNameW(name.c_str(), nullptr, &sid_len, nullptr, &domain_len, &use);
    if (sid_len == 0) return {};
    std::vector<uint8_t> sid(sid_len);
    std::vector<WCHAR> domain(domain_len + 1);
    if (!LookupAccountNameW(name.c_str(), sid.data(), &sid_len, domain.data(), &domain_len, &use)) return {};
    WCHAR* text = nullptr;
    std::u16string out;
    if (ConvertSidToStringSidW(sid.data(), &text)) out = text;
    LocalFree(text);
    return out;
}

// ---- named keys ------------------------------------------------------------------------

// The root of an object name's hive and the path below it; the root is closed by its
// destructor when it was opened for the call.
struct NamedKey {
    HKEY root = nullptr;
    // True for the current user's hive, which is opened for the call; the machine's root comes
    // from resolve_key and stays open. Pass NamedKey by reference, as a copy would close an owned
    // root a second time.
    bool owned = false;
    std::vector<std::u16string> path;
    ~NamedKey() {
        if (owned) RegCloseKey(root);
    }
};

// Splits "MACHINE\SOFTWARE\X" into the machine's root and the path SOFTWARE, X. The name must not
// be null, which both callers check first. Whether the key exists is left to find.
DWORD open_named(const WCHAR* name, NamedKey& key) {
    const std::u16string n = name;
    const size_t cut = n.find(u'\\');
    // Without a backslash cut is npos, so the whole name is the root and the path stays empty.
    const std::u16string root = n.substr(0, cut);
    if (BpWcsICmp(root.c_str(), u"MACHINE") == 0) {
        key.root = briskplat::resolve_key(HKEY_LOCAL_MACHINE);
    } else if (BpWcsICmp(root.c_str(), u"CURRENT_USER") == 0) {
        if (BpRegOpenCurrentUser(&key.root) != ERROR_SUCCESS) return ERROR_FILE_NOT_FOUND;
        key.owned = true;
    } else if (BpWcsICmp(root.c_str(), u"CLASSES_ROOT") == 0 || BpWcsICmp(root.c_str(), u"USERS") == 0) {
        return ERROR_FILE_NOT_FOUND;  // hives this machine does not keep
    } else {
        return ERROR_INVALID_PARAMETER;
    }
    if (key.root == nullptr) return ERROR_FILE_NOT_FOUND;
    if (cut != std::u16string::npos)
        for (auto& part : split(n.substr(cut + 1), u'\\'))
            if (!part.empty()) key.path.push_back(part);
    return ERROR_SUCCESS;
}

// The key the path names (the hive's lock held), or null.
BpNode* find(HKEY root, const std::vector<std::u16string>& path) {
    // An empty path gives the root's own node.
    BpNode* node = root->node;
    for (const auto& part : path) {
        if (node == nullptr) return nullptr;
        node = node->child(part, false);
    }
    return node;
}

// The rule for changing a list where none applies yet: the user's own hive is open to its user,
// other hives need an administrator.
bool plain_rule_writes(const BpHive& hive) { return hive.users_own || BpThreadIsAdministrator(); }

}  // namespace

namespace briskplat {

// Keeping the earlier value lets these objects nest: the inner one's end leaves the flag set for
// the outer. Each must end on the thread that made it.
AsSystem::AsSystem() : was_(acting_as_system) { acting_as_system = true; }
AsSystem::~AsSystem() { acting_as_system = was_; }

// 1 when the lists grant the rights, 0 when they refuse, -1 when no list applies and the caller
// must use the plain rule. It walks the parents, so the callers here hold the hive's lock.
int listed_access(const BpNode& node, uint32_t desired) {
    const auto eff = effective(node);
    if (!eff) return -1;
    return grants(*eff, desired) ? 1 : 0;
}

// Keeps unreadable text out of a key, which effective would otherwise skip. Empty text passes.
bool valid_key_sddl(const std::u16string& text) { return parse(text).has_value(); }

}  // namespace briskplat

extern "C" {

void BuildExplicitAccessWithNameW(EXPLICIT_ACCESS_W* entry, WCHAR* trustee, DWORD rights, ACCESS_MODE mode,
                                  DWORD inheritance) {
    if (entry == nullptr) return;
    *entry = EXPLICIT_ACCESS_W{};
    entry->grfAccessPermissions = rights;
    entry->grfAccessMode = mode;
    entry->grfInheritance = inheritance;
    entry->Trustee.TrusteeForm = TRUSTEE_IS_NAME;
    entry->Trustee.TrusteeType = TRUSTEE_IS_UNKNOWN;
    // The pointer is kept, not the text, so the name must stay valid until SetEntriesInAclW has
    // read the entry.
    entry->Trustee.ptstrName = trustee;
}

DWORD GetNamedSecurityInfoW(const WCHAR* name, SE_OBJECT_TYPE type, SECURITY_INFORMATION info, PSID* owner,
                            PSID* group, PACL* dacl, PACL* sacl, PSECURITY_DESCRIPTOR* sd) {
    // Outputs are emptied before the checks, so a failed call leaves no stale pointer behind.
    for (PSID* p : {owner, group}) if (p != nullptr) *p = nullptr;
    for (PACL* p : {dacl, sacl}) if (p != nullptr) *p = nullptr;
    if (sd != nullptr) *sd = nullptr;
    if (name == nullptr || sd == nullptr || (info & ~(OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION)) != 0 ||
        ((info & DACL_SECURITY_INFORMATION) && dacl == nullptr) || ((info & OWNER_SECURITY_INFORMATION) && owner == nullptr))
        return ERROR_INVALID_PARAMETER;
    if (type != SE_REGISTRY_KEY) return ERROR_NOT_SUPPORTED;
    NamedKey key;
    if (const DWORD e = open_named(name, key); e != ERROR_SUCCESS) return e;
    // Taken after key is declared, so it is released first and the root is not closed while its
    // hive is still locked.
    std::lock_guard<std::mutex> hold(key.root->hive->lock);
    const BpNode* node = find(key.root, key.path);
    if (node == nullptr) return ERROR_FILE_NOT_FOUND;
    // Only 0 refuses: where no list applies (-1), reading the security is open to every caller.
    if (briskplat::listed_access(*node, READ_CONTROL) == 0) return ERROR_ACCESS_DENIED;
    Descriptor d = effective(*node).value_or(Descriptor{});
    if (!d.has_dacl) {
        // No list above: the plain rule, written as one.
        d.has_dacl = true;
        // These entries carry no inherited mark, so they survive SetEntriesInAclW. A caller who
        // adds one grant and writes the result back thus keeps the plain rule's rights in the
        // key's new list.
        d.aces = {{false, ace_container_inherit, KEY_ALL_ACCESS, u"S-1-5-32-544"},
                  {false, ace_container_inherit, KEY_READ, u"S-1-1-0"}};
        WCHAR me[200];
        DWORD len = 200;
        if (key.root->hive->users_own && BpGetThreadIdentity(me, &len))
            d.aces.push_back({false, ace_container_inherit, KEY_ALL_ACCESS, me});
    }
    std::vector<uint8_t> owner_sid;
    if ((info & OWNER_SECURITY_INFORMATION) && !d.owner.empty()) {
        PSID bin = nullptr;
        if (ConvertStringSidToSidW(d.owner.c_str(), &bin)) {
            owner_sid.assign(static_cast<uint8_t*>(bin), static_cast<uint8_t*>(bin) + GetLengthSid(bin));
            LocalFree(bin);
        }
    }
    Descriptor list = d;
    // The text holds the list alone; the owner travels behind it as a binary SID.
    list.owner.clear();
    PSID owner_at = nullptr;
    BpAcl* block = new_block(text_of(list), owner_sid, &owner_at);
    if (block == nullptr) return ERROR_NOT_ENOUGH_MEMORY;
    *sd = block;
    // The same address as *sd: the caller frees the block once, through *sd, and the list and
    // owner go with it.
    if (info & DACL_SECURITY_INFORMATION) *dacl = block;
    if (info & OWNER_SECURITY_INFORMATION) *owner = owner_at;
    return ERROR_SUCCESS;
}

DWORD SetEntriesInAclW(DWORD count, EXPLICIT_ACCESS_W* entries, PACL old, PACL* merged) {
    if (merged == nullptr) return ERROR_INVALID_PARAMETER;
    *merged = nullptr;
    if (count != 0 && entries == nullptr) return ERROR_INVALID_PARAMETER;
    Descriptor d;
    d.has_dacl = true;
    if (old != nullptr) {
        auto from = descriptor_of(old);
        if (!from) return ERROR_INVALID_PARAMETER;
        d = *from;
        d.owner.clear();
        std::vector<Ace> kept;
        for (const Ace& a : d.aces)
            if (!(a.flags & ace_inherited)) kept.push_back(a);
        d.aces = kept;
    }
    for (DWORD i = 0; i < count; ++i) {
        const EXPLICIT_ACCESS_W& e = entries[i];
        const std::u16string sid = sid_of_trustee(e.Trustee);
        // One unknown trustee fails the whole call, with *merged still null and the old list
        // untouched.
        if (sid.empty()) return ERROR_NONE_MAPPED;
        const uint32_t flags = e.grfInheritance & (ace_object_inherit | ace_container_inherit | ace_no_propagate |
                                                   ace_inherit_only);
        // Rebuilds the list without this trustee's entries; denying ones go only with denies_too.
        auto drop = [&](bool denies_too) {
            std::vector<Ace> kept;
            for (const Ace& a : d.aces)
                if (a.sid != sid || (a.deny && !denies_too)) kept.push_back(a);
            d.aces = kept;
        };
        switch (e.grfAccessMode) {
        case GRANT_ACCESS: {
            bool merged_in = false;
            // Rights are added to an entry with the same inheritance, 0x20019 and 0x2 giving
            // 0x2001B. An entry with other flags reaches other keys, so a new one is added
            // instead.
            for (Ace& a : d.aces)
                if (!a.deny && a.sid == sid && a.flags == flags) a.mask |= e.grfAccessPermissions, merged_in = true;
            if (!merged_in) d.aces.push_back({false, flags, e.grfAccessPermissions, sid});
            break;
        }
        case SET_ACCESS:
            drop(false);
            d.aces.push_back({false, flags, e.grfAccessPermissions, sid});
            break;
        case DENY_ACCESS:
            d.aces.insert(d.aces.begin(), {true, flags, e.grfAccessPermissions, sid});
            break;
        case REVOKE_ACCESS:
            drop(true);
            break;
        default:
            return ERROR_INVALID_PARAMETER;
        }
    }
    // Denying entries come first, as Windows orders an explicit list.
    std::vector<Ace> ordered;
    // Two passes keep the order within each kind. grants depends on this: an allow placed ahead of
    // a deny would win for the rights they share.
    for (bool deny : {true, false})
        for (const Ace& a : d.aces)
            if (a.deny == deny) ordered.push_back(a);
    d.aces = ordered;
    BpAcl* block = new_block(text_of(d), {}, nullptr);
    if (block == nullptr) return ERROR_NOT_ENOUGH_MEMORY;
    *merged = block;
    return ERROR_SUCCESS;
}

DWORD SetNamedSecurityInfoW(const WCHAR* name, SE_OBJECT_TYPE type, SECURITY_INFORMATION info, PSID owner,
                            PSID group, PACL dacl, PACL sacl) {
    constexpr SECURITY_INFORMATION allowed =
        DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION | UNPROTECTED_DACL_SECURITY_INFORMATION;
    // A null list would open the key to everyone: refused rather than taken.
    if (name == nullptr || !(info & DACL_SECURITY_INFORMATION) || (info & ~allowed) != 0 || owner != nullptr ||
        group != nullptr || sacl != nullptr || dacl == nullptr)
        return ERROR_INVALID_PARAMETER;
    if (type != SE_REGISTRY_KEY) return ERROR_NOT_SUPPORTED;
    auto given = descriptor_of(dacl);
    if (!given) return ERROR_INVALID_PARAMETER;
    NamedKey key;
    if (const DWORD e = open_named(name, key); e != ERROR_SUCCESS) return e;
    BpHive& hive = *key.root->hive;
    std::lock_guard<std::mutex> hold(hive.lock);
    BpNode* node = find(key.root, key.path);
    if (node == nullptr) return ERROR_FILE_NOT_FOUND;
    // WRITE_DAC is checked against the list in force before the change, so the key's owner passes
    // even when no entry names them.
    const int listed = briskplat::listed_access(*node, WRITE_DAC);
    if (listed == 0 || (listed < 0 && !plain_rule_writes(hive))) return ERROR_ACCESS_DENIED;
    // Just the owner and the protection are carried over; the key's own entries are replaced by
    // the given ones.
    const Descriptor own = node->sddl.empty() ? Descriptor{} : parse(node->sddl).value_or(Descriptor{});
    Descriptor next;
    next.owner = own.owner;
    next.has_dacl = true;
    // The given list's own P is not consulted: the info flags decide, protected first if both are
    // set, and without either the key keeps what it had.
    next.is_protected = (info & PROTECTED_DACL_SECURITY_INFORMATION)     ? true
                        : (info & UNPROTECTED_DACL_SECURITY_INFORMATION) ? false
                                                                         : own.has_dacl && own.is_protected;
    for (const Ace& a : given->aces)
        if (!(a.flags & ace_inherited)) next.aces.push_back(a);
    // Kept for going back when the hive cannot be saved, so that memory and the stored hive do not
    // part.
    const std::u16string before = node->sddl;
    node->sddl = text_of(next);
    // A volatile key's list lives in memory, so there is nothing to save.
    if (node->is_volatile) return ERROR_SUCCESS;
    const LONG saved = briskplat::commit_change(hive);
    if (saved != ERROR_SUCCESS) node->sddl = before;
    return DWORD(saved);
}

}  // extern "C"
