// Binary morphology: every predefined element and random elements (misses, ignored cells,
// reach up to 31 and past it) on images 1 to 200 pixels wide, through the kernel records,
// the raster-operation path and in place, against a NumPy model typed from the definition
// (and scipy.ndimage for solid elements); the destination rules, the kernel life in the
// element, the generator's acceptance and capacities.
#include "pixr_morph.h"

#include "ipmorph.h"
#include "ipw_state.h"
#include "pixr_logic.h"
#include "pixr_ops.h"
#include "raster_pixels.h"
#include "strel_manager.h"
#include "testsupport.h"

#include <gtest/gtest.h>

#include <fstream>
#include <random>
#include <set>
#include <string>
#include <vector>

namespace {

using rastertest::body;
using State = testsupport::IpwState;
using Bytes = std::vector<unsigned char>;

// px holds one byte for each pixel, row after row. Just the nonzero ones are written, so the rest
// depends on pixrCreateSimple handing out a clear raster.
Pixr* make(IPWState* st, int32_t w, int32_t h, const Bytes& px) {
    Pixr* p = nullptr;
    EXPECT_EQ(pixrCreateSimple(st, w, h, 1, 300 << 16, 300 << 16, 32, &p), 0);
    for (int32_t y = 0; y < h; ++y)
        for (int32_t x = 0; x < w; ++x)
            if (px[static_cast<std::size_t>(y) * static_cast<std::size_t>(w) + static_cast<std::size_t>(x)])
                rastertest::put(p->u.body, x, y, 1);
    return p;
}

Bytes random_pixels(int32_t w, int32_t h, double density, unsigned seed) {
    std::mt19937 rng(seed);
    std::bernoulli_distribution on(density);
    Bytes px(static_cast<std::size_t>(w) * static_cast<std::size_t>(h));
    for (auto& v : px) v = on(rng);
    return px;
}

// Cell values are 0 ignored, 1 hit, 2 miss, row after row in v. They are stored straight into
// rows, which works because a new element has no kernel record yet; once a record exists, use
// strelSetElement, which drops it. The centre may lie outside the element, as a negative cx does.
Strel* element(IPWState* st, int32_t ew, int32_t eh, int32_t cx, int32_t cy, const Bytes& v) {
    Strel* e = nullptr;
    EXPECT_EQ(strelCreate(st, ew, eh, &e), 0);
    for (int32_t r = 0; r < eh; ++r)
        for (int32_t c = 0; c < ew; ++c) e->rows[r][c] = v[static_cast<std::size_t>(r * ew + c)];
    e->centerColumn = cx;
    e->centerRow = cy;
    return e;
}

Bytes values_of(const Strel* e) {
    Bytes v;
    for (int32_t r = 0; r < e->height; ++r)
        for (int32_t c = 0; c < e->width; ++c) v.push_back(static_cast<unsigned char>(e->rows[r][c]));
    return v;
}

// The order counts: the random cases turn k % 4 into an Op by a cast.
enum class Op { dilate, erode, open, close };
const char* op_name(Op op) {
    return op == Op::dilate ? "dilate" : op == Op::erode ? "erode" : op == Op::open ? "open" : "close";
}

// *dst decides where the result goes: null asks for a new raster, a raster there is used as the
// destination, and src itself makes the operation run in place.
IPErrorCode apply(IPWState* st, Op op, Pixr* src, Strel* e, Pixr** dst) {
    switch (op) {
        case Op::dilate: return pixrDilate(st, src, e, dst);
        case Op::erode: return pixrErode(st, src, e, dst);
        case Op::open: return pixrOpen(st, src, e, dst);
        default: return pixrClose(st, src, e, dst);
    }
}

struct Paths {
    Bytes kernel, raster_ops, in_place;
    long dirty = 0;  // frame pixels set in any result
    bool compiled = false;
};

// One operation by each path: the element as given (kernel records when accepted), a copy
// that never asks for kernels, and in place.
Paths run_all(IPWState* st, Op op, int32_t w, int32_t h, const Bytes& px, const Strel* proto) {
    Paths r;
    // Both elements are copies, so the kernel records and the cleared flag belong to this run
    // alone and proto, which two cases may share, stays as it was.
    Strel* e = element(st, proto->width, proto->height, proto->centerColumn, proto->centerRow, values_of(proto));
    Strel* plain = element(st, proto->width, proto->height, proto->centerColumn, proto->centerRow, values_of(proto));
    // Must be cleared before the first operation, since that is when a kernel would be asked for;
    // the null check on plain's dilate slot further down confirms that none was built.
    plain->generationFlag = 0;
    Pixr* src = make(st, w, h, px);
    Pixr* a = nullptr;
    Pixr* b = nullptr;
    EXPECT_EQ(apply(st, op, src, e, &a), 0);
    r.compiled = e->kernels[STREL_DILATE_CODE] || e->kernels[STREL_ERODE_CODE];
    EXPECT_EQ(apply(st, op, src, plain, &b), 0);
    EXPECT_EQ(plain->kernels[STREL_DILATE_CODE], nullptr);
    // Comes last because it replaces the pixels of src, which the two runs above still needed.
    EXPECT_EQ(apply(st, op, src, e, &src), 0);
    if (a && b) {
        r.kernel = rastertest::pixels(a->u.body);
        r.raster_ops = rastertest::pixels(b->u.body);
        r.in_place = rastertest::pixels(src->u.body);
        r.dirty = rastertest::dirty_frame_pixels(a->u.body) + rastertest::dirty_frame_pixels(b->u.body) +
                  rastertest::dirty_frame_pixels(src->u.body);
    }
    for (Pixr** p : {&src, &a, &b}) pixrDestroy(st, p);
    strelDestroy(st, &e);
    strelDestroy(st, &plain);
    return r;
}

// name is also the stem of the case's files and the first field of a manifest line whose fields
// are separated by blanks, so it has to be unique and contain no blank.
struct ModelCase {
    std::string name;
    int32_t w, h;
    Bytes px;
    Strel* e;  // owned by the test
    Op op;
};

TEST(PixrMorph, AllPathsEqualModel) {
    State s;
    std::mt19937 rng(102);
    std::vector<ModelCase> cases;
    // Every predefined element, both operations, on a 100 x 150 page (bands of 64, 64
    // and 22 rows, 4 strips) and narrower ones.
    for (int32_t n = 1; n <= 74; ++n) {
        Strel* e = nullptr;
        ASSERT_EQ(strelBuildPredefined(s.st, n, &e), 0) << n;
        const int32_t w = n % 3 == 0 ? 33 : 100;
        // Sparse images for dilation and dense ones for erosion, since the opposite would give
        // nearly full or nearly clear results that hide mistakes. Both cases share e.
        cases.push_back({"pre" + std::to_string(n) + "d", w, 150, random_pixels(w, 150, 0.3, n), e, Op::dilate});
        cases.push_back({"pre" + std::to_string(n) + "e", w, 150, random_pixels(w, 150, 0.8, n), e, Op::erode});
    }
    // Random elements up to 63 x 63 with misses and ignored cells; some reach 32 and
    // more (raster operations only), some lie wholly off-centre.
    const int32_t widths[] = {1, 2, 31, 32, 33, 63, 64, 65, 97, 200};
    for (int k = 0; k < 60; ++k) {
        const int32_t ew = 1 + static_cast<int32_t>(rng() % (k < 40 ? 7 : 63));
        const int32_t eh = 1 + static_cast<int32_t>(rng() % (k < 40 ? 7 : 63));
        int32_t cx = static_cast<int32_t>(rng() % static_cast<unsigned>(ew));
        int32_t cy = static_cast<int32_t>(rng() % static_cast<unsigned>(eh));
        // Applies to k = 9, 19 and so on, which all use width 200. With the centre at column -5,
        // for example, cell 0 already lies 5 columns to its right.
        if (k % 10 == 9) cx = -static_cast<int32_t>(rng() % 20);  // every hit right of the centre
        Bytes v(static_cast<std::size_t>(ew * eh));
        // Despite the name this is a divisor: a cell is filled with chance 1 in density, from 1 in
        // 2 to 1 in 21, then made a hit or a miss with equal chance.
        const unsigned density = 2 + rng() % 20;
        for (auto& c : v) c = rng() % density == 0 ? static_cast<unsigned char>(1 + rng() % 2) : 0;
        // Forces one hit in except where k % 4 is 3, the closings, so elements without a hit, or
        // with ignored cells only, can still occur there.
        if (k % 4 != 3) v[rng() % v.size()] = 1;
        Strel* e = element(s.st, ew, eh, cx, cy, v);
        const int32_t w = widths[k % 10];
        const Op op = static_cast<Op>(k % 4);
        cases.push_back({"rand" + std::to_string(k), w, 150,
                         random_pixels(w, 150, op == Op::erode ? 0.9 : 0.2, static_cast<unsigned>(k)), e, op});
    }
    // Solid bricks of every operation, scipy checking the model too.
    for (const auto& [bw, bh] : std::vector<std::pair<int32_t, int32_t>>{{3, 3}, {2, 2}, {1, 19}, {50, 1}, {4, 7}})
        for (Op op : {Op::dilate, Op::erode, Op::open, Op::close}) {
            Strel* e = nullptr;
            ASSERT_EQ(strelCreateBrick(s.st, bw, bh, &e), 0);
            cases.push_back({"brick" + std::to_string(bw) + "x" + std::to_string(bh) + op_name(op), 131, 150,
                             random_pixels(131, 150, op == Op::dilate ? 0.05 : 0.85, static_cast<unsigned>(bw * bh)), e, op});
        }
    // Reach: 31 to the left is compiled, 32 is not, the far one has no overlap at all.
    for (int32_t reach : {31, 32, 120}) {
        // The element is one row of reach + 1 cells with a single hit in column 0 and the centre
        // in the last column, so the hit lies exactly reach columns to the left: 32 cells for 31,
        // 33 for 32.
        Bytes v(static_cast<std::size_t>(reach + 1), 0);
        v[0] = 1;
        for (Op op : {Op::dilate, Op::erode})
            cases.push_back({"reach" + std::to_string(reach) + op_name(op), 90, 40, random_pixels(90, 40, 0.5, 7),
                             element(s.st, reach + 1, 1, reach, 0, v), op});
    }

    testsupport::TempDir dir;
    std::ofstream manifest(dir / "manifest");
    std::vector<Paths> runs;
    for (const ModelCase& c : cases) {
        SCOPED_TRACE(c.name);
        // One line for each case: name, image size, element size, centre column and row,
        // operation. The pixels and the cell values go into the .src and .el files as plain bytes.
        manifest << c.name << ' ' << c.w << ' ' << c.h << ' ' << c.e->width << ' ' << c.e->height << ' '
                 << c.e->centerColumn << ' ' << c.e->centerRow << ' ' << op_name(c.op) << '\n';
        testsupport::write_file(dir / (c.name + ".src"), c.px);
        testsupport::write_file(dir / (c.name + ".el"), values_of(c.e));
        // Results are kept until the model has run, because one Python process handles the whole
        // manifest; runs[i] belongs to cases[i].
        runs.push_back(run_all(s.st, c.op, c.w, c.h, c.px, c.e));
    }
    manifest.close();
    const auto model = testsupport::source_dir() / "tests/convpipe/suppliers/voveru/morph_model.py";
    ASSERT_EQ(testsupport::run(testsupport::python() + " " + model.string() + " " + dir.path().string()), 0);
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const ModelCase& c = cases[i];
        SCOPED_TRACE(c.name);
        const Bytes expect = testsupport::read_file(dir / (c.name + ".exp"));
        // For an element without a record this path falls back to raster operations, so equality
        // alone does not prove that a kernel ran; the compiled checks below do that for chosen
        // cases.
        EXPECT_EQ(runs[i].kernel, expect);
        EXPECT_EQ(runs[i].raster_ops, expect);
        EXPECT_EQ(runs[i].in_place, expect);
        EXPECT_EQ(runs[i].dirty, 0);
        if (c.name == "reach31dilate" || c.name == "pre41d") {
            EXPECT_TRUE(runs[i].compiled);
        }
        if (c.name == "reach32dilate" || c.name == "reach32erode") {
            EXPECT_FALSE(runs[i].compiled);
        }
    }
    // A predefined element stands in two cases, dilation and erosion, so destroying by case would
    // free it twice. The set leaves one pointer for each element.
    std::set<Strel*> elements;  // shared by the cases of one element
    for (ModelCase& c : cases) elements.insert(c.e);
    for (Strel* e : elements) strelDestroy(s.st, &e);
}

// The Part's small cases, each with the pixels it must give.
TEST(PixrMorph, EdgeCases) {
    State s;
    IPWState* st = s.st;
    auto pixels_after = [&](Op op, int32_t w, int32_t h, const Bytes& px, Strel* e) {
        Pixr* src = make(st, w, h, px);
        Pixr* out = nullptr;
        EXPECT_EQ(apply(st, op, src, e, &out), 0);
        Bytes got = out ? rastertest::pixels(out->u.body) : Bytes{};
        pixrDestroy(st, &src);
        pixrDestroy(st, &out);
        return got;
    };
    {
        SCOPED_TRACE("3 x 1 at the left edge");
        Strel* e = element(st, 3, 1, 1, 0, {1, 1, 1});
        Bytes px(5, 0);
        px[0] = 1;
        // Pixel 0 grows to columns -1, 0 and 1; column -1 lies outside the image and is dropped,
        // leaving 1, 1, 0, 0, 0.
        EXPECT_EQ(pixels_after(Op::dilate, 5, 1, px, e), (Bytes{1, 1, 0, 0, 0}));
        strelDestroy(st, &e);
    }
    {
        SCOPED_TRACE("element 46 keeps isolated pixels, corners too");
        Strel* e = nullptr;
        ASSERT_EQ(strelBuildPredefined(st, 46, &e), 0);
        Bytes px(6 * 5, 0);
        px[0] = 1;                  // corner, alone
        px[2 * 6 + 3] = 1;          // alone
        px[4 * 6 + 5] = px[4 * 6 + 4] = 1;  // a pair
        Bytes expect(px.size(), 0);
        expect[0] = expect[2 * 6 + 3] = 1;
        // The corner pixel survives, so the neighbours it lacks beyond the border count as clear.
        // The pair goes entirely, as each of its pixels has a set neighbour.
        EXPECT_EQ(pixels_after(Op::erode, 6, 5, px, e), expect);
        strelDestroy(st, &e);
    }
    {
        SCOPED_TRACE("misses only, ignored only");
        Strel* misses = element(st, 2, 2, 0, 0, {2, 2, 2, 0});
        Strel* ignored = element(st, 3, 2, 1, 0, Bytes(6, 0));
        const Bytes px = random_pixels(40, 3, 0.5, 1);
        EXPECT_EQ(pixels_after(Op::dilate, 40, 3, px, misses), Bytes(120, 0));
        // Without a cell to test, no pixel can fail, so an erosion by ignored cells sets all 40 *
        // 3 = 120 pixels; a dilation by misses has no hit to set one with. The 1 x 1 ignored cell
        // below behaves differently: it writes nothing.
        EXPECT_EQ(pixels_after(Op::erode, 40, 3, px, ignored), Bytes(120, 1));
        strelDestroy(st, &misses);
        strelDestroy(st, &ignored);
    }
    {
        SCOPED_TRACE("1 x 1");
        const Bytes px = random_pixels(37, 5, 0.5, 2);
        Bytes inverted = px;
        for (auto& v : inverted) v ^= 1;
        Strel* hit = element(st, 1, 1, 0, 0, {1});
        Strel* miss = element(st, 1, 1, 0, 0, {2});
        Strel* none = element(st, 1, 1, 0, 0, {0});
        EXPECT_EQ(pixels_after(Op::dilate, 37, 5, px, hit), px);
        EXPECT_EQ(pixels_after(Op::erode, 37, 5, px, hit), px);
        EXPECT_EQ(pixels_after(Op::erode, 37, 5, px, miss), inverted);
        // Writing nothing into a new raster still gives a defined (clear) image.
        EXPECT_EQ(pixels_after(Op::dilate, 37, 5, px, miss), Bytes(px.size(), 0));
        // Nor does an opening or closing whose step writes nothing read or hand out the
        // undefined pixels of a raster it made.
        EXPECT_EQ(pixels_after(Op::open, 37, 5, px, none), Bytes(px.size(), 0));
        EXPECT_EQ(pixels_after(Op::close, 37, 5, px, none), Bytes(px.size(), 0));
        EXPECT_EQ(pixels_after(Op::open, 37, 5, px, miss), Bytes(px.size(), 0));
        // The closing dilates first, which a lone miss leaves clear, then erodes by the miss,
        // which sets each clear pixel: all ones. The opening takes the steps the other way round,
        // so the clear result comes last.
        EXPECT_EQ(pixels_after(Op::close, 37, 5, px, miss), Bytes(px.size(), 1));
        Pixr* src = make(st, 37, 5, px);
        Pixr* dst = make(st, 37, 5, inverted);
        EXPECT_EQ(pixrErode(st, src, none, &dst), 0);
        EXPECT_EQ(rastertest::pixels(dst->u.body), inverted);  // left as it was
        pixrDestroy(st, &src);
        pixrDestroy(st, &dst);
        for (Strel** e : {&hit, &miss, &none}) strelDestroy(st, e);
    }
    {
        SCOPED_TRACE("2 x 2 opening and closing");
        Strel* e = nullptr;
        ASSERT_EQ(strelCreateBrick(st, 2, 2, &e), 0);
        // A 4 x 4 square with a hole at (1, 1), a lone pixel, and the whole last rows set.
        const int32_t w = 8, h = 6;
        Bytes px(static_cast<std::size_t>(w * h), 0);
        for (int32_t y = 0; y < 4; ++y)
            for (int32_t x = 0; x < 4; ++x) px[static_cast<std::size_t>(y * w + x)] = !(x == 1 && y == 1);
        px[static_cast<std::size_t>(0 * w + 6)] = 1;
        const Bytes closed = pixels_after(Op::close, w, h, px, e);
        EXPECT_EQ(closed[1 * w + 1], 1);      // the hole is filled
        EXPECT_EQ(closed[0 * w + 6], 1);      // closing keeps what it does not grow over
        for (int32_t x = 0; x < w; ++x) EXPECT_EQ(closed[static_cast<std::size_t>((h - 1) * w + x)], 0);
        for (int32_t y = 0; y < h; ++y) EXPECT_EQ(closed[static_cast<std::size_t>(y * w + w - 1)], 0);
        const Bytes opened = pixels_after(Op::open, w, h, px, e);
        // The lone pixel is in no 2 x 2 block of set pixels, so opening removes it, and the hole
        // stays because opening adds nothing. Pixel (3, 3) lies in the full block from (2, 2) to
        // (3, 3) and stays.
        EXPECT_EQ(opened[0 * w + 6], 0);
        EXPECT_EQ(opened[1 * w + 1], 0);
        EXPECT_EQ(opened[3 * w + 3], 1);
        strelDestroy(st, &e);
    }
}

TEST(PixrMorph, DestinationsAndErrors) {
    State s;
    IPWState* st = s.st;
    Strel* e = nullptr;
    ASSERT_EQ(strelCreateBrick(st, 3, 3, &e), 0);
    const Bytes px = random_pixels(100, 20, 0.4, 3);
    Pixr* src = make(st, 100, 20, px);
    Pixr* whole = nullptr;
    ASSERT_EQ(pixrDilate(st, src, e, &whole), 0);
    // Ten pixels narrower: the result over 90 columns, then the first ten frame columns
    // right of its image cleared.
    Pixr* narrow = nullptr;
    ASSERT_EQ(pixrCreateSimple(st, 90, 20, 1, 300 << 16, 300 << 16, 32, &narrow), 0);
    // Sets the frame first; otherwise the cleared margin could not be told from a frame that had
    // been clear all along.
    pixrSetFrameBits(st, narrow, 1);
    Pixr* keep = narrow;
    ASSERT_EQ(pixrDilate(st, src, e, &narrow), 0);
    EXPECT_EQ(narrow, keep);
    for (int32_t y = 0; y < 20; ++y) {
        for (int32_t x = 0; x < 90; ++x)
            ASSERT_EQ(rastertest::get(narrow->u.body, x, y), rastertest::get(whole->u.body, x, y));
        for (int32_t x = 90; x < 100; ++x) ASSERT_EQ(rastertest::get(narrow->u.body, x, y), 0u) << x;
        EXPECT_EQ(rastertest::get(narrow->u.body, 100, y), 1u);  // past the margin: untouched
    }
    Pixr* far = nullptr;
    ASSERT_EQ(pixrCreateSimple(st, 60, 20, 1, 300 << 16, 300 << 16, 32, &far), 0);
    Pixr* far_keep = far;
    for (Op op : {Op::dilate, Op::erode, Op::open, Op::close}) {
        // 60 columns are 40 short of the source, more than the 32 frame columns on the right could
        // take up, whereas the raster 10 short was accepted. The caller's pointer has to survive
        // the refusal, hence the comparison after each call.
        EXPECT_EQ(apply(st, op, src, e, &far), 112);
        EXPECT_EQ(far, far_keep);
    }
    Pixr* none = nullptr;
    EXPECT_EQ(pixrDilate(st, nullptr, e, &none), 118);
    EXPECT_EQ(pixrErode(st, src, nullptr, &none), 118);
    EXPECT_EQ(pixrClose(st, src, e, nullptr), 118);
    Pixr* grey = nullptr;
    ASSERT_EQ(pixrCreateSimple(st, 10, 10, 8, 0, 0, 32, &grey), 0);
    EXPECT_EQ(pixrOpen(st, grey, e, &none), 1001);
    EXPECT_EQ(none, nullptr);
    for (Pixr** p : {&src, &whole, &narrow, &far, &grey}) pixrDestroy(st, p);
    strelDestroy(st, &e);
}

// A record is built once, kept, dropped when a value changes, and rebuilt; a declined
// element is never offered again; records live in pages that are not executable.
TEST(PixrMorph, KernelLifeInTheElement) {
    State s;
    IPWState* st = s.st;
    Strel* e = nullptr;
    ASSERT_EQ(strelCreateBrick(st, 3, 3, &e), 0);
    const Bytes px = random_pixels(50, 9, 0.5, 4);
    Pixr* src = make(st, 50, 9, px);
    Pixr* out = nullptr;
    ASSERT_EQ(pixrDilate(st, src, e, &out), 0);
    void* record = e->kernels[STREL_DILATE_CODE];
    ASSERT_NE(record, nullptr);
    EXPECT_EQ(e->kernels[STREL_ERODE_CODE], nullptr);
    EXPECT_EQ(e->kernels[STREL_DILATE_CODE_WIDE], nullptr);
    EXPECT_EQ(e->kernelResult[STREL_CODE_INFO], IP_MORPH_STRIP_BYTES);
    ASSERT_EQ(pixrDilate(st, src, e, &out), 0);
    EXPECT_EQ(e->kernels[STREL_DILATE_CODE], record);  // kept, not rebuilt
    ASSERT_EQ(pixrErode(st, src, e, &out), 0);
    EXPECT_NE(e->kernels[STREL_ERODE_CODE], nullptr);

    // strelSetElement drops both records; the next dilation builds one for the new pattern.
    ASSERT_EQ(strelSetElement(st, 0, 0, 0, e), 0);
    EXPECT_EQ(e->kernels[STREL_DILATE_CODE], nullptr);
    EXPECT_EQ(e->kernels[STREL_ERODE_CODE], nullptr);
    // Copied after the change, so plain holds the new pattern with the corner cell ignored. As it
    // works by raster operations, its result is a reference that no record, old or new, can
    // influence.
    Strel* plain = element(st, 3, 3, 1, 1, values_of(e));
    plain->generationFlag = 0;
    Pixr* expect = nullptr;
    ASSERT_EQ(pixrDilate(st, src, plain, &expect), 0);
    ASSERT_EQ(pixrDilate(st, src, e, &out), 0);
    EXPECT_NE(e->kernels[STREL_DILATE_CODE], nullptr);
    EXPECT_EQ(rastertest::pixels(out->u.body), rastertest::pixels(expect->u.body));

    // A declined element: the flag goes, and neither operation asks again.
    Bytes far(40, 0);
    far[0] = 1;
    Strel* wide = element(st, 40, 1, 39, 0, far);
    ASSERT_EQ(pixrErode(st, src, wide, &out), 0);
    EXPECT_EQ(wide->generationFlag, 0);
    ASSERT_EQ(pixrDilate(st, src, wide, &out), 0);
    // Still null after an erosion and a dilation: the first refusal cleared generationFlag for
    // both operations.
    for (void* k : wide->kernels) EXPECT_EQ(k, nullptr);

    // Kernel pages: written, read, never executed; sealing makes them read-execute.
    void* block = strelAllocCode(100);
    ASSERT_NE(block, nullptr);
    // Byte 99 is the last of the 100 asked for. It is written before sealing, because the pages
    // cannot be written afterwards, and read again to show that sealing keeps the contents.
    static_cast<unsigned char*>(block)[99] = 7;
    EXPECT_EQ(strelSealCode(block), 0);
    EXPECT_EQ(static_cast<unsigned char*>(block)[99], 7);
    std::ifstream maps("/proc/self/maps");
    const auto addr = reinterpret_cast<uintptr_t>(record);
    bool found = false;
    for (std::string line; std::getline(maps, line);) {
        uintptr_t lo = 0, hi = 0;
        char perms[5] = {};
        if (std::sscanf(line.c_str(), "%lx-%lx %4s", &lo, &hi, perms) != 3) continue;
        if (line.find(' ') == std::string::npos || addr < lo || addr >= hi) continue;
        found = true;
        EXPECT_EQ(perms[2], '-') << line;  // the record's pages do not execute
    }
    EXPECT_TRUE(found);
    strelReleaseCode(block);
    EXPECT_EQ(strelSealCode(nullptr), 2);

    for (Pixr** p : {&src, &out, &expect}) pixrDestroy(st, p);
    for (Strel** p : {&e, &plain, &wide}) strelDestroy(st, p);
}

TEST(MorphGenerator, AcceptanceAndCapacities) {
    State s;
    IPWState* st = s.st;
    int32_t cap = 0;
    ASSERT_EQ(ipMorphGenDilateSize(st, 3, 3, 1, 1, &cap), 0);
    EXPECT_EQ(cap, 215);
    ASSERT_EQ(ipMorphGenErodeSize(st, 3, 3, 1, 1, &cap), 0);
    EXPECT_EQ(cap, 245);
    // Centre column 32 in a row of 33 puts column 0 at reach 32, one past the limit, so the size
    // query already refuses with 5.
    EXPECT_EQ(ipMorphGenDilateSize(st, 33, 1, 32, 0, &cap), 5);
    EXPECT_EQ(ipMorphGenDilateSize(st, 3, 3, 1, 1, nullptr), 118);
    // The MMX entry points answer 6 for a 3 x 3 element that the plain ones accept, and the
    // generating one does so even with null for the cells and the outputs.
    EXPECT_EQ(ipMorphGenDilateMmxSize(st, 3, 3, 1, 1, &cap), 6);
    EXPECT_EQ(ipMorphGenErodeMmx(st, 3, 3, 1, 1, nullptr, nullptr, nullptr, nullptr), 6);

    struct GenCase {
        const char* what;
        int32_t w, h, cx, cy;
        Bytes v;
        bool erode;
        IPErrorCode expect;
    };
    // Reach is measured from the element's size and centre, not from its hits: 33 cells from
    // centre 0 are refused though the only hit sits at column 0, while 32 cells end at reach 31
    // and pass. 63 x 63 with centre 31 reaches 31 on each side. Dilation needs at least one hit,
    // erosion at least one hit or miss.
    const GenCase cases[] = {
        {"3 x 3 square", 3, 3, 1, 1, Bytes(9, 1), false, 0},
        {"1 x 1 hit", 1, 1, 0, 0, {1}, false, 0},
        {"dilation of misses only", 2, 1, 0, 0, {2, 2}, false, 5},
        {"erosion of misses only", 2, 1, 0, 0, {2, 2}, true, 0},
        {"nothing to erode by", 2, 2, 0, 0, Bytes(4, 0), true, 5},
        {"reach 31 right", 32, 1, 0, 0, Bytes(32, 1), false, 0},
        {"reach 32 right, outer cells empty", 33, 1, 0, 0, [] { Bytes b(33, 0); b[0] = 1; return b; }(), false, 5},
        {"reach 32 down", 1, 33, 0, 0, Bytes(33, 1), true, 5},
        {"63 x 63 centred", 63, 63, 31, 31, Bytes(63 * 63, 2), true, 0},
    };
    for (const GenCase& c : cases) {
        SCOPED_TRACE(c.what);
        // The -1 in info doubles as a check that a refused call writes nothing there.
        int32_t info = -1, length = -1;
        void* code = nullptr;
        const IPErrorCode rc = c.erode ? ipMorphGenErode(st, c.w, c.h, c.cx, c.cy, c.v.data(), &info, &code, &length)
                                       : ipMorphGenDilate(st, c.w, c.h, c.cx, c.cy, c.v.data(), &info, &code, &length);
        EXPECT_EQ(rc, c.expect);
        if (rc == 0) {
            ASSERT_NE(code, nullptr);
            EXPECT_EQ(info, IP_MORPH_STRIP_BYTES);
            int32_t capacity = 0;
            (c.erode ? ipMorphGenErodeSize : ipMorphGenDilateSize)(st, c.w, c.h, c.cx, c.cy, &capacity);
            EXPECT_GT(length, 0);
            EXPECT_LT(length, capacity);
        } else {
            EXPECT_EQ(code, nullptr);
            EXPECT_EQ(info, -1);
        }
        // The caller owns the block and gives it back through the state's own slot 0 with the
        // matching user data, not with free.
        if (code) st->allocFree[0](code, st->allocUserData[0]);  // the generator's own block
    }
}

}  // namespace
