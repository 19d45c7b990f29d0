// The precise converter's conversion path: the colour-space parameters of both sides, the
// list of steps built from them (source decoded into XYZ under the source white, adapted
// by von Kries, encoded into the destination), its reduction and its trace.
#pragma once

#include <list>
#include <memory>
#include <string>

#include "core/colour/matrix.h"
#include "ops/colour/cspath_steps.h"
#include "qeng_color.h"
#include "qeng_colorenc.h"
#include "qeng_pwl.h"

namespace imgforge::cspath {

struct EncodeFree {
    void operator()(QEngEncodeParams* e) const noexcept {
        if (e != nullptr && e->free != nullptr) e->free(e);
    }
};
using EncodePtr = std::unique_ptr<QEngEncodeParams, EncodeFree>;
struct PwlFree {
    void operator()(QEngPiecewiseLinTable* t) const noexcept { QEngDisposePiecewiseLinTable(t); }
};
using PwlPtr = std::unique_ptr<QEngPiecewiseLinTable, PwlFree>;

// The settled parameters of both sides. The steps point into these records, so the
// record stays where it is for the path's life (it is neither copied nor moved).
struct Settled {
    QEngColor src = 0, dst = 0;
    QEngWhitePoint src_white{}, dst_white{};
    QEngNonLinParams src_nl{}, dst_nl{};
    colour::MatrixPtr to_xyz, from_xyz, extra_in, extra_out, von_kries;
    EncodePtr src_enc, dst_enc;
    double undercolor = 1.0;
    bool expert = false;

    Settled() = default;
    Settled(const Settled&) = delete;
    Settled& operator=(const Settled&) = delete;
};

struct Step {
    StepFn fn = nullptr;
    StepData data;
    int kind = 0;
    std::string description;   // empty: none
    PwlPtr table;              // transfer steps own their table
    colour::MatrixPtr matrix;  // a merged matrix belongs to its step
};
using Path = std::list<Step>;

enum class Built { done, bad_input, bad_output, unsupported };

// The space whose named XYZ matrices a side takes. The colour model names the QRGB matrix
// for DeviceRGB, whose white is D50, yet gives DeviceRGB the D65 white and the primaries of
// sRGB: von Kries from D65 on top of it turned white paper into (255, 248, 182). DeviceRGB
// takes the matrix of its own primaries and white instead, GenRGB's, with which it shares
// curve, white and primaries too.
QEngColor matrix_space(QEngColor c);

// Rescales the columns of a device source's to-XYZ matrix so that its white (all parts
// full, no ink) lands on the settled source white, when that is not already so within
// 1e-3. The named matrices are made for their space's default white; a white from the
// header (a CMYK TIFF's WhitePoint of D65) under the D50 QRGB matrix turned paper yellow,
// (255, 252, 221) in sRGB. May throw std::bad_alloc.
void fit_to_white(QEngColor src, QEngMatrix& m, const QEngWhitePoint& w);

// The build's own message texts.
const char* build_message(Built b);

// Settles a side pair from the colour model's defaults at the given depths (one per image
// part; 32 for float): white points, non-linearities, the XYZ and extra matrices, von
// Kries and both encodings. 1; 0 when the colour model runs out of memory; -1 when it has
// no record for a side (the record is named in why). May throw std::bad_alloc.
int settle_defaults(Settled& s, QEngColor src, const int* src_bits, QEngColor dst,
                    const int* dst_bits, std::string& why);

// The extra input and output matrices of a side pair (swap, YCbCr), which the RLab
// settling may have set already. 1. May throw std::bad_alloc.
int settle_extra_matrices(Settled& s);

// Builds the steps of s into path (emptied first). May throw std::bad_alloc.
Built build_path(const Settled& s, Path& path);

// Removes identity steps and merges neighbouring matrix and transfer steps until nothing
// changes, then picks each matrix step's kernel. 2 when no step is left, else 1. May
// throw std::bad_alloc.
int reduce_path(Path& path);

// Writes the path to the standard error stream when SHOW_CSPACE_PROCESS is set and the
// path is not empty (heading optional).
void trace_path(const Path& path, const Settled& s, const char* heading);

// Runs the path over one line of planes: work holds the input planes on entry and at
// least four planes of n reals each; spare is as large. The result is in the returned
// array (one of the two).
double* run_path(const Path& path, double* work, double* spare, std::size_t n);

}  // namespace imgforge::cspath
