// What the twin shear operations (shear.cpp, sheary.cpp) share: their arguments, the checks
// of their input, the parts of their output (a mask part inserted where asked), the fills
// and the weighing of a fractional shift.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "core/opkit.h"
#include "qeng_hdrmgr.h"
#include "qeng_state.h"
#include "qeng_types.h"

namespace imgforge {
namespace shear {

constexpr double degree = 0.017453292519943295;

// The argument specifiers of both operations.
extern const char* const args[];

// One part of the output as the row kernels see it.
struct Part {
    unsigned bytes = 1;        // 1 or 2 a sample
    bool interpolate = false;  // blends fractions; else whole-pixel shifts
    bool edge = false;         // fills with the edge samples of the image
    bool full = false;         // an inserted mask part: its source is full value throughout
    unsigned fill = 0;
    std::size_t in_at = 0;     // offset in an input line (not for an inserted part)
    std::size_t out_at = 0;    // offset in an output line
};

// The set-up both operations share, up to the output size.
struct Setup {
    double t = 0;                 // the shear factor, negated for bottom-to-top images
    unsigned bins = 0;            // even; 0 for whole-pixel shifts
    bool xyzzy = false;
    std::uint32_t width = 0, height = 0;
    opkit::Layout in;             // the input's lines
    unsigned depths[QENG_HDR_MAX_PARTS] = {};  // per output part
    unsigned count = 0;           // output parts
    int mask_at = -1;             // the inserted mask part, or -1
    std::vector<Part> parts;      // per output part: bytes, kernel, fill, input offset
    QEngHeaderStruct* input = nullptr;
};

// Which twin: the x shear or the y shear (they differ in the inserted mask's depth and in
// the fill of image parts beside a mask).
enum class Axis { x, y };

// Binds the arguments, turns an angle into the tangent, checks the input and decides the
// output's parts and their fills: 1, or -1 with the refusal recorded.
int set_up(QEngState* st, QEngArgv argv, Axis axis, Setup& s);

// Copies the input header as the output header in headers[0], with the inserted mask part
// and width by height pixels, lays out its lines (the layout into out and each part's output
// offset into s.parts) and sizes its chunks: 1, or -1 with the refusal recorded.
int make_output(QEngState* st, Setup& s, QEngHeaderStruct** headers, std::uint32_t width, std::uint32_t height,
                opkit::Layout& out);

// Whole shift and fraction step of a row (x shear) or column (y shear) at distance e.
inline void shift_of(double e, unsigned bins, std::uint32_t& whole, unsigned& step) {
    if (bins > 0) {
        whole = std::uint32_t(e);
        const auto k = unsigned(double(bins) * (e - double(whole)));
        step = k < bins ? k : bins - 1;
    } else {
        whole = std::uint32_t(e + 0.5);
        step = 0;
    }
}

// A sample's share kept at fraction step k of bins: round((bins - k) v / bins), halves up.
inline unsigned weigh(unsigned v, unsigned k, unsigned bins) { return (bins / 2 + (bins - k) * v) / bins; }

template <class T>
T sample(const unsigned char* p, std::size_t j) {
    T v;
    std::memcpy(&v, p + j * sizeof(T), sizeof(T));
    return v;
}
template <class T>
void store(unsigned char* p, std::size_t j, unsigned v) {
    const T t = static_cast<T>(v);
    std::memcpy(p + j * sizeof(T), &t, sizeof(T));
}

}  // namespace shear
}  // namespace imgforge
