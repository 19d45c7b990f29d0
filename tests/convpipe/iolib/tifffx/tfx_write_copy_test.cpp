// Page copying: strips kept byte for byte (tifffile judges), page numbers, layered pages,
// annotations, attached images and shared data copied once and renumbered.
#include <gtest/gtest.h>

#include <sstream>

#include "iolib/tifffx/tfx_write.h"
#include "testsupport.h"
#include "tfx_fixture.h"
#include "tfx_write_fixture.h"

using namespace tfxtest;

namespace {

// What tfx_judge.py (tifffile) sees: per page its strips as hex.
std::vector<std::vector<std::string>> judged_strips(const std::string& file) {
    // The script's exit code is checked but does not stop the parse, so a failed run leaves
    // whatever it printed and the size checks in the callers catch the rest.
    std::string out;
    const auto script = testsupport::source_dir() / "tests/convpipe/iolib/tifffx/tfx_judge.py";
    EXPECT_EQ(testsupport::run(testsupport::python() + " " + script.string() + " " + file, &out), 0);
    std::vector<std::vector<std::string>> pages;
    std::istringstream in(out);
    std::string word;
    while (in >> word) {
        // The output is read word by word. The word "page" opens a new page and the rest of that
        // line is dropped; another word starts a strip line, which belongs to a page already
        // opened.
        if (word == "page") {
            std::string rest;
            std::getline(in, rest);
            pages.emplace_back();
        } else {
            // The page number i picks the list to append to. The strip number j is read to get
            // past it, so strips keep the order in which they were printed.
            uint32_t i, j;
            std::string hex;
            in >> i >> j >> hex;
            // A lone "-" stands for a strip of no bytes, since an empty word could not be read
            // back with the stream operator. A strip line for a page not yet announced makes at()
            // throw.
            pages.at(i).push_back(hex == "-" ? "" : hex);
        }
    }
    return pages;
}

// Runs tiffdump and returns the text between the angle brackets of the first line that shows the
// tag. With several directories that is the first one holding the tag, so the callers use it on
// one-page files.
std::string tiffdump_value(const std::string& file, int tag) {
    std::string out;
    EXPECT_EQ(testsupport::run("tiffdump " + file, &out), 0);
    // tiffdump prints a line such as "PageNumber (297) SHORT (3) 2<2 1>". The parentheses around
    // the number keep 297 from matching inside a longer number, and the test for a space or line
    // start before it keeps to a separate word.
    const std::string key = "(" + std::to_string(tag) + ")";
    std::istringstream in(out);
    std::string line;
    while (std::getline(in, line)) {
        const auto at = line.find(key);
        if (at != std::string::npos && (at == 0 || line[at - 1] == ' ')) {
            // The first "<" and the last ">" bound the values, so a tag with two values comes back
            // as both with a space between, such as "2 1".
            const auto lt = line.find('<'), gt = line.rfind('>');
            return line.substr(lt + 1, gt - lt - 1);
        }
    }
    // A missing tag gives an empty string, which makes the caller's comparison fail with a
    // readable message.
    return "";
}

// Opens the bytes of a WriteMem with a reader and a library of its own, so what the reader
// allocates is counted apart from the writer. The WriteMem must outlive this object, because the
// open file keeps reading through it.
struct ReadBack {
    LibraryPtr lib = make_library();
    TfxReadFile* file = nullptr;
    uint16_t pages = 0;
    explicit ReadBack(WriteMem& mem) {
        EXPECT_EQ(mem.open(lib.get(), &file), 0);
        uint8_t g, s;
        // The bound lets the codes 10000 and 10001 through as well as lower ones. The page count
        // is kept; the other two outputs are dropped.
        EXPECT_LT(tfxReadGetDocInfo(file, &g, &s, &pages), 10000 + 2);
    }
    // The file is closed before the counter is looked at, and lib is still alive because members
    // are destroyed after this body. Strip buffers taken from the reader must be given back with
    // tfxFree before this point, or they may show up as bytes in use.
    ~ReadBack() {
        tfxClose(file);
        EXPECT_EQ(lib->counters.bytesInUse, 0u);
    }
    // The reader fills local variables, so a caller may leave out the layer or annotation count. A
    // failure is reported with EXPECT because a function that returns a value cannot use ASSERT;
    // callers that go on to use the page check it for null.
    TfxPage* page(int32_t i, uint32_t* layers = nullptr, uint16_t* annotations = nullptr) {
        TfxPage* p = nullptr;
        uint32_t l = 0;
        uint16_t a = 0;
        EXPECT_LT(tfxReadGetPage(file, i, nullptr, &l, &a, &p), 10000 + 2);
        if (layers) *layers = l;
        if (annotations) *annotations = a;
        return p;
    }
};

// A file being written, with its library and its bytes. The bytes stay in mem after close(), which
// is how the tests get at the finished file.
struct Target {
    LibraryPtr lib = make_library();
    WriteMem mem;
    TfxWriteFile* file = nullptr;
    explicit Target(uint8_t cls) { EXPECT_EQ(mem.create(lib.get(), cls, &file), 0); }
    TfxResult close() {
        const TfxResult r = tfxClose(file);
        // Clearing the pointer keeps the destructor from closing the file a second time.
        file = nullptr;
        EXPECT_EQ(lib->counters.bytesInUse, 0u);
        return r;
    }
    // Covers the ways out that skip close(), such as a failed ASSERT or a copy that is meant to be
    // refused. The memory check in close() then still runs.
    ~Target() {
        if (file) close();
    }
};

// A source built by TiffBuilder in two passes: the first learns where the blobs fall.
template <class Make>
std::vector<unsigned char> two_pass(Make make) {
    // Offsets are numbered in the order of the blob_offset calls, so at[0] is where the first blob
    // lands.
    std::vector<uint32_t> at;
    {
        TiffBuilder b;
        // The first pass sees sixteen zero offsets, so make may use at[0] to at[15]. It must add
        // the same directories, tags and blob sizes in both passes; if the layout depended on the
        // offsets, those learned here would be wrong in the second pass.
        make(b, std::vector<uint32_t>(16, 0));
        b.build(&at);
    }
    TiffBuilder b;
    make(b, at);
    return b.build();
}

// Least significant byte first: 0x11223344 is appended as 44 33 22 11.
void put32(std::vector<unsigned char>& v, uint32_t x) {
    for (int k = 0; k < 4; ++k) v.push_back(uint8_t(x >> (8 * k)));
}
// Keeps the low 16 bits, least significant byte first; higher bits of x are dropped.
void put16(std::vector<unsigned char>& v, uint32_t x) {
    v.push_back(uint8_t(x));
    v.push_back(uint8_t(x >> 8));
}

}  // namespace

// Page 2 of a three-page file written by libtiff: its strips byte for byte, its own page
// number and the target's page count.
TEST(TfxWriteCopy, PlainPageKeepsStrips) {
    IMGF_REQUIRE_CORPUS();
    IMGF_REQUIRE_JUDGE("tiffcp");
    IMGF_REQUIRE_JUDGE("tiffdump");
    testsupport::TempDir dir;
    const auto c = testsupport::corpus_dir();
    const std::string three = (dir / "three.tif").string();
    // Strips of 64 rows give the pages several strips where they are long enough, so their order
    // and their boundaries are tested too.
    ASSERT_EQ(testsupport::run("tiffcp -c g4 -r 64 " + (c / "feyn.tif").string() + " " + (c / "pageseg1.tif").string() +
                               " " + (c / "scots-frag.tif").string() + " " + three),
              0);
    WriteMem source;
    source.bytes = testsupport::read_file(three);
    ReadBack rf(source);
    ASSERT_EQ(rf.pages, 3u);
    Target t(TFX_CLASS_PLAIN);
    // The source page is 2, counted from 0, and position -1 appends it to the target.
    ASSERT_EQ(tfxWriteCopyPage(rf.file, t.file, 2, -1, 1), 0);
    // The target holds one page by now, so position 5 lies past its end. The refusal must leave
    // the file fit to be closed and read, which the checks below depend on.
    EXPECT_EQ(tfxWriteCopyPage(rf.file, t.file, 0, 5, 1), TFX_BAD_PARAMETER) << "position past the pages";
    // The reference stays valid after t.close(), which ends the file but keeps the bytes.
    WriteMem& mem = t.mem;
    ASSERT_EQ(t.close(), 0);
    const std::string out = (dir / "copy.tif").string();
    testsupport::write_file(out, mem.bytes);
    EXPECT_EQ(testsupport::run("tiffinfo -D " + out + " >/dev/null 2>&1"), 0);
    const auto theirs = judged_strips(three), ours = judged_strips(out);
    ASSERT_EQ(theirs.size(), 3u);
    ASSERT_EQ(ours.size(), 1u);
    // The copied page is the target's page 0 but was page 2 in the source.
    EXPECT_EQ(ours[0], theirs[2]);
    // Tag 297 holds the page number and the page total. The number 2 comes over from the source,
    // while the total 1 is the target's own, not the source's 3.
    EXPECT_EQ(tiffdump_value(out, 297), "2 1");
    // Rows per strip must stay 64 as well, because the strips are taken over without being coded
    // again.
    EXPECT_EQ(tiffdump_value(out, 278), "64");
}

// Whole-page strips (one of 210 kB) pass through a block: byte for byte as tifffile sees
// them, while the reader's library never holds a strip's size.
TEST(TfxWriteCopy, PageStripsPassInBlocks) {
    IMGF_REQUIRE_CORPUS();
    IMGF_REQUIRE_JUDGE("tiffcp");
    testsupport::TempDir dir;
    const auto c = testsupport::corpus_dir();
    const std::string two = (dir / "two.tif").string();
    // With 4000 rows to a strip a whole page fits into one, which gives the large strips this test
    // needs.
    ASSERT_EQ(testsupport::run("tiffcp -c g4 -r 4000 " + (c / "scots-frag.tif").string() + " " +
                               (c / "feyn.tif").string() + " " + two),
              0);
    WriteMem source;
    source.bytes = testsupport::read_file(two);
    ReadBack rf(source);
    ASSERT_EQ(rf.pages, 2u);
    Target t(TFX_CLASS_PLAIN);
    uint32_t largest = 0;
    for (int32_t i = 0; i < 2; ++i) {
        // The page is loaded before the baseline is taken, so that the memory for its directory is
        // not counted against the copy.
        rf.page(i);
        // The peak is set back to the present use, so the difference taken after the copy belongs
        // to that copy alone and not to an earlier page or to opening the file.
        rf.lib->counters.peakBytesInUse = rf.lib->counters.bytesInUse;
        const uint32_t before = rf.lib->counters.bytesInUse;
        ASSERT_EQ(tfxWriteCopyPage(rf.file, t.file, i, -1, 1), 0);
        largest = std::max(largest, rf.lib->counters.peakBytesInUse - before);
    }
    // The strip of the first page is over 200000 bytes, so a copy that held it whole would exceed
    // this limit at least twofold.
    EXPECT_LT(largest, 100000u) << "a strip held whole";
    WriteMem& mem = t.mem;
    ASSERT_EQ(t.close(), 0);
    const std::string out = (dir / "copy.tif").string();
    testsupport::write_file(out, mem.bytes);
    EXPECT_EQ(testsupport::run("tiffinfo -D " + out + " >/dev/null 2>&1"), 0);
    const auto theirs = judged_strips(two), ours = judged_strips(out);
    ASSERT_EQ(theirs.size(), 2u);
    ASSERT_EQ(theirs[0].size(), 1u);
    // The judge prints two hex digits for a byte, so 200000 bytes are 400000 characters. The check
    // makes sure the source really holds a strip larger than the memory limit above.
    EXPECT_GT(theirs[0][0].size(), 2u * 200000u);
    EXPECT_EQ(ours, theirs);
}

// A layered page of a class-6 file comes over with its layers, a foreground that crosses
// the mask's strips marking the page; page 0 of such a file, whose global parameters hold
// ModeNumber, cannot be copied.
TEST(TfxWriteCopy, LayeredPage) {
    WriteMem source;
    {
        LibraryPtr lib = make_library();
        TfxWriteFile* f = nullptr;
        ASSERT_EQ(source.create(lib.get(), TFX_CLASS_FX_M, &f), 0);
        // Two pages are needed because page 0 is the one that must be refused; page 1 is the one
        // that can be copied.
        for (int page = 0; page < 2; ++page) {
            TfxPage* p = nullptr;
            ASSERT_EQ(tfxWriteAddPage(f, -1, &p), 0);
            TfxImage *mask = nullptr, *bg = nullptr, *fg = nullptr;
            // The mask has 64 rows in strips of 16, so four strips, with rows 0 to 15 in strip 0
            // and 16 to 31 in strip 1.
            ASSERT_EQ(tfxWriteSetPageInfo(p, 2, 1, 0, 0, 200, 200, 1728, 64, 16, nullptr, &mask), 0);
            // At 100 dpi, 864 by 32 pixels cover the same area as the mask's 1728 by 64 at 200
            // dpi.
            ASSERT_EQ(tfxWriteSetPageInfo(p, 1, 3, 0, 0, 100, 100, 864, 32, 0, nullptr, &bg), 0);
            // The foreground starts at row 8 and is 16 rows high, so it covers mask rows 8 to 23
            // and with them parts of strips 0 and 1.
            ASSERT_EQ(tfxWriteSetPageInfo(p, 3, 3, 16, 8, 200, 200, 64, 16, 0, nullptr, &fg), 0);
            for (TfxImage* im : {mask, bg, fg}) {
                uint32_t comp = im == mask ? TFX_COMP_G4 : TFX_COMP_NONE, q = 0, cs = 0, taken = 0;
                ASSERT_EQ(tfxWriteBeginImage(im, 0, &comp, &q, &cs), 0);
                // The mask is written in its 16-row strips, the two other layers in one strip of
                // their full height.
                const uint32_t rows = im == mask ? 16 : im->height;
                // The uncompressed layers take one byte a pixel, so the foreground is 64 x 16 =
                // 1024 bytes. The fill is 0x30 on page 0 and 0x31 on page 1, which tells below
                // which page was copied.
                std::vector<uint8_t> strip(im == mask ? 5 : size_t(im->width) * im->height, uint8_t(0x30 + page));
                for (uint32_t row = 0; row < im->height; row += rows)
                    ASSERT_EQ(tfxWriteRawStrip(im, row, rows, strip.data(), uint32_t(strip.size()), &taken), 0);
                ASSERT_EQ(tfxWriteEndImage(im), 0);
            }
            ASSERT_EQ(tfxWriteEndPage(p), 0);
        }
        ASSERT_EQ(tfxClose(f), 0);
    }
    ReadBack rf(source);
    ASSERT_EQ(rf.pages, 2u);
    Target t(TFX_CLASS_FX_M);
    EXPECT_EQ(tfxWriteCopyPage(rf.file, t.file, 0, -1, 0), TFX_UNSUPPORTED);
    // A second target keeps the refused copy apart, so the page count below speaks for the
    // successful one alone.
    Target u(TFX_CLASS_FX_M);
    ASSERT_EQ(tfxWriteCopyPage(rf.file, u.file, 1, -1, 0), 0);
    ASSERT_EQ(u.file->pages.size(), 1u);
    // The flag lives in the writer's page object, so it has to be read before u.close() ends the
    // file.
    EXPECT_TRUE(u.file->pages[0]->state & convpipe::tfx::page_marked) << "the foreground crosses mask strips 0 and 1";
    WriteMem& mem = u.mem;
    ASSERT_EQ(u.close(), 0);
    ReadBack back(mem);
    ASSERT_EQ(back.pages, 1u);
    uint32_t layers = 0;
    TfxPage* p = back.page(0, &layers);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(layers, 3u);
    Info fg = image_info(p, 3, 0);
    ASSERT_LT(fg.result, 10000);
    EXPECT_EQ(fg.x, 16);
    EXPECT_EQ(fg.y, 8);
    ASSERT_EQ(tfxReadBeginImage(fg.image, 0), 0);
    uint8_t* buf = nullptr;
    uint32_t cap = 0, got = 0;
    ASSERT_EQ(tfxReadRawStrip(fg.image, 0, 16, &buf, &cap, &got), 0);
    // 0x31 is the fill of source page 1, and 1024 bytes show that the strip came over in full.
    EXPECT_EQ(std::vector<uint8_t>(buf, buf + got), std::vector<uint8_t>(64 * 16, 0x31));
    // The reader allocated this buffer, so it goes back through tfxFree before the destructor of
    // back checks the bytes in use.
    tfxFree(fg.image, buf);
    tfxReadEndImage(fg.image);
}

// Annotations come along, or only their mark; an attached image that cannot be copied (a
// 4-bit one) is left out and the page still copies.
TEST(TfxWriteCopy, AnnotationsAndAttachedImages) {
    // The page is 8 pixels by 4 rows at 1 bit, so 4 bytes. Both attached images need 2 bytes, one
    // for each of two rows: 2 pixels of 4 bits or 4 pixels of 1 bit. They can therefore share the
    // small blob.
    const std::vector<uint8_t> strip = {0xAA, 0x55, 0xAA, 0x55}, small = {0x0F, 0xF0};
    const std::string note = "seen";
    auto make = [&](TiffBuilder& b, const std::vector<uint32_t>& at) {
        const int d = b.dir();
        b.longs(d, 256, {8});
        b.longs(d, 257, {4});
        b.shorts(d, 258, {1});
        b.shorts(d, 259, {1});
        b.shorts(d, 262, {0});
        b.longs(d, 273, {at[0]});
        b.longs(d, 278, {4});
        b.longs(d, 279, {4});
        // The blobs below are added in the order strip, head, table, note, small, so at[0] to
        // at[4] name them in that order. Moving a blob_offset call means renumbering these uses.
        b.longs(d, 34730, {at[1]});
        // Attached images: a 4-bit one that cannot be copied, then a bilevel one.
        const int a1 = b.dir();
        b.longs(a1, 256, {2});
        b.longs(a1, 257, {2});
        b.shorts(a1, 258, {4});
        b.shorts(a1, 259, {1});
        b.shorts(a1, 262, {1});
        b.longs(a1, 273, {at[4]});
        b.longs(a1, 278, {2});
        b.longs(a1, 279, {2});
        const int a2 = b.dir();
        b.longs(a2, 256, {4});
        b.longs(a2, 257, {2});
        b.shorts(a2, 258, {1});
        b.shorts(a2, 259, {1});
        b.shorts(a2, 262, {0});
        b.longs(a2, 273, {at[4]});
        b.longs(a2, 278, {2});
        b.longs(a2, 279, {2});
        // The attached images hang from the page by tag 34694 and from each other by the next
        // link. They are not in the chain of pages, so the file counts one page.
        b.link(d, 34694, a1);
        b.next(a1, a2);
        b.chain({d});
        b.blob_offset(strip);
        std::vector<unsigned char> head;  // count, per table, entry size, tables, first table
        put16(head, 2);
        // A table has room for four entries although two are in use, so the reader must go by the
        // count and not by the table's size.
        put16(head, 4);
        put16(head, 32);
        put16(head, 1);
        put32(head, at[2]);
        b.blob_offset(head);
        std::vector<unsigned char> table;
        put16(table, 1);
        // An entry fills the 32 bytes the head announces: two 16-bit fields, four 32-bit values,
        // then size, offset and one last value, so 4 + 16 + 12. The two unused slots are zeros of
        // the same length.
        for (uint32_t k = 0; k < 4; ++k) {
            if (k < 2) {
                put16(table, k);
                put16(table, 7 + k);
                for (uint32_t v = 0; v < 4; ++v) put32(table, 100 * k + v);
                // Entry 0 has data, the four bytes of the note; entry 1 has size and offset zero.
                put32(table, k == 0 ? uint32_t(note.size()) : 0);
                put32(table, k == 0 ? at[3] : 0);
                put32(table, 55 + k);
            } else {
                table.insert(table.end(), 32, 0);
            }
        }
        put32(table, 0);
        b.blob_offset(table);
        b.blob_offset(std::vector<unsigned char>(note.begin(), note.end()));
        b.blob_offset(small);
    };
    WriteMem source;
    source.bytes = two_pass(make);
    ReadBack rf(source);
    ASSERT_EQ(rf.pages, 1u);
    // Both runs copy from the same open source, so the first copy must leave the reader able to
    // serve the second.
    for (int annotations : {1, 0}) {
        SCOPED_TRACE(annotations);
        Target t(TFX_CLASS_PLAIN);
        ASSERT_EQ(tfxWriteCopyPage(rf.file, t.file, 0, -1, annotations), 0);
        WriteMem& mem = t.mem;
        ASSERT_EQ(t.close(), 0);
        ReadBack back(mem);
        uint16_t count = 0;
        TfxPage* p = back.page(0, nullptr, &count);
        ASSERT_NE(p, nullptr);
        // The starting values differ from the ones expected, so a call that left its outputs alone
        // would not pass.
        uint32_t ref = 7;
        int32_t present = 0;
        ASSERT_EQ(tfxReadGetPageAnnotationRef(p, &ref, &present), 0);
        EXPECT_EQ(present, 1) << "the mark is copied";
        Info first = image_info(p, 2, 0);
        uint32_t attached = 0;
        ASSERT_EQ(tfxReadGetAttachedCount(first.image, &attached), 0);
        EXPECT_EQ(attached, 1u) << "only the bilevel attached image";
        // Without annotations the page keeps the mark but with a zero reference, and the reader
        // finds no entries behind it.
        if (!annotations) {
            EXPECT_EQ(ref, 0u);
            EXPECT_EQ(count, 0u);
            continue;
        }
        ASSERT_EQ(count, 2u);
        uint16_t type = 0;
        uint32_t values[5] = {}, length = 0;
        ASSERT_EQ(tfxReadGetAnnotation(p, 1, &type, values, &length), 0);
        // These are the numbers put into entry 1 above: type 7 + 1, values 100 to 103, and 55 + 1
        // as the fifth.
        EXPECT_EQ(type, 8u);
        EXPECT_EQ(values[0], 100u);
        EXPECT_EQ(values[3], 103u);
        EXPECT_EQ(values[4], 56u);
        ASSERT_EQ(tfxReadGetAnnotation(p, 0, &type, values, &length), 0);
        // The length is checked before the data is fetched, because it sizes the buffer.
        ASSERT_EQ(length, note.size());
        std::string data(length, '\0');
        ASSERT_EQ(tfxReadGetAnnotationData(p, 0, length, data.data()), 0);
        EXPECT_EQ(data, note);
    }
}

// Two pages whose strips refer to one shared-data entry: the data is copied once and both
// strips name the same new entry; a reference list longer than its strip is refused.
TEST(TfxWriteCopy, SharedDataOnce) {
    // The bytes are unlike the strips' own, so that searching the finished file for this run
    // counts copies of the shared data.
    const std::vector<uint8_t> shared = {1, 0xAB, 0xCD, 0xEF, 0x12, 0x99, 0x77};
    // Builds a strip of 19 bytes: one byte, a 16-bit count of references, one 32-bit reference,
    // and then a segment with two bytes of data. The count is a parameter so that it can claim
    // more references than are there.
    auto strip_with = [](uint32_t entry, uint16_t count) {
        std::vector<unsigned char> s = {0x5A};
        put16(s, count);
        put32(s, entry);
        put32(s, 0);        // no inline bytes
        put16(s, 3);        // one segment of kind 3
        put32(s, 2);
        s.push_back(0xC3);
        s.push_back(0x3C);
        return s;
    };
    for (bool damaged : {false, true}) {
        SCOPED_TRACE(damaged);
        // Nine references would need 36 bytes, but 16 follow the count. The copy must notice this
        // before reading on past the strip.
        const auto s1 = strip_with(5, 1), s2 = strip_with(5, damaged ? 9 : 1);
        auto make = [&](TiffBuilder& b, const std::vector<uint32_t>& at) {
            std::vector<int> top;
            for (int page = 0; page < 2; ++page) {
                const int d = b.dir();
                b.longs(d, 256, {1728});
                b.longs(d, 257, {8});
                b.shorts(d, 258, {1});
                b.shorts(d, 259, {34715});
                b.shorts(d, 262, {0});
                b.longs(d, 273, {at[size_t(page)]});
                b.longs(d, 278, {8});
                b.longs(d, 279, {uint32_t((page ? s2 : s1).size())});
                b.rational(d, 282, 200, 1);
                b.rational(d, 283, 200, 1);
                // The table hangs from page 0 alone, yet the strip of page 1 also names entry 5,
                // so entries are numbered for the whole file and not for a page.
                if (page == 0) b.longs(d, 34689, {at[2]});
                top.push_back(d);
            }
            b.chain(top);
            b.blob_offset(s1);
            b.blob_offset(s2);
            std::vector<unsigned char> table;  // entries 0..5 in one table; entry 5 is ours
            put16(table, 6);
            for (uint32_t k = 0; k < 6; ++k) {
                // Entries 0 to 4 are one-byte fillers that no strip refers to. They make the old
                // number 5 differ from the new number 0.
                put32(table, k == 5 ? uint32_t(shared.size()) : 1);
                put32(table, at[3]);
                put16(table, 1);
                put16(table, 0);
                put32(table, 0);
            }
            put32(table, 0);
            b.blob_offset(table);
            b.blob_offset(std::vector<unsigned char>(shared.begin(), shared.end()));
        };
        WriteMem source;
        source.bytes = two_pass(make);
        ReadBack rf(source);
        ASSERT_EQ(rf.pages, 2u);
        Target t(TFX_CLASS_MULTI);
        ASSERT_EQ(tfxWriteCopyPage(rf.file, t.file, 0, -1, 0), 0);
        const TfxResult second = tfxWriteCopyPage(rf.file, t.file, 1, -1, 0);
        if (damaged) {
            EXPECT_EQ(second, TFX_MALFORMED);
            // The target is closed by its destructor, which also checks that the refused copy left
            // no memory in use.
            continue;
        }
        ASSERT_EQ(second, 0);
        WriteMem& mem = t.mem;
        ASSERT_EQ(t.close(), 0);
        size_t copies = 0;
        // Counts the places in the finished file where the seven bytes occur, whatever the tables
        // say about them.
        for (size_t i = 0; i + shared.size() <= mem.bytes.size(); ++i)
            copies += std::equal(shared.begin(), shared.end(), mem.bytes.begin() + std::ptrdiff_t(i));
        EXPECT_EQ(copies, 1u) << "the shared data is copied once";
        ReadBack back(mem);
        ASSERT_EQ(back.pages, 2u);
        for (int page = 0; page < 2; ++page) {
            TfxPage* p = back.page(page);
            ASSERT_NE(p, nullptr);
            Info i = image_info(p, 2, 0);
            ASSERT_LT(i.result, 10000);
            ASSERT_EQ(tfxReadBeginImage(i.image, 0), 0);
            uint8_t* buf = nullptr;
            uint32_t cap = 0, got = 0;
            ASSERT_EQ(tfxReadRawStrip(i.image, 0, 8, &buf, &cap, &got), 0);
            // The strip must equal the source strip except for its reference, which changes from 5
            // to 0. Both pages are compared with the same bytes, so both must name the one new
            // entry.
            auto expect = strip_with(0, 1);
            EXPECT_EQ(std::vector<uint8_t>(buf, buf + got), expect) << "renumbered to the target's entry 0";
            tfxFree(i.image, buf);
            tfxReadEndImage(i.image);
        }
        uint32_t off = 0, len = 0, r32 = 0;
        uint16_t kind = 0, r16 = 0;
        ASSERT_EQ(tfxReadGetSharedEntry(back.file, 0, &off, &len, &kind, &r16, &r32), 0);
        EXPECT_EQ(len, shared.size());
        EXPECT_EQ(kind, 1u);
        EXPECT_EQ(std::vector<uint8_t>(mem.bytes.begin() + off, mem.bytes.begin() + off + len), shared);
        // Asking for entry 1 must fail: the fillers 0 to 4 were not referred to and so did not
        // come over.
        EXPECT_NE(tfxReadGetSharedEntry(back.file, 1, &off, &len, &kind, &r16, &r32), 0);
    }
}
