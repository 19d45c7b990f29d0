// The tiled operation against the NumPy model of the layout (tiled_model.py): tiling in
// any chunking gives the model's tiles with the zero-filled edges, untiling gives the image
// back from the "Origin" size or the whole tiled area without it; and the refusals, among
// them tile counts and sizes that would divide by zero or read past the bands.
#include <gtest/gtest.h>

#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "../codecs/op_runner.h"
#include "qeng_hdr.h"
#include "testsupport.h"

namespace {

using namespace optest;
using Bytes = std::vector<unsigned char>;

struct Layout {
    unsigned depth, parts;
    int interleave;
    unsigned width, height;
    unsigned planes() const { return interleave == QENG_INTERLEAVE_PIXEL ? 1 : parts; }
    unsigned spp() const { return interleave == QENG_INTERLEAVE_PIXEL ? parts : 1; }
};

// Random pixels; the pad bits past each plane's pixels stay zero, as a writer leaves them.
Bytes image_of(const Layout& l, std::size_t row_bytes, unsigned seed) {
    std::mt19937 rng(seed);
    Bytes img(row_bytes * l.planes() * l.height);
    const std::size_t bits = std::size_t(l.width) * l.spp() * l.depth;
    for (std::size_t r = 0; r < std::size_t(l.height) * l.planes(); ++r)
        for (std::size_t b = 0; b < row_bytes; ++b) {
            unsigned v = rng() & 0xffu;
            if (b * 8 + 8 > bits) v &= b * 8 >= bits ? 0u : 0xffu << (8 - (bits - b * 8));
            img[r * row_bytes + b] = static_cast<unsigned char>(v);
        }
    return img;
}

std::vector<QEngWord> size_arg(const int* wh) {
    return {reinterpret_cast<QEngWord>("size:ii"), reinterpret_cast<QEngWord>(&wh[0]),
            reinterpret_cast<QEngWord>(&wh[1]), 0};
}

std::vector<int> ints_of(const QEngHeaderStruct* h, const char* section, const char* field) {
    int v[4] = {};
    int n = 4;
    if (QEHdrGetHeaderInts(h->rest, section, field, v, &n) != 1) return {};
    return std::vector<int>(v, v + std::min(n, 4));
}

struct TiledCase {
    const char* what;
    Layout layout;
    int tile_w, tile_h;  // 0: the default tiles
};
const TiledCase tiled_cases[] = {
    {"8-bit grey", {8, 1, QENG_INTERLEAVE_SCANLINE, 600, 300}, 0, 0},
    {"8-bit RGB, pixel", {8, 3, QENG_INTERLEAVE_PIXEL, 200, 100}, 64, 48},
    {"8-bit RGB, scanline", {8, 3, QENG_INTERLEAVE_SCANLINE, 200, 100}, 64, 48},
    {"16-bit two parts, pixel", {16, 2, QENG_INTERLEAVE_PIXEL, 600, 300}, 0, 0},
    {"16-bit two parts, scanline", {16, 2, QENG_INTERLEAVE_SCANLINE, 150, 90}, 64, 40},
    {"1-bit, odd width", {1, 1, QENG_INTERLEAVE_SCANLINE, 603, 300}, 0, 0},
    {"1-bit, tiles off the bytes", {1, 1, QENG_INTERLEAVE_SCANLINE, 101, 50}, 37, 29},
    {"1-bit three samples, pixel", {1, 3, QENG_INTERLEAVE_PIXEL, 61, 40}, 13, 11},
};

class Tiled : public EngineTest {};

TEST_F(Tiled, MatchesTheLayoutModelBothWays) {
    testsupport::TempDir dir;
    struct Made {
        Bytes image;
        OpRun tiled;
        std::size_t row_bytes;
    };
    std::vector<Made> made;
    std::vector<optest::Case> cases;  // two a layout: untiled to the image, and whole
    for (std::size_t k = 0; k < std::size(tiled_cases); ++k) {
        const TiledCase& c = tiled_cases[k];
        SCOPED_TRACE(c.what);
        const Layout& l = c.layout;
        QEngGenericHeader h = raster(l.depth, l.parts, l.width, l.height, l.interleave);
        Made m;
        m.row_bytes = h.bytesPerLine[0];
        m.image = image_of(l, m.row_bytes, unsigned(k) + 1);
        const int wh[2] = {c.tile_w, c.tile_h};
        const auto args = c.tile_w != 0 ? size_arg(wh) : std::vector<QEngWord>{};
        m.tiled = run_stream("tiled", args, hs(h), {m.image}, m.row_bytes * l.planes(), 0);
        ASSERT_EQ(m.tiled.init, 1) << m.tiled.message;
        ASSERT_EQ(m.tiled.process, 1) << m.tiled.message;
        const QEngHeaderStruct& out = *m.tiled.header;
        const unsigned tw = c.tile_w != 0 ? unsigned(c.tile_w) : 256, th = c.tile_h != 0 ? unsigned(c.tile_h) : 256;
        const unsigned nx = (l.width + tw - 1) / tw, ny = (l.height + th - 1) / th;
        EXPECT_EQ(out.dims[0], tw);
        EXPECT_EQ(out.dims[1], th * nx * ny);
        EXPECT_EQ(ints_of(&out, "Raster", "tiles"), (std::vector<int>{int(nx), int(ny)}));
        EXPECT_EQ(ints_of(&out, "Origin", "imagePixels"), std::vector<int>{int(l.width)});
        EXPECT_EQ(ints_of(&out, "Origin", "imageScanlines"), std::vector<int>{int(l.height)});
        QEngGenericHeader full = raster(l.depth, l.parts, nx * tw, ny * th, l.interleave);
        optest::Case mc;
        mc.set("name", c.what);
        mc.set("depth", long(l.depth));
        mc.set("spp", long(l.spp()));
        mc.set("planes", long(l.planes()));
        mc.set("size", std::vector<long>{l.width, l.height});
        mc.set("row_bytes", long(m.row_bytes));
        mc.set("tile", std::vector<long>{tw, th});
        mc.set("tile_row_bytes", long(out.bytesPerLine[0]));
        mc.put("in", m.image);
        mc.set("kept", std::vector<long>{l.width, l.height});
        mc.set("kept_row_bytes", long(m.row_bytes));
        cases.push_back(mc);
        mc.set("kept", std::vector<long>{nx * tw, ny * th});
        mc.set("kept_row_bytes", long(full.bytesPerLine[0]));
        cases.push_back(mc);
        made.push_back(std::move(m));
    }
    optest::write_cases(dir / "cases", cases);
    ASSERT_TRUE(optest::run_model(optest::model_path("tests/imgforge/flow/tiled_model.py"),
                                  (dir / "cases").string() + " " + (dir / "judged").string()));
    const std::vector<optest::Case> judged = optest::read_cases(dir / "judged");
    ASSERT_EQ(judged.size(), 2 * made.size());

    for (std::size_t k = 0; k < made.size(); ++k) {
        const TiledCase& c = tiled_cases[k];
        const Layout& l = c.layout;
        Made& m = made[k];
        const Bytes& want_tiled = judged[2 * k].bytes("tiled");
        QEngHeaderStruct* th_hdr = m.tiled.header.get();
        const std::size_t tile_line = std::size_t(th_hdr->bytesPerLine[0]) * l.planes();
        EXPECT_TRUE(m.tiled.out == want_tiled) << c.what << ": tiles differ from the model";
        // Chunk edges fall inside bands and tiles; the result stays the same.
        QEngGenericHeader h = raster(l.depth, l.parts, l.width, l.height, l.interleave);
        const int wh[2] = {c.tile_w, c.tile_h};
        const auto args = c.tile_w != 0 ? size_arg(wh) : std::vector<QEngWord>{};
        // Line by line only where the image is small: ASan makes big images slow.
        const bool small = std::size_t(l.width) * l.height < 10000;
        for (std::size_t step : {small ? 1 : 7, 100}) {
            SCOPED_TRACE(std::string(c.what) + ", step " + std::to_string(step));
            const OpRun r = run_stream("tiled", args, hs(h), {m.image}, m.row_bytes * l.planes(), step);
            EXPECT_EQ(r.process, 1) << r.message;
            EXPECT_TRUE(r.out == want_tiled);
        }
        for (std::size_t step : {small ? 1 : 0, 5, 300}) {
            SCOPED_TRACE(std::string(c.what) + ", untiling in steps of " + std::to_string(step));
            const OpRun back = run_stream("tiled", {}, th_hdr, {m.tiled.out}, tile_line, step);
            ASSERT_EQ(back.init, 1) << back.message;
            EXPECT_EQ(back.process, 1) << back.message;
            EXPECT_EQ(back.header->dims[0], l.width);
            EXPECT_EQ(back.header->dims[1], l.height);
            EXPECT_EQ(QEHdrCheckHeaderParam(back.header->rest, "Raster", "tiles"), 0);
            EXPECT_EQ(QEHdrCheckHeaderParam(back.header->rest, "Origin", "imagePixels"), 0);
            EXPECT_TRUE(back.out == m.image) << "the image does not come back";
            EXPECT_TRUE(back.out == judged[2 * k].bytes("untiled"));
        }
        HeaderPtr bare(th_hdr->copy(th_hdr));
        for (const char* f : {"imagePixels", "imageScanlines"}) bare->rest = QEHdrDeleteHeaderField(bare->rest, "Origin", f);
        const OpRun whole = run_stream("tiled", {}, bare.get(), {m.tiled.out}, tile_line, 3);
        ASSERT_EQ(whole.process, 1) << whole.message;
        const unsigned tw = th_hdr->dims[0];
        const std::vector<int> t = ints_of(th_hdr, "Raster", "tiles");
        EXPECT_EQ(whole.header->dims[0], tw * unsigned(t[0])) << c.what;
        EXPECT_EQ(whole.header->dims[1], th_hdr->dims[1] / unsigned(t[0])) << c.what;
        EXPECT_TRUE(whole.out == judged[2 * k + 1].bytes("untiled")) << c.what << ": whole tiled area";
    }
}

// The named edge: 600 x 300 in 256 x 256 tiles is 3 x 2 tiles, 256 x 1536 lines; the
// right-hand tiles hold 88 image pixels, the second band 44 image rows, the rest zero.
TEST_F(Tiled, EdgeTilesAreZeroFilled) {
    QEngGenericHeader h = raster(8, 1, 600, 300);
    Bytes image(600 * 300, 0xff);
    const OpRun r = run_stream("tiled", {}, hs(h), {image}, 600, 32);
    ASSERT_EQ(r.process, 1) << r.message;
    ASSERT_EQ(r.out.size(), 256u * 1536u);
    auto at = [&](unsigned band, unsigned tile, unsigned row, unsigned x) {
        return r.out[((band * 3 + tile) * 256 + row) * 256 + x];
    };
    EXPECT_EQ(at(0, 2, 0, 87), 0xff);
    EXPECT_EQ(at(0, 2, 0, 88), 0);
    EXPECT_EQ(at(0, 2, 255, 255), 0);
    EXPECT_EQ(at(1, 0, 43, 255), 0xff);
    EXPECT_EQ(at(1, 0, 44, 0), 0);
    EXPECT_EQ(at(1, 2, 43, 87), 0xff);
    EXPECT_EQ(at(1, 2, 43, 88), 0);
}

// A tiled header of 256-pixel lines with the given tile counts and origin text.
HeaderPtr tiled_header(unsigned lines, const char* tiles, const char* origin_w, const char* origin_h) {
    QEngGenericHeader g = raster(8, 1, 256, lines);
    HeaderPtr h(hs(g)->copy(hs(g)));
    if (tiles != nullptr) h->rest = QEHdrSetHeaderParam(h->rest, "Raster", "tiles", tiles);
    if (origin_w != nullptr) h->rest = QEHdrSetHeaderParam(h->rest, "Origin", "imagePixels", origin_w);
    if (origin_h != nullptr) h->rest = QEHdrSetHeaderParam(h->rest, "Origin", "imageScanlines", origin_h);
    return h;
}

TEST_F(Tiled, UntiledSizeIsClippedToTheTiledArea) {
    struct SizeCase {
        const char* what;
        const char* origin_w;
        const char* origin_h;
        int size_w, size_h;  // 0: no "size"
        unsigned want_w, want_h;
    };
    const SizeCase cases[] = {
        {"origin inside", "600", "300", 0, 0, 600, 300},
        {"origin past the tiles", "5000", "9000", 0, 0, 768, 512},
        {"size clips", "600", "300", 100, 50, 100, 50},
        {"size past the tiles", nullptr, nullptr, 4000, 4000, 768, 512},
        {"no origin", nullptr, nullptr, 0, 0, 768, 512},
    };
    Bytes tiles(256 * 1536);
    for (std::size_t i = 0; i < tiles.size(); ++i) tiles[i] = static_cast<unsigned char>(i % 251);
    for (const SizeCase& c : cases) {
        SCOPED_TRACE(c.what);
        HeaderPtr h = tiled_header(1536, "3 2", c.origin_w, c.origin_h);
        const int wh[2] = {c.size_w, c.size_h};
        const OpRun r = run_stream("tiled", c.size_w != 0 ? size_arg(wh) : std::vector<QEngWord>{}, h.get(), {tiles}, 256, 64);
        ASSERT_EQ(r.process, 1) << r.message;
        ASSERT_EQ(r.header->dims[0], c.want_w);
        ASSERT_EQ(r.header->dims[1], c.want_h);
        ASSERT_EQ(r.out.size(), std::size_t(c.want_w) * c.want_h);
        // Pixel (x, y) comes from tile x / 256 of band y / 256.
        for (unsigned y : {0u, c.want_h / 2, c.want_h - 1})
            for (unsigned x : {0u, c.want_w / 2, c.want_w - 1}) {
                const std::size_t src = ((y / 256 * 3 + x / 256) * 256 + y % 256) * 256 + x % 256;
                EXPECT_EQ(r.out[std::size_t(y) * c.want_w + x], tiles[src]) << x << "," << y;
            }
    }
}

TEST_F(Tiled, Refusals) {
    struct RefusalCase {
        const char* what;
        const char* tiles;
        int size_w, size_h;  // 0: no "size"
        const char* message;
    };
    const RefusalCase cases[] = {
        {"no tiles across", "0 2", 0, 0, "QE-04: QEngTiled: Tiles 0 x 2 do not divide 1536 tile lines"},
        {"negative tiles", "-3 2", 0, 0, "QE-04: QEngTiled: Tiles -3 x 2 do not divide 1536 tile lines"},
        {"tiles not dividing the lines", "5 7", 0, 0, "QE-04: QEngTiled: Tiles 5 x 7 do not divide 1536 tile lines"},
        {"size of zero, untiling", "3 2", 0, 5, "QE-02: QEngTiled: Tile size must be at least 1 x 1"},
        {"size of zero, tiling", nullptr, 5, 0, "QE-02: QEngTiled: Tile size must be at least 1 x 1"},
    };
    for (const RefusalCase& c : cases) {
        SCOPED_TRACE(c.what);
        HeaderPtr h = tiled_header(1536, c.tiles, nullptr, nullptr);
        const int wh[2] = {c.size_w, c.size_h};
        Driver op("tiled", c.size_w != 0 || c.size_h != 0 ? size_arg(wh) : std::vector<QEngWord>{}, h.get());
        EXPECT_EQ(op.init(), -1);
        EXPECT_EQ(op.message(), c.message);
    }
    {
        QEngGenericHeader h = raster(8, 3, 20, 20, QENG_INTERLEAVE_SCANLINE);
        h.interleave = 2;  // frame
        Driver op("tiled", {}, hs(h));
        EXPECT_EQ(op.init(), -1);
        EXPECT_EQ(op.message(), "QE-04: Expected scanline or pixel interleaved image");
    }
    {
        QEngState* st = nullptr;
        QEngWord argv[] = {QENG_ARGV_END};
        EXPECT_EQ(QEngCallInitByName("tiled", argv, &st), -1);
        ASSERT_NE(st, nullptr);
        EXPECT_STREQ(QEngGetErrorMsg(st), "QE-120: QEngTiled: Requires input headers");
        QEngCallEnd(st);
    }
}

// One integer in "Raster" "tiles" does not name tiles: the image is tiled, as any other.
TEST_F(Tiled, OneTileCountMeansTiling) {
    HeaderPtr h = tiled_header(300, "3", nullptr, nullptr);
    const int wh[2] = {100, 100};
    Driver op("tiled", size_arg(wh), h.get());
    ASSERT_EQ(op.init(), 1) << op.message();
    EXPECT_EQ(op.out_header()->dims[0], 100u);
    EXPECT_EQ(op.out_header()->dims[1], 100u * 3 * 3);
}

// A chunk shorter than its lines, and an image that ends early, fail with code 0.
TEST_F(Tiled, BadChunks) {
    QEngGenericHeader h = raster(8, 1, 40, 40);
    {
        Driver op("tiled", {}, hs(h));
        Bytes short_chunk(40 * 3 - 1);
        EXPECT_FALSE(op.call(&short_chunk, 3, 0, [](const QEngChunk*) {}));
        EXPECT_EQ(op.process(), 0);
        EXPECT_EQ(op.message(), "QE-121: QEngTiled: Error getting input chunk");
    }
    {
        Driver op("tiled", {}, hs(h));
        Bytes some(40 * 10);
        EXPECT_FALSE(op.call(&some, 10, QENG_CHUNK_LAST, [](const QEngChunk*) {}));
        EXPECT_EQ(op.process(), 0);
        EXPECT_EQ(op.message(), "QE-121: QEngTiled: Image ended after 10 of 40 input lines");
    }
}

// Two images through one state give the same tiles twice.
TEST_F(Tiled, SecondImageOfAStream) {
    QEngGenericHeader h = raster(8, 1, 50, 30);
    Bytes a(50 * 30);
    for (std::size_t i = 0; i < a.size(); ++i) a[i] = static_cast<unsigned char>(i * 7);
    const int wh[2] = {16, 16};
    const OpRun one = run_stream("tiled", size_arg(wh), hs(h), {a}, 50, 4);
    const OpRun two = run_stream("tiled", size_arg(wh), hs(h), {a, a}, 50, 4);
    ASSERT_EQ(two.process, 1) << two.message;
    ASSERT_EQ(two.image_ends.size(), 2u);
    Bytes twice = one.out;
    twice.insert(twice.end(), one.out.begin(), one.out.end());
    EXPECT_TRUE(two.out == twice);
}

}  // namespace
