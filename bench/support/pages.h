// Deterministic synthetic pages for benchmarks: the same bytes on every run.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace benchsupport {

// A 1-bit page, rows packed most significant bit first, each row padded to bytes_per_row.
struct BilevelPage {
    std::string name;
    int width = 0, height = 0;
    std::size_t bytes_per_row = 0;
    std::vector<std::uint8_t> bits;  // 1 = black
    std::size_t bytes() const { return bits.size(); }
};

// A 300 dpi A4 text-like page (2480 x 3508): lines of word-shaped blobs on white, named
// "a4_text".
const BilevelPage& a4_text_page_300dpi();

// The bilevel sample scans of the corpus (feyn, pageseg1, scots-frag, witten) as libtiff
// reads them, named by file; those missing, or all without a corpus, are left out.
const std::vector<BilevelPage>& sample_scan_pages();

// Two noisy A4 pages of the tests' glyph generator (DejaVu glyphs as a 300 dpi scanner
// sees them), named "glyphs1" and "glyphs2"; aborts when the generator cannot run.
const std::vector<BilevelPage>& glyph_a4_pages();

// A page with its rows also as 32-bit words, first pixel in the most significant bit: the
// row layout of the JBIG2 library's coders.
struct WordPage : BilevelPage {
    std::vector<std::uint32_t> words;
    int wpr() const { return (width + 31) / 32; }
    int stride() const { return int(bytes_per_row); }
};

// A bilevel page with its word rows added.
WordPage word_page(const BilevelPage& page);

// The A4 text page, then the sample scans, with their word rows: the pages the JBIG2
// coders' benchmarks run on.
const std::vector<WordPage>& word_bench_pages();

// An 8-bit grey A4 page at 300 dpi: smooth gradients with text-like dark strokes.
struct GreyPage {
    int width = 0, height = 0;
    std::vector<std::uint8_t> pixels;
};
const GreyPage& a4_grey_page_300dpi();

// The grey page in colour: part c of pixel i is its grey value plus c * 61 * (i % 5),
// modulo 256; pixel-interleaved (RGB RGB ...) and planar (per line the R, G and B planes).
struct ColourPage {
    int width = 0, height = 0;
    std::vector<std::uint8_t> pixel, planes;
};
const ColourPage& a4_colour_page_300dpi();

}  // namespace benchsupport
