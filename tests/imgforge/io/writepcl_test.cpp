// writepcl judged by pcl_model.py, a byte model of the PCL raster job: plain four-plane and
// grey jobs, pseudo-black bands (after 48 rows, then every 12, masked by band, widths
// rounded to 32 bytes, rows cut at 319), two pseudo-black jobs at once in two threads,
// a job cut short, the refusals, a write that fails and every allocation failing in turn.
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <thread>

#include "io/writepcl.h"
#include "optest.h"
#include "qeng_color.h"
#include "writer_runner.h"

namespace {

using iotest::Bytes;

// The expected bytes come from a Python process rather than from the writer's own code, so the
// writer is not compared with itself. GoogleTest builds a new fixture for each test, so dir_ is
// fresh per test, while cases looped inside one test write over the same file name.
class WritePcl : public optest::EngineTest {
public:
    std::string at(const std::string& name) const { return (dir_ / name).string(); }

    // The model's job for the raster's first `lines` rows; draws is the generator's count
    // before the job, and becomes the count after it.
    Bytes model(const wtest::Raster& r, unsigned lines, bool pseudo, int resolution, std::uint64_t& draws,
                const std::string& name = "model") const {
        const unsigned seps = r.h.imageParts;
        optest::Case c;
        c.set("name", name);
        // lines is how many rows the job gets and expected is the height in the header. They
        // differ for a cut job: 40 rows sent of 60 announced.
        const std::pair<const char*, long> fields[] = {
            {"separations", long(seps)},   {"row_bytes", long(r.h.bytesPerLine[0])}, {"lines", long(lines)},
            {"expected", long(r.h.dims[1])}, {"resolution", long(resolution)},      {"pseudo", pseudo ? 1L : 0L}};
        for (const auto& [key, v] : fields) c.set(key, v);
        c.set("draws", std::to_string(draws));
        c.put("rows", r.data);
        const std::vector<optest::Case> job = optest::model_answers("tests/imgforge/io/pcl_model.py", {c});
        // Without exactly one answer the result is an empty job and draws keeps its value, so the
        // caller's byte comparison is what reports the failure.
        if (job.size() != 1) return {};
        draws = std::stoull(job[0].at("draws"));
        return job[0].bytes("job");
    }
    testsupport::TempDir dir_;
};

// Copies by length, so zero bytes in the raster survive and the PCL commands can be searched for
// in the binary job.
std::string text_of(const Bytes& b) { return std::string(b.begin(), b.end()); }

// One bit a sample: four parts give planar linear CMYK, any other count linear grey. The seed lets
// two rasters hold different samples.
std::unique_ptr<wtest::Raster> raster(unsigned parts, unsigned width, unsigned height, unsigned seed = 1) {
    return std::make_unique<wtest::Raster>(1, parts, width, height,
                                           parts == 4 ? QENG_COLOR_CMYK_LINEAR : QENG_COLOR_GRAY_LINEAR, parts == 4, 0,
                                           seed);
}

TEST_F(WritePcl, JobsEqualTheModel) {
    struct Case {
        const char* what;
        unsigned parts, width, height;
        bool pseudo;
        int resolution;
    };
    // At 8 pixels a byte, a width of 37 leaves the last byte partly used, and 2700 needs more than
    // 337 bytes, past the cut at 319. The pseudo-black heights all end inside a band: 75 is 48 +
    // 12 + 12 + 3, 61 is 48 + 12 + 1, 50 is 48 + 2 and 130 is 48 + 6 * 12 + 10.
    const Case cases[] = {
        {"four planes, 100 bytes a row", 4, 800, 9, false, 300},
        {"grey, sent inverted", 1, 37, 5, false, 600},
        {"grey, a job past several writes to the file", 1, 9001, 1300, false, 300},
        {"four planes past several writes to the file", 4, 2001, 1100, false, 300},
        {"pseudo-black, 100 bytes a row: bands of 128", 4, 800, 75, true, 300},
        {"pseudo-black, 96 bytes a row: bands of 128", 4, 768, 61, true, 300},
        {"pseudo-black, rows cut at 319 bytes", 4, 2700, 50, true, 300},
        {"pseudo-black grey", 1, 300, 130, true, 150},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto r = raster(c.parts, c.width, c.height);
        // The generator's count belongs to the process and goes on from job to job. It must be
        // read before the writer runs, so that the model starts at the same draw; model() then
        // moves draws to the count the writer has to reach.
        std::uint64_t draws = imgforge::io::pcl::random_draws();
        const Bytes want = model(*r, c.height, c.pseudo, c.resolution, draws);
        const std::string file = at("job.pcl");
        std::string args = "file:s " + file + " resolution:i " + std::to_string(c.resolution);
        if (c.pseudo) args += " pseudoblack:";
        const auto res = wtest::write("writepcl", wtest::Args(args).words(), *r, 7);
        ASSERT_EQ(res.init, 1) << res.message;
        ASSERT_EQ(res.process, 1) << res.message;
        EXPECT_EQ(res.end, 1);
        EXPECT_EQ(optest::first_difference(testsupport::read_file(file), want), "");
        EXPECT_EQ(imgforge::io::pcl::random_draws(), draws);
        // The six bytes are ESC, *, r, b, C and the form feed. Checking them on the model's job is
        // enough, as the written file was just compared with it.
        EXPECT_EQ(text_of(want).substr(want.size() - 6), "\x1b*rbC\f");
    }
    // The plain four-plane row as sent: black, cyan, magenta with V, yellow with W.
    auto r = raster(4, 800, 1);
    const std::string file = at("one.pcl");
    ASSERT_EQ(wtest::write("writepcl", wtest::Args("file:s " + file).words(), *r).process, 1);
    const std::string s = text_of(testsupport::read_file(file));
    const std::string row(r->data.begin(), r->data.end());
    // The two commands searched for take 6 + 5 = 11 bytes. Each plane is then a 7-byte command and
    // 100 data bytes, hence 4 * 107. The raster holds cyan at 0, magenta at 100, yellow at 200 and
    // black at 300, so black moves from last to first.
    EXPECT_EQ(s.substr(s.find("\x1b*r-4U\x1b*r0A") + 11, 4 * 107),
              "\x1b*b100V" + row.substr(300, 100) + "\x1b*b100V" + row.substr(0, 100) + "\x1b*b100V" + row.substr(100, 100) +
                  "\x1b*b100W" + row.substr(200, 100));
}

// The paper advances with their random part made alike.
std::string without_jitter(const Bytes& b) {
    // Both 12 and 13 become "1?", which keeps the length, so all other bytes still have to match
    // at their places.
    return std::regex_replace(text_of(b), std::regex("\x1b&s1[23]K"), "\x1b&s1?K");
}

TEST_F(WritePcl, FirstDrawOfTheProcessIs178) {
    if (imgforge::io::pcl::random_draws() != 0) {
        // Another job drew first in this process: a fresh one judges.
        std::string out;
        // The child runs this one test with the count still at 0, so it passes over this branch
        // and does not start another child.
        EXPECT_EQ(testsupport::run(testsupport::self_command("WritePcl.FirstDrawOfTheProcessIs178"), &out), 0) << out;
        // A filter that matches no test also exits with 0, so the summary must show that one test
        // ran.
        EXPECT_NE(out.find("[  PASSED  ] 1 test"), std::string::npos) << out;
        return;
    }
    auto r = raster(4, 64, 1);
    const std::string file = at("first.pcl");
    ASSERT_EQ(wtest::write("writepcl", wtest::Args("file:s " + file + " pseudoblack:").words(), *r).process, 1);
    const std::string s = text_of(testsupport::read_file(file));
    // 155 ^ 41 = 178, not above 212: a plain 12-row advance.
    EXPECT_EQ(s.find("\x1b&s0J\x1b*p-128Y\x1b&s"), s.find("\x1b&s0J\x1b*p-128Y\x1b&s12K"));
    // The comparison above also holds when neither string is found, so a 12-row advance has to be
    // present as well.
    EXPECT_NE(s.find("\x1b&s12K"), std::string::npos);
}

TEST_F(WritePcl, TwoPseudoBlackJobsAtOnce) {
    auto a = raster(4, 400, 300, 3), b = raster(1, 900, 250, 5);
    // Starting from 0, d0 and d1 end as the number of draws each job makes alone. The drawn values
    // may differ from the writer's, which is why both sides go through without_jitter.
    std::uint64_t d0 = 0, d1 = 0;
    const Bytes want_a = model(*a, 300, true, 300, d0, "a"), want_b = model(*b, 250, true, 300, d1, "b");
    // Each job's share of the generator depends on how the threads interleave, so only the growth
    // of the count is fixed: the sum of both jobs' draws.
    const std::uint64_t before = imgforge::io::pcl::random_draws();
    wtest::WriteResult ra, rb;
    std::thread ta([&] { ra = wtest::write("writepcl", wtest::Args("file:s " + at("a.pcl") + " pseudoblack:").words(), *a, 3); });
    std::thread tb([&] { rb = wtest::write("writepcl", wtest::Args("file:s " + at("b.pcl") + " pseudoblack:").words(), *b, 5); });
    ta.join();
    tb.join();
    ASSERT_EQ(ra.process, 1) << ra.message;
    ASSERT_EQ(rb.process, 1) << rb.message;
    EXPECT_EQ(without_jitter(testsupport::read_file(at("a.pcl"))), without_jitter(want_a));
    EXPECT_EQ(without_jitter(testsupport::read_file(at("b.pcl"))), without_jitter(want_b));
    // Both drew from the one generator, one byte a band.
    EXPECT_EQ(imgforge::io::pcl::random_draws() - before, d0 + d1);
}

TEST_F(WritePcl, CutJobHasNoEnd) {
    for (const bool pseudo : {false, true}) {
        SCOPED_TRACE(pseudo ? "pseudo-black" : "plain");
        auto r = raster(4, 200, 60);
        std::uint64_t draws = imgforge::io::pcl::random_draws();
        const Bytes want = model(*r, 40, pseudo, 300, draws);
        const std::string file = at("cut.pcl");
        // The chunk flag is 0 instead of QENG_CHUNK_LAST and only 40 of 60 rows are passed. The
        // process call accepts them, and the missing rows come to light in the end call.
        const auto res = wtest::run_by_hand("writepcl", wtest::Args("file:s " + file + (pseudo ? " pseudoblack:" : "")).words(),
                                            r->get(), r->data.data(), int(40 * r->line_bytes), 40, 0);
        EXPECT_EQ(res.process, 1);
        EXPECT_EQ(res.end, 0) << "a job cut short fails its end";
        const Bytes got = testsupport::read_file(file);
        EXPECT_EQ(optest::first_difference(got, want), "");
        EXPECT_EQ(text_of(got).find("\x1b*rb"), std::string::npos);
    }
}

TEST_F(WritePcl, Refusals) {
    struct Case {
        const char* what;
        unsigned bits, parts, masks;
        int photometry;
        const char* message;
    };
    const Case cases[] = {
        {"8 bits", 8, 1, 0, QENG_COLOR_GRAY_LINEAR, "QE-04: QEngWritePcl:  The all separations must be 1 bit per pixel."},
        {"RGB", 1, 3, 0, QENG_COLOR_RGB_LINEAR, "QE-04: QEngWritePcl:  The photometry must be either CMYK or GRAYSCALE."},
        {"a mask", 1, 1, 1, QENG_COLOR_GRAY_LINEAR, "QE-04: QEngWritePcl:  Image must not have mask or omega channels."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        wtest::Raster r(c.bits, c.parts, 16, 2, c.photometry, true, c.masks);
        const auto res = wtest::write("writepcl", wtest::Args("file:s " + at("no.pcl")).words(), r);
        EXPECT_EQ(res.init, -1);
        EXPECT_EQ(res.message, c.message);
    }
    QEngState* st = nullptr;
    // An argument list with no image header in it, closed by QENG_ARGV_END.
    optest::Words none = {iotest::w("pass:"), 0, QENG_ARGV_END};
    EXPECT_EQ(QEngCallInitByName("writepcl", none.data(), &st), -1);
    EXPECT_EQ(iotest::message_of(st), "QE-120: QEngWritePcl:  Requires input headers.");
    // The state is ended although the init failed, and only after its message has been read.
    QEngCallEnd(st);
    // 4000 pixels by 4 planes by 400 rows is 800,000 bytes of raster, meant to push writes out to
    // the device before the end call. On Linux every write to /dev/full fails for lack of space.
    auto big = raster(4, 4000, 400);
    const auto res = wtest::write("writepcl", wtest::Args("file:s /dev/full").words(), *big, 200);
    // The failure may show in the init or in the process call, so the process result counts only
    // when the init succeeded.
    EXPECT_NE(res.init == 1 ? res.process : res.init, 1);
    EXPECT_EQ(res.message, "QE-08: QEngWritePcl: Error writing the output stream.");
}

TEST_F(WritePcl, AllocationFailures) {
    for (const bool pseudo : {false, true}) {
        auto r = raster(4, 64, 20);
        optest::Args a = optest::Args().text("file:s", at("walk.pcl"));
        if (pseudo) a.flag("pseudoblack:");
        const optest::Walk w = optest::walk_allocations(optest::Op("writepcl", a), {optest::Input{r->get(), r->data}}, 4);
        // completed and failed are checked together: a walk that never made an allocation fail
        // would otherwise pass without testing anything.
        EXPECT_TRUE(w.completed);
        EXPECT_GT(w.failed, 0);
    }
}

}  // namespace
