// jpecmseg run by name through the operation test kit against its NumPy model
// (jpecmseg_model.py): generated maps and the limits of its tables, in every feed; the
// rules' regions by hand; six rows a call after empty answers; the page size from
// "noscale", "dimensions" and the map's own section; the refusals; the cost maps the JPEG
// toolkit writes of the grey corpus scans; every allocation failure.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <set>
#include <string>
#include <vector>

#include "codecs/jpegtk.h"
#include "filter_images.h"
#include "optest.h"
#include "qeng_color.h"
#include "qeng_hdr.h"
#include "qeng_hdrmgr.h"
#include "qeng_io.h"
#include "qeng_jpegtk.h"
#include "testsupport.h"

namespace {

using filterimages::Image;
using optest::Bytes;
using optest::Outcome;

// Gives jpecmseg 8-bit grey cost maps and checks the plane of tags it makes of them. Map supplies
// the header, Page a map drawn by hand, and noscale() asks for a plane at the map's size;
// otherwise the plane is scaled to a page size from the arguments or from the header section Map
// can carry. Wanted planes come from the Python model or, for the drawn maps, from single pixels
// worked out by hand. The corpus test first has the JPEG toolkit write the maps, then gives the
// same rows to the model and to the operation.
struct Map {
    Image image;
    Map(unsigned width, unsigned lines, const std::string& sections = "")
        : image(8, 1, width, lines) {
        // The operation refuses anything but a single grey linear channel, so the map has to say
        // it is one.
        image.h.photometry = QENG_COLOR_GRAY_LINEAR;
        if (!sections.empty()) image.h.rest = filterimages::header_text(sections);
    }
    QEngHeaderStruct* get() { return image.get(); }
};

// Without this flag a page size has to come from "dimensions:ii" or from the map's own section, or
// init fails.
optest::Args noscale() {
    optest::Args a;
    a.flag("noscale:");
    return a;
}

class JpEcmSeg : public optest::EngineTest {};

TEST_F(JpEcmSeg, AgainstTheNumPyModel) {
    const std::vector<optest::Case> cases = optest::model_cases("tests/imgforge/ops/filters/jpecmseg_model.py");
    ASSERT_EQ(cases.size(), 45u);
    for (const optest::Case& c : cases) {
        SCOPED_TRACE(c.name());
        Map m(unsigned(c.number("width")), unsigned(c.number("lines")));
        const optest::Input in{m.get(), c.bytes("in")};
        // Error cases pass init and fail while the rows are processed, since these limits depend
        // on what the map holds and not on its header.
        if (c.has("error")) {
            const Outcome o = optest::run(optest::Op("jpecmseg", noscale()), in, 0);
            EXPECT_EQ(o.init, 1);
            EXPECT_EQ(o.process, 0);
            EXPECT_NE(o.message.find(c.at("error")), std::string::npos) << o.message;
            continue;
        }
        const Outcome o = optest::expect_feeds(optest::Op("jpecmseg", noscale()), {in}, c.bytes("out"));
        EXPECT_EQ(o.header().dims[0], m.image.h.dims[0]);
        EXPECT_EQ(o.header().dims[1], m.image.h.dims[1]);
    }
}

// A map of 2 on a 40 x 30 page with value blocks put in by hand.
struct Page {
    int w, h;
    Bytes map;
    Page(int width, int height) : w(width), h(height), map(std::size_t(width) * std::size_t(height), 2) {}
    // Fills rows top to top + rows - 1, and columns likewise. Nothing is checked against the page,
    // so a block has to fit; a later block overwrites an earlier one.
    void block(int top, int left, int rows, int cols, std::uint8_t v) {
        for (int r = top; r < top + rows; ++r)
            for (int c = left; c < left + cols; ++c) map[std::size_t(r * w + c)] = v;
    }
    // Indexes with the map's width, so it fits only planes made at the map's size.
    std::uint8_t at(const Bytes& plane, int r, int c) const { return plane[std::size_t(r * w + c)]; }
};

TEST_F(JpEcmSeg, TheRulesRegions) {
    Page p(40, 30);
    p.block(2, 2, 5, 8, 50);    // 5 rows, box mean 50: Text
    p.block(10, 2, 2, 9, 80);   // 2 x 9: Ignore
    p.block(14, 2, 2, 10, 80);  // 2 x 10: not Ignore (Other)
    // A ring read first, holding a block read later: LargeText takes the Text inside it.
    for (int k = 0; k < 12; ++k) {
        // The four lines close a 12 by 12 ring: rows 17 and 28, columns 20 and 31. Its first pixel
        // is on row 17, ahead of the inner block on row 21, which is why it is read first.
        p.block(17, 20 + k, 1, 1, 80), p.block(28, 20 + k, 1, 1, 80);
        p.block(17 + k, 20, 1, 1, 80), p.block(17 + k, 31, 1, 1, 80);
    }
    // Rows 21 to 24 and columns 23 to 28 leave background on all sides, so the block is a region
    // of its own and not part of the ring.
    p.block(21, 23, 4, 6, 80);
    Map m(40, 30);
    const Outcome o = optest::run(optest::Op("jpecmseg", noscale()), optest::Input{m.get(), p.map}, 0);
    ASSERT_TRUE(o.ok()) << o.message;
    const Bytes& t = o.rows();
    // Tags are numbered from 1 in the order of the "Function.4" list checked in ThePageSize: 2 is
    // Text, 3 LargeText, 10 Other and 11 Ignore. The background keeps 0.
    EXPECT_EQ(p.at(t, 2, 2), 2);
    EXPECT_EQ(p.at(t, 10, 2), 11);
    EXPECT_EQ(p.at(t, 14, 2), 10);
    EXPECT_EQ(p.at(t, 17, 20), 3);
    EXPECT_EQ(p.at(t, 22, 24), 3);
    EXPECT_EQ(p.at(t, 0, 0), 0);
}

// A region over half the map both ways is Other and is segmented again in its box, with
// the histogram of its own pixels: the block of 220 inside it stands out as Text.
TEST_F(JpEcmSeg, ALargeRegionSegmentedAgain) {
    Page p(40, 40);
    // 30 rows and 30 columns are more than half of 40 both ways, which is what has this region
    // segmented a second time.
    p.block(4, 4, 30, 30, 100);
    p.block(10, 10, 5, 8, 220);
    Map m(40, 40);
    const Outcome o = optest::run(optest::Op("jpecmseg", noscale()), optest::Input{m.get(), p.map}, 0);
    ASSERT_TRUE(o.ok()) << o.message;
    const Bytes& t = o.rows();
    EXPECT_EQ(p.at(t, 12, 12), 2);
    EXPECT_EQ(p.at(t, 5, 5), 0);
    EXPECT_EQ(p.at(t, 30, 30), 0);
    // The inner block has 5 rows of 8 pixels, so a count of 40 leaves no Text for the region
    // around it.
    EXPECT_EQ(std::count(t.begin(), t.end(), 2), 40);
}

TEST_F(JpEcmSeg, SixRowsACallAfterTheMap) {
    Page p(10, 20);
    p.block(3, 2, 5, 5, 90);
    Map m(10, 20);
    const Outcome o = optest::run(optest::Op("jpecmseg", noscale()), optest::Input{m.get(), p.map}, 5);
    ASSERT_TRUE(o.ok()) << o.message;
    // Fed 5 rows a call, the map of 20 rows needs four calls and gives nothing before the fourth.
    // Three empty answers and four with rows make at least 7.
    ASSERT_GE(o.codes.size(), 7u);
    // 20 rows of 10 bytes come out as 6 + 6 + 6 + 2 rows.
    EXPECT_EQ(o.outputs[0].chunk_bytes, (std::vector<std::size_t>{60, 60, 60, 20}));
    EXPECT_TRUE(o.outputs[0].ended);
    EXPECT_EQ(o.rows().size(), 200u);
}

TEST_F(JpEcmSeg, ThePageSize) {
    Page p(40, 50);
    p.block(3, 2, 5, 8, 90);
    p.block(20, 10, 12, 20, 160);
    Map m(40, 50);
    const Outcome plane = optest::run(optest::Op("jpecmseg", noscale()), optest::Input{m.get(), p.map}, 0);
    ASSERT_TRUE(plane.ok()) << plane.message;
    const std::set<std::uint8_t> tags(plane.rows().begin(), plane.rows().end());

    optest::Args dims;
    dims.ints("dimensions:ii", {800, 1000});
    Map sized(40, 50, "[JpEcm]\npixels: 320\nscanlines: 400\n");
    // 800 x 1000 is the 40 x 50 map times 20, and 320 x 400 is the map times 8. The first size
    // comes from the arguments, the second from the header section.
    for (auto& [args, header, w, h] : {std::tuple{dims, m.get(), 800u, 1000u}, std::tuple{optest::Args{}, sized.get(), 320u, 400u}}) {
        SCOPED_TRACE(w);
        const Outcome o = optest::expect_feeds(optest::Op("jpecmseg", args), {optest::Input{header, p.map}}, [](const Outcome&) {});
        ASSERT_TRUE(o.ok()) << o.message;
        EXPECT_EQ(o.header().dims[0], w);
        EXPECT_EQ(o.header().dims[1], h);
        ASSERT_EQ(o.rows().size(), std::size_t(w) * h);
        // Nearest-neighbour sampling mixes no tags: the same values, the plane's corner first.
        EXPECT_EQ(std::set<std::uint8_t>(o.rows().begin(), o.rows().end()), tags);
        EXPECT_EQ(o.rows()[0], plane.rows()[0]);
        // Scales map position (25, 20), inside the second block, to the page: row 500 and column
        // 400 at 800 x 1000, row 200 and column 160 at 320 x 400.
        const std::size_t block_row = std::size_t(25) * h / 50, block_col = std::size_t(20) * w / 40;
        EXPECT_EQ(o.rows()[block_row * w + block_col], p.at(plane.rows(), 25, 20));
    }
    // The tag definitions travel with the plane.
    optest::RunOptions keep;
    keep.copy_headers = true;
    const Outcome named = optest::run(optest::Op("jpecmseg", noscale()), optest::Input{m.get(), p.map}, 0, keep);
    ASSERT_TRUE(named.ok());
    QEHdr* rest = named.outputs[0].copy->rest;
    ASSERT_NE(rest, nullptr);
    // A name's place in the list is its number: Text is second and Ignore eleventh, matching val2
    // and val11 below. Bits 0 to 3 hold values up to 15, enough for all eleven.
    EXPECT_STREQ(QEHdrGetHeaderParam(rest, "TagDefinitions", "Function.4"),
                 "Blank Text LargeText Logo Tint TextOnTint Halftone Contone LineArt Other Ignore");
    EXPECT_STREQ(QEHdrGetHeaderParam(rest, "OmegaSegmentation", "ch0.bit0-3.val2"), "Function.Text");
    EXPECT_STREQ(QEHdrGetHeaderParam(rest, "OmegaSegmentation", "ch0.bit0-3.val11"), "Function.Ignore");
}

TEST_F(JpEcmSeg, Refusals) {
    Map m(8, 4);
    Image flat(8, 1, 8, 4);
    flat.h.photometry = QENG_COLOR_GRAY_LINEAR;
    flat.h.dims[1] = 0;
    Image rgb(8, 3, 8, 4);
    rgb.h.photometry = QENG_COLOR_RGB_LINEAR;
    Image deep(16, 1, 8, 4);
    deep.h.photometry = QENG_COLOR_GRAY_LINEAR;
    Image packed(8, 1, 8, 4);
    packed.h.photometry = QENG_COLOR_GRAY_LINEAR;
    packed.h.compression = 5;
    Image pixel(8, 2, 8, 4, QENG_INTERLEAVE_PIXEL);
    pixel.h.photometry = QENG_COLOR_GRAY_LINEAR;
    const Bytes rows(32, 0);
    optest::Args bad;
    // The entry ends before its two numbers, so the parsing of the arguments itself fails.
    bad.raw({reinterpret_cast<QEngWord>("dimensions:ii"), 0});
    struct Case {
        const char* what;
        optest::Args args;
        std::vector<optest::Input> inputs;
        const char* message;
    };
    const Case cases[] = {
        {"arguments", bad, {{m.get(), rows}}, "QE-02: QEngJpEcmSeg:  Error parsing arguments."},
        {"none", noscale(), {}, "QE-120: QEngJpEcmSeg:  Expected 1 headers but got 0."},
        {"two", noscale(), {{m.get(), rows}, {m.get(), rows}}, "QE-120: QEngJpEcmSeg:  Expected 1 headers but got 2."},
        {"one-dimensional", noscale(), {{flat.get(), Bytes{}}}, "QE-04: QEngJpEcmSeg:  Expected two-dimensional image"},
        {"pixel interleave", noscale(), {{pixel.get(), Bytes(64)}}, "QE-04: QEngJpEcmSeg:  Needs scanline interleave"},
        {"compressed", noscale(), {{packed.get(), rows}}, "QE-04: QEngJpEcmSeg:  Needs uncompressed image"},
        {"colour", noscale(), {{rgb.get(), Bytes(96)}}, "QE-04: QEngJpEcmSeg:  Needs a single channel(grayLinear) ECM file"},
        {"16 bits", noscale(), {{deep.get(), Bytes(64)}}, "QE-04: QEngJpEcmSeg:  Needs an 8-bit ECM file"},
        {"no page size", optest::Args{}, {{m.get(), rows}},
         "QE-02: QEngJpEcmSeg: Original size information must be given via arguments or tags in the input file"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const Outcome o = optest::run(optest::Op("jpecmseg", c.args), c.inputs, 0);
        EXPECT_EQ(o.init, -1);
        EXPECT_NE(o.message.find(c.message), std::string::npos) << o.message;
    }
    // Without any "input:h" entry at all.
    QEngWord argv[] = {QENG_ARGV_END};
    // This differs from the "none" case, which passes an input list with no headers in it and is
    // told the count; here the argument itself is absent.
    QEngState* st = nullptr;
    EXPECT_EQ(QEngCallInitByName("jpecmseg", argv, &st), -1);
    // A failed init still hands back a state, which holds the message and has to be ended.
    ASSERT_NE(st, nullptr);
    EXPECT_NE(std::string(QEngGetErrorMsg(st)).find("QE-120: QEngJpEcmSeg:  Requires input headers."), std::string::npos);
    QEngCallEnd(st);
}

// The toolkit's cost maps of the grey corpus scans, read back as the engine reads them,
// segmented at the map's size against the model and scaled to the page from their section.
TEST_F(JpEcmSeg, CorpusCostMaps) {
    std::vector<optest::Case> cases;
    struct Read {
        optest::HeaderPtr header;
        Bytes rows;
    };
    // Kept in step with cases: element k of both belongs to the same scan, and so does answer k of
    // the model.
    std::vector<Read> maps;
    testsupport::TempDir dir;
    for (const char* name : {"lucasta.047.jpg", "w91frag.jpg"}) {
        // Without a corpus the loop ends at once, cases stays empty and the test is skipped below.
        if (testsupport::corpus_dir().empty()) break;
        const std::string path = (testsupport::corpus_dir() / name).string();
        const std::string ecm = (dir / (std::string(name) + ".ecm")).string();
        {
            imgforge::jpegtk::StatePtr s = imgforge::jpegtk::new_state();
            FILE* in = std::fopen(path.c_str(), "rb");
            FILE* out = std::fopen(ecm.c_str(), "wb");
            ASSERT_TRUE(in && out);
            ASSERT_EQ(imgforge::jpegtk::open_input(*s, in), 0) << name;
            s->outfile = out;
            ASSERT_EQ(JP_write_ecm(s.get(), 0), 0) << name;
            // Both files are closed before the map is opened for reading, because bytes still
            // buffered in out reach the file only then.
            std::fclose(in);
            std::fclose(out);
        }
        QEngIO* io = QEngIO_FileName(ecm.c_str(), "r");
        ASSERT_NE(io, nullptr);
        QEHdr* hdr = nullptr;
        ASSERT_EQ(QEHdrRead(io, &hdr), 1) << name;
        QEHdrMethods methods{};
        ASSERT_EQ(QEHdrGetManager(hdr, &methods), 1);
        QEngHeaderStruct* h = nullptr;
        ASSERT_EQ(QEHdrToHeader(methods, hdr, &h), 1);
        QEHdrFree(hdr);
        io->close(io);
        Read r;
        r.header.reset(h);
        const Bytes file = testsupport::read_file(ecm);
        const std::size_t n = std::size_t(h->dims[0]) * h->dims[1];
        ASSERT_GE(file.size(), n);
        // The rows are the last width x lines bytes of the file, one byte a pixel, so the length
        // of the header in front of them need not be known.
        r.rows.assign(file.end() - long(n), file.end());
        optest::Case c;
        c.set("name", name);
        c.set("width", long(h->dims[0]));
        c.set("lines", long(h->dims[1]));
        c.put("in", r.rows);
        cases.push_back(c);
        maps.push_back(std::move(r));
    }
    if (cases.empty()) GTEST_SKIP() << "no grey scans in the corpus";
    optest::write_cases(dir / "in.cases", cases);
    // With --judge the model segments the maps handed to it instead of ones it generates.
    ASSERT_TRUE(optest::run_model(optest::model_path("tests/imgforge/ops/filters/jpecmseg_model.py"),
                                  "--judge " + (dir / "in.cases").string() + " " + (dir / "out.cases").string()));
    const std::vector<optest::Case> judged = optest::read_cases(dir / "out.cases");
    ASSERT_EQ(judged.size(), maps.size());
    for (std::size_t k = 0; k < maps.size(); ++k) {
        SCOPED_TRACE(judged[k].name());
        ASSERT_FALSE(judged[k].has("error"));
        const optest::Input in{maps[k].header.get(), maps[k].rows};
        const Outcome o = optest::run(optest::Op("jpecmseg", noscale()), in, 64);
        ASSERT_TRUE(o.ok()) << o.message;
        EXPECT_EQ(optest::first_difference(o.rows(), judged[k].bytes("out")), "");
        // No argument is given, so the page size has to come from the map's JpEcm section; the
        // numbers read from it below must match the output's dimensions.
        const Outcome page = optest::run(optest::Op("jpecmseg"), in, 64);
        ASSERT_TRUE(page.ok()) << page.message;
        int pixels = 0, scanlines = 0, n = 1;
        QEHdrGetHeaderInts(maps[k].header->rest, "JpEcm", "pixels", &pixels, &n);
        QEHdrGetHeaderInts(maps[k].header->rest, "JpEcm", "scanlines", &scanlines, &n);
        EXPECT_EQ(page.header().dims[0], unsigned(pixels));
        EXPECT_EQ(page.header().dims[1], unsigned(scanlines));
        EXPECT_EQ(page.rows().size(), std::size_t(pixels) * std::size_t(scanlines));
    }
}

TEST_F(JpEcmSeg, EveryAllocationFailure) {
    Page p(30, 20);
    p.block(3, 2, 5, 8, 90);
    Map m(30, 20);
    optest::walk_allocations(optest::Op("jpecmseg", noscale()), {optest::Input{m.get(), p.map}}, 7);
    optest::Args dims;
    // 90 x 60 is three times the map each way, so the second walk also goes through the scaling
    // that "noscale" leaves out.
    dims.ints("dimensions:ii", {90, 60});
    optest::walk_allocations(optest::Op("jpecmseg", dims), {optest::Input{m.get(), p.map}}, 7);
}

}  // namespace
