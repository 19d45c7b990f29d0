// The pipeline front through libpipefront.so: document facts against tiffinfo, identify
// and pdfinfo, page rows against ImageMagick's bitmap rows, whole documents converted and
// judged by qpdf, pdfimages, tiffinfo and djpeg, and the handles' lives.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <algorithm>
#include <cctype>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "pipefront.h"
#include "testsupport.h"

namespace {

namespace fs = std::filesystem;

std::string tool(const std::string& command) {
    std::string out;
    testsupport::run(command + " 2>/dev/null", &out);
    return out;
}

// Made once: a two-page G4 TIFF of generated pages, a JPEG, a PDF and a PNG, and (with the
// corpus) a three-page G4 TIFF of corpus scans.
struct Files {
    testsupport::TempDir dir;
    fs::path two, jpeg, pdf, png, scans;
    std::vector<fs::path> scan_pages;
    Files() {
        const std::string d = dir.path().string();
        std::string sh = "cd " + d +
                         " && convert -size 1700x2200 xc:white -fill black -draw 'rectangle 100,100 900,300'"
                         " -monochrome -depth 1 -units PixelsPerInch -density 200 -compress Group4 a.tif"
                         " && convert -size 1700x2200 xc:white -fill black -draw 'circle 850,1100 850,1400'"
                         " -monochrome -depth 1 -units PixelsPerInch -density 200 -compress Group4 b.tif"
                         " && tiffcp a.tif b.tif two.tif"
                         " && convert -size 320x240 gradient:red-blue -units PixelsPerInch -density 150 -quality 90 photo.jpg"
                         " && img2pdf -o doc.pdf a.tif"
                         " && convert -size 121x90 gradient:black-white -depth 8 -units PixelsPerInch -density 150"
                         " grey.png";
        EXPECT_EQ(testsupport::run(sh), 0);
        two = dir.path() / "two.tif";
        jpeg = dir.path() / "photo.jpg";
        pdf = dir.path() / "doc.pdf";
        png = dir.path() / "grey.png";
        const fs::path corpus = testsupport::corpus_dir();
        if (!corpus.empty()) {
            std::string list;
            for (const char* name : {"feyn.tif", "pageseg1.tif", "scots-frag.tif"}) {
                scan_pages.push_back(corpus / name);
                list += " " + (corpus / name).string();
            }
            scans = dir.path() / "scans.tif";
            EXPECT_EQ(testsupport::run("tiffcp" + list + " " + scans.string()), 0);
        }
    }
};

const Files& files() {
    static const Files f;
    return f;
}

struct Handle {
    PfntProcess* p = initPfntProcess(nullptr);
    ~Handle() { shutdownPfnt(p); }
};

TEST(Process, HandlesAndIdentifiers) {
    Handle a, b;
    ASSERT_NE(a.p, nullptr);
    ASSERT_NE(b.p, nullptr);
    EXPECT_EQ(a.p->tag, 164);
    EXPECT_EQ(a.p->size, 24);
    ASSERT_EQ(initDocument(a.p, 7, files().two.c_str()), 0);
    ASSERT_EQ(initDocument(b.p, 7, files().two.c_str()), 0);
    const PfntDocument* da = a.p->documents.first;
    const PfntDocument* db = b.p->documents.first;
    ASSERT_NE(da, nullptr);
    ASSERT_NE(db, nullptr);
    uint8_t expected[16] = {};
    const uint32_t t = uint32_t(a.p->created);
    for (int i = 0; i < 4; ++i) expected[i] = uint8_t(t >> (8 * i));
    expected[4] = 7;
    std::memset(expected + 8, 0x48, 4);
    for (int i = 0; i < 4; ++i) expected[12 + i] = uint8_t(a.p->serial >> (8 * i));
    EXPECT_EQ(std::memcmp(da->stackID, expected, 16), 0);
    // Two handles of one second never share an identifier.
    EXPECT_NE(std::memcmp(da->stackID, db->stackID, 16), 0);
    EXPECT_NE(std::memcmp(da->docID, db->docID, 16), 0);
    EXPECT_EQ(da->docID[0], 7);
    EXPECT_EQ(da->docID[8], 0x86);
    // b's shutdown leaves a's pipeline up.
    shutdownPfnt(b.p);
    b.p = nullptr;
    PfntDocumentInfo info{};
    EXPECT_EQ(documentInfo(a.p, 7, &info), 0);
    // Three documents closed by the shutdown.
    ASSERT_EQ(initDocument(a.p, 8, files().jpeg.c_str()), 0);
    ASSERT_EQ(initDocument(a.p, 9, files().png.c_str()), 0);
    EXPECT_EQ(a.p->documents.count, 3);
    EXPECT_EQ(shutdownPfnt(a.p), 0);
    a.p = nullptr;
    // The pipeline is down with the last handle: a new one starts it again.
    Handle c;
    ASSERT_NE(c.p, nullptr);
    EXPECT_EQ(initDocument(c.p, 1, files().two.c_str()), 0);
}

TEST(Process, BadArguments) {
    Handle h;
    ASSERT_EQ(initDocument(h.p, 1, files().two.c_str()), 0);
    PfntDocumentInfo info{};
    EXPECT_EQ(documentInfo(h.p, 1, nullptr), 7);
    EXPECT_EQ(documentInfo(h.p, 2, &info), 9);
    PfntProcess forged = *h.p;
    forged.tag = 165;
    EXPECT_EQ(documentInfo(&forged, 1, &info), 1);
    EXPECT_EQ(closeDocument(h.p, 2), 9);
    EXPECT_EQ(initDocument(h.p, 3, (files().dir.path() / "missing.tif").c_str()) == 0, false);
    const int32_t kind = 4;
    EXPECT_EQ(convertDocument(h.p, 1, (files().dir.path() / "x").c_str(), &kind), 5);
}

struct Judged {
    int width = 0, height = 0, bits = 0, samples = 0, x_res = 0, y_res = 0, pages = 0;
};

Judged tiffinfo_of(const fs::path& f) {
    Judged j;
    std::istringstream in(tool("tiffinfo " + f.string()));
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("TIFF Directory", 0) == 0) ++j.pages;
        if (j.pages > 1) continue;
        std::sscanf(line.c_str(), "  Image Width: %d Image Length: %d", &j.width, &j.height);
        std::sscanf(line.c_str(), "  Resolution: %d, %d", &j.x_res, &j.y_res);
        std::sscanf(line.c_str(), "  Bits/Sample: %d", &j.bits);
        std::sscanf(line.c_str(), "  Samples/Pixel: %d", &j.samples);
    }
    return j;
}

Judged identify_of(const fs::path& f) {
    Judged j;
    std::istringstream in(tool("identify -units PixelsPerInch -format '%w %h %z %[channels] %x %y\\n' " + f.string()));
    std::string channels;
    double x = 0, y = 0;
    in >> j.width >> j.height >> j.bits >> channels >> x >> y;
    j.samples = channels.rfind("gray", 0) == 0 ? 1 : 3;
    j.x_res = int(x + 0.5);
    j.y_res = int(y + 0.5);
    j.pages = 1;
    return j;
}

// pdfinfo for the pages and the page size, pdfimages for the image in it.
Judged pdfinfo_of(const fs::path& f) {
    Judged j;
    std::istringstream info(tool("pdfinfo " + f.string()));
    std::string line;
    while (std::getline(info, line)) std::sscanf(line.c_str(), "Pages: %d", &j.pages);
    std::istringstream list(tool("pdfimages -list " + f.string()));
    for (int n = 0; std::getline(list, line); ++n) {
        if (n != 2) continue;
        std::istringstream r(line);
        std::string page, num, type, color, comp, enc, interp, object, id;
        r >> page >> num >> type >> j.width >> j.height >> color >> comp >> j.bits >> enc >> interp >> object >> id >>
            j.x_res >> j.y_res;
        j.samples = color == "rgb" ? 3 : 1;
    }
    return j;
}

TEST(DocumentInfo, EqualsTheJudges) {
    IMGF_REQUIRE_JUDGE("tiffinfo");
    IMGF_REQUIRE_JUDGE("identify");
    IMGF_REQUIRE_JUDGE("pdfinfo");
    const struct {
        fs::path file;
        Judged (*judge)(const fs::path&);
        int32_t format_kind;
    } cases[] = {{files().two, tiffinfo_of, 2},
                 {files().jpeg, identify_of, 3},
                 {files().pdf, pdfinfo_of, 1},
                 {files().png, identify_of, 8}};
    Handle h;
    int32_t n = 0;
    for (const auto& c : cases) {
        ++n;
        ASSERT_EQ(initDocument(h.p, n, c.file.c_str()), 0) << c.file;
        const Judged j = c.judge(c.file);
        PfntDocumentInfo info{};
        ASSERT_EQ(documentInfo(h.p, n, &info), 0) << c.file;
        EXPECT_EQ(info.formatKind, c.format_kind) << c.file;
        EXPECT_EQ(info.pageCount, j.pages) << c.file;
        EXPECT_EQ(info.width, j.width) << c.file;
        EXPECT_EQ(info.width2, j.width) << c.file;
        EXPECT_EQ(info.height, j.height) << c.file;
        EXPECT_EQ(info.bitsPerPixel, j.bits * j.samples) << c.file;
        EXPECT_EQ(info.samplesPerPixel, j.samples) << c.file;
        EXPECT_EQ(info.xResolution, j.x_res) << c.file;
        EXPECT_EQ(info.yResolution, j.y_res) << c.file;
        // A second call reads the same page again, bound once.
        const int32_t bound = h.p->documents.first->boundPage;
        PfntDocumentInfo again{};
        ASSERT_EQ(documentInfo(h.p, n, &again), 0);
        EXPECT_EQ(std::memcmp(&info, &again, sizeof info), 0);
        EXPECT_EQ(h.p->documents.first->boundPage, bound);
    }
}

TEST(PageToMemDIB, RowsEqualImageMagicksBitmap) {
    IMGF_REQUIRE_JUDGE("convert");
    Handle h;
    ASSERT_EQ(initDocument(h.p, 1, files().two.c_str()), 0);
    PfntDocumentInfo info{};
    uint32_t size = 0;
    ASSERT_EQ(pageToMemDIB(h.p, 1, 2, 0, &size, nullptr, &info), 0);
    EXPECT_EQ(size, 216u * 2200u);
    std::vector<unsigned char> rows(size);
    uint32_t short_size = size - 1;
    EXPECT_EQ(pageToMemDIB(h.p, 1, 2, 0, &short_size, rows.data(), &info), 7);
    ASSERT_EQ(pageToMemDIB(h.p, 1, 2, 0, &size, rows.data(), &info), 0);
    EXPECT_EQ(info.rowWord, 216);
    EXPECT_EQ(info.width, 1700);
    EXPECT_EQ(info.height, 2200);
    EXPECT_EQ(info.bitsPerPixel, 1);
    // ImageMagick's BMP3 of page 2: its pixel array, bottom-up rows of 216 bytes. Ours
    // have ink as ones: where its palette makes index 1 white, its bits are ours inverted.
    const fs::path bmp = files().dir.path() / "page2.bmp";
    ASSERT_EQ(testsupport::run("convert '" + files().two.string() + "[1]' -type bilevel BMP3:" + bmp.string()), 0);
    const std::vector<unsigned char> b = testsupport::read_file(bmp);
    ASSERT_GT(b.size(), 14u);
    const uint32_t offset = uint32_t(b[10]) | uint32_t(b[11]) << 8 | uint32_t(b[12]) << 16 | uint32_t(b[13]) << 24;
    ASSERT_EQ(b.size() - offset, size_t(size));
    const bool one_is_white = b[58] == 0xFF;
    size_t differ = 0;
    for (size_t y = 0; y < 2200; ++y)
        for (size_t x = 0; x < 212; ++x) {  // whole bytes of the 1700 pixels
            const unsigned char theirs = one_is_white ? uint8_t(~b[offset + y * 216 + x]) : b[offset + y * 216 + x];
            if (theirs != rows[y * 216 + x]) ++differ;
        }
    EXPECT_EQ(differ, 0u);
    // Page 3 of two: 4, and the document is gone.
    EXPECT_EQ(pageToMemDIB(h.p, 1, 3, 0, &size, nullptr, &info), 4);
    EXPECT_EQ(documentInfo(h.p, 1, &info), 9);
}

TEST(MakeThumb, WritesTheBitmap) {
    IMGF_REQUIRE_JUDGE("identify");
    Handle h;
    ASSERT_EQ(initDocument(h.p, 1, files().jpeg.c_str()), 0);
    PfntDocumentInfo info{};
    const fs::path tmb = files().dir.path() / "photo.tmb";
    ASSERT_EQ(makeThumbImage(h.p, 1, tmb.c_str(), 70, 90, &info), 0);
    EXPECT_EQ(tool("identify -format '%w %h' bmp:" + tmb.string()), "70 90");
    EXPECT_EQ(info.formatKind, 4);
    EXPECT_EQ(info.width, 70);
    EXPECT_EQ(info.rowWord, 70 * 3);
    EXPECT_EQ(info.xResolution, 96);
}

// Every page of the corpus scans, converted.
struct Converted {
    Handle h;
    fs::path out;
    int32_t rc = -1;
    Converted(int32_t kind, const char* name) {
        out = files().dir.path() / name;
        if (files().scans.empty()) return;
        EXPECT_EQ(initDocument(h.p, 1, files().scans.c_str()), 0);
        rc = convertDocument(h.p, 1, out.c_str(), &kind);
    }
};

TEST(ConvertDocument, ToPdf) {
    IMGF_REQUIRE_CORPUS();
    IMGF_REQUIRE_JUDGE("qpdf");
    IMGF_REQUIRE_JUDGE("pdfimages");
    Converted c(1, "scans.pdf");
    ASSERT_EQ(c.rc, 0);
    EXPECT_EQ(testsupport::run("qpdf --check " + c.out.string() + " > /dev/null"), 0);
    EXPECT_NE(tool("pdfinfo " + c.out.string()).find("Pages:           3"), std::string::npos);
    // poppler's -mono rendering of a G4 page is not its image bit for bit (not even for
    // img2pdf's PDF of the same scan), so the image pdfimages takes out of each page is
    // what must equal the scan.
    for (size_t i = 0; i < files().scan_pages.size(); ++i) {
        const fs::path& scan = files().scan_pages[i];
        const std::string page = std::to_string(i + 1);
        const fs::path base = files().dir.path() / ("page" + page);
        ASSERT_EQ(testsupport::run("pdfimages -tiff -f " + page + " -l " + page + " " + c.out.string() + " " +
                                   base.string()), 0);
        std::string ae;
        testsupport::run("compare -metric AE " + base.string() + "-000.tif " + scan.string() + " null: 2>&1", &ae);
        EXPECT_EQ(ae, "0") << scan;
    }
}

TEST(ConvertDocument, ToTiffCopiesStrips) {
    IMGF_REQUIRE_CORPUS();
    IMGF_REQUIRE_JUDGE("tiffinfo");
    Converted c(2, "scans-out.tif");
    ASSERT_EQ(c.rc, 0);
    EXPECT_EQ(testsupport::run("tiffinfo -D " + c.out.string() + " > /dev/null"), 0);
    EXPECT_EQ(tiffinfo_of(c.out).pages, 3);
    // The same coded strips, byte for byte: tiffinfo -s -d lists each strip's bytes.
    const auto strips = [](const fs::path& f) {
        std::string all = tool("tiffinfo -d " + f.string());
        std::string keep;
        std::istringstream in(all);
        std::string line;
        bool data = false;
        while (std::getline(in, line)) {
            if (line.rfind("Strip ", 0) == 0) data = true;
            if (line.rfind("TIFF Directory", 0) == 0) data = false;
            if (data) keep += line + "\n";
        }
        return keep;
    };
    EXPECT_EQ(strips(c.out), strips(files().scans));
    EXPECT_FALSE(strips(c.out).empty());
}

TEST(ConvertDocument, ToJpegFiles) {
    IMGF_REQUIRE_CORPUS();
    IMGF_REQUIRE_JUDGE("djpeg");
    Converted c(3, "scans.jpg");
    ASSERT_EQ(c.rc, 0);
    int found = 0;
    for (const auto& e : fs::directory_iterator(files().dir.path())) {
        const std::string n = e.path().filename().string();
        if (n.rfind("scans-", 0) != 0 || e.path().extension() != ".jpg") continue;
        ++found;
        EXPECT_EQ(testsupport::run("djpeg " + e.path().string() + " > /dev/null"), 0) << n;
    }
    EXPECT_EQ(found, 3);
}

TEST(ConvertDocument, ToProfileC) {
    IMGF_REQUIRE_CORPUS();
    IMGF_REQUIRE_JUDGE("tiffinfo");
    Converted c(5, "scans.tfx");
    ASSERT_EQ(c.rc, 0);
    EXPECT_EQ(testsupport::run("tiffinfo -D " + c.out.string() + " > /dev/null"), 0);
    std::istringstream in(tool("tiffinfo " + c.out.string()));
    std::string line;
    int pages = 0;
    while (std::getline(in, line)) {
        int w = 0, h = 0;
        if (std::sscanf(line.c_str(), "  Image Width: %d Image Length: %d", &w, &h) == 2) {
            ++pages;
            EXPECT_TRUE(w == 864 || w == 1024 || w == 1216 || w == 1728 || w == 2048 || w == 2432 || w == 2592 ||
                        w == 3072 || w == 3456 || w == 3648 || w == 4096 || w == 4864)
                << w;
        }
    }
    EXPECT_EQ(pages, 3);
}

// ---- Every call on every kind of page that is filed ----
//
// Each kind is made from the sample scans, opened as a document, and taken through every
// call a user of the library has, in the order a device's filing takes them: the page
// facts, the thumbnail, every page as bitmap rows, then the document converted into each
// output kind in turn on the one open document. Every output is judged by a tool of its own
// format, page by page against the source's page as ImageMagick or poppler reads it.

struct Kind {
    const char* name;
    const char* file;
    const char* make;  // run in the scratch folder; $C is the corpus
    int pages;
    bool bilevel;      // the page's (first page's) samples are 1 bit
    bool lossy;        // the source's pixels are JPEG-coded: its decoding is within a level or two
    // Results: documentInfo, makeThumbImage, pageToMemDIB, convertDocument 1, 2, 3, 5. A
    // refusal (non-zero) must carry its reason.
    int32_t info_rc, thumb_rc, dib_rc, convert_rc[4];
    const char* refusal;
    // The most a lossless page's samples may differ from ImageMagick's by, in levels: a page
    // whose colours are made by the same formula as its, rounded otherwise.
    int levels = 0;
    // A page of several layers, which the source gives as the one layer it chooses: that
    // layer's file for page %d, every output's reference.
    const char* chosen = nullptr;
};

// Scans are cut or reduced so that every kind stays cheap; 300 dpi is kept on the bilevel
// page so that its G4 coding is the scanner's.
const Kind kinds[] = {
    {"bilevel G4", "g4.tif",
     "convert $C/feyn.tif -crop 900x1000+600+600 +repage -type bilevel -density 300 -units PixelsPerInch"
     " -compress Group4 g4.tif",
     1, true, false, 0, 0, 0, {0, 0, 0, 0}, nullptr},
    {"bilevel uncompressed", "raw.tif",
     "convert g4.tif -type bilevel -compress None raw.tif", 1, true, false, 0, 0, 0, {0, 0, 0, 0}, nullptr},
    {"grey JPEG", "grey.jpg", "convert $C/lucasta.047.jpg -resize 30% -quality 85 grey.jpg", 1, false, true, 0, 0, 0,
     {0, 0, 0, 0}, nullptr},
    {"colour JPEG", "colour.jpg", "convert $C/1555.007.jpg -resize 30% -quality 85 colour.jpg", 1, false, true, 0, 0,
     0, {0, 0, 0, 0}, nullptr},
    {"CMYK JPEG", "cmyk.jpg", "convert $C/1555.007.jpg -resize 30% -colorspace CMYK -quality 85 cmyk.jpg", 1, false,
     true, 0, 0, 0, {0, 0, 0, 0}, nullptr},
    {"RGB LZW TIFF", "rgb.tif", "convert $C/1555.007.jpg -resize 30% -compress LZW rgb.tif", 1, false, false, 0, 0,
     0, {0, 0, 0, 0}, nullptr},
    // 16-bit samples have no type in the layered TIFF library: the engine's reader reads
    // them, narrowed to 8 bits.
    {"16-bit RGB TIFF", "rgb16.tif", "convert $C/1555.007.jpg -resize 30% -depth 16 -compress None rgb16.tif", 1,
     false, true, 0, 0, 0, {0, 0, 0, 0}, nullptr},
    {"16-bit grey TIFF", "grey16.tif", "convert rgb16.tif -colorspace Gray grey16.tif", 1, false, true, 0, 0, 0,
     {0, 0, 0, 0}, nullptr},
    {"16-bit RGBA TIFF", "rgba16.tif",
     "convert $C/1555.007.jpg -resize 30% -depth 16 -alpha on -channel A -evaluate set 50% +channel -compress None"
     " rgba16.tif",
     1, false, false, 5, 8, 5, {8, 8, 8, 8},
     "four 16-bit samples (RGB and alpha) have no type in the layered TIFF library and are not a page the engine's "
     "reader gives as RGB or grey: the page's facts are unsupported (5, SIO code 6) and every call that needs "
     "its pixels ends with 8"},
    // Four 8-bit samples, which the layered TIFF library makes no raster of: the engine's
    // reader reads them, inks as the RGB they print, RGB with alpha laid over white.
    {"CMYK TIFF", "cmyk.tif", "convert $C/1555.007.jpg -resize 30% -colorspace CMYK -compress LZW cmyk.tif", 1, false,
     false, 0, 0, 0, {0, 0, 0, 0}, nullptr, 1},
    {"RGBA TIFF", "rgba.tif",
     "convert $C/1555.007.jpg -resize 30% -alpha on -channel A -fx 'i/w' +channel -compress LZW rgba.tif", 1, false,
     false, 0, 0, 0, {0, 0, 0, 0}, nullptr, 1},
    {"4-bit palette TIFF", "pal4.tif",
     "convert $C/1555.007.jpg -resize 30% -colors 16 -type Palette -depth 4 -compress None pal4.tif", 1, false,
     false, 0, 0, 0, {0, 0, 0, 0}, nullptr},
    {"8-bit palette TIFF", "pal8.tif",
     "convert $C/1555.007.jpg -resize 30% -colors 200 -type Palette -depth 8 -compress LZW pal8.tif", 1, false,
     false, 0, 0, 0, {0, 0, 0, 0}, nullptr},
    {"grey PNG", "grey.png", "convert $C/lucasta.047.jpg -resize 30% -colorspace Gray -define png:color-type=0 grey.png",
     1, false, false, 0, 0, 0, {0, 0, 0, 0}, nullptr},
    {"RGB PNG", "rgb.png", "convert $C/1555.007.jpg -resize 30% -define png:color-type=2 rgb.png", 1, false, false, 0,
     0, 0, {0, 0, 0, 0}, nullptr},
    {"GIF", "page.gif", "convert $C/1555.007.jpg -resize 30% -colors 64 page.gif", 1, false, false, 0, 0, 0,
     {0, 0, 0, 0}, nullptr},
    {"BMP", "page.bmp", "convert $C/1555.007.jpg -resize 30% BMP3:page.bmp", 1, false, false, 0, 0, 0, {0, 0, 0, 0},
     nullptr},
    {"TIFF-FX (profile C)", "fx.tif", nullptr, 1, false, true, 0, 0, 0, {0, 0, 0, 0}, nullptr},
    // Mixed raster content (profile M), written by our own layered TIFF writer ($M): two
    // pages of a G4 mask (layer 2, the first directory), an 8-bit background at half the
    // mask's resolution (layer 1: the page with its text closed over, as a mixed raster
    // coder leaves it) and a foreground patch (layer 3), each in SubIFDs with its
    // ImageLayer. The TIFF source gives each page as one layer, the first its layer table
    // has (the background): that is what every call gives a user, in every output kind, and
    // no call composes the layers. Its layer word is 2, so no sink copies the page as
    // stored (a plain TIFF or profile C file cannot hold its layers); each writes the
    // background's pixels.
    {"layered TIFF-FX (profile M)", "mrc.tif",
     "convert $C/feyn.tif -crop 1728x160+0+700 +repage -type bilevel mrc-m1.pbm"
     " && convert $C/1555.007.jpg -colorspace Gray -resize 864x80! -morphology Close Disk:4 -depth 8 mrc-bg1.pgm"
     " && convert $C/lucasta.047.jpg -resize 160x60! -depth 8 mrc-fg1.ppm"
     " && convert $C/pageseg1.tif -crop 1728x160+100+300 +repage -type bilevel mrc-m2.pbm"
     " && convert $C/lucasta.047.jpg -colorspace Gray -resize 864x80! -morphology Close Disk:4 -depth 8 mrc-bg2.pgm"
     " && convert $C/1555.007.jpg -colorspace Gray -resize 200x60! -depth 8 mrc-fg2.pgm"
     " && $M mrc.tif --page 2:200:0:0:mrc-m1.pbm 1:100:0:0:mrc-bg1.pgm 3:200:40:60:mrc-fg1.ppm"
     " --page 2:200:0:0:mrc-m2.pbm 1:100:0:0:mrc-bg2.pgm 3:200:1000:90:mrc-fg2.pgm",
     2, false, false, 0, 0, 0, {0, 0, 0, 0}, nullptr, 0, "mrc-bg%d.pgm"},
    {"mixed multi-page TIFF", "mixed.tif", "tiffcp g4.tif rgb.tif pal4.tif mixed.tif", 3, true, false, 0, 0, 0,
     {0, 0, 0, 0}, nullptr},
    {"img2pdf's PDF", "i2p.pdf", "img2pdf -o i2p.pdf grey.jpg colour.jpg g4.tif", 3, false, true, 0, 0, 0,
     {0, 0, 0, 0}, nullptr},
    {"Ghostscript's PDF", "gs.pdf", "gs -q -dNOPAUSE -dBATCH -dSAFER -sDEVICE=pdfwrite -o gs.pdf i2p.pdf", 3, false,
     true, 0, 0, 0, {0, 0, 0, 0}, nullptr},
};

// An image as ImageMagick reads it, in sRGB (a CMYK page is kept CMYK where the output
// takes it), as a PNG beside the reference.
std::string in_srgb(const fs::path& ref, const std::string& image) {
    const std::string png = ref.string() + ".cmp.png";
    return testsupport::run("convert '" + image + "' -colorspace sRGB " + png + " 2>/dev/null") == 0 ? png : image;
}

double psnr(const fs::path& a, const std::string& b) {
    std::string out;
    testsupport::run("compare -metric PSNR '" + a.string() + "' '" + in_srgb(a, b) + "' null: 2>&1", &out);
    if (out.rfind("inf", 0) == 0) return 1000;
    char* end = nullptr;
    const double v = std::strtod(out.c_str(), &end);
    return end != out.c_str() ? v : -1;
}

// The pixels that differ by more than levels in a sample.
long absolute_error(const fs::path& a, const std::string& b, int levels = 0) {
    std::string out;
    const std::string fuzz = levels > 0 ? "-fuzz " + std::to_string(levels * 100.0 / 255 + 0.1) + "% " : "";
    testsupport::run("compare " + fuzz + "-metric AE '" + a.string() + "' '" + in_srgb(a, b) + "' null: 2>&1", &out);
    char* end = nullptr;
    const long v = std::strtol(out.c_str(), &end, 10);
    return end != out.c_str() && *end == '\0' ? v : -1;
}

// The scratch folder with every kind made, each page's reference as a PNG.
struct Kinds {
    testsupport::TempDir dir;
    bool made = false;
    Kinds() {
        const fs::path corpus = testsupport::corpus_dir();
        if (corpus.empty()) return;
        const std::string cd = "cd " + dir.path().string() + " && C=" + corpus.string() + " && M=" + MRC_WRITER_PATH +
                               " && ";
        for (const Kind& k : kinds) {
            if (k.make == nullptr) {
                // Our own profile C file of the colour page: the device side files these. At
                // 100 dpi the page is brought to 864 pixels, the A4 width there.
                Handle h;
                const int32_t fx = 5;
                EXPECT_EQ(testsupport::run(cd + "convert colour.jpg -units PixelsPerInch -density 100 colour100.jpg"), 0);
                EXPECT_EQ(initDocument(h.p, 1, (dir / "colour100.jpg").c_str()), 0);
                EXPECT_EQ(convertDocument(h.p, 1, (dir / k.file).c_str(), &fx), 0);
                continue;
            }
            EXPECT_EQ(testsupport::run(cd + k.make), 0) << k.make;
        }
        for (const Kind& k : kinds)
            for (int i = 0; i < k.pages; ++i) {
                const std::string ref = reference(k, i).string();
                const std::string src = (dir / k.file).string();
                if (k.chosen != nullptr) {
                    char layer[64];
                    std::snprintf(layer, sizeof layer, k.chosen, i + 1);
                    EXPECT_EQ(testsupport::run(cd + "convert " + layer + " " + ref), 0);
                } else if (std::string(k.file).find(".pdf") != std::string::npos) {
                    const std::string n = std::to_string(i + 1);
                    EXPECT_EQ(testsupport::run(cd + "pdfimages -png -f " + n + " -l " + n + " " + src + " pref && mv pref-000.png " + ref), 0);
                } else if (k.make == nullptr) {
                    // ImageMagick cannot read ITULab: the page it was made from, at its size.
                    EXPECT_EQ(testsupport::run(cd + "convert colour.jpg -resize $(identify -ping -format '%wx%h' " + src +
                                               ")! " + ref), 0);
                } else {
                    // A page with alpha as it shows on white paper.
                    EXPECT_EQ(testsupport::run(cd + "convert '" + src + "[" + std::to_string(i) +
                                               "]' -background white -alpha remove -colorspace sRGB " + ref),
                              0);
                }
            }
        made = true;
    }
    fs::path reference(const Kind& k, int page) const {
        return dir / ("ref-" + std::string(k.file) + "-" + std::to_string(page) + ".png");
    }
};

const Kinds& made_kinds() {
    static const Kinds k;
    return k;
}

// The rows pageToMemDIB gives, with a BMP header of the facts it gives, so that ImageMagick
// can read them: bottom-up rows padded to 4 bytes, ink as 1 in a 1-bit page, BGR pixels.
void write_bmp(const fs::path& f, const PfntDocumentInfo& info, const std::vector<unsigned char>& rows) {
    const uint32_t colours = info.bitsPerPixel <= 8 ? 1u << info.bitsPerPixel : 0;
    const uint32_t offset = 14 + 40 + 4 * colours;
    std::vector<unsigned char> b(offset, 0);
    auto le32 = [&](size_t at, uint32_t v) {
        for (int i = 0; i < 4; ++i) b[at + i] = uint8_t(v >> (8 * i));
    };
    b[0] = 'B';
    b[1] = 'M';
    le32(2, uint32_t(offset + rows.size()));
    le32(10, offset);
    le32(14, 40);
    le32(18, uint32_t(info.width));
    le32(22, uint32_t(info.height));
    b[26] = 1;
    b[28] = uint8_t(info.bitsPerPixel);
    le32(34, uint32_t(rows.size()));
    le32(46, colours);
    for (uint32_t i = 0; i < colours; ++i) {
        // A 1-bit page holds ink as 1; a grey page its level.
        const uint8_t level = colours == 2 ? uint8_t(i == 0 ? 255 : 0) : uint8_t(i * 255 / (colours - 1));
        b[54 + 4 * i] = b[55 + 4 * i] = b[56 + 4 * i] = level;
    }
    b.insert(b.end(), rows.begin(), rows.end());
    testsupport::write_file(f, b);
}

// The offset and length of every old-style JPEG directory's stream, in directory order (0, 0
// for a directory of another coding).
std::vector<std::pair<long, long>> old_style_streams(const fs::path& f) {
    std::vector<std::pair<long, long>> out;
    std::istringstream in(tool("tiffinfo " + f.string()));
    for (std::string line; std::getline(in, line);) {
        long v = 0;
        if (line.rfind("TIFF Directory", 0) == 0) out.emplace_back(0, 0);
        else if (!out.empty() && std::sscanf(line.c_str(), "  JpegInterchangeFormat: %ld", &v) == 1) out.back().first = v;
        else if (!out.empty() && std::sscanf(line.c_str(), "  JpegInterchangeFormatLength: %ld", &v) == 1)
            out.back().second = v;
    }
    return out;
}

int tiff_pages(const fs::path& f) {
    std::istringstream in(tool("tiffinfo " + f.string()));
    std::string line;
    int n = 0;
    while (std::getline(in, line)) n += line.rfind("TIFF Directory", 0) == 0;
    return n;
}

// Whether page i of a converted output is page i of the source: exactly, where neither the
// source nor the output coded it with loss; within the coding otherwise.
void expect_page(const Kind& k, int page, const fs::path& ref, const std::string& out, bool out_lossy,
                 const std::string& what) {
    SCOPED_TRACE(what + " page " + std::to_string(page + 1));
    if (!k.lossy && !out_lossy) {
        EXPECT_EQ(absolute_error(ref, out, k.levels), 0);
    } else {
        // A text page in JPEG keeps its edges within about 22 dB; photographs far better.
        EXPECT_GE(psnr(ref, out), k.bilevel && page == 0 ? 20.0 : 26.0);
    }
}

// Page i of a TIFF-FX output against the source page. ImageMagick cannot read ITULab: an
// ITULab page's samples are taken out by tifffile and Pillow (fx_page.py) and turned into
// sRGB by ImageMagick, the T.42 ranges mapped onto its own Lab (a* + 127.5, b* + 127.5 in
// eighths of 255); a one-sample page holds grey levels; a bilevel page ImageMagick reads.
// The page was scaled to a paper width, so it is brought back to the source's size and
// judged by normalised cross-correlation: about 0.85 or more for the page, under 0.35 for
// another page or the page mirrored.
// A page kept at its size with samples uncoded (exact) must equal the reference sample for
// sample.
void expect_fx_page(const fs::path& ref, const fs::path& fx, int page, bool exact = false) {
    SCOPED_TRACE("TIFF-FX page " + std::to_string(page + 1));
    const std::string samples = fx.string() + "-" + std::to_string(page) + ".pnm";
    const std::string script = (testsupport::source_dir() / "tests/pipefront/fx_page.py").string();
    std::string kind;
    ASSERT_EQ(testsupport::run(testsupport::python() + " " + script + " " + fx.string() + " " + std::to_string(page) +
                                   " " + samples,
                               &kind),
              0);
    const std::string size = tool("identify -format '%wx%h' " + ref.string());
    const std::string judged = samples + ".png";
    std::string from = samples;
    if (kind == "itulab\n") {
        from += " -set colorspace Lab -channel G -function Polynomial 0.666667,0.165359"
                " -channel B -function Polynomial 0.784314,0.204729 +channel -colorspace sRGB";
    } else if (kind != "grey\n") {
        from = "'" + fx.string() + "[" + std::to_string(page) + "]'";
    }
    ASSERT_EQ(testsupport::run("convert " + from + " -filter box -resize " + size + "! " + judged), 0);
    std::string out;
    testsupport::run("compare -metric NCC " + judged + " " + ref.string() + " null: 2>&1", &out);
    EXPECT_GE(std::strtod(out.c_str(), nullptr), 0.8) << out;
    if (exact) {
        EXPECT_EQ(kind, "grey\n");
        EXPECT_EQ(absolute_error(ref, samples), 0);
    }
    fs::remove(samples);
}

class EveryCall : public ::testing::TestWithParam<size_t> {};

TEST_P(EveryCall, ResultsAndJudgedOutputs) {
    IMGF_REQUIRE_CORPUS();
    for (const char* judge : {"convert", "compare", "identify", "tiffcp", "tiffinfo", "qpdf", "pdfinfo", "pdfimages",
                              "djpeg", "img2pdf", "gs"})
        IMGF_REQUIRE_JUDGE(judge);
    const Kind& k = kinds[GetParam()];
    const Kinds& m = made_kinds();
    ASSERT_TRUE(m.made);
    if (k.info_rc != 0 || k.thumb_rc != 0 || k.dib_rc != 0) {
        ASSERT_NE(k.refusal, nullptr) << "a refusal says why";
    }
    const fs::path src = m.dir / k.file;
    const fs::path out = m.dir / ("out-" + std::string(k.file));
    // No call, refused or not, touches the filed page.
    const std::vector<unsigned char> filed = testsupport::read_file(src);
    struct Untouched {
        const fs::path& src;
        const std::vector<unsigned char>& bytes;
        ~Untouched() { EXPECT_TRUE(testsupport::read_file(src) == bytes) << src << " was changed"; }
    } untouched{src, filed};
    if (k.chosen != nullptr) {
        // A layered file as libtiff reads it: every page's three images, each with its
        // ImageLayer, the first directory the mask, which is not the layer the source gives.
        EXPECT_EQ(testsupport::run("tiffinfo -D " + src.string() + " > /dev/null 2>&1"), 0);
        const std::string layers = tool("tiffinfo " + src.string());
        for (const char* l : {"ImageLayer: 2,1", "ImageLayer: 1,1", "ImageLayer: 3,1"}) {
            size_t n = 0;
            for (size_t at = layers.find(l); at != std::string::npos; at = layers.find(l, at + 1)) ++n;
            EXPECT_EQ(n, size_t(k.pages)) << l;
        }
        EXPECT_EQ(tool("identify -format '%w ' " + src.string()), "1728 1728 ");
        EXPECT_EQ(identify_of(m.reference(k, 0)).width, 864);
    }
    Handle h;
    ASSERT_EQ(initDocument(h.p, 1, src.c_str()), 0);

    PfntDocumentInfo info{};
    ASSERT_EQ(documentInfo(h.p, 1, &info), k.info_rc);
    if (k.info_rc == 0) {
        EXPECT_EQ(info.pageCount, k.pages);
        const Judged first = identify_of(m.reference(k, 0));
        EXPECT_EQ(info.width, first.width);
        EXPECT_EQ(info.height, first.height);
    } else {
        // A refusal leaves the record as it was zeroed, and the document open.
        EXPECT_EQ(info.pageCount, 0);
        EXPECT_EQ(info.width, 0);
        EXPECT_EQ(h.p->documents.count, 1);
    }

    // The thumbnail: the size asked, the page's content as ImageMagick reduces it by area
    // (and, for a 1-bit page, takes the majority of each area).
    const fs::path thumb = out.string() + ".tmb";
    PfntDocumentInfo tinfo{};
    EXPECT_EQ(makeThumbImage(h.p, 1, thumb.c_str(), 80, 100, &tinfo), k.thumb_rc);
    if (k.thumb_rc == 0) {
        EXPECT_EQ(tool("identify -format '%w %h' bmp:" + thumb.string()), "80 100");
        const fs::path theirs = out.string() + ".tmb.png";
        ASSERT_EQ(testsupport::run("convert " + m.reference(k, 0).string() + " -filter box -resize 80x100! " +
                                   (k.bilevel ? "-threshold 50% " : "") + theirs.string()),
                  0);
        EXPECT_GE(psnr(theirs, "bmp:" + thumb.string()), k.bilevel ? 14.0 : 30.0);
    } else {
        EXPECT_FALSE(fs::exists(thumb));
    }

    // Every page as rows, read by ImageMagick through a BMP header of the facts given.
    for (int32_t page = 1; page <= k.pages; ++page) {
        SCOPED_TRACE("rows of page " + std::to_string(page));
        PfntDocumentInfo dinfo{};
        uint32_t size = 0;
        const int32_t rc = pageToMemDIB(h.p, 1, page, 0, &size, nullptr, &dinfo);
        if (k.dib_rc != 0 && rc != 0) {
            EXPECT_EQ(rc, k.dib_rc);
            break;
        }
        ASSERT_EQ(rc, 0);
        std::vector<unsigned char> rows(std::max<uint32_t>(size, 1));  // never a null buffer
        const int32_t got = pageToMemDIB(h.p, 1, page, 0, &size, rows.data(), &dinfo);
        if (k.dib_rc != 0) {
            EXPECT_EQ(got, k.dib_rc);
            // A refused page leaves the document closed: it is opened again for what follows.
            if (documentInfo(h.p, 1, &info) == 9) {
                ASSERT_EQ(initDocument(h.p, 1, src.c_str()), 0);
            }
            break;
        }
        ASSERT_EQ(got, 0);
        EXPECT_EQ(uint64_t(size), uint64_t(dinfo.rowWord) * uint64_t(dinfo.height));
        const fs::path bmp = out.string() + "-rows" + std::to_string(page) + ".bmp";
        write_bmp(bmp, dinfo, rows);
        const fs::path ref = m.reference(k, page - 1);
        // A profile C page's reference is ImageMagick's scaling of the page it was made from.
        if (k.lossy) EXPECT_GE(psnr(ref, bmp.string()), k.make == nullptr ? 25.0 : 40.0);
        else EXPECT_EQ(absolute_error(ref, bmp.string(), k.levels), 0);
    }

    // Each output kind in turn on the one document, as a user converts it.
    const struct {
        int32_t kind;
        const char* suffix;
    } outputs[] = {{1, ".pdf"}, {2, ".tif"}, {3, ".jpg"}, {5, ".fx.tif"}};
    for (size_t o = 0; o < 4; ++o) {
        const int32_t kind = outputs[o].kind;
        const fs::path target = out.string() + outputs[o].suffix;
        SCOPED_TRACE("convertDocument kind " + std::to_string(kind));
        const auto names = [&] {
            std::vector<std::string> n;
            for (const auto& e : fs::directory_iterator(m.dir.path())) n.push_back(e.path().filename().string());
            std::sort(n.begin(), n.end());
            return n;
        };
        const std::vector<std::string> before = names();
        ASSERT_EQ(convertDocument(h.p, 1, target.c_str(), &kind), k.convert_rc[o]);
        if (k.convert_rc[o] != 0) {
            ASSERT_NE(k.refusal, nullptr);
            // Nothing written: no output, no page file, no folder it was written in.
            EXPECT_EQ(names(), before);
            if (documentInfo(h.p, 1, &info) == 9) {
                ASSERT_EQ(initDocument(h.p, 1, src.c_str()), 0);
            }
            continue;
        }
        if (kind == 1) {
            EXPECT_EQ(testsupport::run("qpdf --check " + target.string() + " > /dev/null 2>&1"), 0);
            EXPECT_EQ(pdfinfo_of(target).pages, k.pages);
            for (int i = 0; i < k.pages; ++i) {
                const std::string n = std::to_string(i + 1);
                const std::string list = tool("pdfimages -list -f " + n + " -l " + n + " " + target.string());
                const fs::path base = out.string() + "-pdf" + n;
                ASSERT_EQ(testsupport::run("pdfimages -png -f " + n + " -l " + n + " " + target.string() + " " +
                                           base.string()),
                          0);
                expect_page(k, i, m.reference(k, i), base.string() + "-000.png",
                            list.find(" jpeg ") != std::string::npos, "PDF");
            }
        } else if (kind == 2) {
            EXPECT_EQ(tiff_pages(target), k.pages);
            std::istringstream in(tool("tiffinfo " + target.string()));
            std::vector<bool> jpeg, old_style;
            for (std::string line; std::getline(in, line);)
                if (line.find("Compression Scheme:") != std::string::npos) {
                    jpeg.push_back(line.find("JPEG") != std::string::npos);
                    old_style.push_back(line.find("Old-style JPEG") != std::string::npos);
                }
            // libtiff warns of the old-style JPEG coding a plain TIFF keeps JPEG pages in, but
            // decodes every strip.
            EXPECT_EQ(testsupport::run("tiffinfo -D " + target.string() + " > /dev/null 2>&1"), 0);
            if (k.make == nullptr) {
                // ImageMagick cannot read ITULab: a profile C page goes into a TIFF as it is.
                EXPECT_EQ(testsupport::run("tiffcmp " + src.string() + " " + target.string() + " > /dev/null"), 0);
                continue;
            }
            std::vector<std::pair<long, long>> streams = old_style_streams(target);
            for (int i = 0; i < k.pages && size_t(i) < jpeg.size(); ++i) {
                std::string page = target.string() + "[" + std::to_string(i) + "]";
                if (old_style[size_t(i)]) {
                    // libtiff reads old-style JPEG pages wrongly unless their height is a
                    // multiple of 16: djpeg judges the JPEG stream the page points at.
                    ASSERT_LT(size_t(i), streams.size());
                    const std::vector<unsigned char> all = testsupport::read_file(target);
                    const auto [at, length] = streams[size_t(i)];
                    ASSERT_LE(size_t(at + length), all.size());
                    const fs::path jpg = target.string() + "-stream" + std::to_string(i) + ".jpg";
                    testsupport::write_file(jpg, std::vector<unsigned char>(all.begin() + at, all.begin() + at + length));
                    ASSERT_EQ(testsupport::run("djpeg " + jpg.string() + " > " + jpg.string() + ".ppm"), 0);
                    page = jpg.string() + ".ppm";
                }
                expect_page(k, i, m.reference(k, i), page, jpeg[size_t(i)], "TIFF");
            }
        } else if (kind == 3) {
            // A file a page, numbered before the extension.
            int files = 0;
            for (const auto& e : fs::directory_iterator(m.dir.path()))
                files += e.path().extension() == ".jpg" &&
                         e.path().filename().string().rfind(target.stem().string() + "-", 0) == 0;
            EXPECT_EQ(files, k.pages);
            for (int i = 0; i < k.pages; ++i) {
                const fs::path page = target.parent_path() / (target.stem().string() + "-" + std::to_string(i + 1) + ".jpg");
                EXPECT_EQ(testsupport::run("djpeg " + page.string() + " > /dev/null"), 0) << page;
                expect_page(k, i, m.reference(k, i), page.string(), true, "JPEG");
            }
        } else {
            // The file's structure, each page's width, which must be a paper width (A4, B4, A3)
            // at its resolution, and each page's content brought back to the source page's
            // size.
            EXPECT_EQ(testsupport::run("tiffinfo -D " + target.string() + " > /dev/null"), 0);
            EXPECT_EQ(tiff_pages(target), k.pages);
            // A grey page at a profile's width and resolution is written as it is: its
            // samples are the one-sample ITULab page's.
            for (int i = 0; i < k.pages; ++i) expect_fx_page(m.reference(k, i), target, i, k.chosen != nullptr);
            std::istringstream in(tool("tiffinfo " + target.string()));
            int w = 0, ht = 0, xr = 0, yr = 0;
            for (std::string line; std::getline(in, line);) {
                std::sscanf(line.c_str(), "  Image Width: %d Image Length: %d", &w, &ht);
                if (std::sscanf(line.c_str(), "  Resolution: %d, %d", &xr, &yr) != 2) continue;
                const int a4 = xr == 100 ? 864 : xr == 200 || xr == 204 ? 1728 : xr == 300 ? 2592
                               : xr == 400 || xr == 408 ? 3456 : xr == 600 ? 5184 : 0;
                EXPECT_TRUE(a4 != 0 && (w == a4 || w * 1728 == a4 * 2048 || w * 1728 == a4 * 2432)) << w << " at " << xr;
            }
        }
    }
    EXPECT_EQ(closeDocument(h.p, 1), 0);
}

INSTANTIATE_TEST_SUITE_P(Kinds, EveryCall, ::testing::Range<size_t>(0, sizeof kinds / sizeof kinds[0]),
                         [](const ::testing::TestParamInfo<size_t>& p) {
                             std::string n;
                             for (const char* c = kinds[p.param].name; *c; ++c)
                                 if (std::isalnum(static_cast<unsigned char>(*c))) n += *c;
                             return n;
                         });

// A page that cannot be converted: nothing is left of the output, an earlier file of that
// name stays as it was, the log says which page failed and why, and what the failed
// conversion began reaches no later conversion.
TEST(ConvertDocument, AFailureLeavesNoOutput) {
    IMGF_REQUIRE_CORPUS();
    IMGF_REQUIRE_JUDGE("pdfinfo");
    const Kinds& m = made_kinds();
    ASSERT_TRUE(m.made);
    const fs::path dir = m.dir.path() / "failing";
    fs::create_directories(dir);
    // Page 2 is 16-bit RGB with alpha, which neither the TIFF library nor the engine's
    // reader gives as a page.
    const fs::path doc = dir / "two.tif";
    ASSERT_EQ(testsupport::run("tiffcp " + (m.dir / "g4.tif").string() + " " + (m.dir / "rgba16.tif").string() + " " +
                               doc.string()),
              0);
    // The log goes beside the folder: its name gets the process number.
    const fs::path log = m.dir / "failing-pipeline.log";
    PfntProcess* p = initPfntProcess(log.c_str());
    ASSERT_NE(p, nullptr);
    ASSERT_EQ(initDocument(p, 1, doc.c_str()), 0);
    const fs::path earlier = dir / "kept.pdf";
    testsupport::write_file(earlier, {'k', 'e', 'p', 't'});
    const struct {
        int32_t kind;
        const char* name;
    } outputs[] = {{1, "kept.pdf"}, {2, "out.tif"}, {3, "out.jpg"}, {5, "out.tfx"}};
    for (const auto& o : outputs) {
        SCOPED_TRACE(o.name);
        EXPECT_EQ(convertDocument(p, 1, (dir / o.name).c_str(), &o.kind), 8);
    }
    // Only the scan and the earlier file, as it was, are in the folder.
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"kept.pdf", "two.tif"}));
    EXPECT_EQ(testsupport::read_file(earlier), (std::vector<unsigned char>{'k', 'e', 'p', 't'}));
    // A good document after the failures gets its own pages, and only those.
    const int32_t pdf = 1;
    ASSERT_EQ(initDocument(p, 2, (m.dir / "mixed.tif").c_str()), 0);
    ASSERT_EQ(convertDocument(p, 2, (m.dir / "good.pdf").c_str(), &pdf), 0);
    EXPECT_EQ(pdfinfo_of(m.dir / "good.pdf").pages, 3);
    EXPECT_EQ(shutdownPfnt(p), 0);
    std::string text;
    for (const auto& e : fs::directory_iterator(m.dir.path()))
        if (e.path().filename().string().rfind("failing-pipeline", 0) == 0) {
            const std::vector<unsigned char> b = testsupport::read_file(e.path());
            text.append(b.begin(), b.end());
        }
    for (const auto& o : outputs) {
        const std::string line = "page 2 of " + doc.string() + " failed for " + (dir / o.name).string() + ": ";
        const size_t at = text.find(line);
        ASSERT_NE(at, std::string::npos) << line;
        // The cause is the kept error of the step that failed.
        EXPECT_NE(text.find("priv_cpConvertPage", at), std::string::npos);
    }
}

}  // namespace
