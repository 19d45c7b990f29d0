// The chain runner's program: standard input and output carry the images files would, in
// any chunking; standard input is only the last missing input of the first stage that
// needs one, and only when it is a file or a pipe; a link named after an operation runs it;
// a run that exits 0 has written its output file.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "testsupport.h"

namespace {

namespace fs = std::filesystem;
using testsupport::run;

class QERunProgram : public ::testing::Test {
protected:
    void SetUp() override {
        const std::string model = (testsupport::source_dir() / "tests/imgforge/flow/qerun_model.py").string();
        ASSERT_EQ(run(testsupport::python() + " " + model + " make " + dir_.path().string()), 0);
    }
    std::string at(const std::string& name) const { return (dir_.path() / name).string(); }
    // Runs the program in the test's folder (QE_DATA_PATH empty: the built-in operations).
    int qerun(const std::string& args, std::string* err = nullptr, const std::string& program = QERUN_PATH) const {
        const std::string log = at("stderr.txt");
        const int r = run("cd " + dir_.path().string() + " && QE_DATA_PATH= " + program + " " + args + " 2>" + log);
        if (err != nullptr) {
            const auto bytes = testsupport::read_file(log);
            err->assign(bytes.begin(), bytes.end());
        }
        return r;
    }
    testsupport::TempDir dir_;
};

TEST_F(QERunProgram, StandardStreamsCarryWhatFilesDo) {
    ASSERT_EQ(qerun("convert -to 16 -infile g12.int -outfile files.int"), 0);
    const auto want = testsupport::read_file(at("files.int"));
    ASSERT_FALSE(want.empty());
    // Chunkings are the in-process tests' business; here the streams in two of them.
    for (const char* lines : {"", "-chunklines 1 6"}) {
        SCOPED_TRACE(lines);
        std::string err;
        ASSERT_EQ(qerun(std::string("convert -to 16 ") + lines + " < g12.int > streams.int", &err), 0) << err;
        EXPECT_EQ(testsupport::read_file(at("streams.int")), want);
    }
    std::string err;
    ASSERT_EQ(qerun("convert -to 16 -chunklines 3 < g12.int | cat > piped.int", &err), 0) << err;
    EXPECT_EQ(testsupport::read_file(at("piped.int")), want);
}

TEST_F(QERunProgram, StandardInputIsTheLastMissingInput) {
    ASSERT_EQ(qerun("math -operator max -infile g8.int g8b.int -outfile files.int"), 0);
    ASSERT_EQ(qerun("math -operator max -infile g8.int -outfile stdin.int < g8b.int"), 0);
    EXPECT_EQ(testsupport::read_file(at("stdin.int")), testsupport::read_file(at("files.int")));
    // The first stage has all it needs; the second takes standard input as its second image.
    ASSERT_EQ(qerun("convert -to 8 -infile g8.int : math -operator max -outfile later.int < g8b.int"), 0);
    EXPECT_EQ(testsupport::read_file(at("later.int")), testsupport::read_file(at("files.int")));
    // A device is neither a file nor a pipe.
    std::string err;
    EXPECT_NE(qerun("convert -to 8 -outfile x.int < /dev/null", &err), 0);
    EXPECT_NE(err.find("QE-04: convert: Not enough input images.  Needs 1\n"), std::string::npos) << err;
}

// The chains the program once ended early, exiting 0 with no file: each now exits 0 with a
// file identify reads at the size the operation promises, or non-zero with its reason.
TEST_F(QERunProgram, SuccessMeansTheOutputFileIsThere) {
    IMGF_REQUIRE_JUDGE("convert");
    IMGF_REQUIRE_JUDGE("identify");
    const fs::path corpus = testsupport::source_dir().parent_path() / "shared" / "corpus" / "1555.007.jpg";
    ASSERT_EQ(run("convert -size 283x442 gradient:red-blue " + at("colour.jpg")), 0);
    struct Case {
        std::string page, op, size;
    };
    std::vector<Case> cases = {
        {"colour.jpg", "rotate -fangle 3", "305x455"},        {"colour.jpg", "rotate -fangle 3 -incore", "305x455"},
        {"colour.jpg", "rotatebase", "442x283"},              {"colour.jpg", "spice", "283x442"},
    };
    if (fs::exists(corpus))
        for (const char* op : {"pyramid", "spice", "spot"}) cases.push_back({corpus.string(), op, "944x1472"});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.page + " : " + c.op);
        fs::remove(at("out.tif"));
        std::string err;
        ASSERT_EQ(qerun("readimage -filename " + c.page + " : " + c.op + " : writetif -filename out.tif", &err), 0) << err;
        std::string seen;
        ASSERT_EQ(run("identify -format '%wx%h' " + at("out.tif"), &seen), 0) << "exit 0 without the file";
        EXPECT_EQ(seen, c.size);
    }
}

TEST_F(QERunProgram, LinkNamedAfterAnOperationRunsIt) {
    fs::create_symlink(QERUN_PATH, dir_.path() / "qeconvert");
    ASSERT_EQ(qerun("convert -to 16 -infile g12.int -outfile files.int"), 0);
    std::string err;
    ASSERT_EQ(qerun("-to 16 -infile g12.int -outfile link.int", &err, at("qeconvert")), 0) << err;
    EXPECT_EQ(testsupport::read_file(at("link.int")), testsupport::read_file(at("files.int")));

    EXPECT_NE(qerun("", &err), 0);
    EXPECT_EQ(err.rfind("Try:  qerun funcName -help\nwhere funcName is one of the following:\n", 0), 0u) << err;
    EXPECT_NE(err.find("\tqerun\n"), std::string::npos);
}

}  // namespace
