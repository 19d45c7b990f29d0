// The conversion path of the precise converter: settling a side pair from the colour
// model's defaults, building the steps of the source chain (into XYZ, then von Kries) and
// the destination chain (out of XYZ), the device pairs that bypass XYZ, the reduction
// that drops identities and merges neighbours, and the SHOW_CSPACE_PROCESS trace.
//
// Matrices, encodings and white points belong to the settled record and the steps point
// into it; transfer tables and merged matrices belong to their step.

#include "ops/colour/cspath.h"

#include <atomic>
#include <cmath>
#include <cstring>
#include <iterator>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <string>
#include <utility>

#include "core/memory.h"
#include "qeng_messages.h"
#include "qeng_io.h"
#include "qeng_matrix.h"

namespace imgforge::cspath {

namespace {

using colour::MatrixPtr;

// Whether a curve of this kind gives every input back bit for bit: a gamma of 1 with no
// offset (a power of 1 is exact), and a toe that is the identity or reaches 0 alone. Its
// table is then the plain one, made without a power a point.
bool exact_identity_curve(int kind, const QEngNonLinParams& nl) {
    // A null test of this kind matters because curve() swaps the requested kind for trc_unchanged
    // on a true result, so the answer must be exact and not merely close.
    if (nl.gamma != 1 || nl.offset != 0 || nl.topOffset != 1) return false;
    // The toe's end has to be measured on the input side of the curve. Encoding takes linear
    // input, so that is the threshold itself; decoding takes encoded input, so it is threshold
    // times slope. With a threshold of 0.0031308 and a slope of 12.92 the decoding toe ends near
    // 0.04045.
    const double toe_end = kind == QENG_TRC_TO_LINEAR ? nl.threshold * nl.slope : nl.threshold;
    // A toe ending below 0 meets no input of the 0 … top domain. One ending at 0 covers the input
    // 0 alone, which a finite slope keeps at 0; an infinite slope would make a NaN of it, hence
    // the isfinite test.
    return nl.slope == 1 || toe_end < 0 || (toe_end == 0 && nl.slope >= 0 && std::isfinite(nl.slope));
}
// Any kind QEngCreateColorTRC does not name gives the input.
constexpr int trc_unchanged = 0;

// The grey device space is left out on purpose of the test: DEVICE_GRAY runs through XYZ like
// GEN_GRAY, so build_path asks no expert flag for it and fit_to_white leaves its matrix alone.
bool is_device(QEngColor c) {
    return c == QENG_COLOR_DEVICE_RGB || c == QENG_COLOR_DEVICE_CMY || c == QENG_COLOR_DEVICE_CMYK;
}

// The diagonal kernel drops the off-diagonal terms, so only an exactly diagonal matrix may
// run it: the colour model's test allows 1e-6, and a merged 16-bit scale (1/65535) makes
// real cross terms that small.
bool exactly_diagonal(const QEngMatrix* m) {
    // Works for the matrix's own size, so a 4 × 4 encoding matrix is checked in its fourth row and
    // column as well. The comparison is exact; a tolerance here would let mult_diagonal3x3 lose
    // cross terms.
    for (int i = 0; i < m->rows; ++i)
        for (int j = 0; j < m->columns; ++j)
            if (i != j && m->data[i][j] != 0) return false;
    return true;
}

// Takes the coefficients row by row for column vectors. The description is copied into engine
// memory, so the caller's text need not outlive the matrix; if that allocation fails, m releases
// the half-made matrix as the exception leaves.
MatrixPtr matrix3(double a, double b, double c, double d, double e, double f, double g, double h,
                  double i, const char* description) {
    MatrixPtr m(QEngCreateMatrix3x3(a, b, c, d, e, f, g, h, i));
    if (!m) throw std::bad_alloc();
    if (description != nullptr) {
        const std::size_t len = std::strlen(description) + 1;
        m->description = static_cast<char*>(qeng_internal_calloc(len, 1));
        if (m->description == nullptr) throw std::bad_alloc();
        std::memcpy(m->description, description, len);
    }
    return m;
}

// A null description leaves the matrix with whatever QEngCreateMatrix3x3 put there.
MatrixPtr identity3(const char* description) { return matrix3(1, 0, 0, 0, 1, 0, 0, 0, 1, description); }

// Gives an empty pointer when the engine returns no inverse, which callers must test for; a failed
// copy throws instead. The nine values are copied into a new matrix so that the result carries the
// given description. Reads a 3 × 3 inverse, so m must be 3 × 3.
MatrixPtr inverted(const QEngMatrix* m, const char* description) {
    MatrixPtr inv(QEngInvertMatrix(m));
    if (!inv) return inv;
    MatrixPtr d = matrix3(inv->data[0][0], inv->data[0][1], inv->data[0][2], inv->data[1][0],
                          inv->data[1][1], inv->data[1][2], inv->data[2][0], inv->data[2][1],
                          inv->data[2][2], description);
    return d;
}

// These three spaces share the luma and chroma matrices of settle_extra_matrices, although their
// chains differ: YCBCR runs without a transfer step, the other two with one.
bool is_ycc(QEngColor c) {
    return c == QENG_COLOR_PHOTO_YCC || c == QENG_COLOR_YCBCR || c == QENG_COLOR_PHOTOMETRIC_YCBCR;
}
bool is_bgr(QEngColor c) { return c == QENG_COLOR_BGR || c == QENG_COLOR_SBGR; }

// Builds one side's encoding in a fixed order: scale, offset, then the matrix and its
// normalisation, which take the record the first two calls filled. A refusal returns null with the
// reason in why and frees the partial record; only a failed allocation of the record throws. The
// steps later read the direction from the finished record to decide between multiplying and
// dividing, and between adding and subtracting.
EncodePtr make_encoding(QEngColor space, const int* bits, int direction, std::string& why, const char* side) {
    const int parts = QEngGetImageParts(space);
    EncodePtr e(QEngAllocEncodeParams(parts));
    if (!e) throw std::bad_alloc();
    const int s = QEngCreateEncodingScale(e.get(), space, bits);
    const int o = QEngCreateEncodingOffset(e.get(), space, bits);
    if (s != 1 || o != 1) {
        why = std::string("no ") + side + " encoding";
        return nullptr;
    }
    // The short circuit matters: normalisation is reached only once the matrix call has succeeded.
    if (QEngCreateEncodingMatrix(e.get(), direction) != 1 ||
        QEngNormalizeEncoding(e.get(), bits, space, direction) != 1) {
        why = std::string("no ") + side + " encoding matrix";
        return nullptr;
    }
    return e;
}

// Steps as the chains name them.
struct Builder {
    // The steps keep pointers into s, so s must outlive the path and not just this builder.
    const Settled& s;
    Path& path;

    // The returned reference stays good while later steps are appended, because a std::list does
    // not move its nodes. Callers rely on it to fill in data after the step is already in the
    // path. A null description stays empty, which trace_path prints as "no description".
    Step& add(StepFn fn, int kind, const char* description) {
        Step st;
        st.fn = fn;
        st.kind = kind;
        if (description != nullptr) st.description = description;
        path.push_back(std::move(st));
        return path.back();
    }
    // m must not be null, since both its cells and its description are read here. The step borrows
    // the matrix from the settled record and leaves its own matrix member empty; that member is
    // filled when reduce_path merges two steps.
    void matrix(const QEngMatrix* m, const char* description = nullptr) {
        const char* d = description != nullptr ? description : m->description;
        Step& st = add(exactly_diagonal(m) ? mult_diagonal3x3 : mult3x3, 0, d);
        st.data.matrix = m;
    }
    void scale(const QEngEncodeParams* e) {
        // A zero scale leaves no encoding matrix; such a side has nothing to scale.
        if (e->matrix != nullptr) matrix(e->matrix, "scale Parameters");
    }
    // Kind 8 is what is_identity_step looks for when it drops an offset of zeros. The sign comes
    // from the record's direction: the source side adds, the destination side subtracts.
    void offset(const QEngEncodeParams* e) { add(vect_add_sub, 8, "offset Parameters").data.enc = e; }
    // Asks for 4096 points between 0 and top. An exact identity is requested under trc_unchanged,
    // which gives the same table without computing powers.
    void curve(int kind, const QEngNonLinParams& nl, double top, const char* description = nullptr) {
        PwlPtr t(QEngCreateColorTRC(4096, 0, top, exact_identity_curve(kind, nl) ? trc_unchanged : kind, &nl));
        if (!t) throw std::bad_alloc();
        Step& st = add(map_trc, 1, description);
        // The raw pointer is taken before the move empties t. Moving the owner does not move the
        // table, so data.table remains valid for as long as the step owns it.
        st.data.table = t.get();
        st.table = std::move(t);
    }
    // top is the largest value the curve is sampled for: 1 for normalised samples, 100 for RLAB.
    void decode_curve(double top = 1) { curve(QENG_TRC_TO_LINEAR, s.src_nl, top); }
    void encode_curve(const char* description = nullptr) { curve(QENG_TRC_TO_NONLINEAR, s.dst_nl, 1, description); }
    // For steps that need a white or apply the code scale themselves. sigma0 is the first
    // channel's scale and serves every plane the step writes or reads, so a chain that relies on
    // it has no separate scale() step. The white is held by address and must live in the settled
    // record.
    Step& state_step(StepFn fn, int kind, const char* description, const QEngWhitePoint& w,
                     const QEngEncodeParams* side) {
        Step& st = add(fn, kind, description);
        st.data.white = &w;
        st.data.sigma0 = side->scale[0];
        st.data.undercolor = s.undercolor;
        return st;
    }
    void to_xyz() { matrix(s.to_xyz.get()); }
    void from_xyz() { matrix(s.from_xyz.get()); }
    void von_kries() { matrix(s.von_kries.get(), "VonKries"); }

    // Each case undoes the encoding from the outside in: offset, code scale, channel arrangement,
    // transfer curve, then primaries to XYZ. A break leads on to the von Kries step; the default
    // returns before it and adds nothing.
    bool source_chain() {
        const QEngEncodeParams* e = s.src_enc.get();
        switch (s.src) {
            // gray_to_xyz applies the encoding factor itself for kinds 13 and 14, so these two
            // linear spaces need neither a scale step nor a curve.
            case QENG_COLOR_GRAY_LINEAR: add(gray_to_xyz, 13, nullptr).data.enc = e; break;
            case QENG_COLOR_K_LINEAR: add(gray_to_xyz, 14, nullptr).data.enc = e; break;
            case QENG_COLOR_SLUM:
                add(mult1x3, 13, "scale Parameters").data.enc = e;
                decode_curve();
                add(gray_to_xyz, 15, nullptr).data.enc = e;
                break;
            case QENG_COLOR_GEN_GRAY: case QENG_COLOR_DEVICE_GRAY:
                // The codes are normalised before the curve, whose domain is 0 … 1; the
                // grey step then takes the linear value as it stands, as the neutral of
                // the side's own white (a D50 neutral adapted from D65 came out tinted
                // and, in grey, 0.5 % too light).
                add(mult1x3, 13, "scale Parameters").data.enc = e;
                decode_curve();
                add(gray_to_xyz, 15, nullptr).data.white = &s.src_white;
                break;
            case QENG_COLOR_RGB_LINEAR: case QENG_COLOR_XYZ: case QENG_COLOR_ROMM_RGB:
            case QENG_COLOR_HW_RGB: case QENG_COLOR_GEN_RGB: case QENG_COLOR_SRGB:
            case QENG_COLOR_ICC_XYZ: case QENG_COLOR_DEVICE_RGB:
                scale(e); decode_curve(); to_xyz(); break;
            case QENG_COLOR_BGR: case QENG_COLOR_SBGR:
                // The scale comes before the swap because its factors follow the stored channel
                // order, one depth per image part. Swapping first would give blue's factor to red
                // wherever the depths differ.
                scale(e); matrix(s.extra_in.get(), "extraTo"); decode_curve(); to_xyz(); break;
            // The offset is in code units, as the destination side applies it after its scale, so
            // it has to go before the scale here.
            case QENG_COLOR_YES_LINEAR: offset(e); scale(e); decode_curve(); to_xyz(); break;
            // Hue is an angle and cannot go through a matrix, so it is turned into Cartesian
            // chroma first.
            case QENG_COLOR_YHS: scale(e); add(yhs_to_yes, 6, "__pathYHS2YES"); to_xyz(); break;
            case QENG_COLOR_PHOTO_YCC: case QENG_COLOR_PHOTOMETRIC_YCBCR:
                // Despite its name ycc_to_xyz is just the per-sample transfer curve. The chroma
                // matrix before it yields encoded RGB, the curve makes that linear, and to_xyz()
                // applies the primaries; another order would put the curve on the wrong
                // quantities.
                offset(e); scale(e); matrix(s.extra_in.get(), "extraTo"); add(ycc_to_xyz, 12, nullptr); to_xyz(); break;
            // No curve stands between these matrices, so reduce_path can fold the scale, both
            // matrices and von Kries into one step.
            case QENG_COLOR_YCBCR: offset(e); scale(e); matrix(s.extra_in.get()); to_xyz(); break;
            // HSV is an arrangement of the encoded RGB values, so it is unfolded before the curve
            // is undone.
            case QENG_COLOR_HSV: scale(e); add(hsv_to_rgb, 6, nullptr); decode_curve(); to_xyz(); break;
            case QENG_COLOR_LMS: scale(e); to_xyz(); break;
            // xyy_to_xyz lands in XYZ by itself, as do the CIELAB, CIELUV and L steps below, so no
            // to_xyz() follows.
            case QENG_COLOR_XYY: scale(e); add(xyy_to_xyz, 5, nullptr); break;
            case QENG_COLOR_CIELAB: case QENG_COLOR_FAXLAB:
                offset(e); scale(e); state_step(lab_to_xyz, 16, nullptr, s.src_white, e); break;
            // l_to_xyz divides by sigma0, which takes the place of the scale step.
            case QENG_COLOR_ITUL: state_step(l_to_xyz, 16, "__pathL2XYZ", s.src_white, e); break;
            case QENG_COLOR_CIELCH:
                offset(e); scale(e);
                add(polar_to_cart, 9, "__pathPolar2Cart");
                state_step(lab_to_xyz, 16, "__pathLAB2XYZ", s.src_white, e);
                break;
            case QENG_COLOR_CIELUV:
                offset(e); scale(e); add(luv_to_xyz, 7, "__pathLuv2XYZ").data.white = &s.src_white; break;
            case QENG_COLOR_RLAB:
                // After extraTo the values run to 100 and not to 1: a white of L 100, a 0, b 0
                // becomes (100, 100, 100). The decoding table therefore has to span 0 … 100.
                offset(e); scale(e); matrix(s.extra_in.get(), "extraTo"); decode_curve(100); to_xyz(); break;
            case QENG_COLOR_CMY_LINEAR: scale(e); add(sub_vect, 10, nullptr); to_xyz(); break;
            case QENG_COLOR_CMYK_LINEAR:
                // cmyk_to_cmy divides by sigma0 and works on raw codes; a scale step ahead of it
                // would apply the factor twice.
                state_step(cmyk_to_cmy, 11, nullptr, s.src_white, e); add(sub_vect, 10, nullptr); to_xyz(); break;
            case QENG_COLOR_DEVICE_CMY: scale(e); add(sub_vect, 10, nullptr); decode_curve(); to_xyz(); break;
            case QENG_COLOR_DEVICE_CMYK:
                // device_cmyk_to_cmy has no scale of its own and needs inks in 0 … 1, so here the
                // scale step is required. Its 4 × 4 matrix carries the black plane along.
                scale(e); add(device_cmyk_to_cmy, 11, "__pathDeviceCMYK2CMY"); add(sub_vect, 10, nullptr); to_xyz(); break;
            default: return false;
        }
        // Adaptation comes last, on XYZ under the source white, so the destination chain can start
        // from XYZ under its own white.
        von_kries();
        return true;
    }

    // Starts from XYZ already adapted to the destination white and runs the source order
    // backwards: primaries, curve, channel arrangement, scale, offset. An unknown space returns
    // false with the source steps still in the path; build_path clears them.
    bool destination_chain() {
        const QEngEncodeParams* e = s.dst_enc.get();
        switch (s.dst) {
            case QENG_COLOR_GRAY_LINEAR: case QENG_COLOR_SLUM:
                // xyz_to_gray keeps Y alone, so the curve and mult1x3 after it have one meaningful
                // plane.
                add(xyz_to_gray, 13, "__pathXYZ2GRAY"); encode_curve(); add(mult1x3, 13, "scale Parameters").data.enc = e; break;
            case QENG_COLOR_K_LINEAR:
                add(xyz_to_gray, 14, nullptr); encode_curve(); add(mult1x3, 14, nullptr).data.enc = e; break;
            case QENG_COLOR_GEN_GRAY: case QENG_COLOR_DEVICE_GRAY:
                add(xyz_to_gray, 13, nullptr); encode_curve("__pathMapTRC"); add(mult1x3, 13, "scale Parameters").data.enc = e; break;
            case QENG_COLOR_RGB_LINEAR: case QENG_COLOR_XYZ: case QENG_COLOR_ROMM_RGB:
            case QENG_COLOR_HW_RGB: case QENG_COLOR_GEN_RGB: case QENG_COLOR_SRGB:
            case QENG_COLOR_ICC_XYZ: case QENG_COLOR_DEVICE_RGB:
                from_xyz(); encode_curve(); scale(e); break;
            // The swap precedes the scale here, since the scale follows the stored channel order.
            case QENG_COLOR_BGR: case QENG_COLOR_SBGR: from_xyz(); encode_curve(); matrix(s.extra_out.get()); scale(e); break;
            case QENG_COLOR_YES_LINEAR: from_xyz(); encode_curve(); scale(e); offset(e); break;
            case QENG_COLOR_YHS: from_xyz(); add(yes_to_yhs, 6, "__pathYES2YHS"); scale(e); break;
            case QENG_COLOR_PHOTO_YCC: case QENG_COLOR_PHOTOMETRIC_YCBCR:
                // xyz_to_ycc is the per-sample transfer curve, so it sits between the primaries'
                // matrix and the chroma matrix, as on the source side.
                from_xyz(); add(xyz_to_ycc, 12, nullptr); matrix(s.extra_out.get()); scale(e); offset(e); break;
            case QENG_COLOR_YCBCR: from_xyz(); matrix(s.extra_out.get()); scale(e); offset(e); break;
            case QENG_COLOR_HSV: from_xyz(); encode_curve(); add(rgb_to_hsv, 6, nullptr); scale(e); break;
            case QENG_COLOR_LMS: from_xyz(); scale(e); break;
            case QENG_COLOR_XYY: add(xyz_to_xyy, 5, nullptr); scale(e); break;
            case QENG_COLOR_CIELAB: case QENG_COLOR_FAXLAB:
                state_step(xyz_to_lab, 16, nullptr, s.dst_white, e); scale(e); offset(e); break;
            case QENG_COLOR_ITUL: state_step(xyz_to_l, 16, nullptr, s.dst_white, e); break;
            case QENG_COLOR_CIELCH:
                state_step(xyz_to_lab, 16, nullptr, s.dst_white, e); add(cart_to_polar, 9, nullptr); scale(e); offset(e); break;
            case QENG_COLOR_CIELUV:
                add(xyz_to_luv, 7, nullptr).data.white = &s.dst_white; scale(e); offset(e); break;
            case QENG_COLOR_RLAB: from_xyz(); encode_curve(); matrix(s.extra_out.get()); scale(e); offset(e); break;
            case QENG_COLOR_CMY_LINEAR: from_xyz(); add(sub_vect, 10, nullptr); scale(e); break;
            case QENG_COLOR_CMYK_LINEAR:
                // cmy_to_cmyk multiplies by sigma0 on all four planes, which replaces the scale
                // step.
                from_xyz(); add(sub_vect, 10, nullptr); state_step(cmy_to_cmyk, 11, "__pathCMY2CMYK", s.dst_white, e); break;
            case QENG_COLOR_DEVICE_CMY: from_xyz(); encode_curve(); add(sub_vect, 10, nullptr); scale(e); break;
            case QENG_COLOR_DEVICE_CMYK:
                from_xyz(); encode_curve(); add(sub_vect, 10, nullptr);
                state_step(device_cmy_to_cmyk, 11, "__pathCMY2CMYK", s.dst_white, e);
                break;
            default: return false;
        }
        return true;
    }

    // The device pairs that bypass XYZ; false when the pair is not one.
    bool device_pair() {
        // These pairs ignore the whites, curves and primaries of both sides: they complement,
        // split and join inks on the device values as they are.
        const QEngEncodeParams* se = s.src_enc.get();
        const QEngEncodeParams* de = s.dst_enc.get();
        const QEngColor a = s.src, b = s.dst;
        using C = QEngColor;
        const auto is = [&](C x, C y) { return a == x && b == y; };
        // Reports success with no steps added; run_path then hands back its input array.
        if (is_device(a) && a == b) return true;
        // The complement 1 − x holds for normalised samples, so the source scale must come first.
        // A full sample scales to 1 and becomes 0, no ink.
        if (is(QENG_COLOR_DEVICE_RGB, QENG_COLOR_DEVICE_CMY) || is(QENG_COLOR_DEVICE_CMY, QENG_COLOR_DEVICE_RGB)) {
            scale(se); add(sub_vect, 10, nullptr); scale(de);
        } else if (is(QENG_COLOR_DEVICE_RGB, QENG_COLOR_DEVICE_CMYK)) {
            // The black split here is the plain subtraction of cmy_to_cmyk, not the device form
            // destination_chain uses. With undercolor 1, cmyk_to_cmy in the opposite pair adds
            // back exactly what was taken out.
            scale(se); add(sub_vect, 10, nullptr); state_step(cmy_to_cmyk, 11, "__pathCMY2CMYK", s.dst_white, de);
        } else if (is(QENG_COLOR_DEVICE_CMYK, QENG_COLOR_DEVICE_RGB)) {
            state_step(cmyk_to_cmy, 11, nullptr, s.src_white, se); add(sub_vect, 10, nullptr); scale(de);
        } else if (is(QENG_COLOR_DEVICE_CMY, QENG_COLOR_DEVICE_CMYK)) {
            scale(se); state_step(cmy_to_cmyk, 11, nullptr, s.dst_white, de);
        } else if (is(QENG_COLOR_DEVICE_CMYK, QENG_COLOR_DEVICE_CMY)) {
            state_step(cmyk_to_cmy, 11, nullptr, s.src_white, se); scale(de);
        } else {
            return false;
        }
        return true;
    }
};

// Decides by kind, not by function: 0 for matrices, 1 for tables, 8 for offsets. Other kinds are
// kept even where they happen to change nothing, such as a mult1x3 with a factor of 1.
bool is_identity_step(const Step& st) {
    if (st.kind == 0 && st.data.matrix != nullptr) return QEngIsIdentityMatrix(st.data.matrix) == 1;
    if (st.kind == 1 && st.data.table != nullptr) return QEngIsIdentityPiecewiseLinTable(st.data.table) == 1;
    if (st.kind == 8) {
        const QEngEncodeParams* e = st.data.enc;
        // A missing offset array counts as zeros, which is also how vect_add_sub treats it.
        if (e == nullptr || e->offset == nullptr) return true;
        for (int c = 0; c < e->channels; ++c)
            if (e->offset[c] != 0) return false;
        return true;
    }
    return false;
}

// Accepts null, so reduce_path can ask about a step without testing its pointer first.
bool is_square3(const QEngMatrix* m) { return m != nullptr && m->rows == 3 && m->columns == 3; }

}  // namespace

// DEVICE_CMY and DEVICE_CMYK pass through unchanged; on the source side fit_to_white then brings
// their matrices to the settled white.
QEngColor matrix_space(QEngColor c) { return c == QENG_COLOR_DEVICE_RGB ? QENG_COLOR_GEN_RGB : c; }

// Changes m in place, and only for 3 × 3 matrices of the RGB, CMY and CMYK device sources.
void fit_to_white(QEngColor src, QEngMatrix& m, const QEngWhitePoint& w) {
    if (!is_device(src) || m.rows != 3 || m.columns != 3) return;
    const double want[3] = {w.X, w.Y, w.Z};
    double made[3];
    // A row's sum is the matrix applied to (1, 1, 1), that is, the XYZ value of full RGB or bare
    // paper.
    for (int r = 0; r < 3; ++r) made[r] = m.data[r][0] + m.data[r][1] + m.data[r][2];
    // All three parts must agree within 1e-3. A Z of 0.8249 against a wanted 1.0889 is off by
    // 0.264 and gets rescaled; a matrix that already fits keeps its exact values.
    bool near = true;
    for (int r = 0; r < 3; ++r) near = near && std::fabs(made[r] - want[r]) < 1e-3;
    if (near) return;
    // Column scales s with M · s = W keep the colorants' chromaticities.
    // The named matrices are invertible, so only memory can fail here.
    MatrixPtr inv(QEngInvertMatrix(&m));
    if (!inv) throw std::bad_alloc();
    double scale[3];
    // Solves M · s = W as s = M⁻¹ · W, from the matrix as it was before the loop below alters it.
    for (int k = 0; k < 3; ++k)
        scale[k] = inv->data[k][0] * want[0] + inv->data[k][1] * want[1] + inv->data[k][2] * want[2];
    // A column is one colorant's XYZ. One factor for the whole column changes its strength but not
    // its ratios, and the new row sums are M · s, the wanted white.
    for (int r = 0; r < 3; ++r)
        for (int k = 0; k < 3; ++k) m.data[r][k] *= scale[k];
}

// The texts are static and end in a newline; done yields an empty string and not null.
const char* build_message(Built b) {
    switch (b) {
        case Built::bad_input: return "Unsupported input photometry\n";
        case Built::bad_output: return "Unsupported output photometry\n";
        case Built::unsupported: return "Unsupported colorspace conversion\n";
        default: return "";
    }
}

// Fills just the empty places, so matrices set for RLAB survive. Both pointers are set on return
// even for spaces whose chains do not use them, because Builder::matrix reads its argument without
// a null test.
int settle_extra_matrices(Settled& s) {
    if (!s.extra_in) {
        // The columns take Y, Cb and Cr. Y 0.5, Cb 0 and Cr 0.1 give R 0.6402, G 0.4286 and B 0.5.
        if (is_ycc(s.src)) s.extra_in = matrix3(1, 0, 1.4021, 1, -0.3456, -0.7145, 1, 1.771, 0, "YCbCr_TO_RGB_3x3");
        else if (is_bgr(s.src)) s.extra_in = matrix3(0, 0, 1, 0, 1, 0, 1, 0, 0, "swap channel 1 and 3");
        else s.extra_in = identity3(nullptr);
    }
    if (!s.extra_out) {
        if (is_ycc(s.dst))
            s.extra_out = matrix3(0.2989, 0.5866, 0.1145, -0.1688, -0.3312, 0.5, 0.5, -0.4184, -0.0816, "RGB_TO_YCbCr_3x3");
        else if (is_bgr(s.dst)) s.extra_out = matrix3(0, 0, 1, 0, 1, 0, 1, 0, 0, "swap channel 1 and 3");
        else s.extra_out = identity3("IDENTITY_3x3");
    }
    return 1;
}

int settle_defaults(Settled& s, QEngColor src, const int* src_bits, QEngColor dst, const int* dst_bits,
                    std::string& why) {
    // Expects a fresh record: the steps below keep a to-XYZ, from-XYZ or extra matrix that is
    // already set instead of rebuilding it. The order counts too. Whites come first because
    // matrices and adaptation depend on them, RLAB goes before the general matrices so that its
    // own are the ones kept, and a failure part way leaves the record half filled.
    s.src = src;
    s.dst = dst;
    const auto refuse = [&why](const char* what) {
        why = what;
        return -1;
    };
    // Copies the engine's white into the record and frees the original, so the steps can point at
    // memory the record owns.
    auto take_white = [](QEngWhitePoint* w, QEngWhitePoint& into) {
        if (w == nullptr) return false;
        into = *w;
        qeng_internal_free(w);
        return true;
    };
    if (!take_white(QEngAssignWhitePoint(src, nullptr), s.src_white)) return refuse("input whitepoint");
    // The source white is handed in when the destination's is chosen, so the two calls cannot
    // change places.
    if (!take_white(QEngAssignWhitePoint(dst, &s.src_white), s.dst_white)) return refuse("output whitepoint");
    QEngAssignNonLin(&s.src_nl, src);
    QEngAssignNonLin(&s.dst_nl, dst);
    // RLAB's matrices depend on the white and its curve on the RLAB parameters, so they replace
    // the defaults just assigned. A side that is not RLAB is untouched by this block.
    if (src == QENG_COLOR_RLAB || dst == QENG_COLOR_RLAB) {
        std::unique_ptr<QEngRLabParams, void (*)(void*)> rl(QEngAssignRLabParams(0, 2), qeng_internal_free);
        if (!rl) return 0;
        const MatrixPtr to_rlab = matrix3(0, 1, 0, 4.3, -4.3, 0, 0, 1.7, -1.7, "XYZ_TO_RLAB_3x3");
        if (src == QENG_COLOR_RLAB) {
            MatrixPtr m(QEngCreateRLabMatrix(rl.get(), &s.src_white));
            if (!m) return 0;
            // Both matrices are made in the encoding direction, from XYZ towards RLAB, so the
            // source side takes their inverses.
            s.to_xyz = inverted(m.get(), "created by QEngCreateRLabMatrix");
            s.extra_in = inverted(to_rlab.get(), "inverse of XYZ_TO_RLAB_3x3");
            std::unique_ptr<QEngNonLinParams, void (*)(void*)> nl(QEngCreateRLabNonLin(rl.get()), qeng_internal_free);
            if (!s.to_xyz || !s.extra_in || !nl) return refuse("RLAB input");
            s.src_nl = *nl;
        }
        if (dst == QENG_COLOR_RLAB) {
            // The destination runs in the direction the matrices were made for, so no inverse is
            // needed.
            s.from_xyz.reset(QEngCreateRLabMatrix(rl.get(), &s.dst_white));
            s.extra_out = matrix3(0, 1, 0, 4.3, -4.3, 0, 0, 1.7, -1.7, "XYZ_TO_RLAB_3x3");
            std::unique_ptr<QEngNonLinParams, void (*)(void*)> nl(QEngCreateRLabNonLin(rl.get()), qeng_internal_free);
            if (!s.from_xyz || !nl) return refuse("RLAB output");
            s.dst_nl = *nl;
        }
    }
    if (!s.to_xyz) {
        QEngMatrix* m = nullptr;
        // -1 means the space has no record. Any other result may still leave m null, and an
        // identity then stands in.
        if (QEngAssignToXYZ3x3(&m, matrix_space(src)) == -1) return refuse("toXYZ matrix");
        s.to_xyz.reset(m);
        if (!s.to_xyz) s.to_xyz = identity3(nullptr);
        fit_to_white(src, *s.to_xyz, s.src_white);
    }
    if (!s.from_xyz) {
        QEngMatrix* m = nullptr;
        if (QEngAssignFromXYZ3x3(&m, matrix_space(dst)) == 0) return 0;
        s.from_xyz.reset(m);
    }
    // Needs both whites settled; it maps the source white that the fitted matrix reaches onto the
    // destination white.
    s.von_kries.reset(QEngAssignVonKries(&s.src_white, &s.dst_white));
    if (!s.von_kries) return refuse("von kries matrix");
    settle_extra_matrices(s);
    // The directions differ by side: the inverse record turns codes into values, the forward one
    // values into codes. make_encoding has already filled in why when it returns null.
    s.src_enc = make_encoding(src, src_bits, enc_inverse, why, "input");
    if (!s.src_enc) return -1;
    s.dst_enc = make_encoding(dst, dst_bits, enc_forward, why, "output");
    if (!s.dst_enc) return -1;
    return 1;
}

Built build_path(const Settled& s, Path& path) {
    // Device pairs are tried first, so conversions among RGB, CMY and CMYK device colour get
    // through without the expert flag that the test further down demands.
    path.clear();
    Builder b{s, path};
    if (b.device_pair()) return Built::done;
    // A device source converts into every space without "expert:": device colour is what
    // every reader without a profile delivers, and its curve, white and primaries are the
    // colour model's. Only converting into device colour stays an expert's choice.
    if (is_device(s.dst) && !s.expert) return Built::unsupported;
    if (!b.source_chain()) {
        path.clear();
        return Built::bad_input;
    }
    if (!b.destination_chain()) {
        // The source chain is already in the path at this point, so without the clear the caller
        // would be left with half a conversion.
        path.clear();
        return Built::bad_output;
    }
    return Built::done;
}

int reduce_path(Path& path) {
    // Repeats because one change can open the way for another: dropping an identity curve makes
    // two matrices neighbours, and merging a swap with a swap gives an identity to drop. Every
    // change removes a step, so the loop ends.
    for (bool changed = true; changed;) {
        changed = false;
        for (auto it = path.begin(); it != path.end();) {
            if (is_identity_step(*it)) {
                it = path.erase(it);
                changed = true;
            } else {
                ++it;
            }
        }
        for (auto it = path.begin(); it != path.end();) {
            const auto next = std::next(it);
            if (next == path.end()) break;
            if (it->kind == 0 && next->kind == 0 && is_square3(it->data.matrix) && is_square3(next->data.matrix)) {
                // Only 3 × 3 neighbours merge: a 4 × 4 encoding matrix carries the fourth
                // plane, which a 3 × 3 product would drop.
                MatrixPtr m(QEngMultMatrix(next->data.matrix, it->data.matrix));
                // The later matrix stands on the left because the samples are column vectors: next
                // · it applies it first, then next.
                if (!m) throw std::bad_alloc();
                // The step is pointed at the product before ownership moves in. An earlier merged
                // matrix held by this step is freed by that assignment, after the product has been
                // computed from it.
                it->data.matrix = m.get();
                it->matrix = std::move(m);
                it->description = "reduced matrix";
                path.erase(next);
                changed = true;
                // Stays on the merged step, so a run of several matrices collapses in a single
                // pass.
                continue;
            }
            if (it->kind == 1 && next->kind == 1) {
                PwlPtr t(QEngCatPiecewiseLinTables(const_cast<QEngPiecewiseLinTable*>(it->data.table),
                                                   const_cast<QEngPiecewiseLinTable*>(next->data.table)));
                // Tables the engine cannot join are no error: both steps stay, changed is left
                // alone and the walk moves on.
                if (t) {
                    it->data.table = t.get();
                    it->table = std::move(t);
                    it->description = "reduced TRCs";
                    path.erase(next);
                    changed = true;
                    continue;
                }
            }
            ++it;
        }
    }
    // A merged step still has the kernel of its first matrix. A diagonal scale merged with a full
    // matrix would otherwise run the diagonal kernel and lose the cross terms.
    for (Step& st : path)
        if (st.kind == 0) st.fn = exactly_diagonal(st.data.matrix) ? mult_diagonal3x3 : mult3x3;
    return path.empty() ? 2 : 1;
}

namespace {

// Shared by all traces of the process; the atomic increment keeps two threads from getting the
// same number.
std::atomic<int> table_counter{0};

// Compares the whole value without regard to case: "Tables" matches, "table" and "tables2" do not.
// The test for the end of the string comes first so that a short value is not read past its
// terminator, and the cast keeps tolower away from negative characters.
bool tables_wanted(const char* v) {
    const char want[] = "tables";
    for (std::size_t i = 0; i < sizeof want - 1; ++i)
        if (v[i] == '\0' || std::tolower(static_cast<unsigned char>(v[i])) != want[i]) return false;
    return v[sizeof want - 1] == '\0';
}

// Writes a table into the next free "table_%d.dat"; an existing file is never
// overwritten, the counter moves past it.
void dump_table(const QEngPiecewiseLinTable* t) {
    // Gives up silently after 1000 names, which also bounds the loop when the directory cannot be
    // written.
    for (int tries = 0; tries < 1000; ++tries) {
        char name[32];
        std::snprintf(name, sizeof name, "table_%d.dat", table_counter.fetch_add(1));
        // The x mode makes creation fail if the name exists, so the test and the creation are one
        // operation and no other writer can slip in between.
        std::FILE* f = std::fopen(name, "wx");
        if (f == nullptr) continue;
        QEngFPrintf(stderr, "   writing table data to %s\n", name);
        QEngIO* io = QEngIO_FP(f);
        if (io != nullptr) {
            QEngPrintPiecewiseLinTable(t, 1, io);
            io->close(io);
        }
        std::fclose(f);
        return;
    }
}

}  // namespace

void trace_path(const Path& path, const Settled& s, const char* heading) {
    // Being set is enough, even to an empty value; the value itself matters only for dumping
    // tables.
    const char* var = std::getenv("SHOW_CSPACE_PROCESS");
    if (var == nullptr || path.empty()) return;
    if (heading != nullptr) QEngFPrintf(stderr, "%s", heading);
    QEngFPrintf(stderr, "\n");
    QEngFPrintf(stderr, "Input space: %s\n", QEngClr2Str(s.src));
    for (const Step& st : path) {
        const char* desc = st.description.empty() ? "no description" : st.description.c_str();
        if (st.fn == mult3x3 || st.fn == mult_diagonal3x3) {
            QEngFPrintf(stderr, "%s : %s\n", step_name(st.fn), desc);
            __writeMatrix(st.data.matrix, "   ");
        } else if (st.fn == mult1x3) {
            QEngFPrintf(stderr, "__pathMult1x3 : %s\n", desc);
            // Prints the stored scale. On the source side mult1x3 multiplies by its reciprocal.
            QEngFPrintf(stderr, "   values = %f\n", st.data.enc != nullptr ? st.data.enc->scale[0] : 1.0);
        } else if (st.fn == vect_add_sub) {
            QEngFPrintf(stderr, "__pathVectAddSub : %s\n", desc);
            QEngFPrintf(stderr, "   direction = %s\n   values = ",
                        st.data.enc->direction == enc_inverse ? "add values" : "subtract values");
            __writeDblVector(st.data.enc->offset, st.data.enc->channels);
        } else if (st.fn == map_trc) {
            const bool identity = QEngIsIdentityPiecewiseLinTable(st.data.table) == 1;
            QEngFPrintf(stderr, "__pathMapTRC : Identity = %s\n", identity ? "yes" : "no");
            QEngFPrintf(stderr, "   number of entries = %d\n", st.data.table->n);
            if (!identity) {
                if (tables_wanted(var)) dump_table(st.data.table);
                else
                    QEngFPrintf(stderr, "   table contents are captured to file if\n%s\n",
                                "   SHOW_CSPACE_PROCESS var is set to \"tables\"");
            }
        } else {
            // A step without a table entry, such as xyz_to_xyy, is printed as "unknown function".
            const char* name = step_name(st.fn);
            QEngFPrintf(stderr, "%s : %s\n", name != nullptr ? name : "unknown function", desc);
            QEngFPrintf(stderr, "   QEngColorFuncSymbol = %d\n", st.kind);
        }
    }
    QEngFPrintf(stderr, "Output space: %s\n", QEngClr2Str(s.dst));
}

double* run_path(const Path& path, double* work, double* spare, std::size_t n) {
    // Swaps the local pointers after every step, so the latest output is always in work. An even
    // number of steps ends in the caller's work array, an odd number in spare, and an empty path
    // returns the input; callers must use the returned pointer.
    for (const Step& st : path) {
        st.fn(st.data, work, spare, n, st.kind);
        std::swap(work, spare);
    }
    return work;
}

}  // namespace imgforge::cspath
