// Lab samples of TIFF's three encodings (CIELab, ICCLab, ITULab) into the RGB of page
// rasters, in fixed point over tables built once per process; and RGB rows into Lab
// samples for the writer, in floating point over the same sRGB and D65 white.
//
// Each sample becomes a component in 1/16384 units through a 256-entry table made for the
// call (so the three encodings and the ITULab ranges differ only in those tables); f of
// X, Y and Z indexes the inverse of the CIE f at i / 1023, the sRGB matrix (times 512, D65
// white folded in) gives linear light, and the transfer curve at i / 1023 the sample.
#include <algorithm>
#include <array>
#include <cmath>
#include <mutex>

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
    if (!(im.tags.present & has_decode) || d.size() < 12) return TFX_OK;
    double* slots[3][2] = {{&out.l_min, &out.l_max}, {&out.a_min, &out.a_max}, {&out.b_min, &out.b_max}};
    for (int k = 0; k < 3; ++k) {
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

// sRGB samples to linear light (IEC 61966-2-1).
const std::array<double, 256>& linear_table() {
    static const std::array<double, 256> t = [] {
        std::array<double, 256> v{};
        for (int i = 0; i < 256; ++i) {
            const double c = i / 255.0;
            v[std::size_t(i)] = c <= 0.04045 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4);
        }
        return v;
    }();
    return t;
}

double lab_f(double t) {
    constexpr double d = 6.0 / 29;
    return t > d * d * d ? std::cbrt(t) : t / (3 * d * d) + 4.0 / 29;
}

std::uint8_t encode(double v, double lo, double hi) {
    return std::uint8_t(std::clamp(std::lround((v - lo) * 255 / (hi - lo)), 0l, 255l));
}

}  // namespace

void rgb_rows_to_lab(int kind, const LabRanges& r, std::uint8_t* const planes[3], int channels,
                     std::int32_t stride, std::uint32_t rows, std::uint32_t width) {
    const std::array<double, 256>& lin = linear_table();
    for (std::uint32_t row = 0; row < rows; ++row) {
        std::uint8_t* p[3];
        for (int c = 0; c < channels; ++c) p[c] = planes[c] + std::ptrdiff_t(row) * stride;
        for (std::uint32_t x = 0; x < width; ++x) {
            const std::size_t at = x ^ 3;  // 8-bit pixel x of a raster word row
            const double red = lin[p[0][at]], green = lin[channels == 3 ? p[1][at] : p[0][at]],
                         blue = lin[channels == 3 ? p[2][at] : p[0][at]];
            // sRGB to XYZ relative to the D65 white.
            const double fx = lab_f((0.4124564 * red + 0.3575761 * green + 0.1804375 * blue) / 0.95047);
            const double fy = lab_f(0.2126729 * red + 0.7151522 * green + 0.0721750 * blue);
            const double fz = lab_f((0.0193339 * red + 0.1191920 * green + 0.9503041 * blue) / 1.08883);
            const double l = 116 * fy - 16, a = 500 * (fx - fy), b = 200 * (fy - fz);
            std::uint8_t out[3];
            switch (kind) {
            case lab_cie:  // TIFF 6.0, section 23: L* over 0 to 255, a* and b* signed
                out[0] = encode(l, 0, 100);
                out[1] = std::uint8_t(std::int8_t(std::clamp(std::lround(a), -128l, 127l)));
                out[2] = std::uint8_t(std::int8_t(std::clamp(std::lround(b), -128l, 127l)));
                break;
            case lab_icc:
                out[0] = encode(l, 0, 100);
                out[1] = std::uint8_t(std::clamp(std::lround(a) + 128, 0l, 255l));
                out[2] = std::uint8_t(std::clamp(std::lround(b) + 128, 0l, 255l));
                break;
            default:  // ITU-T T.42: each component over its range
                out[0] = encode(l, r.l_min, r.l_max);
                out[1] = encode(a, r.a_min, r.a_max);
                out[2] = encode(b, r.b_min, r.b_max);
                break;
            }
            for (int c = 0; c < channels; ++c) p[c][at] = out[c];
        }
    }
}

}  // namespace convpipe::tfx
