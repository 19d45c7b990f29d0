// A file writer that fails leaves nothing that looks finished: the file it created is
// removed, a file that was there before (one it appends to, a device) is kept, and the
// failure reaches the caller (the chain runner exits 1). Failures are forced in the middle:
// an option refused after the file was opened, a disk that fills (a file-size cap, as a
// full disk gives EFBIG/ENOSPC mid-write) and /dev/full.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "testsupport.h"

namespace {

namespace fs = std::filesystem;
using testsupport::run;

class WriterFailure : public ::testing::Test {
protected:
    void SetUp() override {
        // Noise does not compress: every writer's output passes the cap by far.
        const std::string make =
            "import sys, numpy as np; sys.path.insert(0, '" + (testsupport::source_dir() / "tests/support").string() +
            "'); import intfile as f; r = np.random.default_rng(7); d = '" + dir_.path().string() + "/'\n"
            "f.write_file(d + 'rgb.int', f.Image(600, 600, (3, 0, 0), (8,), 'pixel', 'rgbLinear', "
            "r.integers(0, 256, 600 * 600 * 3, dtype=np.uint8).tobytes()))\n"
            "f.write_file(d + 'bw.int', f.Image(1728, 1200, (1, 0, 0), (1,), 'scanline', 'grayLinear', "
            "r.integers(0, 256, 216 * 1200, dtype=np.uint8).tobytes()))\n"
            "f.write_file(d + 'grey.int', f.Image(37, 23, (1, 0, 0), (8,), 'scanline', 'grayLinear', "
            "r.integers(0, 256, 37 * 23, dtype=np.uint8).tobytes()))\n";
        testsupport::write_file(dir_ / "make.py", std::vector<unsigned char>(make.begin(), make.end()));
        ASSERT_EQ(run(testsupport::python() + " " + (dir_ / "make.py").string()), 0);
    }
    // Runs qerun in the test's folder; cap_kib > 0 limits the size of any file it writes.
    int qerun(const std::string& args, int cap_kib, std::string* err) const {
        const std::string log = (dir_ / "stderr.txt").string();
        std::string cmd = "cd " + dir_.path().string() + " && (";
        // Ignored, SIGXFSZ turns a write past the cap into a failed write, as a full disk does.
        if (cap_kib > 0) cmd += "trap '' XFSZ; ulimit -f " + std::to_string(cap_kib) + "; ";
        cmd += "QE_DATA_PATH= " QERUN_PATH " " + args + ") 2>" + log;
        const int r = run(cmd);
        const auto bytes = testsupport::read_file(log);
        err->assign(bytes.begin(), bytes.end());
        return r;
    }
    fs::path at(const std::string& name) const { return dir_ / name; }
    testsupport::TempDir dir_;
};

struct FailureCase {
    const char* what;
    const char* chain;   // run in the folder; writes "out.*"
    const char* output;
    int cap_kib;         // 0: no cap
};
const FailureCase failure_cases[] = {
    {"TIFF, disk full", "readint -filename rgb.int : writetif -filename out.tif", "out.tif", 64},
    {"TIFF, fill order refused after the header", "readint -filename grey.int : writetif -filename out.tif -fillorder sideways", "out.tif", 0},
    {"JPEG, disk full", "readint -filename rgb.int : writejpg -filename out.jpg -quality 100", "out.jpg", 64},
    {"JPEG, tables refused after the markers", "readint -filename grey.int : writejpg -filename out.jpg -loadQ /nonexistent-qerun/q.txt", "out.jpg", 0},
    {"PDF, disk full", "readint -filename rgb.int : writepdf -filename out.pdf", "out.pdf", 64},
    {"PDF, CCITT refused for 8 bits", "readint -filename grey.int : writepdf -filename out.pdf -ccitt 4", "out.pdf", 0},
    {"PDF, Flate refused for 1 bit", "readint -filename bw.int : writepdf -filename out.pdf -flate", "out.pdf", 0},
    {"internal, disk full", "readint -filename rgb.int : writeint -filename out.int", "out.int", 64},
    {"layered TIFF, disk full", "readint -filename bw.int : writetifql -filename out.tif -profile 2 -resolution 204 196", "out.tif", 64},
};

TEST_F(WriterFailure, CreatedFileIsRemovedAndTheChainFails) {
    for (const FailureCase& c : failure_cases) {
        SCOPED_TRACE(c.what);
        std::string err;
        EXPECT_EQ(qerun(c.chain, c.cap_kib, &err), 1) << err;
        EXPECT_FALSE(err.empty());
        EXPECT_FALSE(fs::exists(at(c.output))) << "left behind, " << err;
        fs::remove(at(c.output));
    }
}

// The writers succeed on the same inputs without the fault, so the faults above are what
// failed them.
TEST_F(WriterFailure, SameChainsWithoutTheFaultWrite) {
    const char* const chains[] = {
        "readint -filename rgb.int : writetif -filename out.tif",
        "readint -filename rgb.int : writejpg -filename out.jpg -quality 100",
        "readint -filename rgb.int : writepdf -filename out.pdf",
        "readint -filename rgb.int : writeint -filename out.int",
        "readint -filename bw.int : writetifql -filename out.tif -profile 2 -resolution 204 196",
    };
    for (const char* chain : chains) {
        SCOPED_TRACE(chain);
        std::string err;
        EXPECT_EQ(qerun(chain, 0, &err), 0) << err;
        const std::string out = std::string(chain).substr(std::string(chain).find("out."), 7);
        EXPECT_GT(fs::exists(at(out)) ? fs::file_size(at(out)) : 0, std::uintmax_t{64 * 1024}) << out;
        fs::remove(at(out));
    }
}

// A file the writer did not make stays: a device it cannot fill, and a document it was to
// append to, whose bytes are those it had.
TEST_F(WriterFailure, FilesTheWriterDidNotMakeStay) {
    std::string err;
    for (const char* writer : {"writetif", "writejpg", "writepdf", "writeint"}) {
        SCOPED_TRACE(writer);
        EXPECT_EQ(qerun(std::string("readint -filename rgb.int : ") + writer + " -filename /dev/full", 0, &err), 1) << err;
        EXPECT_TRUE(fs::is_character_file("/dev/full"));
    }

    IMGF_REQUIRE_JUDGE("qpdf");
    ASSERT_EQ(qerun("readint -filename grey.int : writepdf -filename kept.pdf", 0, &err), 0) << err;
    const auto before = testsupport::read_file(at("kept.pdf"));
    EXPECT_EQ(qerun("readint -filename grey.int : writepdf -filename kept.pdf -append -ccitt 4", 0, &err), 1) << err;
    // The library puts the line end an update section starts on when it opens the file for
    // appending; the document's own bytes stay as they were.
    auto after = testsupport::read_file(at("kept.pdf"));
    if (after.size() == before.size() + 1 && after.back() == '\n') after.pop_back();
    EXPECT_EQ(after, before);
    EXPECT_EQ(run("qpdf --check " + at("kept.pdf").string() + " >/dev/null"), 0);

    IMGF_REQUIRE_JUDGE("tiffinfo");
    ASSERT_EQ(qerun("readint -filename grey.int : writetif -filename kept.tif", 0, &err), 0) << err;
    EXPECT_EQ(qerun("readint -filename grey.int : writetif -filename kept.tif -append -fillorder sideways", 0, &err), 1)
        << err;
    ASSERT_TRUE(fs::exists(at("kept.tif")));
    std::string info;
    EXPECT_EQ(run("tiffinfo -D " + at("kept.tif").string() + " 2>&1", &info), 0) << info;
}

}  // namespace
