/*
 * Exercises the binary form of an engine header: a fixed block of 436 bytes followed by records
 * for the text sections held in its rest. Headers are built by small helpers, written to a buffer,
 * compared with bytes typed by hand or made by a Python model, then read back and compared again.
 * Other cases damage single words of a good buffer or pass bad arguments and check the result
 * code. The last case sends headers made by the built-in managers through the same round trip.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "core/lock.h"
#include "core/text/textdata.h"
#include "core/text/textdata_kit.h"
#include "qeng_binhdr.h"
#include "qeng_hdr.h"
#include "qeng_hdrmgr.h"
#include "qeng_layout.h"
#include "qeng_memory.h"
#include "optest.h"
#include "testsupport.h"

namespace {

using Bytes = std::vector<unsigned char>;

// Releases a header through its own free method, so generic headers and those made by a manager
// can share one pointer type.
struct HeaderFree {
    void operator()(QEngHeaderStruct* h) const {
        if (h) h->free(h);
    }
};
using HeaderPtr = std::unique_ptr<QEngHeaderStruct, HeaderFree>;

HeaderPtr generic() {
    auto* h = static_cast<QEngHeaderStruct*>(qeng_internal_calloc(1, sizeof(QEngGenericHeader)));
    QEngInitGenericHeader(h);
    // Set after the init call, so the expected bytes are little-endian on any host.
    h->byteOrder = 0;
    return HeaderPtr(h);
}

// A parse failure is reported with its text but does not stop the test. The callers store the
// result in a header's rest.
QEHdr* rest_from(const std::string& text) {
    QEngUserCMData* set = nullptr;
    EXPECT_EQ(imgforge::textdata::read_set(text, &set, false), 1) << text;
    return set;
}

std::string rest_text(const QEHdr* rest) { return imgforge::textdata::write_set(rest, nullptr); }

// Pointing at a null buffer makes the engine allocate one, which has to go back through
// qeng_internal_free once copied. Other tests use the two remaining modes: a null buf argument
// only asks for the size, and a non-null buffer is filled in place.
Bytes write(const QEngHeaderStruct* h) {
    int size = 0;
    unsigned char* buf = nullptr;
    EXPECT_EQ(QEngBinHdrWriteBuf(h, &buf, &size), 1);
    Bytes out(buf, buf + size);
    qeng_internal_free(buf);
    return out;
}

// The codes expected here are 1 for success, 2 for a buffer that is too short and -1 for malformed
// content. The pointer starts as a non-null dummy, so a failing read passes only if it resets the
// output to null.
HeaderPtr read(const Bytes& b, int expect = 1) {
    QEngHeaderStruct* h = reinterpret_cast<QEngHeaderStruct*>(1);
    EXPECT_EQ(QEngBinHdrReadBuf(b.data(), static_cast<int>(b.size()), &h), expect);
    if (expect != 1) {
        EXPECT_EQ(h, nullptr);
    }
    return HeaderPtr(h);
}

// Lowest byte first: 640 is 0x280 and is stored as 80 02 00 00. The vector must already reach at +
// 4 bytes.
void put32le(Bytes& b, std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) b[at + i] = static_cast<unsigned char>(v >> (8 * i));
}

// The fixed block of a little-endian buffer of a 1-part, 2-dimension header, typed out.
Bytes typed_fixed_block(std::uint32_t rest_bytes) {
    // Words not set below stay zero, and the writer must produce those zeros too.
    Bytes b(436, 0);
    std::memcpy(b.data(), "QBHL", 4);
    put32le(b, 4, 0);      // type
    put32le(b, 8, 2);      // dimCount
    put32le(b, 12, 640);   // dims
    put32le(b, 16, 480);
    put32le(b, 140, 1);    // image parts
    // From here to offset 280 there are 128 bytes, room for 32 words, in line with the refusal of
    // 33 parts further down.
    put32le(b, 152, 8);    // bits of part 0
    put32le(b, 280, 640);  // bytes per line of part 0
    put32le(b, 412, 1);    // interleave
    put32le(b, 432, rest_bytes);
    return b;
}

// Must match typed_fixed_block field for field; a change to one needs the same change in the
// other.
HeaderPtr small_header() {
    HeaderPtr h = generic();
    h->dimCount = 2;
    h->dims[0] = 640;
    h->dims[1] = 480;
    h->imageParts = 1;
    h->bitsPerSample[0] = 8;
    h->bytesPerLine[0] = 640;
    h->interleave = 1;
    return h;
}

TEST(BinHdr, TypedFixtures) {
    HeaderPtr h = small_header();
    EXPECT_EQ(write(h.get()), typed_fixed_block(0));  // empty rest: 436 bytes, R = 0

    h->rest = rest_from("[A]\nb: xyz\n abcd\n");
    ASSERT_EQ(rest_text(h->rest), "[A]\nb: xyz\nabcd\n");
    // A length word does not count itself. The field holds its name (4), the first value (4 + 4)
    // and the second (4 + 8), so 24; the section holds its name (4) and the field (4 + 24), so 32;
    // with its own length word that makes 36. Values carry their unpadded length but are stored
    // with a zero and padded to a multiple of 4, which is why 4 bytes take 8.
    Bytes expect = typed_fixed_block(36);
    const unsigned char records[36] = {
        32, 0, 0, 0, 'A', 0, 0, 0,                              // section, its name
        24, 0, 0, 0, 'b', 0, 0, 0,                              // field, its name
        3,  0, 0, 0, 'x', 'y', 'z', 0,                          // value of 3 bytes
        4,  0, 0, 0, 'a', 'b', 'c', 'd', 0, 0, 0, 0};           // value of 4 bytes: 8
    expect.insert(expect.end(), records, records + 36);
    const Bytes got = write(h.get());
    EXPECT_EQ(got, expect);
    HeaderPtr back = read(got);
    ASSERT_TRUE(back);
    EXPECT_EQ(rest_text(back->rest), rest_text(h->rest));
    EXPECT_EQ(back->byteOrder, 0);
    EXPECT_EQ(back->dims[1], 480u);
    EXPECT_EQ(back->copy, h->copy);  // a generic header's methods
    EXPECT_EQ(back->methods.toHeader, nullptr);

    // The size query alone.
    int size = 0;
    EXPECT_EQ(QEngBinHdrWriteBuf(h.get(), nullptr, &size), 1);
    // 436 for the fixed block plus 36 for the records.
    EXPECT_EQ(size, 472);
    // Short buffers ask for more bytes.
    const Bytes short_fixed(got.begin(), got.begin() + 435);
    // One byte less than the fixed block, so R itself cannot be read in full.
    read(short_fixed, 2);
    const Bytes short_rest(got.begin(), got.end() - 1);
    // The fixed block is complete here, but R promises 36 bytes and only 35 follow.
    read(short_rest, 2);
}

// A header with every common field set, its rest given as text.
HeaderPtr full_header(int byte_order) {
    HeaderPtr h = generic();
    h->type = 12;
    h->byteOrder = byte_order;
    h->dimCount = 3;
    // Four different bytes, so a wrong byte order cannot go unnoticed.
    h->dims[0] = 0x01020304;
    h->dims[1] = 7;
    h->dims[2] = 0xFFFFFFFF;
    h->imageParts = 3;
    h->maskParts = 1;
    h->extraParts = 2;
    // Six entries for 3 + 1 + 2 parts, each with its own value, so swapped slots would show.
    for (int i = 0; i < 6; ++i) {
        h->bitsPerSample[i] = 1u << i;
        h->bytesPerLine[i] = 1000u + i;
    }
    h->compression = 5;
    h->interleave = 2;
    h->photometry = -3;
    h->alignment = 4;
    h->minimumChunk = 4096;
    h->preferredChunk = 65536;
    // Covers a quoted value, a continuation line, an empty section and a field without values.
    h->rest = rest_from(
        "[Image]\nwhen: \"12:30\"\nlist: 1 2 3\n  4 5\nlong: abcdefghi\n\n[Empty]\n\n[Z]\nq:\n");
    return h;
}

// The same header as full_header, for the model: 16909060 is 0x01020304, and values are hex bytes,
// so "342035" is "4 5". Keep the two in step.
const char* const full_desc =
    R"({"type": 12, "dims": [16909060, 7, 4294967295], "parts": [3, 1, 2],
 "bits": [1, 2, 4, 8, 16, 32], "bpl": [1000, 1001, 1002, 1003, 1004, 1005],
 "compression": 5, "interleave": 2, "photometry": -3, "alignment": 4, "min": 4096,
 "pref": 65536, "rest": [["Image", [["when", ["31323a3330"]], ["list", ["3120322033", "342035"]],
 ["long", ["616263646566676869"]]]], ["Empty", []], ["Z", [["q", []]]]]})";

// Runs in both directions for both byte orders: the model judges our buffer, and we read the one
// it built from the description.
TEST(BinHdr, PythonModelWritesAndReadsTheSameBytes) {
    IMGF_REQUIRE_JUDGE(testsupport::python());
    for (int order : {0, 1}) {
        SCOPED_TRACE(order);
        HeaderPtr h = full_header(order);
        const Bytes ours = write(h.get());
        EXPECT_EQ(ours[3], order ? 'B' : 'L');
        optest::Case c;
        c.set("name", order ? "big-endian" : "little-endian");
        c.set("order", order ? "B" : "L");
        c.put("desc", Bytes(full_desc, full_desc + std::strlen(full_desc)));
        c.put("ours", ours);
        const std::vector<optest::Case> model = optest::model_answers("tests/imgforge/core/headers/binhdr_model.py", {c});
        ASSERT_EQ(model.size(), 1u);
        EXPECT_EQ(model[0].at("verdict"), "agrees");
        const Bytes& theirs = model[0].bytes("buffer");
        // The model writes the values as they were; ours writes the rest's value lines the
        // same way, so the buffers agree byte for byte.
        EXPECT_EQ(ours, theirs);
        HeaderPtr back = read(theirs);
        ASSERT_TRUE(back);
        EXPECT_EQ(back->byteOrder, order);
        // Compares the whole run of fields from type up to rest at once, so a field added between
        // them is covered without a new line here.
        EXPECT_EQ(std::memcmp(&back->type, &h->type,
                              offsetof(QEngGenericHeader, rest) - offsetof(QEngGenericHeader, type)),
                  0);
        EXPECT_EQ(QEHdrGetHeaderParam(back->rest, "Image", "when"), std::string("12:30"));
    }
}

// A record stores a length and bytes but no kind, so the reader has to work the kind out from the
// content. The value "a\0b" shows it: set as data, it comes back as a string, while a tab or a
// non-ASCII byte gives data.
TEST(BinHdr, ValueKindsFromTheirBytes) {
    HeaderPtr h = generic();
    h->rest = QEHdrSetHeaderParam(nullptr, "S", "plain", "abc");
    h->rest = QEHdrSetHeaderString(h->rest, "S", "colon", "a:b");
    h->rest = QEHdrSetHeaderData(h->rest, "S", "tab", "a\tb", 3);
    // The explicit length matters, since the text would otherwise end at the embedded zero.
    h->rest = QEHdrSetHeaderData(h->rest, "S", "zero", "a\0b", 3);
    h->rest = QEHdrSetHeaderData(h->rest, "S", "high", "\xC3\xA9", 2);
    HeaderPtr back = read(write(h.get()));
    ASSERT_TRUE(back);
    struct Case { const char* field; int kind; int length; };
    for (const Case& c : {Case{"plain", QENG_UCM_KIND_VALUE, 3}, Case{"colon", QENG_UCM_KIND_STRING, 3},
                          Case{"tab", QENG_UCM_KIND_DATA, 3}, Case{"zero", QENG_UCM_KIND_STRING, 3},
                          Case{"high", QENG_UCM_KIND_DATA, 2}}) {
        SCOPED_TRACE(c.field);
        const QEngUserCMData* f = QEngGetUserCMData(back->rest, nullptr, "S", c.field);
        ASSERT_NE(f, nullptr);
        ASSERT_NE(f->child, nullptr);
        EXPECT_EQ(f->child->kind, c.kind);
        EXPECT_EQ(f->child->length, c.length);
        EXPECT_EQ(f->child->text[c.length], '\0');
    }
}

TEST(BinHdr, EntriesThatAreNotSectionsOrFieldsAreSkipped) {
    using imgforge::textdata::make_node;
    HeaderPtr h = generic();
    h->rest = rest_from("[A]\nb: x\n");
    // A value straight under the section, and a top-level key: counted, not written.
    QEngUserCMData* stray = make_node(QENG_UCM_KIND_VALUE, "stray").release();
    // Linked in ahead of the field, so the writer has to step over it to reach "b". The released
    // node now belongs to the header's tree.
    stray->next = h->rest->child;
    h->rest->child = stray;
    h->rest->next = make_node(QENG_UCM_KIND_KEY, "k").release();
    int size = 0;
    ASSERT_EQ(QEngBinHdrWriteBuf(h.get(), nullptr, &size), 1);
    // The valid section takes 24: its length word and name (8), the field's (8) and the value (4 +
    // 4). The stray value would take 4 + 8 and the key 4 + 4.
    EXPECT_EQ(size, 436 + 24 + 12 + 8);
    // Filled with a non-zero byte, so any byte the writer leaves untouched is visible.
    std::vector<unsigned char> buf(static_cast<std::size_t>(size), 0xEE);
    unsigned char* p = buf.data();
    ASSERT_EQ(QEngBinHdrWriteBuf(h.get(), &p, &size), 1);
    EXPECT_EQ(p, buf.data());  // the caller's buffer
    EXPECT_EQ(buf[432], 24);   // R: the one section with its one field
    // The reported size exceeds the records by 20 bytes, and the writer must clear that tail. The
    // read below then has to stop at R and ignore it.
    for (std::size_t i = 436 + 24; i < buf.size(); ++i) EXPECT_EQ(buf[i], 0) << i;
    HeaderPtr back = read(buf);
    ASSERT_TRUE(back);
    EXPECT_EQ(rest_text(back->rest), "[A]\nb: x\n");
}

TEST(BinHdr, RefusedAndMalformed) {
    HeaderPtr h = small_header();
    h->rest = rest_from("[A]\nb: xyz\n abcd\n");
    const Bytes good = write(h.get());

    int size = 0;
    h->dimCount = 11;
    EXPECT_EQ(QEngBinHdrWriteBuf(h.get(), nullptr, &size), 0);
    h->dimCount = 2;
    h->extraParts = 32;  // 33 parts
    EXPECT_EQ(QEngBinHdrWriteBuf(h.get(), nullptr, &size), 0);
    // In 32 bits 0xFFFFFFFF + 2 wraps to 1, which would pass a plain limit check on the sum.
    h->imageParts = 0xFFFFFFFF;  // the sum must not wrap around
    h->extraParts = 2;
    EXPECT_EQ(QEngBinHdrWriteBuf(h.get(), nullptr, &size), 0);
    EXPECT_EQ(QEngBinHdrWriteBuf(nullptr, nullptr, &size), 0);
    EXPECT_EQ(QEngBinHdrWriteBuf(h.get(), nullptr, nullptr), 0);

    struct Case { const char* what; std::size_t at; std::uint32_t word; };
    // Offsets follow the record layout of the good buffer: section length at 436 and name at 440,
    // field length at 444 and name at 448, values at 452 and 460. The oversized lengths are one
    // too many: 33 where 32 bytes remain, 25 where 24 remain, 9 where 8 remain. The wrapping ones
    // would turn small once 4 is added or the padding is rounded up.
    const Case cases[] = {
        {"dimCount 11", 8, 11},
        {"33 parts", 148, 32},
        {"parts wrapping", 140, 0xFFFFFFFF},
        {"section longer than R", 436, 33},
        {"section length wrapping", 436, 0xFFFFFFFC},
        {"field longer than its section", 444, 25},
        {"value longer than its field", 460, 9},
        {"value length wrapping", 460, 0xFFFFFFFF},
        {"name without a zero", 440, 0x41414141},
        {"field name without a zero", 448, 0x62626262},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A fresh copy each time, so exactly one word is wrong per case.
        Bytes b = good;
        put32le(b, c.at, c.word);
        read(b, -1);
    }
    Bytes magic = good;
    magic[0] = 'X';
    read(magic, -1);
    Bytes letter = good;
    letter[3] = 'l';
    read(letter, -1);
    Bytes r_wraps = good;
    // Added in 32 bits, 436 + R would wrap to 420 and seem to fit the 472 bytes present.
    put32le(r_wraps, 432, 0xFFFFFFF0);  // 436 + R needs more bytes than any buffer has
    read(r_wraps, 2);
    Bytes short_section = good;  // R ends inside the section's records
    put32le(short_section, 432, 3);
    // Cut to 436 + 3, so the size agrees with R and the answer is malformed rather than too short.
    short_section.resize(439);
    read(short_section, -1);

    QEngHeaderStruct* out = nullptr;
    EXPECT_EQ(QEngBinHdrReadBuf(nullptr, 500, &out), 0);
    EXPECT_EQ(QEngBinHdrReadBuf(good.data(), static_cast<int>(good.size()), nullptr), 0);
    // A negative size gets the same answer as a short buffer, unlike the null arguments above.
    EXPECT_EQ(QEngBinHdrReadBuf(good.data(), -1, &out), 2);
}

// Every built-in manager's structure keeps its common fields and rest through a buffer.
class BinHdrFormats : public ::testing::Test {
protected:
    // The lock sections exist before the test body looks up a manager and go away only after its
    // local headers are freed.
    void SetUp() override { imgforge::lock_sections_create(); }
    void TearDown() override { imgforge::lock_sections_destroy(); }
};

TEST_F(BinHdrFormats, RoundTripsOfEveryBuiltInFormat) {
    const char* const rows[][2] = {{"internal", "2.1"}, {"internal", "2.0"},
                                   {"pixelstream", "1.0-ascii"}, {"info", "1.0"},
                                   {"image-ext", "1.0"}, {"pixr", "1.0"}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row[0]);
        QEHdrMethods m{};
        ASSERT_EQ(QEHdrGetManager_Str(row[0], row[1], &m), 1);
        QEngHeaderStruct* made = nullptr;
        ASSERT_EQ(QEHdrCreateHeader(m, &made), 1);
        HeaderPtr h(made);
        h->byteOrder = 1;
        h->imageParts = 3;
        for (int i = 0; i < 3; ++i) h->bitsPerSample[i] = 8;
        h->dimCount = 2;
        h->dims[0] = 33;
        h->dims[1] = 9;
        h->interleave = QENG_INTERLEAVE_PIXEL;
        // Comes after parts, bits, dimensions and interleave have been set; the bytes per line are
        // compared after the round trip.
        QEngHeaderFillInBytes(h.get());
        // Passing the current rest keeps whatever the manager put there and adds to it.
        h->rest = QEHdrSetHeaderParam(h->rest, "Photometry", "whitepoint", "0.3127 0.329");
        // The stamp contains colons, so it is set as a string, like "a:b" in the test of value
        // kinds.
        h->rest = QEHdrSetHeaderString(h->rest, "Notes", "stamp", "2026:12:15 10:00");
        HeaderPtr back = read(write(h.get()));
        ASSERT_TRUE(back);
        EXPECT_EQ(back->type, h->type);
        EXPECT_EQ(back->byteOrder, 1);
        EXPECT_EQ(back->bytesPerLine[0], h->bytesPerLine[0]);
        EXPECT_EQ(std::memcmp(&back->imageParts, &h->imageParts,
                              offsetof(QEngGenericHeader, rest) - offsetof(QEngGenericHeader, imageParts)),
                  0);
        EXPECT_EQ(rest_text(back->rest), rest_text(h->rest));
    }
}

}  // namespace
