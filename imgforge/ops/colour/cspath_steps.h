// The arithmetic steps of the precise converter's conversion path. Each step turns one
// scanline of reals, held as planes (component c of pixel i at c·n + i), from one colour
// representation into the next; it reads only its input array and writes only its output.
#pragma once

#include <cstddef>

#include "qeng_colorenc.h"
#include "qeng_matrix.h"
#include "qeng_pwl.h"

namespace imgforge::cspath {

// What a step reads besides the samples. The path fills the fields its step needs: the
// white point is the source white for the steps into XYZ and the destination white for the
// steps out of it (the grey step of kind 15 takes its neutral from it when given, else
// D65's); sigma0 is the first scale of the encoding on the step's side.
struct StepData {
    const QEngMatrix* matrix = nullptr;
    const QEngEncodeParams* enc = nullptr;
    const QEngPiecewiseLinTable* table = nullptr;
    const QEngWhitePoint* white = nullptr;
    double sigma0 = 1.0;
    double undercolor = 1.0;
};

using StepFn = void (*)(const StepData& d, const double* in, double* out, std::size_t n,
                        int kind);

// Encoding directions of QEngEncodeParams as the path uses them.
constexpr int enc_forward = 1;
constexpr int enc_inverse = 2;

void mult3x3(const StepData& d, const double* in, double* out, std::size_t n, int kind);
void mult_diagonal3x3(const StepData& d, const double* in, double* out, std::size_t n, int kind);
void mult1x3(const StepData& d, const double* in, double* out, std::size_t n, int kind);
void vect_add_sub(const StepData& d, const double* in, double* out, std::size_t n, int kind);
void map_trc(const StepData& d, const double* in, double* out, std::size_t n, int kind);
void sub_vect(const StepData& d, const double* in, double* out, std::size_t n, int kind);
void gray_to_xyz(const StepData& d, const double* in, double* out, std::size_t n, int kind);
void xyz_to_gray(const StepData& d, const double* in, double* out, std::size_t n, int kind);
void yes_to_yhs(const StepData& d, const double* in, double* out, std::size_t n, int kind);
void yhs_to_yes(const StepData& d, const double* in, double* out, std::size_t n, int kind);
void rgb_to_hsv(const StepData& d, const double* in, double* out, std::size_t n, int kind);
void hsv_to_rgb(const StepData& d, const double* in, double* out, std::size_t n, int kind);
void cart_to_polar(const StepData& d, const double* in, double* out, std::size_t n, int kind);
void polar_to_cart(const StepData& d, const double* in, double* out, std::size_t n, int kind);
void xyy_to_xyz(const StepData& d, const double* in, double* out, std::size_t n, int kind);
void xyz_to_xyy(const StepData& d, const double* in, double* out, std::size_t n, int kind);
void lab_to_xyz(const StepData& d, const double* in, double* out, std::size_t n, int kind);
void l_to_xyz(const StepData& d, const double* in, double* out, std::size_t n, int kind);
void xyz_to_lab(const StepData& d, const double* in, double* out, std::size_t n, int kind);
void xyz_to_l(const StepData& d, const double* in, double* out, std::size_t n, int kind);
void luv_to_xyz(const StepData& d, const double* in, double* out, std::size_t n, int kind);
void xyz_to_luv(const StepData& d, const double* in, double* out, std::size_t n, int kind);
void ycc_to_xyz(const StepData& d, const double* in, double* out, std::size_t n, int kind);
void xyz_to_ycc(const StepData& d, const double* in, double* out, std::size_t n, int kind);
void cmy_to_cmyk(const StepData& d, const double* in, double* out, std::size_t n, int kind);
void device_cmy_to_cmyk(const StepData& d, const double* in, double* out, std::size_t n, int kind);
void cmyk_to_cmy(const StepData& d, const double* in, double* out, std::size_t n, int kind);
void device_cmyk_to_cmy(const StepData& d, const double* in, double* out, std::size_t n, int kind);

// The name the trace prints for a step ("__pathMult3x3" ...); null for the XYZ-to-xyY step,
// which has none, and for a function that is not a step.
const char* step_name(StepFn fn);
// The step of a trace name; null for an unknown name.
StepFn step_by_name(const char* name);

}  // namespace imgforge::cspath
