// Little CMS 2 sides of the colour model's spaces, for tests that judge conversions by it:
// profiles made from the model's constants (the named from-XYZ matrices inverted into
// colorants, the white points, the curves), and lcms2's float transforms (no optimisation)
// carrying normalised samples into XYZ under the side's own white and back. The Bradford
// step that puts colorants under the connection space's D50 is undone with
// cmsAdaptToIlluminant; Lab and xyY come from cmsXYZ2Lab and cmsXYZ2xyY.
#pragma once

#include <array>
#include <cmath>
#include <map>
#include <memory>
#include <string>

#include <lcms2.h>

namespace lcmsside {

using Triple = std::array<double, 3>;
using Matrix = std::array<Triple, 3>;

constexpr cmsCIEXYZ d50{0.9642, 1.0, 0.8249};
constexpr cmsCIEXYZ d65{0.9504, 1.0, 1.0889};

// The colour model's named XYZ-to-space matrices.
constexpr Matrix xyz_to_qrgb{{{2.9438, -1.4608, -0.4568}, {-1.095, 2.0257, 0.036}, {0.0779, -0.2724, 1.4518}}};
constexpr Matrix xyz_to_srgb{{{3.241, -1.5374, -0.4986}, {-0.9692, 1.876, 0.0416}, {0.0556, -0.204, 1.057}}};

inline Matrix inverse(const Matrix& m) {
    const double a = m[0][0], b = m[0][1], c = m[0][2], d = m[1][0], e = m[1][1], f = m[1][2], g = m[2][0],
                 h = m[2][1], i = m[2][2];
    const double det = a * (e * i - f * h) - b * (d * i - f * g) + c * (d * h - e * g);
    return Matrix{{{(e * i - f * h) / det, (c * h - b * i) / det, (b * f - c * e) / det},
                   {(f * g - d * i) / det, (a * i - c * g) / det, (c * d - a * f) / det},
                   {(d * h - e * g) / det, (b * g - a * h) / det, (a * e - b * d) / det}}};
}

// The RGB-to-XYZ matrix of primaries under a white: C · diag(C⁻¹ · W).
inline Matrix from_primaries(const double xy[6], const cmsCIEXYZ& w) {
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

inline cmsToneCurve* tone(const Curve& c) {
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

inline const std::map<std::string, Space> spaces = {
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
inline Profile rgb_profile(const Matrix& to_xyz, const cmsCIEXYZ& white, const Curve& c) {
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

inline Profile gray_profile(const cmsCIEXYZ& white, const Curve& c) {
    cmsCIExyY w;
    cmsXYZ2xyY(&w, &white);
    cmsToneCurve* t = tone(c);
    Profile p(cmsCreateGrayProfile(&w, t));
    cmsFreeToneCurve(t);
    return p;
}

// Device spaces as the colour model gives them: DeviceGray and GenGRAY the device curve
// under D65; DeviceRGB the device curve with sRGB's primaries and D65 white; YCbCr linear
// sRGB through the YCbCr-to-RGB matrix; DeviceCMYK red (1 - C)(1 - K) and so on, linear,
// with the QRGB colorants under D50. The last two are float pipelines (DToB and BToD
// tags, real XYZ in the connection space) built of lcms2's own stages: a 2-point CLUT
// carries the CMYK products exactly (below), matrices with offsets carry YCbCr.
struct DeviceSpace {
    int parts;
    cmsCIEXYZ white;
};
inline const std::map<std::string, DeviceSpace> device_spaces = {
    {"DeviceGray", {1, d65}}, {"GenGRAY", {1, d65}}, {"DeviceRGB", {3, d65}},
    {"YCbCr", {3, d65}},      {"DeviceCMYK", {4, d50}},
};

constexpr Matrix ycc_to_rgb{{{1, 0, 1.4021}, {1, -0.3456, -0.7145}, {1, 1.771, 0}}};
constexpr Matrix rgb_to_ycc{{{0.2989, 0.5866, 0.1145}, {-0.1688, -0.3312, 0.5}, {0.5, -0.4184, -0.0816}}};

// Columns of m under white as the connection space's D50 expects them.
inline Matrix adapted_to_d50(const Matrix& m, const cmsCIEXYZ& white) {
    Matrix a;
    for (int k = 0; k < 3; ++k) {
        const cmsCIEXYZ column{m[0][k], m[1][k], m[2][k]}, *w = &white;
        cmsCIEXYZ out;
        cmsAdaptToIlluminant(&out, w, &d50, &column);
        a[0][k] = out.X;
        a[1][k] = out.Y;
        a[2][k] = out.Z;
    }
    return a;
}

inline cmsStage* matrix_stage(const Matrix& m, const double* offset = nullptr) {
    const double flat[9] = {m[0][0], m[0][1], m[0][2], m[1][0], m[1][1], m[1][2], m[2][0], m[2][1], m[2][2]};
    return cmsStageAllocMatrix(nullptr, 3, 3, flat, offset);
}

// A profile of a float pipeline each way; the device side takes 0 … 1 per part, the
// connection side real XYZ under D50.
inline Profile pipeline_profile(cmsColorSpaceSignature space, cmsPipeline* to_pcs, cmsPipeline* from_pcs) {
    cmsHPROFILE p = cmsCreateProfilePlaceholder(nullptr);
    cmsSetProfileVersion(p, 4.3);
    cmsSetDeviceClass(p, cmsSigColorSpaceClass);
    cmsSetColorSpace(p, space);
    cmsSetPCS(p, cmsSigXYZData);
    cmsWriteTag(p, cmsSigMediaWhitePointTag, &d50);
    for (cmsTagSignature t : {cmsSigDToB0Tag, cmsSigDToB1Tag}) cmsWriteTag(p, t, to_pcs);
    if (from_pcs != nullptr)
        for (cmsTagSignature t : {cmsSigBToD0Tag, cmsSigBToD1Tag}) cmsWriteTag(p, t, from_pcs);
    cmsPipelineFree(to_pcs);
    if (from_pcs != nullptr) cmsPipelineFree(from_pcs);
    return Profile(p);
}

// bits: the depth of the engine's codes, whose chroma zero (2^(bits-1)) is not 0.5.
inline Profile ycbcr_profile(unsigned bits) {
    const double zero = std::ldexp(1.0, int(bits) - 1) / (std::ldexp(1.0, int(bits)) - 1);
    const Matrix to_xyz = adapted_to_d50(inverse(xyz_to_srgb), d65);
    double off_in[3] = {0, 0, 0}, off_out[3] = {0, zero, zero};
    for (int r = 0; r < 3; ++r) off_in[r] = -(ycc_to_rgb[r][1] + ycc_to_rgb[r][2]) * zero;
    cmsPipeline* in = cmsPipelineAlloc(nullptr, 3, 3);
    cmsPipelineInsertStage(in, cmsAT_END, matrix_stage(ycc_to_rgb, off_in));
    cmsPipelineInsertStage(in, cmsAT_END, matrix_stage(to_xyz));
    cmsPipeline* out = cmsPipelineAlloc(nullptr, 3, 3);
    cmsPipelineInsertStage(out, cmsAT_END, matrix_stage(inverse(to_xyz)));
    cmsPipelineInsertStage(out, cmsAT_END, matrix_stage(rgb_to_ycc, off_out));
    return pipeline_profile(cmsSigYCbCrData, in, out);
}

inline Profile device_cmyk_profile() {
    // lcms2 interpolates a four-input CLUT linearly along its first input and
    // tetrahedrally over the other three, which is exact for (1 - K)(1 - C) only with K
    // first: a matrix puts it there. Grid index: K slowest, Y fastest.
    const double k_first[16] = {0, 0, 0, 1, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0};
    cmsFloat32Number grid[16 * 3];
    for (int i = 0; i < 16; ++i) {
        const int k = (i >> 3) & 1, c = (i >> 2) & 1, m = (i >> 1) & 1, y = i & 1;
        grid[3 * i] = cmsFloat32Number((1 - k) * (1 - c));
        grid[3 * i + 1] = cmsFloat32Number((1 - k) * (1 - m));
        grid[3 * i + 2] = cmsFloat32Number((1 - k) * (1 - y));
    }
    cmsPipeline* in = cmsPipelineAlloc(nullptr, 4, 3);
    cmsPipelineInsertStage(in, cmsAT_END, cmsStageAllocMatrix(nullptr, 4, 4, k_first, nullptr));
    cmsPipelineInsertStage(in, cmsAT_END, cmsStageAllocCLutFloat(nullptr, 2, 4, 3, grid));
    cmsPipelineInsertStage(in, cmsAT_END, matrix_stage(inverse(xyz_to_qrgb)));
    return pipeline_profile(cmsSigCmykData, in, nullptr);
}

inline Profile device_profile(const std::string& name, unsigned bits) {
    if (name == "DeviceGray" || name == "GenGRAY") return gray_profile(d65, device_curve);
    if (name == "DeviceRGB") return rgb_profile(inverse(xyz_to_srgb), d65, device_curve);
    if (name == "YCbCr") return ycbcr_profile(bits);
    return device_cmyk_profile();
}

// A device space's samples (0 … 1 per part) to XYZ under its own white and back, through
// lcms2 and the profiles above (DeviceCMYK has no way back).
class DeviceSide {
public:
    DeviceSide(const std::string& name, unsigned bits) : name_(name), space_(device_spaces.at(name)) {
        profile_ = device_profile(name, bits);
        Profile xyz(cmsCreateXYZProfile());
        cmsUInt32Number format = TYPE_RGB_DBL;
        if (space_.parts == 1) format = TYPE_GRAY_DBL;
        if (name == "YCbCr") format = COLORSPACE_SH(PT_YCbCr) | CHANNELS_SH(3) | BYTES_SH(0) | FLOAT_SH(1);
        if (name == "DeviceCMYK") format = TYPE_CMYK_DBL;  // ink 0 … 100
        to_ = cmsCreateTransform(profile_.get(), format, xyz.get(), TYPE_XYZ_DBL, INTENT_RELATIVE_COLORIMETRIC,
                                 cmsFLAGS_NOOPTIMIZE | cmsFLAGS_NOCACHE);
        if (name != "DeviceCMYK")
            from_ = cmsCreateTransform(xyz.get(), TYPE_XYZ_DBL, profile_.get(), format, INTENT_RELATIVE_COLORIMETRIC,
                                       cmsFLAGS_NOOPTIMIZE | cmsFLAGS_NOCACHE);
    }
    ~DeviceSide() {
        if (to_ != nullptr) cmsDeleteTransform(to_);
        if (from_ != nullptr) cmsDeleteTransform(from_);
    }
    DeviceSide(const DeviceSide&) = delete;
    DeviceSide& operator=(const DeviceSide&) = delete;
    bool ready() const { return to_ != nullptr && (from_ != nullptr || name_ == "DeviceCMYK"); }

    Triple to_xyz(const double* v) const {
        double in[4] = {v[0], space_.parts > 1 ? v[1] : 0, space_.parts > 1 ? v[2] : 0, space_.parts > 3 ? v[3] : 0};
        if (name_ == "DeviceCMYK")
            for (double& x : in) x *= 100;
        cmsCIEXYZ pcs;
        cmsDoTransform(to_, in, &pcs, 1);
        cmsCIEXYZ x;
        cmsAdaptToIlluminant(&x, &d50, &space_.white, &pcs);
        return {x.X, x.Y, x.Z};
    }
    // XYZ under the side's white to samples.
    Triple from_xyz(const Triple& xyz) const {
        const cmsCIEXYZ x{xyz[0], xyz[1], xyz[2]};
        cmsCIEXYZ pcs;
        cmsAdaptToIlluminant(&pcs, &space_.white, &d50, &x);
        if (space_.parts == 1) pcs = {d50.X * x.Y / space_.white.Y, x.Y / space_.white.Y, d50.Z * x.Y / space_.white.Y};
        Triple v{0, 0, 0};
        cmsDoTransform(from_, &pcs, v.data(), 1);
        return v;
    }
    const DeviceSpace& space() const { return space_; }

private:
    std::string name_;
    DeviceSpace space_;
    Profile profile_;
    cmsHTRANSFORM to_ = nullptr;
    cmsHTRANSFORM from_ = nullptr;
};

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

}  // namespace lcmsside
