// Page placement and processing: where inserted pages stand, the counts of normal and
// appendix pages, the steps cpgiProcessPage runs, page renditions completed by the insert,
// and the form calls.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cp_fixtures.h"
#include "pipeline/cpgi.h"
#include "pipeline/cpgi_maps.h"
#include "qeng_engine.h"
#include "testsupport.h"

namespace {

namespace fs = siotest::fs;
using convpipe::cpgi::find_doc;

CpgiID id_of(uint32_t a, uint8_t fill) {
    CpgiID id;
    std::memset(id.bytes, fill, 16);
    std::memcpy(id.bytes, &a, 4);
    return id;
}

// Four pages: three with a bar at a different height, the last blank.
const fs::path& pages_file() {
    static testsupport::TempDir dir;
    static fs::path f;
    if (f.empty()) {
        f = dir.path() / "four.tif";
        std::string sh = "cd " + dir.path().string();
        for (int i = 0; i < 4; ++i) {
            const std::string bar = i < 3 ? " -fill black -draw 'rectangle 100," + std::to_string(200 + 300 * i) + " 1500," +
                                                std::to_string(300 + 300 * i) + "'"
                                          : "";
            sh += " && convert -size 1700x2200 xc:white" + bar +
                  " -monochrome -depth 1 -units PixelsPerInch -density 200 -compress Group4 p" + std::to_string(i) + ".tif";
        }
        sh += " && tiffcp p0.tif p1.tif p2.tif p3.tif four.tif";
        EXPECT_EQ(testsupport::run(sh), 0);
    }
    return f;
}

// A pipeline with a stack whose pages 1-4 are bound to the file's four pages, and a
// document with one document rendition (a multi-page TIFF).
struct Placing {
    testsupport::TempDir dir;
    const StackID s = id_of(1, 0x48);
    const DocID d = id_of(2, 0x86);
    fs::path out;
    Placing() {
        EXPECT_EQ(cpgiInitPipeline(nullptr, 0), 0);
        EXPECT_EQ(cpgiStartInputStack(s, nullptr), 0);
        for (int32_t p = 1; p <= 4; ++p) bind(p);
        EXPECT_EQ(cpgiStartDocument(d), 0);
        out = dir.path() / "doc.tif";
        EXPECT_EQ(cpgiAddRendition(d, 1, 0, out.c_str(), 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0), 0);
    }
    void bind(int32_t page) {
        int32_t info = -1;
        EXPECT_EQ(cpgiGetPage(s, page, pages_file().c_str(), page - 1, &info), 0);
        EXPECT_EQ(info, 0);
    }
    ~Placing() {
        while (convpipe::cpgi::pipeline().up > 0) cpgiFreePipeline();
        if (QEngineInit() != 1) ADD_FAILURE() << "the engine did not start again";
    }
    // The pageIDs of the document's page list, in order.
    std::vector<int32_t> order() const {
        std::vector<int32_t> ids;
        // A released page keeps its place, no longer named: -1.
        for (const CpgiPageRendition* p = find_doc(d)->pages; p != nullptr; p = p->next)
            ids.push_back(p->page != nullptr ? p->page->pageID : -1);
        return ids;
    }
    // The page heights of the bars in the output, top to bottom, as ImageMagick finds them.
    std::string written() const {
        std::string o;
        testsupport::run("identify -format '%w %h,' " + out.string() + " 2>/dev/null", &o);
        return o;
    }
};

TEST(Placement, EndBeginningAndAppendix) {
    Placing pl;
    for (int32_t p : {1, 2, 3}) ASSERT_EQ(cpgiInsertPage(pl.d, pl.s, p, 0, 0, CPGI_INSERT_END), 0) << p;
    const CpgiDocMap* m = find_doc(pl.d);
    EXPECT_EQ(m->normalPages, 3);
    EXPECT_EQ(pl.order(), (std::vector<int32_t>{1, 2, 3}));
    ASSERT_EQ(cpgiInsertPage(pl.d, pl.s, 4, 0, 0, CPGI_INSERT_APPENDIX), 0);
    EXPECT_EQ(m->normalPages, 3);
    EXPECT_EQ(m->appendixPages, 1);
    // Insert point 4 is no place: nothing is converted.
    EXPECT_EQ(cpgiInsertPage(pl.d, pl.s, 1, 0, 0, 4), 257);
    EXPECT_EQ(cpgiInsertPage(pl.d, pl.s, 99, 0, 0, CPGI_INSERT_END), 257);
    EXPECT_EQ(cpgiInsertPage(id_of(77, 0), pl.s, 1, 0, 0, CPGI_INSERT_END), 257);
    EXPECT_EQ(pl.order(), (std::vector<int32_t>{1, 2, 3, 4}));
    ASSERT_EQ(cpgiCompleteRendition(pl.d, 1), 0);
    EXPECT_EQ(pl.written(), "1700 2200,1700 2200,1700 2200,1700 2200,");
}

TEST(Placement, BeginningGoesBeforeThePages) {
    Placing pl;
    ASSERT_EQ(cpgiInsertPage(pl.d, pl.s, 1, 0, 0, CPGI_INSERT_END), 0);
    ASSERT_EQ(cpgiInsertPage(pl.d, pl.s, 2, 0, 0, CPGI_INSERT_END), 0);
    ASSERT_EQ(cpgiInsertPage(pl.d, pl.s, 3, 0, 0, CPGI_INSERT_BEGINNING), 0);
    EXPECT_EQ(find_doc(pl.d)->normalPages, 3);
    EXPECT_EQ(pl.order(), (std::vector<int32_t>{3, 1, 2}));
}

TEST(Placement, PageRenditionCompletesInsideTheInsert) {
    Placing pl;
    const fs::path p1 = pl.dir.path() / "page1.tif", p2 = pl.dir.path() / "page2.tif";
    ASSERT_EQ(cpgiAddRendition(pl.d, 10, 1, p1.c_str(), 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0), 0);
    ASSERT_EQ(cpgiInsertPage(pl.d, pl.s, 1, 0, 1, CPGI_INSERT_END), 0);
    // Completed: the next page rendition is taken at once, and the first file is finished.
    EXPECT_EQ(find_doc(pl.d)->activePageRendition, -1);
    ASSERT_EQ(cpgiAddRendition(pl.d, 11, 1, p2.c_str(), 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0), 0);
    ASSERT_EQ(cpgiConvertSinglePage(pl.d, pl.s, 2, 11), 0);
    ASSERT_EQ(cpgiCompleteRendition(pl.d, 11), 0);
    EXPECT_EQ(find_doc(pl.d)->normalPages, 0);  // page renditions place nothing in the document
    for (const fs::path& p : {p1, p2}) {
        // A file per page: the first page's is numbered.
        bool found = false;
        for (const auto& e : fs::directory_iterator(pl.dir.path()))
            if (e.path().filename().string().rfind(p.stem().string(), 0) == 0) found = true;
        EXPECT_TRUE(found) << p;
    }
}

TEST(Processing, InstructionsAndResults) {
    Placing pl;
    int32_t result = 99;
    // 0: converted, then released with page rendition mode 0.
    ASSERT_EQ(cpgiProcessPage(pl.d, pl.s, 1, 0, 0, nullptr, nullptr, &result, nullptr, nullptr), 0);
    EXPECT_EQ(result, 2);
    CpgiPageInfo info{};
    EXPECT_EQ(cpgiGetPageInfo(pl.s, 1, &info), 257);
    // 2 on a blank page: nothing converted, the page released.
    ASSERT_EQ(cpgiProcessPage(pl.d, pl.s, 4, 0, 2, nullptr, nullptr, &result, nullptr, nullptr), 0);
    EXPECT_EQ(result, 0);
    EXPECT_EQ(cpgiGetPageInfo(pl.s, 4, &info), 257);
    EXPECT_EQ(pl.order(), (std::vector<int32_t>{-1}));
    // 2 on a page with marks: converted.
    ASSERT_EQ(cpgiProcessPage(pl.d, pl.s, 2, 0, 2, nullptr, nullptr, &result, nullptr, nullptr), 0);
    EXPECT_EQ(result, 2);
    // 1 with every form pointer: the form test answers unsupported, nothing else runs.
    uint8_t glyphs[8] = {1, 2, 3, 200, 5, 6, 7, 8};
    uint8_t* glyph_data = glyphs;
    int32_t bytes = -1, bad = -1, mark = 0;
    EXPECT_EQ(cpgiProcessPage(pl.d, pl.s, 3, 0, 1, &glyph_data, &bytes, &result, &bad, &mark) & 0xFF, 3);
    EXPECT_EQ(result, -1);
    EXPECT_EQ(bytes, 0);
    EXPECT_EQ(bad, 0);
    // Without glyph data the form test is skipped and the page converted.
    ASSERT_EQ(cpgiProcessPage(pl.d, pl.s, 3, 0, 1, nullptr, &bytes, &result, &bad, &mark), 0);
    EXPECT_EQ(result, 2);
    EXPECT_EQ(pl.order(), (std::vector<int32_t>{-1, -1, -1}));
    EXPECT_EQ(find_doc(pl.d)->normalPages, 3);
    EXPECT_EQ(cpgiProcessPage(pl.d, pl.s, 3, 0, 0, nullptr, nullptr, nullptr, nullptr, nullptr), 257);
    ASSERT_EQ(cpgiCompleteRendition(pl.d, 1), 0);
    EXPECT_EQ(pl.written(), "1700 2200,1700 2200,1700 2200,");
}

TEST(Forms, ProcessAndRelease) {
    Placing pl;
    const uint8_t instructions[4] = {'<', 0, '>', 0};
    void* results = nullptr;
    int32_t length = -1;
    EXPECT_EQ(cpgiFormProcess(pl.d, pl.s, 1, instructions, 4, &results, &length, 1), 3);
    EXPECT_EQ(length, 0);
    // A null results pointer is refused, not read.
    EXPECT_EQ(cpgiFormProcess(pl.d, pl.s, 1, instructions, 4, nullptr, &length, 0), 257);
    EXPECT_EQ(cpgiFormProcess(pl.d, pl.s, 1, nullptr, 4, &results, &length, 0), 257);
    EXPECT_EQ(cpgiReleaseFormResults(pl.s, 1), 0);
    EXPECT_EQ(cpgiReleaseFormResults(pl.s, 42), 257);
}

}  // namespace
