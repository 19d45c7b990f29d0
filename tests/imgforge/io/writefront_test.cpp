// The writer front ends and the smart writer: the colour decision (seen through a recorder
// of what the engine's cspace is started with, and through the files written), the writer chosen by extension or format, the sequence form, and the init
// messages of all six writer operations.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "qeng_color.h"
#include "qeng_colorenc.h"
#include "qeng_desc.h"
#include "qeng_env.h"
#include "qeng_layout.h"
#include "writer_runner.h"

namespace {

using namespace wtest;

// What the stand-in cspace was started with.
std::vector<std::string> cspace_calls;

// The engine's own cspace, found before the recorder is registered over it.
QEngInitPoint real_cspace = nullptr;

// Records what cspace is started with, then starts the real one.
int standin_init(QEngArgv argv, QEngState** state) {
    // Only the two entries worth recording are parsed here. The has_op flag tells an absent
    // operator from an empty one, which the pointer turned into text below no longer could.
    int has_out = 0, has_op = 0;
    char* outspace = nullptr;
    char* op = nullptr;
    QEngParseArgs(argv, "outspace:s", &has_out, &outspace, "operator:s", &has_op, &op, QENG_ARGV_END);
    // The values are copied into strings before both pointers are released. An absent entry leaves
    // its pointer null and becomes empty text, because a std::string must not be built from a null
    // pointer.
    const std::string out = outspace ? outspace : "", oper = op ? op : "";
    qeng_internal_free(outspace);
    qeng_internal_free(op);
    // A record is the outspace alone, or outspace, a bar and the operator: "sRGB" for a plain
    // image, "BuildMap|sRGB" for a mapped one. The tests compare these texts exactly.
    cspace_calls.push_back(out + (has_op ? "|" + oper : ""));
    // The argument list goes on unchanged, so the conversion really happens and the written files
    // can be judged too. Recording comes first, so a start that cspace refuses still leaves its
    // record.
    return real_cspace(argv, state);
}

// The null pointer ends the list. standin_init reads only outspace and operator of these; the
// others are declared here and travel on in argv to the real cspace.
const char* const standin_args[] = {"outspace:s",  "auto:#s",     "precise:",   "quick:",     "undercolor:i",
                                    "undercolor:f", "inwhite:#s", "outwhite:#s", "operator:s", "levels:#i",
                                    "levels:s",    "bias:i",      "expert:",    "ingamma:f",  "outgamma:f",
                                    "inoffset:f",  "outoffset:f", "inprim:#s",  "outprim:#s", "debug:",
                                    "input:h",     nullptr};
// The name has to be exactly "cspace", since that is how the writers reach standin_init instead of
// the engine's own start function. The fields are filled by position, so their order must follow
// the declaration of QEngFuncDesc.
const QEngFuncDesc standin_desc = {{}, "cspace", nullptr, standin_init, standin_args, nullptr, nullptr, 1, 1, 0,
                                   QENG_DESC_ANY_INTERLEAVE, nullptr, nullptr, "stand-in", nullptr, nullptr};
// Registration takes a list that ends in null, here with a single descriptor; the handle it fills
// in is what TearDown needs to take the recorder out again.
const QEngFuncDesc* const standin_list[] = {&standin_desc, nullptr};

// Each test runs with the recorder registered over cspace and an empty record. SetUp and TearDown
// bracket the registration, so operations outside this fixture meet the engine's own cspace.
class WriteFront : public optest::EngineTest {
protected:
    void SetUp() override {
        optest::EngineTest::SetUp();
        // A missing tool fails the test with a message naming it and does not skip it. A fatal
        // failure here keeps the test body from running, but TearDown still runs.
        for (const char* tool : {"tiffinfo", "rdjpgcom", "exiftool", "jpeginfo"})
            ASSERT_TRUE(testsupport::have_tool(tool)) << testsupport::missing_judge(tool);
        // The record is a global shared by all tests in the process, so what an earlier test left
        // must go before this one compares whole lists.
        cspace_calls.clear();
        // This lookup must precede the registration on the next line. In the other order the name
        // would yield standin_init itself, and its last line would call itself without end.
        ASSERT_EQ(QEngLoadInitPointByName("cspace", &real_cspace), 1);
        ASSERT_EQ(QEngRegisterFuncDescList(standin_list, &handle_), 1);
    }
    void TearDown() override {
        QEngUnregisterFuncDescList(handle_);
        optest::EngineTest::TearDown();
    }
    // The result goes unquoted into shell commands and into the blank-separated text given to
    // Args, so neither the name nor the directory may contain a blank.
    std::string at(const std::string& name) const { return (dir_ / name).string(); }
    // Standard error is merged into the result and the exit status is dropped, so the tests judge
    // a tool by its text alone. A tool that fails shows up as text that does not match.
    std::string tool(const std::string& command) {
        std::string out;
        testsupport::run(command + " 2>&1", &out);
        return out;
    }
    testsupport::TempDir dir_;
    // Value-initialised so that TearDown has a defined handle to pass on even when SetUp stopped
    // at a missing tool, before anything was registered.
    QEngFuncDescHandle handle_{};
};

TEST_F(WriteFront, JpegColourDecision) {
    // rgbLinear goes through cspace to sRGB; "allvalid:" writes it as it is.
    Raster lin(8, 3, 40, 24, QENG_COLOR_RGB_LINEAR);
    WriteResult w = write("writejpg", Args("filename:s " + at("a.jpg")).words(), lin);
    ASSERT_EQ(w.init, 1) << w.message;
    EXPECT_EQ(w.process, 1) << w.message;
    // Comparing the whole list, not just its last entry, also proves that cspace was started once
    // and no more.
    EXPECT_EQ(cspace_calls, std::vector<std::string>{"sRGB"});
    // The whole output is compared, so the file must hold this one comment and nothing else. Its
    // ending differs with the path taken in this test: C111 after the conversion to sRGB, C2 with
    // "allvalid:", and C18 for the devicergb fallback below.
    EXPECT_EQ(tool("rdjpgcom " + at("a.jpg")), "OrvelQEngV4.1nov07C111\n");
    // Without this the sRGB record of the first write would still be there, and the check for an
    // empty list after the "allvalid:" write would fail.
    cspace_calls.clear();
    w = write("writejpg", Args("allvalid: filename:s " + at("b.jpg")).words(), lin);
    ASSERT_EQ(w.init, 1) << w.message;
    EXPECT_TRUE(cspace_calls.empty());
    EXPECT_EQ(tool("rdjpgcom " + at("b.jpg")), "OrvelQEngV4.1nov07C2\n");

    // A fallback entry names the target right after its colon; a blank is part of it.
    const Args c_args("filename:s " + at("c.jpg"));
    // The fallback is added with entry and not as part of the Args text, because Args splits at
    // blanks and would break up the value " sRGB" used further down.
    w = write("writejpg", c_args.words() + entry("fallback:#s", {"DeviceRGB:sRGB"}), lin);
    EXPECT_EQ(w.init, 1) << w.message;
    EXPECT_EQ(tool("rdjpgcom " + at("c.jpg")), "OrvelQEngV4.1nov07C111\n");
    // Two entries are given, and the ending C18 in place of C111 shows that the second decides:
    // the DeviceGray one does not apply to an RGB image, and devicergb is matched in spite of its
    // lower case.
    w = write("writejpg", c_args.words() + entry("fallback:#s", {"DeviceGray:sLum", "devicergb:DeviceRGB"}), lin);
    EXPECT_EQ(w.init, 1) << w.message;
    EXPECT_EQ(tool("rdjpgcom " + at("c.jpg")), "OrvelQEngV4.1nov07C18\n");
    // The text after the colon reaches cspace with its leading blank, and the start fails. The
    // record was not cleared since the "allvalid:" write, so the entry of interest is the last
    // one.
    w = write("writejpg", c_args.words() + entry("fallback:#s", {"DeviceRGB: sRGB"}), lin);
    EXPECT_EQ(w.init, -1);
    EXPECT_EQ(cspace_calls.back(), " sRGB");

    // The grey preference names a profile: it is embedded, nothing converts.
    Raster grey(8, 1, 40, 24, QENG_COLOR_GRAY_LINEAR);
    const unsigned char* icc = nullptr;
    int icc_len = 0;
    // A CMYK profile is used for a grey image on purpose. When these very bytes turn up in the
    // JPEG, they can only have come from the preference and not from the image's own colour space.
    ASSERT_EQ(QEngColorGetICCProfile(QENG_COLOR_CMYK_LINEAR, &icc, &icc_len), 1);
    testsupport::write_file(at("pref.icc"), Bytes(icc, icc + icc_len));
    ASSERT_EQ(QEngSetenv("QE_COLORPREFS_TODEVICEGRAY", ("icc://" + at("pref.icc")).c_str()), 1);
    cspace_calls.clear();
    w = write("writejpg", Args("filename:s " + at("e.jpg")).words(), grey);
    // The preference is reset before the first assertion on the result. A failing ASSERT leaves
    // the function at once, and the variable would otherwise stay set for the tests that follow in
    // this process.
    QEngSetenv("QE_COLORPREFS_TODEVICEGRAY", nullptr);
    ASSERT_EQ(w.init, 1) << w.message;
    EXPECT_TRUE(cspace_calls.empty());
    // The profile is binary, so it is redirected to a file and read back for a byte comparison.
    // The tool helper would mix warnings from standard error into it.
    testsupport::run("exiftool -icc_profile -b " + at("e.jpg") + " > " + at("e.icc"));
    EXPECT_TRUE(testsupport::read_file(at("e.icc")) == Bytes(icc, icc + icc_len));

    // A profile file with a colour space it cannot describe.
    Raster lab(8, 3, 40, 24, QENG_COLOR_CIELAB);
    // The profile is the file written above and is readable, so this refusal is about the cielab
    // image and not about opening the file.
    w = write("writejpg", Args("loadicc:s " + at("pref.icc") + " filename:s " + at("f.jpg")).words(), lab);
    EXPECT_EQ(w.init, -1);
    EXPECT_EQ(w.message, "QE-4: Not in a valid colorspace for a profile.");
}

TEST_F(WriteFront, TiffColourDecision) {
    // A bilevel grayLinear image is only relabelled sLum.
    Raster bw(1, 1, 64, 20, QENG_COLOR_GRAY_LINEAR);
    WriteResult w = write("writetif", Args("ccitt:i 4 filename:s " + at("bw.tif")).words(), bw);
    ASSERT_EQ(w.init, 1) << w.message;
    EXPECT_EQ(w.process, 1) << w.message;
    // The list has to stay empty: the change from grayLinear to sLum is a matter of the label, and
    // a bilevel image does not pass through cspace for it.
    EXPECT_TRUE(cspace_calls.empty());
    std::string info = tool("tiffinfo " + at("bw.tif"));
    EXPECT_NE(info.find("Software: OrvelQEngV4.1nov07C22"), std::string::npos) << info;
    EXPECT_NE(info.find("CCITT Group 4"), std::string::npos) << info;

    // 4-bit cielab goes as it is.
    Raster lab(4, 3, 30, 20, QENG_COLOR_CIELAB);
    w = write("writetif", Args("filename:s " + at("lab.tif")).words(), lab);
    ASSERT_EQ(w.init, 1) << w.message;
    EXPECT_TRUE(cspace_calls.empty());
    info = tool("tiffinfo " + at("lab.tif"));
    EXPECT_NE(info.find("Bits/Sample: 4"), std::string::npos) << info;
    EXPECT_NE(info.find("CIE L*a*b*"), std::string::npos) << info;

    // 4-bit grey goes to 8 bits first, then to sLum.
    Raster g4(4, 1, 30, 20, QENG_COLOR_GRAY_LINEAR);
    w = write("writetif", Args("filename:s " + at("g4.tif")).words(), g4);
    ASSERT_EQ(w.init, 1) << w.message;
    // The record was not cleared in this test so far, so the single entry also confirms that the
    // bilevel and the cielab writes started no conversion. The step to 8 bits leaves no record,
    // because the recorder sees only cspace.
    EXPECT_EQ(cspace_calls, std::vector<std::string>{"sLum"});
    info = tool("tiffinfo " + at("g4.tif"));
    EXPECT_NE(info.find("Bits/Sample: 8"), std::string::npos) << info;

    // A mapped image is judged by its colormap and converted as a mapped image.
    cspace_calls.clear();
    Raster map(8, 1, 30, 20, QENG_COLOR_BUILD_MAP);
    std::vector<std::int32_t> rgb;
    // Entry i is (16i, 8i, 255 - i), which stays within 0 to 255: entry 0 is (0, 0, 255) and entry
    // 15 is (240, 120, 240).
    for (int i = 0; i < 16; ++i) rgb.insert(rgb.end(), {i * 16, i * 8, 255 - i});
    map.colormap(16, rgb);
    QEngColormap* cm = nullptr;
    ASSERT_EQ(QEngLoadColormap(map.get(), &cm), 1);
    // The same 16 entries are stored again under the space name rgbLinear, which gives the writer
    // something to convert. The photometry of the image stays BuildMap, so a decision based on
    // that alone would not lead to sRGB.
    ASSERT_EQ(QEngSetColormapData(cm, 16, 3, nullptr, "rgbLinear", rgb.data(), 1), 1);
    ASSERT_EQ(QEngSaveColormap(map.get(), cm), 1);
    cm->free(cm);
    w = write("writetif", Args("filename:s " + at("map.tif")).words(), map);
    ASSERT_EQ(w.init, 1) << w.message;
    // For a mapped image the outspace stays BuildMap and the target space for the map's colours
    // travels in the operator, hence the two-part record.
    EXPECT_EQ(cspace_calls, std::vector<std::string>{"BuildMap|sRGB"});
}

TEST_F(WriteFront, Jpeg2000NeedsItsWriter) {
    Raster r(8, 3, 20, 10, QENG_COLOR_SRGB, true);
    // The front end itself is found by name. Its init fails when it adds the operation that does
    // the writing, and the message has to name that operation.
    const WriteResult w = write("writejp2", Args("filename:s " + at("a.jp2")).words(), r);
    EXPECT_EQ(w.init, -1);
    EXPECT_EQ(w.message,
              "QE-10: Error adding WriteJp2Op (writejp2 needs the operation writejp2op, which is not registered)");
}

TEST_F(WriteFront, SmartWriterChoosesTheWriter) {
    Raster r(8, 3, 40, 24, QENG_COLOR_SRGB);
    ASSERT_EQ(write("writeimage", Args("filename:s " + at("x.tif")).words(), r).process, 1);
    EXPECT_NE(tool("tiffinfo " + at("x.tif")).find("Image Width: 40 Image Length: 24"), std::string::npos);
    // The upper-case extension must select the JPEG writer just as a lower-case one would.
    ASSERT_EQ(write("writeimage", Args("filename:s " + at("x.JPG")).words(), r).process, 1);
    EXPECT_NE(tool("jpeginfo -c " + at("x.JPG")).find(" OK"), std::string::npos);
    // The extension "out" selects no writer here, so a valid JPEG shows that "format:s" decided.
    ASSERT_EQ(write("writeimage", Args("format:s jpg filename:s " + at("x.out")).words(), r).process, 1);
    EXPECT_NE(tool("jpeginfo -c " + at("x.out")).find(" OK"), std::string::npos);
    // No extension: the internal file format.
    ASSERT_EQ(write("writeimage", Args("filename:s " + at("plain")).words(), r).process, 1);
    // rfind with position 0 looks only at the start of the text, so this asks whether the
    // description begins with "sRGB".
    EXPECT_EQ(iotest::describe(at("plain")).rfind("sRGB", 0), 0u) << iotest::describe(at("plain"));
    WriteResult w = write("writeimage", Args("filename:s " + at("x.qqq")).words(), r);
    EXPECT_EQ(w.message, "QE-04: Unknown file format.");
    // A format the table knows but no operation writes says so, naming no phantom writer.
    w = write("writeimage", Args("filename:s " + at("x.pcx")).words(), r);
    EXPECT_EQ(w.message, "QE-10: Error adding none (the file format has no writer)");
    // The refusal has to come before an output file is created; an empty x.pcx left behind would
    // be an error as well.
    EXPECT_FALSE(std::filesystem::exists(at("x.pcx")));
    // A known format does not stand in for the name: the missing filename is still refused.
    w = write("writeimage", Args("format:s tif").words(), r);
    EXPECT_EQ(w.message, "QE-02: No filename given.");
}

TEST_F(WriteFront, SequenceWritesOneFilePerImage) {
    Raster r(8, 1, 32, 10, QENG_COLOR_GRAY_LINEAR);
    // The sequence form accepts this header type; the last part of the test changes it to show
    // that another one is refused.
    r.h.type = QENG_HDR_TYPE_IMAGE_EXT;
    const std::string dir = at("pages");
    // This run hands over a null pointer, no bytes and no rows. It shows that the sequence form
    // starts even when no image follows.
    const HandRun none = run_by_hand("writeimage", Args("filename:s page.tif sequence:s " + dir).words(), r.get(),
                                     nullptr, 0, 0, 0);
    ASSERT_EQ(none.init, 1) << none.message;
    QEngHeaderStruct* inputs[2] = {r.get(), nullptr};
    // Held in a named object so that it lives as long as argv, which is built from its words and
    // used in a later statement.
    const Args seq("filename:s page.tif sequence:s " + dir);
    Words argv = seq.words() + entry("input:h", {inputs});
    // The terminator has to be appended before argv.data() is taken, since appending can move the
    // vector's storage.
    argv.push_back(QENG_ARGV_END);
    QEngState* st = nullptr;
    ASSERT_EQ(QEngCallInitByName("writeimage", argv.data(), &st), 1) << iotest::message_of(st);
    for (int image = 0; image < 3; ++image) {
        for (int part = 0; part < 2; ++part) {
            // The rows are fed by hand here because the flags between images matter. Each image is
            // sent as two chunks of 5 rows of 32 bytes, the second starting at byte 160 of the
            // same raster.
            QEngChunk& c = *st->inChunks[0];
            // The chunk is cleared each time so that no field, above all no flag, is carried over
            // from the chunk before.
            c = QEngChunk{};
            c.data = r.data.data() + part * 5 * 32;
            c.bytes = 5 * 32;
            c.lines = 5;
            // The six chunks carry 0, END_IMAGE, 0, END_IMAGE, 0, LAST. An image that is followed
            // by another ends with END_IMAGE, and only the third ends the whole stream.
            c.flags = part == 1 ? (image == 2 ? QENG_CHUNK_LAST : QENG_CHUNK_END_IMAGE) : 0;
            ASSERT_EQ(QEngCallProcess(st), 1) << iotest::message_of(st);
        }
    }
    EXPECT_EQ(QEngCallEnd(st), 1);
    for (int image = 0; image < 3; ++image) {
        // The image number, counted from 0, goes between the stem and the extension: page.tif
        // becomes page0.tif, page1.tif and page2.tif.
        const std::string f = dir + "/page" + std::to_string(image) + ".tif";
        const std::string info = tool("tiffinfo " + f);
        EXPECT_NE(info.find("Image Width: 32 Image Length: 10"), std::string::npos) << f << "\n" << info;
    }
    // The end of the third image must not start a fourth file.
    EXPECT_FALSE(std::filesystem::exists(dir + "/page3.tif"));
    // Headers of other kinds are refused.
    r.h.type = QENG_HDR_TYPE_INTERNAL;
    const HandRun internal = run_by_hand("writeimage", Args("filename:s p.tif sequence:s " + dir).words(), r.get(),
                                         nullptr, 0, 0, 0);
    EXPECT_EQ(internal.message, "QE-04: Given header type currently not supported with sequence option.");
}

// Init messages: the operation, its arguments, a change to the input header, the message.
struct InitCase {
    const char* op;
    // Blank-separated text for Args; a name with no value after it, such as "quality:i", is a
    // deliberate parse error. InitMessages adds a filename where the text has none, except for
    // writeimage.
    const char* args;
    const char* header;  // "", "two", "none", or a change below
    // Compared in full, so double blanks, spelling and final punctuation count. A change to a
    // message in an operation needs the same change here.
    const char* message;
};
// Every row must make init fail. The inputs otherwise start from a plain 8-bit sRGB image of 20 by
// 10, so a row reaches its own check only if the checks before it pass.
const InitCase init_cases[] = {
    {"writetifop", "quality:i", "", "QE-02: QEngWriteTifOp:  Error parsing arguments."},
    {"writetifop", "quality:i 5 visual:i 5", "", "QE-02: QEngWriteTifOp:  Please specify only quality or visual."},
    {"writetifop", "", "none", "QE-120: QEngWriteTifOp:  Requires input headers."},
    {"writetifop", "", "two", "QE-120: QEngWriteTifOp:  Expected 1 headers but got 2."},
    {"writetifop", "", "lzw", "QE-04: Input image must be uncompressed, deflate or JPEG compressed."},
    {"writetifop", "jpeg:", "planar", "QE-04: QEngWriteTifOp: Cannot JPEG a scanline interleave image."},
    {"writetifop", "", "flat", "QE-04: QEngWriteTifOp: Expected two-dimensional image."},
    {"writetifop", "", "omega", "QE-04: QEngWriteTifOp: Omage channels are not supported."},
    {"writetifop", "", "noimage", "QE-04: QEngWriteTifOp: Requires an input image."},
    {"writetifop", "tiled:", "jpegstream", "QE-02: Can't specify tiled with a pre-compressed input stream."},
    {"writetifop", "window:wi 0 0 4 4", "jpegstream",
     "QE-02: Can't specify window or fwindow with a JPEG compressed input stream."},
    {"writetifop", "window:wi 0 0 4 4 fwindow:wf 0 0 1 1", "",
     "QE-02: QEngWriteTifOp: Can't specify both window and fwindow."},
    {"writetifop", "fwindow:wf 0 0 -1 1", "", "QE-02: QEngWriteTifOp: Bad fwindow given."},
    {"writetifop", "", "deflateplanar", "QE-04: Input image must be pixel interleaved when pre-compressed with deflate."},
    {"writetifop", "", "mixedbits", "QE-04: QEngWriteTifOp: All channels must contain the same bit depth."},
    {"writetifop", "", "12bits", "QE-04: QEngWriteTifOp: Input image must have a 1-8, 16 bit depth."},
    {"writetifop", "loadicc:s /nonexistent.icc", "", "QE-05: QEngWriteTifOp: Error opening icc profile"},
    {"writetifop", "", "xyz", "QE-04: QEngWriteTifOp: Input image must be grayscale, rgb, srgb, cmyk, cielab or buildmap."},
    {"writetifop", "", "nomap", "QE-09: QEngWriteTifOp: Can't get colormap table."},
    {"writetifop", "endian:s middle", "", "QE-02: QEngWriteTifOp: Invalid endian (must be little or big)."},
    {"writetifop", "filename:s /nonexistent/x.tif", "", "QE-05: QEngWriteTifOp: Can't open output file."},
    {"writetifop", "fillorder:s sideways", "", "QE-02: QEngWriteTifOp: Invalid fillorder (must be lsb2msb or msb2lsb)."},
    {"writetifop", "", "sub3",
     "QE-04: The pre-compressed input image must have the correct subsampling, 1, 2 or 4."},
    {"writetifop", "", "sub40", "QE-04: The pre-compressed input image must have the correct subsampling, 1, 2 or 4."},
    {"writetifop", "", "subdiffer",
     "QE-04: The pre-compressed input image must have the same subsampling on all chroma channels."},
    {"writejpgop", "quality:i", "", "QE-02: QEngWriteJpgOp:  Error parsing arguments."},
    {"writejpgop", "", "none", "QE-120: QEngWriteJpgOp:  Requires input headers."},
    {"writejpgop", "", "two", "QE-120: QEngWriteJpgOp:  Expected 1 headers but got 2."},
    {"writejpgop", "", "lzw", "QE-04: QEngWriteJpgOp: Input image must be uncompressed or JPEG compressed."},
    {"writejpgop", "", "flat", "QE-04: QEngWriteJpgOp: Expected two-dimensional image."},
    {"writejpgop", "", "planar", "QE-04: QEngWriteJpgOp: Scanline interleaved images must be YCbCr photometry."},
    {"writejpgop", "", "16bits", "QE-04: QEngWriteJpgOp: Requires 8 bits/pixel."},
    {"writejpgop", "", "mask", "QE-04: QEngWriteJpgOp: Mask channels are not supported."},
    {"writejpgop", "", "omega", "QE-04: QEngWriteJpgOp: Omage channels are not supported."},
    {"writejpgop", "", "noimage", "QE-04: QEngWriteJpgOp: Requires an input image."},
    {"writejpgop", "window:wi 0 0 4 4", "jpegstream",
     "QE-02: QEngWriteJpgOp: Can't specify window or fwindow with a JPEG compressed input stream."},
    {"writejpgop", "window:wi 0 0 4 4 fwindow:wf 0 0 1 1", "",
     "QE-02: QEngWriteJpgOp: Can't specify both window and fwindow."},
    {"writejpgop", "fwindow:wf 0 0 -1 1", "", "QE-02: QEngWriteJpgOp: Bad fwindow given."},
    {"writejpgop", "loadicc:s /nonexistent.icc", "", "QE-05: QEngWriteJpgOp: Error opening icc profile"},
    {"writejpgop", "", "xyz", "QE-04: QEngWriteJpgOp: Input image must be faxlab, YCbCr, RGB, CMYK, grayscale."},
    {"writejpgop", "filename:s /nonexistent/x.jpg", "", "QE-05: QEngWriteJpgOp: Can't open output file."},
    {"writejpgop", "saveQ:s /nonexistent/q.txt", "", "QE-05: QEngWriteJpgOp: Can't open Q-Table file for writing."},
    {"writejpgop", "loadQ:#s /nonexistent/q.txt", "",
     "QE-05: QEngWriteJpgOp: Can't open Q-Table file /nonexistent/q.txt for reading."},
    {"writejpgop", "exif:s /nonexistent/exif", "", "QE-05: QEngWriteJpgOp: Can't open Exif input file."},
    {"writejpgop", "sample:#i 5 5", "", "Bogus sampling factors"},
    {"writejpg", "quality:i", "", "QE-02: Error parsing arguments."},
    {"writejpg", "", "two", "QE-04: Can only process one input image."},
    {"writetif", "", "two", "QE-04: Can only process one input image."},
    {"writejp2", "", "two", "QE-04: Can only process one input image."},
    {"writeimage", "filename:s a.tif", "two", "QE-120: Requires only one input header."},
    {"writeimage", "format:s", "", "QE-02: Error parsing arguments."},
};

TEST_F(WriteFront, InitMessages) {
    for (const InitCase& c : init_cases) {
        const std::string what = std::string(c.op) + " " + c.args + " / " + c.header;
        SCOPED_TRACE(what);
        Raster r(8, 3, 20, 10, QENG_COLOR_SRGB);
        Raster second(8, 3, 20, 10, QENG_COLOR_SRGB);
        const std::string h = c.header;
        // Set only for the changes that need another depth, channel count, layout or mask than r
        // has; in then refers to it. The remaining changes are made to r directly.
        std::unique_ptr<Raster> other;
        if (h == "planar" || h == "mixedbits") other = std::make_unique<Raster>(8, 3, 20, 10, QENG_COLOR_SRGB, true);
        if (h == "12bits") other = std::make_unique<Raster>(12, 1, 20, 10, QENG_COLOR_GRAY_LINEAR);
        if (h == "16bits") other = std::make_unique<Raster>(16, 3, 20, 10, QENG_COLOR_SRGB);
        if (h == "mask") other = std::make_unique<Raster>(8, 3, 20, 10, QENG_COLOR_SRGB, false, 1);
        if (h == "nomap") other = std::make_unique<Raster>(8, 1, 20, 10, QENG_COLOR_BUILD_MAP);
        Raster& in = other ? *other : r;
        // Only the header says 4 bits now; the pixel data keep their size. That is enough, since
        // this test starts operations and feeds them no rows.
        if (h == "mixedbits") in.h.bitsPerSample[2] = 4;
        if (h == "lzw") {
            // The compression is recorded twice, as the number in the header and as the named
            // entry on the next line, so both are changed together.
            in.h.compression = QENG_COMP_LZW;
            in.set("Compression", "compressors", "lzw");
        }
        if (h == "flat") in.h.dimCount = 1;
        if (h == "omega") in.h.extraParts = 1;
        if (h == "noimage") in.h.imageParts = 0;
        if (h == "xyz") in.h.photometry = QENG_COLOR_XYZ;
        // A subsample list gives one factor pair per channel. "jpegstream" is a valid 2x2 stream,
        // "sub3" has the factor 3 that is not allowed, and "subdiffer" gives the two chroma
        // channels 1x1 and 2x1.
        const char* stream = h == "jpegstream" ? "jpeg(subsample;2x2;1x1;1x1,ycc_transform)"
                             : h == "deflateplanar" ? "deflate()"
                             : h == "sub3" ? "jpeg(subsample;3x3;1x1;1x1,ycc_transform)"
                             : h == "subdiffer" ? "jpeg(subsample;2x2;1x1;2x1,ycc_transform)"
                             : nullptr;
        // Builds a list of 40 factor pairs for an image of three channels, 175 characters in all.
        // The string is declared outside the condition so that the pointer taken from it stays
        // valid until the header entry is set.
        std::string many = "jpeg(subsample";
        for (int k = 0; k < 40; ++k) many += ";1x1";
        many += ")";
        if (h == "sub40") stream = many.c_str();
        if (stream != nullptr) {
            // The number follows from the text: what begins with "jpeg" is a JPEG stream, and the
            // only other text, "deflate()", is a deflate one.
            in.h.compression = std::strncmp(stream, "jpeg", 4) == 0 ? QENG_COMP_JPEG : QENG_COMP_DEFLATE;
            in.set("Compression", "compressors", stream);
            if (h == "deflateplanar") in.h.interleave = QENG_INTERLEAVE_SCANLINE;
        }
        std::string args = c.args;
        // A row with its own filename keeps it, as the rows for unopenable files need. The others
        // get a writable one, so that a missing or bad name is not what stops them.
        if (args.find("filename:s") == std::string::npos && std::strcmp(c.op, "writeimage") != 0)
            args += " filename:s " + at("x.out");
        // The last slot is null in every case and ends the list. Without "two" the second slot is
        // null as well, so the operation sees one header.
        QEngHeaderStruct* inputs[3] = {in.get(), h == "two" ? second.get() : nullptr, nullptr};
        const Args bound(args);
        Words argv = bound.words();
        // "none" leaves out the whole entry; it does not pass an empty list.
        if (h != "none") argv = argv + entry("input:h", {inputs});
        argv.push_back(QENG_ARGV_END);
        QEngState* st = nullptr;
        const int init = QEngCallInitByName(c.op, argv.data(), &st);
        // EXPECT and not ASSERT, so that one wrong row does not hide the results of the rows after
        // it; the trace above names the row.
        EXPECT_EQ(init, -1);
        EXPECT_EQ(iotest::message_of(st), c.message);
        // A failed init can still hand back a state, and the message is taken from it, so the
        // state is ended only after the comparison. A null state is not passed on.
        if (st != nullptr) QEngCallEnd(st);
    }
}

}  // namespace
