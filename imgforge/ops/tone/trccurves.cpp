// The curve sources of trc: the knots text (sections of rows "x y1 y2 ..."), the table text
// (an optional name, an optional "bits N" line, then 2^N rows of entries), the expansion of
// knots into full tables and the resampling of tables between depths.
//
// Texts are read a line at a time of at most 256 characters, as the engine's line reader
// gives them; numbers are read without the user's locale.
#include "ops/tone/trccurves.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>

#include "core/colour/pwl.h"
#include "qeng_pwl.h"

namespace imgforge::tone {
namespace {

constexpr int line_chars = 256;

bool blank(char c) { return c == ' ' || c == '\t' || c == '\v' || c == '\f' || c == '\n' || c == '\r'; }

const char* skip_blanks(const char* p) {
    while (*p != '\0' && blank(*p)) ++p;
    return p;
}

// The number at *p (after blanks, an optional '+'), moving *p past it.
bool next_double(const char*& p, double& v) {
    const char* q = skip_blanks(p);
    if (*q == '+' && q[1] != '-') ++q;
    const auto [end, ec] = std::from_chars(q, q + std::strlen(q), v);
    if (ec != std::errc{} || end == q) return false;
    p = end;
    return true;
}

// An unsigned 16-bit entry; larger values are held at 65535 (tables keep 16 bits).
bool next_u16(const char*& p, std::uint16_t& v) {
    const char* q = skip_blanks(p);
    if (*q == '+') ++q;
    unsigned long long n = 0;
    const auto [end, ec] = std::from_chars(q, q + std::strlen(q), n);
    if (end == q || (ec != std::errc{} && ec != std::errc::result_out_of_range)) return false;
    if (ec == std::errc::result_out_of_range) {
        // Every digit is consumed even when the value passes 64 bits.
        const char* e = q;
        while (*e >= '0' && *e <= '9') ++e;
        p = e;
        v = 0xffff;
        return true;
    }
    v = static_cast<std::uint16_t>(std::min<unsigned long long>(n, 0xffff));
    p = end;
    return true;
}

// One line of the text: false at its end (an empty last line reads as the end).
struct LineReader {
    QEngIO* io;
    char buf[line_chars + 1];
    bool ended = false;
    // The length read, -1 at the end of the text.
    int next() {
        if (ended) return -1;
        const int n = QEngIOReadString(io, buf, line_chars);
        if (n <= 0) {
            // An empty line and the end read alike; the stream tells them apart by whether
            // another byte follows, which the callers do not need: both close a section.
            buf[0] = '\0';
            return n < 0 ? (ended = true, -1) : 0;
        }
        return n;
    }
};

// Closes a section of rows: puts end points at 0 and at the top value, or scales a curve
// written for a wider range down onto it. False when the x values do not rise.
bool close_section(KnotSection& s, double max) {
    auto& cols = s.columns;
    if (cols[0].front() != 0)
        for (auto& c : cols) c.insert(c.begin(), 0.0);
    const double last = cols[0].back();
    if (last < max) {
        for (auto& c : cols) c.push_back(max);
    } else {
        const double k = max / last;
        for (auto& c : cols)
            for (double& v : c) v *= k;
    }
    // Repeated or falling x values leave a segment of no length to interpolate over.
    for (std::size_t i = 1; i < cols[0].size(); ++i)
        if (!(cols[0][i] > cols[0][i - 1])) return false;
    return true;
}

// The numbers of a row: x first, at most max_knot_columns of them.
int read_row(const char* line, double* values) {
    int n = 0;
    const char* p = line;
    while (n < max_knot_columns && next_double(p, values[n])) ++n;
    return n;
}

}  // namespace

int read_knots(QEngIO* io, double max, std::vector<KnotSection>& sections) {
    LineReader lines{io, {}};
    KnotSection cur;
    bool named = false;
    bool failed = false;
    // Between sections: an empty line or the end of the text ends the reading.
    for (;;) {
        const int n = lines.next();
        double values[max_knot_columns];
        if (n <= 0) {
            if (!cur.columns.empty()) {
                if (!close_section(cur, max)) {
                    failed = true;
                    break;
                }
                sections.push_back(std::move(cur));
                cur = KnotSection{};
                named = false;
                if (n < 0) break;
                continue;
            }
            break;  // an empty line with no section open, or a name with no rows
        }
        const int count = read_row(lines.buf, values);
        if (count == 0) {
            if (!cur.columns.empty()) {
                // A name line after rows closes the section and names the next.
                if (!close_section(cur, max)) {
                    failed = true;
                    break;
                }
                sections.push_back(std::move(cur));
                cur = KnotSection{};
            }
            cur.name = lines.buf;
            named = true;
            continue;
        }
        if (cur.columns.empty()) {
            if (!named) cur.name = "primary";
            cur.columns.assign(std::size_t(count), {});
        } else if (std::size_t(count) != cur.columns.size()) {
            failed = true;
            break;
        }
        for (int k = 0; k < count; ++k) cur.columns[std::size_t(k)].push_back(values[k]);
    }
    if (!failed) return sections.empty() ? 0 : 1;
    return sections.empty() ? 0 : -1;
}

bool read_table(QEngIO* io, unsigned depth, TableSet& set) {
    LineReader lines{io, {}};
    int n = lines.next();
    if (n <= 0) return false;
    std::uint16_t first = 0;
    auto is_row = [&] {
        const char* p = lines.buf;
        return next_u16(p, first);
    };
    unsigned bits = 8;

    if (!is_row() && std::strstr(lines.buf, "bits") == nullptr) {
        set.name = lines.buf;

        if ((n = lines.next()) <= 0) return false;
    }
    if (!is_row()) {
        const char* word = std::strstr(lines.buf, "bits");
        if (word == nullptr) return false;  // a name must be followed by "bits" or a row
        const char* p = skip_blanks(word + 4);
        const auto [end, ec] = std::from_chars(p, p + std::strlen(p), bits);
        if (ec != std::errc{} || end == p || bits < 1 || bits > 16) return false;
        if ((n = lines.next()) <= 0) return false;
    }
    const std::size_t entries = std::size_t{1} << bits;
    const std::uint16_t top = static_cast<std::uint16_t>(entries - 1);
    std::vector<std::vector<std::uint16_t>> tables;
    for (std::size_t k = 0; k < entries; ++k) {
        if (k > 0 && lines.next() <= 0) return false;
        std::uint16_t row[max_tables];
        int count = 0;
        const char* p = lines.buf;
        while (count < max_tables && next_u16(p, row[count])) ++count;
        if (count == 0) return false;
        if (k == 0) tables.assign(std::size_t(count), std::vector<std::uint16_t>(entries));
        if (std::size_t(count) != tables.size()) return false;
        // Entries past the table's own range would index past a later table or wrap.
        for (int c = 0; c < count; ++c) tables[std::size_t(c)][k] = std::min(row[c], top);
    }
    set.depth = bits;
    set.owned = std::move(tables);
    set.tables.clear();
    for (const auto& t : set.owned) set.tables.push_back(t.data());
    resample(set, depth);
    return true;
}

TableSet knots_to_tables(const KnotSection& section, unsigned depth) {
    TableSet set;
    set.name = section.name;
    set.depth = depth;
    const std::size_t entries = std::size_t{1} << depth;
    const double top = double(entries - 1);
    std::vector<double> x = section.columns[0];
    for (std::size_t j = 1; j < section.columns.size(); ++j) {
        std::vector<double> y = section.columns[j];
        const QEngPiecewiseLinTable curve{x.data(), y.data(), 0, std::int32_t(x.size())};
        // What QEngInterpPieceWiseLin gives at each entry in turn (0 with fewer than 2 points).
        std::vector<double> at(entries, 0.0);
        if (curve.n >= 2) colour::pwl_eval_steps(curve, at.data(), entries);
        std::vector<std::uint16_t> t(entries);
        for (std::size_t k = 0; k < entries; ++k) {
            // Rounded half up, truncated: a curve that leaves the sample range is held at
            // its edges rather than wrapping in 16 bits, and a NaN gives 0.
            const double v = at[k] + 0.5;
            t[k] = v >= top ? std::uint16_t(entries - 1) : v > 0 ? std::uint16_t(std::int32_t(v)) : 0;
        }
        set.owned.push_back(std::move(t));
    }
    for (const auto& t : set.owned) set.tables.push_back(t.data());
    return set;
}

void resample(TableSet& set, unsigned depth) {
    if (set.depth == depth) return;
    const std::uint64_t f = std::uint64_t{1} << set.depth, g = std::uint64_t{1} << depth;
    for (auto& t : set.owned) {
        std::vector<std::uint16_t> n(g);
        for (std::uint64_t j = 0; j < g; ++j) {
            const double v = std::trunc(double(t[j * f / g]) * double(g - 1) / double(f - 1) + 0.5);
            n[j] = static_cast<std::uint16_t>(std::min(v, double(g - 1)));
        }
        t = std::move(n);
    }
    set.tables.clear();
    for (const auto& t : set.owned) set.tables.push_back(t.data());
    set.depth = depth;
}

}  // namespace imgforge::tone
