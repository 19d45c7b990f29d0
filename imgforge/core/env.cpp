// The engine's environment: the variable cache with aliases, defaults and fallbacks,
// expansion of references, finding data files along search paths, folder listings, the
// program's folder and temporary files. Exports QEngGetenv, QEngSetenv, QEngExpandString,
// QEngFindFile, QEngIndentifyFile, QEngListDir, QEngGetExecutablePath, QEngMktemp and
// QEngDeleteFile.
//
// Values handed out are owned here: cached values live in engine memory until their
// variable is set again; computed values (the release folder, the fallbacks) are made once
// and kept for the life of the process, so their texts never move.
#include "core/env.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <memory>
#include <optional>
#include <string_view>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>
#include <vector>

#include "core/checked.h"
#include "core/lock.h"
#include "core/memory.h"
#include "core/messages.h"
#include "core/streams.h"
#include "qeng_messages.h"

namespace imgforge {
namespace {

// The folder the engine is installed in when the program's own folder is not known.
constexpr const char* install_folder = "/usr/local/imgforge";

// When name has no cached or environment value, lookup runs its whole search again for alias, so
// the alias's own cache entry, environment value and fallback all count.
struct Alias {
    const char* name;
    const char* alias;
};
// No alias here is also a name in this table, so the recursion in lookup goes one level deep. A
// row whose alias led back to its own name would never end.
constexpr Alias aliases[] = {{"QENG_TEMP", "TEMP"}, {"USER", "LOGNAME"}};

// Values are returned exactly as written. The references in QE_DATA_PATH stay unexpanded until
// QEngFindFile splits the path and expands each folder.
struct Default {
    const char* name;
    const char* value;
};
// The data path leaves the current folder out: a data file found there may name libraries
// the engine loads, and a working folder is anyone's to fill.
constexpr Default defaults[] = {
    {"QETOP", install_folder},
    {"QE_RELEASE", install_folder},
    {"QE_OS", "nt"},
    {"QE_DATA_PATH", "${HOME},${HOME}/data,${HOME}/.qedata,${QE_RELEASE}/data"},
    {"QENG_TEMP", "/tmp"},
    {"QE_ROTATE_BUFFERSIZE", "4096"},
    {"QENG_MEMORY_MAX", "15360"},
    {"QENG_TEMPFILE_MAX", "10240"},
    {"QE_VERS", "4.1nov07"},
};

// An entry owns its name and value, both engine memory. The value pointer itself is what look-ups
// return, so replacing or freeing it invalidates every pointer handed out for that variable.
struct CacheEntry {
    char* name;
    // Compared before the name, so that most entries that do not match are passed over without a
    // string comparison.
    std::uint16_t hash;
    char* value;
    CacheEntry* next;
};

// Everything below is guarded by 'ENVV' (recursive, so alias look-ups nest).
CacheEntry* cache_head = nullptr;
// Cleared again by env_cache_clear, so a cache filled after a clean-up registers a new one.
bool cleanup_registered = false;
int release_state = 0;  // 0 not tried, 1 known, -1 not available for good
std::string release_value;
std::optional<std::string> home_fallback, temp_fallback, pwd_fallback;

// Program folder, guarded by 'SHRD'.
int exe_state = 0;
// Not changed once exe_state is 1, so the pointer QEngGetExecutablePath returns stays valid after
// its lock is released.
std::string exe_folder;

std::atomic<int> env_debug{-1};  // -1: not read yet
std::atomic<int> findfile_debug{-1};

// Reads the variable on first use and keeps the answer; unset, empty and "0" mean off, and any
// other text means on. It asks std::getenv and not lookup, because lookup itself calls this
// function.
bool switch_on(std::atomic<int>& cached, const char* variable) {
    if (cached.load(std::memory_order_relaxed) < 0) {
        const char* v = std::getenv(variable);
        cached.store((v != nullptr && *v != '\0' && std::strcmp(v, "0") != 0) ? 1 : 0,
                     std::memory_order_relaxed);
    }
    return cached.load(std::memory_order_relaxed) == 1;
}

// The upper half is folded into the lower so that all 32 bits affect the result: an empty name
// leaves 0x811C9DC5, and 0x9DC5 ^ 0x811C gives 0x1CD9. The cast to unsigned char keeps bytes above
// 127 from being sign-extended, so the hash does not depend on whether char is signed.
std::uint16_t name_hash(std::string_view name) {
    std::uint32_t h = 2166136261u;  // FNV-1a, folded to 16 bits
    for (char c : name) h = (h ^ static_cast<unsigned char>(c)) * 16777619u;
    return static_cast<std::uint16_t>(h ^ (h >> 16));
}

// Returns the link that points at the entry, not the entry, so QEngSetenv can unlink it without
// searching for its predecessor. Null means the name is not cached. The caller holds 'ENVV' for as
// long as it uses the link.
CacheEntry** find_entry(const char* name, std::uint16_t hash) {
    for (CacheEntry** link = &cache_head; *link != nullptr; link = &(*link)->next)
        if ((*link)->hash == hash && std::strcmp((*link)->name, name) == 0) return link;
    return nullptr;
}

// The entry must already be off the list, since its next pointer is not looked at here.
void free_entry(CacheEntry* e) {
    qeng_internal_free(e->name);
    qeng_internal_free(e->value);
    qeng_internal_free(e);
}

int cleanup_cache(int) {
    env_cache_clear();
    return 1;
}

// Registers the shutdown clean-up the first time the cache changes while the engine runs.
void note_change() {
    // A refused registration leaves the flag false, so the next change tries again.
    if (!cleanup_registered && QEngineRegisterCleanupFunc(cleanup_cache, 0) == 1)
        cleanup_registered = true;
}

// A new cache entry at the head, or null when memory runs out.
const char* cache_store(const char* name, std::uint16_t hash, const char* value) {
    // Until all three allocations have succeeded they belong to local owners, so a failure at any
    // point frees what was made and leaves the list untouched.
    auto e = engine_calloc<CacheEntry>();
    if (!e) return nullptr;
    engine_ptr<char> n(engine_strdup(name)), v(engine_strdup(value));
    if (!n || !v) return nullptr;
    e->name = n.release();
    e->value = v.release();
    e->hash = hash;
    e->next = cache_head;
    note_change();
    cache_head = e.release();
    return cache_head->value;
}

// The release folder is the parent of the program's folder: "/opt/app/bin" gives "/opt/app", and
// "/bin" gives "/".
const char* release_folder() {
    if (release_state == 0) {
        // Set before the attempt, so that a missing program path, or an exception from the string
        // work, leaves the state at "not available" and no later call tries again.
        release_state = -1;
        // This takes 'SHRD' while lookup holds 'ENVV', which fixes the order of the two locks:
        // 'ENVV' first.
        if (const char* exe = QEngGetExecutablePath()) {
            std::string folder = exe;
            while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
            const auto cut = folder.rfind('/');
            if (cut != std::string::npos) {
                release_value = cut == 0 ? std::string("/") : folder.substr(0, cut);
                release_state = 1;
            }
        }
    }
    return release_state == 1 ? release_value.c_str() : nullptr;
}

// The last resort of lookup. Each text is made on first request and never assigned again, which
// keeps the returned pointers valid.
const char* fallback(const char* name) {
    if (std::strcmp(name, "HOME") == 0) {
        if (!home_fallback) home_fallback = ".";
        return home_fallback->c_str();
    }
    if (std::strcmp(name, "TEMP") == 0) {
        if (!temp_fallback) temp_fallback = system_temp_folder();
        return temp_fallback->c_str();
    }
    if (std::strcmp(name, "PWD") == 0) {
        // PWD is the working folder at the time of the first request; a later change of folder
        // does not show. A path that does not fit the buffer makes getcwd fail, and "." is used.
        if (!pwd_fallback) {
            std::vector<char> buf(4096);
            pwd_fallback = getcwd(buf.data(), buf.size()) != nullptr ? buf.data() : ".";
        }
        return pwd_fallback->c_str();
    }
    return nullptr;
}

// QEngFindFile depends on this to tell the built-in data path from one that was set, because only
// the built-in path is restricted.
enum class Source { none, cache, environment, alias, computed, defaulted, fallback };

// The look-up of QEngGetenv, telling where the value came from. Alias chains are short
// and acyclic (the table above), so the recursion ends.
const char* lookup(const char* name, Source& source) {
    // The lock ends with this call, but the returned text is read afterwards. A cached text lasts
    // only until the variable is set or removed or the cache is cleared, so a caller that keeps it
    // longer has to copy it.
    EngineLock hold(lock_keys::environment);
    const std::uint16_t hash = name_hash(name);
    // The cache comes first, so a value from QEngSetenv wins over the process environment. An
    // empty text set that way is returned as it is.
    if (CacheEntry** e = find_entry(name, hash)) {
        source = Source::cache;
        return (*e)->value;
    }
    // An empty environment variable counts as unset, and the search goes on to the aliases and
    // defaults.
    if (const char* env = std::getenv(name); env != nullptr && *env != '\0') {
        source = Source::environment;
        // From here on the variable is answered from the cache, so later changes to the process
        // environment are not seen. Without memory for the copy, the environment's own text is
        // returned.
        const char* kept = cache_store(name, hash, env);
        return kept != nullptr ? kept : env;
    }
    for (const auto& a : aliases) {
        if (std::strcmp(a.name, name) != 0) continue;
        Source inner = Source::none;
        // The result is not cached under the first name, so a later change to the alias is picked
        // up on the next look-up.
        if (const char* v = lookup(a.alias, inner)) {
            if (switch_on(env_debug, "QEENV_DEBUG"))
                QEngDebug("QEngGetenv: didn't find %s, using %s\n", name, a.alias);
            source = Source::alias;
            return v;
        }
    }
    // Tried before the table of defaults, so the install folder serves only when the program's
    // folder cannot be found.
    if (std::strcmp(name, "QE_RELEASE") == 0) {
        if (const char* r = release_folder()) {
            source = Source::computed;
            return r;
        }
    }
    for (const auto& d : defaults) {
        if (std::strcmp(d.name, name) != 0) continue;
        if (switch_on(env_debug, "QEENV_DEBUG"))
            QEngDebug("QEngGetenv: didn't find %s, defaulting to %s\n", name, d.value);
        source = Source::defaulted;
        return d.value;
    }
    const char* f = fallback(name);
    source = f != nullptr ? Source::fallback : Source::none;
    return f;
}

// Runs a body that hands out a pointer; whatever it throws gives null.
template <class Body>
auto guard_ptr(Body&& body) noexcept -> decltype(body()) {
    return guard_or<decltype(body())>(nullptr, static_cast<Body&&>(body));
}

bool is_separator(char c) { return c == '/' || c == '\\'; }

// Appends the expansion of text to out (see QEngExpandString).
void expand_into(std::string_view text, std::string& out) {
    std::size_t i = 0;
    while (i < text.size()) {
        const char c = text[i];
        if (c == '$' && i + 1 < text.size()) {
            std::string name;
            std::size_t next;
            if (text[i + 1] == '{') {
                const auto close = text.find('}', i + 2);
                if (close == std::string_view::npos) {  // no reference: the text as it is
                    out += '$';
                    ++i;
                    continue;
                }
                name = std::string(text.substr(i + 2, close - i - 2));
                next = close + 1;
            } else {
                // A name without braces runs up to the next separator and nothing else ends it:
                // "$A.$B" asks for one variable called "A.$B". Braces are needed to join a
                // reference to other text.
                next = i + 1;
                while (next < text.size() && !is_separator(text[next])) ++next;
                name = std::string(text.substr(i + 1, next - i - 1));
            }
            // An empty name is no reference: the '$' is copied below and the rest is read as plain
            // text, so "${}" comes out unchanged.
            if (!name.empty()) {
                Source s = Source::none;
                // A variable without a value expands to nothing, and the reference itself
                // disappears from the text.
                if (const char* v = lookup(name.c_str(), s)) out += v;
                i = next;
                continue;
            }
        }
        out += c == '\\' ? '/' : c;
        ++i;
    }
}

std::string expand(std::string_view text) {
    std::string out;
    expand_into(text, out);
    return out;
}

// Gives at least one part, and empty parts are kept: "a,,b" gives "a", "" and "b". The parts are
// views into list, whose text must outlive them.
std::vector<std::string_view> split_commas(std::string_view list) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    for (;;) {
        const auto comma = list.find(',', start);
        parts.push_back(list.substr(start, comma == std::string_view::npos
                                               ? std::string_view::npos
                                               : comma - start));
        if (comma == std::string_view::npos) return parts;
        start = comma + 1;
    }
}

// Accepts whatever exists and is not a folder, devices and pipes included. stat follows links, so
// a link is judged by its target.
bool is_regular(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

// Copies a result into engine memory, which the caller then owns; null when memory runs out.
char* hand_out(const std::string& text) { return engine_strndup(text.data(), text.size()); }

// Free space for this user in KiB; 0 when it cannot be read.
unsigned long long free_kib(const std::string& folder) {
    struct statvfs vfs;
    if (statvfs(folder.c_str(), &vfs) != 0) return 0;
    // The block count is widened before multiplying so the product is formed in 64 bits: 1000
    // blocks of 4096 bytes give 4000 KiB. Less than 1 KiB rounds down to 0, which QEngMktemp
    // treats like an unreadable folder.
    return static_cast<unsigned long long>(vfs.f_bavail) * vfs.f_frsize / 1024u;
}

// The checks a temporary folder must pass; reports what the caller should know.
bool usable_temp_folder(const std::string& folder) {
    struct stat st;
    if (stat(folder.c_str(), &st) != 0) {
        QEngError("Error: Cannot get attributes of \"%s\".\n", folder.c_str());
        return false;
    }
    if (!S_ISDIR(st.st_mode)) {
        QEngError("Error: \"%s\" is not a directory.\n", folder.c_str());
        return false;
    }
    // Creating a file needs both write and search permission on its folder. Unlike the two checks
    // above, a failure here reports nothing.
    return access(folder.c_str(), W_OK | X_OK) == 0;
}

void free_dir_entry(QEngSmartObject* self) {
    // The casts between the entry and the smart object need head to be the first member of
    // QEngDirEntry.
    auto* e = reinterpret_cast<QEngDirEntry*>(self);
    if (e == nullptr) return;
    qeng_internal_free(e->name);
    qeng_internal_free(e);
}

// Declared ahead because entries are copied through make_dir_entry, which in turn stores the copy
// method in each entry it makes.
QEngDirEntry* make_dir_entry(const char* name, int is_folder);

QEngSmartObject* copy_dir_entry(const QEngSmartObject* self) {
    if (self == nullptr) return nullptr;
    const auto* e = reinterpret_cast<const QEngDirEntry*>(self);
    return &make_dir_entry(e->name, e->isFolder)->head;
}

QEngDirEntry* make_dir_entry(const char* name, int is_folder) {
    auto e = engine_calloc<QEngDirEntry>();
    if (!e) return nullptr;
    e->head.copy = copy_dir_entry;
    e->head.free = free_dir_entry;
    e->isFolder = is_folder;
    e->name = engine_strdup(name);
    // The name is the last allocation, so only the record is left to free, and its owner does that
    // on return.
    if (e->name == nullptr) return nullptr;
    return e.release();
}

}  // namespace

// Settings made here replace what switch_on has kept, and when made before its first use the two
// variables are never read.
void set_env_debug_switches(bool env_on, bool findfile_on) {
    env_debug.store(env_on ? 1 : 0, std::memory_order_relaxed);
    findfile_debug.store(findfile_on ? 1 : 0, std::memory_order_relaxed);
}

// Reads the process environment directly, so a TMPDIR set through QEngSetenv has no effect here.
// Trailing slashes are dropped but a lone "/" is kept: "/var/tmp//" gives "/var/tmp".
std::string system_temp_folder() {
    const char* t = std::getenv("TMPDIR");
    std::string folder = (t != nullptr && *t != '\0') ? t : "/tmp";
    while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
    return folder;
}

// Ends the life of every cached text handed out so far. Later look-ups start again from the
// process environment, so values set through QEngSetenv are gone.
void env_cache_clear() {
    EngineLock hold(lock_keys::environment);
    while (cache_head != nullptr) {
        CacheEntry* e = cache_head;
        // The entry leaves the list before the message is written and its memory freed, so the
        // list never leads to a dying entry.
        cache_head = e->next;
        QEngDebug("Cleaning up EnvVar %s=%s\n", e->name ? e->name : "NULL",
                  e->value ? e->value : "NULL");
        free_entry(e);
    }
    cleanup_registered = false;
}

}  // namespace imgforge

using namespace imgforge;

extern "C" {

// The text stays the engine's; the caller must not free it.
const char* QEngGetenv(const char* name) {
    if (name == nullptr) return nullptr;
    Source s = Source::none;
    return lookup(name, s);
}

// Changes only the engine's cache: std::getenv and child processes do not see the new value. A
// null value removes the cached entry, after which look-ups fall back to the environment, aliases
// and defaults; this succeeds even when nothing was cached.
int QEngSetenv(const char* name, const char* value) {
    if (name == nullptr) return 0;
    EngineLock hold(lock_keys::environment);
    const std::uint16_t hash = name_hash(name);
    CacheEntry** link = find_entry(name, hash);
    if (value == nullptr) {
        if (link != nullptr) {
            CacheEntry* e = *link;
            *link = e->next;
            free_entry(e);
            note_change();
        }
        return 1;
    }
    if (link != nullptr) {
        // The copy is made before the old value is freed. This lets value be the very pointer
        // QEngGetenv returned for this variable, and a failed allocation leaves the old value in
        // place.
        char* copy = engine_strdup(value);
        if (copy == nullptr) return 0;
        qeng_internal_free((*link)->value);
        (*link)->value = copy;
        note_change();
        return 1;
    }
    return cache_store(name, hash, value) != nullptr ? 1 : 0;
}

// The caller owns the result. An empty expansion also gives null, so null alone does not tell a
// failure from an empty text.
char* QEngExpandString(const char* text) {
    if (text == nullptr) return nullptr;
    return guard_ptr([&]() -> char* {
        const std::string out = expand(text);
        return out.empty() ? nullptr : hand_out(out);
    });
}

char* QEngFindFile(const char* name, const char* extension, const char* path) {
    if (name == nullptr) return nullptr;
    return guard_ptr([&]() -> char* {
        // A name that starts with a separator is taken as a full path: it is returned with its
        // backslashes turned, without expanding references or checking that the file exists.
        if (is_separator(name[0])) {
            std::string copy = name;
            for (char& c : copy)
                if (c == '\\') c = '/';
            return hand_out(copy);
        }
        bool default_path = false;
        std::string search;
        if (path != nullptr) {
            search = path;
        } else {
            Source s = Source::none;
            const char* p = lookup("QE_DATA_PATH", s);
            if (p == nullptr) return nullptr;
            search = p;
            // Only the built-in path sets this. A data path from the environment or QEngSetenv, or
            // one passed by the caller, may name relative folders.
            default_path = s == Source::defaulted;
        }
        const std::string file = expand(name);
        const std::string ext = extension != nullptr ? expand(extension) : std::string();
        Source os_source = Source::none;
        const char* os = lookup("QE_OS", os_source);
        // The system-specific name is tried before the plain one in each folder. For file "units",
        // extension "dat" and QE_OS "nt", the candidates are "units.nt.dat" and then "units.dat",
        // and only after both does the search move to the next folder.
        const std::string variants[] = {os != nullptr ? expand(os) : std::string(),
                                        std::string()};
        const bool debug = switch_on(findfile_debug, "QEFINDFILE_DEBUG");
        for (std::string_view folder_text : split_commas(search)) {
            // Expanded after the split, so a comma inside a variable's value stays part of that
            // one folder's name.
            const std::string folder = expand(folder_text);
            // The built-in path never reaches into the current folder, also not through a
            // variable that falls back to ".".
            if (default_path && (folder.empty() || folder[0] != '/')) continue;
            for (const std::string& variant : variants) {
                std::string candidate = folder;
                if (candidate.empty() || candidate.back() != '/') candidate += '/';
                candidate += file;
                if (!variant.empty()) candidate += "." + variant;
                if (!ext.empty()) candidate += "." + ext;
                // Two leading separators name a network share: never probed.
                if (candidate.size() >= 2 && candidate[0] == '/' && candidate[1] == '/')
                    continue;
                const bool found = is_regular(candidate);
                if (debug)
                    std::fprintf(stderr, "QEngFindFile: checking <%s> -- %s",
                                 candidate.c_str(), found ? "(found)\n" : "(not)\n");
                if (found) return hand_out(candidate);
            }
        }
        return nullptr;
    });
}

// Gives 1 for a folder, 0 for anything else that exists, and -1 when the path is null, not valid
// UTF-8 or cannot be reached. Links are followed.
int QEngIndentifyFile(const char* path) {
    if (path == nullptr || !valid_utf8(path)) return -1;
    struct stat st;
    if (stat(path, &st) != 0) return -1;
    return S_ISDIR(st.st_mode) ? 1 : 0;
}

// Names are gathered first and the list is built afterwards, once its length is known. Entries
// keep the order in which the system returns them, without sorting.
int QEngListDir(const char* folder, int* count, QEngSmartArray* entries) {
    // Both outputs are reset before any check, so every failure leaves them at zero and null. The
    // count is optional, the entries are not.
    if (count != nullptr) *count = 0;
    if (entries != nullptr) *entries = nullptr;
    if (folder == nullptr || entries == nullptr) return 0;
    return engine_guard(nullptr, [&]() -> int {
        std::unique_ptr<DIR, int (*)(DIR*)> dir(opendir(folder), closedir);
        if (!dir) return 0;
        struct Found {
            std::string name;
            int is_folder;
        };
        std::vector<Found> found;
        while (const dirent* d = readdir(dir.get())) {
            if (std::strcmp(d->d_name, ".") == 0 || std::strcmp(d->d_name, "..") == 0)
                continue;
            int is_folder = d->d_type == DT_DIR ? 1 : 0;
            // Some file systems report no type, and for a link the type says nothing about its
            // target, so both cases ask stat. A link to a folder counts as a folder, and a
            // dangling link does not.
            if (d->d_type == DT_UNKNOWN || d->d_type == DT_LNK) {
                struct stat st;
                const std::string full = std::string(folder) + "/" + d->d_name;
                is_folder = stat(full.c_str(), &st) == 0 && S_ISDIR(st.st_mode) ? 1 : 0;
            }
            found.push_back({d->d_name, is_folder});
        }
        // The count goes out as an int. Refusing INT32_MAX keeps the count plus the ending null
        // within that range too.
        const auto n = checked_cast<int>(found.size());
        if (!n || *n == INT32_MAX) return 0;
        // One slot more than the entries: 3 names take 4 pointers, 32 bytes where a pointer has 8.
        // The memory starts zeroed, so the last slot already holds the null that ends the list.
        const auto bytes = checked_size(static_cast<std::uint64_t>(*n) + 1, sizeof(void*));
        if (!bytes) return 0;
        engine_ptr<QEngSmartObject*> list(static_cast<QEngSmartObject**>(
            qeng_internal_calloc(1, static_cast<std::size_t>(*bytes))));
        if (!list) return 0;
        QEngSmartObject** items = list.get();
        for (int i = 0; i < *n; ++i) {
            const Found& f = found[static_cast<std::size_t>(i)];
            QEngDirEntry* e = make_dir_entry(f.name.c_str(), f.is_folder);
            if (e == nullptr) {
                // Items made so far end at the first null, so the smart array frees them.
                QEngFreeSmartArray(list.release());
                return 0;
            }
            items[i] = &e->head;
        }
        // Written only once every entry exists, so a caller never receives a partial list.
        if (count != nullptr) *count = *n;
        *entries = list.release();
        return 1;
    });
}

// Gives the folder and not the program file: "/opt/app/bin/tool" yields "/opt/app/bin".
const char* QEngGetExecutablePath(void) {
    EngineLock hold(lock_keys::modules);
    if (exe_state == 0) {
        // Set before the attempt, so a failure is remembered and the link is read only once.
        exe_state = -1;
        char buf[1025];
        const ssize_t n = readlink("/proc/self/exe", buf, 1024);
        if (n > 0) {
            // readlink writes no ending NUL, so the length has to come from its result.
            std::string path(buf, static_cast<std::size_t>(n));
            const auto cut = path.rfind('/');
            if (cut != std::string::npos) {
                exe_folder = cut == 0 ? std::string("/") : path.substr(0, cut);
                exe_state = 1;
            }
        }
    }
    return exe_state == 1 ? exe_folder.c_str() : nullptr;
}

// Only the folder part of templ is used: "/data/job.tmp" leads to a name starting with
// "/data/_qeng". A template without a separator is treated like null, and the folder is then
// chosen from QENG_TEMP. The file is created empty and left in place; the caller owns the returned
// name.
char* QEngMktemp(const char* templ) {
    // The errno a null result leaves: ENOMEM for memory running out, else why no file was made.
    int reason = ENOMEM;
    char* made = guard_ptr([&]() -> char* {
        std::string folder;
        bool have_folder = false;
        if (templ != nullptr) {
            const std::string_view t = templ;
            const auto cut = t.find_last_of("/\\");
            if (cut != std::string_view::npos) {
                // A cut at 0 would leave an empty folder text, so the root is named outright.
                folder = cut == 0 ? std::string("/") : expand(t.substr(0, cut));
                have_folder = true;
            }
        }
        if (!have_folder) {
            unsigned long long best = 0;
            if (const char* list = QEngGetenv("QENG_TEMP")) {
                for (std::string_view entry : split_commas(list)) {
                    const std::string f = expand(entry);
                    if (f.empty()) continue;
                    const unsigned long long kib = free_kib(f);
                    // The folder with the most free space wins, and the strict comparison gives
                    // ties to the earlier one: 500, 900 and 900 KiB choose the second. Folders
                    // that report 0 are never chosen.
                    if (kib > best) {
                        best = kib;
                        folder = f;
                        have_folder = true;
                    }
                }
            }
            if (!have_folder) folder = system_temp_folder();
        }
        if (!usable_temp_folder(folder)) {
            // The current folder is the last resort, also when the folder came from the caller's
            // template.
            folder = ".";
            if (!usable_temp_folder(folder)) {
                QEngError("Error: Attempt to create a temporary file failed.Set your "
                          "enviroment so that temp files are created in a directory with "
                          "read/write permissions.");
                reason = EACCES;
                return nullptr;
            }
        }
        std::string name = folder;
        // back() needs a text that is not empty. An empty folder has failed the stat check above
        // and been replaced by ".", so one cannot arrive here.
        if (name.back() != '/') name += '/';
        name += "_qengXXXXXX";
        // mkostemp replaces the six X's within name and creates the file in the same step, so no
        // other process can take the name in between. O_CLOEXEC keeps a program started meanwhile
        // from inheriting the descriptor.
        const int fd = mkostemp(name.data(), O_CLOEXEC);
        if (fd < 0) {
            // ENOMEM is reserved for the engine's own memory running out, so the same code from
            // the system is reported as EACCES. errno is read before QEngError, which might change
            // it.
            reason = errno != ENOMEM ? errno : EACCES;
            QEngError("Error: Attempt to create a temporary file failed.Set your "
                      "enviroment so that temp files are created in a directory with "
                      "read/write permissions.");
            return nullptr;
        }
        ::close(fd);
        char* out = hand_out(name);
        QEngDebug("temp file <%s>\n", out != nullptr ? out : "NULL");
        // Without the name the caller could not delete the file, so it is removed here; reason
        // still holds ENOMEM.
        if (out == nullptr) unlink(name.c_str());
        return out;
    });
    // Set last, since the messages and clean-up above may have changed errno.
    if (made == nullptr) errno = reason;
    return made;
}

// Gives 1 when the file is deleted, -1 when the system refuses and 0 for a null or invalid name.
// Callers must compare with 1, as -1 also tests as true.
int QEngDeleteFile(const char* name) {
    if (name == nullptr || !valid_utf8(name)) return 0;
    return unlink(name) == 0 ? 1 : -1;
}

}  // extern "C"

namespace imgforge {

// A folder that already exists counts as success. Only the last part of the path is created, so
// its parent must exist, and the process's umask reduces the mode.
bool make_folder(const char* path) {
    if (path == nullptr || !valid_utf8(path)) return false;
    if (mkdir(path, 0777) == 0) return true;
    struct stat st;
    // errno is tested before stat is called, because stat may overwrite it. The folder test
    // rejects a plain file of the same name.
    return errno == EEXIST && stat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace imgforge
