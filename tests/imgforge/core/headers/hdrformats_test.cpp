// Tests of the built-in header formats: structures read back from the headers the engine
// writes, the older internal version, chunk loading and emitting in each framing, byte
// swapping judged by an independent Python reader and writer of image-ext streams, and
// hostile sizes in frames and info headers.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "core/lock.h"
#include "core/memory.h"
#include "memstream.h"
#include "qeng_color.h"
#include "qeng_hdrmgr.h"
#include "qeng_infofield.h"
#include "optest.h"
#include "qeng_layout.h"
#include "testsupport.h"

#include <unistd.h>

namespace {

using testsupport::MemStream;

// Frees through the structure's own free pointer, since each format allocates its own kind. The
// pointer stays null when creating or reading fails, and the destructor then does nothing, so a
// test can leave early through an ASSERT.
struct StructOwner {
    QEngHeaderStruct* s = nullptr;
    ~StructOwner() {
        if (s != nullptr) s->free(s);
    }
};

// Looks up the method table for one format and version. An ASSERT cannot be used in a function
// that returns a value, so a failed lookup is recorded and the zeroed table is returned.
QEHdrMethods manager(const char* format, const char* version) {
    QEHdrMethods m{};
    EXPECT_EQ(QEHdrGetManager_Str(format, version, &m), 1) << format << " " << version;
    return m;
}

// Reads a header stream into a structure; the stream is left at the data.
int read_struct(MemStream& in, StructOwner& out, QEHdrMethods* m = nullptr) {
    // The reader is given a local table, so callers that have no use for the methods can leave out
    // the last argument.
    QEHdrMethods found{};
    const int r = QEHdrRead_Header(&in.io, &found, &out.s);
    if (m != nullptr) *m = found;
    return r;
}

// Writes the header alone, with the methods stored in the structure. No chunk follows, so a caller
// that needs data appends its own bytes.
std::string write_struct(QEngHeaderStruct* s) {
    MemStream out;
    EXPECT_EQ(QEHdrWrite_Header(s, s->methods, &out.io), 1);
    return out.data;
}

// Builds the 16 bytes that precede a framed chunk: four 32-bit words in the chosen byte order. A
// length of 40 becomes 00 00 00 28 when big is true and 28 00 00 00 when it is false. The tests
// pass 1 as flags for the last chunk.
std::string frame(uint32_t bytes, uint32_t lines, uint32_t word, uint32_t flags, bool big) {
    std::string f(16, '\0');
    const uint32_t w[4] = {bytes, lines, word, flags};
    for (int i = 0; i < 4; ++i)
        for (int b = 0; b < 4; ++b)
            f[std::size_t(4 * i + b)] = char(big ? w[i] >> (24 - 8 * b) : w[i] >> (8 * b));
    return f;
}

// Follows [End] in the headers written by hand here. The data, or the first frame, starts at the
// very next byte.
const char* const mark = "\x0c\n";

// The lock sections exist for the length of one test and are destroyed after it, so no test
// depends on locks left by another.
class HdrFormats : public ::testing::Test {
protected:
    void SetUp() override { imgforge::lock_sections_create(); }
    void TearDown() override { imgforge::lock_sections_destroy(); }
};

// Compares the fields that the formats share, leaving out rest and anything a format adds behind
// them. Both arrays are walked to their full length, so entries beyond the parts and dimensions in
// use must agree as well. EXPECT keeps going, and one run reports all differing fields.
void expect_same_common(const QEngHeaderStruct& a, const QEngHeaderStruct& b) {
    EXPECT_EQ(a.type, b.type);
    EXPECT_EQ(a.byteOrder, b.byteOrder);
    EXPECT_EQ(a.imageParts, b.imageParts);
    EXPECT_EQ(a.maskParts, b.maskParts);
    EXPECT_EQ(a.extraParts, b.extraParts);
    EXPECT_EQ(a.dimCount, b.dimCount);
    for (int i = 0; i < QENG_HDR_MAX_DIMS; ++i) EXPECT_EQ(a.dims[i], b.dims[i]) << "dim " << i;
    for (int i = 0; i < QENG_HDR_MAX_PARTS; ++i) {
        EXPECT_EQ(a.bitsPerSample[i], b.bitsPerSample[i]) << "part " << i;
        EXPECT_EQ(a.bytesPerLine[i], b.bytesPerLine[i]) << "part " << i;
    }
    EXPECT_EQ(a.alignment, b.alignment);
    EXPECT_EQ(a.interleave, b.interleave);
    EXPECT_EQ(a.compression, b.compression);
    EXPECT_EQ(a.minimumChunk, b.minimumChunk);
    EXPECT_EQ(a.preferredChunk, b.preferredChunk);
    EXPECT_EQ(a.photometry, b.photometry);
}

}  // namespace

// Each row fills a freshly created structure, which is then written, read back and compared.
// Fields a row leaves alone test that the defaults from creation match those from reading.
TEST_F(HdrFormats, EngineWrittenHeaderReadsBackToTheSameStructure) {
    struct Case {
        const char* format;
        const char* version;
        void (*fill)(QEngHeaderStruct&);
    };
    const Case cases[] = {
        {"internal", "2.1",
         [](QEngHeaderStruct& s) {
             // A line of 37 one-byte samples is padded to the alignment of 4, which gives the 40
             // bytes per line set below.
             s.dims[0] = 37;
             s.dims[1] = 5;
             s.imageParts = 3;
             s.maskParts = 1;
             // Four entries are filled because the mask part follows the three image parts in the
             // same arrays.
             for (int i = 0; i < 4; ++i) {
                 s.bitsPerSample[i] = 8;
                 s.bytesPerLine[i] = 40;
             }
             s.alignment = 4;
             s.photometry = QENG_COLOR_DEVICE_RGB;
         }},
        {"image-ext", "1.0",
         [](QEngHeaderStruct& s) {
             // Nine 16-bit samples take 18 bytes a line, which is also the minimum chunk; the
             // preferred chunk of 576 is 32 such lines.
             s.dimCount = 3;
             s.dims[0] = 9;
             s.dims[1] = 4;
             s.dims[2] = 2;
             s.imageParts = 1;
             s.bitsPerSample[0] = 16;
             s.bytesPerLine[0] = 18;
             s.minimumChunk = 18;
             s.preferredChunk = 576;
             // The one row with big-endian data, so the branch on byteOrder after reading runs for
             // this row alone.
             s.byteOrder = 1;
             s.photometry = QENG_COLOR_DEVICE_GRAY;
         }},
        {"pixr", "1.0",
         [](QEngHeaderStruct& s) {
             s.dimCount = 5;
             const uint32_t dims[5] = {31, 7, 2, 3, 1};
             std::copy(dims, dims + 5, s.dims);
             s.imageParts = 3;
             s.interleave = QENG_INTERLEAVE_PIXEL;
             // With pixel interleave the three parts share one line, so each entry holds the full
             // 31 * 3 = 93 bytes.
             for (int i = 0; i < 3; ++i) {
                 s.bitsPerSample[i] = 8;
                 s.bytesPerLine[i] = 93;
             }
             s.photometry = QENG_COLOR_DEVICE_RGB;
         }},
        {"info", "1.0",
         [](QEngHeaderStruct& s) {
             // For info, the second dimension counts entries and bytesPerLine[0] is the size of
             // one entry: 6 entries of 20 bytes give the preferred chunk of 120.
             s.dimCount = 2;
             s.dims[1] = 6;
             s.bytesPerLine[0] = 20;
             s.minimumChunk = 20;
             s.preferredChunk = 120;
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.format);
        StructOwner made;
        ASSERT_EQ(QEHdrCreateHeader(manager(c.format, c.version), &made.s), 1);
        c.fill(*made.s);
        // The list is reassigned from the result because setting a parameter can change its head.
        // The value contains a space, which has to survive writing and parsing.
        made.s->rest = QEHdrSetHeaderParam(made.s->rest, "Tags", "scanner", "unit 7");
        // The trailing bytes stand in for image data and show below that the reader stops exactly
        // at the end of the header.
        const std::string text = write_struct(made.s) + "DATA";
        // Searching backwards from position 0 can match only at the start, so this is a prefix
        // test.
        EXPECT_EQ(text.rfind("[ID]\n", 0), 0u) << text;
        MemStream in(text);
        StructOwner back;
        ASSERT_EQ(read_struct(in, back), 1) << text;
        // Big-endian data are swapped while loading, so the structure read reports the
        // engine's order.
        if (made.s->byteOrder == 1) {
            EXPECT_EQ(reinterpret_cast<QEngFramedHeader*>(back.s)->swap, 1);
            // The original is changed to the order the reader reports, so that the comparison
            // below covers the remaining fields.
            made.s->byteOrder = 0;
        }
        expect_same_common(*made.s, *back.s);
        EXPECT_STREQ(QEHdrGetHeaderParam(back.s->rest, "Tags", "scanner"), "unit 7");
        EXPECT_EQ(QEHdrGetHeaderParam(back.s->rest, "ID", "format"), nullptr)
            << "the manager's own fields leave rest";
        EXPECT_EQ(in.data.substr(in.pos), "DATA");
    }
}

// Reads an older header whose fields differ from 2.1, then writes it and reads the result, so that
// both versions are checked against one structure.
TEST_F(HdrFormats, Internal20ReadsWithItsDefaultsAndIsWrittenAs21) {
    const std::string text = std::string(
        "[ID]\nformat: internal\nversion: 2.0\narchitecture: type 1\n\n"
        "[Raster]\npixels: 10\nscanlines: 2\n\n"
        "[Encoding]\nimageParts: 3\nbits/sample: 8\nbytes/sl: 10\n"
        "maskBits/sample: 1\nmaskBytes/sl: 2\ninterleave: pixel\n\n"
        "[Photometry]\nname: BuildMap\n\n[End]") + mark;
    MemStream in(text);
    StructOwner s;
    ASSERT_EQ(read_struct(in, s), 1);
    const QEngImageHeader& h = *reinterpret_cast<QEngImageHeader*>(s.s);
    EXPECT_EQ(h.byteOrder, 0) << "2.0 data are little-endian whatever the header says";
    EXPECT_EQ(h.swap, 0);
    // The header says pixel, yet the structure must report scan-line interleave for 2.0.
    EXPECT_EQ(h.interleave, QENG_INTERLEAVE_SCANLINE);
    EXPECT_EQ(h.maskParts, 1u);
    // The single image values 8 and 10 are repeated for the three image parts, and the mask values
    // land in the fourth entry.
    const uint32_t bits[4] = {8, 8, 8, 1}, bytes[4] = {10, 10, 10, 2};
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(h.bitsPerSample[i], bits[i]) << i;
        EXPECT_EQ(h.bytesPerLine[i], bytes[i]) << i;
    }
    // A full line is the sum over the parts: 3 * 10 image bytes plus 2 mask bytes.
    EXPECT_EQ(h.lineBytes, 32u);
    // The 2.0 reader leaves the photometry unset and keeps the name as text in rest, where the
    // next check finds it.
    EXPECT_EQ(h.photometry, 0);
    EXPECT_STREQ(QEHdrGetHeaderParam(h.rest, "Photometry", "name"), "BuildMap");

    MemStream again(write_struct(s.s));
    EXPECT_NE(again.data.find("version: 2.1\n"), std::string::npos) << again.data;
    StructOwner back;
    ASSERT_EQ(read_struct(again, back), 1);
    // The map name stayed in rest, and 2.1 reads it.
    EXPECT_EQ(back.s->photometry, QENG_COLOR_BUILD_MAP);
    // The photometry differs between the two versions as just shown, so it is cleared before the
    // other fields are compared.
    back.s->photometry = 0;
    expect_same_common(*s.s, *back.s);

    // A 2.0 header without part counts has one image part.
    MemStream bare(std::string("[ID]\nformat: internal\nversion: 2.0\n\n[End]") + mark);
    StructOwner one;
    ASSERT_EQ(read_struct(bare, one), 1);
    EXPECT_EQ(one.s->imageParts, 1u);
}

// Calls the loader repeatedly on one structure and checks what each call delivers, including when
// the last-chunk flag appears.
TEST_F(HdrFormats, InternalLoadChunkLineCounts) {
    struct Case {
        const char* what;
        const char* extra;  // Raster and Compression fields
        int wanted;
        std::size_t data_bytes;
        std::vector<int> lines;  // per call; the last call carries the last-chunk flag
        std::vector<int> bytes;
    };
    // A line is 3 bytes, so 4 wanted lines are 12 bytes and the tenth line ends the third chunk.
    // Without a line count the end shows only in a call that reads nothing, hence the empty last
    // chunk. In the short case 13 bytes hold 4 whole lines and a stray byte: the byte is counted,
    // but not as a line. For jpeg, 40000 bytes come as 32768 and 7232.
    const Case cases[] = {
        {"10 lines, 4 wanted", "[Raster]\npixels: 3\nscanlines: 10\n\n", 4, 30, {4, 4, 2}, {12, 12, 6}},
        {"no scan-line count: a line a call", "[Raster]\npixels: 3\n\n", 0, 6, {1, 1, 0}, {3, 3, 0}},
        {"short data with a known count", "[Raster]\npixels: 3\nscanlines: 10\n\n", 8, 13, {4, 0}, {13, 0}},
        {"jpeg: read by size, no lines",
         "[Raster]\npixels: 3\nscanlines: 10\n\n[Compression]\ncompressors: jpeg(q 75)\n\n", 0,
         40000, {0, 0, 0}, {32768, 40000 - 32768, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string text = std::string("[ID]\nformat: internal\nversion: 2.1\n\n") + c.extra +
                                 "[Encoding]\nimageParts: 1 0 0\nbits/sample: 8\nbytes/sl: 3\n\n[End]" +
                                 mark + std::string(c.data_bytes, 'x');
        MemStream in(text);
        StructOwner s;
        QEHdrMethods m{};
        ASSERT_EQ(read_struct(in, s, &m), 1);
        for (std::size_t call = 0; call < c.lines.size(); ++call) {
            SCOPED_TRACE("call " + std::to_string(call));
            // The chunk starts empty each time; progress through the image is kept in the header
            // structure, which must therefore be the same one for all calls.
            QEngChunk chunk{};
            ASSERT_EQ(QEHdrToChunkLines(m, s.s, &in.io, &chunk, c.wanted), 1);
            EXPECT_EQ(chunk.lines, c.lines[call]);
            EXPECT_EQ(chunk.bytes, c.bytes[call]);
            // The flag has to be absent on the earlier calls too, or a caller would stop before
            // the data end.
            EXPECT_EQ((chunk.flags & QENG_CHUNK_LAST) != 0, call + 1 == c.lines.size());
        }
    }
}

// The swap width follows each separation's own sample size. The four bytes 01 02 03 04 form two
// 16-bit samples and become 02 01 04 03, while 05 06 are single-byte samples and stay in place.
TEST_F(HdrFormats, InternalBigEndianSamplesAreSwappedPerSeparation) {
    // Two separations: 16-bit and 8-bit; only the 16-bit one is swapped.
    const std::string text = std::string(
        "[ID]\nformat: internal\nversion: 2.1\narchitecture: type 1\n\n"
        "[Raster]\npixels: 2\nscanlines: 1\n\n"
        "[Encoding]\nimageParts: 2 0 0\nbits/sample: 16 8\nbytes/sl: 4 2\n\n[End]") + mark +
        std::string("\x01\x02\x03\x04\x05\x06", 6);
    MemStream in(text);
    StructOwner s;
    QEHdrMethods m{};
    ASSERT_EQ(read_struct(in, s, &m), 1);
    // The structure already reports the machine's order before any chunk is loaded, because the
    // swap happens during loading.
    EXPECT_EQ(s.s->byteOrder, 0);
    QEngChunk chunk{};
    ASSERT_EQ(QEHdrToChunk(m, s.s, &in.io, &chunk), 1);
    ASSERT_EQ(chunk.bytes, 6);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(chunk.data), 6), std::string("\x02\x01\x04\x03\x05\x06", 6));
}

TEST_F(HdrFormats, CompressedImageExtDataAreNotSwapped) {
    // Compressed bytes are not samples. Swapping them as 16-bit values would give 01 80 03 02 and
    // ruin the code stream, although the header declares 16 bits a sample.
    const std::string coded("\x80\x01\x02\x03", 4);
    MemStream in(std::string("[ID]\nformat: image-ext\nversion: 1.0\narchitecture: type 1\n\n"
                             "[Raster]\npixels: 1\nscanlines: 2\n\n"
                             "[Encoding]\nimageParts: 1 0 0\nbits/sample: 16\nbytes/sl: 2\n\n"
                             "[Compression]\ncompressors: lzw\n\n[End]") +
                 mark + frame(4, 2, 0, 1, true) + coded);
    StructOwner s;
    QEHdrMethods m{};
    ASSERT_EQ(read_struct(in, s, &m), 1);
    EXPECT_EQ(s.s->compression, QENG_COMP_LZW);
    EXPECT_STREQ(QEHdrGetHeaderParam(s.s->rest, "Compression", "compressors"), "lzw");
    QEngChunk chunk{};
    // The frame words are still big-endian and must be converted, or the length 4 would be
    // misread; only the payload is left as it is.
    ASSERT_EQ(QEHdrToChunk(m, s.s, &in.io, &chunk), 1);
    ASSERT_EQ(chunk.bytes, 4);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(chunk.data), 4), coded);
}

TEST_F(HdrFormats, ImageExtBigEndianStreamFromPythonLoadsInMachineOrder) {
    testsupport::TempDir dir;
    // The stream and the expected samples both come from the Python script, so a mistake shared by
    // the engine's reader and writer cannot hide here.
    ASSERT_TRUE(optest::run_model(optest::model_path("tests/imgforge/core/headers/imageext.py"),
                                  "make " + (dir / "made").string()));
    const std::vector<optest::Case> made = optest::read_cases(dir / "made");
    ASSERT_EQ(made.size(), 1u);
    ASSERT_EQ(made[0].at("order"), "big");
    SCOPED_TRACE(made[0].name());
    const optest::Bytes& bytes = made[0].bytes("stream");
    const optest::Bytes& want = made[0].bytes("out");
    // The step limits what one read returns. With 1 and 3 the 16-byte frames and the 16-bit
    // samples are split across reads, so the loader has to collect the pieces before it interprets
    // them.
    for (std::size_t step : {0, 1, 3}) {  // 0: each read gives all it is asked for
    SCOPED_TRACE("read step " + std::to_string(step));
    // Reading uses up the stream and advances the structure, so both are made anew for each step.
    MemStream in(std::string(bytes.begin(), bytes.end()));
    in.max_read = step;
    StructOwner s;
    QEHdrMethods m{};
    ASSERT_EQ(read_struct(in, s, &m), 1);
    EXPECT_EQ(s.s->type, QENG_HDR_TYPE_IMAGE_EXT);
    EXPECT_EQ(s.s->byteOrder, 0) << "swapped while loading, so the data are the machine's";
    std::string got;
    int calls = 0;
    for (;;) {
        QEngChunk chunk{};
        ASSERT_EQ(QEHdrToChunk(m, s.s, &in.io, &chunk), 1);
        // Chunks are joined before comparing, so the result does not depend on how the script
        // divided its lines.
        got.append(reinterpret_cast<char*>(chunk.data), std::size_t(chunk.bytes));
        if (chunk.flags & QENG_CHUNK_LAST) break;
        // Bounds the loop: a stream that never raises the last-chunk flag fails at the tenth chunk
        // instead of running forever.
        ASSERT_LT(++calls, 10);
    }
    ASSERT_EQ(got.size(), want.size());
    uint16_t first = 0;
    std::memcpy(&first, got.data(), 2);
    EXPECT_EQ(std::memcmp(got.data(), want.data(), want.size()), 0);
    // Puts the first expected sample together low byte first and compares it as a number, which
    // ties the expected bytes to a little-endian machine's order.
    EXPECT_EQ(first, uint16_t(want[0] | (want[1] << 8)));
    }
}

// The opposite direction: the engine writes the header and two frames in each byte order, and the
// script decodes them.
TEST_F(HdrFormats, ImageExtWrittenByTheEngineIsReadByPython) {
    for (int order : {0, 1}) {
        SCOPED_TRACE(order ? "big-endian" : "little-endian");
        StructOwner s;
        ASSERT_EQ(QEHdrCreateHeader(manager("image-ext", "1.0"), &s.s), 1);
        s.s->dimCount = 2;
        s.s->dims[0] = 5;
        s.s->dims[1] = 3;
        s.s->imageParts = 1;
        s.s->bitsPerSample[0] = 16;
        // Five samples of 2 bytes make a line of 10 bytes, and three lines hold the 15 samples
        // written below.
        s.s->bytesPerLine[0] = 10;
        s.s->byteOrder = order;
        MemStream out;
        ASSERT_EQ(QEHdrWrite_Header(s.s, s.s->methods, &out.io), 1);
        // Samples 0..14 in the structure's order, in chunks of 2 and 1 lines.
        std::string data;
        for (int v = 0; v < 15; ++v) {
            // The samples are small, so the high byte is 0 and a wrong order shows at once: 14
            // would be read as 3584.
            const char hi = char(v >> 8), lo = char(v & 0xff);
            data += order ? std::string{hi, lo} : std::string{lo, hi};
        }
        QEngChunk c1{};
        c1.data = reinterpret_cast<unsigned char*>(data.data());
        c1.bytes = 20;
        c1.lines = 2;
        // The second chunk starts as a copy and moves 20 bytes on, past the two lines of the
        // first. Together they cover the 30 bytes of data without a gap.
        QEngChunk c2 = c1;
        c2.data += 20;
        c2.bytes = 10;
        c2.lines = 1;
        // The flag goes on the final chunk alone; it is what tells a reader of the stream that
        // nothing follows.
        c2.flags = QENG_CHUNK_LAST;
        ASSERT_EQ(QEHdrFromChunk(s.s->methods, s.s, &c1, &out.io), 1);
        ASSERT_EQ(QEHdrFromChunk(s.s->methods, s.s, &c2, &out.io), 1);

        testsupport::TempDir dir;
        optest::Case ours;
        ours.set("name", order ? "big-endian" : "little-endian");
        ours.put("stream", {out.data.begin(), out.data.end()});
        optest::write_cases(dir / "ours", {ours});
        ASSERT_TRUE(optest::run_model(optest::model_path("tests/imgforge/core/headers/imageext.py"),
                                      "read " + (dir / "ours").string() + " " + (dir / "read").string()))
            << out.data;
        const std::vector<optest::Case> read = optest::read_cases(dir / "read");
        ASSERT_EQ(read.size(), 1u);
        EXPECT_EQ(read[0].numbers("width"), std::vector<long>{5});
        EXPECT_EQ(read[0].numbers("height"), std::vector<long>{3});
        // The script must see the same two chunks, so the emitter neither merges nor splits what
        // it is given.
        EXPECT_EQ(read[0].numbers("chunks"), std::vector<long>{2});
        const optest::Bytes& raw = read[0].bytes("out");
        ASSERT_EQ(raw.size(), 30u);
        // The script delivers samples low byte first for both orders. The shift binds tighter than
        // the bitwise or, so each pair is low byte plus high byte times 256.
        for (int v = 0; v < 15; ++v) EXPECT_EQ(raw[std::size_t(2 * v)] | raw[std::size_t(2 * v + 1)] << 8, v);
    }
}

// An entry mixes field sizes, so one swap width cannot serve for it: three 4-byte integers are
// followed by an 8-byte double, 20 bytes in all.
TEST_F(HdrFormats, InfoStreamSwapsIntegerAndDoubleFieldsPerEntry) {
    const std::string text = std::string(
        "[ID]\nformat: info\nversion: 1.0\narchitecture: type 1\n\n"
        "[Info]\nentries: 2\nfield-0: \"counts:3i\"\nfield-1: \"mean:f\"\n\n"
        "[Encoding]\nbytes/entry: 20\n\n[End]") + mark;
    std::string entries;
    for (int e = 0; e < 2; ++e) {
        // The values differ by entry and position, 1 2 3 and then 11 12 13, so a swap at a wrong
        // offset or in the wrong entry shows up.
        for (int k = 0; k < 3; ++k) entries += std::string{0, 0, 0, char(10 * e + k + 1)};
        double d = 1.5 + e;
        unsigned char b[8];
        std::memcpy(b, &d, 8);
        // Copying the double gives the machine's byte order, and walking from byte 7 down to 0
        // reverses it, which is big-endian on a little-endian machine.
        for (int k = 7; k >= 0; --k) entries += char(b[k]);
    }
    // The frame announces 40 bytes in 2 lines, one line for each entry, and marks the chunk as the
    // last.
    MemStream in(text + frame(40, 2, 0, 1, true) + entries);
    StructOwner s;
    QEHdrMethods m{};
    ASSERT_EQ(read_struct(in, s, &m), 1);
    QEngChunk chunk{};
    ASSERT_EQ(QEHdrToChunk(m, s.s, &in.io, &chunk), 1);
    ASSERT_EQ(chunk.bytes, 40);
    EXPECT_EQ(chunk.flags & QENG_CHUNK_LAST, QENG_CHUNK_LAST);
    for (int e = 0; e < 2; ++e) {
        for (int k = 0; k < 3; ++k) {
            int32_t v = 0;
            std::memcpy(&v, chunk.data + 20 * e + 4 * k, 4);
            EXPECT_EQ(v, 10 * e + k + 1);
        }
        double d = 0;
        // The double starts 12 bytes into the entry, which is not a multiple of 8, so it is copied
        // out instead of being read through a pointer.
        std::memcpy(&d, chunk.data + 20 * e + 12, 8);
        EXPECT_EQ(d, 1.5 + e);
    }
}

TEST_F(HdrFormats, HostileSizesAreRefused) {
    // Info fields reaching past an entry would make the loader swap foreign bytes.
    const char* const info_cases[] = {
        "field-0: \"big:3i\"\n",                  // 12 bytes in a 8-byte entry
        "field-0: \"a:i\"\nfield-1: \"b:f\"\n",    // the second field ends at 12
        "field-0: \"huge:268435456f\"\n",         // far past the entry
    };
    // Each header fails on its own fields. The count in the third case matters: 268435456 doubles
    // of 8 bytes are 2147483648 bytes, one more than a signed 32-bit integer can hold, so the size
    // must not wrap round and seem to fit.
    for (const char* fields : info_cases) {
        SCOPED_TRACE(fields);
        MemStream in(std::string("[ID]\nformat: info\nversion: 1.0\narchitecture: big\n\n[Info]\n") +
                     fields + "\n[Encoding]\nbytes/entry: 8\n\n[End]" + mark);
        StructOwner s;
        EXPECT_EQ(read_struct(in, s), 0);
        // A refused header hands out no structure, so the caller has nothing to free.
        EXPECT_EQ(s.s, nullptr);
    }

    // A frame announcing 1 GiB over 10 bytes of data: fails without allocating for it.
    MemStream in(std::string("[ID]\nformat: pixr\nversion: 1.0\n\n[End]") + mark +
                 frame(1u << 30, 1, 0, 0, false) + std::string(10, 'z'));
    StructOwner s;
    QEHdrMethods m{};
    // The header is valid in itself, so reading it succeeds; the bad length lies in the frame and
    // can be noticed only when a chunk is loaded.
    ASSERT_EQ(read_struct(in, s, &m), 1);
    QEngChunk chunk{};
    EXPECT_EQ(QEHdrToChunk(m, s.s, &in.io, &chunk), 0);
    // The buffer may grow with the data that arrive, not with the announced length, so it stays
    // within 256 KiB.
    EXPECT_LE(reinterpret_cast<QEngFramedHeader*>(s.s)->bufferSize, 256u * 1024u);

    // Part counts beyond the structure's 36 entries.
    MemStream parts(std::string("[ID]\nformat: internal\nversion: 2.1\n\n[Encoding]\nimageParts: 30 10 0\n\n[End]") + mark);
    StructOwner p;
    // Neither count is above 36 alone, but 30 + 10 = 40 is, so the sum has to be checked before
    // the arrays are filled.
    EXPECT_EQ(read_struct(parts, p), 0);
}

TEST_F(HdrFormats, FramedStreamTruncatedAtEveryByte) {
    const std::string head = std::string(
        "[ID]\nformat: image-ext\nversion: 1.0\narchitecture: type 1\n\n"
        "[Raster]\npixels: 3\nscanlines: 2\n\n"
        "[Encoding]\nimageParts: 1 0 0\nbits/sample: 16\nbytes/sl: 6\n\n[End]") + mark;
    // Two frames of one line each: 16 bytes of frame words and 6 of data make 22, so the
    // boundaries lie at 0, 22 and 44.
    const std::string body = frame(6, 1, 0, 0, true) + "abcdef" + frame(6, 1, 0, 1, true) + "ghijkl";
    for (std::size_t cut = 0; cut <= body.size(); ++cut) {
        SCOPED_TRACE("cut " + std::to_string(cut));
        MemStream in(head + body.substr(0, cut));
        StructOwner s;
        QEHdrMethods m{};
        // The cuts fall behind the header, which is complete each time, so a failure can come only
        // from loading chunks.
        ASSERT_EQ(read_struct(in, s, &m), 1);
        int results[3] = {};
        int calls = 0;
        // Leaving by break keeps calls at the index of the call that ended the stream. A cut at 30
        // delivers the first chunk and fails in the second call, so results[1] is the one
        // examined.
        for (; calls < 3; ++calls) {
            QEngChunk chunk{};
            results[calls] = QEHdrToChunk(m, s.s, &in.io, &chunk);
            if (results[calls] != 1 || (chunk.flags & QENG_CHUNK_LAST)) break;
        }
        // Whole chunks deliver; a cut inside a frame or its data fails; a cut at a
        // frame boundary ends the stream with an empty last chunk.
        const bool at_boundary = cut == 0 || cut == 22 || cut == 44;
        EXPECT_EQ(results[calls], at_boundary ? 1 : 0);
    }
}

TEST_F(HdrFormats, PartListsOfPixrAndImageExt) {
    // Pixel interleave with three parts: pixr lists every part, image-ext one separation.
    for (const char* format : {"pixr", "image-ext"}) {
        SCOPED_TRACE(format);
        StructOwner s;
        ASSERT_EQ(QEHdrCreateHeader(manager(format, "1.0"), &s.s), 1);
        s.s->imageParts = 3;
        s.s->interleave = QENG_INTERLEAVE_PIXEL;
        // Four pixels of three one-byte samples share a line, so each of the three parts states
        // the same 12 bytes.
        for (int i = 0; i < 3; ++i) {
            s.s->bitsPerSample[i] = 8;
            s.s->bytesPerLine[i] = 12;
        }
        const std::string text = write_struct(s.s);
        const bool pixr = std::string(format) == "pixr";
        // The newline belongs to the pattern: without it the single value would also match the
        // start of the three-value list.
        EXPECT_NE(text.find(pixr ? "bytes/sl: 12 12 12\n" : "bytes/sl: 12\n"), std::string::npos) << text;
        EXPECT_NE(text.find(pixr ? "bits/sample: 8 8 8\n" : "bits/sample: 8\n"), std::string::npos) << text;
    }
}

TEST_F(HdrFormats, PixelStreamLoadsAndEmitsText) {
    const std::string head = std::string(
        "[ID]\nformat: pixelstream\nversion: 1.0-ascii\n\n"
        "[Encoding]\nimageParts: 3 0 0\nbits/sample: 16\n\n[End]") + mark;
    {
        // Seven values make two pixels and leave one sample over, and the loader must report an
        // error instead of returning a partial pixel.
        MemStream in(head + "1 2 3\n4 5 6\n7\n");
        StructOwner s;
        QEHdrMethods m{};
        ASSERT_EQ(read_struct(in, s, &m), 1);
        QEngChunk chunk{};
        EXPECT_EQ(QEHdrToChunkLines(m, s.s, &in.io, &chunk, 5), -1) << "7 values for 3 samples a pixel";
    }
    // The unreadable token must not take a sample's place, so the second pixel is 40000 5 6. The
    // value 40000 is above 32767 and would come back negative if samples were handled as signed
    // 16-bit numbers.
    MemStream in(head + " 1 2 3\n 40000 x 5 6\n");
    StructOwner s;
    QEHdrMethods m{};
    ASSERT_EQ(read_struct(in, s, &m), 1);
    // Three samples of 16 bits each take 6 bytes.
    EXPECT_EQ(reinterpret_cast<QEngPixelStreamHeader*>(s.s)->bytesPerPixel, 6u);
    QEngChunk chunk{};
    ASSERT_EQ(QEHdrToChunkLines(m, s.s, &in.io, &chunk, 4), 1);
    EXPECT_EQ(chunk.lines, 2) << "the token x is skipped";
    EXPECT_EQ(chunk.bytes, 12);
    // Four pixels were wanted and two arrived, so running out of text is what marks this chunk as
    // the last.
    EXPECT_EQ(chunk.flags & QENG_CHUNK_LAST, QENG_CHUNK_LAST);
    MemStream out;
    ASSERT_EQ(QEHdrFromChunk(m, s.s, &chunk, &out.io), 1);
    // Each sample is written with a space before it and each pixel ends with a newline, so the
    // skipped token is gone from the output.
    EXPECT_EQ(out.data, " 1 2 3\n 40000 5 6\n");

    // A chunk with a nonzero frame word is accepted by the text emitter but produces no output.
    chunk.frameWord = 1;
    MemStream none;
    EXPECT_EQ(QEHdrFromChunk(m, s.s, &chunk, &none.io), 1);
    EXPECT_EQ(none.data, "");
}

// These functions work on a stream and a chunk without a header structure, so the lock fixture is
// not used. The table asks for 4 values a line. Text that runs out or fails to convert midway
// gives result 0 with lines and bytes already set to the full 1 and 8, so a caller must look at
// the result first.
TEST(HdrAsciiValues, LoadChunk16) {
    struct Case { const char* text; int result; int lines; int bytes; int flags; };
    const Case cases[] = {
        {"1 2 3 4", 1, 1, 8, 0},
        {"", 1, 0, 0, QENG_CHUNK_LAST},
        {"1 2", 0, 1, 8, 0},
        {"1 2 three 4", 0, 1, 8, 0},
        {"\x04 1 2 3 4", 1, 0, 0, QENG_CHUNK_LAST},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        MemStream in(c.text);
        QEngChunk chunk{};
        EXPECT_EQ(QEHdrLoadChunk_Ascii_16(&in.io, &chunk, 4), c.result);
        EXPECT_EQ(chunk.lines, c.lines);
        EXPECT_EQ(chunk.bytes, c.bytes);
        EXPECT_EQ(chunk.flags, c.flags);
        // Here the chunk's data belong to the caller, also after a failure. With QEHdrToChunk the
        // buffer stays with the header structure and is not freed by the tests.
        qeng_internal_free(chunk.data);
    }
    MemStream in("65535 7 12345678901234567890123456789012 ");
    QEngChunk chunk{};
    ASSERT_EQ(QEHdrLoadChunk_Ascii_16(&in.io, &chunk, 2), 1);
    uint16_t v[2];
    std::memcpy(v, chunk.data, 4);
    EXPECT_EQ(v[0], 65535);
    EXPECT_EQ(v[1], 7);
    // A value that could not come from the stream, so the next checks can tell that a failed
    // conversion leaves the variable untouched.
    unsigned u = 9;
    EXPECT_EQ(QEHdrReadAsciiInt(&in.io, &u), 1) << "a 32-character token does not convert";
    EXPECT_EQ(u, 9u);
    // The end of the stream gives -1, distinct from the 1 for a token that was read but does not
    // convert.
    EXPECT_EQ(QEHdrReadAsciiInt(&in.io, &u), -1);
    MemStream out;
    chunk.bytes = 3;  // one whole value and a stray byte
    // The whole value is written before the stray byte is noticed, so the output holds 65535 even
    // though the call reports -1.
    EXPECT_EQ(QEHdrEmitChunk_Ascii_16(&out.io, &chunk, 1), -1);
    EXPECT_EQ(out.data, " 65535\n");
    // Zero values a line is refused with 0, a result different from the -1 for a broken length.
    EXPECT_EQ(QEHdrEmitChunk_Ascii_16(&out.io, &chunk, 0), 0);
    qeng_internal_free(chunk.data);

    MemStream reals(" 0.5 -2.25e1 1 2");
    float f[2] = {};
    EXPECT_EQ(QEHdrReadAsciiFloat(&reals.io, &f[0]), 0);
    EXPECT_EQ(f[0], 0.5f);
    EXPECT_EQ(QEHdrReadAsciiFloat(&reals.io, &f[0]), 0);
    EXPECT_EQ(f[0], -22.5f);
    // A complex number takes two tokens, 1 and 2, and stores them in f[0] and f[1], replacing the
    // -22.5 read before.
    EXPECT_EQ(QEHdrReadAsciiComplex(&reals.io, f), 0);
    EXPECT_EQ(f[1], 2.0f);
    MemStream written;
    EXPECT_EQ(QEHdrWriteAsciiComplex(&written.io, f), 0);
    EXPECT_EQ(QEHdrWriteAsciiFloat(&written.io, 0.1f), 0);
    // The float 0.1f is not exactly one tenth, yet the text must be the short 0.1. These writers
    // put a space before each number and add no newline.
    EXPECT_EQ(written.data, " 1 2 0.1");
}

// Copies a structure in the middle of loading, when it already has a buffer and a line count,
// since those are what a plain member copy would wrongly share.
TEST_F(HdrFormats, CopiesShareNoBuffers) {
    MemStream in(std::string("[ID]\nformat: internal\nversion: 2.1\n\n[Raster]\npixels: 2\nscanlines: 3\n\n"
                             "[Encoding]\nimageParts: 1 0 0\nbits/sample: 8\nbytes/sl: 2\n\n[End]") +
                 mark + "abcdef");
    StructOwner s;
    QEHdrMethods m{};
    ASSERT_EQ(read_struct(in, s, &m), 1);
    QEngChunk chunk{};
    ASSERT_EQ(QEHdrToChunkLines(m, s.s, &in.io, &chunk, 1), 1);
    StructOwner copy;
    copy.s = s.s->copy(s.s);
    ASSERT_NE(copy.s, nullptr);
    const auto& c = *reinterpret_cast<QEngImageHeader*>(copy.s);
    // A shared buffer would be freed twice, once by each owner, so the copy starts without one.
    // The line count restarts at zero, while facts about the layout such as lineBytes are kept.
    EXPECT_EQ(c.buffer, nullptr);
    EXPECT_EQ(c.linesDelivered, 0u);
    EXPECT_EQ(c.lineBytes, 2u);
    EXPECT_NE(c.rest, s.s->rest);
    // The copy starts over: it reads up to all three lines.
    QEngChunk again{};
    ASSERT_EQ(QEHdrToChunkLines(m, copy.s, &in.io, &again, 8), 1);
    // The stream is shared and its first line is already used up, so of the 8 lines asked for just
    // 4 bytes, or 2 lines, remain.
    EXPECT_EQ(again.lines, 2);
    // The copy counts 2 of 3 lines delivered, so to it the image is not finished.
    EXPECT_EQ(again.flags & QENG_CHUNK_LAST, 0);
}

TEST_F(HdrFormats, OutOfMemoryWhileReadingAHeaderLeaksNothing) {
    const std::string text = std::string(
        "[ID]\nformat: info\nversion: 1.0\narchitecture: type 1\n\n"
        "[Info]\nfield-0: \"a:2i\"\nfield-1: \"b:f\"\n\n[Encoding]\nbytes/entry: 16\n\n[End]") + mark;
    bool completed = false;
    // The failing allocation moves one further with each pass, so the failure visits the reader's
    // steps in turn until a read gets through. The limit ends the test if none does.
    for (long n = 1; n < 400 && !completed; ++n) {
        MemStream in(text);
        StructOwner s;
        QEHdrMethods m{};
        imgforge::memory_testing::fail_allocation(n);
        const int r = QEHdrRead_Header(&in.io, &m, &s.s);
        // Failures are switched off right after the read, so the copy below and the test's own
        // checks run normally.
        imgforge::memory_testing::fail_allocation(0);
        if (r == 1) {
            ASSERT_NE(s.s, nullptr);
            StructOwner copy;
            copy.s = s.s->copy(s.s);
            // Success alone is not enough: both fields need swapping, and a read that lost one to
            // a failed allocation would show a lower count and not end the loop.
            completed = copy.s != nullptr && reinterpret_cast<QEngInfoHeader*>(s.s)->swapCount == 2;
        } else {
            EXPECT_EQ(s.s, nullptr);
        }
    }
    EXPECT_TRUE(completed);
}

TEST_F(HdrFormats, BigEndianInfoOutputReadsBack) {
    // An operation's info output holding big-endian entries: header, frames and data must
    // agree so that a reader swaps them into its own order.
    StructOwner s;
    ASSERT_EQ(QEHdrCreateHeader(manager("info", "1.0"), &s.s), 1);
    s.s->byteOrder = 1;
    s.s->dimCount = 2;
    s.s->dims[1] = 1;
    s.s->bytesPerLine[0] = 4;
    // The list starts as a null pointer and is passed by address, so that the first addition can
    // create it.
    QEngInfoField** fields = nullptr;
    ASSERT_EQ(QEngAddInfoField(&fields, "n", 'i', 1), 0);
    ASSERT_EQ(QEngWriteInfoFieldsToHdr(s.s, fields), 1);
    // The list is released before the header is written, so the header must by now hold the field
    // descriptions itself.
    QEngFreeSmartArray(reinterpret_cast<QEngSmartArray>(fields));
    MemStream out;
    ASSERT_EQ(QEHdrWrite_Header(s.s, s.s->methods, &out.io), 1);
    // The bytes stand for 1 * 256 + 2. Read without a swap on a little-endian machine they would
    // give 33619968.
    unsigned char entry[4] = {0, 0, 1, 2};  // 258, big-endian
    QEngChunk c{};
    c.data = entry;
    c.bytes = 4;
    c.lines = 1;
    c.flags = QENG_CHUNK_LAST;
    ASSERT_EQ(QEHdrFromChunk(s.s->methods, s.s, &c, &out.io), 1);

    MemStream in(out.data);
    StructOwner back;
    QEHdrMethods m{};
    // Writer and reader must agree on the order in three places: the header's statement, the frame
    // words and the entries. A mismatch in the frame alone would spoil the chunk length.
    ASSERT_EQ(read_struct(in, back, &m), 1) << out.data;
    QEngChunk chunk{};
    ASSERT_EQ(QEHdrToChunk(m, back.s, &in.io, &chunk), 1);
    ASSERT_EQ(chunk.bytes, 4);
    int32_t v = 0;
    std::memcpy(&v, chunk.data, 4);
    EXPECT_EQ(v, 258);
}

// Replaces descriptor 0 with a pipe for the length of one load. The header stream carries
// different samples, which shows which source was read.
TEST_F(HdrFormats, PixelStreamCanReadStandardInput) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    const char samples[] = " 7 8 9\n";
    ASSERT_EQ(write(fds[1], samples, sizeof samples - 1), ssize_t(sizeof samples - 1));
    // The few samples fit into the pipe at once, and closing the write end lets the reader reach
    // the end of input instead of waiting for more.
    close(fds[1]);
    const int saved = dup(0);
    ASSERT_GE(saved, 0);
    dup2(fds[0], 0);
    close(fds[0]);
    MemStream in(std::string("[ID]\nformat: pixelstream\nversion: 1.0-ascii\n\n"
                             "[Encoding]\nimageParts: 3 0 0\nbits/sample: 8\nuseStdin: 1\n\n[End]") +
                 mark + " 1 2 3\n");
    StructOwner s;
    QEHdrMethods m{};
    // From here until descriptor 0 is restored, results are only stored. An ASSERT would return at
    // once and leave the rest of the program with the pipe as its standard input.
    const int r = read_struct(in, s, &m);
    QEngChunk chunk{};
    const int loaded = r == 1 ? QEHdrToChunk(m, s.s, &in.io, &chunk) : 0;
    const std::string got = loaded == 1 ? std::string(reinterpret_cast<char*>(chunk.data), std::size_t(chunk.bytes)) : "";
    StructOwner copy;
    if (r == 1) copy.s = s.s->copy(s.s);
    dup2(saved, 0);
    close(saved);
    // Reading to the end of the pipe can leave the end-of-file mark set on stdin, and it would
    // outlast the restored descriptor.
    clearerr(stdin);
    ASSERT_EQ(r, 1);
    EXPECT_EQ(loaded, 1);
    EXPECT_EQ(got, std::string("\x07\x08\x09", 3)) << "samples come from standard input";
    ASSERT_NE(copy.s, nullptr);
    // The copy does not take over the separate input, so there is no second owner to close it.
    EXPECT_EQ(reinterpret_cast<QEngPixelStreamHeader*>(copy.s)->ownInput, nullptr);
    QEngChunk again{};
    // The first load took nothing from the header stream, so its samples 1 2 3 are still there for
    // the copy.
    ASSERT_EQ(QEHdrToChunk(m, copy.s, &in.io, &again), 1);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(again.data), std::size_t(again.bytes)),
              std::string("\x01\x02\x03", 3)) << "the copy reads the stream it is given";
}

TEST_F(HdrFormats, OutOfMemoryWhileWritingAHeaderLeaksNothing) {
    for (const char* format : {"internal", "image-ext", "pixr", "info", "pixelstream"}) {
        SCOPED_TRACE(format);
        const bool ps = std::string(format) == "pixelstream";
        const bool internal = std::string(format) == "internal";
        // The method table is fetched before allocations start to fail, so each pass tests
        // creating, tagging and writing.
        const QEHdrMethods m = manager(format, ps ? "1.0-ascii" : internal ? "2.1" : "1.0");
        bool completed = false;
        for (long n = 1; n < 400 && !completed; ++n) {
            imgforge::memory_testing::fail_allocation(n);
            StructOwner s;
            MemStream out;
            int r = QEHdrCreateHeader(m, &s.s);
            bool tagged = false;
            if (r == 1) {
                // An info header has no image parts; for it the bytes per line set below are the
                // size of an entry.
                if (std::string(format) != "info") {
                    s.s->imageParts = 1;
                    s.s->bitsPerSample[0] = 8;
                }
                s.s->bytesPerLine[0] = 1;
                s.s->rest = QEHdrSetHeaderParam(s.s->rest, "Tags", "t", "v");
                // Setting a parameter returns just the list, so a failed allocation there must be
                // found by looking for the tag. The header may then still be written, correctly
                // but without it.
                tagged = QEHdrCheckHeaderParam(s.s->rest, "Tags", "t") == 1;
                r = QEHdrWrite_Header(s.s, m, &out.io);
            }
            imgforge::memory_testing::fail_allocation(0);
            // A pass that failed has nothing more to compare; leaving it runs the owner's
            // destructor on whatever was created.
            if (r != 1) continue;
            // Success means the whole header: never one with fields silently missing.
            MemStream in(out.data);
            StructOwner back;
            ASSERT_EQ(read_struct(in, back), 1) << out.data;
            expect_same_common(*s.s, *back.s);
            if (tagged) {
                EXPECT_STREQ(QEHdrGetHeaderParam(back.s->rest, "Tags", "t"), "v");
            }
            // A pass that succeeded without its tag does not end the loop; the last pass must have
            // had no failure in any step.
            completed = tagged;
        }
        EXPECT_TRUE(completed);
    }
}
