// The chain runner's program: standard input and output carry the images files would, in
// any chunking; standard input is only the last missing input of the first stage that
// needs one, and only when it is a file or a pipe; a link named after an operation runs it.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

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
