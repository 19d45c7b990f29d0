// icc run by name through the operation test kit, judged byte for byte by Little CMS itself
// (cmsDoTransform over the same profiles, intent and flags) and by tificc: chains of 0 to 4
// files from icc-profiles-free, ghostscript's defaults and lcms2-made profiles and links;
// each device-class rule; the four intents, "precise:" and "fast:"; "backward:" over two
// and three profiles; both interleaves, 8 and 16 bits, mask parts; colormap images; the
// inner changespace (a D65 CIELAB image and rgbLinear before a printer profile, "auto:"
// through sRGB); the mismatch lines; the refusals; every allocation failure.
#include <gtest/gtest.h>

#include <lcms2.h>
#include <tiffio.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "colour_runner.h"
#include "optest.h"
#include "qeng_color.h"
#include "qeng_colormap.h"
#include "qeng_hdr.h"
#include "testsupport.h"

namespace {

using optest::Bytes;
using optest::Outcome;

// Both directories end in a slash because file names are appended to them with a plain +.
const std::string free_dir = "/usr/share/color/icc/";
const std::string gs_dir = "/usr/share/color/icc/ghostscript/";

// A Little CMS profile handle is a plain void pointer, so the smart pointer needs a deleter of its
// own. A unique_ptr does not call its deleter on null, so an open that failed leaves nothing to
// close.
struct ProfileClose {
    void operator()(void* p) const { cmsCloseProfile(p); }
};
using Profile = std::unique_ptr<void, ProfileClose>;

// Profiles made by lcms2 and saved where the tests find them.
struct Made {
    // The paths below all point into this directory, so the object has to live as long as any test
    // reads the files. made() ensures that by holding it in a static.
    testsupport::TempDir dir;
    std::string abstract, link, srgb, lab, scanner;
    // Writes five files: an abstract profile, sRGB as a display profile, the same sRGB marked as
    // an input profile, a version 4 Lab profile and an RGB to CMYK device link. The first four are
    // made from lcms2 alone; the link also reads one installed RGB and one installed CMYK profile.
    Made() {
        abstract = (dir / "bchsw.icc").string();
        link = (dir / "srgb_to_cmyk.icc").string();
        srgb = (dir / "lcms_srgb.icc").string();
        lab = (dir / "lab4.icc").string();
        scanner = (dir / "scanner.icc").string();
        // The arguments are 17 grid points, brightness +10, contrast 1.2, hue +30, saturation +10
        // and a move from 5000 K to 6500 K. The profile changes colours strongly, so a chain that
        // skipped it would give visibly different samples.
        Profile a(cmsCreateBCHSWabstractProfile(17, 10, 1.2, 30, 10, 5000, 6500));
        cmsSaveProfileToFile(a.get(), abstract.c_str());
        Profile s(cmsCreate_sRGBProfile());
        cmsSaveProfileToFile(s.get(), srgb.c_str());
        // One profile object serves two files. The display version must already be saved when the
        // class is changed here, or both files would hold an input profile.
        cmsSetDeviceClass(s.get(), cmsSigInputClass);
        cmsSaveProfileToFile(s.get(), scanner.c_str());
        Profile l(cmsCreateLab4Profile(nullptr));
        cmsSaveProfileToFile(l.get(), lab.c_str());
        Profile in(cmsOpenProfileFromFile((free_dir + "sRGB.icc").c_str(), "r"));
        Profile out(cmsOpenProfileFromFile((gs_dir + "default_cmyk.icc").c_str(), "r"));
        // The link is computed from this transform, so the transform is deleted only after
        // cmsTransform2DeviceLink has run. The 8-bit RGB and CMYK formats make the link one that
        // takes three channels and gives four.
        cmsHTRANSFORM t = cmsCreateTransform(in.get(), TYPE_RGB_8, out.get(), TYPE_CMYK_8, INTENT_PERCEPTUAL, 0);
        Profile dl(cmsTransform2DeviceLink(t, 4.3, 0));
        cmsSaveProfileToFile(dl.get(), link.c_str());
        cmsDeleteTransform(t);
    }
};

// The profiles are made on the first call and shared by every later one, since a function-local
// static is initialised once.
const Made& made() {
    static const Made m;
    return m;
}

// Lays samples (pixel order, all parts) out as the header's lines.
Bytes rows_of(const QEngHeaderStruct& h, const std::vector<int>& samples) {
    // Works for both interleaves: the samples come in as pixel 0 part 0, pixel 0 part 1 and so on,
    // and each one is placed by computing its byte offset. The header needs a non-zero width and
    // at least one part, as both divide the sample count below.
    const unsigned total = h.imageParts + h.maskParts + h.extraParts;
    const std::size_t line = colourtest::line_bytes(h);
    // The line count follows from the list. With 37 pixels of 4 parts, 1332 samples make 1332 /
    // 148 = 9 lines, and samples short of a full line would be dropped.
    const std::size_t lines = samples.size() / (std::size_t(total) * h.dims[0]);
    // Bytes that no sample covers, such as padding at a line's end, stay zero.
    Bytes out(line * lines, 0);
    for (std::size_t y = 0; y < lines; ++y)
        for (unsigned x = 0; x < h.dims[0]; ++x)
            for (unsigned p = 0; p < total; ++p) {
                const int v = samples[(y * h.dims[0] + x) * total + p];
                std::size_t at = y * line;
                // Pixel interleave uses the first part's depth for every part, so a mask there is
                // as deep as the image.
                unsigned bits = h.bitsPerSample[0];
                if (h.interleave == QENG_INTERLEAVE_PIXEL) {
                    at += (std::size_t(x) * total + p) * (bits / 8);
                } else {
                    // In the other layout a line holds one plane after the other. The offset skips
                    // the planes before this part by their own byte counts, and the part's own
                    // depth then sets the step from pixel to pixel.
                    for (unsigned q = 0; q < p; ++q) at += h.bytesPerLine[q];
                    bits = h.bitsPerSample[p];
                    at += std::size_t(x) * (bits / 8);
                }
                if (bits == 16) {
                    // The 16-bit sample is stored in the machine's byte order. Going through
                    // memcpy keeps the write valid at an odd offset too.
                    const std::uint16_t w = std::uint16_t(v);
                    std::memcpy(&out[at], &w, 2);
                } else {
                    out[at] = std::uint8_t(v);
                }
            }
    return out;
}

// Draws two noise bytes per sample at either depth. At 16 bits the pair is joined low byte first,
// so 0x34, 0x12 becomes 0x1234 = 4660; at 8 bits only the first byte counts and the same pair
// gives 0x34 = 52.
std::vector<int> random_samples(std::size_t n, unsigned bits, unsigned seed) {
    const Bytes b = colourtest::noise(2 * n, seed);
    std::vector<int> v(n);
    for (std::size_t i = 0; i < n; ++i) v[i] = bits == 16 ? b[2 * i] | (b[2 * i + 1] << 8) : b[2 * i];
    return v;
}

// The chain a case names: files, or "@srgb" and "@lab" for lcms2's built-in profiles.
Profile open_profile(const std::string& name) {
    // Besides the two names above, "@xyz" gives the built-in XYZ profile, and anything else is
    // taken as a path. A null white point asks lcms2 for its default, D50. A file that cannot be
    // opened yields an empty Profile.
    if (name == "@srgb") return Profile(cmsCreate_sRGBProfile());
    if (name == "@lab") return Profile(cmsCreateLab4Profile(nullptr));
    if (name == "@xyz") return Profile(cmsCreateXYZProfile());
    return Profile(cmsOpenProfileFromFile(name.c_str(), "r"));
}

// Little CMS's own format words (TYPE_RGB_8, TYPE_CMYK_16, TYPE_Lab_8, TYPE_XYZ_16 ...).
cmsUInt32Number format(cmsColorSpaceSignature sig, unsigned bytes) {
    // XYZ is 16 bits here whatever byte count is passed, so a caller that expects XYZ must also
    // size its buffer for two bytes per sample.
    switch (sig) {
        case cmsSigRgbData: return bytes == 2 ? TYPE_RGB_16 : TYPE_RGB_8;
        case cmsSigCmykData: return bytes == 2 ? TYPE_CMYK_16 : TYPE_CMYK_8;
        case cmsSigGrayData: return bytes == 2 ? TYPE_GRAY_16 : TYPE_GRAY_8;
        case cmsSigLabData: return bytes == 2 ? TYPE_Lab_16 : TYPE_Lab_8;
        case cmsSigXYZData: return TYPE_XYZ_16;
        // Other colour spaces get only a channel count and a sample size, with no colour space
        // recorded in the format word.
        default: return CHANNELS_SH(cmsUInt32Number(cmsChannelsOf(sig))) | BYTES_SH(bytes);
    }
}

// Little CMS over the chain: the image samples of every pixel (pixel order).
std::vector<int> lcms(const std::vector<std::string>& chain, cmsColorSpaceSignature in_sig,
                      cmsColorSpaceSignature out_sig, unsigned in_bytes, unsigned out_bytes, int intent,
                      cmsUInt32Number flags, const std::vector<int>& image) {
    // The handles are borrowed from these owners, because lcms2 wants a plain array. Growth of the
    // vector moves the owners but not the profiles they point to, so handles already collected
    // stay valid.
    std::vector<Profile> held;
    std::vector<cmsHPROFILE> handles;
    for (const std::string& n : chain) {
        held.push_back(open_profile(n));
        handles.push_back(held.back().get());
    }
    cmsHTRANSFORM t = cmsCreateMultiprofileTransform(handles.data(), cmsUInt32Number(handles.size()),
                                                     format(in_sig, in_bytes), format(out_sig, out_bytes),
                                                     cmsUInt32Number(intent), flags);
    std::vector<int> out;
    // A chain that lcms2 cannot connect gives an empty list. Callers see that as a wrong size or
    // an unequal result, not as a crash.
    if (t == nullptr) return out;
    const unsigned ic = unsigned(cmsChannelsOf(in_sig)), oc = unsigned(cmsChannelsOf(out_sig));
    // The image holds only colour channels, no mask. For 999 RGB samples there are 333 pixels, and
    // a CMYK result takes 333 * 4 = 1332 samples.
    const std::size_t n = image.size() / ic;
    Bytes src(image.size() * in_bytes), dst(n * oc * out_bytes);
    for (std::size_t i = 0; i < image.size(); ++i) {
        if (in_bytes == 2) {
            const std::uint16_t w = std::uint16_t(image[i]);
            std::memcpy(&src[2 * i], &w, 2);
        } else {
            src[i] = std::uint8_t(image[i]);
        }
    }
    // The last argument counts pixels, not bytes or samples.
    cmsDoTransform(t, src.data(), dst.data(), cmsUInt32Number(n));
    cmsDeleteTransform(t);
    // Widens the result to int again, so that 8-bit and 16-bit results compare against the
    // operation's samples in the same form.
    for (std::size_t i = 0; i < n * oc; ++i) {
        if (out_bytes == 2) {
            std::uint16_t w;
            std::memcpy(&w, &dst[2 * i], 2);
            out.push_back(w);
        } else {
            out.push_back(dst[i]);
        }
    }
    return out;
}

// Parts [first, first + count) of every pixel of a sample list of `total` parts.
std::vector<int> parts_of(const std::vector<int>& all, unsigned total, unsigned first, unsigned count) {
    // With 4 parts, first 3 and count 1, this picks samples 3, 7, 11 and so on, which is the mask
    // of an RGB image. An incomplete pixel at the end is ignored.
    std::vector<int> out;
    for (std::size_t i = 0; i + total <= all.size(); i += total)
        for (unsigned k = first; k < first + count; ++k) out.push_back(all[i + k]);
    return out;
}

// One row states both sides of a comparison: what the operation is given, and the lcms2 call that
// must give the same samples. The two differ wherever the operation has to add a profile or
// reverse the order by itself.
struct ChainCase {
    const char* what;
    std::vector<std::string> files;       // the operation's
    std::vector<std::string> chain;       // what lcms2 runs, in order
    int photometry;                       // of the image
    // The signatures fix more than the lcms2 formats: the test takes the image's channel count
    // from in_sig and the expected part count from out_sig.
    cmsColorSpaceSignature in_sig, out_sig;
    std::vector<const char*> flags;       // of the operation
    const char* intent;                   // null: none
    // The number lcms2 uses for the intent: 0 perceptual, 1 relative colorimetric, 2 saturation, 3
    // absolute colorimetric. Rows without an intent name expect 0.
    int lcms_intent;
    cmsUInt32Number lcms_flags;
    int out_photometry;
};

// The table is built by a call and not as a global, because some rows use paths that exist only
// once made() has written its files.
std::vector<ChainCase> chain_cases() {
    const std::string srgb = free_dir + "sRGB.icc", adobe = free_dir + "compatibleWithAdobeRGB1998.icc",
                      cmyk = gs_dir + "default_cmyk.icc", ps_cmyk = gs_dir + "ps_cmyk.icc", itulab = free_dir + "ITULab.icc",
                      gray = free_dir + "Gray.icc";
    const Made& m = made();
    // A lone profile is followed by "@xyz" or "@lab" in the chain, as its result is left in the
    // connection space, while a lone printer profile has "@lab" before it. A device link stands
    // alone. The "backward:" rows list the files in the order given and the chain reversed, with
    // the image starting at the other end. Intent names appear in both upper and lower case, and
    // both must be understood.
    return {
        {"no files: sRGB to CIELAB", {}, {"@srgb", "@lab"}, QENG_COLOR_RGB_LINEAR, cmsSigRgbData, cmsSigLabData, {}, nullptr,
         0, 0, QENG_COLOR_CIELAB},
        {"display profile, XYZ connection", {srgb}, {srgb, "@xyz"}, QENG_COLOR_DEVICE_RGB, cmsSigRgbData, cmsSigXYZData,
         {}, nullptr, 0, 0, QENG_COLOR_ICC_XYZ},
        {"input profile, XYZ connection", {m.scanner}, {m.scanner, "@xyz"}, QENG_COLOR_DEVICE_RGB, cmsSigRgbData,
         cmsSigXYZData, {}, nullptr, 0, 0, QENG_COLOR_ICC_XYZ},
        {"grey display profile", {gray}, {gray, "@xyz"}, QENG_COLOR_GRAY_LINEAR, cmsSigGrayData, cmsSigXYZData, {},
         nullptr, 0, 0, QENG_COLOR_ICC_XYZ},
        {"colour-space profile, Lab connection", {itulab}, {itulab, "@lab"}, QENG_COLOR_CIELAB, cmsSigLabData,
         cmsSigLabData, {}, nullptr, 0, 0, QENG_COLOR_CIELAB},
        {"abstract profile", {m.abstract}, {m.abstract, "@lab"}, QENG_COLOR_CIELAB, cmsSigLabData, cmsSigLabData, {},
         nullptr, 0, 0, QENG_COLOR_CIELAB},
        {"printer profile preceded by Lab", {cmyk}, {"@lab", cmyk}, QENG_COLOR_CIELAB, cmsSigLabData, cmsSigCmykData, {},
         nullptr, 0, 0, QENG_COLOR_DEVICE_CMYK},
        {"device link alone, RGB to CMYK", {m.link}, {m.link}, QENG_COLOR_DEVICE_RGB, cmsSigRgbData, cmsSigCmykData, {},
         nullptr, 0, 0, QENG_COLOR_DEVICE_CMYK},
        {"two profiles perceptual", {srgb, cmyk}, {srgb, cmyk}, QENG_COLOR_DEVICE_RGB, cmsSigRgbData, cmsSigCmykData, {},
         "percp", 0, 0, QENG_COLOR_DEVICE_CMYK},
        {"two profiles relative", {srgb, cmyk}, {srgb, cmyk}, QENG_COLOR_DEVICE_RGB, cmsSigRgbData, cmsSigCmykData, {},
         "RELC", 1, 0, QENG_COLOR_DEVICE_CMYK},
        {"two profiles saturation precise", {srgb, ps_cmyk}, {srgb, ps_cmyk}, QENG_COLOR_DEVICE_RGB, cmsSigRgbData,
         cmsSigCmykData, {"precise:"}, "sat", 2, cmsFLAGS_NOOPTIMIZE, QENG_COLOR_DEVICE_CMYK},
        {"two profiles absolute fast", {srgb, cmyk}, {srgb, cmyk}, QENG_COLOR_DEVICE_RGB, cmsSigRgbData, cmsSigCmykData,
         {"fast:"}, "absc", 3, cmsFLAGS_LOWRESPRECALC, QENG_COLOR_DEVICE_CMYK},
        {"precise wins over fast", {adobe, srgb}, {adobe, srgb}, QENG_COLOR_DEVICE_RGB, cmsSigRgbData, cmsSigRgbData,
         {"fast:", "precise:"}, nullptr, 0, cmsFLAGS_NOOPTIMIZE, QENG_COLOR_DEVICE_RGB},
        {"backward over two", {srgb, cmyk}, {cmyk, srgb}, QENG_COLOR_DEVICE_CMYK, cmsSigCmykData, cmsSigRgbData,
         {"backward:"}, nullptr, 0, 0, QENG_COLOR_DEVICE_RGB},
        {"forward wins over backward", {srgb, cmyk}, {srgb, cmyk}, QENG_COLOR_DEVICE_RGB, cmsSigRgbData, cmsSigCmykData,
         {"backward:", "forward:"}, nullptr, 0, 0, QENG_COLOR_DEVICE_CMYK},
        {"three profiles", {srgb, m.abstract, cmyk}, {srgb, m.abstract, cmyk}, QENG_COLOR_DEVICE_RGB, cmsSigRgbData,
         cmsSigCmykData, {}, nullptr, 0, 0, QENG_COLOR_DEVICE_CMYK},
        {"three profiles backward", {srgb, m.abstract, cmyk}, {cmyk, m.abstract, srgb}, QENG_COLOR_DEVICE_CMYK,
         cmsSigCmykData, cmsSigRgbData, {"backward:"}, nullptr, 0, 0, QENG_COLOR_DEVICE_RGB},
        {"four profiles to RGB", {srgb, cmyk, ps_cmyk, adobe}, {srgb, cmyk, ps_cmyk, adobe}, QENG_COLOR_DEVICE_RGB,
         cmsSigRgbData, cmsSigRgbData, {}, "relc", 1, 0, QENG_COLOR_DEVICE_RGB},
        {"lcms2-made sRGB and Lab", {m.srgb, m.lab}, {m.srgb, m.lab}, QENG_COLOR_DEVICE_RGB, cmsSigRgbData, cmsSigLabData,
         {}, nullptr, 0, 0, QENG_COLOR_CIELAB},
    };
}

// An argument the case does not use is left out altogether, not passed as empty, so such rows
// exercise the operation's own defaults.
optest::Op icc(const std::vector<std::string>& files, const std::vector<const char*>& flags = {},
               const char* intent = nullptr) {
    optest::Args args;
    if (!files.empty()) args.texts("iccfile:#s", files);
    for (const char* f : flags) args.flag(f);
    if (intent != nullptr) args.text("intent:s", intent);
    return optest::Op("icc", args);
}

// A contiguous 8-bit RGB TIFF, for tificc.
bool write_rgb_tiff(const std::string& path, unsigned width, unsigned lines, const Bytes& rgb) {
    // Returns false if the file cannot be created or a line cannot be written. The buffer must
    // hold width * lines * 3 bytes.
    TIFF* t = TIFFOpen(path.c_str(), "w");
    if (t == nullptr) return false;
    TIFFSetField(t, TIFFTAG_IMAGEWIDTH, width);
    TIFFSetField(t, TIFFTAG_IMAGELENGTH, lines);
    TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, 3);
    TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, 8);
    TIFFSetField(t, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_RGB);
    TIFFSetField(t, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
    // All lines go into one strip.
    TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, lines);
    // Stops at the first line that fails but still reaches TIFFClose. The cast in the loop is
    // there because libtiff takes a non-const buffer even for writing.
    bool ok = true;
    for (unsigned y = 0; y < lines && ok; ++y)
        ok = TIFFWriteScanline(t, const_cast<unsigned char*>(rgb.data()) + std::size_t(y) * width * 3, y, 0) == 1;
    TIFFClose(t);
    return ok;
}

class Icc : public optest::EngineTest {};

// Runs each table row at two depths and in two interleaves. The image carries one mask part, which
// lcms() never sees, so the colour samples are judged against lcms2 and the mask separately
// against its own input.
TEST_F(Icc, AgainstLittleCmsByteForByte) {
    const unsigned width = 37, lines = 9;
    for (const ChainCase& c : chain_cases()) {
        for (unsigned bits : {8u, 16u}) {
            for (int il : {QENG_INTERLEAVE_SCANLINE, QENG_INTERLEAVE_PIXEL}) {
                const unsigned image = unsigned(cmsChannelsOf(c.in_sig)), oc = unsigned(cmsChannelsOf(c.out_sig));
                SCOPED_TRACE(std::string(c.what) + ", " + std::to_string(bits) + " bits, " +
                             (il == QENG_INTERLEAVE_PIXEL ? "pixel" : "scanline"));
                colourtest::Raster in(c.photometry, bits, image, 1, il, width, lines);
                // The seed depends on the depth only, so both interleaves of a row convert the
                // same samples. For RGB plus a mask that is 37 * 9 * 4 = 1332 values.
                const std::vector<int> all = random_samples(std::size_t(width) * lines * (image + 1), bits, 7 + bits);
                const std::vector<int> img = parts_of(all, image + 1, 0, image);
                const bool xyz_out = c.out_sig == cmsSigXYZData;
                // An XYZ result is 16 bits even from an 8-bit image; other results keep the
                // image's depth. So 8-bit RGB gives 2 bytes per sample into XYZ but 1 into CMYK.
                const unsigned ob = bits == 16 || xyz_out ? 2 : 1;
                const std::vector<int> want =
                    lcms(c.chain, c.in_sig, c.out_sig, bits / 8, ob, c.lcms_intent, c.lcms_flags, img);
                // An empty list from lcms() means that the reference itself could not be made.
                // Stopping here keeps that apart from a wrong result of the operation.
                ASSERT_EQ(want.size(), std::size_t(width) * lines * oc);
                // The per-feed callback is empty because the checks below need only the outcome
                // that is returned.
                const Outcome r = optest::expect_feeds(icc(c.files, c.flags, c.intent),
                                                       {optest::Input{in.get(), rows_of(*in.get(), all)}},
                                                       [](const Outcome&) {});
                ASSERT_TRUE(r.ok()) << r.message;
                EXPECT_EQ(r.header().photometry, c.out_photometry);
                EXPECT_EQ(r.header().imageParts, oc);
                EXPECT_EQ(r.header().bitsPerSample[0], 8 * ob);
                // Comparing inside EXPECT_TRUE keeps a failure short; EXPECT_EQ would print the
                // sample lists.
                EXPECT_TRUE(colourtest::samples(r.header(), r.rows(), 0, oc) == want);
                // The mask travels unchanged; widened by 257 when pixel lines grow to 16 bits.
                std::vector<int> mask = parts_of(all, image + 1, image, 1);
                // Multiplying by 257 maps the 8-bit range exactly onto 16 bits: 255 becomes 65535
                // and 128 becomes 32896. In scanline interleave the mask plane has its own depth,
                // so it is expected back as it was.
                if (il == QENG_INTERLEAVE_PIXEL && ob == 2 && bits == 8)
                    for (int& v : mask) v *= 257;
                EXPECT_TRUE(colourtest::samples(r.header(), r.rows(), oc, 1) == mask);
            }
        }
    }
}

TEST_F(Icc, AgainstTificc) {
    // tificc converts a TIFF through the same two profiles and intent: the samples agree.
    testsupport::TempDir dir;
    const std::string srgb = free_dir + "sRGB.icc", cmyk = gs_dir + "default_cmyk.icc";
    // The image is small, 23 by 5 pixels of RGB, so the list drawn below has 345 samples.
    const unsigned width = 23, lines = 5;
    const std::vector<int> img = random_samples(std::size_t(width) * lines * 3, 8, 21);
    const std::string in_tif = (dir / "in.tif").string(), out_tif = (dir / "out.tif").string();
    ASSERT_TRUE(write_rgb_tiff(in_tif, width, lines, Bytes(img.begin(), img.end())));
    // Option -t1 selects relative colorimetric, which the operation is given as "relc" below. The
    // two must change together.
    ASSERT_EQ(testsupport::run("tificc -i" + srgb + " -o" + cmyk + " -t1 " + in_tif + " " + out_tif + " 2>&1"), 0);
    colourtest::Tif judged(out_tif);
    ASSERT_TRUE(judged.ok());
    colourtest::Raster in(QENG_COLOR_DEVICE_RGB, 8, 3, 0, QENG_INTERLEAVE_PIXEL, width, lines);
    const Outcome r = optest::run(icc({srgb, cmyk}, {}, "relc"), optest::Input{in.get(), rows_of(*in.get(), img)}, 0);
    ASSERT_TRUE(r.ok()) << r.message;
    // Four parts are read on both sides, since the result is CMYK: 23 * 5 * 4 = 460 values each.
    const std::vector<int> got = colourtest::samples(r.header(), r.rows(), 0, 4);
    const std::vector<int> want = colourtest::samples(*judged.header(), judged.bytes, 0, 4);
    ASSERT_EQ(got.size(), want.size());
    EXPECT_TRUE(got == want);
}

// changespace's output of an image, as icc's inner step makes it.
Outcome changespace(QEngHeaderStruct* h, const Bytes& rows, const char* space, bool d50) {
    // Runs the real changespace operation, so its result serves as the reference for the hidden
    // first step. The output white is passed only on request; otherwise changespace applies its
    // default.
    optest::Args args;
    args.text("outspace:s", space);
    if (d50) args.texts("outwhite:#s", {"D50"});
    return optest::run(optest::Op("changespace", args), optest::Input{h, rows}, 0);
}

// Over 100 lines, so that a whole chunk is more than the inner step gives in one call.
TEST_F(Icc, InnerChangespaceBridgesCalibratedSpaces) {
    // Each case computes the expected samples in two stages, changespace first and then lcms(),
    // and compares them with one run of icc. It therefore judges how the two steps are joined, not
    // the arithmetic of changespace.
    const std::string cmyk = gs_dir + "default_cmyk.icc", srgb = free_dir + "sRGB.icc";
    const unsigned width = 29, lines = 100;
    struct Bridge {
        const char* what;
        int photometry;
        const char* white;  // the image's white point, or null
        std::vector<std::string> files;
        std::vector<const char*> flags;
        // The space the image must be brought to before the profiles apply. The chain below starts
        // in that same space: "@lab" for Lab, the sRGB file for srgb.
        const char* inner_space;
        std::vector<std::string> chain;
        cmsColorSpaceSignature in_sig;
    };
    const Bridge cases[] = {
        {"rgbLinear before a printer profile", QENG_COLOR_RGB_LINEAR, nullptr, {cmyk}, {}, "Lab", {"@lab", cmyk},
         cmsSigLabData},
        {"CIELAB with a D65 white", QENG_COLOR_CIELAB, "D65", {cmyk}, {}, "Lab", {"@lab", cmyk}, cmsSigLabData},
        {"cmykLinear through sRGB with auto:", QENG_COLOR_CMYK_LINEAR, nullptr, {srgb, cmyk}, {"auto:"}, "srgb", {srgb, cmyk},
         cmsSigRgbData},
    };
    for (const Bridge& c : cases) {
        for (int il : {QENG_INTERLEAVE_SCANLINE, QENG_INTERLEAVE_PIXEL}) {
            SCOPED_TRACE(std::string(c.what) + (il == QENG_INTERLEAVE_PIXEL ? ", pixel" : ", scanline"));
            // The part count comes from the photometry, so the CMYK case has four parts going in
            // while the bridged image has three.
            const unsigned image = unsigned(QEngGetImageParts(c.photometry));
            colourtest::Raster in(c.photometry, 8, image, 0, il, width, lines);
            // The white point goes into the header, where the operation has to find it. Cases
            // without one leave the header as Raster made it.
            if (c.white != nullptr) in.h.rest = QEHdrSetHeaderParam(in.h.rest, "Photometry", "whitePoint", c.white);
            const std::vector<int> all = random_samples(std::size_t(width) * lines * image, 8, 33);
            const Bytes rows = rows_of(*in.get(), all);
            // D50 is requested only when the inner space is CIELAB, because ICC connection spaces
            // are relative to D50. Without it the D65 case would reach the printer profile with
            // the wrong white.
            const Outcome inner = changespace(in.get(), rows, c.inner_space, QEngStr2Clr(c.inner_space) == QENG_COLOR_CIELAB);
            ASSERT_TRUE(inner.ok()) << inner.message;
            const std::vector<int> bridged = colourtest::samples(inner.header(), inner.rows(), 0, 3);
            ASSERT_EQ(bridged.size(), std::size_t(width) * lines * 3);
            // Both sides are 8 bits with perceptual intent and no flags, matching a run of icc
            // without an intent argument.
            const std::vector<int> want = lcms(c.chain, c.in_sig, cmsSigCmykData, 1, 1, 0, 0, bridged);
            // Every feed (whole, 1 line, 7 and an odd count) gives every line and ends.
            const Outcome r = optest::expect_feeds(icc(c.files, c.flags), {optest::Input{in.get(), rows}},
                                                   [&](const Outcome& f) {
                                                       // These checks sit in the callback so that they run
                                                       // for every feed. Lines held back between the inner
                                                       // step and the profiles would show up as a short
                                                       // count or an output that never ends.
                                                       EXPECT_EQ(f.outputs[0].lines, int(lines));
                                                       EXPECT_TRUE(f.outputs[0].ended);
                                                       EXPECT_TRUE(colourtest::samples(f.header(), f.rows(), 0, 4) == want);
                                                   });
            ASSERT_TRUE(r.ok()) << r.message;
            EXPECT_EQ(r.header().photometry, QENG_COLOR_DEVICE_CMYK);
        }
    }
}

TEST_F(Icc, MismatchesPrintTheirLines) {
    const std::string cmyk = gs_dir + "default_cmyk.icc", srgb = free_dir + "sRGB.icc";
    struct Mismatch {
        const char* what;
        int photometry;
        std::vector<std::string> files;
        std::vector<const char*> flags;
        // Fragments of the report, each searched for on its own. Neither their order nor the text
        // between them is checked.
        std::vector<std::string> lines;
    };
    const Mismatch cases[] = {
        {"DeviceRGB before a printer profile", QENG_COLOR_DEVICE_RGB, {cmyk}, {},
         {"QEngicc:Input Image Photometry = DeviceRGB", " does not match ICC photometry  \n",
          " for forward direction through ICC profile.", " Forward direction for  ICC profile is from Lab",
          " to DeviceCMYK \n"}},
        {"CMYK before an RGB profile", QENG_COLOR_DEVICE_CMYK, {srgb, cmyk}, {},
         {"QEngicc:Input Image Photometry = DeviceCMYK", " is not an RGB colorspace - required \n",
          " Forward direction for  ICC profile is from DeviceRGB", " Use parameter -auto to override the colorspace mismatch"}},
        {"RGB backward into a CMYK chain", QENG_COLOR_DEVICE_RGB, {srgb, cmyk}, {"backward:"},
         {"QEngicc: Input Image Photometry DeviceRGB", " does not match required input color space DeviceCMYK\n",
          " for backward direction through ICC profile.", " Backward direction is from DeviceCMYK\n", " to DeviceRGB \n"}},
    };
    for (const Mismatch& c : cases) {
        SCOPED_TRACE(c.what);
        // A 4 by 2 image is enough and no rows are supplied, since the run is expected to end at
        // init.
        colourtest::Raster in(c.photometry, 8, unsigned(QEngGetImageParts(c.photometry)), 0, QENG_INTERLEAVE_PIXEL, 4, 2);
        ::testing::internal::CaptureStderr();
        // Must stay between the start of the capture and GetCapturedStderr, or the printed lines
        // would go to the real stderr and not be examined.
        const Outcome r = optest::run(icc(c.files, c.flags), optest::Input{in.get(), {}}, 0);
        const std::string printed = ::testing::internal::GetCapturedStderr();
        // A colour space mismatch gives 0, not the -1 that unsupported samples or compression give
        // in the Refusals test.
        EXPECT_EQ(r.init, 0);
        for (const std::string& line : c.lines) EXPECT_NE(printed.find(line), std::string::npos) << line << "\n" << printed;
        // The state holds them too, so that a chain reports why the init gave up.
        for (const std::string& line : c.lines) EXPECT_NE(r.message.find(line), std::string::npos) << line << "\n" << r.message;
    }
}

TEST_F(Icc, ColormapEntriesConvertPixelsPass) {
    const std::string srgb = free_dir + "sRGB.icc", cmyk = gs_dir + "default_cmyk.icc";
    QEngGenericHeader h = optest::raster(8, 1, 11, 4, QENG_INTERLEAVE_SCANLINE);
    // The image has one part whose samples are indices into the map; the colours are in the
    // header.
    h.photometry = QENG_COLOR_BUILD_MAP;
    // Six RGB entries, 18 numbers in all: black, white, red, green, blue and a brownish green.
    const std::vector<int> entries = {0, 0, 0, 255, 255, 255, 255, 0, 0, 0, 255, 0, 0, 0, 255, 90, 160, 30};
    h.rest = QEHdrSetHeaderInts(h.rest, "Photometry", "values", entries.data(), int(entries.size()), 3);
    h.rest = QEHdrSetHeaderParam(h.rest, "Photometry", "model", "DeviceRGB");
    Bytes rows(44);
    // The remainder keeps each of the 11 * 4 = 44 index bytes within 0 to 5, the entries that
    // exist.
    for (std::size_t i = 0; i < rows.size(); ++i) rows[i] = std::uint8_t(i % 6);
    optest::RunOptions keep;
    // The output header is examined after the run is over, so the kit is told to keep a copy of
    // it.
    keep.copy_headers = true;
    const Outcome r = optest::run(icc({srgb, cmyk}), optest::Input{optest::hs(h), rows}, 3, keep);
    ASSERT_TRUE(r.ok() && r.outputs[0].copy) << r.message;
    EXPECT_EQ(r.rows(), rows);
    QEngColormap* cm = nullptr;
    // The converted map is read back out of the output header, which is where a later operation
    // would find it.
    ASSERT_EQ(QEngLoadColormap(r.outputs[0].copy.get(), &cm), 1);
    int n = 0, channels = 0;
    const char* model = nullptr;
    const int32_t* values = nullptr;
    QEngGetColormapData(cm, &n, &channels, nullptr, &model, &values, nullptr);
    EXPECT_EQ(n, 6);
    EXPECT_EQ(channels, 4);
    EXPECT_STREQ(model, "DeviceCMYK");
    // The entries are converted as if they were an image of six pixels, which gives 6 * 4 = 24
    // CMYK values.
    const std::vector<int> want = lcms({srgb, cmyk}, cmsSigRgbData, cmsSigCmykData, 1, 1, 0, 0, entries);
    EXPECT_TRUE(std::vector<int>(values, values + n * channels) == want);
    // The values were obtained from cm, so it is freed only after they have been compared.
    cm->free(cm);
    QEHdrFree(h.rest);
}

TEST_F(Icc, Refusals) {
    const std::string srgb = free_dir + "sRGB.icc", cmyk = gs_dir + "default_cmyk.icc";
    struct Refusal {
        const char* what;
        std::vector<std::string> files;
        const char* intent;
        unsigned bits;
        // The expected init result differs by kind: 0 for bad arguments or profiles, -1 for an
        // image the operation does not take.
        int compression, init;
        const char* message;
    };
    // Five files is one more than the longest chain that converts in the table above. The bit
    // depth and compression rows use a valid pair of profiles, so only the image can be the cause.
    const Refusal cases[] = {
        {"five files", {srgb, srgb, srgb, srgb, cmyk}, nullptr, 8, 0, 0,
         "QE-02: QEngicc:# specified profiles > max profiles- MAX_PROFILES"},
        {"an unknown intent", {srgb, cmyk}, "vivid", 8, 0, 0, "QE-09: QEngicc:Unable to parse the ICC profile"},
        {"a missing profile", {srgb, "/nonexistent.icc"}, nullptr, 8, 0, 0, "QE-09: QEngicc:Unable to parse the ICC profile"},
        {"32-bit samples", {srgb, cmyk}, nullptr, 32, 0, -1, "QE-04: QEngicc: 32-bit samples are not supported"},
        {"compressed", {srgb, cmyk}, nullptr, 8, 1, -1, "QE-04: QEngicc: Image is not uncompressed"},
    };
    for (const Refusal& c : cases) {
        SCOPED_TRACE(c.what);
        QEngGenericHeader h = optest::raster(c.bits, 3, 5, 2, QENG_INTERLEAVE_PIXEL);
        h.photometry = QENG_COLOR_DEVICE_RGB;
        h.compression = c.compression;
        const Outcome r = optest::run(icc(c.files, {}, c.intent), optest::Input{optest::hs(h), {}}, 0);
        // This header is a plain struct, so its list is freed by hand once the run no longer needs
        // it. The outcome is still read afterwards.
        QEHdrFree(h.rest);
        EXPECT_EQ(r.init, c.init);
        // The whole message must match here, unlike the fragments in the mismatch test.
        EXPECT_EQ(r.message, c.message);
    }
}

TEST_F(Icc, EveryAllocationFailureIsReportedAndLeaksNothing) {
    const std::string srgb = free_dir + "sRGB.icc", cmyk = gs_dir + "default_cmyk.icc";
    // Three image parts and a mask, so 9 * 5 * 4 = 180 bytes of rows.
    colourtest::Raster pixel(QENG_COLOR_DEVICE_RGB, 8, 3, 1, QENG_INTERLEAVE_PIXEL, 9, 5);
    const Bytes a = colourtest::noise(9 * 5 * 4, 5);
    // Requiring more than two failed allocations shows that the walk really reached the operation;
    // a walk that failed nothing would otherwise pass.
    EXPECT_GT(optest::walk_allocations(icc({srgb, cmyk}), {optest::Input{pixel.get(), a}}, 2).failed, 2);
    // An rgbLinear image with only a printer profile needs the inner changespace, so this walk
    // covers the allocations of both steps.
    colourtest::Raster planes(QENG_COLOR_RGB_LINEAR, 8, 3, 0, QENG_INTERLEAVE_SCANLINE, 9, 5);
    // changespace reads its output white, and the header's white, with helpers that report
    // running out of memory as a white point it cannot parse: faults of its own.
    const optest::KnownFaults inner{{"Could not get outwhite parameters.", "Invalid whitePoint in the input header."}};
    EXPECT_GT(optest::walk_allocations(icc({cmyk}), {optest::Input{planes.get(), colourtest::noise(9 * 5 * 3, 6)}}, 2,
                                       inner)
                  .failed,
              2);
    // A D65 Lab image is bridged only because of its white: losing that to memory must not
    // pass it through as D50. Fed whole, 40 lines are more than the inner step gives a call.
    colourtest::Raster d65(QENG_COLOR_CIELAB, 8, 3, 0, QENG_INTERLEAVE_SCANLINE, 9, 40);
    d65.h.rest = QEHdrSetHeaderParam(d65.h.rest, "Photometry", "whitePoint", "D65");
    // Feed 0 hands over the whole image at once and 7 splits it, so running out of memory is tried
    // both with and without rows left over between calls.
    for (std::size_t feed : {std::size_t(0), std::size_t(7)})
        EXPECT_GT(optest::walk_allocations(icc({cmyk}), {optest::Input{d65.get(), colourtest::noise(9 * 40 * 3, 7)}},
                                           feed, inner)
                      .failed,
                  2);
}

}  // namespace
