// The layered TIFF writer's profile checks: resolutions and widths per fax profile, the
// image rules of each profile and layer, the page checks of profiles S, F, C, M and
// QLTIFF M, and the CEF compatibility rules. The checks also fix what the profile decides
// (photometric, fill order, NewSubfileType) and cut lower and upper images into bands.
#include <algorithm>
#include <cstdint>
#include <cstdio>

#include "codecs/tiffql_photometric.h"
#include "core/messages.h"
#include "io/writetifql.h"
#include "qeng_color.h"
#include "qeng_messages.h"

namespace imgforge::io::tiffql {

using namespace fxjob;

namespace {

// The tables, layer texts and resolution divisors below are refused under msg::input_format.
const char* const s_table =
    "QEngWriteTifQL: Profile S allows only the following resolutions  and image widths:\n"
    "         RESOLUTION (Pixels per inch)   IMAGE WIDTH (pixels)\n"
    "         200 x 100          \\ \n"
    "         200 x 200           \\            1728\n"
    "         204 x 98            /\n"
    "         204 x 196          /\n";
// Text only: the test itself reads the rows in __CheckResAndWidth, so a change to the allowed
// resolutions or widths has to be made in both places.
const char* const f_table =
    "QEngWriteTifQL: Profile F allows only the following resolutions  and image widths:\n"
    "         RESOLUTION (Pixels per inch)   IMAGE WIDTHS\n"
    "         200 x 100      \\ \n"
    "         200 x 200       \\          { 1728, 2048, 2432 }\n"
    "         204 x 98        /\n"
    "         204 x 196      /\n"
    "         204 x 391     /\n\n"
    "         300 x 300                   { 2592, 3072, 3648 }\n\n"
    "         400 x 400     \\             { 3456, 4096, 4864 }\n"
    "         408 x 391     /\n";
// A macro rather than a constant, because the compiler joins adjacent string literals and three
// tables can then share these rows. The same values stand in the CM rows of __CheckResAndWidth.
#define CM_TABLE_ROWS                                                   \
    "         100 x 100                   {  864, 1024, 1216 }\n"      \
    "         200 x 200                   { 1728, 2048, 2432 }\n"      \
    "         300 x 300                   { 2592, 3072, 3648 }\n"      \
    "         400 x 400                   { 3456, 4096, 4864 }\n"
const char* const c_table =
    "QEngWriteTifQL: Profile C allows only the following resolutions  and image widths:\n"
    "         RESOLUTION (Pixels per inch)   IMAGE WIDTHS\n" CM_TABLE_ROWS;
// Reported when the page has a single layer, whose own resolution and width are then held to the
// table.
const char* const m_table_one =
    "QEngWriteTifQL: Profile M allows only the following resolutions  and image widths:\n"
    "         RESOLUTION (Pixels per inch)   IMAGE WIDTHS\n" CM_TABLE_ROWS;
// Reported when the mask of a page with several layers misses the table. Both profile M page
// checks use it.
const char* const m_table_mask =
    "QEngWriteTifQL: Profile M allows only the following resolutions and image widths:\n"
    " RESOLUTION (Pixels per inch)   IMAGE WIDTHS\n" CM_TABLE_ROWS;
#undef CM_TABLE_ROWS

// Prints an image refusal and records it on the state, which the writer reports.
int refuse_image(QEngState* st, const char* text) {
    // Printed even when there is no state to record on. The text goes to QEngSetError as an
    // argument of "%s", so a percent sign in a coder's message is not taken as a format.
    std::fputs(text, stderr);
    if (st != nullptr) QEngSetError(st, -1, "%s", text);
    return -1;
}

// Hands over a finished text as the argument of "%s", so percent signs in it stay literal, and
// gives the -1 that the page checks return.
int page_fail(QEngState* st, msg m, const char* text) { return fail(st, m, -1, "%s", text); }

// __CheckIIAndCoder has no state parameter and reaches the state through this pointer. It is null
// until a page check opens a StateScope, and refusals are then printed without being recorded.
QEngState* g_state = nullptr;  // the state the running check records image refusals on

// Sets g_state for the length of one page check. The destructor puts the former value back on each
// of the check's many return paths, so a nested check leaves the outer one's state in place.
struct StateScope {
    explicit StateScope(QEngState* st) : old(g_state) { g_state = st; }
    ~StateScope() { g_state = old; }
    QEngState* old;
};

// The bilevel fax codings. Profile F and the mask layers require one of them, and the colour
// layers refuse them.
bool ccitt(int c) { return c == comp_mh || c == comp_mr || c == comp_mmr; }

}  // namespace

int photometric_of(int color) {
    return ::imgforge::tiffql::photometric_of_colour(color, ::imgforge::tiffql::PhotometricUse::written);
}

// Looks for an exact match of both resolutions and the width among the rows of the profile, and
// gives 1 or 0 with nothing reported. The caller picks the text to report.
int __CheckResAndWidth(int x, int y, int profile, int width) {
    // A row names the profiles it serves as bits, so one row can serve both S and F.
    struct Row { int profiles; int x, y; int widths[3]; };
    // Profiles C and M have the same resolutions and widths and so share a single bit.
    constexpr int S = 1, F = 2, CM = 4;
    // Each row has room for three widths, and a resolution with fewer repeats 1728 to fill it. The
    // wider widths at 200 and 204 pixels per inch stand in rows for F alone, because in a shared
    // row they would be allowed for S too.
    static const Row rows[] = {
        {S | F, 200, 100, {1728, 1728, 1728}}, {S | F, 200, 200, {1728, 1728, 1728}},
        {S | F, 204, 98, {1728, 1728, 1728}},  {S | F, 204, 196, {1728, 1728, 1728}},
        {F, 200, 100, {2048, 2432, 1728}},     {F, 200, 200, {2048, 2432, 1728}},
        {F, 204, 98, {2048, 2432, 1728}},      {F, 204, 196, {2048, 2432, 1728}},
        {F, 204, 391, {1728, 2048, 2432}},     {F, 300, 300, {2592, 3072, 3648}},
        {F, 400, 400, {3456, 4096, 4864}},     {F, 408, 391, {3456, 4096, 4864}},
        {CM, 100, 100, {864, 1024, 1216}},     {CM, 200, 200, {1728, 2048, 2432}},
        {CM, 300, 300, {2592, 3072, 3648}},    {CM, 400, 400, {3456, 4096, 4864}},
    };
    // A profile outside these four gets 0, which meets no row's bits, so the answer for it is 0 at
    // every size.
    const int bit = profile == profile_s ? S : profile == profile_f ? F
                  : profile == profile_c || profile == profile_m ? CM : 0;
    // A resolution that matches without its width does not end the search, since a later row may
    // hold the width. For profile F, 200 x 200 and 2048, the S | F row offers just 1728 and the F
    // row further down gives the match.
    for (const Row& r : rows)
        if ((r.profiles & bit) && r.x == x && r.y == y)
            for (int w : r.widths)
                if (w == width) return 1;
    return 0;
}

namespace {

// Starts and ends the image's coder once, so that a coder that refuses the image is found
// before anything is written. 1, 0 for a compression without coder, or the coder's code.
int try_coder(WImage& img, const FxJob& job) {
    // Compressions other than the fax codings and JPEG stop here with 0, before a coder is looked
    // for.
    if (!ccitt(img.compression) && img.compression != comp_jpeg) {
        refuse_image(g_state, "\nQEngWriteTifQL: Requested compressor is not currently supported.\n");
        return 0;
    }
    if (!img.header) return 1;  // a base colour has no data to code
    std::string why;
    // The probe leaves its reason in why, which is then recorded between line breaks like the
    // other image refusals.
    const int r = probe_coder(img, job, why);
    if (r != 1) {
        const std::string text = "\n" + why + "\n";
        refuse_image(g_state, text.c_str());
        // A 0 from the probe becomes -1, because 0 from this function already stands for a
        // compression without coder. Other codes go to the caller as they are.
        return r == 0 ? -1 : r;
    }
    return 1;
}

}  // namespace

// Applies the profile's rules to one image and then tries its coder. The layer counts from 1: odd
// numbers take the colour layer rules and even ones the mask rules, while S, F and C pass 0 and do
// not read it. The result is 1 when accepted, and the page checks hand any other value straight
// back.
int __CheckIIAndCoder(WImage& img, const FxJob& job, int layer) {
    const int p = job.faxProfile;
    // Records on g_state, so a page check's StateScope has to be open for the refusal to reach the
    // state.
    auto no = [](const char* text) { return refuse_image(g_state, text); };
    // Tested ahead of the profile's own rules, so an extra mask channel is the first thing
    // reported for the other profiles.
    if (p != profile_qlm && img.maskParts > 0) return no("\nWriteQLTIFF: Image cannot contain a Mask Channel.\n");
    const int c = img.compression;
    const int cs = img.colorSpace;
    if (p == profile_s) {
        if (cs != QENG_COLOR_GRAY_LINEAR) return no("\nQEngWriteTifQL: Image must be graylinear for Profile S.\n");
        if (c != comp_mh) return no("\nQEngWriteTifQL: Compressor must be MH for Profile S.\n");
        if (img.bits != 1) std::fputs("\nQEngWriteTifQL: Image must be 1 bpp for Profile S.\n", stderr);
    } else if (p == profile_f) {
        if (cs != QENG_COLOR_GRAY_LINEAR) return no("\nQEngWriteTifQL: Image must be graylinear for Profile F.\n");
        if (!ccitt(c)) return no("\nQEngWriteTifQL: Compressor must be MH,MR, or MMR for Profile F.\n");
        if (img.bits != 1) std::fputs("\nQEngWriteTifQL: Image must be 1 bpp for Profile F.\n", stderr);
    } else if (p == profile_c) {
        if (cs != QENG_COLOR_FAXLAB && cs != QENG_COLOR_ITUL)
            return no("\nQEngWriteTifQL: Image must be ITU LAB (FAXLAB || itul) for Profile C.\n");
        if (c != comp_jpeg) return no("\nQEngWriteTifQL: Profile C requires JPEG compression.\n");
        if (img.bits != 8) return no("\nQEngWriteTifQL: Image must be 8 bpp for Profile C.\n");
    } else if (layered_profile(p) && layer % 2 == 1) {
        // Tested before the other compressions so that a fax coding on a colour layer gets its own
        // text instead of the general one for an invalid compression.
        if (ccitt(c)) return no("\nQEngWriteTifQL: Layers 1 and 3 cannot be compressed with MH, MR, or MMR\n");
        if (c == comp_jpeg) {
            // Profile M takes JPEG in the three Lab spaces alone; the QLTIFF M list that follows
            // adds RGB, CMYK and YCbCr to them.
            if (p == profile_m && cs != QENG_COLOR_CIELAB && cs != QENG_COLOR_FAXLAB && cs != QENG_COLOR_ITUL)
                return no("\nQEngWriteTifQL: ITU LAB (FAXLAB) CIELAB or ITUL colorspaces are required for JPEG  "
                          "compression.\n");
            if (p == profile_qlm && cs != QENG_COLOR_RGB_LINEAR && cs != QENG_COLOR_CIELAB &&
                cs != QENG_COLOR_CMYK_LINEAR && cs != QENG_COLOR_YCBCR && cs != QENG_COLOR_FAXLAB &&
                cs != QENG_COLOR_ITUL)
                return no("\nQEngWriteTifQL: ITU LAB (FAXLAB) ITUL, RGB, YCbCr, and CMYK  colorspaces are  required "
                          "for JPEG  compression.\n");
            if (img.bits != 8) return no("\nQEngWriteTifQL: Image must be 8 bpp for JPEG compression.\n");
        } else if (c == 9 || c == 10) {
            return no("\nQEngWriteTifQL: JBIG compression is not currently supported.\n");
        } else if (c == 14) {
            return no("\nQEngWriteTifQL: JPEG 2000 compression is not currently supported.\n");
        } else {
            // Everything but JPEG has been refused by this point, uncompressed data included, so a
            // colour layer that reaches the coder trial is 8-bit JPEG.
            return no("\nQEngWriteTifQL: Invalid compression specified.\n");
        }
    } else if (layered_profile(p)) {
        // Even layers, the main mask and the secondary masks alike. The flag chooses the profile's
        // wording and, at the end, the photometric value.
        const bool m = p == profile_m;
        if (cs != QENG_COLOR_GRAY_LINEAR)
            return no(m ? "\nQEngWriteTifQL: Mask layer must be graylinear for Profile M.\n"
                        : "\nQEngWriteTifQL: Mask layer must be graylinear for Profile QLM.\n");
        if (ccitt(c)) {
            if (img.bits != 1)
                return no(m ? "\nQEngWriteTifQL: Mask layer must be 1 bpp for Profile M.\n"
                            : "\nQEngWriteTifQL: Mask layer must be 1 bpp for Profile QLM.\n");
        } else if (c == 9) {
            return no("\nQEngWriteTifQL: JBIG compression is not supported at this time.\n");
        } else {
            return no(m ? "\nQEngWriteTifQL: Mask layer for Profile M must have MH, MR, or MMR compression\n"
                        : "\nQEngWriteTifQL: Mask layer for Profile QLM must have MH, MR, or MMR compression\n");
        }
        // Fixed once the rules have passed, so a refused mask keeps the value it came with, and
        // before the coder trial, which is handed the image as it now stands.
        img.photometric = m ? 1 : 0;
    }
    // Last, so that a coder is started just for an image that has met the profile's rules.
    return try_coder(img, job);
}

// Checks the image and its coder first, then the resolution and width. The fill order is set at
// the very end, so a refused page leaves the job's and the image's fill order alone.
int __CheckProfileSPg(FxJob& job, WImage& img, QEngState* st) {
    StateScope scope(st);
    const int r = __CheckIIAndCoder(img, job, 0);
    if (r != 1) return r;
    // Profile S takes no choice here: the value is 0, white as zero, whatever the image carried.
    // Profile F leaves that to its caller.
    img.photometric = 0;
    if (!__CheckResAndWidth(img.xres, img.yres, profile_s, img.width))
        return page_fail(st, msg::input_format, s_table);
    // Set on the job and the image together so that the two agree.
    job.fillOrder = 2;
    img.fillOrder = 2;
    return 1;
}

// Like the check for profile S, but the photometric value is replaced only on min_is_white and
// otherwise stays as the image has it. The fill order is left alone.
int __CheckProfileFPg(FxJob& job, WImage& img, QEngState* st, bool min_is_white) {
    StateScope scope(st);
    // Set before the coder trial, so the trial sees the value the page will carry.
    if (min_is_white) img.photometric = 0;
    const int r = __CheckIIAndCoder(img, job, 0);
    if (r != 1) return r;
    if (!__CheckResAndWidth(img.xres, img.yres, profile_f, img.width))
        return page_fail(st, msg::input_format, f_table);
    return 1;
}

// The colour space, JPEG and 8-bit rules come from __CheckIIAndCoder; the interleave and the table
// are tested here because they belong to the page and not to the coder.
int __CheckProfileCPg(FxJob& job, WImage& img, QEngState* st) {
    StateScope scope(st);
    const int r = __CheckIIAndCoder(img, job, 0);
    if (r != 1) return r;
    if (img.interleave != 1)
        return page_fail(st, msg::input_format,
                         "QEngWriteTifQL: Image must be Pixel Interleave for Profile C.");
    if (!__CheckResAndWidth(img.xres, img.yres, profile_c, img.width))
        return page_fail(st, msg::input_format, c_table);
    return 1;
}

// Replaces the layer's single image by bands of the given row counts, the last count repeating
// until the image is used up. With 1000 rows and counts 300, 200 the bands have 300, 200, 200, 200
// and 100 rows. On -1 the layer is unchanged, since the bands are built aside and the original
// gives up its rows after the last step that can return -1.
int split_bands(std::vector<std::unique_ptr<WImage>>& layer, const std::vector<int>& counts, int page_yres) {
    if (layer.size() != 1 || counts.empty()) return -1;
    // A count of 0 would leave the loop at the same row without end, and a negative one would move
    // it backwards.
    for (int c : counts)
        if (c <= 0) return -1;
    // Refers into the layer, so it is valid only until the bands take the layer's place at the
    // end.
    WImage& whole = *layer[0];
    const int height = whole.height;
    std::vector<std::unique_ptr<WImage>> bands;
    int at = 0;
    for (std::size_t i = 0; at < height; ++i) {
        // The first min repeats the last count once the list runs out; the second shortens the
        // final band to the rows left.
        const int rows = std::min(counts[std::min(i, counts.size() - 1)], height - at);
        auto b = std::make_unique<WImage>();
        WImage& w = *b;
        // Every field but the shared source: a band reads its rows from the first band's.
        w.slot = whole.slot;
        // The fields are copied by name, so a field added to WImage reaches the bands only when a
        // line is added here.
        w.width = whole.width;
        w.bits = whole.bits;
        w.samples = whole.samples;
        w.colorSpace = whole.colorSpace;
        w.interleave = whole.interleave;
        w.maskParts = whole.maskParts;
        w.xres = whole.xres;
        w.yres = whole.yres;
        w.resUnit = whole.resUnit;
        w.photometric = whole.photometric;
        w.compression = whole.compression;
        w.fillOrder = whole.fillOrder;
        w.orientation = whole.orientation;
        w.flags = whole.flags;
        w.jpegQuality = whole.jpegQuality;
        w.jpegVisual = whole.jpegVisual;
        w.jpegOptimize = whole.jpegOptimize;
        w.binaryHint = whole.binaryHint;
        w.chroma[0] = whole.chroma[0];
        w.chroma[1] = whole.chroma[1];
        w.newSubfileType = whole.newSubfileType;
        w.pageIndex = whole.pageIndex;
        w.totalPages = whole.totalPages;
        w.hasDecode = whole.hasDecode;
        std::copy(std::begin(whole.decode), std::end(whole.decode), std::begin(w.decode));
        w.imageNumber = int(i);
        w.height = rows;
        w.x = whole.x;
        // Positions are in page pixels; the band's rows are the image's own.
        w.y = whole.y + (whole.yres > 0 && page_yres > 0 ? int(std::int64_t(at) * page_yres / whole.yres) : at);
        // Without this flag the offset would be ignored, as the offset rule in check_colour_layer
        // shows.
        w.positioned = true;
        // Where the band starts in the rows shared by the whole image, as opposed to y, which is
        // its place on the page.
        w.firstRow = std::size_t(at);
        if (whole.header) {
            // Each band needs a header of its own, because dims[1] is cut to the band's rows and
            // must not change the others.
            w.header.reset(whole.header->copy(whole.header.get()));
            if (!w.header) return -1;
            w.header->dims[1] = std::uint32_t(rows);
        }
        if (whole.hints) {
            // Each band carries the rows of the hints plane beside its own.
            const WImage& wh = *whole.hints;
            // The plane is cut at the same rows as the image, with the same firstRow and height,
            // so the two stay in step.
            auto h = std::make_unique<WImage>();
            h->width = wh.width;
            h->height = rows;
            h->bits = wh.bits;
            h->samples = 1;
            h->compression = wh.compression;
            h->binaryHint = wh.binaryHint;
            h->dictionary = wh.dictionary;
            h->firstRow = std::size_t(at);
            if (wh.header) {
                h->header.reset(wh.header->copy(wh.header.get()));
                if (!h->header) return -1;
                h->header->dims[1] = std::uint32_t(rows);
            }
            w.hints = std::move(h);
        }
        at += rows;
        bands.push_back(std::move(b));
    }
    // The source and the rows go to the first band alone, so it has to stay alive as long as
    // another band still has rows to read.
    bands[0]->source = whole.source;
    bands[0]->fromInput = whole.fromInput;
    bands[0]->rows = std::move(whole.rows);
    // The first band has a hints image whenever the whole image had one, so the test on whole
    // covers both.
    if (whole.hints) bands[0]->hints->rows = std::move(whole.hints->rows);
    // Destroys the original image; whole must not be used after this line.
    layer = std::move(bands);
    return 1;
}

namespace {

using Slots = std::vector<std::vector<std::unique_ptr<WImage>>>;

// True when small goes into big without remainder. Both must be above 0, which also keeps the
// remainder from dividing by zero. A mask at 600 accepts layers at 300, 200 or 150, but not at
// 400.
bool divides(int big, int small) { return small > 0 && big > 0 && big % small == 0; }

// The number of layers with images and the highest such slot (-1 for none).
std::pair<int, int> layers_present(const Slots& slots) {
    // Slots count from 0 and layers from 1, so callers add 1 to the highest slot to get its layer
    // number.
    int present = 0, highest = -1;
    for (int s = 0; s < int(slots.size()); ++s)
        if (!slots[std::size_t(s)].empty()) {
            ++present;
            highest = s;
        }
    return {present, highest};
}

// Takes the first stripCount entries and no more; stripCount must not exceed the length of the
// list.
std::vector<int> counts_of(const FxJobLayer& l) {
    return std::vector<int>(l.stripRowCounts.begin(), l.stripRowCounts.begin() + l.stripCount);
}

// Cuts the layer into its job layer's bands and checks each; then its resolution against
// the mask's.
int check_bands(FxJob& job, Slots& slots, int slot, int page, int layer_no, const WImage& mask, const char* divisor,
                QEngState* st) {
    auto& layer = slots[std::size_t(slot)];
    // A layer without images passes, so callers need not test for optional layers first.
    if (layer.empty()) return 1;
    // The job's layers are numbered one ahead of the slots: slot 0 is described by layers[1].
    const FxJobLayer& jl = job.pages[std::size_t(page)]->layers[std::size_t(slot + 1)];
    // The cut comes before the checks so that each band is tried with its own height. The mask's
    // vertical resolution serves as the page's when the bands are placed.
    if (jl.stripCount > 0 && split_bands(layer, counts_of(jl), mask.yres) != 1)
        return page_fail(st, msg::input_format, "QEngWriteTifQL: The image cannot be cut into its strips.");
    for (auto& b : layer) {
        const int r = __CheckIIAndCoder(*b, job, layer_no);
        if (r != 1) return r;
    }
    // Bands cut from one image share its resolution, so the first can speak for them.
    if (!divides(mask.xres, layer[0]->xres) || !divides(mask.yres, layer[0]->yres))
        return page_fail(st, msg::input_format, divisor);
    return 1;
}

}  // namespace

// Checks a page whose lower and upper layers may still have to be cut. Slot 1 is the main mask,
// slots 0 and 2 lie below and above it, and from slot 3 on come pairs of a secondary mask and its
// upper image. The mask is checked before the others, as their resolutions are measured against
// it.
int __CheckProfileMPg(FxJob& job, Slots& slots, int page, QEngState* st) {
    StateScope scope(st);
    const auto [present, highest] = layers_present(slots);
    // The main mask, or the only layer of a page, gets 18; the other layers get 16. This must come
    // before the layers are cut, because split_bands copies the value into each band.
    for (int s = 0; s < int(slots.size()); ++s)
        if (!slots[std::size_t(s)].empty()) slots[std::size_t(s)][0]->newSubfileType = s == 1 || present == 1 ? 18 : 16;
    const bool n_layer = highest > 2;
    const bool has_mask = !slots[1].empty();
    if (n_layer && !has_mask)
        return page_fail(st, msg::input_format, "QEngWriteTifQL: Mask Layer 2 must be present for N-Layer.");
    const bool m = job.faxProfile == profile_m;
    // A lone layer has no mask to be measured against, so under profile M it has to meet the
    // resolution table itself. QLTIFF M skips the table.
    if (present == 1) {
        WImage& img = *slots[std::size_t(highest)][0];
        const int r = __CheckIIAndCoder(img, job, highest + 1);
        if (r != 1) return r;
        if (m && !__CheckResAndWidth(img.xres, img.yres, profile_m, img.width))
            return page_fail(st, msg::input_format, m_table_one);
        return 1;
    }
    if (!has_mask)
        return page_fail(st, msg::input_format, "QEngWriteTifQL: Mask Layer 2 must be present for N-Layer.");
    WImage& mask = *slots[1][0];
    int r = __CheckIIAndCoder(mask, job, 2);
    if (r != 1) return r;
    if (m && !__CheckResAndWidth(mask.xres, mask.yres, profile_m, mask.width))
        return page_fail(st, msg::input_format, m_table_mask);
    r = check_bands(job, slots, 0, page, 1, mask,
                    "QEngWriteTifQL: The Lower image resolution must have be an interger divisor of the mask "
                    "resolution.",
                    st);
    if (r != 1) return r;
    r = check_bands(job, slots, 2, page, 3, mask,
                    "QEngWriteTifQL: The upper image resolution must have be an interger divisor of the mask "
                    "resolution.",
                    st);
    if (r != 1) return r;
    // Slots 3 and 4 form the first pair, 5 and 6 the next. The secondary mask goes in as layer 2
    // and the upper image as layer 3, which chooses the mask or colour rules whatever the real
    // layer number.
    for (int s = 3; s + 1 < int(slots.size()); s += 2) {
        const bool has_sub = !slots[std::size_t(s)].empty(), has_fg = !slots[std::size_t(s + 1)].empty();
        if (!has_sub && !has_fg) break;
        // An upper image needs its mask. The reverse is allowed, since check_bands passes an empty
        // layer.
        if (!has_sub) {
            return fail(st, msg::input_format, -1,
                        "QEngWriteTifQL: There must be a mask layer %d for there to be a layer %d.\n", s, s + 1);
        }
        r = check_bands(job, slots, s, page, 2, mask,
                        "QEngWriteTifQL: The secondary mask resolution must have be an interger divisor of "
                        "the mask resolution.",
                        st);
        if (r != 1) return r;
        r = check_bands(job, slots, s + 1, page, 3, mask,
                        "QEngWriteTifQL: The upper image resolution must have be an interger divisor of the "
                        "mask resolution.",
                        st);
        if (r != 1) return r;
    }
    return 1;
}

// The variant for layers that may already hold several images: nothing is cut, and each image with
// a header is checked by itself. Images without one are base colours, and a page with no layers
// passes.
int __CheckProfileM2Pg(FxJob& job, Slots& slots, int /*page*/, QEngState* st) {
    StateScope scope(st);
    const auto [present, highest] = layers_present(slots);
    // Every image of a layer gets the value, as the layers may already be in pieces. Unlike in
    // __CheckProfileMPg, a lone layer other than the mask gets 16.
    for (int s = 0; s < int(slots.size()); ++s)
        for (auto& i : slots[std::size_t(s)]) i->newSubfileType = s == 1 ? 18 : 16;
    if (present == 0) return 1;
    const bool has_mask = !slots[1].empty();
    if (highest > 2 && !has_mask)
        return page_fail(st, msg::input_format,
                         "QEngWriteTifQL: Mask Layer 2 must be present for N-Layer Profile M.");
    const bool m = job.faxProfile == profile_m;
    if (!has_mask) {
        for (auto& i : slots[std::size_t(highest)])
            if (i->header) {
                const int r = __CheckIIAndCoder(*i, job, highest + 1);
                if (r != 1) return r;
            }
        return 1;
    }
    WImage& mask = *slots[1][0];
    int r = __CheckIIAndCoder(mask, job, 2);
    if (r != 1) return r;
    if (m && !__CheckResAndWidth(mask.xres, mask.yres, profile_m, mask.width))
        return page_fail(st, msg::input_format, m_table_mask);
    struct Rule { int slot, layer; const char* divisor; };
    const char* upper = "QEngWriteTifQL: The upper image resolution must have be an interger divisor of the mask resolution.";
    // One entry for each slot besides the mask, with the layer number that selects its rules and
    // the text for a resolution that does not divide the mask's.
    std::vector<Rule> rules = {
        {0, 1, "QEngWriteTifQL: The lower image resolution must have be an interger divisor of the mask resolution."},
        {2, 3, upper}};
    // With an even number of slots the last secondary mask has no partner slot, hence the inner
    // test before s + 1 is used.
    for (int s = 3; s < int(slots.size()); s += 2) {
        rules.push_back({s, 2, "QEngWriteTifQL: The secondary mask resolution must have be an interger divisor "
                               "of the mask resolution."});
        if (s + 1 < int(slots.size())) rules.push_back({s + 1, 3, upper});
    }
    for (const Rule& rule : rules)
        for (auto& i : slots[std::size_t(rule.slot)]) {
            if (!i->header) continue;  // base colours take the page's resolution
            r = __CheckIIAndCoder(*i, job, rule.layer);
            if (r != 1) return r;
            if (!divides(mask.xres, i->xres) || !divides(mask.yres, i->yres))
                return page_fail(st, msg::input_format, rule.divisor);
        }
    return 1;
}

namespace {

// The wording for check_colour_layer, so that one routine serves both colour layers. The tables
// are filled by position, so their entries must keep the order of these fields.
struct LayerTexts {
    const char *strips, *bpp, *jpeg, *fill, *sub16, *divided, *width, *height, *sub18, *res, *xy, *orient, *photo,
        *unit, *single, *samples, *offset, *base;
};

const LayerTexts background = {
    "QEngWriteTifQL: Background layer has more than one strip. ",
    "QEngWriteTifQL: Background layer must be 8 bpp. ",
    "QEngWriteTifQL: Background layer must be compression 7 (JPEG). ",
    "QEngWriteTifQL: Background layer fill order 1. ",
    "QEngWriteTifQL: Background layer subfiletype must  be 16. ",
    "QEngWriteTifQL: Background layer resolution must  be mask resolution divided by 1, 2, 4 or 8.",
    "QEngWriteTifQL: Background layer must be full page width. ",
    "QEngWriteTifQL: Background layer must be full page height. ",
    "QEngWriteTifQL: Background layer subfiletype must  be 18. ",
    "QEngWriteTifQL: Background layer resolution mustbe 75x75, 150x150, 300x300, or 600x600 dpi",
    "QEngWriteTifQL: Background layer X and Y resolutions must be the same. ",
    "QEngWriteTifQL: Background layer orientation must be 1. ",
    "QEngWriteTifQL: Background layer photometry must be 10.",
    "QEngWriteTifQL: Background layer resolution unit must be inch.",
    "QEngWriteTifQL: Background layer must be single strip. ",
    "QEngWriteTifQL: Background layer must be 3 samples per pixel. ",
    "QEngWriteTifQL: Background layer cannot be offset.",
    "QEngWriteTifQL: Background layer cannot have a base color.",
};
// The two null entries are the subfile type and resolution rules for a page without mask;
// check_colour_layer skips both rules when sub18 is null.
const LayerTexts foreground = {
    "QEngWriteTifQL: Foreground layer has more than one strip.",
    "QEngWriteTifQL: Foreground layer must be 8 bpp. ",
    "QEngWriteTifQL: Foreground layer must be compression 7 (JPEG). ",
    "QEngWriteTifQL: Foreground layer fill order 1. ",
    "QEngWriteTifQL: Foreground layer subfiletype must  be 16. ",
    "QEngWriteTifQL: Foreground layer resolution must  be mask resolution divided by 1, 2, 4 or 8.",
    "QEngWriteTifQL: Foreground layer must be full page width. ",
    "QEngWriteTifQL: Foreground layer must be full page height. ",
    nullptr,
    nullptr,
    "QEngWriteTifQL: Foreground layer X and Y resolutions must be the same. ",
    "QEngWriteTifQL: Foreground layer orientation must be 1. ",
    "QEngWriteTifQL: Foreground layer photometry must be 10.",
    "QEngWriteTifQL: Foreground layer resolution unit must be inch.",
    "QEngWriteTifQL: Foreground layer must be single strip. ",
    "QEngWriteTifQL: Foreground layer must be 3 samples per pixel. ",
    "QEngWriteTifQL: Foreground layer cannot be offset.",
    "QEngWriteTifQL: Foreground layer cannot have a base color.",
};

// An empty list of strip rows counts as one strip.
int strips_of(const WImage& i) { return i.stripRows.empty() ? 1 : int(i.stripRows.size()); }
// Stricter than a count of one: if the strip's rows are listed, they must cover the full height.
bool single_strip(const WImage& i) { return strips_of(i) == 1 && (i.stripRows.empty() || i.stripRows[0] == i.height); }

// Returns at the first rule broken, so the order of the tests decides which text is reported. A
// null mask selects the rules for a background that stands alone.
int check_colour_layer(const std::vector<std::unique_ptr<WImage>>& layer, const WImage* mask, const LayerTexts& t,
                       QEngState* st) {
    // Refuses a layer cut into bands as well as an image with several strips of its own.
    if (layer.size() != 1 || strips_of(*layer[0]) != 1) return page_fail(st, msg::input_format, t.strips);
    const WImage& i = *layer[0];
    if (i.bits != 8) return page_fail(st, msg::input_format, t.bpp);
    if (i.compression != comp_jpeg) return page_fail(st, msg::input_format, t.jpeg);
    if (i.fillOrder != 1) return page_fail(st, msg::input_format, t.fill);
    if (mask != nullptr) {
        if (i.newSubfileType != 16) return page_fail(st, msg::input_format, t.sub16);
        // The same factor has to fit both axes. A mask at 600 x 600 and a layer at 150 x 150 give
        // 4, so a layer 1275 pixels wide needs a mask of exactly 5100; a remainder is not rounded
        // away.
        int factor = 0;
        for (int f : {1, 2, 4, 8})
            if (i.xres * f == mask->xres && i.yres * f == mask->yres) factor = f;
        if (factor == 0) return page_fail(st, msg::input_format, t.divided);
        if (i.width * factor != mask->width) return page_fail(st, msg::input_format, t.width);
        if (i.height * factor != mask->height) return page_fail(st, msg::input_format, t.height);
    } else if (t.sub18 != nullptr) {
        if (i.newSubfileType != 18) return page_fail(st, msg::input_format, t.sub18);
        if (i.xres != i.yres || (i.xres != 75 && i.xres != 150 && i.xres != 300 && i.xres != 600))
            return page_fail(st, msg::input_format, t.res);
    }
    // With a mask this already follows, as __CheckCEF has required equal mask resolutions and one
    // factor serves both axes. It matters for a foreground without a mask.
    if (i.xres != i.yres) return page_fail(st, msg::input_format, t.xy);
    if (i.orientation != 1) return page_fail(st, msg::input_format, t.orient);
    if (i.photometric != 10) return page_fail(st, msg::input_format, t.photo);
    if (i.resUnit != 2) return page_fail(st, msg::input_format, t.unit);
    if (!single_strip(i)) return page_fail(st, msg::input_format, t.single);
    if (i.samples != 3) return page_fail(st, msg::input_format, t.samples);
    // The coordinates count only when the image has been given a position.
    if (i.positioned && (i.x != 0 || i.y != 0)) return page_fail(st, msg::input_format, t.offset);
    // Compares addresses, so the caller must pass the foreground table itself and not a copy.
    if (&t == &foreground) return 1;  // decode and base colour: the caller, after the decode rule
    if (i.baseSamples > 0) return page_fail(st, msg::input_format, t.base);
    return 1;
}

}  // namespace

// Tests the finished page against the CEF rules and changes nothing, so the photometric, fill
// order and subfile type must have their final values before the call. The layer limits and byte
// order come first, then the mask, which the colour layers are measured against.
int __CheckCEF(const Slots& slots, bool big_endian, QEngState* st) {
    int present = 0;
    for (std::size_t s = 0; s < slots.size(); ++s)
        if (!slots[s].empty()) {
            ++present;
        }
    if (present > 3)
        return page_fail(st, msg::processing, "QEngWriteTifQL: CEF Compatibility allows for only 3 planes.");
    // Catches a page within the count whose layers lie too high: slots 1 and 3 make two planes,
    // yet slot 3 is refused.
    for (std::size_t s = 3; s < slots.size(); ++s)
        if (!slots[s].empty())
            return page_fail(st, msg::processing,
                             "QEngWriteTifQL: CEF Compatibility allows only the first 3 planes (Lower, Mask, and Upper).");
    if (!big_endian)
        return page_fail(st, msg::processing, "QEngWriteTifQL: File must be Big Endian byte order. ");
    // The mask is optional, and a null pointer tells check_colour_layer that there is none.
    const WImage* mask = slots[1].empty() ? nullptr : slots[1][0].get();
    if (mask != nullptr) {
        const WImage& m = *mask;
        if (slots[1].size() != 1 || strips_of(m) != 1)
            return page_fail(st, msg::input_format, "QEngWriteTifQL: Mask layer has more than one strip. ");
        if (m.bits != 1)
            return page_fail(st, msg::input_format, "QEngWriteTifQL: Mask layer must be 1 bpp. ");
        if (m.compression != comp_mmr)
            return page_fail(st, msg::input_format,
                             "QEngWriteTifQL: Mask layer must be compression 4 (MMR). ");
        if (m.fillOrder != 1)
            return page_fail(st, msg::input_format, "QEngWriteTifQL: Mask layer fill order 1. ");
        if (m.newSubfileType != 18)
            return page_fail(st, msg::input_format, "QEngWriteTifQL: Mask layer subfiletype must be 18. ");
        if (m.orientation != 1)
            return page_fail(st, msg::input_format, "QEngWriteTifQL: Mask layer orientation must be 1. ");
        if (m.photometric != 0)
            return page_fail(st, msg::input_format, "QEngWriteTifQL: Mask layer photometry must be 0. ");
        if (m.resUnit != 2)
            return page_fail(st, msg::input_format,
                             "QEngWriteTifQL: Mask layer resolution unit must be inch.");
        // The strip count was tested above, so what remains here is that a listed strip covers the
        // whole height.
        if (!single_strip(m))
            return page_fail(st, msg::input_format, "QEngWriteTifQL: Mask layer must be single strip. ");
        if (m.samples != 1)
            return page_fail(st, msg::input_format,
                             "QEngWriteTifQL: Mask layer must be 1 sample per pixel. ");
        // Together with the factors 1, 2, 4 and 8 this bounds the colour layers: 75 is the lowest
        // resolution below a 600 mask, and 1200 the highest below a 1200 one.
        if (!(m.xres == m.yres && (m.xres == 600 || m.xres == 1200)))
            return page_fail(st, msg::input_format,
                             "QEngWriteTifQL: Mask layer have a resolution of 600x600 or 1200x1200. ");
    }
    if (!slots[0].empty()) {
        const int r = check_colour_layer(slots[0], mask, background, st);
        if (r != 1) return r;
    }
    if (!slots[2].empty()) {
        const int r = check_colour_layer(slots[2], mask, foreground, st);
        if (r != 1) return r;
        const WImage& f = *slots[2][0];
        const WImage* b = slots[0].empty() ? nullptr : slots[0][0].get();
        // Compared only when both layers exist and at least one has decode values. One layer with
        // them and the other without counts as different.
        if (b != nullptr && (f.hasDecode || b->hasDecode)) {
            bool same = f.hasDecode && b->hasDecode;
            // The twelve numbers are six pairs of numerator and denominator, compared by quotient
            // so that 200/2 equals 100/1. A zero denominator gives 0 instead of a division by
            // zero.
            for (int k = 0; same && k < 12; k += 2) {
                const int fd = f.decode[k + 1] != 0 ? f.decode[k] / f.decode[k + 1] : 0;
                const int bd = b->decode[k + 1] != 0 ? b->decode[k] / b->decode[k + 1] : 0;
                same = fd == bd;
            }
            if (!same)
                return page_fail(st, msg::input_format,
                                 "QEngWriteTifQL: Foreground and Background layers must have same decode parameters.");
        }
        if (f.baseSamples > 0) return page_fail(st, msg::input_format, foreground.base);
    }
    return 1;
}

}  // namespace imgforge::io::tiffql
