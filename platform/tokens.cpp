// Access tokens over the accounts file's identities: the process's own identity and the
// thread's impersonation (its identity), privileges an identity holds and a token enables,
// the printer client's impersonation, duplicated handles, the session and window station
// of the process, and the process's command line.
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <new>
#include <set>
#include <string>
#include <vector>

#include "bptokens.h"
#include "fileinfo.h"
#include "handles.h"
#include "sti.h"
#include "wide.h"

namespace {

// Models access tokens as objects behind handles, each with an identity (a SID in text form), the
// access asked for when it was opened, and the privileges switched on. Opening a process or thread
// token copies the current identity into a new object, and SetThreadToken or
// ImpersonatePrinterClient writes a token's identity back to the thread. Which privileges an
// identity holds is worked out by holds on demand, not stored. Calls that take a token go through
// token_of and must release the reference it gives. The last functions answer folder, profile and
// user name queries from the same identities and handles.
struct Privilege {
    const char16_t* name;
    DWORD luid;
};
// Their locally unique ids as Windows numbers them.
constexpr Privilege privileges[] = {
    {u"SeTcbPrivilege", 7},           {u"SeSecurityPrivilege", 8},     {u"SeTakeOwnershipPrivilege", 9},
    {u"SeLoadDriverPrivilege", 10},   {u"SeBackupPrivilege", 17},      {u"SeRestorePrivilege", 18},
    {u"SeShutdownPrivilege", 19},     {u"SeDebugPrivilege", 20},       {u"SeChangeNotifyPrivilege", 23},
    {u"SeImpersonatePrivilege", 29},
};
// These must match the ids in the table above, since holds compares against them.
constexpr DWORD tcb = 7, shutdown = 19, change_notify = 23;

struct Token : briskplat::Object {
    std::u16string sid;
    // Recorded as requested; the later calls test it for the right they need.
    DWORD access = 0;
    // The ids switched on in this one token. Another token for the same identity has its own set.
    std::set<DWORD> enabled;
    Token() { waitable = false; }
    briskplat::Object* duplicate() const override { return new (std::nothrow) Token(*this); }
};

// Guards the two variables below, which have to change together.
std::mutex identity_lock;
// When false, the process identity comes from the machine setting instead.
bool process_identity_given = false;
std::u16string process_identity_set;

// Goes from text to a SID and back, so that equal SIDs compare equal as strings, as holds and
// OpenThreadToken need. Empty or unreadable text gives an empty string.
std::u16string canonical_sid(const std::u16string& text) {
    PSID sid = nullptr;
    if (text.empty() || !ConvertStringSidToSidW(text.c_str(), &sid)) return u"";
    WCHAR* out = nullptr;
    std::u16string c;
    if (ConvertSidToStringSidW(sid, &out)) c = out;
    LocalFree(out);
    LocalFree(sid);
    return c;
}

std::u16string process_identity() {
    {
        // The inner block ends the lock before the setting is looked up. The setting is read again
        // at each call, so a change to it shows at once, and an invalid SID there counts as no
        // identity.
        std::lock_guard<std::mutex> hold(identity_lock);
        if (process_identity_given) return process_identity_set;
    }
    const auto user = briskplat::machine_setting("user");
    return user ? canonical_sid(briskplat::wide(*user)) : u"";
}

std::u16string thread_identity() {
    WCHAR sid[256];
    DWORD len = 256;
    // Empty means that the thread has no identity of its own.
    return BpGetThreadIdentity(sid, &len) ? std::u16string(sid) : std::u16string();
}

// Whether the identity belongs to the built-in Administrators group, asked as the thread.
bool is_administrator(const std::u16string& sid) {
    // The group test answers for the current thread, so the thread takes on the identity for a
    // moment and then gets its old one back. Callers should expect that short switch.
    const std::u16string before = thread_identity();
    // If the switch fails, the test would answer for the previous identity, so the result is then
    // false.
    const bool known = BpSetThreadIdentity(sid.c_str()) != 0;
    const bool admin = known && BpThreadIsAdministrator();
    // Null clears the identity, which is how a thread without one is restored.
    BpSetThreadIdentity(before.empty() ? nullptr : before.c_str());
    return admin;
}

bool holds(const std::u16string& sid, DWORD luid) {
    // The Local System account holds everything. Administrators hold all but the tcb privilege,
    // and other identities just shutdown and change-notify. Testing this SID first also avoids the
    // identity switch in is_administrator.
    if (sid == u"S-1-5-18") return true;
    if (is_administrator(sid)) return luid != tcb;
    return luid == shutdown || luid == change_notify;
}

// The well-known SIDs of Local System, Local Service and Network Service.
bool is_service(const std::u16string& sid) { return sid == u"S-1-5-18" || sid == u"S-1-5-19" || sid == u"S-1-5-20"; }

HANDLE new_token(const std::u16string& sid, DWORD access) {
    auto* t = new (std::nothrow) Token;
    if (t == nullptr) return briskplat::fail(ERROR_NOT_ENOUGH_MEMORY), nullptr;
    t->sid = sid;
    t->access = access;
    if (holds(sid, change_notify)) t->enabled.insert(change_notify);  // on by default, as Windows has it
    return briskplat::register_object(t);
}

// The token of a live handle with a reference (give it back with release), or null with
// ERROR_INVALID_HANDLE.
Token* token_of(HANDLE h, briskplat::Object** held) {
    *held = briskplat::acquire(h);
    if (*held == nullptr) return nullptr;
    auto* t = dynamic_cast<Token*>(*held);
    // A live handle of another kind: the reference is given back here, so a caller that gets null
    // has nothing to release.
    if (t == nullptr) {
        briskplat::release(*held);
        *held = nullptr;
        SetLastError(ERROR_INVALID_HANDLE);
    }
    return t;
}

DWORD session_of_process() {
    // Services run in session 0 whatever the setting says; other identities use the setting, or 1
    // without one.
    if (is_service(process_identity())) return 0;
    const auto s = briskplat::machine_setting("session");
    return s ? DWORD(std::strtoul(s->c_str(), nullptr, 10)) : 1;
}

// Its address serves as the window station handle; the value is not used.
int window_station_marker;

// CommandLineToArgvW's inverse: quotes where the argument needs them, backslashes before a
// quote doubled.
std::u16string quoted(const std::u16string& arg) {
    // An empty argument needs quotes too, or it would vanish from the line.
    if (!arg.empty() && arg.find_first_of(u" \t\"") == std::u16string::npos) return arg;
    std::u16string out = u"\"";
    size_t slashes = 0;
    for (char16_t c : arg) {
        if (c == u'\\') {
            ++slashes;
            continue;
        }
        // Backslashes are held back until the next character is known. One backslash before a
        // quote becomes three and the quote; before a letter it stays one.
        out.append(c == u'"' ? 2 * slashes + 1 : slashes, u'\\');
        slashes = 0;
        out += c;
    }
    // The closing quote follows, so trailing backslashes are doubled: an argument with a space
    // that ends in one backslash ends in two and the quote.
    out.append(2 * slashes, u'\\');
    return out + u"\"";
}

}  // namespace

extern "C" {

// A fixed value that DuplicateHandle and OpenProcessToken compare their process arguments with.
HANDLE GetCurrentProcess(void) { return BP_CURRENT_PROCESS; }
HANDLE GetCurrentThread(void) { return BP_CURRENT_THREAD; }
DWORD GetCurrentProcessId(void) { return DWORD(getpid()); }

BOOL DuplicateHandle(HANDLE source_process, HANDLE source, HANDLE target_process, HANDLE* target, DWORD access,
                     BOOL, DWORD options) {
    if (target == nullptr || source_process != BP_CURRENT_PROCESS || target_process != BP_CURRENT_PROCESS)
        return briskplat::fail(ERROR_INVALID_PARAMETER), 0;
    *target = nullptr;
    // Keeps the source alive while it is copied, even if another thread closes its handle; each
    // path below gives this reference back.
    briskplat::Object* o = briskplat::acquire(source);
    if (o == nullptr) return 0;
    briskplat::Object* copy = o->duplicate();
    if (copy == nullptr) {
        briskplat::release(o);
        return briskplat::fail(ERROR_NOT_SUPPORTED), 0;
    }
    // The copy is a new object with a single owner, whatever the source's count is.
    copy->references = 1;
    // Without DUPLICATE_SAME_ACCESS a token takes the access asked for here. Other kinds of object
    // ignore it.
    if (auto* t = dynamic_cast<Token*>(copy); t != nullptr && (options & DUPLICATE_SAME_ACCESS) == 0) t->access = access;
    briskplat::release(o);
    *target = briskplat::register_object(copy);
    // Reached only when the copy was made, so the early failures leave the source handle open.
    if (options & DUPLICATE_CLOSE_SOURCE) CloseHandle(source);
    return 1;
}

BOOL BpSetProcessIdentity(const WCHAR* sid) {
    std::u16string c;
    // Checked before anything is stored, so a bad SID leaves the earlier identity in force. Null
    // goes back to the machine setting.
    if (sid != nullptr && (c = canonical_sid(sid)).empty()) return briskplat::fail(ERROR_INVALID_SID), 0;
    std::lock_guard<std::mutex> hold(identity_lock);
    process_identity_given = sid != nullptr;
    process_identity_set = c;
    return 1;
}

BOOL OpenProcessToken(HANDLE process, DWORD access, HANDLE* token) {
    if (token == nullptr) return briskplat::fail(ERROR_INVALID_PARAMETER), 0;
    *token = nullptr;
    if (process != BP_CURRENT_PROCESS) return briskplat::fail(ERROR_ACCESS_DENIED), 0;
    // Each call builds a new token from the identity of the moment. Later identity changes do not
    // reach it, and privileges switched on in it do not show in a token opened separately.
    const std::u16string sid = process_identity();
    if (sid.empty()) return briskplat::fail(ERROR_NO_TOKEN), 0;
    *token = new_token(sid, access);
    return *token != nullptr;
}

BOOL OpenThreadToken(HANDLE thread, DWORD access, BOOL, HANDLE* token) {
    if (token == nullptr) return briskplat::fail(ERROR_INVALID_PARAMETER), 0;
    *token = nullptr;
    if (thread != BP_CURRENT_THREAD) return briskplat::fail(ERROR_INVALID_HANDLE), 0;
    const std::u16string sid = thread_identity();
    // A thread counts as impersonating just when its identity differs from the process's;
    // otherwise there is no thread token to open.
    if (sid.empty() || sid == process_identity()) return briskplat::fail(ERROR_NO_TOKEN), 0;
    *token = new_token(sid, access);
    return *token != nullptr;
}

BOOL SetThreadToken(HANDLE* thread, HANDLE token) {
    if (thread != nullptr && *thread != BP_CURRENT_THREAD) return briskplat::fail(ERROR_INVALID_HANDLE), 0;
    // A null token ends the impersonation.
    if (token == nullptr) return BpSetThreadIdentity(nullptr);
    briskplat::Object* held = nullptr;
    Token* t = token_of(token, &held);
    if (t == nullptr) return 0;
    BOOL ok = 0;
    // Only the SID passes to the thread; the token's enabled privileges stay with the token.
    if ((t->access & TOKEN_IMPERSONATE) == 0) SetLastError(ERROR_ACCESS_DENIED);
    else if (!(ok = BpSetThreadIdentity(t->sid.c_str()))) SetLastError(ERROR_NONE_MAPPED);
    briskplat::release(held);
    return ok;
}

BOOL GetTokenInformation(HANDLE token, TOKEN_INFORMATION_CLASS kind, void* buffer, DWORD bytes, DWORD* needed) {
    if (needed == nullptr || kind != TokenUser) return briskplat::fail(ERROR_INVALID_PARAMETER), 0;
    briskplat::Object* held = nullptr;
    Token* t = token_of(token, &held);
    if (t == nullptr) return 0;
    // The token is read while the reference is held, and what follows works on copies.
    const std::u16string sid_text = t->sid;
    const bool may = (t->access & TOKEN_QUERY) != 0;
    briskplat::release(held);
    if (!may) return briskplat::fail(ERROR_ACCESS_DENIED), 0;
    PSID sid = nullptr;
    if (!ConvertStringSidToSidW(sid_text.c_str(), &sid)) return 0;
    const DWORD sid_bytes = GetLengthSid(sid);
    *needed = DWORD(sizeof(TOKEN_USER)) + sid_bytes;
    // Lets a caller ask for the size first: a null or short buffer fails with the full size
    // already in needed.
    if (buffer == nullptr || bytes < *needed) {
        LocalFree(sid);
        return briskplat::fail(ERROR_INSUFFICIENT_BUFFER), 0;
    }
    auto* user = static_cast<TOKEN_USER*>(buffer);
    unsigned char* after = static_cast<unsigned char*>(buffer) + sizeof(TOKEN_USER);
    std::memcpy(after, sid, sid_bytes);
    // The SID lies right after the structure in the caller's buffer, and this pointer leads into
    // it. Copying the buffer elsewhere leaves the pointer aimed at the old place.
    user->User.Sid = after;
    user->User.Attributes = 0;
    LocalFree(sid);
    return 1;
}

BOOL LookupPrivilegeValueW(const WCHAR* system, const WCHAR* name, LUID* luid) {
    if (system != nullptr || name == nullptr || luid == nullptr) return briskplat::fail(ERROR_INVALID_PARAMETER), 0;
    // Names match in either letter case, so sedebugprivilege gives 20. The high part is 0, as
    // AdjustTokenPrivileges requires.
    for (const Privilege& p : privileges)
        if (BpWcsICmp(p.name, name) == 0) {
            *luid = LUID{p.luid, 0};
            return 1;
        }
    return briskplat::fail(ERROR_NO_SUCH_PRIVILEGE), 0;
}

BOOL AdjustTokenPrivileges(HANDLE token, BOOL disable_all, const TOKEN_PRIVILEGES* state, DWORD previous_bytes,
                           TOKEN_PRIVILEGES* previous, DWORD* needed) {
    briskplat::Object* held = nullptr;
    Token* t = token_of(token, &held);
    if (t == nullptr) return 0;
    // Gives the reference back on each of the returns below.
    struct Release {
        briskplat::Object* o;
        ~Release() { briskplat::release(o); }
    } release{held};
    if ((t->access & TOKEN_ADJUST_PRIVILEGES) == 0) return briskplat::fail(ERROR_ACCESS_DENIED), 0;
    if (disable_all) {
        // Takes change-notify away too, although new tokens start with it on.
        t->enabled.clear();
        SetLastError(ERROR_SUCCESS);
        return 1;
    }
    if (state == nullptr) return briskplat::fail(ERROR_INVALID_PARAMETER), 0;
    std::vector<LUID_AND_ATTRIBUTES> changed;
    bool all_assigned = true;
    for (DWORD i = 0; i < state->PrivilegeCount; ++i) {
        const LUID_AND_ATTRIBUTES& p = state->Privileges[i];
        // A privilege the identity does not hold is skipped, and the others still take effect. The
        // call then returns 1 with ERROR_NOT_ALL_ASSIGNED, so callers must look at the last error
        // as well.
        if (p.Luid.HighPart != 0 || !holds(t->sid, p.Luid.LowPart)) {
            all_assigned = false;
            continue;
        }
        const bool on = t->enabled.count(p.Luid.LowPart) != 0;
        // Lists just the privileges whose state will change, with the state they have now. That
        // makes previous usable as the state argument of a later call that restores them.
        if (on != ((p.Attributes & SE_PRIVILEGE_ENABLED) != 0))
            changed.push_back(LUID_AND_ATTRIBUTES{p.Luid, on ? SE_PRIVILEGE_ENABLED : 0u});
    }
    const DWORD room = DWORD(offsetof(TOKEN_PRIVILEGES, Privileges) + changed.size() * sizeof(LUID_AND_ATTRIBUTES));
    if (needed != nullptr) *needed = room;
    // Tested before the changes are made, so a short buffer leaves the token as it was.
    if (previous != nullptr && previous_bytes < room) return briskplat::fail(ERROR_INSUFFICIENT_BUFFER), 0;
    for (const LUID_AND_ATTRIBUTES& c : changed) {
        // The attribute is the old state, so the opposite is applied: switching on debug, now off,
        // is listed as 20 with 0 and inserted here.
        if (c.Attributes & SE_PRIVILEGE_ENABLED) t->enabled.erase(c.Luid.LowPart);
        else t->enabled.insert(c.Luid.LowPart);
    }
    if (previous != nullptr) {
        previous->PrivilegeCount = DWORD(changed.size());
        std::copy(changed.begin(), changed.end(), previous->Privileges);
    }
    SetLastError(all_assigned ? ERROR_SUCCESS : ERROR_NOT_ALL_ASSIGNED);
    return 1;
}

BOOL BpTokenPrivilegeEnabled(HANDLE token, const WCHAR* name) {
    // A result of 0 covers a privilege that is off, an unknown name and a bad handle alike.
    LUID luid{};
    if (!LookupPrivilegeValueW(nullptr, name, &luid)) return 0;
    briskplat::Object* held = nullptr;
    Token* t = token_of(token, &held);
    if (t == nullptr) return 0;
    const BOOL on = t->enabled.count(luid.LowPart) != 0;
    briskplat::release(held);
    return on;
}

HANDLE RevertToPrinterSelf(void) {
    const std::u16string client = thread_identity();
    const std::u16string self = process_identity();
    // With no client identity, or one equal to the process's, there is nothing to revert from.
    if (client.empty() || client == self) return briskplat::fail(ERROR_NO_TOKEN), nullptr;
    // Made before the thread changes identity, so a failure leaves the impersonation in place. The
    // token carries the impersonation right, so SetThreadToken accepts it later.
    const HANDLE token = new_token(client, TOKEN_QUERY | TOKEN_IMPERSONATE | TOKEN_DUPLICATE);
    if (token == nullptr) return nullptr;
    // If the process has no identity, or it cannot be set, the thread's identity is cleared
    // instead.
    if (self.empty() || !BpSetThreadIdentity(self.c_str())) BpSetThreadIdentity(nullptr);
    return token;
}

BOOL ImpersonatePrinterClient(HANDLE token) {
    briskplat::Object* held = nullptr;
    Token* t = token_of(token, &held);
    if (t == nullptr) return 0;
    const BOOL ok = BpSetThreadIdentity(t->sid.c_str());
    briskplat::release(held);
    if (!ok) return briskplat::fail(ERROR_NONE_MAPPED), 0;
    // Success uses up the handle, and the caller must not use or close it again. On failure it
    // stays open and still belongs to the caller.
    CloseHandle(token);
    return 1;
}

BOOL ProcessIdToSessionId(DWORD process_id, DWORD* session) {
    if (session == nullptr || process_id != DWORD(getpid())) return briskplat::fail(ERROR_INVALID_PARAMETER), 0;
    *session = session_of_process();
    return 1;
}

HWINSTA GetProcessWindowStation(void) { return &window_station_marker; }

BOOL GetUserObjectInformationW(HANDLE object, int index, void* info, DWORD bytes, DWORD* needed) {
    if (object != &window_station_marker) return briskplat::fail(ERROR_INVALID_HANDLE), 0;
    if (index != UOI_FLAGS) return briskplat::fail(ERROR_INVALID_PARAMETER), 0;
    // Set before the size test, so a call with a null buffer learns the size.
    if (needed != nullptr) *needed = sizeof(USEROBJECTFLAGS);
    if (info == nullptr || bytes < sizeof(USEROBJECTFLAGS)) return briskplat::fail(ERROR_INSUFFICIENT_BUFFER), 0;
    *static_cast<USEROBJECTFLAGS*>(info) = USEROBJECTFLAGS{0, 0, session_of_process() != 0 ? WSF_VISIBLE : 0u};
    return 1;
}

BOOL AllocateAndInitializeSid(const SID_IDENTIFIER_AUTHORITY* authority, uint8_t count, DWORD s0, DWORD s1,
                              DWORD s2, DWORD s3, DWORD s4, DWORD s5, DWORD s6, DWORD s7, PSID* sid) {
    if (sid == nullptr) return briskplat::fail(ERROR_INVALID_PARAMETER), 0;
    *sid = nullptr;
    // At most eight sub-authorities fit the parameters; those beyond count are ignored.
    if (authority == nullptr || count < 1 || count > 8) return briskplat::fail(ERROR_INVALID_PARAMETER), 0;
    unsigned long long value = 0;
    // The authority's bytes run from high to low, so 0 0 0 0 0 5 gives 5. With a count of 2 and
    // the values 32 and 544 the text is S-1-5-32-544.
    for (uint8_t b : authority->Value) value = value << 8 | b;
    std::string text = "S-1-" + std::to_string(value);
    const DWORD subs[8] = {s0, s1, s2, s3, s4, s5, s6, s7};
    for (uint8_t i = 0; i < count; ++i) text += "-" + std::to_string(subs[i]);
    return ConvertStringSidToSidW(briskplat::wide(text).c_str(), sid);
}

// Matches the SIDs from AllocateAndInitializeSid, which come from ConvertStringSidToSidW and are
// released with LocalFree.
void* FreeSid(PSID sid) { return LocalFree(sid); }

const WCHAR* GetCommandLineW(void) {
    // Built once, at the first call, so the returned pointer keeps its value and stays valid while
    // the process runs.
    static const std::u16string line = [] {
        std::ifstream in("/proc/self/cmdline", std::ios::binary);
        const std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        std::u16string out;
        size_t start = 0;
        for (int index = 0; start < all.size(); ++index) {
            // The arguments are separated by null bytes. An empty one shows as two nulls in a row
            // and is kept, as quoted turns it into a pair of quotes.
            size_t end = all.find('\0', start);
            if (end == std::string::npos) end = all.size();
            std::string arg = all.substr(start, end - start);
            // The program as an absolute path, also when started by a relative one.
            if (index == 0 && arg.find('/') != std::string::npos && arg[0] != '/') {
                std::error_code e;
                // Resolved against the current directory at the first call: ./bin/app started in
                // /opt becomes /opt/bin/app. A bare name without a slash is left alone.
                const std::filesystem::path absolute = std::filesystem::absolute(arg, e).lexically_normal();
                if (!e) arg = absolute.string();
            }
            // Only the program's path gets backslashes; slashes in the other arguments may be
            // options or data and stay.
            if (index == 0 && !arg.empty() && arg[0] == '/') std::replace(arg.begin(), arg.end(), '/', '\\');
            if (index > 0) out += u' ';
            out += quoted(briskplat::wide(arg));
            start = end + 1;
        }
        return out;
    }();
    return line.c_str();
}

}  // extern "C"

// ---- The built-in user libraries ---------------------------------------------------------

namespace briskplat {

HRESULT sh_get_folder_path(HWND, int csidl, HANDLE, DWORD, WCHAR* path) {
    if (path == nullptr) return E_INVALIDARG;
    // A failure further down for the personal or application data folder leaves an empty string.
    // path needs room for MAX_PATH units.
    path[0] = 0;
    if (csidl == CSIDL_PERSONAL || csidl == CSIDL_APPDATA) {
        WCHAR profile[MAX_PATH];
        const DWORD n = BpGetUserProfileDirectory(profile, MAX_PATH);
        const std::u16string folder = std::u16string(profile, n) + (csidl == CSIDL_PERSONAL ? u"\\Documents" : u"\\AppData\\Roaming");
        // A folder of exactly MAX_PATH units is refused, as the terminator would not fit.
        if (n == 0 || folder.size() >= MAX_PATH) return E_FAIL;
        BpWcsCopy(path, MAX_PATH, folder.c_str());
        return S_OK;
    }
    return SHGetSpecialFolderPathW(path, csidl) ? S_OK : E_INVALIDARG;
}

BOOL get_user_profile_directory(HANDLE token, WCHAR* buffer, DWORD* units) {
    if (units == nullptr) return fail(ERROR_INVALID_PARAMETER), 0;
    briskplat::Object* held = nullptr;
    if (token_of(token, &held) == nullptr) return 0;
    briskplat::release(held);
    WCHAR profile[MAX_PATH];
    const DWORD n = BpGetUserProfileDirectory(profile, MAX_PATH);
    if (n == 0) return fail(ERROR_PATH_NOT_FOUND), 0;
    // Sizes include the terminator, so a profile path of 20 units needs 21. That number goes back
    // in units on success as well as on this failure.
    if (buffer == nullptr || *units < n + 1) {
        *units = n + 1;
        return fail(ERROR_INSUFFICIENT_BUFFER), 0;
    }
    BpWcsCopy(buffer, *units, profile);
    *units = n + 1;
    return 1;
}

DWORD net_wksta_user_get_info(const WCHAR* server, DWORD level, uint8_t** buffer) {
    if (buffer == nullptr) return ERROR_INVALID_PARAMETER;
    *buffer = nullptr;
    if (server != nullptr || level != 0) return ERROR_INVALID_PARAMETER;
    const std::u16string sid_text = process_identity();
    PSID sid = nullptr;
    // A missing identity, an unreadable SID and, below, an account that is not found share one
    // error code.
    if (sid_text.empty() || !ConvertStringSidToSidW(sid_text.c_str(), &sid)) return 2221;
    WCHAR name[256], domain[256];
    DWORD name_len = 256, domain_len = 256;
    SID_NAME_USE use{};
    const BOOL found = LookupAccountSidW(sid, name, &name_len, domain, &domain_len, &use);
    LocalFree(sid);
    if (!found) return 2221;
    const size_t units = BpWcsLen(name) + 1;
    // The structure and the name share one block, so the single free in net_api_buffer_free
    // releases both. The name takes 2 bytes a unit, its terminator included.
    auto* block = static_cast<uint8_t*>(GlobalAlloc(0, sizeof(WKSTA_USER_INFO_0) + 2 * units));
    if (block == nullptr) return ERROR_NOT_ENOUGH_MEMORY;
    auto* info = reinterpret_cast<WKSTA_USER_INFO_0*>(block);
    info->wkui0_username = reinterpret_cast<WCHAR*>(block + sizeof(WKSTA_USER_INFO_0));
    BpWcsCopy(info->wkui0_username, units, name);
    *buffer = block;
    return 0;
}

DWORD net_api_buffer_free(void* buffer) {
    // Pairs with the GlobalAlloc in net_wksta_user_get_info; the user name goes with the block and
    // must not be used afterwards.
    GlobalFree(buffer);
    return 0;
}

}  // namespace briskplat
