// The image checksum against its model in crc_model.py, whose table is crcmod's
// CRC-16/ARC: the table, file-mode strings ("abc" 33472, then four zero bytes in file
// mode), carriage returns left out,
// images of 1, 4, 8 and 12 bits in scanline and pixel interleave in every feed (bits past
// the samples never count, and the caller's chunk is left as it came), the sum fed in at
// the end; "expected" passing and failing (a failure is printed at once, and qerun exits
// non-zero), "result", the refusals; and every descriptor's checked self-test that the
// system can feed, whose values the checksum must keep.
#include <gtest/gtest.h>

#include <cstdint>
#include <thread>
#include <atomic>
#include <cstring>
#include <filesystem>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "optest.h"
#include "qeng_argv.h"
#include "qeng_desc.h"
#include "qeng_memory.h"
#include "qeng_messages.h"
#include "qeng_state.h"
#include "testsupport.h"
#include "toolkit/analysis/crc.h"

namespace {

using optest::Bytes;
namespace fs = std::filesystem;
using optest::Outcome;
namespace crc = imgforge::toolkit::analysis::crc;

class Crc : public optest::EngineTest {};

const std::vector<optest::Case>& model() {
    static const std::vector<optest::Case> cases = optest::model_cases("tests/imgforge/toolkit/analysis/crc_model.py");
    return cases;
}

// The checksum "result:v" receives from a run.
struct Result {
    std::int32_t value = -1;
    optest::Words words() { return {reinterpret_cast<QEngWord>("result:v"), reinterpret_cast<QEngWord>(&value), 0}; }
};

// One run of crc on its own state: init with argv words, one process call per chunk, then
// end calls until one stops asking (at most 4). What it printed is kept.
struct Direct {
    int init = 0;
    std::vector<int> ends;
    std::string message;  // the state's message after the first end call
    std::string out, err;
};

Direct direct(optest::Words words, QEngHeaderStruct* header, std::vector<Bytes*> chunks, int lines_each = 0) {
    Direct d;
    QEngHeaderStruct* list[2] = {header, nullptr};
    optest::Words argv = words;
    if (header != nullptr) argv.insert(argv.begin(), {reinterpret_cast<QEngWord>("input:h"), reinterpret_cast<QEngWord>(list), 0});
    argv.push_back(QENG_ARGV_END);
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    QEngState* st = nullptr;
    d.init = QEngCallInitByName("crc", argv.data(), &st);
    for (Bytes* c : chunks) {
        if (d.init != 1) break;
        QEngSetChunk(st->inChunks, 0, c->data(), int(c->size()), lines_each);
        QEngCallProcess(st);
    }
    for (int k = 0; st != nullptr && k < 4; ++k) {
        const int r = QEngCallEnd(st);
        d.ends.push_back(r);
        if (k == 0 && r == -1 && QEngGetErrorMsg(st) != nullptr) d.message = QEngGetErrorMsg(st);
        if (r != -1) break;
    }
    d.out = testing::internal::GetCapturedStdout();
    d.err = testing::internal::GetCapturedStderr();
    return d;
}

TEST_F(Crc, TableIsCrc16Arc) {
    ASSERT_FALSE(model().empty());
    const Bytes& t = model()[0].bytes("out");
    ASSERT_EQ(t.size(), 512u);
    for (unsigned i = 0; i < 256; ++i) {
        std::uint16_t want;
        std::memcpy(&want, t.data() + 2 * i, 2);
        EXPECT_EQ(crc::byte_table_entry(i), want) << i;
    }
    EXPECT_EQ(crc::byte_table_entry(1), 0xC0C1);
    EXPECT_EQ(crc::byte_table_entry(2), 0xC181);
    EXPECT_EQ(crc::byte_table_entry(3), 0x0140);
}

TEST_F(Crc, FilesAgainstModel) {
    testsupport::TempDir dir;
    int strings = 0;
    for (const optest::Case& c : model()) {
        if (c.at("kind") != "string") continue;
        SCOPED_TRACE(c.name());
        ++strings;
        const Bytes& in = c.bytes("in");
        EXPECT_EQ(crc::update(0, in.data(), in.size()), c.number("crc"));
        const std::string file = (dir / "f.bin").string();
        testsupport::write_file(file, in);
        Result r;
        const Outcome o = optest::run(optest::Op("crc", optest::Args(r.words()).text("filename:s", file)), std::vector<optest::Input>{}, 0);
        ASSERT_TRUE(o.ok()) << o.message;
        EXPECT_EQ(o.end, 1);
        EXPECT_EQ(r.value, c.number("file_crc"));
    }
    EXPECT_EQ(strings, 13);
    const Bytes abc = {'a', 'b', 'c'};
    EXPECT_EQ(crc::update(0, abc.data(), 3), 33472);
}

TEST_F(Crc, IgnoreCrMatchesTheLfTwin) {
    testsupport::TempDir dir;
    const std::string text = "first line\nsecond\n\nlast";
    std::string crlf;
    for (char ch : text) crlf += ch == '\n' ? std::string("\r\n") : std::string(1, ch);
    testsupport::write_file(dir / "lf.txt", Bytes(text.begin(), text.end()));
    testsupport::write_file(dir / "crlf.txt", Bytes(crlf.begin(), crlf.end()));
    const auto sum = [&](const char* name, bool ignorecr) {
        Result r;
        optest::Args a(r.words());
        a.text("filename:s", (dir / name).string());
        if (ignorecr) a.flag("ignorecr:");
        EXPECT_TRUE(optest::run(optest::Op("crc", a), std::vector<optest::Input>{}, 0).ok());
        return r.value;
    };
    EXPECT_EQ(sum("crlf.txt", true), sum("lf.txt", false));
    EXPECT_NE(sum("crlf.txt", false), sum("lf.txt", false));
}

// A header for a model image: its depth, parts and interleave, lines aligned to 4 bytes.
QEngGenericHeader image_header(const optest::Case& c) {
    QEngGenericHeader h = optest::raster(unsigned(c.number("bits")), unsigned(c.number("parts")),
                                         unsigned(c.number("width")), unsigned(c.number("lines")),
                                         int(c.number("interleave")), 4);
    EXPECT_EQ(h.bytesPerLine[0], unsigned(c.number("line_bytes")));
    return h;
}

TEST_F(Crc, ImagesAgainstModel) {
    int images = 0;
    for (const optest::Case& c : model()) {
        if (c.at("kind") != "image") continue;
        SCOPED_TRACE(c.name());
        ++images;
        QEngGenericHeader h = image_header(c);
        for (const char* rows : {"in", "twin"})
            for (std::size_t feed : optest::feeds(std::size_t(c.number("lines")))) {
                SCOPED_TRACE(std::string(rows) + ", " + optest::feed_name(feed));
                Result r;
                const Outcome o = optest::run(optest::Op("crc", optest::Args(r.words())), optest::Input{optest::hs(h), c.bytes(rows)}, feed);
                ASSERT_TRUE(o.ok()) << o.message;
                EXPECT_EQ(r.value, c.number("crc"));
            }
    }
    EXPECT_EQ(images, 5);
}

TEST_F(Crc, CallersChunkIsLeftAsItCame) {
    // 1 bit, 10 pixels: 2 bytes a line count, the second's low 6 bits cleared for the sum
    // only; the line's other bytes are padding.
    QEngGenericHeader h = optest::raster(1, 1, 10, 2, QENG_INTERLEAVE_SCANLINE, 4);
    Bytes rows = {0xA5, 0xFF, 0x12, 0x34, 0x5A, 0x7F, 0x99, 0x88};
    const Bytes before = rows;
    Result r;
    const Direct d = direct(r.words(), optest::hs(h), {&rows}, 2);
    EXPECT_EQ(d.init, 1);
    EXPECT_EQ(rows, before);
    // The significant bytes as the model takes them: A5 C0, 5A 40, then S = 0x1FF.
    const Bytes used = {0xA5, 0xC0, 0x5A, 0x40, 0xFF, 0x01, 0x00, 0x00};
    EXPECT_EQ(r.value, crc::update(0, used.data(), used.size()));
}

TEST_F(Crc, SumEntersAtTheEnd) {
    QEngGenericHeader h = optest::raster(8, 1, 4, 3);
    Result zero;
    ASSERT_TRUE(optest::run(optest::Op("crc", optest::Args(zero.words())), optest::Input{optest::hs(h), Bytes(12, 0)}, 0).ok());
    EXPECT_EQ(zero.value, 0);
    // Two pixels that cancel in C but not in S: C is 0 before the sum only for zeros.
    Bytes rows(12, 0);
    rows[5] = 0x01;
    Result one;
    ASSERT_TRUE(optest::run(optest::Op("crc", optest::Args(one.words())), optest::Input{optest::hs(h), rows}, 0).ok());
    std::uint16_t c = crc::update(0, rows.data(), rows.size());
    const Bytes s = {0x01, 0, 0, 0};
    EXPECT_EQ(one.value, crc::update(c, s.data(), 4));
}

TEST_F(Crc, ExpectedPassesOnAnyListedValue) {
    QEngGenericHeader h = optest::raster(8, 1, 4, 3);
    Bytes rows = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
    Result r;
    Direct d = direct(r.words(), optest::hs(h), {&rows}, 3);
    ASSERT_EQ(d.ends, std::vector<int>{1});
    EXPECT_EQ(d.out, "");  // "result" alone prints nothing
    const int c = r.value;

    int values[2] = {1, c};
    const optest::Words expect = {reinterpret_cast<QEngWord>("expected:#i"), reinterpret_cast<QEngWord>(values),
                                  reinterpret_cast<QEngWord>(values + 1), 0};
    rows = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
    d = direct(expect, optest::hs(h), {&rows}, 3);
    EXPECT_EQ(d.ends, std::vector<int>{1});
    EXPECT_EQ(d.out, "Got expected CRC of " + std::to_string(c) + "\n");

    rows = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
    d = direct({}, optest::hs(h), {&rows}, 3);
    EXPECT_EQ(d.out, std::to_string(c) + "\n");
}

TEST_F(Crc, FailedCheckIsPrintedAtOnceAndEndsAfterIt) {
    QEngGenericHeader h = optest::raster(8, 1, 4, 3);
    Bytes rows = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
    Result r;
    int values[2] = {1, 2};
    optest::Words words = {reinterpret_cast<QEngWord>("expected:#i"), reinterpret_cast<QEngWord>(values),
                           reinterpret_cast<QEngWord>(values + 1), 0};
    const optest::Words res = r.words();
    words.insert(words.end(), res.begin(), res.end());
    const Direct d = direct(words, optest::hs(h), {&rows}, 3);
    // The second end call only stores the result and frees the state.
    EXPECT_EQ(d.ends, (std::vector<int>{-1, 1}));
    const std::string want = "QE-09: QEngCrc: ERROR - Expected CRC of 1, 2 but got " + std::to_string(r.value);
    EXPECT_EQ(d.message, want);
    EXPECT_NE(d.err.find(want + "\n"), std::string::npos) << d.err;
    EXPECT_EQ(d.out, "");
    EXPECT_NE(r.value, -1);
}

TEST_F(Crc, Refusals) {
    QEngGenericHeader h = optest::raster(8, 1, 4, 3);
    Outcome o = optest::run(optest::Op("crc"), std::vector<optest::Input>{{optest::hs(h), Bytes(12)}, {optest::hs(h), Bytes(12)}}, 0);
    EXPECT_EQ(o.init, -1);
    EXPECT_EQ(o.message, "QE-120: QEngCrc:  Expected 1 headers but got 2.");
    QEngGenericHeader flat = optest::raster(8, 1, 4, 3);
    flat.dimCount = 1;
    o = optest::run(optest::Op("crc"), optest::Input{optest::hs(flat), Bytes(12)}, 0);
    EXPECT_EQ(o.message, "QE-04: QEngCrc:  Expected two-dimensional image");
    QEngGenericHeader short_lines = optest::raster(8, 1, 4, 3);
    short_lines.bytesPerLine[0] = 3;
    o = optest::run(optest::Op("crc"), optest::Input{optest::hs(short_lines), Bytes(9)}, 0);
    EXPECT_EQ(o.message, "QE-04: QEngCrc:  Line bytes of the input do not hold its pixels.");

    testsupport::TempDir dir;
    const std::string missing = (dir / "absent.bin").string();
    const Direct d = direct({reinterpret_cast<QEngWord>("filename:s"), reinterpret_cast<QEngWord>(missing.c_str()), 0}, nullptr, {});
    EXPECT_EQ(d.init, 1);
    EXPECT_EQ(d.ends, (std::vector<int>{-1, 1}));
    EXPECT_EQ(d.message, "QE-05: QEngCrc:  Cannot open <" + missing + ">.");
    EXPECT_NE(d.err.find(d.message), std::string::npos);
}

TEST_F(Crc, AllocationFailures) {
    QEngGenericHeader h = optest::raster(4, 3, 11, 9, QENG_INTERLEAVE_PIXEL);
    Result r;
    const optest::Walk w = optest::walk_allocations(optest::Op("crc", optest::Args(r.words())),
                                                    {optest::Input{optest::hs(h), Bytes(optest::line_bytes(h) * 9, 0x3C)}}, 2);
    EXPECT_TRUE(w.completed);
}

// The descriptors' own self-test pipelines that need no data files: their values were
// fixed before this checksum was written, so they judge it from outside.
// Every registered descriptor's checked self-tests. Those whose inputs the system makes
// (pattern generators, and the file "%1" a pipeline writes for its own next command; ";"
// separates the commands) run through qerun and must get their checksum. Those that read
// test images and profiles from outside the system ("%data/tests/...", "$QETOP/data/...")
// cannot: their checksums hold for those files only. They are counted, and the files they
// name must be the known ones, so that a self-test with a new outside input is noticed.
TEST_F(Crc, EveryDescriptorSelfTestThatTheSystemCanFeedPasses) {
    QEngFuncDesc** all = nullptr;
    ASSERT_EQ(QEngFindAllFuncDesc(&all), 1);
    testsupport::TempDir dir;
    const std::regex outside_file(R"((%data|\$QETOP/data)/[^ ]+)");
    int ran = 0, outside = 0;
    std::set<std::string> files, runnable;
    for (QEngFuncDesc** d = all; *d != nullptr; ++d)
        for (const char* const* t = (*d)->tests; t != nullptr && *t != nullptr; ++t) {
            std::string test = *t;
            if (test.find("crc -expect") == std::string::npos) continue;
            SCOPED_TRACE(test);
            bool from_outside = false;
            for (std::sregex_iterator m(test.begin(), test.end(), outside_file), e; m != e; ++m) {
                files.insert(m->str());
                from_outside = true;
            }
            if (from_outside) {
                ++outside;
                continue;
            }
            for (std::size_t at; (at = test.find("%1")) != std::string::npos;)
                test.replace(at, 2, (dir / "selftest.tmp").string());
            std::string out;
            for (std::size_t from = 0; from <= test.size();) {
                const std::size_t semi = std::min(test.find(';', from), test.size());
                out.clear();
                ASSERT_EQ(testsupport::run(std::string("QE_DATA_PATH= ") + QERUN_PATH + " " +
                                               test.substr(from, semi - from) + " 2>&1",
                                           &out),
                          0)
                    << out;
                from = semi + 1;
            }
            EXPECT_NE(out.find("Got expected CRC of"), std::string::npos) << out;
            runnable.insert((*d)->name);
            ++ran;
        }
    QEngFreeSmartArray(reinterpret_cast<QEngSmartArray>(all));
    EXPECT_EQ(runnable, (std::set<std::string>{"crop", "invert", "pattern", "replicate", "spscale", "subsample",
                                                "writeascii", "xyzzy"}));
    EXPECT_EQ(ran, 13);
    EXPECT_EQ(files, (std::set<std::string>{
                         "$QETOP/data/ICCProfiles/Printer/cmyk_tamber.icc",
                         "$QETOP/data/ICCProfiles/Scanner/qrgb_scanner.icc",
                         "$QETOP/data/tests/imagemaskomega.int",
                         "%data/tests/49.int",
                         "%data/tests/8.int",
                         "%data/tests/88.int",
                         "%data/tests/graytest.int",
                         "%data/tests/imagemaskomega.int",
                         "%data/tests/jill.int",
                         "%data/tests/matrix3x3iden.dat",
                         "%data/tests/n44.dot",
                         "%data/tests/ombrin.int",
                         "%data/tests/sled.tif",
                         "%data/tests/test1bit.int",
                         "%data/tests/tolp.int",
                         "%data/tests/tovik.int",
                         "%data/tests/v44.dot",
                         "%data/tests/wedge.int",
                     }));
    std::printf("%d checked self-tests ran; %d read files from outside the system\n", ran, outside);
    // A checksum that differs fails the run with both values named.
    std::string out;
    EXPECT_NE(testsupport::run(std::string("QE_DATA_PATH= ") + QERUN_PATH +
                                   " pattern -wedge 0 255 255 0 -dimensions 512 512 : crc -expect 1 2 2>&1",
                               &out),
              0);
    EXPECT_NE(out.find("QE-09: QEngCrc: ERROR - Expected CRC of 1, 2 but got 57792"), std::string::npos) << out;
}

// The self-tests whose images come from outside the system, on stand-ins made here: their
// checksums hold for the missing files only, so each must run (the checksum printed, not
// checked), and those that leave their image as it was must give the stand-in's own
// checksum. Not fed: icc's two, whose profiles the system does not define, and aic's, whose
// test is two pipelines joined by "||" over a page (sled.tif) with no stand-in here.
TEST_F(Crc, OutsideSelfTestsRunOnStandIns) {
    testsupport::TempDir dir;
    const std::string d = dir.path().string(), qerun = std::string("QE_DATA_PATH= ") + QERUN_PATH + " ";
    auto sh = [&](const std::string& command, std::string* out = nullptr) {
        std::string said;
        const int rc = testsupport::run(qerun + command + " 2>&1", &said);
        if (out != nullptr) *out = said;
        return rc == 0 ? std::string() : command + ": " + said;
    };
    // An RGB wedge for the colour images, a grey one, a 1-bit one, the wedge with a mask
    // and with a mask and an omega plane, and the dot and matrix files.
    const std::string wedge = "pattern -wedge 0 0 0 255 255 255 127 0 255 255 127 0 -dimension 352 352";
    for (const std::string& make :
         {wedge + " : writeint -file " + d + "/tests/wedge.int",
          "pattern -gaussian 0 255 255 255 0 0 -dimensions 458 512 : writeint -file " + d + "/tests/tovik.int",
          "pattern -wedge 0 255 255 0 -dimensions 320 448 : writeint -file " + d + "/tests/8.int",
          "pattern -lines 0 1 -period 1 16 -bits 1 -dimensions 256 256 : writeint -file " + d + "/tests/test1bit.int",
          wedge + " : channel -command 'Copy Image 2 Mask A' : writeint -file " + d + "/tests/88.int",
          wedge + " : channel -command 'Copy Image 2 Mask A' 'Copy Image 3 Omega A' : writeint -file " + d +
              "/tests/imagemaskomega.int"}) {
        fs::create_directories(dir / "tests");
        ASSERT_EQ(sh(make), "");
    }
    for (const char* same : {"ombrin", "jill", "tolp"}) fs::copy_file(dir / "tests/wedge.int", dir / ("tests/" + std::string(same) + ".int"));
    for (const char* same : {"graytest", "49"}) fs::copy_file(dir / "tests/8.int", dir / ("tests/" + std::string(same) + ".int"));
    auto text_file = [&](const char* name, const std::string& text) {
        testsupport::write_file(dir / "tests" / name, Bytes(text.begin(), text.end()));
    };
    // One 4 x 4 screen of 16 levels per image part.
    const std::string v44 = "16 4 0\n0 128 32 160\n192 64 224 96\n48 176 16 144\n240 112 208 80\n";
    const std::string n44 = "16 4 0\n8 72 136 200\n24 88 152 216\n40 104 168 232\n56 120 184 248\n";
    text_file("v44.dot", v44 + v44 + v44);
    text_file("n44.dot", n44 + n44 + n44);
    text_file("matrix3x3iden.dat", "1 0 0\n0 1 0\n0 0 1\n");

    auto checksum = [](const std::string& said) {
        const std::size_t end = said.find_last_not_of(" \n");
        const std::size_t start = said.find_last_of('\n', end);
        return said.substr(start == std::string::npos ? 0 : start + 1, end - (start == std::string::npos ? 0 : start + 1) + 1);
    };
    QEngFuncDesc** all = nullptr;
    ASSERT_EQ(QEngFindAllFuncDesc(&all), 1);
    const std::regex expectation(R"(crc -expect( [0-9]+)+)");
    struct Run {
        std::string key, test, failure, out;
    };
    std::vector<Run> runs;
    for (QEngFuncDesc** f = all; *f != nullptr; ++f)
        for (const char* const* t = (*f)->tests; t != nullptr && *t != nullptr; ++t) {
            std::string test = *t;
            if (test.find("crc -expect") == std::string::npos || test.find("%data") == std::string::npos) continue;
            if (std::strcmp((*f)->name, "aic") == 0) continue;
            Run r{test, std::regex_replace(test, expectation, "crc"), {}, {}};
            for (std::size_t at; (at = r.test.find("%data")) != std::string::npos;) r.test.replace(at, 5, d);
            // Each pipeline writes its own temporary file.
            const std::string tmp = d + "/selftest" + std::to_string(runs.size()) + ".tmp";
            for (std::size_t at; (at = r.test.find("%1")) != std::string::npos;) r.test.replace(at, 2, tmp);
            runs.push_back(std::move(r));
        }
    QEngFreeSmartArray(reinterpret_cast<QEngSmartArray>(all));
    // The runs are separate processes: four at a time.
    std::atomic<std::size_t> next{0};
    std::vector<std::thread> workers;
    for (int w = 0; w < 4; ++w)
        workers.emplace_back([&] {
            for (std::size_t k; (k = next++) < runs.size();) {
                Run& r = runs[k];
                for (std::size_t from = 0; from <= r.test.size() && r.failure.empty();) {
                    const std::size_t semi = std::min(r.test.find(';', from), r.test.size());
                    r.failure = sh(r.test.substr(from, semi - from), &r.out);
                    from = semi + 1;
                }
            }
        });
    for (std::thread& w : workers) w.join();
    int ran = 0;
    std::map<std::string, std::string> sums;  // pipeline -> its checksum on the stand-ins
    for (const Run& r : runs) {
        SCOPED_TRACE(r.key);
        EXPECT_EQ(r.failure, "");
        const std::string sum = checksum(r.out);
        EXPECT_FALSE(sum.empty() || sum.find_first_not_of("0123456789") != std::string::npos) << r.out;
        sums[r.key] = sum;
        ++ran;
    }
    EXPECT_EQ(ran, 99);
    // The pipelines that give their image back unchanged.
    std::string own_wedge, own_imo;
    ASSERT_EQ(sh("readint " + d + "/tests/wedge.int : crc", &own_wedge), "");
    ASSERT_EQ(sh("readint " + d + "/tests/imagemaskomega.int : crc", &own_imo), "");
    for (const char* unchanged : {"pad -infile %data/tests/wedge.int -bytes 8 : crc -expect 24897",
                                  "changespace -infile %data/tests/wedge.int -outspace qrgb -precise : crc -expect 24897",
                                  "fastspace -infile %data/tests/wedge.int -outspace qrgb : crc -expect 24897",
                                  "quickchangespace -infile %data/tests/wedge.int -outspace qrgb -fast 4 : crc -expect 24897",
                                  "rotatebase -angle 90 -infile %data/tests/ombrin.int : rotatebase -angle -90 : crc -expect 2049 22529",
                                  "interleave -pixel -infile %data/tests/jill.int : interleave -scan : crc -expect 2049 22529"})
        EXPECT_EQ(sums[unchanged], checksum(own_wedge)) << unchanged;
    EXPECT_EQ(sums["matrixmult -coeff %data/tests/matrix3x3iden.dat -infile %data/tests/imagemaskomega.int : crc -expect 15937 6785"],
              checksum(own_imo));
}

}  // namespace
