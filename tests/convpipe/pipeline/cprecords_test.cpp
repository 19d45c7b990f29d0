// The conversion records and cp calls: page facts against tiffinfo, identify and
// pdfimages, raw rows against NumPy, the lives of open files, pages and renditions, and
// what an aborted stack leaves behind.
#include <gtest/gtest.h>

#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "cp_fixtures.h"
#include "pipeline/cpmem.h"
#include "testsupport.h"

using namespace cptest;

namespace {

namespace fs = siotest::fs;

// The record fixtures: made once, by tiffcp, ImageMagick and img2pdf.
const fs::path& files() {
    // The directory lives until the program exits, so the fixtures and the returned path stay good
    // for every test in this program.
    static testsupport::TempDir dir;
    static bool made = false;
    if (!made) {
        // Set before the commands run, so a failed build is reported once and not tried again.
        // Later tests then find only the files made up to the failing step.
        made = true;
        const std::string d = dir.path().string();
        // The steps are chained with && and their order matters: plain.tif feeds g4.tif, black.tif
        // and the PDFs made from them. Tag 262 is the photometric interpretation, 0 for white as
        // zero and 1 for black as zero. tiffset changes the tag and not the pixels, so black.tif
        // holds the same bits as plain.tif with the opposite meaning. dense.png has unequal
        // resolutions, 300 by 200, so that swapped axes show.
        std::string sh = "cd " + d +
                         " && convert -size 300x200 pattern:checkerboard -monochrome -depth 1 -units PixelsPerInch -density 200"
                         " -compress None plain.tif && tiffset -s 262 0 plain.tif && tiffcp -c g4 plain.tif g4.tif"
                         " && convert -size 200x150 gradient:red-blue -quality 90 -units PixelsPerInch -density 200 photo.jpg"
                         " && convert -size 121x90 gradient:black-white -depth 8 -units PixelsPerInch -density 150 grey.png"
                         " && convert -size 61x47 gradient:red-blue -depth 8 PNG24:rgb.png"
                         " && convert -size 30x20 gradient:red-blue -depth 8 -units PixelsPerInch -density 300x200"
                         " PNG24:dense.png"
                         " && img2pdf -o g4.pdf g4.tif && img2pdf -o jpeg.pdf photo.jpg"
                         " && cp plain.tif black.tif && tiffset -s 262 1 black.tif && tiffcp -c g4 black.tif g4_black.tif"
                         " && img2pdf -o g4_black.pdf g4_black.tif"
                         " && convert -size 64x48 xc:white two.tif && cp two.tif 'back\\slash.tif'"
                         " && printf 'not an image at all' > unknown.xyz";
        // The chain's stderr is joined to its output, so the failure message carries the words of
        // the tool that stopped it.
        std::string out;
        if (testsupport::run(sh + " 2>&1", &out) != 0) ADD_FAILURE() << "fixtures: " << out;
        (void)siotest::fixtures();
    }
    return dir.path();
}

// The exit status is ignored and stderr dropped. A failing tool therefore shows up as missing
// words, and the fields they would have filled keep their defaults and fail the comparison.
std::string tool(const std::string& command) {
    std::string out;
    testsupport::run(command + " 2>/dev/null", &out);
    return out;
}

// What the judges say of a file, in their own words.
struct Judged {
    // Zero and the empty string mean that the judge said nothing of the field.
    int width = 0, height = 0, x_res = 0, y_res = 0, bits = 0, samples = 0;
    std::string kind, compression, colour;
};

Judged from_tiffinfo(const fs::path& f) {
    Judged j;
    j.kind = "TIFF";
    std::istringstream in(tool("tiffinfo " + f.string()));
    std::string line;
    while (std::getline(in, line)) {
        // Each pattern is tried on every line. sscanf stores a number only after the literal text
        // before it has matched, so a line of another kind leaves the fields as they were.
        std::sscanf(line.c_str(), "  Image Width: %d Image Length: %d", &j.width, &j.height);
        std::sscanf(line.c_str(), "  Resolution: %d, %d", &j.x_res, &j.y_res);
        std::sscanf(line.c_str(), "  Bits/Sample: %d", &j.bits);
        std::sscanf(line.c_str(), "  Samples/Pixel: %d", &j.samples);
        // 22 is the length of the label with its two leading spaces and the space after the colon,
        // and 30 that of the photometric label below. Both must change with the label text. The
        // rfind from position 0 tests for a prefix.
        if (line.rfind("  Compression Scheme: ", 0) == 0) j.compression = line.substr(22);
        if (line.rfind("  Photometric Interpretation: ", 0) == 0) j.colour = line.substr(30);
    }
    return j;
}

Judged from_identify(const fs::path& f) {
    Judged j;
    // The words are read back by position, so the order in this format must match the order of the
    // extraction below. The units option makes identify give per-inch values for PNG, which stores
    // pixels per metre.
    std::istringstream in(tool("identify -units PixelsPerInch -format '%m %w %h %x %y %z %[channels] %C' " + f.string()));
    double xr = 0, yr = 0;
    std::string channels;
    in >> j.kind >> j.width >> j.height >> xr >> yr >> j.bits >> channels >> j.compression;
    // Rounded, not cut: 150 per inch kept as 5905 per metre comes back as about 149.99, which a
    // plain cast would turn into 149.
    j.x_res = int(xr + 0.5);
    j.y_res = int(yr + 0.5);
    // Anything that does not begin with gray counts as three components, which suits the grey and
    // RGB fixtures judged here.
    j.samples = channels.rfind("gray", 0) == 0 ? 1 : 3;
    j.colour = j.samples == 1 ? "gray" : "rgb";
    return j;
}

Judged from_pdfimages(const fs::path& f) {
    const auto rows = siotest::pdfimages_list(f);
    Judged j;
    // With no image row the kind stays empty, which expected_codes turns into format -1, so the
    // comparison fails.
    if (rows.empty()) return j;
    j.kind = "PDF";
    j.width = rows[0].width;
    j.height = rows[0].height;
    j.x_res = rows[0].x_ppi;
    j.y_res = rows[0].y_ppi;
    j.bits = rows[0].bits;
    j.compression = rows[0].enc;
    // The listing is read a second time for the colour column alone; the other facts come from the
    // parsed rows.
    std::istringstream in(tool("pdfimages -list " + f.string()));
    std::string line;
    for (int n = 0; std::getline(in, line); ++n) {
        if (n != 2) continue;
        std::istringstream r(line);
        std::string page, num, type, w, h;
        r >> page >> num >> type >> w >> h >> j.colour;
    }
    j.samples = j.colour == "rgb" ? 3 : 1;
    return j;
}

// The cp codes of the judges' words.
cpImageInfo expected_codes(const Judged& j) {
    // TIFF has code 0, so a word missing from the table must not fall back to 0. The lookups below
    // give -1 for it, and the comparison then fails.
    static const std::map<std::string, int> kinds = {{"TIFF", 0}, {"PDF", 7}, {"JPEG", 10}, {"PNG", 15}};
    // The judges spell the same compression differently, so several words share a code: both Group
    // 4 spellings give 4, both JPEG spellings 5. Deflated PNG data, the plain image entry of
    // pdfimages and uncompressed data all give 1.
    static const std::map<std::string, int> compressions = {
        {"CCITT Group 4", 4}, {"ccitt", 4}, {"JPEG", 5}, {"jpeg", 5}, {"Zip", 1}, {"None", 1}, {"image", 1}};
    cpImageInfo e{};
    e.width = j.width;
    e.height = j.height;
    e.xResolution = j.x_res;
    e.yResolution = j.y_res;
    e.bitsPerSample = j.bits;
    e.samplesPerPixel = j.samples;
    e.format = kinds.count(j.kind) ? kinds.at(j.kind) : -1;
    e.compression = compressions.count(j.compression) ? compressions.at(j.compression) : -1;
    // Bilevel 8, grey 7, RGB 2; a JPEG file's three components are YCbCr (1), as JFIF has them.
    if (j.bits == 1 && j.colour == "min-is-white") e.colorSpace = 8;
    else if (j.samples == 1) e.colorSpace = 7;
    else e.colorSpace = j.kind == "JPEG" ? 1 : 2;
    // Every file judged through this function holds one image to the page, which is layer mode 2.
    // QueryPage checks mode 1 separately on a page of two images.
    e.layerMode = 2;
    return e;
}

TEST(QueryPage, CodesEqualTheJudges) {
    IMGF_REQUIRE_JUDGE("tiffinfo");
    IMGF_REQUIRE_JUDGE("identify");
    IMGF_REQUIRE_JUDGE("pdfimages");
    const fs::path& d = files();
    // The judge chosen also decides the expected colour. Only tiffinfo says min-is-white, so
    // g4.tif expects 8, while g4_black.tif and the bilevel PDFs expect 7.
    const struct {
        const char* name;
        Judged (*judge)(const fs::path&);
    } cases[] = {{"g4.tif", from_tiffinfo}, {"photo.jpg", from_identify}, {"g4.pdf", from_pdfimages},
                 {"jpeg.pdf", from_pdfimages}, {"grey.png", from_identify}, {"rgb.png", from_identify},
                 {"g4_black.tif", from_tiffinfo}, {"g4_black.pdf", from_pdfimages}, {"dense.png", from_identify}};
    Pipeline pl;
    for (const auto& c : cases) {
        const Judged j = c.judge(d / c.name);
        const cpImageInfo e = expected_codes(j);
        dpageKey* page = pl.page(d / c.name);
        ASSERT_NE(page, nullptr) << c.name;
        cpImageInfo got{};
        ASSERT_EQ(cpQueryPage(page, &got), 0) << c.name;
        EXPECT_EQ(got.width, e.width) << c.name;
        EXPECT_EQ(got.height, e.height) << c.name;
        EXPECT_EQ(got.xResolution, e.xResolution) << c.name;
        EXPECT_EQ(got.yResolution, e.yResolution) << c.name;
        EXPECT_EQ(got.bitsPerSample, e.bitsPerSample) << c.name;
        EXPECT_EQ(got.samplesPerPixel, e.samplesPerPixel) << c.name;
        EXPECT_EQ(got.format, e.format) << c.name;
        EXPECT_EQ(got.compression, e.compression) << c.name << " " << j.compression;
        EXPECT_EQ(got.colorSpace, e.colorSpace) << c.name;
        EXPECT_EQ(got.layerMode, e.layerMode) << c.name;
    }
    // A page of two images at two resolutions is a layered page.
    dpageKey* layered = pl.page(siotest::fixtures() / "two_res.pdf");
    ASSERT_NE(layered, nullptr);
    cpImageInfo got{};
    ASSERT_EQ(cpQueryPage(layered, &got), 0);
    EXPECT_EQ(got.layerMode, 1);
    // Null arguments are kept errors; the record is preset.
    EXPECT_EQ(cpQueryPage(nullptr, &got), 257);
    // Both pointers are checked, each with the other one valid, so neither check can hide behind
    // the other.
    EXPECT_EQ(cpQueryPage(layered, nullptr), 257);
}

TEST(GetRaw, RowsEqualNumpy) {
    const fs::path& d = files();
    Pipeline pl;
    // One file for each pixel size: 8, 24 and 1 bits.
    for (const char* name : {"grey.png", "rgb.png", "g4.tif"}) {
        dpageKey* page = pl.page(d / name);
        ASSERT_NE(page, nullptr);
        cpImageInfo info{};
        ASSERT_EQ(cpQueryPage(page, &info), 0);
        const int bits = info.bitsPerSample * info.samplesPerPixel;
        // Rows are rounded up to whole 32-bit words. For rgb.png, 61 pixels of 24 bits are 1464
        // bits, or 183 bytes, and (1464 + 31) / 32 * 4 gives 184. For g4.tif, 300 bits need 38
        // bytes and take 40.
        const size_t row = size_t((bits * info.width + 31) / 32 * 4);
        std::vector<unsigned char> buffer(row * size_t(info.height));
        // One byte short of the rows is refused.
        EXPECT_EQ(cpGetRaw(page, buffer.size() - 1, buffer.data()) & 0xFF, 1) << name;
        ASSERT_EQ(cpGetRaw(page, buffer.size(), buffer.data()), 0) << name;
        const fs::path ours = d / (std::string(name) + ".raw"), theirs = d / (std::string(name) + ".np");
        testsupport::write_file(ours, buffer);
        // Bottom-up rows padded to 4 bytes: bits with ink set, bytes B, G, R.
        const std::string py = testsupport::python() +
                               " -c \"import numpy as np,sys\nfrom PIL import Image\n"
                               "im=Image.open(sys.argv[1])\n"
                               "if im.mode=='1':\n a=np.packbits(~np.asarray(im),axis=1)\n"
                               "elif im.mode=='RGB':\n a=np.asarray(im)[:,:,::-1].reshape(im.height,-1)\n"
                               "else:\n a=np.asarray(im.convert('L'))\n"
                               "pad=(-a.shape[1])%4\n"
                               "a=np.pad(a,((0,0),(0,pad)))[::-1]\n"
                               "open(sys.argv[2],'wb').write(a.astype(np.uint8).tobytes())\" " +
                               (d / name).string() + " " + theirs.string();
        // PIL reads white as true, so the script inverts bilevel pixels to set the bits with ink.
        // It does so before packing, which leaves the unused bits of the last byte zero. The
        // comparison covers whole files, so cpGetRaw must also leave those bits and the padding
        // bytes zero.
        ASSERT_EQ(testsupport::run(py), 0);
        EXPECT_TRUE(testsupport::read_file(ours) == testsupport::read_file(theirs)) << name;
    }
}

TEST(PageCount, UnknownFormatIsTriedAgain) {
    const fs::path& d = files();
    Pipeline pl;
    int32_t count = -1;
    const std::string unknown = (d / "unknown.xyz").string();
    EXPECT_EQ(cpGetPageCount(pl.stack, unknown.c_str(), &count), 3);
    // The count began at -1, so this shows that a failed call still writes 0 to it.
    EXPECT_EQ(count, 0);
    // Nothing was learnt of the file: the next call tries it again, and fails again.
    EXPECT_EQ(cpGetPageCount(pl.stack, unknown.c_str(), &count), 3);
    // A file that could not be read leaves no entry in the stack's list, which is why the second
    // call above had to try it again.
    EXPECT_EQ(pl.stack->files, nullptr);
    EXPECT_EQ(cpGetPageCount(pl.stack, (d / "g4.tif").c_str(), &count), 0);
    EXPECT_EQ(count, 1);
    // The same name a second time, now for a file that was opened, must give the same answer.
    EXPECT_EQ(cpGetPageCount(pl.stack, (d / "g4.tif").c_str(), &count), 0);
    EXPECT_EQ(count, 1);
    EXPECT_EQ(cpGetPageCount(nullptr, unknown.c_str(), &count), 257);
    EXPECT_EQ(cpGetPageCount(pl.stack, nullptr, &count), 257);
    EXPECT_EQ(cpGetPageCount(pl.stack, unknown.c_str(), nullptr), 257);
    EXPECT_EQ(cpGetPageCount(pl.stack, "", &count), 257);
}

TEST(GetPage, OffsetsAndReuse) {
    const fs::path& d = files();
    Pipeline pl;
    const std::string g4 = (d / "g4.tif").string();
    dpageKey* page = nullptr;
    int32_t info = -1;
    // Offsets count from 0 and g4.tif has one page, so offset 1 is just past the end. That is no
    // error: the call returns 0, info is 1 and the page is null. A caller must look at info before
    // using the page. A negative offset, below, is an error.
    EXPECT_EQ(cpGetPage(pl.stack, g4.c_str(), 1, &page, &info), 0);
    EXPECT_EQ(info, 1);
    EXPECT_EQ(page, nullptr);
    EXPECT_EQ(cpGetPage(pl.stack, g4.c_str(), -1, &page, &info), 1);
    EXPECT_EQ(page, nullptr);
    dpageKey* first = nullptr;
    ASSERT_EQ(cpGetPage(pl.stack, g4.c_str(), 0, &first, &info), 0);
    ASSERT_EQ(info, 0);
    EXPECT_EQ(cpGetPage(pl.stack, g4.c_str(), 0, &page, &info), 0);
    // A page already taken is not made twice: both calls give the same key, so one cpFreePage
    // releases it for both holders.
    EXPECT_EQ(page, first);
    EXPECT_EQ(cpFreePage(first), 0);
    cpImageInfo q{};
    // cpFreePage gives up the page's content but the key stays readable, so a query answers 8.
    // Asking for the same offset again fills the same key, and old pointers to it work once more.
    EXPECT_EQ(cpQueryPage(first, &q), 8);
    EXPECT_EQ(cpGetPage(pl.stack, g4.c_str(), 0, &page, &info), 0);
    EXPECT_EQ(page, first);
    EXPECT_EQ(cpQueryPage(first, &q), 0);
    EXPECT_EQ(q.width, 300);
    EXPECT_EQ(cpGetPage(pl.stack, g4.c_str(), 0, nullptr, &info), 257);
    EXPECT_EQ(cpGetPage(pl.stack, g4.c_str(), 0, &page, nullptr), 257);
    // A name the stack never opened is refused.
    EXPECT_EQ(cpReleaseFile(pl.stack, "nothing.tif"), 257);
}

struct Document {
    docKey* doc = nullptr;
    explicit Document(cpState* s) { EXPECT_EQ(cpStartDocument(s, &doc), 0); }
    // A test must declare this after its Pipeline, so that the document is aborted before the
    // state it was started on goes away.
    ~Document() {
        if (doc != nullptr) cpAbortDocument(doc);
    }
    renditionKey* add(int32_t list, const std::string& name, int32_t format, int32_t rotation, CpResult expect = 0) {
        // Starts null, so a refused rendition returns null to the caller and not a stray pointer.
        renditionKey* r = nullptr;
        EXPECT_EQ(cpAddRendition(doc, list, name.c_str(), format, 0, rotation, 0, 0, 0, 0, 0, 0, 0, 0, 0, &r, 0, 0),
                  expect)
            << name;
        return r;
    }
};

TEST(Renditions, ChecksNamesAndRepeats) {
    const fs::path& d = files();
    testsupport::TempDir out;
    Pipeline pl;
    Document doc(pl.state);
    // 45 degrees is refused; the renditions accepted below are turned by 0 or 90.
    EXPECT_EQ(doc.add(0, (out.path() / "a.pdf").string(), 7, 45, 257), nullptr);
    renditionKey* r = nullptr;
    EXPECT_EQ(cpAddRendition(doc.doc, 0, "", 7, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, &r, 0, 0), 257);
    EXPECT_EQ(cpAddRendition(doc.doc, 0, nullptr, 7, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, &r, 0, 0), 257);
    EXPECT_EQ(cpAddRendition(nullptr, 0, "x.pdf", 7, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, &r, 0, 0), 257);
    // Doubled backslashes collapse.
    renditionKey* slashed = doc.add(0, (out.path() / "back\\\\slash.pdf").string(), 7, 0);
    ASSERT_NE(slashed, nullptr);
    EXPECT_EQ(std::string(slashed->filename), (out.path() / "back\\slash.pdf").string());
    const std::string name = (out.path() / "twice.pdf").string();
    renditionKey* a = doc.add(0, name, 7, 90);
    renditionKey* b = doc.add(0, name, 7, 0);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    // The first rendition of a name within a list has repeat 0 and later ones count up from it.
    // The order of the two adds thus decides which one is written, here a with its 90 degrees.
    EXPECT_EQ(a->repeat, 0);
    EXPECT_EQ(b->repeat, 1);
    // Another list may write the same name.
    renditionKey* other = doc.add(1, name, 7, 0);
    ASSERT_NE(other, nullptr);
    EXPECT_EQ(other->repeat, 0);
    // This rendition has received no page, and completing it still succeeds.
    EXPECT_EQ(cpCompleteRendition(other), 0);

    dpageKey* page = pl.page(d / "g4.tif");
    ASSERT_EQ(cpConvertPage(doc.doc, page, 0, 0, 0), 0);
    EXPECT_EQ(cpConvertPage(doc.doc, page, 0, 0, 5), 257);
    // The conversion gives the first rendition a sink, and the refused call just above must not
    // have taken it away.
    EXPECT_NE(a->sink, nullptr);
    EXPECT_EQ(b->sink, nullptr);  // the repeat is never written
    // Completing the second of the list leaves the first open.
    EXPECT_EQ(cpCompleteRendition(b), 0);
    EXPECT_NE(a->sink, nullptr);
    EXPECT_EQ(cpCompleteRendition(a), 0);
    IMGF_REQUIRE_JUDGE("qpdf");
    EXPECT_EQ(testsupport::run("qpdf --check " + name + " > /dev/null"), 0);
    // The page was turned by 90 degrees into it.
    const auto rows = siotest::pdfimages_list(name);
    ASSERT_EQ(rows.size(), 1u);
    // The source is 300 by 200, so 200 by 300 shows that the turn of a was used. The repeat, added
    // with rotation 0, would have left the size unchanged.
    EXPECT_EQ(rows[0].width, 200);
    EXPECT_EQ(rows[0].height, 300);
}

TEST(Renditions, AbortFinishesEveryOutput) {
    IMGF_REQUIRE_JUDGE("identify");
    const fs::path& d = files();
    testsupport::TempDir out;
    Pipeline pl;
    docKey* doc = nullptr;
    ASSERT_EQ(cpStartDocument(pl.state, &doc), 0);
    renditionKey* r = nullptr;
    const std::string pdf = (out.path() / "one.pdf").string(), tif = (out.path() / "two.tif").string();
    // Both renditions go into the same variable, because the test reaches them only through the
    // document, which finishes them when it is aborted.
    ASSERT_EQ(cpAddRendition(doc, 0, pdf.c_str(), 7, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, &r, 0, 0), 0);
    ASSERT_EQ(cpAddRendition(doc, 0, tif.c_str(), 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, &r, 0, 0), 0);
    dpageKey* page = pl.page(d / "g4.tif");
    ASSERT_EQ(cpConvertPage(doc, page, 0, 0, 0), 0);
    EXPECT_EQ(page->doc, doc);
    ASSERT_EQ(cpAbortDocument(doc), 0);
    // The page belongs to the stack and outlives the document, so the abort must clear this link
    // or the page would point to a document that is gone.
    EXPECT_EQ(page->doc, nullptr);
    EXPECT_EQ(testsupport::run("qpdf --check " + pdf + " > /dev/null"), 0);
    EXPECT_EQ(tool("identify -format '%w %h\\n' " + tif), "300 200\n");
}

TEST(Release, FilesAndStacksLeaveNothing) {
    const fs::path& d = files();
    uint32_t before = 0;
    // Read after files() has made the fixtures and before the pipeline exists, so that only what
    // the block below takes can change the figure.
    cpGetPeak(nullptr, &before, nullptr, 0);
    {
        // The inner block makes the pipeline's destructor run before the second reading; otherwise
        // its own memory would count as left behind.
        Pipeline pl;
        dpageKey* p1 = pl.page(d / "g4.tif");
        pl.page(d / "grey.png");
        ASSERT_NE(p1, nullptr);
        // From here p1 must not be used, as its page went with the file. The test asks for the
        // page again further down and keeps it as p2.
        EXPECT_EQ(cpReleaseFile(pl.stack, (d / "g4.tif").c_str()), 0);
        // The file and its pages are gone: asking again opens it anew.
        int32_t count = 0;
        EXPECT_EQ(cpGetPageCount(pl.stack, (d / "g4.tif").c_str(), &count), 0);
        EXPECT_EQ(count, 1);
        // A page joined to a document, then the stack aborted with both files open.
        docKey* doc = nullptr;
        ASSERT_EQ(cpStartDocument(pl.state, &doc), 0);
        renditionKey* r = nullptr;
        testsupport::TempDir out;
        ASSERT_EQ(cpAddRendition(doc, 0, (out.path() / "x.pdf").c_str(), 7, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, &r, 0, 0), 0);
        dpageKey* p2 = pl.page(d / "g4.tif");
        ASSERT_EQ(cpConvertPage(doc, p2, 0, 0, 0), 0);
        // The stack goes before the document on purpose: the abort has to take p2 out of the
        // document's page list, or aborting the document afterwards would walk into freed pages.
        EXPECT_EQ(cpAbortStack(pl.stack), 0);
        // The stack has ended, so the pointer is cleared to keep anything later from using it.
        pl.stack = nullptr;
        EXPECT_EQ(doc->first, nullptr);  // the document holds no page of the aborted stack
        EXPECT_EQ(cpAbortDocument(doc), 0);
    }
    uint32_t after = 0;
    cpGetPeak(nullptr, &after, nullptr, 0);
    // The bytes in use must match exactly, so even one small block left by the files, pages,
    // document or rendition fails the test.
    EXPECT_EQ(after, before);
}

TEST(Forms, AreUnsupported) {
    const fs::path& d = files();
    Pipeline pl;
    dpageKey* page = pl.page(d / "g4.tif");
    int32_t mark = 0, bytes = 0, bad = 0;
    EXPECT_EQ(cpCheckForForm(page, &mark, nullptr, 0, &bytes, &bad), 3);
    void* results = nullptr;
    int32_t length = 0;
    EXPECT_EQ(cpProcessPageForm(page, nullptr, 0, &results, &length), 3);
    // Freeing succeeds although no form was ever made for the page.
    EXPECT_EQ(cpFreePageForm(page), 0);
    // A null page gives 257 and not 3, so the argument is checked before the call answers that
    // forms are unsupported.
    EXPECT_EQ(cpCheckForForm(nullptr, &mark, nullptr, 0, &bytes, &bad), 257);
    EXPECT_EQ(cpFreePageForm(nullptr), 257);
}

TEST(SioCodes, MapAsTheTableSays) {
    const struct {
        int32_t sio;
        CpResult cp;
    } cases[] = {{0, 0}, {1, 7}, {2, 1}, {6, 3}, {7, 8}, {18, 4}, {22, 6}, {25, 4}, {2000, 4}, {2001, 5}, {2004, 6}, {999, 8}};
    // Several sio codes share one cp code: 18, 25 and 2000 all give 4, and 22 and 2004 both give
    // 6. The sio code therefore cannot be worked back from the result.
    for (const auto& c : cases) EXPECT_EQ(cpMapSioError(c.sio, nullptr), c.cp) << c.sio;
}

}  // namespace
