// The init messages of fastspace, maps, tomap and unmap, in one exact table: every refusal
// each operation's set-up can give, with the input and arguments that call it up. No
// quantiser or tone curve is registered here, so maps's runs of them fail to start.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "optest.h"
#include "qeng_color.h"
#include "qeng_hdr.h"
#include "testsupport.h"

namespace {

using optest::Words;

// An input header: photometry, image parts at a depth, interleave, and the Photometry
// fields given.
struct Input {
    // The defaults describe a plain uncompressed two-dimensional image of three 8-bit parts, so a
    // row need only name the field it spoils.
    int photometry = QENG_COLOR_RGB_LINEAR;
    unsigned parts = 3, depth = 8;
    int interleave = QENG_INTERLEAVE_SCANLINE;
    unsigned dims = 2;
    int compression = 0;
    int type = QENG_HDR_TYPE_INTERNAL;
    // The key "values" holds map entries as text, which the test parses into integers; a value
    // under another key is stored as it stands.
    std::vector<std::pair<const char*, const char*>> photo = {};
    // Laid over the uniform depth from the first part on, so {8, 8, 4} changes just the third
    // part; left empty, depth holds for the parts.
    std::vector<unsigned> depths = {};  // per part, when they differ
};

// One refusal: init of op over these inputs and arguments must fail with exactly this message. The
// field what appears just in the trace of a failing row.
struct Row {
    const char* op;
    const char* what;
    // Left empty, no "input:h" entry is passed at all, which is not the same as an entry with an
    // empty list.
    std::vector<Input> inputs;
    // Each entry is a "name:code" word, its values, then a 0. An entry such as {w("length:i"), 0}
    // therefore names an argument but brings no value, which is how the malformed rows are made.
    Words args;  // raw entries, ended by the table's own end word
    const char* message;
};

// Keeps just the address, so whatever is passed must outlive the init call; the literals, the
// constants below and the strings local to the test do.
QEngWord w(const void* p) { return reinterpret_cast<QEngWord>(p); }

// Integer arguments travel by address, unlike strings, whose own pointer is the word; hence named
// constants for the values.
const int zero = 0, many = 300, ten = 10;
// Three entries of three bytes. A length of 300 would claim 900 bytes of these 9, so that row
// counts on the length being refused before the table is read.
const unsigned char table3[9] = {0, 0, 0, 128, 128, 128, 255, 255, 255};

// The photometry stays RGB whatever the number of parts; rgb(1) uses this to make a header whose
// colour and part count disagree.
Input rgb(unsigned parts = 3, unsigned depth = 8) { return Input{QENG_COLOR_RGB_LINEAR, parts, depth}; }
// With both arguments null the header claims to be colormapped yet carries no map, as the rows
// without a map need. The pointers are stored, not the text, so a string passed in must stay alive
// and unchanged until the table has run.
Input mapped(const char* values, const char* lattice = nullptr) {
    Input i{QENG_COLOR_BUILD_MAP, 1, 8};
    if (values != nullptr) i.photo.push_back({"values", values});
    if (lattice != nullptr) i.photo.push_back({"map", lattice});
    return i;
}

class ColormapMessages : public optest::EngineTest {};

TEST_F(ColormapMessages, InitMessages) {
    testsupport::TempDir dir;
    const std::string blank = (dir / "blank.txt").string(), empty = (dir / "empty.txt").string(),
                      absent = (dir / "absent.txt").string();
    // The first line is a good entry, so it is the blank second one that has the wrong number of
    // columns. The temporary stream closes at the end of the statement, so the text is on disk
    // before an operation opens the file.
    std::ofstream(blank) << "1 2 3\n\n";
    // Opening the stream creates the file even though nothing is written. The file named by absent
    // is never created, so the two rows reach different refusals: no entries here, a failed
    // opening there.
    std::ofstream(empty) << "";
    // Each of these headers departs from rgb() in one field, so that the checks on its other
    // fields have nothing to refuse. The lambdas are called on the spot to let the results be
    // const.
    const Input one_d = [] { Input i = rgb(); i.dims = 1; return i; }();
    const Input packed = [] { Input i = rgb(); i.compression = 1; return i; }();
    const Input pixel = [] { Input i = rgb(); i.interleave = QENG_INTERLEAVE_PIXEL; return i; }();
    const Input info = [] { Input i = rgb(); i.type = QENG_HDR_TYPE_INFO; return i; }();
    const Input mixed = [] { Input i = rgb(); i.depths = {8, 8, 4}; return i; }();
    const Input yes{QENG_COLOR_YES_LINEAR, 3, 8}, xyz{QENG_COLOR_XYZ, 3, 8}, grey{QENG_COLOR_GRAY_LINEAR, 1, 8};
    // The depth here is 3 bits, which is not among the 1, 2, 4 or 8 that unmap takes.
    const Input map4 = [] { Input i = mapped(nullptr, "2-2.cmap"); i.depth = 3; return i; }();
    const Input map_two = [] { Input i = mapped(nullptr, "2-2.cmap"); i.parts = 2; return i; }();
    // Three entries of one value each, against the three-part map of lattice, so that combining
    // the two must fail on the width.
    const Input grey_map = mapped("1\n2\n3");
    std::string entries300;
    // Entry 255 is "255 0 0", entry 256 is "0 0 1" and the last, 299, is "43 0 1". No two are
    // equal, so the count stays 300 even if duplicates were merged.
    for (int i = 0; i < 300; ++i) entries300 += std::to_string(i % 256) + " 0 " + std::to_string(i / 256) + "\n";
    const Input big_map = mapped(entries300.c_str());
    const Input lattice = mapped(nullptr, "4-4-4.cmap");

    // Messages are compared whole, so the uneven spacing after "QEngTomap:" and the wording are to
    // be kept to the letter. Some rows also fix the order of checks: maps over the unmapped grey
    // image complains of a bad attach argument first, and of the missing map only when no attach
    // is given.
    const Row rows[] = {
        {"fastspace", "malformed arguments", {rgb()}, {w("undercolor:f"), 0}, "QE-02: Error parsing arguments."},
        {"fastspace", "no input", {}, {}, "QE-120: Requires input headers."},
        {"fastspace", "two inputs", {rgb(), rgb()}, {}, "QE-120: Expected 1 headers but got 2."},
        {"fastspace", "one dimension", {one_d}, {}, "QE-04: Expected two-dimensional image"},
        {"fastspace", "compressed", {packed}, {}, "QE-04: Needs uncompressed image"},
        {"fastspace", "16 bits", {rgb(3, 16)}, {}, "QE-04: Image must have a bit depth of 8 bits."},
        {"fastspace", "mixed depths", {mixed}, {}, "QE-04: Image must uniform bit depths."},
        {"fastspace", "a mapped image without a map", {mapped(nullptr)}, {}, "QE-04: Error retrieving colormap."},
        {"fastspace", "xyz", {xyz}, {w("outspace:s"), w("rgb"), 0},
         "QE-09: From xyz to rgbLinear is an unsupported fast color transform."},
        {"fastspace", "yesLinear to cmykLinear", {yes}, {w("outspace:s"), w("cmyk"), 0},
         "QE-09: Could not initialize color transform for yesLinear to cmykLinear."},
        {"fastspace", "rgbLinear of one part", {rgb(1)}, {w("outspace:s"), w("gray"), 0},
         "QE-04: A rgbLinear image needs 3 image parts, not 1."},

        {"unmap", "malformed arguments", {}, {w("input:h"), 0}, "QE-02: Error parsing arguments."},
        {"unmap", "two inputs", {mapped("1 2 3"), mapped("1 2 3")}, {}, "QE-120: Requires only one input header."},
        {"unmap", "one dimension", {one_d}, {}, "QE-04: Expected two-dimensional image"},
        {"unmap", "compressed", {packed}, {}, "QE-04: Needs uncompressed image"},
        {"unmap", "3 bits", {map4}, {}, "QE-04: Image must have a bit depth of 1,2,4 or 8 bits."},
        {"unmap", "two image parts", {map_two}, {}, "QE-04: Image should have only one separation"},
        {"unmap", "a map that does not generate", {mapped(nullptr, "16-17.cmap")}, {}, "QE-04: Error retrieving colormap."},
        {"unmap", "no map", {mapped(nullptr)}, {}, "QE-04: Error handling colormap."},

        {"tomap", "malformed arguments", {rgb()}, {w("length:i"), 0}, "QE-02: QEngTomap:  Error parsing arguments."},
        {"tomap", "no input", {}, {}, "QE-120: QEngTomap:  Requires input headers."},
        {"tomap", "two inputs", {rgb(), rgb()}, {}, "QE-120: QEngTomap:  Expected 1 headers but got 2."},
        {"tomap", "an info header", {info}, {}, "QE-04: QEngTomap: Image is non-QEngine type"},
        {"tomap", "one dimension", {one_d}, {}, "QE-04: QEngTomap:  Expected two-dimensional image"},
        {"tomap", "pixel interleave", {pixel}, {}, "QE-04: QEngTomap:  Needs scanline interleave"},
        {"tomap", "compressed", {packed}, {}, "QE-04: QEngTomap:  Needs uncompressed image"},
        {"tomap", "16 bits", {rgb(3, 16)}, {}, "QE-04: QEngTomap: Image must have a bit depth of 8 bits."},
        {"tomap", "mixed depths", {mixed}, {}, "QE-04: QEngTomap: All input image channels must have the same bit depths."},
        {"tomap", "one image part", {grey}, {}, "QE-04: QEngTomap: Image must have 3 image parts (red, green, blue), not 1."},
        {"tomap", "no colormap", {rgb()}, {}, "QE-02: QEngTomap: A colormap must be given"},
        {"tomap", "no length", {rgb()}, {w("colormap:v"), w(table3), 0}, "QE-02: QEngTomap: The length must be given"},
        {"tomap", "length 0", {rgb()}, {w("colormap:v"), w(table3), 0, w("length:i"), w(&zero), 0},
         "QE-02: QEngTomap: The length must be 1 to 256, not 0."},
        {"tomap", "length 300", {rgb()}, {w("colormap:v"), w(table3), 0, w("length:i"), w(&many), 0},
         "QE-02: QEngTomap: The length must be 1 to 256, not 300."},
        {"tomap", "no colormap file", {rgb()}, {w("cmap:s"), w(absent.c_str()), 0}, "QE-05: QEngTomap: Error opening colormap file"},
        {"tomap", "a blank line", {rgb()}, {w("cmap:s"), w(blank.c_str()), 0},
         "QE-09: QEngTomap: Invalid number of columns in colormap file"},
        {"tomap", "an empty file", {rgb()}, {w("cmap:s"), w(empty.c_str()), 0}, "QE-09: QEngTomap: The colormap file holds no entries"},

        {"maps", "malformed arguments", {lattice}, {w("entries:i"), 0}, "QE-02: QEngMaps:  Error parsing arguments."},
        {"maps", "no input", {}, {}, "QE-04: QEngMaps: No input images were given"},
        {"maps", "entries 0", {lattice}, {w("entries:i"), w(&zero), 0}, "QE-02: QEngMaps: The entries must be at least 1, not 0."},
        {"maps", "not mapped", {grey}, {}, "QE-04: QEngMaps: Input image not mapped"},
        {"maps", "attach without a string", {grey}, {w("attach:#s"), 0}, "QE-02: QEngMaps: Not enough attach args given"},
        {"maps", "attach of uneven entries", {grey}, {w("attach:#s"), w("rgbLinear, 1 2 3, 4 5"), 0},
         "QE-02: QEngMaps: Error parsing attach arg"},
        {"maps", "a map that does not generate", {mapped(nullptr, "16-17.cmap")}, {}, "QE-09: QEngMaps: Error accessing map"},
        {"maps", "a map of 300 entries", {big_map}, {}, "QE-04: QEngMaps: A map of 300 entries is more than the 256 an index reaches"},
        {"maps", "maps of other widths combined", {lattice, grey_map}, {w("combine:"), 0},
         "QE-04: QEngMaps: All input maps must contain the same number of parts per index"},
        {"maps", "an unknown method", {lattice}, {w("entries:i"), w(&ten), 0, w("mapmethod:s"), w("median"), 0},
         "QE-02: QEngMaps: Unknown mapping method given"},
        // "Error invoking heckbert mapper" no longer happens: the three quantisers are built.
        // A missing trc can no longer happen (the engine has its own); maps_test.cpp bends a
        // stand-in trc into making no state instead.
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string(row.op) + ": " + row.what);
        // Sized once and never grown, because list collects pointers to these elements and a
        // reallocation would leave them dangling.
        std::vector<QEngGenericHeader> headers(row.inputs.size());
        std::vector<QEngHeaderStruct*> list;
        for (std::size_t k = 0; k < row.inputs.size(); ++k) {
            const Input& in = row.inputs[k];
            QEngGenericHeader& h = headers[k];
            // The whole header is assigned here, so the row's own fields must be set after it. The
            // raster is 6 pixels by 3 lines; no pixel data is needed, as nothing is processed.
            h = optest::raster(in.depth, in.parts, 6, 3, in.interleave);
            for (std::size_t p = 0; p < in.depths.size(); ++p) h.bitsPerSample[p] = in.depths[p];
            h.photometry = in.photometry;
            h.dimCount = in.dims;
            h.compression = in.compression;
            h.type = in.type;
            for (const auto& [key, value] : in.photo) {
                // Compared as a string, since == on two char pointers would compare addresses.
                if (std::string(key) == "values") {
                    std::vector<int> v;
                    int width = 0, n = 0;
                    for (const char* p = value; *p; ++p) {
                        if (*p >= '0' && *p <= '9') {
                            // atoi reads the whole number from its first digit; the loop after it
                            // then skips the remaining digits, so "128" is counted once and not as
                            // 128, 28 and 8.
                            v.push_back(std::atoi(p));
                            ++n;
                            while (p[1] >= '0' && p[1] <= '9') ++p;
                        } else if (*p == '\n') {
                            // The width is the count of numbers on the line just ended. For
                            // "1\n2\n3" it is 1, and the unfinished last line does not change it.
                            width = n;
                            n = 0;
                        }
                    }
                    // Text without a newline is a single entry: "1 2 3" gives a width of 3.
                    if (width == 0) width = n;
                    // The count is that of all integers, not of entries: the 300-entry map passes
                    // 900 with a width of 3.
                    h.rest = QEHdrSetHeaderInts(h.rest, "Photometry", "values", v.data(), int(v.size()), width);
                } else {
                    h.rest = QEHdrSetHeaderParam(h.rest, "Photometry", key, value);
                }
            }
            list.push_back(optest::hs(h));
        }
        // The list carries no length; the null pointer marks its end.
        list.push_back(nullptr);
        Words argv;
        if (!row.inputs.empty()) argv = {w("input:h"), w(list.data()), 0};
        argv.insert(argv.end(), row.args.begin(), row.args.end());
        // Ends the whole vector, where a 0 ends only the values of one entry.
        argv.push_back(QENG_ARGV_END);
        QEngState* st = nullptr;
        const int r = QEngCallInitByName(row.op, argv.data(), &st);
        EXPECT_EQ(r, -1);
        // A refused init still hands back a state, which holds the message. Without one the test
        // stops here, as the lines below read through it.
        ASSERT_NE(st, nullptr);
        const char* m = QEngGetErrorMsg(st);
        EXPECT_EQ(std::string(m != nullptr ? m : ""), row.message);
        // The state goes before the headers it was started with, and after its message has been
        // compared.
        QEngCallEnd(st);
        for (QEngGenericHeader& h : headers) QEHdrFree(h.rest);
    }
}

}  // namespace
