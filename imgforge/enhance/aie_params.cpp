// Enhancement parameter sets, their getters and the override files.
#include "enhance/aie_params.h"

#include <cmath>
#include <cstdarg>
#include <cstring>
#include <limits>
#include <memory>
#include <new>

#include "core/platform/files.h"
#include "qeng_env.h"
#include "qeng_format.h"
#include "qeng_locale.h"
#include "qeng_memory.h"

namespace imgforge::enhance {
namespace {

// Numbers in configuration and override files are read in the engine's own locale, never
// the user's.
const QEngLocale* c_locale() { return QEngGetQEngineLocale(); }

// Space and tab alone count as blanks, so a line end inside a value stays part of its token.
bool blank(char c) { return c == ' ' || c == '\t'; }

// Needs no end check of its own: the terminating zero is not a blank, so the scan stops there.
const char* skip_blanks(const char* p) {
    while (blank(*p)) ++p;
    return p;
}

// The value of the last set holding key, or null.
const char* last_value(QEngUserCMData* const* sets, const char* key) {
    // The list ends at a null entry, and a later set holding the key replaces what an earlier one
    // gave, so the order in which sets were added is their precedence.
    const char* found = nullptr;
    for (; sets != nullptr && *sets != nullptr; ++sets)
        if (const char* v = QEngGetParam(*sets, nullptr, nullptr, key); v != nullptr) found = v;
    return found;
}

// Up to count numbers of the value, blank- or tab-separated; a token that is no number
// repeats the one before (the default for the first). Returns how many were read.
template <class T, class Scan>
int read_tokens(const char* value, T def, int count, T* out, Scan scan) {
    // The scan works at p without moving it. The loop then steps to the next blank itself, so a
    // token such as "12ab" counts as one number, 12, and its tail is not read as another.
    int n = 0;
    T prev = def;
    for (const char* p = skip_blanks(value); *p != '\0' && n < count;) {
        T v = prev;
        // A failed scan may have touched v, so it is put back to the previous number.
        if (!scan(p, v)) v = prev;
        out[n++] = v;
        prev = v;
        while (*p != '\0' && !blank(*p)) ++p;
        p = skip_blanks(p);
    }
    return n;
}

// Tokens present in the value come first and the entries after them keep their own defaults. With
// defaults 3 and 7, "5" gives 5, 7; "5 x" gives 5, 5, since the bad token repeats the 5; "x" gives
// 3, 7. The caller owns the block and must release it with qeng_internal_free. Null means either a
// count of zero or less, or no memory.
template <class T, class Scan>
T* get_array(QEngUserCMData* const* sets, const char* key, const T* defs, int count, Scan scan) {
    if (count <= 0) return nullptr;
    T* out = static_cast<T*>(qeng_internal_malloc(sizeof(T) * std::size_t(count)));
    if (out == nullptr) return nullptr;
    int n = 0;
    if (const char* v = last_value(sets, key); v != nullptr) n = read_tokens(v, defs[0], count, out, scan);
    for (int k = n; k < count; ++k) out[k] = defs[k];
    return out;
}

// The copy comes from the engine's allocator, so it must go back through qeng_internal_free, as
// take_text does.
char* copy_text(const char* s, std::size_t len) {
    char* out = static_cast<char*>(qeng_internal_malloc(len + 1));
    if (out == nullptr) return nullptr;
    std::memcpy(out, s, len);
    out[len] = '\0';
    return out;
}

struct EngineFree {
    void operator()(void* p) const { qeng_internal_free(p); }
};

// Copies an engine block into a vector and releases the block. A null array is a failed allocation
// only when count is positive; with a count of zero or less it is the getters' normal answer and
// gives an empty vector.
template <class T>
std::vector<T> take(T* array, int count) {
    if (array == nullptr && count > 0) throw std::bad_alloc();
    std::vector<T> v(array, array + (count > 0 ? count : 0));
    qeng_internal_free(array);
    return v;
}

// Null becomes an empty string here, so a caller that must tell a missing value from a failed
// allocation has to check before calling.
std::string take_text(char* text) {
    if (text == nullptr) return std::string();
    std::string s(text);
    qeng_internal_free(text);
    return s;
}

}  // namespace

bool scan_int(const char* text, int& v) { return QEngSScanfl(c_locale(), text, "%d", &v) == 1; }

// Infinities and NaNs are no settings: they read as no number, so none reaches a curve.
bool scan_real(const char* text, double& v) {
    // Scanned into a local first, so v keeps its old value on failure; callers rely on this for
    // their defaults.
    double d = 0;
    if (QEngSScanfl(c_locale(), text, "%lf", &d) != 1 || !std::isfinite(d)) return false;
    v = d;
    return true;
}

char* aieGetParamString(QEngUserCMData* const* sets, const char* key, const char* def) {
    const char* v = last_value(sets, key);
    if (v == nullptr) return def != nullptr ? copy_text(def, std::strlen(def)) : nullptr;
    const char* p = skip_blanks(v);
    // The word ends at the first blank, so "trc  # note" gives "trc".
    std::size_t len = 0;
    while (p[len] != '\0' && !blank(p[len])) ++len;
    return copy_text(p, len);
}

char* aieGetParamLine(QEngUserCMData* const* sets, const char* key, const char* def) {
    const char* v = last_value(sets, key);
    if (v == nullptr) return def != nullptr ? copy_text(def, std::strlen(def)) : nullptr;
    const char* p = skip_blanks(v);
    // Everything from the first # is dropped, then the blanks before it: "8 4  # note" gives "8
    // 4". A value that is only a remark gives an empty string, not the default.
    const char* hash = std::strchr(p, '#');
    std::size_t len = hash != nullptr ? std::size_t(hash - p) : std::strlen(p);
    while (len > 0 && blank(p[len - 1])) --len;
    return copy_text(p, len);
}

int aieGetParamInt(QEngUserCMData* const* sets, const char* key, int def, int min, int max) {
    int v = def;
    for (; sets != nullptr && *sets != nullptr; ++sets)
        if (const char* text = QEngGetParam(*sets, nullptr, nullptr, key); text != nullptr) {
            int read = 0;
            // A value that is no number leaves the result of the earlier sets standing: "5" in one
            // set and "abc" in a later one gives 5.
            if (scan_int(skip_blanks(text), read)) v = read;
        }
    // The limits apply to the default as well, so a default outside them is never returned as it
    // stands.
    return v > max ? max : v < min ? min : v;
}

double aieGetParamReal(QEngUserCMData* const* sets, const char* key, double def, double min, double max) {
    double v = def;
    // Only the last set with the key counts here, unlike in the integer getter: if its text is no
    // finite number the result is the default, even when an earlier set held a good one.
    if (const char* text = last_value(sets, key); text != nullptr && !scan_real(skip_blanks(text), v)) v = def;
    return v > max ? max : v < min ? min : v;
}

int* aieGetParamIntPair(QEngUserCMData* const* sets, const char* key, int def0, int def1) {
    const int defs[2] = {def0, def1};
    return get_array(sets, key, defs, 2, scan_int);
}

double* aieGetParamRealPair(QEngUserCMData* const* sets, const char* key, double def0, double def1) {
    const double defs[2] = {def0, def1};
    return get_array(sets, key, defs, 2, scan_real);
}

int* aieGetParamIntArray(QEngUserCMData* const* sets, const char* key, int def, int count) {
    // Checked before the defaults are built, because a negative count turned into a size would ask
    // for an enormous vector.
    if (count <= 0) return nullptr;
    std::vector<int> defs(std::size_t(count), def);
    return get_array(sets, key, defs.data(), count, scan_int);
}

double* aieGetParamRealArray(QEngUserCMData* const* sets, const char* key, double def, int count) {
    if (count <= 0) return nullptr;
    std::vector<double> defs(std::size_t(count), def);
    return get_array(sets, key, defs.data(), count, scan_real);
}

AieLog::~AieLog() {
    // Only file is closed here; the caller's stream stays open for its owner.
    if (file != nullptr) file->close(file);
}

void AieLog::operator()(const char* format, ...) const {
    // With no destination the message is not even formatted, so callers may log freely.
    if (!to_stderr && file == nullptr && caller == nullptr) return;
    char buf[1024];
    va_list ap;
    va_start(ap, format);
    QEngVSNPrintfl(c_locale(), buf, sizeof buf, format, ap);
    va_end(ap);
    if (to_stderr) std::fputs(buf, stderr);
    if (file != nullptr) QEngIOWriteString(file, buf);
    if (caller != nullptr) std::fputs(buf, caller);
}

// The list starts as a lone null, the end mark the getters look for, so they work before any set
// is added.
ParamSets::ParamSets() : sets_(1, nullptr) {}

ParamSets::~ParamSets() {
    for (QEngUserCMData* s : sets_)
        if (s != nullptr) QEngFreeUserCMData(s);
}

void ParamSets::add(QEngUserCMData* set) {
    if (set == nullptr) return;
    // Room is made before anything changes. If this throws, the list is untouched and the set
    // still belongs to the caller, which frees it; once it succeeds, push_back cannot throw, so a
    // set is never owned twice.
    sets_.reserve(sets_.size() + 1);
    sets_.back() = set;
    sets_.push_back(nullptr);
}

void ParamSets::read(const std::vector<std::string>& names, const AieLog& log) {
    // Used only when no names are given. Files are added in the order named, so a later file
    // overrides an earlier one key by key.
    const std::vector<std::string> fallback{"aie.dat"};
    for (const std::string& name : names.empty() ? fallback : names) {
        std::unique_ptr<char, EngineFree> path(QEngFindFile(name.c_str(), "", nullptr));
        if (!path) continue;
        QEngIO* io = QEngIO_FileName(path.get(), "r");
        if (io == nullptr) continue;
        log("Using config file %s\n", path.get());
        log("Reading config data\n");
        QEngUserCMData* set = nullptr;
        const int r = QEngReadUserCMData(io, &set, 0);
        io->close(io);
        if (r != 1) {
            // A failed read may still have produced a set, which is freed here as it never joins
            // the list.
            if (set != nullptr) QEngFreeUserCMData(set);
            continue;
        }
        try {
            add(set);
        } catch (...) {
            QEngFreeUserCMData(set);
            throw;
        }
    }
}

bool ParamSets::has(const char* key) const { return last_value(list(), key) != nullptr; }

std::string ParamSets::word(const char* key, const char* def) const {
    // Decides what a null from the getter means: with the key or a default present there was text
    // to copy, so null is a failed allocation; otherwise there is simply no value and the result
    // is empty.
    const bool present = has(key) || def != nullptr;
    char* s = aieGetParamString(list(), key, def);
    if (s == nullptr && present) throw std::bad_alloc();
    return take_text(s);
}

std::string ParamSets::line(const char* key, const char* def) const {
    const bool present = has(key) || def != nullptr;
    char* s = aieGetParamLine(list(), key, def);
    if (s == nullptr && present) throw std::bad_alloc();
    return take_text(s);
}

int ParamSets::integer(const char* key, int def, int min, int max) const {
    return aieGetParamInt(list(), key, def, min, max);
}

double ParamSets::real(const char* key, double def) const {
    return real(key, def, -std::numeric_limits<double>::max(), std::numeric_limits<double>::max());
}

double ParamSets::real(const char* key, double def, double min, double max) const {
    return aieGetParamReal(list(), key, def, min, max);
}

std::vector<int> ParamSets::ints(const char* key, int def, int count) const {
    return take(aieGetParamIntArray(list(), key, def, count), count);
}

std::vector<int> ParamSets::ints(const char* key, std::vector<int> defs) const {
    const int n = int(defs.size());
    if (n == 2) return take(aieGetParamIntPair(list(), key, defs[0], defs[1]), 2);
    // An empty defs gives a null array and a count of zero, which take turns into an empty vector.
    return take(get_array(list(), key, defs.data(), n, scan_int), n);
}

std::vector<double> ParamSets::reals(const char* key, double def, int count) const {
    return take(aieGetParamRealArray(list(), key, def, count), count);
}

std::vector<double> ParamSets::reals(const char* key, std::vector<double> defs) const {
    const int n = int(defs.size());
    if (n == 2) return take(aieGetParamRealPair(list(), key, defs[0], defs[1]), 2);
    return take(get_array(list(), key, defs.data(), n, scan_real), n);
}

// Fits a table to n_out entries and scales its values by about the same factor, since entries are
// themselves positions from 0 to n_out - 1. An empty input or a size of zero or less gives an
// empty table.
std::vector<int> aieResampleTable(const std::vector<int>& in, int n_out) {
    const long long n = (long long)in.size();
    std::vector<int> out;
    if (n == 0 || n_out <= 0) return out;
    out.assign(std::size_t(n_out), 0);
    const int top = n_out - 1;
    // The bounds are compared as doubles before the cast, so a value too large for an int never
    // reaches it.
    auto clamp = [top](double v) { return v <= 0 ? 0 : v >= top ? top : int(v); };
    if (n == n_out) {
        for (int i = 0; i < n_out; ++i) out[std::size_t(i)] = clamp(in[std::size_t(i)]);
    } else if (n < n_out) {
        // Each entry is repeated a whole number of times, while its value uses the exact ratio.
        // {0, 1, 2} to 8 entries has k = 2 and scale 2.67, giving 0, 0, 2, 2, 5, 5, and the last
        // two places are filled with 5.
        const long long k = n_out / n;
        const double scale = double(n_out) / double(n);
        long long at = 0;
        for (long long i = 0; i < n; ++i) {
            const int v = clamp(std::trunc(double(in[std::size_t(i)]) * scale));
            for (long long r = 0; r < k; ++r) out[std::size_t(at++)] = v;
        }
        // What the repetition leaves unfilled repeats the last entry.
        for (; at < n_out; ++at) out[std::size_t(at)] = out[std::size_t(at - 1)];
    } else {
        // Takes each f-th entry and divides it by f, with no averaging. From 1024 to 256 entries f
        // is 4, so the last output comes from entry 1020, and a value of 1020 there becomes 255.
        // When the sizes do not divide evenly, the tail of the input goes unused.
        const long long f = n / n_out;
        for (long long i = 0; i < n_out; ++i) out[std::size_t(i)] = clamp(in[std::size_t(i * f)] / f);
    }
    return out;
}

double read_override_value(const char* name) {
    double v = 0;
    // A name that opens is a file holding the value (a folder holds none); else it is the value.
    if (const SmallFile text = read_small_file_checked(name); text.fault != SmallFile::Fault::open) {
        // Text that does not start with a finite number gives 0, the same result as an unreadable
        // name below.
        if (!scan_real(text.bytes.c_str(), v)) v = 0;
    } else if (!scan_real(name, v)) {
        v = 0;
    }
    return v;
}

// Reads whitespace-separated integers, one per channel for each table position, and resamples each
// channel to n entries. Returns 1 on success and -1 when there is no name, the file does not open
// or it holds no complete entry; curves is left as it was on -1. channels must be 1 to 3, the size
// of vals.
int read_override_curves(const char* name, int channels, int n, std::vector<std::vector<int>>& curves) {
    if (name == nullptr) return -1;
    const SmallFile text = read_small_file_checked(name);
    if (text.fault == SmallFile::Fault::open) return -1;
    std::vector<std::vector<int>> raw(static_cast<std::size_t>(channels));
    // Complete entries up to the first token that is no integer.
    const char* p = text.bytes.c_str();
    // Ends at the terminating zero at the latest, where strtol finds no digits.
    for (bool complete = true; complete;) {
        int vals[3] = {};
        for (int c = 0; c < channels && complete; ++c) {
            while (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\r' || *p == '\f' || *p == '\v') ++p;
            char* end = nullptr;
            const long v = std::strtol(p, &end, 10);
            // An entry cut short is dropped for all channels, which keeps them the same length:
            // with three channels "0 0 0 10 11" gives one entry each, and 10 and 11 are lost.
            if (end == p) {
                complete = false;
                break;
            }
            // long can be wider than int, so the number is held to int's range before the cast.
            vals[c] = v > std::numeric_limits<int>::max() ? std::numeric_limits<int>::max()
                      : v < std::numeric_limits<int>::min() ? std::numeric_limits<int>::min()
                                                            : int(v);
            p = end;
        }
        if (complete)
            for (int c = 0; c < channels; ++c) raw[std::size_t(c)].push_back(vals[c]);
    }
    if (raw[0].empty()) return -1;
    // Cleared only now that there is at least one entry to put in its place.
    curves.clear();
    for (const auto& r : raw) curves.push_back(aieResampleTable(r, n));
    return 1;
}

}  // namespace imgforge::enhance
