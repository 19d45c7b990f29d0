// Every reader-to-writer chain of the sample pages through the chain runner with no
// options beyond the file names: each must run and write what an independent tool accepts
// and decodes to the source's pixels (chain_judge.py).
#include <gtest/gtest.h>

#include <string>

#include "testsupport.h"

namespace {

using testsupport::run;

struct Writer {
    const char* stage;   // the last stage of the chain
    const char* output;  // the file it writes
};
const Writer writers[] = {
    {"writetif -filename o.tif", "o.tif"},
    {"writetif -filename o.tif -lzw", "o.tif"},
    {"writejpg -filename o.jpg", "o.jpg"},
    {"writepdf -filename o.pdf", "o.pdf"},
    {"writeimage -filename o.tif", "o.tif"},
    {"writeimage -filename o.jpg", "o.jpg"},
    {"writeimage -filename o.pdf", "o.pdf"},
    {"writeimage -filename o.int", "o.int"},
};

struct Source {
    const char* file;
    const char* extra_stage;  // a writer only this page takes; null for none
};
const Source sources[] = {
    {"feyn.tif", "writetif -filename o.tif -ccitt 4"},  // bilevel, CCITT G4
    {"w91frag.jpg", nullptr},                           // 8-bit grey
    {"1555.007.jpg", nullptr},                          // 8-bit colour
};

void run_chain(const std::string& source, const std::string& stage, const std::string& output) {
    SCOPED_TRACE(source + " : " + stage);
    testsupport::TempDir dir;
    const std::string log = (dir / "stderr.txt").string();
    const int r = run("cd " + dir.path().string() + " && QE_DATA_PATH= " QERUN_PATH " readimage -filename " +
                      source + " : " + stage + " 2>" + log);
    const auto err = testsupport::read_file(log);
    ASSERT_EQ(r, 0) << std::string(err.begin(), err.end());
    std::string verdict;
    const std::string judge = (testsupport::source_dir() / "tests/tools/chain_judge.py").string();
    EXPECT_EQ(run(testsupport::python() + " " + judge + " " + source + " " + (dir / output).string() + " 2>&1",
                  &verdict),
              0)
        << verdict;
}

TEST(ReaderToWriterChains, EveryCorpusPageThroughEveryWriter) {
    IMGF_REQUIRE_CORPUS();
    for (const char* judge : {"tiffinfo", "djpeg", "qpdf", "pdfimages"}) IMGF_REQUIRE_JUDGE(judge);
    for (const Source& s : sources) {
        const std::string source = (testsupport::corpus_dir() / s.file).string();
        for (const Writer& w : writers) run_chain(source, w.stage, w.output);
        if (s.extra_stage != nullptr) run_chain(source, s.extra_stage, "o.tif");
    }
}

}  // namespace
