// Colour conversions between the RGB of page rasters (sRGB samples) and TIFF's three
// encodings of CIE L*a*b* relative to the D65 white (CIELab, ICCLab, ITULab): raster rows in
// fixed point over tables built once per process, single colours in floating point over the
// same formulas, and the raster conversion (inversion, repacking, conversion) that the strip
// decoder and coder run.
//
// Lab to RGB: each sample becomes a component in 1/16384 units through a 256-entry table
// made for the call (so the three encodings and the ITULab ranges differ only in those
// tables); f of X, Y and Z indexes the inverse of the CIE f at i / 1023, the sRGB matrix
// (times 512, D65 white folded in) gives linear light, and the transfer curve at i / 1023
// the sample. RGB to Lab: linear light x 4096 per sample, the matrix times 16384 with the
// white folded in, f at i / 4095 times 16384, and each sample's gain and offset in 1/2^17.
//
// The 1024 steps of the transfer curve are coarser than 8-bit output near black: there the
// fixed-point result is up to about 2 CIE76 units from the exact formulas (below 1.5 from
// L* 30 up); the tables are the format's arithmetic and are kept as they are.
#include <algorithm>
#include <array>
#include <cmath>
#include <mutex>

#include "ip_byteorder.h"
#include "pixr.h"
#include "tfxpixr.h"

#include "tfx_internal.h"
#include "tfx_lab.h"

namespace convpipe::tfx {
namespace {

struct LabTables {
    std::array<std::int32_t, 1025> f_inverse{};  // f^-1(i / 1023) x 16384
    std::array<std::uint8_t, 1024> transfer{};   // sRGB curve at i / 1023, x 256
};

const LabTables& lab_tables() {
    static LabTables t;
    static std::once_flag once;
    // Built under a once-flag: two threads converting their first page must not race.
    std::call_once(once, [] {
        for (int i = 0; i <= 1024; ++i) {
            const double v = i / 1023.0;
            const double x = v > 6.0 / 29 ? v * v * v : 3 * (6.0 / 29) * (6.0 / 29) * (v - 4.0 / 29);
            t.f_inverse[std::size_t(i)] = std::int32_t(std::lround(x * 16384));
        }
        for (int i = 0; i < 1024; ++i) {
            const double v = i / 1023.0;
            const double s = v <= 0.0031308 ? 12.92 * v : 1.055 * std::pow(v, 1 / 2.4) - 0.055;
            t.transfer[std::size_t(i)] = std::uint8_t(std::clamp(std::floor(s * 256), 0.0, 255.0));
        }
    });
    return t;
}

std::int32_t f_index(std::int64_t f16) {
    return std::int32_t(std::clamp<std::int64_t>((f16 * 1023 + 8192) >> 14, 0, 1024));
}

std::uint8_t to_sample(const LabTables& t, std::int64_t sum) {
    // sum is linear light x 16384 x 512
    const std::int64_t i = std::clamp<std::int64_t>((sum * 1023 + (1 << 22)) >> 23, 0, 1023);
    return t.transfer[std::size_t(i)];
}

}  // namespace

LabRanges default_itu_ranges() {
    return LabRanges{0, 100, -21760.0 / 255, 21590.0 / 255, -19200.0 / 255, 31800.0 / 255};
}

TfxResult itu_ranges(const Image& im, LabRanges& out) {
    out = default_itu_ranges();
    const auto& d = im.tags.decode;
    if (!(im.tags.present & has_decode) || d.size() < 4) return TFX_OK;
    double* slots[3][2] = {{&out.l_min, &out.l_max}, {&out.a_min, &out.a_max}, {&out.b_min, &out.b_max}};
    // A one-sample image gives the L pair alone.
    const int pairs = d.size() >= 12 ? 3 : 1;
    for (int k = 0; k < pairs; ++k) {
        const std::int32_t n0 = std::int32_t(d[std::size_t(4 * k)]), d0 = std::int32_t(d[std::size_t(4 * k + 1)]);
        const std::int32_t n1 = std::int32_t(d[std::size_t(4 * k + 2)]), d1 = std::int32_t(d[std::size_t(4 * k + 3)]);
        if (d0 == 0 || d1 == 0) continue;  // T.42's default for this pair
        const double lo = double(n0) / d0, hi = double(n1) / d1;
        if (lo > hi) return TFX_FAIL(TFX_BAD_PARAMETER);
        if (lo == hi) continue;
        *slots[k][0] = lo;
        *slots[k][1] = hi;
    }
    return TFX_OK;
}

LabSampleTables sample_tables(int kind, const LabRanges& r) {
    LabSampleTables s{};
    for (int v = 0; v < 256; ++v) {
        const std::size_t i = std::size_t(v);
        switch (kind) {
        case lab_cie:
            s.l[i] = std::int32_t(std::lround(v * 100.0 / 255 * 16384));
            s.a[i] = s.b[i] = std::int32_t(std::int8_t(std::uint8_t(v))) * 16384;
            break;
        case lab_icc:
            s.l[i] = std::int32_t(std::lround(v * 100.0 / 255 * 16384));
            s.a[i] = s.b[i] = (v - 128) * 16384;
            break;
        default:
            s.l[i] = std::int32_t(std::lround((r.l_min + v * (r.l_max - r.l_min) / 255) * 16384));
            s.a[i] = std::int32_t(std::lround((r.a_min + v * (r.a_max - r.a_min) / 255) * 16384));
            s.b[i] = std::int32_t(std::lround((r.b_min + v * (r.b_max - r.b_min) / 255) * 16384));
            break;
        }
    }
    return s;
}

void lab_to_rgb(const LabSampleTables& s, std::uint8_t l, std::uint8_t a, std::uint8_t b,
                std::uint8_t rgb[3]) {
    const LabTables& t = lab_tables();
    const std::int64_t fy = (std::int64_t(s.l[l]) + 16 * 16384) / 116;
    const std::int64_t fx = fy + s.a[a] / 500;
    const std::int64_t fz = fy - s.b[b] / 200;
    const std::int64_t x = t.f_inverse[std::size_t(f_index(fx))];
    const std::int64_t y = t.f_inverse[std::size_t(f_index(fy))];
    const std::int64_t z = t.f_inverse[std::size_t(f_index(fz))];
    rgb[0] = to_sample(t, 1577 * x - 787 * y - 278 * z);
    rgb[1] = to_sample(t, -471 * x + 960 * y + 23 * z);
    rgb[2] = to_sample(t, 27 * x - 104 * y + 589 * z);
}

void lab_rows_to_rgb(const LabSampleTables& s, std::uint8_t* const planes[3], std::int32_t stride,
                     std::uint32_t rows, std::uint32_t width) {
    for (std::uint32_t r = 0; r < rows; ++r) {
        std::uint8_t* p[3];
        for (int c = 0; c < 3; ++c) p[c] = planes[c] + std::ptrdiff_t(r) * stride;
        for (std::uint32_t x = 0; x < width; ++x) {
            const std::size_t at = x ^ 3;  // 8-bit pixel x of a raster word row
            std::uint8_t rgb[3];
            lab_to_rgb(s, p[0][at], p[1][at], p[2][at], rgb);
            for (int c = 0; c < 3; ++c) p[c][at] = rgb[c];
        }
    }
}

namespace {

constexpr double xn = 0.9505, yn = 1.0, zn = 1.089;  // D65

struct RgbToLabTables {
    std::array<std::int32_t, 256> linear{};  // sRGB sample to linear light x 4096
    std::array<std::int32_t, 4097> f{};      // f(i / 4095) x 16384
};

double srgb_to_linear(double c) {
    return c <= 0.04045 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4);
}

double lab_f(double t) {
    constexpr double d = 6.0 / 29;
    return t > d * d * d ? std::cbrt(t) : t / (3 * d * d) + 4.0 / 29;
}

double lab_f_inverse(double v) {
    constexpr double d = 6.0 / 29;
    return v > d ? v * v * v : 3 * d * d * (v - 4.0 / 29);
}

const RgbToLabTables& rgb_to_lab_tables() {
    static RgbToLabTables t;
    static std::once_flag once;
    std::call_once(once, [] {
        for (int i = 0; i < 256; ++i)
            t.linear[std::size_t(i)] = std::int32_t(std::lround(srgb_to_linear(i / 255.0) * 4096));
        for (int i = 0; i <= 4096; ++i)
            t.f[std::size_t(i)] = std::int32_t(std::lround(lab_f(i / 4095.0) * 16384));
    });
    return t;
}

// The sRGB matrix times 16384, each row divided by its white component.
constexpr std::int64_t to_x[3] = {7108, 6164, 3111}, to_y[3] = {3483, 11717, 1182},
                       to_z[3] = {290, 1793, 14300};

// A sample as a range's encoding: (value - lo) x 256 / (hi - lo), clamped.
struct SampleCode {
    double lo, scale;
    int min, max;
};

// L, a and b codes of an encoding: CIELab's a and b are signed bytes holding the value
// itself; ICCLab's are offset by 128 and scaled by 256 over 255 as every other range.
std::array<SampleCode, 3> sample_codes(int kind, const LabRanges& r) {
    if (kind == lab_cie) return {{{0, 2.56, 0, 255}, {0, 1, -128, 127}, {0, 1, -128, 127}}};
    if (kind == lab_icc) return {{{0, 2.56, 0, 255}, {-128, 256.0 / 255, 0, 255}, {-128, 256.0 / 255, 0, 255}}};
    return {{{r.l_min, 256 / (r.l_max - r.l_min), 0, 255},
             {r.a_min, 256 / (r.a_max - r.a_min), 0, 255},
             {r.b_min, 256 / (r.b_max - r.b_min), 0, 255}}};
}

// Gains and offsets in 1/2^17 of a sample per 1/16384 of f: L = 116 fy - 16, a = 500 (fx -
// fy), b = 200 (fy - fz).
struct FixedCodes {
    std::int64_t gain[3], offset[3];
    int min[3], max[3];
};

FixedCodes fixed_codes(int kind, const LabRanges& r) {
    const std::array<SampleCode, 3> c = sample_codes(kind, r);
    FixedCodes f{};
    const double per_f[3] = {116, 500, 200};
    for (int k = 0; k < 3; ++k) {
        f.gain[k] = std::llround(per_f[k] * 8 * c[std::size_t(k)].scale);
        const double at_zero = (k == 0 ? -16 : 0) - c[std::size_t(k)].lo;  // value where f terms vanish
        f.offset[k] = std::llround(at_zero * c[std::size_t(k)].scale * 131072);
        f.min[k] = c[std::size_t(k)].min;
        f.max[k] = c[std::size_t(k)].max;
    }
    return f;
}

std::uint8_t fixed_sample(const FixedCodes& f, int k, std::int64_t f_term) {
    const std::int64_t v = (f.gain[k] * f_term + f.offset[k]) >> 17;
    return std::uint8_t(std::int8_t(std::int32_t(std::clamp<std::int64_t>(v, f.min[k], f.max[k]))));
}

// A hair above the floor, so that values whole in exact arithmetic (white's a* and b* of
// 0) do not fall one below through rounding.
int floor_code(double v, int lo, int hi) {
    return int(std::clamp(std::floor(v + 1e-7), double(lo), double(hi)));
}

// The lightness table of one-channel ITULab: grey to sample, or sample to grey.
std::array<std::uint8_t, 256> lightness_table(const LabRanges& r, bool to_sample) {
    std::array<std::uint8_t, 256> t{};
    for (int v = 0; v < 256; ++v) {
        if (to_sample) {
            const double l = std::clamp(v * 100.0 / 255, r.l_min, r.l_max);
            t[std::size_t(v)] = std::uint8_t(floor_code((l - r.l_min) * 256 / (r.l_max - r.l_min), 0, 255));
        } else {
            const double l = r.l_min + v * (r.l_max - r.l_min) / 255;
            t[std::size_t(v)] = std::uint8_t(floor_code(l * 255 / 100, 0, 255));
        }
    }
    return t;
}

bool default_lightness(const LabRanges& r) { return r.l_min == 0 && r.l_max == 100; }

void map_rows(const std::array<std::uint8_t, 256>& t, std::uint8_t* first, std::int32_t stride,
              std::uint32_t rows, std::uint32_t width) {
    for (std::uint32_t r = 0; r < rows; ++r) {
        std::uint8_t* p = first + std::ptrdiff_t(r) * stride;
        for (std::uint32_t x = 0; x < width; ++x) p[x] = t[p[x]];  // the order of bytes does not matter
    }
}

}  // namespace

void rgb_rows_to_lab(int kind, const LabRanges& r, std::uint8_t* const planes[3], int channels,
                     std::int32_t stride, std::uint32_t rows, std::uint32_t width) {
    if (channels == 1) {
        if (!default_lightness(r)) map_rows(lightness_table(r, true), planes[0], stride, rows, width);
        return;
    }
    const RgbToLabTables& t = rgb_to_lab_tables();
    const FixedCodes codes = fixed_codes(kind, r);
    const auto index = [](const std::int64_t m[3], std::int64_t red, std::int64_t green, std::int64_t blue) {
        return std::size_t(std::clamp<std::int64_t>((m[0] * red + m[1] * green + m[2] * blue + 8192) >> 14, 0, 4096));
    };
    for (std::uint32_t row = 0; row < rows; ++row) {
        std::uint8_t* p[3];
        for (int c = 0; c < 3; ++c) p[c] = planes[c] + std::ptrdiff_t(row) * stride;
        for (std::uint32_t x = 0; x < width; ++x) {
            const std::size_t at = x ^ 3;  // 8-bit pixel x of a raster word row
            const std::int64_t red = t.linear[p[0][at]], green = t.linear[p[1][at]], blue = t.linear[p[2][at]];
            const std::int64_t fx = t.f[index(to_x, red, green, blue)], fy = t.f[index(to_y, red, green, blue)],
                               fz = t.f[index(to_z, red, green, blue)];
            p[0][at] = fixed_sample(codes, 0, fy);
            p[1][at] = fixed_sample(codes, 1, fx - fy);
            p[2][at] = fixed_sample(codes, 2, fy - fz);
        }
    }
}

void itu_lightness_rows_to_grey(const LabRanges& r, std::uint8_t* first, std::int32_t stride, std::uint32_t rows,
                                std::uint32_t width) {
    if (!default_lightness(r)) map_rows(lightness_table(r, false), first, stride, rows, width);
}

void lab_colour_to_rgb(int kind, const LabRanges& r, const std::uint8_t lab[3], std::uint8_t rgb[3]) {
    const std::array<SampleCode, 3> c = sample_codes(kind, r);
    double v[3];
    for (int k = 0; k < 3; ++k) {
        const SampleCode& s = c[std::size_t(k)];
        // CIELab's signed a and b hold the value; every other sample decodes over its
        // range by 255 steps.
        v[k] = s.min < 0 ? double(std::int8_t(lab[k])) : s.lo + lab[k] * (256 / s.scale) / 255;
    }
    const double fy = (v[0] + 16) / 116, fx = fy + v[1] / 500, fz = fy - v[2] / 200;
    const double x = xn * lab_f_inverse(fx), y = yn * lab_f_inverse(fy), z = zn * lab_f_inverse(fz);
    const double lin[3] = {3.241 * x - 1.5374 * y - 0.4986 * z, -0.9692 * x + 1.876 * y + 0.0416 * z,
                           0.0556 * x - 0.204 * y + 1.057 * z};
    for (int k = 0; k < 3; ++k) {
        const double l = std::clamp(lin[k], 0.0, 1.0);
        const double s = l <= 0.0031308 ? 12.92 * l : 1.055 * std::pow(l, 1 / 2.4) - 0.055;
        rgb[k] = std::uint8_t(floor_code(s * 256, 0, 255));
    }
}

void rgb_colour_to_lab(int kind, const LabRanges& r, const std::uint8_t rgb[3], std::uint8_t lab[3]) {
    const double red = srgb_to_linear(rgb[0] / 255.0), green = srgb_to_linear(rgb[1] / 255.0),
                 blue = srgb_to_linear(rgb[2] / 255.0);
    const double fx = lab_f((0.4124 * red + 0.3576 * green + 0.1805 * blue) / xn);
    const double fy = lab_f((0.2126 * red + 0.7152 * green + 0.0722 * blue) / yn);
    const double fz = lab_f((0.0193 * red + 0.1192 * green + 0.9505 * blue) / zn);
    const double v[3] = {116 * fy - 16, 500 * (fx - fy), 200 * (fy - fz)};
    const std::array<SampleCode, 3> c = sample_codes(kind, r);
    for (int k = 0; k < 3; ++k) {
        const SampleCode& s = c[std::size_t(k)];
        lab[k] = std::uint8_t(std::int8_t(floor_code((v[k] - s.lo) * s.scale, s.min, s.max)));
    }
}

namespace {

struct ChannelRows {
    int count = 0;
    std::uint8_t* first[3] = {};
    std::int32_t stride = 0, depth = 0;
    std::uint32_t width = 0, rows = 0;
};

TfxResult channel_rows(IPWState* st, Pixr* raster, std::uint32_t first_row, std::uint32_t row_count,
                       ChannelRows& out) {
    std::int32_t count = 0, height = 0;
    if (IPErrorCode e = pixrGetChannelCount(st, raster, &count)) return TFX_FAIL(TfxResult(e));
    if (count != 1 && count != 3) return TFX_FAIL(TFX_UNSUPPORTED);
    out.count = count;
    for (int c = 0; c < count; ++c) {
        Pixr* p = nullptr;
        void* origin = nullptr;
        std::int32_t width = 0;
        IPErrorCode e = pixrGetChannel(st, raster, c, &p);
        if (!e) e = pixrGetImageOrigin(st, p, &origin);
        if (!e) e = pixrGetStride(st, p, &out.stride);
        if (!e) e = pixrGetDepth(st, p, &out.depth);
        if (!e) e = pixrGetWidth(st, p, &width);
        if (!e) e = pixrGetHeight(st, p, &height);
        if (e) return TFX_FAIL(TfxResult(e));
        out.width = std::uint32_t(std::max(width, 0));
        const std::uint32_t h = std::uint32_t(std::max(height, 0));
        out.rows = first_row < h ? std::min(row_count, h - first_row) : 0;
        out.first[c] = static_cast<std::uint8_t*>(origin) + std::ptrdiff_t(first_row) * out.stride;
    }
    if (count == 3 && out.depth != 8) return TFX_FAIL(TFX_UNSUPPORTED);
    return TFX_OK;
}

// The three channels' rows as one byte stream: all rows of channel 0, then of 1 and 2,
// each row width bytes in file order (the raster's word order undone unless keep).
// interleaved_from_planes reads pixels across the channels instead, three bytes a pixel.
// Both write back through put_stream, which lays the stream over the channels' rows.
std::size_t at_in_row(std::uint32_t x, bool keep) { return keep ? x : x ^ 3; }

void put_stream(const ChannelRows& ch, const std::uint8_t* stream, bool keep) {
    for (int c = 0; c < 3; ++c)
        for (std::uint32_t r = 0; r < ch.rows; ++r) {
            std::uint8_t* row = ch.first[c] + std::ptrdiff_t(r) * ch.stride;
            const std::uint8_t* src = stream + (std::size_t(c) * ch.rows + r) * ch.width;
            for (std::uint32_t x = 0; x < ch.width; ++x) row[at_in_row(x, keep)] = src[x];
        }
}

TfxResult deinterleave(const ChannelRows& ch, TfxLibrary* lib, bool keep) {
    const std::size_t plane = std::size_t(ch.rows) * ch.width;
    Vec<std::uint8_t> stream(plane * 3, 0, LibAlloc<std::uint8_t>(lib));
    for (int c = 0; c < 3; ++c)
        for (std::uint32_t r = 0; r < ch.rows; ++r) {
            const std::uint8_t* row = ch.first[c] + std::ptrdiff_t(r) * ch.stride;
            std::uint8_t* dst = stream.data() + (std::size_t(c) * ch.rows + r) * ch.width;
            for (std::uint32_t x = 0; x < ch.width; ++x) dst[x] = row[at_in_row(x, keep)];
        }
    // Byte 3k of the stream is pixel k's first sample.
    Vec<std::uint8_t> planes(plane * 3, 0, LibAlloc<std::uint8_t>(lib));
    for (std::size_t k = 0; k < plane; ++k)
        for (std::size_t c = 0; c < 3; ++c) planes[c * plane + k] = stream[3 * k + c];
    put_stream(ch, planes.data(), keep);
    return TFX_OK;
}

TfxResult interleave(const ChannelRows& ch, TfxLibrary* lib, bool keep) {
    const std::size_t plane = std::size_t(ch.rows) * ch.width;
    Vec<std::uint8_t> stream(plane * 3, 0, LibAlloc<std::uint8_t>(lib));
    for (std::uint32_t r = 0; r < ch.rows; ++r)
        for (std::uint32_t x = 0; x < ch.width; ++x)
            for (int c = 0; c < 3; ++c)
                stream[3 * (std::size_t(r) * ch.width + x) + std::size_t(c)] =
                    ch.first[c][std::ptrdiff_t(r) * ch.stride + std::ptrdiff_t(at_in_row(x, keep))];
    put_stream(ch, stream.data(), keep);
    return TFX_OK;
}

}  // namespace

TfxResult convert_raster(IPWState* st, TfxLibrary* lib, const LabRanges& itu, Pixr* raster, std::uint32_t op,
                         std::uint32_t first_row, std::uint32_t row_count) {
    if (!st) return TFX_FAIL(TFX_MISSING_DATA);
    if (!raster || !lib) return TFX_FAIL(TFX_BAD_PARAMETER);
    return guard([&]() -> TfxResult {
        ChannelRows ch;
        if (TfxResult r = channel_rows(st, raster, first_row, row_count, ch)) return r;
        if (ch.rows == 0) return TFX_OK;
        if (op & convert_invert) {
            Pixr* dest = raster;
            if (IPErrorCode e = pixrInvertRowsInto(st, raster, &dest, std::int32_t(first_row), std::int32_t(ch.rows)))
                return TFX_FAIL(TfxResult(e));
        }
        const bool keep = (op & convert_keep_word_order) != 0;
        if (ch.count == 3 && (op & convert_deinterleave))
            if (TfxResult r = deinterleave(ch, lib, keep)) return r;
        const std::uint32_t kind = op & convert_kind_mask;
        if (ch.count == 1) {
            if (ch.depth == 8 && kind == convert_to_itulab)
                rgb_rows_to_lab(lab_itu, itu, ch.first, 1, ch.stride, ch.rows, ch.width);
            else if (ch.depth == 8 && kind == convert_from_itulab)
                itu_lightness_rows_to_grey(itu, ch.first[0], ch.stride, ch.rows, ch.width);
            return TFX_OK;
        }
        const LabRanges plain = {0, 100, -128, 127, -128, 127};
        if (kind >= convert_to_cielab && kind <= convert_to_itulab) {
            const int k = int(kind >> 12);
            rgb_rows_to_lab(k, k == lab_itu ? itu : plain, ch.first, 3, ch.stride, ch.rows, ch.width);
        } else if (kind >= convert_from_cielab && kind <= convert_from_itulab) {
            const int k = int(kind >> 12) - 3;
            lab_rows_to_rgb(sample_tables(k, k == lab_itu ? itu : plain), ch.first, ch.stride, ch.rows, ch.width);
        }
        if (op & convert_interleave)
            if (TfxResult r = interleave(ch, lib, keep)) return r;
        return TFX_OK;
    });
}

}  // namespace convpipe::tfx
