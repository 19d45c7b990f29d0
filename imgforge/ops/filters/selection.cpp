// Selection texts and their mask rasteriser: sel_create reads a selection (polygons, bit
// masks and run lists, each included or excluded) and prepares it for one image,
// sel_get_row draws it row by row, sel_free ends it.
//
// The text is read with the engine's token reader: a label is a word and a colon, a value
// the rest of a line. Elements are kept in drawing order: every Include, the last read
// first, then every Exclude in reading order, so an Exclude always wins. A polygon becomes
// an edge table sorted by first row; each row walks the edges that have begun, drops those
// that have ended and fills between pairs of crossings (even-odd). Coordinates are
// fractions of a frame that maps onto the image; they are clamped to 2^20 frame widths
// either side before they become pixels, so every column and row fits in 52 bits and the
// products of the crossing formula in 128. The blur is a running box count over c rows:
// one row drawn in and one out per row asked for.
#include "ops/filters/selection.h"

#include <algorithm>
#include <charconv>
#include <climits>
#include <cmath>
#include <cstring>
#include <emmintrin.h>
#include <immintrin.h>
#include <limits>
#include <new>
#include <optional>
#include <string_view>

#include "core/platform/files.h"
#include "core/text/textdata.h"
#include "core/text/textdata_kit.h"
#include "ipshared/i_vector.h"
#include "qeng_messages.h"
#include "qeng_strings.h"

namespace imgforge::selection {
namespace {

// A token longer than this ends the element it stands in.
constexpr std::size_t token_max = 255;
// Coordinates are clamped to this many frame widths (heights) either side of the frame.
constexpr double coordinate_reach = double(1 << 20);
// Selection files larger than this are refused rather than read into memory.
constexpr std::size_t file_max = std::size_t{1} << 30;
// The blur's row buffers and value table together stay below this.
constexpr double blur_bytes_max = double(std::size_t{1} << 30);

enum class Tok { end, label, value, other };

struct Tokens {
    explicit Tokens(textdata::ByteSource& source) : in(source) {}
    Tok next() {
        const int k = textdata::read_token(in, text, false);
        if (k == QENG_UCM_END || k == QENG_UCM_ERROR) return kind = Tok::end;
        while (!text.empty() && QEngIsAsciiSpace(static_cast<unsigned char>(text.back()))) text.pop_back();
        if (text.size() > token_max) return kind = Tok::other;
        if (k == QENG_UCM_KEY) return kind = Tok::label;
        return kind = k == QENG_UCM_VALUE ? Tok::value : Tok::other;
    }
    bool is(const char* word) const { return textdata::iequal(text, word); }
    bool value_is(const char* word) const { return kind == Tok::value && is(word); }

    textdata::ByteSource& in;
    std::string text;
    Tok kind = Tok::end;
};

// Numbers of a value line, read as the C library's scanners read them: leading blanks,
// an optional sign, and whatever follows the last number is ignored.
class Numbers {
public:
    explicit Numbers(const std::string& s) : p_(s.data()), end_(s.data() + s.size()) {}
    bool real(double& v) {
        skip();
        const char* p = p_;
        if (p != end_ && *p == '+') ++p;
        auto r = std::from_chars(p, end_, v);
        if (r.ec != std::errc() || !std::isfinite(v)) return false;
        p_ = r.ptr;
        return true;
    }
    bool integer(std::int64_t& v) {
        skip();
        const char* p = p_;
        if (p != end_ && *p == '+') ++p;
        auto r = std::from_chars(p, end_, v);
        if (r.ec != std::errc() || v < INT_MIN || v > INT_MAX) return false;
        p_ = r.ptr;
        return true;
    }

private:
    void skip() {
        while (p_ != end_ && QEngIsAsciiSpace(static_cast<unsigned char>(*p_))) ++p_;
    }
    const char* p_;
    const char* end_;
};

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Reads Include or Exclude when the current token is one; false when it is another value
// (left current).
bool inclusion(Tokens& t, SelectionElement& el) {
    if (t.is("Include") || t.is("Exclude")) {
        el.exclude = t.is("Exclude");
        return true;
    }
    return false;
}

std::optional<SelectionElement> sel_poly_fread(Tokens& t) {
    if (t.next() != Tok::value) return std::nullopt;
    SelectionElement el;
    el.kind = Kind::polygon;
    if (inclusion(t, el) && t.next() != Tok::value) return std::nullopt;
    for (; t.kind == Tok::value; t.next()) {
        Numbers n(t.text);
        Point p{};
        if (n.real(p.x) && n.real(p.y)) el.points.push_back(p);
    }
    if (!el.points.empty() && el.points.back().x == el.points.front().x && el.points.back().y == el.points.front().y)
        el.points.pop_back();
    return el;
}

std::optional<SelectionElement> sel_bmask_fread(Tokens& t) {
    if (t.next() != Tok::value) return std::nullopt;
    SelectionElement el;
    el.kind = Kind::bit_mask;
    if (inclusion(t, el) && t.next() != Tok::value) {
        QEngDebug("currupt BitMask data\n");
        return std::nullopt;
    }
    Numbers n(t.text);
    if (!(n.integer(el.x) && n.integer(el.y) && n.integer(el.count) && n.integer(el.rows) &&
          n.integer(el.row_bytes) && n.integer(el.bits))) {
        QEngDebug("currupt BitMask data\n");
        return std::nullopt;
    }
    if (t.next() != Tok::value) return std::nullopt;
    const std::int64_t total = el.rows * el.row_bytes;  // both within int: no overflow
    if (el.rows <= 0 || el.row_bytes <= 0 || total > INT_MAX) {
        QEngDebug("sel_bmask_fread: couldn't allocate mask buffer\n");
        return std::nullopt;
    }
    // A row's values must lie within its bytes, or drawing reads past the row.
    if (el.bits >= 1 && el.bits <= 8 && el.count > 0 && el.count * el.bits > el.row_bytes * 8) {
        QEngDebug("currupt BitMask data\n");
        return std::nullopt;
    }
    for (; t.kind == Tok::value; t.next()) {
        const std::string& s = t.text;
        const std::size_t missing = std::size_t(total) - el.bytes.size();
        if (s.size() % 2 != 0 || s.size() > 2 * missing) {
            QEngDebug("currupt BitMask data\n");
            return std::nullopt;
        }
        for (std::size_t i = 0; i < s.size(); i += 2) {
            const int hi = hex_digit(s[i]), lo = hex_digit(s[i + 1]);
            if (hi < 0 || lo < 0) {
                QEngDebug("currupt BitMask data\n");
                return std::nullopt;
            }
            el.bytes.push_back(std::uint8_t(hi << 4 | lo));
        }
    }
    if (el.bytes.size() != std::size_t(total)) {
        QEngDebug("currupt BitMask data\n");
        return std::nullopt;
    }
    return el;
}

std::optional<SelectionElement> sel_tmask_fread(Tokens& t) {
    if (t.next() != Tok::value) return std::nullopt;
    SelectionElement el;
    el.kind = Kind::run_list;
    if (!inclusion(t, el)) {
        QEngDebug("tmask_fread: format error\n");
        return std::nullopt;
    }
    if (t.next() != Tok::value) {
        QEngDebug("sel_tmask_fread: format error\n");
        return std::nullopt;
    }
    {
        Numbers n(t.text);
        if (!(n.integer(el.record_room) && n.integer(el.pair_room) && n.real(el.band))) {
            QEngDebug("sel_tmask_fread: format error\n");
            return std::nullopt;
        }
    }
    // The room is only checked, not taken: the records grow as their lines come.
    const std::int64_t room = 2 * (el.record_room + el.pair_room);
    if (room <= 0 || room > INT_MAX) {
        QEngDebug("sel_tmask_fread: out of memory\n");
        return std::nullopt;
    }
    std::int64_t pairs_used = 0;
    for (std::int64_t r = 0; r < el.record_room; ++r) {
        if (t.next() != Tok::value) return std::nullopt;
        Numbers n(t.text);
        double count = 0, y = 0;
        if (!n.real(count) || std::fabs(count) > 1e15) {
            QEngDebug("sel_tmask_fread: format error\n");
            return std::nullopt;
        }
        const std::int64_t k = std::int64_t(count);
        if (k == 0) break;
        const std::int64_t pairs = std::max<std::int64_t>(k, 0);
        // Pairs past the head's count would pass the room the head asked for.
        if (pairs > el.pair_room - pairs_used) {
            QEngDebug("sel_tmask_fread: format error\n");
            return std::nullopt;
        }
        if (!n.real(y)) {
            QEngDebug("sel_tmask_fread: format error\n");
            return std::nullopt;
        }
        el.record_at.push_back(el.records.size());
        el.records.push_back(count);
        el.records.push_back(y);
        for (std::int64_t i = 0; i < 2 * pairs; ++i) {
            double v = 0;
            if (!n.real(v)) {
                QEngDebug("sel_tmask_fread: format error\n");
                return std::nullopt;
            }
            el.records.push_back(v);
        }
        pairs_used += pairs;
    }
    return el;
}

void read_selection(Tokens& t, Selection& s) {
    for (;;) {
        if (t.next() == Tok::end) return;
        if (t.kind == Tok::label && t.is("Selection")) break;
    }
    t.next();
    if (t.value_is("Out")) s.out = true;
    std::vector<SelectionElement> includes, excludes;
    while (t.kind != Tok::end) {
        if ((t.kind == Tok::label || t.kind == Tok::value) && t.is("EndSelection")) break;
        if (t.kind == Tok::label) {
            std::optional<SelectionElement> el;
            bool element = true;
            if (t.is("Poly") || t.is("Rect"))
                el = sel_poly_fread(t);
            else if (t.is("BitMask"))
                el = sel_bmask_fread(t);
            else if (t.is("TransMask"))
                el = sel_tmask_fread(t);
            else
                element = false;
            if (element) {
                if (el) (el->exclude ? excludes : includes).push_back(std::move(*el));
                continue;
            }
        }
        do t.next();
        while (t.kind != Tok::end && t.kind != Tok::label);
    }
    std::reverse(includes.begin(), includes.end());
    s.elements = std::move(includes);
    for (SelectionElement& e : excludes) s.elements.push_back(std::move(e));
}

bool read_file(const char* name, std::string& content) {
    // One byte past the limit tells a file at the limit from a longer one; a folder opens
    // and reads as nothing.
    SmallFile file = read_small_file_checked(name, file_max + 1);
    if (file.fault == SmallFile::Fault::open || file.bytes.size() > file_max) return false;
    content = std::move(file.bytes);
    return true;
}

// A coordinate v already in pixels along an axis of span + 1 pixels, as a pixel number:
// rounded half up, truncated toward zero.
std::int64_t to_pixel(double v, int span) {
    const double reach = coordinate_reach * double(std::max(span, 0));
    if (std::isnan(v)) v = 0;
    v = std::min(std::max(v, -reach), reach);
    return std::int64_t(v + 0.5);
}

void prepare_polygon(Selection& s, SelectionElement& el) {
    el.active = false;
    const std::size_t n = el.points.size();
    if (n < 3) return;
    try {
        const double sx = double(s.width - 1) / (s.x1 - s.x0), sy = double(s.height - 1) / (s.y1 - s.y0);
        auto col = [&](double x) { return to_pixel((x - s.x0) * sx, s.width - 1); };
        auto row = [&](double y) { return to_pixel((y - s.y0) * sy, s.height - 1); };
        el.edges.assign(n, Edge{});
        el.first_row = std::numeric_limits<std::int64_t>::max();
        el.last_row = std::numeric_limits<std::int64_t>::min();
        for (std::size_t i = 0; i < n; ++i) {
            const Point& p = el.points[i];
            const Point& q = el.points[(i + 1) % n];
            const std::int64_t v = col(p.x), u = row(p.y), w = col(q.x), a = row(q.y);
            Edge& e = el.edges[i];
            e.dy = u - a;
            if (e.dy == 0) {
                e.dx = v;
                e.b = w;
            } else {
                e.dx = w - v;
                e.b = -(__int128(e.dx) * a + __int128(e.dy) * w);
            }
            e.first_row = std::min(u, a);
            e.end_row = std::max(u, a);
            el.first_row = std::min(el.first_row, u);
            el.last_row = std::max(el.last_row, u);
        }
        // Sorted by first row; an edge goes after those with an equal first row.
        std::vector<int> order(n);
        for (std::size_t i = 0; i < n; ++i) order[i] = int(i);
        std::stable_sort(order.begin(), order.end(),
                         [&](int a, int b) { return el.edges[std::size_t(a)].first_row < el.edges[std::size_t(b)].first_row; });
        el.first_edge = order[0];
        for (std::size_t i = 0; i < n; ++i) el.edges[std::size_t(order[i])].next = i + 1 < n ? order[i + 1] : -1;
    } catch (const std::bad_alloc&) {
        QEngDebug("couldn't allocate Edge list\n");
        el.edges.clear();
        return;
    }
    el.active = true;
    s.largest = std::max(s.largest, n);
    ++s.active;
}

double record_n(const SelectionElement& el, std::size_t k) { return el.records[el.record_at[k]]; }
double record_y(const SelectionElement& el, std::size_t k) { return el.records[el.record_at[k] + 1]; }

void prepare(Selection& s) {
    s.active = 0;
    s.largest = 0;
    for (SelectionElement& el : s.elements) switch (el.kind) {
        case Kind::polygon:
            prepare_polygon(s, el);
            break;
        case Kind::bit_mask:
            el.active = true;
            break;
        case Kind::run_list:
            el.active = !el.record_at.empty() && std::int64_t(record_n(el, 0)) >= 1;
            if (el.active) {
                el.current = 0;
                el.band_end = record_y(el, 0) + el.band;
            }
            break;
        }
    s.crossings.reserve(s.largest);
}

void fill(std::uint8_t* row, int width, std::int64_t lo, std::int64_t hi, std::uint8_t value) {
    lo = std::max<std::int64_t>(lo, 0);
    hi = std::min<std::int64_t>(hi, width - 1);
    if (lo <= hi) std::memset(row + lo, value, std::size_t(hi - lo + 1));
}

bool draw_polygon(Selection& s, SelectionElement& el, std::uint8_t* row, std::int64_t y) {
    if (y < el.first_row) return false;
    if (y >= el.last_row) {
        el.active = false;
        return false;
    }
    const std::uint8_t value = el.exclude ? s.outside : s.inside;
    std::vector<std::int64_t>& c = s.crossings;
    c.clear();
    int prev = -1;
    for (int k = el.first_edge; k != -1 && el.edges[std::size_t(k)].first_row <= y;) {
        Edge& e = el.edges[std::size_t(k)];
        const int next = e.next;
        if (e.end_row <= y) {
            (prev == -1 ? el.first_edge : el.edges[std::size_t(prev)].next) = next;
        } else {
            const __int128 num = __int128(e.dy) - __int128(y) * e.dx - e.b - 1;
            c.push_back(std::int64_t(num / e.dy));  // the quotient truncates toward zero
            prev = k;
        }
        k = next;
    }
    std::sort(c.begin(), c.end());
    for (std::size_t i = 0; i < c.size(); i += 2)
        fill(row, s.width, c[i], i + 1 < c.size() ? c[i + 1] : std::int64_t(s.width) - 1, value);
    return true;
}

// Values of b bits (1 to 7) spread over 0 .. 255: floor(k * 255 / (2^b - 1)).
struct Expansion {
    std::uint8_t v[8][128];
    constexpr Expansion() : v() {
        for (int b = 1; b < 8; ++b)
            for (int k = 0; k < (1 << b); ++k) v[b][k] = std::uint8_t(k * 255 / ((1 << b) - 1));
    }
};
constexpr Expansion expansion;

bool draw_bit_mask(Selection& s, SelectionElement& el, std::uint8_t* row, std::int64_t y) {
    if (y < el.y || y >= el.y + el.rows) return false;
    const std::uint8_t* src = el.bytes.data() + std::size_t(y - el.y) * std::size_t(el.row_bytes);
    const std::int64_t lo = std::max<std::int64_t>(el.x, 0), hi = std::min<std::int64_t>(el.x + el.count, s.width);
    if (el.bits == 8) {
        if (lo < hi) std::memcpy(row + lo, src + (lo - el.x), std::size_t(hi - lo));
    } else if (el.bits >= 1 && el.bits < 8) {
        const int b = int(el.bits);
        const unsigned mask = (1u << b) - 1;
        for (std::int64_t x = lo; x < hi; ++x) {
            // Values of 3, 5, 6 and 7 bits may straddle two bytes of the row.
            const std::uint64_t bit = std::uint64_t(x - el.x) * std::uint64_t(b);
            const std::size_t at = std::size_t(bit >> 3);
            const unsigned pair = unsigned(src[at]) << 8 | (at + 1 < std::size_t(el.row_bytes) ? src[at + 1] : 0u);
            const unsigned k = (pair >> (16 - b - int(bit & 7))) & mask;
            row[x] = expansion.v[b][k];
        }
    }
    return true;
}

bool draw_run_list(Selection& s, SelectionElement& el, std::uint8_t* row, std::int64_t y) {
    if (el.current >= el.record_at.size()) return false;
    const double fy = s.height > 1 ? s.y0 + double(y) / double(s.height - 1) * (s.y1 - s.y0)
                                   : std::numeric_limits<double>::quiet_NaN();
    if (fy + el.band * 0.5 < record_y(el, el.current)) return false;
    while (fy >= el.band_end) {
        ++el.current;
        if (el.current >= el.record_at.size() || std::int64_t(record_n(el, el.current)) < 1) {
            el.active = false;
            return false;
        }
        el.band_end = record_y(el, el.current) + el.band;
    }
    const std::uint8_t value = el.exclude ? s.outside : s.inside;
    const std::size_t at = el.record_at[el.current];
    const std::int64_t pairs = std::int64_t(el.records[at]);
    for (std::int64_t i = 0; i < pairs; ++i) {
        const double xa = el.records[at + 2 + 2 * std::size_t(i)], xb = el.records[at + 3 + 2 * std::size_t(i)];
        const std::int64_t q = to_pixel((xa - s.x0) / (s.x1 - s.x0) * double(s.width - 1), s.width - 1);
        const std::int64_t l = to_pixel((xb - s.x0) / (s.x1 - s.x0) * double(s.width - 1), s.width - 1);
        fill(row, s.width, q, l, value);
    }
    return true;
}

// Draws row y without blur; true when some element drew or the selection is Out. Only
// columns lo .. hi - 1 are certain to be drawn (the elements may write the others).
bool render_row(Selection& s, std::uint8_t* row, std::int64_t y, int lo, int hi) {
    if (lo < hi) std::memset(row + lo, s.outside, std::size_t(hi - lo));
    int drawn = 0;
    for (SelectionElement& el : s.elements) {
        if (!el.active) continue;
        bool d = false;
        switch (el.kind) {
        case Kind::polygon:
            d = draw_polygon(s, el, row, y);
            break;
        case Kind::bit_mask:
            d = draw_bit_mask(s, el, row, y);
            break;
        case Kind::run_list:
            d = draw_run_list(s, el, row, y);
            break;
        }
        drawn += d ? 1 : 0;
    }
    return drawn != 0 || s.out;
}

// Adds (sign 1) or takes away (-1) a row's non-zero values over columns lo .. hi - 1.
void count_row(SelectionBlur& b, const std::uint8_t* row, int sign, int lo, int hi) {
    int* counts = b.counts.data() + b.e;
    for (int x = lo; x < hi; ++x) counts[x] += row[x] != 0 ? sign : 0;
}

// Notes columns [from, to) as changed, joined to the interval before when they meet it;
// held turns false when the list is full.
inline void note_changed(SelectionBlur& b, bool& held, int from, int to) {
    if (!b.dirty.empty() && b.dirty.back().second == from)
        b.dirty.back().second = to;
    else if (b.dirty.size() < SelectionBlur::dirty_most)
        b.dirty.emplace_back(from, to);
    else
        held = false;
}

// One row out and one in, in one pass. The two differ only near the shapes' edges: blocks of
// 16 equal columns leave the counts as they are. The columns changed are noted as
// intervals, left to right; false when there are more than the list holds.
bool swap_row_portable(SelectionBlur& b, const std::uint8_t* out, const std::uint8_t* in, int lo, int hi) {
    int* counts = b.counts.data() + b.e;
    b.dirty.clear();
    bool held = true;
    const auto changed = [&](int from, int to) { note_changed(b, held, from, to); };
    int x = lo;
    for (; x + 16 <= hi; x += 16) {
        const __m128i o = _mm_loadu_si128(reinterpret_cast<const __m128i*>(out + x));
        const __m128i i = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + x));
        if (_mm_movemask_epi8(_mm_cmpeq_epi8(o, i)) == 0xffff) continue;
        for (int k = x; k < x + 16; ++k) counts[k] += int(in[k] != 0) - int(out[k] != 0);
        changed(x, x + 16);
    }
    if (x < hi && std::memcmp(out + x, in + x, std::size_t(hi - x)) != 0) {
        for (int k = x; k < hi; ++k) counts[k] += int(in[k] != 0) - int(out[k] != 0);
        changed(x, hi);
    }
    return held;
}

// The same with 32 columns a step; a block that differs has all its counts moved by the
// difference of the two rows' non-zero tests, -1, 0 or 1 a column, and notes only the
// columns from its first difference to its last. Intervals less than a block apart are
// noted as one: the few equal columns between cost less than a list that runs out.
__attribute__((target("avx2"))) bool swap_row_avx2(SelectionBlur& b, const std::uint8_t* out,
                                                   const std::uint8_t* in, int lo, int hi) {
    int* counts = b.counts.data() + b.e;
    b.dirty.clear();
    bool held = true;
    const auto changed = [&](int from, int to) { note_changed(b, held, from, to); };
    const auto near = [&](int from, int to) {
        if (!b.dirty.empty() && from - b.dirty.back().second < 32)
            b.dirty.back().second = to;
        else
            changed(from, to);
    };
    const __m256i zero = _mm256_setzero_si256();
    int x = lo;
    for (; x + 32 <= hi; x += 32) {
        const __m256i o = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(out + x));
        const __m256i i = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in + x));
        const unsigned differ = ~unsigned(_mm256_movemask_epi8(_mm256_cmpeq_epi8(o, i)));
        if (differ == 0) continue;
        // (in != 0) - (out != 0) is (out == 0) - (in == 0): the tests' masks are -1 or 0.
        const __m256i step = _mm256_sub_epi8(_mm256_cmpeq_epi8(i, zero), _mm256_cmpeq_epi8(o, zero));
        const __m128i halves[2] = {_mm256_castsi256_si128(step), _mm256_extracti128_si256(step, 1)};
        for (int h = 0; h < 2; ++h) {
            int* at = counts + x + 16 * h;
            const __m128i part = halves[h];
            const __m256i a = _mm256_cvtepi8_epi32(part), z = _mm256_cvtepi8_epi32(_mm_srli_si128(part, 8));
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(at),
                                _mm256_add_epi32(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(at)), a));
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(at + 8),
                                _mm256_add_epi32(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(at + 8)), z));
        }
        near(x + __builtin_ctz(differ), x + 32 - __builtin_clz(differ));
    }
    if (x < hi && std::memcmp(out + x, in + x, std::size_t(hi - x)) != 0) {
        for (int k = x; k < hi; ++k) counts[k] += int(in[k] != 0) - int(out[k] != 0);
        near(x, hi);
    }
    return held;
}

bool avx2_kernels() {
    static const bool avx2 = convpipe::ip::vector_unit() == convpipe::ip::VectorUnit::avx2;
    return avx2;
}

bool swap_row(SelectionBlur& b, const std::uint8_t* out, const std::uint8_t* in, int lo, int hi) {
    return avx2_kernels() ? swap_row_avx2(b, out, in, lo, hi) : swap_row_portable(b, out, in, lo, hi);
}

// Whether the four counts entering the box at x .. x + 3 equal the four leaving it.
inline bool same_four(const int* entering, const int* leaving) {
    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(entering));
    const __m128i l = _mm_loadu_si128(reinterpret_cast<const __m128i*>(leaving));
    return _mm_movemask_epi8(_mm_cmpeq_epi32(a, l)) == 0xffff;
}

bool bounds_of(const SelectionElement& el, double& x0, double& y0, double& x1, double& y1) {
    if (el.kind != Kind::polygon) {
        x0 = 0, y0 = 0, x1 = 1, y1 = 1;
        return true;
    }
    if (el.points.empty()) {
        x0 = 0, y0 = 0, x1 = 1, y1 = 1;
    } else {
        x0 = 1, x1 = 0, y0 = 1, y1 = 0;
        for (const Point& p : el.points) {
            x0 = std::min(x0, p.x), x1 = std::max(x1, p.x);
            y0 = std::min(y0, p.y), y1 = std::max(y1, p.y);
        }
    }
    return !el.exclude;
}

void find_bounds(SelectionRegion& r) {
    const Selection& s = r.sel;
    double x0 = 0, y0 = 0, x1 = 1, y1 = 1;
    if (!s.out && !s.elements.empty()) {
        x0 = 1, y0 = 1, x1 = 0, y1 = 0;
        for (const SelectionElement& el : s.elements) {
            double a, b, c, d;
            if (!bounds_of(el, a, b, c, d)) continue;
            x0 = std::min(x0, a), y0 = std::min(y0, b), x1 = std::max(x1, c), y1 = std::max(y1, d);
        }
    }
    r.bounds = QEngFWin{x0, y0, x1 - x0, y1 - y0};
    r.window = QEngWin{0, 0, s.width, s.height};
    r.bounded = x1 >= x0 && y1 >= y0;
    if (!r.bounded) return;
    // Only what lies within the image matters to a window that is clipped to it, so the
    // bounds are held to a range whose pixels always fit in an int.
    auto hold = [](double v) { return std::min(std::max(v, -1.0), 2.0); };
    const QEngFWin held{hold(x0), hold(y0), hold(x1) - hold(x0), hold(y1) - hold(y0)};
    QEngWin w{};
    if (QEngFWinToWin(s.width, s.height, &held, &w) == 1) r.window = w;
}

// The blurred values of columns from .. to - 1 from the column counts.
void box_values_portable(const SelectionBlur& b, std::uint8_t* out, int from, int to) {
    const int* counts = b.counts.data() + b.e;  // counts[x] is column x
    std::int64_t k = 0;
    for (int x = from - b.e; x <= from + b.d; ++x) k += counts[x];
    const std::uint8_t* t = b.table.data();
    out[from] = t[k];
    // Where the columns entering the box equal those leaving it (all of a shape's inside and
    // outside, away from its edges) the box count, and so the value, stays: eight at a time.
    int x = from + 1;
    for (; x + 8 <= to; x += 8) {
        const int* entering = counts + x + b.d;
        const int* leaving = counts + x - b.e - 1;
        if (same_four(entering, leaving) && same_four(entering + 4, leaving + 4)) {
            std::memset(out + x, out[x - 1], 8);
            continue;
        }
        for (int j = 0; j < 8; ++j) {
            k += entering[j] - leaving[j];
            out[x + j] = t[k];
        }
    }
    for (; x < to; ++x) {
        k += counts[x + b.d] - counts[x - b.e - 1];
        out[x] = t[k];
    }
}

// Eight box counts from `running`, the count before them, and the counts entering and
// leaving: the running sum of their differences (the carry is added after the in-register
// sums, so only one add lies on the chain from step to step).
__attribute__((target("avx2"))) inline __m256i box_counts_avx2(const int* entering, const int* leaving,
                                                              __m256i& running) {
    __m256i v = _mm256_sub_epi32(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(entering)),
                                 _mm256_loadu_si256(reinterpret_cast<const __m256i*>(leaving)));
    v = _mm256_add_epi32(v, _mm256_slli_si256(v, 4));
    v = _mm256_add_epi32(v, _mm256_slli_si256(v, 8));
    const __m256i low_total = _mm256_shuffle_epi32(v, 0xff);
    v = _mm256_add_epi32(v, _mm256_permute2x128_si256(low_total, low_total, 0x08));
    const __m256i counts = _mm256_add_epi32(v, running);
    running = _mm256_add_epi32(running, _mm256_permutevar8x32_epi32(v, _mm256_set1_epi32(7)));
    return counts;
}

// The low bytes of eight 32-bit values, stored.
__attribute__((target("avx2"))) inline void store_low_bytes_avx2(std::uint8_t* out, __m128i lo, __m128i hi) {
    const __m128i bytes = _mm_setr_epi8(0, 4, 8, 12, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1);
    _mm_storel_epi64(reinterpret_cast<__m128i*>(out), _mm_unpacklo_epi32(_mm_shuffle_epi8(lo, bytes),
                                                                         _mm_shuffle_epi8(hi, bytes)));
}

// The same eight columns a step, each value the table's formula worked in floating point:
// t[k] = (n / 2 + 255 k) / n is the integer part of (n / 2 + 255 k + 0.5) / n, whose fraction
// lies at least 0.5 / n from a whole number. Singles hold that apart from their rounding
// (2^-15 at most here) while n < 2^14; doubles for any kernel that can be held.
__attribute__((target("avx2,fma"))) void box_values_avx2(const SelectionBlur& b, std::uint8_t* out, int from,
                                                        int to) {
    const int* counts = b.counts.data() + b.e;
    std::int64_t k = 0;
    for (int x = from - b.e; x <= from + b.d; ++x) k += counts[x];
    const std::uint8_t* t = b.table.data();
    out[from] = t[k];
    int x = from + 1;
    if (x + 8 <= to) {
        const std::int64_t n = std::int64_t(b.c) * b.c;
        __m256i running = _mm256_set1_epi32(int(k));  // a box count is at most c x c < 2^30
        if (n < (1 << 14)) {
            const __m256 half = _mm256_set1_ps(float(n / 2) + 0.5f), scale = _mm256_set1_ps(255.0f);
            const __m256 inverse = _mm256_set1_ps(1.0f / float(n));
            for (; x + 8 <= to; x += 8) {
                const __m256i c8 = box_counts_avx2(counts + x + b.d, counts + x - b.e - 1, running);
                const __m256i q = _mm256_cvttps_epi32(
                    _mm256_mul_ps(_mm256_fmadd_ps(_mm256_cvtepi32_ps(c8), scale, half), inverse));
                store_low_bytes_avx2(out + x, _mm256_castsi256_si128(q), _mm256_extracti128_si256(q, 1));
            }
        } else {
            const __m256d half = _mm256_set1_pd(double(n / 2) + 0.5), scale = _mm256_set1_pd(255.0);
            const __m256d inverse = _mm256_set1_pd(1.0 / double(n));
            for (; x + 8 <= to; x += 8) {
                const __m256i c8 = box_counts_avx2(counts + x + b.d, counts + x - b.e - 1, running);
                const __m256d lo = _mm256_fmadd_pd(_mm256_cvtepi32_pd(_mm256_castsi256_si128(c8)), scale, half);
                const __m256d hi = _mm256_fmadd_pd(_mm256_cvtepi32_pd(_mm256_extracti128_si256(c8, 1)), scale, half);
                store_low_bytes_avx2(out + x, _mm256_cvttpd_epi32(_mm256_mul_pd(lo, inverse)),
                                     _mm256_cvttpd_epi32(_mm256_mul_pd(hi, inverse)));
            }
        }
        k = _mm256_cvtsi256_si32(running);
    }
    for (; x < to; ++x) {
        k += counts[x + b.d] - counts[x - b.e - 1];
        out[x] = t[k];
    }
}

// Sixteen columns a step for boxes of fewer than 2^14 pixels, the same sums and formula in
// 512-bit registers; larger boxes, and the last columns, as the AVX2 kernel does them.
// GCC's 512-bit intrinsics pass an undefined vector as the unused merge source.
#pragma GCC diagnostic push
#if !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
__attribute__((target("avx512f,avx512bw,avx2,fma"))) void box_values_avx512(const SelectionBlur& b,
                                                                           std::uint8_t* out, int from, int to) {
    const std::int64_t n = std::int64_t(b.c) * b.c;
    if (n >= (1 << 14) || to - from < 17) return box_values_avx2(b, out, from, to);
    const int* counts = b.counts.data() + b.e;
    std::int64_t k = 0;
    for (int x = from - b.e; x <= from + b.d; ++x) k += counts[x];
    out[from] = b.table[std::size_t(k)];
    int x = from + 1;
    const __m512 half = _mm512_set1_ps(float(n / 2) + 0.5f), scale = _mm512_set1_ps(255.0f);
    const __m512 inverse = _mm512_set1_ps(1.0f / float(n));
    const __m512i zero = _mm512_setzero_si512(), top = _mm512_set1_epi32(15);
    __m512i running = _mm512_set1_epi32(int(k));
    for (; x + 16 <= to; x += 16) {
        __m512i v = _mm512_sub_epi32(_mm512_loadu_si512(counts + x + b.d), _mm512_loadu_si512(counts + x - b.e - 1));
        v = _mm512_add_epi32(v, _mm512_alignr_epi32(v, zero, 15));
        v = _mm512_add_epi32(v, _mm512_alignr_epi32(v, zero, 14));
        v = _mm512_add_epi32(v, _mm512_alignr_epi32(v, zero, 12));
        v = _mm512_add_epi32(v, _mm512_alignr_epi32(v, zero, 8));
        const __m512i c16 = _mm512_add_epi32(v, running);
        running = _mm512_add_epi32(running, _mm512_permutexvar_epi32(top, v));
        const __m512 box = _mm512_fmadd_ps(_mm512_cvtepi32_ps(c16), scale, half);
        const __m512i q = _mm512_cvttps_epi32(_mm512_mul_ps(box, inverse));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + x), _mm512_cvtepi32_epi8(q));
    }
    k = _mm_cvtsi128_si32(_mm512_castsi512_si128(running));
    for (; x < to; ++x) {
        k += counts[x + b.d] - counts[x - b.e - 1];
        out[x] = b.table[std::size_t(k)];
    }
}
#pragma GCC diagnostic pop

void box_values(const SelectionBlur& b, std::uint8_t* out, int from, int to) {
    static const bool wide = convpipe::ip::kernel_unit() == convpipe::ip::KernelUnit::avx512;
    if (wide)
        box_values_avx512(b, out, from, to);
    else if (avx2_kernels())
        box_values_avx2(b, out, from, to);
    else
        box_values_portable(b, out, from, to);
}

int any_set(const std::uint8_t* v, int n) {
    __m128i acc = _mm_setzero_si128();
    int x = 0;
    for (; x + 16 <= n; x += 16) acc = _mm_or_si128(acc, _mm_loadu_si128(reinterpret_cast<const __m128i*>(v + x)));
    int any = _mm_movemask_epi8(_mm_cmpeq_epi8(acc, _mm_setzero_si128())) != 0xffff;
    for (; x < n; ++x) any |= v[x] != 0;
    return any;
}

}  // namespace

int blur_kernel(double width, double height, double frame_w, double frame_h, int blur) {
    if (blur <= 0) return 0;
    const double k = std::max(width / frame_w, height / frame_h) * blur * 0.001 + 0.5;
    if (!(k < 1)) {
        if (!(k * k + (k + 2) * (width + k) < blur_bytes_max)) return -1;  // also NaN
        return int(k);
    }
    return 0;
}

std::vector<std::uint8_t> blur_table(int c) {
    const std::int64_t n = std::int64_t(c) * c;
    std::vector<std::uint8_t> t(std::size_t(n) + 1);
    for (std::int64_t k = 1; k < n; ++k) t[std::size_t(k)] = std::uint8_t((n / 2 + 255 * k) / n);
    t[std::size_t(n)] = 255;
    return t;
}

std::unique_ptr<SelectionRegion> sel_create(const char* text, int width, int height, const QEngFWin& frame,
                                            int blur, std::uint8_t inside, std::uint8_t outside) {
    if (text == nullptr || width < 0 || height < 0) return nullptr;
    try {
        auto r = std::make_unique<SelectionRegion>();
        r->text = text;
        std::string content;
        std::string_view source = text;
        if (std::none_of(source.begin(), source.end(), [](char ch) { return QEngIsAsciiSpace(static_cast<unsigned char>(ch)) != 0; })) {
            if (!read_file(text, content)) return nullptr;
            source = content;
        }
        Selection& s = r->sel;
        {
            textdata::StringBytes bytes(source);
            Tokens t(bytes);
            read_selection(t, s);
        }
        s.width = width;
        s.height = height;
        s.x0 = frame.x;
        s.y0 = frame.y;
        s.x1 = frame.x + frame.width;
        s.y1 = frame.y + frame.height;
        s.blur_amount = blur;
        s.inside = s.out ? outside : inside;
        s.outside = s.out ? inside : outside;
        prepare(s);
        const int c = blur_kernel(width, height, s.x1 - s.x0, s.y1 - s.y0, blur);
        if (c < 0) return nullptr;
        if (c > 0) {
            SelectionBlur& b = s.blur;
            b.c = c;
            b.e = c / 2;
            b.d = c - b.e - 1;
            b.width = width;
            b.rows.assign((std::size_t(c) + 1) * std::size_t(width), 0);
            for (int i = 0; i < c; ++i) b.order.push_back(b.rows.data() + std::size_t(i) * std::size_t(width));
            b.drawn = b.rows.data() + std::size_t(c) * std::size_t(width);
            b.last.assign(std::size_t(width), 0);
            b.table = blur_table(c);
            b.counts.assign(std::size_t(width) + std::size_t(c) - 1, 0);
            b.dirty.reserve(SelectionBlur::dirty_most);
        }
        find_bounds(*r);
        return r;
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}

int sel_get_row(SelectionRegion& region, std::uint8_t* row, int y) {
    return sel_get_row(region, row, y, 0, region.sel.width);
}

namespace {

// Moves the blur to row y and brings its answer (b.last) up to date over columns first ..
// first + count - 1, both already clamped to the image.
void blur_row(Selection& s, int y, int first, int count) {
    SelectionBlur& b = s.blur;
    // Only the columns whose boxes reach the range are counted; the rest stay 0.
    const int lo = std::max(first - b.e, 0), hi = int(std::min<std::int64_t>(std::int64_t(first) + count + b.d, s.width));
    if (!b.primed) {
        for (int i = 0; i < b.c - 1; ++i) {
            render_row(s, b.order[std::size_t(i)], std::int64_t(y) - b.e + i, lo, hi);
            count_row(b, b.order[std::size_t(i)], 1, lo, hi);
        }
        b.primed = true;
    }
    // The row leaving is taken out only now: where the row coming in equals it (the inside
    // of most shapes) the counts, and so the answer, stay as they were. Otherwise only the
    // values whose boxes meet a changed column are worked out again.
    render_row(s, b.drawn, std::int64_t(y) + b.d, lo, hi);
    std::uint8_t*& newest = b.order[std::size_t(b.c) - 1];
    bool whole = !b.leaving || b.last_first != first || b.last_count != count;
    if (b.leaving) {
        if (!swap_row(b, newest, b.drawn, lo, hi)) whole = true;
    } else {
        count_row(b, b.drawn, 1, lo, hi);
    }
    std::swap(newest, b.drawn);
    b.leaving = true;
    std::rotate(b.order.begin(), b.order.begin() + 1, b.order.end());
    if (count <= 0) {
        b.last_count = -1;
        return;
    }
    const int end = first + count;
    std::uint8_t* last = b.last.data();
    if (whole) {
        box_values(b, last, first, end);
    } else if (!b.dirty.empty()) {
        // Column j is in the boxes of x = j - d .. j + e.
        int from = -1, to = -1;
        for (const auto& [a, z] : b.dirty) {
            const int p = std::max(a - b.d, first), q = std::min(z + b.e, end);
            if (p >= q) continue;
            if (p > to) {
                if (from < to) box_values(b, last, from, to);
                from = p;
            }
            to = std::max(to, q);
        }
        if (from < to) box_values(b, last, from, to);
    }
    if (whole || !b.dirty.empty()) b.any_known = false;
    b.last_first = first;
    b.last_count = count;
}

}  // namespace

int sel_get_row(SelectionRegion& region, std::uint8_t* row, int y, int first, int count) {
    Selection& s = region.sel;
    SelectionBlur& b = s.blur;
    if (b.c <= 0) return render_row(s, row, y, 0, s.width) ? 1 : 0;
    first = std::min(std::max(first, 0), s.width);
    count = std::min(std::max(count, 0), s.width - first);
    blur_row(s, y, first, count);
    if (count <= 0) return 0;
    std::memcpy(row + first, b.last.data() + first, std::size_t(count));
    if (!b.any_known) b.last_any = any_set(b.last.data() + first, count);
    b.any_known = true;
    return b.last_any;
}

const std::uint8_t* sel_row_values(SelectionRegion& region, std::uint8_t* row, int y, int first, int count) {
    Selection& s = region.sel;
    SelectionBlur& b = s.blur;
    if (b.c <= 0) {
        render_row(s, row, y, 0, s.width);
        return row + std::min(std::max(first, 0), s.width);
    }
    first = std::min(std::max(first, 0), s.width);
    count = std::min(std::max(count, 0), s.width - first);
    blur_row(s, y, first, count);
    return count > 0 ? b.last.data() + first : row + first;
}

void sel_free(SelectionRegion* region) { delete region; }

}  // namespace imgforge::selection
