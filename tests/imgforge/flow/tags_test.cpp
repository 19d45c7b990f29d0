// Segmentation tags: the built-in definitions, names and expressions, keys, header writers,
// channel tables, mapping texts, hints-based sets, definitions from files and headers, and
// the family adders. Headers are made from their text, as a file would carry them.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "qeng_env.h"
#include "qeng_hdr.h"
#include "qeng_io.h"
#include "qeng_memory.h"
#include "qeng_tags.h"
#include "testsupport.h"

namespace {

// Deleters like this one tie the library's free call to a unique_ptr, so a header is released on
// each way out of a test, including the early return of a failed ASSERT.
struct HdrFree {
    void operator()(QEHdr* h) const { QEHdrFree(h); }
};
using Hdr = std::unique_ptr<QEHdr, HdrFree>;

struct TagsFree {
    void operator()(QEngHeaderTags* t) const { QEngReleaseHeaderTags(t); }
};
using Tags = std::unique_ptr<QEngHeaderTags, TagsFree>;

// A header from its sections' text ("[ID]" and "[End]" added).
Hdr header(const std::string& sections) {
    std::string text = "[ID]\nformat: internal\n\n" + sections + "\n[End]\n";
    QEngIO* io = QEngIO_Str(text.data(), static_cast<intptr_t>(text.size()));
    QEHdr* h = nullptr;
    // EXPECT is used because gtest's ASSERT macros need a function that returns void. After a
    // failed read the text is printed and h is handed back as it stands, null if it was not set.
    EXPECT_EQ(QEHdrRead(io, &h), 1) << text;
    io->close(io);
    return Hdr(h);
}

// The header with one more "TagDefinitions" field (its value stored as it is).
Hdr with_defs(Hdr h, const char* key, const char* value) {
    // Ownership passes through the call: h gives up its header first and the returned pointer gets
    // a new owner, so two Hdr objects do not end up freeing the same header.
    return Hdr(QEHdrSetHeaderParam(h.release(), "TagDefinitions", key, value));
}

// Definitions start from nothing, and the data path holds no tag file unless a test puts one.
class TagTest : public ::testing::Test {
protected:
    // The definitions are shared by the whole process, so what an earlier test loaded has to be
    // dropped before this one starts. dir_ is new for each test because gtest builds a new fixture
    // object each time.
    void SetUp() override {
        QEngSetenv("QE_DATA_PATH", dir_.path().c_str());
        QEngReleaseTagDefinitions();
    }
    // The release keeps a family set loaded by this test out of the next one. dir_ is destroyed
    // after TearDown, so the directory is still there while the definitions are in force.
    void TearDown() override {
        QEngReleaseTagDefinitions();
        QEngSetenv("QE_DATA_PATH", nullptr);
    }
    const testsupport::TempDir& dir() const { return dir_; }

    // A set of the built-in definitions over the given OmegaSegmentation fields.
    Tags omega(const std::string& fields, const char* map = nullptr, std::string* err = nullptr) {
        // The header is freed when this function returns while the set lives on, so tests that use
        // this helper also rely on a set not needing its header any more.
        Hdr h = header("[OmegaSegmentation]\n" + fields);
        // gtest allows one stderr capture at a time, so a caller must not have its own open here.
        // The text is fetched even when err is null, since that call is what ends the capture.
        testing::internal::CaptureStderr();
        Tags t(QEngGetHeaderTags(h.get(), map));
        const std::string e = testing::internal::GetCapturedStderr();
        if (err != nullptr) *err = e;
        return t;
    }

private:
    testsupport::TempDir dir_;
};

// One expected family. The placed mask follows from the other two numbers as ((1 << nbits) - 1) <<
// offset: Color has 3 bits at offset 6, so 7 << 6 = 0x1C0.
struct FamilyRow {
    const char* name;
    int nbits, offset;
    uint32_t placed;
    std::vector<const char*> declared;  // in value order; User tags follow
};
// The rows stand in list order, as the test steps through the list and the table together. Each
// offset is the sum of the widths before it: Function, ColorIntent and Color take 3 bits each, so
// HalftoneDot starts at 9. The last family, Edge, sits at bit 26, so 27 bits are used. Long
// families name only a few of their tags.
const FamilyRow builtin_families[] = {
    {"Function", 3, 0, 0x7, {"Picture", "Text", "LineArt", "Graphics", "Background", "Paper", "User0"}},
    {"ColorIntent", 3, 3, 0x38, {"Perceptual", "RelativeColorimetric", "Saturation", "AbsoluteColorimetric", "User0", "User1", "User2"}},
    {"Color", 3, 6, 0x1C0, {"Black", "White", "Gray", "OrvelRed", "User0", "User1", "User2"}},
    {"HalftoneDot", 4, 9, 0x1E00, {"User0", "User1", "User14"}},
    {"TRC", 6, 13, 0x7E000, {"User0"}},
    {"User", 2, 19, 0x180000, {"User0", "User1", "User2"}},
    {"Texture", 3, 21, 0xE00000, {"Solid", "HalftoneLF", "HalftoneHF", "Tint", "FM", "User0", "User1"}},
    {"Uniformity", 2, 24, 0x3000000, {"Uniform", "Sweep", "User0"}},
    {"Edge", 1, 26, 0x4000000, {"Yes"}},
};

TEST_F(TagTest, BuiltInDefinitions) {
    // The length pins the built-in text, so an edit to that text has to change this number as well
    // as the table above.
    EXPECT_EQ(std::strlen(__QEngGetSegmentationTagsFile_segmentation_tags()), 2249u);
    const QEngTagFamily* f = QEngLoadDefaultTagDefs(nullptr);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(QEngExportTagDefinitions(), f);
    for (const FamilyRow& row : builtin_families) {
        SCOPED_TRACE(row.name);
        // Stops the test if the list is shorter than the table, before f is read.
        ASSERT_NE(f, nullptr);
        EXPECT_STREQ(f->name, row.name);
        EXPECT_EQ(f->nbits, row.nbits);
        EXPECT_EQ(f->offset, row.offset);
        EXPECT_EQ(f->placedMask, row.placed);
        // Value 0 means that no tag of the family is set, which leaves 2^nbits - 1 values for
        // tags: 7 for three bits, 15 for four.
        EXPECT_EQ(f->tagCount, (1 << row.nbits) - 1);
        for (const char* name : row.declared) {
            const std::string full = std::string(row.name) + "." + name;
            uint32_t mask = 0, bits = 0;
            ASSERT_EQ(QEngResolveTagName(full.c_str(), &mask, &bits, nullptr), 1) << full;
            EXPECT_EQ(mask, row.placed);
            // Shifting by the offset gives the tag's value, and values start at 1 while the array
            // starts at 0. For Color.Gray, 3 << 6 becomes 3 again and the tag is tags[2].
            const int k = static_cast<int>(bits >> row.offset) - 1;
            ASSERT_GE(k, 0);
            EXPECT_STREQ(f->tags[k].name, name);
        }
        f = f->next;
    }
    // The table has run out here, so a list with a further family fails.
    EXPECT_EQ(f, nullptr);
    // Values of the declared tags in order, of User tags after them.
    uint32_t bits = 0;
    QEngResolveTagName("Function.Paper", nullptr, &bits, nullptr);
    EXPECT_EQ(bits, 6u);
    QEngResolveTagName("Texture.FM", nullptr, &bits, nullptr);
    EXPECT_EQ(bits, 5u << 21);
    // User0 has value 1 in this family, so User14 has value 15, the highest that four bits hold.
    QEngResolveTagName("HalftoneDot.User14", nullptr, &bits, nullptr);
    EXPECT_EQ(bits, 15u << 9);
    const char* desc = nullptr;
    ASSERT_EQ(QEngResolveTagName("Color.OrvelRed", nullptr, nullptr, &desc), 1);
    EXPECT_STREQ(desc, "255 0 0");
    // The mapping lines, without terms.
    const QEngTagMapping* m = QEngExportTagDefinitions()->mappings;
    std::vector<std::string> lines;
    for (; m != nullptr; m = m->next) {
        // These expressions are kept as text only. A mapping without terms matches in its own way,
        // which ChannelTables shows further down.
        EXPECT_EQ(m->termCount, 0);
        lines.push_back(std::to_string(m->mapValue) + ": " + m->expression);
    }
    ASSERT_EQ(lines.size(), 17u);
    EXPECT_EQ(lines[1], "1: Function.Text+Color.Black");
    EXPECT_EQ(lines[15], "15: Texture.HalftoneHF+User.User2");
    EXPECT_EQ(lines[16], "16: Color.OrvelRed");
    EXPECT_EQ(QEngOmegaAllowZeroTag(), 0);
}

// One expression and the description expected for it. A null description means that the result
// must hold a null pointer, not an empty string.
struct DescribeCase {
    const char* expr;
    uint32_t bits, mask;
    int shift;
    const char* description;
};
// Parts joined by "+" are combined with OR: Text is 2 and Black is 1 << 6, giving bits 0x42, and
// the masks 0x7 and 0x1C0 give 0x1C7. In the two-part rows the shift is the first family's offset.
// A family alone gives its mask with no bits, except Edge, whose single tag is implied. Case does
// not matter, and one unknown part turns the whole result to zeros.
const DescribeCase describe_cases[] = {
    {"Function.Text+Color.Black", 0x42, 0x1C7, 0, nullptr},
    {"Edge", 0x4000000, 0x4000000, 26, nullptr},
    {"Edge.Yes", 0x4000000, 0x4000000, 26, nullptr},
    {"Color", 0, 0x1C0, 6, nullptr},
    {"color.orvelred+Texture.Tint", (4u << 6) | (4u << 21), 0x1C0 | 0xE00000, 6, "255 0 0"},
    {"Function.Text+Nothing.Here", 0, 0, 0, nullptr},
    {"Function.Nothing", 0, 0, 0, nullptr},
    {"", 0, 0, 0, nullptr},
};

TEST_F(TagTest, Descriptions) {
    ASSERT_NE(QEngLoadDefaultTagDefs(nullptr), nullptr);
    for (const DescribeCase& c : describe_cases) {
        SCOPED_TRACE(c.expr);
        QEngTagDescription* d = QEngTagNameToDescription(c.expr);
        // Unknown and empty expressions also give an object, with zero fields, so callers have to
        // look at the mask to tell failure. The object belongs to the caller, who frees it below.
        ASSERT_NE(d, nullptr);
        EXPECT_EQ(d->valueBits, c.bits);
        EXPECT_EQ(d->placedMask, c.mask);
        EXPECT_EQ(d->shift, c.shift);
        if (c.description == nullptr)
            EXPECT_EQ(d->description, nullptr);
        else
            EXPECT_STREQ(d->description, c.description);
        qeng_internal_free(d);
    }
    EXPECT_EQ(QEngTagNameHash(""), -1);
    // The hash skips blanks and dots and ignores case, so these two spellings fall together.
    EXPECT_EQ(QEngTagNameHash("Line Art."), QEngTagNameHash("lineart"));
}

TEST_F(TagTest, FamilyAndTagNames) {
    Tags t = omega("ch0.bit0: Edge\n");
    ASSERT_TRUE(t);
    // With no array the call only counts, which lets a caller size one before asking for the
    // names.
    EXPECT_EQ(QEngGetOmegaTagFamily(t.get(), nullptr, 0), 9);
    char* names[20];
    // The result is the number of names written, limited by the room given, not the nine families
    // there are.
    EXPECT_EQ(QEngGetOmegaTagFamily(t.get(), names, 3), 3);
    EXPECT_STREQ(names[2], "Color");
    QEngReleaseTagFamily(names, 3);
    // The release also sets the entries to null, so the array can be used again.
    EXPECT_EQ(names[0], nullptr);
    ASSERT_EQ(QEngGetOmegaTagNames(t.get(), "HalftoneDot", names, 20), 15);
    EXPECT_STREQ(names[0], "User0");
    EXPECT_STREQ(names[14], "User14");
    // The array was not initialised, so this null comes from the call, which clears the room it
    // does not fill. Releasing all 20 entries on the next line depends on that.
    EXPECT_EQ(names[15], nullptr);
    QEngReleaseTagNames(names, 20);
    ASSERT_EQ(QEngGetOmegaTagNames(t.get(), "Edge", names, 20), 1);
    EXPECT_STREQ(names[0], "Yes");
    QEngReleaseTagNames(names, 20);
    EXPECT_EQ(QEngGetOmegaTagNames(t.get(), "edge", names, 20), 0);  // case-sensitive
    EXPECT_EQ(QEngGetOmegaTagNames(t.get(), "Shape", names, 20), 0);
    EXPECT_EQ(names[0], nullptr);
    EXPECT_EQ(QEngGetOmegaTagNames(t.get(), "HalftoneDot", nullptr, 0), 15);
    EXPECT_EQ(QEngGetOmegaTagFamily(nullptr, names, 2), 0);
    EXPECT_EQ(QEngGetOmegaTagMap(t.get(), "Edge", "Yes"), 0);
}

// One key and its expected parts. For a refused key only the return value is compared, so the
// zeros in those rows say nothing about the outputs.
struct KeyCase {
    const char* key;
    int ok, channel, start, width, value;
};
// Parts left out have defaults: without bits the key covers the whole byte, start 0 and width 8,
// and without a value it means 1. A run counts both ends, so bit2-4 is 4 - 2 + 1 = 3 wide. Numbers
// too large for an int are refused for channel and bit, but a value is cut to 2147483647.
const KeyCase key_cases[] = {
    {"ch2.bit5", 1, 2, 5, 1, 1},
    {"ch0..val7", 1, 0, 0, 8, 7},
    {"ch1.bit2-4.val5", 1, 1, 2, 3, 5},
    {"ch3.bit1.val0", 1, 3, 1, 1, 0},
    {"ch9.bit7", 1, 9, 7, 1, 1},
    {"ch0.", 1, 0, 0, 8, 1},
    {"ch0", 0, 0, 0, 0, 0},
    {"", 0, 0, 0, 0, 0},
    {"ch12.bit0", 0, 0, 0, 0, 0},          // past the ten channels
    {"ch0.bit5-2", 0, 0, 0, 0, 0},         // negative width
    {"ch0.bit6-9.val1", 0, 0, 0, 0, 0},    // past bit 7
    {"ch0.bit8", 0, 0, 0, 0, 0},
    {"ch99999999999999999999.bit1", 0, 0, 0, 0, 0},
    {"ch1.bit99999999999999999", 0, 0, 0, 0, 0},
    {"ch1.bit3.val99999999999999999", 1, 1, 3, 1, 2147483647},
};

TEST_F(TagTest, KeyParses) {
    for (const KeyCase& c : key_cases) {
        SCOPED_TRACE(c.key);
        // No row expects -7, so an output that the parser leaves unset shows up as a mismatch.
        int ch = -7, start = -7, width = -7, value = -7;
        ASSERT_EQ(QEngParseTagDescription(c.key, &ch, &start, &width, &value), c.ok);
        if (!c.ok) continue;
        EXPECT_EQ(ch, c.channel);
        EXPECT_EQ(start, c.start);
        EXPECT_EQ(width, c.width);
        EXPECT_EQ(value, c.value);
    }
}

// One call of the writer, with the key and text it should leave in the header.
struct WriteCase {
    const char* what;
    int channel, start, width, value;
    const char* desc;
    const char* key;  // null: refused
    const char* text;
};
// The key is written in its shortest form: value 1 is left out for a single bit, and the bit range
// is left out for a whole byte. A value must lie from 1 to 2^width - 1, so 5 fits in three bits
// and 8 does not. The run must end by bit 7, which start 6 with width 3 would pass.
const WriteCase write_cases[] = {
    {"one bit", 0, 5, 1, 1, nullptr, "ch0.bit5", "Function.Text"},
    {"whole byte", 1, 0, 8, 200, nullptr, "ch1..val200", "Function.Text"},
    {"a run", 2, 2, 3, 5, nullptr, "ch2.bit2-4.val5", "Function.Text"},
    {"described", 0, 0, 2, 3, "255 0 0", "ch0.bit0-1.val3", "Function.Text  \"255 0 0\""},
    {"value 0", 0, 0, 1, 0, nullptr, nullptr, nullptr},
    {"start 6 width 3", 0, 6, 3, 1, nullptr, nullptr, nullptr},
    {"negative channel", -1, 0, 1, 1, nullptr, nullptr, nullptr},
    {"channel 10", 10, 0, 1, 1, nullptr, nullptr, nullptr},
    {"value past width", 0, 0, 3, 8, nullptr, nullptr, nullptr},
    {"negative value", 0, 0, 3, -1, nullptr, nullptr, nullptr},
    {"width 0", 0, 0, 0, 1, nullptr, nullptr, nullptr},
    {"negative start", 0, -1, 2, 1, nullptr, nullptr, nullptr},
};

TEST_F(TagTest, HeaderTagWriters) {
    for (const WriteCase& c : write_cases) {
        SCOPED_TRACE(c.what);
        Hdr h = header("[Raster]\nx: 1\n");
        QEHdr* r = QEngSetHeaderTag(h.get(), c.channel, c.start, c.width, c.value, "Function.Text", c.desc);
        if (c.key == nullptr) {
            EXPECT_EQ(r, nullptr);
            // A refused call must not leave an empty section behind either.
            EXPECT_EQ(QEHdrCheckHeaderParam(h.get(), "OmegaSegmentation", nullptr), 0);
            continue;
        }
        // The writer returns the header it was given, so h remains the only owner and r must not
        // be freed.
        ASSERT_EQ(r, h.get());
        const char* v = QEHdrGetHeaderParam(h.get(), "OmegaSegmentation", c.key);
        ASSERT_NE(v, nullptr);
        EXPECT_STREQ(v, c.text);
        int ch, start, width, value;
        // Reading the field back by family and tag shows that the short key form still yields the
        // numbers that were written.
        QEngGetOmegaTagUsage(h.get(), "Function", "Text", &ch, &start, &width, &value);
        EXPECT_EQ(ch, c.channel);
        EXPECT_EQ(start, c.start);
        EXPECT_EQ(width, c.width);
        EXPECT_EQ(value, c.value);
    }
    // Without a header a new one is made.
    Hdr fresh(QEngSetHeaderBitTag(nullptr, 3, 7, "Edge.Yes", nullptr));
    ASSERT_TRUE(fresh);
    EXPECT_STREQ(QEHdrGetHeaderParam(fresh.get(), "OmegaSegmentation", "ch3.bit7"), "Edge.Yes");
    // Refusal is told by a null result alone. The header passed in stays valid and is written to
    // again below.
    EXPECT_EQ(QEngSetHeaderBitTag(fresh.get(), 0, 8, "Edge", nullptr), nullptr);
    EXPECT_EQ(QEngSetHeaderBitTag(fresh.get(), -1, 0, "Edge", nullptr), nullptr);
    ASSERT_EQ(QEngSetHeaderValueTag(fresh.get(), 0, 9, "Color.Gray", nullptr), fresh.get());
    EXPECT_STREQ(QEHdrGetHeaderParam(fresh.get(), "OmegaSegmentation", "ch0..val9"), "Color.Gray");
    // The names are a variable argument list that the closing nullptr ends, and they are stored in
    // one field with blanks between them.
    ASSERT_EQ(QEngSetHeaderTagDefs(fresh.get(), "Shape", 2, "Round", "Square", nullptr), fresh.get());
    EXPECT_STREQ(QEHdrGetHeaderParam(fresh.get(), "TagDefinitions", "Shape.2"), "Round Square");
}

TEST_F(TagTest, UsageMaskAndId) {
    Hdr h = header(
        "[OmegaSegmentation]\n"
        "ch1.bit2-4.val5: Color.Gray\n"
        "ch0..val7: Function.Text  \"words\"\n"
        "ch2.bit3: Edge\n");
    ASSERT_NE(QEngLoadDefaultTagDefs(nullptr), nullptr);
    unsigned char keep = 1, id = 1;
    QEngTagNameToMaskID(h.get(), "Color", "Gray", &keep, &id);
    // The field covers bits 2 to 4, mask 0x1C, and keep is its complement 0xE3. The id is the
    // value moved into place, 5 << 2 = 0x14, so (byte & keep) | id would set the tag and leave the
    // other bits alone.
    EXPECT_EQ(keep, 0xE3);
    EXPECT_EQ(id, 0x14);
    QEngTagNameToMaskID(h.get(), "Function", "Text", &keep, &id);
    // A whole-byte tag leaves no bits to keep.
    EXPECT_EQ(keep, 0x00);
    EXPECT_EQ(id, 7);
    // A word without a dot names a defined family; the tag part is the word itself.
    QEngTagNameToMaskID(h.get(), "Edge", "Edge", &keep, &id);
    EXPECT_EQ(keep, 0xF7);
    EXPECT_EQ(id, 0x08);
    QEngTagNameToMaskID(h.get(), "Color", "Black", &keep, &id);
    // Color.Black is in no field, and keep is 0 here just as for a whole-byte tag. The id of 0 is
    // what tells the two apart.
    EXPECT_EQ(keep, 0);
    EXPECT_EQ(id, 0);
    int ch = 0, start = 0, width = 0, value = 0;
    QEngGetOmegaTagUsage(h.get(), "color", "Gray", &ch, &start, &width, &value);  // exact names
    // Not found is -1, since 0 is a real channel number.
    EXPECT_EQ(ch, -1);
    EXPECT_EQ(value, -1);
}

TEST_F(TagTest, ChannelTables) {
    std::string err;
    Tags t = omega("ch0..val3: Function.Text\nch1.bit1: Edge.Yes\n", nullptr, &err);
    ASSERT_TRUE(t);
    EXPECT_EQ(err, "");
    ASSERT_NE(t->tagWords[0], nullptr);
    // A whole-byte field matches one value only, so byte 3 alone gets Function.Text, which is 2.
    for (int v = 0; v < 256; ++v) EXPECT_EQ(t->tagWords[0][v], v == 3 ? 2u : 0u) << v;
    ASSERT_NE(t->tagWords[1], nullptr);
    // A bit field looks at its own bit and ignores the rest, so bytes 2, 3, 6, 7 and so on all
    // carry Edge.Yes.
    for (int v = 0; v < 256; ++v) EXPECT_EQ(t->tagWords[1][v], (v & 2) != 0 ? 0x4000000u : 0u) << v;
    EXPECT_EQ(t->usedBits[0], 0xFFu);
    EXPECT_EQ(t->usedBits[1], 0x2u);
    EXPECT_EQ(t->highestChannel, 1);
    int flags[10], first = 5;
    // The result counts the channels that have tags, flags marks them one by one, and first
    // receives the lowest.
    EXPECT_EQ(QEngGetOmegaTagParts(t.get(), flags, 10, &first), 2);
    EXPECT_EQ(first, 0);
    EXPECT_EQ(flags[1], 1);
    EXPECT_EQ(flags[2], 0);
    // The built-in mapping lines have no terms: every tagged byte takes the first line.
    EXPECT_EQ(t->mappingTable[0][3], 0);
    // Byte 4 has no tag in channel 0, yet it gets entry 0 as well, so this value alone does not
    // prove that a byte is tagged.
    EXPECT_EQ(t->mappingTable[0][4], 0);

    t = omega("ch2.bit0: Color.OrvelRed\nch2.bit1: Color.Black \"own words\"\n", nullptr, &err);
    ASSERT_TRUE(t);
    // This field has no words of its own, so the text comes from the tag's definition.
    EXPECT_STREQ(t->descriptions[2][1], "255 0 0");
    EXPECT_STREQ(t->descriptions[2][2], "own words");
    EXPECT_STREQ(t->descriptions[2][3], "own words");  // the later field's
    EXPECT_EQ(t->descriptions[2][0], nullptr);
    // Byte 3 has both bits set, so the words of both fields are combined with OR, even though both
    // tags are in the Color family: 0x100 | 0x40 = 0x140.
    EXPECT_EQ(t->tagWords[2][3], (4u << 6) | (1u << 6));
    // Only the text from the header counts as owned by the set. The definition's text does not.
    EXPECT_EQ(t->ownedCount, 1);

    Tags copy(QEngCopyHeaderTags(t.get()));
    // The source is freed before the copy is read, so a pointer still leading into the source
    // would not hold up.
    t.reset();
    ASSERT_TRUE(copy);
    EXPECT_STREQ(copy->descriptions[2][2], "own words");
    // Comparing the pointers, not the text, shows that the copied table points at the copy's own
    // strings.
    EXPECT_EQ(copy->descriptions[2][2], copy->ownedStrings[0]);
    EXPECT_STREQ(copy->descriptions[2][1], "255 0 0");
}

// One set of fields and the exact stderr text, so an extra message fails the row as much as a
// missing one.
struct MessageCase {
    const char* what;
    const char* fields;
    const char* err;
};
// Two fields on the same run with different values are normal use, since one run can hold several
// values, so that row is silent. The same single bit twice, or runs that overlap only in part,
// give the warning, and the bits it names are those of the later field. The same bit in another
// channel is no conflict.
const MessageCase message_cases[] = {
    {"bad key", "ch1.bit0: Edge\nch0: Function.Text\nch2.bit0: Edge\n", "Bad Segmentation Tag format: <ch0>\n"},
    {"channel past the tables", "ch12.bit0: Edge\n", "Bad Segmentation Tag format: <ch12.bit0>\n"},
    {"zero value", "ch0.bit1.val0: Edge\n",
     "Warning: header contains tags with <0> value,\n         may lead to possible conflicts: <ch0.bit1.val0>\n"},
    {"two channels", "ch0.bit0: Edge\nch1.bit0: Edge\n", ""},
    {"one bit twice", "ch0.bit0: Edge\nch0.bit0: Function.Text\n",
     "Warning: possible bit conflict in tag identification of bits <0-0> of Omega channel <0>\n"},
    {"part of a run", "ch0.bit0: Edge\nch0.bit0-2.val3: Function.Text\n",
     "Warning: possible bit conflict in tag identification of bits <0-2> of Omega channel <0>\n"},
    {"a whole run again", "ch0.bit0-2.val1: Edge\nch0.bit0-2.val3: Function.Text\n", ""},
};

TEST_F(TagTest, BuildMessages) {
    for (const MessageCase& c : message_cases) {
        SCOPED_TRACE(c.what);
        std::string err;
        Tags t = omega(c.fields, "1: Edge", &err);
        ASSERT_TRUE(t);
        EXPECT_EQ(err, c.err);
    }
    // The bad key stops the build: earlier tables stay, no mapping is filled, channel 0.
    std::string err;
    Tags t = omega("ch1.bit0: Edge\nch0: Function.Text\nch2.bit0: Edge\n", "1: Edge", &err);
    EXPECT_EQ(t->highestChannel, 0);
    ASSERT_NE(t->tagWords[1], nullptr);
    EXPECT_EQ(t->tagWords[1][1], 0x4000000u);
    EXPECT_EQ(t->tagWords[2], nullptr);
    EXPECT_EQ(t->mappingTable[1][1], -1);
}

// One mapping text over channel 0, checked only at the listed bytes. An entry of -1 means that no
// line took the byte.
struct MapCase {
    const char* what;
    const char* fields;
    const char* map;
    std::vector<std::pair<int, int>> expect;  // byte value, mapping entry
};
// An expression equal to the byte's tags wins wherever its line stands: with Function before
// Function.Text+Color.Black, byte 3 gets 6 and not 4. A family alone takes any tag of that family.
// Fields are compared whole, so Picture, 1, does not match LineArt, 3, though they share a bit.
// Function.Text alone leaves Function.Text+Color.Black to else. The else line fills what is left,
// untagged bytes included, even when it comes first. An expression ends at its first blank, and an
// unknown name is skipped here.
const MapCase map_cases[] = {
    {"exact text", "ch0..val1: Function.Text\nch0..val2: Function.Picture\nch0..val3: Function.Text+Color.Black\n",
     "0: NOP\n1: Function.Text\n", {{1, 1}, {2, 0}, {3, 0}, {0, -1}, {200, -1}}},
    {"else first", "ch0..val1: Function.Text\nch0..val2: Function.Picture\n", "7: else\n1: Function.Text\n",
     {{1, 1}, {2, 7}, {0, 7}}},
    {"exact after partial", "ch0..val1: Function.Text\nch0..val3: Function.Text+Color.Black\n",
     "5: Function.Text\n6: Function.Text+Color.Black\n", {{1, 5}, {3, 6}, {0, -1}}},
    {"partial before exact", "ch0..val1: Function.Text\nch0..val3: Function.Text+Color.Black\nch0..val4: Color.Black\n",
     "4: Function\n6: Function.Text+Color.Black\n", {{1, 4}, {3, 6}, {4, -1}}},
    {"a field holds one value", "ch0..val1: Function.Picture\nch0..val3: Function.LineArt\n",
     "3: Function.LineArt\n", {{1, -1}, {3, 3}}},
    {"one tag and else", "ch0..val1: Function.Picture\nch0..val2: Function.Text\nch0..val3: Function.Text+Color.Black\n",
     "1: Function.Text\n0: else", {{1, 0}, {2, 1}, {3, 0}, {0, 0}}},
    {"a term per field", "ch0..val1: Function.Text\nch0..val3: Function.Text+Color.Black\n",
     "6: Function.Text+Color.Black\n", {{1, -1}, {3, 6}}},
    {"partial only", "ch0..val3: Function.Text+Color.Black\nch0..val4: Color.Black\n", "4: Function\n9: else",
     {{3, 4}, {4, 9}}},
    {"family alone", "ch0..val2: Function.Picture\nch0..val5: Color.White\n", "3: Function\n", {{2, 3}, {5, -1}}},
    {"only else", "ch0..val2: Function.Picture\n", "# all of them\n4: else\n", {{2, 4}, {0, 4}}},
    {"comment and expression end", "ch0..val2: Function.Picture\n", "3: Function.Picture and more # note\n",
     {{2, 3}, {0, -1}}},
    {"unknown name adds no term", "ch0..val2: Function.Picture\n", "1: Shape.Round+Function.Picture\n",
     {{2, 1}}},
};

TEST_F(TagTest, MappingTexts) {
    for (const MapCase& c : map_cases) {
        SCOPED_TRACE(c.what);
        Tags t = omega(c.fields, c.map);
        ASSERT_TRUE(t);
        for (const auto& [v, entry] : c.expect) EXPECT_EQ(t->mappingTable[0][v], entry) << "byte " << v;
    }
    ASSERT_NE(QEngLoadDefaultTagDefs(nullptr), nullptr);
    // Three lines give two entries: NOP becomes an entry without terms, while else makes none and
    // its number is found in defaultValue on the head. The caller frees the whole list by its
    // head.
    QEngTagMapping* list = QEngParseTagMap("2: Function.Text+Color.Black+Edge\n1: NOP\n0: else\n");
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(list->defaultValue, 0);
    EXPECT_EQ(list->termCount, 3);
    EXPECT_EQ(list->terms[1].valueBits, 1u << 6);
    EXPECT_EQ(list->terms[1].placedMask, 0x1C0u);
    ASSERT_NE(list->next, nullptr);
    EXPECT_EQ(list->next->termCount, 0);
    EXPECT_EQ(list->next->next, nullptr);
    QEngFreeTagMappings(list);
}

TEST_F(TagTest, HintsBasedSets) {
    // Each bracket pairs a byte value with a label, here 0, 7 and 255.
    const std::string dict = "[QLBHints]\ndictionary: \"[0;HalftoneDot.user0][7;Texture.Tint(3,8)][255;HalftoneDot.user1]\"\n";
    Hdr h = header(dict + "[OmegaSegmentation]\nch0..val2: Function.Text\n");
    Tags t(QEngGetHeaderTags(h.get(), "1: HalftoneDot.user0\n2: Texture.Tint(2,3)\n3: else"));
    ASSERT_TRUE(t);  // the dictionary wins over the fields
    EXPECT_EQ(t->mappingTable[0][0], 1);
    // Byte 7 is labelled Tint(3,8) and the line says Tint(2,3). The one number they share, 3, is
    // enough for a match.
    EXPECT_EQ(t->mappingTable[0][7], 2);
    EXPECT_EQ(t->mappingTable[0][255], 3);
    EXPECT_EQ(t->mappingTable[0][2], 3);
    // Byte 2 would carry Function.Text if the field had been used. A set made from the dictionary
    // has only its mapping filled and no tag words or descriptions.
    EXPECT_EQ(t->tagWords[0][2], 0u);
    EXPECT_EQ(t->descriptions[0], nullptr);
    EXPECT_EQ(t->tagWords[1], nullptr);
    // Each page goes to the first line that takes it; without else the rest stays -1.
    t.reset(QEngLoadQLBHintsFromHdr(h.get(), "4: HALFTONEDOT.USER1\n5: HalftoneDot.user1\n Texture.Tint(8)\n"));
    ASSERT_TRUE(t);
    // Labels match without regard to case, and the line for 4 comes before the one for 5 that
    // names the same label.
    EXPECT_EQ(t->mappingTable[0][255], 4);
    EXPECT_EQ(t->mappingTable[0][0], -1);
    EXPECT_EQ(t->mappingTable[0][7], -1);  // a value without a label of its own maps to -1
    t.reset(QEngLoadQLBHintsFromHdr(h.get(), nullptr));
    ASSERT_TRUE(t);
    // Without a mapping text there is nothing to match, so even a labelled byte stays at -1.
    EXPECT_EQ(t->mappingTable[0][0], -1);
    Hdr none = header("[QLBHints]\ndictionary: junk\n");
    EXPECT_EQ(QEngLoadQLBHintsFromHdr(none.get(), nullptr), nullptr);
    Hdr plain = header("[Raster]\nx: 1\n");
    // With neither a dictionary nor segmentation fields there is no set at all, as opposed to an
    // empty one.
    EXPECT_EQ(QEngGetHeaderTags(plain.get(), nullptr), nullptr);
}

TEST_F(TagTest, DefinitionsFromAFile) {
    {
        // The inner block closes the stream, so the text is on disk before the loader opens the
        // file.
        std::ofstream f(dir() / "segmentation_tags.txt");
        f << "# a small set\n<TagDefinitions>\n[Shape]\ntag: Early\nnbits: 2\ntag: Round\ntag: Square\n"
             "tag: Star\ntag: Beyond\nsize: 9\n<Other>\n[Edge]\nnbits: 1\ntag: Yes\n<Mappings>\n[Default]\n4: Shape.Star\n";
    }
    const QEngTagFamily* f = QEngLoadDefaultTagDefs(nullptr);
    ASSERT_NE(f, nullptr);
    EXPECT_STREQ(f->name, "Shape");
    EXPECT_STREQ(f->tags[0].name, "Round");  // the tag before nbits is dropped
    EXPECT_STREQ(f->tags[2].name, "Star");
    // Two bits hold the values 1 to 3, which Round, Square and Star use up. Beyond would need 4
    // and is left out.
    EXPECT_EQ(f->tagCount, 3);
    ASSERT_NE(f->next, nullptr);
    // Shape takes bits 0 and 1, so the next family starts at bit 2. That can only be Edge, so a
    // family after the <Other> line is still read.
    EXPECT_EQ(f->next->offset, 2);
    ASSERT_NE(f->mappings, nullptr);
    EXPECT_EQ(f->mappings->mapValue, 4);
    EXPECT_STREQ(f->mappings->expression, "Shape.Star");
    EXPECT_EQ(QEngLoadDefaultTagDefs(nullptr), f);  // in force: unchanged

    // Definitions in force make a further load return them unchanged, so they have to go before
    // another file can be tried. f is not used after this.
    QEngReleaseTagDefinitions();
    {
        std::ofstream f2(dir() / "wide.txt");
        f2 << "[Huge]\nnbits: 30\n";
    }
    testing::internal::CaptureStderr();
    // The plain name is looked up in the data path. A refused file gives null and leaves nothing
    // in force, not even the built-in set.
    EXPECT_EQ(QEngLoadDefaultTagDefs("wide.txt"), nullptr);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("Huge"), std::string::npos);
    EXPECT_EQ(QEngExportTagDefinitions(), nullptr);
}

TEST_F(TagTest, DefinitionsFromAHeader) {
    // The inner call runs first, so Shape is stored ahead of Mark and gets the lower bits. Quotes
    // hold a name=description pair together when the description has a blank in it.
    Hdr h = with_defs(with_defs(header("[OmegaSegmentation]\nch0.bit0-1.val2: Shape.Square\nch0.bit2: Mark\n"),
                                "Shape.2", "Round \"Square=4 4\" Star Beyond"),
                      "Mark", "Yes No");
    Tags t(QEngGetHeaderTags(h.get(), "1: Shape.Square\n0: else"));
    ASSERT_TRUE(t);
    const QEngTagFamily* f = QEngExportTagDefinitions();
    ASSERT_NE(f, nullptr);
    EXPECT_STREQ(f->name, "Shape");
    EXPECT_EQ(f->tagCount, 3);
    EXPECT_STREQ(f->tags[2].name, "Star");  // Beyond: no value left for it
    ASSERT_NE(f->next, nullptr);
    EXPECT_STREQ(f->next->name, "Mark");
    EXPECT_EQ(f->next->nbits, 1);
    EXPECT_EQ(f->next->offset, 2);  // the names beyond did not spill into Mark's bits
    EXPECT_EQ(f->next->tagCount, 1);
    EXPECT_EQ(t->tagWords[0][2], 2u);
    // Byte 6 is binary 110: bits 0 and 1 hold 2, which is Square, and bit 2 adds Mark, whose value
    // 1 sits at offset 2 and gives 4.
    EXPECT_EQ(t->tagWords[0][6], 2u | 4u);
    EXPECT_STREQ(t->descriptions[0][2], "4 4");
    EXPECT_EQ(t->mappingTable[0][2], 1);
    EXPECT_EQ(t->mappingTable[0][1], 0);

    // Kept for later headers that bring none.
    Hdr later = header("[OmegaSegmentation]\nch0..val1: Shape.Star\n");
    Tags t2(QEngGetHeaderTags(later.get(), nullptr));
    ASSERT_TRUE(t2);
    EXPECT_EQ(t2->tagWords[0][1], 3u);

    // Refused definitions change nothing.
    const char* refused[] = {"[TagDefinitions]\nHuge.30: a\n", "[TagDefinitions]\nA.16: a\nB.16: b\nC.1: c\n",
                             "[TagDefinitions]\nZero.0: a\n"};
    for (const char* text : refused) {
        SCOPED_TRACE(text);
        Hdr bad = header(std::string(text) + "[OmegaSegmentation]\nch0..val1: Shape.Star\n");
        testing::internal::CaptureStderr();
        Tags t3(QEngGetHeaderTags(bad.get(), nullptr));
        EXPECT_NE(testing::internal::GetCapturedStderr(), "");
        // The same pointer shows that the old list was kept, not rebuilt. The set is still made,
        // over those older definitions, where Star is 3.
        EXPECT_EQ(QEngExportTagDefinitions(), f);
        ASSERT_TRUE(t3);
        EXPECT_EQ(t3->tagWords[0][1], 3u);
    }
}

TEST_F(TagTest, SetsOutliveTheirDefinitions) {
    // A set keeps the definitions it was built over when a header replaces them.
    Hdr a = with_defs(header("[OmegaSegmentation]\nch0.bit0: Shape.Round\n"), "Shape.2", "\"Round=r r\" Square");
    Hdr b = with_defs(header("[OmegaSegmentation]\nch0.bit0: Mark.Yes\n"), "Mark.1", "\"Yes=y y\"");
    Tags first(QEngGetHeaderTags(a.get(), nullptr));
    // Building the second set replaces the definitions in force, and the release below drops those
    // too. From then on only the sets themselves keep the two lists alive.
    Tags second(QEngGetHeaderTags(b.get(), nullptr));
    ASSERT_TRUE(first && second);
    QEngReleaseTagDefinitions();
    EXPECT_STREQ(first->descriptions[0][1], "r r");
    EXPECT_STREQ(second->descriptions[0][1], "y y");
    char* names[4];
    // Two declared names and one filler tag make the 2^2 - 1 = 3 tags of a two-bit family.
    ASSERT_EQ(QEngGetOmegaTagNames(first.get(), "Shape", names, 4), 3);
    EXPECT_STREQ(names[1], "Square");
    QEngReleaseTagNames(names, 4);
    EXPECT_EQ(first->mappingTable[0][1], 0);  // the noop mapping, kept with the definitions

    // Headers with definitions read on several threads at once.
    std::atomic<int> wrong{0};
    // Both threads keep replacing the shared definitions, each from its own header. A set must
    // still carry its own header's text, so a swap between loading the definitions and filling the
    // tables would be counted in wrong. Dropping each set within the loop also makes the releases
    // overlap.
    auto reader = [&](QEHdr* h, const char* want) {
        for (int i = 0; i < 40; ++i) {
            Tags t(QEngGetHeaderTags(h, nullptr));
            if (!t || t->descriptions[0][1] == nullptr || std::strcmp(t->descriptions[0][1], want) != 0) ++wrong;
        }
    };
    std::thread t1(reader, a.get(), "r r"), t2(reader, b.get(), "y y");
    t1.join();
    t2.join();
    // Read only after both joins, so no increment can still be on its way.
    EXPECT_EQ(wrong.load(), 0);
}

// The library's plain structure, zeroed at the start and made the owner of its header. Copying is
// deleted because two copies would both free rest.
struct Image : QEngImageHeader {
    Image() : QEngImageHeader{} {}
    ~Image() { QEHdrFree(rest); }
    Image(const Image&) = delete;
    Image& operator=(const Image&) = delete;
};

// An 8-bit image structure of 37 x 5 pixels with one Omega channel and its fields.
std::unique_ptr<Image> image_with(const std::string& fields) {
    auto img = std::make_unique<Image>();
    img->imageParts = 1;
    img->extraParts = 1;
    // Index 0 is the image part and index 1 the Omega channel after it. At 8 bits a sample, 37
    // pixels take 37 bytes a line.
    img->bitsPerSample[0] = img->bitsPerSample[1] = 8;
    img->dimCount = 2;
    img->dims[0] = 37;
    img->dims[1] = 5;
    img->bytesPerLine[0] = img->bytesPerLine[1] = 37;
    // release hands the header to the structure, whose destructor frees it.
    img->rest = header("[OmegaSegmentation]\n" + fields).release();
    return img;
}

TEST_F(TagTest, FamilyAdders) {
    auto img = image_with("ch0.bit0-3.val1: Function.Picture\n");
    Tags tags(QEngGetHeaderTags(img->rest, nullptr));
    ASSERT_TRUE(tags);
    EXPECT_EQ(tags->usedBits[0], 0x0Fu);
    QEngHeaderTags* made = nullptr;
    // Starts at a value that cannot be right, so the 0 checked below must have been written by the
    // call.
    int added = 9;
    // Four bits of channel 0 are taken, so three free ones are found at bits 4 to 6. The result is
    // the channel used, and added stays 0 because no new channel was needed.
    EXPECT_EQ(QEngTotalAddOmegaFamily(tags.get(), &made, img.get(), "Shape.3: a b c", &added), 0);
    // The new set comes back as a separate object with its own owner, and the old one in tags is
    // not freed by the call.
    Tags fresh(made);
    EXPECT_EQ(added, 0);
    EXPECT_EQ(img->extraParts, 1u);
    EXPECT_STREQ(QEHdrGetHeaderParam(img->rest, "TagDefinitions", "Shape.3"), "a b c");
    EXPECT_STREQ(QEHdrGetHeaderParam(img->rest, "OmegaSegmentation", "ch0.bit4-6.val3"), "Shape.c");
    ASSERT_TRUE(fresh);
    // The old 0x0F and the new run 0x70 together.
    EXPECT_EQ(fresh->usedBits[0], 0x7Fu);
    EXPECT_EQ(fresh->tagWords[0][2 << 4], 2u);  // Shape is the header's only family now

    auto full = image_with("ch0..val1: Function.Picture\n");
    tags.reset(QEngGetHeaderTags(full->rest, nullptr));
    EXPECT_EQ(tags->usedBits[0], 0xFFu);
    // Channel 0 is used up, so the family goes to a new channel 1 that starts at bit 0. The image
    // gains a part at index 2 with the same sample size and line length as the others.
    EXPECT_EQ(QEngTotalAddOmegaFamily(tags.get(), &made, full.get(), "Shape.3: a b c", &added), 1);
    fresh.reset(made);
    EXPECT_EQ(added, 1);
    EXPECT_EQ(full->extraParts, 2u);
    EXPECT_EQ(full->bitsPerSample[2], 8u);
    EXPECT_EQ(full->bytesPerLine[2], 37u);
    EXPECT_STREQ(QEHdrGetHeaderParam(full->rest, "OmegaSegmentation", "ch1.bit0-2.val1"), "Shape.a");

    struct Bad {
        const char* def;
        int code;
    };
    // The codes separate a text that does not parse, -1, from a list of nothing but blanks, -2,
    // and a width outside 1 to 8, -4.
    const Bad bad[] = {{"Shape.3:", -1}, {"Shape3: a", -1}, {"Shape.3 a b", -1}, {"Shape.3:   ", -2},
                       {"Shape.0: a", -4}, {"Shape.9: a", -4}};
    for (const Bad& b : bad) {
        SCOPED_TRACE(b.def);
        EXPECT_EQ(QEngTotalAddOmegaFamily(tags.get(), &made, full.get(), b.def, &added), b.code);
        // made and added still hold the results of the last good call when the loop starts, so
        // these checks show that a refusal resets both.
        EXPECT_EQ(made, nullptr);
        EXPECT_EQ(added, 0);
    }
    // Names beyond the width's values are left out; the fixed placement writes the rest.
    QEHdr* h = nullptr;
    // One bit has a single value, so only "yes" is kept. The call makes the header, as h is null,
    // and returns the channel it was given.
    EXPECT_EQ(QEngAddOmegaFamily(&h, "Two.1: yes no", 4, 7), 4);
    EXPECT_STREQ(QEHdrGetHeaderParam(h, "TagDefinitions", "Two.1"), "yes");
    EXPECT_STREQ(QEHdrGetHeaderParam(h, "OmegaSegmentation", "ch4.bit7"), "Two.yes");
    // Two bits from bit 7 would run past the byte. The header from the first call is untouched by
    // the refusal and still has to be freed.
    EXPECT_EQ(QEngAddOmegaFamily(&h, "Two.2: yes no", 4, 7), -4);
    QEHdrFree(h);
    EXPECT_EQ(QEngRmOmegaFamily(nullptr, nullptr, nullptr, nullptr), -1);

    char *key = nullptr, *list = nullptr;
    // The text is split at the colon and the blank after it stays in the list. Both strings belong
    // to the caller.
    ASSERT_EQ(QEngTagDef2Strs("Shape.3: a b", &key, &list), 1);
    EXPECT_STREQ(key, "Shape.3");
    EXPECT_STREQ(list, " a b");
    qeng_internal_free(key);
    qeng_internal_free(list);
    char* fam = nullptr;
    int nbits = 0, count = 0;
    // Called first without an array to learn the count, then again to fill one of that size. Tabs
    // and runs of blanks each count as one separator, so this list has three names.
    ASSERT_EQ(QEngTagDef2Parts("Shape.3: a\tb  c", &fam, &nbits, nullptr, &count), 1);
    EXPECT_STREQ(fam, "Shape");
    qeng_internal_free(fam);
    EXPECT_EQ(nbits, 3);
    ASSERT_EQ(count, 3);
    std::vector<char*> names(static_cast<std::size_t>(count));
    ASSERT_EQ(QEngTagDef2Parts("Shape.3: a\tb  c", nullptr, nullptr, names.data(), &count), 1);
    EXPECT_STREQ(names[2], "c");
    QEngReleaseTagNames(names.data(), count);
}

}  // namespace
