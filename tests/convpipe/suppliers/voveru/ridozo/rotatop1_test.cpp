// Rotation of rasters by 90, 180 and 270 degrees, judged by NumPy's rot90 (rotate_model.py)
// at every supported depth and at sizes that end inside a byte, a word, a word group and a
// tile. Source frames hold random bits, so an image pixel taken from the frame shows up.
// Then channels, reuse, in-place 180 and the refusals.
#include "ipw_state.h"
#include "ipkernelunit.h"
#include "iporthrot.h"
#include "pixr_ops.h"
#include "raster_pixels.h"

#include "alloc_walk.h"
#include "testsupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace {

using State = testsupport::IpwState;

// A single-channel raster keeps its pixel body directly in the union, while one with more channels
// holds an array of rasters with a body each. With one channel the index c is ignored, so loops
// over channels can call this for either form.
PixrBody& body(Pixr* r, int c = 0) { return r->channelCount == 1 ? r->u.body : r->u.channels[c]->u.body; }

// Reads one pixel by image coordinates. The frame is 32 pixels wide on every side, so pixel (0, 0)
// lies at framed column 32 and row 32, and coordinates down to -32 reach into the frame. Pixels
// are packed from the high end of each 32-bit word: at depth 4, x = 1 gives bit 33 * 4 = 132, word
// 4, shift 32 - 4 - 4 = 24.
unsigned get(const PixrBody& b, int32_t x, int32_t y) {
    const int64_t bit = int64_t{x + 32} * b.depth;
    const auto* row = reinterpret_cast<const uint32_t*>(b.framedOrigin + int64_t{y + 32} * b.stride);
    const auto shift = static_cast<unsigned>(32 - b.depth - bit % 32);
    return (row[bit / 32] >> shift) & ((1u << b.depth) - 1u);
}

// Random bits over the whole framed area, frame included.
void fill_random(Pixr* p, std::mt19937& rng) {
    for (int c = 0; c < p->channelCount; ++c) {
        PixrBody& b = body(p, c);
        auto* w = reinterpret_cast<uint32_t*>(b.framedOrigin);
        // The stride is in bytes, hence the division by 4 to count words. The 64 extra rows are
        // the 32 frame rows above and the 32 below; leaving them out would keep the lower part of
        // the raster unfilled.
        for (int64_t i = 0; i < int64_t{b.stride} / 4 * (b.height + 64); ++i) w[i] = rng();
    }
}

// Unpacks the image without its frame into one byte per pixel, row after row, which is the form
// written to the .src files and compared with the model. One byte is enough for depths up to 8, so
// deeper rasters must not be passed in.
std::vector<unsigned char> pixels(const PixrBody& b) {
    std::vector<unsigned char> v(static_cast<std::size_t>(b.width) * static_cast<std::size_t>(b.height));
    unsigned char* out = v.data();
    const auto mask = (1u << b.depth) - 1u;
    for (int32_t y = 0; y < b.height; ++y) {
        const auto* row = reinterpret_cast<const uint32_t*>(b.framedOrigin + int64_t{y + 32} * b.stride);
        // The bit position starts behind the left frame, at 32 pixels of b.depth bits. Depths 1,
        // 2, 4 and 8 divide 32, so a pixel never straddles two words and one shift extracts it.
        for (int64_t x = 0, bit = 32 * int64_t{b.depth}; x < b.width; ++x, bit += b.depth)
            *out++ = static_cast<unsigned char>((row[bit / 32] >> (32 - b.depth - bit % 32)) & mask);
    }
    return v;
}

using RotateFn = IPErrorCode (*)(IPWState*, Pixr*, Pixr**);
// The quarters field is the count of 90-degree turns written to the manifest for the model, and it
// also tells the tests whether width and height change places.
struct Turn { const char* name; RotateFn fn; int quarters; };
// The 90-degree turn has to stay first, because the sample scan test picks it as turns[0].
const Turn turns[] = {{"90", pixrRotate90, 1}, {"180", pixrRotate180, 2}, {"270", pixrRotate270, 3}};

TEST(PixrRotate, EqualsNumpyRot90AtEveryDepthAndOddSizes) {
    if (!testsupport::have_tool(testsupport::python())) GTEST_SKIP() << "no python";
    struct Size { int32_t w, h; };
    // At one bit per pixel, 31 and 33 fall on either side of a 32-bit word, while 65 and 257 leave
    // a single pixel after the last whole word. The 8x64 raster is the even case, ending on whole
    // bytes in both directions.
    const Size sizes[] = {{1, 1}, {31, 33}, {65, 7}, {33, 129}, {257, 130}, {3, 1}, {8, 64}};
    State s;
    // A fixed seed gives the same frames and images on each run, so a failing case can be
    // repeated.
    std::mt19937 rng(13);
    testsupport::TempDir dir;
    std::ofstream manifest(dir / "manifest.txt");
    std::vector<rastertest::ModelResult> results;
    // Every depth with one channel, and colour rasters of three 8-bit channels.
    for (auto [depth, channels] : {std::pair{1, 1}, {2, 1}, {4, 1}, {8, 1}, {8, 3}})
        for (const Size& sz : sizes) {
            Pixr* src = nullptr;
            // The two resolutions differ on purpose: with equal values a quarter turn that forgot
            // to swap them would go unnoticed.
            ASSERT_EQ(pixrCreate(s.st, sz.w, sz.h, depth, 300 << 16, 200 << 16, 32, channels,
                                 channels == 3 ? 1 : 5, nullptr, &src),
                      0);
            fill_random(src, rng);
            for (const Turn& t : turns) {
                Pixr* dst = nullptr;
                // The destination pointer is null here, so the call has to make the raster itself.
                // The reuse of an existing destination is tested separately.
                ASSERT_EQ(t.fn(s.st, src, &dst), 0);
                ASSERT_EQ(dst->channelCount, channels);
                for (int c = 0; c < channels; ++c) {
                    // The name ties together the source file, the manifest line and the result, so
                    // it must be unique across all the loops. For example, the last channel of a
                    // colour raster turned by 270 degrees is d8n3c2_31x33_r270.
                    const std::string name = "d" + std::to_string(depth) + "n" +
                                             std::to_string(channels) + "c" + std::to_string(c) +
                                             "_" + std::to_string(sz.w) + "x" +
                                             std::to_string(sz.h) + "_r" + t.name;
                    const PixrBody& d = body(dst, c);
                    // Only odd numbers of quarter turns exchange the axes. A 31x33 source becomes
                    // 33x31 with a horizontal resolution of 200, whereas the half turn keeps 31x33
                    // and 300.
                    const bool quarter = t.quarters != 2;
                    EXPECT_EQ(d.width, quarter ? sz.h : sz.w) << name;
                    EXPECT_EQ(d.height, quarter ? sz.w : sz.h) << name;
                    EXPECT_EQ(d.xResolution, (quarter ? 200 : 300) << 16) << name;
                    EXPECT_EQ(d.depth, depth);
                    // The source is written once for each turn, since every manifest name has its
                    // own .src file. This works because the copying turns leave src as it was
                    // filled.
                    testsupport::write_file(dir / (name + ".src"), pixels(body(src, c)));
                    manifest << name << ' ' << sz.w << ' ' << sz.h << ' ' << t.quarters << '\n';
                    results.push_back({name, pixels(d)});
                }
                pixrDestroy(s.st, &dst);
            }
            pixrDestroy(s.st, &src);
        }
    // Closing flushes the manifest to disk. The model runs as a separate process and could
    // otherwise read a list that is cut short.
    manifest.close();
    rastertest::expect_model_agrees("rotate_model.py", dir, results);
}

// Runs a real scanned page through the 90-degree turn. It needs both the corpus and Python,
// because the model script also decodes the scan.
TEST(PixrRotate, SampleScansEqualNumpyRot90) {
    const auto corpus = testsupport::corpus_dir();
    if (corpus.empty() || !testsupport::have_tool(testsupport::python())) GTEST_SKIP() << "no corpus";
    const std::string model =
        (testsupport::source_dir() / "tests/convpipe/suppliers/voveru/rotate_model.py").string();
    State s;
    testsupport::TempDir dir;
    std::ofstream manifest(dir / "manifest.txt");
    std::vector<rastertest::ModelResult> results;
    for (const char* scan : {"feyn.tif"}) {
        if (!std::filesystem::exists(corpus / scan)) continue;
        std::string dims;
        const std::string src_file = (dir / (std::string(scan) + ".src")).string();
        // The decode mode of the script writes the page to src_file as one byte per pixel and
        // prints its width and height, which are captured in dims and parsed below.
        ASSERT_EQ(testsupport::run(testsupport::python() + " " + model + " --decode " +
                                       (corpus / scan).string() + " " + src_file, &dims), 0);
        int32_t w = 0, h = 0;
        std::istringstream(dims) >> w >> h;
        ASSERT_GT(w, 0);
        const std::vector<unsigned char> page = testsupport::read_file(src_file);
        // The packing loop indexes the page by y * w + x, so a length other than w * h has to end
        // the test before that loop runs.
        ASSERT_EQ(page.size(), static_cast<std::size_t>(w) * static_cast<std::size_t>(h));
        Pixr* src = nullptr;
        ASSERT_EQ(pixrCreate(s.st, w, h, 1, 300 << 16, 300 << 16, 32, 1, 5, nullptr, &src), 0);
        PixrBody& b = body(src);
        for (int32_t y = 0; y < h; ++y)
            for (int32_t x = 0; x < w; ++x)
                if (page[static_cast<std::size_t>(y) * static_cast<std::size_t>(w) + static_cast<std::size_t>(x)]) {
                    // Only set pixels are written, by OR, so the loop relies on pixrCreate handing
                    // out a clear raster. Counting starts after the 32 frame bits and from the
                    // high end of the word: x = 33 gives bit 65, which is word 2 with mask
                    // 0x40000000.
                    const int64_t bit = x + 32;
                    reinterpret_cast<uint32_t*>(b.framedOrigin + int64_t{y + 32} * b.stride)[bit / 32] |=
                        0x80000000u >> (bit % 32);
                }
        {  // 90 degrees, the page rotation of the pipeline; the others are covered above
            const Turn& t = turns[0];
            const std::string name = std::string(scan) + "_r" + t.name;
            // The decoded page is stored again under the name that goes into the manifest, as the
            // model finds its input by that name.
            testsupport::write_file(dir / (name + ".src"), page);
            Pixr* dst = nullptr;
            ASSERT_EQ(t.fn(s.st, src, &dst), 0) << name;
            manifest << name << ' ' << w << ' ' << h << ' ' << t.quarters << '\n';
            results.push_back({name, pixels(body(dst))});
            pixrDestroy(s.st, &dst);
        }
        pixrDestroy(s.st, &src);
    }
    manifest.close();
    // Nothing was collected when the scan is absent from the corpus. The test is then reported as
    // skipped instead of passing without a comparison.
    if (results.empty()) GTEST_SKIP() << "no bilevel scans";
    rastertest::expect_model_agrees("rotate_model.py", dir, results);
}

// Checks the turns against each other, so it still has something to say where Python is missing
// and the model tests are skipped.
TEST(PixrRotate, RelationsBetweenTurnsAndEveryChannel) {
    State s;
    std::mt19937 rng(7);
    Pixr* src = nullptr;
    ASSERT_EQ(pixrCreate(s.st, 45, 37, 8, 72 << 16, 72 << 16, 32, 3, 1, nullptr, &src), 0);
    fill_random(src, rng);
    Pixr *r90 = nullptr, *back = nullptr, *twice = nullptr, *r180 = nullptr;
    ASSERT_EQ(pixrRotate90(s.st, src, &r90), 0);
    // A turn by 90 and then by 270 degrees is a full circle and must give back the source, while
    // two turns by 90 must equal the half turn. Each is checked on all three channels, so a
    // channel that was skipped or mixed up shows.
    ASSERT_EQ(pixrRotate270(s.st, r90, &back), 0);
    ASSERT_EQ(pixrRotate90(s.st, r90, &twice), 0);
    ASSERT_EQ(pixrRotate180(s.st, src, &r180), 0);
    ASSERT_EQ(r90->channelCount, 3);
    for (int c = 0; c < 3; ++c) {
        SCOPED_TRACE(c);
        EXPECT_EQ(pixels(body(back, c)), pixels(body(src, c)));
        EXPECT_EQ(pixels(body(twice, c)), pixels(body(r180, c)));
        // 90: the top-left pixel is the source's bottom-left one.
        EXPECT_EQ(get(body(r90, c), 0, 0), get(body(src, c), 0, 36));
    }
    // In place 180 equals the copy, at a width with a tail (45 pixels of 8 bits: none) and
    // at depth 1 with W = 33 and an odd height (tail bits and a middle row).
    ASSERT_EQ(pixrRotate180InPlace(s.st, src), 0);
    // By now src has been overwritten by its own half turn, so the comparisons that need the
    // original pixels had to come before this point. The copy r180 was made from the original.
    for (int c = 0; c < 3; ++c) EXPECT_EQ(pixels(body(src, c)), pixels(body(r180, c)));
    for (Pixr** p : {&src, &r90, &back, &twice, &r180}) pixrDestroy(s.st, p);

    // Width 32 fills whole words, 33 leaves one bit in the last word and 95 leaves 31. With five
    // rows, row 2 is its own partner and must be reversed within itself.
    for (int32_t w : {32, 33, 95}) {
        Pixr *a = nullptr, *copy = nullptr;
        ASSERT_EQ(pixrCreate(s.st, w, 5, 1, 1 << 16, 1 << 16, 32, 1, 5, nullptr, &a), 0);
        fill_random(a, rng);
        // The copy has to be taken first, as the next call destroys the source it is made from.
        ASSERT_EQ(pixrRotate180(s.st, a, &copy), 0);
        ASSERT_EQ(pixrRotate180InPlace(s.st, a), 0);
        EXPECT_EQ(pixels(body(a)), pixels(body(copy))) << w;
        pixrDestroy(s.st, &a);
        pixrDestroy(s.st, &copy);
    }
}

TEST(PixrRotate, ReusesAFittingDestinationAndRefusesBadInput) {
    State s;
    std::mt19937 rng(3);
    Pixr* src = nullptr;
    ASSERT_EQ(pixrCreate(s.st, 40, 20, 1, 1 << 16, 1 << 16, 32, 1, 5, nullptr, &src), 0);
    fill_random(src, rng);
    Pixr* dst = nullptr;
    // A 40x20 source turned by 90 degrees is 20x40, so this destination fits exactly. The call
    // must write into it and leave the pointer alone.
    ASSERT_EQ(pixrCreate(s.st, 20, 40, 1, 1 << 16, 1 << 16, 32, 1, 5, nullptr, &dst), 0);
    Pixr* const kept = dst;
    ASSERT_EQ(pixrRotate90(s.st, src, &dst), 0);
    EXPECT_EQ(dst, kept);
    // The source has 20 rows, so its bottom-left pixel is in row 19. Comparing it proves that the
    // kept raster really received the result.
    EXPECT_EQ(get(body(dst), 0, 0), get(body(src), 0, 19));

    // A quarter turn that copies cannot write over its own source, so passing the source as
    // destination is refused. Turning in place has separate functions that take a scratch raster.
    Pixr* same = src;
    EXPECT_EQ(pixrRotate90(s.st, src, &same), IPS_BAD_PARAMETER);
    EXPECT_EQ(pixrRotate270(s.st, src, &same), IPS_BAD_PARAMETER);
    // The code for a null source depends on the function: the 90-degree turn reports
    // IPW_NULL_POINTER, the 270-degree turn and the half turn in place report PIXR_NULL. Merging
    // their checks would change what callers see.
    EXPECT_EQ(pixrRotate90(s.st, nullptr, &dst), IPW_NULL_POINTER);
    EXPECT_EQ(pixrRotate180(s.st, src, nullptr), IPW_NULL_POINTER);
    EXPECT_EQ(pixrRotate270(s.st, nullptr, &dst), PIXR_NULL);
    EXPECT_EQ(pixrRotate180InPlace(s.st, nullptr), PIXR_NULL);

    // A reused raster smaller than the result would take the kernels' overhang past its
    // buffer: refused, and left as it was.
    Pixr* small = nullptr;
    // The result needs 40 rows and this raster has 39, so a single missing row is enough for the
    // refusal.
    ASSERT_EQ(pixrCreate(s.st, 20, 39, 1, 1 << 16, 1 << 16, 32, 1, 5, nullptr, &small), 0);
    Pixr* const small_kept = small;
    EXPECT_EQ(pixrRotate90(s.st, src, &small), IPW_BAD_DIMENSIONS);
    EXPECT_EQ(small, small_kept);

    Pixr *unframed = nullptr, *deep = nullptr, *out = nullptr;
    ASSERT_EQ(pixrCreate(s.st, 8, 8, 1, 1 << 16, 1 << 16, 0, 1, 5, nullptr, &unframed), 0);
    ASSERT_EQ(pixrCreate(s.st, 8, 8, 16, 1 << 16, 1 << 16, 32, 1, 5, nullptr, &deep), 0);
    EXPECT_EQ(pixrRotate90(s.st, unframed, &out), PIXR_FRAME_REQUIRED);
    EXPECT_EQ(pixrRotate270(s.st, deep, &out), PIXR_BAD_DEPTH);
    // Both refusals must come without a raster being handed out, since the cleanup below does not
    // destroy out.
    EXPECT_EQ(out, nullptr);
    for (Pixr** p : {&src, &dst, &small, &unframed, &deep}) pixrDestroy(s.st, p);
}

// Uses three channels so that an allocation can also fail when part of the channels already exist
// and have to be released again.
TEST(PixrRotate, AllocationFailuresLeaveNothingBehind) {
    std::mt19937 rng(5);
    rastertest::expect_clean_allocation_failures(
        12,
        [&](IPWState* st) {
            // EXPECT is used because the ASSERT macros return without a value and cannot stand in
            // a lambda that returns a pointer. The check on src then keeps fill_random from
            // following a null pointer.
            Pixr* src = nullptr;
            EXPECT_EQ(pixrCreate(st, 70, 40, 4, 1 << 16, 1 << 16, 32, 3, 1, nullptr, &src), 0);
            if (src) fill_random(src, rng);
            return src;
        },
        pixrRotate270);
}

}  // namespace

// ---- Quarter turns in place ----

namespace {

// A scratch whose bands are one tile (or kernel unit) of rows, so that every size of more
// rows than that turns in several bands, the last one partial.
Pixr* narrow_scratch(IPWState* st, int32_t depth, int32_t rows) {
    // Tile and kernel unit are sizes in bytes, and the larger one decides the band. The usable
    // scratch width is the framed width less 32 pixels, so a raster of band_px - 32 pixels offers
    // exactly band_px. For a 32-byte band at depth 4 that is 64 pixels: width 32, framed 96, less
    // 32. The caller destroys the result.
    int tile = 0, unit = 0;
    EXPECT_EQ(ipOrthRotGetTileSize(st, depth, &tile), 0);
    EXPECT_EQ(ipGetKernelUnit(st, &unit), 0);
    const int32_t band_px = std::max(tile, unit) * 8 / depth;
    Pixr* s = nullptr;
    EXPECT_EQ(pixrCreate(st, band_px - 32, rows, depth, 1 << 16, 1 << 16, 32, 1, 5, nullptr, &s), 0);
    return s;
}

using InPlaceFn = IPErrorCode (*)(IPWState*, Pixr*, Pixr*);
// Pairs each in-place turn with the copying turn that serves as its reference. The in-place form
// takes a plain scratch pointer, since it never hands out a raster.
struct InPlaceTurn { const char* name; InPlaceFn fn; RotateFn copy; int quarters; };
const InPlaceTurn in_place_turns[] = {{"90", pixrRotate90InPlace, pixrRotate90, 1},
                                      {"270", pixrRotate270InPlace, pixrRotate270, 3}};

}  // namespace

TEST(PixrRotateInPlace, EqualsTheCopyAndNumpyRot90) {
    if (!testsupport::have_tool(testsupport::python())) GTEST_SKIP() << "no python";
    struct Size { int32_t w, h; };
    // The 3x1000 and 1000x3 rasters change their row length and row count drastically when turned,
    // so rows of the result land on places that still hold source rows in a different layout.
    const Size sizes[] = {{1, 1}, {33, 33}, {257, 129}, {3, 1000}, {1000, 3}};
    std::mt19937 rng(29);
    testsupport::TempDir dir;
    std::ofstream manifest(dir / "manifest.txt");
    std::vector<rastertest::ModelResult> results;
    for (int wide : {1, 0})
        for (auto [depth, channels] : {std::pair{1, 1}, {2, 1}, {4, 1}, {8, 1}, {8, 3}, {1, 3}})
            for (const Size& sz : sizes)
                for (const InPlaceTurn& t : in_place_turns) {
                    State s;
                    // The kernel choice is made before the scratch is sized, because
                    // narrow_scratch asks the same state for its kernel unit.
                    ASSERT_EQ(ipwSetWideKernels(s.st, wide), 0);
                    const std::string name = "w" + std::to_string(wide) + "d" + std::to_string(depth) +
                                             "n" + std::to_string(channels) + "_" + std::to_string(sz.w) +
                                             "x" + std::to_string(sz.h) + "_r" + t.name;
                    Pixr* src = nullptr;
                    ASSERT_EQ(pixrCreate(s.st, sz.w, sz.h, depth, 300 << 16, 200 << 16, 32, channels,
                                         channels == 3 ? 1 : 5, nullptr, &src),
                              0);
                    fill_random(src, rng);
                    Pixr* copy = nullptr;
                    ASSERT_EQ(t.copy(s.st, src, &copy), 0) << name;
                    // The turn overwrites src, so the pixels the model needs as input are saved
                    // for each channel beforehand.
                    std::vector<std::vector<unsigned char>> before;
                    for (int c = 0; c < channels; ++c) before.push_back(pixels(body(src, c)));
                    // The scratch needs as many rows as the turned raster has, which is the source
                    // width.
                    Pixr* scratch = narrow_scratch(s.st, depth, sz.w);
                    ASSERT_EQ(t.fn(s.st, src, scratch), 0) << name;
                    for (int c = 0; c < channels; ++c) {
                        const PixrBody& b = body(src, c);
                        const std::string cname = name + "c" + std::to_string(c);
                        EXPECT_EQ(b.width, sz.h) << cname;
                        EXPECT_EQ(b.height, sz.w) << cname;
                        EXPECT_EQ(b.xResolution, 200 << 16) << cname;
                        EXPECT_EQ(b.yResolution, 300 << 16) << cname;
                        // The raster must end up laid out like a freshly created one of the new
                        // size, so the old stride may not survive the turn.
                        EXPECT_EQ(b.stride, body(copy, c).stride) << cname;
                        // The frame was filled with random bits, so a count of zero shows that the
                        // turn cleared the frame around the new image.
                        EXPECT_EQ(rastertest::dirty_frame_pixels(b), 0) << cname;
                        EXPECT_EQ(pixels(b), pixels(body(copy, c))) << cname;
                        testsupport::write_file(dir / (cname + ".src"), before[static_cast<std::size_t>(c)]);
                        manifest << cname << ' ' << sz.w << ' ' << sz.h << ' ' << t.quarters << '\n';
                        results.push_back({cname, pixels(b)});
                    }
                    for (Pixr** p : {&src, &copy, &scratch}) pixrDestroy(s.st, p);
                }
    manifest.close();
    rastertest::expect_model_agrees("rotate_model.py", dir, results);
}

TEST(PixrRotateInPlace, RefusalsComeBeforeAnythingMoves) {
    State s;
    std::mt19937 rng(31);
    Pixr* src = nullptr;
    ASSERT_EQ(pixrCreate(s.st, 70, 40, 4, 1 << 16, 1 << 16, 32, 1, 5, nullptr, &src), 0);
    fill_random(src, rng);
    // This is a copy of the struct, not a reference, so it keeps the old geometry even if a call
    // changes the raster. The pixel and frame contents are saved separately in bytes.
    const PixrBody kept = body(src);
    const auto bytes = rastertest::framed_bytes(body(src));
    auto unchanged = [&](const char* what) {
        const PixrBody& b = body(src);
        EXPECT_EQ(b.width, kept.width) << what;
        EXPECT_EQ(b.stride, kept.stride) << what;
        EXPECT_EQ(b.framedOrigin, kept.framedOrigin) << what;
        EXPECT_EQ(rastertest::framed_bytes(b), bytes) << what;
    };
    // The source is 70 pixels wide and turns into 70 rows, so a scratch of 69 rows is one short.
    Pixr *good = narrow_scratch(s.st, 4, 70), *too_narrow = nullptr, *low = narrow_scratch(s.st, 4, 69);
    Pixr *deep = narrow_scratch(s.st, 8, 70), *unframed = nullptr, *wide16 = nullptr;
    // 64 framed pixels less 32 hold 16 bytes of 4-bit pixels: short of one 32-byte tile.
    ASSERT_EQ(pixrCreate(s.st, 0, 70, 4, 1 << 16, 1 << 16, 32, 1, 5, nullptr, &too_narrow), 0);
    ASSERT_EQ(pixrCreate(s.st, 100, 100, 4, 1 << 16, 1 << 16, 0, 1, 5, nullptr, &unframed), 0);
    ASSERT_EQ(pixrCreate(s.st, 8, 8, 16, 1 << 16, 1 << 16, 32, 1, 5, nullptr, &wide16), 0);
    for (const InPlaceTurn& t : in_place_turns) {
        SCOPED_TRACE(t.name);
        EXPECT_EQ(t.fn(s.st, src, too_narrow), IPS_BUFFER_OVERFLOW);
        unchanged("narrow");
        EXPECT_EQ(t.fn(s.st, src, low), IPW_BAD_DIMENSIONS);
        unchanged("low");
        EXPECT_EQ(t.fn(s.st, src, deep), IPW_BAD_DIMENSIONS);
        EXPECT_EQ(t.fn(s.st, src, unframed), IPW_BAD_DIMENSIONS);
        EXPECT_EQ(t.fn(s.st, src, src), IPS_BAD_PARAMETER);
        unchanged("another form");
        EXPECT_EQ(t.fn(s.st, nullptr, good), IPW_NULL_POINTER);
        EXPECT_EQ(t.fn(s.st, src, nullptr), IPW_NULL_POINTER);
        EXPECT_EQ(t.fn(s.st, wide16, good), PIXR_BAD_DEPTH);
    }
    // A wide, low raster turns into more rows than its own framed area holds: a buffer of
    // just that area is refused.
    Pixr *flat = nullptr, *flat_scratch = narrow_scratch(s.st, 8, 1000);
    // Turned, the raster has 1000 + 64 = 1064 framed rows of 3 + 64 = 67 pixels. With rows padded
    // to 4 bytes that is 68 * 1064 = 72352 bytes, against 1064 * 67 = 71288 before the turn.
    ASSERT_EQ(pixrCreate(s.st, 1000, 3, 8, 1 << 16, 1 << 16, 32, 1, 5, nullptr, &flat), 0);
    fill_random(flat, rng);
    PixrBody& f = body(flat);
    const auto flat_bytes = rastertest::framed_bytes(f);
    const int32_t full = f.bufferBytes;
    // The recorded size counts from the start of the buffer, so the distance to the framed origin
    // is added to the 67 framed rows. Only the field is lowered; the memory itself stays as
    // allocated.
    f.bufferBytes = static_cast<int32_t>(f.framedOrigin - static_cast<unsigned char*>(f.buffer)) + f.stride * 67;
    for (const InPlaceTurn& t : in_place_turns) {
        EXPECT_EQ(t.fn(s.st, flat, flat_scratch), IPW_BAD_DIMENSIONS) << t.name;
        EXPECT_EQ(f.width, 1000);
        EXPECT_EQ(rastertest::framed_bytes(f), flat_bytes);
    }
    f.bufferBytes = full;
    // With the true size restored the same turn succeeds, which shows that the refusals came from
    // the buffer size alone.
    EXPECT_EQ(pixrRotate90InPlace(s.st, flat, flat_scratch), 0);
    for (Pixr** p : {&src, &good, &too_narrow, &low, &deep, &unframed, &wide16, &flat, &flat_scratch})
        pixrDestroy(s.st, p);
}

TEST(PixrRotateInPlace, StopsOnlyWhileNothingHasMoved) {
    std::mt19937 rng(37);
    // The callback is a lambda without captures, as a plain function pointer is needed, so its
    // counter travels through the user pointer.
    struct Poll { int count = 0, stop_at = 0; };
    for (int stop_at : {1, 2, 3}) {
        SCOPED_TRACE(stop_at);
        State s;
        Poll poll{0, stop_at};
        ASSERT_EQ(ipwSetYieldCallback(s.st, 0, [](void* u) {
            auto* p = static_cast<Poll*>(u);
            // Asks to stop on exactly one call and lets all others continue. The value 1 is also
            // what the interrupted turn returns.
            return ++p->count == p->stop_at ? 1 : 0;
        }, &poll), 0);
        Pixr* src = nullptr;
        // The height decides the number of bands. With a band of 32 rows, 300 rows make nine full
        // bands and a last one of 12, leaving room for a stop at the second or third call.
        ASSERT_EQ(pixrCreate(s.st, 40, 300, 8, 1 << 16, 1 << 16, 32, 1, 5, nullptr, &src), 0);
        fill_random(src, rng);
        Pixr* copy = nullptr;
        // The callback is already installed here, so the case stop_at = 1 depends on this copy not
        // calling it at this size.
        ASSERT_EQ(pixrRotate90(s.st, src, &copy), 0);
        const auto bytes = rastertest::framed_bytes(body(src));
        Pixr* scratch = narrow_scratch(s.st, 8, 40);
        const IPErrorCode rc = pixrRotate90InPlace(s.st, src, scratch);
        if (stop_at == 1) {
            // Asked after the first band went into the scratch: the raster is untouched.
            EXPECT_EQ(rc, 1);
            EXPECT_EQ(body(src).width, 40);
            EXPECT_EQ(rastertest::framed_bytes(body(src)), bytes);
        } else {
            // Rows have moved: the turn completes rather than leave half a raster.
            EXPECT_EQ(rc, 0);
            EXPECT_EQ(pixels(body(src)), pixels(body(copy)));
        }
        // Makes sure the request to stop was really issued. Without this check the later cases
        // would also pass if the callback were never called that often.
        EXPECT_GE(poll.count, stop_at);
        for (Pixr** p : {&src, &copy, &scratch}) pixrDestroy(s.st, p);
    }
}

// Calls the driver below the raster functions directly. Negative sizes are refused, while an empty
// width or height is a success with nothing to do. One small buffer serves for all three pointers
// because no call here is meant to turn any pixels.
TEST(OrthRotateInPlaceDriver, RefusesBadGeometryAndDepth) {
    State s;
    unsigned char buf[64] = {};
    EXPECT_EQ(ipOrthRotate90InPlace(s.st, buf, buf, buf, -1, 70, 96, 4, 4, 1), IPW_BAD_DIMENSIONS);
    EXPECT_EQ(ipOrthRotate270InPlace(s.st, buf, buf, buf, 70, -3, 96, 4, 4, 1), IPW_BAD_DIMENSIONS);
    EXPECT_EQ(ipOrthRotate90InPlace(s.st, buf, buf, buf, 0, 70, 96, 4, 4, 1), 0);
    EXPECT_EQ(ipOrthRotate270InPlace(s.st, buf, buf, buf, 70, 0, 96, 4, 4, 8), 0);
    EXPECT_EQ(ipOrthRotate90InPlace(s.st, buf, buf, buf, 70, 70, 96, 4, 4, 16), IPS_BAD_DEPTH);
    EXPECT_EQ(ipOrthRotate90InPlace(s.st, buf, buf, buf, 40, 70, 96, 4, 4, 1), IPW_BAD_DIMENSIONS);
}
