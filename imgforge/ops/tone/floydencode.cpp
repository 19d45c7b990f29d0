// floyd's encoded mode: every separation of an 8-bit image is diffused to its own level
// count and the level numbers are packed into one 8-bit colour index per pixel, a
// mixed-radix number with the first separation most significant.
//
// The tables cover v = -128 .. 383 and errors -127 .. 128; a sum outside them is held to
// them, so no lookup leaves its table.
#include <algorithm>
#include <cstdint>
#include <new>

#include "ops/tone/floyd.h"

namespace imgforge::tone::floyd {
namespace {

constexpr int v_lo = -128, v_hi = 383, e_lo = -127, e_hi = 128;

int build(FloydOpState& st) {
    release_tables(st);
    st.rows.assign(st.seps, std::vector<std::int32_t>(std::size_t(st.width) + 2, 0));
    int m = 1;
    for (unsigned s = st.seps; s-- > 0;) {
        st.multiplier[s] = m;
        m *= st.levels[s];
    }
    // Four shares per error: below left, below, below right, and the rest to the right.
    st.shares.assign(std::size_t(e_hi - e_lo + 1) * 4, 0);
    for (int e = e_lo; e <= e_hi; ++e) {
        std::int32_t* sh = st.shares.data() + std::size_t(e - e_lo) * 4;
        sh[0] = rnd(e * st.w[3]);
        sh[1] = rnd(e * st.w[2]);
        sh[2] = rnd(e * st.w[1]);
        sh[3] = e - sh[0] - sh[1] - sh[2];
    }
    st.quant.resize(st.seps);
    for (unsigned s = 0; s < st.seps; ++s) {
        Quantiser& q = st.quant[s];
        const double step = 255.0 / double(st.levels[s] - 1), inv = 1.0 / step;
        q.lo = v_lo;
        // Per v its four shares and its code, in one entry.
        q.plain.assign(std::size_t(v_hi - v_lo + 1) * 8, 0);
        for (int v = v_lo; v <= v_hi; ++v) {
            const int held = std::clamp(v, 0, 255);
            const std::int32_t index = rnd(held * inv), level = rnd(step * index);
            std::int32_t* entry = q.plain.data() + std::size_t(v - v_lo) * 8;
            std::copy_n(st.shares.data() + std::size_t(std::clamp(v - level, e_lo, e_hi) - e_lo) * 4, 4, entry);
            entry[4] = (index * st.multiplier[s]) & 0xff;
        }
    }
    st.built = true;
    return 1;
}

// The kernel for n separations (up to 4) in one pass over the line: the separations'
// carries are independent, so their paths from one pixel to the next run side by side,
// and the index is summed in a register.
template <unsigned N>
void encode_line(FloydOpState& st, const unsigned char* in, unsigned char* out, std::size_t index_stride) {
    const unsigned char* c[N];
    std::size_t stride[N];
    const std::int32_t* table[N];
    std::int32_t* row[N];
    std::int32_t gather[N], below_right[N];
    int val[N];
    for (unsigned k = 0; k < N; ++k) {
        const SepView v = sep_view(st, k);
        c[k] = in + v.in_offset;
        stride[k] = v.stride;
        table[k] = st.quant[k].plain.data() - 8 * std::ptrdiff_t(st.quant[k].lo);
        row[k] = st.rows[k].data() + 1;
        val[k] = c[k][0] + row[k][0];
        row[k][0] = 0;
        gather[k] = below_right[k] = 0;
    }
    const std::ptrdiff_t width = st.width;
    for (std::ptrdiff_t x = 0; x < width; ++x) {
        int index = st.r;
        for (unsigned k = 0; k < N; ++k) {
            int v = val[k];
            if (unsigned(v + 128) > 511u) v = std::clamp(v, -128, 383);
            const std::int32_t* sh = table[k] + 8 * std::ptrdiff_t(v);
            index += sh[4];
            row[k][x - 1] = gather[k] + sh[0];
            gather[k] = below_right[k] + sh[1];
            below_right[k] = sh[2];
            const int next = x + 1 < width ? c[k][std::size_t(x + 1) * stride[k]] : 0;
            val[k] = (next + row[k][x + 1]) + sh[3];
        }
        out[std::size_t(x) * index_stride] = static_cast<unsigned char>(index);
    }
    for (unsigned k = 0; k < N; ++k) row[k][width - 1] = gather[k];
}

}  // namespace
}  // namespace imgforge::tone::floyd

namespace imgforge::tone::floyd {
namespace {

// The kernel one separation after the other, for more than 4.
void encode_separations(FloydOpState& st, const unsigned char* in, unsigned char* out, std::size_t index_stride) {
    for (int x = 0; x < st.width; ++x) out[std::size_t(x) * index_stride] = static_cast<unsigned char>(st.r);
    for (unsigned s = 0; s < st.seps; ++s) {
        const SepView v = sep_view(st, s);
        const unsigned char* c = in + v.in_offset;
        const Quantiser& q = st.quant[s];
        const std::int32_t* table = q.plain.data() - 8 * std::ptrdiff_t(q.lo);
        std::int32_t* row = st.rows[s].data() + 1;
        std::int32_t carry = row[0], below_right = 0;
        row[0] = 0;
        // The entry left of the pixel still gathers error: it is held in a register.
        // The next sample and the error the previous line left it are added before the carry
        // is known.
        std::int32_t gather = 0;
        const std::ptrdiff_t width = st.width;
        int val = c[0] + carry;
        for (std::ptrdiff_t x = 0; x < width; ++x) {
            if (unsigned(val + 128) > 511u) val = std::clamp(val, -128, 383);
            const std::int32_t* sh = table + 8 * std::ptrdiff_t(val);
            unsigned char& o = out[std::size_t(x) * index_stride];
            o = static_cast<unsigned char>(o + sh[4]);
            row[x - 1] = gather + sh[0];
            gather = below_right + sh[1];
            below_right = sh[2];
            const int next = x + 1 < width ? c[std::size_t(x + 1) * v.stride] : 0;
            val = (next + row[x + 1]) + sh[3];
        }
        row[st.width - 1] = gather;
    }
}

}  // namespace
}  // namespace imgforge::tone::floyd

using namespace imgforge::tone::floyd;

extern "C" {

IMGFORGE_API int __NFloydMake8BitEncodeTables(FloydOpState* st) {
    if (st == nullptr) return 0;
    try {
        return build(*st);
    } catch (const std::bad_alloc&) {
        release_tables(*st);
        return 0;
    }
}

IMGFORGE_API int __NFloyd8BitEncodeProcess(FloydOpState* st, unsigned char* in, unsigned char* out) {
    if (st == nullptr || in == nullptr || out == nullptr || !st->built || st->depth != 8 || st->quant.size() != st->seps ||
        st->rows.size() != st->seps)
        return 0;
    const std::size_t index_stride = st->pixel ? st->out_spp : 1;
    switch (st->seps) {
        case 1: encode_line<1>(*st, in, out, index_stride); break;
        case 2: encode_line<2>(*st, in, out, index_stride); break;
        case 3: encode_line<3>(*st, in, out, index_stride); break;
        case 4: encode_line<4>(*st, in, out, index_stride); break;
        default: encode_separations(*st, in, out, index_stride); break;
    }
    copy_rest(*st, in, out);
    ++st->rows_loaded;
    ++st->lines_produced;
    return 1;
}

IMGFORGE_API int __NFloydEncodeEnd(FloydOpState* st) {
    if (st == nullptr) return 0;
    release_tables(*st);
    return 1;
}

}  // extern "C"
