// Binarizers judged on grey pages made from the corpus's bilevel scans by page_maker.py
// (degraded: blur, shading, noise; the scan is the truth): the black-pixel F-measure of
// one stays within 0.03 of another's, and its G4 size (tiffcp) within 1.15 of the scan's.
#pragma once

#include "raster_pixels.h"
#include "testsupport.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

namespace rastertest {

// A binarizer under judgement: source in, a new 1-bit raster out.
using Binarizer = std::function<IPErrorCode(IPWState*, Pixr*, Pixr**)>;

// A grey page made by page_maker.py: width and height (4 bytes each), then the pixels.
inline Pixr* read_grey_page(IPWState* st, const std::filesystem::path& file) {
    const std::vector<unsigned char> all = testsupport::read_file(file);
    int32_t wh[2] = {};
    // The 8-byte size header must be there before it is copied out; a shorter file gives null,
    // which the caller's fatal check catches.
    if (all.size() < 8) return nullptr;
    std::memcpy(wh, all.data(), 8);
    // The rest must be exactly one byte for each pixel, without row padding: a page of 1400 x 1400
    // needs 1,960,000 bytes after the header. This also catches a file cut short.
    if (all.size() - 8 != std::size_t(wh[0]) * std::size_t(wh[1])) return nullptr;
    return make_raster(st, wh[0], wh[1], 8, std::vector<unsigned char>(all.begin() + 8, all.end()), 300);
}

// For each scan the maker writes a grey page and its truth, both binarizers run on the same page,
// and the maker scores each result. The fatal checks end this function, not the test that calls
// it.
inline void expect_quality_beside(IPWState* st, const Binarizer& ours, const Binarizer& reference,
                                  const char* reference_name) {
    testsupport::TempDir dir;
    const std::string maker = (testsupport::source_dir() / "tests/convpipe/suppliers/voveru/page_maker.py").string();
    struct Scan { const char* file; const char* crop; };
    for (const Scan& sc : {Scan{"feyn.tif", "200 300 1400 1400"}, Scan{"pageseg1.tif", "100 100 1500 1500"},
                           Scan{"scots-frag.tif", "300 300 1400 1400"}}) {
        SCOPED_TRACE(sc.file);
        // These names are reused for each scan, so a round overwrites the files of the one before.
        const auto grey = dir / "grey.page", truth = dir / "truth.bin";
        ASSERT_EQ(testsupport::run(testsupport::python() + " " + maker + " degrade " +
                                   (testsupport::corpus_dir() / sc.file).string() + " 7 " + grey.string() +
                                   " " + truth.string() + " " + sc.crop),
                  0);
        Pixr* src = read_grey_page(st, grey);
        ASSERT_NE(src, nullptr);
        double f[2] = {};
        std::uintmax_t g4[3] = {};
        // Index 0 is the binarizer under judgement, index 1 the reference.
        for (int k = 0; k < 2; ++k) {
            Pixr* out = nullptr;
            ASSERT_EQ((k == 0 ? ours : reference)(st, src, &out), 0);
            const auto bin = dir / ("ours" + std::to_string(k) + ".bin");
            testsupport::write_file(bin, pixels(out->u.body));
            std::string line;
            ASSERT_EQ(testsupport::run(testsupport::python() + " " + maker + " judge " + truth.string() + " " +
                                           std::to_string(out->u.body.width) + " " +
                                           std::to_string(out->u.body.height) + " " + bin.string() + " " +
                                           grey.string(),
                                       &line),
                      0);
            // The judge prints the F-measure as the first thing on its output.
            std::istringstream(line) >> f[k];
            pixrDestroy(st, &out);
            // The .tif read here is written by the judge step, so the judge has to run first.
            ASSERT_EQ(testsupport::run("tiffcp -c g4 " + bin.string() + ".tif " + bin.string() + ".g4.tif"), 0);
            g4[k] = std::filesystem::file_size(bin.string() + ".g4.tif");
        }
        // The truth goes through the same tool and compression, so the sizes compare like with
        // like.
        ASSERT_EQ(testsupport::run("tiffcp -c g4 " + truth.string() + ".tif " + truth.string() + ".g4.tif"), 0);
        g4[2] = std::filesystem::file_size(truth.string() + ".g4.tif");
        // If the reference scores 0.95, ours must reach 0.92; scoring higher than the reference is
        // fine.
        EXPECT_GE(f[0], f[1] - 0.03) << "against " << f[1];
        // For a truth of 40,000 bytes the limit is 46,000. Speckle left on the page costs G4 many
        // extra bytes even where the F-measure hardly moves.
        EXPECT_LE(double(g4[0]), 1.15 * double(g4[2])) << g4[0] << " against " << g4[2];
        std::cout << sc.file << ": F " << f[0] << " (" << reference_name << " " << f[1] << "), G4 " << g4[0]
                  << " against " << g4[2] << " bytes\n";
        pixrDestroy(st, &src);
    }
}

}  // namespace rastertest
