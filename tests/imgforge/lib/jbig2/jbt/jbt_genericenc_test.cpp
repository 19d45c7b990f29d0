// The generic bitmap coder and MMR bitmaps of the encoder, and the generic and refinement
// decoders. A plain per-pixel coder (the contexts of T.88 6.2.5.3 read pixel by pixel with
// bounds checks) must give the same stream as the register-based one for every template,
// nominal and moved AT pixels and TPGDON, and plain per-pixel decoders the same bitmaps as
// the register-based ones; one-region pages (page information, an immediate generic region, end of page,
// written with the segment header writer) must decode with jbig2dec to the source.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "jbt_enc_support.h"
#include "jbt_test_support.h"
#include "lib/jbig2/jbt/libjbig2/jb2tokout.h"
#include "testsupport.h"

namespace {

using namespace bilevel;
using Words = std::vector<uint32_t>;
using jbttest::StateFixture;
using jbttest::to_words;

// AT pixels come as a flat list of x, y pairs. A pair counts as given only when both of its values
// are present: {-5, 0} sets pixel 0 and leaves pixels 1 to 3 at the nominal row of template t. The
// value t indexes the nominal table, so it must be 0 to 3; a test that wants a bad template number
// has to overwrite gbTemplate afterwards.
Jb2GenericTemplate make_template(int t, bool tpgdon, std::vector<int> at = {}) {
    Jb2GenericTemplate g{};
    g.gbTemplate = uint8_t(t);
    const int nominal[4][8] = {{3, -1, -3, -1, 2, -2, -2, -2},
                               {3, -1, 0, 0, 0, 0, 0, 0},
                               {2, -1, 0, 0, 0, 0, 0, 0},
                               {2, -1, 0, 0, 0, 0, 0, 0}};
    for (int i = 0; i < 4; ++i) {
        // Pixels past those given keep their nominal place (templates 1-3 have one).
        const bool given = 2 * std::size_t(i) + 1 < at.size();
        g.atX[i] = int16_t(given ? at[2 * i] : nominal[t][2 * i]);
        g.atY[i] = int16_t(given ? at[2 * i + 1] : nominal[t][2 * i + 1]);
    }
    g.tpgdon = tpgdon;
    return g;
}

// ---- the plain coder ----

// Pixel offsets of each template in context bit order, bit 0 first (T.88 6.2.5.3); the
// entries {99, i} stand for AT pixel i.
const std::vector<std::pair<int, int>> plain_templates[4] = {
    {{-1, 0}, {-2, 0}, {-3, 0}, {-4, 0}, {99, 0}, {2, -1}, {1, -1}, {0, -1}, {-1, -1},
     {-2, -1}, {99, 1}, {99, 2}, {1, -2}, {0, -2}, {-1, -2}, {99, 3}},
    {{-1, 0}, {-2, 0}, {-3, 0}, {99, 0}, {2, -1}, {1, -1}, {0, -1}, {-1, -1}, {-2, -1},
     {2, -2}, {1, -2}, {0, -2}, {-1, -2}},
    {{-1, 0}, {-2, 0}, {99, 0}, {1, -1}, {0, -1}, {-1, -1}, {-2, -1}, {1, -2}, {0, -2},
     {-1, -2}},
    {{-1, 0}, {-2, 0}, {-3, 0}, {-4, 0}, {99, 0}, {1, -1}, {0, -1}, {-1, -1}, {-2, -1},
     {-3, -1}},
};

// Output callback of the plain coder: data is the Bytes object handed to JbtMQ_initEnc, and each
// emitted byte is appended to it.
uint8_t collect(uint8_t byte, void* data) {
    static_cast<Bytes*>(data)->push_back(byte);
    return 1;
}

// Codes the page pixel by pixel with nothing shared between pixels but the context array, so that
// every context is rebuilt from plain_templates. It uses the same MQ coder type as the code under
// test, which means a difference in the streams points at the contexts, the pixel order or the
// SLTP decisions.
Bytes plain_encode(const Page& p, const Jb2GenericTemplate& t) {
    // Template 0 has 16 context pixels and needs all 65536 entries. Template 1 has 13 and
    // templates 2 and 3 have 10, so they use the first 8192 and 1024.
    std::vector<JbtMQContext> cx(65536, 0);
    Bytes out;
    JbtMQEncoder mq;
    JbtMQ_initEnc(&mq, collect, &out, nullptr);
    // Pixels outside the page read as white. This covers the row above row 0, pixels left and
    // right of the page, and AT pixels that reach far out.
    auto pix = [&](int x, int y) {
        return x < 0 || y < 0 || x >= p.width || y >= p.height ? 0 : int(p.black(x, y));
    };
    // One context index per template for the SLTP bit. It lies in the same array as the pixel
    // contexts, so coding SLTP also adapts the entry of pixels whose neighbourhood gives that
    // index. Keeping SLTP in a separate context would change the stream.
    const uint32_t sltp[4] = {0x9B25, 0x0795, 0x00E5, 0x0195};
    int ltp = 0;
    for (int y = 0; y < p.height; ++y) {
        if (t.tpgdon) {
            bool same = true;
            // Row 0 is compared with the white row above the page, so it is typical exactly when
            // it is all white.
            for (int x = 0; x < p.width && same; ++x) same = pix(x, y) == pix(x, y - 1);
            // SLTP says whether the typical state changes, not what it is. With ltp starting at 0,
            // two white rows followed by a row with black pixels give same = 1, 1, 0 and the coded
            // bits 1, 0, 1. ltp must be updated before the skip, or the next row would be compared
            // with a stale state.
            JbtMQ_encode(&mq, &cx[sltp[t.gbTemplate]], ltp != int(same));
            ltp = same;
            if (same) continue;
        }
        for (int x = 0; x < p.width; ++x) {
            uint32_t ctx = 0;
            int bit = 0;
            // Each entry supplies the next higher context bit, so the order of the table is part
            // of the format. In template 0 a black left neighbour alone gives context 1, while a
            // black AT pixel 0 alone gives 16, as it stands fifth. The marker 99 cannot clash with
            // a real offset, since those in the tables lie between -4 and 2.
            for (auto [dx, dy] : plain_templates[t.gbTemplate]) {
                const int v = dx == 99 ? pix(x + t.atX[dy], y + t.atY[dy]) : pix(x + dx, y + dy);
                ctx |= uint32_t(v) << bit++;
            }
            JbtMQ_encode(&mq, &cx[ctx], pix(x, y));
        }
    }
    JbtMQ_flush(&mq);
    return out;
}

// Runs the coder under test over a fresh memory sink and returns its bytes, with the coder's
// return value in result. When rows is given it replaces the page's own words and p supplies just
// the size, which lets a test pass rows with altered padding. Null contexts leave the coder to
// provide its own.
Bytes our_encode(JbtState* st, const Page& p, const Jb2GenericTemplate& t, JbtResult* result,
                 const Words* rows = nullptr) {
    const Words w = rows ? *rows : to_words(p);
    jbttest::EncFixture e(st);
    JbtMQEncoder mq;
    jb2_sinkStartMQ(e.sink, &mq);
    *result = jb2_encodeBitmap(w.data(), p.width, p.height, (p.width + 31) / 32, &t, nullptr,
                               e.enc, &mq);
    // The coder has to be finished before the sink is taken, as its last bytes reach the sink
    // here.
    jb2_sinkFinishMQ(e.sink, &mq);
    return e.take();
}

// The list at has the flat x, y form of make_template; an empty list means nominal places.
struct PlainCase {
    const char* what;
    int t;
    std::vector<int> at;
};

// Shared by the encoder, decoder and jbig2dec tests. Templates 1 to 3 read AT pixel 0 alone, so
// the zeros after their first pair have no effect. The far case goes to x = -256, which fits the
// int16_t fields of the template but not a signed AT byte.
const PlainCase plain_cases[] = {
    {"template 0 nominal", 0, {}},
    {"template 0 moved", 0, {-5, 0, 4, -1, -17, -3, 1, -2}},
    {"template 0 far", 0, {-128, 0, 127, -1, -40, -128, -256, -2}},
    {"template 1 nominal", 1, {}},
    {"template 1 moved", 1, {-30, -1, 0, 0, 0, 0, 0, 0}},
    {"template 2 nominal", 2, {}},
    {"template 2 moved", 2, {-2, -2, 0, 0, 0, 0, 0, 0}},
    {"template 3 nominal", 3, {}},
    {"template 3 moved", 3, {5, -6, 0, 0, 0, 0, 0, 0}},
};

TEST(JbtGenericEnc, MatchesPlainCoder) {
    StateFixture fx;
    // The widths 1, 31, 32 and 33 lie on both sides of the 32-bit word edge. The one-row pages
    // have nothing but white above them, while the nine-row pages also exercise the contexts taken
    // from earlier rows.
    std::vector<Page> pages = {make_page(143, 37, 7, 60)};
    for (int w : {1, 31, 32, 33}) {
        Page p = make_page(w, 1, unsigned(w), 2);
        pages.push_back(p);
        pages.push_back(make_page(w, 9, unsigned(w) + 1, 3));
    }
    for (const auto& c : plain_cases)
        for (bool tp : {false, true})
            for (const Page& p : pages) {
                SCOPED_TRACE(std::string(c.what) + (tp ? ", TPGDON" : "") + ", " +
                             std::to_string(p.width) + "x" + std::to_string(p.height));
                const Jb2GenericTemplate t = make_template(c.t, tp, c.at);
                JbtResult r = -1;
                const Bytes ours = our_encode(fx.st, p, t, &r);
                EXPECT_EQ(r, 0);
                EXPECT_EQ(ours, plain_encode(p, t));
            }
}

// ---- the decoders against plain per-pixel decoders ----

// A bitmap of rows of stride words; pixels outside read 0.
struct Bits {
    // stride counts 32-bit words, not bytes, and may exceed what the width needs. Bits(33, 6, 1)
    // has a stride of 2 + 1 = 3 and 18 words, which shows up code that assumes rows are packed
    // tightly.
    int width = 0, height = 0, stride = 0;
    Words w;
    Bits() = default;
    Bits(int wd, int ht, int extra_words = 0)
        : width(wd), height(ht), stride((wd + 31) / 32 + extra_words),
          w(std::size_t(stride) * std::size_t(ht), 0) {}
    int at(int x, int y) const {
        if (x < 0 || y < 0 || x >= width || y >= height) return 0;
        // The first pixel of a word is its most significant bit: x = 33 is bit 30 of word 1.
        return int(w[std::size_t(y) * stride + x / 32] >> (31 - x % 32)) & 1;
    }
    // Unlike at, this has no bounds check, so x and y must lie inside the bitmap. It can only
    // blacken a pixel; there is no way back to white.
    void set(int x, int y) { w[std::size_t(y) * stride + x / 32] |= 0x80000000u >> (x % 32); }
};

// The same seed gives the same bitmap, so a failure can be repeated. A size of 0 by 0 yields an
// empty bitmap that reads 0 everywhere, which the refinement test uses for a missing reference.
Bits random_bits(int wd, int ht, unsigned seed, int percent) {
    std::mt19937 rng(seed);
    Bits b(wd, ht);
    for (int y = 0; y < ht; ++y)
        for (int x = 0; x < wd; ++x)
            if (int(rng() % 100) < percent) b.set(x, y);
    return b;
}

Bytes random_bytes(std::size_t n, unsigned seed) {
    std::mt19937 rng(seed);
    Bytes b(n);
    for (auto& v : b) v = uint8_t(rng());
    return b;
}

// Mirror of plain_encode: contexts are built from the pixels already decoded into out, with those
// not yet decoded still 0. It depends on out starting all white and on rows being filled from top
// to bottom and left to right.
Bits plain_generic_decode(const Bytes& data, int wd, int ht, const Jb2GenericTemplate& t,
                          const Bits* skip) {
    std::vector<JbtMQContext> cx(65536, 0);
    JbtMQDecoder mq;
    JbtMQ_initDec(&mq, data.data(), intptr_t(data.size()), nullptr, nullptr, nullptr);
    Bits out(wd, ht);
    const uint32_t sltp[4] = {0x9B25, 0x0795, 0x00E5, 0x0195};
    int ltp = 0;
    for (int y = 0; y < ht; ++y) {
        if (t.tpgdon) {
            // The decoded bit toggles the typical state, the inverse of the encoder's ltp != same.
            // Bits 1, 0, 1 give the states 1, 1, 0.
            ltp ^= JbtMQ_decode(&mq, &cx[sltp[t.gbTemplate]]);
            if (ltp) {
                // A typical row is a copy of the row above and takes no pixel bits from the
                // stream. For row 0 the row above reads 0, so the row stays white. The skip bitmap
                // is not consulted on this path.
                for (int x = 0; x < wd; ++x)
                    if (out.at(x, y - 1)) out.set(x, y);
                continue;
            }
        }
        for (int x = 0; x < wd; ++x) {
            // A skipped pixel takes no decision from the stream and keeps its 0, yet later pixels
            // still read it as part of their contexts. Decoding a bit here and dropping it would
            // put all following pixels out of step.
            if (skip && skip->at(x, y)) continue;
            uint32_t ctx = 0;
            int bit = 0;
            for (auto [dx, dy] : plain_templates[t.gbTemplate]) {
                const int v =
                    dx == 99 ? out.at(x + t.atX[dy], y + t.atY[dy]) : out.at(x + dx, y + dy);
                ctx |= uint32_t(v) << bit++;
            }
            if (JbtMQ_decode(&mq, &cx[ctx])) out.set(x, y);
        }
    }
    return out;
}

// Refinement template pixels in context bit order: {0, dx, dy} in the bitmap being decoded,
// {1, dx, dy} in the reference around (x - GRREFERENCEDX, y - GRREFERENCEDY); {2, i, 0}
// stands for GRAT pixel i.
struct RefPixel {
    // For planes 0 and 1, dx and dy are offsets. For plane 2, dx holds the GRAT index and dy is
    // unused.
    int plane, dx, dy;
};
// Template 0 has 13 pixels, two of them GRAT pixels, which gives the 8192 contexts allocated
// below. Template 1 has 10 pixels and no plane 2 entry, so it ignores the GRAT fields.
const std::vector<RefPixel> plain_refine_templates[2] = {
    {{0, -1, 0}, {0, 1, -1}, {0, 0, -1}, {2, 0, 0}, {1, 1, 1}, {1, 0, 1}, {1, -1, 1},
     {1, 1, 0}, {1, 0, 0}, {1, -1, 0}, {1, 1, -1}, {1, 0, -1}, {2, 1, 0}},
    {{0, -1, 0}, {0, 1, -1}, {0, 0, -1}, {0, -1, -1}, {1, 1, 1}, {1, 0, 1}, {1, 1, 0},
     {1, 0, 0}, {1, -1, 0}, {1, 0, -1}},
};

// Decodes a refinement bitmap pixel by pixel, drawing each context from two places: the pixels
// decoded so far in out, and the reference moved by (gdx, gdy). The size of ref is independent of
// wd and ht, because its pixels outside read 0.
Bits plain_refine_decode(const Bytes& data, int wd, int ht, const Bits& ref, int gdx, int gdy,
                         const Jb2RefineTemplate& t) {
    std::vector<JbtMQContext> cx(8192, 0);
    JbtMQDecoder mq;
    JbtMQ_initDec(&mq, data.data(), intptr_t(data.size()), nullptr, nullptr, nullptr);
    Bits out(wd, ht);
    const uint32_t sltp[2] = {0x0100, 0x0040};
    int ltp = 0;
    for (int y = 0; y < ht; ++y) {
        // Here the typical state does not settle a whole row as in the generic decoder. It only
        // permits prediction, and each pixel then decides by its own reference neighbourhood.
        if (t.tpgron) ltp ^= JbtMQ_decode(&mq, &cx[sltp[t.grTemplate]]);
        for (int x = 0; x < wd; ++x) {
            const int rx = x - gdx, ry = y - gdy;
            if (ltp) {
                int sum = 0;
                // The sum counts the black pixels in the 3 by 3 block of the reference around the
                // current place. 9 predicts black and 0 predicts white, both without reading the
                // stream; from 1 to 8 the pixel is decoded as usual. A black pixel on the
                // reference's border cannot reach 9, as its outer neighbours read 0.
                for (int j = -1; j <= 1; ++j)
                    for (int i = -1; i <= 1; ++i) sum += ref.at(rx + i, ry + j);
                if (sum == 9) out.set(x, y);
                if (sum == 0 || sum == 9) continue;
            }
            uint32_t ctx = 0;
            int bit = 0;
            // The two GRAT pixels live in different bitmaps: pixel 0 is taken from the output
            // around (x, y), pixel 1 from the reference around (rx, ry).
            for (const RefPixel& q : plain_refine_templates[t.grTemplate]) {
                int v;
                if (q.plane == 0)
                    v = out.at(x + q.dx, y + q.dy);
                else if (q.plane == 1)
                    v = ref.at(rx + q.dx, ry + q.dy);
                else if (q.dx == 0)
                    v = out.at(x + t.grAtX[0], y + t.grAtY[0]);
                else
                    v = ref.at(rx + t.grAtX[1], ry + t.grAtY[1]);
                ctx |= uint32_t(v) << bit++;
            }
            if (JbtMQ_decode(&mq, &cx[ctx])) out.set(x, y);
        }
    }
    return out;
}

// Compares pixel by pixel over the size of a, so the two may have different strides, and bits past
// the width are not looked at.
bool same_pixels(const Bits& a, const Bits& b) {
    for (int y = 0; y < a.height; ++y)
        for (int x = 0; x < a.width; ++x)
            if (a.at(x, y) != b.at(x, y)) return false;
    return true;
}

// Any bytes are a valid arithmetic stream: decoding random data reaches every pixel of
// every template in many contexts, LTP toggling both ways, and the borders on all sides.
// The buffer's stride has a spare word, and the skip bitmap's 1 bits must stay 0.
TEST(JbtGenericDec, MatchesPlainDecoder) {
    StateFixture fx;
    Jb2DecodeContext ctx{{nullptr, nullptr, nullptr}, fx.st};
    const std::pair<int, int> sizes[] = {{1, 5}, {31, 4}, {32, 3}, {33, 6}, {143, 9}, {200, 3}};
    unsigned seed = 1;
    for (const auto& c : plain_cases)
        for (bool tp : {false, true})
            for (bool with_skip : {false, true})
                for (auto [wd, ht] : sizes) {
                    SCOPED_TRACE(std::string(c.what) + (tp ? ", TPGDON" : "") +
                                 (with_skip ? ", skip" : "") + ", " + std::to_string(wd) +
                                 "x" + std::to_string(ht));
                    const Jb2GenericTemplate t = make_template(c.t, tp, c.at);
                    // About two bits a pixel and 8 bytes more: 143 by 9 pixels give 1287 / 4 + 8 =
                    // 329 bytes. The seed rises with each combination, so each decodes other data,
                    // and both decoders get the same bytes.
                    const Bytes data = random_bytes(std::size_t(wd * ht / 4 + 8), ++seed);
                    Bits ours(wd, ht, 1);
                    Bits skip(wd, ht, 1);  // the skip bitmap shares the buffer's stride
                    // About one pixel in five is skipped. The bitmap is filled in either case, but
                    // both decoders get it only when with_skip is set.
                    std::mt19937 rng(seed);
                    for (int y = 0; y < ht; ++y)
                        for (int x = 0; x < wd; ++x)
                            if (rng() % 5 == 0) skip.set(x, y);
                    JbtMQDecoder mq;
                    JbtMQ_initDec(&mq, data.data(), intptr_t(data.size()), nullptr, nullptr,
                                  fx.st);
                    ASSERT_EQ(jb2GenericDecodeBuffer(ours.w.data(), wd, ht, ours.stride, &t,
                                                     nullptr, &ctx, &mq,
                                                     with_skip ? skip.w.data() : nullptr),
                              0);
                    EXPECT_TRUE(same_pixels(
                        ours, plain_generic_decode(data, wd, ht, t, with_skip ? &skip : nullptr)));
                }
}

TEST(JbtGenericDec, RefinementMatchesPlainDecoder) {
    StateFixture fx;
    Jb2DecodeContext ctx{{nullptr, nullptr, nullptr}, fx.st};
    struct Case {
        const char* what;
        int tmpl;
        int at[4];  // GRAT x1, y1, x2, y2
        int gdx, gdy;
        int ref_w, ref_h;  // 0: no reference
    };
    // The references are smaller than, equal to or larger than the decoded sizes, and the shifts
    // go both ways, so reads fall off the reference on different sides. In the last row the
    // reference is a single column.
    const Case cases[] = {
        {"template 0 nominal", 0, {-1, -1, -1, -1}, 0, 0, 45, 12},
        {"template 0 shifted reference", 0, {-1, -1, -1, -1}, 3, -2, 40, 9},
        {"template 0 far GRAT", 0, {-40, 0, 60, 3}, -37, 1, 70, 14},
        {"template 0 GRAT in the row", 0, {-3, 0, -128, -128}, 1, 1, 33, 10},
        {"template 0 reference wider", 0, {5, -2, 2, 1}, 33, 0, 130, 12},
        {"template 0 no reference", 0, {-1, -1, -1, -1}, 0, 0, 0, 0},
        {"template 1", 1, {0, 0, 0, 0}, 0, 0, 45, 12},
        {"template 1 shifted reference", 1, {0, 0, 0, 0}, -5, 2, 31, 7},
        {"template 1 reference narrower", 1, {0, 0, 0, 0}, 2, 0, 1, 3},
    };
    const std::pair<int, int> sizes[] = {{1, 4}, {32, 5}, {45, 12}, {70, 7}};
    unsigned seed = 100;
    for (const Case& c : cases)
        for (bool tp : {false, true})
            for (auto [wd, ht] : sizes) {
                SCOPED_TRACE(std::string(c.what) + (tp ? ", TPGRON" : "") + ", " +
                             std::to_string(wd) + "x" + std::to_string(ht));
                Jb2RefineTemplate t{};
                t.grTemplate = uint8_t(c.tmpl);
                t.grAtX[0] = int8_t(c.at[0]);
                t.grAtY[0] = int8_t(c.at[1]);
                t.grAtX[1] = int8_t(c.at[2]);
                t.grAtY[1] = int8_t(c.at[3]);
                t.tpgron = tp;
                // Mostly uniform references, so that typical prediction often holds.
                const Bits ref = random_bits(c.ref_w, c.ref_h, ++seed, tp ? 50 : 30);
                // Blocks of 7 by 3 pixels alternate between random pixels and vertical bands, 8
                // black columns then 3 white. The bands are wide enough for both predictions: in a
                // reference of 40 by 9, the block around (3, 1) is all black and sums to 9, and
                // the one around (9, 4) is all white and sums to 0. The random blocks give mixed
                // sums that must be decoded.
                Bits solid(c.ref_w, c.ref_h);
                for (int y = 0; y < c.ref_h; ++y)
                    for (int x = 0; x < c.ref_w; ++x)
                        if ((x / 7 + y / 3) % 2 ? ref.at(x, y) : x % 11 < 8) solid.set(x, y);
                const Bytes data = random_bytes(std::size_t(wd * ht / 4 + 8), seed);
                Bits ours(wd, ht, 1);
                JbtMQDecoder mq;
                JbtMQ_initDec(&mq, data.data(), intptr_t(data.size()), nullptr, nullptr, fx.st);
                // A case without a reference passes null with a size and stride of 0. The plain
                // decoder gets the empty bitmap instead, where each pixel reads 0, so both have to
                // treat a missing reference as white.
                ASSERT_EQ(jb2RefineDecodeBuffer(ours.w.data(), wd, ht, ours.stride,
                                                c.ref_w ? solid.w.data() : nullptr, c.ref_w,
                                                c.ref_h, solid.stride, c.gdx, c.gdy, &t,
                                                nullptr, &ctx, &mq),
                          0);
                EXPECT_TRUE(same_pixels(
                    ours, plain_refine_decode(data, wd, ht, solid, c.gdx, c.gdy, t)));
            }
}

// Padding bits past the width are no pixels: garbage there changes nothing.
// Mostly white pages: white pixels in context 0 go through the coders' white runs, which
// must end exactly where a black pixel, a black neighbour in the rows above, the end of a
// word or a renormalisation of the coder comes. Specks sit at the word edges.
TEST(JbtGenericDec, SparsePagesCodeAndDecodeAsPlainCoders) {
    StateFixture fx;
    Jb2DecodeContext ctx{{nullptr, nullptr, nullptr}, fx.st};
    const std::pair<int, int> sizes[] = {{1, 60}, {33, 40}, {64, 30}, {97, 45}, {200, 60}};
    unsigned seed = 7;
    for (const auto& c : plain_cases)
        for (bool tp : {false, true})
            for (auto [wd, ht] : sizes) {
                SCOPED_TRACE(std::string(c.what) + (tp ? ", TPGDON" : "") + ", " + std::to_string(wd) + "x" +
                             std::to_string(ht));
                Page p = blank(wd, ht);
                std::mt19937 rng(++seed);
                for (int y = 0; y < ht; ++y) {
                    // One row in three may get specks at the word edges, each with a chance of one
                    // in four. The list serves all widths, hence the test against wd. Half of the
                    // rows also get one pixel anywhere, so that runs end inside words too.
                    if (rng() % 3 == 0)
                        for (int x : {0, 30, 31, 32, 33, 63, 64, 65, 95, 96, wd - 1})
                            if (x < wd && rng() % 4 == 0) p.set(x, y);
                    if (rng() % 2 == 0) p.set(int(rng() % unsigned(wd)), y);
                }
                const Jb2GenericTemplate t = make_template(c.t, tp, c.at);
                const Bytes plain = plain_encode(p, t);
                JbtResult r = -1;
                EXPECT_EQ(our_encode(fx.st, p, t, &r), plain);
                EXPECT_EQ(r, 0);
                Bits ours(wd, ht, 1);
                JbtMQDecoder mq;
                // The decoder reads the plain coder's stream, not that of the encoder under test,
                // so an error shared by encoder and decoder cannot cancel out.
                JbtMQ_initDec(&mq, plain.data(), intptr_t(plain.size()), nullptr, nullptr, fx.st);
                ASSERT_EQ(jb2GenericDecodeBuffer(ours.w.data(), wd, ht, ours.stride, &t, nullptr, &ctx, &mq,
                                                 nullptr),
                          0);
                Bits want(wd, ht);
                for (int y = 0; y < ht; ++y)
                    for (int x = 0; x < wd; ++x)
                        if (p.black(x, y)) want.set(x, y);
                EXPECT_TRUE(same_pixels(ours, want));
            }
}

TEST(JbtGenericEnc, IgnoresRowPadding) {
    StateFixture fx;
    // A row of one word (kept in registers from row to row) and of two (read in place).
    for (int width : {20, 45}) {
        const Page p = make_page(width, 20, 3, 30);
        Words dirty = to_words(p);
        const std::size_t words = std::size_t(width + 31) / 32;
        // Sets every bit past the width in the last word of each row: 0x00000FFF for 20 columns,
        // and 0x0007FFFF for 45, which use 13 bits of their second word. The width must not be a
        // multiple of 32, since the shift would then be 0 and real pixels would turn black.
        for (std::size_t i = words - 1; i < dirty.size(); i += words) dirty[i] |= ~0u >> (width % 32);
        for (bool tp : {false, true}) {
            SCOPED_TRACE(std::to_string(width) + (tp ? " columns, TPGDON" : " columns"));
            const Jb2GenericTemplate t = make_template(0, tp);
            JbtResult r = -1;
            EXPECT_EQ(our_encode(fx.st, p, t, &r, &dirty), plain_encode(p, t));
        }
    }
}

// With TPGDON a white bitmap codes one SLTP bit a row and no pixel: only the SLTP
// context has moved from its initial state.
TEST(JbtGenericEnc, WhiteBitmapCodesOnlySltp) {
    StateFixture fx;
    const Page p = blank(100, 30);
    const Words w = to_words(p);
    for (int tmpl = 0; tmpl < 4; ++tmpl) {
        SCOPED_TRACE(tmpl);
        jbttest::EncFixture e(fx.st);
        // The test supplies the contexts itself so that it can look at them after coding.
        std::vector<JbtMQContext> cx(65536, 0);
        JbtMQEncoder mq;
        jb2_sinkStartMQ(e.sink, &mq);
        const Jb2GenericTemplate t = make_template(tmpl, true);
        ASSERT_EQ(jb2_encodeBitmap(w.data(), p.width, p.height, 4, &t, cx.data(), e.enc, &mq), 0);
        const uint32_t sltp[4] = {0x9B25, 0x0795, 0x00E5, 0x0195};
        for (std::size_t i = 0; i < cx.size(); ++i)
            if (i != sltp[tmpl]) {
                ASSERT_EQ(cx[i], 0) << "context " << i;
            }
        // Row 0 matches the white row above the page, so the SLTP bits are a 1 and then 29 zeros,
        // all coded in this one context.
        EXPECT_NE(cx[sltp[tmpl]], 0);
    }
}

TEST(JbtGenericEnc, Refusals) {
    StateFixture fx;
    const Page p = make_page(40, 8, 1, 20);
    JbtResult r = -1;
    // An AT pixel the decoder has not decoded yet.
    for (std::vector<int> at : {std::vector<int>{0, 0, -3, -1, 2, -2, -2, -2},
                                std::vector<int>{3, 1, -3, -1, 2, -2, -2, -2},
                                std::vector<int>{3, -1, -3, -1, 2, -2, -257, -2}}) {
        // The first list points at the pixel being coded and the second at the row below. The
        // third is one column beyond the x = -256 that the far case codes without error.
        our_encode(fx.st, p, make_template(0, false, at), &r);
        EXPECT_EQ(r, JBT_ERR_ASSERT);
    }
    // A template above 3 codes nothing: the data are those of an empty coder.
    Jb2GenericTemplate t = make_template(0, false);
    // Set after the call, because make_template would index its nominal table with it.
    // plain_encode also has tables of four entries, but with a page of no rows it does not reach
    // them and returns just the flushed coder.
    t.gbTemplate = 4;
    EXPECT_EQ(our_encode(fx.st, p, t, &r), plain_encode(blank(0, 0), t));
    EXPECT_EQ(r, 0);
    // No memory for the contexts.
    jbttest::CountingAlloc::reset(0);
    JbtMQEncoder mq;
    // This state has no sinks and mq is not initialised, so both calls below have to return before
    // they code anything. Template 4 returns 0 even though no memory can be had, while template 0
    // fails on its contexts.
    jb2EncState enc{0, nullptr, nullptr, fx.st, {}};
    const Words w = to_words(p);
    EXPECT_EQ(jb2_encodeBitmap(w.data(), p.width, p.height, 2, &t, nullptr, &enc, &mq), 0);
    t.gbTemplate = 0;
    EXPECT_EQ(jb2_encodeBitmap(w.data(), p.width, p.height, 2, &t, nullptr, &enc, &mq),
              JBT_ERR_NO_MEMORY);
    jbttest::CountingAlloc::reset();
}

TEST(JbtGenericEnc, AtBytes) {
    StateFixture fx;
    jbttest::EncFixture e(fx.st);
    Jb2GenericTemplate t = make_template(0, false, {3, -1, -3, -1, 2, -2, -128, -2});
    // Template 0 writes four x, y pairs and template 2 just one, each value as a two's complement
    // byte: -3 is 0xFD and -128 is 0x80. The second call therefore adds 0x03, 0xFF from the same
    // first pixel.
    ASSERT_EQ(jb2_writeAtPixels(e.enc, e.sink, &t), 0);
    t.gbTemplate = 2;
    ASSERT_EQ(jb2_writeAtPixels(e.enc, e.sink, &t), 0);
    // One below the least value of a signed byte. The expected bytes end with the second call's
    // pair, so the refused call must write nothing.
    t.atX[0] = -129;
    EXPECT_EQ(jb2_writeAtPixels(e.enc, e.sink, &t), JBT_ERR_ASSERT);
    EXPECT_EQ(e.take(),
              (Bytes{0x03, 0xFF, 0xFD, 0xFF, 0x02, 0xFE, 0x80, 0xFE, 0x03, 0xFF}));
}

// ---- pages judged by jbig2dec ----

struct PageStream : jbttest::EncFixture {
    explicit PageStream(StateFixture& f) : EncFixture(f.st) {}
    template <class Data>
    void segment(uint8_t type, Data&& data) {
        // Writes one segment whose data length is not known beforehand: the header goes out first,
        // data() appends the contents, and the length is then patched into the header. The sink's
        // total is reset in between, so that it counts the data without the header.
        Jb2SegmentInfo seg{};
        seg.number = uint32_t(jb2_nextSegmentNumber(enc));
        seg.type = type;
        seg.pageAssociation = 1;
        ASSERT_EQ(jb2_writeSegmentHeader(enc, &seg), 0);
        jb2_sinkResetTotal(sink);
        data();
        seg.dataLength = uint32_t(jb2_sinkTotal(sink));
        jb2_patchDataLength(enc, &seg);
    }
    void bytes(std::initializer_list<uint8_t> b) {
        intptr_t n = 0;
        ASSERT_EQ(jb2_sinkWrite(sink, b.begin(), intptr_t(b.size()), &n), 0);
    }
    // Page information, the immediate generic region of the whole page, end of page.
    Bytes page(const Page& p, const Words& rows, const Jb2GenericTemplate* t, bool mmr) {
        // The page information is 19 bytes: four big-endian 32-bit values, a flags byte and two
        // more bytes. SampleScans relies on this size when it looks for the region's flags.
        const auto w = uint32_t(p.width), h = uint32_t(p.height);
        segment(48, [&] {
            bytes({uint8_t(w >> 24), uint8_t(w >> 16), uint8_t(w >> 8), uint8_t(w),
                   uint8_t(h >> 24), uint8_t(h >> 16), uint8_t(h >> 8), uint8_t(h),
                   0, 0, 0x01, 0x2C, 0, 0, 0x01, 0x2C, 0x00, 0, 0});
        });
        segment(38, [&] {
            const Jb2RegionInfo info{w, h, 0, 0, 0};
            ASSERT_EQ(jb2_writeRegionInfo(enc, sink, &info), 0);
            if (mmr) {
                // MMR data have neither a template nor AT bytes, so t may be null here; the return
                // keeps it from being used below.
                bytes({0x01});
                ASSERT_EQ(jb2_writeMmrBitmap(enc, sink, rows.data(), p.width, p.height,
                                             (p.width + 31) / 32, 0), 0);
                return;
            }
            // Bits 1 and 2 hold the template and bit 3 is TPGDON: template 2 with TPGDON gives 4 |
            // 8 = 0x0C. Bit 0, which marks MMR, stays 0.
            bytes({uint8_t(t->gbTemplate << 1 | (t->tpgdon ? 8 : 0))});
            ASSERT_EQ(jb2_writeAtPixels(enc, sink, t), 0);
            JbtMQEncoder mq;
            jb2_sinkStartMQ(sink, &mq);
            ASSERT_EQ(jb2_encodeBitmap(rows.data(), p.width, p.height, (p.width + 31) / 32, t,
                                       nullptr, enc, &mq), 0);
            // Must happen inside the lambda, as segment reads the sink's total right after it and
            // the coder's last bytes have to be counted.
            ASSERT_EQ(jb2_sinkFinishMQ(sink, &mq), 0);
        });
        segment(49, [] {});
        // Taking the bytes closes the sink, so a PageStream is good for one page and the tests
        // make a new one for each stream.
        return take();
    }
};

// What jbig2dec makes of an embedded stream.
std::string jbig2dec_differs(const Bytes& stream, const Page& p) {
    // An empty result means that the decoded page equals p. Otherwise the text names the step that
    // failed or the difference found, and the caller's comparison with "" prints it.
    testsupport::TempDir dir;
    testsupport::write_file(dir / "in.jb2", stream);
    const std::string out = (dir / "out.pbm").string();
    if (testsupport::run("jbig2dec -e -t pbm -o " + out + " " + (dir / "in.jb2").string() +
                         " >/dev/null 2>&1") != 0)
        return "jbig2dec failed";
    Page back;
    if (!read_pbm(out, back)) return "no page";
    return first_difference(back, p);
}

TEST(JbtGenericEnc, JudgedByJbig2dec) {
    IMGF_REQUIRE_JUDGE("jbig2dec");
    StateFixture fx;
    const Page p = make_page(301, 97, 11, 150);
    const Words rows = to_words(p);
    for (const auto& c : plain_cases)
        for (bool tp : {false, true}) {
            // The far AT pixels cannot be written as AT bytes.
            if (std::string(c.what).find("far") != std::string::npos) continue;
            SCOPED_TRACE(std::string(c.what) + (tp ? ", TPGDON" : ""));
            const Jb2GenericTemplate t = make_template(c.t, tp, c.at);
            PageStream s(fx);
            EXPECT_EQ(jbig2dec_differs(s.page(p, rows, &t, false), p), "");
        }
    PageStream s(fx);
    EXPECT_EQ(jbig2dec_differs(s.page(p, rows, nullptr, true), p), "");
}

// Noise codes longer than a bit a pixel: the MMR buffer grows and the data stay whole.
TEST(JbtGenericEnc, MmrBufferGrows) {
    IMGF_REQUIRE_JUDGE("jbig2dec");
    StateFixture fx;
    Page p = blank(64, 40);
    std::mt19937 rng(5);
    for (int y = 0; y < p.height; ++y)
        for (int x = 0; x < p.width; ++x)
            if (rng() & 1) p.set(x, y);
    const Words rows = to_words(p);
    PageStream s(fx);
    const Bytes stream = s.page(p, rows, nullptr, true);
    // One bit a pixel is 64 * 40 / 8 = 320 bytes, so the stream has to be longer than 380.
    EXPECT_GT(stream.size(), std::size_t(64 * 40 / 8 + 60));
    EXPECT_EQ(jbig2dec_differs(stream, p), "");
}

// The page through the writer's generic region operation (mode 3, single page) with the
// template block t put in the writer's options, as a caller choosing the block does.
Bytes writer_page(StateFixture& fx, const Page& p, Words& rows, const Jb2GenericTemplate& t) {
    jb2TokOutput* out = nullptr;
    if (jb2_outOpen(nullptr, fx.st, 3, nullptr, 1, &out, nullptr) != 0) return {};
    // The options belong to the open output's encoder state and have to be set before the region
    // is written.
    jb2EncOptions* o = jb2_getEncOptions(out->enc);
    o->genericTemplate = int8_t(t.gbTemplate);
    // Offsets are narrowed to signed bytes, so t must keep them within -128 to 127; the far case
    // would not survive this.
    for (int i = 0; i < 4; ++i) o->atX[i] = int8_t(t.atX[i]), o->atY[i] = int8_t(t.atY[i]);
    o->tpgdon = t.tpgdon;
    JbtImage* im = nullptr;
    Bytes stream;
    const uint8_t unstriped = 1;
    // The steps run in the order the stream needs, and the first failure stops the chain. The
    // stream then stays empty, which the caller notices by its length.
    if (jb2_outPageInfo(p.width, p.height, 300, 300, out, &unstriped) == 0 &&
        JbtImage_wrap(fx.st, rows.data(), p.width, p.height, (p.width + 31) / 32, &im) == 0 &&
        jb2_outGenericRegion(im, 0, 0, 0, out) == 0 && jb2_outEndOfPage(out) == 0) {
        uint8_t* b = nullptr;
        intptr_t n = 0;
        if (jb2_outTake(out, &b, &n) == 0 && b) stream.assign(b, b + n);
        fx.st->free(b);
    }
    // The image wraps the pixels of rows, which the vector goes on owning. Unwrapping gives the
    // pointer back, and the vector frees the memory later.
    if (im) {
        void* data = nullptr;
        JbtImage_unwrap(im, &data);
    }
    jb2_outClose(out);
    return stream;
}

TEST(JbtGenericEnc, SampleScans) {
    IMGF_REQUIRE_JUDGE("jbig2dec");
    const auto corpus = testsupport::corpus_dir();
    if (corpus.empty()) GTEST_SKIP() << "no sample scans";
    quiet_libtiff();
    StateFixture fx;
    for (const char* name : {"feyn.tif"}) {
        SCOPED_TRACE(name);
        const std::string path = (corpus / name).string();
        if (!std::filesystem::exists(path)) continue;
        Page p;
        ASSERT_TRUE(read_tiff_pixels(path, p));
        const Words rows = to_words(p);
        {
            PageStream s(fx);
            EXPECT_EQ(jbig2dec_differs(s.page(p, rows, nullptr, true), p), "");
        }
        const Jb2GenericTemplate t = make_template(0, true);
        PageStream s(fx);
        EXPECT_EQ(jbig2dec_differs(s.page(p, rows, &t, false), p), "");
        // Blocks a caller finds smallest on scans and text pages: every AT pixel moved,
        // some on the coded row, some two or three rows up; the AT bytes go as set.
        Words copy = rows;
        const Jb2GenericTemplate chosen[] = {make_template(0, false, {5, -1, -8, 0, -4, -1, -3, -2}),
                                             make_template(0, true, {-8, 0, 0, -3, -6, 0, -4, -1}),
                                             make_template(1, true, {-5, 0}), make_template(3, false, {4, -1})};
        for (const Jb2GenericTemplate& c : chosen) {
            SCOPED_TRACE("template " + std::to_string(c.gbTemplate) + (c.tpgdon ? ", TPGDON" : ""));
            const Bytes stream = writer_page(fx, p, copy, c);
            // The sum is 68 bytes, so the checks below, which read up to index 58 + 8 = 66, stay
            // inside the stream.
            ASSERT_GT(stream.size(), std::size_t(19 + 11 + 17 + 11 + 10));
            // After the page information and the region's header and information: flags, AT bytes.
            const std::size_t at = 11 + 19 + 11 + 17;
            EXPECT_EQ(stream[at], uint8_t(c.gbTemplate << 1 | (c.tpgdon ? 8 : 0)));
            EXPECT_EQ(int8_t(stream[at + 1]), c.atX[0]);
            EXPECT_EQ(int8_t(stream[at + 2]), c.atY[0]);
            // Template 0 has eight AT bytes after the flags, at 59 to 66, and the last one is the
            // y of pixel 3. The other templates have two, so at that index coded data would
            // already stand.
            if (c.gbTemplate == 0) {
                EXPECT_EQ(int8_t(stream[at + 8]), c.atY[3]);
            }
            EXPECT_EQ(jbig2dec_differs(stream, p), "");
        }
    }
}

}  // namespace
