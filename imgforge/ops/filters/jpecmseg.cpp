// The encoding-cost segmentation (QEngJpEcmSeg): turns a JPEG encoding-cost map (one 8-bit
// value per coded block, as the JPEG toolkit writes it) into a plane of "Function" tags.
//
// The map is gathered whole; when its last line has come it is thresholded at the valley
// after its histogram's peak, the regions above the threshold are labelled and described
// by their boxes and a few statistics, each is classified, and very large regions are
// segmented again inside their boxes. The tag plane is then handed out six rows a call,
// through an inner nearest-neighbour "scale" up to the page size unless "noscale" is given.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <emmintrin.h>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "ops/filters/jpecmseg.h"

#include "core/messages.h"
#include "core/opkit.h"
#include "flow/inner_chain.h"
#include "qeng_argv.h"
#include "qeng_color.h"
#include "qeng_hdr.h"
#include "qeng_hdrmgr.h"
#include "qeng_layout.h"
#include "qeng_messages.h"
#include "qeng_state.h"

namespace imgforge::filters {
namespace jpecm {

// Labels of one labelled area, and the regions built from them.
constexpr int max_labels = 2498;
constexpr int max_regions = 1499;
// The map, its planes and the sums over it are held whole; larger maps are refused.
constexpr std::uint64_t max_map_pixels = std::uint64_t{1} << 24;
constexpr int rows_per_call = 6;
constexpr std::size_t map_padding = 16;

constexpr std::uint8_t tag_text = 2, tag_large_text = 3, tag_tint = 5, tag_halftone = 7, tag_line_art = 9,
                       tag_other = 10, tag_ignore = 11;

const char* const tag_names[] = {"Function.Blank",   "Function.Text",        "Function.LargeText",
                                 "Function.Logo",    "Function.Tint",        "Function.TextOnTint",
                                 "Function.Halftone", "Function.Contone",    "Function.LineArt",
                                 "Function.Other",   "Function.Ignore"};

struct EcmObject {
    int top, bottom, left, right;
    int transitions, runs, pixels;
    std::int64_t sum;
    std::uint8_t klass;
};

// A row's run of values above the threshold, columns first .. end - 1, and its label.
struct AreaRun {
    int row, first, end;
    std::uint16_t label;
};

// What one label's runs cover: their box, pixel count and value sum.
struct LabelCover {
    int top, bottom, left, right, pixels;
    std::int64_t sum;
};

// A rectangle of the map: where its values lie, a bit a value set where it is above the
// threshold, and the runs of those bits, row by row and left to right.
struct Area {
    int rows = 0, cols = 0;
    const std::uint8_t* values = nullptr;  // the rectangle's first value, rows map_w apart
    std::size_t stride = 0;
    int words = 0;  // of a row of bits
    std::vector<std::uint64_t> bits;
    std::vector<AreaRun> runs;
    std::vector<std::uint16_t> roots;  // per label
    std::vector<LabelCover> covers;    // per label
    std::vector<std::uint16_t> record;  // per label, its region's record number from 1
};

// The valley after the histogram's peak; bins outside 0 .. 255 count 0.
int valley(std::int64_t (&hist)[256]) {
    int mode = 0;
    for (int b = 1; b < 255; ++b)
        if (hist[b] > hist[mode]) mode = b;
    for (int b = mode - 4; b < mode; ++b)
        if (b >= 0) hist[b] = hist[mode];
    static constexpr int weights[9] = {-17, -33, -40, -28, 0, 28, 40, 33, 17};
    int t = mode;
    for (; t < 255; ++t) {
        std::int64_t s = 0;
        for (int j = 0; j < 9; ++j) {
            const int b = t - 4 + j;
            if (b >= 0 && b <= 255) s += weights[j] * hist[b];
        }
        if (s >= 0) break;
    }
    return t;
}

// Thresholds rows r0.. and columns c0.. of the map (rows x cols) into area's bits; counts
// only pixels whose plane value is Other when plane is given (null: all).
void threshold(const std::uint8_t* map, int map_w, int r0, int c0, int rows, int cols, const std::uint8_t* plane,
               Area& area) {
    // Four tables, so that a run of equal values does not wait on one counter.
    std::uint32_t part[4][256] = {};
    std::int64_t hist[256];
    const __m128i other = _mm_set1_epi8(char(tag_other));
    for (int r = 0; r < rows; ++r) {
        const std::uint8_t* m = map + std::size_t(r0 + r) * std::size_t(map_w) + std::size_t(c0);
        const std::uint8_t* p = plane != nullptr ? plane + std::size_t(r0 + r) * std::size_t(map_w) + std::size_t(c0) : nullptr;
        int c = 0;
        if (p == nullptr) {
            for (; c + 4 <= cols; c += 4) {
                ++part[0][m[c]];
                ++part[1][m[c + 1]];
                ++part[2][m[c + 2]];
                ++part[3][m[c + 3]];
            }
            for (; c < cols; ++c) ++part[c & 3][m[c]];
            continue;
        }
        // The plane's classes lie in patches: sixteen values none or all of which count
        // are common, and the rest are counted without a branch.
        for (; c + 16 <= cols; c += 16) {
            const int on = _mm_movemask_epi8(_mm_cmpeq_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + c)), other));
            if (on == 0) continue;
            if (on == 0xffff) {
                for (int k = 0; k < 16; k += 4) {
                    ++part[0][m[c + k]];
                    ++part[1][m[c + k + 1]];
                    ++part[2][m[c + k + 2]];
                    ++part[3][m[c + k + 3]];
                }
                continue;
            }
            for (int k = 0; k < 16; ++k) part[k & 3][m[c + k]] += std::uint32_t(on >> k) & 1u;
        }
        for (; c < cols; ++c) part[c & 3][m[c]] += p[c] == tag_other ? 1u : 0u;
    }
    // A map holds at most 2^24 values, so no table passes 32 bits.
    for (int b = 0; b < 256; ++b) hist[b] = std::int64_t(part[0][b]) + part[1][b] + part[2][b] + part[3][b];
    const int t = valley(hist);
    area.rows = rows;
    area.cols = cols;
    area.values = map + std::size_t(r0) * std::size_t(map_w) + std::size_t(c0);
    area.stride = std::size_t(map_w);
    area.words = (cols + 63) / 64;
    area.bits.assign(std::size_t(rows) * std::size_t(area.words), 0);
    const __m128i flip = _mm_set1_epi8(char(0x80)), above = _mm_set1_epi8(char(t ^ 0x80));
    for (int r = 0; r < rows; ++r) {
        const std::uint8_t* m = area.values + std::size_t(r) * area.stride;
        std::uint64_t* b = area.bits.data() + std::size_t(r) * std::size_t(area.words);
        int c = 0;
        // Sixteen values a step; bytes compare signed, so both sides are moved by 128.
        for (; c + 16 <= cols; c += 16) {
            const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(m + c));
            const __m128i on = _mm_cmpgt_epi8(_mm_xor_si128(x, flip), above);
            b[c >> 6] |= std::uint64_t(std::uint32_t(_mm_movemask_epi8(on))) << (c & 63);
        }
        for (; c < cols; ++c)
            if (m[c] > t) b[c >> 6] |= std::uint64_t{1} << (c & 63);
    }
}

class Equivalence {
public:
    Equivalence() : parent_(max_labels + 2) {
        for (std::size_t i = 0; i < parent_.size(); ++i) parent_[i] = std::uint16_t(i);
    }
    std::uint16_t root(std::uint16_t a) {
        while (parent_[a] != a) a = parent_[a] = parent_[parent_[a]];
        return a;
    }
    // The root of a class is its smallest label.
    void join(std::uint16_t a, std::uint16_t b) {
        a = root(a), b = root(b);
        if (a != b) parent_[std::max(a, b)] = std::min(a, b);
    }

private:
    std::vector<std::uint16_t> parent_;
};

// The bits set in x.
inline int bit_count(std::uint64_t x) {
    x -= (x >> 1) & 0x5555555555555555u;
    x = (x & 0x3333333333333333u) + ((x >> 2) & 0x3333333333333333u);
    x = (x + (x >> 4)) & 0x0f0f0f0f0f0f0f0fu;
    return int((x * 0x0101010101010101u) >> 56);
}

// Byte k of a vector holds k.
inline __m128i byte_places() { return _mm_setr_epi8(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15); }

// The sum of v[first] .. v[end - 1] (first < end), sixteen values a step; the last step
// reads up to 15 bytes past end, which the map's padding holds.
inline std::int64_t value_sum(const std::uint8_t* v, int first, int end) {
    int c = first;
    __m128i acc = _mm_setzero_si128();
    for (; end - c > 16; c += 16)
        acc = _mm_add_epi64(acc, _mm_sad_epu8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(v + c)), _mm_setzero_si128()));
    // Without a loop over the last values: runs are short and their lengths vary.
    const __m128i kept = _mm_cmpgt_epi8(_mm_set1_epi8(char(end - c)), byte_places());
    const __m128i last = _mm_and_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(v + c)), kept);
    acc = _mm_add_epi64(acc, _mm_sad_epu8(last, _mm_setzero_si128()));
    return _mm_cvtsi128_si64(acc) + _mm_cvtsi128_si64(_mm_unpackhi_epi64(acc, acc));
}

// Labels the non-zero values: the left, upper-left, upper, then upper-right neighbour's
// label, and only a pixel that took its left or upper-left label joins its upper-right
// one. 1, or the refusal when the labels run out.
//
// Worked on runs: a run's first pixel takes the label of the leftmost upper run that
// touches columns first - 1 .. first + 1, or a new one, and the run joins every upper run
// that touches first - 1 .. end (its pixels' upper-right neighbours), which joins what the
// pixel by pixel rule joins and makes as many labels. Each label's cover is gathered as its
// runs are found.
int label(QEngState* st, Area& a) {
    a.runs.clear();
    a.covers.resize(max_labels + 2);
    Equivalence eq;
    int next = 1;
    const int w = a.cols;
    // Room for every run at once, so that the upper row's runs stay where they are.
    std::size_t count = 0;
    for (int r = 0; r < a.rows; ++r) {
        const std::uint64_t* b = a.bits.data() + std::size_t(r) * std::size_t(a.words);
        std::uint64_t carry = 0;
        for (int i = 0; i < a.words; ++i) {
            count += std::size_t(bit_count(b[i] & ~((b[i] << 1) | carry)));
            carry = b[i] >> 63;
        }
    }
    a.runs.reserve(count);
    // A row holds at most (w + 1) / 2 runs, so at most w + 1 ends.
    std::vector<int> ends(std::size_t(w) + 2);
    const AreaRun* upper = a.runs.data();
    std::size_t upper_count = 0;
    for (int r = 0; r < a.rows; ++r) {
        const std::uint64_t* b = a.bits.data() + std::size_t(r) * std::size_t(a.words);
        const std::uint8_t* v = a.values + std::size_t(r) * a.stride;
        // The row's run ends, firsts at even places: the bits that differ from their left
        // neighbour (the left edge counting clear), a word at a time.
        int n = 0;
        std::uint64_t carry = 0;
        for (int i = 0; i < a.words; ++i) {
            std::uint64_t edge = b[i] ^ ((b[i] << 1) | carry);
            carry = b[i] >> 63;
            for (; edge != 0; edge &= edge - 1) ends[std::size_t(n++)] = (i << 6) + __builtin_ctzll(edge);
        }
        // Bits past the row's end are clear: only a row of whole words ends in a run.
        if (carry != 0) ends[std::size_t(n++)] = w;
        const std::size_t here = a.runs.size();
        std::size_t j = 0;
        for (int k = 0; k < n; k += 2) {
            const int first = ends[std::size_t(k)], c = ends[std::size_t(k) + 1];
            // Upper runs ending before first - 1 touch neither this run nor the next.
            while (j < upper_count && upper[j].end < first) ++j;
            std::uint16_t got = 0;
            if (j < upper_count && upper[j].first <= std::min(first + 1, w - 1)) got = upper[j].label;
            const std::int64_t sum = value_sum(v, first, c);
            if (got == 0) {
                if (next > max_labels) {
                    fail(st, msg::processing, 0, "QEngJpEcmSeg: Maximum number of primitives exceeded");
                    return 0;
                }
                got = std::uint16_t(next++);
                a.covers[got] = LabelCover{r, r, first, c - 1, c - first, sum};
            } else {
                LabelCover& cover = a.covers[got];
                cover.bottom = r;
                cover.left = std::min(cover.left, first);
                cover.right = std::max(cover.right, c - 1);
                cover.pixels += c - first;
                cover.sum += sum;
            }
            for (std::size_t u = j; u < upper_count && upper[u].first <= c; ++u)
                if (upper[u].label != got) eq.join(got, upper[u].label);
            // Filled in place: a record built aside and copied in waits on its own stores.
            AreaRun& noted = a.runs.emplace_back();
            noted.row = r;
            noted.first = first;
            noted.end = c;
            noted.label = got;
        }
        upper = a.runs.data() + here;
        upper_count = a.runs.size() - here;
    }
    a.roots.assign(std::size_t(next), 0);
    for (int k = 1; k < next; ++k) a.roots[std::size_t(k)] = eq.root(std::uint16_t(k));
    return 1;
}

// Records per region in the order their roots are first met: a root is the smallest label
// of its region and labels are made in the order of their first runs, so that is the order
// of the roots. 1, or the refusal when the records run out.
int build(QEngState* st, Area& a, std::vector<EcmObject>& objects) {
    objects.clear();
    a.record.assign(a.roots.size(), 0);
    for (std::size_t k = 1; k < a.roots.size(); ++k) {
        const LabelCover& c = a.covers[k];
        const std::uint16_t root = a.roots[k];
        if (root == k) {
            if (objects.size() >= std::size_t(max_regions)) {
                fail(st, msg::processing, 0, "QEngJpEcmSeg: Maximum number of objects exceeded");
                return 0;
            }
            objects.push_back(EcmObject{c.top, c.bottom, c.left, c.right, 0, 0, c.pixels, c.sum, 0});
            a.record[k] = std::uint16_t(objects.size());
            continue;
        }
        a.record[k] = a.record[root];
        EcmObject& o = objects[std::size_t(a.record[k]) - 1];
        o.top = std::min(o.top, c.top), o.bottom = std::max(o.bottom, c.bottom);
        o.left = std::min(o.left, c.left), o.right = std::max(o.right, c.right);
        o.pixels += c.pixels;
        o.sum += c.sum;
    }
    return 1;
}

// Vertical transitions and horizontal runs over every pixel of the record's box, its own
// or not; a word of bits a step, a pixel's left neighbour reaching across the words.
void count_box(const Area& a, EcmObject& o) {
    o.transitions = 0;
    o.runs = 0;
    const int w0 = o.left >> 6, w1 = o.right >> 6;
    for (int r = o.top; r <= o.bottom; ++r) {
        const std::uint64_t* b = a.bits.data() + std::size_t(r) * std::size_t(a.words);
        const std::uint64_t* below = r < o.bottom ? b + a.words : nullptr;
        std::uint64_t carry = 0;  // the left edge counts clear
        for (int i = w0; i <= w1; ++i) {
            std::uint64_t in = ~std::uint64_t{0};
            if (i == w0) in &= ~std::uint64_t{0} << (o.left & 63);
            if (i == w1) in &= ~std::uint64_t{0} >> (63 - (o.right & 63));
            const std::uint64_t on = b[i] & in;
            o.runs += bit_count(on & ~((on << 1) | carry));
            carry = on >> 63;
            if (below != nullptr) o.transitions += bit_count((on ^ below[i]) & in);
        }
    }
}

std::uint8_t classify(const EcmObject& o) {
    const int H = o.bottom - o.top + 1, W = o.right - o.left + 1;
    const float m = float(o.sum) / float(o.pixels);
    const float l = float(o.sum) / float(std::int64_t(W) * H);
    const float ob = float(o.pixels) / float(o.runs);
    const float r = float(o.transitions) / float(W) / float(H);
    if (H < 3 && W < 10) return tag_ignore;
    if (H >= 3 && H <= 8 && l > 45) return tag_text;
    if (H >= 9 && W > 3 && ob > 2.9 && m > 100 && r > 0.19 && l > 20) return tag_text;
    if (H >= 9 && H < 40 && W > 5 && ob < 8 && m < 125 && r < 0.27 && l > 20) return tag_large_text;
    if (H > 10 && W > 10 && m > 80 && l > 70) return tag_halftone;
    if (H > 10 && W > 10 && m > 100 && l < 40 && ob < 4) return tag_line_art;
    if (H > 6 && W > 6 && l / m > 0.5) return tag_tint;
    return tag_other;
}

bool inside(const EcmObject& in, const EcmObject& box) {
    return in.top >= box.top && in.bottom <= box.bottom && in.left >= box.left && in.right <= box.right;
}

// Labels, builds, classifies and absorbs; 1 or the refusal.
int segment_area(QEngState* st, Area& a, std::vector<EcmObject>& objects) {
    if (const int r = label(st, a); r != 1) return r;
    if (const int r = build(st, a, objects); r != 1) return r;
    for (EcmObject& o : objects) {
        // Only boxes of 9 rows or more reach the rules that read the counts, and boxes
        // overlap: the counts of the others are left at 0.
        if (o.bottom - o.top + 1 >= 9) count_box(a, o);
        o.klass = classify(o);
    }
    for (std::size_t i = 0; i < objects.size(); ++i) {
        if (objects[i].klass != tag_large_text) continue;
        for (std::size_t j = i + 1; j < objects.size(); ++j)
            if (objects[j].klass == tag_text && inside(objects[j], objects[i])) objects[j].klass = tag_large_text;
    }
    return 1;
}

// Sets p[first] .. p[end - 1] to v; may clear p[end] .. p[cols - 1], which the row's later
// runs set again.
inline void fill_run(std::uint8_t* p, int first, int end, int cols, std::uint8_t v) {
    const __m128i value = _mm_set1_epi8(char(v));
    int c = first;
    for (; c + 16 <= end; c += 16) _mm_storeu_si128(reinterpret_cast<__m128i*>(p + c), value);
    if (c == end) return;
    if (c + 16 <= cols) {
        const __m128i kept = _mm_cmpgt_epi8(_mm_set1_epi8(char(end - c)), byte_places());
        _mm_storeu_si128(reinterpret_cast<__m128i*>(p + c), _mm_and_si128(value, kept));
    } else {
        std::memset(p + c, v, std::size_t(end - c));
    }
}

// Paints the area's regions at (r0, c0) of the plane; pixels of no region get 0.
void render(const Area& a, const std::vector<EcmObject>& objects, std::uint8_t* plane, int map_w, int r0, int c0) {
    std::vector<std::uint8_t> klass(a.record.size(), 0);
    for (std::size_t k = 1; k < klass.size(); ++k) klass[k] = objects[std::size_t(a.record[k]) - 1].klass;
    std::size_t k = 0;
    for (int r = 0; r < a.rows; ++r) {
        std::uint8_t* p = plane + std::size_t(r0 + r) * std::size_t(map_w) + std::size_t(c0);
        std::memset(p, 0, std::size_t(a.cols));
        for (; k < a.runs.size() && a.runs[k].row == r; ++k) {
            const AreaRun& run = a.runs[k];
            fill_run(p, run.first, run.end, a.cols, klass[run.label]);
        }
    }
}

}  // namespace jpecm

namespace {

using namespace jpecm;

// The input's shape, checked where the operation first reads it.
const opkit::InputRules jpecmseg_shape = opkit::InputRules().dimensions_text("QEngJpEcmSeg:  Expected two-dimensional image");

const char* const jpecmseg_args[] = {"noscale:", "dimensions:ii", "debug:", "input:h", nullptr};
const char* const jpecmseg_spaces[] = {"grayLinear", nullptr};
const int jpecmseg_depths[] = {8, -1};
const char* const jpecmseg_categories[] = {"segmentor", nullptr};

struct Work {
    int map_w = 0, map_h = 0;
    std::size_t in_line = 0;  // bytes of one input line
    std::vector<std::uint8_t> map, plane;
    inner::Chain scale;  // one step, or none with "noscale"
    QEngHeaderStruct* own_list[2] = {};
    opkit::OwnedHeader own;
};

struct JpEcmSegOp {
    opkit::ChunkOp c;
    opkit::Owned<Work> w;
    int lines, emitted;
    int page_w, page_h;
    bool segmented;
};

JpEcmSegOp& op_of(QEngState* st) { return *std::launder(reinterpret_cast<JpEcmSegOp*>(st)); }

int segment(QEngState* st, Work& w) {
    Area area;
    threshold(w.map.data(), w.map_w, 0, 0, w.map_h, w.map_w, nullptr, area);
    std::vector<EcmObject> objects;
    if (const int r = segment_area(st, area, objects); r != 1) return r;
    // The plane is painted when a box first reads it: a region made Other before then is
    // painted so at once.
    bool rendered = false;
    Area box;
    for (std::size_t i = 0; i < objects.size(); ++i) {
        EcmObject& o = objects[i];
        const int H = o.bottom - o.top + 1, W = o.right - o.left + 1;
        if (H > w.map_h / 2 && W > w.map_w / 2 && o.klass != tag_other) {
            o.klass = tag_other;
            // The plane follows the class, so that the region's own pixels are what the
            // second threshold counts.
            const auto own = std::uint16_t(i + 1);
            if (rendered)
                for (const AreaRun& run : area.runs)
                    if (area.record[run.label] == own)
                        std::memset(w.plane.data() + std::size_t(run.row) * std::size_t(w.map_w) + std::size_t(run.first),
                                    tag_other, std::size_t(run.end - run.first));
        }
        if (o.klass != tag_other || H <= 20 || W <= 20) continue;
        if (!rendered) render(area, objects, w.plane.data(), w.map_w, 0, 0);
        rendered = true;
        threshold(w.map.data(), w.map_w, o.top, o.left, H, W, w.plane.data(), box);
        std::vector<EcmObject> inner_objects;
        if (const int r = segment_area(st, box, inner_objects); r != 1) return r;
        render(box, inner_objects, w.plane.data(), w.map_w, o.top, o.left);
    }
    if (!rendered) render(area, objects, w.plane.data(), w.map_w, 0, 0);
    return 1;
}

int set_out(QEngState* st, const inner::Piece& p) {
    if (QEngSetChunk(st->outChunks, 0, p.data, p.bytes, p.lines) != 1 ||
        QEngSetChunkFlags(st->outChunks, 0, p.flags) != 1) {
        fail(st, msg::chunks, 0, "QEngJpEcmSeg:  Error setting output chunk.");
        return 0;
    }
    return 1;
}

int process(QEngState* st) {
    JpEcmSegOp& op = op_of(st);
    Work& w = *op.w;
    QEngChunk* in = st->inChunks != nullptr ? st->inChunks[0] : nullptr;
    if (in == nullptr) {
        fail(st, msg::chunks, 0, "QEngJpEcmSeg:  Error getting input chunk.");
        return 0;
    }
    if (op.lines < w.map_h && in->lines > 0) {
        if (in->data == nullptr || std::uint64_t(std::max(in->bytes, 0)) < std::uint64_t(in->lines) * w.in_line) {
            fail(st, msg::chunks, 0, "QEngJpEcmSeg:  Error getting input chunk.");
            return 0;
        }
        const int take = std::min(in->lines, w.map_h - op.lines);
        for (int r = 0; r < take; ++r)
            std::memcpy(w.map.data() + std::size_t(op.lines + r) * std::size_t(w.map_w),
                        in->data + std::size_t(r) * w.in_line, std::size_t(w.map_w));
        op.lines += take;
    }
    inner::Piece rows;
    if (op.lines >= w.map_h) {
        if (!op.segmented) {
            if (const int r = segment(st, w); r != 1) return r;
            op.segmented = true;
        }
        const int n = std::min(rows_per_call, w.map_h - op.emitted);
        if (n > 0) {
            rows.data = w.plane.data() + std::size_t(op.emitted) * std::size_t(w.map_w);
            rows.bytes = n * w.map_w;
            rows.lines = n;
            op.emitted += n;
            if (op.emitted == w.map_h) rows.flags = QENG_CHUNK_LAST;
        }
    }
    if (w.scale.empty()) return set_out(st, rows);
    if (!op.segmented) return set_out(st, inner::Piece{});
    std::size_t failed = 0;
    if (const int r = w.scale.push(rows, failed); r != 1) {
        QEngSetError(st, r, "QEngJpEcmSeg: %s", inner::message_of(w.scale.step(0)).c_str());
        return r;
    }
    return set_out(st, rows);
}

int end(QEngState* st) {
    JpEcmSegOp& op = op_of(st);
    int result = 1;
    if (op.w && !op.w->scale.end()) result = -1;
    opkit::end_chunk_op<JpEcmSegOp>(st);
    return result;
}

// The tag plane's header: the map's size, one 8-bit grey part, and the tag definitions.
QEngHeaderStruct* plane_header(const QEngHeaderStruct& in) {
    QEngHeaderStruct* h = in.copy(&in);
    if (h == nullptr) return nullptr;
    h->imageParts = 1;
    h->maskParts = 0;
    h->extraParts = 0;
    std::memset(h->bitsPerSample, 0, sizeof h->bitsPerSample);
    std::memset(h->bytesPerLine, 0, sizeof h->bytesPerLine);
    h->bitsPerSample[0] = 8;
    h->bytesPerLine[0] = in.dims[0];
    h->alignment = 0;
    h->interleave = QENG_INTERLEAVE_SCANLINE;
    h->compression = 0;
    h->photometry = QENG_COLOR_GRAY_LINEAR;
    h->minimumChunk = in.dims[0];
    h->preferredChunk = in.dims[0] * rows_per_call;
    QEHdr* rest = QEHdrDeleteHeaderSection(h->rest, "JpEcm");
    rest = QEHdrSetHeaderParam(rest, "TagDefinitions", "Function.4",
                               "Blank Text LargeText Logo Tint TextOnTint Halftone Contone LineArt Other Ignore");
    for (int v = 1; v <= 11; ++v) {
        const std::string field = "ch0.bit0-3.val" + std::to_string(v);
        rest = QEHdrSetHeaderParam(rest, "OmegaSegmentation", field.c_str(), tag_names[v - 1]);
    }
    h->rest = rest;
    const char* check = rest != nullptr ? QEHdrGetHeaderParam(rest, "OmegaSegmentation", "ch0.bit0-3.val11") : nullptr;
    if (check == nullptr) {
        h->free(h);
        return nullptr;
    }
    return h;
}

int init(JpEcmSegOp& op, QEngArgv argv) {
    QEngState* st = &op.c.state;
    st->name = "QEngJpEcmSeg";
    st->endPoint = end;
    st->processPoint = process;
    op.w = std::make_unique<Work>();
    Work& w = *op.w;
    int noscale = 0, has_dims = 0, debug = 0, has_input = 0;
    int dims[2] = {};
    QEngHeaderStruct** inputs = nullptr;
    if (opkit::parse_args(argv, jpecmseg_args,
                          {{&noscale}, {&has_dims, &dims[0], &dims[1]}, {&debug}, {&has_input, &inputs}}) != 1)
        return opkit::refuse(st, msg::arguments, "QEngJpEcmSeg:  Error parsing arguments.");
    if (!has_input || inputs == nullptr) return opkit::refuse(st, msg::headers, "QEngJpEcmSeg:  Requires input headers.");
    int count = 0;
    while (count < 4096 && inputs[count] != nullptr) ++count;
    if (count != 1) return fail(st, msg::headers, -1, "QEngJpEcmSeg:  Expected 1 headers but got %d.", count);
    const QEngHeaderStruct& in = *inputs[0];
    opkit::Layout lay;  // the line's bytes (filled once the parts are 1 to 36)
    if (const int r = opkit::accept(st, nullptr, in, jpecmseg_shape, lay); r != 1) return r;
    if (in.interleave != QENG_INTERLEAVE_SCANLINE)
        return opkit::refuse(st, msg::input_format, "QEngJpEcmSeg:  Needs scanline interleave");
    if (in.compression != 0) return opkit::refuse(st, msg::input_format, "QEngJpEcmSeg:  Needs uncompressed image");
    if (in.photometry != QENG_COLOR_GRAY_LINEAR || in.imageParts < 1)
        return opkit::refuse(st, msg::input_format, "QEngJpEcmSeg:  Needs a single channel(grayLinear) ECM file");
    // The map is one byte per block; a deeper or shallower sample would be read as bytes
    // it does not have.
    const std::uint64_t parts = std::uint64_t{in.imageParts} + in.maskParts + in.extraParts;
    if (in.bitsPerSample[0] != 8 || parts > QENG_HDR_MAX_PARTS || in.bytesPerLine[0] < in.dims[0])
        return opkit::refuse(st, msg::input_format, "QEngJpEcmSeg:  Needs an 8-bit ECM file");
    w.in_line = lay.total_bytes;
    w.map_w = int(std::min<std::uint32_t>(in.dims[0], 0x7fffffff));
    w.map_h = int(std::min<std::uint32_t>(in.dims[1], 0x7fffffff));

    if (noscale) {
        op.page_w = w.map_w, op.page_h = w.map_h;
    } else if (has_dims) {
        op.page_w = dims[0], op.page_h = dims[1];
    } else {
        int pixels = 0, scanlines = 0, n1 = 1, n2 = 1;
        if (in.rest == nullptr || QEHdrGetHeaderInts(in.rest, "JpEcm", "pixels", &pixels, &n1) != 1 ||
            QEHdrGetHeaderInts(in.rest, "JpEcm", "scanlines", &scanlines, &n2) != 1 || n1 < 1 || n2 < 1)
            return opkit::refuse(st, msg::arguments,
                                 "QEngJpEcmSeg: Original size information must be given via arguments or tags in the "
                                 "input file");
        op.page_w = pixels, op.page_h = scanlines;
    }

    const std::uint64_t pixels = std::uint64_t(w.map_w) * std::uint64_t(w.map_h);
    if (pixels > max_map_pixels) return opkit::refuse(st, msg::allocation, "QEngJpEcmSeg:  Error allocating input buffer.");
    // Sixteen bytes past the map, so that a run's sum reads whole vectors.
    w.map.assign(pixels + map_padding, 0);
    w.plane.assign(pixels, 0);
    w.own.reset(plane_header(in));
    if (!w.own) return opkit::refuse(st, msg::allocation, "QEngJpEcmSeg:  Error creating output headers.");
    const QEngHeaderStruct* result = w.own.get();
    if (!noscale) {
        w.own_list[0] = w.own.get();
        int window[2] = {op.page_w, op.page_h};
        inner::ArgList a;
        a.add("input:h", {w.own_list}).add("near:").add("awindow:ii", {&window[0], &window[1]});
        if (debug) a.add("debug:");
        std::string m;
        if (const int r = w.scale.start("scale", a.argv(), m); r != 1) {
            if (m.empty()) return opkit::refuse(st, msg::processing, "Error invoking scale");
            QEngSetError(st, r, "JPECMSEG: SubState[%s]", m.c_str());
            return r;
        }
        result = w.scale.last_header();
        if (result == nullptr) return opkit::refuse(st, msg::processing, "Error invoking scale");
    }
    op.c.headers[0] = result->copy != nullptr ? result->copy(result) : nullptr;
    if (op.c.headers[0] == nullptr) return opkit::refuse(st, msg::allocation, "QEngJpEcmSeg:  Error creating output headers.");
    return 1;
}

}  // namespace
}  // namespace imgforge::filters

extern "C" IMGFORGE_API int QEngJpEcmSeg(QEngArgv argv, QEngState** state) {
    return imgforge::opkit::run_chunk_op<imgforge::filters::JpEcmSegOp>(
        state, nullptr, [&](imgforge::filters::JpEcmSegOp& op) { return imgforge::filters::init(op, argv); });
}

namespace imgforge::filters {
extern const QEngFuncDesc jpecmseg_descriptor =
    opkit::Describe("jpecmseg", "QEngJpEcmSeg", QEngJpEcmSeg)
        .args(jpecmseg_args)
        .color_spaces(jpecmseg_spaces)
        .bit_depths(jpecmseg_depths)
        .about("does segmentation based on jpeg encoding cost map", "file://${QE_RELEASE}/doc/xml/qeng/jpecmseg.xml")
        .categories(jpecmseg_categories);
}  // namespace imgforge::filters
