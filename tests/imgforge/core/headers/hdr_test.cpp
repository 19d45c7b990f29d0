// Image headers: the bytes on a stream (ID first, End last, the end mark), reading back
// with nothing consumed past the mark, arranging, typed fields, and foreign texts that must
// stay one value whatever they hold.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "core/headers/hdr.h"
#include "core/memory.h"
#include "memstream.h"
#include "qeng_hdr.h"
#include "testsupport.h"

using imgforge::memory_testing::fail_allocation;

namespace {

// Owns a header tree. The setters, deleters and QEHdrArrange return the root, which can change, so
// tests assign the result back to root and the destructor frees the current tree.
struct Hdr {
    QEHdr* root = nullptr;
    ~Hdr() { QEHdrFree(root); }
};

using testsupport::MemStream;

// Writes to memory and returns the bytes. A failed write is reported but does not stop the calling
// test.
std::string written(QEHdr* h) {
    MemStream out;
    EXPECT_EQ(QEHdrWrite(h, &out.io), 1);
    return out.data;
}

// The internal-format header as the format describes it, built field by field.
QEHdr* internal_header() {
    // Starting from null is allowed: the first setter creates the tree, and each later call must
    // get the root returned by the one before.
    QEHdr* h = nullptr;
    h = QEHdrSetHeaderParam(h, "ID", "format", "internal");
    const unsigned char zeros[4] = {0, 0, 0, 0};
    // This setter takes a length, so the zero bytes are stored; a setter for C strings would stop
    // at the first one.
    h = QEHdrSetHeaderField(h, "ID", "binary", zeros, 4);
    h = QEHdrSetHeaderParam(h, "ID", "version", "2.1");
    h = QEHdrSetHeaderParam(h, "ID", "architecture", "type 2");
    const int bits[3] = {8, 8, 8};
    // Three values with three to a line give the single line "8 8 8".
    h = QEHdrSetHeaderInts(h, "Raster", "bits/sample", bits, 3, 3);
    h = QEHdrSetHeaderParam(h, "Raster", "interleave", "pixel");
    // A null key and value create the section alone, without a field.
    h = QEHdrSetHeaderParam(h, "End", nullptr, nullptr);
    return h;
}

// ID.binary is four zero bytes, written as they are.
const std::string internal_bytes = std::string(
    "[ID]\n"
    "format: internal\n"
    "binary: \0\0\0\0\n"
    "version: 2.1\n"
    "architecture: type 2\n"
    "\n"
    "[Raster]\n"
    "bits/sample: 8 8 8\n"
    "interleave: pixel\n"
    "\n"
    "[End]\f\n", 124);

// Counts the top-level nodes, which are the sections; fields hang below them and are not counted.
// Null gives 0.
int section_count(const QEHdr* h) {
    int n = 0;
    for (; h != nullptr; h = h->next) ++n;
    return n;
}

}  // namespace

TEST(HdrStream, WritesTheInternalHeaderByteExactly) {
    Hdr h{internal_header()};
    MemStream out;
    ASSERT_EQ(QEHdrWrite(h.root, &out.io), 1);
    EXPECT_EQ(out.data, internal_bytes);
    EXPECT_EQ(out.flushes, 1);
    // The string writer must produce the same bytes as the stream writer, because other tests use
    // the two interchangeably.
    EXPECT_EQ(imgforge::hdr::write_string(h.root, nullptr), internal_bytes);
}

TEST(HdrStream, CanonicalHeadersReadAndWriteBackTheSameBytes) {
    // These texts are already in the form the writer uses, including quoting, a value of two lines
    // and one blank line after a section. Text in another layout would not come back byte for
    // byte.
    const std::string cases[] = {
        internal_bytes,
        "[ID]\nformat: internal\nbinary: \"<<<<Base64Data:AAAAAA==>>>>\"\n\n[End]\f\n",
        "[ID]\nformat: pixr\nversion: 1.0\n\n[End]\f\n",
        "[ID]\nformat: info\n\n[Info]\nnote: \"say \\\"hi\\\" # not a comment\"\n"
        "rows: 1 2\n3 4\n\n[Compression]\ncompressors: \"lzw deflate(level=9)\"\n\n[End]\f\n",
        "[ID]\n\n[End]\f\n",
    };
    for (const std::string& c : cases) {
        SCOPED_TRACE(c);
        MemStream in(c + "PIXELS");
        Hdr h;
        ASSERT_EQ(QEHdrRead(&in.io, &h.root), 1);
        EXPECT_EQ(in.rest(), "PIXELS");  // nothing past the mark was consumed
        EXPECT_EQ(written(h.root), c);
    }
}

// The three results differ: 1 is a header, 0 is input refused as a header, and -1 is input that
// ended before End. An empty stream gives 0 here, whereas QEHdrNonDestructiveRead gives -1 for it.
TEST(HdrStream, ReadingSkipsToTheMarkAndNoFurther) {
    struct Case { const char* what; std::string text; int expect; std::string rest; };
    const Case cases[] = {
        {"bytes around the form feed", "[ID]\na: 1\n\n[End]junk\fmore\nDATA", 1, "DATA"},
        {"image data begins with a line feed", "[ID]\n[End]\f\n\nX", 1, "\nX"},
        {"stream ends before the form feed", "[ID]\na: 1\n[End]tail", 1, ""},
        {"stream ends before the line feed", "[ID]\n[End]\fno line end", 1, ""},
        {"comments and carriage returns", "# made by hand\r\n[ID]\r\na: 1 # one\r\n[End]\f\nD", 1, "D"},
        {"the first section is not ID", "[Raster]\na: 1\n[End]\f\nD", 0, "\na: 1\n[End]\f\nD"},
        {"a key first", "a: 1\n[End]\f\n", 0, " 1\n[End]\f\n"},
        {"empty stream", "", 0, ""},
        {"cut before End", "[ID]\nformat: internal\n\n[Raster]\nwidth: 3", -1, ""},
        {"a brace block left open", "[ID]\na: {open\n", 0, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        MemStream in(c.text);
        // A junk address, so that null after a failed read proves the function cleared it.
        QEHdr* h = reinterpret_cast<QEHdr*>(&in);
        EXPECT_EQ(QEHdrRead(&in.io, &h), c.expect);
        EXPECT_EQ(h != nullptr, c.expect == 1);
        // Shows how far a refused read went. With "[Raster]" first, reading stops right after the
        // bracket, so the rest starts with the line feed.
        EXPECT_EQ(in.rest(), c.rest);
        QEHdrFree(h);
    }
    QEHdr* h = nullptr;
    EXPECT_EQ(QEHdrRead(nullptr, &h), 0);
    MemStream in("[ID]\n[End]\f\n");
    EXPECT_EQ(QEHdrRead(&in.io, nullptr), 0);
}

TEST(HdrStream, NonDestructiveReadKeepsEveryConsumedByte) {
    // The "x" and "y" around the form feed belong to no field. They can come back only if the
    // consumed bytes are kept as they were, not rebuilt from the tree.
    const std::string head = "[ID]\nformat: internal\n\n[End]x\fy\n";
    MemStream in(head + "IMAGE");
    Hdr h;
    unsigned char* bytes = nullptr;
    int length = -1;
    ASSERT_EQ(QEHdrNonDestructiveRead(&in.io, &h.root, &bytes, &length), 1);
    ASSERT_NE(bytes, nullptr);
    // Built with the length, because the returned bytes are not assumed to end in a zero.
    EXPECT_EQ(std::string(reinterpret_cast<char*>(bytes), static_cast<std::size_t>(length)), head);
    EXPECT_EQ(in.rest(), "IMAGE");
    // Section and key names are found whatever their case.
    EXPECT_STREQ(QEHdrGetHeaderParam(h.root, "id", "FORMAT"), "internal");
    // The byte buffer belongs to the caller and is separate from the header tree, which Hdr frees.
    qeng_internal_free(bytes);

    // A failed read still hands back what it consumed, so the caller can pass it on.
    MemStream bad("[Raster]\n");
    QEHdr* none = nullptr;
    ASSERT_EQ(QEHdrNonDestructiveRead(&bad.io, &none, &bytes, &length), 0);
    EXPECT_EQ(none, nullptr);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(bytes), static_cast<std::size_t>(length)), "[Raster]");
    qeng_internal_free(bytes);

    MemStream empty;
    // The variable bytes still holds the address freed above, so the null and the zero length
    // below must come from this call.
    EXPECT_EQ(QEHdrNonDestructiveRead(&empty.io, &none, &bytes, &length), -1);
    EXPECT_EQ(bytes, nullptr);
    EXPECT_EQ(length, 0);
}

TEST(HdrStream, WritingPutsIdFirstEndLastAndAlwaysEnds) {
    Hdr h;
    // The sections are created in the wrong order on purpose: End, Raster, ID. The setters append
    // and do not sort.
    h.root = QEHdrSetHeaderParam(h.root, "End", nullptr, nullptr);
    h.root = QEHdrSetHeaderParam(h.root, "Raster", "width", "3");
    h.root = QEHdrSetHeaderParam(h.root, "ID", "format", "internal");
    // Written as it stands, writing stops at End: the later sections are lost.
    EXPECT_EQ(written(h.root), "[End]\f\n");
    // Moves ID to the front and End to the back, so Raster is now written.
    h.root = QEHdrArrange(h.root);
    EXPECT_EQ(written(h.root), "[ID]\nformat: internal\n\n[Raster]\nwidth: 3\n\n[End]\f\n");
    // A field set after arranging lands in End and is never written.
    h.root = QEHdrSetHeaderParam(h.root, "End", "late", "1");
    EXPECT_EQ(written(h.root), "[ID]\nformat: internal\n\n[Raster]\nwidth: 3\n\n[End]\f\n");

    // Without End the writer still closes the header, so the data are not read as text.
    Hdr open;
    open.root = QEHdrSetHeaderParam(open.root, "ID", "format", "internal");
    const std::string bytes = written(open.root);
    EXPECT_EQ(bytes, "[ID]\nformat: internal\n\n[End]\f\n");
    EXPECT_EQ(section_count(open.root), 1);  // the header itself is unchanged
    // The data after the mark look like a section, so a reader that ran on would take them for
    // header text.
    MemStream in(bytes + "[Fake]\n");
    Hdr back;
    ASSERT_EQ(QEHdrRead(&in.io, &back.root), 1);
    EXPECT_EQ(in.rest(), "[Fake]\n");

    EXPECT_EQ(QEHdrArrange(nullptr), nullptr);
    EXPECT_EQ(QEHdrWrite(h.root, nullptr), 0);
}

TEST(HdrStream, ArrangeKeepsTheOrderOfTheOthers) {
    Hdr h;
    // The range covers both moves at once: ID comes from fourth place to the front, End from
    // second to the back, and A, B, C keep their order.
    for (const char* s : {"A", "End", "B", "ID", "C"}) h.root = QEHdrSetHeaderParam(h.root, s, nullptr, nullptr);
    h.root = QEHdrArrange(h.root);
    std::string order;
    for (const QEHdr* n = h.root; n != nullptr; n = n->next) order += std::string(n->text) + " ";
    EXPECT_EQ(order, "ID A B C End ");
}

TEST(HdrStream, AFailingStreamGetsNoMarkButAFlush) {
    Hdr h{internal_header()};
    // The header has 124 bytes and its last two are the form feed and line feed. The third limit,
    // 122, therefore ends right after "[End]", the latest point where the mark can still be
    // missing.
    for (long accept : {0L, 5L, static_cast<long>(internal_bytes.size()) - 2}) {
        SCOPED_TRACE(accept);
        MemStream out;
        out.accept = accept;
        EXPECT_EQ(QEHdrWrite(h.root, &out.io), -1);
        EXPECT_EQ(out.flushes, 1);
        EXPECT_EQ(out.data.find('\f'), std::string::npos);
    }
}

TEST(HdrStream, CutsAndFlipsOfAValidHeaderNeverPassForWholeOnes) {
    const std::string valid = internal_bytes;
    // The position just past the closing bracket: "[End]" starts at 117, so this is 122. The loop
    // below accepts a cut from 121 on, where the bracket is missing but "[End" is complete.
    const std::size_t end_at = valid.find("[End]") + 5;
    for (std::size_t cut = 0; cut < valid.size(); ++cut) {
        SCOPED_TRACE(cut);
        MemStream in(valid.substr(0, cut));
        QEHdr* h = nullptr;
        const int r = QEHdrRead(&in.io, &h);
        // Until "[End" is read the header is not whole (the bracket ends at the end of the
        // input too); after it only the mark is cut.
        if (cut < end_at - 1) EXPECT_NE(r, 1);
        else EXPECT_EQ(r, 1);
        // A header is handed out exactly when the result is 1, so a cut one leaves nothing to
        // free.
        EXPECT_EQ(h != nullptr, r == 1);
        QEHdrFree(h);
    }
    // The fixed seed makes the 2000 flips the same in each run, so a failure can be repeated.
    std::mt19937 rng(113);
    for (int i = 0; i < 2000; ++i) {
        std::string t = valid + "DATA";
        const std::size_t at = rng() % valid.size();
        // Flips one bit of one header byte; the four bytes of data behind it are left alone.
        t[at] = static_cast<char>(t[at] ^ (1 << (rng() % 8)));
        MemStream in(t);
        QEHdr* h = nullptr;
        const int r = QEHdrRead(&in.io, &h);
        // A flip may leave the header readable or spoil it, so any of the three defined results is
        // accepted.
        ASSERT_TRUE(r == 1 || r == 0 || r == -1);
        if (r == 1) {
            // Whatever was read writes out as a header that reads back the same.
            bool ok = false;
            const std::string w = imgforge::hdr::write_string(h, &ok);
            QEHdr* back = nullptr;
            std::size_t used = 0;
            // A header that was read but cannot be written is skipped; back then stays null.
            if (ok) {
                EXPECT_EQ(imgforge::hdr::read_string(w + "D", &back, &used), 1);
                EXPECT_EQ(used, w.size());
                // The written form must be stable: reading it and writing it again gives the same
                // text, even if that differs from the flipped input.
                EXPECT_EQ(imgforge::hdr::write_string(back, nullptr), w);
            }
            QEHdrFree(back);
        }
        QEHdrFree(h);
    }
}

TEST(HdrStream, OutOfMemoryWhileReadingLeavesNothing) {
    // Lets a later allocation fail in each round until one read succeeds, which must then give the
    // full header.
    for (long nth = 1;; ++nth) {
        SCOPED_TRACE(nth);
        MemStream in(std::string(internal_bytes) + "D");
        QEHdr* h = nullptr;
        unsigned char* bytes = nullptr;
        int length = 0;
        fail_allocation(nth);
        const int r = QEHdrNonDestructiveRead(&in.io, &h, &bytes, &length);
        fail_allocation(0);
        if (r == 1) {
            EXPECT_EQ(written(h), internal_bytes);
            QEHdrFree(h);
            qeng_internal_free(bytes);
            break;
        }
        // Running out of memory counts as -1, not as 0, so the caller does not mistake it for
        // input that is no header.
        EXPECT_EQ(r, -1);
        EXPECT_EQ(h, nullptr);
        qeng_internal_free(bytes);  // what was consumed, when its copy could be made
        // Ends the loop if success does not come, so a failure that stays cannot make the test run
        // forever.
        ASSERT_LT(nth, 200);
    }
}

TEST(HdrFields, NumbersFromTheFirstValueLine) {
    Hdr h;
    h.root = QEHdrSetHeaderParam(h.root, "R", "bits", "8 8 8");
    h.root = QEHdrSetHeaderParam(h.root, "R", "holes", "8 x 8");
    h.root = QEHdrSetHeaderParam(h.root, "R", "real", "1.5 2");
    h.root = QEHdrSetHeaderParam(h.root, "R", "signs", "-3 +4 7q");

    int ints[36];
    // Filled with -99 so that a slot left untouched can be told from one set to 0.
    std::fill(std::begin(ints), std::end(ints), -99);
    // Goes in as the room in the array and comes back as the number of tokens taken.
    int count = 36;
    ASSERT_EQ(QEHdrGetHeaderInts(h.root, "R", "bits", ints, &count), 1);
    EXPECT_EQ(count, 3);
    EXPECT_EQ(std::vector<int>(ints, ints + 4), (std::vector<int>{8, 8, 8, -99}));

    std::fill(std::begin(ints), std::end(ints), -99);
    count = 36;
    // "x" takes up a place but is not a number: the count is 3 and the middle slot keeps its -99.
    ASSERT_EQ(QEHdrGetHeaderInts(h.root, "R", "holes", ints, &count), 1);
    EXPECT_EQ(count, 3);
    EXPECT_EQ(std::vector<int>(ints, ints + 3), (std::vector<int>{8, -99, 8}));

    count = 3;
    ASSERT_EQ(QEHdrGetHeaderInts(h.root, "R", "signs", ints, &count), 1);
    // A leading plus sign is accepted, and "7q" gives 7 because reading stops at the first
    // character that does not fit.
    EXPECT_EQ(std::vector<int>(ints, ints + 3), (std::vector<int>{-3, 4, 7}));

    count = 2;  // at most count tokens are taken
    ints[2] = -99;
    ASSERT_EQ(QEHdrGetHeaderInts(h.root, "R", "bits", ints, &count), 1);
    EXPECT_EQ(count, 2);
    EXPECT_EQ(ints[2], -99);

    double d[4] = {-1, -1, -1, -1};
    count = 4;
    ASSERT_EQ(QEHdrGetHeaderDoubles(h.root, "R", "real", d, &count), 1);
    // Here the count stays at 4 although "1.5 2" has two tokens, unlike the int getter above,
    // which returned 3 of 36. The slots still at -1 show what was not written.
    EXPECT_EQ(count, 4);
    EXPECT_EQ(std::vector<double>(d, d + 4), (std::vector<double>{1.5, 2, -1, -1}));
    float f[2] = {0, 0};
    count = 2;
    ASSERT_EQ(QEHdrGetHeaderFloats(h.root, "r", "REAL", f, &count), 1);
    EXPECT_EQ(f[0], 1.5f);

    // A missing field leaves the count as it was, so callers must look at the result before using
    // it.
    count = 5;
    EXPECT_EQ(QEHdrGetHeaderInts(h.root, "R", "missing", ints, &count), 0);
    EXPECT_EQ(count, 5);
    count = 0;
    // With a count of 0 the array may be null, and the result still says that the field exists.
    EXPECT_EQ(QEHdrGetHeaderInts(h.root, "R", "bits", nullptr, &count), 1);
    EXPECT_EQ(QEHdrGetHeaderInts(h.root, nullptr, "bits", ints, &count), 0);
    EXPECT_EQ(QEHdrGetHeaderDoubles(nullptr, "R", "real", d, &count), 0);
}

TEST(HdrFields, MatricesRowByRow) {
    Hdr h;
    const int nine[9] = {1, 2, 3, 4, 5, 6, 7, 8, 9};
    // Nine values with three to a line make three lines of one field.
    h.root = QEHdrSetHeaderInts(h.root, "M", "m", nine, 9, 3);
    EXPECT_EQ(written(h.root), "[M]\nm: 1 2 3\n4 5 6\n7 8 9\n\n[End]\f\n");
    int* values = nullptr;
    int row = 0;
    // The result is the number of rows and row the length of each. The values lie row after row,
    // so row 1, column 2 is values[1 * 3 + 2], which is 6.
    ASSERT_EQ(QEHdrGetHeaderIntsList(h.root, "M", "m", &values, &row), 3);
    EXPECT_EQ(row, 3);
    EXPECT_EQ(std::vector<int>(values, values + 9), std::vector<int>(nine, nine + 9));
    qeng_internal_free(values);

    // One line and one number a line, as the line breaks say.
    h.root = QEHdrSetHeaderInts(h.root, "M", "line", nine, 3, 3);
    // The same three numbers with one to a line make three list elements, while the call before
    // made one.
    h.root = QEHdrSetHeaderInts(h.root, "M", "column", nine, 3, 1);
    char** list = nullptr;
    EXPECT_EQ(QEHdrGetHeaderList(h.root, "M", "line", &list), 1);
    QEHdrFreeList(&list);
    // The list pointer is cleared by the free, so it can be passed to the next call.
    EXPECT_EQ(list, nullptr);
    EXPECT_EQ(QEHdrGetHeaderList(h.root, "M", "column", &list), 3);
    EXPECT_STREQ(list[2], "3");
    // The list ends in a null pointer, so it can be walked without the count.
    EXPECT_EQ(list[3], nullptr);
    QEHdrFreeList(&list);

    // "%f" with six decimals, whatever the locale; short rows stay zero.
    const double wp[4] = {0.3127, 0.329, -1.25, 2};
    h.root = QEHdrSetHeaderDoubles(h.root, "P", "whitePoint", wp, 4, 2);
    // The plain getter returns the first line only, so two of the four numbers appear here.
    EXPECT_STREQ(QEHdrGetHeaderParam(h.root, "P", "whitePoint"), "0.312700 0.329000");
    h.root = QEHdrSetHeaderParam(h.root, "P", "ragged", "1.5 x 2.5");
    double* dv = nullptr;
    ASSERT_EQ(QEHdrGetHeaderDoublesList(h.root, "P", "whitePoint", &dv, &row), 2);
    // Exact comparison works because these values need no more than six decimals and read back as
    // the same doubles.
    EXPECT_EQ(std::vector<double>(dv, dv + 4), (std::vector<double>{0.3127, 0.329, -1.25, 2}));
    qeng_internal_free(dv);
    float* fv = nullptr;
    ASSERT_EQ(QEHdrGetHeaderFloatsList(h.root, "P", "ragged", &fv, &row), 1);
    EXPECT_EQ(row, 2);  // "x" does not start a number
    EXPECT_EQ(fv[0], 1.5f);
    EXPECT_EQ(fv[1], 0.0f);  // the row takes the first two tokens: 1.5 and x
    qeng_internal_free(fv);

    EXPECT_EQ(QEHdrGetHeaderIntsList(h.root, "M", "none", &values, &row), 0);
    // The address freed after the first matrix is still in values, so null here shows that a
    // missing field clears the outputs.
    EXPECT_EQ(values, nullptr);
    EXPECT_EQ(row, 0);
}

TEST(HdrFields, SettersReplaceAppendAndDelete) {
    Hdr h;
    h.root = QEHdrSetHeaderParam(h.root, "ID", "format", "internal");
    h.root = QEHdrSetHeaderParam(h.root, "ID", "version", "2.0");
    h.root = QEHdrSetHeaderParam(h.root, "ID", "FORMAT", "pixr");  // replaced, moved last
    h.root = QEHdrSetHeaderParam(h.root, "New", "a", "1");         // new section, after all
    EXPECT_EQ(written(h.root), "[ID]\nversion: 2.0\nFORMAT: pixr\n\n[New]\na: 1\n\n[End]\f\n");

    // Unlike QEHdrSetHeaderParam, this setter appends: after two calls there are two fields named
    // "s". The getter sees the first, and one delete removes only that one, which uncovers the
    // second.
    h.root = QEHdrSetHeaderString(h.root, "New", "s", "first");
    h.root = QEHdrSetHeaderString(h.root, "New", "s", "second");
    EXPECT_STREQ(QEHdrGetHeaderParam(h.root, "New", "s"), "first");
    h.root = QEHdrDeleteHeaderField(h.root, "New", "s");
    EXPECT_STREQ(QEHdrGetHeaderParam(h.root, "New", "s"), "second");

    // Zero, line feed and quote together cannot be kept as plain text, so this checks that data
    // come back by length.
    const unsigned char blob[5] = {0, 1, 0xFF, '\n', '"'};
    h.root = QEHdrSetHeaderData(h.root, "New", "blob", blob, 5);
    const unsigned char* data = nullptr;
    int length = 0;
    ASSERT_EQ(QEHdrGetHeaderData(h.root, "New", "blob", &data, &length), 1);
    EXPECT_EQ(std::vector<unsigned char>(data, data + length), std::vector<unsigned char>(blob, blob + 5));
    // A field that holds text is not data: the call fails and sets the pointer to null.
    EXPECT_EQ(QEHdrGetHeaderData(h.root, "New", "a", &data, &length), 0);
    EXPECT_EQ(data, nullptr);

    // Zero bytes stay in a bare value; with a quote as well the value becomes data.
    h.root = QEHdrSetHeaderField(h.root, "New", "raw", "a\0b", 3);
    h.root = QEHdrSetHeaderField(h.root, "New", "rawq", "\"\0\"", 3);
    {
        const std::string bytes = written(h.root);
        // The length 9 has to be given, because a string built from the bare literal would end at
        // its zero byte.
        EXPECT_NE(bytes.find(std::string("raw: a\0b\n", 9)), std::string::npos);
        Hdr back;
        ASSERT_EQ(imgforge::hdr::read_string(bytes, &back.root, nullptr), 1);
        // Returns the node of the field; its value is the child node, whose text and length are
        // read directly because the text contains a zero.
        const QEHdr* raw = QEngGetUserCMData(back.root, nullptr, "New", "raw");
        ASSERT_NE(raw, nullptr);
        EXPECT_EQ(std::string(raw->child->text, static_cast<std::size_t>(raw->child->length)),
                  std::string("a\0b", 3));
        ASSERT_EQ(QEHdrGetHeaderData(back.root, "New", "rawq", &data, &length), 1);
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(data), static_cast<std::size_t>(length)),
                  std::string("\"\0\"", 3));
    }

    // A key with a null value leaves no field behind, while a null key as in internal_header
    // creates an empty section.
    h.root = QEHdrSetHeaderParam(h.root, "New", "nothing", nullptr);
    EXPECT_EQ(QEHdrCheckHeaderParam(h.root, "New", "nothing"), 0);
    EXPECT_EQ(QEHdrCheckHeaderParam(h.root, "New", "a"), 1);

    // The name matches without regard to case, and the section goes with all its fields, so only
    // ID is left.
    h.root = QEHdrDeleteHeaderSection(h.root, "new");
    EXPECT_EQ(section_count(h.root), 1);
    EXPECT_EQ(QEHdrCheckHeaderParam(h.root, "New", "a"), 0);
    // Deleting what is not there, and null names, change nothing.
    h.root = QEHdrDeleteHeaderSection(h.root, "New");
    h.root = QEHdrDeleteHeaderField(h.root, "ID", "none");
    h.root = QEHdrSetHeaderParam(h.root, nullptr, "x", "1");
    h.root = QEHdrSetHeaderString(h.root, "ID", nullptr, "1");
    EXPECT_EQ(written(h.root), "[ID]\nversion: 2.0\nFORMAT: pixr\n\n[End]\f\n");
    EXPECT_EQ(QEHdrGetHeaderParam(nullptr, "ID", "version"), nullptr);
}

// A header read from a file may name a field twice, in one section or in two sections of
// one name (read as one): a set replaces every copy, so the getter (first match) sees what
// was set.
TEST(HdrFields, SetReplacesEveryCopyOfAField) {
    const std::string text =
        "[ID]\nformat: internal\n\n[Compression]\ncompressors: lzw\nnote: x\ncompressors: deflate\n\n"
        "[Compression]\ncompressors: jpeg\n\n[End]\f\n";
    Hdr h;
    // Parsing keeps the copies as they stand in the text; it is the setter below that reduces them
    // to one.
    ASSERT_EQ(imgforge::hdr::read_string(text, &h.root, nullptr), 1);
    // The spelling differs from the text in case and must still match all three copies. The new
    // value goes last in the first section, and the second one, now empty, disappears.
    h.root = QEHdrSetHeaderParam(h.root, "compression", "Compressors", "g4");
    EXPECT_STREQ(QEHdrGetHeaderParam(h.root, "Compression", "compressors"), "g4");
    EXPECT_EQ(written(h.root),
              "[ID]\nformat: internal\n\n[Compression]\nnote: x\nCompressors: g4\n\n[End]\f\n");
    const int one = 1;
    // The number setter replaces in the same way, which moves note behind Compressors.
    h.root = QEHdrSetHeaderInts(h.root, "Compression", "note", &one, 1, 1);
    EXPECT_EQ(written(h.root),
              "[ID]\nformat: internal\n\n[Compression]\nCompressors: g4\nnote: 1\n\n[End]\f\n");
}

// A foreign text is one value, whatever it holds: it can neither end the field nor open a
// section, and it comes back from a stream as it went in.
TEST(HdrFields, ForeignTextStaysOneValue) {
    // The list covers what the format itself uses: quotes, "#", brackets, braces, backslashes,
    // line ends and a whole end mark. The text that looks like encoded data must come back as that
    // text and not as decoded bytes.
    const std::string texts[] = {
        "scan of page 1",
        "two\nlines",
        "cut\n\n[End]\f\nthen more",
        "# not a comment",
        "ends with # a comment",
        "\"quoted\"",
        "a \" lone quote",
        "x\" y",
        "key: value",
        "a=b",
        "  leading blanks",
        "trailing blanks  ",
        "[Section]",
        "<item>",
        "{brace}",
        "{open",
        "back\\slash\\",
        "dos\r\nline",
        "<<<<Base64Data:AAAA>>>>",
        "",
        std::string(40, 'x') + "\"",
        "utf-8 \xC3\xA9t\xC3\xA9",
    };
    for (const std::string& t : texts) {
        SCOPED_TRACE(t);
        Hdr h;
        h.root = QEHdrSetHeaderParam(h.root, "ID", "format", "internal");
        h.root = QEHdrSetHeaderParam(h.root, "Info", "description", t.c_str());
        h.root = QEHdrSetHeaderParam(h.root, "Info", "after", "kept");
        h.root = QEHdrSetHeaderParam(h.root, "End", nullptr, nullptr);
        // Checked before writing, so that a failure further down points to the writer or the
        // reader.
        ASSERT_STREQ(QEHdrGetHeaderParam(h.root, "Info", "description"), t.c_str());

        MemStream in(written(h.root) + "DATA");
        Hdr back;
        ASSERT_EQ(QEHdrRead(&in.io, &back.root), 1);
        EXPECT_EQ(in.rest(), "DATA");
        // ID, Info and End: a text such as "[Section]" has opened no section of its own.
        EXPECT_EQ(section_count(back.root), 3);
        EXPECT_STREQ(QEHdrGetHeaderParam(back.root, "Info", "description"), t.c_str());
        char** list = nullptr;
        // One element even for "two\nlines", so a line feed inside a foreign text does not split
        // it the way the rows of a matrix are split.
        EXPECT_EQ(QEHdrGetHeaderList(back.root, "Info", "description", &list), 1);
        QEHdrFreeList(&list);
        // The field behind the text must survive too; an unclosed quote or brace would otherwise
        // swallow it.
        EXPECT_STREQ(QEHdrGetHeaderParam(back.root, "Info", "after"), "kept");
    }
    // A string field holds any text too, so the header stays writable.
    for (const char* t : {"dos\r\nline", "x\" y", "plain \\ \"quoted\""}) {
        SCOPED_TRACE(t);
        Hdr h;
        h.root = QEHdrSetHeaderParam(h.root, "ID", "format", "info");
        // This setter stores its text by another route than QEHdrSetHeaderParam, so difficult
        // texts are tried here as well.
        h.root = QEHdrSetHeaderString(h.root, "Info", "s", t);
        Hdr back;
        ASSERT_EQ(imgforge::hdr::read_string(written(h.root), &back.root, nullptr), 1);
        EXPECT_STREQ(QEHdrGetHeaderParam(back.root, "Info", "s"), t);
    }
    // Plain texts keep the usual bare form.
    Hdr h;
    h.root = QEHdrSetHeaderParam(h.root, "ID", "architecture", "type 2");
    // "#" would start a comment in a bare value, so this text is written in quotes, while "type 2"
    // stays bare.
    h.root = QEHdrSetHeaderParam(h.root, "ID", "note", "a#b");
    EXPECT_EQ(written(h.root), "[ID]\narchitecture: type 2\nnote: \"a#b\"\n\n[End]\f\n");
}

TEST(HdrFields, OutOfMemoryLeavesTheHeaderAsItWas) {
    for (const char* text : {"plain", "needs \"quoting\"", "dos\r\n"}) {
        for (long nth = 1;; ++nth) {
            SCOPED_TRACE(std::string(text) + " " + std::to_string(nth));
            Hdr h{internal_header()};
            const std::string before = written(h.root);
            fail_allocation(nth);
            h.root = QEHdrSetHeaderParam(h.root, "ID", "version", text);
            fail_allocation(0);
            const char* now = QEHdrGetHeaderParam(h.root, "ID", "version");
            ASSERT_NE(now, nullptr);
            // The setter returns the root whether it worked or not, so success is recognised by
            // reading the value back. The header starts with version "2.1", which is none of the
            // three texts.
            if (std::string(now) == text) break;
            // Replacing means removing the old field and adding a new one; a failure on the way
            // must leave the old one in its place.
            EXPECT_EQ(written(h.root), before);
            ASSERT_LT(nth, 50);
        }
    }
    for (long nth = 1;; ++nth) {
        SCOPED_TRACE(nth);
        Hdr h{internal_header()};
        const int v[4] = {1, 2, 3, 4};
        fail_allocation(nth);
        // Four values in rows of two give two rows, while the original "8 8 8" is one. The number
        // of rows below therefore tells a new value from the old.
        h.root = QEHdrSetHeaderInts(h.root, "Raster", "bits/sample", v, 4, 2);
        fail_allocation(0);
        int* m = nullptr;
        int row = 0;
        if (QEHdrGetHeaderIntsList(h.root, "Raster", "bits/sample", &m, &row) == 2) {
            qeng_internal_free(m);
            break;
        }
        // The getter also succeeds on the old value and allocates for it, so the array is freed on
        // this path too.
        qeng_internal_free(m);
        EXPECT_EQ(written(h.root), internal_bytes);
        ASSERT_LT(nth, 50);
    }
}

// The engine's own back ends: a file written with a header and data, and a text in memory.
TEST(HdrStream, FileAndTextStreams) {
    testsupport::TempDir dir;
    const std::string name = (dir / "image.raw").string();
    Hdr h{internal_header()};
    QEngIO* out = QEngIO_FileName(name.c_str(), "w");
    ASSERT_NE(out, nullptr);
    ASSERT_EQ(QEHdrWrite(h.root, out), 1);
    // The data follow through the same stream, directly behind the mark.
    ASSERT_EQ(QEngIOWriteBytes(out, "\x01\x02\x03", 3), 3);
    // Closed before the file is read back, so that everything written has reached it.
    out->close(out);
    const std::vector<unsigned char> file = testsupport::read_file(name);
    EXPECT_EQ(std::string(file.begin(), file.end()), internal_bytes + "\x01\x02\x03");

    QEngIO* in = QEngIO_FileName(name.c_str(), "r");
    ASSERT_NE(in, nullptr);
    Hdr back;
    ASSERT_EQ(QEHdrRead(in, &back.root), 1);
    unsigned char pixels[4] = {};
    // Asks for four bytes and gets the three that exist, which shows that reading the header left
    // the stream at the first data byte.
    EXPECT_EQ(QEngIOReadBytes(in, pixels, 4), 3);
    EXPECT_EQ(pixels[0], 1);
    in->close(in);
    EXPECT_EQ(written(back.root), internal_bytes);

    std::string text = "[ID]\nformat: pixr\n[End]\f\nXY";
    // The stream works on the string's own characters, so text must stay alive and unchanged until
    // the stream is closed.
    QEngIO* str = QEngIO_Str(text.data(), static_cast<intptr_t>(text.size()));
    ASSERT_NE(str, nullptr);
    Hdr from_text;
    ASSERT_EQ(QEHdrRead(str, &from_text.root), 1);
    // One byte more than is read, and zeroed, so the two bytes form a C string for the comparison.
    char rest[3] = {};
    EXPECT_EQ(QEngIOReadBytes(str, rest, 2), 2);
    EXPECT_STREQ(rest, "XY");
    str->close(str);
}
