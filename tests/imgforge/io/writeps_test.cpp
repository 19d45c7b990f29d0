// writeps judged by Ghostscript and by ps_judge.py: every level, encoding and kind of
// image renders (one device pixel per image pixel) to the input's samples, or for
// CIE-based colour to the same picture in every encoding; the DSC header is whole before
// its first other line and its bounding box is what gs -sDEVICE=bbox measures; ASCII85,
// Flate and hexadecimal data decode to the rows; JPEG data lose no more than cjpeg's at
// the same quality. Then the placement cases, the inserted sections, the Fiery block, the
// escaped texts, the refusals and every allocation failing in turn.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "optest.h"
#include "qeng_color.h"
#include "qeng_colormap.h"
#include "writer_runner.h"

namespace {

using iotest::Bytes;

// Fixture for the tests below. GoogleTest builds a new object for each test, so each gets its own
// dir_ and file names such as "t.ps" cannot meet across tests. The members are public because the
// free helper write_text() calls at().
class WritePs : public optest::EngineTest {
public:
    void SetUp() override {
        optest::EngineTest::SetUp();
        // A fatal failure here keeps the test body from running, so a machine without one of these
        // tools reports a failed test and not a skipped one.
        for (const char* tool : {"gs", "cjpeg", "djpeg"})
            ASSERT_TRUE(testsupport::have_tool(tool)) << testsupport::missing_judge(tool);
    }
    std::string at(const std::string& name) const { return (dir_ / name).string(); }
    // Runs ps_judge.py on a file with the options given.
    std::string judge(const std::string& file, const std::string& options) const {
        const std::string script = (testsupport::source_dir() / "tests/imgforge/io/ps_judge.py").string();
        std::string out;
        // EXPECT and not ASSERT, since a fatal assertion cannot be used in a function that returns
        // a value. The output is returned even when the script fails, so a caller's own checks
        // still run and print it. Worker threads call this too, so it must keep no state in the
        // fixture.
        EXPECT_EQ(testsupport::run(testsupport::python() + " " + script + " " + file + " " + options, &out), 0) << out;
        return out;
    }
    testsupport::TempDir dir_;
};

std::string text_of(const Bytes& b) { return std::string(b.begin(), b.end()); }

// Sample i of row y (bits wide, most significant first).
unsigned sample(const wtest::Raster& r, unsigned y, std::size_t i, unsigned bits) {
    // The sample must lie within one byte, so bits has to be 1, 2, 4 or 8; 16 would make the shift
    // below wrap. Example with 4 bits and i = 3: bit 12 is in byte 1, the shift is 8 - 4 - 4 = 0,
    // and the mask 15 takes the low half of that byte.
    const std::size_t bit = i * bits;
    return (r.data[y * r.line_bytes + bit / 8] >> (8 - bits - bit % 8)) & ((1u << bits) - 1);
}
void set_sample(wtest::Raster& r, unsigned y, std::size_t i, unsigned bits, unsigned v) {
    const std::size_t bit = i * bits;
    unsigned char& b = r.data[y * r.line_bytes + bit / 8];
    const unsigned shift = 8 - bits - bit % 8;
    // Clears the old bits before setting the new ones, leaving the other samples of the byte
    // alone. v is not masked, so it must fit in the given bits or it would spill into a neighbour.
    // With 1 bit and i = 10 the shift is 8 - 1 - 2 = 5, so bit 0x20 of byte 1 changes.
    b = static_cast<unsigned char>((b & ~(((1u << bits) - 1) << shift)) | (v << shift));
}

// Selects how make() fills a raster and how rendered(), written_rows() and device_colour() work
// out the expected result. A new kind needs a look at each of them, since their default branches
// would accept it silently.
enum class Kind { grey, rgb, cmyk, cmy, lab, xyz, mapped, mapped4, bilevel, masked };

// bits is the width of one sample, parts the colour samples of a pixel and masks the extra mask
// samples, which the input stores after the colour. A pixel of the input thus has parts + masks
// samples.
struct Image {
    Kind kind;
    const char* name;
    unsigned bits, parts, masks;
    int photometry;
};
// Other tests pick entries by number: 0 and 1 for JPEG, 1 for padded rows, 3 for CMY, 8 for the
// window and 9 for the mask. Add new entries at the end, or those tests will quietly use another
// image.
const Image images[] = {
    {Kind::grey, "grey", 8, 1, 0, QENG_COLOR_GRAY_LINEAR},
    {Kind::rgb, "RGB", 8, 3, 0, QENG_COLOR_RGB_LINEAR},
    {Kind::cmyk, "CMYK", 8, 4, 0, QENG_COLOR_CMYK_LINEAR},
    {Kind::cmy, "CMY", 8, 3, 0, QENG_COLOR_CMY_LINEAR},
    {Kind::lab, "cielab", 8, 3, 0, QENG_COLOR_CIELAB},
    {Kind::xyz, "xyz", 8, 3, 0, QENG_COLOR_XYZ},
    {Kind::mapped, "mapped", 8, 1, 0, QENG_COLOR_BUILD_MAP},
    {Kind::mapped4, "mapped 4-bit", 4, 1, 0, QENG_COLOR_BUILD_MAP},
    {Kind::bilevel, "1-bit", 1, 1, 0, QENG_COLOR_GRAY_LINEAR},
    {Kind::masked, "masked RGB", 8, 3, 1, QENG_COLOR_RGB_LINEAR},
};

// An odd width makes narrow samples end inside a byte: 37 pixels take 5 bytes at 1 bit with 3 bits
// left over, and 19 bytes at 4 bits with half a byte left over.
constexpr unsigned pic_w = 37, pic_h = 9;

// A palette of 16 linear RGB entries.
std::vector<std::int32_t> palette() {
    std::vector<std::int32_t> v;
    // The values stay within 0..255, so rendered() can narrow them to bytes without loss. Entry
    // 15, for instance, is 255, 60 and 1065 % 256 = 41.
    for (int e = 0; e < 16; ++e) v.insert(v.end(), {e * 17, 255 - e * 13, (e * 71) % 256});
    return v;
}

// Builds the raster for a table entry. The constructor's samples are kept except for the two cases
// below, where arbitrary values would not do: map indices must have an entry, and the mask must
// hold a known pattern.
std::unique_ptr<wtest::Raster> make(const Image& im, unsigned w = pic_w, unsigned h = pic_h) {
    auto r = std::make_unique<wtest::Raster>(im.bits, im.parts, w, h, im.photometry, false, im.masks);
    if (im.kind == Kind::mapped || im.kind == Kind::mapped4) {
        // Indices stay below 16, the size of the map, even when the samples are 8 bits wide. As 3
        // and 16 share no factor, any 16 neighbouring pixels of a row use all 16 entries.
        for (unsigned y = 0; y < h; ++y)
            for (unsigned x = 0; x < w; ++x) set_sample(*r, y, x, im.bits, (x * 3 + y) % 16);
        QEngColormap* cm = QEngAllocColormap();
        const auto values = palette();
        // The writer takes the palette from the raster's header, so the map is saved there before
        // it is released. rendered() calls palette() again and so expects the same numbers.
        EXPECT_EQ(QEngSetColormapData(cm, 16, 3, nullptr, "rgbLinear", values.data(), 1), 1);
        EXPECT_EQ(QEngSaveColormap(r->get(), cm), 1);
        cm->free(cm);
    }
    if (im.masks == 1) {
        // One pixel in three along a row is masked out, in diagonal stripes, so both mask values
        // occur in the picture and shift from row to row. The mask is sample number parts of the
        // pixel: for RGB the fourth, at x * 4 + 3.
        const unsigned spp = im.parts + 1, top = (1u << im.bits) - 1;
        for (unsigned y = 0; y < h; ++y)
            for (unsigned x = 0; x < w; ++x) set_sample(*r, y, x * spp + im.parts, im.bits, (x + y) % 3 == 0 ? 0 : top);
    }
    return r;
}

// What a device-colour picture renders to: gs's ppmraw (grey too: its pgmraw rounds some
// levels down) or pamcmyk32 samples.
const char* device_of(Kind k) {
    // CMY shares the CMYK device because it is written with a black of zero, which makes four
    // samples a pixel. The other kinds, CIE-based ones included, come out as three.
    switch (k) {
    case Kind::cmyk:
    case Kind::cmy: return "pamcmyk32";
    default: return "ppmraw";
    }
}
// Works out the page by plain arithmetic, apart from the writer. The result means something for
// device colour alone: for CIE-based pictures the main test also stores it but never compares with
// it.
Bytes rendered(const Image& im, const wtest::Raster& r) {
    Bytes out;
    const unsigned spp = im.parts + im.masks, top = (1u << im.bits) - 1;
    const auto pal = palette();
    for (unsigned y = 0; y < r.h.dims[1]; ++y)
        for (unsigned x = 0; x < r.h.dims[0]; ++x) {
            if (im.masks == 1 && sample(r, y, x * spp + im.parts, im.bits) == 0) {
                // Three bytes suit the ppmraw device that masked RGB is rendered with; a masked
                // CMYK image would need four zeros for white.
                out.insert(out.end(), {255, 255, 255});  // masked out: the white page
                continue;
            }
            if (im.kind == Kind::mapped || im.kind == Kind::mapped4) {
                const unsigned e = sample(r, y, x, im.bits);
                for (int k = 0; k < 3; ++k) out.push_back(static_cast<unsigned char>(pal[e * 3 + unsigned(k)]));
                continue;
            }
            // Widens a sample to the full byte range: 1-bit values 0 and 1 become 0 and 255, while
            // an 8-bit value stays as it is because it is multiplied and divided by 255.
            for (unsigned k = 0; k < im.parts; ++k)
                out.push_back(static_cast<unsigned char>(sample(r, y, x * spp + k, im.bits) * 255 / top));
            // Grey is rendered on an RGB device, so the one sample is repeated to give three equal
            // bytes.
            if (im.parts == 1) out.insert(out.end(), 2, out.back());
            if (im.kind == Kind::cmy) out.push_back(0);
        }
    return out;
}

// The rows as written: whole bytes, the mask sample first, a zero black after CMY.
Bytes written_rows(const Image& im, const wtest::Raster& r) {
    // Gives the bytes that the inline data must decode to, for the judge's --data check. Samples
    // are first collected in output order and then packed, so the packing need not know about
    // masks or the added black.
    Bytes out;
    const unsigned spp = im.parts + im.masks;
    const unsigned out_spp = spp + (im.kind == Kind::cmy ? 1 : 0);
    // Rounds up to whole bytes. 37 one-bit pixels give (37 + 7) / 8 = 5 bytes, and 37 CMY pixels
    // of 8 bits, with black added, give 148.
    const std::size_t row = (std::size_t(r.h.dims[0]) * out_spp * im.bits + 7) / 8;
    for (unsigned y = 0; y < r.h.dims[1]; ++y) {
        std::vector<unsigned> s;
        for (unsigned x = 0; x < r.h.dims[0]; ++x) {
            if (im.masks) s.push_back(sample(r, y, x * spp + im.parts, im.bits));
            for (unsigned k = 0; k < im.parts; ++k) s.push_back(sample(r, y, x * spp + k, im.bits));
            if (im.kind == Kind::cmy) s.push_back(0);
        }
        // The row must start as zeros, since the samples are or-ed in and the bits after the last
        // pixel are expected to be 0. For 1-bit sample 9 the target is byte 1 with a shift of 8 -
        // 1 - 1 = 6.
        Bytes b(row, 0);
        for (std::size_t i = 0; i < s.size(); ++i)
            b[i * im.bits / 8] |= static_cast<unsigned char>(s[i] << (8 - im.bits - i * im.bits % 8));
        out.insert(out.end(), b.begin(), b.end());
    }
    return out;
}

// Tells whether a picture is written in device colour when the ciebased: option is given or not.
// CMYK and CMY are so in both cases, Lab and XYZ in neither, and the rest follow the option.
bool device_colour(Kind k, bool cie) {
    switch (k) {
    case Kind::cmyk:
    case Kind::cmy: return true;
    case Kind::lab:
    case Kind::xyz: return false;
    default: return !cie;
    }
}

// One picture placed pixel for pixel on a page of its size.
std::string pixel_args(unsigned w, unsigned h) {
    // Page and picture are both w by h points with the corner at the origin, so at 72 dots per
    // inch one image pixel covers one device pixel and samples can be compared without scaling.
    // The leading space lets callers append this to other options.
    char b[160];
    std::snprintf(b, sizeof b, " units:s pt mediasize:ff %u %u asize:ff %u %u position:ff 0 0", w, h, w, h);
    return b;
}

// One written file and what its judge must find.
struct Judged {
    std::string what, file, options;
    // Holds the path of a raw file, not the samples themselves; it ends up on the judge's command
    // line.
    std::string want;        // the samples the render must equal (device colour)
    bool exact = false;      // rendered equal to the wanted samples
    bool lossy = false;      // JPEG in device colour: close to them
    bool data = false;       // the inline data decode to the rows
};

// For each image and colour mode the files are written one after another into jobs, then judged in
// parallel. A mode gives 19 files: six encodings at three levels and one EPS. Kinds that JPEG
// accepts get one more.
TEST_F(WritePs, GhostscriptRendersEveryLevelEncodingAndImage) {
    const char* const encodings[] = {"hex", "85", "lzw", "flate", "pack", "g3", "jpeg"};
    // Numbers the PostScript files over the whole test. Its value at the start of a mode also tags
    // that mode's raw files, and since a mode writes at least one document, the tags differ.
    int n = 0;
    for (const Image& im : images)
        for (const bool cie : {false, true}) {
            // Where the option changes nothing, as for CMYK or Lab, the second pass would repeat
            // the first. Six kinds run in both modes and four in one, 16 rounds in all.
            if (device_colour(im.kind, cie) == device_colour(im.kind, !cie) && cie) continue;  // one mode only
            auto r = make(im);
            const bool device = device_colour(im.kind, cie);
            const std::string tag = std::to_string(n);
            const std::string want = at("want" + tag + ".raw"), rows = at("rows" + tag + ".raw");
            testsupport::write_file(want, rendered(im, *r));
            const Bytes written = written_rows(im, *r);
            testsupport::write_file(rows, written);
            const std::string render = std::string("--render ") + device_of(im.kind) + " " + std::to_string(pic_w) + " " +
                                       std::to_string(pic_h);
            std::vector<Judged> jobs;
            for (const int level : {1, 2, 3})
                for (const char* enc : encodings) {
                    const std::string e = enc;
                    const bool jpeg = e == "jpeg";
                    // Mirrors what the writer refuses for JPEG, such as masks, CMY and mapped
                    // images; the refusals themselves are checked in the Messages test.
                    const bool jpeg_ok = im.bits == 8 && im.masks == 0 &&
                                         (im.kind == Kind::grey || im.kind == Kind::rgb || im.kind == Kind::cmyk);
                    if (jpeg && (!jpeg_ok || level != 2)) continue;
                    for (const bool eps : {false, true}) {
                        // EPS alters the wrapping of the document and not the coding of the
                        // samples, so one combination of level and encoding stands for it.
                        if (eps && (level != 3 || e != "85")) continue;
                        Judged j;
                        j.what = std::string(im.name) + (cie ? " CIE-based" : " device") + ", level " +
                                 std::to_string(level) + ", " + enc + (eps ? ", EPS" : "");
                        j.file = at("p" + std::to_string(n++) + ".ps");
                        std::string args = "filename:s " + j.file + " encode:s " + enc + " level:i " +
                                           std::to_string(level) + pixel_args(pic_w, pic_h);
                        if (cie) args += " ciebased:";
                        if (eps) args += " eps:";
                        if (jpeg) args += " quality:i 90";
                        const wtest::WriteResult res = wtest::write("writeps", wtest::Args(args).words(), *r, 4);
                        // Fatal, because a document that was not written would only produce
                        // confusing errors from the judge later.
                        ASSERT_EQ(res.init, 1) << j.what << ": " << res.message;
                        ASSERT_EQ(res.process, 1) << j.what << ": " << res.message;
                        ASSERT_EQ(res.end, 1) << j.what;
                        // The box does not hang on the encoding: measured once a level.
                        j.options = std::string(eps ? "--eps " : e == "hex" ? "" : "--no-bbox ");
                        // The order of jobs matters here. For CIE-based colour the first file,
                        // level 1 in hex, becomes the reference and so has nothing to be compared
                        // with; later ones must equal it. A CIE-based JPEG is neither exact nor
                        // lossy, so it is checked for a valid header and a successful render
                        // alone.
                        j.exact = !jpeg && (device || !jobs.empty());
                        j.lossy = jpeg && device;
                        if (device) j.want = want;
                        // The remaining encodings are covered by their rendered pictures only.
                        j.data = e == "hex" || e == "85" || e == "flate";
                        // The judge gets the expected rows and the length of one: for RGB 999 / 9
                        // = 111 bytes.
                        if (j.data) j.options += "--data " + e + " " + rows + " " + std::to_string(written.size() / pic_h) + " ";
                        jobs.push_back(j);
                    }
                }
            // A CIE-based picture is judged against its first render, whatever gs makes of
            // the colour.
            std::string reference;
            // Judges one file. Several threads run this at once, so it may only read what it
            // captures; reference must be complete before they start. The choice of file to
            // compare with can yield a temporary, which the const reference keeps alive.
            auto run = [&](const Judged& j) {
                const std::string& against = device ? j.want : j.exact ? reference : std::string();
                const std::string out = judge(j.file, j.options + render + " " + against);
                EXPECT_EQ(wtest::value_of(out, "dsc"), "ok") << j.what << "\n" << out;
                EXPECT_EQ(wtest::value_of(out, "render"), "ok") << j.what << "\n" << out;
                if (j.options.find("--no-bbox") == std::string::npos) {
                    // Files marked --no-bbox skip this, which leaves the hex file of each level
                    // and the EPS file.
                    EXPECT_EQ(wtest::value_of(out, "bbox"), wtest::value_of(out, "gs_bbox")) << j.what << "\n" << out;
                }
                if (j.exact) {
                    EXPECT_EQ(wtest::value_of(out, "max_diff"), "0") << j.what << "\n" << out;
                }
                if (j.lossy) {
                    // JPEG cannot match exactly, so a floor of 30 dB at quality 90 is asked for.
                    // It catches swapped or inverted channels while letting normal coding loss
                    // through.
                    EXPECT_GT(std::stod(wtest::value_of(out, "psnr")), 30.0) << j.what << "\n" << out;
                }
                if (j.data) {
                    EXPECT_EQ(wtest::value_of(out, "data"), "ok") << j.what << "\n" << out;
                }
                return out;
            };
            std::size_t first = 0;
            // The first job runs alone on this thread, as the others need its picture. The workers
            // then begin at index 1; in device colour they begin at 0.
            if (!device) {
                const std::string out = run(jobs[0]);
                const Bytes page = testsupport::read_file(wtest::value_of(out, "out"));
                const std::size_t samples = std::size_t(pic_w) * pic_h * 3;
                ASSERT_GE(page.size(), samples) << jobs[0].what;
                reference = at("reference" + tag + ".raw");
                // The samples are the last 37 * 9 * 3 = 999 bytes of the page, so the header in
                // front need not be parsed. Three samples a pixel is right because CMYK and CMY
                // never get here. The size check above keeps the iterator within the file.
                testsupport::write_file(reference, Bytes(page.end() - long(samples), page.end()));
                first = 1;
            }
            // Four judges at a time: each is a Ghostscript run or two.
            std::atomic<std::size_t> next{first};
            std::vector<std::thread> workers;
            for (int t = 0; t < 4; ++t)
                workers.emplace_back([&] {
                    // The atomic increment hands each index to exactly one worker. A worker stops
                    // on the first index past the end, so next may finish a few beyond
                    // jobs.size().
                    for (std::size_t k; (k = next++) < jobs.size();) run(jobs[k]);
                });
            // The workers hold references to run, jobs and reference, so they must be joined
            // before this round of the loop ends.
            for (std::thread& t : workers) t.join();
        }
}

// PSNR of 8-bit samples against the input.
double psnr(const Bytes& a, const Bytes& b) {
    // Samples are promoted to int before subtracting, so negative differences are fine. Equal
    // pictures would divide by zero and report 99 instead. If every sample is off by one, the
    // result is 10 * log10(65025), about 48.1 dB.
    double se = 0;
    for (std::size_t i = 0; i < a.size() && i < b.size(); ++i) se += double(a[i] - b[i]) * double(a[i] - b[i]);
    return se == 0 ? 99 : 10 * std::log10(255.0 * 255.0 * double(a.size()) / se);
}

// The samples of a binary PGM or PPM.
Bytes pnm_samples(const Bytes& file, std::size_t count) {
    // Takes the samples from the end of the file, whatever the length of the header. A file that
    // is too short gives an empty result and no iterator before its start.
    return file.size() >= count ? Bytes(file.end() - long(count), file.end()) : Bytes{};
}

// Compares three losses at quality 75: our stream decoded by gs, cjpeg's stream decoded by gs and
// cjpeg's stream decoded by djpeg. The second separates differences of the encoder from those of
// the decoder.
TEST_F(WritePs, JpegLosesNoMoreThanCjpeg) {
    for (const Image& im : {images[0], images[1]}) {
        SCOPED_TRACE(im.name);
        // Both sides are multiples of 16, so the picture fills whole JPEG blocks even where chroma
        // is halved, and no edge padding affects the comparison.
        const unsigned w = 96, h = 64;
        wtest::Raster r(8, im.parts, w, h, im.photometry);
        // A smooth picture with an edge, as a scan has.
        for (unsigned y = 0; y < h; ++y)
            for (unsigned x = 0; x < w * im.parts; ++x)
                r.data[y * r.line_bytes + x] = static_cast<unsigned char>((x * 2 + y * 3 + (x / im.parts > 50 ? 90 : 0)) % 256);
        // These bytes go straight behind the PNM header, so the raster's rows must have no padding
        // at their ends.
        const Bytes input(r.data.begin(), r.data.end());
        const std::string pnm = at(im.parts == 1 ? "in.pgm" : "in.ppm");
        std::string head = (im.parts == 1 ? "P5\n" : "P6\n") + std::to_string(w) + " " + std::to_string(h) + "\n255\n";
        Bytes file(head.begin(), head.end());
        file.insert(file.end(), input.begin(), input.end());
        testsupport::write_file(pnm, file);
        ASSERT_EQ(testsupport::run("cjpeg -quality 75 " + pnm + " > " + at("c.jpg") + " && djpeg " + at("c.jpg") + " > " +
                                   at("c.pnm")),
                  0);
        const double theirs = psnr(pnm_samples(testsupport::read_file(at("c.pnm")), input.size()), input);
        const std::string ps = at("j.ps");
        const auto res = wtest::write("writeps", wtest::Args("filename:s " + ps + " encode:s jpeg quality:i 75" + pixel_args(w, h)).words(), r);
        ASSERT_EQ(res.process, 1) << res.message;
        // Grey uses pgmraw here, unlike device_of(), because the output must have as many samples
        // as the input for psnr() to pair them.
        const std::string out = judge(ps, std::string("--render ") + (im.parts == 1 ? "pgmraw " : "ppmraw ") +
                                              std::to_string(w) + " " + std::to_string(h));
        ASSERT_EQ(wtest::value_of(out, "render"), "ok") << out;
        const double ours = psnr(pnm_samples(testsupport::read_file(wtest::value_of(out, "out")), input.size()), input);
        // cjpeg's stream in place of ours, so that gs decodes both.
        const std::string doc = text_of(testsupport::read_file(ps));
        // 16 is the length of "ImageDict image\n", so from is the first byte of JPEG data. The end
        // is searched from the back, because binary data could happen to contain the same text.
        const std::size_t from = doc.find("ImageDict image\n") + 16, to = doc.rfind("\nrestore\n");
        ASSERT_LT(from, to);
        const Bytes cj = testsupport::read_file(at("c.jpg"));
        const std::string swapped = doc.substr(0, from) + text_of(cj) + doc.substr(to);
        testsupport::write_file(at("c.ps"), Bytes(swapped.begin(), swapped.end()));
        const std::string out_c = judge(at("c.ps"), std::string("--render ") + (im.parts == 1 ? "pgmraw " : "ppmraw ") +
                                                        std::to_string(w) + " " + std::to_string(h));
        const double theirs_gs = psnr(pnm_samples(testsupport::read_file(wtest::value_of(out_c, "out")), input.size()), input);
        // Both streams pass through the same decoder in the same document, so the tolerance is
        // tighter than for the comparison with djpeg below.
        EXPECT_NEAR(ours, theirs_gs, 0.1) << "ours " << ours << " dB, cjpeg's in gs " << theirs_gs << " dB";
        // Against djpeg's decoding of cjpeg's stream: gs decodes with its own rounding.
        EXPECT_NEAR(ours, theirs, 0.25) << "ours " << ours << " dB, cjpeg " << theirs << " dB";
        // The filter reads currentfile directly, with no text encoding between. That is what lets
        // cjpeg's raw bytes replace ours above.
        EXPECT_NE(text_of(testsupport::read_file(ps)).find("/DataSource currentfile /DCTDecode filter def"), std::string::npos);
    }
}

// The numbers of the "%%BoundingBox" line and of the placement matrix.
struct Placed {
    // Kept as text, so comparing them also checks the number format, such as the four decimals of
    // the matrix.
    std::string bbox, matrix;
};
Placed placed(const std::string& ps) {
    Placed p;
    std::smatch m;
    // A pattern that does not match leaves its field empty, which then fails the comparison with
    // the expected text.
    if (std::regex_search(ps, m, std::regex("%%BoundingBox: ([^\n]*)"))) p.bbox = m[1];
    if (std::regex_search(ps, m, std::regex("\n(\\[[^\n]*\\]) concat\n"))) p.matrix = m[1];
    return p;
}

// Checks each placement twice: against the numbers written in the document and against the box gs
// measures from the marks on the page. An error made in both header and matrix would still differ
// from the expected text.
TEST_F(WritePs, PlacementCases) {
    struct Case {
        const char* what;
        unsigned w, h;
        const char* args;
        const char* bbox;
        const char* matrix;  // empty: not checked
    };
    // Letter is 612 x 792 points and the fit leaves 36 on each side, so 540 x 720. For 1000 x 2000
    // pixels the smaller ratio is 720 / 2000 = 0.36, giving 360 x 720 with the left edge at (612 -
    // 360) / 2 = 126. Rotated, the ratio is 540 / 2000 = 0.27 and the box 540 x 270. At 300 ppi,
    // 600 pixels are 2 inches or 144 points. Lengths without units are inches: position 1 2 is 72
    // 144.
    const Case cases[] = {
        {"1000 x 2000 fitted on letter: 360 x 720 points, centred", 1000, 2000, "", "126 36 486 756",
         "[360.0000 0.0000 0.0000 720.0000 126.0000 36.0000]"},
        {"rotated 90 with the fit rule: the box's roles swap", 1000, 2000, "rotate:f 90", "36 261 576 531",
         "[0.0000 270.0000 -540.0000 0.0000 576.0000 261.0000]"},
        {"position with scale: the lower-left corner there", 100, 50, "position:ff 1 2 scale:f 0.5", "72 144 122 169",
         "[50.0000 0.0000 0.0000 25.0000 72.0000 144.0000]"},
        {"position alone: the fitted box's lower-left corner there", 1000, 2000, "position:ff 1 1", "72 72 432 792",
         "[360.0000 0.0000 0.0000 720.0000 72.0000 72.0000]"},
        {"image at 300 ppi without a header resolution", 600, 300, "image:", "234 360 378 432",
         "[144.0000 0.0000 0.0000 72.0000 234.0000 360.0000]"},
        {"a resolution of 0 is 300 ppi", 600, 300, "image: resolution:f 0", "234 360 378 432", ""},
        {"image at 150 ppi given", 600, 300, "image: resolution:f 150", "162 324 450 468", ""},
        {"size keeps the aspect ratio", 100, 50, "size:ff 2 2", "234 360 378 432", ""},
        {"asize is exact, in millimetres", 100, 50, "asize:ff 190.5 127 units:s mm", "36 216 576 576", ""},
        {"center", 100, 100, "center:ff 2 2 asize:ff 1 1", "108 108 180 180", ""},
        {"a4 page", 100, 100, "media:s a4 position:ff 0 0 asize:ff 1 1", "0 0 72 72", ""},
        {"fit box", 100, 200, "fit:ff 1 1", "288 360 324 432", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        wtest::Raster r(1, 1, c.w, c.h, QENG_COLOR_GRAY_LINEAR);
        const std::string file = at("place.ps");
        const auto res = wtest::write("writeps", wtest::Args("filename:s " + file + " encode:s pack " + c.args).words(), r, 500);
        ASSERT_EQ(res.process, 1) << res.message;
        const Placed p = placed(text_of(testsupport::read_file(file)));
        EXPECT_EQ(p.bbox, c.bbox);
        if (*c.matrix != '\0') {
            EXPECT_EQ(p.matrix, c.matrix);
        }
        // With no options the judge does not compare a render; the measured box is what is wanted.
        const std::string out = judge(file, "");
        EXPECT_EQ(wtest::value_of(out, "gs_bbox"), c.bbox) << out;
    }
}

// Writes a document and returns its whole text. Calls without a name reuse "t.ps", so give a name
// when the file itself is to be judged afterwards.
std::string write_text(WritePs& t, wtest::Raster& r, const std::string& args, const std::string& name = "t.ps") {
    const std::string file = t.at(name);
    const auto res = wtest::write("writeps", wtest::Args("filename:s " + file + " " + args).words(), r);
    EXPECT_EQ(res.init, 1) << res.message;
    EXPECT_EQ(res.process, 1) << res.message;
    return text_of(testsupport::read_file(file));
}

std::size_t count_of(const std::string& s, const std::string& what) {
    std::size_t n = 0;
    // The search resumes one character after each hit, so overlapping occurrences count as well.
    for (std::size_t at = s.find(what); at != std::string::npos; at = s.find(what, at + 1)) ++n;
    return n;
}

TEST_F(WritePs, LevelsRaisedAndSectionsWrittenOnce) {
    auto masked = make(images[9]);
    // Masked images and the Flate filter belong to PostScript level 3, so a request for level 1 is
    // raised and not refused. Plain grey below stays at level 1.
    EXPECT_NE(write_text(*this, *masked, "level:i 1").find("%%LanguageLevel: 3\n"), std::string::npos);
    wtest::Raster grey(8, 1, 5, 3, QENG_COLOR_GRAY_LINEAR);
    EXPECT_NE(write_text(*this, grey, "level:i 1 encode:s flate").find("%%LanguageLevel: 3\n"), std::string::npos);
    const std::string l1 = write_text(*this, grey, "level:i 1");
    EXPECT_NE(l1.find("%%LanguageLevel: 1\n"), std::string::npos);
    EXPECT_NE(l1.find("/readproc { currentfile picstr readhexstring pop } def\n"), std::string::npos);
    // Level 1 passes width, height, bits and matrix as operands, not in a dictionary. The -3 and
    // the final 3 flip the picture, since rows are stored top first while PostScript's y axis
    // points up.
    EXPECT_NE(l1.find("5 3 8 [5.0000 0.0000 0.0000 -3.0000 0.0000 3.0000] {readproc} image\n"), std::string::npos);

    // The options are pairs of section name and text. Prolog comes twice, in different case, to
    // show that both spellings reach the same section and that its texts keep their order.
    const std::string s = write_text(*this, grey,
                                     "insertcmd:#s prolog %P1 Setup %S1 Comments %%C1 PageSetup %G1 PageTrailer %T1 "
                                     "Trailer %R1 Prolog %P2 copies:i 3");
    // Each searched string includes the line that follows the inserted text, so these checks fix
    // the position within the section and not just the presence.
    EXPECT_NE(s.find("%%C1\n%%EndComments\n"), std::string::npos);
    EXPECT_NE(s.find("%P1\n%P2\n%%EndProlog\n"), std::string::npos);
    EXPECT_NE(s.find("<</NumCopies 3>> setpagedevice\n%S1\n%%EndSetup\n"), std::string::npos);
    EXPECT_NE(s.find("save\n%G1\n%%EndPageSetup\n"), std::string::npos);
    EXPECT_NE(s.find("%%PageTrailer\n%T1\n%%Trailer\n%R1\n%%EOF\n"), std::string::npos);
    for (const char* once : {"%P1\n", "%S1\n", "%%C1\n", "%G1\n", "%T1\n", "%R1\n"}) EXPECT_EQ(count_of(s, once), 1u) << once;
    EXPECT_NE(s.find("%%Requirements: numcopies(3)\n"), std::string::npos);
    const std::string dict = write_text(*this, grey, "imagedict:#s /Interpolate_true /Marked_1");
    EXPECT_NE(dict.find("/ImageDict 10 dict def\n"), std::string::npos);
    // User entries must come after the writer's own and before the dictionary is closed, in the
    // order given.
    EXPECT_NE(dict.find("  /Decode [ 0 1 ] def\n  /Interpolate_true\n  /Marked_1\nend\n/DeviceGray setcolorspace\nImageDict image\n"),
              std::string::npos);

    // A title and a timestamp are asked for, yet an EPS file must not print the page header, set
    // up the device or eject the page, as it is meant to be placed in another document.
    const std::string eps = write_text(*this, grey, "eps: title:s T timestamp:");
    EXPECT_EQ(eps.find("showpage"), std::string::npos);
    EXPECT_EQ(eps.find("%%BeginSetup"), std::string::npos);
    EXPECT_EQ(eps.find("printheader\n"), std::string::npos);
    EXPECT_NE(eps.find("%!PS-Adobe-3.0 EPSF-3.0\n%%Creator: writeeps $Revision: 1.48 $\n"), std::string::npos);
}

TEST_F(WritePs, FieryBlocksAndEscapedTexts) {
    wtest::Raster grey(8, 1, 5, 3, QENG_COLOR_GRAY_LINEAR);
    // Each mode is recognised by a piece of text of its own. The transfer procedures differ in
    // strength: for 0.5 the empty one keeps 0.5, {dup mul} gives 0.25 and {dup dup mul mul} gives
    // 0.125.
    const struct {
        const char* mode;
        const char* text;
    } fiery[] = {
        {"photo", "/$$vurdo {} def\n/$$cxfer load /$$mxfer load /$$yxfer load\n /$$kxfer load setcolortransfer\n%\n"},
        {"Mixed", "/$$vurdo {dup mul} def\n"},
        {"graphics", "/$$vurdo {dup dup mul mul} def\n"},
        {"null", "%\n%Set the transfer function to a null operator\n{} {} {} {} setcolortransfer\n%\n"},
        {"other", "% Image Statistics: 5 x 3 by 8 bits - grayLinear\n%\n/crosshair {\n"},
    };
    for (const auto& f : fiery) {
        SCOPED_TRACE(f.mode);
        const std::string s = write_text(*this, grey, std::string("fiery:s ") + f.mode);
        EXPECT_NE(s.find(f.text), std::string::npos) << s.substr(0, 900);
    }
    // The null block is plain PostScript: it renders.
    write_text(*this, grey, "fiery:s null", "null.ps");
    // 612 x 792 is the default letter page in points. No picture is given to compare with, so this
    // shows that gs runs the document without error.
    EXPECT_EQ(wtest::value_of(judge(at("null.ps"), "--render ppmraw 612 792"), "render"), "ok");

    // A title and a user name that would close the string or the comment.
    setenv("USER", "eve\n%%EndComments\nquit", 1);
    // USER is set just before this write and removed right after, so later tests in the same
    // process do not see the odd name.
    const std::string s = write_text(*this, grey, "title:s a)(b\\c timestamp:", "title.ps");
    unsetenv("USER");
    // The line breaks are dropped, which leaves the whole name on one comment line; otherwise
    // %%EndComments and quit would stand on lines of their own.
    EXPECT_NE(s.find("%%For: eve%%EndCommentsquit\n"), std::string::npos);
    // Parentheses and backslashes are escaped inside a PostScript string, or the first ")" of the
    // title would end it.
    EXPECT_NE(s.find("(a\\)\\(b\\\\c) printheader\n"), std::string::npos);
    // The date has the form that ctime() gives, where a one-digit day is padded with a space. The
    // footer below must use the same form.
    EXPECT_TRUE(std::regex_search(s, std::regex("\n%%CreationDate: [A-Z][a-z]{2} [A-Z][a-z]{2} [ 0-9]\\d \\d\\d:\\d\\d:\\d\\d \\d{4}\n%%")));
    EXPECT_TRUE(std::regex_search(s, std::regex("\n\\([A-Z][a-z]{2} [A-Z][a-z]{2} [ 0-9]\\d \\d\\d:\\d\\d:\\d\\d \\d{4}\\) printfooter\n")));
    // Running the document matters as much as its text: a quit that got through would stop gs
    // before the page was finished.
    const std::string out = judge(at("title.ps"), "--render ppmraw 612 792");
    EXPECT_EQ(wtest::value_of(out, "dsc"), "ok") << out;
    EXPECT_EQ(wtest::value_of(out, "render"), "ok") << out;
}

TEST_F(WritePs, WindowAndPadding) {
    // A window at x = 3 of a 1-bit image, and rows longer than their pixels.
    wtest::Raster r(1, 1, 37, 9, QENG_COLOR_GRAY_LINEAR);
    // The window is x, y, width and height. Starting at x = 3 forces the writer to shift bits, as
    // source pixel 3 becomes the top bit of the first output byte, and 20 pixels end in the middle
    // of the third.
    const std::string s = write_text(*this, r, "window:wi 3 2 20 5 encode:s hex" + pixel_args(20, 5), "win.ps");
    wtest::Raster want_r(1, 1, 20, 5, QENG_COLOR_GRAY_LINEAR);
    for (unsigned y = 0; y < 5; ++y)
        for (unsigned x = 0; x < 20; ++x) set_sample(want_r, y, x, 1, sample(r, y + 2, x + 3, 1));
    // Only the bits, parts and kind of the table entry are used; the size comes from the raster,
    // here 20 x 5.
    testsupport::write_file(at("want.raw"), rendered(images[8], want_r));
    std::string out = judge(at("win.ps"), "--render ppmraw 20 5 " + at("want.raw"));
    EXPECT_EQ(wtest::value_of(out, "max_diff"), "0") << out;

    wtest::Raster padded(8, 3, 5, 4, QENG_COLOR_RGB_LINEAR);
    // The header's row length and the helper's line_bytes must change together, because the writer
    // goes by the former and sample() by the latter.
    padded.h.bytesPerLine[0] = 16;  // 15 bytes of pixels, one of padding
    padded.line_bytes = 16;
    // The existing bytes are not moved to the new row length, so the pixels change. The expected
    // picture is therefore copied from this raster afterwards, 15 bytes a row.
    padded.data.resize(16 * 4);
    // A padding value that would show up as a wrong sample if it were written as a pixel.
    for (unsigned y = 0; y < 4; ++y) padded.data[y * 16 + 15] = 0xEE;
    write_text(*this, padded, "encode:s pack" + pixel_args(5, 4), "pad.ps");
    wtest::Raster cut(8, 3, 5, 4, QENG_COLOR_RGB_LINEAR);
    for (unsigned y = 0; y < 4; ++y)
        std::copy(padded.data.begin() + y * 16, padded.data.begin() + y * 16 + 15, cut.data.begin() + y * cut.line_bytes);
    testsupport::write_file(at("want.raw"), rendered(images[1], cut));
    out = judge(at("pad.ps"), "--render ppmraw 5 4 " + at("want.raw"));
    EXPECT_EQ(wtest::value_of(out, "max_diff"), "0") << out;
}

// Messages are compared whole, so a change of wording in the writer must be repeated here. Most
// cases are refused at init; one is accepted, to mark the border between DeviceGray and GenGRAY at
// 1 bit.
TEST_F(WritePs, Messages) {
    struct Case {
        const char* what;
        const char* args;
        int kind;  // 0 grey 8, 1 masked, 2 CMY, 3 DeviceGray 8, 4 DeviceGray 1, 5 GenGRAY 1, 6 yes, 7 16-bit
        int init;
        const char* message;
    };
    const Case cases[] = {
        {"unknown encoding", "encode:s zip", 0, -1, "QE-02: QEngWritePs: Unknown encoding method."},
        {"unknown units", "units:s furlong", 0, -1, "QE-02: QEngWritePs: Unknown units."},
        {"unknown media", "media:s b5", 0, -1, "QE-02: QEngWritePs: Unknown media size."},
        {"position and center", "position:ff 1 1 center:ff 1 1", 0, -1,
         "QE-02: QEngWritePs: Only one of the positional(position or center) options may be given."},
        {"two scalings", "fit:ff 1 1 image:", 0, -1,
         "QE-02: QEngWritePs: Only on of the scaling(fit, image, size, asize, or scale) options may be given."},
        {"JPEG with a window", "encode:s jpeg window:wi 0 0 2 2", 0, -1,
         "QE-02: QEngWritePs: JPEG encoding takes no window, mask, CMY or mapped image."},
        {"JPEG with a mask", "encode:s jpeg", 1, -1, "QE-02: QEngWritePs: JPEG encoding takes no window, mask, CMY or mapped image."},
        {"JPEG of CMY", "encode:s jpeg", 2, -1, "QE-02: QEngWritePs: JPEG encoding takes no window, mask, CMY or mapped image."},
        {"8-bit DeviceGray is CIE-based", "", 3, -1,
         "QE-04: QEngWritePs: Input image must be grayscale, rgb, xyz, lab, or buildmap."},
        {"1-bit DeviceGray in device colour", "", 4, -1,
         "QE-04: QEngWritePs: Input image must be grayscale, rgb, cmyk, or buildmap. - current colorspace = DeviceGray"},
        {"1-bit GenGRAY in device colour", "", 5, 1, ""},
        {"yesLinear", "", 6, -1, "QE-04: QEngWritePs: Input image must be grayscale, rgb, xyz, lab, or buildmap."},
        {"16-bit", "", 7, -1, "QE-04: QEngWritePs: Input image must be 1, 2, 4, or 8 bits/pixel."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::unique_ptr<wtest::Raster> r;
        switch (c.kind) {
        case 1: r = make(images[9]); break;
        case 2: r = make(images[3]); break;
        case 3: r = std::make_unique<wtest::Raster>(8, 1, 5, 3, QENG_COLOR_DEVICE_GRAY); break;
        case 4: r = std::make_unique<wtest::Raster>(1, 1, 5, 3, QENG_COLOR_DEVICE_GRAY); break;
        case 5: r = std::make_unique<wtest::Raster>(1, 1, 5, 3, QENG_COLOR_GEN_GRAY); break;
        case 6: r = std::make_unique<wtest::Raster>(8, 3, 5, 3, QENG_COLOR_YES_LINEAR); break;
        case 7: r = std::make_unique<wtest::Raster>(16, 1, 5, 3, QENG_COLOR_GRAY_LINEAR); break;
        default: r = std::make_unique<wtest::Raster>(8, 1, 5, 3, QENG_COLOR_GRAY_LINEAR);
        }
        const std::string file = at("m.ps");
        // All cases share one file name, and the accepted one does write it. Without this removal
        // a leftover would look like output of a refused image.
        std::remove(file.c_str());
        const auto res = wtest::write("writeps", wtest::Args("filename:s " + file + " " + c.args).words(), *r);
        EXPECT_EQ(res.init, c.init);
        if (c.init != 1) {
            EXPECT_EQ(res.message, c.message);
            EXPECT_FALSE(std::ifstream(file).good()) << "a refused image leaves no file";
        } else {
            // The accepted 1-bit image has no message to check, so its colour space in the
            // document is checked instead.
            EXPECT_NE(text_of(testsupport::read_file(file)).find("/DeviceGray setcolorspace\n"), std::string::npos);
        }
    }
    // No header, and writing to a full device.
    QEngState* st = nullptr;
    // Called directly, not through wtest::write(), which takes a raster and so could not leave out
    // the headers.
    optest::Words none = {iotest::w("encode:s"), iotest::w("hex"), 0, QENG_ARGV_END};
    EXPECT_EQ(QEngCallInitByName("writeps", none.data(), &st), -1);
    EXPECT_EQ(iotest::message_of(st), "QE-120: QEngWritePs:  Requires input headers.");
    // The message is read from the state first, and the state is ended even though init failed.
    QEngCallEnd(st);
    // /dev/full accepts opening but fails writes for lack of space. With 270000 bytes of samples
    // the output should outgrow a stream buffer, so the error can appear while data are still
    // being written.
    wtest::Raster big(8, 3, 300, 300, QENG_COLOR_RGB_LINEAR);
    const auto res = wtest::write("writeps", wtest::Args("filename:s /dev/full encode:s pack").words(), big, 100);
    // The failure may surface at init or while processing, depending on when data first reach the
    // device; both count, with the same message.
    EXPECT_NE(res.init == 1 ? res.process : res.init, 1);
    EXPECT_EQ(res.message, "QE-08: QEngWritePs: Error writing data.");
}

TEST_F(WritePs, AllocationFailures) {
    // The encodings named here each get a walk of their own, since an encoder's working memory
    // adds its own points of failure.
    for (const char* enc : {"85", "lzw", "flate", "jpeg"}) {
        SCOPED_TRACE(enc);
        // The picture is small because a walk repeats the whole run many times. 13 x 9 also leaves
        // JPEG blocks partly filled at the right and bottom.
        wtest::Raster r(8, 3, 13, 9, QENG_COLOR_RGB_LINEAR);
        optest::Args a = optest::Args().text("filename:s", at("walk.ps")).text("encode:s", enc);
        const optest::Walk w = optest::walk_allocations(optest::Op("writeps", a), {optest::Input{r.get(), r.data}}, 4);
        EXPECT_TRUE(w.completed);
        // A walk in which no allocation failed would prove nothing, so at least one failure is
        // required.
        EXPECT_GT(w.failed, 0);
    }
}

}  // namespace
