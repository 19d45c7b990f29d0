// The right-angle rotation, run by name through the operation test kit: every mode, depth
// and shape against the NumPy model (rotatebase_model.py) and pamflip, both paths alike,
// the angle table, the refusals, offered buffers, and the scratch files of the streaming
// path (in a child, since the engine caches the variables that name their folder).
#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>

#include <climits>
#include <csignal>
#include <thread>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "core/memory.h"
#if defined(__SANITIZE_ADDRESS__)
#define ROTATEBASE_HEAP_HOOKS 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define ROTATEBASE_HEAP_HOOKS 1
#endif
#endif
#ifdef ROTATEBASE_HEAP_HOOKS
// The sanitizer runtime's allocation hooks (g++ ships no header for them).
extern "C" int __sanitizer_install_malloc_and_free_hooks(void (*malloc_hook)(const volatile void*, std::size_t),
                                                         void (*free_hook)(const volatile void*));
#endif
#include "ipshared/i_vector.h"
#include "ops/geometry/rotatebase.h"
#include "optest.h"
#include "qeng_env.h"
#include "qeng_hdr.h"
#include "scale_testing.h"
#include "testsupport.h"

namespace {

using namespace optest;
namespace fs = std::filesystem;

constexpr int chunk_offered = 64;

const char* const mode_words[] = {"0", "90", "-90", "180", "mirx", "miry"};
const char* const model_words[] = {"0", "p90", "m90", "180", "mirx", "miry"};

struct Shape {
    const char* what;
    unsigned width, height, parts;
};
const Shape shapes[] = {
    {"13 x 7", 13, 7, 1},   {"301 x 203", 301, 203, 1}, {"1 x 1", 1, 1, 1},
    {"1 x 257", 1, 257, 1}, {"257 x 1", 257, 1, 1},     {"image + mask + extra", 13, 7, 3},
};

struct Depth {
    unsigned bits, spp;  // spp > 1: pixel interleave
    bool streaming;      // the streaming path takes it too
};
const Depth depths[] = {{1, 1, true},  {8, 1, true},  {16, 1, true}, {32, 1, true}, {64, 1, true},
                        {2, 1, false}, {4, 1, false}, {8, 3, false}, {16, 3, false}};

QEngGenericHeader header_of(const Depth& d, const Shape& s) {
    QEngGenericHeader h = d.spp > 1 ? raster(d.bits, d.spp, s.width, s.height, QENG_INTERLEAVE_PIXEL)
                                    : raster(d.bits, s.parts, s.width, s.height);
    if (d.spp == 1 && s.parts == 3) {
        h.imageParts = 1;
        h.maskParts = 1;
        h.extraParts = 1;
    }
    return h;
}

Bytes random_bytes(std::size_t n, unsigned seed) {
    std::mt19937 g(seed);
    Bytes b(n);
    for (auto& x : b) x = static_cast<unsigned char>(g());
    return b;
}

// Pad bits past the last pixel of each row are zero, as the model writes them.
void clear_pad(Bytes& rows, std::size_t row, unsigned width, unsigned pixel_bits) {
    const unsigned used = static_cast<unsigned>((std::uint64_t{width} * pixel_bits) % 8);
    if (used == 0) return;
    for (std::size_t at = row - 1; at < rows.size(); at += row)
        rows[at] = static_cast<unsigned char>(rows[at] & (0xff00u >> used));
}

Op rotate(const char* angle, int buffer_kb, bool incore) {
    Args a;
    a.text("angle:s", angle);
    if (buffer_kb > 0) a.ints("buffer:i", {buffer_kb});
    if (incore) a.flag("incore:");
    return Op("rotatebase", a);
}

class RotateBase : public EngineTest {};

// Every mode, depth and shape, fed whole, by 1 and by 17 lines, on the in-memory path and
// on the streaming path with the image in its buffer and with a buffer of about two lines
// (several passes and blocks on file): each run gives the model's lines.
TEST_F(RotateBase, ModesDepthsShapesAgainstNumPy) {
    struct Run {
        std::string name;
        unsigned mode;
        const Depth* d;
        const Shape* s;
        Bytes in;
    };
    std::vector<Run> runs;
    std::vector<Case> cases;
    unsigned n = 0;
    for (unsigned m = 0; m < 6; ++m)
        for (const Depth& d : depths)
            for (const Shape& s : shapes) {
                if (d.spp > 1 && s.parts > 1) continue;
                QEngGenericHeader h = header_of(d, s);
                const std::size_t line = line_bytes(h);
                Bytes in = random_bytes(line * s.height, n);
                const unsigned planes = d.spp > 1 ? 1 : s.parts;
                clear_pad(in, line / planes, s.width, d.bits * d.spp);
                Run r{"c" + std::to_string(n++), m, &d, &s, in};
                Case c;
                c.set("name", r.name);
                c.set("mode", model_words[m]);
                c.set("bits", long(d.bits));
                c.set("spp", long(d.spp));
                c.set("planes", long(planes));
                c.set("width", long(s.width));
                c.set("height", long(s.height));
                c.put("in", r.in);
                cases.push_back(c);
                runs.push_back(std::move(r));
            }
    const std::vector<Case> judged = scaletest::judged_by("tests/imgforge/ops/geometry/rotatebase_model.py", cases);
    ASSERT_EQ(judged.size(), runs.size());

    for (std::size_t k = 0; k < runs.size(); ++k) {
        const Run& r = runs[k];
        const Bytes& want = judged[k].bytes("out");
        QEngGenericHeader h = header_of(*r.d, *r.s);
        const std::size_t line = line_bytes(h);
        const int small_kb = static_cast<int>((2 * line + 1023) / 1024);
        struct Path {
            const char* what;
            bool incore;
            int buffer_kb;
        };
        std::vector<Path> paths = {{"in memory", true, 0}};
        if (r.d->streaming) {
            paths.push_back({"streaming", false, 0});
            paths.push_back({"streaming, small buffer", false, small_kb});
        }
        for (const Path& p : paths)
            for (std::size_t feed : {std::size_t{0}, std::size_t{1}, std::size_t{17}}) {
                SCOPED_TRACE(std::string(mode_words[r.mode]) + ", " + std::to_string(r.d->bits) + " x " +
                             std::to_string(r.d->spp) + " bits, " + r.s->what + ", " + p.what + ", " +
                             feed_name(feed));
                const Outcome o = run(rotate(mode_words[r.mode], p.buffer_kb, p.incore), Input{hs(h), r.in}, feed);
                ASSERT_TRUE(o.ok()) << o.message;
                EXPECT_EQ(first_difference(o.rows(), want), "");
                const bool swap = r.mode == 1 || r.mode == 2;
                EXPECT_EQ(o.header().dims[0], swap ? r.s->height : r.s->width);
                EXPECT_EQ(o.header().dims[1], swap ? r.s->width : r.s->height);
                EXPECT_TRUE(o.outputs[0].ended);
            }
    }
}

// pamflip judges 1-bit (PBM) and 8-bit (PGM) turns and flips on the streaming path with
// passes and blocks on file.
TEST_F(RotateBase, PamflipAgrees) {
    IMGF_REQUIRE_JUDGE("pamflip");
    testsupport::TempDir dir;
    const struct {
        const char* angle;
        const char* flip;
    } cases[] = {{"90", "-ccw"}, {"-90", "-cw"}, {"180", "-r180"}, {"mirx", "-lr"}, {"miry", "-tb"}};
    for (unsigned bits : {1u, 8u}) {
        const unsigned w = 301, hgt = 203;
        QEngGenericHeader h = raster(bits, 1, w, hgt);
        const std::size_t line = line_bytes(h);
        Bytes in = random_bytes(line * hgt, bits);
        clear_pad(in, line, w, bits);
        const std::string head = std::string(bits == 1 ? "P4\n" : "P5\n") + std::to_string(w) + " " +
                                 std::to_string(hgt) + "\n" + (bits == 1 ? "" : "255\n");
        Bytes file(head.begin(), head.end());
        file.insert(file.end(), in.begin(), in.end());
        testsupport::write_file(dir / "in.pnm", file);
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.angle) + ", " + std::to_string(bits) + " bits");
            ASSERT_EQ(testsupport::run("pamflip " + std::string(c.flip) + " " + (dir / "in.pnm").string() + " > " +
                                       (dir / "out.pnm").string()),
                      0);
            const Bytes judged = testsupport::read_file(dir / "out.pnm");
            const Outcome o = run(rotate(c.angle, 1, false), Input{hs(h), in}, 17);
            ASSERT_TRUE(o.ok()) << o.message;
            ASSERT_GE(judged.size(), o.rows().size());
            EXPECT_EQ(first_difference(o.rows(), Bytes(judged.end() - long(o.rows().size()), judged.end())), "");
        }
    }
}

TEST_F(RotateBase, TurnedAndTurnedBackIsTheInput) {
    QEngGenericHeader h = raster(8, 1, 999, 777);
    const Bytes in = random_bytes(999 * 777, 5);
    for (bool incore : {false, true}) {
        const Outcome there = run(rotate("90", 64, incore), Input{hs(h), in}, 17);
        ASSERT_TRUE(there.ok()) << there.message;
        QEngGenericHeader t = raster(8, 1, 777, 999);
        const Outcome back = run(rotate("-90", 64, incore), Input{hs(t), there.rows()}, 5);
        ASSERT_TRUE(back.ok()) << back.message;
        EXPECT_EQ(first_difference(back.rows(), in), "") << (incore ? "in memory" : "streaming");
    }
}

// Input lines padded to 4 bytes (on file and in memory) turn as the unpadded ones; the
// streaming path writes unpadded lines, the in-memory one the input's alignment.
TEST_F(RotateBase, PaddedInputLines) {
    for (unsigned m = 1; m < 6; ++m)
        for (unsigned bits : {1u, 8u, 16u})
            for (const Shape& s : {shapes[0], shapes[1], shapes[5]}) {
                QEngGenericHeader plain = header_of(Depth{bits, 1, true}, s);
                QEngGenericHeader padded = plain;
                padded.alignment = 4;
                ASSERT_GE(QEngHeaderFillInBytes(hs(padded)), 0);
                const std::size_t line = line_bytes(plain), padded_line = line_bytes(padded);
                ASSERT_GT(padded_line, line) << s.what;
                const Bytes in = random_bytes(line * s.height, m * 31 + bits);
                Bytes in_padded(padded_line * s.height);
                for (unsigned y = 0; y < s.height; ++y)
                    for (unsigned p = 0, at = 0, pat = 0; p < s.parts; ++p) {
                        std::memcpy(&in_padded[y * padded_line + pat], &in[y * line + at], plain.bytesPerLine[p]);
                        at += plain.bytesPerLine[p];
                        pat += padded.bytesPerLine[p];
                    }
                for (bool incore : {false, true})
                    for (int kb : {0, 1})
                        for (std::size_t feed : {std::size_t{0}, std::size_t{17}}) {
                            SCOPED_TRACE(std::string(mode_words[m]) + ", " + std::to_string(bits) + " bits, " + s.what +
                                         (incore ? ", in memory" : ", streaming") + ", buffer " + std::to_string(kb) +
                                         ", " + feed_name(feed));
                            const Outcome want = run(rotate(mode_words[m], kb, incore), Input{hs(plain), in}, feed);
                            const Outcome got = run(rotate(mode_words[m], kb, incore), Input{hs(padded), in_padded}, feed);
                            ASSERT_TRUE(want.ok() && got.ok()) << want.message << got.message;
                            const QEngGenericHeader& wh = want.header();
                            const QEngGenericHeader& gh = got.header();
                            const std::size_t wl = line_bytes(wh), gl = line_bytes(gh);
                            ASSERT_EQ(want.rows().size() / wl, got.rows().size() / gl);
                            for (std::size_t y = 0; y < want.rows().size() / wl; ++y)
                                for (unsigned p = 0, at = 0, gat = 0; p < s.parts; ++p) {
                                    EXPECT_EQ(Bytes(want.rows().begin() + long(y * wl + at),
                                                    want.rows().begin() + long(y * wl + at + wh.bytesPerLine[p])),
                                              Bytes(got.rows().begin() + long(y * gl + gat),
                                                    got.rows().begin() + long(y * gl + gat + wh.bytesPerLine[p])))
                                        << "line " << y << ", part " << p;
                                    at += wh.bytesPerLine[p];
                                    gat += gh.bytesPerLine[p];
                                }
                        }
            }
}

// The vector kernels give the portable kernels' bytes: rows reversed apart and in place,
// and blocks turned at every depth on odd shapes, off the tile grid at both corners,
// either way down the output (source pad bits random, as a producer may leave them);
// each row ends where its block does, so a tile reading on past a strip's end into the
// next strip stays inside the rows (674 pixels: two past a 3-byte strip).
TEST(RotateBaseKernels, VectorFormsMatchPortable) {
    using imgforge::rotatebase::VectorUnit;
    if (!convpipe::ip::avx2_usable()) GTEST_SKIP() << "no vector unit on this processor";
    const unsigned pixel_depths[] = {1, 2, 4, 8, 16, 24, 32, 48, 64};
    const auto bytes_of = [](std::size_t pixels, unsigned bits) { return (pixels * bits + 7) / 8; };
    unsigned seed = 1;
    for (unsigned bits : pixel_depths)
        for (std::size_t count : {1, 2, 5, 7, 13, 63, 64, 65, 127, 257, 301, 1031}) {
            SCOPED_TRACE("reverse " + std::to_string(count) + " x " + std::to_string(bits) + " bits");
            const Bytes src = random_bytes(bytes_of(count, bits), seed++);
            Bytes portable(src.size(), 0xa5), vector(src.size(), 0x5a);
            imgforge::rotatebase::reverse_row(src.data(), portable.data(), count, bits, VectorUnit::scalar);
            imgforge::rotatebase::reverse_row(src.data(), vector.data(), count, bits, VectorUnit::avx2);
            EXPECT_EQ(first_difference(vector, portable), "");
            Bytes in_place = src;
            imgforge::rotatebase::reverse_row(in_place.data(), in_place.data(), count, bits, VectorUnit::avx2);
            EXPECT_EQ(first_difference(in_place, portable), "") << "in place";
        }
    struct Block {
        std::size_t rows, pixels, x0, col;
    };
    const Block blocks[] = {{1, 257, 0, 0},   {257, 1, 0, 0},   {13, 7, 0, 0},  {7, 13, 3, 5},
                            {64, 64, 0, 0},   {67, 131, 9, 3},  {16, 33, 1, 8}, {512, 71, 0, 0},
                            {129, 200, 64, 1}, {40, 65, 5, 16}, {8, 8, 7, 7},   {33, 48, 32, 0},
                            {37, 4200, 3, 2},  {9, 674, 5, 3}};
    for (unsigned bits : pixel_depths)
        for (const Block& b : blocks)
            for (bool down : {true, false}) {
                SCOPED_TRACE("turn " + std::to_string(b.rows) + " rows of " + std::to_string(b.pixels) + " from " +
                             std::to_string(b.x0) + " to column " + std::to_string(b.col) + ", " +
                             std::to_string(bits) + " bits" + (down ? "" : ", upward"));
                // Rows up the input for the upward lines, so both steps are negative then.
                const std::size_t in_line = bytes_of(b.x0 + b.pixels, bits);
                const Bytes in = random_bytes(in_line * b.rows, seed++);
                const unsigned char* rows = down ? in.data() : in.data() + (b.rows - 1) * in_line;
                const auto step = down ? std::ptrdiff_t(in_line) : -std::ptrdiff_t(in_line);
                const std::size_t out_line = bytes_of(b.col + b.rows, bits) + 3;
                Bytes portable(out_line * b.pixels), vector(out_line * b.pixels);
                const auto turn = [&](Bytes& out, VectorUnit unit) {
                    unsigned char* first = down ? out.data() : out.data() + (b.pixels - 1) * out_line;
                    const auto stride = down ? std::ptrdiff_t(out_line) : -std::ptrdiff_t(out_line);
                    imgforge::rotatebase::turn_block(rows, step, b.rows, b.x0, b.pixels, first, stride, b.col, bits,
                                                     unit);
                };
                turn(portable, VectorUnit::scalar);
                turn(vector, VectorUnit::avx2);
                EXPECT_EQ(first_difference(vector, portable), "");
            }
}

// The mode the front chooses, told by what it does to a 3 x 2 image.
TEST_F(RotateBase, AngleTable) {
    const Bytes in = {1, 2, 3, 4, 5, 6};
    const Bytes same = in, ccw = {3, 6, 2, 5, 1, 4}, cw = {4, 1, 5, 2, 6, 3}, half = {6, 5, 4, 3, 2, 1},
                lr = {3, 2, 1, 6, 5, 4}, tb = {4, 5, 6, 1, 2, 3};
    struct AngleCase {
        const char* what;
        Args args;
        const Bytes* want;
        bool bottom_up = false;
    };
    const AngleCase cases[] = {
        {"no angle", Args(), &ccw},
        {"word 0", Args().text("angle:s", "-0"), &same},
        {"word p90", Args().text("angle:s", "P90"), &ccw},
        {"word m90", Args().text("angle:s", "m90"), &cw},
        {"word -180", Args().text("angle:s", "-180"), &half},
        {"word flipx", Args().text("angle:s", "FlipX"), &lr},
        {"word mirrory", Args().text("angle:s", "mirrory"), &tb},
        {"word 270", Args().text("angle:s", "270"), &cw},
        {"iangle 450", Args().ints("iangle:i", {450}), &ccw},
        {"iangle -270", Args().ints("iangle:i", {-270}), &ccw},
        {"iangle 270", Args().ints("iangle:i", {270}), &cw},
        {"iangle -180", Args().ints("iangle:i", {-180}), &half},
        {"portrait, wider than high", Args().text("angle:s", "portrait"), &ccw},
        {"landscape, wider than high", Args().text("angle:s", "landscape"), &same},
        {"angle word beats iangle", Args().text("angle:s", "180").ints("iangle:i", {90}), &half},
        {"LRBT exchanges +90", Args().text("angle:s", "90"), &cw, true},
        {"LRBT exchanges -90", Args().ints("iangle:i", {-90}), &ccw, true},
        {"LRBT leaves 180", Args().text("angle:s", "180"), &half, true},
    };
    for (const auto& c : cases)
        for (bool incore : {false, true}) {
            SCOPED_TRACE(std::string(c.what) + (incore ? ", in memory" : ", streaming"));
            QEngGenericHeader h = raster(8, 1, 3, 2);
            if (c.bottom_up) {
                h.rest = QEHdrSetHeaderParam(h.rest, "Raster", "orientation", "LRBT");
                ASSERT_NE(h.rest, nullptr);
            }
            Args a = c.args;
            if (incore) a.flag("incore:");
            const Outcome o = run(Op("rotatebase", a), Input{hs(h), in}, 1);
            ASSERT_TRUE(o.ok()) << o.message;
            EXPECT_EQ(o.rows(), *c.want);
            if (h.rest != nullptr) QEHdrFree(h.rest);
        }
    // Portrait on a square changes nothing; landscape on a tall image turns it.
    QEngGenericHeader sq = raster(8, 1, 2, 2), tall = raster(8, 1, 2, 3);
    EXPECT_EQ(run(Op("rotatebase", Args().text("angle:s", "portrait")), Input{hs(sq), {1, 2, 3, 4}}, 0).rows(),
              (Bytes{1, 2, 3, 4}));
    EXPECT_EQ(run(Op("rotatebase", Args().text("angle:s", "landscape")), Input{hs(tall), {1, 2, 3, 4, 5, 6}}, 0).rows(),
              (Bytes{2, 4, 6, 1, 3, 5}));
}

struct Refusal {
    const char* what;
    Args args;
    std::string message;
};

// Every refusal of the front, each with its text; an angle that is no right angle is
// refused rather than taken as +90.
TEST_F(RotateBase, Refusals) {
    const Refusal cases[] = {
        {"word 45", Args().text("angle:s", "45"), "QE-02: Rotation angle \"45\" is not a right angle"},
        {"word abc", Args().text("angle:s", "abc"), "QE-02: Rotation angle \"abc\" is not a right angle"},
        {"iangle 45", Args().ints("iangle:i", {45}), "QE-02: Rotation angle 45 is not a right angle"},
        {"buffer 0", Args().ints("buffer:i", {0}), "QE-02: Unable to rotate using no memory, buffer = 0"},
        {"buffer -5", Args().ints("buffer:i", {-5}), "QE-02: Unable to rotate using no memory, buffer = -5"},
        {"buffer past int", Args().ints("buffer:i", {INT_MAX / 1024 + 1}),
         "QE-02: Unable to rotate using no memory, buffer = 2097152"},
        {"180 below a line", Args().text("angle:s", "180").ints("buffer:i", {1}),
         "QE-02: Buffer size is too small, can't fit a scanline"},
        {"miry below a line", Args().text("angle:s", "miry").ints("buffer:i", {1}),
         "QE-02: Buffer size is too small, can't fit a scanline"},
        {"p90 below a line", Args().text("angle:s", "90").ints("buffer:i", {1}),
         "QE-02: Maximum internal buffer size too small (1 KBytes)"},
        {"m90 below a line", Args().text("angle:s", "-90").ints("buffer:i", {1}),
         "QE-02: Maximum internal buffer size too small (1 KBytes)"},
    };
    QEngGenericHeader h = raster(8, 1, 2000, 4);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const Outcome o = run(Op("rotatebase", c.args), Input{hs(h), Bytes(8000)}, 0);
        EXPECT_EQ(o.init, -1);
        EXPECT_EQ(o.message, c.message);
    }
    QEngGenericHeader other = raster(8, 1, 4, 4);
    other.type = QENG_HDR_TYPE_PIXR;
    QEngGenericHeader packed = raster(8, 1, 4, 4);
    packed.compression = 1;
    QEngGenericHeader mixed = raster(8, 2, 4, 4);
    mixed.bitsPerSample[1] = 16;
    QEngGenericHeader deep = raster(4, 1, 4, 4);
    QEngGenericHeader pixel = raster(8, 3, 4, 4, QENG_INTERLEAVE_PIXEL);
    QEngGenericHeader odd = raster(8, 3, 4, 4, QENG_INTERLEAVE_PIXEL);
    odd.bitsPerSample[0] = odd.bitsPerSample[1] = odd.bitsPerSample[2] = 2;  // 6-bit pixels
    struct HeaderCase {
        const char* what;
        QEngGenericHeader* h;
        bool incore;
        std::string message;
    };
    const HeaderCase headers[] = {
        {"pixr header", &other, false, "QE-04: Image is non-QEngine type"},
        {"compressed", &packed, false, "QE-04: Image is not uncompressed"},
        {"mixed depths", &mixed, false, "QE-04: Image consists of different bit depths"},
        {"mixed depths, in memory", &mixed, true, "QE-04: Image consists of different bit depths"},
        {"4 bits streaming", &deep, false, "QE-04: Image must be 1, 8, 16, 32 or 64 bpp"},
        {"pixel interleave streaming", &pixel, false, "QE-04: Image is not in scanline interleave format"},
        {"6-bit pixels in memory", &odd, true, "QE-04: Image must be 1, 2, 4, 8, 16, 32 or 64 bits deep"},
    };
    for (const auto& c : headers) {
        SCOPED_TRACE(c.what);
        Args a;
        if (c.incore) a.flag("incore:");
        const Outcome o = run(Op("rotatebase", a), Input{hs(*c.h), Bytes(line_bytes(*c.h) * 4)}, 0);
        EXPECT_EQ(o.init, -1);
        EXPECT_EQ(o.message, c.message);
    }
    // No input header at all, and a list whose first entry is null.
    QEngState* st = nullptr;
    QEngWord none[] = {QENG_ARGV_END};
    EXPECT_EQ(QEngCallInitByName("rotatebase", none, &st), -1);
    ASSERT_NE(st, nullptr);
    EXPECT_STREQ(QEngGetErrorMsg(st), "QE-120: Did not receive an input header");
    QEngCallEnd(st);
    QEngHeaderStruct* empty[] = {nullptr};
    QEngWord null_first[] = {reinterpret_cast<QEngWord>("input:h"), reinterpret_cast<QEngWord>(empty), 0,
                             QENG_ARGV_END};
    st = nullptr;
    EXPECT_EQ(QEngCallInitByName("rotatebase", null_first, &st), -1);
    ASSERT_NE(st, nullptr);
    EXPECT_STREQ(QEngGetErrorMsg(st), "QE-120: Received an invalid header");
    QEngCallEnd(st);
}

// A state driven by hand, for offers and short chunks.
class Stepper {
public:
    Stepper(const std::vector<QEngWord>& args, QEngHeaderStruct* h) {
        headers_[0] = h;
        std::vector<QEngWord> argv = {reinterpret_cast<QEngWord>("input:h"), reinterpret_cast<QEngWord>(headers_), 0};
        argv.insert(argv.end(), args.begin(), args.end());
        argv.push_back(QENG_ARGV_END);
        init_ = QEngCallInitByName("rotatebase", argv.data(), &st_);
    }
    ~Stepper() {
        if (st_ != nullptr) QEngCallEnd(st_);
    }
    int init() const { return init_; }
    QEngState* state() const { return st_; }
    // One call with lines of data; an offer of capacity bytes at offer when it is set.
    int call(unsigned char* data, int lines, int bytes, unsigned char* offer = nullptr, int capacity = 0) {
        QEngChunk* in = st_->inChunks[0];
        *in = QEngChunk{};
        in->data = data;
        in->lines = lines;
        in->bytes = bytes;
        QEngChunk* out = st_->outChunks[0];
        if (offer != nullptr) {
            *out = QEngChunk{};
            out->flags = chunk_offered;
            out->data = offer;
            out->capacity = capacity;
        }
        return QEngCallProcess(st_);
    }
    const QEngChunk& out() const { return *st_->outChunks[0]; }
    std::string message() const {
        const char* m = QEngGetErrorMsg(st_);
        return m != nullptr ? m : "";
    }

private:
    QEngHeaderStruct* headers_[2] = {nullptr, nullptr};
    QEngState* st_ = nullptr;
    int init_ = 0;
};

// A chunk with fewer bytes than its lines need is refused before anything is read.
TEST_F(RotateBase, ShortChunkIsRefused) {
    for (const char* angle : {"0", "90", "-90", "180", "mirx", "miry"})
        for (bool incore : {false, true}) {
            SCOPED_TRACE(std::string(angle) + (incore ? ", in memory" : ", streaming"));
            QEngGenericHeader h = raster(8, 1, 10, 4);
            std::vector<QEngWord> args = {reinterpret_cast<QEngWord>("angle:s"), reinterpret_cast<QEngWord>(angle), 0};
            if (incore) args.insert(args.end(), {reinterpret_cast<QEngWord>("incore:"), 0});
            Stepper s(args, hs(h));
            ASSERT_EQ(s.init(), 1);
            Bytes data(25);
            EXPECT_EQ(s.call(data.data(), 3, 25), 0);
            EXPECT_EQ(s.message(), "QE-121: Error getting input chunk (3 lines of 10 bytes in 25 bytes)");
        }
}

// Offered buffers on the in-memory path: one that holds the lines is filled, one too small
// is passed over, and the input's own is used in place by MirrorX, 180 and MirrorY.
TEST_F(RotateBase, OfferedBuffers) {
    const unsigned w = 5, hgt = 4;
    const Bytes in = random_bytes(w * hgt, 9);
    for (const char* angle : {"90", "180", "mirx", "miry", "0"}) {
        SCOPED_TRACE(angle);
        QEngGenericHeader h = raster(8, 1, w, hgt);
        const Bytes want = run(rotate(angle, 0, true), Input{hs(h), in}, 0).rows();
        std::vector<QEngWord> args = {reinterpret_cast<QEngWord>("angle:s"), reinterpret_cast<QEngWord>(angle), 0,
                                      reinterpret_cast<QEngWord>("incore:"), 0};
        {
            Stepper s(args, hs(h));
            ASSERT_EQ(s.init(), 1);
            EXPECT_NE(s.state()->flags & 8, 0);
            Bytes data = in, offer(want.size());
            ASSERT_EQ(s.call(data.data(), int(hgt), int(in.size()), offer.data(), int(offer.size())), 1);
            EXPECT_EQ(s.out().data, offer.data()) << "exact offer";
            EXPECT_EQ(offer, want);
        }
        {
            Stepper s(args, hs(h));
            Bytes data = in, offer(2);
            ASSERT_EQ(s.call(data.data(), int(hgt), int(in.size()), offer.data(), int(offer.size())), 1);
            EXPECT_NE(s.out().data, offer.data()) << "too small an offer";
            EXPECT_EQ(Bytes(s.out().data, s.out().data + s.out().bytes),
                      Bytes(want.begin(), want.begin() + s.out().bytes));
        }
        if (std::string(angle) == "90" || std::string(angle) == "0") continue;
        Stepper s(args, hs(h));
        EXPECT_NE(s.state()->flags & 1, 0);
        Bytes data = in;
        ASSERT_EQ(s.call(data.data(), int(hgt), int(in.size()), data.data(), int(data.size())), 1);
        EXPECT_EQ(s.out().data, data.data()) << "in place";
        EXPECT_EQ(s.out().lines, int(hgt)) << "each line counted once";
        EXPECT_NE(s.out().flags & QENG_CHUNK_LAST, 0);
        EXPECT_EQ(data, want);
    }
}

// An image in one chunk is emitted from that chunk: the call that brings it makes no
// copy (no engine allocation at all when the consumer offers a buffer).
TEST_F(RotateBase, OneChunkImageIsNotCopied) {
    for (const char* angle : {"90", "180", "miry"}) {
        SCOPED_TRACE(angle);
        const unsigned hgt = 50;
        QEngGenericHeader h = raster(8, 1, 64, hgt);
        Stepper s({reinterpret_cast<QEngWord>("angle:s"), reinterpret_cast<QEngWord>(angle), 0,
                   reinterpret_cast<QEngWord>("incore:"), 0},
                  hs(h));
        Bytes data(64 * hgt), offer(64 * hgt);
        const long before = imgforge::memory_testing::allocation_count();
        ASSERT_EQ(s.call(data.data(), int(hgt), int(data.size()), offer.data(), int(offer.size())), 1);
        EXPECT_EQ(imgforge::memory_testing::allocation_count(), before);
        EXPECT_EQ(s.out().lines, std::string(angle) == "90" ? 64 : int(hgt));
        EXPECT_NE(s.out().flags & QENG_CHUNK_LAST, 0);
    }
}

// Every engine allocation of a run fails in turn, on both paths and in every mode. The
// argument parser gives null for memory running out and for a bad specifier alike, so its
// text is a known fault.
TEST_F(RotateBase, AllocationWalk) {
    KnownFaults known;
    known.messages.push_back("QE-02: Error parsing argument vector");
    QEngGenericHeader h = raster(8, 1, 37, 29);
    const Bytes in = random_bytes(37 * 29, 3);
    for (const char* angle : mode_words)
        for (int path = 0; path < 3; ++path) {
            SCOPED_TRACE(std::string(angle) + ", path " + std::to_string(path));
            const Walk w = walk_allocations(rotate(angle, path == 2 ? 1 : 0, path == 0), {Input{hs(h), in}}, 7, known);
            EXPECT_TRUE(w.completed);
        }
}

// ---------------- Scratch files, in a child ----------------

// Names of the open descriptors that point into folder.
std::vector<std::string> open_files_in(const std::string& folder) {
    std::vector<std::string> found;
    DIR* d = opendir("/proc/self/fd");
    if (d == nullptr) return found;
    while (dirent* e = readdir(d)) {
        char target[4096];
        const std::string link = std::string("/proc/self/fd/") + e->d_name;
        const ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
        if (n <= 0) continue;
        target[n] = '\0';
        if (std::strncmp(target, folder.c_str(), folder.size()) == 0) found.emplace_back(target);
    }
    closedir(d);
    return found;
}

bool folder_empty(const std::string& folder) {
    return fs::is_empty(folder);
}

class RotateBaseChild : public EngineTest {
protected:
    void SetUp() override {
        if (std::getenv("ROTATEBASE_CHILD") == nullptr) GTEST_SKIP() << "run by RotateBase.ScratchFiles";
        EngineTest::SetUp();
    }
    void TearDown() override {
        if (std::getenv("ROTATEBASE_CHILD") != nullptr) EngineTest::TearDown();
    }
};

// Runs the child test filter with QENG_TEMP set to a fresh folder and other variables.
void run_child(const std::string& filter, const std::string& vars, const std::string& folder) {
    std::string out;
    const int rc = testsupport::run("ROTATEBASE_CHILD=1 QENG_TEMP=" + folder + " " + vars + " " +
                                        testsupport::self_command(filter) + " 2>&1",
                                    &out);
    EXPECT_EQ(rc, 0) << out;
    EXPECT_NE(out.find("[  PASSED  ] 1 test"), std::string::npos) << out;
}

// An 8000 x 6000 page through a 1024 KB buffer in 17-line chunks: while it runs its files
// are open in QENG_TEMP and already deleted; afterwards none is open and the folder is
// empty. Run for every mode that spills.
TEST_F(RotateBaseChild, BigPageSpills) {
    const std::string folder = std::getenv("QENG_TEMP");
    const unsigned w = 8000, hgt = 6000;
    int kb = 1024;
    QEngGenericHeader h = raster(8, 1, w, hgt);
    Bytes page(std::size_t{w} * hgt);
    for (std::size_t k = 0; k < page.size(); ++k) page[k] = static_cast<unsigned char>((k * 7 + k / w) & 0xff);
    for (const char* angle : {"90", "-90", "180", "miry"}) {
        SCOPED_TRACE(angle);
        {
            Stepper s({reinterpret_cast<QEngWord>("angle:s"), reinterpret_cast<QEngWord>(angle), 0,
                       reinterpret_cast<QEngWord>("buffer:i"), reinterpret_cast<QEngWord>(&kb), 0},
                      hs(h));
            ASSERT_EQ(s.init(), 1) << s.message();
            std::size_t seen_open = 0;
            bool all_deleted = true;
            Bytes out;
            for (unsigned at = 0; at < hgt; at += 17) {
                const unsigned n = std::min(17u, hgt - at);
                Bytes chunk(page.begin() + long(std::size_t{at} * w), page.begin() + long(std::size_t{at + n} * w));
                ASSERT_EQ(s.call(chunk.data(), int(n), int(chunk.size())), 1) << s.message();
                const auto files = open_files_in(folder);
                seen_open = std::max(seen_open, files.size());
                for (const auto& f : files) all_deleted = all_deleted && f.find("(deleted)") != std::string::npos;
                if (s.out().lines > 0) out.insert(out.end(), s.out().data, s.out().data + s.out().bytes);
            }
            EXPECT_TRUE(folder_empty(folder));
            while ((s.out().flags & QENG_CHUNK_LAST) == 0) {
                ASSERT_EQ(s.call(nullptr, 0, 0), 1) << s.message();
                out.insert(out.end(), s.out().data, s.out().data + s.out().bytes);
            }
            EXPECT_GT(seen_open, 0u);
            EXPECT_TRUE(all_deleted);
            ASSERT_EQ(out.size(), page.size());
            // Spot checks of the mapping of every output line's ends and middle.
            const std::string a = angle;
            const unsigned ow = a == "90" || a == "-90" ? hgt : w, oh = page.size() / ow;
            for (unsigned y = 0; y < oh; y += 97)
                for (unsigned x : {0u, ow / 2, ow - 1}) {
                    unsigned sx = x, sy = y;
                    if (a == "90") sx = w - 1 - y, sy = x;
                    if (a == "-90") sx = y, sy = hgt - 1 - x;
                    if (a == "180") sx = w - 1 - x, sy = hgt - 1 - y;
                    if (a == "miry") sy = hgt - 1 - y;
                    ASSERT_EQ(out[std::size_t{y} * ow + x], page[std::size_t{sy} * w + sx]) << x << "," << y;
                }
        }
        EXPECT_TRUE(open_files_in(folder).empty());
        EXPECT_TRUE(folder_empty(folder));
    }
}

// A buffer of exactly the image makes no file; one byte less spills, with the same output.
TEST_F(RotateBaseChild, ExactBufferMakesNoFile) {
    const std::string folder = std::getenv("QENG_TEMP");
    for (const char* angle : {"90", "-90", "180", "miry"}) {
        SCOPED_TRACE(angle);
        Bytes outs[2];
        for (int k = 0; k < 2; ++k) {
            // 8 x 384 = 3 KB exactly; 7 x 439 is one byte more.
            const unsigned w = k == 0 ? 8 : 7, hgt = k == 0 ? 384 : 439;
            QEngGenericHeader h = raster(8, 1, w, hgt);
            const Bytes in = random_bytes(std::size_t{w} * hgt, 4);
            int kb = 3;
            Stepper s({reinterpret_cast<QEngWord>("angle:s"), reinterpret_cast<QEngWord>(angle), 0,
                       reinterpret_cast<QEngWord>("buffer:i"), reinterpret_cast<QEngWord>(&kb), 0},
                      hs(h));
            ASSERT_EQ(s.init(), 1);
            Bytes data = in;
            ASSERT_EQ(s.call(data.data(), int(hgt), int(data.size())), 1);
            EXPECT_EQ(open_files_in(folder).size(), k == 0 ? 0u : 1u);
            outs[k].assign(s.out().data, s.out().data + s.out().bytes);
            while ((s.out().flags & QENG_CHUNK_LAST) == 0) {
                ASSERT_EQ(s.call(nullptr, 0, 0), 1);
                outs[k].insert(outs[k].end(), s.out().data, s.out().data + s.out().bytes);
            }
            QEngGenericHeader hi = raster(8, 1, w, hgt);
            EXPECT_EQ(outs[k], run(rotate(angle, 0, true), Input{hs(hi), in}, 0).rows());
        }
    }
}

// The buffer variables: a positive number is taken, anything else counts as unset; with
// debug the choice is told.
TEST_F(RotateBaseChild, BufferVariables) {
    QEngGenericHeader h = raster(8, 1, 2000, 4);
    int buffer = 7;
    Stepper s({reinterpret_cast<QEngWord>("angle:s"), reinterpret_cast<QEngWord>("180"), 0,
               reinterpret_cast<QEngWord>("debug:"), 0, reinterpret_cast<QEngWord>("buffer:i"),
               reinterpret_cast<QEngWord>(&buffer), 0},
              hs(h));
    EXPECT_EQ(s.init(), 1);
    Stepper t({reinterpret_cast<QEngWord>("angle:s"), reinterpret_cast<QEngWord>("180"), 0,
               reinterpret_cast<QEngWord>("debug:"), 0},
              hs(h));
    EXPECT_EQ(t.init(), 1);
}

// Drives one streaming rotation over in, fed 17 lines a call; the output, or empty with
// the message when a call fails.
Bytes drive(const char* angle, int kb, QEngHeaderStruct* h, const Bytes& in, std::string* message = nullptr) {
    Stepper s({reinterpret_cast<QEngWord>("angle:s"), reinterpret_cast<QEngWord>(angle), 0,
               reinterpret_cast<QEngWord>("buffer:i"), reinterpret_cast<QEngWord>(&kb), 0},
              h);
    if (s.init() != 1) {
        if (message != nullptr) *message = s.message();
        return {};
    }
    const std::size_t line = line_bytes(*h);
    const std::size_t lines = in.size() / line;
    Bytes out;
    for (std::size_t at = 0; at < lines || (s.out().flags & QENG_CHUNK_LAST) == 0;) {
        const std::size_t n = std::min<std::size_t>(17, lines - std::min(at, lines));
        Bytes chunk(in.begin() + long(std::min(at, lines) * line), in.begin() + long((std::min(at, lines) + n) * line));
        if (s.call(n > 0 ? chunk.data() : nullptr, int(n), int(chunk.size())) != 1) {
            if (message != nullptr) *message = s.message();
            return {};
        }
        if (s.out().lines > 0) out.insert(out.end(), s.out().data, s.out().data + s.out().bytes);
        at += n;
        if (n == 0 && out.size() > in.size()) break;
    }
    return out;
}

// Two instances spill at once on two threads, each to its own files, each right.
TEST_F(RotateBaseChild, TwoInstancesSpillAtOnce) {
    const unsigned w = 700, hgt = 500;
    QEngGenericHeader h = raster(8, 1, w, hgt);
    const Bytes in = random_bytes(std::size_t{w} * hgt, 11);
    QEngGenericHeader hi = raster(8, 1, w, hgt);
    const Bytes want90 = run(rotate("90", 0, true), Input{hs(hi), in}, 0).rows();
    const Bytes want180 = run(rotate("180", 0, true), Input{hs(hi), in}, 0).rows();
    Bytes got90, got180;
    std::thread a([&] { got90 = drive("90", 16, hs(h), in); });
    std::thread b([&] { got180 = drive("180", 16, hs(h), in); });
    a.join();
    b.join();
    EXPECT_EQ(first_difference(got90, want90), "");
    EXPECT_EQ(first_difference(got180, want180), "");
    EXPECT_TRUE(folder_empty(std::getenv("QENG_TEMP")));
}

// A spill that the file size limit cuts short fails the call with the write's text.
TEST_F(RotateBaseChild, ShortWriteFails) {
    signal(SIGXFSZ, SIG_IGN);
    rlimit limit{4096, 4096};
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limit), 0);
    const unsigned w = 1000, hgt = 100;
    QEngGenericHeader h = raster(8, 1, w, hgt);
    const Bytes in = random_bytes(std::size_t{w} * hgt, 12);
    for (const char* angle : {"90", "180"}) {
        SCOPED_TRACE(angle);
        std::string message;
        EXPECT_TRUE(drive(angle, 8, hs(h), in, &message).empty());
        EXPECT_EQ(message, "QE-08: Unable to write, drive may be full");
    }
}

#ifdef ROTATEBASE_HEAP_HOOKS
// The heap blocks made while a watch is on, through the sanitizer's allocation hooks: a
// table that allocates nothing (the hooks run inside malloc), the live bytes and their
// peak. Blocks freed that were made before the watch are not counted.
namespace heapwatch {
constexpr std::size_t slots = std::size_t{1} << 16;
struct Slot {
    const volatile void* p;
    std::size_t n;
};
Slot table[slots];
const volatile void* const gone = reinterpret_cast<void*>(1);
bool on = false, overflow = false;
std::size_t live = 0, peak = 0;

std::size_t home(const volatile void* p) {
    return std::size_t((reinterpret_cast<std::uintptr_t>(p) >> 4) * 0x9E3779B97F4A7C15ull >> 48) & (slots - 1);
}
void made(const volatile void* p, std::size_t n) {
    if (!on || p == nullptr) return;
    for (std::size_t k = 0, at = home(p); k < slots; ++k, at = (at + 1) & (slots - 1))
        if (table[at].p == nullptr) {
            table[at] = Slot{p, n};
            live += n;
            peak = std::max(peak, live);
            return;
        }
    overflow = true;
}
void freed(const volatile void* p) {
    if (!on || p == nullptr) return;
    for (std::size_t k = 0, at = home(p); k < slots && table[at].p != nullptr; ++k, at = (at + 1) & (slots - 1))
        if (table[at].p == p) {
            live -= table[at].n;
            table[at].p = gone;  // later probes pass over it
            return;
        }
}
void start() {
    static const int installed = __sanitizer_install_malloc_and_free_hooks(made, freed);
    (void)installed;
    std::fill(std::begin(table), std::end(table), Slot{nullptr, 0});
    live = peak = 0;
    overflow = false;
}
}  // namespace heapwatch

// The heap the operation holds at its peak, with every allocation it makes counted while
// it runs (the test's own chunks and output are made with the watch off): within the
// buffer plus one output buffer, a block for 180 and MirrorY, 20 output lines for the
// turns, and small records.
TEST_F(RotateBaseChild, AllocationPeakStaysWithinTheBuffer) {
    const unsigned w = 3000, hgt = 2000;
    const std::size_t buffer = 512 * 1024, records = 64 * 1024;
    QEngGenericHeader h = raster(8, 1, w, hgt);
    const Bytes in = random_bytes(std::size_t{w} * hgt, 14);
    for (const char* angle : {"90", "-90", "180", "miry"}) {
        SCOPED_TRACE(angle);
        const bool turn = angle[0] != '1' && angle[0] != 'm';
        const std::size_t output = turn ? 20 * std::size_t{hgt} : buffer;
        std::vector<Bytes> chunks;
        for (unsigned at = 0; at < hgt; at += 17)
            chunks.emplace_back(in.begin() + long(std::size_t{at} * w),
                                in.begin() + long(std::size_t{std::min(at + 17, hgt)} * w));
        Bytes out;
        out.reserve(in.size() + std::size_t{w} * 20);
        heapwatch::start();
        heapwatch::on = true;
        {
            int kb = int(buffer / 1024);
            Stepper s({reinterpret_cast<QEngWord>("angle:s"), reinterpret_cast<QEngWord>(angle), 0,
                       reinterpret_cast<QEngWord>("buffer:i"), reinterpret_cast<QEngWord>(&kb), 0},
                      hs(h));
            ASSERT_EQ(s.init(), 1) << s.message();
            for (std::size_t k = 0; k <= chunks.size() && (s.out().flags & QENG_CHUNK_LAST) == 0; ++k) {
                Bytes* c = k < chunks.size() ? &chunks[k] : nullptr;
                const int lines = c ? int(c->size() / w) : 0;
                ASSERT_EQ(s.call(c ? c->data() : nullptr, lines, c ? int(c->size()) : 0), 1) << s.message();
                heapwatch::on = false;
                if (s.out().lines > 0) out.insert(out.end(), s.out().data, s.out().data + s.out().bytes);
                heapwatch::on = true;
                if (k == chunks.size()) --k;  // the last lines are in: drain
            }
        }
        heapwatch::on = false;
        EXPECT_FALSE(heapwatch::overflow);
        EXPECT_EQ(out.size(), in.size());
        EXPECT_LE(heapwatch::peak, buffer + output + records) << heapwatch::peak;
        EXPECT_GT(heapwatch::peak, buffer / 2) << "the watch saw the operation's buffer";
        std::printf("rotatebase %s, %u x %u through %zu KB: peak %zu KB\n", angle, w, hgt, buffer / 1024,
                    heapwatch::peak / 1024);
    }
}
#endif

// A temporary folder the run may not write: every mode that must spill fails with the
// file refusal, and nothing is left in the folder. Run as an unprivileged user, since
// root writes anywhere.
TEST_F(RotateBaseChild, ReadOnlyFolderRefusesTheSpill) {
    ASSERT_NE(geteuid(), 0u);
    const unsigned w = 700, hgt = 500;
    QEngGenericHeader h = raster(8, 1, w, hgt);
    const Bytes in = random_bytes(std::size_t{w} * hgt, 13);
    for (const char* angle : {"90", "-90", "180", "miry"}) {
        SCOPED_TRACE(angle);
        std::string message;
        EXPECT_TRUE(drive(angle, 16, hs(h), in, &message).empty());
        EXPECT_EQ(message, "QE-05: Unable to open temporary file");
    }
    EXPECT_TRUE(folder_empty(std::getenv("QENG_TEMP")));
}

TEST_F(RotateBase, ReadOnlyTemporaryFolder) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to run the check as another user";
    testsupport::TempDir dir;
    const fs::path folder = dir / "readonly";
    fs::create_directory(folder);
    // Others may enter and read the folders on the way, not write the last one.
    fs::permissions(dir.path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                    fs::perms::others_read | fs::perms::others_exec);
    fs::permissions(folder, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                fs::perms::others_read | fs::perms::others_exec);
    // Another user may not follow this process's /proc/PID/exe: name the program itself.
    char exe[4096];
    const ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
    ASSERT_GT(n, 0);
    exe[n] = '\0';
    if (!testsupport::other_account_reaches({exe, folder}))
        GTEST_SKIP() << "the unprivileged account cannot reach this program (a folder on its way is closed to it)";
    std::string out;
    const int rc = testsupport::run("setpriv --reuid=nobody --regid=nogroup --clear-groups env -u GTEST_TOTAL_SHARDS "
                                    "-u GTEST_SHARD_INDEX ROTATEBASE_CHILD=1 QENG_TEMP=" +
                                        folder.string() + " '" + exe +
                                        "' --gtest_filter=RotateBaseChild.ReadOnlyFolderRefusesTheSpill 2>&1",
                                    &out);
    EXPECT_EQ(rc, 0) << out;
    EXPECT_NE(out.find("[  PASSED  ] 1 test"), std::string::npos) << out;
    EXPECT_TRUE(folder_empty(folder.string()));
}

TEST_F(RotateBase, ScratchFiles) {
    testsupport::TempDir a, b, c;
    run_child("RotateBaseChild.BigPageSpills", "", a.path().string());
    run_child("RotateBaseChild.ExactBufferMakesNoFile", "", b.path().string());
    run_child("RotateBaseChild.TwoInstancesSpillAtOnce", "", b.path().string());
    run_child("RotateBaseChild.ShortWriteFails", "", b.path().string());
#ifdef ROTATEBASE_HEAP_HOOKS
    run_child("RotateBaseChild.AllocationPeakStaysWithinTheBuffer", "", b.path().string());
#endif
    std::string out;
    testsupport::run("ROTATEBASE_CHILD=1 QENG_TEMP=" + c.path().string() +
                         " QE_ROTATE_BUFFSIZE=-3 SP_ROTATE_BUFFSIZE=12 " +
                         testsupport::self_command("RotateBaseChild.BufferVariables") + " 2>&1",
                     &out);
    EXPECT_NE(out.find("SP_ROTATE_BUFFSIZE overridden by the command line switch.\n"
                       "Maximum internal buffer size is 7168\n"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("Maximum internal buffer size is 12288\n"), std::string::npos) << out;
    EXPECT_EQ(out.find("QE_ROTATE_BUFFSIZE overridden"), std::string::npos) << out;
    EXPECT_NE(out.find("[  PASSED  ] 1 test"), std::string::npos) << out;
}

}  // namespace
