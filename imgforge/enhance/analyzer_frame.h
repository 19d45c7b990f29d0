// The frame the classic analyzers (contrast, exposure, sharpness, JPEG detection) stand on:
// the two-channel log, the configuration of tuning values and its typed getters, the checks
// of the one input header and the walk over the 8-bit grey samples of each scanline.
#pragma once

#include <cstdarg>
#include <cstdint>
#include <string>
#include <vector>

#include "core/messages.h"
#include "qeng_hdrmgr.h"
#include "qeng_io.h"
#include "qeng_state.h"
#include "qeng_textdata.h"

namespace imgforge::enhance {

// The getters as the analyzers name them, over one data set (null: none). A value above the
// maximum gives the maximum, else one below the minimum the minimum; a value text that does
// not begin with a number gives the default. Lists repeat the last value read for entries
// not given (and for a token that is not a number); pairs give each missing entry its own
// default.
int AnalyzerGetInt(QEngUserCMData* set, const char* key, int max, int min, int def);
double AnalyzerGetReal(QEngUserCMData* set, const char* key, double def, double min, double max);
std::vector<int> AnalyzerGetIntList(QEngUserCMData* set, const char* key, int count, int def);
std::vector<double> AnalyzerGetRealList(QEngUserCMData* set, const char* key, double def, int count);
std::vector<double> AnalyzerGetRealPair(QEngUserCMData* set, const char* key, double def0, double def1);
std::vector<int> AnalyzerGetIntPair(QEngUserCMData* set, const char* key, int def0, int def1);
// The first word of the value (at most 63 characters), or def (empty for a null def).
std::string AnalyzerGetString(QEngUserCMData* set, const char* key, const char* def);

// The analyzer's configuration file, read once at init, with getters in one argument order.
class AnalyzerConfig {
public:
    AnalyzerConfig() = default;
    AnalyzerConfig(const AnalyzerConfig&) = delete;
    AnalyzerConfig& operator=(const AnalyzerConfig&) = delete;
    ~AnalyzerConfig();
    QEngUserCMData* set() const { return set_; }
    void take(QEngUserCMData* s);

    int integer(const char* key, int def, int min = 0, int max = 2147483647) const {
        return AnalyzerGetInt(set_, key, max, min, def);
    }
    // Reals without limits, as the analyzers read them.
    double real(const char* key, double def) const;
    std::vector<int> ints(const char* key, int def, int count) const {
        return AnalyzerGetIntList(set_, key, count, def);
    }
    std::vector<double> reals(const char* key, double def, int count) const {
        return AnalyzerGetRealList(set_, key, def, count);
    }

private:
    QEngUserCMData* set_ = nullptr;
};

// A one-record info header ("info" "1.0"): two dimensions, one entry of record_bytes, and
// "Info" fields "field-0", ... with the descriptions given (quoted as they stand). 1 with
// *out made, else the result with "Error getting header manager." under manager_code or
// "QE-09: Error creating header." on st (-1). Throws std::bad_alloc when a field does not fit.
int AnalyzerInfoHeader(QEngState* st, msg manager_code, std::size_t record_bytes,
                       const std::vector<std::string>& fields, QEngHeaderStruct** out);

// Log channel bits.
constexpr int log_debug = 1, log_channel = 2, log_both = 3;

// Where an analyzer's samples lie in a scanline.
struct AnalyzerGeometry {
    bool pixel = false;             // pixel interleave, else scanline
    bool has_mask = false;
    std::size_t mask_offset = 0;    // scanline: byte where the mask line starts; pixel: sample index
    std::size_t line_bytes = 0;     // of a full scanline
    unsigned image_parts = 0, total_parts = 0;
    std::uint32_t width = 0, height = 0;
};

// The leading fields and the log of every analyzer state.
class AnalyzerFrame {
public:
    // The operation's init point name, used in its messages.
    explicit AnalyzerFrame(const char* op_name) : op_(op_name) {}
    AnalyzerFrame(const AnalyzerFrame&) = delete;
    AnalyzerFrame& operator=(const AnalyzerFrame&) = delete;
    ~AnalyzerFrame();

    const char* op() const { return op_; }

    // Argument values as parsed.
    int has_config = 0, debug = 0, has_log = 0, has_log_fd = 0;
    std::string config_name, log_name;
    int log_fd = -1;
    int header_count = 0;

    // Checks the "input" list and its one header (the contrast, exposure and sharpness
    // form): 1 with the geometry set, else -1 with the message on st.
    int check_input(QEngState* st, int has_input, void* input);
    // Opens the log: the caller's descriptor (a duplicate, so the caller's stays open), or
    // the named file for appending; without either, quiet_stdout turns the log channel on
    // over the standard output stream. 1, or -1 with QE-05 on st.
    int open_log(QEngState* st, bool stdout_when_quiet, bool log_to_stderr_without_stream = false);
    // Reads the configuration ("config" when found along the data path, else default_name);
    // a file missing or unreadable leaves config empty.
    void read_config(const char* default_name, AnalyzerConfig& config);
    // The three banner lines with the title line between.
    void banner(const char* title);

    const AnalyzerGeometry& geometry() const { return g_; }
    std::uint32_t lines_seen = 0;
    bool done = false;

    // Formats and writes to the channels of mask.
    void log(int mask, const char* format, ...) const __attribute__((format(printf, 3, 4)));
    void vlog(int mask, const char* format, va_list ap) const;

    // Walks the scanlines of input chunk 0: each counted sample (mask 255 with a mask) goes
    // to take(x, y, v); when the last scanline has been seen, analyse() runs once and its
    // result is the call's. Otherwise 1, or 0 with QE-121 when the chunk cannot be read.
    template <class Take, class Analyse>
    int walk(QEngState* st, Take&& take, Analyse&& analyse);

    // Input chunk 0 as scanlines: data, line stride and count (0 lines for an empty chunk).
    // 1, or 0 with QE-121 when it cannot be read or its lines are shorter than the header's.
    int chunk_lines(QEngState* st, const std::uint8_t*& data, std::size_t& stride, int& lines);

private:

    const char* op_;
    AnalyzerGeometry g_;
    bool logging_ = false;
    bool log_stderr_ = false;  // the log channel without a stream goes to stderr
    QEngIO* log_ = nullptr;
    int log_dup_ = -1;
};

template <class Take, class Analyse>
int AnalyzerFrame::walk(QEngState* st, Take&& take, Analyse&& analyse) {
    const std::uint8_t* data = nullptr;
    std::size_t stride = 0;
    int lines = 0;
    if (const int r = chunk_lines(st, data, stride, lines); r != 1) return r;
    const std::size_t step = g_.pixel ? g_.total_parts : 1;
    const std::size_t mask_at = g_.pixel ? g_.image_parts : g_.mask_offset;
    for (int k = 0; k < lines && lines_seen < g_.height; ++k, ++lines_seen) {
        const std::uint8_t* line = data + std::size_t(k) * stride;
        const std::uint8_t* mask = g_.has_mask ? line + mask_at : nullptr;
        for (std::uint32_t x = 0; x < g_.width; ++x)
            if (mask == nullptr || mask[x * step] == 255) take(x, lines_seen, line[x * step]);
    }
    if (lines_seen >= g_.height && !done) {
        done = true;
        return analyse();
    }
    return 1;
}

}  // namespace imgforge::enhance
