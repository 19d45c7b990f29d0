// The layered TIFF job description: the job file tokens as a table, job files and their
// edge cases, jobs made from the writer's arguments, page folders and page definitions,
// and the default resolution.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "io/fxjob.h"
#include "../codecs/op_runner.h"
#include "qeng_color.h"
#include "qeng_io.h"
#include "testsupport.h"

namespace {

using namespace imgforge::io::fxjob;

// One call of fxReadJobToken: the kind it set, the text it left in the buffer and the value it
// returned. The result is 1 for a token, 0 at the end of the input and -1 for an error.
struct Token {
    int kind;
    std::string text;
    int result;
};

// Collects what the reader gives for one text, the closing end token included. The text is copied
// because QEngIO_Str is handed a writable pointer, and buf has to stay alive until io is closed.
// The length passed leaves out the added zero byte.
std::vector<Token> tokens_of(const std::string& text, std::size_t size = 64) {
    std::vector<char> buf(text.begin(), text.end());
    buf.push_back('\0');
    QEngIO* io = QEngIO_Str(buf.data(), intptr_t(text.size()));
    std::vector<Token> out;
    std::vector<char> tok(size);
    // The bound stops a reader that never reports the end from hanging the test; it then shows up
    // as a wrong token count.
    for (int guard = 0; guard < 100; ++guard) {
        int kind = 0;
        const int r = fxReadJobToken(io, tok.data(), tok.size(), &kind);
        out.push_back({kind, tok.data(), r});
        // Only 0 ends the loop. An error of -1 is recorded like a token and reading goes on, which
        // the test for long tokens depends on.
        if (r == 0) break;
    }
    io->close(io);
    return out;
}

struct TokenCase {
    const char* what;
    const char* text;
    std::vector<Token> expect;
};

// Kinds in the table: x is a page or document tag, l a layer heading, n a key, p a plain value, s
// a quoted value and e the end. Every row lists the end token, so a missing or surplus token
// changes the size and fails the row.
TEST(FxJobToken, CaseTable) {
    const TokenCase cases[] = {
        {"tag, key and plain value", "<Document>\n  FaxProfile: F  \n",
         {{'x', "Document", 1}, {'n', "FaxProfile", 1}, {'p', "F", 1}, {'e', "", 0}}},
        {"layer and quoted", "[Layer 3]\nOutput: \"C:\\out.tif\"\n",
         {{'l', "Layer 3", 1}, {'n', "Output", 1}, {'s', "C:\\out.tif", 1}, {'e', "", 0}}},
        {"comments", "# all comment\nStrips: 100 100 # rest\n#x\n",
         {{'n', "Strips", 1}, {'p', "100 100", 1}, {'e', "", 0}}},
        {"quote inside plain", "Source: a\"b: c\"d\n", {{'n', "Source", 1}, {'p', "ab: cd", 1}, {'e', "", 0}}},
        {"line end closes a tag", "<Page1\nx", {{'x', "Page1", 1}, {'p', "x", 1}, {'e', "", 0}}},
        {"plain at end of file", "value", {{'p', "value", 1}, {'e', "", 0}}},
        {"empty", "  \n\t", {{'e', "", 0}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto got = tokens_of(c.text);
        // This has to stop the test on a mismatch, since the loop below indexes both lists by the
        // size of one.
        ASSERT_EQ(got.size(), c.expect.size());
        for (std::size_t i = 0; i < got.size(); ++i) {
            EXPECT_EQ(got[i].kind, c.expect[i].kind) << i;
            EXPECT_EQ(got[i].text, c.expect[i].text) << i;
            EXPECT_EQ(got[i].result, c.expect[i].result) << i;
        }
    }
}

// A buffer of 8 holds 7 characters and the closing zero, so "ImageDescription" is cut to
// "ImageDe". The 16-character value is also too long and gives the second -1. The third token is
// the key of the next line, which shows that the rest of a long token is skipped and not returned
// as further tokens.
TEST(FxJobToken, LongerThanTheBufferIsAnError) {
    const auto got = tokens_of("ImageDescription: 0123456789abcdef\nx: y", 8);
    ASSERT_GE(got.size(), 3u);
    EXPECT_EQ(got[0].result, -1);  // "ImageDescription" does not fit in 8 bytes
    EXPECT_EQ(got[0].text, "ImageDe");
    EXPECT_EQ(got[1].result, -1);
    EXPECT_EQ(got[2].text, "x");  // the reader goes on after the long tokens
    int kind = 0;
    char one[1];
    // Without an input the reader returns its error value and does not touch the missing stream.
    EXPECT_EQ(fxReadJobToken(nullptr, one, 1, &kind), -1);
}

// Gives each test its own folder. Every read writes the same job.txt again, so a test may read
// several jobs in turn, but the file on disk is the latest one only.
class FxJobFile : public optest::EngineTest {
protected:
    testsupport::TempDir dir;
    std::string job_file(const std::string& text) {
        const auto p = dir / "job.txt";
        testsupport::write_file(p, std::vector<unsigned char>(text.begin(), text.end()));
        return p.string();
    }
    // Returns the job, or null with the reason in why. The temporary path string lives until
    // fxReadJob returns, so its c_str() may be passed directly.
    std::unique_ptr<FxJob> read(const std::string& text, std::string& why) {
        return fxReadJob(job_file(text).c_str(), why);
    }
};

// One text that touches most keys. Only Page2 is described, and its layers go to slots of the
// page: Lower is 1, Mask is 2 and Layer n is n + 1. Values outside a range are pulled into it
// rather than refused.
TEST_F(FxJobFile, DocumentAndLayerKeys) {
    std::string why;
    auto job = read(
        "<Document>\nSource: \"/in\"\nOutput: out.tif\nFaxProfile: X\nByteOrder: big\nModeNumber: 3\n"
        "VersionYear: 1998\nGPIFD: false\n"
        "<Page2>\n[Lower]\nCompression: JPEG\nJPEGQuality: 150\nJPEGVisual: -5\nResolution: 100 100\n"
        "ResolutionUnit: cm\nDecode: 1 2 3 4 5 6 7 8 9 10 11 12\nChromaSubsampling: 2 1\n"
        "[Mask]\nCompression: MMR\nStrips: 10 20 0 5\nByteAlignEOL: True\nBadFaxLines: true\n"
        "ImageColorspace: RGB\n[Layer 14]\nCompression: MH\n",
        why);
    ASSERT_TRUE(job) << why;
    EXPECT_EQ(job->source, "/in");
    EXPECT_EQ(job->output, "out.tif");
    EXPECT_EQ(job->faxProfile, profile_c) << "an unknown letter is C";
    EXPECT_EQ(job->byteOrder, 1);
    EXPECT_TRUE(job->hasModeNumber);
    EXPECT_EQ(job->modeNumber, 3);
    EXPECT_EQ(job->versionYear, "1998");
    EXPECT_EQ(job->writeGPIFD, 0);
    // One bit for each compression used by any layer: 32 for JPEG in Lower, 8 for MMR in Mask and
    // 2 for MH in Layer 14.
    EXPECT_EQ(job->codingMethods, 32 | 8 | 2);
    // The count is of pages described, not the highest page number: Page2 alone gives 1, yet the
    // page sits at index 1.
    EXPECT_EQ(job->pageCount, 1);
    ASSERT_TRUE(job->pages[1]);
    const FxJobLayer& lower = job->pages[1]->layers[1];
    EXPECT_EQ(lower.present, 1);
    EXPECT_EQ(lower.compression, comp_jpeg);
    // The quality of 150 is limited to 100, and the visual setting of -5 below is raised to 0.
    EXPECT_EQ(lower.jpegQuality, 100);
    EXPECT_EQ(lower.jpegVisual, 0);
    EXPECT_EQ(lower.resUnit, 3);
    EXPECT_EQ(lower.hasDecode, 1);
    EXPECT_EQ(lower.decode[11], 12);
    EXPECT_EQ(lower.chroma[0], 2);
    const FxJobLayer& mask = job->pages[1]->layers[2];
    EXPECT_EQ(mask.stripCount, 2) << "a 0 ends the counts";
    EXPECT_EQ(mask.flags, flag_byte_align | flag_bad_fax_lines);
    EXPECT_EQ(mask.colorSpace, QENG_COLOR_RGB_LINEAR);
    EXPECT_EQ(job->pages[1]->layers[15].present, 1) << "Layer 14 is slot 15";
    EXPECT_EQ(job->pages[1]->layers[15].compression, comp_mh);
    // Slot 0 was never named in the job and still has its defaults. Decode holds six pairs of
    // numerator and denominator, so index 4 is the numerator of the third pair, -21760/255.
    EXPECT_EQ(job->pages[1]->layers[0].decode[4], -21760) << "the ITU L*a*b* default";
}

// The debug printout, typed from the description of printJobDescription: a profile F job
// prints slot 0's block, a profile M job all 16 slots with the decode and chroma lines.
TEST_F(FxJobFile, PrintedDescription) {
    std::string why;
    auto f = read("<Document>\nOutput: out.tif\nFaxProfile: F\nByteOrder: L\nDocumentName: \"doc\"\n"
                  "VersionYear: 1999\n<Page1>\nResolution: 204 196\nCompression: MR\nByteAlignEOL: True\n"
                  "BadFaxLines: true\n",
                  why);
    ASSERT_TRUE(f) << why;
    // The job text does not give these two, so they are set here to fixed values; otherwise the
    // exact comparison below would have nothing steady to compare with.
    f->software = "QEngines v1.0";
    f->creationTime = "2026:01:02 03:04:05";
    testing::internal::CaptureStderr();
    EXPECT_EQ(printJobDescription(*f), 1);
    // The whole printout is compared, so order and spacing count too. Source is absent from the
    // job and prints as "stdin", while FillOrder, Orientation and ModeNumber show their defaults.
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "\nJob Description:\nSource: \"stdin\"\nOutput: \"out.tif\"\n\nGPIFD:\n  FaxProfile: F\n"
              "  Image Description: \"(not defined)\"\n  Document Name: \"doc\"\n  ByteOrder: LittleEndian\n"
              "  FillOrder: 1\n  ModeNumber: 0\n  ProfileType: 1\n  ModeNumber: 0\n  VersionYear: 1999\n"
              "  Software: QEngines v1.0\n  Creation Time: 2026:01:02 03:04:05\n  CodingMethod: MR\n"
              "\nPage 1:\n    Resolution: 204 196\n    ResolutionUnit: (not defined)\n    Orientation: 1\n"
              "    Bits/Sample: (Obtained from input image)\n    ImageColorSpace: (Obtained from input image)\n"
              "    Compression: MR\n    ByteAlignment on EOL: True\n    Write BadFaxLines: True\n");

    auto m = read("<Document>\nSource: src\nOutput: m.tif\nFaxProfile: M\nImageDescription: two\n<Page1>\n"
                  "[Lower]\nCompression: JPEG\nJPEGQuality: 90\nJPEGOptimize: true\nResolution: 100 100\n"
                  "ResolutionUnit: inch\nChromaSubsampling: 2 1\n[Mask]\nCompression: MMR\n",
                  why);
    ASSERT_TRUE(m) << why;
    testing::internal::CaptureStderr();
    EXPECT_EQ(printJobDescription(*m), 1);
    const std::string out = testing::internal::GetCapturedStderr();
    // Only pieces of the long printout are checked. Each piece spans neighbouring lines where it
    // can, so a line printed under the wrong layer is noticed. Layers with no compression print
    // "Unknown".
    for (const char* part :
         {"Source: \"src\"\nOutput: \"m.tif\"\n\nGPIFD:\n  FaxProfile: M\n  Image Description: \"two\"\n",
          "  ByteOrder: BigEndian\n", "  CodingMethod: MMR JPEG\n\nPage 1:\n  Layer 0\n    Resolution: (not defined)\n",
          "  Layer 1\n    Resolution: 100 100\n    ResolutionUnit: inch\n    Orientation: 1\n"
          "    Bits/Sample: (Obtained from input image)\n    ImageColorSpace: (Obtained from input image)\n"
          "    Decode: 0/1 100/1 -21760/255 21590/255 -19200/255 31800/255\n    Compression: JPEG\n"
          "    JPEG Visual Compression: 90\n    Optimize JPEG Compression: Yes\n    ChromaSubsampling: 2 1\n"
          "    ByteAlignment on EOL: False\n    Write BadFaxLines: False\n  Layer 2\n",
          "    Compression: MMR\n    ChromaSubsampling: 0 0\n", "  Layer 15\n", "    Compression: Unknown\n"})
        EXPECT_NE(out.find(part), std::string::npos) << part << "\n---\n" << out;
    std::size_t layers = 0;
    // Searching again from at + 1 finds each heading once. All 16 slots are expected although the
    // job describes only two of them.
    for (std::size_t at = out.find("  Layer "); at != std::string::npos; at = out.find("  Layer ", at + 1)) ++layers;
    EXPECT_EQ(layers, 16u);
}

// A new page tag does not reset the selected slot. [Upper] selects slot 3 on page 1, so the keys
// under <Page2>, which names no layer, go to slot 3 of page 2.
TEST_F(FxJobFile, KeysBeforeTheFirstLayerGoToTheSlotSelectedLast) {
    std::string why;
    auto job = read("<Page1>\n[Upper]\nOrientation: 3\n<Page2>\nOrientation: 5\nBits/Sample: 8\n", why);
    ASSERT_TRUE(job) << why;
    EXPECT_EQ(job->pages[0]->layers[3].orientation, 3);
    EXPECT_EQ(job->pages[1]->layers[3].orientation, 5);
    EXPECT_EQ(job->pages[1]->layers[3].bitsPerSample, 8);
    // The selection belongs to one read: the job before ended on slot 3, but this one starts at
    // slot 0 again.
    auto start = read("<Page1>\nOrientation: 2\n", why);
    ASSERT_TRUE(start) << why;
    EXPECT_EQ(start->pages[0]->layers[0].orientation, 2) << "slot 0 at the start of the file";
}

// A job text that must give no job, with the complete message expected in why, including the line
// end that some messages carry.
struct RefusedJob {
    const char* what;
    const char* text;
    const char* message;
};

// Checks both sides of the limits. The layer messages name the slot, one above the number written:
// Layer 15 is reported as 16 and Layer -2 as -1. The 32 strip counts are refused here and 31 are
// accepted at the end.
TEST_F(FxJobFile, RefusedJobs) {
    const RefusedJob cases[] = {
        {"layer 15", "<Page1>\n[Layer 15]\n",
         "QEngWriteTifQL: Invalid layer 16. Maximum number of layers allowed in a TIFF-FX file is 15.\n"},
        {"negative layer", "<Page1>\n[Layer -2]\n",
         "QEngWriteTifQL: Invalid layer -1. Maximum number of layers allowed in a TIFF-FX file is 15.\n"},
        {"page 0", "<Page0>\n", "QEngWriteTifQL: Page number 0 is outside 1 to 16."},
        {"page 17", "<Page17>\n", "QEngWriteTifQL: Page number 17 is outside 1 to 16."},
        {"page twice", "<Page3>\n<Page3>\n", "QEngWriteTifQL: Page 3 is described twice."},
        {"zero resolution", "<Page1>\n[Lower]\nResolution: 0 200\n",
         "QEngWriteTifQL: Resolution \"0 200\" must be two positive numbers."},
        {"32 strip counts", "<Page1>\n[Mask]\nStrips: 1 1 1 1 1 1 1 1 1 1 1 1 1 1 1 1 1 1 1 1 1 1 1 1 1 1 1 1 1 1 1 1\n",
         "QEngWriteTifQL: More than 31 strip row counts given: \"1 1 1 1 1 1 1 1 1 1 1 1 1 1 1 1 1 1 1 1 1 1 1 1 1 1 "
         "1 1 1 1 1 1\"."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A fresh string for each case, so a message left by an earlier case cannot pass for this
        // one.
        std::string why;
        EXPECT_FALSE(read(c.text, why));
        EXPECT_EQ(why, c.message);
    }
    std::string why;
    EXPECT_FALSE(fxReadJob((dir / "absent.txt").c_str(), why));
    EXPECT_EQ(why, "QEngWriteTIFQL: Error opening Job file.\n");
    auto ok = read("<Page1>\n[Mask]\nStrips: 1 1 1 1 1 1 1 1 1 1 1 1 1 1 1 1 1 1 1 1 1 1 1 1 1 1 1 1 1 1 1\n", why);
    ASSERT_TRUE(ok) << why;
    EXPECT_EQ(ok->pages[0]->layers[2].stripCount, 31);
}

// Builds jobs from arguments and a header instead of a file. The same JobArgs is changed between
// calls, so the values set at the top still hold for the second call.
TEST(FxCreateJob, ArgumentsMakeOnePage) {
    QEngGenericHeader h = optest::raster(1, 1, 2400, 10);
    h.photometry = QENG_COLOR_GRAY_LINEAR;
    std::string why;
    JobArgs a;
    a.hasResolution = true;
    a.resolution[0] = 77;
    a.resolution[1] = 38.5;
    a.jbig = true;
    a.hasQuality = true;
    a.quality = 150;
    auto job = fxCreateJob(a, optest::hs(h), why);
    ASSERT_TRUE(job) << why;
    const FxJobLayer& l = job->pages[0]->layers[0];
    // Resolution arguments are mapped, not copied: 77 becomes 200 and 38.5 becomes 100.
    EXPECT_EQ(l.xres, 200);
    EXPECT_EQ(l.yres, 100);
    EXPECT_EQ(l.compression, comp_mh) << "jbig alone codes MH";
    EXPECT_EQ(job->codingMethods, 2);
    // The limit of 100 applies to arguments as it does to the key in a job file.
    EXPECT_EQ(l.jpegQuality, 100);
    EXPECT_EQ(l.flags, flag_min_is_black);
    // No profile and no byte order were given, so these are the defaults: profile S and
    // big-endian, which is 1.
    EXPECT_EQ(job->faxProfile, profile_s);
    EXPECT_EQ(job->byteOrder, 1);
    // With jbig off, jpeg and mmr are two compressions at once, which is refused; the earlier jbig
    // with nothing else was accepted.
    a.jpeg = true;
    a.mmr = true;
    a.jbig = false;
    EXPECT_FALSE(fxCreateJob(a, optest::hs(h), why));
    EXPECT_EQ(why, "QE-02: QEngWriteTifQL: One one type of compression can be specifed.");
    JobArgs m;
    m.hasProfile = true;
    m.profile = profile_m;
    auto mj = fxCreateJob(m, optest::hs(h), why);
    ASSERT_TRUE(mj);
    EXPECT_EQ(mj->pages[0]->layers[2].present, 1) << "a grey input is the mask of an M job";
    JobArgs bad;
    bad.hasDecode = true;
    bad.decode = {1, 2, 3};
    EXPECT_FALSE(fxCreateJob(bad, optest::hs(h), why));
    EXPECT_EQ(why, "QE-02: QEngWriteTifQL: Need 12 decode parameters.");
    JobArgs orient;
    orient.hasOrientation = true;
    orient.orientation = 9;
    EXPECT_FALSE(fxCreateJob(orient, optest::hs(h), why));
    EXPECT_EQ(why, "QE-02: QEngWriteTifQL: Orientation must be between 1 and 8.");
    QEHdrFree(h.rest);
}

// A 0 in the table means the header field is not set. Without a resolution the width decides: 2592
// / 8.64 gives 300 and 10368 / 8.64 gives 1200. A resolution in the header wins over the width,
// 204 brings 196 as its partner, and an aspect of 0.5 turns 200 into 200 by 100.
TEST(FxDefaultRes, ByHeaderAndByWidth) {
    struct Case { unsigned width; double res, aspect; int x, y; };
    const Case cases[] = {
        {2400, 0, 0, 200, 200},   {10368, 0, 0, 1200, 1200}, {2592, 0, 0, 300, 300}, {864, 0, 0, 100, 100},
        {100, 1200, 0, 1200, 1200}, {100, 204, 0, 204, 196},  {100, 77, 0, 200, 200},  {100, 200, 0.5, 200, 100},
    };
    for (const auto& c : cases) {
        QEngGenericHeader h = optest::raster(1, 1, c.width, 1);
        // The call returns the list to use from now on, so the result has to be stored back in
        // h.rest for the next call and for QEHdrFree.
        if (c.res > 0) h.rest = QEHdrSetHeaderDoubles(h.rest, "Origin", "resolution", &c.res, 1, 1);
        if (c.aspect > 0) h.rest = QEHdrSetHeaderDoubles(h.rest, "Origin", "aspect", &c.aspect, 1, 1);
        // Every expected value is above zero, so an output left unset fails.
        int x = 0, y = 0;
        __DetermineDefaultRes(int(c.width), optest::hs(h), x, y);
        EXPECT_EQ(x, c.x) << c.width << " " << c.res;
        EXPECT_EQ(y, c.y) << c.width << " " << c.res;
        QEHdrFree(h.rest);
    }
}

class FxSource : public optest::EngineTest {
protected:
    testsupport::TempDir dir;
    // Creates the folders in the name as well, so "page3/lower.int" makes page3 a page folder. The
    // default content is a single letter, which is enough where only names matter.
    void put(const std::string& name, const std::string& text = "x") {
        const auto p = dir / name;
        std::filesystem::create_directories(p.parent_path());
        testsupport::write_file(p, std::vector<unsigned char>(text.begin(), text.end()));
    }
};

// Pages are ordered by number, not by letter, and upper or lower case makes no difference.
// other.int names no page and is left out, hence four pages from five entries. A folder such as
// page3 is one page with a file for each layer.
TEST_F(FxSource, FolderPagesGoByNumber) {
    put("page10.int");
    put("page2.int");
    put("Page1.int");
    put("other.int");
    put("page3/lower.int");
    put("page3/Mask.int");
    put("page3/layer4.int");
    FxSourcePages src;
    std::string why;
    const std::string root = dir.path().string();
    ASSERT_EQ(analyzeSrc(&root, src, why), 1) << why;
    ASSERT_EQ(src.pages.size(), 4u);
    EXPECT_EQ(src.pages[0]->layerFiles[0], root + "/Page1.int");
    EXPECT_EQ(src.pages[1]->layerFiles[0], root + "/page2.int") << "page2 before page10";
    EXPECT_EQ(src.pages[2]->layerCount, 3);
    // Slots here are one lower than in a job file: lower is 0, mask is 1 and layer4 is 4. A page
    // that is a single file uses slot 0.
    EXPECT_EQ(src.pages[2]->layerFiles[1], root + "/page3/Mask.int");
    EXPECT_EQ(src.pages[2]->layerFiles[4], root + "/page3/layer4.int");
    EXPECT_EQ(src.pages[3]->layerFiles[0], root + "/page10.int");
    FxSourcePages input;
    // A null path means there is no source folder; the result is one page taken from the engine's
    // input.
    ASSERT_EQ(analyzeSrc(nullptr, input, why), 1);
    ASSERT_EQ(input.pages.size(), 1u);
    EXPECT_TRUE(input.pages[0]->fromInput);
    const std::string absent = root + "/none";
    EXPECT_EQ(analyzeSrc(&absent, input, why), -1);
    // Numbers 20 to 36 make 17 files, one more than allowed. The message shows that it is the
    // count of pages that is limited.
    for (int i = 20; i < 37; ++i) put("many/page" + std::to_string(i));
    const std::string many = root + "/many";
    EXPECT_EQ(analyzeSrc(&many, input, why), -1);
    EXPECT_EQ(why, "QE-09: QEngWriteTifQL: The source folder \"" + many +
                       "\" has 17 pages; at most 16 are written to one file.");
}

// Each layer line gives a file or "none", then x and y, then optionally a colour space with its
// values. The word after the values, such as "end", does not count as a value.
TEST_F(FxSource, PageDefinitionsHaveBandsAndBaseColours) {
    put("page1/definition",
        "[band 0]\nscanlines: 100\nmask: m0.int 0 0\nlower: none 0 0 LAB 200 10 20 end\n"
        "[band 1]\nscanlines: 50\nmask: /abs/m1.int 0 100\nupper: u.int 8 4\nlayer4: none 0 0\n");
    FxSourcePages src;
    std::string why;
    const std::string root = dir.path().string();
    ASSERT_EQ(analyzeSrc(&root, src, why), 1) << why;
    ASSERT_EQ(src.pages.size(), 1u);
    const FxSrcpage& p = *src.pages[0];
    EXPECT_EQ(p.kind, kind_definition);
    // Counts the different layers over both bands: mask, lower, upper and layer4. The mask is in
    // both bands and counts once.
    EXPECT_EQ(p.layerCount, 4);
    ASSERT_EQ(p.bands.size(), 2u);
    EXPECT_EQ(p.bands[0].scanlines, 100);
    // A relative name is joined to the folder of the definition file; the absolute one in band 1
    // stays as written.
    EXPECT_EQ(p.bands[0].layers[1].file, root + "/page1/m0.int");
    EXPECT_FALSE(p.bands[0].layers[0].hasFile);
    EXPECT_EQ(p.bands[0].layers[0].colorSpace, 10);
    EXPECT_EQ(p.bands[0].layers[0].samples, 3);
    EXPECT_EQ(p.bands[0].layers[0].values[1], 10);
    EXPECT_EQ(p.bands[1].number, 1);
    EXPECT_EQ(p.bands[1].layers[1].file, "/abs/m1.int");
    EXPECT_EQ(p.bands[1].layers[2].x, 8);
    EXPECT_EQ(p.bands[1].layers[2].y, 4);
    // A layer with neither file nor colour still counts as defined once its line is present.
    EXPECT_EQ(p.bands[1].layers[4].defined, 1);

    struct Bad { const char* text; const char* message; };
    const Bad bad[] = {
        {"[band 31]\n", "needs a band number from 0 to 30."},
        {"[band 0]\nscanlines: 0\n", "Band 0 has 0 scan lines."},
        {"[band 0]\nlayer15: a 0 0\n", "Layer \"layer15\" is outside layers 0 to 14."},
        {"[band 0]\nlower: a 0\n", "needs a file (or none), x and y."},
    };
    // Each text breaks one rule, and only the telling part of the message is searched for. The
    // band list is new for every case so that nothing carries over.
    for (const auto& b : bad) {
        SCOPED_TRACE(b.text);
        std::vector<FxPageBand> bands;
        put("def.txt", b.text);
        EXPECT_EQ(readPageDefinition((dir / "def.txt").string(), bands, why), -1);
        EXPECT_NE(why.find(b.message), std::string::npos) << why;
    }
    // A base colour in RGB becomes ITU L*a*b* through changespace: black stays black.
    std::vector<FxPageBand> bands;
    put("def.txt", "[band 0]\nlower: none 0 0 RGB 0 0 0 x\n");
    ASSERT_EQ(readPageDefinition((dir / "def.txt").string(), bands, why), 1) << why;
    ASSERT_EQ(bands.size(), 1u);
    // The colour space is the same 10 that LAB gave above, so the conversion changes the space as
    // well as the values.
    EXPECT_EQ(bands[0].layers[0].colorSpace, 10);
    EXPECT_EQ(bands[0].layers[0].values[0], 0);
}

}  // namespace
