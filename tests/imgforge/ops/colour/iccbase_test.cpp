// iccbase against Little CMS's own tools: tificc on the same TIFF with the same profiles
// (two-profile chains, 8 and 16 bits, both interleaves, the precalculation modes and the
// intents), transicc for one-profile chains into the connection space and for Lab input;
// then recognition, pass-through, mapped images and the refusals.
#include <gtest/gtest.h>

#include <lcms2.h>

#include <deque>
#include <sstream>
#include <string>
#include <vector>

#include "colour_runner.h"
#include "qeng_color.h"
#include "qeng_colormap.h"
#include "qeng_hdr.h"

namespace {

using namespace colourtest;

// The paths below are built from this one, and globals in one source file are initialised from top
// to bottom, so it must come first.
const std::string icc = "/usr/share/color/icc/";
const std::string srgb = icc + "sRGB.icc";
const std::string cmyk = icc + "ghostscript/default_cmyk.icc";
const std::string gray = icc + "ghostscript/sgray.icc";

// Each test gets a directory of its own with a base picture in it, and helpers that call the
// command line tools and read back what they print.
class IccBase : public optest::EngineTest {
protected:
    // A fatal failure here keeps the test body from running, so a missing tool or profile is
    // reported by name and not as a wrong conversion.
    void SetUp() override {
        optest::EngineTest::SetUp();
        for (const char* tool : {"convert", "tiffcp", "tificc", "transicc"})
            ASSERT_TRUE(testsupport::have_tool(tool)) << testsupport::missing_judge(tool);
        for (const std::string& p : {srgb, cmyk, gray})
            ASSERT_TRUE(std::filesystem::exists(p)) << p << " (icc-profiles-free, libgs-common)";
        // The fixed seed makes the random plasma picture the same on every run. It is 40 by 30
        // pixels at 8 bits, and the TIFFs of the tests are derived from it.
        ASSERT_EQ(testsupport::run("convert -seed 3 -size 40x30 plasma: -depth 8 " + at("base.ppm")), 0);
    }
    // Only joins the path; it neither creates the file nor checks that it exists.
    std::string at(const std::string& name) const { return (dir_ / name).string(); }
    // Runs a shell command after putting the base picture's path for $B and the new file's path
    // for $F, and returns the latter. The loops replace every occurrence and end because the paths
    // do not contain the placeholders. A failing command is recorded but the path is still
    // returned, so later steps report as well.
    std::string make(const std::string& name, std::string command) {
        const std::string f = at(name);
        for (std::string::size_type p; (p = command.find("$B")) != std::string::npos;) command.replace(p, 2, at("base.ppm"));
        for (std::string::size_type p; (p = command.find("$F")) != std::string::npos;) command.replace(p, 2, f);
        EXPECT_EQ(testsupport::run(command), 0) << command;
        return f;
    }
    // transicc over the samples (scaled to its units by scale_in), results scaled back.
    std::vector<int> transicc(const std::string& args, const std::vector<int>& in, const std::vector<double>& scale_in,
                              const std::vector<double>& offset_in, const std::vector<double>& scale_out,
                              const std::vector<double>& offset_out) {
        std::ostringstream text;
        // The number of input channels is the length of scale_in, and the output channels follow
        // scale_out in the same way, so each offset list must be as long as its scale list.
        const std::size_t channels = scale_in.size();
        // Writes one pixel per line, the newline following its last channel. An 8-bit Lab pixel
        // 255, 128, 128 with scales 100/255, 1, 1 and offsets 0, -128, -128 becomes "100 0 0".
        for (std::size_t i = 0; i < in.size(); ++i)
            text << (in[i] * scale_in[i % channels] + offset_in[i % channels]) << ((i + 1) % channels == 0 ? "\n" : " ");
        const std::string input = at("transicc.in");
        const std::string s = text.str();
        testsupport::write_file(input, Bytes(s.begin(), s.end()));
        std::string out;
        // The terse mode -n leaves bare numbers in the output, which the parsing below depends on.
        // Error text is discarded so that it cannot mix with them.
        EXPECT_EQ(testsupport::run("transicc -n " + args + " < " + input + " 2>/dev/null", &out), 0);
        std::istringstream values(out);
        std::vector<int> result;
        double v = 0;
        // Reading stops at the first word that is not a number, so unexpected output gives a
        // shorter list. For Lab scaled by 2.55, 1, 1 with offsets 0, 128, 128, an L of 60 becomes
        // 153 and an a of -28 becomes 100.
        for (std::size_t k = 0; values >> v; ++k) {
            const std::size_t c = k % scale_out.size();
            result.push_back(static_cast<int>(std::lround(v * scale_out[c] + offset_out[c])));
        }
        return result;
    }
    testsupport::TempDir dir_;
};

Words files(const std::vector<std::string>& names) {
    // A deque does not move its elements when it grows at the end, so pointers handed out earlier
    // stay valid. In a vector, growth would move short strings and their characters with them.
    // Being static, it also outlives the test that uses the words.
    static std::deque<std::string> kept;  // the words point at these
    Words out{w("iccfile:#s")};
    for (const std::string& n : names) out.push_back(w(kept.emplace_back(n).c_str()));
    // Two zeros close the argument, as in the lists written out by hand further down. Because each
    // argument is closed by itself, lists can be joined with +.
    out.push_back(0);
    out.push_back(0);
    return out;
}
// A flag is an argument without values, so only its name is passed.
Words flag(const char* spec) { return entry(spec, {}); }

// Pairs the operation's arguments with the tificc options that must give the same picture. The
// profiles are shared by both sides; the extra arguments and the options have to be kept in step
// by hand.
struct TificcCase {
    const char* source;  // a file made below; tificc reads the contiguous twin of a planar one
    std::vector<std::string> profiles;
    Words extra;
    const char* tificc;  // tificc's options for the same conversion
    int photometry;
};

TEST_F(IccBase, ConvertsAsTificc) {
    // The order of these commands matters: the CMYK files are converted from rgb8.tif, and
    // cmyk16sep.tif is a rearranged cmyk16.tif.
    make("rgb8.tif", "convert $B -compress none $F");
    make("rgb8sep.tif", "convert $B -interlace Plane -compress none $F");
    make("rgb16.tif", "convert $B -depth 16 -compress none $F");
    make("rgb16sep.tif", "convert $B -depth 16 -interlace Plane -compress none $F");
    make("cmyk8.tif", "tificc -n -o" + cmyk + " " + at("rgb8.tif") + " $F");
    // The source has 8 bits, but -w16 makes tificc write 16, so this file has real 16-bit samples
    // to convert back.
    make("cmyk16.tif", "tificc -n -w16 -o" + cmyk + " " + at("rgb8.tif") + " $F");
    make("cmyk16sep.tif", "convert " + at("cmyk16.tif") + " -interlace Plane $F");
    make("gray8.tif", "convert $B -colorspace Gray -depth 8 -compress none $F");
    // In tificc's terms "precise:" is -c0, no precalculation, and "fast:" is -c3, the low
    // resolution one. The row with both flags expects -c0, so "precise:" must win. Intents map to
    // -t0 to -t3, and their names count in either case.
    const TificcCase cases[] = {
        {"rgb8", {srgb, cmyk}, {}, "", QENG_COLOR_DEVICE_CMYK},
        {"rgb8sep", {srgb, cmyk}, {}, "", QENG_COLOR_DEVICE_CMYK},
        {"rgb16", {srgb, cmyk}, {}, "", QENG_COLOR_DEVICE_CMYK},
        {"rgb16sep", {srgb, cmyk}, {}, "", QENG_COLOR_DEVICE_CMYK},
        {"rgb8", {srgb, cmyk}, flag("precise:"), "-c0", QENG_COLOR_DEVICE_CMYK},
        {"rgb8", {srgb, cmyk}, flag("fast:"), "-c3", QENG_COLOR_DEVICE_CMYK},
        {"rgb8sep", {srgb, cmyk}, flag("precise:") + flag("fast:"), "-c0", QENG_COLOR_DEVICE_CMYK},
        {"rgb8", {srgb, cmyk}, entry("intent:s", {"relc"}), "-t1", QENG_COLOR_DEVICE_CMYK},
        {"rgb8", {srgb, cmyk}, entry("intent:s", {"SAT"}), "-t2", QENG_COLOR_DEVICE_CMYK},
        {"rgb8", {srgb, cmyk}, entry("intent:s", {"absc"}), "-t3", QENG_COLOR_DEVICE_CMYK},
        {"rgb16", {srgb, cmyk}, entry("intent:s", {"percp"}), "-t0", QENG_COLOR_DEVICE_CMYK},
        {"cmyk8", {cmyk, srgb}, {}, "", QENG_COLOR_DEVICE_RGB},
        {"cmyk16sep", {cmyk, srgb}, {}, "", QENG_COLOR_DEVICE_RGB},
        {"gray8", {gray}, flag("nopcs:"), "", QENG_COLOR_SRGB},
    };
    for (const TificcCase& k : cases) {
        std::string name = k.source;
        const std::string src = at(name + ".tif");
        // The operation reads the planar file while tificc reads its contiguous twin: "rgb8sep"
        // loses its last three letters and becomes rgb8.tif. Both hold the same samples.
        if (name.size() > 3 && name.compare(name.size() - 3, 3, "sep") == 0) name.resize(name.size() - 3);
        const std::string twin = at(name + ".tif");
        // With a single profile tificc is sent to its built-in sRGB, which is where "nopcs:" makes
        // the operation end.
        const std::string opts = k.profiles.size() == 2 ? "-i" + k.profiles[0] + " -o" + k.profiles[1]
                                                        : "-i" + k.profiles[0] + " -o*sRGB";
        SCOPED_TRACE(std::string(k.source) + " " + opts + " " + k.tificc);
        // -n: the profiles given, not one tificc would make from the file's colorimetry tags.
        const std::string judged = at("judged.tif");
        ASSERT_EQ(testsupport::run("tificc -n " + opts + " " + k.tificc + " " + twin + " " + judged), 0);
        const Tif in(src), want(judged);
        ASSERT_TRUE(in.ok() && want.ok());
        const optest::OpResult r = run_over("iccbase", files(k.profiles) + k.extra, in);
        ASSERT_EQ(r.init, 1) << r.message;
        ASSERT_EQ(r.process, 1) << r.message;
        EXPECT_EQ(r.header.photometry, k.photometry);
        // The operation keeps the layout of its input, while the depth below is compared with
        // tificc's result. A planar case therefore compares planar rows with a contiguous file,
        // and samples() brings both into one order.
        EXPECT_EQ(r.header.interleave, in.header()->interleave);
        EXPECT_EQ(r.header.bitsPerSample[0], want.header()->bitsPerSample[0]);
        const unsigned n = want.header()->imageParts;
        ASSERT_EQ(r.header.imageParts, n);
        const int d = max_difference(samples(r.header, r.out, 0, n), samples(*want.header(), want.bytes, 0, n));
        // A negative difference is a failure too, so the upper limit alone is not enough. Up to
        // one count of rounding is accepted.
        EXPECT_GE(d, 0);
        EXPECT_LE(d, 1);
    }
}

// Reads the raster's rows in pixel order whichever interleave they have, as transicc needs the
// channels of one pixel together.
std::vector<int> pixel_major(const Raster& r, const Bytes& data, unsigned first, unsigned count) {
    return samples(r.h, data, first, count);
}

// One profile on a device image ends in its connection space (8-bit cielab, 16-bit
// iccxyz) as transicc computes it; the mask is carried along, widened by 257.
TEST_F(IccBase, OneProfileEndsInItsConnectionSpace) {
    for (int interleave : {QENG_INTERLEAVE_PIXEL, QENG_INTERLEAVE_SCANLINE}) {
        SCOPED_TRACE(interleave);
        // The fourth part is a mask. It is left out of what transicc gets and checked on its own
        // at the end of the loop.
        Raster rgb(QENG_COLOR_DEVICE_RGB, 8, 3, 1, interleave);
        const Bytes data = noise(line_bytes(*rgb.get()) * 30, 7);
        const auto r = optest::run_op("iccbase", files({srgb}) + flag("precise:"), rgb.get(), data, line_bytes(*rgb.get()), 4);
        ASSERT_EQ(r.init, 1) << r.message;
        ASSERT_EQ(r.process, 1) << r.message;
        EXPECT_EQ(r.header.photometry, QENG_COLOR_ICC_XYZ);
        EXPECT_EQ(r.header.bitsPerSample[0], 16u);
        // transicc prints XYZ with white near 100, while the 16-bit ICC encoding stores 1.0 as
        // 32768. One printed unit is therefore 327.68 counts, and 100 becomes 32768.
        const double to16 = 32768.0 / 100.0;
        const auto want = transicc("-i" + srgb + " -o*XYZ", pixel_major(rgb, data, 0, 3), {1, 1, 1}, {0, 0, 0},
                                   {to16, to16, to16}, {0, 0, 0});
        // Two counts out of 65535 are allowed, as the printed values carry a limited number of
        // decimals.
        EXPECT_LE(max_difference(samples(r.header, r.out, 0, 3), want), 2);
        std::vector<int> mask = pixel_major(rgb, data, 3, 1);
        const unsigned widen = interleave == QENG_INTERLEAVE_PIXEL ? 257 : 1;  // a mask plane keeps its depth
        for (int& m : mask) m *= static_cast<int>(widen);
        EXPECT_EQ(samples(r.header, r.out, 3, 1), mask);
    }
    // A CMYK profile on its own takes the other branch: its connection space is Lab, so the result
    // stays at 8 bits.
    Raster ink(QENG_COLOR_DEVICE_CMYK, 8, 4, 0, QENG_INTERLEAVE_PIXEL);
    const Bytes data = noise(line_bytes(*ink.get()) * 30, 9);
    const auto r = optest::run_op("iccbase", files({cmyk}) + flag("precise:"), ink.get(), data, line_bytes(*ink.get()), 0);
    // transicc takes ink as a percentage, so a full 255 is sent as 100.
    const double pct = 100.0 / 255;
    ASSERT_EQ(r.init, 1) << r.message;
    EXPECT_EQ(r.header.photometry, QENG_COLOR_CIELAB);
    EXPECT_EQ(r.header.bitsPerSample[0], 8u);
    // Turns printed Lab into 8-bit codes: L runs from 0 to 100 and is scaled by 2.55, and a and b
    // are shifted by 128. Neutral white, 100, 0, 0, becomes 255, 128, 128.
    const auto want = transicc("-i" + cmyk + " -o*Lab", pixel_major(ink, data, 0, 4), {pct, pct, pct, pct},
                               {0, 0, 0, 0}, {2.55, 1, 1}, {0, 128, 128});
    EXPECT_LE(max_difference(samples(r.header, r.out, 0, 3), want), 1);
}

// A cielab image and a printer profile: a Lab profile of the image's white comes first.
TEST_F(IccBase, LabIntoAPrinterProfile) {
    // Random bytes cover Lab values far outside what a printer can reach, so the comparison
    // includes how the profile maps such colours.
    Raster lab(QENG_COLOR_CIELAB, 8, 3, 0, QENG_INTERLEAVE_PIXEL);
    const Bytes data = noise(line_bytes(*lab.get()) * 30, 3);
    const auto r = optest::run_op("iccbase", files({cmyk}) + flag("precise:"), lab.get(), data, line_bytes(*lab.get()), 5);
    ASSERT_EQ(r.init, 1) << r.message;
    ASSERT_EQ(r.process, 1) << r.message;
    EXPECT_EQ(r.header.photometry, QENG_COLOR_DEVICE_CMYK);
    // 8-bit ICC Lab: L over 0..255, a and b offset by 128.
    const auto want = transicc("-i*Lab -o" + cmyk, pixel_major(lab, data, 0, 3), {100.0 / 255, 1, 1}, {0, -128, -128},
                               {2.55, 2.55, 2.55, 2.55}, {0, 0, 0, 0});
    // The CMYK percentages were scaled back by 2.55, so the limit of 1 is one 8-bit count.
    EXPECT_LE(max_difference(samples(r.header, r.out, 0, 4), want), 1);
}

// Three profiles on a device image end in the third's connection space; "nopcs:" in sRGB.
TEST_F(IccBase, ChainsEndWhereTheirCountSays) {
    Raster rgb(QENG_COLOR_DEVICE_RGB, 8, 3, 0, QENG_INTERLEAVE_PIXEL);
    const Bytes data = noise(line_bytes(*rgb.get()) * 30, 5);
    // One or three profiles leave the image in a connection space: 16 bits for the XYZ profile, 8
    // bits for the Lab one. The lone CMYK profile above is labelled CIELAB, but the three-profile
    // chain ending in Lab is expected as MULTI_PART. With "nopcs:" either count ends in 8-bit
    // sRGB.
    struct Case {
        std::vector<std::string> profiles;
        Words extra;
        int photometry;
        unsigned parts, bits;
    } cases[] = {
        {{srgb, srgb, srgb}, {}, QENG_COLOR_ICC_XYZ, 3, 16},
        {{srgb, cmyk, cmyk}, {}, QENG_COLOR_MULTI_PART, 3, 8},
        {{srgb, cmyk, cmyk}, flag("nopcs:"), QENG_COLOR_SRGB, 3, 8},
        {{srgb}, flag("nopcs:"), QENG_COLOR_SRGB, 3, 8},
    };
    for (const Case& c : cases) {
        const auto r = optest::run_op("iccbase", files(c.profiles) + c.extra, rgb.get(), data, line_bytes(*rgb.get()), 0);
        ASSERT_EQ(r.init, 1) << r.message;
        EXPECT_EQ(r.header.photometry, c.photometry);
        EXPECT_EQ(r.header.imageParts, c.parts);
        EXPECT_EQ(r.header.bitsPerSample[0], c.bits);
        // Pixel interleave keeps a whole line in the first entry, so 30 lines of that size are the
        // complete output.
        EXPECT_EQ(r.out.size(), std::size_t(30) * r.header.bytesPerLine[0]);
    }
}

// A device link (made by lcms2, without a media white point) is used alone, as tificc -l
// uses it; the handle form reads it from memory.
TEST_F(IccBase, DeviceLinkFromMemory) {
    cmsHPROFILE in = cmsOpenProfileFromFile(srgb.c_str(), "r");
    cmsHPROFILE out = cmsOpenProfileFromFile(cmyk.c_str(), "r");
    cmsHTRANSFORM t = cmsCreateTransform(in, TYPE_RGB_8, out, TYPE_CMYK_8, 0, 0);
    // The link has to be made while the transform still exists. It is a profile of its own, so the
    // transform and both source profiles can be closed before it is used.
    cmsHPROFILE link = cmsTransform2DeviceLink(t, 4.3, 0);
    cmsDeleteTransform(t);
    cmsCloseProfile(in);
    cmsCloseProfile(out);
    ASSERT_NE(link, nullptr);
    const std::string file = at("link.icc");
    ASSERT_TRUE(cmsSaveProfileToFile(link, file.c_str()));
    cmsCloseProfile(link);
    const Bytes bytes = testsupport::read_file(file);
    // The argument list holds the address of this variable and of the bytes, so both must stay
    // alive until the run is over.
    const int size = static_cast<int>(bytes.size());
    const std::string src = make("rgb.tif", "convert $B -compress none $F");
    const std::string judged = at("judged.tif");
    // Here the link file replaces the -i and -o pair, so tificc applies the same single profile
    // that the operation gets from memory.
    ASSERT_EQ(testsupport::run("tificc -n -l" + file + " " + src + " " + judged), 0);
    const Tif image(src), want(judged);
    ASSERT_TRUE(image.ok() && want.ok());
    // The handle form takes the profile's bytes and their length as two arguments, one size for
    // each handle.
    const auto r = run_over("iccbase", Words{w("icchandle:#v"), w(bytes.data()), 0, 0, w("iccsize:#i"), w(&size), 0, 0},
                            image);
    ASSERT_EQ(r.init, 1) << r.message;
    EXPECT_EQ(r.header.photometry, QENG_COLOR_DEVICE_CMYK);
    EXPECT_LE(max_difference(samples(r.header, r.out, 0, 4), samples(*want.header(), want.bytes, 0, 4)), 1);
}

// A profile of lcms2's making that names the maker and a colour keyword.
Bytes orvel_profile(const char* description) {
    // The colour data is sRGB whatever the description says. A case that expects another colour
    // space can therefore pass only if the operation read the description.
    cmsHPROFILE p = cmsCreate_sRGBProfile();
    cmsMLU* mlu = cmsMLUalloc(nullptr, 1);
    cmsMLUsetASCII(mlu, "en", "US", description);
    // lcms2 stores a copy of the text in the profile, so the original can be freed right after the
    // call.
    cmsWriteTag(p, cmsSigProfileDescriptionTag, mlu);
    cmsMLUfree(mlu);
    cmsUInt32Number size = 0;
    // The first call has no buffer and only reports the size needed; the second fills a buffer of
    // exactly that size.
    cmsSaveProfileToMem(p, nullptr, &size);
    Bytes out(size);
    cmsSaveProfileToMem(p, out.data(), &size);
    cmsCloseProfile(p);
    return out;
}

TEST_F(IccBase, RecognisedProfilesRelabelAndUnknownOnesPassWithAutoid) {
    // The first two profiles carry a colour keyword in their description and change the
    // photometry, even to grayLinear on a three-part image. The third is the installed sRGB file,
    // which "autoid:" does not recognise, so DeviceRGB stays.
    struct Case {
        Bytes profile;
        Words args;
        int photometry;
    } cases[] = {
        {orvel_profile("Orvel test; sRGB"), flag("autoapply:"), QENG_COLOR_SRGB},
        {orvel_profile("orvel scanner; grayLinear"), flag("autoid:"), QENG_COLOR_GRAY_LINEAR},
        {testsupport::read_file(srgb), flag("autoid:"), QENG_COLOR_DEVICE_RGB},
    };
    for (const Case& c : cases) {
        Raster rgb(QENG_COLOR_DEVICE_RGB, 8, 3, 0, QENG_INTERLEAVE_PIXEL);
        rgb.set_profile(c.profile);
        const Bytes data = noise(line_bytes(*rgb.get()) * 30, 11);
        // The driver performs only the init, which is enough to look at the output header. The
        // rows are checked by a separate complete run below.
        optest::Driver d("iccbase", c.args, rgb.get());
        ASSERT_EQ(d.init(), 1) << d.message();
        QEngHeaderStruct* out = const_cast<QEngHeaderStruct*>(d.out_header());
        EXPECT_EQ(out->photometry, c.photometry);
        // A result of 0 means that no profile is left in the output header.
        EXPECT_EQ(QEHdrGetHeaderData(out->rest, "Photometry", "iccprofile", nullptr, nullptr), 0);
        const auto r = optest::run_op("iccbase", c.args, rgb.get(), data, line_bytes(*rgb.get()), 8);
        // Whether or not the label changes, the pixel bytes must come out as they went in.
        EXPECT_TRUE(r.out == data);
    }
    // Without a profile anywhere the image and its header pass unchanged.
    Raster plain(QENG_COLOR_DEVICE_RGB, 8, 3, 0, QENG_INTERLEAVE_PIXEL);
    const Bytes data = noise(line_bytes(*plain.get()) * 30, 12);
    const auto r = optest::run_op("iccbase", {}, plain.get(), data, line_bytes(*plain.get()), 8);
    ASSERT_EQ(r.init, 1) << r.message;
    EXPECT_EQ(r.header.photometry, QENG_COLOR_DEVICE_RGB);
    EXPECT_TRUE(r.out == data);
}

// A 4-bit mapped image: its entries are converted (as transicc converts them), its pixels
// pass untouched.
TEST_F(IccBase, MappedImageChangesItsEntriesOnly) {
    // Four bits would be refused for an ordinary image, as the last test shows, but here they are
    // only indices into the map.
    Raster map(QENG_COLOR_BUILD_MAP, 4, 1, 0, QENG_INTERLEAVE_PIXEL);
    // Fills 16 entries of 3 channels with spread-out values. Entry 1 is 37, 128, 219, and entry 7
    // starts with 259 modulo 256 = 3.
    std::vector<int32_t> entries;
    for (int e = 0; e < 16; ++e)
        for (int c = 0; c < 3; ++c) entries.push_back((e * 37 + c * 91) % 256);
    QEngColormap* cm = QEngAllocColormap();
    ASSERT_NE(cm, nullptr);
    ASSERT_EQ(QEngSetColormapData(cm, 16, 3, nullptr, "DeviceRGB", entries.data(), 1), 1);
    ASSERT_EQ(QEngSaveColormap(map.get(), cm), 1);
    // The map has been saved into the header by now, so the object is no longer needed.
    cm->free(cm);
    const Bytes data = noise(line_bytes(*map.get()) * 30, 13);
    optest::Driver d("iccbase", files({srgb, cmyk}), map.get());
    ASSERT_EQ(d.init(), 1) << d.message();
    QEngHeaderStruct* out = const_cast<QEngHeaderStruct*>(d.out_header());
    EXPECT_EQ(out->photometry, QENG_COLOR_BUILD_MAP);
    EXPECT_EQ(out->bitsPerSample[0], 4u);
    QEngColormap* got = nullptr;
    ASSERT_EQ(QEngLoadColormap(out, &got), 1);
    // The map grows from three to four channels while its 16 entries and the 4-bit indices stay,
    // so the pixels still point at the right colours.
    ASSERT_EQ(got->channels, 4);
    ASSERT_EQ(got->entries, 16);
    EXPECT_STREQ(got->model, "DeviceCMYK");
    // Copies the 16 * 4 = 64 values, so that they remain usable after the map is freed on the next
    // line.
    std::vector<int> converted(got->values, got->values + 64);
    got->free(got);
    // The entries go through transicc as sixteen RGB pixels, and the ink percentages come back
    // scaled by 2.55.
    const auto want = transicc("-i" + srgb + " -o" + cmyk, std::vector<int>(entries.begin(), entries.end()), {1, 1, 1},
                               {0, 0, 0}, {2.55, 2.55, 2.55, 2.55}, {0, 0, 0, 0});
    EXPECT_LE(max_difference(converted, want), 1);
    const auto r = optest::run_op("iccbase", files({srgb, cmyk}), map.get(), data, line_bytes(*map.get()), 8);
    EXPECT_TRUE(r.out == data);
}

TEST_F(IccBase, Refusals) {
    Raster rgb(QENG_COLOR_DEVICE_RGB, 8, 3, 0, QENG_INTERLEAVE_PIXEL);
    const Bytes p = testsupport::read_file(srgb);
    const int size = static_cast<int>(p.size());
    // Two handles with a single size. Both handles are the same valid profile, so the count is the
    // only thing to object to.
    const Words two_one = Words{w("icchandle:#v"), w(p.data()), w(p.data()), 0, 0, w("iccsize:#i"), w(&size), 0, 0};
    Raster deep(QENG_COLOR_DEVICE_RGB, 4, 3, 0, QENG_INTERLEAVE_PIXEL);
    Raster luv(QENG_COLOR_CIELUV, 8, 3, 0, QENG_INTERLEAVE_PIXEL);
    // This path lies in the test's own fresh directory and nothing writes it, so opening it has to
    // fail.
    const std::string absent = at("absent.icc");
    struct Case {
        QEngHeaderStruct* header;
        Words args;
        const char* message;
    } cases[] = {
        {rgb.get(), two_one, "QE-02: A size must be given for each ICC profile handle."},
        {rgb.get(), files({absent}), "QE-05: Error opening profile(" },
        {rgb.get(), files({srgb, cmyk}) + entry("intent:s", {"vivid"}),
         "QE-02: Unknown intent vivid specified for use with ICC profile."},
        {deep.get(), files({srgb}), "QE-04: Image must have a bit depth of 8 or 16 bits/sep."},
        {luv.get(), files({srgb}), "QE-04: Input colorspace not supported."},
    };
    for (const Case& c : cases) {
        optest::Driver d("iccbase", c.args, c.header);
        EXPECT_EQ(d.init(), -1);
        // Searching backwards from position 0 matches only at the start, so each expected text is
        // a prefix. The message about a missing file can then go on with a path that differs from
        // run to run.
        EXPECT_EQ(d.message().rfind(c.message, 0), 0u) << d.message();
    }
    // One size per handle is accepted.
    const Words one = Words{w("icchandle:#v"), w(p.data()), 0, 0, w("iccsize:#i"), w(&size), 0, 0};
    // Uses the same bytes and size as the refused pair, which shows that the missing second size
    // was the cause there.
    optest::Driver d("iccbase", one, rgb.get());
    EXPECT_EQ(d.init(), 1) << d.message();
}

}  // namespace
