// The JPEG quality estimator's measure and tables, for the operation, its tests and its
// benchmark.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace imgforge::toolkit::analysis::jpgestimator {

constexpr int min_quality = 10, max_quality = 100;
constexpr int luminance_first = 140, luminance_columns = 100;
constexpr int chrominance_first = 220, chrominance_columns = 40;

// Table entries by quality factor and activity, the activity limited to the table's columns.
int luminance_entry(int quality, int activity);
int chrominance_entry(int quality, int activity);

// How the image is coded and measured.
struct Coding {
    unsigned image_parts = 1;  // 1, 3 or 4
    bool fast = false;         // only part 0 measured; colour images take the fast formula
    bool subsampled = false;   // chroma halved both ways (never with fast or one part)
    bool chrominance = false;  // a one-part image estimated with the chrominance table
    bool luma_chroma = false;  // coded as luminance and two chroma parts
    bool rgb = false;          // RGB input, converted before it is measured (three parts or more)
};

// RGB to Y = round(0.3 R + 0.586 G + 0.114 B) and, unless fast, the low 8 bits of
// round(0.886 B - 0.586 G - 0.3 R) and round(0.7 R - 0.586 G - 0.114 B) (rounding adds 0.5
// and truncates toward zero), for n pixels, exactly as the formulas compute in doubles.
// The outputs may be the inputs.
void rgb_to_luma_chroma(const unsigned char* r, const unsigned char* g, const unsigned char* b, unsigned char* y,
                        unsigned char* cb, unsigned char* cr, std::size_t n, bool fast);

// Block-row height: 16 rows when the chroma is halved, else 8.
inline unsigned block_rows(const Coding& c) { return c.subsampled ? 16u : 8u; }

// The block ranges of every part, block row after block row, and the activity they give:
// 256 less the mean block range.
class Meter {
public:
    // parts: all parts of a scanline; line_bytes: every part line's bytes (the first part's).
    void setup(const Coding& coding, unsigned parts, std::size_t line_bytes);
    // Measures one block row of block_rows() scanlines, each the parts' lines one after the
    // other. RGB input is converted and halved chroma made in scratch (as large as the block
    // row; it may be rows itself); rows is only read when it is not scratch.
    void measure(const unsigned char* rows, unsigned char* scratch);
    int activity(unsigned part) const { return part < 4 ? activity_[part] : 0; }

private:
    void convert(const unsigned char* rows, unsigned char* out, unsigned lines) const;
    void ranges(const unsigned char* rows, unsigned part, unsigned first_line, std::size_t blocks);
    void halve(const unsigned char* rows, unsigned char* to, unsigned part) const;
    void update_activities();

    Coding coding_;
    unsigned parts_ = 0;
    std::size_t line_bytes_ = 0, blocks_ = 0;
    std::uint64_t histogram_[4][256] = {};
    int activity_[4] = {};
    std::vector<unsigned char> low_, high_;  // a block row's column extremes
};

// The estimated compression ratio at quality (limited to 10..100) for the activities a[4].
double JPGEstimateRatio(const Coding& coding, const int* activities, int quality);

// The quality factor whose ratio (as a single-precision number) is nearest wanted; the
// smaller on a tie.
int quality_for_ratio(const Coding& coding, const int* activities, double wanted);

}  // namespace imgforge::toolkit::analysis::jpgestimator
