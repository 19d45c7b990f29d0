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
#include <vector>

namespace {

using convpipe::ip::AllocSet;
using convpipe::ip::PredefinedRefs;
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

int32_t page_dpi(const PixrBody& b) {
    const int64_t x = (int64_t{b.xResolution} + 0x8000) >> 16;
    const int64_t y = (int64_t{b.yResolution} + 0x8000) >> 16;
    return static_cast<int32_t>(std::clamp<int64_t>(std::max(x, y), INT32_MIN, INT32_MAX));
}

// ---- Direction and orientation ----

// The work page of both orientation routines and what they measure on it.
struct Work {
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
    Strel* square = nullptr;
    if (const IPErrorCode rc = refs.lookup(43, &square)) return rc;
    if (const IPErrorCode rc = pixrOpen(st, w->page.r, square, &w->scratch.r)) return rc;
    if (const IPErrorCode rc = pixrLogicOp(st, w->scratch.r, LOGIC_ANDNOT, w->page.r)) return rc;
    return count(st, w->page.r, &w->base);
}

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
        if (static_cast<double>(out->count) >= 1.2 * static_cast<double>(w->base)) break;
    }
    return IPS_OK;
}

constexpr int32_t across_bars[4] = {3, 7, 11, 15};
constexpr int32_t down_bars[4] = {4, 8, 12, 16};

// Runs both ladders (yielding between stages); *across is true when lines run across.
IPErrorCode direction(IPWState* st, Pixr* raster, const PredefinedRefs& refs, Work* w, bool* across) {
    if (const IPErrorCode rc = prepare(st, raster, refs, w)) return rc;
    if (const int answer = state_yield(st)) return answer;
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
    Strel *along = nullptr, *thick = nullptr;
    if (const IPErrorCode rc = refs.lookup(across ? 7 : 8, &along)) return rc;
    if (const IPErrorCode rc = refs.lookup(across ? 8 : 7, &thick)) return rc;
    Pixr* page = w->page.r;
    RasterHolder map{st}, ends{st};
    if (const IPErrorCode rc = pixrOpen(st, page, along, &w->scratch.r)) return rc;
    if (const IPErrorCode rc = pixrDilate(st, w->scratch.r, thick, &map.r)) return rc;
    if (const IPErrorCode rc = pixrLogicOp(st, map.r, LOGIC_COPY, w->scratch.r)) return rc;
    if (const IPErrorCode rc = pixrCopy(st, map.r, &ends.r)) return rc;
    const int32_t width = page->u.body.width, height = page->u.body.height;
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

IPErrorCode text_direction(IPWState* st, Pixr* raster, int32_t* angle) {
    if (!angle) return INFO_FAIL(IPW_NULL_POINTER);
    if (const IPErrorCode rc = check_page(st, raster)) return INFO_FAIL(rc);
    const PredefinedRefs refs(st, {3, 4, 7, 8, 11, 12, 15, 16, 43});
    if (const IPErrorCode rc = refs.status()) return INFO_FAIL(rc);
    Work w(st);
    bool across = false;
    if (const IPErrorCode rc = direction(st, raster, refs, &w, &across)) return INFO_FAIL(rc);
    *angle = across ? 0 : 90;
    return IPS_OK;
}

IPErrorCode page_orientation(IPWState* st, Pixr* raster, int32_t* angle) {
    if (!angle) return INFO_FAIL(IPW_NULL_POINTER);
    if (const IPErrorCode rc = check_page(st, raster)) return INFO_FAIL(rc);
    const PredefinedRefs refs(st, {3, 4, 7, 8, 11, 12, 15, 16, 43});
    if (const IPErrorCode rc = refs.status()) return INFO_FAIL(rc);
    Work w(st);
    bool across = false;
    if (const IPErrorCode rc = direction(st, raster, refs, &w, &across)) return INFO_FAIL(rc);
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
    if (w <= 0 || h <= 0 || gap < 1 || x < 0 || y < 0 || x > b.width - w || y > b.height - h)
        return INFO_FAIL(IPS_BAD_PARAMETER);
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
    const int32_t gw = std::max(w / 10, 1), gh = std::max(h / 10, 1);
    struct Strip { int32_t x, y, w, h, gap; };
    const Strip strips[4] = {{x, y, w, gh, gh}, {x, y, gw, h, gw}, {x + w - gw, y, gw, h, gw},
                             {x, y + h - gh, w, gh, gh}};
    int64_t sum = 0;
    for (const Strip& s : strips) {
        int32_t n = 0;
        if (const IPErrorCode rc = strip_coverage(st, page, s.x, s.y, s.w, s.h, s.gap, &n)) return INFO_FAIL(rc);
        sum += n;
    }
    int32_t answer = threshold < sum * 100 / (2 * (int64_t{w} + h)) ? 1 : 0;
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

void free_runs(IPWState* st, ComponentRun* r) {
    while (r) {
        ComponentRun* next = r->next;
        state_free(st, AllocSet::general, r);
        r = next;
    }
}

void free_colours(IPWState* st, ComponentColour* c) {
    while (c) {
        ComponentColour* next = c->next;
        free_runs(st, c->runs);
        state_free(st, AllocSet::general, c);
        c = next;
    }
}

void free_clusters(IPWState* st, ColourCluster* c) {
    while (c) {
        ColourCluster* next = c->next;
        free_colours(st, c->members);
        state_free(st, AllocSet::general, c);
        c = next;
    }
}

const PixrBody& channel(const Pixr* r, int k) {
    return r->channelCount == 1 ? r->u.body : r->u.channels[k]->u.body;
}

// An 8-bit sample in the library's word order, framed coordinates.
uint8_t sample8(const PixrBody& b, int32_t fx, int32_t fy) {
    return b.framedOrigin[static_cast<std::ptrdiff_t>(fy) * b.stride + (fx ^ 3)];
}

int sample_component(IPWState* st, ComponentColourClient* s, int32_t x, int32_t y, int32_t w, int32_t h, int32_t run_count,
                     const CCRun* runs) {
    auto* rec = static_cast<ComponentColour*>(state_calloc(st, AllocSet::general, 1, sizeof(ComponentColour)));
    if (!rec) return INFO_FAIL(IPS_NO_MEMORY);
    rec->x = x;
    rec->y = y;
    rec->width = w;
    rec->height = h;
    rec->bottomRow = y + h - 1 - frame;
    rec->firstRunStart = runs ? runs->start - frame : 0;
    const int channels = s->colour->channelCount == 3 ? 3 : 1;
    const PixrBody& thin = s->thinned->u.body;
    uint64_t sums[3] = {0, 0, 0};
    uint64_t samples = 0;
    ComponentRun** tail = &rec->runs;
    int32_t row = y + h - 1, prev_start = 0;
    bool first = true;
    int32_t left = run_count;
    for (const CCRun* r = runs; r && left > 0; r = r->next, --left) {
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
        if (row < 0 || row >= thin.height + 2 * frame) continue;
        const auto* words = reinterpret_cast<const uint32_t*>(thin.framedOrigin + static_cast<std::ptrdiff_t>(row) * thin.stride);
        int32_t lo = 0, hi = 0;
        if (ipFindNextOnPixel(st, words, r->end, r->start, &lo) != 0) continue;
        if (ipFindPrevOnPixel(st, words, r->start, r->end, &hi) != 0) continue;
        if (lo > hi) continue;
        for (int k = 0; k < channels; ++k) {
            const PixrBody& c = channel(s->colour, k);
            for (int32_t fx = lo; fx <= hi; ++fx) sums[k] += sample8(c, fx, row);
        }
        samples += static_cast<uint64_t>(hi - lo + 1);
    }
    rec->sampleCount = static_cast<uint32_t>(samples);
    if (samples > 0) {
        for (int k = 0; k < 3; ++k) rec->mean[k] = static_cast<uint8_t>(sums[channels == 3 ? k : 0] / samples);
    } else if (channels == 3) {
        // A colour mean cannot be made up: the walk ends here.
        free_runs(st, rec->runs);
        state_free(st, AllocSet::general, rec);
        return INFO_FAIL(IPS_BAD_PARAMETER);
    }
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
    for (int k = 0; k < (colour->channelCount == 3 ? 3 : 1); ++k)
        if (channel(colour, k).width < mask->u.body.width || channel(colour, k).height < mask->u.body.height)
            return INFO_FAIL(IPS_BAD_PARAMETER);
    RasterHolder thin{st};
    if (const IPErrorCode rc = pixrThinPass(st, mask, &thin.r)) return INFO_FAIL(rc);
    ComponentColourClient s{colour, thin.r, nullptr};
    int stopped = 0;
    const IPErrorCode rc = pixrForEachComponent(st, mask, min_w, min_h, conn, &s, pixrSampleComponentColour, &stopped);
    if (rc) {
        free_colours(st, s.head);
        return INFO_FAIL(stopped ? stopped : rc);
    }
    *list = s.head;
    return IPS_OK;
}

// ---- Grouping ----

struct Distance {
    int64_t colour, luminance;
};

Distance distance(const uint8_t (&a)[3], const uint8_t (&b)[3], int32_t type) {
    const int64_t d0 = int64_t{a[0]} - b[0], d1 = int64_t{a[1]} - b[1], d2 = int64_t{a[2]} - b[2];
    if (type == 1) return {std::llabs(d0) + std::llabs(d1) + std::llabs(d2), 0};
    if (type == 3) return {d1 * d1 + d2 * d2, d0 * d0};
    const auto chroma = [](int v, int w) {
        return std::max<int64_t>({20, std::llabs(int64_t{v} - 128), std::llabs(int64_t{w} - 128)});
    };
    return {std::llabs(d2) * 25 / chroma(a[2], b[2]) + std::llabs(d1) * 25 / chroma(a[1], b[1]), std::llabs(d0)};
}

void set_means(ColourCluster* c) {
    for (int k = 0; k < 3; ++k) c->mean[k] = static_cast<uint8_t>(c->count > 0 ? c->sum[k] / c->count : 0);
}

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
        for (ColourCluster* cl = head; cl && !home; cl = cl->next) {
            const Distance d = distance(c->mean, cl->mean, type);
            if (d.colour <= a && d.luminance <= b) home = cl;
        }
        if (home) {
            c->next = home->members;
            home->members = c;
            if (c->sampleCount > 10) {
                for (int k = 0; k < 3; ++k) home->sum[k] += c->mean[k];
                ++home->count;
                set_means(home);
            }
        } else {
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
    if (n > 1) {
        for (ColourCluster* cl = head; cl; cl = cl->next) {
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

#undef INFO_FAIL

}  // namespace

extern "C" {

IPErrorCode pixrTextDirection(IPWState* state, Pixr* raster, int32_t* angle) {
    return text_direction(state, raster, angle);
}

IPErrorCode pixrPageOrientation(IPWState* state, Pixr* raster, int32_t* angle) {
    return page_orientation(state, raster, angle);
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

int pixrSampleComponentColour(IPWState* state, void* clientData, int32_t x, int32_t y, int32_t width,
                              int32_t height, int64_t, int32_t runCount, const CCRun* runs) {
    return sample_component(state, static_cast<ComponentColourClient*>(clientData), x, y, width, height, runCount, runs);
}

IPErrorCode pixrGroupComponentColours(IPWState* state, ComponentColour** list, int32_t colourThreshold,
                                      int32_t luminanceThreshold, int32_t distanceType, ColourCluster** clusters,
                                      int32_t* count) {
    return group_colours(state, list, colourThreshold, luminanceThreshold, distanceType, clusters, count);
}

IPErrorCode pixrFreeComponentColours(IPWState* state, ComponentColour** list) {
    if (list) free_colours(state, *list), *list = nullptr;
    return IPS_OK;
}

IPErrorCode pixrFreeColourClusters(IPWState* state, ColourCluster** list) {
    if (list) free_clusters(state, *list), *list = nullptr;
    return IPS_OK;
}

}  // extern "C"
