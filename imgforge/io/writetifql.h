// The layered TIFF writer's per-image record and its profile checks, shared by the
// writetifql operation (writetifql.cpp) and the checks (tiffql_checks.cpp).
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "io/fxjob.h"
#include "io/rw_pattern.h"
#include "qeng_state.h"

namespace imgforge::io::tiffql {

// One image of a page as the writer writes it: what the job says of it, where its rows
// come from and how they are coded.
struct WImage {
    int slot = 0;              // layer slot (0 lower or single, 1 mask, 2 upper, ...)
    int imageNumber = 0;       // within the layer
    int width = 0, height = 0, bits = 8, samples = 1;
    int colorSpace = 0;        // QEngColor of the source
    int interleave = 0;        // of the source header
    int maskParts = 0;
    int xres = 0, yres = 0, resUnit = 2;
    int x = 0, y = 0;          // position on the page in pixels
    bool positioned = false;
    int photometric = 0;
    int compression = 0;       // fxjob::Compression, or 34714 (hints deflate)
    int fillOrder = 1;
    int orientation = 1;
    int flags = 0;
    int jpegQuality = -1, jpegVisual = -1, jpegOptimize = 0, binaryHint = 0;
    int chroma[2] = {0, 0};
    int newSubfileType = 2;
    int pageIndex = 0, totalPages = 1;
    bool hasDecode = false;
    int decode[12] = {};
    std::vector<int> stripRows;  // row counts of the strips; empty: one strip
    int baseSamples = 0;         // a base colour: no data
    int baseSpace = 0;
    double base[4] = {0, 0, 0, 0};
    std::string source;          // file, or empty for the input or a base colour
    bool fromInput = false;
    HeaderPtr header;            // the source's header (a copy)
    std::vector<unsigned char> rows;  // the source's rows once read (job pages)
    std::size_t firstRow = 0;    // of a band within rows
    // The hints plane split off the source's omega part: one 8-bit (or, with the binary
    // hint, 1-bit) sample, coded MMR or deflate (34714), written in a hints IFD with the
    // dictionary text.
    std::unique_ptr<WImage> hints;
    std::string dictionary;
};

// Results of the checks: 1 accepted; otherwise an error code (the image check prints its
// refusals, the page checks record theirs on the state).
int __CheckResAndWidth(int xres, int yres, int profile, int width);
int __CheckIIAndCoder(WImage& img, const fxjob::FxJob& job, int layer);
int __CheckProfileSPg(fxjob::FxJob& job, WImage& img, QEngState* st);
int __CheckProfileFPg(fxjob::FxJob& job, WImage& img, QEngState* st, bool min_is_white);
int __CheckProfileCPg(fxjob::FxJob& job, WImage& img, QEngState* st);
// A page of files in profile M or QLTIFF M: the images by slot (null: none); bands of the
// lower and upper images are made here from their job layers' strip counts.
int __CheckProfileMPg(fxjob::FxJob& job, std::vector<std::vector<std::unique_ptr<WImage>>>& slots, int page,
                      QEngState* st);
// A page definition in profile M or QLTIFF M: the images by slot, the mask already one
// image of one strip per band.
int __CheckProfileM2Pg(fxjob::FxJob& job, std::vector<std::vector<std::unique_ptr<WImage>>>& slots, int page,
                       QEngState* st);
// The CEF rules for one page; big_endian: the file's byte order.
int __CheckCEF(const std::vector<std::vector<std::unique_ptr<WImage>>>& slots, bool big_endian, QEngState* st);

// Photometric of a source colour space: 1, 2, 8, 100, 10, 11; -1 for any other.
int photometric_of(int color);

// Cuts the layer's one image into band images of the given row counts (the last one
// repeats); the first band keeps the source rows. y positions (page pixels, page_yres per
// unit) grow by the rows above. -1 for empty or bad counts or no memory.
int split_bands(std::vector<std::unique_ptr<WImage>>& layer, const std::vector<int>& counts, int page_yres);

// Starts the image's coder on its header and ends it again: 1, or the coder's code with
// why set (writetifql.cpp).
int probe_coder(const WImage& img, const fxjob::FxJob& job, std::string& why);

}  // namespace imgforge::io::tiffql
