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

// The block-range and conversion loops: plain ones (the conversion in SSE2 on x86), and
// AVX2 ones where the engine's vector unit is AVX2. Every set gives the same bytes.
struct Kernels {
    // out[c] = max - min of the 8 x 8 samples in columns 8c .. 8c + 7 of the 8 lines from
    // base, stride bytes apart, for c < blocks.
    void (*ranges)(const unsigned char* base, std::size_t stride, std::size_t blocks, unsigned char* out);
    // The same over the 16 lines from base halved both ways, sample (j, i) being
    // (s[2j][2i] + s[2j][2i + 1] + s[2j + 1][2i] + s[2j + 1][2i + 1] + 2) / 4.
    void (*halved_ranges)(const unsigned char* base, std::size_t stride, std::size_t blocks, unsigned char* out);
    // rgb_to_luma_chroma (the plain set's is that very function).
    void (*luma_chroma)(const unsigned char* r, const unsigned char* g, const unsigned char* b, unsigned char* y,
                        unsigned char* cb, unsigned char* cr, std::size_t n, bool fast);
};

// The kernels of this process's vector unit.
const Kernels& kernels();
// The plain kernels, whatever the unit.
const Kernels& plain_kernels();
// Every set this process can run, the plain one first and the chosen one last.
std::vector<const Kernels*> usable_kernels();

// The block ranges of every part, block row after block row, and the activity they give:
// 256 less the mean block range.
class Meter {
public:
    // parts: all parts of a scanline; line_bytes: every part line's bytes (the first part's).
    void setup(const Coding& coding, unsigned parts, std::size_t line_bytes, const Kernels& k = kernels());
    // Measures one block row of block_rows() scanlines, each the parts' lines one after the
    // other. RGB input is converted in scratch (as large as the block row; it may be rows
    // itself); rows is only read when it is not scratch.
    void measure(const unsigned char* rows, unsigned char* scratch);
    // The activity of the block rows measured so far (0 for a part without blocks).
    int activity(unsigned part) const;

private:
    void convert(const unsigned char* rows, unsigned char* out, unsigned lines) const;
    void count(unsigned part, std::size_t blocks);

    Coding coding_;
    const Kernels* kernels_ = nullptr;
    unsigned parts_ = 0;
    std::size_t line_bytes_ = 0, blocks_ = 0;
    std::uint64_t histogram_[4][256] = {};
    std::vector<unsigned char> ranges_;  // a block row's block ranges of one part
};

// The estimated compression ratio at quality (limited to 10..100) for the activities a[4].
double JPGEstimateRatio(const Coding& coding, const int* activities, int quality);

// The quality factor whose ratio (as a single-precision number) is nearest wanted; the
// smaller on a tie.
int quality_for_ratio(const Coding& coding, const int* activities, double wanted);

}  // namespace imgforge::toolkit::analysis::jpgestimator
