/* Skew estimate of a scanned 1-bit page: the angle by which its text lines slope, from a
 * coarse slope traced along the lower edges of black runs and a narrowing search that
 * scores candidate slopes by how strongly sampled row pairs along them differ.
 *
 * The raster: one channel, depth 1, byte order 0, frame 32. factor: 1, 2, 4, 8, 16 or 32
 * (every factor-th row pair is scored). *confidence receives 0 to 100, *angle the angle in
 * radians (negative when the lines descend to the right); the angle is set to 0 first.
 * Returns 0 (also when the page is too small or blank for a slope: angle and confidence
 * 0); 118 for a null raster, confidence or angle; the validity check's code (1000-1004);
 * 2 for another factor or one resolution 0 and the other not; 3 when the page is too
 * short for the fine search; 1 when memory runs out. Failures are reported through the
 * state with the source name "skew2". */
#ifndef IMGFORGE_IW_SKEW_H
#define IMGFORGE_IW_SKEW_H

#include <stdint.h>

#include "ipwstate.h"
#include "pixr.h"

#ifdef __cplusplus
extern "C" {
#endif

IPErrorCode iw_estimateSkew(IPWState *state, Pixr *raster, int32_t factor, int32_t *confidence,
                            float *angle);

/* The angle of the vector (x, y) from the positive x axis in 1/32768 turns (8192 is a right
 * angle), by a fixed-point series. 2 (angle 32769) when |x| or |y| passes 32767; 2 (angle
 * 0) for x = y = 0. */
IPErrorCode ipFixedAtan2(int32_t x, int32_t y, int32_t *angle);

#ifdef __cplusplus
}
#endif

#ifdef __cplusplus
namespace imgforge::skew {

// A 1-bit page held as rows of native 32-bit words, first pixel in the most significant
// bit, with frame blank pixels (a multiple of 32) on every side of width x height.
struct Frame {
    const unsigned char* origin;  // the first framed row
    int32_t width, height, frame, stride;
    bool ink_zero;  // ink is 0 (grey photometries): words are inverted as they are read
};

constexpr int kMaxSlopes = 100;
struct Scored {
    int32_t slope;
    uint64_t score;
};

// What the estimate found: the coarse stage's totals and displacement (rows per 1024
// pixels), and the fine stage's angle in 1/32768 turns (of the negated best displacement,
// so negative when lines descend to the right) and confidence.
struct Estimate {
    bool found = false;  // the coarse stage found a slope
    int32_t coarse = 0;
    int64_t h_count = 0, v_count = 0;
    int32_t units = 0, confidence = 0;
};

constexpr int too_short = 4;  // the page is too short for the fine search
// 0 (also without a coarse slope: found false); too_short; or ipFixedAtan2's failure.
// scored: room for kMaxSlopes evaluated displacements.
int estimate(const Frame& frame, int32_t factor, int32_t xres, int32_t yres, Scored* scored, Estimate* out);

}  // namespace imgforge::skew
#endif

#endif /* IMGFORGE_IW_SKEW_H */
