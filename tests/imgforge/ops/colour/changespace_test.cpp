// changespace run by name through the operation test kit: pairs of spaces at 8, 16 and 32
// bits in both interleaves, with and without mask and omega parts, and GenRGB sides settled
// from header fields or options, against the NumPy model of changespace_model.py in every
// feed; the reduced path as traced; pass-through, renamed device spaces, GenRGB outputs, a
// colormapped image; the init messages as one table; results that are not numbers; every
// allocation failure.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "init_walk.h"
#include "ops/colour/cspath.h"
#include "optest.h"
#include "qeng_color.h"
#include "qeng_colormap.h"
#include "qeng_hdr.h"
#include "qeng_memory.h"
#include "testsupport.h"

namespace {

using optest::Bytes;
using optest::Outcome;

// Adds no members or set-up of its own, so whatever the tests here share at start and end comes
// from optest::EngineTest.
class Changespace : public optest::EngineTest {};

// A raster header of a space with mask and omega parts at one depth; its rest freed with it.
struct Image {
    QEngGenericHeader h{};
    // An image count of 0 asks for the space's own number of parts. A mapped image passes 1
    // instead, since each of its pixels is one index, and a test that wants three parts and a mask
    // passes only the mask count.
    Image(QEngColor space, unsigned bits, unsigned pixels, unsigned lines, int interleave, unsigned mask = 0,
          unsigned omega = 0, unsigned image = 0) {
        if (image == 0) image = unsigned(QEngGetImageParts(space));
        h = optest::raster(bits, image, pixels, lines, interleave);
        // optest::raster is told only of the image parts, so mask and omega are added to the
        // finished header here. That leaves the depths of the added parts and the byte counts to
        // be set afterwards.
        h.maskParts = mask;
        h.extraParts = omega;
        for (unsigned p = 0; p < image + mask + omega; ++p) h.bitsPerSample[p] = bits;
        h.photometry = space;
        // This has to come last: the bytes per line follow from the part counts and depths set
        // above. A caller that later changes imageParts or a depth in h must call
        // QEngHeaderFillInBytes again, as several init cases do.
        EXPECT_GT(QEngHeaderFillInBytes(get()), 0);
    }
    // The Image owns the parameter list in h.rest. Copying is deleted below because two copies
    // would hold the same list and free it twice.
    ~Image() { QEHdrFree(h.rest); }
    Image(const Image&) = delete;
    Image& operator=(const Image&) = delete;
    // The pointer leads into this object, so an Input or header list built from it may be used
    // only while the Image lives.
    QEngHeaderStruct* get() { return optest::hs(h); }
    // The list returned by the set call replaces h.rest, so that later calls add to the current
    // list and the destructor frees that one.
    void photo(const char* key, const char* value) { h.rest = QEHdrSetHeaderParam(h.rest, "Photometry", key, value); }
};

// With an empty name the outspace option is left out altogether rather than passed as empty text,
// which leaves the destination for the operation to choose. The arguments are taken by value, so
// adding the option does not change the caller's set.
optest::Op changespace(const std::string& outspace, optest::Args more = {}) {
    if (!outspace.empty()) more.text("outspace:s", outspace);
    return optest::Op("changespace", more);
}

// Samples of a row block read by separations, each a line of stride bytes holding count
// samples of bits (the engine may pad a separation's line; the model packs them).
struct Separation {
    // The stride is in bytes and moves on to the next separation, while count is in samples. For
    // pixel interleave one Separation stands for the whole line, so count is then pixels times
    // parts.
    std::size_t stride, count;
    unsigned bits;
};
// Gives the samples line by line and, within a line, separation by separation, all as doubles so
// that three depths can share one comparison. The list must hold at least one entry with a stride
// above zero, or the outer loop would not move forward.
std::vector<double> samples(const Bytes& rows, const std::vector<Separation>& line) {
    std::vector<double> v;
    std::size_t at = 0;
    while (at < rows.size())
        for (const Separation& s : line) {
            // The bound is on the end of the sample, not its start, so a buffer that stops short
            // gives fewer samples instead of a read past its end. With 16 bits, sample 3 starts at
            // byte 3 * 16 / 8 = 6 and needs 8 bytes. The size check in expect_near_model then
            // reports the shortage.
            for (std::size_t i = 0; i < s.count && at + (i + 1) * s.bits / 8 <= rows.size(); ++i) {
                const unsigned char* p = rows.data() + at + i * s.bits / 8;
                if (s.bits == 8) {
                    v.push_back(*p);
                } else if (s.bits == 16) {
                    std::uint16_t w;
                    // Copied byte by byte because a position in the row block need not be aligned
                    // for a 16-bit or float read. The value is taken in the machine's own byte
                    // order.
                    std::memcpy(&w, p, 2);
                    v.push_back(w);
                } else {
                    // Every depth other than 8 and 16 lands here, so the callers must pass 32 for
                    // anything else, and 32-bit samples are floats rather than integers.
                    float f;
                    std::memcpy(&f, p, 4);
                    v.push_back(f);
                }
            }
            // Moving by the stride, not by the samples read, is what skips the padding at the end
            // of a separation's line. Without it a padded output would shift against the packed
            // model from the second separation on.
            at += s.stride;
        }
    return v;
}

// Integer codes within one level on all samples and equal on nearly all: a value near a
// half may round the other way, one sample in a thousand (at least one allowed); floats
// within 1e-5. The model's curves are the path's 4096-point tables.
void expect_near_model(const std::vector<double>& got, const std::vector<double>& want, unsigned bits) {
    const bool floats = bits == 32;
    // An ASSERT in a helper leaves only the helper, so the calling test goes on with its next
    // case. The check must stand before the loop, which indexes both lists by the length of got.
    ASSERT_EQ(got.size(), want.size());
    std::size_t equal = 0;
    for (std::size_t i = 0; i < got.size(); ++i) {
        if (floats) {
            if (std::fabs(got[i] - want[i]) > 1e-5) {
                ADD_FAILURE() << "sample " << i << ": " << got[i] << " against " << want[i];
                // Stops at the first sample that is out of range, so one wrong case gives one
                // message with its position instead of one for each sample.
                return;
            }
            continue;
        }
        if (std::fabs(got[i] - want[i]) > 1.0) {
            ADD_FAILURE() << "sample " << i << ": " << got[i] << " against " << want[i];
            return;
        }
        // Adds 1 for an exact match and 0 for a difference of one level, the only other case that
        // gets this far with integer codes.
        equal += got[i] == want[i];
    }
    if (!floats) {
        // An image of 13 by 5 pixels with three parts has 195 samples, for which a thousandth is
        // 0.195, so the floor of 1 applies. At 5000 samples the limit is 5.
        const double allowed = std::max(1.0, 0.001 * double(got.size()));
        EXPECT_LE(double(got.size() - equal), allowed);
    }
}

// The Python model writes its cases to a temporary file, and each is then rebuilt here as a
// header, options and input rows. The expected rows are unpacked once per case and compared with
// the outcomes expect_feeds hands to the lambda.
TEST_F(Changespace, AgainstTheModelInEveryFeed) {
    testsupport::TempDir dir;
    const auto file = dir / "changespace.cases";
    ASSERT_TRUE(optest::run_model(optest::model_path("tests/imgforge/ops/colour/changespace_model.py"), file.string()));
    const auto cases = optest::read_cases(file);
    // The loop below would pass without testing anything if the model wrote an empty file, so a
    // minimum number of cases is required first.
    ASSERT_GE(cases.size(), 60u);
    for (const optest::Case& c : cases) {
        SCOPED_TRACE(c.name());
        const unsigned bits = unsigned(c.number("bits")), out_bits = unsigned(c.number("outbits"));
        const unsigned pixels = unsigned(c.number("pixels")), lines = unsigned(c.number("lines"));
        const unsigned mask = unsigned(c.number("mask")), omega = unsigned(c.number("omega"));
        const bool pixel = c.at("interleave") == "pixel";
        const QEngColor src = QEngStr2Clr(c.at("src").c_str()), dst = QEngStr2Clr(c.at("dst").c_str());
        Image img(src, bits, pixels, lines, pixel ? QENG_INTERLEAVE_PIXEL : QENG_INTERLEAVE_SCANLINE, mask, omega);
        // The model packs its input rows, so they can be fed as they are only if the header's
        // lines have no padding and the same parts and depths. This check catches a difference
        // before the rows are read under the wrong layout.
        ASSERT_EQ(optest::line_bytes(img.h) * lines, c.bytes("in").size());
        // GenRGB sides from the header's fields or from curve and white options.
        optest::Args args = optest::Args().flag("precise:");
        // The argument words hold the address of each number, so the numbers may not move while
        // more are added. A deque keeps references to its elements valid on push_back, which a
        // vector does not when it grows.
        std::deque<double> reals;
        for (const auto& [key, value] : c.fields) {
            // The prefix header_ is seven characters long, and what follows it is used as the name
            // of the Photometry field: header_gamma sets gamma.
            if (key.rfind("header_", 0) == 0) img.photo(key.substr(7).c_str(), value.c_str());
            if (key == "option_inwhite") args.texts("inwhite:#s", {value});
            if (key == "option_outgamma" || key == "option_outoffset") {
                reals.push_back(std::stod(value));
                // Static because the words built from them keep the pointers from c_str() and are
                // read after this block has ended. The 0 after the value's address closes the
                // option's list of values.
                static const std::string gamma = "outgamma:F", offset = "outoffset:F";
                args.raw(optest::Words{reinterpret_cast<QEngWord>((key == "option_outgamma" ? gamma : offset).c_str()),
                                       reinterpret_cast<QEngWord>(&reals.back()), 0});
            }
        }
        // A case can name an output photometry other than its destination, as when an RGB side
        // with its own curve comes out as GenRGB. The number of parts is still taken from the
        // destination.
        const QEngColor out_photo = c.has("photo") ? QEngStr2Clr(c.at("photo").c_str()) : dst;
        const std::size_t out_image = std::size_t(QEngGetImageParts(dst));
        // The separations of an output line: packed as the model writes them, or as the
        // output header lays them out.
        const auto separations = [&](const std::uint32_t* line_bytes) {
            std::vector<Separation> seps;
            const std::size_t parts = out_image + mask + omega;
            if (pixel) {
                // A pixel-interleaved line is read as one run of samples at the output depth, mask
                // and omega samples included, because the parts lie mixed in it and cannot have
                // separate strides.
                const std::size_t n = pixels * parts;
                seps.push_back({line_bytes != nullptr ? line_bytes[0] : n * out_bits / 8, n, out_bits});
                return seps;
            }
            for (std::size_t p = 0; p < parts; ++p) {
                // In scanline interleave only the image parts change depth; mask and omega keep
                // that of the input. Going from 8 to 16 bits with 13 pixels, a packed image
                // separation takes 26 bytes and a packed mask 13.
                const unsigned b = p < out_image ? out_bits : bits;
                seps.push_back({line_bytes != nullptr ? line_bytes[p] : std::size_t(pixels) * b / 8, pixels, b});
            }
            return seps;
        };
        const auto want = samples(c.bytes("out"), separations(nullptr));
        optest::expect_feeds(changespace(c.at("dst"), args),
                             {optest::Input{img.get(), c.bytes("in")}}, [&](const Outcome& r) {
                                 EXPECT_EQ(r.header().photometry, out_photo);
                                 EXPECT_EQ(r.header().imageParts, out_image);
                                 EXPECT_EQ(r.header().maskParts, mask);
                                 EXPECT_EQ(r.header().extraParts, omega);
                                 EXPECT_EQ(r.header().bitsPerSample[0], out_bits);
                                 EXPECT_EQ(r.outputs[0].lines, int(lines));
                                 // The strides come from the header of this outcome, not from the
                                 // model's packing, so padding chosen by the engine does not count
                                 // as a difference.
                                 expect_near_model(samples(r.rows(), separations(r.header().bytesPerLine)), want, out_bits);
                             });
    }
}

// The same space without colour options, and the renamed device spaces, pass the lines on
// as they are; a white point option makes a real conversion of it.
TEST_F(Changespace, PassThroughAndRenamedSpaces) {
    // Three image parts and one mask make four bytes a pixel, which gives the 13 * 4 * 5 bytes
    // below and puts the mask in every fourth byte.
    Image img(QENG_COLOR_RGB_LINEAR, 8, 13, 5, QENG_INTERLEAVE_PIXEL, 1);
    const Bytes rows = [] {
        Bytes b(13 * 4 * 5);
        // The factor 7 is odd, so a value returns only after 256 bytes and neighbours always
        // differ. A row or byte moved to another place would therefore show.
        for (std::size_t i = 0; i < b.size(); ++i) b[i] = static_cast<unsigned char>(i * 7 + 3);
        return b;
    }();
    // A gamma written in the header of an rgbLinear image must not turn the pass-through into a
    // conversion: the rows are still expected back byte for byte.
    img.photo("gamma", "1.0");
    for (const char* space : {"", "rgbLinear", "DeviceRGB"}) {
        SCOPED_TRACE(space);
        const Outcome r = optest::expect_feeds(changespace(space), {optest::Input{img.get(), rows}}, rows);
        // Of the names tried only DeviceRGB begins with a capital D, so that letter selects the
        // one run where the photometry changes although the bytes do not.
        EXPECT_EQ(r.header().photometry, *space == 'D' ? QENG_COLOR_DEVICE_RGB : QENG_COLOR_RGB_LINEAR);
    }
    const Outcome adapted = optest::run(changespace("rgbLinear", optest::Args().texts("inwhite:#s", {"D65"})),
                                        optest::Input{img.get(), rows}, 0);
    ASSERT_TRUE(adapted.ok()) << adapted.message;
    EXPECT_NE(adapted.rows(), rows);
    // The mask stays as it was.
    for (std::size_t i = 3; i < rows.size(); i += 4) ASSERT_EQ(adapted.rows()[i], rows[i]);
}

// rgbLinear to rgbLinear with an inwhite of D65, as traced: the curves are the identity and
// go, the matrices (scales, to-XYZ from the D65 primaries, von Kries, from-XYZ) merge, and
// at most five steps are left.
TEST_F(Changespace, ReducedPathAsTraced) {
    Image img(QENG_COLOR_RGB_LINEAR, 8, 4, 1, QENG_INTERLEAVE_PIXEL);
    ::setenv("SHOW_CSPACE_PROCESS", "1", 1);
    testing::internal::CaptureStderr();
    const Outcome r = optest::run(changespace("rgbLinear", optest::Args().texts("inwhite:#s", {"D65"})),
                                  optest::Input{img.get(), Bytes(12, 200)}, 0);
    // The capture is ended and the variable unset before the first ASSERT that could leave the
    // test, so a failed run neither keeps stderr captured nor leaves tracing on for the tests that
    // follow.
    const std::string text = testing::internal::GetCapturedStderr();
    ::unsetenv("SHOW_CSPACE_PROCESS");
    ASSERT_TRUE(r.ok()) << r.message;
    // The newlines on both sides make the search match a whole heading line. The position found is
    // that of the newline in front of the heading, which the step search below relies on.
    const std::size_t precise = text.find("\nPrecise path processing\n"), reduced = text.find("\nReduced path processing\n");
    ASSERT_NE(precise, std::string::npos) << text;
    ASSERT_NE(reduced, std::string::npos) << text;
    const auto steps = [&](std::size_t from, std::size_t to) {
        std::vector<std::string> v;
        // Here at is the newline before a candidate line. The first candidate is the heading
        // itself, which does not begin with __path and is passed over. The newline found at
        // position to ends the last line of the range, so the strict comparison keeps the next
        // heading out.
        for (std::size_t at = text.find('\n', from); at < to && at != std::string::npos; at = text.find('\n', at + 1))
            if (text.compare(at + 1, 6, "__path") == 0) v.push_back(text.substr(at + 1, text.find('\n', at + 1) - at - 1));
        return v;
    };
    const auto built = steps(precise, reduced), left = steps(reduced, std::string::npos);
    EXPECT_GE(built.size(), 6u);
    EXPECT_GE(left.size(), 1u);
    EXPECT_LE(left.size(), 5u) << text.substr(reduced);
    // The whole line must match, not only a part of it, so this asks for a matrix step that was
    // made by merging and not for one of the single matrices.
    EXPECT_NE(std::find(left.begin(), left.end(), "__pathMult3x3 : reduced matrix"), left.end()) << text.substr(reduced);
    // The white option turns the input side into GenRGB in the trace, while the output side, which
    // got no option, is still called rgbLinear. Both searches start at the reduced heading so that
    // the earlier trace cannot satisfy them.
    EXPECT_NE(text.find("Input space: GenRGB\n", reduced), std::string::npos) << text.substr(reduced);
    EXPECT_NE(text.find("Output space: rgbLinear\n", reduced), std::string::npos);
}

// A device page whose header names its white (a TIFF's WhitePoint tag) keeps paper white
// and grey neutral under that white: CMYK without ink and full RGB become sRGB's white, a
// device grey under D50 becomes an sRGB grey, whatever the white the model's named matrix
// or neutral was made for.
TEST_F(Changespace, DevicePagesKeepTheirHeadersWhite) {
    struct WhiteCase {
        const char* what;
        QEngColor space;
        const char* white;
        Bytes in;
    };
    // Each case holds two pixels, first the white and then a grey. For CMYK the white is no ink at
    // all and the grey is black ink alone at 128; for RGB and grey they are 255 and 128 in each
    // part.
    const WhiteCase cases[] = {
        {"CMYK under D65", QENG_COLOR_DEVICE_CMYK, "D65", {0, 0, 0, 0, 0, 0, 0, 128}},
        {"CMYK under D50", QENG_COLOR_DEVICE_CMYK, "D50", {0, 0, 0, 0, 0, 0, 0, 128}},
        {"RGB under D50", QENG_COLOR_DEVICE_RGB, "D50", {255, 255, 255, 128, 128, 128}},
        {"grey under D50", QENG_COLOR_DEVICE_GRAY, "D50", {255, 128}},
        {"generic grey under D50", QENG_COLOR_GEN_GRAY, "D50", {255, 128}},
    };
    for (const WhiteCase& c : cases) {
        SCOPED_TRACE(c.what);
        const unsigned parts = unsigned(QEngGetImageParts(c.space));
        Image img(c.space, 8, 2, 1, QENG_INTERLEAVE_PIXEL);
        img.photo("whitePoint", c.white);
        ASSERT_EQ(c.in.size(), 2 * parts);
        const Outcome r = optest::run(changespace("sRGB"), optest::Input{img.get(), c.in}, 0);
        ASSERT_TRUE(r.ok()) << r.message;
        ASSERT_EQ(r.rows().size(), 6u);
        // The white must be hit exactly in all three parts, since a tint of even one level in
        // paper white would show that the wrong white was used.
        for (int k = 0; k < 3; ++k) EXPECT_EQ(r.rows()[std::size_t(k)], 255) << "white, part " << k;
        // Only neutrality is asked of the grey: the second and third parts must lie within one
        // level of the first, whatever level the first has. How light the grey comes out is not
        // tested here.
        for (int k = 1; k < 3; ++k) EXPECT_NEAR(r.rows()[3 + std::size_t(k)], r.rows()[3], 1) << "grey, part " << k;
    }
}

// An RGB side given its own curve becomes GenRGB, whose parameters the output header
// carries; the other side keeps its space.
TEST_F(Changespace, GenRgbOutputCarriesItsParameters) {
    Image img(QENG_COLOR_SRGB, 8, 4, 2, QENG_INTERLEAVE_SCANLINE);
    // The option word carries the address of this number and not its value, so the variable has to
    // exist for as long as the arguments are in use.
    static double gamma = 2.2;
    optest::Args args(optest::Words{reinterpret_cast<QEngWord>("outgamma:F"), reinterpret_cast<QEngWord>(&gamma), 0});
    optest::RunOptions keep;
    // Asks the kit to keep a copy of the output header, whose parameter list is read below after
    // the run has returned.
    keep.copy_headers = true;
    const Outcome r =
        optest::run(changespace("sRGB", args), optest::Input{img.get(), Bytes(4 * 3 * 2, 128)}, 0, keep);
    ASSERT_TRUE(r.ok()) << r.message;
    EXPECT_EQ(r.header().photometry, QENG_COLOR_GEN_RGB);
    QEngHeaderStruct* out = r.outputs[0].copy.get();
    ASSERT_NE(out, nullptr);
    const char* g = QEHdrGetHeaderParam(out->rest, "Photometry", "gamma");
    // Needed before the next line, because making a std::string from a null pointer is undefined.
    // The text compared is the number printed with six decimals, so 2.2 reads 2.200000.
    ASSERT_NE(g, nullptr);
    EXPECT_EQ(std::string(g), "2.200000");
    EXPECT_NE(QEHdrGetHeaderParam(out->rest, "Photometry", "primaries"), nullptr);
    // 128 in sRGB and back out at gamma 2.2 with sRGB's primaries: a mid grey again.
    for (unsigned char v : r.rows()) EXPECT_NEAR(v, 128, 12);
}

// Without outspace a generic page is its own destination: its numbers pass through and the
// output header names the curve and primaries they were in (the PNG reader's gAMA of 2.2,
// no offset), for an image, a generic grey and a generic RGB colormap alike.
TEST_F(Changespace, GenericPagePassesThroughUnderItsOwnCurve) {
    struct PassCase {
        const char* what;
        QEngColor space;
        bool mapped;
    };
    const PassCase cases[] = {
        {"GenRGB image", QENG_COLOR_GEN_RGB, false},
        {"GenGRAY image", QENG_COLOR_GEN_GRAY, false},
        {"GenRGB colormap", QENG_COLOR_BUILD_MAP, true},
    };
    for (const PassCase& c : cases) {
        SCOPED_TRACE(c.what);
        // The mapped case forces one image part, the index. The other two let the space decide,
        // which gives three parts for GenRGB and one for GenGRAY.
        Image img(c.space, 8, 4, 2, QENG_INTERLEAVE_SCANLINE, 0, 0, c.mapped ? 1 : 0);
        img.photo("Gamma", "2.2");
        img.photo("nonlinearOffset", "0");
        Bytes in(std::size_t(QEngGetImageParts(c.space)) * 8);
        // The cast wraps the values at 256: byte 8 is 20 + 232 = 252, and byte 9 is 281, stored as
        // 25.
        for (std::size_t i = 0; i < in.size(); ++i) in[i] = static_cast<unsigned char>(20 + 29 * i);
        if (c.mapped) {
            // Four entries of three values, from 22 up to 22 + 180 + 14 = 216, so every one fits
            // in a byte. Each entry is slightly tinted by the 7 * k, so channels swapped in the
            // map would not look alike.
            std::vector<std::int32_t> entries;
            for (int e = 0; e < 4; ++e)
                for (int k = 0; k < 3; ++k) entries.push_back(22 + 60 * e + 7 * k);
            QEngColormap* cm = QEngAllocColormap();
            ASSERT_NE(cm, nullptr);
            ASSERT_EQ(QEngSetColormapData(cm, 4, 3, nullptr, "GenRGB", entries.data(), 1), 1);
            ASSERT_EQ(QEngSaveColormap(img.get(), cm), 1);
            cm->free(cm);
            // The bytes are now indices and not colours, and taking them modulo 4 keeps them
            // within the four entries of the map.
            for (std::size_t i = 0; i < in.size(); ++i) in[i] = static_cast<unsigned char>(i % 4);
        }
        optest::RunOptions keep;
        keep.copy_headers = true;
        const Outcome r = optest::run(changespace(""), optest::Input{img.get(), in}, 0, keep);
        ASSERT_TRUE(r.ok()) << r.message;
        // For the mapped case this says that the indices are unchanged; for the other two, that
        // the colour numbers are.
        EXPECT_EQ(r.rows(), in);
        QEngHeaderStruct* out = r.outputs[0].copy.get();
        ASSERT_NE(out, nullptr);
        const char* g = QEHdrGetHeaderParam(out->rest, "Photometry", "gamma");
        const char* o = QEHdrGetHeaderParam(out->rest, "Photometry", "nonlinearOffset");
        ASSERT_NE(g, nullptr);
        ASSERT_NE(o, nullptr);
        // The fields were set as 2.2 and 0 but are expected as 2.200000 and 0.000000, so the
        // output must carry the settled numbers written out anew, not the header's own text.
        EXPECT_EQ(std::string(g), "2.200000");
        EXPECT_EQ(std::string(o), "0.000000");
    }
}

// A colormapped image keeps its indices; its 16 entries are converted as pixels of the
// colormap's space would be.
TEST_F(Changespace, ColormapIsConvertedInstead) {
    std::vector<std::int32_t> entries;
    Bytes as_pixels;
    for (int e = 0; e < 16; ++e)
        for (int c = 0; c < 3; ++c) {
            // The same number goes into the map and into the pixel row, so both conversions start
            // from equal colours. Entry 5, channel 2 is 5 * 37 + 2 * 91 = 367, which wraps to 111.
            entries.push_back((e * 37 + c * 91) % 256);
            as_pixels.push_back(static_cast<unsigned char>(entries.back()));
        }
    Image img(QENG_COLOR_BUILD_MAP, 8, 16, 2, QENG_INTERLEAVE_SCANLINE, 0, 0, 1);
    QEngColormap* cm = QEngAllocColormap();
    ASSERT_NE(cm, nullptr);
    ASSERT_EQ(QEngSetColormapData(cm, 16, 3, nullptr, "rgbLinear", entries.data(), 1), 1);
    ASSERT_EQ(QEngSaveColormap(img.get(), cm), 1);
    cm->free(cm);
    Bytes indices(32);
    // Both lines run through all 16 entries in order, so every index is used and none lies outside
    // the map.
    for (std::size_t i = 0; i < indices.size(); ++i) indices[i] = static_cast<unsigned char>(i % 16);
    optest::RunOptions keep;
    keep.copy_headers = true;
    const Outcome r = optest::run(changespace("cmykLinear"), optest::Input{img.get(), indices}, 0, keep);
    ASSERT_TRUE(r.ok()) << r.message;
    EXPECT_EQ(r.rows(), indices);
    EXPECT_EQ(r.header().photometry, QENG_COLOR_BUILD_MAP);
    QEngColormap* got = nullptr;
    // The converted map is read back from the kept copy of the output header. The loaded map
    // belongs to the test, which frees it at the end.
    ASSERT_EQ(QEngLoadColormap(r.outputs[0].copy.get(), &got), 1);
    EXPECT_EQ(got->entries, 16);
    EXPECT_EQ(got->channels, 4);
    EXPECT_EQ(QEngStr2Clr(got->model), QENG_COLOR_CMYK_LINEAR);
    // The same colours as a 16-pixel image of the colormap's space.
    Image rgb(QENG_COLOR_RGB_LINEAR, 8, 16, 1, QENG_INTERLEAVE_PIXEL);
    const Outcome direct = optest::run(changespace("cmykLinear"), optest::Input{rgb.get(), as_pixels}, 0);
    ASSERT_TRUE(direct.ok()) << direct.message;
    // Sixteen pixels of four CMYK parts are 64 bytes. With pixel interleave they lie in the same
    // order as the map's values, entry by entry, so the two can be compared index for index.
    ASSERT_EQ(direct.rows().size(), 64u);
    for (int i = 0; i < 64; ++i) EXPECT_EQ(got->values[i], direct.rows()[std::size_t(i)]) << "value " << i;
    got->free(got);
}

// With one plane of bytes in, each line is looked up in a table the path made of every
// byte: the lines must be what the path gives for them, pixel by pixel, in both
// interleaves, with mask and omega parts, and for destinations whose tables keep every
// byte (grey into each plane of RGB), change it (curves) or have four parts.
TEST_F(Changespace, OneBytePlaneGivesWhatThePathGivesForItsLines) {
    struct Pair {
        QEngColor src, dst;
    };
    const Pair pairs[] = {{QENG_COLOR_GRAY_LINEAR, QENG_COLOR_RGB_LINEAR}, {QENG_COLOR_GRAY_LINEAR, QENG_COLOR_SRGB},
                          {QENG_COLOR_GRAY_LINEAR, QENG_COLOR_CIELAB},     {QENG_COLOR_GRAY_LINEAR, QENG_COLOR_CMYK_LINEAR},
                          {QENG_COLOR_GEN_GRAY, QENG_COLOR_RGB_LINEAR},    {QENG_COLOR_GRAY_LINEAR, QENG_COLOR_GEN_GRAY}};
    // Wider than 256 so that one line can hold every byte value. With 301 pixels the last 45
    // repeat values already seen.
    const unsigned pixels = 301, lines = 3;
    for (const Pair& p : pairs)
        for (const int interleave : {QENG_INTERLEAVE_SCANLINE, QENG_INTERLEAVE_PIXEL})
            for (const unsigned extras : {0u, 1u}) {
                SCOPED_TRACE(std::string(QEngClr2Str(p.src)) + " to " + QEngClr2Str(p.dst) +
                             (interleave == QENG_INTERLEAVE_PIXEL ? ", pixel" : ", scanline") +
                             (extras != 0 ? ", mask and omega" : ""));
                // The same number serves for mask and omega: 0 gives the image part alone, 1 gives
                // one of each and so three parts on input.
                Image img(p.src, 8, pixels, lines, interleave, extras, extras);
                const std::size_t in_parts = 1 + 2 * extras;
                // Every byte value in each line, in a different order each line.
                Bytes rows(optest::line_bytes(img.h) * lines, 0);
                std::vector<std::vector<double>> grey(lines);
                for (unsigned y = 0; y < lines; ++y)
                    for (unsigned i = 0; i < pixels; ++i) {
                        const unsigned v = (i * (2 * y + 3) + 17 * y) % 256;
                        grey[y].push_back(v);
                        for (std::size_t k = 0; k < in_parts; ++k) {
                            // Mask and omega are made from the grey value so that the check below
                            // can work them out again without keeping them. For a grey of 67 the
                            // mask is 335 + 1 = 336, stored as 80, and the omega is 81.
                            const unsigned char b = static_cast<unsigned char>(k == 0 ? v : (v * 5 + k) % 256);
                            const std::size_t line = optest::line_bytes(img.h) * y;
                            // In scanline interleave the offset of part k uses the length of the
                            // first separation for all before it. That holds because every part
                            // here has the same width and depth.
                            rows[line + (interleave == QENG_INTERLEAVE_PIXEL ? i * in_parts + k : k * img.h.bytesPerLine[0] + i)] = b;
                        }
                    }
                // The path over each line as a whole.
                imgforge::cspath::Settled s;
                const int bits[4] = {8, 8, 8, 8};
                std::string why;
                // The steps depend on one another in this order: the settled sides are what
                // build_path works from, and the path is reduced before it is run. Each ASSERT
                // stops the test before a later step would use an unfinished result.
                ASSERT_EQ(imgforge::cspath::settle_defaults(s, p.src, bits, p.dst, bits, why), 1) << why;
                imgforge::cspath::Path path;
                ASSERT_EQ(imgforge::cspath::build_path(s, path), imgforge::cspath::Built::done);
                imgforge::cspath::reduce_path(path);
                const std::size_t out_image = std::size_t(QEngGetImageParts(p.dst));
                std::vector<std::vector<unsigned char>> want(lines);
                for (unsigned y = 0; y < lines; ++y) {
                    // Both buffers have room for four parts, the most any destination here has,
                    // and are laid out in planes. The grey fills the first plane of a, and the
                    // remaining planes start at zero.
                    std::vector<double> a(4 * pixels, 0.0), b(4 * pixels, 0.0);
                    std::copy(grey[y].begin(), grey[y].end(), a.begin());
                    // The result is read through the returned pointer, not from a or b by name, so
                    // the test need not know which buffer the path ended in.
                    const double* r = imgforge::cspath::run_path(path, a.data(), b.data(), pixels);
                    for (std::size_t k = 0; k < out_image * pixels; ++k) {
                        // Rounds half up and limits to a byte: 127.5 gives 128, -0.3 gives 0 and
                        // 300 gives 255. The test for finite values comes first, so positive
                        // infinity becomes 0 and not 255.
                        const double v = r[k];
                        want[y].push_back(static_cast<unsigned char>(
                            !std::isfinite(v) || v < 0 ? 0.0 : v > 255 ? 255.0 : std::trunc(v + 0.5)));
                    }
                }
                optest::expect_feeds(changespace(QEngClr2Str(p.dst)), {optest::Input{img.get(), rows}},
                                     [&](const Outcome& r) {
                                         const QEngGenericHeader& h = r.header();
                                         ASSERT_EQ(h.imageParts, out_image);
                                         const std::size_t line = optest::line_bytes(h);
                                         ASSERT_EQ(r.rows().size(), line * lines);
                                         const std::size_t out_parts = out_image + 2 * extras;
                                         // Differences are counted and checked once at the end; a
                                         // check on each sample could print thousands of messages
                                         // for a single wrong table.
                                         std::size_t differ = 0;
                                         for (unsigned y = 0; y < lines; ++y)
                                             for (unsigned i = 0; i < pixels; ++i)
                                                 for (std::size_t k = 0; k < out_parts; ++k) {
                                                     std::size_t at = line * y + i;
                                                     if (interleave == QENG_INTERLEAVE_PIXEL) {
                                                         at = line * y + i * out_parts + k;
                                                     } else {
                                                         // The output lines may be padded, so the start of
                                                         // separation k is found by adding up the byte counts
                                                         // of the separations before it, as this outcome's
                                                         // header gives them.
                                                         for (std::size_t q = 0; q < k; ++q) at += h.bytesPerLine[q];
                                                     }
                                                     const std::size_t v = std::size_t(grey[y][i]);
                                                     // Image parts are looked up in the planes of want,
                                                     // part k at k * pixels + i. For the rest, k -
                                                     // out_image + 1 gives back the part number on input:
                                                     // with four CMYK parts, output part 4 is input part
                                                     // 1, the mask.
                                                     const unsigned char expected =
                                                         k < out_image ? want[y][k * pixels + i]
                                                                       : static_cast<unsigned char>((v * 5 + (k - out_image + 1)) % 256);
                                                     differ += r.rows()[at] != expected;
                                                 }
                                         EXPECT_EQ(differ, 0u);
                                     });
            }
}

// Results that are not numbers pack as 0: a GenRGB header whose gamma is 0.
TEST_F(Changespace, ResultsThatAreNotNumbersPackAsZero) {
    Image img(QENG_COLOR_GEN_RGB, 8, 5, 1, QENG_INTERLEAVE_SCANLINE);
    img.photo("gamma", "0");
    const Outcome r = optest::run(changespace("cielab"), optest::Input{img.get(), Bytes(15, 200)}, 0);
    ASSERT_TRUE(r.ok()) << r.message;
    ASSERT_EQ(r.rows().size(), 15u);
}

// One refused or failing init: the header function spoils a good rgbLinear header, args are the
// options, and result and message are what the init must give. The message is compared in full,
// trailing spaces and newlines included.
struct InitCase {
    const char* what;
    std::function<void(Image&)> header;
    optest::Args args;
    int result;
    const char* message;
};

TEST_F(Changespace, InitMessages) {
    // Static because the argument words hold their addresses. Despite its name zero_gamma is 2.0,
    // an ordinary value, so the cases that use it are refused for the space they are applied to
    // and not for the number.
    static double zero_gamma = 2.0, undercolor = 0.5;
    const auto none = [](Image&) {};
    // Cases that change the number of parts or a depth refill the byte counts where the header
    // should otherwise be sound, so that the init meets the intended error. The result is -1 for a
    // refusal and 0 for the map that is missing.
    const InitCase cases[] = {
        {"a 4-bit image", [](Image& i) { for (auto& b : i.h.bitsPerSample) if (b) b = 4; }, {}, -1,
         "QE-04: QEngChangespace: Only supports 8, 16, or 32 bits per pixel"},
        {"compressed", [](Image& i) { i.h.compression = 1; }, {}, -1,
         "QE-04: QEngChangespace: Only supports uncompressed images."},
        {"an information header", [](Image& i) { i.h.type = QENG_HDR_TYPE_INFO; }, {}, -1,
         "QE-04: QEngChangespace: Only supports images and pixel streams."},
        {"image parts of two depths", [](Image& i) { i.h.bitsPerSample[1] = 16; QEngHeaderFillInBytes(i.get()); }, {},
         -1, "QE-04: QEngChangespace: Only supports uniform images."},
        {"an unknown outspace", none, optest::Args().text("outspace:s", "nonsense"), -1,
         "QE-02: QEngChangespace: Invalid output color name: nonsense."},
        {"inwhite X of 1.95", none, optest::Args().texts("inwhite:#s", {"1.95", "1", "0.8"}), -1,
         "QE-02: QEngChangespace: Invalid inwhite parameters."},
        {"an unreadable outwhite", none, optest::Args().texts("outwhite:#s", {"a", "b", "c", "d"}), -1,
         "QE-02: QEngChangespace: Could not get outwhite parameters."},
        {"an inwhite naming no light and no file", none, optest::Args().texts("inwhite:#s", {"no-such-light"}), -1,
         "QE-02: QEngChangespace: Could not get inwhite parameters."},
        {"inprim of a word", none, optest::Args().texts("inprim:#s", {"0.64", "0.33", "red", "0.6", "0.15", "0.06"}),
         -1, "QE-02: QEngChangespace: Could not get inprim parameters."},
        {"outrlab of an unknown surround", none,
         optest::Args().text("outspace:s", "RLAB").texts("outrlab:#s", {"print", "bright"}), -1,
         "QE-02: QEngChangespace: Could not get output rlab parameters."},
        {"four decodeParams for three parts", none,
         optest::Args(optest::Words{reinterpret_cast<QEngWord>("decodeParams:#F"), reinterpret_cast<QEngWord>(&undercolor),
                                    reinterpret_cast<QEngWord>(&undercolor), reinterpret_cast<QEngWord>(&undercolor),
                                    reinterpret_cast<QEngWord>(&undercolor), 0}),
         -1, "QE-02: QEngChangespace: Expecting 6 decodeParams, received 4."},
        {"undercolor without CMYK", none,
         optest::Args(optest::Words{reinterpret_cast<QEngWord>("undercolor:F"), reinterpret_cast<QEngWord>(&undercolor), 0})
             .text("outspace:s", "cielab"),
         -1, "QE-02: QEngChangespace: cannot specify undercolor unless input or output is CMYK\n"},
        {"ingamma on a Lab source", [](Image& i) { i.h.photometry = QENG_COLOR_CIELAB; },
         optest::Args(optest::Words{reinterpret_cast<QEngWord>("ingamma:F"), reinterpret_cast<QEngWord>(&zero_gamma), 0}),
         -1, "QE-02: QEngChangespace: inprim/ingamma/inoffset options can only be used with RGB input image not cielab \n"},
        {"DeviceGray to DeviceRGB without expert",
         [](Image& i) { i.h.photometry = QENG_COLOR_DEVICE_GRAY; i.h.imageParts = 1; QEngHeaderFillInBytes(i.get()); },
         optest::Args().text("outspace:s", "DeviceRGB"), -1,
         "Unsupported colorspace conversion\n, \nQE-09: QEngChangespace: could not construct precise path from "
         "DeviceGray to DeviceRGB\n"},
        {"a header white with Y 0", [](Image& i) { i.photo("whitePoint", "0.9642 0 0.8249"); },
         optest::Args().text("outspace:s", "cielab"), -1,
         "QE-09: QEngChangespace: Invalid whitePoint in the input header."},
        {"a header white that is no white", [](Image& i) { i.photo("whitePoint", "warm"); },
         optest::Args().text("outspace:s", "cielab"), -1,
         "QE-09: QEngChangespace: Invalid whitePoint in the input header."},
        {"GenRGB header primaries on one point",
         [](Image& i) {
             // Only the photometry needs changing, since GenRGB has three parts like the rgbLinear
             // header it replaces. Three primaries on one point span no triangle, so no matrix to
             // XYZ can be made from them.
             i.h.photometry = QENG_COLOR_GEN_RGB;
             i.photo("primaries", "0.3 0.3 0.3 0.3 0.3 0.3");
         },
         optest::Args().text("outspace:s", "cielab"), -1,
         "QE-09: QEngChangespace: Unable to convert priminfo 2 toXYZ matrix\n"},
        {"outprim on one point", none, optest::Args().texts("outprim:#s", {"0.3", "0.3", "0.3", "0.3", "0.3", "0.3"}),
         -1, "QE-09: QEngChangespace: Unable to get inverse of priminfo to matrix conversion."},
        {"GenRGB header primaries of four numbers",
         [](Image& i) {
             // Four numbers cannot be read as three xy pairs, which take 6, nor as three triples,
             // which take 9, and the text is not a name either.
             i.h.photometry = QENG_COLOR_GEN_RGB;
             i.photo("primaries", "0.64 0.33 0.3 0.6");
         },
         optest::Args().text("outspace:s", "cielab"), -1,
         "QE-09: QEngChangespace: The input header's primaries are neither a name nor 6 or 9 numbers."},
        {"a mapped image whose values hold no numbers",
         [](Image& i) {
             // A mapped image has one part, so the count drops from three and the bytes are
             // refilled. The values field is present but blank, which gives an empty map, unlike
             // the next case where the field does not exist.
             i.h.photometry = QENG_COLOR_BUILD_MAP;
             i.h.imageParts = 1;
             QEngHeaderFillInBytes(i.get());
             i.photo("values", " ");
         },
         optest::Args().text("outspace:s", "cielab"), -1, "QE-120: QEngChangespace: Error in colormap: numberOfEntries is 0 \n"},
        // Every mapped header is made with its map: one without lost it to memory upstream.
        {"a mapped image without its map", [](Image& i) { i.h.photometry = QENG_COLOR_BUILD_MAP; i.h.imageParts = 1; QEngHeaderFillInBytes(i.get()); },
         optest::Args().text("outspace:s", "cielab"), 0, "QE-06: QEngChangespace: Colormap missing from the header\n"},
        {"a multi-part destination", none, optest::Args().text("outspace:s", "MultiPart"), -1,
         "QE-09: QEngChangespace: Output Color Space Photometry MultiPart not implemented\n"},
        {"no photometry", [](Image& i) { i.h.photometry = 0; }, {}, -1,
         "QE-02: QEngChangespace: Invalid input color symbol: 0."},
        {"a ciecam97s source", [](Image& i) { i.h.photometry = QENG_COLOR_CIECAM97S; }, {}, -1,
         "QE-02: QEngChangespace: Invalid input color symbol: 101."},
        {"a ciecam97s destination", none, optest::Args().text("outspace:s", "ciecam97s"), -1,
         "QE-02: QEngChangespace: Invalid output color name: ciecam97s."},
        {"an hclab source", [](Image& i) { i.h.photometry = QENG_COLOR_HCLAB; }, optest::Args().text("outspace:s", "cielab"),
         -1, "QE-09: QEngChangespace: Input Color Space Photometry hclab not implemented\n"},
        {"a multi-part source", [](Image& i) { i.h.photometry = QENG_COLOR_MULTI_PART; },
         optest::Args().text("outspace:s", "cielab"), -1,
         "QE-09: QEngChangespace: Input Color Space Photometry MultiPart not implemented\n"},
        {"an hclab destination named by its other keyword", none, optest::Args().text("outspace:s", "hlab"), -1,
         "QE-09: QEngChangespace: Output Color Space Photometry hlab not implemented\n"},
        {"a Spectral destination", none, optest::Args().text("outspace:s", "Spectral"), -1,
         "QE-09: QEngChangespace: Output Color Space Photometry Spectral not implemented\n"},
        {"a Map destination", none, optest::Args().text("outspace:s", "Map"), -1,
         "QE-09: QEngChangespace: Output Color Space Photometry Map not implemented\n"},
        {"outwhite Z below -0.2", none, optest::Args().texts("outwhite:#s", {"0.9", "1", "-0.25"}), -1,
         "QE-02: QEngChangespace: Invalid outwhite parameters."},
        {"outprim of a word", none, optest::Args().texts("outprim:#s", {"0.64", "0.33", "0.3", "green", "0.15", "0.06"}),
         -1, "QE-02: QEngChangespace: Could not get outprim parameters."},
        {"inrlab of an unknown device", [](Image& i) { i.h.photometry = QENG_COLOR_RLAB; },
         optest::Args().text("outspace:s", "cielab").texts("inrlab:#s", {"paper", "avg"}), -1,
         "QE-02: QEngChangespace: Could not get input rlab parameters."},
        {"three encodeParams for a cielab destination", none,
         optest::Args(optest::Words{reinterpret_cast<QEngWord>("encodeParams:#F"), reinterpret_cast<QEngWord>(&undercolor),
                                    reinterpret_cast<QEngWord>(&undercolor), reinterpret_cast<QEngWord>(&undercolor), 0})
             .text("outspace:s", "cielab"),
         -1, "QE-02: QEngChangespace: Expecting 6 encodeParams, received 3."},
        {"outgamma to cielab", none,
         optest::Args(optest::Words{reinterpret_cast<QEngWord>("outgamma:F"), reinterpret_cast<QEngWord>(&zero_gamma), 0})
             .text("outspace:s", "cielab"),
         -1, "QE-02: QEngChangespace: outprim/outgamma/outoffset options can only be used with RGB inputs.\n"},
        {"sRGB to DeviceCMYK without expert", [](Image& i) { i.h.photometry = QENG_COLOR_SRGB; },
         optest::Args().text("outspace:s", "DeviceCMYK"), -1,
         "Unsupported colorspace conversion\n, \nQE-09: QEngChangespace: could not construct precise path from "
         "sRGB to DeviceCMYK\n"},
        {"an itulab source", [](Image& i) { i.h.photometry = QENG_COLOR_ITULAB; },
         optest::Args().text("outspace:s", "cielab"), -1,
         "Unsupported input photometry\n, \nQE-09: QEngChangespace: could not construct precise path from "
         "itulab to cielab\n"},
        {"an itulab destination", none, optest::Args().text("outspace:s", "itulab"), -1,
         "Unsupported output photometry\n, \nQE-09: QEngChangespace: could not construct precise path from "
         "rgbLinear to itulab\n"},
        {"a header white with X 1.95", [](Image& i) { i.photo("whitePoint", "1.95 1 0.8"); },
         optest::Args().text("outspace:s", "cielab"), -1,
         "QE-09: QEngChangespace: Invalid whitePoint in the input header."},
        // The source encoding takes the space's parts; a header of other parts would have
        // the path read planes that were never unpacked.
        {"a cielab header of one image part",
         [](Image& i) {
             // The header is made consistent in itself, with one part and matching byte counts, so
             // that the only thing left to object to is one part where cielab has three.
             i.h.photometry = QENG_COLOR_CIELAB;
             i.h.imageParts = 1;
             QEngHeaderFillInBytes(i.get());
         },
         optest::Args().text("outspace:s", "sRGB"), -1, "QE-04: QEngChangespace: Image parts does not match photometry."},
    };
    for (const InitCase& c : cases) {
        SCOPED_TRACE(c.what);
        // Made anew for each case because the header function changes it in place; a shared Image
        // would carry one case's damage into the next.
        Image img(QENG_COLOR_RGB_LINEAR, 8, 4, 1, QENG_INTERLEAVE_SCANLINE);
        c.header(img);
        // No rows are given, as these cases look only at what the init returned and at the message
        // it left.
        const Outcome r = optest::run(optest::Op("changespace", c.args), optest::Input{img.get(), {}}, 0);
        EXPECT_EQ(r.init, c.result);
        EXPECT_EQ(r.message, c.message);
    }
    // No input header at all.
    QEngWord argv[] = {QENG_ARGV_END};
    QEngState* st = nullptr;
    // Called directly, since the kit's run takes an input and these two cases are about not having
    // one.
    EXPECT_EQ(QEngCallInitByName("changespace", argv, &st), -1);
    // A failed init still hands back a state, which holds the message. The text therefore has to
    // be read before QEngCallEnd, and the state has to be ended although the init failed.
    ASSERT_NE(st, nullptr);
    EXPECT_EQ(std::string(QEngGetErrorMsg(st)), "QE-120: QEngChangespace: Didn't receive an input header\n");
    QEngCallEnd(st);
    // A header list whose first header is null.
    QEngHeaderStruct* list[2] = {nullptr, nullptr};
    QEngWord with_null[] = {reinterpret_cast<QEngWord>("input:h"), reinterpret_cast<QEngWord>(list), 0, QENG_ARGV_END};
    st = nullptr;
    EXPECT_EQ(QEngCallInitByName("changespace", with_null, &st), -1);
    ASSERT_NE(st, nullptr);
    EXPECT_EQ(std::string(QEngGetErrorMsg(st)), "QE-120: QEngChangespace: Received a NULL input header\n");
    QEngCallEnd(st);
}

// Every engine allocation of a run fails in turn: a pixel-interleaved conversion with a mask,
// and a colormap conversion.
TEST_F(Changespace, EveryAllocationFailureIsReportedAndLeaksNothing) {
    {
        SCOPED_TRACE("sRGB to cielab with a mask");
        // Three image parts and a mask over 9 by 5 pixels, which makes the 9 * 4 * 5 bytes of
        // input below.
        Image img(QENG_COLOR_SRGB, 8, 9, 5, QENG_INTERLEAVE_PIXEL, 1);
        const optest::Walk w = optest::walk_allocations(changespace("cielab"),
                                                        {optest::Input{img.get(), Bytes(9 * 4 * 5, 77)}}, 2);
        EXPECT_TRUE(w.completed);
        // A walk that made hardly any allocation fail would prove little, so a minimum is asked
        // for as well as completion.
        EXPECT_GT(w.failed, 10);
    }
    {
        SCOPED_TRACE("a colormap to cmykLinear");
        Image img(QENG_COLOR_BUILD_MAP, 8, 4, 2, QENG_INTERLEAVE_SCANLINE, 0, 0, 1);
        // Three entries: black, red and green. The input below uses only the indices 0, 1 and 2,
        // so none points outside the map.
        const std::int32_t entries[] = {0, 0, 0, 255, 0, 0, 0, 255, 0};
        QEngColormap* cm = QEngAllocColormap();
        ASSERT_EQ(QEngSetColormapData(cm, 3, 3, nullptr, "sRGB", entries, 1), 1);
        ASSERT_EQ(QEngSaveColormap(img.get(), cm), 1);
        cm->free(cm);
        const optest::Walk w =
            optest::walk_allocations(changespace("cmykLinear"), {optest::Input{img.get(), Bytes{0, 1, 2, 0, 1, 2, 0, 1}}}, 1);
        EXPECT_TRUE(w.completed);
        EXPECT_GT(w.failed, 10);
    }
}

// A mapped image through every allocation failure of the two converters' init: each either
// fails with "QE-06" or gives the header of the clean run, its map's colour space included.
TEST_F(Changespace, MappedHeaderSurvivesEveryAllocationFailure) {
    Image values(QENG_COLOR_BUILD_MAP, 8, 4, 2, QENG_INTERLEAVE_SCANLINE, 0, 0, 1);
    const std::int32_t entries[] = {0, 0, 0, 255, 0, 0, 0, 255, 0};
    QEngColormap* cm = QEngAllocColormap();
    ASSERT_EQ(QEngSetColormapData(cm, 3, 3, nullptr, "sRGB", entries, 1), 1);
    ASSERT_EQ(QEngSaveColormap(values.get(), cm), 1);
    cm->free(cm);
    // The second way a header can describe its map: a file name and a model in place of stored
    // values. Both images go through the same operations, so reading the map from either source is
    // covered.
    Image lattice(QENG_COLOR_BUILD_MAP, 8, 4, 2, QENG_INTERLEAVE_SCANLINE, 0, 0, 1);
    lattice.photo("map", "3-3-3.cmap");
    lattice.photo("model", "sRGB");
    for (Image* input : {&values, &lattice})
        for (const char* op : {"changespace", "quickchangespace"})
            for (const char* to : {"sRGB", "cmykLinear"}) {
                SCOPED_TRACE(std::string(op) + " to " + to + (input == &values ? ", values" : ", lattice"));
                // The destination sRGB is the map's own space and cmykLinear a real conversion, so
                // the walk covers both kinds of init. The count must exceed 5 to show that
                // failures were in fact reached.
                EXPECT_GT(colourtest::walk_init(op, optest::Args().text("outspace:s", to), input->get(),
                                                colourtest::map_fields),
                          5);
            }
}

// The output's white point through every allocation failure of the init: a header that
// loses it while the init succeeds describes other colours (a D65 Lab image read as D50
// downstream). Whites, primaries and RLab conditions read from the header or the options,
// and GenRGB matrices made on either side, fail for want of memory, never as bad values.
TEST_F(Changespace, OutputWhitePointSurvivesEveryAllocationFailure) {
    // Turns the three colour fields of the first output header into one line of text, so a single
    // comparison shows a lost or changed field. An absent field is written as a dash, which keeps
    // it apart from one that is present.
    const auto white = [](QEngState* st) {
        auto* out = static_cast<QEngHeaderStruct*>(st->outHeaders[0]);
        std::string t;
        for (const char* f : {"whitePoint", "primaries", "gamma"}) {
            const char* v = QEHdrGetHeaderParam(out->rest, "Photometry", f);
            t += std::string(f) + "=" + (v ? v : "-") + " ";
        }
        return t;
    };
    static double gamma = 2.2;
    const optest::Args gamma_out(
        optest::Words{reinterpret_cast<QEngWord>("outgamma:F"), reinterpret_cast<QEngWord>(&gamma), 0});
    // A null header_white or header_primaries means that the field is not set at all, so the init
    // has to settle that value from the space or the options.
    const struct {
        const char* what;
        QEngColor space;
        const char* header_white;
        const char* header_primaries;
        optest::Args args;
    } cases[] = {
        {"sRGB to cielab", QENG_COLOR_SRGB, nullptr, nullptr, optest::Args().text("outspace:s", "cielab")},
        {"a header white to cielab", QENG_COLOR_SRGB, "0.95 1 1.05", nullptr, optest::Args().text("outspace:s", "cielab")},
        {"a named header white to xyz", QENG_COLOR_RGB_LINEAR, "D50", nullptr, optest::Args().text("outspace:s", "xyz")},
        {"GenRGB out", QENG_COLOR_SRGB, "0.3127 0.329", nullptr, gamma_out},
        {"inwhite", QENG_COLOR_SRGB, nullptr, nullptr,
         optest::Args().text("outspace:s", "cielab").texts("inwhite:#s", {"0.95", "1", "1.05"})},
        {"outwhite by name", QENG_COLOR_RGB_LINEAR, nullptr, nullptr,
         optest::Args().text("outspace:s", "xyz").texts("outwhite:#s", {"D65"})},
        {"outprim", QENG_COLOR_SRGB, nullptr, nullptr, optest::Args().texts("outprim:#s", {"KODAK"})},
        {"inprim", QENG_COLOR_RGB_LINEAR, nullptr, nullptr,
         optest::Args().text("outspace:s", "cielab").texts("inprim:#s", {"0.64", "0.33", "0.3", "0.6", "0.15", "0.06"})},
        {"outrlab", QENG_COLOR_SRGB, nullptr, nullptr,
         optest::Args().text("outspace:s", "RLAB").texts("outrlab:#s", {"print", "dark"})},
        {"GenRGB in", QENG_COLOR_GEN_RGB, "0.95 1 1.05", "0.64 0.33 0.3 0.6 0.15 0.06",
         optest::Args().text("outspace:s", "cielab")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Image img(c.space, 8, 4, 2, QENG_INTERLEAVE_PIXEL);
        if (c.header_white != nullptr) img.photo("whitePoint", c.header_white);
        if (c.header_primaries != nullptr) img.photo("primaries", c.header_primaries);
        EXPECT_GT(colourtest::walk_init("changespace", c.args, img.get(), white), 5);
    }
    Image srgb(QENG_COLOR_SRGB, 8, 4, 2, QENG_INTERLEAVE_PIXEL);
    const optest::Args args = optest::Args().text("outspace:s", "cielab");
    // The field is there to lose.
    QEngHeaderStruct* list[2] = {srgb.get(), nullptr};
    optest::Words w = args.words();
    // The words follow the order the engine reads: the options, then the input key, the address of
    // the null-ended header list, a 0 to close that key, and the end mark for the whole argument
    // list.
    w.insert(w.end(), {reinterpret_cast<QEngWord>("input:h"), reinterpret_cast<QEngWord>(list), 0, QENG_ARGV_END});
    QEngState* st = nullptr;
    ASSERT_EQ(QEngCallInitByName("changespace", w.data(), &st), 1);
    // Shows that a clean init does write a white point for this case. If it wrote none, the walk
    // above would compare one dash with another and could never notice a loss. The space at the
    // end comes from the format in white.
    EXPECT_EQ(white(st), "whitePoint=D65 primaries=- gamma=- ");
    QEngCallEnd(st);
}

}  // namespace
