// Skew estimate of a bilevel page: coarse slope from traced line edges, then a narrowing
// search over slopes scored by the differences of sampled row pairs, in integers until
// the final conversion to radians. Slopes are in 1/1024 (rows of descent per 1024 pixels).
#include "iw_skew.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include "ipshared/i_utils.h"

namespace {

constexpr const char* kSource = "skew2";

// Entry k spreads k one-row steps over 32 samples (bits used from the most significant).
constexpr uint32_t kStepPattern[32] = {
    0x0,        0x10000,    0x400800,   0x1010100,  0x4082040,  0x8210820,  0x10884220,
    0x11111110, 0x22444890, 0x24892448, 0x24922492, 0x49494948, 0x4a5294a4, 0x52a552a4,
    0x552aa554, 0x55555554, 0xaaaaaaaa, 0xaad55aaa, 0xad5aad5a, 0xb5ad6b5a, 0xb6b6b6b6,
    0xdb6ddb6c, 0xdb76dbb6, 0xddbbb76e, 0xeeeeeeee, 0xef77bdde, 0xf7def7de, 0xfbf7dfbe,
    0xfefefefe, 0xffbff7fe, 0xfffefffe, 0xfffffffe};

using imgforge::skew::kMaxSlopes;
using imgforge::skew::Scored;
constexpr int kNoSlope = 3;

// The framed page as the estimate reads it, ink as set bits: a page whose ink is 0 is
// inverted word by word as it is read. Reads outside the rows or the stride are blank.
struct Page {
    const unsigned char* origin;
    int32_t wf, hf, stride, frame;
    uint32_t invert;
    bool row_ok(int64_t y) const { return y >= 0 && y < hf; }
    uint32_t word(int64_t y, int64_t byte) const {
        if (!row_ok(y) || byte < 0 || byte + 4 > stride) return 0;
        uint32_t w;
        std::memcpy(&w, origin + y * stride + byte, 4);
        return w ^ invert;
    }
    // The 16-pixel group whose first pixel lies at byte offset `byte` (even).
    uint16_t group(int64_t y, int64_t byte) const {
        const int64_t at = byte ^ 2;
        if (!row_ok(y) || at < 0 || at + 2 > stride) return 0;
        uint16_t g;
        std::memcpy(&g, origin + y * stride + at, 2);
        return static_cast<uint16_t>(g ^ invert);
    }
};

enum class Step { regular, irregular, miss, fail };

// One step of an edge trace: move one group right and follow the edge at row *edge.
Step trace_step(const Page& p, int64_t* edge, int64_t byte, int64_t top, int64_t bottom,
                int32_t* disp) {
    constexpr int n = 16;
    const int64_t e = *edge;
    if (e < top || e + 1 >= bottom) return Step::fail;
    *disp = 0;
    if (p.group(e, byte)) {
        if (!p.group(e + 1, byte)) return Step::regular;
        for (int k = 2; k <= 2 * n + 1; ++k) {
            if (e + k >= bottom) return Step::fail;
            if (!p.group(e + k, byte)) {
                *disp = k - 1;
                *edge = e + k - 1;
                return *disp >= 4 ? Step::irregular : Step::regular;
            }
        }
        return Step::fail;
    }
    for (int k = 1; k <= n; ++k) {
        if (e - k < top) return Step::miss;
        if (p.group(e - k, byte)) {
            *disp = -k;
            *edge = e - k;
            return k >= 4 ? Step::irregular : Step::regular;
        }
    }
    return Step::miss;
}

struct Totals {
    int64_t steps = 0, sum = 0;
};

// Traces one edge from (row, byte) with `remaining` bytes right of it and adds a run of at
// least 4 steps to the totals.
void trace_edge(const Page& p, int64_t row, int64_t byte, int64_t remaining, int64_t top,
                int64_t bottom, Totals* t) {
    int64_t y = -1;
    for (int64_t dy : {0, 8, 16})
        if (p.word(row + dy, byte)) {
            y = row + dy;
            break;
        }
    if (y < 0) return;
    if (!p.word(y + 8, byte)) {
        y += 8;
    } else if (p.word(y + 16, byte)) {
        y += 24;
        if (p.word(y, byte)) return;  // too tall for text
    } else {
        y += 16;
    }
    while (y > row && !p.word(y, byte)) --y;
    if (!p.word(y, byte)) return;
    int64_t edge = y;
    int64_t budget = remaining / 2;
    int64_t pos = byte;
    int64_t count = 0, sum = 0;
    auto step = [&](int32_t* d) {
        pos += 2;
        --budget;
        if (pos + 2 > byte + remaining) return Step::fail;
        return trace_step(p, &edge, pos, top, bottom, d);
    };
    // Phase one: two regular steps in a row.
    int regular = 0, misses = 0;
    while (regular < 2) {
        if (budget <= 0) return;
        int32_t d = 0;
        const Step s = step(&d);
        if (s == Step::fail) return;
        if (s == Step::miss) {
            if (++misses >= 2) return;
        } else {
            misses = 0;
        }
        if (s == Step::regular) {
            ++count, sum += d, ++regular;
        } else {
            count = 0, sum = 0, regular = 0;
        }
    }
    // Phase two.
    int64_t kept_count = count, kept_sum = sum;
    bool recovering = false;
    int64_t recover_from = 0;
    misses = 0;
    regular = 0;
    while (budget > 0) {
        if (!recovering) kept_count = count, kept_sum = sum;
        int32_t d = 0;
        const Step s = step(&d);
        if (s == Step::fail) {
            if (!recovering) kept_count = count, kept_sum = sum;
            break;
        }
        if (s == Step::miss) {
            ++count;
            if (recovering && ++misses >= 2) break;
            if (!recovering) recovering = true, recover_from = kept_count, misses = 1, regular = 0;
            continue;
        }
        misses = 0;
        ++count, sum += d;
        if (s == Step::irregular) {
            if (!recovering) recovering = true, recover_from = kept_count;
            regular = 0;
        } else if (recovering && ++regular >= 2) {
            recovering = false;
        }
        if (recovering && count - recover_from > 5) break;
        if (!recovering && budget <= 0) kept_count = count, kept_sum = sum;
    }
    if (kept_count >= 4) t->steps += kept_count, t->sum += kept_sum;
}

// Coarse slope (1/1024) with sensitivity g, and the traced totals; kNoSlope when none.
int coarse_slope(const Page& p, int32_t w, int32_t h, int32_t g, int32_t* slope, Totals* totals) {
    if (w <= 255 || h / 32 <= 2) return kNoSlope;
    const int64_t start_row = p.frame;
    const int64_t start_byte = p.frame / 8 + 16;
    const int64_t last_band = int64_t(h / 32 - 2) * 32;
    const int64_t trace_width = w / 8 - 16;
    const int64_t needed = int64_t(g) * (w / 16);
    Totals t;
    for (int64_t col = 0; col < trace_width; col += 32) {
        for (int64_t band = 0; band <= last_band && band < h - 16 && t.steps < needed; band += 32)
            trace_edge(p, start_row + band, start_byte + col, trace_width - col, p.frame, p.frame + h, &t);
        if (t.steps >= needed) {
            *slope = static_cast<int32_t>(t.sum * 1024 / (t.steps * 16));
            *totals = t;
            return 0;
        }
    }
    return kNoSlope;
}

// The set bits of a word whose only possible bits are the top bits of its bytes.
inline uint32_t top_bits(uint32_t v) { return ((v >> 7) * 0x01010101u) >> 24; }

// Per byte of a sampled word, whether its low 7 bits hold ink, as the byte's top bit: they
// are at most 0x7F, so adding 0x7F carries into bit 7 exactly when one is set.
inline uint32_t inked(uint32_t x) { return ((x & 0x7F7F7F7Fu) + 0x7F7F7F7Fu) & 0x80808080u; }

struct Fine {
    const Page* p;
    int64_t start_row;
    int64_t start_byte;
    int64_t samples, sample_step, doublings, pairs, factor;
    Scored* scored;
    int count = 0;
    // A row pair's difference depends on its rows and sample only, whatever the slope: for
    // each sample, the differences of rows r and r + 2 (r from -2, all rows else blank),
    // split by r's phase modulo the factor so the pairs one slope reads lie in a run.
    std::vector<uint8_t> diff{};
    int64_t phase_len = 0;
    std::vector<uint16_t> sums{};

    bool tabled() const { return !diff.empty(); }

    void table() {
        const int64_t rows = int64_t(p->hf) + 2;
        phase_len = (rows + factor - 1) / factor;
        const uint64_t bytes = uint64_t(samples) * uint64_t(factor) * uint64_t(phase_len);
        if (bytes > (uint64_t(1) << 28)) return;  // the direct reads serve
        try {
            diff.assign(bytes, 0);
            sums.assign(size_t(pairs), 0);
        } catch (const std::bad_alloc&) {
            diff.clear();
            return;
        }
        std::vector<uint32_t> prev(size_t(samples) * 2, 0);
        // prev holds the inked masks of rows r and r + 1, by turns.
        // The samples that lie wholly within the stride (the rest read blank).
        int64_t inside = 0;
        while (inside < samples && start_byte + inside * sample_step + 4 <= p->stride) ++inside;
        for (int64_t q = 0; q < rows; ++q) {
            const int64_t r = q - 2, ph = q % factor, k = q / factor;
            uint32_t* older = prev.data() + size_t(q & 1) * size_t(samples);
            uint8_t* out = diff.data() + size_t(ph * phase_len + k);
            const size_t column = size_t(factor * phase_len);
            const int64_t n = p->row_ok(r + 2) ? inside : 0;
            const unsigned char* at = p->origin + (r + 2) * p->stride + start_byte;
            int64_t j = 0;
            for (; j < n; ++j, at += sample_step) {
                uint32_t w;
                std::memcpy(&w, at, 4);
                const uint32_t y = inked(w ^ p->invert);
                out[size_t(j) * column] = uint8_t(top_bits(older[j] ^ y));
                older[j] = y;
            }
            for (; j < samples; ++j) {
                out[size_t(j) * column] = uint8_t(top_bits(older[j]));
                older[j] = 0;
            }
        }
    }

    uint64_t direct(int32_t s) const {
        const int64_t a = std::abs(s);
        const int64_t rows_per = (a << doublings) >> 5;
        const uint32_t pattern = kStepPattern[(a << doublings) & 31];
        const int64_t dir = s < 0 ? -1 : 1;
        uint64_t total = 0;
        for (int64_t i = 0; i < pairs; ++i) {
            int64_t row = start_row + i * factor;
            int64_t byte = start_byte;
            int64_t c = 0;
            for (int64_t j = 0; j < samples; ++j) {
                c += top_bits(inked(p->word(row, byte)) ^ inked(p->word(row + 2 * dir, byte)));
                byte += sample_step;
                const int64_t extra = (pattern >> (31 - ((j + 1) & 31))) & 1;
                row += dir * (rows_per + extra);
            }
            total += uint64_t(c) << (c / 16);
        }
        return total;
    }

    // The same sums from the table: each sample adds its column's run to every pair's count.
    uint64_t from_table(int32_t s) {
        const int64_t a = std::abs(s);
        const int64_t rows_per = (a << doublings) >> 5;
        const uint32_t pattern = kStepPattern[(a << doublings) & 31];
        const int64_t dir = s < 0 ? -1 : 1;
        const int64_t rows = int64_t(p->hf) + 2;
        std::fill(sums.begin(), sums.end(), uint16_t(0));
        uint16_t* c = sums.data();
        int64_t off = dir < 0 ? 0 : 2;  // the table row of pair 0's first row, less start_row
        for (int64_t j = 0; j < samples; ++j) {
            const int64_t q0 = start_row + off;  // table index of pair 0 (may be out of range)
            // Pairs whose index lies in [0, rows); outside, both rows are blank.
            int64_t first = q0 >= 0 ? 0 : (-q0 + factor - 1) / factor;
            int64_t last = q0 >= rows ? -1 : std::min<int64_t>(pairs - 1, (rows - 1 - q0) / factor);
            if (first <= last) {
                const int64_t q = q0 + first * factor;
                const uint8_t* d = diff.data() + size_t((j * factor + q % factor) * phase_len + q / factor);
                uint16_t* out = c + first;
                const int64_t n = last - first + 1;
                for (int64_t i = 0; i < n; ++i) out[i] = uint16_t(out[i] + d[i]);
            }
            const int64_t extra = (pattern >> (31 - ((j + 1) & 31))) & 1;
            off += dir * (rows_per + extra);
        }
        uint64_t total = 0;
        for (int64_t i = 0; i < pairs; ++i) total += uint64_t(c[i]) << (c[i] / 16);
        return total;
    }

    uint64_t score(int32_t s) {
        const uint64_t total = tabled() ? from_table(s) : direct(s);
        if (count < kMaxSlopes) scored[count++] = Scored{s, total};
        return total;
    }
};

int fine_search(const Page& p, int32_t w, int32_t h, int32_t factor, int32_t lo, int32_t hi, int32_t xres,
                int32_t yres, Scored* scored, int32_t* estimate, int32_t* confidence) {
    const int64_t ws = w - 64, hs = h - 64;
    const int64_t tm = std::max<int64_t>(0, 48 - lo) * ws / 1024;
    const int64_t bm = std::max<int64_t>(0, hi + 48) * ws / 1024;
    const int64_t usable = hs - bm - tm + 1;
    if (usable <= factor) return kNoSlope;
    Fine f{&p, tm + p.frame, p.frame / 8, ws / 32 - 1, 4, 0, usable / factor, factor, scored};
    while (f.samples > 127) f.samples /= 2, f.sample_step *= 2, ++f.doublings;
    f.table();
    const int shift = factor == 1 ? 4 : factor == 2 ? 3 : 2;
    const int32_t mid = (lo + hi) / 2;
    uint64_t s_lo = f.score(lo), s_hi = f.score(hi);
    while (hi - lo > 1 && f.count < kMaxSlopes - 4) {
        const int32_t step = std::max((hi - lo) >> shift, 1);
        if (s_hi >= s_lo) {
            int32_t n = lo + step;
            if (lo < mid && n > mid) n = mid;
            lo = n;
            s_lo = f.score(lo);
        } else {
            int32_t n = hi - step;
            if (hi > mid && n < mid) n = mid;
            hi = n;
            s_hi = f.score(hi);
        }
    }
    const int32_t best = s_hi >= s_lo ? hi : lo;
    const int32_t t = std::abs(xres - yres) < 2 ? -best
                                                : static_cast<int32_t>(-(int64_t(xres) * best / yres));
    int32_t angle = 0;
    if (const IPErrorCode rc = ipFixedAtan2(1024, t, &angle)) return rc;
    for (int32_t d : {-32, 32, -48, 48}) f.score(best + d);
    unsigned __int128 s0 = 0, s1 = 0;
    for (int i = 0; i < f.count; ++i) {
        s0 += scored[i].score;
        s1 += (unsigned __int128)std::abs(scored[i].slope - best) * scored[i].score;
    }
    const int64_t r = s0 ? static_cast<int64_t>(s1 / s0) : 16;
    *confidence = r < 16 ? static_cast<int32_t>((1600 - 100 * r) >> 4) : 0;
    *estimate = angle;
    return 0;
}

}  // namespace

namespace imgforge::skew {

int estimate(const Frame& frame, int32_t factor, int32_t xres, int32_t yres, Scored* scored, Estimate* out) {
    *out = Estimate{};
    const Page p{frame.origin, frame.width + 2 * frame.frame, frame.height + 2 * frame.frame, frame.stride,
                 frame.frame, frame.ink_zero ? 0xffffffffu : 0u};
    const int32_t w = frame.width, h = frame.height;
    int32_t coarse = 0;
    Totals t;
    int rc = kNoSlope;
    for (int32_t g : {10, 5, 2, 1}) {
        rc = coarse_slope(p, w, h, g, &coarse, &t);
        if (rc != kNoSlope) break;
    }
    if (rc == kNoSlope) return 0;
    if (rc) return rc;
    out->found = true;
    out->coarse = coarse;
    out->h_count = t.steps;
    out->v_count = t.sum;
    const int32_t reach = h <= w / 4 ? 16 : 32;
    int32_t units = 0, conf = 0;
    rc = fine_search(p, w, h, factor, coarse - reach, coarse + reach, xres ? xres : 1, yres ? yres : 1, scored,
                     &units, &conf);
    if (rc) return rc == kNoSlope ? too_short : rc;
    out->units = units;
    out->confidence = conf;
    return 0;
}

}  // namespace imgforge::skew

namespace {

IPErrorCode fail(IPWState* st, long line, IPErrorCode code) {
    ipwReportError(st, kSource, line, code);
    return code;
}

}  // namespace

IPErrorCode ipFixedAtan2(int32_t x, int32_t y, int32_t* angle) {
    if (!angle) return IPW_NULL_POINTER;
    if (std::abs(x) > 32767 || std::abs(y) > 32767) {
        *angle = 32769;
        return IPS_BAD_PARAMETER;
    }
    if (x == 0 && y == 0) {
        *angle = 0;
        return IPS_BAD_PARAMETER;
    }
    const int q = x >= 0 ? (y >= 0 ? 1 : 4) : (y >= 0 ? 2 : 3);
    const int32_t ax = std::abs(x), ay = std::abs(y);
    const bool swapped = ax < ay;
    const int32_t f = swapped ? ax * 32768 / ay : ay * 32768 / ax;
    const int32_t g = (f * f + 16384) / 32768;
    const int32_t h = (f * g + 16384) / 32768;
    const int32_t l = (g * h + 16384) / 32768;
    const int32_t e = f - 25601;
    const int32_t o = (e * e + 16384) / 32768;
    int32_t pv;
    if (f <= 16695)
        pv = f * 32768 - h * 10923 + l * 6554 - ((g * l + 16384) / 32768) * 4681;
    else
        pv = f * 20348 - o * 9872 + ((e * o + 16384) / 32768) * 2174 + ((o * o + 16384) / 32768) * 1483 +
             191185028;
    const int32_t m = ((pv + 8192) / 16384 * 20861 + 131072) / 262144;
    switch (q) {
        case 1: *angle = swapped ? 8192 - m : m; break;
        case 2: *angle = swapped ? 8192 + m : 16384 - m; break;
        case 3: *angle = swapped ? -8192 - m : m - 16384; break;
        default: *angle = swapped ? m - 8192 : -m; break;
    }
    return 0;
}

IPErrorCode iw_estimateSkew(IPWState* st, Pixr* raster, int32_t factor, int32_t* confidence,
                            float* angle) {
    if (angle) *angle = 0.0f;
    if (!raster || !confidence || !angle) return fail(st, 531, IPW_NULL_POINTER);
    if (const IPErrorCode rc = pixrValidate(st, raster, PIXR_BYTE_ORDER_0, PIXR_DEPTH_1,
                                            PIXR_CHANNELS_1, PIXR_FRAME_32))
        return fail(st, 536, rc);
    if (factor != 1 && factor != 2 && factor != 4 && factor != 8 && factor != 16 && factor != 32)
        return fail(st, 541, IPS_BAD_PARAMETER);
    *confidence = 0;
    void* origin = nullptr;
    int32_t wf = 0, hf = 0, stride = 0, xr = 0, yr = 0;
    if (const IPErrorCode rc = pixrGetFrameOrigin(st, raster, &origin)) return fail(st, 543, rc);
    if (const IPErrorCode rc = pixrGetFramedWidth(st, raster, &wf)) return fail(st, 544, rc);
    if (const IPErrorCode rc = pixrGetFramedHeight(st, raster, &hf)) return fail(st, 545, rc);
    if (const IPErrorCode rc = pixrGetStride(st, raster, &stride)) return fail(st, 546, rc);
    if (const IPErrorCode rc = pixrGetResolution(st, raster, &xr, &yr)) return fail(st, 547, rc);
    const int32_t xres = (xr + 0x8000) >> 16, yres = (yr + 0x8000) >> 16;
    if ((xres == 0) != (yres == 0)) return fail(st, 552, IPS_BAD_PARAMETER);
    auto* scored = static_cast<Scored*>(
        convpipe::ip::state_calloc(st, convpipe::ip::AllocSet::general, kMaxSlopes, sizeof(Scored)));
    if (!scored) return fail(st, 557, IPS_NO_MEMORY);
    const imgforge::skew::Frame frame{static_cast<const unsigned char*>(origin), wf - 64, hf - 64, 32, stride, false};
    imgforge::skew::Estimate e;
    int rc = imgforge::skew::estimate(frame, factor, xres, yres, scored, &e);
    convpipe::ip::state_free(st, convpipe::ip::AllocSet::general, scored);
    if (rc == imgforge::skew::too_short) rc = kNoSlope;
    if (rc) {
        *confidence = 0;
        return fail(st, 557, rc);
    }
    *confidence = e.confidence;
    *angle = static_cast<float>(e.units) * (1.0f / 32768.0f) * 6.283185f;
    return 0;
}
