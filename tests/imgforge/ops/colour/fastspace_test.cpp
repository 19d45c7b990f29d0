// fastspace run by name through the operation test kit: every pair of its table against
// the NumPy model in fastspace_model.py (all 256 levels of one-part sources, the 52^3 grid
// and 4096 random colours of three-part ones), in pixel interleave with an 8-bit mask and
// omega part, in scanline interleave with an 8-bit mask and a 1-bit omega plane and in
// pixel interleave of image parts only, in every feed; device grey and RGB as their sRGB kin
// re-encoded; pass-through, the refusals, white, saturated faxlab, colormaps converted with
// their indices kept, the consumer's buffer and in-place conversion; every allocation
// failure. Beside independent converters: sRGB to cielab against Little CMS 2, YCbCr from
// a JPEG file to rgbLinear against djpeg, rgbLinear to YCbCr against Pillow.
#include <gtest/gtest.h>
#include <lcms2.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>
#include <iostream>
#include <map>
#include <string>
#include <vector>

#include "optest.h"
#include "qeng_color.h"
#include "qeng_colorenc.h"
#include "qeng_colormap.h"
#include "qeng_hdr.h"
#include "qeng_state.h"
#include "testsupport.h"

namespace {

using optest::Bytes;
using optest::Outcome;

// Seventeen significant digits carry a double through text unchanged, so the model computes with
// the very white points the engine holds.
std::string number(double v) {
    char b[64];
    std::snprintf(b, sizeof b, "%.17g", v);
    return b;
}

// The model's cases, made once for the whole program.
const std::vector<optest::Case>& model_cases() {
    // The white points come from the engine and go to the model on its command line, so both sides
    // share them. The cases are read into memory before the temporary directory goes out of scope.
    // A model that fails leaves an empty list, which the count in AgainstNumPyModel and the search
    // in case_of turn into failures.
    static const std::vector<optest::Case> cases = [] {
        QEngWhitePoint d50{}, d65{};
        QEngGetWhitePoint(QENG_ILLUM_D50, &d50);
        QEngGetWhitePoint(QENG_ILLUM_D65, &d65);
        testsupport::TempDir dir;
        const auto file = dir / "fastspace.cases";
        const std::string args = file.string() + " " + number(d50.X) + " " + number(d50.Y) + " " + number(d50.Z) +
                                 " " + number(d65.X) + " " + number(d65.Y) + " " + number(d65.Z);
        if (!optest::run_model(optest::model_path("tests/imgforge/ops/colour/fastspace_model.py"), args)) return std::vector<optest::Case>{};
        return optest::read_cases(file);
    }();
    return cases;
}

// An 8-bit image of a colour space, with one mask and one omega part (omega 1-bit in
// scanline interleave).
struct Image {
    QEngGenericHeader h{};
    // Parts lie in the order image, mask, omega. Depths are set before QEngHeaderFillInBytes,
    // which derives the line sizes lay_out reads from bytesPerLine; fields a test changes later do
    // not alter those sizes.
    Image(int space, unsigned image, unsigned width, unsigned lines, int interleave, unsigned mask = 1,
          unsigned omega = 1, unsigned align = 0) {
        h = optest::raster(8, image, width, lines, interleave, align);
        h.maskParts = mask;
        h.extraParts = omega;
        for (unsigned p = image; p < image + mask + omega; ++p)
            h.bitsPerSample[p] = interleave == QENG_INTERLEAVE_PIXEL || p < image + mask ? 8 : 1;
        h.photometry = space;
        EXPECT_GT(QEngHeaderFillInBytes(get()), 0);
    }
    // Frees the parameter list, including what a test added to it; copies are ruled out because
    // both would free it.
    ~Image() { QEHdrFree(h.rest); }
    Image(const Image&) = delete;
    Image& operator=(const Image&) = delete;
    QEngHeaderStruct* get() { return optest::hs(h); }
};

// Both patterns depend on column and line, so samples shifted or taken from a neighbour tend to
// show. The mask wraps at 256; omega is set where the two low bits of x and y differ in just the
// lowest, as at (1, 0) and (2, 3).
std::uint8_t mask_at(std::size_t x, std::size_t y) { return std::uint8_t(x * 7 + y * 3); }
bool omega_at(std::size_t x, std::size_t y) { return ((x ^ y) & 3) == 1; }

// Lines as a header lays them out: the image components (side by side in pix, n a pixel),
// then mask and omega samples of the pattern above; pads zero.
Bytes lay_out(const Bytes& pix, unsigned n, unsigned width, unsigned lines, const QEngGenericHeader& h) {
    Bytes out;
    const bool pixel = h.interleave == QENG_INTERLEAVE_PIXEL;
    const unsigned extras = h.maskParts + h.extraParts;
    for (std::size_t y = 0; y < lines; ++y) {
        const unsigned char* src = pix.data() + y * width * n;
        if (pixel) {
            Bytes line(h.bytesPerLine[0], 0);
            for (std::size_t x = 0; x < width; ++x) {
                // With three image parts and both extras a pixel takes 5 bytes: pixel 2 starts at
                // byte 10, its mask is at 13 and its omega at 14. Without a mask, omega moves up
                // one place.
                std::memcpy(&line[x * (n + extras)], src + x * n, n);
                if (h.maskParts) line[x * (n + extras) + n] = mask_at(x, y);
                if (h.extraParts) line[x * (n + extras) + n + h.maskParts] = std::uint8_t(omega_at(x, y) ? 200 : 9);
            }
            out.insert(out.end(), line.begin(), line.end());
            continue;
        }
        // Each part has a line of its own. Omega has 1 bit a pixel from the top bit down, as Image
        // sets it for this interleave: pixel 9 is bit 0x40 of byte 1. The line starts at zero, so
        // clear omega bits and pads need no writing.
        for (unsigned p = 0; p < n + extras; ++p) {
            Bytes line(h.bytesPerLine[p], 0);
            for (std::size_t x = 0; x < width; ++x) {
                if (p < n)
                    line[x] = src[x * n + p];
                else if (p < n + h.maskParts)
                    line[x] = mask_at(x, y);
                else if (omega_at(x, y))
                    line[x / 8] |= std::uint8_t(0x80 >> (x % 8));
            }
            out.insert(out.end(), line.begin(), line.end());
        }
    }
    return out;
}

double undercolor_value(const optest::Case& c) { return std::stod(c.at("undercolor")); }

// fastspace to a space, with an undercolor held by the caller.
optest::Op fastspace(const std::string& space, const double* undercolor = nullptr) {
    // An empty name or a null pointer leaves that argument out altogether, which is not the same
    // as passing zero, as the two cmyk rows of EdgesOfTheTable show. The address of the undercolor
    // is passed, so the double has to outlive the run.
    optest::Args args;
    if (!space.empty()) args.text("outspace:s", space);
    if (undercolor != nullptr)
        args.raw({reinterpret_cast<QEngWord>("undercolor:f"), reinterpret_cast<QEngWord>(undercolor), 0});
    return optest::Op("fastspace", args);
}

class FastSpace : public optest::EngineTest {};

// One test per source space, so that the sources run side by side.
class FastSpacePairs : public optest::EngineTest, public ::testing::WithParamInterface<const char*> {};

TEST_P(FastSpacePairs, AgainstNumPyModel) {
    const auto& cases = model_cases();
    // The count catches a model that failed or lost cases, since an empty list would skip the
    // loop.
    ASSERT_EQ(cases.size(), 85u);
    int ran = 0;
    for (const optest::Case& c : cases) {
        // A test instance takes the cases of its own source; ran counts them, so a source name the
        // model does not know cannot pass unseen.
        if (c.at("src") != GetParam()) continue;
        ++ran;
        SCOPED_TRACE(c.name());
        // The names are turned to numbers and back, which must give the same spelling; a short
        // form or an unknown name in the model is thus caught before a conversion runs.
        const int src = QEngStr2Clr(c.at("src").c_str()), dst = QEngStr2Clr(c.at("dst").c_str());
        ASSERT_EQ(QEngClr2Str(src), c.at("src"));
        ASSERT_EQ(QEngClr2Str(dst), c.at("dst"));
        const auto width = unsigned(c.number("width")), lines = unsigned(c.number("lines"));
        const auto in_parts = unsigned(c.number("inparts")), out_parts = unsigned(c.number("outparts"));
        const double uc = undercolor_value(c);
        // Bare three-byte pixels take the vector unit's block path where a pair has one.
        struct Layout {
            const char* what;
            int il;
            unsigned extras;
        };
        for (const Layout& lay : {Layout{"pixel interleave", QENG_INTERLEAVE_PIXEL, 1},
                                  Layout{"scanline interleave", QENG_INTERLEAVE_SCANLINE, 1},
                                  Layout{"pixel interleave, image parts only", QENG_INTERLEAVE_PIXEL, 0}}) {
            SCOPED_TRACE(lay.what);
            const int il = lay.il;
            // want does not go through the engine; it supplies the line sizes by which the
            // expected pixels, mask, omega and pads are laid out.
            Image in(src, in_parts, width, lines, il, lay.extras, lay.extras);
            Image want(dst, out_parts, width, lines, il, lay.extras, lay.extras);
            const Bytes rows = lay_out(c.bytes("in"), in_parts, width, lines, in.h);
            const Bytes expect = lay_out(c.bytes("out"), out_parts, width, lines, want.h);
            // Returns a check against the given rows, which it holds by reference, so they must be
            // a named value that outlives the runs.
            const auto check = [&](const Bytes& wanted) {
                return [&](const Outcome& r) {
                    EXPECT_EQ(optest::first_difference(r.rows(), wanted), "");
                    EXPECT_EQ(r.header().photometry, dst);
                    EXPECT_EQ(r.header().imageParts, out_parts);
                    EXPECT_EQ(r.header().maskParts, lay.extras);
                    EXPECT_EQ(r.header().extraParts, lay.extras);
                    EXPECT_TRUE(r.outputs[0].ended);
                };
            };
            // Every pixel fed whole; every feed over the first lines.
            const Outcome whole = optest::run(fastspace(c.at("dst"), &uc), optest::Input{in.get(), rows}, 0);
            ASSERT_TRUE(whole.ok()) << whole.message;
            check(expect)(whole);
            const unsigned part = std::min(lines, 12u);
            // The header's height has to follow the cut, and may change only once the full-height
            // run is done. Line sizes do not depend on height, so the first part * in_line bytes
            // of the rows are a complete smaller image.
            in.h.dims[1] = part;
            const std::size_t in_line = optest::line_bytes(in.h), out_line = expect.size() / lines;
            const Bytes head(rows.begin(), rows.begin() + long(part * in_line));
            const Bytes want_head(expect.begin(), expect.begin() + long(part * out_line));
            optest::expect_feeds(fastspace(c.at("dst"), &uc), {optest::Input{in.get(), head}}, check(want_head));
        }
        // Saturated colours reach the ends of faxlab's a, clamped, never wrapped.
        if (dst == QENG_COLOR_FAXLAB && (src == QENG_COLOR_SRGB || src == QENG_COLOR_SBGR || src == QENG_COLOR_CIELAB)) {
            const Bytes& out = c.bytes("out");
            bool low = false, high = false;
            // Starts at byte 1 and steps by 3, so a alone is looked at; both 0 and 255 have to
            // turn up among the case's expected bytes.
            for (std::size_t i = 1; i < out.size(); i += 3) {
                low = low || out[i] == 0;
                high = high || out[i] == 255;
            }
            EXPECT_TRUE(low && high);
        }
    }
    EXPECT_GT(ran, 1);
}

// The names must match the model's src spelling letter for letter. They double as test names, for
// which GoogleTest takes letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Sources, FastSpacePairs,
                         ::testing::Values("grayLinear", "rgbLinear", "BGR", "yesLinear", "cmykLinear", "YCbCr",
                                           "cielab", "faxlab", "sRGB", "sBGR", "sLum"),
                         [](const ::testing::TestParamInfo<const char*>& p) { return std::string(p.param); });

struct Pixel {
    int src;
    std::vector<int> in;
    const char* space;
    std::vector<int> want;
};

// One pixel through one pair (no mask), whole.
std::vector<int> convert_pixel(int src, const std::vector<int>& in, const char* space, const double* uc = nullptr) {
    // The number of values gives the number of image parts, so the caller must pass as many as the
    // space has.
    Image img(src, unsigned(in.size()), 1, 1, QENG_INTERLEAVE_PIXEL, 0, 0);
    Bytes row(in.begin(), in.end());
    const Outcome r = optest::run(fastspace(space, uc), optest::Input{img.get(), row}, 0);
    EXPECT_TRUE(r.ok()) << r.message;
    return std::vector<int>(r.rows().begin(), r.rows().end());
}

TEST_F(FastSpace, EdgesOfTheTable) {
    const double none = 0.0;
    EXPECT_EQ(convert_pixel(QENG_COLOR_RGB_LINEAR, {255, 255, 255}, "cielab"), (std::vector<int>{255, 128, 128}));
    // Grey 100 leaves 255 - 100 = 155 of ink. With no undercolor argument it is all black; with
    // one of 0 it is all in the three colours.
    EXPECT_EQ(convert_pixel(QENG_COLOR_GRAY_LINEAR, {100}, "cmyk"), (std::vector<int>{0, 0, 0, 155}));
    EXPECT_EQ(convert_pixel(QENG_COLOR_GRAY_LINEAR, {100}, "cmyk", &none), (std::vector<int>{155, 155, 155, 0}));
    EXPECT_EQ(convert_pixel(QENG_COLOR_RGB_LINEAR, {10, 20, 30}, "bgr"), (std::vector<int>{30, 20, 10}));
    EXPECT_EQ(convert_pixel(QENG_COLOR_SLUM, {77}, "srgb"), (std::vector<int>{77, 77, 77}));
}

TEST_F(FastSpace, PassesThroughWithoutAnotherSpace) {
    // rgb is another name for the space the image already has, so it too must be a pass-through.
    for (const char* space : {"", "rgb"}) {
        SCOPED_TRACE(std::string("outspace '") + space + "'");
        Image in(QENG_COLOR_RGB_LINEAR, 3, 9, 13, QENG_INTERLEAVE_SCANLINE);
        in.h.rest = QEHdrSetHeaderParam(in.h.rest, "Photometry", "scale", "1 1 1");
        Bytes pix(9 * 13 * 3);
        for (std::size_t i = 0; i < pix.size(); ++i) pix[i] = std::uint8_t(i * 31);
        const Bytes rows = lay_out(pix, 3, 9, 13, in.h);
        optest::RunOptions keep;
        keep.copy_headers = true;
        const Outcome r = optest::run(fastspace(space), optest::Input{in.get(), rows}, 7, keep);
        ASSERT_TRUE(r.ok()) << r.message;
        EXPECT_EQ(r.rows(), rows);
        EXPECT_EQ(std::memcmp(&r.header().bitsPerSample, &in.h.bitsPerSample, sizeof in.h.bitsPerSample), 0);
        EXPECT_EQ(r.header().photometry, QENG_COLOR_RGB_LINEAR);
        // The header is left as it came: encoding fields stay.
        ASSERT_TRUE(r.outputs[0].copy);
        EXPECT_NE(QEHdrGetHeaderParam(r.outputs[0].copy->rest, "Photometry", "scale"), nullptr);
    }
}

TEST_F(FastSpace, Refusals) {
    struct Refusal {
        const char* what;
        int space;
        unsigned image, depth;
        int compression;
        unsigned lines;
        const char* outspace;
        const char* message;
    };
    const Refusal cases[] = {
        {"yesLinear to cmykLinear", QENG_COLOR_YES_LINEAR, 3, 8, 0, 2, "cmyk",
         "QE-09: Could not initialize color transform for yesLinear to cmykLinear."},
        {"xyz to rgbLinear", QENG_COLOR_XYZ, 3, 8, 0, 2, "rgb",
         "QE-09: From xyz to rgbLinear is an unsupported fast color transform."},
        {"16 bits", QENG_COLOR_RGB_LINEAR, 3, 16, 0, 2, "gray", "QE-04: Image must have a bit depth of 8 bits."},
        {"compressed", QENG_COLOR_RGB_LINEAR, 3, 8, 1, 2, "gray", "QE-04: Needs uncompressed image"},
        {"no lines", QENG_COLOR_RGB_LINEAR, 3, 8, 0, 0, "gray", "QE-04: Expected two-dimensional image"},
        {"an rgbLinear image of one part", QENG_COLOR_RGB_LINEAR, 1, 8, 0, 2, "gray",
         "QE-04: A rgbLinear image needs 3 image parts, not 1."},
    };
    for (const Refusal& c : cases) {
        SCOPED_TRACE(c.what);
        // The constructor expects a header whose sizes can be filled in, so a sound 8-bit one is
        // built first and the depth, compression and height of the row are written over it. No
        // rows are passed, as init itself must refuse.
        Image in(c.space, c.image, 4, 2, QENG_INTERLEAVE_SCANLINE, 0, 0);
        for (unsigned p = 0; p < c.image; ++p) in.h.bitsPerSample[p] = c.depth;
        in.h.compression = c.compression;
        in.h.dims[1] = c.lines;
        const Outcome r = optest::run(fastspace(c.outspace), optest::Input{in.get(), {}}, 0);
        EXPECT_EQ(r.init, -1);
        EXPECT_EQ(r.message, c.message);
    }
    Image a(QENG_COLOR_RGB_LINEAR, 3, 4, 2, QENG_INTERLEAVE_SCANLINE), b(QENG_COLOR_RGB_LINEAR, 3, 4, 2,
                                                                         QENG_INTERLEAVE_SCANLINE);
    const Outcome two = optest::run(fastspace("gray"), {optest::Input{a.get(), {}}, optest::Input{b.get(), {}}}, 0);
    EXPECT_EQ(two.init, -1);
    EXPECT_EQ(two.message, "QE-120: Expected 1 headers but got 2.");
    const Outcome none = optest::run(fastspace("gray"), std::vector<optest::Input>{}, 0);
    EXPECT_EQ(none.init, -1);
    EXPECT_EQ(none.message, "QE-120: Requires input headers.");
}

// A colormapped image keeps its indices and its photometry; its entries become what the
// pixel conversion makes of the same colours.
TEST_F(FastSpace, ConvertsColormapsKeepingIndices) {
    // Five rgbLinear colours, black and white among them; the indices in the rows below run from 0
    // to 4.
    const std::vector<int> entries = {0, 0, 0, 255, 255, 255, 200, 10, 30, 17, 240, 99, 1, 2, 3};
    for (const char* space : {"yes", "cielab", "cmyk", "gray"}) {
        SCOPED_TRACE(space);
        QEngGenericHeader h = optest::raster(4, 1, 7, 3, QENG_INTERLEAVE_SCANLINE);
        h.photometry = QENG_COLOR_BUILD_MAP;
        h.rest = QEHdrSetHeaderInts(h.rest, "Photometry", "values", entries.data(), int(entries.size()), 3);
        // Seven 4-bit indices take 4 bytes a line, the last half byte being padding: the first
        // line reads 0, 1, 2, 3, 4, 0, 0.
        const Bytes rows = {0x01, 0x23, 0x40, 0x00, 0x12, 0x34, 0x00, 0x00, 0x44, 0x44, 0x10, 0x00};
        optest::RunOptions keep;
        keep.copy_headers = true;
        const Outcome r = optest::run(fastspace(space), optest::Input{optest::hs(h), rows}, 1, keep);
        QEHdrFree(h.rest);
        ASSERT_TRUE(r.ok()) << r.message;
        EXPECT_EQ(r.rows(), rows);
        EXPECT_EQ(r.header().photometry, QENG_COLOR_BUILD_MAP);
        EXPECT_EQ(r.header().bitsPerSample[0], 4u);
        QEngColormap* cm = nullptr;
        ASSERT_EQ(QEngLoadColormap(r.outputs[0].copy.get(), &cm), 1);
        const int parts = QEngGetImageParts(QEngStr2Clr(space));
        EXPECT_EQ(cm->entries, 5);
        EXPECT_EQ(cm->channels, parts);
        EXPECT_STREQ(cm->model, QEngClr2Str(QEngStr2Clr(space)));
        std::vector<int> want;
        // Each entry is also sent through as a one-pixel image, and the map must hold those same
        // bytes, so the two ways of converting a colour cannot drift apart.
        for (std::size_t i = 0; i < entries.size(); i += 3) {
            const auto one = convert_pixel(QENG_COLOR_RGB_LINEAR, {entries[i], entries[i + 1], entries[i + 2]}, space);
            want.insert(want.end(), one.begin(), one.end());
        }
        EXPECT_EQ(std::vector<int>(cm->values, cm->values + 5 * parts), want);
        cm->free(cm);
    }
}

// Drives one chunk by hand with the consumer's buffer offered on the output chunk.
struct Offered {
    const unsigned char* out_data = nullptr;
    Bytes rows;
};
// The steps depend on their order: init makes the state and its chunks, the input is filled in and
// the buffer offered, one process call converts the whole image, and the rows are copied out
// before QEngCallEnd.
Offered offer(const char* space, Image& in, Bytes& data, unsigned char* buffer, int capacity) {
    Offered got;
    // A null pointer ends the header list, as QENG_ARGV_END ends the arguments, which come as a
    // spec and two words. spec keeps the name's characters alive for the whole run.
    QEngHeaderStruct* list[2] = {in.get(), nullptr};
    const std::string spec = space;
    QEngWord argv[] = {reinterpret_cast<QEngWord>("outspace:s"), reinterpret_cast<QEngWord>(spec.c_str()), 0,
                       reinterpret_cast<QEngWord>("input:h"),    reinterpret_cast<QEngWord>(list),         0,
                       QENG_ARGV_END};
    QEngState* st = nullptr;
    EXPECT_EQ(QEngCallInitByName("fastspace", argv, &st), 1);
    if (st == nullptr) return got;
    QEngChunk* c = st->inChunks[0];
    *c = QEngChunk{};
    c->data = data.data();
    c->bytes = int(data.size());
    c->lines = int(in.h.dims[1]);
    // One chunk holds the image, so it is also the last, and the output must then be marked last
    // as well.
    c->flags = QENG_CHUNK_LAST;
    QEngChunk* o = st->outChunks[0];
    *o = QEngChunk{};
    o->flags = 0x40;
    o->data = buffer;
    o->capacity = capacity;
    EXPECT_EQ(QEngCallProcess(st), 1);
    // The address tells the caller whether the offered buffer was taken. It is kept for
    // comparison, not for reading; the bytes themselves are copied into rows while the state still
    // exists.
    got.out_data = o->data;
    if (o->data != nullptr) got.rows.assign(o->data, o->data + o->bytes);
    EXPECT_NE(o->flags & QENG_CHUNK_LAST, 0);
    QEngCallEnd(st);
    return got;
}

TEST_F(FastSpace, UsesTheConsumersBufferAndWorksInPlace) {
    // Three parts and a mask make 4 bytes a pixel before and after the change to yesLinear, so a
    // line keeps its 44 bytes and can be rewritten where it lies.
    Image in(QENG_COLOR_RGB_LINEAR, 3, 11, 5, QENG_INTERLEAVE_PIXEL, 1, 0);
    Bytes pix(11 * 5 * 3);
    for (std::size_t i = 0; i < pix.size(); ++i) pix[i] = std::uint8_t(i * 53 + 7);
    const Bytes rows = lay_out(pix, 3, 11, 5, in.h);
    const Outcome want = optest::run(fastspace("yes"), optest::Input{in.get(), rows}, 0);
    ASSERT_TRUE(want.ok()) << want.message;

    Bytes data = rows;  // offered as the output: converted where it lies
    Offered same = offer("yes", in, data, data.data(), int(data.size()));
    EXPECT_EQ(same.out_data, data.data());
    EXPECT_EQ(same.rows, want.rows());

    // The in-place run has overwritten data, so it is filled again from rows before the next one.
    data = rows;  // a buffer of the consumer's own
    // Five bytes more than needed: a buffer larger than the result must be accepted too.
    Bytes mine(want.rows().size() + 5, 0xEE);
    Offered other = offer("yes", in, data, mine.data(), int(mine.size()));
    EXPECT_EQ(other.out_data, mine.data());
    EXPECT_EQ(other.rows, want.rows());
    EXPECT_EQ(data, rows);

    // cmykLinear needs a wider line: the input buffer is not written, the mask goes fifth.
    const Outcome cmyk = optest::run(fastspace("cmyk"), optest::Input{in.get(), rows}, 0);
    ASSERT_TRUE(cmyk.ok());
    EXPECT_EQ(cmyk.header().bytesPerLine[0], 55u);
    data = rows;
    // The buffer offered holds 5 lines of 44 bytes, 220 in all, while the result needs 5 of 55, or
    // 275, so the output has to go elsewhere and the input must stay as it was.
    Offered wide = offer("cmyk", in, data, data.data(), int(data.size()));
    EXPECT_NE(wide.out_data, data.data());
    EXPECT_EQ(wide.rows, cmyk.rows());
    EXPECT_EQ(data, rows);
    for (std::size_t x = 0; x < 11; ++x) EXPECT_EQ(cmyk.rows()[x * 5 + 4], mask_at(x, 0));
}

// The pixels of a model case of three-part sources (the 52^3 grid and 4096 random colours).
const optest::Case& case_of(const std::string& src, const std::string& dst) {
    for (const optest::Case& c : model_cases())
        if (c.at("src") == src && c.at("dst") == dst) return c;
    // A reference needs something to refer to, so an empty case that lives on is returned with the
    // failure recorded.
    static const optest::Case none;
    ADD_FAILURE() << "no model case " << src << " to " << dst;
    return none;
}

// fastspace over pixels side by side (no mask), whole.
Bytes convert_pixels(int src, const Bytes& pixels, unsigned parts, unsigned width, const char* space) {
    Image img(src, parts, width, unsigned(pixels.size() / parts / width), QENG_INTERLEAVE_PIXEL, 0, 0);
    const Outcome r = optest::run(fastspace(space), optest::Input{img.get(), pixels}, 0);
    EXPECT_TRUE(r.ok()) << r.message;
    return r.rows();
}

struct Spread {
    double mean = 0, p95 = 0, max = 0;
};
// Takes the list by value because it sorts it. An empty one gives zeros, as d.back() needs at
// least one element. The index size * 95 / 100 stays inside the list: of 200 values it takes
// d[190].
Spread spread(std::vector<double> d) {
    Spread s;
    if (d.empty()) return s;
    for (double v : d) s.mean += v;
    s.mean /= double(d.size());
    std::sort(d.begin(), d.end());
    s.p95 = d[d.size() * 95 / 100];
    s.max = d.back();
    return s;
}

// Little CMS's sRGB in its D50 XYZ, the Bradford adaptation undone to D65, then Lab at the
// engine's D65: fastspace's cielab of an sRGB image keeps its source's white.
TEST_F(FastSpace, SrgbToCielabBesideLittleCms) {
    const optest::Case& c = case_of("sRGB", "cielab");
    const Bytes& in = c.bytes("in");
    const Bytes ours = convert_pixels(QENG_COLOR_SRGB, in, 3, unsigned(c.number("width")), "cielab");
    ASSERT_EQ(ours.size(), in.size());
    QEngWhitePoint d65{};
    QEngGetWhitePoint(QENG_ILLUM_D65, &d65);
    const cmsCIEXYZ white = {d65.X, d65.Y, d65.Z};
    cmsHPROFILE srgb = cmsCreate_sRGBProfile(), xyz = cmsCreateXYZProfile();
    // The ICC connection space is relative to D50, so the XYZ that comes out has D50 as its white;
    // the doubles are written straight into the cmsCIEXYZ elements.
    cmsHTRANSFORM t = cmsCreateTransform(srgb, TYPE_RGB_8, xyz, TYPE_XYZ_DBL, INTENT_RELATIVE_COLORIMETRIC, 0);
    ASSERT_NE(t, nullptr);
    const std::size_t n = in.size() / 3;
    std::vector<cmsCIEXYZ> pcs(n);
    cmsDoTransform(t, in.data(), pcs.data(), cmsUInt32Number(n));
    cmsDeleteTransform(t);
    cmsCloseProfile(srgb);
    cmsCloseProfile(xyz);
    std::vector<double> de;
    for (std::size_t i = 0; i < n; ++i) {
        cmsCIEXYZ adapted;
        // Moves each colour from D50 to the engine's D65, and Lab is then taken against the same
        // D65, so white lands on a = b = 0.
        ASSERT_TRUE(cmsAdaptToIlluminant(&adapted, cmsD50_XYZ(), &white, &pcs[i]));
        cmsCIELab lab;
        cmsXYZ2Lab(&white, &lab, &adapted);
        // Undoes the 8-bit coding: 255, 128, 128 reads as L 100, a 0, b 0.
        const double l = ours[i * 3] * 100.0 / 255.0, a = ours[i * 3 + 1] - 128.0, b = ours[i * 3 + 2] - 128.0;
        de.push_back(std::sqrt((l - lab.L) * (l - lab.L) + (a - lab.a) * (a - lab.a) + (b - lab.b) * (b - lab.b)));
    }
    const Spread s = spread(de);
    RecordProperty("mean_dE76", std::to_string(s.mean));
    RecordProperty("p95_dE76", std::to_string(s.p95));
    RecordProperty("max_dE76", std::to_string(s.max));
    std::cout << "sRGB to cielab beside Little CMS: mean dE76 " << s.mean << ", 95th percentile " << s.p95
              << ", largest " << s.max << "\n";
    // The steps of 8-bit a and b are a whole unit, so some distance is left even for an exact
    // conversion. The largest value is printed and recorded but not bounded.
    EXPECT_LE(s.mean, 1.0);
    EXPECT_LE(s.p95, 2.0);
}

std::vector<unsigned char> ppm_pixels(const std::filesystem::path& file, unsigned& width, unsigned& height) {
    std::ifstream f(file, std::ios::binary);
    std::string magic;
    unsigned top = 0;
    f >> magic >> width >> height >> top;
    // One whitespace byte parts the header from the samples; the extraction above leaves it
    // unread, and without this call each sample would land one place late.
    f.get();
    std::vector<unsigned char> px(std::size_t(width) * height * 3);
    f.read(reinterpret_cast<char*>(px.data()), std::streamsize(px.size()));
    // A wrong format or a short file gives an empty list, which the caller's size check reports.
    if (magic != "P6" || top != 255 || !f) px.clear();
    return px;
}

// The samples of every pixel side by side, from either interleave of 8-bit parts.
Bytes side_by_side(const QEngHeaderStruct& h, const Bytes& rows) {
    const unsigned parts = h.imageParts + h.maskParts + h.extraParts;
    const std::size_t line = optest::line_bytes(h);
    Bytes out;
    // Stops after the last whole line. A line size of 0 would keep the second condition true for
    // ever, hence the test before it.
    for (std::size_t y = 0; line != 0 && (y + 1) * line <= rows.size(); ++y)
        for (std::size_t x = 0; x < h.dims[0]; ++x)
            for (unsigned p = 0; p < h.imageParts; ++p) {
                std::size_t at = y * line;
                if (h.interleave == QENG_INTERLEAVE_PIXEL) {
                    at += x * parts + p;
                } else {
                    // In scanline interleave part p starts after the lines of the parts before it,
                    // whose lengths may differ.
                    for (unsigned q = 0; q < p; ++q) at += h.bytesPerLine[q];
                    at += x;
                }
                out.push_back(rows[at]);
            }
    return out;
}

int largest_difference(const Bytes& a, const Bytes& b) {
    // 999 is more than two bytes can differ by, so lists that are empty or of unequal length miss
    // a limit such as 1.
    if (a.size() != b.size() || a.empty()) return 999;
    int worst = 0;
    for (std::size_t i = 0; i < a.size(); ++i) worst = std::max(worst, std::abs(int(a[i]) - int(b[i])));
    return worst;
}

TEST_F(FastSpace, YcbcrBesideDjpegAndPillow) {
    IMGF_REQUIRE_JUDGE("cjpeg");
    IMGF_REQUIRE_JUDGE("djpeg");
    IMGF_REQUIRE_JUDGE("convert");
    IMGF_REQUIRE_CORPUS();
    const auto scan = testsupport::corpus_dir() / "1555.007.jpg";
    ASSERT_TRUE(std::filesystem::exists(scan)) << "the colour scan of the corpus is missing: " << scan;
    testsupport::TempDir dir;
    const std::string page = (dir / "page.ppm").string(), jpg = (dir / "page.jpg").string(),
                      ref = (dir / "ref.ppm").string();
    ASSERT_EQ(testsupport::run("convert '" + scan.string() + "' -crop 211x157+300+500 +repage '" + page + "'"), 0);
    // With -sample 1x1 the chroma is not subsampled, so no upsampling filter enters and what is
    // compared is the colour conversion.
    ASSERT_EQ(testsupport::run("cjpeg -sample 1x1 -quality 92 '" + page + "' > '" + jpg + "'"), 0);
    ASSERT_EQ(testsupport::run("djpeg -rgb -ppm '" + jpg + "' > '" + ref + "'"), 0);
    unsigned w = 0, h = 0;
    const Bytes want = ppm_pixels(ref, w, h);
    ASSERT_EQ(want.size(), 211u * 157u * 3u);

    // YCbCr as the file holds it, from the engine's JPEG reader.
    const std::string name = jpg;
    QEngWord argv[] = {reinterpret_cast<QEngWord>("filename:s"), reinterpret_cast<QEngWord>(name.c_str()), 0,
                       reinterpret_cast<QEngWord>("rawcolor:"), 0, QENG_ARGV_END};
    QEngState* reader = nullptr;
    ASSERT_EQ(QEngCallInitByName("readjpgop", argv, &reader), 1);
    Bytes rows;
    for (int turn = 0; turn < 10000; ++turn) {
        ASSERT_EQ(QEngCallProcess(reader), 1);
        const QEngChunk c = *reader->outChunks[0];
        if (c.bytes > 0) rows.insert(rows.end(), c.data, c.data + c.bytes);
        if (c.flags & QENG_CHUNK_LAST) break;
    }
    // The header belongs to the reader, so QEngCallEnd waits until the conversion and the reading
    // of its result are done.
    QEngHeaderStruct* header = reader->outHeaders[0];
    EXPECT_EQ(header->photometry, QENG_COLOR_YCBCR);
    const Outcome r = optest::run(fastspace("rgb"), optest::Input{header, rows}, 0);
    ASSERT_TRUE(r.ok()) << r.message;
    Bytes got = side_by_side(reinterpret_cast<const QEngHeaderStruct&>(r.header()), r.rows());
    QEngCallEnd(reader);
    EXPECT_LE(largest_difference(got, want), 1) << "YCbCr to rgbLinear beside djpeg -rgb";

    // rgbLinear to YCbCr over the grid, beside Pillow.
    const optest::Case& c = case_of("rgbLinear", "YCbCr");
    const Bytes& in = c.bytes("in");
    const auto raw = dir / "grid.rgb", ycc = dir / "grid.ycc";
    testsupport::write_file(raw, in);
    // The files are bare samples without a header, so the grid's width and height are written into
    // the script, and Pillow's output compares directly with rows in pixel interleave.
    const std::string script = "from PIL import Image; import sys; "
                               "d = open(sys.argv[1], 'rb').read(); "
                               "open(sys.argv[2], 'wb').write(Image.frombytes('RGB', (" + c.at("width") + ", " +
                               c.at("lines") + "), d).convert('YCbCr').tobytes())";
    ASSERT_EQ(testsupport::run(testsupport::python() + " -c \"" + script + "\" '" + raw.string() + "' '" + ycc.string() + "'"), 0);
    const Bytes pillow = testsupport::read_file(ycc);
    const Bytes ours = convert_pixels(QENG_COLOR_RGB_LINEAR, in, 3, unsigned(c.number("width")), "ycbcr");
    EXPECT_LE(largest_difference(ours, pillow), 1) << "rgbLinear to YCbCr beside Pillow";
}

// Device grey and RGB (the device curve, gamma 1.8 and offset 0.05 over a linear toe) are
// their sRGB kin re-encoded: the result is the kin's pair on the levels the test re-encodes
// itself, in both interleaves with the mask and omega kept, and as near the precise
// converter as the kin's own pair comes.
TEST_F(FastSpace, DeviceSourcesAreTheirSrgbKinReencoded) {
    const auto reencode = [](int v) {
        // Levels 0 to 15 lie on the linear toe, since 0.01794 * 3.48294 is about 0.0625 of full
        // scale; above that the power applies. The light is then encoded with the sRGB curve and
        // rounded. Level 10 gives 0.0113 of light and becomes 27; 255 stays 255.
        const double c = v / 255.0;
        const double lin = c < 0.01794 * 3.48294 ? c / 3.48294 : std::pow((c + 0.05) / 1.05, 1.8);
        const double s = lin <= 0.0031308 ? lin * 12.9232 : 1.055 * std::pow(lin, 1 / 2.4) - 0.055;
        return static_cast<std::uint8_t>(std::clamp(s * 255 + 0.5, 0.0, 255.0));
    };
    struct DeviceCase {
        int src, kin;
        std::vector<const char*> to;
    };
    const DeviceCase cases[] = {
        {QENG_COLOR_DEVICE_GRAY, QENG_COLOR_SLUM, {"grayLinear", "sLum", "rgbLinear", "sRGB", "cielab", "faxlab"}},
        {QENG_COLOR_GEN_GRAY, QENG_COLOR_SLUM, {"grayLinear", "sRGB", "cielab"}},
        {QENG_COLOR_DEVICE_RGB, QENG_COLOR_SRGB, {"grayLinear", "sLum", "rgbLinear", "BGR", "sRGB", "sBGR", "cielab"}},
    };
    for (const DeviceCase& c : cases) {
        const unsigned n = unsigned(QEngGetImageParts(c.src));
        Bytes pix, kin_pix;
        // One part gets all its 256 levels. Three parts get a grid of 18 levels a channel, 0 to
        // 255 in steps of 15, which makes 5832 colours and includes both ends.
        if (n == 1) {
            for (int v = 0; v < 256; ++v) pix.push_back(std::uint8_t(v));
        } else {
            for (int r = 0; r < 256; r += 15)
                for (int g = 0; g < 256; g += 15)
                    for (int b = 0; b < 256; b += 15)
                        for (int v : {r, g, b}) pix.push_back(std::uint8_t(v));
        }
        for (std::uint8_t v : pix) kin_pix.push_back(reencode(v));
        const unsigned width = unsigned(pix.size() / n);
        for (const char* to : c.to)
            for (int inter : {QENG_INTERLEAVE_PIXEL, QENG_INTERLEAVE_SCANLINE}) {
                SCOPED_TRACE(std::string(QEngClr2Str(c.src)) + " to " + to + (inter ? " pixel" : " scanline"));
                Image dev(c.src, n, width, 1, inter), kin(c.kin, n, width, 1, inter);
                const Outcome got = optest::run(fastspace(to), optest::Input{dev.get(), lay_out(pix, n, width, 1, dev.h)}, 0);
                ASSERT_TRUE(got.ok()) << got.message;
                EXPECT_EQ(got.header().photometry, QEngStr2Clr(to));
                const Outcome want = optest::run(fastspace(to), optest::Input{kin.get(), lay_out(kin_pix, n, width, 1, kin.h)}, 0);
                ASSERT_TRUE(want.ok()) << want.message;
                EXPECT_EQ(got.rows(), want.rows());
                // Rows of both interleaves have been held against the kin's by now, so the precise
                // comparison is made in one of them.
                if (inter != QENG_INTERLEAVE_PIXEL) continue;
                // Against changespace: no further off than the kin's own pair is on the
                // re-encoded levels, but for the rounding of the re-encoding.
                const auto off_precise = [&](int space, const Bytes& in) {
                    Image plain(space, n, width, 1, inter, 0, 0);
                    const Outcome fast = optest::run(fastspace(to), optest::Input{plain.get(), in}, 0);
                    const Outcome precise = optest::run(
                        optest::Op("changespace", optest::Args().text("outspace:s", to)), optest::Input{plain.get(), in}, 0);
                    EXPECT_TRUE(fast.ok() && precise.ok()) << fast.message << precise.message;
                    return largest_difference(fast.rows(), precise.rows());
                };
                // If the kin's pair is off by 1 at worst, the device pair may be off by 3.
                EXPECT_LE(off_precise(c.src, pix), off_precise(c.kin, kin_pix) + 2);
            }
    }
}

TEST_F(FastSpace, EveryAllocationFailureIsReportedAndLeaksNothing) {
    Image in(QENG_COLOR_SRGB, 3, 9, 12, QENG_INTERLEAVE_SCANLINE);
    Bytes pix(9 * 12 * 3);
    for (std::size_t i = 0; i < pix.size(); ++i) pix[i] = std::uint8_t(i * 97);
    const optest::Walk w = optest::walk_allocations(fastspace("cielab"), {optest::Input{in.get(), lay_out(pix, 3, 9, 12, in.h)}}, 5);
    // At least three allocations must have been made to fail, or the walk has shown little.
    EXPECT_GT(w.failed, 2);

    QEngGenericHeader h = optest::raster(8, 1, 5, 4, QENG_INTERLEAVE_SCANLINE);
    h.photometry = QENG_COLOR_BUILD_MAP;
    // The map is named, not spelt out in values, so loading it by name is among the steps that
    // must come through a failed allocation.
    h.rest = QEHdrSetHeaderParam(h.rest, "Photometry", "map", "3-3-3.cmap");
    const optest::Walk m = optest::walk_allocations(fastspace("yes"), {optest::Input{optest::hs(h), Bytes(20, 4)}}, 3);
    EXPECT_GT(m.failed, 2);
    QEHdrFree(h.rest);
}

}  // namespace
