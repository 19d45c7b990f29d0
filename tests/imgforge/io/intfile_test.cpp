// readint and writeint against the independent Python model of the internal file
// (tests/support/intfile.py): the 512 x 512 grey example byte for byte, a table of layouts
// read and written back, big-endian and 2.0 files, the directory form and its name sets;
// then chunking, "noheader:", "pass:" and cut files.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "io_runner.h"
#include "core/memory.h"
#include "qeng_color.h"

namespace {

using namespace iotest;
namespace fs = std::filesystem;

// The Python model writes its fixtures into a new folder for every test, so a test may cut or
// delete them without affecting the next.
class IntFile : public optest::EngineTest {
protected:
    void SetUp() override {
        optest::EngineTest::SetUp();
        // A failure here stops the test before its body, which would otherwise run against an
        // empty folder and report misleading errors.
        ASSERT_EQ(testsupport::run(model() + " fixtures " + dir_.path().string()), 0);
    }
    fs::path at(const std::string& name) const { return dir_ / name; }
    // Reads the model's list of fixtures, one case a line, split at white space. The first word is
    // the kind (file, dir or baddir), the second the name, and for dir the rest is the expected
    // description. Blank lines are dropped, so each case has at least one word.
    std::vector<std::vector<std::string>> cases() const {
        std::vector<std::vector<std::string>> out;
        std::ifstream in(dir_ / "cases.txt");
        for (std::string line; std::getline(in, line);) {
            std::istringstream words(line);
            std::vector<std::string> c;
            for (std::string x; words >> x;) c.push_back(x);
            if (!c.empty()) out.push_back(c);
        }
        return out;
    }
    testsupport::TempDir dir_;
};

// Drives writeint by hand with the raw pixels and compares the result with the model's file. The
// input comes in pieces of 100 lines, so the bytes written must not depend on how the image was
// divided.
TEST_F(IntFile, GreyExampleIsWrittenAsTheModelWritesIt) {
    const Bytes raw = testsupport::read_file(at("example.raw"));
    ASSERT_EQ(raw.size(), 512u * 512u);
    auto h = optest::raster(8, 1, 512, 512);
    h.photometry = QENG_COLOR_GRAY_LINEAR;
    // The header list ends with a null pointer, and the argument list below ends with
    // QENG_ARGV_END.
    QEngHeaderStruct* list[2] = {optest::hs(h), nullptr};
    const std::string out = (dir_ / "ours.int").string();
    Words args = entry("filename:s", {out.c_str()}) + entry("input:h", {list});
    args.push_back(QENG_ARGV_END);
    QEngState* st = nullptr;
    ASSERT_EQ(QEngCallInitByName("writeint", args.data(), &st), 1) << message_of(st);
    for (int row = 0; row < 512; row += 100) {
        // Five pieces of 100 lines leave 12 for the last, so the final call must pass the smaller
        // count or it would read beyond the image.
        const int lines = std::min(100, 512 - row);
        ASSERT_EQ(QEngProcessSI(st, const_cast<unsigned char*>(raw.data()) + row * 512, lines * 512, lines), 1);
    }
    // The engine is ended before the file is read, so the comparison sees the finished output.
    ASSERT_EQ(QEngCallEnd(st), 1);
    const Bytes ours = testsupport::read_file(out);
    const Bytes want = testsupport::read_file(at("example.int"));
    EXPECT_EQ(ours, want);
    // The text the format shows: 20 lines, the binary field's four zero bytes, the end mark.
    const std::string text(want.begin(), want.end() - 262144);
    // The length 26 is given because the text holds zero bytes; without it the string would stop
    // at the first one. It is 8 for "binary: ", 4 zeros, a line end and 13 for the version line.
    // The searched text is the file without its last 512 x 512 = 262144 data bytes.
    EXPECT_NE(text.find(std::string("binary: \0\0\0\0\nversion: 2.1\n", 26)), std::string::npos);
    EXPECT_EQ(text.substr(text.size() - 7), "[End]\x0c\n");
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 20);
}

// Copies each layout through readint and writeint and compares with the model's own rewriting in
// the .want file, not with the input, since the writer may lay the file out differently.
TEST_F(IntFile, EveryLayoutReadsAndWritesBackAsTheModelSays) {
    int files = 0;
    for (const auto& c : cases()) {
        if (c[0] != "file" || c.size() < 2) continue;
        ++files;
        // Each file is copied line by line and again with linesin 0, which gives chunks of 32
        // lines. Both must give the same bytes.
        for (int lines : {1, 0}) {
            SCOPED_TRACE(c[1] + ", linesin " + std::to_string(lines));
            const std::string in = at(c[1] + ".int").string(), out = at(c[1] + ".out").string();
            const CopyResult r = copy_all("readint", entry("filename:s", {in.c_str()}) + entry("linesin:i", {&lines}),
                                          "writeint", entry("filename:s", {out.c_str()}));
            ASSERT_EQ(r.writer_init, 1) << r.message;
            ASSERT_EQ(r.process, 1) << r.message;
            EXPECT_EQ(testsupport::read_file(out), testsupport::read_file(at(c[1] + ".want")));
        }
    }
    // Without this count an empty or shortened case list would pass, as the loop would simply have
    // less to check.
    EXPECT_EQ(files, 13);
    const std::string mapped = at("v20_buildmap.int").string();
    EXPECT_EQ(read_all("readint", entry("filename:s", {mapped.c_str()})).header.photometry, 0);
}

// Copies each directory into a single file and lets the model describe that file. Cases of kind
// baddir must already fail at init; the other kinds are skipped.
TEST_F(IntFile, DirectoriesReadAsTheModelReadsThem) {
    int dirs = 0;
    for (const auto& c : cases()) {
        if (c.size() < 2) continue;
        const std::string path = at(c[1]).string();
        SCOPED_TRACE(c[1]);
        if (c[0] == "dir") {
            ++dirs;
            std::string want;
            // Puts the words from the third on back together with single spaces, none before the
            // first, to match the form that describe returns.
            for (std::size_t k = 2; k < c.size(); ++k) want += (k > 2 ? " " : "") + c[k];
            for (int lines : {1, 3}) {
                const std::string out = at(c[1] + ".out.int").string();
                const CopyResult r = copy_all("readint", entry("dir:s", {path.c_str()}) + entry("linesin:i", {&lines}),
                                              "writeint", entry("filename:s", {out.c_str()}));
                ASSERT_EQ(r.writer_init, 1) << r.message;
                ASSERT_EQ(r.process, 1) << r.message;
                EXPECT_EQ(describe(out), want);
            }
        } else if (c[0] == "baddir") {
            const ReadResult r = read_all("readint", entry("dir:s", {path.c_str()}));
            EXPECT_EQ(r.init, -1);
            // Two faults are covered: bad_37 has too many separations, and every other baddir case
            // names a separation file "../x", which would lead out of the directory.
            EXPECT_EQ(r.message, c[1] == "bad_37" ? "QE-04: Image has too many separations"
                                                  : "QE-05: Separation file name is not a plain file name: ../x");
        }
    }
    EXPECT_EQ(dirs, 7);
}

// Goes from directory to directory, then from directory to file, with the same description
// expected at each stage.
TEST_F(IntFile, CmykDirectoryIsWrittenPartByPartAndReadsBackWithOrWithoutHeader) {
    const std::string src = at("d_cmyk_header").string();
    const std::string written = at("written").string();
    const CopyResult r = copy_all("readint", entry("dir:s", {src.c_str()}), "writeint",
                                  entry("dir:s", {written.c_str()}));
    ASSERT_EQ(r.process, 1) << r.message;
    for (const char* f : {"c.int", "m.int", "y.int", "k.int", "header"})
        EXPECT_TRUE(fs::exists(at("written") / f)) << f;
    const std::string want = describe(src);
    EXPECT_EQ(describe(written), want);
    // With the header file gone, the four separation files and their names have to be enough. The
    // copy back into one file below is also made without it.
    fs::remove(at("written") / "header");
    EXPECT_EQ(describe(written), want);
    const std::string out = at("back.int").string();
    const CopyResult back = copy_all("readint", entry("dir:s", {written.c_str()}), "writeint",
                                     entry("filename:s", {out.c_str()}));
    ASSERT_EQ(back.process, 1) << back.message;
    EXPECT_EQ(describe(out), want);
}

// A 100-line 8-bit file of 3 pixels, written by the model's rules.
Bytes small_file(int scanlines = 100) {
    // The four zero bytes are added as a counted string, since in a plain literal they would end
    // the text. A line has 3 pixels but takes 4 bytes, so 100 lines make 400 bytes of data, the
    // fourth byte of each line being padding.
    std::string h = std::string("[ID]\nformat: internal\nbinary: ") + std::string(4, '\0') +
                    "\nversion: 2.1\narchitecture: type 2\n\n[Raster]\npixels: 3\nscanlines: " +
                    std::to_string(scanlines) +
                    "\n\n[Encoding]\nimageParts: 1 0 0\nbytes/sl: 4\nbits/sample: 8\ninterleave: "
                    "scanline\n\n[Photometry]\nname: grayLinear\n\n[End]\x0c\n";
    Bytes b(h.begin(), h.end());
    // The value wraps at 256, for example i = 37 gives 259, stored as 3. Padding bytes get values
    // too, so a copy that clears or drops them is noticed.
    for (int i = 0; i < scanlines * 4; ++i) b.push_back(static_cast<unsigned char>(i * 7));
    return b;
}

std::vector<int> line_counts(const ReadResult& r) {
    std::vector<int> out;
    for (const Chunk& c : r.chunks) out.push_back(c.lines);
    return out;
}

// Takes one small file through the reader's and writer's options and then through its failures.
// The later parts use the same small.int, which is only read, never changed.
TEST_F(IntFile, ChunkingNoHeaderPassAndCutFiles) {
    const fs::path file = at("small.int");
    testsupport::write_file(file, small_file());
    const std::string name = file.string();
    // The entries are given addresses, so the numbers need names that last as long as the table.
    const int zero = 0, one = 1, two = 2, three = 3;
    std::vector<int> sized_1_2_3 = {1, 2};
    // The last size given is repeated until the data runs out: after 1 and 2 lines come 32 chunks
    // of 3, and the one line left makes a short last chunk.
    sized_1_2_3.insert(sized_1_2_3.end(), 32, 3);
    sized_1_2_3.push_back(1);
    struct Case {
        const char* what;
        Words args;
        std::vector<int> lines;
        const char* message;
    };
    const std::vector<Case> table = {
        {"linesin 0 is 32", entry("linesin:i", {&zero}), {32, 32, 32, 4}, nullptr},
        // 1 + 2 + 32 x 3 + 1 = 100 lines.
        {"chunksizes 1 2 3", entry("chunksizes:#i", {&one, &two, &three}), sized_1_2_3, nullptr},
        {"both", entry("linesin:i", {&one}) + entry("chunksizes:#i", {&one}), {},
         "QE-02: QEngReadInt: Please specify only linesin OR chunksizes."},
    };
    for (const Case& c : table) {
        SCOPED_TRACE(c.what);
        const ReadResult r = read_all("readint", entry("filename:s", {name.c_str()}) + c.args);
        if (c.message != nullptr) {
            // Giving both options is refused at init, so there are no chunks to check and the loop
            // moves on.
            EXPECT_EQ(r.init, -1);
            EXPECT_EQ(r.message, c.message);
            continue;
        }
        ASSERT_EQ(r.init, 1) << r.message;
        EXPECT_EQ(line_counts(r), c.lines);
        const Bytes whole = small_file();
        // The reader must return the 400 data bytes in order, padding included, however they were
        // divided into chunks.
        EXPECT_EQ(r.bytes, Bytes(whole.end() - 400, whole.end()));
    }

    // "noheader:" leaves only the data, which no reader takes for a file.
    const std::string bare = at("bare.int").string();
    ASSERT_EQ(copy_all("readint", entry("filename:s", {name.c_str()}), "writeint",
                       entry("filename:s", {bare.c_str()}) + entry("noheader:", {})).process, 1);
    // 100 lines of 4 bytes are left, and nothing in them says how wide the image is.
    EXPECT_EQ(testsupport::read_file(bare).size(), 400u);
    const ReadResult none = read_all("readint", entry("filename:s", {bare.c_str()}));
    EXPECT_EQ(none.init, -1);
    EXPECT_EQ(none.message, "QE-08: Unable to read the internal header");

    // A file cut anywhere in its data fails instead of ending early; cut in its header it
    // has no header.
    const Bytes whole = small_file();
    // The cuts take one byte, one whole line, half the data and all the data; the last keeps only
    // 40 bytes, which ends inside the header. Losing exactly one line matters, as every line left
    // is complete and only the scanline count shows the loss.
    for (std::size_t keep : {whole.size() - 1, whole.size() - 4, whole.size() - 200, whole.size() - 400,
                             std::size_t{40}}) {
        SCOPED_TRACE("cut to " + std::to_string(keep));
        const fs::path cut = at("cut.int");
        testsupport::write_file(cut, Bytes(whole.begin(), whole.begin() + static_cast<long>(keep)));
        const ReadResult r = read_all("readint", entry("filename:s", {cut.string().c_str()}));
        if (keep == 40) {
            EXPECT_EQ(r.message, "QE-08: Unable to read the internal header");
        } else {
            // The header is whole in these files, so init succeeds and the shortage is only found
            // while processing.
            ASSERT_EQ(r.init, 1);
            EXPECT_EQ(r.process, 0);
            EXPECT_EQ(r.message, "QE-04: Expected more input than was received");
        }
    }

    // The same file through an open descriptor, and written through one.
    const int fd = ::open(name.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    // The reader takes its descriptor as "fid:" and the writer as "fd:". In both cases the test
    // opened the descriptor and closes it itself.
    const ReadResult by_fid = read_all("readint", entry("fid:i", {&fd}));
    ::close(fd);
    ASSERT_EQ(by_fid.init, 1) << by_fid.message;
    EXPECT_EQ(by_fid.bytes.size(), 400u);
    const std::string copy = at("by_fd.int").string();
    const int out_fd = ::open(copy.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(out_fd, 0);
    EXPECT_EQ(copy_all("readint", entry("filename:s", {name.c_str()}), "writeint", entry("fd:i", {&out_fd})).process, 1);
    ::close(out_fd);
    // Read after the descriptor is closed; the copy must equal the original in full, header
    // included.
    EXPECT_EQ(testsupport::read_file(copy), small_file());

    // A path that names a file is no directory.
    const ReadResult notdir = read_all("readint", entry("dir:s", {name.c_str()}));
    // A file in place of a directory and a path that does not exist have different messages.
    EXPECT_EQ(notdir.message, "QE-05: Not a directory: " + name);
    const std::string missing = at("missing").string();
    EXPECT_EQ(read_all("readint", entry("dir:s", {missing.c_str()})).message, "QE-05: Directory does not exist");
}

// Runs reader and writer side by side by hand, because the check is on the chunks between them as
// well as on the file. With "pass:" the writer must hand on what it was given while still writing
// its file.
TEST_F(IntFile, PassHandsOnTheSameHeaderAndChunks) {
    const fs::path file = at("small.int");
    testsupport::write_file(file, small_file());
    const std::string in = file.string(), out = at("passed.int").string();
    Words rargs = entry("filename:s", {in.c_str()});
    rargs.push_back(QENG_ARGV_END);
    QEngState* rs = nullptr;
    ASSERT_EQ(QEngCallInitByName("readint", rargs.data(), &rs), 1);
    Words wargs = entry("filename:s", {out.c_str()}) + entry("pass:", {}) + entry("input:h", {rs->outHeaders});
    wargs.push_back(QENG_ARGV_END);
    QEngState* ws = nullptr;
    ASSERT_EQ(QEngCallInitByName("writeint", wargs.data(), &ws), 1) << message_of(ws);
    // Compares pointers: the header handed on is the reader's own, not an equal copy.
    EXPECT_EQ(ws->outHeaders[0], rs->outHeaders[0]);
    for (;;) {
        ASSERT_EQ(QEngCallProcess(rs), 1);
        // The chunk description is copied by value but its data pointer still leads to the
        // reader's buffer, so the writer has to run before the reader is called again.
        const QEngChunk c = *rs->outChunks[0];
        *ws->inChunks[0] = c;
        ASSERT_EQ(QEngCallProcess(ws), 1);
        const QEngChunk o = *ws->outChunks[0];
        // Equal pointers show that the pixels are handed on without copying.
        EXPECT_EQ(o.data, c.data);
        EXPECT_EQ(o.bytes, c.bytes);
        EXPECT_EQ(o.lines, c.lines);
        // The flag comes with a chunk that has already been passed through the writer, so the loop
        // ends after handling it, not before.
        if (c.flags & QENG_CHUNK_LAST) {
            EXPECT_TRUE(o.flags & QENG_CHUNK_LAST);
            break;
        }
    }
    // The writer is ended first because it was given the reader's headers and chunk data.
    EXPECT_EQ(QEngCallEnd(ws), 1);
    EXPECT_EQ(QEngCallEnd(rs), 1);
    EXPECT_EQ(testsupport::read_file(out), small_file());
}

// Cutting 3 bytes from the end of a separation file leaves the directory and its header readable,
// so the fault shows up at process and not at init, with the message a cut single file gives.
TEST_F(IntFile, CutSeparationFileFails) {
    const fs::path d = at("d_grey");
    const Bytes part = testsupport::read_file(d / "y.int");
    testsupport::write_file(d / "y.int", Bytes(part.begin(), part.end() - 3));
    const std::string path = d.string();
    const ReadResult r = read_all("readint", entry("dir:s", {path.c_str()}));
    ASSERT_EQ(r.init, 1) << r.message;
    EXPECT_EQ(r.process, 0);
    EXPECT_EQ(r.message, "QE-04: Expected more input than was received");
}

}  // namespace

namespace {

// Each engine allocation of a copy failing in turn: the copy fails or completes, and the
// leak checker finds nothing left behind.
TEST_F(IntFile, AllocationFailuresAnywhereFailCleanly) {
    const fs::path file = at("small.int");
    testsupport::write_file(file, small_file(40));
    const std::string name = file.string(), dir = at("d_cmyk_header").string();
    const std::string out = at("oom.int").string(), out_dir = at("oom_dir").string();
    struct Copy {
        const char* what;
        Words reader, writer;
    };
    const std::vector<Copy> copies = {
        {"file to file", entry("filename:s", {name.c_str()}), entry("filename:s", {out.c_str()})},
        {"directory to directory", entry("dir:s", {dir.c_str()}), entry("dir:s", {out_dir.c_str()})},
    };
    for (const Copy& c : copies) {
        bool reached_end = false;
        // Each round lets a later allocation fail. If a copy makes 50 allocations, round 50 fails
        // the last one, and in round 51 none fails, which ends the loop. The bound of 3000 only
        // stops a count that never settles.
        for (long nth = 1; nth < 3000 && !reached_end; ++nth) {
            SCOPED_TRACE(std::string(c.what) + ", allocation " + std::to_string(nth));
            const long before = imgforge::memory_testing::allocation_count();
            imgforge::memory_testing::fail_allocation(nth);
            const CopyResult r = copy_all("readint", c.reader, "writeint", c.writer);
            // Switched off straight after the copy, so the failure cannot strike in the next round
            // or in later code.
            imgforge::memory_testing::fail_allocation(0);
            // Fewer allocations than nth means the failure never happened, so this copy ran
            // undisturbed and has to succeed. In the earlier rounds either outcome is accepted,
            // and what matters is what is left allocated.
            reached_end = imgforge::memory_testing::allocation_count() - before < nth;
            if (reached_end) {
                EXPECT_EQ(r.process, 1) << r.message;
            }
        }
        // Shows that the loop ended because the allocations ran out and not because it met its
        // bound.
        EXPECT_TRUE(reached_end) << c.what;
    }
}

}  // namespace

namespace {

// The directory writer: a colour space whose name set does not fit the parts numbers
// them; pixel interleave has no one-file-per-part form.
TEST_F(IntFile, DirectoryWriterNumbersPartsOutsideANameSetAndRefusesPixelInterleave) {
    // Two parts cannot take the three names of an RGB set, so the files are numbered 0.int and
    // 1.int.
    auto two = optest::raster(8, 2, 4, 3);
    two.photometry = QENG_COLOR_RGB_LINEAR;
    QEngHeaderStruct* list[2] = {optest::hs(two), nullptr};
    const std::string out = at("two").string();
    Words args = entry("dir:s", {out.c_str()}) + entry("input:h", {list});
    args.push_back(QENG_ARGV_END);
    QEngState* st = nullptr;
    ASSERT_EQ(QEngCallInitByName("writeint", args.data(), &st), 1) << message_of(st);
    // Two parts of 4 pixels and 3 lines at one byte each: 2 x 4 x 3 = 24 bytes, passed in one
    // call.
    Bytes image(24);
    for (std::size_t i = 0; i < image.size(); ++i) image[i] = static_cast<unsigned char>(i);
    ASSERT_EQ(QEngProcessSI(st, image.data(), 24, 3), 1);
    ASSERT_EQ(QEngCallEnd(st), 1);
    for (const char* f : {"0.int", "1.int", "header"}) EXPECT_TRUE(fs::exists(at("two") / f)) << f;
    // rfind with position 0 tests for a prefix, so only the leading fields, among them the colour
    // space and the size of 4 by 3, are fixed here.
    EXPECT_EQ(describe(at("two")).rfind("rgbLinear 2 0 0 4 3 ", 0), 0u);  // the model reads it back

    auto pixel = optest::raster(8, 3, 4, 3, QENG_INTERLEAVE_PIXEL);
    QEngHeaderStruct* plist[2] = {optest::hs(pixel), nullptr};
    const std::string pout = at("pixel").string();
    const ReadResult r = read_all("writeint", entry("dir:s", {pout.c_str()}) + entry("input:h", {plist}));
    // Refused at init, before any image data is asked for.
    EXPECT_EQ(r.init, -1);
    EXPECT_EQ(r.message, "QE-04: Unsupported interleave");
}

}  // namespace
