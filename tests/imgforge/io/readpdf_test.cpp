// readpdf on files made by img2pdf and pikepdf (pdf_images.py): every image must read as the
// samples its source holds (Pillow's decoding of the picture img2pdf took, djpeg on the JPEG
// stream pdfimages extracts, or the samples the script wrote), with the header that its
// colour space and depth call for; info records agree with pdfimages -list; directory files
// pass the internal-file model and read back through readint; each refusal has its message.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "io_runner.h"
#include "pdf_files.h"
#include "qeng_color.h"
#include "qeng_colormap.h"
#include "qeng_hdr.h"

namespace {

using namespace iotest;
namespace fs = std::filesystem;

// Tests the readpdf operator on a shared set of small PDF files, comparing samples, headers, info
// records and extracted files with references stored beside them or with what pdfimages reports.
// read_pdf runs one reading from init to end and keeps copies in an Image; the tables of cases
// feed it file names and expected results. Info mode returns 19-integer records in place of
// samples, and directory mode writes files, so read_dir checks just the process result and
// files_in lists what was written. The last test goes through readimage to see that it reaches the
// same samples.
struct Image {
    int init = 0;
    // Stays 1 when init fails, since nothing was drained. The refusal table expects that 1 next to
    // an init of -1.
    int process = 1;
    std::string message;
    QEngGenericHeader header{};
    std::vector<int> values;  // the colormap of a palette image, entry after entry
    std::string model;
    std::vector<Chunk> chunks;
    Bytes bytes;
};

// Runs readpdf with the entries, keeping what output header 0 says before the end.
Image read_pdf(Words args) {
    Image r;
    // args is the function's own copy, so the end mark does not reach the caller's list.
    args.push_back(QENG_ARGV_END);
    QEngState* st = nullptr;
    r.init = QEngCallInitByName("readpdf", args.data(), &st);
    if (st == nullptr) return r;
    if (r.init == 1 && st->outHeaders != nullptr && st->outHeaders[0] != nullptr) {
        std::memcpy(&r.header, st->outHeaders[0], sizeof r.header);
        // The copied header must not keep a pointer into a state that is ended below.
        r.header.rest = nullptr;
        QEngColormap* cm = nullptr;
        // Only palette images carry a colormap worth loading. Its values are copied out, entries *
        // channels of them, before the map is freed through its own function pointer.
        if (r.header.photometry == QENG_COLOR_BUILD_MAP && QEngLoadColormap(st->outHeaders[0], &cm) == 1) {
            r.values.assign(cm->values, cm->values + cm->entries * cm->channels);
            if (cm->model != nullptr) r.model = cm->model;
            cm->free(cm);
        }
    }
    // A run without output chunks has nothing to drain, so there only the message is kept and
    // process stays 1.
    if (r.init == 1 && st->outChunks != nullptr) {
        ReadResult rr;
        drain(st, rr, 3);
        r.process = rr.process;
        r.message = rr.message;
        r.chunks = rr.chunks;
        r.bytes = rr.bytes;
    } else {
        r.message = message_of(st);
    }
    EXPECT_EQ(QEngCallEnd(st), 1);
    return r;
}

// Equal rows, the pad bits after each row's last sample aside (a complemented row
// complements them too, and PDF leaves them open).
void expect_rows(const Bytes& got, const Bytes& want, std::uint64_t row_bits, unsigned rows) {
    // Rows end on whole bytes. Five RGB pixels of 4 bits are 60 bits, so 8 bytes with 4 pad bits
    // and a mask of 0xF0; nine 1-bit pixels take 2 bytes with 7 pad bits and a mask of 0x80. With
    // no padding the mask is 0xFF.
    const std::uint64_t row_bytes = (row_bits + 7) / 8;
    // Both sizes are settled before the loops, which index got and want without further checks.
    ASSERT_EQ(got.size(), want.size());
    ASSERT_EQ(got.size(), row_bytes * rows);
    const unsigned pad = unsigned(row_bytes * 8 - row_bits);
    const unsigned char last_mask = static_cast<unsigned char>(0xFF << pad);
    for (unsigned y = 0; y < rows; ++y)
        for (std::uint64_t x = 0; x < row_bytes; ++x) {
            const unsigned char m = x + 1 == row_bytes ? last_mask : 0xFF;
            const std::size_t at = y * row_bytes + x;
            ASSERT_EQ(got[at] & m, want[at] & m) << "row " << y << " byte " << x;
        }
}

class ReadPdf : public optest::EngineTest {
protected:
    void SetUp() override {
        optest::EngineTest::SetUp();
        for (const char* tool : {"img2pdf", "pdfimages", "djpeg", "convert", "qpdf"})
            ASSERT_TRUE(testsupport::have_tool(tool)) << testsupport::missing_judge(tool);
        // The files belong to pdf_files(); the fixture only borrows the pointer. It is null when
        // the script that makes them failed.
        files_ = pdf_files();
        ASSERT_NE(files_, nullptr) << "pdf_images.py failed (pikepdf, Pillow and NumPy are judges here)";
    }
    std::string at(const std::string& name) const { return files_->at(name); }
    // The argument entry holds a bare character pointer, so the path is kept in names_ until the
    // test ends. Each string has its own allocation because growth of the vector would move short
    // strings and leave earlier entries pointing at old storage.
    Words file(const std::string& name) {
        names_.push_back(std::make_unique<std::string>(at(name)));
        return entry("filename:s", {names_.back()->c_str()});
    }

    const PdfFiles* files_ = nullptr;
    std::vector<std::unique_ptr<std::string>> names_;
};

// line_bytes is width * parts * bits rounded up to whole bytes: 61 pixels of 4 bits are 244 bits,
// so 31 bytes.
struct ImageCase {
    const char* name;  // file stem; its .want holds the samples
    int color;
    unsigned parts, bits, width, height, line_bytes;
};

// The three calrgb rows differ in their colour parameters: one is recognised as sRGB, while a
// single digit off, or a gamma of 2.2, falls back to linear RGB. The stencil rows give one header
// for each decode setting, so their differences show in the samples alone.
const ImageCase image_cases[] = {
    {"img2pdf-jpeg", QENG_COLOR_RGB_LINEAR, 3, 8, 61, 43, 183},
    {"img2pdf-g4", QENG_COLOR_GRAY_LINEAR, 1, 1, 61, 43, 8},
    {"g4-other-polarity", QENG_COLOR_GRAY_LINEAR, 1, 1, 61, 43, 8},
    {"img2pdf-png", QENG_COLOR_RGB_LINEAR, 3, 8, 61, 43, 183},
    {"img2pdf-grey16", QENG_COLOR_GRAY_LINEAR, 1, 16, 61, 43, 122},
    {"img2pdf-palette", QENG_COLOR_BUILD_MAP, 1, 4, 61, 43, 31},
    {"rgb-flate", QENG_COLOR_RGB_LINEAR, 3, 8, 7, 5, 21},
    {"rgb4-width5", QENG_COLOR_RGB_LINEAR, 3, 4, 5, 3, 8},
    {"grey1-width9", QENG_COLOR_GRAY_LINEAR, 1, 1, 9, 4, 2},
    {"grey16", QENG_COLOR_GRAY_LINEAR, 1, 16, 5, 3, 10},
    {"cmyk", QENG_COLOR_CMYK_LINEAR, 4, 8, 4, 3, 16},
    {"lab", QENG_COLOR_CIELAB, 3, 8, 4, 3, 12},
    {"calrgb-srgb", QENG_COLOR_SRGB, 3, 8, 3, 2, 9},
    {"calrgb-one-digit-off", QENG_COLOR_RGB_LINEAR, 3, 8, 3, 2, 9},
    {"calrgb-gamma-2.2", QENG_COLOR_RGB_LINEAR, 3, 8, 3, 2, 9},
    {"stencil-decode-10", QENG_COLOR_GRAY_LINEAR, 1, 1, 9, 6, 2},
    {"stencil-decode-01", QENG_COLOR_GRAY_LINEAR, 1, 1, 9, 6, 2},
    {"stencil-plain", QENG_COLOR_GRAY_LINEAR, 1, 1, 9, 6, 2},
    {"indexed-rgb-2bit", QENG_COLOR_BUILD_MAP, 1, 2, 6, 3, 2},
};

TEST_F(ReadPdf, EveryImageEqualsItsSource) {
    for (const ImageCase& c : image_cases) {
        SCOPED_TRACE(c.name);
        const Image r = read_pdf(file(std::string(c.name) + ".pdf"));
        ASSERT_EQ(r.init, 1) << r.message;
        ASSERT_EQ(r.process, 1) << r.message;
        EXPECT_EQ(r.header.photometry, c.color);
        EXPECT_EQ(r.header.imageParts, c.parts);
        EXPECT_EQ(r.header.bitsPerSample[0], c.bits);
        EXPECT_EQ(r.header.dims[0], c.width);
        EXPECT_EQ(r.header.dims[1], c.height);
        EXPECT_EQ(r.header.bytesPerLine[0], c.line_bytes);
        EXPECT_EQ(r.header.interleave, QENG_INTERLEAVE_PIXEL);
        // The whole image in one chunk, marked last.
        ASSERT_EQ(r.chunks.size(), 1u);
        EXPECT_EQ(r.chunks[0].lines, int(c.height));
        EXPECT_TRUE(r.chunks[0].flags & QENG_CHUNK_LAST);
        // The comparison uses the expected width and depth, not the header's, so a wrong header
        // cannot hide wrong rows.
        expect_rows(r.bytes, testsupport::read_file(at(std::string(c.name) + ".want")),
                    std::uint64_t(c.width) * c.parts * c.bits, c.height);
        if (c.color == QENG_COLOR_BUILD_MAP) {
            // The .values file lists the palette as decimal text in the colormap's order, entry
            // after entry, so both sides are flat lists.
            const Bytes v = testsupport::read_file(at(std::string(c.name) + ".values"));
            std::istringstream want(std::string(v.begin(), v.end()));
            std::vector<int> a;
            for (int n; want >> n;) a.push_back(n);
            EXPECT_EQ(r.values, a);
            EXPECT_EQ(r.model, "rgbLinear");
        }
    }
}

TEST_F(ReadPdf, ObjectChosenByNumber) {
    // indexed-on-icc.pdf: 4 0 is the Indexed image on an ICCBased base, 5 0 the ICCBased
    // RGB image beside it; only the object number selects.
    std::string list;
    // pdfimages prints two heading lines, hence NR>2, and the object number is in column 11. The
    // indexed image is listed first and the RGB image second.
    ASSERT_EQ(testsupport::run("pdfimages -list " + at("indexed-on-icc.pdf") + " | awk 'NR>2{print $11}'", &list), 0);
    std::istringstream ids(list);
    int indexed = 0, rgb = 0;
    ids >> indexed >> rgb;
    // The objects have generation 0. Passing 7 shows that the generation given does not affect the
    // choice.
    const int gen = 7;
    Image r = read_pdf(file("indexed-on-icc.pdf") + entry("obj:ii", {&rgb, &gen}));
    ASSERT_EQ(r.init, 1) << r.message;
    EXPECT_EQ(r.header.photometry, QENG_COLOR_RGB_LINEAR);
    EXPECT_EQ(r.bytes, testsupport::read_file(at("icc-rgb.want")));
    // Same file, other object: here the header cannot be made, so the refusal comes from init.
    r = read_pdf(file("indexed-on-icc.pdf") + entry("obj:ii", {&indexed, &gen}));
    EXPECT_EQ(r.init, -1);
    EXPECT_EQ(r.message, "QE-06: Error creating output header.");
}

struct Refusal {
    const char* what;
    const char* file;
    int obj;  // "obj:ii" object number, 0 none
    bool info;
    int init, process;
    const char* message;
};

// Faults in the file, the object or the header are refused in init. Data that cannot be decoded,
// as in the jpx and short-data rows, pass init and fail in process. The info request on a PDF
// without images also fails only in process.
const Refusal refusals[] = {
    {"no image", "no-image.pdf", 0, false, -1, 1, "QE-06:  Error getting image object."},
    {"no image, info", "no-image.pdf", 0, true, 1, 0, "QE-121: Error allocating output buffer."},
    {"object not a stream", "rgb-flate.pdf", 1, false, -1, 1, "QE-06:  Error getting image object."},
    {"object absent", "rgb-flate.pdf", 999, false, -1, 1, "QE-06:  Error getting image object."},
    {"not a file", "absent.pdf", 0, false, -1, 1, "QE-04: QEngReadPdf:  Error opening file."},
    {"not a pdf", "base.png", 0, false, -1, 1, "QE-04: QEngReadPdf:  Error opening file."},
    {"indexed on icc", "indexed-on-icc.pdf", 0, false, -1, 1, "QE-06: Error creating output header."},
    {"devicen", "devicen.pdf", 0, false, -1, 1, "QE-06: Error creating output header."},
    {"bits 3", "bits-3.pdf", 0, false, -1, 1, "QE-06: Error creating output header."},
    {"width 0", "width-0.pdf", 0, false, -1, 1, "QE-06: Error creating output header."},
    {"jpx", "jpx.pdf", 0, false, 1, 0, "QE-09: Error reading image data."},
    {"fewer rows than the height", "short-data.pdf", 0, false, 1, 0, "QE-09: Error reading image data."},
};

TEST_F(ReadPdf, Refusals) {
    for (const Refusal& c : refusals) {
        SCOPED_TRACE(c.what);
        Words args = file(c.file);
        // entry() is given addresses, so gen has to live until read_pdf has returned; c.obj lives
        // in the table.
        const int gen = 0;
        if (c.obj != 0) args = args + entry("obj:ii", {&c.obj, &gen});
        if (c.info) args = args + entry("info:", {});
        const Image r = read_pdf(args);
        EXPECT_EQ(r.init, c.init);
        EXPECT_EQ(r.process, c.process);
        EXPECT_EQ(r.message, c.message);
    }
}

// pdfimages -list rows of type image: object number to "width height color bpc enc".
std::map<int, std::string> pdfimages_rows(const std::string& pdf) {
    std::string out;
    // Columns 4, 5, 6, 8 and 9 are width, height, colour, bits and encoding. The type test drops
    // the rows pdfimages prints for masks and stencils.
    EXPECT_EQ(testsupport::run("pdfimages -list " + pdf + " | awk 'NR>2 && $3==\"image\"{print $11, $4, $5, $6, $8, $9}'", &out), 0);
    std::map<int, std::string> rows;
    std::istringstream in(out);
    for (std::string line; std::getline(in, line);) {
        std::istringstream f(line);
        int id = 0;
        std::string rest;
        f >> id;
        std::getline(f, rest);
        // Reading the number leaves the blank after it, which substr(1) removes: "10 9 6 gray 8
        // image" becomes key 10 with "9 6 gray 8 image". emplace keeps the first row if an object
        // is listed again.
        rows.emplace(id, rest.substr(1));
    }
    return rows;
}

// Linear and sRGB codes share the word "rgb" because pdfimages' colour column does not tell them
// apart.
std::string colour_word(int code) {
    switch (code) {
    case QENG_COLOR_GRAY_LINEAR: return "gray";
    case QENG_COLOR_RGB_LINEAR:
    case QENG_COLOR_SRGB: return "rgb";
    case QENG_COLOR_CMYK_LINEAR: return "cmyk";
    case QENG_COLOR_CIELAB: return "lab";
    case QENG_COLOR_BUILD_MAP: return "index";
    case QENG_COLOR_MULTI_PART: return "devn";
    default: return "?";
    }
}

// pdfimages' "enc" of the first filter: jpeg, ccitt and jpx by name, anything else "image".
std::string coding_word(const std::int32_t* r) {
    // r[6] is the number of filters and r[7] the code of the first. With no filter r[7] is 0 and
    // means nothing, so the count is tested first.
    if (r[6] == 0) return "image";
    switch (r[7]) {
    case 1: return "jpeg";
    case 2:
    case 3:
    case 4: return "ccitt";
    default: return "image";
    }
}

TEST_F(ReadPdf, InfoRecordsAgreeWithPdfimages) {
    for (const char* name : {"pages.pdf", "img2pdf-jpeg.pdf", "img2pdf-g4.pdf", "img2pdf-palette.pdf",
                             "cmyk.pdf", "lab.pdf", "devicen.pdf", "indexed-on-icc.pdf", "grey16.pdf"}) {
        SCOPED_TRACE(name);
        const Image r = read_pdf(file(name) + entry("info:", {}));
        ASSERT_EQ(r.init, 1) << r.message;
        ASSERT_EQ(r.process, 1) << r.message;
        const auto rows = pdfimages_rows(at(name));
        // A record is 19 four-byte integers, 76 bytes. The total must match the number of distinct
        // image objects pdfimages lists.
        ASSERT_EQ(r.bytes.size(), rows.size() * 76);
        ASSERT_EQ(r.chunks.size(), 1u);
        EXPECT_EQ(r.chunks[0].lines, int(rows.size()));
        EXPECT_TRUE(r.chunks[0].flags & QENG_CHUNK_LAST);
        EXPECT_EQ(r.header.type, QENG_HDR_TYPE_INFO);
        EXPECT_EQ(r.header.dims[1], rows.size());
        EXPECT_EQ(r.header.bytesPerLine[0], 76u);
        for (std::size_t i = 0; i < rows.size(); ++i) {
            std::int32_t rec[19];
            // Copied into an integer array because the byte buffer promises no alignment for
            // 32-bit reads.
            std::memcpy(rec, r.bytes.data() + i * 76, 76);
            // Records are matched by object number, so the two programs may list the images in
            // different orders.
            const auto row = rows.find(rec[0]);
            ASSERT_NE(row, rows.end()) << "object " << rec[0];
            // The colour of an Indexed image on an ICCBased base is its index; pdfimages
            // says "index" too.
            const std::string ours = std::to_string(rec[2]) + " " + std::to_string(rec[3]) + " " +
                                     colour_word(rec[4]) + " " + std::to_string(rec[5]) + " " +
                                     coding_word(rec);
            std::string theirs = row->second;
            // The ICC-based images compared here are RGB, so "icc" is read as "rgb": "7 5 icc 8
            // image" becomes "7 5 rgb 8 image". The blanks in the search keep it to a whole word.
            if (theirs.find(" icc ") != std::string::npos) theirs.replace(theirs.find(" icc "), 5, " rgb ");
            EXPECT_EQ(ours, theirs) << "object " << rec[0];
            EXPECT_EQ(rec[1], 0);
        }
    }
}

TEST_F(ReadPdf, InfoRecordsOfFiltersAndMasks) {
    // pages.pdf: 7 plain, 13 in a form, 10 with a Flate stencil /Mask, 12 ASCIIHex then
    // Flate with a colour-key /Mask.
    const Image r = read_pdf(file("pages.pdf") + entry("info:", {}));
    ASSERT_EQ(r.process, 1) << r.message;
    ASSERT_EQ(r.bytes.size(), 4u * 76);
    // Vectors let a whole record be compared, so the unused filter slots must be 0 too.
    std::vector<std::vector<std::int32_t>> recs(4, std::vector<std::int32_t>(19));
    for (int i = 0; i < 4; ++i) std::memcpy(recs[i].data(), r.bytes.data() + i * 76, 76);
    EXPECT_EQ(recs[0][0], 7);
    // After object, generation, width, height, colour, bits and filter count come five filter
    // slots. Element 12 is 1 because the image has a mask, element 13 counts the mask's filters,
    // and 6 is the code for Flate.
    EXPECT_EQ(recs[2], (std::vector<std::int32_t>{10, 0, 9, 6, 1, 8, 0, 0, 0, 0, 0, 0, 1, 1, 6, 0, 0, 0, 0}));
    // Two filters in the order they are applied: -1 for ASCIIHex, then 6 for Flate. A colour-key
    // mask sets element 12 but has no stream, so its filter count is 0.
    EXPECT_EQ(recs[3], (std::vector<std::int32_t>{12, 0, 7, 5, 2, 8, 2, -1, 6, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0}));
    // img2pdf's G4: K -1.
    const Image g4 = read_pdf(file("img2pdf-g4.pdf") + entry("info:", {}));
    ASSERT_EQ(g4.bytes.size(), 76u);
    std::int32_t rec[19];
    std::memcpy(rec, g4.bytes.data(), 76);
    // One filter, and code 3 for CCITT data with a negative K.
    EXPECT_EQ(rec[6], 1);
    EXPECT_EQ(rec[7], 3);
    // The table's own header names its fields.
    QEngState* st = nullptr;
    // This run is driven by hand because read_pdf ends the state, and the header text has to be
    // made while the output header exists.
    Words args = file("pages.pdf") + entry("info:", {});
    args.push_back(QENG_ARGV_END);
    ASSERT_EQ(QEngCallInitByName("readpdf", args.data(), &st), 1);
    QEHdr* text = nullptr;
    QEngHeaderStruct* h = st->outHeaders[0];
    ASSERT_EQ(QEHdrFromHeader(h->methods, h, &text), 1);
    EXPECT_STREQ(QEHdrGetHeaderParam(text, "ID", "format"), "info");
    EXPECT_STREQ(QEHdrGetHeaderParam(text, "Encoding", "bytes/entry"), "76");
    EXPECT_STREQ(QEHdrGetHeaderParam(text, "Info", "entries"), "4");
    // The quotation marks are part of the stored value. The five i's match the five filter slots
    // in a record.
    EXPECT_STREQ(QEHdrGetHeaderParam(text, "Info", "field-7"), "\"compressors:iiiii\"");
    EXPECT_STREQ(QEHdrGetHeaderParam(text, "Info", "field-10"), "\"maskCompressors:iiiii\"");
    QEHdrFree(text);
    EXPECT_EQ(QEngCallEnd(st), 1);
}

// Runs directory mode; the process result.
int read_dir(Words args) {
    args.push_back(QENG_ARGV_END);
    QEngState* st = nullptr;
    const int init = QEngCallInitByName("readpdf", args.data(), &st);
    EXPECT_EQ(init, 1) << message_of(st);
    // Process is called once and nothing is drained, as the result is on disk. A failed init
    // counts as 0.
    const int p = init == 1 ? QEngCallProcess(st) : 0;
    if (st != nullptr) {
        EXPECT_EQ(QEngCallEnd(st), 1);
    }
    return p;
}

// A folder that does not exist gives an empty list, just like an empty one. The names are sorted
// because directory iteration has no fixed order; sorted as text, "10-0.int" comes before
// "7-0.int".
std::vector<std::string> files_in(const fs::path& dir) {
    std::vector<std::string> out;
    if (fs::exists(dir))
        for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
}

TEST_F(ReadPdf, DirectoryFilesAreInternalImagesOfEveryImage) {
    testsupport::TempDir out;
    // The folder "images" does not exist yet, so the reader has to make it. Files are named by
    // object number and generation.
    const std::string dir = (out / "images").string();
    EXPECT_EQ(read_dir(file("pages.pdf") + entry("dir:s", {dir.c_str()})), 1);
    EXPECT_EQ(files_in(dir), (std::vector<std::string>{"10-0.int", "12-0.int", "13-0.int", "7-0.int"}));
    for (int obj : {7, 10, 12, 13}) {
        SCOPED_TRACE(obj);
        const std::string path = dir + "/" + std::to_string(obj) + "-0.int";
        // The file model reads it as an internal file of the image's size.
        const std::string d = describe(path);
        // Objects 7 and 12 are RGB, 10 and 13 grey.
        EXPECT_NE(d.find(obj == 12 || obj == 7 ? "rgbLinear" : "grayLinear"), std::string::npos) << d;
        const int gen = 0;
        // Reading the same object directly gives the reference, so the file must hold the same
        // bytes, width and line length.
        const Image one = read_pdf(file("pages.pdf") + entry("obj:ii", {&obj, &gen}));
        const ReadResult back = read_all("readint", entry("filename:s", {path.c_str()}));
        ASSERT_EQ(back.init, 1) << back.message;
        EXPECT_EQ(back.bytes, one.bytes);
        EXPECT_EQ(back.header.dims[0], one.header.dims[0]);
        EXPECT_EQ(back.header.bytesPerLine[0], one.header.bytesPerLine[0]);
    }
}

TEST_F(ReadPdf, DirectoryLeavesNoFileForAnImageItCannotRead) {
    struct DirCase { const char* what; const char* file; std::vector<std::string> files; };
    const DirCase cases[] = {
        {"indexed on icc skipped", "indexed-on-icc.pdf", {"5-0.int"}},
        {"jpx", "jpx.pdf", {}},
        {"fewer rows than the height", "short-data.pdf", {}},
        {"no image", "no-image.pdf", {}},
    };
    for (const DirCase& c : cases) {
        SCOPED_TRACE(c.what);
        testsupport::TempDir out;
        const std::string dir = (out / "d").string();
        // The process result is 1 even where images cannot be read: directory mode passes over
        // them, and the missing file is the only sign.
        EXPECT_EQ(read_dir(file(c.file) + entry("dir:s", {dir.c_str()})), 1);
        std::vector<std::string> want = c.files;
        if (std::string(c.file) == "indexed-on-icc.pdf") {
            // The RGB image's object number, as pdfimages reports it.
            std::string list;
            ASSERT_EQ(testsupport::run("pdfimages -list " + at(c.file) + " | awk 'NR==4{print $11}'", &list), 0);
            want = {std::to_string(std::stoi(list)) + "-0.int"};
        }
        EXPECT_EQ(files_in(dir), want);
    }
    // Info wins over a directory, which is then not even made.
    testsupport::TempDir out;
    const std::string dir = (out / "d").string();
    const Image r = read_pdf(file("pages.pdf") + entry("info:", {}) + entry("dir:s", {dir.c_str()}));
    EXPECT_EQ(r.process, 1);
    EXPECT_EQ(r.bytes.size(), 4u * 76);
    EXPECT_FALSE(fs::exists(dir));
}

}  // namespace

namespace {

TEST_F(ReadPdf, TheSmartReaderTakesPdfFilesThroughIt) {
    for (const char* name : {"img2pdf-g4", "img2pdf-png", "grey16"}) {
        SCOPED_TRACE(name);
        const std::string path = at(std::string(name) + ".pdf");
        const ReadResult r = read_all("readimage", entry("filename:s", {path.c_str()}));
        ASSERT_EQ(r.init, 1) << r.message;
        ASSERT_EQ(r.process, 1) << r.message;
        const Bytes want = testsupport::read_file(at(std::string(name) + ".want"));
        // Row size comes from the header readimage returned. The mask matters for the G4 file,
        // whose 61 one-bit pixels leave 3 pad bits in 8 bytes.
        expect_rows(r.bytes, want, std::uint64_t(r.header.dims[0]) * r.header.imageParts * r.header.bitsPerSample[0],
                    r.header.dims[1]);
    }
}

}  // namespace
