// changespace judged by Little CMS 2: sRGB, rgbLinear, GenRGB, grayLinear, sLum, xyz, xyY and
// cielab into each other wherever both sides share a white point (or the destination takes
// the source's, as xyz and cielab do), on a 52-step grid, 4096 random colours and the pixels
// of the corpus colour scan. The profiles are made here from the colour model's constants
// (the named from-XYZ matrices inverted into colorants, the white points, the curves), and
// lcms2's float transforms (no optimisation) carry samples into XYZ; the Bradford step that
// puts colorants under the profile connection's D50 is undone with cmsAdaptToIlluminant,
// and Lab and xyY come from cmsXYZ2Lab and cmsXYZ2xyY at the engine's white. Floats agree
// within a ΔE76 of 0.1, 8- and 16-bit codes within one level. Pairs across white points
// are judged by the von Kries model of cspath_model.py; lcms2's own sRGB to D50 Lab against
// the engine's D65 Lab is reported only.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <jpeglib.h>
#include <lcms2.h>

#include "optest.h"
#include "qeng_color.h"
#include "qeng_hdr.h"
#include "testsupport.h"

namespace {

using optest::Bytes;
using Triple = std::array<double, 3>;
using Matrix = std::array<Triple, 3>;

constexpr cmsCIEXYZ d50{0.9642, 1.0, 0.8249};
constexpr cmsCIEXYZ d65{0.9504, 1.0, 1.0889};

// The colour model's named XYZ-to-space matrices.
constexpr Matrix xyz_to_qrgb{{{2.9438, -1.4608, -0.4568}, {-1.095, 2.0257, 0.036}, {0.0779, -0.2724, 1.4518}}};
constexpr Matrix xyz_to_srgb{{{3.241, -1.5374, -0.4986}, {-0.9692, 1.876, 0.0416}, {0.0556, -0.204, 1.057}}};

Matrix inverse(const Matrix& m) {
    const double a = m[0][0], b = m[0][1], c = m[0][2], d = m[1][0], e = m[1][1], f = m[1][2], g = m[2][0],
                 h = m[2][1], i = m[2][2];
    const double det = a * (e * i - f * h) - b * (d * i - f * g) + c * (d * h - e * g);
    return Matrix{{{(e * i - f * h) / det, (c * h - b * i) / det, (b * f - c * e) / det},
                   {(f * g - d * i) / det, (a * i - c * g) / det, (c * d - a * f) / det},
                   {(d * h - e * g) / det, (b * g - a * h) / det, (a * e - b * d) / det}}};
}

// The RGB-to-XYZ matrix of primaries under a white: C · diag(C⁻¹ · W).
Matrix from_primaries(const double xy[6], const cmsCIEXYZ& w) {
    Matrix c;
    for (int k = 0; k < 3; ++k) {
        const double x = xy[2 * k], y = xy[2 * k + 1];
        c[0][k] = x;
        c[1][k] = y;
        c[2][k] = 1 - x - y;
    }
    const Matrix ci = inverse(c);
    Matrix m;
    for (int k = 0; k < 3; ++k) {
        const double s = ci[k][0] * w.X + ci[k][1] * w.Y + ci[k][2] * w.Z;
        for (int r = 0; r < 3; ++r) m[r][k] = c[r][k] * s;
    }
    return m;
}

// The curve as lcms2's parametric type 4: a power segment above the break, a line below.
struct Curve {
    double gamma, offset, gain, breakpoint, slope;
};
constexpr Curve linear_curve{1, 0, 1, 0, 0};
constexpr Curve srgb_curve{2.4, 0.055, 1, 0.0031308, 12.9232};
constexpr Curve device_curve{1.8, 0.05, 1, 0.01794, 3.48294};

cmsToneCurve* tone(const Curve& c) {
    if (c.gamma == 1 && c.offset == 0) return cmsBuildGamma(nullptr, 1.0);
    const double k = c.gain + c.offset;
    const double p[5] = {c.gamma, 1 / k, c.offset / k, 1 / c.slope, c.breakpoint * c.slope};
    return cmsBuildParametricToneCurve(nullptr, 4, p);
}

struct Space {
    const char* name;
    int parts;
    cmsCIEXYZ white;
    bool takes_source_white;  // xyz and cielab keep the white they are given
};

const std::map<std::string, Space> spaces = {
    {"sRGB", {"sRGB", 3, d65, false}},         {"rgbLinear", {"rgbLinear", 3, d50, false}},
    {"GenRGB", {"GenRGB", 3, d65, false}},     {"grayLinear", {"grayLinear", 1, d50, false}},
    {"sLum", {"sLum", 1, d65, false}},         {"xyz", {"xyz", 3, d50, true}},
    {"xyY", {"xyY", 3, d50, false}},           {"cielab", {"cielab", 3, d50, true}},
};

struct ProfileFree {
    void operator()(void* p) const { cmsCloseProfile(p); }
};
using Profile = std::unique_ptr<void, ProfileFree>;

// A matrix-shaper profile whose colorants are the columns of to_xyz under white, brought to
// the connection space's D50 as lcms2 expects them.
Profile rgb_profile(const Matrix& to_xyz, const cmsCIEXYZ& white, const Curve& c) {
    cmsHPROFILE p = cmsCreateProfilePlaceholder(nullptr);
    cmsSetProfileVersion(p, 4.3);
    cmsSetDeviceClass(p, cmsSigDisplayClass);
    cmsSetColorSpace(p, cmsSigRgbData);
    cmsSetPCS(p, cmsSigXYZData);
    cmsWriteTag(p, cmsSigMediaWhitePointTag, &d50);
    const cmsTagSignature tags[3] = {cmsSigRedColorantTag, cmsSigGreenColorantTag, cmsSigBlueColorantTag};
    for (int k = 0; k < 3; ++k) {
        const cmsCIEXYZ column{to_xyz[0][k], to_xyz[1][k], to_xyz[2][k]};
        cmsCIEXYZ adapted;
        cmsAdaptToIlluminant(&adapted, &white, &d50, &column);
        cmsWriteTag(p, tags[k], &adapted);
    }
    cmsToneCurve* t = tone(c);
    cmsWriteTag(p, cmsSigRedTRCTag, t);
    cmsWriteTag(p, cmsSigGreenTRCTag, t);
    cmsWriteTag(p, cmsSigBlueTRCTag, t);
    cmsFreeToneCurve(t);
    return Profile(p);
}

Profile gray_profile(const cmsCIEXYZ& white, const Curve& c) {
    cmsCIExyY w;
    cmsXYZ2xyY(&w, &white);
    cmsToneCurve* t = tone(c);
    Profile p(cmsCreateGrayProfile(&w, t));
    cmsFreeToneCurve(t);
    return p;
}

// One side's conversion between its normalised values (0 … 1, Lab and xyY as they are) and
// XYZ under its own white, through lcms2.
class Side {
public:
    explicit Side(const std::string& name) : space_(spaces.at(name)) {
        static const double kodak[6] = {0.64, 0.33, 0.3, 0.6, 0.15, 0.06};
        if (name == "sRGB") profile_ = rgb_profile(inverse(xyz_to_srgb), d65, srgb_curve);
        if (name == "rgbLinear") profile_ = rgb_profile(inverse(xyz_to_qrgb), d50, linear_curve);
        if (name == "GenRGB") profile_ = rgb_profile(from_primaries(kodak, d65), d65, device_curve);
        if (name == "grayLinear") profile_ = gray_profile(d50, linear_curve);
        if (name == "sLum") profile_ = gray_profile(d65, srgb_curve);
        if (!profile_) return;
        Profile xyz(cmsCreateXYZProfile());
        const cmsUInt32Number format = space_.parts == 1 ? TYPE_GRAY_DBL : TYPE_RGB_DBL;
        to_ = cmsCreateTransform(profile_.get(), format, xyz.get(), TYPE_XYZ_DBL, INTENT_RELATIVE_COLORIMETRIC,
                                 cmsFLAGS_NOOPTIMIZE | cmsFLAGS_NOCACHE);
        from_ = cmsCreateTransform(xyz.get(), TYPE_XYZ_DBL, profile_.get(), format, INTENT_RELATIVE_COLORIMETRIC,
                                   cmsFLAGS_NOOPTIMIZE | cmsFLAGS_NOCACHE);
    }
    ~Side() {
        if (to_ != nullptr) cmsDeleteTransform(to_);
        if (from_ != nullptr) cmsDeleteTransform(from_);
    }
    Side(const Side&) = delete;
    Side& operator=(const Side&) = delete;

    // XYZ under white of a sample; white is the side's own unless it takes the source's.
    Triple to_xyz(const Triple& v, const cmsCIEXYZ& white) const {
        const std::string n = space_.name;
        if (n == "xyz") return v;
        if (n == "xyY") {
            const cmsCIExyY c{v[0], v[1], v[2]};
            cmsCIEXYZ x;
            cmsxyY2XYZ(&x, &c);
            return {x.X, x.Y, x.Z};
        }
        if (n == "cielab") {
            const cmsCIELab lab{v[0], v[1], v[2]};
            cmsCIEXYZ x;
            cmsLab2XYZ(&white, &x, &lab);
            return {x.X, x.Y, x.Z};
        }
        cmsCIEXYZ pcs;
        cmsDoTransform(to_, v.data(), &pcs, 1);
        cmsCIEXYZ x;
        cmsAdaptToIlluminant(&x, &d50, &space_.white, &pcs);
        return {x.X, x.Y, x.Z};
    }
    Triple from_xyz(const Triple& xyz, const cmsCIEXYZ& white) const {
        const std::string n = space_.name;
        const cmsCIEXYZ x{xyz[0], xyz[1], xyz[2]};
        if (n == "xyz") return xyz;
        if (n == "xyY") {
            cmsCIExyY c;
            cmsXYZ2xyY(&c, &x);
            return {c.x, c.y, c.Y};
        }
        if (n == "cielab") {
            cmsCIELab lab;
            cmsXYZ2Lab(&white, &lab, &x);
            return {lab.L, lab.a, lab.b};
        }
        cmsCIEXYZ pcs;
        cmsAdaptToIlluminant(&pcs, &space_.white, &d50, &x);
        // A grey profile reads the connection space's Y, which the adaptation of a colour
        // changes: the grey of Y under the side's white is that of the neutral D50 · Y.
        if (space_.parts == 1) pcs = {d50.X * x.Y / space_.white.Y, x.Y / space_.white.Y, d50.Z * x.Y / space_.white.Y};
        Triple v{0, 0, 0};
        cmsDoTransform(from_, &pcs, v.data(), 1);
        return v;
    }
    const Space& space() const { return space_; }

private:
    Space space_;
    Profile profile_;
    cmsHTRANSFORM to_ = nullptr;
    cmsHTRANSFORM from_ = nullptr;
};

// The engine's codes of a value at a depth (32: the value itself): c = v · scale − offset.
double top_of(unsigned bits) { return bits == 32 ? 1.0 : std::ldexp(1.0, int(bits)) - 1; }
double encode(const std::string& space, int part, double v, unsigned bits) {
    const double top = top_of(bits);
    if (space == "cielab") {
        if (part == 0) return v * top / 100;
        return v * top / 255 + std::ldexp(1.0, int(bits)) / 2;
    }
    return v * top;
}
double decode(const std::string& space, int part, double c, unsigned bits) {
    const double top = top_of(bits);
    if (space == "cielab") {
        if (part == 0) return c * 100 / top;
        return (c - std::ldexp(1.0, int(bits)) / 2) * 255 / top;
    }
    return c / top;
}

// Source codes: the grid, random codes and the corpus scan's pixels (as codes of the
// source's depth), one pixel a triple.
std::vector<Triple> corpus_pixels() {
    const auto file = testsupport::corpus_dir() / "1555.007.jpg";
    std::FILE* f = std::fopen(file.c_str(), "rb");
    if (f == nullptr) return {};
    jpeg_decompress_struct cinfo;
    jpeg_error_mgr jerr;
    cinfo.err = jpeg_std_error(&jerr);
    jpeg_create_decompress(&cinfo);
    jpeg_stdio_src(&cinfo, f);
    jpeg_read_header(&cinfo, TRUE);
    cinfo.out_color_space = JCS_RGB;
    jpeg_start_decompress(&cinfo);
    std::vector<unsigned char> row(std::size_t(cinfo.output_width) * cinfo.output_components);
    std::vector<Triple> px;
    for (unsigned y = 0; cinfo.output_scanline < cinfo.output_height; ++y) {
        JSAMPROW r = row.data();
        jpeg_read_scanlines(&cinfo, &r, 1);
        if (y % 17 != 0) continue;
        for (unsigned x = 0; x < cinfo.output_width; x += 17)
            px.push_back({row[3 * x] / 255.0, row[3 * x + 1] / 255.0, row[3 * x + 2] / 255.0});
    }
    jpeg_finish_decompress(&cinfo);
    jpeg_destroy_decompress(&cinfo);
    std::fclose(f);
    return px;
}

// Normalised source samples (0 … 1 per part; the engine's codes are made from them).
std::vector<Triple> source_samples(int parts, bool with_corpus) {
    std::vector<Triple> s;
    if (parts == 1) {
        for (int i = 0; i < 52; ++i) s.push_back({i / 51.0, 0, 0});
    } else {
        for (int r = 0; r < 52; ++r)
            for (int g = 0; g < 52; ++g)
                for (int b = 0; b < 52; ++b) s.push_back({r / 51.0, g / 51.0, b / 51.0});
    }
    std::mt19937 rng(8102);
    std::uniform_real_distribution<double> u(0, 1);
    for (int i = 0; i < 4096; ++i) s.push_back({u(rng), parts == 1 ? 0 : u(rng), parts == 1 ? 0 : u(rng)});
    if (with_corpus)
        for (const Triple& p : corpus_pixels()) s.push_back(parts == 1 ? Triple{p[1], 0, 0} : p);
    return s;
}

struct EngineRun {
    std::vector<Triple> got;  // the engine's output codes
    std::vector<Triple> in;   // the source codes fed
};

// Runs changespace over the codes in a pixel-interleaved image 1024 pixels wide.
EngineRun run_engine(const std::string& src, const std::string& dst, unsigned bits, const std::vector<Triple>& norm) {
    const Space& s = spaces.at(src);
    const Space& d = spaces.at(dst);
    EngineRun run;
    const std::size_t width = 1024, lines = (norm.size() + width - 1) / width;
    const unsigned bytes = bits / 8;
    Bytes rows(width * lines * std::size_t(s.parts) * bytes, 0);
    run.in.resize(width * lines, Triple{0, 0, 0});
    for (std::size_t i = 0; i < norm.size(); ++i)
        for (int c = 0; c < s.parts; ++c) {
            // Codes spread over the whole code range of the part.
            double code = norm[i][std::size_t(c)] * top_of(bits);
            if (bits != 32) code = std::round(code);
            run.in[i][std::size_t(c)] = code;
        }
    for (std::size_t i = 0; i < run.in.size(); ++i)
        for (int c = 0; c < s.parts; ++c) {
            unsigned char* p = rows.data() + (i * std::size_t(s.parts) + std::size_t(c)) * bytes;
            const double v = run.in[i][std::size_t(c)];
            if (bits == 8) *p = static_cast<unsigned char>(v);
            if (bits == 16) {
                const auto w = static_cast<std::uint16_t>(v);
                std::memcpy(p, &w, 2);
            }
            if (bits == 32) {
                const float f = static_cast<float>(v);
                std::memcpy(p, &f, 4);
                run.in[i][std::size_t(c)] = f;
            }
        }
    QEngGenericHeader h =
        optest::raster(bits, unsigned(s.parts), unsigned(width), unsigned(lines), QENG_INTERLEAVE_PIXEL);
    h.photometry = QEngStr2Clr(s.name);
    EXPECT_GT(QEngHeaderFillInBytes(optest::hs(h)), 0);
    const optest::Outcome r = optest::run(optest::Op("changespace", optest::Args().text("outspace:s", d.name)),
                                          optest::Input{optest::hs(h), rows}, 0);
    EXPECT_TRUE(r.ok()) << "init " << r.init << " process " << r.process << ": " << r.message;
    if (!r.ok()) return run;
    const Bytes& out = r.rows();
    EXPECT_EQ(out.size(), width * lines * std::size_t(d.parts) * bytes);
    run.got.resize(norm.size());
    for (std::size_t i = 0; i < norm.size(); ++i)
        for (int c = 0; c < d.parts; ++c) {
            const unsigned char* p = out.data() + (i * std::size_t(d.parts) + std::size_t(c)) * bytes;
            double v = *p;
            if (bits == 16) {
                std::uint16_t w;
                std::memcpy(&w, p, 2);
                v = w;
            }
            if (bits == 32) {
                float f;
                std::memcpy(&f, p, 4);
                v = f;
            }
            run.got[i][std::size_t(c)] = v;
        }
    run.in.resize(norm.size());
    return run;
}

// Lab of a destination value under white, for ΔE76.
Triple lab_of(const Side& side, const Triple& v, const cmsCIEXYZ& white) {
    const Triple xyz = side.to_xyz(v, white);
    const cmsCIEXYZ x{xyz[0], xyz[1], xyz[2]};
    cmsCIELab lab;
    cmsXYZ2Lab(&white, &lab, &x);
    return {lab.L, lab.a, lab.b};
}

class ChangespaceLcms : public optest::EngineTest {};

bool rgb_like(const std::string& s) { return s == "sRGB" || s == "rgbLinear" || s == "GenRGB" || s == "grayLinear" || s == "sLum"; }

TEST_F(ChangespaceLcms, SameWhitePairsAgreeWithLittleCms) {
    const bool corpus = std::filesystem::exists(testsupport::corpus_dir() / "1555.007.jpg");
    if (!corpus) std::printf("corpus scan 1555.007.jpg absent: grid and random colours only\n");
    int pairs = 0;
    for (const auto& [src, s] : spaces)
        for (const auto& [dst, d] : spaces) {
            if (src == dst) continue;
            const bool same_white = s.white.Z == d.white.Z;
            if (!same_white && !d.takes_source_white) continue;
            const Side from(src), to(dst);
            const cmsCIEXYZ& white = s.white;
            const std::vector<Triple> norm = source_samples(s.parts, corpus && s.parts == 3 && rgb_like(src));
            for (unsigned bits : {8u, 16u, 32u}) {
                if (bits == 32 && (src == "cielab" || dst == "cielab")) continue;  // Lab has no float encoding
                SCOPED_TRACE(src + " to " + dst + " at " + std::to_string(bits) + " bits");
                ++pairs;
                const EngineRun run = run_engine(src, dst, bits, norm);
                ASSERT_EQ(run.got.size(), norm.size());
                double worst = 0;
                std::size_t worst_at = 0, compared = 0;
                for (std::size_t i = 0; i < norm.size(); ++i) {
                    Triple v{0, 0, 0};
                    for (int c = 0; c < s.parts; ++c) v[std::size_t(c)] = decode(src, c, run.in[i][std::size_t(c)], bits);
                    if (src == "xyY" && v[1] < 0.02) continue;  // chromaticities without a colour
                    const Triple xyz = from.to_xyz(v, white);
                    // Tristimulus values below zero (Lab and xyz codes outside real colours)
                    // have no meaningful chromaticity.
                    if (dst == "xyY" && (xyz[0] < 0 || xyz[1] < 0 || xyz[2] < 0 || xyz[0] + xyz[1] + xyz[2] < 0.01))
                        continue;
                    const Triple want = to.from_xyz(xyz, white);
                    if (bits == 32) {
                        // Within the sample range (beyond it the curve tables extrapolate).
                        Triple g = run.got[i], w = want;
                        if (rgb_like(dst))
                            for (int c = 0; c < 3; ++c) {
                                g[std::size_t(c)] = std::clamp(g[std::size_t(c)], 0.0, 1.0);
                                w[std::size_t(c)] = std::clamp(w[std::size_t(c)], 0.0, 1.0);
                            }
                        const Triple a = lab_of(to, g, white), b = lab_of(to, w, white);
                        const double de = std::hypot(a[0] - b[0], a[1] - b[1], a[2] - b[2]);
                        if (!(de <= worst)) {
                            worst = de;
                            worst_at = i;
                        }
                    } else {
                        for (int c = 0; c < d.parts; ++c) {
                            const double code = std::clamp(encode(dst, c, want[std::size_t(c)], bits), 0.0, top_of(bits));
                            const double diff = std::fabs(run.got[i][std::size_t(c)] - std::trunc(code + 0.5));
                            if (!(diff <= worst)) {
                                worst = diff;
                                worst_at = i;
                            }
                        }
                    }
                    ++compared;
                }
                EXPECT_GT(compared, norm.size() / 2);
                EXPECT_LE(worst, bits == 32 ? 0.1 : 1.0)
                    << "worst at sample " << worst_at << " (" << run.in[worst_at][0] << ", " << run.in[worst_at][1]
                    << ", " << run.in[worst_at][2] << ") -> (" << run.got[worst_at][0] << ", " << run.got[worst_at][1]
                    << ", " << run.got[worst_at][2] << ") over " << compared << " colours";
            }
        }
    EXPECT_GE(pairs, 50);
}

// lcms2's sRGB to Lab under D50 (its connection space) against the engine's Lab, which takes
// sRGB's own D65: different whites, so only reported.
TEST_F(ChangespaceLcms, SrgbLabUnderD50AgainstTheEnginesD65IsReported) {
    const Side srgb("sRGB"), lab("cielab");
    const std::vector<Triple> norm = source_samples(3, false);
    const EngineRun run = run_engine("sRGB", "cielab", 8, norm);
    ASSERT_EQ(run.got.size(), norm.size());
    double sum = 0, worst = 0;
    for (std::size_t i = 0; i < norm.size(); ++i) {
        Triple v;
        for (int c = 0; c < 3; ++c) v[std::size_t(c)] = decode("sRGB", c, run.in[i][std::size_t(c)], 8);
        cmsCIEXYZ pcs;
        const Triple x = srgb.to_xyz(v, d65);
        const cmsCIEXYZ xs{x[0], x[1], x[2]};
        cmsAdaptToIlluminant(&pcs, &d65, &d50, &xs);
        cmsCIELab l;
        cmsXYZ2Lab(&d50, &l, &pcs);
        Triple e;
        for (int c = 0; c < 3; ++c) e[std::size_t(c)] = decode("cielab", c, run.got[i][std::size_t(c)], 8);
        const double de = std::hypot(l.L - e[0], l.a - e[1], l.b - e[2]);
        sum += de;
        worst = std::max(worst, de);
    }
    std::printf("sRGB to Lab, lcms2 D50 against engine D65: mean %.2f, max %.2f dE76 over %zu colours\n",
                sum / double(norm.size()), worst, norm.size());
    RecordProperty("mean_dE76", std::to_string(sum / double(norm.size())));
}

}  // namespace
