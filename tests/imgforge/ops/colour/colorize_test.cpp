// colorize and color2bw run by name through the operation test kit.
//
// colorize: rgbLinear images (scanline and pixel interleave, with a mask part) against the
// NumPy model of colorize_model.py, given the luminance cspace makes of the same image
// (defaults, both colours, one background value repeated, windows inside and outside, a
// bottom-up image), in every feed; the values a pixel of luminance 128 takes; an sRGB image
// against its luminance and the ramp converted by cspace; colormaps tinted with their
// indices kept, and maps of more than 256 entries refused; the init messages, one table;
// the consumer's buffer; the colour sample scan; every allocation failure.
// color2bw: the lightness and difference images made by changespace, pad, filter and math
// one after another, and the result step of the NumPy model over them, in every feed and
// each mode, and over the colour sample scan; the break weights; a flat page keeps its
// lightness; the result comes as one chunk of every line; the init messages; every
// allocation failure.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <iterator>
#include <cstring>
#include <string>
#include <vector>

#include "../../flow/standins.h"
#include "colour_runner.h"
#include "edit_testing.h"
#include "optest.h"
#include "qeng_color.h"
#include "qeng_colormap.h"
#include "qeng_hdr.h"
#include "sample_scan.h"

namespace {

using optest::Bytes;
using optest::Outcome;

// Cases of both operations go to this one script; the "op" key set on each case tells it which
// result to work out.
const char* const model_script = "tests/imgforge/ops/colour/colorize_model.py";

optest::Words edittest_window(std::vector<int> v) { return edittest::window_arg(std::move(v)); }
optest::Words fwindow_arg(std::vector<double> v) { return edittest::window_arg<double>("fwindow:wf", std::move(v)); }
// A single real goes through the window helper as a list of one value, with its spec chosen by the
// caller, such as "gain:f".
optest::Words real_arg(const char* spec, double v) { return edittest::window_arg<double>(spec, {v}); }

// The planes of an 8-bit raster as scanline lines: part after part, a line.
struct Planes {
    unsigned width, lines, parts;
    Bytes data;  // lines x parts x width
    unsigned char& at(unsigned y, unsigned p, unsigned x) { return data[(std::size_t(y) * parts + p) * width + x]; }
    Bytes pixel_rows() const {
        Bytes out(data.size());
        for (unsigned y = 0; y < lines; ++y)
            for (unsigned p = 0; p < parts; ++p)
                for (unsigned x = 0; x < width; ++x)
                    out[(std::size_t(y) * width + x) * parts + p] = data[(std::size_t(y) * parts + p) * width + x];
        return out;
    }
};

Planes random_planes(unsigned width, unsigned lines, unsigned parts, unsigned seed) {
    return Planes{width, lines, parts, colourtest::noise(std::size_t(width) * lines * parts, seed)};
}

// The first part of every line of a scanline run's output, width bytes a line.
Bytes first_plane(const Outcome& r, unsigned width) {
    const QEngGenericHeader& h = r.header();
    // The stride comes from the output's own header, not from width, because a line may hold
    // further parts or padding behind the first part. The caller's width must not exceed that
    // stride.
    const std::size_t line = optest::line_bytes(h);
    Bytes out;
    // A stride of 0 would never advance, so it ends the loop at once and gives an empty result. An
    // incomplete last line is left out, which keeps the copy inside the rows.
    for (std::size_t at = 0; line > 0 && at + line <= r.rows().size(); at += line)
        out.insert(out.end(), r.rows().begin() + long(at), r.rows().begin() + long(at + width));
    return out;
}

// Runs name with args over one image, whole; the run must succeed.
Outcome run_ok(const char* name, const optest::Args& args, QEngHeaderStruct* h, const Bytes& rows,
               bool keep_header = false) {
    optest::RunOptions o;
    // Copied headers are needed when the output becomes the input of another operation, as in
    // named_chain, which reads outputs[0].copy.
    o.copy_headers = keep_header;
    Outcome r = optest::run(optest::Op(name, args), optest::Input{h, rows}, 0, o);
    // A failed run is reported here but does not stop the test, so the caller still gets the
    // outcome and may fail again on its rows.
    EXPECT_TRUE(r.ok()) << name << ": " << r.message;
    return r;
}

// An init's result and message with the given arguments and input list.
std::pair<int, std::string> init_message(const char* op, optest::Words w, std::vector<QEngHeaderStruct*> inputs) {
    // The list is this function's own copy, so the caller's stays without the terminator. The null
    // goes in before data() is taken below, since a later push_back could move the storage that
    // the argument words point to.
    inputs.push_back(nullptr);
    // A size of 1 means only the terminator is there, so the whole input argument is left out; the
    // "no input" cases depend on this.
    if (inputs.size() > 1) w.insert(w.end(), {reinterpret_cast<QEngWord>("input:h"), reinterpret_cast<QEngWord>(inputs.data()), 0});
    w.push_back(QENG_ARGV_END);
    QEngState* st = nullptr;
    const int r = QEngCallInitByName(op, w.data(), &st);
    const char* m = st != nullptr ? QEngGetErrorMsg(st) : nullptr;
    // The text is copied into a string before the state is ended, so the result doesn't depend on
    // memory owned by the state.
    std::string text = m != nullptr ? m : "";
    // A failed init may still hand back a state, the one its message was read from, so it is ended
    // whatever the init returned.
    if (st != nullptr) QEngAbsoluteCallEnd(st);
    return {r, text};
}

class Colorize : public optest::EngineTest {};

struct TintCase {
    const char* name;
    bool pixel;
    unsigned mask;
    // An empty list leaves the argument out, so the operation's own default colour applies. Both
    // the argument list and the model's case skip it in the same way.
    std::vector<int> bg, fg;
    std::vector<int> window;  // empty: none
    // A bottom-up case changes only the orientation in the header; the bytes stay as they are, and
    // the model is told through its own key.
    bool outside, bottomup;
};

// The order matters: the answers of the model are matched to this table by position. The window
// past the edges asks for 50 by 50, more than the 37 x 17 image has in either direction.
const TintCase tint_cases[] = {
    {"defaults make greys", false, 0, {}, {}, {}, false, false},
    {"blue to yellow", false, 0, {0, 0, 255}, {255, 255, 0}, {}, false, false},
    {"one background value repeated", false, 0, {60}, {250, 10, 200}, {}, false, false},
    {"inside a window", false, 1, {20, 40, 60}, {}, {5, 3, 17, 6}, false, false},
    {"outside a window", false, 1, {}, {200, 100, 0}, {5, 3, 17, 6}, true, false},
    {"window past the edges", false, 0, {10, 200, 30}, {}, {30, 9, 50, 50}, false, false},
    {"bottom-up window", false, 0, {0, 0, 255}, {255, 255, 0}, {5, 3, 17, 6}, false, true},
    {"pixel interleave, mask, window", true, 1, {0, 0, 255}, {255, 255, 0}, {4, 2, 9, 11}, false, false},
    {"pixel interleave outside", true, 0, {90}, {}, {4, 2, 9, 11}, true, false},
};

optest::Args tint_args(const TintCase& t) {
    optest::Args a;
    if (!t.bg.empty()) a.ints("background:#i", t.bg);
    if (!t.fg.empty()) a.ints("foreground:#i", t.fg);
    if (!t.window.empty()) a.raw(edittest_window(t.window));
    if (t.outside) a.flag("outside:");
    return a;
}

TEST_F(Colorize, RampsAgainstNumPyModel) {
    constexpr unsigned W = 37, H = 17;
    std::vector<optest::Case> cases;
    std::vector<Bytes> inputs;
    for (const TintCase& t : tint_cases) {
        // The seed grows with the case number, so the cases don't share one seed. A mask adds a
        // fourth part of noise, which would show up if it were tinted or moved.
        Planes p = random_planes(W, H, 3 + t.mask, 92 + unsigned(cases.size()));
        colourtest::Raster scan(QENG_COLOR_RGB_LINEAR, 8, 3, 0, QENG_INTERLEAVE_SCANLINE, W, H);
        Planes rgb{W, H, 3, {}};
        for (unsigned y = 0; y < H; ++y)
            for (unsigned k = 0; k < 3; ++k)
                rgb.data.insert(rgb.data.end(), p.data.begin() + long((std::size_t(y) * p.parts + k) * W),
                                p.data.begin() + long((std::size_t(y) * p.parts + k + 1) * W));
        // The model is handed the engine's own luminance, so a mismatch later on points at the
        // ramp, the window or the mask handling and not at how cspace weighs the colours.
        // Pixel-interleaved cases use the scanline copy too, as the luminance of a pixel doesn't
        // depend on the layout.
        const Outcome lum = run_ok("cspace", optest::Args().text("outspace:s", "grayLinear"), scan.get(), rgb.data);
        optest::Case c;
        c.set("name", t.name);
        c.set("op", "colorize");
        c.set("width", long(W));
        c.set("lines", long(H));
        c.set("mask", long(t.mask));
        c.set("interleave", t.pixel ? "pixel" : "scanline");
        if (!t.bg.empty()) c.set("bg", std::vector<long>(t.bg.begin(), t.bg.end()));
        if (!t.fg.empty()) c.set("fg", std::vector<long>(t.fg.begin(), t.fg.end()));
        if (!t.window.empty()) c.set("window", std::vector<long>(t.window.begin(), t.window.end()));
        c.set("outside", long(t.outside));
        c.set("bottomup", long(t.bottomup));
        // The exact bytes given to the model are kept here, in table order, because the operation
        // must later be run on the same ones.
        inputs.push_back(t.pixel ? p.pixel_rows() : p.data);
        c.put("in", inputs.back());
        c.put("lum", first_plane(lum, W));
        cases.push_back(c);
    }
    const std::vector<optest::Case> answers = optest::model_answers(model_script, cases);
    // The loop below pairs answers, inputs and table entries by index, so a short reply has to end
    // the test before anything is indexed.
    ASSERT_EQ(answers.size(), cases.size());
    for (std::size_t k = 0; k < answers.size(); ++k) {
        const TintCase& t = tint_cases[k];
        SCOPED_TRACE(t.name);
        colourtest::Raster in(QENG_COLOR_RGB_LINEAR, 8, 3, t.mask,
                              t.pixel ? QENG_INTERLEAVE_PIXEL : QENG_INTERLEAVE_SCANLINE, W, H);
        // The orientation is set on the finished header, after the model's input was made from the
        // same bytes. Only the placing of the window can change, since the luminance of a pixel is
        // the same whichever way the lines run.
        if (t.bottomup) in.h.rest = QEHdrSetHeaderParam(in.h.rest, "Raster", "orientation", "LRBT");
        const Outcome got = optest::expect_feeds(optest::Op("colorize", tint_args(t)), {{in.get(), inputs[k]}},
                                                 answers[k].bytes("out"));
        EXPECT_EQ(got.outputs.at(0).header.photometry, QENG_COLOR_RGB_LINEAR);
    }
}

// The colour sample scan, tinted sepia inside a window of its text block, against the model.
TEST_F(Colorize, SampleScan) {
    IMGF_REQUIRE_CORPUS();
    IMGF_REQUIRE_JUDGE("djpeg");
    const colourtest::SampleScan scan = colourtest::colour_sample_scan();
    ASSERT_TRUE(scan.ok());
    colourtest::Raster in(QENG_COLOR_RGB_LINEAR, 8, 3, 0, QENG_INTERLEAVE_SCANLINE, scan.width, scan.lines);
    const Outcome lum = run_ok("cspace", optest::Args().text("outspace:s", "grayLinear"), in.get(), scan.planes);
    // The last two values shrink with the scan, so it must be wider than 250 pixels and taller
    // than 400 lines for the window to keep a positive size.
    const std::vector<int> window = {100, 150, int(scan.width) - 250, int(scan.lines) - 400};
    optest::Case c;
    c.set("name", "sample scan");
    c.set("op", "colorize");
    c.set("width", long(scan.width));
    c.set("lines", long(scan.lines));
    c.set("mask", 0L);
    c.set("interleave", "scanline");
    // The colours and window are written twice, here for the model and below for the operation;
    // both places must be changed together.
    c.set("bg", std::vector<long>{40, 20, 0});
    c.set("fg", std::vector<long>{255, 240, 200});
    c.set("window", std::vector<long>(window.begin(), window.end()));
    c.set("outside", 0L);
    c.set("bottomup", 0L);
    c.put("in", scan.planes);
    c.put("lum", first_plane(lum, scan.width));
    const std::vector<optest::Case> answer = optest::model_answers(model_script, {c});
    ASSERT_EQ(answer.size(), 1u);
    optest::expect_feeds(optest::Op("colorize", optest::Args()
                                                    .ints("background:#i", {40, 20, 0})
                                                    .ints("foreground:#i", {255, 240, 200})
                                                    .raw(edittest_window(window))),
                         {{in.get(), scan.planes}}, answer[0].bytes("out"));
}

// A grey pixel of luminance 128 between (0, 0, 255) and (255, 255, 0), and the ends of the
// default ramp.
TEST_F(Colorize, PartValues) {
    colourtest::Raster in(QENG_COLOR_RGB_LINEAR, 8, 3, 0, QENG_INTERLEAVE_PIXEL, 3, 1);
    const Bytes rows = {128, 128, 128, 0, 0, 0, 255, 255, 255};
    const Outcome lum = run_ok("cspace", optest::Args().text("outspace:s", "grayLinear"), in.get(), rows);
    // The expected values below hold only if the greys come out of cspace as 128, 0 and 255, so
    // any other luminance ends the test here.
    ASSERT_EQ(first_plane(lum, 3), (Bytes{128, 0, 255}));
    const Outcome tinted =
        run_ok("colorize", optest::Args().ints("background:#i", {0, 0, 255}).ints("foreground:#i", {255, 255, 0}),
               in.get(), rows);
    // Each part is background + luminance / 255 x (foreground - background). At 128 red and green
    // give 0 + 128 = 128 and blue gives 255 - 128 = 127; luminance 0 and 255 give the two colours
    // themselves.
    EXPECT_EQ(tinted.rows(), (Bytes{128, 128, 127, 0, 0, 255, 255, 255, 0}));
    // Without colours the ramp runs from black to white, so a grey pixel gets its own luminance
    // back and the rows come out unchanged.
    EXPECT_EQ(run_ok("colorize", {}, in.get(), rows).rows(), rows);
}

// An sRGB image: its luminance and the ramp come through cspace, the ramp converted from
// rgbLinear into sRGB.
TEST_F(Colorize, OtherSpacesConvertTheRamp) {
    constexpr unsigned W = 23, H = 9;
    colourtest::Raster in(QENG_COLOR_SRGB, 8, 3, 0, QENG_INTERLEAVE_SCANLINE, W, H);
    Planes p = random_planes(W, H, 3, 7);
    const Outcome lum = run_ok("cspace", optest::Args().text("outspace:s", "grayLinear"), in.get(), p.data);
    const Bytes l = first_plane(lum, W);
    // The colours through the named conversions: the ends to rgbLinear, the ramp back.
    colourtest::Raster ends(QENG_COLOR_SRGB, 8, 3, 0, QENG_INTERLEAVE_PIXEL, 1, 2);
    // One pixel a line: first the background, then the foreground, the same colours that are
    // passed to colorize at the end. After the conversion le[0] to le[2] hold the background and
    // le[3] to le[5] the foreground.
    const Bytes end_rows = {200, 30, 90, 10, 250, 120};
    const Outcome lin = run_ok("cspace", optest::Args().text("outspace:s", "rgbLinear"), ends.get(), end_rows);
    const std::vector<int> le = colourtest::samples(lin.header(), lin.rows(), 0, 3);
    ASSERT_EQ(le.size(), 6u);
    Bytes ramp;
    for (int g = 0; g < 256; ++g)
        for (int k = 0; k < 3; ++k) {
            // The interpolation is done in rgbLinear, between the converted ends, and rounded by
            // adding 0.5 and cutting off. For b = 10, f = 200 and g = 128 the sum is 10 + 95.37 +
            // 0.5 = 105.87, stored as 105. The value can't be negative as both ends are bytes.
            const double b = le[std::size_t(k)], f = le[3 + std::size_t(k)];
            ramp.push_back(static_cast<unsigned char>(std::trunc(b + g * (1.0 / 255) * (f - b) + 0.5)));
        }
    // The 256 ramp colours are laid out as an image one pixel wide, so that cspace converts the
    // whole table in one run and line g holds the colour for luminance g.
    colourtest::Raster ramp_image(QENG_COLOR_RGB_LINEAR, 8, 3, 0, QENG_INTERLEAVE_PIXEL, 1, 256);
    const Outcome back = run_ok("cspace", optest::Args().text("outspace:s", "sRGB"), ramp_image.get(), ramp);
    const std::vector<int> table = colourtest::samples(back.header(), back.rows(), 0, 3);
    // 256 entries of 3 parts make 768 values; a shorter table would be read past its end by the
    // lookup below.
    ASSERT_EQ(table.size(), 768u);
    // Copying the input only gives the right size, as every sample is then replaced by a lookup. A
    // pixel of luminance 100 takes its third part from table[100 x 3 + 2], which is table[302].
    Bytes want = p.data;
    for (unsigned y = 0; y < H; ++y)
        for (unsigned k = 0; k < 3; ++k)
            for (unsigned x = 0; x < W; ++x)
                want[(std::size_t(y) * 3 + k) * W + x] = static_cast<unsigned char>(table[std::size_t(l[std::size_t(y) * W + x]) * 3 + k]);
    optest::expect_feeds(optest::Op("colorize", optest::Args()
                                                    .ints("background:#i", {200, 30, 90})
                                                    .ints("foreground:#i", {10, 250, 120})),
                         {{in.get(), p.data}}, want);
}

// A device CMYK page (a CMYK TIFF) is tinted too: its ramp goes back into DeviceCMYK, a
// conversion into device colour that colorize makes for the image's own sake. Paper
// (no ink) stays paper and full black stays black.
TEST_F(Colorize, DeviceCmykPages) {
    constexpr unsigned W = 3;
    colourtest::Raster in(QENG_COLOR_DEVICE_CMYK, 8, 4, 0, QENG_INTERLEAVE_PIXEL, W, 1);
    // Three pixels of four inks: no ink, full K, and a mix. Only the first two have expected
    // values below; the mix just counts towards the size of the output.
    const Bytes rows = {0, 0, 0, 0, 0, 0, 0, 255, 40, 90, 10, 60};
    const Outcome r = run_ok("colorize", optest::Args(), in.get(), rows);
    EXPECT_EQ(r.header().photometry, QENG_COLOR_DEVICE_CMYK);
    ASSERT_EQ(r.rows().size(), rows.size());
    for (int k = 0; k < 4; ++k) {
        EXPECT_EQ(r.rows()[std::size_t(k)], 0) << "paper, ink " << k;
        // Black as the grey-component replacement makes it: all of it in K.
        EXPECT_EQ(r.rows()[4 + std::size_t(k)], k == 3 ? 255 : 0) << "black, ink " << k;
    }
}

// The buffer a consumer offers (flag 0x40) is written when it is large enough, the input's
// own one in place; without one the producer's chunk is left as it was.
TEST_F(Colorize, ConsumerBuffers) {
    constexpr unsigned W = 16, H = 6;
    colourtest::Raster in(QENG_COLOR_RGB_LINEAR, 8, 3, 0, QENG_INTERLEAVE_SCANLINE, W, H);
    const Bytes rows = colourtest::noise(W * H * 3, 11);
    const optest::Args args = optest::Args().ints("background:#i", {0, 0, 255}).ints("foreground:#i", {255, 255, 0});
    // The reference comes from an ordinary run without an offered buffer, so the modes below are
    // compared with each other as well as with a plain run.
    const Bytes want = run_ok("colorize", args, in.get(), rows).rows();
    enum { own, offered, too_small, in_place };
    for (int mode : {own, offered, too_small, in_place}) {
        SCOPED_TRACE(mode);
        optest::Words w = args.words();
        QEngHeaderStruct* list[2] = {in.get(), nullptr};
        // The call is driven by hand here, since the test has to fill in the chunk fields itself.
        // The list lives in this loop pass, so it outlasts the state that was given its address.
        w.insert(w.end(), {reinterpret_cast<QEngWord>("input:h"), reinterpret_cast<QEngWord>(list), 0, QENG_ARGV_END});
        QEngState* st = nullptr;
        ASSERT_EQ(QEngCallInitByName("colorize", w.data(), &st), 1);
        // The image takes 16 x 6 x 3 = 288 bytes, so the small buffer has 287, one short, which
        // tests the exact limit of the capacity check. Each pass starts with a fresh copy of the
        // rows because the in-place mode overwrites it.
        Bytes data = rows, offer(mode == too_small ? rows.size() - 1 : rows.size(), 0);
        QEngChunk* c = st->inChunks[0];
        *c = QEngChunk{};
        // The whole image goes in as a single chunk marked as the last, so one process call must
        // produce the complete output.
        c->data = data.data();
        c->bytes = int(data.size());
        c->lines = int(H);
        c->flags = QENG_CHUNK_LAST;
        QEngChunk* o = st->outChunks[0];
        // In the own mode the output chunk stays as the init left it, with no buffer offered. In
        // place means that the output chunk points at the very bytes the input chunk does, with
        // the same size.
        if (mode != own) {
            *o = QEngChunk{};
            o->data = mode == in_place ? data.data() : offer.data();
            o->capacity = mode == in_place ? int(data.size()) : int(offer.size());
            o->flags = 0x40;
        }
        ASSERT_EQ(QEngCallProcess(st), 1);
        ASSERT_EQ(o->bytes, int(want.size()));
        EXPECT_EQ(Bytes(o->data, o->data + o->bytes), want);
        if (mode == offered) {
            EXPECT_EQ(o->data, offer.data());
        } else if (mode == too_small) {
            // A buffer that is too small must be passed over for other memory, and the output must
            // still be complete, as the comparison above has checked.
            EXPECT_NE(o->data, offer.data());
        }
        if (mode == in_place) {
            // In place the result lies where the input was, so the input rows are gone. In the
            // other three modes the producer's bytes must be unchanged after the call.
            EXPECT_EQ(o->data, data.data());
        } else {
            EXPECT_EQ(data, rows);
        }
        EXPECT_NE(o->flags & QENG_CHUNK_LAST, 0);
        EXPECT_EQ(QEngCallEnd(st), 1);
    }
}

// A mapped image of entries rows.
struct Mapped {
    colourtest::Raster r;
    Bytes rows;
    std::vector<int> values;
    Mapped(int entries, unsigned seed) : r(QENG_COLOR_BUILD_MAP, 8, 1, 0, QENG_INTERLEAVE_SCANLINE, 19, 5) {
        // The map is made as bytes and widened to int, the type the header call takes. Every value
        // is thus in 0 to 255, which lets a test turn the entries back into bytes without loss.
        const Bytes v = colourtest::noise(std::size_t(entries) * 3, seed);
        values.assign(v.begin(), v.end());
        r.h.rest = QEHdrSetHeaderParam(r.h.rest, "Photometry", "model", "rgbLinear");
        r.h.rest = QEHdrSetHeaderInts(r.h.rest, "Photometry", "values", values.data(), int(values.size()), 3);
        rows = colourtest::noise(19 * 5, seed + 1);
        // Keeps each index inside the map: with 40 entries a noise byte of 137 becomes 17. With
        // more than 256 entries the limit is 256, which leaves the bytes as they are, since an
        // 8-bit index can't reach further.
        for (auto& b : rows) b = static_cast<unsigned char>(b % std::min(entries, 256));
    }
};

std::vector<std::int32_t> map_values(QEngHeaderStruct* h) {
    QEngColormap* cm = nullptr;
    std::vector<std::int32_t> out;
    // Failure to load gives an empty list, and the same happens if the data can't be read, so a
    // comparison with the expected entries fails instead of reading a null pointer.
    if (QEngLoadColormap(h, &cm) != 1) return out;
    int entries = 0, channels = 0;
    const std::int32_t* v = nullptr;
    if (QEngGetColormapData(cm, &entries, &channels, nullptr, nullptr, &v, nullptr) == 1)
        out.assign(v, v + std::size_t(entries) * std::size_t(channels));
    // The values have been copied out by now. The free also runs when reading the data failed, so
    // a loaded colormap is released on both paths.
    cm->free(cm);
    return out;
}

TEST_F(Colorize, ColormapTintedIndicesKept) {
    Mapped m(40, 3);
    // The entries' luminance through cspace.
    colourtest::Raster entries(QENG_COLOR_RGB_LINEAR, 8, 3, 0, QENG_INTERLEAVE_PIXEL, 1, 40);
    const Bytes entry_rows(m.values.begin(), m.values.end());
    const Outcome lum = run_ok("cspace", optest::Args().text("outspace:s", "grayLinear"), entries.get(), entry_rows);
    const Bytes l = first_plane(lum, 1);
    ASSERT_EQ(l.size(), 40u);
    const int bg[3] = {0, 0, 255}, fg[3] = {255, 255, 0};
    std::vector<std::int32_t> want;
    for (int i = 0; i < 40; ++i)
        for (int c = 0; c < 3; ++c)
            want.push_back(std::int32_t(std::trunc(bg[c] + (fg[c] - bg[c]) * double(l[std::size_t(i)]) / 255.0 + 0.5)));
    optest::RunOptions keep;
    // The tinted map is in the output header, which is read after the run, so a copy of the header
    // has to be kept.
    keep.copy_headers = true;
    const optest::Op op("colorize", optest::Args().ints("background:#i", {0, 0, 255}).ints("foreground:#i", {255, 255, 0}));
    const Outcome got = optest::run(op, optest::Input{m.r.get(), m.rows}, 0, keep);
    ASSERT_TRUE(got.ok()) << got.message;
    // The tint must be in the map alone: the index rows come through byte for byte. The run in
    // every feed below checks the rows again, while the map is compared only for this run.
    EXPECT_EQ(got.rows(), m.rows);
    EXPECT_EQ(map_values(got.outputs[0].copy.get()), want);
    optest::expect_feeds(op, {{m.r.get(), m.rows}}, m.rows);
}

TEST_F(Colorize, InitMessages) {
    colourtest::Raster rgb(QENG_COLOR_RGB_LINEAR, 8, 3, 0, QENG_INTERLEAVE_SCANLINE);
    colourtest::Raster deep(QENG_COLOR_RGB_LINEAR, 16, 3, 0, QENG_INTERLEAVE_SCANLINE);
    Mapped big(300, 5);
    // The second list has an origin of 2.0 and a size of -1.0, so it can't describe a part of the
    // image.
    const std::vector<double> fw = {0.1, 0.1, 0.5, 0.5}, bad_fw = {2.0, 2.0, -1.0, 0.5};
    struct M {
        const char* name;
        optest::Words args;
        // An empty list means that the input argument is not passed at all; see init_message.
        std::vector<QEngHeaderStruct*> inputs;
        int result;
        std::string message;
    };
    const std::vector<M> table = {
        {"no input", {}, {}, -1, "QE-04: Can only process one input image."},
        {"two inputs", {}, {rgb.get(), rgb.get()}, -1, "QE-04: Can only process one input image."},
        {"window and fwindow",
         optest::join({edittest_window({1, 1, 4, 4}), fwindow_arg(fw)}),
         {rgb.get()},
         -1,
         "QE-02: Can't specify both window and fwindow."},
        {"bad fwindow", fwindow_arg(bad_fw), {rgb.get()}, -1, "QE-02: Bad fwindow given."},
        {"16 bits", {}, {deep.get()}, -1, "QE-04: Only 8 bit images are supported."},
        {"a map of 300 entries", {}, {big.r.get()}, -1,
         "QE-04: Can only tint colormaps of up to 256 entries, this one has 300."},
    };
    for (const M& m : table) {
        SCOPED_TRACE(m.name);
        const auto got = init_message("colorize", m.args, m.inputs);
        EXPECT_EQ(got.first, m.result);
        EXPECT_EQ(got.second, m.message);
    }
    {
        standin::Hidden hidden({"cspace"});
        ASSERT_TRUE(hidden.ok());
        EXPECT_EQ(init_message("colorize", {}, {rgb.get()}), std::make_pair(-1, std::string("QE-10: Error invoking QEngCSpace")));
    }
    {
        standin::Hidden hidden({"crop"});
        ASSERT_TRUE(hidden.ok());
        // The window is what makes the init call for crop in this case, so it must stay in the
        // arguments for this message to be reached.
        EXPECT_EQ(init_message("colorize", edittest_window({1, 1, 4, 4}), {rgb.get()}),
                  std::make_pair(-1, std::string("QE-10: Error invoking QEngCrop")));
    }
}

TEST_F(Colorize, AllocationFailures) {
    colourtest::Raster rgb(QENG_COLOR_RGB_LINEAR, 8, 3, 0, QENG_INTERLEAVE_PIXEL, 12, 9);
    // The two walks cover different ways through colorize: a raster with a window here, and a
    // mapped image, where the colormap is tinted, below.
    optest::walk_allocations(optest::Op("colorize", optest::Args().raw(edittest_window({2, 2, 5, 5}))),
                             {{rgb.get(), colourtest::noise(12 * 9 * 3, 4)}}, 7);
    Mapped m(20, 9);
    optest::walk_allocations(optest::Op("colorize"), {{m.r.get(), m.rows}}, 0);
}

// ---------------- color2bw ----------------

class Color2BW : public optest::EngineTest {};

struct Chain {
    // Both hold three parts a line, in scanline order. lab is the padded cielab image, diff the
    // same image minus its filtered version, with 128 standing for no difference.
    Bytes lab, diff;
};

// The lightness and difference images through the named operations one after another.
Chain named_chain(QEngHeaderStruct* in, const Bytes& rows, const char* mode) {
    Chain c;
    // Each stage keeps a copy of its output header because the next stage takes it as its input
    // header.
    Outcome lab = run_ok("changespace", optest::Args().text("outspace:s", "cielab"), in, rows, true);
    Outcome pad = run_ok("pad", optest::Args().flag("strip:"), lab.outputs[0].copy.get(), lab.rows(), true);
    c.lab = pad.rows();
    // h points into pad's outcome, which must therefore live until the math run at the end.
    QEngHeaderStruct* h = pad.outputs[0].copy.get();
    // Starting from the unfiltered image makes the mode "none" fall out by itself: the subtraction
    // then takes lab from lab and leaves 128 everywhere.
    Bytes filtered = c.lab;
    // The filtered header is moved out to here because the outcome that owns it ends with the if
    // block, while math still needs the header.
    optest::HeaderPtr fh;
    if (std::string(mode) == "normal") {
        // The kernel text gives the width and height first and then the weights, here a 5 x 5
        // neighbourhood in which all pixels count alike. The smart filter gets the same kernel,
        // but as a list of strings.
        Outcome f = run_ok("filter", optest::Args().text("file:s", "5 5 1 1 1 1 1 1 1 1 1 1 1 1 1 1 1 1 1 1 1 1 1 1 1 1 1"),
                           h, c.lab, true);
        filtered = f.rows();
        fh = std::move(f.outputs[0].copy);
    } else if (std::string(mode) == "smart") {
        Outcome f = run_ok("smartfilter", optest::Args().texts("filter:#s", {"5 5 1 1 1 1 1 1 1 1 1 1 1 1 1 1 1 1 1 1 1 1 1 1 1 1 1"}),
                           h, c.lab, true);
        filtered = f.rows();
        fh = std::move(f.outputs[0].copy);
    }
    // The offset of 128 lets a signed difference fit into unsigned bytes. When no filter ran, fh
    // is null and the padded header serves for both inputs.
    const Outcome m = optest::run(optest::Op("math", optest::Args().text("operator:s", "sub").ints("offset:i", {128})),
                                  {{h, c.lab}, {fh ? fh.get() : h, filtered}}, 0);
    EXPECT_TRUE(m.ok()) << m.message;
    c.diff = m.rows();
    return c;
}

optest::Case result_case(const char* name, unsigned w, unsigned h, const Chain& c, double gain, int b1, int b2) {
    optest::Case k;
    k.set("name", name);
    k.set("op", "color2bw");
    k.set("width", long(w));
    k.set("lines", long(h));
    char g[32];
    // Seventeen significant digits are enough for the script to read back exactly the same double.
    // The longest such text has 24 characters, so it fits the buffer.
    std::snprintf(g, sizeof g, "%.17g", gain);
    k.set("gain", g);
    k.set("break1", long(b1));
    k.set("break2", long(b2));
    k.put("lab", c.lab);
    k.put("diff", c.diff);
    return k;
}

// A smooth page with colour edges, so that the differences span the breaks.
Bytes smooth_page(unsigned w, unsigned h) {
    Bytes out;
    for (unsigned y = 0; y < h; ++y)
        for (unsigned p = 0; p < 3; ++p)
            for (unsigned x = 0; x < w; ++x) {
                // Blocks 6 pixels wide and 5 lines high, with the part number shifting the level,
                // so that neighbouring blocks differ in colour and not just in brightness. At the
                // first pixel the three parts are 60, 130 and 200.
                const unsigned block = (x / 6 + y / 5 + p) % 3;
                // The level is 60, 130 or 200, and the small slope adds 0 to 16, so the largest
                // value is 216 and the byte can't overflow.
                out.push_back(static_cast<unsigned char>(60 + 70 * block + (x * 3 + y * 2) % 17));
            }
    return out;
}

TEST_F(Color2BW, AgainstNamedChainAndNumPyModel) {
    constexpr unsigned W = 31, H = 19;
    colourtest::Raster in(QENG_COLOR_RGB_LINEAR, 8, 3, 0, QENG_INTERLEAVE_SCANLINE, W, H);
    const Bytes rows = smooth_page(W, H);
    struct C2 {
        const char* name;
        const char* mode;
        optest::Args args;
        double gain;
        int b1, b2;
    };
    // The arguments and the numbers beside them must say the same, since the operation sees only
    // the former and the model only the latter. Rows without arguments rely on the defaults 1.0,
    // 15 and 40, which the sample scan test repeats.
    const std::vector<C2> table = {
        {"defaults", "normal", {}, 1.0, 15, 40},
        {"gain and breaks", "normal", optest::Args().raw(real_arg("gain:f", 2.5)).ints("break1:i", {5}).ints("break2:i", {60}),
         2.5, 5, 60},
        {"smart filter", "smart", optest::Args().text("mode:s", "smart"), 1.0, 15, 40},
        {"no filter", "none", optest::Args().text("mode:s", "none"), 1.0, 15, 40},
    };
    std::vector<optest::Case> cases;
    for (const C2& t : table) cases.push_back(result_case(t.name, W, H, named_chain(in.get(), rows, t.mode), t.gain, t.b1, t.b2));
    const std::vector<optest::Case> answers = optest::model_answers(model_script, cases);
    ASSERT_EQ(answers.size(), table.size());
    for (std::size_t k = 0; k < table.size(); ++k) {
        SCOPED_TRACE(table[k].name);
        const Outcome got = optest::expect_feeds(optest::Op("color2bw", table[k].args), {{in.get(), rows}},
                                                 [&](const Outcome& r) {
                                                     ASSERT_EQ(r.outputs.size(), 1u);
                                                     // Whatever the feed, the output has to arrive as one
                                                     // chunk of 31 x 19 = 589 bytes, with no padding
                                                     // after the lines.
                                                     EXPECT_EQ(r.outputs[0].chunk_bytes, std::vector<std::size_t>{W * H});
                                                     EXPECT_TRUE(r.outputs[0].ended);
                                                 });
        EXPECT_EQ(optest::first_difference(got.rows(), answers[k].bytes("out")), "");
        EXPECT_EQ(got.header().photometry, QENG_COLOR_GRAY_LINEAR);
        EXPECT_EQ(got.header().imageParts, 1u);
        if (std::string(table[k].mode) == "none") {
            // No filter stage: every difference is 128, the lightness passes as it is.
            Bytes l;
            for (unsigned y = 0; y < H; ++y)
                l.insert(l.end(), cases[k].bytes("lab").begin() + long(std::size_t(y) * 3 * W),
                         cases[k].bytes("lab").begin() + long(std::size_t(y) * 3 * W + W));
            EXPECT_EQ(got.rows(), l);
        }
    }
}

// A cielab page of reference pixels (L 100, neutral) between test pixels whose lightness
// differs by A and whose a differs by 10; a one-row kernel of the two neighbours makes
// every test pixel's neighbourhood the reference, so it moves by w(A) x gain x 10.
TEST_F(Color2BW, BreakWeights) {
    struct T {
        int a;     // lightness difference, signed
        int move;  // w x 5 x 10, signed
    };
    // The weight is 1 up to a difference of 15, falls evenly to 0 at 40 and stays there. A
    // difference of 20 gives (40 - 20) / 25 = 0.8 and a move of 0.8 x 5 x 10 = 40; 30 gives 0.4
    // and 20. The sign of the move follows the sign of the lightness difference, as the last entry
    // shows.
    const T tests[] = {{10, 50}, {15, 50}, {20, 40}, {30, 20}, {40, 0}, {60, 0}, {-20, -40}};
    // Seven test pixels at odd positions and eight reference pixels around them make 15, so each
    // test pixel has a reference on both sides, even the first and the last.
    const unsigned W = 2 * unsigned(std::size(tests)) + 1, H = 3;
    colourtest::Raster in(QENG_COLOR_CIELAB, 8, 3, 0, QENG_INTERLEAVE_SCANLINE, W, H);
    Bytes rows, want;
    for (unsigned y = 0; y < H; ++y)
        for (unsigned p = 0; p < 3; ++p)
            for (unsigned x = 0; x < W; ++x) {
                const bool test = x % 2 == 1;
                const T& t = tests[x / 2];
                // Lightness is 100 plus the difference, a is 138 on a test pixel, and 128 is
                // neutral everywhere else. The results run from 40 (100 - 20 - 40) to 165 (100 +
                // 15 + 50), so no expected value is touched by clipping to a byte.
                rows.push_back(static_cast<unsigned char>(p == 0 ? 100 + (test ? t.a : 0) : p == 1 && test ? 138 : 128));
            }
    const Outcome got = run_ok("color2bw",
                               optest::Args().raw(real_arg("gain:f", 5.0)).texts("filter:#s", {"3 1 1 0 1"}),
                               in.get(), rows);
    ASSERT_EQ(got.rows().size(), std::size_t(W) * H);
    // Only the odd columns are compared, because a reference pixel has test pixels as neighbours
    // and the table says nothing about its result. The three lines are alike and the kernel is one
    // line high, so the first line is enough.
    for (unsigned x = 1; x < W; x += 2) {
        const T& t = tests[x / 2];
        SCOPED_TRACE("difference " + std::to_string(t.a));
        EXPECT_EQ(int(got.rows()[x]), 100 + t.a + t.move);
    }
}

// The colour sample scan: its red and black inks through the named chain and the model.
TEST_F(Color2BW, SampleScan) {
    IMGF_REQUIRE_CORPUS();
    IMGF_REQUIRE_JUDGE("djpeg");
    const colourtest::SampleScan scan = colourtest::colour_sample_scan();
    ASSERT_TRUE(scan.ok());
    colourtest::Raster in(QENG_COLOR_RGB_LINEAR, 8, 3, 0, QENG_INTERLEAVE_SCANLINE, scan.width, scan.lines);
    // The numbers after the mode are the operation's defaults, as color2bw is run below without
    // arguments.
    const std::vector<optest::Case> answer = optest::model_answers(
        model_script, {result_case("sample scan", scan.width, scan.lines, named_chain(in.get(), scan.planes, "normal"),
                                   1.0, 15, 40)});
    ASSERT_EQ(answer.size(), 1u);
    optest::expect_feeds(optest::Op("color2bw"), {{in.get(), scan.planes}}, answer[0].bytes("out"));
}

TEST_F(Color2BW, FlatPageKeepsItsLightness) {
    constexpr unsigned W = 12, H = 8;
    colourtest::Raster in(QENG_COLOR_RGB_LINEAR, 8, 3, 0, QENG_INTERLEAVE_PIXEL, W, H);
    Bytes rows;
    // With one colour everywhere the mean of a neighbourhood equals the pixel itself, so every
    // difference is zero and the lightness must pass whatever gain and weights apply.
    for (unsigned k = 0; k < W * H; ++k) rows.insert(rows.end(), {200, 40, 90});
    const Outcome lab = run_ok("changespace", optest::Args().text("outspace:s", "cielab"), in.get(), rows);
    // Reads only the first part, the lightness, since color2bw gives a single part.
    const std::vector<int> l = colourtest::samples(lab.header(), lab.rows(), 0, 1);
    const Outcome got = run_ok("color2bw", {}, in.get(), rows);
    EXPECT_EQ(got.rows(), Bytes(l.begin(), l.end()));
}

TEST_F(Color2BW, InitMessages) {
    colourtest::Raster rgb(QENG_COLOR_RGB_LINEAR, 8, 3, 0, QENG_INTERLEAVE_SCANLINE);
    colourtest::Raster deep(QENG_COLOR_RGB_LINEAR, 16, 3, 0, QENG_INTERLEAVE_SCANLINE);
    EXPECT_EQ(init_message("color2bw", {}, {}), std::make_pair(-1, std::string("QEngColor2BW:  Requires input headers.")));
    EXPECT_EQ(init_message("color2bw", {}, {rgb.get(), rgb.get()}),
              std::make_pair(-1, std::string("QEngColor2BW:  Expected 1 headers but got 2.")));
    EXPECT_EQ(init_message("color2bw", {}, {deep.get()}),
              std::make_pair(-1, std::string("QEngColor2BW:  Only 8 bit images are supported.")));
    standin::Hidden hidden({"filter"});
    ASSERT_TRUE(hidden.ok());
    EXPECT_EQ(init_message("color2bw", {}, {rgb.get()}),
              std::make_pair(-1, std::string("QEngColor2BW:  Unable to init QEngFilter.")));
}

TEST_F(Color2BW, AllocationFailures) {
    colourtest::Raster rgb(QENG_COLOR_RGB_LINEAR, 8, 3, 0, QENG_INTERLEAVE_SCANLINE, 9, 7);
    optest::walk_allocations(optest::Op("color2bw"), {{rgb.get(), smooth_page(9, 7)}}, 3);
}

}  // namespace
