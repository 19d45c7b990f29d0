// Non-linearity (a gamma curve with a linear toe) and the encoding of sample codes (scale
// and offset per channel): built-in sets, header keys, the curves and diagonal matrices
// built from them, and the white and black of each colour space.
//
// Exports QEngAssignNonLin, QEngCreateRLabNonLin, QEngLoadNonLinParams,
// QEngSaveNonLinParams, __QEngY2L, __QEngL2Y, QEngCreateColorTRC, QEngCreateColorTable,
// QEngAllocEncodeParams, QEngCreateEncodingScale, QEngCreateEncodingOffset,
// QEngCreateEncodingMatrix, QEngCreateEncodingTrcs, QEngNormalizeEncoding,
// QEngLoadEncodeParams, QEngSaveEncodeParams, QEngGetWhiteColor, QEngGetBlackColor.
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "core/colour/matrix.h"
#include "core/colour/photometry.h"
#include "core/colour/pwl.h"
#include "core/memory.h"
#include "qeng_colorenc.h"
#include "qeng_layout.h"

namespace imgforge::colour {
namespace {

// Converts between linear values and gamma-coded ones, and works out how each colour space's
// channels are scaled and shifted into sample codes. The switch tables give defaults per space,
// and header keys override them when parameters are loaded. Encoding parameters start zeroed in
// QEngAllocEncodeParams, are filled from the header or the defaults, and then yield a diagonal
// matrix from the scales and one curve per channel from the offsets. Scales must therefore be
// final before the matrix or the curves are made. Saving deletes the old keys first and writes
// back just what differs from the defaults. White and black come from a separate table of
// full-scale fractions.
constexpr QEngNonLinParams nl_linear = {1, 0, 1, 1, 0, 0, 0, 0};
constexpr QEngNonLinParams nl_cielab = {3, 16, 100, 116, 0.008856, 903.2963, 500, 200};
constexpr QEngNonLinParams nl_srgb = {2.4, 0.055, 1, 1.055, 0.0031308, 12.9232, 0, 0};
constexpr QEngNonLinParams nl_video = {2.2222222222222223, 0.099, 1, 1.099, 0.0179, 4.5138, 0, 0};
constexpr QEngNonLinParams nl_device = {1.8, 0.05, 1, 1.05, 0.01794, 3.48294, 0, 0};
constexpr QEngNonLinParams nl_romm = {1.8, 0.031248, 1, 1.031248, 0.00795, 4.91085, 0, 0};
constexpr QEngNonLinParams nl_rlab = {1, 0, 100, 100, 0, 0, 430, 170};

// The set of a space, and whether the space names it (false: the linear fallback).
std::pair<QEngNonLinParams, bool> nonlin_of(QEngColor c) {
    // Both the last case list and the default give the linear set, and the flag alone tells them
    // apart. A new space with a linear curve belongs in the list, or QEngAssignNonLin will report
    // it as unknown.
    switch (c) {
        case 4: case 16: case 102: case 104: return {nl_cielab, true};
        case 13: case 22: case 109: case 111: return {nl_srgb, true};
        case 9: case 115: return {nl_video, true};
        case 18: case 23: case 105: case 108: return {nl_device, true};
        case 19: return {nl_romm, true};
        case 110: return {nl_rlab, true};
        case 0: case 1: case 2: case 3: case 5: case 6: case 7: case 8: case 10: case 11:
        case 12: case 14: case 15: case 17: case 20: case 21: case 100: case 101: case 103:
        case 106: case 107: case 112: case 113: case 114: return {nl_linear, true};
        default: return {nl_linear, false};
    }
}

// Spaces whose scale QEngNormalizeEncoding sets to the top code. None of them has a row in
// scale_row, so QEngCreateEncodingScale by itself gives them a scale of 1.
bool is_device_space(QEngColor c) {
    switch (c) {
        case 1: case 2: case 3: case 6: case 10: case 13: case 15: case 18: case 19: case 21:
        case 22: case 23: case 100: case 103: case 105: case 106: case 107: case 108: case 111:
            return true;
        default: return false;
    }
}

// The highest code: 255 for 8 bits, 65535 for 16. From 32 bits up samples count as running from 0
// to 1, so the top is 1.
double max_code(int bits) { return bits >= 32 ? 1.0 : std::ldexp(1.0, bits) - 1; }
// The number of codes, one more than the top: 256 for 8 bits. From 32 bits up it is 0, which makes
// the offsets derived from it vanish.
double code_range(int bits) { return bits >= 32 ? 0.0 : std::ldexp(1.0, bits); }

// Scale factors of channel 0..2 times m(b), or a constant (flag) per space.
struct ScaleRow {
    // Share of the full code range that one unit of the channel takes. A factor of 0.01 at 8 bits
    // gives 255 * 0.01 = 2.55, so a value of 100 spans all 255 steps.
    double f[3];
    // When set, f holds the finished scales and the bit depth plays no part.
    bool constant;
};

// Leaves r untouched and returns false for a space without a row; the caller then uses a scale of
// 1.
bool scale_row(QEngColor c, ScaleRow& r) {
    switch (c) {
        case 4: case 104: case 110:
            r = {{0.01, 0.00392156862745098, 0.00392156862745098}, false}; return true;
        case 5: r = {{0.01, 0.0035714285714285713, 0.004545454545454545}, false}; return true;
        case 7: case 112: case 114: r = {{1, 1, 1}, false}; return true;
        case 8: r = {{1, 0.002777777777777778, 1}, false}; return true;
        case 9: r = {{0.7132667617689016, 0.43686274509803924, 0.5319215686274509}, false}; return true;
        case 16: case 20: r = {{0.01, 0.0058823529411764705, 0.005}, false}; return true;
        case 17: r = {{0.01, 0, 0}, false}; return true;
        case 101: case 102:
            r = {{0.01, 0.0055248618784530384, 0.002777777777777778}, false}; return true;
        case 109: r = {{0.002777777777777778, 1, 1}, false}; return true;
        case 113: r = {{32769.13845692285, 32769.13845692285, 32769.13845692285}, true}; return true;
        case 115: r = {{1, 0.5639898039215686, 0.7127749019607843}, false}; return true;
        default: return false;
    }
}

double offset_of(QEngColor c, int channel, int bits) {
    // The first channel has no shift in any space, nor has a fourth or later one.
    if (channel == 0 || channel > 2) return 0;
    const double n = code_range(bits);
    const double m = bits >= 32 ? 0.0 : max_code(bits);
    switch (c) {
        // Half the number of codes, not half the top code, so that the shift is a whole number:
        // -128 for 8 bits, where half of 255 would be -127.5.
        case 3: case 4: case 15: case 104: case 110: return -n / 2;
        // At 8 bits this gives -128 for the second channel and -96 for the third, the same codes
        // that put_colour writes for this space's white and black (0.5 and 0.375 of full scale).
        case 16: return channel == 1 ? -n / 2 : -n * 0.375;
        case 5: return m * (channel == 1 ? -0.35714285714285715 : -0.5909090909090908);
        // These fractions go with the top code: at 8 bits 255 * 0.611764705882353 = 156, so the
        // second channel shifts by -156, and the third by -137.
        case 9: return m * (channel == 1 ? -0.611764705882353 : -0.5372549019607843);
        case 115: return m * (channel == 1 ? -0.5019450980392156 : -0.5017333333333334);
        default: return 0;
    }
}

// Common refusals of the scale and offset makers: 0 or -1, or 1 to go on.
int encoding_check(const QEngEncodeParams* e, QEngColor c, const int* bits) {
    if (e == nullptr || bits == nullptr || e->scale == nullptr || e->offset == nullptr) return 0;
    if (c == 11 || c == 12) return 0;
    // The channel count is compared before bits is read; bits must hold one entry for each of
    // e->channels.
    if (QEngGetImageParts(c) != e->channels) return -1;
    for (int i = 0; i < e->channels; ++i)
        if (bits[i] == 0) return 0;
    return 1;
}

void free_curves(QEngEncodeParams* e) {
    if (e->curves == nullptr) return;
    // The length of the curve array is not stored apart from e->channels, so the channel count
    // must not change while curves are attached.
    for (int i = 0; i < e->channels; ++i) QEngDisposePiecewiseLinTable(e->curves[i]);
    qeng_internal_free(e->curves);
    e->curves = nullptr;
}

void encode_free(QEngEncodeParams* e) {
    if (e == nullptr) return;
    QEngFreeMatrix(&e->matrix);
    free_curves(e);
    qeng_internal_free(e->scale);
    qeng_internal_free(e->offset);
    qeng_internal_free(e);
}
// Lets every early return in the makers below release a half-built object; encode_free can take
// one because the allocation starts with all pointers null.
struct EncodeFree {
    void operator()(QEngEncodeParams* e) const noexcept { encode_free(e); }
};
using EncodePtr = std::unique_ptr<QEngEncodeParams, EncodeFree>;

QEngEncodeParams* encode_copy(const QEngEncodeParams* e) {
    if (e == nullptr) return nullptr;
    // The allocation brings the function pointers and zeroed arrays, so a source without scale or
    // offset yields zeros in the copy. From here on a failure returns null and the EncodePtr frees
    // what was copied so far.
    EncodePtr c(QEngAllocEncodeParams(e->channels));
    if (!c) return nullptr;
    const std::size_t n = std::size_t(e->channels);
    if (e->scale != nullptr) std::memcpy(c->scale, e->scale, n * sizeof(double));
    if (e->offset != nullptr) std::memcpy(c->offset, e->offset, n * sizeof(double));
    c->direction = e->direction;
    if (e->matrix != nullptr) {
        c->matrix = QEngAssignMatrix(e->matrix);
        if (c->matrix == nullptr) return nullptr;
    }
    if (e->curves != nullptr) {
        // The zeroed array is attached to the copy before it is filled, so a curve that fails to
        // copy leaves an array that encode_free can still walk. Null entries in the source stay
        // null.
        c->curves = static_cast<QEngPiecewiseLinTable**>(qeng_internal_calloc(n, sizeof(void*)));
        if (c->curves == nullptr) return nullptr;
        for (std::size_t i = 0; i < n; ++i)
            if (e->curves[i] != nullptr &&
                (c->curves[i] = QEngCopyPiecewiseLinTable(e->curves[i])) == nullptr)
                return nullptr;
    }
    return c.release();
}

// The channel count and bits per channel that load and save use for a header.
std::vector<int> header_bits(QEngHeaderStruct* h, QEngColor& space) {
    // Hands the colour space back through the reference, since both callers need it for the
    // defaults.
    space = __getHeaderPhoto(h);
    // For this photometry the channel count follows from the colour space and each channel is
    // taken as 8 bits, whatever imageParts and bitsPerSample say.
    if (h->photometry == QENG_COLOR_BUILD_MAP) {
        const int n = QEngGetImageParts(space);
        return std::vector<int>(std::size_t(n > 0 ? n : 0), 8);
    }
    // Clipped to the most channels QEngAllocEncodeParams accepts. With pixel interleave the first
    // bitsPerSample entry stands for all channels; otherwise each channel has its own.
    const int n = int(std::min<uint32_t>(h->imageParts, QENG_HDR_MAX_PARTS));
    std::vector<int> bits(static_cast<std::size_t>(n));
    for (int i = 0; i < n; ++i)
        bits[std::size_t(i)] =
            int(h->bitsPerSample[h->interleave == QENG_INTERLEAVE_PIXEL ? 0 : i]);
    return bits;
}

// The values of a list key, at most one per channel; nothing when the key is absent.
std::optional<std::vector<double>> header_list(QEngHeaderStruct* h, const char* key, int n) {
    const char* t = photo_get(h, key);
    if (t == nullptr) return std::nullopt;
    // A value that does not parse counts as an absent key, so the caller falls back to the space's
    // defaults.
    auto v = parse_numbers(t);
    if (!v) return std::nullopt;
    // The callers copy the whole list into arrays of n values, so a longer list would run past
    // their end. A shorter one stays short.
    if (int(v->size()) > n) v->resize(std::size_t(n));
    return v;
}

bool all_zero(const double* v, int n) {
    for (int i = 0; i < n; ++i)
        if (v[i] != 0) return false;
    return true;
}

// White and black as fractions of full scale, in channel order, with n the number of values
// written. They are not always 1 and 0: code 21 has white at 0 and black at 1, and code 6 makes
// black with its fourth channel alone.
struct Colours {
    QEngColor code;
    int n;
    double white[4];
    double black[4];
};
const Colours colours[] = {
    {1, 1, {1}, {0}}, {2, 3, {1, 1, 1}, {0, 0, 0}},
    {3, 3, {1, 0.5, 0.5}, {0, 0.5, 0.5}}, {4, 3, {1, 0.5, 0.5}, {0, 0.5, 0.5}},
    {6, 4, {0, 0, 0, 0}, {0, 0, 0, 1}}, {7, 3, {0.964, 1, 0.823}, {0, 0, 0}},
    {8, 3, {1, 0, 0}, {0, 0, 0}}, {9, 3, {0.713, 0.611, 0.536}, {0, 0.611, 0.536}},
    {10, 3, {1, 1, 1}, {0, 0, 0}}, {13, 3, {1, 1, 1}, {0, 0, 0}},
    {15, 3, {1, 0.5, 0.5}, {0, 0.5, 0.5}}, {16, 3, {1, 0.5, 0.375}, {0, 0.5, 0.375}},
    {17, 1, {1}, {0}}, {18, 3, {1, 1, 1}, {0, 0, 0}}, {19, 3, {1, 1, 1}, {0, 0, 0}},
    {21, 1, {0}, {1}}, {22, 1, {1}, {0}}, {23, 1, {1}, {0}},
    {100, 3, {1, 1, 1}, {0, 0, 0}}, {102, 3, {1, 0, 0}, {0, 0, 0}},
    {103, 3, {0, 0, 0}, {1, 1, 1}}, {104, 3, {1, 0.5, 0.5}, {0, 0.5, 0.5}},
    {105, 3, {1, 1, 1}, {0, 0, 0}}, {106, 3, {0, 0, 0}, {1, 1, 1}},
    {107, 4, {0, 0, 0, 0}, {0, 0, 0, 1}}, {108, 1, {1}, {0}},
    {109, 3, {0, 0, 1}, {0, 0, 0}}, {110, 3, {1, 0.5, 0.5}, {0, 0.5, 0.5}},
    {111, 3, {1, 1, 1}, {0, 0, 0}}, {112, 3, {0, 1, 1}, {0, 1, 0}},
    {113, 3, {0, 1, 0}, {0, 0, 0}}, {114, 3, {1, 1, 1}, {0, 0, 0}},
    {115, 3, {1, 0.5, 0.5}, {0, 0.5, 0.5}},
};

// Returns 0 with nothing written for a space not in the table or a width other than 8, 16, 32 or
// 64. The buffer must have room for the space's n values of that width.
int put_colour(QEngColor code, int width, void* dst, bool white) {
    if (dst == nullptr) return 0;
    for (const Colours& c : colours) {
        if (c.code != code) continue;
        const double* v = white ? c.white : c.black;
        for (int i = 0; i < c.n; ++i) {
            switch (width) {
                // Adding 0.5 before the cast rounds to nearest: 0.5 becomes 127.5 + 0.5 = 128, and
                // 0.375 becomes 96.
                case 8: static_cast<std::uint8_t*>(dst)[i] = std::uint8_t(v[i] * 255 + 0.5); break;
                case 16: static_cast<std::uint16_t*>(dst)[i] = std::uint16_t(v[i] * 65535 + 0.5); break;
                case 32: static_cast<float*>(dst)[i] = float(v[i]); break;
                case 64: static_cast<double*>(dst)[i] = v[i]; break;
                default: return 0;
            }
        }
        return 1;
    }
    return 0;
}

}  // namespace

namespace {
// The toe of a curve whose gamma or offset came from a header.
void derive_toe(QEngNonLinParams& nl) {
    const double g = nl.gamma, o = nl.offset;
    nl.topOffset = nl.top + o;
    // A gamma of 1 or less has no toe: the derivation would divide by g - 1.
    if (o == 0 || g <= 1 || nl.topOffset == 0) {
        nl.threshold = 0;
        nl.slope = 0;
        return;
    }
    const double t = nl.topOffset;
    // The point where a straight line through the origin meets the power curve with equal value
    // and equal slope. For gamma 2.4, offset 0.055 and top 1 it is (0.132 / 1.477)^2.4, about
    // 0.00304.
    nl.threshold = std::pow(o * g / ((g - 1) * t), g);
    // The derivative of the power curve at the threshold, about 12.92 in the same example. It
    // needs the threshold just computed. Line and curve both reach offset / (gamma - 1), about
    // 0.0393, there.
    nl.slope = std::pow(nl.threshold, (1 - g) / g) * t / g;
}

}  // namespace

}  // namespace imgforge::colour

using namespace imgforge;
using namespace imgforge::colour;

extern "C" {

int QEngAssignNonLin(QEngNonLinParams* nl, QEngColor space) {
    if (nl == nullptr) return 0;
    const auto [set, named] = nonlin_of(space);
    *nl = set;
    // Both results fill the set; 2 tells the caller that the space was unknown and the linear set
    // was used.
    return named ? 1 : 2;
}

QEngNonLinParams* QEngCreateRLabNonLin(const QEngRLabParams* rlab) {
    engine_ptr<QEngNonLinParams> nl = engine_calloc<QEngNonLinParams>();
    if (!nl) return nullptr;
    *nl = nl_rlab;
    // Y2L raises to 1 / gamma, so 2.3 here means an exponent of about 0.435. The toe stays at
    // zero, which leaves a pure power curve for positive values.
    nl->gamma = rlab != nullptr ? rlab->sigma : 2.3;
    return nl.release();
}

int QEngLoadNonLinParams(QEngHeaderStruct* header, QEngNonLinParams** result) {
    if (result != nullptr) *result = nullptr;
    if (header == nullptr || result == nullptr) return 0;
    engine_ptr<QEngNonLinParams> nl = engine_calloc<QEngNonLinParams>();
    if (!nl) return 0;
    const QEngNonLinParams space = nonlin_of(__getHeaderPhoto(header)).first;
    *nl = space;
    const char* g = photo_get(header, "gamma");
    const char* o = photo_get(header, "nonlinearOffset");
    const auto gv = g != nullptr ? parse_numbers(g) : std::nullopt;
    const auto ov = o != nullptr ? parse_numbers(o) : std::nullopt;
    if (gv) nl->gamma = gv->front();
    if (ov) nl->offset = ov->front();
    // A single key is enough to derive the toe again, with the other value taken from the space's
    // set. With neither key the built-in threshold and slope stay as listed, and these can differ
    // slightly from derived ones: 0.0031308 against about 0.00304 for the 2.4 set.
    if (gv || ov) {
        if (nl->gamma <= 0)
            *nl = space;  // no curve has a gamma of 0 or below
        else
            derive_toe(*nl);
    }
    *result = nl.release();
    return 1;
}

int QEngSaveNonLinParams(QEngHeaderStruct* header, const QEngNonLinParams* nl) {
    if (header == nullptr) return 0;
    // Both keys go first, so a value that now equals the default leaves no old key behind, and a
    // null nl simply clears them.
    photo_delete(header, "gamma");
    photo_delete(header, "nonlinearOffset");
    if (nl == nullptr) return 1;
    const QEngNonLinParams space = nonlin_of(__getHeaderPhoto(header)).first;
    // Just gamma and offset are stored; QEngLoadNonLinParams derives threshold and slope from
    // them. Leaving out a default value also keeps the built-in toe in use on the next load.
    if (std::fabs(nl->gamma - space.gamma) > 1e-6) photo_set(header, "gamma", fixed(nl->gamma, 8, 6));
    if (std::fabs(nl->offset - space.offset) > 1e-6)
        photo_set(header, "nonlinearOffset", fixed(nl->offset, 8, 6));
    return 1;
}

int __QEngY2L(double* result, double linear, const QEngNonLinParams* nl) {
    if (result == nullptr || nl == nullptr) return 0;
    *result = 0;
    // The exponent is 1 / gamma, so a gamma of 0 has no curve; the result stays 0 and the return
    // value is 2.
    if (nl->gamma == 0) return 2;
    // Negative input is mirrored: the curve runs on the magnitude and the sign is put back, as pow
    // has no real result for a negative base with a fractional exponent.
    const double s = linear < 0 ? -1 : 1;
    const double x = std::fabs(linear);
    // With the 2.4 set, 0.001 lies on the toe and gives 0.0129, while 0.5 gives 1.055 * 0.749 -
    // 0.055, about 0.735.
    const double y = x > nl->threshold ? nl->topOffset * std::pow(x, 1 / nl->gamma) - nl->offset
                                       : x * nl->slope;
    *result = s * y;
    return 1;
}

int __QEngL2Y(double* result, double value, const QEngNonLinParams* nl) {
    if (result == nullptr || nl == nullptr) return 0;
    *result = 0;
    if (nl->topOffset == 0) return 2;
    const double s = value < 0 ? -1 : 1;
    const double y = std::fabs(value);
    double x;
    // The threshold is a linear value, so it is multiplied by the slope to get the break on the
    // coded side: 0.0031308 * 12.9232 is about 0.0405. A set without a toe breaks at 0.
    if (y > nl->threshold * nl->slope)
        x = std::pow((y + nl->offset) / nl->topOffset, nl->gamma);
    else
        x = nl->slope != 0 ? y / nl->slope : 0;
    *result = s * x;
    return 1;
}

QEngPiecewiseLinTable* QEngCreateColorTRC(int n, double first, double last, int kind,
                                          const QEngNonLinParams* nl) {
    // Two points are the least that span the range; with one, the step would divide by zero.
    if (n < 2) return nullptr;
    if ((kind == QENG_TRC_TO_NONLINEAR || kind == QENG_TRC_TO_LINEAR) && nl == nullptr)
        return nullptr;
    QEngPiecewiseLinTable* t = new_pwl_table(n);
    if (t == nullptr) return nullptr;
    const double step = (last - first) / (n - 1);
    for (int i = 0; i < n; ++i) {
        // The last point is set to the exact end, since the summed steps could miss it by a
        // rounding error.
        const double x = i == n - 1 ? last : first + step * i;
        double y = x;
        switch (kind) {
            // If the curve cannot be evaluated, __QEngY2L has already set y to 0, so the table
            // gets zeros there and not the input value.
            case QENG_TRC_TO_NONLINEAR: __QEngY2L(&y, x, nl); break;
            case QENG_TRC_TO_LINEAR: __QEngL2Y(&y, x, nl); break;
            // Here the gamma field carries the amount to add, not an exponent;
            // QEngCreateEncodingTrcs passes its shifts this way. A null nl adds nothing.
            case QENG_TRC_OFFSET: y = x + (nl != nullptr ? nl->gamma : 0); break;
            default: break;
        }
        t->x[i] = x;
        t->y[i] = y;
    }
    return t;
}

int QEngCreateColorTable(QEngColorTable* result, QEngPiecewiseLinTable* curve) {
    if (result == nullptr || curve == nullptr || curve->n < 2) return 0;
    // The curve's value at 99 picks the sampling. Above 100 the table covers inputs 0 to 0.99 in
    // steps of 0.01 with a range of 100; otherwise it covers 0 to 99 in steps of 1 with a range of
    // 1. Exactly 100 takes the coarse steps.
    const bool fine = QEngInterpPieceWiseLin(99, curve) > 100;
    for (int i = 0; i < 100; ++i)
        result->values[i] = QEngInterpPieceWiseLin(fine ? i * 0.01 : double(i), curve);
    result->range = fine ? 100 : 1;
    return 1;
}

QEngEncodeParams* QEngAllocEncodeParams(int channels) {
    if (channels < 1 || channels > QENG_HDR_MAX_PARTS) return nullptr;
    // Zeroed memory matters twice: encode_free can run on a partly built object, and
    // QEngNormalizeEncoding reads arrays of zeros as not yet set.
    EncodePtr e(static_cast<QEngEncodeParams*>(qeng_internal_calloc(1, sizeof(QEngEncodeParams))));
    if (!e) return nullptr;
    e->copy = encode_copy;
    e->free = encode_free;
    e->channels = channels;
    e->scale = static_cast<double*>(qeng_internal_calloc(std::size_t(channels), sizeof(double)));
    e->offset = static_cast<double*>(qeng_internal_calloc(std::size_t(channels), sizeof(double)));
    if (e->scale == nullptr || e->offset == nullptr) return nullptr;
    return e.release();
}

int QEngCreateEncodingScale(QEngEncodeParams* enc, QEngColor space, const int* bits) {
    const int ok = encoding_check(enc, space, bits);
    if (ok != 1) return ok;
    ScaleRow row{};
    const bool listed = scale_row(space, row);
    for (int i = 0; i < enc->channels; ++i) {
        // The rows hold three factors, so a fourth or later channel gets 1, as does every channel
        // of a space without a row.
        if (!listed || i > 2)
            enc->scale[i] = 1;
        else
            enc->scale[i] = row.constant ? row.f[i] : max_code(bits[i]) * row.f[i];
    }
    return 1;
}

int QEngCreateEncodingOffset(QEngEncodeParams* enc, QEngColor space, const int* bits) {
    const int ok = encoding_check(enc, space, bits);
    if (ok != 1) return ok;
    for (int i = 0; i < enc->channels; ++i) enc->offset[i] = offset_of(space, i, bits[i]);
    return 1;
}

int QEngCreateEncodingMatrix(QEngEncodeParams* enc, int direction) {
    if (enc == nullptr || enc->scale == nullptr) return 0;
    QEngFreeMatrix(&enc->matrix);
    enc->direction = direction;
    // A zero scale has no reciprocal, so no matrix is built in either direction, and the call
    // still counts as a success. The previous matrix has been released by then.
    for (int i = 0; i < enc->channels; ++i)
        if (enc->scale[i] == 0) return 1;
    MatrixPtr m(new_matrix(enc->channels, enc->channels));
    if (!m) return -1;
    for (int i = 0; i < enc->channels; ++i)
        m->data[i][i] = direction == 1 ? enc->scale[i] : 1 / enc->scale[i];
    enc->matrix = m.release();
    return 1;
}

int QEngCreateEncodingTrcs(QEngEncodeParams* enc, const int* bits, int direction) {
    if (enc == nullptr || bits == nullptr || enc->scale == nullptr || enc->offset == nullptr)
        return 0;
    // Old curves are released before the new array is attached. If a curve then fails, the array
    // stays with enc, partly filled, for a later free_curves.
    free_curves(enc);
    const std::size_t n = std::size_t(enc->channels);
    auto** curves = static_cast<QEngPiecewiseLinTable**>(qeng_internal_calloc(n, sizeof(void*)));
    if (curves == nullptr) return -1;
    enc->curves = curves;
    enc->direction = direction;
    for (std::size_t i = 0; i < n; ++i) {
        QEngNonLinParams p{};
        // The two shifts undo each other around the scale: y = scale * x + offset gives x = y /
        // scale - offset / scale. With scale 2 and offset -3, 5 becomes 7, and 7 / 2 + 1.5 is 5
        // again. A zero scale gives no shift.
        p.gamma = direction == 1 ? enc->offset[i]
                : enc->scale[i] != 0 ? -(enc->offset[i] / enc->scale[i]) : 0;
        const double top = bits[i] >= 32 ? 1.0 : std::ldexp(1.0, bits[i]) - 1;
        curves[i] = QEngCreateColorTRC(4096, 0, top, QENG_TRC_OFFSET, &p);
        if (curves[i] == nullptr) return -1;
    }
    return 1;
}

int QEngNormalizeEncoding(QEngEncodeParams* enc, const int* bits, QEngColor space, int direction) {
    if (enc == nullptr || bits == nullptr) return 0;
    int first = 1;
    // Keeps the first result other than 1 while the later steps still run, so the caller learns of
    // the earliest failure.
    auto note = [&first](int r) {
        if (first == 1 && r != 1) first = r;
    };
    // All zeros mean not set, so offsets given as zeros are also replaced by the space's defaults.
    // A single nonzero value keeps the whole array as it is. Both arrays must exist.
    if (all_zero(enc->scale, enc->channels)) note(QEngCreateEncodingScale(enc, space, bits));
    if (all_zero(enc->offset, enc->channels)) note(QEngCreateEncodingOffset(enc, space, bits));
    // Replaces the scale even when it came from the header, for channels below 32 bits: 255 at 8
    // bits. This has to come before the matrix, which is built from these scales.
    if (is_device_space(space))
        for (int i = 0; i < enc->channels; ++i)
            if (bits[i] < 32) enc->scale[i] = std::ldexp(1.0, bits[i]) - 1;
    note(QEngCreateEncodingMatrix(enc, direction));
    return first;
}

int QEngLoadEncodeParams(QEngHeaderStruct* header, QEngEncodeParams** result) {
    if (result != nullptr) *result = nullptr;
    if (header == nullptr || result == nullptr) return 0;
    try {
        QEngColor space = 0;
        const std::vector<int> bits = header_bits(header, space);
        // A header without channels ends here with 0, since the allocation refuses a count below
        // 1.
        EncodePtr e(QEngAllocEncodeParams(int(bits.size())));
        if (!e) return 0;
        const auto scale = header_list(header, "scale", e->channels);
        const auto offset = header_list(header, "offset", e->channels);
        // Scale and offset fall back separately, so a header may give just one of them. A list
        // shorter than the channel count leaves zeros in the remaining channels.
        if (scale)
            std::copy(scale->begin(), scale->end(), e->scale);
        else
            QEngCreateEncodingScale(e.get(), space, bits.data());
        if (offset)
            std::copy(offset->begin(), offset->end(), e->offset);
        else
            QEngCreateEncodingOffset(e.get(), space, bits.data());
        *result = e.release();
        return 1;
    } catch (const std::bad_alloc&) {
        return 0;
    }
}

int QEngSaveEncodeParams(QEngHeaderStruct* header, const QEngEncodeParams* enc) {
    if (header == nullptr) return 0;
    photo_delete(header, "scale");
    photo_delete(header, "offset");
    if (enc == nullptr) return 1;
    try {
        QEngColor space = 0;
        const std::vector<int> bits = header_bits(header, space);
        EncodePtr def(bits.empty() ? nullptr : QEngAllocEncodeParams(int(bits.size())));
        // Defaults can be compared channel by channel just when the counts agree. Otherwise both
        // arrays are written out, as a load could not rebuild them from the space.
        const bool same_count = def && def->channels == enc->channels;
        if (same_count) {
            QEngCreateEncodingScale(def.get(), space, bits.data());
            QEngCreateEncodingOffset(def.get(), space, bits.data());
        }
        // Values equal to the defaults get no key; QEngLoadEncodeParams computes them again from
        // the space and the bit depths.
        if (enc->scale != nullptr &&
            (!same_count || !__compareDoubles(enc->scale, def->scale, enc->channels)))
            photo_set_doubles(header, "scale", enc->scale, enc->channels);
        if (enc->offset != nullptr &&
            (!same_count || !__compareDoubles(enc->offset, def->offset, enc->channels)))
            photo_set_doubles(header, "offset", enc->offset, enc->channels);
        return 1;
    } catch (const std::bad_alloc&) {
        return 0;
    }
}

int QEngGetWhiteColor(QEngColor space, int width, void* dst) {
    return put_colour(space, width, dst, true);
}

int QEngGetBlackColor(QEngColor space, int width, void* dst) {
    return put_colour(space, width, dst, false);
}

}  // extern "C"
