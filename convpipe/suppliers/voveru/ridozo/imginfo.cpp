// Measures of 1-bit pages and regions: text direction and orientation from closing
// ladders and stroke-end ink, framed rectangles from border-strip coverage, and component
// colours sampled along thinned strokes with their grouping into clusters.
#include "pixr_imginfo.h"

#include "morph7.h"
#include "pixr_components.h"
#include "pixr_holder.h"
#include "pixr_logic.h"
#include "pixr_morph.h"
#include "pixr_ops.h"
#include "pixr_pageops.h"
#include "pixr_rasterop.h"
#include "pixr_runstats.h"

#include "ipshared/i_utils.h"

#include <algorithm>
#include <cstdlib>
#include <new>
#include <vector>

namespace {

using convpipe::ip::AllocSet;
using convpipe::ip::PredefinedRefs;
using convpipe::ip::page_dpi;
using convpipe::ip::RasterHolder;
using convpipe::ip::state_calloc;
using convpipe::ip::state_free;
using convpipe::ip::state_yield;

constexpr const char* module = "imginfo";
#define INFO_FAIL(code) IPW_FAIL_IN(st, module, (code))
constexpr int32_t frame = 32;

IPErrorCode check_page(IPWState* st, Pixr* r) {
    return pixrValidate(st, r, PIXR_BYTE_ORDER_0, PIXR_DEPTH_1, PIXR_CHANNELS_1 | PIXR_CHANNELS_3,
                        PIXR_FRAME_32);
}

// ---- Direction and orientation ----

// The work page of both orientation routines and what they measure on it.
struct Work {
    // `page` is the cleaned page that the measurements read, and `scratch` takes the result of
    // each morphological step, so its content is valid only until the next step. `base` is the ink
    // count of `page`, against which the ladders judge growth.
    RasterHolder page, scratch;
    int64_t base = 0;
    explicit Work(IPWState* st) : page{st}, scratch{st} {}
};

IPErrorCode count(IPWState* st, Pixr* r, int64_t* n) { return pixrCountOnPixels(st, r, n); }

// The page (halved with threshold 2 above 100 dpi) rid of the solid areas a 5 x 5 square
// fits into: pictures and thick bars would outweigh the strokes.
IPErrorCode prepare(IPWState* st, Pixr* raster, const PredefinedRefs& refs, Work* w) {
    Pixr* page = nullptr;
    if (const IPErrorCode rc = pixrGetReferenceChannel(st, raster, &page)) return rc;
    if (page_dpi(page->u.body) > 100) {
        if (const IPErrorCode rc = pixrReduceRankCascade(st, page, 2, 0, 0, 0, &w->page.r)) return rc;
    } else if (const IPErrorCode rc = pixrCopyAddFrame(st, page, &w->page.r)) {
        return rc;
    }
    if (const IPErrorCode rc = pixrCreateLike(st, w->page.r, &w->scratch.r)) return rc;
    // Opening by the square keeps just the areas it fits into; taking that result away from the
    // page leaves the thin strokes. The base count must come after this, since the ladders close
    // the cleaned page.
    Strel* square = nullptr;
    if (const IPErrorCode rc = refs.lookup(43, &square)) return rc;
    if (const IPErrorCode rc = pixrOpen(st, w->page.r, square, &w->scratch.r)) return rc;
    if (const IPErrorCode rc = pixrLogicOp(st, w->scratch.r, LOGIC_ANDNOT, w->page.r)) return rc;
    return count(st, w->page.r, &w->base);
}

// Where a ladder stopped: the number of the bar, from 1 to 4, and the ink count after closing by
// it.
struct Rung {
    int32_t step = 0;
    int64_t count = 0;
};

// Closes the work page by ever longer bars until the count grows by a fifth.
IPErrorCode ladder(IPWState* st, const PredefinedRefs& refs, Work* w, const int32_t (&bars)[4], Rung* out) {
    for (int32_t k = 0; k < 4; ++k) {
        Strel* bar = nullptr;
        if (const IPErrorCode rc = refs.lookup(bars[k], &bar)) return rc;
        if (const IPErrorCode rc = pixrClose(st, w->page.r, bar, &w->scratch.r)) return rc;
        if (const IPErrorCode rc = count(st, w->scratch.r, &out->count)) return rc;
        out->step = k + 1;
        // Closing fills the gaps between neighbouring strokes, so the ink grows early along the
        // axis where they stand close together. With a base of 1000 the ladder stops at the first
        // count of 1200 or more; if no bar gets there, step stays 4 with the count of the last
        // bar.
        if (static_cast<double>(out->count) >= 1.2 * static_cast<double>(w->base)) break;
    }
    return IPS_OK;
}

constexpr int32_t across_bars[4] = {3, 7, 11, 15};
constexpr int32_t down_bars[4] = {4, 8, 12, 16};

// Runs both ladders (yielding between stages); *across is true when lines run across.
IPErrorCode direction(IPWState* st, Pixr* raster, const PredefinedRefs& refs, Work* w, bool* across) {
    if (const IPErrorCode rc = prepare(st, raster, refs, w)) return rc;
    // A non-zero answer from the yield ends the work and is passed up as the return code; the
    // holders in Work are released on the way out.
    if (const int answer = state_yield(st)) return answer;
    // The axis that reaches the growth with the shorter bar wins; on the same rung the larger
    // growth decides, and a complete tie counts as not across. With base 1000, across counts of
    // 1100 and 1250 stop at step 2, down counts of 1050, 1100 and 1210 at step 3, so the lines run
    // across.
    Rung h, v;
    if (const IPErrorCode rc = ladder(st, refs, w, across_bars, &h)) return rc;
    if (const int answer = state_yield(st)) return answer;
    if (const IPErrorCode rc = ladder(st, refs, w, down_bars, &v)) return rc;
    if (const int answer = state_yield(st)) return answer;
    *across = h.step < v.step || (h.step == v.step && v.count - w->base < h.count - w->base);
    return IPS_OK;
}

// The ink at both ends of the strokes along one axis: the page opened by the 5-long bar
// along it and dilated by the 5-long bar across, then the first two and the last two
// pixels of every run of that map, each ANDed with the page and counted.
IPErrorCode stroke_ends(IPWState* st, const PredefinedRefs& refs, Work* w, bool across, int64_t* first,
                        int64_t* last) {
    // The two bars swap roles with the direction: one finds strokes along the axis, the other
    // thickens them at right angles to it.
    Strel *along = nullptr, *thick = nullptr;
    if (const IPErrorCode rc = refs.lookup(across ? 7 : 8, &along)) return rc;
    if (const IPErrorCode rc = refs.lookup(across ? 8 : 7, &thick)) return rc;
    Pixr* page = w->page.r;
    RasterHolder map{st}, ends{st};
    if (const IPErrorCode rc = pixrOpen(st, page, along, &w->scratch.r)) return rc;
    if (const IPErrorCode rc = pixrDilate(st, w->scratch.r, thick, &map.r)) return rc;
    // The map is needed unchanged as the source of both shifted operations below, while `ends` and
    // `map` are each cut down in place; hence the copy in scratch.
    if (const IPErrorCode rc = pixrLogicOp(st, map.r, LOGIC_COPY, w->scratch.r)) return rc;
    if (const IPErrorCode rc = pixrCopy(st, map.r, &ends.r)) return rc;
    const int32_t width = page->u.body.width, height = page->u.body.height;
    // For a run covering 10 to 20 and a shift of 2, the first operation clears 12 to 22 and leaves
    // 10 and 11, the second clears 8 to 18 and leaves 19 and 20. The size test keeps the shifted
    // area from being empty or negative.
    const int32_t dx = across ? 2 : 0, dy = across ? 0 : 2;
    // First ends: clear where the map is set 2 before; last ends: where it is set 2 after.
    if (width > dx && height > dy) {
        if (const IPErrorCode rc = pixrRasterOp(st, 0, 0, w->scratch.r, RASTEROP_NOT_SRC_AND_DST, dx, dy,
                                                width - dx, height - dy, ends.r))
            return rc;
        if (const IPErrorCode rc = pixrRasterOp(st, dx, dy, w->scratch.r, RASTEROP_NOT_SRC_AND_DST, 0, 0,
                                                width - dx, height - dy, map.r))
            return rc;
    }
    if (const IPErrorCode rc = pixrLogicOp(st, page, LOGIC_AND, ends.r)) return rc;
    if (const IPErrorCode rc = count(st, ends.r, first)) return rc;
    if (const IPErrorCode rc = pixrLogicOp(st, page, LOGIC_AND, map.r)) return rc;
    return count(st, map.r, last);
}

// Both orientation routines: the direction, then which way up when `upright` is asked.
IPErrorCode orientation(IPWState* st, Pixr* raster, bool upright, int32_t* angle) {
    if (!angle) return INFO_FAIL(IPW_NULL_POINTER);
    if (const IPErrorCode rc = check_page(st, raster)) return INFO_FAIL(rc);
    // The list has to cover all the elements that the later stages look up: the four bars of each
    // ladder, the square of prepare, and 7 and 8 again for stroke_ends. A new lookup needs its
    // number added here.
    const PredefinedRefs refs(st, {3, 4, 7, 8, 11, 12, 15, 16, 43});
    if (const IPErrorCode rc = refs.status()) return INFO_FAIL(rc);
    Work w(st);
    bool across = false;
    if (const IPErrorCode rc = direction(st, raster, refs, &w, &across)) return INFO_FAIL(rc);
    if (!upright) {
        *angle = across ? 0 : 90;
        return IPS_OK;
    }
    // More ink at the first ends than at the last means upright along the found axis, giving 0 or
    // 90. Otherwise, a tie included, the answer is the opposite way up, 180 or 270.
    int64_t first = 0, last = 0;
    if (const IPErrorCode rc = stroke_ends(st, refs, &w, across, &first, &last)) return INFO_FAIL(rc);
    *angle = across ? (last < first ? 0 : 180) : (last < first ? 90 : 270);
    return IPS_OK;
}

// ---- Framed regions ----

IPErrorCode strip_coverage(IPWState* st, Pixr* raster, int32_t x, int32_t y, int32_t w, int32_t h,
                           int32_t gap, int32_t* out) {
    if (!out) return INFO_FAIL(IPW_NULL_POINTER);
    if (const IPErrorCode rc = check_page(st, raster)) return INFO_FAIL(rc);
    Pixr* page = nullptr;
    if (const IPErrorCode rc = pixrGetReferenceChannel(st, raster, &page)) return INFO_FAIL(rc);
    const PixrBody& b = page->u.body;
    // The limits are written as x > width - w rather than x + w > width, so that large arguments
    // cannot overflow the sum. w and h are tested first, which makes the subtraction harmless.
    if (w <= 0 || h <= 0 || gap < 1 || x < 0 || y < 0 || x > b.width - w || y > b.height - h)
        return INFO_FAIL(IPS_BAD_PARAMETER);
    // The strip is worked on in a copy, because the run filter changes it and the page must stay
    // as it is.
    RasterHolder strip{st};
    if (const IPErrorCode rc = pixrCreateSimple(st, w, h, 1, b.xResolution, b.yResolution, frame, &strip.r))
        return INFO_FAIL(rc);
    if (const IPErrorCode rc = pixrRasterOp(st, x, y, page, RASTEROP_SRC, 0, 0, w, h, strip.r))
        return INFO_FAIL(rc);
    // Gaps shorter than the strip's depth are filled: a line holding ink becomes full.
    const IPErrorCode rc = w == gap ? pixrRunFilterHorizontal(st, nullptr, strip.r, 0, 1, gap, 10000, 0, &strip.r)
                                    : pixrRunFilterVertical(st, nullptr, strip.r, 0, 1, gap, 10000, 0, &strip.r);
    if (rc) return INFO_FAIL(rc);
    int64_t n = 0;
    // After the filling, a line across the strip that holds ink counts `gap` pixels, so dividing
    // by gap gives the number of such lines. A strip 200 wide and 10 deep with ink in 150 of its
    // columns counts 1500 pixels, and the result is 150.
    if (const IPErrorCode rc2 = count(st, strip.r, &n)) return INFO_FAIL(rc2);
    *out = static_cast<int32_t>(n / gap);
    return IPS_OK;
}

IPErrorCode region_density(IPWState* st, Pixr* raster, Pixr* second, const Rect* rect, int32_t threshold,
                           int32_t* framed) {
    if (!framed) return INFO_FAIL(IPW_NULL_POINTER);
    if (const IPErrorCode rc = check_page(st, raster)) return INFO_FAIL(rc);
    if (second)
        if (const IPErrorCode rc = check_page(st, second)) return INFO_FAIL(rc);
    Pixr* page = nullptr;
    if (const IPErrorCode rc = pixrGetReferenceChannel(st, raster, &page)) return INFO_FAIL(rc);
    const PixrBody& b = page->u.body;
    const int32_t x = rect ? rect->x : 0, y = rect ? rect->y : 0;
    const int32_t w = rect ? rect->width : b.width, h = rect ? rect->height : b.height;
    // An empty or outside rectangle has no border to measure.
    if (w <= 0 || h <= 0 || x < 0 || y < 0 || x > b.width - w || y > b.height - h)
        return INFO_FAIL(IPS_BAD_PARAMETER);
    // The border strips are a tenth of the side deep, but at least one pixel, so that a small
    // rectangle still has strips to measure.
    const int32_t gw = std::max(w / 10, 1), gh = std::max(h / 10, 1);
    // `gap` is the depth of the strip. strip_coverage compares it with the width to tell upright
    // strips from level ones, so it must equal the short side.
    struct Strip { int32_t x, y, w, h, gap; };
    const Strip strips[4] = {{x, y, w, gh, gh}, {x, y, gw, h, gw}, {x + w - gw, y, gw, h, gw},
                             {x, y + h - gh, w, gh, gh}};
    int64_t sum = 0;
    for (const Strip& s : strips) {
        int32_t n = 0;
        if (const IPErrorCode rc = strip_coverage(st, page, s.x, s.y, s.w, s.h, s.gap, &n)) return INFO_FAIL(rc);
        sum += n;
    }
    // The four strips have 2 * (w + h) lines in all, so this is the percentage of border lines
    // holding ink, rounded down, and it must exceed the threshold. For 200 x 100 the divisor is
    // 600; a sum of 540 gives 90, which passes a threshold of 80 but not one of 90.
    int32_t answer = threshold < sum * 100 / (2 * (int64_t{w} + h)) ? 1 : 0;
    // A framed answer is withdrawn when the second page is too full inside the frame. The inner
    // rectangle starts two strip depths in from each side, and strips of one pixel are too thin to
    // tell border from inside. For 200 x 100 it is 120 x 60, and more than 7200 / 3 = 2400 pixels
    // turn the answer to 0.
    if (second && answer && gw > 1 && gh > 1) {
        Pixr* inner_page = nullptr;
        if (const IPErrorCode rc = pixrGetReferenceChannel(st, second, &inner_page)) return INFO_FAIL(rc);
        Rect inner{};
        inner.x = x + 2 * gw;
        inner.y = y + 2 * gh;
        inner.width = w - 4 * gw;
        inner.height = h - 4 * gh;
        int64_t n = 0;
        if (const IPErrorCode rc = pixrCountOnPixelsInRect(st, inner_page, &inner, &n)) return INFO_FAIL(rc);
        if (int64_t{inner.width} * inner.height / 3 < n) answer = 0;
    }
    *framed = answer;
    return IPS_OK;
}

// ---- Component colours ----

// Frees a singly linked list of records, each after release(record) frees what it owns.
template <class T, class Release>
void free_list(IPWState* st, T* r, Release release) {
    while (r) {
        // The link is read before the record is freed, and release runs while the record is still
        // whole.
        T* next = r->next;
        release(r);
        state_free(st, AllocSet::general, r);
        r = next;
    }
}

void free_runs(IPWState* st, ComponentRun* r) {
    free_list(st, r, [](ComponentRun*) {});
}

void free_colours(IPWState* st, ComponentColour* c) {
    free_list(st, c, [st](ComponentColour* r) { free_runs(st, r->runs); });
}

void free_clusters(IPWState* st, ColourCluster* c) {
    free_list(st, c, [st](ColourCluster* r) { free_colours(st, r->members); });
}

// A one-channel raster returns its own body for whatever k is asked, so callers can loop over
// channels without a special case.
const PixrBody& channel(const Pixr* r, int k) {
    return r->channelCount == 1 ? r->u.body : r->u.channels[k]->u.body;
}

// An 8-bit sample in the library's word order, framed coordinates.
uint8_t sample8(const PixrBody& b, int32_t fx, int32_t fy) {
    // The bytes of each 32-bit word are stored in reverse order, so column 32 is found at byte 32
    // ^ 3 = 35. Coordinates include the frame, as framedOrigin points at its corner.
    return b.framedOrigin[static_cast<std::ptrdiff_t>(fy) * b.stride + (fx ^ 3)];
}

// Makes one record for a component: it copies the runs, averages the colour between the outermost
// thinned pixels of each run, and links the record into the client's list. The record belongs to
// this function until it is linked at the end, so each failure before that frees it together with
// its runs.
int sample_component(IPWState* st, ComponentColourClient* s, int32_t x, int32_t y, int32_t w, int32_t h, int32_t run_count,
                     const CCRun* runs) {
    auto* rec = static_cast<ComponentColour*>(state_calloc(st, AllocSet::general, 1, sizeof(ComponentColour)));
    if (!rec) return INFO_FAIL(IPS_NO_MEMORY);
    rec->x = x;
    rec->y = y;
    rec->width = w;
    rec->height = h;
    // The component arrives in framed coordinates. x, y and the copied runs stay framed, while
    // bottomRow and firstRunStart are converted to page coordinates.
    rec->bottomRow = y + h - 1 - frame;
    rec->firstRunStart = runs ? runs->start - frame : 0;
    const int channels = s->colour->channelCount == 3 ? 3 : 1;
    const PixrBody& thin = s->thinned->u.body;
    uint64_t sums[3] = {0, 0, 0};
    uint64_t samples = 0;
    // Appending through a pointer to the last link keeps the runs in the order they arrive,
    // without walking the list again.
    ComponentRun** tail = &rec->runs;
    // Runs carry no row here, so the row is worked out from their order: bottom row first and,
    // within a row, from right to left.
    int32_t row = y + h - 1, prev_start = 0;
    bool first = true;
    int32_t left = run_count;
    for (const CCRun* r = runs; r && left > 0; r = r->next, --left) {
        // A run further left with a gap before it belongs to the same row; one that reaches the
        // previous start, or ends just before it, opens the row above. With a previous start of
        // 40, an end of 35 stays in the row and an end of 39 moves up. Connected rows must touch,
        // so the first run of the row above cannot end further left than that.
        if (!first && r->end >= prev_start - 1) --row;
        first = false;
        prev_start = r->start;
        auto* node = static_cast<ComponentRun*>(state_calloc(st, AllocSet::general, 1, sizeof(ComponentRun)));
        if (!node) {
            free_runs(st, rec->runs);
            state_free(st, AllocSet::general, rec);
            return INFO_FAIL(IPS_NO_MEMORY);
        }
        node->start = r->start;
        node->end = r->end;
        *tail = node;
        tail = &node->next;
        // Runs that are skipped for sampling, here or below, have already been copied into the
        // record, so the run list stays complete.
        if (row < 0 || row >= thin.height + 2 * frame) continue;
        const auto* words = reinterpret_cast<const uint32_t*>(thin.framedOrigin + static_cast<std::ptrdiff_t>(row) * thin.stride);
        int32_t lo = 0, hi = 0;
        // The run is narrowed to the outermost thinned pixels in it, which keeps the sampling away
        // from the blended edges of a stroke. A non-zero return means the run has none and adds no
        // samples.
        if (ipFindNextOnPixel(st, words, r->end, r->start, &lo) != 0) continue;
        if (ipFindPrevOnPixel(st, words, r->start, r->end, &hi) != 0) continue;
        if (lo > hi) continue;
        for (int k = 0; k < channels; ++k) {
            const PixrBody& c = channel(s->colour, k);
            // All pixels from lo to hi are summed, not just the thinned ones between them, which
            // is why the sample count grows by hi - lo + 1.
            for (int32_t fx = lo; fx <= hi; ++fx) sums[k] += sample8(c, fx, row);
        }
        samples += static_cast<uint64_t>(hi - lo + 1);
    }
    rec->sampleCount = static_cast<uint32_t>(samples);
    if (samples > 0) {
        // With one channel the same mean is written to all three entries, so the grouping can
        // compare records without knowing the channel count. A one-channel component without
        // samples keeps means of 0 and stays in the list.
        for (int k = 0; k < 3; ++k) rec->mean[k] = static_cast<uint8_t>(sums[channels == 3 ? k : 0] / samples);
    } else if (channels == 3) {
        // A colour mean cannot be made up: the walk ends here.
        free_runs(st, rec->runs);
        state_free(st, AllocSet::general, rec);
        return INFO_FAIL(IPS_BAD_PARAMETER);
    }
    // Linking at the head means that the finished list runs from the last component found to the
    // first.
    rec->next = s->head;
    s->head = rec;
    return IPS_OK;
}

IPErrorCode component_colours(IPWState* st, Pixr* mask, Pixr* colour, int32_t conn, int32_t min_w,
                              int32_t min_h, ComponentColour** list) {
    if (!list) return INFO_FAIL(IPW_NULL_POINTER);
    if (*list) return INFO_FAIL(IPW_EXPECTED_NULL);
    if (const IPErrorCode rc = convpipe::ip::check_bilevel(st, mask)) return INFO_FAIL(rc);
    if (const IPErrorCode rc = pixrValidate(st, colour, PIXR_BYTE_ORDER_0, PIXR_DEPTH_8,
                                            PIXR_CHANNELS_1 | PIXR_CHANNELS_3, PIXR_FRAME_32))
        return INFO_FAIL(rc);
    if (conn < 0 || conn > 1) return INFO_FAIL(IPS_BAD_PARAMETER);
    // Samples are taken from the colour planes at mask coordinates, so each plane must be at least
    // as large as the mask.
    for (int k = 0; k < (colour->channelCount == 3 ? 3 : 1); ++k)
        if (channel(colour, k).width < mask->u.body.width || channel(colour, k).height < mask->u.body.height)
            return INFO_FAIL(IPS_BAD_PARAMETER);
    RasterHolder thin{st};
    if (const IPErrorCode rc = pixrThinPass(st, mask, &thin.r)) return INFO_FAIL(rc);
    // The client lends the callback the colour raster and the thinned mask, and gathers the
    // records. The thinned mask is released on return; the records keep no pointer to it.
    ComponentColourClient s{colour, thin.r, nullptr};
    int stopped = 0;
    const IPErrorCode rc = pixrForEachComponent(st, mask, min_w, min_h, conn, &s, pixrSampleComponentColour, &stopped);
    if (rc) {
        free_colours(st, s.head);
        // The callback's own error code, when there is one, says more than the code of the walk
        // and is reported in its place. The caller's list stays null.
        return INFO_FAIL(stopped ? stopped : rc);
    }
    *list = s.head;
    return IPS_OK;
}

// ---- Grouping ----

struct Distance {
    int64_t colour, luminance;
};

// Type 1 adds up the absolute differences of the channels and leaves luminance at 0. Type 3 works
// in squares, so its thresholds are squares too. The remaining case, type 7, weights the
// differences of channels 1 and 2 by their distance from neutral.
Distance distance(const uint8_t (&a)[3], const uint8_t (&b)[3], int32_t type) {
    const int64_t d0 = int64_t{a[0]} - b[0], d1 = int64_t{a[1]} - b[1], d2 = int64_t{a[2]} - b[2];
    if (type == 1) return {std::llabs(d0) + std::llabs(d1) + std::llabs(d2), 0};
    if (type == 3) return {d1 * d1 + d2 * d2, d0 * d0};
    // The divisor is the larger distance from 128, but at least 20, which rules out a division by
    // zero and damps noise near grey. Values 128 and 148 differ by 20 and give 20 * 25 / 20 = 25;
    // values 208 and 228 also differ by 20 but give 500 / 100 = 5.
    const auto chroma = [](int v, int w) {
        return std::max<int64_t>({20, std::llabs(int64_t{v} - 128), std::llabs(int64_t{w} - 128)});
    };
    return {std::llabs(d2) * 25 / chroma(a[2], b[2]) + std::llabs(d1) * 25 / chroma(a[1], b[1]), std::llabs(d0)};
}

void set_means(ColourCluster* c) {
    for (int k = 0; k < 3; ++k) c->mean[k] = static_cast<uint8_t>(c->count > 0 ? c->sum[k] / c->count : 0);
}

// Takes the component records over from *list and returns them as members of clusters: the first
// pass assigns each component to a cluster, the second merges clusters that are close. On bad
// arguments or failed record allocation the caller still owns the list.
IPErrorCode group_colours(IPWState* st, ComponentColour** list, int32_t a, int32_t b, int32_t type,
                          ColourCluster** clusters, int32_t* count_out) {
    if (!list || !clusters || !count_out) return INFO_FAIL(IPW_NULL_POINTER);
    if (*clusters) return INFO_FAIL(IPW_EXPECTED_NULL);
    if (type != 1 && type != 3 && type != 7) return INFO_FAIL(IPS_BAD_PARAMETER);
    // One cluster record per component at most, allocated before the list is touched, so
    // running out of memory changes nothing.
    std::vector<ColourCluster*> spare;
    for (ComponentColour* c = *list; c; c = c->next) {
        auto* cl = static_cast<ColourCluster*>(state_calloc(st, AllocSet::general, 1, sizeof(ColourCluster)));
        if (!cl) {
            for (ColourCluster* p : spare) state_free(st, AllocSet::general, p);
            return INFO_FAIL(IPS_NO_MEMORY);
        }
        spare.push_back(cl);
    }
    ColourCluster* head = nullptr;
    int32_t n = 0;
    ComponentColour* c = *list;
    *list = nullptr;
    while (c) {
        ComponentColour* next = c->next;
        ColourCluster* home = nullptr;
        // The search starts at the newest cluster and takes the first one within both limits, not
        // the nearest, so the result depends on the order of the list.
        for (ColourCluster* cl = head; cl && !home; cl = cl->next) {
            const Distance d = distance(c->mean, cl->mean, type);
            if (d.colour <= a && d.luminance <= b) home = cl;
        }
        if (home) {
            c->next = home->members;
            home->members = c;
            // A component with 10 samples or fewer joins the cluster without moving its mean. A
            // founder is counted whatever its number of samples, so the count of a cluster is at
            // least 1.
            if (c->sampleCount > 10) {
                for (int k = 0; k < 3; ++k) home->sum[k] += c->mean[k];
                ++home->count;
                set_means(home);
            }
        } else {
            // There is one spare record per component and a component uses at most one, so the
            // stock cannot run out here.
            ColourCluster* cl = spare.back();
            spare.pop_back();
            c->next = nullptr;
            cl->members = c;
            for (int k = 0; k < 3; ++k) {
                cl->sum[k] = c->mean[k];
                cl->mean[k] = c->mean[k];
            }
            cl->count = 1;
            cl->next = head;
            head = cl;
            ++n;
        }
        c = next;
    }
    for (ColourCluster* p : spare) state_free(st, AllocSet::general, p);
    // The merging pass uses a quarter of each limit, in whole numbers: 30 becomes 7, and anything
    // below 4 demands no difference at all. Each cluster is compared with those after it in the
    // list.
    if (n > 1) {
        for (ColourCluster* cl = head; cl; cl = cl->next) {
            // The mean is kept as it was before the merges, so that a cluster does not drift
            // towards the ones it takes in and then reach further ones. The stored mean is still
            // updated after each merge.
            uint8_t mean[3] = {cl->mean[0], cl->mean[1], cl->mean[2]};
            for (ColourCluster** link = &cl->next; *link;) {
                ColourCluster* other = *link;
                const Distance d = distance(mean, other->mean, type);
                if (d.colour > a / 4 || d.luminance > b / 4) {
                    link = &other->next;
                    continue;
                }
                if (!cl->members || !other->members) {
                    // Every cluster founded above holds its founder: an empty one means
                    // the records were damaged. Nothing of them is handed out.
                    free_clusters(st, head);
                    return INFO_FAIL(IPS_INTERNAL);
                }
                // The other cluster's members are hung onto the end of this one's list and its own
                // pointer is cleared, so that each component has one owner. Its record is then
                // unlinked and freed, while `link` stays in place to look at the successor.
                ComponentColour* end = cl->members;
                while (end->next) end = end->next;
                end->next = other->members;
                other->members = nullptr;
                for (int k = 0; k < 3; ++k) cl->sum[k] += other->sum[k];
                cl->count += other->count;
                set_means(cl);
                *link = other->next;
                state_free(st, AllocSet::general, other);
                --n;
            }
        }
    }
    *clusters = head;
    *count_out = n;
    return IPS_OK;
}


// ---- Text-line mask ----

int64_t right_of(const TextBox* b) { return int64_t{b->x} + b->width; }

// Rows are compared with both ends included, because bottom is the last row of a box; columns
// below are compared with right_of, which is one past the last column.
bool overlap_rows(const TextBox* a, const TextBox* b) { return a->top <= b->bottom && a->bottom >= b->top; }
bool overlap_cols(const TextBox* a, const TextBox* b) { return a->x < right_of(b) && b->x < right_of(a); }

// Separation along an axis: 0 when the spans overlap or touch.
int64_t col_gap(const TextBox* a, const TextBox* b) {
    return std::max<int64_t>({0, int64_t{b->x} - right_of(a), int64_t{a->x} - right_of(b)});
}
// As bottom is the last row of the box, a bottom of 20 and a top of 21 give 1, and 0 means a
// shared row.
int64_t row_gap(const TextBox* a, const TextBox* b) {
    return std::max<int64_t>({0, int64_t{b->top} - a->bottom, int64_t{a->top} - b->bottom});
}

// True when neither value is twice the other or more: 10 and 19 pass, 10 and 20 do not.
bool within_two(int64_t p, int64_t q) { return p < 2 * q && q < 2 * p; }

bool inside(const TextBox* in, const TextBox* out) {
    return in->x >= out->x && right_of(in) <= right_of(out) && in->top >= out->top && in->bottom <= out->bottom;
}

// Union of the boxes; the summed fields too when `sums`.
void absorb(TextBox* r, const TextBox* u, bool sums) {
    // The right edge is taken before x and width change, since right_of reads both of them. Moving
    // x first would give a wrong width.
    const int64_t right = std::max(right_of(r), right_of(u));
    r->top = std::min(r->top, u->top);
    r->bottom = std::max(r->bottom, u->bottom);
    r->pixels += u->pixels;
    r->members += u->members;
    r->runs += u->runs;
    // Large boxes are joined without the sums, because weigh_large stores the number of enclosed
    // text boxes in their heightSum and join_large still reads it.
    if (sums) {
        r->centreSum += u->centreSum;
        r->heightSum += u->heightSum;
    }
    r->height = r->bottom - r->top + 1;
    r->centreRow = (r->top + r->bottom) / 2;
    r->x = std::min(r->x, u->x);
    r->width = static_cast<int32_t>(right - r->x);
    r->y = r->top;
}

// A stretch of neighbouring non-empty height bins. `mean` gathers height times votes while the
// bins are scanned and becomes the real mean after the division.
struct Group {
    int64_t mean = 0;
    int32_t first = 0, last = 0;
    int64_t count = 0;
};

// The boxes of one call: every record made is freed with the holder.
struct Boxes {
    // The two vectors point into the collected list and own nothing, so a box may move between
    // them freely. Copying is disabled because two holders would free the same list.
    IPWState* st;
    TextBox* head = nullptr;  // the list as collected
    std::vector<TextBox*> text, large;
    explicit Boxes(IPWState* s) : st(s) {}
    Boxes(const Boxes&) = delete;
    Boxes& operator=(const Boxes&) = delete;
    ~Boxes() { pixrFreeTextBoxes(st, &head); }
};

// Boxes are freed with the collected list; a box leaving the page is only marked.
void drop(TextBox* b) { b->members = -1; }
bool dropped(const TextBox* b) { return b->members < 0; }
// The order of the remaining boxes is kept, which matters to the early exit in chain_pass. Call it
// outside loops over the same vector, because erasing ends the validity of their iterators.
void compact(std::vector<TextBox*>* v) {
    v->erase(std::remove_if(v->begin(), v->end(), dropped), v->end());
}

// Height limits of the page that the later steps share. b is the lower limit for text, max_h
// separates text from large boxes, t is the height a text box must exceed to take in large boxes,
// e is the tallest height of the dominant group, and page_h is what page_test counts as small.
struct Heights {
    int64_t b = 0, max_h = 0, t = 0, e = 0, page_h = 0, dominant_mean = 0;
};

// Builds a histogram of box heights, splits it into groups and derives the limits from the group
// with the most votes. The caller must pass at least one box; without votes there is no group and
// the result is IPS_INTERNAL.
[[nodiscard]] IPErrorCode character_heights(const std::vector<TextBox*>& boxes, int32_t image_h, int32_t dpi,
                                            Heights* out) {
    // Each box votes for its height and both neighbouring heights, so heights up to 3 apart fall
    // into one group: 10 and 13 fill bins 9 to 14, while 10 and 14 leave bin 12 empty. The two
    // extra bins make room for 0 and for image_h + 1.
    std::vector<int64_t> bins(static_cast<std::size_t>(image_h) + 2, 0);
    for (const TextBox* b : boxes)
        for (int32_t k = b->height - 1; k <= b->height + 1; ++k)
            if (k >= 0 && k <= image_h + 1) ++bins[static_cast<std::size_t>(k)];
    int32_t first = 0, last = image_h + 1;
    while (first < image_h && bins[static_cast<std::size_t>(first)] == 0) ++first;
    while (last > first && bins[static_cast<std::size_t>(last)] == 0) --last;
    // Runs of at least three bins apart by one: at most image_h / 4 + 2 groups.
    std::vector<Group> groups;
    groups.reserve(static_cast<std::size_t>(image_h) / 4 + 2);
    for (int32_t k = first; k <= last; ++k) {
        if (bins[static_cast<std::size_t>(k)] == 0) continue;
        if (groups.empty() || groups.back().last != k - 1) groups.push_back({0, k, k, 0});
        Group& g = groups.back();
        g.last = k;
        g.count += bins[static_cast<std::size_t>(k)];
        g.mean += int64_t{k} * bins[static_cast<std::size_t>(k)];
    }
    if (groups.empty()) return IPS_INTERNAL;
    for (Group& g : groups) g.mean /= g.count;
    // The group with the most votes is the dominant one; on equal votes the shorter heights win.
    std::size_t dom = 0;
    for (std::size_t i = 1; i < groups.size(); ++i)
        if (groups[i].count > groups[dom].count) dom = i;
    const Group& d = groups[dom];
    // If there is a smaller group, its mean becomes the lower limit. Otherwise the limit lies a
    // third of the way from the smallest dominant height to the mean: 18 and 24 give 20.
    out->b = dom != 0 ? groups[0].mean : d.first + (d.mean - d.first) / 3;
    const int64_t limit = int64_t{4} * dpi / 5;
    out->max_h = d.last + 1;
    // Walks from the tallest group down towards the dominant one and takes the first that is
    // plausible as text. Groups starting at four fifths of an inch (240 pixels at 300 dpi) are
    // passed over, as are those whose mean lies there with 4 votes or fewer. If none is left, the
    // dominant group sets the limit.
    for (std::size_t i = groups.size(); i-- > dom + 1;) {
        const Group& g = groups[i];
        if (g.first >= limit || (g.mean >= limit && g.count <= 4)) continue;
        out->max_h = g.last + 1;
        break;
    }
    // When the dominant group is also the tallest there is no next group to take a limit from, so
    // both values come from the group itself.
    const bool last_group = dom + 1 == groups.size();
    out->t = last_group ? d.mean : d.last + 1;
    out->e = d.last;
    out->page_h = last_group ? d.last + 2 : groups[dom + 1].first;
    out->dominant_mean = d.mean;
    return IPS_OK;
}

// A box has to pass all three tests. The first rejects long rules: wide against the page, its
// height and the resolution, with few runs. The second asks wide, low boxes for gaps or many runs.
// The third asks wide, tall boxes for many runs or a fill between a seventh and nine tenths, and
// boxes above max_h for at least an eighth of ink.
bool looks_like_character(const TextBox* r, int32_t image_w, int32_t dpi, const Heights& k) {
    const int64_t w = r->width, h = r->height, p = r->pixels, runs = r->runs, wh = w * h;
    const bool c1 = w <= image_w / 2 || w <= 8 * h || w <= 2 * int64_t{dpi} || runs >= w - h;
    const bool c2 = w <= dpi || h >= k.e || ((w <= 8 * h || 5 * p < 4 * wh) && (runs >= w / 2 || w <= 4 * h));
    const bool c3 = (h >= w || h <= k.e || runs >= w / 2 || (10 * p <= 9 * wh && 7 * p >= wh)) &&
                    (h <= k.max_h || 8 * p >= wh);
    return c1 && c2 && c3;
}

// One pass of chaining: every text box r (tall enough) absorbs its partners on its line.
void chain_pass(int pass, std::vector<TextBox*>& text, std::vector<TextBox*>& large, int32_t dpi, const Heights& k,
                int64_t* n) {
    // Passes 0 and 1 join text boxes with each other, pass 2 lets them take in large boxes. Pass 0
    // has its own height and gap limits; the later passes also swallow boxes lying inside r.
    std::vector<TextBox*>& candidates = pass == 2 ? large : text;
    const int64_t fifth = dpi / 5;
    for (TextBox* r : text) {
        if (dropped(r)) continue;
        if (pass == 2 ? r->height <= k.t : r->height < k.b) continue;
        // The early exit below relies on the candidates running from the lowest box on the page
        // upwards: once one ends above this reach, those after it are taken to do so too. Pass 0
        // looks one box height up, the others four.
        const int64_t reach = int64_t{r->top} - (pass == 0 ? 1 : 4) * int64_t{r->height};
        for (TextBox* u : candidates) {
            if (dropped(u) || u == r) continue;
            if (u->bottom < reach) break;
            if (!overlap_rows(u, r)) continue;
            // Pass 0 allows a height ratio of 3, or 2.5 once the taller box exceeds a fifth of an
            // inch: for a lower box of 20 that is 60 or 50. Later passes allow 2 when the
            // candidate is the taller one, and otherwise 4, 3 or 2, less as the lower height rises
            // past b and the dominant mean.
            const int64_t lo = std::min(u->height, r->height), hi = std::max(u->height, r->height);
            const bool taller = u->height > r->height;
            bool fits;
            if (pass == 0)
                fits = hi > fifth ? hi <= 3 * lo - lo / 2 : hi <= 3 * lo;
            else
                fits = hi <= (taller ? 2 : lo <= k.b ? 4 : lo > k.dominant_mean ? 2 : 3) * lo;
            const bool in = pass > 0 && !taller && inside(u, r);
            if (!fits && !in) continue;
            const TextBox* left = u->x < r->x ? u : r;
            const TextBox* right = left == u ? r : u;
            const int64_t gap = int64_t{right->x} - right_of(left);
            // The gap may be as wide as the taller box in pass 0, half of it for boxes over a
            // fifth of an inch, and never more than that fifth. At 300 dpi, heights of 40, 80 and
            // 130 allow 40, 40 and 60 pixels. Overlapping boxes have a negative gap and pass.
            const int64_t limit = pass == 0 ? std::min(hi > fifth ? hi / 2 : hi, fifth) : std::min(lo, fifth);
            if (gap > limit) continue;
            // The offsets of the tops and bottoms together must leave a quarter of the taller
            // height. For height 40, offsets of 10 and 10 leave 20 and pass; 20 and 15 leave 5 and
            // fail. Boxes inside r are exempt.
            if (!in && hi - std::abs(int64_t{u->top} - r->top) - std::abs(int64_t{u->bottom} - r->bottom) < hi / 4)
                continue;
            const bool centred = (left->centreRow >= right->top && left->centreRow <= right->bottom) ||
                                 (right->centreRow >= left->top && right->centreRow <= left->bottom);
            if (!centred) continue;
            // A box inside r is dropped without adding its pixels, runs or members, as the outline
            // of r covers it already.
            if (!in) absorb(r, u, true);
            drop(u);
            // *n counts text boxes. Pass 2 drops large boxes, which are not part of it.
            if (pass < 2) --*n;
        }
    }
    compact(&text);
    compact(&large);
}

// Large boxes against the text boxes inside them and across their edges.
void weigh_large(std::vector<TextBox*>& text, std::vector<TextBox*>& large, int32_t image_w, int32_t image_h,
                 int64_t* n) {
    for (TextBox* q : large) {
        // Text boxes removed for an earlier large box are taken out first, so that they are not
        // weighed again.
        compact(&text);
        if (text.empty()) {
            drop(q);
            continue;
        }
        std::vector<TextBox*> members, others;
        for (TextBox* t : text)
            if (inside(t, q))
                members.push_back(t);
            else if (overlap_cols(t, q) && overlap_rows(t, q))
                others.push_back(t);
        const int64_t k = static_cast<int64_t>(members.size());
        // From here on heightSum of a large box means the number of text boxes inside it;
        // join_large reads it in that sense.
        q->heightSum = k;
        int64_t sum_h = 0, sum_w = 0, area = 0, wide = 0;
        int64_t top = INT64_MAX, bottom = INT64_MIN, left = INT64_MAX, right = INT64_MIN;
        for (const TextBox* m : members) {
            sum_h += m->height;
            sum_w += m->width;
            area += int64_t{m->width} * m->height;
            wide += 2 * int64_t{m->height} < m->width;
            top = std::min<int64_t>(top, m->top);
            bottom = std::max<int64_t>(bottom, m->bottom);
            left = std::min<int64_t>(left, m->x);
            right = std::max(right, right_of(m));
        }
        // Without members the means and the joint area are 0, which also avoids the division by
        // zero. `area` is the sum of the members' own areas, `joint` the area spanned by all of
        // them, and qa that of the large box.
        const int64_t mh = k ? sum_h / k : 0, mw = k ? sum_w / k : 0;
        const int64_t joint = k ? (bottom - top) * (right - left) : 0;
        const int64_t qa = int64_t{q->width} * q->height;
        // The class decides the fate of the text inside: 0 removes it all, 1 keeps it all as the
        // content of a box spanning much of the page, 10 keeps line-shaped boxes, and 20 does so
        // with stricter limits. The order of the tests matters, as the first that fits wins.
        int cls;
        if (k > 0 && joint < qa / 8 && mw < 4 * mh) {
            cls = 0;
        } else if ((q->height > image_h / 2 || q->width > image_w / 2) && q->height > image_h / 4 &&
                   q->width > image_w / 4 && area > qa / 16 && joint > qa / 2 && mw > 2 * mh &&
                   (area > qa / 4 || k > *n / 2)) {
            cls = 1;
        } else if (wide == 0 && k > 0) {
            cls = 0;
        } else if (mw > 0 && mw < 4 * mh && 32 * area < qa) {
            cls = 20;
        } else if (k < 2) {
            cls = 10;
        } else {
            // Counts the members with a line-shaped partner of similar height nearby, beside or
            // above or below them. With 9 members, 3 such boxes are fewer than 9 / 2 = 4 and give
            // class 0, while 4 give class 10.
            int64_t v = 0;
            for (const TextBox* y : members) {
                bool partner = false;
                for (const TextBox* z : members) {
                    if (z == y || z->width < 2 * int64_t{z->height}) continue;
                    if (z->height > 2 * int64_t{y->height} || y->height > 2 * int64_t{z->height}) continue;
                    if ((overlap_rows(y, z) && col_gap(y, z) < 3 * int64_t{y->height}) ||
                        (overlap_cols(y, z) && row_gap(y, z) < 2 * int64_t{y->height})) {
                        partner = true;
                        break;
                    }
                }
                v += partner;
            }
            cls = v < k / 2 ? 0 : 10;
        }
        // The test for dropped boxes keeps *n right: a box must lower the count once at most.
        const auto remove = [n](TextBox* t) {
            if (!dropped(t)) {
                drop(t);
                --*n;
            }
        };
        if (cls == 0) {
            for (TextBox* m : members) remove(m);
        } else if (cls == 10 || cls == 20) {
            std::vector<TextBox*> kept;
            for (TextBox* m : members) {
                const bool keep = m->height > 0 && (cls == 10 ? m->width > 2 * int64_t{m->height} && m->members > 1
                                                              : m->width > 4 * int64_t{m->height} && m->members > 5);
                if (keep)
                    kept.push_back(m);
                else
                    remove(m);
            }
            // With three boxes or fewer left, one made of many small parts for its shape goes too.
            // A box of 200 x 20 has a ratio of 10 and is removed at 20 members or more. The height
            // is tested first because it is the divisor.
            if (kept.size() <= 3)
                for (TextBox* m : kept)
                    if (m->height < 1 || m->members >= 2 * (m->width / m->height)) remove(m);
        }
        const int64_t o = static_cast<int64_t>(others.size());
        int64_t c = 0;
        for (const TextBox* t : others) c += t->width > 2 * int64_t{t->height} && t->members > 3;
        // The boxes crossing the edge are judged by the share of line-shaped ones. Of 9 boxes, up
        // to 2 such lines remove all nine, 3 or 4 remove the others, and 5 or more keep
        // everything.
        if (c < o / 3 || c == 0) {
            for (TextBox* t : others) remove(t);
        } else if (c <= o / 2) {
            for (TextBox* t : others)
                if (!(t->width > 2 * int64_t{t->height} && t->members > 3)) remove(t);
        }
    }
    compact(&text);
    compact(&large);
}

// Joins large boxes with at most one text box inside when they stand side by side like letters of
// a headline: similar height, top and bottom, and a small gap. For a lower height of 40 the edges
// may differ by 30 and the gap must be under 10, or under a fifth of an inch if that is less.
void join_large(std::vector<TextBox*>& large, int32_t dpi) {
    for (TextBox* v : large) {
        if (dropped(v) || v->heightSum >= 2) continue;
        for (bool grew = true; grew;) {
            grew = false;
            for (TextBox* q : large) {
                if (q == v || dropped(q) || q->heightSum > 1) continue;
                if (v->centreRow < q->top || v->centreRow > q->bottom) continue;
                const int64_t lo = std::min(v->height, q->height), d = 3 * lo / 4;
                if (std::abs(int64_t{v->height} - q->height) > d || std::abs(int64_t{v->top} - q->top) > d ||
                    std::abs(int64_t{v->bottom} - q->bottom) > d)
                    continue;
                if (col_gap(v, q) >= std::min<int64_t>(lo / 4, dpi / 5)) continue;
                const int32_t before = v->members;
                absorb(v, q, false);
                drop(q);
                // The scan starts over after each join, since the wider box may now reach boxes
                // that were passed over before. Each round drops one box, so the loop ends.
                grew = v->members > before;
                if (grew) break;
            }
        }
    }
    compact(&large);
}

// A box with enough parts to stand as a text line by itself: more than 5, or more than 2 if it is
// over three times as wide as high.
bool strong(const TextBox* b) { return b->members > 5 || (3 * int64_t{b->height} < b->width && b->members > 2); }

// Weak boxes stay if neighbours support them. Drops take effect at once, so a box removed early no
// longer supports those that come after it.
void drop_isolated(std::vector<TextBox*>& text) {
    for (TextBox* v : text) {
        if (dropped(v) || strong(v)) continue;
        const int64_t h = v->height;
        // y is the nearest box sharing columns, c the nearest on the same line, and d the nearest
        // on the line with a height within a factor of two; g, a and dd are their gaps.
        const TextBox *y = nullptr, *c = nullptr, *d = nullptr;
        int64_t g = 0, a = 0, dd = 0;
        for (const TextBox* o : text) {
            if (o == v || dropped(o)) continue;
            if (overlap_cols(o, v)) {
                const int64_t gap = row_gap(v, o);
                if (!y || gap < g) y = o, g = gap;
            }
            const bool line = overlap_rows(o, v) && ((v->centreRow > o->top && v->centreRow < o->bottom) ||
                                                     (o->centreRow > v->top && o->centreRow < v->bottom));
            if (!line) continue;
            const int64_t gap = col_gap(v, o);
            if (!c || gap < a) c = o, a = gap;
            if (within_two(o->height, h) && (!d || gap < dd)) d = o, dd = gap;
        }
        // A similar box on the line closer than three heights is enough. Failing that, the box
        // above or below must be near and of similar height, or very near with a good overlap,
        // where the box itself is wide or has a close neighbour on its line.
        bool pass = d && dd < 3 * h;
        if (!pass && y) {
            const int64_t shared = std::min(right_of(v), right_of(y)) - std::max(v->x, y->x);
            pass = (g < 3 * h && within_two(y->height, h)) ||
                   (g < h && (v->width / 2 < shared || g == 0) && (2 * h < v->width || (c && a < h / 2)));
        }
        // The neighbour's width is compared with the height of the box under test, not its own.
        // Even a supported box is dropped if it is narrower than high and both of its neighbours
        // are weak.
        const auto weak = [h](const TextBox* o) { return o->members < 6 && !(3 * h < o->width && o->members >= 3); };
        if (!pass || (y && c && v->width < h && weak(y) && weak(c))) drop(v);
    }
    compact(&text);
}

// Judges the page as a whole: if the remaining boxes do not look like a text layout, just long
// lines of several parts are kept. It can remove boxes but adds none.
void page_test(std::vector<TextBox*>& text, int32_t image_w, int32_t image_h, const Heights& k) {
    const int64_t n = static_cast<int64_t>(text.size());
    // m counts the small boxes, l the long ones, t those that are both, and s the boxes with a
    // neighbour that fits a text layout.
    int64_t m = 0, l = 0, t = 0, s = 0;
    int64_t min_x = INT64_MAX, max_r = INT64_MIN, min_top = INT64_MAX, max_bottom = INT64_MIN;
    for (const TextBox* b : text) {
        const int64_t h = b->height;
        m += h < k.page_h;
        l += 4 * h < b->width;
        t += 4 * h < b->width && h < k.page_h;
        bool stacked = false;
        for (const TextBox* o : text) {
            if (o == b || !within_two(o->height, h)) continue;
            const bool line = overlap_rows(o, b) && ((b->centreRow >= o->top && b->centreRow <= o->bottom) ||
                                                     (o->centreRow >= b->top && o->centreRow <= b->bottom));
            if ((line && col_gap(b, o) < 3 * h) ||
                (overlap_cols(o, b) && 3 * int64_t{o->height} < o->width && row_gap(b, o) < 2 * h)) {
                stacked = true;
                break;
            }
        }
        s += stacked;
        min_x = std::min<int64_t>(min_x, b->x);
        max_r = std::max(max_r, right_of(b));
        min_top = std::min<int64_t>(min_top, b->top);
        max_bottom = std::max<int64_t>(max_bottom, b->bottom);
    }
    if (n == 0) return;
    // `few` means that less than half of the boxes are long and less than half have a neighbour,
    // with a second rule for small pages: of 10 boxes, at most 1 long and at most 5 with a
    // neighbour.
    const bool few = (l < n / 2 && s < n / 2) || (l < n / 5 && s < 2 * n / 3 && n < 20);
    const bool narrow = max_r - min_x < image_w / 2;
    const int64_t across = max_r - min_x, down = max_bottom - min_top;
    const bool spread = across >= image_w / 4 && down >= image_h / 4 && (!narrow || down >= image_h / 2);
    // Four patterns count as no text page: a narrow column with few lines, a wide but low area
    // with few lines, a small area without long boxes, and 21 or more boxes that are mostly small
    // with hardly any long ones.
    const bool thin_out = (narrow && few) || (!narrow && few && down < image_h / 2) || (!spread && l <= 0 && n <= 19) ||
                          !(2 * n / 3 >= m || n < 21 || t >= m / 5 || l >= n / 4);
    if (!thin_out) return;
    for (TextBox* b : text)
        if (b->width < 8 * int64_t{b->height} || b->members < 3) drop(b);
    compact(&text);
}

IPErrorCode component_info(IPWState* st, Pixr* raster, Pixr** mask, int32_t skip_page_test) {
    if (!mask) return INFO_FAIL(IPW_NULL_POINTER);
    if (const IPErrorCode rc = check_page(st, raster)) return INFO_FAIL(rc);
    Pixr* page = nullptr;
    if (const IPErrorCode rc = pixrGetReferenceChannel(st, raster, &page)) return INFO_FAIL(rc);
    const PixrBody& pb = page->u.body;
    // If page_dpi yields 0, the larger of the raw resolution words is used. The limits below are
    // fractions of this value, so a resolution under 10 is refused.
    int64_t dpi = page_dpi(pb);
    if (dpi == 0) dpi = std::max(pb.xResolution, pb.yResolution);
    if (dpi < 10) return INFO_FAIL(CLEAN_BAD_RESOLUTION);
    dpi = std::min<int64_t>(dpi, 0x7fff);  // a resolution word holds no more
    const int32_t d = static_cast<int32_t>(dpi);
    if (*mask) {
        if (const IPErrorCode rc = convpipe::ip::check_bilevel(st, *mask)) return INFO_FAIL(rc);
        if ((*mask)->u.body.width != pb.width || (*mask)->u.body.height != pb.height)
            return INFO_FAIL(IPS_BAD_PARAMETER);
    }
    // A mask created here stays with the holder until the work has succeeded, so a failure
    // releases it and leaves *mask null. A mask supplied by the caller is painted into and not
    // cleared first.
    RasterHolder made{st};
    Pixr* out = *mask;
    if (!out) {
        if (const IPErrorCode rc = pixrCreateSimple(st, pb.width, pb.height, 1, d << 16, d << 16, frame, &made.r))
            return INFO_FAIL(rc);
        out = made.r;
    }
    Boxes boxes{st};
    // The size limits for the search follow the resolution: 3 and 6 at 300 dpi, and never below 1
    // and 3.
    if (const IPErrorCode rc = ccFindBoxes(st, reinterpret_cast<const uint32_t*>(pb.framedOrigin), pb.stride, frame,
                                           frame, pb.width, pb.height, std::max(d / 50 / 2, 1),
                                           std::max(d / 25 / 2, 3), 0, &boxes.head, pixrCollectBox, nullptr))
        return INFO_FAIL(rc);
    for (TextBox* b = boxes.head; b; b = b->next) boxes.text.push_back(b);
    if (!boxes.text.empty()) {
        Heights k;
        if (const IPErrorCode rc = character_heights(boxes.text, pb.height, d, &k)) return INFO_FAIL(rc);
        // n follows the number of live text boxes, so each drop of a text box has to lower it as
        // well.
        int64_t n = static_cast<int64_t>(boxes.text.size());
        for (TextBox* b : boxes.text)
            if (!looks_like_character(b, pb.width, d, k)) drop(b), --n;
        compact(&boxes.text);
        // drop marks a box by its member count, which takes it out of `text` at the next compact.
        // The large boxes must therefore get a count of 1 again before they are used, or they
        // would pass for dropped.
        for (TextBox* b : boxes.text)
            if (b->height > k.max_h) boxes.large.push_back(b), drop(b), --n;
        compact(&boxes.text);
        for (TextBox* b : boxes.large) b->members = 1;
        for (int pass = 0; pass < 3 && !boxes.text.empty(); ++pass) {
            if (pass == 2 && boxes.large.empty()) break;
            chain_pass(pass, boxes.text, boxes.large, d, k, &n);
        }
        // Runs after the chaining, because marks too small alone, such as dots, should first have
        // the chance to join a line.
        for (TextBox* b : boxes.text)
            if (b->height < k.b || b->height > 8 * int64_t{b->width} || (b->height == k.b && b->width <= k.b))
                drop(b), --n;
        compact(&boxes.text);
        if (!boxes.large.empty() && n > 0) weigh_large(boxes.text, boxes.large, pb.width, pb.height, &n);
        join_large(boxes.large, d);
        for (TextBox* b : boxes.large)
            if (strong(b)) {
                // Strong large boxes return to the text list at the place that keeps it sorted
                // from the lowest bottom upwards.
                const auto at = std::find_if(boxes.text.begin(), boxes.text.end(),
                                             [b](const TextBox* t) { return t->bottom < b->bottom; });
                boxes.text.insert(at, b);
            }
        drop_isolated(boxes.text);
        if (!skip_page_test) page_test(boxes.text, pb.width, pb.height, k);
        // Each remaining box is painted as a full rectangle. A page without boxes skips all this
        // and still hands out its mask.
        for (const TextBox* b : boxes.text)
            if (const IPErrorCode rc = pixrRasterOp(st, 0, 0, nullptr, RASTEROP_SET, b->x, b->top, b->width,
                                                    b->bottom - b->top + 1, out))
                return INFO_FAIL(rc);
    }
    // Takes the mask away from the holder, which would otherwise release it on return.
    made.r = nullptr;
    *mask = out;
    return IPS_OK;
}

// Makes the record of one component and puts it at the head of the list, so the list runs from the
// last component found to the first. The frame is taken off here; the later steps work in page
// coordinates.
int collect_box(IPWState* st, TextBox** head, int32_t x, int32_t y, int32_t w, int32_t h, int64_t area, int32_t runs) {
    auto* b = static_cast<TextBox*>(state_calloc(st, AllocSet::general, 1, sizeof(TextBox)));
    if (!b) return INFO_FAIL(IPS_NO_MEMORY);
    b->x = x - frame;
    b->y = y - frame;
    b->width = w;
    b->height = h;
    // The added term equals half the height. A box at framed row 132 with height 20 gets top 100,
    // bottom 119 and centre row 41 / 4 + 100 = 110.
    b->centreRow = (2 * h + 1) / 4 + y - frame;
    b->centreSum = b->centreRow;
    // The area arrives in 64 bits and is capped instead of being allowed to wrap to a negative
    // count.
    b->pixels = static_cast<int32_t>(std::min<int64_t>(area, INT32_MAX));
    b->members = 1;
    b->runs = runs;
    b->heightSum = h;
    b->top = y - frame;
    b->bottom = y + h - 1 - frame;
    b->next = *head;
    if (*head) (*head)->prev = b;
    *head = b;
    return IPS_OK;
}

#undef INFO_FAIL

}  // namespace

extern "C" {

// Answers 0 or 90 only, as the way up is not examined.
IPErrorCode pixrTextDirection(IPWState* state, Pixr* raster, int32_t* angle) {
    return orientation(state, raster, false, angle);
}

IPErrorCode pixrPageOrientation(IPWState* state, Pixr* raster, int32_t* angle) {
    return orientation(state, raster, true, angle);
}

IPErrorCode pixrStripCoverage(IPWState* state, Pixr* raster, int32_t x, int32_t y, int32_t width, int32_t height,
                              int32_t minGap, int32_t* count) {
    return strip_coverage(state, raster, x, y, width, height, minGap, count);
}

IPErrorCode pixrRegionDensity(IPWState* state, Pixr* raster, Pixr* second, const Rect* rect, int32_t threshold,
                              int32_t* framed) {
    return region_density(state, raster, second, rect, threshold, framed);
}

IPErrorCode pixrComponentColours(IPWState* state, Pixr* mask, Pixr* colour, int32_t connectivity, int32_t minWidth,
                                 int32_t minHeight, ComponentColour** list) {
    return component_colours(state, mask, colour, connectivity, minWidth, minHeight, list);
}

// The callback that component_colours hands to the component walk. A non-zero return stops the
// walk and comes back through its `stopped` output.
int pixrSampleComponentColour(IPWState* state, void* clientData, int32_t x, int32_t y, int32_t width,
                              int32_t height, int64_t, int32_t runCount, const CCRun* runs) {
    return sample_component(state, static_cast<ComponentColourClient*>(clientData), x, y, width, height, runCount, runs);
}

IPErrorCode pixrGroupComponentColours(IPWState* state, ComponentColour** list, int32_t colourThreshold,
                                      int32_t luminanceThreshold, int32_t distanceType, ColourCluster** clusters,
                                      int32_t* count) {
    return group_colours(state, list, colourThreshold, luminanceThreshold, distanceType, clusters, count);
}

IPErrorCode pixrComponentInfo(IPWState* state, Pixr* raster, Pixr** mask, int32_t skipPageTest) {
    // The vectors used in this work can throw, and an exception must not pass through a C
    // interface. Unwinding frees the boxes and a mask created here.
    try {
        return component_info(state, raster, mask, skipPageTest);
    } catch (const std::bad_alloc&) {
        return IPW_FAIL_IN(state, module, IPS_NO_MEMORY);
    }
}

int pixrCollectBox(IPWState* state, void* clientData, int32_t x, int32_t y, int32_t width, int32_t height,
                   int64_t area, int32_t runCount, int32_t, int32_t) {
    if (!clientData) return IPS_NO_MEMORY;
    return collect_box(state, static_cast<TextBox**>(clientData), x, y, width, height, area, runCount);
}

// The head is set to null after freeing, so a second call with the same list does nothing.
IPErrorCode pixrFreeTextBoxes(IPWState* state, TextBox** list) {
    if (!list) return IPS_OK;
    free_list(state, *list, [](TextBox*) {});
    *list = nullptr;
    return IPS_OK;
}

IPErrorCode pixrFreeComponentColours(IPWState* state, ComponentColour** list) {
    if (list) free_colours(state, *list), *list = nullptr;
    return IPS_OK;
}

// Clusters own their members and these own their runs, so one call frees all three levels. A
// component list handed to the grouping must not be freed apart from its clusters.
IPErrorCode pixrFreeColourClusters(IPWState* state, ColourCluster** list) {
    if (list) free_clusters(state, *list), *list = nullptr;
    return IPS_OK;
}

}  // extern "C"
