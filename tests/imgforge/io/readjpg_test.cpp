// readjpgop against djpeg, cjpeg, ImageMagick and exiftool: files coded by cjpeg in its
// modes decode as djpeg -nosmooth decodes them (reduced, by other transforms, with fancy
// upsampling, cut short); the compressed stream keeps the image without APPn segments;
// Exif tags, ICC segments, densities and the init errors reach the header and the state.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "io_runner.h"
#include "qeng_color.h"

namespace {

using namespace iotest;
namespace fs = std::filesystem;

// The samples of a binary PNM file (P5 or P6, maxval 255).
Bytes pnm_samples(const Bytes& f) {
    // Four fields make up the header: type, width, height and maxval. With P6, 83 61 and 255 on
    // three lines, the fourth field ends at offset 12 and the samples start at 13.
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
    // Exactly one white-space byte closes the header. Skipping more would eat samples whose value
    // happens to be that of a blank or newline.
    ++at;
    return at <= f.size() ? Bytes(f.begin() + long(at), f.end()) : Bytes{};
}

// The source picture is 83 by 61 pixels, neither a multiple of 8, so the files have incomplete
// blocks at the right and bottom edges that the decoders must crop.
class ReadJpg : public optest::EngineTest {
protected:
    void SetUp() override {
        optest::EngineTest::SetUp();
        for (const char* tool : {"convert", "cjpeg", "djpeg", "exiftool"})
            ASSERT_TRUE(testsupport::have_tool(tool)) << testsupport::missing_judge(tool);
        ASSERT_EQ(testsupport::run("convert -seed 5 -size 83x61 plasma: -depth 8 " + at("base.ppm")), 0);
    }
    std::string at(const std::string& name) const { return (dir_ / name).string(); }
    // The exit status is ignored and warnings are dropped, because djpeg reports a cut file as a
    // warning yet still writes the picture. A caller that needs to know of a total failure has to
    // check for an empty result, as DecodesAsDjpeg does.
    Bytes djpeg(const std::string& options, const std::string& file) {
        const std::string out = file + ".pnm";
        testsupport::run("djpeg " + options + " -pnm -outfile " + out + " " + file + " 2>/dev/null");
        return pnm_samples(testsupport::read_file(out));
    }
    testsupport::TempDir dir_;
};

struct JpgCase {
    const char* cjpeg;   // cjpeg options
    const char* ours;    // "reduce n", "fast", "float", "fancy" or ""
    const char* djpeg;   // djpeg options that decode the same
};
// Without options the reader matches djpeg with -nosmooth; djpeg alone smooths the upsampled
// colour, which corresponds to "fancy" in the last row. A "reduce n" pairs with -scale 1/n.
const JpgCase jpg_cases[] = {
    {"", "", "-nosmooth"},
    {"-progressive", "", "-nosmooth"},
    {"-restart 1", "", "-nosmooth"},
    {"-restart 3B", "", "-nosmooth"},
    {"-sample 1x1", "", "-nosmooth"},
    {"-sample 2x1", "", "-nosmooth"},
    {"-sample 2x2", "", "-nosmooth"},
    {"-grayscale", "", "-nosmooth"},
    {"-rgb", "", "-nosmooth"},
    {"", "reduce 2", "-nosmooth -scale 1/2"},
    {"", "reduce 4", "-nosmooth -scale 1/4"},
    {"-progressive", "reduce 8", "-nosmooth -scale 1/8"},
    {"", "fast", "-nosmooth -dct fast"},
    {"", "float", "-nosmooth -dct float"},
    {"-sample 2x2", "fancy", ""},
};

TEST_F(ReadJpg, DecodesAsDjpeg) {
    int n = 0;
    for (const JpgCase& c : jpg_cases) {
        SCOPED_TRACE(std::string(c.cjpeg) + " / " + c.ours);
        const std::string f = at("c" + std::to_string(n++) + ".jpg");
        ASSERT_EQ(testsupport::run(std::string("cjpeg ") + c.cjpeg + " -outfile " + f + " " + at("base.ppm")), 0);
        Words args = entry("filename:s", {f.c_str()});
        const std::string o = c.ours;
        // Declared outside the if, since args keeps its address until read_all has run.
        int reduce = 0;
        if (o.rfind("reduce ", 0) == 0) {
            reduce = std::stoi(o.substr(7));
            args = args + entry("reduce:i", {&reduce});
        }
        if (o == "fast" || o == "float") args = args + entry("dct:s", {o == "fast" ? "fast" : "float"});
        if (o == "fancy") args = args + entry("fancy_upsampling:", {});
        const ReadResult r = read_all("readjpgop", args);
        ASSERT_EQ(r.init, 1) << r.message;
        ASSERT_EQ(r.process, 1) << r.message;
        const Bytes want = djpeg(c.djpeg, f);
        // Two empty results would compare equal, so the reference must hold something first.
        ASSERT_FALSE(want.empty());
        EXPECT_EQ(r.bytes.size(), want.size());
        EXPECT_TRUE(r.bytes == want);
        EXPECT_EQ(r.header.photometry, std::string(c.cjpeg) == "-grayscale" ? QENG_COLOR_DEVICE_GRAY : QENG_COLOR_DEVICE_RGB);
    }
}

TEST_F(ReadJpg, WindowsCutFilesAndCmyk) {
    const std::string f = at("w.jpg");
    ASSERT_EQ(testsupport::run("cjpeg -outfile " + f + " " + at("base.ppm")), 0);
    const Bytes whole = djpeg("-nosmooth", f);
    QEngWin win{5, 7, 30, 20};
    const ReadResult r = read_all("readjpgop", entry("filename:s", {f.c_str()}) + entry("window:wi", {&win}));
    ASSERT_EQ(r.init, 1) << r.message;
    Bytes want;
    // Rows 7 to 26 and columns 5 to 34 of the full decode at three bytes per pixel. The first
    // copied row starts at (7 * 83 + 5) * 3 = 1758 and is 90 bytes long.
    for (int y = 7; y < 27; ++y) want.insert(want.end(), whole.begin() + (y * 83 + 5) * 3, whole.begin() + (y * 83 + 35) * 3);
    EXPECT_TRUE(r.bytes == want);

    // Cut short: libjpeg warns and fills the rest, as djpeg does.
    Bytes b = testsupport::read_file(f);
    b.resize(b.size() * 2 / 3);
    const std::string cut = at("cut.jpg");
    testsupport::write_file(cut, b);
    const ReadResult rc = read_all("readjpgop", entry("filename:s", {cut.c_str()}));
    ASSERT_EQ(rc.init, 1) << rc.message;
    EXPECT_TRUE(rc.bytes == djpeg("-nosmooth", cut));

    // Adobe CMYK: the complemented ink libjpeg gives, against ImageMagick's decode.
    const std::string cmyk = at("cmyk.jpg");
    ASSERT_EQ(testsupport::run("convert " + at("base.ppm") + " -colorspace CMYK " + cmyk + " && convert " + cmyk +
                               " -depth 8 cmyk:" + at("cmyk.raw")),
              0);
    const ReadResult rk = read_all("readjpgop", entry("filename:s", {cmyk.c_str()}));
    ASSERT_EQ(rk.init, 1) << rk.message;
    EXPECT_EQ(rk.header.photometry, QENG_COLOR_DEVICE_CMYK);
    Bytes ink = testsupport::read_file(at("cmyk.raw"));
    // Raw ink 0 corresponds to sample 255 in the reader's output, so the reference is turned over
    // before comparing.
    for (auto& v : ink) v = static_cast<unsigned char>(255 - v);
    EXPECT_TRUE(rk.bytes == ink);
}

TEST_F(ReadJpg, CompressedStreamKeepsTheImageWithoutAppSegments) {
    const std::string f = at("c.jpg");
    // The comment and the Exif date give the file segments that the compressed stream has to leave
    // out.
    ASSERT_EQ(testsupport::run("cjpeg -sample 2x2 -outfile " + f + " " + at("base.ppm") +
                               " && exiftool -q -overwrite_original -Comment=hello -DateTimeOriginal='2004:05:06 10:11:12' " + f),
              0);
    Words args = entry("filename:s", {f.c_str()}) + entry("compressed:", {});
    // The call is made step by step instead of through read_all, because the header has to be
    // looked at while the state is open. A list passed to QEngCallInitByName directly needs its
    // end mark.
    args.push_back(QENG_ARGV_END);
    QEngState* st = nullptr;
    ASSERT_EQ(QEngCallInitByName("readjpgop", args.data(), &st), 1) << message_of(st);
    // The string names the sampling of each of the three components and the colour transform; 2x2
    // for the first comes from -sample 2x2 above.
    const char* comp = QEHdrGetHeaderParam(st->outHeaders[0]->rest, "Compression", "compressors");
    EXPECT_STREQ(comp, "jpeg(subsample;2x2;1x1;1x1,ycc_transform)");
    ReadResult r;
    drain(st, r);
    EXPECT_EQ(QEngCallEnd(st), 1);
    // Guards the indexed reads below. After the start marker the next one may be neither an APPn
    // marker, 0xE0 to 0xEF, nor a comment, 0xFE.
    ASSERT_GT(r.bytes.size(), 4u);
    EXPECT_EQ(r.bytes[0], 0xFF);
    EXPECT_EQ(r.bytes[1], 0xD8);
    EXPECT_EQ(r.bytes[2], 0xFF);
    EXPECT_TRUE(r.bytes[3] < 0xE0 || r.bytes[3] > 0xEF);
    EXPECT_NE(r.bytes[3], 0xFE);
    const std::string ours = at("ours.jpg");
    testsupport::write_file(ours, r.bytes);
    EXPECT_TRUE(djpeg("", ours) == djpeg("", f));
    EXPECT_LT(r.bytes.size(), testsupport::read_file(f).size());
}

TEST_F(ReadJpg, ExifFieldsProfileAndDensity) {
    const std::string f = at("e.jpg");
    ASSERT_EQ(testsupport::run("cjpeg -outfile " + f + " " + at("base.ppm") +
                               " && exiftool -q -overwrite_original -DateTimeOriginal='2004:05:06 10:11:12' "
                               "-ExposureTime=0.008 -FNumber=2.8 -ColorSpace=sRGB -LightSource=Daylight "
                               "-JFIF:XResolution=300 -JFIF:YResolution=150 -JFIF:ResolutionUnit=inches " + f),
              0);
    const std::string exif_out = at("exif.bin");
    Words args = entry("filename:s", {f.c_str()}) + entry("exif:s", {exif_out.c_str()});
    args.push_back(QENG_ARGV_END);
    QEngState* st = nullptr;
    ASSERT_EQ(QEngCallInitByName("readjpgop", args.data(), &st), 1) << message_of(st);
    QEHdr* rest = st->outHeaders[0]->rest;
    // Gives "-" for an absent entry, as a std::string must not be built from a null pointer, and
    // the failure then shows that the entry is missing.
    auto get = [&](const char* s, const char* k) {
        const char* v = QEHdrGetHeaderParam(rest, s, k);
        return std::string(v != nullptr ? v : "-");
    };
    EXPECT_EQ(get("Origin", "exif_data"), "true");
    EXPECT_EQ(get("Exif", "datetimeoriginal"), "2004:05:06 10:11:12");
    EXPECT_EQ(get("Exif", "exposuretime"), "0.008000");
    EXPECT_EQ(get("Exif", "fstop"), "2.800000");
    EXPECT_EQ(get("Exif", "colorspace"), "sRGB");
    EXPECT_EQ(get("Exif", "lightsource"), "Daylight");
    EXPECT_EQ(get("Origin", "units"), "inch");
    EXPECT_EQ(get("Origin", "resolution"), "300.000000");
    // The aspect is the horizontal density over the vertical one, 300 / 150 = 2, and the
    // resolution above is the horizontal one.
    EXPECT_EQ(get("Origin", "aspect"), "2.000000");
    EXPECT_EQ(QEngCallEnd(st), 1);
    const Bytes block = testsupport::read_file(exif_out);
    ASSERT_GT(block.size(), 8u);
    // The saved block begins with the byte-order mark of its TIFF structure, II or MM, so the Exif
    // identifier that precedes it in the segment is not part of the file.
    EXPECT_TRUE(block[0] == 'I' || block[0] == 'M');

    // A profile in one APP2 segment, as exiftool extracts it.
    const std::string icc = at("icc.jpg"), judged = at("judged.icc"), saved = at("saved.icc");
    ASSERT_EQ(testsupport::run("convert " + at("base.ppm") + " -profile /usr/share/color/icc/sRGB.icc " + icc +
                               " && exiftool -b -icc_profile " + icc + " > " + judged),
              0);
    args = entry("filename:s", {icc.c_str()}) + entry("saveicc:s", {saved.c_str()});
    args.push_back(QENG_ARGV_END);
    ASSERT_EQ(QEngCallInitByName("readjpgop", args.data(), &st), 1) << message_of(st);
    const unsigned char* data = nullptr;
    int len = 0;
    // data and len refer to the profile held with the header, so the comparison is made before
    // QEngCallEnd.
    ASSERT_EQ(QEHdrGetHeaderData(st->outHeaders[0]->rest, "Photometry", "iccprofile", &data, &len), 1);
    const Bytes profile = testsupport::read_file(judged);
    EXPECT_TRUE(Bytes(data, data + len) == profile);
    EXPECT_EQ(QEngCallEnd(st), 1);
    EXPECT_TRUE(testsupport::read_file(saved) == profile);
}

// A profile cut into three APP2 segments after SOI, stored in the order given.
Bytes with_icc_segments(const Bytes& jpeg, const Bytes& profile, std::initializer_list<int> order) {
    // Rounded up, so three parts always cover the profile: 100 bytes give parts of 34, 34 and 32.
    const std::size_t third = (profile.size() + 2) / 3;
    Bytes out(jpeg.begin(), jpeg.begin() + 2);
    for (int seq : order) {
        const std::size_t from = std::min(profile.size(), third * std::size_t(seq - 1));
        const std::size_t to = std::min(profile.size(), from + third);
        // The length counts its own two bytes, the 12-byte tag, the number and the count, but not
        // the marker. It is stored in 16 bits, so a part may hold at most 65535 - 16 = 65519
        // bytes.
        const std::size_t len = 2 + 14 + (to - from);
        // The array has 12 bytes, the 11 characters and the closing zero, which belongs to the
        // tag.
        const char tag[] = "ICC_PROFILE";
        out.insert(out.end(), {0xFF, 0xE2, static_cast<unsigned char>(len >> 8), static_cast<unsigned char>(len)});
        out.insert(out.end(), tag, tag + 12);
        out.push_back(static_cast<unsigned char>(seq));
        // The count remains 3 even when the order repeats a number, so a repeated one leaves
        // another missing.
        out.push_back(3);
        out.insert(out.end(), profile.begin() + long(from), profile.begin() + long(to));
    }
    out.insert(out.end(), jpeg.begin() + 2, jpeg.end());
    return out;
}

TEST_F(ReadJpg, IccSegmentsJoinInTheirNumbersOrderOrNotAtAll) {
    const std::string f = at("p.jpg");
    ASSERT_EQ(testsupport::run("cjpeg -outfile " + f + " " + at("base.ppm")), 0);
    const Bytes jpeg = testsupport::read_file(f);
    const Bytes profile = testsupport::read_file("/usr/share/color/icc/sRGB.icc");
    ASSERT_GT(profile.size(), 100u);
    struct Order { const char* what; std::initializer_list<int> seq; bool kept; };
    // In the first order the parts are all there and only need sorting. In the second, number 1
    // occurs twice and 2 is absent, so no profile may be given, not even a partial one.
    const Order orders[] = {{"2 1 3", {2, 1, 3}, true}, {"1 1 3", {1, 1, 3}, false}};
    for (const Order& o : orders) {
        SCOPED_TRACE(o.what);
        const std::string g = at(std::string("p") + o.what[2] + ".jpg");
        testsupport::write_file(g, with_icc_segments(jpeg, profile, o.seq));
        Words args = entry("filename:s", {g.c_str()});
        args.push_back(QENG_ARGV_END);
        QEngState* st = nullptr;
        ASSERT_EQ(QEngCallInitByName("readjpgop", args.data(), &st), 1) << message_of(st);
        const unsigned char* data = nullptr;
        int len = 0;
        const bool has = QEHdrGetHeaderData(st->outHeaders[0]->rest, "Photometry", "iccprofile", &data, &len) == 1;
        EXPECT_EQ(has, o.kept);
        if (has) {
            EXPECT_TRUE(Bytes(data, data + len) == profile);
        }
        // This flag is set in both cases: it reports that the file carries ICC segments, not that
        // they could be joined.
        EXPECT_STREQ(QEHdrGetHeaderParam(st->outHeaders[0]->rest, "Origin", "icc_profile"), "true");
        EXPECT_EQ(QEngCallEnd(st), 1);
    }
}

TEST_F(ReadJpg, InitErrors) {
    const std::string f = at("ok.jpg"), bad = at("bad.jpg"), missing = at("none.jpg");
    ASSERT_EQ(testsupport::run("cjpeg -outfile " + f + " " + at("base.ppm")), 0);
    // A frame header whose length field says 3, too short for its fixed fields.
    testsupport::write_file(bad, Bytes{0xFF, 0xD8, 0xFF, 0xC0, 0x00, 0x03, 0x00, 0xFF, 0xD9});
    QEngWin win{0, 0, 4, 4};
    QEngFWin fwin{0, 0, 0.5, 0.5};
    // Passed by address, so they must live as long as errs. The pair in zero makes the scale
    // factor 1/0.
    const int two = 2, zero[2] = {1, 0};
    // Messages of the reader carry a QE code; that of the corrupt file is libjpeg's own text,
    // passed on unchanged.
    struct Err { const char* what; Words args; const char* message; };
    const Err errs[] = {
        {"no file", entry("filename:s", {missing.c_str()}), "QE-05: QEngReadJpgOp: Can't open input file."},
        {"compressed window", entry("filename:s", {f.c_str()}) + entry("compressed:", {}) + entry("window:wi", {&win}),
         "QE-02: QEngReadJpgOp: Can't specify windows or scaling with compressed streams."},
        {"scale and smart", entry("filename:s", {f.c_str()}) + entry("reduce:i", {&two}) + entry("smart_idct:", {}),
         "QE-02: QEngReadJpgOp: Can't specify both scale and smart_idct."},
        {"zero denominator", entry("filename:s", {f.c_str()}) + entry("scale:ii", {&zero[0], &zero[1]}),
         "QE-02: QEngReadJpgOp: Divide by zero in scale factor."},
        {"both windows", entry("filename:s", {f.c_str()}) + entry("window:wi", {&win}) + entry("fwindow:wf", {&fwin}),
         "QE-02: QEngReadJpgOp: Can't specify both window and fwindow."},
        {"corrupt", entry("filename:s", {bad.c_str()}), "Bogus marker length"},
    };
    for (const Err& e : errs) {
        SCOPED_TRACE(e.what);
        const ReadResult r = read_all("readjpgop", e.args);
        EXPECT_EQ(r.init, -1);
        EXPECT_EQ(r.message, e.message);
    }
}

}  // namespace

namespace {

using namespace iotest;

// Fill bytes (repeated 0xFF) before markers are not segment lengths: the kept stream still
// decodes as the file does, and a segment length below 2 fails.
TEST_F(ReadJpg, CompressedFilterTakesFillBytesAndRefusesShortLengths) {
    const std::string f = at("fill.jpg");
    ASSERT_EQ(testsupport::run("cjpeg -outfile " + f + " " + at("base.ppm")), 0);
    const Bytes jpeg = testsupport::read_file(f);
    // SOI, fill, a COM segment, fill, then the rest after SOI (JFIF APP0 first).
    Bytes filled(jpeg.begin(), jpeg.begin() + 2);
    // After the start marker come two fill bytes, then FF FE with a length of 4, which counts
    // itself and the two letters, and last one fill byte ahead of the JFIF segment.
    filled.insert(filled.end(), {0xFF, 0xFF, 0xFF, 0xFE, 0x00, 0x04, 'h', 'i', 0xFF});
    filled.insert(filled.end(), jpeg.begin() + 2, jpeg.end());
    const std::string g = at("filled.jpg");
    testsupport::write_file(g, filled);
    const ReadResult r = read_all("readjpgop", entry("filename:s", {g.c_str()}) + entry("compressed:", {}));
    ASSERT_EQ(r.init, 1) << r.message;
    const std::string ours = at("filled_ours.jpg");
    testsupport::write_file(ours, r.bytes);
    EXPECT_TRUE(djpeg("", ours) == djpeg("", f));
    EXPECT_EQ(r.bytes[3], 0xDB);  // the first table follows SOI directly

    Bytes short_len(jpeg.begin(), jpeg.begin() + 2);
    // A length includes its own two bytes, so 1 is impossible. In compressed mode it is already
    // found at the start.
    short_len.insert(short_len.end(), {0xFF, 0xFE, 0x00, 0x01});
    short_len.insert(short_len.end(), jpeg.begin() + 2, jpeg.end());
    const std::string s = at("short.jpg");
    testsupport::write_file(s, short_len);
    const ReadResult rs = read_all("readjpgop", entry("filename:s", {s.c_str()}) + entry("compressed:", {}));
    EXPECT_EQ(rs.init, -1);
    EXPECT_EQ(rs.message, "Bogus marker length");
}

}  // namespace

namespace {

using namespace iotest;

// Sets the size in the first frame header of a JPEG file.
void set_frame_size(Bytes& f, unsigned width, unsigned height) {
    // Looks for the markers C0 to C2, and the bound keeps i + 8 inside the file. The search goes
    // byte by byte without following segment lengths, so it relies on no such pair occurring in
    // the segments before the frame header.
    for (std::size_t i = 2; i + 8 < f.size(); ++i) {
        if (f[i] != 0xFF || f[i + 1] < 0xC0 || f[i + 1] > 0xC2) continue;
        // Height comes before width, each with the high byte first: a width of 7016 is stored as
        // 0x1B, 0x68.
        f[i + 5] = std::uint8_t(height >> 8);
        f[i + 6] = std::uint8_t(height);
        f[i + 7] = std::uint8_t(width >> 8);
        f[i + 8] = std::uint8_t(width);
        return;
    }
    FAIL() << "no frame header";
}

// A stream of several scans is decoded through all its coefficients at once: a header whose
// buffer passes the reader's limit is refused before libjpeg sizes it, one of a 600 dpi A3
// page is taken (its data then runs short), and a single-scan file of the same refused size
// needs no such buffer.
TEST_F(ReadJpg, WholeImageBuffersAreBoundedByTheHeader) {
    struct Case {
        const char* cjpeg;
        unsigned width, height;
        bool refused;
    };
    // With libjpeg's two-byte coefficients and three full components, 60000 x 60000 needs about
    // 21.6 GB and the A3 page about 418 MB; the grayscale file needs about 7.2 GB. The last row
    // has no -progressive, so it has a single scan and is accepted at the large size.
    const Case cases[] = {
        {"-progressive -sample 1x1", 60000, 60000, true},
        {"-progressive -sample 1x1", 7016, 9921, false},
        {"-progressive -grayscale", 60000, 60000, true},
        {"-sample 1x1", 60000, 60000, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.cjpeg) + " " + std::to_string(c.width) + "x" + std::to_string(c.height));
        const std::string src = at("src.jpg"), big = at("big.jpg");
        ASSERT_EQ(testsupport::run(std::string("cjpeg ") + c.cjpeg + " -outfile " + src + " " + at("base.ppm")), 0);
        Bytes f = testsupport::read_file(src);
        set_frame_size(f, c.width, c.height);
        testsupport::write_file(big, f);
        // Started only: the rows of such sizes are not the point.
        Words args = entry("filename:s", {big.c_str()});
        args.push_back(QENG_ARGV_END);
        QEngState* st = nullptr;
        const int init = QEngCallInitByName("readjpgop", args.data(), &st);
        // The message is copied before QEngCallEnd closes the state it comes from.
        const std::string message = message_of(st);
        if (st != nullptr) QEngCallEnd(st);
        if (c.refused) {
            EXPECT_EQ(init, -1);
            // The size is part of the expected text, so a refused case of another size needs this
            // line changed too.
            EXPECT_NE(message.find("QEngReadJpgOp: Image of 60000 x 60000 pixels"), std::string::npos) << message;
            EXPECT_NE(message.find("past the reader's limit"), std::string::npos) << message;
        } else {
            EXPECT_EQ(init, 1) << message;
        }
    }
}

}  // namespace
