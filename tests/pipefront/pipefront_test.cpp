// The pipeline front through libpipefront.so: document facts against tiffinfo, identify
// and pdfinfo, page rows against ImageMagick's bitmap rows, whole documents converted and
// judged by qpdf, pdfimages, tiffinfo and djpeg, and the handles' lives.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <sstream>
#include <string>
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

}  // namespace
