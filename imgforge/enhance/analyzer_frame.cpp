// The classic analyzers' frame: log channels, configuration and getters, header checks and
// the sample walk (analyzer_frame.h).
#include "enhance/analyzer_frame.h"

#include <cstdio>
#include <cstring>
#include <limits>
#include <memory>
#include <new>
#include <unistd.h>

#include "core/messages.h"
#include "core/opkit.h"
#include "enhance/aie_params.h"
#include "qeng_color.h"
#include "qeng_env.h"
#include "qeng_format.h"
#include "qeng_layout.h"
#include "qeng_locale.h"
#include "qeng_memory.h"

namespace imgforge::enhance {
namespace {

// Lets a unique_ptr release strings such as the path from QEngFindFile through the engine's own
// allocator, so read_config can return early without leaking.
struct EngineFree {
    void operator()(char* p) const noexcept { qeng_internal_free(p); }
};

// The value text's tokens: blank- or tab-separated, after leading blanks and tabs.
std::vector<std::string> tokens_of(QEngUserCMData* set, const char* key) {
    // An absent key, a null set and a value of nothing but blanks all give an empty vector;
    // callers that must tell these apart ask has_key as well.
    std::vector<std::string> out;
    const char* text = set != nullptr ? QEngGetParam(set, nullptr, nullptr, key) : nullptr;
    if (text == nullptr) return out;
    const char* p = text;
    while (*p != '\0') {
        while (*p == ' ' || *p == '\t') ++p;
        const char* start = p;
        while (*p != '\0' && *p != ' ' && *p != '\t') ++p;
        // After trailing blanks, start already sits on the terminator, and this test keeps an
        // empty token out of the list.
        if (p > start) out.emplace_back(start, p);
    }
    return out;
}

bool has_key(QEngUserCMData* set, const char* key) {
    return set != nullptr && QEngGetParam(set, nullptr, nullptr, key) != nullptr;
}

// The upper bound is tested first, so it wins if the bounds ever cross.
template <class T>
T limit(T v, T min, T max) {
    if (v > max) return max;
    if (v < min) return min;
    return v;
}

// Fills exactly count values, none for a count of zero or less. A missing or refused token repeats
// the last value read, or def before there is one: with count 4, def 1 and the text "3 x 7", where
// scan refuses x, the result is 3, 3, 7, 7.
template <class T, class Scan>
std::vector<T> list_of(QEngUserCMData* set, const char* key, int count, T def, Scan scan) {
    std::vector<T> out(std::size_t(count > 0 ? count : 0), def);
    if (!has_key(set, key)) return out;
    const std::vector<std::string> t = tokens_of(set, key);
    T last = def;
    for (std::size_t k = 0; k < out.size(); ++k) {
        if (k < t.size()) {
            T v{};
            if (scan(t[k].c_str(), v)) last = v;
        }
        out[k] = last;
    }
    return out;
}

// Unlike list_of, nothing carries over: each slot falls back to its own default. The text "5" with
// defaults 1 and 2 gives 5 and 2. Tokens past the second are ignored.
template <class T, class Scan>
std::vector<T> pair_of(QEngUserCMData* set, const char* key, T def0, T def1, Scan scan) {
    std::vector<T> out{def0, def1};
    const std::vector<std::string> t = tokens_of(set, key);
    for (std::size_t k = 0; k < 2 && k < t.size(); ++k) {
        T v{};
        if (scan(t[k].c_str(), v)) out[k] = v;
    }
    return out;
}

}  // namespace

// Note the order max, min, def; AnalyzerGetReal takes def, min, max, and swapped arguments would
// still compile. Only the first token counts, and def is returned as it stands, without being held
// to the range.
int AnalyzerGetInt(QEngUserCMData* set, const char* key, int max, int min, int def) {
    const std::vector<std::string> t = tokens_of(set, key);
    int v = 0;
    if (t.empty() || !scan_int(t[0].c_str(), v)) return def;
    return limit(v, min, max);
}

double AnalyzerGetReal(QEngUserCMData* set, const char* key, double def, double min, double max) {
    const std::vector<std::string> t = tokens_of(set, key);
    double v = 0;
    if (t.empty() || !scan_real(t[0].c_str(), v)) return def;
    return limit(v, min, max);
}

std::vector<int> AnalyzerGetIntList(QEngUserCMData* set, const char* key, int count, int def) {
    return list_of<int>(set, key, count, def, scan_int);
}

// Here def comes before count, the reverse of AnalyzerGetIntList.
std::vector<double> AnalyzerGetRealList(QEngUserCMData* set, const char* key, double def, int count) {
    return list_of<double>(set, key, count, def, scan_real);
}

std::vector<double> AnalyzerGetRealPair(QEngUserCMData* set, const char* key, double def0, double def1) {
    return pair_of<double>(set, key, def0, def1, scan_real);
}

std::vector<int> AnalyzerGetIntPair(QEngUserCMData* set, const char* key, int def0, int def1) {
    return pair_of<int>(set, key, def0, def1, scan_int);
}

// Only a missing key yields def. A key that is present but blank yields an empty string, so a
// configuration can deliberately blank out a default. The first token is cut to 63 characters.
std::string AnalyzerGetString(QEngUserCMData* set, const char* key, const char* def) {
    const std::vector<std::string> t = tokens_of(set, key);
    if (!has_key(set, key)) return def != nullptr ? def : "";
    return t.empty() ? std::string() : t[0].substr(0, 63);
}

// Describes one record as a 1 by 1 image whose single line is record_bytes long, so chunks are
// sized in whole records. The entries of fields become the parameters field-0, field-1 and so on,
// in vector order.
int AnalyzerInfoHeader(QEngState* st, msg manager_code, std::size_t record_bytes,
                       const std::vector<std::string>& fields, QEngHeaderStruct** out) {
    QEHdrMethods m{};
    if (QEHdrGetManager_Str("info", "1.0", &m) != 1) return fail(st, manager_code, -1, "Error getting header manager.");
    QEngHeaderStruct* made = nullptr;
    if (QEHdrCreateHeader(m, &made) != 1 || made == nullptr) return fail(st, msg::processing, -1, "Error creating header.");
    *out = made;
    // The header is already in *out at this point, so the caller can reach it even if a later step
    // throws.
    made->type = QENG_HDR_TYPE_INFO;
    made->dimCount = 2;
    made->dims[0] = 1;
    made->dims[1] = 1;
    made->bytesPerLine[0] = std::uint32_t(record_bytes);
    made->minimumChunk = std::uint32_t(record_bytes);
    made->preferredChunk = std::uint32_t(record_bytes);
    for (std::size_t k = 0; k < fields.size(); ++k) {
        const std::string key = "field-" + std::to_string(k);
        made->rest = QEHdrSetHeaderParam(made->rest, "Info", key.c_str(), fields[k].c_str());
        if (made->rest == nullptr) throw std::bad_alloc();
    }
    return 1;
}

AnalyzerConfig::~AnalyzerConfig() {
    if (set_ != nullptr) QEngFreeUserCMData(set_);
}

// Takes ownership of s, which may be null to leave the configuration empty. The old set is freed
// first, so s must not be the set already held.
void AnalyzerConfig::take(QEngUserCMData* s) {
    if (set_ != nullptr) QEngFreeUserCMData(set_);
    set_ = s;
}

double AnalyzerConfig::real(const char* key, double def) const {
    // The lower bound is -big because numeric_limits<double>::min() is the smallest positive
    // normal value and would clamp negative settings.
    constexpr double big = std::numeric_limits<double>::max();
    return AnalyzerGetReal(set_, key, def, -big, big);
}

// The stream goes before the duplicated descriptor it was built on. log_dup_ is closed here even
// when no stream could be made from it.
AnalyzerFrame::~AnalyzerFrame() {
    if (log_ != nullptr) log_->close(log_);
    if (log_dup_ >= 0) ::close(log_dup_);
}

// One message can go to both channels: to stderr when debug is set, and to the log once logging_
// is on.
void AnalyzerFrame::vlog(int mask, const char* format, va_list ap) const {
    const bool to_debug = (mask & log_debug) != 0 && debug != 0;
    const bool to_log = (mask & log_channel) != 0 && logging_;
    if (!to_debug && !to_log) return;
    std::vector<char> buf(1024);
    va_list again;
    // The first formatting pass uses up ap, so a second pass needs its own copy, taken beforehand.
    va_copy(again, ap);
    const int n = QEngVSNPrintfl(QEngGetQEngineLocale(), buf.data(), buf.size(), format, ap);
    // n is taken as the text length without its terminator. A text of 1024 characters does not fit
    // the 1024-byte buffer, so it is formatted again into 1025 bytes.
    if (n >= int(buf.size())) {
        buf.resize(std::size_t(n) + 1);
        QEngVSNPrintfl(QEngGetQEngineLocale(), buf.data(), buf.size(), format, again);
    }
    va_end(again);
    if (to_debug) std::fputs(buf.data(), stderr);
    if (to_log) {
        if (log_ != nullptr)
            QEngIOWriteString(log_, buf.data());
        else
            std::fputs(buf.data(), log_stderr_ ? stderr : stdout);
    }
}

void AnalyzerFrame::log(int mask, const char* format, ...) const {
    va_list ap;
    va_start(ap, format);
    vlog(mask, format, ap);
    va_end(ap);
}

// Accepts exactly one header, from a null-terminated list, and records its layout in g_ for the
// sample walk. Some line checks come after g_ is partly filled, so g_ may be used only when this
// returns 1.
int AnalyzerFrame::check_input(QEngState* st, int has_input, void* input) {
    auto** list = static_cast<QEngHeaderStruct**>(input);
    if (!has_input || list == nullptr) return fail(st, msg::headers, -1, "%s:  Requires input headers.", op_);
    int count = 0;
    while (list[count] != nullptr) ++count;
    header_count = count;
    if (count != 1) return fail(st, msg::headers, -1, "%s:  Expected 1 headers but got %d.", op_, count);
    const QEngHeaderStruct& h = *list[0];
    if (h.dimCount != 2 || h.dims[0] == 0 || h.dims[1] == 0)
        return fail(st, msg::input_format, -1, "%s: Expected two-dimensional image.", op_);
    if (h.interleave != QENG_INTERLEAVE_SCANLINE && h.interleave != QENG_INTERLEAVE_PIXEL)
        return fail(st, msg::input_format, -1, "%s: Input image must be pixel or scanline interleaved.", op_);
    if (h.compression != 0) return fail(st, msg::input_format, -1, "%s: Input image must be uncompressed.", op_);
    if (h.photometry != QENG_COLOR_GRAY_LINEAR && h.photometry != QENG_COLOR_SLUM)
        return fail(st, msg::input_format, -1, "%s: Input image must be grayscale.", op_);
    // Summed in 64 bits so that large part counts cannot wrap past the limit check. That limit
    // also bounds the indexing of the per-part arrays below.
    const std::uint64_t parts = std::uint64_t(h.imageParts) + h.maskParts + h.extraParts;
    // The walk reads bytes where the header says samples lie; a header whose lines cannot
    // hold them is refused rather than read past.
    if (h.imageParts < 1 || parts > QENG_HDR_MAX_PARTS || h.bitsPerSample[0] != 8)
        return fail(st, msg::input_format, -1, "%s: Input image must hold 8-bit samples.", op_);
    g_.pixel = h.interleave == QENG_INTERLEAVE_PIXEL;
    g_.has_mask = h.maskParts >= 1;
    g_.image_parts = h.imageParts;
    g_.total_parts = unsigned(parts);
    g_.width = h.dims[0];
    g_.height = h.dims[1];
    const std::uint64_t w = h.dims[0];
    // In pixel interleave a line carries all parts side by side: 100 pixels with one image and one
    // mask part need at least 200 bytes, and the mask sits at offset 1 in each pixel.
    if (g_.pixel) {
        g_.mask_offset = h.imageParts;
        g_.line_bytes = h.bytesPerLine[0];
        if (g_.line_bytes < w * parts)
            return fail(st, msg::input_format, -1, "%s: Input image must hold 8-bit samples.", op_);
    } else {
        for (unsigned k = 0; k < parts; ++k) {
            if (k == h.imageParts) g_.mask_offset = std::size_t(opkit::bytes_before(h, k));
            // Only the first image part and the first mask part must be 8-bit and a full line
            // wide; the others merely count towards the line length.
            if ((k == 0 || (g_.has_mask && k == h.imageParts)) && (h.bytesPerLine[k] < w || h.bitsPerSample[k] != 8))
                return fail(st, msg::input_format, -1, "%s: Input image must hold 8-bit samples.", op_);
        }
        g_.line_bytes = std::size_t(opkit::bytes_before(h, parts));
    }
    return 1;
}

// A descriptor takes precedence over a file name. With neither, log output goes to stdout or
// stderr, and only if stdout_when_quiet is set.
int AnalyzerFrame::open_log(QEngState* st, bool stdout_when_quiet, bool log_to_stderr_without_stream) {
    log_stderr_ = log_to_stderr_without_stream;
    if (has_log_fd || has_log) {
        if (has_log_fd) {
            // The end closes the log; a duplicate keeps the caller's descriptor open.
            log_dup_ = log_fd >= 0 ? ::dup(log_fd) : -1;
            log_ = log_dup_ >= 0 ? QEngIO_FD(log_dup_) : nullptr;
        } else {
            log(log_debug, "Opening log file %s\n", log_name.c_str());
            log_ = QEngIO_FileName(log_name.c_str(), "a");
        }
        if (log_ == nullptr) return fail(st, msg::file_open, -1, "%s: Can't open log file.", op_);
        // Switched on only once the stream exists, so the message below is the first line to reach
        // it.
        logging_ = true;
        log(log_both, "Log file open\n");
        return 1;
    }
    logging_ = stdout_when_quiet;
    return 1;
}

// A configured name that cannot be found falls back to default_name. If no file is found or
// opened, config keeps what it had.
void AnalyzerFrame::read_config(const char* default_name, AnalyzerConfig& config) {
    std::unique_ptr<char, EngineFree> path;
    if (has_config) path.reset(QEngFindFile(config_name.c_str(), "", nullptr));
    if (!path) path.reset(QEngFindFile(default_name, "", nullptr));
    if (!path) return;
    log(log_debug, "Using config file %s\n", path.get());
    QEngIO* io = QEngIO_FileName(path.get(), "r");
    if (io == nullptr) return;
    log(log_debug, "Reading config data\n");
    QEngUserCMData* set = nullptr;
    const int r = QEngReadUserCMData(io, &set, 0);
    io->close(io);
    // A failed read discards any partial set and hands over null, which replaces the earlier
    // configuration; the getters then return their defaults.
    if (r != 1) {
        if (set != nullptr) QEngFreeUserCMData(set);
        set = nullptr;
    }
    config.take(set);
}

void AnalyzerFrame::banner(const char* title) {
    static const char rule[] = "/****************************************/\n";
    // The texts pass through "%s", so a percent sign in title prints as it is. The title must
    // bring its own newline.
    log(log_both, "%s", rule);
    log(log_both, "%s", title);
    log(log_both, "%s", rule);
}

// Needs a successful check_input first, since g_.line_bytes is the measure for the stride. With no
// lines it returns 1 and leaves data and stride untouched, so callers must look at lines before
// using them.
int AnalyzerFrame::chunk_lines(QEngState* st, const std::uint8_t*& data, std::size_t& stride, int& lines) {
    void* d = nullptr;
    int bytes = 0;
    lines = 0;
    if (QEngGetChunk(st->inChunks, 0, &d, &bytes, &lines) != 1)
        return fail(st, msg::chunks, 0, "%s:  Error getting input chunk.", op_);
    // A chunk of no lines changes nothing (and would divide by zero).
    if (lines <= 0) {
        lines = 0;
        return 1;
    }
    // Division rounds down, so the lines stay inside the chunk: 1000 bytes over 3 lines give a
    // stride of 333, reaching byte 999 at most.
    stride = bytes > 0 ? std::size_t(bytes) / std::size_t(lines) : 0;
    if (d == nullptr || stride < g_.line_bytes)
        return fail(st, msg::chunks, 0, "%s:  Error getting input chunk.", op_);
    data = static_cast<const std::uint8_t*>(d);
    return 1;
}

}  // namespace imgforge::enhance
