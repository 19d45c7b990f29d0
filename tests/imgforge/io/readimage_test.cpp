// readimage and the reader front ends: files made by ImageMagick, libtiff's tools, cjpeg
// and the internal-file model, and the sample scans, open by their leading bytes exactly
// as their own readers open them; the colour arguments reach TIFF and JPEG only; the
// sequence form delivers the files of a directory that match the first, in name order.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "io_runner.h"
#include "qeng_color.h"
#include "qeng_memory.h"
#include "qeng_shape.h"
#include "qflow.h"

namespace {

using namespace iotest;
namespace fs = std::filesystem;

// Each test has its own directory with base.ppm, a seeded 40 by 30 picture from which the other
// files are made. make() builds one file and returns its path, ready for name_arg().
class ReadImage : public optest::EngineTest {
protected:
    void SetUp() override {
        optest::EngineTest::SetUp();
        for (const char* tool : {"convert", "tiffcp", "cjpeg"})
            ASSERT_TRUE(testsupport::have_tool(tool)) << testsupport::missing_judge(tool);
        ASSERT_EQ(testsupport::run("convert -seed 3 -size 40x30 plasma: -depth 8 " + at("base.ppm")), 0);
    }
    std::string at(const std::string& name) const { return (dir_ / name).string(); }
    // The command is a shell line in which $B stands for base.ppm and $F for the file to make.
    // Occurrences are replaced until none is left, also inside longer names: for g3.tif, $F.t.tif
    // becomes the path of g3.tif.t.tif. A path that itself held $B or $F would keep the loops
    // running for ever.
    std::string make(const std::string& name, std::string command) {
        const std::string f = at(name);
        for (std::string::size_type p; (p = command.find("$B")) != std::string::npos;) command.replace(p, 2, at("base.ppm"));
        for (std::string::size_type p; (p = command.find("$F")) != std::string::npos;) command.replace(p, 2, f);
        EXPECT_EQ(testsupport::run(command), 0) << command;
        return f;
    }
    // An internal file of the model's pattern.
    std::string make_int(const std::string& path, int pixels, int lines, int seed) {
        // The Python code uses single quotes because the shell line wraps it in double ones, so
        // path must hold neither kind. The support directory goes on sys.path first, as intfile is
        // imported from there.
        const std::string code = "import sys; sys.path.insert(0, '" + (testsupport::source_dir() / "tests/support").string() +
                                 "'); import intfile; intfile.write_file('" + path + "', intfile.Image(" +
                                 std::to_string(pixels) + ", " + std::to_string(lines) + ", seed=" + std::to_string(seed) + "))";
        EXPECT_EQ(testsupport::run(testsupport::python() + " -c \"" + code + "\""), 0);
        return path;
    }
    testsupport::TempDir dir_;
};

// The argument is made from the characters of f by pointer, so f should live until the read that
// uses it has returned.
Words name_arg(const std::string& f) { return entry("filename:s", {f.c_str()}); }

// Both starts are asserted first, since the header and bytes of a failed one mean nothing. The
// bytes are compared inside EXPECT_TRUE, so that a mismatch prints the two sizes rather than both
// buffers.
void expect_same(const ReadResult& a, const ReadResult& b) {
    ASSERT_EQ(a.init, 1) << a.message;
    ASSERT_EQ(b.init, 1) << b.message;
    EXPECT_EQ(a.process, 1) << a.message;
    EXPECT_EQ(a.header.photometry, b.header.photometry);
    EXPECT_EQ(a.header.dims[0], b.header.dims[0]);
    EXPECT_EQ(a.header.dims[1], b.header.dims[1]);
    EXPECT_EQ(a.header.imageParts, b.header.imageParts);
    EXPECT_EQ(a.header.bitsPerSample[0], b.header.bitsPerSample[0]);
    EXPECT_TRUE(a.bytes == b.bytes) << a.bytes.size() << " against " << b.bytes.size() << " bytes";
}

struct Fixture {
    const char* name;
    const char* command;
    // The reader whose own result readimage has to reproduce for this file.
    const char* reader;
};
const Fixture fixtures[] = {
    {"g4.tif", "convert $B -type Bilevel -compress Group4 $F", "readtif"},
    {"g3.tif", "convert $B -type Bilevel -compress Group4 $F.t.tif && tiffcp -c g3:2d $F.t.tif $F", "readtif"},
    {"grey.tif", "convert $B -colorspace Gray -compress LZW $F", "readtif"},
    {"rgb16.tif", "convert $B -depth 16 -compress Zip $F", "readtif"},
    {"tiled.tif", "convert $B $F.t.tif && tiffcp -t -w 16 -l 16 $F.t.tif $F", "readtif"},
    {"separate.tif", "convert $B $F.t.tif && tiffcp -p separate $F.t.tif $F", "readtif"},
    {"cmyk.tif", "convert $B -colorspace CMYK $F", "readtif"},
    {"palette.tif", "convert $B -colors 12 -type Palette $F", "readtif"},
    {"big.tif", "convert $B -endian MSB $F", "readtif"},
    {"rgb.jpg", "cjpeg -outfile $F $B", "readjpg"},
    {"progressive.jpg", "cjpeg -progressive -outfile $F $B", "readjpg"},
    {"grey.jpg", "cjpeg -grayscale -outfile $F $B", "readjpg"},
    {"exif.jpg", "convert $B $F.t.jpg && exiftool -q -q -overwrite_original -Make=Orvel $F.t.jpg && mv $F.t.jpg $F", "readjpg"},
    {"jpeg.dat", "cjpeg -outfile $F $B", "readjpg"},
    {"tiff.dat", "convert $B -compress LZW tif:$F", "readtif"},
};

TEST_F(ReadImage, OpensEveryFixtureAsItsOwnReader) {
    IMGF_REQUIRE_JUDGE("exiftool");
    std::vector<std::pair<std::string, std::string>> files;
    for (const Fixture& f : fixtures) files.emplace_back(make(f.name, f.command), f.reader);
    const std::string ints = at("ints");
    fs::create_directory(ints);
    ASSERT_EQ(testsupport::run(testsupport::python() + " " + (testsupport::source_dir() / "tests/support/intfile.py").string() +
                               " fixtures " + ints),
              0);
    for (const auto& e : fs::directory_iterator(ints))
        if (e.path().extension() == ".int") files.emplace_back(e.path().string(), "readint");
    // The sample scans are optional: without a corpus directory, or with a scan absent, the test
    // runs on the remaining files.
    const fs::path corpus = testsupport::corpus_dir();
    if (!corpus.empty())
        for (const char* scan : {"feyn.tif", "pageseg1.tif", "scots-frag.tif", "witten.tif"})
            if (fs::exists(corpus / scan)) files.emplace_back((corpus / scan).string(), "readtif");
    for (const auto& [file, reader] : files) {
        SCOPED_TRACE(file);
        // The reader called directly is the reference, so this test finds differences between the
        // two ways in, not decoding errors common to both.
        const ReadResult own = read_all(reader.c_str(), name_arg(file));
        if (reader == "readint" && own.init != 1) continue;  // the model's refused layouts
        expect_same(read_all("readimage", name_arg(file)), own);
    }
}

TEST_F(ReadImage, BilevelScanWithLinearPhototype) {
    const std::string f = make("scan.tif", "convert $B -type Bilevel -compress Group4 -density 300 $F");
    // The phototype changes how the samples are labelled, not the samples: still one bit each, and
    // equal to what readtifop gives under device gray.
    const Words linear = entry("phototype:s", {"linear"});
    const ReadResult r = read_all("readimage", name_arg(f) + linear);
    ASSERT_EQ(r.init, 1) << r.message;
    EXPECT_EQ(r.header.photometry, QENG_COLOR_GRAY_LINEAR);
    EXPECT_EQ(r.header.bitsPerSample[0], 1u);
    EXPECT_NE(r.rest.find("resolution=300"), std::string::npos) << r.rest;
    const ReadResult raw = read_all("readtifop", name_arg(f));
    EXPECT_EQ(raw.header.photometry, QENG_COLOR_DEVICE_GRAY);
    EXPECT_TRUE(r.bytes == raw.bytes);
    // "rawcolor:" leaves the file's own colour: no colour identification runs.
    const ReadResult kept = read_all("readimage", name_arg(f) + linear + entry("rawcolor:", {}));
    // The phototype is given here too, so this shows that "rawcolor:" wins over it.
    ASSERT_EQ(kept.init, 1) << kept.message;
    EXPECT_EQ(kept.header.photometry, QENG_COLOR_DEVICE_GRAY);
    const std::string c = make("c.jpg", "cjpeg -outfile $F $B");
    const ReadResult jpg = read_all("readjpg", name_arg(c) + linear);
    EXPECT_EQ(jpg.header.photometry, QENG_COLOR_RGB_LINEAR);
    const ReadResult jraw = read_all("readjpg", name_arg(c) + linear + entry("rawcolor:", {}));
    EXPECT_EQ(jraw.header.photometry, QENG_COLOR_YCBCR);  // the file's own samples
}

// Inside an enclosing graph the readers add their nodes under their own: readimage ->
// readtif -> (readtifop, colorident -> modheader) feeds a writer node.
TEST_F(ReadImage, RunsAsANodeOfAGraph) {
    const std::string scan = make("g.tif", "convert $B -type Bilevel -compress Group4 $F");
    const std::string out = at("g.int");
    QFlow* g = nullptr;
    ASSERT_EQ(QFlow_New(&g), 0);
    QFParams p{};
    QFParams_Init(&p);
    const char* name = scan.c_str();
    const char* linear = "linear";
    ASSERT_EQ(QEBase_ParamsAddCharArray(&p, "filename", 1, &name), 1);
    ASSERT_EQ(QEBase_ParamsAddCharArray(&p, "phototype", 1, &linear), 1);
    QFlowNode* reader = nullptr;
    // The node is kept in reader so that writeint can name it as its input below; this is what
    // joins the two in the graph.
    ASSERT_EQ(QFlow_DAGAddQEng(g, nullptr, "readimage", &p, 0, &reader, 0), 0);
    // The same parameter block serves both nodes. It is emptied and set up again in between, so
    // writeint does not receive the reader's file name and phototype.
    QFParams_Cleanup(&p);
    QFParams_Init(&p);
    const char* target = out.c_str();
    ASSERT_EQ(QEBase_ParamsAddCharArray(&p, "filename", 1, &target), 1);
    ASSERT_EQ(QFlow_DAGAddQEng(g, nullptr, "writeint", &p, 0, nullptr, 1, reader, 0), 0);
    QFParams_Cleanup(&p);
    // The message text starts as null and may remain so; if set, it belongs to the caller, who
    // gives it back through qeng_internal_free.
    char* text = nullptr;
    EXPECT_EQ(QFExecute(g, &text), 0) << (text != nullptr ? text : "");
    qeng_internal_free(text);
    QFlow_Delete(g);
    // The graph hands no samples back directly, so its result is judged by reading the file that
    // writeint made: labelled linear, with the bits as readtifop gives them.
    const ReadResult back = read_all("readint", name_arg(out));
    EXPECT_EQ(back.header.photometry, QENG_COLOR_GRAY_LINEAR);
    EXPECT_TRUE(back.bytes == read_all("readtifop", name_arg(scan)).bytes);
}

TEST_F(ReadImage, ArgumentsReachTheReadersThatTakeThem) {
    const std::string tif = make("w.tif", "convert $B -compress LZW $F");
    const std::string jpg = make("w.jpg", "cjpeg -outfile $F $B");
    const int win[4] = {3, 5, 17, 11};
    const Words window = entry("window:wi", {win});
    expect_same(read_all("readimage", name_arg(tif) + window), read_all("readtifop", name_arg(tif) + window));
    expect_same(read_all("readimage", name_arg(jpg) + window), read_all("readjpgop", name_arg(jpg) + window));
    const ReadResult cut = read_all("readimage", name_arg(jpg) + window);
    // Both sides of the comparisons above would also agree if each ignored the window; the width
    // of 17 shows that it took effect.
    EXPECT_EQ(cut.header.dims[0], 17u);
    // The colour arguments stay away from a reader that does not take them.
    const std::string in = make_int(at("i.int"), 40, 30, 2);
    expect_same(read_all("readimage", name_arg(in) + entry("phototype:s", {"linear"}) + entry("rawcolor:", {})),
                read_all("readint", name_arg(in)));
}

// JPEG data in memory reaches readjpgop as a full-width address through the graph.
TEST_F(ReadImage, ReadjpgReadsMemory) {
    const std::string f = make("m.jpg", "cjpeg -outfile $F $B");
    const Bytes data = testsupport::read_file(f);
    const int len = static_cast<int>(data.size());
    // Built by hand because the data address is itself the argument word, while the length is
    // passed as the address of an int. Both data and len must outlive the read.
    const Words image = Words{w("image:vi"), w(data.data()), w(&len), 0};
    const Words linear = entry("phototype:s", {"linear"});
    expect_same(read_all("readjpg", image + linear), read_all("readjpg", name_arg(f) + linear));
}

TEST_F(ReadImage, InitErrors) {
    const std::string text = at("notes.txt");
    testsupport::write_file(text, Bytes{'h', 'e', 'l', 'l', 'o', '\n'});
    // A JPEG 2000 signature: the table names readjp2, which this build does not register.
    const std::string jp2 = at("p.jp2");
    testsupport::write_file(jp2, Bytes{0, 0, 0, 12, 'j', 'P', ' ', ' ', '\r', '\n', 0x87, '\n', 0, 0, 0, 20});
    const std::string absent = at("absent.tif");
    const std::string nowhere = at("nowhere");
    // Each case expects the whole message, one line with its code. "debug:" stands for arguments
    // that name no source at all, and nowhere is a path that is not created.
    struct Case {
        Words args;
        const char* message;
    } cases[] = {
        {name_arg(text), "QE-04: Error opening file or identifying file format."},
        {name_arg(absent), "QE-04: Error opening file or identifying file format."},
        {name_arg(jp2), "QE-10: Error adding readjp2"},
        {entry("debug:", {}), "QE-02: No filename or sequence directory given."},
        {entry("sequence:s", {nowhere.c_str()}), "QE-05: Could not search directory."},
    };
    for (const Case& c : cases) {
        const ReadResult r = read_all("readimage", c.args);
        EXPECT_EQ(r.init, -1);
        EXPECT_EQ(r.message, c.message);
    }
}

TEST_F(ReadImage, SequenceDeliversTheMatchingFilesInNameOrder) {
    // The files are made out of name order. b2.int is 41 pixels wide and so does not match a.int,
    // the first by name; sub/z.int has the right size but lies in a subdirectory. Neither may show
    // in the result.
    const std::string seq = at("seq");
    fs::create_directories(seq + "/sub");
    make_int(seq + "/c.int", 40, 30, 3);
    make_int(seq + "/a.int", 40, 30, 1);
    make_int(seq + "/b2.int", 41, 30, 9);
    make_int(seq + "/b.int", 40, 30, 2);
    make_int(seq + "/sub/z.int", 40, 30, 4);
    const ReadResult r = read_all("readimage", entry("sequence:s", {seq.c_str()}));
    ASSERT_EQ(r.init, 1) << r.message;
    ASSERT_EQ(r.process, 1) << r.message;
    EXPECT_EQ(r.header.type, QENG_HDR_TYPE_IMAGE_EXT);
    EXPECT_EQ(r.header.dims[0], 40u);
    EXPECT_EQ(r.header.dims[1], 30u);
    Bytes want;
    for (const char* f : {"a.int", "b.int", "c.int"}) {
        const ReadResult one = read_all("readint", name_arg(seq + "/" + f));
        want.insert(want.end(), one.bytes.begin(), one.bytes.end());
    }
    EXPECT_TRUE(r.bytes == want) << r.bytes.size() << " against " << want.size();
    int image_ends = 0;
    for (const Chunk& c : r.chunks) image_ends += (c.flags & QENG_CHUNK_END_IMAGE) != 0;
    // Three images have two boundaries between them, so at least two chunks must carry the flag.
    EXPECT_GE(image_ends, 2);

    // A file that ends short of its header's scanlines stops the stream.
    const std::string cut = at("cut");
    fs::create_directories(cut);
    make_int(cut + "/a.int", 40, 30, 1);
    make_int(cut + "/b.int", 40, 30, 2);
    Bytes b = testsupport::read_file(cut + "/b.int");
    // The last 400 bytes go while the header still promises 30 lines. The start therefore succeeds
    // on matching headers, and the shortage shows only while the data flow.
    b.resize(b.size() - 40 * 10);
    testsupport::write_file(cut + "/b.int", b);
    const ReadResult s = read_all("readimage", entry("sequence:s", {cut.c_str()}));
    ASSERT_EQ(s.init, 1) << s.message;
    EXPECT_NE(s.process, 1);
    EXPECT_EQ(s.message.rfind("SubProcess: ", 0), 0u) << s.message;

    // A directory that exists but holds only directories gives another message than one that does
    // not exist.
    const std::string only = at("only");
    fs::create_directories(only + "/x/y");
    const ReadResult none = read_all("readimage", entry("sequence:s", {only.c_str()}));
    EXPECT_EQ(none.init, -1);
    EXPECT_EQ(none.message, "QE-05: Could not find any files to read.");
}

}  // namespace
