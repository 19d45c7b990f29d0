// Steps the adaptive binarizers of the "binarize" family share: the work image at about
// 100 dpi, the contrast mask of its local range, and the choice between two window
// candidates on the page itself. Each reports its own failures under "binarize".
#pragma once

#include "ipshared/i_utils.h"
#include "ipshared/i_vecrows.h"
#include "ipwstate.h"
#include "pixr.h"
#include "rect.h"

#include <cstdint>

namespace convpipe::ip::binarize {

// The family's error lines carry this name.
constexpr const char* module = "binarize";
constexpr std::int32_t frame = 32;
constexpr std::int32_t no_smoothing_bit = 0x4000;
// A measured threshold this high is not spread: it stays inside its own box.
constexpr std::int32_t spread_limit = 206;
// A page whose work median lies below this is dark: smoothed above 300 dpi.
constexpr std::int32_t dark_page_median = 170;

// Owners of a call's histogram and box list.
struct Counts {
    IPWState* st;
    std::uint32_t* h = nullptr;
    ~Counts() { state_free(st, AllocSet::general, h); }
};

struct Boxes {
    IPWState* st;
    Rect* head = nullptr;
    ~Boxes() { rectListDestroy(st, &head); }
};

// Whole dots per inch of a 16.16 resolution, rounded half up.
std::int32_t whole_dpi(std::int32_t res);

// The reduction to about 100 dpi for a working resolution r: 4 (two halvings), 3, 2 or 1.
std::int32_t work_factor(std::int32_t r);

// *work := source reduced by work_factor(r); for factor 1 *work stays null (the source is
// the work image).
IPErrorCode work_image(IPWState* st, Pixr* source, std::int32_t r, Pixr** work);

// *mask := where the inverted 2 x 2 range of the work image lies at or below the contrast
// threshold (raised toward the ceiling so that 4 % of the range lies below it).
IPErrorCode contrast_mask(IPWState* st, Pixr* work, std::int32_t ceiling, Pixr** mask);

// The dark-run tally of the window x, y, w, h of an 8-bit page body at levels lo and hi.
// The window must lie inside the framed area.
DarkRunTally dark_tally(const PixrBody& c, std::int32_t x, std::int32_t y, std::int32_t w,
                        std::int32_t h, std::int32_t lo, std::int32_t hi);

// lo or hi for a w x h window of tally t: lo when hi adds too many dark runs, or when the
// pixels at or below lo pass half the window (reach half with atHalf set).
std::int32_t choice_by_runs(const DarkRunTally& t, std::int32_t w, std::int32_t h,
                            std::int32_t lo, std::int32_t hi, bool atHalf);

// choice_by_runs of the window's dark_tally.
std::int32_t choose_on_page(const PixrBody& c, std::int32_t x, std::int32_t y, std::int32_t w,
                            std::int32_t h, std::int32_t lo, std::int32_t hi, bool atHalf);

// Smooths the n strip thresholds T of a band (-1: undefined) along it: runs of four or
// more within the tolerance (16 at depth 8, 1 at depth 4) take their mean, shorter runs
// and the strip ending a run become undefined, and undefined entries are filled from
// their neighbours (2^depth / 2 where there are none).
void smooth_strips(std::intptr_t* T, std::intptr_t n, std::intptr_t depth);

}  // namespace convpipe::ip::binarize
