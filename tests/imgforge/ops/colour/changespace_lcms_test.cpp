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
// the engine's D65 Lab is reported only. The device spaces the readers report (DeviceGray
// and DeviceRGB, DeviceCMYK, YCbCr, GenGRAY) into the spaces operations and writers name
// (cmykLinear as lcms2's rgbLinear under full grey-component replacement, a BuildMap's map)
// and back, at 8 and 16 bits, with profiles of their own (lcms_sides.h) and the adaptation
// across whites as lcms2 makes it (Bradford, as the engine's von Kries); bilevel grey as
// convert hands it on.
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

#include "lcms_sides.h"
#include "optest.h"
#include "qeng_color.h"
#include "qeng_colormap.h"
#include "qeng_hdr.h"
#include "testsupport.h"

namespace {

using optest::Bytes;
using namespace lcmsside;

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

namespace {

// ---- Device spaces ----

// Flat codes (pixel by pixel, parts side by side) through an operation in a pixel-interleaved
// image 512 pixels wide; the output codes the same way, or empty after a failure (reported).
std::vector<double> run_codes(const optest::Op& op, const std::string& src, unsigned bits,
                              const std::vector<double>& codes, unsigned in_parts, unsigned out_parts) {
    const std::size_t pixels = codes.size() / in_parts, width = 512, lines = (pixels + width - 1) / width;
    const unsigned bytes = bits / 8;
    Bytes rows(width * lines * in_parts * bytes, 0);
    for (std::size_t i = 0; i < codes.size(); ++i) {
        if (bits == 8) rows[i] = static_cast<unsigned char>(codes[i]);
        if (bits == 16) {
            const auto w = static_cast<std::uint16_t>(codes[i]);
            std::memcpy(&rows[2 * i], &w, 2);
        }
    }
    QEngGenericHeader h = optest::raster(bits, in_parts, unsigned(width), unsigned(lines), QENG_INTERLEAVE_PIXEL);
    h.photometry = QEngStr2Clr(src.c_str());
    EXPECT_GT(QEngHeaderFillInBytes(optest::hs(h)), 0);
    const optest::Outcome r = optest::run(op, optest::Input{optest::hs(h), rows}, 0);
    EXPECT_TRUE(r.ok()) << op.name << ": init " << r.init << " process " << r.process << ": " << r.message;
    if (!r.ok()) return {};
    EXPECT_EQ(r.header().imageParts, out_parts);
    const Bytes& out = r.rows();
    EXPECT_EQ(out.size(), width * lines * out_parts * bytes);
    if (out.size() != width * lines * out_parts * bytes) return {};
    std::vector<double> got(pixels * out_parts);
    for (std::size_t i = 0; i < got.size(); ++i) {
        if (bits == 8) got[i] = out[i];
        if (bits == 16) {
            std::uint16_t w;
            std::memcpy(&w, &out[2 * i], 2);
            got[i] = w;
        }
    }
    return got;
}

// Normalised samples of a space of n parts: every level of one part (every 257th at 16
// bits), an 18-step grid of three or a 6-step grid of four, and 4096 random ones.
std::vector<double> device_samples(unsigned parts, unsigned bits) {
    std::vector<double> s;
    const double top = top_of(bits);
    if (parts == 1)
        for (int v = 0; v < 256; ++v) s.push_back(v / 255.0);
    const int steps = parts == 3 ? 18 : 6;
    if (parts > 1) {
        std::vector<int> at(parts, 0);
        for (bool more = true; more;) {
            for (unsigned c = 0; c < parts; ++c) s.push_back(at[c] / double(steps - 1));
            more = false;
            for (unsigned c = 0; c < parts && !more; ++c) {
                if (++at[c] < steps) {
                    more = true;
                } else {
                    at[c] = 0;
                }
            }
        }
    }
    std::mt19937 rng(181);
    std::uniform_real_distribution<double> u(0, 1);
    for (int i = 0; i < 4096 * int(parts); ++i) s.push_back(u(rng));
    for (double& v : s) v = std::round(v * top) / top;  // on the codes
    return s;
}

struct DeviceCase {
    std::string src, dst;
    unsigned bits;
};

// cmykLinear is judged as lcms2's rgbLinear under the colour model's full grey-component
// replacement: K = min(1 - R, 1 - G, 1 - B), the inks what is left.
unsigned destination_parts(const std::string& dst) { return dst == "cmykLinear" ? 4 : unsigned(spaces.at(dst).parts); }
const std::string& judged_as(const std::string& dst) {
    static const std::string rgb = "rgbLinear";
    return dst == "cmykLinear" ? rgb : dst;
}
std::array<double, 4> inks_of(const Triple& rgb) {
    const double c = 1 - rgb[0], m = 1 - rgb[1], y = 1 - rgb[2], k = std::min({c, m, y});
    return {c - k, m - k, y - k, k};
}

// The engine's codes against lcms2's for one pair; the largest difference in levels.
double worst_against_lcms(const DeviceCase& c, const std::vector<double>& got, const std::vector<double>& norm) {
    const bool from_device = device_spaces.count(c.src) != 0 && device_spaces.count(c.dst) == 0;
    const unsigned in_parts = from_device ? unsigned(device_spaces.at(c.src).parts) : unsigned(spaces.at(c.src).parts);
    const unsigned out_parts = from_device ? destination_parts(c.dst) : unsigned(device_spaces.at(c.dst).parts);
    const double top = top_of(c.bits);
    double worst = 0;
    if (from_device) {
        const DeviceSide from(c.src, c.bits);
        const Side to(judged_as(c.dst));
        EXPECT_TRUE(from.ready());
        const cmsCIEXYZ sw = from.space().white;
        const Space& ds = spaces.at(judged_as(c.dst));
        const cmsCIEXYZ dw = ds.takes_source_white ? sw : ds.white;
        for (std::size_t i = 0; i * in_parts < norm.size(); ++i) {
            const Triple x = from.to_xyz(&norm[i * in_parts]);
            cmsCIEXYZ xs{x[0], x[1], x[2]}, xd;
            cmsAdaptToIlluminant(&xd, &sw, &dw, &xs);
            const Triple rgb = to.from_xyz({xd.X, xd.Y, xd.Z}, dw);
            const std::array<double, 4> want =
                c.dst == "cmykLinear" ? inks_of(rgb) : std::array<double, 4>{rgb[0], rgb[1], rgb[2], 0};
            for (unsigned k = 0; k < out_parts; ++k) {
                const double code = std::clamp(encode(c.dst, int(k), want[k], c.bits), 0.0, top);
                worst = std::max(worst, std::fabs(got[i * out_parts + k] - std::trunc(code + 0.5)));
            }
        }
        return worst;
    }
    const Side from(c.src);
    const DeviceSide to(c.dst, c.bits);
    EXPECT_TRUE(to.ready());
    const cmsCIEXYZ sw = spaces.at(c.src).white, dw = to.space().white;
    if (c.dst == "DeviceCMYK") {
        // The CMYK profile has no way back (its division by 1 - K is no CLUT's); lcms2
        // takes the engine's inks forward instead, which must give the source's colour.
        for (std::size_t i = 0; i * in_parts < norm.size(); ++i) {
            double inks[4];
            for (unsigned k = 0; k < 4; ++k) inks[k] = got[i * 4 + k] / top;
            const Triple x = to.to_xyz(inks);
            cmsCIEXYZ xd{x[0], x[1], x[2]}, xs;
            cmsAdaptToIlluminant(&xs, &dw, &sw, &xd);
            const Triple back = from.from_xyz({xs.X, xs.Y, xs.Z}, sw);
            for (unsigned k = 0; k < in_parts; ++k)
                worst = std::max(worst, std::fabs(std::clamp(back[k] * top, 0.0, top) - norm[i * in_parts + k] * top));
        }
        return worst;
    }
    for (std::size_t i = 0; i * in_parts < norm.size(); ++i) {
        Triple v{0, 0, 0};
        for (unsigned k = 0; k < in_parts; ++k) v[k] = norm[i * in_parts + k];
        const Triple x = from.to_xyz(v, sw);
        cmsCIEXYZ xs{x[0], x[1], x[2]}, xd;
        cmsAdaptToIlluminant(&xd, &sw, &dw, &xs);
        const Triple want = to.from_xyz({xd.X, xd.Y, xd.Z});
        for (unsigned k = 0; k < out_parts; ++k) {
            const double code = std::clamp(want[k] * top, 0.0, top);
            worst = std::max(worst, std::fabs(got[i * out_parts + k] - std::trunc(code + 0.5)));
        }
    }
    return worst;
}

// The pages the readers make without a profile (DeviceGray, DeviceRGB, DeviceCMYK, and
// YCbCr and GenGRAY) into the spaces operations and writers name, and back where the
// device space can be a destination: changespace within one level of lcms2 with the
// matching profiles; cspace (which picks quickchangespace or fastspace at 8 bits) as near
// as its converter's own tables allow, the figure printed.
TEST_F(ChangespaceLcms, DeviceSpacesAgreeWithLittleCms) {
    const std::vector<DeviceCase> cases = [] {
        std::vector<DeviceCase> v;
        const auto add = [&v](const char* src, std::initializer_list<const char*> dsts, std::initializer_list<unsigned> bits) {
            for (unsigned b : bits)
                for (const char* d : dsts) v.push_back({src, d, b});
        };
        add("DeviceGray", {"grayLinear", "sLum", "sRGB", "rgbLinear", "cielab", "cmykLinear"}, {8, 16});
        add("GenGRAY", {"grayLinear", "sLum", "sRGB", "cielab"}, {8});
        add("DeviceRGB", {"sRGB", "rgbLinear", "cielab", "grayLinear", "sLum", "cmykLinear"}, {8, 16});
        add("YCbCr", {"sRGB", "rgbLinear", "cielab", "grayLinear"}, {8, 16});
        add("DeviceCMYK", {"sRGB", "rgbLinear", "cielab", "grayLinear", "cmykLinear"}, {8});
        // Back into device spaces (DeviceRGB and DeviceCMYK take expert:).
        add("grayLinear", {"DeviceGray", "GenGRAY"}, {8, 16});
        add("sLum", {"DeviceGray"}, {8});
        add("sRGB", {"DeviceGray", "DeviceRGB", "YCbCr"}, {8, 16});
        // rgbLinear to DeviceRGB is no conversion but a new name for the same numbers.
        add("rgbLinear", {"DeviceGray", "YCbCr"}, {8});
        add("rgbLinear", {"DeviceCMYK"}, {8, 16});
        return v;
    }();
    for (const DeviceCase& c : cases) {
        SCOPED_TRACE(c.src + " to " + c.dst + " at " + std::to_string(c.bits) + " bits");
        const bool from_device = device_spaces.count(c.src) != 0;
        const unsigned in_parts = from_device ? unsigned(device_spaces.at(c.src).parts) : unsigned(spaces.at(c.src).parts);
        const unsigned out_parts = from_device ? destination_parts(c.dst) : unsigned(device_spaces.at(c.dst).parts);
        const std::vector<double> norm = device_samples(in_parts, c.bits);
        std::vector<double> codes(norm.size());
        for (std::size_t i = 0; i < norm.size(); ++i) codes[i] = std::round(norm[i] * top_of(c.bits));
        optest::Args args = optest::Args().text("outspace:s", c.dst);
        if (c.dst == "DeviceRGB" || c.dst == "DeviceCMYK") args.flag("expert:");
        const std::vector<double> precise =
            run_codes(optest::Op("changespace", args), c.src, c.bits, codes, in_parts, out_parts);
        ASSERT_FALSE(precise.empty());
        EXPECT_LE(worst_against_lcms(c, precise, norm), 1.0);
        const std::vector<double> switched = run_codes(optest::Op("cspace", args), c.src, c.bits, codes, in_parts, out_parts);
        ASSERT_FALSE(switched.empty());
        const double off = worst_against_lcms(c, switched, norm);
        std::printf("%-10s to %-10s %2u bits: cspace within %.0f levels of lcms2\n", c.src.c_str(), c.dst.c_str(),
                    c.bits, off);
        // One part goes through a table of every level and 16 bits through changespace, so
        // both hold to a level; more parts at 8 bits go through quickchangespace's 16-node
        // table (nodes held as 8-bit codes, so those out of gamut are clipped, and linear
        // between nodes: quickchangespace_test holds it to that rule) or fastspace's integer
        // tables (clamped between steps).
        if (in_parts == 1 || c.bits == 16) {
            EXPECT_LE(off, 1.0);
        } else {
            EXPECT_LE(off, 48.0);
        }
        // Asked for precision, the switcher takes changespace at every depth.
        optest::Args exact = args;
        exact.flag("precise:");
        const std::vector<double> precise_switched =
            run_codes(optest::Op("cspace", exact), c.src, c.bits, codes, in_parts, out_parts);
        ASSERT_FALSE(precise_switched.empty());
        EXPECT_LE(worst_against_lcms(c, precise_switched, norm), 1.0) << "cspace -precise";
    }
}

// A generic grey page takes the curve its header names (the PNG reader's gAMA: "Gamma",
// with "nonlinearOffset" where given), as lcms2's grey profile of that curve has it.
TEST_F(ChangespaceLcms, GenericGreyTakesTheHeadersCurve) {
    struct CurveCase {
        const char* gamma;
        const char* offset;  // null: the model's 0.05
        Curve curve;
    };
    const CurveCase cases[] = {
        {"2", "0", {2.0, 0, 1, 0, 0}},
        {"2.2", nullptr, {2.2, 0.05, 1, 0, 0}},
    };
    for (const CurveCase& c : cases) {
        SCOPED_TRACE(std::string("gamma ") + c.gamma);
        QEngGenericHeader h = optest::raster(8, 1, 256, 1, QENG_INTERLEAVE_PIXEL);
        h.photometry = QENG_COLOR_GEN_GRAY;
        h.rest = QEHdrSetHeaderParam(h.rest, "Photometry", "Gamma", c.gamma);
        if (c.offset != nullptr) h.rest = QEHdrSetHeaderParam(h.rest, "Photometry", "nonlinearOffset", c.offset);
        ASSERT_GT(QEngHeaderFillInBytes(optest::hs(h)), 0);
        Bytes levels(256);
        for (int v = 0; v < 256; ++v) levels[std::size_t(v)] = std::uint8_t(v);
        const optest::Outcome r = optest::run(optest::Op("changespace", optest::Args().text("outspace:s", "sLum")),
                                              optest::Input{optest::hs(h), levels}, 0);
        QEHdrFree(h.rest);
        ASSERT_TRUE(r.ok()) << r.message;
        ASSERT_EQ(r.rows().size(), 256u);
        // The curve as the engine completes it: the toe where the power segment's tangent
        // passes through the origin.
        Curve k = c.curve;
        if (k.offset != 0) {
            const double top = k.gain + k.offset;
            k.breakpoint = std::pow(k.gamma * k.offset / (top * (k.gamma - 1)), k.gamma);
            k.slope = (top / k.gamma) * std::pow(k.breakpoint, (1 - k.gamma) / k.gamma);
        }
        cmsToneCurve* t = k.offset == 0 ? cmsBuildGamma(nullptr, k.gamma) : tone(k);
        cmsCIExyY w;
        cmsXYZ2xyY(&w, &d65);
        Profile from(cmsCreateGrayProfile(&w, t));
        cmsFreeToneCurve(t);
        cmsToneCurve* s_curve = tone(srgb_curve);
        Profile to(cmsCreateGrayProfile(&w, s_curve));
        cmsFreeToneCurve(s_curve);
        cmsHTRANSFORM x = cmsCreateTransform(from.get(), TYPE_GRAY_DBL, to.get(), TYPE_GRAY_DBL,
                                             INTENT_RELATIVE_COLORIMETRIC, cmsFLAGS_NOOPTIMIZE | cmsFLAGS_NOCACHE);
        ASSERT_NE(x, nullptr);
        double worst = 0;
        for (int v = 0; v < 256; ++v) {
            const double in = v / 255.0;
            double out = 0;
            cmsDoTransform(x, &in, &out, 1);
            worst = std::max(worst, std::fabs(r.rows()[std::size_t(v)] - std::trunc(std::clamp(out * 255, 0.0, 255.0) + 0.5)));
        }
        cmsDeleteTransform(x);
        EXPECT_LE(worst, 1.0);
    }
}

// A grey device page asked for a colormap (BuildMap, map colour rgbLinear) keeps its
// levels as indices and gets a map of every level, which changespace converts: each entry
// within a level of lcms2.
TEST_F(ChangespaceLcms, DeviceGreyToBuildMapConvertsItsMap) {
    QEngGenericHeader h = optest::raster(8, 1, 256, 1, QENG_INTERLEAVE_SCANLINE);
    h.photometry = QENG_COLOR_DEVICE_GRAY;
    ASSERT_GT(QEngHeaderFillInBytes(optest::hs(h)), 0);
    Bytes levels(256);
    for (int v = 0; v < 256; ++v) levels[std::size_t(v)] = std::uint8_t(v);
    optest::RunOptions keep;
    keep.copy_headers = true;
    const optest::Outcome r = optest::run(optest::Op("cspace", optest::Args().text("outspace:s", "buildmap")),
                                          optest::Input{optest::hs(h), levels}, 0, keep);
    ASSERT_TRUE(r.ok()) << r.message;
    EXPECT_EQ(r.rows(), levels);
    QEngHeaderStruct* out = r.outputs[0].copy.get();
    ASSERT_EQ(out->photometry, QENG_COLOR_BUILD_MAP);
    QEngColormap* cm = nullptr;
    ASSERT_EQ(QEngLoadColormap(out, &cm), 1);
    std::unique_ptr<QEngColormap, void (*)(QEngColormap*)> owner(cm, [](QEngColormap* c) { c->free(c); });
    int entries = 0, channels = 0;
    const char* model = nullptr;
    ASSERT_EQ(QEngGetColormapData(cm, &entries, &channels, nullptr, &model, nullptr, nullptr), 1);
    ASSERT_EQ(entries, 256);
    ASSERT_EQ(channels, 3);
    EXPECT_EQ(QEngStr2Clr(model), QENG_COLOR_RGB_LINEAR);
    const DeviceSide grey("DeviceGray", 8);
    const Side rgb("rgbLinear");
    double worst = 0;
    for (int v = 0; v < 256; ++v) {
        const double n = v / 255.0;
        const Triple x = grey.to_xyz(&n);
        cmsCIEXYZ a{x[0], x[1], x[2]}, b;
        cmsAdaptToIlluminant(&b, &d65, &d50, &a);
        const Triple want = rgb.from_xyz({b.X, b.Y, b.Z}, d50);
        std::int32_t e[3];
        ASSERT_EQ(QEngGetColormapValue(cm, v, e), 1);
        for (int k = 0; k < 3; ++k)
            worst = std::max(worst, std::fabs(e[k] - std::trunc(std::clamp(want[std::size_t(k)] * 255, 0.0, 255.0) + 0.5)));
    }
    EXPECT_LE(worst, 1.0);
}

// A bilevel page reaches the converters as 8-bit levels 0 and 255 (the depth step of
// automatic formatting runs convert first): black and white stay black and white, as lcms2
// has them, through changespace and cspace alike.
TEST_F(ChangespaceLcms, BilevelDeviceGreyKeepsBlackAndWhite) {
    QEngGenericHeader h = optest::raster(1, 1, 16, 1, QENG_INTERLEAVE_PIXEL);
    h.photometry = QENG_COLOR_DEVICE_GRAY;
    ASSERT_GT(QEngHeaderFillInBytes(optest::hs(h)), 0);
    const Bytes bits = {0xa5, 0x0f};
    optest::RunOptions keep;
    keep.copy_headers = true;
    const optest::Outcome eight = optest::run(optest::Op("convert", optest::Args().ints("to:#i", {8})),
                                              optest::Input{optest::hs(h), bits}, 0, keep);
    ASSERT_TRUE(eight.ok()) << eight.message;
    ASSERT_EQ(eight.rows().size(), 16u);
    const DeviceSide grey("DeviceGray", 8);
    for (const char* dst : {"grayLinear", "sLum", "sRGB", "cielab"})
        for (const char* op : {"changespace", "cspace"}) {
            SCOPED_TRACE(std::string(op) + " to " + dst);
            const optest::Outcome r = optest::run(optest::Op(op, optest::Args().text("outspace:s", dst)),
                                                  optest::Input{eight.outputs[0].copy.get(), eight.rows()}, 0);
            ASSERT_TRUE(r.ok()) << r.message;
            const unsigned parts = unsigned(spaces.at(dst).parts);
            ASSERT_EQ(r.rows().size(), 16u * parts);
            const Side to(dst);
            const cmsCIEXYZ dw = spaces.at(dst).takes_source_white ? d65 : spaces.at(dst).white;
            for (std::size_t x = 0; x < 16; ++x) {
                const bool on = (bits[x / 8] >> (7 - x % 8)) & 1;
                const double v = on ? 1.0 : 0.0;
                const Triple xs = grey.to_xyz(&v);
                cmsCIEXYZ a{xs[0], xs[1], xs[2]}, b;
                cmsAdaptToIlluminant(&b, &d65, &dw, &a);
                const Triple want = to.from_xyz({b.X, b.Y, b.Z}, dw);
                for (unsigned k = 0; k < parts; ++k)
                    EXPECT_NEAR(r.rows()[x * parts + k], std::trunc(std::clamp(encode(dst, int(k), want[k], 8), 0.0, 255.0) + 0.5), 1)
                        << "pixel " << x << " part " << k;
                EXPECT_EQ(r.rows()[x * parts], on ? 255 : 0);
            }
        }
}

}  // namespace
