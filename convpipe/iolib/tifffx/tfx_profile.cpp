// The profile rules of RFC 2301 (TIFF-FX): the resolutions, widths, codings and colour
// spaces each file class allows, the fitting of an image's parameters to them, and the
// classification of a file opened for reading. Exports tfxFitImageParams and
// tfxReadGetFileType.
#include <algorithm>
#include <cstring>

#include "tfx_internal.h"

namespace convpipe::tfx {
namespace {

// Fits an image's size, resolution, strip height, compression and colour space to a file class,
// and checks whether an opened file's first page matches a known class. fit_image_params edits the
// caller's values in place: resolution before width, because the width list depends on it, then
// compression by pixel type and by class, then colour space. A later image on a page is fitted
// against that page's first image. The file's file_class joins the two entry points:
// tfxReadGetFileType stores it, and the fit picks its rules by it.
struct ResPair {
    std::uint32_t x, y;
};
constexpr ResPair fax_res[] = {{200, 100}, {204, 98}, {200, 200}, {204, 196}};
constexpr ResPair wide_res[] = {{200, 100}, {204, 98},  {200, 200}, {204, 196},  {204, 391},
                                {300, 300}, {300, 600}, {408, 391}, {400, 400},  {400, 800},
                                {600, 600}, {600, 1200}, {1200, 1200}};
constexpr ResPair colour_res[] = {{100, 100}, {200, 200}, {204, 196}, {300, 300},
                                  {400, 400}, {600, 600}, {1200, 1200}};

// Both axes are weighed together by squared distance: in colour_res, 210 x 190 becomes 204 x 196
// (36 + 36) rather than 200 x 200 (100 + 100). A request of 0 x 0 lands on the first pair of each
// of the three sets.
template <std::size_t N>
void nearest_res(const ResPair (&set)[N], std::uint32_t& x, std::uint32_t& y) {
    std::uint64_t best = UINT64_MAX;
    ResPair pick = set[0];
    for (const ResPair& p : set) {
        const std::int64_t dx = std::int64_t(p.x) - x, dy = std::int64_t(p.y) - y;
        const std::uint64_t d = std::uint64_t(dx * dx + dy * dy);
        if (d == 0) {
            pick = p;
            break;
        }
        if (d < best) {
            best = d;
            pick = p;
        }
    }
    x = pick.x;
    y = pick.y;
}

// The A4, B4 and A3 widths at a resolution; null where the class has no set for it.
const std::uint32_t* width_set(std::uint8_t cls, std::uint32_t xres) {
    // Each list runs A4, B4, A3 and has exactly three entries, the count nearest_width loops over.
    static constexpr std::uint32_t w100[] = {864, 1024, 1216}, w200[] = {1728, 2048, 2432},
                                   w300[] = {2592, 3072, 3648}, w400[] = {3456, 4096, 4864},
                                   w600[] = {5184, 6144, 7296}, w1200[] = {10368, 12288, 14592};
    const bool wide = cls == 2 || cls == 5 || cls == 7;
    const bool colour = cls == 3 || cls == 4 || cls == 6 || cls == 8;
    if (!wide && !colour) return nullptr;
    switch (xres) {
    case 100: return colour ? w100 : nullptr;
    // 204 dpi shares the 200 dpi widths, so 200 and 204 give the same line length.
    case 200: case 204: return w200;
    case 300: return w300;
    case 400: return w400;
    case 408: return wide ? w400 : nullptr;
    case 600: return w600;
    case 1200: return w1200;
    default: return nullptr;
    }
}

std::uint32_t nearest_width(const std::uint32_t* set, std::uint32_t w) {
    std::uint64_t best = UINT64_MAX;
    std::uint32_t pick = set[0];
    for (int i = 0; i < 3; ++i) {
        const std::int64_t d = std::int64_t(set[i]) - w;
        const std::uint64_t dd = std::uint64_t(d * d);
        if (dd == 0) return set[i];
        // The strict comparison keeps the earlier, narrower width on a tie: 1888 is 160 away from
        // both 1728 and 2048 and becomes 1728.
        if (dd < best) {
            best = dd;
            pick = set[i];
        }
    }
    return pick;
}

bool one_of(std::uint32_t v, std::initializer_list<std::uint32_t> set) {
    return std::find(set.begin(), set.end(), v) != set.end();
}

bool is_bilevel(std::uint32_t t) { return t == TFX_TYPE_BILEVEL; }
bool is_contone(std::uint32_t t) {
    return t == TFX_TYPE_GREY4 || t == TFX_TYPE_GREY8 || t == TFX_TYPE_RGB8;
}

// Compression by class (step 8); false when the class does not take the type.
bool class_compression(std::uint8_t cls, std::uint32_t type, std::uint32_t& c) {
    // Returns true even when it replaces the value, so a changed compression is not reported as a
    // refusal. In "bi && keep(...)" a type the class does not take skips the call and leaves c
    // untouched.
    auto keep = [&](std::initializer_list<std::uint32_t> ok, std::uint32_t dflt) {
        if (!one_of(c, ok)) c = dflt;
        return true;
    };
    auto class4 = [&]() {
        if (is_contone(type)) return keep({1, 32, 0x10000}, 32);
        if (type == TFX_TYPE_PALETTE8) return keep({1, 0x10000}, 1);
        return false;
    };
    const bool bi = is_bilevel(type);
    switch (cls) {
    case 1: return bi && keep({4, 0x10000}, 4);
    case 2: return bi && keep({4, 8, 16, 0x10000}, 16);
    case 4: return class4();
    case 6: return bi ? keep({4, 8, 16, 0x10000}, 16) : class4();
    case 7: return bi && keep({4, 8, 16, 128, 256, 2048, 4096, 0x10000}, 16);
    case 8: return bi ? keep({4, 8, 16, 128, 256, 2048, 4096, 0x10000}, 16) : class4();
    case 10: return bi && keep({1, 4, 8, 16, 0x10000}, 16);
    case 11: return bi ? keep({1, 4, 8, 16, 0x10000}, 16) : class4();
    case 12: return bi ? keep({4, 8, 16, 0x10000}, 16) : class4();
    case 13: return bi ? keep({4, 8, 16, 128, 256, 2048, 4096, 0x10000}, 16) : class4();
    case 14:
        if (bi) return keep({1, 4, 8, 16, 0x10000, 0x80000, 0x100000}, 16);
        if (is_contone(type)) return keep({1, 32, 0x10000, 0x80000, 0x100000}, 32);
        if (type == TFX_TYPE_PALETTE8) return keep({1, 0x10000, 0x80000, 0x100000}, 1);
        return false;
    default: return true;  // classes 0, 3, 5 and 9 have no compression rule
    }
}

// Colour space by class (step 11); true when the value was unusual.
bool class_colour(std::uint8_t cls, std::uint32_t type, std::uint32_t& cs) {
    const bool bi = is_bilevel(type);
    // Bilevel images take 1 or 2 and anything else becomes 1; the false result means no warning,
    // even after a change.
    auto bilevel = [&] {
        if (cs != 1 && cs != 2) cs = 1;
        return false;
    };
    // Values 5 to 7 are kept but reported as unusual, 8 passes quietly, and everything else is
    // replaced by 8 without a report.
    auto class4 = [&] {
        if (cs <= 4 || cs > 8) cs = 8;
        else if (cs >= 5 && cs <= 7) return true;
        return false;
    };
    switch (cls) {
    case 1: case 2: case 7: case 10: return bilevel();
    case 4: return class4();
    case 6: case 8: return bi ? bilevel() : class4();
    case 11:
        if (bi) return bilevel();
        if (cs < 3 || cs > 8) cs = 8;
        return false;
    case 12: case 13:
        if (bi) return bilevel();
        if (!one_of(cs, {3, 5, 7, 8})) cs = 8;
        return false;
    case 14:
        if (bi) return bilevel();
        if (!one_of(cs, {3, 5, 8})) cs = 5;
        return false;
    default: return false;
    }
}

// Used just to estimate the bytes in a row when a strip height has to be chosen; types not listed
// count as 1 bit.
std::uint32_t bits_for_strip(std::uint32_t type) {
    switch (type) {
    case 2: case 4: case 8: return 4;
    case 3: case 5: return 8;
    case 6: return 12;
    case 9: return 16;
    case 7: return 24;
    case 10: return 32;
    default: return 1;
    }
}

}  // namespace

// Changes v in place and returns a warning when something was tolerated or adjusted. An empty
// image is left untouched. self is the image the values were read from, or null when a caller
// supplies them directly. On an early return, the changes made up to that point stay in v.
TfxResult fit_image_params(Page& page, TfxFitValues& v, const Image* self) {
    TfxFileRec& f = *page.file;
    const std::uint8_t cls = f.file_class;
    if (v.width == 0 || v.height == 0) return TFX_OK;
    TfxResult warning = TFX_OK;
    // A first image whose tags are not read yet counts as absent, since its size and resolution
    // could not be relied on below.
    const Image* first = page.first && (page.first->state & image_tags_read) ? page.first : nullptr;
    const std::uint32_t given_compression = v.compression, given_cs = v.colourSpace;
    if (!first && v.layer != 1 && v.layer != 2) {
        v.layer = is_bilevel(v.type) ? 2 : 1;
        v.sequence = 0;
    }
    // The first image itself may be fitted again, so a matching layer and sequence also takes the
    // first-image rules.
    const bool is_first = !first || (v.layer == first->layer && v.sequence == first->sequence);
    bool rows_given = false;
    if (is_first) {
        if (cls == 1) nearest_res(fax_res, v.xRes, v.yRes);
        else if (cls == 2 || cls == 3 || cls == 7) nearest_res(wide_res, v.xRes, v.yRes);
        else if (cls == 4 || cls == 5 || cls == 6 || cls == 8) nearest_res(colour_res, v.xRes, v.yRes);
        if (cls == 1) v.width = 1728;
        else if (const std::uint32_t* set = width_set(cls, v.xRes)) v.width = nearest_width(set, v.width);
        // The nearest-pair step leaves no zeros, so the 300 default reaches just the classes
        // without a resolution list.
        if (v.xRes == 0) v.xRes = 300;
        if (v.yRes == 0) v.yRes = 300;
    } else {
        if (v.xRes == 0) v.xRes = first->xres;
        if (v.yRes == 0) v.yRes = first->yres;
        // The cut below subtracts the offset from the first image's size in unsigned arithmetic;
        // an offset past the edge would wrap to a huge value, so it is reset first.
        if (v.x < 0 || std::uint32_t(v.x) > first->width) v.x = 0;
        if (v.y < 0 || std::uint32_t(v.y) > first->height) v.y = 0;
        // Cut the image where it would pass the first image, in the first image's grid.
        auto cut = [](std::uint32_t pos, std::uint32_t res, std::uint32_t fres, std::uint32_t fsize,
                      std::uint32_t& size) {
            if (res == 0 || fres == 0 || size == 0) return;
            // Position of the image's last sample in the first image's grid. With a 2592 wide
            // first image at 300 dpi, an image at x = 2000, 100 dpi and 300 wide ends at 2000 +
            // 300 * 299 / 100 = 2897, so it must be cut.
            const std::uint64_t last = pos + std::uint64_t(fres) * (size - 1) / res;
            if (last < fsize) return;
            std::uint64_t s;
            // A finer or equal image rounds up, since several of its samples may share one grid
            // position. The coarser case in the example above gives 100 * (3 + 2592 - 2000 - 1) /
            // 300 = 198, whose last sample falls at 2591.
            if (fres <= res) s = ((std::uint64_t(fsize) - pos) * res + fres - 1) / fres;
            else s = std::uint64_t(res) * (fres / res + fsize - pos - 1) / fres;
            size = std::uint32_t(std::min<std::uint64_t>(s, UINT32_MAX));
        };
        cut(std::uint32_t(v.x), v.xRes, first->xres, first->width, v.width);
        cut(std::uint32_t(v.y), v.yRes, first->yres, first->height, v.height);
    }
    if (!first) v.x = v.y = 0;

    // Filters compression by pixel type before the class has its say; for classes 0, 3, 5 and 9,
    // which have no compression rule, this is the sole filter.
    switch (v.type) {
    case TFX_TYPE_BILEVEL: {
        const std::uint32_t c = v.compression;
        if (one_of(c, {128, 256, 2048, 4096})) {
            if (v.rowsPerStrip == 0) v.rowsPerStrip = v.height;
        } else if (c == 8192) {
            if (f.generation <= 2) v.compression = 32;
            v.rowsPerStrip = v.height;
        } else if (!one_of(c, {1, 4, 8, 16, 0x10000, 0x80000, 0x100000})) {
            v.compression = 16;
        }
        break;
    }
    case TFX_TYPE_PALETTE4: case TFX_TYPE_PALETTE8:
        if (!one_of(v.compression, {1, 0x10000, 0x80000, 0x100000})) v.compression = 1;
        if (!v.colormap) return TFX_FAIL(TFX_BAD_PARAMETER);
        break;
    case TFX_TYPE_GREY4: case TFX_TYPE_GREY8: case TFX_TYPE_RGB8:
        if (!one_of(v.compression, {1, 32, 128, 256, 2048, 4096, 0x10000, 0x80000, 0x100000}))
            v.compression = 32;
        break;
    default: break;
    }
    if (cls == 14) v.rowsPerStrip = v.height;
    if (v.rowsPerStrip == 0) {
        // Aims at about 64 KiB per strip, then rounds up to the row multiple for the type. Type 7
        // at width 2592 has 7776 bytes a row, which gives 8 rows, rounded to 16. A row longer than
        // 65536 bytes gives 0 rows and falls back to the full height.
        const std::uint64_t row_bytes = std::uint64_t(v.width) * bits_for_strip(v.type) / 8;
        std::uint64_t rows = row_bytes ? 65536 / row_bytes : 0;
        if (v.type >= 2 && v.type <= 5) rows = (rows + 7) / 8 * 8;
        if (v.type == 7) rows = (rows + 15) / 16 * 16;
        v.rowsPerStrip = rows && row_bytes ? std::uint32_t(std::min<std::uint64_t>(rows, UINT32_MAX)) : v.height;
    }
    // Leaves before the colour space is fitted and before the strip height is capped at the image
    // height.
    if (!class_compression(cls, v.type, v.compression)) return TFX_WARN_TOLERATED;

    if (!is_first) {
        if (v.yRes == 0) return TFX_FAIL(TFX_MALFORMED);
        // A later image may not be finer vertically than the first: 300 over 600 gives 0 and
        // fails. A ratio that is not whole, such as 400 over 300, passes with a warning.
        const std::uint32_t ratio = first->yres / v.yRes;
        if (ratio < 1) return TFX_FAIL(TFX_MALFORMED);
        if (first->yres % v.yRes != 0 && warning == TFX_OK) warning = TFX_WARN_ADJUSTED;
        // Matching a layer's strips to the first image's only matters when writing.
    }
    if (!is_first && !rows_given) v.rowsPerStrip = v.height;
    v.rowsPerStrip = std::min(v.rowsPerStrip, v.height);
    if (class_colour(cls, v.type, v.colourSpace) && warning == TFX_OK) warning = TFX_WARN_ADJUSTED;

    // An image read from a file keeps the coding and colour space its tags give.
    const Image* holder = self;
    // Without an image of its own, the call goes by the first image's tags.
    if (!holder && first) holder = first;
    // 0x10000 is restored whenever there is a holder, even if its compression tag is absent; other
    // values need that tag.
    if (v.compression != given_compression && given_compression != 0 && holder &&
        (given_compression == 0x10000 || (holder->tags.present & has_compression)))
        v.compression = given_compression;
    if (v.colourSpace != given_cs && given_cs != 0 && holder && (holder->tags.present & has_photometric))
        v.colourSpace = given_cs;
    return warning;
}

}  // namespace convpipe::tfx

using namespace convpipe::tfx;

extern "C" {

TfxResult tfxFitImageParams(TfxPage* page, TfxFitValues* values) {
    if (!values) return TFX_FAIL(TFX_BAD_PARAMETER);
    // For an empty size a warning from check_head is dropped and the call succeeds; for a real
    // size any nonzero result is returned and nothing is fitted.
    if (values->width == 0 || values->height == 0) {
        if (TfxResult r = check_head(page); is_error(r)) return r;
        return TFX_OK;
    }
    if (TfxResult r = check_head(page)) return r;
    return guard([&] { return fit_image_params(*page, *values, nullptr); });
}

TfxResult tfxReadGetFileType(TfxReadFile* file, TfxFileType* out) {
    if (out) out->type = 0;
    if (TfxResult r = check_head(file)) return r;
    if (!out) return TFX_FAIL(TFX_BAD_PARAMETER);
    return guard([&]() -> TfxResult {
        // Stays 8 if a later step fails, so callers must look at the result before the type.
        out->type = 8;
        if (TfxResult r = doc_info(*file); is_error(r)) return r;
        if (file->page_count == 0 && file->directories.empty()) {
            out->type = 6;
            file->file_class = 6;
            return TFX_OK;
        }
        Page* p = nullptr;
        if (TfxResult r = get_page(*file, 0, p); is_error(r)) return r;
        if (!p || !p->first) return TFX_FAIL(TFX_MISSING_DATA);
        std::uint32_t type = 8;
        const Tags& t = p->first->tags;
        if (t.present & has_fax_profile) {
            // Profiles 1 to 7 map to 7 to 13, so profile 4 gives 10; other values except 255 leave
            // 8.
            if (t.fax_profile >= 1 && t.fax_profile <= 7) type = 6 + t.fax_profile;
            else if (t.fax_profile == 255) type = 14;
        }
        std::size_t used = 0;
        bool several = false;
        for (std::uint32_t n : p->layers) {
            // used counts the layers holding at least one image. Counts of 0, 1, 1 give 2 and
            // select type 12, while 0, 1 changes nothing.
            used += n > 0;
            several = several || n > 1;
        }
        if (p->layers.size() > 1 && (several || used > 1) && type != 14 && type != 19) type = 12;
        TfxFitValues v;
        Image* im = nullptr;
        if (TfxResult r = image_info(*p, p->first->layer, p->first->sequence, v, im); is_error(r)) return r;
        // Runs before the colour test below, so a colour page of type 8 in a file with shared data
        // becomes 13 and not 10.
        if (file->has_shared) {
            if (type == 7 || type == 8) type = 13;
            else if (type == 10 || type == 12) type = 14;
            else if (type == 18) type = 19;
            else if (type == 9 || type == 11 || (type >= 15 && type <= 17)) return TFX_FAIL(TFX_MISSING_DATA);
        }
        if (v.type != TFX_TYPE_BILEVEL && (type == 7 || type == 8)) type = 10;
        // Profiles S and F (RFC 2301 sections 3 and 4) store 204 and 408 dpi for 200 and 400.
        std::uint32_t xres = v.xRes == 204 ? 200 : v.xRes == 408 ? 400 : v.xRes;
        // Other resolutions move to a wider type or fail: an untagged single bilevel image at 600
        // dpi goes from 8 to 16, but with profile 1 it is type 7 and is refused.
        if (xres != 200 && xres != 300 && xres != 400) {
            if (type == 8) type = 16;
            else if (type == 10) type = 17;
            else if (type == 12) type = 18;
            else if (type == 13 || type == 14) type = 19;
            else return TFX_FAIL(TFX_MISSING_DATA);
        }
        // The type worked out above decides whether the call fails; a page that passes is reported
        // as 6, and later fits for this file follow the class 14 rules.
        out->type = 6;
        file->file_class = 14;
        return TFX_OK;
    });
}

}  // extern "C"
