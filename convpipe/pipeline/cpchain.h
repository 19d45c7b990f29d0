// The page conversion chain: the operations a page goes through on its way into a
// rendition's sink (rotation, bit depth, scaling, segmentation, the writer), decided from
// the source page and the sink's attributes, set up as nodes over derived SIO pages, run
// from the first node to the writer and released.
#ifndef CONVPIPE_CPCHAIN_H
#define CONVPIPE_CPCHAIN_H

#include <cstdint>
#include <vector>

#include "pipeline/cprecords.h"
#include "pipeline/sio.h"

namespace convpipe::chain {

enum class OpKind : std::int32_t { rotate = 0, bit_depth = 1, scale = 2, segment = 3, writer = 4 };

struct Operation {
    OpKind kind = OpKind::writer;
    std::int32_t angle = 0;        // rotate
    std::int32_t target_bits = 0;  // bit depth: 1, 8 or 24
    double x_factor = 1, y_factor = 1;  // scale
    std::int32_t x_res = 0, y_res = 0, width = 0, height = 0;
};

// What a rendition asks of its pages beyond its sink's attributes.
struct Parameters {
    std::int32_t rotation = 0;
    std::int32_t width = 0, height = 0;  // 0 for none
    std::int32_t ocr = 0;
};

// The operations for a source page of these facts into a sink of these attributes, in
// chain order; the writer always ends it.
std::vector<Operation> operation_list(const SioRasterInfo& source, const SioAttributes& source_attr,
                                      const SioAttributes& sink_attr, const Parameters& p);

// A snapped width of a layered TIFF profile (subtype 3, 4 or 5).
std::int32_t profile_width(std::int32_t subtype, std::int32_t width);
// The snapped width when it is a paper width of the profile at x resolution x_res, else the
// paper width at that resolution nearest to width; a resolution without paper widths (and
// profile S, subtype 3, which has one) keeps the snapped width.
std::int32_t fitting_width(std::int32_t subtype, std::int32_t x_res, std::int32_t width, std::int32_t snapped);

// Converts one page into a sink through the operations decided for it. SIO codes: 0; 6
// when the chain needs segmentation (nothing is written); the failing node's code.
// *failed_step (optional) says which stage failed: 1 listing, 2 set-up, 3 run, 4 release.
std::int32_t convert_into(SioPage* page, SioSink* sink, const Parameters& p, int* failed_step = nullptr);

// Runs the operations given (the writer last) from the page into the sink, as
// convert_into runs the ones it decides. SIO codes, *failed_step as there.
std::int32_t run_operations(SioPage* page, SioSink* sink, const std::vector<Operation>& ops, std::int32_t ocr,
                            int* failed_step = nullptr);

// The page's raster as a node takes it: borrowed from a raster page, or flattened from a
// layered page into *owned (destroy with pixrDestroy). SIO codes.
std::int32_t page_raster(SioPage* page, Pixr** raster, Pixr** owned);

}  // namespace convpipe::chain

namespace convpipe::records {
// The CpResult of an SIO code, without logging it.
CpResult code_of_sio(std::int32_t sio);
// The page facts of cpQueryPage.
void fill_image_info(const SioRasterInfo& raster, const SioAttributes& attributes, cpImageInfo& info);
}  // namespace convpipe::records

extern "C" {
// Converts page into every rendition of list listID of its document (making each sink at
// the first page); repeats receive nothing. CpResult; failures kept under
// "priv_cpConvertPage".
CpResult priv_cpConvertPage(dpageKey* page, int32_t offset, int32_t listID);
}

#endif  // CONVPIPE_CPCHAIN_H
