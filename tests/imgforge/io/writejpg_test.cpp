// writejpgop against cjpeg, djpeg, jpeginfo, rdjpgcom and exiftool: for equal samples and
// options the coded data after the application and comment segments equal cjpeg's; every
// file decodes; every feed writes the same file; quantisation-table files, comments,
// profiles, densities, the pass copy, pre-compressed streams (into the JPEG and the TIFF
// writer) and every allocation failure.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <string>

#include "core/byteorder.h"
#include "qeng_color.h"
#include "qeng_colorenc.h"
#include "writer_runner.h"

namespace {

using namespace wtest;

// The samples of a binary PNM file (P5 or P6, maxval 255).
Bytes pnm_samples(const Bytes& f) {
    std::size_t at = 0;
    int fields = 0;
    while (at < f.size() && fields < 4) {
        while (at < f.size() && std::isspace(f[at])) ++at;
        if (at < f.size() && f[at] == '#') {
            while (at < f.size() && f[at] != '\n') ++at;
            continue;
        }
        while (at < f.size() && !std::isspace(f[at])) ++at;
        ++fields;
    }
    ++at;
    return at <= f.size() ? Bytes(f.begin() + long(at), f.end()) : Bytes{};
}

struct Segment {
    int marker;
    Bytes data;  // after the length
};

// The marker segments before the first scan, and the offset where the first segment that is
// neither APPn nor a comment starts.
std::vector<Segment> segments(const Bytes& j, std::size_t* coded_from = nullptr) {
    std::vector<Segment> out;
    std::size_t at = 2;
    bool found = false;
    while (at + 4 <= j.size() && j[at] == 0xFF) {
        const int m = j[at + 1];
        const std::size_t len = imgforge::load_be16(&j[at + 2]);
        if (!found && !(m >= 0xE0 && m <= 0xEF) && m != 0xFE) {
            if (coded_from) *coded_from = at;
            found = true;
        }
        out.push_back({m, Bytes(j.begin() + long(at + 4), j.begin() + long(std::min(j.size(), at + 2 + len)))});
        if (m == 0xDA) break;
        at += 2 + len;
    }
    return out;
}

Bytes coded_part(const Bytes& j) {
    std::size_t from = j.size();
    segments(j, &from);
    return Bytes(j.begin() + long(std::min(from, j.size())), j.end());
}

class WriteJpg : public optest::EngineTest {
protected:
    void SetUp() override {
        optest::EngineTest::SetUp();
        for (const char* tool : {"convert", "cjpeg", "djpeg", "jpeginfo", "rdjpgcom", "exiftool", "pamcut", "tiffcp"})
            ASSERT_TRUE(testsupport::have_tool(tool)) << testsupport::missing_judge(tool);
        ASSERT_EQ(testsupport::run("convert -seed 5 -size 83x61 plasma: -depth 8 " + at("base.ppm")), 0);
        ASSERT_EQ(testsupport::run("convert " + at("base.ppm") + " -colorspace gray -depth 8 " + at("base.pgm")), 0);
        rgb_ = pnm_samples(testsupport::read_file(at("base.ppm")));
        grey_ = pnm_samples(testsupport::read_file(at("base.pgm")));
        ASSERT_EQ(rgb_.size(), 83u * 61 * 3);
        ASSERT_EQ(grey_.size(), 83u * 61);
    }
    std::string at(const std::string& name) const { return (dir_ / name).string(); }
    Bytes djpeg(const std::string& options, const std::string& file) {
        const std::string out = file + ".pnm";
        testsupport::run("djpeg " + options + " -pnm -outfile " + out + " " + file + " 2>/dev/null");
        return pnm_samples(testsupport::read_file(out));
    }
    bool jpeginfo_ok(const std::string& file) {
        std::string out;
        return testsupport::run("jpeginfo -c " + file + " 2>&1", &out) == 0 && out.find(" OK") != std::string::npos &&
               out.find("WARNING") == std::string::npos && out.find("ERROR") == std::string::npos;
    }
    // An 83 x 61 raster of the base image in the colour space given.
    std::unique_ptr<Raster> base(int photometry, bool grey = false) {
        auto r = std::make_unique<Raster>(8, grey ? 1 : 3, 83, 61, photometry);
        r->data = grey ? grey_ : rgb_;
        return r;
    }
    Bytes written(const std::string& args, Raster& r, const std::string& name) {
        const std::string f = at(name);
        const WriteResult w = write("writejpgop", Args(args + " filename:s " + f).words(), r);
        EXPECT_EQ(w.init, 1) << w.message;
        EXPECT_EQ(w.process, 1) << w.message;
        EXPECT_EQ(w.end, 1);
        return testsupport::read_file(f);
    }
    testsupport::TempDir dir_;
    Bytes rgb_, grey_;
};

struct CjpegCase {
    const char* cjpeg;
    const char* ours;
    bool grey;
};
const CjpegCase cjpeg_cases[] = {
    {"", "", false},
    {"-quality 60", "quality:i 60", false},
    {"-quality 20 -baseline", "quality:i 20 baseline:", false},
    {"-dct int", "dct:s Int", false},  // no such name: the default method
    {"-dct fast", "dct:s fast", false},
    {"-dct float", "dct:s float", false},
    {"-optimize", "optimize:", false},
    {"-restart 2", "restartR:i 2", false},
    {"-restart 5B", "restartB:i 5", false},
    {"-sample 1x1", "sample:#i 1 1", false},
    {"-sample 2x1", "sample:#i 2 1", false},
    {"-smooth 30", "smoothing:i 30", false},
    {"-rgb", "rawcolor:", false},
    {"-grayscale -quality 85", "quality:i 85", true},
};

TEST_F(WriteJpg, CodedAsCjpegCodes) {
    int n = 0;
    for (const CjpegCase& c : cjpeg_cases) {
        SCOPED_TRACE(std::string(c.cjpeg) + " / " + c.ours);
        const std::string theirs = at("c" + std::to_string(n) + ".jpg");
        ASSERT_EQ(testsupport::run(std::string("cjpeg ") + c.cjpeg + " -outfile " + theirs + " " +
                                   at(c.grey ? "base.pgm" : "base.ppm")),
                  0);
        auto r = base(c.grey ? QENG_COLOR_DEVICE_GRAY : QENG_COLOR_DEVICE_RGB, c.grey);
        const std::string name = "o" + std::to_string(n++) + ".jpg";
        const Bytes ours = written(c.ours, *r, name);
        EXPECT_TRUE(coded_part(ours) == coded_part(testsupport::read_file(theirs)));
        EXPECT_TRUE(jpeginfo_ok(at(name)));
        EXPECT_TRUE(djpeg("", at(name)) == djpeg("", theirs));
    }
    // A window is the cut image: cjpeg of pamcut's cut.
    ASSERT_EQ(testsupport::run("pamcut -left 5 -top 7 -width 30 -height 20 " + at("base.ppm") + " > " + at("cut.ppm")), 0);
    ASSERT_EQ(testsupport::run("cjpeg -outfile " + at("cut.jpg") + " " + at("cut.ppm")), 0);
    auto r = base(QENG_COLOR_DEVICE_RGB);
    EXPECT_TRUE(coded_part(written("window:wi 5 7 30 20", *r, "w.jpg")) == coded_part(testsupport::read_file(at("cut.jpg"))));
}

// Fed whole, by 1, 7 and odd line counts, the writer writes the same bytes, and djpeg
// decodes them as it decodes cjpeg's coding of the same samples.
TEST_F(WriteJpg, EveryFeedWritesTheSameFile) {
    struct FeedCase {
        const char* what;
        const char* ours;
        const char* cjpeg;
        bool grey;
    };
    const FeedCase cases[] = {
        {"rgb", "", "", false},
        {"rgb progressive of restarts", "restartR:i 1 optimize: sample:#i 2 2", "-restart 1 -optimize -sample 2x2", false},
        {"grey", "quality:i 85", "-grayscale -quality 85", true},
    };
    int n = 0;
    for (const FeedCase& c : cases) {
        SCOPED_TRACE(c.what);
        auto r = base(c.grey ? QENG_COLOR_DEVICE_GRAY : QENG_COLOR_DEVICE_RGB, c.grey);
        const std::string f = at("feed" + std::to_string(n) + ".jpg"), theirs = at("cjpeg" + std::to_string(n++) + ".jpg");
        const Args a(std::string(c.ours) + " filename:s " + f);
        ASSERT_FALSE(expect_same_file_per_feed("writejpgop", a, *r, f).empty());
        EXPECT_TRUE(jpeginfo_ok(f));
        ASSERT_EQ(testsupport::run(std::string("cjpeg ") + c.cjpeg + " -outfile " + theirs + " " +
                                   at(c.grey ? "base.pgm" : "base.ppm")),
                  0);
        EXPECT_TRUE(djpeg("", f) == djpeg("", theirs));
    }
    // Planes cut to a window and put together pixel by pixel, whatever the feed.
    Raster planar(8, 3, 83, 61, QENG_COLOR_YCBCR, true);
    const std::string f = at("feed_planar.jpg");
    const Args a("window:wi 9 4 50 40 filename:s " + f);
    ASSERT_FALSE(expect_same_file_per_feed("writejpgop", a, planar, f).empty());
    EXPECT_TRUE(jpeginfo_ok(f));
}

// Every engine allocation of a run fails in turn: each failure gives the out-of-memory
// result and leaks nothing, and past the last one the file is written.
TEST_F(WriteJpg, EveryAllocationFailureIsReportedAndLeaksNothing) {
    const struct {
        const char* what;
        unsigned parts;
        int photometry;
        bool planar;
        const char* args;
    } walks[] = {
        {"rgb with a comment and tables", 3, QENG_COLOR_SRGB, false, "comment:s walked visual:i 50 dct:s fast"},
        {"ycbcr planes window", 3, QENG_COLOR_YCBCR, true, "window:wi 3 2 30 15 sample:#i 2 1"},
    };
    for (const auto& c : walks) {
        SCOPED_TRACE(c.what);
        Raster r(8, c.parts, 37, 19, c.photometry, c.planar);
        const Args a(std::string(c.args) + " filename:s " + at("walk.jpg"));
        const optest::Walk w = optest::walk_allocations(optest::Op("writejpgop", optest::Args(a.words())),
                                                        {optest::Input{r.get(), r.data}}, optest::odd_feed(19));
        EXPECT_GT(w.failed, 2);  // the walk went through the run's allocations
        EXPECT_TRUE(jpeginfo_ok(at("walk.jpg")));
    }
}

TEST_F(WriteJpg, PlanarYCbCrIsCutPlaneByPlane) {
    // Scanline-interleaved YCbCr codes as the same samples interleaved by pixel do.
    auto pixel = base(QENG_COLOR_YCBCR);
    Raster planar(8, 3, 83, 61, QENG_COLOR_YCBCR, true);
    for (unsigned y = 0; y < 61; ++y)
        for (unsigned x = 0; x < 83; ++x)
            for (unsigned s = 0; s < 3; ++s) planar.data[(y * 3 + s) * 83 + x] = rgb_[(y * 83 + x) * 3 + s];
    const Bytes a = written("window:wi 9 4 50 40", *pixel, "pixel.jpg");
    const Bytes b = written("window:wi 9 4 50 40", planar, "planar.jpg");
    EXPECT_TRUE(coded_part(a) == coded_part(b));
    EXPECT_TRUE(jpeginfo_ok(at("planar.jpg")));
}

TEST_F(WriteJpg, QuantisationTableFiles) {
    auto r = base(QENG_COLOR_DEVICE_RGB);
    const std::string q = at("q.txt");
    const Bytes first = written("quality:i 60 saveQ:s " + q, *r, "q1.jpg");
    const std::string text(reinterpret_cast<const char*>(testsupport::read_file(q).data()), testsupport::read_file(q).size());
    EXPECT_EQ(text.rfind("Quantization table for channel 0:*\n", 0), 0u) << text;
    EXPECT_NE(text.find("\nQuantization table for channel 2:\n"), std::string::npos) << text;
    // Read back, the file gives the first table again, unscaled.
    const Bytes second = written("loadQ:#s " + q, *r, "q2.jpg");
    auto dqt = [](const Bytes& j) {
        Bytes t;
        for (const Segment& s : segments(j))
            if (s.marker == 0xDB) t.insert(t.end(), s.data.begin(), s.data.begin() + 65);
        return t;
    };
    const Bytes d1 = dqt(first), d2 = dqt(second);
    ASSERT_GE(d1.size(), 65u);
    ASSERT_GE(d2.size(), 65u);
    EXPECT_TRUE(Bytes(d1.begin() + 1, d1.begin() + 65) == Bytes(d2.begin() + 1, d2.begin() + 65));
    EXPECT_TRUE(jpeginfo_ok(at("q2.jpg")));

    // Text up to "*", then ten numbers: the tenth repeats to the end of the table (slot 2
    // holds it; scale 100 % leaves it as it is).
    testsupport::write_file(q, Bytes{});
    const std::string ten = "my table for channel 7 *\n 9 8 7 6 5 4 3 2 1 11\n";
    testsupport::write_file(q, Bytes(ten.begin(), ten.end()));
    const Bytes third = written("loadQ:#s " + q, *r, "q3.jpg");
    const Bytes d3 = dqt(third);
    ASSERT_GE(d3.size(), 65u);
    EXPECT_EQ(d3[0], 2);  // 8-bit table in slot 2
    // the DQT lists zigzag order; the natural order's first row starts 9 8 7 6 5 4 3 2
    EXPECT_EQ(d3[1], 9);
    EXPECT_EQ(d3[2], 8);   // zigzag 1 = natural 1
    EXPECT_EQ(d3[3], 1);   // zigzag 2 = natural 8, the ninth number
    int elevens = 0;
    for (int k = 1; k <= 64; ++k) elevens += d3[std::size_t(k)] == 11;
    EXPECT_EQ(elevens, 55);
    EXPECT_TRUE(jpeginfo_ok(at("q3.jpg")));

    struct Bad {
        const char* text;
        int files;
        const char* message;
    };
    const Bad bad[] = {
        {"* 4 0 3", 1, "QE-09: QEngWriteJpgOp: Q-Table file %s has a number (0) out of range"},
        {"* 40000", 1, "QE-09: QEngWriteJpgOp: Q-Table file %s has a number (32768) out of range"},
        {"* 1234567890123456789012345678901", 1, "QE-09: QEngWriteJpgOp: Numbers in Q-Table file %s seem to be too long"},
        {"no numbers after the star *", 1, "QE-09: QEngWriteJpgOp: Q-Table file %s has no numbers"},
        {"* 5", 3, "QE-09: QEngWriteJpgOp: Too many Q-Table files."},
    };
    for (const Bad& b : bad) {
        SCOPED_TRACE(b.text);
        testsupport::write_file(q, Bytes(b.text, b.text + std::strlen(b.text)));
        std::string files;
        for (int k = 0; k < b.files; ++k) files += " " + q;
        const WriteResult w = write("writejpgop", Args("loadQ:#s" + files + " filename:s " + at("bad.jpg")).words(), *r);
        char want[512];
        std::snprintf(want, sizeof want, b.message, q.c_str());
        EXPECT_EQ(w.init, -1);
        EXPECT_EQ(w.message, want);
    }
}

TEST_F(WriteJpg, CommentsProfilesAndDensity) {
    auto srgb = base(QENG_COLOR_SRGB);
    written("comment:s hello-there", *srgb, "c.jpg");
    std::string out;
    ASSERT_EQ(testsupport::run("rdjpgcom " + at("c.jpg"), &out), 0);
    EXPECT_EQ(out, "OrvelQEngV4.1nov07C111\nhello-there\n");

    // The built-in profile, a given one, none.
    const unsigned char* builtin = nullptr;
    int builtin_len = 0;
    ASSERT_EQ(QEngColorGetICCProfile(QENG_COLOR_SRGB, &builtin, &builtin_len), 1);
    auto icc_of = [&](const std::string& file) {
        testsupport::run("exiftool -icc_profile -b " + file + " > " + file + ".icc");
        return testsupport::read_file(file + ".icc");
    };
    EXPECT_TRUE(icc_of(at("c.jpg")) == Bytes(builtin, builtin + builtin_len));
    const unsigned char* cmyk = nullptr;
    int cmyk_len = 0;
    ASSERT_EQ(QEngColorGetICCProfile(QENG_COLOR_CMYK_LINEAR, &cmyk, &cmyk_len), 1);
    testsupport::write_file(at("given.icc"), Bytes(cmyk, cmyk + cmyk_len));
    written("loadicc:s " + at("given.icc"), *srgb, "g.jpg");
    EXPECT_TRUE(icc_of(at("g.jpg")) == Bytes(cmyk, cmyk + cmyk_len));
    written("noicc:", *srgb, "n.jpg");
    EXPECT_TRUE(icc_of(at("n.jpg")).empty());
    written("rawcolor:", *srgb, "r.jpg");
    EXPECT_TRUE(icc_of(at("r.jpg")).empty());
    // A header's profile data is kept; a file it names is embedded only when it is a profile.
    auto dev = base(QENG_COLOR_DEVICE_RGB);
    dev->h.rest = QEHdrSetHeaderData(dev->h.rest, "Photometry", "iccprofile", cmyk, cmyk_len);
    written("", *dev, "h.jpg");
    EXPECT_TRUE(icc_of(at("h.jpg")) == Bytes(cmyk, cmyk + cmyk_len));
    auto named = base(QENG_COLOR_DEVICE_RGB);
    named->set("Photometry", "iccprofile", at("given.icc").c_str());
    written("", *named, "hn.jpg");
    EXPECT_TRUE(icc_of(at("hn.jpg")) == Bytes(cmyk, cmyk + cmyk_len));
    named->set("Photometry", "iccprofile", at("base.ppm").c_str());
    const WriteResult leak = write("writejpgop", Args("filename:s " + at("leak.jpg")).words(), *named);
    EXPECT_EQ(leak.init, -1);
    EXPECT_EQ(leak.message, "QE-05: QEngWriteJpgOp: Error opening icc profile");

    // Densities: none, given in cm, the header's (an explicit one wins), faxlab's fixed 200 dpi.
    auto jfif = [](const Bytes& j) {
        for (const Segment& s : segments(j))
            if (s.marker == 0xE0 && s.data.size() >= 12 && std::memcmp(s.data.data(), "JFIF", 5) == 0)
                return std::to_string(s.data[7]) + " " + std::to_string(imgforge::load_be16(&s.data[8])) + " " +
                       std::to_string(imgforge::load_be16(&s.data[10]));
        return std::string("none");
    };
    EXPECT_EQ(jfif(written("", *dev, "d0.jpg")), "0 1 1");
    EXPECT_EQ(jfif(written("resolution:ff 300 300 cm:", *dev, "d1.jpg")), "2 300 300");
    dev->set("Origin", "resolution", 200.0);
    dev->set("Origin", "aspect", 2.0);
    dev->set("Origin", "units", "Inch");
    EXPECT_EQ(jfif(written("", *dev, "d2.jpg")), "1 200 100");
    EXPECT_EQ(jfif(written("resolution:ff 150 150", *dev, "d3.jpg")), "1 150 150");
    EXPECT_EQ(jfif(written("noappmarker:", *dev, "d4.jpg")), "none");

    auto lab = base(QENG_COLOR_FAXLAB);
    const Bytes l = written("resolution:ff 600 600", *lab, "lab.jpg");
    bool g3 = false;
    for (const Segment& s : segments(l))
        if (s.marker == 0xE1 && s.data.size() >= 10 && std::memcmp(s.data.data(), "G3FAX", 6) == 0)
            g3 = imgforge::load_be16(&s.data[8]) == 200;
    EXPECT_TRUE(g3);
    EXPECT_EQ(jfif(l), "none");
    EXPECT_TRUE(jpeginfo_ok(at("lab.jpg")));
}

TEST_F(WriteJpg, PassCopyGoesToStandardOutput) {
    auto r = base(QENG_COLOR_DEVICE_RGB);
    const std::string copy = at("stdout.bin");
    std::fflush(stdout);
    const int saved = dup(STDOUT_FILENO);
    const int fd = open(copy.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    dup2(fd, STDOUT_FILENO);
    close(fd);
    const WriteResult w = write("writejpgop", Args("passjpg: filename:s " + at("p.jpg")).words(), *r);
    std::fflush(stdout);
    dup2(saved, STDOUT_FILENO);
    close(saved);
    ASSERT_EQ(w.end, 1) << w.message;
    const Bytes file = testsupport::read_file(at("p.jpg"));
    EXPECT_FALSE(file.empty());
    EXPECT_TRUE(testsupport::read_file(copy) == file);
}

TEST_F(WriteJpg, PreCompressedStreams) {
    ASSERT_EQ(testsupport::run("cjpeg -quality 80 -outfile " + at("src.jpg") + " " + at("base.ppm")), 0);
    const std::string src = at("src.jpg");
    const Words read = iotest::entry("filename:s", {src.c_str()}) + iotest::entry("compressed:", {});
    const std::string out = at("pre.jpg");
    const Args wa("filename:s " + out);
    const iotest::CopyResult c = iotest::copy_all("readjpgop", read, "writejpgop", wa.words());
    ASSERT_EQ(c.writer_init, 1) << c.message;
    ASSERT_EQ(c.process, 1) << c.message;
    const Bytes j = testsupport::read_file(out);
    int soi = 0;
    for (std::size_t i = 0; i + 1 < j.size(); ++i) soi += j[i] == 0xFF && j[i + 1] == 0xD8;
    EXPECT_EQ(soi, 1);
    EXPECT_TRUE(jpeginfo_ok(out));
    EXPECT_TRUE(djpeg("", out) == djpeg("", at("src.jpg")));

    // Into the TIFF writer: one strip of the stream, which libtiff decodes as djpeg does.
    const std::string tif = at("pre.tif");
    const Args ta("filename:s " + tif);
    const iotest::CopyResult t = iotest::copy_all("readjpgop", read, "writetifop", ta.words());
    ASSERT_EQ(t.writer_init, 1) << t.message;
    ASSERT_EQ(t.process, 1) << t.message;
    ASSERT_EQ(testsupport::run("tiffcp -c none " + tif + " " + at("pre_plain.tif")), 0);
    std::string dump;
    // the strips as they are: tifffile refuses the subsampling tag tiffcp leaves behind
    ASSERT_EQ(testsupport::run(testsupport::python() +
                                   " -c \"import tifffile,sys; p=tifffile.TiffFile(sys.argv[1]).pages[0]; f=open(sys.argv[1],'rb'); "
                                   "[(f.seek(o), sys.stdout.buffer.write(f.read(n))) for o,n in zip(p.dataoffsets,p.databytecounts)]\" " +
                                   at("pre_plain.tif") + " > " + at("pre.raw"),
                               &dump),
              0);
    const Bytes decoded = testsupport::read_file(at("pre.raw"));
    EXPECT_TRUE(decoded == djpeg("", at("src.jpg")) || decoded == djpeg("-nosmooth", at("src.jpg")));
    EXPECT_FALSE(decoded.empty());

    // A stream that does not start with SOI.
    Raster fake(8, 3, 83, 61, QENG_COLOR_DEVICE_RGB);
    fake.h.compression = QENG_COMP_JPEG;
    fake.set("Compression", "compressors", "jpeg(subsample;2x2;1x1;1x1,ycc_transform)");
    const unsigned char eoi[] = {0xFF, 0xD9, 0, 0};
    const HandRun h = run_by_hand("writejpgop", Args("filename:s " + at("bad.jpg")).words(), fake.get(), eoi, 4, 0,
                                  QENG_CHUNK_LAST);
    ASSERT_EQ(h.init, 1) << h.message;
    EXPECT_EQ(h.process, 0);
    EXPECT_EQ(h.message, "QE-09: QEngWriteJpgOp: The input stream does not start with an SOI marker.");
    EXPECT_EQ(h.end, 0);
}

TEST_F(WriteJpg, ShortInputFails) {
    auto r = base(QENG_COLOR_DEVICE_RGB);
    const HandRun h = run_by_hand("writejpgop", Args("filename:s " + at("s.jpg")).words(), r->get(), r->data.data(),
                                  int(83 * 3 * 30), 30, QENG_CHUNK_LAST);
    ASSERT_EQ(h.init, 1) << h.message;
    EXPECT_EQ(h.process, 0);
    EXPECT_EQ(h.message, "QE-09: QEngWriteJpgOp: The input ended after 30 of 61 lines.");
    EXPECT_EQ(h.end, 0);
}

// A write that fails while the header's segments go out fails the init with libjpeg's
// message, and nothing is left behind (the leak checker sees the process end): the 64 KB
// buffer fills inside the software comment, after SOI and JFIF (20 bytes), the Exif
// segment (10 + 65500) and the comment's own 4.
TEST_F(WriteJpg, AWriteFailingInTheHeaderFailsTheInit) {
    auto r = base(QENG_COLOR_DEVICE_RGB);
    testsupport::write_file(at("exif.bin"), Bytes(65500, 0x11));
    const int fd = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    const WriteResult w =
        write("writejpgop", Args("noicc: exif:s " + at("exif.bin") + " fd:i " + std::to_string(fd)).words(), *r);
    ::close(fd);
    EXPECT_EQ(w.init, -1);
    EXPECT_EQ(w.message, "Output file write error --- out of disk space?");
}

}  // namespace
