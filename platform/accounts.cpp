// Accounts and SIDs from the accounts file, and the calling thread's identity.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "briskplat.h"
#include "fileinfo.h"
#include "wide.h"

using briskplat::put_text;
using briskplat::utf8;
using briskplat::wide;

namespace {

// Keeps a table of accounts and groups read from a text file and answers the Win32 SID, account
// lookup and group membership calls from it. BpLoadAccounts parses the whole file before it
// replaces the table, and BpSetThreadIdentity then picks one loaded account for the calling
// thread. The table holds SIDs as canonical text, so a binary SID goes through sid_text before a
// search and a typed one through parse_sid. The table and the computer name are shared between
// threads under accounts_lock, while the identity is thread-local.
struct Account {
    std::u16string sid, name, domain;
    std::vector<std::u16string> groups;
    SID_NAME_USE use = SidTypeUser;  // "group" and "alias" lines name groups
};

// Guards accounts and computer_name. A pointer from find_by_sid is good only while this stays
// held.
std::mutex accounts_lock;
std::vector<Account> accounts;
std::u16string computer_name;
// Canonical SID text rather than a pointer to an Account, so that reloading the table cannot leave
// it dangling. Empty means no identity.
thread_local std::u16string thread_identity;

// Laid out as a binary SID in memory: the fixed part is 1 + 1 + 6 = 8 bytes, so sub follows
// without padding and a prefix of sid_bytes(count) bytes is the complete SID.
struct BinarySid {
    uint8_t revision;
    uint8_t count;
    uint8_t authority[6];
    uint32_t sub[15];
};

// S-1-5-32-544 has two sub-authorities and so takes 8 + 2 * 4 = 16 bytes.
size_t sid_bytes(uint8_t count) { return 8 + size_t(count) * 4; }

// Parses "S-1-<authority>-<sub>..." strictly: decimal fields without signs or leading
// spaces, an authority below 2^48, at most 15 sub-authorities each below 2^32.
bool parse_sid(const std::u16string& text, BinarySid& out) {
    if (text.size() < 4 || (text[0] != u'S' && text[0] != u's') || text[1] != u'-') return false;
    std::vector<unsigned long long> fields;
    size_t i = 2;
    // The bound takes in text.size() itself, so a trailing dash as in "S-1-5-" gets one more
    // round, finds no digits and is refused.
    while (i <= text.size()) {
        unsigned long long n = 0;
        size_t digits = 0;
        for (; i < text.size() && text[i] >= u'0' && text[i] <= u'9'; ++i, ++digits) {
            n = n * 10 + unsigned(text[i] - u'0');
            // Tested after each digit, which keeps n below 2^48 before the next multiplication, so
            // a long run of digits cannot overflow it.
            if (n > 0xFFFFFFFFFFFFull) return false;
        }
        if (digits == 0) return false;
        fields.push_back(n);
        if (i == text.size()) break;
        if (text[i] != u'-') return false;
        ++i;
    }
    // The fields are the revision, the authority and the sub-authorities: 17 fields make 15 of the
    // last, and "S-1-5" is accepted with none.
    if (fields.size() < 2 || fields.size() > 17 || fields[0] != 1) return false;
    out.revision = 1;
    out.count = uint8_t(fields.size() - 2);
    // The authority is stored high byte first: 5 becomes 0, 0, 0, 0, 0, 5.
    for (int b = 0; b < 6; ++b) out.authority[b] = uint8_t(fields[1] >> (8 * (5 - b)));
    for (size_t k = 2; k < fields.size(); ++k) {
        // The output is already partly filled here, so it means nothing after a false return.
        if (fields[k] > 0xFFFFFFFFull) return false;
        out.sub[k - 2] = uint32_t(fields[k]);
    }
    return true;
}

// Looks at the revision and the count alone. The caller must provide memory for as many
// sub-authorities as the count says.
bool valid(const void* p) {
    const auto* s = static_cast<const BinarySid*>(p);
    return s != nullptr && s->revision == 1 && s->count <= 15;
}

// The inverse of parse_sid. Printing the numbers anew drops leading zeros and a small "s", so
// "s-1-05-032" comes back as "S-1-5-32" and equal SIDs have equal text.
std::u16string sid_text(const BinarySid& s) {
    unsigned long long auth = 0;
    for (int b = 0; b < 6; ++b) auth = (auth << 8) | s.authority[b];
    std::string t = "S-1-" + std::to_string(auth);
    for (int k = 0; k < s.count; ++k) t += "-" + std::to_string(s.sub[k]);
    return wide(t);
}

// The canonical text of a SID string, or empty when it is malformed.
std::u16string canonical(const std::u16string& text) {
    BinarySid s{};
    return parse_sid(text, s) ? sid_text(s) : std::u16string();
}

// The caller holds accounts_lock for as long as it uses the result. With a duplicate SID the
// earlier line of the file wins.
const Account* find_by_sid(const std::u16string& sid) {
    for (const auto& a : accounts)
        if (a.sid == sid) return &a;
    return nullptr;
}

// Whether the calling thread's account is the SID (canonical text) or in its group.
bool thread_member_of(const std::u16string& sid) {
    std::lock_guard<std::mutex> hold(accounts_lock);
    // An identity that a later load no longer lists finds no account and so belongs to nothing,
    // not even to its own SID. Groups are looked up one level deep.
    const Account* me = thread_identity.empty() ? nullptr : find_by_sid(thread_identity);
    return me != nullptr && (me->sid == sid || std::find(me->groups.begin(), me->groups.end(), sid) != me->groups.end());
}

}  // namespace

extern "C" {

LONG BpLoadAccounts(const char* file) {
    std::ifstream in(file);
    if (!in) return ERROR_FILE_NOT_FOUND;
    // Parsing goes into locals, so a bad line returns with the former table and computer name
    // still in place.
    std::vector<Account> loaded;
    std::u16string computer;
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream words(line);
        std::string kind;
        if (!(words >> kind) || kind[0] == '#') continue;
        if (kind == "computer") {
            std::string name;
            if (!(words >> name)) return ERROR_INVALID_PARAMETER;
            computer = wide(name);
            continue;
        }
        std::string sid, name, domain, groups;
        // An unknown kind also falls through to SidTypeUser; the next test tells it from "account"
        // and refuses the file.
        const SID_NAME_USE use = kind == "group" ? SidTypeGroup : kind == "alias" ? SidTypeAlias : SidTypeUser;
        if ((kind != "account" && use == SidTypeUser) || !(words >> sid >> name >> domain))
            return ERROR_INVALID_PARAMETER;
        Account a{canonical(wide(sid)), wide(name), wide(domain), {}, use};
        if (a.sid.empty()) return ERROR_INVALID_PARAMETER;
        // The group list is optional and is one word, split at commas without spaces. An empty
        // item, as in "a,,b", is malformed.
        if (words >> groups) {
            std::istringstream list(groups);
            std::string g;
            while (std::getline(list, g, ',')) {
                const std::u16string c = canonical(wide(g));
                if (c.empty()) return ERROR_INVALID_PARAMETER;
                a.groups.push_back(c);
            }
        }
        loaded.push_back(std::move(a));
    }
    std::lock_guard<std::mutex> hold(accounts_lock);
    accounts = std::move(loaded);
    // A file without a "computer" line leaves this empty, replacing an earlier name.
    computer_name = computer;
    return ERROR_SUCCESS;
}

// Null clears the identity. A SID that is malformed or not loaded returns 0 and leaves the
// previous identity, so the accounts must be loaded first.
BOOL BpSetThreadIdentity(const WCHAR* sid) {
    if (sid == nullptr) {
        thread_identity.clear();
        return 1;
    }
    const std::u16string c = canonical(sid);
    std::lock_guard<std::mutex> hold(accounts_lock);
    if (c.empty() || find_by_sid(c) == nullptr) return 0;
    thread_identity = c;
    return 1;
}

BOOL BpGetThreadIdentity(WCHAR* sid, DWORD* len) {
    if (len == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    if (thread_identity.empty()) {
        SetLastError(ERROR_NONE_MAPPED);
        return 0;
    }
    return put_text(thread_identity, sid, len);
}

BOOL ConvertStringSidToSidW(const WCHAR* text, PSID* sid) {
    BinarySid s{};
    if (sid == nullptr || text == nullptr || !parse_sid(text, s)) {
        SetLastError(ERROR_INVALID_SID);
        return 0;
    }
    // The block becomes the caller's to free. It holds the used part of the SID, not the full 15
    // sub-authorities.
    void* block = GlobalAlloc(GPTR, sid_bytes(s.count));
    if (block == nullptr) return 0;
    std::memcpy(block, &s, sid_bytes(s.count));
    *sid = block;
    return 1;
}

BOOL ConvertSidToStringSidW(PSID sid, WCHAR** text) {
    if (!valid(sid) || text == nullptr) {
        SetLastError(ERROR_INVALID_SID);
        return 0;
    }
    const std::u16string t = sid_text(*static_cast<const BinarySid*>(sid));
    auto* out = static_cast<WCHAR*>(GlobalAlloc(GPTR, (t.size() + 1) * sizeof(WCHAR)));
    if (out == nullptr) return 0;
    // copy writes no terminator; GPTR memory is zeroed, and the extra character allocated supplies
    // it.
    t.copy(out, t.size());
    *text = out;
    return 1;
}

BOOL IsValidSid(PSID sid) { return valid(sid); }

DWORD GetLengthSid(PSID sid) {
    return valid(sid) ? DWORD(sid_bytes(static_cast<const BinarySid*>(sid)->count)) : 0;
}

BOOL EqualSid(PSID a, PSID b) {
    // Lengths are compared first, so memcmp stays within both SIDs.
    return valid(a) && valid(b) && GetLengthSid(a) == GetLengthSid(b) && std::memcmp(a, b, GetLengthSid(a)) == 0;
}

BOOL LookupAccountNameW(const WCHAR* name, PSID sid, DWORD* sid_len, WCHAR* domain, DWORD* domain_len,
                        SID_NAME_USE* use) {
    if (name == nullptr || sid_len == nullptr || domain_len == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    std::lock_guard<std::mutex> hold(accounts_lock);
    for (const auto& a : accounts) {
        // The first entry in file order with this name answers, whatever its domain.
        if (BpWcsICmp(a.name.c_str(), name) != 0) continue;
        BinarySid s{};
        parse_sid(a.sid, s);
        const DWORD need = DWORD(sid_bytes(s.count));
        const bool sid_fits = sid != nullptr && *sid_len >= need;
        const bool domain_fits = domain != nullptr && *domain_len >= a.domain.size() + 1;
        // Both sizes are reported when either buffer is missing or short, so one retry is enough.
        // The domain size counts the terminator: "HOST" needs 5.
        if (!sid_fits || !domain_fits) {
            *sid_len = need;
            *domain_len = DWORD(a.domain.size() + 1);
            SetLastError(ERROR_INSUFFICIENT_BUFFER);
            return 0;
        }
        std::memcpy(sid, &s, need);
        *sid_len = need;
        put_text(a.domain, domain, domain_len);
        if (use != nullptr) *use = a.use;
        return 1;
    }
    SetLastError(ERROR_NONE_MAPPED);
    return 0;
}

BOOL LookupAccountSidW(PSID sid, WCHAR* name, DWORD* name_len, WCHAR* domain, DWORD* domain_len,
                       SID_NAME_USE* use) {
    if (!valid(sid) || name_len == nullptr || domain_len == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    const std::u16string text = sid_text(*static_cast<const BinarySid*>(sid));
    std::lock_guard<std::mutex> hold(accounts_lock);
    const Account* a = find_by_sid(text);
    if (a == nullptr) {
        SetLastError(ERROR_NONE_MAPPED);
        return 0;
    }
    if (name == nullptr || *name_len < a->name.size() + 1 || domain == nullptr ||
        *domain_len < a->domain.size() + 1) {
        *name_len = DWORD(a->name.size() + 1);
        *domain_len = DWORD(a->domain.size() + 1);
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return 0;
    }
    put_text(a->name, name, name_len);
    put_text(a->domain, domain, domain_len);
    if (use != nullptr) *use = a->use;
    return 1;
}

BOOL CheckTokenMembership(HANDLE token, PSID sid, BOOL* is_member) {
    // Only a null token is accepted, which stands for the calling thread's own identity.
    if (token != nullptr || !valid(sid) || is_member == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    *is_member = thread_member_of(sid_text(*static_cast<const BinarySid*>(sid)));
    return 1;
}

// The well-known SID of the built-in Administrators group. It is compared as text, so the literal
// has to be in canonical form.
BOOL BpThreadIsAdministrator(void) { return thread_member_of(u"S-1-5-32-544"); }

BOOL GetComputerNameW(WCHAR* name, DWORD* len) {
    if (len == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    std::lock_guard<std::mutex> hold(accounts_lock);
    return put_text(computer_name, name, len);
}

}  // extern "C"

// A program of the machine runs as the machine's user: "accounts FILE" and "user SID" in the
// machine file, as a logon gives a process its token.
BOOL BpTakeMachineUser(void) {
    const auto accounts_file = briskplat::machine_setting("accounts");
    const auto user = briskplat::machine_setting("user");
    if (!accounts_file || !user || accounts_file->empty() || user->empty())
        return briskplat::fail(ERROR_FILE_NOT_FOUND), 0;
    // The order matters: an identity is accepted only if its SID is in the loaded table. It
    // applies to the thread that makes this call.
    if (BpLoadAccounts(accounts_file->c_str()) != ERROR_SUCCESS) return 0;
    return BpSetThreadIdentity(briskplat::wide(*user).c_str());
}
