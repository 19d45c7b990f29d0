// tomap run by name through the operation test kit: a crop of the colour scan mapped to
// ImageMagick's palettes of 16, 200 and 256 colours must equal a NumPy brute-force nearest
// entry (tomap_model.py, ties to the lower index), in every feed, with a mask part carried;
// ties; colormap files (a blank line fails, 300 lines give 256); the refusals; every
// allocation failure.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "optest.h"
#include "qeng_color.h"
#include "qeng_colormap.h"
#include "qeng_hdr.h"
#include "testsupport.h"

namespace {

using optest::Bytes;
using optest::Outcome;

// tomap over a caller's table (held by the caller) or a colormap file.
optest::Op tomap_table(const Bytes& table, const int* length) {
    // The raw entry carries the address of the table's bytes, so the vector must outlive every run
    // of the operation returned here. The length is read at once, so its pointer need not last. A
    // null length leaves "length:i" out altogether, which the "no length" refusal needs.
    optest::Args args;
    args.raw({reinterpret_cast<QEngWord>("colormap:v"), reinterpret_cast<QEngWord>(table.data()), 0});
    if (length != nullptr) args.ints("length:i", {*length});
    return optest::Op("tomap", args);
}
optest::Op tomap_file(const std::string& file) { return optest::Op("tomap", optest::Args().text("cmap:s", file)); }

// An 8-bit RGB image, planar, with an optional 8-bit mask plane.
struct Rgb {
    QEngGenericHeader h{};
    Rgb(unsigned width, unsigned lines, unsigned mask = 0, int space = QENG_COLOR_SRGB) {
        h = optest::raster(8, 3, width, lines, QENG_INTERLEAVE_SCANLINE);
        h.maskParts = mask;
        // The depths follow the planes: 0 to 2 are the colours, so one mask plane takes index 3.
        // Parts, depths and photometry are all set before the byte counts are filled in below.
        for (unsigned p = 3; p < 3 + mask; ++p) h.bitsPerSample[p] = 8;
        h.photometry = space;
        EXPECT_GT(QEngHeaderFillInBytes(get()), 0);
    }
    // The header's parameter list belongs to this struct and is released here. Copying is deleted
    // because two copies would free the same list.
    ~Rgb() { QEHdrFree(h.rest); }
    Rgb(const Rgb&) = delete;
    Rgb& operator=(const Rgb&) = delete;
    QEngHeaderStruct* get() { return optest::hs(h); }
};

// Pixels side by side (3 bytes each) as planar lines, with a mask plane of x ^ y.
Bytes planar(const Bytes& pixels, unsigned width, unsigned lines, unsigned mask) {
    Bytes out;
    for (unsigned y = 0; y < lines; ++y) {
        for (unsigned c = 0; c < 3; ++c)
            for (unsigned x = 0; x < width; ++x) out.push_back(pixels[(std::size_t(y) * width + x) * 3 + c]);
        for (unsigned m = 0; m < mask; ++m)
            for (unsigned x = 0; x < width; ++x) out.push_back(std::uint8_t(x ^ y));
    }
    return out;
}

// Index lines with the mask plane after them.
Bytes with_mask(const Bytes& index, unsigned width, unsigned lines, unsigned mask) {
    // The mask formula must stay the same as in planar(): a mask that tomap carries through
    // unchanged then equals the one written here. Only the three colour planes shrink to one index
    // plane.
    Bytes out;
    for (unsigned y = 0; y < lines; ++y) {
        out.insert(out.end(), index.begin() + long(y) * width, index.begin() + long(y + 1) * width);
        for (unsigned m = 0; m < mask; ++m)
            for (unsigned x = 0; x < width; ++x) out.push_back(std::uint8_t(x ^ y));
    }
    return out;
}

class Tomap : public optest::EngineTest {};

TEST_F(Tomap, MapsToImageMagickPalettesAsABruteForceSearch) {
    // Both requirements come first, since the expected palettes are made by running convert over a
    // scan of the corpus.
    IMGF_REQUIRE_JUDGE("convert");
    IMGF_REQUIRE_CORPUS();
    const auto scan = testsupport::corpus_dir() / "1555.007.jpg";
    ASSERT_TRUE(std::filesystem::exists(scan)) << "the colour scan of the corpus is missing: " << scan;
    testsupport::TempDir dir;
    constexpr unsigned width = 181, lines = 133;
    const std::string page = (dir / "page.rgb").string();
    // The crop is 181 by 133 pixels from (380, 600), written as headerless bytes, three a pixel.
    ASSERT_EQ(testsupport::run("convert '" + scan.string() + "' -crop 181x133+380+600 +repage -depth 8 rgb:'" + page + "'"), 0);
    const Bytes pixels = testsupport::read_file(page);
    // Raw RGB has no header to check, so the size is the test: 181 * 133 * 3 = 72219 bytes. A crop
    // clipped at the edge of the scan would give fewer and shift every later line.
    ASSERT_EQ(pixels.size(), std::size_t(width) * lines * 3);

    std::vector<optest::Case> cases;
    for (int colours : {16, 200, 256}) {
        const std::string pal = (dir / ("pal" + std::to_string(colours) + ".rgb")).string();
        // -unique-colors leaves one pixel for each distinct colour, so the file is the palette
        // itself, three bytes an entry. Dithering is turned off. The reduction may return fewer
        // colours than asked for, which is why the length is later taken from the file's size.
        ASSERT_EQ(testsupport::run("convert -size 181x133 -depth 8 rgb:'" + page + "' +dither -colors " +
                                   std::to_string(colours) + " -unique-colors -depth 8 rgb:'" + pal + "'"),
                  0);
        optest::Case c;
        c.set("name", "ImageMagick -colors " + std::to_string(colours));
        c.put("in", pixels);
        c.put("palette", testsupport::read_file(pal));
        cases.push_back(c);
    }
    // A palette of repeated entries, so that ties are met everywhere.
    Bytes doubled = cases[0].bytes("palette");
    doubled.insert(doubled.end(), doubled.begin(), doubled.end());
    optest::Case tie;
    // Each colour now stands at two indices, and the model settles a tie on the lower one, so no
    // index from the second half may appear in the output.
    tie.set("name", "the 16 colours twice");
    tie.put("in", pixels);
    tie.put("palette", doubled);
    cases.push_back(tie);
    const auto file = dir / "tomap.cases";
    optest::write_cases(file, cases);
    // The model works on the same file: it is given "in" and "palette", and the loop below reads
    // the cases back with "out" added. The write, the model and the read must stay in this order.
    ASSERT_TRUE(optest::run_model(optest::model_path("tests/imgforge/ops/colour/tomap_model.py"), file.string()));

    for (const optest::Case& c : optest::read_cases(file)) {
        SCOPED_TRACE(c.name());
        const Bytes& palette = c.bytes("palette");
        // Three bytes make an entry, so a palette file of 48 bytes gives 16. The length and the
        // palette both live to the end of this pass, as the operation points at the palette.
        const int length = int(palette.size() / 3);
        // A near-empty palette would let a broken search pass, since few wrong answers are
        // possible.
        ASSERT_GT(length, 8);
        for (unsigned mask : {0u, 1u}) {
            Rgb in(width, lines, mask);
            optest::RunOptions keep;
            keep.copy_headers = true;
            const Outcome r = optest::expect_feeds(tomap_table(palette, &length),
                                                   {optest::Input{in.get(), planar(pixels, width, lines, mask)}},
                                                   with_mask(c.bytes("out"), width, lines, mask));
            // The three colour parts become one part of indices, while the mask count stays as it
            // was given.
            EXPECT_EQ(r.header().photometry, QENG_COLOR_BUILD_MAP);
            EXPECT_EQ(r.header().imageParts, 1u);
            EXPECT_EQ(r.header().maskParts, mask);
        }
    }
}

TEST_F(Tomap, SavesTheTableAsTheColormap) {
    // Three entries: (0, 0, 0), (2, 2, 2) and (10, 200, 30).
    const Bytes table = {0, 0, 0, 2, 2, 2, 10, 200, 30};
    const int length = 3;
    Rgb in(4, 1, 0, QENG_COLOR_RGB_LINEAR);
    // (1, 1, 1) lies exactly between the first two entries.
    const Bytes rows = {1, 9, 2, 255, 1, 200, 2, 255, 1, 30, 2, 255};
    optest::RunOptions keep;
    keep.copy_headers = true;
    const Outcome r = optest::run(tomap_table(table, &length), optest::Input{in.get(), rows}, 0, keep);
    ASSERT_TRUE(r.ok()) << r.message;
    // The pixels are (1, 1, 1), (9, 200, 30), (2, 2, 2) and white. The first is at squared
    // distance 3 from entries 0 and 1 and takes the lower. White is at 192027 from entry 1 but
    // 113675 from entry 2, so it gets 2.
    EXPECT_EQ(r.rows(), (Bytes{0, 2, 1, 2}));
    QEngColormap* cm = nullptr;
    // The map is loaded from the copied output header, so copy_headers has to be on for the run.
    // The loaded colormap is released through its own free.
    ASSERT_EQ(QEngLoadColormap(r.outputs[0].copy.get(), &cm), 1);
    EXPECT_EQ(cm->entries, 3);
    EXPECT_EQ(cm->channels, 3);
    // The model comes from the input's photometry, here linear RGB.
    EXPECT_STREQ(cm->model, "rgbLinear");
    EXPECT_EQ(std::vector<int>(cm->values, cm->values + 9), (std::vector<int>{0, 0, 0, 2, 2, 2, 10, 200, 30}));
    cm->free(cm);
}

TEST_F(Tomap, ReadsColormapFiles) {
    testsupport::TempDir dir;
    // The stream is a temporary, closed at the end of its statement, so the text is on disk before
    // the path is returned.
    const auto write = [&](const std::string& name, const std::string& text) {
        std::ofstream(dir / name) << text;
        return (dir / name).string();
    };
    std::string many;
    for (int i = 0; i < 300; ++i) many += std::to_string(i) + " " + std::to_string(i * 2) + "\t" + std::to_string(i + 1000) + " 7\n";
    // This covers extra columns, a carriage return, a leading space and values over 255. These
    // wrap to a byte: 256 becomes 0 and 300 becomes 44, so the last entry is (0, 128, 44).
    const std::string three = write("three.txt", "0 0 0\n255 255 255 9 9\r\n 256 128 300\n");
    Rgb in(3, 2);
    const Bytes rows = {250, 1, 120, 250, 9, 120, 255, 1, 40, 250, 9, 120, 255, 1, 40, 250, 9, 120};
    optest::RunOptions keep;
    keep.copy_headers = true;
    const Outcome r = optest::run(tomap_file(three), optest::Input{in.get(), rows}, 0, keep);
    ASSERT_TRUE(r.ok()) << r.message;
    // The third pixel, (120, 120, 40), is at squared distance 30400 from black and 14480 from (0,
    // 128, 44), which gives index 2. Had 300 been clamped to 255 instead of wrapped, the saved map
    // below would differ.
    EXPECT_EQ(r.rows(), (Bytes{1, 0, 2, 1, 0, 2}));
    QEngColormap* cm = nullptr;
    ASSERT_EQ(QEngLoadColormap(r.outputs[0].copy.get(), &cm), 1);
    EXPECT_EQ(std::vector<int>(cm->values, cm->values + 9), (std::vector<int>{0, 0, 0, 255, 255, 255, 0, 128, 44}));
    cm->free(cm);

    const Outcome full = optest::run(tomap_file(write("many.txt", many)), optest::Input{in.get(), rows}, 0, keep);
    ASSERT_TRUE(full.ok()) << full.message;
    ASSERT_EQ(QEngLoadColormap(full.outputs[0].copy.get(), &cm), 1);
    EXPECT_EQ(cm->entries, 256);
    EXPECT_EQ(cm->values[255 * 3 + 1], (255 * 2) % 256);
    cm->free(cm);

    struct Bad {
        const char* what;
        std::string file;
        const char* message;
    };
    // A blank line between good ones is an error of its own and is not skipped, while a file
    // without any line gets a different message. Commas do not separate columns.
    const Bad bad[] = {
        {"a blank line", write("blank.txt", "1 2 3\n\n4 5 6\n"), "QE-09: QEngTomap: Invalid number of columns in colormap file"},
        {"two numbers", write("two.txt", "1 2\n"), "QE-09: QEngTomap: Invalid number of columns in colormap file"},
        {"commas", write("commas.txt", "1,2,3\n"), "QE-09: QEngTomap: Invalid number of columns in colormap file"},
        {"an empty file", write("empty.txt", ""), "QE-09: QEngTomap: The colormap file holds no entries"},
        {"no file", (dir / "absent.txt").string(), "QE-05: QEngTomap: Error opening colormap file"},
    };
    for (const Bad& b : bad) {
        SCOPED_TRACE(b.what);
        const Outcome f = optest::run(tomap_file(b.file), optest::Input{in.get(), rows}, 0);
        EXPECT_EQ(f.init, -1);
        EXPECT_EQ(f.message, b.message);
    }
}

TEST_F(Tomap, Refusals) {
    // Thirty bytes are ten entries, which matches the length ten. Lengths 0 and 257 do not fit the
    // table and must be refused by their value alone.
    const Bytes table(30, 7);
    const int ten = 10, none = 0, many = 257;
    struct Refusal {
        const char* what;
        unsigned image, depth;
        int interleave, compression;
        optest::Op op;
        const char* message;
    };
    // Each row departs from an acceptable call in one respect, so the message names the check that
    // row is for.
    const Refusal cases[] = {
        {"no table", 3, 8, 0, 0, optest::Op("tomap"), "QE-02: QEngTomap: A colormap must be given"},
        {"no length", 3, 8, 0, 0, tomap_table(table, nullptr), "QE-02: QEngTomap: The length must be given"},
        {"length 0", 3, 8, 0, 0, tomap_table(table, &none), "QE-02: QEngTomap: The length must be 1 to 256, not 0."},
        {"length 257", 3, 8, 0, 0, tomap_table(table, &many), "QE-02: QEngTomap: The length must be 1 to 256, not 257."},
        {"pixel interleave", 3, 8, 1, 0, tomap_table(table, &ten), "QE-04: QEngTomap:  Needs scanline interleave"},
        {"compressed", 3, 8, 0, 1, tomap_table(table, &ten), "QE-04: QEngTomap:  Needs uncompressed image"},
        {"16 bits", 3, 16, 0, 0, tomap_table(table, &ten), "QE-04: QEngTomap: Image must have a bit depth of 8 bits."},
        {"one part", 1, 8, 0, 0, tomap_table(table, &ten),
         "QE-04: QEngTomap: Image must have 3 image parts (red, green, blue), not 1."},
        {"four parts", 4, 8, 0, 0, tomap_table(table, &ten),
         "QE-04: QEngTomap: Image must have 3 image parts (red, green, blue), not 4."},
    };
    for (const Refusal& c : cases) {
        SCOPED_TRACE(c.what);
        QEngGenericHeader h = optest::raster(c.depth, c.image, 5, 2, c.interleave);
        // raster() takes no compression, so it is set afterwards. No rows are fed, because these
        // starts must fail on the header or the options.
        h.compression = c.compression;
        const Outcome r = optest::run(c.op, optest::Input{optest::hs(h), {}}, 0);
        EXPECT_EQ(r.init, -1);
        EXPECT_EQ(r.message, c.message);
    }
    QEngGenericHeader h = optest::raster(8, 3, 5, 2, 0);
    // The table above gives one depth to all parts, so unequal depths are made by hand: 8, 8 and 4
    // bits.
    h.bitsPerSample[2] = 4;
    EXPECT_EQ(optest::run(tomap_table(table, &ten), optest::Input{optest::hs(h), {}}, 0).message,
              "QE-04: QEngTomap: All input image channels must have the same bit depths.");
}

TEST_F(Tomap, EveryAllocationFailureIsReportedAndLeaksNothing) {
    testsupport::TempDir dir;
    std::ofstream(dir / "map.txt") << "0 0 0\n9 9 9\n200 100 50\n";
    Rgb in(7, 9, 1);
    Bytes pixels(7 * 9 * 3);
    // The step is odd, so these 189 bytes are all different modulo 256.
    for (std::size_t i = 0; i < pixels.size(); ++i) pixels[i] = std::uint8_t(i * 41);
    const optest::Walk w = optest::walk_allocations(tomap_file((dir / "map.txt").string()),
                                                    {optest::Input{in.get(), planar(pixels, 7, 9, 1)}}, 4);
    // A walk that met no failing allocation would prove nothing, so more than two must have been
    // hit.
    EXPECT_GT(w.failed, 2);
}

}  // namespace
