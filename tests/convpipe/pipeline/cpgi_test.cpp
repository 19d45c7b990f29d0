// The conversion interface: the pipeline's counted starts, identifiers, renditions, page
// binding and release, page rows, and the log of a call sequence against a transcript.
#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "cp_fixtures.h"
#include "pipeline/cpgi.h"
#include "pipeline/cpgi_maps.h"
#include "qeng_engine.h"
#include "testsupport.h"

namespace {

namespace fs = siotest::fs;

// Drives the conversion interface through its C calls and checks return codes, the maps behind the
// identifiers and the text of the log. A test makes its identifiers with id_of and holds an Up,
// which starts the pipeline with a log in a fresh folder, or a bare Down when it counts the starts
// itself; both free the pipeline at the end. Stacks and documents have to be started under an
// identifier before pages or renditions can be added to them. The failures tested here return 257,
// while releasing or completing something already gone is a warning and returns 0.
CpgiID id_of(uint32_t a, uint32_t b, uint8_t fill) {
    CpgiID id;
    // The fill covers all 16 bytes and the two numbers then replace the first eight, so the order
    // of these copies matters. The last eight keep the fill.
    std::memset(id.bytes, fill, 16);
    std::memcpy(id.bytes, &a, 4);
    std::memcpy(id.bytes + 4, &b, 4);
    return id;
}

// The pipeline freed to the end, with the engine the test program runs on started again
// (the last free ends the engine whatever its starts).
struct Down {
    // Goes by the pipeline's own count, so it copes with any number of starts a test leaves
    // behind, also when an ASSERT ended the test early. The next test relies on finding the count
    // at 0.
    ~Down() {
        while (convpipe::cpgi::pipeline().up > 0) cpgiFreePipeline();
        if (QEngineInit() != 1) ADD_FAILURE() << "the engine did not start again";
    }
};

// A started pipeline with a log in a fresh folder.
struct Up : Down {
    // Destruction runs from ~Up, which closes the log, through this folder to ~Down, so the log is
    // closed before its folder goes.
    testsupport::TempDir dir;
    fs::path log;
    Up() {
        EXPECT_EQ(cpgiInitPipeline((dir.path() / "conv.log").c_str(), 0), 0);
        // The log's name gets the process id and a counter added, so it is found by listing the
        // folder, which holds nothing else.
        for (const auto& e : fs::directory_iterator(dir.path())) log = e.path();
    }
    // The argument 1 also forgets the kept errors, so that they do not reach the next test.
    ~Up() { cpCloseLogfile(1); }
    // "name(): text" of every line, the time stamp cut off.
    std::vector<std::string> lines() const {
        std::ifstream in(log);
        std::vector<std::string> out;
        std::string l;
        // Anchored to the start of the line. A line without a stamp, such as the second line of a
        // logged error, is returned unchanged.
        const std::regex stamp(R"(^\[\d\d/\d\d/\d{4} - \d\d:\d\d:\d\d\] )");
        while (std::getline(in, l)) out.push_back(std::regex_replace(l, stamp, ""));
        return out;
    }
};

fs::path g4_file() {
    // Static, so the file is made on the first call and shared by later ones until the program
    // ends. Page one carries a black bar, page two is blank.
    static testsupport::TempDir dir;
    const fs::path f = dir.path() / "two.tif";
    if (!fs::exists(f))
        testsupport::run("convert -size 1700x2200 xc:white -fill black -draw 'rectangle 100,100 900,300' -monochrome "
                         "-depth 1 -units PixelsPerInch -density 200 -compress Group4 " + (dir.path() / "a.tif").string() +
                         " && convert -size 1700x2200 xc:white -monochrome -depth 1 -units PixelsPerInch -density 200 "
                         "-compress Group4 " + (dir.path() / "b.tif").string() + " && tiffcp " +
                         (dir.path() / "a.tif").string() + " " + (dir.path() / "b.tif").string() + " " + f.string());
    return f;
}

// Follows the count through 0, 2, 1 and 0 again and checks at each level what still works.
TEST(Pipeline, StartsAreCounted) {
    Down down;
    const StackID s = id_of(1, 2, 0x48);
    // Before any start: no state, no locks.
    EXPECT_EQ(cpgiFreePipeline(), 0);
    // With no pipeline up even a well-formed identifier is refused.
    EXPECT_EQ(cpgiStartInputStack(s, nullptr), 257);
    EXPECT_EQ(cpgiAbortStack(s), 257);
    testsupport::TempDir dir;
    ASSERT_EQ(cpgiInitPipeline((dir.path() / "p.log").c_str(), 0), 0);
    // A second start opens no second log.
    ASSERT_EQ(cpgiInitPipeline((dir.path() / "q.log").c_str(), 0), 0);
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
    // Abort is called on this stack after one of the two starts has been freed; its success shows
    // that the first free tore nothing down.
    EXPECT_EQ(cpgiStartInputStack(s, nullptr), 0);
    EXPECT_EQ(cpgiFreePipeline(), 0);
    // One start is left: the stack is still there.
    EXPECT_EQ(cpgiAbortStack(s), 0);
    // An aborted identifier can be used again at once.
    EXPECT_EQ(cpgiStartInputStack(s, nullptr), 0);
    EXPECT_EQ(cpgiStartDocument(id_of(5, 6, 0x86)), 0);
    EXPECT_EQ(cpgiFreePipeline(), 0);  // the last: the open stack and document go with it
    EXPECT_EQ(cpgiStartInputStack(s, nullptr), 257);
    // One free too many still returns 0, and the count stays at 0 instead of going below it.
    EXPECT_EQ(cpgiFreePipeline(), 0);
    EXPECT_EQ(convpipe::cpgi::pipeline().up, 0);
    cpCloseLogfile(1);
}

TEST(Identifiers, TextsAndUse) {
    Up up;
    const DocID d = id_of(0x01020304, 0x0a0b0c0d, 0x86);
    // Bytes 4 to 7 are printed as two 16-bit groups, low half first: 0x0a0b0c0d becomes 0c0d-0a0b
    // on a little-endian machine. The fill 0x86 makes up the rest.
    EXPECT_STREQ(convpipe::cpgi::id_text(d), "01020304-0c0d-0a0b-8686-868686868686");
    std::vector<const char*> texts;
    // The twenty pointers are collected before the first is compared, so twenty texts must be
    // valid side by side. With a single shared buffer they would all read as the last one,
    // 00000013.
    for (uint32_t i = 0; i < 20; ++i) texts.push_back(convpipe::cpgi::id_text(id_of(i, 0, 0)));
    for (uint32_t i = 0; i < 20; ++i)
        EXPECT_EQ(std::string(texts[i]), convpipe::cpgi::printed("%08x-0000-0000-0000-000000000000", i));
    ASSERT_EQ(cpgiStartDocument(d), 0);
    // An identifier names one open document at a time: a second start is refused, and so is a
    // second abort.
    EXPECT_EQ(cpgiStartDocument(d), 257);
    EXPECT_NE(convpipe::cpgi::find_doc(d), nullptr);
    EXPECT_EQ(cpgiAbortDocument(d), 0);
    EXPECT_EQ(cpgiAbortDocument(d), 257);
}

TEST(Renditions, CodesAndPageRenditions) {
    Up up;
    const DocID d = id_of(1, 1, 0x86);
    ASSERT_EQ(cpgiStartDocument(d), 0);
    const std::string out = (up.dir.path() / "out.tif").string();
    // Passes on the arguments that matter to this test and sets the others to 0.
    auto add = [&](int32_t id, int32_t mode, const char* name, int32_t rotation, int32_t depth) {
        return cpgiAddRendition(d, id, mode, name, 0, 0, 0, rotation, 0, 0, 0, depth, 0, 0, 0, 0, 0);
    };
    ASSERT_EQ(add(1, 0, out.c_str(), 3, 0), 0);
    const CpgiDocMap* map = convpipe::cpgi::find_doc(d);
    ASSERT_NE(map, nullptr);
    ASSERT_NE(map->renditions, nullptr);
    // The 3 given above counts quarter turns and is stored in degrees, 3 * 90 = 270. A value such
    // as 45 is refused.
    EXPECT_EQ(map->renditions->rendition->rotation, 270);
    EXPECT_EQ(add(2, 0, out.c_str(), 45, 0), 257);
    EXPECT_EQ(add(2, 0, out.c_str(), 0, 16), 257);
    EXPECT_EQ(add(2, 0, reinterpret_cast<const char*>(5), 0, 0), 257);  // not a name: no "outfile.tfx"
    EXPECT_FALSE(fs::exists("outfile.tfx"));
    EXPECT_EQ(add(3, 1, (up.dir.path() / "p1.tif").c_str(), 0, 0), 0);
    // Page rendition 3 is not completed yet, and a document takes one open page rendition at a
    // time. The same call succeeds once 3 is complete, so the refusal does not use up the number
    // 4.
    EXPECT_EQ(add(4, 1, (up.dir.path() / "p2.tif").c_str(), 0, 0), 257);
    EXPECT_EQ(cpgiCompleteRendition(d, 3), 0);
    EXPECT_EQ(cpgiCompleteRendition(d, 3), 0);  // a warning
    EXPECT_EQ(add(4, 1, (up.dir.path() / "p2.tif").c_str(), 0, 0), 0);
    EXPECT_EQ(add(-1, 1, (up.dir.path() / "p3.tif").c_str(), 0, 0), 257);
    // An unknown rendition of a known document is an error, whereas a document that is unknown
    // altogether gives just a warning.
    EXPECT_EQ(cpgiCompleteRendition(d, 99), 257);
    EXPECT_EQ(cpgiCompleteRendition(id_of(9, 9, 9), 1), 0);  // the document is gone: a warning
    EXPECT_EQ(cpgiAbortDocument(d), 0);
}

TEST(Pages, BindingAndRelease) {
    Up up;
    const StackID s = id_of(7, 7, 0x48);
    ASSERT_EQ(cpgiStartInputStack(s, nullptr), 0);
    const std::string f = g4_file().string();
    int32_t count = 0;
    ASSERT_EQ(cpgiGetPageCount(s, f.c_str(), &count), 0);
    EXPECT_EQ(count, 2);
    int32_t info = -1;
    // Page offsets count from 0, so 2 lies behind the last page of this file. The call itself
    // succeeds and reports the end through info, which callers therefore have to check as well.
    EXPECT_EQ(cpgiGetPage(s, 10, f.c_str(), 2, &info), 0);
    EXPECT_EQ(info, 1);
    CpgiPageInfo pi{};
    // The call fails but still fills in status and format, which is why both are checked after a
    // 257.
    EXPECT_EQ(cpgiGetPageInfo(s, 10, &pi), 257);  // nothing was bound
    EXPECT_EQ(pi.status, 2);
    EXPECT_EQ(pi.format, 9);
    ASSERT_EQ(cpgiGetPage(s, 1, f.c_str(), 0, &info), 0);
    EXPECT_EQ(info, 0);
    // Binding the same number to the same page again is accepted; binding it to another page of
    // the file is not.
    EXPECT_EQ(cpgiGetPage(s, 1, f.c_str(), 0, &info), 0);
    EXPECT_EQ(cpgiGetPage(s, 1, f.c_str(), 1, &info), 257);
    ASSERT_EQ(cpgiGetPageInfo(s, 1, &pi), 0);
    EXPECT_EQ(pi.status, 0);
    EXPECT_EQ(pi.width, 1700);
    EXPECT_EQ(pi.height, 2200);
    EXPECT_EQ(pi.bitsPerSample, 1);
    EXPECT_EQ(pi.xResolution, 200);
    // Rows: a buffer one byte short is refused before anything is written.
    const size_t row = 216, bytes = row * 2200;
    std::vector<unsigned char> buffer(bytes, 0xAA);
    // Rows are padded to 32 bits: (1700 + 31) / 32 * 4 = 216 bytes, so the page needs 216 * 2200 =
    // 475200. The 0xAA fill makes an early write visible.
    EXPECT_EQ(cpgiGetPageImage(s, 1, uint32_t(bytes - 1), &pi, buffer.data()), 257);
    EXPECT_EQ(buffer[0], 0xAA);
    ASSERT_EQ(cpgiGetPageImage(s, 1, uint32_t(bytes), &pi, buffer.data()), 0);
    // Bottom-up: the last row holds the black bar of the top rows, from pixel 100.
    EXPECT_EQ(buffer[(2200 - 150) * row + 20], 0xFF);
    EXPECT_EQ(buffer[(2200 - 150) * row + 200], 0x00);
    EXPECT_EQ(cpgiReleasePage(s, 42), 0);  // unbound: a warning
    EXPECT_EQ(cpgiReleasePage(s, 1), 0);
    EXPECT_EQ(cpgiGetPageInfo(s, 1, &pi), 257);
    ASSERT_EQ(cpgiGetPage(s, 2, f.c_str(), 1, &info), 0);
    // Releasing by file name also unbinds the page numbers bound from that file, here number 2.
    EXPECT_EQ(cpgiReleaseFile(s, f.c_str()), 0);
    EXPECT_EQ(cpgiGetPageInfo(s, 2, &pi), 257);
    EXPECT_EQ(cpgiAbortStack(s), 0);
    EXPECT_EQ(cpgiAbortStack(s), 257);
}

TEST(Log, CallSequenceTranscript) {
    Up up;
    const StackID s = id_of(0x11, 0x22, 0x48);
    const DocID d = id_of(0x33, 0x44, 0x86);
    const std::string st = convpipe::cpgi::id_text(s), dt = convpipe::cpgi::id_text(d);
    // Starting the pipeline has already written lines; this count lets the comparison begin at the
    // first call below.
    const size_t from = up.lines().size();
    ASSERT_EQ(cpgiStartDocument(d), 0);
    // The stack was never started, yet this is no error: a page that is not there counts as
    // released, and the log gets a warning.
    ASSERT_EQ(cpgiReleasePage(s, 3), 0);
    ASSERT_EQ(cpgiCompleteRendition(d, 5), 257);
    const std::vector<std::string> all = up.lines();
    const std::vector<std::string> got(all.begin() + long(from), all.end());
    // Function names are right-aligned to 22 characters, hence the differing indents. MARK stands
    // for a mark with any number.
    const std::vector<std::string> want = {
        "MARK",
        "     cpgiStartDocument(): Started cpgiStartDocument",
        "     cpgiStartDocument(): \tDocID = " + dt,
        "  cpgiPrintDocumentMap(): DOCID " + dt + ":",
        "     cpgiStartDocument(): Ended cpgiStartDocument",
        "MARK",
        "       cpgiReleasePage(): Started cpgiReleasePage",
        "       cpgiReleasePage(): \tStackID = " + st,
        "       cpgiReleasePage(): \tpageID = 3",
        "       cpgiReleasePage(): WARNING: There is no pageID 3 in stackID " + st + ".  Already released?",
        "MARK",
        " cpgiCompleteRendition(): Started cpgiCompleteRendition",
        " cpgiCompleteRendition(): \tDocID = " + dt,
        " cpgiCompleteRendition(): \trenditionID = 5",
        "ERROR 1 in cpgiCompleteRendition: Cannot find renditionID 5",
    };
    // Has to hold before the loop indexes got. It may be longer, because an error is followed by a
    // line with its ID and source position.
    ASSERT_GE(got.size(), want.size());
    // The marks count for the whole process: only their order is the call's.
    for (size_t i = 0; i < want.size(); ++i) {
        if (want[i] == "MARK")
            EXPECT_TRUE(std::regex_match(got[i], std::regex("MARK\\d+"))) << got[i];
        else
            EXPECT_EQ(got[i], want[i]) << i;
    }
    EXPECT_EQ(cpgiAbortDocument(d), 0);
}

TEST(Memory, PeakAndCallbacks) {
    Up up;
    uint32_t cur = 0, peak = 0;
    // Refused for the null pointer, which also leaves an error with ID 257 behind.
    EXPECT_EQ(cpgiGetPeak(nullptr, &peak, 0), 257);
    // This call asks for the reset but still reports the peak from before it.
    ASSERT_EQ(cpgiGetPeak(&cur, &peak, 1), 0);
    EXPECT_GE(peak, cur);
    ASSERT_EQ(cpgiGetPeak(&cur, &peak, 0), 0);
    EXPECT_EQ(cur, peak);  // the reset brought the peak down to the use
    void* out = nullptr;
    // Even a size of 0 yields a block, returned and stored through the pointer alike; it is one
    // block and is freed once.
    void* b = cpgiMallocCallback2(&out, 0);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(out, b);
    cpgiFreeCallback(b);
    // Here the caller supplies the buffer, unlike cpGetErrorMsg, which hands out a pointer to its
    // own.
    char text[1024];
    EXPECT_EQ(cpgiGetErrorMsg(257, text), 0);
}

}  // namespace
