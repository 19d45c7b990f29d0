// The built-in ICC profiles: version 2.4 input-class profiles with an XYZ connection
// space, made from the engine's own primaries, white points and curves. Each is built once,
// on first use, and then only read.
//
// Layout after ICC.1:2001-04 (version 2.4): the 128-byte header, the tag table, then the
// tags, each starting on a 4-byte boundary. The copyright text comes last and is padded
// with zero bytes so that every profile has its fixed length.
//
// Exports QEngColorGetICCProfile.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "core/byteorder.h"
#include "core/colour/matrix.h"
#include "qeng_colorenc.h"

namespace imgforge::colour {
namespace {

using Bytes = std::vector<unsigned char>;

constexpr double d50[3] = {0.9642, 1.0, 0.8249};  // the connection space's white
constexpr std::uint32_t version_2_4 = 0x02400000;

std::uint32_t sig(const char (&s)[5]) {
    return load_be32(reinterpret_cast<const unsigned char*>(s));
}

void put32(Bytes& b, std::uint32_t v) {
    const std::size_t at = b.size();
    b.resize(at + 4);
    store_be32(b.data() + at, v);
}
void put16(Bytes& b, std::uint16_t v) {
    const std::size_t at = b.size();
    b.resize(at + 2);
    store_be16(b.data() + at, v);
}
void put_s15f16(Bytes& b, double v) {
    put32(b, std::uint32_t(std::int32_t(std::lround(v * 65536.0))));
}

Bytes xyz_tag(const double* v) {
    Bytes b;
    put32(b, sig("XYZ "));
    put32(b, 0);
    for (int i = 0; i < 3; ++i) put_s15f16(b, v[i]);
    return b;
}

// A curve of n samples of f over 0..1, or the identity for n 0.
template <class F>
Bytes curve_tag(int n, F f) {
    Bytes b;
    put32(b, sig("curv"));
    put32(b, 0);
    put32(b, std::uint32_t(n));
    for (int i = 0; i < n; ++i) {
        const double v = std::clamp(f(double(i) / (n - 1)), 0.0, 1.0);
        put16(b, std::uint16_t(std::lround(v * 65535.0)));
    }
    return b;
}

Bytes desc_tag(const std::string& text) {
    Bytes b;
    put32(b, sig("desc"));
    put32(b, 0);
    put32(b, std::uint32_t(text.size() + 1));
    b.insert(b.end(), text.begin(), text.end());
    b.push_back(0);
    put32(b, 0);            // Unicode language code
    put32(b, 0);            // Unicode count
    put16(b, 0);            // ScriptCode code
    b.push_back(0);         // ScriptCode count
    b.resize(b.size() + 67, 0);
    return b;
}

Bytes text_tag(const std::string& text, std::size_t total) {
    Bytes b;
    put32(b, sig("text"));
    put32(b, 0);
    b.insert(b.end(), text.begin(), text.end());
    b.resize(std::max(total, b.size() + 1), 0);
    return b;
}

struct Tag {
    std::uint32_t signature;
    int data;  // index into the data list; tags may share data
};

// Assembles a profile of exactly length bytes; the copyright text takes what is left.
Bytes assemble(const char (&space)[5], const std::vector<Tag>& tags, const std::vector<Bytes>& data,
               std::size_t length) {
    const std::size_t count = tags.size() + 1;  // and the copyright
    std::size_t at = 128 + 4 + 12 * count;
    std::vector<std::size_t> offsets;
    for (const Bytes& d : data) {
        at = (at + 3) & ~std::size_t(3);
        offsets.push_back(at);
        at += d.size();
    }
    at = (at + 3) & ~std::size_t(3);
    const std::size_t cprt_at = at;
    const Bytes cprt = text_tag("No copyright: the engine's own profile, free to use.",
                                length > cprt_at ? length - cprt_at : 0);
    Bytes p;
    put32(p, std::uint32_t(length));
    put32(p, 0);
    put32(p, version_2_4);
    put32(p, sig("scnr"));
    put32(p, sig(space));
    put32(p, sig("XYZ "));
    for (std::uint16_t v : {2026, 1, 1, 0, 0, 0}) put16(p, v);
    put32(p, sig("acsp"));
    p.resize(64, 0);  // platform, flags, device maker, model and attributes
    put32(p, 0);      // perceptual intent
    for (double v : d50) put_s15f16(p, v);
    p.resize(128, 0);
    put32(p, std::uint32_t(count));
    for (const Tag& t : tags) {
        put32(p, t.signature);
        put32(p, std::uint32_t(offsets[std::size_t(t.data)]));
        put32(p, std::uint32_t(data[std::size_t(t.data)].size()));
    }
    put32(p, sig("cprt"));
    put32(p, std::uint32_t(cprt_at));
    put32(p, std::uint32_t(cprt.size()));
    for (std::size_t i = 0; i < data.size(); ++i) {
        p.resize(offsets[i], 0);
        p.insert(p.end(), data[i].begin(), data[i].end());
    }
    p.resize(cprt_at, 0);
    p.insert(p.end(), cprt.begin(), cprt.end());
    p.resize(length, 0);
    return p;
}

double srgb_to_linear(double v) {
    QEngNonLinParams nl{};
    QEngAssignNonLin(&nl, QENG_COLOR_SRGB);
    double out = 0;
    __QEngL2Y(&out, v, &nl);
    return out;
}

Bytes gray_profile(const std::string& name, bool srgb_curve, std::size_t length) {
    const double wp[3] = {d50[0], d50[1], d50[2]};
    std::vector<Bytes> data = {
        desc_tag(name), xyz_tag(wp),
        curve_tag(1024, [srgb_curve](double v) { return srgb_curve ? srgb_to_linear(v) : v; })};
    return assemble("GRAY", {{sig("desc"), 0}, {sig("wtpt"), 1}, {sig("kTRC"), 2}}, data, length);
}

// The columns of an RGB-to-XYZ matrix as colorant tags, sharing one curve.
Bytes rgb_profile(const std::string& name, const QEngMatrix& m, Bytes curve, std::size_t length) {
    std::vector<Bytes> data = {desc_tag(name), xyz_tag(d50)};
    for (int j = 0; j < 3; ++j) {
        const double col[3] = {m.data[0][j], m.data[1][j], m.data[2][j]};
        data.push_back(xyz_tag(col));
    }
    data.push_back(std::move(curve));
    return assemble("RGB ",
                    {{sig("desc"), 0}, {sig("wtpt"), 1}, {sig("rXYZ"), 2}, {sig("gXYZ"), 3},
                     {sig("bXYZ"), 4}, {sig("rTRC"), 5}, {sig("gTRC"), 5}, {sig("bTRC"), 5}},
                    data, length);
}

Bytes rgb_linear_profile() {
    QEngMatrix* m = nullptr;
    QEngAssignToXYZ3x3(&m, QENG_COLOR_RGB_LINEAR);
    MatrixPtr hold(m);
    return rgb_profile("imgforge rgbLinear", *m, curve_tag(0, [](double v) { return v; }), 640);
}

Bytes srgb_profile() {
    QEngPrimInfo* prim = QEngAssignPrimInfo(QENG_COLOR_SRGB);
    QEngWhitePoint* wp = QEngAssignWhitePoint(QENG_COLOR_SRGB, nullptr);
    QEngWhitePoint pcs{};
    QEngGetWhitePoint(QENG_ILLUM_D50, &pcs);
    MatrixPtr native(QEngPrimInfo2Matrix(prim, wp));
    MatrixPtr adapt(QEngAssignVonKries(wp, &pcs));
    qeng_internal_free(prim);
    qeng_internal_free(wp);
    MatrixPtr m(QEngMultMatrix(adapt.get(), native.get()));
    return rgb_profile("imgforge sRGB", *m, curve_tag(1024, srgb_to_linear), 2688);
}

// CMYK through RGB: each ink takes away its complement, black takes away all three, and the
// RGB goes to XYZ by the engine's rgbLinear primaries under D50, so no ink is exactly the
// connection space's white.
Bytes cmyk_profile() {
    QEngPrimInfo* prim = QEngAssignPrimInfo(QENG_COLOR_RGB_LINEAR);
    QEngWhitePoint pcs{};
    QEngGetWhitePoint(QENG_ILLUM_D50, &pcs);
    MatrixPtr m(QEngPrimInfo2Matrix(prim, &pcs));
    qeng_internal_free(prim);
    constexpr int grid = 7, entries = 256;
    Bytes lut;
    put32(lut, sig("mft2"));
    put32(lut, 0);
    lut.push_back(4);
    lut.push_back(3);
    lut.push_back(grid);
    lut.push_back(0);
    for (int i = 0; i < 9; ++i) put_s15f16(lut, i % 4 == 0 ? 1.0 : 0.0);
    put16(lut, entries);
    put16(lut, entries);
    for (int c = 0; c < 4; ++c)
        for (int i = 0; i < entries; ++i) put16(lut, std::uint16_t(i * 257));
    for (int n = 0; n < grid * grid * grid * grid; ++n) {
        const double k = double(n % grid) / (grid - 1);
        const double y = double(n / grid % grid) / (grid - 1);
        const double mg = double(n / (grid * grid) % grid) / (grid - 1);
        const double c = double(n / (grid * grid * grid)) / (grid - 1);
        const double rgb[3] = {(1 - c) * (1 - k), (1 - mg) * (1 - k), (1 - y) * (1 - k)};
        for (int r = 0; r < 3; ++r) {
            double v = 0;
            for (int j = 0; j < 3; ++j) v += m->data[r][j] * rgb[j];
            // XYZ in a 16-bit table: 1.0 is 0x8000.
            put16(lut, std::uint16_t(std::clamp(std::lround(v * 32768.0), 0L, 65535L)));
        }
    }
    for (int c = 0; c < 3; ++c)
        for (int i = 0; i < entries; ++i) put16(lut, std::uint16_t(i * 257));
    std::vector<Bytes> data = {xyz_tag(d50), desc_tag("imgforge cmykLinear"), std::move(lut)};
    return assemble("CMYK",
                    {{sig("desc"), 1}, {sig("wtpt"), 0}, {sig("A2B0"), 2}, {sig("A2B1"), 2},
                     {sig("A2B2"), 2}},
                    data, 18836);
}

const Bytes* profile_of(QEngColor space) {
    switch (space) {
        case QENG_COLOR_GRAY_LINEAR: {
            static const Bytes p = gray_profile("imgforge grayLinear", false, 2593);
            return &p;
        }
        case QENG_COLOR_RGB_LINEAR: {
            static const Bytes p = rgb_linear_profile();
            return &p;
        }
        case QENG_COLOR_CMYK_LINEAR: {
            static const Bytes p = cmyk_profile();
            return &p;
        }
        case QENG_COLOR_SLUM: {
            static const Bytes p = gray_profile("imgforge sLum", true, 2568);
            return &p;
        }
        case QENG_COLOR_SRGB: {
            static const Bytes p = srgb_profile();
            return &p;
        }
        default: return nullptr;
    }
}

}  // namespace
}  // namespace imgforge::colour

using namespace imgforge::colour;

extern "C" int QEngColorGetICCProfile(QEngColor space, const unsigned char** profile, int* length) {
    if (profile == nullptr || length == nullptr) return 0;
    *profile = nullptr;
    *length = 0;
    try {
        const Bytes* p = profile_of(space);
        if (p == nullptr) return -1;
        *profile = p->data();
        *length = int(p->size());
        return 1;
    } catch (const std::bad_alloc&) {
        return 0;
    }
}
